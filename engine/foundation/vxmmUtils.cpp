// Address space of the memory manager: 1024 regions of 4 MB.
#include "vxmmUtils.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "vxllMemory.h"
#include "vxosVirtualMemory.h"

TvxAddressSpace::TvxAddressSpace(uint32_t regionLimit)
    : regionLimit_(regionLimit < 2 ? 2 : regionLimit > kRegionCount ? kRegionCount : regionLimit) {}

TvxAddressSpace::~TvxAddressSpace() {
  if (base_) vxos::AsRelease(base_, std::size_t(kRegionCount) << kRegionShift);
}

bool TvxAddressSpace::Start() {
  std::call_once(probed_, [this] {
    struct utsname u;
    if (uname(&u) == 0) {
      unsigned a = 0, b = 0, c = 0;
      std::sscanf(u.release, "%u.%u.%u", &a, &b, &c);
      platform_.MajorVersion = a;
      platform_.MinorVersion = b;
      platform_.BuildNumber = c;
    }
    platform_.PlatformId = 2;
    platform_.ProcessHandle = static_cast<uintptr_t>(getpid());
    platform_.PhysicalMemoryAvailable = false;
    base_ = static_cast<char*>(vxos::AsReserve(std::size_t(kRegionCount) << kRegionShift, kRegionSize));
    arenaOk_ = base_ != nullptr;
    if (arenaOk_) Probe();
  });
  if (!arenaOk_) return false;
  uses_.fetch_add(1);
  return true;
}

void TvxAddressSpace::Stop() {
  if (uses_.fetch_sub(1) == 1) RegionReleaseCaches();
}

// Every region of the arena is ours and reservable; region 0 stays unused.
void TvxAddressSpace::Probe() {
  for (uint32_t n = regionLimit_ - 1; n >= 1; --n) FreeMap.Words[n >> 5].fetch_or(1u << (n & 31));
  vxBitmapBuildSummaries(FreeMap);
}

void* TvxAddressSpace::RegionAlloc(bool committed) {
  if (!base_) return nullptr;
  int n = vxBitmapTakeHighest(committed ? CommittedCache : PhysicalCache, nullptr);
  if (n >= 0) return RegionAddress(static_cast<uint32_t>(n));
  int emptyTimes = 0;
  for (;;) {
    n = vxBitmapTakeHighest(FreeMap, nullptr);
    if (n < 0) {
      ++emptyTimes;
      if (emptyTimes == 1) {
        vxBitmapMoveAll(FailedMap, FreeMap);
        continue;
      }
      if (emptyTimes == 2) {
        RegionReleaseCaches();
        continue;
      }
      return nullptr;
    }
    char* region = RegionAddress(static_cast<uint32_t>(n));
    // The arena holds the reservation; a physical region stays inaccessible.
    // A committed one takes the pages of a freed large block when the
    // large-mapping cache holds one (5).
    if (!committed || vxos::AsCommitFromCache(region, kRegionSize)) return region;
    vxBitmapSet(FailedMap, static_cast<unsigned>(n), nullptr);
  }
}

void* TvxAddressSpace::RegionAllocCommitted() { return RegionAlloc(true); }
void* TvxAddressSpace::RegionAllocPhysical() { return RegionAlloc(false); }

bool TvxAddressSpace::RegionCache(TvxTwoLevelBitmap& cache, void* region) {
  int n = RegionOf(region);
  if (n <= 0 || region != RegionAddress(static_cast<uint32_t>(n))) return false;
  return vxBitmapSet(cache, static_cast<unsigned>(n), nullptr);
}

bool TvxAddressSpace::RegionCacheCommitted(void* region) { return RegionCache(CommittedCache, region); }
bool TvxAddressSpace::RegionCachePhysical(void* region) { return RegionCache(PhysicalCache, region); }

void TvxAddressSpace::ReleaseCache(TvxTwoLevelBitmap& cache) {
  for (unsigned w = 0; w < 32; ++w) {
    uint32_t v = vxBitmapExchangeWord(cache, w);
    for (uint32_t bits = v; bits; bits &= bits - 1) {
      int b = vxLowestBit(bits);
      // A region of the arena, which the address space holds for good
      // (vxmmAllocCore.h, invariant 10): mapping over it replaces nothing else.
      if (!vxos::AsDecommit(RegionAddress(w * 32 + static_cast<unsigned>(b)), kRegionSize)) v &= ~(1u << b);
    }
    if (v) vxBitmapGiveBack(FreeMap, w, v, nullptr);
  }
}

void TvxAddressSpace::RegionReleaseCaches() {
  if (!base_) return;
  ReleaseCache(CommittedCache);
  ReleaseCache(PhysicalCache);
}

TvxAddressSpace& vxmmAddressSpace() {
  alignas(TvxAddressSpace) static unsigned char storage[sizeof(TvxAddressSpace)];
  static TvxAddressSpace* space = new (storage) TvxAddressSpace();
  return *space;
}

void* vxRegionAllocCommitted() { return vxmmAddressSpace().RegionAllocCommitted(); }
void* vxRegionAllocPhysical() { return vxmmAddressSpace().RegionAllocPhysical(); }
bool vxRegionCacheCommitted(void* region) { return vxmmAddressSpace().RegionCacheCommitted(region); }
bool vxRegionCachePhysical(void* region) { return vxmmAddressSpace().RegionCachePhysical(region); }
void vxRegionReleaseCaches() { vxmmAddressSpace().RegionReleaseCaches(); }

void vxMMRaiseInvalidPointer() { throw EvxInvalidPointer::CreateMsg("Invalid pointer operation"); }
