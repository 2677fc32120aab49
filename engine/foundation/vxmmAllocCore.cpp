// Allocation core of the engine's memory manager.
#include "vxmmAllocCore.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "vxmmBlockManagerCommitted.h"
#include "vxmmBlockManagerPhysical.h"
#include "vxmmThreadCache.h"
#include "vxmmUtils.h"

const uint32_t TvxMemoryCore::kPoolItemSizes[kPoolCount] = {
    4,    8,    16,   32,   48,   64,                                                       //
    96,   128,  160,  192,  224,  256,  288,  320,  352,  384,  416,  448,  480,  512,  544,  //
    576,  608,  640,  672,  704,  736,  768,  800,  832,  864,  896,  928,  960,  992,  1024, //
    1280, 1536, 1792, 2048, 2304, 2560, 2816, 3072, 3328, 3584, 3840,                       //
    4064, 4352, 4672, 5024, 5440, 5952, 6528, 7264, 8160, 9344, 10912, 13088, 16352, 21824, 32736};

TvxMemoryCore::TvxMemoryCore(TvxBlockManager& committed, bool threadCaches)
    : blocks_(committed), threadCaches_(threadCaches) {}

TvxMemoryCore::~TvxMemoryCore() {
  if (!ready_.load()) return;
  vxmmUnbindThreadCache(*this);
  for (TvxMemoryPool*& p : pools_) {
    p->~TvxMemoryPool();
    p = nullptr;
  }
  delete area_;
  blocks_.Stop();
}

bool TvxMemoryCore::EnsureStarted() {
  std::call_once(made_, [this] {
    if (!blocks_.Start()) return;
    arenaBase_ = reinterpret_cast<uintptr_t>(blocks_.Space().Base());
    area_ = new (std::nothrow) TvxUnpagedArea();
    if (!area_ || !area_->Ok()) {
      delete area_;
      area_ = nullptr;
      blocks_.Stop();
      return;
    }
    for (int i = 0; i < kPoolCount; ++i) {
      pools_[i] =
          new (*area_) TvxMemoryPool(kPoolItemSizes[i], static_cast<uint32_t>(i), blocks_, counters_, blockPools_, stripeOwners_);
    }
    int p = 0;
    for (int k = 0; k < 17; ++k) {
      uint32_t size = std::max(4 * k, 1);
      while (kPoolItemSizes[p] < size) ++p;
      sizeTables_[k] = static_cast<uint8_t>(p);
    }
    p = 0;
    for (int k = 0; k < 1023; ++k) {
      uint32_t size = 32 * static_cast<uint32_t>(k) + 32;
      while (kPoolItemSizes[p] < size) ++p;
      sizeTables_[17 + k] = static_cast<uint8_t>(p);
    }
    ready_.store(true, std::memory_order_release);
  });
  return ready_.load(std::memory_order_acquire);
}

bool TvxMemoryCore::Start() {
  if (!EnsureStarted()) return false;
  uses_.fetch_add(1);
  return true;
}

void TvxMemoryCore::Stop() {
  if (uses_.fetch_sub(1) != 1) return;
  PoolsCompact();
  blocks_.BlocksMaintain();
  blocks_.Space().RegionReleaseCaches();
}

void* TvxMemoryCore::GetMemSlow(std::size_t size) {
  if (!ready_.load(std::memory_order_acquire) && !EnsureStarted()) return nullptr;
  if (size > kLargestPoolRequest) return LargeBlockAlloc(size, 0);
  TvxMemoryPool* pool = PoolForSize(size);
  uint32_t i = pool->Index();
  if (threadCaches_ && Cached(i)) {
    if (TvxThreadCache* c = vxmmThreadCacheFor(*this)) {
      uint32_t n = c->StackOf(i).Count.load(std::memory_order_relaxed);
      if (n == 0 && (n = static_cast<uint32_t>(vxmmThreadCacheRefill(c, pool))) == 0) return nullptr;
      void* p = c->Pop(i, n);
      vxmmClearCacheMark(p);
      return p;
    }
  }
  return pool->GetItem();
}

void TvxMemoryCore::FreeItem(TvxMemoryPool* pool, void* p) {
  uint32_t i = pool->Index();
  // An item waiting in a cache is free already.
  if (pool->ItemSize() >= 8 && vxmmIsCachedItem(p)) vxMMRaiseInvalidPointer();
  if (threadCaches_ && Cached(i)) {
    if (TvxThreadCache* c = vxmmThreadCacheFor(*this)) {
      if (!pool->IsHandedOut(p)) vxMMRaiseInvalidPointer();
      uint32_t n = c->StackOf(i).Count.load(std::memory_order_relaxed);
      if (n == c->StackOf(i).Capacity) n = static_cast<uint32_t>(vxmmThreadCacheSpill(c, pool));
      vxmmSetCacheMark(p, c->MarkKey);
      c->Push(i, n, p);
      return;
    }
  }
  pool->PutItem(p);
}

void TvxMemoryCore::FlushThreadCache() { vxmmFlushThreadCache(*this); }

int TvxMemoryCore::ClaimCounterSlot() noexcept {
  for (int i = 0; i < kCounterSlots; ++i) {
    uint32_t expected = 0;
    if (slots_[i].Used.load(std::memory_order_relaxed) == 0 &&
        slots_[i].Used.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
      return i;
  }
  return -1;
}

void TvxMemoryCore::ReleaseCounterSlot(int slot) noexcept {
  if (slot < 0) return;
  TvxCounterSlot& s = slots_[slot];
  // No statistics reader may still read the cache's counts once this
  // returns (the cache's memory goes next): a reader announces itself before
  // it reads Cache, so it either finds null or is waited for.
  s.Cache.store(nullptr, std::memory_order_seq_cst);
  while (s.Readers.load(std::memory_order_seq_cst)) sched_yield();
  counters_.AddAllocated(s.Value.exchange(0, std::memory_order_acq_rel));
  s.Used.store(0, std::memory_order_release);
}

void* TvxMemoryCore::GetMemSlowOrRaise(std::size_t size) {
  void* p = GetMemSlow(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void TvxMemoryCore::FreeMemSlowOrRaise(void* p) {
  if (FreeMemSlow(p) != 0) vxMMRaiseInvalidPointer();
}

int TvxMemoryCore::FreeMemSlow(void* p) {
  if (reinterpret_cast<uintptr_t>(p) & 0xFFFF) {
    TvxMemoryPool* pool = PoolOfItem(p);
    if (!pool) vxMMRaiseInvalidPointer();
    FreeItem(pool, p);
    return 0;
  }
  TvxLargeBlockTrailer* t = table_.Find(p);
  if (!t) return 1;
  return LargeBlockFree(t);
}

void* TvxMemoryCore::ReallocMem(void* p, std::size_t size) {
  if (reinterpret_cast<uintptr_t>(p) & 0xFFFF) {
    TvxMemoryPool* pool = PoolOfItem(p);
    if (!pool || !IsLiveItem(pool, p)) vxMMRaiseInvalidPointer();
    return ReallocItem(pool, p, size);
  }
  return ReallocLarge(p, size);
}

void* TvxMemoryCore::ReallocItem(TvxMemoryPool* pool, void* p, std::size_t size) {
  std::size_t item = pool->ItemSize();
  void* q;
  if (size == item) return p;
  if (size < item) {
    if (size * 32 > item) return p;
    q = GetMem(size);
    if (!q) return nullptr;
    std::memcpy(q, p, size);
  } else {
    std::size_t ask = size <= 64 ? size * 8 : size <= 1024 ? size * 4 : size <= 8192 ? size * 2 : size;
    q = GetMem(ask);
    if (!q) return nullptr;
    std::memcpy(q, p, item);
  }
  FreeItem(pool, p);
  return q;
}

bool TvxMemoryCore::IsLiveItem(const TvxMemoryPool* pool, const void* p) noexcept {
  return pool->IsHandedOut(p) && (pool->ItemSize() < 8 || !vxmmIsCachedItem(p));
}

std::size_t TvxMemoryCore::UsableSize(const void* p) noexcept {
  if (TvxMemoryPool* pool = PoolOfItem(p)) return IsLiveItem(pool, p) ? pool->ItemSize() : 0;
  TvxLargeBlockTrailer info;
  return LargeBlockInfo(p, info) ? info.RequestedSize : 0;
}

void TvxMemoryCore::PoolsCompact() {
  if (!ready_.load(std::memory_order_acquire)) return;
  for (TvxMemoryPool* p : pools_) p->Compact();
}

int TvxMemoryCore::PoolsCheckInvariants() const {
  if (!ready_.load(std::memory_order_acquire)) return 0;
  int blocks = 0;
  for (const TvxMemoryPool* p : pools_) blocks += p->CheckInvariants();
  return blocks;
}

void TvxMemoryCore::GetStatistics(TvxMemoryStatistics& s) const noexcept {
  s = TvxMemoryStatistics();
  int64_t space = counters_.AddressSpace.load(std::memory_order_relaxed);
  int64_t committed = counters_.Committed.load(std::memory_order_relaxed);
  int64_t allocated = counters_.AllocatedTotal();
  table_.Counters.AddTo(space, committed, allocated, this == vxmmProcessCore);
  s.AddressSpace = static_cast<uint64_t>(space);
  s.AddressSpaceNotCommitted = space > committed ? static_cast<uint64_t>(space - committed) : 0;
  s.Committed = static_cast<uint64_t>(committed);
  for (TvxCounterSlot& slot : slots_) {
    if (!slot.Used.load(std::memory_order_acquire)) continue;
    allocated += slot.Value.load(std::memory_order_relaxed);
    slot.Readers.fetch_add(1, std::memory_order_seq_cst);
    if (const TvxThreadCache* c = slot.Cache.load(std::memory_order_seq_cst))
      for (int i = TvxThreadCache::kFirstPool; i < TvxThreadCache::kPools; ++i)
        allocated -= int64_t(c->StackOf(i).Count.load(std::memory_order_relaxed)) * kPoolItemSizes[i];
    slot.Readers.fetch_sub(1, std::memory_order_seq_cst);
  }
  s.Allocated = static_cast<uint64_t>(allocated);
  s.Overhead = static_cast<uint64_t>(counters_.Overhead.load(std::memory_order_relaxed));
}

// ---- the process's core -----------------------------------------------------------

TvxMemoryCore* vxmmProcessCore = nullptr;

TvxMemoryCore& vxmmCore() {
  alignas(TvxMemoryCore) static unsigned char storage[sizeof(TvxMemoryCore)];
  static TvxMemoryCore* core = vxmmProcessCore = new (storage) TvxMemoryCore(vxmmCommittedManager(), true);
  return *core;
}

void* vxMMGetMem(std::size_t size) { return vxmmCore().GetMem(size); }
int vxMMFreeMem(void* p) { return vxmmCore().FreeMem(p); }
void* vxMMReallocMem(void* p, std::size_t size) { return vxmmCore().ReallocMem(p, size); }

TvxMemoryPool* vxPoolForSize(std::size_t size) {
  TvxMemoryCore& core = vxmmCore();
  return core.EnsureStarted() ? core.PoolForSize(size) : nullptr;
}

void* vxPoolGetItem(TvxMemoryPool* pool) { return pool->GetItem(); }

int vxPoolPutItem(TvxMemoryPool* pool, void* item) {
  if (vxmmCore().PoolOfItem(item) != pool) vxMMRaiseInvalidPointer();  // never reads a foreign block
  pool->PutItem(item);
  return 0;
}

void vxPoolCompact(TvxMemoryPool* pool) { pool->Compact(); }
void vxMemoryPoolsCompact() { vxmmCore().PoolsCompact(); }

void* vxLargeBlockAlloc(std::size_t size, uint32_t growth) {
  TvxMemoryCore& core = vxmmCore();
  return core.EnsureStarted() ? core.LargeBlockAlloc(size, growth) : nullptr;
}

void vxMMGetStatistics(TvxMemoryStatistics* s) { vxmmCore().GetStatistics(*s); }
