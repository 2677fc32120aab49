// The mapping cursor: another server cursor presented through a field mapping.
#include "vxsrServerMappingCursor.h"

#include <cstring>

#include "vxllUtils.h"
#include "vxsrBytes.h"

namespace {
constexpr int32_t kNotSupported = vxec::CapabilityNotSupported;
int32_t NotSupported() { return EvxBaseException::SetPendingError(kNotSupported, ""); }
}  // namespace

// ==== handler ===================================================================================

TvxBaseMappingHandler::TvxBaseMappingHandler(std::unique_ptr<TvxDataDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {}

// ==== filter engine =============================================================================

TvxMappingFilterEngine::TvxMappingFilterEngine(TvxServerMappingCursor* cursor, TvxBaseFilterEngine** filter)
    : TvxBaseFilterEngine(nullptr, cursor->GetSource()),
      cursor_(cursor),
      filter_(filter),
      mapped_(static_cast<size_t>(std::max(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength(), 1))) {}

bool TvxMappingFilterEngine::GetActive() const { return filter_ && *filter_ && (*filter_)->GetActive(); }

bool TvxMappingFilterEngine::MatchRecord(const void* sourceRecord) {
  if (!GetActive()) return true;
  if (cursor_->GetHandler()->MapFromSourceRecord(sourceRecord, mapped_.data()) != 0) return false;
  return (*filter_)->MatchRecord(mapped_.data());
}

bool TvxMappingFilterEngine::IsLocalFilter() const { return filter_ && *filter_ && (*filter_)->IsLocalFilter(); }

bool TvxMappingFilterEngine::IsServerFilter() const { return filter_ && *filter_ && (*filter_)->IsServerFilter(); }

TvxBaseFilterDescriptor* TvxMappingFilterEngine::GetDescriptor() {
  throw EvxMappingFilterEngine::CreateCode(kNotSupported);
}

// ==== mapping cursor: life ======================================================================

TvxServerMappingCursor::TvxServerMappingCursor(TvxServerBaseCursor* source, TvxBaseMappingHandler* handler)
    : TvxServerBaseCursor(source->GetDatabase(), source->GetTimeout(), source->GetOpenMode()),
      source_(source),
      handler_(handler) {
  source_->sbcGetIndexID(sourceIndex_);
  smcChooseIndex();
  ownIndex_ = sourceIndex_;
  // The mapped layout stands alone: everything in file 0, no indices of its own.
  TvxDataDictionary* d = handler_->GetDictionary();
  if (TvxBaseRecordDescriptor* r = d->GetRecordDescriptor()) r->fbdSetStoredFileNumber(0);
  if (TvxBaseAutoIncDescriptor* a = d->GetAutoIncDescriptor()) a->fbdSetStoredFileNumber(0);
  if (TvxBaseBlobDescriptor* b = d->GetBlobDescriptor()) b->fbdSetStoredFileNumber(0);
  d->RemoveIndicesDescriptor();
  if (sourceIndex_ >= 0) smcOfferIndex();
  sourceRecord_.resize(static_cast<size_t>(
      std::max(source_->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength(), 1)));
  mappedRecord_.resize(static_cast<size_t>(std::max(d->GetFieldsDescriptor()->GetRecordLength(), 1)));
  // Filters added to this cursor apply to the source's navigation (M4).
  TvxBaseFilterEngine* handle = nullptr;
  source_->sbcAddRecordFilter(new TvxMappingFilterEngine(this, sbcRecordFilterRef()), handle);
  handler_->SetMappingCursor(this);
  // M1: from here on the source is this cursor's (a failed construction
  // leaves it with its caller).
  source_->sbcSetOwner(this);
}

void TvxServerMappingCursor::smcChooseIndex() {
  if (sourceIndex_ >= 0) return;  // kept whatever its key
  TvxBaseTableDescriptor* t = source_->GetTableDescriptor();
  TvxMainIndicesDescriptor* indices = t ? t->GetIndicesDescriptor() : nullptr;
  if (!indices || indices->Count() == 0) return;
  auto compositeMaps = [&](TvxIndexDescriptor* index) {
    auto* key = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
    if (!key || key->GetKeyFilter()) return false;
    for (int i = 0; i < key->KeyFieldCount(); ++i)
      if (handler_->MapFromSourceField(key->GetKeyField(i)->GetFieldNumber()) == -1) return false;
    return true;
  };
  auto use = [&](int32_t number) {
    source_->sbcSwitchToIndex("", number, false);
    source_->sbcGetIndexID(sourceIndex_);
  };
  // a. the first reference-number key without key filter
  for (int i = 0; i < indices->Count() && sourceIndex_ < 0; ++i) {
    TvxBaseKeyDescriptor* key = indices->GetIndex(i)->GetKeyDescriptor();
    if (key && key->InheritsFrom(TvxRefKeyDescriptor::ClassInfo()) && !key->GetKeyFilter()) use(i);
  }
  // b. the default index, when its composite key maps
  const int32_t def = indices->GetDefaultIndex();
  if (sourceIndex_ < 0 && def >= 0 && def < indices->Count() && compositeMaps(indices->GetIndex(def))) use(def);
  // c. the first composite key that maps
  for (int i = 0; i < indices->Count() && sourceIndex_ < 0; ++i)
    if (compositeMaps(indices->GetIndex(i))) use(i);
}

void TvxServerMappingCursor::smcOfferIndex() {
  TvxBaseTableDescriptor* t = source_->GetTableDescriptor();
  TvxMainIndicesDescriptor* indices = t ? t->GetIndicesDescriptor() : nullptr;
  if (!indices || sourceIndex_ >= indices->Count()) {
    ownIndex_ = -1;
    return;
  }
  TvxIndexDescriptor* current = indices->GetIndex(sourceIndex_);
  // M2: an index whose key does not map entirely is not offered.
  if (auto* key = dynamic_cast<TvxCompKeyDescriptor*>(current->GetKeyDescriptor())) {
    for (int i = 0; i < key->KeyFieldCount(); ++i)
      if (handler_->MapFromSourceField(key->GetKeyField(i)->GetFieldNumber()) == -1) {
        ownIndex_ = -1;
        return;
      }
  }
  TvxDataDictionary* d = handler_->GetDictionary();
  TvxMainIndicesDescriptor* own = d->EnsureIndicesDescriptor();
  own->Clear(false);
  TvxIndexDescriptor* copy = own->AddIndexCopy(*current);
  if (auto* key = dynamic_cast<TvxCompKeyDescriptor*>(copy->GetKeyDescriptor())) {
    for (int i = 0; i < key->KeyFieldCount(); ++i) {
      TvxKeyFieldDescriptor* f = key->GetKeyField(i);
      f->kfdSetFieldNumber(handler_->MapFromSourceField(f->GetFieldNumber()));
    }
    key->ckdKeyChanged();
  }
  copy->SetNumber(0);
  keyEngine_.reset(TvxBaseKeyEngine::CreateFor(copy->GetKeyDescriptor()));
  bookmarks_ = std::make_unique<TvxBookmarkHandler>(0, keyEngine_.get());
  bookmark_.assign(static_cast<size_t>(bookmarks_->GetBookmarkSize()), 0);
  ownIndex_ = 0;
}

void TvxServerMappingCursor::smcFreeOwned() {
  bookmarks_.reset();
  keyEngine_.reset();
  if (TvxServerBaseCursor* s = source_) {
    source_ = nullptr;
    s->sbcSetOwner(nullptr);
    try {
      s->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
  }
  handler_.reset();
}

void TvxServerMappingCursor::Shutdown() {
  TvxServerBaseCursor::Shutdown();
  smcFreeOwned();
}

TvxServerMappingCursor::~TvxServerMappingCursor() { smcFreeOwned(); }

void TvxServerMappingCursor::sbcOwnedCursorFreed(TvxServerBaseCursor* cursor) {
  if (cursor == source_) source_ = nullptr;  // M1: freed by its database
}

// ==== plain forwarding ==========================================================================

#define VX_SOURCE(call)                                                         \
  if (!source_) return EvxBaseException::SetPendingError(vxec::InvalidHandle, ""); \
  return source_->call

TvxDataDictionary* TvxServerMappingCursor::GetDataDictionary() { return handler_ ? handler_->GetDictionary() : nullptr; }
TvxBaseTableDescriptor* TvxServerMappingCursor::GetTableDescriptor() {
  return handler_ ? handler_->GetTableDescriptor() : nullptr;
}
int32_t TvxServerMappingCursor::GetTableName(std::string& name) { VX_SOURCE(GetTableName(name)); }
int32_t TvxServerMappingCursor::GetRecordCountAsyncEx(uint8_t, TvxAbstractTaskInfo*& task) {
  task = nullptr;
  return NotSupported();
}

void TvxServerMappingCursor::sbcSetChangeCallback(TvxReleaseHandler handler) {
  TvxPadlockGuard g(padlock_);
  TvxServerBaseCursor::sbcSetChangeCallback(std::move(handler));
}
void TvxServerMappingCursor::sbcGetRootTableName(std::string& name) {
  name.clear();
  if (source_) source_->sbcGetRootTableName(name);
}
int32_t TvxServerMappingCursor::sbcGetPosition() { VX_SOURCE(sbcGetPosition()); }
int32_t TvxServerMappingCursor::sbcBeginAccess(bool write, bool second) { VX_SOURCE(sbcBeginAccess(write, second)); }
void TvxServerMappingCursor::sbcEndAccess() {
  if (source_) source_->sbcEndAccess();
}
int32_t TvxServerMappingCursor::sbcCheckTransaction() { VX_SOURCE(sbcCheckTransaction()); }
void TvxServerMappingCursor::sbcSetToBegin() {
  if (source_) source_->sbcSetToBegin();
}
int32_t TvxServerMappingCursor::sbcSetToCursor(TvxAbstractCursor* cursor) { VX_SOURCE(sbcSetToCursor(cursor)); }
void TvxServerMappingCursor::sbcSetToEnd() {
  if (source_) source_->sbcSetToEnd();
}
int32_t TvxServerMappingCursor::sbcGetBookmarkSize(int32_t& size) { VX_SOURCE(sbcGetBookmarkSize(size)); }
int32_t TvxServerMappingCursor::sbcGetRecNo(int32_t& number, bool flag) { VX_SOURCE(sbcGetRecNo(number, flag)); }
int32_t TvxServerMappingCursor::sbcSetToRecNo(int32_t number, bool flag) { VX_SOURCE(sbcSetToRecNo(number, flag)); }
int32_t TvxServerMappingCursor::sbcIsRecordLocked(uint8_t lockType, bool& locked) {
  VX_SOURCE(sbcIsRecordLocked(lockType, locked));
}
int32_t TvxServerMappingCursor::sbcRecordRelLock(bool all) { VX_SOURCE(sbcRecordRelLock(all)); }
uint32_t TvxServerMappingCursor::sbcGetAutoIncValue() { return source_ ? source_->sbcGetAutoIncValue() : 0; }
int32_t TvxServerMappingCursor::sbcSetAutoIncValue(uint32_t value) { VX_SOURCE(sbcSetAutoIncValue(value)); }
int32_t TvxServerMappingCursor::sbcWriteAutoIncValue(uint32_t value) { VX_SOURCE(sbcWriteAutoIncValue(value)); }
IvxFieldsSource* TvxServerMappingCursor::sbcGetKeyFieldsSource() {
  return source_ ? source_->sbcGetKeyFieldsSource() : nullptr;
}
int32_t TvxServerMappingCursor::sbcDeleteRecords() { VX_SOURCE(sbcDeleteRecords()); }
int32_t TvxServerMappingCursor::sbcGetRecordCountEx(uint8_t mode, uint32_t& count, bool flag) {
  VX_SOURCE(sbcGetRecordCountEx(mode, count, flag));
}
int32_t TvxServerMappingCursor::sbcSetTablePassword(const std::string& p) { VX_SOURCE(sbcSetTablePassword(p)); }
void TvxServerMappingCursor::sbcGetTablePassword(std::string& password) {
  password.clear();
  if (source_) source_->sbcGetTablePassword(password);
}
int32_t TvxServerMappingCursor::sbcStreamGetNames(vxos::TStringList& list) { VX_SOURCE(sbcStreamGetNames(list)); }
int32_t TvxServerMappingCursor::sbcStreamWrite(const std::string& n, TvxStream* s) { VX_SOURCE(sbcStreamWrite(n, s)); }
int32_t TvxServerMappingCursor::sbcStreamRead(const std::string& n, TvxStream* s) { VX_SOURCE(sbcStreamRead(n, s)); }
int32_t TvxServerMappingCursor::sbcStreamDelete(const std::string& n) { VX_SOURCE(sbcStreamDelete(n)); }
bool TvxServerMappingCursor::sbcIsTableLocked(uint8_t lockType) {
  return source_ && source_->sbcIsTableLocked(lockType);
}
int32_t TvxServerMappingCursor::sbcTableLockAcquire(uint8_t lockType) { VX_SOURCE(sbcTableLockAcquire(lockType)); }
int32_t TvxServerMappingCursor::sbcTableLockRelease(uint8_t lockType, bool all) {
  VX_SOURCE(sbcTableLockRelease(lockType, all));
}

// ---- not offered -----------------------------------------------------------------------------------

int32_t TvxServerMappingCursor::sbcSetToKey(uint8_t, int32_t, int32_t, bool, const void*) { return NotSupported(); }
int32_t TvxServerMappingCursor::sbcRecordGetForKey(int32_t, int32_t, bool, const void*, void*, bool, bool) {
  return NotSupported();
}
int32_t TvxServerMappingCursor::sbcSetRange(int32_t, int32_t, bool, const void*, bool, int32_t, int32_t, bool,
                                            const void*, bool) {
  return NotSupported();
}
int32_t TvxServerMappingCursor::sbcCompareKeys(int32_t, int32_t, bool, const void*, bool, const void*, int8_t&) {
  return NotSupported();
}
int32_t TvxServerMappingCursor::sbcRecordInsertBatch(int32_t, const void*) { return NotSupported(); }
int32_t TvxServerMappingCursor::sbcCopyRecords(TvxAbstractCursor*, uint8_t, int32_t, bool) { return NotSupported(); }
int32_t TvxServerMappingCursor::sbcCursorClone(TvxServerOpenMode, TvxAbstractCursor*& cursor, bool) {
  cursor = nullptr;
  return NotSupported();
}

// ---- indices and fields ----------------------------------------------------------------------------

int32_t TvxServerMappingCursor::sbcSwitchToIndex(const std::string& indexName, int32_t indexNumber, bool) {
  // The one offered index never changes (M2).
  if (!indexName.empty() && indexNumber != -1) return NotSupported();
  return 0;
}

int32_t TvxServerMappingCursor::sbcGetIndexID(int32_t& indexNumber) {
  indexNumber = ownIndex_;
  return 0;
}

int32_t TvxServerMappingCursor::sbcRenameField(int32_t field, const std::string& newName) {
  TvxFieldsDescriptor* fields = handler_->GetDictionary()->GetFieldsDescriptor();
  if (field < 0 || field >= fields->Count())
    return EvxBaseException::SetPendingError(9999, "");
  const int other = fields->GetFieldFromName(newName);
  if (other >= 0) return EvxBaseException::SetPendingError(vxec::NameNotUnique, "");
  fields->GetField(field)->SetName(newName);
  return 0;
}

// ---- records ---------------------------------------------------------------------------------------

namespace {
// Runs a source read into the source buffer and maps it into `record`.
template <class F>
int32_t ReadMapped(TvxServerBaseCursor* source, TvxBaseMappingHandler* handler, std::vector<uint8_t>& buffer,
                   void* record, F read) {
  if (!source) return EvxBaseException::SetPendingError(vxec::InvalidHandle, "");
  if (!record) return read(nullptr);
  const int32_t r = read(buffer.data());
  if (r != 0) return r;
  return handler->MapFromSourceRecord(buffer.data(), record);
}
}  // namespace

int32_t TvxServerMappingCursor::sbcRecordGet(uint8_t lockType, void* record) {
  return ReadMapped(source_, handler_.get(), sourceRecord_, record,
                    [&](void* b) { return source_->sbcRecordGet(lockType, b); });
}

int32_t TvxServerMappingCursor::sbcRecordGetNext(uint8_t lockType, void* record) {
  return ReadMapped(source_, handler_.get(), sourceRecord_, record,
                    [&](void* b) { return source_->sbcRecordGetNext(lockType, b); });
}

int32_t TvxServerMappingCursor::sbcRecordGetPrior(uint8_t lockType, void* record) {
  return ReadMapped(source_, handler_.get(), sourceRecord_, record,
                    [&](void* b) { return source_->sbcRecordGetPrior(lockType, b); });
}

int32_t TvxServerMappingCursor::sbcRecordDelete(void* record) {
  return ReadMapped(source_, handler_.get(), sourceRecord_, record,
                    [&](void* b) { return source_->sbcRecordDelete(b); });
}

int32_t TvxServerMappingCursor::sbcRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) {
  if (!source_) return EvxBaseException::SetPendingError(vxec::InvalidHandle, "");
  if ((insertOptions & vxInsertSetDefault) && GetDefaultValueHandler())
    GetDefaultValueHandler()->ApplyInsertDefaults(record);
  if ((insertOptions & vxInsertValidate) && GetValidationsHandler()) GetValidationsHandler()->Validate(nullptr, record);
  source_->GetTableDescriptor()->GetFieldsDescriptor()->InitRecord(sourceRecord_.data());
  if (int32_t r = handler_->MapToSourceRecord(record, sourceRecord_.data())) return r;
  // The source applies its own defaults, auto-increment and validations too.
  return source_->sbcRecordInsert(lockType, insertOptions, sourceRecord_.data());
}

int32_t TvxServerMappingCursor::sbcRecordModify(void* record, bool releaseLock) {
  if (!source_) return EvxBaseException::SetPendingError(vxec::InvalidHandle, "");
  if (GetDefaultValueHandler()) GetDefaultValueHandler()->ApplyModifyDefaults(record);
  if (GetValidationsHandler()) {
    if (int32_t r = sbcRecordGet(0, mappedRecord_.data())) return r;
    GetValidationsHandler()->Validate(mappedRecord_.data(), record);
  }
  if (int32_t r = source_->sbcRecordGet(0, sourceRecord_.data())) return r;
  if (int32_t r = handler_->MapToSourceRecord(record, sourceRecord_.data())) return r;
  return source_->sbcRecordModify(sourceRecord_.data(), releaseLock);
}

void TvxServerMappingCursor::sbcIterateRecords(void* record, bool backward, TvxKeyCallback keyCallback,
                                               TvxRecordCallback recordCallback, void* data) {
  if (!source_) return;
  TvxRecordCallback mapped;
  if (recordCallback)
    mapped = [this, recordCallback](void* d, const void* sourceRecord, uint64_t reference) {
      handler_->MapFromSourceRecord(sourceRecord, mappedRecord_.data());
      return recordCallback(d, mappedRecord_.data(), reference);
    };
  source_->sbcIterateRecords(record ? sourceRecord_.data() : nullptr, backward, std::move(keyCallback),
                             std::move(mapped), data);
}

// ---- filters ---------------------------------------------------------------------------------------

int32_t TvxServerMappingCursor::sbcSetToFilter(TvxBaseFilterEngine* filter, TvxBaseFilterEngine* keyFilter,
                                               bool forward) {
  if (!source_) return EvxBaseException::SetPendingError(vxec::InvalidHandle, "");
  TvxBaseFilterEngine* given = filter;
  TvxMappingFilterEngine engine(this, &given);
  return source_->sbcSetToFilter(filter ? &engine : nullptr, keyFilter, forward);
}

// ---- bookmarks -------------------------------------------------------------------------------------

bool TvxServerMappingCursor::smcStamp(uint8_t* bookmark, int32_t indexNumber) const {
  // Only a bookmark of the index's shape: its key-length field is the key
  // length of the own handler, so the checksum covers the bookmark's bytes
  // and no more.
  const uint32_t keyLength = static_cast<uint32_t>(bookmarks_->GetBookmarkSize() - vxBookmarkHeaderSize);
  if (vxsr::GetU32(bookmark + 20) != keyLength) return false;
  vxsr::PutU32(bookmark + 4, static_cast<uint32_t>(indexNumber));
  vxsr::PutU32(bookmark, vxBookmarkChecksum(bookmark, keyLength));
  return true;
}

int32_t TvxServerMappingCursor::sbcGetBookmark(void* bookmark, int32_t size) {
  if (!source_) return EvxBaseException::SetPendingError(vxec::InvalidHandle, "");
  const int32_t r = source_->sbcGetBookmark(bookmark, size);
  if (r != 0 || !bookmarks_) return r;
  if (size < bookmarks_->GetBookmarkSize()) return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");
  // M3; a source bookmark of another shape is handed out unchanged (given
  // back, the own handler refuses it and it goes to the source as it was).
  smcStamp(static_cast<uint8_t*>(bookmark), ownIndex_);
  return 0;
}

int32_t TvxServerMappingCursor::sbcSetToBookmark(const void* bookmark, int32_t size) {
  if (!source_) return EvxBaseException::SetPendingError(vxec::InvalidHandle, "");
  if (!bookmarks_ || bookmarks_->CheckBookmark(bookmark, size) != 0) return source_->sbcSetToBookmark(bookmark, size);
  // M3: the source's index number, checksum recomputed.
  const int32_t n = bookmarks_->GetBookmarkSize();
  std::memcpy(bookmark_.data(), bookmark, static_cast<size_t>(n));
  smcStamp(bookmark_.data(), sourceIndex_);
  return source_->sbcSetToBookmark(bookmark_.data(), n);
}

int32_t TvxServerMappingCursor::sbcCompareBookmarks(const void* b1, const void* b2, int32_t size, int8_t& result) {
  if (!bookmarks_) {
    VX_SOURCE(sbcCompareBookmarks(b1, b2, size, result));
  }
  return bookmarks_->CompareBookmarks(b1, b2, size, result);
}

int32_t TvxServerMappingCursor::sbcGetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) {
  if (!bookmarks_) {
    VX_SOURCE(sbcGetBookmarkAsVariant(bookmark, size, value));
  }
  return bookmarks_->BookmarkToVariant(bookmark, size, value);
}

// ---- BLOBs: the field numbers translated ----------------------------------------------------------

#define VX_BLOB(call)                                                              \
  if (!source_) return EvxBaseException::SetPendingError(vxec::InvalidHandle, ""); \
  const int32_t sourceField = handler_->MapToSourceField(field);                   \
  return source_->call

int32_t TvxServerMappingCursor::sbcBlobCreate(int32_t field, uint64_t& blobNumber) {
  VX_BLOB(sbcBlobCreate(sourceField, blobNumber));
}
int32_t TvxServerMappingCursor::sbcBlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) {
  VX_BLOB(sbcBlobLinkCreate(sourceField, fileName, blobNumber));
}
int32_t TvxServerMappingCursor::sbcBlobTableLinkCreate(int32_t field, const std::string& tableName,
                                                       uint64_t sourceBlob, uint64_t& blobNumber) {
  VX_BLOB(sbcBlobTableLinkCreate(sourceField, tableName, sourceBlob, blobNumber));
}
int32_t TvxServerMappingCursor::sbcBlobDelete(int32_t field, uint64_t blobNumber) {
  VX_BLOB(sbcBlobDelete(sourceField, blobNumber));
}
int32_t TvxServerMappingCursor::sbcBlobFree(int32_t field, uint64_t blobNumber) {
  VX_BLOB(sbcBlobFree(sourceField, blobNumber));
}
int32_t TvxServerMappingCursor::sbcBlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                            TvxStream* stream, bool beforeImage) {
  VX_BLOB(sbcBlobRead(sourceField, position, blobNumber, count, stream, beforeImage));
}
int32_t TvxServerMappingCursor::sbcBlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                             const void* data) {
  VX_BLOB(sbcBlobWrite(sourceField, position, blobNumber, count, data));
}
int32_t TvxServerMappingCursor::sbcBlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) {
  VX_BLOB(sbcBlobTruncate(sourceField, newLength, blobNumber));
}
int32_t TvxServerMappingCursor::sbcBlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber,
                                                 bool beforeImage) {
  VX_BLOB(sbcBlobGetLength(sourceField, length, blobNumber, beforeImage));
}
int32_t TvxServerMappingCursor::sbcBlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) {
  VX_BLOB(sbcBlobQueryCache(sourceField, cached, blobNumber));
}
int32_t TvxServerMappingCursor::sbcBlobReadAsString(int32_t field, std::string& value, uint64_t blobNumber,
                                                    uint32_t& extra) {
  VX_BLOB(sbcBlobReadAsString(sourceField, value, blobNumber, extra));
}
int32_t TvxServerMappingCursor::sbcBlobWriteFrom(TvxServerBaseCursor* source, int32_t sourceField0,
                                                 uint64_t sourceBlob, int32_t field, uint64_t blobNumber,
                                                 int32_t count) {
  VX_BLOB(sbcBlobWriteFrom(source, sourceField0, sourceBlob, sourceField, blobNumber, count));
}
int32_t TvxServerMappingCursor::sbcBlobCopyFrom(TvxServerBaseCursor* source, int32_t sourceField0,
                                                uint64_t sourceBlob, int32_t field, uint64_t& blobNumber,
                                                int32_t count) {
  if (source && source == source_) {  // the same table: nothing to copy
    blobNumber = sourceBlob;
    return 0;
  }
  VX_BLOB(sbcBlobCopyFrom(source, sourceField0, sourceBlob, sourceField, blobNumber, count));
}
