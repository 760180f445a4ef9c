// The bytes a drag of server entries carries between processes: a tag, the
// folder, the site's file, then each entry's fields, every text as its
// length in decimal, ":" and its bytes, every number as decimal text and ";".
// No Qt here, so the decoder can be fuzzed on its own.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "ftp/folder.h"

namespace ferlo::ui {

std::string EncodeFolderEntries(const std::vector<TFolderEntry> &entries, const std::string &folder,
                                const std::string &siteFile);
// False, with the outputs empty, for bytes that are not one whole encoding.
bool DecodeFolderEntries(std::string_view data, std::vector<TFolderEntry> &entries, std::string &folder,
                         std::string &siteFile);

}  // namespace ferlo::ui
