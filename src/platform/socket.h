// TCP sockets with WinSock's calls, numbers and event model.
//
// Errors are reported as WinSock does: SOCKET_ERROR (or INVALID_SOCKET, a null
// host entry, false) and the code in WSAGetLastError (platform/wsa.h).
//
// Event model: WSAEventSelect ties a socket to an Event for a mask of network
// events and makes it non-blocking. An event is recorded once and then stays
// quiet until its re-enabling call: FD_READ and FD_OOB until the next receive
// (which lets them be recorded again at once when data remains), FD_WRITE until
// a send that would block (and once when the socket gets connected), FD_ACCEPT
// until the next accept; FD_CONNECT and FD_CLOSE come once. Waits on the event
// (WaitAny) and WSAEnumNetworkEvents look at the socket for exactly the events
// that can still be recorded, so an idle connection wakes nobody.
//
// Overlapped WSARecv/WSASend try the transfer at once; when it would block they
// answer WSA_IO_PENDING, the record's event is signalled when the socket is
// ready, and WSAGetOverlappedResult completes the transfer. The event is
// signalled only for a caller that must wait: a transfer that completes at once
// (WSARecv/WSASend answer 0) or in WSAGetOverlappedResult leaves it alone. A send completes
// only when all its bytes are gone. One receive and one send may be pending per
// socket. Closing a socket drops its pending transfers without touching their
// records and signals their events; asking for their result then gives
// WSAENOTSOCK.
#pragma once
#include <bit>
#include <cstdint>

#include "platform/sync.h"
#include "platform/wsa.h"

namespace ferlo::platform {

// Handles are never 0 and are not reused soon, so a stale handle meets
// WSAENOTSOCK rather than another connection.
using SOCKET = uint32_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_UNSPEC = 0, AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_IP = 0, IPPROTO_TCP = 6;
constexpr int SOMAXCONN = 0x7fffffff;
constexpr uint32_t INADDR_ANY = 0x00000000u, INADDR_LOOPBACK = 0x7f000001u, INADDR_NONE = 0xffffffffu;

// Options (setsockopt/getsockopt).
constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_REUSEADDR = 0x0004, SO_KEEPALIVE = 0x0008, SO_LINGER = 0x0080,
              SO_DONTLINGER = static_cast<int>(~0x0080u), SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002,
              SO_SNDTIMEO = 0x1005, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SO_TYPE = 0x1008,
              SO_ACCEPTCONN = 0x0002;
constexpr int TCP_NODELAY = 0x0001;

constexpr int SD_RECEIVE = 0, SD_SEND = 1, SD_BOTH = 2;
constexpr int MSG_OOB = 0x1, MSG_PEEK = 0x2;

// ioctlsocket commands.
constexpr uint32_t FIONREAD = 0x4004667Fu, FIONBIO = 0x8004667Eu;

// Network events.
constexpr int FD_READ_BIT = 0, FD_WRITE_BIT = 1, FD_OOB_BIT = 2, FD_ACCEPT_BIT = 3, FD_CONNECT_BIT = 4,
              FD_CLOSE_BIT = 5, FD_MAX_EVENTS = 10;
constexpr int32_t FD_READ = 1 << FD_READ_BIT, FD_WRITE = 1 << FD_WRITE_BIT, FD_OOB = 1 << FD_OOB_BIT,
                  FD_ACCEPT = 1 << FD_ACCEPT_BIT, FD_CONNECT = 1 << FD_CONNECT_BIT, FD_CLOSE = 1 << FD_CLOSE_BIT,
                  FD_ALL_EVENTS = (1 << FD_MAX_EVENTS) - 1;

struct in_addr {
  uint32_t s_addr;  // network byte order
};

struct sockaddr {
  uint16_t sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  int16_t sin_family;
  uint16_t sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr) == 16);

struct linger {
  uint16_t l_onoff;
  uint16_t l_linger;  // seconds
};

// One per thread, valid until the thread's next gethostbyname.
struct hostent {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;  // each entry points at 4 bytes, network order; ends with null
};

struct WSABUF {
  uint32_t len;
  char* buf;
};

struct WSAOVERLAPPED {
  uintptr_t Internal = 0;      // status: 0, WSA_IO_PENDING or a WinSock error
  uintptr_t InternalHigh = 0;  // bytes transferred
  uint32_t Offset = 0;
  uint32_t OffsetHigh = 0;
  Event* hEvent = nullptr;  // signalled when the transfer can complete
};

struct WSANETWORKEVENTS {
  int32_t lNetworkEvents;
  int32_t iErrorCode[FD_MAX_EVENTS];
};

constexpr uint16_t htons(uint16_t v) {
  return std::endian::native == std::endian::little ? static_cast<uint16_t>((v << 8) | (v >> 8)) : v;
}
constexpr uint16_t ntohs(uint16_t v) { return htons(v); }
constexpr uint32_t htonl(uint32_t v) {
  return std::endian::native == std::endian::little
             ? ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24)
             : v;
}
constexpr uint32_t ntohl(uint32_t v) { return htonl(v); }

// TCP over IPv4 only: af AF_INET, type SOCK_STREAM, protocol 0 or IPPROTO_TCP.
SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// The accepted socket takes over the listening socket's event selection.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// Non-blocking sockets answer WSAEWOULDBLOCK and report FD_CONNECT (with its
// error code) when the attempt ends.
int connect(SOCKET s, const sockaddr* name, int namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
// SOL_SOCKET: SO_KEEPALIVE, SO_REUSEADDR, SO_LINGER, SO_DONTLINGER, SO_SNDBUF,
// SO_RCVBUF, SO_SNDTIMEO, SO_RCVTIMEO (milliseconds, for blocking calls), and
// for getsockopt also SO_ERROR, SO_TYPE, SO_ACCEPTCONN. IPPROTO_TCP: TCP_NODELAY.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
// FIONBIO (refused while an event selection holds) and FIONREAD.
int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* argp);

// Dotted IPv4 addresses are taken as they are; names go to the system resolver
// (IPv4 results only). Names under the reserved "invalid" domain fail at once.
hostent* gethostbyname(const char* name);
int gethostname(char* name, int namelen);
// INADDR_NONE when cp is not an IPv4 address (a.b.c.d and the short forms).
uint32_t inet_addr(const char* cp);
// Per-thread buffer, valid until the thread's next call.
char* inet_ntoa(in_addr in);

int WSAEventSelect(SOCKET s, Event* hEventObject, int32_t lNetworkEvents);
int WSAEnumNetworkEvents(SOCKET s, Event* hEventObject, WSANETWORKEVENTS* lpNetworkEvents);
// Without an overlapped record these behave as recv/send over all buffers.
// Completion routines are not supported (WSAEINVAL).
int WSARecv(SOCKET s, WSABUF* lpBuffers, uint32_t dwBufferCount, uint32_t* lpNumberOfBytesRecvd,
            uint32_t* lpFlags, WSAOVERLAPPED* lpOverlapped, void* lpCompletionRoutine = nullptr);
int WSASend(SOCKET s, WSABUF* lpBuffers, uint32_t dwBufferCount, uint32_t* lpNumberOfBytesSent, uint32_t dwFlags,
            WSAOVERLAPPED* lpOverlapped, void* lpCompletionRoutine = nullptr);
// Without fWait a transfer that cannot complete yet answers false with
// WSA_IO_INCOMPLETE.
bool WSAGetOverlappedResult(SOCKET s, WSAOVERLAPPED* lpOverlapped, uint32_t* lpcbTransfer, bool fWait,
                            uint32_t* lpdwFlags);

// Sends up to count bytes of an open file from its current position straight
// from the file system's cache (no copy through the caller), moving the file's
// position by what went: 0 and *sent (0 at the file's end), or SOCKET_ERROR with
// WSAEWOULDBLOCK when the socket cannot take more now (FD_WRITE is enabled
// again), WSAEOPNOTSUPP when the kernel or the file system cannot send this
// file so (nothing was sent: read and send instead), or the send's error. For
// event-selected, connected sockets. The calling thread keeps SIGPIPE blocked
// from its first call on, so that a peer's close answers an error.
int TransmitFileChunk(SOCKET s, int fileDescriptor, uint32_t count, uint32_t* sent);

// The descriptor behind a handle (always in non-blocking mode), -1 when none:
// for event loops that watch it and for measurements.
int NativeHandle(SOCKET s);

}  // namespace ferlo::platform
