// Node memory: the per-thread cache of node blocks by size class.
#include "vxsqlNodeMemory.h"

#include "vxllMemory.h"

constinit thread_local TvxSqlNodeCacheState vxSqlNodeCache{};

namespace {

// Set once the thread's releaser is made; the releaser sets Ending.
struct TvxNodeCacheFlags {
  bool Armed;
  bool Ending;
  bool Suspended;  // vxSqlSuspendNodeCache
};
constinit thread_local TvxNodeCacheFlags tSqlNodeCacheFlags{};

void nmGiveBackBlocks() {
  TvxSqlNodeCacheState& cache = vxSqlNodeCache;
  for (std::size_t c = 1; c <= NodeCacheClasses; ++c)
    while (void* b = cache.Heads[c]) {
      cache.Heads[c] = *static_cast<void**>(b);
#if VX_INVARIANTS_CHECKED
      static_cast<uint64_t*>(b)[1] = 0;  // back to the manager with no mark of the cache
#endif
      try {
        vxFreeMem(b);
      } catch (...) {
      }
    }
}

struct TvxNodeCacheReleaser {
  bool Armed = false;
  ~TvxNodeCacheReleaser() {
    tSqlNodeCacheFlags.Ending = true;
    nmGiveBackBlocks();
    for (uint32_t& room : vxSqlNodeCache.Room) room = 0;  // 610: nothing is kept any more
    vxSqlNodeCache.Total = 0;
  }
};
thread_local TvxNodeCacheReleaser tSqlNodeCacheReleaser;

}  // namespace

std::size_t vxSqlNodeCacheBytes() {
  std::size_t bytes = 0;
  for (std::size_t c = 1; c <= NodeCacheClasses; ++c)
    for (void* b = vxSqlNodeCache.Heads[c]; b; b = *static_cast<void**>(b)) bytes += c * NodeCacheGrain;
  return bytes;
}

void vxSqlReleaseNodeCache() {
  nmGiveBackBlocks();
  const TvxNodeCacheFlags& flags = tSqlNodeCacheFlags;
  const uint32_t room = flags.Armed && !flags.Ending && !flags.Suspended ? NodeCacheClassBytes : 0;
  for (std::size_t c = 1; c <= NodeCacheClasses; ++c) vxSqlNodeCache.Room[c] = room;
  vxSqlNodeCache.Total = room != 0 ? NodeCacheThreadBytes : 0;
  VX_ASSERT_INVARIANT(vxSqlNodeCacheBytes() == 0);  // 610
}

void vxSqlSuspendNodeCache(bool suspend) {
  tSqlNodeCacheFlags.Suspended = suspend;
  vxSqlReleaseNodeCache();
}

void* vxSqlNodeBlockGetSlow(std::size_t size) {
  const std::size_t c = (size + NodeCacheGrain - 1) / NodeCacheGrain;
  if (c > NodeCacheClasses) return vxGetMem(size);  // 609
  return vxGetMem(c * NodeCacheGrain);              // 608: a block of the whole class
}

void vxSqlNodeBlockFreeSlow(void* p, std::size_t size) noexcept {
  if (!p) return;
  const std::size_t c = (size + NodeCacheGrain - 1) / NodeCacheGrain;
  TvxNodeCacheFlags& flags = tSqlNodeCacheFlags;
  if (c <= NodeCacheClasses && !flags.Armed && !flags.Ending && !flags.Suspended) {
    // The thread's first block: the releaser is made and every class gets
    // its room; then the block is kept as any other.
    tSqlNodeCacheReleaser.Armed = true;
    flags.Armed = true;
    for (std::size_t k = 1; k <= NodeCacheClasses; ++k) vxSqlNodeCache.Room[k] = NodeCacheClassBytes;
    vxSqlNodeCache.Total = NodeCacheThreadBytes;
    vxSqlNodeBlockFree(p, size);
    return;
  }
  try {
    vxFreeMem(p);
  } catch (...) {
  }
}
