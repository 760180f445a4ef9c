// Format: every message, log line and display text goes through it.
// Directives: %[index:][-][width][.precision]type with types d u x s f n g e m p,
// and %% for a percent sign; '*' takes a width or precision from the arguments.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "rtl/exceptions.h"

namespace ferlo {

// One format argument.
struct TVarRec {
  enum Kind { vtInteger, vtInt64, vtExtended, vtString, vtPointer, vtChar, vtBoolean };
  Kind VType;
  int64_t VInt = 0;
  double VExtended = 0;
  std::string_view VString;
  const void* VPointer = nullptr;

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
  TVarRec(T v)  // NOLINT
      : VType(sizeof(T) <= 4 && std::is_signed_v<T> ? vtInteger : vtInt64), VInt(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  TVarRec(T v) : VType(vtInteger), VInt(static_cast<int64_t>(v)) {}  // NOLINT
  // Booleans print as 0 and 1 (the debug lines show outcomes that way).
  TVarRec(bool v) : VType(vtInteger), VInt(v ? 1 : 0) {}               // NOLINT
  TVarRec(char v) : VType(vtChar), VInt(static_cast<unsigned char>(v)) {}  // NOLINT
  TVarRec(double v) : VType(vtExtended), VExtended(v) {}               // NOLINT
  TVarRec(float v) : VType(vtExtended), VExtended(v) {}                // NOLINT
  TVarRec(long double v) : VType(vtExtended), VExtended(static_cast<double>(v)) {}  // NOLINT
  TVarRec(const char* v) : VType(vtString), VString(v ? v : "") {}     // NOLINT
  TVarRec(const std::string& v) : VType(vtString), VString(v) {}       // NOLINT
  TVarRec(std::string_view v) : VType(vtString), VString(v) {}         // NOLINT
  TVarRec(const void* v) : VType(vtPointer), VPointer(v) {}            // NOLINT
  TVarRec(std::nullptr_t) : VType(vtPointer) {}                        // NOLINT
};

// Raises EConvertError when a directive's argument is missing or of the wrong kind.
std::string FormatV(std::string_view format, std::initializer_list<TVarRec> args);

// Like FormatV, but the text is cut to at most maxLength bytes (the fixed buffers
// of the debug log).
std::string FormatBuf(size_t maxLength, std::string_view format, std::initializer_list<TVarRec> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return FormatV(format, {TVarRec(args)...});
}

// Number texts with the user's separators (%f, %n and %g use these).
// ffFixed: fixed decimals; ffNumber: fixed with thousands separators;
// ffGeneral: shortest form with at most `precision` significant digits;
// ffExponent: scientific.
enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber };
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits);

}  // namespace ferlo
