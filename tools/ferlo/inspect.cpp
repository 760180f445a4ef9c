// ferlo inspect: what a settings file holds, for administrators.
#include "inspect.h"

#include <cstdio>

#include "platform/compound_file.h"
#include "rtl/property_dump.h"
#include "rtl/stream.h"
#include "storage/codec.h"

namespace ferlo::tools {

namespace {

// The envelope: a 4-byte length, then the codes. Anything that does not
// decode to exactly that length is shown by size only.
bool Expand(const std::string& packed, std::string& plain) {
  if (packed.size() < 4) return false;
  // Little-endian: the bytes 10 01 00 00 (hex) give 0x110, which is 272. The top byte is widened
  // before its shift, since a value of 0x80 or more would not fit a signed int there.
  uint32_t want = static_cast<uint8_t>(packed[0]) | static_cast<uint8_t>(packed[1]) << 8 |
                  static_cast<uint8_t>(packed[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(packed[3])) << 24;
  try {
    TMemoryStream m;
    m.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
    // m is source and target at once, so Size() afterwards is the expanded size to hold against
    // want.
    DecompressStream(m, m);
    if (static_cast<uint64_t>(m.Size()) != want) return false;
    plain.assign(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
    return true;
  } catch (...) {
    return false;
  }
}

// Splits at CR LF. The last line may lack one: end is then the text's size and start goes past it,
// which ends the loop. A CR LF at the very end adds no blank line.
void PrintText(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::printf("    %s\n", text.substr(start, end - start).c_str());
    start = end + 2;
  }
}

}  // namespace

// Returns 1 only when the file cannot be opened; a stream that cannot be read or expanded is
// reported in its row and the status stays 0. Storages are named but not entered.
int Inspect(const std::string& fileName) {
  std::unique_ptr<platform::CompoundFile> cf;
  try {
    cf = platform::CompoundFile::Open(fileName, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ferlo: %s: %s\n", fileName.c_str(), e.what());
    return 1;
  }
  std::printf("%s\n", fileName.c_str());
  std::printf("  state bits: %08X\n", cf->StateBits());
  for (const platform::ElementInfo& e : cf->Elements()) {
    if (e.Type == platform::ElementType::Storage) {
      std::printf("  %-24s storage\n", e.Name.c_str());
      continue;
    }
    std::string packed, plain;
    try {
      packed = cf->ReadStream(e.Name);
    } catch (const std::exception& ex) {
      // One unreadable stream does not hide the others.
      std::printf("  %-24s stream %llu bytes, unreadable: %s\n", e.Name.c_str(), static_cast<unsigned long long>(e.Size),
                  ex.what());
      continue;
    }
    if (!Expand(packed, plain)) {
      std::printf("  %-24s stream %llu bytes\n", e.Name.c_str(), static_cast<unsigned long long>(e.Size));
      continue;
    }
    std::printf("  %-24s stream %llu bytes, %llu expanded\n", e.Name.c_str(),
                static_cast<unsigned long long>(e.Size), static_cast<unsigned long long>(plain.size()));
    // This stream is printed as lines of text, not as properties, so it bypasses the property
    // reader.
    if (e.Name == "Transfer Queues") {
      PrintText(plain);
      continue;
    }
    TPropertyDump d = DumpPropertyStream(plain.data(), plain.size());
    // Three outcomes: all bytes read as properties; some read and the rest counted, as 100 bytes
    // with 60 consumed give 40 more; or nothing readable, when only the size line above is shown.
    if (d.Complete && d.Consumed == plain.size()) {
      for (const std::string& l : d.Lines) std::printf("    %s\n", l.c_str());
    } else if (d.Complete || !d.Lines.empty()) {
      for (const std::string& l : d.Lines) std::printf("    %s\n", l.c_str());
      if (!d.Complete) std::printf("    (reading stopped: %s)\n", d.Stop.c_str());
      std::printf("    (%llu more bytes not in property form)\n",
                  static_cast<unsigned long long>(plain.size() - d.Consumed));
    }
  }
  return 0;
}

}  // namespace ferlo::tools
