// Large mappings of the memory manager's platform layer: the caches of
// released mappings (each thread's and the shared one, their trim and their
// bound), sections that grow within their reservation, and sections that
// outgrow it or are made from a plain mapping, keeping their contents; the
// huge-page advice wherever a section grows; prefaulting a range.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vxHoleSentinels.h"
#include "vxosVirtualMemory.h"

using namespace vxos;

namespace {

constexpr std::size_t kUnit = 65536;
constexpr std::size_t kMB = std::size_t(1) << 20;

void Fill(char* p, std::size_t n, uint8_t seed) {
  for (std::size_t i = 0; i < n; i += 4093) p[i] = static_cast<char>(seed + i / 4093);
  p[n - 1] = static_cast<char>(seed ^ 0x5A);
}
bool Same(const char* p, std::size_t n, uint8_t seed) {
  for (std::size_t i = 0; i < n; i += 4093)
    if (p[i] != static_cast<char>(seed + i / 4093)) return false;
  return p[n - 1] == static_cast<char>(seed ^ 0x5A);
}

// The kernel's flags of the mapping holding `address` (the VmFlags line of
// /proc/self/smaps; "hg" is the huge-page advice), or "" when none holds it.
std::string VmFlagsAt(const void* address) {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return "";
  const auto a = reinterpret_cast<uintptr_t>(address);
  char line[512];
  bool inside = false;
  std::string flags;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    // A mapping's first line starts with its range in hexadecimal.
    if (line[std::strspn(line, "0123456789abcdef")] == '-' && std::sscanf(line, "%lx-%lx", &lo, &hi) == 2) {
      inside = a >= lo && a < hi;
      continue;
    }
    if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  std::fclose(f);
  return flags;
}
bool AdvisedHuge(const void* address) { return VmFlagsAt(address).find(" hg") != std::string::npos; }

class LargeMappings : public ::testing::Test {
 protected:
  void SetUp() override { AsTrimLargeCache(true); }
  void TearDown() override {
    AsSetFailHook(nullptr);
    AsTrimLargeCache(true);
  }
};

TEST_F(LargeMappings, SizesRoundToClasses) {
  struct Case {
    std::size_t size, mapped;
  } cases[] = {
      {1, kUnit},           {kUnit, kUnit},           {kUnit + 1, 2 * kUnit},  {4 * kUnit, 4 * kUnit},
      {4 * kUnit + 1, 5 * kUnit}, {8 * kUnit, 8 * kUnit}, {9 * kUnit, 10 * kUnit}, {17 * kUnit, 20 * kUnit},
      {(std::size_t(1) << 30) + 1, (std::size_t(5) << 28)},
  };
  for (const Case& c : cases) EXPECT_EQ(AsLargeMappedSize(c.size), c.mapped) << c.size;
}

TEST_F(LargeMappings, ReleasedMappingsAreReusedUntilTrimmed) {
  TvxLargeMapping m;
  char* p = static_cast<char*>(AsLargeAlloc(300000, kUnit, m));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kUnit, 0u);
  EXPECT_EQ(m.Reserved, AsLargeMappedSize(300000));
  EXPECT_EQ(m.Writable, m.Reserved);
  Fill(p, 300000, 1);
  ASSERT_TRUE(AsLargeRelease(p, m));
  EXPECT_EQ(AsLargeCacheBytes(), m.Reserved);
  // The same class comes back from the cache, contents and all.
  TvxLargeMapping m2;
  char* q = static_cast<char*>(AsLargeAlloc(290000, kUnit, m2));
  EXPECT_EQ(q, p);
  std::memset(q, 0x7E, 290000);  // contents are undefined; the whole block is usable
  EXPECT_EQ(AsLargeCacheBytes(), 0u);
  ASSERT_TRUE(AsLargeRelease(q, m2));
  // A trim keeps what was released since the previous trim; the next one
  // gives it back.
  EXPECT_EQ(AsTrimLargeCache(), 0u);
  EXPECT_EQ(AsLargeCacheBytes(), m2.Reserved);
  EXPECT_EQ(AsTrimLargeCache(), m2.Reserved);
  EXPECT_EQ(AsLargeCacheBytes(), 0u);
}

TEST_F(LargeMappings, FailureHookAppliesEvenWhenTheCacheCouldServe) {
  TvxLargeMapping m;
  void* p = AsLargeAlloc(100000, kUnit, m);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(AsLargeRelease(p, m));
  AsSetFailHook([](TvxAsOperation op, void*, std::size_t) { return op == TvxAsOperation::AllocCommitted; });
  TvxLargeMapping m2;
  EXPECT_EQ(AsLargeAlloc(100000, kUnit, m2), nullptr);
  AsSetFailHook(nullptr);
  EXPECT_EQ(AsLargeAlloc(100000, kUnit, m2), p);
  EXPECT_TRUE(AsLargeRelease(p, m2));
}

TEST_F(LargeMappings, SectionsGrowInPlaceWithinTheirReservation) {
  TvxLargeMapping m;
  char* v = static_cast<char*>(AsSectionCreateView(4 * kUnit, 2 * kUnit, kUnit, m));
  ASSERT_NE(v, nullptr);
  EXPECT_GE(m.Reserved, std::size_t(32) << 20);
  Fill(v, 4 * kUnit, 3);
  // Growing the view and the section within the reservation keeps the address.
  EXPECT_EQ(AsSectionResizeView(v, 2 * kUnit, 4 * kUnit, kUnit, m), v);
  char* w = static_cast<char*>(AsSectionRemap(v, 64 * kUnit, 64 * kUnit, kUnit, m));
  ASSERT_EQ(w, v);
  EXPECT_GE(m.Writable, 64 * kUnit);
  EXPECT_TRUE(Same(w, 4 * kUnit, 3));
  std::memset(w + 4 * kUnit, 0x44, 60 * kUnit);  // the new part is writable
  // Beyond the reservation the section moves; the contents come along.
  std::size_t big = m.Reserved + kUnit;
  char* x = static_cast<char*>(AsSectionRemap(w, big, big, kUnit, m));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % kUnit, 0u);
  EXPECT_GE(m.Reserved, big);
  EXPECT_TRUE(Same(x, 4 * kUnit, 3));
  EXPECT_EQ(static_cast<uint8_t>(x[64 * kUnit - 1]), 0x44);
  x[big - 1] = 1;
  // Discarded pages read as zero.
  ASSERT_TRUE(AsSectionDiscard(x + 8 * kUnit, 8 * kUnit));
  EXPECT_EQ(x[8 * kUnit], 0);
  EXPECT_TRUE(AsSectionRelease(x, m));
}

TEST_F(LargeMappings, SectionsMadeFromPlainMappingsKeepTheirContents) {
  for (std::size_t size : {std::size_t(100000), std::size_t(3) << 20}) {
    // Once with an empty cache (the pages move), once with a cached section
    // reservation of the right class (small mappings are copied into it).
    for (int round = 0; round < 2; ++round) {
      TvxLargeMapping m;
      char* p = static_cast<char*>(AsLargeAlloc(size, kUnit, m));
      ASSERT_NE(p, nullptr);
      Fill(p, size, static_cast<uint8_t>(7 + round));
      char* v = static_cast<char*>(AsSectionFromLarge(p, size, 2 * size, 2 * size, kUnit, m));
      ASSERT_NE(v, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % kUnit, 0u);
      EXPECT_TRUE(Same(v, size, static_cast<uint8_t>(7 + round))) << size << " round " << round;
      EXPECT_GE(m.Writable, 2 * size);
      v[2 * size - 1] = 1;
      EXPECT_TRUE(AsSectionRelease(v, m));
    }
  }
  // A failed creation leaves the plain mapping as it was.
  TvxLargeMapping m;
  char* p = static_cast<char*>(AsLargeAlloc(200000, kUnit, m));
  ASSERT_NE(p, nullptr);
  Fill(p, 200000, 9);
  TvxLargeMapping before = m;
  AsSetFailHook([](TvxAsOperation op, void*, std::size_t) { return op == TvxAsOperation::SectionCreate; });
  EXPECT_EQ(AsSectionFromLarge(p, 200000, 1 << 20, 1 << 20, kUnit, m), nullptr);
  AsSetFailHook(nullptr);
  EXPECT_EQ(m.Reserved, before.Reserved);
  EXPECT_TRUE(Same(p, 200000, 9));
  EXPECT_TRUE(AsLargeRelease(p, m));
}

TEST_F(LargeMappings, AThreadsCacheServesItAndGoesToTheSharedCacheWhenItEnds) {
  constexpr std::size_t kSize = 300000;
  char* kept = nullptr;
  TvxLargeMapping keptMapping;
  std::thread([&] {
    TvxLargeMapping m;
    char* p = static_cast<char*>(AsLargeAlloc(kSize, kUnit, m));
    ASSERT_NE(p, nullptr);
    Fill(p, kSize, 5);
    ASSERT_TRUE(AsLargeRelease(p, m));
    EXPECT_EQ(AsLargeCacheBytes(), m.Writable);
    // The thread gets its own mapping back, pages and all.
    TvxLargeMapping m2;
    char* q = static_cast<char*>(AsLargeAlloc(kSize, kUnit, m2));
    EXPECT_EQ(q, p);
    EXPECT_EQ(m2.Reserved, m.Reserved);
    EXPECT_EQ(m2.Writable, m.Writable);
    EXPECT_TRUE(Same(q, kSize, 5));
    ASSERT_TRUE(AsLargeRelease(q, m2));
    kept = q;
    keptMapping = m2;
  }).join();
  // The ended thread's cache handed it on: another thread gets it.
  EXPECT_EQ(AsLargeCacheBytes(), keptMapping.Writable);
  TvxLargeMapping m;
  char* p = static_cast<char*>(AsLargeAlloc(kSize, kUnit, m));
  EXPECT_EQ(p, kept);
  EXPECT_EQ(m.Reserved, keptMapping.Reserved);
  std::memset(p, 0x11, m.Writable);
  EXPECT_EQ(AsLargeCacheBytes(), 0u);
  EXPECT_TRUE(AsLargeRelease(p, m));
}

// A thread that holds a few blocks of a small class at once and frees them
// keeps them all (four of each class to 256 KB), so that its next ones come
// from its own cache; only a fifth goes on to the shared cache, where
// another thread finds it. The trim and the thread's end still reach them.
TEST_F(LargeMappings, AThreadKeepsFourMappingsOfEachSmallClass) {
  for (std::size_t size : {kUnit - 100, 3 * kUnit}) {
    SCOPED_TRACE(size);
    constexpr int kHeld = 5;
    void* made[kHeld];
    TvxLargeMapping maps[kHeld];
    std::atomic<int> step{0};
    std::thread owner([&] {
      for (int i = 0; i < kHeld; ++i) ASSERT_NE(made[i] = AsLargeAlloc(size, kUnit, maps[i]), nullptr);
      for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(AsLargeRelease(made[i], maps[i]));
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      // The other four come from this thread's cache.
      void* again[kHeld - 1];
      TvxLargeMapping m[kHeld - 1];
      for (int i = 0; i < kHeld - 1; ++i) {
        ASSERT_NE(again[i] = AsLargeAlloc(size, kUnit, m[i]), nullptr);
        EXPECT_NE(std::find(made + 1, made + kHeld, again[i]), made + kHeld) << i;
      }
      for (int i = 0; i < kHeld - 1; ++i) ASSERT_TRUE(AsLargeRelease(again[i], m[i]));
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_EQ(AsLargeCacheBytes(), kHeld * maps[0].Writable);
    // Another thread gets the one the full class passed on, the first.
    std::thread([&] {
      TvxLargeMapping m;
      void* p = AsLargeAlloc(size, kUnit, m);
      EXPECT_EQ(p, made[0]);
      ASSERT_TRUE(AsLargeRelease(p, m));
    }).join();
    step = 2;
    owner.join();
    // Both threads ended: everything waits in the shared cache until trimmed.
    EXPECT_EQ(AsLargeCacheBytes(), kHeld * maps[0].Writable);
    AsTrimLargeCache();
    EXPECT_EQ(AsTrimLargeCache(), kHeld * maps[0].Writable);
    EXPECT_EQ(AsLargeCacheBytes(), 0u);
  }
}

TEST_F(LargeMappings, TheTrimTakesWhatLiveThreadsKeepWhenTheyDoNotUseIt) {
  std::atomic<int> step{0};
  TvxLargeMapping held;
  std::thread owner([&] {
    TvxLargeMapping m;
    void* p = AsLargeAlloc(5 * kUnit, kUnit, m);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(AsLargeRelease(p, m));
    held = m;
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    // The trim gave it back; the thread's cache is empty and still works.
    TvxLargeMapping m2;
    void* q = AsLargeAlloc(5 * kUnit, kUnit, m2);
    ASSERT_NE(q, nullptr);
    std::memset(q, 0x22, m2.Writable);
    ASSERT_TRUE(AsLargeRelease(q, m2));
    EXPECT_EQ(AsLargeCacheBytes(), m2.Writable);
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ(AsLargeCacheBytes(), held.Writable);
  EXPECT_EQ(AsTrimLargeCache(), 0u);  // marked, kept
  EXPECT_EQ(AsLargeCacheBytes(), held.Writable);
  EXPECT_EQ(AsTrimLargeCache(), held.Writable);
  EXPECT_EQ(AsLargeCacheBytes(), 0u);
  step = 2;
  owner.join();
}

TEST_F(LargeMappings, AFullSharedCacheMakesRoomForTheMappingJustReleased) {
  // Mappings too large for a thread's cache, three of which overflow the
  // shared one; they are never touched, so they cost address space only.
  const std::size_t limit = AsLargeCacheLimit();
  const std::size_t big = AsLargeMappedSize(limit / 3), other = AsLargeMappedSize(limit / 4);
  if (other <= (std::size_t(64) << 20) || other == big || 2 * big > limit)
    GTEST_SKIP() << "the cache's bound is too small on this machine";
  TvxLargeMapping mo;
  void* o = AsLargeAlloc(other, kUnit, mo);
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(AsLargeRelease(o, mo));
  void* bigs[3];
  TvxLargeMapping mb[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(bigs[i] = AsLargeAlloc(big, kUnit, mb[i]), nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(AsLargeRelease(bigs[i], mb[i]));
    EXPECT_LE(AsLargeCacheBytes(), limit) << i;
  }
  void* last = bigs[2];
  // The one released last stayed; mappings of the other class went first.
  TvxLargeMapping m;
  EXPECT_EQ(AsLargeAlloc(big, kUnit, m), last);
  EXPECT_EQ(AsLargeCacheBytes(), limit / big * big - big);
  EXPECT_TRUE(AsLargeRelease(last, m));
}

TEST_F(LargeMappings, AReleasedSectionServesASmallBlockThatThenGrowsInPlace) {
  TvxLargeMapping ms;
  char* v = static_cast<char*>(AsSectionCreateView(64 * kUnit, 32 * kUnit, kUnit, ms));
  ASSERT_NE(v, nullptr);
  std::memset(v, 0x33, 32 * kUnit);  // the view
  ASSERT_TRUE(AsSectionRelease(v, ms));
  // A small block of this thread takes the section's reservation ...
  TvxLargeMapping m;
  char* p = static_cast<char*>(AsLargeAlloc(100000, kUnit, m));
  ASSERT_EQ(p, v);
  EXPECT_EQ(m.Reserved, ms.Reserved);
  EXPECT_GE(m.Writable, AsLargeMappedSize(100000));
  Fill(p, 100000, 11);
  // ... and its section stays where it is, contents and all.
  char* w = static_cast<char*>(AsSectionFromLarge(p, 100000, 200 * kUnit, 200 * kUnit, kUnit, m));
  EXPECT_EQ(w, p);
  EXPECT_TRUE(Same(w, 100000, 11));
  std::memset(w + 100000, 0x44, 200 * kUnit - 100000);
  EXPECT_TRUE(AsSectionRelease(w, m));
  // Blocks that may not grow, and blocks larger than a copy is worth, keep
  // to their own classes.
  TvxLargeMapping mb;
  char* b = static_cast<char*>(AsLargeAlloc(std::size_t(3) << 20, kUnit, mb));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, w);
  EXPECT_EQ(mb.Reserved, AsLargeMappedSize(std::size_t(3) << 20));
  EXPECT_TRUE(AsLargeRelease(b, mb));
}

TEST_F(LargeMappings, ABlockThatGrewFarLeavesItsReservationToTheNextGrowingBlock) {
  // A plain block's mapping of a larger class is left to its own class:
  // no small block takes it (and discards its pages).
  TvxLargeMapping mp;
  char* plain = static_cast<char*>(AsLargeAlloc(40 * kMB, kUnit, mp));
  ASSERT_NE(plain, nullptr);
  plain[36 * kMB] = 0x31;
  ASSERT_TRUE(AsLargeRelease(plain, mp));
  TvxLargeMapping ms;
  char* small = static_cast<char*>(AsLargeAlloc(100000, kUnit, ms));
  ASSERT_NE(small, nullptr);
  EXPECT_NE(small, plain);
  TvxLargeMapping mp2;
  EXPECT_EQ(AsLargeAlloc(40 * kMB, kUnit, mp2), plain);
  EXPECT_EQ(plain[36 * kMB], 0x31);
  ASSERT_TRUE(AsLargeRelease(plain, mp2));
  ASSERT_TRUE(AsLargeRelease(small, ms));
  const std::size_t held = AsLargeCacheBytes();
  // A section grows beyond its first reservation and moves to a larger one.
  TvxLargeMapping m;
  char* v = static_cast<char*>(AsSectionCreateView(4 * kMB, 4 * kMB, kUnit, m));
  ASSERT_NE(v, nullptr);
  const std::size_t first = m.Reserved;
  std::memset(v, 0x21, 4 * kMB);
  char* far = static_cast<char*>(AsSectionRemap(v, 40 * kMB, 40 * kMB, kUnit, m));
  ASSERT_NE(far, nullptr);
  ASSERT_GT(m.Reserved, first);
  const TvxLargeMapping grown = m;
  far[10 * kMB] = 0x22;
  far[40 * kMB - 1] = 0x23;
  ASSERT_TRUE(AsSectionRelease(far, m));
  // The next small block of the thread takes that reservation: it can grow
  // as far in place. It keeps the pages up to the size of the reservation
  // it asked for (32 MB), where it grows without a call; the rest are
  // discarded.
  TvxLargeMapping s;
  char* p = static_cast<char*>(AsLargeAlloc(100000, kUnit, s));
  ASSERT_EQ(p, far);
  EXPECT_EQ(s.Reserved, grown.Reserved);
  EXPECT_EQ(s.Writable, 32 * kMB);
  EXPECT_EQ(AsLargeCacheBytes(), held);
  EXPECT_EQ(p[3 * kMB], 0x21);
  Fill(p, 100000, 13);
  char* q = static_cast<char*>(AsSectionFromLarge(p, 100000, 8 * kMB, 8 * kMB, kUnit, s));
  ASSERT_EQ(q, p);
  char* r = static_cast<char*>(AsSectionRemap(q, 40 * kMB, 40 * kMB, kUnit, s));
  ASSERT_EQ(r, p);
  EXPECT_TRUE(Same(r, 100000, 13));
  EXPECT_EQ(r[10 * kMB], 0x22);
  EXPECT_EQ(r[40 * kMB - 1], 0);
  EXPECT_EQ(AsLargeCacheBytes(), held);
  r[40 * kMB - 1] = 0x24;
  ASSERT_TRUE(AsSectionRelease(r, s));
  // A block that outgrows its reservation moves into a cached larger one
  // (here the one just released) with its contents.
  TvxLargeMapping n;
  char* w = static_cast<char*>(AsSectionCreateView(4 * kMB, 4 * kMB, kUnit, n));
  ASSERT_NE(w, nullptr);
  ASSERT_NE(w, r);
  EXPECT_EQ(n.Reserved, first);
  Fill(w, 4 * kMB, 17);
  char* x = static_cast<char*>(AsSectionRemap(w, 40 * kMB, 40 * kMB, kUnit, n));
  EXPECT_EQ(x, r);
  EXPECT_EQ(n.Reserved, grown.Reserved);
  EXPECT_GE(n.Writable, 40 * kMB);
  EXPECT_TRUE(Same(x, 4 * kMB, 17));
  x[40 * kMB - 1] = 0x25;
  EXPECT_TRUE(AsSectionRelease(x, n));
}

// ---- moves of pages -------------------------------------------------------------
//
// A test's own mapping lands in every range pages leave where the kernel
// left it unmapped (vxHoleSentinels.h): nothing of the platform may map
// over it or unmap it later (invariant V1). Where the kernel keeps the
// source mapped (MREMAP_DONTUNMAP) there is no such range at all.

// Runs the cases of a test once as the kernel moves pages and once as a
// kernel without MREMAP_DONTUNMAP does (holes where pages left), with the
// moved hook filling every hole.
class PageMoves : public LargeMappings, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LargeMappings::SetUp();
    plainBefore_ = AsSetPlainMoves(GetParam());
    TvxHoleSentinels::Install();
  }
  void TearDown() override {
    TvxHoleSentinels::Remove();
    AsSetPlainMoves(plainBefore_);
    EXPECT_EQ(TvxHoleSentinels::CheckAndRelease(), 0) << "a mapping put where pages had left was mapped over or unmapped";
    LargeMappings::TearDown();
  }
  // Holes the kernel left were filled (plain moves), or none was left.
  void ExpectHolesAsTheMoveModeMakes() {
    EXPECT_GT(TvxHoleSentinels::Moves(), 0);
    if (AsMovesKeepSource()) EXPECT_EQ(TvxHoleSentinels::Placed(), 0);
    else EXPECT_GT(TvxHoleSentinels::Placed(), 0);
  }
  bool plainBefore_ = false;
};

// Writes a pattern over [p, p + n) that tells each 4 KB page from the others.
void Stamp(char* p, std::size_t n, uint8_t seed) {
  for (std::size_t at = 0; at < n; at += 4096) std::memset(p + at, static_cast<char>(seed + at / 4096 * 7), 64);
}
bool Stamped(const char* p, std::size_t n, uint8_t seed) {
  for (std::size_t at = 0; at < n; at += 4096)
    for (std::size_t k = 0; k < 64; ++k)
      if (p[at + k] != static_cast<char>(seed + at / 4096 * 7)) return false;
  return true;
}

// A range of the memory manager's kind (a region) takes the pages of a
// cached mapping; the rest waits as the donor, from which a growing section
// takes pages next: its read-write part is then made of several kernel
// mappings (its own pages, the donor's, fresh ones).
char* SectionGrownWithTheDonorsPages(TvxLargeMapping& m, std::size_t viewSize, uint8_t seed) {
  TvxLargeMapping mc;
  char* c = static_cast<char*>(AsLargeAlloc(24 * kMB, kUnit, mc));
  if (!c) return nullptr;
  Stamp(c, 24 * kMB, 0x40);
  AsLargeRelease(c, mc);
  char* region = static_cast<char*>(AsReserve(4 * kMB, 4 * kMB));
  if (!region || !AsCommitFromCache(region, 4 * kMB)) return nullptr;
  EXPECT_EQ(AsLargeCacheBytes(), 20 * kMB);  // the donor
  Stamp(region, 4 * kMB, 0x50);
  char* v = static_cast<char*>(AsSectionCreateView(4 * kMB, kUnit, kUnit, m));
  if (!v) return nullptr;
  EXPECT_EQ(m.Writable, kMB);  // the least read-write part of a section
  char* w = static_cast<char*>(AsSectionResizeView(v, kUnit, 16 * kMB, kUnit, m));
  EXPECT_EQ(w, v);
  EXPECT_EQ(m.Writable, 16 * kMB);
  w = static_cast<char*>(AsSectionRemap(v, viewSize, viewSize, kUnit, m));
  EXPECT_EQ(w, v);
  EXPECT_EQ(m.Writable, AsLargeMappedSize(viewSize));
  EXPECT_EQ(AsLargeCacheBytes(), 0u);  // the section took all of the donor
  Stamp(v, viewSize, seed);
  EXPECT_TRUE(Stamped(region, 4 * kMB, 0x50));
  AsRelease(region, 4 * kMB);
  return v;
}

TEST_P(PageMoves, ASectionThatOutgrowsItsReservationTakesAllItsBytesAlong) {
  TvxLargeMapping m;
  char* v = SectionGrownWithTheDonorsPages(m, 24 * kMB, 0x21);
  ASSERT_NE(v, nullptr);
  const std::size_t first = m.Reserved;
  char* x = static_cast<char*>(AsSectionRemap(v, 32 * kMB, first + 8 * kMB, kUnit, m));
  ASSERT_NE(x, nullptr);
  ASSERT_NE(x, v);
  EXPECT_GT(m.Reserved, first);
  EXPECT_TRUE(Stamped(x, 24 * kMB, 0x21));
  x[32 * kMB - 1] = 1;  // the view's new part is read-write
  ExpectHolesAsTheMoveModeMakes();
  EXPECT_TRUE(AsSectionRelease(x, m));
}

// The kernel refuses a piece part way (here: pieces larger than 4 MB as
// crossing kernel mappings, then every piece from 12 MB on as out of
// memory): the section still moves whole, what did not move is copied, and
// nothing goes back where pages left (V2, V3).
TEST_P(PageMoves, AMoveThatStopsPartWayIsFinishedForward) {
  TvxLargeMapping m;
  char* v = SectionGrownWithTheDonorsPages(m, 24 * kMB, 0x31);
  ASSERT_NE(v, nullptr);
  static char* s_from;
  s_from = v;
  AsSetFailHook([](TvxAsOperation op, void* at, std::size_t size) {
    if (op != TvxAsOperation::Move || static_cast<char*>(at) < s_from || static_cast<char*>(at) >= s_from + 64 * kMB)
      return false;
    if (static_cast<char*>(at) >= s_from + 12 * kMB) return true;
    if (size > 4 * kMB) {
      errno = EFAULT;
      return true;
    }
    return false;
  });
  const std::size_t first = m.Reserved;
  char* x = static_cast<char*>(AsSectionRemap(v, 24 * kMB, first + 8 * kMB, kUnit, m));
  AsSetFailHook(nullptr);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(x, v);
  EXPECT_TRUE(Stamped(x, 24 * kMB, 0x31));
  ExpectHolesAsTheMoveModeMakes();
  // Nothing moved at all: every byte copied.
  AsSetFailHook([](TvxAsOperation op, void*, std::size_t) { return op == TvxAsOperation::Move; });
  char* y = static_cast<char*>(AsSectionRemap(x, 24 * kMB, m.Reserved + 8 * kMB, kUnit, m));
  AsSetFailHook(nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_TRUE(Stamped(y, 24 * kMB, 0x31));
  EXPECT_TRUE(AsSectionRelease(y, m));
}

// A released section's reservation serves the thread's next small block,
// which keeps the pages (up to 32 MB) where it will grow: nothing moves,
// and a region that takes cached pages afterwards finds none of them.
TEST_P(PageMoves, ASmallBlockKeepsTheReservationsPagesWhereItGrows) {
  TvxLargeMapping m;
  char* v = static_cast<char*>(AsSectionCreateView(4 * kMB, 4 * kMB, kUnit, m));
  ASSERT_NE(v, nullptr);
  char* g = static_cast<char*>(AsSectionRemap(v, 20 * kMB, 20 * kMB, kUnit, m));
  ASSERT_EQ(g, v);
  Stamp(g, 20 * kMB, 0x61);
  ASSERT_TRUE(AsSectionRelease(g, m));
  TvxLargeMapping s;
  char* p = static_cast<char*>(AsLargeAlloc(100000, kUnit, s));
  ASSERT_EQ(p, g);
  EXPECT_EQ(s.Writable, 20 * kMB);
  EXPECT_TRUE(Stamped(p + kMB, 19 * kMB, static_cast<uint8_t>(0x61 + 256 * 7)));
  Fill(p, 100000, 41);
  char* q = static_cast<char*>(AsSectionFromLarge(p, 100000, 16 * kMB, 32 * kMB, kUnit, s));
  ASSERT_EQ(q, p);
  EXPECT_TRUE(Same(q, 100000, 41));
  EXPECT_EQ(s.Writable, 20 * kMB);  // grew into the pages it kept
  EXPECT_TRUE(AsSectionRelease(q, s));
}

INSTANTIATE_TEST_SUITE_P(AsTheKernelMoves, PageMoves, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(AsAKernelWithoutDontUnmapMoves, PageMoves, ::testing::Values(true));

// Threads that free large blocks, threads whose ranges take their pages
// (AsCommitFromCache, as the memory manager's regions do) and the trim, at
// once: every range and block holds what its owner wrote until it lets go,
// so no pages are ever handed to two owners.
TEST_F(LargeMappings, RangesTakingCachedPagesMeetFreesAndTrimsSoundly) {
  constexpr int kRounds = 60;
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  auto check = [&](unsigned char* p, std::size_t n, unsigned char v) {
    for (std::size_t at = 0; at < n; at += 4096)
      if (p[at] != v) {
        wrong.fetch_add(1);
        return;
      }
  };
  // Two blocks of a class at a time: the second released goes on to the
  // shared cache, where the other threads' ranges find it.
  auto frees = [&](unsigned char v) {
    for (int i = 0; i < kRounds; ++i) {
      TvxLargeMapping m[2];
      unsigned char* p[2];
      for (int j = 0; j < 2; ++j) {
        p[j] = static_cast<unsigned char*>(AsLargeAlloc((6 + i % 4) * kMB, kUnit, m[j]));
        if (p[j])
          for (std::size_t at = 0; at < m[j].Writable; at += 4096) p[j][at] = static_cast<unsigned char>(v + j);
      }
      std::this_thread::yield();
      for (int j = 0; j < 2; ++j)
        if (p[j]) {
          check(p[j], m[j].Writable, static_cast<unsigned char>(v + j));
          AsLargeRelease(p[j], m[j]);
        }
    }
  };
  auto takes = [&](unsigned char v) {
    for (int i = 0; i < kRounds; ++i) {
      auto* p = static_cast<unsigned char*>(AsReserve(4 * kMB, 4 * kMB));
      if (!p) continue;
      if (AsCommitFromCache(p, 4 * kMB)) {
        for (std::size_t at = 0; at < 4 * kMB; at += 4096) p[at] = v;
        std::this_thread::yield();
        check(p, 4 * kMB, v);
      }
      AsRelease(p, 4 * kMB);
    }
  };
  std::thread trim([&] {
    while (!stop.load()) {
      AsTrimLargeCache();
      std::this_thread::yield();
    }
  });
  std::thread a(frees, 0x11), b(frees, 0x21), c(takes, 0x33), d(takes, 0x44);
  a.join();
  b.join();
  c.join();
  d.join();
  stop = true;
  trim.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LargeMappings, SectionsKeepTheHugePageAdviceWhereverTheyGrow) {
  {
    // Kernels without transparent huge pages refuse the advice.
    void* probe = mmap(nullptr, 4 * kMB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool advisable = madvise(probe, 4 * kMB, MADV_HUGEPAGE) == 0 && AdvisedHuge(probe);
    munmap(probe, 4 * kMB);
    if (!advisable) GTEST_SKIP() << "no transparent huge pages here";
  }
  // A growing block's ways: a plain mapping made a section (its pages move
  // to a new reservation), the section grown within it, then beyond it.
  TvxLargeMapping m;
  char* p = static_cast<char*>(AsLargeAlloc(300000, kUnit, m));
  ASSERT_NE(p, nullptr);
  Fill(p, 300000, 19);
  char* v = static_cast<char*>(AsSectionFromLarge(p, 300000, 6 * kMB, 6 * kMB, kUnit, m));
  ASSERT_NE(v, nullptr);
  char* w = static_cast<char*>(AsSectionRemap(v, m.Reserved - kMB, m.Reserved - kMB, kUnit, m));
  ASSERT_EQ(w, v);
  const std::size_t within = m.Writable;
  char* x = static_cast<char*>(AsSectionRemap(w, m.Reserved + 8 * kMB, m.Reserved + 8 * kMB, kUnit, m));
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(Same(x, 300000, 19));
  // Every reservation of a huge page or more starts at a huge page's
  // boundary, and the parts made read-write as the section grew are
  // advised, beyond the pages that moved.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % (2 * kMB), 0u);
  for (std::size_t at : {std::size_t(4) * kMB, within - kMB, m.Writable - kMB}) {
    x[at] = 1;
    EXPECT_TRUE(AdvisedHuge(x + at)) << "at " << at << ": " << VmFlagsAt(x + at);
  }
  EXPECT_TRUE(AsSectionRelease(x, m));
  // A plain mapping of a huge page or more is advised and aligned too.
  TvxLargeMapping mb;
  char* b = static_cast<char*>(AsLargeAlloc(5 * kMB, kUnit, mb));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (2 * kMB), 0u);
  EXPECT_TRUE(AdvisedHuge(b + 4 * kMB));
  EXPECT_TRUE(AsLargeRelease(b, mb));
}

// Prefaulting brings in exactly the whole pages inside the range, keeps
// every byte, and fails without harm where a page cannot be written.
TEST(Prefault, BringsInTheWholePagesInsideTheRangeAndKeepsTheirBytes) {
  constexpr std::size_t kPages = 8;
  char* p = static_cast<char*>(mmap(nullptr, kPages * AsPageSize, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  madvise(p, kPages * AsPageSize, MADV_NOHUGEPAGE);  // residency is counted in 4 KB pages
  auto resident = [&](std::size_t page) {
    unsigned char v[kPages] = {};
    return mincore(p, kPages * AsPageSize, v) == 0 && (v[page] & 1) != 0;
  };
  // Page 5 holds bytes already; pages 0, 1, 6 and 7 are only partly in the range.
  Fill(p + 5 * AsPageSize, AsPageSize, 7);
  if (!AsPrefault(p + AsPageSize + 1, 5 * AsPageSize)) {
    munmap(p, kPages * AsPageSize);
    GTEST_SKIP() << "no prefault call on this system";
  }
  for (std::size_t page = 0; page < kPages; ++page)
    EXPECT_EQ(resident(page), page >= 2 && page <= 5) << "page " << page;
  EXPECT_TRUE(Same(p + 5 * AsPageSize, AsPageSize, 7));
  EXPECT_EQ(std::count(p + 2 * AsPageSize, p + 5 * AsPageSize, 0), std::ptrdiff_t(3 * AsPageSize));
  // Less than a whole page, or nothing, has nothing to bring in.
  EXPECT_TRUE(AsPrefault(p + 10, AsPageSize - 20));
  EXPECT_TRUE(AsPrefault(nullptr, 0));
  EXPECT_FALSE(resident(0));
  // A page that cannot be written fails the call; the bytes stay.
  ASSERT_EQ(mprotect(p + 6 * AsPageSize, AsPageSize, PROT_NONE), 0);
  EXPECT_FALSE(AsPrefault(p + 5 * AsPageSize, 2 * AsPageSize));
  EXPECT_TRUE(Same(p + 5 * AsPageSize, AsPageSize, 7));
  munmap(p, kPages * AsPageSize);
}

}  // namespace
