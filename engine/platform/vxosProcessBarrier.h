// A memory barrier run on every thread of the process at once.
//
// Lets a rare path (a writer) pay for the ordering a frequent path (a
// reader) would otherwise buy with a locked instruction each time: after
// ProcessBarrier returns, every store a thread of this process made before
// the moment the barrier reached it is visible to the caller, and every load
// that thread makes after that moment sees what the caller stored before
// the call. The frequent path then needs only a compiler barrier between its
// store and its load.
//
// On Linux this is the private expedited process barrier of the kernel,
// registered once per process. Where the kernel lacks it, and in builds
// under ThreadSanitizer (which cannot see such a barrier and would report
// the frequent path's plain accesses as races), ProcessBarrierAvailable
// answers false and callers keep their locked protocol.
#pragma once

namespace vxos {

// True when ProcessBarrier works in this process. The first call registers
// the process; every call answers the same. Thread-safe.
bool ProcessBarrierAvailable() noexcept;

// The barrier (see above). Call only after ProcessBarrierAvailable answered
// true; otherwise it aborts the process.
void ProcessBarrier() noexcept;

}  // namespace vxos
