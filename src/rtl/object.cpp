/*
 * Walks the parent chain of class records, comparing record addresses first and names second.
 */
#include "rtl/object.h"
#include "rtl/ascii.h"

namespace ferlo {

const TClassInfo* TObject::StaticClass() {
  static const TClassInfo info{"TObject", nullptr};
  return &info;
}

bool TObject::InheritsFrom(const TClassInfo* cls) const {
  for (const TClassInfo* c = ClassType(); c; c = c->Parent)
    if (c == cls) return true;
  return false;
}

bool ClassMatches(const TObject* obj, const TClassInfo* cls) {
  if (!obj || !cls) return false;
  if (obj->InheritsFrom(cls)) return true;
  // A class built into two modules has a record in each, so addresses differ while names agree.
  for (const TClassInfo* c = obj->ClassType(); c; c = c->Parent)
    if (c->Name && cls->Name && SameText(c->Name, cls->Name)) return true;
  return false;
}

}  // namespace ferlo
