/*
 * Exercises a WinSock-style socket layer on POSIX over real loopback connections, with both ends
 * in one process. Small helpers build the fixtures: a listener on a free port, a connected pair, a
 * reader of recorded network events, and waits that let the kernel or another thread reach a known
 * state first. The event tests share one cycle: select events on a socket, make the peer act, wait
 * on the Event, take the record, then wait again to show that nothing further is signalled. Order
 * matters there, because a leftover FD_WRITE would end the next wait early. The remaining tests
 * cover overlapped transfers, sending from a file, closing across threads, options and name
 * lookup.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "support/threads.h"

namespace ferlo::platform {
namespace {

using test::ThreadId;
using test::WaitUntilBlocked;

// Waits (up to 5 s) until the kernel holds what the peer sent to s (POLLIN)
// or its close (POLLRDHUP), as a loopback peer's data arrives a moment later.
bool Arrived(SOCKET s, short events = POLLIN) {
  // Polls the kernel's descriptor directly, so nothing is received and no recorded network event
  // is used up before the test looks at it.
  pollfd p{NativeHandle(s), events, 0};
  int r;
  // A signal restarts the poll with the full 5 s, so the limit holds per attempt.
  do r = ::poll(&p, 1, 5000); while (r < 0 && errno == EINTR);
  // poll can report POLLHUP without being asked, and a hang-up counts as arrival here. A timeout
  // gives r == 0 and so false.
  return r > 0 && (p.revents & (events | POLLHUP)) != 0;
}

// Runs f on a thread that starts once the calling thread blocks, as it does
// in the wait the test is about.
template <class F>
std::thread WhenBlocked(F f) {
  // Must be read here, on the calling thread; inside the lambda it would name the new thread,
  // which would then wait for itself to block.
  const pid_t waiter = ThreadId();
  // f is copied into the thread, but whatever f holds by reference must live until the join. The
  // caller has to join the returned thread, since destroying a joinable std::thread ends the
  // process.
  return std::thread([waiter, f] {
    EXPECT_TRUE(WaitUntilBlocked(waiter));
    f();
  });
}

// Takes the port in host order and stores it in network order. Port 0 makes a later bind pick a
// free port, which LocalPort then reads back.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

const sockaddr* Addr(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

uint16_t LocalPort(SOCKET s) {
  sockaddr_in a{};
  // The length is an int that goes in as the room available and comes back as the size written.
  int len = sizeof a;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 and a free port, closed at the end.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  Listener() {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Binding to port 0 keeps parallel test runs from colliding on a fixed number; the port is
    // known only after bind.
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(s, Addr(a), sizeof a), 0);
    EXPECT_EQ(listen(s, SOMAXCONN), 0);
    port = LocalPort(s);
  }
  ~Listener() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

// A connected pair over loopback, both in blocking mode.
struct Pair {
  // Whoever closes an end during a test must set it back to INVALID_SOCKET, or the destructor
  // closes the same handle a second time.
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
  Pair() {
    // Needed only while connecting: the accepted socket lives on after the listener is closed at
    // the end of the constructor.
    Listener l;
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(l.port);
    // One thread can connect first and accept afterwards, because the kernel finishes the
    // handshake for a listening socket and queues the connection.
    EXPECT_EQ(connect(client, Addr(a), sizeof a), 0) << WSAGetLastError();
    server = accept(l.s, nullptr, nullptr);
    EXPECT_NE(server, INVALID_SOCKET) << WSAGetLastError();
  }
  ~Pair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
};

// Takes the socket's recorded events, which clears them, and resets ev in the same call. Tests
// therefore call it both to check a record and to get rid of one before the next wait.
WSANETWORKEVENTS Enum(SOCKET s, Event* ev) {
  WSANETWORKEVENTS ne;
  // Filled with a non-zero pattern so that a field the call leaves unwritten shows up as a wrong
  // value instead of passing for 0.
  std::memset(&ne, 0xAB, sizeof ne);
  EXPECT_EQ(WSAEnumNetworkEvents(s, ev, &ne), 0) << WSAGetLastError();
  return ne;
}

// A port nobody listens on: bound once, then released.
uint16_t ClosedPort() {
  // The socket is bound but does not listen, and after the close a connect to this port is
  // refused.
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(bind(s, Addr(a), sizeof a), 0);
  uint16_t port = LocalPort(s);
  closesocket(s);
  return port;
}

double ThreadCpuMs() {
  timespec ts;
  // Counts the processor time of the calling thread only: a wait that sleeps adds almost nothing,
  // one that spins adds about as much as the clock on the wall.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void SendAll(SOCKET s, const std::string& data) {
  // Expects a single send to take the whole string, so it suits short data. A failed ASSERT leaves
  // only this helper; the calling test runs on.
  ASSERT_EQ(send(s, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()))
      << WSAGetLastError();
}

// Each case spoils one argument and leaves the ones before it valid, which ties every error code
// to the family, the type or the protocol.
TEST(Socket, CreationRefusesWhatIsNotTcpOverIpv4) {
  struct Case {
    int af, type, protocol, error;
  } cases[] = {
      {23, SOCK_STREAM, 0, WSAEAFNOSUPPORT},
      {AF_INET, 2, 0, WSAESOCKTNOSUPPORT},
      {AF_INET, SOCK_STREAM, 17, WSAEPROTONOSUPPORT},
  };
  for (const auto& c : cases) {
    // Cleared so that a code left by the previous case cannot satisfy the check below.
    WSASetLastError(0);
    EXPECT_EQ(socket(c.af, c.type, c.protocol), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), c.error) << c.af << " " << c.type << " " << c.protocol;
  }
}

TEST(Socket, StaleHandlesAnswerNotASocket) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(closesocket(s), 0);
  Event ev;
  char c = 0;
  WSANETWORKEVENTS ne;
  // Three kinds of bad handle get the same answer: one that was valid and is closed, the invalid
  // marker, and zero.
  for (SOCKET h : {s, INVALID_SOCKET, SOCKET(0)}) {
    WSASetLastError(0);
    EXPECT_EQ(send(h, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    // The error code is read after the first and the last call of the round; the two calls in
    // between are judged by their return value.
    EXPECT_EQ(WSAEventSelect(h, &ev, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAEnumNetworkEvents(h, nullptr, &ne), SOCKET_ERROR);
    EXPECT_EQ(closesocket(h), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  }
  // A new socket does not take the old handle over.
  SOCKET t = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel tends to hand out a just freed descriptor number again. The handle must differ all
  // the same, or code still holding s would act on somebody else's socket.
  EXPECT_NE(t, s);
  closesocket(t);
}

TEST(Socket, BindListenAndNamesAsForAnActivePort) {
  // Any address, port 0, read back the port, listen with a backlog of 1.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(s, Addr(any), sizeof any), 0);
  uint16_t port = LocalPort(s);
  EXPECT_NE(port, 0);
  ASSERT_EQ(listen(s, 1), 0);

  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Loopback(port);
  // Succeeds before accept is called, as the connection waits in the backlog.
  ASSERT_EQ(connect(c, Addr(to), sizeof to), 0);
  sockaddr_in peer{};
  int len = sizeof peer;
  SOCKET a = accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_EQ(len, static_cast<int>(sizeof peer));
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
  // The port the server sees for its peer must be the one the system gave the client, which was
  // not bound explicitly.
  EXPECT_EQ(ntohs(peer.sin_port), LocalPort(c));

  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(getsockname(c, reinterpret_cast<sockaddr*>(&local), &len), 0);
  // An unbound client gets its local address from connect; for a loopback target that is
  // 127.0.0.1.
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  sockaddr_in remote{};
  len = sizeof remote;
  ASSERT_EQ(getpeername(c, reinterpret_cast<sockaddr*>(&remote), &len), 0);
  EXPECT_EQ(ntohs(remote.sin_port), port);

  // Too small for a sockaddr_in. The call has to fail with WSAEFAULT, where plain POSIX
  // getsockname would cut the address short and succeed.
  len = 4;
  EXPECT_EQ(getsockname(c, reinterpret_cast<sockaddr*>(&local), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  for (SOCKET h : {s, c, a}) closesocket(h);
}

TEST(Socket, OptionsTakeWinSockValues) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  int32_t on = -1;  // any non-zero value is "on"
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), 4), 0);
  int32_t v = 0;
  int len = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&v), &len), 0);
  // Set as -1 but read back as 1: the option reports its state, not the number that was stored.
  EXPECT_EQ(v, 1);

  // On with a time of zero seconds, the setting that turns a close into a reset. Both fields must
  // come back unchanged.
  linger l{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l), 0);
  linger back{};
  len = sizeof back;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 0);

  ASSERT_EQ(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), 4), 0);
  len = sizeof v;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &len), 0);
  EXPECT_EQ(v, 1);

  // An unknown option and a null value are told apart: WSAENOPROTOOPT for the first, WSAEFAULT for
  // the second.
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&on), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, nullptr, 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);
}

TEST(Socket, BlockingConnectToAClosedPortIsRefused) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(ClosedPort());
  EXPECT_EQ(connect(s, Addr(a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(s);
}

TEST(Socket, NonBlockingConnectReportsConnectAndWriteOnce) {
  Listener l;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Event ev;
  // Selecting events also makes the socket non-blocking, which is why the connect below may return
  // before it is done.
  ASSERT_EQ(WSAEventSelect(s, &ev, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
  // A socket that is not connected yet reports nothing.
  EXPECT_EQ(Enum(s, &ev).lNetworkEvents, 0);
  EXPECT_EQ(WaitAny({&ev}, 50), kWaitTimeout);

  sockaddr_in a = Loopback(l.port);
  // Over loopback the connection may be complete at once or still under way. Both are accepted,
  // since the outcome has to arrive through the event in either case.
  int r = connect(s, Addr(a), sizeof a);
  if (r == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  // No accept is needed for this: the listener's backlog completes the handshake.
  ASSERT_TRUE(ev.Wait(5000));
  WSANETWORKEVENTS ne = Enum(s, &ev);
  // Both bits arrive in one record. FD_READ and FD_CLOSE were selected as well but must be absent,
  // as the peer sent nothing and is still there.
  EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT | FD_WRITE);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
  EXPECT_EQ(ne.iErrorCode[FD_WRITE_BIT], 0);
  // Enum was given ev, so taking the record also reset it.
  EXPECT_FALSE(ev.IsSet());
  // Reported once: the writable, idle socket stays quiet.
  EXPECT_EQ(Enum(s, &ev).lNetworkEvents, 0);
  EXPECT_EQ(WaitAny({&ev}, 200), kWaitTimeout);
  closesocket(s);
}

TEST(Socket, NonBlockingConnectToAClosedPortReportsRefusal) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  Event ev;
  ASSERT_EQ(WSAEventSelect(s, &ev, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
  sockaddr_in a = Loopback(ClosedPort());
  int r = connect(s, Addr(a), sizeof a);
  ASSERT_EQ(r, SOCKET_ERROR);
  // The refusal may come from connect itself or later through the event. Only the second path has
  // a record to check, and the code must be WSAECONNREFUSED on both.
  if (WSAGetLastError() == WSAEWOULDBLOCK) {
    ASSERT_TRUE(ev.Wait(5000));
    WSANETWORKEVENTS ne = Enum(s, &ev);
    // FD_CONNECT alone, carrying the error: a failed connection must not also appear writable or
    // closed.
    EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
    // The failed socket is not polled any more.
    EXPECT_EQ(WaitAny({&ev}, 100), kWaitTimeout);
  } else {
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  }
  closesocket(s);
}

TEST(Socket, ReadIsReportedOnceAndRecordedAgainAfterAPartialReceive) {
  Pair p;
  Event ev;
  ASSERT_EQ(WSAEventSelect(p.server, &ev, FD_READ | FD_CLOSE), 0);
  // The pair is connected but idle, and FD_WRITE is not selected, so there is nothing to wake for.
  EXPECT_EQ(WaitAny({&ev}, 50), kWaitTimeout);
  SendAll(p.client, std::string(100, 'x'));
  ASSERT_TRUE(ev.Wait(5000));
  WSANETWORKEVENTS ne = Enum(p.server, &ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  EXPECT_EQ(ne.iErrorCode[FD_READ_BIT], 0);
  // Not again until a receive, though the data is still there.
  EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, 0);
  EXPECT_EQ(WaitAny({&ev}, 200), kWaitTimeout);

  char buf[100];
  // Takes 10 of the 100 bytes. The receive re-enables FD_READ, and since 90 bytes remain it is
  // recorded again without new data from the peer.
  ASSERT_EQ(recv(p.server, buf, 10, 0), 10);
  // The result is the index of the signalled event in the list, here the only one.
  EXPECT_EQ(WaitAny({&ev}, 1000), 0u);
  EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, FD_READ);
  // Asks for 100 and gets the 90 that are left, which empties the socket.
  ASSERT_EQ(recv(p.server, buf, 100, 0), 90);
  // Everything read: nothing to record.
  EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, 0);
  EXPECT_EQ(WaitAny({&ev}, 200), kWaitTimeout);
  // New data after the receive is recorded again.
  SendAll(p.client, "more");
  ASSERT_TRUE(ev.Wait(5000));
  EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, FD_READ);
}

// The rule that keeps an idle library at 0 % CPU: a connected socket is always
// writable, so once FD_WRITE is reported a wait must not wake for it.
TEST(Socket, IdleConnectedSocketDoesNotWakeAWait) {
  Pair p;
  Event ev;
  ASSERT_EQ(WSAEventSelect(p.client, &ev, FD_READ | FD_WRITE | FD_CLOSE), 0);
  // The socket was already connected when the events were selected, so FD_WRITE is recorded
  // straight away. It has to be taken here, before the idle wait is measured.
  ASSERT_TRUE(ev.Wait(5000));
  EXPECT_EQ(Enum(p.client, &ev).lNetworkEvents, FD_WRITE);

  const uint32_t start = GetTickCount();
  const double cpu = ThreadCpuMs();
  EXPECT_EQ(WaitAny({&ev}, 300), kWaitTimeout);
  // Ten milliseconds of slack allow for the coarseness of the tick counter. The unsigned
  // subtraction stays right if the counter wraps: 5 - 0xFFFFFFFB gives 10.
  EXPECT_GE(GetTickCount() - start, 290u);
  // A loop that kept waking for the writable socket would use close to 300 ms of processor time;
  // 100 leaves room for a busy machine.
  EXPECT_LT(ThreadCpuMs() - cpu, 100.0) << "the wait spun";
  EXPECT_EQ(Enum(p.client, &ev).lNetworkEvents, 0);
}

TEST(Socket, WriteIsRecordedAgainOnlyAfterASendThatWouldBlock) {
  Pair p;
  // Small buffers on both ends make the socket fill up after little data.
  int32_t small = 4096;
  setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), 4);
  setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), 4);
  Event ev;
  ASSERT_EQ(WSAEventSelect(p.client, &ev, FD_WRITE | FD_CLOSE), 0);
  ASSERT_TRUE(ev.Wait(5000));
  EXPECT_EQ(Enum(p.client, &ev).lNetworkEvents, FD_WRITE);

  // Successful sends do not re-enable FD_WRITE.
  SendAll(p.client, "hello");
  EXPECT_EQ(WaitAny({&ev}, 100), kWaitTimeout);

  std::string chunk(16384, 'w');
  // Starts at 5 for the "hello" already sent, because the reader below counts all bytes on the
  // connection.
  size_t sent = 5;
  int r = 0;
  // Sends until one call fails. A send may take only part of the chunk, so r is added rather than
  // the chunk size. The bound of 10000 rounds ends the loop if the socket never fills.
  for (int i = 0; i < 10000; ++i) {
    r = send(p.client, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (r == SOCKET_ERROR) break;
    sent += static_cast<size_t>(r);
  }
  ASSERT_EQ(r, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // The failed send re-enabled FD_WRITE, but with the buffers full there is no room to report yet.
  EXPECT_EQ(Enum(p.client, &ev).lNetworkEvents, 0);
  EXPECT_EQ(WaitAny({&ev}, 100), kWaitTimeout);

  // The reader drains everything; buffer space comes back and FD_WRITE with it.
  std::vector<char> buf(65536);
  size_t got = 0;
  // The server end is still in blocking mode, so the loop must stop at exactly the number of bytes
  // sent; one more recv would wait for ever.
  while (got < sent) {
    int n = recv(p.server, buf.data(), static_cast<int>(buf.size()), 0);
    ASSERT_GT(n, 0) << WSAGetLastError();
    got += static_cast<size_t>(n);
  }
  ASSERT_TRUE(ev.Wait(5000));
  WSANETWORKEVENTS ne = Enum(p.client, &ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_WRITE);
  // The regained space is reported once as well; no send has failed since.
  EXPECT_EQ(WaitAny({&ev}, 100), kWaitTimeout);
}

TEST(Socket, CloseIsReportedOnceWithItsErrorCode) {
  struct Case {
    const char* name;
    bool reset;
    int error;
  } cases[] = {{"graceful", false, 0}, {"reset", true, WSAECONNRESET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Event ev;
    ASSERT_EQ(WSAEventSelect(p.server, &ev, FD_READ | FD_WRITE | FD_CLOSE), 0);
    // Takes the initial FD_WRITE out of the way, so that the next wait can end only because of the
    // close.
    ASSERT_TRUE(ev.Wait(5000));
    EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, FD_WRITE);
    if (c.reset) {
      // With linger on and zero seconds, closesocket sends a reset instead of an orderly end.
      linger l{1, 0};
      ASSERT_EQ(setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l), 0);
    }
    closesocket(p.client);
    // Keeps the destructor of Pair from closing the handle again.
    p.client = INVALID_SOCKET;
    ASSERT_TRUE(ev.Wait(5000));
    WSANETWORKEVENTS ne = Enum(p.server, &ev);
    EXPECT_TRUE(ne.lNetworkEvents & FD_CLOSE) << ne.lNetworkEvents;
    // The code tells the two endings apart: 0 for an orderly close, WSAECONNRESET for a reset.
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], c.error);
    // Once, and the closed socket does not keep waits awake.
    EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, 0);
    const double cpu = ThreadCpuMs();
    EXPECT_EQ(WaitAny({&ev}, 200), kWaitTimeout);
    EXPECT_LT(ThreadCpuMs() - cpu, 100.0);
    char b;
    // Reporting the close must not use up its cause: a receive afterwards still returns 0 for the
    // orderly close and the reset error for the other.
    int r = recv(p.server, &b, 1, 0);
    if (c.reset) {
      EXPECT_EQ(r, SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    } else {
      EXPECT_EQ(r, 0);
    }
  }
}

TEST(Socket, LastDataAndCloseAreReportedTogether) {
  Pair p;
  Event ev;
  ASSERT_EQ(WSAEventSelect(p.server, &ev, FD_READ | FD_CLOSE), 0);
  SendAll(p.client, "221 Goodbye.\r\n");
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  // Waits for the peer's close, not just its data. Waiting on ev instead could return after the
  // data alone, and the record would then lack FD_CLOSE.
  ASSERT_TRUE(Arrived(p.server, POLLRDHUP));
  WSANETWORKEVENTS ne = Enum(p.server, &ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ | FD_CLOSE);
  EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
  char buf[64];
  // The 14 bytes come first and only then the 0 that marks the end, even though FD_CLOSE was
  // reported before anything was read.
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 14);
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 0);
  EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, 0);
}

// A socket handed to another event (a data transfer taking over a connection)
// hears again of what already happened and is still true.
TEST(Socket, ANewSelectionRecordsWhatIsStillPending) {
  Pair p;
  Event first, second(false, false);
  ASSERT_EQ(WSAEventSelect(p.server, &first, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
  SendAll(p.client, "body");
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  ASSERT_TRUE(Arrived(p.server, POLLRDHUP));
  EXPECT_EQ(Enum(p.server, &first).lNetworkEvents, FD_READ | FD_WRITE | FD_CLOSE);
  // Replaces the first selection. FD_READ and FD_CLOSE were already taken through the first event,
  // yet count as new for the second; FD_WRITE is no longer selected and must vanish.
  ASSERT_EQ(WSAEventSelect(p.server, &second, FD_READ | FD_CONNECT | FD_CLOSE), 0);
  // Index 1 also shows that the first event is quiet, since the lower index wins when both are
  // signalled.
  EXPECT_EQ(WaitAny({&first, &second}, 1000), 1u);
  WSANETWORKEVENTS ne;
  // Without an event argument only the record is taken. The second event needs no reset, as the
  // wait that returned it has already consumed its signal.
  ASSERT_EQ(WSAEnumNetworkEvents(p.server, nullptr, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ | FD_CLOSE);
  char buf[8];
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 4);
  EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 0);
  EXPECT_EQ(WaitAny({&first, &second}, 100), kWaitTimeout);
}

TEST(Socket, AcceptIsReportedUntilTheNextAcceptAndTheEventSelectionIsInherited) {
  Listener l;
  Event ev;
  // The mask is wider than a listener needs, because accepted sockets inherit it: FD_READ is what
  // s2 reports further down.
  ASSERT_EQ(WSAEventSelect(l.s, &ev, FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE), 0);
  EXPECT_EQ(accept(l.s, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(WaitAny({&ev}, 50), kWaitTimeout);

  sockaddr_in a = Loopback(l.port);
  SOCKET c1 = socket(AF_INET, SOCK_STREAM, 0), c2 = socket(AF_INET, SOCK_STREAM, 0);
  // c1 and c2 have no event selection, so connect blocks, and the backlog lets it finish before
  // any accept.
  ASSERT_EQ(connect(c1, Addr(a), sizeof a), 0);
  ASSERT_TRUE(ev.Wait(5000));
  WSANETWORKEVENTS ne = Enum(l.s, &ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_ACCEPT);
  EXPECT_EQ(ne.iErrorCode[FD_ACCEPT_BIT], 0);
  ASSERT_EQ(connect(c2, Addr(a), sizeof a), 0);
  ASSERT_TRUE(Arrived(l.s));  // the second connection waits to be accepted
  // FD_ACCEPT was reported for the first connection and stays off until accept is called, even
  // with another one queued.
  EXPECT_EQ(Enum(l.s, &ev).lNetworkEvents, 0);  // not before the next accept

  SOCKET s1 = accept(l.s, nullptr, nullptr);
  ASSERT_NE(s1, INVALID_SOCKET);
  // The accept re-enabled FD_ACCEPT and the second connection waits.
  EXPECT_EQ(WaitAny({&ev}, 1000), 0u);
  EXPECT_EQ(Enum(l.s, &ev).lNetworkEvents, FD_ACCEPT);
  SOCKET s2 = accept(l.s, nullptr, nullptr);
  ASSERT_NE(s2, INVALID_SOCKET);
  EXPECT_EQ(accept(l.s, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // The accepted sockets are non-blocking and signal the same event.
  char b;
  EXPECT_EQ(recv(s1, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // The accepted sockets are connected and writable, and FD_WRITE is in the inherited mask. Both
  // records are emptied so that the shared event falls silent before the data is sent.
  Enum(s1, &ev);
  Enum(s2, &ev);
  EXPECT_EQ(WaitAny({&ev}, 100), kWaitTimeout);
  SendAll(c2, "x");
  ASSERT_TRUE(ev.Wait(5000));
  // The event does not say which socket caused it, so each one has to be asked; only s2, the peer
  // of c2, has data.
  EXPECT_EQ(Enum(s2, &ev).lNetworkEvents, FD_READ);
  EXPECT_EQ(Enum(s1, &ev).lNetworkEvents, 0);
  for (SOCKET h : {c1, c2, s1, s2}) closesocket(h);
}

TEST(Socket, OverlappedReceivePendsAndCompletesInTheResult) {
  Pair p;
  Event ov(false, false);
  char part1[3], part2[16];
  // A scattered receive: the first 3 bytes go to part1 and the rest to part2, up to 19 in all.
  WSABUF bufs[2] = {{sizeof part1, part1}, {sizeof part2, part2}};
  WSAOVERLAPPED o{};
  o.hEvent = &ov;
  uint32_t got = 99, flags = 0;
  ASSERT_EQ(WSARecv(p.server, bufs, 2, &got, &flags, &o, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  EXPECT_EQ(WaitAny({&ov}, 100), kWaitTimeout);
  // The false argument asks for the state without waiting. An unfinished transfer gives
  // WSA_IO_INCOMPLETE, which means ask again later, not failure.
  EXPECT_FALSE(WSAGetOverlappedResult(p.server, &o, &got, false, &flags));
  EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);

  SendAll(p.client, "hello world");
  ASSERT_EQ(WaitAny({&ov}, 5000), 0u);
  ASSERT_TRUE(WSAGetOverlappedResult(p.server, &o, &got, false, &flags)) << WSAGetLastError();
  EXPECT_EQ(got, 11u);
  // The 11 bytes split into "hel" in part1 and "lo world" in part2, so 8 are taken from the second
  // buffer.
  EXPECT_EQ(std::string(part1, 3) + std::string(part2, 8), "hello world");

  // Data already waiting completes at once.
  SendAll(p.client, "abc");
  // Makes sure the data is in the kernel; otherwise the receive below might pend instead of
  // completing at once.
  ASSERT_TRUE(Arrived(p.server));
  WSAOVERLAPPED o2{};
  o2.hEvent = &ov;
  ASSERT_EQ(WSARecv(p.server, bufs + 1, 1, &got, &flags, &o2, nullptr), 0);
  EXPECT_EQ(got, 3u);
  // A transfer that completed at once can still be asked for its result, and gives the same count.
  ASSERT_TRUE(WSAGetOverlappedResult(p.server, &o2, &got, false, &flags));
  EXPECT_EQ(got, 3u);

  // The peer's close completes a pending receive with 0 bytes.
  WSAOVERLAPPED o3{};
  o3.hEvent = &ov;
  ASSERT_EQ(WSARecv(p.server, bufs + 1, 1, &got, &flags, &o3, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  ASSERT_EQ(WaitAny({&ov}, 5000), 0u);
  ASSERT_TRUE(WSAGetOverlappedResult(p.server, &o3, &got, false, &flags));
  // Success with 0 bytes is how an orderly end looks to an overlapped receive.
  EXPECT_EQ(got, 0u);
}

// A transfer that needs no wait leaves its event quiet: the caller has the
// result, and a signal would only cost a write and a read of the event per pass.
TEST(Socket, OverlappedEventIsSignalledOnlyForACallerThatMustWait) {
  Pair p;
  Event ov(false, false);
  char buf[64];
  WSABUF rb{sizeof buf, buf};
  uint32_t got = 0, flags = 0;

  // Completed at once, both ways.
  SendAll(p.client, "ready");
  // Waits until all 5 bytes are there, without reading them. With fewer the receive could complete
  // short or pend, and the check on the quiet event would mean nothing.
  for (int i = 0; i < 500; ++i) {
    uint32_t n = 0;
    if (ioctlsocket(p.server, FIONREAD, &n) == 0 && n >= 5) break;
    Sleep(2);
  }
  WSAOVERLAPPED o1{};
  o1.hEvent = &ov;
  ASSERT_EQ(WSARecv(p.server, &rb, 1, &got, &flags, &o1, nullptr), 0);
  EXPECT_EQ(std::string(buf, got), "ready");
  EXPECT_FALSE(ov.IsSet());
  char out[] = "back";
  // Length 4 leaves out the terminating zero of the array.
  WSABUF sb{4, out};
  WSAOVERLAPPED o2{};
  o2.hEvent = &ov;
  uint32_t sent = 0;
  ASSERT_EQ(WSASend(p.server, &sb, 1, &sent, 0, &o2, nullptr), 0);
  EXPECT_EQ(sent, 4u);
  EXPECT_FALSE(ov.IsSet());
  ASSERT_TRUE(WSAGetOverlappedResult(p.server, &o2, &sent, false, nullptr));
  EXPECT_EQ(sent, 4u);

  // Pending: the event wakes the waiter once, and the result call completes
  // the transfer without signalling it again.
  WSAOVERLAPPED o3{};
  o3.hEvent = &ov;
  ASSERT_EQ(WSARecv(p.server, &rb, 1, &got, &flags, &o3, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  SendAll(p.client, "later");
  ASSERT_EQ(WaitAny({&ov}, 5000), 0u);
  ASSERT_TRUE(WSAGetOverlappedResult(p.server, &o3, &got, false, &flags)) << WSAGetLastError();
  EXPECT_EQ(std::string(buf, got), "later");
  EXPECT_FALSE(ov.IsSet());
  // This event is consumed by the wait that returns it, so a second signal from the result call
  // would show up here.
  EXPECT_EQ(WaitAny({&ov}, 0), kWaitTimeout);
}

// Sending from a file: what went moves the file's position, a file the
// kernel cannot send from is refused before a byte moves, a full socket would
// block, and a peer's close is an error rather than a SIGPIPE.
TEST(Socket, TransmitFileChunkSendsFromTheFileOrRefusesWithoutConsuming) {
  Pair p;
  Event ev(false, false);
  // Also puts the client into non-blocking mode, which the full-socket part relies on; the server
  // stays blocking.
  ASSERT_EQ(WSAEventSelect(p.client, &ev, FD_WRITE | FD_CLOSE), 0);
  char path[] = "/tmp/ferlo-transmit-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file usable, and nothing stays on disk if an assertion leaves
  // the test early.
  unlink(path);
  std::string data(100000, '\0');
  // i * 13 alone would repeat after 256 bytes. Adding i / 7 shifts the pattern, so data sent from
  // a wrong offset does not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 7);
  ASSERT_EQ(write(file, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(lseek(file, 1000, SEEK_SET), 1000);

  uint32_t sent = 0;
  ASSERT_EQ(TransmitFileChunk(p.client, file, 30000, &sent), 0) << WSAGetLastError();
  EXPECT_EQ(sent, 30000u);
  // Started at 1000 and sent 30000, so the position must be 31000: it moves by what was sent.
  EXPECT_EQ(lseek(file, 0, SEEK_CUR), 31000);
  std::string got;
  char buf[65536];
  // TCP keeps no message borders, so the bytes may arrive in several pieces.
  while (got.size() < 30000) {
    int n = recv(p.server, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == data.substr(1000, 30000));
  // At the file's end: nothing, and no error.
  ASSERT_EQ(lseek(file, 0, SEEK_END), static_cast<off_t>(data.size()));
  ASSERT_EQ(TransmitFileChunk(p.client, file, 30000, &sent), 0);
  EXPECT_EQ(sent, 0u);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "abc", 3), 3);
  EXPECT_EQ(TransmitFileChunk(p.client, pipeFds[0], 3, &sent), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
  char left[4] = {};
  // The refused call must leave the pipe untouched, so that a caller can fall back to reading and
  // sending the data itself.
  EXPECT_EQ(read(pipeFds[0], left, 3), 3);
  EXPECT_STREQ(left, "abc");
  close(pipeFds[0]);
  close(pipeFds[1]);

  // A full socket: would block, and FD_WRITE comes once it drains.
  lseek(file, 0, SEEK_SET);
  int result = 0, rounds = 0;
  while (rounds++ < 100000) {
    // Rewinds at the end of the 100000 bytes. Without it the calls would return success with 0
    // bytes, and the socket would not fill.
    if (lseek(file, 0, SEEK_CUR) >= static_cast<off_t>(data.size())) lseek(file, 0, SEEK_SET);
    result = TransmitFileChunk(p.client, file, 65536, &sent);
    if (result != 0) break;
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // Drops any FD_WRITE recorded earlier, so the one expected below has to come from the drained
  // buffer.
  Enum(p.client, &ev);
  uint32_t waiting = 0;
  // The first recv finds data because the socket is full. After that FIONREAD decides, since a
  // blocking recv on an empty socket would hang.
  do {
    ASSERT_GT(recv(p.server, buf, sizeof buf, 0), 0);
    ASSERT_EQ(ioctlsocket(p.server, FIONREAD, &waiting), 0);
  } while (waiting > 0);
  EXPECT_EQ(WaitAny({&ev}, 5000), 0u);
  EXPECT_TRUE(Enum(p.client, &ev).lNetworkEvents & FD_WRITE);

  // The peer goes: an error, and the process lives on.
  closesocket(p.server);
  p.server = INVALID_SOCKET;
  int error = 0;
  // The first sends after the close may still succeed until the peer's reset arrives, so the loop
  // repeats from the start of the file until an error other than WSAEWOULDBLOCK shows.
  for (int i = 0; i < 1000 && error == 0; ++i) {
    lseek(file, 0, SEEK_SET);
    if (TransmitFileChunk(p.client, file, 65536, &sent) == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)
      error = WSAGetLastError();
    else if (WSAGetLastError() == WSAEWOULDBLOCK)
      WaitAny({&ev}, 100);
  }
  // Which of the three codes appears depends on how far the close has got when the send runs.
  EXPECT_TRUE(error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN) << error;
  close(file);
}

TEST(Socket, OverlappedSendOfALargeBufferCompletesWithASlowReader) {
  Pair p;
  // With buffers this small next to 2 MiB the send cannot complete at once and has to pend.
  int32_t small = 16384;
  setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), 4);
  setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), 4);
  const size_t size = 2 * 1024 * 1024;
  std::vector<char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);

  std::vector<char> received;
  // The main thread must not touch received until the join, as the vector has no lock.
  std::thread reader([&] {
    std::vector<char> buf(32768);
    while (received.size() < size) {
      int n = recv(p.server, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + n);
      // Slows the reader down so that the sender runs out of buffer space repeatedly.
      Sleep(1);
    }
  });

  Event ov(false, false);
  WSABUF b{static_cast<uint32_t>(size), data.data()};
  WSAOVERLAPPED o{};
  o.hEvent = &ov;
  uint32_t sent = 0;
  ASSERT_EQ(WSASend(p.client, &b, 1, &sent, 0, &o, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  bool done = false;
  int rounds = 0;
  while (!done && rounds < 100000) {
    ++rounds;
    // A wake means only that there is progress to make. The result call may still say
    // WSA_IO_INCOMPLETE, and then the loop waits again. The buffer and the record must stay alive
    // until it returns true.
    ASSERT_EQ(WaitAny({&ov}, 10000), 0u);
    done = WSAGetOverlappedResult(p.client, &o, &sent, false, nullptr);
    if (!done) {
      ASSERT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);
    }
  }
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(sent, size);
  // One round would mean that the send was not split, and the repeated waiting would be untested.
  EXPECT_GT(rounds, 1);
  ASSERT_EQ(received.size(), size);
  EXPECT_TRUE(received == data);
}

TEST(Socket, ClosingUnderAPendingReceiveSignalsItsEvent) {
  Pair p;
  Event ov(false, false);
  char buf[16];
  WSABUF b{sizeof buf, buf};
  // The record goes away before the socket is closed, as when a transfer is
  // abandoned; closing must not write to it.
  auto o = std::make_unique<WSAOVERLAPPED>();
  o->hEvent = &ov;
  uint32_t got = 0, flags = 0;
  ASSERT_EQ(WSARecv(p.server, &b, 1, &got, &flags, o.get(), nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  // The copy serves only to ask for the result later; the original is freed while the receive is
  // still pending.
  WSAOVERLAPPED copy = *o;
  o.reset();
  // The close starts once this thread blocks in the wait below, so it is the close that has to
  // wake it.
  std::thread closer = WhenBlocked([&] { closesocket(p.server); });
  EXPECT_EQ(WaitAny({&ov}, 5000), 0u);
  closer.join();
  // The signal ends the wait but delivers no data: the handle is gone, so the result call fails
  // with WSAENOTSOCK.
  EXPECT_FALSE(WSAGetOverlappedResult(p.server, &copy, &got, false, &flags));
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // Set only after the join, since the closing thread reads p.server through a reference.
  p.server = INVALID_SOCKET;
}

TEST(Socket, WaitReturnsTheAbortIndexWhenAbortedFromAnotherThread) {
  Pair p;
  Event abort, sock;
  ASSERT_EQ(WSAEventSelect(p.client, &sock, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
  ASSERT_TRUE(sock.Wait(5000));
  // With FD_WRITE taken, nothing but the abort can end the wait below.
  Enum(p.client, &sock);  // FD_WRITE
  std::thread t = WhenBlocked([&] { abort.Set(); });
  const uint32_t start = GetTickCount();
  EXPECT_EQ(WaitAny({&abort, &sock}, 5000), 0u);
  // Well under the 5000 ms limit, which shows that the wait was woken and did not run out.
  EXPECT_LT(GetTickCount() - start, 4000u);
  t.join();
  // With both signalled the lower index wins.
  SendAll(p.server, "x");
  ASSERT_TRUE(Arrived(p.client));
  // The abort event is still set from before: a default Event stays signalled across waits until
  // Reset. The socket's event is signalled too, yet index 0 is returned.
  EXPECT_EQ(WaitAny({&abort, &sock}, 1000), 0u);
  abort.Reset();
  EXPECT_EQ(WaitAny({&abort, &sock}, 1000), 1u);
}

// A receive or a new selection on another thread changes what a running wait
// has to watch; the wait must notice.
TEST(Socket, WaitOnAnotherThreadFollowsReEnablingAndNewSelections) {
  Pair p;
  Event ev;
  ASSERT_EQ(WSAEventSelect(p.server, &ev, FD_READ | FD_CLOSE), 0);
  SendAll(p.client, "0123456789");
  ASSERT_TRUE(ev.Wait(5000));
  // Takes the signal, so the thread started below really blocks although data is waiting in the
  // socket.
  EXPECT_EQ(Enum(p.server, &ev).lNetworkEvents, FD_READ);

  // Starts at a value that is not an index into a list of one, so a missing result cannot pass for
  // success.
  std::atomic<uint32_t> result{1234};
  // Doubles as a start flag: 0 until the thread has stored its id, which WaitUntilBlocked then
  // needs.
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = ThreadId();
    result = WaitAny({&ev}, 5000);
  });
  while (waiting.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilBlocked(waiting.load()));
  char buf[5];
  ASSERT_EQ(recv(p.server, buf, 5, 0), 5);  // data remains: FD_READ is recorded again
  const uint32_t start = GetTickCount();
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_LT(GetTickCount() - start, 3000u);

  // A socket associated while the other thread already waits.
  Pair q;
  Event ev2;
  // Must be cleared before the second thread starts, or the loop below would accept the id of the
  // first one, which has ended.
  waiting = 0;
  std::thread waiter2([&] {
    waiting = ThreadId();
    result = WaitAny({&ev2}, 5000);
  });
  while (waiting.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilBlocked(waiting.load()));
  // The wait began when ev2 had no socket at all; it has to pick up the new one while running.
  ASSERT_EQ(WSAEventSelect(q.server, &ev2, FD_READ | FD_CLOSE), 0);
  SendAll(q.client, "x");
  waiter2.join();
  EXPECT_EQ(result.load(), 0u);
}

TEST(Socket, BlockingReceiveEndsWhenAnotherThreadClosesTheSocket) {
  Pair p;
  std::atomic<int> r{1}, err{0};
  std::atomic<pid_t> receiving{0};
  std::thread t([&] {
    receiving = ThreadId();
    char b[4];
    r = recv(p.server, b, sizeof b, 0);
    // Read on the receiving thread, because the last error is kept per thread.
    err = WSAGetLastError();
  });
  while (receiving.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilBlocked(receiving.load()));
  // Closing from here must wake the blocked recv; otherwise the join below would not return.
  ASSERT_EQ(closesocket(p.server), 0);
  p.server = INVALID_SOCKET;
  t.join();
  EXPECT_EQ(r.load(), SOCKET_ERROR);
  // Inside the call it is interrupted; a thread that came late meets a closed handle.
  EXPECT_TRUE(err.load() == WSAEINTR || err.load() == WSAENOTSOCK) << err.load();
}

TEST(Socket, BlockingSendAndReceiveMoveEverything) {
  Pair p;
  std::string data(300000, 'q');
  // A repeating alphabet instead of a single letter, so that lost or reordered bytes make the
  // comparison fail.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(10000);
    for (;;) {
      int n = recv(p.server, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
  });
  // In blocking mode one call takes all 300000 bytes, however often the buffers fill. The reader
  // has to run at the same time, or the send could wait for ever.
  EXPECT_EQ(send(p.client, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
  // Ends the stream, so the reader's recv returns 0 and its loop stops; without this the join
  // would hang.
  EXPECT_EQ(shutdown(p.client, SD_SEND), 0);
  reader.join();
  EXPECT_EQ(got, data);
  char b = 0;
  // Sending after the shutdown must come back as an error code and not end the process with
  // SIGPIPE.
  EXPECT_EQ(send(p.client, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
}

TEST(Socket, ReceiveTimeOutForBlockingCalls) {
  Pair p;
  // The time-out is a 32-bit count of milliseconds as in WinSock, not the timeval that POSIX uses.
  uint32_t ms = 100;
  ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), 4), 0);
  char b;
  EXPECT_EQ(recv(p.server, &b, 1, 0), SOCKET_ERROR);
  // POSIX reports an expired receive time-out as EAGAIN; here it must be WSAETIMEDOUT, distinct
  // from WSAEWOULDBLOCK.
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST(Socket, NonBlockingModeAndPendingBytes) {
  Pair p;
  uint32_t on = 1;
  ASSERT_EQ(ioctlsocket(p.server, FIONBIO, &on), 0);
  char b[8];
  EXPECT_EQ(recv(p.server, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  SendAll(p.client, "12345");
  ASSERT_TRUE(Arrived(p.server));
  uint32_t n = 0;
  ASSERT_EQ(ioctlsocket(p.server, FIONREAD, &n), 0);
  EXPECT_EQ(n, 5u);
  // While an event selection holds, blocking mode is refused.
  Event ev;
  ASSERT_EQ(WSAEventSelect(p.server, &ev, FD_READ), 0);
  uint32_t off = 0;
  EXPECT_EQ(ioctlsocket(p.server, FIONBIO, &off), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // Dissociating keeps the socket non-blocking.
  ASSERT_EQ(WSAEventSelect(p.server, nullptr, 0), 0);
  EXPECT_EQ(recv(p.server, b, sizeof b, 0), 5);
  EXPECT_EQ(recv(p.server, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(Socket, AnEventDestroyedBeforeItsSocketLeavesNothingBehind) {
  Pair p;
  {
    // Goes out of scope while still selected, so data that arrives later must not lead to a signal
    // on the destroyed object.
    Event ev;
    ASSERT_EQ(WSAEventSelect(p.server, &ev, FD_READ | FD_CLOSE), 0);
  }
  SendAll(p.client, "x");
  ASSERT_TRUE(Arrived(p.server));
  WSANETWORKEVENTS ne;
  // The event is gone, hence the null argument; the record belongs to the socket and still shows
  // FD_READ.
  ASSERT_EQ(WSAEnumNetworkEvents(p.server, nullptr, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
}

TEST(Resolver, NamesAndAddresses) {
  hostent* h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr) << WSAGetLastError();
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  uint32_t a;
  // Copied out byte by byte because the list holds char pointers with no promise of alignment for
  // a uint32_t.
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));

  // A dotted address is used as it is.
  h = gethostbyname("10.1.2.3");
  ASSERT_NE(h, nullptr);
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(a, inet_addr("10.1.2.3"));
  // The list ends with a null pointer, so a dotted address yields exactly one entry.
  EXPECT_EQ(h->h_addr_list[1], nullptr);

  // The top-level name "invalid" is reserved and does not resolve, so the outcome does not depend
  // on the network. One entry mixes in capitals and a trailing dot, which must not change the
  // answer.
  for (const char* name : {"nosuch.invalid", "ftp.example.INVALID.", "", "invalid"}) {
    WSASetLastError(0);
    EXPECT_EQ(gethostbyname(name), nullptr) << name;
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND) << name;
  }
  char name[256];
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  // One byte has room for the terminator only, so a non-empty name must be refused.
  EXPECT_EQ(gethostname(name, 1), SOCKET_ERROR);
}

TEST(Resolver, DottedAddressesBothWays) {
  struct Case {
    const char* text;
    uint32_t hostOrder;
  } cases[] = {
      {"127.0.0.1", 0x7f000001u}, {"10.0.0.1", 0x0a000001u},  {"192.168.1.254", 0xc0a801feu},
      {"1.2.3", 0x01020003u},     {"0x7f.1", 0x7f000001u},    {"", INADDR_NONE},
      {"ftp.host.com", INADDR_NONE}, {"1.2.3.4.5", INADDR_NONE}, {"256.1.1.1", INADDR_NONE},
      {"1.2.3.4 ", INADDR_NONE},  {"255.255.255.255", INADDR_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(inet_addr(c.text), htonl(c.hostOrder)) << c.text;
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
  in_addr in{inet_addr("192.168.1.254")};
  EXPECT_STREQ(inet_ntoa(in), "192.168.1.254");
  // Expects the two bytes swapped, which holds on a little-endian machine.
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(ntohl(htonl(0x01020304u)), 0x01020304u);
}

}  // namespace
}  // namespace ferlo::platform
