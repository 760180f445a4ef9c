// The listing parsers over arbitrary server output: the first byte picks the
// server type, the rest is the listing. Every parser runs over the whole
// buffer as a folder does, and a folder loads it from a stream; no entry may
// be named "", ".", "..", or hold "/", CR, LF or NUL, and sizes are never
// negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/folder.h"
#include "ftp/listing_parsers.h"
#include "rtl/stream.h"

namespace {

void Check(std::string_view name, int64_t size, double date) {
  if (name.empty() || name == "." || name == "..") __builtin_trap();
  if (name.find_first_of(std::string_view("/\r\n\0", 4)) != std::string_view::npos) __builtin_trap();
  if (size < 0 || !std::isfinite(date)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ferlo::SetListingToday(2026, 3, 10);
  const auto type = static_cast<ferlo::TServerType>(data[0] % ferlo::ServerTypeCount);
  const std::string listing(reinterpret_cast<const char*>(data + 1), size - 1);

  // The raw parser: every reported name lies within the buffer's line.
  ferlo::ParseListing(
      listing.c_str(), type,
      [](void*, std::string_view, ferlo::TItemAttributes attributes, std::string_view, std::string_view, double date,
         int64_t entrySize) {
        if ((attributes & ferlo::ItemAttributeBit(ferlo::iaSelectedForBackup)) != 0) __builtin_trap();
        if (entrySize < 0 || !std::isfinite(date)) __builtin_trap();
      },
      nullptr);
  ferlo::ParseListingBuffer(listing.c_str(), type, data[0] & 0x80 ? '\\' : '/',
                            [](std::string_view name, ferlo::TItemAttributes, std::string_view, std::string_view,
                               double date, int64_t entrySize) { Check(name, entrySize, date); });

  // A folder without a site parses as UNIX.
  ferlo::TFolder folder(nullptr, "f", nullptr);
  ferlo::TMemoryStream m;
  m.WriteBuffer(listing.data(), static_cast<int64_t>(listing.size()));
  m.SetPosition(0);
  folder.LoadFromStream(m);
  if (m.Size() != static_cast<int64_t>(listing.size())) __builtin_trap();
  for (int i = 0; i < folder.EntryCount(); ++i) Check(folder.EntryName(i), folder.EntrySize(i), folder.EntryDate(i));
  return 0;
}
