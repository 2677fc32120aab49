// The heap engine "vx1xDefault": items in heap data blocks "VXHD" (laid out
// by the block heap engine), and a map of the data blocks with free space
// in "VXHM" blocks, cached in memory sorted by free bytes.
//
// Map block "VXHM" (little-endian):
//   0 common block header | 16 next map block (0: last) | 20 entries E (u16) |
//   22 + 6i data block number (u32) | 26 + 6i its free bytes (u16),
//   i = 0 .. E-1, at most M = (U - 22) div 6 entries.
// The first map block is kept by the owner's header handler.
//
// Invariants:
//  M1. A data block is in the map exactly while it has at least 40 free bytes
//      and at least one live segment; a block whose last segment goes is
//      released. Map entries are packed: removing one moves the map block's
//      last entry into its place and zeroes the freed 6 bytes; trailing
//      empty map blocks are released.
//  M2. The map is changed under the transaction of the last writing heap
//      operation; the cached copy is dropped when that transaction ends and
//      reloaded from the blocks on the next use.
//  M3. An insert goes to the tracked block with the most free bytes (ties:
//      the higher block number), else to a new block; an item larger than an
//      empty block holds answers reference 0. Total lengths are summed in
//      32 bits and checked against the largest free area of an empty block
//      before any copy. A segment allocation that fails in the chosen block
//      falls back to a new block (never a write through a null address).
//  M5. The cached map follows rollbacks: it records the writer's rollback
//      count (TvxBaseTransaction::GetRollbackCount) and is dropped before
//      the writer's next operation once a level of it (nested or not) was
//      rolled back, so a nested rollback never leaves map entries the
//      blocks no longer hold. A map changed under one writer is dropped
//      when another transaction becomes the writer.
//  M4. Heap blocks are checked before use: 15409 outside the file, 15416 for
//      a wrong signature or block number, a map count above M, or a map
//      chain longer than the file.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vxsrHeapEngineBase.h"

VX_DECLARE_EXCEPTION(EvxCachedHeapEngineException, EvxBaseHeapEngineException);

struct TvxHeapDataBlockInfos {
  uint32_t Block;
  uint16_t Free;
};
struct TvxHeapManagmentBlockInfos {
  uint32_t Block;
  std::vector<TvxHeapDataBlockInfos> Entries;
};

class TvxCachedHeapEngine : public TvxBaseHeapEngine {
  VX_CLASS_INFO(TvxCachedHeapEngine, TvxBaseHeapEngine)
 public:
  TvxCachedHeapEngine(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                      std::unique_ptr<TvxHeapHeaderHandler>& handler);

  void BlockChanged(uint8_t* block, int32_t live, int32_t fragmented, int32_t free) override;
  uint64_t HeapInsert(TvxBaseTransaction* t, const uint8_t* const* parts, int32_t last,
                      const uint16_t* lengths) override;
  uint64_t HeapInsertPartial(TvxBaseTransaction* t, const uint8_t* const* parts, bool exact, int32_t unit,
                             int32_t base, int32_t& size, int32_t minimum, int32_t last,
                             const uint32_t* lengths) override;
  uint64_t HeapReplacePartial(TvxBaseTransaction* t, uint8_t* block, bool exact, int32_t unit, int32_t base,
                              int32_t& size, int32_t minimum, int32_t last, const uint32_t* lengths,
                              const uint8_t* const* parts, int32_t segment) override;
  uint8_t* HeapGet(TvxBaseTransaction* t, bool forWrite, TvxReleaseHandle& release, uint8_t*& image,
                   uint16_t& length, int32_t segment, uint32_t block) override;
  uint8_t* HeapGetOnce(TvxBaseTransaction* t, TvxReleaseHandle& release, uint8_t*& image, uint16_t& length,
                       int32_t segment, uint32_t block) override;
  uint8_t* GetDataBlock(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release, bool forWrite) override;
  void TransactionEnded(TvxBaseTransaction* t) override;

  uint16_t GetMaxEntries() const { return maxEntries_; }
  // The cached map (loaded on demand); for checks.
  const std::vector<TvxHeapManagmentBlockInfos>& GetMap(TvxBaseTransaction* t);
  bool GetLoaded() const { return loaded_; }

  static constexpr uint16_t kTrackingThreshold = 40;

 private:
  // `once`: a read of bytes copied out once (baGetBlockOnce).
  uint8_t* hpGetBlock(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release, bool forWrite,
                      const char* signature, bool once = false);
  void hpLoadMap(TvxBaseTransaction* t);
  void hpDropMap();
  void hpFindFirstWithRoom();
  // The data block with the most free bytes, or 0.
  uint32_t hpCandidate(uint16_t& free) const;
  // A new data block (held for write through `release`).
  uint8_t* hpNewDataBlock(TvxBaseTransaction* t, TvxReleaseHandle& release);
  void hpReleaseDataBlock(TvxBaseTransaction* t, uint8_t* image);
  void hpRemoveEntry(TvxBaseTransaction* t, uint32_t position);
  void hpAddEntry(TvxBaseTransaction* t, uint32_t block, uint16_t free);
  // A segment of `size` bytes: in the tracked candidate when `useCandidate`
  // and it fits, else in a new block (M3).
  uint8_t* hpAllocate(TvxBaseTransaction* t, uint32_t candidate, uint32_t size, TvxReleaseHandle& release,
                      uint32_t& block, int32_t& segment);
  [[noreturn]] void hpRaise(int32_t code, const char* text, uint32_t block) const;
  // M5: drops the map when the writer `t` rolled a level back since it was recorded.
  void hpFollowRollbacks(TvxBaseTransaction* t);
  // `t` becomes the writer (M2, M5).
  void hpSetWriter(TvxBaseTransaction* t);

  uint16_t maxEntries_;
  uint16_t tracking_ = kTrackingThreshold;
  std::vector<TvxHeapManagmentBlockInfos> map_;
  uint16_t firstWithRoom_ = 0xFFFF;
  std::map<uint32_t, uint32_t> byNumber_;             // data block -> map position
  std::set<std::pair<uint16_t, uint32_t>> byFree_;    // (free bytes, data block)
  bool loaded_ = false;
  TvxBaseTransaction* writer_ = nullptr;
  uint32_t writerRollbacks_ = 0;  // the writer's rollback count the map follows (M5)
};

void vxseHeapEngineCachedInit();
void vxseHeapEngineCachedFini();
