// Two-level bitmaps of the memory manager.
//
// A bitmap is 34 unsigned 32-bit words: a non-empty summary (bit i set when
// bit word i is not zero), a full summary (bit i set when bit word i is all
// ones) and 32 bit words; bit n is bit (n mod 32) of word (n div 32).
//
// Invariants:
// 1. Every word changes only by one atomic read-modify-write (compare-
//    exchange, exchange, or, and, exclusive-or); nothing here takes a lock.
// 2. After set-up the summaries are never stored: each summary bit is
//    flipped (atomic exclusive-or) exactly when its word crosses the boundary
//    it describes (zero <-> non-zero, all ones <-> not all ones). Crossings of
//    one word alternate, so concurrent flips cancel correctly and the
//    summaries are right whenever no operation is in flight.
// 3. A reader may see a summary bit whose word has already crossed back; the
//    searches below then look at the next summary bit instead of waiting.
#pragma once
#include <atomic>
#include <cstdint>

struct TvxTwoLevelBitmap {
  std::atomic<uint32_t> NonEmpty{0};  // word 0
  std::atomic<uint32_t> Full{0};      // word 1
  std::atomic<uint32_t> Words[32]{};  // words 2 to 33
};
static_assert(sizeof(TvxTwoLevelBitmap) == 34 * 4);

constexpr uint32_t vxAllOnes = 0xFFFFFFFFu;

// Sets both summaries from the bit words (only while the bitmap is private).
void vxBitmapBuildSummaries(TvxTwoLevelBitmap& bm) noexcept;
// Clears words and summaries (only while the bitmap is private).
void vxBitmapClear(TvxTwoLevelBitmap& bm) noexcept;
// Highest set bit, or -1. Reads only.
int vxBitmapFindHighest(const TvxTwoLevelBitmap& bm) noexcept;
// Clears the highest set bit and answers it, or -1 when none; *becameEmpty
// tells whether this call left the bitmap empty.
int vxBitmapTakeHighest(TvxTwoLevelBitmap& bm, bool* becameEmpty) noexcept;
// Sets `bit`; false when it was already set. *wasEmpty (when the bit was
// set by this call) tells whether the bitmap was empty before.
bool vxBitmapSet(TvxTwoLevelBitmap& bm, unsigned bit, bool* wasEmpty) noexcept;
// Flips `bit`, flipping the summaries as needed.
void vxBitmapToggle(TvxTwoLevelBitmap& bm, unsigned bit) noexcept;
// Empties every bit word of `src` into `dst` (or-ed in).
void vxBitmapMoveAll(TvxTwoLevelBitmap& src, TvxTwoLevelBitmap& dst) noexcept;

// Removes from word `w` the bits of `mask` that are set there and answers
// them. *becameEmpty tells whether the bitmap's non-empty summary became
// zero through this call.
uint32_t vxBitmapClaimWord(TvxTwoLevelBitmap& bm, unsigned w, uint32_t mask, bool* becameEmpty) noexcept;
// Ors `bits` into word `w`. *wasEmpty tells whether the non-empty summary
// was zero before (only meaningful when the word was zero).
void vxBitmapGiveBack(TvxTwoLevelBitmap& bm, unsigned w, uint32_t bits, bool* wasEmpty) noexcept;
// Exchanges word `w` with zero and answers its bits (summaries flipped).
uint32_t vxBitmapExchangeWord(TvxTwoLevelBitmap& bm, unsigned w) noexcept;

inline int vxHighestBit(uint32_t v) noexcept { return 31 - __builtin_clz(v); }
inline int vxLowestBit(uint32_t v) noexcept { return __builtin_ctz(v); }
