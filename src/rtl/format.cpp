/*
 * Expands templates against a list of tagged arguments and turns numbers into text. Parser walks
 * the template once; for each directive, One takes an argument, checks its kind and hands numbers
 * to helpers such as Fixed, General and IntDigits, which FloatToStrF partly shares. The position
 * argIndex advances with each argument taken and can be set by an explicit index. Floating-point
 * digits are made with '.' first and then given the user's separators. A mismatch between
 * directive and argument ends in EConvertError.
 */
#include "rtl/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rtl/format_settings.h"

namespace ferlo {
namespace {

[[noreturn]] void Invalid(std::string_view format) {
  throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

// Expects bare digits without a sign. The first group takes the remainder: "1234567" has 7 % 3 =
// 1, so "1" is followed by "234" and "567".
std::string GroupThousands(const std::string& digits) {
  const std::string& sep = FormatSettings().ThousandSeparator;
  if (sep.empty() || digits.size() <= 3) return digits;
  std::string out;
  size_t lead = digits.size() % 3;
  // Without this, "123456" would start with an empty group and a separator.
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += sep;
    out.append(digits, i, 3);
  }
  return out;
}

// The C library's printf follows the process locale, which a host (a Qt
// application, for one) may set to a language with a decimal comma; the
// separator is ours to choose, so digits are written without the locale: '.'
// and, for scientific notation, "E" with a sign and at least two digits.
std::string Digits(double v, std::chars_format format, int precision) {
  // Large enough for what the callers ask: the largest double in fixed form has 309 digits before
  // the point, plus a sign, the point and 18 decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, format, precision);
  std::string s(buf, r.ptr);
  if (auto e = s.find('e'); e != std::string::npos) s[e] = 'E';
  return s;
}

// The digits use '.'; swap in the user's separator.
std::string LocalDecimal(std::string s) {
  const std::string& dec = FormatSettings().DecimalSeparator;
  if (dec == ".") return s;
  auto p = s.find('.');
  if (p != std::string::npos) s.replace(p, 1, dec);
  return s;
}

std::string Fixed(double v, int digits, bool thousands) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (digits < 0) digits = 0;
  if (digits > 18) digits = 18;
  // Halves round away from zero, as the texts expect ("2.5" with no decimals is "3").
  const double scale = std::pow(10.0, digits);
  // For 0.125 with two digits, 12.5 rounds to 13 and gives 0.13, where to_chars alone would give
  // 0.12. Above the limit, near 2^53, doubles no longer hold fractions worth rounding, so the
  // value goes through unchanged.
  if (std::fabs(v) * scale < 9e15) v = std::round(v * scale) / scale;
  std::string s = Digits(v, std::chars_format::fixed, digits);
  // The sign comes off so that grouping and the zero test see digits only.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  std::string intPart = s, frac;
  if (auto p = s.find('.'); p != std::string::npos) {
    intPart = s.substr(0, p);
    frac = s.substr(p + 1);
  }
  // "-0.00" reads as zero.
  if (neg && intPart.find_first_not_of('0') == std::string::npos && frac.find_first_not_of('0') == std::string::npos)
    neg = false;
  std::string out = neg ? "-" : "";
  out += thousands ? GroupThousands(intPart) : intPart;
  if (!frac.empty()) out += FormatSettings().DecimalSeparator + frac;
  return out;
}

std::string Exponent(double v, int precision, int minExpDigits) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  // precision counts significant digits, one of which stands before the point. With precision 3
  // and minExpDigits 3, 1500 becomes "1.50E+003"; with minExpDigits 1, "1.50E+3".
  std::string s = Digits(v, std::chars_format::scientific, precision - 1);
  auto e = s.find('E');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  char sign = exp[0];
  std::string d = exp.substr(1);
  while (d.size() > 1 && d[0] == '0' && static_cast<int>(d.size()) > minExpDigits) d.erase(0, 1);
  while (static_cast<int>(d.size()) < minExpDigits) d.insert(0, "0");
  return LocalDecimal(mant) + "E" + sign + d;
}

std::string General(double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // A precision outside 1 to 15 is replaced by 15, not moved to the nearer bound.
  if (precision < 1 || precision > 15) precision = 15;
  if (v == 0) return "0";
  const std::string sci = Digits(v, std::chars_format::scientific, precision - 1);
  // Read from the rounded text because rounding can raise the exponent: 9.99 with precision 2 is
  // "1.0E+01", so the exponent is 1 and the result "10".
  int exp = std::atoi(sci.c_str() + sci.find('E') + 1);
  // 0.00001 has exponent -5 and stays fixed, while 0.000001 becomes "1E-06". At the upper end, 100
  // with precision 2 becomes "1E+02".
  if (exp >= precision || exp < -5) {
    // Scientific with trailing zeros of the mantissa dropped.
    std::string s = sci;
    auto e = s.find('E');
    std::string mant = s.substr(0, e);
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    std::string d = std::to_string(std::abs(exp));
    while (d.size() < 2) d.insert(0, "0");
    return LocalDecimal(mant) + "E" + (exp < 0 ? "-" : "+") + d;
  }
  // Leaves precision significant digits in fixed form: 0.05 with precision 3 has exponent -2, so
  // four decimals give "0.0500", trimmed below to "0.05".
  int decimals = precision - 1 - exp;
  if (decimals < 0) decimals = 0;
  std::string s = Digits(v, std::chars_format::fixed, decimals);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return LocalDecimal(s);
}

std::string IntDigits(int64_t v, int precision, bool isUnsigned64) {
  bool neg = v < 0 && !isUnsigned64;
  // Negated as unsigned because the lowest int64_t has no positive counterpart. Zero padding
  // leaves out the sign, so -5 with precision 3 is "-005".
  uint64_t mag = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  std::string d = std::to_string(mag);
  while (static_cast<int>(d.size()) < precision) d.insert(0, "0");
  return neg ? "-" + d : d;
}

struct Parser {
  std::string_view fmt;
  std::initializer_list<TVarRec> args;
  size_t argIndex = 0;

  // Running out of arguments raises EConvertError; surplus ones are ignored.
  const TVarRec& Next() {
    if (argIndex >= args.size()) Invalid(fmt);
    return args.begin()[argIndex++];
  }

  std::string Run() {
    std::string out;
    out.reserve(fmt.size() + 16);
    size_t i = 0;
    while (i < fmt.size()) {
      char c = fmt[i];
      if (c != '%') {
        size_t next = fmt.find('%', i);
        if (next == std::string_view::npos) next = fmt.size();
        out.append(fmt.substr(i, next - i));
        i = next;
        continue;
      }
      ++i;
      if (i >= fmt.size()) Invalid(fmt);
      if (fmt[i] == '%') {
        out += '%';
        ++i;
        continue;
      }
      // [index:]
      size_t save = i, saveArg = argIndex;
      int num = -1;
      auto readNumber = [&](int& target) -> bool {
        if (i < fmt.size() && fmt[i] == '*') {
          const TVarRec& a = Next();
          // Only vtInteger will do for '*'; an unsigned int or a 64-bit value arrives as vtInt64
          // and is refused.
          if (a.VType != TVarRec::vtInteger) Invalid(fmt);
          target = static_cast<int>(a.VInt);
          ++i;
          return true;
        }
        if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          int n = 0;
          while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            // Further digits are skipped once n reaches 100000, so it stays below a million and
            // cannot overflow.
            if (n < 100000) n = n * 10 + (fmt[i] - '0');
            ++i;
          }
          target = n;
          return true;
        }
        return false;
      };
      // Only the ':' tells an index from a width. Without one, both positions go back, since a '*'
      // has already consumed an argument. "%1:s" takes the second argument, and the next directive
      // goes on with the third.
      if (readNumber(num) && i < fmt.size() && fmt[i] == ':') {
        if (num < 0 || static_cast<size_t>(num) >= args.size()) Invalid(fmt);
        argIndex = static_cast<size_t>(num);
        ++i;
      } else {
        i = save;
        argIndex = saveArg;
      }
      bool left = false;
      if (i < fmt.size() && fmt[i] == '-') {
        left = true;
        ++i;
      }
      int width = -1, precision = -1;
      readNumber(width);
      if (i < fmt.size() && fmt[i] == '.') {
        ++i;
        // A bare point means precision 0, while -1 lets One choose the default for the type.
        precision = 0;
        readNumber(precision);
      }
      if (i >= fmt.size()) Invalid(fmt);
      // Folds letters to lower case, so "%D" works like "%d" and "%X" like "%x".
      char type = static_cast<char>(fmt[i] | 0x20);
      ++i;
      std::string field = One(type, precision);
      // Width pads but never cuts, and it counts bytes, so multi-byte characters get fewer spaces
      // than their number suggests.
      if (width > 0 && static_cast<int>(field.size()) < width) {
        std::string pad(static_cast<size_t>(width) - field.size(), ' ');
        field = left ? field + pad : pad + field;
      }
      out += field;
    }
    return out;
  }

  static bool IsInt(const TVarRec& a) { return a.VType == TVarRec::vtInteger || a.VType == TVarRec::vtInt64; }

  double Number(const TVarRec& a) {
    if (a.VType == TVarRec::vtExtended) return a.VExtended;
    if (IsInt(a)) return static_cast<double>(a.VInt);
    Invalid(fmt);
  }

  std::string One(char type, int precision) {
    const TVarRec& a = Next();
    switch (type) {
      case 'd':
        if (!IsInt(a)) Invalid(fmt);
        return IntDigits(a.VInt, precision, false);
      case 'u': {
        if (!IsInt(a)) Invalid(fmt);
        // The argument's own size decides: -1 as an int prints 4294967295, as an int64_t
        // 18446744073709551615.
        uint64_t v = a.VType == TVarRec::vtInteger ? static_cast<uint32_t>(a.VInt) : static_cast<uint64_t>(a.VInt);
        return IntDigits(static_cast<int64_t>(v), precision, true);
      }
      case 'x': {
        uint64_t v;
        if (a.VType == TVarRec::vtInteger)
          v = static_cast<uint32_t>(a.VInt);
        else if (a.VType == TVarRec::vtInt64)
          v = static_cast<uint64_t>(a.VInt);
        else if (a.VType == TVarRec::vtPointer)
          v = reinterpret_cast<uintptr_t>(a.VPointer);
        else
          Invalid(fmt);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
        std::string s = buf;
        while (static_cast<int>(s.size()) < precision) s.insert(0, "0");
        return s;
      }
      case 'p': {
        if (a.VType != TVarRec::vtPointer) Invalid(fmt);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.VPointer)));
        return buf;
      }
      case 's': {
        std::string s;
        if (a.VType == TVarRec::vtString)
          s = std::string(a.VString);
        else if (a.VType == TVarRec::vtChar)
          s = std::string(1, static_cast<char>(a.VInt));
        else
          Invalid(fmt);
        // Precision is a maximum in bytes here: "%.3s" turns "abcdef" into "abc".
        if (precision >= 0 && static_cast<size_t>(precision) < s.size()) s.resize(static_cast<size_t>(precision));
        return s;
      }
      case 'f':
        return Fixed(Number(a), precision < 0 ? 2 : precision, false);
      case 'n':
        return Fixed(Number(a), precision < 0 ? 2 : precision, true);
      case 'm':
        return Fixed(Number(a), precision < 0 ? 2 : precision, true);
      case 'g':
        return General(Number(a), precision < 0 ? 15 : precision);
      case 'e':
        return Exponent(Number(a), precision < 0 ? 15 : precision, 3);
      default:
        Invalid(fmt);
    }
  }
};

}  // namespace

std::string FormatV(std::string_view format, std::initializer_list<TVarRec> args) {
  Parser p{format, args};
  return p.Run();
}

std::string FormatBuf(size_t maxLength, std::string_view format, std::initializer_list<TVarRec> args) {
  std::string s = FormatV(format, args);
  if (s.size() > maxLength) s.resize(maxLength);
  return s;
}

// Fixed and number formats read only digits, general only precision; for the exponent format,
// digits is the minimum width of the exponent.
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  switch (format) {
    case ffFixed:
      return Fixed(value, digits, false);
    case ffNumber:
      return Fixed(value, digits, true);
    case ffExponent:
      return Exponent(value, precision, digits);
    case ffGeneral:
    default:
      return General(value, precision);
  }
}

}  // namespace ferlo
