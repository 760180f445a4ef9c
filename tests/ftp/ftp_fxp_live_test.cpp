// Server-to-server copies between two FTP servers on loopback: real servers
// that allow it (pyftpdlib, vsftpd) copying files both ways, and a scripted
// server for the pairing rules, refusals, hostile passive replies and aborts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_fxp.h"
#include "ftp/ftp_server.h"
#include "net/line_fixture.h"
#include "support/ftp_peer_sync.h"
#include "support/pattern.h"
#include "support/pinned_format.h"
#include "support/transfer_items.h"

namespace ferlo::test {
namespace {

// StartPeer uses this constant twice, in the --user argument of the pyftpdlib peer and in the
// site's own login, so the two sides of the login agree.
constexpr const char* kPassword = "pw-Fxp";

// StartPeer branches on this to choose the peer script, its arguments, the login and the folder
// used in remote paths.
enum TPeerKind { pkScripted, pkPyftpd, pkVsftpd };

// Compares the sizes first, then reads both files in step in 1 MiB blocks, so a 50 MB file is
// compared without being held in memory.
bool SameContents(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  // For a missing file file_size returns the largest value and sets the error code. Two missing
  // files would therefore compare equal, which is why ea and eb are tested as well.
  if (std::filesystem::file_size(a, ea) != std::filesystem::file_size(b, eb) || ea || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  // The last read comes up short and sets the stream's fail state, but its bytes are still
  // compared before the condition is tested again. With 70001 bytes one read does it all; an empty
  // file passes after one read of zero bytes.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

// Result of one copy, taken from the destination's connection by Copy once the transfer call is
// over. Tests read this snapshot and not the live connection.
struct Outcome {
  bool Succeeded = false;
  TTransactionFlags Flags = 0;
  std::string Error;
  double Seconds = 0;
};

// One side of a copy: its site, server, connection, peer and served folder.
struct Side {
  TSiteInformation* Site = nullptr;
  // The destination's server is freed in the fixture's TearDown. The source's is the base
  // fixture's server_, so it is not freed here.
  TFTPServer* Server = nullptr;
  TFTPConnection* Connection = nullptr;
  // Owns the server process. It stays empty when the peer could not start, and for a second Side
  // laid over the same server.
  std::unique_ptr<PeerProcess> Peer;
  // Root is the directory on disk, used to write and compare files. Folder is the same place as
  // named in FTP paths: "/" for the scripted and pyftpdlib peers, the full disk path for vsftpd.
  std::string Root, Folder = "/";
};

// Gives each test two sites with a server each. A test calls StartPeer for each side, builds an
// item with CopyItem, runs it with Copy, then checks the shared log through TransferCommands and
// the peers' own record through Received. StartPeer has to come before CopyItem, because the item
// takes over the connection and folder that StartPeer sets.
class FTPFXPLive : public SiteFixture<TFTPServer> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    // The tests compare files byte for byte, and an ASCII transfer may rewrite line ends.
    GlobalOptions().DefaultTransferMode = tmBinary;
    src_.Site = site_;
    src_.Server = server_;
    dst_.Site = FindSite(dir_.path() + "/destination.ftp");
    ASSERT_NE(dst_.Site, nullptr);
    // This reference keeps the site alive until AfterServersFreed releases it, past the life of
    // the server built on it.
    dst_.Site->AddRef();
    for (TSiteInformation* s : {src_.Site, dst_.Site}) {
      s->SetHostName("127.0.0.1");
      s->SetResponseTimeOutOverRidden(true);
      // Ten seconds is the general limit. The case that waits for an overdue final reply lowers it
      // to one second on the destination, relying on the override flag set above.
      s->SetResponseTimeOut(10);
      s->SetMaxConnectionAttemptsOverRidden(true);
      // With a single attempt, a failing connection shows up as a failure at once and does not add
      // retries to the command log.
      s->SetMaxConnectionAttempts(1);
      s->SetMaxConnectionCountOverRidden(true);
      s->SetMaxConnectionCount(0);
      s->SoundEventsEnabled = false;
    }
    dst_.Server = TSiteServer::Create<TFTPServer>(dst_.Site);
    // One log for both servers: the order of commands across them shows.
    log_.Attach(dst_.Server);
    src_.Root = dir_ / "a";
    dst_.Root = dir_ / "b";
    std::filesystem::create_directory(src_.Root);
    std::filesystem::create_directory(dst_.Root);
  }
  void TearDown() override {
    // The destination's server exists only in this fixture, so it goes before the base class takes
    // down the rest. The site it uses must outlive it and is released later, in AfterServersFreed.
    TInternetServer::Free(dst_.Server);
    dst_.Server = nullptr;
    SiteFixture::TearDown();
  }
  void AfterServersFreed() override {
    // The site is null when SetUp stopped at its first assertion, before the destination was
    // looked up; then there is no reference to give back.
    if (dst_.Site) dst_.Site->Release();
    dst_.Site = nullptr;
  }

  // Starts the side's peer; false (with unavailable_) when it cannot run here.
  bool StartPeer(Side& side, TPeerKind kind, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{FERLO_PYTHON};
    if (kind == pkScripted) {
      argv.push_back(std::string(FERLO_TEST_PEERS) + "/fxp_peer.py");
    } else if (kind == pkPyftpd) {
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", side.Root, "--user",
                               std::string("bob:") + kPassword, "--permit-foreign-addresses", "--lifetime", "120"});
    } else {
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", side.Root, "--fxp",
                               "--lifetime", "120"});
    }
    // The extra arguments go last, after the fixed ones; the scripted cases use them to switch on
    // refusals and special replies.
    argv.insert(argv.end(), extra.begin(), extra.end());
    side.Peer = StartPeerIfAvailable(argv, unavailable_);
    if (!side.Peer) return false;
    // The port is known only once the process runs, so it is copied into the site before a
    // connection is created.
    side.Site->Port = side.Peer->Port();
    if (kind == pkVsftpd) {
      side.Site->SetAnonymous(true);
      side.Site->SetPassword("");
      // The vsftpd peer is addressed by real disk paths, so the remote folder equals Root.
      side.Folder = side.Root;
    } else {
      side.Site->SetUserName("bob");
      side.Site->SetPassword(kPassword);
      side.Folder = "/";
    }
    side.Connection = TSocketConnection::Create<TFTPConnection>(side.Server);
    return true;
  }

  // Builds a queue item by hand, already submitted and in the processing stage, so a test can pass
  // it straight to FXP. The size is just what the item claims: scripted cases name files that are
  // not on disk. The destination size is left alone, and the resume cases set it themselves.
  TransferItem CopyItem(const Side& from, const std::string& name, int64_t size, const Side& to,
                        const std::string& toName) {
    TransferItem t;
    t.Item = t.Items->AddFile();
    TSiteDescription& s = t.Item->Source();
    s.SiteType = stFTPServer;
    s.SetFolder(WithSlash(from.Folder));
    s.Name = name;
    s.SetSize(size);
    s.Server = from.Server;
    // FXP is called with the destination's connection alone, so the item is what carries the
    // source's connection to it.
    s.Connection = from.Connection;
    TSiteDescription& d = t.Item->Destination();
    d.SiteType = stFTPServer;
    d.SetFolder(WithSlash(to.Folder));
    d.Name = toName;
    d.Server = to.Server;
    d.Connection = to.Connection;
    t.Item->Submitted = true;
    t.Item->TransferStage = tsProcessing;
    return t;
  }

  // Runs the copy on a worker and collects the outcome. The side passed must be the item's
  // destination, so a copy back passes src_. Errors raised by the source are expected here too,
  // such as its refusal of RETR.
  Outcome Copy(const Side& to, TTransferQueueItem* item) {
    Outcome o;
    auto start = Clock::now();
    OnWorker([&] { to.Server->FXP(to.Connection, item); });
    o.Seconds = SecondsSince(start);
    o.Succeeded = to.Connection->LastSucceeded();
    o.Flags = to.Connection->LastFlags();
    o.Error = to.Connection->LastErrorText();
    return o;
  }

  // The transfer commands sent, in order, as "S VERB" or "D VERB" (PORT with
  // its argument), and how often an exact log text appears.
  std::vector<std::string> TransferCommands(const Side& src, size_t fromLine = 0) {
    // Passing the line count taken before a copy as fromLine leaves out the commands of earlier
    // copies.
    std::vector<std::string> out;
    const std::vector<LogRecorder::Line> lines = log_.Lines();
    for (size_t i = fromLine; i < lines.size(); ++i) {
      const LogRecorder::Line& l = lines[i];
      if (l.Type != liCommand) continue;
      const std::string verb = l.Text.substr(0, l.Text.find(' '));
      if (verb != "PASV" && verb != "PORT" && verb != "REST" && verb != "STOR" && verb != "RETR" && verb != "ABOR")
        continue;
      // The label follows the connection, not the role in the copy: whatever does not come from
      // the given side's connection is marked "D".
      out.push_back(std::string(l.Connection == src.Connection ? "S " : "D ") + (verb == "PORT" ? l.Text : verb));
    }
    return out;
  }
  // What a scripted or pyftpdlib peer received, as "VERB" (PORT with its argument).
  std::vector<std::string> Received(Side& side) {
    std::vector<std::string> out;
    for (const std::string& l : PeerLinesBeforeNoop(side.Server, side.Connection, *side.Peer)) {
      if (l.rfind("CMD ", 0) != 0) continue;
      const std::string text = l.substr(4);
      const std::string verb = text.substr(0, text.find(' '));
      if (verb == "PASV" || verb == "REST" || verb == "STOR" || verb == "RETR" || verb == "ABOR")
        out.push_back(verb);
      else if (verb == "PORT")
        out.push_back(text);
    }
    return out;
  }

  // Expected log texts contain formatted numbers such as "5,000" and "0.00 KB/s", so the number
  // format has to be fixed while a test runs.
  PinnedFormatSettings pinnedFormat_;
  Side src_, dst_;
  std::string unavailable_;
};

// ---------------------------------------------------------------------------
// Real servers that allow server-to-server copies.

class FXPRealServers : public FTPFXPLive, public ::testing::WithParamInterface<TPeerKind> {};

TEST_P(FXPRealServers, FilesCopiedBothWaysByteExactInTheDefaultOrder) {
  if (!StartPeer(src_, GetParam()) || !StartPeer(dst_, GetParam())) GTEST_SKIP() << unavailable_;
  // The empty file goes through the same four commands as the others, and its progress must end at
  // 0.
  const std::pair<const char*, int64_t> files[] = {{"empty.bin", 0}, {"some.bin", 70001}, {"big.bin", 50'000'000}};
  for (const auto& [name, size] : files) WritePattern(src_.Root + "/" + name, size, size + 3);
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    // There and back again: each server is source once and destination once.
    const std::string there = std::string("copy-") + name, back = std::string("back-") + name;
    TransferItem a = CopyItem(src_, name, size, dst_, there);
    // The log grows over the whole loop, so the mark limits the order check to this one copy.
    const size_t before = log_.Lines().size();
    Outcome o = Copy(dst_, a.Item);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_TRUE(SameContents(src_.Root + "/" + name, dst_.Root + "/" + there));
    // The fallback of -1 makes a missing progress object fail even for the empty file, where 0
    // would look correct.
    EXPECT_EQ(a->Progress() ? a->Progress()->Position.load() : -1, size);

    // PASV on the source, PORT on the destination naming it, STOR, RETR.
    const std::vector<std::string> order = TransferCommands(src_, before);
    // Asserted, not just expected, since the lines below index up to order[3].
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "S PASV");
    // Only the address is compared, because the real server picks the port behind the last two
    // numbers.
    EXPECT_EQ(order[1].rfind("D PORT 127,0,0,1,", 0), 0u) << order[1];
    EXPECT_EQ(order[2], "D STOR");
    EXPECT_EQ(order[3], "S RETR");

    // Uses the copy just made as its source, so the roles swap and the final comparison covers
    // both trips.
    TransferItem b = CopyItem(dst_, there, size, src_, back);
    o = Copy(src_, b.Item);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_TRUE(SameContents(src_.Root + "/" + name, src_.Root + "/" + back));
  }
  // Three files in two directions make six copies, and both sites take part in each one.
  EXPECT_EQ(src_.Site->Statistics().FilesFXPed, 6u);
  EXPECT_EQ(dst_.Site->Statistics().FilesFXPed, 6u);
  // Each file counts once per direction, and the empty one adds nothing: 2 * 50,070,001 =
  // 100,140,002 bytes.
  EXPECT_EQ(src_.Site->Statistics().BytesFXPed, 2 * (70001 + 50'000'000));
  // The copy back logs other names ("copy-big.bin" sent, "back-big.bin" received), so each of
  // these exact texts can appear just once.
  EXPECT_EQ(log_.Count(Format("Sending \"big.bin\" to %s", dst_.Site->GetName())), 1);
  EXPECT_EQ(log_.Count(Format("Receiving \"copy-big.bin\" from %s", src_.Site->GetName())), 1);
  if (GetParam() == pkPyftpd) {
    // At the servers themselves: each saw its half of the default order.
    const std::vector<std::string> s = Received(src_), d = Received(dst_);
    // The lists cover the whole session. Their first two entries belong to the first copy, and
    // later copies add more, hence a minimum and not an exact count.
    ASSERT_GE(s.size(), 2u);
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(s[0], "PASV");
    EXPECT_EQ(s[1], "RETR");
    EXPECT_EQ(d[0].rfind("PORT 127,0,0,1,", 0), 0u) << d[0];
    EXPECT_EQ(d[1], "STOR");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FXPRealServers, ::testing::Values(pkPyftpd, pkVsftpd),
                         [](const auto& info) { return std::string(info.param == pkPyftpd ? "pyftpdlib" : "vsftpd"); });

// ---------------------------------------------------------------------------
// The pairing rules, refusals and hostile replies against the scripted server.

struct PairingCase {
  const char* Name;
  // Passed to StartPeer as extra arguments for the scripted peer on that side.
  std::vector<std::string> SourceArgs, DestinationArgs;
  // Set-up before the copy: learnt features, resume, command order.
  std::function<void(TSiteInformation& src, TSiteInformation& dst, TTransferQueueItem& item)> Prepare;
  bool Succeeds;
  std::string Error;  // the outcome's text when it fails
  // Checked as a subset: further flags may be set, and 0 demands nothing.
  TTransactionFlags Flags;  // flags the outcome must hold
  // Serves two checks: as a whole against the client's log, and split by its S or D label against
  // what each server received.
  std::vector<std::string> Commands;  // the transfer commands sent, in order
  // A log line, with %s for the source's and %d for the destination's name.
  std::string Logged;
};

// In PORT arguments the last two numbers are the port's high and low byte: 4,1 is 4 * 256 + 1 =
// 1025 and 19,137 is 5001. Normally the source listens and STOR goes first. When a refusal during
// the copy forces the reverse pairing, RETR goes first instead.
const PairingCase kPairingCases[] = {
    {"DefaultOrder", {}, {}, nullptr, true, "", 0,
     {"S PASV", "D PORT 127,0,0,1,4,1", "D STOR", "S RETR"}, ""},
    {"PasvRefusedOnSourceReversesWithStorAfterRetr", {"--no-pasv"}, {}, nullptr, true, "", 0,
     {"S PASV", "D PASV", "S PORT 127,0,0,1,4,1", "S RETR", "D STOR"},
     "%s does not support PASV mode; attempting reverse connection sequence..."},
    {"PasvRefusedOnBoth", {"--no-pasv"}, {"--no-pasv"}, nullptr, false,
     "FXP transfers are impossible unless at least one of the servers supports PASV mode", tfFatal,
     {"S PASV", "D PASV"}, "%s does not support PASV mode; attempting reverse connection sequence..."},
    {"BothKnownWithoutPasvSendNothingAfterType", {}, {},
     [](TSiteInformation& s, TSiteInformation& d, TTransferQueueItem&) {
       // Both sites are known to lack PASV, so the copy fails without asking. In the case above
       // the same error comes only after each server has refused.
       s.UnsupportedFeatures |= FeatureBit(ufPASVMode);
       d.UnsupportedFeatures |= FeatureBit(ufPASVMode);
     },
     false, "FXP transfers are impossible unless at least one of the servers supports PASV mode", tfFatal, {}, ""},
    {"SourceWithoutPasvListensOnDestination", {}, {},
     [](TSiteInformation& s, TSiteInformation&, TTransferQueueItem&) {
       // Known in advance, the missing PASV just swaps the listening side and STOR still goes
       // first. Found out during the copy, as in PasvRefusedOnSourceReversesWithStorAfterRetr, it
       // puts RETR first.
       s.UnsupportedFeatures |= FeatureBit(ufPASVMode);
     },
     true, "", 0, {"D PASV", "S PORT 127,0,0,1,4,1", "D STOR", "S RETR"}, ""},
    {"DestinationWithoutIndirectPortListens", {}, {},
     [](TSiteInformation&, TSiteInformation& d, TTransferQueueItem&) {
       // A destination that cannot be pointed at another host has to listen itself, and the source
       // gets the PORT.
       d.UnsupportedFeatures |= FeatureBit(ufIndirectPORT);
     },
     true, "", 0, {"D PASV", "S PORT 127,0,0,1,4,1", "D STOR", "S RETR"}, ""},
    {"NoCombination", {}, {},
     [](TSiteInformation& s, TSiteInformation& d, TTransferQueueItem&) {
       // Whichever side listens, the other must accept a PORT naming a foreign host. With neither
       // able to, no pairing is left and no transfer command is sent.
       s.UnsupportedFeatures |= FeatureBit(ufIndirectPORT);
       d.UnsupportedFeatures |= FeatureBit(ufIndirectPORT);
     },
     false,
     "No suitable combination of commands (supported by both sites) is available in order to perform FXP "
     "transfers",
     tfFatal, {}, ""},
    {"PortRefusedReverses", {}, {"--no-port"}, nullptr, true, "", tfPORTUnsupported,
     {"S PASV", "D PORT 127,0,0,1,4,1", "D PASV", "S PORT 127,0,0,1,4,1", "S RETR", "D STOR"},
     "%d does not support indirect PORT commands; attempting reverse connection sequence..."},
    {"ResumeSendsRestOnBothFirst", {}, {},
     [](TSiteInformation&, TSiteInformation&, TTransferQueueItem& i) {
       i.CollisionAction = caResume;
       // The 1000 bytes stand for a partial destination file, which gives the resume an offset
       // inside the 5000-byte source. REST must reach both servers before STOR or RETR.
       i.Destination().SetSize(1000);
     },
     true, "", 0, {"S PASV", "D PORT 127,0,0,1,4,1", "S REST", "D REST", "D STOR", "S RETR"}, ""},
    {"RestRefusedOnSource", {"--no-rest"}, {},
     [](TSiteInformation&, TSiteInformation&, TTransferQueueItem& i) {
       i.CollisionAction = caResume;
       // The source is asked first, so its refusal ends the attempt before the destination sees
       // REST.
       i.Destination().SetSize(1000);
     },
     false, "Command not implemented", 0, {"S PASV", "D PORT 127,0,0,1,4,1", "S REST"},
     "Server unable to resume broken downloads"},
    {"RestRefusedOnDestination", {}, {"--no-rest"},
     [](TSiteInformation&, TSiteInformation&, TTransferQueueItem& i) {
       i.CollisionAction = caResume;
       // Here the source has already accepted REST when the destination refuses; neither STOR nor
       // RETR may follow.
       i.Destination().SetSize(1000);
     },
     false, "Command not implemented", 0, {"S PASV", "D PORT 127,0,0,1,4,1", "S REST", "D REST"},
     "Server unable to resume broken downloads"},
    {"StorRefusedFirstAbortsDestination", {}, {"--no-stor"}, nullptr, false, "Not allowed", tfFatal,
     {"S PASV", "D PORT 127,0,0,1,4,1", "D STOR", "D ABOR"}, ""},
    {"StorRefusedAfterRetrAbortsSource", {}, {"--no-stor"},
     [](TSiteInformation&, TSiteInformation& d, TTransferQueueItem&) {
       // With RETR sent first, the source is already in its transfer when STOR is refused, so both
       // servers get ABOR. In the default order the source has no transfer yet and only the
       // destination gets one.
       d.FXPOptions().SendSTORCommandFirst = false;
     },
     false, "Not allowed", tfFatal, {"S PASV", "D PORT 127,0,0,1,4,1", "S RETR", "D STOR", "S ABOR", "D ABOR"}, ""},
    {"RetrRefusedAbortsDestination", {"--no-retr"}, {}, nullptr, false, "No such file", tfFatal,
     {"S PASV", "D PORT 127,0,0,1,4,1", "D STOR", "S RETR", "D ABOR"}, ""},
    {"RetrRefusedWhileTheDestinationHoldsAnIdleDataConnection", {"--no-retr"}, {"--hold", "--abor-225"}, nullptr,
     false, "No such file", tfFatal, {"S PASV", "D PORT 127,0,0,1,4,1", "D STOR", "S RETR", "D ABOR"}, ""},
    {"FailedFinalReplyAbortsTheOtherServer", {"--final-reply", "451 Local error in processing."}, {"--hold"},
     nullptr, false, "Local error in processing", 0,
     {"S PASV", "D PORT 127,0,0,1,4,1", "D STOR", "S RETR", "D ABOR"}, ""},
    {"FinalReplyOwedAfterThePartnerFinishedTimesOut", {}, {"--hold"},
     [](TSiteInformation&, TSiteInformation& d, TTransferQueueItem&) { d.SetResponseTimeOut(1); }, false,
     "Operation timed out", tfTimedOut, {"S PASV", "D PORT 127,0,0,1,4,1", "D STOR", "S RETR", "D ABOR"}, ""},
    {"ThirdHostIn227IsReplacedByTheServersOwnAddress",
     {"--pasv-reply", "227 Entering Passive Mode (10,9,8,7,19,137)."}, {}, nullptr, true, "", 0,
     {"S PASV", "D PORT 127,0,0,1,19,137", "D STOR", "S RETR"}, ""},
    {"PrivateAddressBehindARouterStillWorks", {"--pasv-reply", "227 Entering Passive Mode (192,168,0,5,4,2)"}, {},
     nullptr, true, "", 0, {"S PASV", "D PORT 127,0,0,1,4,2", "D STOR", "S RETR"}, ""},
    {"GroupAbove255NeverReachesTheOtherServer", {"--pasv-reply", "227 Entering Passive Mode (127,0,0,1,300,1)"}, {},
     nullptr, false, "Unable to open data socket", tfConnectFailed, {"S PASV"}, ""},
    {"AddressGroupAbove255", {"--pasv-reply", "227 Entering Passive Mode (127,0,256,1,4,1)"}, {}, nullptr, false,
     "Unable to open data socket", tfConnectFailed, {"S PASV"}, ""},
    {"PortZero", {"--pasv-reply", "227 Entering Passive Mode (127,0,0,1,0,0)"}, {}, nullptr, false,
     "Unable to open data socket", tfConnectFailed, {"S PASV"}, ""},
    {"GarbageBetweenTheBrackets", {"--pasv-reply", "227 Entering Passive Mode (127,0,x,1,4,1)"}, {}, nullptr, false,
     "Unable to open data socket", tfConnectFailed, {"S PASV"}, ""},
    {"NoBrackets", {"--pasv-reply", "227 Entering Passive Mode"}, {}, nullptr, false, "Unable to open data socket",
     tfConnectFailed, {"S PASV"}, ""},
};

class FXPPairing : public FTPFXPLive, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(FXPPairing, CommandsAndOutcome) {
  const PairingCase& tc = GetParam();
  if (!StartPeer(src_, pkScripted, tc.SourceArgs) || !StartPeer(dst_, pkScripted, tc.DestinationArgs))
    GTEST_SKIP() << unavailable_;
  TransferItem item = CopyItem(src_, "a.bin", 5000, dst_, "b.bin");
  if (tc.Prepare) tc.Prepare(*src_.Site, *dst_.Site, *item.Item);
  Outcome o = Copy(dst_, item.Item);
  EXPECT_EQ(o.Succeeded, tc.Succeeds) << o.Error;
  // Successful cases leave Error empty in the table, so the text is compared only for expected
  // failures.
  if (!tc.Succeeds) EXPECT_EQ(o.Error, tc.Error);
  // Masking with the expected flags ignores extra ones: for tfFatal the test asks only that this
  // bit is present.
  EXPECT_EQ(o.Flags & tc.Flags, tc.Flags) << o.Flags;
  EXPECT_EQ(TransferCommands(src_), tc.Commands);
  if (!tc.Logged.empty()) {
    std::string text = tc.Logged;
    // Plain text replacement, not printf formatting: %d also stands for a name, and the first
    // occurrence of each is replaced.
    if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, src_.Site->GetName());
    if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, dst_.Site->GetName());
    EXPECT_GE(log_.Count(text), 1) << text;
  }

  // What the servers received: the source its commands, the destination its
  // own, and no PORT the check refused.
  std::vector<std::string> s, d;
  for (const std::string& c : tc.Commands) {
    // Drops the label and its space: "D PORT 127,0,0,1,4,1" adds "PORT 127,0,0,1,4,1" to the
    // destination's list, and "S RETR" adds "RETR" to the source's.
    std::string text = c.substr(2);
    if (text.rfind("PORT", 0) != 0) text = text.substr(0, text.find(' '));
    (c[0] == 'S' ? s : d).push_back(text);
  }
  // Exact equality also catches unwanted commands. For a malformed passive reply the destination's
  // list is empty, so a PORT passed on to it would fail the test.
  EXPECT_EQ(Received(src_), s);
  EXPECT_EQ(Received(dst_), d);
}

INSTANTIATE_TEST_SUITE_P(Cases, FXPPairing, ::testing::ValuesIn(kPairingCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// What the pairing taught the sites, and the retry a refused REST asks for.
TEST_F(FTPFXPLive, RefusalsAreLearntBySiteAndItemRetriesWithoutResume) {
  if (!StartPeer(src_, pkScripted, {"--no-pasv", "--no-rest"}) || !StartPeer(dst_, pkScripted, {"--no-port"}))
    GTEST_SKIP() << unavailable_;
  TransferItem item = CopyItem(src_, "a.bin", 5000, dst_, "b.bin");
  item->CollisionAction = caResume;
  item->Destination().SetSize(1000);
  Outcome o = Copy(dst_, item.Item);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(src_.Site->Unsupported(ufPASVMode));
  EXPECT_TRUE(src_.Site->UsePassiveModeOverRidden());
  EXPECT_FALSE(src_.Site->UsePassiveMode());
  EXPECT_TRUE(src_.Site->Unsupported(ufResume));
  // Only the source refused REST, so the destination must not be marked as unable to resume.
  EXPECT_FALSE(dst_.Site->Unsupported(ufResume));
  // The failed attempt itself asks for the retry through this flag; the test clears it and then
  // runs the second copy by hand.
  EXPECT_TRUE(item->RetryNow.load());

  // The retry, still asked to resume, runs without: nothing refused is asked again.
  item->RetryNow = false;
  const size_t before = log_.Lines().size();
  o = Copy(dst_, item.Item);
  EXPECT_TRUE(o.Succeeded) << o.Error;
  // The source is now known to lack PASV, so the destination listens and the PORT goes to the
  // source. The destination's --no-port therefore does not matter, and no REST appears although
  // the item still asks to resume.
  EXPECT_EQ(TransferCommands(src_, before),
            (std::vector<std::string>{"D PASV", "S PORT 127,0,0,1,4,1", "D STOR", "S RETR"}));
}

// An abort while both servers are in their transfer: ABOR goes to both,
// destination first, within the wait's second.
TEST_F(FTPFXPLive, AbortFromTheMainThreadSendsAborToBothWithinASecond) {
  // With --hold the transfers stay open, so the abort meets a copy that is still running.
  if (!StartPeer(src_, pkScripted, {"--hold", "--size", "9000000"}) || !StartPeer(dst_, pkScripted, {"--hold"}))
    GTEST_SKIP() << unavailable_;
  TransferItem item = CopyItem(src_, "a.bin", 9'000'000, dst_, "b.bin");
  Outcome o;
  // The copy blocks its caller, so it runs on a thread of its own and leaves this one free to
  // abort it.
  std::thread worker([&] { o = Copy(dst_, item.Item); });
  // Both servers are in their transfer once the source saw RETR.
  const std::vector<std::string> seen = src_.Peer->LinesUntil("CMD RETR", 10000);
  ASSERT_FALSE(seen.empty());
  // The wait can also end by its time limit, so the last line is checked to be the RETR itself.
  ASSERT_EQ(seen.back().rfind("CMD RETR", 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return item->Progress() != nullptr; }, 5s));
  const auto aborted = Clock::now();
  dst_.Connection->Abort();
  // The worker writes the outcome, so it may be read only after the join.
  worker.join();
  const double seconds = SecondsSince(aborted);
  // One second for the wait in progress plus half a second of slack for both ABOR exchanges.
  EXPECT_LT(seconds, 1.5);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(o.Flags & tfAborted) << o.Flags;
  const std::vector<std::string> order = TransferCommands(src_);
  ASSERT_GE(order.size(), 2u);
  // The last two commands are checked from the end, so the set-up commands before them do not
  // matter.
  EXPECT_EQ(order[order.size() - 2], "D ABOR");
  EXPECT_EQ(order.back(), "S ABOR");
  EXPECT_EQ(src_.Peer->LinesUntil("CMD ABOR").back(), "CMD ABOR");
  EXPECT_EQ(dst_.Peer->LinesUntil("CMD ABOR").back(), "CMD ABOR");
}

}  // namespace
}  // namespace ferlo::test

namespace ferlo::test {
namespace {

// One server on both sides, over two of its connections: each message once,
// on the source, no "Sending"/"Receiving" lines, the statistics counted once.
TEST_F(FTPFXPLive, OneServerOnBothSidesLogsEachMessageOnce) {
  if (!StartPeer(src_, pkScripted)) GTEST_SKIP() << unavailable_;
  // Borrows the site and server of src_ and adds only a second connection. Its peer stays empty
  // and its folder keeps the default "/", which matches the scripted source.
  Side other;
  other.Site = src_.Site;
  other.Server = src_.Server;
  other.Connection = TSocketConnection::Create<TFTPConnection>(src_.Server);
  TransferItem item = CopyItem(src_, "a.bin", 5000, other, "b.bin");
  Outcome o = Copy(other, item.Item);
  EXPECT_TRUE(o.Succeeded) << o.Error;
  int transferred = 0;
  // Matches the start of the line only, as the rest depends on the time taken. Each comparison
  // adds 0 or 1 to the count.
  for (const std::string& l : log_.All()) transferred += l.rfind("Transferred 5,000 bytes in ", 0) == 0;
  EXPECT_EQ(transferred, 1);
  EXPECT_EQ(log_.Count(Format("Using an estimated FXP transfer rate of %s", std::string("0.00 KB/s"))), 1);
  int sending = 0;
  for (const std::string& l : log_.All()) sending += l.rfind("Sending \"", 0) == 0 || l.rfind("Receiving \"", 0) == 0;
  EXPECT_EQ(sending, 0);
  // With two sites each one counts the copy for itself. Here both ends are the same site, so a
  // value of 1 shows that it was not counted for each end.
  EXPECT_EQ(src_.Site->Statistics().FilesFXPed, 1u);
  EXPECT_EQ(src_.Site->Statistics().BytesFXPed, 5000);
}

}  // namespace
}  // namespace ferlo::test
