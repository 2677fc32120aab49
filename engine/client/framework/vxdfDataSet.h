// The dataset core of the framework (TDataSet), data sources and data links.
//
// A descendant implements the record-fetch contract: it allocates and frees
// record buffers, fills a buffer with the current, next or prior record of
// its cursor (GetRecord), keeps a bookmark and a bookmark flag in each
// buffer, positions its cursor on a buffer's record (InternalSetToRecord),
// on a bookmark, at the beginning or end, and reads and writes field values
// in the native buffer forms (GetFieldData / SetFieldData). The core keeps
// the buffer list, navigation, states, editing, events and data events.
//
// States (TDataSetState) and what moves between them:
//
//   dsInactive --Open--> (dsOpening while a descendant opens asynchronously)
//              --> dsBrowse                          [SetActive(true)]
//   dsBrowse --Edit--> dsEdit --Post/Cancel--> dsBrowse
//   dsBrowse --Insert/Append--> dsInsert --Post/Cancel--> dsBrowse
//   dsBrowse <--> dsBlockRead                        [SetBlockReadSize(n > 0 / 0)]
//   any --Close--> dsInactive                        [SetActive(false)]
//   temporary states (dsSetKey by descendants, dsCalcFields, dsFilter,
//   dsNewValue, dsOldValue, dsCurValue, dsInternalCalc) are entered with
//   SetTempState and left with RestoreState; they send no data events.
//
// Buffer list invariants:
// B1. buffers_ holds bufferCount_ + 1 record buffers while open; the extra
//     one (at index recordCount_) receives the next fetch, so a failed fetch
//     never disturbs the records shown.
// B2. 0 <= activeRecord_ < recordCount_ <= bufferCount_ whenever
//     recordCount_ > 0; recordCount_ == 0 means the dataset shows no record
//     (Bof and Eof then both true after a fetch).
// B3. currentRecord_ is the buffer whose record the descendant's cursor
//     stands on, or -1 when unknown (CursorPosChanged); UpdateCursorPos
//     brings the cursor to the active record before any cursor operation
//     that depends on the position.
//
// Event order of the public operations (B = Before..., A = After...,
// de... = data events to the data sources and links; CheckBrowseMode sends
// deCheckBrowseMode and posts or cancels a pending edit first):
//   Open:   BOpen, InternalOpen, [first fetch], deUpdateState, AOpen,
//           AScroll (when not empty)
//   Close:  BClose, deUpdateState, InternalClose, AClose
//   First/Last/MoveBy/GotoBookmark: deCheckBrowseMode, BScroll, [fetch],
//           deDataSetChange or deDataSetScroll (when the window only
//           moved), AScroll
//   Edit:   deCheckBrowseMode, BEdit, InternalEdit, deUpdateState,
//           deRecordChange, AEdit
//   Insert/Append: deCheckBrowseMode, BInsert, BScroll, InternalInsert,
//           deUpdateState, OnNewRecord, deDataSetChange, AInsert, AScroll
//   field value set: deFieldChange (the dataset is then Modified)
//   Post:   deUpdateRecord, deCheckBrowseMode, BPost, InternalPost,
//           deUpdateState, deDataSetChange, APost
//   Cancel: deCheckBrowseMode, BCancel, InternalCancel, deUpdateState,
//           deDataSetChange, ACancel
//   Delete: deCheckBrowseMode, BDelete, BScroll, InternalDelete,
//           deDataSetChange, ADelete, AScroll
//   Refresh: deCheckBrowseMode, BRefresh, InternalRefresh, deDataSetChange,
//           ARefresh
// While controls are disabled (DisableControls, and inside temporary
// states) no data event is sent; EnableControls sends deUpdateState when
// the state changed meanwhile and one deDataSetChange.
//
// Fast paths of a scroll and of a field read skip a virtual call only where
// the object's class is known not to change what the call does:
// F1. deCheckBrowseMode, deDataSetScroll and deDataSetChange are not sent
//     while nobody can hear them (no data source, or controls disabled)
//     only when the descendant vouched that its DataEvent adds nothing to
//     those events (SetPlainDataEvents); any other DataEvent hears them all.
// F2. MoveBy fetches with the core's own GetNextRecord without the virtual
//     call only when the object's GetNextRecord is the core's (a descendant
//     wrapping it is always called).
// F4. MoveBy runs with hooks that call a descendant's DoBeforeScroll,
//     DoAfterScroll and GetRecord directly (SetPlainMoveBy) only while the
//     descendant knows the object uses exactly those overrides and the
//     core's GetNextRecord.
// F3. A field reads its value itself (no GetFieldData) only in the browse
//     and block-read states, only after the descendant described where its
//     GetFieldData would find the value (SetFieldDirectRead) and turned
//     direct reads on; unbinding the fields, a field leaving its dataset and
//     SetDirectReads(nullptr) turn them off.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxdfFields.h"
#include "vxdfParams.h"

class TDataSource;
class TDataLink;

// A bookmark: the bytes a descendant keeps per record (empty = none).
using TBookmark = std::string;

// The function the virtual method `method` (declared in `Base`) resolves to
// for `object`, read from the object's virtual table as the Itanium C++ ABI
// lays it out on x86-64 (a pointer to a virtual member holds one plus the
// byte offset of its slot). Two answers are equal exactly when the same
// function is the final overrider. nullptr for a null object and where the
// layout is not known: callers then take no fast path.
template <class Base, class R, class... A>
const void* vxdfVirtualTarget(const Base* object, R (Base::*method)(A...)) {
#if defined(__x86_64__) && defined(__GXX_ABI_VERSION)
  struct TRep {
    uintptr_t Ptr;
    ptrdiff_t Adj;
  } rep;
  static_assert(sizeof(method) == sizeof(TRep));
  std::memcpy(&rep, &method, sizeof rep);
  if (!object || (rep.Ptr & 1) == 0 || rep.Adj != 0) return nullptr;
  const void* const* table;
  std::memcpy(&table, static_cast<const void*>(object), sizeof table);
  return table[(rep.Ptr - 1) / sizeof(void*)];
#else
  (void)object, (void)method;
  return nullptr;
#endif
}

class TDataSet : public TvxComponentRoot {
  VX_CLASS_INFO(TDataSet, TvxComponentRoot)
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet*)>;
  using TDataSetErrorEvent = std::function<void(TDataSet*, EDatabaseError&, TDataAction&)>;
  using TFilterRecordEvent = std::function<void(TDataSet*, bool& accept)>;

  explicit TDataSet(TvxComponentRoot* owner = nullptr);
  // Descendants close the dataset in their own destructor (Destroying, then
  // Close); the core frees fields it created and leaves its data sources.
  ~TDataSet() override;

  // ---- Opening and closing
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool GetActive() const { return state_ != dsInactive && state_ != dsOpening; }
  virtual void SetActive(bool value);
  TDataSetState GetState() const { return state_; }

  // ---- Navigation
  void First();
  void Last();
  void Next() {
    if (blockReadSize_ > 0 && state_ == dsBlockRead)
      BlockReadNext();
    else if (plainMoveBy_)
      plainMoveBy_(this, 1);  // F4
    else
      MoveBy(1);
  }
  void Prior();
  // Moves by `distance` records; answers the distance moved.
  int MoveBy(int distance);
  bool GetBof() const { return bof_; }
  bool GetEof() const { return eof_; }
  bool IsEmpty() const { return recordCount_ == 0 && bof_ && eof_; }
  virtual int32_t GetRecordCount() { return -1; }
  virtual int32_t GetRecNo() { return -1; }
  virtual void SetRecNo(int32_t) {}
  void Refresh();
  // Reloads the buffers around the cursor's record (rmExact: that record
  // must exist, else "Record not found"; rmCenter: it becomes the middle).
  virtual void Resync(TResyncMode mode);
  bool IsUniDirectional() const { return uniDirectional_; }
  // Whether fields read their values themselves in the browse and
  // block-read states (F3), and whether MoveBy calls the descendant's scroll
  // hooks directly (F4).
  bool GetDirectReads() const { return directReads_; }
  bool GetPlainMoveBy() const { return plainMoveBy_ != nullptr; }

  // ---- Bookmarks
  virtual TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  // -1, 0 or 1; an empty bookmark sorts first.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);
  virtual bool BookmarkValid(const TBookmark&) { return false; }
  int32_t GetBookmarkSize() const { return bookmarkSize_; }

  // ---- Editing
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  // Sends deUpdateRecord (controls write their pending values).
  void UpdateRecord();
  bool GetModified() const { return modified_; }
  virtual bool GetCanModify() { return true; }

  // ---- Searching (descendants implement)
  virtual bool Locate(const std::string& keyFields, const TvxVariant& keyValues, TLocateOptions options);
  virtual TvxVariant Lookup(const std::string& keyFields, const TvxVariant& keyValues, const std::string& resultFields);
  bool FindFirst() { return found_ = FindRecord(true, true); }
  bool FindLast() { return found_ = FindRecord(true, false); }
  bool FindNext() { return found_ = FindRecord(false, true); }
  bool FindPrior() { return found_ = FindRecord(false, false); }
  bool GetFound() const { return found_; }

  // ---- Fields
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int i) const { return fields_.at(static_cast<size_t>(i)); }
  TField* FindField(std::string_view name) const;
  // The field or "Field '%s' not found".
  TField* FieldByName(std::string_view name) const;
  TField* FieldByNumber(int32_t fieldNo) const;
  // The fields named in `names` (separated by ';'); raises for a missing one.
  void GetFieldList(std::vector<TField*>& list, std::string_view names) const;
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  bool DefaultFields() const { return defaultFields_; }
  int32_t GetCalcFieldsSize() const { return calcFieldsSize_; }
  // Native buffer access used by TField (descendants implement).
  virtual bool GetFieldData(TField* field, void* buffer) = 0;
  virtual void SetFieldData(TField* field, const void* buffer) = 0;
  // A new stream over a BLOB field's contents (descendants implement).
  virtual TvxStream* CreateBlobStream(TField* field, TBlobStreamMode mode);
  // The data source of a master (descendants with a master link answer it).
  virtual TDataSource* GetDataSource() { return nullptr; }
  virtual bool GetIsIndexField(TField*) { return false; }
  // Refreshes the index definitions (descendants with indices implement).
  virtual void UpdateIndexDefs() {}

  // Frees what a descendant keeps for a BLOB field of the active record.
  virtual void CloseBlob(TField* field) { (void)field; }
  // Fills the field definitions: from the open cursor, or by opening the
  // cursor for information only and closing it again.
  void InitFieldDefs();
  // Renames the dataset (descendants rename what they own with it).
  virtual void SetName(std::string_view name) { TvxComponentRoot::SetName(name); }

  // ---- Provider support: what a data provider asks of a dataset. The
  // defaults describe a dataset without SQL, transactions or indices.
  virtual void PSEndTransaction(bool commit) { (void)commit; }
  virtual void PSStartTransaction() {}
  virtual bool PSInTransaction() { return false; }
  virtual bool PSIsSQLBased() { return false; }
  virtual bool PSIsSQLSupported() { return false; }
  virtual std::string PSGetQuoteChar() { return "\""; }
  // Brings an open dataset back to its first record.
  virtual void PSReset() {
    if (GetActive()) First();
  }
  // An EUpdateError for an exception met while applying updates (other
  // exceptions: nothing, the caller re-raises them).
  virtual bool PSGetUpdateException(const std::exception& e, const EUpdateError* previous, EUpdateError& out);
  // Runs a statement; answers the rows affected (no SQL here: 0).
  virtual int32_t PSExecuteStatement(const std::string& sql, TParams* params, TDataSet** resultSet) {
    (void)sql, (void)params;
    if (resultSet) *resultSet = nullptr;
    return 0;
  }
  virtual void PSExecute() {}
  virtual std::string PSGetTableName() { return {}; }
  virtual void PSSetCommandText(const std::string& text) { (void)text; }
  virtual TParams* PSGetParams() { return nullptr; }
  virtual void PSSetParams(TParams* params) { (void)params; }
  // A new, caller-owned index definition of the default order, or nullptr.
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }
  // The index definitions whose options include any of `types` (all for 0).
  virtual std::vector<TIndexDef> PSGetIndexDefs(TIndexOptions types) { (void)types; return {}; }
  // Key field names separated by ';'.
  virtual std::string PSGetKeyFields() { return {}; }

  // ---- Filter properties (the core stores them; descendants act on them)
  const std::string& GetFilterText() const { return filterText_; }
  virtual void SetFilterText(const std::string& value);
  bool GetFiltered() const { return filtered_; }
  virtual void SetFiltered(bool value);
  TFilterOptions GetFilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(TFilterOptions value);
  const TFilterRecordEvent& GetOnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // ---- Block reads
  int32_t GetBlockReadSize() const { return blockReadSize_; }
  // n > 0 enters dsBlockRead (while active), 0 returns to dsBrowse.
  virtual void SetBlockReadSize(int32_t n);

  // ---- Data sources and controls
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }
  int DataSourceCount() const { return static_cast<int>(dataSources_.size()); }
  TDataSource* DataSources(int i) const { return dataSources_.at(static_cast<size_t>(i)); }
  bool GetAutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }

  // ---- Events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

  // Temporary states: SetTempState answers the state to give RestoreState.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);

  // Buffers of the framework.
  uint8_t* ActiveBuffer() const { return recordCount_ > 0 ? buffers_[static_cast<size_t>(activeRecord_)] : nullptr; }
  uint8_t* TempBuffer() const { return tempBuffer_; }
  uint8_t* CalcBuffer() const { return calcBuffer_; }
  int32_t ActiveRecord() const { return activeRecord_; }
  int32_t BufferCount() const { return bufferCount_; }
  int32_t BufferedRecordCount() const { return recordCount_; }
  uint8_t* Buffers(int i) const { return buffers_.at(static_cast<size_t>(i)); }

  // Sends a data event to the data sources (and handles field changes).
  virtual void DataEvent(TDataEvent event, intptr_t info) {
    if (event == deFieldChange) FieldChanged(reinterpret_cast<TField*>(info));
    // Controls that are disabled (and temporary states) hear nothing; the
    // change is announced once when they are enabled again.
    if (disableCount_ > 0 || dataSources_.empty()) return;
    NotifySources(event, info);
  }

 protected:
  // ---- The record-fetch contract
  virtual uint8_t* AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(uint8_t*& buffer) = 0;
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
  virtual int32_t GetRecordSize() { return 0; }
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalHandleException() {}
  virtual void InternalGotoBookmark(const void* bookmark) = 0;
  virtual void InternalSetToRecord(uint8_t* buffer) = 0;
  virtual void InternalInitRecord(uint8_t* buffer) = 0;
  virtual void InternalAddRecord(uint8_t* buffer, bool append) { (void)buffer; (void)append; }
  virtual void InternalDelete() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}
  virtual TBookmarkFlag GetBookmarkFlag(uint8_t* buffer) = 0;
  virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
  virtual void GetBookmarkData(uint8_t* buffer, void* data) = 0;
  virtual void SetBookmarkData(uint8_t* buffer, const void* data) = 0;
  virtual void ClearCalcFields(uint8_t* buffer) { (void)buffer; }
  // Fields are computed for a buffer: lookups, then OnCalcFields.
  virtual void CalculateFields(uint8_t* buffer);
  // Runs CalculateFields in the temporary dsCalcFields state when the
  // dataset has calculated or lookup fields (or an OnCalcFields handler).
  void GetCalcFields(uint8_t* buffer) {
    if (calcFieldsSize_ > 0 || OnCalcFields) ComputeCalcFields(buffer);
  }
  virtual bool FindRecord(bool restart, bool goForward) { (void)restart; (void)goForward; return false; }
  // Next in the dsBlockRead state; the core moves by one.
  virtual void BlockReadNext() { MoveBy(1); }

  // ---- Opening and closing steps
  // InfoQuery: only the field definitions; else InternalOpen and the first fetch.
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  // Field creation and binding.
  virtual void CreateFields();
  virtual void DestroyFields();
  // Assigns field numbers, calculated offsets and the calculated area size.
  virtual void BindFields(bool binding);
  void SetBookmarkSize(int32_t size) { bookmarkSize_ = size; }
  // F1: the descendant's DataEvent adds nothing to deCheckBrowseMode,
  // deDataSetScroll and deDataSetChange (it was checked with
  // vxdfVirtualTarget to be one that the descendant knows).
  void SetPlainDataEvents(bool value) { plainDataEvents_ = value; }
  // F3: direct reads on, the block-read state's record at *blockRecord (a
  // pointer the descendant keeps current); nullptr turns them off and
  // forgets every field's description.
  void SetDirectReads(uint8_t* const* blockRecord);
  // F3: `field` (a bound data field) is read as `size` bytes (2, 4 or 8) at
  // `offset` of the record, null while the bits `nullMask` of the byte at
  // `nullAt` are set; exactly what GetFieldData would do in those states.
  void SetFieldDirectRead(TField* field, int32_t offset, int32_t nullAt, uint8_t nullMask, uint8_t size);
  // F1: sends deCheckBrowseMode, deDataSetScroll or deDataSetChange unless
  // no one can hear it and the descendant's DataEvent does not look at it.
  // The calls MoveBy makes through a hooks class H: BeforeScroll,
  // AfterScroll, NextRecord, PriorRecord (and Record for FetchNextWith).
  // TVirtualHooks makes the virtual calls (F2 aside); a descendant whose
  // object is known to use its own overrides of those methods may run
  // MoveByWith with hooks that call them directly (SetPlainMoveBy, F4).
  struct TVirtualHooks {
    static void BeforeScroll(TDataSet* d) { d->DoBeforeScroll(); }
    static void AfterScroll(TDataSet* d) { d->DoAfterScroll(); }
    static bool NextRecord(TDataSet* d) {
      return d->plainNextRecord_ ? d->FetchNextWith<TVirtualHooks>() : d->GetNextRecord();  // F2
    }
    static bool PriorRecord(TDataSet* d) { return d->GetPriorRecord(); }
    static TGetResult Record(TDataSet* d, uint8_t* buffer, TGetMode mode, bool doCheck) {
      return d->GetRecord(buffer, mode, doCheck);
    }
  };
  template <class H>
  int MoveByWith(int distance);
  // GetNextRecord's work, fetching through H::Record.
  template <class H>
  bool FetchNextWith();
  using TMoveBy = int (*)(TDataSet*, int);
  // F4: MoveBy (and Next) run `moveBy` (nullptr: MoveByWith<TVirtualHooks>).
  void SetPlainMoveBy(TMoveBy moveBy) { plainMoveBy_ = moveBy; }
  // F2: the object's GetNextRecord is the core's (taken at each open).
  bool GetPlainNextRecord() const { return plainNextRecord_; }
  // The data event that ends a move: the window changed, or only scrolled.
  void MoveFinished(int32_t oldCount, int scroll) {
    if (recordCount_ != oldCount)
      ScrollEvent(deDataSetChange, 0);
    else
      ScrollEvent(deDataSetScroll, scroll);
  }
  void ScrollEvent(TDataEvent event, intptr_t info) {
    if (!plainDataEvents_ || (disableCount_ == 0 && !dataSources_.empty())) DataEvent(event, info);
  }
  void SetUniDirectional(bool value) { uniDirectional_ = value; }
  void CheckActive() const {
    if (state_ == dsInactive) RaiseClosed();
  }
  void CheckInactive() const;
  void CheckBiDirectional() const;
  void CheckCanModify();
  // Runs an operation, offering EDatabaseError to the error event:
  // daFail re-raises, daAbort ends silently (EvxSilentAbort), daRetry repeats.
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent);
  void SetState(TDataSetState value);
  void SetModified(bool value) { modified_ = value; }
  void SetFound(bool value) { found_ = value; }

  // ---- Buffer list
  void SetBufListSize(int32_t value);
  void ClearBuffers();
  // One record, active and current; neither Bof nor Eof.
  void ActivateBuffers() {
    recordCount_ = 1;
    activeRecord_ = 0;
    currentRecord_ = 0;
    bof_ = false;
    eof_ = false;
  }
  // The next (prior) record into the buffer list; descendants may wrap them.
  virtual bool GetNextRecord();
  virtual bool GetPriorRecord();
  int GetNextRecords();
  int GetPriorRecords();
  // Brings the descendant's cursor to the record of buffer `index` (B3).
  void SetCurrentRecord(int32_t index) {
    if (currentRecord_ != index) MoveCursorTo(index);
  }
  void UpdateCursorPos();
  void CursorPosChanged() { currentRecord_ = -1; }
  void UpdateBufferCount();
  void InitRecord(uint8_t* buffer);
  void SetBof(bool value) { bof_ = value; }
  void SetEof(bool value) { eof_ = value; }
  // Drops what the edit that ends left for its BLOB fields: a BLOB field
  // written since the last post is closed (CloseBlob, which lets the
  // descendant drop the change it keeps for it) and is no longer modified.
  // Post has cleared the flags of what it stored; Cancel, Delete and Close
  // drop the rest.
  void FreeFieldBuffers();
  void SetCalcBuffer(uint8_t* buffer) { calcBuffer_ = buffer; }
  bool IsDestroying() const { return destroying_; }
  void Destroying() { destroying_ = true; }

  // ---- Hooks around the public operations (each fires its event)
  virtual void DoBeforeOpen() { Fire(BeforeOpen); }
  virtual void DoAfterOpen() { Fire(AfterOpen); }
  virtual void DoBeforeClose() { Fire(BeforeClose); }
  virtual void DoAfterClose() { Fire(AfterClose); }
  virtual void DoBeforeInsert() { Fire(BeforeInsert); }
  virtual void DoAfterInsert() { Fire(AfterInsert); }
  virtual void DoBeforeEdit() { Fire(BeforeEdit); }
  virtual void DoAfterEdit() { Fire(AfterEdit); }
  virtual void DoBeforePost() { Fire(BeforePost); }
  virtual void DoAfterPost() { Fire(AfterPost); }
  virtual void DoBeforeCancel() { Fire(BeforeCancel); }
  virtual void DoAfterCancel() { Fire(AfterCancel); }
  virtual void DoBeforeDelete() { Fire(BeforeDelete); }
  virtual void DoAfterDelete() { Fire(AfterDelete); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }
  // A scroll that ends after DoBeforeScroll without DoAfterScroll (by an
  // exception, or a search that found nothing) is over all the same.
  virtual void ScrollAborted() {}
  // Calls ScrollAborted when it goes out of scope before Finished: put it
  // right after DoBeforeScroll, call Finished right before DoAfterScroll.
  class TScrollScope {
   public:
    explicit TScrollScope(TDataSet* dataset) : dataset_(dataset) {}
    ~TScrollScope() {
      if (dataset_) dataset_->ScrollAborted();
    }
    TScrollScope(const TScrollScope&) = delete;
    TScrollScope& operator=(const TScrollScope&) = delete;
    void Finished() { dataset_ = nullptr; }

   private:
    TDataSet* dataset_;
  };
  virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
  virtual void DoAfterRefresh() { Fire(AfterRefresh); }
  virtual void DoOnCalcFields() { Fire(OnCalcFields); }
  virtual void DoOnNewRecord() { Fire(OnNewRecord); }

 private:
  friend class TField;
  friend class TDataSource;
  friend class TDataLink;
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(this);
  }
  void ClearDirectReads();
  void MoveBuffer(int32_t curIndex, int32_t newIndex);
  void MoveCursorTo(int32_t index);
  // What a field change does before the sources hear of it.
  void FieldChanged(TField* field);
  void NotifySources(TDataEvent event, intptr_t info);
  [[noreturn]] void RaiseClosed() const;
  void ComputeCalcFields(uint8_t* buffer);
  void BeginInsertAppend();
  void EndInsertAppend();
  void DoInternalOpen();
  void OpenCursorComplete();
  void AddField(TField* field);
  void RemoveField(TField* field);

  TDataSetState state_ = dsInactive;
  std::vector<uint8_t*> buffers_;
  uint8_t* tempBuffer_ = nullptr;
  uint8_t* calcBuffer_ = nullptr;
  int32_t bufferCount_ = 0, recordCount_ = 0, activeRecord_ = 0, currentRecord_ = -1;
  bool bof_ = true, eof_ = true, modified_ = false, found_ = false;
  bool uniDirectional_ = false, internalOpenComplete_ = false, defaultFields_ = false;
  bool autoCalcFields_ = true, destroying_ = false;
  // F1-F3 (plainNextRecord_ is taken at each open)
  bool plainDataEvents_ = false, plainNextRecord_ = false, directReads_ = false;
  uint8_t* const* directBlockRecord_ = nullptr;
  TMoveBy plainMoveBy_ = nullptr;
  int32_t bookmarkSize_ = 0, calcFieldsSize_ = 0, blockReadSize_ = 0;
  int disableCount_ = 0;
  TDataSetState disableState_ = dsInactive;
  std::vector<TField*> fields_;
  TFieldDefs fieldDefs_;
  std::vector<TDataSource*> dataSources_;
  std::string filterText_;
  bool filtered_ = false;
  TFilterOptions filterOptions_ = 0;
  TFilterRecordEvent onFilterRecord_;
};

// ---- MoveBy and the next-record fetch over a hooks class (see TVirtualHooks)

template <class H>
inline bool TDataSet::FetchNextWith() {
  if (bufferCount_ == 0) return false;
  if (recordCount_ > 0) SetCurrentRecord(recordCount_ - 1);
  TGetMode mode = gmNext;
  if (state_ == dsInsert && currentRecord_ == activeRecord_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
    mode = gmCurrent;
  bool ok = H::Record(this, buffers_[static_cast<size_t>(recordCount_)], mode, true) == grOK;
  if (ok) {
    if (recordCount_ == 0)
      ActivateBuffers();
    else if (recordCount_ < bufferCount_)
      ++recordCount_;
    else if (recordCount_ == 1)
      std::swap(buffers_[0], buffers_[1]);  // a one-record window
    else
      MoveBuffer(0, recordCount_);
    currentRecord_ = recordCount_ - 1;
  } else {
    CursorPosChanged();
  }
  return ok;
}

template <class H>
inline int TDataSet::MoveByWith(int distance) {
  // F1: in the browse state CheckBrowseMode only sends deCheckBrowseMode.
  if (state_ != dsBrowse || !plainDataEvents_ || (disableCount_ == 0 && !dataSources_.empty())) CheckBrowseMode();
  int result = 0;
  H::BeforeScroll(this);
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    const int32_t oldCount = recordCount_;
    int scroll = 0;
    try {
      while (distance > 0) {
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else {
          int i = recordCount_ < bufferCount_ ? 0 : 1;
          if (H::NextRecord(this)) {
            scroll -= i;
            if (i == 0) activeRecord_ = recordCount_ - 1;
          } else {
            eof_ = true;
            break;
          }
        }
        --distance;
        ++result;
      }
      while (distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else {
          int i = recordCount_ < bufferCount_ ? 0 : 1;
          if (H::PriorRecord(this)) {
            scroll += i;
            activeRecord_ = 0;
          } else {
            bof_ = true;
            break;
          }
        }
        ++distance;
        --result;
      }
    } catch (...) {
      MoveFinished(oldCount, scroll);
      ScrollAborted();
      throw;
    }
    MoveFinished(oldCount, scroll);
  }
  H::AfterScroll(this);
  return result;
}

// ---- Data sources and links -----------------------------------------------------
class TDataSource : public TvxComponentRoot {
  VX_CLASS_INFO(TDataSource, TvxComponentRoot)
 public:
  explicit TDataSource(TvxComponentRoot* owner = nullptr);
  // Leaves its dataset and detaches its links.
  ~TDataSource() override;
  TDataSet* GetDataSet() const { return dataSet_; }
  // Joins the dataset's data sources; raises "Circular datalinks are not
  // allowed" when the dataset is linked to this source already.
  void SetDataSet(TDataSet* dataSet);
  bool GetEnabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool GetAutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool value) { autoEdit_ = value; }
  // The dataset's state while enabled, else dsInactive.
  TDataSetState GetState() const { return state_; }
  // True when `dataSet` reaches this source through its master sources.
  bool IsLinkedTo(TDataSet* dataSet) const;
  void Edit();

  std::function<void(TDataSource*)> OnStateChange;
  std::function<void(TDataSource*, TField*)> OnDataChange;
  std::function<void(TDataSource*)> OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, intptr_t info);
  void NotifyLinks(TDataEvent event, intptr_t info);
  void UpdateState();
  void DetachDataSet();

  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true, autoEdit_ = true;
  TDataSetState state_ = dsInactive;
  std::vector<TDataLink*> links_;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* GetDataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSet* GetDataSet() const { return dataSource_ ? dataSource_->GetDataSet() : nullptr; }
  // The source is enabled and its dataset open.
  bool GetActive() const { return active_; }
  bool GetEditing() const { return editing_; }
  int32_t GetBufferCount() const { return bufferCount_; }
  void SetBufferCount(int32_t value);
  // The dataset's active record relative to this link's first record.
  int32_t GetActiveRecord() const;
  int32_t GetRecordCount() const;
  // Puts the dataset into edit mode (when the source allows it).
  bool Edit();

 protected:
  friend class TDataSource;
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int distance) { (void)distance; DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* field) { (void)field; }
  virtual void UpdateData() {}
  virtual void FocusControl(TField*) {}
  virtual void DataEvent(TDataEvent event, intptr_t info);

 private:
  void UpdateState();
  void SetActive(bool value);
  void SetEditing(bool value);

  TDataSource* dataSource_ = nullptr;
  bool active_ = false, editing_ = false, updating_ = false;
  int32_t bufferCount_ = 1, firstRecord_ = 0;
};

// A link to a master whose detail dataset the link names.
class TDetailDataLink : public TDataLink {
 public:
  virtual TDataSet* GetDetailDataSet() { return nullptr; }
};

// The master link of a detail dataset: the master fields named by
// FieldNames; OnMasterChange runs when the master's record (or one of those
// fields) changes, OnMasterDisable when the link becomes inactive or names
// no field.
class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* dataSet) : dataSet_(dataSet) {}
  TDataSet* GetDetailDataSet() override { return dataSet_; }
  const std::string& GetFieldNames() const { return fieldNames_; }
  void SetFieldNames(const std::string& names);
  const std::vector<TField*>& Fields() const { return fields_; }
  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* dataSet_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};
