/*
 * Checks the texts given for WinSock errors, the start-up of WinSock with its message boxes and
 * counts, and whether the machine counts as online. The start-up tests share a fixture whose hooks
 * record the boxes shown and the addresses opened, and answer the questions; it takes the hooks
 * out and finalizes WinSock after each test, so the next one starts unloaded. The online tests use
 * the real network state and, for the offline case, a second run of the test program.
 */
#include "net/winsock.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/hooks.h"
#include "platform/system.h"
#include "platform/wsa.h"
#include "support/run_command.h"

namespace ferlo {
namespace {

TEST(WinSockErrorText, Table) {
  // Codes just outside the known ones are in the table too: 10072 follows 10071 and 11005 follows
  // 11004, and both must come back with their number in brackets.
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, ""},
      {10004, "Operation interrupted"},
      {10035, "Operation would block"},
      {10054, "Connection reset by peer"},
      {10058, "Can't send after socket shutdown"},
      {10061, "Connection refused"},
      {10066, "Folder not empty"},
      {10071, "Too many levels of remote in path"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found [Authoritative]"},
      {11004, "No Data"},
      {12, "Not a WinSock error [12]"},
      {10072, "Not a WinSock error [10072]"},
      {11005, "Not a WinSock error [11005]"},
      {-1, "Not a WinSock error [-1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinSockErrorText(c.code), c.text) << c.code;
}

TEST(WinSockErrorText, ErrnoMapsToTheTexts) {
  EXPECT_EQ(WinSockErrorText(platform::WinSockErrorFromErrno(ECONNREFUSED)), "Connection refused");
  EXPECT_EQ(WinSockErrorText(platform::WinSockErrorFromErrno(ECONNRESET)), "Connection reset by peer");
  EXPECT_EQ(WinSockErrorText(platform::WinSockErrorFromErrno(ETIMEDOUT)), "Operation timed out");
  EXPECT_EQ(WinSockErrorText(platform::WinSockErrorFromResolver(EAI_NONAME)), "Host not found [Authoritative]");
}

struct Recorded {
  std::vector<std::string> boxes;
  std::vector<uint32_t> flags;
  std::vector<std::string> opened;
};

class InitializeWinSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks hold a pointer to the fixture, so they must be gone before it is destroyed.
    // answer_ is read when a box appears, which lets a test change it after SetUp.
    platform::SetMessageBoxHook([this](const std::string& text, const std::string& caption, uint32_t flags) {
      rec_.boxes.push_back(text);
      rec_.flags.push_back(flags);
      return answer_;
    });
    platform::SetShellOpenHook([this](const std::string& target) {
      rec_.opened.push_back(target);
      return true;
    });
  }
  void TearDown() override {
    platform::SetMessageBoxHook(nullptr);
    platform::SetShellOpenHook(nullptr);
    platform::SetWSAStartupHook(nullptr);
    // Undoes a start-up that a test left in place; StartsOnceAndLoadsOnce counts on its first call
    // doing a real load.
    FinalizeWinSock();
  }
  Recorded rec_;
  int answer_ = platform::IDNO;
};

TEST_F(InitializeWinSockTest, StartsOnceAndLoadsOnce) {
  int loads = WinSock2LoadCount();
  EXPECT_TRUE(InitializeWinSock());
  EXPECT_TRUE(InitializeWinSock());
  EXPECT_EQ(WinSock2LoadCount(), loads + 1);
  EXPECT_TRUE(rec_.boxes.empty());
}

TEST_F(InitializeWinSockTest, OldVersionOffersTheUpdate) {
  const std::string first =
      "You have an old version of Windows WinSock, and Ferlo needs Winsock 2.0 or higher. Do you want to go to the "
      "Microsoft WinSock 2 Update web site to download the latest WinSock version?";
  for (int answer : {platform::IDNO, platform::IDYES}) {
    // Both answers run through one fixture, so the boxes from the first pass are dropped before
    // the second.
    rec_ = {};
    answer_ = answer;
    int cleanups = platform::WSAStartupCount();
    platform::SetWSAStartupHook([](uint16_t, platform::WSAData* d) {
      d->wVersion = 0x0101;  // accepts, but only 1.1
      return 0;
    });
    // The hook's start-up is counted like a real one, so cleanup brings it back.
    EXPECT_FALSE(InitializeWinSock());
    EXPECT_EQ(platform::WSAStartupCount(), cleanups);
    EXPECT_FALSE(WinSock2Loaded());
    ASSERT_GE(rec_.boxes.size(), 1u);
    EXPECT_EQ(rec_.boxes[0], first);
    EXPECT_EQ(rec_.flags[0], platform::MB_YESNO | platform::MB_ICONERROR | platform::MB_TASKMODAL |
                                 platform::MB_SETFOREGROUND);
    if (answer == platform::IDYES) {
      EXPECT_EQ(rec_.boxes.size(), 1u);
      ASSERT_EQ(rec_.opened.size(), 1u);
      EXPECT_EQ(rec_.opened[0], WinSock2UpdateURL);
    } else {
      ASSERT_EQ(rec_.boxes.size(), 2u);
      EXPECT_EQ(rec_.boxes[1],
                "You can download the Microsoft WinSock 2 Update at the following URL:\r" + WinSock2UpdateURL);
      EXPECT_EQ(rec_.flags[1], platform::MB_ICONINFORMATION | platform::MB_TASKMODAL | platform::MB_SETFOREGROUND);
      EXPECT_TRUE(rec_.opened.empty());
    }
  }
}

TEST_F(InitializeWinSockTest, FailedStartupIsNotCleanedUp) {
  platform::SetWSAStartupHook([](uint16_t, platform::WSAData*) { return platform::WSASYSNOTREADY; });
  int before = platform::WSAStartupCount();
  EXPECT_FALSE(InitializeWinSock());
  // A start-up that returned an error was not counted, so a cleanup here would push the count
  // below its old value.
  EXPECT_EQ(platform::WSAStartupCount(), before);
  // answer_ is still IDNO, so the question is followed by the box with the address.
  EXPECT_EQ(rec_.boxes.size(), 2u);
}

// Whether this machine has a route out, and so an address that is not
// loopback: the source address the system picks for a UDP "connection" to a
// documentation address (nothing is sent).
bool HasAnAddressWithARouteOut() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool routed = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                      local.sin_addr.s_addr != 0 && (ntohl(local.sin_addr.s_addr) >> 24) != 127;
  ::close(s);
  return routed;
}

TEST(SystemIsOnline, OnlineWithAnAddressThatLeadsOut) {
  const int startups = platform::WSAStartupCount();
  const bool online = SystemIsOnline();
  if (HasAnAddressWithARouteOut()) EXPECT_TRUE(online);
  // It keeps no state: the same answer again, WinSock as it was.
  EXPECT_EQ(SystemIsOnline(), online);
  EXPECT_EQ(platform::WSAStartupCount(), startups);
}

using test::RunCommand;

// A machine with loopback only is offline: this test runs itself again in a
// network namespace of its own, which has nothing else.
TEST(SystemIsOnline, OfflineWithLoopbackOnly) {
  constexpr const char* kChild = "FERLO_NETNS_CHILD";
  // Set only in the second run, which does the real check and must not start a third.
  if (std::getenv(kChild)) {
    EXPECT_FALSE(SystemIsOnline());
    return;
  }
  int status = 0;
  // Tried with a trivial command first, so that a machine which forbids namespaces skips the test
  // instead of failing it.
  std::string out = RunCommand("unshare -n true 2>&1", status);
  if (status != 0) GTEST_SKIP() << "no network namespace can be made here: " << out;
  char self[PATH_MAX];
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  out = RunCommand(std::string(kChild) + "=1 unshare -n '" + self +
                       "' --gtest_filter=SystemIsOnline.OfflineWithLoopbackOnly 2>&1",
                   status);
  EXPECT_EQ(status, 0) << out;
  // A filter that matches no test also exits with 0, so the output has to show that the one test
  // ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace ferlo
