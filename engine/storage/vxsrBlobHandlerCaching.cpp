// The caching BLOB handler.
#include "vxsrBlobHandlerCaching.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vxllStreams.h"
#include "vxllSync.h"
#include "vxsrTemporaryCursor.h"
#include "vxsrTimeoutHandling.h"

void (*vxBlobStateDefinitionBuildHook)(TvxDataDictionary& definition) = nullptr;

namespace {

std::atomic<TvxDataDictionary*> stateDefinition{nullptr};
TvxPadlock* stateDefinitionLock = nullptr;  // created on first use
std::atomic<int> stateDefinitionBuilds{0};

constexpr int32_t kReadOnlyField = 10502;
constexpr int32_t kTruncateBeyondLength = 10029;

void FreeStateCursor(TvxAbstractCursor* cursor) { TvxAbstractServerObject::Free(cursor); }

// B3: time-outs suspended for the scope.
struct TSuspendTimeouts {
  TSuspendTimeouts() { vxSuspendTimeouts(); }
  ~TSuspendTimeouts() { vxResumeTimeouts(); }
  TSuspendTimeouts(const TSuspendTimeouts&) = delete;
  TSuspendTimeouts& operator=(const TSuspendTimeouts&) = delete;
};

[[noreturn]] void RaiseCode(int32_t code) { throw EvxServerException::CreateCode(code); }

std::unique_ptr<TvxDataDictionary> BuildStateDefinition() {
  auto d = std::make_unique<TvxDataDictionary>();
  d->RemoveIndicesDescriptor();
  auto* f = d->GetFieldsDescriptor();
  f->AddField("BlobNr", "", vxtInt64, 0, 0, true);
  f->AddField("BlobStateInfo", "", vxtByte, 0, 0, true);
  f->AddField("CachedBlob", "", vxtBlob, 0, 0, false);
  f->AddField("FieldNo", "", vxtInt32, 0, 0, true);
  auto* index = d->AddIndicesDescriptor()->AddIndex("Default", 0, nullptr, nullptr, "", 0);
  static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(vxBlobStateFieldBlobNr);
  if (!d->GetBlobDescriptor()) d->AddBlobDescriptor();  // a heap BLOB descriptor
  if (vxBlobStateDefinitionBuildHook) vxBlobStateDefinitionBuildHook(*d);
  return d;
}

}  // namespace

TvxDataDictionary* vxBlobStateDefinition() {
  // B1: acquire pairs with the release below.
  if (TvxDataDictionary* d = stateDefinition.load(std::memory_order_acquire)) return d;
  TvxPadlock* lock = TvxPadlock::CreateAndLock(stateDefinitionLock);
  struct TUnlock {
    TvxPadlock* L;
    ~TUnlock() { L->Unlock(); }
  } unlock{lock};
  if (TvxDataDictionary* d = stateDefinition.load(std::memory_order_acquire)) return d;
  // A failure passes on: nothing is published and the half-built dictionary
  // is freed (B1).
  std::unique_ptr<TvxDataDictionary> built = BuildStateDefinition();
  stateDefinitionBuilds.fetch_add(1, std::memory_order_relaxed);
  TvxDataDictionary* d = built.release();
  stateDefinition.store(d, std::memory_order_release);
  return d;
}

int vxBlobStateDefinitionBuilds() { return stateDefinitionBuilds.load(std::memory_order_relaxed); }

TvxBaseBlobHandler* vxCreateBlobHandler(TvxAbstractCursor* owner, TvxFieldsDescriptor* fields,
                                        IvxBlobHandlerSite* site, bool hasBlobEngine, int32_t clientVersion,
                                        bool temporaryTable) {
  if (!hasBlobEngine || !fields->GetBlobFields(nullptr)) return vxNewServerObject<TvxNullBlobHandler>(owner);
  if (!temporaryTable && clientVersion >= vxCachingBlobHandlerClientVersion)
    return vxNewServerObject<TvxCachingBlobHandler>(owner, fields, site);
  return vxNewServerObject<TvxPassthroughBlobHandler>(owner, fields, site);
}

void vxsrBlobHandlerCachingInit() {}

void vxsrBlobHandlerCachingFini() {
  delete stateDefinition.exchange(nullptr, std::memory_order_acq_rel);
  delete stateDefinitionLock;
  stateDefinitionLock = nullptr;
}

// ---- the handler ----------------------------------------------------------------------------

TvxCachingBlobHandler::TvxCachingBlobHandler(TvxAbstractCursor* owner, TvxFieldsDescriptor* fields,
                                             IvxBlobHandlerSite* site)
    : TvxPassthroughBlobHandler(owner, fields, site), stateCursor_(nullptr, &FreeStateCursor) {
  vxBlobStateDefinition();
}

TvxCachingBlobHandler::~TvxCachingBlobHandler() {
  // Dropping the state table drops every state not yet settled.
  stateCursor_.reset();
}

void TvxCachingBlobHandler::chEnsureStateCursor() {
  if (stateCursor_) return;
  TvxDataDictionary* definition = vxBlobStateDefinition();
  stateCursor_.reset(vxCreateTemporaryCursor(owner_->GetDatabase(), owner_->GetTimeout(), definition));
  if (int32_t r = stateCursor_->SwitchToIndex(std::string(), 0, false)) {
    stateCursor_.reset();
    RaiseCode(r);
  }
  stateRecord_.assign(static_cast<size_t>(definition->GetFieldsDescriptor()->GetRecordLength()), 0);
}

bool TvxCachingBlobHandler::chFind(uint64_t blob, TRow& row) {
  if (!stateCursor_) return false;
  auto* f = vxBlobStateDefinition()->GetFieldsDescriptor();
  f->InitRecord(stateRecord_.data());
  f->SetRecordField(vxBlobStateFieldBlobNr, stateRecord_.data(), &blob);
  switch (const int32_t r = stateCursor_->RecordGetForKey(0, 0, true, stateRecord_.data(), stateRecord_.data(), 0, true)) {
    case 0:
      break;
    case vxec::RecordAtBeginning:
    case vxec::RecordAtEnd:
    case vxec::RecordNoCurrent:
    case vxec::RecordNotFound:
      return false;
    default:
      // A read that failed (out of memory, a damaged state table) is no
      // "not held here": taken for one, a write added a second row of the
      // BLOB (9729) and the rest answered 11896 instead of the cause.
      RaiseCode(r);
  }
  bool isNull = false;
  row = TRow{};
  f->GetRecordField(vxBlobStateFieldStateInfo, stateRecord_.data(), &row.State, isNull);
  f->GetRecordField(vxBlobStateFieldCachedBlob, stateRecord_.data(), &row.Cached, isNull);
  if (isNull) row.Cached = 0;
  f->GetRecordField(vxBlobStateFieldFieldNo, stateRecord_.data(), &row.Field, isNull);
  return true;
}

int32_t TvxCachingBlobHandler::chAddRow(int32_t field, uint8_t state, uint64_t cached, uint64_t blob) {
  chEnsureStateCursor();
  auto* f = vxBlobStateDefinition()->GetFieldsDescriptor();
  uint8_t* r = stateRecord_.data();
  f->InitRecord(r);
  f->SetRecordField(vxBlobStateFieldBlobNr, r, &blob);
  f->SetRecordField(vxBlobStateFieldStateInfo, r, &state);
  f->SetRecordField(vxBlobStateFieldCachedBlob, r, cached ? &cached : nullptr);
  f->SetRecordField(vxBlobStateFieldFieldNo, r, &field);
  return stateCursor_->RecordInsert(0, r);
}

int32_t TvxCachingBlobHandler::chDeleteRow() { return stateCursor_->RecordDelete(stateRecord_.data()); }

int32_t TvxCachingBlobHandler::chCachedLength(uint64_t cached, uint32_t& length) {
  length = 0;
  return stateCursor_->BlobGetLength(vxBlobStateFieldCachedBlob, length, cached, false);
}

uint64_t TvxCachingBlobHandler::chCopyStoredToCache(uint64_t blob, int64_t length) {
  chEnsureStateCursor();
  uint64_t cached = 0;
  std::string fileName;
  if (site_->bsBlobGetFileLink(blob, fileName)) {
    // A link to an external file: nothing to copy but the link itself.
    if (length == 0) {
      if (int32_t r = stateCursor_->BlobCreate(vxBlobStateFieldCachedBlob, cached)) RaiseCode(r);
    } else if (length < 0) {
      if (int32_t r = stateCursor_->BlobLinkCreate(vxBlobStateFieldCachedBlob, fileName, cached)) RaiseCode(r);
    } else {
      RaiseCode(kReadOnlyField);
    }
    return cached;
  }
  uint32_t total = 0;
  if (int32_t r = site_->bsBlobGetLength(blob, total)) RaiseCode(r);
  // A truncation beyond the end is refused as the engine refuses it.
  if (length > static_cast<int64_t>(total)) RaiseCode(kTruncateBeyondLength);
  const uint32_t wanted = length < 0 ? total : static_cast<uint32_t>(length);
  if (int32_t r = stateCursor_->BlobCreate(vxBlobStateFieldCachedBlob, cached)) RaiseCode(r);
  try {
    TvxMemoryStream stream;
    uint32_t done = 0;
    while (done < wanted) {
      uint32_t chunk = std::min(wanted - done, vxBlobCopyChunk);
      stream.Clear();
      if (int32_t r = site_->bsBlobRead(blob, done, chunk, &stream)) RaiseCode(r);
      uint32_t got = std::min(static_cast<uint32_t>(stream.GetSize()), chunk);
      if (got == 0) break;  // the stored BLOB ended early
      if (int32_t r = stateCursor_->BlobWrite(vxBlobStateFieldCachedBlob, done, cached, got, stream.GetMemory()))
        RaiseCode(r);
      done += got;
    }
  } catch (...) {
    stateCursor_->BlobDelete(vxBlobStateFieldCachedBlob, cached);
    throw;
  }
  return cached;
}

int32_t TvxCachingBlobHandler::chWriteBack(uint64_t cached, uint64_t blob) {
  uint32_t total = 0;
  if (int32_t r = chCachedLength(cached, total)) return r;
  TvxMemoryStream stream;
  uint32_t done = 0;
  while (done < total) {
    uint32_t chunk = std::min(total - done, vxBlobCopyChunk);
    stream.Clear();
    if (int32_t r = stateCursor_->BlobRead(vxBlobStateFieldCachedBlob, done, cached, chunk, &stream, false)) return r;
    uint32_t got = std::min(static_cast<uint32_t>(stream.GetSize()), chunk);
    if (got == 0) break;
    site_->bsBlobWrite(blob, done, got, stream.GetMemory());
    done += got;
  }
  site_->bsBlobTruncate(blob, done);
  return 0;
}

// ---- BLOB operations -------------------------------------------------------------------------

int32_t TvxCachingBlobHandler::bhBlobCreate(int32_t field, const void*, uint64_t& blob) {
  TSuspendTimeouts suspended;
  blob = site_->bsBlobCreate();
  return chAddRow(field, vxBlobStateNew, 0, blob);
}

int32_t TvxCachingBlobHandler::bhBlobLinkCreate(int32_t field, const void*, const std::string& fileName,
                                                uint64_t& blob) {
  TSuspendTimeouts suspended;
  blob = site_->bsBlobLinkCreate(fileName);
  return chAddRow(field, vxBlobStateNew, 0, blob);
}

int32_t TvxCachingBlobHandler::bhBlobTableLinkCreate(int32_t field, const void*, const std::string& tableName,
                                                     uint64_t tableBlob, uint64_t& blob) {
  TSuspendTimeouts suspended;
  blob = site_->bsBlobTableLinkCreate(tableName, tableBlob);
  return chAddRow(field, vxBlobStateNew, 0, blob);
}

int32_t TvxCachingBlobHandler::bhBlobDelete(int32_t field, const void*, uint64_t blob) {
  TSuspendTimeouts suspended;
  TRow row;
  if (!chFind(blob, row)) return chAddRow(field, vxBlobStateDeleted, 0, blob);
  switch (row.State) {
    case vxBlobStateNew:
      site_->bsBlobDelete(blob);
      return chDeleteRow();
    case vxBlobStateChanged: {
      if (int32_t r = chDeleteRow()) return r;
      return chAddRow(field, vxBlobStateDeleted, 0, blob);
    }
    default:
      return vxGeneralBlobError;
  }
}

int32_t TvxCachingBlobHandler::bhBlobFree(int32_t, const void*, uint64_t blob, bool, bool& deleted) {
  deleted = false;
  TSuspendTimeouts suspended;
  TRow row;
  if (!chFind(blob, row)) return 0;
  if (row.State == vxBlobStateNew) {
    site_->bsBlobDelete(blob);
    deleted = true;
  }
  return chDeleteRow();
}

int32_t TvxCachingBlobHandler::bhBlobTruncate(int32_t field, const void* record, uint64_t blob, int64_t length) {
  if (int32_t r = bhCheckRange(length, 0)) return r;
  TSuspendTimeouts suspended;
  TRow row;
  if (!chFind(blob, row)) {
    uint64_t cached = chCopyStoredToCache(blob, length);
    return chAddRow(field, vxBlobStateChanged, cached, blob);
  }
  switch (row.State) {
    case vxBlobStateNew:
      return TvxPassthroughBlobHandler::bhBlobTruncate(field, record, blob, length);
    case vxBlobStateChanged:
      return stateCursor_->BlobTruncate(vxBlobStateFieldCachedBlob, static_cast<uint32_t>(length), row.Cached);
    default:
      return vxGeneralBlobError;
  }
}

int32_t TvxCachingBlobHandler::bhBlobWrite(int32_t field, const void* record, uint64_t blob, int64_t offset,
                                           int32_t length, const void* data) {
  if (int32_t r = bhCheckRange(offset, length)) return r;
  TSuspendTimeouts suspended;
  TRow row;
  if (!chFind(blob, row)) {
    row.Cached = chCopyStoredToCache(blob, -1);
    if (int32_t r = chAddRow(field, vxBlobStateChanged, row.Cached, blob)) return r;
    row.State = vxBlobStateChanged;
  }
  switch (row.State) {
    case vxBlobStateNew:
      return TvxPassthroughBlobHandler::bhBlobWrite(field, record, blob, offset, length, data);
    case vxBlobStateChanged:
      return stateCursor_->BlobWrite(vxBlobStateFieldCachedBlob, static_cast<uint32_t>(offset), row.Cached,
                                     static_cast<uint32_t>(length), data);
    default:
      return vxGeneralBlobError;
  }
}

int32_t TvxCachingBlobHandler::bhBlobGetLength(int32_t field, const void* record, uint64_t blob, int64_t& length) {
  TSuspendTimeouts suspended;
  length = 0;
  TRow row;
  if (!chFind(blob, row) || row.State == vxBlobStateNew)
    return TvxPassthroughBlobHandler::bhBlobGetLength(field, record, blob, length);
  if (row.State != vxBlobStateChanged) return vxGeneralBlobError;
  uint32_t n = 0;
  int32_t r = chCachedLength(row.Cached, n);
  length = n;
  return r;
}

int32_t TvxCachingBlobHandler::bhBlobRead(int32_t field, const void* record, uint64_t blob, int64_t offset,
                                          int32_t length, void* data, int32_t& read) {
  read = 0;
  if (int32_t r = bhCheckRange(offset, length)) return r;
  TSuspendTimeouts suspended;
  TRow row;
  if (!chFind(blob, row) || row.State == vxBlobStateNew)
    return TvxPassthroughBlobHandler::bhBlobRead(field, record, blob, offset, length, data, read);
  if (row.State != vxBlobStateChanged) return vxGeneralBlobError;
  TvxMemoryStream stream;
  int32_t r = stateCursor_->BlobRead(vxBlobStateFieldCachedBlob, static_cast<uint32_t>(offset), row.Cached,
                                     static_cast<uint32_t>(length), &stream, false);
  if (r != 0) return r;
  read = std::min(stream.GetSize(), length);
  if (read > 0) std::memcpy(data, stream.GetMemory(), static_cast<size_t>(read));
  return 0;
}

int32_t TvxCachingBlobHandler::bhBlobQueryCache(int32_t, const void*, uint64_t blob, bool& cached) {
  TSuspendTimeouts suspended;
  TRow row;
  cached = chFind(blob, row);
  return 0;
}

int TvxCachingBlobHandler::bhBlobState(uint64_t blob) {
  TRow row;
  return chFind(blob, row) ? row.State : -1;
}

bool TvxCachingBlobHandler::bhHasCachedBlobs() {
  if (!stateCursor_) return false;
  uint32_t count = 0;
  return stateCursor_->GetRecordCount(count) == 0 && count > 0;
}

// ---- record operations -----------------------------------------------------------------------

template <class F>
int32_t TvxCachingBlobHandler::chRecordWalk(const void* record, F step) {
  TSuspendTimeouts suspended;
  int32_t r = 0;
  try {
    for (int field : blobFields_) {
      r = step(field, bhFieldBlob(field, record));
      if (r != 0) break;
    }
  } catch (...) {
    r = ConvertCurrentException();
  }
  if (r != 0) site_->bsMarkTransactionCorrupt();  // B4
  return r;
}

int32_t TvxCachingBlobHandler::bhRecordDelete(const void* record) {
  return chRecordWalk(record, [this](int, uint64_t blob) -> int32_t {
    if (blob == 0) return 0;
    TRow row;
    if (chFind(blob, row)) {
      if (int32_t r = chDeleteRow()) return r;
    }
    site_->bsBlobDelete(blob);
    return 0;
  });
}

int32_t TvxCachingBlobHandler::bhRecordInsert(const void* record) {
  if (!bhHasCachedBlobs()) return 0;
  // The cursor's own new-record buffer: BLOB fields may become null here.
  void* target = const_cast<void*>(record);
  return chRecordWalk(record, [this, target](int field, uint64_t blob) -> int32_t {
    if (blob == 0) {
      fields_->SetRecordFieldNull(field, target, true);
      return 0;
    }
    TRow row;
    if (!chFind(blob, row)) {
      if (site_->bsBlobFree(blob)) fields_->SetRecordFieldNull(field, target, true);
      return 0;
    }
    if (row.State != vxBlobStateNew) return vxGeneralBlobError;
    if (site_->bsBlobFree(blob)) fields_->SetRecordFieldNull(field, target, true);
    return chDeleteRow();
  });
}

int32_t TvxCachingBlobHandler::bhRecordDiscard(const void* record) {
  if (!bhHasCachedBlobs()) return 0;
  void* target = const_cast<void*>(record);
  return chRecordWalk(record, [this, target](int field, uint64_t blob) -> int32_t {
    if (blob == 0) {
      fields_->SetRecordFieldNull(field, target, true);
      return 0;
    }
    TRow row;
    if (!chFind(blob, row)) {
      if (site_->bsBlobFree(blob)) fields_->SetRecordFieldNull(field, target, true);
      return 0;
    }
    switch (row.State) {
      case vxBlobStateNew:
        if (site_->bsBlobFree(blob)) {
          if (int32_t r = chDeleteRow()) return r;
          fields_->SetRecordFieldNull(field, target, true);
        }
        return 0;
      case vxBlobStateChanged: {
        uint32_t length = 0;
        if (int32_t r = chCachedLength(row.Cached, length)) return r;
        if (length != 0) return 0;  // written back by bhRecordModify
        if (int32_t r = chDeleteRow()) return r;
        if (int32_t r = chAddRow(row.Field, vxBlobStateDeleted, 0, blob)) return r;
        fields_->SetRecordFieldNull(field, target, true);
        return 0;
      }
      default:
        return vxGeneralBlobError;
    }
  });
}

int32_t TvxCachingBlobHandler::bhRecordModify(const void* oldRecord, const void* newRecord) {
  if (!bhHasCachedBlobs()) return 0;
  return chRecordWalk(newRecord, [this, oldRecord](int field, uint64_t n) -> int32_t {
    const uint64_t o = bhFieldBlob(field, oldRecord);
    TRow row;
    if (o == 0 && n == 0) return 0;
    if (o == 0) {  // a new BLOB joins the record
      if (!chFind(n, row) || row.State != vxBlobStateNew) return vxGeneralBlobError;
      return chDeleteRow();
    }
    if (n == 0 || o != n) {  // the old BLOB leaves the record
      if (!chFind(o, row)) {
        if (n == 0) return 0;
        return vxGeneralBlobError;
      }
      if (row.State != vxBlobStateDeleted) return vxGeneralBlobError;
      site_->bsBlobDelete(o);
      if (int32_t r = chDeleteRow()) return r;
      if (n == 0) return 0;
      if (!chFind(n, row) || row.State != vxBlobStateNew) return vxGeneralBlobError;
      return chDeleteRow();
    }
    // o = n: a changed copy is written back over the stored BLOB.
    if (!chFind(n, row)) return 0;
    if (row.State != vxBlobStateChanged) return vxGeneralBlobError;
    if (int32_t r = chWriteBack(row.Cached, n)) return r;
    if (!chFind(n, row)) return vxGeneralBlobError;  // the cursor moved while copying
    return chDeleteRow();
  });
}
