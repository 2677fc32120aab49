// Padlocks, events, the thread-safe pointer stack, the process-wide event
// pool and the per-thread activity callback.
//
// Mapping of the Windows objects (see vxosSync.h):
// - TvxPadlock holds one critical section (vxos::TCriticalSection, a
//   re-entrant mutex with an optional spin count).
// - TvxEvent holds one auto-reset event handle (vxos::TEventHandle) taken
//   from the event pool; time-outs are in milliseconds, 0 meaning "wait
//   without limit".
// - The event pool keeps spare auto-reset, non-signalled event handles on a
//   TvxThreadSafeStack so that events are recycled, not created per use.
//
// The thread-safe stack keeps pointers in 16-byte nodes (link, pointer)
// carved from 4096-byte pages: the first node-sized slot of a page links the
// page into the pages list, the other 255 slots are nodes. Pages, spare
// nodes and stacked nodes live on three lock-free heads (TvxLifoHead); nodes
// and pages are never given back before the stack is destroyed, so a racing
// pop may always read a node's link (see vxllLockedFuncs.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "vxllExceptions.h"
#include "vxllLockedFuncs.h"
#include "vxllObjects.h"
#include "vxosSync.h"

VX_DECLARE_EXCEPTION(EvxSyncException, EvxBaseException);

// ---- checked builds -------------------------------------------------------------------
// Builds without NDEBUG and builds with VX_CHECK_INVARIANTS (the test builds
// define it for every library they link) check invariants as they run:
// VX_ASSERT_HELD checks a method's "padlock held by the caller" contract
// against the owner the padlock records. Release builds check nothing.
#if !defined(NDEBUG) || defined(VX_CHECK_INVARIANTS)
#define VX_INVARIANTS_CHECKED 1
#else
#define VX_INVARIANTS_CHECKED 0
#endif

// Reports a broken invariant (file, line, what) on stderr and aborts: the
// step that broke it fails, not a later one.
[[noreturn]] void vxInvariantBroken(const char* file, int line, const char* what) noexcept;

#if VX_INVARIANTS_CHECKED
// Aborts unless the calling thread holds `padlock` (a TvxPadlock).
#define VX_ASSERT_HELD(padlock)                                                              \
  do {                                                                                       \
    if (!(padlock).IsHeldByCurrentThread())                                                  \
      vxInvariantBroken(__FILE__, __LINE__, "padlock " #padlock " not held by this thread"); \
  } while (0)
// Aborts unless `condition` holds.
#define VX_ASSERT_INVARIANT(condition) \
  do {                                 \
    if (!(condition)) vxInvariantBroken(__FILE__, __LINE__, #condition); \
  } while (0)
#else
#define VX_ASSERT_HELD(padlock) ((void)0)
#define VX_ASSERT_INVARIANT(condition) ((void)0)
#endif

// ---- padlock ----------------------------------------------------------------------
// Plain mutual exclusion, re-entrant for the owning thread; it knows its
// owner (IsHeldByCurrentThread). The layout is the same in every build, so
// that units built with and without checks agree on it.
class TvxPadlock : public TvxObject {
  VX_CLASS_INFO(TvxPadlock, TvxObject)
 public:
  // spin: spin 4000 times before blocking when the system offers spinning
  // critical sections; otherwise (or false) a plain critical section.
  explicit TvxPadlock(bool spin = false);
  TvxPadlock(const TvxPadlock&) = delete;
  TvxPadlock& operator=(const TvxPadlock&) = delete;

  void Lock() {
    cs_.Enter();
    // Only the holder writes the owner; another thread reading it sees 0 or
    // a different id, never its own.
    if (depth_++ == 0) owner_.store(vxos::GetCurrentThreadId(), std::memory_order_relaxed);
  }
  void Unlock() {
    if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
    cs_.Leave();
  }
  // Does the calling thread hold the padlock (at any depth)?
  bool IsHeldByCurrentThread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == vxos::GetCurrentThreadId();
  }
  uint32_t SpinCount() const { return cs_.SpinCount(); }

  // Installs a new padlock into `variable` when it is null (any thread may
  // come first; exactly one padlock is installed, a loser frees its own) and
  // locks the installed padlock, which it answers. The variable owns it.
  static TvxPadlock* CreateAndLock(TvxPadlock*& variable, bool spin = false);

 private:
  vxos::TCriticalSection cs_;
  std::atomic<uint32_t> owner_{0};  // thread id of the holder, 0 when free
  int32_t depth_ = 0;               // entries of the holder (written by it only)
};

// ---- padlock guard --------------------------------------------------------------------
// Holds a padlock for its scope: the one guard of the engine's padlocks.
class TvxPadlockGuard {
 public:
  explicit TvxPadlockGuard(TvxPadlock& padlock) : padlock_(padlock) { padlock_.Lock(); }
  // Takes over a padlock the caller has locked already (CreateAndLock).
  struct Adopt {};
  TvxPadlockGuard(TvxPadlock& padlock, Adopt) : padlock_(padlock) {}
  ~TvxPadlockGuard() { padlock_.Unlock(); }
  TvxPadlockGuard(const TvxPadlockGuard&) = delete;
  TvxPadlockGuard& operator=(const TvxPadlockGuard&) = delete;

 private:
  TvxPadlock& padlock_;
};

// ---- thread-safe stack of pointers --------------------------------------------------
class TvxThreadSafeStack : public TvxObject {
  VX_CLASS_INFO(TvxThreadSafeStack, TvxObject)
 public:
  // Size of a node page and the nodes it yields.
  static constexpr int PageSize = 4096;
  static constexpr int NodesPerPage = PageSize / (2 * sizeof(void*)) - 1;

  TvxThreadSafeStack();
  ~TvxThreadSafeStack() override;
  TvxThreadSafeStack(const TvxThreadSafeStack&) = delete;
  TvxThreadSafeStack& operator=(const TvxThreadSafeStack&) = delete;

  // Stacks p (nullptr may be stacked but then reads back as "empty").
  void Push(void* p);
  // The newest pointer, nullptr when empty.
  void* Pop() noexcept;
  int32_t Count() const noexcept { return __atomic_load_n(&count_, __ATOMIC_ACQUIRE); }
  // Number of node pages taken so far (for inspection).
  int32_t PageCount() const noexcept { return __atomic_load_n(&pageCount_, __ATOMIC_ACQUIRE); }

 private:
  void tssCarvePage();

  int32_t count_ = 0;
  int32_t pageCount_ = 0;
  TvxLifoHead pages_;  // node pages, linked through their first word
  TvxLifoHead free_;   // spare nodes
  TvxLifoHead stack_;  // stacked nodes, newest first
};

// ---- event pool ---------------------------------------------------------------------
// Spare auto-reset event handles. Owns the handles it keeps.
class TvxEventPool : public TvxObject {
  VX_CLASS_INFO(TvxEventPool, TvxObject)
 public:
  // Creates initialCount new auto-reset, non-signalled events.
  TvxEventPool(int32_t initialCount, int32_t retainLimit);
  // Closes every spare handle.
  ~TvxEventPool() override;

  // A spare handle, or a new auto-reset, non-signalled event when none is
  // left. The caller owns it until ReleaseEvent.
  vxos::TEventHandle AcquireEvent();
  // Takes a handle back (no limit is applied here).
  void ReleaseEvent(vxos::TEventHandle h);
  // Closes spare handles while more than the retain limit are kept.
  void Trim();
  int32_t SpareCount() const noexcept { return stack_->Count(); }
  int32_t RetainLimit() const noexcept { return __atomic_load_n(&retainLimit_, __ATOMIC_ACQUIRE); }

 private:
  TvxThreadSafeStack* stack_;
  int32_t retainLimit_;
};

// The process-wide pool (250 events, retain limit 2500), present between the
// synchronisation unit's start-up and shut-down; nullptr otherwise.
TvxEventPool* vxGetEventPool() noexcept;
constexpr int32_t vxEventPoolInitialCount = 250;
constexpr int32_t vxEventPoolRetainLimit = 2500;

// ---- event ------------------------------------------------------------------------
// One auto-reset event.
class TvxEvent : public TvxObject {
  VX_CLASS_INFO(TvxEvent, TvxObject)
 public:
  // Takes a handle from the process-wide pool and resets it; without a pool
  // creates a new auto-reset, non-signalled event.
  TvxEvent();
  // Gives the handle back to the pool, or closes it when there is no pool.
  ~TvxEvent() override;
  TvxEvent(const TvxEvent&) = delete;
  TvxEvent& operator=(const TvxEvent&) = delete;

  // Waits until signalled (timeoutMs 0: without limit). A time-out raises
  // EvxSyncException 15461; a failed wait raises the OS error 11047.
  void WaitFor(uint32_t timeoutMs);
  // Waits (0: without limit) and answers the raw wait result
  // (vxos::WaitObject0, WaitTimeout or WaitFailed) without raising.
  uint32_t WaitForResult(uint32_t timeoutMs) noexcept;
  void SignalEvent() noexcept { vxos::SetEvent(handle_); }
  vxos::TEventHandle Handle() const noexcept { return handle_; }

 private:
  vxos::TEventHandle handle_;
};

// ---- per-thread activity callback ------------------------------------------------------
// Stored per thread, empty at thread start. Long operations call
// vxSignalThreadActivity at their deadline checks.
using TvxThreadActivityCallback = std::function<void()>;
void vxSetThreadActivityCallback(TvxThreadActivityCallback callback);
void vxClearThreadActivityCallback() noexcept;
void vxSignalThreadActivity();

// ---- unit start-up -------------------------------------------------------------------------
// Binds the optional spinning critical sections and creates the event pool.
void vxllSyncInit();
// Frees the event pool; events destroyed afterwards close their handles.
void vxllSyncFini();
