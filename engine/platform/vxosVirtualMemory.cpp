// Address-space reservation, page commitment and page-file sections.
//
// Every fixed mapping and unmapping here keeps invariant V1 of the header
// (only over a range held whole from before the call until after it); the
// places that rely on it cite it.
#include "vxosVirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "vxosThreadEnd.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif
#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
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
  if (!hook) return false;
  const int e = errno;
  errno = 0;
  if (hook(op, address, size)) {
    if (errno == 0) errno = ENOMEM;
    return true;
  }
  errno = e;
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

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Asks for transparent huge pages over a range of at least one huge page:
// its first touches then fault in 2 MB at a time instead of 4 KB, which is
// what a newly committed region or a large block costs most (a fresh page's
// fault, far dearer under virtualisation than its use). The advice belongs
// to the range, so a reservation advised while still inaccessible keeps it
// for every part made read-write later. Only advice: where the kernel has
// no huge pages the range stays as it was.
void AdviseHugePages(void* address, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size >= kHugePage) madvise(address, size, MADV_HUGEPAGE);
#else
  (void)address;
  (void)size;
#endif
}

std::atomic<TvxAsMovedHook> g_movedHook{nullptr};
std::atomic<bool> g_plainMoves{false};

// Whether the kernel moves pages with MREMAP_DONTUNMAP: asked once, by
// moving one page between two of a mapping of our own (V1: both held).
bool KernelKeepsSource() {
  static const bool keeps = [] {
    void* a = mmap(nullptr, 2 * AsPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (a == MAP_FAILED) return false;
    char* p = static_cast<char*>(a);
    const bool ok =
        mremap(p, AsPageSize, AsPageSize, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, p + AsPageSize) != MAP_FAILED;
    munmap(a, 2 * AsPageSize);
    return ok;
  }();
  return keeps;
}

bool KeepSource() { return !g_plainMoves.load(std::memory_order_relaxed) && KernelKeepsSource(); }

// Moves the pages of [from, from + size) onto [to, to + size) (page tables,
// not contents), replacing what was there; the target is held whole (V1).
// With `keepSource` (MREMAP_DONTUNMAP) the source stays mapped, its pages
// gone (reading zero), until its holder unmaps it; else the kernel unmaps
// it. A range made of several kernel mappings moves piece by piece where
// a kernel refuses a move crossing a mapping's end (EFAULT, before moving
// anything): ever smaller pieces. Answers the bytes moved from the start:
// all of them, or those before the piece the kernel refused. A refused
// piece moved nothing, except with `keepSource` on a kernel that moves
// several kernel mappings in one call, where its first mappings may have
// moved; its source stays mapped then. Nothing is ever moved back (V2):
// the caller finishes forward (V3).
std::size_t MovePages(char* from, std::size_t size, char* to, bool keepSource) {
  const int flags = MREMAP_MAYMOVE | MREMAP_FIXED | (keepSource ? MREMAP_DONTUNMAP : 0);
  std::size_t done = 0;
  while (done < size) {
    std::size_t n = size - done;
    for (;;) {
      if (!Fails(TvxAsOperation::Move, from + done, n) &&
          mremap(from + done, n, n, flags, to + done) != MAP_FAILED)
        break;
      if (errno != EFAULT || n <= AsPageSize) return done;
      const std::size_t step = n / 2 >= 65536 ? 65536 : AsPageSize;
      n = (n / 2 + step - 1) & ~(step - 1);
    }
    if (TvxAsMovedHook hook = g_movedHook.load(std::memory_order_acquire)) hook(from + done, n);
    done += n;
  }
  return done;
}

// The alignment a reservation of `reserve` bytes is made at: a huge page's
// for one of at least that size, so that every whole 2 MB of it can be
// served by a huge page (a huge page must lie within the range, at a 2 MB
// boundary).
std::size_t ReservationAlignment(std::size_t reserve, std::size_t alignment) {
  return reserve >= kHugePage && alignment < kHugePage ? kHugePage : alignment;
}

}  // namespace

void AsSetFailHook(TvxAsFailHook hook) { g_failHook.store(hook, std::memory_order_release); }

void AsSetMovedHook(TvxAsMovedHook hook) { g_movedHook.store(hook, std::memory_order_release); }

bool AsMovesKeepSource() { return KeepSource(); }

bool AsSetPlainMoves(bool plain) { return g_plainMoves.exchange(plain, std::memory_order_relaxed); }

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
  if (mprotect(address, size, PROT_READ | PROT_WRITE) != 0) return false;
  AdviseHugePages(address, size);
  return true;
}

bool AsDecommit(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Decommit, address, size)) return false;
  // V1: the caller holds the range (a region of the memory manager's arena).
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

bool AsPrefault(void* address, std::size_t size) {
  const uintptr_t page = AsPageSize;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(address) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(address) + size) & ~(page - 1);
  if (!address || to <= from) return true;  // no whole page: nothing to bring in
#ifdef MADV_POPULATE_WRITE
  return madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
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
// Requests up to this size may take a section's reservation (AsLargeAlloc).
constexpr std::size_t kGrowableLimit = std::size_t(1) << 20;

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

// A mapping made for growth reserves more than its read-write part; a plain
// block's mapping is read-write whole and serves its own class only.
inline bool Growable(const TvxLargeMapping& m) { return m.Writable < m.Reserved; }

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

// The shared cache. Its slots are named by index 1..kCacheSlots (0 = none).
// A slot's link is read by a pop that may have lost its race; slots are never
// freed, so the read is harmless and the head's sequence number fails the
// exchange.
struct CacheSlot {
  std::atomic<uint32_t> Next{0};
  void* Address = nullptr;
  TvxLargeMapping Mapping;
  uint64_t Epoch = 0;
};
struct alignas(64) ListHead {  // one cache line each: threads taking other classes do not meet
  std::atomic<uint64_t> Value{0};
};
CacheSlot g_slots[kCacheSlots + 1];
std::atomic<uint32_t> g_unusedSlots{1};  // slots never used yet start here
ListHead g_freeSlots;                    // head: slot index (low 32) + sequence (high 32)
ListHead g_classHeads[kLargeClasses];    // by class of the reservation
alignas(64) std::atomic<std::size_t> g_cachedBytes{0};  // read-write bytes the shared cache holds
alignas(64) std::atomic<uint64_t> g_epoch{1};

constexpr uint64_t kSeqOne = uint64_t(1) << 32;
inline uint64_t NextHead(uint64_t h, uint32_t first) { return ((h & ~uint64_t(0xFFFFFFFF)) + kSeqOne) | first; }

uint32_t Pop(ListHead& list) {
  std::atomic<uint64_t>& head = list.Value;
  uint64_t h = head.load(std::memory_order_acquire);
  for (;;) {
    uint32_t i = static_cast<uint32_t>(h);
    if (!i) return 0;
    uint32_t next = g_slots[i].Next.load(std::memory_order_relaxed);
    if (head.compare_exchange_weak(h, NextHead(h, next), std::memory_order_acq_rel, std::memory_order_acquire))
      return i;
  }
}

void Push(ListHead& list, uint32_t i) {
  std::atomic<uint64_t>& head = list.Value;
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

void Unmap(void* address, const TvxLargeMapping& m) { munmap(address, m.Reserved); }

// Gives the shared cache's largest mapping of another class than `keep`
// back to the system (of that class when no other is held); false when the
// cache is empty.
bool EvictOne(int keep) {
  for (int pass = 0; pass < 2; ++pass)
    for (int k = kLargeClasses - 1; k >= 0; --k) {
      if ((k == keep) != (pass == 1)) continue;
      if (uint32_t slot = Pop(g_classHeads[k])) {
        CacheSlot& s = g_slots[slot];
        Unmap(s.Address, s.Mapping);
        g_cachedBytes.fetch_sub(s.Mapping.Writable, std::memory_order_relaxed);
        Push(g_freeSlots, slot);
        return true;
      }
    }
  return false;
}

// Keeps a released mapping in the shared cache; false when it cannot be
// cached. A full cache gives its largest mappings back to the system to make
// room: a mapping just released is likelier to be asked for again than one
// that waited.
bool SharedPut(int index, void* address, const TvxLargeMapping& m) {
  if (m.Writable > CacheLimit()) return false;
  for (int evicted = 0;; ++evicted) {
    if (g_cachedBytes.fetch_add(m.Writable, std::memory_order_relaxed) + m.Writable <= CacheLimit()) break;
    g_cachedBytes.fetch_sub(m.Writable, std::memory_order_relaxed);
    if (evicted == 8 || !EvictOne(index)) return false;
  }
  uint32_t slot = TakeSlot();
  if (!slot && EvictOne(index)) slot = TakeSlot();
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

// The shared cache's latest mapping of class `index` (with `growable`, only
// one made for growth: another stays where it is).
void* SharedGet(int index, TvxLargeMapping& m, bool growable = false) {
  uint32_t slot = Pop(g_classHeads[index]);
  if (!slot) return nullptr;
  if (growable && !Growable(g_slots[slot].Mapping)) {
    Push(g_classHeads[index], slot);
    return nullptr;
  }
  void* a = g_slots[slot].Address;
  m = g_slots[slot].Mapping;
  Push(g_freeSlots, slot);
  g_cachedBytes.fetch_sub(m.Writable, std::memory_order_relaxed);
  return a;
}

// ---- the threads' caches ---------------------------------------------------------------
//
// In front of the shared cache each thread keeps released mappings, up to
// kThreadCacheBytes read-write bytes: four of each of the small classes (to
// 256 KB: a thread that holds a few blocks of such a size at once, as mixed
// medium and large requests do, keeps them all) and one of each larger
// class, so that a thread that allocates and frees large blocks reuses its
// own mappings without touching a shared cache line. An entry is one word holding the whole record: the
// mapping's address (bits 33-63: address shr 16), its read-write size in
// 64 KB units (bits 1-32) and the old mark (bit 0); the reservation is the
// size of the entry's class. The owning thread takes entries by exchange
// and puts them by exchange, or by a plain store into an empty entry (only
// the owner fills entries); the trim steals them by compare-exchange, marking an entry old
// on one pass and giving it back on the next, so neither side waits for the
// other. Caches live in a fixed table and are never freed: a thread claims
// one at its first large mapping and, when it ends, hands its entries to the
// shared cache and gives the cache up.

constexpr int kThreadCaches = 256;
constexpr int kWays = 4;             // entries of each small class
constexpr int kMultiWayClasses = 4;  // the classes to 256 KB
constexpr int WaysOf(int index) { return index < kMultiWayClasses ? kWays : 1; }
constexpr std::size_t kThreadCacheBytes = std::size_t(64) << 20;
constexpr uint64_t kOld = 1;

// Reservation size of class `index` (the inverse of LargeClass).
std::size_t ClassSize(int index) {
  if (index < 4) return std::size_t(index + 1) * kLargeUnit;
  int j = index - 4, k = j / 4 + 2;
  return std::size_t(j % 4 + 5) << (k - 2) << 16;
}

inline uint64_t PackEntry(void* address, std::size_t writable) {
  return (uint64_t(reinterpret_cast<uintptr_t>(address)) >> 16 << 33) | (uint64_t(writable >> 16) << 1);
}
inline void* EntryAddress(uint64_t e) { return reinterpret_cast<void*>(uintptr_t(e >> 33 << 16)); }
inline TvxLargeMapping EntryMapping(uint64_t e, int index) {
  return TvxLargeMapping{ClassSize(index), std::size_t((e >> 1) & 0xFFFFFFFFu) << 16};
}

struct alignas(64) ThreadCache {
  std::atomic<uint64_t> Entries[kLargeClasses][kWays];  // ways past WaysOf(class) stay empty
  // Classes with an entry the owner filled and has not found emptied since: a hint
  // only the owner reads and writes (an entry the trim took keeps its bit
  // until the owner finds it empty). Zero whenever the cache is not claimed.
  uint64_t Filled = 0;
  // Read-write bytes held: Kept less Trimmed. The owning thread changes Kept
  // with plain stores, the trim adds to Trimmed.
  std::atomic<std::size_t> Kept{0};
  std::atomic<std::size_t> Trimmed{0};
  std::atomic<uint32_t> Claimed{0};

  std::size_t Bytes() const {
    std::size_t trimmed = Trimmed.load(std::memory_order_relaxed), kept = Kept.load(std::memory_order_relaxed);
    return kept - trimmed < (std::size_t(1) << 62) ? kept - trimmed : 0;  // another thread's reading may be torn
  }
  void OwnerAdd(std::size_t n) { Kept.store(Kept.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  // Moves the owner's entries of class `index`, if any, to the shared cache.
  void OwnerEvict(int index) {
    Filled &= ~(uint64_t(1) << index);
    for (int w = 0; w < WaysOf(index); ++w)
      if (uint64_t e = Entries[index][w].exchange(0, std::memory_order_acq_rel)) {
        TvxLargeMapping m = EntryMapping(e, index);
        OwnerAdd(-m.Writable);
        if (!SharedPut(index, EntryAddress(e), m)) Unmap(EntryAddress(e), m);
      }
  }
};
ThreadCache g_threadCaches[kThreadCaches];
std::atomic<int> g_threadCachesSeen{0};  // caches ever claimed: the trim looks at these

ThreadCache* const kNoThreadCache = reinterpret_cast<ThreadCache*>(uintptr_t(1));
constinit thread_local ThreadCache* t_cache __attribute__((tls_model("initial-exec"))) = nullptr;

// Hands the ending thread's entries to the shared cache and gives its cache
// up (armed by BindThreadCache; see vxosThreadEnd.h for why not a
// thread-local object with a destructor).
void EndThreadCache(void* value) {
  auto* c = static_cast<ThreadCache*>(value);
  t_cache = kNoThreadCache;  // frees during the rest of the thread's end go to the shared cache
  for (int k = 0; k < kLargeClasses; ++k) c->OwnerEvict(k);
  c->Filled = 0;
  c->Claimed.store(0, std::memory_order_release);
}
constinit TvxThreadEnd g_threadCacheEnd(EndThreadCache);

ThreadCache* BindThreadCache() {
  for (int i = 0; i < kThreadCaches; ++i) {
    uint32_t free = 0;
    if (g_threadCaches[i].Claimed.load(std::memory_order_relaxed) == 0 &&
        g_threadCaches[i].Claimed.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
      int seen = g_threadCachesSeen.load(std::memory_order_relaxed);
      while (seen <= i && !g_threadCachesSeen.compare_exchange_weak(seen, i + 1, std::memory_order_release)) {
      }
      if (!g_threadCacheEnd.Arm(&g_threadCaches[i])) {
        g_threadCaches[i].Claimed.store(0, std::memory_order_release);
        break;
      }
      t_cache = &g_threadCaches[i];
      return t_cache;
    }
  }
  t_cache = kNoThreadCache;  // every cache is taken (or cannot be given up): this thread uses the shared one
  return nullptr;
}

inline ThreadCache* MyThreadCache() {
  ThreadCache* c = t_cache;
  if (c == kNoThreadCache) return nullptr;
  return c ? c : BindThreadCache();
}

void* ThreadGet(int index, TvxLargeMapping& m) {
  ThreadCache* c = MyThreadCache();
  if (!c || !(c->Filled >> index & 1)) return nullptr;
  for (int w = WaysOf(index) - 1; w >= 0; --w) {
    std::atomic<uint64_t>& entry = c->Entries[index][w];
    if (!entry.load(std::memory_order_relaxed)) continue;
    uint64_t e = entry.exchange(0, std::memory_order_acq_rel);
    if (!e) continue;  // the trim took it
    if (w == 0) c->Filled &= ~(uint64_t(1) << index);  // the last one (ways fill from 0)
    m = EntryMapping(e, index);
    c->OwnerAdd(-m.Writable);
    return EntryAddress(e);
  }
  c->Filled &= ~(uint64_t(1) << index);
  return nullptr;
}

// The thread's cached mapping of the smallest class from `first` on (of a
// larger class, one made for growth).
void* ThreadGetFrom(int first, TvxLargeMapping& m) {
  ThreadCache* c = MyThreadCache();
  if (!c) return nullptr;
  for (uint64_t bits = c->Filled & (~uint64_t(0) << first); bits; bits &= bits - 1) {
    int k = __builtin_ctzll(bits);
    if (k > first) {
      // Only a class whose newest entry was made for growth.
      uint64_t e = 0;
      for (int w = WaysOf(k) - 1; w >= 0 && !e; --w) e = c->Entries[k][w].load(std::memory_order_relaxed);
      if (!e || !Growable(EntryMapping(e, k))) continue;
    }
    if (void* a = ThreadGet(k, m)) return a;
  }
  return nullptr;
}

bool ThreadPut(int index, void* address, const TvxLargeMapping& m) {
  ThreadCache* c = MyThreadCache();
  if (!c || m.Writable > kThreadCacheBytes) return false;
  // Room first: the largest entries move on to the shared cache.
  for (int k = kLargeClasses - 1; k >= 0 && c->Bytes() + m.Writable > kThreadCacheBytes; --k) c->OwnerEvict(k);
  c->OwnerAdd(m.Writable);
  uint64_t packed = PackEntry(address, m.Writable);
  // Only the owner fills an entry and the trim leaves empty ones alone, so
  // an empty entry takes the mapping with a plain store (no locked
  // instruction on the path of a thread that frees what it took). The
  // ways fill from the first; the newest is the last filled.
  c->Filled |= uint64_t(1) << index;
  int ways = WaysOf(index);
  for (int w = 0; w < ways; ++w) {
    std::atomic<uint64_t>& entry = c->Entries[index][w];
    if (entry.load(std::memory_order_relaxed) == 0) {
      entry.store(packed, std::memory_order_release);
      return true;
    }
  }
  // The class's first entry makes way for the one just released.
  std::atomic<uint64_t>& entry = c->Entries[index][0];
  if (uint64_t e = entry.exchange(packed, std::memory_order_acq_rel)) {
    TvxLargeMapping old = EntryMapping(e, index);
    c->OwnerAdd(-old.Writable);
    if (!SharedPut(index, EntryAddress(e), old)) Unmap(EntryAddress(e), old);
  }
  return true;
}

// Gives back what a thread's cache held since the previous trim (everything
// with `all`); answers the read-write bytes given back.
std::size_t TrimThreadCache(ThreadCache& c, bool all) {
  std::size_t freed = 0;
  for (int i = 0; i < kLargeClasses * kWays; ++i) {
    int k = i / kWays;
    std::atomic<uint64_t>& entry = c.Entries[k][i % kWays];
    uint64_t e = entry.load(std::memory_order_acquire);
    if (!e) continue;
    if (!all && !(e & kOld)) {
      entry.compare_exchange_strong(e, e | kOld, std::memory_order_acq_rel);  // lost to the owner: it was used
      continue;
    }
    if (!entry.compare_exchange_strong(e, 0, std::memory_order_acq_rel)) continue;
    TvxLargeMapping m = EntryMapping(e, k);
    c.Trimmed.fetch_add(m.Writable, std::memory_order_relaxed);
    Unmap(EntryAddress(e), m);
    freed += m.Writable;
  }
  return freed;
}

// Keeps a released mapping; false when it cannot be cached.
bool CachePut(void* address, const TvxLargeMapping& m) {
  std::size_t rounded = 0;
  int index = LargeClass(m.Reserved, rounded);
  if (index < 0 || rounded != m.Reserved || m.Writable < kLargeUnit) return false;
  return ThreadPut(index, address, m) || SharedPut(index, address, m);
}

// A cached mapping reserving `reserve` bytes (a class size) aligned to
// `alignment`, or nullptr.
void* CacheGet(std::size_t reserve, std::size_t alignment, TvxLargeMapping& m) {
  std::size_t rounded = 0;
  int index = LargeClass(reserve, rounded);
  if (index < 0) return nullptr;
  void* a = ThreadGet(index, m);
  if (!a) a = SharedGet(index, m);
  if (a && (reinterpret_cast<uintptr_t>(a) & (alignment - 1))) {
    Unmap(a, m);
    return nullptr;
  }
  return a;
}

// ---- the pages of cached mappings for other ranges -------------------------------------
//
// A range of the memory manager's own (a region of its arena) that is about
// to be made read-write takes the pages of a cached mapping instead
// (AsCommitFromCache): mremap moves the page tables onto the range, so pages
// a freed large block touched serve the range without being faulted in and
// zeroed again. The rest of a mapping given in part stays as the donor, the
// next range's source (also a growing block's): one word in the form of a
// thread cache's entry (its address, its read-write size, the old mark).
// Whoever takes the word holds the donor's range (V1) and gives up its
// front as its pages move away (V2). The trim marks the donor old and gives
// it back on its next call if nothing took from it meanwhile.
std::atomic<uint64_t> g_donor{0};

inline std::size_t EntryBytes(uint64_t e) { return std::size_t((e >> 1) & 0xFFFFFFFFu) << 16; }

// Gives a read-write range the memory manager holds outside the caches back
// to the system.
void UnmapRange(void* address, std::size_t size) { munmap(address, size); }

// Pages a donor keeps at least: what is left below goes back to the system.
constexpr std::size_t kDonorLeast = std::size_t(4) << 20;

// Keeps read-write pages at `from` (a mapping of its own, 64 KB aligned) as
// the donor; of two donors the larger stays, the other goes to the system.
void DonorPut(char* from, std::size_t have) {
  if (have < kDonorLeast) {
    if (have) UnmapRange(from, have);
    return;
  }
  const uint64_t e = PackEntry(from, have);
  uint64_t cur = g_donor.load(std::memory_order_acquire);
  for (;;) {
    if (cur && EntryBytes(cur) >= have) {
      UnmapRange(from, have);
      return;
    }
    if (g_donor.compare_exchange_weak(cur, e, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  if (cur) UnmapRange(EntryAddress(cur), EntryBytes(cur));
}

// Moves up to `most` bytes (64 KB steps) of the donor's pages onto the
// start of [at, at + most), which is reserved and inaccessible; answers the
// bytes moved, a multiple of 64 KB (0 when the donor is empty or refuses).
// The donor's front goes with its pages (V2): unmapped here after a move
// that kept it mapped (V1: held until then), else left to the kernel's
// hole. A move that stops part way gives the whole donor up; the pages
// that arrived stay (V3: the range's contents are undefined).
std::size_t PagesFromDonor(char* at, std::size_t most) {
  uint64_t d = g_donor.exchange(0, std::memory_order_acq_rel);
  if (!d) return 0;
  char* from = static_cast<char*>(EntryAddress(d));
  std::size_t have = EntryBytes(d);
  const std::size_t n = (most < have ? most : have) & ~(kLargeUnit - 1);
  if (n == 0) {
    DonorPut(from, have);
    return 0;
  }
  const bool keep = KeepSource();
  const std::size_t moved = MovePages(from, n, at, keep);
  if (moved < n) {
    if (keep) UnmapRange(from, have);
    else UnmapRange(from + moved, have - moved);
    return moved & ~(kLargeUnit - 1);
  }
  if (keep) UnmapRange(from, n);
  DonorPut(from + n, have - n);
  return n;
}

// A cached mapping reserving at least `reserve` bytes (a class size) aligned
// to `alignment`, of the smallest class held (of a larger class, only one
// made for growth): the thread's own cache first,
// then, with `shared`, the shared one. A block that grows moves on to ever
// larger reservations and leaves the smaller ones behind, so a request for
// a growable block takes what a block of its kind grew into last time,
// with the pages it touched, and grows in place within it, without a
// system call. A mapping larger than asked keeps its pages only up to
// `reserve` bytes (the rest is discarded, and inaccessible again): a block
// that stays small holds no more than a reservation of its own would.
// nullptr when none is held.
void* CacheGetAtLeast(std::size_t reserve, std::size_t alignment, bool shared, TvxLargeMapping& m) {
  std::size_t rounded = 0;
  int index = LargeClass(reserve, rounded);
  if (index < 0) return nullptr;
  void* a = ThreadGetFrom(index, m);
  for (int k = index; !a && shared && k < kLargeClasses; ++k) a = SharedGet(k, m, k > index);
  if (!a) return nullptr;
  if (reinterpret_cast<uintptr_t>(a) & (alignment - 1)) {
    Unmap(a, m);
    return nullptr;
  }
  char* base = static_cast<char*>(a);
  if (m.Writable > rounded) {
    // V4: the mapping is ours alone; no live block holds these pages.
    madvise(base + rounded, m.Writable - rounded, MADV_DONTNEED);
    if (mprotect(base + rounded, m.Writable - rounded, PROT_NONE) == 0) m.Writable = rounded;
  }
  return a;
}

// Makes the first `writable` bytes of a mapping read-write: where the
// donor holds pages, with those (a growing block grows into pages a freed
// one touched), the rest made read-write anew.
bool EnsureWritable(void* address, std::size_t writable, TvxLargeMapping& m) {
  if (writable <= m.Writable) return true;
  char* at = static_cast<char*>(address) + m.Writable;
  std::size_t need = writable - m.Writable;
  if (g_donor.load(std::memory_order_relaxed)) {
    const std::size_t moved = PagesFromDonor(at, need);
    m.Writable += moved;
    at += moved;
    need -= moved;
    if (!need) return true;
  }
  if (mprotect(at, need, PROT_READ | PROT_WRITE) != 0) return false;
  m.Writable = writable;
  return true;
}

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
  const std::size_t mapAlignment = ReservationAlignment(reserve, alignment);
  if (writable == reserve) {
    p = MapAligned(reserve, mapAlignment, PROT_READ | PROT_WRITE, MAP_NORESERVE);
  } else {
    p = MapAligned(reserve, mapAlignment, PROT_NONE, MAP_NORESERVE);
    if (p && mprotect(p, writable, PROT_READ | PROT_WRITE) != 0) {
      int e = errno;
      munmap(p, reserve);
      errno = e;
      p = nullptr;
    }
  }
  if (!p) return nullptr;
  AdviseHugePages(p, reserve);
  m.Reserved = reserve;
  m.Writable = writable;
  return p;
}

bool LargeUnmap(void* address, const TvxLargeMapping& m) {
  if (CachePut(address, m)) return true;
  return munmap(address, m.Reserved) == 0;
}

// Finishes a move of a block's pages that stopped part way (V3): every
// byte of [from, from + size) that did not move is still there, and reads
// zero where its page moved; [to, to + size) holds the pages that moved
// and zero elsewhere (its own pages were discarded before the move). So
// each byte is in one of the two and zero in the other: merged into `to`.
void FinishMove(const char* from, std::size_t size, char* to) {
  for (std::size_t at = 0; at + sizeof(uint64_t) <= size; at += sizeof(uint64_t)) {
    uint64_t v;
    std::memcpy(&v, from + at, sizeof v);
    if (!v) continue;  // pages that moved (or were never written) are left alone
    uint64_t w;
    std::memcpy(&w, to + at, sizeof w);
    w |= v;
    std::memcpy(to + at, &w, sizeof w);
  }
}

// Moves the read-write part of a mapping into a new reservation of
// `reserve` bytes (page tables move, not contents) of which `writable`
// bytes are read-write. The old reservation is given up whole. On failure
// (nullptr) nothing has moved and the mapping stays as it was.
void* MoveInto(void* address, TvxLargeMapping& m, std::size_t reserve, std::size_t writable, std::size_t alignment) {
  if (alignment < kLargeUnit) alignment = kLargeUnit;
  if (writable < m.Writable) writable = m.Writable;
  // A cached reservation (with the pages a block that grew as far touched
  // beyond the moved part), else a new one.
  // Where the block's pages go, the place is read-write and reads zero
  // before the move (a cached place's own pages discarded), so that a move
  // that stops part way can be finished (V3).
  TvxLargeMapping to;
  char* place = static_cast<char*>(CacheGetAtLeast(reserve, alignment, true, to));
  if (place && (!EnsureWritable(place, writable, to) || (m.Writable && madvise(place, m.Writable, MADV_DONTNEED) != 0))) {
    Unmap(place, to);
    place = nullptr;
  }
  if (!place) {
    place = static_cast<char*>(MapAligned(reserve, ReservationAlignment(reserve, alignment), PROT_NONE, MAP_NORESERVE));
    if (!place) return nullptr;
    // Advised whole while inaccessible: the parts the section grows into
    // later keep the advice (the moved pages bring their own range's).
    AdviseHugePages(place, reserve);
    to = TvxLargeMapping{reserve, m.Writable};
    if ((m.Writable && mprotect(place, m.Writable, PROT_READ | PROT_WRITE) != 0) || !EnsureWritable(place, writable, to)) {
      int e = errno;
      munmap(place, reserve);
      errno = e;
      return nullptr;
    }
  }
  char* from = static_cast<char*>(address);
  const bool keep = KeepSource();
  const std::size_t moved = MovePages(from, m.Writable, place, keep);
  if (moved < m.Writable) FinishMove(from + moved, m.Writable - moved, place + moved);
  // The old reservation goes (V2), all of it when the move kept it mapped;
  // else the part that moved is already the kernel's (V1).
  if (keep) munmap(from, m.Reserved);
  else munmap(from + moved, m.Reserved - moved);
  m = to;
  return place;
}

// A cached mapping with at least `size` read-write bytes, the largest class
// first: the thread's own cache, then the shared one. The rest of its
// reservation beyond the read-write part is given back, so `writable`
// bytes at the answer are all that remains of it.
char* TakeCachedAtLeast(std::size_t size, std::size_t& writable) {
  for (int k = kLargeClasses - 1; k >= 0 && ClassSize(k) >= size; --k) {
    TvxLargeMapping m;
    void* a = ThreadGet(k, m);
    if (!a) a = SharedGet(k, m);
    if (!a) continue;
    if (m.Writable < size) {  // a growing block's reservation that grew little: it stays cached
      LargeUnmap(a, m);
      continue;
    }
    if (m.Reserved > m.Writable) UnmapRange(static_cast<char*>(a) + m.Writable, m.Reserved - m.Writable);
    writable = m.Writable;
    return static_cast<char*>(a);
  }
  return nullptr;
}

}  // namespace

void* AsLargeAlloc(std::size_t size, std::size_t alignment, TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::AllocCommitted, nullptr, size)) return nullptr;
  std::size_t r = Rounded(size);
  if (r <= kGrowableLimit && alignment <= kLargeUnit) {
    // A block that may grow: a section's reservation that this thread
    // released serves it, so that the block later grows in place (its pages
    // are the ones the section had, without copying or faulting).
    if (void* p = CacheGetAtLeast(SectionReserve(kLargeUnit), kLargeUnit, false, m)) {
      if (EnsureWritable(p, r, m)) return p;
      Unmap(p, m);
    }
  }
  return LargeMap(r, r, alignment, m);
}

namespace {

// Moves the pages of cached mappings onto the start of [address, address +
// size) (a reservation's inaccessible range): the donor's, topped up from
// the caches when it holds fewer than `size` bytes. Answers the bytes moved.
std::size_t TakeCachedPages(void* address, std::size_t size) {
  if (size == 0 || size % kLargeUnit || reinterpret_cast<uintptr_t>(address) % kLargeUnit) return 0;
  const uint64_t d = g_donor.load(std::memory_order_acquire);
  if (!d || EntryBytes(d) < size) {
    std::size_t have = 0;
    if (char* from = TakeCachedAtLeast(size, have)) DonorPut(from, have);
  }
  return PagesFromDonor(static_cast<char*>(address), size);
}

}  // namespace

bool AsCommitFromCache(void* address, std::size_t size) {
  if (Fails(TvxAsOperation::Commit, address, size)) return false;
  // What the donor falls short of (another thread took from it meanwhile)
  // is made read-write as ever.
  const std::size_t moved = TakeCachedPages(address, size);
  if (moved == size) return true;
  char* rest = static_cast<char*>(address) + moved;
  if (mprotect(rest, size - moved, PROT_READ | PROT_WRITE) != 0) {
    // The range goes back to inaccessible, whatever arrived (V1: the
    // caller holds it).
    const int e = errno;
    mmap(address, size, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    errno = e;
    return false;
  }
  AdviseHugePages(rest, size - moved);
  return true;
}

bool AsLargeRelease(void* address, const TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::Release, address, m.Reserved)) return false;
  return LargeUnmap(address, m);
}

std::size_t AsLargeMappedSize(std::size_t size) { return Rounded(size); }

std::size_t AsTrimLargeCache(bool all) {
  uint64_t epoch = g_epoch.fetch_add(1, std::memory_order_relaxed);
  std::size_t freed = 0;
  // The donor: marked old on one call, given back on the next unless a
  // range took from it meanwhile (which puts the rest back unmarked).
  if (uint64_t d = g_donor.load(std::memory_order_acquire)) {
    if (all || (d & kOld)) {
      if (g_donor.compare_exchange_strong(d, 0, std::memory_order_acq_rel)) {
        UnmapRange(EntryAddress(d), EntryBytes(d));
        freed += EntryBytes(d);
      }
    } else {
      g_donor.compare_exchange_strong(d, d | kOld, std::memory_order_acq_rel);
    }
  }
  int caches = g_threadCachesSeen.load(std::memory_order_acquire);
  for (int i = 0; i < caches; ++i) freed += TrimThreadCache(g_threadCaches[i], all);
  for (auto& list : g_classHeads) {
    // Take the whole list; keep what was cached since the previous trim.
    std::atomic<uint64_t>& head = list.Value;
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
        Push(list, i);
      }
      i = next;
    }
  }
  return freed;
}

std::size_t AsLargeCacheLimit() { return CacheLimit(); }

std::size_t AsLargeCacheBytes() {
  std::size_t bytes = g_cachedBytes.load(std::memory_order_relaxed) + EntryBytes(g_donor.load(std::memory_order_relaxed));
  int caches = g_threadCachesSeen.load(std::memory_order_acquire);
  for (int i = 0; i < caches; ++i) bytes += g_threadCaches[i].Bytes();
  return bytes;
}

// ---- sections ---------------------------------------------------------------------

namespace {

// The least read-write part of a section: the first steps of a growing
// view need no call.
constexpr std::size_t kViewWritableLeast = std::size_t(1) << 20;

// Read-write bytes a view of `viewSize` bytes needs within a reservation of
// `reserve` bytes: the view's size class, at least kViewWritableLeast.
std::size_t ViewWritable(std::size_t viewSize, std::size_t reserve) {
  std::size_t w = Rounded(viewSize);
  if (w < kViewWritableLeast) w = kViewWritableLeast;
  return w < reserve ? w : reserve;
}

}  // namespace

void* AsSectionCreateView(std::size_t sectionSize, std::size_t viewSize, std::size_t alignment, TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::SectionCreate, nullptr, sectionSize)) return nullptr;
  if (viewSize > sectionSize) {
    errno = EINVAL;
    return nullptr;
  }
  const std::size_t reserve = SectionReserve(sectionSize);
  return LargeMap(reserve, ViewWritable(viewSize, reserve), alignment, m);
}

void* AsSectionResizeView(void* view, std::size_t oldSize, std::size_t newSize, std::size_t alignment,
                          TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::SectionResize, view, newSize)) return nullptr;
  if (newSize > m.Reserved) {
    errno = EINVAL;
    return nullptr;
  }
  // The view widens within the section: in place, its new part made
  // read-write where it passes the read-write part.
  return EnsureWritable(view, ViewWritable(newSize, m.Reserved), m) ? view : nullptr;
}

void* AsSectionRemap(void* view, std::size_t viewSize, std::size_t sectionSize, std::size_t alignment,
                     TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::SectionRemap, view, sectionSize)) return nullptr;
  if (viewSize > sectionSize) {
    errno = EINVAL;
    return nullptr;
  }
  if (Rounded(sectionSize) <= m.Reserved) return EnsureWritable(view, ViewWritable(viewSize, m.Reserved), m) ? view : nullptr;
  const std::size_t reserve = SectionReserve(sectionSize);
  return MoveInto(view, m, reserve, ViewWritable(viewSize, reserve), alignment);
}

void* AsSectionFromLarge(void* address, std::size_t keep, std::size_t viewSize, std::size_t sectionSize,
                         std::size_t alignment, TvxLargeMapping& m) {
  if (Fails(TvxAsOperation::SectionCreate, address, sectionSize)) return nullptr;
  if (viewSize > sectionSize) {
    errno = EINVAL;
    return nullptr;
  }
  if (alignment < kLargeUnit) alignment = kLargeUnit;
  if (Rounded(sectionSize) <= m.Reserved)
    return EnsureWritable(address, ViewWritable(viewSize, m.Reserved), m) ? address : nullptr;
  const std::size_t reserve = SectionReserve(sectionSize), writable = ViewWritable(viewSize, reserve);
  if (keep <= kCopyIntoCachedLimit) {
    TvxLargeMapping c;
    if (void* p = CacheGetAtLeast(reserve, alignment, true, c)) {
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
