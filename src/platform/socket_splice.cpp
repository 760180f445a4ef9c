#include "platform/socket_state.h"

#include <fcntl.h>
#include <sys/stat.h>

// Received bytes moved from a socket into a file through a kernel pipe.

namespace ferlo::platform {

using namespace sockets;

namespace {

// Larger pipes move a whole pass per call; where the system refuses (its
// per-user limit), the default pipe still works, in smaller steps.
constexpr int kWantedPipeSize = 1 << 20;

bool Unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ESPIPE || e == EBADF; }

}  // namespace

SocketToFile::SocketToFile() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  ::fcntl(pipe_[1], F_SETPIPE_SZ, kWantedPipeSize);
  const int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<uint32_t>(size) : 65536u;
}

SocketToFile::~SocketToFile() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

int SocketToFile::Receive(SOCKET s, int fileDescriptor, uint32_t count, uint32_t* written) {
  if (written) *written = 0;
  if (!Usable() || fileDescriptor < 0) return Fail(WSAEOPNOTSUPP);
  // Bytes an earlier call left in the pipe go first; the caller takes them.
  if (held_ > 0) return Fail(WSAEOPNOTSUPP);
  {
    FERLO_LOOKUP(st, s, SOCKET_ERROR);
    if (int e = ReceiveCheck(*st)) return Fail(e);
    if (st->recvOp.active) return Fail(WSAEINPROGRESS);
    const size_t want = std::min(count, capacity_);
    ssize_t n;
    do n = ::splice(st->fd, nullptr, pipe_[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (n < 0 && errno == EINTR);
    const int e = errno;
    // As after a receive: FD_READ may be recorded again.
    st->AfterReceive();
    if (n < 0) {
      if (e == EAGAIN) return Fail(WSAEWOULDBLOCK);
      if (Unsupported(e)) return Fail(WSAEOPNOTSUPP);
      return Fail(RecvError(*st, e));
    }
    if (n == 0) {
      if (want > 0) st->PeerClosed();
      if (want > 0 && st->hardError) return Fail(st->hardError);
      return 0;
    }
    held_ = static_cast<uint32_t>(n);
  }
  // The file is written without the socket's lock: a close from another
  // thread need not wait for the disk.
  while (held_ > 0) {
    ssize_t m;
    do m = ::splice(pipe_[0], nullptr, fileDescriptor, nullptr, held_, SPLICE_F_MOVE);
    while (m < 0 && errno == EINTR);
    if (m <= 0) return Fail(WSAEOPNOTSUPP);
    held_ -= static_cast<uint32_t>(m);
    if (written) *written += static_cast<uint32_t>(m);
  }
  return 0;
}

uint32_t SocketToFile::TakeHeld(char* buffer, uint32_t size) {
  uint32_t got = 0;
  while (held_ > 0 && got < size) {
    ssize_t n;
    do n = ::read(pipe_[0], buffer + got, std::min(held_, size - got));
    while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
    held_ -= static_cast<uint32_t>(n);
  }
  return got;
}

bool IsRegularFile(int fileDescriptor) {
  struct stat st {};
  return fileDescriptor >= 0 && ::fstat(fileDescriptor, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ferlo::platform
