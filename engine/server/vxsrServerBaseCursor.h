// The server base cursor: the frame every local cursor shares.
//
// Each public operation of the abstract cursor is a template method here:
// the read-only check (where the operation writes), then the calling
// thread's deadline from the cursor's time-out, the session's server-object
// lock, the access bracket (sbcBeginAccess(False, False) / sbcEndAccess)
// where the operation reads through the table's engines, the cursor's own
// operation (the slots sbc* below, which the table cursor and the mapping
// cursor implement), and the conversion of exceptions into error codes
// where the frame converts. The lock's refusals (8455 another thread, 9990
// a failed session) are answered as codes before any work.
//
// Invariants:
//  C1. The read-only check comes before deadline and lock: a read-only
//      cursor answers its read-only code (10763, or 12040 for a table below
//      layout version 2) without entering the session lock.
//  C2. The session lock is left on every path it was entered on; an access
//      bracket whose begin answered 0 is ended on every path, raising ones
//      included.
//  C3. Read-only can be switched on after construction, never off.
//  C4. A filter time-out of 0 means no filter time-out; deadlines and the
//      filter deadline are compared on the 64-bit clock.
//  C5. A batch (RecordGetBatch) never holds a partial entry: a read or a
//      BLOB read that fails cuts the stream back to before the entry and
//      ends the batch with its code in the stream's first word.
//  C6. While a derived cursor holds content aside from its table
//      (sbcSetContentHeld), no public operation's work runs before the frame
//      has stored that content (sbcStoreHeldContent, inside the session
//      lock; its failure is the operation's answer), the plain reads that
//      the held content answers and the index number alone excepted
//      (sbcFramedBesideHeld).
//
// The arguments that differ between the abstract cursor and the own
// operations are settled in engine/server/README.md ("Cursor contract").
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "vxsdDefaultValueEngine.h"
#include "vxsdFilterEngineBase.h"
#include "vxsdServerEngine.h"
#include "vxsdValidationEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTable.h"

class TvxServerTransContext;
class TvxServerTransaction;
class TvxServerBaseCursor;

// What a recovery scan keeps while it hands one block's records to the
// per-record copy: cleared and filled for every block by
// sbcScanRecoverBlock.
struct TvxRecoverScanState {
  int32_t Counter = 0;               // records handed over in this block
  void* Context[3] = {};             // the map entry's context values
  uint32_t Block = 0;                // the block being scanned
  const uint8_t* Record = nullptr;   // the record being handed over
  int32_t Result = 0;                // the first error code; ends the scan
};

// One table of a recovery: the cursor of the table whose records the
// blocks hold, its record engine and what the per-record copy needs.
struct TvxRecoverMapEntry {
  TvxServerBaseCursor* Source = nullptr;
  TvxBaseRecordEngine* Records = nullptr;
  void* Context[3] = {};  // e.g. target cursor, fallback cursor, BLOB fields
  // Copies the state's record (the table cursor's RecoverCopyRecord);
  // answers True to stop the scan.
  bool (*CopyRecord)(TvxServerBaseCursor* source, TvxRecoverScanState& state) = nullptr;
};

// Insert options (bits of the insert-option byte).
constexpr uint8_t vxInsertSetDefault = 1;
constexpr uint8_t vxInsertSetAutoInc = 2;
constexpr uint8_t vxInsertValidate = 4;

class TvxServerBaseCursor : public TvxAbstractCursor {
  VX_CLASS_INFO(TvxServerBaseCursor, TvxAbstractCursor)
 public:
  using TvxReleaseHandler = std::function<void(TvxServerBaseCursor*)>;
  using TvxKeyCallback = std::function<bool(void* data, const void* key, uint64_t reference)>;
  using TvxRecordCallback = std::function<bool(void* data, const void* record, uint64_t reference)>;

  // Open mode 0 read only, 2 read and write (1 is taken as 2).
  TvxServerBaseCursor(TvxAbstractDatabase* database, uint32_t timeout, TvxServerOpenMode openMode);

  // Inherited step; a writable cursor on a table below layout version 2
  // becomes read-only with 12040; then sbcSetToBegin.
  void AfterConstruction() override;
  // Frees the record-count task, the filters and the handlers; inherited.
  void Shutdown() override;
  // The insert option names (after the inherited handling).
  void esoOptionChanged(const std::string& name, const std::string& value) override;
  // The field's value; BLOBs through sbcBlobGetLength / sbcBlobRead (no
  // lock of its own: it runs inside an operation of this cursor).
  void GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) override;
  int32_t ForceImplicitTransactions() override;

  // ---- the public operations (template methods) ----
  int32_t SetToBegin() override;
  int32_t SetToEnd() override;
  int32_t SetToCursor(TvxAbstractCursor* cursor) override;
  int32_t SetToFilter(TvxBaseFilterDescriptor* filter, TvxBaseFilterDescriptor* keyFilter, bool backward) override;
  int32_t GetBookmark(void* bookmark, int32_t size) override;
  int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size, int8_t& result) override;
  int32_t SetToBookmark(const void* bookmark, int32_t size) override;
  int32_t GetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) override;
  int32_t CheckRecNoSupported() override { return 0; }
  int32_t GetRecNo(int32_t& number, bool flag) override;
  int32_t SetToRecNo(int32_t number, bool flag) override;
  int32_t RecordGet(uint8_t lockType, void* record) override;
  int32_t RecordGetNext(uint8_t lockType, void* record) override;
  int32_t RecordGetPrior(uint8_t lockType, void* record) override;
  // The read and the bookmark under one frame (one entry into the session).
  int32_t acRecordGetWithBookmark(TvxRecordStep step, uint8_t lockType, void* record, void* bookmark,
                                  int32_t bookmarkSize) override;
  int32_t RecordInsert(uint8_t lockType, void* record) override;
  int32_t RecordModify(void* record, bool releaseLock) override;
  int32_t RecordDelete(void* record) override;
  int32_t IsRecordLocked(uint8_t lockType, bool& locked) override;
  int32_t RecordRelLock(bool all) override;
  int32_t GetAutoIncValue(uint32_t& value) override;
  int32_t SetAutoIncValue(uint32_t value) override;
  int32_t FilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) override;
  int32_t SetFilterTimeout(uint32_t milliseconds) override;
  int32_t FilterActivate(TvxBaseFilterEngine* handle) override;
  int32_t FilterDeactivate(TvxBaseFilterEngine* handle) override;
  int32_t FilterRemove(TvxBaseFilterEngine* handle) override;
  int32_t SwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) override;
  int32_t GetIndexID(int32_t& indexNumber) override;
  int32_t SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength, bool keyIsRecord,
                   const void* key) override;
  int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsRecord, const void* key, void* record,
                          uint8_t searchMode, bool firstCall) override;
  int32_t ResetRange() override;
  int32_t SetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsRecord, const void* startKey,
                   bool startInclusive, int32_t endFieldCount, int32_t endPartialLength, bool endIsRecord,
                   const void* endKey, bool endInclusive) override;
  int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsRecord, const void* key1,
                      bool key2IsRecord, const void* key2, int8_t& result) override;
  int32_t KeyFilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) override;
  int32_t KeyFilterActivate(TvxBaseFilterEngine* handle) override;
  int32_t KeyFilterDeactivate(TvxBaseFilterEngine* handle) override;
  int32_t KeyFilterRemove(TvxBaseFilterEngine* handle) override;
  int32_t RecordGetBatch(int32_t recordCount, TvxRecordGetBatchExOptions options, TvxStream* reply,
                         int32_t byteLimit, bool forward) override;
  int32_t RecordInsertBatch(int32_t count, const void* records) override;
  int32_t CopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode, int32_t recordsPerTransaction) override;
  int32_t CopyRecordsEx(TvxAbstractCursor* destination, uint8_t blobCopyMode, int32_t recordsPerTransaction,
                        bool flag) override;
  int32_t DeleteRecords() override;
  int32_t BlobCreate(int32_t field, uint64_t& blobNumber) override;
  int32_t BlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) override;
  int32_t BlobDelete(int32_t field, uint64_t blobNumber) override;
  int32_t BlobFree(int32_t field, uint64_t blobNumber) override;
  int32_t BlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count, TvxStream* stream,
                   bool flag) override;
  int32_t BlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count, const void* data) override;
  int32_t BlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) override;
  int32_t BlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool flag) override;
  int32_t BlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) override;
  int32_t StreamGetNames(vxos::TStringList& list) override;
  int32_t StreamWrite(const std::string& streamName, TvxStream* stream) override;
  int32_t StreamRead(const std::string& streamName, TvxStream* stream) override;
  int32_t StreamDelete(const std::string& streamName) override;
  int32_t IsTableLocked(uint8_t lockType, bool& locked) override;
  int32_t TableLockAcquire(uint8_t lockType) override;
  int32_t TableLockRelease(uint8_t lockType, bool all) override;
  int32_t CursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor) override;
  int32_t SetTablePassword(const std::string& newPassword) override;
  int32_t GetRecordCount(uint32_t& count) override;
  int32_t GetRecordCountAsync(TvxAbstractTaskInfo*& task) override;
  int32_t GetRecordCountEx(uint8_t mode, uint32_t& count) override;

  // ---- own operations, in slot order ----
  virtual void sbcSetChangeCallback(TvxReleaseHandler handler) { releaseHandler_ = std::move(handler); }
  virtual void sbcGetRootTableName(std::string& name) = 0;
  virtual int32_t sbcGetPosition() = 0;
  virtual int32_t sbcRenameField(int32_t field, const std::string& newName);
  virtual int32_t sbcBeginAccess(bool write, bool second) = 0;
  virtual void sbcEndAccess() = 0;
  virtual int32_t sbcCheckTransaction();
  virtual void sbcSetToBegin() = 0;
  virtual int32_t sbcSetToCursor(TvxAbstractCursor* cursor) = 0;
  virtual void sbcSetToEnd() = 0;
  virtual int32_t sbcSetToFilter(TvxBaseFilterEngine* filter, TvxBaseFilterEngine* keyFilter, bool forward) = 0;
  virtual int32_t sbcGetBookmarkSize(int32_t& size) = 0;
  virtual int32_t sbcGetBookmark(void* bookmark, int32_t size) = 0;
  virtual int32_t sbcCompareBookmarks(const void* b1, const void* b2, int32_t size, int8_t& result) = 0;
  virtual int32_t sbcSetToBookmark(const void* bookmark, int32_t size) = 0;
  virtual int32_t sbcGetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) = 0;
  virtual int32_t sbcGetRecNo(int32_t& number, bool flag) = 0;
  virtual int32_t sbcSetToRecNo(int32_t number, bool flag) = 0;
  virtual int32_t sbcRecordGet(uint8_t lockType, void* record) = 0;
  virtual int32_t sbcRecordGetNext(uint8_t lockType, void* record) = 0;
  virtual int32_t sbcRecordGetPrior(uint8_t lockType, void* record) = 0;
  virtual int32_t sbcRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) = 0;
  virtual int32_t sbcRecordModify(void* record, bool releaseLock) = 0;
  virtual int32_t sbcRecordDelete(void* record) = 0;
  virtual int32_t sbcIsRecordLocked(uint8_t lockType, bool& locked) = 0;
  virtual int32_t sbcRecordRelLock(bool all) = 0;
  virtual uint32_t sbcGetAutoIncValue() = 0;
  virtual int32_t sbcSetAutoIncValue(uint32_t value) = 0;
  virtual int32_t sbcWriteAutoIncValue(uint32_t value) = 0;
  virtual IvxFieldsSource* sbcGetKeyFieldsSource() = 0;
  virtual int32_t sbcKeyFilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle);
  virtual int32_t sbcSwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) = 0;
  virtual int32_t sbcGetIndexID(int32_t& indexNumber) = 0;
  // `dataIsKey`: True for an already built key, False for a record.
  virtual int32_t sbcSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                              const void* key) = 0;
  virtual int32_t sbcRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey, const void* key,
                                     void* record, bool forward, bool firstCall) = 0;
  virtual void sbcResetRange() = 0;
  virtual int32_t sbcSetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsKey,
                              const void* startKey, bool startInclusive, int32_t endFieldCount,
                              int32_t endPartialLength, bool endIsKey, const void* endKey, bool endInclusive) = 0;
  virtual int32_t sbcCompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey, const void* key1,
                                 bool key2IsKey, const void* key2, int8_t& result) = 0;
  // `count` records of the table's record length, one after the other.
  virtual int32_t sbcRecordInsertBatch(int32_t count, const void* records) = 0;
  virtual int32_t sbcCopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode, int32_t perTransaction,
                                 bool flag) = 0;
  virtual int32_t sbcDeleteRecords() = 0;
  virtual int32_t sbcBlobCreate(int32_t field, uint64_t& blobNumber) = 0;
  virtual int32_t sbcBlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) = 0;
  virtual int32_t sbcBlobTableLinkCreate(int32_t field, const std::string& tableName, uint64_t sourceBlob,
                                         uint64_t& blobNumber) = 0;
  virtual int32_t sbcBlobDelete(int32_t field, uint64_t blobNumber) = 0;
  virtual int32_t sbcBlobFree(int32_t field, uint64_t blobNumber) = 0;
  virtual int32_t sbcBlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                              TvxStream* stream, bool beforeImage) = 0;
  virtual int32_t sbcBlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                               const void* data) = 0;
  virtual int32_t sbcBlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) = 0;
  virtual int32_t sbcBlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool beforeImage) = 0;
  virtual int32_t sbcBlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) = 0;
  virtual int32_t sbcBlobCopyFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob,
                                  int32_t field, uint64_t& blobNumber, int32_t count) = 0;
  virtual int32_t sbcBlobWriteFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob,
                                   int32_t field, uint64_t blobNumber, int32_t count) = 0;
  virtual int32_t sbcBlobReadAsString(int32_t field, std::string& value, uint64_t blobNumber, uint32_t& extra) = 0;
  virtual int32_t sbcStreamGetNames(vxos::TStringList& list) = 0;
  virtual int32_t sbcStreamWrite(const std::string& streamName, TvxStream* stream) = 0;
  virtual int32_t sbcStreamRead(const std::string& streamName, TvxStream* stream) = 0;
  virtual int32_t sbcStreamDelete(const std::string& streamName) = 0;
  virtual bool sbcIsTableLocked(uint8_t lockType) = 0;
  virtual int32_t sbcTableLockAcquire(uint8_t lockType) = 0;
  virtual int32_t sbcTableLockRelease(uint8_t lockType, bool all) = 0;
  virtual int32_t sbcCursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor, bool flag) = 0;
  virtual int32_t sbcSetTablePassword(const std::string& newPassword) = 0;
  virtual void sbcGetTablePassword(std::string& password) = 0;
  virtual int32_t sbcGetRecordCountEx(uint8_t mode, uint32_t& count, bool flag) = 0;
  // Presents every entry of the range in the active index's order (stored
  // order without one), backwards when asked: its key to `keyCallback`,
  // then its record (read into `record`, else a buffer of the cursor's) to
  // `recordCallback`; either answers false to stop. With a key callback
  // and no record callback no record is read.
  virtual void sbcIterateRecords(void* record, bool backward, TvxKeyCallback keyCallback,
                                 TvxRecordCallback recordCallback, void* data) = 0;
  virtual int32_t sbcReserved(intptr_t, intptr_t) { return 0; }

  // ---- for the derived cursors ----
  void sbcSetReadOnly() { readOnly_ = true; }  // C3
  bool GetReadOnly() const { return readOnly_; }
  int32_t GetReadOnlyErrorCode() const { return readOnlyError_; }
  TvxServerOpenMode GetOpenMode() const { return openMode_; }
  uint8_t GetInsertOptions() const { return insertOptions_; }
  bool GetForceImplicit() const { return forceImplicit_; }
  TvxServerTransContext* GetTransContext() const { return transContext_; }
  // A transaction context of the cursor's own (its session, its time-out)
  // in place of its database's: the cursor's changes run in transactions
  // of that context, which the database's transaction neither holds nor
  // takes back when it rolls back. For a temporary table's cursor before
  // its first access (a result its reader keeps whatever the transaction
  // it was made in does); the context goes with the cursor. Answers the code.
  int32_t sbcUseOwnTransContext();
  // Runs `work` with a transaction context made for it alone (the cursor's
  // session and time-out) in place of the cursor's, which is back before
  // this answers; the context goes after `work`. Answers work's code, or
  // the code of a context that could not be made.
  int32_t sbcWithTransientContext(const std::function<int32_t()>& work);
  // The context's running transaction (nullptr when none runs).
  TvxServerTransaction* sbcCurrentTransaction() const;
  TvxLockFailureReason* GetLockFailureReason() const { return lockFailureReason_.get(); }
  TvxBaseFilterEngine* GetRecordFilter() const { return recordFilter_; }
  TvxBaseFilterEngine* GetKeyFilter() const { return keyFilter_; }
  uint32_t GetFilterTimeout() const { return filterTimeout_; }
  TvxDefaultValueHandler* GetDefaultValueHandler() const { return defaultValues_.get(); }
  TvxValidationsHandler* GetValidationsHandler() const { return validations_.get(); }

  // Filter deadline := now + filter time-out (C4: no deadline for 0).
  void sbcStartFilterTimer();
  // True with 15461 (deadline mode, thread deadline passed) or 15444
  // (filter deadline passed); else False.
  bool sbcFilterTimedOut(int32_t& code);
  void sbcEnterDeadlineMode() { ++deadlineMode_; }
  void sbcLeaveDeadlineMode() { --deadlineMode_; }
  // The lock failure reason as the thread's pending error; 10254 for a
  // conflict in this session, 10255 (sbcDeadlocked) when the wait would
  // have closed a cycle of waiting sessions, else `code`.
  int32_t sbcLockFailed(int32_t code);
  // 10255: the current transaction's levels are marked deadlocked and
  // their changes and table links released (tsRollbackToLevel of the
  // outermost level).
  int32_t sbcDeadlocked();
  // Calls the release handler (it frees the cursor).
  void sbcRequestRelease();
  void sbcAddRecordFilter(TvxBaseFilterEngine* engine, TvxBaseFilterEngine*& handle);
  void sbcAddKeyFilter(TvxBaseFilterEngine* engine, TvxBaseFilterEngine*& handle);
  static bool sbcSecondFilterRejects(TvxBaseFilterEngine* second, const void* record);
  static bool sbcFirstFilterAccepts(TvxBaseFilterEngine* first, const void* record);
  // Hands every used record slot of the block image to the entry's copy;
  // True when the state holds an error code or the copy asked to stop. An
  // exception becomes the state's code through the source cursor.
  static bool sbcScanRecoverBlock(TvxRecoverMapEntry& entry, TvxRecoverScanState& state, uint32_t block,
                                  const uint8_t* image);
  // A cursor that owns this one (a mapping cursor its source) is told when
  // this one is freed before it (its database frees cursors in list order).
  void sbcSetOwner(TvxServerBaseCursor* owner) { owner_ = owner; }
  virtual void sbcOwnedCursorFreed(TvxServerBaseCursor*) {}
  // The variable that holds the record filter chain.
  TvxBaseFilterEngine** sbcRecordFilterRef() { return &recordFilter_; }
  // The table forgets the cursor before it frees it.
  void sbcDetachTable() { detached_ = true; }
  bool GetDetached() const { return detached_; }

 protected:
  ~TvxServerBaseCursor() override;
  // Deadline and session lock around `work`; a refusal of the lock and,
  // with `convert`, any exception of `work` become codes. `work` is called
  // through a plain reference (no std::function, no allocation per call:
  // every public operation of a cursor passes here, once per row of a scan).
  template <class F>
  int32_t sbcFramed(bool convert, F&& work) {
    using TWork = std::remove_reference_t<F>;
    return sbcFramedCall(convert, false, [](void* w) -> int32_t { return (*static_cast<TWork*>(w))(); },
                         const_cast<void*>(static_cast<const void*>(&work)));
  }
  // As sbcFramed for a plain read that content held aside can answer, or
  // for work that reaches no content (the index number): the frame does
  // not store that content first (C6).
  template <class F>
  int32_t sbcFramedBesideHeld(F&& work) {
    using TWork = std::remove_reference_t<F>;
    return sbcFramedCall(true, true, [](void* w) -> int32_t { return (*static_cast<TWork*>(w))(); },
                         const_cast<void*>(static_cast<const void*>(&work)));
  }
  // C6: while on, the frame calls sbcStoreHeldContent before the work of
  // every operation but the plain reads (sbcFramedBesideHeld).
  void sbcSetContentHeld(bool on) { contentHeld_ = on; }
  // Stores what the cursor keeps aside from its table (TC360 of the table
  // cursor) and answers the code; called with the session lock held.
  virtual int32_t sbcStoreHeldContent() { return 0; }
  // As sbcFramed, with the access bracket around `work` (C2).
  template <class F>
  int32_t sbcFramedAccess(F&& work) {
    using TWork = std::remove_reference_t<F>;
    return sbcFramedAccessCall([](void* w) -> int32_t { return (*static_cast<TWork*>(w))(); },
                               const_cast<void*>(static_cast<const void*>(&work)));
  }
  // The read-only code (C1) or 0.
  int32_t sbcReadOnlyCheck() const { return readOnly_ ? readOnlyError_ : 0; }
  // The base's GetRecordGetBatch body (inside the frame).
  int32_t sbcRecordGetBatch(int32_t recordLimit, TvxRecordGetBatchExOptions options, TvxStream* reply,
                            int32_t byteLimit, bool forward);
  // Writes the batch's header and entries into `s` from its start (C5),
  // record by record through sbcRecordGetNext/sbcRecordGetPrior.
  virtual void sbcFillBatch(TvxMemoryStream& s, int32_t recordLimit, int32_t byteLimit, bool withBookmarks,
                            int32_t bookmarkSize, bool hasBlobs, const std::vector<int>& blobFields, bool forward);
  bool destroying_ = false;

 private:
  int32_t sbcFramedCall(bool convert, bool plainRead, int32_t (*call)(void*), void* work);
  int32_t sbcFramedAccessCall(int32_t (*call)(void*), void* work);
  void sbcFreeOwned();

  TvxServerTransContext* transContext_ = nullptr;
  TvxServerTransContext* ownContext_ = nullptr;  // sbcUseOwnTransContext; freed with the cursor
  TvxServerOpenMode openMode_;
  bool readOnly_;
  int32_t readOnlyError_ = vxec::TableReadOnly;
  bool forceImplicit_ = false;
  TvxReleaseHandler releaseHandler_;
  std::unique_ptr<TvxLockFailureReason> lockFailureReason_;
  uint8_t insertOptions_ = vxInsertSetDefault | vxInsertSetAutoInc | vxInsertValidate;
  std::unique_ptr<TvxDefaultValueHandler> defaultValues_;
  std::unique_ptr<TvxValidationsHandler> validations_;
  TvxBaseFilterEngine* recordFilter_ = nullptr;
  uint32_t filterTimeout_ = 0;
  uint64_t filterDeadline_ = 0;
  int32_t deadlineMode_ = 0;
  TvxBaseFilterEngine* keyFilter_ = nullptr;
  bool detached_ = false;
  bool contentHeld_ = false;  // C6
  TvxServerBaseCursor* owner_ = nullptr;
};
