/*
 * Turns an object's published properties into a byte stream and back, and builds assignment on
 * that round trip. Writing walks the property table and leaves out values that match their default
 * or are empty, so a reader sees just the entries that carry something. Reading takes one entry at
 * a time, resolves its dotted name to an object and a property, and passes the decoded value to
 * the setter. Writer and reader must agree on tags, terminators and depth, because entries carry
 * no overall length. A bad entry travels as an exception up to ReadProperties, which ends the
 * reading there.
 */
#include "rtl/properties.h"

#include <cmath>
#include <cstring>

#include "rtl/ascii.h"
#include "rtl/collection.h"
#include "rtl/debug_log.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/property_stream.h"

namespace ferlo {

int TEnumNames::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < Names.size(); ++i)
    if (SameText(Names[i], name)) return static_cast<int>(i);
  return -1;
}

std::vector<const TPropInfo*> TPropertyTable::All() const {
  std::vector<const TPropInfo*> out = parent_ ? parent_->All() : std::vector<const TPropInfo*>{};
  for (const auto& p : own_) out.push_back(p.get());
  return out;
}

// Own entries are searched before the parent's, so a redeclared name hides the inherited property
// here, although All lists both.
const TPropInfo* TPropertyTable::Find(const std::string& name) const {
  for (const auto& p : own_)
    if (SameText(p->Name, name)) return p.get();
  return parent_ ? parent_->Find(name) : nullptr;
}

const TPropertyTable& TPersistent::PropertyTable() {
  static const TPropertyTable table;
  return table;
}

void TPersistent::Assign(const TPersistent& source) {
  // Kinship in either direction will do. When source is a descendant, its inherited properties
  // lead the stream and are applied before the first name unknown to this object ends the reading.
  if (ClassMatches(&source, ClassType()) || ClassMatches(this, source.ClassType())) {
    AssignProperties(*this, source);
    return;
  }
  throw EConvertError(Format("Cannot assign a %s to a %s", source.ClassName(), ClassName()));
}

using namespace propstream;

constexpr int kMaxDepth = kMaxPropertyDepth;

namespace {

// Lowest byte first, whatever the host's byte order: 0x1234 in 2 bytes gives 34 12. Negative
// numbers arrive in two's complement, so -2 in one byte is FE.
void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The length takes one byte, so a longer name is cut at 255. A length of 0 ends a set or an entry
// list, which is why a name must not be empty.
void PutName(std::string& out, const std::string& name) {
  size_t n = std::min<size_t>(name.size(), 255);
  out += static_cast<char>(n);
  out.append(name, 0, n);
}

// Picks the narrowest form that holds the value: 127 takes one byte, 128 takes two, and 40000
// takes four because it is above 32767.
void PutInteger(std::string& out, int64_t v) {
  if (v >= -128 && v <= 127) {
    out += static_cast<char>(vaInt8);
    PutLE(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    out += static_cast<char>(vaInt16);
    PutLE(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out += static_cast<char>(vaInt32);
    PutLE(out, static_cast<uint64_t>(v), 4);
  } else {
    out += static_cast<char>(vaInt64);
    PutLE(out, static_cast<uint64_t>(v), 8);
  }
}

// The length field is one byte up to 255 characters and four bytes from 256 on; the tag tells the
// reader which one follows.
void PutString(std::string& out, const std::string& s) {
  if (s.size() <= 255) {
    out += static_cast<char>(vaString);
    out += static_cast<char>(s.size());
  } else {
    out += static_cast<char>(vaLString);
    PutLE(out, s.size(), 4);
  }
  out += s;
}

void PutDouble(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutLE(out, bits, 8);
}

void WriteObject(const TPersistent& obj, const std::string& prefix, std::string& out, int depth);

// Items deeper than a reader accepts are left out: the stream stays readable.
void WriteCollection(const TCollection& c, std::string& out, int depth) {
  // Each item sits between vaList and vaNull, and a last vaNull stands where the next item's tag
  // would be. Items go out at depth + 1, so none is deeper than kMaxDepth, the same bound
  // ReadCollection checks.
  out += static_cast<char>(vaCollection);
  for (int i = 0; depth < kMaxDepth && i < c.Count(); ++i) {
    out += static_cast<char>(vaList);
    WriteObject(*c.Items(i), "", out, depth + 1);
    out += static_cast<char>(vaNull);
  }
  out += static_cast<char>(vaNull);
}

// A nested object gets no marker of its own: its properties join the same entry list under a
// longer name, such as "Proxy.Port". The closing 0 is left to the caller, which ends a whole
// stream or a collection item with it.
void WriteObject(const TPersistent& obj, const std::string& prefix, std::string& out, int depth) {
  for (const TPropInfo* p : obj.Properties().All()) {
    if (!p->Writable) continue;
    if (p->Stored && !p->Stored(obj)) continue;
    const std::string name = prefix + p->Name;
    switch (p->Kind) {
      case pkInteger: {
        int64_t v = p->GetOrd(obj);
        if (p->HasDefault && v == p->Default) break;
        PutName(out, name);
        // A Cardinal goes out as its signed bit pattern.
        PutInteger(out, p->Unsigned32 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : v);
        break;
      }
      case pkInt64: {
        int64_t v = p->GetOrd(obj);
        // 64-bit integers are compared with 0 and not with a declared default, in step with Reset,
        // which sets them to 0.
        if (v == 0) break;
        PutName(out, name);
        PutInteger(out, v);
        break;
      }
      case pkBoolean: {
        int64_t v = p->GetOrd(obj) != 0;
        if (p->HasDefault && v == (p->Default != 0)) break;
        PutName(out, name);
        out += static_cast<char>(v ? vaTrue : vaFalse);
        break;
      }
      case pkChar: {
        int64_t v = p->GetOrd(obj);
        if (p->HasDefault && v == p->Default) break;
        PutName(out, name);
        PutString(out, std::string(1, static_cast<char>(v)));
        break;
      }
      case pkEnum: {
        int64_t v = p->GetOrd(obj);
        if (p->HasDefault && v == p->Default) break;
        // An ordinal without an identifier cannot be expressed. The test comes before PutName, so
        // that no name is left in the stream without a value.
        if (!p->Enum || v < 0 || v >= static_cast<int64_t>(p->Enum->Names.size())) break;
        PutName(out, name);
        out += static_cast<char>(vaIdent);
        PutName(out, p->Enum->Names[static_cast<size_t>(v)]);
        break;
      }
      case pkSet: {
        int64_t v = p->GetOrd(obj);
        if (p->HasDefault && v == p->Default) break;
        if (!p->Enum) break;
        PutName(out, name);
        out += static_cast<char>(vaSet);
        // With the names a, b and c, a mask of 5 writes a and c; the zero length after them ends
        // the set. Bits past the last name are dropped.
        for (size_t i = 0; i < p->Enum->Names.size() && i < 64; ++i)
          if (static_cast<uint64_t>(v) & (uint64_t{1} << i)) PutName(out, p->Enum->Names[i]);
        out += static_cast<char>(0);
        break;
      }
      case pkString: {
        std::string v = p->GetStr(obj);
        if (v.empty()) break;
        PutName(out, name);
        PutString(out, v);
        break;
      }
      case pkFloat: {
        double v = p->GetFloat(obj);
        // Negative zero equals 0 and is left out too, while a NaN compares unequal and is written.
        if (v == 0) break;
        PutName(out, name);
        out += static_cast<char>(vaExtended);
        uint8_t ext[10];
        DoubleToExtended(v, ext);
        out.append(reinterpret_cast<const char*>(ext), 10);
        break;
      }
      case pkDateTime: {
        double v = p->GetFloat(obj);
        if (v == 0) break;
        PutName(out, name);
        out += static_cast<char>(vaDate);
        PutDouble(out, v);
        break;
      }
      case pkObject: {
        // Depth is passed on unchanged, since the limit counts collection items and not dotted
        // names; the reader counts the same way.
        if (TPersistent* sub = p->GetObject(obj)) WriteObject(*sub, name + ".", out, depth);
        break;
      }
      case pkStringList: {
        std::vector<std::string> lines = p->GetLines(obj);
        if (lines.empty()) break;
        PutName(out, name + ".Strings");
        out += static_cast<char>(vaList);
        for (const std::string& l : lines) PutString(out, l);
        out += static_cast<char>(vaNull);
        break;
      }
      case pkCollection: {
        if (TCollection* c = p->GetCollection(obj)) {
          PutName(out, name);
          WriteCollection(*c, out, depth);
        }
        break;
      }
      case pkIcon: {
        std::string data = p->GetStr(obj);
        if (data.empty()) break;
        PutName(out, name + ".Data");
        out += static_cast<char>(vaBinary);
        PutLE(out, data.size(), 4);
        out += data;
        break;
      }
    }
  }
}

// What a stream name leads to: the object that owns the property, its table entry, and the form of
// value expected. A null prop means that the name resolved to nothing.
struct Target {
  TPersistent* obj = nullptr;
  const TPropInfo* prop = nullptr;
  enum { Plain, Strings, Data } part = Plain;
};

// Follows the path one segment per turn. For "Proxy.Port", Proxy must be an object property, and
// Port is then looked up in that object's table. An object, string list or icon named without a
// further part resolves to nothing, as it has no plain value.
Target Resolve(TPersistent& root, const std::string& path) {
  TPersistent* obj = &root;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string seg = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const TPropInfo* p = obj->Properties().Find(seg);
    if (!p) return {};
    std::string rest = dot == std::string::npos ? "" : path.substr(dot + 1);
    if (rest.empty()) {
      if (p->Kind == pkObject || p->Kind == pkStringList || p->Kind == pkIcon) return {};
      return {obj, p, Target::Plain};
    }
    if (p->Kind == pkStringList && SameText(rest, "Strings")) return {obj, p, Target::Strings};
    if (p->Kind == pkIcon && SameText(rest, "Data")) return {obj, p, Target::Data};
    if (p->Kind != pkObject) return {};
    TPersistent* sub = p->GetObject(*obj);
    if (!sub) return {};
    obj = sub;
    start = dot + 1;
  }
}

void ReadEntries(TPersistent& root, TPropertyReader& r, bool skipUnknown, int depth);

void ReadCollection(TCollection& c, TPropertyReader& r, bool skipUnknown, int depth) {
  bool first = true;
  c.BeginUpdate();
  try {
    for (uint8_t t = r.Byte(); t != vaNull; t = r.Byte()) {
      if (t == vaInt8 || t == vaInt16 || t == vaInt32) {
        r.Integer(t, false);  // an item index some writers put first
        t = r.Byte();
      }
      // Too deep: refused before an empty item is added.
      if (t != vaList || depth + 1 > kMaxDepth) throw BadEntry{};
      // Old items go only when a first item has really begun, so a collection stored empty, or one
      // that starts with a bad tag, leaves the present items in place.
      if (first) {
        c.Clear();
        first = false;
      }
      TCollectionItem* item = c.Add();
      // Takes the item's closing vaNull as a name length of 0, so the next byte is again an item
      // tag or the collection's end.
      ReadEntries(*item, r, skipUnknown, depth + 1);
    }
  } catch (...) {
    // BeginUpdate needs its counterpart on the failing path too; the exception then goes on and
    // ends the whole reading.
    c.EndUpdate();
    throw;
  }
  c.EndUpdate();
}

// Decodes one value and hands it to the setter. A tag that does not suit the property ends the
// whole reading, even when unknown names are skipped. Lists and sets are gathered in full before
// the setter runs, so a bad member leaves the property untouched; a collection instead keeps the
// items added before the failure.
void Apply(const Target& t, uint8_t tag, TPropertyReader& r, bool skipUnknown, int depth) {
  const TPropInfo& p = *t.prop;
  TPersistent& obj = *t.obj;
  if (!p.Writable) throw BadEntry{};
  if (t.part == Target::Strings) {
    if (tag != vaList) throw BadEntry{};
    std::vector<std::string> lines;
    for (uint8_t v = r.Byte(); v != vaNull; v = r.Byte()) lines.push_back(r.String(v));
    p.SetLines(obj, lines);
    return;
  }
  if (t.part == Target::Data) {
    if (tag != vaBinary) throw BadEntry{};
    p.SetStr(obj, r.Bytes(r.LE(4)));
    return;
  }
  switch (p.Kind) {
    case pkInteger: {
      int64_t v = r.Integer(tag, false);
      // Undoes the signed form: 4294967295 was written as -1 and becomes 4294967295 again through
      // the 32-bit casts.
      if (p.Unsigned32) v = static_cast<uint32_t>(static_cast<int32_t>(v));
      p.SetOrd(obj, v);
      return;
    }
    case pkInt64: p.SetOrd(obj, r.Integer(tag, true)); return;
    case pkBoolean:
      if (tag != vaFalse && tag != vaTrue) throw BadEntry{};
      p.SetOrd(obj, tag == vaTrue);
      return;
    case pkChar: {
      std::string s = r.String(tag);
      if (s.size() != 1) throw BadEntry{};
      p.SetOrd(obj, static_cast<unsigned char>(s[0]));
      return;
    }
    case pkEnum: {
      if (tag != vaIdent || !p.Enum) throw BadEntry{};
      int i = p.Enum->IndexOf(r.ShortString());
      if (i < 0) throw BadEntry{};
      p.SetOrd(obj, i);
      return;
    }
    case pkSet: {
      if (tag != vaSet || !p.Enum) throw BadEntry{};
      uint64_t v = 0;
      for (std::string n = r.ShortString(); !n.empty(); n = r.ShortString()) {
        int i = p.Enum->IndexOf(n);
        if (i < 0 || i >= 64) throw BadEntry{};
        v |= uint64_t{1} << i;
      }
      p.SetOrd(obj, static_cast<int64_t>(v));
      return;
    }
    case pkString: p.SetStr(obj, r.String(tag)); return;
    case pkFloat:
    case pkDateTime: {
      // Both kinds accept either floating form and whole numbers as well, so the tag, not the
      // property's kind, decides the decoding.
      double v;
      if (tag == vaExtended) {
        std::string b = r.Bytes(10);
        v = ExtendedToDouble(reinterpret_cast<const uint8_t*>(b.data()));
      } else if (tag == vaDate) {
        uint64_t bits = r.LE(8);
        std::memcpy(&v, &bits, 8);
      } else {
        v = static_cast<double>(r.Integer(tag, true));
      }
      p.SetFloat(obj, v);
      return;
    }
    case pkCollection: {
      if (tag != vaCollection) throw BadEntry{};
      TCollection* c = p.GetCollection(obj);
      if (!c) throw BadEntry{};
      ReadCollection(*c, r, skipUnknown, depth);
      return;
    }
    default: throw BadEntry{};
  }
}

void ReadEntries(TPersistent& root, TPropertyReader& r, bool skipUnknown, int depth) {
  if (depth > kMaxDepth) throw BadEntry{};
  for (;;) {
    uint8_t n = r.Byte();
    if (n == 0) return;
    std::string name = r.Bytes(n);
    uint8_t tag = r.Byte();
    Target t = Resolve(root, name);
    if (!t.prop) {
      if (!skipUnknown) throw BadEntry{};
      // The value must be stepped over by its tag, or the next name would be read from the middle
      // of it.
      r.SkipValue(tag);
      continue;
    }
    Apply(t, tag, r, skipUnknown, depth);
  }
}

void Reset(TPersistent& obj, int depth) {
  if (depth > kMaxDepth) return;
  for (const TPropInfo* p : obj.Properties().All()) {
    // A read-only nested object is still entered, because its members are set and the object
    // itself is not replaced.
    if (!p->Writable && p->Kind != pkObject) continue;
    switch (p->Kind) {
      case pkInteger: case pkBoolean: case pkChar: case pkEnum: case pkSet:
        if (p->HasDefault) p->SetOrd(obj, p->Default);
        break;
      case pkInt64: p->SetOrd(obj, 0); break;
      case pkString: p->SetStr(obj, ""); break;
      case pkFloat: case pkDateTime: p->SetFloat(obj, 0); break;
      case pkObject:
        if (TPersistent* sub = p->GetObject(obj)) Reset(*sub, depth + 1);
        break;
      default: break;
    }
  }
}

}  // namespace

// Reading touches just the properties named in the stream, so a caller that wants defaults for the
// omitted ones has to reset first.
void ResetToDefaults(TPersistent& obj) { Reset(obj, 0); }

void WriteProperties(const TPersistent& obj, std::string& out) {
  WriteObject(obj, "", out, 0);
  out += static_cast<char>(0);
}

std::string WriteProperties(const TPersistent& obj) {
  std::string out;
  WriteProperties(obj, out);
  return out;
}

TReadResult ReadProperties(TPersistent& obj, const void* data, size_t size, bool skipUnknownNames) {
  TReadResult result;
  // Zero bytes count as incomplete: even a stream without entries needs its closing 0.
  if (size == 0) return result;
  TPropertyReader r(static_cast<const uint8_t*>(data), size);
  try {
    ReadEntries(obj, r, skipUnknownNames, 0);
    result.Complete = true;
  } catch (const BadEntry&) {
  } catch (const Exception& e) {
    // A setter that refuses a value ends the reading like a bad entry.
    DebugLog("ReadProperties: %s", {e.Message()}, 4);
  }
  // Nothing is rolled back after a failure: earlier entries stay applied, and the offset may lie
  // inside the entry that failed.
  result.Consumed = r.Offset();
  return result;
}

// Source is written out in full before dest changes, so both may be the same object.
void AssignProperties(TPersistent& dest, const TPersistent& source) {
  std::string s = WriteProperties(source);
  ReadProperties(dest, s.data(), s.size());
}

// A double has 52 fraction bits with an implied leading 1 and bias 1023; an extended keeps that 1
// explicitly in bit 63 and uses bias 16383. For 1.0, exp 1023 becomes 16383 and the mantissa is
// just bit 63, which gives seven bytes 00, then 80 FF 3F.
void DoubleToExtended(double v, uint8_t out[10]) {
  std::memset(out, 0, 10);
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint16_t sign = static_cast<uint16_t>((bits >> 63) << 15);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t mant;
  uint16_t e;
  if (exp == 0 && frac == 0) {
    e = 0;
    mant = 0;
  } else if (exp == 0x7FF) {
    e = 0x7FFF;
    // Infinity has a zero fraction and a NaN a nonzero one; the shift by 11 keeps that difference.
    mant = (uint64_t{1} << 63) | (frac << 11);
  } else if (exp == 0) {
    // Subnormal double: normalise, the extended range holds it.
    int shift = 0;
    // Ends because frac is not 0 here. The smallest subnormal, frac 1, takes 52 shifts and gets e
    // = 1 - 1023 - 52 + 16383 = 15309. The leading 1 then sits in bit 52, and the shift by 11
    // carries it to bit 63.
    while (!(frac & (uint64_t{1} << 52))) {
      frac <<= 1;
      ++shift;
    }
    e = static_cast<uint16_t>(1 - 1023 - shift + 16383);
    mant = frac << 11;
  } else {
    e = static_cast<uint16_t>(exp - 1023 + 16383);
    mant = (uint64_t{1} << 63) | (frac << 11);
  }
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(mant >> (8 * i));
  uint16_t se = sign | e;
  out[8] = static_cast<uint8_t>(se & 0xFF);
  out[9] = static_cast<uint8_t>(se >> 8);
}

double ExtendedToDouble(const uint8_t in[10]) {
  uint64_t mant = 0;
  for (int i = 0; i < 8; ++i) mant |= static_cast<uint64_t>(in[i]) << (8 * i);
  uint16_t se = static_cast<uint16_t>(in[8] | (in[9] << 8));
  bool neg = se & 0x8000;
  int e = se & 0x7FFF;
  // The mantissa is taken as a whole number, hence the extra 63 in the scaling: for 1.0 it is
  // 2^63, scaled by 16383 - 16383 - 63 = -63. Precision beyond a double's is rounded, and too
  // large a value becomes infinity. Shifting out the explicit leading 1 leaves the fraction that
  // tells a NaN from infinity.
  double v;
  if (e == 0 && mant == 0)
    v = 0;
  else if (e == 0x7FFF && (mant << 1)) {
    // A NaN keeps its payload, so that reading what was written gives back the
    // same bits and saving again writes the same stream.
    uint64_t bits = (uint64_t{0x7FF} << 52) | ((mant >> 11) & ((uint64_t{1} << 52) - 1));
    // A payload held only in the low 11 bits is lost by the shift, and an empty fraction would
    // mean infinity, so one bit is set to keep it a NaN.
    if ((bits & ((uint64_t{1} << 52) - 1)) == 0) bits |= uint64_t{1} << 51;
    std::memcpy(&v, &bits, 8);
  } else if (e == 0x7FFF)
    v = INFINITY;
  else
    v = std::ldexp(static_cast<double>(mant), e - 16383 - 63);
  // Negating last gives the sign to zero and infinity as well.
  return neg ? -v : v;
}

}  // namespace ferlo
