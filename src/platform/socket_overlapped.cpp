#include "platform/socket_state.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <time.h>

// Overlapped receive and send: tried at once; when that would block, "pending"
// until the socket is ready and the result is asked for.

namespace ferlo::platform {

using namespace sockets;

namespace {

// The record of an overlapped call before its first attempt: pending, with its
// event reset (free when it is not signalled, the usual case). One transfer of
// each direction at a time.
int BeginOverlapped(const PendingOp& op, WSAOVERLAPPED* ovl) {
  if (op.active) return WSAEINPROGRESS;
  if (ovl->hEvent) ovl->hEvent->Reset();
  ovl->Internal = WSA_IO_PENDING;
  ovl->InternalHigh = 0;
  return 0;
}

// Done at the first attempt: the record holds the count. The event stays
// quiet: the caller has the result and does not wait, and signalling it only to
// reset it on the next pass cost two system calls a pass.
int CompleteAtOnce(WSAOVERLAPPED* ovl, size_t n, uint32_t* bytes, uint32_t* flags) {
  ovl->Internal = 0;
  ovl->InternalHigh = static_cast<uintptr_t>(n);
  if (bytes) *bytes = static_cast<uint32_t>(n);
  if (flags) *flags = 0;
  return 0;
}

int FailOverlapped(WSAOVERLAPPED* ovl, int code) {
  ovl->Internal = static_cast<uintptr_t>(code);
  return Fail(code);
}

// Would block: the transfer waits in op until the socket is ready and the
// result is asked for; the event wakes then. The buffer list is copied.
int Pend(const StatePtr& st, PendingOp& op, WSAOVERLAPPED* ovl, const WSABUF* bufs, uint32_t count, int flags,
         size_t done, size_t total) {
  op.active = true;
  op.ready = false;
  op.ovl = ovl;
  op.core = ovl->hEvent ? ovl->hEvent->Core() : nullptr;
  op.bufs.assign(bufs, bufs + count);
  op.flags = flags;
  op.done = done;
  op.total = total;
  if (op.core) op.core->AddSource(st);
  st->Changed();
  return Fail(WSA_IO_PENDING);
}

}  // namespace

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

  if (int e = BeginOverlapped(st->recvOp, lpOverlapped)) return Fail(e);
  ssize_t n = -1;
  int e = EAGAIN;
  if (!connecting) {
    n = RecvList(*st, lpBuffers, dwBufferCount, flags);
    e = errno;
    st->AfterReceive();
  }
  if (n == 0 && total > 0 && st->hardError) return FailOverlapped(lpOverlapped, st->hardError);
  if (n >= 0) {
    if (n == 0 && total > 0) st->PeerClosed();
    return CompleteAtOnce(lpOverlapped, static_cast<size_t>(n), lpNumberOfBytesRecvd, lpFlags);
  }
  if (e != EAGAIN) return FailOverlapped(lpOverlapped, RecvError(*st, e));
  return Pend(st, st->recvOp, lpOverlapped, lpBuffers, dwBufferCount, flags, 0, total);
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

  if (int e = BeginOverlapped(st->sendOp, lpOverlapped)) return Fail(e);
  size_t total = 0;
  ssize_t n = SendList(*st, lpBuffers, dwBufferCount, 0, flags, &total);
  if (n < 0 && errno != EAGAIN) return FailOverlapped(lpOverlapped, SendError(*st, errno));
  const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (done == total) return CompleteAtOnce(lpOverlapped, done, lpNumberOfBytesSent, nullptr);
  st->Arm(FD_WRITE);
  return Pend(st, st->sendOp, lpOverlapped, lpBuffers, dwBufferCount, flags, done, total);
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

namespace {

// sendfile has no MSG_NOSIGNAL: SIGPIPE stays blocked on threads that use it,
// and one raised by a peer's close is taken off again.
void BlockSigPipeOnThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void DropPendingSigPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

int TransmitFileChunk(SOCKET s, int fileDescriptor, uint32_t count, uint32_t* sent) {
  FERLO_LOOKUP(st, s, SOCKET_ERROR);
  if (int e = SendCheck(*st)) return Fail(e);
  if (fileDescriptor < 0) return Fail(WSAEINVAL);
  BlockSigPipeOnThisThread();
  ssize_t n;
  do n = ::sendfile(st->fd, fileDescriptor, nullptr, count); while (n < 0 && errno == EINTR);
  if (n >= 0) {
    if (sent) *sent = static_cast<uint32_t>(n);
    return 0;
  }
  const int e = errno;
  if (e == EAGAIN) {
    st->Arm(FD_WRITE);
    return Fail(WSAEWOULDBLOCK);
  }
  if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ESPIPE || e == EBADF) return Fail(WSAEOPNOTSUPP);
  if (e == EPIPE) DropPendingSigPipe();
  return Fail(SendError(*st, e));
}

}  // namespace ferlo::platform
