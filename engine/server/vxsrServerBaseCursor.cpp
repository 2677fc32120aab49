// The server base cursor: the frame every local cursor shares.
#include "vxsrServerBaseCursor.h"

#include <climits>
#include <cstring>

#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxosClock.h"
#include "vxsrBytes.h"
#include "vxsrServerSession.h"
#include "vxsrServerTransactions.h"
#include "vxsrTimeoutHandling.h"

namespace {
bool IsBlobType(TvxFieldType type) { return ((vxBlobFieldTypes >> static_cast<unsigned>(type)) & 1u) != 0; }
bool SameName(const std::string& a, const char* b) { return !TvxNameLess()(a, b) && !TvxNameLess()(b, a); }

// Turns a refusal of the lock or any exception into the cursor's code.
int32_t Convert(TvxAbstractServerObject* self) { return self->ConvertException(std::current_exception()); }

// A BLOB field's value (GetFieldAsVariant), out of line: the other fields'
// way stays a short call.
[[gnu::noinline]] void BlobFieldAsVariant(TvxServerBaseCursor* cursor, TvxFieldsDescriptor* fields,
                                          const void* record, int32_t index, TvxVariant& value) {
  TvxFieldDescriptor* field = fields->GetField(index);
  if (!record || fields->IsRecordFieldNull(index, record)) {
    value = TvxVariant::Null();
    return;
  }
  const uint64_t blob = vxsr::GetU64(static_cast<const uint8_t*>(record) + field->GetOffset());
  uint32_t length = 0;
  if (cursor->sbcBlobGetLength(index, length, blob, false) != 0) return;  // the Variant stays as it was
  if (length == 0) {
    value = TvxVariant::Null();
    return;
  }
  vxBlobBytesAsVariant(
      *field, length,
      [&](void* buffer, uint32_t count) -> uint32_t {
        TvxStaticMemoryStream stream(buffer, static_cast<int32_t>(count));
        if (cursor->sbcBlobRead(index, 0, blob, count, &stream, false) != 0) return 0;
        return static_cast<uint32_t>(stream.GetPosition());
      },
      value);
}
}  // namespace

TvxServerBaseCursor::TvxServerBaseCursor(TvxAbstractDatabase* database, uint32_t timeout, TvxServerOpenMode openMode)
    : TvxAbstractCursor(database, timeout),
      openMode_(openMode == TvxServerOpenMode::Write ? TvxServerOpenMode::ReadWrite : openMode),
      readOnly_(openMode == TvxServerOpenMode::ReadOnly),
      lockFailureReason_(std::make_unique<TvxLockFailureReason>()) {
  transContext_ = dynamic_cast<TvxServerTransContext*>(database ? database->GetTransContext() : nullptr);
}

TvxServerBaseCursor::~TvxServerBaseCursor() {
  sbcFreeOwned();
  if (owner_) owner_->sbcOwnedCursorFreed(this);
  if (ownContext_) {
    transContext_ = nullptr;
    ownContext_->Free();
  }
}

int32_t TvxServerBaseCursor::sbcUseOwnTransContext() {
  if (ownContext_) return 0;
  auto* session = dynamic_cast<TvxServerSession*>(GetSession());
  if (!session) return EvxBaseException::SetPendingError(vxec::CapabilityNotSupported, "");
  try {
    ownContext_ = vxNewServerObject<TvxServerTransContext>(session, GetTimeout());
  } catch (...) {
    return Convert(this);
  }
  transContext_ = ownContext_;
  return 0;
}

int32_t TvxServerBaseCursor::sbcWithTransientContext(const std::function<int32_t()>& work) {
  auto* session = dynamic_cast<TvxServerSession*>(GetSession());
  if (!session) return EvxBaseException::SetPendingError(vxec::CapabilityNotSupported, "");
  TvxServerTransContext* transient = nullptr;
  try {
    transient = vxNewServerObject<TvxServerTransContext>(session, GetTimeout());
  } catch (...) {
    return Convert(this);
  }
  TvxServerTransContext* own = transContext_;
  transContext_ = transient;
  int32_t r = 0;
  try {
    r = work();
  } catch (...) {
    r = Convert(this);
  }
  transContext_ = own;
  transient->Free();
  return r;
}

void TvxServerBaseCursor::AfterConstruction() {
  TvxAbstractCursor::AfterConstruction();
  // The handlers need the derived cursor's table descriptor, which exists
  // only once every constructor has run.
  if (TvxBaseTableDescriptor* t = GetTableDescriptor()) {
    defaultValues_ = vxCreateDefaultValueHandler(t->GetFieldsDescriptor(), vxPlaceServer, this);
    validations_ = vxCreateValidationsHandler(t->GetFieldsDescriptor(), vxPlaceServer, this);
  }
  if (!readOnly_) {
    TvxDataDictionary* d = GetDataDictionary();
    if (d && d->GetVersion() < 2) {
      readOnly_ = true;
      readOnlyError_ = vxec::HigherTableLevelRequired;
    }
  }
  sbcSetToBegin();
}

void TvxServerBaseCursor::sbcFreeOwned() {
  acChainFree(recordFilter_, true);
  acChainFree(keyFilter_, true);
  defaultValues_.reset();
  validations_.reset();
}

void TvxServerBaseCursor::Shutdown() {
  sbcFreeOwned();
  TvxAbstractCursor::Shutdown();
}

void TvxServerBaseCursor::esoOptionChanged(const std::string& name, const std::string& value) {
  TvxAbstractCursor::esoOptionChanged(name, value);
  uint8_t bit = 0;
  if (SameName(name, "INSERT_OPTIONS_SETDEFAULT"))
    bit = vxInsertSetDefault;
  else if (SameName(name, "INSERT_OPTIONS_SETAUTOINC"))
    bit = vxInsertSetAutoInc;
  else if (SameName(name, "INSERT_OPTIONS_VALIDATE"))
    bit = vxInsertValidate;
  if (!bit) return;
  if (SameName(value, "True"))
    insertOptions_ |= bit;
  else
    insertOptions_ &= static_cast<uint8_t>(~bit);
}

int32_t TvxServerBaseCursor::ForceImplicitTransactions() {
  forceImplicit_ = true;
  return 0;
}

TvxServerTransaction* TvxServerBaseCursor::sbcCurrentTransaction() const {
  return transContext_ ? transContext_->GetTransaction() : nullptr;
}

int32_t TvxServerBaseCursor::sbcCheckTransaction() {
  TvxServerTransaction* t = sbcCurrentTransaction();
  return t ? t->btCheckState() : 0;
}

int32_t TvxServerBaseCursor::sbcRenameField(int32_t, const std::string&) {
  return EvxBaseException::SetPendingError(vxec::CapabilityNotSupported, "");
}

// ---- the frame ------------------------------------------------------------------------------------

int32_t TvxServerBaseCursor::sbcFramedCall(bool convert, bool plainRead, int32_t (*call)(void*), void* work) {
  vxSetDeadline(GetTimeout(), false);
  TvxSimpleLock* lock = GetLock();
  try {
    if (lock) lock->Enter();
  } catch (...) {
    return Convert(this);
  }
  int32_t r = 0;
  try {
    if (contentHeld_ && !plainRead) r = sbcStoreHeldContent();  // C6
    if (r == 0) r = call(work);
  } catch (...) {
    if (!convert) {
      if (lock) lock->Leave();
      throw;
    }
    r = Convert(this);
  }
  if (lock) lock->Leave();  // C2
  return r;
}

int32_t TvxServerBaseCursor::sbcFramedAccessCall(int32_t (*call)(void*), void* work) {
  return sbcFramed(true, [&] {
    int32_t r = sbcBeginAccess(false, false);
    if (r != 0) return r;
    try {
      r = call(work);
    } catch (...) {
      sbcEndAccess();  // C2
      throw;
    }
    sbcEndAccess();
    return r;
  });
}

// ---- positioning ---------------------------------------------------------------------------------

int32_t TvxServerBaseCursor::SetToBegin() {
  return sbcFramed(true, [&] {
    sbcSetToBegin();
    return 0;
  });
}

int32_t TvxServerBaseCursor::SetToEnd() {
  return sbcFramed(true, [&] {
    sbcSetToEnd();
    return 0;
  });
}

int32_t TvxServerBaseCursor::SetToCursor(TvxAbstractCursor* cursor) {
  if (cursor == this) {
    vxSetDeadline(GetTimeout(), false);
    return 0;
  }
  return sbcFramed(true, [&] { return sbcSetToCursor(cursor); });
}

int32_t TvxServerBaseCursor::SetToFilter(TvxBaseFilterDescriptor* filter, TvxBaseFilterDescriptor* keyFilter,
                                         bool backward) {
  // Converts no exception: an unknown descriptor class reaches the caller.
  return sbcFramed(false, [&] {
    std::unique_ptr<TvxBaseFilterEngine> record, key;
    if (filter) {
      record.reset(TvxBaseFilterEngine::CreateFor(filter, this));
      record->Activate(nullptr);
    }
    if (keyFilter) {
      key.reset(TvxBaseFilterEngine::CreateFor(keyFilter, sbcGetKeyFieldsSource()));
      key->Activate(nullptr);
    }
    return sbcSetToFilter(record.get(), key.get(), !backward);
  });
}

int32_t TvxServerBaseCursor::GetBookmark(void* bookmark, int32_t size) {
  return sbcFramed(true, [&] { return sbcGetBookmark(bookmark, size); });
}

int32_t TvxServerBaseCursor::CompareBookmarks(const void* b1, const void* b2, int32_t size, int8_t& result) {
  return sbcFramed(true, [&] { return sbcCompareBookmarks(b1, b2, size, result); });
}

int32_t TvxServerBaseCursor::SetToBookmark(const void* bookmark, int32_t size) {
  return sbcFramed(true, [&] { return sbcSetToBookmark(bookmark, size); });
}

int32_t TvxServerBaseCursor::GetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) {
  value = TvxVariant();
  return sbcFramed(true, [&] { return sbcGetBookmarkAsVariant(bookmark, size, value); });
}

int32_t TvxServerBaseCursor::GetRecNo(int32_t& number, bool flag) {
  const int32_t r = sbcFramedAccess([&] { return sbcGetRecNo(number, flag); });
  if (r != 0) number = -1;  // no number: off a record, or a failure
  return r;
}

int32_t TvxServerBaseCursor::SetToRecNo(int32_t number, bool flag) {
  return sbcFramedAccess([&] { return sbcSetToRecNo(number, flag); });
}

// ---- records ---------------------------------------------------------------------------------------

int32_t TvxServerBaseCursor::RecordGet(uint8_t lockType, void* record) {
  return sbcFramed(true, [&] { return sbcRecordGet(lockType, record); });
}

int32_t TvxServerBaseCursor::RecordGetNext(uint8_t lockType, void* record) {
  return sbcFramed(true, [&] { return sbcRecordGetNext(lockType, record); });
}

int32_t TvxServerBaseCursor::RecordGetPrior(uint8_t lockType, void* record) {
  return sbcFramed(true, [&] { return sbcRecordGetPrior(lockType, record); });
}

int32_t TvxServerBaseCursor::acRecordGetWithBookmark(TvxRecordStep step, uint8_t lockType, void* record,
                                                     void* bookmark, int32_t bookmarkSize) {
  return sbcFramed(true, [&] {
    int32_t r;
    switch (step) {
      case TvxRecordStep::Next: r = sbcRecordGetNext(lockType, record); break;
      case TvxRecordStep::Prior: r = sbcRecordGetPrior(lockType, record); break;
      default: r = sbcRecordGet(lockType, record); break;
    }
    return r != 0 ? r : sbcGetBookmark(bookmark, bookmarkSize);
  });
}

int32_t TvxServerBaseCursor::RecordInsert(uint8_t lockType, void* record) {
  return sbcFramed(true, [&] { return sbcRecordInsert(lockType, insertOptions_, record); });
}

int32_t TvxServerBaseCursor::RecordModify(void* record, bool releaseLock) {
  return sbcFramed(true, [&] { return sbcRecordModify(record, releaseLock); });
}

int32_t TvxServerBaseCursor::RecordDelete(void* record) {
  return sbcFramed(true, [&] { return sbcRecordDelete(record); });
}

int32_t TvxServerBaseCursor::IsRecordLocked(uint8_t lockType, bool& locked) {
  locked = false;
  return sbcFramed(true, [&] { return sbcIsRecordLocked(lockType, locked); });
}

int32_t TvxServerBaseCursor::RecordRelLock(bool all) {
  return sbcFramed(true, [&] { return sbcRecordRelLock(all); });
}

int32_t TvxServerBaseCursor::GetAutoIncValue(uint32_t& value) {
  return sbcFramedAccess([&] {
    value = sbcGetAutoIncValue();
    return 0;
  });
}

int32_t TvxServerBaseCursor::SetAutoIncValue(uint32_t value) {
  if (int32_t r = sbcReadOnlyCheck()) return r;  // C1
  return sbcFramed(true, [&] { return sbcSetAutoIncValue(value); });
}

// ---- filters ---------------------------------------------------------------------------------------

void TvxServerBaseCursor::sbcAddRecordFilter(TvxBaseFilterEngine* engine, TvxBaseFilterEngine*& handle) {
  handle = acChainAdd(recordFilter_, engine);
}

void TvxServerBaseCursor::sbcAddKeyFilter(TvxBaseFilterEngine* engine, TvxBaseFilterEngine*& handle) {
  handle = acChainAdd(keyFilter_, engine);
}

int32_t TvxServerBaseCursor::FilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) {
  handle = nullptr;
  return sbcFramed(true, [&] {
    TvxBaseFilterEngine* engine = TvxBaseFilterEngine::CreateFor(filter, this);
    try {
      sbcAddRecordFilter(engine, handle);
    } catch (...) {
      delete engine;
      throw;
    }
    return 0;
  });
}

int32_t TvxServerBaseCursor::SetFilterTimeout(uint32_t milliseconds) {
  TvxSimpleLock* lock = GetLock();
  try {
    if (lock) lock->Enter();
  } catch (...) {
    return Convert(this);
  }
  filterTimeout_ = milliseconds;
  if (lock) lock->Leave();
  return 0;
}

int32_t TvxServerBaseCursor::FilterActivate(TvxBaseFilterEngine* handle) {
  return sbcFramed(true, [&] { return acChainActivate(recordFilter_, handle); });
}

int32_t TvxServerBaseCursor::FilterDeactivate(TvxBaseFilterEngine* handle) {
  return sbcFramed(true, [&] { return acChainDeactivate(recordFilter_, handle); });
}

int32_t TvxServerBaseCursor::FilterRemove(TvxBaseFilterEngine* handle) {
  return sbcFramed(true, [&] {
    if (!handle) {  // 0: the whole record filter goes
      acChainFree(recordFilter_, true);
      return 0;
    }
    return acChainRemove(recordFilter_, handle);
  });
}

int32_t TvxServerBaseCursor::sbcKeyFilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) {
  TvxBaseFilterEngine* engine = TvxBaseFilterEngine::CreateFor(filter, sbcGetKeyFieldsSource());
  try {
    sbcAddKeyFilter(engine, handle);
  } catch (...) {
    delete engine;
    throw;
  }
  return 0;
}

int32_t TvxServerBaseCursor::KeyFilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) {
  handle = nullptr;
  return sbcFramed(true, [&] { return sbcKeyFilterAdd(filter, handle); });
}

int32_t TvxServerBaseCursor::KeyFilterActivate(TvxBaseFilterEngine* handle) {
  return sbcFramed(true, [&] { return acChainActivate(keyFilter_, handle); });
}

int32_t TvxServerBaseCursor::KeyFilterDeactivate(TvxBaseFilterEngine* handle) {
  return sbcFramed(true, [&] { return acChainDeactivate(keyFilter_, handle); });
}

int32_t TvxServerBaseCursor::KeyFilterRemove(TvxBaseFilterEngine* handle) {
  return sbcFramed(true, [&] {
    if (!handle) {
      acChainFree(keyFilter_, true);
      return 0;
    }
    return acChainRemove(keyFilter_, handle);
  });
}

void TvxServerBaseCursor::sbcStartFilterTimer() {
  // C4: 0 means no filter time-out (a deadline of 0 would expire at the
  // first clock tick and turn every filtered scan into 15444 round trips).
  filterDeadline_ = filterTimeout_ == 0 ? UINT64_MAX : vxos::TickCount64() + filterTimeout_;
}

bool TvxServerBaseCursor::sbcFilterTimedOut(int32_t& code) {
  const uint64_t now = vxos::TickCount64();
  if (deadlineMode_ > 0) {
    // The thread's deadline, on the 64-bit clock (C4).
    if (vxRemainingTime() == 1) {
      code = vxec::OperationTimedOut;
      return true;
    }
    return false;
  }
  if (now > filterDeadline_) {
    code = vxec::FilterTimedOut;
    return true;
  }
  return false;
}

bool TvxServerBaseCursor::sbcSecondFilterRejects(TvxBaseFilterEngine* second, const void* record) {
  return second && !second->MatchRecord(record);
}

bool TvxServerBaseCursor::sbcFirstFilterAccepts(TvxBaseFilterEngine* first, const void* record) {
  return !first || first->MatchRecord(record);
}

int32_t TvxServerBaseCursor::sbcLockFailed(int32_t code) {
  std::string text;
  if (lockFailureReason_->GetDeadlock()) {
    // L7 of vxsrTableLockContainer.h: the wait would have closed a cycle.
    lockFailureReason_->Clear();
    return sbcDeadlocked();
  }
  if (lockFailureReason_->Count() > 0) {
    text = std::string(vxCodeTextMarker) + "\r\r" + vxLockReasonText(*lockFailureReason_);
    if (lockFailureReason_->GetSameSession()) code = vxec::ConflictingLockInSession;
  }
  lockFailureReason_->Clear();
  EvxBaseException::SetPendingError(code, text);
  return code;
}

int32_t TvxServerBaseCursor::sbcDeadlocked() {
  // Every level of the transaction is marked deadlocked, its changes and
  // table links go at once (the others of the cycle go on); the levels
  // stay for the client to roll back, and answer 10255 until then.
  lockFailureReason_->Clear();
  if (TvxServerTransaction* t = sbcCurrentTransaction()) {
    TvxBaseTransactionLevel* outermost = t->GetCurrentLevel();
    while (outermost && outermost->GetOuter()) outermost = outermost->GetOuter();
    t->tsRollbackToLevel(outermost);
  }
  return EvxBaseException::SetPendingError(vxec::Deadlock, "");
}

namespace {
struct TScanCall {
  TvxRecoverMapEntry* Entry;
  TvxRecoverScanState* State;
};
uint8_t ScanRecord(void* data, intptr_t, const uint8_t* record, uint32_t, uint32_t) {
  auto* call = static_cast<TScanCall*>(data);
  call->State->Record = record;
  ++call->State->Counter;
  const bool stop = call->Entry->CopyRecord ? call->Entry->CopyRecord(call->Entry->Source, *call->State) : false;
  return stop || call->State->Result != 0 ? 1 : 0;
}
}  // namespace

bool TvxServerBaseCursor::sbcScanRecoverBlock(TvxRecoverMapEntry& entry, TvxRecoverScanState& state, uint32_t block,
                                              const uint8_t* image) {
  state.Counter = 0;
  for (int i = 0; i < 3; ++i) state.Context[i] = entry.Context[i];
  state.Block = block;
  state.Record = nullptr;
  uint8_t answer = 0;
  try {
    if (!entry.Records || !image) throw EvxServerException::CreateCode(vxec::InvalidParameter);
    TScanCall call{&entry, &state};
    uint8_t* recordVar = nullptr;  // records are handed out in place
    answer = entry.Records->ScanBlock(image, block, 0, &ScanRecord, &call, &recordVar);
  } catch (...) {
    state.Result = entry.Source ? entry.Source->ConvertException(std::current_exception())
                                : vxConvertException(std::current_exception());
  }
  state.Record = nullptr;
  return state.Result != 0 || answer == 1;
}

void TvxServerBaseCursor::sbcRequestRelease() {
  if (releaseHandler_ && !destroying_) releaseHandler_(this);
}

// ---- keys and ranges -------------------------------------------------------------------------------

int32_t TvxServerBaseCursor::SwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) {
  return sbcFramed(true, [&] { return sbcSwitchToIndex(indexName, indexNumber, keepPosition); });
}

int32_t TvxServerBaseCursor::GetIndexID(int32_t& indexNumber) {
  return sbcFramedBesideHeld([&] { return sbcGetIndexID(indexNumber); });  // C6: reaches no content
}

int32_t TvxServerBaseCursor::SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                                      bool keyIsRecord, const void* key) {
  return sbcFramed(true, [&] { return sbcSetToKey(searchAction, fieldCount, partialLength, !keyIsRecord, key); });
}

int32_t TvxServerBaseCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsRecord,
                                             const void* key, void* record, uint8_t searchMode, bool firstCall) {
  // The search mode is the search action: 0-2 run forward, 3-5 backward.
  return sbcFramed(true, [&] {
    return sbcRecordGetForKey(fieldCount, partialLength, !keyIsRecord, key, record, searchMode < 3, firstCall);
  });
}

int32_t TvxServerBaseCursor::ResetRange() {
  return sbcFramed(true, [&] {
    sbcResetRange();
    return 0;
  });
}

int32_t TvxServerBaseCursor::SetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsRecord,
                                      const void* startKey, bool startInclusive, int32_t endFieldCount,
                                      int32_t endPartialLength, bool endIsRecord, const void* endKey,
                                      bool endInclusive) {
  return sbcFramed(true, [&] {
    int32_t r = 0;
    try {
      r = sbcSetRange(startFieldCount, startPartialLength, !startIsRecord, startKey, startInclusive, endFieldCount,
                      endPartialLength, !endIsRecord, endKey, endInclusive);
    } catch (...) {
      r = Convert(this);
    }
    if (r != 0) sbcResetRange();  // no half-set range
    return r;
  });
}

int32_t TvxServerBaseCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsRecord,
                                         const void* key1, bool key2IsRecord, const void* key2, int8_t& result) {
  result = 0;
  if (!key1 || !key2) return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");  // both keys are needed
  return sbcFramed(true, [&] {
    return sbcCompareKeys(fieldCount, partialLength, !key1IsRecord, key1, !key2IsRecord, key2, result);
  });
}

// ---- batches ---------------------------------------------------------------------------------------

int32_t TvxServerBaseCursor::RecordGetBatch(int32_t recordCount, TvxRecordGetBatchExOptions options,
                                            TvxStream* reply, int32_t byteLimit, bool forward) {
  return sbcFramedAccess([&] { return sbcRecordGetBatch(recordCount, options, reply, byteLimit, forward); });
}

int32_t TvxServerBaseCursor::sbcRecordGetBatch(int32_t recordLimit, TvxRecordGetBatchExOptions options,
                                               TvxStream* reply, int32_t byteLimit, bool forward) {
  // Below 1 (-1 as a rule): no byte limit, as the remote protocol carries
  // it; a limit of 0 would answer empty batches that never reach the end.
  if (byteLimit < 1) byteLimit = INT32_MAX;
  const bool withBlobs = options & (1u << gboBlobs);
  const bool withBookmarks = options & (1u << gboBookmarks);
  TvxFieldsDescriptor* fields = GetTableDescriptor()->GetFieldsDescriptor();
  int32_t bookmarkSize = 0;
  sbcGetBookmarkSize(bookmarkSize);  // its answer is not consulted
  std::vector<int> blobFields;
  const bool hasBlobs = withBlobs && fields->GetBlobFields(&blobFields);

  // A memory stream reply is filled in place: a caller that reuses it for
  // every batch (as a dataset does) keeps its committed memory, where a
  // stream of our own would be reserved, committed and released per batch
  // and then copied. Other streams get the finished batch written.
  auto* direct = dynamic_cast<TvxMemoryStream*>(reply);
  TvxMemoryStream local;
  TvxMemoryStream& s = direct ? *direct : local;
  const int32_t room = byteLimit == INT32_MAX ? 524288 : std::max(byteLimit, 8);
  if (direct) {
    direct->SetSize(0);
    direct->SetPosition(0);
  }
  if (s.GetCapacity() < room) s.SetCapacity(room);  // committed once, not page by page
  try {
    sbcFillBatch(s, recordLimit, byteLimit, withBookmarks, bookmarkSize, hasBlobs, blobFields, forward);
  } catch (...) {
    if (direct) direct->SetSize(0);  // no half batch is left behind
    throw;
  }
  if (direct) {
    direct->SetPosition(direct->GetSize());
  } else {
    reply->SetSize(0);
    reply->SetPosition(0);
    reply->Write(local.GetMemory(), local.GetSize());
  }
  const int32_t last = static_cast<int32_t>(vxsr::GetU32(s.GetMemory()));
  const int32_t count = static_cast<int32_t>(vxsr::GetU32(s.GetMemory() + 4));
  return last == vxec::FilterTimedOut && count == 0 ? vxec::FilterTimedOut : 0;
}

void TvxServerBaseCursor::sbcFillBatch(TvxMemoryStream& s, int32_t recordLimit, int32_t byteLimit,
                                       bool withBookmarks, int32_t bookmarkSize, bool hasBlobs,
                                       const std::vector<int>& blobFields, bool forward) {
  TvxBatchSource source;
  source.Next = [&](void* record) { return forward ? sbcRecordGetNext(0, record) : sbcRecordGetPrior(0, record); };
  source.Bookmark = [&](void* bookmark, int32_t size) { return sbcGetBookmark(bookmark, size); };
  source.BlobLength = [&](int32_t field, uint32_t& length, uint64_t blob) {
    return sbcBlobGetLength(field, length, blob, false);
  };
  source.BlobRead = [&](int32_t field, uint64_t blob, uint32_t length, TvxStream* target) {
    try {
      return sbcBlobRead(field, 0, blob, length, target, false);
    } catch (...) {
      return transContext_ ? transContext_->ConvertException(std::current_exception()) : Convert(this);
    }
  };
  // C5: an entry that fails (a BLOB that cannot be read among them) is left
  // out and its code ends the batch.
  vxFillRecordBatch(s, GetTableDescriptor()->GetFieldsDescriptor(), recordLimit, byteLimit, withBookmarks,
                    bookmarkSize, hasBlobs ? blobFields : std::vector<int>{}, source);
}

int32_t TvxServerBaseCursor::RecordInsertBatch(int32_t count, const void* records) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcRecordInsertBatch(count, records); });
}

int32_t TvxServerBaseCursor::CopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode,
                                         int32_t recordsPerTransaction) {
  return sbcFramed(true, [&] { return sbcCopyRecords(destination, blobCopyMode, recordsPerTransaction, true); });
}

int32_t TvxServerBaseCursor::CopyRecordsEx(TvxAbstractCursor* destination, uint8_t blobCopyMode,
                                           int32_t recordsPerTransaction, bool flag) {
  return sbcFramed(true, [&] { return sbcCopyRecords(destination, blobCopyMode, recordsPerTransaction, flag); });
}

int32_t TvxServerBaseCursor::DeleteRecords() {
  return sbcFramed(true, [&] { return sbcDeleteRecords(); });
}

// ---- BLOBs -----------------------------------------------------------------------------------------

int32_t TvxServerBaseCursor::BlobCreate(int32_t field, uint64_t& blobNumber) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcBlobCreate(field, blobNumber); });
}

int32_t TvxServerBaseCursor::BlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcBlobLinkCreate(field, fileName, blobNumber); });
}

int32_t TvxServerBaseCursor::BlobDelete(int32_t field, uint64_t blobNumber) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcBlobDelete(field, blobNumber); });
}

int32_t TvxServerBaseCursor::BlobFree(int32_t field, uint64_t blobNumber) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcBlobFree(field, blobNumber); });
}

int32_t TvxServerBaseCursor::BlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                      TvxStream* stream, bool flag) {
  return sbcFramed(true, [&] { return sbcBlobRead(field, position, blobNumber, count, stream, flag); });
}

int32_t TvxServerBaseCursor::BlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                       const void* data) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcBlobWrite(field, position, blobNumber, count, data); });
}

int32_t TvxServerBaseCursor::BlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcBlobTruncate(field, newLength, blobNumber); });
}

int32_t TvxServerBaseCursor::BlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool flag) {
  return sbcFramed(true, [&] { return sbcBlobGetLength(field, length, blobNumber, flag); });
}

int32_t TvxServerBaseCursor::BlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) {
  return sbcFramed(true, [&] { return sbcBlobQueryCache(field, cached, blobNumber); });
}

void TvxServerBaseCursor::GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) {
  TvxBaseTableDescriptor* t = GetTableDescriptor();
  TvxFieldsDescriptor* fields = t ? t->GetFieldsDescriptor() : nullptr;
  if (!fields) throw EvxServerException::CreateCodeFmt(9999, "Index out of bounds: %d", static_cast<int>(index));
  if (index >= 0 && index < fields->Count() && IsBlobType(fields->GetField(index)->GetFieldType())) {
    BlobFieldAsVariant(this, fields, record, index, value);
    return;
  }
  // The field descriptor's conversion (and its range check).
  fields->GetFieldAsVariant(record, index, value);
}

// ---- streams, locks, clones, counts ----------------------------------------------------------------

int32_t TvxServerBaseCursor::StreamGetNames(vxos::TStringList& list) {
  return sbcFramed(true, [&] { return sbcStreamGetNames(list); });
}

int32_t TvxServerBaseCursor::StreamRead(const std::string& streamName, TvxStream* stream) {
  return sbcFramed(true, [&] { return sbcStreamRead(streamName, stream); });
}

int32_t TvxServerBaseCursor::StreamWrite(const std::string& streamName, TvxStream* stream) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcStreamWrite(streamName, stream); });
}

int32_t TvxServerBaseCursor::StreamDelete(const std::string& streamName) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcStreamDelete(streamName); });
}

int32_t TvxServerBaseCursor::IsTableLocked(uint8_t lockType, bool& locked) {
  locked = false;
  return sbcFramed(true, [&] {
    locked = sbcIsTableLocked(lockType);
    return 0;
  });
}

int32_t TvxServerBaseCursor::TableLockAcquire(uint8_t lockType) {
  return sbcFramed(true, [&] { return sbcTableLockAcquire(lockType); });
}

int32_t TvxServerBaseCursor::TableLockRelease(uint8_t lockType, bool all) {
  return sbcFramed(true, [&] { return sbcTableLockRelease(lockType, all); });
}

int32_t TvxServerBaseCursor::CursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor) {
  cursor = nullptr;
  return sbcFramed(true, [&] { return sbcCursorClone(openMode, cursor, false); });
}

int32_t TvxServerBaseCursor::SetTablePassword(const std::string& newPassword) {
  if (int32_t r = sbcReadOnlyCheck()) return r;
  return sbcFramed(true, [&] { return sbcSetTablePassword(newPassword); });
}

int32_t TvxServerBaseCursor::GetRecordCount(uint32_t& count) {
  return sbcFramed(true, [&] { return sbcGetRecordCountEx(4, count, false); });
}

int32_t TvxServerBaseCursor::GetRecordCountEx(uint8_t mode, uint32_t& count) {
  return sbcFramed(true, [&] { return sbcGetRecordCountEx(mode, count, false); });
}

int32_t TvxServerBaseCursor::GetRecordCountAsync(TvxAbstractTaskInfo*& task) { return GetRecordCountAsyncEx(4, task); }
