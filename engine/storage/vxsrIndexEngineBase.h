// Kind bases of the indices engines ("indices" kind: all indices of a
// table) and of the index engines ("index" kind: one index), with their
// registries and creation functions. The index kind is not in the global
// kind list: the indices kind checks the index descriptors.
//
// Besides the kinds this unit holds what every index shares, whatever its
// storage: index paths (a cursor's place in an index, with its bookmark),
// the header access to an index's root, node and key counts, the
// key-violation report, the bulk builders and the index block reader.
//
// Invariants:
//  I1. Index and indices engines answer codes: a key violation is 9729 with
//      a six-line text left as the thread's pending error, never raised.
//  I2. A record insert or change that one index refuses leaves every index
//      as it was before the call (the keys already added are taken out
//      again); a failed delete or a failed undo marks the transaction
//      corrupt, so that it can only be rolled back.
//  I3. Every index block read is checked (block in range 15409, signature
//      "VXIH" and block number 15424) before any byte of it is used.
//  I4. The per-index key buffers of an indices engine exist whenever a
//      record operation can run: after every exit of AddIndex and DropIndex,
//      normal or by an exception, they match the engine list.
//  I5. An index's key count is the header's count plus what the reading
//      transaction keeps pending for it (TvxPendingKeyCount): inserts on a
//      nested level of a transaction that writes its work at its commit
//      (btPreparesWork) may count their keys in memory, per level, instead
//      of writing the indices header for each key. Every header access
//      reads and writes the count through that sum (a count set outright
//      stores the difference), a level's commit adds its pending keys to
//      the enclosing level's, a rollback drops those of the levels it
//      undoes (the header's bytes go back with the level), and the
//      outermost commit writes the sum into the header before anything is
//      written. One transaction at a time keeps a count; files without
//      rollback copies (whose transactions the cache may commit early)
//      keep none.
//  I233. RecordModify leaves an index untouched, without building its keys,
//      where the reference number stays and the index's key engine lists
//      the record parts its keys are built from (K232 of the key engines)
//      and the old and new records agree on each of them: the keys would be
//      equal. Every other index has both keys built and compared. The list
//      is taken when the key buffers are made (I4) and serves only the key
//      engine it was taken from.
//  I528. A bulk builder that sorts its keys in runs where they lie
//      (dbbInsertRuns) leaves each run's keys ascending by their order
//      words before the merge, and the merge hands each gathered key to
//      the load once: as many keys as were gathered, never past a run's end.
//  I529. dbbInsertRuns moves a run's keys into their order where they lie
//      (each place of one run's spare room takes the key its sorted entry
//      names, and the run takes the spare room's keys back):
//      afterwards the run's keys themselves stand ascending by their order
//      words, each gathered key once, and the words the merge reads for
//      them are those of the keys in their places.
//
// Path positions (state diagram of TvxBaseIndexPath):
//   0 none --SetToBegin--> 1 --step--> 4 on entry --MarkDeleted--> 2 (deleted)
//   4 --SetToCrackBefore/After--> 2 / 3 --step--> 4 ... --step past last--> 5
//   any --Clear--> 0; any --SetToEnd / SetToBegin--> 5 / 1
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxsdBookmarkHandling.h"
#include "vxsdKeyEngineComp.h"
#include "vxsrRecordEngineBase.h"
#include "vxsrSubEngineBase.h"

class TvxBaseRecordEngine;
class TvxBaseKeyEngine;
class TvxBaseIndicesEngine;
class TvxBaseIndexEngine;
class TvxBaseFilterEngine;
class TvxBaseFileHeaderAccess;

// Operations named in key-violation reports.
enum TvxKeyViolationOp : int32_t { kvInsert = 0, kvDelete = 1, kvModifyDelete = 2, kvModifyInsert = 3 };
const char* vxKeyViolationOpName(int32_t op);

// How an index reaches the records of its table while the record engine
// offers no reading of its own to this unit: the record at a reference
// number, read into a buffer of GetIndexRecordLength bytes (false when
// there is none).
class IvxIndexRecordSource {
 public:
  virtual int32_t GetIndexRecordLength() = 0;
  virtual bool ReadIndexRecord(TvxBaseTransaction* transaction, int64_t refNr, void* buffer) = 0;
  // As ReadIndexRecord for a walk through many records: the block read may
  // stay in `walk` (K1 of the buffer manager decides when it may be used),
  // so the next record of the same block costs no block look-up. A source
  // without kept blocks forgets `walk` and reads as ReadIndexRecord does.
  virtual bool ReadIndexRecordKept(TvxBaseTransaction* transaction, int64_t refNr, void* buffer,
                                   TvxRecordWalkCache& walk) {
    walk.Forget();
    return ReadIndexRecord(transaction, refNr, buffer);
  }

 protected:
  ~IvxIndexRecordSource() = default;
};

// ---- header access ----------------------------------------------------------
class TvxBaseIndexHeaderAccess : public TvxObject {
  VX_CLASS_INFO(TvxBaseIndexHeaderAccess, TvxObject)
 public:
  TvxBaseIndexHeaderAccess(TvxBaseTransaction* transaction, int32_t partialLength, int32_t fieldCount,
                           bool markIndexDirty, bool markFileDirty, TvxBaseIndexEngine* engine);
  ~TvxBaseIndexHeaderAccess() override;
  TvxBaseIndexHeaderAccess(const TvxBaseIndexHeaderAccess&) = delete;
  TvxBaseIndexHeaderAccess& operator=(const TvxBaseIndexHeaderAccess&) = delete;

  virtual int32_t GetRoot() = 0;  // -1 for an empty index
  virtual void SetRoot(int32_t block) = 0;
  virtual int32_t GetNodeCount() = 0;
  virtual void SetNodeCount(int32_t count) = 0;
  virtual int32_t GetKeyCount() = 0;
  virtual void SetKeyCount(int32_t count) = 0;
  virtual uint64_t GetHeaderLSN() = 0;
  // Gives back every image the access holds and serves `transaction` from
  // now on, with the same limits and flags (an access kept from one
  // operation for the next; null between operations).
  virtual void ReuseFor(TvxBaseTransaction* transaction);

  void SetSearchLimits(int32_t fieldCount, int32_t partialLength) {
    fieldCount_ = fieldCount;
    partialLength_ = partialLength;
  }
  int32_t GetFieldCount() const { return fieldCount_; }
  int32_t GetPartialLength() const { return partialLength_; }
  TvxBaseTransaction* GetTransaction() const { return transaction_; }
  bool GetMarkIndexDirty() const { return markIndexDirty_; }
  int32_t GetOwnerID() const { return ownerID_; }
  TvxBaseIndexEngine* GetIndexEngine() const { return engine_; }
  // The file header access of the index's file, opened on first use.
  TvxBaseFileHeaderAccess* FileHeader();

 protected:
  TvxBaseTransaction* transaction_;
  bool markFileDirty_;
  bool markIndexDirty_;
  int32_t ownerID_;
  TvxBaseIndexEngine* engine_;
  std::unique_ptr<TvxBaseFileHeaderAccess> fileHeader_;
  int32_t fieldCount_;
  int32_t partialLength_;
};
using TvxIndexHeaderAccessClass = TvxBaseIndexHeaderAccess* (*)(TvxBaseTransaction*, int32_t, int32_t, bool, bool,
                                                                 TvxBaseIndexEngine*);

// ---- index path -------------------------------------------------------------
class TvxBaseIndexPath : public TvxObject {
  VX_CLASS_INFO(TvxBaseIndexPath, TvxObject)
 public:
  explicit TvxBaseIndexPath(TvxBaseIndexEngine* engine);
  ~TvxBaseIndexPath() override;
  TvxBaseIndexPath(const TvxBaseIndexPath&) = delete;
  TvxBaseIndexPath& operator=(const TvxBaseIndexPath&) = delete;

  // From a path over the same engine; anything else raises 12289.
  virtual void Assign(const TvxBaseIndexPath& source);
  virtual void Clear();
  void SetToEnd();
  void SetToBegin();
  void SetToCrackBefore();
  void SetToCrackAfter();
  void MarkDeleted();
  // Builds the key of `record`; 0, or the key engine's error (9986 counts as
  // success without a valid key).
  int32_t SetToRecord(const void* record, int64_t refNr);
  bool IsOnRecord() const { return position_ == bpOnRecord; }
  bool IsOnCrack() const { return position_ == bpGapBefore || position_ == bpGapAfter; }
  bool IsAtEnd() const { return position_ == bpEnd; }
  bool IsAtBegin() const { return position_ == bpBeginning; }
  bool IsDeleted() const { return deleted_; }
  int32_t CheckPosition() const;
  int32_t GetBookmark(void* buffer, int32_t size) const;
  int32_t CheckBookmark(const void* bookmark, int32_t size) const;
  int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size, int8_t& result) const;
  int32_t SetToBookmark(const void* bookmark, int32_t size);
  int32_t BookmarkToVariant(const void* bookmark, int32_t size, TvxVariant& value) const;
  int32_t GetBookmarkSize() const { return handler_->GetBookmarkSize(); }
  // A new path of the same class over the same engine, assigned from this one.
  std::unique_ptr<TvxBaseIndexPath> Clone() const;
  // Gives back a block the path keeps pinned between steps (K2 of the
  // buffer manager's kept blocks); the base keeps none.
  virtual void ForgetKept() noexcept {}

  TvxBaseIndexEngine* GetEngine() const { return engine_; }
  // The engine whose own path class made this path (set by that class's
  // constructor; null for a plain path): an engine knows its paths by it
  // without a type test.
  const TvxBaseIndexEngine* GetMadeBy() const { return madeBy_; }
  int64_t GetRefNr() const { return refNr_; }
  void SetRefNr(int64_t refNr) { refNr_ = refNr; }
  bool GetKeyValid() const { return keyValid_; }
  void SetKeyValid(bool valid) { keyValid_ = valid; }
  uint8_t* GetKey() const { return key_; }
  uint8_t GetPosition() const { return position_; }
  void SetPosition(uint8_t position) { position_ = position; }
  void SetDeleted(bool deleted) { deleted_ = deleted; }

 protected:
  TvxBaseIndexEngine* engine_;
  const TvxBaseIndexEngine* madeBy_ = nullptr;
  TvxBookmarkHandler* handler_;
  int64_t refNr_ = 0;
  bool keyValid_ = false;
  uint8_t* key_ = nullptr;
  uint8_t position_ = bpNone;
  bool deleted_ = false;
};

// ---- bulk builders ----------------------------------------------------------
// A sorted load of an empty index fed entry by entry, each after the one
// before in the index's order and one an insert would accept (the caller
// checks both): the bulk builder's keys while they come in order, written
// into the index as they come instead of gathered and sorted.
class TvxSortedStream {
 public:
  virtual ~TvxSortedStream() = default;
  // The next entry: its key (the key engine's GetKeyLength() bytes) and reference number.
  virtual void ssAdd(TvxBaseTransaction* transaction, const void* key, int64_t refNr) = 0;
  // The index made of every entry taken; false, with nothing changed, when
  // the index is no longer empty (the entries are then still the stream's).
  virtual bool ssFinish(TvxBaseTransaction* transaction) = 0;
  // Every entry taken handed to `entry` in the order it came, and the index
  // left empty as the stream found it. A stream that goes without its end
  // or this leaves the index so as well.
  using TEntry = std::function<void(const uint8_t* key, int64_t refNr)>;
  virtual void ssTakeBack(TvxBaseTransaction* transaction, const TEntry& entry) = 0;
};

class TvxBaseBulkBuilder : public TvxObject {
  VX_CLASS_INFO(TvxBaseBulkBuilder, TvxObject)
 public:
  virtual int32_t AddRecord(int64_t refNr, const void* record, TvxBaseTransaction* transaction) = 0;
  virtual int32_t Finish(TvxBaseTransaction* transaction) = 0;
  // About `records` more records will be added: room for them may be made.
  virtual void Expect(size_t records) { (void)records; }
  // `count` records lying `stride` bytes apart, stored under `refs`: as
  // AddRecord for each in turn (the first refusal's code).
  virtual int32_t AddRecords(const uint64_t* refs, const uint8_t* records, size_t count, size_t stride,
                             TvxBaseTransaction* transaction);
};

class TvxBulkBuilderHub : public TvxBaseBulkBuilder {
  VX_CLASS_INFO(TvxBulkBuilderHub, TvxBaseBulkBuilder)
 public:
  TvxBulkBuilderHub(const std::vector<TvxBaseIndexEngine*>& engines, TvxBaseTransaction* transaction);
  int32_t AddRecord(int64_t refNr, const void* record, TvxBaseTransaction* transaction) override;
  int32_t Finish(TvxBaseTransaction* transaction) override;
  void Expect(size_t records) override;
  int32_t AddRecords(const uint64_t* refs, const uint8_t* records, size_t count, size_t stride,
                     TvxBaseTransaction* transaction) override;

 private:
  std::vector<std::unique_ptr<TvxBaseBulkBuilder>> builders_;
};

class TvxBaseIndexBulkBuilder : public TvxBaseBulkBuilder {
  VX_CLASS_INFO(TvxBaseIndexBulkBuilder, TvxBaseBulkBuilder)
 public:
  // Opens the index header for writing once, so that its block joins the transaction.
  TvxBaseIndexBulkBuilder(TvxBaseIndexEngine* engine, TvxBaseTransaction* transaction);

 protected:
  TvxBaseIndexEngine* engine_;
  TvxBaseKeyEngine* keyEngine_;
};

// Gathers the keys of the records it is given and inserts them in the
// index's order - sorted by key, equal keys by reference number where the
// entries carry one, else in the order they came - a batch at a time
// (`vxBulkBuilderBatchBytes` of keys, and at Finish), so that each insert
// finds its place next to the one before. The result is the one of
// inserting the records one by one: the same keys, and on refused keys the
// same report - the refused record that came first - with the transaction
// marked corrupt.
// Keys that come in the index's order into an empty index go straight into
// it through the engine's sorted stream (ieOpenSortedStream), none
// gathered: each key is checked against the one before, and at the first
// that does not follow it (or one the index would refuse) the stream hands
// its keys back to be gathered, and the builder goes on as above.
class TvxDefaultIndexBulkBuilder : public TvxBaseIndexBulkBuilder {
  VX_CLASS_INFO(TvxDefaultIndexBulkBuilder, TvxBaseIndexBulkBuilder)
 public:
  TvxDefaultIndexBulkBuilder(TvxBaseIndexEngine* engine, TvxBaseTransaction* transaction);
  ~TvxDefaultIndexBulkBuilder() override;
  int32_t AddRecord(int64_t refNr, const void* record, TvxBaseTransaction* transaction) override;
  int32_t Finish(TvxBaseTransaction* transaction) override;
  // Room for the keys of that many records, up to one batch.
  void Expect(size_t records) override;
  // The reference index's key is the reference number as the key engine
  // stores it: gathered without a key engine call per record, eight bytes
  // each (refs_), and loaded from there when they ascend. Other keys are
  // built where they are gathered (no copy of each).
  int32_t AddRecords(const uint64_t* refs, const uint8_t* records, size_t count, size_t stride,
                     TvxBaseTransaction* transaction) override;

 private:
  // Inserts the gathered keys in order and forgets them; a refused key's report.
  int32_t dbbInsertGathered(TvxBaseTransaction* transaction);
  // The gathered keys of a reference key index (refs_): loaded at once when
  // they ascend, else widened to entries of key and reference number and
  // inserted as dbbInsertGathered inserts them.
  int32_t dbbInsertRefs(TvxBaseTransaction* transaction);
  // The `count` gathered keys of an index whose equal keys stand in
  // reference order, their reference numbers ascending as they came: each
  // run of vxBulkBuilderRunEntries keys sorted where it lies, the runs
  // merged as the index takes them (as dbbInsertGathered inserts).
  int32_t dbbInsertRuns(TvxBaseTransaction* transaction, size_t count);
  // A gathered entry in the sort: its key's order word and its place. Twelve
  // bytes, not sixteen: the sort holds two arrays of them, fresh memory
  // that a large load touches first.
#pragma pack(push, 4)
  struct TEntry {
    uint64_t Word;
    uint32_t Index;
  };
#pragma pack(pop)
  static_assert(sizeof(TEntry) == 12);

  // The gathered keys at `base` into the index in the order of the sorted
  // entries `order` (`count` of them; nil: as they were gathered): loaded at
  // once where the index allows it and no entry `clash`es with the one
  // before it, else inserted one by one. Answers the first refusal's code.
  int32_t dbbLoadInOrder(TvxBaseTransaction* transaction, const uint8_t* base, const TEntry* order, size_t count,
                         bool clash);

  // Room for `bytes` gathered bytes.
  void dbbReserve(size_t bytes);
  // Hands the records from `next` on to the stream while their keys follow
  // the one before; `next` is left at the first that does not, the stream
  // then given up (dbbLeaveStream). A key engine's refusal's code.
  int32_t dbbStream(const uint64_t* refs, const uint8_t* records, size_t count, size_t stride, size_t& next,
                    TvxBaseTransaction* transaction);
  // The stream's keys gathered, the stream gone.
  int32_t dbbLeaveStream(TvxBaseTransaction* transaction);
  // Gathers a key and its reference number (eight bytes alone with refs_).
  void dbbGather(const void* key, int64_t refNr);

  void* key_ = nullptr;
  size_t stride_;               // one gathered entry: the key, then the reference number
  // The gathered entries, in the order they came: engine memory, whose
  // large blocks come back from the allocator's cache with their pages, so
  // batches and builders that follow each other touch no new pages.
  uint8_t* keys_ = nullptr;
  size_t used_ = 0;             // bytes gathered
  size_t room_ = 0;             // bytes of keys_
  TvxKeyOrderWords words_;      // of the index's keys
  // A reference key index: keys_ holds the reference numbers' keys alone,
  // eight bytes each, in the order they came.
  bool refs_ = false;
  // While the keys come in order: the index's stream, and the key it took last.
  std::unique_ptr<TvxSortedStream> stream_;
  std::vector<uint8_t> last_;
  int64_t lastRef_ = 0;
  uint64_t lastWord_ = 0;
  bool streamed_ = false;  // the stream took a key
  size_t expected_ = 0;    // records announced (Expect): the room gathered when the stream is left
};
constexpr size_t vxBulkBuilderBatchBytes = 32u << 20;
// Keys the bulk builder sorts together where it sorts in runs (each run's
// entries, its spare and the room its keys move through stay in the cache
// and serve every run; the keys are moved into their order where they lie)
// and merges them as the load takes them.
constexpr size_t vxBulkBuilderRunEntries = size_t{1} << 16;

// ---- navigation arguments ---------------------------------------------------
// A bound of a range: active start sought with action 1 (2 exclusive), an
// active end with 4 (5 exclusive).
struct TvxIndexRange {
  const void* Key = nullptr;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;
  bool Exclusive = false;
  bool Active = false;
};
// Key callback: 0 go on, 1 skip the key, 2 stop. Record callback: 1 stop.
// A run of index entries as one leaf holds them, in the walk's order: entry
// i at First + i * Stride (Stride negative for a backward walk), its key
// at the entry's start, its reference number at RefOffset inside it (-1:
// the key is the reference number, as with the reference key engine).
struct TvxIndexEntryRun {
  const uint8_t* First = nullptr;
  ptrdiff_t Stride = 0;
  size_t Count = 0;
  int32_t RefOffset = -1;
};
// Takes the first entries of a run, answering how many it took: fewer than
// the run's count stops the walk.
using TvxIndexRunCallback = std::function<size_t(const TvxIndexEntryRun& run)>;
using TvxIndexKeyCallback = int32_t (*)(void* context, const void* key, int64_t refNr);
using TvxIndexRecordCallback = int32_t (*)(void* context, const void* record, int64_t refNr);

// ---- indices engine -----------------------------------------------------------
class TvxBaseIndicesEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseIndicesEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the descriptor: section-may-exist flag, the
  // table-creating transaction or null, the record engine, the block accesses.
  using TClass = TvxSubEngineClass<TvxBaseIndicesEngine, TvxBaseIndicesDescriptor, bool, TvxBaseTransaction*,
                                   TvxBaseRecordEngine*, const TvxBlockAccessArray&>;
  using TKindException = EvxBaseIndicesEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseIndicesEngine)
 public:
  // Creates one index engine per index descriptor and the key buffers.
  TvxBaseIndicesEngine(TvxBaseIndicesDescriptor* descriptor, bool, TvxBaseTransaction*, TvxBaseRecordEngine* records,
                       const TvxBlockAccessArray& accesses);
  ~TvxBaseIndicesEngine() override;

  // Inherited check, then CheckIndicesDescriptor on the table's indices descriptor.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  // Every index descriptor is checked by the index engine class it names.
  static void CheckDescriptor(TvxBaseIndicesDescriptor* descriptor);
  // The class registered under the descriptor's engine name checks it
  // (15503 with "indices" when none).
  static void CheckIndicesDescriptor(TvxBaseIndicesDescriptor* descriptor);
  // Null without an indices descriptor; the caller owns the engine.
  static TvxBaseIndicesEngine* FromDictionary(TvxBaseTableDescriptor* table, bool sectionMayExist,
                                              TvxBaseTransaction* transaction, TvxBaseRecordEngine* records,
                                              const TvxBlockAccessArray& accesses);

  virtual void AddIndexHeader(TvxBaseTransaction*, int32_t) {}
  virtual void RemoveIndexHeader(TvxBaseTransaction*, int32_t) {}
  // What the engine keeps in memory of index n's header values goes (the
  // files are not touched); the base keeps nothing.
  virtual void ForgetIndexHeader(int32_t) {}
  // The header-access class of OpenIndexHeader; the base has none (12289).
  virtual TvxIndexHeaderAccessClass HeaderAccessClass() const;
  // The root of `index` as a reading operation of `transaction` finds it,
  // read from the block of the index's header values that `kept` holds
  // (K1 of the buffer manager's kept blocks, the index engine its owner):
  // the block is read and kept when `kept` does not confirm it. False when
  // the engine keeps no such block (the base) or does not know it yet: the
  // caller opens the index header. Never for a snapshot or a change.
  virtual bool ieKeptRoot(TvxBaseTransaction* transaction, TvxBaseIndexEngine* index, TvxKeptBlock& kept,
                          int32_t& root);
  // Null without indexes; the index's own builder with one; a hub with more.
  std::unique_ptr<TvxBaseBulkBuilder> CreateBulkBuilder(TvxBaseTransaction* transaction);

  int32_t RecordInsert(TvxBaseTransaction* transaction, const void* record, TvxBaseIndexPath* path, int64_t refNr);
  int32_t RecordDelete(TvxBaseTransaction* transaction, const void* record, TvxBaseIndexPath* path, int64_t refNr);
  int32_t RecordModify(TvxBaseTransaction* transaction, const void* oldRecord, TvxBaseIndexPath* path,
                       const void* newRecord, int64_t newRefNr, int64_t oldRefNr);
  // The descriptor holds the new index as its last one (15425 otherwise).
  void AddIndex(TvxBaseTransaction* transaction, int32_t indexNumber);
  // The descriptor has already lost the index (15425 otherwise).
  void DropIndex(TvxBaseTransaction* transaction, int32_t indexNumber);
  // The last index, whose AddIndex ran in a transaction level that was
  // rolled back (the level took its header values and nodes back), leaves
  // the engine without a write; the descriptor has already lost it (15425
  // otherwise, as DropIndex).
  void ForgetAddedIndex(int32_t indexNumber);

  int32_t IndexCount() const { return static_cast<int32_t>(indexes_.size()); }
  TvxBaseIndexEngine* Index(int32_t n) const { return indexes_[static_cast<size_t>(n)].get(); }
  int32_t BlockAccessCount() const { return static_cast<int32_t>(accesses_.size()); }
  TvxBlockAccess* BlockAccess(int32_t n) const { return accesses_[static_cast<size_t>(n)]; }
  TvxBaseIndicesDescriptor* GetDescriptor() const { return descriptor_; }
  TvxBaseRecordEngine* GetRecordEngine() const { return records_; }
  // The records' reader for iteration, record numbers with filters and key
  // rebuilding (see IvxIndexRecordSource); may be null.
  IvxIndexRecordSource* GetRecordSource() const { return recordSource_; }
  void SetRecordSource(IvxIndexRecordSource* source) { recordSource_ = source; }

 protected:
  void ieCreateIndex(TvxIndexDescriptor* descriptor);
  void ieAllocKeys();
  void ieFreeKeys() noexcept;

  TvxBaseIndicesDescriptor* descriptor_;
  TvxBlockAccessArray accesses_;
  std::vector<std::unique_ptr<TvxBaseIndexEngine>> indexes_;
  TvxBaseRecordEngine* records_;
  IvxIndexRecordSource* recordSource_ = nullptr;
  bool keysAllocated_ = false;
  std::vector<void*> newKeys_;
  std::vector<bool> newPresent_;
  std::vector<void*> oldKeys_;
  std::vector<bool> oldPresent_;
  std::vector<bool> changed_;
  // I233: per index, the key engine and the record parts its keys are
  // built from (Engine null: not listed, the keys are compared).
  struct TKeyReads {
    TvxBaseKeyEngine* Engine = nullptr;
    std::vector<TvxKeyRecordRead> Parts;
  };
  std::vector<TKeyReads> keyReads_;
};

// ---- index engine -------------------------------------------------------------
// Keys a transaction keeps back in memory for an index (the full-text
// engine's main-index token keys) until the index is used in that
// transaction or the transaction commits. The index engine settles them at
// the start of each of its operations (ieSettle), so that every operation
// in the transaction finds them written.
class IvxDeferredIndexKeys {
 public:
  virtual ~IvxDeferredIndexKeys() = default;
  // Writes what `transaction` keeps back for the index into it.
  virtual void Settle(TvxBaseTransaction* transaction) = 0;
};

// The key count an index's nested inserts keep pending for one transaction
// (I5), told of that transaction's level ends as its work.
class TvxPendingKeyCount final : public TvxPendingCount {
 public:
  explicit TvxPendingKeyCount(TvxBaseIndexEngine* engine) : engine_(engine) {}
  ~TvxPendingKeyCount() = default;
  // Counts `delta` keys on the current level of `transaction` (pcAdd).
  bool pkcAdd(TvxBaseTransaction* transaction, int32_t delta);
  // What `transaction` keeps pending (0 for every other one).
  int32_t pkcOf(const TvxBaseTransaction* transaction) const { return static_cast<int32_t>(pcOf(transaction)); }

 private:
  // I5: the header takes the sum.
  void pcWrite(TvxBaseTransaction* transaction, int64_t pending) override;
  TvxBaseIndexEngine* engine_;
};

// The owner of the leaves its paths keep (K2): they are given back when the
// engine goes.
class TvxBaseIndexEngine : public TvxBaseSubEngine, public TvxKeptBlockOwner {
  VX_CLASS_INFO(TvxBaseIndexEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the index descriptor: the indices engine and the key engine.
  using TClass = TvxSubEngineClass<TvxBaseIndexEngine, TvxIndexDescriptor, TvxBaseIndicesEngine*, TvxBaseKeyEngine*>;
  using TKindException = EvxBaseIndexEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseIndexEngine)
 public:
  // Takes over the key engine; without one, makes it from the descriptor's
  // key descriptor.
  TvxBaseIndexEngine(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine* indices, TvxBaseKeyEngine* keys);
  ~TvxBaseIndexEngine() override;

  // Lets the key engine class check the key descriptor.
  static void CheckDescriptor(TvxIndexDescriptor* descriptor);
  // The class named by the descriptor checks it (15503 with "index").
  static void CheckIndexDescriptor(TvxIndexDescriptor* descriptor);
  // The engine registered under the descriptor's index engine name (15503 with "index").
  static TvxBaseIndexEngine* FromDescriptor(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine* indices,
                                            TvxBaseKeyEngine* keys);

  // A header access of the indices engine's class; the caller owns it.
  std::unique_ptr<TvxBaseIndexHeaderAccess> OpenIndexHeader(TvxBaseTransaction* transaction, bool markFileDirty,
                                                            int32_t partialLength, int32_t fieldCount,
                                                            bool markIndexDirty);
  virtual std::unique_ptr<TvxBaseIndexPath> CreatePath();
  virtual void RefreshPath(TvxBaseTransaction* transaction, TvxBaseIndexPath* path) = 0;
  virtual std::unique_ptr<TvxBaseBulkBuilder> CreateBulkBuilder(TvxBaseTransaction* transaction);
  // The i-th entry of a sorted load: points `key` at its key (valid until
  // the next call) and answers its reference number.
  using TvxSortedEntry = std::function<int64_t(size_t i, const uint8_t*& key)>;
  // The sorted load of the bulk builder: fills an empty index with `count`
  // entries in the index's order and free of refused keys, each asked of
  // `entry` once, in order. False, with nothing changed, when the index is
  // not empty or the engine has no such load (the base); the builder
  // inserts the keys one by one then.
  virtual bool ieLoadSorted(TvxBaseTransaction* transaction, size_t count, const TvxSortedEntry& entry);
  // The sorted load of a reference key index (the sequential index): the
  // `count` keys at `keys`, eight bytes each as the reference key engine
  // stores them, ascending; the same answer and conditions as ieLoadSorted.
  virtual bool ieLoadSortedRefs(TvxBaseTransaction* transaction, size_t count, const uint8_t* keys);
  // Entries `next` .. `next + n - 1` of a sorted load written straight
  // into their node: entry `next + k` puts its key's GetKeyLength() bytes
  // at `entries + k * stride` and its reference number, as eight bytes
  // little-endian, at `entries + k * stride + refAt`.
  using TvxSortedRun = std::function<void(size_t next, size_t n, uint8_t* entries, size_t stride, size_t refAt)>;
  // As ieLoadSorted, the entries asked of `run` a node's run at a time; the
  // same answer and conditions, and false as well where the engine's
  // entries carry no reference number (the caller then takes ieLoadSorted).
  virtual bool ieLoadSortedRuns(TvxBaseTransaction* transaction, size_t count, const TvxSortedRun& run);
  // The sorted load fed as the entries come (TvxSortedStream): null where
  // the index is not empty or the engine has no such load (the base).
  virtual std::unique_ptr<TvxSortedStream> ieOpenSortedStream(TvxBaseTransaction* transaction);
  virtual void DropIndex(TvxBaseTransaction* transaction) = 0;
  virtual bool KeyDelete(TvxBaseTransaction* transaction, const void* key, TvxBaseIndexPath* path, int64_t refNr) = 0;
  virtual bool KeyInsert(TvxBaseTransaction* transaction, const void* key, TvxBaseIndexPath* path, int64_t refNr) = 0;
  virtual bool SetToKey(TvxBaseTransaction* transaction, const void* key, TvxBaseFilterEngine* keyFilter,
                        uint8_t action, TvxBaseIndexPath* path, int64_t refNr, int32_t partialLength,
                        int32_t fieldCount) = 0;
  virtual bool GetNext(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter) = 0;
  virtual bool GetPrior(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter) = 0;
  virtual int32_t GetKeyCount(TvxBaseTransaction* transaction) = 0;
  virtual void IterateForward(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter,
                              TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                              const TvxIndexRange& rangeStart, void* context, TvxIndexRecordCallback recordCallback,
                              TvxIndexKeyCallback keyCallback, void* recordBuffer) = 0;
  virtual void IterateBackward(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter,
                               TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                               const TvxIndexRange& rangeStart, void* context, TvxIndexRecordCallback recordCallback,
                               TvxIndexKeyCallback keyCallback, void* recordBuffer) = 0;
  // The whole index, without range or filter, handed to `run` a leaf's
  // entries at a time, in order (backward from the last entry when not
  // `forward`): the entries a forward (backward) iteration's key callback
  // would see, read straight from the pinned leaves. The path is left at
  // the end (beginning), or where `run` stops the walk on the last entry
  // it took (in the crack before the run's first entry when it took none),
  // so that the next step reads the first entry not taken. False, with nothing read, where the engine has no such walk (the
  // base): the caller iterates.
  virtual bool ieWalkRuns(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, bool forward,
                          const TvxIndexRunCallback& run);
  // The probe of a nested loop: the entries whose keys equal `key` (a key
  // of the key engine, never the path's own buffer) in its first
  // `fieldCount` key fields (0: the whole key), in order, handed to `run` a
  // leaf's entries at a time (taking fewer than a run holds ends the
  // probe): the entries a forward iteration over the inclusive range from
  // `key` to `key` over those fields would hand its key callback, without
  // a range set. The path is left on the last entry handed over (else
  // where the search ended). False, with nothing read, where the engine
  // has no such probe (the base): the caller sets the range and iterates.
  virtual bool ieProbeRuns(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, const void* key,
                           int32_t fieldCount, const TvxIndexRunCallback& run);
  virtual int32_t RecNoGet(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, bool fromEnd, int32_t& number,
                           TvxBaseFilterEngine* keyFilter, TvxBaseFilterEngine* recordFilter,
                           const TvxIndexRange& rangeEnd, const TvxIndexRange& rangeStart) = 0;
  virtual int32_t RecNoSet(TvxBaseTransaction* transaction, int32_t number, TvxBaseFilterEngine* keyFilter,
                           TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                           const TvxIndexRange& rangeStart, TvxBaseIndexPath* path, bool fromEnd) = 0;
  virtual int32_t EstimateRangeCount(TvxBaseTransaction* transaction, const TvxIndexRange& rangeStart, bool reversed,
                                     int32_t& count, const TvxIndexRange& rangeEnd) = 0;
  // Leaves the six-line text as the pending error of 9729 and answers 9729 (I1).
  int32_t ReportKeyViolation(int32_t op, const void* key, int64_t refNr);

  TvxBaseIndicesEngine* GetIndicesEngine() const { return indices_; }
  TvxBaseKeyEngine* GetKeyEngine() const { return keyEngine_.get(); }
  TvxBookmarkHandler* GetBookmarkHandler() const { return bookmarks_.get(); }
  TvxBlockAccess* GetBlockAccess() const { return access_; }
  int32_t GetIndexNumber() const { return indexNumber_; }
  void SetIndexNumber(int32_t n);
  const std::string& GetIndexName() const { return indexName_; }
  bool GetDuplicates() const { return duplicates_; }
  bool GetDuplicatesOnlyNull() const { return duplicatesOnlyNull_; }
  bool GetRefKey() const { return refKey_; }
  // The keeper of keys held back for this index (owned; null: none). It is
  // set once, while other threads may already use the engine.
  IvxDeferredIndexKeys* ieGetDeferredKeys() const { return deferred_.load(std::memory_order_acquire); }
  void ieSetDeferredKeys(std::unique_ptr<IvxDeferredIndexKeys> keys) {
    deferredOwned_ = std::move(keys);
    deferred_.store(deferredOwned_.get(), std::memory_order_release);
  }
  // The key count kept pending for transactions (I5).
  TvxPendingKeyCount& iePendingKeys() { return pendingKeys_; }
  // The header's root changed: whatever the engine remembers of its nodes
  // between operations may be stale (default: nothing kept).
  virtual void ieRootChanged() {}

 protected:
  virtual std::unique_ptr<TvxBaseIndexPath> ieNewPath() = 0;
  // Every operation of an engine starts here: the keys `transaction` keeps
  // back are written first.
  void ieSettle(TvxBaseTransaction* transaction) {
    if (!transaction) return;
    if (IvxDeferredIndexKeys* keys = deferred_.load(std::memory_order_acquire)) keys->Settle(transaction);
  }

  TvxBaseIndicesEngine* indices_;
  std::unique_ptr<TvxBaseKeyEngine> keyEngine_;
  std::unique_ptr<TvxBookmarkHandler> bookmarks_;
  TvxBlockAccess* access_;
  int32_t indexNumber_;
  std::string indexName_;
  bool duplicates_ = false;
  bool duplicatesOnlyNull_ = false;
  bool refKey_ = false;
  std::unique_ptr<IvxDeferredIndexKeys> deferredOwned_;
  std::atomic<IvxDeferredIndexKeys*> deferred_{nullptr};
  TvxPendingKeyCount pendingKeys_{this};
};

// The index block `block` for the transaction (I3); when fetched for
// writing its 64-bit node stamp at offset 16 goes up by 1.
uint8_t* vxReadIndexBlock(TvxBaseTransaction* transaction, TvxBlockAccess* access, int32_t ownerID,
                          TvxReleaseHandle& release, uint32_t block, bool forWrite);
// The same for writing through `patch` (buffer manager invariant 14): the
// stamp is kept before it goes up.
uint8_t* vxReadIndexBlockForPatch(TvxBaseTransaction* transaction, TvxBlockAccess* access, int32_t ownerID,
                                  TvxReleaseHandle& release, uint32_t block, TvxBlockPatch& patch);

void vxsrIndexEngineBaseInit();
void vxsrIndexEngineBaseFini();
