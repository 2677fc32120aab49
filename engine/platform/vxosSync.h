// Kernel synchronisation objects and thread identity.
//
// Stands for the Windows kernel's event objects (CreateEvent, SetEvent,
// ResetEvent, WaitForSingleObject, CloseHandle), critical sections
// (InitializeCriticalSection[AndSpinCount], Enter/Leave/TryEnter/
// DeleteCriticalSection), GetCurrentThreadId and Sleep. Built on the C++
// standard library only (mutex, condition variable, thread):
// - an event is a heap object holding a mutex, a condition variable and a
//   signalled flag; its handle is the object's address. A manual-reset event
//   stays signalled until reset and releases every waiter; an auto-reset
//   event releases one waiter and resets itself in doing so.
// - a critical section is a word that the owner takes with one
//   compare-exchange and gives back with one exchange, re-entrant for its
//   owner, with an optional spin count (that many tries before blocking);
//   threads that find it taken sleep on the word (Linux futex) and the
//   leaving owner wakes one of them. Under ThreadSanitizer it is a recursive
//   mutex instead, so that the sanitizer's lock-order checks see every
//   critical section.
// - thread ids are numbers handed out per thread on first use, starting at
//   1, never 0 and never reused within a process (Windows may reuse ids of
//   ended threads; nothing here relies on reuse).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define VX_OS_MUTEX_CRITICAL_SECTIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_OS_MUTEX_CRITICAL_SECTIONS 1
#endif
#endif

namespace vxos {

// ---- threads ------------------------------------------------------------------
namespace detail {
// Constant-initialised: read in place, without a thread-local init call.
extern constinit thread_local uint32_t t_threadId;
uint32_t AssignThreadId() noexcept;
}  // namespace detail

// Id of the calling thread: non-zero, unique in the process.
inline uint32_t GetCurrentThreadId() noexcept {
  const uint32_t id = detail::t_threadId;
  return id != 0 ? id : detail::AssignThreadId();
}
// Sleep(0) gives up the rest of the time slice; otherwise sleeps ms.
void Sleep(uint32_t ms) noexcept;

// ---- events -------------------------------------------------------------------
class TEvent;
using TEventHandle = TEvent*;

constexpr uint32_t Infinite = 0xFFFFFFFFu;   // INFINITE
constexpr uint32_t WaitObject0 = 0;          // WAIT_OBJECT_0: signalled
constexpr uint32_t WaitTimeout = 0x102;      // WAIT_TIMEOUT
constexpr uint32_t WaitFailed = 0xFFFFFFFFu; // WAIT_FAILED (null handle)

// A new event; never fails short of memory (throws std::bad_alloc).
TEventHandle CreateEvent(bool manualReset, bool initialState);
// Frees the event; nullptr is ignored. No thread may wait on it any more.
void CloseEvent(TEventHandle h) noexcept;
void SetEvent(TEventHandle h) noexcept;
void ResetEvent(TEventHandle h) noexcept;
// Waits up to timeoutMs (Infinite: without limit) for the event; answers
// WaitObject0, WaitTimeout, or WaitFailed for a null handle.
uint32_t WaitForSingleObject(TEventHandle h, uint32_t timeoutMs) noexcept;
// True when the event is signalled now (does not reset an auto-reset event).
bool EventSignalled(TEventHandle h) noexcept;

// ---- critical sections --------------------------------------------------------
// Re-entrant mutual exclusion for threads of one process.
class TCriticalSection {
 public:
  // spinCount: number of tries before the thread blocks (0 = none).
  explicit TCriticalSection(uint32_t spinCount = 0) : spinCount_(spinCount) {}
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

#ifdef VX_OS_MUTEX_CRITICAL_SECTIONS
  void Enter();
  void Leave() { m_.unlock(); }
  bool TryEnter() { return m_.try_lock(); }
#else
  void Enter() {
    const uint32_t self = GetCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {  // only this thread stores its own id
      ++recursion_;
      return;
    }
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      EnterSlow();
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
  }
  void Leave() {
    if (--recursion_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
  }
  bool TryEnter() {
    const uint32_t self = GetCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++recursion_;
      return true;
    }
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
    return true;
  }
#endif
  uint32_t SpinCount() const { return spinCount_; }

 private:
#ifdef VX_OS_MUTEX_CRITICAL_SECTIONS
  std::recursive_mutex m_;
#else
  // The word: free, taken, or taken with (possibly) sleeping threads.
  static constexpr uint32_t kFree = 0, kTaken = 1, kContended = 2;
  void EnterSlow();
  void WakeOne();
  std::atomic<uint32_t> state_{kFree};
  std::atomic<uint32_t> owner_{0};  // id of the holder, 0 when free
  uint32_t recursion_ = 0;          // entries of the holder (written by it only)
#endif
  uint32_t spinCount_;
};

// Whether critical sections with a spin count are available (the optional
// InitializeCriticalSectionAndSpinCount); always true here.
bool CriticalSectionSpinCountAvailable() noexcept;

}  // namespace vxos
