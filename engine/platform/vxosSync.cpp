// Kernel synchronisation objects and thread identity.
#include "vxosSync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#ifndef VX_OS_MUTEX_CRITICAL_SECTIONS
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vxos {

namespace {
std::atomic<uint32_t> g_nextThreadId{1};
}  // namespace

namespace detail {
constinit thread_local uint32_t t_threadId = 0;

uint32_t AssignThreadId() noexcept {
  uint32_t id;
  do id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  while (id == 0);
  t_threadId = id;
  return id;
}
}  // namespace detail

void Sleep(uint32_t ms) noexcept {
  if (ms == 0) std::this_thread::yield();
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class TEvent {
 public:
  TEvent(bool manual, bool state) : manual_(manual), signalled_(state) {}
  std::mutex m;
  std::condition_variable cv;
  const bool manual_;
  bool signalled_;
};

TEventHandle CreateEvent(bool manualReset, bool initialState) { return new TEvent(manualReset, initialState); }

void CloseEvent(TEventHandle h) noexcept { delete h; }

void SetEvent(TEventHandle h) noexcept {
  if (!h) return;
  // Notify while holding the lock: a waiter that wakes may free the event at
  // once, so nothing may touch it after the lock is released.
  std::lock_guard<std::mutex> g(h->m);
  h->signalled_ = true;
  if (h->manual_) h->cv.notify_all();
  else h->cv.notify_one();
}

void ResetEvent(TEventHandle h) noexcept {
  if (!h) return;
  std::lock_guard<std::mutex> g(h->m);
  h->signalled_ = false;
}

bool EventSignalled(TEventHandle h) noexcept {
  if (!h) return false;
  std::lock_guard<std::mutex> g(h->m);
  return h->signalled_;
}

uint32_t WaitForSingleObject(TEventHandle h, uint32_t timeoutMs) noexcept {
  if (!h) return WaitFailed;
  std::unique_lock<std::mutex> lk(h->m);
  auto ready = [h] { return h->signalled_; };
  if (timeoutMs == Infinite) h->cv.wait(lk, ready);
  else if (!h->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) return WaitTimeout;
  if (!h->manual_) h->signalled_ = false;
  return WaitObject0;
}

#ifdef VX_OS_MUTEX_CRITICAL_SECTIONS
void TCriticalSection::Enter() {
  for (uint32_t i = 0; i < spinCount_; ++i) {
    if (m_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m_.lock();
}
#else
// The word is taken: spin for the given number of tries, then mark it
// contended and sleep on it until a leaving owner hands it over. A thread
// that takes the word after sleeping leaves it marked contended, so its own
// Leave wakes the next sleeper (none is ever left asleep on a free word).
void TCriticalSection::EnterSlow() {
  for (uint32_t i = 0; i < spinCount_; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    uint32_t expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

void TCriticalSection::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

bool CriticalSectionSpinCountAvailable() noexcept { return true; }

}  // namespace vxos
