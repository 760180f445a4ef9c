/*
 * Turns a list of server entries, with their folder and site file, into one self-delimiting string
 * and back. The encoder writes the fields in a fixed order and the decoder reads them in the same
 * order through TReader, which uses up its view from the front, so a change to one side needs the
 * same change to the other. A failure at any field empties the outputs.
 */
#include "ui/entries_codec.h"

#include <cstring>

#include "util/numbers.h"

namespace ferlo::ui {

namespace {

constexpr std::string_view kTag = "ferlo-entries 1;";
// More entries than any listing holds is a damaged or hostile drag.
constexpr int64_t kMaxEntries = 10000000;

void PutText(std::string &out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void PutNumber(std::string &out, uint64_t n) {
  out += std::to_string(n);
  out += ';';
}

class TReader {
 public:
  explicit TReader(std::string_view data) : rest_(data) {}
  bool Number(int64_t &value, int64_t max) {
    size_t length = 0;
    // The terminator must follow the digits directly; on failure rest_ is left where it was.
    if (!ParseLeadingDecimal(rest_, value, length, max) || length >= rest_.size() || rest_[length] != ';')
      return false;
    rest_.remove_prefix(length + 1);
    return true;
  }
  bool Text(std::string &value) {
    int64_t n = 0;
    size_t length = 0;
    if (!ParseLeadingDecimal(rest_, n, length, static_cast<int64_t>(rest_.size())) || length >= rest_.size() ||
        rest_[length] != ':')
      return false;
    rest_.remove_prefix(length + 1);
    // The first bound still counted the digits and the colon. "5:abc" is five bytes long and
    // passes it, but only three bytes remain here.
    if (static_cast<size_t>(n) > rest_.size()) return false;
    value.assign(rest_.substr(0, static_cast<size_t>(n)));
    rest_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  bool Done() const { return rest_.empty(); }
  size_t Left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string EncodeFolderEntries(const std::vector<TFolderEntry> &entries, const std::string &folder,
                                const std::string &siteFile) {
  std::string out(kTag);
  PutText(out, folder);
  PutText(out, siteFile);
  PutNumber(out, entries.size());
  for (const TFolderEntry &e : entries) {
    PutText(out, e.Name);
    PutText(out, e.FolderPath);
    PutText(out, e.Owner);
    PutText(out, e.Group);
    PutNumber(out, e.Attributes);
    // The format has no sign, so a negative size is written as 0.
    PutNumber(out, static_cast<uint64_t>(e.Size < 0 ? 0 : e.Size));
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof e.Date);
    std::memcpy(&bits, &e.Date, sizeof bits);
    // The date travels as its exact bits, in two halves, because one 64-bit pattern could exceed
    // the int64_t that TReader::Number returns.
    PutNumber(out, bits >> 32);
    PutNumber(out, bits & 0xFFFFFFFFu);
  }
  return out;
}

bool DecodeFolderEntries(std::string_view data, std::vector<TFolderEntry> &entries, std::string &folder,
                         std::string &siteFile) {
  entries.clear();
  folder.clear();
  siteFile.clear();
  auto fail = [&] {
    entries.clear();
    folder.clear();
    siteFile.clear();
    return false;
  };
  if (data.substr(0, kTag.size()) != kTag) return false;
  TReader r(data.substr(kTag.size()));
  int64_t count = 0;
  if (!r.Text(folder) || !r.Text(siteFile) || !r.Number(count, kMaxEntries)) return fail();
  // Every entry takes at least 16 bytes: a count past that is a lie.
  if (static_cast<uint64_t>(count) > r.Left() / 16) return fail();
  // An entry has eight fields of at least two bytes ("0:" or "0;"), hence the 16. With 160 bytes
  // left a count of 11 is refused before any memory is reserved.
  entries.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    TFolderEntry e;
    int64_t attributes = 0, size = 0, high = 0, low = 0;
    if (!r.Text(e.Name) || !r.Text(e.FolderPath) || !r.Text(e.Owner) || !r.Text(e.Group) ||
        !r.Number(attributes, UINT32_MAX) || !r.Number(size, INT64_MAX) || !r.Number(high, UINT32_MAX) ||
        !r.Number(low, UINT32_MAX))
      return fail();
    e.Attributes = static_cast<TItemAttributes>(attributes);
    // The value must survive the round trip through TItemAttributes; bits lost in the cast fail
    // the decoding.
    if (static_cast<int64_t>(e.Attributes) != attributes) return fail();
    e.Size = size;
    const uint64_t bits = (static_cast<uint64_t>(high) << 32) | static_cast<uint64_t>(low);
    std::memcpy(&e.Date, &bits, sizeof bits);
    entries.push_back(std::move(e));
  }
  // Bytes after the last entry also make the data invalid.
  if (!r.Done()) return fail();
  return true;
}

}  // namespace ferlo::ui
