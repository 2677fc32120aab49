// Per-thread caches of pool items.
//
// A thread keeps, per pool (but the 4-byte one), a small stack of items it
// freed: at most 64 items and 16 KB, or 2 items of the largest sizes. Its allocations take from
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
// 2. An item in a cache carries the cache mark in its first 8 bytes (a
//    per-process random key xor the item's address); a free of a marked item
//    is a second free and is refused. The mark is cleared when the item
//    leaves the cache (handed out or given back). Items of 4 bytes are not
//    cached. A second free racing the first one on another thread at the
//    same moment is not seen; one that comes after it always is.
// 3. A cache belongs to one thread and is bound to one core (the first
//    caching core the thread uses); other cores are used without a cache.
// 4. When its thread ends, a cache gives every item back to its pools and
//    its allocated-bytes counter to the core; allocations after that go to
//    the pools directly. A core with caches bound to it must outlive the
//    threads that use it (the process's core is never destroyed).
// 5. The allocated-bytes statistics count items handed to callers only;
//    each cache keeps its own share in a counter slot of the core.
#pragma once
#include <atomic>
#include <cstdint>

class TvxMemoryCore;
class TvxMemoryPool;

struct TvxThreadCache {
  static constexpr int kFirstPool = 1;  // the 8-byte pool (4-byte items cannot carry the mark)
  static constexpr int kPools = 62;     // every pool
  static constexpr int kMaxItems = 64;  // per pool
  static constexpr uint32_t kMaxBytes = 16384;

  TvxMemoryCore* Core;
  int Slot;  // counter slot in the core, -1 when none was free
  uint16_t Count[kPools];
  uint16_t Capacity[kPools];
  void* Items[kPools][kMaxItems];
};

// The calling thread's cache (null: none yet; 1: ended).
extern constinit thread_local TvxThreadCache* vxmmThreadCachePtr __attribute__((tls_model("initial-exec")));
TvxThreadCache* vxmmThreadCacheBind(TvxMemoryCore& core) noexcept;

// The calling thread's cache for `core`, made and bound on first use; null
// when the thread's cache is bound to another core, has ended, or cannot be
// made.
inline TvxThreadCache* vxmmThreadCacheFor(TvxMemoryCore& core) noexcept {
  TvxThreadCache* c = vxmmThreadCachePtr;
  if (__builtin_expect(reinterpret_cast<uintptr_t>(c) > 1, 1)) return c->Core == &core ? c : nullptr;
  return c ? nullptr : vxmmThreadCacheBind(core);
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

// The cache mark (0 until the first cache is made: nothing is marked then).
extern std::atomic<uint64_t> vxmmCacheMarkKey;
inline bool vxmmIsCachedItem(const void* p) noexcept {
  uint64_t k = vxmmCacheMarkKey.load(std::memory_order_relaxed);
  return k && __atomic_load_n(static_cast<const uint64_t*>(p), __ATOMIC_RELAXED) == (k ^ reinterpret_cast<uintptr_t>(p));
}
inline void vxmmSetCacheMark(void* p) noexcept {
  *static_cast<uint64_t*>(p) = vxmmCacheMarkKey.load(std::memory_order_relaxed) ^ reinterpret_cast<uintptr_t>(p);
}
inline void vxmmClearCacheMark(void* p) noexcept { *static_cast<uint64_t*>(p) = 0; }
