// Tests of vxllMemoryManager, vxllMemoryManagerImpl, vxllMemory,
// vxmmThreadCache, vxmmBlockManagerCommitted, vxmmBlockManagerPhysical.
//
// The memory manager as the engine sees it: entry table, public routines,
// thread caches, maintenance thread, sharing between modules, hook library,
// and a multi-threaded stress run.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vxHoleSentinels.h"
#include "vxTestTimeouts.h"
#include "vxllMemory.h"
#include "vxllMemoryManager.h"
#include "vxllStartup.h"
#include "vxmmAllocCore.h"
#include "vxmmBlockManagerCommitted.h"
#include "vxmmBlockManagerPhysical.h"
#include "vxosVirtualMemory.h"

namespace {

// Made by a static initialiser, before main and before any start-up.
void* g_earlyBlock = vxGetMem(100);

TEST(MMManager, AllocationBeforeStartUpIsALiveBlock) {
  ASSERT_NE(g_earlyBlock, nullptr);
#ifndef VX_C_ALLOCATOR
  EXPECT_EQ(vxMemSize(g_earlyBlock), 128u);
#endif
  vxFreeMem(g_earlyBlock);
  g_earlyBlock = nullptr;
}

TEST(MMManager, EntryTable) {
  const TvxMemoryManagerEntries& e = vxmmEntries();
  EXPECT_EQ(offsetof(TvxMemoryManagerEntries, ZeroPage), 11 * sizeof(void*));
  EXPECT_EQ(offsetof(TvxMemoryManagerEntries, PhysicalMemoryAvailable), 23 * sizeof(void*));
  EXPECT_EQ(offsetof(TvxMemoryManagerEntries, AddRef), 32 * sizeof(void*));
  EXPECT_EQ(e.PhysicalMemoryAvailable, 0);
  EXPECT_EQ(e.Reserved[0], nullptr);
  EXPECT_EQ(e.Reserved[1], nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(e.CommittedClasses[i], &vxmmCommittedManager().Classes[i]);
    EXPECT_EQ(e.PhysicalClasses[i], &vxmmPhysicalManager().Classes[i]);
    EXPECT_EQ(vxCommittedBlockClass(i), e.CommittedClasses[i]);
  }
  EXPECT_EQ(e.GetPool(100), 600u);
  // ReallocMem of null through the table is the invalid-pointer error; the
  // public routine allocates instead.
  EXPECT_THROW(e.ReallocMem(nullptr, 10), EvxInvalidPointer);
  const auto* zero = static_cast<const unsigned char*>(vxZeroPage());
  ASSERT_NE(zero, nullptr);
  for (std::size_t i = 0; i < 65536; i += 4093) EXPECT_EQ(zero[i], 0);
  // A region through the table goes to the committed cache.
  void* region = e.RegionAlloc();
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(e.RegionRelease(region));
  EXPECT_FALSE(e.RegionRelease(region));
}

TEST(MMManager, PublicRoutines) {
  EXPECT_EQ(vxGetMemPtr(0), nullptr);
  EXPECT_EQ(vxGetMem(0), nullptr);
  void* p = vxReallocMem(nullptr, 40);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 40);
  EXPECT_EQ(vxReallocMem(p, 0), nullptr);
  auto* z = static_cast<unsigned char*>(vxAllocMem(3000));
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(z[i], 0);
  vxFreeMem(z);

  // Pools by handle.
  uintptr_t pool = vxGetPool(100);
  void* item = vxPoolAlloc(pool);
  EXPECT_GE(vxmmEntries().GetAllocSize(item), 600u);
  void* var = item;
  vxPoolFree(pool, var);
  EXPECT_EQ(var, nullptr);
  EXPECT_THROW(vxPoolFreePtr(pool, item), EvxInvalidPointer);

  // Committed blocks by class and by index.
  void* block = vxCommittedBlockAlloc(vxCommittedBlockClass(2));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16384, 0u);
  std::memset(block, 7, 16384);
  void* blockVar = block;
  vxCommittedBlockFree(vxCommittedBlockClass(2), blockVar);
  EXPECT_EQ(blockVar, nullptr);
  blockVar = block;
  EXPECT_THROW(vxCommittedBlockFree(vxCommittedBlockClass(2), blockVar), EvxInvalidPointer);
  for (int c = 0; c < 5; ++c) {
    void* b = vxBlockPoolAlloc(c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (4096u << c), 0u);
    EXPECT_EQ(vxBlockPoolMap(reinterpret_cast<uintptr_t>(b)), b);
    vxBlockPoolUnmap(reinterpret_cast<uintptr_t>(b), b);
    EXPECT_THROW(vxBlockPoolUnmap(reinterpret_cast<uintptr_t>(b), static_cast<char*>(b) + 1), EvxInvalidPointer);
    vxBlockPoolDispose(b);
    EXPECT_THROW(vxBlockPoolDispose(b), EvxInvalidPointer);
  }
  EXPECT_THROW(vxBlockPoolDispose(reinterpret_cast<void*>(uintptr_t(0x1000))), EvxInvalidPointer);
}

struct TvxProbe : TvxObject {
  static inline TvxProbe** seen = nullptr;
  static inline bool nullInDestructor = false;
  ~TvxProbe() override { nullInDestructor = *seen == nullptr; }
};

TEST(MMManager, FreeMemVarAndFreeAndNil) {
  void* p = vxGetMemPtr(30);
  vxFreeMemVar(p);
  EXPECT_EQ(p, nullptr);
  vxFreeMemVar(p);  // null: nothing to do
  TvxProbe* obj = new TvxProbe;
  TvxProbe::seen = &obj;
  vxFreeAndNil(obj);
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(TvxProbe::nullInDestructor);
}

// The manager's own routines refuse what is not theirs, in every build.
TEST(MMManager, RefusedFreesRaiseInvalidPointer) {
  void* p = vxGetMemPtr(24);
  vxFreeMemPtr(p);
  EXPECT_THROW(vxFreeMemPtr(p), EvxInvalidPointer);
  EXPECT_THROW(vxFreeMemPtr(static_cast<char*>(vxGetMemPtr(64)) + 4), EvxInvalidPointer);
  int local;
  EXPECT_THROW(vxFreeMemPtr(&local), EvxInvalidPointer);
  void* big = vxGetMemPtr(1 << 20);
  vxFreeMemPtr(big);
  EXPECT_THROW(vxFreeMemPtr(big), EvxInvalidPointer);
  try {
    vxFreeMemPtr(p);
  } catch (...) {
    EXPECT_EQ(vxConvertCurrentException(), vxec::NoErrorCodeGiven);
  }
}

#ifndef VX_C_ALLOCATOR
TEST(MMManager, FacadeGoesToTheManager) {
  void* p = vxGetMem(70);
  EXPECT_EQ(vxMemSize(p), 96u);
  vxFreeMem(p);
  EXPECT_THROW(vxFreeMem(p), EvxInvalidPointer);
  EXPECT_EQ(vxMemSize(p), 0u);
  void* fromC = std::malloc(32);
  EXPECT_THROW(vxFreeMem(fromC), EvxInvalidPointer);
  std::free(fromC);
  try {
    vxGetMem(std::size_t(1) << 50);
    FAIL();
  } catch (...) {
    EXPECT_EQ(vxConvertCurrentException(), vxec::OutOfMemory);
  }
}
#endif

// ---- thread caches --------------------------------------------------------------

TEST(MMThreadCache, CachedItemsAreFreeForValidation) {
  TvxMemoryCore& core = vxmmCore();
  void* p = core.GetMem(48);
  std::memset(p, 0xEE, 48);
  EXPECT_EQ(core.FreeMem(p), 0);                   // into this thread's cache
  EXPECT_EQ(core.UsableSize(p), 0u);
  EXPECT_THROW(core.FreeMem(p), EvxInvalidPointer);  // second free, same thread
  EXPECT_THROW(core.ReallocMem(p, 10), EvxInvalidPointer);
  // A second free from another thread is refused too.
  void* q = core.GetMem(48);
  EXPECT_EQ(core.FreeMem(q), 0);
  bool refused = false;
  std::thread([&] {
    try {
      core.FreeMem(q);
    } catch (EvxInvalidPointer&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
  // The cache hands its items back out first.
  void* r = core.GetMem(48);
  EXPECT_TRUE(r == p || r == q);
  EXPECT_EQ(core.UsableSize(r), 48u);
  core.FreeMem(r);
}

TEST(MMThreadCache, ItemsFreedByAnotherThreadAndThreadEnd) {
  TvxAddressSpace space(16);
  TvxBlockManager blocks(space, true);
  auto core = std::make_unique<TvxMemoryCore>(blocks, true);
  ASSERT_TRUE(core->Start());
  std::vector<void*> items;
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) items.push_back(core->GetMem(static_cast<std::size_t>(16 + i % 200)));
  });
  a.join();
  TvxMemoryStatistics s;
  core->GetStatistics(s);
  EXPECT_GT(s.Allocated, 0u);
  std::thread b([&] {
    for (void* p : items) core->FreeMem(p);
    core->GetStatistics(s);
    EXPECT_EQ(s.Allocated, 0u);
    core->PoolsCompact();
    core->GetStatistics(s);
    EXPECT_GT(s.AddressSpace, 0u);  // items still wait in this thread's cache
  });
  b.join();  // the cache gives them back as the thread ends
  core->PoolsCompact();
  core->GetStatistics(s);
  EXPECT_EQ(s.AddressSpace, 0u);
  EXPECT_EQ(s.Allocated, 0u);
  EXPECT_EQ(s.Overhead, 0u);
}

#ifndef VX_C_ALLOCATOR
// A thread's first small and large blocks set up its caches and counters
// without calling the C library's allocator (whose own set-up for a new
// thread can cost more than the thread's work when another allocator runs
// the process); the thread's end still hands everything back.
TEST(MMThreadCache, AThreadsFirstBlocksCallNoOtherAllocator) {
  vxFoundationStartup();
  std::size_t before = 0, after = 0;
  void* grown = nullptr;
  std::thread([&] {
    before = mallinfo2().uordblks;
    void* small = vxGetMemPtr(40);
    void* medium = vxGetMemPtr(5000);
    void* large = vxGetMemPtr(200000);
    grown = vxReallocMem(vxGetMemPtr(70000), 3u << 20);
    static_cast<char*>(grown)[(3u << 20) - 1] = 7;
    vxFreeMemPtr(small);
    vxFreeMemPtr(medium);
    vxFreeMemPtr(large);
    vxFreeMemPtr(grown);
    after = mallinfo2().uordblks;
  }).join();
  EXPECT_EQ(after, before);
  // The ended thread's released section went on to the shared cache: the
  // growing block of the next new thread takes it.
  void* again = nullptr;
  std::thread([&] {
    again = vxReallocMem(vxGetMemPtr(70000), 3u << 20);
    vxFreeMemPtr(again);
  }).join();
  EXPECT_EQ(again, grown);
  vxShutdown();
}
#endif

// ---- maintenance thread --------------------------------------------------------------

struct Recorder {
  std::mutex lock;
  std::string log;
  int throwAtCommitted = -1;  // the n-th committed pass raises
  int committed = 0;
  bool compactThrows = false;
  void Add(char c) {
    std::lock_guard<std::mutex> g(lock);
    log += c;
  }
  std::string Log() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }
  static TvxMaintenanceProcs Procs(Recorder* r) {
    TvxMaintenanceProcs p;
    p.Context = r;
    p.CompactPools = [](void* c) {
      auto* r = static_cast<Recorder*>(c);
      r->Add('c');
      if (r->compactThrows) throw std::runtime_error("tick");
    };
    p.CommittedPass = [](void* c) {
      auto* r = static_cast<Recorder*>(c);
      r->Add('C');
      if (r->committed++ == r->throwAtCommitted) throw EvxInvalidPointer::CreateMsg("x");
    };
    p.PhysicalPass = [](void* c) { static_cast<Recorder*>(c)->Add('P'); };
    p.ReleaseCaches = [](void* c) { static_cast<Recorder*>(c)->Add('R'); };
    return p;
  }
};

void WaitFor(const std::function<bool()>& done) { vxtest::WaitUntil(done); }

TEST(MMMaintenanceThread, FiveTickCycle) {
  Recorder r;
  TvxMemoryManagerThread t;
  ASSERT_TRUE(t.Start(Recorder::Procs(&r), 1));
  EXPECT_FALSE(t.Start(Recorder::Procs(&r), 1));  // already running
  WaitFor([&] { return t.Ticks() >= 12; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Running());
  // First tick: compaction only; then committed, physical, committed,
  // physical, caches, and again.
  EXPECT_EQ(r.Log().substr(0, 22), "ccCcPcCcPcRcCcPcCcPcRc");
}

TEST(MMMaintenanceThread, FailedTickDoesNotAdvance) {
  Recorder r;
  r.throwAtCommitted = 0;
  TvxMemoryManagerThread t;
  ASSERT_TRUE(t.Start(Recorder::Procs(&r), 1));
  WaitFor([&] { return t.Ticks() >= 4; });
  t.Stop();
  EXPECT_EQ(r.Log().substr(0, 9), "ccCcCcPcC");
}

TEST(MMMaintenanceThread, EleventhExceptionEndsTheThread) {
  Recorder r;
  r.compactThrows = true;
  TvxMemoryManagerThread t;
  ASSERT_TRUE(t.Start(Recorder::Procs(&r), 1));
  WaitFor([&] { return !t.Running(); });
  EXPECT_FALSE(t.Running());
  EXPECT_EQ(t.Exceptions(), 11u);
  EXPECT_EQ(r.Log(), std::string(11, 'c'));
  EXPECT_TRUE(t.Stop());
}

TEST(MMMaintenanceThread, StopGivesUpAfterItsLimit) {
  static std::atomic<bool> release{false};
  static std::atomic<bool> inTick{false};
  TvxMaintenanceProcs p;
  p.CompactPools = [](void*) {
    inTick = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  p.CommittedPass = p.PhysicalPass = p.ReleaseCaches = [](void*) {};
  TvxMemoryManagerThread t;
  ASSERT_TRUE(t.Start(p, 1));
  WaitFor([&] { return inTick.load(); });
  EXPECT_FALSE(t.Stop(20));  // the tick does not end in time: left to end alone
  release = true;
}

TEST(MMMaintenanceThread, RunsFromStartUpToShutDown) {
  vxFoundationStartup();
  EXPECT_TRUE(vxMemoryManagerThread().Running());
  vxShutdown();
  EXPECT_FALSE(vxMemoryManagerThread().Running());
  // Blocks stay usable after shut-down; start-up brings the thread back.
  void* p = vxGetMemPtr(10);
  vxFoundationStartup();
  EXPECT_TRUE(vxMemoryManagerThread().Running());
  vxFreeMemPtr(p);
  vxShutdown();
}

// ---- stress ------------------------------------------------------------------------------

// Eight threads allocate, free (also each other's blocks) and resize blocks
// of all sizes on a private manager whose maintenance thread ticks
// throughout; contents survive every resize, and at the end every statistic
// is back at zero.
TEST(MMStress, ThreadsAndMaintenanceEndAtZero) {
  TvxAddressSpace space(512);
  TvxBlockManager committed(space, true), physical(space, false);
  ASSERT_TRUE(physical.Start());
  auto core = std::make_unique<TvxMemoryCore>(committed, true);
  ASSERT_TRUE(core->Start());
  struct Ctx {
    TvxMemoryCore* core;
    TvxBlockManager *committed, *physical;
    TvxAddressSpace* space;
  } ctx{core.get(), &committed, &physical, &space};
  TvxMaintenanceProcs procs;
  procs.Context = &ctx;
  procs.CompactPools = [](void* c) { static_cast<Ctx*>(c)->core->PoolsCompact(); };
  procs.CommittedPass = [](void* c) { static_cast<Ctx*>(c)->committed->BlocksMaintain(); };
  procs.PhysicalPass = [](void* c) { static_cast<Ctx*>(c)->physical->BlocksMaintain(); };
  procs.ReleaseCaches = [](void* c) {
    static_cast<Ctx*>(c)->space->RegionReleaseCaches();
    vxos::AsTrimLargeCache();  // races the threads' caches of large mappings
  };
  TvxMemoryManagerThread maintenance;
  ASSERT_TRUE(maintenance.Start(procs, 2));

  constexpr int kThreads = 8, kSlots = 64;
  std::atomic<void*> shared[kSlots] = {};
  std::atomic<int> errors{0};
  auto tagOf = [](void* p) { return static_cast<unsigned char>(reinterpret_cast<uintptr_t>(p) >> 4); };
  struct Held {
    unsigned char* p;
    std::size_t size;
    unsigned char tag;
  };
  // The first bytes (up to 31) count up from the tag, the last byte is the tag.
  auto check = [&](const Held& h) {
    if (h.size == 0) return false;
    std::size_t n = std::min<std::size_t>(h.size - 1, 31);
    for (std::size_t i = 0; i < n; ++i)
      if (h.p[i] != static_cast<unsigned char>(h.tag + i)) return false;
    return h.p[h.size - 1] == h.tag;
  };
  auto stamp = [](Held& h) {
    std::size_t n = std::min<std::size_t>(h.size - 1, 31);
    for (std::size_t i = 0; i < n; ++i) h.p[i] = static_cast<unsigned char>(h.tag + i);
    h.p[h.size - 1] = h.tag;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      uint32_t seed = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
      auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
      };
      auto size = [&]() -> std::size_t {
        uint32_t k = next() % 100;
        if (k < 75) return 1 + next() % 256;
        if (k < 95) return 257 + next() % 32479;
        return 32736 + next() % 300000;
      };
      std::vector<Held> held;
      for (int i = 0; i < 30000; ++i) {
        uint32_t op = next() % 10;
        if (op < 4 || held.empty()) {
          Held h{static_cast<unsigned char*>(core->GetMem(size())), 0, 0};
          if (!h.p) {
            errors++;
            continue;
          }
          h.size = core->UsableSize(h.p);
          if (h.size == 0) {
            errors++;
            continue;
          }
          h.tag = tagOf(h.p);
          stamp(h);
          held.push_back(h);
        } else if (op < 6) {
          std::size_t k = next() % held.size();
          if (!check(held[k])) errors++;
          core->FreeMem(held[k].p);
          held[k] = held.back();
          held.pop_back();
        } else if (op < 8) {
          // Hand a block to whichever thread takes it next.
          std::size_t k = next() % held.size();
          if (!check(held[k])) errors++;
          void* old = shared[next() % kSlots].exchange(held[k].p);
          held[k] = held.back();
          held.pop_back();
          if (old) {
            Held h{static_cast<unsigned char*>(old), core->UsableSize(old), tagOf(old)};
            if (!check(h)) errors++;
            core->FreeMem(old);
          }
        } else {
          std::size_t k = next() % held.size();
          Held& h = held[k];
          if (!check(h)) errors++;
          std::size_t keep = std::min<std::size_t>(h.size, 32);
          unsigned char first[32];
          std::memcpy(first, h.p, keep);
          std::size_t want = size();
          auto* q = static_cast<unsigned char*>(core->ReallocMem(h.p, want));
          if (!q) {
            errors++;
            continue;
          }
          std::size_t now = core->UsableSize(q);
          // min(old, new) bytes are kept.
          if (std::memcmp(q, first, std::min(keep, want)) != 0) errors++;
          h = Held{q, now, tagOf(q)};
          stamp(h);
        }
      }
      for (Held& h : held) {
        if (!check(h)) errors++;
        core->FreeMem(h.p);
      }
    });
  for (auto& t : threads) t.join();
  for (auto& s : shared)
    if (void* p = s.exchange(nullptr)) core->FreeMem(p);
  core->FlushThreadCache();
  EXPECT_TRUE(maintenance.Stop());
  EXPECT_EQ(errors.load(), 0);
  core->PoolsCompact();
  core->PoolsCompact();
  TvxMemoryStatistics s;
  core->GetStatistics(s);
  EXPECT_EQ(s.AddressSpace, 0u);
  EXPECT_EQ(s.AddressSpaceNotCommitted, 0u);
  EXPECT_EQ(s.Committed, 0u);
  EXPECT_EQ(s.Allocated, 0u);
  EXPECT_EQ(s.Overhead, 0u);
  // Every block is back with the block manager (this thread's cache block
  // too, once the core is gone); a pass then releases every region.
  core.reset();
  committed.BlocksMaintain();
  for (auto& c : committed.Classes) EXPECT_EQ(c.RegionMap.NonEmpty.load(), 0u);
  physical.Stop();
}

TEST(MMStress, GrowingBlocksKeepTheirBytesWhileTheCachesAreTrimmed) {
  // Threads grow blocks step by step (in place within sections taken from
  // the caches, or moved with their pages) and hand released sections to
  // each other as they end, while the caches are trimmed under them; every
  // block keeps every byte written into it.
  vxFoundationStartup();
  const TvxMemoryStatistics before = vxMemoryStatistics();
  constexpr int kThreads = 6, kRounds = 3, kBlocks = 6;
  constexpr std::size_t kStep = 65536, kEnd = std::size_t(3) << 20;
  std::atomic<bool> stop{false};
  std::atomic<int> damaged{0};
  std::thread trimmer([&] {
    for (int i = 0; !stop.load(); ++i) {
      vxos::AsTrimLargeCache(i % 8 == 7);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int b = 0; b < kBlocks; ++b) {
          const char seed = static_cast<char>(t * 16 + b);
          std::size_t n = kStep;
          auto* p = static_cast<char*>(vxGetMemPtr(n));
          std::memset(p, seed, n);
          while (n < kEnd) {
            std::size_t grown = n + kStep + std::size_t(t) * 512;
            p = static_cast<char*>(vxmmEntries().ReallocMem(p, grown));
            std::memset(p + n, static_cast<char>(seed + 1), grown - n);
            n = grown;
          }
          for (std::size_t i = 0; i < n; i += 997) {
            char want = i < kStep ? seed : static_cast<char>(seed + 1);
            if (p[i] != want) {
              damaged++;
              break;
            }
          }
          vxFreeMemPtr(p);
        }
      });
    for (auto& th : threads) th.join();
  }
  stop = true;
  trimmer.join();
  EXPECT_EQ(damaged.load(), 0);
  TvxMemoryStatistics after = vxMemoryStatistics();
  EXPECT_EQ(after.Allocated, before.Allocated);
  EXPECT_EQ(after.AddressSpace, before.AddressSpace);
  vxos::AsTrimLargeCache(true);
  EXPECT_EQ(vxos::AsLargeCacheBytes(), 0u);
  vxShutdown();
}

// Growing blocks move pages: a section that outgrows its reservation moves
// into a larger one, ranges of the manager take the pages of cached
// mappings. Wherever a move leaves a range unmapped, a test mapping lands
// at once (vxHoleSentinels.h), as a new thread's stack did when the stress
// test above crashed: a released section's reservation, taken by the
// thread's next small block, had its pages moved away and the hole
// reserved again over whatever had landed there. Every block keeps its
// bytes and every test mapping stays untouched, with pages moved as the
// kernel moves them and as a kernel without MREMAP_DONTUNMAP does.
TEST(MMMoves, NothingOfTheManagerLandsWherePagesLeft) {
  vxFoundationStartup();
  constexpr std::size_t kStep = 65536;
  // Grows a block from 64 KB to `end` in 64 KB steps, each step's bytes
  // stamped; answers whether every stamp held.
  auto grow = [&](std::size_t end, char seed) {
    std::size_t n = kStep;
    auto* p = static_cast<char*>(vxGetMemPtr(n));
    std::memset(p, seed, n);
    bool kept = true;
    while (n < end) {
      p = static_cast<char*>(vxmmEntries().ReallocMem(p, n + kStep));
      kept = kept && p[0] == seed && p[n - 1] == static_cast<char>(seed + (n - 1) / kStep);
      std::memset(p + n, static_cast<char>(seed + n / kStep), kStep);
      n += kStep;
    }
    for (std::size_t at = 0; at < n; at += 4096) kept = kept && p[at] == static_cast<char>(seed + at / kStep);
    vxFreeMemPtr(p);
    return kept;
  };
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain moves" : "moves as the kernel makes them");
    const bool before = vxos::AsSetPlainMoves(plain);
    vxos::AsTrimLargeCache(true);
    TvxHoleSentinels::Install();
    for (int round = 0; round < 3; ++round) {
      // Blocks that each start small in the reservation the one before
      // left (its pages kept where the new block grows), the last beyond
      // its first reservation (32 MB).
      vxos::AsTrimLargeCache(true);
      EXPECT_TRUE(grow(std::size_t(4) << 20, static_cast<char>(0x10 + round)));
      EXPECT_TRUE(grow(std::size_t(4) << 20, static_cast<char>(0x30 + round)));
      EXPECT_TRUE(grow(std::size_t(12) << 20, static_cast<char>(0x50 + round)));
      EXPECT_TRUE(grow(std::size_t(40) << 20, static_cast<char>(0x70 + round)));
    }
    TvxHoleSentinels::Remove();
    EXPECT_GT(TvxHoleSentinels::Moves(), 0);
    if (vxos::AsMovesKeepSource()) EXPECT_EQ(TvxHoleSentinels::Placed(), 0);
    else EXPECT_GT(TvxHoleSentinels::Placed(), 0);
    EXPECT_EQ(TvxHoleSentinels::CheckAndRelease(), 0) << "a mapping put where pages had left was mapped over";
    vxos::AsSetPlainMoves(before);
  }
  vxos::AsTrimLargeCache(true);
  vxShutdown();
}

TEST(MMStress, LargeBlockStatisticsCountedByThreadsAddUp) {
  // The process's core counts large blocks in records of the threads that
  // make, resize and free them; a thread's record outlives the thread.
  vxFoundationStartup();
  const TvxMemoryStatistics before = vxMemoryStatistics();
  constexpr int kThreads = 4;
  std::vector<void*> handed[kThreads];
  void* fromMain[kThreads];
  for (int t = 0; t < kThreads; ++t) fromMain[t] = vxGetMemPtr(70000 + 4096 * std::size_t(t));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      vxFreeMemPtr(fromMain[t]);  // made by another thread
      for (std::size_t size : {std::size_t(40000), std::size_t(300000), std::size_t(2) << 20}) {
        void* p = vxGetMemPtr(size + std::size_t(t));
        std::memset(p, t, size + std::size_t(t));
        handed[t].push_back(p);
      }
      handed[t][1] = vxmmEntries().ReallocMem(handed[t][1], 900000);  // into a section
    });
  for (auto& th : threads) th.join();
  std::size_t expected = 0;
  for (int t = 0; t < kThreads; ++t) expected += 40000 + (std::size_t(2) << 20) + 900000 + 2 * std::size_t(t);
  TvxMemoryStatistics during = vxMemoryStatistics();
  EXPECT_EQ(during.Allocated, before.Allocated + expected);
  EXPECT_GT(during.AddressSpace, before.AddressSpace);
  EXPECT_GE(during.Committed, before.Committed + expected);
  for (auto& h : handed)
    for (void* p : h) vxFreeMemPtr(p);
  TvxMemoryStatistics after = vxMemoryStatistics();
  EXPECT_EQ(after.Allocated, before.Allocated);
  EXPECT_EQ(after.AddressSpace, before.AddressSpace);
  EXPECT_EQ(after.Committed, before.Committed);
  vxShutdown();
}

// ---- sharing between modules ---------------------------------------------------------------

using TableFn = const void* (*)();
using AllocFn = void* (*)(std::size_t);
using FreeFn = int (*)(void*);

TEST(MMSharing, SecondModuleUsesTheSameManager) {
  const void* ours = vxMemoryManagerShareRecord().Entries.load();
  vxmmEntries();
  ours = vxMemoryManagerShareRecord().Entries.load();
  ASSERT_NE(ours, nullptr);
  void* module = dlopen(VX_TEST_MM_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto table = reinterpret_cast<TableFn>(dlsym(module, "vxTestModuleTable"));
  auto record = reinterpret_cast<TableFn>(dlsym(module, "vxTestModuleOwnRecord"));
  auto alloc = reinterpret_cast<AllocFn>(dlsym(module, "vxTestModuleAlloc"));
  auto release = reinterpret_cast<FreeFn>(dlsym(module, "vxTestModuleFree"));
  ASSERT_TRUE(table && record && alloc && release);
  EXPECT_EQ(record(), &vxMemoryManagerShareRecord());  // it met us at our record
  EXPECT_EQ(table(), ours);
  // Blocks cross the module boundary both ways.
  void* fromModule = alloc(200);
  EXPECT_EQ(vxmmEntries().GetAllocSize(fromModule), 224u);
  vxFreeMemPtr(fromModule);
  void* fromUs = vxGetMemPtr(5000);
  EXPECT_EQ(release(fromUs), 0);
  EXPECT_EQ(release(fromUs), 1);  // second free refused over there too
}

TEST(MMSharing, RecordPublishedOnceAndJoined) {
  TvxMemoryManagerShare record{};
  TvxMemoryManagerEntries* first = vxShareMemoryManager(record);
  EXPECT_EQ(record.Ready.load(), 1u);
  EXPECT_EQ(record.Entries.load(), first);
  EXPECT_EQ(vxShareMemoryManager(record), first);
  // Modules starting together all end with the one table.
  TvxMemoryManagerShare fresh{};
  std::vector<std::thread> ts;
  std::atomic<int> same{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (vxShareMemoryManager(fresh) == first) same++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(same.load(), 8);
}

// ---- hook library -------------------------------------------------------------------------------

using CallsFn = int (*)(int);

TEST(MMHooks, FileNameRule) {
  EXPECT_EQ(vxHookFileFor("/opt/app.v2/corlane"), "/opt/app.v2/corlane_OrvaneMM4Hook.so");
  EXPECT_EQ(vxHookFileFor("/opt/lib/libKelOrvane.so"), "/opt/lib/libKelOrvane_OrvaneMM4Hook.so");
  EXPECT_EQ(vxHookFileFor("/opt/tool.exe"), "/opt/tool_OrvaneMM4Hook.so");
  EXPECT_EQ(vxHookFileFor("/opt/"), "");
  EXPECT_EQ(vxHookFileFor(std::string(5000, 'a')), "");
}

TEST(MMHooks, WrappersCallTheHooks) {
  void* lib = dlopen(VX_TEST_MM_HOOK, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  static TvxMemoryManagerHooks hooks;
  ASSERT_TRUE(vxBindMemoryManagerHooks(lib, hooks));
  // Already loaded under its module name: the search finds it first.
  TvxMemoryManagerHooks found;
  ASSERT_TRUE(vxLoadMemoryManagerHooks(found));
  EXPECT_EQ(found.Library, lib);
  auto calls = reinterpret_cast<CallsFn>(dlsym(lib, "vxTestHookCalls"));
  auto* grow = static_cast<std::size_t*>(dlsym(lib, "vxTestHookGrow"));
  TvxMemoryManagerEntries e;
  vxBuildMemoryManagerEntries(e, &hooks);
  *grow = 1000;  // BeforeGetMem changes the size the manager sees
  void* p = e.GetMem(8);
  *grow = 0;
  EXPECT_EQ(e.GetAllocSize(p), 1024u);
  p = e.ReallocMem(p, 5000);
  EXPECT_EQ(e.FreeMem(p), 0);
  uintptr_t pool = e.GetPool(10);
  e.PoolDispose(pool, e.PoolAlloc(pool));
  e.PoolDispose(pool, nullptr);
  e.CommittedBlockDispose(e.CommittedClasses[0], e.CommittedBlockAlloc(e.CommittedClasses[0]));
  e.PhysicalBlockDispose(e.PhysicalClasses[0], e.PhysicalBlockAlloc(e.PhysicalClasses[0]));
  e.CommittedBlockDispose(e.CommittedClasses[0], nullptr);
  int expected[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(calls(i), expected[i]) << i;
  // Entries outside the hooked set are the direct ones.
  TvxMemoryManagerEntries direct;
  vxBuildMemoryManagerEntries(direct, nullptr);
  EXPECT_EQ(e.BlockPoolAlloc, direct.BlockPoolAlloc);
  EXPECT_NE(e.GetMem, direct.GetMem);
}

TEST(MMHooks, LibraryMissingAnExportIsNeverCalled) {
  if (dlopen(VX_TEST_MM_HOOK, RTLD_NOW | RTLD_NOLOAD)) GTEST_SKIP() << "a complete hook library is loaded already";
  setenv(vxHookEnvironmentName, VX_TEST_MM_HOOK_PARTIAL, 1);
  TvxMemoryManagerHooks hooks;
  EXPECT_FALSE(vxLoadMemoryManagerHooks(hooks));
  unsetenv(vxHookEnvironmentName);
  // It stays loaded, unused.
  void* lib = dlopen(VX_TEST_MM_HOOK_PARTIAL, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto calls = reinterpret_cast<CallsFn>(dlsym(lib, "vxTestHookCalls"));
  TvxMemoryManagerEntries e;
  vxBuildMemoryManagerEntries(e, nullptr);
  e.FreeMem(e.GetMem(10));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(calls(i), 0) << i;
  dlclose(lib);
}

TEST(MMHooks, EnvironmentVariableFindsTheLibrary) {
  setenv(vxHookEnvironmentName, VX_TEST_MM_HOOK, 1);
  TvxMemoryManagerHooks hooks;
  EXPECT_TRUE(vxLoadMemoryManagerHooks(hooks));
  EXPECT_NE(hooks.BeforeGetMem, nullptr);
  unsetenv(vxHookEnvironmentName);
}

}  // namespace

namespace {

// ---- interfaced objects -----------------------------------------------------------------

struct TvxCounted : TvxInterfacedObject {
  explicit TvxCounted(bool owned) : TvxInterfacedObject(owned) {}
  ~TvxCounted() override { ++destroyed; }
  void OwnerReleasing() override { ++ownerReleasing; }
  static inline int destroyed = 0;
  static inline int ownerReleasing = 0;
};

TEST(MMObjects, OwnedObjectSurvivesItsLastReleaseUntilFreeOwned) {
  TvxCounted::destroyed = TvxCounted::ownerReleasing = 0;
  auto* owned = new TvxCounted(true);
  owned->AddRef();
  EXPECT_EQ(owned->Release(), 0);
  EXPECT_EQ(TvxCounted::destroyed, 0);
  TvxInterfacedObject::FreeOwned(owned);  // no reference left: goes now
  EXPECT_EQ(TvxCounted::ownerReleasing, 1);
  EXPECT_EQ(TvxCounted::destroyed, 1);

  // With a reference held, FreeOwned leaves it to the last Release.
  auto* held = new TvxCounted(true);
  TvxIntfPtr<TvxCounted> ref(held);
  TvxInterfacedObject::FreeOwned(held);
  EXPECT_EQ(TvxCounted::destroyed, 1);
  EXPECT_FALSE(held->Owned());
  ref.reset();
  EXPECT_EQ(TvxCounted::destroyed, 2);
  TvxInterfacedObject::FreeOwned(nullptr);

  // Not owned: the last Release destroys it, once.
  TvxIntfPtr<TvxCounted> plain(new TvxCounted(false));
  plain.reset();
  EXPECT_EQ(TvxCounted::destroyed, 3);
}

}  // namespace
