// Fixed-size memory pools of the memory manager.
//
// A pool carves 64 KB blocks of the committed block manager (class 4) into
// items of one size. Every block starts with a 32-byte header and the
// allocation bitmap; items follow at item-size steps. A block is in at most
// one of the pool's lists (partial 0, partial 1, empty of one stripe) or
// held by the one thread that popped it, or "off-list" (found without free
// items).
//
// The lists come in 16 stripes, one per thread cache slot (slot mod 16; a
// thread without a cache takes one in turn), each on a cache line of its
// own, and every block names its home stripe. A thread takes blocks from its
// own stripe first, so that on up to 16 threads each thread works on blocks
// no other thread takes: the list heads and block headers it changes stay in
// its own processor's cache. Items another thread frees wait in that
// thread's cache and then go onto the block's own free list (the owner takes
// that list whole on its next refill from the block), and a block found
// without free items goes back, when an item returns, onto its home
// stripe's list, never onto the freeing thread's.
// Only when its stripe has no block does a thread take one from another
// stripe, and only from a stripe that no live thread's cache owns (the
// stripe of a thread that ended, or of threads without a cache); then an
// empty block (no item handed out) from the empty-block list or the head of
// the current partial list of a live thread's stripe; only then does it ask
// the block manager for a new one. The block then becomes its own. So
// threads never take each other's blocks in use, a thread that ended leaves
// its blocks to the next thread of its slot or to whichever thread runs
// short first, and memory one thread freed whole serves another at once,
// without new pages being mapped and touched.
//
// Lists are lock-free stacks whose head is one 64-bit word: the low 32 bits
// name the first element, the high 32 bits are a sequence number that every
// change advances (so a stale compare-exchange fails). Blocks are named by
// their index in the arena (offset shr 16; region 0 is never used, so 0 is
// "none"); items by their offset in their block (never 0: the header comes
// first). Each element's link is its first word, which lets 4-byte items
// carry their link.
//
// Invariants (see also vxmmAllocCore.h):
// 1. Items in use of a block = items handed out + items popped but not yet
//    counted; it reaches 0 only when no item of the block is out and no
//    thread still needs the block's header.
// 2. An item's allocation bit is set exactly while the item is handed out;
//    setting a set bit or clearing a clear bit is the invalid-pointer error.
// 3. A block whose items in use is 0 is released to the block manager only
//    by compaction, which runs on the maintenance thread (or by a caller
//    that says so); never by a free.
// 4. A free touches the block's header for the last time when it decrements
//    items in use; the block may be released from that moment on.
// 5. Every item of 8 bytes or more that is not handed out carries the free
//    mark in its bytes 4 to 7: the high half of (mark key xor the item's
//    address). Items in a pool get it when their block is made and when they
//    come back (ReturnItems); items waiting in a thread's cache carry the
//    whole 64-bit cache mark, whose high half is the same (vxmmThreadCache.h).
//    An item handed out has the mark cleared. So a free that does not find
//    the mark has a handed-out item before it, up to user data that happens
//    to equal the mark (one in 2^32 for data the key does not know), which
//    only sends that free down the checked path: the mark lets the thread
//    caches' free path skip the block's allocation bitmap, never accept what
//    the bitmap would refuse.
// 6. A block in a list of stripe s has its home stripe s, belongs to this
//    pool and has its off-list flag clear; an off-list block is in no list.
//    The home stripe changes only while one thread holds the block (popped,
//    in no list and not off-list), so a thread that puts an off-list block
//    back (after the off-list flag's exchange) and compaction (after taking
//    a list whole) read the home its holder wrote last.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// The per-process mark key (made once, before the first pool: never 0 after
// that).
extern std::atomic<uint64_t> vxmmMarkKey;
void vxmmMakeMarkKey() noexcept;
// Free mark of an item (bytes 4 to 7, see invariant 5).
inline void vxmmSetFreeMark(void* p, uint64_t key) noexcept {
  __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<char*>(p) + 4),
                   static_cast<uint32_t>((key ^ reinterpret_cast<uintptr_t>(p)) >> 32), __ATOMIC_RELAXED);
}
inline void vxmmClearFreeMark(void* p) noexcept {
  __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<char*>(p) + 4), 0u, __ATOMIC_RELAXED);
}
// True when the item's bytes 4 to 7 carry the free mark (or the high half
// of the cache mark): the item may be free and needs the full check. (Only
// those bytes are read: a caller that has just written the first bytes does
// not make this read wait for its write.)
inline bool vxmmMayBeFree(const void* p, uint64_t key) noexcept {
  uint32_t w = __atomic_load_n(reinterpret_cast<const uint32_t*>(static_cast<const char*>(p) + 4), __ATOMIC_RELAXED);
  return w == static_cast<uint32_t>((key ^ reinterpret_cast<uintptr_t>(p)) >> 32);
}

class TvxBlockManager;
struct TvxBlockClass;

// The four statistics counters. Allocated bytes change on every allocation
// and free; they are kept in stripes chosen by thread so that threads do not
// contend for one cache line, and summed when read.
struct alignas(64) TvxCounterStripe {
  std::atomic<int64_t> Value{0};
};
struct TvxMemoryCounters {
  static constexpr int kStripes = 16;
  std::atomic<int64_t> AddressSpace{0};
  std::atomic<int64_t> Committed{0};
  std::atomic<int64_t> Overhead{0};
  TvxCounterStripe Allocated[kStripes];

  void AddAllocated(int64_t delta) noexcept;
  int64_t AllocatedTotal() const noexcept;
};

// Area of committed, locked memory for objects that must never be paged:
// instances take consecutive slices (sizes rounded up to 64, one cache line),
// a freed slice is not reused, the area goes when its owner goes.
class TvxUnpagedArea {
 public:
  static constexpr std::size_t kSize = 131072;  // the 62 pools and their stripes
  TvxUnpagedArea();
  ~TvxUnpagedArea();
  TvxUnpagedArea(const TvxUnpagedArea&) = delete;
  TvxUnpagedArea& operator=(const TvxUnpagedArea&) = delete;
  bool Ok() const { return base_ != nullptr; }
  // A slice of `size` bytes, or null when the area is full.
  void* Take(std::size_t size);
  bool Contains(const void* p) const {
    return base_ && static_cast<const char*>(p) >= base_ && static_cast<const char*>(p) < base_ + used_;
  }

 private:
  char* base_ = nullptr;
  std::size_t used_ = 0;
};

// Base of objects placed in an unpaged area; deleting one only finalises it.
class TvxUnpagedObject {
 public:
  static void* operator new(std::size_t size, TvxUnpagedArea& area);
  static void operator delete(void*, TvxUnpagedArea&) noexcept {}
  static void operator delete(void*) noexcept {}
};

// Header at the start of every pool block (32 bytes), followed by the
// allocation bitmap: (items per block + 7) div 8 bytes, bit i set while
// item i is handed out.
struct TvxPoolBlockHeader {
  std::atomic<uint64_t> Link;       // list node word: index of the next block
  class TvxMemoryPool* Pool;        // owner
  std::atomic<uint64_t> FreeItems;  // first free item's offset (low) + sequence (high)
  std::atomic<int32_t> ItemsInUse;
  std::atomic<uint16_t> OffList;    // 1 while found without free items and left out of every list
  std::atomic<uint16_t> Home;       // home stripe (invariant 6)
};
static_assert(sizeof(TvxPoolBlockHeader) == 32);

class alignas(64) TvxMemoryPool : public TvxUnpagedObject {
 public:
  static constexpr std::size_t kBlockSize = 65536;
  static constexpr uint32_t kFixedHeader = 32;

  // A pool of items of `itemSize` bytes (4, or a multiple of 8) taking blocks
  // of class 4 of `blocks` and counting in `counters`; `index` is its place
  // among its core's pools.
  // `blockMap` is the owner's map of the arena's 64 KB blocks: the pool
  // enters index + 1 for each block it takes and 0 when it gives it back.
  // `stripeOwners` counts, per stripe, the owner's live thread caches whose
  // thread has that stripe.
  TvxMemoryPool(uint32_t itemSize, uint32_t index, TvxBlockManager& blocks, TvxMemoryCounters& counters,
                std::atomic<uint8_t>* blockMap, const std::atomic<uint16_t>* stripeOwners);
  // Compacts once; blocks that still hold items stay with the block manager.
  ~TvxMemoryPool();

  // One item, or null when no block can be had. Raises the invalid-pointer
  // error when the pool's structures are found corrupted.
  void* GetItem();
  // Frees an item of one of this pool's blocks. Raises the invalid-pointer
  // error when `item` is not a live item (not an item boundary, index out of
  // range, not handed out).
  void PutItem(void* item);
  // One compaction: releases the empty blocks (see the unit's invariants).
  void Compact();
  // Walks the pool's lists and every block the block map gives it (no
  // thread may use the pool meanwhile) and raises the invalid-pointer error
  // naming the invariant a block breaks: 6 (lists, stripes, off-list
  // blocks), 3 (owner), 1 (items in use against the free list and the
  // allocation bits), 2 and 5 (free items' bits and marks). Answers the
  // number of blocks in the lists.
  int CheckInvariants() const;

  static constexpr uint32_t kStripes = 16;

  // Batch operations of the threads' caches. TakeItems takes up to `max`
  // items out of the pool into `out` (items in use counted, allocation bits
  // and statistics untouched) and answers how many (0: no block could be
  // had). ReturnItems gives `n` such items back.
  int TakeItems(void** out, int max);
  void ReturnItems(void* const* items, int n);
  // Sets (MarkHandedOut) or clears (MarkFree) the allocation bit of an item
  // of one of this pool's blocks; raises the invalid-pointer error when
  // `item` is not an item boundary or the bit is already in that state.
  void MarkHandedOut(void* item);
  void MarkFree(void* item);
  // The same for `n` items at once (one locked operation per bitmap word).
  void MarkItems(void* const* items, int n, bool on);
  // Index of an item in its block, -1 when `item` is not an item boundary
  // of this pool's geometry.
  int ItemIndexOf(const void* item) const {
    return ItemIndex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item) & 0xFFFF));
  }
  // True when `item` is an item boundary whose allocation bit is set.
  bool IsHandedOut(const void* item) const {
    int index = ItemIndexOf(item);
    if (index < 0) return false;
    const auto* bitmap = reinterpret_cast<const uint32_t*>((reinterpret_cast<uintptr_t>(item) & ~uintptr_t(0xFFFF)) + kFixedHeader);
    return (__atomic_load_n(bitmap + (index >> 5), __ATOMIC_ACQUIRE) >> (index & 31)) & 1;
  }

  uint32_t ItemSize() const { return itemSize_; }
  uint32_t Index() const { return index_; }
  uint32_t HeaderSize() const { return headerSize_; }
  uint32_t ItemsPerBlock() const { return itemsPerBlock_; }

  // Header size and items per block for an item size (the pool's rules).
  static void Geometry(uint32_t itemSize, uint32_t& headerSize, uint32_t& itemsPerBlock);

 private:
  TvxPoolBlockHeader* NewBlock();
  TvxPoolBlockHeader* TakeBlock(uint32_t stripe);
  // An empty block of a live thread's stripe, made the caller's; null when none is found.
  TvxPoolBlockHeader* TakeEmptyBlock(uint32_t stripe);
  // Index of the item at `offset` of a block, or -1 when not an item boundary.
  int ItemIndex(uint32_t offset) const {
    if (offset < headerSize_) return -1;
    uint32_t rel = offset - headerSize_;
    uint32_t index = static_cast<uint32_t>((uint64_t(rel) * reciprocal_) >> 32);
    return index * itemSize_ == rel && index < itemsPerBlock_ ? static_cast<int>(index) : -1;
  }
  void ReleaseBlock(TvxPoolBlockHeader* h);
  void PushPartial(TvxPoolBlockHeader* h);
  void Exhausted(TvxPoolBlockHeader* h);
  TvxPoolBlockHeader* PopBlock(std::atomic<uint64_t>& head);
  void PushBlock(std::atomic<uint64_t>& head, TvxPoolBlockHeader* h);
  TvxPoolBlockHeader* BlockAt(uint32_t index) const {
    return reinterpret_cast<TvxPoolBlockHeader*>(arenaBase_ + (std::size_t(index) << 16));
  }
  uint32_t IndexOf(const TvxPoolBlockHeader* h) const {
    return static_cast<uint32_t>((reinterpret_cast<const char*>(h) - arenaBase_) >> 16);
  }

  // One stripe's lists, alone on their cache line (invariant 6).
  struct alignas(64) TvxStripe {
    std::atomic<uint64_t> Partial[2]{};   // blocks that have free items
    std::atomic<uint64_t> EmptyBlocks{0};  // blocks with no item in use
  };
  std::atomic<uint32_t> currentPartial_{0};  // which partial list receives blocks
  std::atomic<uint32_t> needsCleanup_{0};    // set when a block's last item is freed
  uint32_t headerSize_;
  uint32_t itemSize_;
  uint32_t itemsPerBlock_;
  uint32_t index_;
  uint64_t reciprocal_;  // ceil(2^32 / item size): exact division of offsets below 2^16
  uint64_t markKey_;     // vxmmMarkKey
  char* arenaBase_;
  TvxBlockManager& blocks_;
  TvxBlockClass* blockClass_;
  TvxMemoryCounters& counters_;
  std::atomic<uint8_t>* blockMap_;
  const std::atomic<uint16_t>* stripeOwners_;
  TvxStripe stripes_[kStripes];
};

// The calling thread's stripe: set to its cache's counter slot (mod 16)
// when the cache is bound, else taken in turn on first use.
extern constinit thread_local uint32_t vxmmStripeOfThread __attribute__((tls_model("initial-exec")));
uint32_t vxmmTakeStripe() noexcept;
inline uint32_t vxmmThreadStripe() noexcept {
  uint32_t s = vxmmStripeOfThread;
  return s < TvxMemoryPool::kStripes ? s : vxmmTakeStripe();
}
inline void vxmmSetThreadStripe(uint32_t slot) noexcept { vxmmStripeOfThread = slot % TvxMemoryPool::kStripes; }
