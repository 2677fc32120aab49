// Fixed-size memory pools of the memory manager.
#include "vxmmPools.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "vxllMemory.h"
#include "vxmmBlockManagerBase.h"
#include "vxosVirtualMemory.h"

namespace {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcqRel = std::memory_order_acq_rel;

constexpr uint64_t kSeqOne = uint64_t(1) << 32;

inline uint32_t Low(uint64_t h) { return static_cast<uint32_t>(h); }
inline uint64_t NextHead(uint64_t h, uint32_t first) { return ((h & ~uint64_t(0xFFFFFFFF)) + kSeqOne) | first; }

// The link word of an item: its first 4 bytes, read and written atomically
// because a racing pop may read it while the item is being handed out.
inline std::atomic_ref<uint32_t> ItemLink(char* block, uint32_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + offset));
}

// The allocation bitmap is read and changed as 32-bit words (the header
// size leaves room for whole words).
inline std::atomic_ref<uint32_t> BitmapWord(TvxPoolBlockHeader* h, uint32_t index) {
  return std::atomic_ref<uint32_t>(
      reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(h) + TvxMemoryPool::kFixedHeader)[index >> 5]);
}

inline TvxPoolBlockHeader* BlockOf(const void* item) {
  return reinterpret_cast<TvxPoolBlockHeader*>(reinterpret_cast<uintptr_t>(item) & ~uintptr_t(0xFFFF));
}

// Pops the first free item of a block; answers its offset (0 when none) and
// its link at the moment of the pop.
uint32_t PopItem(TvxPoolBlockHeader* h, uint32_t& next) {
  char* block = reinterpret_cast<char*>(h);
  uint64_t head = h->FreeItems.load(kAcquire);
  for (;;) {
    uint32_t off = Low(head);
    if (!off) return 0;
    uint32_t link = ItemLink(block, off).load(kRelaxed);
    if (h->FreeItems.compare_exchange_weak(head, NextHead(head, link), kAcqRel, kAcquire)) {
      next = link;
      return off;
    }
  }
}

std::atomic<uint32_t> g_nextStripe{0};

inline uint32_t ThreadStripe() noexcept { return vxmmThreadStripe() % TvxMemoryCounters::kStripes; }

}  // namespace

constinit thread_local uint32_t vxmmStripeOfThread __attribute__((tls_model("initial-exec"))) = 0xFFFFFFFF;

uint32_t vxmmTakeStripe() noexcept {
  return vxmmStripeOfThread = g_nextStripe.fetch_add(1, kRelaxed) % TvxMemoryPool::kStripes;
}

// ---- marks ----------------------------------------------------------------------

std::atomic<uint64_t> vxmmMarkKey{0};

void vxmmMakeMarkKey() noexcept {
  if (vxmmMarkKey.load(kAcquire)) return;
  uint64_t key = 0;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) != sizeof key || !key)
    key = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
          reinterpret_cast<uintptr_t>(&key);
  if (!key) key = 0x5DEECE66Dull;
  uint64_t expected = 0;
  vxmmMarkKey.compare_exchange_strong(expected, key, kAcqRel);
}

// ---- counters -------------------------------------------------------------------

void TvxMemoryCounters::AddAllocated(int64_t delta) noexcept {
  Allocated[ThreadStripe()].Value.fetch_add(delta, kRelaxed);
}

int64_t TvxMemoryCounters::AllocatedTotal() const noexcept {
  int64_t sum = 0;
  for (const auto& s : Allocated) sum += s.Value.load(kRelaxed);
  return sum;
}

// ---- unpaged area -----------------------------------------------------------------

TvxUnpagedArea::TvxUnpagedArea() {
  base_ = static_cast<char*>(vxos::AsAllocCommitted(kSize, vxos::AsPageSize));
  if (base_) vxos::AsLock(base_, kSize);  // best effort: a refused lock only costs paging
}

TvxUnpagedArea::~TvxUnpagedArea() {
  if (base_) vxos::AsRelease(base_, kSize);
}

void* TvxUnpagedArea::Take(std::size_t size) {
  size = (size + 63) & ~std::size_t(63);
  if (!base_ || kSize - used_ < size) return nullptr;
  void* p = base_ + used_;
  used_ += size;
  return p;
}

void* TvxUnpagedObject::operator new(std::size_t size, TvxUnpagedArea& area) {
  void* p = area.Take(size);
  if (!p) throw std::bad_alloc();
  return p;
}

// ---- pool -------------------------------------------------------------------------

void TvxMemoryPool::Geometry(uint32_t itemSize, uint32_t& headerSize, uint32_t& itemsPerBlock) {
  uint32_t firstCount = (kBlockSize - kFixedHeader - 1) / itemSize;
  headerSize = ((firstCount + 7) / 8 + kFixedHeader + 15) & ~15u;
  itemsPerBlock = (kBlockSize - 1 - headerSize) / itemSize;
}

TvxMemoryPool::TvxMemoryPool(uint32_t itemSize, uint32_t index, TvxBlockManager& blocks, TvxMemoryCounters& counters,
                             std::atomic<uint8_t>* blockMap, const std::atomic<uint16_t>* stripeOwners)
    : itemSize_(itemSize), index_(index), reciprocal_(((uint64_t(1) << 32) + itemSize - 1) / itemSize),
      arenaBase_(blocks.Space().Base()), blocks_(blocks), blockClass_(&blocks.Classes[4]), counters_(counters),
      blockMap_(blockMap), stripeOwners_(stripeOwners) {
  Geometry(itemSize, headerSize_, itemsPerBlock_);
  vxmmMakeMarkKey();  // before the first block (invariant 5)
  markKey_ = vxmmMarkKey.load(kAcquire);
}

TvxMemoryPool::~TvxMemoryPool() {
  needsCleanup_.store(1);
  Compact();
}

TvxPoolBlockHeader* TvxMemoryPool::PopBlock(std::atomic<uint64_t>& head) {
  uint64_t h = head.load(kAcquire);
  for (;;) {
    uint32_t index = Low(h);
    if (!index) return nullptr;
    TvxPoolBlockHeader* b = BlockAt(index);
    // The block may be popped and reused meanwhile; a stale link then meets
    // a changed sequence and the exchange fails.
    uint32_t next = static_cast<uint32_t>(b->Link.load(kRelaxed));
    if (head.compare_exchange_weak(h, NextHead(h, next), kAcqRel, kAcquire)) return b;
  }
}

void TvxMemoryPool::PushBlock(std::atomic<uint64_t>& head, TvxPoolBlockHeader* b) {
  uint32_t index = IndexOf(b);
  uint64_t h = head.load(kRelaxed);
  do {
    b->Link.store(Low(h), kRelaxed);
  } while (!head.compare_exchange_weak(h, NextHead(h, index), kRelease, kRelaxed));
}

void TvxMemoryPool::PushPartial(TvxPoolBlockHeader* b) {
  uint32_t c = currentPartial_.load(kAcquire);
  PushBlock(stripes_[b->Home.load(kRelaxed)].Partial[c], b);  // the home its holder wrote (invariant 6)
  // Pushed onto a list that compaction has just turned away from: make the
  // next compaction look at both lists.
  if (currentPartial_.load(kAcquire) != c) needsCleanup_.store(1, kRelease);
}

TvxPoolBlockHeader* TvxMemoryPool::NewBlock() {
  void* mem = blocks_.BlockGet(blockClass_);
  if (!mem) return nullptr;
  counters_.AddressSpace.fetch_add(kBlockSize, kRelaxed);
  counters_.Committed.fetch_add(kBlockSize, kRelaxed);
  counters_.Overhead.fetch_add(headerSize_, kRelaxed);
  char* block = static_cast<char*>(mem);
  std::memset(block, 0, headerSize_);
  auto* h = reinterpret_cast<TvxPoolBlockHeader*>(block);
  h->Pool = this;
  uint32_t off = headerSize_;
  for (uint32_t i = 0; i + 1 < itemsPerBlock_; ++i, off += itemSize_)
    *reinterpret_cast<uint32_t*>(block + off) = off + itemSize_;
  *reinterpret_cast<uint32_t*>(block + off) = 0;
  if (itemSize_ >= 8)  // invariant 5
    for (off = headerSize_; off < headerSize_ + itemsPerBlock_ * itemSize_; off += itemSize_)
      vxmmSetFreeMark(block + off, markKey_);
  h->FreeItems.store(headerSize_, kRelaxed);
  h->ItemsInUse.store(0, kRelaxed);
  h->OffList.store(0, kRelease);
  h->Home.store(0, kRelaxed);  // the taker's, set by TakeBlock
  blockMap_[IndexOf(h)].store(static_cast<uint8_t>(index_ + 1), kRelease);
  return h;
}

void TvxMemoryPool::ReleaseBlock(TvxPoolBlockHeader* h) {
  counters_.Overhead.fetch_sub(headerSize_, kRelaxed);
  counters_.Committed.fetch_sub(kBlockSize, kRelaxed);
  counters_.AddressSpace.fetch_sub(kBlockSize, kRelaxed);
  h->Pool = nullptr;
  blockMap_[IndexOf(h)].store(0, kRelease);
  blocks_.BlockPut(blockClass_, h);
}

// The block was found without free items: leave it out of every list unless
// an item came back meanwhile, in which case exactly one of this thread and
// the freeing thread puts it back.
void TvxMemoryPool::Exhausted(TvxPoolBlockHeader* h) {
  uint16_t expected = 0;
  if (!h->OffList.compare_exchange_strong(expected, 1, kAcqRel)) vxMMRaiseInvalidPointer();
  if (Low(h->FreeItems.load(kAcquire)) == 0) return;
  expected = 1;
  if (h->OffList.compare_exchange_strong(expected, 0, kAcqRel)) PushPartial(h);
}

// Steps 1 and 2 of an allocation: a block from the current partial list of
// the thread's stripe (one found empty goes to the stripe's empty-block
// list), else from that empty-block list; else the same from the other
// stripes that no live cache owns, in turn; else a new one. The block
// becomes the stripe's (invariant 6: it is held by this thread alone). Null
// when no block can be had.
TvxPoolBlockHeader* TvxMemoryPool::TakeBlock(uint32_t stripe) {
  for (uint32_t k = 0; k < kStripes; ++k) {
    uint32_t s = (stripe + k) % kStripes;
    // Another live thread's stripe is left alone: its lines stay in that
    // thread's processor.
    if (k && stripeOwners_ && stripeOwners_[s].load(kRelaxed)) continue;
    TvxStripe& from = stripes_[s];
    TvxPoolBlockHeader* h;
    while ((h = PopBlock(from.Partial[currentPartial_.load(kAcquire)])) != nullptr) {
      if (h->ItemsInUse.load(kAcquire) != 0) break;
      // Into the empty list of the stripe it was found in: its home stays.
      PushBlock(from.EmptyBlocks, h);
    }
    if (!h) h = PopBlock(from.EmptyBlocks);
    if (h) {
      h->Home.store(static_cast<uint16_t>(stripe), kRelaxed);
      return h;
    }
  }
  if (TvxPoolBlockHeader* h = TakeEmptyBlock(stripe)) return h;
  TvxPoolBlockHeader* h = NewBlock();
  if (h) h->Home.store(static_cast<uint16_t>(stripe), kRelaxed);
  return h;
}

// Before new memory is mapped and touched: an empty block that another
// live thread's stripe holds (its thread freed every item of it, as when a
// table it read is closed, and compaction has not given it back yet). Only
// the empty-block list and the first kLook blocks of the current partial
// list of each such stripe are looked at; blocks with items in use go back
// onto their home stripe's list in their order at once (invariant 6), so no
// two threads ever share a block in use.
TvxPoolBlockHeader* TvxMemoryPool::TakeEmptyBlock(uint32_t stripe) {
  constexpr int kLook = 8;
  if (!stripeOwners_) return nullptr;
  for (uint32_t k = 1; k < kStripes; ++k) {
    uint32_t s = (stripe + k) % kStripes;
    if (!stripeOwners_[s].load(kRelaxed)) continue;  // searched by TakeBlock already
    TvxStripe& from = stripes_[s];
    TvxPoolBlockHeader* h = PopBlock(from.EmptyBlocks);
    if (!h) {
      std::atomic<uint64_t>& partial = from.Partial[currentPartial_.load(kAcquire)];
      TvxPoolBlockHeader* inUse[kLook];
      int held = 0;
      while (!h && held < kLook) {
        TvxPoolBlockHeader* b = PopBlock(partial);
        if (!b) break;
        if (b->ItemsInUse.load(kAcquire) == 0) h = b;
        else inUse[held++] = b;
      }
      while (held > 0) PushPartial(inUse[--held]);
    }
    if (h) {
      h->Home.store(static_cast<uint16_t>(stripe), kRelaxed);
      return h;
    }
  }
  return nullptr;
}

void* TvxMemoryPool::GetItem() {
  uint32_t stripe = vxmmThreadStripe();
  for (;;) {
    TvxPoolBlockHeader* h = TakeBlock(stripe);
    if (!h) return nullptr;
    uint32_t next = 0;
    uint32_t off = PopItem(h, next);
    if (!off) {
      Exhausted(h);
      continue;
    }
    h->ItemsInUse.fetch_add(1, kAcqRel);
    if (next) PushPartial(h);
    else Exhausted(h);
    void* item = reinterpret_cast<char*>(h) + off;
    MarkHandedOut(item);
    if (itemSize_ >= 8) vxmmClearFreeMark(item);  // invariant 5
    counters_.AddAllocated(itemSize_);
    return item;
  }
}

// Sets (on) or clears the allocation bits of `n` items of this pool's
// blocks, one locked operation per run of items sharing a bitmap word; every
// bit must have been in the other state.
void TvxMemoryPool::MarkItems(void* const* items, int n, bool on) {
  int i = 0;
  while (i < n) {
    TvxPoolBlockHeader* h = BlockOf(items[i]);
    int index = ItemIndexOf(items[i]);
    if (h->Pool != this || index < 0) vxMMRaiseInvalidPointer();
    uint32_t word = static_cast<uint32_t>(index) >> 5;
    uint32_t mask = 1u << (index & 31);
    int j = i + 1;
    for (; j < n && BlockOf(items[j]) == h; ++j) {
      int k = ItemIndexOf(items[j]);
      if (k < 0 || static_cast<uint32_t>(k) >> 5 != word) break;
      uint32_t bit = 1u << (k & 31);
      if (mask & bit) vxMMRaiseInvalidPointer();  // the same item twice
      mask |= bit;
    }
    uint32_t old = on ? BitmapWord(h, static_cast<uint32_t>(index)).fetch_or(mask, kAcqRel)
                      : BitmapWord(h, static_cast<uint32_t>(index)).fetch_and(~mask, kAcqRel);
    if (on ? (old & mask) != 0 : (old & mask) != mask) vxMMRaiseInvalidPointer();
    i = j;
  }
}

void TvxMemoryPool::MarkHandedOut(void* item) { MarkItems(&item, 1, true); }
void TvxMemoryPool::MarkFree(void* item) { MarkItems(&item, 1, false); }

int TvxMemoryPool::TakeItems(void** out, int max) {
  uint32_t stripe = vxmmThreadStripe();
  for (;;) {
    TvxPoolBlockHeader* h = TakeBlock(stripe);
    if (!h) return 0;
    char* block = reinterpret_cast<char*>(h);
    // The block is ours alone: take its whole free list, keep `max` items,
    // put the rest back in front of whatever was freed meanwhile.
    uint64_t head = h->FreeItems.load(kAcquire);
    while (Low(head) && !h->FreeItems.compare_exchange_weak(head, NextHead(head, 0), kAcqRel, kAcquire)) {
    }
    uint32_t off = Low(head);
    if (!off) {
      Exhausted(h);
      continue;
    }
    int n = 0;
    while (off && n < max) {
      out[n++] = block + off;
      off = ItemLink(block, off).load(kRelaxed);
    }
    h->ItemsInUse.fetch_add(n, kAcqRel);
    uint32_t rest = off;
    if (rest) {
      uint64_t cur = h->FreeItems.load(kAcquire);
      for (;;) {
        if (!Low(cur)) {
          if (h->FreeItems.compare_exchange_weak(cur, NextHead(cur, rest), kAcqRel, kAcquire)) break;
          continue;
        }
        if (!h->FreeItems.compare_exchange_weak(cur, NextHead(cur, 0), kAcqRel, kAcquire)) continue;
        uint32_t first = Low(cur), tail = first;
        while (uint32_t next = ItemLink(block, tail).load(kRelaxed)) tail = next;
        ItemLink(block, tail).store(rest, kRelaxed);
        rest = first;
        cur = h->FreeItems.load(kAcquire);
      }
      PushPartial(h);
    } else {
      Exhausted(h);
    }
    return n;
  }
}

void TvxMemoryPool::ReturnItems(void* const* items, int n) {
  int i = 0;
  while (i < n) {
    auto* h = reinterpret_cast<TvxPoolBlockHeader*>(reinterpret_cast<uintptr_t>(items[i]) & ~uintptr_t(0xFFFF));
    char* block = reinterpret_cast<char*>(h);
    // Chain the run of items of this block and push it at once; each item
    // gets the free mark first (invariant 5).
    if (itemSize_ >= 8) vxmmSetFreeMark(items[i], markKey_);
    uint32_t first = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(items[i]) & 0xFFFF), last = first;
    int run = 1;
    while (i + run < n && (reinterpret_cast<uintptr_t>(items[i + run]) & ~uintptr_t(0xFFFF)) == reinterpret_cast<uintptr_t>(h)) {
      if (itemSize_ >= 8) vxmmSetFreeMark(items[i + run], markKey_);
      uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(items[i + run]) & 0xFFFF);
      ItemLink(block, last).store(off, kRelaxed);
      last = off;
      ++run;
    }
    uint64_t head = h->FreeItems.load(kRelaxed);
    do {
      ItemLink(block, last).store(Low(head), kRelaxed);
    } while (!h->FreeItems.compare_exchange_weak(head, NextHead(head, first), kRelease, kRelaxed));
    uint16_t expected = 1;
    // Back onto its home stripe's list, not this thread's (invariant 6).
    if (h->OffList.load(kAcquire) == 1 && h->OffList.compare_exchange_strong(expected, 0, kAcqRel)) PushPartial(h);
    // Last touch of the block. (The flag is written only when it is clear:
    // the pool's line stays shared between the threads that read it.)
    if (h->ItemsInUse.fetch_sub(run, kAcqRel) == run && !needsCleanup_.load(kRelaxed)) needsCleanup_.store(1, kRelease);
    i += run;
  }
}

void TvxMemoryPool::PutItem(void* item) {
  MarkFree(item);
  ReturnItems(&item, 1);
  counters_.AddAllocated(-static_cast<int64_t>(itemSize_));
}

void TvxMemoryPool::Compact() {
  if (needsCleanup_.exchange(0, kAcqRel)) {
    uint32_t c = currentPartial_.load(kAcquire);
    uint32_t other = 1 - c;
    currentPartial_.store(other, kRelease);
    // Both lists of every stripe are taken whole; blocks with items in use
    // go back onto the new current list of their home stripe (invariant 6), empty ones
    // are released.
    for (TvxStripe& st : stripes_)
      for (uint32_t list : {c, other}) {
        uint64_t head = st.Partial[list].load(kAcquire);
        while (Low(head) && !st.Partial[list].compare_exchange_weak(head, NextHead(head, 0), kAcqRel, kAcquire)) {
        }
        for (uint32_t index = Low(head); index;) {
          TvxPoolBlockHeader* h = BlockAt(index);
          index = static_cast<uint32_t>(h->Link.load(kRelaxed));
          if (h->ItemsInUse.load(kAcquire) == 0) ReleaseBlock(h);
          else PushPartial(h);
        }
      }
  }
  for (TvxStripe& st : stripes_)
    while (TvxPoolBlockHeader* h = PopBlock(st.EmptyBlocks)) ReleaseBlock(h);
}

int TvxMemoryPool::CheckInvariants() const {
  auto broken = [this](const char* label, const char* what, uint32_t block) {
    throw EvxInvalidPointer::CreateMsgFmt("Memory pool invariant %s broken: %s (pool of %u, block %u)", label, what,
                                          itemSize_, block);
  };
  // One block: its free list, allocation bits, marks and count.
  auto checkBlock = [&](uint32_t index) {
    TvxPoolBlockHeader* h = BlockAt(index);
    if (h->Pool != this) broken("3 of the core", "the block map and the block's header name different pools", index);
    char* block = reinterpret_cast<char*>(h);
    uint32_t freeCount = 0;
    for (uint32_t off = Low(h->FreeItems.load(kAcquire)); off; off = ItemLink(block, off).load(kRelaxed)) {
      int item = ItemIndex(off);
      if (item < 0 || ++freeCount > itemsPerBlock_) broken("1", "a free list off the item boundaries, or looping", index);
      if ((BitmapWord(h, static_cast<uint32_t>(item)).load(kRelaxed) >> (item & 31)) & 1)
        broken("2", "a free item with its allocation bit set", index);
      if (itemSize_ >= 8 && !vxmmMayBeFree(block + off, markKey_)) broken("5", "a free item without the free mark", index);
    }
    uint32_t bits = 0;
    for (uint32_t w = 0; w < (itemsPerBlock_ + 31) / 32; ++w)
      bits += static_cast<uint32_t>(__builtin_popcount(BitmapWord(h, w * 32).load(kRelaxed)));
    int32_t used = h->ItemsInUse.load(kAcquire);
    // Items in caches count as in use and have their bits set (the caches'
    // invariant 1), so at rest both counts agree.
    if (used < 0 || uint32_t(used) + freeCount != itemsPerBlock_)
      broken("1", "items in use and free items do not add up", index);
    if (bits != uint32_t(used)) broken("1", "items in use and allocation bits differ", index);
    if (h->OffList.load(kAcquire) && freeCount) broken("6", "an off-list block with free items", index);
  };
  constexpr uint32_t kMapEntries = TvxAddressSpace::kRegionCount << (TvxAddressSpace::kRegionShift - 16);
  std::vector<bool> listed(kMapEntries);
  int blocks = 0;
  for (uint32_t s = 0; s < kStripes; ++s) {
    const TvxStripe& st = stripes_[s];
    for (const std::atomic<uint64_t>* list : {&st.Partial[0], &st.Partial[1], &st.EmptyBlocks}) {
      for (uint32_t index = Low(list->load(kAcquire)); index; index = static_cast<uint32_t>(BlockAt(index)->Link.load(kRelaxed))) {
        if (index >= kMapEntries || blockMap_[index].load(kAcquire) != index_ + 1) broken("6", "a block of another pool in a list", index);
        if (listed[index]) broken("6", "a block in two lists, or a list that loops", index);
        listed[index] = true;
        ++blocks;
        TvxPoolBlockHeader* h = BlockAt(index);
        if (h->Home.load(kRelaxed) != s) broken("6", "a block in a list of another stripe than its home", index);
        if (h->OffList.load(kAcquire)) broken("6", "an off-list block in a list", index);
      }
    }
  }
  // Every block the map gives this pool: in one list, or off-list.
  for (uint32_t index = 1; index < kMapEntries; ++index) {
    if (blockMap_[index].load(kAcquire) != index_ + 1) continue;
    if (!listed[index] && !BlockAt(index)->OffList.load(kAcquire)) broken("6", "a block in no list and not off-list", index);
    checkBlock(index);
  }
  return blocks;
}
