// The decisions of the FTP file transfers: the commands around the data
// connection, what is learnt from refusals, what happens to the local file,
// against pyftpdlib started by the tests (with its misbehaviour options).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transfer.h"
#include "net/line_fixture.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/ftp_peer_sync.h"
#include "support/pattern.h"
#include "support/pinned_format.h"
#include "support/transfer_items.h"
#include "util/dates.h"

namespace ferlo::test {
namespace {

// ---------------------------------------------------------------------------
// Reply texts

uint32_t Addr(const char* dotted) { return platform::inet_addr(dotted); }

// The date counts whole days and the time is a fraction of a day, so the sum is one date-time
// value in which a second is 1/86400.
double EncodeDateTimeForTest(int y, int mo, int d, int h, int mi, int s) {
  double date = 0, time = 0;
  TryEncodeDate(y, mo, d, date);
  TryEncodeTime(h, mi, s, 0, time);
  return date + time;
}

// The first four groups are the address and the next two the port, as high*256+low: 19,137 gives
// 19*256+137 = 5001. Further groups are ignored, so 5,6,7,8 gives 5*256+6 = 1286.
TEST(FTPPassiveText, ParsesThePartsOfA227Reply) {
  const uint32_t peer = Addr("10.0.0.1");
  // A Peer of 0 stands for an unknown control address, which leaves " (" as the only way to find
  // the numbers. The port is judged as a whole: 0,1000 is accepted as 1000, while 255,256 makes
  // 65536 and is refused.
  struct Case {
    const char* Text;
    uint32_t Peer;
    bool Ok;
    const char* Address;
    int32_t Port;
  } cases[] = {
      {"227 Entering Passive Mode (192,168,0,5,19,137)", 0, true, "192.168.0.5", 5001},
      {"227 Entering Passive Mode (192,168,0,5,19,137).", peer, true, "192.168.0.5", 5001},
      // No " (": found by the control peer's own address.
      {"227 Entering Passive Mode 10,0,0,1,4,1", peer, true, "10.0.0.1", 1025},
      {"227 =10,0,0,1,4,1 ok", peer, true, "10.0.0.1", 1025},
      // The peer's address wins over an earlier " (".
      {"227 Ok (junk) 10,0,0,1,0,21", peer, true, "10.0.0.1", 21},
      // Neither form.
      {"227 Entering Passive Mode 10,0,0,1,4,1", 0, false, "", 0},
      {"227 Entering Passive Mode 192,168,0,5,19,137", peer, false, "", 0},
      {"227 Entering Passive Mode", peer, false, "", 0},
      {"", 0, false, "", 0},
      // Five groups, with or without a trailing comma.
      {"227 Entering Passive Mode (192,168,0,5,19)", 0, false, "", 0},
      {"227 Entering Passive Mode (192,168,0,5,19,)", 0, false, "", 0},
      {"227 Entering Passive Mode (192,168,0,5,19", 0, false, "", 0},
      {"227 x (1,2,3,4,5,6,7,8)", 0, true, "1.2.3.4", 1286},
      {"227 x (  1,2,3,4,0,80  )", 0, true, "1.2.3.4", 80},
      // Junk ends the reading.
      {"227 x (1,2,x3,4,5,6)", 0, false, "", 0},
      {"227 x (1;2;3;4;5;6)", 0, false, "", 0},
      {"227 x (,,,,,)", 0, false, "", 0},
      // An empty group counts as 0.
      {"227 x (127,,0,1,1,0)", 0, true, "127.0.0.1", 256},
      // Ports that cannot be.
      {"227 x (1,2,3,4,0,0)", 0, false, "", 0},
      {"227 x (1,2,3,4,256,0)", 0, false, "", 0},
      {"227 x (1,2,3,4,255,256)", 0, false, "", 0},
      {"227 x (1,2,3,4,99999999999999999999999,1)", 0, false, "", 0},
      {"227 x (1,2,3,4,0,99999999999999999999999)", 0, false, "", 0},
      // A large low byte still makes a port in range.
      {"227 x (1,2,3,4,0,1000)", 0, true, "1.2.3.4", 1000},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Text);
    uint32_t address = 0;
    int32_t port = 0;
    ASSERT_EQ(ParsePassiveText(tc.Text, tc.Peer, address, port), tc.Ok);
    // After a refusal the output values mean nothing, so they are not compared.
    if (!tc.Ok) continue;
    EXPECT_EQ(address, Addr(tc.Address));
    EXPECT_EQ(port, tc.Port);
  }
}

// The size must be digits, a blank and "bytes" in any case, all within brackets, and the last such
// group wins. Eighteen digits are accepted and nineteen are not, which keeps the value within
// int64_t. A reply without a size gives 0, not an error.
TEST(FTPPassiveText, AnnouncedSizesAndErrorTexts) {
  struct Case {
    std::string Line;
    int64_t Size;
  } cases[] = {
      {"150 Opening BINARY mode data connection for big.bin (123456 Bytes).", 123456},
      {"150 Opening data connection for a (5000 bytes)", 5000},
      {"150 a (1 bytes) b (22 BYTES) c", 22},
      {"150 Opening data connection (6000000000 bytes).", 6000000000LL},
      {"150 File status okay. About to open data connection.", 0},
      {"150 (bytes)", 0},
      {"150 ( bytes)", 0},
      {"150 (12 bytes", 0},
      {"150 (12bytes)", 0},
      {"", 0},
      // More digits than any size: no size.
      {"150 (99999999999999999999999 bytes)", 0},
      {"150 (999999999999999999 bytes)", 999999999999999999LL},
      {"150 (1000000000000000000 bytes)", 0},
      // Only the last 260 characters count.
      {"150 (77 bytes)" + std::string(260, 'x'), 0},
      {"150 " + std::string(300, 'x') + " (77 bytes)", 77},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Line);
    EXPECT_EQ(AnnouncedTransferSize(tc.Line), tc.Size);
  }
  // The code, the surrounding blanks and the closing dots are taken off, so a bare code leaves an
  // empty text.
  EXPECT_EQ(ReplyErrorText("550 No such file."), "No such file");
  EXPECT_EQ(ReplyErrorText("550  Gone...  "), "Gone");
  EXPECT_EQ(ReplyErrorText("550"), "");
  // The inverse of the passive reply: 5001 is split into 5001/256 = 19 and 5001%256 = 137.
  EXPECT_EQ(PortCommand(Addr("127.0.0.1"), 5001), "PORT 127,0,0,1,19,137");
  EXPECT_EQ(PortCommand(Addr("10.20.30.40"), 65535), "PORT 10,20,30,40,255,255");
}

// ---------------------------------------------------------------------------
// Against pyftpdlib

constexpr const char* kPassword = "pw-Xfer1";

// Makes missing parent folders and replaces an existing file, in binary so that sizes match the
// data.
void WriteFile(const std::string& name, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(name).parent_path());
  std::ofstream(name, std::ios::binary | std::ios::trunc) << data;
}

// Opens the existing file without truncating it. The ASSERT leaves only this helper, so the test
// goes on after a failure here and fails at its end.
void SetModified(const std::string& name, double localDateTime) {
  platform::FileHandle h = platform::OpenFile(name, platform::faWrite, platform::fsRead | platform::fsWrite,
                                              platform::OPEN_EXISTING);
  ASSERT_NE(h, platform::InvalidFileHandle);
  EXPECT_TRUE(platform::SetFileModified(h, localDateTime));
  platform::CloseFile(h);
}

// Taken from the connection right after the worker is done, before the next transfer overwrites
// it.
struct Outcome {
  bool Succeeded;
  TTransactionFlags Flags;
  std::string ErrorText;
};

// The peer is a member here, so its printed lines can be read in slices between transfers. Each
// Lines call takes what came since the last one, and the tests compare those slices with the exact
// commands. Connection logs in ahead of the first transfer to keep the login out of them.
class FTPTransferDecisions : public SiteFixture<TFTPServer> {
 protected:
  // The base set-up provides site_ and dir_ and has to come first. Passive mode is the starting
  // point, and tests that need active mode change it afterwards.
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    root_ = dir_ / "root";
    local_ = dir_ / "local";
    std::filesystem::create_directories(root_ + "/sub");
    std::filesystem::create_directories(local_);
    site_->SoundEventsEnabled = false;
    site_->SetUserName("bob");
    site_->SetPassword(kPassword);
    site_->SetUsePassiveModeOverRidden(true);
    site_->SetUsePassiveMode(true);
  }

  void StartPeer(std::vector<std::string> extra = {}, bool withoutMDTM = false) {
    std::vector<std::string> argv{FERLO_PYTHON};
    // Python runs this small program first, which drops MDTM from the handler's table and then
    // runs the real script. With -c the first argument is "-c" itself, so cutting it off puts the
    // script's path and options where the script expects them.
    if (withoutMDTM) {
      // The same server without MDTM, which it then answers with 500.
      argv.insert(argv.end(), {"-c",
                               "import sys, runpy\n"
                               "try:\n"
                               "    from pyftpdlib.handlers import FTPHandler\n"
                               "except ImportError as e:\n"
                               "    print('UNAVAILABLE pyftpdlib is missing (%s)' % e, flush=True)\n"
                               "    sys.exit(3)\n"
                               "FTPHandler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != 'MDTM'}\n"
                               "sys.argv = sys.argv[1:]\n"
                               "runpy.run_path(sys.argv[0], run_name='__main__')\n"});
    }
    argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--user",
                             std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime", "60"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Null, with unavailable_ set, when this machine cannot run pyftpdlib.
    peer_ = StartPeerIfAvailable(argv, unavailable_);
    // A second call replaces the peer and the port, but not the cached connection; tests that
    // restart the peer set connection_ to null themselves.
    if (peer_) site_->Port = peer_->Port();
  }

  // A logged-in connection; what the peer printed so far is dropped.
  TFTPConnection* Connection() {
    // Connects at once, unlike a transfer that logs in on demand, and then reads off the login
    // lines. The first command a test sees afterwards belongs to its transfer.
    if (!connection_) {
      connection_ = TSocketConnection::Create<TFTPConnection>(server_);
      bool ok = false;
      OnWorker([&] { ok = connection_->Connect(); });
      EXPECT_TRUE(ok) << connection_->LastErrorText();
      Lines();
    }
    return connection_;
  }
  // The connection is made before the worker starts, as Connection uses a worker of its own.
  Outcome Download(TransferItem& item) {
    TFTPConnection* c = Connection();
    OnWorker([&] { server_->Download(c, item.Item); });
    return {c->LastSucceeded(), c->LastFlags(), c->LastErrorText()};
  }
  Outcome Upload(TransferItem& item) {
    TFTPConnection* c = Connection();
    OnWorker([&] { server_->Upload(c, item.Item); });
    return {c->LastSucceeded(), c->LastFlags(), c->LastErrorText()};
  }
  // What the peer printed since the last call ("CMD ..." and "DATA ..." lines),
  // up to the last reply the client has had.
  std::vector<std::string> Lines() { return peer_ ? peer_->LinesSoFar() : std::vector<std::string>{}; }
  // What the peer printed before a NOOP sent now, which is all the client
  // sent before it, also what no reply answered.
  std::vector<std::string> LinesBeforeNoop() { return PeerLinesBeforeNoop(server_, Connection(), *peer_); }
  // Keeps the order, so comparing the result with a list checks the sequence and the number of
  // commands as well as their text.
  static std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Compares the whole text within one log type, so the same words logged under another type do
  // not count.
  bool Logged(const std::string& text, TLogInfoType type) {
    for (const std::string& l : log_.Texts(type))
      if (l == text) return true;
    return false;
  }

  PinnedFormatSettings pinnedFormat_;
  std::string root_, local_, unavailable_;
  TFTPConnection* connection_ = nullptr;
  std::unique_ptr<PeerProcess> peer_;
};

// Expands to two statements and returns from the test when there is no peer, so it can stand
// neither in a helper nor as the body of an if without braces.
#define START_PEER_OR_SKIP(...) \
  StartPeer(__VA_ARGS__);        \
  if (!peer_) GTEST_SKIP() << unavailable_

// A resumed download, in both data connection modes: the commands, the bytes,
// the statistics and the time stamp.
class FTPTransferModes : public FTPTransferDecisions, public ::testing::WithParamInterface<bool> {};

TEST_P(FTPTransferModes, ResumedDownloadSendsTheCommandsInOrder) {
  const bool passive = GetParam();
  site_->SetUsePassiveMode(passive);
  site_->SetPreserveDownloadTimeStampsOverRidden(true);
  site_->SetPreserveDownloadTimeStamps(true);
  const std::string data = Pattern(5000);
  WriteFile(root_ + "/sub/file.bin", data);
  // The first 1000 bytes are already right, so only the remaining 4000 should cross the wire.
  WriteFile(local_ + "/file.bin", data.substr(0, 1000));
  // The announcement is for the whole file, although 4000 bytes follow. The transfer counts as
  // complete because the offset is added: 1000 + 4000 = 5000.
  START_PEER_OR_SKIP({"--announce-size", "5000"});
  TransferItem item = MakeDownloadItem("/sub", "file.bin", 5000, local_, "file.bin");
  item->CollisionAction = caResume;
  const double date = EncodeDateTimeForTest(2021, 3, 4, 5, 6, 7);
  // The local file takes this date after the download, not the time of the transfer.
  item->Source().SetDate(date);

  const Outcome out = Download(item);
  ASSERT_TRUE(out.Succeeded) << out.ErrorText;
  EXPECT_EQ(ReadFile(local_ + "/file.bin"), data);
  const std::vector<std::string> lines = Lines();
  std::vector<std::string> commands = Starting(lines, "CMD ");
  // Guards the indexing below; the exact number is checked after the single commands, so a surplus
  // command does not hide which one was wrong.
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0], "CMD TYPE I");
  if (passive)
    EXPECT_EQ(commands[1], "CMD PASV");
  else
    EXPECT_EQ(commands[1].rfind("CMD PORT 127,0,0,1,", 0), 0u) << commands[1];
  // The data connection is prepared before REST, and REST comes right before RETR, since the
  // offset applies to the command that follows it.
  EXPECT_EQ(commands[2], "CMD REST 1000");
  EXPECT_EQ(commands[3], "CMD RETR /sub/file.bin");
  EXPECT_EQ(commands.size(), 4u);
  EXPECT_EQ(Starting(lines, "DATA "), std::vector<std::string>{"DATA RETR 4000"});
  // 125 or 150, as the data connection is open already or not.
  bool announced = false;
  // Skips the three digits of the code, so both 125 and 150 pass while the text still has to match
  // in full.
  for (const std::string& l : log_.Texts(liReply))
    announced |= l[0] == '1' && l.substr(3) == " Opening data connection for file.bin (5000 bytes).";
  EXPECT_TRUE(announced);
  // The log and the statistics count the bytes that moved, 4000, while the progress position below
  // counts the whole file, 5000.
  EXPECT_EQ(log_.Texts(liInformation).back().rfind("Transferred 4,000 bytes in ", 0), 0u);

  // The queue item saw the resume offset and the size; a retry would look at
  // the destination again.
  ASSERT_NE(item->Progress(), nullptr);
  EXPECT_EQ(item->Progress()->StartPosition, 1000);
  EXPECT_EQ(item->Progress()->Size, 5000);
  EXPECT_EQ(item->Progress()->Position, 5000);
  EXPECT_EQ(item->CollisionAction, caUnknown);
  EXPECT_EQ(site_->Statistics().BytesDownloaded, 4000);
  EXPECT_EQ(site_->Statistics().FilesDownloaded, 1u);
  EXPECT_EQ(site_->Statistics().MaxRateDownload(), item->DataTransferRate);
  // The tolerance is one second, written as a fraction of a day.
  EXPECT_NEAR(platform::FileModifiedDateTime(local_ + "/file.bin"), date, 1.0 / 86400);
}

INSTANTIATE_TEST_SUITE_P(Modes, FTPTransferModes, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "passive" : "active"); });

// Offsets past 2 GiB go out whole (sparse files on both sides).
TEST_F(FTPTransferDecisions, ResumesPastTwoGibibytes) {
  // 2^31 + 1000 = 2,147,484,648, just beyond what a signed 32-bit offset can hold, so a narrowed
  // value would show in the REST command.
  constexpr int64_t kBase = (int64_t{1} << 31) + 1000;
  const std::string tail = Pattern(2000, 3);
  WriteFile(root_ + "/big.bin", "");
  // Sets the length without writing the bytes, so the gigabytes before the tail take up little
  // disk space where the file system supports sparse files.
  std::filesystem::resize_file(root_ + "/big.bin", kBase);
  // Append mode adds the tail behind the resized part; opening without it would truncate the file.
  std::ofstream(root_ + "/big.bin", std::ios::binary | std::ios::app) << tail;
  WriteFile(local_ + "/big.bin", "");
  std::filesystem::resize_file(local_ + "/big.bin", kBase);
  START_PEER_OR_SKIP();
  TransferItem item = MakeDownloadItem("/", "big.bin", kBase + 2000, local_, "big.bin");
  item->CollisionAction = caResume;
  const Outcome out = Download(item);
  ASSERT_TRUE(out.Succeeded) << out.ErrorText;
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(Starting(lines, "CMD REST"), std::vector<std::string>{"CMD REST " + std::to_string(kBase)});
  EXPECT_EQ(Starting(lines, "DATA "), std::vector<std::string>{"DATA RETR 2000"});
  ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(local_ + "/big.bin")), kBase + 2000);
  std::ifstream in(local_ + "/big.bin", std::ios::binary);
  // Only the tail is read back. The part before it was not transferred, and reading it would cost
  // time for nothing.
  in.seekg(kBase);
  std::string got(2000, '\0');
  in.read(got.data(), 2000);
  EXPECT_EQ(got, tail);
  EXPECT_EQ(site_->Statistics().BytesDownloaded, 2000);
  ASSERT_NE(item->Progress(), nullptr);
  EXPECT_EQ(item->Progress()->StartPosition, kBase);
}

// An upload resumed past 2 GiB sends only the tail, from the local file's
// offset (straight from the file or buffered, as the run chooses).
TEST_F(FTPTransferDecisions, UploadResumesPastTwoGibibytes) {
  // The same offset as in the download test, this time taken from the destination size given to
  // the item.
  constexpr int64_t kBase = (int64_t{1} << 31) + 1000;
  const std::string tail = Pattern(2000, 5);
  WriteFile(local_ + "/big.bin", "");
  std::filesystem::resize_file(local_ + "/big.bin", kBase);
  std::ofstream(local_ + "/big.bin", std::ios::binary | std::ios::app) << tail;
  WriteFile(root_ + "/big.bin", "");
  std::filesystem::resize_file(root_ + "/big.bin", kBase);
  START_PEER_OR_SKIP();
  TransferItem item = MakeUploadItem(local_, "big.bin", "/", "big.bin", kBase);
  item->CollisionAction = caResume;
  const Outcome out = Upload(item);
  ASSERT_TRUE(out.Succeeded) << out.ErrorText;
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(Starting(lines, "CMD REST"), std::vector<std::string>{"CMD REST " + std::to_string(kBase)});
  EXPECT_EQ(Starting(lines, "DATA "), std::vector<std::string>{"DATA STOR 2000"});
  // The exact length shows that the server appended at the offset and did not start a new file of
  // 2000 bytes.
  ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(root_ + "/big.bin")), kBase + 2000);
  std::ifstream in(root_ + "/big.bin", std::ios::binary);
  in.seekg(kBase);
  std::string got(2000, '\0');
  // Compares the 2000 bytes behind the offset, which shows that the client read its own file from
  // there and not from its start.
  in.read(got.data(), 2000);
  EXPECT_EQ(got, tail);
  EXPECT_EQ(site_->Statistics().BytesUploaded, 2000);
}

// TYPE goes out only when the connection's type differs, unless the site
// says the type does not persist.
TEST_F(FTPTransferDecisions, TypeFollowsTheFileAndIsSentOnlyWhenItChanges) {
  struct Case {
    const char* Name;
    TTransferMode Default;
    bool AsciiTxt;
    bool NotPersistent;
    std::vector<std::string> Files;
    std::vector<std::string> Types;
  } cases[] = {
      {"binary twice", tmAuto, false, false, {"a.bin", "b.bin"}, {"CMD TYPE I"}},
      {"by the ASCII list", tmAuto, true, false, {"a.txt", "b.TXT", "c.bin", "d.bin"}, {"CMD TYPE A", "CMD TYPE I"}},
      {"by the default mode", tmASCII, false, false, {"a.bin", "b.bin"}, {"CMD TYPE A"}},
      {"not persistent", tmAuto, false, true, {"a.bin", "b.bin"}, {"CMD TYPE I", "CMD TYPE I"}},
  };
  for (const char* f : {"a.bin", "b.bin", "c.bin", "d.bin", "a.txt", "b.TXT"}) WriteFile(root_ + "/" + f, "line\n");
  START_PEER_OR_SKIP();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    GlobalOptions().DefaultTransferMode = tc.Default;
    // The list and the mode are global options, so each case sets them anew. "*.txt" also has to
    // match b.TXT, whatever the case of the letters.
    GlobalOptions().ASCIIFiles().Clear();
    if (tc.AsciiTxt) GlobalOptions().ASCIIFiles().Add("*.txt");
    // Assigns the whole set, so nothing learnt in an earlier case is carried over.
    site_->UnsupportedFeatures = tc.NotPersistent ? FeatureBit(ufPeristentXferMode) : 0;
    // All cases share one connection. Resetting its type makes the first transfer of a case send
    // TYPE, whatever the case before left in force.
    Connection()->SetTransferMode(tmAuto);
    for (const std::string& f : tc.Files) {
      TransferItem item = MakeDownloadItem("/", f, 5, local_, f);
      const Outcome out = Download(item);
      EXPECT_TRUE(out.Succeeded) << f << ": " << out.ErrorText;
    }
    // Lines returns only what came since the last call, so each case sees its own commands.
    EXPECT_EQ(Starting(Lines(), "CMD TYPE"), tc.Types);
  }
}

// What a refused REST or PASV teaches about the site.
TEST_F(FTPTransferDecisions, RefusedRestIsLearntAndRetriedAtOnce) {
  // The server's file is longer than the local one and starts like it, so a resume would be the
  // right choice if the server allowed it.
  WriteFile(root_ + "/file.bin", Pattern(3000));
  WriteFile(local_ + "/file.bin", Pattern(1000));
  START_PEER_OR_SKIP({"--no-rest"});
  TransferItem item = MakeDownloadItem("/", "file.bin", 3000, local_, "file.bin");
  item->CollisionAction = caResume;
  const Outcome out = Download(item);
  EXPECT_FALSE(out.Succeeded);
  // Not fatal, because the same item can succeed without resume; RetryNow asks for that attempt
  // without the usual wait.
  EXPECT_EQ(out.Flags & tfFatal, 0);
  EXPECT_TRUE(site_->Unsupported(ufResume));
  EXPECT_TRUE(item->RetryNow.load());
  EXPECT_TRUE(Logged("Server unable to resume broken downloads", liError));
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(Starting(lines, "CMD RETR"), std::vector<std::string>{});
  EXPECT_EQ(Starting(lines, "DATA"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(local_ + "/file.bin"), Pattern(1000));
  // No data moved, so the choice stays. It is reset only after a transfer that changed the
  // destination.
  EXPECT_EQ(item->CollisionAction, caResume);
}

// A REST that gets no answer at all (the server went away) teaches nothing.
TEST_F(FTPTransferDecisions, UnansweredRestIsNotLearnt) {
  WriteFile(local_ + "/file.bin", Pattern(1000));
  // A scripted peer that greets, answers five commands and closes after reading the sixth. It is
  // held in a local variable, not in peer_, so the connection is made without reading peer lines
  // and the test reads them from this object.
  auto peer = std::make_unique<PeerProcess>(std::vector<std::string>{
      FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/line_peer.py",
      R"([[["send", "220 hi\r\n"], ["expect"], ["send", "331 pw\r\n"], ["expect"], ["send", "230 in\r\n"],
          ["expect"], ["send", "215 UNIX Type: L8\r\n"], ["expect"], ["send", "200 ok\r\n"], ["expect"],
          ["send", "227 Entering Passive Mode (127,0,0,1,4,1)\r\n"], ["expect"], ["close"]]])"});
  site_->Port = peer->Port();
  TransferItem item = MakeDownloadItem("/", "file.bin", 3000, local_, "file.bin");
  item->CollisionAction = caResume;
  const Outcome out = Download(item);
  EXPECT_FALSE(out.Succeeded);
  // A lost connection is not a refusal. Marking the site here would switch off resume for a server
  // that may well support it.
  EXPECT_FALSE(site_->Unsupported(ufResume));
  EXPECT_FALSE(item->RetryNow.load());
  EXPECT_EQ(log_.Count("Server unable to resume broken downloads"), 0);
  EXPECT_EQ(ReadFile(local_ + "/file.bin"), Pattern(1000));
  std::vector<std::string> got;
  for (const std::string& l : peer->LinesSoFar())
    if (l.rfind("GOT ", 0) == 0) got.push_back(l);
  // Five answered commands and the unanswered one. That REST is the last shows that the failure
  // happened at the point under test.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], "GOT 0 REST 1000");
}

TEST_F(FTPTransferDecisions, RefusedPasvSwitchesTheSiteToPort) {
  WriteFile(root_ + "/file.bin", Pattern(3000));
  START_PEER_OR_SKIP({"--no-pasv"});
  TransferItem first = MakeDownloadItem("/", "file.bin", 3000, local_, "one.bin");
  const Outcome out = Download(first);
  ASSERT_TRUE(out.Succeeded) << out.ErrorText;
  // The flag belongs to the transfer that met the refusal, while the site setting lasts. The
  // second download therefore runs without the flag.
  EXPECT_NE(out.Flags & tfPASVUnsupported, 0);
  EXPECT_TRUE(site_->Unsupported(ufPASVMode));
  EXPECT_TRUE(site_->UsePassiveModeOverRidden());
  EXPECT_FALSE(site_->UsePassiveMode());
  EXPECT_EQ(ReadFile(local_ + "/one.bin"), Pattern(3000));
  std::vector<std::string> commands = Starting(Lines(), "CMD ");
  // TYPE, the refused PASV, PORT and RETR: the fallback happens within the same transfer, with no
  // new attempt by the caller.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1], "CMD PASV");
  EXPECT_EQ(commands[2].rfind("CMD PORT ", 0), 0u);

  TransferItem second = MakeDownloadItem("/", "file.bin", 3000, local_, "two.bin");
  const Outcome again = Download(second);
  ASSERT_TRUE(again.Succeeded) << again.ErrorText;
  EXPECT_EQ(again.Flags & tfPASVUnsupported, 0);
  commands = Starting(Lines(), "CMD ");
  // Only PORT and RETR are left, since the type is still in force and PASV is no longer tried.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].rfind("CMD PORT ", 0), 0u);
  EXPECT_EQ(commands[1], "CMD RETR /file.bin");
}

// A refused RETR fails for good and leaves the local file as it was.
TEST_F(FTPTransferDecisions, MissingFileFailsWithTheServersText) {
  WriteFile(local_ + "/kept.txt", "what the user had");
  START_PEER_OR_SKIP();
  TransferItem item = MakeDownloadItem("/", "missing.bin", 100, local_, "kept.txt");
  // Overwriting is allowed, so the old file survives only if it is not truncated before the server
  // has accepted RETR.
  item->CollisionAction = caOverwrite;
  const Outcome out = Download(item);
  EXPECT_FALSE(out.Succeeded);
  // Fatal, as another attempt would meet the same refusal.
  EXPECT_NE(out.Flags & tfFatal, 0);
  // The server's own words without the reply code and the closing dot.
  EXPECT_EQ(out.ErrorText, "No such file or directory");
  EXPECT_EQ(ReadFile(local_ + "/kept.txt"), "what the user had");
  EXPECT_EQ(site_->Statistics().FilesDownloaded, 0u);
}

// What happens to the local file: resumed, truncated, created.
TEST_F(FTPTransferDecisions, LocalFileIsResumedTruncatedOrCreated) {
  // A null Local means that no file exists, while "" is an existing empty file. Resuming from an
  // empty file starts at offset 0, so even that case sends no REST.
  struct Case {
    const char* Name;
    TCollisionAction Action;
    const char* Local;  // null: no local file
    size_t ServerSize;
    bool Rest;
  } cases[] = {
      {"resume from an empty file", caResume, "", 3000, false},
      {"overwrite a longer file", caOverwrite, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 20, false},
      {"new file", caUnknown, nullptr, 2000, false},
      {"empty download", caOverwrite, "old contents", 0, false},
      {"empty new file", caUnknown, nullptr, 0, false},
  };
  START_PEER_OR_SKIP();
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    const std::string name = "f" + std::to_string(++n) + ".bin";
    // The number varies the pattern, so the contents of one case cannot pass for those of another.
    WriteFile(root_ + "/" + name, Pattern(tc.ServerSize, static_cast<char>(n)));
    if (tc.Local) WriteFile(local_ + "/" + name, tc.Local);
    TransferItem item = MakeDownloadItem("/", name, static_cast<int64_t>(tc.ServerSize), local_, name);
    item->CollisionAction = tc.Action;
    const Outcome out = Download(item);
    ASSERT_TRUE(out.Succeeded) << out.ErrorText;
    // Checked before the contents, since an empty download must still leave a file and a missing
    // one could otherwise look the same as an empty one.
    ASSERT_TRUE(std::filesystem::exists(local_ + "/" + name));
    EXPECT_EQ(ReadFile(local_ + "/" + name), Pattern(tc.ServerSize, static_cast<char>(n)));
    EXPECT_EQ(Starting(Lines(), "CMD REST"), std::vector<std::string>{});
  }
}

// The final reply and the announced size decide whether a download that
// ended is whole.
TEST_F(FTPTransferDecisions, ShortDownloadsFail) {
  // SizeAfter follows from the listed size, the announcement and what arrived. Listed 3000 and
  // announced 5000 gives 5000; listed 1000 and announced 3000 gives 3000; announced 100 with 3000
  // received stays at 3000. A listed size of 9000 with no announcement stays, and is no reason to
  // fail.
  struct Case {
    const char* Name;
    std::vector<std::string> Peer;
    size_t FileSize;
    int64_t ListedSize;
    bool Ok;
    int64_t SizeAfter;  // the source side's size afterwards
    TTransferMode Mode = tmAuto;
  } cases[] = {
      {"dropped with 426", {"--drop-after", "2000"}, 5000, 5000, false, 5000},
      {"226 short of the announced size", {"--announce-size", "5000"}, 3000, 3000, false, 5000},
      {"announced size met", {"--announce-size", "3000"}, 3000, 1000, true, 3000},
      {"announced less than sent", {"--announce-size", "100"}, 3000, 3000, true, 3000},
      {"more than listed", {"--extra-bytes", "10"}, 3000, 3000, true, 3000},
      {"nothing announced, less than listed", {}, 3000, 9000, true, 9000},
      // ASCII changes line ends on the way: sizes cannot be compared.
      {"ASCII short of the announced size", {"--announce-size", "5000"}, 3000, 3000, true, 5000, tmASCII},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Chosen for each case, as the last one needs ASCII and the others must not inherit it.
    GlobalOptions().DefaultTransferMode = tc.Mode;
    connection_ = nullptr;  // the server keeps the old one
    WriteFile(root_ + "/file.bin", Pattern(tc.FileSize));
    START_PEER_OR_SKIP(tc.Peer);
    TransferItem item = MakeDownloadItem("/", "file.bin", tc.ListedSize, local_, "file.bin");
    item->CollisionAction = caOverwrite;
    // The statistics add up over all cases, so the test looks at the difference.
    const int64_t before = site_->Statistics().BytesDownloaded;
    const Outcome out = Download(item);
    EXPECT_EQ(out.Succeeded, tc.Ok) << out.ErrorText;
    // A short download can be tried again, so neither outcome may be fatal.
    EXPECT_EQ(out.Flags & tfFatal, 0);
    EXPECT_EQ(item->Source().Size(), tc.SizeAfter);
    if (tc.Ok) {
      EXPECT_EQ(site_->Statistics().BytesDownloaded - before, std::filesystem::file_size(local_ + "/file.bin"));
    } else {
      EXPECT_FALSE(out.ErrorText.empty());
      // Bytes of a failed download are not counted, although they stay on disk.
      EXPECT_EQ(site_->Statistics().BytesDownloaded, before);
      // What did arrive stays for a resume.
      EXPECT_GT(std::filesystem::file_size(local_ + "/file.bin"), 0u);
      EXPECT_EQ(item->CollisionAction, caUnknown);
    }
    Lines();
  }
}

// Where the passive data connection goes, whatever address the reply names.
TEST_F(FTPTransferDecisions, PassiveDataConnectionGoesToTheControlPeer) {
  // Two listeners on one port: the control peer's address and another host.
  using namespace platform;
  // Port 0 lets the system choose. The socket is non-blocking so that a later accept returns at
  // once when nobody has connected. On failure it is closed here and the caller gets
  // INVALID_SOCKET.
  auto listen_on = [](const char* address, int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    uint32_t nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    return s;
  };
  // Tells whether a connection is waiting, and takes it off the queue so that the next case starts
  // without it. The system completes connections to a listening socket by itself, so asking after
  // the transfer is soon enough.
  auto accepted = [](SOCKET s) {
    SOCKET c = accept(s, nullptr, nullptr);
    if (c == INVALID_SOCKET) return false;
    closesocket(c);
    return true;
  };
  // The system picks the port on 127.0.0.1; someone else may hold it on
  // 127.0.0.2 (or on every address), and then the next one serves.
  SOCKET own = INVALID_SOCKET, other = INVALID_SOCKET;
  int port = 0;
  // Both listeners need the same port number. When the second address is taken, the first socket
  // is closed and a new port is tried, at most 20 times.
  for (int attempt = 0; attempt < 20 && other == INVALID_SOCKET; ++attempt) {
    if (own != INVALID_SOCKET) closesocket(own);
    own = listen_on("127.0.0.1", 0);
    ASSERT_NE(own, INVALID_SOCKET);
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(own, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    other = listen_on("127.0.0.2", port);
  }
  ASSERT_NE(other, INVALID_SOCKET);
  // The port in the form of a 227 reply: 5001 would become "19,137".
  const std::string groups = std::to_string(port / 256) + "," + std::to_string(port % 256);

  struct Case {
    std::string Reply;
    bool Connects;
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,2," + groups + ").", true},
      {"227 Entering Passive Mode 127,0,0,1," + groups, true},
      {"227 Entering Passive Mode (127,0,0,1,0,0).", false},
      {"227 Entering Passive Mode (127,0,0,1,273,112).", false},
      {"227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + ").", false},
  };
  // The test's listeners send nothing, so the cases that do connect end by this time-out, and a
  // short one keeps the test quick.
  site_->SetResponseTimeOut(1);
  WriteFile(root_ + "/file.bin", Pattern(100));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Reply);
    connection_ = nullptr;
    START_PEER_OR_SKIP({"--pasv-reply", tc.Reply});
    TransferItem item = MakeDownloadItem("/", "file.bin", 100, local_, "file.bin");
    const Outcome out = Download(item);
    // No case can succeed, as the bytes of the file do not come through these listeners. What
    // counts is where the client connected.
    EXPECT_FALSE(out.Succeeded);
    EXPECT_EQ(accepted(own), tc.Connects);
    EXPECT_FALSE(accepted(other));
    const std::vector<std::string> commands = Starting(Lines(), "CMD ");
    if (!tc.Connects) {
      EXPECT_NE(out.Flags & tfConnectFailed, 0);
      EXPECT_EQ(out.ErrorText, "Unable to open data socket");
      // Without a data connection there is nothing to receive, so RETR must not go out.
      EXPECT_EQ(Starting(commands, "CMD RETR"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Starting(commands, "CMD RETR"), std::vector<std::string>{"CMD RETR /file.bin"});
    }
  }
  closesocket(own);
  closesocket(other);
}

// A name that would end the command line is never sent.
TEST_F(FTPTransferDecisions, NamesWithLineBreaksAreRefusedBeforeAnythingIsSent) {
  // The folder is checked as well as the name, since both end up in the command. The name with NUL
  // is built with its length of 6, because a plain literal would stop after "evil".
  struct Case {
    const char* What;
    bool Upload;
    std::string Folder;
    std::string Name;
  } cases[] = {
      {"CR LF in a download's name", false, "/", "evil\r\nDELE victim.bin"},
      {"LF in a download's name", false, "/", "evil\nDELE victim.bin"},
      {"NUL in a download's name", false, "/", std::string("evil\0x", 6)},
      {"CR in a download's folder", false, "/sub\rDELE victim.bin", "file.bin"},
      {"LF in an upload's name", true, "/", "evil\nDELE victim.bin"},
  };
  WriteFile(root_ + "/victim.bin", "keep me");
  WriteFile(local_ + "/up.bin", "upload");
  START_PEER_OR_SKIP();
  // Logs in before the loop, so that the line checks below see only what the transfers themselves
  // send.
  Connection();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.What);
    TransferItem item = tc.Upload ? MakeUploadItem(local_, "up.bin", tc.Folder, tc.Name)
                                  : MakeDownloadItem(tc.Folder, tc.Name, 7, local_, "got.bin");
    const Outcome out = tc.Upload ? Upload(item) : Download(item);
    EXPECT_FALSE(out.Succeeded);
    // Fatal, because the name stays the same however often the transfer is tried.
    EXPECT_NE(out.Flags & tfFatal, 0);
    EXPECT_EQ(out.ErrorText, "The file name holds a line break and cannot be sent");
    // Not even TYPE or PASV may go out, so the check has to come before the first command of the
    // transfer.
    EXPECT_EQ(LinesBeforeNoop(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(local_ + "/got.bin"));
  }
  // Had a name been sent as it is, its second line would have reached the server as a DELE command
  // for this file.
  EXPECT_EQ(ReadFile(root_ + "/victim.bin"), "keep me");
}

// Uploads: resume, statistics and the time stamp afterwards.
TEST_F(FTPTransferDecisions, UploadsResumeAndSetTheTimeStamp) {
  site_->SetPreserveUploadTimeStampsOverRidden(true);
  site_->SetPreserveUploadTimeStamps(true);
  const std::string data = Pattern(5000, 7);
  WriteFile(local_ + "/up.bin", data);
  WriteFile(local_ + "/empty.bin", "");
  // The server already holds the first 1000 bytes, and the item below is given that size, so 4000
  // are left to send.
  WriteFile(root_ + "/sub/up.bin", data.substr(0, 1000));
  // The local file's own time is what the server is told.
  const double date = EncodeDateTimeForTest(2020, 1, 2, 3, 4, 5);
  // Has to follow the writing, which would set the time to now.
  SetModified(local_ + "/up.bin", date);
  SetModified(local_ + "/empty.bin", date);
  START_PEER_OR_SKIP();

  TransferItem resumed = MakeUploadItem(local_, "up.bin", "/sub", "up.bin", 1000);
  resumed->CollisionAction = caResume;
  const Outcome out = Upload(resumed);
  ASSERT_TRUE(out.Succeeded) << out.ErrorText;
  EXPECT_EQ(ReadFile(root_ + "/sub/up.bin"), data);
  std::vector<std::string> lines = Lines();
  std::vector<std::string> commands = Starting(lines, "CMD ");
  // TYPE, PASV, REST, STOR and MDTM. The time stamp comes last because storing the data would
  // change it again.
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[2], "CMD REST 1000");
  EXPECT_EQ(commands[3], "CMD STOR /sub/up.bin");
  // The time is written as year, month, day, hour, minute and second without separators:
  // 2020-01-02 03:04:05 becomes 20200102030405.
  EXPECT_EQ(commands[4], "CMD MDTM 20200102030405 /sub/up.bin");
  EXPECT_EQ(Starting(lines, "DATA "), std::vector<std::string>{"DATA STOR 4000"});
  // pyftpdlib reads MDTM only: its refusal is no reason to stop trying.
  EXPECT_FALSE(site_->Unsupported(ufTimeStamping));
  EXPECT_EQ(site_->Statistics().BytesUploaded, 4000);
  EXPECT_EQ(site_->Statistics().FilesUploaded, 1u);
  EXPECT_EQ(site_->Statistics().MaxRateUpload(), resumed->DataTransferRate);

  // An empty file moves no data and still gets its time stamp.
  TransferItem empty = MakeUploadItem(local_, "empty.bin", "/", "empty.bin");
  // No destination size is given, as the file does not exist on the server yet.
  ASSERT_TRUE(Upload(empty).Succeeded);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/empty.bin"));
  commands = Starting(Lines(), "CMD ");
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "CMD MDTM 20200102030405 /empty.bin");
  // The empty upload counts as a file, although it adds no bytes.
  EXPECT_EQ(site_->Statistics().FilesUploaded, 2u);
}

TEST_F(FTPTransferDecisions, MdtmNotUnderstoodIsLearnt) {
  site_->SetPreserveUploadTimeStampsOverRidden(true);
  site_->SetPreserveUploadTimeStamps(true);
  WriteFile(local_ + "/up.bin", Pattern(300));
  SetModified(local_ + "/up.bin", EncodeDateTimeForTest(2020, 1, 2, 3, 4, 5));
  // Starts the server without MDTM. Its answer that the command is unknown is what teaches the
  // client, unlike the refusal in the test above, where the command is known.
  START_PEER_OR_SKIP({}, true);
  for (int i = 0; i < 2; ++i) {
    TransferItem item = MakeUploadItem(local_, "up.bin", "/", "up" + std::to_string(i) + ".bin");
    ASSERT_TRUE(Upload(item).Succeeded);
    const std::vector<std::string> mdtm = Starting(Lines(), "CMD MDTM");
    // The first upload tries MDTM and learns, the second sends none. Both succeed, since a time
    // stamp that cannot be set does not spoil the transfer.
    EXPECT_EQ(mdtm.size(), i == 0 ? 1u : 0u);
  }
  EXPECT_TRUE(site_->Unsupported(ufTimeStamping));
  // Logged when it is learnt and not again for the second file.
  EXPECT_EQ(log_.Count("Server does not support the changing of timestamps"), 1);
  EXPECT_EQ(ReadFile(root_ + "/up1.bin"), Pattern(300));
}

}  // namespace
}  // namespace ferlo::test
