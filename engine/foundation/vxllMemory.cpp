// Allocation entry points of the engine.
#include "vxllMemory.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Threads that armed a failure (vxFailAllocationAt); 0 keeps the entry
// points on their plain path.
std::atomic<int32_t> armedThreads{0};
thread_local int64_t failAt = 0;      // > 0: the call that fails
thread_local int64_t counted = 0;     // calls since this thread armed
thread_local bool failed = false;

// Throws when this call is the armed one.
inline void CountAllocation() {
  if (__builtin_expect(armedThreads.load(std::memory_order_relaxed) == 0, 1)) return;
  if (failAt <= 0) return;
  if (++counted == failAt) {
    failed = true;
    throw std::bad_alloc();
  }
}

}  // namespace

int64_t vxFailAllocationAt(int64_t n) {
  const int64_t calls = counted;
  if (failAt > 0) armedThreads.fetch_sub(1, std::memory_order_relaxed);
  failAt = n > 0 ? n : 0;
  if (failAt > 0) armedThreads.fetch_add(1, std::memory_order_relaxed);
  counted = 0;
  failed = false;
  return calls;
}

bool vxAllocationFailed() { return failed; }

#ifdef VX_C_ALLOCATOR

#include <malloc.h>

#include <cstdlib>

void* vxGetMem(std::size_t size) {
  if (size == 0) return nullptr;
  CountAllocation();
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* vxAllocMem(std::size_t size) {
  if (size == 0) return nullptr;
  CountAllocation();
  void* p = std::calloc(1, size);
  if (!p) throw std::bad_alloc();
  return p;
}

void vxFreeMem(void* p) { std::free(p); }

void* vxReallocMem(void* p, std::size_t size) {
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  CountAllocation();
  void* q = std::realloc(p, size);
  if (!q) throw std::bad_alloc();
  return q;
}

std::size_t vxMemSize(const void* p) noexcept { return p ? malloc_usable_size(const_cast<void*>(p)) : 0; }

#else

#include "vxllMemoryManager.h"
#include "vxmmUtils.h"

void* vxGetMem(std::size_t size) {
  if (size == 0) return nullptr;
  CountAllocation();
  return vxmmGetMemOrRaise(size);
}

void* vxAllocMem(std::size_t size) {
  void* p = vxGetMem(size);
  if (p) std::memset(p, 0, size);
  return p;
}

void vxFreeMem(void* p) {
  if (p) vxmmFreeMemOrRaise(p);
}

void* vxReallocMem(void* p, std::size_t size) {
  if (!p) return vxGetMem(size);
  if (size == 0) {
    vxFreeMem(p);
    return nullptr;
  }
  CountAllocation();
  void* q = vxmmEntries().ReallocMem(p, size);
  if (!q) throw std::bad_alloc();
  return q;
}

std::size_t vxMemSize(const void* p) noexcept {
  if (!p) return 0;
  try {
    return vxmmEntries().GetAllocSize(const_cast<void*>(p));
  } catch (...) {
    return 0;
  }
}

#endif
