// Allocation core of the engine's memory manager: GetMem, FreeMem and
// ReallocMem over 62 fixed-size pools and large blocks.
//
// Layers, bottom up: the address space (vxmmUtils: 1024 regions of 4 MB in
// one arena), two-level bitmaps (vxmmBitmapUtils), the committed and
// physical block managers (vxmmBlockManager*: blocks of 4 to 64 KB), the
// pools (vxmmPools: items in 64 KB blocks), large blocks (vxmmLargeBlocks),
// this core, and above it the entry table, the maintenance thread and the
// sharing between modules (vxllMemoryManagerImpl, vxllMemoryManager).
//
// Invariants of the memory manager:
// 1. No allocation or free takes a lock. Shared state changes only by
//    compare-exchange, exchange, add and locked bit operations; lists are
//    stacks whose 64-bit head carries a sequence number against ABA.
// 2. Requests of 0 to 32735 bytes are items of the smallest pool whose item
//    size holds them; larger requests are large blocks. Pool items are never
//    64 KB aligned (the block header comes first); large blocks always are.
//    That alone tells the two apart.
// 3. A pointer is accepted by FreeMem/ReallocMem only when it is a live
//    block: a pool item needs its 64 KB block to be a class-4 block handed
//    out by this core's committed manager and held by one of this core's
//    pools (the core's block map says which: a pool enters a block when it
//    takes it from the block manager and clears the entry before it gives
//    it back; the block's header names the same pool), at an item boundary,
//    with its allocation bit set; a large
//    block needs its table entry with the same base. Anything else (double
//    free, interior or foreign pointer) is refused with the invalid-pointer
//    error (pool paths, ReallocMem) or the result 1 (FreeMem of a large
//    block) and changes nothing. Foreign pointers are never dereferenced
//    before they are known to lie in memory this core owns.
// 4. Out of memory answers null and leaves every block as it was; the old
//    block of a failed ReallocMem stays valid.
// 5. Statistics: address space = 64 KB per pool block + view of every large
//    block; committed = 64 KB per pool block + committed pages of every large
//    block; allocated = item size per item handed out + requested size per
//    large block; overhead = header size per pool block. With nothing
//    allocated and the pools compacted, all four are zero.
// 6. An empty pool block goes back to the block manager only in a
//    compaction (each maintenance tick), never in the free that emptied it.
// 7. Large blocks: pages in use = min(pages committed, 16 x view units); the
//    trailer sits at the end of the pages in use; a block with a section
//    keeps its contents in the section when its view grows, so growing
//    within the section never copies (the view keeps its address; the
//    section's read-write part follows the view); a new section for a
//    resized block takes the block's own pages, so that is no copy either.
// 8. The process's core, block managers and address space are made on first
//    use (any thread, before start-up too) and never destroyed, so blocks
//    allocated by static initialisers stay valid until the process ends.
// 9. With thread caches (the process's core), items freed by a thread wait
//    in that thread's cache (at most 64 KB or 8 items per pool) until it allocates them
//    again, fills its cache, or ends; their blocks are released by the first
//    compaction after they came back (vxmmThreadCache.h).
// 10. The manager maps over address space (decommits, moves pages) only
//    through the platform's routines and only over what it holds, from
//    before the call until after it (vxosVirtualMemory.h, invariant V1):
//    regions of its arena, which it keeps for the life of the process and
//    from which no page ever moves away, and the mappings of its own large
//    blocks. A large block whose section moves gives its old address up
//    (its table entry goes first) and never maps there again.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vxmmBlockManagerBase.h"
#include "vxmmLargeBlocks.h"
#include "vxmmPools.h"
#include "vxmmThreadCache.h"

// Statistics record: ten fields, in this order.
struct TvxMemoryStatistics {
  uint64_t AddressSpace = 0;
  uint64_t AddressSpaceNotCommitted = 0;  // address space - committed when positive, else 0
  uint64_t Committed = 0;
  uint64_t Allocated = 0;
  uint64_t Reserved1 = 0, Reserved2 = 0, Reserved3 = 0, Reserved4 = 0;
  uint64_t Overhead = 0;
  uint64_t Reserved5 = 0;
};

class TvxMemoryCore {
 public:
  static constexpr int kPoolCount = 62;
  static constexpr std::size_t kLargestPoolRequest = 32735;
  // Item sizes of the 62 pools, in order.
  static const uint32_t kPoolItemSizes[kPoolCount];

  // A core over a committed block manager (whose address space gives the
  // pools' arena); `threadCaches` puts per-thread caches in front of the
  // pools of small items. Nothing is set up before Start.
  explicit TvxMemoryCore(TvxBlockManager& committed, bool threadCaches = false);
  // Frees the pools (each compacts once) and the unpaged area. Private cores
  // only; blocks still allocated stay with the block manager.
  ~TvxMemoryCore();
  TvxMemoryCore(const TvxMemoryCore&) = delete;
  TvxMemoryCore& operator=(const TvxMemoryCore&) = delete;

  // Takes a use; the first makes the pools and the lookup tables. False when
  // the block manager or the unpaged area cannot be had.
  bool Start();
  // Drops a use; the last compacts the pools and runs the block managers'
  // release passes (the pools stay, see invariant 8).
  void Stop();
  // Start when never started (for allocations before start-up).
  bool EnsureStarted();

  // GetMem: a block of at least `size` bytes, or null.
  inline void* GetMem(std::size_t size) { return GetMemT<false>(size); }
  // The same raising std::bad_alloc instead of answering null (no test of
  // the answer on the fast path).
  inline void* GetMemOrRaise(std::size_t size) { return GetMemT<true>(size); }
  // FreeMem: 0 = done, 1 = refused (a large block that is not live). A pool
  // item that is not live raises the invalid-pointer error.
  inline int FreeMem(void* p) { return FreeMemT<false>(p); }
  // The same raising the invalid-pointer error for a refusal too.
  inline void FreeMemOrRaise(void* p) { FreeMemT<true>(p); }
  // ReallocMem: the block resized (maybe moved), or null with the old block
  // unchanged. Null or a pointer that is not live raises the invalid-pointer
  // error.
  void* ReallocMem(void* p, std::size_t size);
  // Usable size of a live block (item size, or a large block's requested
  // size); 0 when `p` is not a live block.
  std::size_t UsableSize(const void* p) noexcept;

  // The pool for a request size, null above 32736.
  TvxMemoryPool* PoolForSize(std::size_t size) const noexcept {
    return size <= kLargestPoolRequest + 1 ? pools_[PoolIndexForSize(size)] : nullptr;
  }
  // Index of the pool for a request size of at most 32736.
  uint32_t PoolIndexForSize(std::size_t size) const noexcept {
    // The two tables lie one after the other, so that the entry is chosen
    // by arithmetic without a branch (request sizes come mixed).
    std::size_t small = (size + 3) >> 2, large = ((size - 1) >> 5) + 17;
    std::size_t mask = std::size_t(0) - std::size_t(size > 64);
    return sizeTables_[small ^ ((small ^ large) & mask)];
  }
  TvxMemoryPool* Pool(int index) const noexcept { return pools_[index]; }
  // The pool of a pool item's block, or null (never raises). Reads nothing
  // of a block before the block manager says it is a live 64 KB block.
  TvxMemoryPool* PoolOfItem(const void* p) const noexcept {
    int i = PoolIndexOfItem(p);
    return i < 0 ? nullptr : pools_[i];
  }
  // The same as the pool's index, -1 for none. One read of the block map:
  // the arena's 64 KB blocks that pools hold, by pool (see invariant 3).
  int PoolIndexOfItem(const void* p) const noexcept {
    auto a = reinterpret_cast<uintptr_t>(p);
    uintptr_t d = a - arenaBase_;
    if (!(a & 0xFFFF) || d >= kArenaBytes) return -1;
    return static_cast<int>(blockPools_[d >> 16].load(std::memory_order_acquire)) - 1;
  }
  // True when `p` (of a block of `pool`) is an item boundary whose item is
  // handed out.
  static bool IsLiveItem(const TvxMemoryPool* pool, const void* p) noexcept;
  // Compacts all 62 pools.
  void PoolsCompact();
  // Checks every pool's structure (TvxMemoryPool::CheckInvariants; no
  // thread may use the core meanwhile); answers the blocks in the lists.
  int PoolsCheckInvariants() const;

  // One large block of `size` bytes made with growth count `growth` (0: no
  // section), or null.
  void* LargeBlockAlloc(std::size_t size, uint32_t growth);
  // Copies the trailer of a live large block; false when `p` is none.
  bool LargeBlockInfo(const void* p, TvxLargeBlockTrailer& out) const noexcept;

  void GetStatistics(TvxMemoryStatistics& s) const noexcept;
  TvxBlockManager& Blocks() const { return blocks_; }

  // Thread caches: whether this core uses them; the calling thread's items
  // back to the pools; counter slots of the caches' allocated bytes (-1 when
  // none is free; releasing folds the slot into the core's counter).
  bool ThreadCaches() const { return threadCaches_; }
  void FlushThreadCache();
  int ClaimCounterSlot() noexcept;
  void ReleaseCounterSlot(int slot) noexcept;
  // A cache of the core was bound (delta 1) or given up (-1) by a thread of
  // stripe `stripe`: the pools leave a stripe with live caches to them.
  void StripeOwned(uint32_t stripe, int delta) noexcept {
    stripeOwners_[stripe % TvxMemoryPool::kStripes].fetch_add(static_cast<uint16_t>(delta), std::memory_order_relaxed);
  }
  // The cache that uses a claimed slot (its counts are read by the
  // statistics from then on, until ReleaseCounterSlot).
  void PublishCache(int slot, TvxThreadCache* c) noexcept { slots_[slot].Cache.store(c, std::memory_order_seq_cst); }
  // Item bytes a cache took from its pools (negative: gave back); its own
  // thread only.
  void AddTaken(int slot, int64_t delta) noexcept {
    auto& v = slots_[slot].Value;
    v.store(v.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

 private:
  template <bool Raise>
  inline void* GetMemT(std::size_t size);
  template <bool Raise>
  inline int FreeMemT(void* p);
  void* GetMemSlow(std::size_t size);
  int FreeMemSlow(void* p);
  void* GetMemSlowOrRaise(std::size_t size);  // std::bad_alloc for null
  void FreeMemSlowOrRaise(void* p);           // the invalid-pointer error for a refusal
  static bool Cached(uint32_t poolIndex) {
    return poolIndex - TvxThreadCache::kFirstPool < uint32_t(TvxThreadCache::kPools - TvxThreadCache::kFirstPool);
  }
  void* ReallocItem(TvxMemoryPool* pool, void* p, std::size_t size);
  void FreeItem(TvxMemoryPool* pool, void* p);
  // A thread cache's share of the allocated bytes (vxmmThreadCache.h,
  // invariant 5).
  struct alignas(64) TvxCounterSlot {
    std::atomic<int64_t> Value{0};  // item bytes taken less given back; changed by the owning thread only
    std::atomic<TvxThreadCache*> Cache{nullptr};  // whose counts the statistics subtract
    std::atomic<uint32_t> Readers{0};             // statistics reading Cache's counts
    std::atomic<uint32_t> Used{0};
  };
  static constexpr int kCounterSlots = 256;
  void* ReallocLarge(void* p, std::size_t size);
  int LargeBlockFree(TvxLargeBlockTrailer* t);
  static bool SectionGeometry(uint32_t growth, uint64_t& v, uint64_t& n, uint64_t& s);
  uint32_t NewSectionNumber();
  void* RemapIntoSection(TvxLargeBlockTrailer* t, std::size_t size, uint32_t growth);
  TvxLargeBlockTrailer* PlaceTrailer(char* base, const TvxLargeBlockTrailer& fields);
  // Large blocks' statistics: the process's core counts per thread.
  void CountLarge(int64_t space, int64_t committed, int64_t allocated) noexcept;

  TvxBlockManager& blocks_;
  bool threadCaches_;
  uintptr_t arenaBase_ = 0;                     // the block manager's arena
  std::once_flag made_;
  std::atomic<bool> ready_{false};
  std::atomic<int> uses_{0};
  TvxUnpagedArea* area_ = nullptr;
  TvxMemoryPool* pools_[kPoolCount] = {};
  // Pool index by request size: 17 entries for sizes 0 to 64 in steps of 4
  // (entry (size + 3) div 4), then 1023 for sizes up to 32736 in steps of 32
  // (entry 17 + (size - 1) div 32).
  uint8_t sizeTables_[17 + 1023] = {};
  TvxMemoryCounters counters_;
  TvxLargeBlockTable table_;
  std::atomic<uint32_t> nextSection_{0};
  mutable TvxCounterSlot slots_[kCounterSlots];  // the statistics announce themselves as readers
  // Pool index + 1 of each 64 KB block of the arena that a pool holds (0:
  // none); written by the pools when they take and release blocks.
  static constexpr uintptr_t kArenaBytes = uintptr_t(TvxAddressSpace::kRegionCount) << TvxAddressSpace::kRegionShift;
  std::atomic<uint8_t> blockPools_[kArenaBytes >> 16] = {};
  // Live caches of the core by their thread's stripe (vxmmPools.h).
  alignas(64) std::atomic<uint16_t> stripeOwners_[TvxMemoryPool::kStripes] = {};
};

// Fast paths: an item from / to the calling thread's cache; everything else
// (refill, spill, no cache, large blocks, anything that may not be a live
// item) in the slow paths. A bound cache means a started core.
template <bool Raise>
inline void* TvxMemoryCore::GetMemT(std::size_t size) {
  TvxThreadCache* c = vxmmThreadCachePtr;
  if (__builtin_expect(c->Core == this && size <= kLargestPoolRequest, 1)) {
    uint32_t i = PoolIndexForSize(size);
    if (uint32_t n = c->StackOf(i).Count.load(std::memory_order_relaxed); __builtin_expect(n != 0, 1)) {
      void* p = c->Pop(i, n);
      vxmmClearCacheMark(p);
      return p;
    }
  }
  if constexpr (Raise) return GetMemSlowOrRaise(size);
  else return GetMemSlow(size);
}

template <bool Raise>
inline int TvxMemoryCore::FreeMemT(void* p) {
  TvxThreadCache* c = vxmmThreadCachePtr;
  uintptr_t a = reinterpret_cast<uintptr_t>(p), d = a - arenaBase_;
  if (__builtin_expect(c->Core == this && d < kArenaBytes, 1)) {
    // One read names the pool of the block (invariant 3); the 4-byte pool
    // and blocks no pool holds find no room (capacity 0).
    // A 64 KB aligned pointer is no item boundary (the header comes first).
    uint32_t v = blockPools_[d >> 16].load(std::memory_order_acquire);  // pool index + 1, 0 for none
    TvxThreadCache::TvxStack& s = c->Stacks[v];
    uint32_t n = s.Count.load(std::memory_order_relaxed);
    uint64_t key = c->MarkKey;
    if (__builtin_expect(n < s.Capacity && c->IsItemBoundary(v - 1, p) && !vxmmMayBeFree(p, key), 1)) {
      vxmmSetCacheMark(p, key);
      c->Push(v - 1, n, p);
      return 0;
    }
  }
  if constexpr (Raise) {
    FreeMemSlowOrRaise(p);
    return 0;
  } else {
    return FreeMemSlow(p);
  }
}

// The process's allocation core (made on first use, never destroyed; with
// thread caches). Its first use starts it.
TvxMemoryCore& vxmmCore();
// The same once made (null before): for the entry table's routines, which
// exist only after the core.
extern TvxMemoryCore* vxmmProcessCore;

// ---- the process's core by the engine's names -------------------------------------
void* vxMMGetMem(std::size_t size);
int vxMMFreeMem(void* p);
void* vxMMReallocMem(void* p, std::size_t size);
TvxMemoryPool* vxPoolForSize(std::size_t size);
void* vxPoolGetItem(TvxMemoryPool* pool);
int vxPoolPutItem(TvxMemoryPool* pool, void* item);
void vxPoolCompact(TvxMemoryPool* pool);
void vxMemoryPoolsCompact();
void* vxLargeBlockAlloc(std::size_t size, uint32_t growth);
void vxMMGetStatistics(TvxMemoryStatistics* s);
