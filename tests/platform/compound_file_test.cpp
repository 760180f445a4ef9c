/*
 * Tests CompoundFile against two independent readers, olefile and gsf, and against its own rules
 * for names, locking, commits and damage. Interop tests write a file here, have RunTool start the
 * peer script, and turn its dump into Element lists that compare directly with what CompoundFile
 * lists; they also go the other way, with files made by gsf. A changed file is written at commit,
 * close or destruction, which is why writers often sit in inner blocks that end before the file is
 * opened again. The damage table patches bytes of a small sample at computed offsets and expects
 * the matching error kind.
 */
#include "platform/compound_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/pattern.h"
#include "support/temp_dir.h"

namespace ferlo::platform {
namespace {

using test::Pattern;
using test::ReadFile;
using test::TempDir;
using Kind = CompoundFileErrorKind;
namespace fs = std::filesystem;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Makes one shell word of any string. Inside single quotes only the quote itself is special, so it
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs the peer tool; its stderr lands in `error`. Stream names are UTF-8 on
// its command lines and in its output, which libgsf reads by the locale: a
// UTF-8 one, whatever the suite runs under.
int RunTool(const std::vector<std::string>& args, std::string* error = nullptr) {
  // Process id plus counter keep the name unique, both between calls and between test programs
  // running side by side.
  static int n = 0;
  std::string errFile = fs::temp_directory_path() / ("cfb-tool-" + std::to_string(getpid()) + "-" + std::to_string(++n));
  std::string cmd = "LC_ALL=C.UTF-8 " + Quote(FERLO_PYTHON) + " " + Quote(std::string(FERLO_TEST_PEERS) + "/cfb_tool.py");
  for (const auto& a : args) cmd += " " + Quote(a);
  cmd += " >/dev/null 2>" + Quote(errFile);
  int rc = std::system(cmd.c_str());
  if (error) *error = ReadFile(errFile);
  std::remove(errFile.c_str());
  // A tool killed by a signal has no exit code; -1 keeps that apart from the codes 0 to 255.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One stream or storage, in a form shared by our listing and the peers'. Storages keep data empty,
// and path has slashes only for elements below the root, so the defaulted comparison works from
// one reader to another.
struct Element {
  std::string path;
  bool storage = false;
  std::string data;
  bool operator==(const Element&) const = default;
};

// Lets gtest print an element by size, so a failed comparison does not pour stream contents into
// the log.
std::ostream& operator<<(std::ostream& os, const Element& e) {
  return os << (e.storage ? "D " : "S ") << e.path << " (" << e.data.size() << " bytes)";
}

struct Dump {
  std::string bits;
  std::vector<Element> elements;  // in the reader's order
};

// What a peer reader sees in `file`: "olefile-dump" or "gsf-dump".
Dump PeerDump(const std::string& how, const std::string& file, const TempDir& dir) {
  static int n = 0;
  std::string out = dir / ("dump" + std::to_string(++n));
  fs::create_directory(out);
  std::string error;
  int rc = RunTool({how, file, out}, &error);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // failed run the caller still gets whatever could be read.
  EXPECT_EQ(rc, 0) << how << ": " << error;
  Dump d;
  std::istringstream lines(ReadFile(out + "/manifest.txt"));
  std::string line;
  // The manifest is split at tabs. Two fields give the state bits; four give the type (D or S),
  // size, content file and path. Lines of another shape are skipped.
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string part;
    while (std::getline(ls, part, '\t')) f.push_back(part);
    if (f.size() == 2 && f[0] == "bits") {
      d.bits = f[1];
    } else if (f.size() == 4) {
      Element e{f[3], f[0] == "D", f[0] == "S" ? ReadFile(out + "/" + f[2]) : ""};
      EXPECT_EQ(e.data.size(), std::stoull(f[1])) << e.path;
      d.elements.push_back(e);
    }
  }
  return d;
}

// Readers may list in different orders, so contents are compared after sorting by the plain byte
// order of the path.
std::vector<Element> Sorted(std::vector<Element> v) {
  std::sort(v.begin(), v.end(), [](const Element& a, const Element& b) { return a.path < b.path; });
  return v;
}

// The root's elements as we see them, in our order.
std::vector<Element> OurElements(const CompoundFile& cf) {
  std::vector<Element> out;
  for (const auto& e : cf.Elements())
    out.push_back(Element{e.Name, e.Type == ElementType::Storage, e.Type == ElementType::Stream ? cf.ReadStream(e.Name) : ""});
  return out;
}

std::vector<Element> RootOnly(const std::vector<Element>& v) {
  std::vector<Element> out;
  for (const auto& e : v)
    if (e.path.find('/') == std::string::npos) out.push_back(e);
  return out;
}

// Gives the kind of error that opening for writing fails with. If the open succeeds the test is
// marked failed, and Io is returned only because the function needs a result.
Kind OpenKind(const std::string& path) {
  try {
    CompoundFile::Open(path);
  } catch (const CompoundFileError& e) {
    return e.Kind();
  }
  ADD_FAILURE() << "opened " << path;
  return Kind::Io;
}

// --- written here, read by the peers ---------------------------------------------

TEST(CompoundFileInterop, PeersReadWhatWeWrite) {
  TempDir dir;
  const std::string file = dir / "site.ftp";
  // Sizes around the mini-stream cutoff and the sector sizes.
  const std::vector<std::pair<std::string, size_t>> streams = {
      {"Settings", 300},  {"Empty", 0},       {"One", 1},           {"Mini63", 63},      {"Mini64", 64},
      {"Mini65", 65},     {"Below", 4095},    {"Cutoff", 4096},     {"Above", 4097},     {"Sector", 512 * 20},
      {"Big", 200000},    {"Cache List", 77}, {"TQDefault", 1500},  {"Ünïcödé Näme", 10}, {"\x05Summary", 5},
      {"ThirtyOneCharactersLongNameXYZ1", 3},
  };
  std::vector<Element> expected;
  {
    // The block ends the writer's life, and with it the exclusive lock, before the file is opened
    // again.
    auto cf = CompoundFile::Create(file);
    uint32_t seed = 1;
    for (const auto& [name, size] : streams) {
      std::string data = Pattern(size, seed++);
      cf->WriteStream(name, data);
      expected.push_back(Element{name, false, data});
    }
    cf->SetStateBits(1);
    cf->Commit();
  }

  auto ours = CompoundFile::Open(file, true);
  EXPECT_EQ(ours->StateBits(), 1u);
  EXPECT_EQ(Sorted(OurElements(*ours)), Sorted(expected));

  Dump ole = PeerDump("olefile-dump", file, dir);
  // The manifest has the bits as decimal text. Only olefile's are checked, not gsf's.
  EXPECT_EQ(ole.bits, "1");
  EXPECT_EQ(Sorted(ole.elements), Sorted(expected));

  Dump gsf = PeerDump("gsf-dump", file, dir);
  EXPECT_EQ(Sorted(gsf.elements), Sorted(expected));
}

TEST(CompoundFileInterop, ManyStreamsSpanSeveralDirectorySectors) {
  TempDir dir;
  const std::string file = dir / "cache.ftp";
  std::vector<Element> expected;
  {
    // 300 streams and the root make 301 directory entries of 128 bytes, four to a sector, so the
    // directory takes 76 sectors.
    auto cf = CompoundFile::Create(file);
    // Written in a scrambled order; the tree must still come out sorted.
    std::vector<int> ids(300);
    for (int i = 0; i < 300; ++i) ids[i] = i + 1;
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    for (int id : ids) {
      char name[16];
      snprintf(name, sizeof name, "CF%X", id);
      // Sizes fall on both sides of the 4096 cutoff: id 110 gives 4070 bytes for the mini stream,
      // id 111 gives 4107 for regular sectors, and id 163 wraps round to 31.
      std::string data = Pattern(size_t(id * 37 % 6000), uint32_t(id));
      cf->WriteStream(name, data);
      expected.push_back(Element{name, false, data});
    }
  }
  auto ours = CompoundFile::Open(file, true);
  EXPECT_EQ(Sorted(OurElements(*ours)), Sorted(expected));
  EXPECT_EQ(Sorted(PeerDump("olefile-dump", file, dir).elements), Sorted(expected));
  // gsf lists in the directory's order, which must be ours.
  std::vector<std::string> gsfNames;
  for (const auto& e : PeerDump("gsf-dump", file, dir).elements) gsfNames.push_back(e.path);
  // Not sorted first, unlike the checks above: the order itself is under test.
  EXPECT_EQ(gsfNames, ours->ElementNames());
}

TEST(CompoundFileInterop, LargeStreamNeedsMoreThanTheHeadersFatList) {
  // 109 FAT sectors cover about 6.8 MB; beyond that the FAT list goes on in
  // DIFAT sectors.
  TempDir dir;
  const std::string file = dir / "large.ftp";
  // These 9437307 bytes need 18433 sectors. A FAT sector maps 128 of them, so at least 145 FAT
  // sectors are needed, 36 more than the header's 109.
  const std::string big = Pattern(9 * 1024 * 1024 + 123, 42);
  const std::string small = Pattern(1000, 43);
  {
    auto cf = CompoundFile::Create(file);
    cf->WriteStream("Large", big);
    cf->WriteStream("Small", small);
  }
  std::string bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), big.size());
  uint32_t difatSectors;
  memcpy(&difatSectors, bytes.data() + 72, 4);
  EXPECT_GE(difatSectors, 1u);

  auto ours = CompoundFile::Open(file, true);
  EXPECT_EQ(ours->StreamSize("Large"), big.size());
  EXPECT_TRUE(ours->ReadStream("Large") == big);
  std::vector<Element> expected = {{"Large", false, big}, {"Small", false, small}};
  EXPECT_TRUE(Sorted(PeerDump("olefile-dump", file, dir).elements) == expected);
  EXPECT_TRUE(Sorted(PeerDump("gsf-dump", file, dir).elements) == expected);
}

// --- written by gsf, read and changed here --------------------------------------------

TEST(CompoundFileInterop, WeReadAndKeepWhatGsfWrites) {
  TempDir dir;
  std::string src = dir / "src";
  fs::create_directory(src);
  fs::create_directory(src + "/Sub");
  std::map<std::string, std::string> files = {
      {"Settings", Pattern(250, 1)}, {"Exact", Pattern(4096, 2)}, {"Large", Pattern(300000, 3)},
      {"Empty", ""},                 {"Sub/Inner", Pattern(70, 4)}, {"Sub/Deep", Pattern(9000, 5)},
  };
  for (const auto& [name, data] : files) WriteBytes(src + "/" + name, data);
  const std::string file = dir / "gsf.ole";
  std::string error;
  ASSERT_EQ(RunTool({"gsf-create", file, src + "/Settings", src + "/Exact", src + "/Large", src + "/Empty", src + "/Sub"},
                    &error),
            0)
      << error;

  // Taken before our change, this dump is the base for what is expected afterwards.
  Dump gsf = PeerDump("gsf-dump", file, dir);
  {
    auto cf = CompoundFile::Open(file);
    // Same names in the same order, same contents.
    EXPECT_EQ(OurElements(*cf), RootOnly(gsf.elements));
    EXPECT_EQ(cf->ElementTypeOf("Sub"), ElementType::Storage);
    EXPECT_EQ(cf->StreamSize("Large"), 300000u);
    EXPECT_EQ(cf->StreamSize("Empty"), 0u);

    // A change here keeps the sub-storage and everything else.
    cf->WriteStream("Settings", "new settings");
    EXPECT_TRUE(cf->DeleteElement("Exact"));
    cf->Commit();
  }
  std::vector<Element> expected;
  for (auto e : gsf.elements) {
    if (e.path == "Exact") continue;
    if (e.path == "Settings") e.data = "new settings";
    expected.push_back(e);
  }
  EXPECT_EQ(Sorted(PeerDump("olefile-dump", file, dir).elements), Sorted(expected));
  EXPECT_EQ(Sorted(PeerDump("gsf-dump", file, dir).elements), Sorted(expected));

  // Copies keep sub-storages too, and the result passes the strict reader.
  std::string copy = dir / "copy.ole";
  CompoundFile::Open(file, true)->CopyTo(copy);
  EXPECT_EQ(Sorted(PeerDump("olefile-dump", copy, dir).elements), Sorted(expected));

  // Deleting a storage takes its elements with it.
  {
    // Found in spite of the lower case, and written when cf is destroyed.
    auto cf = CompoundFile::Open(file);
    EXPECT_TRUE(cf->DeleteElement("sub"));
  }
  for (const auto& e : PeerDump("olefile-dump", file, dir).elements) EXPECT_EQ(e.path.rfind("Sub", 0), std::string::npos) << e;
}

TEST(CompoundFileInterop, DeeplyNestedStoragesAreKeptUpToALimit) {
  TempDir dir;
  for (int depth : {200, 300}) {
    SCOPED_TRACE(depth);
    std::string top = dir / ("n" + std::to_string(depth));
    std::string path = top;
    fs::create_directory(path);
    // The folder top is level 1 and each pass adds one d below the last, so depth 200 means n200
    // with 199 nested folders.
    for (int i = 1; i < depth; ++i) fs::create_directory(path += "/d");
    WriteBytes(path + "/Leaf", "leaf");
    const std::string file = dir / ("nested" + std::to_string(depth) + ".ole");
    std::string error;
    ASSERT_EQ(RunTool({"gsf-create", file, top}, &error), 0) << error;
    if (depth <= 256) {
      auto cf = CompoundFile::Open(file);
      // The change forces a rewrite, so the nested storages pass through our writer too; a commit
      // without changes would leave gsf's file as it is.
      cf->WriteStream("Settings", "s");
      cf->Commit();
      auto copy = CompoundFile::CreateInMemory();
      cf->CopyTo(*copy);
      EXPECT_EQ(copy->ElementNames(), (std::vector<std::string>{"n200", "Settings"}));
      cf.reset();
      bool leaf = false;
      for (const auto& e : PeerDump("olefile-dump", file, dir).elements)
        leaf |= e.path.size() > 5 && e.path.ends_with("/d/Leaf") && e.data == "leaf";
      EXPECT_TRUE(leaf);
    } else {
      EXPECT_EQ(OpenKind(file), Kind::Unsupported);
    }
  }
}

// --- behaviour ---------------------------------------------------------------------

TEST(CompoundFile, ElementsComeInTheFormatsNameOrder) {
  auto cf = CompoundFile::CreateInMemory();
  for (const char* name : {"Settings", "b", "ab", "A", "Zz", "a1", "CF1A", "CF2", "zzz", "History"}) cf->WriteStream(name, name);
  // Shorter names come first, and names of one length compare without regard to case: a1, ab, Zz
  // go as A1, AB, ZZ, and CF2 precedes CF1A for its length.
  const std::vector<std::string> expected = {"A", "b", "a1", "ab", "Zz", "CF2", "zzz", "CF1A", "History", "Settings"};
  EXPECT_EQ(cf->ElementNames(), expected);
  cf->Commit();
  // The order is checked again after a round trip, where it has to come from the stored tree.
  EXPECT_EQ(CompoundFile::OpenMemory(cf->ToBytes())->ElementNames(), expected);
}

TEST(CompoundFile, StreamsAreReplacedAndDeletedByNameIgnoringCase) {
  TempDir dir;
  const std::string file = dir / "opts.dat";
  {
    auto cf = CompoundFile::Create(file);
    cf->WriteStream("Settings", Pattern(10000, 1));  // regular sectors
    cf->WriteStream("Other", "x");
  }
  {
    auto cf = CompoundFile::Open(file);
    EXPECT_EQ(cf->StreamSize("SETTINGS"), 10000u);
    cf->WriteStream("settings", "small now");  // into the mini stream
    // Replacing takes over the new spelling, and being eight letters long it stays behind Other.
    EXPECT_EQ(cf->ElementNames(), (std::vector<std::string>{"Other", "settings"}));
    cf->Commit();
    cf->WriteStream("Settings", Pattern(5000, 2));  // and back out of it
    EXPECT_FALSE(cf->DeleteElement("Missing"));
    EXPECT_TRUE(cf->DeleteElement("OTHER"));
  }
  auto cf = CompoundFile::Open(file, true);
  EXPECT_EQ(cf->ElementNames(), std::vector<std::string>{"Settings"});
  EXPECT_TRUE(cf->ReadStream("Settings") == Pattern(5000, 2));
  EXPECT_FALSE(cf->StreamExists("Other"));
  EXPECT_FALSE(cf->ElementTypeOf("Other").has_value());
  try {
    cf->StreamSize("Other");
    FAIL();
  } catch (const CompoundFileError& e) {
    EXPECT_EQ(e.Kind(), Kind::NoSuchElement);
  }
  EXPECT_THROW(cf->ReadStream("Other"), CompoundFileError);
}

TEST(CompoundFile, RefusesNamesTheFormatCannotHold) {
  auto cf = CompoundFile::CreateInMemory();
  // The length is given for the name with a zero byte, as it would otherwise end at the zero. 32
  // letters is one over the limit; the last two names are broken UTF-8.
  for (std::string bad : {std::string(""), std::string(32, 'a'), std::string("a/b"), std::string("a\\b"), std::string("a:b"),
                          std::string("a!b"), std::string("a\0b", 3), std::string("\xff\xfe"), std::string("\xc3")}) {
    try {
      cf->WriteStream(bad, "x");
      ADD_FAILURE() << "stored " << bad;
    } catch (const CompoundFileError& e) {
      EXPECT_EQ(e.Kind(), Kind::InvalidName);
    }
    // Only storing complains about a bad name; looking it up or deleting it just finds nothing.
    EXPECT_FALSE(cf->DeleteElement(bad));
    EXPECT_FALSE(cf->StreamExists(bad));
  }
  // 31 UTF-16 units is the limit, however many bytes they take in UTF-8.
  std::string longest;
  // Each pass adds a two-byte letter that is one UTF-16 unit, giving 62 bytes but exactly 31
  // units.
  for (int i = 0; i < 31; ++i) longest += "\xc3\xa9";
  cf->WriteStream(longest, "ok");
  EXPECT_EQ(cf->ReadStream(longest), "ok");
  EXPECT_TRUE(cf->ElementNames().size() == 1);
}

TEST(CompoundFile, StateBitsChangeOnlyTheSelectedBits) {
  TempDir dir;
  const std::string file = dir / "s.ftp";
  {
    auto cf = CompoundFile::Create(file);
    EXPECT_EQ(cf->StateBits(), 0u);
    cf->SetStateBits(0xF0F0);
    // The second argument selects the bits to change: 0xF0F0 becomes 0xF0F1 here, and clearing bit
    // 0 later brings 0xF0F0 back.
    cf->SetStateBits(1, 1);
  }
  {
    auto cf = CompoundFile::Open(file);
    EXPECT_EQ(cf->StateBits(), 0xF0F1u);
    cf->SetStateBits(0, 1);
    // A change of bits alone counts as a modification, so destroying cf writes it.
    EXPECT_TRUE(cf->Modified());
  }
  EXPECT_EQ(CompoundFile::Open(file, true)->StateBits(), 0xF0F0u);
  TempDir d2;
  EXPECT_EQ(PeerDump("olefile-dump", file, d2).bits, std::to_string(0xF0F0));
}

TEST(CompoundFile, CreateMakesAnEmptyFileButLeavesExistingContentAlone) {
  TempDir dir;
  const std::string file = dir / "new.ftp";
  // The temporary is destroyed at the end of the statement, which writes an empty compound file.
  CompoundFile::Create(file);
  EXPECT_TRUE(CompoundFile::Open(file)->ElementNames().empty());
  EXPECT_TRUE(PeerDump("olefile-dump", file, dir).elements.empty());

  // An empty file is taken over; a non-empty one is not touched.
  const std::string empty = dir / "empty.ftp";
  WriteBytes(empty, "");
  CompoundFile::Create(empty)->WriteStream("A", "a");
  EXPECT_EQ(CompoundFile::Open(empty)->ReadStream("A"), "a");

  const std::string text = dir / "text.ftp";
  WriteBytes(text, "not a compound file");
  try {
    CompoundFile::Create(text);
    FAIL();
  } catch (const CompoundFileError& e) {
    EXPECT_EQ(e.Kind(), Kind::FileExists);
  }
  EXPECT_EQ(ReadFile(text), "not a compound file");

  try {
    CompoundFile::Create(dir / "no-such-folder/x.ftp");
    FAIL();
  } catch (const CompoundFileError& e) {
    EXPECT_EQ(e.Kind(), Kind::NotFound);
  }
  EXPECT_EQ(OpenKind(dir / "missing.ftp"), Kind::NotFound);
}

// A new file is written by its first commit only: created, filled and
// closed, it is written (and synced) once. Until then it is empty, which
// Create takes over again and readers take as holding nothing.
TEST(CompoundFile, CreateWritesTheFileAtTheFirstCommit) {
  TempDir dir;
  const std::string file = dir / "once.ftp";
  {
    auto cf = CompoundFile::Create(file);
    EXPECT_EQ(ReadFile(file), "");
    cf->WriteStream("A", "a");
    EXPECT_EQ(ReadFile(file), "");
    cf->Close();
  }
  EXPECT_EQ(CompoundFile::Open(file)->ReadStream("A"), "a");
  // Nothing written: an empty compound file all the same.
  const std::string bare = dir / "bare.ftp";
  CompoundFile::Create(bare);
  EXPECT_TRUE(CompoundFile::Open(bare)->ElementNames().empty());
}

TEST(CompoundFile, AnOpenFileIsExclusive) {
  TempDir dir;
  const std::string file = dir / "x.ftp";
  auto writer = CompoundFile::Create(file);
  // Both handles belong to one process, so the lock has to work between handles and not just
  // between processes.
  EXPECT_EQ(OpenKind(file), Kind::SharingViolation);
  try {
    CompoundFile::Open(file, true);
    FAIL();
  } catch (const CompoundFileError& e) {
    EXPECT_EQ(e.Kind(), Kind::SharingViolation);
  }
  // The lock moves with the new version of the file.
  writer->WriteStream("A", "a");
  writer->Commit();
  EXPECT_EQ(OpenKind(file), Kind::SharingViolation);
  writer->Close();
  writer.reset();

  // Readers share the file with each other, yet keep a writer out.
  auto r1 = CompoundFile::Open(file, true);
  auto r2 = CompoundFile::Open(file, true);
  EXPECT_EQ(r2->ReadStream("A"), "a");
  EXPECT_EQ(OpenKind(file), Kind::SharingViolation);
  try {
    r1->WriteStream("B", "b");
    FAIL();
  } catch (const CompoundFileError& e) {
    EXPECT_EQ(e.Kind(), Kind::ReadOnly);
  }
  EXPECT_THROW(r1->SetStateBits(1), CompoundFileError);
  EXPECT_THROW(r1->DeleteElement("A"), CompoundFileError);
}

TEST(CompoundFile, CommitReplacesTheFileInOneStepAndKeepsItsMode) {
  TempDir dir;
  const std::string file = dir / "m.ftp";
  // The large stream makes the file big, so that the size check below can show its sectors are
  // gone after the delete.
  CompoundFile::Create(file)->WriteStream("A", Pattern(100000, 1));
  chmod(file.c_str(), 0640);
  const std::string link = dir / "link.ftp";
  // The link's target is relative to its folder. A rename onto the link's own path would destroy
  // the link, so the file it points to must be the one replaced.
  ASSERT_EQ(symlink("m.ftp", link.c_str()), 0);
  {
    auto cf = CompoundFile::Open(link);
    EXPECT_TRUE(cf->DeleteElement("A"));
    cf->WriteStream("B", "b");
  }
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Removed data does not stay behind.
  EXPECT_LT(st.st_size, 4096);
  EXPECT_EQ(CompoundFile::Open(file)->ElementNames(), std::vector<std::string>{"B"});
  // Nothing but the two names is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST(CompoundFile, ChangesWaitForCommitCloseOrDestruction) {
  TempDir dir;
  const std::string file = dir / "c.ftp";
  auto cf = CompoundFile::Create(file);
  const std::string before = ReadFile(file);
  cf->WriteStream("A", "a");
  EXPECT_EQ(ReadFile(file), before);
  cf->Close();
  EXPECT_NE(ReadFile(file), before);
  // A closed object throws on use instead of showing its last contents.
  EXPECT_THROW(cf->ElementNames(), CompoundFileError);
  EXPECT_EQ(CompoundFile::Open(file)->ReadStream("A"), "a");

  // Nothing to commit: the file is not rewritten.
  struct stat st1, st2;
  stat(file.c_str(), &st1);
  CompoundFile::Open(file)->Commit();
  stat(file.c_str(), &st2);
  // A rewrite puts a new file in place, which has another inode number; the same number means that
  // no replacement took place.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
}

TEST(CompoundFile, CopyToMergesIntoAnotherFileOrWritesAFreshOne) {
  TempDir dir;
  const std::string a = dir / "a.ftp", b = dir / "b.ftp";
  {
    auto cf = CompoundFile::Create(a);
    cf->WriteStream("Settings", Pattern(6000, 1));
    cf->WriteStream("TQDefault", "queue");
    cf->SetStateBits(1);
  }
  {
    auto cf = CompoundFile::Create(b);
    cf->WriteStream("Settings", "old");
    cf->WriteStream("Keep", "kept");
  }
  {
    auto src = CompoundFile::Open(a, true);
    auto dst = CompoundFile::Open(b);
    // Names found in both are taken from the source, names only in the target stay, and the state
    // bits come along.
    src->CopyTo(*dst);
    src.reset();  // the copy no longer needs its source
    dst->Commit();
  }
  auto dst = CompoundFile::Open(b, true);
  EXPECT_EQ(dst->ElementNames(), (std::vector<std::string>{"Keep", "Settings", "TQDefault"}));
  EXPECT_TRUE(dst->ReadStream("Settings") == Pattern(6000, 1));
  EXPECT_EQ(dst->ReadStream("Keep"), "kept");
  EXPECT_EQ(dst->StateBits(), 1u);

  // A fresh copy replaces whatever is at the target, here a foreign file.
  const std::string packed = dir / "packed.tmp";
  WriteBytes(packed, "junk");
  CompoundFile::Open(a, true)->CopyTo(packed);
  auto p = CompoundFile::Open(packed, true);
  EXPECT_EQ(OurElements(*p), OurElements(*CompoundFile::Open(a, true)));
  EXPECT_EQ(p->StateBits(), 1u);

  auto self = CompoundFile::Open(a);
  // The target is the file the source itself has open, so copying onto it is refused.
  EXPECT_THROW(self->CopyTo(a), CompoundFileError);
}

// --- damaged and foreign files ------------------------------------------------------

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v;
  // memcpy allows offsets of any alignment. The format is little-endian and the bytes are used as
  // they lie, so Get32, Put32 and Put16 expect a little-endian machine; they do not check the
  // offset.
  memcpy(&v, s.data() + at, 4);
  return v;
}
void Put32(std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }
void Put16(std::string& s, size_t at, uint16_t v) { memcpy(&s[at], &v, 2); }

// A small file of ours with a regular and a mini stream. Its layout: the FAT
// in sector 0, the directory where the header says; entries 0 root, 1 "Big",
// 2 "Small" (the top of the root's tree).
std::string SampleFile() {
  auto cf = CompoundFile::CreateInMemory();
  cf->WriteStream("Big", Pattern(20000, 1));
  cf->WriteStream("Small", Pattern(300, 2));
  cf->Commit();
  return cf->ToBytes();
}
// Header field 48 is the first directory sector; sector n starts at 512 + n * 512, after the
// header. An entry is 128 bytes, so ids 0 to 3 lie in this sector, and larger ids would need the
// chain.
size_t EntryAt(const std::string& s, uint32_t id) { return 512 + size_t(Get32(s, 48)) * 512 + id * 128; }
// Holds for sectors 0 to 127, the ones that the FAT sector at 0 covers, with four bytes for each.
size_t FatAt(uint32_t sector) { return 512 + sector * 4; }

TEST(CompoundFileDamage, RefusedAndLeftUnchanged) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    Kind kind;
  };
  // Plain offsets are header fields, such as 44 for the FAT sector count and 76 for the number of
  // the first FAT sector. Within an entry, 64 is the name length in bytes, 66 the type, 72 the
  // right sibling, 76 the child, 116 the first sector and 120 the size. Cutting 700 bytes takes
  // the 480 unused ones after "Big" and 220 of its data. In the sibling loop, entry 1, which hangs
  // below entry 2, points back up to it.
  const std::vector<Case> cases = {
      {"text", [](std::string& s) { s = "Settings=1\r\nVersion=3\r\n"; }, Kind::NotCompoundFile},
      {"empty", [](std::string& s) { s.clear(); }, Kind::NotCompoundFile},
      {"wrong signature", [](std::string& s) { s[7] ^= 1; }, Kind::NotCompoundFile},
      {"cut in the header", [](std::string& s) { s.resize(300); }, Kind::Damaged},
      {"cut in half", [](std::string& s) { s.resize(s.size() / 2); }, Kind::Damaged},
      {"cut inside the big stream", [](std::string& s) { s.resize(s.size() - 700); }, Kind::Damaged},
      {"version 4", [](std::string& s) { Put16(s, 26, 4), Put16(s, 30, 12); }, Kind::Unsupported},
      {"unknown version", [](std::string& s) { Put16(s, 26, 7); }, Kind::Damaged},
      {"byte order", [](std::string& s) { Put16(s, 28, 0xFEFF); }, Kind::Damaged},
      {"sector size", [](std::string& s) { Put16(s, 30, 10); }, Kind::Damaged},
      {"huge FAT count", [](std::string& s) { Put32(s, 44, 0x7FFFFFFF); }, Kind::Damaged},
      {"FAT sector outside the file", [](std::string& s) { Put32(s, 76, 0x00100000); }, Kind::Damaged},
      {"FAT sector is free", [](std::string& s) { Put32(s, 76, 0xFFFFFFFF); }, Kind::Damaged},
      {"directory outside the file", [](std::string& s) { Put32(s, 48, 0x00200000); }, Kind::Damaged},
      {"directory chain loops", [](std::string& s) { Put32(s, FatAt(Get32(s, 48)), Get32(s, 48)); }, Kind::Damaged},
      {"root entry missing", [](std::string& s) { s[EntryAt(s, 0) + 66] = 1; }, Kind::Damaged},
      {"FAT cycle in a stream",
       [](std::string& s) {
         // The sixth sector leads back to the first, so the chain never reaches its 40 sectors
         // without repeating.
         uint32_t start = Get32(s, EntryAt(s, 1) + 116);
         Put32(s, FatAt(start + 5), start);
       },
       Kind::Damaged},
      {"FAT points outside the file",
       [](std::string& s) { Put32(s, FatAt(Get32(s, EntryAt(s, 1) + 116)), 0x00FFFFFF); }, Kind::Damaged},
      {"stream chain ends early",
       [](std::string& s) { Put32(s, FatAt(Get32(s, EntryAt(s, 1) + 116) + 3), 0xFFFFFFFE); }, Kind::Damaged},
      {"stream starts outside the file", [](std::string& s) { Put32(s, EntryAt(s, 1) + 116, 0x00100000); }, Kind::Damaged},
      {"stream starts on a FAT sector", [](std::string& s) { Put32(s, EntryAt(s, 1) + 116, 0); }, Kind::Damaged},
      {"stream larger than the file", [](std::string& s) { Put32(s, EntryAt(s, 1) + 120, 10000000); }, Kind::Damaged},
      {"mini stream outside the mini stream", [](std::string& s) { Put32(s, EntryAt(s, 2) + 116, 5000); },
       Kind::Damaged},
      {"mini stream larger than the mini stream", [](std::string& s) { Put32(s, EntryAt(s, 2) + 120, 4000); },
       Kind::Damaged},
      {"root's mini stream outside the file", [](std::string& s) { Put32(s, EntryAt(s, 0) + 116, 0x00100000); },
       Kind::Damaged},
      {"child outside the directory", [](std::string& s) { Put32(s, EntryAt(s, 0) + 76, 1000); }, Kind::Damaged},
      {"sibling outside the directory", [](std::string& s) { Put32(s, EntryAt(s, 2) + 72, 77); }, Kind::Damaged},
      {"sibling loop", [](std::string& s) { Put32(s, EntryAt(s, 1) + 72, 2); }, Kind::Damaged},
      {"sibling is the root", [](std::string& s) { Put32(s, EntryAt(s, 2) + 72, 0); }, Kind::Damaged},
      {"name length 255", [](std::string& s) { Put16(s, EntryAt(s, 1) + 64, 255); }, Kind::Damaged},
      {"name length 0", [](std::string& s) { Put16(s, EntryAt(s, 1) + 64, 0); }, Kind::Damaged},
      {"name not terminated", [](std::string& s) { Put16(s, EntryAt(s, 1) + 64, 4); }, Kind::Damaged},
      {"entry type unknown", [](std::string& s) { s[EntryAt(s, 1) + 66] = 7; }, Kind::Damaged},
      {"second root", [](std::string& s) { s[EntryAt(s, 1) + 66] = 5; }, Kind::Damaged},
      {"empty entry in the tree", [](std::string& s) { s[EntryAt(s, 1) + 66] = 0; }, Kind::Damaged},
      {"a stream runs through the short last sector",
       [](std::string& s) {
         // "Big" (40 sectors, the last one ending the file) visits that last
         // sector second, and the file is cut to what its end needs.
         const uint32_t start = Get32(s, EntryAt(s, 1) + 116), last = start + 39;
         // The chain becomes start, start + 39, then start + 1 to start + 38: still 40 sectors
         // with no repeat, so its length gives nothing away. Being second in line, the last sector
         // has to supply all 512 bytes but keeps only 32.
         Put32(s, FatAt(start), last);
         Put32(s, FatAt(last), start + 1);
         Put32(s, FatAt(last - 1), 0xFFFFFFFE);
         s.resize(s.size() - (512 - 20000 % 512));
       },
       Kind::Damaged},
      {"two elements of one name",
       [](std::string& s) {
         // "Small" becomes "big", equal to "Big" but for case.
         size_t e = EntryAt(s, 2);
         // UTF-16 with its closing zero, eight bytes in all, which is the length set below; the l
         // left over from "Small" lies beyond it.
         const char name[] = {'b', 0, 'i', 0, 'g', 0, 0, 0};
         memcpy(&s[e], name, sizeof name);
         Put16(s, e + 64, 8);
       },
       Kind::Damaged},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh sample, so damage does not add up.
    std::string bytes = SampleFile();
    c.damage(bytes);
    const std::string file = dir / "damaged.ftp";
    WriteBytes(file, bytes);
    EXPECT_EQ(OpenKind(file), c.kind);
    // Opened for writing, read-only and from memory, the bytes must be refused alike; the
    // read-only pass checks only that it throws.
    try {
      CompoundFile::Open(file, true);
      ADD_FAILURE() << "opened read-only";
    } catch (const CompoundFileError&) {
    }
    try {
      CompoundFile::OpenMemory(bytes);
      ADD_FAILURE() << "opened in memory";
    } catch (const CompoundFileError& e) {
      EXPECT_EQ(e.Kind(), c.kind) << e.what();
    }
    EXPECT_TRUE(ReadFile(file) == bytes);
    // A refused file keeps no lock.
    std::remove(file.c_str());
  }
}

// The format stores any 16-bit units in a name; a lone surrogate has no UTF-8
// form of its own, yet the element must be found again by the name it is listed by.
TEST(CompoundFile, ANameWithALoneSurrogateIsListedReadAndKept) {
  std::string bytes = SampleFile();
  // Only the first unit changes. The order goes by length first, so the five-unit name still
  // belongs after "Big" and the tree stays valid.
  Put16(bytes, EntryAt(bytes, 2), 0xD800);  // "Small" becomes "\xD800mall"
  auto cf = CompoundFile::OpenMemory(bytes);
  std::string name;
  for (const auto& e : cf->Elements())
    if (e.Name != "Big") name = e.Name;
  ASSERT_EQ(name.size(), 7u) << "three bytes for the surrogate, then \"mall\"";
  EXPECT_EQ(name.substr(3), "mall");
  EXPECT_TRUE(cf->StreamExists(name));
  EXPECT_EQ(cf->StreamSize(name), 300u);
  EXPECT_TRUE(cf->ReadStream(name) == Pattern(300, 2));
  cf->WriteStream(name, "new");
  cf->Commit();
  const std::string again = cf->ToBytes();
  auto back = CompoundFile::OpenMemory(again);
  EXPECT_EQ(back->ReadStream(name), "new");
  EXPECT_EQ(back->ElementNames().size(), 2u);
  // The list form of std::string keeps the zero bytes that a literal would end at; 0xD800 is
  // stored low byte first, as 00 D8.
  EXPECT_NE(again.find(std::string{'\0', '\xD8', 'm', '\0', 'a', '\0', 'l', '\0'}), std::string::npos) << "the unit is written back as it was";
}

// Some writers leave the last sector short; what a stream needs must be there.
TEST(CompoundFileDamage, AShortLastSectorIsReadWhenTheStreamFitsInIt) {
  const std::string bytes = SampleFile();
  const size_t unused = 512 - 20000 % 512;  // "Big" ends the file
  // 20000 bytes leave 32 in the last sector, so 480 can go; with one byte more cut off, the stream
  // lacks its last byte.
  auto cf = CompoundFile::OpenMemory(bytes.substr(0, bytes.size() - unused));
  EXPECT_TRUE(cf->ReadStream("Big") == Pattern(20000, 1));
  try {
    CompoundFile::OpenMemory(bytes.substr(0, bytes.size() - unused - 1));
    FAIL();
  } catch (const CompoundFileError& e) {
    EXPECT_EQ(e.Kind(), Kind::Damaged);
  }
}

TEST(CompoundFileDamage, OtherThingsInPlaceOfAFileAreRefused) {
  TempDir dir;
  const std::string folder = dir / "folder.ftp";
  fs::create_directory(folder);
  EXPECT_EQ(OpenKind(folder), Kind::NotCompoundFile);
  const std::string fifo = dir / "pipe.ftp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Must not wait for a writer.
  EXPECT_EQ(OpenKind(fifo), Kind::NotCompoundFile);
  // On Linux a plain read-only open of a FIFO waits for a writer, while one for reading and
  // writing does not, so the read-only case is worth trying by itself.
  EXPECT_THROW(CompoundFile::Open(fifo, true), CompoundFileError);
}

TEST(CompoundFileDamage, MessagesNameTheFile) {
  TempDir dir;
  const std::string file = dir / "named.ftp";
  WriteBytes(file, "plain text");
  try {
    CompoundFile::Open(file);
    FAIL();
  } catch (const CompoundFileError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
}

// Random damage: refused with an error, or opened with everything readable and
// the rewritten file equal in content.
TEST(CompoundFileDamage, RandomDamageNeverCrashes) {
  auto base = CompoundFile::CreateInMemory();
  // Sizes go from 0 to 8973; S5 to S9 exceed the 4096 cutoff, so mini and regular streams are both
  // exposed to damage.
  for (int i = 0; i < 12; ++i) base->WriteStream("S" + std::to_string(i), Pattern(size_t(i * 997 % 9000), uint32_t(i)));
  base->Commit();
  const std::string good = base->ToBytes();
  // The fixed seed gives the same damage on each run, so the round named in a failure can be
  // repeated.
  std::mt19937 rng(12345);
  int opened = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    int changes = 1 + int(rng() % 6);
    for (int k = 0; k < changes; ++k) {
      // Mostly the header, FAT and directory, where damage matters.
      size_t at = (rng() % 4 != 0) ? rng() % std::min<size_t>(bytes.size(), 2560) : rng() % bytes.size();
      // About three in four changes hit the first 2560 bytes, the header and four sectors. About
      // one write in three puts 0xFF, the byte that fills the marker for a free sector.
      bytes[at] = char(rng() % 3 == 0 ? 0xFF : rng());
    }
    // About one round in ten also cuts the file, down to nothing at the extreme.
    if (rng() % 10 == 0) bytes.resize(rng() % bytes.size());
    try {
      auto cf = CompoundFile::OpenMemory(bytes);
      std::vector<Element> seen;
      for (const auto& e : cf->Elements()) {
        std::string data = e.Type == ElementType::Stream ? cf->ReadStream(e.Name) : "";
        // A storage has to report size 0 here, since its data is left empty.
        ASSERT_EQ(data.size(), e.Size);
        seen.push_back(Element{e.Name, e.Type == ElementType::Storage, data});
      }
      auto again = CompoundFile::OpenMemory(cf->ToBytes());
      ASSERT_EQ(OurElements(*again), seen) << "round " << round;
      // Counts the rounds that passed everything, so a reader that refused each round would fail
      // the check at the end.
      ++opened;
    } catch (const CompoundFileError&) {
    }
  }
  EXPECT_GT(opened, 0);  // some damage falls where it does no harm
}

}  // namespace
}  // namespace ferlo::platform
