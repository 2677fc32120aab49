// Kind base of the record engines ("Record" kind): the kind's registry and
// creation functions, and the operations every record engine offers.
//
// A record reference number is an unsigned 64-bit value; 0 means no record.
// Engines give it their own inside meaning (the static engine: block << 32 |
// slot). Messages print it as one 64-bit decimal number.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "vxllSync.h"
#include "vxsrBufferManager.h"
#include "vxsrSubEngineBase.h"

class TvxBlockAccess;
class TvxBaseFilterEngine;

// Scan callback: (callback data, user value, address of the record, low and
// high 32 bits of its reference); answers 1 to stop at this record.
using TvxRecordScanCallback = uint8_t (*)(void* data, intptr_t user, const uint8_t* record, uint32_t refLow,
                                          uint32_t refHigh);
// Iterate callback: (callback data, address of the record, which it may
// change in place); answers 0 to go on, else an error code.
using TvxRecordIterateCallback = int32_t (*)(void* data, uint8_t* record);

class TvxBaseRecordEngine;

// The data block a reader's sequential walk stands on, kept pinned between
// its steps (W1, W2: K1 and K2 of the buffer manager's kept blocks, the
// record engine being the owner).
using TvxRecordWalkCache = TvxKeptBlock;

// A count in a header block that the nested changes of one transaction
// keep pending per level instead of writing the header for each change
// (I5 of the index engine base, R9 of the static record engine), told of
// that transaction's level ends as its work: a level's commit adds its
// part to the enclosing level's, a rollback drops the parts of the levels
// it undoes, and the outermost commit has the derived class write the sum
// into the header before anything is written. One transaction at a time
// keeps a count; files without rollback copies (whose transactions the
// cache may commit early) keep none.
//
// No padlock: a transaction is used by one thread at a time (its session's
// lock orders the threads), and every call that names the owner - its
// counts, its level ends, its commit's preparation, its end - comes from
// the thread using it. So the owner claims the count by one exchange of
// `owner_` from null, and only the thread using the owner reads or changes
// what the count keeps for it (the levels, the total, a derived class's
// state) or clears the owner; any other thread reads `owner_` and the held
// flag alone, both atomic, and finds the count not its own.
class TvxPendingCount : public IvxTransactionWork {
 public:
  TvxPendingCount() = default;
  TvxPendingCount(const TvxPendingCount&) = delete;
  TvxPendingCount& operator=(const TvxPendingCount&) = delete;
  // Counts `delta` on the current level of `transaction`, whose changes go
  // to blocks of `access`; false, with nothing counted, when the
  // transaction may not keep a count (not nested, no work written at its
  // commit, a file without rollback copies, another transaction's count
  // kept).
  bool pcAdd(TvxBaseTransaction* transaction, TvxBlockAccess* access, int32_t delta);
  // What `transaction` keeps pending (0 for every other one).
  int64_t pcOf(const TvxBaseTransaction* transaction) const;

  void LevelCommitted(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void LevelRolledBack(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void PrepareCommit(TvxBaseTransaction* transaction) override;
  void TransactionGone(TvxBaseTransaction* transaction) override;
  // C10: while a count is kept here no write-through commit runs.
  bool HoldsChanges() const override { return held_.load(std::memory_order_acquire); }
  // A count writes nothing after a nested commit (its level's count joins
  // the outer level's in LevelCommitted).
  bool TellsNestedCommits() const override { return false; }
  // Does a transaction own the count (registered with it as work)?
  bool pcClaimed() const { return owner_.load(std::memory_order_acquire) != nullptr; }

 protected:
  // The owner's transaction, if any, stops naming the count.
  ~TvxPendingCount();
  // Writes `pending` into the header for `transaction` (its outermost
  // level is current; a failure leaves the transaction able only to roll
  // back).
  virtual void pcWrite(TvxBaseTransaction* transaction, int64_t pending) = 0;
  // On the owner's thread, after a rollback of its levels, its commit's
  // preparation or its end: what the derived class remembers of the
  // owner's levels goes (default: nothing kept).
  virtual void pcForget() {}
  // Does `transaction` keep the count? When it does, the caller is the
  // thread using it and may read and change the owner's state.
  bool pcOwnedBy(const TvxBaseTransaction* transaction) const {
    return transaction && owner_.load(std::memory_order_acquire) == transaction;
  }

 private:
  // The owner's thread: held while a count is kept.
  void pcSetHeld() { held_.store(total_ != 0, std::memory_order_release); }
  void pcClear();
  std::atomic<TvxBaseTransaction*> owner_{nullptr};  // registered with it as work
  std::vector<int64_t> levels_;                      // the owner's: pending by level number
  int64_t total_ = 0;                                // the owner's
  std::atomic<bool> held_{false};
};

class TvxBaseRecordEngine : public TvxBaseSubEngine, public TvxKeptBlockOwner {
  VX_CLASS_INFO(TvxBaseRecordEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseRecordEngine, TvxBaseRecordDescriptor, TvxBaseTransaction*,
                                   const TvxBlockAccessArray&>;
  using TKindException = EvxBaseRecordEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseRecordEngine)
 public:

  // Takes the block access of the descriptor's file (9999 when the array has
  // none), the record length of the owning table's fields descriptor and a
  // record buffer of that length.
  TvxBaseRecordEngine(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction*, const TvxBlockAccessArray& accesses);
  // Its kept-block owner gives back the pins of every walk still
  // registered (W2).
  ~TvxBaseRecordEngine() override;

  // The record descriptor of the table.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  static void CheckDescriptor(TvxBaseRecordDescriptor*) {}
  // Null without a record descriptor; the caller owns the engine.
  static TvxBaseRecordEngine* FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                             const TvxBlockAccessArray& accesses);
  static TvxBaseRecordEngine* FromDescriptor(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction* transaction,
                                             const TvxBlockAccessArray& accesses);

  // ---- operations (records are GetRecordLength() bytes) ----
  virtual void RecordInsert(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record) = 0;
  // `count` records lying `stride` bytes apart, their references into
  // `refs`: as that many RecordInserts in order (an engine may keep the
  // header and the block it fills between them). A failure leaves the
  // records before it inserted, as the single inserts would.
  virtual void RecordInsertMany(TvxBaseTransaction* t, size_t count, const uint8_t* records, size_t stride,
                                uint64_t* refs);
  virtual void RecordDelete(TvxBaseTransaction* t, uint64_t ref) = 0;
  // Physical order from `current` (0: before the first / after the last);
  // `ref` is 0 when there is no further record. `buffer` may be null.
  virtual void RecordGetNext(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) = 0;
  virtual void RecordGetPrior(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) = 0;
  // As RecordGetNext/RecordGetPrior, keeping the block of the record found
  // in `walk` for the next step (W1); an engine that keeps nothing forgets
  // what `walk` holds and walks as usual.
  virtual void RecordWalk(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current, bool forward,
                          TvxRecordWalkCache& walk);
  // Up to `max` forward walk steps from `current` at once: the records
  // copied `stride` bytes apart into `out`; answers how many, `ref` the
  // last one's reference (0 when none was found). The default steps with
  // RecordWalk; an engine may copy a kept block's records in one pass.
  virtual size_t RecordWalkMany(TvxBaseTransaction* t, uint64_t& ref, uint64_t current, uint8_t* out, size_t stride,
                                size_t max, TvxRecordWalkCache& walk);
  // With a null buffer only tests that the record exists.
  virtual void RecordGet(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref) = 0;
  // As RecordGet, keeping the record's block in `walk` for the next read
  // (W1; an index walk reads its records block after block); an engine
  // that keeps nothing forgets what `walk` holds and reads as usual.
  virtual void RecordGetKept(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref, TvxRecordWalkCache& walk);
  virtual void RecordModify(TvxBaseTransaction* t, const uint8_t* record, uint8_t* oldRecord, uint64_t ref) = 0;
  // As RecordGet, for a record the caller means to change next: `held`
  // keeps the record's block for that change where the buffer manager
  // allows (invariant 616), else nothing. An engine that keeps nothing
  // forgets what `held` holds and reads as usual.
  virtual void RecordGetHeld(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref, TvxHeldWrite& held);
  // As RecordModify (no old record), writing through what `held` keeps of
  // the record's block where it still serves (616); the default modifies
  // as usual.
  virtual void RecordModifyHeld(TvxBaseTransaction* t, const uint8_t* record, uint64_t ref, TvxHeldWrite& held);
  virtual void GetRecordCount(TvxBaseTransaction* t, uint32_t& count) = 0;
  // The record variable: when *recordVar is a buffer each record is copied
  // into it first; when it is null it receives the record's address inside
  // the block (valid during the callback only).
  virtual void ScanForward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
                           TvxRecordScanCallback callback, void* data, uint8_t** recordVar) = 0;
  virtual void ScanBackward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
                            TvxRecordScanCallback callback, void* data, uint8_t** recordVar) = 0;
  // Positions count from 1; answer 0, 8706 or 8709.
  virtual int32_t RecNoGet(TvxBaseTransaction* t, TvxBaseFilterEngine* filter, bool fromEnd, uint32_t& position,
                           uint64_t ref) = 0;
  virtual int32_t RecNoSet(TvxBaseTransaction* t, uint32_t position, bool fromEnd, TvxBaseFilterEngine* filter,
                           uint64_t& ref) = 0;
  // GetOwnerID (the base's) is the owner identifier of the data blocks.
  virtual uint8_t ScanBlock(const uint8_t* image, uint32_t block, intptr_t user, TvxRecordScanCallback callback,
                            void* data, uint8_t** recordVar) = 0;
  virtual uint8_t RecordProcess(TvxBaseTransaction* t, uint8_t** recordVar, TvxBaseFilterEngine* filter,
                                intptr_t user, TvxRecordScanCallback callback, void* data, uint64_t ref) = 0;
  virtual void Iterate(TvxBaseTransaction* t, TvxRecordIterateCallback callback, void* data) = 0;
  virtual void TransactionEnded(TvxBaseTransaction*) {}
  // Does a transaction keep work of its own with the engine (a pending
  // count it owns)? Default: the engine keeps none.
  virtual bool reHoldsTransactionWork() const { return false; }

  TvxBlockAccess* GetBlockAccess() const { return access_; }
  uint16_t GetRecordLength() const { return recordLength_; }

 protected:
  // A filter takes part only when present and active.
  static bool rePasses(TvxBaseFilterEngine* filter, const uint8_t* record);

  TvxBlockAccess* access_;  // not owned
  uint16_t recordLength_;
  std::unique_ptr<uint8_t[]> buffer_;
};

void vxsrRecordEngineBaseInit();
void vxsrRecordEngineBaseFini();
