// Allocation entry points of the engine.
#include "vxllMemory.h"

#include <cstring>
#include <new>

#ifdef VX_C_ALLOCATOR

#include <malloc.h>

#include <cstdlib>

void* vxGetMem(std::size_t size) {
  if (size == 0) return nullptr;
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* vxAllocMem(std::size_t size) {
  if (size == 0) return nullptr;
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
