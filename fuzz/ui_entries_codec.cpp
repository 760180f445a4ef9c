// The bytes a drag of server entries carries from another process: decoded
// entries encode to the same bytes again, and nothing else decodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/entries_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<ferlo::TFolderEntry> entries;
  std::string folder, siteFile;
  if (!ferlo::ui::DecodeFolderEntries(bytes, entries, folder, siteFile)) {
    if (!entries.empty() || !folder.empty() || !siteFile.empty()) __builtin_trap();
    return 0;
  }
  const std::string again = ferlo::ui::EncodeFolderEntries(entries, folder, siteFile);
  std::vector<ferlo::TFolderEntry> second;
  std::string folder2, siteFile2;
  if (!ferlo::ui::DecodeFolderEntries(again, second, folder2, siteFile2)) __builtin_trap();
  if (second.size() != entries.size() || folder2 != folder || siteFile2 != siteFile) __builtin_trap();
  for (size_t i = 0; i < entries.size(); ++i)
    if (second[i].Name != entries[i].Name || second[i].Size != entries[i].Size ||
        second[i].Attributes != entries[i].Attributes || second[i].FolderPath != entries[i].FolderPath)
      __builtin_trap();
  return 0;
}
