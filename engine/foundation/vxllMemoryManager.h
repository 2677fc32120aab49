// Public routines of the engine's memory manager and its sharing between
// the modules of one process.
//
// One manager per process: the program and every shared library that
// carries the engine (KelOrvane) use the entry table of the first module
// that made it. A named page-file mapping "__OrvaneMM4__" + process
// identifier is replaced here by a process-global share
// record exported by every module under the symbol "__OrvaneMM4__": a
// module finds the first such record in the process with
// dlsym(RTLD_DEFAULT, "__OrvaneMM4__") (programs export it, see
// engine/CMakeLists.txt), or uses its own when none is visible. The record
// lives as long as the process, so no name needs the process identifier.
// Record layout: offset 0 ready flag (0 = not published, 2 = being made,
// 1 = published), offset 8 the address of the entry table; 1024 bytes.
//
// Every routine here goes through the module's copy of the entry table and
// so always reaches the manager, also in builds whose vxGetMem goes to the
// C allocator (VX_C_ALLOCATOR). The first call from a module attaches it
// (thread-safe), which makes the manager when no module has yet; start-up
// (vxFoundationStartup) then adds the module's reference, which keeps the
// maintenance thread running until shut-down.
//
// Errors: out of memory raises std::bad_alloc (converted to 9473); a free
// the manager refuses raises EvxInvalidPointer (vxllMemory.h).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vxllMemory.h"
#include "vxllMemoryManagerImpl.h"
#include "vxmmAllocCore.h"

// Share record (see above).
struct TvxMemoryManagerShare {
  std::atomic<uint32_t> Ready;
  uint32_t Reserved;
  std::atomic<TvxMemoryManagerEntries*> Entries;
  unsigned char Rest[1024 - 16];
};
static_assert(sizeof(TvxMemoryManagerShare) == 1024);

// The module's copy of the process's entry table (attaches on first use).
extern TvxMemoryManagerEntries vxmmModuleEntries;
extern std::atomic<bool> vxmmModuleAttached;
// Set at attachment when the table is this module's own without hooks
// (vxDirectCoreOf): the allocation routines then call the core directly,
// which spares the small-block paths a call through the table. Set after
// the module's table is copied: non-null means attached.
extern std::atomic<TvxMemoryCore*> vxmmModuleCore;
void vxmmAttach();
inline const TvxMemoryManagerEntries& vxmmEntries() {
  if (!vxmmModuleAttached.load(std::memory_order_acquire)) vxmmAttach();
  return vxmmModuleEntries;
}
// GetMem and FreeMem of the process's manager for this module: at once in
// the core when the module may (vxmmModuleCore), else through the table.
inline void* vxmmGetMem(std::size_t size) {
  if (TvxMemoryCore* core = vxmmModuleCore.load(std::memory_order_acquire)) return core->GetMem(size);
  return vxmmEntries().GetMem(size);
}
inline int vxmmFreeMem(void* p) {
  if (TvxMemoryCore* core = vxmmModuleCore.load(std::memory_order_acquire)) return core->FreeMem(p);
  return vxmmEntries().FreeMem(p);
}
// Out of the fast paths: the out-of-memory and invalid-pointer errors.
[[noreturn]] void vxmmRaiseOutOfMemory();
// The same raising std::bad_alloc for no block and the invalid-pointer error
// for a refused free.
inline void* vxmmGetMemOrRaise(std::size_t size) {
  if (TvxMemoryCore* core = vxmmModuleCore.load(std::memory_order_acquire)) return core->GetMemOrRaise(size);
  void* p = vxmmEntries().GetMem(size);
  if (!p) vxmmRaiseOutOfMemory();
  return p;
}
inline void vxmmFreeMemOrRaise(void* p) {
  if (TvxMemoryCore* core = vxmmModuleCore.load(std::memory_order_acquire)) return core->FreeMemOrRaise(p);
  if (vxmmEntries().FreeMem(p) != 0) vxMMRaiseInvalidPointer();
}

// Attaches the module to the manager published in `record`, making and
// publishing the manager there when nobody has; answers the table. Raises
// the invalid-pointer error when no manager can be made.
TvxMemoryManagerEntries* vxShareMemoryManager(TvxMemoryManagerShare& record);
// The share record this module meets the others at.
TvxMemoryManagerShare& vxMemoryManagerShareRecord();

// A block of `size` bytes; size 0 answers null; out of memory raises.
// (Size 0 answers null out of line, so that callers' bound checks do not
// follow a null they never get.)
void* vxmmNoBlock() noexcept;
inline void* vxGetMemPtr(std::size_t size) {
  if (__builtin_expect(size == 0, 0)) return vxmmNoBlock();
  return vxmmGetMemOrRaise(size);
}
// Frees a block unless null; a refusal raises EvxInvalidPointer.
inline void vxFreeMemPtr(void* p) {
  if (p) vxmmFreeMemOrRaise(p);
}
// Takes the block out of the variable atomically (so that two threads
// freeing through one variable free it once), then frees it.
void vxFreeMemVar(void*& p);
// Takes the object out of the variable atomically, then destroys it (the
// variable is null before the destructor runs).
template <class T>
void vxFreeAndNil(T*& obj) {
  T* o = std::atomic_ref<T*>(obj).exchange(nullptr);
  delete o;
}

// Pool handles: a pool of `itemSize` bytes (plain blocks of the item size
// plus 500 bytes).
uintptr_t vxGetPool(std::size_t itemSize);
// An item of the pool; out of memory raises.
void* vxPoolAlloc(uintptr_t pool);
// Takes the item out of the variable atomically and frees it; a refusal
// raises EvxInvalidPointer.
void vxPoolFree(uintptr_t pool, void*& item);
void vxPoolFreePtr(uintptr_t pool, void* item);

// Committed blocks of 4 to 64 KB by class descriptor (the module's copies)
// or class index.
TvxBlockClass* vxCommittedBlockClass(int index);
TvxBlockClass* vxPhysicalBlockClass(int index);
// A block of the class; out of memory raises.
void* vxCommittedBlockAlloc(TvxBlockClass* c);
// Takes the block out of the variable atomically and frees it; a refusal
// raises EvxInvalidPointer.
void vxCommittedBlockFree(TvxBlockClass* c, void*& block);
// A committed block of class index 0..4; out of memory raises.
void* vxBlockPoolAlloc(int classIndex);
// Frees a block-pool block; a refusal raises EvxInvalidPointer.
void vxBlockPoolDispose(void* block);
// The address of a block-pool handle (committed blocks are their own
// address); null raises out of memory.
void* vxBlockPoolMap(uintptr_t handle);
// Unmaps a handle's address; a mismatch raises EvxInvalidPointer.
void vxBlockPoolUnmap(uintptr_t handle, void* address);
// The read-only page of 64 KB of zeros.
const void* vxZeroPage();
// The manager's statistics.
TvxMemoryStatistics vxMemoryStatistics();

// Unit start-up and shut-down (registered in vxFoundationStartup).
void vxMemoryManagerImplStartup();
void vxMemoryManagerImplShutdown();
void vxMemoryManagerStartup();
void vxMemoryManagerShutdown();
