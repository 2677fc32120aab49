// Per-thread operation deadline, abort flag and delayed priority change.
#include "vxsrTimeoutHandling.h"

#include "vxllSync.h"
#include "vxosClock.h"
#include "vxosThreadPriority.h"
#include "vxsdServerEngine.h"

namespace {

// The calling thread's record (see the header's invariants).
struct TvxThreadTimeoutRecord {
  uint64_t Deadline = 0;
  uint32_t PendingTimeout = 0;  // the time-out while Deadline is kPendingDeadline (1a)
  int32_t SuspendCount = 0;
  uint64_t LastActivitySignal = 0;
  bool Abort = false;  // written by other threads through its address
  int32_t PriorityNesting = 0;
  bool PriorityArmed = false;
  uint64_t PriorityDue = 0;
  int32_t SavedPriority = vxNoSavedPriority;
  int32_t TargetPriority = 0;
};

thread_local TvxThreadTimeoutRecord t_record;

// Deadline of a long time-out not yet fixed (1a). A real deadline is a
// reading of the millisecond clock plus at most 2^32 and never gets here.
constexpr uint64_t kPendingDeadline = UINT64_MAX;

// The deadline in ticks, a pending one fixed at `now` first (1a).
uint64_t FixedDeadline(TvxThreadTimeoutRecord& r, uint64_t now) {
  if (r.Deadline == kPendingDeadline) {
    uint64_t deadline = now + r.PendingTimeout;
    // The clock is 64 bits wide: a real deadline may fall on the value that
    // means "none"; move it by one tick.
    if (deadline == vxNoDeadline) ++deadline;
    r.Deadline = deadline;
  }
  return r.Deadline;
}

bool Aborted(const TvxThreadTimeoutRecord& r) { return __atomic_load_n(&r.Abort, __ATOMIC_ACQUIRE); }

void ApplyDuePriorityChange(TvxThreadTimeoutRecord& r, uint64_t now) {
  if (!r.PriorityArmed || r.PriorityDue >= now) return;
  r.PriorityArmed = false;
  r.SavedPriority = vxos::GetThreadPriority();
  vxos::SetThreadPriority(r.TargetPriority);
}

[[noreturn]] void RaiseTimeout() { throw EvxServerException::CreateCode(vxec::Timeout); }

}  // namespace

void vxSetDeadline(uint32_t timeout, bool force) {
  TvxThreadTimeoutRecord& r = t_record;
  if (!force && r.SuspendCount > 0) return;
  if (timeout == 0) {
    r.Deadline = vxNoDeadline;
    return;
  }
  // 1a: a long time-out waits for the first check to read the clock.
  if (timeout >= vxLazyDeadlineFrom) {
    r.PendingTimeout = timeout;
    r.Deadline = kPendingDeadline;
    return;
  }
  uint64_t deadline = vxos::TickCount64() + timeout;
  if (deadline == vxNoDeadline) ++deadline;  // as in FixedDeadline
  r.Deadline = deadline;
}

void vxCheckTimeout() {
  TvxThreadTimeoutRecord& r = t_record;
  uint64_t now = vxos::TickCount64();
  if (r.LastActivitySignal + vxActivitySignalInterval < now) {
    vxSignalThreadActivity();
    now = vxos::TickCount64();
    r.LastActivitySignal = now;
  } else if (r.LastActivitySignal > now) {
    r.LastActivitySignal = now;
  }
  if (Aborted(r)) RaiseTimeout();
  const uint64_t deadline = FixedDeadline(r, now);  // 1a
  if (deadline != vxNoDeadline && (deadline < now || deadline - now < vxDeadlineMargin)) RaiseTimeout();
  ApplyDuePriorityChange(r, now);
}

uint32_t vxRemainingTime() {
  TvxThreadTimeoutRecord& r = t_record;
  if (Aborted(r)) return 1;
  if (r.Deadline == vxNoDeadline || r.Deadline == 0) return 0;
  const uint64_t now = vxos::TickCount64();
  const uint64_t deadline = FixedDeadline(r, now);  // 1a
  // A deadline reached this very tick is passed too: 0 would mean "no limit".
  if (deadline <= now) return 1;
  const uint64_t left = deadline - now;
  const uint32_t result = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
  if (result > 1) ApplyDuePriorityChange(r, now);
  return result;
}

uint32_t vxGetDeadline() {
  TvxThreadTimeoutRecord& r = t_record;
  if (r.Deadline == kPendingDeadline) FixedDeadline(r, vxos::TickCount64());  // 1a
  return static_cast<uint32_t>(r.Deadline);
}

void vxSuspendTimeouts() { ++t_record.SuspendCount; }

void vxResumeTimeouts() { --t_record.SuspendCount; }

bool* vxThreadAbortFlag() { return &t_record.Abort; }

void vxPriorityBoostEnter(uint32_t delay, int32_t priority) {
  TvxThreadTimeoutRecord& r = t_record;
  if (++r.PriorityNesting != 1) return;
  r.SavedPriority = vxNoSavedPriority;
  if (delay != 0 && delay != 0xFFFFFFFFu) {
    r.PriorityArmed = true;
    r.PriorityDue = vxos::TickCount64() + delay;
    r.TargetPriority = priority;
  } else {
    r.PriorityArmed = false;
    r.PriorityDue = 0;
    r.TargetPriority = 0;
  }
}

void vxPriorityBoostLeave() {
  TvxThreadTimeoutRecord& r = t_record;
  if (r.PriorityNesting <= 0) return;
  if (--r.PriorityNesting > 0) return;
  if (!r.PriorityArmed && r.SavedPriority != vxNoSavedPriority) vxos::SetThreadPriority(r.SavedPriority);
  r.PriorityNesting = 0;
  r.PriorityArmed = false;
  r.PriorityDue = 0;
  r.SavedPriority = vxNoSavedPriority;
  r.TargetPriority = 0;
}

void vxsrTimeoutHandlingStartup() {
  vxSuspendTimeoutsHook = vxSuspendTimeouts;
  vxResumeTimeoutsHook = vxResumeTimeouts;
  vxThreadAbortFlagHook = vxThreadAbortFlag;
}

void vxsrTimeoutHandlingShutdown() {
  vxSuspendTimeoutsHook = vxDefaultTimeoutsHook;
  vxResumeTimeoutsHook = vxDefaultTimeoutsHook;
  vxThreadAbortFlagHook = vxDefaultThreadAbortFlagHook;
}
