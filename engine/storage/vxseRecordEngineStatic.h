// The static record engine, registered in the "Record" kind as "vx1xDefault"
// and "Static": fixed-size records of the table's record length R in data
// blocks "VXDH" of the table's data file. A reference is block << 32 | slot,
// slots counted from 1; records never move.
//
// Geometry (U usable block size, unsigned arithmetic):
//   P = ((U - 32) * 8) div (R * 8 + 1)   records per block
//   B = (P + 7) div 8                    bitmap bytes
//   S = (U - (B + 32)) div P mod 65536, then bits 0, 1, 2, ... cleared while
//       S stays >= R (stop at the first clearing that would go below R)
//   O = U - S * P                        offset of slot 1
//
// Header section (20 bytes, little-endian, zero at creation):
//   0 record count | 4 first data block | 8 last data block |
//   12 free slots in all data blocks | 16 first block with free slots.
// Data block "VXDH":
//   0 common block header (signature, block number, sequence) |
//   16 next data block | 20 previous data block | 24 next block with free
//   slots | 28 first free slot (u16, 0: full) | 30 used slots (u16) |
//   32 used-slot bitmap (B bytes, bit n-1 for slot n) |
//   O + (n-1)*S slot n: the record, or when free the next free slot (written
//   as 32 bits, read as the low 16 bits).
//
// Invariants:
//  R1. A block's used count equals its set bits; its free slots form one
//      chain from offset 28; it is in the chain of blocks with free slots
//      exactly when its first free slot is not 0.
//  R2. The header's record and free-slot counts are the sums over the blocks,
//      and the total of slots (records + free) never passes 4294967295: an
//      insert or a new block that would wrap a count raises 9479 "Table is
//      full." before anything changes.
//  R3. A record length whose P would be 0 is refused with 15495 (never a
//      division by zero), at the dictionary check and at every Create.
//  R4. Every data block is checked before use (15409 for a block outside the
//      file, 15413 for a wrong signature or block number, a first free slot,
//      used count or free-chain entry outside 1..P, or a free-chain entry
//      naming a used slot); chain walks stop after as many blocks as the
//      file holds (15413): a damaged file never loops, reads or writes
//      outside a block.
//  R5. Slots narrower than 4 bytes (R < 4) keep their free-chain word in 16
//      bits so that it never reaches into the next slot or past U; record
//      lengths below 2 are refused (9986).
//  R6. All changes go through the caller's transaction; a failure midway is
//      undone by its rollback. Block and header images are released on
//      every path.
//  R7. A walk reads a record of the block it keeps (W1) without the
//      block-range check of R4: a kept image that K1 confirms is a clean
//      committed image (H1), so its block lies inside the used blocks every
//      non-snapshot reader sees (used counts only grow; blocks a writer
//      appends are never clean before its commit, and its rollback drops
//      them). The slot is checked against P as always.
//  R8. A single insert on a nested level into a block that has a free slot
//      writes the header section and the data block as patches (buffer
//      manager invariant 14): the old bytes of every range it changes (the
//      section's counters and free-list head, the block's first free slot,
//      used count, next block with free slots, bitmap byte and slot) are
//      kept before they are written, and the checks of R2 and R4 run
//      before the first of them, so that the level's rollback gives both
//      images back byte for byte. An insert that needs a new block takes
//      the path of RecordInsertMany.
//  R9. The header's record and free-slot counts are the stored ones plus
//      (minus) the records the reading transaction keeps pending
//      (TvxPendingCount): a single insert on a nested level of a
//      transaction that writes its work at its commit counts its record in
//      memory, per level, instead of writing the header; every reading and
//      check of a count goes through that sum (unsigned: the stored part
//      may pass below zero until the commit), a rollback drops the records
//      of the levels it undoes (their slots go back with the levels), and
//      the outermost commit writes the sums into the header before
//      anything is written. Such an insert also remembers its block while
//      the block keeps a free slot (the insert hint, the owner's only);
//      the next one takes a slot there without reading the header at all
//      when it is not the block's last free slot: the block stays in the
//      chain of blocks with free slots (R1), and records + free slots is
//      unchanged (R2 needs no header then). A delete, an insert of
//      RecordInsertMany, a rollback of any of the owner's levels and its
//      commit forget the hint, so that slots are reused as before: the
//      head of the chain first.
//  R10. Records that go into a new block (RecordInsertMany once the free
//       list is empty) are written into it with the block: slots 1..k in
//       order, their bitmap bits, the used count and the free chain through
//       slots k+1..P, the header's counts and heads once per block. The
//       bytes are those k single inserts would leave (a slot narrower than
//       the 32-bit chain word keeps the word's zero high bytes past the
//       record), and a failure to get the block leaves the records before
//       it inserted and nothing of the block's.
//  R619. A modify through a held write (RecordModifyHeld; buffer manager
//       invariant 616) writes the block image that its read
//       (RecordGetHeld) got and checked (R4) for the same block, without
//       another get: the image is the one a get for write would answer
//       now, and the transaction's own changes since went into it. The
//       slot is checked against P and its bit again (a record deleted
//       since raises as RecordModify does); anything the held write does
//       not serve takes RecordModify's path.
#pragma once
#include <cstdint>

#include "vxsrRecordEngineBase.h"

VX_DECLARE_EXCEPTION(EvxStaticRecordEngineException, EvxBaseRecordEngineException);

class TvxBaseFileHeaderAccess;
class TvxBlockPatch;
class TvxReleaseHandle;

class TvxStaticRecordEngine : public TvxBaseRecordEngine {
  VX_CLASS_INFO(TvxStaticRecordEngine, TvxBaseRecordEngine)
 public:
  // With a transaction adds the zeroed header section, otherwise finds it.
  TvxStaticRecordEngine(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction* transaction,
                        const TvxBlockAccessArray& accesses);

  // Takes the first block size code 0..4 whose usable size (as the data
  // dictionary reports it) is at least R + 33, raising the record file's
  // code to it; 15495 when none is.
  static void CheckDescriptor(TvxBaseRecordDescriptor* descriptor);

  // The geometry of record length R in blocks of usable size U (R3: 15495).
  struct TGeometry {
    uint16_t P, B, S, O;
  };
  static TGeometry Geometry(int32_t usable, uint16_t recordLength);

  void RecordInsert(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record) override;
  // The header opened once; the block at the head of the free list stays
  // pinned while records go into its free slots.
  void RecordInsertMany(TvxBaseTransaction* t, size_t count, const uint8_t* records, size_t stride,
                        uint64_t* refs) override;
  void RecordDelete(TvxBaseTransaction* t, uint64_t ref) override;
  void RecordGetNext(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) override;
  void RecordGetPrior(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) override;
  void RecordWalk(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current, bool forward,
                  TvxRecordWalkCache& walk) override;
  // Each block's records read in one pass while the walk keeps the block (W1).
  size_t RecordWalkMany(TvxBaseTransaction* t, uint64_t& ref, uint64_t current, uint8_t* out, size_t stride,
                        size_t max, TvxRecordWalkCache& walk) override;
  void RecordGet(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref) override;
  void RecordGetKept(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref, TvxRecordWalkCache& walk) override;
  void RecordModify(TvxBaseTransaction* t, const uint8_t* record, uint8_t* oldRecord, uint64_t ref) override;
  void RecordGetHeld(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref, TvxHeldWrite& held) override;
  void RecordModifyHeld(TvxBaseTransaction* t, const uint8_t* record, uint64_t ref, TvxHeldWrite& held) override;
  void GetRecordCount(TvxBaseTransaction* t, uint32_t& count) override;
  void ScanForward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
                   TvxRecordScanCallback callback, void* data, uint8_t** recordVar) override;
  void ScanBackward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
                    TvxRecordScanCallback callback, void* data, uint8_t** recordVar) override;
  int32_t RecNoGet(TvxBaseTransaction* t, TvxBaseFilterEngine* filter, bool fromEnd, uint32_t& position,
                   uint64_t ref) override;
  int32_t RecNoSet(TvxBaseTransaction* t, uint32_t position, bool fromEnd, TvxBaseFilterEngine* filter,
                   uint64_t& ref) override;
  uint8_t ScanBlock(const uint8_t* image, uint32_t block, intptr_t user, TvxRecordScanCallback callback, void* data,
                    uint8_t** recordVar) override;
  uint8_t RecordProcess(TvxBaseTransaction* t, uint8_t** recordVar, TvxBaseFilterEngine* filter, intptr_t user,
                        TvxRecordScanCallback callback, void* data, uint64_t ref) override;
  void Iterate(TvxBaseTransaction* t, TvxRecordIterateCallback callback, void* data) override;

  const TGeometry& GetGeometry() const { return geo_; }
  uint16_t GetSectionOffset() const { return section_; }
  bool GetVersion1() const { return version1_; }

 private:
  // Splits and validates a reference (15409, 15412).
  void rsValidate(TvxBaseTransaction* t, uint64_t ref, uint32_t& block, uint16_t& slot);
  // Data block `block`, checked (R4); with `patch` fetched for writing as
  // a patch (buffer manager invariant 14); `scan`: read by a pass over the
  // chain of data blocks (buffer manager invariant 344); `validated`: the
  // caller's rsValidate has checked the block's range under `t` (R4 asks
  // it once); `held`: a read that notes the block for a write next (R619).
  uint8_t* rsGetBlock(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release, bool forWrite,
                      TvxBlockPatch* patch = nullptr, bool scan = false, bool validated = false,
                      TvxHeldWrite* held = nullptr);
  // One record into the block at the head of the free list, header and
  // block written as patches (R8); false, with nothing changed, when a new
  // block is needed or a nested table's header has not been found yet.
  bool rsInsertPatched(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record);
  // A new data block at the end of the chain (header section for write),
  // its first `filled` slots taking the records at `records` (R10). The
  // last block, when the caller holds it for writing, is `lastImage`.
  uint8_t* rsNewBlock(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header, TvxReleaseHandle& release,
                      uint32_t& block, uint8_t* lastImage = nullptr, const uint8_t* records = nullptr,
                      size_t stride = 0, uint16_t filled = 0);
  uint8_t* rsSlot(uint8_t* image, uint16_t slot) const { return image + geo_.O + (slot - 1u) * geo_.S; }
  const uint8_t* rsSlot(const uint8_t* image, uint16_t slot) const { return image + geo_.O + (slot - 1u) * geo_.S; }
  uint16_t rsGetChain(const uint8_t* slot) const;
  void rsPutChain(uint8_t* slot, uint16_t next) const;
  [[noreturn]] void rsRaise(int32_t code, const char* text, unsigned long long value) const;
  [[noreturn]] void rsDeleted(uint64_t ref) const;
  // A walk step; with `walk` the block of the record found stays kept there
  // and a kept block is read without a new pin (W1).
  void rsMove(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current, bool forward,
              TvxRecordWalkCache* walk = nullptr);
  void rsScan(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
              TvxRecordScanCallback callback, void* data, uint8_t** recordVar, bool forward);

  // R9: the records a transaction's nested inserts keep pending, and the
  // block of the owner's last insert while it has a free slot.
  class TPending final : public TvxPendingCount {
   public:
    explicit TPending(TvxStaticRecordEngine* engine) : engine_(engine) {}
    ~TPending() = default;
    // The owner's hinted block (0: none, or not the owner).
    uint32_t Hint(const TvxBaseTransaction* transaction) const;
    // Set (0: forgotten) for `transaction` when it owns the count.
    void SetHint(const TvxBaseTransaction* transaction, uint32_t block);

   private:
    void pcWrite(TvxBaseTransaction* transaction, int64_t pending) override;
    void pcForget() override { hint_ = 0; }
    TvxStaticRecordEngine* engine_;
    uint32_t hint_ = 0;  // the owner's
  };
  // The counts as `t` sees them (R9), from the header section `h`.
  uint32_t rsCount(const uint8_t* h, uint32_t pending) const;
  uint32_t rsFree(const uint8_t* h, uint32_t pending) const;
  uint32_t rsPending(const TvxBaseTransaction* t) const { return static_cast<uint32_t>(pending_.pcOf(t)); }
  // R9: one record into the hinted block of the owner's last insert; false,
  // with nothing changed, when there is none or it takes the last free slot.
  bool rsInsertHinted(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record);
  // Slot `n` of data block `image` taking a record: its ranges kept in
  // `patch` (R8), then written (`next`: the free slot that heads the
  // block's chain after it).
  void rsKeepSlot(uint8_t* image, uint16_t n, TvxBlockPatch& patch) const;
  void rsWriteSlot(uint8_t* image, uint16_t n, uint16_t next, const uint8_t* record) const;

  uint16_t section_ = 0;
  TGeometry geo_{};
  bool version1_ = false;
  TPending pending_{this};

 public:
  // The records `t` keeps pending (R9; tests and structure checks).
  int64_t GetPendingRecords(const TvxBaseTransaction* t) const { return pending_.pcOf(t); }
  bool reHoldsTransactionWork() const override { return pending_.pcClaimed(); }
};

void vxseRecordEngineStaticInit();
void vxseRecordEngineStaticFini();
