// The listing parsers: real servers' listings and written fixtures of the
// other layouts, the edge cases of each layout, hostile names, and inputs that
// must neither crash nor take more than linear time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ftp/folder.h"
#include "ftp/listing_parsers.h"

namespace ferlo::test {
namespace {

// The directory is reached from FERLO_TEST_PEERS, one level up. The trailing slash matters,
// because callers append a bare file name to this string.
const std::string kFixtures = std::string(FERLO_TEST_PEERS) + "/../fixtures/listings/";

// Binary mode keeps the CR LF pairs of a listing as they were captured. A file that can't be
// opened reads as an empty string rather than an error, so a caller has to check for emptiness
// itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text stops at minutes, so seconds are rounded away: 01:02:03 prints as 01:02. Using floor
// instead of a plain cast keeps the time-of-day fraction non-negative for dates before the epoch
// too.
std::string DateText(double value) {
  // Days since 1899-12-30 to a civil date, as the tool prints it.
  int64_t days = static_cast<int64_t>(std::floor(value));
  // Rounding is needed because most times have no exact binary fraction: 10:30 may come out a hair
  // below 630 minutes, and truncating would print 10:29.
  int64_t minutes = std::llround((value - static_cast<double>(days)) * 1440.0);
  // Rounding can reach a full day, as 23:59:40 does. It must then become 00:00 of the next day,
  // not 24:00.
  if (minutes >= 1440) {
    ++days;
    minutes -= 1440;
  }
  // 25569 is the day number of 1970-01-01 in this count, and 719468 moves the origin on to
  // 0000-03-01. Years that start in March put the leap day last, so month lengths follow one
  // formula. For 2020-01-01 the value is 43831 and z becomes 737730.
  int64_t z = days - 25569 + 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down, since C++ rounds towards zero. 737730 gives era 5 and leaves doe at 7245.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so the last day of a leap year isn't counted
  // into the next. With doe 7245 this is (7245 - 4) / 365 = 19, and doy below becomes 7245 - 6939
  // = 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so doy 306 gives 1532 / 153 = 10, which is January. The day is
  // then 306 - 306 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, hence the extra one: 19 + 5 * 400
  // + 1 = 2020.
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", y, m, d, static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return buf;
}

// Every entry the folder would keep, one tab-separated line each.
std::vector<std::string> Parse(const std::string& listing, TServerType type, char separator = '/') {
  std::vector<std::string> rows;
  // Goes through the whole-buffer entry point and not a single line parser, so the rows also
  // reflect the filtering of names and the cutting of links.
  ParseListingBuffer(listing.c_str(), type, separator,
                     [&](std::string_view name, TItemAttributes attributes, std::string_view group,
                         std::string_view owner, double date, int64_t size) {
                       char attr[8];
                       std::snprintf(attr, sizeof attr, "%04X", static_cast<unsigned>(attributes));
                       // The callback receives group before owner, but the row prints owner first.
                       // The .expected files and the Expected strings depend on this column order
                       // and on four-digit hex attributes.
                       rows.push_back(std::string(name) + "\t" + std::to_string(size) + "\t" + DateText(date) + "\t" +
                                      attr + "\t" + std::string(owner) + "\t" + std::string(group));
                     });
  return rows;
}

// A final newline adds no empty row, but a CR would stay on the line and break the comparison, so
// .expected files need plain LF endings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Unix listings omit the year of recent files, so the result depends on the current date. Pinning
// it makes expectations repeatable, and TearDown passes zeros so that the pinned date doesn't leak
// into other tests.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override { SetListingToday(2026, 12, 18); }
  void TearDown() override { SetListingToday(0, 0, 0); }
};

// ---------------------------------------------------------------------------
// Whole listings: vsftpd's and pyftpdlib's own output captured on loopback
// (5 GB file, blank and non-ASCII names, a link, a folder, an old file, and
// LIST -a with its dot folders), and fixtures of the other layouts.

struct FixtureCase {
  // Base name without extension: ".txt" holds the listing and ".expected" the rows it must give.
  const char* File;
  TServerType Type;
};

class ListingFixture : public ListingTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(ListingFixture, GivesTheEntriesItMust) {
  const std::string base = kFixtures + GetParam().File;
  const std::string listing = ReadAll(base + ".txt");
  // Without this, a wrong path would read as empty on both sides and the comparison below would
  // pass.
  ASSERT_FALSE(listing.empty()) << base;
  EXPECT_EQ(Parse(listing, GetParam().Type), Lines(ReadAll(base + ".expected")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ListingFixture,
                         ::testing::Values(FixtureCase{"vsftpd_unix", stUNIX}, FixtureCase{"vsftpd_unix_all", stUNIX},
                                           FixtureCase{"pyftpdlib_unix", stUNIX},
                                           FixtureCase{"iis_dos", stMicrosoftNT}, FixtureCase{"vm_cms", stIBM_VM},
                                           FixtureCase{"vms", stVMS_UCX}, FixtureCase{"vms", stVMSMultiNet},
                                           FixtureCase{"mvs_datasets", stIBM_MVS},
                                           FixtureCase{"mvs_members", stIBM_MVS}, FixtureCase{"os2", stIBM_OS2},
                                           FixtureCase{"os2", stIBM_OS2_Warp}, FixtureCase{"os2", stOS2200}),
                         [](const auto& info) {
                           // The type number is part of the name because "vms" and "os2" run under
                           // several server types, and gtest requires distinct names within a
                           // suite.
                           return std::string(info.param.File) + "_" + std::to_string(info.param.Type);
                         });

// ---------------------------------------------------------------------------
// Single lines: the edge cases of each layout. An empty expectation means no entry.

struct LineCase {
  // Becomes the gtest case name, so it must be unique in the table and hold no blanks or
  // punctuation.
  const char* Name;
  TServerType Type;
  int Year, Month, Day;  // today
  // May hold several physical lines, as when VMS puts a long name on a line of its own, but should
  // give one entry at most.
  const char* Line;
  const char* Expected;
};

class ListingLine : public ListingTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ListingLine, Parses) {
  const LineCase& c = GetParam();
  // Replaces the date set by the fixture, since the year rule is tested on both sides of a new
  // year.
  SetListingToday(c.Year, c.Month, c.Day);
  const std::vector<std::string> rows = Parse(c.Line, c.Type);
  if (*c.Expected == 0) {
    // rows.front() is evaluated only when the expectation fails, so it is never called on an empty
    // vector.
    EXPECT_TRUE(rows.empty()) << rows.front();
  } else {
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.Expected);
  }
}

// In the attributes, bit 0 is folder, bit 1 is link, and the permissions follow from bit 2:
// rw-r--r-- gives 012C. A date without a year takes the current one unless that puts it after
// today: on 10 March 2026, Mar 10 stays in 2026 and Mar 11 becomes 2025. VMS sizes are blocks of
// 512 bytes, so 2/3 gives 1024. Two-digit DOS years turn at 80: 80 is 1980, 79 is 2079.
const LineCase kLines[] = {
    {"Total", stUNIX, 2026, 3, 10, "total 12\r\n", ""},
    {"DotFolders", stUNIX, 2026, 3, 10,
     "drwxr-xr-x 2 a b 4096 Mar 01 10:00 .\r\ndrwxr-xr-x 2 a b 4096 Mar 01 10:00 ..\r\n", ""},
    {"LinkCutAndFolder", stUNIX, 2026, 3, 10, "lrwxrwxrwx 1 root root 7 Jan 01  2020 lib -> usr/lib\n",
     "lib\t7\t2020-01-01 00:00\t07FF\troot\troot"},
    {"NoGroupColumn", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 owner 1234 Jan 01 12:00 name\n",
     "name\t1234\t2026-01-01 12:00\t012C\towner\t1234"},
    {"DecemberListedInMarch", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 5 Dec 25 10:30 x\n",
     "x\t5\t2025-12-25 10:30\t012C\ta\tb"},
    {"DecemberListedInJanuary", stUNIX, 2027, 1, 2, "-rw-r--r-- 1 a b 5 Dec 31 23:59 x\n",
     "x\t5\t2026-12-31 23:59\t012C\ta\tb"},
    {"TodayKeepsTheYear", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 5 Mar 10 08:00 x\n",
     "x\t5\t2026-03-10 08:00\t012C\ta\tb"},
    {"TomorrowIsLastYear", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 5 Mar 11 08:00 x\n",
     "x\t5\t2025-03-11 08:00\t012C\ta\tb"},
    {"SizeAbove32Bits", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 5368709120 Jan 05  2026 big\n",
     "big\t5368709120\t2026-01-05 00:00\t012C\ta\tb"},
    {"SizeBeyond64Bits", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 99999999999999999999 Jan 05  2026 big\n",
     "big\t0\t2026-01-05 00:00\t012C\ta\tb"},
    {"UnparseableDate", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 5 Jan 40 12:00 x\n",
     "x\t5\t2026-01-01 00:00\t012C\ta\tb"},
    {"SetUidAndStickyGiveNothing", stUNIX, 2026, 3, 10, "-rwsr-xr-t 1 a b 5 Jan 01  2020 x\n",
     "x\t5\t2020-01-01 00:00\t01AC\ta\tb"},
    {"BlanksInName", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 5 Jan 01  2020 two  blanks \n",
     "two  blanks \t5\t2020-01-01 00:00\t012C\ta\tb"},
    {"BracketOwner", stUNIX, 2026, 3, 10, "-rw-r--r-- [RWCEAFMS] 1234 Jan 01 12:00 f\n",
     "f\t1234\t2026-01-01 12:00\t012C\t\t"},
    {"ChineseMonthWithTime", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 ftp ftp 5 3\xD4\xC2 15 10:20 name\n",
     "name\t5\t2025-03-15 10:20\t012C\tftp\tftp"},
    {"ChineseMonthWithYear", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 ftp ftp 5 2019 3\xD4\xC2 15 name\n",
     "name\t5\t2019-03-15 00:00\t012C\tftp\tftp"},
    {"ChineseMonthInAName", stUNIX, 2026, 3, 10, "-rw-r--r-- 1 a b 5 Jan 01 10:20 3\xD4\xC2.txt\n",
     "3\xD4\xC2.txt\t5\t2026-01-01 10:20\t012C\ta\tb"},
    {"DOSNoon", stMicrosoftNT, 2026, 3, 10, "01-02-80  12:15PM                 5 a\r\n",
     "a\t5\t1980-01-02 12:15\t0000\t\t"},
    {"DOSAfternoon", stMicrosoftNT, 2026, 3, 10, "01-02-79  01:15PM                 5 a\r\n",
     "a\t5\t2079-01-02 13:15\t0000\t\t"},
    {"DOSMidnight", stMicrosoftNT, 2026, 3, 10, "01-02-80  12:05AM                 5 a\r\n",
     "a\t5\t1980-01-02 00:05\t0000\t\t"},
    {"DOSFolder", stMicrosoftNT, 2026, 3, 10, "01-02-03  10:00AM       <DIR>          my dir\r\n",
     "my dir\t0\t2003-01-02 10:00\t0001\t\t"},
    {"DOSFallsBackToUnix", stMicrosoftNT, 2026, 3, 10, "-rw-r--r-- 1 a b 5 Jan 01  2020 x\n",
     "x\t5\t2020-01-01 00:00\t012C\ta\tb"},
    {"VMSTotal", stVMS_UCX, 2026, 3, 10, "Total of 3 files, 11/18 blocks.\r\n", ""},
    {"VMSTwoLines", stVMS_UCX, 2026, 3, 10,
     "LONG_NAME.TXT;3\r\n        2/3   1-MAR-2020 01:02:03 [A] (RWED)\r\n", "LONG_NAME.TXT\t1024\t2020-03-01 01:02\t0000\t\t"},
    {"VMSFolder", stVMSMultiNet, 2026, 3, 10, "TOOLS.DIR;1   1/3   1-MAR-2020 01:02:03 [A] (RWED)\r\n",
     "TOOLS\t512\t2020-03-01 01:02\t0001\t\t"},
    {"MVSHeaderOnly", stIBM_MVS, 2026, 3, 10, "Volume Unit Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname\r\n", ""},
    {"MVSTwoDigitYear", stIBM_MVS, 2026, 3, 10,
     "heading\r\nV1 3390 12/31/98 1 1 FB 80 800 PS A.B\r\n", "A.B\t800\t1998-12-31 00:00\t0000\t\t"},
    {"OS2NoDate", stIBM_OS2, 2026, 3, 10, "   5  A  nodate  x\r\n", ""},
    {"VMShort", stIBM_VM, 2026, 3, 10, "PROFILE EXEC V 72\r\n", ""},
};

INSTANTIATE_TEST_SUITE_P(EdgeCases, ListingLine, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.Name); });

// The parser itself passes the link's whole name part; the folder cuts it.
TEST_F(ListingTest, UnixParserPassesTheWholeLinkName) {
  // There is no line ending here, so the parser has to stop at the terminating zero, which the
  // cursor check at the end confirms.
  const char* text = "lrwxrwxrwx 1 root root 7 Jan 01  2020 lib -> usr/lib";
  std::string name;
  TItemAttributes attributes = 0;
  // The callback is a plain function pointer and can't capture, so results travel through this
  // array. Its order must match the casts in the lambda.
  void* data[2] = {&name, &attributes};
  const char* cursor = text;
  GetParser(stUNIX);
  ParseUnixLine(
      cursor,
      [](void* d, std::string_view n, TItemAttributes a, std::string_view, std::string_view, double, int64_t) {
        auto** p = static_cast<void**>(d);
        *static_cast<std::string*>(p[0]) = std::string(n);
        *static_cast<TItemAttributes*>(p[1]) = a;
      },
      data);
  EXPECT_EQ(name, "lib -> usr/lib");
  // The folder bit is absent at this level, while the same kind of line through Parse gives 07FF,
  // with both bits set.
  EXPECT_EQ(attributes & ItemAttributeBit(iaFolder), 0);
  EXPECT_NE(attributes & ItemAttributeBit(iaLink), 0);
  EXPECT_EQ(*cursor, 0);
}

// A VMS name line at the end of one listing must not join the next listing.
TEST_F(ListingTest, VMSNameLineDoesNotCarryIntoTheNextListing) {
  // The name waits for a second line with size and date, which never comes, so nothing is reported
  // and the name must be forgotten.
  EXPECT_TRUE(Parse("FIRST.TXT;1\r\n", stVMS_UCX).empty());
  EXPECT_EQ(Parse("B.TXT;1   1/3   1-MAR-2020 01:02:03 [A] (RWED)\r\n", stVMS_UCX),
            std::vector<std::string>{"B.TXT\t512\t2020-03-01 01:02\t0000\t\t"});
}

// Names that would leave the folder or end a command line are dropped.
TEST_F(ListingTest, HostileNamesAreDropped) {
  const std::string listing =
      "-rw-r--r-- 1 a b 5 Jan 01  2020 .\n"
      "-rw-r--r-- 1 a b 5 Jan 01  2020 ..\n"
      "-rw-r--r-- 1 a b 5 Jan 01  2020 ../../etc/passwd\n"
      "drwxr-xr-x 1 a b 5 Jan 01  2020 a/b\n"
      "lrwxrwxrwx 1 a b 5 Jan 01  2020 .. -> /\n"
      "lrwxrwxrwx 1 a b 5 Jan 01  2020  -> /etc\n"
      "-rw-r--r-- 1 a b 5 Jan 01  2020 back\\slash\n"
      "-rw-r--r-- 1 a b 5 Jan 01  2020 ok\n";
  // With "/" as separator a backslash is an ordinary character in a name, so that entry stays.
  EXPECT_EQ(Parse(listing, stUNIX), (std::vector<std::string>{"back\\slash\t5\t2020-01-01 00:00\t012C\ta\tb",
                                                              "ok\t5\t2020-01-01 00:00\t012C\ta\tb"}));
  // On a site whose separator is "\", that one leaves the folder too; "/"
  // always does on this side.
  EXPECT_EQ(Parse(listing, stUNIX, '\\'), std::vector<std::string>{"ok\t5\t2020-01-01 00:00\t012C\ta\tb"});
  // The length is given explicitly because the last name contains a zero byte, at which a length
  // taken from the C string would stop.
  for (const char* bad : {"a\rb", "a\nb", "x\0y"}) {
    std::string_view name(bad, 3);
    TItemAttributes attributes = 0;
    EXPECT_FALSE(AcceptListingEntry(name, attributes, '/'));
  }
}

// A listing of an unknown layout gives no entries, and no error.
TEST_F(ListingTest, UnknownLayoutGivesNothing) {
  const std::string text = "Hello, this is not a listing.\r\nNor is this\r\n\r\n12345\r\n";
  // Runs the same text through each layout's parser. The type number is printed on failure to tell
  // which one accepted a line.
  for (int t = 0; t < ServerTypeCount; ++t) EXPECT_TRUE(Parse(text, static_cast<TServerType>(t)).empty()) << t;
}

TEST_F(ListingTest, ParserOfEveryServerType) {
  for (int t = 0; t < ServerTypeCount; ++t) {
    const auto type = static_cast<TServerType>(t);
    // Unix is the default, and only the types named below differ. A new server type with its own
    // parser needs a line here, or this test fails.
    TListingParser expected = ParseUnixLine;
    if (type == stIBM_VM) expected = ParseVMLine;
    if (type == stVMSMultiNet || type == stVMS_UCX) expected = ParseVMSLine;
    if (type == stMicrosoftNT) expected = ParseDOSLine;
    if (type == stIBM_MVS) expected = ParseMVSLine;
    if (type == stIBM_OS2_Warp || type == stOS2200 || type == stIBM_OS2) expected = ParseOS2Line;
    EXPECT_EQ(GetParser(type), expected) << ServerTypeDisplayName(type);
  }
}

// Text around the digits is tolerated, but a comma inside them makes the result 0. A number too
// large for the result type also gives 0 and is not clamped: 2147483648 is 0 as Int but intact as
// Size. A minus sign counts for Int only.
TEST(ListingNumbers, LooseNumbers) {
  struct Case {
    const char* Text;
    int32_t Int;
    int64_t Size;
  } cases[] = {{"123", 123, 123},
               {"  42", 42, 42},
               {"-7", -7, 0},
               {"12K", 12, 12},
               {"x9y", 9, 9},
               {"1,234", 0, 0},
               {"2147483647", 2147483647, 2147483647},
               {"2147483648", 0, 2147483648},
               {"5368709120", 0, 5368709120},
               {"99999999999999999999", 0, 0},
               {"", 0, 0},
               {"abc", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IntLoose(c.Text), c.Int);
    EXPECT_EQ(SizeLoose(c.Text), c.Size);
  }
  EXPECT_EQ(MonthFromName("JAN"), 1);
  EXPECT_EQ(MonthFromName("DEC"), 12);
  // An unknown name falls back to January, so the result is still a usable month.
  EXPECT_EQ(MonthFromName("XYZ"), 1);
}

TEST(ListingNumbers, ModesAndAttributes) {
  // Modes are decimal integers whose digits look octal: 755, not 0755. The permission bits start
  // at bit 2 with the owner lowest: 0x5BC shifted right by 2 is 101 101 111 in binary, which read
  // from the right is 7, 5, 5.
  const TItemAttributes rwxrxrx = 0x5BC;  // rwxr-xr-x without the folder bit
  EXPECT_EQ(AttributesToMode(rwxrxrx), 755);
  EXPECT_EQ(ModeToAttributes(755), rwxrxrx);
  EXPECT_EQ(AttributesToMode(ModeToAttributes(640)), 640);
  // Folder and link bits lie outside the permissions and must not show up in the mode.
  EXPECT_EQ(AttributesToMode(ItemAttributeBit(iaFolder) | ItemAttributeBit(iaLink)), 0);
  EXPECT_EQ(ModeToAttributes(0), 0);
}

// Bounded work: a long line without an end, and many lines of each layout.
TEST_F(ListingTest, HugeInputsEndAndStayLinear) {
  std::string line(10 * 1024 * 1024, 'a');
  // Blanks at each seventh position give the parsers over a million short columns to walk through,
  // still on one line.
  for (size_t i = 0; i < line.size(); i += 7) line[i] = ' ';
  // One server type for each of the six parsers is enough, as the other types share them.
  for (int t : {stUNIX, stMicrosoftNT, stIBM_VM, stVMS_UCX, stIBM_MVS, stIBM_OS2}) {
    SCOPED_TRACE(t);
    std::vector<std::string> rows = Parse(line, static_cast<TServerType>(t));
    EXPECT_LE(rows.size(), 1u);
  }
  // One-column VMS name lines, each carried to the next: the carried line
  // must stay one line long, or this is quadratic.
  std::string names;
  // The names come to about 2.9 MB. If each line were joined to all those before it, the parser
  // would copy about 1.4 MB on average for each of the 200000 lines.
  for (int i = 0; i < 200000; ++i) names += "N" + std::to_string(i) + ".TXT;1\r\n";
  // No line carries a size and date, so not one name becomes an entry.
  EXPECT_TRUE(Parse(names, stVMS_UCX).empty());
}

}  // namespace
}  // namespace ferlo::test
