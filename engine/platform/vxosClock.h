// Monotonic millisecond clock of the engine.
//
// Stands for the Windows tick counters (GetTickCount/GetTickCount64 and
// QueryPerformanceCounter): one 64-bit monotonic clock for every deadline,
// time-out and interval in the engine. Tests may install their own source.
#pragma once
#include <cstdint>

namespace vxos {

// Milliseconds since an arbitrary fixed point; never decreases.
uint64_t TickCount64();

// 32-bit view of the same clock (wraps after about 49.7 days).
inline uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

// The same clock read at the system's coarse resolution (a few
// milliseconds at most; never ahead of TickCount64), for the many readings
// where that is precise enough and the fine reading costs too much (a
// deadline set on every call of a scan). Falls back to TickCount64 where
// the system has no such clock; an installed source answers both.
uint64_t CoarseTickCount64();
// Upper bound of how far CoarseTickCount64 may lag behind TickCount64, in
// milliseconds (0 when it is the fine clock).
uint32_t CoarseTickLag();

// High-resolution counter in nanoseconds (stands for QueryPerformanceCounter).
uint64_t PerformanceCounterNs();

// Replaces the clock source; nullptr restores the system clock.
// The function must be thread-safe; it is called from any thread.
using TickSource = uint64_t (*)();
void SetTickSource(TickSource source);

}  // namespace vxos
