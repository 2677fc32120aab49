// Per-thread operation deadline, abort flag and delayed priority change.
//
// Every thread that runs engine work keeps one record in thread-local
// storage. A public server operation sets the deadline from the time-out of
// the object it is called on; long loops call vxCheckTimeout, which ends the
// operation with EvxServerException 15461 once the deadline is (nearly)
// reached or the thread's abort flag is set; bounded waits ask
// vxRemainingTime how long they may wait.
//
// Invariants:
// 1. Deadlines are ticks of the engine's monotonic clock (vxos::TickCount64),
//    computed in 64 bits. vxNoDeadline (0xFFFFFFFF) means none; 0 is the
//    value of a thread that never set one (its checks raise at once, so
//    every thread that runs checks sets its deadline first).
// 1a. A time-out of vxLazyDeadlineFrom ms or more is not turned into a
//    deadline by vxSetDeadline (it runs on every public call, a scan's steps
//    included, and reads no clock for such a time-out): the record keeps it
//    pending, and the operation's first vxCheckTimeout, vxRemainingTime or
//    vxGetDeadline fixes the deadline at the fine clock's now + time-out. So
//    an operation has its whole time-out from the first point where the
//    deadline can matter (a check or a wait), and work before that point is
//    not counted; a long time-out is never shortened. Shorter time-outs read
//    the fine clock at once and stay exact. A pending time-out is replaced
//    as a deadline would be (4).
// 2. A deadline less than vxDeadlineMargin (10) ms away counts as reached.
// 3. vxRemainingTime answers 0 only for "no deadline"; a reached deadline or
//    a set abort flag answers 1, so a wait bounded by it ends at once and
//    the caller's next check raises.
// 4. While the suspension count is above 0, only a forced vxSetDeadline
//    changes the deadline: nested public operations keep the outer one.
// 5. The abort flag is written by other threads only, through the address
//    that a session lock keeps while this thread is inside it (atomic byte
//    stores); nothing here clears it.
// 6. A priority change is armed only by the outermost vxPriorityBoostEnter
//    and applied at most once, by the first check or remaining-time call
//    after its due tick; the outermost vxPriorityBoostLeave restores the
//    saved priority only when the change was applied.
// 7. The unit's start-up installs vxSuspendTimeouts, vxResumeTimeouts and
//    vxThreadAbortFlag into the dictionary layer's hooks; shut-down puts the
//    defaults back.
#pragma once
#include <cstdint>

// "No deadline" (the deadline of a time-out of 0).
constexpr uint64_t vxNoDeadline = 0xFFFFFFFFu;
// Time-outs from which the deadline is fixed at the first check (1a).
constexpr uint32_t vxLazyDeadlineFrom = 1000;
// A deadline closer than this counts as reached.
constexpr uint64_t vxDeadlineMargin = 10;
// Checks call the thread's activity callback at most once per this many ms.
constexpr uint64_t vxActivitySignalInterval = 1000;
// Saved priority meaning "nothing saved".
constexpr int32_t vxNoSavedPriority = INT32_MIN;

// Sets the calling thread's deadline to now + timeout ms (timeout 0: no
// deadline; a long time-out is fixed at the first check, 1a). Does nothing
// while timeouts are suspended unless `force`.
void vxSetDeadline(uint32_t timeout, bool force);
// Raises EvxServerException 15461 when the abort flag is set or the
// deadline is less than 10 ms away. Calls the thread's activity callback at
// most once per second and applies a due priority change.
void vxCheckTimeout();
// 0: no deadline; 1: reached or aborted; else the ms left. Applies a due
// priority change when the answer is above 1.
uint32_t vxRemainingTime();
// The low 32 bits of the deadline tick (fixing a pending one, 1a).
uint32_t vxGetDeadline();
// Nested public operations: bracket them, resume in a finally part.
void vxSuspendTimeouts();
void vxResumeTimeouts();
// The address of the calling thread's abort flag (valid for the thread's life).
bool* vxThreadAbortFlag();
// Outermost call: arms a change to `priority` applied after `delay` ms
// (a delay of 0 or 0xFFFFFFFF arms nothing). Inner calls only count.
void vxPriorityBoostEnter(uint32_t delay, int32_t priority);
// Outermost call: restores the priority saved when the change was applied
// and disarms; inner calls only count. A Leave without Enter does nothing.
void vxPriorityBoostLeave();

// Unit start-up and shut-down (vxStorageStartup / vxShutdown).
void vxsrTimeoutHandlingStartup();
void vxsrTimeoutHandlingShutdown();
