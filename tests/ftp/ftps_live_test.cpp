// FTP over TLS (AUTH TLS, PBSZ 0, PROT P) against vsftpd and pyftpdlib with
// certificates of a throw-away authority: log-in, transfers both ways in
// both data connection modes (vsftpd insists that every data connection
// resumes the control connection's session), resume and listing; a server
// without TLS refused before USER; the password never in the clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_list_folder.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transfer.h"
#include "net/line_fixture.h"
#include "net/tls_layer.h"
#include "support/pattern.h"
#include "support/test_certificates.h"
#include "support/transfer_items.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pw-S3cret-TLS";

// The kind picks the peer script and its arguments, and with them the log-in and the folder name
// the client uses. Only pkVsftpd logs in anonymously; the other two log in as bob with kPassword.
enum TPeerKind { pkPyftpd, pkVsftpd, pkVsftpdNamed };

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// check that the transfer succeeded before comparing contents.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of the connection's last result, so a test can keep it while the same connection goes on
// to other work.
struct Outcome {
  bool Succeeded = false;
  TTransactionFlags Flags = 0;
  std::string Error;
};

class FTPSLive : public SiteFixture<TFTPServer> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // A fatal assertion returns from SetUp here, before site_ is dereferenced below.
    ASSERT_NE(site_, nullptr);
    root_ = dir_ / "root";
    local_ = dir_ / "local";
    fs::create_directory(root_);
    fs::create_directory(local_);
    site_->SoundEventsEnabled = false;
    site_->SetUsePassiveModeOverRidden(true);
    site_->SetUsePassiveMode(true);
    site_->SetMaxConnectionAttemptsOverRidden(true);
    site_->SetMaxConnectionAttempts(1);
    // TLS is required by default in this fixture; the test of a server without TLS relaxes it
    // halfway through.
    site_->FTPSecurity = fsRequired;
    GlobalOptions().DefaultTransferMode = tmBinary;
    certificates_ = std::make_unique<TestCertificates>(dir_ / "certs");
  }
  void TearDown() override {
    SiteFixture::TearDown();
    certificates_.reset();
  }

  // The peer with TLS (cert "" for none), or null with unavailable_ set.
  std::unique_ptr<PeerProcess> StartPeer(TPeerKind kind, const std::string& cert = "good") {
    if (!certificates_->Ready()) {
      unavailable_ = certificates_->Why();
      return nullptr;
    }
    // The argument list is built in steps: interpreter, script with its root and lifetime, then
    // the optional user and certificate. The pyftpdlib script gets its user at once, vsftpd only
    // for the named kind.
    std::vector<std::string> argv{FERLO_PYTHON};
    if (kind == pkPyftpd)
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--user",
                               std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime", "120"});
    else
      argv.insert(argv.end(),
                  {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"});
    if (kind == pkVsftpdNamed) argv.insert(argv.end(), {"--user", std::string("bob:") + kPassword});
    // An empty name leaves out both the certificate and the key, which is how a test gets a peer
    // without TLS.
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", certificates_->Cert(cert), "--key", certificates_->Key(cert)});
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (!p) return nullptr;
    // The port is known only once the peer runs, so the site is filled in after the start and
    // before the first log-in.
    site_->Port = p->Port();
    site_->SetHostName("localhost");
    if (kind == pkVsftpd) {
      site_->SetAnonymous(true);
      site_->SetPassword("");
      // The anonymous vsftpd is addressed by the full path of root_, whereas the named log-ins see
      // the same directory as "/". Tests reach files through serverFolder_ on the server side and
      // root_ on the disk side.
      serverFolder_ = root_;
    } else {
      site_->SetUserName("bob");
      site_->SetPassword(kPassword);
      serverFolder_ = "/";
    }
    return p;
  }
  // Created on first use and then reused, so all transfers and listings of a test share one
  // control connection. The log-in counts in the tests depend on this.
  TFTPConnection* Connection() {
    if (!connection_) connection_ = TSocketConnection::Create<TFTPConnection>(server_);
    return connection_;
  }
  Outcome Last() {
    TFTPConnection* c = Connection();
    return {c->LastSucceeded(), c->LastFlags(), c->LastErrorText()};
  }
  // Runs the transfer on the worker and reads the result only after OnWorker returns.
  Outcome Transfer(TTransferQueueItem* item, bool upload) {
    TFTPConnection* c = Connection();
    OnWorker([&] {
      if (upload)
        server_->Upload(c, item);
      else
        server_->Download(c, item);
    });
    return Last();
  }
  Outcome LogIn() {
    TFTPConnection* c = Connection();
    OnWorker([&] { c->Connect(); });
    return Last();
  }
  bool List(const std::string& folder) {
    // The wrapper stays in scope until the worker has finished with the item it holds.
    TransferItem t;
    t.Item = t.Items->AddFile();
    t.Item->Operation = toListFolder;
    t.Item->Source().SiteType = stFTPServer;
    t.Item->Source().SetFolder(folder);
    t.Item->Submitted = true;
    TFTPConnection* c = Connection();
    OnWorker([&] { server_->ManageTransaction(TTransaction::Create<TFTPListFolderTransaction>(c, uint8_t{0}, t.Item)); });
    return c->LastSucceeded();
  }
  int64_t SizeOf(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }
  // Counts the log lines that begin with the prefix, over the whole test so far. A line with the
  // text further in does not count: "USER" matches "USER bob" but not "331 USER".
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : log_.All()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::string root_, local_, serverFolder_ = "/", unavailable_;
  std::unique_ptr<TestCertificates> certificates_;
  TFTPConnection* connection_ = nullptr;
};

// Use it directly in a test body: GTEST_SKIP returns from the enclosing function, and the peer
// must live in the test's scope to keep running. It expands to two statements, so it cannot be the
// body of an unbraced if.
#define START_PEER_OR_SKIP(var, ...) \
  auto var = StartPeer(__VA_ARGS__); \
  if (!var) GTEST_SKIP() << unavailable_

class FTPSRealServer : public FTPSLive, public ::testing::WithParamInterface<TPeerKind> {};

TEST_P(FTPSRealServer, TransfersResumeAndListingOverTLS) {
  START_PEER_OR_SKIP(peer, GetParam());
  const std::pair<const char*, int64_t> files[] = {{"empty.bin", 0}, {"some.bin", 70001}, {"big.bin", 3'000'001}};
  for (const auto& [name, size] : files) WritePattern(root_ + "/" + name, size, size + 3);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    site_->SetUsePassiveMode(passive);
    for (const auto& [name, size] : files) {
      SCOPED_TRACE(name);
      // Each mode gets its own names, so no pass meets the other's files: some.bin comes down as
      // p-some.bin and goes back up as up-p-some.bin, then a-some.bin and up-a-some.bin.
      const std::string down = std::string(passive ? "p-" : "a-") + name;
      TransferItem d = MakeDownloadItem(serverFolder_, name, size, local_, down);
      Outcome o = Transfer(d.Item, false);
      ASSERT_TRUE(o.Succeeded) << o.Error;
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(ReadAll(local_ + "/" + down) == ReadAll(root_ + "/" + name));
      TransferItem u = MakeUploadItem(local_, down, serverFolder_, "up-" + down);
      o = Transfer(u.Item, true);
      ASSERT_TRUE(o.Succeeded) << o.Error;
      EXPECT_TRUE(ReadAll(root_ + "/up-" + down) == ReadAll(local_ + "/" + down));
    }
  }
  // One log-in, over TLS, with protected data.
  EXPECT_EQ(Count("AUTH TLS"), 1);
  // The prefix stops after "TLSv1." to accept any minor version. One match after twelve transfers
  // also means that data connections do not log this line.
  EXPECT_EQ(Count("TLS connection established (TLSv1."), 1);
  EXPECT_EQ(Count("PBSZ 0"), 1);
  EXPECT_EQ(Count("PROT P"), 1);

  // Resumed download: the rest comes over a resumed TLS data connection.
  {
    const std::string whole = ReadAll(root_ + "/big.bin");
    // The temporary stream closes at the end of the statement, so the partial file is complete on
    // disk before the transfer looks at it. It holds 1,000,000 of 3,000,001 bytes, hence REST
    // 1000000 below and 2,000,001 bytes left to fetch.
    std::ofstream(local_ + "/r.bin", std::ios::binary).write(whole.data(), 1'000'000);
  }
  TransferItem r = MakeDownloadItem(serverFolder_, "big.bin", 3'000'001, local_, "r.bin");
  r->CollisionAction = caResume;
  Outcome o = Transfer(r.Item, false);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(Count("REST 1000000"), 1);
  EXPECT_TRUE(ReadAll(local_ + "/r.bin") == ReadAll(root_ + "/big.bin"));

  // A listing's data connection is protected too.
  for (bool passive : {true, false}) {
    site_->SetUsePassiveMode(passive);
    ASSERT_TRUE(List(serverFolder_)) << Connection()->LastErrorText();
    TFolder* folder = server_->FindFolder(serverFolder_, false);
    ASSERT_NE(folder, nullptr);
    // The reference is held during the lookups. The checks in between are non-fatal, so Release is
    // reached even when one fails.
    folder->AddRef();
    EXPECT_GE(folder->IndexOfEntry("big.bin"), 0);
    // This file was uploaded in the active pass above, so the listing must show new files as well
    // as the original ones.
    EXPECT_GE(folder->IndexOfEntry("up-a-some.bin"), 0);
    folder->Release();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPSRealServer, ::testing::Values(pkPyftpd, pkVsftpd, pkVsftpdNamed),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names.
                           return std::string(info.param == pkPyftpd   ? "pyftpdlib"
                                              : info.param == pkVsftpd ? "vsftpd"
                                                                       : "vsftpdNamed");
                         });

TEST_F(FTPSLive, AServerWithoutTLSIsRefusedBeforeUser) {
  START_PEER_OR_SKIP(peer, pkPyftpd, "");
  Outcome o = LogIn();
  EXPECT_FALSE(o.Succeeded);
  EXPECT_EQ(o.Error, "The server refused AUTH TLS, and the site requires TLS");
  EXPECT_TRUE(o.Flags & tfFatal);
  // Checked in the client's log here and in the peer's own record below, so both ends must agree
  // that no user name was sent.
  EXPECT_EQ(Count("USER"), 0);
  EXPECT_EQ(Count("PASS"), 0);
  // The peer saw AUTH and nothing of the user.
  std::vector<std::string> seen = peer->LinesSoFar();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "CMD AUTH TLS"), seen.end());
  for (const std::string& l : seen) EXPECT_EQ(l.find("bob"), std::string::npos) << l;

  // "When offered": the same server is used without TLS.
  site_->FTPSecurity = fsWhenOffered;
  // Same peer and same connection object; only the security setting has changed since the refusal.
  o = LogIn();
  EXPECT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(Count("The server does not offer TLS; continuing without it"), 1);
}

TEST_F(FTPSLive, APasswordNeverGoesInTheClear) {
  if (!certificates_->Ready()) GTEST_SKIP() << certificates_->Why();
  // This peer is given the password as its last argument, and the test expects it never to print
  // PASSWORD-IN-CLEAR.
  PeerProcess peer({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/tls_fault_peer.py", "ftp-auth",
                    certificates_->Cert("good"), certificates_->Key("good"), kPassword});
  site_->Port = peer.Port();
  site_->SetHostName("localhost");
  site_->SetUserName("bob");
  site_->SetPassword(kPassword);
  Outcome o = LogIn();
  EXPECT_TRUE(o.Succeeded) << o.Error;
  std::vector<std::string> seen;
  const auto end = Clock::now() + std::chrono::seconds(5);
  // The peer's output arrives on its own time, so lines are gathered until the last expected
  // command or the five-second deadline. After a timeout the comparison below fails and shows what
  // did arrive.
  while (Clock::now() < end && std::find(seen.begin(), seen.end(), "TLS PROT P") == seen.end()) {
    std::string l = peer.ReadLine(100);
    if (!l.empty()) seen.push_back(l);
  }
  // The order matters: AUTH TLS is the only command in the clear, and the user name, password and
  // data protection commands all follow inside TLS.
  const std::vector<std::string> want = {"CLEAR AUTH TLS", "TLS USER bob", "TLS PASS *****", "TLS PBSZ 0", "TLS PROT P"};
  std::vector<std::string> dialogue;
  for (const std::string& l : seen)
    if (l.rfind("CLEAR ", 0) == 0 || l.rfind("TLS ", 0) == 0) dialogue.push_back(l);
  EXPECT_EQ(dialogue, want);
  // Searches everything the peer printed, since the filter above drops lines without the CLEAR or
  // TLS prefix.
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "PASSWORD-IN-CLEAR"), seen.end());
}

// A data connection whose TLS stream breaks fails the download with the
// reason, whatever the server's reply says afterwards.
TEST_F(FTPSLive, ABrokenTLSDataStreamFailsTheDownload) {
  if (!certificates_->Ready()) GTEST_SKIP() << certificates_->Why();
  PeerProcess peer({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/tls_fault_peer.py", "ftp-auth",
                    certificates_->Cert("good"), certificates_->Key("good")});
  site_->Port = peer.Port();
  site_->SetHostName("localhost");
  site_->SetUserName("bob");
  site_->SetPassword(kPassword);
  TransferItem d = MakeDownloadItem("/", "file.bin", 100000, local_, "file.bin");
  Outcome o = Transfer(d.Item, false);
  EXPECT_FALSE(o.Succeeded);
  // Only the prefix is compared; the text after it may vary.
  EXPECT_EQ(o.Error.rfind("TLS error: ", 0), 0u) << o.Error;
}

TEST_F(FTPSLive, ABadCertificateEndsTheLogInWithItsReason) {
  // The peer starts normally with an expired certificate; it is the client that must reject it,
  // during the handshake and so before USER.
  START_PEER_OR_SKIP(peer, pkVsftpd, "expired");
  Outcome o = LogIn();
  EXPECT_FALSE(o.Succeeded);
  EXPECT_EQ(o.Error, "Certificate verification failed: certificate has expired");
  EXPECT_TRUE(o.Flags & tfFatal);
  EXPECT_EQ(Count("USER"), 0);
}

}  // namespace
}  // namespace ferlo::test
