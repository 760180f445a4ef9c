/*
 * Exercises the runtime's object model: class matching, component ownership and reference-counted
 * interfaces. Two families of small classes carry partly equal names in different namespaces, so a
 * match by name can be told apart from real inheritance. The lifetime tests count destructor runs
 * in static variables, since the objects themselves are gone by the time of the check.
 */
#include <gtest/gtest.h>

#include "rtl/component.h"
#include "rtl/interfaces.h"
#include "rtl/object.h"

namespace ferlo {
namespace {

class TAnimal : public TComponent {
  FERLO_CLASS(TAnimal, TComponent)
 public:
  using TComponent::TComponent;
};
class TDog : public TAnimal {
  FERLO_CLASS(TDog, TAnimal)
 public:
  using TAnimal::TAnimal;
};

// Another copy of a class with the same name, as a host compiled separately has.
namespace othercopy {
class TAnimal : public TComponent {
  FERLO_CLASS(TAnimal, TComponent)
 public:
  using TComponent::TComponent;
};
// Its parent is the TAnimal of this namespace, so it shares a name with the outer TAnimal in its
// ancestry but no class record.
class TPuppy : public TAnimal {
  FERLO_CLASS(TPuppy, TAnimal)
 public:
  using TAnimal::TAnimal;
};
class tanimal : public TComponent {
  FERLO_CLASS(tanimal, TComponent)
 public:
  using TComponent::TComponent;
};
class TCat : public TComponent {
  FERLO_CLASS(TCat, TComponent)
 public:
  using TComponent::TComponent;
};
}  // namespace othercopy

// ClassMatches accepts a puppy as the outer TAnimal by name, while InheritsFrom refuses the same
// pair. A null object or a null class gives false.
TEST(ClassMatches, InheritanceThenNamesCaseInsensitive) {
  TDog dog;
  othercopy::TPuppy puppy;
  othercopy::tanimal lower;
  othercopy::TCat cat;
  struct Case {
    const TObject* obj;
    const TClassInfo* cls;
    bool want;
  } cases[] = {
      {&dog, TAnimal::StaticClass(), true},
      {&dog, TDog::StaticClass(), true},
      {&dog, TComponent::StaticClass(), true},
      {&puppy, TAnimal::StaticClass(), true},  // by its ancestor's name
      {&lower, TAnimal::StaticClass(), true},  // letter case ignored
      {&cat, TAnimal::StaticClass(), false},
      {nullptr, TAnimal::StaticClass(), false},
      {&dog, nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassMatches(c.obj, c.cls), c.want);
  EXPECT_EQ(dog.ClassName(), "TDog");
  EXPECT_FALSE(puppy.InheritsFrom(TAnimal::StaticClass()));
}

TEST(Component, OwnerDestroysWhatItOwns) {
  // Static because a local class cannot use an automatic variable of the enclosing function. It is
  // set to zero again below so that a repeated run in one process starts afresh.
  static int destroyed = 0;
  struct TCounted : TComponent {
    using TComponent::TComponent;
    ~TCounted() override { ++destroyed; }
  };
  destroyed = 0;
  {
    TComponent owner;
    auto* a = new TCounted(&owner);
    a->SetName("First");
    auto* b = new TCounted(&owner);
    // If b stayed in the list, the owner would delete it a second time at the end of the block.
    // The final count of 2 is b here plus a with its owner.
    delete b;  // leaves its owner's list
    EXPECT_EQ(owner.ComponentCount(), 1);
    // The component was named "First", so the lookup ignores letter case.
    EXPECT_EQ(owner.FindComponent("first"), a);
    EXPECT_EQ(a->Owner(), &owner);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(Interfaces, GuidTextRoundTrip) {
  constexpr TGUID g = StringToGUID("E1338561-1845-11D3-895D-000000000000");
  EXPECT_EQ(GUIDToString(g), "E1338561-1845-11D3-895D-000000000000");
  EXPECT_EQ(g.D1, 0xE1338561u);
  EXPECT_EQ(g.D4[0], 0x89);
  EXPECT_TRUE(StringToGUID("not a guid") == TGUID{});
}

TEST(Interfaces, CountedObjectDiesWithLastReference) {
  static bool gone = false;
  struct TThing : TInterfacedObject {
    ~TThing() override { gone = true; }
  };
  gone = false;
  auto* t = new TThing;
  {
    ComPtr<IUnknown> a(static_cast<IUnknown*>(t));
    IUnknown* q = nullptr;
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&q)), S_OK);
    // One reference is held by the ComPtr and one by q. Releasing q leaves the ComPtr's, and the
    // end of the block drops that one and destroys the object, so t must not be used afterwards.
    EXPECT_EQ(t->RefCount(), 2);
    q->Release();
    // Starts non-null so that the check below proves a failed QueryInterface clears the output
    // pointer.
    void* none = &gone;
    EXPECT_EQ(a->QueryInterface(StringToGUID("1A728D87-ADF4-45AE-A0A2-E8F748217996"), &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ferlo
