// Kernel synchronisation objects and thread identity.
#include "vxosSync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace vxos {

namespace {
std::atomic<uint32_t> g_nextThreadId{1};
thread_local uint32_t t_threadId = 0;
}  // namespace

uint32_t GetCurrentThreadId() noexcept {
  uint32_t id = t_threadId;
  if (id == 0) {
    do id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    while (id == 0);
    t_threadId = id;
  }
  return id;
}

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

void TCriticalSection::Enter() {
  for (uint32_t i = 0; i < spinCount_; ++i) {
    if (m_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m_.lock();
}

bool CriticalSectionSpinCountAvailable() noexcept { return true; }

}  // namespace vxos
