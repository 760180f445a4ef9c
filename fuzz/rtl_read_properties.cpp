// Property streams from damaged or foreign files: reading must stop cleanly,
// never crash, and a complete read must write back to something readable.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtl/collection.h"
#include "rtl/properties.h"
#include "rtl/property_dump.h"

namespace ferlo {
namespace {

// Three enumerators with the values 0, 1 and 2, so a set of them needs the three lowest bits of a
// uint32_t.
enum TKind { kOne, kTwo, kThree };
// Names stand in the order of the enumerators, so a name's index is its value; the Kind and Kinds
// properties of TRoot share this table.
const TEnumNames kKinds{{"kOne", "kTwo", "kThree"}};

class TItem : public TCollectionItem {
  FERLO_CLASS(TItem, TCollectionItem)
 public:
  using TCollectionItem::TCollectionItem;
  static const TPropertyTable& PropertyTable() {
    // Built on the first call and chained to the base class's table, so the base's own properties
    // stay part of it.
    static const TPropertyTable t = TPropertyBuilder<TItem>(&TCollectionItem::PropertyTable())
                                        .String("Name", &TItem::Name)
                                        .Integer("Size", &TItem::Size, 0)
                                        .Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  std::string Name;
  // Equals the default declared for Size in the table; change both together.
  int32_t Size = 0;
};

class TNested : public TPersistent {
  FERLO_CLASS(TNested, TPersistent)
 public:
  static const TPropertyTable& PropertyTable() {
    static const TPropertyTable t =
        TPropertyBuilder<TNested>(&TPersistent::PropertyTable()).Integer("Port", &TNested::Port, 21).Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  // Equals the default declared for Port in the table; change both together.
  int32_t Port = 21;
};

class TRoot : public TPersistent {
  FERLO_CLASS(TRoot, TPersistent)
 public:
  static const TPropertyTable& PropertyTable() {
    // Many property kinds side by side, some with a declared default and some without, let a
    // single input reach many value readers.
    static const TPropertyTable t = TPropertyBuilder<TRoot>(&TPersistent::PropertyTable())
                                        .Integer("Count", &TRoot::Count, 3)
                                        .Integer("Unsigned", &TRoot::Unsigned, 0)
                                        .Integer("Big", &TRoot::Big)
                                        .Boolean("Flag", &TRoot::Flag, true)
                                        .Char("Letter", &TRoot::Letter, 'a')
                                        .Enum("Kind", kKinds, &TRoot::Kind, kOne)
                                        .Set("Kinds", kKinds, &TRoot::Kinds, uint32_t{0})
                                        .String("Text", &TRoot::Text)
                                        .Float("Ratio", &TRoot::Ratio)
                                        .DateTime("When", &TRoot::When)
                                        .Object("Nested", &TRoot::Nested)
                                        .StringList("Lines", &TRoot::Lines)
                                        .Collection("Items", &TRoot::Items)
                                        .Icon("Icon", &TRoot::IconData)
                                        .Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  // From here to Kinds, the initial values repeat the table's defaults where it declares one.
  int32_t Count = 3;
  uint32_t Unsigned = 0;
  int64_t Big = 0;
  bool Flag = true;
  char Letter = 'a';
  TKind Kind = kOne;
  uint32_t Kinds = 0;
  std::string Text, IconData;
  double Ratio = 0, When = 0;
  // Exists before any reading, so a nested property has an object to land in.
  std::unique_ptr<TNested> Nested = std::make_unique<TNested>();
  std::vector<std::string> Lines;
  // The collection calls this factory for a new item and passes itself as the owner.
  std::unique_ptr<TCollection> Items =
      std::make_unique<TCollection>([](TCollection* c) { return std::make_unique<TItem>(c); });
};

}  // namespace
}  // namespace ferlo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferlo;
  // Each setting of the flag starts from a fresh root, so the second read sees nothing left by the
  // first.
  for (bool skip : {false, true}) {
    TRoot root;
    TReadResult r = ReadProperties(root, data, size, skip);
    if (r.Consumed > size) __builtin_trap();
    // An incomplete read may leave the root half filled, so only a complete one is held to the
    // round trip.
    if (r.Complete) {
      std::string again = WriteProperties(root);
      TRoot back;
      if (!ReadProperties(back, again.data(), again.size()).Complete) __builtin_trap();
      // Compares the second writing with the first, not with the input, which may hold the same
      // values in another form.
      if (WriteProperties(back) != again) __builtin_trap();
    }
  }
  TPropertyDump d = DumpPropertyStream(data, size);
  if (d.Consumed > size) __builtin_trap();
  return 0;
}
