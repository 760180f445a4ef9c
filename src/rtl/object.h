// Objects that know their class name and ancestry, so that classes compiled
// separately into a host and into the library can still recognise each other.
#pragma once
#include <string>

namespace ferlo {

struct TClassInfo {
  const char* Name;
  const TClassInfo* Parent;
};

class TObject {
 public:
  virtual ~TObject() = default;
  static const TClassInfo* StaticClass();
  virtual const TClassInfo* ClassType() const { return StaticClass(); }
  std::string ClassName() const { return ClassType()->Name; }
  // True when this object's class is cls or derives from it (same class records).
  bool InheritsFrom(const TClassInfo* cls) const;
};

// Declares a class's record. Use inside the class body: FERLO_CLASS(TFoo, TBar)
#define FERLO_CLASS(Name, Parent)                                            \
 public:                                                                     \
  static const ::ferlo::TClassInfo* StaticClass() {                          \
    static const ::ferlo::TClassInfo info{#Name, Parent::StaticClass()};     \
    return &info;                                                            \
  }                                                                          \
  const ::ferlo::TClassInfo* ClassType() const override { return StaticClass(); }

// The inheritance test, and failing it a case-insensitive match of cls's name
// against the names of obj's class and its ancestors.
bool ClassMatches(const TObject* obj, const TClassInfo* cls);

}  // namespace ferlo
