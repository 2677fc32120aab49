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
// - a critical section is a recursive mutex (re-entrant for its owner), with
//   an optional spin count: that many try-locks before blocking.
// - thread ids are numbers handed out per thread on first use, starting at
//   1, never 0 and never reused within a process (Windows may reuse ids of
//   ended threads; nothing here relies on reuse).
#pragma once
#include <cstdint>
#include <mutex>

namespace vxos {

// ---- threads ------------------------------------------------------------------
// Id of the calling thread: non-zero, unique in the process.
uint32_t GetCurrentThreadId() noexcept;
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
  // spinCount: number of try-locks before the thread blocks (0 = none).
  explicit TCriticalSection(uint32_t spinCount = 0) : spinCount_(spinCount) {}
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter();
  void Leave() { m_.unlock(); }
  bool TryEnter() { return m_.try_lock(); }
  uint32_t SpinCount() const { return spinCount_; }

 private:
  std::recursive_mutex m_;
  uint32_t spinCount_;
};

// Whether critical sections with a spin count are available (the optional
// InitializeCriticalSectionAndSpinCount); always true here.
bool CriticalSectionSpinCountAvailable() noexcept;

}  // namespace vxos
