/*
 * Turns the bytes of a stored property stream into lines of text. DumpPropertyStream puts a reader
 * on the data and lets a Dumper walk it: Entries takes a name and a tag, Value decodes by tag, and
 * nested lists and collections recurse through Value and Entries with a longer name. All of them
 * move one shared read position, so a value must take exactly its own bytes or the next name is
 * read from the wrong place. A fault travels as BadEntry up to DumpPropertyStream, and the lines
 * made before it are kept.
 */
#include "rtl/property_dump.h"

#include <cstring>

#include "rtl/ascii.h"
#include "rtl/format.h"
#include "rtl/format_settings.h"
#include "rtl/properties.h"
#include "rtl/property_stream.h"

namespace ferlo {

using namespace propstream;

namespace {

// The name is the full path, so a text at "Passwords[0]" matches through its parent's name as
// well.
bool IsSecret(const std::string& name) {
  return LowerCase(name).find("password") != std::string::npos;
}

// Bytes from 128 up pass unchanged, which keeps UTF-8 readable; a line feed becomes \x0A, so a
// value cannot break its line.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c == 127) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class Dumper {
 public:
  Dumper(TPropertyReader& r, TPropertyDump& out) : r_(r), out_(out) {}

  // Set when the reading stopped at a value nested too deeply.
  bool TooDeep = false;

  void Entries(const std::string& prefix, int depth) {
    Nest(depth);
    for (;;) {
      uint8_t n = r_.Byte();
      if (n == 0) return;
      std::string name = prefix + r_.Bytes(n);
      Value(name, r_.Byte(), depth);
    }
  }

 private:
  // The leading quotation mark that Quote adds tells a text from other values. An empty text is
  // just the two marks, and the size test leaves it visible.
  void Line(const std::string& name, const std::string& value) {
    // Only texts are secrets: "PasswordSaved = True" stays readable.
    bool secret = IsSecret(name) && value.size() > 2 && value.front() == '"';
    out_.Lines.push_back(name + " = " + (secret ? "***" : value));
  }

  // BadEntry carries no reason, so the flag is set before the throw. Depth 128 still passes, 129
  // stops.
  void Nest(int depth) {
    if (depth <= kMaxPropertyDepth) return;
    TooDeep = true;
    throw BadEntry{};
  }

  void Value(const std::string& name, uint8_t tag, int depth) {
    switch (tag) {
      case vaInt8: case vaInt16: case vaInt32: case vaInt64:
        Line(name, std::to_string(r_.Integer(tag, true)));
        return;
      case vaString: case vaLString:
        Line(name, Quote(r_.String(tag)));
        return;
      case vaIdent: Line(name, r_.ShortString()); return;
      case vaFalse: Line(name, "False"); return;
      case vaTrue: Line(name, "True"); return;
      case vaExtended: {
        std::string b = r_.Bytes(10);
        Line(name, Format("%g", ExtendedToDouble(reinterpret_cast<const uint8_t*>(b.data()))));
        return;
      }
      case vaDate: {
        uint64_t bits = r_.LE(8);
        double d;
        std::memcpy(&d, &bits, 8);
        Line(name, d == 0 ? "0" : Format("%g (%s)", d, FormatShortDateTime(d)));
        return;
      }
      case vaBinary: {
        size_t len = r_.LE(4);
        // The content is dropped, but reading it moves to the next entry and fails if the length
        // exceeds what is left.
        r_.Bytes(len);
        Line(name, Format("(%d bytes)", static_cast<int64_t>(len)));
        return;
      }
      case vaSet: {
        std::string members;
        // An empty name ends the set.
        for (std::string m = r_.ShortString(); !m.empty(); m = r_.ShortString()) members += (members.empty() ? "" : ",") + m;
        Line(name, "[" + members + "]");
        return;
      }
      case vaList: {
        Nest(depth + 1);
        int i = 0;
        for (uint8_t t = r_.Byte(); t != vaNull; t = r_.Byte()) Value(name + "[" + std::to_string(i++) + "]", t, depth + 1);
        if (i == 0) Line(name, "()");
        return;
      }
      case vaCollection: {
        int i = 0;
        for (uint8_t t = r_.Byte(); t != vaNull; t = r_.Byte()) {
          // An item may be preceded by an integer; it is read past and not shown.
          if (t == vaInt8 || t == vaInt16 || t == vaInt32) {
            r_.Integer(t, false);
            t = r_.Byte();
          }
          if (t != vaList) throw BadEntry{};
          // Entries checks the new depth itself and consumes the 0 that closes the item.
          Entries(name + "[" + std::to_string(i++) + "].", depth + 1);
        }
        if (i == 0) Line(name, "<>");
        return;
      }
      default: throw BadEntry{};
    }
  }

  TPropertyReader& r_;
  TPropertyDump& out_;
};

}  // namespace

TPropertyDump DumpPropertyStream(const void* data, size_t size) {
  TPropertyDump out;
  if (size == 0) return out;
  TPropertyReader r(static_cast<const uint8_t*>(data), size);
  Dumper dumper(r, out);
  try {
    dumper.Entries("", 0);
    out.Complete = true;
  } catch (const BadEntry&) {
  }
  // Counts the bytes already taken, so an unknown tag is included in the offset.
  out.Consumed = r.Offset();
  if (!out.Complete) {
    const int64_t at = static_cast<int64_t>(out.Consumed);
    out.Stop = dumper.TooDeep ? Format("values nested more than %d levels deep at byte %d", kMaxPropertyDepth, at)
                              : Format("an unreadable entry at byte %d", at);
  }
  return out;
}

}  // namespace ferlo
