// Components: objects with an Owner that destroys them and a Name.
#pragma once
#include <string>
#include <vector>

#include "rtl/object.h"

namespace ferlo {

// An owner destroys its components with plain delete, so an owned one must come from new unless it
// dies before its owner.
class TComponent : public TObject {
  FERLO_CLASS(TComponent, TObject)
 public:
  explicit TComponent(TComponent* owner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // Duplicates are not refused; FindComponent then returns the one created first.
  void SetName(const std::string& name) { name_ = name; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int i) const { return components_.at(i); }
  TComponent* FindComponent(const std::string& name) const;

 private:
  void Insert(TComponent* c) { components_.push_back(c); }
  void Remove(TComponent* c);

  TComponent* owner_;
  std::string name_;
  // In creation order, which the destructor walks backwards.
  std::vector<TComponent*> components_;
};

}  // namespace ferlo
