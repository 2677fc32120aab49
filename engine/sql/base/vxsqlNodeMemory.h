// Node memory: the blocks of SQL nodes, of the lists inside them and of the
// other objects a statement makes and frees in numbers (table and field
// proxies, the row builder and its plan), kept per thread by size class so
// that the next statement of the thread takes them again without a call of
// the memory manager.
//
// Invariants:
// 608. A node's block is either in use by exactly that node or
//     held in the node cache of one thread, never both; a block taken from
//     the cache is one of the size class the node's size falls in, so it
//     holds the node whatever class of that size freed it.
// 609. A thread's node cache holds at most NodeCacheClassBytes of each size
//     class and NodeCacheThreadBytes in all; a block freed beyond either, or
//     of a node larger than the largest class, goes back to the engine's
//     memory manager at once.
// 610. Once a thread's node cache is released (the thread ends, or
//     vxSqlReleaseNodeCache), it holds no block; nodes freed afterwards on
//     that thread while it ends go straight to the memory manager.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vxllSync.h"

constexpr std::size_t NodeCacheGrain = 16;      // size classes are multiples of it
constexpr std::size_t NodeCacheClasses = 96;    // the largest class: 1536 bytes
// The bytes a thread keeps of one class, and of all (609): a statement of
// a few hundred VALUES rows makes and frees some thousands of nodes, whose
// blocks then serve the next statement.
constexpr uint32_t NodeCacheClassBytes = 512 * 1024;
constexpr uint32_t NodeCacheThreadBytes = 2 * 1024 * 1024;

// The node cache of the calling thread: the bytes it holds, and its release
// (every block back to the memory manager; the cache fills again with the
// next blocks freed, unless the thread is ending).
std::size_t vxSqlNodeCacheBytes();
void vxSqlReleaseNodeCache();
// Suspends the calling thread's cache (its blocks given back, every block
// asked of and freed to the memory manager until resumed), so that the
// tests of failed allocations reach every block a statement asks for.
void vxSqlSuspendNodeCache(bool suspend);

// The cache of a thread. Trivial, so that a use is a plain thread-local
// access; its first block kept makes the releaser that gives the blocks
// back when the thread ends.
struct TvxSqlNodeCacheState {
  void* Heads[NodeCacheClasses + 1];             // a list of free blocks by class; [0] unused
  uint32_t Room[NodeCacheClasses + 1];           // bytes each class may still take (0 until the first
                                                 // block kept, and once the thread ends: 610)
  uint32_t Total;                                // bytes all classes together may still take (609)
};
extern constinit thread_local TvxSqlNodeCacheState vxSqlNodeCache;

// The paths of a miss: a block of the memory manager, and a block the
// cache does not take (or the cache's first block).
void* vxSqlNodeBlockGetSlow(std::size_t size);
void vxSqlNodeBlockFreeSlow(void* p, std::size_t size) noexcept;
#if VX_INVARIANTS_CHECKED
// The second word of a block in a cache, for the checked builds' test of a
// block freed twice (a value no pointer or field of a live object takes).
constexpr uint64_t NodeCacheFreeMark = 0xF7EE'0DE5'F7EE'0DE5ull;
#endif

// A block of at least `size` bytes (a class's whole size, 16-byte classes up
// to 1536 bytes); freed with the size it was asked with. Out of memory raises.
inline void* vxSqlNodeBlockGet(std::size_t size) {
  const std::size_t c = (size + NodeCacheGrain - 1) / NodeCacheGrain;
  if (c - 1 < NodeCacheClasses) {  // 1 to NodeCacheClasses
    TvxSqlNodeCacheState& cache = vxSqlNodeCache;
    if (void* b = cache.Heads[c]) {
#if VX_INVARIANTS_CHECKED
      VX_ASSERT_INVARIANT(static_cast<uint64_t*>(b)[1] == NodeCacheFreeMark);  // 608
      static_cast<uint64_t*>(b)[1] = 0;
#endif
      cache.Heads[c] = *static_cast<void**>(b);
      cache.Room[c] += static_cast<uint32_t>(c * NodeCacheGrain);
      cache.Total += static_cast<uint32_t>(c * NodeCacheGrain);
      return b;
    }
  }
  return vxSqlNodeBlockGetSlow(size);
}

inline void vxSqlNodeBlockFree(void* p, std::size_t size) noexcept {
  const std::size_t c = (size + NodeCacheGrain - 1) / NodeCacheGrain;
  if (p && c - 1 < NodeCacheClasses) {
    TvxSqlNodeCacheState& cache = vxSqlNodeCache;
    if (cache.Room[c] >= c * NodeCacheGrain && cache.Total >= c * NodeCacheGrain) {  // 609, 610
#if VX_INVARIANTS_CHECKED
      VX_ASSERT_INVARIANT(static_cast<uint64_t*>(p)[1] != NodeCacheFreeMark);  // 608: not freed twice
      static_cast<uint64_t*>(p)[1] = NodeCacheFreeMark;
#endif
      *static_cast<void**>(p) = cache.Heads[c];
      cache.Heads[c] = p;
      cache.Room[c] -= static_cast<uint32_t>(c * NodeCacheGrain);
      cache.Total -= static_cast<uint32_t>(c * NodeCacheGrain);
      return;
    }
  }
  vxSqlNodeBlockFreeSlow(p, size);
}

// Declares a class's allocation through the node cache; deleted objects pass
// their own size (a class with a virtual destructor passes the size of the
// object's own class).
#define VX_SQL_NODE_MEMORY                                                                          \
  static void* operator new(std::size_t size) { return vxSqlNodeBlockGet(size); }                  \
  static void operator delete(void* p, std::size_t size) noexcept { vxSqlNodeBlockFree(p, size); }

// The allocator of the lists inside nodes: most hold one or two items, made
// and freed with their node.
template <class T>
struct TvxSqlNodeAllocator {
  using value_type = T;
  TvxSqlNodeAllocator() = default;
  template <class U>
  TvxSqlNodeAllocator(const TvxSqlNodeAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(vxSqlNodeBlockGet(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { vxSqlNodeBlockFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TvxSqlNodeAllocator<U>&) const noexcept {
    return true;
  }
};
template <class T>
using TvxSqlNodeVector = std::vector<T, TvxSqlNodeAllocator<T>>;
