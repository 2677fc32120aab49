// Assembly of the engine's memory manager: the entry table, the optional
// hook library and the maintenance thread.
//
// The entry table publishes the allocation core and the block managers to
// every module of the process (see vxllMemoryManager.h for the sharing).
// Its routine entries are addresses of routines of the module that built
// it; with a hook library some of them are wrappers that call the hooks
// around the direct implementations.
//
// Life of the process's manager:
//   made       on first use (vxStartMemoryManager: lazily from the first
//              allocation, or from the sharing unit at start-up);
//   maintained while its reference count (AddRef/Release entries) is above
//              0: the maintenance thread runs;
//   quiet      when the count falls back to 0: the thread is stopped (within
//              1000 ms), the pools compacted, free blocks and cached regions
//              given back. Its structures stay, so that blocks allocated
//              before start-up or freed after shut-down remain valid; the
//              next AddRef starts the thread again.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vxmmAllocCore.h"
#include "vxmmBlockManagerBase.h"

// ---- entry table -------------------------------------------------------------------
// 34 pointer-sized words, in this order.
struct TvxMemoryManagerEntries {
  void* (*GetMem)(std::size_t size);                     // 0: pointer or null
  int (*FreeMem)(void* p);                               // 1: 0 = done, non-zero = refused
  void* (*ReallocMem)(void* p, std::size_t size);        // 2: pointer or null; null p raises invalid pointer
  uintptr_t (*GetPool)(std::size_t itemSize);            // 3: pool handle (item size + 500)
  std::size_t (*GetAllocSize)(void* p);                  // 4: usable size, 0 when not a live block
  void (*GetStatistics)(TvxMemoryStatistics* s);         // 5
  TvxBlockClass* CommittedClasses[5];                    // 6-10: 4 to 64 KB
  void* ZeroPage;                                        // 11: 64 KB of read-only zeros
  TvxBlockClass* PhysicalClasses[5];                     // 12-16
  void* (*CommittedBlockAlloc)(TvxBlockClass* c);        // 17
  bool (*CommittedBlockDispose)(TvxBlockClass* c, void* block);  // 18
  void* (*PhysicalBlockAlloc)(TvxBlockClass* c);         // 19
  bool (*PhysicalBlockDispose)(TvxBlockClass* c, void* block);   // 20
  void* (*PoolAlloc)(uintptr_t pool);                    // 21: GetMem of the handle's value
  int (*PoolDispose)(uintptr_t pool, void* p);           // 22: FreeMem result
  intptr_t PhysicalMemoryAvailable;                      // 23: 0 or -1; always 0 here
  void* (*BlockPoolAlloc)(int classIndex);               // 24: committed block or null
  bool (*BlockPoolDispose)(void* block);                 // 25
  void* (*BlockPoolMap)(uintptr_t handle);               // 26: the handle itself
  bool (*BlockPoolUnmap)(uintptr_t handle, void* address);  // 27: true when equal
  void* (*RegionAlloc)();                                // 28: committed 4 MB region or null
  bool (*RegionRelease)(void* region);                   // 29: into the committed cache
  void* Reserved[2];                                     // 30, 31: zero
  int32_t (*AddRef)();                                   // 32: new reference count
  int32_t (*Release)();                                  // 33: new count; 0 quiets the manager
};
static_assert(sizeof(TvxMemoryManagerEntries) == 34 * sizeof(void*));

// ---- hook library --------------------------------------------------------------------
// A hook library exports these 16 routines (C linkage). Arguments passed by
// address give the hook the variable itself, which it may change.
extern "C" {
using TvxHookSizeRef = void (*)(std::size_t* size);                      // BeforeGetMem, BeforeGetPool
using TvxHookSizeResult = void (*)(std::size_t size, void** result);     // AfterGetMem, AfterReallocMem
using TvxHookPointerRef = void (*)(void** p);                            // BeforeFreeMem, BeforeGetAllocSize, BeforeMemoryPoolDispose
using TvxHookPointerSizeRef = void (*)(void** p, std::size_t* size);     // BeforeReallocMem
using TvxHookAllocSize = void (*)(void* p, std::size_t* result);         // AfterGetAllocSize
using TvxHookBlock = void (*)(void* block);                              // block-pool alloc/dispose hooks
using TvxHookPoolResult = void (*)(uintptr_t pool, void** result);       // AfterMemoryPoolAlloc
}

struct TvxMemoryManagerHooks {
  TvxHookSizeRef BeforeGetMem = nullptr;
  TvxHookSizeResult AfterGetMem = nullptr;
  TvxHookPointerRef BeforeFreeMem = nullptr;
  TvxHookPointerSizeRef BeforeReallocMem = nullptr;
  TvxHookSizeResult AfterReallocMem = nullptr;
  TvxHookPointerRef BeforeGetAllocSize = nullptr;
  TvxHookAllocSize AfterGetAllocSize = nullptr;
  TvxHookBlock AfterBlockPoolCommittedAlloc = nullptr;
  TvxHookBlock BeforeBlockPoolCommittedDispose = nullptr;
  TvxHookBlock AfterBlockPoolCommittedLargeAlloc = nullptr;      // never called
  TvxHookBlock BeforeBlockPoolCommittedLargeDispose = nullptr;   // never called
  TvxHookBlock AfterBlockPoolPhysicalAlloc = nullptr;
  TvxHookBlock BeforeBlockPoolPhysicalDispose = nullptr;
  TvxHookSizeRef BeforeGetPool = nullptr;
  TvxHookPoolResult AfterMemoryPoolAlloc = nullptr;
  TvxHookPointerRef BeforeMemoryPoolDispose = nullptr;
  void* Library = nullptr;  // the library the hooks come from (stays loaded)
};

// Module name, file suffix and environment variable of the hook library.
inline constexpr const char* vxHookModuleName = "OrvaneMM4Hook.so";
inline constexpr const char* vxHookFileSuffix = "_OrvaneMM4Hook.so";
inline constexpr const char* vxHookEnvironmentName = "OrvaneMM4Hook";

// Looks the 16 exports up in a loaded library; true (and `hooks` filled)
// only when all are present.
bool vxBindMemoryManagerHooks(void* library, TvxMemoryManagerHooks& hooks);
// Searches the hook library, first hit wins: a module already loaded as
// "OrvaneMM4Hook.so"; the program's file name with its extension (from the
// last "." of the file name, or none) replaced by "_OrvaneMM4Hook.so", then
// the same beside the module that holds the memory manager; the path in the
// environment variable "OrvaneMM4Hook". True when a library with all 16
// exports was found (a library missing one stays loaded, unused).
bool vxLoadMemoryManagerHooks(TvxMemoryManagerHooks& hooks);
// The hook file name for a module file name, or "" when it would not fit a
// path.
std::string vxHookFileFor(const std::string& moduleFile);

// Fills an entry table with the direct implementations (hooks null) or with
// wrappers calling `hooks` (which must outlive the table) around them.
void vxBuildMemoryManagerEntries(TvxMemoryManagerEntries& e, const TvxMemoryManagerHooks* hooks);

// ---- maintenance thread ---------------------------------------------------------------
// What one tick does; every routine gets `Context`.
struct TvxMaintenanceProcs {
  void (*CompactPools)(void* context) = nullptr;
  void (*CommittedPass)(void* context) = nullptr;
  void (*PhysicalPass)(void* context) = nullptr;
  void (*ReleaseCaches)(void* context) = nullptr;
  void* Context = nullptr;
};

// Every tick (500 ms) the thread compacts the pools and then, by its step
// counter: 1 and 3 the committed pass, 2 and 4 the physical pass, 5 the
// release of the region caches (and the counter goes back to 0); the
// counter then advances. A tick that raises is counted and does not advance
// the counter; the eleventh such tick ends the thread.
class TvxMemoryManagerThread {
 public:
  static constexpr uint32_t kTickMs = 500;
  static constexpr uint32_t kStopWaitMs = 1000;
  static constexpr uint32_t kMaxExceptions = 10;

  TvxMemoryManagerThread() = default;
  // Stops the thread (waiting as Stop does).
  ~TvxMemoryManagerThread();
  TvxMemoryManagerThread(const TvxMemoryManagerThread&) = delete;
  TvxMemoryManagerThread& operator=(const TvxMemoryManagerThread&) = delete;

  // Starts the thread; false when it is already running or cannot start.
  bool Start(const TvxMaintenanceProcs& procs, uint32_t tickMs = kTickMs);
  // Asks the thread to stop and waits up to `waitMs` for it; true when it
  // ended in time (or was not running). A thread that does not end in time
  // is left to end on its own.
  bool Stop(uint32_t waitMs = kStopWaitMs);
  // True from Start until the thread leaves its loop.
  bool Running() const { return state_ && state_->Running.load(); }
  uint32_t Exceptions() const { return state_ ? state_->Exceptions.load() : 0; }
  uint64_t Ticks() const { return state_ ? state_->Ticks.load() : 0; }

 private:
  struct State {
    std::mutex Lock;
    std::condition_variable Changed;
    bool StopRequested = false;
    bool Stopped = false;
    std::atomic<bool> Running{false};
    std::atomic<uint32_t> Exceptions{0};
    std::atomic<uint64_t> Ticks{0};
  };
  static void Run(std::shared_ptr<State> state, TvxMaintenanceProcs procs, uint32_t tickMs, const void* fenv);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---- the process's manager -----------------------------------------------------------
// Makes the process's manager (once; later calls answer the same table):
// address space and probe, block managers, pools, hooks, entry table, zero
// page. Null when it cannot be made.
TvxMemoryManagerEntries* vxStartMemoryManager();
// The process's allocation core when `e` is this module's table without
// hooks (its GetMem and FreeMem are the core's own), else null: a module
// whose table that is may call the core at once instead of through it.
class TvxMemoryCore* vxDirectCoreOf(const TvxMemoryManagerEntries* e) noexcept;
// Quiets the manager now (as when its count falls to 0).
void vxStopMemoryManager();
// The reference count of this module's implementation (what the AddRef and
// Release entries of a table built here change).
int32_t vxMemoryManagerAddRef();
int32_t vxMemoryManagerRelease();
// The process manager's maintenance thread (for observation in tests).
TvxMemoryManagerThread& vxMemoryManagerThread();
// The hooks the process's manager runs with, or null.
const TvxMemoryManagerHooks* vxMemoryManagerHooks();
