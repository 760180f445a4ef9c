// The server browser's texts and the bytes of a drag, without a server:
// folder paths, escaped names, column kinds, permissions and the encoded
// entries of another process's drag.
#include <gtest/gtest.h>

#include "ui/entries_codec.h"
#include "ui/folder_model.h"
#include "ui/server_browser.h"

namespace ferlo::test {
namespace {

// Checks the text helpers behind the server browser by calling them directly, with no widget and
// no connection. Each test stands alone and shares no state with the others. The conversions that
// can be undone, of names and of dragged entries, are run in both directions and compared with the
// bytes they began with. The table loops stream the row's text into the check, so that a failure
// names its row.
TEST(ServerBrowserTexts, FolderPaths) {
  const struct {
    std::string path;
    char separator;
    std::string expected;
  } cases[] = {
      {"", '/', "/"},          {"/", '/', "/"},         {"pub", '/', "/pub/"},
      {"/pub//", '/', "/pub/"}, {"/a/b", '/', "/a/b/"}, {"C:\\dir\\\\", '\\', "C:\\dir\\"},
      {"dir", '\\', "\\dir\\"}, {"\\x\\", '\\', "\\x\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::NormalizeFolderPath(c.path, c.separator), c.expected) << c.path;
}

TEST(ServerBrowserTexts, NamesThatAreNotUtf8AreEscapedAndReadBack) {
  // A byte that is not part of valid UTF-8 becomes a backslash, x and two hex digits, and in a
  // name escaped that way a real backslash is doubled.
  const struct {
    std::string bytes;
    std::string shown;
    bool escaped;
  } cases[] = {
      {"plain.txt", "plain.txt", false},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt", false},
      {"caf\xE9.txt", "caf\\xE9.txt", true},
      {"a\\b\xFF", "a\\\\b\\xFF", true},
      {"\xC0\xAF", "\\xC0\\xAF", true},          // an overlong "/"
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", true},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", false},
      {"end\xE2\x82", "end\\xE2\\x82", true},  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::NameNeedsEscape(c.bytes), c.escaped) << c.shown;
    const QString shown = ui::DisplayName(c.bytes);
    EXPECT_EQ(shown.toStdString(), c.shown);
    // The flag goes back in with the text: under true the four characters \xE9 are read as the
    // single byte E9.
    EXPECT_EQ(ui::NameFromDisplay(shown, c.escaped), c.bytes) << c.shown;
  }
  EXPECT_EQ(ui::NameFromDisplay("x\\x4", true), "x\\x4") << "an incomplete escape stays as typed";
}

TEST(ServerBrowserTexts, KindsPermissionsAndExtensions) {
  EXPECT_STREQ(ui::ColumnKindCaption(ui::ckInFolder), "In Folder");
  EXPECT_STREQ(ui::ColumnKindCaption(ui::ckUser), "User");
  EXPECT_STREQ(ui::ColumnKindCaption(0), "");
  EXPECT_STREQ(ui::ColumnKindCaption(200), "");
  // The explicit length 4 keeps the zero byte, where a plain literal would end after 03. Of 3, 0,
  // 99 and 5 only 3 and 5 stay, and 5 moves up to the second slot.
  const ui::TColumnKinds kinds = ui::ColumnKindsFromText(std::string("\x03\x00\x63\x05", 4));
  EXPECT_EQ(kinds, (ui::TColumnKinds{3, 5, 0, 0, 0, 0, 0, 0, 0})) << "gaps and unknown kinds are dropped";
  EXPECT_EQ(ui::ColumnKindsToText(kinds).size(), 9u);
  EXPECT_EQ(ui::PermissionText(0), "---------");
  // Owner read and write give rw-, group execute --x and all read r--; the folder bit adds no
  // character.
  EXPECT_EQ(ui::PermissionText(ItemAttributeBit(iaOwnerRead) | ItemAttributeBit(iaOwnerWrite) |
                               ItemAttributeBit(iaGroupExecute) | ItemAttributeBit(iaAllRead) |
                               ItemAttributeBit(iaFolder)),
            "rw---xr--");
  // The last dot decides. A leading dot still yields an extension, yet the stem then keeps the
  // whole name.
  const struct {
    std::string name, ext, stem;
  } names[] = {{"report.txt", "txt", "report"}, {"a.tar.gz", "gz", "a.tar"}, {".profile", "profile", ".profile"},
               {"noext", "", "noext"},          {"dots..", "", "dots."}};
  for (const auto& n : names) {
    EXPECT_EQ(ui::NameExtension(n.name), n.ext) << n.name;
    EXPECT_EQ(ui::NameWithoutExtension(n.name), n.stem) << n.name;
  }
}

TEST(ServerBrowserTexts, DraggedEntriesRoundTripAndDamagedBytesAreRefused) {
  std::vector<TFolderEntry> entries(2);
  // The values stress the encoding: a name that is not UTF-8, a size beyond 32 bits and a date
  // whose fraction is exact in binary, so that it can be compared for equality.
  entries[0].Name = "caf\xE9.bin";
  entries[0].Size = 5000000000LL;
  entries[0].Date = 45000.75;
  entries[0].Attributes = ItemAttributeBit(iaOwnerRead);
  entries[0].Owner = "ftp";
  entries[1].Name = "sub";
  entries[1].FolderPath = "/other/";
  entries[1].Attributes = ItemAttributeBit(iaFolder);
  const std::string bytes = ui::EncodeFolderEntries(entries, "/pub/", "/home/u/site.ftp");
  std::vector<TFolderEntry> back;
  std::string folder, site;
  ASSERT_TRUE(ui::DecodeFolderEntries(bytes, back, folder, site));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Name, entries[0].Name);
  EXPECT_EQ(back[0].Size, entries[0].Size);
  EXPECT_EQ(back[0].Date, entries[0].Date);
  EXPECT_EQ(back[0].Owner, "ftp");
  EXPECT_EQ(back[1].FolderPath, "/other/");
  EXPECT_EQ(folder, "/pub/");
  EXPECT_EQ(site, "/home/u/site.ftp");
  // In order: nothing, one byte short, one byte too many, another number in the 16-character
  // header, a huge number with no entries after it, and a length of 999 that runs past the end.
  const std::string damaged[] = {
      "",
      bytes.substr(0, bytes.size() - 1),
      bytes + "x",
      "ferlo-entries 2;" + bytes.substr(16),
      "ferlo-entries 1;5:/pub/0:99999999;",
      "ferlo-entries 1;999:/pub/",
  };
  for (const std::string& d : damaged) {
    EXPECT_FALSE(ui::DecodeFolderEntries(d, back, folder, site)) << d.substr(0, 40);
    // On the first pass the three outputs still hold the good decode's values, so this shows that
    // a refusal clears them.
    EXPECT_TRUE(back.empty() && folder.empty() && site.empty());
  }
  // A store made from nothing decodes as an empty one.
  ui::TFolderEntriesDataStore store;
  ASSERT_TRUE(ui::TFolderEntriesDataStore::Decode(store.Encode(), store));
  EXPECT_EQ(store.Count(), 0);
}

}  // namespace
}  // namespace ferlo::test
