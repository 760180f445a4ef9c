// Collections of named items, and a collection that locks itself while updated.
#pragma once
#include <string>

#include "platform/sync.h"
#include "rtl/collection.h"

namespace ferlo {

class TNamedCollectionItem : public TCollectionItem {
  FERLO_CLASS(TNamedCollectionItem, TCollectionItem)
 public:
  explicit TNamedCollectionItem(TCollection* collection) : TCollectionItem(collection) {}
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  std::string GetDisplayName() const override { return displayName_; }
  void SetDisplayName(const std::string& name) override { displayName_ = name; }
  const std::string& DisplayName() const { return displayName_; }
  void Assign(const TPersistent& source) override;

 private:
  std::string displayName_;
};

class TNamedCollection : public TOwnedCollection {
  FERLO_CLASS(TNamedCollection, TOwnedCollection)
 public:
  using TOwnedCollection::TOwnedCollection;
  // The first item whose name equals name ignoring case; none for an empty name.
  TNamedCollectionItem* FindByName(const std::string& name) const;
  TNamedCollectionItem* NamedItems(int i) const { return static_cast<TNamedCollectionItem*>(Items(i)); }
};

// Holds its lock from the outermost BeginUpdate to the matching EndUpdate.
class TLockableCollection : public TCollection {
  FERLO_CLASS(TLockableCollection, TCollection)
 public:
  using TCollection::TCollection;
  void BeginUpdate() override;
  void EndUpdate() override;
  // Enters without waiting; a success is balanced by Unlock.
  bool TryLock() { return LockRef().TryEnter(); }
  void Unlock() { LockRef().Leave(); }

 protected:
  // The collections of one tree may share their owner's lock, so that the
  // tree has one lock and one lock order. Set before the collection is used;
  // the owner's lock outlives it.
  void ShareLock(platform::CriticalSection* lock) { shared_ = lock; }

 public:
  // The lock BeginUpdate enters: the shared one or the collection's own.
  platform::CriticalSection& LockRef() { return shared_ ? *shared_ : lock_; }

 private:
  platform::CriticalSection lock_;
  platform::CriticalSection* shared_ = nullptr;
};

// Makes the item an item of this family: named items are reset on creation.
template <class T>
TCollection::ItemFactory NamedItemFactory() {
  return [](TCollection* c) {
    auto item = std::make_unique<T>(c);
    ResetToDefaults(*item);
    return item;
  };
}

}  // namespace ferlo
