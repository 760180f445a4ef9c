// Published properties: each class lists its settings in declaration order with
// type, accessors, declared default and stored condition. Defaults, the stored
// property stream and Assign all work from these tables.
#pragma once
#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "rtl/object.h"

namespace ferlo {

class TPersistent;
class TCollection;

enum TPropKind {
  pkInteger,     // 8 to 32 bits, signed or unsigned (Cardinal stored as its signed pattern)
  pkInt64,
  pkBoolean,
  pkChar,
  pkEnum,        // by identifier
  pkSet,         // by its members' identifiers
  pkString,
  pkFloat,       // stored as a 10-byte extended
  pkDateTime,    // stored as an 8-byte double
  pkObject,      // a nested persistent object, expanded with a dotted path
  pkStringList,  // "Path.Strings"
  pkCollection,
  pkIcon,        // "Path.Data": the icon file's bytes
};

// Identifiers of an enumeration or of a set's members, by ordinal.
struct TEnumNames {
  std::vector<std::string> Names;
  int IndexOf(const std::string& name) const;  // case-insensitive; -1 when unknown
};

struct TPropInfo {
  std::string Name;
  TPropKind Kind = pkInteger;
  bool Unsigned32 = false;        // pkInteger: a Cardinal
  int64_t MinValue = INT32_MIN, MaxValue = INT32_MAX;  // pkInteger range of the field
  const TEnumNames* Enum = nullptr;
  bool HasDefault = false;
  int64_t Default = 0;
  bool Writable = true;  // has a write access; properties without one are not stored

  std::function<int64_t(const TPersistent&)> GetOrd;
  std::function<void(TPersistent&, int64_t)> SetOrd;
  std::function<std::string(const TPersistent&)> GetStr;
  std::function<void(TPersistent&, const std::string&)> SetStr;
  std::function<double(const TPersistent&)> GetFloat;
  std::function<void(TPersistent&, double)> SetFloat;
  std::function<TPersistent*(const TPersistent&)> GetObject;
  std::function<std::vector<std::string>(const TPersistent&)> GetLines;
  std::function<void(TPersistent&, const std::vector<std::string>&)> SetLines;
  std::function<TCollection*(const TPersistent&)> GetCollection;
  std::function<bool(const TPersistent&)> Stored;  // empty: always stored
};

class TPropertyTable {
 public:
  TPropertyTable() = default;
  explicit TPropertyTable(const TPropertyTable* parent) : parent_(parent) {}
  // All properties, the base class's first.
  std::vector<const TPropInfo*> All() const;
  // Case-insensitive, base classes included.
  const TPropInfo* Find(const std::string& name) const;
  void Add(TPropInfo info) { own_.push_back(std::make_shared<TPropInfo>(std::move(info))); }
  TPropInfo& Last() { return *own_.back(); }

 private:
  const TPropertyTable* parent_ = nullptr;
  std::vector<std::shared_ptr<TPropInfo>> own_;
};

// The base of everything that has published properties.
class TPersistent : public TObject {
  FERLO_CLASS(TPersistent, TObject)
 public:
  static const TPropertyTable& PropertyTable();
  virtual const TPropertyTable& Properties() const { return PropertyTable(); }
  // Copies from source; the base copies nothing and raises for foreign classes.
  virtual void Assign(const TPersistent& source);
};

// Fluent declaration of a class's table:
//   static const TPropertyTable& PropertyTable() {
//     static const TPropertyTable t = TPropertyBuilder<TMe>(&TBase::PropertyTable())
//         .Integer("Port", &TMe::Port_, 21).Boolean("Passive", &TMe::Passive_, true).Done();
//     return t;
//   }
template <class T>
class TPropertyBuilder {
 public:
  explicit TPropertyBuilder(const TPropertyTable* parent) : table_(parent) {}

  // Integers held in a field (any integral type up to 32 bits, or a Cardinal).
  template <class F>
  TPropertyBuilder& Integer(const std::string& name, F T::*field) {
    TPropInfo p = Base(name, sizeof(F) == 8 ? pkInt64 : pkInteger);
    SetRange<F>(p);
    p.GetOrd = [field](const TPersistent& o) { return static_cast<int64_t>(static_cast<const T&>(o).*field); };
    p.SetOrd = [field](TPersistent& o, int64_t v) { static_cast<T&>(o).*field = static_cast<F>(v); };
    table_.Add(std::move(p));
    return *this;
  }
  template <class F>
  TPropertyBuilder& Integer(const std::string& name, F T::*field, int64_t def) {
    Integer(name, field);
    table_.Last().HasDefault = true;
    table_.Last().Default = def;
    return *this;
  }
  // Integers through accessors.
  template <class G, class S>
  TPropertyBuilder& IntegerProp(const std::string& name, G getter, S setter, bool hasDefault = false,
                                int64_t def = 0, bool is64 = false) {
    TPropInfo p = Base(name, is64 ? pkInt64 : pkInteger);
    p.HasDefault = hasDefault;
    p.Default = def;
    p.GetOrd = [getter](const TPersistent& o) { return static_cast<int64_t>((static_cast<const T&>(o).*getter)()); };
    p.SetOrd = [setter](TPersistent& o, int64_t v) {
      (static_cast<T&>(o).*setter)(static_cast<decltype((static_cast<const T*>(nullptr)->*getter)())>(v));
    };
    table_.Add(std::move(p));
    return *this;
  }
  TPropertyBuilder& Boolean(const std::string& name, bool T::*field, bool def) {
    TPropInfo p = Base(name, pkBoolean);
    p.HasDefault = true;
    p.Default = def;
    p.GetOrd = [field](const TPersistent& o) { return static_cast<int64_t>(static_cast<const T&>(o).*field); };
    p.SetOrd = [field](TPersistent& o, int64_t v) { static_cast<T&>(o).*field = v != 0; };
    table_.Add(std::move(p));
    return *this;
  }
  TPropertyBuilder& BooleanNoDefault(const std::string& name, bool T::*field) {
    Boolean(name, field, false);
    table_.Last().HasDefault = false;
    return *this;
  }
  TPropertyBuilder& Char(const std::string& name, char T::*field, char def) {
    TPropInfo p = Base(name, pkChar);
    p.HasDefault = true;
    p.Default = static_cast<unsigned char>(def);
    p.GetOrd = [field](const TPersistent& o) {
      return static_cast<int64_t>(static_cast<unsigned char>(static_cast<const T&>(o).*field));
    };
    p.SetOrd = [field](TPersistent& o, int64_t v) { static_cast<T&>(o).*field = static_cast<char>(v); };
    table_.Add(std::move(p));
    return *this;
  }
  template <class E>
  TPropertyBuilder& Enum(const std::string& name, const TEnumNames& names, E T::*field, E def) {
    TPropInfo p = Base(name, pkEnum);
    p.Enum = &names;
    p.HasDefault = true;
    p.Default = static_cast<int64_t>(def);
    p.GetOrd = [field](const TPersistent& o) { return static_cast<int64_t>(static_cast<const T&>(o).*field); };
    p.SetOrd = [field](TPersistent& o, int64_t v) { static_cast<T&>(o).*field = static_cast<E>(v); };
    table_.Add(std::move(p));
    return *this;
  }
  // A set held as a bit mask (bit i = member of ordinal i).
  template <class F>
  TPropertyBuilder& Set(const std::string& name, const TEnumNames& names, F T::*field, F def) {
    TPropInfo p = Base(name, pkSet);
    p.Enum = &names;
    p.HasDefault = true;
    p.Default = static_cast<int64_t>(def);
    p.GetOrd = [field](const TPersistent& o) { return static_cast<int64_t>(static_cast<const T&>(o).*field); };
    p.SetOrd = [field](TPersistent& o, int64_t v) { static_cast<T&>(o).*field = static_cast<F>(v); };
    table_.Add(std::move(p));
    return *this;
  }
  TPropertyBuilder& String(const std::string& name, std::string T::*field) {
    TPropInfo p = Base(name, pkString);
    p.GetStr = [field](const TPersistent& o) { return static_cast<const T&>(o).*field; };
    p.SetStr = [field](TPersistent& o, const std::string& v) { static_cast<T&>(o).*field = v; };
    table_.Add(std::move(p));
    return *this;
  }
  template <class G, class S>
  TPropertyBuilder& StringProp(const std::string& name, G getter, S setter) {
    TPropInfo p = Base(name, pkString);
    p.GetStr = [getter](const TPersistent& o) { return std::string((static_cast<const T&>(o).*getter)()); };
    p.SetStr = [setter](TPersistent& o, const std::string& v) { (static_cast<T&>(o).*setter)(v); };
    table_.Add(std::move(p));
    return *this;
  }
  TPropertyBuilder& DateTime(const std::string& name, double T::*field) {
    TPropInfo p = Base(name, pkDateTime);
    p.GetFloat = [field](const TPersistent& o) { return static_cast<const T&>(o).*field; };
    p.SetFloat = [field](TPersistent& o, double v) { static_cast<T&>(o).*field = v; };
    table_.Add(std::move(p));
    return *this;
  }
  TPropertyBuilder& Float(const std::string& name, double T::*field) {
    DateTime(name, field);
    table_.Last().Kind = pkFloat;
    return *this;
  }
  // A nested object owned by the class (never null while the object lives).
  template <class G>
  TPropertyBuilder& Object(const std::string& name, G getter) {
    TPropInfo p = Base(name, pkObject);
    p.GetObject = [getter](const TPersistent& o) -> TPersistent* {
      return const_cast<TPersistent*>(static_cast<const TPersistent*>(Deref((static_cast<const T&>(o).*getter))));
    };
    table_.Add(std::move(p));
    return *this;
  }
  TPropertyBuilder& StringList(const std::string& name, std::vector<std::string> T::*field) {
    TPropInfo p = Base(name, pkStringList);
    p.GetLines = [field](const TPersistent& o) { return static_cast<const T&>(o).*field; };
    p.SetLines = [field](TPersistent& o, const std::vector<std::string>& v) { static_cast<T&>(o).*field = v; };
    table_.Add(std::move(p));
    return *this;
  }
  template <class G, class S>
  TPropertyBuilder& StringListProp(const std::string& name, G getter, S setter) {
    TPropInfo p = Base(name, pkStringList);
    p.GetLines = [getter](const TPersistent& o) { return (static_cast<const T&>(o).*getter)(); };
    p.SetLines = [setter](TPersistent& o, const std::vector<std::string>& v) { (static_cast<T&>(o).*setter)(v); };
    table_.Add(std::move(p));
    return *this;
  }
  template <class G>
  TPropertyBuilder& Collection(const std::string& name, G getter) {
    TPropInfo p = Base(name, pkCollection);
    p.GetCollection = [getter](const TPersistent& o) -> TCollection* {
      return const_cast<TCollection*>(static_cast<const TCollection*>(Deref((static_cast<const T&>(o).*getter))));
    };
    table_.Add(std::move(p));
    return *this;
  }
  TPropertyBuilder& Icon(const std::string& name, std::string T::*field) {
    String(name, field);
    table_.Last().Kind = pkIcon;
    return *this;
  }
  // The stored condition of the property declared last.
  TPropertyBuilder& Stored(std::function<bool(const T&)> cond) {
    table_.Last().Stored = [cond](const TPersistent& o) { return cond(static_cast<const T&>(o)); };
    return *this;
  }
  // Read-only properties are listed but never stored or reset.
  TPropertyBuilder& ReadOnly() {
    table_.Last().Writable = false;
    return *this;
  }
  TPropertyTable Done() { return std::move(table_); }

 private:
  static TPropInfo Base(const std::string& name, TPropKind kind) {
    TPropInfo p;
    p.Name = name;
    p.Kind = kind;
    return p;
  }
  template <class F>
  static void SetRange(TPropInfo& p) {
    if constexpr (std::is_enum_v<F>) {
      p.MinValue = INT32_MIN;
      p.MaxValue = INT32_MAX;
    } else {
      p.MinValue = static_cast<int64_t>(std::numeric_limits<F>::min());
      p.MaxValue = static_cast<int64_t>(std::min<uint64_t>(std::numeric_limits<F>::max(), INT64_MAX));
      p.Unsigned32 = std::is_same_v<F, uint32_t>;
    }
  }
  template <class P>
  static auto Deref(const P& p) {
    if constexpr (std::is_pointer_v<P>)
      return p;
    else
      return p.get();  // unique_ptr / shared_ptr
  }
  TPropertyTable table_;
};

// Ordinal properties with a declared default get it, strings become empty,
// floats, date-times and 64-bit integers 0; nested objects are reset in turn.
void ResetToDefaults(TPersistent& obj);

// The property stream: entries (name, tag, payload) in declaration order, then 0.
std::string WriteProperties(const TPersistent& obj);
void WriteProperties(const TPersistent& obj, std::string& out);

struct TReadResult {
  size_t Consumed = 0;   // bytes taken from the input
  bool Complete = false; // the closing 0 was reached
};
// Reads entries and assigns them through the setters until the closing 0. Any
// bad entry stops the reading silently there. With skipUnknownNames, an entry
// whose name resolves to no property is stepped over instead.
TReadResult ReadProperties(TPersistent& obj, const void* data, size_t size, bool skipUnknownNames = false);

// Copies every stored property of source into dest through the stream form.
void AssignProperties(TPersistent& dest, const TPersistent& source);

// 10-byte extended precision, little-endian, as the stream stores floats.
void DoubleToExtended(double v, uint8_t out[10]);
double ExtendedToDouble(const uint8_t in[10]);

}  // namespace ferlo
