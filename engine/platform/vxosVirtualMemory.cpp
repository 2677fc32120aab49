#include "vxosVirtualMemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace vxos {

void* ReserveAddressSpace(std::size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* ReserveAddressSpaceAt(void* address, std::size_t size) {
  if (size == 0 || address == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (p != address) {
    // Kernels without MAP_FIXED_NOREPLACE treat the address as a hint only.
    munmap(p, size);
    errno = EEXIST;
    return nullptr;
  }
  return p;
}

bool CommitPages(void* address, std::size_t size) {
  if (size == 0) return true;
  // mprotect needs a page-aligned start; commit whole pages.
  auto start = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t(PageSize) - 1);
  auto end = reinterpret_cast<std::uintptr_t>(address) + size;
  return mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) == 0;
}

bool ReleaseAddressSpace(void* address, std::size_t size) {
  if (address == nullptr || size == 0) {
    errno = EINVAL;
    return false;
  }
  return munmap(address, size) == 0;
}

}  // namespace vxos
