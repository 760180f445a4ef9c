/*
 * Tests the property system: a class describes its fields in a table, WriteProperties turns an
 * object into a byte stream by that table, and ReadProperties fills an object from such a stream.
 * Sample classes cover the property kinds, and expected streams are built by hand from names, tags
 * and payloads. Further tests feed in damaged, truncated and too deeply nested streams, where
 * reading stops and keeps what came before. The last part prints the same streams as text lines
 * with DumpPropertyStream, reusing the sample classes and the nesting helper.
 */
#include "rtl/properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "rtl/collection.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/property_stream.h"

namespace ferlo {
namespace {

enum TColor { ccRed, ccGreen, ccBlue };
// The position in this list is the enum value, so both must keep the same order. Sets use the
// value as a bit number: 5 has bits 0 and 2, which are ccRed and ccBlue.
const TEnumNames kColorNames{{"ccRed", "ccGreen", "ccBlue"}};

class TInner : public TPersistent {
  FERLO_CLASS(TInner, TPersistent)
 public:
  static const TPropertyTable& PropertyTable() {
    // Built once, on the first call, and linked to the parent's table. Calling the parent's
    // function here makes sure that table exists first, whatever the order of static
    // initialization.
    static const TPropertyTable t = TPropertyBuilder<TInner>(&TPersistent::PropertyTable())
                                        .Integer("Port", &TInner::Port, 21)
                                        .String("Host", &TInner::Host)
                                        .Done();
    return t;
  }
  // Virtual, so code that holds just a TPersistent reference still reaches the table of the actual
  // class.
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  // A TInner built alone keeps this 0. Inside a TSample it becomes 21, because the reset in
  // TSample's constructor also reaches nested objects.
  int32_t Port = 0;
  std::string Host;
};

class TEntry : public TCollectionItem {
  FERLO_CLASS(TEntry, TCollectionItem)
 public:
  using TCollectionItem::TCollectionItem;
  static const TPropertyTable& PropertyTable() {
    static const TPropertyTable t =
        TPropertyBuilder<TEntry>(&TCollectionItem::PropertyTable()).String("Name", &TEntry::Name).Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  std::string Name;
};

class TSample : public TPersistent {
  FERLO_CLASS(TSample, TPersistent)
 public:
  // The lambda is how the collection makes new items without knowing their type, and it is what
  // makes the casts of its items to TEntry valid. The reset runs in the body because by then
  // InnerObj and Entries exist.
  TSample() : Entries(std::make_unique<TCollection>([](TCollection* c) { return std::make_unique<TEntry>(c); })) {
    ResetToDefaults(*this);
  }
  static const TPropertyTable& PropertyTable() {
    // The order of these calls is the order of the entries in the stream and in the dump. Stored
    // applies to the property added just before it, here Secret. Moving it would put the condition
    // on another property.
    static const TPropertyTable t =
        TPropertyBuilder<TSample>(&TPersistent::PropertyTable())
            .Integer("Count", &TSample::Count, 3)
            .Integer("NoDefault", &TSample::NoDefault)
            .Integer("Unsigned", &TSample::Unsigned, 0)
            .Integer("Small", &TSample::Small, 0)
            .Integer("Big", &TSample::Big)
            .Boolean("Flag", &TSample::Flag, true)
            .Char("Letter", &TSample::Letter, 'a')
            .Enum("Color", kColorNames, &TSample::Color, ccGreen)
            .Set("Colors", kColorNames, &TSample::Colors, uint32_t{0})
            .String("Text", &TSample::Text)
            .Float("Ratio", &TSample::Ratio)
            .DateTime("When", &TSample::When)
            .Object("Inner", &TSample::InnerObj)
            .StringList("Lines", &TSample::Lines)
            .Collection("Entries", &TSample::Entries)
            .Icon("Icon", &TSample::IconData)
            .String("Secret", &TSample::Secret)
            .Stored([](const TSample& s) { return s.Flag; })
            .Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // These initial zeros differ from the declared defaults of Count, Flag, Letter and Color, so a
  // reset that failed to run would show in the tests.
  int32_t Count = 0, NoDefault = 0;
  uint32_t Unsigned = 0;
  int16_t Small = 0;
  int64_t Big = 0;
  bool Flag = false;
  char Letter = 0;
  TColor Color = ccRed;
  uint32_t Colors = 0;
  std::string Text;
  double Ratio = 0, When = 0;
  std::unique_ptr<TInner> InnerObj = std::make_unique<TInner>();
  std::vector<std::string> Lines;
  std::unique_ptr<TCollection> Entries;
  std::string IconData, Secret;
};

// Builds a name as the stream holds it: one length byte, then the characters, so "Count" becomes
// 05 followed by five letters. The single byte limits n to 255 characters.
std::string Name(const std::string& n) { return std::string(1, static_cast<char>(n.size())) + n; }

// NoDefault is written although it is 0. Big, Ratio, When and the strings also have no declared
// default, yet they stay out at zero or empty.
TEST(Properties, DefaultsAndTheMinimalStream) {
  TSample s;
  EXPECT_EQ(s.Count, 3);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Letter, 'a');
  EXPECT_EQ(s.Color, ccGreen);
  EXPECT_EQ(s.InnerObj->Port, 21);
  // Only what has no declared default goes out, plus the empty collection.
  std::string want = Name("NoDefault") + std::string("\x02\x00", 2) + Name("Entries") + std::string("\x0E\x00", 2);
  // The zero byte stands where the next name's length would be and ends the property list.
  want += '\0';
  EXPECT_EQ(WriteProperties(s), want);
}

// The writer picks the smallest integer form that holds the value. 127 takes one byte after tag
// 02, 128 needs two after 03 (80 00, low byte first), and -32769 needs four after 04. The 64-bit
// Big follows the same rule, so 7 still takes one byte and 5000000000 takes eight after 13.
// Strings switch form between 255 and 300 characters, from a one-byte length to a four-byte one.
TEST(Properties, TagsChosenByValue) {
  struct Case {
    std::function<void(TSample&)> set;
    // Entries with a zero byte inside pass an explicit length to std::string, since building from
    // a plain literal would stop at the first zero.
    std::string entry;
  } cases[] = {
      {[](TSample& s) { s.Count = 127; }, Name("Count") + "\x02\x7F"},
      {[](TSample& s) { s.Count = -128; }, Name("Count") + "\x02\x80"},
      {[](TSample& s) { s.Count = 128; }, Name("Count") + std::string("\x03\x80\x00", 3)},
      {[](TSample& s) { s.Count = -32769; }, Name("Count") + std::string("\x04\xFF\x7F\xFF\xFF", 5)},
      {[](TSample& s) { s.Unsigned = 3000000000u; }, Name("Unsigned") + std::string("\x04\x00\x5E\xD0\xB2", 5)},
      {[](TSample& s) { s.Big = 5000000000; }, Name("Big") + std::string("\x13\x00\xF2\x05\x2A\x01\x00\x00\x00", 9)},
      {[](TSample& s) { s.Big = 7; }, Name("Big") + "\x02\x07"},
      {[](TSample& s) { s.Flag = false; }, Name("Flag") + "\x08"},
      {[](TSample& s) { s.Letter = 'z'; }, Name("Letter") + "\x06\x01z"},
      {[](TSample& s) { s.Color = ccBlue; }, Name("Color") + "\x07" + Name("ccBlue")},
      {[](TSample& s) { s.Colors = 5; }, Name("Colors") + "\x0B" + Name("ccRed") + Name("ccBlue") + std::string(1, 0)},
      {[](TSample& s) { s.Text = std::string(255, 'x'); }, Name("Text") + "\x06\xFF" + std::string(255, 'x')},
      {[](TSample& s) { s.Text = std::string(300, 'y'); },
       Name("Text") + std::string("\x0C\x2C\x01\x00\x00", 5) + std::string(300, 'y')},
      {[](TSample& s) { s.When = 1.5; }, Name("When") + std::string("\x11\x00\x00\x00\x00\x00\x00\xF8\x3F", 9)},
      {[](TSample& s) { s.Ratio = 1.0; },
       Name("Ratio") + std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x80\xFF\x3F", 11)},
      {[](TSample& s) { s.InnerObj->Port = 2121; }, Name("Inner.Port") + std::string("\x03\x49\x08", 3)},
      {[](TSample& s) { s.Lines = {"a", "bc"}; }, Name("Lines.Strings") + "\x01\x06\x01" "a\x06\x02" "bc" + std::string(1, 0)},
      {[](TSample& s) { s.IconData = "ICO"; }, Name("Icon.Data") + std::string("\x0A\x03\x00\x00\x00", 5) + "ICO"},
      {[](TSample& s) { s.Secret = "pw"; }, Name("Secret") + "\x06\x02pw"},
  };
  for (const auto& c : cases) {
    TSample s;
    c.set(s);
    std::string got = WriteProperties(s);
    // A search rather than an equality, because NoDefault and the collection are in the stream as
    // well.
    EXPECT_NE(got.find(c.entry), std::string::npos) << c.entry;
    TSample back;
    ReadProperties(back, got.data(), got.size());
    // Comparing the second stream with the first checks the whole object without a field-by-field
    // comparison.
    EXPECT_EQ(WriteProperties(back), got) << c.entry;
  }
}

TEST(Properties, StoredConditionAndCardinalRoundTrip) {
  TSample s;
  s.Secret = "pw";
  s.Flag = false;  // Secret is stored only while Flag is set
  // Secret holds a value here, so its absence comes from the Stored condition and not from an
  // empty string.
  EXPECT_EQ(WriteProperties(s).find("Secret"), std::string::npos);
  s.Unsigned = 4294967295u;
  std::string st = WriteProperties(s);
  TSample back;
  ReadProperties(back, st.data(), st.size());
  EXPECT_EQ(back.Unsigned, 4294967295u);
}

// Ratio and When are compared exactly, without a tolerance, because the stored forms keep each bit
// of a double. The 400-character line passes the 255 limit and so uses the long string form inside
// a list.
TEST(Properties, FullRoundTripWithCollection) {
  TSample s;
  s.Text = "hello";
  s.Color = ccRed;
  s.Colors = 6;
  s.InnerObj->Host = "ftp.example.com";
  s.Lines = {"one", std::string(400, 'l')};
  for (const char* n : {"first", "second"}) static_cast<TEntry*>(s.Entries->Add())->Name = n;
  s.When = 45000.25;
  s.Ratio = -2.75e-5;
  std::string st = WriteProperties(s);
  TSample back;
  // Items in the stream replace those already present. If they were appended instead, the count
  // below would be 3.
  static_cast<TEntry*>(back.Entries->Add())->Name = "stale";
  auto r = ReadProperties(back, st.data(), st.size());
  EXPECT_TRUE(r.Complete);
  // The count includes the final zero byte, so a caller could go on reading right after the
  // properties.
  EXPECT_EQ(r.Consumed, st.size());
  EXPECT_EQ(back.Text, "hello");
  EXPECT_EQ(back.Color, ccRed);
  EXPECT_EQ(back.Colors, 6u);
  EXPECT_EQ(back.InnerObj->Host, "ftp.example.com");
  EXPECT_EQ(back.Lines, s.Lines);
  ASSERT_EQ(back.Entries->Count(), 2);
  EXPECT_EQ(static_cast<TEntry*>(back.Entries->Items(1))->Name, "second");
  EXPECT_EQ(back.When, 45000.25);
  EXPECT_EQ(back.Ratio, -2.75e-5);
}

TEST(Properties, EmptyCollectionKeepsItemsAndIndexBeforeItemIsIgnored) {
  TSample s;
  static_cast<TEntry*>(s.Entries->Add())->Name = "kept";
  // The first zero closes the collection and the second ends the property list. A collection
  // without items leaves the existing ones in place, unlike one that brings items.
  std::string empty = Name("Entries") + std::string("\x0E\x00", 2) + std::string(1, 0);
  ReadProperties(s, empty.data(), empty.size());
  ASSERT_EQ(s.Entries->Count(), 1);
  // The 02 05 before the item is an index of 5, yet the item lands at position 0. The three
  // closing zeros end the item's properties, the collection and the whole list, in that order.
  std::string indexed = Name("Entries") + "\x0E" + "\x02\x05" + "\x01" + Name("Name") + "\x06\x03new" +
                        std::string(1, 0) + std::string(1, 0) + std::string(1, 0);
  EXPECT_TRUE(ReadProperties(s, indexed.data(), indexed.size()).Complete);
  ASSERT_EQ(s.Entries->Count(), 1);
  EXPECT_EQ(static_cast<TEntry*>(s.Entries->Items(0))->Name, "new");
}

// A bad entry raises nothing; it shows in Complete. Each stream puts a good Text entry before the
// bad one and a Count of 9 after it, so the checks tell apart what was kept and what was never
// reached.
TEST(Properties, BadEntriesStopTheReading) {
  const std::string before = Name("Text") + "\x06\x02ok";
  const std::string after = Name("Count") + "\x02\x09";
  struct Case {
    std::string middle;
    const char* why;
  } cases[] = {
      {Name("Unknown") + "\x02\x01", "unknown name"},
      {Name("Count") + "\x06\x01x", "wrong tag"},
      {Name("Color") + "\x07" + Name("ccPurple"), "unknown identifier"},
      {Name("Colors") + "\x0B" + Name("ccPink") + std::string(1, 0), "unknown set member"},
      {Name("Inner") + "\x02\x01", "object without a member"},
      {Name("Inner.Nope") + "\x02\x01", "unknown nested name"},
      {Name("Text") + "\x63", "unknown tag"},
      {Name("Big") + "\x13\x01", "truncated payload"},
      {Name(std::string(255, 'N')) + "\x02\x01", "long unknown name"},
  };
  for (const auto& c : cases) {
    TSample s;
    std::string st = before + c.middle + after + std::string(1, 0);
    auto r = ReadProperties(s, st.data(), st.size());
    EXPECT_FALSE(r.Complete) << c.why;
    EXPECT_EQ(s.Text, "ok") << c.why;
    EXPECT_EQ(s.Count, 3) << c.why;  // after the bad entry: still the default
  }
}

// With the last argument true, an unknown name no longer ends the reading. Its value must still be
// walked through to find where it ends, as a collection carries no total length: Gone holds an
// item with a property X, closed by two zeros. Count arriving as 9 proves the reader found the
// right place again.
TEST(Properties, SkippingUnknownNamesGoesOn) {
  TSample s;
  std::string st = Name("Text") + "\x06\x02ok" + Name("Gone") + "\x0E\x01" + Name("X") + "\x02\x01" +
                   std::string(2, 0) + Name("Other") + "\x0B" + Name("a") + std::string(1, 0) +
                   Name("Count") + "\x02\x09" + std::string(1, 0);
  EXPECT_TRUE(ReadProperties(s, st.data(), st.size(), true).Complete);
  EXPECT_EQ(s.Count, 9);
}

TEST(Properties, EveryTruncationIsSafe) {
  TSample s;
  s.Text = std::string(300, 't');
  s.Lines = {"a", "b"};
  s.Colors = 7;
  s.When = 3;
  s.IconData = "icon";
  static_cast<TEntry*>(s.Entries->Add())->Name = "e";
  std::string st = WriteProperties(s);
  // Runs from the empty prefix to the stream without its last byte. Even that last one counts as
  // incomplete, because the closing zero is missing. Consumed may not pass the n bytes given.
  for (size_t n = 0; n < st.size(); ++n) {
    TSample t;
    auto r = ReadProperties(t, st.data(), n);
    EXPECT_FALSE(r.Complete);
    EXPECT_LE(r.Consumed, n);
  }
  TSample t;
  EXPECT_EQ(ReadProperties(t, nullptr, 0).Consumed, 0u);
}

// A folder tree of collection items a hundred levels deep reads back whole.
class TNode : public TCollectionItem {
  FERLO_CLASS(TNode, TCollectionItem)
 public:
  // The constructor does not recurse without end: it creates an empty Children collection, and
  // another TNode is made only when an item is added. The owner may be null, as for the root nodes
  // in the tests.
  explicit TNode(TCollection* c)
      : TCollectionItem(c), Children(std::make_unique<TCollection>([](TCollection* o) { return std::make_unique<TNode>(o); })) {}
  static const TPropertyTable& PropertyTable() {
    static const TPropertyTable t = TPropertyBuilder<TNode>(&TCollectionItem::PropertyTable())
                                        .String("Name", &TNode::Name)
                                        .Collection("Children", &TNode::Children)
                                        .Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  std::string Name;
  std::unique_ptr<TCollection> Children;
};

TEST(Properties, DeepCollectionsRoundTrip) {
  TCollection roots([](TCollection* o) { return std::make_unique<TNode>(o); });
  // Points to the collection that receives the next node, so each pass goes one level deeper.
  TCollection* level = &roots;
  for (int i = 0; i < 100; ++i) {
    auto* n = static_cast<TNode*>(level->Add());
    n->Name = "n" + std::to_string(i);
    level = n->Children.get();
  }
  std::string st;
  {
    // A collection has no property stream of its own here, so its items are copied into the
    // Children of a node that does. The block destroys the holder before reading starts.
    TNode holder(nullptr);
    holder.Children->Assign(roots);
    st = WriteProperties(holder);
  }
  TNode back(nullptr);
  EXPECT_TRUE(ReadProperties(back, st.data(), st.size()).Complete);
  TCollection* c = back.Children.get();
  int depth = 0;
  // Ends at the innermost node, whose Children is empty. A limit below 100 levels would make this
  // test fail.
  while (c->Count() == 1) {
    EXPECT_EQ(static_cast<TNode*>(c->Items(0))->Name, "n" + std::to_string(depth));
    c = static_cast<TNode*>(c->Items(0))->Children.get();
    ++depth;
  }
  EXPECT_EQ(depth, 100);
}

using propstream::kMaxPropertyDepth;

// A stream of TNode items nested `levels` deep, each named by its level.
std::string NestedNodes(int levels) {
  // One level gives Children, 0E, an item start 01 and a Name of one letter. Each level is closed
  // by two zeros, for the item and its collection, and one more ends the root. The length byte and
  // "Children" are separate literals because C is a hex digit and would be taken into the escape.
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string("\x08" "Children\x0e\x01\x04Name\x06\x01") + char('a' + i % 26);
  for (int i = 0; i < levels; ++i) s += std::string("\0\0", 2);
  return s + '\0';
}

// Follows the first item of each collection, which is enough for a chain with one child per node.
// A root without children gives 0.
int DepthOf(const TNode& root) {
  int depth = 0;
  for (const TCollection* c = root.Children.get(); c->Count() > 0; c = static_cast<TNode*>(c->Items(0))->Children.get())
    ++depth;
  return depth;
}

// Reading stops one level past the limit as at any bad entry: what came before stays.
TEST(Properties, NestingStopsOneLevelPastTheLimit) {
  for (int levels : {kMaxPropertyDepth, kMaxPropertyDepth + 1}) {
    SCOPED_TRACE(levels);
    const std::string st = NestedNodes(levels);
    TNode back(nullptr);
    TReadResult r = ReadProperties(back, st.data(), st.size());
    EXPECT_EQ(r.Complete, levels <= kMaxPropertyDepth);
    // For one level too many the result is still the full limit: the nodes above the cut stay and
    // just the innermost is missing.
    EXPECT_EQ(DepthOf(back), std::min(levels, kMaxPropertyDepth));
    // The writer leaves out what a reader would refuse, so what it writes reads back.
    const std::string again = WriteProperties(back);
    TNode copy(nullptr);
    EXPECT_TRUE(ReadProperties(copy, again.data(), again.size()).Complete);
    EXPECT_EQ(DepthOf(copy), std::min(levels, kMaxPropertyDepth));
    // Skipping an unknown value has the same bound.
    const std::string unknown = std::string("\x07") + "Unknown" + st.substr(9);
    TNode skipper(nullptr);
    EXPECT_EQ(ReadProperties(skipper, unknown.data(), unknown.size(), true).Complete, levels <= kMaxPropertyDepth);
  }
}

TEST(Properties, AssignCopiesThroughTheStreamForm) {
  TSample a, b;
  a.Text = "x";
  a.InnerObj->Port = 99;
  b.Assign(a);
  EXPECT_EQ(b.Text, "x");
  EXPECT_EQ(b.InnerObj->Port, 99);
  TInner inner;
  // The source must suit the target's class: a TSample cannot be assigned to a TInner.
  EXPECT_THROW(inner.Assign(a), EConvertError);
}

// Exact equality is right because the ten-byte format has a wider significand and exponent range
// than a double. That includes 4.9e-324, the smallest positive double.
TEST(Properties, ExtendedConversion) {
  for (double v : {0.0, 1.0, -1.0, 0.1, 1e300, -1e-300, 4.9e-324, 123456.789}) {
    uint8_t e[10];
    DoubleToExtended(v, e);
    EXPECT_EQ(ExtendedToDouble(e), v);
  }
}

// A stored NaN (any payload) reads back as a NaN that is written again with the
// same bytes, so loading and saving a profile leaves its stream unchanged.
TEST(Properties, ExtendedNaNSurvivesARoundTrip) {
  // The first row has just the lowest payload bit set, which a double has no room for. Dropping it
  // would leave an empty fraction, which means infinity, so the conversion has to keep the value a
  // NaN by other means.
  const uint8_t stored[][10] = {
      {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x7f},  // payload below a double's
      {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0xff},     // negative quiet NaN
  };
  std::vector<double> values;
  for (const auto& in : stored) values.push_back(ExtendedToDouble(in));
  // A double NaN with a payload, as a stored 8-byte double can carry (found by the fuzzer).
  const uint64_t bits = 0xffffff27f5fefffaull;
  double fromDouble;
  // Copies the bits unchanged; a cast from the integer would convert its numeric value.
  std::memcpy(&fromDouble, &bits, 8);
  values.push_back(fromDouble);
  for (double v : values) {
    EXPECT_TRUE(std::isnan(v));
    uint8_t once[10], twice[10];
    DoubleToExtended(v, once);
    const double back = ExtendedToDouble(once);
    // Compared as bytes because a NaN is unequal to itself.
    EXPECT_EQ(std::memcmp(&back, &v, 8), 0);
    DoubleToExtended(back, twice);
    EXPECT_EQ(std::memcmp(once, twice, 10), 0);
  }
  uint8_t inf[10];
  DoubleToExtended(-INFINITY, inf);
  EXPECT_EQ(ExtendedToDouble(inf), -INFINITY);
}

}  // namespace
}  // namespace ferlo

#include "rtl/property_dump.h"

namespace ferlo {
namespace {

TEST(PropertyDump, ReadableLinesAndHiddenPasswords) {
  TSample s;
  s.Text = "a\"b";
  s.Color = ccBlue;
  s.Colors = 3;
  // Secret is written only while Flag is true, and the expected lines include it.
  s.Flag = true;
  s.Secret = "hunter2";
  s.Lines = {"x"};
  s.IconData = "ICON";
  s.InnerObj->Host = "h";
  static_cast<TEntry*>(s.Entries->Add())->Name = "n";
  std::string st = WriteProperties(s);
  // A property named like a password is shown masked.
  st.insert(st.size() - 1, Name("FireWallOptions.Password") + "\x06\x02pw" + Name("PasswordSaved") + "\x08");
  TPropertyDump d = DumpPropertyStream(st.data(), st.size());
  EXPECT_TRUE(d.Complete);
  std::vector<std::string> want = {
      "NoDefault = 0",       "Color = ccBlue",     "Colors = [ccRed,ccGreen]", "Text = \"a\\\"b\"",
      "Inner.Host = \"h\"",  "Lines.Strings[0] = \"x\"", "Entries[0].Name = \"n\"", "Icon.Data = (4 bytes)",
      "Secret = \"hunter2\"", "FireWallOptions.Password = ***", "PasswordSaved = False"};
  EXPECT_EQ(d.Lines, want);
  for (size_t n = 0; n < st.size(); ++n) EXPECT_FALSE(DumpPropertyStream(st.data(), n).Complete);
}

// Nested lists and collections print up to the limit; past it the dump keeps
// what it read and says where it stopped.
TEST(PropertyDump, NestingStopsWithAReasonOneLevelPastTheLimit) {
  for (int levels : {kMaxPropertyDepth, kMaxPropertyDepth + 1}) {
    SCOPED_TRACE(levels);
    // A property A holding lists within lists, with one string in the innermost. The closing zeros
    // are one for each list and one for the stream.
    const std::string lists = std::string("\x01" "A") + std::string(levels, '\x01') + "\x06\x01x" +
                              std::string(levels + 1, '\0');
    const std::string nodes = NestedNodes(levels);
    for (const std::string* st : {&lists, &nodes}) {
      TPropertyDump d = DumpPropertyStream(st->data(), st->size());
      EXPECT_EQ(d.Complete, levels <= kMaxPropertyDepth);
      if (d.Complete) {
        EXPECT_TRUE(d.Stop.empty());
        EXPECT_EQ(d.Consumed, st->size());
      } else {
        // The reported byte is the same number as Consumed, so the text and the field can't
        // disagree.
        EXPECT_EQ(d.Stop, Format("values nested more than %d levels deep at byte %d", kMaxPropertyDepth,
                                 static_cast<int64_t>(d.Consumed)));
      }
    }
    // The list's one string, or every node's name above the cut.
    EXPECT_EQ(DumpPropertyStream(lists.data(), lists.size()).Lines.size(), levels <= kMaxPropertyDepth ? 1u : 0u);
    // Names are printed on the way down, so those above the cut survive. The lists have their one
    // string at the bottom and lose it past the limit.
    EXPECT_EQ(DumpPropertyStream(nodes.data(), nodes.size()).Lines.size(), size_t(std::min(levels, kMaxPropertyDepth)));
  }
  const char bad[] = "\x01" "A\x63";
  // The offset is 3 because the unknown tag has already been read when the dump stops. The length
  // 3 leaves out the literal's closing zero.
  EXPECT_EQ(DumpPropertyStream(bad, 3).Stop, "an unreadable entry at byte 3");
}

}  // namespace
}  // namespace ferlo
