/*
 * Keeps an ordered, owning list of items in which an item's index is simply its position in the
 * vector. Items receive their back pointer on insertion or adoption and lose it on extraction.
 * Changes report through Changed(), which calls Update only while updateCount_ is zero, so Clear
 * and Assign bracket their work with BeginUpdate and EndUpdate to notify once.
 */
#include "rtl/collection.h"

#include <algorithm>

#include "rtl/exceptions.h"

namespace ferlo {

int TCollectionItem::Index() const { return collection_ ? collection_->IndexOf(this) : -1; }

TCollection::~TCollection() {
  // Items may look at their collection while they go.
  ++updateCount_;
  while (!items_.empty()) items_.pop_back();
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  std::unique_ptr<TCollectionItem> item = factory_ ? factory_(this) : std::make_unique<TCollectionItem>(this);
  // Set again after construction, since a custom factory may have built the item with another
  // pointer.
  item->collection_ = this;
  // Ids come from a counter that deletion never rewinds, so they keep climbing while indexes
  // shift.
  item->id_ = nextId_++;
  TCollectionItem* raw = item.get();
  items_.insert(items_.begin() + index, std::move(item));
  Changed();
  return raw;
}

void TCollection::Delete(int index) {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  // The slot is erased before the item dies, so its destructor already sees the shortened list and
  // gets -1 from Index().
  std::unique_ptr<TCollectionItem> gone = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  gone.reset();
  Changed();
}

std::unique_ptr<TCollectionItem> TCollection::Extract(TCollectionItem* item) {
  int i = IndexOf(item);
  if (i < 0) return nullptr;
  std::unique_ptr<TCollectionItem> out = std::move(items_[static_cast<size_t>(i)]);
  items_.erase(items_.begin() + i);
  out->collection_ = nullptr;
  Changed();
  return out;
}

TCollectionItem* TCollection::Adopt(std::unique_ptr<TCollectionItem> item) {
  if (!item) return nullptr;
  // The item keeps the id it brought along; nextId_ plays no part here.
  item->collection_ = this;
  items_.push_back(std::move(item));
  Changed();
  return items_.back().get();
}

void TCollection::Clear() {
  if (items_.empty()) return;
  BeginUpdate();
  while (!items_.empty()) items_.pop_back();
  EndUpdate();
}

int TCollection::IndexOf(const TCollectionItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

void TCollection::Move(int curIndex, int newIndex) {
  if (curIndex < 0 || curIndex >= Count() || newIndex < 0 || newIndex >= Count())
    throw EListError("List index out of bounds (" + std::to_string(curIndex < 0 || curIndex >= Count() ? curIndex : newIndex) + ")");
  if (curIndex == newIndex) return;
  std::unique_ptr<TCollectionItem> item = std::move(items_[static_cast<size_t>(curIndex)]);
  items_.erase(items_.begin() + curIndex);
  // newIndex is the final position, counted after the removal: moving 0 to 2 in A B C D gives B C
  // D, then B C A D.
  items_.insert(items_.begin() + newIndex, std::move(item));
  Changed();
}

void TCollection::Exchange(int index1, int index2) {
  if (index1 < 0 || index1 >= Count() || index2 < 0 || index2 >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index1 < 0 || index1 >= Count() ? index1 : index2) + ")");
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
  Changed();
}

TCollectionItem* TCollection::FindItemID(int id) const {
  for (const auto& i : items_)
    if (i->ID() == id) return i.get();
  return nullptr;
}

void TCollection::Assign(const TPersistent& source) {
  auto* src = dynamic_cast<const TCollection*>(&source);
  if (!src) {
    TPersistent::Assign(source);
    return;
  }
  // The count must come down again on a throw too, or later changes would stay silent.
  BeginUpdate();
  try {
    Clear();
    // Copies are made by this collection's own factory and get new ids.
    for (int i = 0; i < src->Count(); ++i) Add()->Assign(*src->Items(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

}  // namespace ferlo
