// Priority of the calling thread.
//
// Stands for GetThreadPriority and SetThreadPriority applied to
// GetCurrentThread(), with the Windows priority values of a thread in a
// normal-priority process (THREAD_PRIORITY_IDLE -15, LOWEST -2, BELOW_NORMAL
// -1, NORMAL 0, ABOVE_NORMAL 1, HIGHEST 2, TIME_CRITICAL 15).
//
// On Linux an unprivileged process may lower a thread's scheduling
// priority (raise its nice value) but never raise it back, so a priority
// that the engine lowers for a while and then restores cannot be mapped onto
// the scheduler. This stand-in therefore records the priority per thread
// (normal at thread start) and answers it; it does not change scheduling.
#pragma once
#include <cstdint>

namespace vxos {

constexpr int32_t ThreadPriorityIdle = -15;
constexpr int32_t ThreadPriorityLowest = -2;
constexpr int32_t ThreadPriorityBelowNormal = -1;
constexpr int32_t ThreadPriorityNormal = 0;
constexpr int32_t ThreadPriorityAboveNormal = 1;
constexpr int32_t ThreadPriorityHighest = 2;
constexpr int32_t ThreadPriorityTimeCritical = 15;

// The calling thread's priority.
int32_t GetThreadPriority() noexcept;
// Sets the calling thread's priority; false (last error: invalid parameter)
// for a value other than the seven above.
bool SetThreadPriority(int32_t priority) noexcept;

}  // namespace vxos
