/*
 * Checks how the options object starts with defaults, loads from and saves to a compound file, and
 * how its parts behave in use. Some tests hold their own object through Open; others go through
 * the process-wide GlobalOptions, where SetOptionsFileName picks the file, the first use works on
 * it and GlobalOptionsShutdown ends it. Loading is tested with hand-built property bytes packed
 * into the "Settings" stream, saving by unpacking that stream and searching it for encoded names.
 * Message boxes and sounds are caught by hooks, which are process-wide and so must be put back.
 * Several tests switch auto save off before their object is freed.
 */
#include "storage/global_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/compound_file.h"
#include "platform/files.h"
#include "platform/hooks.h"
#include "rtl/exception_report.h"
#include "rtl/library_info.h"
#include "rtl/stream.h"
#include "storage/codec.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information_defaults.h"
#include "storage/site_store.h"
#include "support/temp_dir.h"
#include "support/storage_helpers.h"

namespace ferlo {
namespace {

using test::Name;
using test::Compressed;
using test::Decompressed;

using Options = std::unique_ptr<TGlobalOptions, void (*)(TInformationStorage*)>;
// The returned pointer ends the object through TInformationStorage::Free instead of delete, so its
// lifetime follows the scope of the test's variable.
Options Open(const std::string& file) {
  return Options(TInformationStorage::Create<TGlobalOptions>(file), &TInformationStorage::Free);
}

// Encodes a short string value as the tag 06, one length byte and the text: "Mine" becomes 06 04
// 4D 69 6E 65. The length has a single byte, so the text must not exceed 255 bytes.
std::string Str(const std::string& s) { return "\x06" + std::string(1, static_cast<char>(s.size())) + s; }

// Returns the property bytes after unpacking, so that tests can search for encoded names in what
// really reached the disk.
std::string StoredSettings(const std::string& file) {
  return Decompressed(platform::CompoundFile::Open(file, true)->ReadStream("Settings"));
}

// Wraps the given entries the way the loader expects them: a Version entry in front, a zero byte
// to close the list, then compression. Entries must be complete name and value pairs without a
// closing zero of their own.
void WriteSettingsFile(const std::string& file, const std::string& entries) {
  auto cf = platform::CompoundFile::Create(file);
  cf->WriteStream("Settings", Compressed(Name("Version") + "\x02\x03" + entries + std::string(1, '\0')));
  cf->Commit();
}

// Gives each test a fresh folder, a file name inside it that does not exist yet, and a record of
// the exceptions reported while it runs.
class GlobalOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "options.cfg";
    SetExceptionReportHook([this](const std::string&, const std::string& m) { reports_.push_back(m); });
  }
  void TearDown() override {
    // The shutdown may still write the options file and report errors, so it runs while the folder
    // and the hook are in place. The hook captures this and has to be gone before the fixture is
    // destroyed.
    GlobalOptionsShutdown();
    SetExceptionReportHook(nullptr);
  }
  test::TempDir dir_;
  std::string file_;
  // Messages passed to the exception report hook. Loading tests expect this to stay empty, which
  // shows that no error was swallowed on the way.
  std::vector<std::string> reports_;
};

TEST_F(GlobalOptionsTest, ANewObjectHoldsTheDefaults) {
  {
    Options o = Open(file_);
    EXPECT_EQ(o->ProxyItems().Count(), 5);
    EXPECT_EQ(o->ASCIIFiles().Count(), 24);
    EXPECT_EQ(o->ViewableFiles().Count(), 18);
    EXPECT_EQ(o->AnonymousEmail, PlaceholderAnonymousEmail);
    EXPECT_EQ(o->QueueItemsToKeep, AllQueueItemsToKeep);
    // Sets of enum values are kept as bit masks, one bit per ordinal.
    EXPECT_EQ(o->ActionsToUseTempFolderFor, (1u << daView) | (1u << daEdit) | (1u << daOpen));
    EXPECT_EQ(o->ClipboardMonitorOptions().Protocols, (TInternetProtocols{ipFTP, ipHTTP}));
    // The length is given because the value contains zero bytes; built from the bare literal, the
    // string would end after four bytes.
    EXPECT_EQ(o->DefaultServerColumnIndexes(), std::string("\x03\x04\x05\x06\0\0\0\0\0", 9));
    EXPECT_EQ(o->FileSearchOptions().ColumnOrderStr(), std::string("\x02\x03\x04\x05\0\0\0\0\0", 9));
    EXPECT_EQ(o->ConfirmationsToHide, 0);
    EXPECT_EQ(o->BrowseFileOpenDlgSplitterSize, -1);
    EXPECT_EQ(o->ListViewOptions().ThumbnailSpacingY, 24);
    EXPECT_EQ(o->MainOptions().LeftViewWidth, 1024);
    EXPECT_EQ(o->CollisionOptionsUpload().SmallerSameAge, caResume);
    EXPECT_EQ(o->SessionManagerOptions().ViewStyle, vsReport);
    EXPECT_EQ(o->ResumableFiles, rfAll);
    EXPECT_TRUE(o->ClearQueueOnDisconnect);
    EXPECT_TRUE(o->IsASCIIFile("/x/index.HTML"));
    EXPECT_TRUE(o->IsASCIIFile("a.php5"));
    EXPECT_FALSE(o->IsASCIIFile("a.zip"));
    // Unchanged options are not written at the end (see
    // OnlyAChangedOptionWritesTheFile); saved, the defaults store so.
    o->Save();
  }
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string s = StoredSettings(file_);
  // A property equal to its default is left out of the stream, so these names must not appear. The
  // collection and the string list checked below are written even when they hold just the
  // defaults.
  for (const char* absent : {"AnonymousEmail", "DefaultServerColumnIndexes", "Confirmations", "ColumnOrderStr",
                             "BrowseFileOpenDlgSplitterSize", "ClickMode"})
    EXPECT_EQ(s.find(Name(absent)), std::string::npos) << absent;
  EXPECT_NE(s.find(Name("ProxyItems") + "\x0E"), std::string::npos);
  EXPECT_NE(s.find(Name("ASCIIFiles.Strings")), std::string::npos);
}

TEST_F(GlobalOptionsTest, AWrittenFileReadsBackTheSame) {
  std::string written;
  // The file has to exist, because loading drops history entries whose file is missing and the
  // comparison below would then fail.
  const std::string history = dir_ / "site.ftp";
  std::ofstream(history) << "x";
  {
    // The inner scope frees the first object before the file is opened again, so the second object
    // can get its values only from disk.
    Options o = Open(file_);
    o->AnonymousEmail = "me@example.org";
    o->ConfirmationsToHide = (1u << cmQuit) | (1u << cmDelete);
    o->CompletionActions = 1u << caRebootPC;
    o->DefaultTransferMode = tmBinary;
    o->BrowseFileSaveDlgShowTree = true;
    o->BrowseFileSaveDlgSplitterSize = 250;
    o->LocalDoubleClickAction = daEdit;
    TApplicationItem* app = o->Applications().AddItem();
    app->SetDisplayName("Editor");
    app->Options().Path = "/usr/bin/editor";
    app->Options().UseDDE = true;
    app->Options().SetDDEAppNotRunning("/usr/bin/editor-start");
    TMaskedAppItem* view = o->AppsForViewing().AddItem();
    view->SetDisplayName("Editor");
    view->Mask = "*.txt;*.log";
    o->ASCIIFiles().FromVector({"*.only"});
    TBrowserItem* b = o->MainOptions().LeftBrowserItems().AddItem();
    b->SetDisplayName("/pub");
    b->ViewType = vtServer;
    // Two bytes are given where nine are kept. The rest comes from the default 3, 4, 5, 6, so the
    // value read back below is 1, 2, 5, 6 and five zeros.
    b->SetColumnIndexes(std::string("\x01\x02", 2));
    b->Mask = "*.txt";
    o->ManagerOptions().HiddenTabs.Add("Log");
    // 304 bytes are more than a one-byte length can count, and the zeros at the start would cut
    // the value short if it were handled as a C string.
    o->SessionManagerOptions().DefaultIcon = std::string("\0\0\1\0", 4) + std::string(300, 'i');
    // Does not fit in 32 bits, so both writing and reading must keep the 64-bit value.
    o->FileSearchOptions().SizeLimit = 5000000000;
    // The fraction .25 is exact in binary, so the value can survive the round trip without
    // rounding.
    o->FileSearchOptions().DateBoundHigh = 45000.25;
    o->FileSearchOptions().SetColumnOrderStr("\x09");
    o->ClipboardMonitorOptions().Protocols = TInternetProtocols{ipHTTPS};
    o->ListViewOptions().UseSystemSettings = false;
    o->ListViewOptions().ClickMode = cmSingle;
    o->LogOptions().MaxLength = 5000;
    o->DialUpOptions().Password = "dial";
    o->ProxyItems().FindProxy("Site")->SpecialCommand = "SITE %server%";
    o->SiteHistory().FromVector({history});
    o->URLHistory().FromVector({"ftp://a/", "ftp://b/"});
    o->Save();
    written = WriteProperties(*o);
  }
  Options o = Open(file_);
  // Comparing the serialized form covers every property that is written, including those without a
  // check of their own below.
  EXPECT_EQ(WriteProperties(*o), written);
  EXPECT_EQ(o->AnonymousEmail, "me@example.org");
  ASSERT_NE(o->Applications().FindApplication("editor"), nullptr);
  EXPECT_EQ(o->Applications().FindApplication("editor")->Options().DDEAppNotRunning(), "/usr/bin/editor-start");
  // Matching ignores both the folder and the case of the extension: "*.log" accepts "/var/x.LOG".
  // The result is the list's own item, not a copy.
  EXPECT_EQ(o->AppsForViewing().FindAppForFile("/var/x.LOG"), o->AppsForViewing().Item(0));
  EXPECT_EQ(o->AppsForViewing().FindAppForFile("x.zip"), nullptr);
  EXPECT_EQ(o->ASCIIFiles().ToVector(), std::vector<std::string>{"*.only"});
  EXPECT_EQ(o->MainOptions().LeftBrowserItems().Item(0)->ColumnIndexes(), std::string("\x01\x02\x05\x06\0\0\0\0\0", 9));
  EXPECT_EQ(o->SessionManagerOptions().DefaultIcon.size(), 304u);
  EXPECT_EQ(o->FileSearchOptions().SizeLimit, 5000000000);
  EXPECT_EQ(o->ListViewOptions().ClickMode, cmSingle);
  EXPECT_EQ(o->SiteHistory().ToVector(), std::vector<std::string>{history});
  // A new object already holds five proxies and the file stores five. Still five after loading
  // means the stored ones replaced the defaults instead of being added to them.
  EXPECT_EQ(o->ProxyItems().Count(), 5);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(GlobalOptionsTest, NamesThisLibraryDoesNotKnowAreSteppedOver) {
  // One collection item: 01 opens it and the zero byte closes it. The unknown Mystery sits between
  // two known properties, so LogOnFirst is found only if exactly the two bytes 02 05 are skipped.
  std::string proxyItem = "\x01" + Name("DisplayName") + Str("Mine") + Name("Mystery") + "\x02\x05" +
                          Name("LogOnFirst") + "\x08" + std::string(1, '\0');
  // Unknown names are given one value of each of many kinds, with known names in between. The
  // reader must skip each value by its exact size: four bytes after 04, eight after 11, the
  // counted bytes after 0A, and up to the closing zero for lists, sets and collections. One byte
  // too few or too many would garble the next name, and the checks on the known values would fail.
  WriteSettingsFile(
      file_,
      Name("AddListingsToTopOfQueue") + "\x08" +  //
          Name("FutureNumber") + std::string("\x04\x01\x02\x03\x04", 5) + Name("ClassTreeWidth") +
          std::string("\x03\x2C\x01", 3) + Name("FutureWindow.Layout") + Str("abc") +  //
          Name("MainOptions.FutureThing") + "\x09" +                                   //
          Name("MainOptions.LeftTreeWidth") + "\x02\x33" +                             //
          Name("FutureList.Strings") + "\x01" + Str("a") + Str("b") + std::string(1, '\0') + Name("FutureItems") +
          "\x0E\x01" + Name("X") + "\x09" + std::string(2, '\0') + Name("FutureSet") + "\x0B" + Name("ccA") +
          std::string(1, '\0') + Name("FutureIcon.Data") + std::string("\x0A\x02\x00\x00\x00zz", 7) +
          Name("FutureDate") + std::string("\x11\0\0\0\0\0\0\xF8\x3F", 9) + Name("ProxyItems") + "\x0E" + proxyItem +
          std::string(1, '\0') + Name("ViewableFiles.Strings") + "\x01" + Str("*.v") + std::string(1, '\0'));
  Options o = Open(file_);
  EXPECT_FALSE(o->AddListingsToTopOfQueue);
  // The value is stored low byte first: 2C 01 is 0x012C, or 300.
  EXPECT_EQ(o->ClassTreeWidth, 300);
  EXPECT_EQ(o->MainOptions().LeftTreeWidth, 0x33);
  // The stored collection takes the place of the five default proxies.
  ASSERT_EQ(o->ProxyItems().Count(), 1);
  EXPECT_EQ(o->ProxyItems().Item(0)->DisplayName(), "Mine");
  EXPECT_FALSE(o->ProxyItems().Item(0)->LogOnFirst);
  EXPECT_EQ(o->ViewableFiles().ToVector(), std::vector<std::string>{"*.v"});
  EXPECT_TRUE(reports_.empty());
  o->SetAutoSave(false);
}

TEST_F(GlobalOptionsTest, AnEntryThatCannotBeReadEndsTheReading) {
  // The tag 55 belongs to no known kind of value, so its size cannot be told and nothing behind it
  // can be located. MaxQueueItemAge therefore keeps its default 7 although the file says 1, while
  // ClassTreeWidth, read before it, keeps 0x10 = 16.
  WriteSettingsFile(file_, Name("ClassTreeWidth") + "\x02\x10" + Name("Future") + "\x55" + "junk" +
                               Name("MaxQueueItemAge") + "\x02\x01");
  Options o = Open(file_);
  EXPECT_EQ(o->ClassTreeWidth, 16);
  EXPECT_EQ(o->MaxQueueItemAge, 7);
  o->SetAutoSave(false);
}

TEST_F(GlobalOptionsTest, ConfirmationsAreStoredAsTheOnesToHide) {
  WriteSettingsFile(file_, Name("Confirmations") + "\x0B" + Name("cmDelete") + Name("cmMove") + std::string(1, '\0'));
  Options o = Open(file_);
  // The Confirmations entry lists the questions to ask, so loading turns it round: with delete and
  // move listed, all others become hidden. cmNone and cmAssociateSiteProfiles are kept out of the
  // hidden set even though the file does not list them.
  TConfirmations want =
      AllConfirmations & ~((1u << cmNone) | (1u << cmDelete) | (1u << cmMove) | (1u << cmAssociateSiteProfiles));
  EXPECT_EQ(o->ConfirmationsToHide, want);
  // The value that was read is emptied once converted; otherwise the save below would store both
  // forms.
  EXPECT_EQ(o->Confirmations(), 0);
  o->Save();
  std::string s = StoredSettings(file_);
  // The longer name begins with the shorter one, so this search works only because Name encodes
  // more than the bare text.
  EXPECT_EQ(s.find(Name("Confirmations")), std::string::npos);
  EXPECT_NE(s.find(Name("ConfirmationsToHide") + "\x0B"), std::string::npos);
}

TEST_F(GlobalOptionsTest, ColumnIndexesAreLaidOverTheirDefault) {
  Options o = Open(file_);
  o->SetDefaultServerColumnIndexes(std::string("\x01\x02", 2));
  // The two given bytes replace the first two of the default, and positions 2 to 8 stay as they
  // were.
  EXPECT_EQ(o->DefaultServerColumnIndexes(), std::string("\x01\x02\x05\x06\0\0\0\0\0", 9));
  // The whole merged value is stored, as a string of nine bytes, not just the two that were set.
  EXPECT_NE(WriteProperties(*o).find(Name("DefaultServerColumnIndexes") + "\x06\x09"), std::string::npos);
  // A new browser item takes them.
  TBrowserItem* b = o->MainOptions().RightBrowserItems().AddItem();
  EXPECT_EQ(b->ColumnIndexes(), o->DefaultServerColumnIndexes());
  // Twelve bytes are cut to the nine that the value holds.
  o->SetDefaultServerColumnIndexes(std::string(12, '\x07'));
  EXPECT_EQ(o->DefaultServerColumnIndexes(), std::string(9, '\x07'));
  // Setting the default value again makes the property count as unchanged, so it disappears from
  // the stream.
  o->SetDefaultServerColumnIndexes(std::string("\x03\x04\x05\x06\0\0\0\0\0", 9));
  EXPECT_EQ(WriteProperties(*o).find(Name("DefaultServerColumnIndexes")), std::string::npos);
  o->SetAutoSave(false);
}

TEST_F(GlobalOptionsTest, TheSiteHistoryKeepsOnlyFilesThatExist) {
  const std::string there = dir_ / "there.ftp";
  std::ofstream(there) << "x";
  // One missing and one existing file, to show that loading filters entry by entry instead of
  // dropping the whole list.
  WriteSettingsFile(file_,
                    Name("SiteHistory.Strings") + "\x01" + Str(dir_ / "gone.ftp") + Str(there) + std::string(1, '\0'));
  Options o = Open(file_);
  EXPECT_EQ(o->SiteHistory().ToVector(), std::vector<std::string>{there});
  std::filesystem::remove(there);
  // The same filter runs on this call, so a file deleted during the session leaves the history
  // without a reload.
  o->SiteHistoryChanged();
  EXPECT_EQ(o->SiteHistory().Count(), 0);
  o->SetAutoSave(false);
}

TEST_F(GlobalOptionsTest, TemporaryFilesGoAtShutDown) {
  SetOptionsFileName(file_);
  std::string a = NewTempFileName(), b = NewTempFileName();
  GlobalOptions().AddTempFile(a);
  GlobalOptions().AddTempFile(b);
  EXPECT_EQ(GlobalOptions().TempFiles(), (std::vector<std::string>{a, b}));
  GlobalOptionsShutdown();
  EXPECT_FALSE(platform::FileExists(a));
  EXPECT_FALSE(platform::FileExists(b));
  // Temporary files are not stored settings: nothing else changed, so no file.
  EXPECT_FALSE(platform::FileExists(file_));

  SetOptionsFileName(file_);
  std::string c = NewTempFileName();
  // With this off, shutdown leaves the registered files on disk, and the test has to delete the
  // file itself.
  GlobalOptions().RemoveTempFiles = false;
  GlobalOptions().AddTempFile(c);
  GlobalOptionsShutdown();
  EXPECT_TRUE(platform::FileExists(c));
  platform::DeleteFile(c);
}

// A run that changes no option writes nothing: no file where there was none,
// and an existing one is not written again (a rename would give a new inode).
TEST_F(GlobalOptionsTest, OnlyAChangedOptionWritesTheFile) {
  auto inode = [this] {
    struct stat st {};
    // Gives 0 when the file is missing, so a lost file cannot pass for an unchanged one.
    return ::stat(file_.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  SetOptionsFileName(file_);
  EXPECT_EQ(GlobalOptions().AnonymousEmail, PlaceholderAnonymousEmail);
  GlobalOptionsShutdown();
  EXPECT_FALSE(platform::FileExists(file_));

  SetOptionsFileName(file_);
  GlobalOptions().AnonymousEmail = "me@example.org";
  GlobalOptionsShutdown();
  ASSERT_TRUE(platform::FileExists(file_));
  const auto written = inode();

  SetOptionsFileName(file_);
  EXPECT_EQ(GlobalOptions().AnonymousEmail, "me@example.org");
  GlobalOptionsShutdown();
  EXPECT_EQ(inode(), written);

  // Set back to the default: a change from what the file holds, so written.
  SetOptionsFileName(file_);
  GlobalOptions().AnonymousEmail = PlaceholderAnonymousEmail;
  GlobalOptionsShutdown();
  EXPECT_NE(inode(), written);
  // The object opened here is left to TearDown, which shuts it down.
  SetOptionsFileName(file_);
  EXPECT_EQ(GlobalOptions().AnonymousEmail, PlaceholderAnonymousEmail);
}

TEST_F(GlobalOptionsTest, TheOptionsFileIsFoundThroughTheRegistryElseBesideTheLibrary) {
  const char* old = std::getenv("FERLO_REGISTRY");
  // Copied at once, since a later setenv may invalidate the pointer from getenv. After this, old
  // serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  const std::string reg = dir_ / "registry";
  std::ofstream(reg) << "[\\Software\\Morvane Works\\Ferlo v2\\]\nOptionsFile=" << (dir_ / "from-registry.cfg") << "\n";
  setenv("FERLO_REGISTRY", reg.c_str(), 1);
  // The file itself need not exist, only its folder. The next name lies in a missing folder and is
  // passed over for the one in the registry.
  SetOptionsFileName(dir_ / "kept.cfg");
  EXPECT_EQ(OptionsFileName(), dir_ / "kept.cfg");
  SetOptionsFileName(dir_ / "no/such/folder/x.cfg");
  EXPECT_EQ(OptionsFileName(), dir_ / "from-registry.cfg");
  std::ofstream(reg) << "[\\Software\\Morvane Works\\Ferlo v2\\]\n";
  SetOptionsFileName("");
  std::string lib = LibraryFileName();
  // Expects the library's name with its extension replaced by ".cfg". A dot counts as the start of
  // an extension only behind the last slash, so for "/opt/v1.2/ferlo" nothing is cut.
  EXPECT_EQ(OptionsFileName().substr(0, OptionsFileName().size() - 4),
            lib.substr(0, lib.find_last_of('.') > lib.find_last_of('/') ? lib.find_last_of('.') : lib.size()));
  EXPECT_EQ(OptionsFileName().substr(OptionsFileName().size() - 4), ".cfg");
  // The environment belongs to the whole process, so the variable goes back to its earlier value,
  // or is removed if there was none.
  if (old)
    setenv("FERLO_REGISTRY", saved.c_str(), 1);
  else
    unsetenv("FERLO_REGISTRY");
  SetOptionsFileName(file_);
}

TEST_F(GlobalOptionsTest, ProgramsAndTheirParameters) {
  // The blank in the folder name makes an unquoted path ambiguous: splitting at the first blank
  // would give ".../My". The script is created so that the right split can be found by looking for
  // an existing file.
  const std::string folder = dir_ / "My Programs";
  std::filesystem::create_directory(folder);
  const std::string program = folder + "/edit.sh";
  std::ofstream(program) << "#!/bin/sh\n";
  // Blanks, quotes and something that looks like an option must all stay inside one argument.
  const std::string file = "/data/a file \"quoted\" -rf.txt";
  struct Case {
    std::string path;
    std::string program;
    // The file takes the place of %1, even in the middle of a word as in --file=%1, and is added
    // as the last argument when there is no %1. If no program is found, Program stays empty and
    // the words of the path are all returned as arguments, followed by the file.
    std::vector<std::string> args;
  } cases[] = {
      {program + " -n", program, {"-n", file}},
      {program, program, {file}},
      {"\"" + program + "\" -x \"%1\"", program, {"-x", file}},
      {program + " --file=%1 -q", program, {"--file=" + file, "-q"}},
      {"\"" + program + "\"", program, {file}},
      {"/no/such/program -a", "", {"/no/such/program", "-a", file}},
  };
  for (const Case& c : cases) {
    TExecutableOptions::TCommand cmd = TExecutableOptions::BuildCommand(c.path, file);
    EXPECT_EQ(cmd.Program, c.program) << c.path;
    EXPECT_EQ(cmd.Arguments, c.args) << c.path;
  }
}

TEST_F(GlobalOptionsTest, ExecuteStartsTheProgramOrSaysItCouldNot) {
  const std::string script = dir_ / "record.sh", out = dir_ / "args.txt", target = dir_ / "my file.txt";
  // Writes each argument and then the working folder on lines of their own. It fills a .tmp file
  // and renames it at the end, so the waiting loop below cannot see a half-written result.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << out << ".tmp\"\npwd >> \"" << out
                        << ".tmp\"\nmv \"" << out << ".tmp\" \"" << out << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::vector<std::string> boxes;
  platform::MessageBoxHook old =
      platform::SetMessageBoxHook([&](const std::string& text, const std::string& caption, uint32_t flags) {
        boxes.push_back(caption + ": " + text + (flags & platform::MB_ICONERROR ? " (error)" : ""));
        return platform::IDOK;
      });
  TExecutableOptions exe;
  exe.Path = script + " -v";
  EXPECT_TRUE(exe.Execute(target));
  // Waits up to 500 x 10 ms = 5 seconds, because the script may still be running when Execute
  // returns.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  EXPECT_EQ(l1, "-v");
  EXPECT_EQ(l2, target);
  EXPECT_EQ(l3, dir_.path());  // started in the file's folder
  EXPECT_TRUE(boxes.empty());

  exe.Path = dir_ / "missing-program";
  EXPECT_FALSE(exe.Execute(target));
  EXPECT_EQ(boxes, std::vector<std::string>{"Ferlo: An error occurred while executing an external program (error)"});
  platform::SetMessageBoxHook(old);
}

TEST_F(GlobalOptionsTest, SmallOperations) {
  Options o = Open(file_);
  TStringList lines;
  for (int i = 0; i < 5; ++i) lines.Add(std::to_string(i));
  // A limit of 0 means no limit, not an empty log. With 2, lines are dropped from the front, so
  // the newest ones remain.
  o->LogOptions().MaxLength = 0;
  o->LogOptions().TrimLog(lines);
  EXPECT_EQ(lines.Count(), 5);
  o->LogOptions().MaxLength = 2;
  o->LogOptions().TrimLog(lines);
  EXPECT_EQ(lines.ToVector(), (std::vector<std::string>{"3", "4"}));

  EXPECT_EQ(o->GetTempFolder(), platform::TempFolder());
  o->CustomTempFolder = "/var/tmp";
  // A custom folder has no effect until the system folder is switched off. It then comes back with
  // a slash added, ready for a file name to be appended.
  EXPECT_EQ(o->GetTempFolder(), platform::TempFolder());
  o->UseSystemTempFolder = false;
  EXPECT_EQ(o->GetTempFolder(), "/var/tmp/");

  EXPECT_EQ(o->FormatStatusSize(2048), "2KB");
  o->ShowStatusBarSizesInBytes = true;
  EXPECT_EQ(o->FormatStatusSize(1), "1 byte");
  o->ShowListViewSizesInBytes = false;
  EXPECT_EQ(o->FormatListSize(2048), "2KB");

  std::vector<std::string> played;
  platform::SoundHook oldSound = platform::SetSoundHook([&](const std::string& f) {
    played.push_back(f);
    return true;
  });
  const std::string wav = dir_ / "ding.wav";
  std::ofstream(wav) << "RIFF";
  TSoundEventsOptions& sounds = o->SoundEventsOptions();
  EXPECT_TRUE(sounds.PlaySound(wav, false));
  EXPECT_FALSE(sounds.PlaySound(dir_ / "missing.wav", true));
  sounds.Enabled = false;
  EXPECT_FALSE(sounds.PlaySound(wav, false));
  // The second argument overrides Enabled, though it does not help a missing file as shown above.
  // Just the two successful calls reach the hook.
  EXPECT_TRUE(sounds.PlaySound(wav, true));
  EXPECT_EQ(played.size(), 2u);
  platform::SetSoundHook(oldSound);

  // A scanner naming an application that is gone forgets it.
  o->ScannerOptions().Enabled = true;
  o->ScannerOptions().Application = "Gone";
  o->ScannerOptions().Scan("/x/a.zip", o->Applications());
  EXPECT_EQ(o->ScannerOptions().Application, "");

  o->ListViewOptions().ClickMode = cmSingle;
  o->ListViewOptions().ApplySystemSettings();
  // The system settings win over the single click chosen just before.
  EXPECT_EQ(o->ListViewOptions().ClickMode, cmDouble);
  o->SetAutoSave(false);
}

}  // namespace
}  // namespace ferlo
