// Collections of persistent items, as the settings and the queue keep them.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/properties.h"

namespace ferlo {

class TCollection;

class TCollectionItem : public TPersistent {
  FERLO_CLASS(TCollectionItem, TPersistent)
 public:
  explicit TCollectionItem(TCollection* collection) : collection_(collection) {}
  ~TCollectionItem() override = default;
  TCollection* Collection() const { return collection_; }
  int Index() const;
  int ID() const { return id_; }
  virtual std::string GetDisplayName() const { return ClassName(); }
  virtual void SetDisplayName(const std::string&) {}

 private:
  friend class TCollection;
  TCollection* collection_;
  int id_ = 0;
};

// Owns its items; ItemFactory makes the items that Add creates.
class TCollection : public TPersistent {
  FERLO_CLASS(TCollection, TPersistent)
 public:
  using ItemFactory = std::function<std::unique_ptr<TCollectionItem>(TCollection*)>;
  explicit TCollection(ItemFactory factory) : factory_(std::move(factory)) {}
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  TCollectionItem* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  TCollectionItem* Add();
  TCollectionItem* Insert(int index);
  void Delete(int index);
  // Removes and returns an item without destroying it.
  std::unique_ptr<TCollectionItem> Extract(TCollectionItem* item);
  // Appends an item taken out of another collection.
  TCollectionItem* Adopt(std::unique_ptr<TCollectionItem> item);
  void Clear();
  int IndexOf(const TCollectionItem* item) const;
  // Moves an item to another index, the others closing up (for sorting).
  void Move(int curIndex, int newIndex);
  void Exchange(int index1, int index2);
  TCollectionItem* FindItemID(int id) const;

  virtual void BeginUpdate() { ++updateCount_; }
  virtual void EndUpdate() {
    if (updateCount_ > 0 && --updateCount_ == 0) Changed();
  }
  int UpdateCount() const { return updateCount_; }
  void Assign(const TPersistent& source) override;

 protected:
  // The change notification; item is null when the whole collection changed.
  virtual void Update(TCollectionItem* item) {}
  void Changed() {
    if (updateCount_ == 0) Update(nullptr);
  }

 private:
  ItemFactory factory_;
  std::vector<std::unique_ptr<TCollectionItem>> items_;
  int updateCount_ = 0;
  int nextId_ = 0;
};

// A collection that knows the object it belongs to.
class TOwnedCollection : public TCollection {
  FERLO_CLASS(TOwnedCollection, TCollection)
 public:
  TOwnedCollection(TPersistent* owner, ItemFactory factory) : TCollection(std::move(factory)), owner_(owner) {}
  TPersistent* Owner() const { return owner_; }

 private:
  TPersistent* owner_;
};

}  // namespace ferlo
