/*
 * Looks up one value in a small INI-like text file, which is read again on each lookup, so edits
 * count at once. Section and value names are normalised on both sides before they are compared,
 * and the first match in file order wins.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace ferlo::platform {
namespace {

// "/Software/Ferlo/" and "\software\FERLO" both become "software\ferlo"; inner separators stay. A
// key of separators alone becomes empty.
std::string NormalKey(std::string k) {
  std::replace(k.begin(), k.end(), '/', '\\');
  size_t b = k.find_first_not_of('\\');
  size_t e = k.find_last_not_of('\\');
  k = b == std::string::npos ? std::string() : k.substr(b, e - b + 1);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string RegistryFileName() {
  // A variable that is set but empty counts as unset, so the next one is tried.
  if (const char* f = std::getenv("FERLO_REGISTRY"); f && *f) return f;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/ferlo/registry";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/ferlo/registry";
  return {};
}

std::optional<std::string> ReadRegistryString(RegistryRoot root, const std::string& key, const std::string& value) {
  if (root != RegistryRoot::CurrentUser) return std::nullopt;
  std::ifstream in(RegistryFileName());
  if (!in) return std::nullopt;
  const std::string wantKey = NormalKey(key);
  std::string wantValue = value;
  std::transform(wantValue.begin(), wantValue.end(), wantValue.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string line, section;
  bool inKey = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      // A section may occur several times; a later matching header turns the search on again.
      inKey = NormalKey(t.substr(1, t.size() - 2)) == wantKey;
      continue;
    }
    if (!inKey) continue;
    // The first "=" splits the line, so "a=b=c" gives the value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(t.substr(0, eq));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == wantValue) return Trim(t.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace ferlo::platform
