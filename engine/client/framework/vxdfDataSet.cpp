// The dataset core of the framework (TDataSet), data sources and data links.
#include "vxdfDataSet.h"

#include <algorithm>
#include <atomic>
#include <strings.h>

#include "vxllScratch.h"

namespace {
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

namespace {
// F2: the core's own GetNextRecord, taken while a dataset is constructed
// (its virtual table is then the core's; every one writes the same value).
std::atomic<const void*> coreNextRecord{nullptr};
}  // namespace

// ---- Construction ----------------------------------------------------------------
TDataSet::TDataSet(TvxComponentRoot* owner) : TvxComponentRoot(owner), fieldDefs_(this) {
  if (!coreNextRecord.load(std::memory_order_relaxed))
    coreNextRecord.store(vxdfVirtualTarget<TDataSet>(this, &TDataSet::GetNextRecord), std::memory_order_relaxed);
}

TDataSet::~TDataSet() {
  destroying_ = true;
  // Descendants close in their own destructor; what is left here are the
  // fields and the data sources.
  DestroyFields();
  for (TField* f : std::vector<TField*>(fields_)) f->SetDataSet(nullptr);
  for (TDataSource* s : std::vector<TDataSource*>(dataSources_)) s->DetachDataSet();
}

void TDataSet::AddField(TField* field) {
  if (field->fieldName_.empty() == false && FindField(field->fieldName_))
    vxdfDatabaseErrorFmt(this, vxdfmsg::DuplicateFieldName, field->fieldName_.c_str());
  fields_.push_back(field);
  field->dataSet_ = this;
}

void TDataSet::RemoveField(TField* field) {
  fields_.erase(std::remove(fields_.begin(), fields_.end(), field), fields_.end());
  field->directSize_ = 0;  // F3
  field->dataSet_ = nullptr;
}

// ---- Direct field reads (F3) -----------------------------------------------------------
void TDataSet::SetDirectReads(uint8_t* const* blockRecord) {
  if (!blockRecord) {
    ClearDirectReads();
    return;
  }
  directBlockRecord_ = blockRecord;
  directReads_ = true;
}

void TDataSet::ClearDirectReads() {
  directReads_ = false;
  directBlockRecord_ = nullptr;
  for (TField* f : fields_) f->directSize_ = 0;
}

void TDataSet::SetFieldDirectRead(TField* field, int32_t offset, int32_t nullAt, uint8_t nullMask, uint8_t size) {
  if (field->dataSet_ != this || field->fieldNo_ <= 0 || size != field->GetDataSize()) return;
  field->directOffset_ = offset;
  field->directNullAt_ = nullAt;
  field->directNullMask_ = nullMask;
  field->directSize_ = size == 2 || size == 4 || size == 8 ? size : 0;
}

// ---- Checks -----------------------------------------------------------------------
void TDataSet::RaiseClosed() const { vxdfDatabaseError(vxdfmsg::DataSetClosed, this); }
void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) vxdfDatabaseError(vxdfmsg::DataSetOpen, this);
}
void TDataSet::CheckBiDirectional() const {
  if (uniDirectional_) vxdfDatabaseError(vxdfmsg::DataSetUnidirectional, this);
}
void TDataSet::CheckCanModify() {
  if (!GetCanModify()) vxdfDatabaseError(vxdfmsg::DataSetReadOnly, this);
}

void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      UpdateCursorPos();
      operation();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EvxSilentAbort();
    }
  }
}

// ---- States -------------------------------------------------------------------------
void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

TDataSetState TDataSet::SetTempState(TDataSetState state) {
  TDataSetState old = state_;
  state_ = state;
  ++disableCount_;
  modified_ = false;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) {
  state_ = state;
  --disableCount_;
  modified_ = false;
}

// ---- Opening and closing ---------------------------------------------------------------
void TDataSet::SetActive(bool value) {
  if (GetActive() == value) return;
  if (value) {
    DoBeforeOpen();
    internalOpenComplete_ = false;
    try {
      OpenCursor(false);
    } catch (...) {
      if (state_ != dsOpening) OpenCursorComplete();
      throw;
    }
    if (state_ != dsOpening) OpenCursorComplete();
  } else {
    if (!destroying_) DoBeforeClose();
    SetState(dsInactive);
    CloseCursor();
    if (!destroying_) DoAfterClose();
  }
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery)
    InternalInitFieldDefs();
  else if (state_ != dsOpening)
    DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  // F2: the object is fully constructed here; its table is final.
  const void* nextRecord = vxdfVirtualTarget<TDataSet>(this, &TDataSet::GetNextRecord);
  plainNextRecord_ = nextRecord && nextRecord == coreNextRecord.load(std::memory_order_relaxed);
  defaultFields_ = fields_.empty();
  InternalOpen();
  internalOpenComplete_ = true;
  UpdateBufferCount();
  ClearBuffers();
  // The first records (the descendant's cursor stands before the first).
  GetNextRecord();
  GetNextRecords();
  bof_ = true;
}

void TDataSet::OpenCursorComplete() {
  if (internalOpenComplete_) {
    SetState(dsBrowse);
    DoAfterOpen();
    if (!IsEmpty()) DoAfterScroll();
  } else {
    // An open that produced no cursor ends closed, without an error.
    state_ = dsInactive;
    CloseCursor();
  }
}

void TDataSet::FreeFieldBuffers() {
  for (TField* f : fields_) {
    auto* blob = dynamic_cast<TBlobField*>(f);
    if (!blob || !blob->GetModified()) continue;
    blob->SetModified(false);
    CloseBlob(blob);
  }
}

void TDataSet::CloseCursor() {
  blockReadSize_ = 0;
  internalOpenComplete_ = false;
  try {
    FreeFieldBuffers();
  } catch (...) {
    // The cursor that goes drops what it kept for the record anyway.
  }
  ClearBuffers();
  SetBufListSize(0);
  InternalClose();
  bufferCount_ = 0;
  defaultFields_ = false;
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  OpenCursor(true);
  try {
    CloseCursor();
  } catch (...) {
  }
}

bool TDataSet::PSGetUpdateException(const std::exception& e, const EUpdateError* previous, EUpdateError& out) {
  auto* db = dynamic_cast<const EDatabaseError*>(&e);
  if (!db) return false;
  out = EUpdateError::Create(db->what(), db->GetErrorCode(), previous ? previous->GetUpdateErrorCode() : 0, db->what());
  return true;
}

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    TFieldDef* d = fieldDefs_.Items(i);
    if (d->DataType != ftUnknown && !(d->Attributes & faHiddenCol)) d->CreateField(this, this);
  }
}

void TDataSet::DestroyFields() {
  // Fields the dataset created (it owns them) go; others only leave.
  for (TField* f : std::vector<TField*>(fields_))
    if (f->GetOwner() == this) f->Free();
}

void TDataSet::BindFields(bool binding) {
  ClearDirectReads();  // F3: the descriptions belong to one binding
  calcFieldsSize_ = 0;
  for (TField* f : fields_) {
    if (!binding) {
      f->fieldNo_ = 0;
      f->Bind(false);
      continue;
    }
    if (f->fieldKind_ == fkCalculated || f->fieldKind_ == fkLookup) {
      f->fieldNo_ = -1;
      f->offset_ = calcFieldsSize_;
      calcFieldsSize_ += f->GetDataSize() + 1;
    } else {
      int i = fieldDefs_.IndexOf(f->fieldName_);
      if (i < 0) vxdfDatabaseErrorFmt(this, vxdfmsg::FieldNotFound, f->fieldName_.c_str());
      TFieldDef* d = fieldDefs_.Items(i);
      if (d->DataType != f->GetDataType() &&
          !(d->DataType == ftFixedChar && f->GetDataType() == ftString) &&
          !(d->DataType == ftString && f->GetDataType() == ftFixedChar))
        vxdfDatabaseErrorFmt(this, "Type mismatch for field '%s', expecting: %s actual: %s", f->fieldName_.c_str(),
                             vxdfFieldTypeName(f->GetDataType()), vxdfFieldTypeName(d->DataType));
      f->fieldNo_ = d->FieldNo;
    }
    f->Bind(true);
  }
}

// ---- Buffer list ---------------------------------------------------------------------
void TDataSet::SetBufListSize(int32_t value) {
  // B1: value + 1 buffers (the extra one takes the next fetch); 0 frees all.
  size_t want = value > 0 ? static_cast<size_t>(value) + 1 : 0;
  while (buffers_.size() > want) {
    uint8_t* b = buffers_.back();
    buffers_.pop_back();
    FreeRecordBuffer(b);
  }
  while (buffers_.size() < want) buffers_.push_back(AllocRecordBuffer());
  if (value > 0 && !tempBuffer_) tempBuffer_ = AllocRecordBuffer();
  if (value <= 0 && tempBuffer_) FreeRecordBuffer(tempBuffer_);
  bufferCount_ = std::max(value, 0);
  if (recordCount_ > bufferCount_) recordCount_ = bufferCount_;
  if (activeRecord_ >= recordCount_) activeRecord_ = std::max(recordCount_ - 1, 0);
}

void TDataSet::UpdateBufferCount() {
  int32_t count = 1;
  for (TDataSource* s : dataSources_)
    for (TDataLink* l : s->links_) count = std::max(count, l->GetBufferCount());
  if (uniDirectional_) count = 1;
  if (count != bufferCount_) SetBufListSize(count);
}

void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

void TDataSet::MoveBuffer(int32_t curIndex, int32_t newIndex) {
  // The buffer at curIndex moves to newIndex, the ones between close up
  // (neighbours, as in a one-record window, just change places).
  auto at = [this](int32_t i) { return buffers_.begin() + i; };
  if (newIndex == curIndex + 1 || newIndex == curIndex - 1)
    std::swap(buffers_[static_cast<size_t>(curIndex)], buffers_[static_cast<size_t>(newIndex)]);
  else if (curIndex < newIndex)
    std::rotate(at(curIndex), at(curIndex + 1), at(newIndex + 1));
  else if (curIndex > newIndex)
    std::rotate(at(newIndex), at(curIndex), at(curIndex + 1));
}

void TDataSet::MoveCursorTo(int32_t index) {
  if (!uniDirectional_) {
    uint8_t* b = buffers_[static_cast<size_t>(index)];
    switch (GetBookmarkFlag(b)) {
      case bfCurrent:
      case bfInserted: InternalSetToRecord(b); break;
      case bfBOF: InternalFirst(); break;
      case bfEOF: InternalLast(); break;
    }
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  // B3: the cursor stands on the active record before it is used.
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() { return FetchNextWith<TVirtualHooks>(); }

bool TDataSet::GetPriorRecord() {
  if (bufferCount_ == 0) return false;
  CheckBiDirectional();
  if (recordCount_ > 0) SetCurrentRecord(0);
  bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmPrior, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else {
      MoveBuffer(recordCount_, 0);
      if (recordCount_ < bufferCount_) {
        ++recordCount_;
        ++activeRecord_;
      }
    }
    currentRecord_ = 0;
  } else {
    CursorPosChanged();
  }
  return ok;
}

int TDataSet::GetNextRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
  return n;
}

int TDataSet::GetPriorRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
  return n;
}

void TDataSet::InitRecord(uint8_t* buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

// ---- Navigation --------------------------------------------------------------------------
void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecord();
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    ScrollAborted();
    throw;
  }
  bof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    ScrollAborted();
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Prior() {
  CheckBiDirectional();
  MoveBy(-1);
}

int TDataSet::MoveBy(int distance) {
  return plainMoveBy_ ? plainMoveBy_(this, distance) : MoveByWith<TVirtualHooks>(distance);
}

void TDataSet::Resync(TResyncMode mode) {
  if (bufferCount_ == 0) return;
  uint8_t* spare = buffers_[static_cast<size_t>(recordCount_)];
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(spare, gmCurrent, true) != grOK) vxdfDatabaseError(vxdfmsg::RecordNotFound, this);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  int count = (mode & rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    if (!uniDirectional_)
      while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    if (!uniDirectional_) GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  DoAfterRefresh();
}

// ---- Bookmarks ------------------------------------------------------------------------
TBookmark TDataSet::GetBookmark() {
  if (bookmarkSize_ <= 0 || recordCount_ == 0) return {};
  if (state_ != dsBrowse && state_ != dsEdit && state_ != dsInsert && state_ != dsCalcFields &&
      state_ != dsBlockRead)
    return {};
  uint8_t* b = state_ == dsCalcFields && calcBuffer_ ? calcBuffer_ : ActiveBuffer();
  if (GetBookmarkFlag(b) != bfCurrent) return {};
  TBookmark bm(static_cast<size_t>(bookmarkSize_), '\0');
  GetBookmarkData(b, bm.data());
  return bm;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  if (static_cast<int32_t>(bookmark.size()) < bookmarkSize_) vxdfDatabaseError(vxdfmsg::InvalidBookmark, this);
  CheckBrowseMode();
  TScrollScope scroll(this);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  Resync(rmExact | rmCenter);
  scroll.Finished();
  DoAfterScroll();
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- Editing --------------------------------------------------------------------------
void TDataSet::CheckBrowseMode() {
  CheckActive();
  ScrollEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      UpdateRecord();
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::UpdateRecord() {
  if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey) vxdfDatabaseError(vxdfmsg::NotEditing, this);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  TScrollScope scroll(this);
  BeginInsertAppend();
  TBookmark current = GetBookmark();
  // The spare buffer (B1) takes the new record at the active position; when
  // the window is full its last record drops out.
  MoveBuffer(recordCount_, activeRecord_);
  uint8_t* b = buffers_[static_cast<size_t>(activeRecord_)];
  InitRecord(b);
  if (recordCount_ == 0)
    SetBookmarkFlag(b, bfBOF);
  else if (!current.empty())
    SetBookmarkData(b, current.data());
  if (recordCount_ < bufferCount_) ++recordCount_;
  InternalInsert();
  EndInsertAppend();
  scroll.Finished();
}

void TDataSet::Append() {
  TScrollScope scroll(this);
  BeginInsertAppend();
  ClearBuffers();
  uint8_t* b = buffers_[0];
  InitRecord(b);
  SetBookmarkFlag(b, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  if (!uniDirectional_) {
    // Records before the end fill the window above the new one.
    currentRecord_ = -1;
    SetCurrentRecord(0);
    GetPriorRecords();
  }
  InternalInsert();
  EndInsertAppend();
  scroll.Finished();
}

void TDataSet::Post() {
  UpdateRecord();
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation([this] { InternalPost(); }, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) vxdfDatabaseError(vxdfmsg::DataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  TScrollScope scroll(this);
  DoBeforeScroll();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterDelete();
  scroll.Finished();
  DoAfterScroll();
}

// ---- Calculated and lookup fields ---------------------------------------------------------
void TDataSet::ComputeCalcFields(uint8_t* buffer) {
  TDataSetState old = SetTempState(dsCalcFields);
  uint8_t* oldCalc = calcBuffer_;
  calcBuffer_ = buffer;
  try {
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  } catch (...) {
    calcBuffer_ = oldCalc;
    RestoreState(old);
    throw;
  }
  calcBuffer_ = oldCalc;
  RestoreState(old);
}

void TDataSet::CalculateFields(uint8_t* buffer) {
  (void)buffer;
  for (TField* f : fields_) {
    if (f->GetFieldKind() != fkLookup || !f->LookupDataSet || !f->LookupDataSet->GetActive()) continue;
    std::vector<TField*> keys;
    GetFieldList(keys, f->KeyFields);
    bool anyNull = keys.empty();
    std::vector<TvxVariant> values;
    for (TField* k : keys) {
      if (k->IsNull()) anyNull = true;
      values.push_back(k->GetAsVariant());
    }
    if (anyNull) continue;
    TvxVariant key = values.size() == 1 ? values[0] : TvxVariant::VariantArray(values);
    f->SetAsVariant(f->LookupDataSet->Lookup(f->LookupKeyFields, key, f->LookupResultField));
  }
  if (autoCalcFields_) DoOnCalcFields();
}

// ---- Searching (descendants) ------------------------------------------------------------------
bool TDataSet::Locate(const std::string&, const TvxVariant&, TLocateOptions) { return false; }
TvxVariant TDataSet::Lookup(const std::string&, const TvxVariant&, const std::string&) { return TvxVariant::Null(); }

TvxStream* TDataSet::CreateBlobStream(TField* field, TBlobStreamMode) {
  vxdfDatabaseErrorFmt(this, vxdfmsg::NotBlobField, field ? field->GetDisplayName().c_str() : "");
}

// ---- Fields ----------------------------------------------------------------------------------
TField* TDataSet::FindField(std::string_view name) const {
  for (TField* f : fields_)
    if (SameText(f->GetFieldName(), name)) return f;
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) vxdfDatabaseErrorFmt(this, vxdfmsg::FieldNotFound, std::string(name).c_str());
  return f;
}

TField* TDataSet::FieldByNumber(int32_t fieldNo) const {
  for (TField* f : fields_)
    if (f->GetFieldNo() == fieldNo) return f;
  return nullptr;
}

void TDataSet::GetFieldList(std::vector<TField*>& list, std::string_view names) const {
  for (const std::string& n : vxdfSplitFieldNames(names)) list.push_back(FieldByName(n));
}

// ---- Filter properties --------------------------------------------------------------------------
void TDataSet::SetFilterText(const std::string& value) {
  if (value == filterText_) return;
  CheckBiDirectional();
  filterText_ = value;
}
void TDataSet::SetFiltered(bool value) {
  if (value) CheckBiDirectional();
  filtered_ = value;
}
void TDataSet::SetFilterOptions(TFilterOptions value) {
  CheckBiDirectional();
  filterOptions_ = value;
}
void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }

// ---- Block reads ------------------------------------------------------------------------------------
void TDataSet::SetBlockReadSize(int32_t n) {
  if (n < 0) n = 0;
  if (n == blockReadSize_) return;
  if (n > 0) {
    if (GetActive() && state_ != dsBlockRead) {
      CheckBrowseMode();
      blockReadSize_ = n;
      SetState(dsBlockRead);
    } else {
      blockReadSize_ = n;
    }
  } else {
    blockReadSize_ = 0;
    if (state_ == dsBlockRead) SetState(dsBrowse);
  }
}

// ---- Controls and data events --------------------------------------------------------------------------
void TDataSet::DisableControls() {
  if (disableCount_ == 0) disableState_ = state_;
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ > 0) return;
  if (disableState_ != state_) DataEvent(deUpdateState, 0);
  if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(deDataSetChange, 0);
}

void TDataSet::FieldChanged(TField* field) {
  if (field && (field->GetFieldKind() == fkData || field->GetFieldKind() == fkInternalCalc)) modified_ = true;
  if (state_ != dsSetKey && field) {
    if (field->GetFieldKind() == fkData && (calcFieldsSize_ > 0 || OnCalcFields) && ActiveBuffer() &&
        state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue)
      GetCalcFields(ActiveBuffer());
    field->Change();
  }
}

void TDataSet::NotifySources(TDataEvent event, intptr_t info) {
  // A source may leave the dataset while it hears the event: the sources
  // are taken before the first one is told.
  const size_t n = dataSources_.size();
  TvxScratch<TDataSource*, 8> sources(n);
  std::copy(dataSources_.begin(), dataSources_.end(), sources.Data());
  for (size_t i = 0; i < n; ++i) sources.Data()[i]->DataEvent(event, info);
}

// ---- TDataSource ----------------------------------------------------------------------------------------
TDataSource::TDataSource(TvxComponentRoot* owner) : TvxComponentRoot(owner) {}

TDataSource::~TDataSource() {
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

bool TDataSource::IsLinkedTo(TDataSet* dataSet) const {
  // Follows the master sources of the dataset behind this source.
  const TDataSource* s = this;
  for (int guard = 0; s && guard < 1000; ++guard) {
    TDataSet* d = s->dataSet_;
    if (!d) return false;
    if (d == dataSet) return true;
    s = d->GetDataSource();
  }
  return false;
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet && IsLinkedTo(dataSet)) vxdfDatabaseError(vxdfmsg::CircularDataLink, this);
  if (dataSet) {
    // The new dataset must not reach this source through its masters.
    for (TDataSource* s = dataSet->GetDataSource(); s; s = s->GetDataSet() ? s->GetDataSet()->GetDataSource() : nullptr)
      if (s == this) vxdfDatabaseError(vxdfmsg::CircularDataLink, this);
  }
  DetachDataSet();
  dataSet_ = dataSet;
  if (dataSet_) dataSet_->dataSources_.push_back(this);
  UpdateState();
  NotifyLinks(deUpdateState, 0);
}

void TDataSource::DetachDataSet() {
  if (!dataSet_) return;
  auto& v = dataSet_->dataSources_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  dataSet_ = nullptr;
  UpdateState();
  NotifyLinks(deUpdateState, 0);
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  UpdateState();
  NotifyLinks(deUpdateState, 0);
}

void TDataSource::Edit() {
  if (autoEdit_ && state_ == dsBrowse) dataSet_->Edit();
}

void TDataSource::UpdateState() {
  TDataSetState s = enabled_ && dataSet_ ? dataSet_->GetState() : dsInactive;
  if (s == state_) return;
  state_ = s;
  if (OnStateChange) OnStateChange(this);
}

void TDataSource::NotifyLinks(TDataEvent event, intptr_t info) {
  // As the dataset does with its sources: a link may leave while it hears.
  const size_t n = links_.size();
  TvxScratch<TDataLink*, 8> links(n);
  std::copy(links_.begin(), links_.end(), links.Data());
  for (size_t i = 0; i < n; ++i) links.Data()[i]->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
  } else if (state_ != dsInactive) {
    NotifyLinks(event, info);
    switch (event) {
      case deFieldChange:
      case deRecordChange:
      case deDataSetChange:
      case deDataSetScroll:
      case deLayoutChange:
        if (OnDataChange) OnDataChange(this, event == deFieldChange ? reinterpret_cast<TField*>(info) : nullptr);
        break;
      case deUpdateRecord:
        if (OnUpdateData) OnUpdateData(this);
        break;
      default: break;
    }
    return;
  }
  NotifyLinks(event, info);
}

// ---- TDataLink --------------------------------------------------------------------------------------------
TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  if (dataSource_) {
    auto& v = dataSource_->links_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  dataSource_ = source;
  if (dataSource_) dataSource_->links_.push_back(this);
  UpdateState();
}

void TDataLink::SetBufferCount(int32_t value) {
  value = std::max(value, 1);
  if (value == bufferCount_) return;
  bufferCount_ = value;
  TDataSet* d = GetDataSet();
  if (d && d->GetActive()) {
    // The window is rebuilt around the active record (B3): the cursor goes
    // there before buffers may be dropped.
    d->UpdateCursorPos();
    d->UpdateBufferCount();
    d->CursorPosChanged();
    d->Resync(0);
  }
}

int32_t TDataLink::GetActiveRecord() const {
  TDataSet* d = GetDataSet();
  return d && active_ ? d->ActiveRecord() - firstRecord_ : 0;
}

int32_t TDataLink::GetRecordCount() const {
  TDataSet* d = GetDataSet();
  if (!d || !active_) return 0;
  return std::clamp(d->BufferedRecordCount() - firstRecord_, 0, bufferCount_);
}

bool TDataLink::Edit() {
  if (dataSource_ && !updating_) dataSource_->Edit();
  return editing_;
}

void TDataLink::SetActive(bool value) {
  if (value == active_) return;
  active_ = value;
  if (value) firstRecord_ = 0;
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (value == editing_) return;
  editing_ = value;
  EditingChanged();
}

void TDataLink::UpdateState() {
  TDataSetState s = dataSource_ ? dataSource_->GetState() : dsInactive;
  SetActive(s != dsInactive);
  SetEditing(s == dsEdit || s == dsInsert || s == dsSetKey);
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  switch (event) {
    case deUpdateState: UpdateState(); break;
    case deFieldChange:
    case deRecordChange:
      if (!updating_ && active_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      if (!active_) break;
      int count = 0;
      TDataSet* d = GetDataSet();
      if (dataSource_->GetState() != dsSetKey && d) {
        int32_t act = d->ActiveRecord();
        int32_t first = firstRecord_ + (event == deDataSetScroll ? static_cast<int32_t>(info) : 0);
        int32_t last = first + bufferCount_ - 1;
        if (act > last)
          count = act - last;
        else if (act < first)
          count = act - first;
        firstRecord_ = std::max(first + count, 0);
      }
      if (event == deDataSetChange)
        DataSetChanged();
      else if (event == deDataSetScroll)
        DataSetScrolled(count);
      else
        LayoutChanged();
      break;
    }
    case deUpdateRecord:
      if (active_) {
        updating_ = true;
        try {
          UpdateData();
        } catch (...) {
          updating_ = false;
          throw;
        }
        updating_ = false;
      }
      break;
    case deCheckBrowseMode:
      if (active_) CheckBrowseMode();
      break;
    case deFocusControl:
      if (active_) FocusControl(reinterpret_cast<TField*>(info));
      break;
    default: break;
  }
}

// ---- TMasterDataLink ------------------------------------------------------------------------------------------
void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == fieldNames_) return;
  fieldNames_ = names;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (GetActive() && GetDataSet()) {
    try {
      GetDataSet()->GetFieldList(fields_, fieldNames_);
    } catch (...) {
      fields_.clear();
      throw;
    }
  }
  if (dataSet_ && dataSet_->GetActive()) {
    if (GetActive() && !fields_.empty()) {
      if (OnMasterChange) OnMasterChange();
    } else if (OnMasterDisable) {
      OnMasterDisable();
    }
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (dataSet_ && dataSet_->GetActive() && dataSet_->GetState() != dsBrowse && dataSet_->GetState() != dsBlockRead)
    dataSet_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (!GetActive() || fields_.empty() || !dataSet_ || !dataSet_->GetActive()) return;
  if (GetDataSource()->GetState() == dsSetKey) return;
  if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange();
}
