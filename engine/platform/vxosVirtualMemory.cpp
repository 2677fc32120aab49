#include "vxosVirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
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

// ---- the memory manager's routines -----------------------------------------------

namespace {

std::atomic<TvxAsFailHook> g_failHook{nullptr};

bool Fails(TvxAsOperation op, void* address, std::size_t size) {
  TvxAsFailHook hook = g_failHook.load(std::memory_order_acquire);
  if (hook && hook(op, address, size)) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

// Maps `size` bytes at an address aligned to `alignment` with the given
// protection and flags, trimming the slack around it.
void* MapAligned(std::size_t size, std::size_t alignment, int prot, int flags) {
  if (alignment < AsPageSize) alignment = AsPageSize;
  std::size_t span = size + alignment - AsPageSize;
  if (span < size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* raw = mmap(nullptr, span, prot, flags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t(alignment) - 1);
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t end = start + span, used = aligned + size;
  if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void AsSetFailHook(TvxAsFailHook hook) { g_failHook.store(hook, std::memory_order_release); }

void* AsReserve(std::size_t size, std::size_t alignment) {
  if (Fails(TvxAsOperation::Reserve, nullptr, size)) return nullptr;
  return MapAligned(size, alignment, PROT_NONE, MAP_NORESERVE);
}

bool AsRelease(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Release, address, size)) return false;
  return munmap(address, size) == 0;
}

bool AsCommit(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Commit, address, size)) return false;
  return mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

bool AsDecommit(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Decommit, address, size)) return false;
  void* p = mmap(address, size, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p != MAP_FAILED;
}

bool AsReset(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Reset, address, size)) return false;
#ifdef MADV_FREE
  if (madvise(address, size, MADV_FREE) == 0) return true;
#endif
  return madvise(address, size, MADV_DONTNEED) == 0;
}

bool AsProtectReadOnly(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Protect, address, size)) return false;
  return mprotect(address, size, PROT_READ) == 0;
}

bool AsLock(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Lock, address, size)) return false;
  return mlock(address, size) == 0;
}

void* AsAllocCommitted(std::size_t size, std::size_t alignment) {
  if (Fails(TvxAsOperation::AllocCommitted, nullptr, size)) return nullptr;
  return MapAligned(size, alignment, PROT_READ | PROT_WRITE, 0);
}

void* AsSectionCreateView(std::size_t sectionSize, std::size_t viewSize, std::size_t alignment) {
  if (Fails(TvxAsOperation::SectionCreate, nullptr, sectionSize)) return nullptr;
  int fd = memfd_create("OrvaneSection", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* view = nullptr;
  if (ftruncate(fd, static_cast<off_t>(sectionSize)) == 0) {
    void* place = MapAligned(viewSize, alignment, PROT_NONE, MAP_NORESERVE);
    if (place) {
      view = mmap(place, viewSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
      if (view == MAP_FAILED) {
        int e = errno;
        munmap(place, viewSize);
        errno = e;
        view = nullptr;
      }
    }
  }
  int e = errno;
  close(fd);
  errno = e;
  return view;
}

void* AsSectionResizeView(void* view, std::size_t oldSize, std::size_t newSize, std::size_t alignment) {
  if (Fails(TvxAsOperation::SectionResize, view, newSize)) return nullptr;
  if (newSize <= oldSize) {
    if (newSize < oldSize && munmap(static_cast<char*>(view) + newSize, oldSize - newSize) != 0) return nullptr;
    return view;
  }
  // In place when the address space after the view is free.
  void* p = mremap(view, oldSize, newSize, 0);
  if (p != MAP_FAILED) return p;
  void* place = MapAligned(newSize, alignment, PROT_NONE, MAP_NORESERVE);
  if (!place) return nullptr;
  p = mremap(view, oldSize, newSize, MREMAP_MAYMOVE | MREMAP_FIXED, place);
  if (p == MAP_FAILED) {
    int e = errno;
    munmap(place, newSize);
    errno = e;
    return nullptr;
  }
  return p;
}

bool AsSectionDiscard(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::SectionDiscard, address, size)) return false;
  return madvise(address, size, MADV_REMOVE) == 0;
}

}  // namespace vxos
