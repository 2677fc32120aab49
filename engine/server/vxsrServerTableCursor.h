// The server table cursor: the local engine's cursor on one stored table.
// Every record read and change of a client, of the SQL engine's table
// proxies and of the background tasks runs through it. It implements the
// own operations (sbc*) that the server base cursor's template methods call
// (vxsrServerBaseCursor.h) over the table's sub-engines, its lock container
// and the transaction of its context.
//
// Invariants:
//  TC1. The table's data is touched only between sbcBeginAccess and
//       sbcEndAccess. Outside a transaction a shared cursor holds the root
//       table's commit portal for reading for that time (a committing
//       transaction holds it for writing); sbcEndAccess leaves it exactly
//       when sbcBeginAccess entered it.
//  TC2. Inside a transaction the cursor uses the table only through a
//       granted transaction-level link of the transaction's link map; a
//       write needs an exclusive link. The link found in the map is used
//       again only while the map is unchanged (the transaction's link
//       stamp, which every entry that enters or leaves changes, and which
//       no other transaction ever has), so a link that a rollback or a
//       conversion freed is never used.
//  TC3. A record change (insert, modify, delete, batch, copy, delete many)
//       runs in a transaction level of its own: a nested level inside the
//       user's transaction, a new implicit transaction outside. A failure
//       rolls that level back, which undoes the record, every index key,
//       the auto-increment counter and the record revision together; no
//       index key of a failed change can reach a commit. Only when the
//       rollback itself fails is the user's level marked corrupt (15443).
//  TC4. The cursor's lock key is (2147483647 << 32) | its cursor number, a
//       32-bit number unique among the live cursors of the process; the
//       content lock of a shared writer is the record lock of that key.
//  TC5. A record lock newly granted by an operation that then fails is
//       released before the operation answers; a lock held before the call
//       stays.
//  TC6. The three key buffers (search key, range start, range end) belong
//       to the current index's key engine: allocated when the index becomes
//       current, returned when it changes or the cursor goes.
//  TC7. Every count, offset and length read from a caller's batch stream
//       is checked against the stream's size before use (9986).
//  TC8. An asynchronous record count runs on a thread of its own that holds
//       the session's lock from before its start is reported until its
//       status is final; the cursor's path and filters are put back when
//       it ends. The task is running from its creation until its thread
//       lets go of the cursor; freeing the task or the cursor cancels a
//       running count and waits for its end, so neither is used after it
//       is gone.
//  TC9. A walk keeps the data block of its current record pinned between
//       steps (walk_, W1/W2 of the record engine base): a sequential walk
//       (no current index) the block it steps in, an index walk the block
//       of the record it read last; an index walk's path likewise keeps
//       its leaf (K1/K2 of the buffer manager's kept blocks). Both are used
//       only inside the access bracket and only while the buffer manager
//       confirms them as a hit would, so every change, commit, rollback or
//       restructure of the table in between is seen exactly as without
//       them. The walk's block is given back when the index is switched,
//       an index path's blocks when the path goes (a path parked at a
//       switch keeps them, TC100), and both when the cursor leaves its
//       table.
// TC10. A batch read block by block (sbcFillBatch over RecordWalkMany)
//       hands out what as many sbcRecordGetNext calls would: the same
//       records in the same order, the path left on the last one, or at
//       the end with 8706 ending the batch when the records ran out.
// TC11. An index add whose level fails (a unique index over equal keys, a
//       full disk during its build, a failed commit of the level) leaves
//       the definition and the indices engine in memory as the rolled-back
//       level left the files: without the index (tcWithdrawAddedIndex).
// TC120. A modify or delete made while the caller has declared that it
//       rolls back the level around its changes on every failure
//       (tcSetCallerRollsBack: an SQL data change in the cursor's own
//       context, D7 of vxsqlDataManip.h) runs without a level of its own,
//       and only inside a transaction of the cursor's context that no
//       extender watches, on a table without referential-integrity and
//       full-text engines (whose failures mark the level they ran in): that rollback undoes the record, its keys and
//       revision together as TC3's level would, and no failed change
//       reaches a commit. Every other change keeps TC3.
// TC130. A record read by tcGotoRefNr inside a transaction leaves its image
//       with the reference, the transaction and the root table's change
//       stamp read before the read (R110 of vxsrServerTable.h). A change of
//       that record (tcChangeCurrentRecord) takes the image in place of
//       reading the record again only when, once its record lock is held
//       and before its own write access, the stamp is still the one noted
//       and the transaction the same: no write and no end of a transaction
//       or level touched the table in between, and the lock keeps other
//       writers off the record from then on. The filters are applied to it
//       as to a record read again.
// TC620. A read of a record for a change next (tcGotoRefNr with
//       `forChange`, inside a transaction) keeps its data block held for
//       that change (the record engine's RecordGetHeld; invariant 616 of
//       the buffer manager) with TC130's image. The change writes the
//       record through the hold (RecordModifyHeld) only when TC130's image
//       serves it, so the hold names the same record and transaction; the
//       record engine and the buffer manager decide whether it still
//       serves. The hold is given back at the end of every change (one
//       refused before it runs included), at the next read by reference,
//       by tcForgetHeld and before the cursor goes (618), so its pin never
//       outlives the cursor's table or transaction.
// TC320. A change of a record (tcChangeCurrentRecord) takes no record lock
//       when its cursor is shared, no referential-integrity or full-text
//       engine and no extender watches it, and the table's lock container
//       answers that the cursor's transaction owns the table and would
//       grant the lock as a new one (L320 of vxsrTableLockContainer.h):
//       then no other transaction can lock or change the record until
//       that transaction ends, and nothing of the session runs beside the
//       change. Nothing is released at its end (TC5 keeps a lock held
//       before the call, and there was none); TC130's image serves as under
//       the lock.
// TC321. A link of the cursor's transaction that is granted stays granted
//       until the transaction lets it go, and letting it go changes the
//       transaction's link stamp (other threads grant only waiting links and
//       pending upgrades, while the transaction's own thread waits for that
//       grant; nothing fails a granted one). So the grant the cursor saw
//       under the table's lock-queue padlock serves its next accesses
//       without the padlock for as long as the stamp is the one noted.
// TC132. A reference check's probe (tcProbeKey) answers "found" without
//       looking at the table only for a key it found there before, by the
//       same bytes, under the same index and field count, for the same
//       reader (the cursor's transaction, or none) and while the root
//       table's change stamp is the one it read before that earlier look
//       (R110: a write access, a record of a batch, copy or deletion of
//       many, and every end of a transaction or level linked to the table
//       give it a new value). Nothing a reader sees of the table can have
//       changed then, and the probe's own transaction is still linked to
//       the table (its link goes only with a level end, which changes the
//       stamp); a transaction whose state refuses access takes the full
//       probe. Only found keys are kept, so a missing parent is always
//       looked for.
// TC133. A shared cursor's content lock (TC4) stays idle in the table's lock
//       container from the end of one change to the start of the next
//       (L130 of vxsrTableLockContainer.h): a change that finds it still
//       idle takes it back without the container's gate, and one that
//       finds it taken away, or a change of a cursor whose lock another
//       request wanted meanwhile, goes through the container's rules as
//       every first change does. An idle lock is free to every other
//       request, so what other cursors may do between two changes is as
//       if the lock had been released; the cursor's word leaves the
//       container with the cursor (tlcReleaseAll) or when it leaves its
//       table.
// TC100. A switch of the current index parks the path and the three key
//       buffers it leaves (the path with the blocks it keeps, TC9: the
//       index's header, internal nodes and leaves, confirmed as a hit
//       would be when used again) with the index they belong to, in place of what was parked before; a
//       switch back to that index (without keeping the position) takes
//       them up again, set to the beginning and with no range, as a new
//       path and new buffers would be. The parked index is one of the
//       table's engines while it is parked: every change of the table's
//       index engines through this cursor (add, drop, a withdrawn add)
//       lets the parked path and buffers go first, and so does the cursor
//       when it goes.
// TC292. A probe of another index than the current one
//       (tcProbeIndexEntries) walks a path of that index the cursor keeps
//       for such probes alone, never the current path or a path of another
//       index: the current index, its path, range and position stay as they
//       were. The probe path is one of the table's engines' paths while it
//       is kept, and goes wherever the parked path goes (TC100): at every
//       switch of the current index, every change of the table's index
//       engines through this cursor, and with the cursor.
// TC360. Held rows (tcHoldRows) are the whole content of a temporary table
//       that nothing else has open and that nothing has been written to:
//       the table stays empty while they are held, and no step of the
//       cursor reaches the table's data, its path or its position while
//       they are: they are first written into the table (tcSettleHeld, by
//       TC384), and only the plain reads (to the beginning or the end, the
//       current, next or prior record, with no lock, filter or range) and
//       the position (told from the held rows) are answered from them.
// TC384. Held rows are written into the table at the first of three gates
//       that every step but a plain read passes before it does anything
//       else, so that no operation, whatever its entry, has to ask for it:
//       the frame of every public operation (C6 of vxsrServerBaseCursor.h;
//       the plain reads use the frame that leaves them held), the access
//       bracket (sbcBeginAccess: every touch of the table's data, TC1,
//       whoever calls), and the current path (path_ is reached only
//       through its gate, which writes them before it answers the path:
//       every read or move of the position, whoever calls). A public
//       operation with a frame of its own (the asynchronous count) writes
//       them itself.
// TC361. Writing held rows stores them as the batch insert would have
//       when they came: in their order, in a transaction of a context the
//       cursor makes for that write alone when its own context has a
//       transaction running (so no transaction of the caller can take them
//       back), committed before the operation that needed them goes on;
//       the path is then left where the held position was (the beginning,
//       the end, or the same record). A failed write leaves the cursor on
//       an empty table at its beginning, the rows dropped, and answers the
//       code.
// TC470. What the cursor reads of its table is the table's committed state,
//       and stays so, while tcLastReadKeepable answers true: the cursor's
//       last access ran in its transaction, which is no snapshot, under a
//       granted shared link of that transaction (so the transaction has not
//       written the table), and that link still stands (the transaction's
//       link stamp is the one the cursor noted then: TC321); the table is
//       no temporary table. No other transaction can change the table while
//       the link stands (R3 of vxsrServerTable.h), and the transaction
//       itself only through an exclusive link, which changes the stamp. The
//       BLOB keepers of copied results rely on it (K2 of vxsrBlobKeeper.h).
//       Every access that takes a new link notes it with the stamp it leaves.
//
// Path positions follow the index path (vxsrIndexEngineBase.h): none, at
// beginning, crack before, crack after, on record, at end; a deletion
// leaves a crack with the deleted flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxsrBlobHandlerBase.h"
#include "vxsrFulltextEngineBase.h"
#include "vxsrRecordEngineBase.h"
#include "vxsrRefIntEngineBase.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerTable.h"

class TvxServerDatabase;
class TvxServerTransactionLevelTableLink;


class TvxServerTableCursor;
class TvxServerGetRecCountTaskInfo;
// Makes the BLOB handler of a cursor whose table has a BLOB engine and BLOB
// fields, in place of the engine's own choice (the pass-through handler, or
// the caching one when `caching`, over the table's BLOB engine); tests
// install stand-ins here. Empty: the engine's own choice.
extern std::function<TvxBaseBlobHandler*(TvxServerTableCursor* cursor, bool caching)> vxTableCursorBlobHandlerFactory;

// A range bound: a key of the current key engine and how it compares.
struct TvxRangeBound {
  void* Key = nullptr;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;
  bool Exclusive = false;
  bool Active = false;
};

class TvxServerBlobSite;

// The keys a reference check's probe found in its table (TC132): a set of
// whole keys of one length, kept for one context (the table's change
// stamp, the reader, the index, the field count); a key asked for or added
// under any other context finds the set emptied first. Bounded: past
// kMaxBytes of keys it starts again empty.
class TvxProbeMemo {
 public:
  struct TContext {
    uint64_t Stamp = 0;
    const void* Reader = nullptr;
    const void* Index = nullptr;
    int32_t FieldCount = 0;
    int32_t KeyLength = 0;
    bool operator==(const TContext&) const = default;
  };
  static constexpr size_t kMaxBytes = 256 * 1024;
  // Was `key` (KeyLength bytes) added under `context`?
  bool pmHolds(const TContext& context, const uint8_t* key) const;
  void pmAdd(const TContext& context, const uint8_t* key);
  // Empties the set whatever the context.
  void pmForget() { valid_ = false; }

 private:
  size_t pmHash(const uint8_t* key) const;
  // Empties the set for `context` (in one step: the slots of earlier
  // generations count as free).
  void pmReset(const TContext& context);
  void pmPlace(const uint8_t* key);
  TContext context_;
  bool valid_ = false;
  uint32_t generation_ = 1;
  size_t count_ = 0;
  size_t mask_ = 0;             // slots - 1 (slots a power of two), 0 without slots
  std::vector<uint32_t> tags_;  // per slot: the generation that filled it
  std::vector<uint8_t> keys_;   // per slot: KeyLength bytes
};

class TvxServerTableCursor : public TvxServerBaseCursor {
  VX_CLASS_INFO(TvxServerTableCursor, TvxServerBaseCursor)
  friend class TvxServerBlobSite;
 public:
  // Share mode 0 exclusive (no locks taken), 1 shared, 2 shared with others
  // reading only. `cachingBlobs` asks for the caching BLOB handler.
  TvxServerTableCursor(TvxAbstractDatabase* database, TvxServerBaseTable* table, uint32_t timeout,
                       TvxServerOpenMode openMode, TvxServerShareMode shareMode, bool cachingBlobs);
  // A cursor on a new private temporary table made from `dictionary`
  // (exclusive, read and write); raises the server engine exception with
  // the folder's code when the table cannot be made.
  // With `resettable` the table keeps its state as created (R13 of
  // vxsrServerTable.h), so that ReopenTemporary can hand it out emptied.
  static TvxServerTableCursor* CreateTemporary(TvxServerDatabase* database, uint32_t timeout,
                                               TvxDataDictionary* dictionary, bool resettable = false);
  // Keeping a temporary table for another use: KeepTemporary holds the
  // table of a cursor CreateTemporary made (it stays when its last cursor
  // goes) and answers it; ReopenTemporary answers a new cursor on a held
  // table (as CreateTemporary's) when nothing but the hold uses it (no
  // cursor, no transaction lock), else nil; with `emptied` the table of a
  // resettable CreateTemporary is first given its state as created in one
  // step (srtResetToPristine: files, dictionary and sub-engines; nil when
  // it cannot be). ReleaseTemporary drops the hold,
  // freeing the table when nothing else uses it.
  static TvxServerRootTable* KeepTemporary(TvxServerTableCursor* cursor);
  static TvxServerTableCursor* ReopenTemporary(TvxServerDatabase* database, uint32_t timeout,
                                               TvxServerRootTable* table, bool emptied = false);
  static void ReleaseTemporary(TvxServerRootTable* table);
  // A result the caller keeps through its transaction's end: for a cursor
  // on a temporary table written by its context's running transaction, a
  // cursor on a new temporary table of the same definition with its own
  // transaction context (sbcUseOwnTransContext), holding a copy of the rows
  // (BLOBs copied) in the cursor's current order, committed in a
  // transaction of that context, on the same index; the given cursor is
  // freed. Any other cursor is answered as it is. Raises on failure (the
  // given cursor is then left as it was).
  static TvxAbstractCursor* DetachTemporary(TvxAbstractCursor* cursor);
  // TC360: keeps `count` records (the table's record length each, copied)
  // in memory as the table's content instead of storing them, the cursor
  // at the beginning. Only on a temporary table with fixed-length records
  // (no BLOB, auto-increment or revision field) that is empty, that no
  // other cursor, transaction link, filter, range, engine or extender
  // uses, and that has no default or validation to apply; false, nothing
  // held, otherwise.
  bool tcHoldRows(const void* records, int32_t count);
  bool tcHoldsRows() const { return held_ != nullptr; }
  // TC361: stores the held rows in the table (nothing to do without);
  // answers the code.
  int32_t tcSettleHeld();
  // C6 of the base cursor: tcSettleHeld (TC384).
  int32_t sbcStoreHeldContent() override;

  // Plain reads answered from held rows (TC360); every other case is the
  // base's.
  int32_t SetToBegin() override;
  int32_t SetToEnd() override;
  int32_t RecordGet(uint8_t lockType, void* record) override;
  int32_t RecordGetNext(uint8_t lockType, void* record) override;
  int32_t RecordGetPrior(uint8_t lockType, void* record) override;

  void AfterConstruction() override;
  void Shutdown() override;
  // The referential-integrity engine first (with the thread's deadline
  // suspended; a non-zero answer is the result), then the attached
  // extenders.
  int32_t esoNotifyExtenders(uint8_t action, bool before, TvxNotifyArgs args = {}) override;
  // False while a notification would reach nobody (no referential-integrity
  // engine, no extender ever attached): a frequent one builds no arguments.
  bool tcHeard() const noexcept { return refIntegrity_ || esoMayHaveExtenders(); }
  using TvxServerBaseCursor::esoNotifyExtenders;

  TvxDataDictionary* GetDataDictionary() override;
  TvxBaseTableDescriptor* GetTableDescriptor() override;
  int32_t GetTableName(std::string& name) override;
  int32_t GetRecordCountAsyncEx(uint8_t mode, TvxAbstractTaskInfo*& task) override;

  // ---- own operations: positioning and reading ----
  void sbcSetChangeCallback(TvxReleaseHandler handler) override;
  void sbcGetRootTableName(std::string& name) override;
  int32_t sbcGetPosition() override;
  // Only on a temporary table that this cursor alone has open (12289
  // otherwise): 9999 for a field number outside the fields, 10009 for a name
  // a field already has (without regard to case).
  int32_t sbcRenameField(int32_t field, const std::string& newName) override;
  int32_t sbcBeginAccess(bool write, bool noWait) override;
  void sbcEndAccess() override;
  int32_t sbcCheckTransaction() override;
  void sbcSetToBegin() override;
  int32_t sbcSetToCursor(TvxAbstractCursor* cursor) override;
  void sbcSetToEnd() override;
  int32_t sbcSetToFilter(TvxBaseFilterEngine* filter, TvxBaseFilterEngine* keyFilter, bool forward) override;
  int32_t sbcGetBookmarkSize(int32_t& size) override;
  int32_t sbcGetBookmark(void* bookmark, int32_t size) override;
  int32_t sbcCompareBookmarks(const void* b1, const void* b2, int32_t size, int8_t& result) override;
  int32_t sbcSetToBookmark(const void* bookmark, int32_t size) override;
  int32_t sbcGetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) override;
  int32_t sbcGetRecNo(int32_t& number, bool flag) override;
  int32_t sbcSetToRecNo(int32_t number, bool flag) override;
  int32_t sbcRecordGet(uint8_t lockType, void* record) override;
  int32_t sbcRecordGetNext(uint8_t lockType, void* record) override;
  int32_t sbcRecordGetPrior(uint8_t lockType, void* record) override;
  // A forward batch of plain records over the records' own order (no
  // index, filter, bookmark or BLOB) is walked a block at a time (TC10);
  // every other batch record by record.
  void sbcFillBatch(TvxMemoryStream& s, int32_t recordLimit, int32_t byteLimit, bool withBookmarks,
                    int32_t bookmarkSize, bool hasBlobs, const std::vector<int>& blobFields, bool forward) override;
  IvxFieldsSource* sbcGetKeyFieldsSource() override;
  int32_t sbcSwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) override;
  int32_t sbcGetIndexID(int32_t& indexNumber) override;
  int32_t sbcSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                      const void* key) override;
  int32_t sbcRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey, const void* key, void* record,
                             bool forward, bool firstCall) override;
  void sbcResetRange() override;
  int32_t sbcSetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsKey, const void* startKey,
                      bool startInclusive, int32_t endFieldCount, int32_t endPartialLength, bool endIsKey,
                      const void* endKey, bool endInclusive) override;
  int32_t sbcCompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey, const void* key1, bool key2IsKey,
                         const void* key2, int8_t& result) override;
  int32_t sbcCursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor, bool keepOpenMode) override;
  void sbcGetTablePassword(std::string& password) override;
  int32_t sbcGetRecordCountEx(uint8_t mode, uint32_t& count, bool countRangeOnIndex) override;
  void sbcIterateRecords(void* record, bool backward, TvxKeyCallback keyCallback, TvxRecordCallback recordCallback,
                         void* data) override;
  // The keys of the current index a leaf's entries at a time (the index
  // engine's ieWalkRuns), as sbcIterateRecords with only a key callback
  // would hand them out: false, with nothing read, when a range, key or
  // record filter is active, there is no current index or its engine has
  // no such walk.
  bool tcWalkKeyRuns(bool backward, const TvxIndexRunCallback& run);
  // The records of the current index's entries in its order, read a
  // leaf's entries at a time (tcWalkKeyRuns) into `record`, each handed to
  // `take` (false stops the walk): the records, in the order, of
  // sbcIterateRecords with only a record callback; the path moves a leaf at
  // a time, so `take` must neither change the table through this cursor
  // nor read through its position (BLOBs). False, with nothing read, where
  // tcWalkKeyRuns is refused.
  bool tcWalkRecords(bool backward, void* record, const std::function<bool(const void* record, uint64_t ref)>& take);
  // The probe of a nested loop (the index engine's ieProbeRuns): the
  // entries of the current index whose keys equal `key` (a key of its
  // engine) in its first `fieldCount` key fields (0: the whole key), in
  // order, each handed to `take` with its key and reference, and - where
  // `record` is given - with its record read into `record` (an entry whose
  // record cannot be read is passed over, as an iteration passes it);
  // `take` answers false to stop. The range is neither used nor changed.
  // False, with nothing read, where a key or record filter is active,
  // there is no current index or its engine has no such probe: the caller
  // sets the range and iterates.
  using TvxProbeTake = std::function<bool(const void* key, const void* record, uint64_t ref)>;
  bool tcProbeRuns(const void* key, int32_t fieldCount, void* record, const TvxProbeTake& take);
  // The same probe reading nothing but the number of entries: `count` gets
  // the entries of each run at once (a leaf's equal keys; false ends the
  // probe after that run).
  bool tcProbeCounts(const void* key, int32_t fieldCount, const std::function<bool(size_t entries)>& count);
  // The same probe reading no record: each run of equal entries (a leaf's)
  // handed to `run` whole, which answers how many it took (fewer than the
  // run's entries ends the probe); refused as tcProbeRuns is.
  bool tcProbeEntries(const void* key, int32_t fieldCount, const TvxIndexRunCallback& run);
  // The index engine's ieProbeRuns inside the cursor's access.
  bool tcFramedProbe(const void* key, int32_t fieldCount, const TvxIndexRunCallback& run);
  // tcProbeEntries over `index`, one of the table's index engines, whether
  // or not it is the current one (`key` a key of its engine): another
  // index is probed through the cursor's probe path for it (TC292), the
  // current index, path and range left alone. Refused as tcProbeEntries is,
  // and for an engine that is not one of the table's.
  bool tcProbeIndexEntries(TvxBaseIndexEngine* index, const void* key, int32_t fieldCount,
                           const TvxIndexRunCallback& run);

  // ---- own operations: changes, locks, BLOBs, streams ----
  int32_t sbcRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) override;
  int32_t sbcRecordModify(void* record, bool releaseLock) override;
  int32_t sbcRecordDelete(void* record) override;
  int32_t sbcRecordInsertBatch(int32_t count, const void* records) override;
  int32_t sbcCopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode, int32_t perTransaction,
                         bool validate) override;
  int32_t sbcDeleteRecords() override;
  int32_t sbcIsRecordLocked(uint8_t lockType, bool& locked) override;
  int32_t sbcRecordRelLock(bool all) override;
  bool sbcIsTableLocked(uint8_t lockType) override;
  int32_t sbcTableLockAcquire(uint8_t lockType) override;
  int32_t sbcTableLockRelease(uint8_t lockType, bool all) override;
  uint32_t sbcGetAutoIncValue() override;
  int32_t sbcSetAutoIncValue(uint32_t value) override;
  int32_t sbcWriteAutoIncValue(uint32_t value) override;
  int32_t sbcBlobCreate(int32_t field, uint64_t& blobNumber) override;
  int32_t sbcBlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) override;
  int32_t sbcBlobTableLinkCreate(int32_t field, const std::string& tableName, uint64_t sourceBlob,
                                 uint64_t& blobNumber) override;
  int32_t sbcBlobDelete(int32_t field, uint64_t blobNumber) override;
  int32_t sbcBlobFree(int32_t field, uint64_t blobNumber) override;
  int32_t sbcBlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count, TvxStream* stream,
                      bool beforeImage) override;
  int32_t sbcBlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                       const void* data) override;
  int32_t sbcBlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) override;
  int32_t sbcBlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool beforeImage) override;
  int32_t sbcBlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) override;
  // Copies `count` bytes (-1: all) of the source BLOB into a new BLOB of
  // this table. A link to an external file is not copied but linked again
  // (count -1) or made an empty BLOB (count 0); any other count answers
  // 10502, the link's content being read-only.
  int32_t sbcBlobCopyFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob, int32_t field,
                          uint64_t& blobNumber, int32_t count) override;
  int32_t sbcBlobWriteFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob, int32_t field,
                           uint64_t blobNumber, int32_t count) override;
  int32_t sbcBlobReadAsString(int32_t field, std::string& value, uint64_t blobNumber, uint32_t& extra) override;
  // Whether the BLOB is a link to another table's BLOB, and to which
  // (table name and BLOB number there); 0 or the error code.
  int32_t tcBlobTableLink(uint64_t blob, bool& isLink, std::string& tableName, uint64_t& linked);
  int32_t sbcStreamGetNames(vxos::TStringList& list) override;
  int32_t sbcStreamWrite(const std::string& streamName, TvxStream* stream) override;
  int32_t sbcStreamRead(const std::string& streamName, TvxStream* stream) override;
  int32_t sbcStreamDelete(const std::string& streamName) override;
  int32_t sbcSetTablePassword(const std::string& newPassword) override;

  // ---- the table cursor's own ----
  // The batch of a request stream: from offset 4 a 32-bit record count,
  // then per record a 32-bit block length and the block (the record image
  // first; BLOB fields hold 32-bit offsets of BLOB items: length, bytes).
  // Every count, length and offset is checked against the stream (TC7).
  int32_t tcRecordInsertBatchStream(TvxStream* stream);
  int32_t tcAddIndex(TvxIndexDescriptor* index, bool makeDefault);
  int32_t tcDropIndex(const std::string& indexName, int32_t indexNumber);
  // Rewrites the table in the order of `sortIndex` through the registered
  // default sort engine (12289 when none is registered).
  int32_t tcSortTable(TvxIndexDescriptor* sortIndex);
  // Reads the record of a 64-bit reference into `record` (the cursor's own
  // buffer when nil) and positions the cursor on it in the active index;
  // 10245 (no current record) when the reference names no live record.
  // `forChange`: the caller changes the record next (TC620).
  int32_t tcGotoRefNr(int64_t refNr, void* record, bool forChange = false);
  // TC620: gives back what a read for a change held.
  void tcForgetHeld() noexcept { image_.Held.Forget(); }
  // The reference of the record the cursor stands on (0 when none).
  int64_t tcGetRefNr() const;
  // TC120: while on, the caller rolls back the transaction level around
  // its modifies and deletes through this cursor on every failure (and
  // marks the transaction corrupt when that rollback fails), so that each
  // needs no level of its own.
  void tcSetCallerRollsBack(bool on) { callerRollsBack_ = on; }
  // The indices engine's bulk builder for the cursor's transaction (nil
  // without indices engine).
  int32_t tcCreateBulkBuilder(std::unique_ptr<TvxBaseBulkBuilder>& builder);
  // -1 before the range, 0 inside, 1 after (0 without index).
  int32_t tcCheckKeyInRange(const void* key);
  // The partial length of a key search as the index's entry-first compare
  // reads it (the searched value's length is the second value's).
  static int32_t tcSearchPartialLength(int32_t partialLength);
  // 0, 1 when the record has no key in the current index, or the key
  // engine's error; `outside` tells whether the key lies outside the range.
  int32_t tcCheckRecordInRange(const void* record, bool& outside);
  bool tcPassesKeyFilter(const void* record, int64_t refNr);
  void tcCopyRange(TvxServerTableCursor* source);
  // The reference check's probe: does the current index hold an entry whose
  // first `fieldCount` key fields are those of the key of `record` (a record
  // of the table)? The answer the first forward read of the range [record,
  // record] over those fields gives, for a cursor that may probe (an index,
  // no key or record filter: tcCanProbe), in one call and without the
  // range: the cursor's range stays as it was and it stands before its
  // first record afterwards. Answers 0 (with `found`) or the read's code.
  // A key found is kept for the next probes (TC132) unless `keep` is false
  // (the caller keeps what it found itself).
  int32_t tcProbeKey(int32_t fieldCount, const void* record, bool& found, bool keep = true);
  bool tcCanProbe();
  // The context a probe of `fieldCount` fields reads now (TC132: the
  // table's change stamp first, then the reader, the index), with
  // `keyLength` as its key length, for a memo kept by the caller over
  // what its probes found (R190 of vxseRefIntEngine); false without an
  // index or for a reader whose state refuses access. Called on the thread
  // of a change of a cursor of the same session, which holds its lock.
  bool tcProbeContext(int32_t fieldCount, int32_t keyLength, TvxProbeMemo::TContext& context);

  // The recovery scan's per-record copy (see TvxRecoverCopyContext).
  struct TvxRecoverCopyContext {
    const void* Record = nullptr;                 // the scanned record image
    TvxServerTableCursor* Source = nullptr;       // where the BLOBs are read
    TvxFieldsDescriptor* SourceFields = nullptr;  // its record length is copied
    TvxServerTableCursor* Target = nullptr;
    TvxServerTableCursor* Fallback = nullptr;
    int32_t Result = 0;
    int32_t Depth = 0;
    std::vector<int> BlobFields;
  };
  // Answers true (stop) when the context holds a result code.
  static bool RecoverCopyRecord(TvxRecoverCopyContext& context);

  // The table's full-text engines hear of a change after the table's indices
  // were updated (a delete: before the record leaves the record engine) and
  // before the after-change extenders: insert (no old record, old reference
  // 0), modify (both records, one reference), delete (no new record, new
  // reference 0). Raises what failed; 0 without full-text engine.
  void tcFulltextChanged(const void* oldRecord, int64_t oldRefNr, const void* newRecord, int64_t newRefNr);

  // ---- inspection ----
  TvxServerBaseTable* GetTable() const { return table_; }
  TvxServerRootTable* GetRootTable() const { return table_ ? table_->GetRoot() : nullptr; }
  TvxServerShareMode GetShareMode() const { return shareMode_; }
  // A cursor its holder keeps open between runs of a statement, inside a
  // transaction that has written the table: an open of the same session
  // that it stands in the way of asks its holder (the release handler) to
  // let it go (TvxServerBaseTable::sbtReleaseKeptCursors).
  void tcSetKept(bool kept) { kept_ = kept; }
  // Whether `t` holds the cursor's table through a granted exclusive link
  // (the root table's srtWrittenBy): the grant the cursor saw last under the
  // transaction's current link stamp answers without the padlock (TC321).
  bool tcWrittenBy(TvxServerTransaction* t);
  bool tcGetKept() const { return kept_; }
  uint32_t GetCursorNumber() const { return cursorNumber_; }
  int64_t GetLockKey() const { return lockKey_; }
  TvxBaseIndexEngine* GetCurrentIndex() const { return index_; }
  TvxBaseIndexPath* GetPath() const { return path_.get(); }
  const TvxRangeBound& GetRangeStart() const { return start_; }
  const TvxRangeBound& GetRangeEnd() const { return end_; }
  bool GetTemporary() const { return temporary_; }
  // The cursor's BLOB handler. A table without BLOB engine or BLOB fields
  // gets its null handler only when something asks for it (a BLOB
  // operation or this accessor); until then record notifications, which
  // the null handler answers with 0, go nowhere.
  TvxBaseBlobHandler* GetBlobHandler() { return tcBlobs(); }
  // The handler when one was made (nullptr: the null handler, not made yet).
  TvxBaseBlobHandler* tcMadeBlobHandler() const { return blobs_; }
  TvxBaseRefIntegrityEngine* GetRefIntegrityEngine() const { return refIntegrity_.get(); }
  TvxBaseFulltextCursorEngine* GetFulltextEngine() const { return fulltext_.get(); }
  // The transaction the cursor's operations run in (nullptr outside).
  TvxServerTransaction* tcTransaction() const { return sbcCurrentTransaction(); }
  // TC470: what the cursor read last is the table's committed state, kept
  // so by a shared link of the cursor's transaction that still stands.
  bool tcLastReadKeepable() const;

 protected:
  ~TvxServerTableCursor() override;

 private:
  friend class TvxKeyFieldsSource;
  friend class TvxServerGetRecCountTaskInfo;
  // TC11: the index `number` (-1: none yet) that a failed level added goes
  // from the definition and the indices engine again (`created`: the
  // indices descriptor was made for it; `engineAdded`/`engineCreated`: the
  // engine took it / was made for it). The pending error stays.
  void tcWithdrawAddedIndex(int32_t number, bool created, int32_t oldDefault, bool engineAdded,
                            bool engineCreated) noexcept;
  // The counting loop of an asynchronous count (TC8): from the start of the
  // range to its end, modes up to 2 without the filters; `progress` hears
  // of the count every `step` records and answers true to stop (13062).
  // The path and the filters are put back.
  int32_t tcCountForTask(uint8_t mode, uint32_t step, uint32_t& count,
                         const std::function<bool(uint32_t count)>& progress);
  // Cancels a running count and waits for its end (TC8).
  void tcStopCount();
  // The running asynchronous count (TC8); set and cleared by the task.
  std::atomic<TvxServerGetRecCountTaskInfo*> countTask_{nullptr};
  bool callerRollsBack_ = false;  // TC120
  // TC360: the held rows and the position among them (0 the beginning,
  // 1..Count on that record, Count + 1 the end).
  struct THeldRows {
    std::vector<uint8_t> Records;
    int32_t Count = 0;
    int32_t Position = 0;
  };
  std::unique_ptr<THeldRows> held_;
  // The plain reads held rows answer (TC360): no lock, filter or range.
  bool tcServesHeld(uint8_t lockType) const;
  // One step over the held rows: -1 prior, 0 current, 1 next.
  int32_t tcHeldStep(int step, void* record);
  // The batch insert without the read-only check.
  int32_t tcInsertBatch(int32_t count, const void* records);
  // tcSettleHeld for a step that answers no code: raises it.
  void tcSettleHeldOrRaise();
  // A transaction level of a record change (TC3).
  struct TLevel {
    bool Started = false;
  };
  int32_t tcStartLevel(TLevel& level);
  // TC120: a modify or delete needs no level of its own now.
  bool tcLevelHeldByCaller() const;
  int32_t tcCommitLevel(TLevel& level);
  void tcRollbackLevel(TLevel& level);
  // The frame of a change of the current record (modify, delete): the
  // position checked, the record locked (a conflict reported with
  // `lockCode`), a level of its own with write access, the current record
  // read again (tcReadCurrentRecord) into the cursor's buffer, then `work`
  // (transaction, reference number, stored record, the path to restore on
  // failure). A failure rolls the level back and puts the path back; the
  // record lock goes when newly taken and the change failed, or on success
  // when `releaseOnSuccess` (TC5).
  using TChangeWork = std::function<int32_t(TvxBaseTransaction* t, int64_t ref, uint8_t* old,
                                            TvxBaseIndexPath& saved)>;
  int32_t tcChangeCurrentRecord(int32_t lockCode, bool releaseOnSuccess, const TChangeWork& work);
  // Inside the access bracket: the path refreshed (the record may have
  // moved or gone), its position checked, the key filter and the record
  // filter applied to the stored record read into `old`; 0 or the code.
  // `image`: the record's image from tcGotoRefNr serves (TC130).
  int32_t tcReadCurrentRecord(TvxBaseTransaction* t, int64_t ref, uint8_t* old, bool image = false);
  // TC130: the image of `ref` that tcGotoRefNr left is the record as this
  // transaction sees it now (asked before the change's write access).
  bool tcImageServes(int64_t ref) const;
  // The content lock (a record lock of the lock key); `granted` tells
  // whether it was newly granted.
  int32_t tcContentLock(bool& granted);
  void tcContentUnlock(bool granted);
  // A record lock of `refNr`: 0 granted, or the lock failure's code
  // reported with `failCode`; `granted` when newly granted.
  int32_t tcRecordLock(int64_t refNr, bool wait, int32_t failCode, bool& granted);
  // TC320: the change of `refNr` about to start may run without its record lock.
  bool tcOwnerMayChange(int64_t refNr);
  int32_t tcLinkAccess(bool write, bool noWait, TvxServerTransaction* t);
  void tcRegisterWithTable();
  void tcUnregisterFromTable();
  // A new cursor (read-write, exclusive, flagged temporary) on a temporary
  // table; a failure frees the table when nothing else uses it.
  static TvxServerTableCursor* tcOpenTemporary(TvxServerDatabase* database, uint32_t timeout,
                                               TvxServerRootTable* table);
  void tcFreeKeys();
  void tcAllocKeys();
  // TC100: frees the parked path and key buffers (TC292: and the probe
  // path).
  void tcDropParked() noexcept;
  void tcRangeCorrection();
  // Builds the key of `data` into `key` (copied when `dataIsKey`).
  int32_t tcBuildKey(const void* data, bool dataIsKey, void* key, bool ignoreFilter);
  bool tcRecordFilterPasses(const void* record);
  int32_t tcReadRecord(void* record);
  int32_t tcGetNext(uint8_t lockType, void* record, bool forward);
  int32_t tcCountByScan(uint8_t mode, uint32_t& count);
  TvxIndexRange tcRange(const TvxRangeBound& bound) const;
  TvxBaseTransaction* tcReadTransaction() const;
  // Whether this table's BLOB `blob` links to an external file (and its
  // name); an error code.
  int32_t tcBlobFileLink(uint64_t blob, bool& isLink, std::string& fileName);
  // The writing core of an insert into this table (steps after the
  // defaults): record, keys, extenders; answers the reference number.
  void tcInsertCore(void* record, uint8_t lockType, int64_t& refNr, TvxBaseIndexPath* path);
  int32_t tcSingleValueChange(bool contentLock, const std::function<int32_t()>& work);
  uint8_t* tcBuffer() { return record_.data(); }

  TvxServerBaseTable* table_;
  TvxServerShareMode shareMode_;
  bool kept_ = false;  // tcSetKept
  uint32_t cursorNumber_;
  int64_t lockKey_;
  bool temporary_ = false;
  bool cachingBlobs_;
  std::vector<uint8_t> record_;
  // TC130: the record tcGotoRefNr read last, and when.
  struct TReadImage {
    int64_t Ref = 0;  // 0: none
    uint64_t Stamp = 0;
    TvxBaseTransaction* Transaction = nullptr;
    std::vector<uint8_t> Record;
    TvxHeldWrite Held;  // TC620
  };
  TReadImage image_;
  TvxBaseIndexEngine* index_ = nullptr;
  // TC384: the current path, reached only through this gate.
  class TPathGate {
   public:
    explicit TPathGate(TvxServerTableCursor& owner) : owner_(owner) {}
    TPathGate(const TPathGate&) = delete;
    TPathGate& operator=(const TPathGate&) = delete;
    // The path, the held rows stored first (raises what storing them answered).
    TvxBaseIndexPath* get() const {
      if (owner_.held_) owner_.tcSettleHeldOrRaise();
      return path_.get();
    }
    TvxBaseIndexPath* operator->() const { return get(); }
    TvxBaseIndexPath& operator*() const { return *get(); }
    // Whether there is a path (its position is not looked at).
    explicit operator bool() const { return path_ != nullptr; }
    TPathGate& operator=(std::unique_ptr<TvxBaseIndexPath> path) {
      path_ = std::move(path);
      return *this;
    }
    void reset() { path_.reset(); }
    std::unique_ptr<TvxBaseIndexPath> Take() { return std::move(path_); }
    // The path without the gate, for letting go of the blocks it keeps
    // (TC9) alone: that reads and moves nothing.
    TvxBaseIndexPath* ForKeptBlocks() const { return path_.get(); }

   private:
    TvxServerTableCursor& owner_;
    std::unique_ptr<TvxBaseIndexPath> path_;
  };
  TPathGate path_{*this};
  // The position an insert restores when it fails: a path over path_'s
  // engine kept from one insert to the next (made anew with path_; stale
  // when path_ was replaced while an insert held it), used by one insert
  // at a time (an insert inside an insert clones its own).
  std::unique_ptr<TvxBaseIndexPath> insertSaved_;
  bool insertSavedBusy_ = false;
  bool insertSavedStale_ = false;
  TvxRecordWalkCache walk_;  // TC9
  void* searchKey_ = nullptr;
  TvxRangeBound start_;
  TvxRangeBound end_;
  // TC100: what the last switch of the index left, for a switch back.
  struct TParked {
    bool Held = false;
    TvxBaseIndexEngine* Index = nullptr;  // nullptr: the sequential order
    std::unique_ptr<TvxBaseIndexPath> Path;
    void* SearchKey = nullptr;
    void* StartKey = nullptr;
    void* EndKey = nullptr;
  };
  TParked parked_;
  // TC292: the path of tcProbeIndexEntries' last probe of another index.
  struct TProbePath {
    TvxBaseIndexEngine* Index = nullptr;
    std::unique_ptr<TvxBaseIndexPath> Path;
  };
  TProbePath probePath_;
  TvxBaseBlobHandler* tcBlobs();
  TvxBaseBlobHandler* blobs_ = nullptr;  // nullptr: the null handler, not made yet
  // The table's BLOB engine as this cursor's handler reaches it (freed after
  // the handler).
  std::unique_ptr<TvxServerBlobSite> blobSite_;
  // Built from the table's descriptors in AfterConstruction; freed with the
  // cursor and at its shut-down.
  std::unique_ptr<TvxBaseFulltextCursorEngine> fulltext_;
  std::unique_ptr<TvxBaseRefIntegrityEngine> refIntegrity_;
  void tcFreeEngines();
  bool registered_ = false;
  // Access bracket state (TC1).
  int32_t accessDepth_ = 0;
  bool portalHeld_ = false;
  // The link last found for the table's link key (may be null): valid while its
  // transaction's link stamp is the one noted (TvxServerTransaction.tsLinkStamp).
  TvxServerTransaction* linkOf_ = nullptr;
  uint64_t linkStamp_ = 0;
  TvxServerTransactionLevelTableLink* linkFound_ = nullptr;
  // TC321: the grant linkFound_ had when it was last looked at under the
  // padlock: 0 none, 1 granted, 2 granted exclusive.
  uint8_t linkGrant_ = 0;
  // TC132: the keys tcProbeKey found.
  TvxProbeMemo probeMemo_;
  // TC133: the content lock's state word (L130 of the lock container).
  std::atomic<uint8_t> contentState_{0};
};

// The fields of the current index's key for key filters: forwards to the
// key engine; GetCursor answers the owning cursor.
class TvxKeyFieldsSource : public TvxInterfacedObject, public IvxFieldsSource {
  VX_CLASS_INFO(TvxKeyFieldsSource, TvxInterfacedObject)
 public:
  explicit TvxKeyFieldsSource(TvxServerTableCursor* cursor) : cursor_(cursor) {}
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }
  bool GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override;
  void GetFieldAsVariant(const void* key, int32_t index, TvxVariant& value) override;
  bool CanReadBlobs() override { return false; }
  int32_t FieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override;
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override;
  TvxAbstractCursor* GetCursor() override { return cursor_; }
  int32_t GetDataOffset() override;

 private:
  IvxFieldsSource* Target() const;
  TvxServerTableCursor* cursor_;
};
