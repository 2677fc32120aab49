// Per-thread caches of pool items.
#include "vxmmThreadCache.h"

#include <algorithm>
#include <cstring>

#include "vxmmAllocCore.h"
#include "vxmmBlockManagerBase.h"
#include "vxosThreadEnd.h"

TvxThreadCache vxmmCacheNone, vxmmCacheEnded;  // never written: their core stays null
// Plain pointer: the hot paths read it without a guard.
constinit thread_local TvxThreadCache* vxmmThreadCachePtr __attribute__((tls_model("initial-exec"))) = &vxmmCacheNone;

namespace {

TvxThreadCache* const kEnded = &vxmmCacheEnded;

constexpr auto kRelaxed = std::memory_order_relaxed;

// Gives `n` items of a cache stack back to their pool. They keep the cache
// mark until the pool puts its free mark over it (invariant 2), so that no
// moment finds them unmarked.
void GiveBack(TvxThreadCache* c, TvxMemoryPool* pool, void* const* items, int n) {
  pool->MarkItems(items, n, false);
  pool->ReturnItems(items, n);
  c->Core->AddTaken(c->Slot, -int64_t(n) * pool->ItemSize());  // invariant 5
}

void Flush(TvxThreadCache* c) {
  for (int i = TvxThreadCache::kFirstPool; i < TvxThreadCache::kPools; ++i) {
    int n = c->StackOf(i).Count.load(kRelaxed);
    if (!n) continue;
    c->Spread(static_cast<uint32_t>(i));
    c->StackOf(i).Count.store(0, kRelaxed);
    GiveBack(c, c->Core->Pool(i), c->Row(i), n);
  }
}

// Gives the cache up: items back to the pools, counter to the core, memory
// back to the block manager.
void Dispose(TvxThreadCache* c) {
  TvxMemoryCore& core = *c->Core;
  try {
    Flush(c);
  } catch (...) {
  }
  core.StripeOwned(static_cast<uint32_t>(c->Slot), -1);  // invariant 3
  core.ReleaseCounterSlot(c->Slot);
  core.Blocks().BlockPut(&core.Blocks().Classes[3], c);
}

// Ends the thread's cache (the value) when the thread ends. Armed by Bind
// (vxosThreadEnd.h: the thread's first allocation calls no other allocator).
void EndCache(void* value) {
  auto* c = static_cast<TvxThreadCache*>(value);
  bool mine = vxmmThreadCachePtr == c;  // not unbound meanwhile
  vxmmThreadCachePtr = kEnded;
  if (mine) Dispose(c);
}
constinit vxos::TvxThreadEnd g_cacheEnd(EndCache);

TvxThreadCache* Bind(TvxMemoryCore& core) noexcept {
  static_assert(sizeof(TvxThreadCache) <= 32768);
  vxmmMakeMarkKey();  // made already by the core's pools
  void* mem = core.Blocks().BlockGet(&core.Blocks().Classes[3]);
  if (!mem) return nullptr;
  auto* c = static_cast<TvxThreadCache*>(mem);
  c->Slot = core.ClaimCounterSlot();
  if (c->Slot < 0) {
    // More caches than counter slots: this thread goes without one.
    core.Blocks().BlockPut(&core.Blocks().Classes[3], mem);
    vxmmThreadCachePtr = kEnded;
    return nullptr;
  }
  c->Core = &core;
  vxmmSetThreadStripe(static_cast<uint32_t>(c->Slot));  // the pools' stripe of this thread (invariant 3)
  c->MarkKey = vxmmMarkKey.load(std::memory_order_acquire);
  // The entry of "no pool": no room, so every free it meets takes the checked path.
  TvxThreadCache::TvxStack& none = c->Stacks[0];
  none.Top = nullptr;
  none.Count.store(0, kRelaxed);
  none.Capacity = 0;
  none.HeaderSize = none.ItemBytes = 0;
  c->Reciprocal[0] = 0;
  for (int i = 0; i < TvxThreadCache::kPools; ++i) {
    const TvxMemoryPool* pool = core.Pool(i);
    uint32_t size = pool->ItemSize();
    TvxThreadCache::TvxStack& st = c->StackOf(i);
    st.Count.store(0, kRelaxed);
    st.Capacity = i < TvxThreadCache::kFirstPool ? 0
                                                  : static_cast<uint16_t>(std::clamp<uint32_t>(
                                                        TvxThreadCache::kMaxBytes / size, TvxThreadCache::kMinItems, TvxThreadCache::kMaxItems));
    st.Top = nullptr;
    st.HeaderSize = static_cast<uint16_t>(pool->HeaderSize());
    st.ItemBytes = static_cast<uint16_t>(pool->ItemsPerBlock() * size);
    c->Reciprocal[i + 1] = static_cast<uint32_t>(((uint64_t(1) << 32) + size - 1) / size);
  }
  if (!g_cacheEnd.Arm(c)) {
    // Without a thread-end routine the cache could not be given up.
    core.ReleaseCounterSlot(c->Slot);
    core.Blocks().BlockPut(&core.Blocks().Classes[3], mem);
    vxmmThreadCachePtr = kEnded;
    return nullptr;
  }
  core.StripeOwned(static_cast<uint32_t>(c->Slot), 1);  // until Dispose (invariant 3)
  core.PublishCache(c->Slot, c);
  vxmmThreadCachePtr = c;
  return c;
}

}  // namespace

TvxThreadCache* vxmmThreadCacheBind(TvxMemoryCore& core) noexcept {
  return vxmmThreadCachePtr == &vxmmCacheNone ? Bind(core) : nullptr;
}

int vxmmThreadCacheRefill(TvxThreadCache* c, TvxMemoryPool* pool) {
  uint32_t i = pool->Index();
  int n = pool->TakeItems(c->Row(i), std::max(1, c->StackOf(i).Capacity / 2));
  if (n) pool->MarkItems(c->Row(i), n, true);
  for (int k = 0; k < n; ++k) vxmmSetCacheMark(c->Row(i)[k], c->MarkKey);  // invariant 2
  c->Core->AddTaken(c->Slot, int64_t(n) * pool->ItemSize());                // invariant 5
  c->StackOf(i).Count.store(static_cast<uint16_t>(n), kRelaxed);
  c->Gather(i);
  return n;
}

int vxmmThreadCacheSpill(TvxThreadCache* c, TvxMemoryPool* pool) {
  uint32_t i = pool->Index();
  c->Spread(i);
  int n = c->StackOf(i).Count.load(kRelaxed), half = n / 2;
  // The count falls first: the statistics never see the given-back items
  // both waiting here and given back.
  c->StackOf(i).Count.store(static_cast<uint16_t>(n - half), kRelaxed);
  GiveBack(c, pool, c->Row(i), half);
  std::memmove(c->Row(i), c->Row(i) + half, sizeof(void*) * static_cast<std::size_t>(n - half));
  c->Gather(i);
  return n - half;
}

void vxmmFlushThreadCache(TvxMemoryCore& core) {
  TvxThreadCache* c = vxmmThreadCachePtr;
  if (c->Core == &core) Flush(c);
}

void vxmmUnbindThreadCache(TvxMemoryCore& core) noexcept {
  TvxThreadCache* c = vxmmThreadCachePtr;
  if (c->Core == &core) {
    vxmmThreadCachePtr = &vxmmCacheNone;
    g_cacheEnd.Disarm();
    Dispose(c);
  }
}
