// The block heap engine "vx1xDefault": the inside of one heap data block
// "VXHD" with a directory of numbered segments at its end and one free area
// after the stored segments; deleted space is counted as fragmented and
// reclaimed by compaction.
//
// Block layout (usable size U, owner header size H, A = (H + 7) & ~3; words
// are unsigned 16-bit, little-endian):
//   0 common block header | 16 owner's header (H - 16) | A-4 live segments |
//   A segment area (segments, then the free chunk) ... |
//   U-8-2N free-area pointer (0: none) | U-6-2k entry k, k = N down to 1 |
//   U-6 fragmented bytes | U-4 head of the reusable-entry chain | U-2 N.
// A segment: length L and L bytes, occupying round4(L + 2). The free chunk:
// length F and F bytes, two more bytes kept for the next directory entry.
// Entry values: low bits 0 live offset, 1 deleted (offset + 1), 2 reusable
// (next * 4 + 2), 3 invalid.
//
// Invariants:
//  H1. Live segments lie inside the segment area, at multiples of 4, and
//      never overlap one another, the free chunk or the directory.
//  H2. The reusable entries form one chain from the head, each entry once.
//  H3. Allocation takes only from the free chunk; compaction runs only
//      when the chunk is too small and the fragmented bytes would do.
//  H4. The block is checked before it is used: a directory or free-area
//      pointer that would reach outside the block, or a segment whose
//      extent leaves the segment area, raises 8962 (never a read or write
//      outside the block).
#pragma once
#include <cstdint>
#include <memory>

#include "vxsrBlockHeapEngineBase.h"

VX_DECLARE_EXCEPTION(EvxNonfragmentingBlockHeapEngineException, EvxBaseBlockHeapEngineException);

class TvxNonfragmentingBlockHeapEngine : public TvxBaseBlockHeapEngine {
  VX_CLASS_INFO(TvxNonfragmentingBlockHeapEngine, TvxBaseBlockHeapEngine)
 public:
  TvxNonfragmentingBlockHeapEngine(TvxBaseBlockHeapDescriptor* descriptor, int32_t headerSize, int32_t usableSize);
  ~TvxNonfragmentingBlockHeapEngine() override;

  // Passes the fragmented bytes less min(8, fragmented bytes).
  void NotifyBlockChanged(uint8_t* block, int32_t live, int32_t fragmented, int32_t free) override;
  void InitBlock(uint8_t* block) override;
  uint8_t* AllocSegment(uint8_t* block, uint16_t size, int32_t& segment) override;
  uint8_t* ResizeSegment(uint8_t* block, uint16_t size, int32_t segment) override;
  void FreeSegment(uint8_t* block, int32_t segment) override;
  uint8_t* GetSegment(uint8_t* block, int32_t segment, uint16_t& length) override;
  uint8_t* NextSegment(uint8_t* block, int32_t& segment, uint16_t& length) override;
  uint8_t* PriorSegment(uint8_t* block, int32_t& segment, uint16_t& length) override;
  int32_t GetFreeSpace(uint8_t* block) override;

  uint16_t GetAreaStart() const { return areaStart_; }

 private:
  // Checks the block's bookkeeping words (H4).
  void nfCheckBlock(const uint8_t* block) const;
  // The live segment's offset (15492, 15493 with `deletedText`).
  uint32_t nfLiveOffset(const uint8_t* block, int32_t segment, const char* deletedText) const;
  // Compaction; segment k (> 0) takes size `size`.
  void nfCompact(uint8_t* block, int32_t k, uint16_t size);
  [[noreturn]] void nfCorrupt() const;

  uint16_t areaStart_;
  std::unique_ptr<uint8_t[]> scratch_;  // taken on the first compaction
};

void vxseBlockHeapEngineNonfragmentingInit();
void vxseBlockHeapEngineNonfragmentingFini();
