// Property tables of the settings classes. The field forms are those of
// TPropertyBuilder; on top come ordinals, strings, lists, objects and
// collections read and written through accessors, because many settings act
// when they change (flags that free their group, setters that derive other
// settings, objects created on first use).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rtl/properties.h"

namespace ferlo {

class TCollection;

template <class T>
class TSettingsTableBuilder {
 public:
  explicit TSettingsTableBuilder(const TPropertyTable* parent) : table_(parent) {}

  // Field forms.
  template <class F>
  TSettingsTableBuilder& Integer(const std::string& name, F T::*field, int64_t def) {
    return Take([&](TPropertyBuilder<T>& b) { b.Integer(name, field, def); });
  }
  template <class F>
  TSettingsTableBuilder& Integer(const std::string& name, F T::*field) {
    return Take([&](TPropertyBuilder<T>& b) { b.Integer(name, field); });
  }
  TSettingsTableBuilder& Boolean(const std::string& name, bool T::*field, bool def) {
    return Take([&](TPropertyBuilder<T>& b) { b.Boolean(name, field, def); });
  }
  TSettingsTableBuilder& Char(const std::string& name, char T::*field, char def) {
    return Take([&](TPropertyBuilder<T>& b) { b.Char(name, field, def); });
  }
  template <class E>
  TSettingsTableBuilder& Enum(const std::string& name, const TEnumNames& names, E T::*field, E def) {
    return Take([&](TPropertyBuilder<T>& b) { b.Enum(name, names, field, def); });
  }
  template <class F>
  TSettingsTableBuilder& Set(const std::string& name, const TEnumNames& names, F T::*field, F def) {
    return Take([&](TPropertyBuilder<T>& b) { b.Set(name, names, field, def); });
  }
  TSettingsTableBuilder& String(const std::string& name, std::string T::*field) {
    return Take([&](TPropertyBuilder<T>& b) { b.String(name, field); });
  }
  TSettingsTableBuilder& DateTime(const std::string& name, double T::*field) {
    return Take([&](TPropertyBuilder<T>& b) { b.DateTime(name, field); });
  }
  TSettingsTableBuilder& Icon(const std::string& name, std::string T::*field) {
    return Take([&](TPropertyBuilder<T>& b) { b.Icon(name, field); });
  }
  // A sub-object held in a unique_ptr (or plain pointer) field.
  template <class P>
  TSettingsTableBuilder& Object(const std::string& name, P T::*field) {
    return Take([&](TPropertyBuilder<T>& b) { b.Object(name, field); });
  }
  template <class P>
  TSettingsTableBuilder& Collection(const std::string& name, P T::*field) {
    return Take([&](TPropertyBuilder<T>& b) { b.Collection(name, field); });
  }

  // Accessor forms.
  TSettingsTableBuilder& BooleanProp(const std::string& name, std::function<bool(const T&)> get,
                                     std::function<void(T&, bool)> set, bool def) {
    TPropInfo p = Base(name, pkBoolean);
    p.HasDefault = true;
    p.Default = def;
    p.GetOrd = [get](const TPersistent& o) -> int64_t { return get(static_cast<const T&>(o)) ? 1 : 0; };
    p.SetOrd = [set](TPersistent& o, int64_t v) { set(static_cast<T&>(o), v != 0); };
    table_.Add(std::move(p));
    return *this;
  }
  // An enumeration (kind pkEnum) or a set (kind pkSet, a bit mask) by ordinal.
  TSettingsTableBuilder& OrdinalProp(TPropKind kind, const std::string& name, const TEnumNames& names,
                                     std::function<int64_t(const T&)> get, std::function<void(T&, int64_t)> set,
                                     int64_t def) {
    TPropInfo p = Base(name, kind);
    p.Enum = &names;
    p.HasDefault = true;
    p.Default = def;
    p.GetOrd = [get](const TPersistent& o) { return get(static_cast<const T&>(o)); };
    p.SetOrd = [set](TPersistent& o, int64_t v) { set(static_cast<T&>(o), v); };
    table_.Add(std::move(p));
    return *this;
  }
  // A 32-bit signed integer with a declared default.
  TSettingsTableBuilder& IntegerProp(const std::string& name, std::function<int32_t(const T&)> get,
                                     std::function<void(T&, int32_t)> set, int32_t def) {
    TPropInfo p = Base(name, pkInteger);
    p.HasDefault = true;
    p.Default = def;
    p.GetOrd = [get](const TPersistent& o) -> int64_t { return get(static_cast<const T&>(o)); };
    p.SetOrd = [set](TPersistent& o, int64_t v) { set(static_cast<T&>(o), static_cast<int32_t>(v)); };
    table_.Add(std::move(p));
    return *this;
  }
  TSettingsTableBuilder& StringProp(const std::string& name, std::function<std::string(const T&)> get,
                                    std::function<void(T&, const std::string&)> set) {
    TPropInfo p = Base(name, pkString);
    p.GetStr = [get](const TPersistent& o) { return get(static_cast<const T&>(o)); };
    p.SetStr = [set](TPersistent& o, const std::string& v) { set(static_cast<T&>(o), v); };
    table_.Add(std::move(p));
    return *this;
  }
  TSettingsTableBuilder& StringListProp(const std::string& name, std::function<std::vector<std::string>(const T&)> get,
                                        std::function<void(T&, const std::vector<std::string>&)> set) {
    TPropInfo p = Base(name, pkStringList);
    p.GetLines = [get](const TPersistent& o) { return get(static_cast<const T&>(o)); };
    p.SetLines = [set](TPersistent& o, const std::vector<std::string>& v) { set(static_cast<T&>(o), v); };
    table_.Add(std::move(p));
    return *this;
  }
  // Sub-objects and collections that may not exist yet: get answers none to
  // leave the property out of a reset, or makes the object for a reading.
  TSettingsTableBuilder& ObjectProp(const std::string& name, std::function<TPersistent*(const T&)> get) {
    TPropInfo p = Base(name, pkObject);
    p.GetObject = [get](const TPersistent& o) { return get(static_cast<const T&>(o)); };
    table_.Add(std::move(p));
    return *this;
  }
  TSettingsTableBuilder& CollectionProp(const std::string& name, std::function<TCollection*(const T&)> get) {
    TPropInfo p = Base(name, pkCollection);
    p.GetCollection = [get](const TPersistent& o) { return get(static_cast<const T&>(o)); };
    table_.Add(std::move(p));
    return *this;
  }

  // The stored condition of the property declared last.
  TSettingsTableBuilder& Stored(std::function<bool(const T&)> cond) {
    table_.Last().Stored = [cond](const TPersistent& o) { return cond(static_cast<const T&>(o)); };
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
  // Declares one property with TPropertyBuilder and takes it over.
  template <class Declare>
  TSettingsTableBuilder& Take(Declare&& declare) {
    TPropertyBuilder<T> b(nullptr);
    declare(b);
    TPropertyTable one = b.Done();
    for (const TPropInfo* p : one.All()) table_.Add(*p);
    return *this;
  }

  TPropertyTable table_;
};

}  // namespace ferlo
