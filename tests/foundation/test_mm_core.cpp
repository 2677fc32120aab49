// Tests of vxmmPools, vxmmLargeBlocks, vxmmAllocCore.
//
// Pools, large blocks and the allocation core of the memory manager, on a
// private core so that statistics start at zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <barrier>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "vxllMemory.h"
#include "vxmmAllocCore.h"
#include "vxmmBlockManagerBase.h"
#include "vxmmUtils.h"
#include "vxosVirtualMemory.h"

namespace {

class MMCore : public ::testing::Test {
 protected:
  void SetUp() override {
    space = std::make_unique<TvxAddressSpace>(64);
    blocks = std::make_unique<TvxBlockManager>(*space, true);
    core = std::make_unique<TvxMemoryCore>(*blocks);
    ASSERT_TRUE(core->Start());
  }
  void TearDown() override {
    vxos::AsSetFailHook(nullptr);
    core.reset();
    blocks.reset();
    space.reset();
  }
  TvxMemoryStatistics Stats() const { return StatsOf(*core); }
  static TvxMemoryStatistics StatsOf(const TvxMemoryCore& c) {
    TvxMemoryStatistics s;
    c.GetStatistics(s);
    return s;
  }
  void ExpectAllZero() const {
    TvxMemoryStatistics s = Stats();
    EXPECT_EQ(s.AddressSpace, 0u);
    EXPECT_EQ(s.AddressSpaceNotCommitted, 0u);
    EXPECT_EQ(s.Committed, 0u);
    EXPECT_EQ(s.Allocated, 0u);
    EXPECT_EQ(s.Overhead, 0u);
  }
  static void Fill(void* p, std::size_t n, unsigned seed) {
    auto* b = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  }
  static bool Same(const void* p, std::size_t n, unsigned seed) {
    auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
      if (b[i] != static_cast<unsigned char>((i * 131 + seed) >> 3)) return false;
    return true;
  }

  std::unique_ptr<TvxAddressSpace> space;
  std::unique_ptr<TvxBlockManager> blocks;
  std::unique_ptr<TvxMemoryCore> core;
};

TEST_F(MMCore, PoolItemSizesAndGeometry) {
  const uint32_t* sizes = TvxMemoryCore::kPoolItemSizes;
  EXPECT_EQ(sizes[0], 4u);
  EXPECT_EQ(sizes[TvxMemoryCore::kPoolCount - 1], 32736u);
  for (int i = 1; i < TvxMemoryCore::kPoolCount; ++i) EXPECT_LT(sizes[i - 1], sizes[i]);
  // The last 15 pools are the largest multiples of 32 of which 16 down to 2
  // items fit in one block.
  for (int n = 16, i = 47; n >= 2; --n, ++i) {
    SCOPED_TRACE(sizes[i]);
    uint32_t header, items;
    TvxMemoryPool::Geometry(sizes[i], header, items);
    EXPECT_EQ(items, static_cast<uint32_t>(n));
    TvxMemoryPool::Geometry(sizes[i] + 32, header, items);
    EXPECT_LT(items, static_cast<uint32_t>(n));
  }
  // Every pool: header holds the bitmap, items stay inside the block.
  for (int i = 0; i < TvxMemoryCore::kPoolCount; ++i) {
    TvxMemoryPool* p = core->Pool(i);
    EXPECT_EQ(p->ItemSize(), sizes[i]);
    EXPECT_EQ(p->HeaderSize() % 16, 0u);
    EXPECT_GE(p->HeaderSize(), 32 + (p->ItemsPerBlock() + 7) / 8);
    EXPECT_LE(p->HeaderSize() + p->ItemsPerBlock() * p->ItemSize(), 65535u);
  }
}

TEST_F(MMCore, SizeClassBoundaries) {
  struct Case {
    std::size_t request;
    std::size_t itemSize;  // 0: a large block
  } cases[] = {
      {0, 4},         {1, 4},         {4, 4},         {5, 8},         {8, 8},         {9, 16},
      {16, 16},       {17, 32},       {32, 32},       {33, 48},       {48, 48},       {49, 64},
      {64, 64},       {65, 96},       {96, 96},       {97, 128},      {1024, 1024},   {1025, 1280},
      {3840, 3840},   {3841, 4064},   {4064, 4064},   {4065, 4352},   {21825, 32736}, {32735, 32736},
      {32736, 0},     {100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TvxMemoryPool* pool = core->PoolForSize(c.request);
    void* p = core->GetMem(c.request);
    ASSERT_NE(p, nullptr);
    if (c.itemSize) {
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(pool->ItemSize(), c.itemSize);
      EXPECT_NE(reinterpret_cast<uintptr_t>(p) & 0xFFFF, 0u);
      EXPECT_EQ(core->UsableSize(p), c.itemSize);
      EXPECT_EQ(core->PoolOfItem(p), pool);
      // Aligned for an object of the item's size.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::min<std::size_t>(c.itemSize, 16), 0u);
    } else {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 0xFFFF, 0u);
      EXPECT_EQ(core->UsableSize(p), c.request);
    }
    std::memset(p, 0xA5, c.request);
    EXPECT_EQ(core->FreeMem(p), 0);
  }
  // The pool lookup itself holds 32736 (the largest item); GetMem sends that
  // size to a large block.
  EXPECT_EQ(core->PoolForSize(32736)->ItemSize(), 32736u);
  EXPECT_EQ(core->PoolForSize(32737), nullptr);
  core->PoolsCompact();
  ExpectAllZero();
}

TEST_F(MMCore, ReallocGrowthRules) {
  struct Case {
    std::size_t from, to;
    bool moves;
    std::size_t newUsable;
  } cases[] = {
      {48, 48, false, 48},      // same size
      {48, 40, false, 48},      // 40 x 32 > 48: stays
      {48, 49, true, 416},      // up to 64: x 8 -> 392
      {48, 1000, true, 4064},   // up to 1024: x 4 -> 4000
      {64, 65, true, 288},      // 260
      {2000, 5000, true, 10912},  // up to 8192: x 2 -> 10000
      {9000, 20000, true, 21824},  // above 8192: as asked
      {1024, 32, true, 32},     // 32 x 32 = 1024, not more: moves
      {1024, 33, false, 1024},  // 33 x 32 > 1024: stays
      {32735, 40000, true, 40000},  // into a large block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    void* p = core->GetMem(c.from);
    std::size_t old = core->UsableSize(p);
    Fill(p, old, 7);
    void* q = core->ReallocMem(p, c.to);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q != p, c.moves);
    EXPECT_EQ(core->UsableSize(q), c.newUsable);
    EXPECT_TRUE(Same(q, std::min(old, c.to), 7));
    if (c.moves) {
      EXPECT_EQ(core->UsableSize(p), 0u);  // the old item was freed
    }
    EXPECT_EQ(core->FreeMem(q), 0);
  }
  core->PoolsCompact();
  ExpectAllZero();
}

TEST_F(MMCore, InvalidPointersAreRefused) {
  void* item = core->GetMem(100);
  void* large = core->GetMem(100000);
  int onStack = 0;
  void* fromC = std::malloc(64);
  // Pool paths raise the invalid-pointer error and change nothing.
  EXPECT_THROW(core->FreeMem(static_cast<char*>(item) + 8), EvxInvalidPointer);  // interior
  EXPECT_THROW(core->FreeMem(&onStack), EvxInvalidPointer);                      // foreign
  EXPECT_THROW(core->FreeMem(fromC), EvxInvalidPointer);
  EXPECT_THROW(core->ReallocMem(&onStack, 10), EvxInvalidPointer);
  EXPECT_EQ(core->UsableSize(item), 128u);
  EXPECT_EQ(core->FreeMem(item), 0);
  EXPECT_THROW(core->FreeMem(item), EvxInvalidPointer);  // second free
  EXPECT_THROW(core->ReallocMem(item, 10), EvxInvalidPointer);
  // Large blocks: FreeMem answers 1, ReallocMem raises.
  EXPECT_EQ(core->FreeMem(static_cast<char*>(large) + 65536), 1);
  EXPECT_EQ(core->FreeMem(large), 0);
  EXPECT_EQ(core->FreeMem(large), 1);
  EXPECT_THROW(core->ReallocMem(large, 200000), EvxInvalidPointer);
  EXPECT_EQ(core->FreeMem(nullptr), 1);
  std::free(fromC);
  core->PoolsCompact();
  ExpectAllZero();
}

// The core tells pool items by its map of the blocks its pools hold: an
// item of a block the pool has given back, and any pointer into a 64 KB
// block of the same block manager that no pool holds, are refused without
// their memory being read as a pool block.
TEST_F(MMCore, PointersIntoBlocksNoPoolHoldsAreRefused) {
  void* item = core->GetMem(300);
  ASSERT_EQ(core->FreeMem(item), 0);
  core->PoolsCompact();  // the empty block goes back to the block manager
  EXPECT_EQ(Stats().AddressSpace, 0u);
  EXPECT_THROW(core->FreeMem(item), EvxInvalidPointer);
  EXPECT_THROW(core->ReallocMem(item, 10), EvxInvalidPointer);
  EXPECT_EQ(core->UsableSize(item), 0u);
  // A block of the pools' class handed out by the block manager itself.
  char* raw = static_cast<char*>(blocks->BlockGet(&blocks->Classes[4]));
  ASSERT_NE(raw, nullptr);
  std::memset(raw, 0, 65536);
  EXPECT_THROW(core->FreeMem(raw + 512), EvxInvalidPointer);
  EXPECT_EQ(core->UsableSize(raw + 512), 0u);
  blocks->BlockPut(&blocks->Classes[4], raw);
  ExpectAllZero();
}

// With thread caches the free path takes no locked operation, yet a second
// free is refused whether the item waits in the cache or has gone back to
// its pool, and an item boundary of another pool's geometry is refused too.
TEST_F(MMCore, ThreadCachesRefuseSecondFrees) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  std::thread([&] {
    void* a = cached.GetMem(48);
    void* b = cached.GetMem(48);
    ASSERT_EQ(cached.FreeMem(a), 0);
    EXPECT_THROW(cached.FreeMem(a), EvxInvalidPointer);  // waits in the cache
    EXPECT_THROW(cached.ReallocMem(a, 10), EvxInvalidPointer);
    EXPECT_EQ(cached.UsableSize(b), 48u);
    EXPECT_THROW(cached.FreeMem(static_cast<char*>(b) + 16), EvxInvalidPointer);  // interior
    // Fill the cache so that it gives its older half back to the pool.
    std::vector<void*> items;
    for (int i = 0; i < 400; ++i) items.push_back(cached.GetMem(48));
    for (void* p : items) ASSERT_EQ(cached.FreeMem(p), 0);
    for (void* p : items) EXPECT_THROW(cached.FreeMem(p), EvxInvalidPointer);
    EXPECT_EQ(cached.FreeMem(b), 0);
    cached.FlushThreadCache();
    EXPECT_THROW(cached.FreeMem(b), EvxInvalidPointer);  // back in its pool
    vxmmUnbindThreadCache(cached);
  }).join();
  cached.PoolsCompact();
  TvxMemoryStatistics s;
  cached.GetStatistics(s);
  EXPECT_EQ(s.Allocated, 0u);
}

// The thread caches' free path reads neither the block's header nor its
// allocation bitmap; every pointer that is not a handed-out item must still
// be refused through it: items a refill put into the cache but nobody got,
// items still free in their pool, a pointer into a block's header, a block's
// own address. An item whose data happen to equal the free mark is a live
// item all the same.
TEST_F(MMCore, ThreadCacheFreePathRefusesWhatIsNotHandedOut) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  std::thread([&] {
    // The first allocation refills the cache with the block's first items
    // in address order and hands out the last of them: the ones below it
    // wait in the cache, the ones above it are still in the pool.
    char* p = static_cast<char*>(cached.GetMem(48));
    ASSERT_NE(p, nullptr);
    char* block = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(0xFFFF));
    const uint32_t header = cached.PoolOfItem(p)->HeaderSize();
    ASSERT_GT(p, block + header);
    struct Case {
      const char* what;
      void* ptr;
    } cases[] = {
        {"taken by the refill, never handed out", p - 48},
        {"first item of the block, in the cache", block + header},
        {"still in the pool", p + 48},
        {"inside the block header", block + 16},
    };
    for (const Case& c : cases) {
      EXPECT_THROW(cached.FreeMem(c.ptr), EvxInvalidPointer) << c.what;
      EXPECT_EQ(cached.UsableSize(c.ptr), 0u) << c.what;
    }
    EXPECT_EQ(cached.FreeMem(block), 1);  // 64 KB aligned: no large block of that base
    // Nothing was taken in by the refused frees: the cache hands out each
    // of its items once.
    std::vector<void*> out;
    for (int i = 0; i < 200; ++i) out.push_back(cached.GetMem(48));
    out.push_back(p);
    std::vector<void*> sorted = out;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Data equal to the free mark only send the free down the checked path.
    uint64_t key = vxmmMarkKey.load();
    for (void* q : {out[0], out[1]})
      *reinterpret_cast<uint32_t*>(static_cast<char*>(q) + 4) =
          static_cast<uint32_t>((key ^ reinterpret_cast<uintptr_t>(q)) >> 32);
    EXPECT_EQ(cached.FreeMem(out[0]), 0);
    EXPECT_THROW(cached.FreeMem(out[0]), EvxInvalidPointer);
    // The same after enough frees that the stack gives items back.
    for (std::size_t i = 2; i < out.size(); ++i) ASSERT_EQ(cached.FreeMem(out[i]), 0);
    EXPECT_EQ(cached.FreeMem(out[1]), 0);
    for (void* q : out) EXPECT_THROW(cached.FreeMem(q), EvxInvalidPointer);
    vxmmUnbindThreadCache(cached);
  }).join();
  cached.PoolsCompact();
  TvxMemoryStatistics s;
  cached.GetStatistics(s);
  EXPECT_EQ(s.Allocated, 0u);
  EXPECT_EQ(s.AddressSpace, 0u);
}

// Items move between threads: allocated on one, freed into another's cache,
// allocated again there. The allocated-bytes statistics, which the caches
// keep without counting each allocation and free, add up at every quiet
// moment, also while items wait in caches and after their threads end.
TEST_F(MMCore, ThreadCachesPassItemsBetweenThreadsAndCountThem) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  auto allocated = [&] {
    TvxMemoryStatistics s;
    cached.GetStatistics(s);
    return s.Allocated;
  };
  constexpr int kThreads = 4, kItems = 300;
  std::vector<void*> made[kThreads];
  uint64_t bytes = 0;
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t)
    makers.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        void* p = cached.GetMem(static_cast<std::size_t>(8 + (i * 37 + t * 11) % 1500));
        ASSERT_NE(p, nullptr);
        std::memset(p, t, 8);
        made[t].push_back(p);
      }
    });
  for (auto& th : makers) th.join();  // their caches give their spare items back as they end
  for (auto& v : made)
    for (void* p : v) bytes += cached.UsableSize(p);
  EXPECT_EQ(allocated(), bytes);

  // Each thread frees the items another thread made, checks that the
  // statistics dropped by exactly their bytes while they wait in its cache,
  // then allocates the same sizes again and gets items from its own cache.
  std::atomic<int> phase{0};
  std::atomic<int> freed{0};
  std::vector<std::thread> swappers;
  std::vector<void*> again[kThreads];
  for (int t = 0; t < kThreads; ++t)
    swappers.emplace_back([&, t] {
      const std::vector<void*>& theirs = made[(t + 1) % kThreads];
      std::vector<std::size_t> sizes;
      for (void* p : theirs) {
        EXPECT_EQ(*static_cast<unsigned char*>(p), (t + 1) % kThreads);
        sizes.push_back(cached.UsableSize(p));
        ASSERT_EQ(cached.FreeMem(p), 0);
      }
      // A second free is refused.
      EXPECT_THROW(cached.FreeMem(theirs.back()), EvxInvalidPointer);
      freed++;
      while (phase.load() == 0) std::this_thread::yield();
      for (std::size_t s : sizes) again[t].push_back(cached.GetMem(s));
      freed++;
      while (phase.load() == 1) std::this_thread::yield();
      for (void* p : again[t]) ASSERT_EQ(cached.FreeMem(p), 0);
      freed++;
      while (phase.load() == 2) std::this_thread::yield();
    });
  auto waitFreed = [&](int n) {
    while (freed.load() < n) std::this_thread::yield();
  };
  waitFreed(kThreads);
  EXPECT_EQ(allocated(), 0u);  // everything waits in the swappers' caches
  phase = 1;
  waitFreed(2 * kThreads);
  EXPECT_EQ(allocated(), bytes);
  phase = 2;
  waitFreed(3 * kThreads);
  EXPECT_EQ(allocated(), 0u);
  phase = 3;
  for (auto& th : swappers) th.join();
  EXPECT_EQ(allocated(), 0u);
  cached.PoolsCompact();
  TvxMemoryStatistics s;
  cached.GetStatistics(s);
  EXPECT_EQ(s.AddressSpace, 0u);
  EXPECT_EQ(s.Overhead, 0u);
}

// Medium items (1 byte to the largest pool size) made on one thread and
// freed on another, by eight threads at once in rounds: the caches take
// the foreign items, hand them out again, refuse a second free of one, and
// the memory does not grow from round to round (freed items come back to
// use; the fixture's arena is 256 MB); once the threads end, every block
// comes back to the pools.
TEST_F(MMCore, MediumItemsFreedAcrossManyThreadsComeBack) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  auto stats = [&] { return StatsOf(cached); };
  constexpr int kThreads = 8, kRounds = 100, kBatch = 64;
  std::vector<void*> box[kThreads];  // items thread t frees in this round
  std::atomic<int> refused{0}, secondFrees{0}, failures{0};
  std::atomic<uint64_t> peak{0};
  std::atomic<int> brokenChecks{0};
  std::barrier sync(kThreads, [&]() noexcept {
    uint64_t a = stats().AddressSpace;
    if (a > peak.load()) peak = a;
    // Every worker waits here: the pools' structure is at rest, with items
    // out, in caches and on foreign threads' blocks.
    try {
      cached.PoolsCheckInvariants();
    } catch (const EvxInvalidPointer&) {
      ++brokenChecks;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      uint32_t seed = 2654435761u * static_cast<uint32_t>(t + 1);
      for (int r = 0; r < kRounds; ++r) {
        std::vector<void*>& out = box[(t + 1) % kThreads];
        for (int i = 0; i < kBatch; ++i) {
          seed = seed * 1103515245u + 12345u;
          std::size_t size = 1 + (seed >> 8) % TvxMemoryCore::kLargestPoolRequest;
          auto* p = static_cast<unsigned char*>(cached.GetMem(size));
          if (!p) {
            ++failures;
            continue;
          }
          std::memset(p, 0xA5, size);
          out.push_back(p);
        }
        sync.arrive_and_wait();
        for (void* p : box[t]) {
          if (*static_cast<unsigned char*>(p) != 0xA5 || cached.FreeMem(p) != 0) ++failures;
        }
        if (!box[t].empty()) {
          // The newest item of the cache: no other thread can have it again.
          ++secondFrees;
          try {
            cached.FreeMem(box[t].back());
          } catch (const EvxInvalidPointer&) {
            ++refused;
          }
        }
        box[t].clear();
        sync.arrive_and_wait();
      }
    });
  for (auto& th : workers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(brokenChecks.load(), 0);
  EXPECT_NO_THROW(cached.PoolsCheckInvariants());
  EXPECT_EQ(secondFrees.load(), kThreads * kRounds);
  EXPECT_EQ(refused.load(), secondFrees.load());
  // Without reuse the rounds would need some 8 x 100 x 64 items of 16 KB on
  // average, about 800 MB; with it, one round's items and the caches.
  EXPECT_LT(peak.load(), uint64_t(128) << 20);
  EXPECT_EQ(stats().Allocated, 0u);
  cached.PoolsCompact();
  EXPECT_EQ(stats().AddressSpace, 0u);
  EXPECT_EQ(stats().Overhead, 0u);
}

// A thread that ends with items still out leaves its blocks in its stripe:
// they come back when the items are freed from another thread; the next
// thread of its slot takes them over, and so does a thread of another
// stripe that runs short, before asking for new blocks. So memory does not
// grow with the number of threads that came and went.
TEST_F(MMCore, BlocksOfAnEndedThreadComeBackAndServeOtherStripes) {
  TvxMemoryCore cached(*blocks, true), other(*blocks, true);
  ASSERT_TRUE(cached.Start());
  ASSERT_TRUE(other.Start());
  auto stats = [&] { return StatsOf(cached); };
  constexpr std::size_t kSize = 10000;  // the pool of 10912: 6 items to a block
  constexpr int kItems = 200;
  std::vector<void*> kept;
  uint32_t endedStripe = 0;
  std::thread([&] {
    std::vector<void*> mine;
    for (int i = 0; i < kItems; ++i) {
      void* p = cached.GetMem(kSize);
      ASSERT_NE(p, nullptr);
      std::memset(p, 0x5A, kSize);
      mine.push_back(p);
    }
    endedStripe = vxmmThreadStripe();
    // Every other item stays out when the thread ends.
    for (int i = 0; i < kItems; ++i) {
      if (i % 2) kept.push_back(mine[i]);
      else ASSERT_EQ(cached.FreeMem(mine[i]), 0);
    }
  }).join();
  const uint32_t itemSize = cached.PoolForSize(kSize)->ItemSize();
  EXPECT_EQ(stats().Allocated, uint64_t(kItems / 2) * itemSize);  // its cache came back as it ended
  ASSERT_NO_THROW(cached.PoolsCheckInvariants());
  const uint64_t space = stats().AddressSpace;

  // Threads that allocate as much as was freed: one whose cache is another
  // core's, set to the next stripe (it uses the pools without a cache), and
  // one that takes the ended thread's slot.
  struct Case {
    const char* what;
    std::function<void()> setUp;
  } cases[] = {
      {"a thread of another stripe",
       [&] {
         other.FreeMem(other.GetMem(64));
         vxmmSetThreadStripe(endedStripe + 1);
       }},
      {"the next thread of the slot", [] {}},
  };
  for (const Case& c : cases)
    std::thread([&] {
      c.setUp();
      std::vector<void*> mine;
      for (int i = 0; i < kItems / 2; ++i) mine.push_back(cached.GetMem(kSize));
      for (void* p : mine) ASSERT_NE(p, nullptr);
      EXPECT_EQ(stats().AddressSpace, space) << c.what << " left blocks with free items for new ones";
      for (void* p : mine) ASSERT_EQ(cached.FreeMem(p), 0);
    }).join();

  // The items still out are freed by yet another thread.
  std::thread([&] {
    for (void* p : kept) {
      EXPECT_EQ(*static_cast<unsigned char*>(p), 0x5A);
      ASSERT_EQ(cached.FreeMem(p), 0);
    }
    for (void* p : kept) EXPECT_THROW(cached.FreeMem(p), EvxInvalidPointer);
  }).join();
  ASSERT_NO_THROW(cached.PoolsCheckInvariants());
  EXPECT_EQ(stats().Allocated, 0u);
  cached.PoolsCompact();
  EXPECT_EQ(stats().AddressSpace, 0u);
  EXPECT_EQ(stats().Overhead, 0u);
}

// Blocks a live thread freed whole serve another thread that runs short at
// once, before compaction and without new blocks; a block of that thread
// with an item still out is not taken, and that item stays intact.
TEST_F(MMCore, EmptyBlocksOfALiveThreadServeAnotherThread) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  auto stats = [&] { return StatsOf(cached); };
  constexpr std::size_t kSize = 10000;  // the pool of 10912: 6 items to a block
  constexpr int kItems = 240;
  auto blockOf = [](const void* p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t(0xFFFF); };
  std::atomic<int> step{0};
  void* keptItem = nullptr;
  uint32_t ownerStripe = 0;
  std::thread owner([&] {
    std::vector<void*> mine;
    for (int i = 0; i < kItems; ++i) {
      void* p = cached.GetMem(kSize);
      ASSERT_NE(p, nullptr);
      std::memset(p, 0x3C, kSize);
      mine.push_back(p);
    }
    ownerStripe = vxmmThreadStripe();
    keptItem = mine[kItems / 2];  // its block stays in use
    for (void* p : mine) {
      if (p == keptItem) continue;
      ASSERT_EQ(cached.FreeMem(p), 0);
    }
    cached.FlushThreadCache();  // every other item back on its block
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(*static_cast<unsigned char*>(keptItem), 0x3C);
    ASSERT_EQ(cached.FreeMem(keptItem), 0);
  });
  while (step.load() != 1) std::this_thread::yield();
  const uint64_t space = stats().AddressSpace;
  std::thread([&] {
    vxmmSetThreadStripe(ownerStripe + 1);
    std::vector<void*> mine;
    for (int i = 0; i < kItems - 6; ++i) mine.push_back(cached.GetMem(kSize));
    for (void* p : mine) {
      ASSERT_NE(p, nullptr);
      EXPECT_NE(blockOf(p), blockOf(keptItem)) << "an item of a block another live thread still uses";
      std::memset(p, 0x77, kSize);
    }
    EXPECT_EQ(stats().AddressSpace, space) << "new blocks while another thread's stripe held empty ones";
    for (void* p : mine) ASSERT_EQ(cached.FreeMem(p), 0);
  }).join();
  step = 2;
  owner.join();
  ASSERT_NO_THROW(cached.PoolsCheckInvariants());
  EXPECT_EQ(stats().Allocated, 0u);
}

// Second frees and bad pointers stay refused when the item was made on one
// thread and is freed (or waits) on another, for items of every kind: small,
// medium, and the largest pool's.
TEST_F(MMCore, SecondFreesAndBadPointersAcrossThreadsAreRefused) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  for (std::size_t size : {std::size_t(48), std::size_t(3000), std::size_t(20000), TvxMemoryCore::kLargestPoolRequest}) {
    SCOPED_TRACE(size);
    char* p = nullptr;
    std::thread([&] { p = static_cast<char*>(cached.GetMem(size)); }).join();  // its maker has ended
    ASSERT_NE(p, nullptr);
    std::atomic<int> step{0};
    std::thread other([&] {
      EXPECT_THROW(cached.FreeMem(p + 16), EvxInvalidPointer);  // interior
      ASSERT_EQ(cached.FreeMem(p), 0);                           // waits in this thread's cache
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      cached.FlushThreadCache();  // back onto its block's free list
      step = 3;
      while (step.load() != 4) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    std::thread([&] {
      EXPECT_THROW(cached.FreeMem(p), EvxInvalidPointer) << "while it waits in another thread's cache";
      EXPECT_THROW(cached.ReallocMem(p, size / 2), EvxInvalidPointer);
    }).join();
    step = 2;
    while (step.load() != 3) std::this_thread::yield();
    std::thread([&] {
      EXPECT_THROW(cached.FreeMem(p), EvxInvalidPointer) << "once back in its pool";
      EXPECT_EQ(cached.UsableSize(p), 0u);
    }).join();
    step = 4;
    other.join();
    ASSERT_NO_THROW(cached.PoolsCheckInvariants());
  }
  TvxMemoryStatistics s;
  cached.GetStatistics(s);
  EXPECT_EQ(s.Allocated, 0u);
}

// The structure check sees a block listed under another stripe than its
// home, an off-list block left in a list, and items in use that do not
// match the block's free list and allocation bits.
TEST_F(MMCore, PoolCheckFindsBrokenStripesAndCounts) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  void* keep = nullptr;
  std::thread([&] {
    keep = cached.GetMem(20000);
    cached.FreeMem(cached.GetMem(20000));
  }).join();
  ASSERT_NE(keep, nullptr);
  ASSERT_NO_THROW(cached.PoolsCheckInvariants());
  auto* h = reinterpret_cast<TvxPoolBlockHeader*>(reinterpret_cast<uintptr_t>(keep) & ~uintptr_t(0xFFFF));
  struct Case {
    const char* what;
    const char* label;
    std::function<void(bool)> breakIt;  // true: break, false: mend
  } cases[] = {
      {"listed under another stripe", "invariant 6",
       [&](bool b) { h->Home.store(static_cast<uint16_t>((h->Home.load() + (b ? 1 : TvxMemoryPool::kStripes - 1)) % TvxMemoryPool::kStripes)); }},
      {"off-list block in a list", "invariant 6", [&](bool b) { h->OffList.store(b ? 1 : 0); }},
      {"items in use miscounted", "invariant 1", [&](bool b) { h->ItemsInUse.fetch_add(b ? 1 : -1); }},
  };
  for (const Case& c : cases) {
    c.breakIt(true);
    try {
      cached.PoolsCheckInvariants();
      ADD_FAILURE() << c.what << ": not seen";
    } catch (const EvxInvalidPointer& e) {
      EXPECT_NE(std::string(e.what()).find(c.label), std::string::npos) << c.what << ": " << e.what();
    }
    c.breakIt(false);
    EXPECT_NO_THROW(cached.PoolsCheckInvariants()) << c.what;
  }
  std::thread([&] { cached.FreeMem(keep); }).join();
  cached.PoolsCompact();
  TvxMemoryStatistics s;
  cached.GetStatistics(s);
  EXPECT_EQ(s.AddressSpace, 0u);
}

// Statistics read while threads make and end their caches: the reader
// never reads a cache whose memory has gone (run under the sanitizers), and
// the total comes back to zero.
TEST_F(MMCore, StatisticsReadWhileCachesComeAndGo) {
  TvxMemoryCore cached(*blocks, true);
  ASSERT_TRUE(cached.Start());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    TvxMemoryStatistics s;
    while (!stop.load()) cached.GetStatistics(s);
  });
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        std::vector<void*> held;
        for (int i = 0; i < 200; ++i) held.push_back(cached.GetMem(static_cast<std::size_t>(16 + i)));
        for (void* p : held) cached.FreeMem(p);
      });
    for (auto& th : threads) th.join();
  }
  stop = true;
  reader.join();
  cached.PoolsCompact();
  TvxMemoryStatistics s;
  cached.GetStatistics(s);
  EXPECT_EQ(s.Allocated, 0u);
  EXPECT_EQ(s.AddressSpace, 0u);
}

// A block grown from 64 KB to 4 MB a step at a time keeps its contents; its
// sections are remapped, never copied, and everything is given back.
TEST_F(MMCore, LargeBlockGrownStepByStepKeepsItsContents) {
  std::size_t size = 65536;
  char* p = static_cast<char*>(core->GetMem(size));
  ASSERT_NE(p, nullptr);
  Fill(p, size - 1, 5);
  p[size - 1] = static_cast<char>(size >> 16);
  uint32_t sections = 0, lastSection = 0;
  while (size < (4u << 20)) {
    std::size_t next = size + 65536;
    char* q = static_cast<char*>(core->ReallocMem(p, next));
    ASSERT_NE(q, nullptr) << next;
    ASSERT_TRUE(Same(q, 65535, 5)) << next;
    std::memset(q + size, static_cast<int>(next >> 16), next - size);
    ASSERT_EQ(static_cast<uint8_t>(q[size - 1]), static_cast<uint8_t>(size >> 16)) << next;
    TvxLargeBlockTrailer t;
    ASSERT_TRUE(core->LargeBlockInfo(q, t));
    EXPECT_EQ(t.RequestedSize, next);
    EXPECT_EQ(t.PagesInUse, std::min(t.PagesCommitted, t.ViewUnits * 16)) << "invariant 7";
    if (t.Section != lastSection) ++sections;
    lastSection = t.Section;
    EXPECT_EQ(Stats().Allocated, next);
    p = q;
    size = next;
  }
  EXPECT_GE(sections, 2u);
  EXPECT_EQ(core->FreeMem(p), 0);
  ExpectAllZero();
}

TEST_F(MMCore, ReleasedLargeBlocksComeBackWithTheirGuarantees) {
  // A freed block's mapping waits in a cache and makes the next block of its
  // class: alignment, trailer, usable size and statistics are those of a new
  // block, and the freed pointer is no block any more.
  for (std::size_t size : {std::size_t(32736), std::size_t(65536), std::size_t(100000), std::size_t(1 << 20) + 1,
                           std::size_t(3) << 20}) {
    char* p = static_cast<char*>(core->GetMem(size));
    ASSERT_NE(p, nullptr) << size;
    Fill(p, size, 1);
    const TvxMemoryStatistics live = Stats();
    ASSERT_EQ(core->FreeMem(p), 0) << size;
    ExpectAllZero();
    EXPECT_EQ(core->FreeMem(p), 1) << "a second free of " << size;
    EXPECT_THROW(core->ReallocMem(p, size + 1), EvxInvalidPointer) << size;
    char* q = static_cast<char*>(core->GetMem(size));
    ASSERT_NE(q, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) & 0xFFFF, 0u) << size;
    TvxLargeBlockTrailer t;
    ASSERT_TRUE(core->LargeBlockInfo(q, t)) << size;
    EXPECT_EQ(t.RequestedSize, size);
    EXPECT_EQ(t.Section, 0u);
    EXPECT_EQ(t.GrowthCount, 0u);
    EXPECT_EQ(t.PagesInUse, (size + sizeof(TvxLargeBlockTrailer) + 4095) / 4096) << size;
    EXPECT_EQ(core->UsableSize(q), size);
    Fill(q, size, 2);  // every byte is the caller's, the trailer lies beyond
    ASSERT_TRUE(core->LargeBlockInfo(q, t)) << size;
    EXPECT_EQ(t.RequestedSize, size);
    TvxMemoryStatistics again = Stats();
    EXPECT_EQ(again.AddressSpace, live.AddressSpace) << size;
    EXPECT_EQ(again.Committed, live.Committed) << size;
    EXPECT_EQ(again.Allocated, size);
    ASSERT_EQ(core->FreeMem(q), 0) << size;
    ExpectAllZero();
  }
}

TEST_F(MMCore, ABlockGrownAgainAfterAnotherGrewAndWentStaysInPlace) {
  // The first block grows into a section; once freed, the section's
  // reservation makes the next small block, which then grows to 4 MB
  // without moving, keeping what it held at every step.
  auto grow = [&](bool inPlace) {
    std::size_t size = 65536;
    char* p = static_cast<char*>(core->GetMem(size));
    ASSERT_NE(p, nullptr);
    Fill(p, size - 1, 9);
    p[size - 1] = 1;
    char* first = p;
    while (size < (4u << 20)) {
      std::size_t next = size + 65536;
      char* q = static_cast<char*>(core->ReallocMem(p, next));
      ASSERT_NE(q, nullptr) << next;
      if (inPlace) {
        ASSERT_EQ(q, first) << next;
      }
      ASSERT_TRUE(Same(q, 65535, 9)) << next;
      ASSERT_EQ(static_cast<uint8_t>(q[size - 1]), static_cast<uint8_t>(size >> 16)) << next;
      std::memset(q + size, static_cast<int>(next >> 16), next - size);
      p = q;
      size = next;
    }
    EXPECT_EQ(Stats().Allocated, size);
    EXPECT_EQ(core->FreeMem(p), 0);
    ExpectAllZero();
  };
  grow(false);
  if (HasFatalFailure()) return;
  grow(true);
}

TEST_F(MMCore, RefusalIsTheEngineInvalidPointerError) {
  void* item = core->GetMem(10);
  core->FreeMem(item);
  try {
    core->FreeMem(item);
    FAIL() << "no error";
  } catch (EvxInvalidPointer& e) {
    EXPECT_STREQ(e.what(), "OrvaneDB: Invalid pointer operation [no error code]");
    EXPECT_EQ(vxConvertCurrentException(), vxec::NoErrorCodeGiven);
  }
}

TEST_F(MMCore, EmptyPoolBlockReleasedAtNextCompactionNotBefore) {
  void* a = core->GetMem(200);
  void* b = core->GetMem(200);
  TvxMemoryPool* pool = core->PoolOfItem(a);
  TvxMemoryStatistics s = Stats();
  EXPECT_EQ(s.AddressSpace, 65536u);
  EXPECT_EQ(s.Committed, 65536u);
  EXPECT_EQ(s.Allocated, 2 * 224u);
  EXPECT_EQ(s.Overhead, pool->HeaderSize());
  // A compaction while an item is out keeps the block.
  core->FreeMem(a);
  core->PoolsCompact();
  EXPECT_EQ(Stats().AddressSpace, 65536u);
  // Emptied: still there until the next compaction.
  core->FreeMem(b);
  s = Stats();
  EXPECT_EQ(s.Allocated, 0u);
  EXPECT_EQ(s.AddressSpace, 65536u);
  EXPECT_EQ(blocks->ClassOf(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) & ~uintptr_t(0xFFFF))),
            &blocks->Classes[4]);
  core->PoolsCompact();
  ExpectAllZero();
  // The block went back to the block manager.
  void* block = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) & ~uintptr_t(0xFFFF));
  EXPECT_FALSE(blocks->IsLiveBlock(&blocks->Classes[4], block));
}

TEST_F(MMCore, ManyItemsFillSeveralBlocks) {
  std::vector<void*> items;
  uint32_t perBlock = core->PoolForSize(48)->ItemsPerBlock();
  for (uint32_t i = 0; i < 3 * perBlock + 5; ++i) {
    void* p = core->GetMem(48);
    ASSERT_NE(p, nullptr);
    std::memset(p, static_cast<int>(i), 48);
    items.push_back(p);
  }
  EXPECT_EQ(Stats().AddressSpace, 4 * 65536u);
  std::sort(items.begin(), items.end());
  EXPECT_EQ(std::unique(items.begin(), items.end()), items.end());
  for (void* p : items) core->FreeMem(p);
  core->PoolsCompact();
  ExpectAllZero();
}

TEST_F(MMCore, PlainLargeBlockKeepsAddressForSamePageCount) {
  char* p = static_cast<char*>(core->GetMem(40000));
  TvxLargeBlockTrailer t;
  ASSERT_TRUE(core->LargeBlockInfo(p, t));
  EXPECT_EQ(t.Section, 0u);
  EXPECT_EQ(t.PagesCommitted, 10u);  // (40000 + trailer) / 4096 rounded up
  EXPECT_EQ(core->ReallocMem(p, 40500), p);
  ASSERT_TRUE(core->LargeBlockInfo(p, t));
  EXPECT_EQ(t.RequestedSize, 40500u);
  EXPECT_EQ(Stats().Allocated, 40500u);
  EXPECT_EQ(core->FreeMem(p), 0);
  ExpectAllZero();
}

TEST_F(MMCore, GrowingLargeBlockKeepsContentsWithoutCopying) {
  std::size_t size = 100000;
  char* p = static_cast<char*>(core->GetMem(size));
  Fill(p, size, 3);
  // Another page count: moves into a section (growth count 1).
  size = 120000;
  char* q = static_cast<char*>(core->ReallocMem(p, size));
  TvxLargeBlockTrailer t;
  ASSERT_TRUE(core->LargeBlockInfo(q, t));
  EXPECT_NE(t.Section, 0u);
  EXPECT_EQ(t.GrowthCount, 1u);
  EXPECT_EQ(t.ViewUnits, 2u);
  EXPECT_EQ(t.SectionUnits, 4u);
  EXPECT_TRUE(Same(q, 100000, 3));
  Fill(q, size, 4);
  uint32_t section = t.Section;
  // Growing up to twice the view stays in the same section: no copy.
  size = 4 * 65536 - 1000;
  char* r = static_cast<char*>(core->ReallocMem(q, size));
  ASSERT_TRUE(core->LargeBlockInfo(r, t));
  EXPECT_EQ(t.Section, section);
  EXPECT_EQ(t.ViewUnits, 4u);
  EXPECT_EQ(t.PagesInUse, t.PagesCommitted);
  EXPECT_TRUE(Same(r, 120000, 4));
  std::memset(r + 120000, 0x11, size - 120000);
  EXPECT_EQ(Stats().Allocated, size);
  EXPECT_EQ(Stats().AddressSpace, 4 * 65536u);
  // Beyond the section: a new, larger section, contents copied.
  char* s = static_cast<char*>(core->ReallocMem(r, 600000));
  ASSERT_TRUE(core->LargeBlockInfo(s, t));
  EXPECT_NE(t.Section, section);
  EXPECT_EQ(t.GrowthCount, 3u);
  EXPECT_TRUE(Same(s, 120000, 4));
  EXPECT_EQ(static_cast<unsigned char>(s[size - 1]), 0x11);
  // A small shrink stays in place.
  char* u = static_cast<char*>(core->ReallocMem(s, 590000));
  EXPECT_EQ(u, s);
  // A deep shrink (pages x 8 < committed) moves to a pool item.
  char* v = static_cast<char*>(core->ReallocMem(u, 3000));
  EXPECT_NE(reinterpret_cast<uintptr_t>(v) & 0xFFFF, 0u);
  EXPECT_TRUE(Same(v, 3000, 4));
  EXPECT_EQ(core->FreeMem(v), 0);
  core->PoolsCompact();
  ExpectAllZero();
}

TEST_F(MMCore, ShrinkInPlaceCutsTheView) {
  char* p = static_cast<char*>(core->GetMem(300000));
  char* q = static_cast<char*>(core->ReallocMem(p, 310000));  // into a section, 5 units
  TvxLargeBlockTrailer t;
  ASSERT_TRUE(core->LargeBlockInfo(q, t));
  ASSERT_NE(t.Section, 0u);
  Fill(q, 310000, 9);
  char* r = static_cast<char*>(core->ReallocMem(q, 130000));
  EXPECT_EQ(r, q);
  ASSERT_TRUE(core->LargeBlockInfo(r, t));
  EXPECT_EQ(t.ViewUnits, 2u);
  EXPECT_EQ(t.PagesInUse, std::min(t.PagesCommitted, 32u));
  EXPECT_TRUE(Same(r, 130000, 9));
  EXPECT_EQ(Stats().AddressSpace, 2 * 65536u);
  EXPECT_EQ(core->FreeMem(r), 0);
  ExpectAllZero();
}

TEST_F(MMCore, OutOfMemoryLeavesBlocksAlone) {
  EXPECT_EQ(core->GetMem(std::size_t(1) << 50), nullptr);
  char* p = static_cast<char*>(core->GetMem(70000));
  Fill(p, 70000, 1);
  vxos::AsSetFailHook([](vxos::TvxAsOperation op, void*, std::size_t) {
    return op == vxos::TvxAsOperation::SectionCreate || op == vxos::TvxAsOperation::AllocCommitted;
  });
  EXPECT_EQ(core->ReallocMem(p, 200000), nullptr);
  EXPECT_EQ(core->GetMem(50000), nullptr);
  vxos::AsSetFailHook(nullptr);
  EXPECT_TRUE(Same(p, 70000, 1));
  EXPECT_EQ(core->UsableSize(p), 70000u);
  EXPECT_EQ(core->FreeMem(p), 0);
  ExpectAllZero();
}

TEST_F(MMCore, PoolWithoutBlocksAnswersNull) {
  // Every region taken: a pool cannot get a block.
  std::vector<void*> regions;
  while (void* r = space->RegionAllocCommitted()) regions.push_back(r);
  EXPECT_EQ(core->GetMem(10), nullptr);
  for (void* r : regions) space->RegionCacheCommitted(r);
  void* p = core->GetMem(10);
  EXPECT_NE(p, nullptr);
  core->FreeMem(p);
}

}  // namespace
