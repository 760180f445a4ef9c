// Text, line and list helpers on 8-bit texts (bytes; UTF-8 on this platform).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/ascii.h"

namespace ferlo {

class TStringList;

// Trimming removes every character of code 32 or below.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// LowerCase, UpperCase and SameText (ASCII letters only) come from rtl/ascii.h.

// Line := the text before the first CR or LF (all of s when there is none);
// s := the text after the break, which is one CR or LF and one LF directly
// after it.
void FetchLine(std::string& s, std::string& line);
// Line := the text after the last CR or LF; s := the text before that break
// (a CR before the final LF belongs to the break), empty when there is none.
void FetchLastLine(std::string& s, std::string& line);
// Token := the text before the first (last) separator, s := the text after
// (before) it; without a separator the token is all of s and s is emptied.
void FetchToken(std::string& s, char separator, std::string& token);
void FetchLastToken(std::string& s, char separator, std::string& token);

void ReplaceChar(std::string& s, char from, char to);
// Replaces the first occurrence of oldText (exact case); false when none.
bool ReplaceFirst(std::string& s, std::string_view oldText, std::string_view newText);
// Index (from 0) of the first c, or std::string::npos.
size_t FindChar(std::string_view s, char c);
bool ContainsChar(std::string_view s, char c);
// A CR, LF or NUL: a name or path holding one would end a protocol command
// line and start another.
bool HasLineBreakOrNul(std::string_view s);
std::string TrimLeadingChar(std::string_view s, char c);
std::string TrimTrailingChar(std::string_view s, char c);
std::string TrimChar(std::string_view s, char c);

// Adds s unless the list's own IndexOf finds it.
void AddUnique(TStringList* list, const std::string& s);
// Removes every empty string; list may be null.
void DeleteEmptyLines(TStringList* list);

// The 32-bit name hash of stored stream names (its top bits are kept as they
// fall, stored names depend on it).
uint32_t NameHash(std::string_view s);
// Adler-32 (RFC 1950) of the bytes of s, starting from 1.
uint32_t Adler32(std::string_view s);
// "%0.4x%0.8x%0.8x" of the length, NameHash and Adler32 of s.
std::string NameFingerprint(std::string_view s);

}  // namespace ferlo
