// FTP and HTTP over IPv6 on ::1 against vsftpd (listen_ipv6=YES), pyftpdlib
// and nginx: EPSV for passive and EPRT for active data connections, the
// data connection to the control connection's peer, and a server that does
// not know EPSV taught to use PASV.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_list_folder.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transfer.h"
#include "http/http_server.h"
#include "net/line_fixture.h"
#include "support/pattern.h"
#include "support/transfer_items.h"
#include "util/url.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

// Used twice by StartPeer, once in pyftpdlib's --user argument and once as the site's password, so
// both ends agree on bob's login.
constexpr const char* kPassword = "pw-Six";

enum TPeerKind { pkPyftpd, pkVsftpd };

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
// The tests therefore assert that the transfer succeeded before they compare contents.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ::1 can be used here (some containers have no IPv6 loopback).
bool HasIPv6Loopback(std::string& why) {
  platform::TNetAddress a;
  platform::ParseIPv6Address("::1", a);
  platform::SOCKET s = platform::socket(platform::AF_INET6, platform::SOCK_STREAM, 0);
  if (s == platform::INVALID_SOCKET) {
    why = "no IPv6 sockets here";
    return false;
  }
  platform::sockaddr_storage sa{};
  // Port 0 leaves the choice of a free port to the system, so the probe cannot collide with a
  // server that is already listening.
  const int length = a.ToSocketAddress(0, sa);
  // Creating an AF_INET6 socket is not proof enough: it can succeed on a machine that has no ::1
  // address. The bind shows whether the address exists.
  const bool ok = platform::bind(s, reinterpret_cast<platform::sockaddr*>(&sa), length) == 0;
  platform::closesocket(s);
  if (!ok) why = "::1 cannot be bound here";
  return ok;
}

// StartPeer has to run before the first transfer or listing, because it fills in the site's port,
// host and login as well as serverFolder_. Connection() then makes one connection and the whole
// test shares it, so command counts and what the site has learnt add up over several transfers.
class FTPIPv6Live : public SiteFixture<TFTPServer> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // A fatal failure here leaves SetUp and keeps the test body from running, so site_ can be used
    // without further checks.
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
    // The tests compare files byte for byte, and a text transfer may rewrite line ends.
    GlobalOptions().DefaultTransferMode = tmBinary;
  }
  // Answers null with the reason in unavailable_ when there is no IPv6 loopback or the peer cannot
  // be started. On success the caller owns the process object and has to hold it for as long as
  // the server is needed.
  std::unique_ptr<PeerProcess> StartPeer(TPeerKind kind, std::vector<std::string> extra = {}) {
    if (!HasIPv6Loopback(unavailable_)) return nullptr;
    std::vector<std::string> argv{FERLO_PYTHON};
    if (kind == pkPyftpd)
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--user",
                               std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime", "120"});
    else
      argv.insert(argv.end(),
                  {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"});
    argv.push_back("--ipv6");
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (!p) return nullptr;
    // The port is known only once the peer is running, so the site is set up after the start.
    site_->Port = p->Port();
    site_->SetHostName("::1");
    // The two servers name the same directory differently: for vsftpd the folder is the real path
    // root_, for pyftpdlib it is "/". Tests build server paths from serverFolder_ to work with
    // both.
    if (kind == pkVsftpd) {
      site_->SetAnonymous(true);
      site_->SetPassword("");
      serverFolder_ = root_;
    } else {
      site_->SetUserName("bob");
      site_->SetPassword(kPassword);
      serverFolder_ = "/";
    }
    return p;
  }
  TFTPConnection* Connection() {
    if (!connection_) connection_ = TSocketConnection::Create<TFTPConnection>(server_);
    return connection_;
  }
  bool Transfer(TTransferQueueItem* item, bool upload) {
    TFTPConnection* c = Connection();
    // The lambda captures locals by reference and the outcome is read right after, so this relies
    // on OnWorker returning only when the work is done.
    OnWorker([&] {
      if (upload)
        server_->Upload(c, item);
      else
        server_->Download(c, item);
    });
    return c->LastSucceeded();
  }
  // Runs a listing as a transaction of its own, with a queue item whose operation is toListFolder
  // and whose source names the folder. No destination is needed.
  bool List(const std::string& folder) {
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
  int Count(const std::string& prefix) {
    int n = 0;
    // rfind with position 0 matches only at the start of the text, and the comparison adds 0 or 1.
    // A prefix such as "EPRT |2|::1|" thus counts commands whatever port follows.
    for (const std::string& l : log_.Texts(liCommand)) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::string root_, local_, serverFolder_ = "/", unavailable_;
  TFTPConnection* connection_ = nullptr;
};

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body. The
// variable it declares keeps the peer object until the test ends.
#define START_PEER_OR_SKIP(var, ...) \
  auto var = StartPeer(__VA_ARGS__); \
  if (!var) GTEST_SKIP() << unavailable_

class FTPIPv6Server : public FTPIPv6Live, public ::testing::WithParamInterface<TPeerKind> {};

TEST_P(FTPIPv6Server, GetPutAndListPassiveAndActive) {
  START_PEER_OR_SKIP(peer, GetParam());
  WritePattern(root_ + "/some.bin", 70001, 3);
  // Both rounds use the same connection and site; only the mode changes between them. The p- and
  // a- prefixes keep the second round from finding files left by the first.
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    site_->SetUsePassiveMode(passive);
    const std::string down = std::string(passive ? "p-" : "a-") + "some.bin";
    TransferItem d = MakeDownloadItem(serverFolder_, "some.bin", 70001, local_, down);
    ASSERT_TRUE(Transfer(d.Item, false)) << Connection()->LastErrorText();
    EXPECT_TRUE(ReadAll(local_ + "/" + down) == ReadAll(root_ + "/some.bin"));
    // Sends back the file just downloaded, so the copy under root_ has made the trip in both
    // directions.
    TransferItem u = MakeUploadItem(local_, down, serverFolder_, "up-" + down);
    ASSERT_TRUE(Transfer(u.Item, true)) << Connection()->LastErrorText();
    EXPECT_TRUE(ReadAll(root_ + "/up-" + down) == ReadAll(local_ + "/" + down));
    ASSERT_TRUE(List(serverFolder_)) << Connection()->LastErrorText();
    TFolder* folder = server_->FindFolder(serverFolder_, false);
    ASSERT_NE(folder, nullptr);
    // The entries are read between AddRef and Release, while the folder is held active.
    folder->AddRef();
    EXPECT_GE(folder->IndexOfEntry("up-" + down), 0);
    folder->Release();
  }
  // Download, upload and listing each open one data connection: three EPSV in the passive round,
  // three EPRT in the active one. In EPRT, 2 stands for IPv6.
  EXPECT_EQ(Count("EPSV"), 3);
  EXPECT_EQ(Count("EPRT |2|::1|"), 3);
  EXPECT_EQ(Count("PASV"), 0);
  EXPECT_EQ(Count("PORT"), 0);
  EXPECT_FALSE(site_->EPSVUnsupported);
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPIPv6Server, ::testing::Values(pkPyftpd, pkVsftpd),
                         [](const auto& info) { return std::string(info.param == pkPyftpd ? "pyftpdlib" : "vsftpd"); });

TEST_F(FTPIPv6Live, EPSVRefusedTeachesPASV) {
  START_PEER_OR_SKIP(peer, pkPyftpd, {"--no-epsv"});
  WritePattern(root_ + "/f.bin", 5000, 1);
  // Round one sends EPSV, is refused and goes on with PASV; round two starts with PASV. That makes
  // one EPSV and two PASV over both rounds.
  for (int round = 0; round < 2; ++round) {
    TransferItem d = MakeDownloadItem(serverFolder_, "f.bin", 5000, local_, "f.bin");
    ASSERT_TRUE(Transfer(d.Item, false)) << Connection()->LastErrorText();
    EXPECT_TRUE(ReadAll(local_ + "/f.bin") == ReadAll(root_ + "/f.bin"));
  }
  // Asked once, then learnt; the PASV reply's 127.0.0.1 is not where the data goes.
  EXPECT_EQ(Count("EPSV"), 1);
  EXPECT_EQ(Count("PASV"), 2);
  EXPECT_TRUE(site_->EPSVUnsupported);
}

TEST(ParseExtendedPassiveText, Table) {
  // The delimiter need not be a bar, as the row with exclamation marks shows. Ports run from 1 to
  // 65535, so 0 and 65536 fail on either side of the range, and so do an empty port, trailing
  // letters, a leading blank, a filled field before the port and a missing end.
  struct Case {
    const char* text;
    bool ok;
    int32_t port;
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", true, 6446},
      {"229 ok (!!!1!)", true, 1},
      {"229 (|||65535|)", true, 65535},
      {"229 (|||65536|)", false, 0},
      {"229 (|||0|)", false, 0},
      {"229 (||||)", false, 0},
      {"229 (|||12a|)", false, 0},
      {"229 (|x|12|)", false, 0},
      {"229 (|||12", false, 0},
      {"229 no parenthesis", false, 0},
      {"229 ( ||| 5|)", false, 0},
  };
  for (const Case& c : cases) {
    int32_t port = 0;
    EXPECT_EQ(ParseExtendedPassiveText(c.text, port), c.ok) << c.text;
    // The port is compared only for accepted texts; what a refused text leaves in it is not laid
    // down here.
    if (c.ok) EXPECT_EQ(port, c.port) << c.text;
  }
  platform::TNetAddress a;
  ASSERT_TRUE(platform::ParseIPv6Address("::1", a));
  EXPECT_EQ(ExtendedPortCommand(a, 2121), "EPRT |2|::1|2121|");
  // The IPv4 address is given with its first part in the lowest byte: 0x0100007f holds 7f, 00, 00,
  // 01 from the low end, which is 127.0.0.1.
  EXPECT_EQ(ExtendedPortCommand(platform::TNetAddress::FromIPv4(0x0100007f), 21), "EPRT |1|127.0.0.1|21|");
}

class HTTPIPv6 : public SiteFixture<THTTPServer> {};

TEST_F(HTTPIPv6, NginxOnTheIPv6Loopback) {
  std::string why;
  if (!HasIPv6Loopback(why)) GTEST_SKIP() << why;
  // Served files live in a subfolder while the download lands in dir_ itself, so got.bin is a
  // separate file from the one nginx serves.
  const std::string root = dir_ / "root";
  fs::create_directories(root);
  WritePattern(root + "/f.bin", 300001, 4);
  auto nginx = StartPeerIfAvailable(
      {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/nginx_server.py", "--root", root, "--lifetime", "100", "--ipv6"},
      why);
  if (!nginx) GTEST_SKIP() << why;
  site_->SoundEventsEnabled = false;
  TransferItem t;
  t.Item = t.Items->AddFile();
  // The brackets keep the colons of the address apart from the one before the port. The item is
  // given base, folder and name separately, and the last check expects them to join into this same
  // URL.
  const std::string url = "http://[::1]:" + std::to_string(nginx->Port()) + "/f.bin";
  t.Item->Source().SiteType = stHTTPServer;
  t.Item->Source().SetURLBase("http://[::1]:" + std::to_string(nginx->Port()));
  t.Item->Source().SetFolder("/");
  t.Item->Source().Name = "f.bin";
  t.Item->Destination().SiteType = stLocalSystem;
  t.Item->Destination().SetFolder(WithSlash(dir_.path()));
  t.Item->Destination().Name = "got.bin";
  t.Item->Submitted = true;
  // DownloadToFile is called directly, so the test itself puts the item into the stage of a
  // running transfer.
  t.Item->TransferStage = tsProcessing;
  auto* c = TSocketConnection::Create<THTTPConnection>(server_);
  OnWorker([&] { server_->DownloadToFile(c, t.Item); });
  ASSERT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_TRUE(ReadAll(dir_ / "got.bin") == ReadAll(root + "/f.bin"));
  // The Host header must keep the brackets and the port, and a count of one also shows that the
  // file was not requested twice.
  EXPECT_EQ(log_.Count("Host: [::1]:" + std::to_string(nginx->Port())), 1);
  EXPECT_EQ(t->Source().URL(), url);
}

}  // namespace
}  // namespace ferlo::test
