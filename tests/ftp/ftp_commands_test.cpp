// Single FTP commands (folders, delete, rename, permissions, custom commands)
// against pyftpdlib and vsftpd and against scripted peers for the replies
// real servers do not give, with the marks they leave on the folder tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ftp/folder.h"
#include "ftp/ftp_commands.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_custom_command.h"
#include "ftp/ftp_list_folder.h"
#include "ftp/ftp_server.h"
#include "net/line_fixture.h"
#include "rtl/exceptions.h"
#include "support/transfer_items.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

// Handed to the peer on its command line and to the site in SetUp; the two must agree or no real
// server lets LoggedIn through.
constexpr const char* kPassword = "pw-C0mmands";
// Greeting and a log-in that needs no password, for the scripted peers.
constexpr const char* kLogin = R"(["send","220 hi\r\n"],["expect"],["send","230 in\r\n"])";

// Selects the peer script in StartServer and the name of the test instance at
// INSTANTIATE_TEST_SUITE_P.
enum TPeerKind { pkPyftpd, pkVsftpdNamed };

// Holds what the command tests share. A test starts a peer, which sets the site's port, then calls
// LoggedIn, runs a command on the worker through On, and looks at the connection's result, the
// marks on the folder nodes and the commands that arrived. The peer has to be started before
// LoggedIn, because the connection uses that port.
class FTPCommandsTest : public SiteFixture<TFTPServer> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    root_ = dir_ / "root";
    fs::create_directory(root_);
    site_->SoundEventsEnabled = false;
    site_->SetUserName("bob");
    site_->SetPassword(kPassword);
    site_->SetDisconnectWithQUITOverRidden(true);
    // Without QUIT, closing a connection adds no command of its own. The scripted tests compare
    // the exact list of received commands, so an extra one would fail them.
    site_->SetDisconnectWithQUIT(false);
  }

  // The peer, or null with unavailable_ set when this machine cannot run it.
  std::unique_ptr<PeerProcess> StartServer(TPeerKind kind, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{FERLO_PYTHON};
    if (kind == pkPyftpd)
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--user",
                               std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime", "120"});
    else
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime",
                               "120", "--user", std::string("bob:") + kPassword});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A null result is no failure: the tests for both servers skip with the reason left in
    // unavailable_.
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (p) site_->Port = p->Port();
    return p;
  }
  // A scripted peer: the log-in, then steps (JSON), then one more read that
  // catches a command that should not have come.
  std::unique_ptr<PeerProcess> StartScripted(const std::string& steps) {
    // Builds the script for one connection: log-in, the given steps, one last read. The comma is
    // added just when there are steps, since an empty string would otherwise leave two commas in a
    // row and break the JSON.
    std::string script = std::string("[[") + kLogin + (steps.empty() ? "" : "," + steps) + R"(,["expect"]]])";
    auto p = std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/line_peer.py", script});
    site_->Port = p->Port();
    site_->SetServerType(stUNIX);
    return p;
  }
  // What the scripted peer read after USER, up to the client's close.
  std::vector<std::string> SentUntilClosed(PeerProcess& p, TFTPConnection* c) {
    // The client closes first, which makes the peer report CLOSED and so ends the loop. Lines look
    // like "GOT 0 PWD"; the six characters in front are cut off and the log-in's USER is left out.
    // After 10 s whatever has arrived is returned, and the caller's comparison shows what is
    // missing.
    OnWorker([&] { c->Disconnect(); });
    std::vector<std::string> got;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      const std::string l = p.ReadLine(200);
      if (l.rfind("CLOSED 0", 0) == 0) break;
      if (l.rfind("GOT 0 ", 0) == 0 && l != "GOT 0 USER bob") got.push_back(l.substr(6));
    }
    return got;
  }
  // A failed log-in is recorded as a test failure, but the connection is returned all the same, so
  // callers get a pointer they can use in messages.
  TFTPConnection* LoggedIn() {
    TFTPConnection* c = TSocketConnection::Create<TFTPConnection>(server_);
    bool ok = false;
    OnWorker([&] { ok = c->Connect(); });
    EXPECT_TRUE(ok) << c->LastErrorText();
    return c;
  }
  void On(const std::function<void()>& f) { OnWorker(f); }
  // Creates the node if it is missing, so marks can be read and set without a null check. To test
  // that a folder is gone, call FindFolder with false instead, as FolderLifeCycle does.
  TFolder* Node(const std::string& path) { return server_->FindFolder(path, true); }
  // Also creates the three nodes if they are not there yet. Log-in and earlier steps may have left
  // marks, so this comes right before the command under test.
  void ClearMarks() {
    for (const char* p : {"/", "/sub", "/newdir"}) {
      Node(p)->Dirty = false;
      Node(p)->ContentsChanged = false;
    }
  }
  // Commands the pyftpdlib peer reports, until and including the one that starts with last.
  std::vector<std::string> CommandsUntil(PeerProcess& p, const std::string& last) {
    // The leading "CMD " is cut off and other output of the peer is skipped. When last does not
    // come within 10 s, the commands seen so far are returned.
    std::vector<std::string> out;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      const std::string l = p.ReadLine(200);
      if (l.rfind("CMD ", 0) != 0) continue;
      out.push_back(l.substr(4));
      if (out.back().rfind(last, 0) == 0) break;
    }
    return out;
  }
  // Whether the peer prints the line within 10 s.
  static bool PeerPrints(PeerProcess& p, const std::string& line) {
    // Lines that do not match are read and dropped, so a later call cannot find them any more.
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end)
      if (p.ReadLine(200) == line) return true;
    return false;
  }
  static void Touch(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

  fs::path root_;
  // Why the peer could not be started; used as the text of the skip message.
  std::string unavailable_;
};

// ---------------------------------------------------------------------------
// Real servers

class FTPCommandsRealServer : public FTPCommandsTest, public ::testing::WithParamInterface<TPeerKind> {};

// Create, enter, leave and remove a folder, also the one the connection
// stands in; MKD of an existing folder ends well after the CWD check.
TEST_P(FTPCommandsRealServer, FolderLifeCycle) {
  auto peer = StartServer(GetParam());
  if (!peer) GTEST_SKIP() << unavailable_;
  TFTPConnection* c = LoggedIn();
  ClearMarks();

  On([&] { server_->CreateFolder(c, "/", "newdir"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_TRUE(fs::is_directory(root_ / "newdir"));
  EXPECT_TRUE(Node("/")->Dirty);
  // The new folder is cached as empty.
  EXPECT_TRUE(Node("/newdir")->IsCached());

  // The folder exists now, so MKD is refused. The check that follows finds the folder, and the
  // command as a whole counts as done even though the refusal stays in the log as the one error.
  On([&] { server_->CreateFolder(c, "/", "newdir"); });
  EXPECT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_EQ(log_.Count("Failed to create folder; checking whether it already exists..."), 1);
  EXPECT_EQ(log_.Count("Folder already exists"), 1);
  EXPECT_EQ(log_.Texts(liError).size(), 1u);  // only the server's refusal of MKD

  // Here the parent is missing: MKD is refused and the check does not find the folder either, so
  // the failure stands.
  On([&] { server_->CreateFolder(c, "/", "missing/deeper"); });
  EXPECT_FALSE(c->LastSucceeded());
  EXPECT_EQ(log_.Count("Failed to create folder; folder does not exist"), 1);

  bool changed = false;
  On([&] { changed = c->ChangeFolder("/newdir"); });
  ASSERT_TRUE(changed) << c->LastErrorText();
  EXPECT_EQ(c->CurrentFolder(), "/newdir/");
  // An empty path with true means one level up, from /newdir/ to the root.
  On([&] { server_->SetWorkingFolder(c, "", true); });
  EXPECT_TRUE(c->LastSucceeded());
  EXPECT_EQ(c->CurrentFolder(), "/");

  // Removing the folder one stands in changes to its parent first.
  On([&] { changed = c->ChangeFolder("/newdir"); });
  ASSERT_TRUE(changed);
  // Creating the folder marked the root, so the mark is cleared to show that removing sets it too.
  Node("/")->Dirty = false;
  // The log keeps growing, so its length is noted here and the loop below looks just at the lines
  // added since.
  const size_t before = log_.All().size();
  On([&] { server_->RemoveFolder(c, "/", "newdir"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_FALSE(fs::exists(root_ / "newdir"));
  EXPECT_TRUE(Node("/")->Dirty);
  EXPECT_EQ(server_->FindFolder("/newdir", false), nullptr);  // gone from the tree and its cache
  std::vector<std::string> sent;
  const std::vector<std::string> all = log_.All();
  for (size_t i = before; i < all.size(); ++i)
    if (all[i].rfind("CWD", 0) == 0 || all[i].rfind("PWD", 0) == 0 || all[i].rfind("RMD", 0) == 0)
      sent.push_back(all[i]);
  // The order matters: the connection steps out to the parent and confirms where it is before RMD
  // goes out with the full path.
  EXPECT_EQ(sent, (std::vector<std::string>{"CWD /", "PWD", "RMD /newdir"}));
  EXPECT_EQ(c->CurrentFolder(), "/");
}

// Delete and rename within a folder and into another one, with the marks they
// leave; with relative paths the commands name the file alone after a CWD.
TEST_P(FTPCommandsRealServer, DeleteAndRename) {
  fs::create_directory(root_ / "sub");
  // vsftpd's user is not the one that made it.
  fs::permissions(root_ / "sub", fs::perms::all);
  Touch(root_ / "a.txt");
  Touch(root_ / "b.txt", "bbb");
  auto peer = StartServer(GetParam());
  if (!peer) GTEST_SKIP() << unavailable_;
  TFTPConnection* c = LoggedIn();

  ClearMarks();
  On([&] { server_->DeleteFile(c, "/", "a.txt"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_TRUE(Node("/")->Dirty);

  // The same file a second time: the server's 550 has to reach the caller as a failure with a code
  // and a text.
  On([&] { server_->DeleteFile(c, "/", "a.txt"); });
  EXPECT_FALSE(c->LastSucceeded());
  EXPECT_EQ(c->LastReplyCode(), 550);
  EXPECT_FALSE(c->LastErrorText().empty());

  ClearMarks();
  On([&] { server_->Rename(c, "/", "b.txt", "/", "c.txt"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_TRUE(fs::exists(root_ / "c.txt"));
  EXPECT_TRUE(Node("/")->Dirty);
  // A rename inside one folder makes its listing out of date but does not count as changed
  // contents. The move into /sub below marks both folders dirty and sets ContentsChanged on the
  // receiving one alone.
  EXPECT_FALSE(Node("/")->ContentsChanged);

  ClearMarks();
  On([&] { server_->Rename(c, "/", "c.txt", "/sub", "d.txt"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_TRUE(fs::exists(root_ / "sub" / "d.txt"));
  EXPECT_TRUE(Node("/")->Dirty);
  EXPECT_TRUE(Node("/sub")->Dirty);
  EXPECT_TRUE(Node("/sub")->ContentsChanged);
  EXPECT_FALSE(Node("/")->ContentsChanged);

  // Relative paths: the folder is entered through CWD and PWD once.
  site_->UsesRelativePaths = true;
  // The earlier move left marks on /sub, which would hide whether the next commands set them.
  ClearMarks();
  const size_t before = log_.All().size();
  On([&] { server_->Rename(c, "/sub", "d.txt", "/sub", "e.txt"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  On([&] { server_->DeleteFile(c, "/sub", "e.txt"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_FALSE(fs::exists(root_ / "sub" / "e.txt"));
  EXPECT_TRUE(Node("/sub")->Dirty);
  std::vector<std::string> sent;
  const std::vector<std::string> all = log_.All();
  // Commands start with a capital letter and server replies with a digit. A new log text that
  // starts with a capital would also land in this list and break the comparison.
  for (size_t i = before; i < all.size(); ++i)
    if (all[i][0] >= 'A' && all[i][0] <= 'Z') sent.push_back(all[i]);
  // One CWD serves both commands: after the rename the connection already stands in /sub, so DELE
  // follows directly with the bare name.
  EXPECT_EQ(sent, (std::vector<std::string>{"CWD /sub", "PWD", "RNFR d.txt", "RNTO e.txt", "DELE e.txt"}));
}

// An upload leaves its folder out of date and changed; a download leaves it alone.
TEST_P(FTPCommandsRealServer, UploadMarksItsFolder) {
  fs::create_directory(root_ / "sub");
  fs::permissions(root_ / "sub", fs::perms::all);
  Touch(dir_ / "up.bin", "payload");
  auto peer = StartServer(GetParam());
  if (!peer) GTEST_SKIP() << unavailable_;
  TFTPConnection* c = LoggedIn();
  ClearMarks();
  // The file does not exist on the server, so no transfer is needed; the point is that the
  // download leaves no mark on its folder.
  TransferItem down = MakeDownloadItem("/", "nothing-here.bin", 0, dir_.path(), "down.bin");
  On([&] { server_->Download(c, down.Item); });
  EXPECT_FALSE(Node("/")->Dirty);
  TransferItem up = MakeUploadItem(dir_.path(), "up.bin", "/sub", "up.bin");
  On([&] { server_->Upload(c, up.Item); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_TRUE(fs::exists(root_ / "sub" / "up.bin"));
  EXPECT_TRUE(Node("/sub")->Dirty);
  // Unlike a rename within a folder, an upload brings in something new, so both marks are set, and
  // on the target folder alone.
  EXPECT_TRUE(Node("/sub")->ContentsChanged);
  EXPECT_FALSE(Node("/")->Dirty);
}

// A folder a command changed is listed from the server again, not from its
// still valid cache.
TEST_P(FTPCommandsRealServer, ChangedFolderIsListedAgain) {
  fs::create_directory(root_ / "sub");
  fs::permissions(root_ / "sub", fs::perms::all);
  Touch(root_ / "sub" / "old.txt");
  auto peer = StartServer(GetParam());
  if (!peer) GTEST_SKIP() << unavailable_;
  TFTPConnection* c = LoggedIn();
  // Builds a fresh list-folder item for each call and runs it directly on the connection, without
  // the site's queue.
  auto list = [&] {
    TransferItem t;
    t.Item = t.Items->AddFile();
    t.Item->Operation = toListFolder;
    t.Item->Source().SiteType = stFTPServer;
    t.Item->Source().SetFolder("/sub/");
    t.Item->Submitted = true;
    On([&] { server_->ListFolder(c, t.Item, 0); });
    EXPECT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  };
  // Counts LIST commands in the log since the start of the test; each comparison adds 1 or 0. This
  // tells a listing from the server apart from one answered by the cache.
  auto lists = [&] {
    int n = 0;
    for (const std::string& l : log_.Texts(liCommand)) n += l.rfind("LIST", 0) == 0;
    return n;
  };
  list();
  ASSERT_EQ(lists(), 1);
  // Shown from now on: its entries are held (loaded from the cache).
  TFolder* sub = Node("/sub");
  // The first listing filled the cache, so taking a reference loads the entries without another
  // LIST.
  sub->AddRef();
  EXPECT_GE(sub->IndexOfEntry("old.txt"), 0);
  list();  // the cache is good
  EXPECT_EQ(lists(), 1);
  // This marks /sub dirty, which outweighs the cache's validity: the next list() sends a second
  // LIST.
  On([&] { server_->Rename(c, "/sub", "old.txt", "/sub", "new.txt"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  list();
  EXPECT_EQ(lists(), 2);
  // The folder is active, so the new listing replaced its entries at once. The successful listing
  // also cleared the mark, as checked below; otherwise the folder would be listed again on each
  // request.
  EXPECT_LT(sub->IndexOfEntry("old.txt"), 0);
  EXPECT_GE(sub->IndexOfEntry("new.txt"), 0);
  EXPECT_FALSE(sub->Dirty);
  sub->Release();
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPCommandsRealServer, ::testing::Values(pkPyftpd, pkVsftpdNamed),
                         [](const auto& info) { return std::string(info.param == pkPyftpd ? "pyftpdlib" : "vsftpd"); });

// pyftpdlib takes SITE CHMOD: the mode is the decimal text of the permission bits.
TEST_F(FTPCommandsTest, SiteChmodOnPyftpdlib) {
  Touch(root_ / "f.txt");
  // Starts as 600, so that 640 at the end can only come from the command.
  fs::permissions(root_ / "f.txt", fs::perms::owner_read | fs::perms::owner_write);
  auto peer = StartServer(pkPyftpd);
  TFTPConnection* c = LoggedIn();
  ClearMarks();
  // Owner read and write give 4 + 2 = 6, group read gives 4 and nothing for others gives 0: the
  // command carries 640.
  const TItemAttributes rw_r_____ = ItemAttributeBit(iaOwnerRead) | ItemAttributeBit(iaOwnerWrite) |
                                    ItemAttributeBit(iaGroupRead);
  On([&] { server_->SetAttributes(c, "/", rw_r_____, "f.txt"); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  struct stat st {};
  ASSERT_EQ(stat((root_ / "f.txt").c_str(), &st), 0);
  // The mask removes the file type, which st_mode holds next to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(Node("/")->Dirty);
  EXPECT_EQ(CommandsUntil(*peer, "SITE").back(), "SITE CHMOD 640 /f.txt");
  EXPECT_FALSE(site_->Unsupported(ufSITE));
}

// A server that closes an idle logged-in connection before anything noticed
// it: disconnecting with QUIT must not log in again to say it.
TEST_F(FTPCommandsTest, DisconnectAfterTheServerClosedNeverLogsIn) {
  auto peer = StartServer(pkPyftpd, {"--close-on-noop"});
  site_->SetServerType(stUNIX);
  // The fixture turns QUIT off; this test needs it on, because saying QUIT is what could cause a
  // new log-in.
  site_->SetDisconnectWithQUIT(true);
  TFTPConnection* c = LoggedIn();
  // The NOOP only makes the server close; nobody reads its answer.
  On([&] {
    // The transaction sends the line and returns without reading, so the client does not notice
    // that the server has closed.
    server_->ManageTransaction(
        TTransaction::Create<TFuncTransaction>(c, [](TFuncTransaction& t) { t.SendLine("NOOP"); }));
  });
  // Waits until the server has really closed. Disconnecting earlier could still find an open
  // connection and test something else.
  ASSERT_TRUE(PeerPrints(*peer, "IDLE-CLOSED"));
  On([&] { c->Disconnect(); });
  EXPECT_FALSE(c->LoggedIn());
  // One USER and no QUIT over the whole log: the lost connection was neither opened again nor
  // written to as if it were alive.
  EXPECT_EQ(log_.Count("USER bob"), 1);
  EXPECT_EQ(log_.Count("QUIT"), 0);
  EXPECT_EQ(log_.Count("Connecting to 127.0.0.1 on port " + std::to_string(site_->Port) + ". Attempt 1 of 1..."), 1);
}

// ---------------------------------------------------------------------------
// Scripted replies

struct ReplyCase {
  const char* Name;
  const char* Steps;  // after the log-in
  // Run works on the worker thread with a logged-in connection; Check follows on the test's thread
  // and may be null when the sent commands say enough.
  std::function<void(TFTPServer&, TFTPConnection*)> Run;
  // The exact commands expected after USER, in order. An extra command fails the case just as a
  // missing one does.
  std::vector<std::string> Sent;
  bool Succeeded;
  std::function<void(TFTPConnection*, TSiteInformation*, TFTPServer&)> Check;
};

TEST_F(FTPCommandsTest, ReplyEdgeCases) {
  const ReplyCase cases[] = {
      {"PwdWithDoubledQuote", R"(["expect"],["send","257 \"/a \"\"b\"\"\" is the current directory\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.GetWorkingFolder(c); }, {"PWD"}, true,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer&) { EXPECT_EQ(c->CurrentFolder(), "/a \"b\"/"); }},
      {"PwdRefusedThenXpwd",
       R"(["expect"],["send","500 PWD not understood\r\n"],["expect"],["send","257 \"/x\"\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.GetWorkingFolder(c); }, {"PWD", "XPWD"}, true,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer&) { EXPECT_EQ(c->CurrentFolder(), "/x/"); }},
      {"XpwdRefusedIsNotRetried", R"(["expect"],["send","500 no\r\n"],["expect"],["send","502 no\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.GetWorkingFolder(c); }, {"PWD", "XPWD"}, false,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer&) {
         // The code is that of the second reply, to XPWD: 502 and not the 500 that PWD got. With
         // no answer to go by, the current folder stays empty.
         EXPECT_EQ(c->LastReplyCode(), 502);
         EXPECT_EQ(c->CurrentFolder(), "");
       }},
      {"PwdWithoutQuotesLeavesTheFolderUnknown", R"(["expect"],["send","257 /x is current\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.GetWorkingFolder(c); }, {"PWD"}, true,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer&) { EXPECT_EQ(c->CurrentFolder(), ""); }},
      {"BackslashPathTeachesTheSeparator", R"(["expect"],["send","257 \"\\pub\\files\"\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.GetWorkingFolder(c); }, {"PWD"}, true,
       [](TFTPConnection* c, TSiteInformation* site, TFTPServer&) {
         // The reply holds backslashes and no slash, so the site's separator changes and the
         // folder gets a backslash at its end.
         EXPECT_EQ(site->PathSeparator, '\\');
         EXPECT_EQ(c->CurrentFolder(), "\\pub\\files\\");
       }},
      {"VmsPathTeachesThePrefix", R"(["expect"],["send","257 \"DISK$USER:[JOE.WORK]\" is current\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) {
         // Set before PWD, because the reply is read according to the server type. StartScripted
         // sets the type back to UNIX for the next case.
         s.GetSiteInformation()->SetServerType(stVMS_UCX);
         s.GetWorkingFolder(c);
       },
       {"PWD"}, true,
       [](TFTPConnection* c, TSiteInformation* site, TFTPServer&) {
         // "DISK$USER:[JOE.WORK]" is taken apart: the text up to and including "[" becomes the
         // prefix, the "]" is dropped, and "JOE.WORK" gets its separator, a dot, at both ends.
         EXPECT_EQ(site->PathPrefix, "DISK$USER:[");
         EXPECT_EQ(c->CurrentFolder(), ".JOE.WORK.");
       }},
      {"CwdWithoutTrailingSeparators",
       R"(["expect"],["send","250 ok\r\n"],["expect"],["send","250 ok\r\n"],["expect"],["send","250 ok\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) {
         // Closing separators are removed before sending, however many there are, but the root
         // keeps one: "/a/b//" is sent as "/a/b" and "//" as "/".
         s.SetWorkingFolder(c, "/a/b//", false);
         s.SetWorkingFolder(c, "/", false);
         s.SetWorkingFolder(c, "//", false);
       },
       {"CWD /a/b", "CWD /", "CWD /"}, true, nullptr},
      {"CwdRefusedThenXcwd", R"(["expect"],["send","502 no\r\n"],["expect"],["send","250 ok\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.SetWorkingFolder(c, "/a", false); }, {"CWD /a", "XCWD /a"}, true,
       nullptr},
      {"CdupRefusedThenXcup", R"(["expect"],["send","500 no\r\n"],["expect"],["send","250 ok\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.SetWorkingFolder(c, "", true); }, {"CDUP", "XCUP"}, true, nullptr},
      {"CwdReplyNamesTheFolderWithoutPwd", R"(["expect"],["send","250 Directory changed to /srv/x\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) {
         // With PWD ruled out, the folder is read from the CWD reply and no further command
         // follows. Just the last name is kept: /srv/x becomes "x".
         s.GetSiteInformation()->UnsupportedFeatures |= FeatureBit(ufPWD);
         s.SetWorkingFolder(c, "/srv/x", false);
       },
       {"CWD /srv/x"}, true,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer&) { EXPECT_EQ(c->CurrentFolder(), "x"); }},
      {"ChangeFolderWithoutPwd", R"(["expect"],["send","250 \"/srv/y\" is the current directory\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) {
         s.GetSiteInformation()->UnsupportedFeatures |= FeatureBit(ufPWD);
         // ChangeFolder otherwise confirms with PWD, as FolderLifeCycle shows. Here the quoted
         // path in the reply has to do.
         EXPECT_TRUE(c->ChangeFolder("/srv/y/"));
       },
       {"CWD /srv/y"}, true,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer&) { EXPECT_EQ(c->CurrentFolder(), "y"); }},
      {"RnfrRefusedSendsNoRnto", R"(["expect"],["send","550 No such file\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.Rename(c, "/", "a", "/sub", "b"); }, {"RNFR /a"}, false,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer& s) {
         EXPECT_EQ(c->LastReplyCode(), 550);
         // RNTO was not sent, so nothing on the server changed and neither folder may lose its
         // valid listing.
         EXPECT_FALSE(s.FindFolder("/", true)->Dirty);
         EXPECT_FALSE(s.FindFolder("/sub", true)->Dirty);
       }},
      {"RntoRefused", R"(["expect"],["send","350 go on\r\n"],["expect"],["send","553 not allowed\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.Rename(c, "/", "a", "/sub", "b"); }, {"RNFR /a", "RNTO /sub/b"},
       false,
       [](TFTPConnection* c, TSiteInformation*, TFTPServer& s) {
         // The error text is the reply without its code: "553 not allowed" becomes "not allowed".
         EXPECT_EQ(c->LastErrorText(), "not allowed");
         EXPECT_FALSE(s.FindFolder("/sub", true)->Dirty);
       }},
      {"SiteChmodRefusedIsLearntOnce",
       R"(["expect"],["send","500 SITE not understood\r\n"],["expect"],["send","200 ok\r\n"],)"
       R"(["expect"],["send","200 ok\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) {
         // The 500 for SITE CHMOD makes the same call try plain CHMOD, which works. The second
         // call goes straight to CHMOD, so two calls send three commands and not four.
         s.SetAttributes(c, "/", ItemAttributeBit(iaOwnerRead) | ItemAttributeBit(iaOwnerWrite), "f");
         EXPECT_TRUE(c->LastSucceeded());
         s.SetAttributes(c, "/", ItemAttributeBit(iaOwnerRead), "f");
       },
       {"SITE CHMOD 600 /f", "CHMOD 600 /f", "CHMOD 400 /f"}, true,
       [](TFTPConnection*, TSiteInformation* site, TFTPServer&) {
         EXPECT_TRUE(site->Unsupported(ufSITE));
         EXPECT_FALSE(site->Unsupported(ufCHMOD));
       }},
      {"CloseDuringSiteChmod", R"(["expect"],["close"])",
       [](TFTPServer& s, TFTPConnection* c) { s.SetAttributes(c, "/", 0, "f"); }, {"SITE CHMOD 0 /f"}, false,
       [](TFTPConnection* c, TSiteInformation* site, TFTPServer&) {
         // A lost connection is not a refusal. If it were taken for one, the site would remember
         // SITE as unsupported because of a network failure.
         EXPECT_NE(c->LastErrorText(), "Server does not support attribute modifications");
         EXPECT_FALSE(c->LastErrorText().empty());
         EXPECT_FALSE(site->Unsupported(ufSITE));
       }},
      {"NoChmodAtAll", R"(["expect"],["send","500 no\r\n"],["expect"],["send","502 no\r\n"])",
       [](TFTPServer& s, TFTPConnection* c) { s.SetAttributes(c, "/", 0, "f"); }, {"SITE CHMOD 0 /f", "CHMOD 0 /f"},
       false,
       [](TFTPConnection* c, TSiteInformation* site, TFTPServer&) {
         EXPECT_EQ(c->LastErrorText(), "Server does not support attribute modifications");
         // Masked and compared with both flags, since a plain test for non-zero would pass with
         // one of them set.
         EXPECT_EQ(c->LastFlags() & (tfAttributesUnsupported | tfFatal), tfAttributesUnsupported | tfFatal);
         EXPECT_FALSE(site->SupportsChmod());
       }},
  };
  for (const ReplyCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // The cases share one site, and some teach it things: unsupported features, the separator, the
    // prefix. Without this reset the commands of a case would depend on those before it.
    site_->UnsupportedFeatures = 0;
    site_->PathSeparator = '/';
    site_->PathPrefix.clear();
    auto peer = StartScripted(tc.Steps);
    TFTPConnection* c = LoggedIn();
    Node("/")->Dirty = false;
    Node("/sub")->Dirty = false;
    On([&] { tc.Run(*server_, c); });
    EXPECT_EQ(c->LastSucceeded(), tc.Succeeded) << c->LastErrorText();
    if (tc.Check) tc.Check(c, site_, *server_);
    // Comes after Check because it disconnects, and the checks look at the connection as the
    // command left it.
    EXPECT_EQ(SentUntilClosed(*peer, c), tc.Sent);
    // Drops this case's connection; c is not used after this. The next round starts a new peer and
    // connects to its port.
    server_->ClearConnections();
  }
}

// Names and paths with CR, LF or NUL send nothing; a close during RNFR or
// RNTO fails with the connection's reason and marks nothing.
TEST_F(FTPCommandsTest, BadNamesAndClosesDuringRename) {
  // The length is given for the name with a NUL, because the string would otherwise end after "a".
  const std::string bad[] = {"a\r\nDELE b", std::string("a\0b", 3), "a\nb"};
  for (const std::string& name : bad) {
    // No steps: after the log-in the peer waits in its final read, so any command that slips
    // through is reported.
    auto peer = StartScripted("");
    TFTPConnection* c = LoggedIn();
    const std::function<void()> runs[] = {
        [&] { server_->DeleteFile(c, "/", name); },
        [&] { server_->CreateFolder(c, "/", name); },
        [&] { server_->RemoveFolder(c, "/", name); },
        [&] { server_->Rename(c, "/", name, "/", "ok"); },
        [&] { server_->SetAttributes(c, "/", 0, name); },
        [&] { server_->SetWorkingFolder(c, "/" + name, false); },
    };
    // All six calls run on one connection: a refusal happens before anything is sent and must not
    // stop the next call from being refused in the same way.
    for (const auto& run : runs) {
      On(run);
      EXPECT_FALSE(c->LastSucceeded());
      EXPECT_EQ(c->LastErrorText(), LineBreakRefusedText);
      EXPECT_TRUE(c->LastFlags() & tfFatal);
    }
    // With relative paths the folder goes out in a CWD of its own. The file name "f" is harmless
    // here, so the refusal has to come from the folder.
    site_->UsesRelativePaths = true;
    On([&] { server_->DeleteFile(c, "/x" + name, "f"); });
    EXPECT_EQ(c->LastErrorText(), LineBreakRefusedText);
    site_->UsesRelativePaths = false;
    EXPECT_FALSE(Node("/")->Dirty);
    EXPECT_EQ(SentUntilClosed(*peer, c), std::vector<std::string>{});
    server_->ClearConnections();
  }

  // The peer closes once instead of answering RNFR and once after accepting it, instead of
  // answering RNTO.
  const std::pair<const char*, std::vector<std::string>> closes[] = {
      {R"(["expect"],["close"])", {"RNFR /a"}},
      {R"(["expect"],["send","350 go on\r\n"],["expect"],["close"])", {"RNFR /a", "RNTO /sub/b"}},
  };
  for (const auto& [steps, sent] : closes) {
    SCOPED_TRACE(steps);
    auto peer = StartScripted(steps);
    TFTPConnection* c = LoggedIn();
    Node("/")->Dirty = false;
    Node("/sub")->Dirty = false;
    Node("/sub")->ContentsChanged = false;
    On([&] { server_->Rename(c, "/", "a", "/sub", "b"); });
    EXPECT_FALSE(c->LastSucceeded());
    EXPECT_FALSE(c->LastErrorText().empty());
    // The last reply received was the encouraging 350. It must not be passed off as the reason for
    // the failure.
    EXPECT_EQ(c->LastErrorText().find("350"), std::string::npos) << c->LastErrorText();
    EXPECT_FALSE(c->Connected());
    EXPECT_FALSE(Node("/")->Dirty);
    EXPECT_FALSE(Node("/sub")->Dirty);
    EXPECT_FALSE(Node("/sub")->ContentsChanged);
    std::vector<std::string> got;
    // The peer closed by itself, so nothing needs disconnecting first. The loop ends at the CLOSED
    // line, or at an empty line when nothing comes for 2 s.
    for (std::string l; !(l = peer->ReadLine(2000)).empty() && l.rfind("CLOSED", 0) != 0;)
      if (l.rfind("GOT 0 ", 0) == 0 && l != "GOT 0 USER bob") got.push_back(l.substr(6));
    EXPECT_EQ(got, sent);
    server_->ClearConnections();
  }
}

// ---------------------------------------------------------------------------
// Custom commands

class FTPCustomCommandTest : public FTPCommandsTest {
 protected:
  TCustomCommand* AddCommand(const std::string& name, std::vector<std::string> lines) {
    // Switched on first, because the command is added to the site's own list. The returned pointer
    // belongs to that list and does not survive its Clear().
    site_->SetCustomCommandsOverRidden(true);
    TCustomCommand* cmd = site_->OwnCustomCommands().AddItem();
    cmd->SetDisplayName(name);
    for (const std::string& l : lines) cmd->Commands().Add(l);
    return cmd;
  }
};

struct CustomCase {
  const char* Name;
  std::vector<std::string> Lines;
  const char* Steps;
  std::vector<std::string> Sent;
  bool Succeeded;
  bool Aborted;  // "Previous command failed; aborting rest of commands"
  // Whether the folder is marked out of date. One line that went through is enough, even if a
  // later one fails: "SecondFailsStopsTheRest" marks it, "FirstFailsNothingDone" does not.
  bool Dirty;
};

TEST_F(FTPCustomCommandTest, LinesInOrder) {
  // The abort message depends on lines being left over: a failure in the last line fails the
  // command without it. A "!" in front lets a line fail and is not sent, "%%" is sent as "%", and
  // an empty line sends nothing.
  const CustomCase cases[] = {
      {"AllGoThrough", {"NOOP", "SITE ONE", "STAT"},
       R"(["expect"],["send","200 a\r\n"],["expect"],["send","200 b\r\n"],["expect"],["send","211 c\r\n"])",
       {"NOOP", "SITE ONE", "STAT"}, true, false, true},
      {"SecondFailsStopsTheRest", {"NOOP", "SITE TWO", "STAT"},
       R"(["expect"],["send","200 a\r\n"],["expect"],["send","500 b\r\n"])", {"NOOP", "SITE TWO"}, false, true, true},
      {"LastFailsSaysNothing", {"NOOP", "SITE TWO"}, R"(["expect"],["send","200 a\r\n"],["expect"],["send","550 b\r\n"])",
       {"NOOP", "SITE TWO"}, false, false, true},
      {"BangLineMayFail", {"!SITE BAD", "NOOP"},
       R"(["expect"],["send","500 a\r\n"],["expect"],["send","200 b\r\n"])", {"SITE BAD", "NOOP"}, true, false, true},
      {"FirstFailsNothingDone", {"SITE BAD", "NOOP"}, R"(["expect"],["send","500 a\r\n"])", {"SITE BAD"}, false, true,
       false},
      {"EmptyLinesAreSkipped", {"", "NOOP", "%%"}, R"(["expect"],["send","200 a\r\n"],["expect"],["send","200 b\r\n"])",
       {"NOOP", "%"}, true, false, true},
  };
  for (const CustomCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Each case adds its command under the same name, so the one from the case before has to go
    // first.
    site_->OwnCustomCommands().Clear();
    AddCommand("Run It", tc.Lines);
    auto peer = StartScripted(tc.Steps);
    TFTPConnection* c = LoggedIn();
    Node("/sub")->Dirty = false;
    // The log runs on through all cases, so the count is taken before and compared as a
    // difference.
    const int aborted = log_.Count("Previous command failed; aborting rest of commands");
    // The command was added as "Run It"; it is found although the letter case differs.
    On([&] { server_->CustomCommand(c, "/sub", nullptr, "run it"); });
    EXPECT_EQ(c->LastSucceeded(), tc.Succeeded) << c->LastErrorText();
    EXPECT_EQ(log_.Count("Previous command failed; aborting rest of commands") - aborted, tc.Aborted ? 1 : 0);
    EXPECT_EQ(Node("/sub")->Dirty.load(), tc.Dirty);
    EXPECT_EQ(SentUntilClosed(*peer, c), tc.Sent);
    server_->ClearConnections();
  }
}

// Parameters typed at a prompt; a cancel sends nothing more; a typed line
// break is refused; raw commands and an unknown command.
TEST_F(FTPCustomCommandTest, PromptsRawAndUnknown) {
  // Asks twice: "%p[...]%" brings its own prompt text, the bare "%p%" uses the default one. The
  // NOOP in front shows that earlier lines are already sent when the prompt comes up.
  AddCommand("Exec", {"NOOP", "SITE EXEC %p[Which program?]% %p%"});
  std::vector<std::string> asked;
  std::string answer = "ls";
  bool confirm = true;
  // The hook is shared by the process, so the previous one is kept and put back after the loop. It
  // refers to local variables of this test and must not outlive them.
  TFTPPromptHook previous = SetFTPPromptHook([&](const std::string& caption, const std::string& prompt,
                                                 std::string& value) {
    asked.push_back(caption + " / " + prompt);
    value = answer;
    return confirm;
  });
  // In "Answered" the typed text holds "%fn%" and is sent as typed: what a user enters is
  // inserted, not expanded again.
  struct PromptCase {
    const char* Name;
    std::string Answer;
    bool Confirm;
    const char* Steps;
    std::vector<std::string> Sent;
    bool Succeeded;
  } cases[] = {
      {"Answered", "%fn% -l", true, R"(["expect"],["send","200 a\r\n"],["expect"],["send","200 b\r\n"])",
       {"NOOP", "SITE EXEC %fn% -l %fn% -l"}, true},
      {"Cancelled", "ls", false, R"(["expect"],["send","200 a\r\n"])", {"NOOP"}, false},
      {"LineBreakTyped", "ls\r\nDELE x", true, R"(["expect"],["send","200 a\r\n"])", {"NOOP"}, false},
  };
  for (const PromptCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    asked.clear();
    answer = tc.Answer;
    confirm = tc.Confirm;
    auto peer = StartScripted(tc.Steps);
    TFTPConnection* c = LoggedIn();
    On([&] { server_->CustomCommand(c, "", nullptr, "Exec"); });
    EXPECT_EQ(c->LastSucceeded(), tc.Succeeded) << c->LastErrorText();
    EXPECT_EQ(asked.front(), "Exec / Which program?");
    if (tc.Confirm) {
      // Checked for the confirmed cases: both prompts were shown in the order they stand in the
      // line.
      EXPECT_EQ(asked, (std::vector<std::string>{"Exec / Which program?", "Exec / Please enter a parameter"}));
    }
    if (std::string(tc.Name) == "LineBreakTyped") {
      // Both answers were accepted at the prompt; the finished line is refused as a whole, so the
      // peer saw nothing but the NOOP before it.
      EXPECT_EQ(c->LastErrorText(), LineBreakRefusedText);
    }
    EXPECT_EQ(SentUntilClosed(*peer, c), tc.Sent);
    server_->ClearConnections();
  }
  SetFTPPromptHook(previous);

  // A raw command is sent as it stands and succeeds whatever the answer.
  auto peer = StartScripted(R"(["expect"],["send","550 no such file\r\n"])");
  TFTPConnection* c = LoggedIn();
  // The leading byte 0xFF marks the rest as a raw command and is not sent. In the literal the
  // escape ends at "S", which is no hexadecimal digit; a command starting with A to F would need
  // the string split there.
  On([&] { server_->CustomCommand(c, "", nullptr, "\xFFSIZE /a b"); });
  EXPECT_TRUE(c->LastSucceeded());
  EXPECT_EQ(c->LastReplyCode(), 550);
  // The name matches no configured command, so nothing is sent, and the final comparison finds
  // just the SIZE from before.
  On([&] { server_->CustomCommand(c, "", nullptr, "Nope"); });
  EXPECT_FALSE(c->LastSucceeded());
  EXPECT_TRUE(c->LastFlags() & tfFatal);
  EXPECT_EQ(log_.Count("No command \"Nope\" has been configured for server \"" + site_->GetName() + "\""), 1);
  EXPECT_EQ(SentUntilClosed(*peer, c), std::vector<std::string>{"SIZE /a b"});
}

// The file macros of the queue item; "%cf%" takes the connection's folder
// when the item's top has none of its own.
TEST_F(FTPCustomCommandTest, MacrosOfTheQueueItem) {
  TCustomCommand* cmd = AddCommand("Show", {"SITE SHOW %cf% %fp% %fs%"});
  cmd->RefreshWhenDone = false;
  // The file name looks like a macro on purpose: it must come out as it is and not be replaced in
  // a second pass.
  TransferItem item = MakeDownloadItem("/pub/", "%fn%.txt", 42, "/tmp", "x");
  // With no folder in the item, the connection is asked. Its reply "/home/bob" gives "/home/bob/"
  // for %cf%, "/home/bob/%fn%.txt" for %fp%, and %fs% is the item's size, 42.
  item->Source().SetFolder("");
  auto peer = StartScripted(R"(["expect"],["send","257 \"/home/bob\"\r\n"],["expect"],["send","200 ok\r\n"])");
  TFTPConnection* c = LoggedIn();
  Node("/")->Dirty = false;
  On([&] { server_->CustomCommand(c, "/", item.Item, "Show"); });
  EXPECT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_FALSE(Node("/")->Dirty);  // RefreshWhenDone is off
  EXPECT_EQ(SentUntilClosed(*peer, c),
            (std::vector<std::string>{"PWD", "SITE SHOW /home/bob/ /home/bob/%fn%.txt 42"}));
}

TEST(ExpandCommandParameters, InsertsValuesOnce) {
  TransferItem item = MakeDownloadItem("/pub/", "%fn%%ff%", 7, "/tmp", "x");
  // File macros stay as written when there is no item, and a "%p[x]" without its closing "%" stays
  // as written and asks nothing. Values that look like macros, from the item or from an answer,
  // are inserted once and left alone.
  struct Case {
    const char* Line;
    bool WithItem;
    std::vector<std::string> Answers;
    std::string Expected;
  } cases[] = {
      {"GET %fn%", true, {}, "GET %fn%%ff%"},
      {"%ff%|%fs%|100%%", true, {}, "/pub/|7|100%"},
      {"GET %fn%", false, {}, "GET %fn%"},
      {"%% %p% %p[Name]%", false, {"%p%", "%fn%"}, "% %p% %fn%"},
      {"A %p[x] B", false, {}, "A %p[x] B"},
      {"%p%%fn%", true, {"%fs%"}, "%fs%%fn%%ff%"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Line);
    size_t next = 0;
    // Gives the prepared answers in order and reports a cancel once they run out, so one question
    // too many ends in EAbort.
    auto ask = [&](const std::string&, std::string& value) {
      if (next >= tc.Answers.size()) return false;
      value = tc.Answers[next++];
      return true;
    };
    EXPECT_EQ(ExpandCommandParameters(tc.Line, tc.WithItem ? item.Item : nullptr, ask), tc.Expected);
    // Catches the opposite: a question that should have been asked but was not leaves an answer
    // unused.
    EXPECT_EQ(next, tc.Answers.size());
  }
  // A cancelled question is reported by an exception, so a half-expanded line is not returned to
  // the caller.
  EXPECT_THROW(ExpandCommandParameters("X %p%", nullptr, [](const std::string&, std::string&) { return false; }),
               EAbort);
}

}  // namespace
}  // namespace ferlo::test
