// File-name masks ("*.txt;*.htm?"), matched in one left-to-right scan.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "rtl/string_list.h"

namespace ferlo {

// Splits text at ";" into a sorted list of masks (not trimmed). Masks that
// match every name (none at all, or "*.*" among them) leave no list: a list
// the caller passed is cleared, one made here is not kept.
void ParseMaskList(std::string_view text, std::unique_ptr<TStringList>& list);

// One mask against a name, ASCII letters compared in lower case. "*" followed
// by a character jumps to that character's first occurrence and never
// reconsiders it; "*" followed by "." jumps to the extension (after the last
// "." with no "\" or ":" behind it, as in Windows names).
bool MatchesMask(std::string_view name, std::string_view mask);
// True when list is null or empty, or when one of its masks matches.
bool MatchesMaskList(std::string_view name, const TStringList* list);

}  // namespace ferlo
