// TFerloTransfer as a host uses it: ferlo_host only, the library loaded from a
// temporary folder, transfers against vsftpd, pyftpdlib and nginx on loopback.
// Events are recorded with the thread they ran in; the host's loop is
// Application's pump, driven until a named event or a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>

#include "boundary/host/ferlo_components.h"
#include "platform/system.h"
#include "rtl/stream.h"
#include "support/pattern.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;

// The letters in lower case matter: the test on password case turns them into capitals to get a
// password that differs in nothing else.
constexpr const char* kPassword = "s3cret-Host";

// The temporary stream is closed at the end of the statement, so the data has been flushed before
// a server is asked for the file.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Pumps the host thread's messages until done() holds or limit passes.
template <class F>
bool PumpUntil(F&& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds without pumping,
  // and the effect of the last pump still counts when the limit has just passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Application().WaitMessage(50);
    Application().ProcessMessages();
  }
  return true;
}

// Stage stays -1 for events that have no stage, which tells Shape to add no number. Thread is
// filled in by Add.
struct Event {
  std::string What;  // "starting", "progress", "queue-progress", "completed"
  int Stage = -1;
  uint32_t Thread = 0;
};

// A transfer component wired to record every event.
class RecordingTransfer {
 public:
  // The handlers capture this. The mutex and atomic members make the class impossible to copy or
  // move, so the captured pointer holds for the object's whole life.
  RecordingTransfer() {
    transfer_.SetOnQueueStarting([this](TObject*) { Add({"starting"}); });
    transfer_.SetOnQueueCompleted([this](TObject*) {
      Add({"completed"});
      ++completions_;
    });
    transfer_.SetOnProgress([this](TFerloBaseTransfer*, TProgressStage stage, TTransferItem& item) {
      Add({"progress", stage});
      // The outcome is copied at psFinished, so until a file finishes LastCompleted and LastFailed
      // still hold the previous file's result, or false if there was none.
      if (stage == psFinished) {
        lastCompleted_ = item.Completed;
        lastFailed_ = item.Failed;
        ++finished_;
      }
      // The test's hook runs last, when the event and the counters are already recorded. It may
      // pause the transfer or take the item's stream.
      if (onProgress) onProgress(stage, item);
    });
    transfer_.SetOnQueueProgress([this](TFerloBaseTransfer*, const TQueueProgressInfo& info) {
      Add({"queue-progress"});
      lastInfo_ = info;
    });
    transfer_.SetOnLogInformation([this](TFerloBaseTransfer*, const std::string& text, TLogInfoType type) {
      // The log has a lock of its own. The event list, finished_ and lastInfo_ have none and rely
      // on their handlers running in the thread that reads them, which the first test checks for
      // the events.
      std::lock_guard<std::mutex> g(logLock_);
      log_ += text + "\n";
    });
  }
  // The interface goes before the members its handlers write to.
  ~RecordingTransfer() { transfer_.ReleaseInterface(); }
  TFerloTransfer& operator*() { return transfer_; }
  TFerloTransfer* operator->() { return &transfer_; }

  void Add(Event e) {
    // Taken here, in the handler's own call, so the id is that of the thread the component raised
    // the event in.
    e.Thread = platform::CurrentThreadId();
    events_.push_back(e);
  }
  std::vector<Event>& Events() { return events_; }
  // The events with runs of the same kind and stage folded into one.
  std::string Shape() const {
    std::string out;
    std::string last;
    for (const Event& e : events_) {
      // Skipped before last is updated, so a queue-progress between two equal events does not
      // split their run: starting, progress 0, queue-progress, progress 0, progress 2, completed
      // gives "starting progress0 progress2 completed".
      if (e.What == "queue-progress") continue;
      std::string s = e.What + (e.Stage >= 0 ? std::to_string(e.Stage) : "");
      if (s == last) continue;
      out += (out.empty() ? "" : " ") + s;
      last = s;
    }
    return out;
  }
  int Completions() const { return completions_.load(); }
  int Finished() const { return finished_; }
  bool LastCompleted() const { return lastCompleted_; }
  bool LastFailed() const { return lastFailed_; }
  const TQueueProgressInfo& LastInfo() const { return lastInfo_; }
  // Returns a copy made under the lock, so the caller can search it while further lines are being
  // added.
  std::string Log() {
    std::lock_guard<std::mutex> g(logLock_);
    return log_;
  }
  // Resets what PumpUntil conditions count. The log, the last results and the onProgress hook are
  // kept, so a hook set for one transfer also sees the next.
  void Clear() {
    events_.clear();
    completions_ = 0;
    finished_ = 0;
  }
  std::function<void(TProgressStage, TTransferItem&)> onProgress;

 private:
  // Declared first and therefore destroyed last. Without the explicit release in the destructor, a
  // handler could still write to the event list or the log after they are gone.
  TFerloTransfer transfer_;
  std::vector<Event> events_;
  std::atomic<int> completions_{0};
  int finished_ = 0;
  bool lastCompleted_ = false, lastFailed_ = false;
  TQueueProgressInfo lastInfo_;
  std::mutex logLock_;
  std::string log_;
};

// Gives every test its own library copy and settings folder, a root_ folder for the servers to
// serve and a local_ folder for the host's side of a transfer. Comparing files across the two
// folders shows what really went over the connection.
class TransferLive : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dir_ / "libferlo32e.so";
    std::filesystem::copy_file(FERLO_LIBRARY_PATH, library_);
    // Set before the test body creates a component, because the library is loaded on first use and
    // from the name known by then.
    SetFerloLibraryFileName(library_);
    // The library's settings stay in the test's folder.
    setenv("FERLO_REGISTRY", (dir_ / "registry").c_str(), 1);
    root_ = dir_ / "root";
    local_ = dir_ / "local";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(local_);
  }
  // Runs after the test body's locals are destroyed, so the RecordingTransfer is gone before the
  // name is reset.
  void TearDown() override { SetFerloLibraryFileName(""); }

  // A null result means the server could not be started; the reason is then in unavailable_, and
  // the test skips with it instead of failing.
  std::unique_ptr<test::PeerProcess> StartVsftpd() {
    return test::StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root",
                                       root_, "--lifetime", "120", "--user", std::string("bob:") + kPassword},
                                      unavailable_);
  }
  // The disconnect report is what lets a test wait for the DISCONNECTED line and so see from the
  // server's side that a connection has ended.
  std::unique_ptr<test::PeerProcess> StartPyftpd() {
    return test::StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_,
                                       "--user", std::string("bob:") + kPassword, "--auth-failed-delay", "0",
                                       "--lifetime", "120", "--report-disconnect"},
                                      unavailable_);
  }
  std::unique_ptr<test::PeerProcess> StartNginx() {
    return test::StartPeerIfAvailable(
        {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/nginx_server.py", "--root", root_, "--lifetime", "120"},
        unavailable_);
  }
  // Nothing is escaped here, so a password must not contain characters that delimit a URL, such as
  // '@' or '/'. The path follows a single slash; a caller that wants an absolute folder passes it
  // with a leading %2F.
  static std::string FtpURL(int port, const std::string& path, const std::string& password = kPassword) {
    return "ftp://bob:" + password + "@127.0.0.1:" + std::to_string(port) + "/" + path;
  }

  test::TempDir dir_;
  std::string library_, root_, local_, unavailable_;
};

TEST_F(TransferLive, DownloadAndUploadRaiseTheirEventsInTheHostThreadInOrder) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  const std::string data = test::Pattern(3 << 20, 18);
  WriteFile(root_ + "/big.bin", data);
  const uint32_t host = platform::CurrentThreadId();

  RecordingTransfer t;
  ASSERT_TRUE(t->DownloadFile(local_ + "/big.bin", FtpURL(peer->Port(), "big.bin")));
  // Waits for both counters, since a finished file and a completed queue are separate events. The
  // handlers run while this thread pumps.
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 1 && t.Finished() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_EQ(ReadFile(local_ + "/big.bin"), data);
  EXPECT_FALSE(t.LastFailed());
  // A file URL is a link until the queue resolves it; the queue's start is
  // reported all the same. Stage 1 comes at the progress interval.
  EXPECT_TRUE(std::regex_match(t.Shape(), std::regex("starting progress0( progress1)? progress2 completed")))
      << t.Shape();
  for (const Event& e : t.Events()) EXPECT_EQ(e.Thread, host) << e.What;
  EXPECT_EQ(t.LastInfo().FilesTotal, 1);
  // The masked line proves that the log-in was logged at all; without it, the search for the
  // password below would also pass on an empty log.
  EXPECT_NE(t.Log().find("PASS *****"), std::string::npos);
  EXPECT_EQ(t.Log().find(kPassword), std::string::npos);
  EXPECT_FALSE(t->IsBusy());

  // The same server and log-in: the site and its connection are reused.
  t.Clear();
  ASSERT_TRUE(t->UploadFile(local_ + "/big.bin", FtpURL(peer->Port(), "copy.bin")));
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 1 && t.Finished() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_EQ(ReadFile(root_ + "/copy.bin"), data);
  EXPECT_TRUE(std::regex_match(t.Shape(), std::regex("starting progress0( progress1)? progress2 completed")))
      << t.Shape();
  for (const Event& e : t.Events()) EXPECT_EQ(e.Thread, host) << e.What;
}

TEST_F(TransferLive, PauseReportsTwoCompletionsAndResumeEndsTheFileByteExact) {
  auto peer = StartPyftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  const std::string data = test::Pattern(24 << 20, 7);
  WriteFile(root_ + "/paused.bin", data);

  RecordingTransfer t;
  // Lets the first successful Pause be the only one. The hook outlives Clear, so without the flag
  // a psBegin after Resume would pause the transfer again.
  bool paused = false;
  t.onProgress = [&](TProgressStage stage, TTransferItem&) {
    // The worker waits for this handler, so the pause lands mid-file.
    if (stage == psBegin && !paused) paused = t->Pause();
  };
  ASSERT_TRUE(t->DownloadFile(local_ + "/paused.bin", FtpURL(peer->Port(), "paused.bin")));
  // Waits on completions alone, because the pause brings two of them while the file itself is not
  // finished.
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 2; })) << t.Shape() << "\n" << t.Log();
  EXPECT_TRUE(paused);
  EXPECT_TRUE(t->IsPaused());
  EXPECT_FALSE(t->IsBusy());
  // 24 << 20 is 25165824 bytes, and the file must be shorter than that. file_size throws if there
  // is no file, so this also shows that a partial one was left on disk.
  EXPECT_LT(std::filesystem::file_size(local_ + "/paused.bin"), data.size());
  // Paused: nothing else starts, and Cancel finds nothing in process.
  EXPECT_FALSE(t->DownloadFile(local_ + "/other.bin", FtpURL(peer->Port(), "paused.bin")));
  EXPECT_FALSE(t->Cancel());
  EXPECT_FALSE(t->Pause());

  t.Clear();
  // The counters start again from zero, so the resumed run is expected to bring one completion,
  // not a third.
  ASSERT_TRUE(t->Resume());
  ASSERT_TRUE(PumpUntil([&] { return t.Finished() == 1 && t.Completions() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_FALSE(t.LastFailed());
  EXPECT_FALSE(t->IsPaused());
  // Comparing the whole content catches a gap or an overlap at the point where the transfer was
  // taken up again.
  EXPECT_EQ(ReadFile(local_ + "/paused.bin"), data);
  // The download refused during the pause must not have been kept for later and run after Resume.
  EXPECT_FALSE(std::filesystem::exists(local_ + "/other.bin"));
}

TEST_F(TransferLive, ASecondTransferWhileOneIsCurrentIsRefused) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  WriteFile(root_ + "/one.bin", test::Pattern(1 << 20, 1));
  RecordingTransfer t;
  // This thread pumps no messages between the three calls, so the first transfer is still current
  // when the other two ask.
  ASSERT_TRUE(t->DownloadFile(local_ + "/one.bin", FtpURL(peer->Port(), "one.bin")));
  EXPECT_FALSE(t->DownloadFile(local_ + "/two.bin", FtpURL(peer->Port(), "one.bin")));
  EXPECT_FALSE(t->UploadFile(local_ + "/one.bin", FtpURL(peer->Port(), "up.bin")));
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 1 && t.Finished() == 1; })) << t.Shape();
  EXPECT_EQ(t.Finished(), 1);
  EXPECT_FALSE(std::filesystem::exists(local_ + "/two.bin"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/up.bin"));
}

TEST_F(TransferLive, StreamsGoBothWaysAndAHandlerMayTakeTheDownloadedOne) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  // An odd length, so no even block size divides it and the last block is a partial one.
  const std::string data = test::Pattern(300007, 3);
  RecordingTransfer t;
  // The test hands this pointer to UploadFromStream and neither uses nor deletes it afterwards.
  auto* up = new TMemoryStream();
  up->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  // Writing leaves the position at the end, so the stream is rewound before it is handed over to
  // be read.
  up->SetPosition(0);
  ASSERT_TRUE(t->UploadFromStream(FtpURL(peer->Port(), "fromstream.bin"), up));
  ASSERT_TRUE(PumpUntil([&] { return t.Finished() == 1 && t.Completions() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_EQ(ReadFile(root_ + "/fromstream.bin"), data);

  t.Clear();
  std::unique_ptr<TStream> taken;
  t.onProgress = [&](TProgressStage stage, TTransferItem& item) {
    if (stage == psFinished && item.Destination.Stream) {
      taken.reset(item.Destination.Stream);
      // Clearing the field completes the handover: taken is now the stream's single owner, and the
      // transfer finds nothing left to free.
      item.Destination.Stream = nullptr;
    }
  };
  ASSERT_TRUE(t->DownloadToStream(FtpURL(peer->Port(), "fromstream.bin"), "", nullptr));
  ASSERT_TRUE(PumpUntil([&] { return t.Finished() == 1 && t.Completions() == 1; })) << t.Shape() << "\n" << t.Log();
  ASSERT_NE(taken, nullptr);
  std::string got(static_cast<size_t>(taken->Size()), '\0');
  // The size was read first and does not depend on the position, but ReadBuffer reads from the
  // position, so it has to go back to the start.
  taken->SetPosition(0);
  taken->ReadBuffer(got.data(), static_cast<int64_t>(got.size()));
  EXPECT_EQ(got, data);
}

TEST_F(TransferLive, AURLForAnotherServerDropsTheOldSiteAndItsConnection) {
  auto ftp = StartPyftpd();
  if (!ftp) GTEST_SKIP() << unavailable_;
  auto http = StartNginx();
  if (!http) GTEST_SKIP() << unavailable_;
  const std::string data = test::Pattern(200000, 5);
  WriteFile(root_ + "/page.bin", data);
  RecordingTransfer t;
  ASSERT_TRUE(t->DownloadFile(local_ + "/ftp.bin", FtpURL(ftp->Port(), "page.bin")));
  ASSERT_TRUE(PumpUntil([&] { return t.Finished() == 1 && t.Completions() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_EQ(ReadFile(local_ + "/ftp.bin"), data);

  t.Clear();
  const std::string url = "http://127.0.0.1:" + std::to_string(http->Port()) + "/page.bin";
  ASSERT_TRUE(t->DownloadFile(local_ + "/http.bin", url, "http://referer.example/"));
  // The FTP site's server went first, and its connection with it.
  const std::vector<std::string> lines = ftp->LinesUntil("DISCONNECTED", 10000);
  // An assertion that stops the test, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "DISCONNECTED");
  ASSERT_TRUE(PumpUntil([&] { return t.Finished() == 1 && t.Completions() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_FALSE(t.LastFailed());
  EXPECT_EQ(ReadFile(local_ + "/http.bin"), data);
}

// Needs no server: an empty string, text without a scheme, an unknown scheme and two schemes
// without a host are refused by the call itself. IsBusy is checked after each URL to show that a
// refusal leaves no transfer behind.
TEST_F(TransferLive, BadURLsQueueNothing) {
  RecordingTransfer t;
  for (const char* url : {"", "not a url", "gopher://127.0.0.1/x", "ftp://", "http://"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(t->DownloadFile(local_ + "/x.bin", url));
    EXPECT_FALSE(t->UploadFile(local_ + "/x.bin", url));
    EXPECT_FALSE(t->DownloadToStream(url, "", nullptr));
    EXPECT_FALSE(t->IsBusy());
  }
}

TEST_F(TransferLive, AWrongPasswordFailsTheRunAndNeverShowsTheSecret) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  WriteFile(root_ + "/x.bin", "x");
  RecordingTransfer t;
  // The call still returns true, since the log-in is tried later. The refusal shows up as Failed
  // on the finished item.
  ASSERT_TRUE(t->DownloadFile(local_ + "/x.bin", FtpURL(peer->Port(), "x.bin", "Wrong-Pw")));
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 1 && t.Finished() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_TRUE(t.LastFailed());
  EXPECT_FALSE(t->IsBusy());
  EXPECT_FALSE(t->IsPaused());
  // A failed log-in must not leave even an empty target file.
  EXPECT_FALSE(std::filesystem::exists(local_ + "/x.bin"));
  EXPECT_EQ(t.Log().find("Wrong-Pw"), std::string::npos);
  EXPECT_NE(t.Log().find("PASS *****"), std::string::npos);
  // The failure ended the transfer: the right password goes through.
  t.Clear();
  ASSERT_TRUE(t->DownloadFile(local_ + "/x.bin", FtpURL(peer->Port(), "x.bin")));
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 1 && t.Finished() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_EQ(ReadFile(local_ + "/x.bin"), "x");
}

TEST_F(TransferLive, APasswordInAnotherCaseIsAnotherLogIn) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  WriteFile(root_ + "/x.bin", "x");
  RecordingTransfer t;
  ASSERT_TRUE(t->DownloadFile(local_ + "/x.bin", FtpURL(peer->Port(), "x.bin")));
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 1 && t.Finished() == 1; })) << t.Shape() << "\n" << t.Log();
  ASSERT_FALSE(t.LastFailed());
  // Logged in already, the site must not carry a wrong password through.
  std::string upper = kPassword;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  // Digits and the hyphen stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  t.Clear();
  // Same server, user and file, so a comparison that ignores case would reuse the logged-in
  // connection. The target is y.bin because x.bin already exists from the first download.
  ASSERT_TRUE(t->DownloadFile(local_ + "/y.bin", FtpURL(peer->Port(), "x.bin", upper)));
  ASSERT_TRUE(PumpUntil([&] { return t.Completions() == 1 && t.Finished() == 1; })) << t.Shape() << "\n" << t.Log();
  EXPECT_TRUE(t.LastFailed());
  EXPECT_FALSE(std::filesystem::exists(local_ + "/y.bin"));
}

// A folder listed through the site's queue, then answered from the folder
// cache without a second LIST; a refused CWD fails with the folder's name;
// site settings by their stored names are checked before they are kept.
TEST_F(TransferLive, ListFolderGoesThroughTheQueueAndTheFolderCache) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  std::filesystem::create_directories(root_ + "/dir/sub");
  WriteFile(root_ + "/dir/a.bin", "12345");
  RecordingTransfer t;
  // An unknown name, a value that is no boolean and an unknown enumeration value are each refused,
  // while a well-formed value is accepted.
  EXPECT_FALSE(t->SetSiteProperty("NoSuchSetting", "1"));
  EXPECT_FALSE(t->SetSiteProperty("UsePassiveMode", "maybe"));
  EXPECT_FALSE(t->SetSiteProperty("FTPSecurity", "fsSometimes"));
  EXPECT_TRUE(t->SetSiteProperty("UsePassiveMode", "True"));
  EXPECT_FALSE(t->SetSitePath((dir_ / "missing.ftp").c_str()));

  struct Answer {
    bool done = false, ok = false;
    std::string folder, status;
    std::vector<std::string> names;
    uint32_t thread = 0;
  };
  // The callback holds a reference to the Answer, which must therefore live until the callback has
  // run; the tests below pump until done is set. The entry names are copied into strings during
  // the call.
  auto list = [&](const std::string& url, Answer& a) {
    return t->ListFolder(url, [&a](bool ok, const std::string& folder, const std::string& status,
                                   const TListedFolderEntry* entries, int32_t count) {
      a.done = true;
      a.ok = ok;
      a.folder = folder;
      a.status = status;
      a.thread = platform::CurrentThreadId();
      for (int32_t i = 0; i < count; ++i) a.names.push_back(entries[i].Name);
    });
  };
  // The named user is chrooted: "/%2Fdir" is the absolute /dir.
  Answer first;
  ASSERT_TRUE(list(FtpURL(peer->Port(), "%2Fdir/"), first));
  // One at a time: a transfer while the listing is under way is refused.
  EXPECT_FALSE(t->DownloadFile(local_ + "/x.bin", FtpURL(peer->Port(), "dir/a.bin")));
  ASSERT_TRUE(PumpUntil([&] { return first.done; })) << t.Log();
  EXPECT_TRUE(first.ok) << first.status;
  EXPECT_EQ(first.folder, "/dir/");
  EXPECT_EQ(first.thread, platform::CurrentThreadId());
  // Sorted because the order in which a server lists a folder is not fixed.
  std::sort(first.names.begin(), first.names.end());
  EXPECT_EQ(first.names, (std::vector<std::string>{"a.bin", "sub"}));
  const std::string before = t.Log();
  // The first and the last match are at the same place when LIST occurs no more than once.
  EXPECT_EQ(before.find("LIST"), before.rfind("LIST")) << before;

  Answer again;
  ASSERT_TRUE(list(FtpURL(peer->Port(), "%2Fdir/"), again));
  ASSERT_TRUE(PumpUntil([&] { return again.done; })) << t.Log();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.names.size(), 2u);
  // Stronger than counting LIST: the log has not grown by a single line, so the second answer came
  // without any logged command.
  EXPECT_EQ(t.Log(), before);

  Answer missing;
  ASSERT_TRUE(list(FtpURL(peer->Port(), "%2Fdir/none/"), missing));
  ASSERT_TRUE(PumpUntil([&] { return missing.done; })) << t.Log();
  EXPECT_FALSE(missing.ok);
  // The status names the folder without the trailing slash that the URL carried.
  EXPECT_EQ(missing.status, "Cannot change to the folder /dir/none");
  EXPECT_TRUE(missing.names.empty());

  // Not an FTP URL: nothing is queued and no answer comes.
  Answer web;
  // ListFolder's own result reports the refusal, so a caller that gets false must not wait for the
  // callback.
  EXPECT_FALSE(list("http://127.0.0.1:1/", web));
  EXPECT_FALSE(list("ftp://", web));
  EXPECT_FALSE(web.done);
}

}  // namespace
}  // namespace ferlo
