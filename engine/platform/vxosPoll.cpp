// Poll sets: epoll with an eventfd for posted items and a timerfd for the tick.
#include "vxosPoll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vxos {

TPollSet::TPollSet() noexcept {
  poll_ = epoll_create1(EPOLL_CLOEXEC);
  // Semaphore mode: each read takes one posted item.
  posted_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  tick_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (!Valid()) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = &posted_;
  const bool ok = epoll_ctl(poll_, EPOLL_CTL_ADD, posted_, &e) == 0;
  e.data.ptr = &tick_;
  if (!ok || epoll_ctl(poll_, EPOLL_CTL_ADD, tick_, &e) != 0) {
    const int err = errno;
    close(poll_);
    poll_ = -1;
    errno = err;
  }
}

TPollSet::~TPollSet() {
  const int fds[] = {poll_, posted_, tick_};
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

bool TPollSet::Watch(int fd, void* key, bool first) noexcept {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  e.data.ptr = key;
  return epoll_ctl(poll_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e) == 0;
}

void TPollSet::Post() noexcept {
  const uint64_t one = 1;
  while (write(posted_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool TPollSet::SetTick(uint32_t ms) noexcept {
  itimerspec t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  t.it_interval = t.it_value;
  return timerfd_settime(tick_, 0, &t, nullptr) == 0;
}

TPollEvent TPollSet::Wait(void*& key, uint32_t timeoutMs) noexcept {
  key = nullptr;
  const int timeout = timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : timeoutMs);
  for (;;) {
    epoll_event e{};
    const int n = epoll_wait(poll_, &e, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TPollEvent::Failed;
    }
    if (n == 0) return TPollEvent::Timeout;
    if (e.data.ptr == &posted_ || e.data.ptr == &tick_) {
      // Several waiters may see the same readiness; the read decides whose
      // it is, the others wait on.
      uint64_t value = 0;
      const int fd = e.data.ptr == &posted_ ? posted_ : tick_;
      if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value))
        return fd == posted_ ? TPollEvent::Posted : TPollEvent::Tick;
      continue;
    }
    key = e.data.ptr;
    return TPollEvent::Ready;
  }
}

}  // namespace vxos
