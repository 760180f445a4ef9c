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

namespace ferlo::platform {

namespace {

using CorePtr = std::shared_ptr<detail::EventCore>;

int Fail(int err) {
  WSASetLastError(err);
  return SOCKET_ERROR;
}

SOCKET FailSocket(int err) {
  WSASetLastError(err);
  return INVALID_SOCKET;
}

int BitIndex(int32_t ev) { return __builtin_ctz(static_cast<uint32_t>(ev)); }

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

constexpr int32_t kReadEvents = FD_READ | FD_OOB;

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

HandleTable& Handles() {
  static HandleTable* t = new HandleTable;  // outlives every static destructor that may close sockets
  return *t;
}

// A blocking WinSock call waits here with the lock released. closesocket from
// another thread shuts the descriptor down to end the wait.
int WaitFor(SocketState& st, std::unique_lock<std::mutex>& lk, short bits, uint32_t timeoutMs) {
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

bool ToNative(const sockaddr* name, int namelen, ::sockaddr_in& out, int& err) {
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

void FromNative(const ::sockaddr_in& a, sockaddr* name, int* namelen) {
  sockaddr_in out{};
  out.sin_family = static_cast<int16_t>(wsn::kAfInet);
  out.sin_port = a.sin_port;
  out.sin_addr.s_addr = a.sin_addr.s_addr;
  std::memcpy(name, &out, sizeof out);
  *namelen = sizeof out;
}

int SendError(SocketState& st, int e) {
  if (e == EPIPE) return st.shutWrite ? WSAESHUTDOWN : (st.hardError ? st.hardError : WSAECONNRESET);
  int code = WinSockErrorFromErrno(e);
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAETIMEDOUT) st.hardError = code;
  return code;
}

int RecvError(SocketState& st, int e) {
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

ssize_t RecvList(SocketState& st, const WSABUF* bufs, size_t count, int flags) {
  IoList io(bufs, count, 0);
  msghdr h = io.Msg();
  int os = MSG_DONTWAIT | ((flags & wsn::kMsgPeek) ? MSG_PEEK : 0) | ((flags & wsn::kMsgOob) ? MSG_OOB : 0);
  ssize_t n;
  do n = ::recvmsg(st.fd, &h, os); while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SendList(SocketState& st, const WSABUF* bufs, size_t count, size_t skip, int flags, size_t* total) {
  IoList io(bufs, count, skip);
  if (total) *total = io.total;
  if (io.v.empty()) return 0;
  msghdr h = io.Msg();
  int os = MSG_DONTWAIT | MSG_NOSIGNAL | ((flags & wsn::kMsgOob) ? MSG_OOB : 0);
  ssize_t n;
  do n = ::sendmsg(st.fd, &h, os); while (n < 0 && errno == EINTR);
  return n;
}

size_t TotalOf(const WSABUF* bufs, size_t count) {
  size_t t = 0;
  for (size_t i = 0; i < count; ++i) t += bufs[i].len;
  return t;
}

// Who may receive or send now: the error for a socket that is not connected,
// or whose direction was shut down.
int TransferCheck(SocketState& st, bool SocketState::*shut) {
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

int ReceiveCheck(SocketState& st) { return TransferCheck(st, &SocketState::shutRead); }
int SendCheck(SocketState& st) { return TransferCheck(st, &SocketState::shutWrite); }

void Complete(PendingOp& op, SocketState& st, size_t n, uint32_t* bytes, uint32_t* flags) {
  op.ovl->Internal = 0;
  op.ovl->InternalHigh = n;
  if (bytes) *bytes = static_cast<uint32_t>(n);
  if (flags) *flags = 0;
  if (op.core) {
    op.core->RemoveSource(&st);
    op.core->Set();
  }
  op = PendingOp{};
}

void Abandon(PendingOp& op, SocketState& st, int code) {
  op.ovl->Internal = static_cast<uintptr_t>(code);
  op.ovl->InternalHigh = op.done;
  if (op.core) {
    op.core->RemoveSource(&st);
    op.core->Set();
  }
  op = PendingOp{};
}

bool IsInvalidDomain(const char* name) {
  std::string n(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string tld = "invalid";
  return n == tld || (n.size() > tld.size() && n.compare(n.size() - tld.size() - 1, std::string::npos, "." + tld) == 0);
}

struct HostBuffer {
  std::string name;
  std::vector<uint32_t> addrs;
  std::vector<char*> list;
  char* aliases[1] = {nullptr};
  hostent h{};
};

}  // namespace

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

SOCKET socket(int af, int type, int protocol) {
  if (af != wsn::kAfInet) return FailSocket(WSAEAFNOSUPPORT);
  if (type != wsn::kSockStream) return FailSocket(WSAESOCKTNOSUPPORT);
  if (protocol != 0 && protocol != wsn::kIpprotoTcp) return FailSocket(WSAEPROTONOSUPPORT);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return FailSocket(WinSockErrorFromErrno(errno));
  return Handles().Add(std::make_shared<SocketState>(fd));
}

int closesocket(SOCKET s) {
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
  if (st->blockers > 0) ::shutdown(st->fd, SHUT_RDWR);
  // The descriptor closes with the last reference; a wait that still polls it
  // lets go as soon as it wakes.
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  ::sockaddr_in a;
  int err;
  if (!ToNative(name, namelen, a, err)) return Fail(err);
  if (::bind(st->fd, reinterpret_cast<::sockaddr*>(&a), sizeof a) != 0) return Fail(WinSockErrorFromErrno(errno));
  return 0;
}

int listen(SOCKET s, int backlog) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (st->phase == Phase::Connected || st->phase == Phase::Connecting) return Fail(WSAEISCONN);
  if (st->phase == Phase::Closed) return Fail(WSAEINVAL);
  if (::listen(st->fd, std::max(backlog, 0)) != 0) return Fail(WinSockErrorFromErrno(errno));
  st->phase = Phase::Listening;
  if (st->Wants(FD_ACCEPT)) st->Changed();
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  FERLO_LOOKUP(st, s, INVALID_SOCKET);
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) return FailSocket(WSAEFAULT);
  if (st->phase != Phase::Listening) return FailSocket(WSAEINVAL);
  ::sockaddr_in a{};
  int nfd;
  for (;;) {
    socklen_t l = sizeof a;
    nfd = ::accept4(st->fd, reinterpret_cast<::sockaddr*>(&a), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nfd >= 0) break;
    if (errno == EINTR) continue;
    st->Arm(FD_ACCEPT);
    if (errno != EAGAIN) return FailSocket(WinSockErrorFromErrno(errno));
    if (st->nonBlocking) return FailSocket(WSAEWOULDBLOCK);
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
  ns->armed = FD_READ | FD_OOB | FD_WRITE | FD_CLOSE;
  SOCKET h = Handles().Add(ns);
  if (ns->netCore) {
    std::lock_guard<std::mutex> g(ns->m);
    ns->netCore->AddSource(ns);
    ns->netCore->WakeWaiters();
  }
  if (addr) FromNative(a, addr, addrlen);
  return h;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  ::sockaddr_in a;
  int err;
  if (!ToNative(name, namelen, a, err)) return Fail(err);
  switch (st->phase) {
    case Phase::Connecting: return Fail(WSAEALREADY);
    case Phase::Connected: return Fail(WSAEISCONN);
    case Phase::Listening:
    case Phase::Closed: return Fail(WSAEINVAL);
    default: break;
  }
  int r = ::connect(st->fd, reinterpret_cast<::sockaddr*>(&a), sizeof a);
  if (r == 0) {
    st->phase = Phase::Connected;
    st->armed |= FD_CONNECT | FD_WRITE;
    st->Record(FD_CONNECT, 0);
    st->Changed();
    return 0;
  }
  if (errno != EINPROGRESS && errno != EINTR) return Fail(WinSockErrorFromErrno(errno));
  st->phase = Phase::Connecting;
  st->armed |= FD_CONNECT;
  st->Changed();
  if (st->nonBlocking) return Fail(WSAEWOULDBLOCK);
  while (st->phase == Phase::Connecting) {
    if (int e = WaitFor(*st, lk, POLLOUT, 0)) return Fail(e);
    if (st->phase != Phase::Connecting) break;
    pollfd p{st->fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) st->FinishConnect(st->TakeSoError());
  }
  if (st->phase == Phase::Connected) return 0;
  return Fail(st->connectError ? st->connectError : WSAENOTCONN);
}

namespace {
// getsockname and getpeername: one of the two native calls, WinSock's checks.
int SocketAddress(SOCKET s, sockaddr* name, int* namelen, int (*call)(int, ::sockaddr*, socklen_t*)) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  ::sockaddr_in a{};
  socklen_t l = sizeof a;
  if (call(st->fd, reinterpret_cast<::sockaddr*>(&a), &l) != 0) return Fail(WinSockErrorFromErrno(errno));
  FromNative(a, name, namelen);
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
  const int os = MSG_DONTWAIT | MSG_NOSIGNAL | ((flags & wsn::kMsgOob) ? MSG_OOB : 0);
  int sent = 0;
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
    if (st->nonBlocking) return sent > 0 ? sent : Fail(WSAEWOULDBLOCK);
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
    int e = errno;
    if (n >= 0) {
      if (n == 0 && len > 0 && !(flags & wsn::kMsgOob)) st->PeerClosed();
      st->AfterReceive();
      // The kernel tells a reset once; later receives hear it from us.
      if (n == 0 && len > 0 && st->hardError) return Fail(st->hardError);
      return static_cast<int>(n);
    }
    if (e == EINTR) continue;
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
  if (how != SD_SEND) st->shutRead = true;
  if (how != SD_RECEIVE) st->shutWrite = true;
  return 0;
}

namespace {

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
  std::memcpy(&v, optval, 4);
  return true;
}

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
        linger l;
        std::memcpy(&l, optval, sizeof l);
        ::linger nl{l.l_onoff ? 1 : 0, l.l_linger};
        if (::setsockopt(st->fd, SOL_SOCKET, SO_LINGER, &nl, sizeof nl) != 0)
          return Fail(WinSockErrorFromErrno(errno));
        return 0;
      }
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
        if (optname == wsn::kSoDontLinger) return WriteOpt(optval, optlen, int32_t(nl.l_onoff == 0));
        return WriteOpt(optval, optlen,
                        linger{static_cast<uint16_t>(nl.l_onoff ? 1 : 0), static_cast<uint16_t>(nl.l_linger)});
      }
      case wsn::kSoSndBuf:
        if (NativeGetInt(st->fd, SOL_SOCKET, SO_SNDBUF, v)) return SOCKET_ERROR;
        return WriteOpt(optval, optlen, int32_t(v));
      case wsn::kSoRcvBuf:
        if (NativeGetInt(st->fd, SOL_SOCKET, SO_RCVBUF, v)) return SOCKET_ERROR;
        return WriteOpt(optval, optlen, int32_t(v));
      case wsn::kSoSndTimeo: return WriteOpt(optval, optlen, st->sndTimeout);
      case wsn::kSoRcvTimeo: return WriteOpt(optval, optlen, st->rcvTimeout);
      case wsn::kSoError: {
        int e = st->TakeSoError();
        return WriteOpt(optval, optlen, int32_t(e ? WinSockErrorFromErrno(e) : 0));
      }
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
    st->nonBlocking = *argp != 0;
    return 0;
  }
  if (cmd == wsn::kFionread) {
    int n = 0;
    if (st->phase != Phase::Listening && ::ioctl(st->fd, FIONREAD, &n) != 0) n = 0;
    *argp = static_cast<uint32_t>(std::max(n, 0));
    return 0;
  }
  return Fail(WSAEINVAL);
}

hostent* gethostbyname(const char* name) {
  thread_local HostBuffer hb;
  if (!name) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  std::vector<uint32_t> addrs;
  std::string canonical = name;
  uint32_t literal = inet_addr(name);
  if (literal != wsn::kInaddrNone || std::strcmp(name, "255.255.255.255") == 0) {
    addrs.push_back(literal);
  } else if (!*name || IsInvalidDomain(name)) {
    // The reserved domain never resolves; no need to ask a name server.
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int r = ::getaddrinfo(name, nullptr, &hints, &res);
    if (r != 0) {
      WSASetLastError(WinSockErrorFromResolver(r));
      return nullptr;
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET || !p->ai_addr) continue;
      uint32_t a = reinterpret_cast<::sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    if (res && res->ai_canonname) canonical = res->ai_canonname;
    ::freeaddrinfo(res);
    if (addrs.empty()) {
      WSASetLastError(WSANO_DATA);
      return nullptr;
    }
  }
  hb.name = canonical;
  hb.addrs = std::move(addrs);
  hb.list.clear();
  for (auto& a : hb.addrs) hb.list.push_back(reinterpret_cast<char*>(&a));
  hb.list.push_back(nullptr);
  hb.h.h_name = hb.name.data();
  hb.h.h_aliases = hb.aliases;
  hb.h.h_addrtype = static_cast<int16_t>(wsn::kAfInet);
  hb.h.h_length = 4;
  hb.h.h_addr_list = hb.list.data();
  return &hb.h;
}

int gethostname(char* name, int namelen) {
  if (!name || namelen <= 0) return Fail(WSAEFAULT);
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(WinSockErrorFromErrno(errno));
  size_t n = std::strlen(buf);
  if (n + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, buf, n + 1);
  return 0;
}

uint32_t inet_addr(const char* cp) {
  if (!cp || !*cp) return wsn::kInaddrNone;
  for (const char* p = cp; *p; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return wsn::kInaddrNone;
  ::in_addr a{};
  if (!::inet_aton(cp, &a)) return wsn::kInaddrNone;
  return a.s_addr;
}

char* inet_ntoa(in_addr in) {
  thread_local char buf[16];
  unsigned char b[4];
  std::memcpy(b, &in.s_addr, 4);
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

int WSAEventSelect(SOCKET s, Event* hEventObject, int32_t lNetworkEvents) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  st->nonBlocking = true;
  CorePtr core = (hEventObject && (lNetworkEvents & FD_ALL_EVENTS)) ? hEventObject->Core() : nullptr;
  if (st->netCore && st->netCore != core) {
    st->netCore->RemoveSource(st.get());
    st->netCore->WakeWaiters();
  }
  const bool add = core && core != st->netCore;
  st->netCore = core;
  st->mask = core ? (lNetworkEvents & FD_ALL_EVENTS) : 0;
  st->recorded = 0;
  std::fill(std::begin(st->errors), std::end(st->errors), 0);
  st->armed = FD_READ | FD_OOB | FD_ACCEPT | FD_CLOSE | (st->phase == Phase::Connected ? FD_WRITE : 0) |
              (st->phase == Phase::Connecting ? FD_CONNECT : 0);
  if (!core) return 0;
  if (add) core->AddSource(st);
  // A close that already happened is recorded at once, after what is still to read.
  if (st->closeSeen) {
    if (st->Peek() == 1) st->Record(FD_READ, 0);
    st->Record(FD_CLOSE, st->hardError);
  }
  core->WakeWaiters();
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, Event* hEventObject, WSANETWORKEVENTS* lpNetworkEvents) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (!lpNetworkEvents) return Fail(WSAEFAULT);
  st->Refresh();
  lpNetworkEvents->lNetworkEvents = st->recorded;
  for (int i = 0; i < FD_MAX_EVENTS; ++i)
    lpNetworkEvents->iErrorCode[i] = (st->recorded & (1 << i)) ? st->errors[i] : 0;
  const bool grows = (st->armed & st->mask & st->recorded) != 0;
  st->recorded = 0;
  std::fill(std::begin(st->errors), std::end(st->errors), 0);
  // Under the socket's lock, so an event recorded meanwhile cannot lose its signal.
  if (hEventObject) hEventObject->Reset();
  if (grows) st->Changed();
  return 0;
}

int WSARecv(SOCKET s, WSABUF* lpBuffers, uint32_t dwBufferCount, uint32_t* lpNumberOfBytesRecvd, uint32_t* lpFlags,
            WSAOVERLAPPED* lpOverlapped, void* lpCompletionRoutine) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (lpCompletionRoutine || dwBufferCount == 0) return Fail(WSAEINVAL);
  if (!lpBuffers) return Fail(WSAEFAULT);
  const int flags = lpFlags ? static_cast<int>(*lpFlags) : 0;
  const bool connecting = lpOverlapped && st->phase == Phase::Connecting;
  if (!connecting)
    if (int e = ReceiveCheck(*st)) return Fail(e);
  const size_t total = TotalOf(lpBuffers, dwBufferCount);

  if (!lpOverlapped) {
    for (;;) {
      ssize_t n = RecvList(*st, lpBuffers, dwBufferCount, flags);
      int e = errno;
      if (n >= 0) {
        if (n == 0 && total > 0) st->PeerClosed();
        st->AfterReceive();
        if (n == 0 && total > 0 && st->hardError) return Fail(st->hardError);
        if (lpNumberOfBytesRecvd) *lpNumberOfBytesRecvd = static_cast<uint32_t>(n);
        if (lpFlags) *lpFlags = 0;
        return 0;
      }
      st->AfterReceive();
      if (e != EAGAIN) return Fail(RecvError(*st, e));
      if (st->nonBlocking) return Fail(WSAEWOULDBLOCK);
      if (int w = WaitFor(*st, lk, POLLIN, st->rcvTimeout)) return Fail(w);
    }
  }

  if (st->recvOp.active) return Fail(WSAEINPROGRESS);
  if (lpOverlapped->hEvent) lpOverlapped->hEvent->Reset();
  lpOverlapped->Internal = WSA_IO_PENDING;
  lpOverlapped->InternalHigh = 0;
  ssize_t n = -1;
  int e = EAGAIN;
  if (!connecting) {
    n = RecvList(*st, lpBuffers, dwBufferCount, flags);
    e = errno;
    st->AfterReceive();
  }
  if (n == 0 && total > 0 && st->hardError) {
    lpOverlapped->Internal = static_cast<uintptr_t>(st->hardError);
    return Fail(st->hardError);
  }
  if (n >= 0) {
    if (n == 0 && total > 0) st->PeerClosed();
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = static_cast<uintptr_t>(n);
    if (lpNumberOfBytesRecvd) *lpNumberOfBytesRecvd = static_cast<uint32_t>(n);
    if (lpFlags) *lpFlags = 0;
    if (lpOverlapped->hEvent) lpOverlapped->hEvent->Set();
    return 0;
  }
  if (e != EAGAIN) {
    int code = RecvError(*st, e);
    lpOverlapped->Internal = static_cast<uintptr_t>(code);
    return Fail(code);
  }
  PendingOp& op = st->recvOp;
  op.active = true;
  op.ready = false;
  op.ovl = lpOverlapped;
  op.core = lpOverlapped->hEvent ? lpOverlapped->hEvent->Core() : nullptr;
  op.bufs.assign(lpBuffers, lpBuffers + dwBufferCount);
  op.flags = flags;
  op.total = total;
  if (op.core) op.core->AddSource(st);
  st->Changed();
  return Fail(WSA_IO_PENDING);
}

int WSASend(SOCKET s, WSABUF* lpBuffers, uint32_t dwBufferCount, uint32_t* lpNumberOfBytesSent, uint32_t dwFlags,
            WSAOVERLAPPED* lpOverlapped, void* lpCompletionRoutine) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (lpCompletionRoutine || dwBufferCount == 0) return Fail(WSAEINVAL);
  if (!lpBuffers) return Fail(WSAEFAULT);
  if (int e = SendCheck(*st)) return Fail(e);
  const int flags = static_cast<int>(dwFlags);

  if (!lpOverlapped) {
    size_t done = 0, total = 0;
    for (;;) {
      ssize_t n = SendList(*st, lpBuffers, dwBufferCount, done, flags, &total);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        if (done < total && !st->nonBlocking) continue;
        if (done < total) st->Arm(FD_WRITE);
        if (lpNumberOfBytesSent) *lpNumberOfBytesSent = static_cast<uint32_t>(done);
        return 0;
      }
      if (errno != EAGAIN) return Fail(SendError(*st, errno));
      st->Arm(FD_WRITE);
      if (st->nonBlocking) {
        if (done == 0) return Fail(WSAEWOULDBLOCK);
        if (lpNumberOfBytesSent) *lpNumberOfBytesSent = static_cast<uint32_t>(done);
        return 0;
      }
      if (int w = WaitFor(*st, lk, POLLOUT, st->sndTimeout)) return Fail(w);
    }
  }

  if (st->sendOp.active) return Fail(WSAEINPROGRESS);
  if (lpOverlapped->hEvent) lpOverlapped->hEvent->Reset();
  lpOverlapped->Internal = WSA_IO_PENDING;
  lpOverlapped->InternalHigh = 0;
  size_t total = 0;
  ssize_t n = SendList(*st, lpBuffers, dwBufferCount, 0, flags, &total);
  if (n < 0 && errno != EAGAIN) {
    int code = SendError(*st, errno);
    lpOverlapped->Internal = static_cast<uintptr_t>(code);
    return Fail(code);
  }
  const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (done == total) {
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = done;
    if (lpNumberOfBytesSent) *lpNumberOfBytesSent = static_cast<uint32_t>(done);
    if (lpOverlapped->hEvent) lpOverlapped->hEvent->Set();
    return 0;
  }
  st->Arm(FD_WRITE);
  PendingOp& op = st->sendOp;
  op.active = true;
  op.ready = false;
  op.ovl = lpOverlapped;
  op.core = lpOverlapped->hEvent ? lpOverlapped->hEvent->Core() : nullptr;
  op.bufs.assign(lpBuffers, lpBuffers + dwBufferCount);
  op.flags = flags;
  op.done = done;
  op.total = total;
  if (op.core) op.core->AddSource(st);
  st->Changed();
  return Fail(WSA_IO_PENDING);
}

bool WSAGetOverlappedResult(SOCKET s, WSAOVERLAPPED* lpOverlapped, uint32_t* lpcbTransfer, bool fWait,
                            uint32_t* lpdwFlags) {
  FERLO_LOOKUP(st, s, false);
  if (!lpOverlapped) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  const bool isRecv = st->recvOp.active && st->recvOp.ovl == lpOverlapped;
  const bool isSend = !isRecv && st->sendOp.active && st->sendOp.ovl == lpOverlapped;
  if (!isRecv && !isSend) {
    // Completed at once or earlier: the record holds the outcome.
    uintptr_t status = lpOverlapped->Internal;
    if (status == 0) {
      if (lpcbTransfer) *lpcbTransfer = static_cast<uint32_t>(lpOverlapped->InternalHigh);
      if (lpdwFlags) *lpdwFlags = 0;
      return true;
    }
    WSASetLastError(status == static_cast<uintptr_t>(WSA_IO_PENDING) ? WSAEINVAL : static_cast<int>(status));
    return false;
  }
  for (;;) {
    PendingOp& op = isRecv ? st->recvOp : st->sendOp;
    if (!op.active || op.ovl != lpOverlapped) {
      WSASetLastError(WSA_OPERATION_ABORTED);
      return false;
    }
    ssize_t n;
    int e;
    if (isRecv) {
      n = RecvList(*st, op.bufs.data(), op.bufs.size(), op.flags);
      e = errno;
      st->AfterReceive();
      if (n == 0 && op.total > 0 && st->hardError) {
        Abandon(op, *st, st->hardError);
        WSASetLastError(st->hardError);
        return false;
      }
      if (n >= 0) {
        if (n == 0 && op.total > 0) st->PeerClosed();
        Complete(op, *st, static_cast<size_t>(n), lpcbTransfer, lpdwFlags);
        return true;
      }
    } else {
      n = SendList(*st, op.bufs.data(), op.bufs.size(), op.done, op.flags, nullptr);
      e = errno;
      if (n >= 0) {
        op.done += static_cast<size_t>(n);
        if (op.done >= op.total) {
          Complete(op, *st, op.total, lpcbTransfer, lpdwFlags);
          return true;
        }
        e = EAGAIN;
      }
      if (e == EAGAIN) st->Arm(FD_WRITE);
    }
    if (e != EAGAIN && e != EINTR) {
      int code = isRecv ? RecvError(*st, e) : SendError(*st, e);
      Abandon(op, *st, code);
      WSASetLastError(code);
      return false;
    }
    if (e == EINTR) continue;
    if (fWait) {
      if (int w = WaitFor(*st, lk, isRecv ? POLLIN : POLLOUT, 0)) {
        WSASetLastError(w == WSAEINTR ? WSA_OPERATION_ABORTED : w);
        return false;
      }
      continue;
    }
    // Not yet: the event stays quiet until the socket is ready again.
    op.ready = false;
    if (op.core) op.core->Reset();
    st->Changed();
    WSASetLastError(WSA_IO_INCOMPLETE);
    return false;
  }
}

int NativeHandle(SOCKET s) {
  StatePtr st = Handles().Find(s);
  return st ? st->fd : -1;
}

}  // namespace ferlo::platform
