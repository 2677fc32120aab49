// The server table cursor: the local engine's cursor on one stored table.
#include "vxsrServerTableCursor.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "vxllStreams.h"
#include "vxllSync.h"
#include "vxllThreads.h"
#include "vxosClock.h"
#include "vxosSync.h"
#include "vxsrBlobEngineBase.h"
#include "vxsrBlobHandlerCaching.h"
#include "vxsrBlobKeeper.h"
#include "vxsrBlobLinkHandler.h"
#include "vxsrTemporaryCursor.h"
#include "vxsrBytes.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerTasks.h"
#include "vxsrServerTransactions.h"
#include "vxsrSortEngineBase.h"
#include "vxsrTimeoutHandling.h"

std::function<TvxBaseBlobHandler*(TvxServerTableCursor*, bool)> vxTableCursorBlobHandlerFactory;

namespace {
int32_t Fail(int32_t code, const std::string& text = {}) { return EvxBaseException::SetPendingError(code, text); }

// A code answered by an extender or engine that may carry its own reason
// (a referential-integrity violation text): kept when it is pending.
int32_t FailKeepingReason(int32_t code) {
  if (EvxBaseException::GetPendingError().first == code) return code;
  return Fail(code);
}

bool Active(TvxBaseFilterEngine* f) { return f && f->GetActive(); }
// The largest batch read block by block (TC10); larger ones go record by record.
constexpr size_t vxBlockBatchBytes = size_t{16} << 20;

// Cursor numbers in use (TC4): handed out from a running counter, skipping
// numbers still held by a live cursor after the counter wrapped.
std::mutex gNumberLock;
std::set<uint32_t> gNumbers;
uint32_t gNextNumber = 1;

uint32_t TakeCursorNumber() {
  std::lock_guard<std::mutex> g(gNumberLock);
  for (;;) {
    const uint32_t n = gNextNumber++;
    if (n == 0) continue;
    if (gNumbers.insert(n).second) return n;
  }
}

void GiveBackCursorNumber(uint32_t n) {
  std::lock_guard<std::mutex> g(gNumberLock);
  gNumbers.erase(n);
}

bool IsLockConflict(TvxLockResult r) { return r != lrGrantedNew && r != lrGrantedExisting; }

}  // namespace

// ==== construction ===============================================================================

TvxServerTableCursor::TvxServerTableCursor(TvxAbstractDatabase* database, TvxServerBaseTable* table, uint32_t timeout,
                                           TvxServerOpenMode openMode, TvxServerShareMode shareMode, bool cachingBlobs)
    : TvxServerBaseCursor(database, timeout, openMode),
      table_(table),
      shareMode_(shareMode),
      cursorNumber_(TakeCursorNumber()),
      lockKey_(static_cast<int64_t>((uint64_t{2147483647} << 32) | cursorNumber_)),  // TC4
      cachingBlobs_(cachingBlobs) {
  record_.assign(static_cast<size_t>(table_->GetRecordLength() > 0 ? table_->GetRecordLength() : 1), 0);
}

// ==== the BLOB handler's site ====================================================================

// The table's BLOB engine in the cursor's current transaction; BLOBs that
// link to another table are measured and read through the keeper the
// table holds for that table's links (a result table's, 470 of
// vxsrServerTable.h), else through the database's BLOB link handler.
// Every change of a BLOB first lets the keepers of results that link to
// it copy it (K3 of vxsrBlobKeeper.h).
class TvxServerBlobSite final : public IvxBlobHandlerSite {
 public:
  explicit TvxServerBlobSite(TvxServerTableCursor* cursor) : cursor_(cursor) {}

  uint64_t bsBlobCreate() override {
    uint64_t n = 0;
    Engine()->BlobCreate(Transaction(), n);
    return n;
  }
  uint64_t bsBlobLinkCreate(const std::string& fileName) override {
    uint64_t n = 0;
    Engine()->BlobLinkCreate(Transaction(), fileName, n);
    return n;
  }
  uint64_t bsBlobTableLinkCreate(const std::string& tableName, uint64_t linkedBlob) override {
    uint64_t n = 0;
    Engine()->BlobTableLinkCreate(Transaction(), tableName, n, linkedBlob);
    return n;
  }
  void bsBlobDelete(uint64_t blob) override {
    BeforeChange(blob);
    Engine()->BlobDelete(Transaction(), blob);
  }
  bool bsBlobFree(uint64_t blob) override {
    BeforeChange(blob, true);
    return Engine()->BlobFree(Transaction(), blob);
  }
  int32_t bsBlobGetLength(uint64_t blob, uint32_t& length) override {
    int32_t n = 0;
    const int32_t r = Engine()->BlobGetLength(Transaction(), n, &LinkLength, this, blob);
    length = r == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
    return r;
  }
  int32_t bsBlobRead(uint64_t blob, uint32_t offset, uint32_t count, TvxStream* stream) override {
    if (!stream || count > static_cast<uint32_t>(INT32_MAX)) return vxec::InvalidParameter;
    return Engine()->BlobRead(Transaction(), offset, *stream, &LinkRead, this, static_cast<int32_t>(count), blob);
  }
  bool bsBlobGetFileLink(uint64_t blob, std::string& fileName) override {
    return Engine()->BlobGetFileLink(Transaction(), fileName, blob);
  }
  void bsBlobTruncate(uint64_t blob, uint32_t length) override {
    BeforeChange(blob);
    Engine()->BlobTruncate(Transaction(), length, blob);
  }
  void bsBlobWrite(uint64_t blob, uint32_t offset, uint32_t count, const void* data) override {
    if (count > static_cast<uint32_t>(INT32_MAX)) throw EvxServerEngineException::CreateCode(vxec::InvalidParameter);
    BeforeChange(blob);
    Engine()->BlobWrite(Transaction(), offset, data, static_cast<int32_t>(count), blob);
  }
  void bsMarkTransactionCorrupt() override {
    if (TvxServerTransContext* context = cursor_->GetTransContext())
      if (TvxServerTransaction* t = context->GetTransaction()) t->btMarkCorrupt();
  }

 private:
  TvxBaseBlobEngine* Engine() const { return cursor_->table_->GetBlobEngine(); }
  TvxBaseTransaction* Transaction() const { return cursor_->tcReadTransaction(); }
  // K3 of vxsrBlobKeeper.h, before the engine changes the BLOB.
  void BeforeChange(uint64_t blob, bool ifEmpty = false) {
    cursor_->table_->GetRoot()->srtBeforeBlobChange(cursor_->table_, blob, ifEmpty);
  }
  TvxBlobLinkHandler* LinkHandler() const {
    auto* database = dynamic_cast<TvxServerDatabase*>(cursor_->GetDatabase());
    return database ? database->GetBlobLinkHandler() : nullptr;
  }
  // The keeper of this table's links to `tableName` (470), if any.
  TvxIntfPtr<TvxBlobKeeper> Keeper(const std::string& tableName) const {
    TvxServerRootTable* root = cursor_->table_->GetRoot();
    return root->srtHasLinkKeepers() ? root->srtLinkKeeper(tableName) : TvxIntfPtr<TvxBlobKeeper>();
  }
  static int32_t LinkLength(void* data, const std::string& tableName, int32_t* length, uint32_t low, uint32_t high) {
    *length = 0;
    auto* site = static_cast<TvxServerBlobSite*>(data);
    const uint64_t blob = static_cast<uint64_t>(high) << 32 | low;
    int64_t n = 0;
    int32_t r = 0;
    if (TvxIntfPtr<TvxBlobKeeper> keeper = site->Keeper(tableName)) {
      r = keeper->bkGetLength(blob, n);
    } else {
      TvxBlobLinkHandler* handler = site->LinkHandler();
      if (!handler) return vxec::CapabilityNotSupported;
      r = handler->blhBlobGetLength(tableName, blob, n);
    }
    if (r == 0) *length = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    return r;
  }
  static int32_t LinkRead(void* data, const std::string& tableName, int32_t offset, TvxStream* stream, int32_t count,
                          uint32_t low, uint32_t high) {
    if (count <= 0) return 0;
    auto* site = static_cast<TvxServerBlobSite*>(data);
    const uint64_t blob = static_cast<uint64_t>(high) << 32 | low;
    if (TvxIntfPtr<TvxBlobKeeper> keeper = site->Keeper(tableName)) return keeper->bkRead(blob, offset, count, *stream);
    TvxBlobLinkHandler* handler = site->LinkHandler();
    if (!handler) return vxec::CapabilityNotSupported;
    std::vector<uint8_t> buffer(static_cast<size_t>(count));
    int32_t read = 0;
    const int32_t r = handler->blhBlobRead(tableName, blob, offset, count, buffer.data(), read);
    if (r == 0 && read > 0) stream->Write(buffer.data(), read);
    return r;
  }

  TvxServerTableCursor* cursor_;
};

void TvxServerTableCursor::AfterConstruction() {
  // Every table has a record engine (tables without disk files on their
  // in-memory files, R8 of vxsrServerTable.h); a dictionary without one
  // cannot carry a cursor.
  if (!table_->GetRecordEngine())
    throw EvxServerEngineException::CreateCodeMsg(vxec::CapabilityNotSupported, "The table has no record engine");
  if (table_->GetBlobEngine() && table_->GetHasBlobFields()) {
    if (vxTableCursorBlobHandlerFactory) {
      blobs_ = vxTableCursorBlobHandlerFactory(this, cachingBlobs_);
    } else {
      // The pass-through handler, or the caching one for clients that ask
      // for it (its states live in a temporary table of the cursor's
      // database); the engine's temporary tables always pass through.
      const bool caching = cachingBlobs_ && __atomic_load_n(&vxCreateTemporaryCursorHook, __ATOMIC_ACQUIRE);
      blobSite_ = std::make_unique<TvxServerBlobSite>(this);
      blobs_ = vxCreateBlobHandler(this, table_->GetFieldsDescriptor(), blobSite_.get(), true,
                                   caching ? vxCachingBlobHandlerClientVersion : 0,
                                   table_->GetRoot()->GetKind() == 3);
    }
  }
  if (TvxBaseFulltextTableEngine* fulltext = table_->GetFulltextEngine())
    fulltext_.reset(TvxBaseFulltextCursorEngine::CreateFor(fulltext, this));
  refIntegrity_.reset(TvxBaseRefIntegrityEngine::CreateForTable(table_->GetTableDescriptor(), this));
  tcRegisterWithTable();
  if (int32_t r = sbcSwitchToIndex("", 0, false))
    throw EvxServerEngineException::CreateCode(r);
  TvxServerBaseCursor::AfterConstruction();
}

TvxServerTableCursor* TvxServerTableCursor::CreateTemporary(TvxServerDatabase* database, uint32_t timeout,
                                                            TvxDataDictionary* dictionary, bool resettable) {
  TvxServerFolder* folder = database->GetFolder();
  TvxServerRootTable* table = nullptr;
  {
    TvxPadlockGuard g(folder->GetTableLock());
    TvxFilesDescriptor* files = dictionary->GetFilesDescriptor();
    for (int i = 0; i < files->Count(); ++i) files->GetFile(i)->SetBlockSize(0);
    const int32_t r = folder->sfCreateRootTable("", "", table, TvxTableScope{3}, dictionary, 0);
    if (r != 0) throw EvxServerEngineException::CreateCode(r);
    if (resettable) {
      try {
        table->srtKeepPristine();  // R13
      } catch (...) {
        table->Free();
        throw;
      }
    }
  }
  return tcOpenTemporary(database, timeout, table);
}

TvxServerTableCursor* TvxServerTableCursor::tcOpenTemporary(TvxServerDatabase* database, uint32_t timeout,
                                                            TvxServerRootTable* table) {
  TvxServerFolder* folder = database->GetFolder();
  TvxServerTableCursor* cursor = nullptr;
  // The table stays while its cursor is made: a cursor whose making fails
  // unregisters and frees an inactive table, which is freed here instead.
  table->srtUse();
  try {
    cursor =
        vxNewServerObject<TvxServerTableCursor>(database, static_cast<TvxServerBaseTable*>(table), timeout,
                                                TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, false);
  } catch (...) {
    TvxPadlockGuard g(folder->GetTableLock());
    table->srtRelease();
    if (table->srtCanClose(false, false, 0)) table->Free();
    throw;
  }
  table->srtRelease();
  cursor->temporary_ = true;
  return cursor;
}

TvxServerRootTable* TvxServerTableCursor::KeepTemporary(TvxServerTableCursor* cursor) {
  TvxServerRootTable* table = cursor->GetTable()->GetRoot();
  table->srtUse();
  return table;
}

TvxServerTableCursor* TvxServerTableCursor::ReopenTemporary(TvxServerDatabase* database, uint32_t timeout,
                                                            TvxServerRootTable* table, bool emptied) {
  {
    // Under the folder's table padlock, as every test of a table's
    // inactivity: the hold is the one use left (a temporary table nobody
    // else holds drops its transaction links here).
    TvxPadlockGuard g(database->GetFolder()->GetTableLock());
    if (table->GetFolder() != database->GetFolder() || !table->srtCanClose(false, false, 1)) return nullptr;
    if (emptied && !table->srtResetToPristine()) return nullptr;  // R13
  }
  return tcOpenTemporary(database, timeout, table);
}

void TvxServerTableCursor::ReleaseTemporary(TvxServerRootTable* table) {
  TvxPadlockGuard g(table->GetFolder()->GetTableLock());
  table->srtRelease();
  if (table->srtCanClose(false, false, 0)) table->Free();
}

// ==== held rows (TC360, TC361) ===================================================================

bool TvxServerTableCursor::tcHoldRows(const void* records, int32_t count) {
  if (held_ || count < 0 || (count > 0 && !records) || !temporary_ || !table_ || !path_ ||
      table_->GetRoot()->GetKind() != 3 || GetReadOnly() || tcHeard() || fulltext_ || GetRecordFilter() ||
      GetKeyFilter() || start_.Active || end_.Active || countTask_.load() || GetDefaultValueHandler() ||
      GetValidationsHandler() || !table_->GetBlobFields().empty() || table_->GetAutoIncField() >= 0 ||
      table_->GetRecRevField() >= 0 || table_->sbtCursorCount() != 1)
    return false;
  const size_t length = static_cast<size_t>(table_->GetRecordLength());
  if (length == 0) return false;
  auto held = std::make_unique<THeldRows>();
  held->Records.assign(static_cast<const uint8_t*>(records),
                       static_cast<const uint8_t*>(records) + length * static_cast<size_t>(count));
  held->Count = count;
  held_ = std::move(held);
  sbcSetContentHeld(true);  // TC384
  return true;
}

int32_t TvxServerTableCursor::tcSettleHeld() {
  if (!held_) return 0;
  // TC360: from here on the table holds the rows; the steps below reach it.
  const std::unique_ptr<THeldRows> held = std::move(held_);
  sbcSetContentHeld(false);
  auto store = [&]() -> int32_t {
    // (A result handed over read-only was filled before it became so.)
    return held->Count > 0 ? tcInsertBatch(held->Count, held->Records.data()) : 0;
  };
  // TC361: no transaction of the caller's takes the rows back.
  int32_t r = sbcCurrentTransaction() ? sbcWithTransientContext(store) : store();
  path_->SetToBegin();
  if (r != 0) return r;
  if (held->Position > held->Count) {
    path_->SetToEnd();
    return 0;
  }
  std::vector<uint8_t> record(static_cast<size_t>(table_->GetRecordLength()));
  for (int32_t i = 0; i < held->Position && r == 0; ++i) r = tcGetNext(0, record.data(), true);
  return r;
}

int32_t TvxServerTableCursor::sbcStoreHeldContent() { return tcSettleHeld(); }  // TC384

void TvxServerTableCursor::tcSettleHeldOrRaise() {
  if (const int32_t r = tcSettleHeld()) throw EvxServerEngineException::CreateCode(r);
}

bool TvxServerTableCursor::tcServesHeld(uint8_t lockType) const {
  return held_ && lockType == 0 && !Active(GetRecordFilter()) && !Active(GetKeyFilter()) && !start_.Active &&
         !end_.Active;
}

int32_t TvxServerTableCursor::tcHeldStep(int step, void* record) {
  THeldRows& h = *held_;
  // The codes and edges of the path's steps over a table without index.
  if (step == 0) {
    if (h.Position == 0) return Fail(vxec::AtBeginning);
    if (h.Position > h.Count) return Fail(vxec::AtEnd);
  } else if (step > 0) {
    if (h.Position > h.Count) return Fail(vxec::RecordAtEnd);
    if (++h.Position > h.Count) return Fail(vxec::RecordAtEnd);
  } else {
    if (h.Position == 0) return Fail(vxec::RecordAtBeginning);
    if (--h.Position == 0) return Fail(vxec::RecordAtBeginning);
  }
  if (record) {
    const size_t length = static_cast<size_t>(table_->GetRecordLength());
    std::memcpy(record, h.Records.data() + length * static_cast<size_t>(h.Position - 1), length);
  }
  return 0;
}

int32_t TvxServerTableCursor::SetToBegin() {
  if (!held_) return TvxServerBaseCursor::SetToBegin();
  return sbcFramedBesideHeld([&] {
    if (held_)
      held_->Position = 0;
    else
      sbcSetToBegin();
    return 0;
  });
}

int32_t TvxServerTableCursor::SetToEnd() {
  if (!held_) return TvxServerBaseCursor::SetToEnd();
  return sbcFramedBesideHeld([&] {
    if (held_)
      held_->Position = held_->Count + 1;
    else
      sbcSetToEnd();
    return 0;
  });
}

int32_t TvxServerTableCursor::RecordGet(uint8_t lockType, void* record) {
  if (!tcServesHeld(lockType)) return TvxServerBaseCursor::RecordGet(lockType, record);
  return sbcFramedBesideHeld([&] { return tcServesHeld(lockType) ? tcHeldStep(0, record) : sbcRecordGet(lockType, record); });
}

int32_t TvxServerTableCursor::RecordGetNext(uint8_t lockType, void* record) {
  if (!tcServesHeld(lockType)) return TvxServerBaseCursor::RecordGetNext(lockType, record);
  return sbcFramedBesideHeld(
                   [&] { return tcServesHeld(lockType) ? tcHeldStep(1, record) : sbcRecordGetNext(lockType, record); });
}

int32_t TvxServerTableCursor::RecordGetPrior(uint8_t lockType, void* record) {
  if (!tcServesHeld(lockType)) return TvxServerBaseCursor::RecordGetPrior(lockType, record);
  return sbcFramedBesideHeld(
      [&] { return tcServesHeld(lockType) ? tcHeldStep(-1, record) : sbcRecordGetPrior(lockType, record); });
}

TvxAbstractCursor* TvxServerTableCursor::DetachTemporary(TvxAbstractCursor* cursor) {
  auto* source = dynamic_cast<TvxServerTableCursor*>(cursor);
  if (!source || !source->temporary_ || !source->table_) return cursor;
  TvxServerTransaction* t = source->sbcCurrentTransaction();
  if (!t) return cursor;
  bool written = false;
  TvxServerRootTable* root = source->table_->GetRoot();
  for (int32_t i = 0; i < root->GetFileCount() && !written; ++i) written = root->GetFile(i)->GetWriter() == t;
  if (!written) return cursor;
  auto* database = dynamic_cast<TvxServerDatabase*>(source->GetDatabase());
  if (!database) return cursor;
  TvxDataDictionary definition;
  definition.Assign(*source->GetDataDictionary());
  int32_t index = -1;
  if (source->GetIndexID(index) != 0) index = -1;
  TvxServerTableCursor* copy = CreateTemporary(database, source->GetTimeout(), &definition);
  int32_t r = copy->sbcUseOwnTransContext();
  if (r == 0) r = source->sbcCopyRecords(copy, 1, 0, false);
  if (r == 0 && index >= 0) r = copy->sbcSwitchToIndex("", index, false);
  if (r != 0) {
    const auto pending = EvxBaseException::GetPendingError();
    copy->Free();
    EvxBaseException::StorePendingError(pending.first, pending.second);
    throw EvxServerEngineException::CreateCode(r);
  }
  copy->sbcSetToBegin();
  source->Free();
  return copy;
}

TvxServerTableCursor::~TvxServerTableCursor() {
  destroying_ = true;
  tcForgetHeld();  // TC620, 618: before the table can let its files go
  tcStopCount();  // TC8: a running count ends before the cursor goes
  if (table_) {
    try {
      table_->GetLockContainer()->tlcReleaseAll(this);
    } catch (...) {
    }
  }
  tcFreeKeys();
  tcDropParked();
  insertSaved_.reset();
  path_.reset();
  if (blobs_) {
    blobs_->Free();
    blobs_ = nullptr;
  }
  tcUnregisterFromTable();
  tcFreeEngines();
  GiveBackCursorNumber(cursorNumber_);
}

TvxBaseBlobHandler* TvxServerTableCursor::tcBlobs() {
  if (!blobs_) blobs_ = vxNewServerObject<TvxNullBlobHandler>(this);
  return blobs_;
}

void TvxServerTableCursor::Shutdown() {
  tcForgetHeld();  // TC620
  tcStopCount();  // TC8: before the filters and owned objects go
  TvxServerBaseCursor::Shutdown();
  if (blobs_) {
    blobs_->Free();
    blobs_ = nullptr;
  }
  tcFreeEngines();
}

void TvxServerTableCursor::tcFreeEngines() {
  fulltext_.reset();
  refIntegrity_.reset();
}

int32_t TvxServerTableCursor::esoNotifyExtenders(uint8_t action, bool before, TvxNotifyArgs args) {
  if (refIntegrity_ && refIntegrity_->rieHears(action, before)) {
    int32_t r = 0;
    vxSuspendTimeouts();
    try {
      r = refIntegrity_->Notify(action, before, args);
    } catch (...) {
      r = ConvertCurrentException();
    }
    vxResumeTimeouts();
    if (r != 0) return r;
  }
  return TvxServerBaseCursor::esoNotifyExtenders(action, before, args);
}

void TvxServerTableCursor::tcFulltextChanged(const void* oldRecord, int64_t oldRefNr, const void* newRecord,
                                             int64_t newRefNr) {
  if (!fulltext_) return;
  const int32_t r = fulltext_->RecordChanged(sbcCurrentTransaction(), oldRecord, newRefNr, newRecord, oldRefNr);
  if (r != 0) throw EvxServerEngineException::CreateCode(r);
}

void TvxServerTableCursor::tcRegisterWithTable() {
  table_->sbtLinkCursor(this);
  registered_ = true;
}

void TvxServerTableCursor::tcUnregisterFromTable() {
  walk_.Forget();  // TC9: before the table may close its files
  if (path_) path_.ForKeptBlocks()->ForgetKept();  // (held rows stay held: TC384)
  // TC133: the lock container keeps no word of a cursor that left.
  if (table_ && contentState_.load(std::memory_order_acquire) != TvxTableLockContainer::kContentFree)
    table_->GetLockContainer()->tlcRecordLockRelease(this, nullptr, lockKey_);
  if (!table_ || !registered_) return;
  registered_ = false;
  if (GetDetached()) {
    table_ = nullptr;  // the table frees its cursors itself
    return;
  }
  TvxServerRootTable* root = table_->GetRoot();
  TvxServerFolder* folder = root->GetFolder();
  bool closeInactive = root->GetKind() == 3;
  if (auto* engine = folder->GetServerEngine())
    closeInactive = closeInactive || (engine->GetOptions() & vxSeo(seoCloseInactiveTables)) != 0;
  if (!closeInactive) {
    // The table stays open: the in-use count keeps the folder's passes
    // away while the cursor leaves; the table is not touched afterwards.
    root->srtUse();
    table_->sbtUnlinkCursor(this);
    root->srtRelease();
    table_ = nullptr;
    return;
  }
  // Tables are freed only under the folder's table padlock: leaving the
  // cursor list and the test of the table's inactivity happen under it
  // too, so no other thread frees the table in between (another cursor
  // leaving, a pass over inactive tables) and it is freed once.
  TvxPadlockGuard g(folder->GetTableLock());
  table_->sbtUnlinkCursor(this);
  table_ = nullptr;
  if (root->srtCanClose(false, false, 0)) {
    // 388: parked for the next open of its name when nothing can tell.
    try {
      if (folder->sfParkTable(root)) return;
    } catch (...) {
    }
    try {
      root->Free();
    } catch (...) {
    }
  }
}

// ==== table and names ===========================================================================

TvxDataDictionary* TvxServerTableCursor::GetDataDictionary() {
  return table_ ? table_->GetRoot()->GetDictionary() : nullptr;
}

TvxBaseTableDescriptor* TvxServerTableCursor::GetTableDescriptor() {
  return table_ ? table_->GetTableDescriptor() : nullptr;
}

int32_t TvxServerTableCursor::GetTableName(std::string& name) {
  name = table_ ? table_->sbtFullName() : std::string();
  return 0;
}

void TvxServerTableCursor::sbcGetRootTableName(std::string& name) {
  name = table_ ? table_->GetRoot()->GetTableName() : std::string();
}

int32_t TvxServerTableCursor::sbcRenameField(int32_t field, const std::string& newName) {
  TvxServerRootTable* root = table_->GetRoot();
  if (root->GetKind() != 3 || table_->sbtCursorCount() != 1) return TvxServerBaseCursor::sbcRenameField(field, newName);
  TvxFieldsDescriptor* fields = table_->GetFieldsDescriptor();
  if (field < 0 || field >= fields->Count()) return Fail(vxec::InvalidDescriptorNumber);
  if (fields->GetFieldFromName(newName) >= 0) return Fail(vxec::NameNotUnique);
  TvxServerDataDict* dictionary = root->GetDictionary();
  try {
    dictionary->sddBeginChange();
    fields->GetField(field)->SetName(newName);
  } catch (...) {
    dictionary->sddEndChange();
    return ConvertCurrentException();
  }
  dictionary->sddEndChange();
  return 0;
}

void TvxServerTableCursor::sbcSetChangeCallback(TvxReleaseHandler handler) {
  TvxPadlockGuard g(table_->GetPadlock());
  TvxServerBaseCursor::sbcSetChangeCallback(std::move(handler));
}

void TvxServerTableCursor::sbcGetTablePassword(std::string& password) {
  password = table_->GetRoot()->srtGetPassword();
}

int32_t TvxServerTableCursor::sbcGetPosition() {
  if (held_) {  // TC360: where the reader stands among the held rows
    if (held_->Position == 0) return int32_t{bpBeginning};
    return held_->Position > held_->Count ? int32_t{bpEnd} : int32_t{bpOnRecord};
  }
  return path_ ? path_->GetPosition() : int32_t{bpNone};
}

TvxBaseTransaction* TvxServerTableCursor::tcReadTransaction() const { return sbcCurrentTransaction(); }

// ==== table access (TC1, TC2) ====================================================================

int32_t TvxServerTableCursor::sbcCheckTransaction() {
  TvxServerTransaction* t = sbcCurrentTransaction();
  if (t && t->IsSnapshot()) {
    // A snapshot transaction writes only where the buffer manager keeps no
    // snapshots: a table in memory without them (a temporary table).
    TvxServerRootTable* root = table_->GetRoot();
    TvxBaseFile* main = root->GetFileCount() > 0 ? root->GetFile(0) : nullptr;
    if (!main || (main->GetFlags() & 3) != vxFileInMemory) return Fail(vxec::TableReadOnly);
  }
  return TvxServerBaseCursor::sbcCheckTransaction();
}

[[gnu::hot]] int32_t TvxServerTableCursor::sbcBeginAccess(bool write, bool noWait) {
  if (held_) {  // TC384: no access to the table while rows are held
    if (const int32_t r = tcSettleHeld()) return r;
  }
  TvxServerTransaction* t = sbcCurrentTransaction();
  if (!t) {
    if (write) return Fail(vxec::NoUserTransaction);
    if (accessDepth_ == 0 && shareMode_ != TvxServerShareMode::Exclusive) {
      table_->GetRoot()->GetCommitPortal().BeginRead();  // TC1
      portalHeld_ = true;
    }
    ++accessDepth_;
    return 0;
  }
  if (int32_t r = tcLinkAccess(write, noWait, t)) return r;
  if (write) table_->GetRoot()->srtNoteChange();  // R110 of vxsrServerTable.h: before the write
  ++accessDepth_;
  return 0;
}

[[gnu::hot]] void TvxServerTableCursor::sbcEndAccess() {
  if (accessDepth_ > 0 && --accessDepth_ == 0 && portalHeld_) {
    portalHeld_ = false;
    table_->GetRoot()->GetCommitPortal().EndRead();  // TC1
  }
}

bool TvxServerTableCursor::tcWrittenBy(TvxServerTransaction* t) {
  if (!t) return false;
  // TC321: the link found under this stamp is t's link of the table.
  if (linkOf_ == t && linkStamp_ == t->tsLinkStamp() && linkGrant_ == 2) return true;
  TvxServerRootTable* root = GetRootTable();
  return root && root->srtWrittenBy(t);
}

int32_t TvxServerTableCursor::tcLinkAccess(bool write, bool noWait, TvxServerTransaction* t) {
  if (int32_t r = t->btCheckState()) return Fail(r);
  // TC321: a grant seen since the transaction's links last changed.
  if (linkOf_ == t && linkStamp_ == t->tsLinkStamp() && linkGrant_ > (write ? 1 : 0)) return 0;
  TvxServerRootTable* root = table_->GetRoot();
  TvxLockFailureReason* reason = GetLockFailureReason();
  using TLink = TvxServerTransactionLevelTableLink;
  TLink* created = nullptr;
  uint8_t state = TLink::StateFailed;
  {
    // Link states change under the table's lock-queue padlock (another
    // session's commit grants waiting links): read them only under it.
    TvxPadlockGuard g(root->GetLockQueueLock());
    if (linkOf_ != t || linkStamp_ != t->tsLinkStamp()) {
      linkFound_ = t->tsFindLink(root->srtLinkKey());  // TC2; 284 of vxsrServerTable.h: read under the padlock
      linkOf_ = t;
      linkStamp_ = t->tsLinkStamp();
    }
    TLink* link = linkFound_;
    const bool granted = link && link->GetState() == TLink::StateGranted;
    linkGrant_ = !granted ? 0 : link->GetExclusive() ? 2 : 1;  // TC321
    if (granted && (!write || link->GetExclusive())) return 0;
    if (link && write && link->GetSnapshot()) return Fail(vxec::TableReadOnly);
    if (link && write && link->GetState() == TLink::StateGranted) {
      // An upgrade: a second pending conversion on the table is a deadlock.
      TLink* pending = root->srtPendingUpgrade();
      if (pending && pending != link && pending->GetConvertedFrom() != link) {
        t->tsRollbackToLevel(link->GetLevel());
        return Fail(vxec::Deadlock);
      }
      reason->Clear();
      created = new TLink(link->GetLevel(), root, true, link, reason);
    } else if (!link) {
      reason->Clear();
      created = new TLink(t->GetCurrentLevel(), root, write, nullptr, reason);
    } else {
      created = link;  // a link still waiting for its grant
    }
    state = created->GetState();
    if (state != TLink::StateGranted && state != TLink::StateFailed && !noWait) created->ttlEnsureEvent();
  }
  int32_t r = 0;
  if (state == TLink::StateFailed) {
    r = vxec::LockTimeout;
  } else if (state != TLink::StateGranted) {
    const int32_t w = noWait ? vxec::LockTimeout : created->ttlWaitForGrant();
    TvxPadlockGuard g(root->GetLockQueueLock());
    r = created->GetState() == TLink::StateGranted ? 0 : w == vxec::Deadlock ? w : vxec::LockTimeout;
  }
  if (r != 0) {
    {
      TvxPadlockGuard g(root->GetLockQueueLock());
      delete created;
      root->srtProcessWaiting();
    }
    if (r == vxec::Deadlock) return sbcDeadlocked();
    return sbcLockFailed(r);
  }
  reason->Clear();
  {
    // TC470, TC321: the link this access goes on under, with the stamp the
    // new link left.
    TvxPadlockGuard g(root->GetLockQueueLock());
    linkFound_ = t->tsFindLink(root->srtLinkKey());
    linkOf_ = t;
    linkStamp_ = t->tsLinkStamp();
    const bool granted = linkFound_ && linkFound_->GetState() == TLink::StateGranted;
    linkGrant_ = !granted ? 0 : linkFound_->GetExclusive() ? 2 : 1;
  }
  return 0;
}

bool TvxServerTableCursor::tcLastReadKeepable() const {
  TvxServerTransaction* t = sbcCurrentTransaction();
  // TC470: a shared grant seen under the stamp that still holds (TC321).
  return t && !t->IsSnapshot() && linkOf_ == t && linkStamp_ == t->tsLinkStamp() && linkGrant_ == 1 && table_ &&
         table_->GetRoot()->GetKind() != 3;
}

// ==== index switching and keys (TC6) ==============================================================

void TvxServerTableCursor::tcFreeKeys() {
  if (!index_) return;
  TvxBaseKeyEngine* k = index_->GetKeyEngine();
  if (searchKey_) k->FreeKey(searchKey_);
  if (start_.Key) k->FreeKey(start_.Key);
  if (end_.Key) k->FreeKey(end_.Key);
  searchKey_ = start_.Key = end_.Key = nullptr;
}

void TvxServerTableCursor::tcAllocKeys() {
  start_ = TvxRangeBound{};
  end_ = TvxRangeBound{};
  if (!index_) return;
  TvxBaseKeyEngine* k = index_->GetKeyEngine();
  searchKey_ = k->AllocKey();
  start_.Key = k->AllocKey();
  end_.Key = k->AllocKey();
}

void TvxServerTableCursor::tcDropParked() noexcept {
  probePath_ = TProbePath{};  // TC292: goes with the parked path
  if (!parked_.Held) return;
  if (parked_.Index) {
    TvxBaseKeyEngine* k = parked_.Index->GetKeyEngine();
    for (void* key : {parked_.SearchKey, parked_.StartKey, parked_.EndKey})
      if (key) k->FreeKey(key);
  }
  parked_ = TParked{};
}

int32_t TvxServerTableCursor::sbcSwitchToIndex(const std::string& indexName, int32_t indexNumber,
                                               bool keepPosition) {
  walk_.Forget();  // TC9
  TvxBaseIndicesEngine* indices = table_->GetIndicesEngine();
  TvxBaseIndexEngine* target = nullptr;
  if (indices) {
    int32_t n = indexNumber;
    if (!indexName.empty()) {
      n = indices->GetDescriptor()->GetIndexFromName(indexName);
      if (n < 0) return Fail(vxec::IndexDoesNotExist);
    }
    if (n < -1 || n >= indices->IndexCount()) return Fail(vxec::IndexDoesNotExist);
    if (n >= 0) target = indices->Index(n);
  } else if (!indexName.empty() || (indexNumber != -1 && indexNumber != 0)) {
    return Fail(vxec::IndexDoesNotExist);
  }
  int64_t ref = 0;
  if (keepPosition) {
    const int32_t r = sbcRecordGet(0, tcBuffer());
    if (r != 0) return (r >= 10240 && r <= 10495) ? r : Fail(vxec::RecordNoCurrent);
    ref = path_->GetRefNr();
  }
  // TC100: a switch back to the index left last takes its path and key
  // buffers up again.
  TParked taken;
  if (!keepPosition && parked_.Held && parked_.Index == target && parked_.Path) std::swap(taken, parked_);
  std::unique_ptr<TvxBaseIndexPath> path =
      taken.Held ? std::move(taken.Path)
                 : (target ? target->CreatePath() : std::make_unique<TvxBaseIndexPath>(nullptr));
  if (keepPosition) {
    const int32_t r = path->SetToRecord(tcBuffer(), ref);
    if (r == 1) return Fail(vxec::RecordNoCurrent);
    if (r != 0) return Fail(r);
    if (target) {
      if (int32_t a = sbcBeginAccess(false, false)) return a;
      try {
        target->RefreshPath(tcReadTransaction(), path.get());
      } catch (...) {
        sbcEndAccess();
        throw;
      }
      sbcEndAccess();
      if (int32_t p = path->CheckPosition()) return Fail(p);
    }
  } else {
    path->SetToBegin();
  }
  if (path_) {
    // The filters keep their engines; their state starts anew.
  }
  // TC100: the path and buffers left are parked (with the blocks its
  // searches keep, TC9) in place of what was parked before.
  tcDropParked();
  if (path_) {
    parked_.Held = true;
    parked_.Index = index_;
    parked_.Path = path_.Take();
    parked_.SearchKey = searchKey_;
    parked_.StartKey = start_.Key;
    parked_.EndKey = end_.Key;
    searchKey_ = start_.Key = end_.Key = nullptr;
  } else {
    tcFreeKeys();
  }
  index_ = target;
  // The saved path of an insert follows the new path's engine; one an
  // insert of this cursor still holds goes when that insert ends.
  if (insertSavedBusy_)
    insertSavedStale_ = true;
  else
    insertSaved_.reset();
  path_ = std::move(path);
  if (taken.Held) {
    start_ = TvxRangeBound{};
    end_ = TvxRangeBound{};
    searchKey_ = taken.SearchKey;
    start_.Key = taken.StartKey;
    end_.Key = taken.EndKey;
  } else {
    tcAllocKeys();
  }
  return 0;
}

int32_t TvxServerTableCursor::sbcGetIndexID(int32_t& indexNumber) {
  indexNumber = index_ ? index_->GetIndexNumber() : -1;
  return 0;
}

int32_t TvxServerTableCursor::tcBuildKey(const void* data, bool dataIsKey, void* key, bool ignoreFilter) {
  TvxBaseKeyEngine* k = index_->GetKeyEngine();
  if (dataIsKey) {
    k->CopyKey(data, key);
    return 0;
  }
  return k->BuildKey(data, key, 0, ignoreFilter);
}

IvxFieldsSource* TvxServerTableCursor::sbcGetKeyFieldsSource() { return new TvxKeyFieldsSource(this); }

// ==== ranges ========================================================================================

int32_t TvxServerTableCursor::tcSearchPartialLength(int32_t partialLength) {
  // A caller's partial length "the length of the value searched for"
  // (0x7FFFFFFE: the first value's) is turned into the second value's
  // (0x7FFFFFFD), as key searches compare the index entry first and the
  // search key second; otherwise a prefix never matched a longer entry.
  return partialLength == 0x7FFFFFFE ? 0x7FFFFFFD : partialLength;
}

int32_t TvxServerTableCursor::tcCheckKeyInRange(const void* key) {
  if (!index_) return 0;
  TvxBaseKeyEngine* k = index_->GetKeyEngine();
  if (start_.Active) {
    const int8_t c = k->CompareKeys(start_.Key, key, start_.FieldCount, start_.PartialLength);
    if (c > 0 || (c == 0 && start_.Exclusive)) return -1;
  }
  if (end_.Active) {
    const int8_t c = k->CompareKeys(end_.Key, key, end_.FieldCount, end_.PartialLength);
    if (c < 0 || (c == 0 && end_.Exclusive)) return 1;
  }
  return 0;
}

int32_t TvxServerTableCursor::tcCheckRecordInRange(const void* record, bool& outside) {
  outside = false;
  if (!index_) return 0;
  const int32_t r = index_->GetKeyEngine()->BuildKey(record, searchKey_, 0, false);
  if (r != 0) return r;
  outside = tcCheckKeyInRange(searchKey_) != 0;
  return 0;
}

bool TvxServerTableCursor::tcPassesKeyFilter(const void* record, int64_t refNr) {
  if (!index_ || !Active(GetKeyFilter())) return true;
  TvxBaseKeyEngine* k = index_->GetKeyEngine();
  void* key = k->AllocKey();
  bool passes = false;
  try {
    if (k->BuildKey(record, key, refNr, false) == 0) passes = GetKeyFilter()->MatchRecord(key);
  } catch (...) {
    k->FreeKey(key);
    throw;
  }
  k->FreeKey(key);
  return passes;
}

void TvxServerTableCursor::tcRangeCorrection() {
  if (!index_ || !path_->GetKeyValid()) return;
  const uint8_t pos = path_->GetPosition();
  if (pos < bpGapBefore || pos > bpOnRecord) return;
  const int32_t c = tcCheckKeyInRange(path_->GetKey());
  if (c < 0)
    path_->SetToBegin();
  else if (c > 0)
    path_->SetToEnd();
}

void TvxServerTableCursor::sbcResetRange() {
  start_.Active = false;
  end_.Active = false;
}

int32_t TvxServerTableCursor::sbcSetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsKey,
                                          const void* startKey, bool startInclusive, int32_t endFieldCount,
                                          int32_t endPartialLength, bool endIsKey, const void* endKey,
                                          bool endInclusive) {
  if (!index_) return Fail(vxec::NoAssociatedIndex);
  sbcResetRange();
  auto setBound = [&](TvxRangeBound& b, int32_t fields, int32_t partial, bool isKey, const void* data,
                      bool inclusive) -> int32_t {
    b.Active = data != nullptr;
    if (data && &b == &end_ && data == startKey && isKey == startIsKey && start_.Active && b.Key && start_.Key) {
      // The end from the start's very data: the same key (an equality's range).
      index_->GetKeyEngine()->CopyKey(start_.Key, b.Key);
    } else if (data) {
      const int32_t r = tcBuildKey(data, isKey, b.Key, true);
      if (r != 0 && r != 1) return r;
    }
    b.FieldCount = fields;
    b.PartialLength = partial;
    b.Exclusive = !inclusive;
    return 0;
  };
  int32_t r = 0;
  try {
    r = setBound(start_, startFieldCount, startPartialLength, startIsKey, startKey, startInclusive);
    if (r == 0) r = setBound(end_, endFieldCount, endPartialLength, endIsKey, endKey, endInclusive);
  } catch (...) {
    sbcResetRange();
    throw;
  }
  if (r != 0) {
    sbcResetRange();
    return Fail(r);
  }
  path_->SetToBegin();
  return 0;
}

// ==== keys found by the probe (TC132) ================================================================

namespace {
// The bytes of a key after its whole 8-byte words (fewer than 8), as one
// little-endian number; the last four read at once.
uint64_t KeyTail(const uint8_t* at, size_t length) {
  uint64_t tail = 0;
  size_t j = length;
  if (length >= 4) {
    j = length - 4;
    tail = vxsr::GetU32(at + j);
  }
  while (j-- > 0) tail = (tail << 8) | at[j];
  return tail;
}

// Do the `length` bytes at `a` and `b` agree? (Keys are short: words
// compared in line, no call.)
bool SameKey(const uint8_t* a, const uint8_t* b, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8)
    if (vxsr::GetU64(a + i) != vxsr::GetU64(b + i)) return false;
  if (i + 4 <= length) {
    if (vxsr::GetU32(a + i) != vxsr::GetU32(b + i)) return false;
    i += 4;
  }
  for (; i < length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

size_t TvxProbeMemo::pmHash(const uint8_t* key) const {
  const auto length = static_cast<size_t>(context_.KeyLength);
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    h = (h ^ vxsr::GetU64(key + i)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h = (h ^ KeyTail(key + i, length - i)) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

bool TvxProbeMemo::pmHolds(const TContext& context, const uint8_t* key) const {
  if (!valid_ || count_ == 0 || !(context == context_)) return false;
  const auto length = static_cast<size_t>(context_.KeyLength);
  for (size_t i = pmHash(key) & mask_;; i = (i + 1) & mask_) {
    if (tags_[i] != generation_) return false;
    if (SameKey(keys_.data() + i * length, key, length)) return true;
  }
}

void TvxProbeMemo::pmReset(const TContext& context) {
  if (!(context.KeyLength == context_.KeyLength)) {
    tags_.clear();
    keys_.clear();
    mask_ = 0;
  }
  context_ = context;
  valid_ = true;
  count_ = 0;
  if (++generation_ == 0) {  // the tags wrapped: every slot counts as free again
    std::fill(tags_.begin(), tags_.end(), 0);
    generation_ = 1;
  }
}

void TvxProbeMemo::pmPlace(const uint8_t* key) {
  const auto length = static_cast<size_t>(context_.KeyLength);
  size_t i = pmHash(key) & mask_;
  while (tags_[i] == generation_) i = (i + 1) & mask_;
  tags_[i] = generation_;
  std::memcpy(keys_.data() + i * length, key, length);
  ++count_;
}

void TvxProbeMemo::pmAdd(const TContext& context, const uint8_t* key) {
  if (context.KeyLength <= 0) return;
  if (!valid_ || !(context == context_)) pmReset(context);
  const auto length = static_cast<size_t>(context_.KeyLength);
  const size_t slots = tags_.size();
  if ((count_ + 1) * 2 > slots) {
    // Grow (twice the slots, the keys placed again) while the bound
    // allows; else start again with this key alone.
    if (slots * 2 * length <= kMaxBytes || slots == 0) {
      std::vector<uint32_t> oldTags = std::move(tags_);
      std::vector<uint8_t> oldKeys = std::move(keys_);
      const uint32_t oldGeneration = generation_;
      const size_t grown = slots ? slots * 2 : 64;
      tags_.assign(grown, 0);
      keys_.assign(grown * length, 0);
      mask_ = grown - 1;
      generation_ = 1;
      count_ = 0;
      for (size_t i = 0; i < oldTags.size(); ++i)
        if (oldTags[i] == oldGeneration) pmPlace(oldKeys.data() + i * length);
    } else {
      pmReset(context);
    }
  }
  pmPlace(key);
}

bool TvxServerTableCursor::tcCanProbe() { return index_ && !Active(GetKeyFilter()) && !Active(GetRecordFilter()); }

bool TvxServerTableCursor::tcProbeContext(int32_t fieldCount, int32_t keyLength, TvxProbeMemo::TContext& context) {
  if (!index_) return false;
  const uint64_t stamp = table_->GetRoot()->srtChangeStamp();  // TC132: before anything else
  TvxServerTransaction* reader = sbcCurrentTransaction();
  if (reader && reader->btCheckState() != 0) return false;
  context = TvxProbeMemo::TContext{stamp, reader, index_, fieldCount, keyLength};
  return true;
}

int32_t TvxServerTableCursor::tcProbeKey(int32_t fieldCount, const void* record, bool& found, bool keep) {
  found = false;
  return sbcFramed(true, [&]() -> int32_t {
    if (!index_) return Fail(vxec::NoAssociatedIndex);
    const int32_t b = tcBuildKey(record, false, searchKey_, true);
    if (b != 0 && b != 1) return Fail(b);
    // TC132: the stamp read before the table is looked at (R110).
    TvxServerTransaction* reader = sbcCurrentTransaction();
    const TvxProbeMemo::TContext context{table_->GetRoot()->srtChangeStamp(), reader, index_, fieldCount,
                                         index_->GetKeyEngine()->GetKeyLength()};
    const auto* key = static_cast<const uint8_t*>(searchKey_);
    if (probeMemo_.pmHolds(context, key) && (!reader || reader->btCheckState() == 0)) {
      found = true;
      path_->SetToBegin();
      return 0;
    }
    if (int32_t r = sbcBeginAccess(false, false)) return r;
    try {
      // The range read's seek of its start and its test of the end (tcGetNext).
      found = index_->SetToKey(tcReadTransaction(), searchKey_, nullptr, 1, path_.get(), 0, 0, fieldCount) &&
              path_->IsOnRecord() && index_->GetKeyEngine()->CompareKeys(searchKey_, path_->GetKey(), fieldCount, 0) == 0;
    } catch (...) {
      path_->SetToBegin();
      sbcEndAccess();
      throw;
    }
    path_->SetToBegin();
    sbcEndAccess();
    if (found && keep) probeMemo_.pmAdd(context, key);
    return 0;
  });
}

void TvxServerTableCursor::tcCopyRange(TvxServerTableCursor* source) {
  auto copy = [&](TvxRangeBound& to, const TvxRangeBound& from) {
    if (from.Active && to.Key && from.Key)
      index_->GetKeyEngine()->CopyKey(from.Key, to.Key);
    else if (to.Key)
      index_->GetKeyEngine()->InitKey(to.Key);
    to.FieldCount = from.FieldCount;
    to.PartialLength = from.PartialLength;
    to.Exclusive = from.Exclusive;
    to.Active = from.Active && to.Key;
  };
  if (!index_) return;
  copy(start_, source->start_);
  copy(end_, source->end_);
}

TvxIndexRange TvxServerTableCursor::tcRange(const TvxRangeBound& bound) const {
  TvxIndexRange r;
  r.Key = bound.Key;
  r.FieldCount = bound.FieldCount;
  r.PartialLength = bound.PartialLength;
  r.Exclusive = bound.Exclusive;
  r.Active = bound.Active;
  return r;
}

int32_t TvxServerTableCursor::sbcCompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsKey,
                                             const void* key1, bool key2IsKey, const void* key2, int8_t& result) {
  result = 0;
  if (!index_) return Fail(vxec::NoAssociatedIndex);
  TvxBaseKeyEngine* k = index_->GetKeyEngine();
  void* t1 = nullptr;
  void* t2 = nullptr;
  int32_t r = 0;
  try {
    if (!key1IsKey) {
      t1 = k->AllocKey();
      r = k->BuildKey(key1, t1, 0, true);
    }
    if (r == 0 && !key2IsKey) {
      t2 = k->AllocKey();
      r = k->BuildKey(key2, t2, 0, true);
    }
    if (r == 0) {
      const int8_t c = k->CompareKeys(t1 ? t1 : key1, t2 ? t2 : key2, fieldCount, partialLength);
      result = static_cast<int8_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
    }
  } catch (...) {
    if (t1) k->FreeKey(t1);
    if (t2) k->FreeKey(t2);
    throw;
  }
  if (t1) k->FreeKey(t1);
  if (t2) k->FreeKey(t2);
  return r ? Fail(r) : 0;
}

// ==== positioning =================================================================================

void TvxServerTableCursor::sbcSetToBegin() {
  if (path_) path_->SetToBegin();
}

void TvxServerTableCursor::sbcSetToEnd() {
  if (path_) path_->SetToEnd();
}

int32_t TvxServerTableCursor::sbcSetToCursor(TvxAbstractCursor* cursor) {
  auto* other = dynamic_cast<TvxServerTableCursor*>(cursor);
  if (!other) return Fail(vxec::InvalidHandle);
  if (other->table_ != table_) return Fail(vxec::CursorOfOtherTable);
  if (other->GetSession() != GetSession()) return Fail(vxec::NotSameSession);
  if (other->index_ == index_) {
    path_->Assign(*other->path_);
  } else {
    if (int32_t r = other->sbcRecordGet(0, tcBuffer())) return r;
    const int32_t r = path_->SetToRecord(tcBuffer(), other->path_->GetRefNr());
    if (r != 0 && r != 1) return Fail(r);
  }
  tcRangeCorrection();
  return 0;
}

int32_t TvxServerTableCursor::sbcGetBookmarkSize(int32_t& size) {
  size = path_->GetBookmarkSize();
  return 0;
}

int32_t TvxServerTableCursor::sbcGetBookmark(void* bookmark, int32_t size) {
  const int32_t r = path_->GetBookmark(bookmark, size);
  return r ? Fail(r) : 0;
}

int32_t TvxServerTableCursor::sbcCompareBookmarks(const void* b1, const void* b2, int32_t size, int8_t& result) {
  const int32_t r = path_->CompareBookmarks(b1, b2, size, result);
  return r ? Fail(r) : 0;
}

int32_t TvxServerTableCursor::sbcSetToBookmark(const void* bookmark, int32_t size) {
  const int32_t r = path_->SetToBookmark(bookmark, size);
  if (r != 0) return Fail(r);
  tcRangeCorrection();
  return 0;
}

int32_t TvxServerTableCursor::sbcGetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) {
  const int32_t r = path_->BookmarkToVariant(bookmark, size, value);
  return r ? Fail(r) : 0;
}

int32_t TvxServerTableCursor::sbcSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                                          bool dataIsKey, const void* key) {
  if (!index_) return Fail(vxec::NoAssociatedIndex);
  const int32_t b = tcBuildKey(key, dataIsKey, searchKey_, true);
  if (b != 0 && b != 1) return Fail(b);
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  bool found = false;
  try {
    found = index_->SetToKey(tcReadTransaction(), searchKey_, GetKeyFilter(), searchAction, path_.get(), 0,
                             tcSearchPartialLength(partialLength), fieldCount);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  const bool backwardAction = searchAction == 3 || searchAction == 4 || searchAction == 5;
  const bool exact = searchAction == 0 || searchAction == 3;
  // An exact search finds the key asked for or nothing: under a key filter
  // the index steps past an equal key the filter refuses to the next key it
  // passes, which is not the key asked for (as RecordGetForKey tests too).
  if (found && exact && path_->GetKeyValid() &&
      index_->GetKeyEngine()->CompareKeys(path_->GetKey(), searchKey_, fieldCount,
                                          tcSearchPartialLength(partialLength)) != 0)
    found = false;
  if (found) {
    tcRangeCorrection();
    if (path_->IsOnRecord()) {
      if (backwardAction)
        path_->SetToCrackAfter();
      else
        path_->SetToCrackBefore();
      return 0;
    }
    return exact ? Fail(vxec::RecordNotFound) : 0;
  }
  if (backwardAction)
    path_->SetToBegin();
  else
    path_->SetToEnd();
  return exact ? Fail(vxec::RecordNotFound) : 0;
}

// ==== reading =======================================================================================

bool TvxServerTableCursor::tcRecordFilterPasses(const void* record) {
  TvxBaseFilterEngine* f = GetRecordFilter();
  return !Active(f) || f->MatchRecord(record);
}

int32_t TvxServerTableCursor::tcRecordLock(int64_t refNr, bool wait, int32_t failCode, bool& granted) {
  granted = false;
  if (shareMode_ == TvxServerShareMode::Exclusive) return 0;  // exclusive cursors take no locks
  TvxLockFailureReason* reason = GetLockFailureReason();
  reason->Clear();
  const TvxLockResult r = table_->GetLockContainer()->tlcRecordLockAcquire(sbcCurrentTransaction(), this, reason,
                                                                          !wait, refNr);
  if (IsLockConflict(r)) return sbcLockFailed(failCode);
  reason->Clear();
  granted = r == lrGrantedNew;
  return 0;
}

bool TvxServerTableCursor::tcOwnerMayChange(int64_t refNr) {
  // TC320: a shared cursor that no referential-integrity or full-text
  // engine and no extender watches (whose work inside the change could
  // reach the record through another cursor of the session, or ask its
  // lock), of a transaction that owns the table (L320).
  if (shareMode_ == TvxServerShareMode::Exclusive || refIntegrity_ || fulltext_ || esoMayHaveExtenders()) return false;
  return table_->GetLockContainer()->tlcOwnerMayChange(sbcCurrentTransaction(), this, refNr);
}

int32_t TvxServerTableCursor::sbcRecordGet(uint8_t lockType, void* record) {
  bool granted = false;
  if (lockType != 0) {
    if (int32_t p = path_->CheckPosition()) return Fail(p);
    if (int32_t r = tcRecordLock(path_->GetRefNr(), true, vxec::RecordLockedByOther, granted)) return r;
  }
  auto release = [&] {
    if (granted) table_->GetLockContainer()->tlcRecordLockRelease(this, nullptr, path_->GetRefNr());  // TC5
  };
  int32_t r = sbcBeginAccess(false, false);
  if (r != 0) {
    release();
    return r;
  }
  try {
    TvxBaseTransaction* t = tcReadTransaction();
    if (index_) index_->RefreshPath(t, path_.get());
    r = path_->CheckPosition();
    if (r == 0 && Active(GetKeyFilter()) && (!path_->GetKeyValid() || !GetKeyFilter()->MatchRecord(path_->GetKey())))
      r = vxec::RecordNoCurrent;
    void* buffer = record;
    if (r == 0 && !buffer && Active(GetRecordFilter())) buffer = tcBuffer();
    if (r == 0 && buffer) {
      table_->GetRecordEngine()->RecordGet(t, static_cast<uint8_t*>(buffer), static_cast<uint64_t>(path_->GetRefNr()));
      if (!tcRecordFilterPasses(buffer)) r = vxec::RecordNoCurrent;
    }
    if (r == 0)
      r = esoNotifyExtenders(vxeaRecordRead, false,
                             {static_cast<int32_t>(lockType), static_cast<const void*>(buffer), path_->GetRefNr()});
  } catch (...) {
    sbcEndAccess();
    release();
    throw;
  }
  sbcEndAccess();
  if (r != 0) {
    release();
    return Fail(r);
  }
  return 0;
}

int32_t TvxServerTableCursor::sbcRecordGetNext(uint8_t lockType, void* record) {
  return tcGetNext(lockType, record, true);
}

int32_t TvxServerTableCursor::sbcRecordGetPrior(uint8_t lockType, void* record) {
  return tcGetNext(lockType, record, false);
}

void TvxServerTableCursor::sbcFillBatch(TvxMemoryStream& s, int32_t recordLimit, int32_t byteLimit,
                                        bool withBookmarks, int32_t bookmarkSize, bool hasBlobs,
                                        const std::vector<int>& blobFields, bool forward) {
  // TC10: as many entries as the record-by-record fill would make: until
  // the batch reaches its byte limit or its record limit.
  const size_t entry = static_cast<size_t>(table_->GetRecordLength()) + 4;
  size_t limit = byteLimit > 8 ? (static_cast<size_t>(byteLimit) - 8 + entry - 1) / entry : 0;
  if (recordLimit > 0) limit = std::min(limit, static_cast<size_t>(recordLimit));
  const uint8_t pos = path_->GetPosition();
  if (!forward || withBookmarks || hasBlobs || index_ || Active(GetRecordFilter()) || refIntegrity_ ||
      esoMayHaveExtenders() || limit == 0 || limit * entry > vxBlockBatchBytes ||
      !(pos == bpBeginning || (pos == bpOnRecord && !path_->IsDeleted()))) {
    TvxServerBaseCursor::sbcFillBatch(s, recordLimit, byteLimit, withBookmarks, bookmarkSize, hasBlobs, blobFields,
                                      forward);
    return;
  }
  const size_t length = entry - 4;
  s.SetSize(static_cast<int32_t>(8 + limit * entry));
  uint8_t* m = static_cast<uint8_t*>(s.GetMemory());
  size_t count = 0;
  uint64_t last = 0;
  if (int32_t r = sbcBeginAccess(false, false)) {
    s.SetSize(8);
    vxsr::PutU32(static_cast<uint8_t*>(s.GetMemory()), static_cast<uint32_t>(r));
    vxsr::PutU32(static_cast<uint8_t*>(s.GetMemory()) + 4, 0);
    return;
  }
  try {
    const uint64_t current = pos == bpOnRecord ? static_cast<uint64_t>(path_->GetRefNr()) : 0;
    count = table_->GetRecordEngine()->RecordWalkMany(tcReadTransaction(), last, current, m + 8 + 4, entry, limit,
                                                      walk_);
  } catch (...) {
    sbcEndAccess();
    s.SetSize(0);
    throw;
  }
  sbcEndAccess();
  int32_t ended = 0;
  if (count > 0) {
    path_->Clear();
    path_->SetRefNr(static_cast<int64_t>(last));
    path_->SetPosition(bpOnRecord);
  }
  if (count < limit) {
    path_->SetToEnd();
    ended = Fail(vxec::RecordAtEnd);
  }
  for (size_t i = 0; i < count; ++i) vxsr::PutU32(m + 8 + i * entry, static_cast<uint32_t>(length));
  s.SetSize(static_cast<int32_t>(8 + count * entry));
  s.SetPosition(s.GetSize());
  m = static_cast<uint8_t*>(s.GetMemory());
  vxsr::PutU32(m, static_cast<uint32_t>(ended));
  vxsr::PutU32(m + 4, static_cast<uint32_t>(count));
}

int32_t TvxServerTableCursor::tcGetNext(uint8_t lockType, void* record, bool forward) {
  const int32_t edge = forward ? vxec::RecordAtEnd : vxec::RecordAtBeginning;
  if (forward ? path_->IsAtEnd() : path_->IsAtBegin()) return Fail(edge);
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  int32_t r = 0;
  void* notifyBuffer = nullptr;
  try {
    TvxBaseTransaction* t = tcReadTransaction();
    TvxBaseRecordEngine* records = table_->GetRecordEngine();
    TvxBaseFilterEngine* keyFilter = Active(GetKeyFilter()) ? GetKeyFilter() : nullptr;
    TvxBaseKeyEngine* k = index_ ? index_->GetKeyEngine() : nullptr;
    auto toEdge = [&] {
      if (forward)
        path_->SetToEnd();
      else
        path_->SetToBegin();
    };
    const TvxRangeBound& near = forward ? start_ : end_;
    // The seek of the range's near bound stands on the first entry of the
    // range already: without a key filter that entry is the step's answer,
    // taken without stepping back onto it.
    bool seated = false;
    if (index_ && near.Active && (forward ? path_->IsAtBegin() : path_->IsAtEnd())) {
      const uint8_t action = forward ? (near.Exclusive ? 2 : 1) : (near.Exclusive ? 5 : 4);
      const bool found = index_->SetToKey(t, near.Key, keyFilter, action, path_.get(), 0, near.PartialLength,
                                          near.FieldCount);
      if (!found || path_->IsAtEnd() || path_->IsAtBegin()) {
        toEdge();
        r = edge;
      } else if (!keyFilter && path_->IsOnRecord() && !path_->IsDeleted()) {
        seated = true;
      } else if (forward) {
        path_->SetToCrackBefore();
      } else {
        path_->SetToCrackAfter();
      }
    }
    const bool filtered = Active(GetRecordFilter());
    void* buffer = record;
    if (!buffer && filtered) buffer = tcBuffer();
    if (filtered) sbcStartFilterTimer();
    while (r == 0) {
      if (index_) {
        const bool ok = seated || (forward ? index_->GetNext(t, path_.get(), keyFilter)
                                           : index_->GetPrior(t, path_.get(), keyFilter));
        seated = false;
        if (!ok) {
          r = edge;
        } else {
          const TvxRangeBound& far = forward ? end_ : start_;
          if (far.Active) {
            const int8_t c = k->CompareKeys(far.Key, path_->GetKey(), far.FieldCount, far.PartialLength);
            if (forward ? (c < 0 || (c == 0 && far.Exclusive)) : (c > 0 || (c == 0 && far.Exclusive))) r = edge;
          }
          if (r == 0 && buffer)  // TC9
            records->RecordGetKept(t, static_cast<uint8_t*>(buffer), static_cast<uint64_t>(path_->GetRefNr()), walk_);
        }
      } else {
        uint64_t ref = 0;
        const uint8_t pos = path_->GetPosition();
        const uint64_t current = (pos == bpBeginning || pos == bpEnd || pos == bpNone)
                                     ? 0
                                     : static_cast<uint64_t>(path_->GetRefNr());
        bool done = false;
        // A crack before (after) a live record: that record comes next.
        if (current != 0 && !path_->IsDeleted() && (forward ? pos == bpGapBefore : pos == bpGapAfter)) {
          try {
            records->RecordGet(t, static_cast<uint8_t*>(buffer), current);
            ref = current;
            done = true;
          } catch (const EvxBaseException&) {
          }
        }
        if (!done) records->RecordWalk(t, ref, static_cast<uint8_t*>(buffer), current, forward, walk_);  // TC9
        if (ref == 0) {
          r = edge;
        } else {
          path_->Clear();
          path_->SetRefNr(static_cast<int64_t>(ref));
          path_->SetPosition(bpOnRecord);
        }
      }
      if (r != 0) {
        toEdge();
        break;
      }
      if (filtered && !GetRecordFilter()->MatchRecord(buffer)) {
        int32_t code = 0;
        if (sbcFilterTimedOut(code)) r = code;
        continue;
      }
      break;
    }
    if (r == 0) notifyBuffer = buffer;
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  if (r != 0) return Fail(r);
  if (lockType != 0) {
    // The lock is waited for outside the access bracket: a reader waiting
    // with the commit portal held would keep the lock's holder from
    // committing (TC1).
    bool granted = false;
    r = tcRecordLock(path_->GetRefNr(), true, vxec::RecordLockedByOther, granted);
    if (r != 0) {
      // The crack before the record (after it, backwards): a retry reads it again.
      if (forward)
        path_->SetToCrackBefore();
      else
        path_->SetToCrackAfter();
      return r;
    }
    if (granted && notifyBuffer) {
      // The record as it is under the lock: another session may have
      // changed or deleted it between the read and the grant.
      r = sbcBeginAccess(false, false);
      if (r == 0) {
        try {
          table_->GetRecordEngine()->RecordGet(tcReadTransaction(), static_cast<uint8_t*>(notifyBuffer),
                                               static_cast<uint64_t>(path_->GetRefNr()));
        } catch (...) {
          r = vxec::RecordDeleted;
        }
        sbcEndAccess();
      }
      if (r != 0) {
        table_->GetLockContainer()->tlcRecordLockRelease(this, nullptr, path_->GetRefNr());  // TC5
        return Fail(r);
      }
    }
  }
  // Nobody to tell on a plain scan: no referential integrity, no extender.
  if (!refIntegrity_ && !esoMayHaveExtenders()) return 0;
  r = esoNotifyExtenders(vxeaRecordRead, false,
                         {static_cast<int32_t>(lockType), static_cast<const void*>(notifyBuffer), path_->GetRefNr()});
  return r ? Fail(r) : 0;
}

int32_t TvxServerTableCursor::sbcRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                                                 const void* key, void* record, bool forward, bool firstCall) {
  if (!index_) return Fail(vxec::NoAssociatedIndex);
  TvxBaseKeyEngine* k = index_->GetKeyEngine();
  if (firstCall) {
    const int32_t b = tcBuildKey(key, dataIsKey, searchKey_, true);
    if (b != 0 && b != 1) return Fail(b);
  }
  const bool filtered = Active(GetRecordFilter());
  void* buffer = record;
  if (!buffer && filtered) buffer = tcBuffer();
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  int32_t r = 0;
  try {
    TvxBaseTransaction* t = tcReadTransaction();
    TvxBaseFilterEngine* keyFilter = Active(GetKeyFilter()) ? GetKeyFilter() : nullptr;
    if (filtered) sbcStartFilterTimer();
    bool first = firstCall;
    for (;;) {
      bool taken;
      if (first) {
        taken = index_->SetToKey(t, searchKey_, keyFilter, forward ? 0 : 3, path_.get(), 0,
                                 tcSearchPartialLength(partialLength), fieldCount) &&
                path_->GetKeyValid();
        first = false;
      } else {
        taken = forward ? index_->GetNext(t, path_.get(), keyFilter) : index_->GetPrior(t, path_.get(), keyFilter);
      }
      if (taken) taken = k->CompareKeys(path_->GetKey(), searchKey_, fieldCount, tcSearchPartialLength(partialLength)) == 0;
      if (taken) taken = tcCheckKeyInRange(path_->GetKey()) == 0;
      if (!taken) {
        if (forward)
          path_->SetToEnd();
        else
          path_->SetToBegin();
        r = vxec::RecordNotFound;
        break;
      }
      if (buffer)
        table_->GetRecordEngine()->RecordGet(t, static_cast<uint8_t*>(buffer),
                                             static_cast<uint64_t>(path_->GetRefNr()));
      if (filtered && !GetRecordFilter()->MatchRecord(buffer)) {
        int32_t code = 0;
        if (sbcFilterTimedOut(code)) {
          r = code;
          break;
        }
        continue;
      }
      r = esoNotifyExtenders(vxeaRecordRead, false,
                             {int32_t{0}, static_cast<const void*>(buffer), path_->GetRefNr()});
      break;
    }
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return r ? Fail(r) : 0;
}

// ==== record numbers, filters, iteration ===========================================================

int32_t TvxServerTableCursor::sbcGetRecNo(int32_t& number, bool flag) {
  TvxBaseTransaction* t = tcReadTransaction();
  TvxBaseFilterEngine* rf = Active(GetRecordFilter()) ? GetRecordFilter() : nullptr;
  if (index_) {
    TvxBaseFilterEngine* kf = Active(GetKeyFilter()) ? GetKeyFilter() : nullptr;
    const int32_t r = index_->RecNoGet(t, path_.get(), flag, number, kf, rf, tcRange(end_), tcRange(start_));
    return r ? Fail(r) : 0;
  }
  uint32_t position = 0;
  const int32_t r =
      table_->GetRecordEngine()->RecNoGet(t, rf, flag, position, static_cast<uint64_t>(path_->GetRefNr()));
  number = static_cast<int32_t>(position);
  return r ? Fail(r) : 0;
}

int32_t TvxServerTableCursor::sbcSetToRecNo(int32_t number, bool flag) {
  TvxBaseTransaction* t = tcReadTransaction();
  TvxBaseFilterEngine* rf = Active(GetRecordFilter()) ? GetRecordFilter() : nullptr;
  if (index_) {
    TvxBaseFilterEngine* kf = Active(GetKeyFilter()) ? GetKeyFilter() : nullptr;
    const int32_t r = index_->RecNoSet(t, number, kf, rf, tcRange(end_), tcRange(start_), path_.get(), flag);
    return r ? Fail(r) : 0;
  }
  if (number < 1) {
    path_->SetToBegin();
    return Fail(vxec::RecordAtBeginning);
  }
  uint64_t ref = 0;
  const int32_t r = table_->GetRecordEngine()->RecNoSet(t, static_cast<uint32_t>(number), flag, rf, ref);
  if (r == 0) {
    path_->Clear();
    path_->SetRefNr(static_cast<int64_t>(ref));
    path_->SetPosition(bpOnRecord);
    return 0;
  }
  if (r == vxec::RecordAtBeginning) path_->SetToBegin();
  if (r == vxec::RecordAtEnd) path_->SetToEnd();
  return Fail(r);
}

namespace {
struct TScanFind {
  TvxBaseFilterEngine* Own;
  TvxBaseFilterEngine* Given;
};
uint8_t ScanFind(void* data, intptr_t, const uint8_t* record, uint32_t, uint32_t) {
  auto* f = static_cast<TScanFind*>(data);
  if (f->Own && !f->Own->MatchRecord(record)) return 0;
  if (f->Given && !f->Given->MatchRecord(record)) return 0;
  return 1;
}
}  // namespace

int32_t TvxServerTableCursor::sbcSetToFilter(TvxBaseFilterEngine* filter, TvxBaseFilterEngine* keyFilter,
                                             bool forward) {
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  try {
    TvxBaseTransaction* t = tcReadTransaction();
    TvxBaseFilterEngine* rf = Active(GetRecordFilter()) ? GetRecordFilter() : nullptr;
    if (index_ && !index_->GetRefKey()) {
      // Walk the index from the path within the range; stop at the first
      // record that passes every filter.
      TvxBaseFilterEngine* kf = Active(GetKeyFilter()) ? GetKeyFilter() : nullptr;
      TvxBaseKeyEngine* k = index_->GetKeyEngine();
      for (;;) {
        const bool ok = forward ? index_->GetNext(t, path_.get(), kf) : index_->GetPrior(t, path_.get(), kf);
        if (!ok || (path_->GetKeyValid() && tcCheckKeyInRange(path_->GetKey()) != 0)) {
          if (forward)
            path_->SetToEnd();
          else
            path_->SetToBegin();
          break;
        }
        (void)k;
        if (keyFilter && !keyFilter->MatchRecord(path_->GetKey())) continue;
        table_->GetRecordEngine()->RecordGet(t, tcBuffer(), static_cast<uint64_t>(path_->GetRefNr()));
        if (rf && !rf->MatchRecord(tcBuffer())) continue;
        if (filter && !filter->MatchRecord(tcBuffer())) continue;
        break;
      }
    } else {
      path_->Clear();
      uint64_t ref = 0;
      TScanFind find{rf, filter};
      uint8_t* var = tcBuffer();
      if (forward)
        table_->GetRecordEngine()->ScanForward(t, ref, nullptr, 0, ScanFind, &find, &var);
      else
        table_->GetRecordEngine()->ScanBackward(t, ref, nullptr, 0, ScanFind, &find, &var);
      if (ref == 0) {
        path_->SetToEnd();
      } else if (index_) {
        path_->SetToRecord(tcBuffer(), static_cast<int64_t>(ref));
        index_->RefreshPath(t, path_.get());
      } else {
        path_->SetRefNr(static_cast<int64_t>(ref));
        path_->SetPosition(bpOnRecord);
      }
    }
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return path_->IsOnRecord() ? 0 : Fail(vxec::RecordNoCurrent);
}

namespace {
struct TIterate {
  TvxServerBaseCursor::TvxKeyCallback* Key;
  TvxServerBaseCursor::TvxRecordCallback* Record;
  void* Data;
};
int32_t IterateKey(void* context, const void* key, int64_t refNr) {
  auto* c = static_cast<TIterate*>(context);
  if (!*c->Key) return 0;
  if (!(*c->Key)(c->Data, key, static_cast<uint64_t>(refNr))) return 2;
  return *c->Record ? 0 : 1;  // a walk over the keys alone reads no record
}
int32_t IterateRecord(void* context, const void* record, int64_t refNr) {
  auto* c = static_cast<TIterate*>(context);
  if (!*c->Record) return 0;
  return (*c->Record)(c->Data, record, static_cast<uint64_t>(refNr)) ? 0 : 1;
}
uint8_t ScanIterate(void* data, intptr_t, const uint8_t* record, uint32_t low, uint32_t high) {
  auto* c = static_cast<TIterate*>(data);
  if (!*c->Record) return 0;
  return (*c->Record)(c->Data, record, (uint64_t{high} << 32) | low) ? 0 : 1;
}
}  // namespace

void TvxServerTableCursor::sbcIterateRecords(void* record, bool backward, TvxKeyCallback keyCallback,
                                             TvxRecordCallback recordCallback, void* data) {
  if (int32_t r = sbcBeginAccess(false, false)) throw EvxServerEngineException::CreateCode(r);
  try {
    TvxBaseTransaction* t = tcReadTransaction();
    TvxBaseFilterEngine* rf = Active(GetRecordFilter()) ? GetRecordFilter() : nullptr;
    TIterate context{&keyCallback, &recordCallback, data};
    void* buffer = record ? record : tcBuffer();
    if (index_) {
      TvxBaseFilterEngine* kf = Active(GetKeyFilter()) ? GetKeyFilter() : nullptr;
      if (backward)
        index_->IterateBackward(t, path_.get(), kf, rf, tcRange(end_), tcRange(start_), &context, IterateRecord,
                                IterateKey, buffer);
      else
        index_->IterateForward(t, path_.get(), kf, rf, tcRange(end_), tcRange(start_), &context, IterateRecord,
                               IterateKey, buffer);
    } else {
      path_->Clear();
      uint64_t ref = 0;
      uint8_t* var = static_cast<uint8_t*>(buffer);
      if (backward)
        table_->GetRecordEngine()->ScanBackward(t, ref, rf, 0, ScanIterate, &context, &var);
      else
        table_->GetRecordEngine()->ScanForward(t, ref, rf, 0, ScanIterate, &context, &var);
      if (ref == 0) {
        if (backward)
          path_->SetToBegin();
        else
          path_->SetToEnd();
      } else {
        path_->SetRefNr(static_cast<int64_t>(ref));
        path_->SetPosition(bpOnRecord);
      }
    }
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
}

bool TvxServerTableCursor::tcWalkKeyRuns(bool backward, const TvxIndexRunCallback& run) {
  if (!index_ || start_.Active || end_.Active || Active(GetRecordFilter()) || Active(GetKeyFilter())) return false;
  if (int32_t r = sbcBeginAccess(false, false)) throw EvxServerEngineException::CreateCode(r);
  bool walked = false;
  try {
    walked = index_->ieWalkRuns(tcReadTransaction(), path_.get(), !backward, run);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return walked;
}

bool TvxServerTableCursor::tcWalkRecords(bool backward, void* record,
                                         const std::function<bool(const void* record, uint64_t ref)>& take) {
  IvxIndexRecordSource* records =
      table_->GetIndicesEngine() ? table_->GetIndicesEngine()->GetRecordSource() : nullptr;
  if (!records || !record) return false;
  TvxBaseTransaction* t = tcReadTransaction();
  // Consecutive entries often name records of one data block: it stays kept
  // for the walk (as an iteration keeps it).
  TvxRecordWalkCache walk;
  return tcWalkKeyRuns(backward, [&](const TvxIndexEntryRun& run) -> size_t {
    const uint8_t* entry = run.First;
    for (size_t i = 0; i < run.Count; ++i, entry += run.Stride) {
      const auto ref = static_cast<int64_t>(vxsr::GetU64(run.RefOffset < 0 ? entry : entry + run.RefOffset));
      if (records->ReadIndexRecordKept(t, ref, record, walk) && !take(record, static_cast<uint64_t>(ref))) return i + 1;
    }
    return run.Count;
  });
}

[[gnu::hot]] bool TvxServerTableCursor::tcFramedProbe(const void* key, int32_t fieldCount, const TvxIndexRunCallback& run) {
  if (int32_t r = sbcBeginAccess(false, false)) throw EvxServerEngineException::CreateCode(r);
  bool probed = false;
  try {
    probed = index_->ieProbeRuns(tcReadTransaction(), path_.get(), key, fieldCount, run);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return probed;
}

bool TvxServerTableCursor::tcProbeIndexEntries(TvxBaseIndexEngine* index, const void* key, int32_t fieldCount,
                                               const TvxIndexRunCallback& run) {
  if (index != nullptr && index == index_) return tcProbeEntries(key, fieldCount, run);
  TvxBaseIndicesEngine* indices = table_->GetIndicesEngine();
  if (!index || !indices || Active(GetRecordFilter()) || Active(GetKeyFilter())) return false;
  bool ours = false;  // one of the table's engines, not one gone
  for (int32_t i = 0; i < indices->IndexCount() && !ours; ++i) ours = indices->Index(i) == index;
  if (!ours) return false;
  // TC292: a path of that index of its own, kept for the next probe.
  if (probePath_.Index != index || !probePath_.Path) {
    probePath_ = TProbePath{};
    probePath_.Path = index->CreatePath();
    probePath_.Index = index;
  }
  if (int32_t r = sbcBeginAccess(false, false)) throw EvxServerEngineException::CreateCode(r);
  bool probed = false;
  try {
    probed = index->ieProbeRuns(tcReadTransaction(), probePath_.Path.get(), key, fieldCount, run);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return probed;
}

bool TvxServerTableCursor::tcProbeRuns(const void* key, int32_t fieldCount, void* record, const TvxProbeTake& take) {
  if (!index_ || Active(GetRecordFilter()) || Active(GetKeyFilter())) return false;
  IvxIndexRecordSource* records = nullptr;
  if (record) {
    records = table_->GetIndicesEngine() ? table_->GetIndicesEngine()->GetRecordSource() : nullptr;
    if (!records) return false;
  }
  // The records of equal keys often lie in one data block: it stays kept
  // for the probe (as an iteration keeps it).
  // The transaction is the one the probe's access reads under (asked in it).
  struct TProbe {
    TvxServerTableCursor* Cursor;
    TvxBaseTransaction* T;
    IvxIndexRecordSource* Records;
    void* Record;
    const TvxProbeTake* Take;
    TvxRecordWalkCache Walk;
  } probe{this, nullptr, records, record, &take, {}};
  // (One pointer caught: the callback needs no memory of its own.)
  TProbe* at = &probe;
  return tcFramedProbe(key, fieldCount, [at](const TvxIndexEntryRun& run) -> size_t {
    if (at->T == nullptr) at->T = at->Cursor->tcReadTransaction();
    const uint8_t* entry = run.First;
    for (size_t i = 0; i < run.Count; ++i, entry += run.Stride) {
      const auto ref = vxsr::GetU64(run.RefOffset < 0 ? entry : entry + run.RefOffset);
      if (at->Records && !at->Records->ReadIndexRecordKept(at->T, static_cast<int64_t>(ref), at->Record, at->Walk))
        continue;
      if (!(*at->Take)(entry, at->Record, ref)) return i + 1;
    }
    return run.Count;
  });
}

[[gnu::hot]] bool TvxServerTableCursor::tcProbeEntries(const void* key, int32_t fieldCount, const TvxIndexRunCallback& run) {
  if (!index_ || Active(GetRecordFilter()) || Active(GetKeyFilter())) return false;
  return tcFramedProbe(key, fieldCount, run);
}

[[gnu::hot]] bool TvxServerTableCursor::tcProbeCounts(const void* key, int32_t fieldCount,
                                         const std::function<bool(size_t entries)>& count) {
  if (!index_ || Active(GetRecordFilter()) || Active(GetKeyFilter())) return false;
  // Once the counter has said stop, the next run is taken by none, which
  // ends the probe.
  bool stopped = false;
  return tcFramedProbe(key, fieldCount, [&](const TvxIndexEntryRun& run) -> size_t {
    if (stopped) return 0;
    stopped = !count(run.Count);
    return run.Count;
  });
}

// ==== counts =========================================================================================

int32_t TvxServerTableCursor::tcCountByScan(uint8_t mode, uint32_t& count) {
  count = 0;
  std::unique_ptr<TvxBaseIndexPath> saved = path_->Clone();
  // Modes up to 2 count without the filters.
  TvxBaseFilterEngine* rf = GetRecordFilter();
  TvxBaseFilterEngine* kf = GetKeyFilter();
  const bool rfActive = Active(rf), kfActive = Active(kf);
  if (mode <= 2) {
    if (rf) rf->SetActive(false);
    if (kf) kf->SetActive(false);
  }
  int32_t r = 0;
  try {
    path_->SetToBegin();
    for (;;) {
      r = tcGetNext(0, nullptr, true);
      if (r != 0) break;
      ++count;
    }
    if (r == vxec::RecordAtEnd || r == vxec::RecordAtBeginning) r = 0;
  } catch (...) {
    path_->Assign(*saved);
    if (rf) rf->SetActive(rfActive);
    if (kf) kf->SetActive(kfActive);
    throw;
  }
  path_->Assign(*saved);
  if (rf) rf->SetActive(rfActive);
  if (kf) kf->SetActive(kfActive);
  return r;
}

int32_t TvxServerTableCursor::sbcGetRecordCountEx(uint8_t mode, uint32_t& count, bool countRangeOnIndex) {
  count = 0;
  const bool filters = Active(GetRecordFilter()) || Active(GetKeyFilter());
  const bool range = start_.Active || end_.Active;
  if (!index_ || mode == 0) {
    if (mode > 2 && filters) return tcCountByScan(mode, count);
    if (int32_t r = sbcBeginAccess(false, false)) return r;
    try {
      table_->GetRecordEngine()->GetRecordCount(tcReadTransaction(), count);
    } catch (...) {
      sbcEndAccess();
      throw;
    }
    sbcEndAccess();
    return 0;
  }
  if (mode == 1 || (!range && (!filters || mode <= 2))) {
    if (int32_t r = sbcBeginAccess(false, false)) return r;
    try {
      count = static_cast<uint32_t>(index_->GetKeyCount(tcReadTransaction()));
    } catch (...) {
      sbcEndAccess();
      throw;
    }
    sbcEndAccess();
    return 0;
  }
  if (countRangeOnIndex && mode <= 2) {
    if (int32_t r = sbcBeginAccess(false, false)) return r;
    int32_t n = 0;
    int32_t r = 0;
    try {
      r = index_->EstimateRangeCount(tcReadTransaction(), tcRange(start_), false, n, tcRange(end_));
    } catch (...) {
      sbcEndAccess();
      throw;
    }
    sbcEndAccess();
    count = static_cast<uint32_t>(n);
    return r ? Fail(r) : 0;
  }
  return tcCountByScan(mode, count);
}

// ---- the asynchronous record count (TC8) ------------------------------------------------------

void TvxServerTableCursor::tcStopCount() {
  if (TvxServerGetRecCountTaskInfo* counting = countTask_.exchange(nullptr, std::memory_order_acq_rel))
    counting->sgrcStop();
}

int32_t TvxServerTableCursor::tcCountForTask(uint8_t mode, uint32_t step, uint32_t& count,
                                             const std::function<bool(uint32_t count)>& progress) {
  count = 0;
  std::unique_ptr<TvxBaseIndexPath> saved = path_->Clone();
  TvxBaseFilterEngine* rf = GetRecordFilter();
  TvxBaseFilterEngine* kf = GetKeyFilter();
  const bool rfActive = Active(rf), kfActive = Active(kf);
  if (mode <= 2) {
    if (rf) rf->SetActive(false);
    if (kf) kf->SetActive(false);
  }
  auto restore = [&] {
    path_->Assign(*saved);
    if (rf) rf->SetActive(rfActive);
    if (kf) kf->SetActive(kfActive);
    sbcLeaveDeadlineMode();
  };
  sbcEnterDeadlineMode();
  int32_t r = 0;
  try {
    path_->SetToBegin();
    for (;;) {
      r = tcGetNext(0, nullptr, true);
      if (r != 0) break;
      ++count;
      if (count % step == 0 && progress(count)) {
        r = 13062;
        break;
      }
    }
    if (r == vxec::RecordAtEnd) r = 0;
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return r;
}

int32_t TvxServerTableCursor::GetRecordCountAsyncEx(uint8_t mode, TvxAbstractTaskInfo*& task) {
  if (const int32_t settled = held_ ? tcSettleHeld() : 0) return settled;  // TC384: this operation is its own frame
  task = nullptr;
  vxSetDeadline(GetTimeout(), false);
  TvxSimpleLock* lock = GetLock();
  try {
    if (lock) lock->Enter();
  } catch (...) {
    return ConvertException(std::current_exception());
  }
  bool held = lock != nullptr;
  TvxServerGetRecCountTaskInfo* counting = nullptr;
  int32_t r = 0;
  try {
    // The key count of the index (the table's count without one) first;
    // a range or a filter that the count must honour is counted on a
    // thread, anything else is known at once.
    const bool filters = Active(GetRecordFilter()) || Active(GetKeyFilter());
    const bool range = start_.Active || end_.Active;
    uint32_t total = 0;
    bool threaded = false;
    if (index_ && mode > 0) {
      r = sbcGetRecordCountEx(1, total, false);
      threaded = mode > 1 && (range || filters);
    } else {
      r = sbcGetRecordCountEx(0, total, false);
      threaded = mode > 2 && filters;
    }
    if (r == 0 && threaded) {
      counting = vxNewServerObject<TvxServerGetRecCountTaskInfo>(mode, this, total);
      if (held) lock->Leave();  // TC8: the count's thread takes the lock
      held = false;
      counting->stiStart(2000);  // running from before its thread exists
      task = counting;
    } else if (r == 0) {
      task = vxNewServerObject<TvxCompletedCountTask>(GetSession(), total, 0);
    }
  } catch (...) {
    r = ConvertException(std::current_exception());
    if (counting && !task) {
      try {
        counting->Free();
      } catch (...) {
      }
    }
  }
  if (held) lock->Leave();
  return r;
}

// ==== cloning =======================================================================================

int32_t TvxServerTableCursor::sbcCursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor,
                                             bool keepOpenMode) {
  cursor = nullptr;
  if (!keepOpenMode && GetOpenMode() == TvxServerOpenMode::ReadOnly) openMode = TvxServerOpenMode::ReadOnly;
  auto* database = dynamic_cast<TvxServerDatabase*>(GetDatabase());
  if (!database) return Fail(vxec::InvalidHandle);
  TvxServerRootTable* root = table_->GetRoot();
  TvxAbstractCursor* opened = nullptr;
  int32_t r = database->sdbOpenTableCursor(opened, table_->sbtFullName(), root->srtGetPassword(), 0, openMode,
                                           shareMode_, true, GetTimeout());
  if (r != 0) return r;
  auto* clone = static_cast<TvxServerTableCursor*>(opened);
  try {
    r = clone->sbcSwitchToIndex("", index_ ? index_->GetIndexNumber() : -1, false);
    if (r == 0) {
      clone->path_->Assign(*path_);
      clone->tcCopyRange(this);
      if (TvxBaseFilterEngine* f = GetRecordFilter()) {
        TvxBaseFilterEngine* copy = f->Clone(clone);
        TvxBaseFilterEngine* handle = nullptr;
        clone->sbcAddRecordFilter(copy, handle);
      }
    }
  } catch (...) {
    clone->Free();
    throw;
  }
  if (r != 0) {
    clone->Free();
    return r;
  }
  cursor = clone;
  return 0;
}

// ==== key fields source ================================================================================

IvxFieldsSource* TvxKeyFieldsSource::Target() const {
  TvxBaseIndexEngine* index = cursor_->GetCurrentIndex();
  if (!index) throw EvxServerEngineException::CreateCode(vxec::NoAssociatedIndex);
  return index->GetKeyEngine();
}

bool TvxKeyFieldsSource::GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type,
                                      int32_t& size, bool& isNull, const uint8_t*& data) {
  return Target()->GetFieldData(index, name, key, type, size, isNull, data);
}

void TvxKeyFieldsSource::GetFieldAsVariant(const void* key, int32_t index, TvxVariant& value) {
  Target()->GetFieldAsVariant(key, index, value);
}

int32_t TvxKeyFieldsSource::FieldIndexByName(std::string_view name) { return Target()->FieldIndexByName(name); }
int32_t TvxKeyFieldsSource::FieldCount() { return Target()->FieldCount(); }
IvxFieldTypeInfo* TvxKeyFieldsSource::GetFieldTypeInfo(int32_t index) { return Target()->GetFieldTypeInfo(index); }
int32_t TvxKeyFieldsSource::GetDataOffset() { return Target()->GetDataOffset(); }

// ==== transaction levels and the content lock (TC3) ===========================================

int32_t TvxServerTableCursor::tcStartLevel(TLevel& level) {
  TvxServerTransContext* context = GetTransContext();
  if (!context) return Fail(vxec::NoUserTransaction);
  const int32_t r = context->stcStartTransaction(false, true, false, false);
  if (r != 0) return r;
  level.Started = true;
  return 0;
}

bool TvxServerTableCursor::tcLevelHeldByCaller() const {
  // (Referential actions and token postings mark the level they changed
  // in: they keep a level of their own.)
  if (!callerRollsBack_ || refIntegrity_ || fulltext_) return false;
  TvxServerTransContext* context = GetTransContext();
  return context && context->GetTransaction() && !context->esoMayHaveExtenders();  // TC120
}

int32_t TvxServerTableCursor::tcCommitLevel(TLevel& level) {
  if (!level.Started) return 0;
  const int32_t r = GetTransContext()->stcCommit();
  if (r == 0) level.Started = false;
  return r;
}

void TvxServerTableCursor::tcRollbackLevel(TLevel& level) {
  if (!level.Started) return;
  level.Started = false;
  TvxServerTransContext* context = GetTransContext();
  const auto pending = EvxBaseException::GetPendingError();
  if (context->stcRollback() != 0) {
    // The level could not be undone: the transaction can only be rolled back.
    if (TvxServerTransaction* t = context->GetTransaction()) t->btMarkCorrupt();
  }
  EvxBaseException::SetPendingError(pending.first, pending.second);
}

int32_t TvxServerTableCursor::tcContentLock(bool& granted) {
  granted = false;
  if (shareMode_ == TvxServerShareMode::Exclusive) return 0;  // exclusive cursors take no locks
  TvxLockFailureReason* reason = GetLockFailureReason();
  // TC133: the lock the previous change left idle, taken back.
  if (TvxTableLockContainer::tlcContentLockRetake(contentState_)) {
    if (reason->Count() > 0 || reason->GetSameSession() || reason->GetDeadlock()) reason->Clear();
    granted = true;
    return 0;
  }
  reason->Clear();
  const TvxLockResult r = table_->GetLockContainer()->tlcContentLockAcquire(sbcCurrentTransaction(), this, reason,
                                                                           false, lockKey_, contentState_);  // TC4
  if (IsLockConflict(r)) return sbcLockFailed(vxec::FileLocked);
  reason->Clear();
  granted = r == lrGrantedNew;
  return 0;
}

void TvxServerTableCursor::tcContentUnlock(bool granted) {
  if (granted) table_->GetLockContainer()->tlcContentLockIdle(this, lockKey_, contentState_);  // TC133
}

// ==== record insert ==============================================================================

void TvxServerTableCursor::tcInsertCore(void* record, uint8_t lockType, int64_t& refNr, TvxBaseIndexPath* path) {
  TvxBaseTransaction* t = sbcCurrentTransaction();
  uint64_t ref = 0;
  table_->GetRecordEngine()->RecordInsert(t, ref, static_cast<const uint8_t*>(record));
  refNr = static_cast<int64_t>(ref);
  if (TvxBaseIndicesEngine* indices = table_->GetIndicesEngine()) {
    const int32_t r = indices->RecordInsert(t, record, index_ ? path : nullptr, refNr);
    if (r != 0) throw EvxServerEngineException::CreateCode(r);
  }
  tcFulltextChanged(nullptr, 0, record, refNr);
  (void)lockType;
}

int32_t TvxServerTableCursor::sbcRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) {
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  if (int32_t r = sbcCheckTransaction()) return Fail(r);
  bool content = false;
  if (int32_t r = tcContentLock(content)) return r;
  TvxFieldsDescriptor* fields = table_->GetFieldsDescriptor();
  const int32_t autoInc = table_->GetAutoIncField();
  // The position to restore: the cursor's saved path unless an insert it
  // runs already uses it.
  std::unique_ptr<TvxBaseIndexPath> own;
  const bool lent = !insertSavedBusy_;
  if (!lent)
    own = path_->Clone();
  else if (insertSaved_)
    insertSaved_->Assign(*path_);
  else
    insertSaved_ = path_->Clone();
  TvxBaseIndexPath* saved = lent ? insertSaved_.get() : own.get();
  struct TLend {
    TvxServerTableCursor* Cursor;
    bool Lent;
    ~TLend() {
      if (!Lent) return;
      Cursor->insertSavedBusy_ = false;
      if (Cursor->insertSavedStale_) Cursor->insertSaved_.reset();
      Cursor->insertSavedStale_ = false;
    }
  } lend{this, lent};
  insertSavedBusy_ = true;
  TLevel level;
  bool accessed = false, assigned = false, locked = false;
  int64_t ref = 0;
  int32_t r = tcStartLevel(level);
  try {
    if (r == 0) {
      r = sbcBeginAccess(true, false);
      accessed = r == 0;
    }
    if (r == 0) {
      TvxBaseTransaction* t = sbcCurrentTransaction();
      if ((insertOptions & vxInsertSetDefault) && GetDefaultValueHandler())
        GetDefaultValueHandler()->ApplyInsertDefaults(record);
      if ((insertOptions & vxInsertSetAutoInc) && autoInc >= 0 && table_->GetAutoIncEngine()) {
        TvxVariant v;
        fields->GetFieldAsVariant(record, autoInc, v);
        if (v.IsNull() || v.AsInt64() == 0) {
          const uint32_t next = table_->GetAutoIncEngine()->NextValue(t);
          fields->SetRecordFieldAsVariant(record, autoInc, TvxVariant(static_cast<int32_t>(next)));
          assigned = true;
        }
      }
      r = blobs_ ? blobs_->bhRecordInsert(record) : 0;
      // (The notifications' arguments are built only for someone to hear
      // them; the referential-integrity engine says which it hears, R1.)
      const bool extended = esoMayHaveExtenders();
      const bool notifies = refIntegrity_ || extended;
      if (r == 0 && (extended || (refIntegrity_ && refIntegrity_->rieHears(vxeaRecordInsert, true))))
        r = esoNotifyExtenders(vxeaRecordInsert, true,
                               {static_cast<int32_t>(lockType), static_cast<const void*>(record), int64_t{0}});
      if (r == 0) {
        table_->sbtInitRecRev(record);
        if ((insertOptions & vxInsertValidate) && GetValidationsHandler())
          GetValidationsHandler()->Validate(nullptr, record);
        if (lockType != 0) {
          bool outside = false;
          const int32_t c = tcCheckRecordInRange(record, outside);
          if (c != 0 || outside || !tcRecordFilterPasses(record) || !tcPassesKeyFilter(record, 0))
            r = Fail(vxec::RecordLockFailed);
        }
      }
      if (r == 0) {
        tcInsertCore(record, lockType, ref, path_.get());
        if (!index_) {
          path_->Clear();
          path_->SetRefNr(ref);
          path_->SetPosition(bpOnRecord);
        }
      }
      if (r == 0 && lockType != 0) {
        if (!path_->IsOnRecord())
          r = Fail(vxec::RecordLockFailed);
        else
          r = tcRecordLock(ref, false, vxec::RecordLockFailed, locked);
      }
      if (r == 0 && notifies)
        r = esoNotifyExtenders(vxeaRecordInsert, false,
                               {static_cast<int32_t>(lockType), static_cast<const void*>(record), ref});
    }
    if (accessed) {
      accessed = false;
      sbcEndAccess();
    }
    if (r == 0) r = tcCommitLevel(level);
    if (r == 0) tcRangeCorrection();
  } catch (...) {
    if (accessed) sbcEndAccess();
    r = ConvertCurrentException();
  }
  if (r != 0) {
    if (locked) table_->GetLockContainer()->tlcRecordLockRelease(this, nullptr, ref);
    tcRollbackLevel(level);  // TC3: record, keys and counter go together
    path_->Assign(*saved);
    if (assigned) fields->SetRecordFieldNull(autoInc, record, true);
  }
  tcContentUnlock(content);
  return r;
}

// ==== changes of the current record ==============================================================

int32_t TvxServerTableCursor::tcGotoRefNr(int64_t refNr, void* record, bool forChange) {
  tcForgetHeld();  // TC620
  if (refNr <= 0) return Fail(vxec::RecordNoCurrent);
  if (int32_t a = sbcBeginAccess(false, false)) return a;
  int32_t r = 0;
  try {
    TvxBaseTransaction* t = tcReadTransaction();
    uint8_t* buffer = record ? static_cast<uint8_t*>(record) : tcBuffer();
    image_.Ref = 0;
    const uint64_t stamp = table_->GetRoot()->srtChangeStamp();  // TC130: before the read
    if (forChange && t)
      table_->GetRecordEngine()->RecordGetHeld(t, buffer, static_cast<uint64_t>(refNr), image_.Held);  // TC620
    else
      table_->GetRecordEngine()->RecordGet(t, buffer, static_cast<uint64_t>(refNr));
    if (t) {
      image_.Record.assign(buffer, buffer + record_.size());
      image_.Ref = refNr;
      image_.Stamp = stamp;
      image_.Transaction = t;
    }
    if (index_) {
      r = path_->SetToRecord(buffer, refNr);
      if (r == 0) index_->RefreshPath(t, path_.get());
      if (r == 0) r = path_->CheckPosition();
    } else {
      path_->Clear();  // a record deleted through this cursor before is no longer its current one
      path_->SetRefNr(refNr);
      path_->SetPosition(bpOnRecord);
    }
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  if (r == 1) r = vxec::RecordNoCurrent;
  return r ? Fail(r) : 0;
}

int64_t TvxServerTableCursor::tcGetRefNr() const { return path_->IsOnRecord() ? path_->GetRefNr() : 0; }

int32_t TvxServerTableCursor::tcReadCurrentRecord(TvxBaseTransaction* t, int64_t ref, uint8_t* old, bool image) {
  if (index_) index_->RefreshPath(t, path_.get());
  int32_t r = path_->CheckPosition();
  if (r == 0 && Active(GetKeyFilter()) && (!path_->GetKeyValid() || !GetKeyFilter()->MatchRecord(path_->GetKey())))
    r = vxec::RecordNoCurrent;
  if (r == 0) {
    if (image)
      std::memcpy(old, image_.Record.data(), record_.size());  // TC130
    else
      table_->GetRecordEngine()->RecordGet(t, old, static_cast<uint64_t>(ref));
    if (!tcRecordFilterPasses(old)) r = vxec::RecordNoCurrent;
  }
  return r ? Fail(r) : 0;
}

bool TvxServerTableCursor::tcImageServes(int64_t ref) const {
  // TC130: the same record, transaction and table state as at the read.
  return ref != 0 && image_.Ref == ref && image_.Record.size() == record_.size() &&
         image_.Transaction == sbcCurrentTransaction() && image_.Stamp == table_->GetRoot()->srtChangeStamp();
}

int32_t TvxServerTableCursor::tcChangeCurrentRecord(int32_t lockCode, bool releaseOnSuccess, const TChangeWork& work) {
  if (int32_t p = path_->CheckPosition()) {
    tcForgetHeld();  // TC620
    return Fail(p);
  }
  const int64_t ref = path_->GetRefNr();
  bool newLock = false;
  // TC320: the owner's change of a record nobody holds takes no lock.
  const bool unlocked = tcOwnerMayChange(ref);
  if (unlocked) {
    GetLockFailureReason()->Clear();  // as a granted lock leaves it
  } else if (int32_t r = tcRecordLock(ref, true, lockCode, newLock)) {
    tcForgetHeld();  // TC620
    return r;
  }
  const bool image = tcImageServes(ref);  // TC130: with the lock held (or TC320), before the write access
  image_.Ref = 0;
  if (!image) tcForgetHeld();  // TC620: only with the image
  // The position to put back on failure. Of a path over no index Clone
  // makes a plain path without key: made here in place.
  std::optional<TvxBaseIndexPath> plain;
  std::unique_ptr<TvxBaseIndexPath> cloned;
  if (!path_->GetEngine()) {
    plain.emplace(nullptr);
    plain->Assign(*path_);
  } else {
    cloned = path_->Clone();
  }
  TvxBaseIndexPath* saved = plain ? &*plain : cloned.get();
  TLevel level;
  bool accessed = false, began = false;
  int32_t r = tcLevelHeldByCaller() ? 0 : tcStartLevel(level);  // TC3, TC120
  try {
    if (r == 0) {
      r = sbcBeginAccess(true, false);
      accessed = began = r == 0;
    }
    if (r == 0) {
      TvxBaseTransaction* t = sbcCurrentTransaction();
      uint8_t* old = tcBuffer();
      r = tcReadCurrentRecord(t, ref, old, image);
      if (r == 0) r = work(t, ref, old, *saved);
    }
    if (accessed) {
      accessed = false;
      sbcEndAccess();
    }
    if (r == 0) r = tcCommitLevel(level);
  } catch (...) {
    if (accessed) sbcEndAccess();
    r = ConvertCurrentException();
  }
  tcForgetHeld();  // TC620
  if (r != 0) {
    tcRollbackLevel(level);  // TC3
    path_->Assign(*saved);
  }
  // TC5: a lock held before the call stays unless release was asked;
  // TC320: none was taken or held.
  if (!unlocked && ((r == 0 && releaseOnSuccess) || (r != 0 && newLock)))
    table_->GetLockContainer()->tlcRecordLockRelease(this, began ? sbcCurrentTransaction() : nullptr, ref);
  return r;
}

// ==== record modify ==============================================================================

namespace {
// TC620, 618: a change refused (or raising) before it runs gives back what
// its read held; once it runs, tcChangeCurrentRecord has given it back and
// this does nothing.
struct TTcHeldGiveBack {
  TvxServerTableCursor* Cursor;
  ~TTcHeldGiveBack() { Cursor->tcForgetHeld(); }
};
}  // namespace

int32_t TvxServerTableCursor::sbcRecordModify(void* record, bool releaseLock) {
  const TTcHeldGiveBack giveBack{this};
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  if (int32_t r = sbcCheckTransaction()) return Fail(r);
  if (GetDefaultValueHandler()) GetDefaultValueHandler()->ApplyModifyDefaults(record);
  if (!releaseLock) {
    bool outside = false;
    const int32_t c = tcCheckRecordInRange(record, outside);
    if (c != 0 || outside || !tcRecordFilterPasses(record) || !tcPassesKeyFilter(record, path_->GetRefNr()))
      return Fail(vxec::RecordLockFailed);
  }
  const auto work = [&](TvxBaseTransaction* t, int64_t ref, uint8_t* old, TvxBaseIndexPath& saved) -> int32_t {
    int32_t r = table_->sbtCheckRecRev(old, record);
    if (r != 0) r = Fail(r);
    if (r == 0) r = blobs_ ? blobs_->bhRecordDiscard(record) : 0;
    if (r == 0 && tcHeard())
      r = esoNotifyExtenders(vxeaRecordModify, true,
                             {static_cast<const void*>(record), static_cast<const void*>(old), releaseLock, ref});
    if (r == 0) {
      if (image_.Held.Holds())  // TC620
        table_->GetRecordEngine()->RecordModifyHeld(t, static_cast<const uint8_t*>(record),
                                                    static_cast<uint64_t>(ref), image_.Held);
      else
        table_->GetRecordEngine()->RecordModify(t, static_cast<const uint8_t*>(record), nullptr,
                                                static_cast<uint64_t>(ref));
      if (GetValidationsHandler()) GetValidationsHandler()->Validate(old, record);
      saved.Assign(*path_);
      if (TvxBaseIndicesEngine* indices = table_->GetIndicesEngine()) {
        r = indices->RecordModify(t, old, index_ ? path_.get() : nullptr, record, ref, ref);
        if (r != 0) r = Fail(r);
      }
      if (r == 0) tcFulltextChanged(old, ref, record, ref);
    }
    if (r == 0) {
      const bool outOfRange = path_->GetKeyValid() && tcCheckKeyInRange(path_->GetKey()) != 0;
      const bool refused =
          path_->IsOnRecord() && (!tcRecordFilterPasses(record) || !tcPassesKeyFilter(record, ref));
      if (outOfRange || refused) {
        // A crack where the record was.
        path_->Assign(saved);
        path_->MarkDeleted();
      }
      if (!releaseLock) {
        bool again = false;
        if (!path_->IsOnRecord())
          r = Fail(vxec::RecordLockFailed);
        else
          r = tcRecordLock(ref, false, vxec::RecordLockFailed, again);
      }
    }
    if (r == 0 && tcHeard())
      r = esoNotifyExtenders(vxeaRecordModify, false,
                             {static_cast<const void*>(record), static_cast<const void*>(old), releaseLock, ref});
    if (r == 0) r = blobs_ ? blobs_->bhRecordModify(old, record) : 0;
    return r;
  };
  // (One reference to the work, which the std::function keeps in place.)
  return tcChangeCurrentRecord(vxec::RecordLockFailed, releaseLock,
                               [&work](TvxBaseTransaction* t, int64_t ref, uint8_t* old, TvxBaseIndexPath& saved) {
                                 return work(t, ref, old, saved);
                               });
}

// ==== record delete ==============================================================================

int32_t TvxServerTableCursor::sbcRecordDelete(void*) {
  const TTcHeldGiveBack giveBack{this};  // TC620
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  if (int32_t r = sbcCheckTransaction()) return Fail(r);
  return tcChangeCurrentRecord(
      vxec::RecordLockedByOther, true,
      [&](TvxBaseTransaction* t, int64_t ref, uint8_t* old, TvxBaseIndexPath& saved) -> int32_t {
        int32_t r = esoNotifyExtenders(vxeaRecordDelete, true, {static_cast<const void*>(old), ref});
        if (r == 0) {
          saved.Assign(*path_);
          if (TvxBaseIndicesEngine* indices = table_->GetIndicesEngine()) {
            r = indices->RecordDelete(t, old, index_ ? path_.get() : nullptr, ref);
            if (r != 0) r = Fail(r);
          }
          if (r == 0) tcFulltextChanged(old, ref, nullptr, 0);
        }
        if (r == 0) {
          table_->GetRecordEngine()->RecordDelete(t, static_cast<uint64_t>(ref));
          if (!index_) path_->MarkDeleted();
          r = esoNotifyExtenders(vxeaRecordDelete, false, {static_cast<const void*>(old), ref});
        }
        if (r == 0) r = blobs_ ? blobs_->bhRecordDelete(old) : 0;
        return r;
      });
}

// ==== batches, copies and deleting many ========================================================

namespace {
// The BLOB number stored in a BLOB field (little-endian, the field's bytes).
void PutBlobNumber(TvxFieldsDescriptor* fields, int field, void* record, uint64_t number) {
  fields->SetRecordFieldNull(field, record, false);
  uint8_t* data = nullptr;
  int32_t length = 0;
  TvxFieldType type{};
  if (!fields->GetFieldDataPtr(field, record, data, length, type) || !data) return;
  for (int32_t i = 0; i < length && i < 8; ++i) data[i] = static_cast<uint8_t>(number >> (8 * i));
}

uint64_t GetBlobNumber(TvxFieldsDescriptor* fields, int field, void* record) {
  uint8_t* data = nullptr;
  int32_t length = 0;
  TvxFieldType type{};
  if (fields->IsRecordFieldNull(field, record) || !fields->GetFieldDataPtr(field, record, data, length, type) ||
      !data)
    return 0;
  uint64_t n = 0;
  for (int32_t i = 0; i < length && i < 8; ++i) n |= uint64_t{data[i]} << (8 * i);
  return n;
}
}  // namespace

// True when no index of the table can refuse a key: each holds reference
// numbers or allows every duplicate.
static bool NoIndexRefuses(TvxBaseIndicesEngine* indices) {
  if (!indices) return false;
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TvxBaseIndexEngine* e = indices->Index(i);
    if (!e->GetRefKey() && !(e->GetDuplicates() && !e->GetDuplicatesOnlyNull())) return false;
  }
  return true;
}

// The steps of one record of a batch or copy before it is stored:
// defaults and auto-increment, BLOB handler, extenders (unless nothing
// `watched` the table), revision, validation. Raises on failure.
static void BatchPrepareOne(TvxServerTableCursor* c, void* record, bool validate, bool defaults,
                            bool watched = true) {
  TvxServerBaseTable* table = c->GetTable();
  TvxBaseTransaction* t = c->tcTransaction();
  TvxFieldsDescriptor* fields = table->GetFieldsDescriptor();
  if (defaults) {
    if (c->GetDefaultValueHandler()) c->GetDefaultValueHandler()->ApplyInsertDefaults(record);
    const int32_t autoInc = table->GetAutoIncField();
    if (autoInc >= 0 && table->GetAutoIncEngine()) {
      TvxVariant v;
      fields->GetFieldAsVariant(record, autoInc, v);
      if (v.IsNull() || v.AsInt64() == 0)
        fields->SetRecordFieldAsVariant(record, autoInc,
                                        TvxVariant(static_cast<int32_t>(table->GetAutoIncEngine()->NextValue(t))));
    }
  }
  TvxBaseBlobHandler* blobs = c->tcMadeBlobHandler();
  int32_t r = blobs ? blobs->bhRecordInsert(record) : 0;
  if (r == 0 && watched)
    r = c->esoNotifyExtenders(vxeaRecordInsert, true, {int32_t{0}, static_cast<const void*>(record), int64_t{0}});
  if (r != 0) throw EvxServerEngineException::CreateCode(r);
  table->sbtInitRecRev(record);
  if (validate && c->GetValidationsHandler()) c->GetValidationsHandler()->Validate(nullptr, record);
}

// The steps after a record is stored under `ref`: keys, full text,
// extenders. Raises on failure.
static void BatchFinishOne(TvxServerTableCursor* c, const void* record, uint64_t ref) {
  TvxServerBaseTable* table = c->GetTable();
  TvxBaseTransaction* t = c->tcTransaction();
  int32_t r = 0;
  if (TvxBaseIndicesEngine* indices = table->GetIndicesEngine()) {
    r = indices->RecordInsert(t, record, nullptr, static_cast<int64_t>(ref));
    if (r != 0) throw EvxServerEngineException::CreateCode(r);
  }
  c->tcFulltextChanged(nullptr, 0, record, static_cast<int64_t>(ref));
  r = c->esoNotifyExtenders(vxeaRecordInsert, false,
                            {int32_t{0}, static_cast<const void*>(record), static_cast<int64_t>(ref)});
  if (r != 0) throw EvxServerEngineException::CreateCode(r);
}

// One record of a batch or copy inside the running level. Raises on failure.
static void BatchInsertOne(TvxServerTableCursor* c, void* record, bool validate, bool defaults) {
  BatchPrepareOne(c, record, validate, defaults);
  uint64_t ref = 0;
  c->GetTable()->GetRoot()->srtNoteChange();  // R110: each record of one access, before its write
  c->GetTable()->GetRecordEngine()->RecordInsert(c->tcTransaction(), ref, static_cast<const uint8_t*>(record));
  BatchFinishOne(c, record, ref);
}

int32_t TvxServerTableCursor::sbcRecordInsertBatch(int32_t count, const void* records) {
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  return tcInsertBatch(count, records);
}

int32_t TvxServerTableCursor::tcInsertBatch(int32_t count, const void* records) {
  if (count < 0 || (count > 0 && !records)) return Fail(vxec::InvalidParameter);
  if (count == 0) return 0;
  const size_t length = static_cast<size_t>(table_->GetRecordLength());
  // A private temporary table without BLOB fields that nothing watches
  // (no referential integrity, full text or extender reads it while the
  // batch goes in) and whose indexes, if any, refuse no key gets the
  // batch's keys gathered and loaded in key order at the end of the level:
  // an empty index is built bottom-up, a filled one takes each key next to
  // the one before.
  TvxBaseIndicesEngine* indices = table_->GetIndicesEngine();
  const bool gatherKeys = temporary_ && count > 1 && !refIntegrity_ && !fulltext_ && !esoMayHaveExtenders() &&
                          table_->GetBlobFields().empty() && (!indices || NoIndexRefuses(indices));
  // Records that no step before the store changes (no defaults, auto-
  // increment, revision or validation; no BLOB field for the handler) are
  // stored as the caller gave them, without a staging copy.
  const bool asGiven = gatherKeys && !GetDefaultValueHandler() && !GetValidationsHandler() &&
                       (table_->GetAutoIncField() < 0 || !table_->GetAutoIncEngine()) &&
                       table_->GetRecRevField() < 0;
  return tcSingleValueChange(true, [&]() -> int32_t {
    if (!gatherKeys) {
      std::vector<uint8_t> record(length);
      for (int32_t i = 0; i < count; ++i) {
        std::memcpy(record.data(), static_cast<const uint8_t*>(records) + length * static_cast<size_t>(i), length);
        BatchInsertOne(this, record.data(), true, true);
        if ((i + 1) % 100 == 0) vxCheckTimeout();
      }
      return 0;
    }
    // Nothing observes the steps between the records here, so each step
    // runs over a run of records at a time: the records prepared, stored
    // block after block, then their keys gathered; the keys of the whole
    // batch go in at its end. The runs reuse their staging memory.
    TvxServerTransaction* t = sbcCurrentTransaction();
    std::unique_ptr<TvxBaseBulkBuilder> keys = indices ? indices->CreateBulkBuilder(t) : nullptr;
    if (keys) keys->Expect(static_cast<size_t>(count));
    TvxBaseRecordEngine* store = table_->GetRecordEngine();
    const auto* from = static_cast<const uint8_t*>(records);
    constexpr int32_t runLength = 16384;
    std::vector<uint8_t> staged;
    std::vector<uint64_t> refs;
    for (int32_t first = 0; first < count; first += runLength) {
      const int32_t n = std::min(runLength, count - first);
      const uint8_t* run = from + length * static_cast<size_t>(first);
      if (!asGiven) {
        staged.assign(run, run + length * static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
          BatchPrepareOne(this, staged.data() + length * static_cast<size_t>(i), true, true, false);
          if ((first + i + 1) % 100 == 0) vxCheckTimeout();
        }
        run = staged.data();
      } else {
        vxCheckTimeout();
      }
      refs.resize(static_cast<size_t>(n));
      table_->GetRoot()->srtNoteChange();  // R110: each run of one access, before its write
      store->RecordInsertMany(t, static_cast<size_t>(n), run, length, refs.data());
      if (keys)
        if (int32_t r = keys->AddRecords(refs.data(), run, static_cast<size_t>(n), length, t))
          throw EvxServerEngineException::CreateCode(r);
    }
    return keys ? keys->Finish(t) : 0;
  });
}

int32_t TvxServerTableCursor::tcRecordInsertBatchStream(TvxStream* stream) {
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  if (!stream) return Fail(vxec::InvalidParameter);
  // The request's bytes (read in place from a memory stream).
  std::vector<uint8_t> copy;
  const uint8_t* memory = nullptr;
  const int32_t streamSize = stream->GetSize();
  if (auto* m = dynamic_cast<TvxCustomMemoryStream*>(stream)) {
    memory = static_cast<const uint8_t*>(m->GetMemory());
  } else if (streamSize > 0) {
    copy.resize(static_cast<size_t>(streamSize));
    stream->SetPosition(0);
    stream->ReadBuffer(copy.data(), streamSize);
    memory = copy.data();
  }
  const uint64_t size = streamSize > 0 ? static_cast<uint64_t>(streamSize) : 0;
  // TC7: the count must fit the stream (each record has its 4-byte length).
  if (size < 8 || !memory) return Fail(vxec::InvalidParameter, "The batch is shorter than its header.");
  const uint32_t count = vxsr::GetU32(memory + 4);
  if (count > (size - 8) / 4) return Fail(vxec::InvalidParameter, "The batch's record count exceeds the stream.");
  if (count == 0) return 0;
  const size_t length = static_cast<size_t>(table_->GetRecordLength());
  TvxFieldsDescriptor* fields = table_->GetFieldsDescriptor();
  const std::vector<int>& blobFields = table_->GetBlobFields();
  return tcSingleValueChange(true, [&]() -> int32_t {
    std::vector<uint8_t> record(length);
    uint64_t pos = 8;
    for (uint32_t i = 0; i < count; ++i) {
      if (pos + 4 > size) return Fail(vxec::InvalidParameter, "A batch block lies outside the stream.");
      const uint64_t block = vxsr::GetU32(memory + pos);
      pos += 4;
      if (block > size - pos || block < length)
        return Fail(vxec::InvalidParameter, "A batch block length does not fit the stream or the record.");
      std::memcpy(record.data(), memory + pos, length);
      for (int f : blobFields) {
        if (fields->IsRecordFieldNull(f, record.data())) continue;
        const uint64_t offset = GetBlobNumber(fields, f, record.data()) & 0xFFFFFFFFu;
        if (offset > size || size - offset < 4)
          return Fail(vxec::InvalidParameter, "A BLOB item lies outside the stream.");
        const uint64_t blobLength = vxsr::GetU32(memory + offset);
        if (blobLength > size - offset - 4 || blobLength > 0x7FFFFFFFu)
          return Fail(vxec::InvalidParameter, "A BLOB item's length exceeds the stream.");
        if (blobLength == 0) {
          fields->SetRecordFieldNull(f, record.data(), true);
          continue;
        }
        uint64_t number = 0;
        int32_t r = tcBlobs()->bhBlobCreate(f, record.data(), number);
        if (r == 0)
          r = tcBlobs()->bhBlobWrite(f, record.data(), number, 0, static_cast<int32_t>(blobLength), memory + offset + 4);
        if (r != 0) return r;
        PutBlobNumber(fields, f, record.data(), number);
      }
      BatchInsertOne(this, record.data(), true, true);
      pos += block;
      if ((i + 1) % 100 == 0) vxCheckTimeout();
    }
    return 0;
  });
}

int32_t TvxServerTableCursor::sbcDeleteRecords() {
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  return tcSingleValueChange(false, [&]() -> int32_t {
    TvxBaseTransaction* t = sbcCurrentTransaction();
    TvxLockFailureReason* reason = GetLockFailureReason();
    path_->SetToBegin();
    int32_t done = 0;
    for (;;) {
      int32_t r = tcGetNext(0, tcBuffer(), true);
      if (r == vxec::RecordAtEnd) {
        // TC9: no record is left to walk to; a pin kept on a record block
        // would only hold back the images the next changes replace.
        walk_.Forget();
        return 0;
      }
      if (r != 0) return r;
      const int64_t ref = path_->GetRefNr();
      if (shareMode_ != TvxServerShareMode::Exclusive) {
        reason->Clear();
        if (IsLockConflict(table_->GetLockContainer()->tlcRecordLockAcquire(t, this, reason, false, ref)))
          return sbcLockFailed(vxec::RecordLockedByOther);
      }
      uint8_t* old = tcBuffer();
      r = esoNotifyExtenders(vxeaRecordDelete, true, {static_cast<const void*>(old), ref});
      if (r == 0) {
        table_->GetRoot()->srtNoteChange();  // R110: each record of one access, before its write
        if (TvxBaseIndicesEngine* indices = table_->GetIndicesEngine())
          r = indices->RecordDelete(t, old, index_ ? path_.get() : nullptr, ref);
        if (r == 0) tcFulltextChanged(old, ref, nullptr, 0);
      }
      if (r == 0) {
        table_->GetRecordEngine()->RecordDelete(t, static_cast<uint64_t>(ref));
        if (!index_) path_->MarkDeleted();
        r = esoNotifyExtenders(vxeaRecordDelete, false, {static_cast<const void*>(old), ref});
      }
      if (r == 0) r = blobs_ ? blobs_->bhRecordDelete(old) : 0;
      if (shareMode_ != TvxServerShareMode::Exclusive) table_->GetLockContainer()->tlcRecordLockRelease(this, t, ref);
      if (r != 0) return FailKeepingReason(r);
      ++done;
      if (done == 1 || done % 500 == 0) vxCheckTimeout();
    }
  });
}

int32_t TvxServerTableCursor::sbcCopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode,
                                             int32_t perTransaction, bool validate) {
  auto* target = dynamic_cast<TvxServerTableCursor*>(destination);
  if (!target) return Fail(vxec::InvalidHandle);
  if (target->GetSession() != GetSession()) return Fail(vxec::NotSameSession);
  if (target->table_->GetRoot() == table_->GetRoot()) return Fail(vxec::SameTableCursors);
  std::vector<int> blobFields;
  if (!table_->GetFieldsDescriptor()->IsCompatibleWith(*target->table_->GetFieldsDescriptor(), &blobFields))
    return Fail(vxec::IncompatibleCursors);
  if (target->GetReadOnly()) return Fail(target->GetReadOnlyErrorCode());
  if (int32_t r = target->sbcCheckTransaction()) return Fail(r);
  TvxDataDictionary* targetDictionary = target->GetDataDictionary();
  if (targetDictionary && targetDictionary->GetVersion() < 2) return Fail(vxec::HigherTableLevelRequired);
  std::unique_ptr<TvxBaseIndexPath> savedSource = path_->Clone();
  std::unique_ptr<TvxBaseIndexPath> savedTarget = target->path_->Clone();
  bool content = false;
  if (int32_t r = target->tcContentLock(content)) return r;
  TvxServerBaseTable* tt = target->table_;
  TvxFieldsDescriptor* fields = tt->GetFieldsDescriptor();
  const int32_t autoInc = tt->GetAutoIncField();
  const std::string sourceName = table_->GetRoot()->GetTableName();
  TLevel level;
  bool targetAccess = false, sourceAccess = false;
  int32_t r = target->tcStartLevel(level);
  try {
    if (r == 0) {
      r = target->sbcBeginAccess(true, false);
      targetAccess = r == 0;
    }
    if (r == 0) {
      r = sbcBeginAccess(false, false);
      sourceAccess = r == 0;
    }
    uint32_t maximum = 0;
    if (r == 0 && autoInc >= 0 && tt->GetAutoIncEngine())
      maximum = tt->GetAutoIncEngine()->GetValue(target->sbcCurrentTransaction());
    if (r == 0) path_->SetToBegin();
    std::vector<uint8_t> record(static_cast<size_t>(tt->GetRecordLength()));
    while (r == 0) {
      r = tcGetNext(0, tcBuffer(), true);
      if (r == vxec::RecordAtEnd) {
        r = 0;
        break;
      }
      if (r != 0) break;
      std::memcpy(record.data(), tcBuffer(), record.size());
      if (validate && target->GetValidationsHandler()) target->GetValidationsHandler()->Validate(nullptr, record.data());
      for (int f : blobFields) {
        if (fields->IsRecordFieldNull(f, record.data())) continue;
        const uint64_t sourceBlob = GetBlobNumber(fields, f, record.data());
        uint64_t number = 0;
        if (blobCopyMode == 0) {
          fields->SetRecordFieldNull(f, record.data(), true);
          continue;
        }
        if (blobCopyMode == 1)
          r = target->sbcBlobCopyFrom(this, f, sourceBlob, f, number, -1);
        else
          r = target->tcBlobs()->bhBlobTableLinkCreate(f, record.data(), sourceName, sourceBlob, number);
        if (r != 0) break;
        PutBlobNumber(fields, f, record.data(), number);
      }
      if (r != 0) break;
      BatchInsertOne(target, record.data(), false, false);
      if (autoInc >= 0) {
        TvxVariant v;
        fields->GetFieldAsVariant(record.data(), autoInc, v);
        if (!v.IsNull() && static_cast<uint32_t>(v.AsInt64()) > maximum) maximum = static_cast<uint32_t>(v.AsInt64());
      }
      TvxServerTransaction* tx = target->sbcCurrentTransaction();
      if (perTransaction > 0 && tx && tx->GetCurrentLevel()->GetChangedCount() > perTransaction) {
        if (tt->GetAutoIncEngine()) tt->GetAutoIncEngine()->SetValue(tx, maximum);
        target->sbcEndAccess();
        targetAccess = false;
        sbcEndAccess();
        sourceAccess = false;
        r = target->tcCommitLevel(level);
        if (r == 0) r = target->tcStartLevel(level);
        if (r == 0) {
          r = target->sbcBeginAccess(true, false);
          targetAccess = r == 0;
        }
        if (r == 0) {
          r = sbcBeginAccess(false, false);
          sourceAccess = r == 0;
        }
        if (r == 0 && tt->GetAutoIncEngine())
          maximum = tt->GetAutoIncEngine()->GetValue(target->sbcCurrentTransaction());
      }
    }
    if (r == 0 && autoInc >= 0 && tt->GetAutoIncEngine())
      tt->GetAutoIncEngine()->SetValue(target->sbcCurrentTransaction(), maximum);
    if (sourceAccess) {
      sourceAccess = false;
      sbcEndAccess();
    }
    if (targetAccess) {
      targetAccess = false;
      target->sbcEndAccess();
    }
    if (r == 0) r = target->tcCommitLevel(level);
  } catch (...) {
    if (sourceAccess) sbcEndAccess();
    if (targetAccess) target->sbcEndAccess();
    r = ConvertCurrentException();
  }
  if (r != 0) target->tcRollbackLevel(level);
  path_->Assign(*savedSource);
  target->path_->Assign(*savedTarget);
  target->tcContentUnlock(content);
  return r;
}

// ==== the implicit-level pattern ===================================================================

int32_t TvxServerTableCursor::tcSingleValueChange(bool contentLock, const std::function<int32_t()>& work) {
  if (int32_t r = sbcCheckTransaction()) return Fail(r);
  bool content = false;
  if (contentLock) {
    if (int32_t r = tcContentLock(content)) return r;
  }
  TLevel level;
  bool accessed = false;
  int32_t r = tcStartLevel(level);
  try {
    if (r == 0) {
      r = sbcBeginAccess(true, false);
      accessed = r == 0;
    }
    if (r == 0) r = work();
    if (accessed) {
      accessed = false;
      sbcEndAccess();
    }
    if (r == 0) r = tcCommitLevel(level);
  } catch (...) {
    if (accessed) sbcEndAccess();
    r = ConvertCurrentException();
  }
  if (r != 0) tcRollbackLevel(level);  // TC3
  tcContentUnlock(content);
  return r;
}

// ==== record and table locks =======================================================================

int32_t TvxServerTableCursor::sbcIsRecordLocked(uint8_t, bool& locked) {
  locked = false;
  if (int32_t p = path_->CheckPosition()) return Fail(p);
  locked = table_->GetLockContainer()->tlcRecordLockStatus(this, path_->GetRefNr()) != 0;
  return 0;
}

int32_t TvxServerTableCursor::sbcRecordRelLock(bool all) {
  if (all) {
    table_->GetLockContainer()->tlcRecordLocksReleaseAll(this);
    return 0;
  }
  if (int32_t p = path_->CheckPosition()) return Fail(p);
  table_->GetLockContainer()->tlcRecordLockRelease(this, nullptr, path_->GetRefNr());
  return 0;
}

bool TvxServerTableCursor::sbcIsTableLocked(uint8_t lockType) {
  TvxTableLockContainer* lc = table_->GetLockContainer();
  if (lockType == 1) return lc->tlcReadLockStatus(this) != 0;
  if (lockType == 2) return lc->tlcWriteLockStatus(this) != 0;
  return false;
}

int32_t TvxServerTableCursor::sbcTableLockAcquire(uint8_t lockType) {
  TvxTableLockContainer* lc = table_->GetLockContainer();
  TvxLockFailureReason* reason = GetLockFailureReason();
  reason->Clear();
  TvxLockResult r = lrConflictUnknown;
  if (lockType == 1)
    r = lc->tlcReadLockAcquire(sbcCurrentTransaction(), this, reason, false);
  else if (lockType == 2)
    r = lc->tlcWriteLockAcquire(sbcCurrentTransaction(), this, reason, false);
  if (IsLockConflict(r)) return sbcLockFailed(vxec::FileLocked);
  reason->Clear();
  return 0;
}

int32_t TvxServerTableCursor::sbcTableLockRelease(uint8_t lockType, bool all) {
  TvxTableLockContainer* lc = table_->GetLockContainer();
  if (all)
    lc->tlcTableLocksReleaseAll(this);
  else if (lockType == 1)
    lc->tlcReadLockRelease(this);
  else if (lockType == 2)
    lc->tlcWriteLockRelease(this);
  return 0;
}

// ==== auto-increment ===============================================================================

uint32_t TvxServerTableCursor::sbcGetAutoIncValue() {
  TvxBaseAutoIncEngine* e = table_->GetAutoIncEngine();
  return e ? e->GetValue(sbcCurrentTransaction()) : 0;
}

int32_t TvxServerTableCursor::sbcSetAutoIncValue(uint32_t value) {
  TvxBaseAutoIncEngine* e = table_->GetAutoIncEngine();
  if (!e) return Fail(vxec::CapabilityNotSupported);
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  return tcSingleValueChange(true, [&] {
    e->SetValue(sbcCurrentTransaction(), value);
    return 0;
  });
}

int32_t TvxServerTableCursor::sbcWriteAutoIncValue(uint32_t value) {
  TvxBaseAutoIncEngine* e = table_->GetAutoIncEngine();
  if (!e) return Fail(vxec::CapabilityNotSupported);
  e->SetValue(sbcCurrentTransaction(), value);
  return 0;
}

// ==== BLOBs =========================================================================================

int32_t TvxServerTableCursor::sbcBlobCreate(int32_t field, uint64_t& blobNumber) {
  blobNumber = 0;
  return tcSingleValueChange(true, [&] { return tcBlobs()->bhBlobCreate(field, tcBuffer(), blobNumber); });
}

int32_t TvxServerTableCursor::sbcBlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) {
  blobNumber = 0;
  return tcSingleValueChange(true,
                             [&] { return tcBlobs()->bhBlobLinkCreate(field, tcBuffer(), fileName, blobNumber); });
}

int32_t TvxServerTableCursor::sbcBlobTableLinkCreate(int32_t field, const std::string& tableName, uint64_t sourceBlob,
                                                     uint64_t& blobNumber) {
  blobNumber = 0;
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  if (int32_t r = sbcCheckTransaction()) return Fail(r);
  if (int32_t r = sbcBeginAccess(true, false)) return r;
  int32_t r = 0;
  try {
    r = tcBlobs()->bhBlobTableLinkCreate(field, tcBuffer(), tableName, sourceBlob, blobNumber);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return r;
}

int32_t TvxServerTableCursor::sbcBlobDelete(int32_t field, uint64_t blobNumber) {
  return tcSingleValueChange(true, [&] { return tcBlobs()->bhBlobDelete(field, tcBuffer(), blobNumber); });
}

// A free that deleted the BLOB (an empty stored one, or one this cursor made
// and has not posted) answers 13058 once its level is committed: the
// caller's BLOB number is dead and its field must become null.
int32_t TvxServerTableCursor::sbcBlobFree(int32_t field, uint64_t blobNumber) {
  bool deleted = false;
  const int32_t r = tcSingleValueChange(
      true, [&] { return tcBlobs()->bhBlobFree(field, tcBuffer(), blobNumber, GetReadOnly(), deleted); });
  if (r == 0 && deleted) return Fail(vxec::BlobModified);
  return r;
}

int32_t TvxServerTableCursor::sbcBlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) {
  return tcSingleValueChange(true, [&] { return tcBlobs()->bhBlobTruncate(field, tcBuffer(), blobNumber, newLength); });
}

int32_t TvxServerTableCursor::sbcBlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                           const void* data) {
  if (count > 0x7FFFFFFFu || (count > 0 && !data)) return Fail(vxec::InvalidParameter);
  return tcSingleValueChange(true, [&] {
    return tcBlobs()->bhBlobWrite(field, tcBuffer(), blobNumber, position, static_cast<int32_t>(count), data);
  });
}

// With the before-image flag both read the BLOB as stored, past what the
// cursor's BLOB handler holds pending for it: the full-text engine takes the
// old words of a record being changed or deleted from there, while a
// caching handler may already hold the record's BLOB as deleted (a read of
// it answers 11896) or as a changed copy (the new words, not the old ones).
int32_t TvxServerTableCursor::sbcBlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                          TvxStream* stream, bool beforeImage) {
  if (!stream || count > 0x7FFFFFFFu) return Fail(vxec::InvalidParameter);
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  int32_t r = 0;
  try {
    std::vector<uint8_t> buffer(count);
    int32_t read = 0;
    r = beforeImage ? tcBlobs()->bhStoredBlobRead(blobNumber, position, static_cast<int32_t>(count), buffer.data(), read)
                    : tcBlobs()->bhBlobRead(field, tcBuffer(), blobNumber, position, static_cast<int32_t>(count),
                                         buffer.data(), read);
    if (r == 0 && read > 0) stream->WriteBuffer(buffer.data(), read);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return r;
}

int32_t TvxServerTableCursor::sbcBlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber,
                                               bool beforeImage) {
  length = 0;
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  int32_t r = 0;
  try {
    int64_t n = 0;
    r = beforeImage ? tcBlobs()->bhStoredBlobGetLength(blobNumber, n)
                    : tcBlobs()->bhBlobGetLength(field, tcBuffer(), blobNumber, n);
    length = static_cast<uint32_t>(n);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return r;
}

int32_t TvxServerTableCursor::sbcBlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) {
  cached = false;
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  int32_t r = 0;
  try {
    r = tcBlobs()->bhBlobQueryCache(field, tcBuffer(), blobNumber, cached);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return r;
}

int32_t TvxServerTableCursor::sbcBlobReadAsString(int32_t field, std::string& value, uint64_t blobNumber,
                                                  uint32_t& extra) {
  extra = 0;
  return tcBlobs()->bhBlobReadAsString(field, tcBuffer(), blobNumber, value);
}

int32_t TvxServerTableCursor::tcBlobFileLink(uint64_t blob, bool& isLink, std::string& fileName) {
  isLink = false;
  fileName.clear();
  TvxBaseBlobEngine* engine = table_->GetBlobEngine();
  if (!engine) return 0;
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  try {
    isLink = engine->BlobGetFileLink(tcReadTransaction(), fileName, blob);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return 0;
}

int32_t TvxServerTableCursor::tcBlobTableLink(uint64_t blob, bool& isLink, std::string& tableName, uint64_t& linked) {
  isLink = false;
  tableName.clear();
  linked = 0;
  TvxBaseBlobEngine* engine = table_->GetBlobEngine();
  if (!engine) return 0;
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  try {
    isLink = engine->BlobGetTableLink(tcReadTransaction(), tableName, linked, blob);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return 0;
}

int32_t TvxServerTableCursor::sbcBlobCopyFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob,
                                              int32_t field, uint64_t& blobNumber, int32_t count) {
  blobNumber = 0;
  auto* from = dynamic_cast<TvxServerTableCursor*>(source);
  if (!from) return Fail(vxec::InvalidHandle);
  bool isLink = false;
  std::string fileName;
  if (int32_t r = from->tcBlobFileLink(sourceBlob, isLink, fileName)) return r;
  if (isLink) {
    // The file's bytes are not the table's: the copy names the same file.
    if (count < 0) return tcBlobs()->bhBlobLinkCreate(field, tcBuffer(), fileName, blobNumber);
    if (count == 0) return tcBlobs()->bhBlobCreate(field, tcBuffer(), blobNumber);
    return Fail(vxec::ReadOnlyField);
  }
  uint32_t length = 0;
  if (int32_t r = from->sbcBlobGetLength(sourceField, length, sourceBlob, false)) return r;
  int64_t remaining = count < 0 ? int64_t{length} : std::min<int64_t>(count, length);
  const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>({remaining, int64_t{1048576}}));
  if (int32_t r = tcBlobs()->bhBlobCreate(field, tcBuffer(), blobNumber)) return r;
  TvxMemoryStream stream(static_cast<int32_t>(chunk));
  uint32_t offset = 0;
  while (remaining > 0) {
    stream.SetSize(0);
    stream.SetPosition(0);
    const uint32_t want = static_cast<uint32_t>(std::min(remaining, chunk));
    if (int32_t r = from->sbcBlobRead(sourceField, offset, sourceBlob, want, &stream, false)) return r;
    const int32_t got = stream.GetSize();
    if (got <= 0) break;
    if (int32_t r = tcBlobs()->bhBlobWrite(field, tcBuffer(), blobNumber, offset, got, stream.GetMemory())) return r;
    offset += static_cast<uint32_t>(got);
    remaining -= got;
  }
  return 0;
}

int32_t TvxServerTableCursor::sbcBlobWriteFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob,
                                               int32_t field, uint64_t blobNumber, int32_t count) {
  auto* from = dynamic_cast<TvxServerTableCursor*>(source);
  if (!from) return Fail(vxec::InvalidHandle);
  uint32_t length = 0;
  if (int32_t r = from->sbcBlobGetLength(sourceField, length, sourceBlob, false)) return r;
  int64_t remaining = count < 0 ? int64_t{length} : std::min<int64_t>(count, length);
  const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>({remaining, int64_t{1048576}}));
  TvxMemoryStream stream(static_cast<int32_t>(chunk));
  uint32_t offset = 0;
  while (remaining > 0) {
    stream.SetSize(0);
    stream.SetPosition(0);
    const uint32_t want = static_cast<uint32_t>(std::min(remaining, chunk));
    if (int32_t r = from->sbcBlobRead(sourceField, offset, sourceBlob, want, &stream, false)) return r;
    const int32_t got = stream.GetSize();
    if (got <= 0) break;
    if (int32_t r = tcBlobs()->bhBlobWrite(field, tcBuffer(), blobNumber, offset, got, stream.GetMemory())) return r;
    offset += static_cast<uint32_t>(got);
    remaining -= got;
  }
  return tcBlobs()->bhBlobTruncate(field, tcBuffer(), blobNumber, offset);
}

// ==== named streams and the password ===============================================================

int32_t TvxServerTableCursor::sbcStreamGetNames(vxos::TStringList& list) {
  list.Clear();
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  int32_t r = 0;
  try {
    r = table_->GetRoot()->GetStreamEngine()->GetStreamNames(sbcCurrentTransaction(), list);
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return r ? Fail(r) : 0;
}

int32_t TvxServerTableCursor::sbcStreamRead(const std::string& streamName, TvxStream* stream) {
  if (!stream) return Fail(vxec::InvalidParameter);
  if (int32_t r = sbcBeginAccess(false, false)) return r;
  int32_t r = 0;
  try {
    TvxMemoryStream data;
    r = table_->GetRoot()->GetStreamEngine()->ReadStream(sbcCurrentTransaction(), streamName, data);
    if (r == 0) {
      stream->SetSize(0);
      stream->SetPosition(0);
      if (data.GetSize() > 0) stream->WriteBuffer(data.GetMemory(), data.GetSize());
      stream->SetPosition(0);
    }
  } catch (...) {
    sbcEndAccess();
    throw;
  }
  sbcEndAccess();
  return r ? Fail(r) : 0;
}

int32_t TvxServerTableCursor::sbcStreamWrite(const std::string& streamName, TvxStream* stream) {
  if (!stream) return Fail(vxec::InvalidParameter);
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  return tcSingleValueChange(true, [&]() -> int32_t {
    TvxMemoryStream data;
    const int32_t size = stream->GetSize();
    if (size > 0) {
      data.SetSize(size);
      stream->SetPosition(0);
      stream->ReadBuffer(data.GetMemory(), size);
    }
    const int32_t r = table_->GetRoot()->GetStreamEngine()->WriteStream(sbcCurrentTransaction(), streamName, data);
    return r ? Fail(r) : 0;
  });
}

int32_t TvxServerTableCursor::sbcStreamDelete(const std::string& streamName) {
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  return tcSingleValueChange(true, [&]() -> int32_t {
    const int32_t r = table_->GetRoot()->GetStreamEngine()->DeleteStream(sbcCurrentTransaction(), streamName);
    return r ? Fail(r) : 0;
  });
}

int32_t TvxServerTableCursor::sbcSetTablePassword(const std::string& newPassword) {
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  // The files are re-keyed in a level of their own under the table's
  // exclusive link; the cursor keeps no copy of the password.
  TvxServerRootTable* root = table_->GetRoot();
  const std::string old = root->srtGetPassword();
  const int32_t r = tcSingleValueChange(true, [&]() -> int32_t {
    return root->srtSetPassword(sbcCurrentTransaction(), newPassword);  // converted there
  });
  // R7: a re-key whose level did not commit was rolled back with it; the
  // headers hold the old key check data again, so the old password stays.
  if (r != 0) root->srtRestorePassword(old);
  return r;
}

// ==== indices ===================================================================================

int32_t TvxServerTableCursor::tcAddIndex(TvxIndexDescriptor* index, bool makeDefault) {
  if (!index) return Fail(vxec::InvalidIndexDescriptor);
  if (int32_t r = sbcCheckTransaction()) return Fail(r);
  TvxServerRootTable* root = table_->GetRoot();
  TvxServerDataDict* dictionary = root->GetDictionary();
  if (dictionary->GetVersion() < 3) return Fail(vxec::HigherTableLevelRequired);
  try {
    TvxBaseIndexEngine::CheckIndexDescriptor(index);
  } catch (...) {
    return Fail(vxec::InvalidIndexDescriptor);
  }
  TvxBaseTableDescriptor* descriptor = table_->GetTableDescriptor();
  if (TvxMainIndicesDescriptor* existing = descriptor->GetIndicesDescriptor()) {
    if (existing->GetIndexFromName(index->GetName()) >= 0) return Fail(vxec::IndexAlreadyExists);
    if (existing->Count() >= 256) return Fail(vxec::TooManyIndexes);
  }
  // What the work changed in memory; a failed level takes it back below.
  TvxMainIndicesDescriptor* indices = descriptor->GetIndicesDescriptor();
  const bool created = indices == nullptr;
  const int32_t oldDefault = indices ? indices->GetDefaultIndex() : -1;
  int32_t number = -1;
  bool begun = false, engineAdded = false, engineCreated = false;
  tcDropParked();  // TC100: before the index engines change
  const int32_t r = tcSingleValueChange(false, [&]() -> int32_t {
    TvxBaseTransaction* t = sbcCurrentTransaction();
    dictionary->sddBeginChange();
    begun = true;
    if (created) indices = descriptor->AddIndicesDescriptor();
    indices->AddIndexCopy(*index);
    number = indices->Count() - 1;
    if (makeDefault) indices->SetDefaultIndex(number);
    root->srtStampDictionaryID();  // R9: the new index's blocks may be written
    dictionary->sddWriteToStreamEngine(root->GetStreamEngine(), t);
    TvxBaseIndicesEngine* engine = table_->GetIndicesEngine();
    if (engine) {
      engine->AddIndex(t, number);
      engineAdded = true;
    } else {
      table_->sbtSetIndicesEngine(TvxBaseIndicesEngine::FromDictionary(descriptor, false, t, table_->GetRecordEngine(),
                                                                       table_->GetBlockAccesses()));
      engine = table_->GetIndicesEngine();
      engineCreated = engine != nullptr;
    }
    // The records already stored get their keys in the new index.
    TvxBaseIndexEngine* added = engine ? engine->Index(engine->IndexCount() - 1) : nullptr;
    if (added) {
      std::unique_ptr<TvxBaseBulkBuilder> builder = added->CreateBulkBuilder(t);
      std::vector<uint8_t> record(static_cast<size_t>(table_->GetRecordLength()));
      uint64_t ref = 0;
      for (;;) {
        uint64_t next = 0;
        table_->GetRecordEngine()->RecordGetNext(t, next, record.data(), ref);
        if (next == 0) break;
        ref = next;
        if (int32_t a = builder->AddRecord(static_cast<int64_t>(ref), record.data(), t)) return Fail(a);
      }
      if (int32_t f = builder->Finish(t)) return Fail(f);
    }
    return 0;
  });
  if (r != 0 && begun) tcWithdrawAddedIndex(number, created, oldDefault, engineAdded, engineCreated);
  return r;
}

void TvxServerTableCursor::tcWithdrawAddedIndex(int32_t number, bool created, int32_t oldDefault, bool engineAdded,
                                               bool engineCreated) noexcept {
  // TC11: the level that added the index was rolled back - the dictionary
  // stream, the index header values and the nodes are as they were - so
  // the definition and the engines in memory forget the index too, and a
  // later write, a reopen and this table agree on the indexes.
  const auto pending = EvxBaseException::GetPendingError();  // the failure stays the answer
  tcDropParked();  // TC100
  try {
    TvxServerRootTable* root = table_->GetRoot();
    TvxServerDataDict* dictionary = root->GetDictionary();
    TvxBaseTableDescriptor* descriptor = table_->GetTableDescriptor();
    TvxMainIndicesDescriptor* indices = descriptor->GetIndicesDescriptor();
    dictionary->sddBeginChange();
    if (indices && number >= 0 && number < indices->Count()) {
      indices->SetDefaultIndex(oldDefault);
      indices->RemoveIndex(number);
    }
    if (engineAdded) table_->GetIndicesEngine()->ForgetAddedIndex(number);
    if (engineCreated) table_->sbtSetIndicesEngine(nullptr);
    if (created && indices) descriptor->RemoveIndicesDescriptor();
    dictionary->sddEndChange();
    root->srtStampDictionaryID();
  } catch (...) {
    ConvertCurrentException();
  }
  EvxBaseException::StorePendingError(pending.first, pending.second);
}

int32_t TvxServerTableCursor::tcDropIndex(const std::string& indexName, int32_t indexNumber) {
  if (int32_t r = sbcCheckTransaction()) return Fail(r);
  TvxServerRootTable* root = table_->GetRoot();
  TvxServerDataDict* dictionary = root->GetDictionary();
  TvxBaseTableDescriptor* descriptor = table_->GetTableDescriptor();
  TvxMainIndicesDescriptor* indices = descriptor->GetIndicesDescriptor();
  int32_t number = indexNumber;
  if (!indexName.empty()) number = indices ? indices->GetIndexFromName(indexName) : -1;
  if (dictionary->GetVersion() < 3) return Fail(vxec::HigherTableLevelRequired);
  if (!indices) return Fail(vxec::TableNotIndexed);
  if (number < 0 || number >= indices->Count()) return Fail(vxec::IndexDoesNotExist);
  const int32_t r = tcSingleValueChange(false, [&]() -> int32_t {
    TvxBaseTransaction* t = sbcCurrentTransaction();
    if (int32_t s = sbcSwitchToIndex("", -1, false)) return s;
    tcDropParked();  // TC100: the switch parked the index about to go
    dictionary->sddBeginChange();
    indices->RemoveIndex(number);
    TvxBaseIndicesEngine* engine = table_->GetIndicesEngine();
    if (engine) engine->DropIndex(t, number);
    if (indices->Count() == 0) {
      table_->sbtSetIndicesEngine(nullptr);
      descriptor->RemoveIndicesDescriptor();
    }
    dictionary->sddWriteToStreamEngine(root->GetStreamEngine(), t);
    return 0;
  });
  if (r == 0 && descriptor->GetIndicesDescriptor()) {
    const int32_t d = descriptor->GetIndicesDescriptor()->GetDefaultIndex();
    sbcSwitchToIndex("", d >= 0 ? d : 0, false);
  }
  return r;
}

int32_t TvxServerTableCursor::tcCreateBulkBuilder(std::unique_ptr<TvxBaseBulkBuilder>& builder) {
  builder.reset();
  try {
    if (TvxBaseIndicesEngine* indices = table_->GetIndicesEngine())
      builder = indices->CreateBulkBuilder(sbcCurrentTransaction());
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

// ==== sorting the table in place ===================================================================

int32_t TvxServerTableCursor::tcSortTable(TvxIndexDescriptor* sortIndex) {
  if (!vxDefaultSortEngineClass || !vxDefaultSortEngineClass->Create) return Fail(vxec::CapabilityNotSupported);
  if (GetReadOnly()) return Fail(GetReadOnlyErrorCode());
  std::unique_ptr<TvxBaseSortEngine> sorter;
  try {
    sorter.reset(vxDefaultSortEngineClass->Create(GetDatabase(), sortIndex, GetDataDictionary()));
  } catch (...) {
    return ConvertCurrentException();
  }
  // First level: every record to the sort engine.
  int32_t r = tcSingleValueChange(false, [&]() -> int32_t {
    path_->SetToBegin();
    sbcIterateRecords(tcBuffer(), false, nullptr,
                      [&](void*, const void* record, uint64_t) -> bool {
                        const int32_t put = sorter->Put(record);
                        if (put != 0) throw EvxServerEngineException::CreateCode(put);
                        return true;
                      },
                      nullptr);
    return 0;
  });
  if (r != 0) return r;
  // Second level: the records in storage order take the sorted images.
  struct TWrite {
    TvxBaseSortEngine* Sorter;
    std::vector<uint8_t> Image;
    int32_t Result = 0;
  } write{sorter.get(), std::vector<uint8_t>(static_cast<size_t>(table_->GetRecordLength())), 0};
  r = tcSingleValueChange(false, [&]() -> int32_t {
    table_->GetRecordEngine()->Iterate(
        sbcCurrentTransaction(),
        [](void* data, uint8_t* record) -> int32_t {
          auto* w = static_cast<TWrite*>(data);
          const int32_t got = w->Sorter->Get(w->Image.data());
          if (got != 0) return got == vxec::RecordAtEnd ? vxec::NoErrorCodeGiven : got;
          std::memcpy(record, w->Image.data(), w->Image.size());
          return 0;
        },
        &write);
    if (sorter->Get(nullptr) != vxec::RecordAtEnd) return Fail(vxec::NoErrorCodeGiven);
    return 0;
  });
  if (r == 0) path_->SetToBegin();
  return r;
}

// ==== the recovery copy ============================================================================

bool TvxServerTableCursor::RecoverCopyRecord(TvxRecoverCopyContext& c) {
  auto copyBlobs = [&](TvxServerTableCursor* target, bool stopAtFirst) -> int32_t {
    TvxFieldsDescriptor* fields = target->table_->GetFieldsDescriptor();
    int32_t failed = 0;
    for (int f : c.BlobFields) {
      if (fields->IsRecordFieldNull(f, target->tcBuffer())) continue;
      TLevel nested;
      int32_t r = target->tcStartLevel(nested);
      uint64_t number = 0;
      if (r == 0) r = target->sbcBlobCopyFrom(c.Source, f, GetBlobNumber(fields, f, target->tcBuffer()), f, number, -1);
      if (r == 0) r = target->tcCommitLevel(nested);
      if (r == 0) {
        PutBlobNumber(fields, f, target->tcBuffer(), number);
        continue;
      }
      target->tcRollbackLevel(nested);
      fields->SetRecordFieldNull(f, target->tcBuffer(), true);
      if (!failed) failed = r;
      if (stopAtFirst) break;
    }
    return failed;
  };
  TvxServerTableCursor* target = c.Target;
  TLevel level;
  int32_t r = 0;
  try {
    r = target->tcStartLevel(level);
    if (r != 0) {
      c.Result = r;
      return true;
    }
    ++c.Depth;
    const size_t length = static_cast<size_t>(c.SourceFields ? c.SourceFields->GetRecordLength()
                                                             : target->table_->GetRecordLength());
    std::memcpy(target->tcBuffer(), c.Record, std::min(length, target->record_.size()));
    r = copyBlobs(target, true);
    if (r == 0) r = target->sbcRecordInsert(0, vxInsertValidate, target->tcBuffer());
    if (r != 0 && c.Fallback) {
      target->tcRollbackLevel(level);
      r = target->tcStartLevel(level);
      if (r == 0) {
        TvxServerTableCursor* fallback = c.Fallback;
        std::memcpy(fallback->tcBuffer(), c.Record, std::min(length, fallback->record_.size()));
        copyBlobs(fallback, false);
        r = fallback->sbcRecordInsert(0, 0, fallback->tcBuffer());
      }
    }
  } catch (...) {
    r = target->ConvertCurrentException();
  }
  if (r != 0) c.Result = r;
  if (c.Result != 0 && c.Depth == 2) {
    target->tcRollbackLevel(level);
  } else if (level.Started) {
    const int32_t committed = target->tcCommitLevel(level);
    if (committed != 0) {
      target->tcRollbackLevel(level);
      c.Result = committed;
    }
  }
  if (c.Depth > 0) --c.Depth;
  return c.Result != 0;
}
