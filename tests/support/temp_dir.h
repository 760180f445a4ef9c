// A fresh folder under the system's temporary folder, removed with its contents.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ferlo::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferlo-test-XXXXXX").string();
    // mkdtemp writes the chosen letters over the six X's in place, so it needs a writable buffer
    // with its own closing zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    path_ = mkdtemp(buf.data()) ? buf.data() : "";
  }
  ~TempDir() {
    // The error_code form of remove_all reports a failure instead of throwing, as a throw out of a
    // destructor would end the run.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at CR LF, dropping the final empty piece.
inline std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t p = text.find("\r\n", start);
    // "a\r\n\r\nb" gives "a", "" and "b", while "a\r\n" gives just "a", since start then equals
    // the size.
    if (p == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 2;
  }
  return out;
}

}  // namespace ferlo::test
