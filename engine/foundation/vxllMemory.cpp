#include "vxllMemory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

// C-allocator path of the entry points. The engine's own memory manager
// takes these over when it is linked in and not disabled by VX_C_ALLOCATOR.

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

void vxFreeMem(void* p) noexcept { std::free(p); }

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
