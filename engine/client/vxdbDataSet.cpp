// The client datasets on the abstract server engine.
#include "vxdbDataSet.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vxdfFilterExpr.h"
#include "vxllBytes.h"
#include "vxllFormat.h"
#include "vxllFormatSettings.h"
#include "vxllMemory.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdNativeVariantConverter.h"
#include "vxllMemoryManager.h"
#include "vxllStartup.h"
#include "vxllWideStrings.h"
#include "vxsdFilterEngineSQL.h"
#include "vxsdFilterEngineSimpleExpression.h"

int32_t vxBlobChunkSize = 524288;

namespace {

constexpr const char* kMsgBlobStreamsOpen = "All BLOB streams must be freed before executing this operation";
constexpr const char* kMsgNotEditing = "DataSet not in editing mode";
constexpr const char* kMsgNoActiveBuffer = "Could not retrieve the active buffer";
constexpr const char* kMsgEditingMode = "DataSet in editing mode";
constexpr const char* kMsgNoRecRev = "A RecRev field is required for optimistic locking";
constexpr const char* kMsgCircularLink = "Circular data link with data source [%s]";

constexpr int32_t kEndOfTable = 8706, kBeginOfTable = 8705, kRecordDeleted = 8708, kNoCurrentRecord = 8709,
                  kNotFound = 8710, kFilterTimedOut = 15444, kNotSupported = 12289,
                  kReadOnlyField = 10502, kInvalidParameter = 9986, kBadBookmark = 10021, kOtherSession = 10020,
                  kNotBlob = 10753, kBadBlobOffset = 9998, kBlobModified = 13058, kRecordChanged = 10260,
                  kIndexMissing = 9997, kBatchDamaged = 9217, kDatabaseReadOnly = 10501, kTableReadOnly = 10763,
                  kInvalidHandle = vxec::InvalidHandle;

bool SameText(const std::string& a, const std::string& b) { return vxos::TStringList::CompareText(a, b) == 0; }

// Locate and Lookup values: element i of a Variant array, else the value.
TvxVariant ValueAt(const TvxVariant& values, size_t i, size_t count) {
  if (values.IsVariantArray()) return i < values.Items().size() ? values.Items()[i] : TvxVariant::Null();
  (void)count;
  return values;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool IsTextType(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftWideString; }

}  // namespace

namespace {
// The functions that TvxDataset's and TvxIndexDataSet's own virtual tables
// hold for the methods the framework's fast paths go around, taken while
// an object of each class is constructed (its table is then the class's
// own; every object writes the same values); an object whose table holds
// others has a class that overrides them. nullptr before the first one.
struct TOwnMethods {
  std::atomic<const void*> GetFieldData{nullptr}, ActiveBuffer{nullptr}, DataEvent{nullptr};
  std::atomic<const void*> BeforeScroll{nullptr}, AfterScroll{nullptr}, GetRecord{nullptr};
};
TOwnMethods datasetOwn, indexDataSetOwn;

// The scroll hooks are protected: the constructors name them.
struct TScrollHooks {
  void (TvxDataset::*BeforeScroll)();
  void (TvxDataset::*AfterScroll)();
  TGetResult (TvxDataset::*GetRecord)(uint8_t*, TGetMode, bool);
};

void TakeOwn(TOwnMethods& own, const TvxDataset* constructing, const TScrollHooks& hooks) {
  if (own.DataEvent.load(std::memory_order_relaxed)) return;
  own.GetFieldData.store(vxdfVirtualTarget<TDataSet>(constructing, &TDataSet::GetFieldData), std::memory_order_relaxed);
  own.ActiveBuffer.store(vxdfVirtualTarget<TvxDataset>(constructing, &TvxDataset::dsGetActiveBuffer),
                         std::memory_order_relaxed);
  own.BeforeScroll.store(vxdfVirtualTarget<TvxDataset>(constructing, hooks.BeforeScroll),
                         std::memory_order_relaxed);
  own.AfterScroll.store(vxdfVirtualTarget<TvxDataset>(constructing, hooks.AfterScroll),
                        std::memory_order_relaxed);
  own.GetRecord.store(vxdfVirtualTarget<TvxDataset>(constructing, hooks.GetRecord), std::memory_order_relaxed);
  own.DataEvent.store(vxdfVirtualTarget<TDataSet>(constructing, &TDataSet::DataEvent), std::memory_order_relaxed);
}
const void* Own(const std::atomic<const void*>& method) { return method.load(std::memory_order_relaxed); }
}  // namespace

// =============================================================================================
// TvxDataset
// =============================================================================================
// A component linked to the dataset's session, through which the dataset
// hears that the session goes away (DS7).
class TvxDatasetSessionWatch : public TvxComponent {
 public:
  explicit TvxDatasetSessionWatch(TvxDataset* dataset) : dataset_(dataset) {}
  ~TvxDatasetSessionWatch() override { Watch(nullptr); }
  void Watch(TvxBaseSession* session) {
    if (session == watched_) return;
    if (watched_) vxcUnlinkDependent(watched_);
    watched_ = session;
    if (watched_) vxcLinkDependent(watched_);
  }
  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override {
    TvxComponent::vxcNotification(sender, kind, data);
    if (kind == vxnDestroying && sender && sender == watched_) {
      TvxBaseSession* gone = watched_;
      watched_ = nullptr;
      dataset_->dsSessionRemoved(gone);
    }
  }

 private:
  TvxDataset* dataset_;
  TvxBaseSession* watched_ = nullptr;
};

TvxDataset::TvxDataset(TvxComponentRoot* owner)
    : TDataSet(owner), handle_(new TvxCursor(this)), sessionWatch_(new TvxDatasetSessionWatch(this)) {
  TakeOwn(datasetOwn, this, {&TvxDataset::DoBeforeScroll, &TvxDataset::DoAfterScroll, &TvxDataset::GetRecord});
  handle_->SetName("_Cursor");
  dsCheckDefaults();
}

TvxDataset::~TvxDataset() {
  Destroying();
  dsCloseForGood();  // DS5, DS9: no stream keeps pointing at this dataset
  sessionWatch_.reset();
  session_ = nullptr;
  handle_.reset();
  dsClearBatch();
  dsFreeMappers();
}

std::string TvxDataset::GetVersion() const {
  return vxFormat("%5.4f %s", vxEngineVersion / 10000.0, vxBuildTag);
}

void TvxDataset::SetName(std::string_view name) {
  TDataSet::SetName(name);
  handle_->SetName(std::string(name) + "_Cursor");
}

// ---- errors ---------------------------------------------------------------------------------
void TvxDataset::dsRaise(int32_t code, const TvxComponentRoot* component) const {
  throw EvxDatabaseError::CreateCode(component ? component : this, code);
}
void TvxDataset::dsCheck(int32_t code, const TvxComponentRoot* component) const {
  if (code != 0) dsRaise(code, component);
}
void TvxDataset::dsRaiseMsg(const std::string& message) const { throw EvxDatabaseError::CreateMsg(this, message); }
void TvxDataset::dsError(const std::string& message) { dsRaiseMsg(message); }

// ---- binding ----------------------------------------------------------------------------------
void TvxDataset::dsStoreSession(TvxBaseSession* session) {
  session_ = session;
  if (sessionWatch_) sessionWatch_->Watch(session);  // DS7
}

void TvxDataset::dsSessionRemoved(TvxBaseSession* session) {
  // DS7: runs while the session is still whole, before its memory goes.
  dsCloseForGood();
  if (session_ == session) session_ = nullptr;
  TvxDatabase* db = handle_->GetDatabase();
  if (db && (db->GetSession() == session || !db->GetSession())) {
    try {
      handle_->crSetDatabase(nullptr);
    } catch (...) {
      InternalHandleException();
    }
  }
}

void TvxDataset::dsCheckDefaults() {
  if (!session_) dsStoreSession(vxDefaultSession());
  if (aliasName_.empty() && session_ && !handle_->GetDatabase()) handle_->crSetDatabase(session_->DefaultDatabase());
}

TvxBaseSession* TvxDataset::GetSession() {
  TvxDatabase* db = handle_->GetDatabase();
  if (db && db->GetSession() != session_) dsStoreSession(db->GetSession());
  return session_;
}

void TvxDataset::SetSession(TvxBaseSession* session) {
  if (session == session_) return;
  TvxDatabase* db = handle_->GetDatabase();
  if (db && db->GetSession() == session) {
    dsStoreSession(session);
    return;
  }
  CheckInactive();
  handle_->crSetDatabase(aliasName_.empty() && session ? session->DefaultDatabase() : nullptr);
  if ((db = handle_->GetDatabase())) aliasName_ = db->GetImplicit() ? db->GetAliasName() : std::string();
  dsStoreSession(session);
  DataEvent(dePropertyChange, 0);
}

TvxDatabase* TvxDataset::GetDatabase() {
  dsCheckAliasDatabase();
  return handle_->GetDatabase();
}

void TvxDataset::dsSetDataBase(TvxDatabase* database) {
  if (database == handle_->GetDatabase()) return;
  CheckInactive();
  if (database) {
    dsStoreSession(database->GetSession());
    handle_->crSetDatabase(nullptr);
    aliasName_ = database->GetImplicit() ? database->GetAliasName() : std::string();
    handle_->crSetDatabase(database);
  } else {
    if (TvxDatabase* old = handle_->GetDatabase()) dsStoreSession(old->GetSession());
    handle_->crSetDatabase(nullptr);
    aliasName_.clear();
  }
  DataEvent(dePropertyChange, 0);
}

void TvxDataset::SetAliasName(const std::string& value) {
  std::string v = Trim(value);
  if (SameText(v, aliasName_)) {
    aliasName_ = v;
    return;
  }
  CheckInactive();
  if (!v.empty()) handle_->crSetDatabase(nullptr);
  aliasName_ = v;
  DataEvent(dePropertyChange, 0);
}

void TvxDataset::dsCheckAliasDatabase() {
  if (aliasName_.empty() || !session_) return;
  TvxDatabase* db = handle_->GetDatabase();
  if (!db || !SameText(db->GetAliasName(), aliasName_)) handle_->crSetDatabase(session_->bsGetDatabase(aliasName_, true));
}

// ---- time-outs --------------------------------------------------------------------------------
int32_t TvxDataset::dsGetEffectiveTimeout() {
  if (timeout_ >= 0) return timeout_;
  if (TvxDatabase* db = handle_->GetDatabase()) return db->sodascGetEffectiveTimeout();
  if (session_) return session_->bsGetEffectiveTimeout();
  return TvxBaseSession::DefaultTimeout;
}

void TvxDataset::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  dsApplyTimeout();
}

void TvxDataset::dsApplyTimeout() {
  if (cursor_) cursor_->SetTimeout(static_cast<uint32_t>(dsGetEffectiveTimeout()));
}

// ---- properties -------------------------------------------------------------------------------
void TvxDataset::SetOptions(TvxDataSetOptions value) {
  if (value == options_) return;
  const TDataSetState s = GetState();
  if (((value ^ options_) & dsoOptimisticLocks) && (s == dsEdit || s == dsInsert || s == dsSetKey))
    dsRaiseMsg(kMsgEditingMode);
  if ((value ^ options_) & dsoAddKeyAsVariantField) CheckInactive();
  options_ = value;
}

void TvxDataset::SetFlipOrder(bool value) {
  if (value == flipOrder_) return;
  if (GetState() == dsInactive || GetState() == dsOpening) {
    flipOrder_ = value;
    return;
  }
  dsCheckNoBlobStreams();  // DS9: the buffers are filled again
  CheckBrowseMode();
  UpdateCursorPos();
  flipOrder_ = value;
  Resync(0);
}

void TvxDataset::SetFilterTimeout(uint32_t value) {
  if (value == filterTimeout_) return;
  filterTimeout_ = value;
  if (cursor_) cursor_->SetFilterTimeout(value);
}

// ---- opening ----------------------------------------------------------------------------------
void TvxDataset::SetActive(bool value) {
  if (!value && GetActive() && scrolling_ && IsUniDirectional()) {
    // A unidirectional dataset deactivated inside a scroll only drops its
    // buffers and stays open.
    dsCheckNoBlobStreams();  // DS9
    ClearBuffers();
    scrolling_ = false;
    return;
  }
  try {
    if (!value && GetActive() && (GetState() == dsEdit || GetState() == dsInsert)) Cancel();
    TDataSet::SetActive(value);
  } catch (...) {
    scrolling_ = false;
    throw;
  }
  scrolling_ = false;
}

void TvxDataset::OpenCursor(bool infoQuery) {
  handle_->Open();
  dsOpenCursorID();
  if (!cursor_) return;
  dsInitMappers();
  TDataSet::OpenCursor(infoQuery);
}

void TvxDataset::dsTakeCursor(TvxAbstractCursor* cursor) {
  cursor_ = cursor;
  dictionary_ = cursor ? cursor->GetDataDictionary() : nullptr;
  table_ = cursor ? cursor->GetTableDescriptor() : nullptr;
  fields_ = table_ ? table_->GetFieldsDescriptor() : nullptr;
  int rr = -1;
  hasRecRev_ = fields_ && fields_->FindRecRevField(rr);
}

void TvxDataset::dsInitMappers() {
  dsFreeMappers();
  const int n = fields_->Count();
  fieldReads_.assign(static_cast<size_t>(n) + 1, {});
  fieldReadCount_ = fieldReads_.size();
  const int32_t bitmap = fields_->GetNullBitmapOffset();
  writers_.assign(static_cast<size_t>(n) + 1, {});
  offsets_.assign(static_cast<size_t>(n) + 1, 0);
  mappers_.assign(static_cast<size_t>(n) + 1, nullptr);
  for (int i = 0; i < n; ++i) {
    TvxFieldDescriptor* fd = fields_->GetField(i);
    TvxPlatformFieldMapperMethod toPlatform, toEngine;
    TvxBasePlatformFieldMapper* m = TvxBasePlatformFieldMapper::GetMappersFor(fd, toPlatform, toEngine);
    if (m) ownedMappers_.emplace_back(m);
    const size_t k = static_cast<size_t>(i) + 1;
    writers_[k] = toEngine;
    offsets_[k] = fd->GetOffset();
    const int32_t copy = toPlatform ? toPlatform.Data->PlainCopySize() : 0;
    fieldReads_[k] = {toPlatform, fd->GetOffset(), bitmap + i / 8, static_cast<uint8_t>(1u << (i % 8)),
                      static_cast<uint8_t>(copy == 2 || copy == 4 || copy == 8 ? copy : 0)};
    mappers_[k] = m;
  }
  defaults_ = vxCreateDefaultValueHandler(fields_, vxPlaceClient, cursor_);
  validations_ = vxCreateValidationsHandler(fields_, vxPlaceClient, cursor_);
}

void TvxDataset::dsFreeMappers() {
  fieldReads_.clear();
  fieldReadCount_ = 0;
  writers_.clear();
  offsets_.clear();
  mappers_.clear();
  ownedMappers_.clear();
  defaults_.reset();
  validations_.reset();
}

void TvxDataset::InternalOpen() {
  recordLength_ = fields_->GetRecordLength();
  dsInitBookmarkSize();
  InternalInitFieldDefs();
  if (DefaultFields()) {
    CreateFields();
  } else {
    // Persistent fields take the size and converter of their definition.
    for (int i = 0; i < FieldCount(); ++i) {
      TField* f = Fields(i);
      if (f->GetFieldKind() != fkData) continue;
      const int d = FieldDefs().IndexOf(f->GetFullName());
      if (d < 0) continue;
      const TFieldDef* def = FieldDefs().Items(d);
      if (dynamic_cast<TStringField*>(f)) f->SetSize(def->Size);
      if (static_cast<size_t>(def->FieldNo) < mappers_.size() && mappers_[static_cast<size_t>(def->FieldNo)])
        mappers_[static_cast<size_t>(def->FieldNo)]->SetField(f);
    }
  }
  BindFields(true);
  dsBindBlobFields();
  dsInitOffsets();
  dsInitFastPaths();
  dsInitKeyBuffers();
  dsApplyMasterRange();
  if (requestedBlockReadSize_ > 0) readsSuppressed_ = true;
  InternalFirst();
  dsCreateServerFilter(GetFilterText(), GetFilterOptions());
  if (GetOnFilterRecord()) dsSetCallbackFilter(true);
  if (filterTimeout_ != 500) cursor_->SetFilterTimeout(filterTimeout_);
  if (GetFiltered()) dsActivateFilters();
}

void TvxDataset::InternalInitFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  defs.BeginUpdate();
  try {
    defs.Clear();
    for (int i = 0; i < fields_->Count(); ++i) {
      TvxFieldDescriptor* fd = fields_->GetField(i);
      TFieldType type = ftUnknown;
      TFieldAttributes attributes = 0;
      int32_t size = 0;
      TvxBasePlatformFieldMapper::GetFieldDefInfoFor(fd, type, attributes, size);
      if (type == ftUnknown) continue;
      TFieldDef* d = defs.Add(fd->GetName(), type, size, fd->GetRequired(), i + 1);
      d->Attributes = attributes;
      if (fd->GetFieldType() == vxtRecRev) d->InternalCalcField = true;
      if (fd->GetFieldType() == vxtBCD || fd->GetFieldType() == vxtFmtBCD) {
        d->Precision = fd->GetUnits();
        d->Size = fd->GetDecimals();
      }
    }
  } catch (...) {
    defs.EndUpdate();
    throw;
  }
  defs.EndUpdate();
}

void TvxDataset::CreateFields() {
  for (int i = 0; i < FieldDefs().Count(); ++i) {
    TFieldDef* d = FieldDefs().Items(i);
    if (d->DataType == ftUnknown || (d->Attributes & faHiddenCol)) continue;
    if (d->DataType != ftMemo) {
      d->CreateField(this, this);
      continue;
    }
    TvxMemoField* f = new TvxMemoField(this);
    f->SetFieldName(d->Name);
    f->SetRequired(d->Required);
    if (d->Attributes & faReadonly) f->SetReadOnly(true);
    f->SetDataSet(this);
  }
  if (options_ & dsoAddKeyAsVariantField) (new TvxKeyAsVariantField(this))->SetDataSet(this);
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields(i);
    const int d = FieldDefs().IndexOf(f->GetFieldName());
    if (d < 0 || f->GetFieldKind() == fkCalculated) continue;
    const size_t no = static_cast<size_t>(FieldDefs().Items(d)->FieldNo);
    if (no < mappers_.size() && mappers_[no]) mappers_[no]->SetField(f);
  }
}

void TvxDataset::dsBindBlobFields() {
  blobFields_.clear();
  for (int i = 0; i < FieldCount(); ++i)
    if (auto* b = dynamic_cast<TBlobField*>(Fields(i))) blobFields_.push_back(b);
}

void TvxDataset::dsInitBookmarkSize() {
  int32_t index = -1;
  if (table_->GetIndicesDescriptor()) {
    cursor_->GetIndexID(index);
    if (index < 0) index = 0;
  }
  SetBookmarkSize(table_->GetBookmarkSize(index));
}

void TvxDataset::dsInitFastPaths() {
  // F1: this class's DataEvent and the index dataset's only add to
  // deUpdateState and dePropertyChange.
  const void* dataEvent = vxdfVirtualTarget<TDataSet>(this, &TDataSet::DataEvent);
  SetPlainDataEvents(dataEvent &&
                     (dataEvent == Own(datasetOwn.DataEvent) || dataEvent == Own(indexDataSetOwn.DataEvent)));
  // F4: scrolls call this class's hooks directly while the object uses
  // them (and the core's GetNextRecord).
  const bool plainScroll =
      GetPlainNextRecord() && Own(datasetOwn.GetRecord) &&
      vxdfVirtualTarget<TvxDataset>(this, &TvxDataset::DoBeforeScroll) == Own(datasetOwn.BeforeScroll) &&
      vxdfVirtualTarget<TvxDataset>(this, &TvxDataset::DoAfterScroll) == Own(datasetOwn.AfterScroll) &&
      vxdfVirtualTarget<TvxDataset>(this, &TvxDataset::GetRecord) == Own(datasetOwn.GetRecord);
  SetPlainMoveBy(plainScroll ? &TvxDataset::dsPlainMoveBy : nullptr);
  // F3: a class that reads fields its own way (or finds the record of a
  // state elsewhere) keeps every read.
  const void* read = vxdfVirtualTarget<TDataSet>(this, &TDataSet::GetFieldData);
  if (!read || read != Own(datasetOwn.GetFieldData) ||
      vxdfVirtualTarget<TvxDataset>(this, &TvxDataset::dsGetActiveBuffer) != Own(datasetOwn.ActiveBuffer)) {
    SetDirectReads(nullptr);
    return;
  }
  // DS2: the direct read is GetFieldData's plain copy for a data field.
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields(i);
    const int32_t no = f->GetFieldNo();
    if (no <= 0 || static_cast<size_t>(no) >= fieldReadCount_) continue;
    const TFieldRead& r = fieldReads_[static_cast<size_t>(no)];
    if (r.Copy) SetFieldDirectRead(f, r.Offset, r.NullAt, r.NullMask, r.Copy);
  }
  SetDirectReads(&batchEntry_);
}

void TvxDataset::dsInitOffsets() {
  calcOffset_ = recordLength_ + GetBookmarkSize();
  trailerOffset_ = calcOffset_ + GetCalcFieldsSize();
  bufferSize_ = trailerOffset_ + 5;
  pool_ = vxGetPool(static_cast<size_t>(bufferSize_));  // DS1
}

void TvxDataset::DoAfterOpen() {
  readsSuppressed_ = writeOnly_;
  if (requestedBlockReadSize_ > 0) {
    const int32_t n = requestedBlockReadSize_;
    requestedBlockReadSize_ = 0;
    SetBlockReadSize(n);
  }
  TDataSet::DoAfterOpen();
}

// ---- closing ----------------------------------------------------------------------------------
void TvxDataset::CloseCursor() {
  // DS9: a close that gets here goes through (a destruction does not ask
  // about open streams); the record buffers and the batch go.
  dsDetachBlobStreams();
  const int32_t keep = requestedBlockReadSize_;
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    dsCloseCursorID();
    dsFreeMappers();
    requestedBlockReadSize_ = keep;
    throw;
  }
  dsCloseCursorID();
  dsFreeMappers();
  if (!shuttingDown_ && handle_) {
    closingHandle_ = true;
    try {
      handle_->Close();
    } catch (...) {
      closingHandle_ = false;
      requestedBlockReadSize_ = keep;
      throw;
    }
    closingHandle_ = false;
  }
  requestedBlockReadSize_ = keep;
}

void TvxDataset::InternalClose() {
  dsFreeOldRecord();
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  dsFreeKeyBuffers();
  blobFields_.clear();
}

void TvxDataset::dsCloseCursorID() {
  // DS5: the engine cursor takes its filters with it.
  dsDestroyLookupCursor();
  serverFilter_ = callbackFilter_ = nullptr;
  TvxAbstractServerObject::Free(cursor_);
  dsTakeCursor(nullptr);
  dsClearBatch();
}

void TvxDataset::dsShutdownFromCursor() {
  if (closingHandle_) return;
  // DS5: the handle stops because what stands under it (database, context,
  // session, server engine) stops; the server objects go right after, so
  // the dataset closes now, whatever stands in the way. A failure reaches
  // InternalHandleException; raising it here would stop the components
  // under the handle half way (their server objects kept, or freed under
  // a dataset left open).
  shuttingDown_ = true;
  dsCloseForGood();
  shuttingDown_ = false;
}

void TvxDataset::dsDetachBlobStreams() {
  while (TvxBaseBlobStream* s = firstStream_) {
    firstStream_ = s->next_;
    s->bbsDetach();
  }
  lastStream_ = nullptr;
}

void TvxDataset::dsCloseForGood() {
  dsDetachBlobStreams();  // DS9
  try {
    Close();
  } catch (...) {
    if (!IsDestroying()) InternalHandleException();
  }
  if (!GetActive() && !cursor_) return;
  // The close stopped before the cursor went (an event handler or the
  // cancel of an edit raised, or a unidirectional dataset was inside a
  // scroll): the dataset closes without them.
  try {
    SetState(dsInactive);
  } catch (...) {
  }
  try {
    CloseCursor();  // frees the engine cursor also when it raises
  } catch (...) {
  }
  scrolling_ = false;
}

void TvxDataset::dsCheckInactiveFromCursor() {
  if (!closingHandle_ && !shuttingDown_) CheckInactive();
}

void TvxDataset::dsFreeOldRecord() {
  if (!oldRecord_) return;
  void* p = oldRecord_;
  oldRecord_ = nullptr;
  vxPoolFree(pool_, p);
}

// ---- buffers ----------------------------------------------------------------------------------
uint8_t* TvxDataset::AllocRecordBuffer() {
  auto* b = static_cast<uint8_t*>(vxPoolAlloc(pool_));
  std::memset(b, 0, static_cast<size_t>(bufferSize_));
  return b;
}

void TvxDataset::FreeRecordBuffer(uint8_t*& buffer) {
  void* p = buffer;
  buffer = nullptr;
  if (p) vxPoolFree(pool_, p);
}

TBookmarkFlag TvxDataset::GetBookmarkFlag(uint8_t* buffer) {
  if (GetState() == dsBlockRead) dsRaise(kNotSupported);
  return static_cast<TBookmarkFlag>(dsTrailer(buffer)[4]);
}

void TvxDataset::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) {
  if (GetState() == dsBlockRead || !cursor_) return;
  dsTrailer(buffer)[4] = flag;
}

void TvxDataset::GetBookmarkData(uint8_t* buffer, void* data) {
  std::memcpy(data, buffer + recordLength_, static_cast<size_t>(GetBookmarkSize()));
}

void TvxDataset::SetBookmarkData(uint8_t* buffer, const void* data) {
  std::memcpy(buffer + recordLength_, data, static_cast<size_t>(GetBookmarkSize()));
}

void TvxDataset::ClearCalcFields(uint8_t* buffer) {
  if (GetCalcFieldsSize() > 0) std::memset(buffer + calcOffset_, 0, static_cast<size_t>(GetCalcFieldsSize()));
}

uint8_t* TvxDataset::dsGetActiveBuffer() {
  switch (GetState()) {
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert: return ActiveBuffer();
    case dsSetKey: return dsGetActiveKeyBuffer();
    case dsCalcFields: return CalcBuffer();
    case dsFilter: return filterRecord_;
    case dsOldValue: return oldRecord_;
    case dsBlockRead: return batchEntry_;
    default: return nullptr;
  }
}

// ---- reading ----------------------------------------------------------------------------------
int32_t TvxDataset::dsRecordGetNext(uint8_t* buffer) {
  if (readsSuppressed_) return kEndOfTable;
  for (;;) {
    const int32_t r = cursor_->RecordGetNext(0, buffer);
    if (r != kFilterTimedOut || dsCancelServerFilter()) return r;
  }
}

int32_t TvxDataset::dsRecordGetPrior(uint8_t* buffer) {
  if (readsSuppressed_) return kBeginOfTable;
  for (;;) {
    const int32_t r = cursor_->RecordGetPrior(0, buffer);
    if (r != kFilterTimedOut || dsCancelServerFilter()) return r;
  }
}

inline int32_t TvxDataset::dsRecordGetWithBookmark(TvxRecordStep step, uint8_t* buffer) {
  if (readsSuppressed_) return step == TvxRecordStep::Next ? kEndOfTable : kBeginOfTable;
  for (;;) {
    // One cursor call reads the record into the buffer and puts its
    // bookmark behind it, at offset L.
    const int32_t r = cursor_->acRecordGetWithBookmark(step, 0, buffer, buffer + recordLength_, GetBookmarkSize());
    if (r != kFilterTimedOut || step == TvxRecordStep::Current || dsCancelServerFilter()) return r;
  }
}

inline TGetResult TvxDataset::dsGetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
  // Block reads: the record is the batch's current entry. The cursor stands
  // behind the whole batch; a read from it here would take the next
  // batch's first record away from it (First's fill after the batch came).
  if (GetState() == dsBlockRead) return dsGetBatchRecord(buffer);
  if (flipOrder_ && mode != gmCurrent) mode = mode == gmNext ? gmPrior : gmNext;
  const TvxRecordStep step =
      mode == gmNext ? TvxRecordStep::Next : (mode == gmPrior ? TvxRecordStep::Prior : TvxRecordStep::Current);
  const int32_t r = dsRecordGetWithBookmark(step, buffer);
  if (r != 0) return dsGetRecordFailed(r, doCheck);
  uint8_t* trailer = dsTrailer(buffer);
  std::memset(trailer, 0, 4);
  trailer[4] = bfCurrent;
  GetCalcFields(buffer);
  return grOK;
}

TGetResult TvxDataset::dsGetBatchRecord(uint8_t* buffer) {
  if (!batchEntry_) return flipOrder_ ? grBOF : grEOF;
  const int32_t bookmark = (BlockReadOptions & vxBatchOption(gboBookmarks)) ? GetBookmarkSize() : 0;
  std::memcpy(buffer, batchEntry_, static_cast<size_t>(recordLength_ + bookmark));
  if (bookmark == 0) std::memset(buffer + recordLength_, 0, static_cast<size_t>(GetBookmarkSize()));
  uint8_t* trailer = dsTrailer(buffer);
  std::memset(trailer, 0, 4);
  trailer[4] = bfCurrent;  // not read while reading in blocks
  GetCalcFields(buffer);
  return grOK;
}

TGetResult TvxDataset::dsGetRecordFailed(int32_t r, bool doCheck) {
  if (r == kBeginOfTable) return flipOrder_ ? grEOF : grBOF;
  if (r == kEndOfTable) return flipOrder_ ? grBOF : grEOF;
  // DS3: without a check only a record that is gone and the filter
  // time-out pass quietly; any other failure (I/O, damage, locks, time-out)
  // is raised rather than taken for the end of the table.
  const bool quiet = r / 256 == 34 || r == kFilterTimedOut;
  if (doCheck || !quiet) dsRaise(r);
  return grError;
}

TGetResult TvxDataset::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
  return dsGetRecord(buffer, mode, doCheck);
}

struct TvxDataset::TPlainHooks {
  static TvxDataset* Self(TDataSet* d) { return static_cast<TvxDataset*>(d); }
  static void BeforeScroll(TDataSet* d) { Self(d)->dsBeforeScroll(); }
  static void AfterScroll(TDataSet* d) { Self(d)->dsAfterScroll(); }
  static bool NextRecord(TDataSet* d) { return Self(d)->FetchNextWith<TPlainHooks>(); }
  static bool PriorRecord(TDataSet* d) { return Self(d)->GetPriorRecord(); }
  static TGetResult Record(TDataSet* d, uint8_t* buffer, TGetMode mode, bool doCheck) {
    return Self(d)->dsGetRecord(buffer, mode, doCheck);
  }
};

int TvxDataset::dsPlainMoveBy(TDataSet* dataset, int distance) {
  TvxDataset* self = static_cast<TvxDataset*>(dataset);
  // Next's step of one is its own, simpler copy.
  return distance == 1 ? self->MoveByWith<TPlainHooks>(1) : self->MoveByWith<TPlainHooks>(distance);
}

void TvxDataset::InternalFirst() {
  if (!readsSuppressed_) dsCheck(flipOrder_ ? cursor_->SetToEnd() : cursor_->SetToBegin());
  dsResetBlockRead();
}

void TvxDataset::InternalLast() {
  if (readsSuppressed_) return;
  dsCheck(flipOrder_ ? cursor_->SetToBegin() : cursor_->SetToEnd());
}

void TvxDataset::InternalGotoBookmark(const void* bookmark) {
  if (!bookmark) dsRaise(kBadBookmark);
  if (readsSuppressed_) return;
  dsCheck(cursor_->SetToBookmark(bookmark, GetBookmarkSize()));
}

void TvxDataset::InternalSetToRecord(uint8_t* buffer) { InternalGotoBookmark(buffer + recordLength_); }

void TvxDataset::InternalHandleException() {
  if (vxHandleExceptionHook) vxHandleExceptionHook(std::current_exception());
}

TBookmark TvxDataset::GetBookmark() {
  if (GetState() != dsBlockRead) return TDataSet::GetBookmark();
  if (!(BlockReadOptions & vxBatchOption(gboBookmarks))) dsRaise(kNotSupported);
  uint8_t* entry = nullptr;
  int32_t length = 0;
  if (!dsBatchEntry(entry, length)) return {};
  return TBookmark(reinterpret_cast<const char*>(entry + recordLength_), static_cast<size_t>(GetBookmarkSize()));
}

int TvxDataset::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  int r;
  if (a.empty() && b.empty())
    r = 0;
  else if (a.empty())
    r = 1;
  else if (b.empty())
    r = -1;
  else {
    // Two bookmarks are compared by the engine cursor: a closed dataset has
    // none to ask.
    CheckActive();
    int8_t c = 0;
    const int32_t code = cursor_->CompareBookmarks(a.data(), b.data(), GetBookmarkSize(), c);
    r = code != 0 ? code : c;
  }
  return flipOrder_ ? -r : r;
}

bool TvxDataset::BookmarkValid(const TBookmark& bookmark) {
  if (bookmark.empty() || !cursor_ || readsSuppressed_) return false;
  CursorPosChanged();
  return cursor_->SetToBookmark(bookmark.data(), GetBookmarkSize()) == 0 && cursor_->RecordGet(0, nullptr) == 0;
}

int32_t TvxDataset::GetRecordCount() {
  CheckActive();
  uint32_t count = 0;
  dsCheck(cursor_->GetRecordCount(count));
  return static_cast<int32_t>(count);
}

bool TvxDataset::IsSequenced() {
  return !IsUniDirectional() && (options_ & dsoRecNoSupport) && cursor_ && cursor_->CheckRecNoSupported() == 0;
}

int32_t TvxDataset::GetRecNo() {
  if (!IsSequenced() || !ActiveBuffer()) return -1;
  UpdateCursorPos();
  int32_t n = -1;
  return cursor_->GetRecNo(n, flipOrder_) == 0 ? n : -1;
}

void TvxDataset::SetRecNo(int32_t value) {
  if (!IsSequenced()) return;
  CheckBrowseMode();
  TScrollScope scroll(this);
  DoBeforeScroll();
  if (cursor_->SetToRecNo(value, flipOrder_) == 0) {
    Resync(rmCenter);
    scroll.Finished();
    DoAfterScroll();
  }
}

bool TvxDataset::GetCurrentRecord(uint8_t* buffer) {
  if (readsSuppressed_ || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  UpdateCursorPos();
  return cursor_->RecordGet(0, buffer) == 0;
}

TvxVariant TvxDataset::KeyAsVariant() {
  uint8_t* b = nullptr;
  if (GetState() == dsBlockRead) {
    if (!(BlockReadOptions & vxBatchOption(gboBookmarks))) dsRaise(kNotSupported);
    int32_t length = 0;
    if (!dsBatchEntry(b, length)) return TvxVariant();
  } else {
    b = GetState() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (!b || IsEmpty() || dsTrailer(b)[4] != bfCurrent) return TvxVariant();
  }
  TvxVariant v;
  dsCheck(cursor_->GetBookmarkAsVariant(b + recordLength_, GetBookmarkSize(), v));
  return v;
}

void TvxDataset::GotoCurrent(TvxDataset* other) {
  CheckBiDirectional();
  CheckBrowseMode();
  if (readsSuppressed_) return;
  if (other != this) {
    other->CheckBrowseMode();
    if (other->GetSession() != GetSession()) dsRaise(kOtherSession);
    other->UpdateCursorPos();
    dsCheck(cursor_->SetToCursor(other->cursor_));
  }
  TScrollScope scroll(this);
  DoBeforeScroll();
  Resync(rmExact | rmCenter);
  scroll.Finished();
  DoAfterScroll();
}

void TvxDataset::dsSetTableLock(uint8_t lockType, bool acquire) {
  CheckActive();
  dsCheck(acquire ? cursor_->TableLockAcquire(lockType) : cursor_->TableLockRelease(lockType, false));
}

// ---- field access -----------------------------------------------------------------------------
bool TvxDataset::GetFieldData(TField* field, void* buffer) {
  uint8_t* record = dsGetActiveBuffer();
  if (!record) return false;
  const int32_t no = field->GetFieldNo();
  if (no > 0) {
    const size_t k = static_cast<size_t>(no);
    if (k >= fieldReadCount_) return false;
    // The null bit is read where the fields descriptor keeps it (its
    // position is taken once, at open, with the converters).
    const TFieldRead& r = fieldReads_[k];
    if (record[r.NullAt] & r.NullMask) return false;
    if (buffer) {
      // DS2: a plain value is copied as its converter would copy it.
      const uint8_t* value = record + r.Offset;
      if (r.Copy == 4)
        std::memcpy(buffer, value, 4);
      else if (r.Copy == 8)
        std::memcpy(buffer, value, 8);
      else if (r.Copy == 2)
        std::memcpy(buffer, value, 2);
      else if (r.Convert)
        r.Convert(value, buffer);
    }
    return true;
  }
  const TDataSetState s = GetState();
  if (s != dsBrowse && s != dsEdit && s != dsInsert && s != dsCalcFields && s != dsBlockRead) return false;
  uint8_t* base = s == dsBlockRead ? TempBuffer() : (s == dsCalcFields ? CalcBuffer() : record);
  if (!base) return false;
  const uint8_t* p = base + calcOffset_ + field->GetOffset();
  if (!p[0]) return false;
  if (buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field->GetDataSize()));
  return true;
}

void TvxDataset::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState s = GetState();
  if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
      s != dsInternalCalc)
    dsRaiseMsg(kMsgNotEditing);
  uint8_t* record = dsGetActiveBuffer();
  if (!record) dsRaiseMsg(kMsgNoActiveBuffer);
  const int32_t no = field->GetFieldNo();
  if (no <= 0) {
    uint8_t* p = (s == dsCalcFields && CalcBuffer() ? CalcBuffer() : record) + calcOffset_ + field->GetOffset();
    p[0] = buffer ? 1 : 0;
    if (buffer) std::memcpy(p + 1, buffer, static_cast<size_t>(field->GetDataSize()));
  } else {
    if (s == dsCalcFields || (field->GetReadOnly() && s != dsSetKey && s != dsFilter) ||
        (field->GetFieldKind() == fkInternalCalc && s != dsSetKey))
      dsRaise(kReadOnlyField, field);
    field->Validate(buffer);
    const size_t k = static_cast<size_t>(no);
    fields_->SetRecordFieldNull(no - 1, record, buffer == nullptr);
    if (buffer && k < writers_.size() && writers_[k]) writers_[k](buffer, record + offsets_[k]);
  }
  if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

// ---- editing ----------------------------------------------------------------------------------
void TvxDataset::InternalInitRecord(uint8_t* buffer) {
  fields_->InitRecord(buffer);
  if (defaults_) defaults_->ApplyInsertDefaults(buffer);
  std::memset(dsTrailer(buffer), 0, 4);
}

void TvxDataset::InternalEdit() {
  if (readsSuppressed_) dsRaise(kNoCurrentRecord);
  if (options_ & dsoOptimisticLocks) {
    if (!hasRecRev_) throw EvxDatabaseError::CreateCodeMsg(this, kMsgNoRecRev, kNotSupported);
    dsCheck(cursor_->RecordGet(0, ActiveBuffer()));
  } else {
    dsCheck(cursor_->RecordGet(2, ActiveBuffer()));
  }
}

void TvxDataset::dsBlobWriteFailed(TField* field, std::exception_ptr failure) {
  dsBlobWriteDone(field);
  blobFailures_.emplace_back(field, std::move(failure));
}

void TvxDataset::dsBlobWriteDone(TField* field) {
  std::erase_if(blobFailures_, [field](const auto& f) { return f.first == field; });
}

void TvxDataset::InternalPostImpl(bool keepEditing) {
  // DS8: a BLOB whose contents could not be written is not stored emptied.
  if (!blobFailures_.empty()) std::rethrow_exception(blobFailures_.front().second);
  uint8_t* record = ActiveBuffer();
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields(i);
    if (f->GetRequired() && f->GetFieldKind() == fkData && !f->IsBlob() && f->IsNull())
      throw EvxDatabaseError::CreateMsgFmt(f, "Field '%s' must have a value", f->GetDisplayName().c_str());
  }
  int32_t r;
  if (GetState() == dsEdit) {
    if (defaults_) defaults_->ApplyModifyDefaults(record);
    if (validations_) validations_->Validate(oldRecord_, record);
    r = cursor_->RecordModify(record, !keepEditing);
    if ((options_ & dsoOptimisticLocks) && (r == kRecordDeleted || r == kNoCurrentRecord)) r = kRecordChanged;
  } else {
    if (validations_) validations_->Validate(nullptr, record);
    r = cursor_->RecordInsert(keepEditing ? 2 : 0, record);
  }
  dsCheck(r);
  for (TBlobField* b : blobFields_) b->SetModified(false);
}

void TvxDataset::InternalAddRecord(uint8_t* buffer, bool append) {
  (void)append;
  dsCheck(cursor_->RecordInsert(0, buffer));
}

void TvxDataset::InternalCancel() {
  if (GetState() != dsEdit) return;
  const int32_t r = cursor_->RecordRelLock(false);
  if ((options_ & dsoOptimisticLocks) && (r == kRecordDeleted || r == kNoCurrentRecord)) return;
  dsCheck(r);
}

void TvxDataset::InternalDelete() {
  if (readsSuppressed_) return;
  const int32_t r = cursor_->RecordDelete(nullptr);
  if (r != 0 && r / 256 != 34) dsRaise(r);
  if (GetState() == dsEdit) InternalInitRecord(ActiveBuffer());
}

void TvxDataset::Post() {
  TDataSet::Post();
}

void TvxDataset::Cancel() { TDataSet::Cancel(); }

void TvxDataset::PostAndEdit() {
  UpdateRecord();
  if (GetState() != dsEdit && GetState() != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation([this] { InternalPostAndEdit(); }, OnPostError);
  FreeFieldBuffers();
  SetState(dsEdit);
  Resync(rmExact);
  DoAfterPost();
  DoBeforeEdit();
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TvxDataset::dsFollowEditState() {
  if (GetState() != dsEdit && GetState() != dsInsert) blobFailures_.clear();  // DS8: the edit ended
  if (GetState() == dsEdit) {
    if (!oldRecord_ && ActiveBuffer()) {
      oldRecord_ = static_cast<uint8_t*>(vxPoolAlloc(pool_));
      std::memcpy(oldRecord_, ActiveBuffer(), static_cast<size_t>(bufferSize_));
    }
  } else {
    dsFreeOldRecord();
  }
}

// ---- hooks: no operation while BLOB streams are open ------------------------------------------
void TvxDataset::dsRaiseBlobStreamsOpen() const { dsRaiseMsg(kMsgBlobStreamsOpen); }
void TvxDataset::DoBeforeScroll() { dsBeforeScroll(); }
void TvxDataset::DoAfterScroll() { dsAfterScroll(); }
void TvxDataset::DoBeforeClose() {
  dsCheckNoBlobStreams();
  TDataSet::DoBeforeClose();
}
void TvxDataset::DoBeforeEdit() {
  dsCheckNoBlobStreams();
  TDataSet::DoBeforeEdit();
}
void TvxDataset::DoBeforeInsert() {
  dsCheckNoBlobStreams();
  TDataSet::DoBeforeInsert();
}
void TvxDataset::DoBeforeDelete() {
  dsCheckNoBlobStreams();
  TDataSet::DoBeforeDelete();
}
void TvxDataset::DoBeforeCancel() {
  dsCheckNoBlobStreams();
  TDataSet::DoBeforeCancel();
}
void TvxDataset::DoBeforePost() {
  dsCheckNoBlobStreams();
  TDataSet::DoBeforePost();
}
void TvxDataset::DoBeforeRefresh() {
  dsCheckNoBlobStreams();
  TDataSet::DoBeforeRefresh();
}

// ---- BLOB services ----------------------------------------------------------------------------
int32_t TvxDataset::dsGetBlobNr(const uint8_t* record, TField* field, uint64_t& number, bool& isNull) {
  number = 0;
  fields_->GetRecordField(field->GetFieldNo() - 1, record, &number, isNull);
  if (isNull) number = 0;
  if (number == 0) isNull = true;
  return 0;
}

int32_t TvxDataset::dsSetBlobNr(uint8_t* record, TField* field, uint64_t number) {
  fields_->SetRecordField(field->GetFieldNo() - 1, record, number ? &number : nullptr);
  return 0;
}

int32_t TvxDataset::dsBlobCreate(uint8_t* record, TField* field, uint64_t& number) {
  bool isNull = true;
  dsGetBlobNr(record, field, number, isNull);
  if (!isNull) return 0;
  if (int32_t r = cursor_->BlobCreate(field->GetFieldNo() - 1, number)) return r;
  return dsSetBlobNr(record, field, number);
}

int32_t TvxDataset::dsBlobFree(uint8_t* record, TField* field) {
  uint64_t number = 0;
  bool isNull = true;
  dsGetBlobNr(record, field, number, isNull);
  if (isNull) return 0;
  const int32_t r = cursor_->BlobFree(field->GetFieldNo() - 1, number);
  if (r == kBlobModified) {
    fields_->SetRecordFieldNull(field->GetFieldNo() - 1, record, true);
    return 0;
  }
  return r;
}

int32_t TvxDataset::dsBlobTruncate(uint8_t* record, TField* field, uint32_t length) {
  uint64_t number = 0;
  bool isNull = true;
  dsGetBlobNr(record, field, number, isNull);
  if (isNull) return length == 0 ? 0 : kBadBlobOffset;
  return cursor_->BlobTruncate(field->GetFieldNo() - 1, length, number);
}

void TvxDataset::CloseBlob(TField* field) {
  if (uint8_t* b = dsGetActiveBuffer()) dsCheck(dsBlobFree(b, field), field);
}

TvxStream* TvxDataset::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  CheckActive();
  if (!field) dsRaise(kInvalidParameter);
  const int32_t no = field->GetFieldNo();
  TvxFieldType t = vxtInt32;
  if (no > 0 && no <= fields_->Count()) t = fields_->GetField(no - 1)->GetFieldType();
  if (no <= 0 || !dynamic_cast<TBlobField*>(field) ||
      (t != vxtBlob && t != vxtBlobMemo && t != vxtBlobGraphic && t != vxtBlobWideMemo))
    dsRaise(kNotBlob, field);
  TvxBaseBlobStream* s;
  if (GetState() == dsBlockRead && (BlockReadOptions & vxBatchOption(gboBlobs)))
    s = new TvxBlockModeBlobStream(field, mode);
  else
    s = new TvxBlobStream(field, GetState() == dsOldValue, mode);
  if (field->GetTransliterate()) return new TvxMemoBlobStream(field, s, mode);
  return s;
}

// ---- provider support -------------------------------------------------------------------------
// Without a database (never bound, or its session went: DS7) a transaction
// can neither start nor end: "DataSet cannot open its database", never a
// commit that did nothing.
void TvxDataset::PSEndTransaction(bool commit) {
  TvxDatabase* db = GetDatabase();
  if (!db) handle_->crCheckDatabase();
  if (commit)
    db->Commit();
  else
    db->Rollback();
}
void TvxDataset::PSStartTransaction() {
  TvxDatabase* db = GetDatabase();
  if (!db) handle_->crCheckDatabase();
  db->StartTransaction(false);
}
bool TvxDataset::PSInTransaction() {
  TvxDatabase* db = handle_->GetDatabase();
  return db && db->GetState() == vxsStarted && db->dbGetInTransaction();
}
bool TvxDataset::PSGetUpdateException(const std::exception& e, const EUpdateError* previous, EUpdateError& out) {
  if (auto* d = dynamic_cast<const EvxDatabaseError*>(&e)) {
    out = EUpdateError::Create(d->what(), d->GetErrorCode(), previous ? previous->GetUpdateErrorCode() : 0, d->what());
    return true;
  }
  return TDataSet::PSGetUpdateException(e, previous, out);
}

// =============================================================================================
// Filters, searches and block reads
// =============================================================================================
bool TvxDataset::dsCancelServerFilter() {
  bool cancel = false;
  if (OnServerFilterTimeout) OnServerFilterTimeout(this, cancel);
  return cancel;
}

void TvxDataset::dsCreateServerFilter(const std::string& text, TFilterOptions options) {
  if (serverFilter_) {
    cursor_->FilterRemove(serverFilter_);
    serverFilter_ = nullptr;
  }
  if (text.empty()) return;
  std::unique_ptr<TvxBaseFilterDescriptor> descriptor;
  if (filterType_ == ftSimple) {
    std::vector<uint8_t> tree =
        vxdfParseFilter(text, vxdfDataSetFieldResolver(this), vxdfDefaultFilterTypeMap(), options);
    descriptor.reset(new TvxSimpleExpressionFilterDescriptor(tree.data()));
  } else {
    descriptor.reset(new TvxSqlFilterDescriptor(vxStringToWideString(text)));
  }
  dsCheck(cursor_->FilterAdd(descriptor.get(), serverFilter_));
}

bool TvxDataset::dsFilterRecordCallback(intptr_t dataset, const void* record) {
  auto* self = reinterpret_cast<TvxDataset*>(dataset);
  const TDataSetState old = self->SetTempState(dsFilter);
  self->filterRecord_ = static_cast<uint8_t*>(const_cast<void*>(record));
  bool accept = true;
  try {
    if (self->GetOnFilterRecord()) self->GetOnFilterRecord()(self, accept);
  } catch (...) {
    self->filterRecord_ = nullptr;
    self->RestoreState(old);
    throw;
  }
  self->filterRecord_ = nullptr;
  self->RestoreState(old);
  return accept;
}

void TvxDataset::dsSetCallbackFilter(bool install) {
  if (callbackFilter_) {
    cursor_->FilterRemove(callbackFilter_);
    callbackFilter_ = nullptr;
  }
  if (install)
    dsCheck(cursor_->FilterAddCallback(reinterpret_cast<intptr_t>(this), &TvxDataset::dsFilterRecordCallback,
                                       callbackFilter_));
}

void TvxDataset::dsActivateFilters() {
  if (serverFilter_) dsCheck(cursor_->FilterActivate(serverFilter_));
  if (callbackFilter_) dsCheck(cursor_->FilterActivate(callbackFilter_));
}

void TvxDataset::dsDeactivateFilters() {
  if (serverFilter_) dsCheck(cursor_->FilterDeactivate(serverFilter_));
  if (callbackFilter_) dsCheck(cursor_->FilterDeactivate(callbackFilter_));
}

void TvxDataset::dsSetFilterParams(TvxFilterType type, const std::string& text, TFilterOptions options) {
  if (type == filterType_ && text == GetFilterText() && options == GetFilterOptions()) return;
  if (GetActive()) dsCheckNoBlobStreams();  // DS9: the buffers are filled again
  filterType_ = type;
  if (GetActive()) {
    CheckBrowseMode();
    dsDestroyLookupCursor();
    dsCreateServerFilter(text, options);
    if (GetFiltered() && serverFilter_) {
      cursor_->FilterActivate(serverFilter_);
      if (FilterResync) First();
    }
  }
  TDataSet::SetFilterText(text);
  TDataSet::SetFilterOptions(options);
}

void TvxDataset::SetFilterText(const std::string& value) { dsSetFilterParams(filterType_, value, GetFilterOptions()); }
void TvxDataset::SetFilterOptions(TFilterOptions value) { dsSetFilterParams(filterType_, GetFilterText(), value); }

void TvxDataset::SetFiltered(bool value) {
  if (!GetActive()) {
    TDataSet::SetFiltered(value);
    return;
  }
  dsCheckNoBlobStreams();  // DS9: the buffers are filled again
  CheckBrowseMode();
  if (value != GetFiltered()) {
    dsDestroyLookupCursor();
    if (FilterResync) InternalFirst();
    if (value)
      dsActivateFilters();
    else
      dsDeactivateFilters();
    TDataSet::SetFiltered(value);
  }
  if (FilterResync) First();
}

void TvxDataset::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (!handler && !GetOnFilterRecord()) return;
  if (GetActive()) {
    CheckBrowseMode();
    dsDestroyLookupCursor();
    dsSetCallbackFilter(true);
    TDataSet::SetOnFilterRecord(std::move(handler));
    if (GetFiltered()) {
      dsCheck(cursor_->FilterActivate(callbackFilter_));
      First();
    }
    return;
  }
  TDataSet::SetOnFilterRecord(std::move(handler));
}

bool TvxDataset::FindRecord(bool restart, bool goForward) {
  if (flipOrder_) goForward = !goForward;
  CheckBrowseMode();
  TScrollScope scroll(this);
  DoBeforeScroll();
  SetFound(false);
  if (readsSuppressed_) return false;
  UpdateCursorPos();
  CursorPosChanged();
  const bool temporary = !GetFiltered();
  if (temporary) dsActivateFilters();
  int32_t r;
  try {
    if (goForward) {
      if (restart) dsCheck(cursor_->SetToBegin());
      r = dsRecordGetNext(nullptr);
    } else {
      if (restart) dsCheck(cursor_->SetToEnd());
      r = dsRecordGetPrior(nullptr);
    }
  } catch (...) {
    if (temporary) dsDeactivateFilters();
    throw;
  }
  if (temporary) dsDeactivateFilters();
  if (r != 0) return false;
  Resync(rmExact | rmCenter);
  SetFound(true);
  scroll.Finished();
  DoAfterScroll();
  return true;
}

std::unique_ptr<TvxBaseFilterDescriptor> TvxDataset::dsCreateLocateFilter(const std::vector<TField*>& fields,
                                                                          const TvxVariant& values,
                                                                          TLocateOptions options) {
  TFilterOptions fo = foNoPartialCompare;
  if (options & loCaseInsensitive) fo |= foCaseInsensitive;
  TFilterExpr b(vxdfDataSetFieldResolver(this), vxdfDefaultFilterTypeMap(), fo);
  TFilterExpr::TNode chain = -1, last = -1;
  for (size_t i = 0; i < fields.size(); ++i) {
    last = b.NewCompareNode(fields[i]->GetFieldName(), coEQ, ValueAt(values, i, fields.size()));
    chain = chain < 0 ? last : b.NewNode(coAND, last, chain);
  }
  if ((options & loPartialKey) && last >= 0) b.SetPartial(last);
  std::vector<uint8_t> tree = b.GetFilterData(chain);
  return std::make_unique<TvxSimpleExpressionFilterDescriptor>(tree.data());
}

bool TvxDataset::dsLocateRecord(const std::string& keyFields, const TvxVariant& keyValues, bool move,
                                TLocateOptions options) {
  CheckBrowseMode();
  CursorPosChanged();
  if (readsSuppressed_) return false;
  std::vector<TField*> list;
  GetFieldList(list, keyFields);
  std::unique_ptr<TvxBaseFilterDescriptor> d = dsCreateLocateFilter(list, keyValues, options);
  // The engine cursor searches from where it stands: a search over the
  // whole dataset starts at its beginning (its end when flipped).
  int32_t r = flipOrder_ ? cursor_->SetToEnd() : cursor_->SetToBegin();
  if (r == 0) r = cursor_->SetToFilter(d.get(), nullptr, flipOrder_);
  if (r == 0 && !move) r = cursor_->RecordGet(0, TempBuffer());
  if (r == 0) return true;
  if (r == kNoCurrentRecord || r == kNotFound) return false;
  dsRaise(r);
}

bool TvxDataset::Locate(const std::string& keyFields, const TvxVariant& keyValues, TLocateOptions options) {
  CheckBiDirectional();
  CheckBrowseMode();
  TScrollScope scroll(this);
  DoBeforeScroll();
  for (int attempt = 0;; ++attempt) {
    if (!dsLocateRecord(keyFields, keyValues, true, options)) return false;
    try {
      Resync(rmExact | rmCenter);
      break;
    } catch (const EvxDatabaseError& e) {
      if (e.GetErrorCode() != kRecordDeleted || attempt >= 100) throw;
    }
  }
  scroll.Finished();
  DoAfterScroll();
  return true;
}

TvxVariant TvxDataset::Lookup(const std::string& keyFields, const TvxVariant& keyValues,
                              const std::string& resultFields) {
  CheckBiDirectional();
  TvxVariant result = TvxVariant::Null();
  if (!dsLocateRecord(keyFields, keyValues, false, 0)) return result;
  const TDataSetState old = SetTempState(dsCalcFields);
  uint8_t* oldCalc = CalcBuffer();
  SetCalcBuffer(TempBuffer());
  try {
    CalculateFields(TempBuffer());
    std::vector<TField*> list;
    GetFieldList(list, resultFields);
    if (list.size() == 1) {
      result = list[0]->GetAsVariant();
    } else {
      std::vector<TvxVariant> items;
      for (TField* f : list) items.push_back(f->GetAsVariant());
      result = TvxVariant::VariantArray(std::move(items));
    }
  } catch (...) {
    SetCalcBuffer(oldCalc);
    RestoreState(old);
    throw;
  }
  SetCalcBuffer(oldCalc);
  RestoreState(old);
  return result;
}

// ---- block reads ------------------------------------------------------------------------------
void TvxDataset::SetBlockReadSize(int32_t n) {
  if (n < 0) n = 0;
  // DS9: the buffers and the batch go.
  if (GetActive()) dsCheckNoBlobStreams();
  const int32_t old = requestedBlockReadSize_;
  requestedBlockReadSize_ = n;
  SetUniDirectional(n > 0);
  if (!GetActive()) return;
  TDataSet::SetBlockReadSize(n);
  dsResetBlockRead();
  if (n == 0 && old != 0) Resync(0);
}

void TvxDataset::dsClearBatch() {
  batch_.reset();
  batchCount_ = batchIndex_ = batchAt_ = 0;
  batchEntry_ = nullptr;
  batchEntryLength_ = 0;
  batchEnd_ = false;
}

void TvxDataset::dsResetBlockRead() {
  dsClearBatch();
  if (GetState() != dsBlockRead) return;
  try {
    ActivateBuffers();
    SetBof(true);
    if (!readsSuppressed_) dsCheck(flipOrder_ ? cursor_->SetToEnd() : cursor_->SetToBegin());
    BlockReadNext();
  } catch (...) {
    ClearBuffers();
    requestedBlockReadSize_ = 0;
    SetUniDirectional(false);
    TDataSet::SetBlockReadSize(0);
    First();
    throw;
  }
}

void TvxDataset::BlockReadNext() {
  dsCheckNoBlobStreams();  // a scroll; DS9: a refill replaces the batch
  if (batchIndex_ >= batchCount_ && !dsFetchBatch()) return;
  // DS4: the next entry starts behind the current one; its length must
  // hold the record (and the bookmark) and stay inside the stream.
  const uint8_t* memory = batch_->GetMemory();
  const int64_t size = batch_->TvxCustomMemoryStream::GetSize();  // the batch stream is ours: no call
  const int64_t next = batchIndex_ == 0 ? 8 : static_cast<int64_t>(batchAt_) + 4 + batchEntryLength_;
  if (next > size - 4) dsRaise(kBatchDamaged);
  const int64_t length = vxll::GetU32(memory + next);
  if (length < batchMinLength_ || next + 4 + length > size) dsRaise(kBatchDamaged);
  batchAt_ = static_cast<int32_t>(next);
  batchEntryLength_ = static_cast<int32_t>(length);
  batchEntry_ = const_cast<uint8_t*>(memory) + next + 4;
  ++batchIndex_;
  ActivateBuffers();
  if (GetCalcFieldsSize() > 0 || OnCalcFields) {
    std::memcpy(TempBuffer(), batchEntry_, static_cast<size_t>(recordLength_));
    GetCalcFields(TempBuffer());
  }
  ScrollEvent(deDataSetScroll, -1);
}

bool TvxDataset::dsFetchBatch() {
  // The previous batch's entries are gone with the refill.
  batchEntry_ = nullptr;
  batchEntryLength_ = 0;
  if (readsSuppressed_ || batchEnd_) {
    ClearBuffers();
    return false;
  }
  if (!batch_) batch_.reset(new TvxMemoryStream());
  batch_->SetSize(0);
  int32_t r;
  for (;;) {
    r = cursor_->RecordGetBatch(GetBlockReadSize(), BlockReadOptions, batch_.get(), -1, !flipOrder_);
    if (r != kFilterTimedOut || dsCancelServerFilter()) break;
  }
  dsCheck(r);
  if (batch_->GetSize() < 8) dsRaise(kBatchDamaged);
  int32_t code = static_cast<int32_t>(vxll::GetU32(batch_->GetMemory()));
  const int32_t count = static_cast<int32_t>(vxll::GetU32(batch_->GetMemory() + 4));
  // A batch must make progress: no records and no reason is an error,
  // never an endless refill.
  if (count < 0 || count > (batch_->GetSize() - 8) / 4 || (count == 0 && code == 0)) dsRaise(kBatchDamaged);
  if (flipOrder_ && (code == kBeginOfTable || code == kEndOfTable))
    code = code == kBeginOfTable ? kEndOfTable : kBeginOfTable;
  batchCount_ = count;
  batchIndex_ = 0;
  batchAt_ = 0;
  batchMinLength_ = recordLength_ + ((BlockReadOptions & vxBatchOption(gboBookmarks)) ? GetBookmarkSize() : 0);
  if (code == kEndOfTable) {
    batchEnd_ = true;
  } else if (code != 0 && code != kFilterTimedOut) {
    dsRaise(code);
  }
  if (count == 0) {
    ClearBuffers();
    return false;
  }
  return true;
}

// =============================================================================================
// BLOB streams
// =============================================================================================
namespace {

constexpr const char* kMsgFiltering = "No access to field whilst DataSet is being filtered";
constexpr const char* kMsgReadOnlyBlob = "The field is readonly but BLOB stream is being opened for read/write access";
constexpr const char* kMsgBlobNotEditing =
    "The BLOB stream is being opened for read/write access but the DataSet is not being edited";
constexpr const char* kMsgNoFieldBuffer = "No access to field buffer";

// A stream writing into a caller's buffer of fixed size (never past it).
class TFixedStream : public TvxCustomMemoryStream {
 public:
  TFixedStream(void* memory, int32_t size) { SetPointer(memory, size); }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0 || position_ < 0 || position_ >= size_) return 0;
    const int32_t n = std::min(count, size_ - position_);
    std::memcpy(memory_ + position_, buffer, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
};

bool IsRefreshCode(int32_t code) {
  return code == 15409 || code == 15416 || code == 15492 || code == 15493 || ((code >> 8) & 0xFF) == 35;
}

}  // namespace

TvxBaseBlobStream::TvxBaseBlobStream(TField* field, TBlobStreamMode mode)
    : mode_(mode),
      field_(dynamic_cast<TBlobField*>(field)),
      fieldNumber_(field->GetFieldNo() - 1),
      dataset_(dynamic_cast<TvxDataset*>(field->GetDataSet())) {
  prev_ = dataset_->lastStream_;
  if (prev_)
    prev_->next_ = this;
  else
    dataset_->firstStream_ = this;
  dataset_->lastStream_ = this;
}

TvxBaseBlobStream::~TvxBaseBlobStream() {
  if (!dataset_) return;  // DS9: detached, in no list
  (prev_ ? prev_->next_ : dataset_->firstStream_) = next_;
  (next_ ? next_->prev_ : dataset_->lastStream_) = prev_;
}

void TvxBaseBlobStream::bbsCheck(int32_t code) const {
  if (code == 0) return;
  bbsCheckAttached();
  throw EvxDatabaseError::CreateCode(field_, code);
}

void TvxBaseBlobStream::bbsDetach() {
  detachedName_ = EvxDatabaseError().ComponentName(field_);
  prev_ = next_ = nullptr;
  dataset_ = nullptr;
  field_ = nullptr;
}

void TvxBaseBlobStream::bbsRaiseDetached() const {
  throw EvxDatabaseError::CreatePlainCodeMsg(kInvalidHandle,
                                             detachedName_ + ": the dataset of this BLOB stream was closed");
}

TvxBlobStream::TvxBlobStream(TField* field, bool oldValue, TBlobStreamMode mode)
    : TvxBaseBlobStream(field, mode), chunkSize_(vxBlobChunkSize) {
  const TDataSetState s = dataset_->GetState();
  if (s == dsFilter) throw EvxDatabaseError::CreateMsgRes(field, kMsgFiltering);
  if (mode != bmRead) {
    if (field->GetReadOnly() || oldValue) throw EvxDatabaseError::CreateMsgRes(field, kMsgReadOnlyBlob);
    if (s != dsEdit && s != dsInsert) throw EvxDatabaseError::CreateMsgRes(field, kMsgBlobNotEditing);
  }
  oldValue_ = oldValue;
  record_ = dataset_->dsGetActiveBuffer();
  opened_ = record_ != nullptr;
  if (!opened_ && mode != bmRead) throw EvxDatabaseError::CreateMsgRes(field, kMsgNoFieldBuffer);
  if (mode == bmWrite) Truncate();
}

TvxBlobStream::~TvxBlobStream() {
  if (opened_ && modified_ && !bbsDetached()) {
    try {
      field_->SetModified(true);
      dataset_->dsFieldChanged(field_);
    } catch (...) {
    }
  }
}

int32_t TvxBlobStream::Read(void* buffer, int32_t count) {
  bbsCheckAttached();  // DS9
  if (!opened_ || count <= 0) return 0;
  uint64_t number = 0;
  bool isNull = true;
  dataset_->dsGetBlobNr(record_, field_, number, isNull);
  if (isNull) return 0;
  TFixedStream out(buffer, count);
  TvxAbstractCursor* cursor = dataset_->cursor_;
  while (count > 0) {
    const int32_t piece = chunkSize_ > 0 && chunkSize_ < count ? chunkSize_ : count;
    const int32_t at = out.GetPosition();
    int32_t r = cursor->BlobRead(fieldNumber_, static_cast<uint32_t>(position_), number, static_cast<uint32_t>(piece),
                                 &out, oldValue_);
    for (int guard = 0; r != 0 && guard < 100 && bsShouldRetry(r); ++guard) {
      // The BLOB moved under the stream: follow the record's new number.
      out.SetPosition(at);
      dataset_->dsGetBlobNr(record_, field_, number, isNull);
      if (isNull) {
        r = kBadBlobOffset;
        break;
      }
      r = cursor->BlobRead(fieldNumber_, static_cast<uint32_t>(position_), number, static_cast<uint32_t>(piece), &out,
                           oldValue_);
    }
    const int32_t got = out.GetPosition() - at;
    if (r == kRecordDeleted || r == kNoCurrentRecord || r == kBadBlobOffset) break;
    bbsCheck(r);
    position_ += got;
    count -= got;
    if (got < piece) break;
  }
  return out.GetPosition();
}

int32_t TvxBlobStream::Write(const void* buffer, int32_t count) {
  bbsCheckAttached();  // DS9
  if (!opened_ || count <= 0 || mode_ == bmRead) return 0;
  uint64_t number = 0;
  bbsCheck(dataset_->dsBlobCreate(record_, field_, number));
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const int32_t piece = chunkSize_ > 0 && chunkSize_ < count - done ? chunkSize_ : count - done;
    bbsCheck(dataset_->cursor_->BlobWrite(fieldNumber_, static_cast<uint32_t>(position_), number,
                                          static_cast<uint32_t>(piece), p + done));
    position_ += piece;
    done += piece;
  }
  modified_ = true;
  return count;
}

int32_t TvxBlobStream::Seek(int32_t offset, int origin) {
  bbsCheckAttached();  // DS9
  switch (origin) {
    case vxsoFromBeginning: position_ = offset; break;
    case vxsoFromCurrent: position_ += offset; break;
    case vxsoFromEnd: position_ = bsGetBlobLength() + offset; break;
    default: break;
  }
  return position_;
}

void TvxBlobStream::SetSize(int32_t newSize) {
  bbsCheckAttached();  // DS9
  if (mode_ == bmRead) bbsCheck(kReadOnlyField);
  bsTruncate(newSize);
}

void TvxBlobStream::Truncate() {
  bbsCheckAttached();  // DS9
  if (mode_ == bmRead) bbsCheck(kReadOnlyField);
  bsTruncate(position_);
}

void TvxBlobStream::bsTruncate(int32_t length) {
  if (!opened_) return;
  bbsCheck(dataset_->dsBlobTruncate(record_, field_, static_cast<uint32_t>(std::max(length, 0))));
  modified_ = true;
}

int32_t TvxBlobStream::bsGetBlobLength() {
  bbsCheckAttached();  // DS9
  if (!opened_) return 0;
  for (int guard = 0;; ++guard) {
    uint64_t number = 0;
    bool isNull = true;
    dataset_->dsGetBlobNr(record_, field_, number, isNull);
    if (isNull) return 0;
    uint32_t length = 0;
    int32_t r = dataset_->cursor_->BlobGetLength(fieldNumber_, length, number, oldValue_);
    if (r != 0 && guard < 100 && bsShouldRetry(r)) continue;
    bbsCheck(r);
    return static_cast<int32_t>(length);
  }
}

bool TvxBlobStream::bsShouldRetry(int32_t& code) {
  if (mode_ != bmRead) return false;
  return IsRefreshCode(code) && bsRefreshBlobNr(code);
}

bool TvxBlobStream::bsRefreshBlobNr(int32_t& code) {
  const std::pair<int32_t, std::string> pending = EvxBaseException::GetPendingError();
  dataset_->dsUpdateCursorPos();
  std::vector<uint8_t> fresh(static_cast<size_t>(dataset_->dsRecordLength()));
  const int32_t r = dataset_->cursor_->RecordGet(0, fresh.data());
  bool answer = false;
  if (r == kRecordDeleted || r == kNoCurrentRecord) {
    code = r;
    dataset_->dsSetBlobNr(record_, field_, 0);
    answer = true;
  } else if (r == 0) {
    uint64_t mine = 0, theirs = 0;
    bool n1 = true, n2 = true;
    dataset_->dsGetBlobNr(record_, field_, mine, n1);
    dataset_->dsGetBlobNr(fresh.data(), field_, theirs, n2);
    if (mine != theirs) {
      dataset_->dsSetBlobNr(record_, field_, theirs);
      answer = true;
    }
  }
  if (code == pending.first) EvxBaseException::StorePendingError(pending.first, pending.second);
  return answer;
}

TvxBlockModeBlobStream::TvxBlockModeBlobStream(TField* field, TBlobStreamMode mode)
    : TvxBaseBlobStream(field, mode) {
  if (mode != bmRead) throw EvxDatabaseError::CreatePlainCode(kReadOnlyField);
  const uint8_t* record = dataset_->dsGetActiveBuffer();
  TvxMemoryStream* batch = dataset_->dsBatchStream();
  if (!record || !batch) return;
  uint64_t offset = 0;
  bool isNull = true;
  dataset_->dsGetBlobNr(record, field, offset, isNull);
  if (isNull) return;
  // DS4: the BLOB's length word and bytes lie inside the batch.
  const uint64_t size = static_cast<uint64_t>(batch->GetSize());
  // (Compared without sums, which a huge offset would wrap.)
  if (offset < 8 || offset > size || size - offset < 4) bbsCheck(kBatchDamaged);
  const uint32_t length = vxll::GetU32(batch->GetMemory() + offset);
  if (length > size - offset - 4) bbsCheck(kBatchDamaged);
  blob_ = batch->GetMemory() + offset + 4;
  length_ = static_cast<int32_t>(length);
}

void TvxBlockModeBlobStream::bbsDetach() {
  TvxBaseBlobStream::bbsDetach();
  blob_ = nullptr;  // the batch goes with the dataset's cursor
  length_ = 0;
}

int32_t TvxBlockModeBlobStream::Read(void* buffer, int32_t count) {
  bbsCheckAttached();  // DS9
  if (!blob_) return 0;
  const int32_t n = std::max(0, std::min(count, length_ - position_));
  if (n > 0) std::memcpy(buffer, blob_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TvxBlockModeBlobStream::Seek(int32_t offset, int origin) {
  bbsCheckAttached();  // DS9
  switch (origin) {
    case vxsoFromBeginning: position_ = offset; break;
    case vxsoFromCurrent: position_ += offset; break;
    case vxsoFromEnd: position_ = (blob_ ? length_ : 0) + offset; break;
    default: break;
  }
  return position_;
}

void TvxBlockModeBlobStream::Truncate() {
  bbsCheckAttached();  // DS9
  bbsCheck(kReadOnlyField);
}

TvxMemoBlobStream::TvxMemoBlobStream(TField* field, TvxBaseBlobStream* inner, TBlobStreamMode mode)
    : TvxBaseBlobStream(field, mode) {
  std::unique_ptr<TvxStream> owned(inner);
  TvxFieldDescriptor* fd = dataset_->GetFieldsDescriptor()->GetField(fieldNumber_);
  wide_ = fd->GetFieldType() == vxtBlobWideMemo;
  codePage_ = fd->GetStorageCodePage();
  owned->SetPosition(0);
  if (wide_ || codePage_ != 0) {
    inner_ = std::move(owned);
    auto* work = new TvxMemoryStream();
    work_.reset(work);
    if (mode != bmWrite) {
      std::string bytes;
      char chunk[65536];
      for (int32_t n; (n = inner_->Read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
      std::u16string text;
      if (wide_) {
        text.resize(bytes.size() / 2);
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
      } else {
        text = vxBytesToWideString(bytes.data(), bytes.size(), codePage_);
      }
      const std::string ansi = vxWideStringToString(text, 0);
      if (!ansi.empty()) work->Write(ansi.data(), static_cast<int32_t>(ansi.size()));
    }
  } else {
    work_ = std::move(owned);
  }
  work_->SetPosition(0);
}

void TvxMemoBlobStream::mbsWriteBack() {
  bbsCheckAttached();  // DS9
  if (!modified_ || !inner_) return;
  modified_ = false;
  auto* work = static_cast<TvxMemoryStream*>(work_.get());
  const std::u16string text = vxBytesToWideString(work->GetMemory(), static_cast<size_t>(work->GetSize()), 0);
  inner_->SetPosition(0);
  if (!text.empty()) {
    if (wide_) {
      inner_->WriteBuffer(text.data(), static_cast<int32_t>(text.size() * 2));
    } else {
      const std::string stored = vxWideStringToString(text, codePage_);
      inner_->WriteBuffer(stored.data(), static_cast<int32_t>(stored.size()));
    }
  }
  static_cast<TvxBaseBlobStream*>(inner_.get())->Truncate();
}

TvxMemoBlobStream::~TvxMemoBlobStream() {
  // DS9: a detached stream's text has nowhere to go: its dataset closed,
  // which ended the edit it was written in.
  if (modified_ && inner_ && !bbsDetached()) {
    // DS8: a destructor cannot raise; the dataset keeps the failure for the
    // post, which would otherwise store the BLOB emptied at the open.
    try {
      mbsWriteBack();
      dataset_->dsBlobWriteDone(field_);
    } catch (...) {
      dataset_->dsBlobWriteFailed(field_, std::current_exception());
    }
  }
  inner_.reset();
  work_.reset();
}

int32_t TvxMemoBlobStream::Write(const void* buffer, int32_t count) {
  bbsCheckAttached();  // DS9
  if (mode_ == bmRead) return 0;
  modified_ = true;
  return work_->Write(buffer, count);
}

void TvxMemoBlobStream::Truncate() {
  bbsCheckAttached();  // DS9
  if (mode_ == bmRead) bbsCheck(kReadOnlyField);
  if (auto* b = dynamic_cast<TvxBaseBlobStream*>(work_.get())) {
    b->Truncate();
    return;
  }
  const int32_t at = work_->GetPosition();
  if (at < work_->GetSize()) {
    work_->SetSize(at);
    modified_ = true;
  }
}

// =============================================================================================
// Special fields
// =============================================================================================
void TvxMemoField::Bind(bool binding) {
  TMemoField::Bind(binding);
  if (!binding) return;
  auto* ds = dynamic_cast<TvxDataset*>(GetDataSet());
  if (!ds || !ds->GetFieldsDescriptor() || GetFieldNo() < 1) return;
  TvxFieldDescriptor* fd = ds->GetFieldsDescriptor()->GetField(GetFieldNo() - 1);
  wide_ = fd->GetFieldType() == vxtBlobWideMemo;
  codePage_ = fd->GetStorageCodePage();
}

namespace {
// Sets a field's Transliterate flag for the duration of a scope.
class TTransliterate {
 public:
  TTransliterate(const TField* field, bool value) : field_(const_cast<TField*>(field)), old_(field->GetTransliterate()) {
    field_->SetTransliterate(value);
  }
  ~TTransliterate() { field_->SetTransliterate(old_); }

 private:
  TField* field_;
  bool old_;
};
}  // namespace

std::string TvxMemoField::GetAsString() const {
  if (!wide_) return TMemoField::GetAsString();
  TTransliterate t(this, true);
  return TMemoField::GetAsString();
}

void TvxMemoField::SetAsString(const std::string& value) {
  if (!wide_) {
    TMemoField::SetAsString(value);
    return;
  }
  TTransliterate t(this, true);
  TMemoField::SetAsString(value);
}

TvxVariant TvxMemoField::GetAsVariant() const {
  if (IsNull()) return TvxVariant::Null();
  return TvxVariant(mfGetWideText());
}

void TvxMemoField::SetVarValue(const TvxVariant& value) {
  if (vxVarIsEmptyOrNull(value))
    Clear();
  else if (value.VarType() == vxvtOleStr)
    mfSetWideText(value.RawOleStr());
  else
    TMemoField::SetVarValue(value);
}

std::u16string TvxMemoField::mfGetWideText() const {
  TTransliterate t(this, false);
  std::unique_ptr<TvxStream> s(GetDataSet()->CreateBlobStream(const_cast<TvxMemoField*>(this), bmRead));
  std::string bytes;
  char chunk[65536];
  for (int32_t n; (n = s->Read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
  if (!wide_) return vxBytesToWideString(bytes.data(), bytes.size(), codePage_);
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void TvxMemoField::mfSetWideText(const std::u16string& text) {
  if (text.empty()) {
    Clear();
    return;
  }
  TTransliterate t(this, false);
  std::unique_ptr<TvxStream> s(GetDataSet()->CreateBlobStream(this, bmWrite));
  if (wide_) {
    s->WriteBuffer(text.data(), static_cast<int32_t>(text.size() * 2));
  } else {
    const std::string stored = vxWideStringToString(text, codePage_);
    s->WriteBuffer(stored.data(), static_cast<int32_t>(stored.size()));
  }
}

TvxKeyAsVariantField::TvxKeyAsVariantField(TvxComponentRoot* owner) : TVariantField(owner) {
  SetFieldKind(fkCalculated);
  SetFieldName("_Key");
}

TvxVariant TvxKeyAsVariantField::GetAsVariant() const {
  auto* ds = dynamic_cast<TvxDataset*>(GetDataSet());
  return ds ? ds->KeyAsVariant() : TvxVariant();
}

std::string TvxKeyAsVariantField::GetAsString() const {
  return vxWideStringToString(GetAsWideString(), 0);
}

std::u16string TvxKeyAsVariantField::GetAsWideString() const {
  const TvxVariant v = GetAsVariant();
  if (!v.IsVariantArray()) return v.IsEmpty() || v.IsNull() ? std::u16string() : v.AsOleStr();
  std::u16string out;
  for (size_t i = 0; i < v.Items().size(); ++i) {
    if (i) out += u", ";
    const TvxVariant& e = v.Items()[i];
    if (!e.IsNull() && !e.IsEmpty()) out += e.AsOleStr();
  }
  return out;
}

// =============================================================================================
// TvxIndexDataSet
// =============================================================================================
namespace {
bool IsTextKeyType(TvxFieldType t) {
  return t == vxtChar || t == vxtWideChar || t == vxtShortString || t == vxtNullString || t == vxtWideString;
}
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ";") + n;
  return out;
}
}  // namespace

TvxIndexDataSet::TvxIndexDataSet(TvxComponentRoot* owner)
    : TvxDataset(owner), indexDefs_(this), masterLink_(this) {
  TakeOwn(indexDataSetOwn, this,
          {&TvxIndexDataSet::DoBeforeScroll, &TvxIndexDataSet::DoAfterScroll, &TvxIndexDataSet::GetRecord});
  masterLink_.OnMasterChange = [this] {
    CheckBrowseMode();
    idSetMasterRangeKeys();
    ApplyRange();
  };
  masterLink_.OnMasterDisable = [this] { CancelRange(); };
}

TvxIndexDataSet::~TvxIndexDataSet() {
  Destroying();
  dsCloseForGood();
  masterLink_.SetDataSource(nullptr);
}

void TvxIndexDataSet::SetMasterSource(TDataSource* source) {
  if (source && source->IsLinkedTo(this))
    throw EvxDatabaseError::CreateMsgFmt(this, kMsgCircularLink, source->GetName().c_str());
  masterLink_.SetDataSource(source);
}

// ---- the current index --------------------------------------------------------------------------
void TvxIndexDataSet::dsInitBookmarkSize() {
  indexFields_.clear();
  caseFlags_.clear();
  special_ = TSpecial::None;
  keyLength_ = 0;
  TvxMainIndicesDescriptor* ix = table_->GetIndicesDescriptor();
  const int n = ix && !indexName_.empty() ? ix->GetIndexFromName(indexName_) : -1;
  if (n < 0) {
    SetBookmarkSize(table_->GetBookmarkSize(ix ? 0 : -1));
    return;
  }
  SetBookmarkSize(table_->GetBookmarkSize(n));
  keyLength_ = table_->GetKeyLength(n);
  TvxBaseKeyDescriptor* key = ix->GetIndex(n)->GetKeyDescriptor();
  if (auto* comp = dynamic_cast<TvxCompKeyDescriptor*>(key)) {
    for (int i = 0; i < comp->KeyFieldCount(); ++i) {
      TvxKeyFieldDescriptor* kf = comp->GetKeyField(i);
      indexFields_.push_back(kf->GetFieldNumber() + 1);
      auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(kf);
      caseFlags_.push_back(text && text->GetIgnoreCase());
    }
  } else if (dynamic_cast<TvxMainIndexTokenKeyDescriptor*>(key)) {
    special_ = TSpecial::Token;
  } else if (dynamic_cast<TvxRefKeyDescriptor*>(key)) {
    special_ = TSpecial::RefNr;
  }
}

void TvxIndexDataSet::idInitKeyBuffer(uint8_t* buffer) {
  std::memset(buffer, 0, vxKeyHeaderSize);
  if (special_ != TSpecial::None) {
    std::memset(buffer + vxKeyHeaderSize, 0, static_cast<size_t>(keyBufferSize_ - vxKeyHeaderSize));
    return;
  }
  fields_->InitRecord(buffer + vxKeyHeaderSize);
  // Defaults only fill fields a key never names; keys start null.
}

void TvxIndexDataSet::dsInitKeyBuffers() {
  keyBufferSize_ = vxKeyHeaderSize + (special_ != TSpecial::None ? keyLength_ : recordLength_);
  try {
    for (uint8_t*& b : keyBuffers_) {
      b = static_cast<uint8_t*>(vxGetMem(static_cast<size_t>(keyBufferSize_)));
      idInitKeyBuffer(b);
    }
  } catch (...) {
    dsFreeKeyBuffers();
    throw;
  }
  if (indexSwitchPending_) {
    indexSwitchPending_ = false;
    idSwitchToIndex(indexName_);
  }
}

void TvxIndexDataSet::dsFreeKeyBuffers() {
  for (uint8_t*& b : keyBuffers_) {
    vxFreeMem(b);
    b = nullptr;
  }
  activeKey_ = nullptr;
}

uint8_t* TvxIndexDataSet::dsGetActiveKeyBuffer() {
  if (special_ != TSpecial::None || !activeKey_) return nullptr;
  return activeKey_ + vxKeyHeaderSize;
}

void TvxIndexDataSet::dsDestroyLookupCursor() {
  TvxAbstractServerObject::Free(lookupCursor_);
  lookupCursor_ = nullptr;
  lookupText_.clear();
}

void TvxIndexDataSet::InternalClose() {
  TvxDataset::InternalClose();
  indexDefs_.SetUpdated(false);
}

bool TvxIndexDataSet::GetIsIndexField(TField* field) {
  return std::find(indexFields_.begin(), indexFields_.end(), field->GetFieldNo()) != indexFields_.end();
}

TField* TvxIndexDataSet::idGetIndexField(int32_t i) {
  if (i < 0 || i >= IndexFieldCount()) vxdfDatabaseError(vxdfmsg::FieldIndexError, this);
  const int32_t no = indexFields_[static_cast<size_t>(i)];
  if (TField* f = FieldByNumber(no)) return f;
  std::string name;
  for (int d = 0; d < FieldDefs().Count(); ++d)
    if (FieldDefs().Items(d)->FieldNo == no) name = FieldDefs().Items(d)->Name;
  vxdfDatabaseErrorFmt(this, vxdfmsg::IndexFieldMissing, name.c_str());
}

void TvxIndexDataSet::SetFieldData(TField* field, const void* buffer) {
  if (GetState() == dsSetKey &&
      (field->GetFieldNo() < 0 || (!indexFields_.empty() && !GetIsIndexField(field))))
    vxdfDatabaseErrorFmt(this, vxdfmsg::NotIndexField, field->GetDisplayName().c_str());
  TvxDataset::SetFieldData(field, buffer);
}

// ---- index selection ------------------------------------------------------------------------------
std::string TvxIndexDataSet::idGetIndexName() const { return byFields_ || defaultIndex_ ? std::string() : indexName_; }
std::string TvxIndexDataSet::GetIndexFieldNames() const {
  return byFields_ && !defaultIndex_ ? indexFieldNames_ : std::string();
}

std::string TvxIndexDataSet::idResolveIndexName(const std::string& value, bool byFields) {
  UpdateIndexDefs();
  if (!value.empty()) {
    if (byFields) {
      // The first index whose fields are exactly those named.
      const std::vector<std::string> wanted = vxdfSplitFieldNames(value);
      for (int i = 0; i < indexDefs_.Count(); ++i) {
        const std::vector<std::string> have = vxdfSplitFieldNames(indexDefs_.Items(i)->Fields);
        if (have.size() != wanted.size()) continue;
        bool same = true;
        for (size_t k = 0; k < have.size() && same; ++k) same = SameText(have[k], wanted[k]);
        if (same) return indexDefs_.Items(i)->Name;
      }
      TIndexDef* d = indexDefs_.FindIndexForFields(value);
      if (!d) vxdfDatabaseErrorFmt(this, vxdfmsg::NoIndexForFields, value.c_str());
      return d->Name;
    }
    if (indexDefs_.IndexOf(value) < 0) dsRaise(kIndexMissing);
    return value;
  }
  TvxMainIndicesDescriptor* ix = table_ ? table_->GetIndicesDescriptor() : nullptr;
  if (!ix) return {};
  const int32_t d = ix->GetDefaultIndex();
  return d >= 0 && d < ix->Count() ? ix->GetIndex(d)->GetName() : std::string();
}

void TvxIndexDataSet::idSwitchToIndex(const std::string& name) {
  idResetCursorRange();
  UpdateCursorPos();
  dsFreeKeyBuffers();
  const int32_t buffers = BufferCount();
  try {
    int32_t r = cursor_->SwitchToIndex(name, -1, true);
    if (r == kBeginOfTable || r == kEndOfTable || r == kRecordDeleted || r == kNoCurrentRecord)
      r = cursor_->SwitchToIndex(name, -1, false);
    dsCheck(r);
    SetBufListSize(0);  // DS1: the buffer size follows the bookmark size
    ClearBuffers();
    dsInitBookmarkSize();
    dsInitOffsets();
  } catch (...) {
    dsInitKeyBuffers();
    throw;
  }
  dsInitKeyBuffers();
  try {
    if (buffers > 0) SetBufListSize(buffers);
  } catch (...) {
    Close();
    throw;
  }
}

void TvxIndexDataSet::idSetIndex(const std::string& value, bool byFields) {
  if (byFields == byFields_ && value == (byFields ? indexFieldNames_ : idGetIndexName()) &&
      !(value.empty() && !defaultIndex_))
    return;
  if (GetActive()) {
    dsCheckNoBlobStreams();  // DS9: the buffers are freed (DS1)
    CheckBrowseMode();
    const std::string name = idResolveIndexName(value, byFields);
    const std::string old = indexName_;
    indexName_ = name;
    try {
      idSwitchToIndex(name);
    } catch (...) {
      indexName_ = old;
      throw;
    }
    defaultIndex_ = value.empty();
    dsApplyMasterRange();
  } else {
    defaultIndex_ = value.empty();
    indexName_ = byFields ? std::string() : value;
  }
  byFields_ = byFields;
  indexFieldNames_ = byFields ? value : std::string();
  if (GetActive()) Resync(0);
}

void TvxIndexDataSet::UpdateIndexDefs() {
  if (indexDefs_.GetUpdated()) return;
  indexDefs_.BeginUpdate();
  try {
    if (table_) {
      indexDefs_.Clear();
      if (TvxMainIndicesDescriptor* ix = table_->GetIndicesDescriptor()) {
        for (int i = 0; i < ix->Count(); ++i) {
          TvxIndexDescriptor* index = ix->GetIndex(i);
          std::vector<std::string> all, ci, desc;
          if (auto* comp = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())) {
            for (int k = 0; k < comp->KeyFieldCount(); ++k) {
              TvxKeyFieldDescriptor* kf = comp->GetKeyField(k);
              const std::string& n = fields_->GetField(kf->GetFieldNumber())->GetName();
              all.push_back(n);
              auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(kf);
              if (text && text->GetIgnoreCase()) ci.push_back(n);
              if (!kf->GetAscending()) desc.push_back(n);
            }
          }
          TIndexOptions options = 0;
          if (index->GetDuplicatesMode() != vxDupAllowed) options |= ixUnique;
          if (i == ix->GetDefaultIndex()) options |= ixPrimary;
          if (ci == all) options |= ixCaseInsensitive;
          if (desc == all) options |= ixDescending;
          TIndexDef* d = indexDefs_.Add(index->GetName(), JoinNames(all), options);
          d->CaseInsFields = JoinNames(ci);
          d->DescFields = JoinNames(desc);
        }
      }
    } else {
      OpenCursor(true);
      CloseCursor();
    }
  } catch (...) {
    indexDefs_.EndUpdate();
    throw;
  }
  indexDefs_.EndUpdate();
  indexDefs_.SetUpdated(true);
}

// ---- keys -----------------------------------------------------------------------------------------
void TvxIndexDataSet::idSetTokenKey(uint8_t* key, const TvxVariant& value, TvxSetKeyOptions options) {
  std::u16string text;
  if (value.IsNumeric() && !value.IsString())
    text = vxStringToWideString(std::to_string(value.AsInt64()));
  else if (!value.IsEmpty() && !value.IsNull())
    text = value.AsOleStr();
  // DS6: the characters stop where the key's room ends (the count word and,
  // with a location, its four bytes take their share).
  int32_t room = (keyLength_ - 2) / 2;
  TvxMainIndicesDescriptor* ix = table_->GetIndicesDescriptor();
  const int n0 = ix ? ix->GetIndexFromName(indexName_) : -1;
  if (n0 >= 0)
    if (auto* tk = dynamic_cast<TvxMainIndexTokenKeyDescriptor*>(ix->GetIndex(n0)->GetKeyDescriptor()))
      room = (keyLength_ - 2 - (tk->GetIncludeLocation() ? 4 : 0)) / 2;
  int32_t n = std::min<int32_t>(static_cast<int32_t>(text.size()), std::max(room, 0));
  if (n > 0 && text[static_cast<size_t>(n) - 1] >= 0xD800 && text[static_cast<size_t>(n) - 1] <= 0xDBFF) --n;
  key[0] = n > 0;
  if (n > 0) {
    vxll::PutI32(key + 2, 1);
    const uint16_t count = static_cast<uint16_t>(n);
    std::memcpy(key + vxKeyHeaderSize, &count, 2);
    std::memcpy(key + vxKeyHeaderSize + 2, text.data(), static_cast<size_t>(n) * 2);
    key[1] = options & 1;
    if (options & 2) vxll::PutI32(key + 6, vxPartialKey);
  }
}

void TvxIndexDataSet::idSetRefNrKey(uint8_t* key, const TvxVariant& value) {
  int64_t ref = 0;
  if (value.IsString()) {
    const std::string text = value.AsString();
    try {
      size_t used = 0;
      ref = std::stoll(text, &used);
      if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
      throw EvxConvertError::CreateMsgFmt("'%s' is not a valid integer value", text.c_str());
    }
  } else if (value.VarType() == vxvtInt64) {
    ref = value.RawInt();
  } else if (!value.IsEmpty() && !value.IsNull()) {
    vxdfDatabaseErrorFmt(this, vxdfmsg::InvalidValueForField, "<RefNr>");
  }
  key[0] = ref != 0;
  std::memcpy(key + vxKeyHeaderSize, &ref, 8);
}

void TvxIndexDataSet::idSetKeyFields(TvxKeyIndex index, const std::vector<TvxVariant>& values,
                                     TvxSetKeyOptions options, const std::vector<TvxVariant>& secondValues) {
  if (special_ == TSpecial::None && indexFields_.empty()) vxdfDatabaseError(vxdfmsg::NoIndexActive, this);
  const TDataSetState old = SetTempState(dsSetKey);
  uint8_t* key = keyBuffers_[index];
  try {
    idInitKeyBuffer(key);
    activeKey_ = key;
    if (special_ != TSpecial::None) {
      const char* what = special_ == TSpecial::Token ? "<Token>" : "<RefNr>";
      if (values.size() + secondValues.size() != 1) vxdfDatabaseErrorFmt(this, vxdfmsg::InvalidValueForField, what);
      const TvxVariant& v = values.empty() ? secondValues[0] : values[0];
      if (special_ == TSpecial::Token)
        idSetTokenKey(key, v, options);
      else
        idSetRefNrKey(key, v);
    } else {
      int32_t i = 0;
      TField* last = nullptr;
      for (const auto* list : {&values, &secondValues})
        for (const TvxVariant& v : *list) {
          last = idGetIndexField(i++);
          last->SetAsVariant(v);
        }
      key[0] = GetModified();
      key[1] = options & 1;
      vxll::PutI32(key + 2, i);
      vxll::PutI32(key + 6, (options & 2) && last && IsTextType(last->GetDataType()) ? vxPartialKey : 0);
    }
  } catch (...) {
    activeKey_ = nullptr;
    RestoreState(old);
    throw;
  }
  activeKey_ = nullptr;
  RestoreState(old);
}

void TvxIndexDataSet::idSetKeyBuffer(TvxKeyIndex index, bool clear) {
  CheckBrowseMode();
  activeKey_ = keyBuffers_[index];
  std::memcpy(keyBuffers_[kiSave], activeKey_, static_cast<size_t>(keyBufferSize_));
  if (clear) idInitKeyBuffer(activeKey_);
  SetState(dsSetKey);
  SetModified(activeKey_[0] != 0);
  DataEvent(deDataSetChange, 0);
}

void TvxIndexDataSet::idPostKeyBuffer(bool commit) {
  DataEvent(deCheckBrowseMode, 0);
  if (commit)
    activeKey_[0] = GetModified();
  else
    std::memcpy(activeKey_, keyBuffers_[kiSave], static_cast<size_t>(keyBufferSize_));
  SetState(dsBrowse);
  activeKey_ = nullptr;
  DataEvent(deDataSetChange, 0);
}

void TvxIndexDataSet::Post() {
  TvxDataset::Post();
  if (GetState() == dsSetKey) idPostKeyBuffer(true);
}

void TvxIndexDataSet::Cancel() {
  TDataSet::Cancel();
  if (GetState() == dsSetKey) idPostKeyBuffer(false);
}

int32_t TvxIndexDataSet::idRecordGetForKey(TvxAbstractCursor* cursor, int32_t fieldCount, int32_t partialLength,
                                           bool isKey, const void* key, void* record, uint8_t searchMode) {
  if (fieldCount == 0) fieldCount = IndexFieldCount();
  if (partialLength > 0 && fieldCount > 0) --fieldCount;
  if (GetFlipOrder() && searchMode < 3) searchMode = static_cast<uint8_t>(searchMode + 3);
  // The cursor's flag tells whether the key is a record, the opposite of
  // "data is a key".
  bool first = true;
  for (;;) {
    const int32_t r = cursor->RecordGetForKey(fieldCount, partialLength, !isKey, key, record, searchMode, first);
    first = false;
    if (r != kFilterTimedOut || dsCancelServerFilter()) return r;
  }
}

bool TvxIndexDataSet::GotoKey() {
  CheckBiDirectional();
  CheckBrowseMode();
  TScrollScope scroll(this);
  DoBeforeScroll();
  CursorPosChanged();
  const uint8_t* key = keyBuffers_[kiLookup];
  const int32_t r = idRecordGetForKey(cursor_, vxll::GetI32(key + 2), vxll::GetI32(key + 6), special_ != TSpecial::None,
                                      key + vxKeyHeaderSize, nullptr);
  if (r != 0 && r != kNotFound) dsRaise(r);
  if (r != 0) return false;
  Resync(rmExact | rmCenter);
  scroll.Finished();
  DoAfterScroll();
  return true;
}

bool TvxIndexDataSet::FindKey(const std::vector<TvxVariant>& values) {
  CheckBiDirectional();
  CheckBrowseMode();
  idSetKeyFields(kiLookup, values, 0, {});
  return GotoKey();
}

void TvxIndexDataSet::GotoNearest() {
  CheckBiDirectional();
  CheckBrowseMode();
  TScrollScope scroll(this);
  DoBeforeScroll();
  CursorPosChanged();
  const uint8_t* key = keyBuffers_[kiLookup];
  int32_t count = vxll::GetI32(key + 2), partial = vxll::GetI32(key + 6);
  if (count == 0) count = IndexFieldCount();
  if (partial > 0 && count > 0) --count;
  // The first record at or after the key (before it, read backwards).
  const uint8_t action = GetFlipOrder() ? 4 : 1;
  int32_t r = cursor_->SetToKey(action, count, partial, special_ == TSpecial::None, key + vxKeyHeaderSize);
  if (r == 0) r = GetFlipOrder() ? cursor_->RecordGetPrior(0, nullptr) : cursor_->RecordGetNext(0, nullptr);
  if (r == kEndOfTable || r == kBeginOfTable) {
    ClearBuffers();
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
    SetEof(true);
    DataEvent(deDataSetChange, 0);
    scroll.Finished();
    DoAfterScroll();
    return;
  }
  dsCheck(r);
  Resync(rmCenter);
  scroll.Finished();
  DoAfterScroll();
}

void TvxIndexDataSet::FindNearest(const std::vector<TvxVariant>& values) {
  CheckBiDirectional();
  CheckBrowseMode();
  idSetKeyFields(kiLookup, values, 2, {});
  GotoNearest();
}

// ---- ranges -----------------------------------------------------------------------------------------
bool TvxIndexDataSet::idSetCursorRange() {
  if (readsSuppressed_) return false;
  const size_t size = static_cast<size_t>(keyBufferSize_);
  if (std::memcmp(keyBuffers_[kiRangeStart], keyBuffers_[kiCurRangeStart], size) == 0 &&
      std::memcmp(keyBuffers_[kiRangeEnd], keyBuffers_[kiCurRangeEnd], size) == 0)
    return false;
  const uint8_t* lo = keyBuffers_[kiRangeStart];
  const uint8_t* hi = keyBuffers_[kiRangeEnd];
  if (GetFlipOrder()) std::swap(lo, hi);
  auto count = [this](const uint8_t* b) {
    int32_t c = vxll::GetI32(b + 2);
    if (c == 0) c = IndexFieldCount();
    if (vxll::GetI32(b + 6) > 0 && c > 0) --c;
    return c;
  };
  const bool isRecord = special_ == TSpecial::None;
  ++rangeCalls_;
  dsCheck(cursor_->SetRange(count(lo), vxll::GetI32(lo + 6), isRecord, lo[0] ? lo + vxKeyHeaderSize : nullptr, !lo[1],
                            count(hi), vxll::GetI32(hi + 6), isRecord, hi[0] ? hi + vxKeyHeaderSize : nullptr, !hi[1]));
  std::memcpy(keyBuffers_[kiCurRangeStart], keyBuffers_[kiRangeStart], size);
  std::memcpy(keyBuffers_[kiCurRangeEnd], keyBuffers_[kiRangeEnd], size);
  dsDestroyLookupCursor();
  return true;
}

bool TvxIndexDataSet::idResetCursorRange() {
  if (readsSuppressed_ || !cursor_ || !keyBuffers_[kiCurRangeStart]) return false;
  if (!keyBuffers_[kiCurRangeStart][0] && !keyBuffers_[kiCurRangeEnd][0]) return false;
  dsCheck(cursor_->ResetRange());
  idInitKeyBuffer(keyBuffers_[kiCurRangeStart]);
  idInitKeyBuffer(keyBuffers_[kiCurRangeEnd]);
  dsDestroyLookupCursor();
  return true;
}

void TvxIndexDataSet::ApplyRange() {
  dsCheckNoBlobStreams();  // DS9: the buffers are filled again
  CheckBrowseMode();
  if (idSetCursorRange()) First();
}

void TvxIndexDataSet::CancelRange() {
  dsCheckNoBlobStreams();  // DS9: the buffers are filled again
  CheckBrowseMode();
  UpdateCursorPos();
  if (idResetCursorRange()) Resync(0);
}

void TvxIndexDataSet::SetRange(const std::vector<TvxVariant>& start, const std::vector<TvxVariant>& end) {
  CheckBrowseMode();
  idSetKeyFields(kiRangeStart, start, 0, {});
  idSetKeyFields(kiRangeEnd, end, 0, {});
  ApplyRange();
}

void TvxIndexDataSet::idSetMasterRangeKeys() {
  const TDataSetState old = SetTempState(dsSetKey);
  uint8_t* oldKey = activeKey_;
  uint8_t* key = keyBuffers_[kiRangeStart];
  try {
    idInitKeyBuffer(key);
    activeKey_ = key;
    key[0] = 1;
    const std::vector<TField*>& master = masterLink_.Fields();
    for (size_t i = 0; i < master.size(); ++i) idGetIndexField(static_cast<int32_t>(i))->AssignValue(master[i]);
    vxll::PutI32(key + 2, static_cast<int32_t>(master.size()));
  } catch (...) {
    activeKey_ = oldKey;
    RestoreState(old);
    throw;
  }
  activeKey_ = oldKey;
  RestoreState(old);
  std::memcpy(keyBuffers_[kiRangeEnd], key, static_cast<size_t>(keyBufferSize_));
}

void TvxIndexDataSet::dsApplyMasterRange() {
  if (masterLink_.GetActive() && !masterLink_.Fields().empty()) {
    idSetMasterRangeKeys();
    idSetCursorRange();
  }
}

void TvxIndexDataSet::DoOnNewRecord() {
  if (masterLink_.GetActive()) {
    const std::vector<TField*>& master = masterLink_.Fields();
    for (size_t i = 0; i < master.size(); ++i) idGetIndexField(static_cast<int32_t>(i))->AssignValue(master[i]);
  }
  TvxDataset::DoOnNewRecord();
}

// ---- Locate and Lookup through an index ---------------------------------------------------------
bool TvxIndexDataSet::idMapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive) {
  if (fields.size() > indexFields_.size()) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->GetFieldNo() != indexFields_[i]) return false;
    if (IsTextType(fields[i]->GetDataType()) && caseFlags_[i] != caseInsensitive) return false;
  }
  return !fields.empty();
}

TvxAbstractCursor* TvxIndexDataSet::idGetLookupCursor(const std::string& text, const std::vector<TField*>& fields,
                                                      bool caseInsensitive) {
  if (lookupCursor_ && text == lookupText_ && caseInsensitive == lookupCase_) return lookupCursor_;
  dsDestroyLookupCursor();
  if (keyBuffers_[kiCurRangeStart] && (keyBuffers_[kiCurRangeStart][0] || keyBuffers_[kiCurRangeEnd][0]))
    return nullptr;
  TvxMainIndicesDescriptor* ix = table_->GetIndicesDescriptor();
  if (!ix) return nullptr;
  for (int i = 0; i < ix->Count(); ++i) {
    auto* comp = dynamic_cast<TvxCompKeyDescriptor*>(ix->GetIndex(i)->GetKeyDescriptor());
    if (!comp || comp->KeyFieldCount() < static_cast<int>(fields.size())) continue;
    bool fits = true;
    for (size_t k = 0; k < fields.size() && fits; ++k) {
      TvxKeyFieldDescriptor* kf = comp->GetKeyField(static_cast<int>(k));
      fits = kf->GetFieldNumber() + 1 == fields[k]->GetFieldNo();
      TvxFieldType t = fields_->GetField(kf->GetFieldNumber())->GetFieldType();
      if (fits && IsTextKeyType(t)) {
        auto* tk = dynamic_cast<TvxTextKeyFieldDescriptor*>(kf);
        fits = (tk && tk->GetIgnoreCase()) == caseInsensitive;
      }
    }
    if (!fits) continue;
    TvxAbstractCursor* clone = nullptr;
    dsCheck(cursor_->CursorClone(TvxServerOpenMode::ReadOnly, clone));
    const int32_t r = clone->SwitchToIndex(ix->GetIndex(i)->GetName(), -1, false);
    if (r != 0) {
      TvxAbstractServerObject::Free(clone);
      dsRaise(r);
    }
    lookupCursor_ = clone;
    lookupText_ = text;
    lookupCase_ = caseInsensitive;
    return clone;
  }
  return nullptr;
}

bool TvxIndexDataSet::dsLocateRecord(const std::string& keyFields, const TvxVariant& keyValues, bool move,
                                     TLocateOptions options) {
  CheckBrowseMode();
  CursorPosChanged();
  if (readsSuppressed_) return false;
  std::vector<TField*> list;
  GetFieldList(list, keyFields);
  const bool ci = options & loCaseInsensitive;
  TvxAbstractCursor* cursor = idMapsToIndex(list, ci) ? cursor_ : idGetLookupCursor(keyFields, list, ci);
  if (!cursor) return TvxDataset::dsLocateRecord(keyFields, keyValues, move, options);
  uint8_t* buffer = TempBuffer();
  int32_t partial = 0;
  const TDataSetState old = SetTempState(dsFilter);
  filterRecord_ = buffer;
  int32_t r;
  try {
    fields_->InitRecord(buffer);
    for (size_t i = 0; i < list.size(); ++i) {
      const TvxVariant v = ValueAt(keyValues, i, list.size());
      if (v.IsString() && v.AsString().empty() && !IsTextType(list[i]->GetDataType()))
        list[i]->Clear();
      else
        list[i]->SetAsVariant(v);
    }
    if ((options & loPartialKey) && IsTextType(list.back()->GetDataType())) partial = vxPartialKey;
    // The key search compares only the fields given.
    int32_t count = static_cast<int32_t>(list.size());
    if (partial > 0) {
      r = cursor->RecordGetForKey(count - 1, partial, true, buffer, buffer, GetFlipOrder() ? 3 : 0, true);
    } else {
      r = cursor->RecordGetForKey(count, 0, true, buffer, buffer, GetFlipOrder() ? 3 : 0, true);
    }
    while (r == kFilterTimedOut && !dsCancelServerFilter())
      r = cursor->RecordGetForKey(partial > 0 ? count - 1 : count, partial, true, buffer, buffer,
                                  GetFlipOrder() ? 3 : 0, false);
  } catch (...) {
    filterRecord_ = nullptr;
    RestoreState(old);
    throw;
  }
  filterRecord_ = nullptr;
  RestoreState(old);
  if (r == 0 && move && cursor != cursor_) r = cursor_->SetToCursor(cursor);
  if (r == 0) return true;
  if (r == kNoCurrentRecord || r == kNotFound) return false;
  dsRaise(r);
}

// ---- provider support -------------------------------------------------------------------------------
std::unique_ptr<TIndexDef> TvxIndexDataSet::PSGetDefaultOrder() {
  UpdateIndexDefs();
  auto allExist = [this](const TIndexDef* d) {
    for (const std::string& n : vxdfSplitFieldNames(d->Fields))
      if (!FindField(n)) return false;
    return true;
  };
  const TIndexDef* pick = nullptr;
  try {
    if (!idGetIndexName().empty())
      pick = indexDefs_.Find(idGetIndexName());
    else if (!GetIndexFieldNames().empty())
      pick = indexDefs_.FindIndexForFields(GetIndexFieldNames());
    if (pick && !allExist(pick)) pick = nullptr;
  } catch (...) {
    pick = nullptr;
  }
  for (int pass = 0; pass < 2 && !pick; ++pass)
    for (int i = 0; i < indexDefs_.Count() && !pick; ++i) {
      const TIndexDef* d = indexDefs_.Items(i);
      if ((d->Options & (pass == 0 ? ixPrimary : ixUnique)) && allExist(d)) pick = d;
    }
  return pick ? std::make_unique<TIndexDef>(*pick) : nullptr;
}

void TvxIndexDataSet::PSSetParams(TParams* params) {
  if (params && params->Count() > 0) {
    Open();
    auto assign = [&] {
      for (int i = 0; i < params->Count(); ++i) {
        TParam* p = params->Items(i);
        TField* f = p->Name.empty() ? idGetIndexField(i) : FieldByName(p->Name);
        f->SetAsVariant(p->GetValue());
      }
    };
    SetRangeStart();
    assign();
    SetRangeEnd();
    assign();
    ApplyRange();
  } else if (GetActive()) {
    CancelRange();
  }
  PSReset();
}

std::vector<TIndexDef> TvxIndexDataSet::PSGetIndexDefs(TIndexOptions types) {
  UpdateIndexDefs();
  std::vector<TIndexDef> out;
  for (int i = 0; i < indexDefs_.Count(); ++i) {
    const TIndexDef* d = indexDefs_.Items(i);
    if ((types == 0 || (d->Options & types)) && d->Name != "Sequential Access Index") out.push_back(*d);
  }
  return out;
}

std::string TvxIndexDataSet::PSGetKeyFields() {
  if (!Exists()) return {};
  UpdateIndexDefs();
  for (int i = 0; i < indexDefs_.Count(); ++i) {
    const TIndexDef* d = indexDefs_.Items(i);
    if (!(d->Options & ixUnique) || d->Fields.empty()) continue;
    bool all = true;
    for (const std::string& n : vxdfSplitFieldNames(d->Fields)) all = all && FindField(n);
    if (all) return d->Fields;
  }
  return {};
}

// =============================================================================================
// TvxTable
// =============================================================================================
TvxTable::TvxTable(TvxComponentRoot* owner) : TvxIndexDataSet(owner) {}

TvxTable::~TvxTable() {
  Destroying();
  dsCloseForGood();
}

void TvxTable::dsOpenCursorID() {
  TvxDatabase* db = GetDatabase();
  for (;;) {
    const TvxServerOpenMode openMode =
        readOnly_ || (db && db->GetReadOnly()) ? TvxServerOpenMode::ReadOnly : TvxServerOpenMode::ReadWrite;
    const TvxServerShareMode shareMode = exclusive_ ? TvxServerShareMode::Exclusive : TvxServerShareMode::Shared;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = db->GetServerDatabase()->OpenTable(cursor, tableName_, password_, openMode, shareMode,
                                                         static_cast<uint32_t>(dsGetEffectiveTimeout()), false);
    if (cursor) dsTakeCursor(cursor);
    if (r == 0) {
      indexName_ = idResolveIndexName(defaultIndex_ ? std::string() : byFields_ ? indexFieldNames_ : indexName_,
                                      !defaultIndex_ && byFields_);
      indexSwitchPending_ = true;
      return;
    }
    if (cursor) dsCloseCursorID();
    if ((r == kDatabaseReadOnly || r == kTableReadOnly) && !readOnly_) {
      readOnly_ = true;
      continue;
    }
    dsRaise(r);
  }
}

bool TvxTable::GetCanModify() {
  TvxDatabase* db = GetCursorHandle()->GetDatabase();
  return GetActive() && !readOnly_ && !(db && db->GetReadOnly());
}

void TvxTable::tbSetTableName(const std::string& value) {
  if (SameText(value, tableName_)) {
    tableName_ = value;
    return;
  }
  CheckInactive();
  tableName_ = value;
  DataEvent(dePropertyChange, 0);
}

void TvxTable::tbSetPassword(const std::string& value) {
  CheckInactive();
  password_ = value;
  DataEvent(dePropertyChange, 0);
}

void TvxTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

void TvxTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

void TvxTable::SetWriteOnly(bool value) {
  if (value == writeOnly_) return;
  CheckInactive();
  writeOnly_ = value;
  readsSuppressed_ = value;
}

void TvxTable::tbWithHandle(const std::function<void()>& work) {
  TvxCursor* h = GetCursorHandle();
  const bool wasActive = h->GetState() != vxsInactive;
  GetDatabase();
  h->Open();
  try {
    work();
  } catch (...) {
    if (!wasActive) h->Close();
    throw;
  }
  if (!wasActive) h->Close();
}

void TvxTable::DeleteTable() {
  CheckInactive();
  tbWithHandle([this] { GetCursorHandle()->GetDatabase()->DeleteTable(tableName_, password_); });
}

void TvxTable::RenameTable(const std::string& newName) {
  CheckInactive();
  tbWithHandle([&] { GetCursorHandle()->GetDatabase()->RenameTable(tableName_, newName, password_); });
  tbSetTableName(newName);
}

bool TvxTable::Exists() {
  if (GetActive()) return true;
  if (tableName_.empty()) return false;
  try {
    TvxDatabase* db = GetDatabase();
    if (!db || !db->dbDatabaseExists()) return false;
    bool exists = false;
    tbWithHandle([&] { exists = GetCursorHandle()->GetDatabase()->TableExists(tableName_, password_); });
    return exists;
  } catch (...) {
    return false;
  }
}
