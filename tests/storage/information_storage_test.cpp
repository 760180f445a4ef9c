/*
 * Checks how a settings object keeps its properties and extra streams in one compound file, from
 * opening it to the end of the object. Open returns a smart pointer whose deleter calls Free, and
 * many tests turn on that moment: they change fields in an inner block, let the block end, then
 * reopen the file or look at its bytes. The fixture gives a test its own folder and collects the
 * exception reports raised meanwhile. Two tests write the Settings stream by hand, to reach an old
 * version and an unknown property name.
 */
#include "storage/information_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <unistd.h>

#include "platform/compound_file.h"
#include "platform/system.h"
#include "rtl/exception_report.h"
#include "rtl/stream.h"
#include "rtl/string_list.h"
#include "storage/codec.h"
#include "support/temp_dir.h"
#include "support/storage_helpers.h"

namespace ferlo {
namespace {

// Bytes that do not compress away.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  // The product wraps modulo 2^32, which is well defined for uint32_t, so the text is the same on
  // every run. The remainder keeps each character within 'a' to 'z'.
  for (char& c : s) c = char('a' + (x = x * 1103515245u + 12345u) % 26);
  return s;
}

using test::Name;
using test::Compressed;
using test::Decompressed;

// Adds three properties to the base class and counts upgrades. The member initialisers (0, false)
// differ from the table's defaults (21, true) on purpose to the tests' benefit: a Port of 21 after
// opening proves that the table's defaults were applied.
class TTestSettings : public TInformationStorage {
  FERLO_CLASS(TTestSettings, TInformationStorage)
 public:
  using TInformationStorage::TInformationStorage;
  static const TPropertyTable& PropertyTable() {
    // Built once, on the first call, and chained to the base class's table, so inherited
    // properties such as the version and the pack date are stored along with the three added here.
    static const TPropertyTable t = TPropertyBuilder<TTestSettings>(&TInformationStorage::PropertyTable())
                                        .Integer("Port", &TTestSettings::Port, 21)
                                        .String("Host", &TTestSettings::Host)
                                        .Boolean("Passive", &TTestSettings::Passive, true)
                                        .Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  int32_t Port = 0;
  std::string Host;
  bool Passive = false;
  int upgrades = 0;

 protected:
  // Counts first, then hands over to the base class, whose own upgrade work must still run; the
  // old-version test depends on both.
  void Upgrade(int32_t oldVersion, int32_t newVersion) override {
    ++upgrades;
    TInformationStorage::Upgrade(oldVersion, newVersion);
  }
};

using Settings = std::unique_ptr<TTestSettings, void (*)(TInformationStorage*)>;
// The deleter has to be Free and not plain delete, and its signature takes the base class. Letting
// the pointer go out of scope, or calling reset, is what ends the object and sets off the save.
Settings Open(const std::string& file) {
  return Settings(TInformationStorage::Create<TTestSettings>(file), &TInformationStorage::Free);
}

class InformationStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures this and outlives the call, so TearDown must clear it before the fixture
    // is destroyed; a later report would otherwise write into a dead vector. Objects local to a
    // test body end before TearDown, so reports from their ending are still caught.
    SetExceptionReportHook([this](const std::string&, const std::string& m) { reports_.push_back(m); });
  }
  void TearDown() override { SetExceptionReportHook(nullptr); }
  test::TempDir dir_;
  std::vector<std::string> reports_;
};

TEST_F(InformationStorageTest, MissingFileGivesDefaultsAndIsCreatedOnDestruction) {
  std::string file = dir_ / "site.ftp";
  {
    Settings s = Open(file);
    EXPECT_EQ(s->Port, 21);
    EXPECT_TRUE(s->Passive);
    // Version 0 means that nothing was loaded. The file written at the end carries version 3 all
    // the same, as the last bytes checked below show.
    EXPECT_EQ(s->Version(), 0);
  }
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // settings may hold passwords
  auto cf = platform::CompoundFile::Open(file, true);
  ASSERT_TRUE(cf->StreamExists("Settings"));
  // All defaults: just the pack date and the version, then the closing 0.
  std::string st = Decompressed(cf->ReadStream("Settings"));
  // A name is a length byte plus its text. The date takes 15 bytes for the name, 1 for the type
  // and 8 for the value, 24 in all; the version takes 8 for the name and 2 for type and value; the
  // closing 0 makes 35.
  ASSERT_EQ(st.size(), 1 + 14 + 1 + 8 + 1 + 7 + 2 + 1);
  EXPECT_EQ(st.substr(0, 16), Name("DateLastPacked") + "\x11");
  // The explicit length 3 is needed because the literal holds a zero byte, at which a conversion
  // from a plain C string would stop.
  EXPECT_EQ(st.substr(24), Name("Version") + std::string("\x02\x03\x00", 3));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(InformationStorageTest, MissingFolderWritesNothing) {
  std::string file = dir_ / "no/such/folder/site.ftp";
  { Settings s = Open(file); }
  // The file cannot be created because its folder is absent. The end of the object neither makes
  // the folder nor reports an exception.
  struct stat st {};
  EXPECT_NE(stat(file.c_str(), &st), 0);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(InformationStorageTest, RoundTripAndStreams) {
  std::string file = dir_ / "site.ftp";
  {
    Settings s = Open(file);
    s->Port = 2121;
    s->Host = "ftp.example.com";
    s->Passive = false;
    TStringStream extra("queue data");
    // The extra stream sits beside Settings in the same file, and has to survive the save that
    // follows at the end of the block.
    EXPECT_TRUE(s->SaveStream("TQDefault", extra));
  }
  Settings s = Open(file);
  EXPECT_EQ(s->Port, 2121);
  EXPECT_EQ(s->Host, "ftp.example.com");
  EXPECT_FALSE(s->Passive);
  EXPECT_EQ(s->Version(), 3);
  // Version 3 is the current one, so loading it calls no upgrade.
  EXPECT_EQ(s->upgrades, 0);
  TMemoryStream m;
  ASSERT_TRUE(s->LoadStream("TQDefault", m));
  EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size())), "queue data");
  // The target still holds the 10 bytes of "queue data" here. A failed load must empty it, so that
  // a caller cannot take old content for the missing stream.
  EXPECT_FALSE(s->LoadStream("Absent", m));
  EXPECT_EQ(m.Size(), 0);
  auto names = s->GetElementNames();
  EXPECT_EQ(names.size(), 2u);
  TStringList list;
  s->GetElementNames(list);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_TRUE(s->DeleteElement("TQDefault"));
  // The second call finds nothing left to delete and says so by returning false, without raising.
  EXPECT_FALSE(s->DeleteElement("TQDefault"));
  EXPECT_EQ(s->GetElementNames(), std::vector<std::string>{"Settings"});
}

// The file as the writer leaves it: a rewrite renames a new file over it.
struct FileIdentity {
  ino_t inode = 0;
  off_t size = -1;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity Identity(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size};
}

TEST_F(InformationStorageTest, AnEndThatChangesNothingWritesNothing) {
  std::string file = dir_ / "site.ftp";
  {
    Settings s = Open(file);
    s->Host = "ftp.example.com";
  }
  const FileIdentity written = Identity(file);
  ASSERT_GT(written.size, 0);
  struct Case {
    const char* what;
    std::function<void(TTestSettings&)> use;
    bool rewritten;
  };
  // The order matters. The last case leaves 2121 in the file, while the earlier ones count on Port
  // being 21. Port and Host are plain fields that cannot note an assignment, so "changed and
  // changed back" can only pass if the end goes by the values and not by the act of setting them.
  const Case cases[] = {
      {"read only", [](TTestSettings& s) { EXPECT_EQ(s.Host, "ftp.example.com"); }, false},
      {"set to the value it had", [](TTestSettings& s) { s.Port = 21; s.Host = "ftp.example.com"; }, false},
      {"a stream read", [](TTestSettings& s) { TMemoryStream m; EXPECT_FALSE(s.LoadStream("Absent", m)); }, false},
      {"changed and changed back", [](TTestSettings& s) { s.Port = 2121; s.Port = 21; }, false},
      {"changed", [](TTestSettings& s) { s.Port = 2121; }, true},
  };
  FileIdentity before = written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Settings s = Open(file);
      c.use(*s);
    }
    const FileIdentity after = Identity(file);
    if (c.rewritten)
      EXPECT_NE(after, before);
    else
      EXPECT_EQ(after, before);
    // Each case is compared with the state its predecessor left, not with the first write.
    before = after;
  }
  Settings s = Open(file);
  EXPECT_EQ(s->Port, 2121);
  EXPECT_EQ(s->Host, "ftp.example.com");
}

TEST_F(InformationStorageTest, SavedThenUnchangedWritesOnceAndAMissingFileIsStillCreated) {
  std::string file = dir_ / "site.ftp";
  Settings s = Open(file);
  s->Port = 990;
  s->Save();
  const FileIdentity saved = Identity(file);
  ASSERT_GT(saved.size, 0);
  // Ends the object now, while the test can still look at the file. The explicit Save has already
  // stored Port 990, so this end has nothing to add.
  s.reset();
  EXPECT_EQ(Identity(file), saved);
  EXPECT_EQ(Open(file)->Port, 990);
  // A first end still creates the file of an untouched object.
  std::string fresh = dir_ / "fresh.ftp";
  Open(fresh).reset();
  EXPECT_GT(Identity(fresh).size, 0);
}

// An empty file (as the temporary-name service makes it) loads as defaults;
// reading, listing or deleting in it never turns it into a settings file.
TEST_F(InformationStorageTest, AnEmptyFileStaysEmptyUntilSomethingIsSaved) {
  std::string file = dir_ / "empty.tmp";
  { std::ofstream(file, std::ios::binary); }
  {
    Settings s = Open(file);
    // An untouched object creates its file at the end, as the tests above show, so automatic
    // saving is switched off to leave only the reads and the delete as possible writers.
    s->SetAutoSave(false);
    EXPECT_EQ(s->Port, 21);
    // A file without a Settings stream is not an old version, so no upgrade runs.
    EXPECT_EQ(s->upgrades, 0);
    TMemoryStream m;
    EXPECT_FALSE(s->LoadStream("TQDefault", m));
    EXPECT_FALSE(s->DeleteElement("TQDefault"));
    EXPECT_TRUE(s->GetElementNames().empty());
    // Checked while the object is open and again after it ended, because either moment could
    // write.
    EXPECT_EQ(Identity(file).size, 0);
  }
  EXPECT_EQ(Identity(file).size, 0);
  {
    Settings s = Open(file);
    s->Port = 2121;
  }
  EXPECT_GT(Identity(file).size, 0);
  EXPECT_EQ(Open(file)->Port, 2121);
}

TEST_F(InformationStorageTest, UnknownNameStopsTheReading) {
  std::string file = dir_ / "site.ftp";
  {
    auto cf = platform::CompoundFile::Create(file);
    // Type byte 2 is followed by a one-byte number, type byte 6 by a length and the text. Version
    // 3 and Host "h" come before the unknown name, Port 5 after it. The closing zero is added as a
    // one-character string, since a literal would lose it.
    std::string st = Name("Version") + "\x02\x03" + Name("Host") + "\x06\x01h" + Name("Mystery") + "\x02\x01" +
                     Name("Port") + "\x02\x05" + std::string(1, 0);
    cf->WriteStream("Settings", Compressed(st));
    cf->Commit();
  }
  Settings s = Open(file);
  EXPECT_EQ(s->Host, "h");
  // Reading ended at "Mystery", so the stored 5 was not reached and the default stays, while Host,
  // read earlier, is kept.
  EXPECT_EQ(s->Port, 21);
  s->SetAutoSave(false);
}

TEST_F(InformationStorageTest, OldVersionLosesHistoryAndIsPacked) {
  std::string file = dir_ / "site.ftp";
  {
    auto cf = platform::CompoundFile::Create(file);
    // Version 2 is one below the current 3, which makes the opening call Upgrade once.
    cf->WriteStream("Settings", Compressed(Name("Version") + "\x02\x02" + Name("Port") + "\x02\x07" + std::string(1, 0)));
    cf->WriteStream("History", "old");
    cf->WriteStream("Keep", "kept");
    cf->Commit();
  }
  double before = platform::Now();
  {
    Settings s = Open(file);
    EXPECT_EQ(s->upgrades, 1);
    EXPECT_EQ(s->Version(), 3);
    EXPECT_EQ(s->Port, 7);
    // Dates count in days, so 1.0 / 86400 allows one second of rounding. A date this recent,
    // absent from the stored stream, shows that the file was packed.
    EXPECT_GE(s->DateLastPacked(), before - 1.0 / 86400);
    // With automatic saving off, the version 3 found in the file afterwards cannot come from the
    // ordinary save at the end.
    s->SetAutoSave(false);
  }
  auto cf = platform::CompoundFile::Open(file, true);
  EXPECT_FALSE(cf->StreamExists("History"));
  EXPECT_EQ(cf->ReadStream("Keep"), "kept");
  std::string st = Decompressed(cf->ReadStream("Settings"));
  EXPECT_NE(st.find(Name("Version") + "\x02\x03"), std::string::npos);
}

TEST_F(InformationStorageTest, PacksWhenTheLastPackIsOverAWeekOld) {
  std::string file = dir_ / "site.ftp";
  { Settings first = Open(file); }
  // The two ages lie on either side of the seven-day limit. With 8.0, a pack on reopening sets the
  // date to about stamp + 8, which passes the check against stamp + 7; with 6.0 the date must come
  // back exactly as stored.
  for (double age : {8.0, 6.0}) {
    double stamp;
    {
      Settings s = Open(file);
      stamp = platform::Now() - age;
      s->SetDateLastPacked(stamp);
    }
    Settings s = Open(file);
    if (age > 7)
      EXPECT_GT(s->DateLastPacked(), stamp + 7) << "packed";
    else
      EXPECT_DOUBLE_EQ(s->DateLastPacked(), stamp) << "only saved";
  }
}

TEST_F(InformationStorageTest, StalePackDateWithoutFileStillSaves) {
  std::string file = dir_ / "site.ftp";
  {
    Settings s = Open(file);
    s->Port = 5;
    // A pack is overdue, yet there is no file to pack. The end must still write Port 5.
    s->SetDateLastPacked(platform::Now() - 30);
  }
  EXPECT_EQ(Open(file)->Port, 5);
}

TEST_F(InformationStorageTest, ForeignFileIsNeverOverwritten) {
  std::string file = dir_ / "site.ftp";
  const std::string foreign = "this is not a compound file, just text\n";
  { std::ofstream(file, std::ios::binary) << foreign; }
  {
    Settings s = Open(file);
    EXPECT_EQ(s->Port, 21);
    // Automatic saving stays on and a value is changed, so the end of the block has every reason
    // to save; the bytes must still be the same afterwards.
    s->Port = 99;
    TStringStream data("x");
    EXPECT_FALSE(s->SaveStream("Other", data));
    TMemoryStream m;
    EXPECT_FALSE(s->LoadStream("Settings", m));
    EXPECT_FALSE(s->DeleteElement("Settings"));
  }
  EXPECT_EQ(test::ReadFile(file), foreign);
}

// A read that fails while the file is open (here: it shrinks under the open
// storage for a moment, as when another program that shares it rewrites it):
// the defaults serve, and neither saving nor packing writes them over the file.
class TShrinkingSettings : public TTestSettings {
  FERLO_CLASS(TShrinkingSettings, TTestSettings)
 public:
  using TTestSettings::TTestSettings;
  // Static because it must be set before Create runs, when there is no object yet to hold it. 0
  // switches the cutting off.
  static inline size_t ShrinkTo = 0;

 protected:
  void SetDefaults() override {
    TTestSettings::SetDefaults();
    // SetDefaults serves as a hook into the loading: when the storage is open at that point, the
    // file is cut beneath it, before the properties are read.
    if (ShrinkTo > 0 && GetStorage() && truncate(FileName().c_str(), off_t(ShrinkTo)) != 0) ADD_FAILURE();
  }
};

TEST_F(InformationStorageTest, AnUnreadableSettingsStreamIsNeverOverwritten) {
  std::string file = dir_ / "site.ftp";
  {
    Settings s = Open(file);
    s->Port = 2121;
    // Text with little repetition keeps the stored file well above the 1024 bytes left by the cut,
    // so the cut reaches stored data.
    s->Host = Pattern(6000);  // regular sectors at the end of the file
    s->SetDateLastPacked(platform::Now() - 30);  // due for packing
  }
  const std::string stored = test::ReadFile(file);
  TShrinkingSettings::ShrinkTo = 1024;
  {
    std::unique_ptr<TShrinkingSettings, void (*)(TInformationStorage*)> s(
        TInformationStorage::Create<TShrinkingSettings>(file), &TInformationStorage::Free);
    // Cleared at once, so that a later call of SetDefaults does not cut the file again.
    TShrinkingSettings::ShrinkTo = 0;
    EXPECT_EQ(s->Port, 21);
    EXPECT_EQ(s->Version(), 0);
    // The version is 0 because the read failed, which must not be mistaken for an old file in need
    // of an upgrade.
    EXPECT_EQ(s->upgrades, 0);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << stored; }
    // By now the full bytes are back, written in place into the same inode, so the open storage
    // sees a readable file again. Writing must stay refused even so, because the object holds
    // defaults and not the stored values.
    s->Port = 99;
    TStringStream data("x");
    EXPECT_FALSE(s->SaveStream("Other", data));
    EXPECT_FALSE(s->DeleteElement("Settings"));
    TMemoryStream m;
    EXPECT_TRUE(s->LoadStream("Settings", m)) << "reading goes on";
  }
  // Compared inside EXPECT_TRUE so that a failure does not print the binary content of both
  // strings.
  EXPECT_TRUE(test::ReadFile(file) == stored) << "neither saved nor packed";
  EXPECT_FALSE(reports_.empty());
}

TEST_F(InformationStorageTest, AssignCopiesPropertiesOnly) {
  Settings a = Open(dir_ / "a.ftp");
  Settings b = Open(dir_ / "b.ftp");
  a->Host = "copied";
  a->Port = 1;
  b->Assign(*a);
  EXPECT_EQ(b->Host, "copied");
  EXPECT_EQ(b->Port, 1);
  // The file name belongs to the object and not to its properties. Had it been copied, b would
  // save over a's file at its end.
  EXPECT_EQ(b->FileName(), dir_ / "b.ftp");
}

}  // namespace
}  // namespace ferlo
