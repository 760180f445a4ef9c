// Folder paths with a given separator ("/" on servers and local disks here),
// local file names, and the common folder of local files.
#pragma once
#include <string>
#include <string_view>

namespace ferlo {

class TStringList;

// s with exactly one separator at its end and, unless it already begins with
// one, one at its start: "" -> "/", "a" -> "/a/", "/a//" -> "/a/". With the
// separator "\", a drive path ("C:...") gets only the trailing one, as Windows
// paths that stored settings carry need. A separator of '\0' only trims.
std::string IncludeSeparators(std::string_view s, char separator = '/');
// The folder, then subPath without its leading separators, with separators at
// both ends.
std::string JoinPath(std::string_view folder, std::string_view subPath, char separator = '/');
// A name fit for a local file: trailing dots removed, and each of " * / : < > ?
// | replaced by "_" (the Windows set, so names stay valid wherever the files go;
// a ":" second, after a drive letter, stays).
std::string MakeValidFileName(std::string_view s);
// The deepest folder that holds every one of the local file paths, without a
// trailing "/" ("/" for files in the root), or empty when they share none.
std::string CommonFolder(const TStringList* paths);

}  // namespace ferlo
