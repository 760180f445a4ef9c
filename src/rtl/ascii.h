// ASCII case folding: stored keys, class names and protocol words compare this
// way whatever the user's locale says (a Turkish 'I' must still match "i").
#pragma once
#include <string>
#include <string_view>

namespace ferlo {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// ASCII letters only, as the stored keys and protocol words need.
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);

}  // namespace ferlo
