// The macros and typed parameters of custom command lines, and the path of a
// PWD reply, over arbitrary text. Line 1 is the command line, lines 2 and 3
// the file's name and folder, the others the answers typed at the prompts (a
// missing answer is a cancel).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/ftp_custom_command.h"
#include "ftp/ftp_list_folder.h"
#include "rtl/exceptions.h"
#include "storage/site_information_items.h"

namespace {

struct Source : ferlo::TCommandMacroSource {
  std::string name, folder;
  std::string TopmostFolder() const override { return folder; }
  std::string FullPath() const override { return folder + name; }
  std::string Folder() const override { return folder; }
  std::string Name() const override { return name; }
  int64_t Size() const override { return static_cast<int64_t>(name.size()) * 1000003; }
  double Date() const override { return 45000.5 + static_cast<double>(folder.size()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= input.size();) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    lines.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  auto line = [&](size_t i) { return i < lines.size() ? lines[i] : std::string(); };
  const std::string text = line(0);
  Source source;
  source.name = line(1);
  source.folder = line(2);

  // Without an item or prompts only "%%" changes.
  const std::string plain = ferlo::TCustomCommand::ExpandCommandMacros(nullptr, text);
  if (plain.size() > text.size()) __builtin_trap();

  size_t asked = 0, longest = source.name.size() + source.folder.size() + 64;
  auto ask = [&](const std::string& prompt, std::string& value) {
    if (prompt.size() > text.size()) __builtin_trap();
    const size_t i = 3 + asked++;
    if (i >= lines.size()) return false;
    value = lines[i];
    if (value.size() + 64 > longest) longest = value.size() + 64;
    return true;
  };
  try {
    const std::string out = ferlo::TCustomCommand::ExpandCommandMacros(&source, text, ask);
    // Every macro and parameter is replaced once: each takes at least three
    // bytes of the line and gives at most one value (a date format can grow
    // by its pattern letters, hence the factor).
    if (out.size() > (text.size() + 1) * longest * 8) __builtin_trap();
  } catch (const ferlo::EAbort&) {
  }
  if (asked > text.size() / 3 + 1) __builtin_trap();

  const std::string path = ferlo::QuotedReplyPath(text);
  if (path.size() > text.size()) __builtin_trap();
  return 0;
}
