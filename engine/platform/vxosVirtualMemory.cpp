// Address-space reservation, page commitment and page-file sections.
#include "vxosVirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

// ---- large mappings and their cache ------------------------------------------------

namespace {

constexpr std::size_t kLargeUnit = 65536;
constexpr int kLargeClasses = 64;
constexpr uint32_t kCacheSlots = 1024;
constexpr std::size_t kSectionMinReserve = std::size_t(32) << 20;
constexpr std::size_t kCopyIntoCachedLimit = std::size_t(1) << 20;

// Class of a size: index and rounded size. 64 KB steps up to 256 KB, then
// four classes per doubling (at most a quarter more than asked). Sizes
// beyond the last class keep their 64 KB-rounded size and are never cached
// (index -1).
int LargeClass(std::size_t size, std::size_t& rounded) {
  std::size_t u = (size + kLargeUnit - 1) / kLargeUnit;
  if (u == 0) u = 1;
  if (u <= 4) {
    rounded = u * kLargeUnit;
    return static_cast<int>(u - 1);
  }
  int k = 63 - __builtin_clzll(static_cast<unsigned long long>(u - 1));  // u in (2^k, 2^(k+1)]
  std::size_t step = std::size_t(1) << (k - 2);
  std::size_t units = (u + step - 1) & ~(step - 1);
  int index = 4 + (k - 2) * 4 + static_cast<int>(units / step) - 5;
  if (index >= kLargeClasses) {
    rounded = u * kLargeUnit;
    return -1;
  }
  rounded = units * kLargeUnit;
  return index;
}

std::size_t Rounded(std::size_t size) {
  std::size_t r = 0;
  LargeClass(size, r);
  return r;
}

// Address space a section of `sectionSize` bytes reserves.
std::size_t SectionReserve(std::size_t sectionSize) {
  std::size_t want = sectionSize > (SIZE_MAX >> 3) ? sectionSize : sectionSize * 4;
  return Rounded(want < kSectionMinReserve ? kSectionMinReserve : want);
}

// Read-write bytes the cache may hold.
std::size_t CacheLimit() {
  static const std::size_t limit = [] {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::size_t phys = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : std::size_t(1) << 30;
    std::size_t l = phys / 16;
    if (l > (std::size_t(1) << 30)) l = std::size_t(1) << 30;
    if (l < (std::size_t(64) << 20)) l = std::size_t(64) << 20;
    return l;
  }();
  return limit;
}

// Slots of the cache, named by index 1..kCacheSlots (0 = none). A slot's
// link is read by a pop that may have lost its race; slots are never freed,
// so the read is harmless and the head's sequence number fails the exchange.
struct CacheSlot {
  std::atomic<uint32_t> Next{0};
  void* Address = nullptr;
  TvxLargeMapping Mapping;
  uint64_t Epoch = 0;
};
CacheSlot g_slots[kCacheSlots + 1];
std::atomic<uint32_t> g_unusedSlots{1};  // slots never used yet start here
std::atomic<uint64_t> g_freeSlots{0};    // head: slot index (low 32) + sequence (high 32)
std::atomic<uint64_t> g_classHeads[kLargeClasses];  // by class of the reservation
std::atomic<std::size_t> g_cachedBytes{0};           // read-write bytes held
std::atomic<uint64_t> g_epoch{1};

constexpr uint64_t kSeqOne = uint64_t(1) << 32;
inline uint64_t NextHead(uint64_t h, uint32_t first) { return ((h & ~uint64_t(0xFFFFFFFF)) + kSeqOne) | first; }

uint32_t Pop(std::atomic<uint64_t>& head) {
  uint64_t h = head.load(std::memory_order_acquire);
  for (;;) {
    uint32_t i = static_cast<uint32_t>(h);
    if (!i) return 0;
    uint32_t next = g_slots[i].Next.load(std::memory_order_relaxed);
    if (head.compare_exchange_weak(h, NextHead(h, next), std::memory_order_acq_rel, std::memory_order_acquire))
      return i;
  }
}

void Push(std::atomic<uint64_t>& head, uint32_t i) {
  uint64_t h = head.load(std::memory_order_relaxed);
  do {
    g_slots[i].Next.store(static_cast<uint32_t>(h), std::memory_order_relaxed);
  } while (!head.compare_exchange_weak(h, NextHead(h, i), std::memory_order_release, std::memory_order_relaxed));
}

uint32_t TakeSlot() {
  if (uint32_t i = Pop(g_freeSlots)) return i;
  uint32_t i = g_unusedSlots.load(std::memory_order_relaxed);
  while (i <= kCacheSlots)
    if (g_unusedSlots.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) return i;
  return 0;
}

// Keeps a released mapping; false when the cache is full.
bool CachePut(void* address, const TvxLargeMapping& m) {
  std::size_t rounded = 0;
  int index = LargeClass(m.Reserved, rounded);
  if (index < 0 || rounded != m.Reserved) return false;
  if (g_cachedBytes.fetch_add(m.Writable, std::memory_order_relaxed) + m.Writable > CacheLimit()) {
    g_cachedBytes.fetch_sub(m.Writable, std::memory_order_relaxed);
    return false;
  }
  uint32_t slot = TakeSlot();
  if (!slot) {
    g_cachedBytes.fetch_sub(m.Writable, std::memory_order_relaxed);
    return false;
  }
  CacheSlot& s = g_slots[slot];
  s.Address = address;
  s.Mapping = m;
  s.Epoch = g_epoch.load(std::memory_order_relaxed);
  Push(g_classHeads[index], slot);
  return true;
}

// A cached mapping reserving `reserve` bytes (a class size) aligned to
// `alignment`, or nullptr.
void* CacheGet(std::size_t reserve, std::size_t alignment, TvxLargeMapping& m) {
  std::size_t rounded = 0;
  int index = LargeClass(reserve, rounded);
  if (index < 0) return nullptr;
  uint32_t slot = Pop(g_classHeads[index]);
  if (!slot) return nullptr;
  void* a = g_slots[slot].Address;
  m = g_slots[slot].Mapping;
  Push(g_freeSlots, slot);
  g_cachedBytes.fetch_sub(m.Writable, std::memory_order_relaxed);
  if (reinterpret_cast<uintptr_t>(a) & (alignment - 1)) {
    munmap(a, m.Reserved);
    return nullptr;
  }
  return a;
}

// Makes the first `writable` bytes of a mapping read-write.
bool EnsureWritable(void* address, std::size_t writable, TvxLargeMapping& m) {
  if (writable <= m.Writable) return true;
  if (mprotect(static_cast<char*>(address) + m.Writable, writable - m.Writable, PROT_READ | PROT_WRITE) != 0)
    return false;
  m.Writable = writable;
  return true;
}

void Unmap(void* address, const TvxLargeMapping& m) { munmap(address, m.Reserved); }

// A mapping reserving `reserve` bytes with the first `writable` read-write.
void* LargeMap(std::size_t reserve, std::size_t writable, std::size_t alignment, TvxLargeMapping& m) {
  if (alignment < kLargeUnit) alignment = kLargeUnit;
  TvxLargeMapping c;
  if (void* p = CacheGet(reserve, alignment, c)) {
    if (EnsureWritable(p, writable, c)) {
      m = c;
      return p;
    }
    Unmap(p, c);
  }
  void* p;
  if (writable == reserve) {
    p = MapAligned(reserve, alignment, PROT_READ | PROT_WRITE, MAP_NORESERVE);
  } else {
    p = MapAligned(reserve, alignment, PROT_NONE, MAP_NORESERVE);
    if (p && mprotect(p, writable, PROT_READ | PROT_WRITE) != 0) {
      int e = errno;
      munmap(p, reserve);
      errno = e;
      p = nullptr;
    }
  }
  if (!p) return nullptr;
  m.Reserved = reserve;
  m.Writable = writable;
  return p;
}

bool LargeUnmap(void* address, const TvxLargeMapping& m) {
  if (CachePut(address, m)) return true;
  return munmap(address, m.Reserved) == 0;
}

// Moves the read-write part of a mapping into a new reservation of
// `reserve` bytes (page tables move, not contents) of which `writable`
// bytes are read-write. On failure nothing has moved.
void* MoveInto(void* address, TvxLargeMapping& m, std::size_t reserve, std::size_t writable, std::size_t alignment) {
  if (alignment < kLargeUnit) alignment = kLargeUnit;
  if (writable < m.Writable) writable = m.Writable;
  char* place = static_cast<char*>(MapAligned(reserve, alignment, PROT_NONE, MAP_NORESERVE));
  if (!place) return nullptr;
  if (writable > m.Writable && mprotect(place + m.Writable, writable - m.Writable, PROT_READ | PROT_WRITE) != 0) {
    int e = errno;
    munmap(place, reserve);
    errno = e;
    return nullptr;
  }
  void* p = mremap(address, m.Writable, m.Writable, MREMAP_MAYMOVE | MREMAP_FIXED, place);
  if (p == MAP_FAILED) {
    int e = errno;
    munmap(place, reserve);
    errno = e;
    return nullptr;
  }
  // The old reservation's inaccessible rest goes; the moved part left it.
  if (m.Reserved > m.Writable) munmap(static_cast<char*>(address) + m.Writable, m.Reserved - m.Writable);
  m.Reserved = reserve;
  m.Writable = writable;
  return p;
}

}  // namespace

void* AsLargeAlloc(std::size_t size, std::size_t alignment, TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::AllocCommitted, nullptr, size)) return nullptr;
  std::size_t r = Rounded(size);
  return LargeMap(r, r, alignment, m);
}

bool AsLargeRelease(void* address, const TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::Release, address, m.Reserved)) return false;
  return LargeUnmap(address, m);
}

std::size_t AsLargeMappedSize(std::size_t size) { return Rounded(size); }

std::size_t AsTrimLargeCache(bool all) {
  uint64_t epoch = g_epoch.fetch_add(1, std::memory_order_relaxed);
  std::size_t freed = 0;
  for (auto& head : g_classHeads) {
    // Take the whole list; keep what was cached since the previous trim.
    uint64_t h = head.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(h) &&
           !head.compare_exchange_weak(h, NextHead(h, 0), std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    for (uint32_t i = static_cast<uint32_t>(h); i;) {
      CacheSlot& s = g_slots[i];
      uint32_t next = s.Next.load(std::memory_order_relaxed);
      if (all || s.Epoch < epoch) {
        Unmap(s.Address, s.Mapping);
        g_cachedBytes.fetch_sub(s.Mapping.Writable, std::memory_order_relaxed);
        freed += s.Mapping.Writable;
        Push(g_freeSlots, i);
      } else {
        Push(head, i);
      }
      i = next;
    }
  }
  return freed;
}

std::size_t AsLargeCacheBytes() { return g_cachedBytes.load(std::memory_order_relaxed); }

// ---- sections ---------------------------------------------------------------------

void* AsSectionCreateView(std::size_t sectionSize, std::size_t viewSize, std::size_t alignment, TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::SectionCreate, nullptr, sectionSize)) return nullptr;
  if (viewSize > sectionSize) {
    errno = EINVAL;
    return nullptr;
  }
  return LargeMap(SectionReserve(sectionSize), Rounded(sectionSize), alignment, m);
}

void* AsSectionResizeView(void* view, std::size_t oldSize, std::size_t newSize, std::size_t alignment) {
  if (Fails(TvxAsOperation::SectionResize, view, newSize)) return nullptr;
  // The whole section is read-write: the view is bookkeeping of the caller's.
  return view;
}

void* AsSectionRemap(void* view, std::size_t sectionSize, std::size_t alignment, TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::SectionRemap, view, sectionSize)) return nullptr;
  std::size_t writable = Rounded(sectionSize);
  if (writable <= m.Reserved) return EnsureWritable(view, writable, m) ? view : nullptr;
  return MoveInto(view, m, SectionReserve(sectionSize), writable, alignment);
}

void* AsSectionFromLarge(void* address, std::size_t keep, std::size_t sectionSize, std::size_t alignment,
                         TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::SectionCreate, address, sectionSize)) return nullptr;
  if (alignment < kLargeUnit) alignment = kLargeUnit;
  std::size_t reserve = SectionReserve(sectionSize), writable = Rounded(sectionSize);
  if (writable <= m.Reserved) return EnsureWritable(address, writable, m) ? address : nullptr;
  if (keep <= kCopyIntoCachedLimit) {
    TvxLargeMapping c;
    if (void* p = CacheGet(reserve, alignment, c)) {
      if (EnsureWritable(p, writable, c) && keep <= c.Writable) {
        std::memcpy(p, address, keep);
        LargeUnmap(address, m);
        m = c;
        return p;
      }
      Unmap(p, c);
    }
  }
  return MoveInto(address, m, reserve, writable, alignment);
}

bool AsSectionRelease(void* view, const TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::Release, view, m.Reserved)) return false;
  return LargeUnmap(view, m);
}

bool AsSectionDiscard(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::SectionDiscard, address, size)) return false;
  return madvise(address, size, MADV_DONTNEED) == 0;
}

}  // namespace vxos
