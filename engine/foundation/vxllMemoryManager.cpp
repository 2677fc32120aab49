// Public routines of the engine's memory manager and its sharing between a process's modules.
#include "vxllMemoryManager.h"

#include <dlfcn.h>
#include <sched.h>
#include <time.h>

#include <cstring>
#include <mutex>
#include <new>

#include "vxmmAllocCore.h"
#include "vxmmUtils.h"

// The module's share record, exported so that later modules find it.
extern "C" {
__attribute__((visibility("default"), used)) TvxMemoryManagerShare vxOrvaneMM4Share __asm__("__OrvaneMM4__") = {};
}

TvxMemoryManagerEntries vxmmModuleEntries;  // the module's copy of the table
std::atomic<bool> vxmmModuleAttached{false};
std::atomic<TvxMemoryCore*> vxmmModuleCore{nullptr};

namespace {

std::once_flag g_attachOnce;
TvxMemoryManagerEntries* g_shared = nullptr;  // the table itself (for the references)

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

}  // namespace

void vxmmAttach() {
  std::call_once(g_attachOnce, [] {
    TvxMemoryManagerEntries* e = vxShareMemoryManager(vxMemoryManagerShareRecord());
    g_shared = e;
    vxmmModuleEntries = *e;
    vxmmModuleAttached.store(true, std::memory_order_release);
    vxmmModuleCore.store(vxDirectCoreOf(e), std::memory_order_release);
  });
}

TvxMemoryManagerShare& vxMemoryManagerShareRecord() {
  void* found = dlsym(RTLD_DEFAULT, "__OrvaneMM4__");
  return found ? *static_cast<TvxMemoryManagerShare*>(found) : vxOrvaneMM4Share;
}

TvxMemoryManagerEntries* vxShareMemoryManager(TvxMemoryManagerShare& record) {
  for (unsigned tries = 0;; ++tries) {
    uint32_t ready = record.Ready.load(std::memory_order_acquire);
    if (ready == 1) return record.Entries.load(std::memory_order_acquire);
    if (ready == 0 && record.Ready.compare_exchange_strong(ready, 2, std::memory_order_acq_rel)) {
      TvxMemoryManagerEntries* e = vxStartMemoryManager();
      if (!e) {
        record.Ready.store(0, std::memory_order_release);
        vxMMRaiseInvalidPointer();
      }
      record.Entries.store(e, std::memory_order_release);
      record.Ready.store(1, std::memory_order_release);
      return e;
    }
    // Another module is making it.
    if (tries < 100) sched_yield();
    else SleepMs(10);
  }
}

void vxmmRaiseOutOfMemory() { throw std::bad_alloc(); }

void* vxmmNoBlock() noexcept { return nullptr; }

void vxFreeMemVar(void*& p) {
  void* q = std::atomic_ref<void*>(p).exchange(nullptr);
  if (q && vxmmEntries().FreeMem(q) != 0) vxMMRaiseInvalidPointer();
}

uintptr_t vxGetPool(std::size_t itemSize) { return vxmmEntries().GetPool(itemSize); }

void* vxPoolAlloc(uintptr_t pool) {
  void* p = vxmmEntries().PoolAlloc(pool);
  if (!p) throw std::bad_alloc();
  return p;
}

void vxPoolFree(uintptr_t pool, void*& item) {
  void* q = std::atomic_ref<void*>(item).exchange(nullptr);
  if (vxmmEntries().PoolDispose(pool, q) != 0) vxMMRaiseInvalidPointer();
}

void vxPoolFreePtr(uintptr_t pool, void* item) {
  if (item && vxmmEntries().PoolDispose(pool, item) != 0) vxMMRaiseInvalidPointer();
}

TvxBlockClass* vxCommittedBlockClass(int index) {
  return index >= 0 && index < 5 ? vxmmEntries().CommittedClasses[index] : nullptr;
}

TvxBlockClass* vxPhysicalBlockClass(int index) {
  return index >= 0 && index < 5 ? vxmmEntries().PhysicalClasses[index] : nullptr;
}

void* vxCommittedBlockAlloc(TvxBlockClass* c) {
  void* p = vxmmEntries().CommittedBlockAlloc(c);
  if (!p) throw std::bad_alloc();
  return p;
}

void vxCommittedBlockFree(TvxBlockClass* c, void*& block) {
  void* q = std::atomic_ref<void*>(block).exchange(nullptr);
  if (!vxmmEntries().CommittedBlockDispose(c, q)) vxMMRaiseInvalidPointer();
}

void* vxBlockPoolAlloc(int classIndex) {
  void* p = vxmmEntries().BlockPoolAlloc(classIndex);
  if (!p) throw std::bad_alloc();
  return p;
}

void vxBlockPoolDispose(void* block) {
  if (!vxmmEntries().BlockPoolDispose(block)) vxMMRaiseInvalidPointer();
}

void* vxBlockPoolMap(uintptr_t handle) {
  void* p = vxmmEntries().BlockPoolMap(handle);
  if (!p) throw std::bad_alloc();
  return p;
}

void vxBlockPoolUnmap(uintptr_t handle, void* address) {
  if (!vxmmEntries().BlockPoolUnmap(handle, address)) vxMMRaiseInvalidPointer();
}

const void* vxZeroPage() { return vxmmEntries().ZeroPage; }

TvxMemoryStatistics vxMemoryStatistics() {
  TvxMemoryStatistics s;
  vxmmEntries().GetStatistics(&s);
  return s;
}

// ---- units --------------------------------------------------------------------------------

void vxMemoryManagerImplStartup() { vxMemoryManagerAddRef(); }
void vxMemoryManagerImplShutdown() { vxMemoryManagerRelease(); }

void vxMemoryManagerStartup() {
  vxmmEntries();
  g_shared->AddRef();
}

void vxMemoryManagerShutdown() {
  if (g_shared) g_shared->Release();
}
