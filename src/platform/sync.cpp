#include "platform/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/system.h"

namespace ferlo::platform {

Event::Event(bool manualReset, bool initialState) : manual_(manualReset) {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error("eventfd failed");
  if (initialState) Set();
}

Event::~Event() { close(fd_); }

void Event::Set() {
  std::lock_guard<std::mutex> g(m_);
  if (signalled_) return;
  uint64_t one = 1;
  ssize_t r;
  do r = write(fd_, &one, sizeof one); while (r < 0 && errno == EINTR);
  signalled_ = true;
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(m_);
  if (!signalled_) return;
  uint64_t v;
  ssize_t r;
  do r = read(fd_, &v, sizeof v); while (r < 0 && errno == EINTR);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> g(m_);
  return signalled_;
}

bool Event::TryAcquire() {
  std::lock_guard<std::mutex> g(m_);
  if (!signalled_) return false;
  if (!manual_) {
    uint64_t v;
    ssize_t r;
    do r = read(fd_, &v, sizeof v); while (r < 0 && errno == EINTR);
    signalled_ = false;
  }
  return true;
}

bool Event::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

uint32_t WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs) {
  const uint32_t start = GetTickCount();
  std::vector<pollfd> fds(events.size());
  for (;;) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i]->TryAcquire()) return static_cast<uint32_t>(i);
    int wait = -1;
    if (timeoutMs != kInfinite) {
      uint32_t elapsed = GetTickCount() - start;
      if (elapsed >= timeoutMs) return kWaitTimeout;
      wait = static_cast<int>(timeoutMs - elapsed);
    }
    for (size_t i = 0; i < events.size(); ++i) fds[i] = {events[i]->Fd(), POLLIN, 0};
    int r = poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno != EINTR) return kWaitFailed;
    // Another waiter may take an auto-reset signal first; then wait again.
  }
}

}  // namespace ferlo::platform
