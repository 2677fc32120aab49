// The indices engine of the storage engine ("vx1xDefault" of the "indices"
// kind): the index engines of a table and their header values.
//
// Per table file (FILE FORMAT):
//  - a 4-byte header section named by the indices descriptor, holding the
//    block number of the file's indices header block, -1 while it has none;
//  - the indices header block (one "VXIH" block, little-endian): 0 "VXIH" |
//    4 block number | 8 LSN | 16 stamp (u64, counts fetches for writing) |
//    24..35 unused | 36 node kind 0 | 40 key length of index n (u16, 0 =
//    slot unused) | 552 key count of index n (u32) | 1576 root block of
//    index n (i32, -1 empty) | 2600 node count of index n (u32), n = 0..255.
// An index uses the slot of its number in the block of its own file.
//
// Invariants:
//  X1. Every file that holds an index has its section and its block; an
//      opened table whose section holds -1, or whose slot's key length
//      differs from the index's, is refused with 8961.
//  X2. Dropping index n moves the slots above n down by one in every file
//      and clears the top slot (length 0, count 0, root -1, nodes 0).
//  X3. The header values change only through the transaction's block
//      versions: a rollback leaves them as they were.
//  X4. A reading operation may take an index's root from a header block
//      its path keeps (ieKeptRoot) only where a header access would read
//      that very image: the block is the one last seen for the index,
//      passed the same checks (in range, "VXIH", its number, node kind 0)
//      when it was read, and the kept image is still the one a hit would
//      answer (K1 of the buffer manager: no writer, no commit since, so
//      the values are unchanged and those of the committed version).
#pragma once
#include <cstdint>
#include <vector>

#include "vxsrIndexEngineBase.h"

VX_DECLARE_EXCEPTION(EvxSimpleIndicesEngineException, EvxBaseIndicesEngineException);

namespace vxih {
constexpr int32_t KeyLengths = 40;
constexpr int32_t KeyCounts = 552;
constexpr int32_t Roots = 1576;
constexpr int32_t NodeCounts = 2600;
constexpr int32_t End = 3624;
constexpr int32_t Slots = 256;
}  // namespace vxih

class TvxSimpleIndicesEngine : public TvxBaseIndicesEngine {
  VX_CLASS_INFO(TvxSimpleIndicesEngine, TvxBaseIndicesEngine)
 public:
  TvxSimpleIndicesEngine(TvxBaseIndicesDescriptor* descriptor, bool sectionMayExist, TvxBaseTransaction* transaction,
                         TvxBaseRecordEngine* records, const TvxBlockAccessArray& accesses);

  void AddIndexHeader(TvxBaseTransaction* transaction, int32_t indexNumber) override;
  void RemoveIndexHeader(TvxBaseTransaction* transaction, int32_t indexNumber) override;
  void ForgetIndexHeader(int32_t indexNumber) override;
  TvxIndexHeaderAccessClass HeaderAccessClass() const override;
  // X4: the root read from the kept header block.
  bool ieKeptRoot(TvxBaseTransaction* transaction, TvxBaseIndexEngine* index, TvxKeptBlock& kept,
                  int32_t& root) override;

  // The section offset of index n's file.
  uint16_t GetSectionOffset(int32_t n) const { return sectionOffsets_[static_cast<size_t>(n)]; }
  const std::string& SectionName() const;
  // The indices header block of index n's file as last seen (-1 unknown);
  // a header access checks it before use and reads the section otherwise.
  // Header accesses of several cursors read and note it at once (each
  // value as good as another), so each entry is read and written whole.
  int32_t GetKnownHeaderBlock(int32_t n) const {
    return static_cast<size_t>(n) < headerBlocks_.size()
               ? __atomic_load_n(&headerBlocks_[static_cast<size_t>(n)], __ATOMIC_RELAXED)
               : -1;
  }
  void SetKnownHeaderBlock(int32_t n, int32_t block) {
    if (static_cast<size_t>(n) < headerBlocks_.size())
      __atomic_store_n(&headerBlocks_[static_cast<size_t>(n)], block, __ATOMIC_RELAXED);
  }

 private:
  std::vector<uint16_t> sectionOffsets_;
  std::vector<int32_t> headerBlocks_;
};

class TvxSimpleIndicesHeaderAccess : public TvxBaseIndexHeaderAccess {
  VX_CLASS_INFO(TvxSimpleIndicesHeaderAccess, TvxBaseIndexHeaderAccess)
 public:
  using TvxBaseIndexHeaderAccess::TvxBaseIndexHeaderAccess;
  ~TvxSimpleIndicesHeaderAccess() override;

  int32_t GetRoot() override;
  void SetRoot(int32_t block) override;
  int32_t GetNodeCount() override;
  void SetNodeCount(int32_t count) override;
  int32_t GetKeyCount() override;
  void SetKeyCount(int32_t count) override;
  uint64_t GetHeaderLSN() override;
  void ReuseFor(TvxBaseTransaction* transaction) override;

 private:
  // Index n's entry of an array; for writing its 4 bytes are kept first
  // (the header block is written as a patch, buffer manager invariant 14).
  uint8_t* Slot(int32_t array, bool forWrite);
  // The header block for reading, or as a patch when the access changes it.
  uint8_t* ReadBlock(uint32_t block);
  uint8_t* block_ = nullptr;
  TvxReleaseHandle release_;
  TvxBlockPatch patch_;
};

void vxseIndicesEngineSimpleInit();
void vxseIndicesEngineSimpleFini();
