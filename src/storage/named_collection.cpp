#include "storage/named_collection.h"
#include "rtl/ascii.h"

namespace ferlo {

const TPropertyTable& TNamedCollectionItem::PropertyTable() {
  static const TPropertyTable t =
      TPropertyBuilder<TNamedCollectionItem>(&TCollectionItem::PropertyTable())
          .StringProp("DisplayName", &TNamedCollectionItem::GetDisplayName, &TNamedCollectionItem::SetDisplayName)
          .Done();
  return t;
}

void TNamedCollectionItem::Assign(const TPersistent& source) {
  if (auto* other = dynamic_cast<const TNamedCollectionItem*>(&source)) {
    SetDisplayName(other->GetDisplayName());
    return;
  }
  TCollectionItem::Assign(source);
}

TNamedCollectionItem* TNamedCollection::FindByName(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (int i = 0; i < Count(); ++i) {
    auto* item = static_cast<TNamedCollectionItem*>(Items(i));
    if (SameText(item->GetDisplayName(), name)) return item;
  }
  return nullptr;
}

// Every bracket enters the (recursive) lock, so the count is only ever changed
// by the thread that holds it; testing the count first would let a second
// thread slip in while the first is inside its bracket.
void TLockableCollection::BeginUpdate() {
  LockRef().Enter();
  TCollection::BeginUpdate();
}

void TLockableCollection::EndUpdate() {
  TCollection::EndUpdate();
  LockRef().Leave();
}

}  // namespace ferlo
