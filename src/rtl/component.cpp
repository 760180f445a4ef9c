/*
 * Builds ownership trees: a component enters its owner's list when constructed, leaves it when
 * destroyed, and deletes what it still owns.
 */
#include "rtl/component.h"
#include "rtl/ascii.h"

#include <algorithm>

namespace ferlo {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->Insert(this);
}

TComponent::~TComponent() {
  // Owned components go first, last created first.
  while (!components_.empty()) {
    // Popping the entry and clearing owner_ first keeps the child's destructor from calling Remove
    // on the list being emptied.
    TComponent* c = components_.back();
    components_.pop_back();
    c->owner_ = nullptr;
    delete c;
  }
  if (owner_) owner_->Remove(this);
}

void TComponent::Remove(TComponent* c) {
  components_.erase(std::remove(components_.begin(), components_.end(), c), components_.end());
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->Name(), name)) return c;
  return nullptr;
}

}  // namespace ferlo
