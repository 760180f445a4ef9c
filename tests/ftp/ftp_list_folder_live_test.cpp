// Listing folders of real FTP servers (pyftpdlib, vsftpd) started on loopback:
// the command sequence, a folder of 1000 files with blanks, non-ASCII bytes,
// a link and a subfolder, answers from the cache, refreshes, dirty folders,
// the list parameter, a folder that cannot be entered, a server without PWD.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "ftp/browser_link.h"
#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_list_folder.h"
#include "ftp/ftp_server.h"
#include "net/line_fixture.h"
#include "storage/folder_cache.h"
#include "support/transfer_items.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

enum TPeerKind { pkPyftpd, pkVsftpd };

// UTF-8 with a two-byte and a three-byte character and a blank between them, so a listing that
// splits at blanks or alters high bytes would lose the name.
const char kCafe[] = "caf\xC3\xA9 \xE2\x82\xAC.txt";

// Records what the listing hands to the views' side.
class RecordingLink : public TFTPBrowserLink {
 public:
  void FolderLoaded(TFolder& folder) override { loaded.push_back(folder.Path()); }
  std::vector<TFTPBrowserInterface*> WaitingInterfaces(TTransferQueueItem*) override {
    // The pointer is this object under another type and serves only as a token, giving ListingDone
    // one receiver. It must not be dereferenced; ListingDone below ignores it.
    return {reinterpret_cast<TFTPBrowserInterface*>(this)};
  }
  void ListingDone(TFTPBrowserInterface*, TTransferQueueItem*, TFolderListPurpose, TFolder* folder,
                   bool succeeded) override {
    // Each outcome becomes one text, such as "ok /big/", and a null folder is written as "none",
    // so tests can compare the whole vector.
    done.push_back((succeeded ? "ok " : "failed ") + (folder ? folder->Path() : std::string("none")));
  }
  std::vector<std::string> loaded, done;
};

// A test builds its tree, starts a peer and then calls List, which drives the one shared
// connection. Results are seen from three sides: the command log, the server's folder objects and
// what link_ recorded.
class FTPListFolderTest : public SiteFixture<TFTPServer> {
 protected:
  void SetUp() override {
    // The fixture's start-up installs the folder cache's hooks.
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    root_ = dir_ / "root";
    fs::create_directory(root_);
    site_->SoundEventsEnabled = false;
    site_->SetUsePassiveModeOverRidden(true);
    site_->SetUsePassiveMode(true);
    // The server gets the address of a member of this fixture, so TearDown has to take it back
    // before the fixture is destroyed.
    server_->SetBrowserLink(&link_);
  }
  void TearDown() override {
    // Detached ahead of the base class's teardown, so nothing that happens there can still call
    // into link_.
    server_->SetBrowserLink(nullptr);
    SiteFixture::TearDown();
    SetSiteFolderCacheHooks({});
  }
  // Both peers are used with an anonymous login. Null means that the peer could not be started,
  // with the reason in unavailable_.
  std::unique_ptr<PeerProcess> StartPeer(TPeerKind kind, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{FERLO_PYTHON};
    if (kind == pkPyftpd)
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--anonymous",
                               "--lifetime", "120"});
    else
      argv.insert(argv.end(),
                  {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (!p) return nullptr;
    site_->Port = p->Port();
    site_->SetAnonymous(true);
    site_->SetPassword("");
    // vsftpd's test mode is not chrooted: the served folder by its real path.
    serverFolder_ = kind == pkVsftpd ? root_ + "/" : "/";
    return p;
  }
  // Makes 1004 entries in big: 1000 numbered files, two files with awkward names, the subfolder
  // and the link. ListsAFolderOfAThousandFiles depends on that total.
  void MakeTree() {
    const std::string big = root_ + "/big";
    fs::create_directory(big);
    for (int i = 0; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%04d.txt", i);
      // Each file is as many bytes long as its number, from 0 to 999, so a size in the listing can
      // be checked against the name: file-0999.txt has 999 bytes.
      std::ofstream(big + "/" + name, std::ios::binary) << std::string(static_cast<size_t>(i), 'x');
    }
    std::ofstream(big + "/with  two blanks.txt") << "12345";
    std::ofstream(big + "/" + kCafe) << "abc";
    fs::create_directory(big + "/sub");
    // The target is relative to the link's own directory, so it resolves to big/sub wherever the
    // server places its root.
    fs::create_directory_symlink("sub", big + "/link");
  }
  TFTPConnection* Connection() {
    if (!connection_) connection_ = TSocketConnection::Create<TFTPConnection>(server_);
    return connection_;
  }
  // Lists folder (a server path) as the queue would; answers the connection's outcome.
  bool List(const std::string& folder, std::function<void()>* changeFailed = nullptr) {
    TransferItem t;
    t.Item = t.Items->AddFile();
    t.Item->Operation = toListFolder;
    t.Item->Source().SiteType = stFTPServer;
    t.Item->Source().SetFolder(folder);
    t.Item->Submitted = true;
    TFTPConnection* c = Connection();
    OnWorker([&] {
      auto tr = TTransaction::Create<TFTPListFolderTransaction>(c, uint8_t{0}, t.Item);
      // The handler has to be set before the transaction is moved into ManageTransaction, as tr no
      // longer holds it afterwards.
      if (changeFailed) tr->OnFolderChangeFailed = *changeFailed;
      server_->ManageTransaction(std::move(tr));
    });
    return c->LastSucceeded();
  }
  // Leaves out the login commands USER, PASS and SYST, so the first element is the first command
  // sent for a listing.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const std::string& c : log_.Texts(liCommand))
      if (c.rfind("USER", 0) != 0 && c.rfind("PASS", 0) != 0 && c != "SYST") out.push_back(c);
    return out;
  }
  // Matches at the start of the command only: "LIST" also counts "LIST -a", but "PWD" does not
  // count "XPWD".
  int CountCommand(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : Commands()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  std::string root_, serverFolder_ = "/", unavailable_;
  TFTPConnection* connection_ = nullptr;
  RecordingLink link_;
};

#define START_PEER_OR_SKIP(var, ...) \
  auto var = StartPeer(__VA_ARGS__); \
  if (!var) GTEST_SKIP() << unavailable_

class FTPListFolderServer : public FTPListFolderTest, public ::testing::WithParamInterface<TPeerKind> {};

TEST_P(FTPListFolderServer, ListsAFolderOfAThousandFiles) {
  MakeTree();
  START_PEER_OR_SKIP(peer, GetParam());
  const std::string path = serverFolder_ + "big/";
  ASSERT_TRUE(List(path)) << Connection()->LastErrorText();
  std::vector<std::string> commands = Commands();
  // Stops the test before the fixed indexes below could run past the end of a shorter vector.
  ASSERT_GE(commands.size(), 5u);
  // The folder is asked for with a trailing slash, but CWD carries the path without it.
  EXPECT_EQ(commands[0], "CWD " + serverFolder_ + "big");
  EXPECT_EQ(commands[1], "PWD");
  EXPECT_EQ(commands[2], "TYPE A");
  EXPECT_EQ(commands[3], "PASV");
  EXPECT_EQ(commands[4], "LIST");
  EXPECT_EQ(link_.done, std::vector<std::string>{"ok " + path});

  TFolder* folder = server_->FindFolder(path, false);
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->IsCacheValid());
  // AddRef makes the folder active, which the next line checks, and its entries are read before
  // the matching Release.
  folder->AddRef();
  ASSERT_TRUE(folder->Active());
  EXPECT_EQ(folder->EntryCount(), 1004);
  std::set<std::string> names;
  for (int i = 0; i < folder->EntryCount(); ++i) names.insert(folder->EntryName(i));
  // A set drops duplicates, so 1004 names here mean that no entry was listed twice under one name.
  EXPECT_EQ(names.size(), 1004u);
  for (const char* n : {"file-0000.txt", "file-0999.txt", "with  two blanks.txt", kCafe, "sub", "link"})
    EXPECT_EQ(names.count(n), 1u) << n;
  const int i999 = folder->IndexOfEntry("file-0999.txt");
  ASSERT_GE(i999, 0);
  EXPECT_EQ(folder->EntrySize(i999), 999);
  EXPECT_EQ(folder->EntrySize(folder->IndexOfEntry("with  two blanks.txt")), 5);
  // A link to a folder has to carry both bits, while a plain subfolder needs the folder bit and a
  // file must not have it.
  const TItemAttributes link = folder->EntryAttributes(folder->IndexOfEntry("link"));
  EXPECT_NE(link & ItemAttributeBit(iaLink), 0);
  EXPECT_NE(link & ItemAttributeBit(iaFolder), 0);
  EXPECT_NE(folder->EntryAttributes(folder->IndexOfEntry("sub")) & ItemAttributeBit(iaFolder), 0);
  EXPECT_EQ(folder->EntryAttributes(i999) & ItemAttributeBit(iaFolder), 0);
  folder->Release();
}

TEST_P(FTPListFolderServer, CacheRefreshDirtyAndListParameter) {
  MakeTree();
  START_PEER_OR_SKIP(peer, GetParam());
  const std::string path = serverFolder_ + "big/";
  ASSERT_TRUE(List(path));
  EXPECT_EQ(CountCommand("LIST"), 1);
  const size_t before = Commands().size();
  // A valid cache of the folder the connection stands in: not a command.
  ASSERT_TRUE(List(path));
  EXPECT_EQ(Commands().size(), before);
  TFolder* folder = server_->FindFolder(path, false);
  ASSERT_NE(folder, nullptr);
  // The connection still stands in this folder and the cache was good enough a moment ago, so the
  // second LIST can be put down to this flag.
  folder->NeedsRefresh = true;
  ASSERT_TRUE(List(path));
  EXPECT_EQ(CountCommand("LIST"), 2);
  EXPECT_FALSE(folder->NeedsRefresh);
  // An active folder is reloaded by the listing, which clears Dirty.
  folder->AddRef();
  folder->Dirty = true;
  // Created behind the client's back, so finding new.txt further down proves that the entries came
  // from a new listing and not from the cache.
  std::ofstream(root_ + "/big/new.txt") << "n";
  site_->SetListParameterOverRidden(true);
  site_->SetListParameter("-a");
  ASSERT_TRUE(List(path));
  EXPECT_EQ(Commands().back(), "LIST -a");
  EXPECT_FALSE(folder->Dirty);
  EXPECT_GE(folder->IndexOfEntry("new.txt"), 0);
  // With -a a server may also list the folder itself and its parent; neither may show up as an
  // entry.
  EXPECT_LT(folder->IndexOfEntry("."), 0);
  EXPECT_LT(folder->IndexOfEntry(".."), 0);
  folder->Release();
}

// A dirty cached folder listed again while the connection stands elsewhere
// is entered first: LIST names no folder, so it would list the wrong one.
TEST_P(FTPListFolderServer, ADirtyFolderIsListedFromInsideIt) {
  MakeTree();
  START_PEER_OR_SKIP(peer, GetParam());
  const std::string big = serverFolder_ + "big/", sub = serverFolder_ + "big/sub/";
  ASSERT_TRUE(List(big));
  // Moves the connection into big/sub, so that big is cached but is no longer the working folder.
  ASSERT_TRUE(List(sub));
  TFolder* folder = server_->FindFolder(big, false);
  ASSERT_NE(folder, nullptr);
  folder->AddRef();
  folder->Dirty = true;
  std::ofstream(root_ + "/big/late.txt") << "l";
  const size_t before = Commands().size();
  ASSERT_TRUE(List(big));
  const std::vector<std::string> all = Commands();
  // Keeps only what the last listing sent, by skipping the commands counted before it.
  const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().rfind("CWD ", 0), 0u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent.back().rfind("LIST", 0), 0u) << ::testing::PrintToString(sent);
  EXPECT_GE(folder->IndexOfEntry("late.txt"), 0);
  // sub is empty, so finding a file of big shows that LIST ran in the right folder.
  EXPECT_GE(folder->IndexOfEntry("file-0999.txt"), 0);
  folder->Release();
}

TEST_P(FTPListFolderServer, AFolderThatCannotBeEnteredListsWhereTheConnectionIs) {
  MakeTree();
  START_PEER_OR_SKIP(peer, GetParam());
  bool failed = false;
  std::function<void()> onFailed = [&] { failed = true; };
  // The result is left unchecked, since the test is about the fallback. The handler lives on this
  // stack frame and outlasts the call.
  List(serverFolder_ + "missing/", &onFailed);
  EXPECT_TRUE(failed);
  // One CWD means that the refused folder is not tried a second time.
  EXPECT_EQ(CountCommand("CWD"), 1);
  EXPECT_EQ(CountCommand("LIST"), 1);  // the working folder instead, as nothing was shown yet
  // The name that could not be entered must not stay behind as a folder of the server.
  EXPECT_EQ(server_->FindFolder(serverFolder_ + "missing", false), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPListFolderServer, ::testing::Values(pkPyftpd, pkVsftpd),
                         [](const auto& info) { return info.param == pkPyftpd ? "pyftpdlib" : "vsftpd"; });

TEST_F(FTPListFolderTest, ServerWithoutPWDStillLists) {
  MakeTree();
  // With PWD refused the client tries XPWD, and each is sent once. The site then notes that
  // neither PWD nor absolute paths can be used.
  START_PEER_OR_SKIP(peer, pkPyftpd, {"--no-pwd"});
  ASSERT_TRUE(List("/big/"));
  EXPECT_EQ(log_.Count("Unable to retrieve the server's working folder"), 1);
  // Count does not tell the kinds of log lines apart here, so this checks that the message was
  // logged as an error.
  const std::vector<std::string> errors = log_.Texts(liError);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Unable to retrieve the server's working folder"), errors.end());
  EXPECT_TRUE(site_->Unsupported(ufPWD));
  EXPECT_TRUE(site_->Unsupported(ufAbsolutePaths));
  EXPECT_EQ(CountCommand("PWD"), 1);
  EXPECT_EQ(CountCommand("XPWD"), 1);
  EXPECT_EQ(CountCommand("LIST"), 1);
  TFolder* folder = server_->FindFolder("/big", false);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->Path(), "big");  // names exactly as requested from now on
  // The cache has to use the same name as the folder object, "big" without slashes, although the
  // listing was asked for as "/big/".
  EXPECT_TRUE(HasCachedFolder(*site_, "big"));
}

}  // namespace
}  // namespace ferlo::test
