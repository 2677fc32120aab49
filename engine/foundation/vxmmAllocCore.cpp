#include "vxmmAllocCore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vxmmBlockManagerCommitted.h"
#include "vxmmBlockManagerPhysical.h"
#include "vxmmUtils.h"

const uint32_t TvxMemoryCore::kPoolItemSizes[kPoolCount] = {
    4,    8,    16,   32,   48,   64,                                                       //
    96,   128,  160,  192,  224,  256,  288,  320,  352,  384,  416,  448,  480,  512,  544,  //
    576,  608,  640,  672,  704,  736,  768,  800,  832,  864,  896,  928,  960,  992,  1024, //
    1280, 1536, 1792, 2048, 2304, 2560, 2816, 3072, 3328, 3584, 3840,                       //
    4064, 4352, 4672, 5024, 5440, 5952, 6528, 7264, 8160, 9344, 10912, 13088, 16352, 21824, 32736};

TvxMemoryCore::TvxMemoryCore(TvxBlockManager& committed) : blocks_(committed) {}

TvxMemoryCore::~TvxMemoryCore() {
  if (!ready_.load()) return;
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
    area_ = new (std::nothrow) TvxUnpagedArea();
    if (!area_ || !area_->Ok()) {
      delete area_;
      area_ = nullptr;
      blocks_.Stop();
      return;
    }
    for (int i = 0; i < kPoolCount; ++i)
      pools_[i] = new (*area_) TvxMemoryPool(kPoolItemSizes[i], blocks_, counters_);
    int p = 0;
    for (int k = 0; k < 17; ++k) {
      uint32_t size = std::max(4 * k, 1);
      while (kPoolItemSizes[p] < size) ++p;
      small_[k] = pools_[p];
    }
    p = 0;
    for (int k = 0; k < 1023; ++k) {
      uint32_t size = 32 * static_cast<uint32_t>(k) + 32;
      while (kPoolItemSizes[p] < size) ++p;
      large_[k] = pools_[p];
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

TvxMemoryPool* TvxMemoryCore::PoolForSize(std::size_t size) const noexcept {
  if (size <= 64) return small_[(size + 3) >> 2];
  if (size <= kLargestPoolRequest + 1) return large_[(size - 1) >> 5];
  return nullptr;
}

void* TvxMemoryCore::GetMem(std::size_t size) {
  if (!ready_.load(std::memory_order_acquire) && !EnsureStarted()) return nullptr;
  if (size > kLargestPoolRequest) return LargeBlockAlloc(size, 0);
  return PoolForSize(size)->GetItem();
}

TvxMemoryPool* TvxMemoryCore::PoolOfItem(const void* p) const noexcept {
  auto a = reinterpret_cast<uintptr_t>(p);
  if (!(a & 0xFFFF) || !ready_.load(std::memory_order_acquire)) return nullptr;
  const void* block = reinterpret_cast<const void*>(a & ~uintptr_t(0xFFFF));
  TvxBlockClass* c = &blocks_.Classes[4];
  if (blocks_.ClassOf(block) != c || !blocks_.IsLiveBlock(c, block)) return nullptr;
  TvxMemoryPool* pool = static_cast<const TvxPoolBlockHeader*>(block)->Pool;
  // The header must name one of this core's pools exactly (they lie side by
  // side in the unpaged area).
  uintptr_t d = reinterpret_cast<uintptr_t>(pool) - reinterpret_cast<uintptr_t>(pools_[0]);
  if (d % sizeof(TvxMemoryPool) || d / sizeof(TvxMemoryPool) >= kPoolCount) return nullptr;
  return pools_[d / sizeof(TvxMemoryPool)] == pool ? pool : nullptr;
}

int TvxMemoryCore::FreeMem(void* p) {
  if (reinterpret_cast<uintptr_t>(p) & 0xFFFF) {
    TvxMemoryPool* pool = PoolOfItem(p);
    if (!pool) vxMMRaiseInvalidPointer();
    pool->PutItem(p);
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
  pool->PutItem(p);
  return q;
}

bool TvxMemoryCore::IsLiveItem(const TvxMemoryPool* pool, const void* p) noexcept {
  auto a = reinterpret_cast<uintptr_t>(p);
  const auto* block = reinterpret_cast<const uint8_t*>(a & ~uintptr_t(0xFFFF));
  uint32_t off = static_cast<uint32_t>(a & 0xFFFF);
  if (off < pool->HeaderSize() || (off - pool->HeaderSize()) % pool->ItemSize()) return false;
  uint32_t index = (off - pool->HeaderSize()) / pool->ItemSize();
  if (index >= pool->ItemsPerBlock()) return false;
  uint8_t bits = __atomic_load_n(block + TvxMemoryPool::kFixedHeader + (index >> 3), __ATOMIC_ACQUIRE);
  return (bits >> (index & 7)) & 1;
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

void TvxMemoryCore::GetStatistics(TvxMemoryStatistics& s) const noexcept {
  s = TvxMemoryStatistics();
  int64_t space = counters_.AddressSpace.load(std::memory_order_relaxed);
  int64_t committed = counters_.Committed.load(std::memory_order_relaxed);
  s.AddressSpace = static_cast<uint64_t>(space);
  s.AddressSpaceNotCommitted = space > committed ? static_cast<uint64_t>(space - committed) : 0;
  s.Committed = static_cast<uint64_t>(committed);
  s.Allocated = static_cast<uint64_t>(counters_.AllocatedTotal());
  s.Overhead = static_cast<uint64_t>(counters_.Overhead.load(std::memory_order_relaxed));
}

// ---- the process's core -----------------------------------------------------------

TvxMemoryCore& vxmmCore() {
  alignas(TvxMemoryCore) static unsigned char storage[sizeof(TvxMemoryCore)];
  static TvxMemoryCore* core = new (storage) TvxMemoryCore(vxmmCommittedManager());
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
  if (vxmmCore().PoolOfItem(item) != pool) vxMMRaiseInvalidPointer();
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
