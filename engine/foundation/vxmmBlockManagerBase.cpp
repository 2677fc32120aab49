// Block managers: regions carved into blocks of 4, 8, 16, 32 or 64 KB.
#include "vxmmBlockManagerBase.h"

#include <sched.h>

#include "vxosVirtualMemory.h"

void vxmmBackoff(unsigned& spins) noexcept {
  if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    sched_yield();
  }
}

TvxBlockManager::TvxBlockManager(TvxAddressSpace& space, bool committed, std::size_t keepFreeBytes)
    : space_(space), committed_(committed), keepFreeBytes_(committed ? keepFreeBytes : 0) {
  for (int i = 0; i < kClassCount; ++i) {
    TvxBlockClass& c = Classes[i];
    c.Shift = 12 + static_cast<uint32_t>(i);
    c.BlockSize = 1u << c.Shift;
    c.OffsetMask = c.BlockSize - 1;
    c.AlignmentMask = ~uintptr_t(c.OffsetMask);
    c.WordsPerRegion = static_cast<uint32_t>(TvxAddressSpace::kRegionSize / c.BlockSize / 32);
    c.AllWordsMask = c.WordsPerRegion == 32 ? vxAllOnes : (1u << c.WordsPerRegion) - 1;
    vxBitmapClear(c.RegionMap);
    c.Manager = this;
    c.Index = static_cast<uint32_t>(i);
  }
}

bool TvxBlockManager::Start() {
  if (!space_.Start()) return false;
  uses_.fetch_add(1);
  return true;
}

void TvxBlockManager::Stop() {
  if (uses_.fetch_sub(1) == 1) BlocksMaintain();
  space_.Stop();
}

void* TvxBlockManager::BlockGet(TvxBlockClass* c) {
  if (!c || c->Manager != this) return nullptr;
  unsigned spins = 0;
  for (;;) {
    int r = vxBitmapFindHighest(c->RegionMap);
    if (r < 0) {
      void* region = committed_ ? space_.RegionAllocCommitted() : space_.RegionAllocPhysical();
      if (!region) return nullptr;
      r = space_.RegionOf(region);
      TvxRegionDescriptor& d = space_.Descriptor(static_cast<uint32_t>(r));
      d.RegionNumber = static_cast<uint32_t>(r);
      for (unsigned w = 0; w < 32; ++w)
        d.FreeBlocks.Words[w].store(w < c->WordsPerRegion ? vxAllOnes : 0, std::memory_order_relaxed);
      d.FreeBlocks.NonEmpty.store(c->AllWordsMask, std::memory_order_relaxed);
      d.FreeBlocks.Full.store(c->AllWordsMask, std::memory_order_relaxed);
      d.Owner.store(c, std::memory_order_release);
      vxBitmapSet(c->RegionMap, static_cast<unsigned>(r), nullptr);
    }
    TvxRegionDescriptor& d = space_.Descriptor(static_cast<uint32_t>(r));
    bool emptied = false;
    int b = vxBitmapTakeHighest(d.FreeBlocks, &emptied);
    if (b < 0) {
      vxmmBackoff(spins);
      continue;
    }
    if (emptied) vxBitmapToggle(c->RegionMap, static_cast<unsigned>(r));
    if (d.Owner.load(std::memory_order_acquire) == c) {
      if (keepFreeBytes_) handedOut_.fetch_add(1, std::memory_order_relaxed);  // 7
      return space_.RegionAddress(static_cast<uint32_t>(r)) + (std::size_t(b) << c->Shift);
    }
    // The region left service and came back meanwhile: the bit is not ours.
    bool wasEmpty = false;
    vxBitmapSet(d.FreeBlocks, static_cast<unsigned>(b), &wasEmpty);
    if (wasEmpty) vxBitmapToggle(c->RegionMap, static_cast<unsigned>(r));
    vxmmBackoff(spins);
  }
}

bool TvxBlockManager::BlockPut(TvxBlockClass* c, void* block) {
  if (!c || c->Manager != this) return false;
  int r = space_.RegionOf(block);
  if (r < 0) return false;
  TvxRegionDescriptor& d = space_.Descriptor(static_cast<uint32_t>(r));
  if (d.Owner.load(std::memory_order_acquire) != c) return false;
  uintptr_t offset = static_cast<uintptr_t>(static_cast<char*>(block) - space_.Base()) & (TvxAddressSpace::kRegionSize - 1);
  if (offset & c->OffsetMask) return false;
  unsigned b = static_cast<unsigned>(offset >> c->Shift);
  if (committed_) vxBitmapSet(space_.FreedBlocks(static_cast<uint32_t>(r)), b, nullptr);
  bool wasEmpty = false;
  if (!vxBitmapSet(d.FreeBlocks, b, &wasEmpty)) return false;
  if (wasEmpty) vxBitmapToggle(c->RegionMap, static_cast<unsigned>(r));
  if (d.Owner.load(std::memory_order_acquire) != c) {
    // Only a second free of a block can meet a region leaving service: take
    // the bit out again and refuse.
    bool becameEmpty = false;
    if (vxBitmapClaimWord(d.FreeBlocks, b >> 5, 1u << (b & 31), &becameEmpty) && becameEmpty)
      vxBitmapToggle(c->RegionMap, static_cast<unsigned>(r));
    return false;
  }
  return true;
}

bool TvxBlockManager::BlockPutByAddress(void* block) {
  if (reinterpret_cast<uintptr_t>(block) & 0xFFF) return false;
  TvxBlockClass* c = ClassOf(block);
  return c && BlockPut(c, block);
}

std::size_t TvxBlockManager::BlocksMaintain() {
  // 7: while blocks are being handed out, freed ones keep their pages up to
  // the limit; an idle manager resets them all.
  std::size_t limit = 0;
  if (keepFreeBytes_) {
    const uint64_t handedOut = handedOut_.load(std::memory_order_relaxed);
    if (handedOutAtPass_.exchange(handedOut, std::memory_order_relaxed) != handedOut) limit = keepFreeBytes_;
  }
  std::size_t kept = 0;
  for (int ci = kClassCount - 1; ci >= 0; --ci) {
    TvxBlockClass* c = &Classes[ci];
    uint32_t summary = c->RegionMap.NonEmpty.load(std::memory_order_acquire);
    uint32_t words[32];
    for (unsigned w = 0; w < 32; ++w)
      words[w] = (summary >> w) & 1 ? c->RegionMap.Words[w].load(std::memory_order_acquire) : 0;
    for (unsigned w = 0; w < 32; ++w)
      for (uint32_t bits = words[w]; bits; bits &= bits - 1)
        MaintainRegion(c, w * 32 + static_cast<unsigned>(vxLowestBit(bits)), kept, limit);
  }
  return kept;
}

void TvxBlockManager::MaintainRegion(TvxBlockClass* c, uint32_t r, std::size_t& kept, std::size_t limit) {
  TvxRegionDescriptor& d = space_.Descriptor(r);
  if (d.Owner.load(std::memory_order_acquire) != c) return;
  TvxTwoLevelBitmap& freed = space_.FreedBlocks(r);
  char* region = space_.RegionAddress(r);

  if (d.FreeBlocks.Full.load(std::memory_order_acquire) == c->AllWordsMask) {
    for (unsigned w = 0; w < c->WordsPerRegion; ++w) {
      bool becameEmpty = false;
      uint32_t got = vxBitmapClaimWord(d.FreeBlocks, w, vxAllOnes, &becameEmpty);
      if (becameEmpty) vxBitmapToggle(c->RegionMap, r);
      if (got == vxAllOnes) continue;
      // A block was taken meanwhile: give back this word's part and every
      // earlier word in full; the region stays in service.
      for (unsigned g = 0; g <= w; ++g) {
        bool wasEmpty = false;
        vxBitmapGiveBack(d.FreeBlocks, g, g == w ? got : vxAllOnes, &wasEmpty);
        if (wasEmpty) vxBitmapToggle(c->RegionMap, r);
        if (committed_) vxBitmapExchangeWord(freed, g);
      }
      return;
    }
    d.Owner.store(nullptr, std::memory_order_release);
    if (committed_) {
      vxos::AsReset(region, TvxAddressSpace::kRegionSize);
      vxBitmapClear(freed);
      space_.RegionCacheCommitted(region);
    } else {
      space_.RegionCachePhysical(region);
    }
    return;
  }

  if (!committed_) return;
  // Blocks freed since the last pass: within the limit they stay as they
  // are and keep their marks (7); the others are out of service for a
  // moment, their pages reset, then back unchanged; their marks are gone.
  // Marks of blocks handed out again are dropped.
  uint32_t shared = freed.NonEmpty.load(std::memory_order_acquire);
  for (uint32_t s = shared; s; s &= s - 1) {
    unsigned w = static_cast<unsigned>(vxLowestBit(s));
    uint32_t marks = vxBitmapExchangeWord(freed, w) & d.FreeBlocks.Words[w].load(std::memory_order_acquire);
    // The blocks that still fit the limit, from the lowest.
    uint32_t keep = 0;
    for (uint32_t bits = marks; bits && kept + c->BlockSize <= limit; bits &= bits - 1) {
      keep |= bits & (0u - bits);
      kept += c->BlockSize;
    }
    if (keep) vxBitmapGiveBack(freed, w, keep, nullptr);  // blocks freed meanwhile keep their own marks
    marks &= ~keep;
    if (!marks) continue;
    bool becameEmpty = false;
    uint32_t claimed = vxBitmapClaimWord(d.FreeBlocks, w, marks, &becameEmpty);
    if (becameEmpty) vxBitmapToggle(c->RegionMap, r);
    if (!claimed) continue;
    for (uint32_t bits = claimed; bits;) {
      int first = vxLowestBit(bits);
      int run = 0;
      while (first + run < 32 && (bits >> (first + run)) & 1) ++run;
      vxos::AsReset(region + ((std::size_t(w) * 32 + static_cast<unsigned>(first)) << c->Shift),
                    std::size_t(run) << c->Shift);
      bits &= run == 32 ? 0 : ~(((1u << run) - 1) << first);
    }
    bool wasEmpty = false;
    vxBitmapGiveBack(d.FreeBlocks, w, claimed, &wasEmpty);
    if (wasEmpty) vxBitmapToggle(c->RegionMap, r);
  }
}
