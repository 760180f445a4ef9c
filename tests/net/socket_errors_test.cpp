// The socket layer's errors read as the texts users see.
#include <gtest/gtest.h>

#include <cstring>

#include "net/winsock.h"
#include "platform/socket.h"

namespace ferlo {
namespace {

using namespace platform;

// Builds an address with port and host in network byte order. Port 0 lets the system choose a free
// port when the address is bound.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to a port chosen by the system, reads its number back and closes the socket without ever
// listening. A connection to that port is refused as long as no other program takes it in the
// meantime.
uint16_t ClosedPort() {
  SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(platform::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  EXPECT_EQ(platform::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  platform::closesocket(s);
  return ntohs(a.sin_port);
}

TEST(SocketErrors, RefusedConnectionBlockingAndEventDriven) {
  const uint16_t port = ClosedPort();
  sockaddr_in a = Loopback(port);
  SOCKET s = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10061);
  EXPECT_EQ(WinSockErrorText(WSAGetLastError()), "Connection refused");
  platform::closesocket(s);

  s = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Event ev;
  // Selecting events also makes the socket non-blocking, so connect may return before the outcome
  // is known.
  ASSERT_EQ(WSAEventSelect(s, &ev, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
  ASSERT_EQ(platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  int code = WSAGetLastError();
  // On loopback the refusal can arrive at once or later through FD_CONNECT. Both paths leave the
  // final error in code, so a single check serves them.
  if (code == WSAEWOULDBLOCK) {
    EXPECT_EQ(WinSockErrorText(code), "Operation would block");
    ASSERT_TRUE(ev.Wait(5000));
    WSANETWORKEVENTS ne;
    ASSERT_EQ(WSAEnumNetworkEvents(s, &ev, &ne), 0);
    ASSERT_TRUE(ne.lNetworkEvents & FD_CONNECT);
    code = ne.iErrorCode[FD_CONNECT_BIT];
  }
  EXPECT_EQ(WinSockErrorText(code), "Connection refused");
  platform::closesocket(s);
}

TEST(SocketErrors, UnknownHost) {
  EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  // 11001 is WSAHOST_NOT_FOUND; the look-up reports its failure through WSAGetLastError like the
  // socket calls.
  EXPECT_EQ(WSAGetLastError(), 11001);
  EXPECT_EQ(WinSockErrorText(WSAGetLastError()), "Host not found [Authoritative]");
}

TEST(SocketErrors, ResetAndClosedHandles) {
  SOCKET l = platform::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(platform::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(platform::listen(l, 1), 0);
  int len = sizeof a;
  ASSERT_EQ(platform::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  SOCKET c = platform::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(platform::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET s = platform::accept(l, nullptr, nullptr);
  ASSERT_NE(s, INVALID_SOCKET);
  // Linger switched on with a time of zero makes closesocket send a reset instead of an orderly
  // close, so the other side's recv fails instead of returning 0.
  linger lg{1, 0};
  ASSERT_EQ(platform::setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof lg), 0);
  platform::closesocket(c);
  char b;
  EXPECT_EQ(platform::recv(s, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WinSockErrorText(WSAGetLastError()), "Connection reset by peer");
  platform::closesocket(s);
  platform::closesocket(l);
  // The handle is closed by now, so the error is about the handle itself and no longer about the
  // connection.
  EXPECT_EQ(platform::recv(s, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WinSockErrorText(WSAGetLastError()), "Socket operation on non-socket");
}

}  // namespace
}  // namespace ferlo
