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
// How far CoarseTickCount64 lags behind TickCount64 on a ticking kernel, in
// milliseconds: the coarse clock's resolution (0 when it is the fine
// clock). A tickless or virtual machine may let it lag further for a while,
// so this is the usual lag, not a bound.
uint32_t CoarseTickLag();

// High-resolution counter in nanoseconds (stands for QueryPerformanceCounter).
uint64_t PerformanceCounterNs();

// Replaces the clock source; nullptr restores the system clock.
// The function must be thread-safe; it is called from any thread.
using TickSource = uint64_t (*)();
void SetTickSource(TickSource source);

}  // namespace vxos
