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

// High-resolution counter in nanoseconds (stands for QueryPerformanceCounter).
uint64_t PerformanceCounterNs();

// Replaces the clock source; nullptr restores the system clock.
// The function must be thread-safe; it is called from any thread.
using TickSource = uint64_t (*)();
void SetTickSource(TickSource source);

}  // namespace vxos
