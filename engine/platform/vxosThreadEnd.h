// Routines run when a thread ends, armed without allocating.
//
// Stands for the thread-detach notification a module receives when one of
// the process's threads ends. A TvxThreadEnd names one routine; a thread
// arms it with a value, and when that thread ends the routine runs with the
// value, after the thread's C++ thread-local objects are destroyed (frees
// made by their destructors still find the thread's state). An unarmed
// thread runs nothing.
//
// On Linux this is a pthread key. A thread-local object with a destructor
// would do the same, but the C library allocates the record of such an
// object through the process's allocator at the thread's first use; the
// memory manager arms its thread-end routines on a thread's first
// allocation, which so stays clear of whatever allocator the process runs.
// The key is made at the first arming (a record may live in static storage
// before any constructor runs: constinit) and deleted when the record is
// destroyed (at exit or when the module is unloaded): threads still running
// then end without the routine. The main thread's routine runs only when it
// ends through pthread_exit, not at exit.
#pragma once
#include <pthread.h>

#include <atomic>

namespace vxos {

class TvxThreadEnd {
 public:
  using TvxProc = void (*)(void* value);
  constexpr explicit TvxThreadEnd(TvxProc proc) noexcept : proc_(proc) {}
  ~TvxThreadEnd();
  TvxThreadEnd(const TvxThreadEnd&) = delete;
  TvxThreadEnd& operator=(const TvxThreadEnd&) = delete;

  // The calling thread runs the routine with `value` (not null) when it
  // ends; arming again replaces the value. False when no key can be made
  // (the routine will not run).
  bool Arm(void* value) noexcept;
  // The calling thread ends without the routine.
  void Disarm() noexcept;

 private:
  bool teMake() noexcept;

  TvxProc proc_;
  std::atomic<int> state_{0};  // 0 no key, 1 being made, 2 made, 3 cannot be made
  pthread_key_t key_{};
};

}  // namespace vxos
