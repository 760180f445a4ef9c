// Opens bytes as a compound file and walks everything in it; a file that opens
// must also survive a change, a rewrite and a second open with the same content.
//
// Input starting with 'P' is a recipe instead: a valid file of ours is built
// from it and then patched at the offsets it names, so the fuzzer reaches the
// directory and chain checks without a corpus. Anything else is the file itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/compound_file.h"

using ferlo::platform::CompoundFile;
using ferlo::platform::CompoundFileError;
using ferlo::platform::ElementType;

namespace {

struct Content {
  std::string name;
  bool storage;
  std::string data;
  bool operator==(const Content&) const = default;
};

std::vector<Content> Walk(const CompoundFile& cf) {
  std::vector<Content> out;
  for (const auto& e : cf.Elements()) {
    std::string data;
    if (e.Type == ElementType::Stream) {
      data = cf.ReadStream(e.Name);
      if (data.size() != e.Size || cf.StreamSize(e.Name) != e.Size) abort();
    }
    out.push_back(Content{e.Name, e.Type == ElementType::Storage, std::move(data)});
  }
  return out;
}

// recipe: 'P', stream count n, n sizes (2 bytes each, little-endian), then
// patches of 3 bytes: offset (2 bytes, scaled by the image size) and a value.
std::string FromRecipe(const uint8_t* data, size_t size) {
  size_t pos = 1;
  auto cf = CompoundFile::CreateInMemory();
  size_t n = pos < size ? data[pos++] % 16 : 0;
  for (size_t i = 0; i < n && pos + 1 < size; ++i, pos += 2) {
    size_t len = size_t(data[pos] | (data[pos + 1] << 8)) % 6000;  // both sides of the cutoff
    cf->WriteStream("S" + std::to_string(i), std::string(len, char('a' + i % 26)));
  }
  cf->Commit();
  std::string image = cf->ToBytes();
  for (; pos + 2 < size; pos += 3) {
    size_t at = size_t(data[pos] | (data[pos + 1] << 8)) * image.size() / 65536;
    image[at] = char(data[pos + 2]);
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes = size > 0 && data[0] == 'P' ? FromRecipe(data, size)
                                                  : std::string(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<CompoundFile> cf;
  try {
    cf = CompoundFile::OpenMemory(std::move(bytes));
  } catch (const CompoundFileError&) {
    return 0;
  }
  std::vector<Content> before = Walk(*cf);
  cf->StateBits();
  cf->WriteStream("Settings", std::string(size % 5000, 'x'));
  if (!before.empty()) cf->DeleteElement(before.front().name);
  cf->SetStateBits(uint32_t(size), 1);
  std::vector<Content> changed = Walk(*cf);
  cf->Commit();
  if (Walk(*cf) != changed) abort();
  auto again = CompoundFile::OpenMemory(cf->ToBytes());
  if (Walk(*again) != changed || again->StateBits() != cf->StateBits()) abort();
  return 0;
}
