// Inside the socket layer: the per-socket state behind each handle (WinSock's
// event model over a non-blocking descriptor), the handle table, and the
// helpers that the BSD-style calls, the overlapped calls and the resolver share.
// Included only by platform/socket*.cpp.
#pragma once
#include "platform/socket.h"

// The WinSock numbers, taken before the system headers define macros of the
// same names with their own values.
namespace wsn {
using namespace ferlo::platform;
constexpr int kAfInet = AF_INET, kSockStream = SOCK_STREAM, kIpprotoTcp = IPPROTO_TCP;
constexpr int kSolSocket = SOL_SOCKET, kSoReuseAddr = SO_REUSEADDR, kSoKeepAlive = SO_KEEPALIVE,
              kSoLinger = SO_LINGER, kSoDontLinger = SO_DONTLINGER, kSoSndBuf = SO_SNDBUF, kSoRcvBuf = SO_RCVBUF,
              kSoSndTimeo = SO_SNDTIMEO, kSoRcvTimeo = SO_RCVTIMEO, kSoError = SO_ERROR, kSoType = SO_TYPE,
              kSoAcceptConn = SO_ACCEPTCONN, kTcpNoDelay = TCP_NODELAY;
constexpr int kMsgOob = MSG_OOB, kMsgPeek = MSG_PEEK;
constexpr uint32_t kFionread = FIONREAD, kFionbio = FIONBIO, kInaddrNone = INADDR_NONE;
}  // namespace wsn

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ferlo::platform::sockets {

using CorePtr = std::shared_ptr<detail::EventCore>;

inline int Fail(int err) {
  WSASetLastError(err);
  return SOCKET_ERROR;
}

inline SOCKET FailSocket(int err) {
  WSASetLastError(err);
  return INVALID_SOCKET;
}

inline int BitIndex(int32_t ev) { return __builtin_ctz(static_cast<uint32_t>(ev)); }

// A transfer that answered WSA_IO_PENDING. The buffer list is copied, as
// WinSock does; the bytes themselves stay the caller's until completion.
struct PendingOp {
  bool active = false;
  bool ready = false;  // the socket looked ready: the next attempt may complete
  WSAOVERLAPPED* ovl = nullptr;
  CorePtr core;
  std::vector<WSABUF> bufs;
  int flags = 0;
  size_t done = 0, total = 0;
};

enum class Phase { Fresh, Listening, Connecting, Connected, Closed };

inline constexpr int32_t kReadEvents = FD_READ | FD_OOB;

class SocketState final : public detail::WaitSource {
 public:
  explicit SocketState(int fd) : fd(fd) {}
  ~SocketState() override { ::close(fd); }

  int PollRequest(short& events) override {
    std::lock_guard<std::mutex> g(m);
    events = WantedLocked();
    return events ? fd : -1;
  }

  void PollResult(short revents) override {
    std::lock_guard<std::mutex> g(m);
    ResultLocked(revents);
  }

  const int fd;
  std::mutex m;
  // Everything below is guarded by m.
  Phase phase = Phase::Fresh;
  bool closing = false;      // closesocket was called
  bool nonBlocking = false;  // WinSock sockets start blocking; the descriptor never blocks
  bool peerClosed = false;   // the peer's FIN (or a reset) was seen
  bool closeSeen = false;
  bool shutRead = false, shutWrite = false;
  int hardError = 0;     // a reset or abort a call ran into
  int connectError = 0;  // why the last connect failed
  CorePtr netCore;
  int32_t mask = 0, armed = 0, recorded = 0;
  int32_t errors[FD_MAX_EVENTS] = {};
  PendingOp recvOp, sendOp;
  int blockers = 0;  // threads inside a blocking call
  uint32_t rcvTimeout = 0, sndTimeout = 0;

  bool Wants(int32_t ev) const { return netCore && (mask & armed & ~recorded & ev); }

  void Record(int32_t ev, int err) {
    if (!Wants(ev)) return;
    recorded |= ev;
    errors[BitIndex(ev)] = err;
    armed &= ~ev;
    netCore->Set();
  }

  // Pokes every thread waiting on one of our events, so it polls the new conditions.
  void Changed() {
    if (netCore) netCore->WakeWaiters();
    if (recvOp.core && recvOp.core != netCore) recvOp.core->WakeWaiters();
    if (sendOp.core && sendOp.core != netCore && sendOp.core != recvOp.core) sendOp.core->WakeWaiters();
  }

  // A re-enabling call: the events may be recorded again.
  void Arm(int32_t ev) {
    bool grows = netCore && (mask & ev & ~armed & ~recorded);
    armed |= ev;
    if (grows) Changed();
  }

  void AfterReceive() {
    Arm(kReadEvents);
    // Past the peer's FIN nothing is polled for reading; data still queued is
    // found here.
    if ((peerClosed || phase == Phase::Closed) && Wants(FD_READ) && Peek() == 1) Record(FD_READ, 0);
  }

  void MakeReady(PendingOp& op) {
    if (!op.active || op.ready) return;
    op.ready = true;
    if (op.core) op.core->Set();
  }

  // 1 data waits, 0 end of stream, -1 nothing yet, -2 failure (in err).
  int Peek(int* err = nullptr) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EINTR) return -1;
    if (err) *err = WinSockErrorFromErrno(errno);
    return -2;
  }

  int TakeSoError() {
    int e = 0;
    socklen_t l = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) != 0) return 0;
    return e;
  }

  void FinishConnect(int err) {
    if (err == 0) {
      ::sockaddr_in peer{};
      socklen_t l = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), &l) != 0)
        err = errno == ENOTCONN ? ECONNREFUSED : errno;
    }
    if (err == 0) {
      phase = Phase::Connected;
      Record(FD_CONNECT, 0);
      armed |= FD_WRITE;
      Changed();
    } else {
      phase = Phase::Closed;
      connectError = WinSockErrorFromErrno(err);
      Record(FD_CONNECT, connectError);
      MakeReady(recvOp);
      MakeReady(sendOp);
    }
  }

  void PeerClosed() {
    if (peerClosed) return;
    peerClosed = closeSeen = true;
    Record(FD_CLOSE, hardError);
    MakeReady(recvOp);
  }

  void CloseSeen(int code) {
    phase = Phase::Closed;
    peerClosed = closeSeen = true;
    if (!hardError) hardError = code;
    Record(FD_CLOSE, code);
    MakeReady(recvOp);
    MakeReady(sendOp);
  }

  // Exactly the conditions that can still be recorded or that a pending
  // transfer waits for; nothing that is already reported.
  short WantedLocked() const {
    if (closing) return 0;
    short b = 0;
    switch (phase) {
      case Phase::Listening:
        if (Wants(FD_ACCEPT)) b |= POLLIN;
        break;
      case Phase::Connecting:
        b |= POLLOUT;
        break;
      case Phase::Connected:
        if (!peerClosed && !shutRead) {
          if (Wants(FD_READ) || (recvOp.active && !recvOp.ready)) b |= POLLIN;
          if (Wants(FD_CLOSE)) b |= POLLRDHUP;
        }
        if (Wants(FD_OOB)) b |= POLLPRI;
        if (Wants(FD_WRITE) || (sendOp.active && !sendOp.ready)) b |= POLLOUT;
        break;
      default:
        break;
    }
    return b;
  }

  void ResultLocked(short rev) {
    if (closing || !rev) return;
    switch (phase) {
      case Phase::Listening:
        Record(FD_ACCEPT, 0);
        return;
      case Phase::Connecting:
        FinishConnect(TakeSoError());
        if (phase == Phase::Connected && (rev & POLLOUT) && !(rev & (POLLERR | POLLHUP))) Record(FD_WRITE, 0);
        return;
      case Phase::Connected:
        break;
      default:
        return;
    }
    if (rev & (POLLERR | POLLHUP)) {
      if ((rev & POLLHUP) && !(rev & POLLERR) && shutRead && shutWrite) {
        // Both halves shut by us: not the peer's close.
        phase = Phase::Closed;
        MakeReady(recvOp);
        MakeReady(sendOp);
        return;
      }
      int e = TakeSoError();
      int code = e ? WinSockErrorFromErrno(e) : hardError;
      if (!code && (rev & POLLERR)) code = WSAECONNRESET;
      // Data still queued is offered before the close.
      if (Wants(FD_READ) && Peek() == 1) Record(FD_READ, 0);
      CloseSeen(code);
      return;
    }
    if (rev & (POLLIN | POLLRDHUP)) {
      int err = 0;
      int p = Peek(&err);
      if (p == -2) {
        CloseSeen(err);
        return;
      }
      if (p == 1) Record(FD_READ, 0);
      if (p == 0 || (rev & POLLRDHUP)) PeerClosed();
      if (rev & POLLIN) MakeReady(recvOp);
    }
    if (rev & POLLPRI) Record(FD_OOB, 0);
    if (rev & POLLOUT) {
      Record(FD_WRITE, 0);
      MakeReady(sendOp);
    }
  }

  // Looks at the socket once without blocking.
  void Refresh() {
    short b = WantedLocked();
    if (!b) return;
    pollfd p{fd, b, 0};
    int r;
    do r = ::poll(&p, 1, 0); while (r < 0 && errno == EINTR);
    if (r > 0) ResultLocked(p.revents);
  }
};

using StatePtr = std::shared_ptr<SocketState>;

class HandleTable {
 public:
  SOCKET Add(const StatePtr& st) {
    std::unique_lock<std::shared_mutex> g(m_);
    SOCKET h;
    do {
      next_ += 4;
      if (next_ == 0 || next_ >= 0xFFFFFF00u) next_ = 0x100;
      h = next_;
    } while (map_.count(h));
    map_.emplace(h, st);
    return h;
  }
  StatePtr Find(SOCKET h) {
    std::shared_lock<std::shared_mutex> g(m_);
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : it->second;
  }
  StatePtr Remove(SOCKET h) {
    std::unique_lock<std::shared_mutex> g(m_);
    auto it = map_.find(h);
    if (it == map_.end()) return nullptr;
    StatePtr st = std::move(it->second);
    map_.erase(it);
    return st;
  }

 private:
  std::shared_mutex m_;
  std::unordered_map<SOCKET, StatePtr> map_;
  SOCKET next_ = 0xFC;
};

inline HandleTable& Handles() {
  static HandleTable* t = new HandleTable;  // outlives every static destructor that may close sockets
  return *t;
}

// A blocking WinSock call waits here with the lock released. closesocket from
// another thread shuts the descriptor down to end the wait.
inline int WaitFor(SocketState& st, std::unique_lock<std::mutex>& lk, short bits, uint32_t timeoutMs) {
  ++st.blockers;
  lk.unlock();
  pollfd p{st.fd, bits, 0};
  int timeout = timeoutMs ? static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX)) : -1;
  int r;
  do r = ::poll(&p, 1, timeout); while (r < 0 && errno == EINTR);
  lk.lock();
  --st.blockers;
  if (st.closing) return WSAEINTR;
  if (r == 0) return WSAETIMEDOUT;
  return 0;
}

inline bool ToNative(const sockaddr* name, int namelen, ::sockaddr_in& out, int& err) {
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) {
    err = WSAEFAULT;
    return false;
  }
  sockaddr_in in;
  std::memcpy(&in, name, sizeof in);
  if (in.sin_family != wsn::kAfInet) {
    err = WSAEAFNOSUPPORT;
    return false;
  }
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

inline void FromNative(const ::sockaddr_in& a, sockaddr* name, int* namelen) {
  sockaddr_in out{};
  out.sin_family = static_cast<int16_t>(wsn::kAfInet);
  out.sin_port = a.sin_port;
  out.sin_addr.s_addr = a.sin_addr.s_addr;
  std::memcpy(name, &out, sizeof out);
  *namelen = sizeof out;
}

inline int SendError(SocketState& st, int e) {
  if (e == EPIPE) return st.shutWrite ? WSAESHUTDOWN : (st.hardError ? st.hardError : WSAECONNRESET);
  int code = WinSockErrorFromErrno(e);
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAETIMEDOUT) st.hardError = code;
  return code;
}

inline int RecvError(SocketState& st, int e) {
  int code = WinSockErrorFromErrno(e);
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAETIMEDOUT) st.hardError = code;
  return code;
}

// Buffers as an iovec list, skipping the first `skip` bytes.
struct IoList {
  std::vector<iovec> v;
  size_t total = 0;
  IoList(const std::vector<WSABUF>& bufs, size_t skip) { Build(bufs.data(), bufs.size(), skip); }
  IoList(const WSABUF* bufs, size_t count, size_t skip) { Build(bufs, count, skip); }
  void Build(const WSABUF* bufs, size_t count, size_t skip) {
    v.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      size_t len = bufs[i].len;
      total += len;
      if (skip >= len) {
        skip -= len;
        continue;
      }
      v.push_back({bufs[i].buf + skip, len - skip});
      skip = 0;
    }
  }
  msghdr Msg() {
    msghdr h{};
    h.msg_iov = v.data();
    h.msg_iovlen = v.size();
    return h;
  }
};

inline ssize_t RecvList(SocketState& st, const WSABUF* bufs, size_t count, int flags) {
  IoList io(bufs, count, 0);
  msghdr h = io.Msg();
  int os = MSG_DONTWAIT | ((flags & wsn::kMsgPeek) ? MSG_PEEK : 0) | ((flags & wsn::kMsgOob) ? MSG_OOB : 0);
  ssize_t n;
  do n = ::recvmsg(st.fd, &h, os); while (n < 0 && errno == EINTR);
  return n;
}

inline ssize_t SendList(SocketState& st, const WSABUF* bufs, size_t count, size_t skip, int flags, size_t* total) {
  IoList io(bufs, count, skip);
  if (total) *total = io.total;
  if (io.v.empty()) return 0;
  msghdr h = io.Msg();
  int os = MSG_DONTWAIT | MSG_NOSIGNAL | ((flags & wsn::kMsgOob) ? MSG_OOB : 0);
  ssize_t n;
  do n = ::sendmsg(st.fd, &h, os); while (n < 0 && errno == EINTR);
  return n;
}

inline size_t TotalOf(const WSABUF* bufs, size_t count) {
  size_t t = 0;
  for (size_t i = 0; i < count; ++i) t += bufs[i].len;
  return t;
}

// Who may receive or send now: the error for a socket that is not connected,
// or whose direction was shut down.
inline int TransferCheck(SocketState& st, bool SocketState::*shut) {
  if (st.phase == Phase::Connecting) st.Refresh();
  switch (st.phase) {
    case Phase::Fresh:
    case Phase::Listening:
    case Phase::Connecting:
      return WSAENOTCONN;
    case Phase::Closed:
      if (st.connectError) return WSAENOTCONN;
      break;
    default:
      break;
  }
  return st.*shut ? WSAESHUTDOWN : 0;
}

inline int ReceiveCheck(SocketState& st) { return TransferCheck(st, &SocketState::shutRead); }
inline int SendCheck(SocketState& st) { return TransferCheck(st, &SocketState::shutWrite); }

// Completed in the result call: the caller has the count, so the event is not
// signalled again.
inline void Complete(PendingOp& op, SocketState& st, size_t n, uint32_t* bytes, uint32_t* flags) {
  op.ovl->Internal = 0;
  op.ovl->InternalHigh = n;
  if (bytes) *bytes = static_cast<uint32_t>(n);
  if (flags) *flags = 0;
  if (op.core) {
    op.core->RemoveSource(&st);
  }
  op = PendingOp{};
}

inline void Abandon(PendingOp& op, SocketState& st, int code) {
  op.ovl->Internal = static_cast<uintptr_t>(code);
  op.ovl->InternalHigh = op.done;
  if (op.core) {
    op.core->RemoveSource(&st);
    op.core->Set();
  }
  op = PendingOp{};
}

}  // namespace ferlo::platform::sockets

// Finds the socket's state and locks it for the rest of the call.
#define FERLO_LOOKUP(st, s, failValue)          \
  StatePtr st = Handles().Find(s);              \
  if (!st) {                                    \
    WSASetLastError(WSAENOTSOCK);               \
    return failValue;                           \
  }                                             \
  std::unique_lock<std::mutex> lk(st->m);       \
  if (st->closing) {                            \
    WSASetLastError(WSAENOTSOCK);               \
    return failValue;                           \
  }
