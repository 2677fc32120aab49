// Two-level bitmaps of the memory manager.
#include "vxmmBitmapUtils.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcqRel = std::memory_order_acq_rel;
constexpr auto kAcquire = std::memory_order_acquire;

// Flips the summaries for word `w` going from `before` to `after`; answers
// the non-empty summary as it was before this flip.
uint32_t FlipSummaries(TvxTwoLevelBitmap& bm, unsigned w, uint32_t before, uint32_t after) noexcept {
  uint32_t bit = 1u << w;
  uint32_t prevNonEmpty = 0;
  bool flipNonEmpty = (before == 0) != (after == 0);
  if (flipNonEmpty) prevNonEmpty = bm.NonEmpty.fetch_xor(bit, kAcqRel);
  else prevNonEmpty = bm.NonEmpty.load(kAcquire);
  if ((before == vxAllOnes) != (after == vxAllOnes)) bm.Full.fetch_xor(bit, kAcqRel);
  return prevNonEmpty;
}

}  // namespace

void vxBitmapBuildSummaries(TvxTwoLevelBitmap& bm) noexcept {
  uint32_t nonEmpty = 0, full = 0;
  for (unsigned w = 0; w < 32; ++w) {
    uint32_t v = bm.Words[w].load(kRelaxed);
    if (v) nonEmpty |= 1u << w;
    if (v == vxAllOnes) full |= 1u << w;
  }
  bm.NonEmpty.store(nonEmpty, std::memory_order_release);
  bm.Full.store(full, std::memory_order_release);
}

void vxBitmapClear(TvxTwoLevelBitmap& bm) noexcept {
  for (auto& w : bm.Words) w.store(0, kRelaxed);
  bm.NonEmpty.store(0, std::memory_order_release);
  bm.Full.store(0, std::memory_order_release);
}

int vxBitmapFindHighest(const TvxTwoLevelBitmap& bm) noexcept {
  uint32_t s = bm.NonEmpty.load(kAcquire);
  while (s) {
    int w = vxHighestBit(s);
    uint32_t v = bm.Words[w].load(kAcquire);
    if (v) return w * 32 + vxHighestBit(v);
    s &= ~(1u << w);
  }
  return -1;
}

int vxBitmapTakeHighest(TvxTwoLevelBitmap& bm, bool* becameEmpty) noexcept {
  if (becameEmpty) *becameEmpty = false;
  uint32_t s = bm.NonEmpty.load(kAcquire);
  while (s) {
    int w = vxHighestBit(s);
    uint32_t v = bm.Words[w].load(kAcquire);
    while (v) {
      int b = vxHighestBit(v);
      uint32_t nv = v & ~(1u << b);
      if (bm.Words[w].compare_exchange_weak(v, nv, kAcqRel, kAcquire)) {
        uint32_t prev = FlipSummaries(bm, static_cast<unsigned>(w), v, nv);
        if (nv == 0 && becameEmpty) *becameEmpty = (prev ^ (1u << w)) == 0;
        return w * 32 + b;
      }
    }
    s &= ~(1u << w);
  }
  return -1;
}

bool vxBitmapSet(TvxTwoLevelBitmap& bm, unsigned bit, bool* wasEmpty) noexcept {
  unsigned w = bit >> 5;
  uint32_t mask = 1u << (bit & 31);
  uint32_t old = bm.Words[w].fetch_or(mask, kAcqRel);
  if (wasEmpty) *wasEmpty = false;
  if (old & mask) return false;
  uint32_t prev = FlipSummaries(bm, w, old, old | mask);
  if (old == 0 && wasEmpty) *wasEmpty = prev == 0;
  return true;
}

void vxBitmapToggle(TvxTwoLevelBitmap& bm, unsigned bit) noexcept {
  unsigned w = bit >> 5;
  uint32_t mask = 1u << (bit & 31);
  uint32_t old = bm.Words[w].fetch_xor(mask, kAcqRel);
  FlipSummaries(bm, w, old, old ^ mask);
}

void vxBitmapMoveAll(TvxTwoLevelBitmap& src, TvxTwoLevelBitmap& dst) noexcept {
  for (unsigned w = 0; w < 32; ++w) {
    uint32_t v = vxBitmapExchangeWord(src, w);
    if (v) vxBitmapGiveBack(dst, w, v, nullptr);
  }
}

uint32_t vxBitmapClaimWord(TvxTwoLevelBitmap& bm, unsigned w, uint32_t mask, bool* becameEmpty) noexcept {
  if (becameEmpty) *becameEmpty = false;
  uint32_t v = bm.Words[w].load(kAcquire);
  uint32_t nv;
  do {
    if ((v & mask) == 0) return 0;
    nv = v & ~mask;
  } while (!bm.Words[w].compare_exchange_weak(v, nv, kAcqRel, kAcquire));
  uint32_t prev = FlipSummaries(bm, w, v, nv);
  if (nv == 0 && becameEmpty) *becameEmpty = (prev ^ (1u << w)) == 0;
  return v & mask;
}

void vxBitmapGiveBack(TvxTwoLevelBitmap& bm, unsigned w, uint32_t bits, bool* wasEmpty) noexcept {
  if (wasEmpty) *wasEmpty = false;
  if (!bits) return;
  uint32_t old = bm.Words[w].fetch_or(bits, kAcqRel);
  uint32_t prev = FlipSummaries(bm, w, old, old | bits);
  if (old == 0 && wasEmpty) *wasEmpty = prev == 0;
}

uint32_t vxBitmapExchangeWord(TvxTwoLevelBitmap& bm, unsigned w) noexcept {
  uint32_t v = bm.Words[w].exchange(0, kAcqRel);
  if (v) FlipSummaries(bm, w, v, 0);
  return v;
}
