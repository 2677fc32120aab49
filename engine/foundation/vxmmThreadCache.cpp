// Per-thread caches of pool items.
#include "vxmmThreadCache.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vxmmAllocCore.h"
#include "vxmmBlockManagerBase.h"

std::atomic<uint64_t> vxmmCacheMarkKey{0};
// Plain pointer: the hot paths read it without a guard.
constinit thread_local TvxThreadCache* vxmmThreadCachePtr __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

TvxThreadCache* const kEnded = reinterpret_cast<TvxThreadCache*>(uintptr_t(1));

// Gives `n` items of a cache stack back to their pool.
void GiveBack(TvxMemoryPool* pool, void* const* items, int n) {
  for (int k = 0; k < n; ++k) vxmmClearCacheMark(items[k]);
  pool->MarkItems(items, n, false);
  pool->ReturnItems(items, n);
}

void Flush(TvxThreadCache* c) {
  for (int i = TvxThreadCache::kFirstPool; i < TvxThreadCache::kPools; ++i) {
    int n = c->Count[i];
    if (!n) continue;
    c->Count[i] = 0;
    GiveBack(c->Core->Pool(i), c->Items[i], n);
  }
}

void MakeMarkKey() {
  uint64_t key = 0;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) != sizeof key || !key)
    key = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
          reinterpret_cast<uintptr_t>(&key);
  if (!key) key = 0x5DEECE66Dull;
  uint64_t expected = 0;
  vxmmCacheMarkKey.compare_exchange_strong(expected, key);
}

// Gives the cache up: items back to the pools, counter to the core, memory
// back to the block manager.
void Dispose(TvxThreadCache* c) {
  TvxMemoryCore& core = *c->Core;
  try {
    Flush(c);
  } catch (...) {
  }
  core.ReleaseCounterSlot(c->Slot);
  core.Blocks().BlockPut(&core.Blocks().Classes[3], c);
}

// Ends the thread's cache when the thread ends.
struct TvxCacheOwner {
  bool Armed = false;
  ~TvxCacheOwner() {
    TvxThreadCache* c = vxmmThreadCachePtr;
    vxmmThreadCachePtr = kEnded;
    if (Armed && c && c != kEnded) Dispose(c);
  }
};
thread_local TvxCacheOwner t_owner;

TvxThreadCache* Bind(TvxMemoryCore& core) noexcept {
  static_assert(sizeof(TvxThreadCache) <= 32768);
  if (!vxmmCacheMarkKey.load()) MakeMarkKey();
  void* mem = core.Blocks().BlockGet(&core.Blocks().Classes[3]);
  if (!mem) return nullptr;
  auto* c = static_cast<TvxThreadCache*>(mem);
  c->Core = &core;
  c->Slot = core.ClaimCounterSlot();
  for (int i = 0; i < TvxThreadCache::kPools; ++i) {
    uint32_t size = core.Pool(i)->ItemSize();
    c->Count[i] = 0;
    c->Capacity[i] = static_cast<uint16_t>(
        std::clamp<uint32_t>(TvxThreadCache::kMaxBytes / size, 2, TvxThreadCache::kMaxItems));
  }
  t_owner.Armed = true;
  vxmmThreadCachePtr = c;
  return c;
}

}  // namespace

TvxThreadCache* vxmmThreadCacheBind(TvxMemoryCore& core) noexcept { return vxmmThreadCachePtr ? nullptr : Bind(core); }

int vxmmThreadCacheRefill(TvxThreadCache* c, TvxMemoryPool* pool) {
  uint32_t i = pool->Index();
  int n = pool->TakeItems(c->Items[i], std::max(1, c->Capacity[i] / 2));
  if (n) pool->MarkItems(c->Items[i], n, true);
  c->Count[i] = static_cast<uint16_t>(n);
  return n;
}

int vxmmThreadCacheSpill(TvxThreadCache* c, TvxMemoryPool* pool) {
  uint32_t i = pool->Index();
  int n = c->Count[i], half = n / 2;
  GiveBack(pool, c->Items[i], half);
  std::memmove(c->Items[i], c->Items[i] + half, sizeof(void*) * static_cast<std::size_t>(n - half));
  c->Count[i] = static_cast<uint16_t>(n - half);
  return n - half;
}

void vxmmFlushThreadCache(TvxMemoryCore& core) {
  TvxThreadCache* c = vxmmThreadCachePtr;
  if (c && c != kEnded && c->Core == &core) Flush(c);
}

void vxmmUnbindThreadCache(TvxMemoryCore& core) noexcept {
  TvxThreadCache* c = vxmmThreadCachePtr;
  if (c && c != kEnded && c->Core == &core) {
    vxmmThreadCachePtr = nullptr;
    Dispose(c);
  }
}
