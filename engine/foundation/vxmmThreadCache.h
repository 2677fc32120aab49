// Per-thread caches of pool items.
//
// A thread keeps, per pool (but the 4-byte one), a small stack of items it
// freed: at most 64 items and 64 KB, but room for 8 items of the medium
// sizes above 8 KB (so at most 256 KB for the largest pool, about 4.5 MB for
// a thread's whole cache). The medium sizes need that room: with only a
// couple of items, every other allocation or free of a thread went to the
// shared pool, and under many threads the pools' list heads and block
// headers became the contended point. Its allocations take from
// that stack first and refill it from the pool in batches; its frees push
// onto it and give the older half back to the pool when it is full. This
// keeps the shared pool lists out of most allocations, so that threads do
// not contend for them.
//
// Invariants:
// 1. An item in a cache is out of its pool: its allocation bit is set and it
//    counts in its block's items in use, so its block stays in service. Bits
//    change when a cache refills or gives items back, one locked operation
//    per bitmap word, so that the thread's own allocations and frees take no
//    locked operation at all.
// 2. An item in a cache carries the cache mark in its first 8 bytes (the
//    per-process mark key xor the item's address), from the moment it enters
//    the cache (a free or a refill) until it is handed out or back in its
//    pool (where the free mark, the same high half, takes over: vxmmPools.h,
//    invariant 5). A free of a marked item is a second free, or of an item
//    never handed out, and is refused. Items of 4 bytes are not cached. A
//    second free racing the first one on another thread at the same moment
//    is not seen; one that comes after it always is.
// 3. A cache belongs to one thread and is bound to one core (the first
//    caching core the thread uses); other cores are used without a cache.
//    While bound, the thread's pool stripe is the cache's counter slot mod
//    16 and the core counts the cache as an owner of that stripe, so that
//    other threads leave the stripe's blocks to it (vxmmPools.h,
//    invariant 6); giving the cache up drops the count.
// 4. When its thread ends, a cache gives every item back to its pools and
//    its allocated-bytes counter to the core; allocations after that go to
//    the pools directly. A core with caches bound to it must outlive the
//    threads that use it (the process's core is never destroyed).
// 5. The allocated-bytes statistics count items handed to callers only. A
//    cache's share is the item bytes it took from its pools less those it
//    gave back (its counter slot in the core, changed by its thread alone
//    and only when it refills or gives items back) less the bytes of the
//    items waiting in it (its stacks' counts): so its own allocations and
//    frees change no counter at all. The statistics read a cache's counts
//    through its slot, which the cache leaves before its memory goes
//    (TvxMemoryCore::ReleaseCounterSlot waits for the readers).
// 6. The free path of a cache (TvxMemoryCore::FreeMem) pushes an item only
//    when the core's block map names a pool for its block, it is an item
//    boundary of that pool, and it carries neither mark (so it is handed
//    out: invariant 2 and vxmmPools.h invariant 5); anything else takes the
//    checked path, which reads the allocation bitmap.
#pragma once
#include <atomic>
#include <cstdint>

#include "vxmmPools.h"

class TvxMemoryCore;

struct TvxThreadCache {
  static constexpr int kFirstPool = 1;  // the 8-byte pool (4-byte items cannot carry the mark)
  static constexpr int kPools = 62;     // every pool
  static constexpr int kMaxItems = 64;  // per pool
  static constexpr uint32_t kMaxBytes = 65536;
  static constexpr uint32_t kMinItems = 8;

  // The stacks come first: the cache is a 32 KB block, and its fields read
  // on every call then share no cache set with the pool blocks' headers
  // (64 KB aligned) that the pools' own paths read. Pool i's stack is
  // Row(i) (the pools before kFirstPool have none).
  void* Items[kPools - kFirstPool][kMaxItems];
  TvxMemoryCore* Core;
  uint64_t MarkKey;  // vxmmMarkKey
  int Slot;          // counter slot in the core
  // Per pool: the stack of `Count` items, the newest in `Top` and the older
  // ones in Row(pool)[0 .. Count - 2] (so an allocation has its item after
  // one read), its room, and the pool's geometry for the free path's
  // item-boundary check; four pools to a cache line. Indexed by pool index
  // + 1, as the core's block map names pools: entry 0 (no pool) has no room,
  // so the free path needs no range check (StackOf by pool index).
  struct alignas(16) TvxStack {
    void* Top;
    std::atomic<uint16_t> Count;  // written by the owning thread only; read by statistics
    uint16_t Capacity;            // 0 for the pools that are not cached
    uint16_t HeaderSize;
    uint16_t ItemBytes;  // items per block x item size: offsets past the header below it
  } Stacks[kPools + 1];
  uint32_t Reciprocal[kPools + 1];  // ceil(2^32 / item size), indexed as Stacks

  TvxStack& StackOf(uint32_t pool) noexcept { return Stacks[pool + 1]; }
  const TvxStack& StackOf(uint32_t pool) const noexcept { return Stacks[pool + 1]; }
  void** Row(uint32_t pool) noexcept { return Items[pool - kFirstPool]; }

  // Pops the newest item of a stack of `n` items, n > 0.
  void* Pop(uint32_t i, uint32_t n) noexcept {
    TvxStack& s = StackOf(i);
    void* p = s.Top;
    s.Top = Row(i)[n >= 2 ? n - 2 : 0];  // (nothing to read when n is 1: the value is not used)
    s.Count.store(static_cast<uint16_t>(n - 1), std::memory_order_relaxed);
    return p;
  }
  // Pushes an item onto a stack of `n` items that has room.
  void Push(uint32_t i, uint32_t n, void* p) noexcept {
    TvxStack& s = StackOf(i);
    Row(i)[n ? n - 1 : 0] = s.Top;  // (when n is 0 the old top is no item and lands unused)
    s.Top = p;
    s.Count.store(static_cast<uint16_t>(n + 1), std::memory_order_relaxed);
  }
  // The stack's items all in Row(i)[0 .. Count - 1] (Spread) for the slow
  // paths that work on the array, and back (Gather) after they set Count.
  void Spread(uint32_t i) noexcept {
    if (uint32_t n = StackOf(i).Count.load(std::memory_order_relaxed)) Row(i)[n - 1] = StackOf(i).Top;
  }
  void Gather(uint32_t i) noexcept {
    if (uint32_t n = StackOf(i).Count.load(std::memory_order_relaxed)) StackOf(i).Top = Row(i)[n - 1];
  }

  // True when `p` (in a block of pool `i`) is an item boundary: its offset
  // past the header is below the items' end and a multiple of the item size,
  // which for offsets below 2^16 and sizes below 2^16 is the case exactly
  // when the low half of offset x reciprocal is below the reciprocal. An
  // offset inside the header wraps to a huge value and fails the first test.
  bool IsItemBoundary(uint32_t i, const void* p) const noexcept {
    const TvxStack& s = StackOf(i);
    uint32_t rel = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 0xFFFF) - s.HeaderSize;
    uint32_t r = Reciprocal[i + 1];
    return rel < s.ItemBytes && rel * r < r;
  }
};

// The calling thread's cache, or one of two sentinels whose core is null:
// vxmmCacheNone (none yet) and vxmmCacheEnded (none any more, or none to be
// had). So the fast paths ask one question: is the cache's core mine?
extern TvxThreadCache vxmmCacheNone, vxmmCacheEnded;
extern constinit thread_local TvxThreadCache* vxmmThreadCachePtr __attribute__((tls_model("initial-exec")));
TvxThreadCache* vxmmThreadCacheBind(TvxMemoryCore& core) noexcept;

// The calling thread's cache for `core`, made and bound on first use; null
// when the thread's cache is bound to another core, has ended, or cannot be
// made.
inline TvxThreadCache* vxmmThreadCacheFor(TvxMemoryCore& core) noexcept {
  TvxThreadCache* c = vxmmThreadCachePtr;
  if (__builtin_expect(c->Core == &core, 1)) return c;
  return c == &vxmmCacheNone ? vxmmThreadCacheBind(core) : nullptr;
}
// Gives every item of the calling thread's cache back to its pools (when it
// is bound to `core`); the cache stays bound.
void vxmmFlushThreadCache(TvxMemoryCore& core);
// Gives the calling thread's cache up when it is bound to `core` (before the
// core goes); the thread may bind to another core afterwards.
void vxmmUnbindThreadCache(TvxMemoryCore& core) noexcept;

// Refills the cache's stack of `pool` (empty) with up to half its capacity;
// answers the new count (0: the pool could not get a block).
int vxmmThreadCacheRefill(TvxThreadCache* c, TvxMemoryPool* pool);
// Gives the older half of the (full) stack of `pool` back; answers the new
// count.
int vxmmThreadCacheSpill(TvxThreadCache* c, TvxMemoryPool* pool);

// The cache mark of an item (invariant 2).
inline bool vxmmIsCachedItem(const void* p, uint64_t key) noexcept {
  return __atomic_load_n(static_cast<const uint64_t*>(p), __ATOMIC_RELAXED) == (key ^ reinterpret_cast<uintptr_t>(p));
}
inline bool vxmmIsCachedItem(const void* p) noexcept {
  uint64_t k = vxmmMarkKey.load(std::memory_order_relaxed);
  return k && vxmmIsCachedItem(p, k);
}
inline void vxmmSetCacheMark(void* p, uint64_t key) noexcept {
  __atomic_store_n(static_cast<uint64_t*>(p), key ^ reinterpret_cast<uintptr_t>(p), __ATOMIC_RELAXED);
}
inline void vxmmClearCacheMark(void* p) noexcept { __atomic_store_n(static_cast<uint64_t*>(p), 0, __ATOMIC_RELAXED); }
