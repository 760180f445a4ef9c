/*
 * Carries WinSock's calls over to native TCP sockets whose descriptors are non-blocking. Calls on
 * a handle find its shared SocketState, check arguments and phase, run the native call and
 * translate errno. Blocking behaviour is built here: when the native call answers EAGAIN, the call
 * waits in WaitFor and tries again, unless nonBlocking is set. The same attempts re-arm network
 * events, which WSAEventSelect ties to an event and WSAEnumNetworkEvents hands out and clears.
 */
#include "platform/socket_state.h"

// The BSD-style calls with WinSock's rules, their options, and the event model.

namespace ferlo::platform {

using namespace sockets;

SOCKET socket(int af, int type, int protocol) {
  if (af != wsn::kAfInet && af != wsn::kAfInet6) return FailSocket(WSAEAFNOSUPPORT);
  if (type != wsn::kSockStream) return FailSocket(WSAESOCKTNOSUPPORT);
  if (protocol != 0 && protocol != wsn::kIpprotoTcp) return FailSocket(WSAEPROTONOSUPPORT);
  // Non-blocking from the start, so waiting happens in WaitFor and not inside the kernel.
  // SOCK_CLOEXEC keeps programs started later from inheriting the descriptor.
  int fd = ::socket(af == wsn::kAfInet6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return FailSocket(WinSockErrorFromErrno(errno));
  return Handles().Add(std::make_shared<SocketState>(fd));
}

int closesocket(SOCKET s) {
  // The handle leaves the table before the state is locked, so new calls can no longer find the
  // socket while it is being taken down.
  StatePtr st = Handles().Remove(s);
  if (!st) return Fail(WSAENOTSOCK);
  std::unique_lock<std::mutex> lk(st->m);
  st->closing = true;
  st->phase = Phase::Closed;
  if (st->netCore) {
    st->netCore->RemoveSource(st.get());
    st->netCore->WakeWaiters();
    st->netCore.reset();
  }
  // Pending transfers end; their records may already be gone, so only their
  // events hear of it.
  for (PendingOp* op : {&st->recvOp, &st->sendOp}) {
    if (op->active && op->core) {
      op->core->RemoveSource(st.get());
      op->core->Set();
      op->core->WakeWaiters();
    }
    *op = PendingOp{};
  }
  // The shutdown makes a poll on the descriptor return, so a call still waiting there wakes up and
  // can drop its reference.
  if (st->blockers > 0) ::shutdown(st->fd, SHUT_RDWR);
  // The descriptor closes with the last reference; a wait that still polls it
  // lets go as soon as it wakes.
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  ::sockaddr_storage a;
  socklen_t al = 0;
  int err;
  if (!ToNative(name, namelen, a, al, err)) return Fail(err);
  if (::bind(st->fd, reinterpret_cast<::sockaddr*>(&a), al) != 0) return Fail(WinSockErrorFromErrno(errno));
  return 0;
}

int listen(SOCKET s, int backlog) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (st->phase == Phase::Connected || st->phase == Phase::Connecting) return Fail(WSAEISCONN);
  if (st->phase == Phase::Closed) return Fail(WSAEINVAL);
  // A negative backlog is raised to 0; a huge one such as SOMAXCONN goes through and the kernel
  // caps it.
  if (::listen(st->fd, std::max(backlog, 0)) != 0) return Fail(WinSockErrorFromErrno(errno));
  st->phase = Phase::Listening;
  // The event selection may be older than the listen call, so waiters have to look again at what
  // this socket can now report.
  if (st->Wants(FD_ACCEPT)) st->Changed();
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  FERLO_LOOKUP(st, s, INVALID_SOCKET);
  // Checked before a connection is taken from the queue, because failing afterwards would lose
  // that connection.
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) return FailSocket(WSAEFAULT);
  if (st->phase != Phase::Listening) return FailSocket(WSAEINVAL);
  ::sockaddr_storage a{};
  int nfd;
  for (;;) {
    socklen_t l = sizeof a;
    nfd = ::accept4(st->fd, reinterpret_cast<::sockaddr*>(&a), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nfd >= 0) break;
    if (errno == EINTR) continue;
    // The attempt itself is what re-enables FD_ACCEPT, so it is armed on failure as well as after
    // a success.
    st->Arm(FD_ACCEPT);
    if (errno != EAGAIN) return FailSocket(WinSockErrorFromErrno(errno));
    if (st->nonBlocking) return FailSocket(WSAEWOULDBLOCK);
    // After the wait the loop tries again instead of assuming success, since another thread may
    // have taken the connection first. The receive timeout plays no part here.
    if (int err = WaitFor(*st, lk, POLLIN, 0)) return FailSocket(err);
  }
  st->Arm(FD_ACCEPT);
  // The new socket takes over the listening socket's properties, its event
  // selection included.
  auto ns = std::make_shared<SocketState>(nfd);
  ns->phase = Phase::Connected;
  ns->nonBlocking = st->nonBlocking;
  ns->rcvTimeout = st->rcvTimeout;
  ns->sndTimeout = st->sndTimeout;
  ns->netCore = st->netCore;
  ns->mask = st->mask;
  // FD_ACCEPT and FD_CONNECT are left out because this socket is already connected. FD_WRITE is
  // in, so the owner hears once that it can send.
  ns->armed = FD_READ | FD_OOB | FD_WRITE | FD_CLOSE;
  SOCKET h = Handles().Add(ns);
  if (ns->netCore) {
    // The handle is already in the table, so another thread could reach the new state; its own
    // lock covers the registration.
    std::lock_guard<std::mutex> g(ns->m);
    ns->netCore->AddSource(ns);
    // Data may have arrived before the accept, so threads already waiting on the event must take
    // in the new socket now.
    ns->netCore->WakeWaiters();
  }
  // Too little room for the peer's address: nothing is written, as WinSock
  // would refuse it (callers that take both families give room for either).
  if (addr && !FromNative(a, addr, addrlen)) *addrlen = 0;
  return h;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  ::sockaddr_storage a;
  socklen_t al = 0;
  int err;
  if (!ToNative(name, namelen, a, al, err)) return Fail(err);
  switch (st->phase) {
    case Phase::Connecting: return Fail(WSAEALREADY);
    case Phase::Connected: return Fail(WSAEISCONN);
    case Phase::Listening:
    case Phase::Closed: return Fail(WSAEINVAL);
    default: break;
  }
  int r = ::connect(st->fd, reinterpret_cast<::sockaddr*>(&a), al);
  if (r == 0) {
    st->phase = Phase::Connected;
    st->armed |= FD_CONNECT | FD_WRITE;
    st->Record(FD_CONNECT, 0);
    st->Changed();
    return 0;
  }
  // An interrupted connect goes on in the kernel just like one in progress, so EINTR leads to the
  // Connecting phase and not to a second connect.
  if (errno != EINPROGRESS && errno != EINTR) return Fail(WinSockErrorFromErrno(errno));
  st->phase = Phase::Connecting;
  st->armed |= FD_CONNECT;
  st->Changed();
  if (st->nonBlocking) return Fail(WSAEWOULDBLOCK);
  while (st->phase == Phase::Connecting) {
    if (int e = WaitFor(*st, lk, POLLOUT, 0)) return Fail(e);
    // Another thread may have ended the attempt during the wait. Reading SO_ERROR clears it, so
    // the result must not be taken a second time.
    if (st->phase != Phase::Connecting) break;
    pollfd p{st->fd, POLLOUT, 0};
    // The zero-timeout poll confirms that the attempt is over; while it still runs, SO_ERROR reads
    // 0 and would pass for success.
    if (::poll(&p, 1, 0) > 0) st->FinishConnect(st->TakeSoError());
  }
  if (st->phase == Phase::Connected) return 0;
  // When the phase left Connecting without a stored cause, the answer is WSAENOTCONN.
  return Fail(st->connectError ? st->connectError : WSAENOTCONN);
}

namespace {
// getsockname and getpeername: one of the two native calls, WinSock's checks.
int SocketAddress(SOCKET s, sockaddr* name, int* namelen, int (*call)(int, ::sockaddr*, socklen_t*)) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  // Room for an IPv4 address is the minimum; a larger address that does not fit is refused by
  // FromNative below.
  if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  ::sockaddr_storage a{};
  socklen_t l = sizeof a;
  if (call(st->fd, reinterpret_cast<::sockaddr*>(&a), &l) != 0) return Fail(WinSockErrorFromErrno(errno));
  if (!FromNative(a, name, namelen)) return Fail(WSAEFAULT);
  return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* namelen) { return SocketAddress(s, name, namelen, ::getsockname); }

int getpeername(SOCKET s, sockaddr* name, int* namelen) { return SocketAddress(s, name, namelen, ::getpeername); }

int send(SOCKET s, const char* buf, int len, int flags) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (len < 0) return Fail(WSAEINVAL);
  if (!buf && len > 0) return Fail(WSAEFAULT);
  if (int e = SendCheck(*st)) return Fail(e);
  // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error; otherwise SIGPIPE would
  // by default end the process.
  const int os = MSG_DONTWAIT | MSG_NOSIGNAL | ((flags & wsn::kMsgOob) ? MSG_OOB : 0);
  int sent = 0;
  // A blocking socket stays here until everything is sent: with len 1000 and a first send of 600,
  // the next round offers 400 bytes from buf + 600. A non-blocking socket returns the 600 and arms
  // FD_WRITE.
  for (;;) {
    ssize_t n = ::send(st->fd, buf + sent, static_cast<size_t>(len - sent), os);
    if (n >= 0) {
      sent += static_cast<int>(n);
      if (sent == len) return sent;
      if (st->nonBlocking) {
        st->Arm(FD_WRITE);  // the rest would block
        return sent;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(SendError(*st, errno));
    st->Arm(FD_WRITE);
    // Bytes the kernel already took must be reported as sent, or the caller would send them twice.
    if (st->nonBlocking) return sent > 0 ? sent : Fail(WSAEWOULDBLOCK);
    // The timeout limits one wait, not the whole call, so a send that keeps making progress may
    // take longer in total.
    if (int e = WaitFor(*st, lk, POLLOUT, st->sndTimeout)) return Fail(e);
  }
}

int recv(SOCKET s, char* buf, int len, int flags) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (len < 0) return Fail(WSAEINVAL);
  if (!buf && len > 0) return Fail(WSAEFAULT);
  if (int e = ReceiveCheck(*st)) return Fail(e);
  const int os = MSG_DONTWAIT | ((flags & wsn::kMsgPeek) ? MSG_PEEK : 0) | ((flags & wsn::kMsgOob) ? MSG_OOB : 0);
  for (;;) {
    ssize_t n = ::recv(st->fd, buf, static_cast<size_t>(len), os);
    // Saved at once, because the calls below may change errno before it is examined.
    int e = errno;
    if (n >= 0) {
      // Zero bytes mean the end of the stream just when room was offered: a receive with len 0
      // also returns 0, and an out-of-band read says nothing about the end.
      if (n == 0 && len > 0 && !(flags & wsn::kMsgOob)) st->PeerClosed();
      st->AfterReceive();
      // The kernel tells a reset once; later receives hear it from us.
      if (n == 0 && len > 0 && st->hardError) return Fail(st->hardError);
      return static_cast<int>(n);
    }
    if (e == EINTR) continue;
    // A failed attempt counts as a receive too, so FD_READ and FD_OOB are re-enabled here as on
    // success.
    st->AfterReceive();
    if (e != EAGAIN) return Fail(RecvError(*st, e));
    if (st->nonBlocking) return Fail(WSAEWOULDBLOCK);
    if (int w = WaitFor(*st, lk, POLLIN, st->rcvTimeout)) return Fail(w);
  }
}

int shutdown(SOCKET s, int how) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  if (st->phase != Phase::Connected && st->phase != Phase::Closed) return Fail(WSAENOTCONN);
  if (::shutdown(st->fd, how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR) != 0)
    return Fail(WinSockErrorFromErrno(errno));
  // Set after the native call succeeded, so a failed shutdown leaves the flags as they were.
  // SD_BOTH passes both tests and sets both.
  if (how != SD_SEND) st->shutRead = true;
  if (how != SD_RECEIVE) st->shutWrite = true;
  return 0;
}

namespace {

// Takes a 4-byte BOOL or a single byte. With 4 bytes the whole integer counts, so 256 is true
// although its lowest byte is 0; with 1 to 3 bytes the first one decides.
bool ReadBool(const char* optval, int optlen, bool& v) {
  if (optlen >= 4) {
    int32_t i;
    std::memcpy(&i, optval, 4);
    v = i != 0;
    return true;
  }
  if (optlen >= 1) {
    v = optval[0] != 0;
    return true;
  }
  return false;
}

bool ReadInt(const char* optval, int optlen, int32_t& v) {
  if (optlen < 4) return false;
  // memcpy is used because a char buffer need not be aligned for an int32_t.
  std::memcpy(&v, optval, 4);
  return true;
}

// The type of v fixes how many bytes the caller gets, hence the int32_t casts in getsockopt. When
// the buffer is too small, neither it nor *optlen changes.
template <typename T>
int WriteOpt(char* optval, int* optlen, const T& v) {
  if (*optlen < static_cast<int>(sizeof v)) return Fail(WSAEFAULT);
  std::memcpy(optval, &v, sizeof v);
  *optlen = sizeof v;
  return 0;
}

int NativeIntOpt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Fail(WinSockErrorFromErrno(errno));
  return 0;
}

// A nonzero result means the last error is already set, so callers return SOCKET_ERROR without
// calling Fail again.
int NativeGetInt(int fd, int level, int name, int& value) {
  socklen_t l = sizeof value;
  if (::getsockopt(fd, level, name, &value, &l) != 0) return Fail(WinSockErrorFromErrno(errno));
  return 0;
}

}  // namespace

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (!optval) return Fail(WSAEFAULT);
  bool b;
  int32_t i;
  // Levels and names arrive as WinSock numbers, which differ from the native ones (SOL_SOCKET is
  // 0xffff here), so options are mapped case by case and unknown ones refused.
  if (level == wsn::kSolSocket) {
    switch (optname) {
      case wsn::kSoKeepAlive:
        if (!ReadBool(optval, optlen, b)) return Fail(WSAEFAULT);
        return NativeIntOpt(st->fd, SOL_SOCKET, SO_KEEPALIVE, b);
      case wsn::kSoReuseAddr:
        if (!ReadBool(optval, optlen, b)) return Fail(WSAEFAULT);
        return NativeIntOpt(st->fd, SOL_SOCKET, SO_REUSEADDR, b);
      case wsn::kSoLinger: {
        if (optlen < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
        // WinSock's fields are 16 bits wide and the native ones are ints, so the struct is
        // converted field by field and cannot be passed on as it is.
        linger l;
        std::memcpy(&l, optval, sizeof l);
        ::linger nl{l.l_onoff ? 1 : 0, l.l_linger};
        if (::setsockopt(st->fd, SOL_SOCKET, SO_LINGER, &nl, sizeof nl) != 0)
          return Fail(WinSockErrorFromErrno(errno));
        return 0;
      }
      // The reverse of SO_LINGER's switch: true sets l_onoff to 0.
      case wsn::kSoDontLinger: {
        if (!ReadBool(optval, optlen, b)) return Fail(WSAEFAULT);
        ::linger nl{b ? 0 : 1, 0};
        if (::setsockopt(st->fd, SOL_SOCKET, SO_LINGER, &nl, sizeof nl) != 0)
          return Fail(WinSockErrorFromErrno(errno));
        return 0;
      }
      case wsn::kSoSndBuf:
        if (!ReadInt(optval, optlen, i)) return Fail(WSAEFAULT);
        return NativeIntOpt(st->fd, SOL_SOCKET, SO_SNDBUF, i);
      case wsn::kSoRcvBuf:
        if (!ReadInt(optval, optlen, i)) return Fail(WSAEFAULT);
        return NativeIntOpt(st->fd, SOL_SOCKET, SO_RCVBUF, i);
      case wsn::kSoSndTimeo:
        if (!ReadInt(optval, optlen, i)) return Fail(WSAEFAULT);
        // Kept in the state and not given to the kernel: native timeouts have no effect on a
        // non-blocking descriptor, so WaitFor gets this value instead.
        st->sndTimeout = static_cast<uint32_t>(i);
        return 0;
      case wsn::kSoRcvTimeo:
        if (!ReadInt(optval, optlen, i)) return Fail(WSAEFAULT);
        st->rcvTimeout = static_cast<uint32_t>(i);
        return 0;
      default:
        return Fail(WSAENOPROTOOPT);
    }
  }
  if (level == wsn::kIpprotoTcp) {
    if (optname != wsn::kTcpNoDelay) return Fail(WSAENOPROTOOPT);
    if (!ReadBool(optval, optlen, b)) return Fail(WSAEFAULT);
    return NativeIntOpt(st->fd, IPPROTO_TCP, TCP_NODELAY, b);
  }
  return Fail(WSAEINVAL);
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (!optval || !optlen) return Fail(WSAEFAULT);
  int v = 0;
  if (level == wsn::kSolSocket) {
    switch (optname) {
      case wsn::kSoKeepAlive:
        if (NativeGetInt(st->fd, SOL_SOCKET, SO_KEEPALIVE, v)) return SOCKET_ERROR;
        return WriteOpt(optval, optlen, int32_t(v != 0));
      case wsn::kSoReuseAddr:
        if (NativeGetInt(st->fd, SOL_SOCKET, SO_REUSEADDR, v)) return SOCKET_ERROR;
        return WriteOpt(optval, optlen, int32_t(v != 0));
      case wsn::kSoLinger:
      case wsn::kSoDontLinger: {
        ::linger nl{};
        socklen_t l = sizeof nl;
        if (::getsockopt(st->fd, SOL_SOCKET, SO_LINGER, &nl, &l) != 0) return Fail(WinSockErrorFromErrno(errno));
        // Both options read the same native struct; this one answers 1 when lingering is off.
        if (optname == wsn::kSoDontLinger) return WriteOpt(optval, optlen, int32_t(nl.l_onoff == 0));
        return WriteOpt(optval, optlen,
                        linger{static_cast<uint16_t>(nl.l_onoff ? 1 : 0), static_cast<uint16_t>(nl.l_linger)});
      }
      case wsn::kSoSndBuf:
        if (NativeGetInt(st->fd, SOL_SOCKET, SO_SNDBUF, v)) return SOCKET_ERROR;
        // Linux doubles the size it is given, so a buffer set to 8192 typically reads back as
        // 16384.
        return WriteOpt(optval, optlen, int32_t(v));
      case wsn::kSoRcvBuf:
        if (NativeGetInt(st->fd, SOL_SOCKET, SO_RCVBUF, v)) return SOCKET_ERROR;
        return WriteOpt(optval, optlen, int32_t(v));
      case wsn::kSoSndTimeo: return WriteOpt(optval, optlen, st->sndTimeout);
      case wsn::kSoRcvTimeo: return WriteOpt(optval, optlen, st->rcvTimeout);
      case wsn::kSoError: {
        // Taking the error also clears it, so a second query answers 0 unless something new
        // failed. The value is a native errno and still needs translating.
        int e = st->TakeSoError();
        return WriteOpt(optval, optlen, int32_t(e ? WinSockErrorFromErrno(e) : 0));
      }
      // A constant will do, since socket() refuses other types.
      case wsn::kSoType: return WriteOpt(optval, optlen, int32_t(wsn::kSockStream));
      case wsn::kSoAcceptConn: return WriteOpt(optval, optlen, int32_t(st->phase == Phase::Listening));
      default: return Fail(WSAENOPROTOOPT);
    }
  }
  if (level == wsn::kIpprotoTcp) {
    if (optname != wsn::kTcpNoDelay) return Fail(WSAENOPROTOOPT);
    if (NativeGetInt(st->fd, IPPROTO_TCP, TCP_NODELAY, v)) return SOCKET_ERROR;
    return WriteOpt(optval, optlen, int32_t(v != 0));
  }
  return Fail(WSAEINVAL);
}

int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* argp) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (!argp) return Fail(WSAEFAULT);
  if (cmd == wsn::kFionbio) {
    // An event selection keeps the socket non-blocking, as WinSock insists.
    if (*argp == 0 && st->netCore) return Fail(WSAEINVAL);
    // Just the flag changes. The descriptor stays non-blocking, and calls such as send and recv
    // read the flag to choose between waiting and WSAEWOULDBLOCK.
    st->nonBlocking = *argp != 0;
    return 0;
  }
  if (cmd == wsn::kFionread) {
    int n = 0;
    // A listening socket has no bytes to count, and a failed query is also reported as 0 bytes,
    // not as an error.
    if (st->phase != Phase::Listening && ::ioctl(st->fd, FIONREAD, &n) != 0) n = 0;
    *argp = static_cast<uint32_t>(std::max(n, 0));
    return 0;
  }
  return Fail(WSAEINVAL);
}

int WSAEventSelect(SOCKET s, Event* hEventObject, int32_t lNetworkEvents) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  // This holds even when the selection is being cancelled. To get blocking calls back, the caller
  // cancels first and then uses FIONBIO with 0, which ioctlsocket refuses while netCore is set.
  st->nonBlocking = true;
  // A null event or a mask without known events cancels the selection.
  CorePtr core = (hEventObject && (lNetworkEvents & FD_ALL_EVENTS)) ? hEventObject->Core() : nullptr;
  if (st->netCore && st->netCore != core) {
    st->netCore->RemoveSource(st.get());
    st->netCore->WakeWaiters();
  }
  // Must be worked out before netCore is overwritten. Selecting the same event again just changes
  // the mask and does not register the socket twice.
  const bool add = core && core != st->netCore;
  st->netCore = core;
  st->mask = core ? (lNetworkEvents & FD_ALL_EVENTS) : 0;
  // A new selection starts afresh: what was recorded under the old one is dropped, and events are
  // armed to suit the current phase, so a connected socket reports FD_WRITE without a send first
  // having to block.
  st->recorded = 0;
  std::fill(std::begin(st->errors), std::end(st->errors), 0);
  st->armed = FD_READ | FD_OOB | FD_ACCEPT | FD_CLOSE | (st->phase == Phase::Connected ? FD_WRITE : 0) |
              (st->phase == Phase::Connecting ? FD_CONNECT : 0);
  if (!core) return 0;
  if (add) core->AddSource(st);
  // A close that already happened is recorded at once, after what is still to read.
  if (st->closeSeen) {
    if (st->Peek() == 1) st->Record(FD_READ, 0);
    // The stored error travels with FD_CLOSE, so a reset can be told from an orderly end.
    st->Record(FD_CLOSE, st->hardError);
  }
  // Threads already waiting on this event must take in the new mask.
  core->WakeWaiters();
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, Event* hEventObject, WSANETWORKEVENTS* lpNetworkEvents) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (!lpNetworkEvents) return Fail(WSAEFAULT);
  // Looks at the socket now, so the answer includes what happened since the last wait.
  st->Refresh();
  lpNetworkEvents->lNetworkEvents = st->recorded;
  // The bit number is also the index of the error: recorded 33 is FD_READ (1) plus FD_CLOSE (32),
  // which fill iErrorCode[0] and iErrorCode[5]; the other entries become 0.
  for (int i = 0; i < FD_MAX_EVENTS; ++i)
    lpNetworkEvents->iErrorCode[i] = (st->recorded & (1 << i)) ? st->errors[i] : 0;
  // Must be computed before recorded is cleared. An event that was re-armed while still recorded
  // can be recorded again after the clearing, so waiters then have to watch for it anew.
  const bool grows = (st->armed & st->mask & st->recorded) != 0;
  st->recorded = 0;
  std::fill(std::begin(st->errors), std::end(st->errors), 0);
  // Under the socket's lock, so an event recorded meanwhile cannot lose its signal.
  if (hEventObject) hEventObject->Reset();
  if (grows) st->Changed();
  return 0;
}

}  // namespace ferlo::platform
