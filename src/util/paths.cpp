/*
 * Normalizes separators around folder paths, makes file names valid and compares the folders of
 * local files. JoinPath builds on IncludeSeparators, and CommonFolder on FolderOf, which gives an
 * empty text for a path without "/".
 */
#include "util/paths.h"

#include "rtl/string_list.h"
#include "util/texts.h"

namespace ferlo {
namespace {

// The folder of a local path: up to its last "/", without that "/" unless it
// is the root.
std::string FolderOf(const std::string& path) {
  size_t p = path.rfind('/');
  if (p == std::string::npos) return std::string();
  std::string f = TrimTrailingChar(std::string_view(path).substr(0, p), '/');
  // Nothing before the slash means the root: "/a" gives "/", while "/a//b" gives "/a".
  if (f.empty()) return "/";
  return f;
}

}  // namespace

std::string IncludeSeparators(std::string_view s, char separator) {
  std::string r = TrimTrailingChar(s, separator);
  if (separator == '\0') return r;
  r += separator;
  bool drive = separator == '\\' && r.size() >= 2 && r[1] == ':';
  // A text that was empty or all separators is now a single separator, which serves as both start
  // and end.
  if (r.size() > 1 && r[0] != separator && !drive) r.insert(r.begin(), separator);
  return r;
}

std::string JoinPath(std::string_view folder, std::string_view subPath, char separator) {
  // The inner call supplies the one separator between the parts: "a" and "/b" become "/a/" + "b",
  // then "/a/b/". An empty subPath leaves just the folder.
  return IncludeSeparators(IncludeSeparators(folder, separator) + TrimLeadingChar(subPath, separator), separator);
}

std::string MakeValidFileName(std::string_view s) {
  std::string r = TrimTrailingChar(s, '.');
  for (size_t i = 0; i < r.size(); ++i) {
    char& c = r[i];
    switch (c) {
      case ':':
        if (i != 1) c = '_';
        break;
      case '"':
      case '*':
      case '/':
      case '<':
      case '>':
      case '?':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return r;
}

std::string CommonFolder(const TStringList* paths) {
  if (!paths || paths->Empty()) return std::string();
  std::string result = FolderOf(paths->Get(0));
  for (int i = 1; i < paths->Count() && !result.empty(); ++i) {
    // A path without a folder empties the result, which also ends the loop.
    std::string f = FolderOf(paths->Get(i));
    const std::string& shorter = f.size() < result.size() ? f : result;
    const std::string& longer = f.size() < result.size() ? result : f;
    // A prefix counts only up to a whole folder name: "/a/b" holds "/a/b/c",
    // not "/a/bc".
    bool inside = longer.compare(0, shorter.size(), shorter) == 0 &&
                  (longer.size() == shorter.size() || shorter == "/" || longer[shorter.size()] == '/');
    if (!inside)
      result.clear();
    else if (f.size() < result.size())
      result = f;
  }
  return result;
}

}  // namespace ferlo
