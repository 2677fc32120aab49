// Tests of vxmmBitmapUtils, vxmmUtils, vxmmBlockManagerBase.
//
// Bitmaps, address space and block managers of the memory manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "vxmmBitmapUtils.h"
#include "vxmmBlockManagerBase.h"
#include "vxmmUtils.h"
#include "vxosVirtualMemory.h"

namespace {

// Summaries recomputed from the words must equal the flipped ones.
void ExpectSummariesRight(const TvxTwoLevelBitmap& bm) {
  uint32_t nonEmpty = 0, full = 0;
  for (unsigned w = 0; w < 32; ++w) {
    uint32_t v = bm.Words[w].load();
    if (v) nonEmpty |= 1u << w;
    if (v == vxAllOnes) full |= 1u << w;
  }
  EXPECT_EQ(bm.NonEmpty.load(), nonEmpty);
  EXPECT_EQ(bm.Full.load(), full);
}

TEST(MMBitmap, TakeHighestWalksDownAndReportsEmpty) {
  TvxTwoLevelBitmap bm;
  for (unsigned b : {3u, 40u, 1023u, 64u}) EXPECT_TRUE(vxBitmapSet(bm, b, nullptr));
  EXPECT_EQ(vxBitmapFindHighest(bm), 1023);
  std::vector<int> order;
  bool empty = false;
  for (int b; (b = vxBitmapTakeHighest(bm, &empty)) >= 0;) {
    order.push_back(b);
    EXPECT_EQ(empty, order.size() == 4);
    ExpectSummariesRight(bm);
  }
  EXPECT_EQ(order, (std::vector<int>{1023, 64, 40, 3}));
  EXPECT_EQ(vxBitmapFindHighest(bm), -1);
}

TEST(MMBitmap, SetReportsAlreadySetAndWasEmpty) {
  TvxTwoLevelBitmap bm;
  bool wasEmpty = false;
  EXPECT_TRUE(vxBitmapSet(bm, 5, &wasEmpty));
  EXPECT_TRUE(wasEmpty);
  EXPECT_TRUE(vxBitmapSet(bm, 900, &wasEmpty));
  EXPECT_FALSE(wasEmpty);
  EXPECT_FALSE(vxBitmapSet(bm, 5, &wasEmpty));
  // Filling a word makes its full bit; toggling one bit out clears it.
  for (unsigned b = 32; b < 64; ++b) vxBitmapSet(bm, b, nullptr);
  EXPECT_EQ(bm.Full.load(), 2u);
  vxBitmapToggle(bm, 40);
  EXPECT_EQ(bm.Full.load(), 0u);
  ExpectSummariesRight(bm);
}

TEST(MMBitmap, MoveAllOrsIntoDestination) {
  TvxTwoLevelBitmap a, b;
  vxBitmapSet(a, 1, nullptr);
  vxBitmapSet(a, 500, nullptr);
  vxBitmapSet(b, 2, nullptr);
  vxBitmapMoveAll(a, b);
  EXPECT_EQ(vxBitmapFindHighest(a), -1);
  ExpectSummariesRight(a);
  ExpectSummariesRight(b);
  EXPECT_EQ(b.Words[0].load(), 6u);
  EXPECT_EQ(vxBitmapFindHighest(b), 500);
}

// Concurrent takes and sets keep the summaries right once all are done.
TEST(MMBitmap, ConcurrentFlipsCancel) {
  TvxTwoLevelBitmap bm;
  for (unsigned b = 0; b < 1024; b += 3) vxBitmapSet(bm, b, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        int b = vxBitmapTakeHighest(bm, nullptr);
        if (b >= 0) vxBitmapSet(bm, static_cast<unsigned>(b), nullptr);
        else taken++;
      }
    });
  for (auto& t : threads) t.join();
  ExpectSummariesRight(bm);
  int count = 0;
  for (auto& w : bm.Words) count += __builtin_popcount(w.load());
  EXPECT_EQ(count, 342);
}

// ---- address space ---------------------------------------------------------------

std::atomic<int> g_failCommits{0};
bool FailCommits(vxos::TvxAsOperation op, void*, std::size_t) {
  if (op != vxos::TvxAsOperation::Commit) return false;
  if (g_failCommits.load() == 0) return false;
  g_failCommits--;
  return true;
}

class MMSpace : public ::testing::Test {
 protected:
  void TearDown() override { vxos::AsSetFailHook(nullptr); }
};

TEST_F(MMSpace, ProbeMarksEveryRegionButZero) {
  TvxAddressSpace space(8);
  ASSERT_TRUE(space.Start());
  EXPECT_EQ(space.FreeMap.Words[0].load(), 0xFEu);  // regions 1..7, never 0
  std::vector<int> got;
  while (void* r = space.RegionAllocCommitted()) got.push_back(space.RegionOf(r));
  EXPECT_EQ(got, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));
  // Committed regions are writable.
  static_cast<char*>(space.RegionAddress(7))[12345] = 1;
  space.Stop();
}

TEST_F(MMSpace, CacheRefusesMisalignedAndDoubleAndIsReusedFirst) {
  TvxAddressSpace space(4);
  ASSERT_TRUE(space.Start());
  char* r = static_cast<char*>(space.RegionAllocCommitted());
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(space.RegionCacheCommitted(r + 4096));
  EXPECT_FALSE(space.RegionCacheCommitted(space.Base()));  // region 0 is not ours
  EXPECT_TRUE(space.RegionCacheCommitted(r));
  EXPECT_FALSE(space.RegionCacheCommitted(r));
  EXPECT_EQ(space.RegionAllocCommitted(), r);  // from the cache
  space.Stop();
}

TEST_F(MMSpace, FailedRegionRetriedOnceThenCachesReleasedThenNull) {
  TvxAddressSpace space(4);  // regions 1..3
  ASSERT_TRUE(space.Start());
  vxos::AsSetFailHook(FailCommits);
  // Region 3 fails and goes to the failed map; 2 is handed out.
  g_failCommits = 1;
  char* a = static_cast<char*>(space.RegionAllocCommitted());
  EXPECT_EQ(space.RegionOf(a), 2);
  EXPECT_TRUE(space.FailedMap.Words[0].load() & 8u);
  char* b = static_cast<char*>(space.RegionAllocCommitted());
  EXPECT_EQ(space.RegionOf(b), 1);
  // Free map empty: the failed region 3 is retried and now commits.
  char* c = static_cast<char*>(space.RegionAllocCommitted());
  EXPECT_EQ(space.RegionOf(c), 3);
  // Nothing left, a region in the physical cache: released, then reused.
  ASSERT_TRUE(space.RegionCachePhysical(b));
  char* d = static_cast<char*>(space.RegionAllocCommitted());
  EXPECT_EQ(d, b);
  EXPECT_EQ(space.PhysicalCache.NonEmpty.load(), 0u);
  // Now truly nothing: null after both retries.
  EXPECT_EQ(space.RegionAllocCommitted(), nullptr);
  space.Stop();
}

// New regions take the pages a freed large block touched (moved, so they
// keep its bytes) while the large-mapping cache holds a mapping of at least
// a region's size; then they are fresh (zero). A failing commit takes
// nothing from the cache.
TEST_F(MMSpace, CommittedRegionsTakeThePagesOfFreedLargeMappings) {
  constexpr std::size_t kRegion = TvxAddressSpace::kRegionSize;
  vxos::AsTrimLargeCache(true);
  vxos::TvxLargeMapping m;
  const std::size_t size = 2 * kRegion + kRegion / 2;
  auto* big = static_cast<unsigned char*>(vxos::AsLargeAlloc(size, 65536, m));
  ASSERT_NE(big, nullptr);
  for (std::size_t at = 0; at < size; at += 4096) big[at] = static_cast<unsigned char>(1 + at / kRegion);
  ASSERT_TRUE(vxos::AsLargeRelease(big, m));
  ASSERT_EQ(vxos::AsLargeCacheBytes(), m.Writable);

  TvxAddressSpace space(8);
  ASSERT_TRUE(space.Start());
  vxos::AsSetFailHook(FailCommits);
  g_failCommits = 1;  // region 7 fails and is not served
  auto* r6 = static_cast<unsigned char*>(space.RegionAllocCommitted());
  ASSERT_EQ(space.RegionOf(r6), 6);
  auto* r5 = static_cast<unsigned char*>(space.RegionAllocCommitted());
  auto* r4 = static_cast<unsigned char*>(space.RegionAllocCommitted());
  ASSERT_NE(r4, nullptr);
  // The mapping's first two regions' worth, in order; what was left (half
  // a region) went back to the system.
  bool sixFirst = true, fiveSecond = true, fourFresh = true;
  for (std::size_t at = 0; at < kRegion; at += 4096) {
    sixFirst = sixFirst && r6[at] == 1;
    fiveSecond = fiveSecond && r5[at] == 2;
    fourFresh = fourFresh && r4[at] == 0;
  }
  EXPECT_TRUE(sixFirst);
  EXPECT_TRUE(fiveSecond);
  EXPECT_TRUE(fourFresh);
  EXPECT_EQ(vxos::AsLargeCacheBytes(), 0u);
  // Regions that took pages are regions like any other.
  std::memset(r5, 0x5A, kRegion);
  EXPECT_TRUE(space.RegionCacheCommitted(r5));
  EXPECT_EQ(space.RegionAllocCommitted(), r5);
  space.Stop();
}

TEST_F(MMSpace, ReleaseDropsRegionsWhoseReleaseFails) {
  TvxAddressSpace space(3);
  ASSERT_TRUE(space.Start());
  void* a = space.RegionAllocCommitted();
  void* b = space.RegionAllocCommitted();
  space.RegionCacheCommitted(a);
  space.RegionCacheCommitted(b);
  static void* failing;
  failing = b;
  vxos::AsSetFailHook([](vxos::TvxAsOperation op, void* addr, std::size_t) {
    return op == vxos::TvxAsOperation::Decommit && addr == failing;
  });
  space.RegionReleaseCaches();
  EXPECT_EQ(space.CommittedCache.NonEmpty.load(), 0u);
  EXPECT_EQ(space.FreeMap.Words[0].load(), 1u << space.RegionOf(a));
  space.Stop();
}

// ---- block managers -------------------------------------------------------------------

TEST(MMBlockManager, ClassTable) {
  TvxAddressSpace space(4);
  TvxBlockManager m(space, true);
  struct Row {
    uint32_t size, words, mask;
  } rows[] = {{4096, 32, 0xFFFFFFFF}, {8192, 16, 0xFFFF}, {16384, 8, 0xFF}, {32768, 4, 0xF}, {65536, 2, 0x3}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.Classes[i].BlockSize, rows[i].size);
    EXPECT_EQ(m.Classes[i].Shift, 12u + static_cast<uint32_t>(i));
    EXPECT_EQ(m.Classes[i].OffsetMask, rows[i].size - 1);
    EXPECT_EQ(m.Classes[i].WordsPerRegion, rows[i].words);
    EXPECT_EQ(m.Classes[i].AllWordsMask, rows[i].mask);
  }
}

TEST(MMBlockManager, GetPutRefusalsAndOrder) {
  TvxAddressSpace space(4);
  TvxBlockManager m(space, true);
  ASSERT_TRUE(m.Start());
  TvxBlockClass* c4k = &m.Classes[0];
  TvxBlockClass* c64k = &m.Classes[4];
  char* a = static_cast<char*>(m.BlockGet(c4k));
  char* b = static_cast<char*>(m.BlockGet(c4k));
  ASSERT_TRUE(a && b);
  // Highest region first, highest block first, each block aligned to its size.
  EXPECT_EQ(space.RegionOf(a), 3);
  EXPECT_EQ(a - space.RegionAddress(3), 1023 * 4096);
  EXPECT_EQ(a - b, 4096);
  std::memset(a, 0x5A, 4096);
  char* big = static_cast<char*>(m.BlockGet(c64k));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) & 0xFFFF, 0u);
  EXPECT_EQ(space.RegionOf(big), 2);

  EXPECT_FALSE(m.BlockPut(c4k, a + 16));           // inside a block
  EXPECT_FALSE(m.BlockPut(c64k, a));               // region of another class
  EXPECT_FALSE(m.BlockPut(c4k, big));
  int local = 0;
  EXPECT_FALSE(m.BlockPut(c4k, &local));           // outside the arena
  EXPECT_FALSE(m.BlockPutByAddress(a + 8));        // not 4 KB aligned
  EXPECT_TRUE(m.BlockPut(c4k, a));
  EXPECT_FALSE(m.BlockPut(c4k, a));                // second free
  EXPECT_TRUE(m.BlockPutByAddress(b));
  EXPECT_TRUE(m.BlockPutByAddress(big));
  EXPECT_FALSE(m.BlockPutByAddress(big));
  m.Stop();
}

TEST(MMBlockManager, MaintenanceReleasesFreeRegionForAnotherClass) {
  TvxAddressSpace space(3);  // regions 1 and 2
  TvxBlockManager m(space, true);
  ASSERT_TRUE(m.Start());
  TvxBlockClass* c8k = &m.Classes[1];
  TvxBlockClass* c32k = &m.Classes[3];
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(m.BlockGet(c8k));
  int region = space.RegionOf(blocks[0]);
  void* keep = m.BlockGet(c32k);  // the other region, stays in service
  for (void* p : blocks) ASSERT_TRUE(m.BlockPut(c8k, p));
  EXPECT_EQ(space.Descriptor(static_cast<uint32_t>(region)).Owner.load(), c8k);
  m.BlocksMaintain();
  EXPECT_EQ(space.Descriptor(static_cast<uint32_t>(region)).Owner.load(), nullptr);
  EXPECT_TRUE(space.CommittedCache.Words[0].load() & (1u << region));
  EXPECT_EQ(space.FreedBlocks(static_cast<uint32_t>(region)).NonEmpty.load(), 0u);
  EXPECT_EQ(c8k->RegionMap.NonEmpty.load(), 0u);
  // The cached region serves the next class that needs a region.
  TvxBlockClass* c16k = &m.Classes[2];
  void* again = m.BlockGet(c16k);
  EXPECT_EQ(space.RegionOf(again), region);
  EXPECT_EQ(space.Descriptor(static_cast<uint32_t>(region)).Owner.load(), c16k);
  // Freed marks of a region still in service are cleared by a pass.
  void* other = m.BlockGet(c32k);
  ASSERT_TRUE(m.BlockPut(c32k, other));
  uint32_t r2 = static_cast<uint32_t>(space.RegionOf(keep));
  EXPECT_NE(space.FreedBlocks(r2).NonEmpty.load(), 0u);
  m.BlocksMaintain();
  EXPECT_EQ(space.FreedBlocks(r2).NonEmpty.load(), 0u);
  EXPECT_EQ(space.Descriptor(r2).Owner.load(), c32k);  // still holds `keep`
  EXPECT_TRUE(m.BlockPut(c16k, again));
  EXPECT_TRUE(m.BlockPut(c32k, keep));
  m.Stop();
}

// Freed blocks keep their pages up to the manager's limit while blocks are
// being handed out; beyond it, and in every pass of an idle manager, they
// are reset. Marks of blocks handed out again go without a reset.
TEST(MMBlockManager, FreedBlocksKeepTheirPagesUpToTheLimitUntilIdle) {
  static std::size_t resetBytes;
  resetBytes = 0;
  vxos::AsSetFailHook([](vxos::TvxAsOperation op, void*, std::size_t size) {
    if (op == vxos::TvxAsOperation::Reset) resetBytes += size;
    return false;
  });
  constexpr std::size_t kBlock = 65536;
  TvxAddressSpace space(3);
  TvxBlockManager m(space, true, 2 * kBlock);
  ASSERT_TRUE(m.Start());
  TvxBlockClass* c = &m.Classes[4];
  std::vector<char*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(static_cast<char*>(m.BlockGet(c)));
  const uint32_t region = static_cast<uint32_t>(space.RegionOf(blocks[0]));
  for (char* p : blocks) ASSERT_EQ(static_cast<uint32_t>(space.RegionOf(p)), region);  // blocks[4] keeps it in service
  auto marks = [&] {
    int n = 0;
    for (const auto& w : space.FreedBlocks(region).Words) n += __builtin_popcount(w.load());
    return n;
  };
  struct Step {
    const char* what;
    std::vector<int> get, put;  // blocks taken (by index into `blocks`, -1: a new one), then freed
    std::size_t kept, reset;    // the pass's answer and the bytes it reset
    int marks;
  } steps[] = {
      {"three freed, two fit", {}, {0, 1, 2}, 2 * kBlock, kBlock, 2},
      {"idle: the rest reset", {}, {}, 0, 2 * kBlock, 0},
      {"one taken and freed: busy", {-1}, {5}, kBlock, 0, 1},
      {"taken again: mark dropped", {-1}, {}, 0, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int g : step.get) {
      char* p = static_cast<char*>(m.BlockGet(c));
      ASSERT_NE(p, nullptr);
      if (g < 0) blocks.push_back(p);
    }
    for (int i : step.put) ASSERT_TRUE(m.BlockPut(c, blocks[static_cast<size_t>(i)]));
    resetBytes = 0;
    EXPECT_EQ(m.BlocksMaintain(), step.kept);
    EXPECT_EQ(resetBytes, step.reset);
    EXPECT_EQ(marks(), step.marks);
    EXPECT_EQ(space.Descriptor(region).Owner.load(), c);
  }
  vxos::AsSetFailHook(nullptr);
  m.Stop();
}

TEST(MMBlockManager, PhysicalBlocksAreReservedOnly) {
  TvxAddressSpace space(3);
  TvxBlockManager phys(space, false);
  ASSERT_TRUE(phys.Start());
  void* p = phys.BlockGetByIndex(2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16384, 0u);
  EXPECT_TRUE(phys.BlockPutByIndex(2, p));
  EXPECT_FALSE(phys.BlockPutByIndex(2, p));
  phys.BlocksMaintain();
  EXPECT_NE(space.PhysicalCache.NonEmpty.load(), 0u);
  phys.Stop();
}

// Many threads get and put blocks of all classes while passes run (that
// reset every freed block, or keep some unreset); at the end every region
// is free again and the maps are consistent.
class MMBlockManagerConcurrent : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(MMKeepLimits, MMBlockManagerConcurrent, ::testing::Values(0, std::size_t(1) << 20));

TEST_P(MMBlockManagerConcurrent, GetPutWithPasses) {
  TvxAddressSpace space(64);
  TvxBlockManager m(space, true, GetParam());
  ASSERT_TRUE(m.Start());
  std::atomic<bool> stop{false};
  std::thread maintainer([&] {
    while (!stop) {
      m.BlocksMaintain();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::pair<int, char*>> held;
      uint32_t seed = static_cast<uint32_t>(t) * 7919u + 1;
      for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (held.size() < 40 && (seed >> 16) % 3) {
          int ci = static_cast<int>((seed >> 8) % 5);
          char* p = static_cast<char*>(m.BlockGetByIndex(ci));
          if (!p) {
            failures++;
            continue;
          }
          *reinterpret_cast<uint64_t*>(p) = reinterpret_cast<uintptr_t>(p);
          held.emplace_back(ci, p);
        } else if (!held.empty()) {
          auto [ci, p] = held.back();
          held.pop_back();
          if (*reinterpret_cast<uint64_t*>(p) != reinterpret_cast<uintptr_t>(p)) failures++;
          if (!m.BlockPutByIndex(ci, p)) failures++;
        }
      }
      for (auto [ci, p] : held)
        if (!m.BlockPutByIndex(ci, p)) failures++;
    });
  for (auto& t : threads) t.join();
  stop = true;
  maintainer.join();
  EXPECT_EQ(failures.load(), 0);
  m.BlocksMaintain();
  for (auto& c : m.Classes) EXPECT_EQ(c.RegionMap.NonEmpty.load(), 0u);
  for (uint32_t r = 1; r < 64; ++r) EXPECT_EQ(space.Descriptor(r).Owner.load(), nullptr) << r;
  m.Stop();
}

}  // namespace
