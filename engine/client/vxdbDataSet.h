// The client datasets on the abstract server engine: the dataset base
// (TvxDataset) that implements the framework's record-fetch contract over one
// engine cursor, its BLOB streams and special fields, the indexed dataset
// (TvxIndexDataSet: indices, keys, ranges, master/detail, index searches)
// and the table dataset (TvxTable).
//
// Record buffer of a dataset (offsets set by dsInitOffsets on every open and
// every index switch; L = the engine record length, B = the bookmark size of
// the current index, C = the framework's calculated-fields size):
//
//   0          L   the engine record, as the engine cursor reads and writes it
//   L          B   the record's bookmark
//   L+B        C   calculated fields (one flag byte, then the value, per field)
//   L+B+C      4   a word set to 0 whenever a record is read or initialised
//   L+B+C+4    1   the record's bookmark flag
//
// Key buffer of an indexed dataset (10 + L, or 10 + the key length for the
// token and record-reference indices):
//
//   0  1  modified        1  1  exclusive      2  4  field count (0 = all)
//   6  4  partial length (0, or 2147483646: the last field is a prefix)
//   10    a record holding the key fields / token count and characters /
//         64-bit record reference
//
// Invariants:
// DS1. A record buffer is an item of the pool of the current buffer size;
//      the buffer list is emptied before the size changes (index switch).
// DS2. Field values move only through the converters of the fields'
//      engine types (no Variant in between); a value whose converter
//      announces a plain copy is copied by the read itself, byte for byte
//      as the converter would; a data field is read at the offset its
//      field descriptor gives, and never past the record. The framework's
//      direct reads (vxdfDataSet.h, F3) are that plain copy, described
//      once per open from the same converters (dsInitFastPaths).
// DS3. A read the framework did not ask to check still raises every error
//      but the ends of the table, a record that is gone (category 34) and
//      the filter time-out, so that a failing read never looks like the end.
// DS4. A block-read record is used in place in the batch stream; the batch
//      stream's header and every entry length are checked against the
//      stream's size before an entry is used.
// DS5. The engine cursor, its filters and the lookup cursor live exactly
//      while the dataset is open; closing frees them. A dataset whose
//      cursor handle stops, whose session goes or that is destroyed ends
//      closed whatever stands in the way (open BLOB streams, an event
//      handler or a cancel that raises: dsCloseForGood), so its engine
//      cursor is freed while the server objects under it are still whole,
//      and every later call meets a closed dataset.
// DS6. A key buffer is written only inside its own size (the token key
//      setter caps the characters at the key's room).
// DS7. The dataset's session is watched while the dataset names it: a
//      session that goes away closes the dataset (DS5) and is forgotten
//      (with the cursor handle's database of that session) before its
//      memory is freed, so no later call reaches it.
// DS8. A BLOB write that failed after the BLOB was emptied (a translating
//      memo stream writing its text back) is kept with its field until the
//      field is written again or the edit ends; posting the record raises
//      it, so the record is never stored with the emptied BLOB.
// DS9. A BLOB stream reaches its dataset, field, record buffer and batch
//      only while it is linked into the dataset's list of open streams.
//      Before a dataset frees what its streams point at (closing, its
//      destruction, an index switch) they are refused or detached: a
//      detached stream touches nothing of the dataset again (its
//      destruction neither unlinks nor marks the field), and each of its
//      operations raises 9990.
//
// Threads: a dataset, its fields and streams belong to one thread at a time;
// no locks are taken here.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxdb.h"
#include "vxdbConversion.h"
#include "vxdfDataSet.h"
#include "vxllStreams.h"
#include "vxsdDefaultValueEngine.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsdValidationEngine.h"

class TvxDataset;
class TvxBaseBlobStream;
class TvxDatasetSessionWatch;

enum TvxDataSetOption : uint8_t { dsoOptimisticLocks = 1, dsoAddKeyAsVariantField = 2, dsoRecNoSupport = 4 };
using TvxDataSetOptions = uint8_t;
enum TvxFilterType : uint8_t { ftSimple, ftSqlWhere };
using TvxServerFilterTimeoutEvent = std::function<void(TvxDataset* sender, bool& cancel)>;

// The process-wide chunk size of BLOB streams (0: no chunking).
extern int32_t vxBlobChunkSize;

// ---- datasets -------------------------------------------------------------------------------
class TvxDataset : public TDataSet, public IvxCursorDataset {
  VX_CLASS_INFO(TvxDataset, TDataSet)
 public:
  explicit TvxDataset(TvxComponentRoot* owner = nullptr);
  // Closes, then frees the cursor handle and the batch stream.
  ~TvxDataset() override;

  // ---- binding
  TvxBaseSession* GetSession();
  void SetSession(TvxBaseSession* session);
  TvxDatabase* GetDatabase();
  virtual void dsSetDataBase(TvxDatabase* database);
  const std::string& GetAliasName() const { return aliasName_; }
  void SetAliasName(const std::string& value);
  TvxCursor* GetCursorHandle() const { return handle_.get(); }
  void SetName(std::string_view name) override;
  // The engine version ("%5.4f" of the version / 10000) and build tag;
  // setting it has no effect.
  std::string GetVersion() const;
  void SetVersion(const std::string&) {}
  // The watched session went away (DS7): the dataset closes for good (DS5;
  // a failure goes to InternalHandleException), then forgets the session
  // and the cursor handle's database of that session.
  void dsSessionRemoved(TvxBaseSession* session);
  // A BLOB stream could not write the field's contents back after the BLOB
  // was emptied (DS8): the failure is raised by the next post of the record.
  void dsBlobWriteFailed(TField* field, std::exception_ptr failure);
  // The field's contents were written back: an earlier failure of it is over.
  void dsBlobWriteDone(TField* field);

  // ---- properties
  int32_t GetTimeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  TvxDataSetOptions GetOptions() const { return options_; }
  void SetOptions(TvxDataSetOptions value);
  bool GetFlipOrder() const { return flipOrder_; }
  void SetFlipOrder(bool value);
  bool FilterResync = true;
  TvxFilterType GetFilterType() const { return filterType_; }
  void SetFilterType(TvxFilterType value) { dsSetFilterParams(value, GetFilterText(), GetFilterOptions()); }
  uint32_t GetFilterTimeout() const { return filterTimeout_; }
  void SetFilterTimeout(uint32_t value);
  TvxServerFilterTimeoutEvent OnServerFilterTimeout;
  TvxRecordGetBatchExOptions BlockReadOptions = vxBatchOption(gboBlobs) | vxBatchOption(gboBookmarks);
  bool GetWriteOnly() const { return writeOnly_; }
  // The engine cursor while open (owned).
  TvxAbstractCursor* GetEngineCursor() const { return cursor_; }
  TvxFieldsDescriptor* GetFieldsDescriptor() const { return fields_; }

  // ---- operations
  int32_t dsGetEffectiveTimeout();
  virtual void PostAndEdit();
  virtual TvxVariant KeyAsVariant();
  void GotoCurrent(TvxDataset* other);
  virtual bool Exists() { return GetActive(); }
  void dsSetTableLock(uint8_t lockType, bool acquire);

  // ---- framework overrides
  void SetActive(bool value) override;
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;
  void SetRecNo(int32_t value) override;
  bool IsSequenced();
  TBookmark GetBookmark() override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  bool GetFieldData(TField* field, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;
  TvxStream* CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  void CloseBlob(TField* field) override;
  bool GetCanModify() override { return false; }
  bool GetCurrentRecord(uint8_t* buffer);
  void Post() override;
  void Cancel() override;
  void DataEvent(TDataEvent event, intptr_t info) override {
    TDataSet::DataEvent(event, info);
    if (event == deUpdateState) dsFollowEditState();
  }
  bool Locate(const std::string& keyFields, const TvxVariant& keyValues, TLocateOptions options) override;
  TvxVariant Lookup(const std::string& keyFields, const TvxVariant& keyValues,
                    const std::string& resultFields) override;
  void SetFilterText(const std::string& value) override;
  void SetFiltered(bool value) override;
  void SetFilterOptions(TFilterOptions value) override;
  void SetOnFilterRecord(TFilterRecordEvent handler) override;
  void SetBlockReadSize(int32_t n) override;

  // ---- provider support
  void PSEndTransaction(bool commit) override;
  void PSStartTransaction() override;
  bool PSInTransaction() override;
  bool PSIsSQLBased() override { return true; }
  bool PSIsSQLSupported() override { return true; }
  bool PSGetUpdateException(const std::exception& e, const EUpdateError* previous, EUpdateError& out) override;
  // Runs `sql` through a query on this dataset's database, each "?" (outside
  // quotes) a parameter P1, P2, ...; answers the rows affected; the caller
  // owns the query handed out in `resultSet`.
  int32_t PSExecuteStatement(const std::string& sql, TParams* params, TDataSet** resultSet) override;

  // ---- IvxCursorDataset
  void dsCheckAliasDatabase() override;
  void dsShutdownFromCursor() override;
  void dsCheckInactiveFromCursor() override;
  void dsApplyTimeout() override;
  [[noreturn]] void dsError(const std::string& message) override;
  bool dsIsStatementDataSet() const override { return false; }
  void dsReleaseStatement() override {}

  // ---- BLOB services of the streams (codes, never raise)
  int32_t dsGetBlobNr(const uint8_t* record, TField* field, uint64_t& number, bool& isNull);
  int32_t dsSetBlobNr(uint8_t* record, TField* field, uint64_t number);
  int32_t dsBlobCreate(uint8_t* record, TField* field, uint64_t& number);
  int32_t dsBlobFree(uint8_t* record, TField* field);
  int32_t dsBlobTruncate(uint8_t* record, TField* field, uint32_t length);
  // The record buffer of the current state, or nullptr.
  virtual uint8_t* dsGetActiveBuffer();
  // Raises `code` (when not 0) as the dataset's error naming `component`.
  void dsCheck(int32_t code, const TvxComponentRoot* component = nullptr) const;
  [[noreturn]] void dsRaise(int32_t code, const TvxComponentRoot* component = nullptr) const;
  [[noreturn]] void dsRaiseMsg(const std::string& message) const;
  int32_t dsRecordLength() const { return recordLength_; }
  TvxMemoryStream* dsBatchStream() const { return batch_.get(); }
  void dsCursorPosChanged() { CursorPosChanged(); }
  void dsUpdateCursorPos() { UpdateCursorPos(); }
  void dsFieldChanged(TField* field) { DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field)); }

 protected:
  friend class TvxBaseBlobStream;
  // ---- the operations descendants provide or override
  virtual void dsCheckDefaults();
  virtual void InternalPostAndEdit() { InternalPostImpl(true); }
  virtual void InternalPostImpl(bool keepEditing);
  // Opens the engine cursor (descendants); leaves cursor_ nullptr when the
  // statement produced none.
  virtual void dsOpenCursorID() = 0;
  virtual void dsCloseCursorID();
  virtual void dsInitMappers();
  virtual void dsFreeMappers();
  virtual void dsInitBookmarkSize();
  virtual void dsInitOffsets();
  virtual void dsBindBlobFields();
  virtual void dsInitKeyBuffers() {}
  virtual void dsFreeKeyBuffers() {}
  virtual uint8_t* dsGetActiveKeyBuffer() { return nullptr; }
  virtual void dsActivateFilters();
  virtual void dsDeactivateFilters();
  virtual bool dsCancelServerFilter();
  virtual void dsDestroyLookupCursor() {}
  virtual bool dsLocateRecord(const std::string& keyFields, const TvxVariant& keyValues, bool move,
                              TLocateOptions options);
  virtual void dsApplyMasterRange() {}
  // Takes the engine cursor's dictionary, descriptors and row-version flag.
  void dsTakeCursor(TvxAbstractCursor* cursor);
  int32_t dsRecordGetNext(uint8_t* buffer);
  int32_t dsRecordGetPrior(uint8_t* buffer);
  // Reads the record of `step` with its bookmark into a record buffer
  // (8706/8705 while reads are suppressed; the filter time-out repeats as
  // in dsRecordGetNext). A bookmark that cannot be taken answers its code
  // as the read's. Defined inline with GetRecord, its one caller.
  int32_t dsRecordGetWithBookmark(TvxRecordStep step, uint8_t* buffer);
  void dsCreateServerFilter(const std::string& text, TFilterOptions options);
  void dsSetCallbackFilter(bool install);
  void dsSetFilterParams(TvxFilterType type, const std::string& text, TFilterOptions options);
  std::unique_ptr<TvxBaseFilterDescriptor> dsCreateLocateFilter(const std::vector<TField*>& fields,
                                                                const TvxVariant& values, TLocateOptions options);
  void dsResetBlockRead();
  void dsCheckNoBlobStreams() {
    if (firstStream_) dsRaiseBlobStreamsOpen();
  }
  // DS9: every open BLOB stream lets go of the dataset.
  void dsDetachBlobStreams();
  // DS5: closes the dataset whatever stands in the way: the open BLOB
  // streams are detached first; a close that raises (an event handler, the
  // cancel of an edit) is reported to InternalHandleException (not while
  // the dataset is being destroyed) and the dataset closes without it.
  // Never raises. The destructors close through it.
  void dsCloseForGood();
  // Turns on the framework's fast paths this object's class allows (plain
  // data events, direct reads of the fields whose values are plain copies;
  // see vxdfDataSet.h, F1 and F3); after the fields are bound.
  void dsInitFastPaths();
  // Reads suppressed (write-only tables, the first fetch of a block read).
  bool readsSuppressed_ = false;
  bool writeOnly_ = false;
  bool indexSwitchPending_ = false;
  uint8_t* filterRecord_ = nullptr;

  // ---- the record-fetch contract
  uint8_t* AllocRecordBuffer() override;
  void FreeRecordBuffer(uint8_t*& buffer) override;
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
  int32_t GetRecordSize() override { return recordLength_; }
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalHandleException() override;
  void InternalGotoBookmark(const void* bookmark) override;
  void InternalSetToRecord(uint8_t* buffer) override;
  void InternalInitRecord(uint8_t* buffer) override;
  void InternalAddRecord(uint8_t* buffer, bool append) override;
  void InternalDelete() override;
  void InternalPost() override { InternalPostImpl(false); }
  void InternalCancel() override;
  void InternalEdit() override;
  TBookmarkFlag GetBookmarkFlag(uint8_t* buffer) override;
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override;
  void GetBookmarkData(uint8_t* buffer, void* data) override;
  void SetBookmarkData(uint8_t* buffer, const void* data) override;
  void ClearCalcFields(uint8_t* buffer) override;
  bool FindRecord(bool restart, bool goForward) override;
  void BlockReadNext() override;
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  void CreateFields() override;
  void DoAfterOpen() override;
  void DoBeforeScroll() override;
  void DoAfterScroll() override;
  // A failed scroll is over: a later close closes (see SetActive).
  void ScrollAborted() override { scrolling_ = false; }
  void DoBeforeClose() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforeDelete() override;
  void DoBeforeCancel() override;
  void DoBeforePost() override;
  void DoBeforeRefresh() override;

  TvxAbstractCursor* cursor_ = nullptr;  // owned (DS5)
  TvxDataDictionary* dictionary_ = nullptr;
  TvxBaseTableDescriptor* table_ = nullptr;
  TvxFieldsDescriptor* fields_ = nullptr;
  bool hasRecRev_ = false;
  int32_t recordLength_ = 0;

 private:
  friend class TvxBlobStream;
  friend class TvxBlockModeBlobStream;
  static bool dsFilterRecordCallback(intptr_t dataset, const void* record);
  [[noreturn]] void dsRaiseBlobStreamsOpen() const;
  // F4: MoveBy's calls made directly to this class's own overrides.
  struct TPlainHooks;
  // The work of GetRecord, DoBeforeScroll and DoAfterScroll.
  TGetResult dsGetRecord(uint8_t* buffer, TGetMode mode, bool doCheck);
  TGetResult dsGetRecordFailed(int32_t code, bool doCheck);
  // GetRecord while reading in blocks: the batch's current entry.
  TGetResult dsGetBatchRecord(uint8_t* buffer);
  void dsBeforeScroll() {
    dsCheckNoBlobStreams();
    scrolling_ = true;
    TDataSet::DoBeforeScroll();
  }
  void dsAfterScroll() {
    scrolling_ = false;
    TDataSet::DoAfterScroll();
  }
  static int dsPlainMoveBy(TDataSet* dataset, int distance);
  void dsApplyFilters();
  void dsFreeOldRecord();
  // The old record follows the edit state (taken on entering it, freed on
  // leaving it).
  void dsFollowEditState();
  uint8_t* dsTrailer(uint8_t* buffer) const { return buffer + trailerOffset_; }
  bool dsBatchEntry(uint8_t*& entry, int32_t& length) const {
    if (!batchEntry_) return false;
    entry = batchEntry_;
    length = batchEntryLength_;
    return true;
  }
  // Forgets the batch and its stream.
  void dsClearBatch();
  // Reads the next batch into the stream; false when it brings no record
  // (the buffers are then cleared).
  bool dsFetchBatch();

  // Stores the dataset's session and watches it (DS7).
  void dsStoreSession(TvxBaseSession* session);

  TvxComponentPtr<TvxCursor> handle_;
  TvxBaseSession* session_ = nullptr;                    // watched (DS7)
  std::unique_ptr<TvxDatasetSessionWatch> sessionWatch_;
  std::vector<std::pair<TField*, std::exception_ptr>> blobFailures_;  // DS8
  std::string aliasName_;
  int32_t timeout_ = -1;
  TvxDataSetOptions options_ = 0;
  bool flipOrder_ = false;
  TvxFilterType filterType_ = ftSimple;
  uint32_t filterTimeout_ = 500;
  // converters by framework field number (index 0 unused); the read
  // handlers are kept with the rest of a field's read in fieldReads_
  std::vector<TvxPlatformFieldMapperMethod> writers_;
  std::vector<int32_t> offsets_;
  // what reading a field needs, side by side (index 0 unused): where its
  // null bit stands in the engine record, its offset, its read handler and
  // the bytes that handler copies unchanged (0: it converts)
  struct TFieldRead {
    TvxPlatformFieldMapperMethod Convert;
    int32_t Offset = 0;
    int32_t NullAt = 0;
    uint8_t NullMask = 0;
    uint8_t Copy = 0;
  };
  std::vector<TFieldRead> fieldReads_;
  size_t fieldReadCount_ = 0;
  std::vector<TvxBasePlatformFieldMapper*> mappers_;
  std::vector<std::unique_ptr<TvxBasePlatformFieldMapper>> ownedMappers_;
  std::unique_ptr<TvxDefaultValueHandler> defaults_;
  std::unique_ptr<TvxValidationsHandler> validations_;
  std::vector<TBlobField*> blobFields_;
  TvxBaseFilterEngine* serverFilter_ = nullptr;
  TvxBaseFilterEngine* callbackFilter_ = nullptr;
  uint8_t* oldRecord_ = nullptr;
  int32_t calcOffset_ = 0, trailerOffset_ = 0, bufferSize_ = 0;
  uintptr_t pool_ = 0;
  int32_t requestedBlockReadSize_ = 0;
  bool closingHandle_ = false, shuttingDown_ = false, scrolling_ = false;
  // block reads (DS4)
  std::unique_ptr<TvxMemoryStream> batch_;
  int32_t batchCount_ = 0, batchIndex_ = 0, batchAt_ = 0;
  bool batchEnd_ = false;
  // the current entry's bytes in the batch stream (nullptr: no current
  // record); set only after the entry was checked (DS4)
  uint8_t* batchEntry_ = nullptr;
  int32_t batchEntryLength_ = 0;
  // the least length of an entry of the batch: the record and, when asked
  // for, its bookmark
  int64_t batchMinLength_ = 0;
  // open BLOB streams of this dataset
  TvxBaseBlobStream* firstStream_ = nullptr;
  TvxBaseBlobStream* lastStream_ = nullptr;
};

// ---- BLOB streams ---------------------------------------------------------------------------
class TvxBaseBlobStream : public TvxStream {
  VX_CLASS_INFO(TvxBaseBlobStream, TvxStream)
 public:
  // Links the stream at the end of the dataset's list.
  TvxBaseBlobStream(TField* field, TBlobStreamMode mode);
  // Unlinks it (a detached stream is in no list).
  ~TvxBaseBlobStream() override;
  virtual void Truncate() = 0;
  TBlobStreamMode GetMode() const { return mode_; }
  // The dataset, or nullptr once the stream was detached from it (DS9).
  TvxDataset* GetDataset() const { return dataset_; }
  bool bbsDetached() const { return dataset_ == nullptr; }

 protected:
  // Raises `code` (when not 0) naming the dataset and the field.
  void bbsCheck(int32_t code) const;
  // DS9: raises 9990 once the stream was detached from its dataset.
  void bbsCheckAttached() const {
    if (!dataset_) bbsRaiseDetached();
  }
  TBlobStreamMode mode_;
  TBlobField* field_;
  int32_t fieldNumber_;
  TvxDataset* dataset_;
  // The dataset lets go of the stream (DS9): it forgets the dataset and the
  // field, keeping only their names for its errors.
  virtual void bbsDetach();

 private:
  friend class TvxDataset;
  [[noreturn]] void bbsRaiseDetached() const;
  TvxBaseBlobStream* prev_ = nullptr;
  TvxBaseBlobStream* next_ = nullptr;
  std::string detachedName_;  // the field's component name, once detached
};

// Moves BLOB contents between the caller and the engine cursor in chunks,
// following a BLOB that another user replaced while it is read.
class TvxBlobStream : public TvxBaseBlobStream {
  VX_CLASS_INFO(TvxBlobStream, TvxBaseBlobStream)
 public:
  TvxBlobStream(TField* field, bool oldValue, TBlobStreamMode mode);
  ~TvxBlobStream() override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t offset, int origin) override;
  void SetSize(int32_t newSize) override;
  void Truncate() override;
  int32_t bsGetBlobLength();

 private:
  bool bsShouldRetry(int32_t& code);
  bool bsRefreshBlobNr(int32_t& code);
  void bsTruncate(int32_t length);

  int32_t chunkSize_;
  bool oldValue_ = false, opened_ = false, modified_ = false;
  uint8_t* record_ = nullptr;
  int32_t position_ = 0;
};

// A read-only stream over a BLOB inside the block-read batch.
class TvxBlockModeBlobStream : public TvxBaseBlobStream {
  VX_CLASS_INFO(TvxBlockModeBlobStream, TvxBaseBlobStream)
 public:
  TvxBlockModeBlobStream(TField* field, TBlobStreamMode mode);
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void*, int32_t) override {
    bbsCheckAttached();
    return 0;
  }
  int32_t Seek(int32_t offset, int origin) override;
  void Truncate() override;

 private:
  void bbsDetach() override;
  const uint8_t* blob_ = nullptr;  // inside the dataset's batch (DS4); nullptr once detached
  int32_t length_ = 0, position_ = 0;
};

// Presents memo text in the ANSI code page over a stream of the field's
// storage code page (or UTF-16 for a wide memo). Owns the inner stream.
class TvxMemoBlobStream : public TvxBaseBlobStream {
  VX_CLASS_INFO(TvxMemoBlobStream, TvxBaseBlobStream)
 public:
  TvxMemoBlobStream(TField* field, TvxBaseBlobStream* inner, TBlobStreamMode mode);
  // Writes the text back (mbsWriteBack); a failure is handed to the dataset
  // (DS8), which raises it when the record is posted.
  ~TvxMemoBlobStream() override;
  int32_t Read(void* buffer, int32_t count) override {
    bbsCheckAttached();
    return work_->Read(buffer, count);
  }
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t offset, int origin) override {
    bbsCheckAttached();
    return work_->Seek(offset, origin);
  }
  void SetSize(int32_t newSize) override {
    bbsCheckAttached();
    work_->SetSize(newSize);
  }
  void Truncate() override;
  // Writes the converted text into the inner stream, once, when it was
  // changed; raises what the inner stream raises.
  void mbsWriteBack();

 private:
  std::unique_ptr<TvxStream> inner_;  // only when converting
  std::unique_ptr<TvxStream> work_;
  bool wide_ = false, modified_ = false;
  uint16_t codePage_ = 0;
};

// ---- special fields -------------------------------------------------------------------------
class TvxMemoField : public TMemoField {
  VX_CLASS_INFO(TvxMemoField, TMemoField)
 public:
  using TMemoField::TMemoField;
  void Bind(bool binding) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TvxVariant GetAsVariant() const override;
  std::u16string mfGetWideText() const;
  void mfSetWideText(const std::u16string& text);
  bool GetWide() const { return wide_; }

 protected:
  void SetVarValue(const TvxVariant& value) override;

 private:
  bool wide_ = false;
  uint16_t codePage_ = 0;
};

// The calculated field "_Key": the current record's key.
class TvxKeyAsVariantField : public TVariantField {
  VX_CLASS_INFO(TvxKeyAsVariantField, TVariantField)
 public:
  explicit TvxKeyAsVariantField(TvxComponentRoot* owner = nullptr);
  TvxVariant GetAsVariant() const override;
  std::string GetAsString() const override;
  std::u16string GetAsWideString() const override;
};

// ---- indexed dataset and table --------------------------------------------------------------
enum TvxKeyIndex : uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
using TvxSetKeyOptions = uint8_t;  // bit 0 exclusive, bit 1 partial
constexpr int32_t vxKeyHeaderSize = 10;
constexpr int32_t vxPartialKey = 2147483646;

class TvxIndexDataSet : public TvxDataset {
  VX_CLASS_INFO(TvxIndexDataSet, TvxDataset)
 public:
  explicit TvxIndexDataSet(TvxComponentRoot* owner = nullptr);
  ~TvxIndexDataSet() override;

  TIndexDefs& IndexDefs() { return indexDefs_; }
  std::string idGetIndexName() const;
  void idSetIndexName(const std::string& value) { idSetIndex(value, false); }
  // The IndexName property (empty when selected by fields or the default).
  std::string GetIndexName() const { return idGetIndexName(); }
  void SetIndexName(const std::string& value) { idSetIndexName(value); }
  std::string GetIndexFieldNames() const;
  void SetIndexFieldNames(const std::string& value) { idSetIndex(value, !value.empty()); }
  int32_t IndexFieldCount() const { return static_cast<int32_t>(indexFields_.size()); }
  const std::string& GetMasterFields() const { return masterLink_.GetFieldNames(); }
  void SetMasterFields(const std::string& value) { masterLink_.SetFieldNames(value); }
  TDataSource* GetMasterSource() const { return masterLink_.GetDataSource(); }
  void SetMasterSource(TDataSource* source);

  bool FindKey(const std::vector<TvxVariant>& values);
  void FindNearest(const std::vector<TvxVariant>& values);
  bool GotoKey();
  void GotoNearest();
  void SetKey() { idSetKeyBuffer(kiLookup, true); }
  void SetRangeStart() { idSetKeyBuffer(kiRangeStart, true); }
  void SetRangeEnd() { idSetKeyBuffer(kiRangeEnd, true); }
  void SetRange(const std::vector<TvxVariant>& start, const std::vector<TvxVariant>& end);
  void ApplyRange();
  void CancelRange();
  virtual void idSetKeyFields(TvxKeyIndex index, const std::vector<TvxVariant>& values, TvxSetKeyOptions options,
                              const std::vector<TvxVariant>& secondValues);
  virtual bool idResetCursorRange();
  TField* idGetIndexField(int32_t i);
  void UpdateIndexDefs() override;

  TDataSource* GetDataSource() override { return masterLink_.GetDataSource(); }
  bool GetIsIndexField(TField* field) override;
  void SetFieldData(TField* field, const void* buffer) override;
  void Post() override;
  void Cancel() override;
  void DataEvent(TDataEvent event, intptr_t info) override {
    // A changed property may change the index definitions.
    if (event == dePropertyChange) indexDefs_.SetUpdated(false);
    TvxDataset::DataEvent(event, info);
  }
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
  // A range over the parameters' values (named: that field; unnamed: the
  // index field of its position); none cancels the range.
  void PSSetParams(TParams* params) override;
  std::string PSGetKeyFields() override;
  std::vector<TIndexDef> PSGetIndexDefs(TIndexOptions types) override;
  // The number of cursor calls that set a range (tests watch it).
  int32_t RangeCalls() const { return rangeCalls_; }
  bool HasLookupCursor() const { return lookupCursor_ != nullptr; }

 protected:
  virtual bool idFieldDefsStored() { return false; }
  virtual bool idIndexDefsStored() { return false; }
  void dsInitBookmarkSize() override;
  void dsInitKeyBuffers() override;
  void dsFreeKeyBuffers() override;
  uint8_t* dsGetActiveKeyBuffer() override;
  void dsApplyMasterRange() override;
  void dsDestroyLookupCursor() override;
  bool dsLocateRecord(const std::string& keyFields, const TvxVariant& keyValues, bool move,
                      TLocateOptions options) override;
  void InternalClose() override;
  void DoOnNewRecord() override;
  std::string idResolveIndexName(const std::string& value, bool byFields);
  void idSwitchToIndex(const std::string& name);
  void idSetIndex(const std::string& value, bool byFields);
  bool idSetCursorRange();
  void idSetKeyBuffer(TvxKeyIndex index, bool clear);
  void idPostKeyBuffer(bool commit);
  void idInitKeyBuffer(uint8_t* buffer);
  int32_t idRecordGetForKey(TvxAbstractCursor* cursor, int32_t fieldCount, int32_t partialLength, bool isKey,
                            const void* key, void* record, uint8_t searchMode = 0);
  void idSetMasterRangeKeys();
  TvxAbstractCursor* idGetLookupCursor(const std::string& text, const std::vector<TField*>& fields,
                                       bool caseInsensitive);
  bool idMapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive);
  void idSetTokenKey(uint8_t* key, const TvxVariant& value, TvxSetKeyOptions options);
  void idSetRefNrKey(uint8_t* key, const TvxVariant& value);

  std::string indexName_;  // the stored (resolved) index name
  std::string indexFieldNames_;
  bool byFields_ = false, defaultIndex_ = true;

 private:
  enum class TSpecial : uint8_t { None, Token, RefNr };
  TIndexDefs indexDefs_;
  std::vector<int32_t> indexFields_;  // framework field numbers
  std::vector<bool> caseFlags_;
  int32_t keyLength_ = 0;
  TSpecial special_ = TSpecial::None;
  uint8_t* keyBuffers_[6] = {};
  int32_t keyBufferSize_ = 0;
  uint8_t* activeKey_ = nullptr;
  TvxAbstractCursor* lookupCursor_ = nullptr;  // owned
  std::string lookupText_;
  bool lookupCase_ = false;
  TMasterDataLink masterLink_;
  int32_t rangeCalls_ = 0;
};

class TvxTable : public TvxIndexDataSet {
  VX_CLASS_INFO(TvxTable, TvxIndexDataSet)
 public:
  explicit TvxTable(TvxComponentRoot* owner = nullptr);
  ~TvxTable() override;

  const std::string& GetTableName() const { return tableName_; }
  void SetTableName(const std::string& value) { tbSetTableName(value); }
  const std::string& GetPassword() const { return password_; }
  void SetPassword(const std::string& value) { tbSetPassword(value); }
  bool GetReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool GetExclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  void SetWriteOnly(bool value);
  bool StoreDefs = false;
  std::function<void(TvxDataset*, TvxDataDictionary*)> OnCreateTable;

  void DeleteTable();
  void RenameTable(const std::string& newName);
  bool Exists() override;
  bool GetCanModify() override;
  std::string PSGetTableName() override { return tableName_; }
  void PSSetCommandText(const std::string& text) override {
    if (!text.empty()) SetTableName(text);
  }

 protected:
  virtual void tbSetTableName(const std::string& value);
  virtual void tbSetPassword(const std::string& value);
  bool idFieldDefsStored() override { return StoreDefs && FieldDefs().Count() > 0; }
  bool idIndexDefsStored() override { return StoreDefs && IndexDefs().Count() > 0; }
  void dsOpenCursorID() override;

 private:
  // Runs `work` with the cursor handle active, restoring its state after.
  void tbWithHandle(const std::function<void()>& work);
  std::string tableName_, password_;
  bool readOnly_ = false, exclusive_ = false;
};
