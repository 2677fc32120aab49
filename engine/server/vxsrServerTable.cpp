// Server tables: the in-memory objects behind the tables of a folder.
#include "vxsrServerTable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <typeinfo>

#include "vxllFormat.h"
#include "vxllScratch.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxosFile.h"
#include "vxsrBlobKeeper.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"
#include "vxseRecordEngineStatic.h"
#include "vxsrEncryptionEngineBase.h"
#include "vxsrFileHandling.h"
#include "vxsrFileImplWin32.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerTransactions.h"

namespace {

// The table's open and share modes as the file takes them.
TvxOpenMode FileOpenMode(TvxServerOpenMode mode) {
  return mode == TvxServerOpenMode::ReadOnly ? TvxOpenMode::Read : TvxOpenMode::ReadWrite;
}
TvxShareMode FileShareMode(TvxServerShareMode share) {
  return share == TvxServerShareMode::Exclusive ? TvxShareMode::Exclusive
         : share == TvxServerShareMode::Shared  ? TvxShareMode::ReadWrite
                                                : TvxShareMode::Read;
}

// R110: the stamps of every table of the process come from one sequence,
// handed to each thread in runs of kStampRun: a thread takes its stamps
// from its own run, one locked step per run instead of one per change.
// Each value is still handed out once (readers compare stamps only for
// equality), never 0.
constexpr uint64_t kStampRun = 1024;
uint64_t vxNextChangeStamp() {
  static std::atomic<uint64_t> last{0};
  thread_local uint64_t next = 0, end = 0;
  if (next == end) {
    next = last.fetch_add(kStampRun, std::memory_order_relaxed) + 1;
    end = next + kStampRun;
  }
  return next++;
}

}  // namespace

namespace {
// The marker that makes a pending text follow the code's own message.
int32_t Fail(int32_t code, const std::string& text) {
  EvxBaseException::SetPendingError(code, std::string(vxCodeTextMarker) + text);
  return code;
}
std::atomic<int32_t> gUnnamedCounter{0};

}  // namespace

std::string vxsrFindFileOnDisk(const std::string& path, vxos::TFileAttributes* attributes) {
  vxos::TFileAttributes a;
  if (vxos::FileSystem().GetAttributes(path, a) == 0 && a.Exists) {
    if (attributes) *attributes = a;
    return path;
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = path.substr(folder.size());
  std::vector<std::string> names;
  if (vxos::FileSystem().ListFolder(folder.empty() ? "." : folder, names) != 0) return {};
  for (const std::string& n : names)
    if (!TvxNameLess()(n, name) && !TvxNameLess()(name, n)) {
      if (attributes && (vxos::FileSystem().GetAttributes(folder + n, *attributes) != 0 || !attributes->Exists))
        return {};
      return folder + n;
    }
  return {};
}

namespace {
// The dictionary a closed table leaves with its parked main file (R12).
// With it, when they may (R40), the root's block accesses, stream engine
// and sub-engines made from it, freed before it.
class TKeptDefinition final : public TvxParkedFileState {
 public:
  explicit TKeptDefinition(std::unique_ptr<TvxServerDataDict> dictionary) : Dictionary(std::move(dictionary)) {}
  ~TKeptDefinition() override {
    Stream.reset();
    Engines.reset();
  }
  std::unique_ptr<TvxServerDataDict> Dictionary;
  std::unique_ptr<TvxServerBaseTable::TEngineSet> Engines;
  std::unique_ptr<TvxBaseStreamEngine> Stream;
};

bool SameName(const std::string& a, const std::string& b) { return !TvxNameLess()(a, b) && !TvxNameLess()(b, a); }
// vxTableBaseName without a copy: the part after the last '/', up to its last '.'.
std::string_view TableBaseNameView(const std::string& fileName) {
  std::string_view name(fileName);
  if (const size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (const size_t dot = name.find_last_of('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}
}  // namespace

std::string vxLockReasonText(const TvxLockFailureReason& reason) {
  std::string t;
  for (int i = 0; i < reason.Count(); ++i) {
    if (i) t += "\r\n";
    t += reason.Get(i);
  }
  return t;
}

// ==== base table ================================================================================

TvxServerBaseTable::TvxServerBaseTable(TvxExtendableServerObject* owner, TvxServerRootTable* root,
                                       TvxServerBaseTable* parent, const std::string& name,
                                       TvxBaseTableDescriptor* descriptor)
    : TvxLockedOptionsExtendableServerObject(owner),
      root_(root),  // a root table sets itself once it is constructed
      parent_(parent),
      name_(name),
      descriptor_(descriptor),
      lockContainer_(std::make_unique<TvxTableLockContainer>()) {
  fields_ = descriptor ? descriptor->GetFieldsDescriptor() : nullptr;
}

TvxServerBaseTable::~TvxServerBaseTable() {
  // Cursors still open are freed last first (each unlinks itself).
  for (;;) {
    TvxServerBaseCursor* c = nullptr;
    {
      TvxPadlockGuard g(padlock_);
      if (cursors_.empty()) break;
      c = cursors_.back();
      cursors_.pop_back();
    }
    c->sbcDetachTable();
    c->Free();
  }
  sbtFreeChildTables();
  sbtFreeEngines();
  sbtFreeBlockAccesses();
  if (counted_) {
    if (auto* e = dynamic_cast<TvxServerEngine*>(GetEngine())) e->seCountTable(-1);
  }
}

void TvxServerBaseTable::AfterConstruction() {
  TvxLockedOptionsExtendableServerObject::AfterConstruction();
  if (root_ == this) return;
  // R1: every table counts, child tables included.
  if (auto* e = dynamic_cast<TvxServerEngine*>(GetEngine())) {
    e->seCountTable(1);
    counted_ = true;
  }
}

TvxBaseServerEngine* TvxServerBaseTable::GetEngine() const {
  return root_ && root_ != this ? root_->GetEngine() : nullptr;
}

void TvxServerBaseTable::sbtGetFullName(std::string& name) const {
  if (parent_) {
    parent_->sbtGetFullName(name);
    name += ":" + name_;
  } else {
    name = name_;
  }
}

int32_t TvxServerBaseTable::sbtResolvePath(const std::string& path, TvxServerBaseTable*& table) {
  TvxServerBaseTable* at = this;
  std::string rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string head = rest.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    if (head == ".") continue;
    if (head == "..") {
      if (!at->parent_) {
        table = nullptr;
        return Fail(vxec::TableDoesNotExist, vxFormat("No parent for table \"%s\"", root_->sbtFullName().c_str()));
      }
      at = at->parent_;
      continue;
    }
    auto it = at->childrenByName_.find(head);
    if (it == at->childrenByName_.end()) {
      table = nullptr;
      return Fail(vxec::TableDoesNotExist, vxFormat("No child table called \"%s\" in table \"%s\"", head.c_str(),
                                                    at->sbtFullName().c_str()));
    }
    at = it->second;
  }
  table = at;
  return 0;
}

void TvxServerBaseTable::sbtSetDescriptor(TvxBaseTableDescriptor* descriptor) {
  descriptor_ = descriptor;
  fields_ = descriptor ? descriptor->GetFieldsDescriptor() : nullptr;
  blobFields_.clear();
  hasBlobFields_ = false;
  autoIncField_ = recRevField_ = -1;
  recordLength_ = 0;
  if (!fields_) return;
  recordLength_ = fields_->GetRecordLength();
  hasBlobFields_ = fields_->GetBlobFields(&blobFields_);
  int i = -1;
  if (fields_->FindAutoIncField(i)) autoIncField_ = i;
  if (fields_->FindRecRevField(i)) recRevField_ = i;
}

void TvxServerBaseTable::sbtCreateBlockAccesses() {
  const int32_t count = root_->GetFileCount();
  const int32_t owner =
      descriptor_ && !descriptor_->InheritsFrom(TvxDataDictionary::ClassInfo()) ? descriptor_->GetIdentifier() : 0;
  for (int32_t i = static_cast<int32_t>(accesses_.size()); i < count; ++i) {
    TvxBlockAccess* main = root_ == this ? nullptr : root_->GetBlockAccesses()[static_cast<size_t>(i)];
    accesses_.push_back(std::make_unique<TvxBlockAccess>(root_->GetFile(i), owner, sbtFullName(), main));
    accessArray_.push_back(accesses_.back().get());
  }
}

void TvxServerBaseTable::sbtCreateEngines(TvxBaseTransaction* transaction) {
  blobEngine_.reset(TvxBaseBlobEngine::FromDictionary(descriptor_, transaction, accessArray_));
  recordEngine_.reset(TvxBaseRecordEngine::FromDictionary(descriptor_, transaction, accessArray_));
  autoIncEngine_.reset(TvxBaseAutoIncEngine::FromDictionary(descriptor_, transaction, accessArray_));
  indicesEngine_.reset(
      TvxBaseIndicesEngine::FromDictionary(descriptor_, false, transaction, recordEngine_.get(), accessArray_));
  if (indicesEngine_) indicesEngine_->SetRecordSource(&recordSource_);
  fulltextEngine_.reset(TvxBaseFulltextTableEngine::CreateForDictionary(descriptor_, transaction,
                                                                        indicesEngine_.get(), accessArray_));
}

void TvxServerBaseTable::sbtSetIndicesEngine(TvxBaseIndicesEngine* engine) {
  indicesEngine_.reset(engine);
  if (indicesEngine_) indicesEngine_->SetRecordSource(&recordSource_);
  if (fulltextEngine_) fulltextEngine_->SetMainIndicesEngine(indicesEngine_.get());
}

void TvxServerBaseTable::sbtReleaseTransactionLocks(TvxServerTransaction* transaction) {
  lockContainer_->tlcTransactionEnded(transaction);
  for (TvxServerBaseTable* child : children_) child->sbtReleaseTransactionLocks(transaction);
}

int32_t TvxServerBaseTable::TRecordSource::GetIndexRecordLength() { return table_->GetRecordLength(); }

bool TvxServerBaseTable::TRecordSource::ReadIndexRecord(TvxBaseTransaction* transaction, int64_t refNr,
                                                         void* buffer) {
  TvxBaseRecordEngine* records = table_->GetRecordEngine();
  if (!records || refNr == 0) return false;
  records->RecordGet(transaction, static_cast<uint8_t*>(buffer), static_cast<uint64_t>(refNr));
  return true;
}

bool TvxServerBaseTable::TRecordSource::ReadIndexRecordKept(TvxBaseTransaction* transaction, int64_t refNr,
                                                             void* buffer, TvxRecordWalkCache& walk) {
  TvxBaseRecordEngine* records = table_->GetRecordEngine();
  if (!records || refNr == 0) {
    walk.Forget();
    return false;
  }
  records->RecordGetKept(transaction, static_cast<uint8_t*>(buffer), static_cast<uint64_t>(refNr), walk);
  return true;
}

void TvxServerBaseTable::sbtCreateChildTables(TvxBaseTransaction* transaction) {
  TvxTablesDescriptor* tables = descriptor_ ? descriptor_->GetTablesDescriptor() : nullptr;
  if (!tables) return;
  for (int i = 0; i < tables->Count(); ++i) {
    TvxNestedTableDescriptor* d = tables->GetTable(i);
    auto* child = vxNewServerObject<TvxServerBaseTable>(this, root_, this, d->GetName(), d);
    children_.push_back(child);
    childrenByName_[d->GetName()] = child;
    child->sbtSetDescriptor(d);
    child->sbtCreateBlockAccesses();
    child->sbtCreateEngines(transaction);
    child->sbtCreateChildTables(transaction);
  }
}

void TvxServerBaseTable::sbtFreeEngines() {
  fulltextEngine_.reset();
  blobEngine_.reset();
  recordEngine_.reset();
  autoIncEngine_.reset();
  indicesEngine_.reset();
}

TvxServerBaseTable::TEngineSet::~TEngineSet() {
  // As sbtFreeEngines, then sbtFreeBlockAccesses.
  Blob.reset();
  Record.reset();
  AutoInc.reset();
  Indices.reset();
  Accesses.clear();
}

bool TvxServerBaseTable::sbtEnginesKeepable() const {
  // R40
  if (fulltextEngine_ || accesses_.empty()) return false;
  if (recordEngine_ && recordEngine_->reHoldsTransactionWork()) return false;
  if (indicesEngine_)
    for (int32_t i = 0; i < indicesEngine_->IndexCount(); ++i) {
      TvxBaseIndexEngine* index = indicesEngine_->Index(i);
      if (index->iePendingKeys().pcClaimed() || index->ieGetDeferredKeys()) return false;
    }
  return true;
}

void TvxServerBaseTable::sbtTakeEngines(TEngineSet& set) {
  set.Blob = std::move(blobEngine_);
  set.Record = std::move(recordEngine_);
  set.AutoInc = std::move(autoIncEngine_);
  set.Indices = std::move(indicesEngine_);
  if (set.Indices) set.Indices->SetRecordSource(nullptr);  // this table's reader goes with the table
  set.Accesses = std::move(accesses_);
  accesses_.clear();
  accessArray_.clear();
}

void TvxServerBaseTable::sbtAdoptEngines(TEngineSet& set) {
  accesses_ = std::move(set.Accesses);
  set.Accesses.clear();
  accessArray_.clear();
  for (const std::unique_ptr<TvxBlockAccess>& a : accesses_) accessArray_.push_back(a.get());
  blobEngine_ = std::move(set.Blob);
  recordEngine_ = std::move(set.Record);
  autoIncEngine_ = std::move(set.AutoInc);
  indicesEngine_ = std::move(set.Indices);
  if (indicesEngine_) indicesEngine_->SetRecordSource(&recordSource_);
}

void TvxServerBaseTable::sbtFreeBlockAccesses() {
  accessArray_.clear();
  accesses_.clear();
}

void TvxServerBaseTable::sbtFreeChildTables() {
  for (TvxServerBaseTable* child : children_) {
    child->sbtFreeChildTables();
    child->sbtFreeEngines();
    child->sbtFreeBlockAccesses();
    child->Free();
  }
  children_.clear();
  childrenByName_.clear();
}

void TvxServerBaseTable::sbtInitRecRev(void* record) {
  if (recRevField_ < 0 || !record || !fields_) return;
  if (fields_->IsRecordFieldNull(recRevField_, record)) {
    const int32_t zero = 0;
    fields_->SetRecordField(recRevField_, record, &zero);
  }
}

int32_t TvxServerBaseTable::sbtCheckRecRev(const void* stored, void* record) {
  if (recRevField_ < 0 || !stored || !record || !fields_) return 0;
  int32_t old = 0, now = 0;
  bool isNull = false;
  fields_->GetRecordField(recRevField_, stored, &old, isNull);
  if (isNull) old = 0;
  fields_->GetRecordField(recRevField_, record, &now, isNull);
  if (isNull) now = 0;
  if (old != now) return vxec::RecordChangedByOther;
  const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(old) + 1);
  fields_->SetRecordField(recRevField_, record, &next);
  return 0;
}

namespace {
// An engine's end-of-transaction notice, for the engine kinds that take it.
template <class E>
void EndTransaction(E* engine, TvxBaseTransaction* transaction) {
  if constexpr (requires { engine->TransactionEnded(transaction); })
    if (engine) engine->TransactionEnded(transaction);
}
}  // namespace

void TvxServerBaseTable::sbtNotifyTransactionEnd(TvxServerTransaction* transaction) {
  if (this == root_) root_->srtNoteChange();  // R110: a writer is told after its blocks took their new state
  EndTransaction(blobEngine_.get(), transaction);
  EndTransaction(recordEngine_.get(), transaction);
  if (fulltextEngine_) fulltextEngine_->TransactionEnded(transaction);
  for (TvxServerBaseTable* child : children_) child->sbtNotifyTransactionEnd(transaction);
}

bool TvxServerBaseTable::sbtReleaseCursors(bool release, int32_t expected) {
  for (;;) {
    TvxServerBaseCursor* first = nullptr;
    {
      TvxPadlockGuard g(padlock_);
      if (cursors_.empty()) break;
      first = cursors_.front();
    }
    if (release) first->sbcRequestRelease();
    TvxPadlockGuard g(padlock_);
    if (!cursors_.empty() && cursors_.front() == first) return false;
  }
  for (TvxServerBaseTable* child : children_)
    if (!child->sbtReleaseCursors(release, expected)) return false;
  return true;
}

void TvxServerBaseTable::sbtReleaseKeptCursors(const TvxAbstractSession* session) {
  for (TvxServerBaseCursor* c : sbtCursors()) {
    auto* kept = dynamic_cast<TvxServerTableCursor*>(c);
    if (!kept || !kept->tcGetKept()) continue;
    TvxAbstractDatabase* db = kept->GetDatabase();
    if (!db || db->GetSession() != session) continue;
    {
      // Still open: an earlier release may have closed it.
      TvxPadlockGuard g(padlock_);
      if (std::find(cursors_.begin(), cursors_.end(), c) == cursors_.end()) continue;
    }
    kept->sbcRequestRelease();
  }
}

uint64_t TvxServerBaseTable::sbtGetChangeSequence(TvxBaseTransaction* transaction) {
  TvxInternalReadWritePortal& portal = root_->GetCommitPortal();
  portal.BeginRead();
  try {
    uint64_t v = 0;
    if (!accessArray_.empty()) {
      auto header = accessArray_[0]->baOpenHeader(transaction, false);
      v = vxsr::GetU64(header->GetHeader() + 8);
    }
    portal.EndRead();
    return v;
  } catch (...) {
    portal.EndRead();
    throw;
  }
}

void TvxServerBaseTable::sbtLinkCursor(TvxServerBaseCursor* cursor) {
  TvxPadlockGuard g(padlock_);
  cursors_.push_back(cursor);
}

void TvxServerBaseTable::sbtUnlinkCursor(TvxServerBaseCursor* cursor) {
  TvxPadlockGuard g(padlock_);
  for (auto it = cursors_.begin(); it != cursors_.end(); ++it)
    if (*it == cursor) {
      cursors_.erase(it);
      break;
    }
}

std::vector<TvxServerBaseCursor*> TvxServerBaseTable::sbtCursors() {
  TvxPadlockGuard g(padlock_);
  return cursors_;
}

int32_t TvxServerBaseTable::sbtCursorCount() {
  TvxPadlockGuard g(padlock_);
  return static_cast<int32_t>(cursors_.size());
}

// ==== root table ================================================================================

std::string TvxServerRootTable::srtUnnamed(const void* self) {
  const int32_t n = ++gUnnamedCounter;
  return " UnnamedTable_" + std::to_string(reinterpret_cast<uintptr_t>(self)) + "_" + std::to_string(n);
}

TvxServerRootTable::TvxServerRootTable(TvxServerFolder* folder, const std::string& name, TvxServerOpenMode openMode,
                                       TvxServerShareMode shareMode, TvxTableScope kind)
    : TvxServerBaseTable(folder, nullptr, nullptr, name.empty() ? srtUnnamed(this) : folder->sfStripExtension(name),
                         nullptr),
      folder_(folder),
      kind_(kind),
      openMode_(openMode == TvxServerOpenMode::Write ? TvxServerOpenMode::ReadWrite : openMode),
      shareMode_(shareMode),
      dictionary_(folder->sfTakeSpareDictionary()),  // F10 of vxsrServerFolder.h
      changeStamp_(vxNextChangeStamp()) {
  root_ = this;
  {
    TvxPadlockGuard g(lockQueueLock_);
    srtSetFileName(name_);
  }
  descriptor_ = dictionary_.get();
  srtRegister();  // R1
  folder_->GetServerEngine()->seCountTable(1);
  counted_root_ = true;
}

TvxServerRootTable::~TvxServerRootTable() {
  if (counted_root_) folder_->GetServerEngine()->seCountTable(-1);
  // 470: keepers hold a use of the table, so none is left when it goes;
  // should one be, it takes its copies while the files are still open.
  try {
    srtDetachKeepers();
  } catch (...) {
  }
  srtDropLinkKeepers();
  srtUnregister();
  srtCloseFiles(true);
}

// ---- BLOB keepers (470) -------------------------------------------------------------------------

void TvxServerRootTable::srtAddKeeper(TvxBlobKeeper* keeper) {
  VX_ASSERT_HELD(folder_->GetTableLock());  // K1
  TvxPadlockGuard g(keeperLock_);
  keepers_.push_back(keeper);
  srtUse();
  keeperCount_.store(static_cast<int32_t>(keepers_.size()), std::memory_order_release);
}

void TvxServerRootTable::srtRemoveKeeper(TvxBlobKeeper* keeper) {
  VX_ASSERT_HELD(folder_->GetTableLock());  // K1
  TvxPadlockGuard g(keeperLock_);
  auto it = std::find(keepers_.begin(), keepers_.end(), keeper);
  if (it == keepers_.end()) return;  // detached before (K4)
  keepers_.erase(it);
  srtRelease();
  keeperCount_.store(static_cast<int32_t>(keepers_.size()), std::memory_order_release);
}

void TvxServerRootTable::srtCopyKept(TvxServerBaseTable* table, uint64_t blob, bool ifEmpty) {
  TvxPadlockGuard g(keeperLock_);
  for (TvxBlobKeeper* k : keepers_) k->bkBeforeChange(table, blob, ifEmpty);  // K3
}

void TvxServerRootTable::srtDetachKeepers() {
  TvxPadlockGuard g(keeperLock_);
  while (!keepers_.empty()) {
    keepers_.back()->bkDetach();  // K4: may raise (a copy that cannot be read); the keeper stays then
    keepers_.pop_back();
    srtRelease();
    keeperCount_.store(static_cast<int32_t>(keepers_.size()), std::memory_order_release);
  }
}

TvxIntfPtr<TvxBlobKeeper> TvxServerRootTable::srtLinkKeeper(const std::string& linkName) {
  if (linkKeeperCount_.load(std::memory_order_acquire) == 0) return {};
  TvxPadlockGuard g(keeperLock_);
  for (const TvxIntfPtr<TvxBlobKeeper>& k : linkKeepers_)
    if (k->GetLinkName() == linkName) return k;
  return {};
}

bool TvxServerRootTable::srtHoldLinkKeeper(TvxBlobKeeper* keeper) {
  TvxPadlockGuard g(keeperLock_);
  for (const TvxIntfPtr<TvxBlobKeeper>& k : linkKeepers_)
    if (k->GetLinkName() == keeper->GetLinkName()) return k.get() == keeper;
  linkKeepers_.emplace_back(keeper);
  linkKeeperCount_.store(static_cast<int32_t>(linkKeepers_.size()), std::memory_order_release);
  return true;
}

void TvxServerRootTable::srtDropLinkKeepers() {
  std::vector<TvxIntfPtr<TvxBlobKeeper>> gone;
  {
    TvxPadlockGuard g(keeperLock_);
    gone.swap(linkKeepers_);
    linkKeeperCount_.store(0, std::memory_order_release);
  }
  // A keeper freed here leaves its table under the folder's table padlock
  // (K1), outside this table's keeper padlock.
}

TvxBaseServerEngine* TvxServerRootTable::GetEngine() const { return folder_->GetServerEngine(); }

bool TvxServerRootTable::srtParkable() {
  // 388: only where a new object would be told apart by nothing.
  TvxServerEngine* engine = folder_->GetServerEngine();
  return kind_ == 0 && registered_ && !parked_ && !folder_->GetInMemory() && !files_.empty() && files_[0] &&
         !files_[0]->IsInMemory() && pristine_.empty() && !esoMayHaveExtenders() && !esoHasOwnOptions() &&
         GetUseCount() == 0 && !folder_->esoMayHaveExtenders() && engine && engine->MonitorCount() == 0;
}

void TvxServerRootTable::srtPark() {
  VX_ASSERT_HELD(folder_->GetTableLock());
  // 388: what the destructor does, in its order: out of the folder's list
  // and the count (R1), the files parked with what they gave (R10, R12, R40).
  if (counted_root_) folder_->GetServerEngine()->seCountTable(-1);
  counted_root_ = false;
  srtUnregister();
  parked_ = true;
  srtCloseFiles(true);
  // Nothing read from the files stays with the object.
  folder_->sfKeepSpareDictionary(std::move(dictionary_));  // F10: kept only when as constructed
  sbtSetDescriptor(nullptr);
  password_.clear();
  foundMain_.clear();
  foundMainKeptOnly_ = false;
  keepableShared_ = false;
  keepableSequence_ = 0;
}

void TvxServerRootTable::srtRevive(const std::string& name, TvxServerOpenMode openMode, TvxServerShareMode shareMode) {
  VX_ASSERT_HELD(folder_->GetTableLock());
  // 388: as the constructor leaves a new table of this name and modes.
  const std::string base = folder_->sfStripExtension(name);
  if (base != fileName_) {
    TvxPadlockGuard g(lockQueueLock_);
    srtSetFileName(base);  // 284: no link stands in the lists of a parked table
  }
  name_ = fileName_;
  openMode_ = openMode == TvxServerOpenMode::Write ? TvxServerOpenMode::ReadWrite : openMode;
  shareMode_ = shareMode;
  encryptionKind_ = 0;
  if (!dictionary_) dictionary_ = folder_->sfTakeSpareDictionary();  // F10
  descriptor_ = dictionary_.get();
  changeStamp_.store(vxNextChangeStamp(), std::memory_order_release);  // R110
  parked_ = false;
  srtRegister();  // R1
  folder_->GetServerEngine()->seCountTable(1);
  counted_root_ = true;
}

void TvxServerRootTable::srtRegister() {
  if (registered_) return;
  folder_->sfRegisterTable(this);
  registered_ = true;
}

void TvxServerRootTable::srtUnregister() {
  if (!registered_) return;
  folder_->sfUnregisterTable(this);
  registered_ = false;
}

void TvxServerRootTable::srtSetFileName(const std::string& name) {
  VX_ASSERT_HELD(lockQueueLock_);  // 284
  fileName_ = name;
  const std::string& path = folder_->GetPath();
  linkKey_.clear();
  linkKey_.reserve(path.size() + 1 + fileName_.size());  // one allocation
  linkKey_.append(path).append(1, '/').append(fileName_);
}

bool TvxServerRootTable::srtRenameInMemory(const std::string& newName) {
  {
    // 284: no link of any transaction stands in the table's lists, and
    // none enters them before the key has changed.
    TvxPadlockGuard g(lockQueueLock_);
    if (firstGranted_ || firstWaiting_ || pendingUpgrade_ || firstFurther_) return false;
    srtUnregister();
    srtSetFileName(folder_->sfStripExtension(newName));
  }
  name_ = fileName_;
  dictionary_->sddBeginChange();
  dictionary_->SetBaseName(fileName_);
  dictionary_->sddEndChange();
  srtRegister();
  return true;
}

void TvxServerRootTable::srtSetTableName(const std::string& name) {
  name_ = name;
  dictionary_->sddBeginChange();
  dictionary_->SetBaseName(name);
  dictionary_->sddEndChange();
}

std::string TvxServerRootTable::srtFilePath(int32_t i) const {
  std::string ext = folder_->GetServerEngine()->GetTableExtension();
  TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
  if (i > 0 && files && i < files->Count()) ext = files->GetFile(i)->GetExtension();
  return folder_->GetPath() + fileName_ + "." + ext;
}

int32_t TvxServerRootTable::srtGetSnapshotCount() const {
  return vxLockedCompareExchange(const_cast<int32_t*>(&snapshotCount_), 0, 0);
}

int32_t TvxServerRootTable::srtCloseFiles(bool keepDefinition) {
  // Nothing open (an open's first step): nothing to keep, free or park.
  if (files_.empty() && !streamEngine_ && GetChildCount() == 0 && GetBlockAccesses().empty() && !GetRecordEngine() &&
      !GetIndicesEngine() && !GetBlobEngine() && !GetAutoIncEngine() && !GetFulltextEngine()) {
    keepableChanges_ = UINT64_MAX;
    return 0;
  }
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  // R12: the dictionary as read, of a file nobody else wrote meanwhile.
  keepDefinition = keepDefinition && bm && kind_ == 0 && dictionary_ && dictionary_->GetReadOnly() &&
                   dictionary_->sddGetChangeCount() == keepableChanges_ && sbtCursorCount() == 0;
  if (keepDefinition && keepableShared_) {
    try {
      keepDefinition = sbtGetChangeSequence(nullptr) == keepableSequence_;
    } catch (...) {
      ConvertException(std::current_exception());
      keepDefinition = false;
    }
  }
  keepableChanges_ = UINT64_MAX;
  std::unique_ptr<TKeptDefinition> kept;
  if (keepDefinition && !files_.empty() && files_[0] && !files_[0]->IsInMemory()) {
    kept = std::make_unique<TKeptDefinition>(std::move(dictionary_));
    sbtFreeChildTables();
    if (streamEngine_ && sbtEnginesKeepable()) {  // R40
      kept->Engines = std::make_unique<TEngineSet>();
      sbtTakeEngines(*kept->Engines);
      kept->Stream = std::move(streamEngine_);
    }
  }
  streamEngine_.reset();
  sbtFreeChildTables();
  sbtFreeEngines();
  sbtFreeBlockAccesses();
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    if (!*it) continue;
    try {
      if (bm && kind_ == 0 && !(*it)->IsInMemory()) {
        // R10: the closed file stays with the engine with its blocks.
        if (kept && it == std::prev(files_.rend())) (*it)->bfSetParkedState(std::move(kept));
        bm->bmParkFile(std::move(*it));
        continue;
      }
      if ((*it)->IsOpen()) (*it)->Close();
      if (bm) bm->bmRemoveFile(it->get());
    } catch (...) {
      ConvertException(std::current_exception());
    }
    it->reset();
  }
  files_.clear();
  return 0;
}

void TvxServerRootTable::srtDeleteAllFiles() {
  folder_->sfDropParkedFiles(fileName_);  // R10
  TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
  const int32_t count = files ? std::max(files->Count(), 1) : 1;
  for (int32_t i = 0; i < count; ++i) vxos::FileSystem().Delete(srtFilePath(i));
}

int32_t TvxServerRootTable::srtCheckPasswords(const std::vector<std::string>& passwords) {
  if (files_.empty()) return 0;
  auto* e = dynamic_cast<TvxBaseEncryptionEngine*>(files_.front()->GetEncryption());
  if (!e) return 0;
  for (const std::string& p : passwords)
    if (p == password_) return 0;
  return EvxBaseException::SetPendingError(10015, "");
}

int32_t TvxServerRootTable::srtSetPassword(TvxServerTransaction* transaction, const std::string& newPassword) {
  const std::string old = password_;
  size_t done = 0;
  const TvxBlockAccessArray& accesses = GetBlockAccesses();
  try {
    // A table without files (or whose main file is not encrypted) cannot
    // take a password; every access must be its file's own (baChangePassword
    // refuses the others with 12289).
    if (accesses.empty() || files_.empty() || !files_.front()->GetEncryption())
      throw EvxServerEngineException::CreateCode(vxec::CapabilityNotSupported);
    for (; done < accesses.size(); ++done) accesses[done]->baChangePassword(transaction, newPassword);
    password_ = newPassword;
    return 0;
  } catch (...) {
    const int32_t r = ConvertException(std::current_exception());
    // R7: the files re-keyed so far take the old password again, so the
    // keys in memory match the headers the level rollback restores.
    for (size_t i = 0; i < done; ++i) {
      try {
        accesses[i]->baChangePassword(transaction, old);
      } catch (...) {
        ConvertException(std::current_exception());
      }
    }
    return r;
  }
}

void TvxServerRootTable::srtRestorePassword(const std::string& old) {
  if (password_ == old) return;
  // The rolled-back headers carry the old key check data; the engines only
  // forget the new phrase (the block key itself never changed). The key
  // check area each rewraps here is a scratch copy.
  for (const std::unique_ptr<TvxBaseFile>& f : files_) {
    auto* e = f ? dynamic_cast<TvxBaseEncryptionEngine*>(f->GetEncryption()) : nullptr;
    if (!e || e->GetUsedKey() == old) continue;
    std::vector<uint8_t> scratch(static_cast<size_t>(std::max(vxGetKeyCheckSize(e->GetEngineName(), e->GetKind()), 1)));
    try {
      e->ChangeKey(scratch.data(), old);
    } catch (...) {
      ConvertException(std::current_exception());
    }
  }
  password_ = old;
}

TvxBaseFile* TvxServerRootTable::srtNewFile(int32_t i, uint8_t fileFlags, const std::string& path, bool* parked) {
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  std::unique_ptr<TvxBaseFile> f;
  // R10: an existing file comes back with its cached blocks when it was
  // parked; they serve only once srtReviveFile confirmed them.
  if (parked && bm && kind_ == 0 && !(fileFlags & vxFileInMemory)) f = bm->bmUnparkFile(path);
  if (parked) *parked = f != nullptr;
  if (!f && path.empty() && (fileFlags & vxFileInMemory) && !folder_->GetInMemory()) {
    // R8: a file without disk file is named in the folder's directory,
    // canonical since the folder was made; it is not looked up on disk.
    f.reset(vxCreateTableFile(srtFilePath(i), true, bm, folder_->GetPath()));
  }
  if (!f) f.reset(vxCreateTableFile(path.empty() ? srtFilePath(i) : path, true, bm));
  f->SetFlags(fileFlags);
  f->SetEncryptionKind(encryptionKind_);
  TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
  if (files && i < files->Count()) {
    // A parked file keeps the block size its header gave it.
    if (!(parked && *parked)) f->SetBlockSizeCode(files->GetFile(i)->GetBlockSize());
    f->SetInitialSize(files->GetFile(i)->GetInitialSize());
    f->SetGrowthSize(files->GetFile(i)->GetGrowthSize());
  } else {
    f->SetInitialSize(1);
    f->SetGrowthSize(1);
  }
  if (static_cast<size_t>(i) >= files_.size()) files_.resize(static_cast<size_t>(i) + 1);
  files_[static_cast<size_t>(i)] = std::move(f);
  return files_[static_cast<size_t>(i)].get();
}

void TvxServerRootTable::srtCreateFile(int32_t i, TvxServerTransaction* transaction,
                                       const std::vector<std::string>& passwords, uint8_t fileFlags) {
  TvxBaseFile* f = i == 0 ? files_[0].get() : srtNewFile(i, fileFlags);
  if (i > 0) {
    f->SetEncryptionEngineName(files_[0]->GetEncryptionEngineName());
    f->SetStreamEngineName(files_[0]->GetStreamEngineName());
  }
  f->Open(FileOpenMode(openMode_), FileShareMode(shareMode_), false, true);
  if (f->GetOpenMode() == TvxOpenMode::Read) openMode_ = TvxServerOpenMode::ReadOnly;
  try {
    f->bfCreateHeader(transaction, passwords, dictionary_->GetHeaderSignature());
  } catch (...) {
    TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
    try {
      f->Close();
      if (bm) bm->bmRemoveFile(f);
    } catch (...) {
    }
    if (i > 0) files_[static_cast<size_t>(i)].reset();
    throw;
  }
}

void TvxServerRootTable::srtCreateFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                                        uint8_t fileFlags, uint8_t flags, TvxDataDictionary* dictionary,
                                        uint8_t encryptionKind) {
  srtCloseFiles();
  encryptionKind_ = encryptionKind;
  dictionary_->sddBeginChange();
  dictionary_->Assign(*dictionary);
  dictionary_->SetBaseName(name_);
  if (!passwords.empty() && dictionary_->GetEncryptionEngine().empty())
    dictionary_->SetEncryptionEngine(vxDefaultEngineName);
  password_ = passwords.empty() ? std::string() : passwords.front();
  // R8: a table without disk files keeps its files in the buffer manager
  // (spilled to the temporary storage when memory runs short); kinds 1 and
  // 2 keep block snapshots for snapshot transactions, temporary tables not.
  const bool inMemory = kind_ != 0 || (flags & 1);
  if (inMemory) fileFlags = static_cast<uint8_t>(fileFlags | vxFileInMemory | (flags & 2));
  if (!inMemory) folder_->sfDropParkedFiles(fileName_);  // R10: new files replace whatever was there
  try {
    dictionary_->CheckValid(false);
    TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
    const int32_t count = files ? std::max(files->Count(), 1) : 1;
    if (!inMemory) transaction->tsUseFolder(folder_);
    TvxBaseFile* main = srtNewFile(0, fileFlags);
    if (!passwords.empty()) main->SetEncryptionEngineName(dictionary_->GetEncryptionEngine());
    if (TvxBaseStreamDescriptor* sd = dictionary_->GetStreamDescriptor())
      main->SetStreamEngineName(sd->GetStreamEngine());
    else
      main->SetStreamEngineName(vxDefaultEngineName);
    for (int32_t i = 0; i < count; ++i) srtCreateFile(i, transaction, passwords, fileFlags);
    srtStampDictionaryID();
    sbtCreateBlockAccesses();
    streamEngine_.reset(TvxBaseStreamEngine::FromDictionary(dictionary_.get(), transaction, GetBlockAccesses()[0]));
    dictionary_->sddWriteToStreamEngine(streamEngine_.get(), transaction);
    sbtSetDescriptor(dictionary_.get());
    sbtCreateEngines(transaction);
    sbtCreateChildTables(transaction);
  } catch (...) {
    srtCloseFiles();
    if (kind_ == 0) srtDeleteAllFiles();  // R5
    throw;
  }
}

void TvxServerRootTable::srtKeepPristine() {
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  std::vector<std::vector<std::vector<uint8_t>>> images(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    TvxBaseFile* file = files_[i].get();
    const uint32_t used = file->GetCommittedUsedBlocks();
    const size_t size = static_cast<size_t>(file->GetBlockSize());
    for (uint32_t b = 0; b < used; ++b) {
      TvxReleaseHandle r;
      const uint8_t* image = b == 0 ? bm->bmGetHeaderBlock(file, nullptr, false, {}, r)
                                    : bm->bmGetBlock(file, nullptr, false, b, r);
      images[i].emplace_back(image, image + size);
    }
  }
  pristine_ = std::move(images);
  pristineChanges_ = dictionary_->sddGetChangeCount();
  pristineStamp_ = srtChangeStamp();  // 416: the images are of the blocks as they are now
}

bool TvxServerRootTable::srtResetToPristine() {
  if (kind_ != 3 || pristine_.empty() || pristine_.size() != files_.size() || snapshotCount_ != 0) return false;
  if (!sbtReleaseCursors(false, 0)) return false;
  {
    TvxPadlockGuard g(lockQueueLock_);
    if (firstGranted_ || firstWaiting_ || firstFurther_ || pendingUpgrade_) return false;
  }
  srtDropLinkKeepers();  // 470: the links go with the rows
  for (const auto& file : files_)
    if (file->GetWriter() || file->GetCommittedUsedBlocks() == 0) return false;
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  // R90: engines that only the dictionary made stay; anything else made
  // from the files goes before they change (R6).
  const bool keep = srtEnginesOutliveReset();
  if (keep && pristineStamp_ != 0 && srtChangeStamp() == pristineStamp_) {
#if VX_INVARIANTS_CHECKED
    for (size_t i = 0; i < files_.size(); ++i)
      VX_ASSERT_INVARIANT(files_[i]->GetCommittedUsedBlocks() == pristine_[i].size());  // R13
#endif
    return true;  // 416: nothing changed the table since its state as created was given
  }
  auto dropEngines = [this] {
    sbtFreeChildTables();
    sbtFreeEngines();
    sbtFreeBlockAccesses();
  };
  streamEngine_.reset();
  if (!keep) dropEngines();
  // 140 of vxsrBufferManager.h: files in memory take their images back
  // without a transaction (nothing of them is ever written to disk).
  bool restored = false;
  try {
    std::vector<TvxBaseFile*>& files = pristineFiles_;
    std::vector<const std::vector<std::vector<uint8_t>>*>& images = pristineImages_;
    files.clear();
    images.clear();
    for (size_t i = 0; i < files_.size(); ++i) {
      files.push_back(files_[i].get());
      images.push_back(&pristine_[i]);
    }
    restored = bm->bmRestoreInMemory(files, images);
  } catch (...) {
    if (keep) dropEngines();
    srtReopenEngines();
    throw;
  }
  if (!restored) {
    auto* t = new TvxServerTransaction(bm, nullptr, false, false, false);
    try {
      t->tsUseFolder(folder_);
      for (size_t i = 0; i < files_.size(); ++i) {
        TvxBaseFile* file = files_[i].get();
        const std::vector<std::vector<uint8_t>>& images = pristine_[i];
        const uint32_t used = file->GetCommittedUsedBlocks();
        for (uint32_t b = 0; b < images.size(); ++b) {
          {
            // A block that still holds its image as created is left alone:
            // most of a small result's blocks (its dictionary, its empty
            // indices) never change.
            TvxReleaseHandle r;
            const uint8_t* now =
                b == 0 ? bm->bmGetHeaderBlock(file, t, false, {}, r) : bm->bmGetBlock(file, t, false, b, r);
            if (std::memcmp(now, images[b].data(), images[b].size()) == 0) continue;
          }
          TvxReleaseHandle r;
          uint8_t* image = b == 0 ? bm->bmGetHeaderBlock(file, t, true, {}, r) : bm->bmGetBlock(file, t, true, b, r);
          std::memcpy(image, images[b].data(), images[b].size());
        }
        // R13: a block the table grew into reads as zeros again.
        for (uint32_t b = static_cast<uint32_t>(images.size()); b < used; ++b) bm->bmDiscardBlock(file, b, t);
      }
      t->Commit();  // frees the transaction
    } catch (...) {
      try {
        t->Rollback();  // frees the transaction
      } catch (...) {
        delete t;
      }
      if (keep) dropEngines();
      srtReopenEngines();
      throw;
    }
  }
  if (keep) {
    srtResumeEngines();
  } else {
    srtReopenEngines();
  }
#if VX_INVARIANTS_CHECKED
  for (size_t i = 0; i < files_.size(); ++i)
    VX_ASSERT_INVARIANT(files_[i]->GetCommittedUsedBlocks() == pristine_[i].size());  // R13
#endif
  pristineStamp_ = srtChangeStamp();  // 416: no cursor is open, no transaction links the table
  return true;
}

bool TvxServerRootTable::srtEnginesOutliveReset() const {
  // R90: the dictionary as created (its engines were made from it), no
  // child table, no BLOB or auto-increment field (their engines keep
  // values and counters beside the records), fixed-size records (the
  // static record engine keeps nothing of the blocks between operations
  // but what K1 checks), and nothing of a transaction in an engine (R40's
  // test: the fill committed).
  if (dictionary_->sddGetChangeCount() != pristineChanges_ || GetChildCount() != 0 || GetBlockAccesses().empty() ||
      !dynamic_cast<TvxStaticRecordEngine*>(GetRecordEngine()) || !sbtEnginesKeepable())
    return false;
  TvxFieldsDescriptor* fields = dictionary_->GetFieldsDescriptor();
  for (int32_t i = 0; i < fields->Count(); ++i) {
    const TvxFieldType type = fields->GetField(i)->GetFieldType();
    if (type == vxtAutoInc || vxIsBlobFieldType(type)) return false;
  }
  return true;
}

void TvxServerRootTable::srtResumeEngines() {
  // R90: the blocks are as created, and so is every index's root: what an
  // index engine remembers of its nodes (the leaf hint, B8 of the B*-tree)
  // names blocks that were discarded and may be made anew, with other
  // contents, by the next insert.
  streamEngine_.reset(TvxBaseStreamEngine::FromDescriptor(nullptr, nullptr, GetBlockAccesses()[0]));
  streamEngine_->DescriptorChanged(dictionary_->GetStreamDescriptor());
  if (TvxBaseIndicesEngine* indices = GetIndicesEngine())
    for (int32_t i = 0; i < indices->IndexCount(); ++i) indices->Index(i)->ieRootChanged();
}

void TvxServerRootTable::srtReopenEngines() {
  sbtCreateBlockAccesses();
  streamEngine_.reset(TvxBaseStreamEngine::FromDescriptor(nullptr, nullptr, GetBlockAccesses()[0]));
  // R13: a dictionary changed since (a field renamed, an index added) is
  // read again from the restored "DICT".
  if (dictionary_->sddGetChangeCount() != pristineChanges_) {
    dictionary_->sddReadFromStreamEngine(streamEngine_.get(), nullptr);
    if (dictionary_->GetBaseName() != name_) {
      dictionary_->sddBeginChange();
      dictionary_->SetBaseName(name_);
      dictionary_->sddEndChange();
    }
    pristineChanges_ = dictionary_->sddGetChangeCount();
  }
  streamEngine_->DescriptorChanged(dictionary_->GetStreamDescriptor());
  srtStampDictionaryID();  // R9
  sbtSetDescriptor(dictionary_.get());
  sbtCreateEngines(nullptr);
  sbtCreateChildTables(nullptr);
}

void TvxServerRootTable::srtOpenFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                                      uint8_t encryptionKind, uint8_t fileFlags) {
  srtCloseFiles();
  encryptionKind_ = encryptionKind;
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  const TvxShareMode share = FileShareMode(shareMode_);
  // The main file must exist, in any letter case (as the caller found it,
  // or looked up now).
  vxos::TFileAttributes found;
  std::string onDisk = std::move(foundMain_);
  foundMain_.clear();
  const bool keptOnly = std::exchange(foundMainKeptOnly_, false) && !onDisk.empty();
  if (onDisk.empty())
    onDisk = vxsrFindFileOnDisk(srtFilePath(0), &found);
  else
    found = foundMainAttributes_;
  if (onDisk.empty())
    throw EvxServerEngineException::CreateCodeFmt(vxec::TableNotFound, "Root table \"%s\" not found",
                                                  name_.c_str());
  try {
    bool parked = false;
    TvxBaseFile* main = srtNewFile(0, fileFlags, onDisk, &parked);
    main->bfSetFoundOnDisk(found, keptOnly);
    main->Open(FileOpenMode(openMode_), share, false, false);
    // R12: the dictionary the table left when it closed serves only with
    // the blocks it was read from.
    std::unique_ptr<TvxParkedFileState> kept;
    const bool mainRevived = parked && srtReviveFile(main, passwords);
    if (mainRevived) kept = main->bfTakeParkedState();
    if (main->GetOpenMode() == TvxOpenMode::Read) openMode_ = TvxServerOpenMode::ReadOnly;
    esoNotifyExtenders(30, false, {TvxNotifyArg(static_cast<const void*>(main))});
    // The letter case of the name on disk (read in place: a name that is
    // the table's own spelling, the usual case, makes no copy).
    if (const std::string_view view = TableBaseNameView(main->GetFileName()); view != fileName_) {
      const std::string disk(view);
      if (SameName(disk, fileName_)) {
        folder_->sfLockTables();
        srtUnregister();
        {
          TvxPadlockGuard g(lockQueueLock_);
          srtSetFileName(disk);  // 284: the key compares as before (case aside)
        }
        if (SameName(name_, disk)) name_ = disk;
        srtRegister();
        folder_->sfUnlockTables();
      }
    }
    if (!mainRevived || transaction) {
      // Only for its effect: the first access reads the header and creates
      // the file's encryption engine; the image is not used. A revived file
      // has both (its header block stayed cached, its engine took a pass
      // phrase of this open) and no journal to wait for (parkable files
      // have none); an open inside a transaction still reads it through it.
      TvxReleaseHandle r;
      bm->bmGetHeaderBlock(main, transaction, false, passwords, r);
    }
    password_.clear();
    if (auto* e = dynamic_cast<TvxBaseEncryptionEngine*>(main->GetEncryption())) password_ = e->GetUsedKey();
    // The one kind of state a table leaves (final): a type test, no cast's walk.
    auto* keptState = kept.get();
    auto* definition = keptState && typeid(*keptState) == typeid(TKeptDefinition)
                           ? static_cast<TKeptDefinition*>(keptState)
                           : nullptr;
    if (definition && !definition->Dictionary) definition = nullptr;
    // R40: the engines that rode with the dictionary, if they may serve.
    std::unique_ptr<TEngineSet> engines;
    std::unique_ptr<TvxBaseStreamEngine> keptStream;
    if (definition && definition->Engines && definition->Stream) {
      engines = std::move(definition->Engines);
      keptStream = std::move(definition->Stream);
    }
    if (definition) {
      // F10: the dictionary the table started with serves the next one.
      std::unique_ptr<TvxServerDataDict> unused = std::move(dictionary_);
      dictionary_ = std::move(definition->Dictionary);
      descriptor_ = dictionary_.get();
      folder_->sfKeepSpareDictionary(std::move(unused));
    } else {
      sbtCreateBlockAccesses();
      streamEngine_.reset(TvxBaseStreamEngine::FromDescriptor(nullptr, transaction, GetBlockAccesses()[0]));
      dictionary_->sddReadFromStreamEngine(streamEngine_.get(), transaction);
    }
    kept.reset();
    if (dictionary_->GetBaseName() != name_) {
      dictionary_->sddBeginChange();
      dictionary_->SetBaseName(name_);
      dictionary_->sddEndChange();
    }
    if (streamEngine_) streamEngine_->DescriptorChanged(dictionary_->GetStreamDescriptor());
    TvxFilesDescriptor* files = dictionary_->GetFilesDescriptor();
    TvxScratch<bool, 16> revive(files ? static_cast<size_t>(std::max(files->Count(), 1)) : 1, true);
    for (int32_t i = 1; files && i < files->Count(); ++i) {
      vxos::TFileAttributes a;
      const std::string path = vxsrFindFileOnDisk(srtFilePath(i), &a);
      bool parked = false;
      TvxBaseFile* f = srtNewFile(i, fileFlags, path.empty() ? srtFilePath(i) : path, &parked);
      if (!path.empty()) f->bfSetFoundOnDisk(a);
      revive.Data()[i] = parked;
    }
    srtStampDictionaryID();
    bool adopt = engines != nullptr && engines->Accesses.size() == files_.size();
    for (int32_t i = 1; i < static_cast<int32_t>(files_.size()); ++i) {
      TvxBaseFile* f = files_[static_cast<size_t>(i)].get();
      f->Open(FileOpenMode(openMode_), share, false, false);
      const bool revived = revive.Data()[i] && srtReviveFile(f, passwords);
      adopt = adopt && revived;
      esoNotifyExtenders(30, false, {TvxNotifyArg(static_cast<const void*>(f))});
      if (revived && !transaction) continue;
      TvxReleaseHandle r;  // only for its effect: the header is read (as above)
      bm->bmGetHeaderBlock(f, transaction, false, passwords, r);
      r.Release();
    }
    // R40: every file the one its access was made for, the name theirs.
    const std::string fullName = adopt ? sbtFullName() : std::string();
    for (size_t i = 0; adopt && i < files_.size(); ++i)
      adopt = engines->Accesses[i]->GetFile() == files_[i].get() && engines->Accesses[i]->GetBaseName() == fullName;
    if (adopt) {
      streamEngine_ = std::move(keptStream);
      sbtAdoptEngines(*engines);
    } else {
      keptStream.reset();
      engines.reset();
      if (!streamEngine_) {
        sbtCreateBlockAccesses();
        streamEngine_.reset(TvxBaseStreamEngine::FromDescriptor(nullptr, transaction, GetBlockAccesses()[0]));
        streamEngine_->DescriptorChanged(dictionary_->GetStreamDescriptor());
      }
      sbtCreateBlockAccesses();
    }
    sbtSetDescriptor(dictionary_.get());
    if (!adopt) sbtCreateEngines(nullptr);
    sbtCreateChildTables(nullptr);
    // R12: nobody else writes a file this table has for writing unshared;
    // any other file shows another writer's commit by its header.
    keepableShared_ = main->GetOpenMode() == TvxOpenMode::Read || main->GetShareMode() != TvxShareMode::Exclusive;
    keepableSequence_ = keepableShared_ ? sbtGetChangeSequence(transaction) : 0;
    keepableChanges_ = dictionary_->sddGetChangeCount();
    esoNotifyExtenders(31, false);
  } catch (EvxBaseException& e) {
    srtCloseFiles();
    if (e.GetErrorCode() == vxec::CannotAccessFile)
      throw EvxServerEngineException::CreateCodeMsg(
          vxec::TableDoesNotExist,
          std::string(vxCodeTextMarker) + vxFormat("Error opening files for root table \"%s\"", sbtFullName().c_str()));
    throw;
  } catch (...) {
    srtCloseFiles();
    throw;
  }
}

bool TvxServerRootTable::srtReviveFile(TvxBaseFile* file, const std::vector<std::string>& passwords) {
  TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager();
  // R10: the blocks serve again only when the file on disk is as they
  // left it (the buffer manager drops them otherwise) ...
  if (!bm->bmReviveFile(file)) return false;
  // ... and an encrypted file only for a pass phrase that opened it: any
  // other list reads the header again, which tries the phrases.
  if (auto* e = dynamic_cast<TvxBaseEncryptionEngine*>(file->GetEncryption())) {
    const bool fits = e->GetKind() == encryptionKind_ &&
                      std::find(passwords.begin(), passwords.end(), e->GetUsedKey()) != passwords.end();
    if (!fits) {
      bm->bmRemoveFile(file);
      file->bfTakeParkedState();  // R12: what the blocks gave goes with them
      return false;
    }
  }
  return true;
}

void TvxServerRootTable::srtStampDictionaryID() {
  // R9: blocks are written only with owners the dictionary handed out.
  const int32_t id = dictionary_->GetCurrentID();
  for (const std::unique_ptr<TvxBaseFile>& f : files_)
    if (f) f->SetHighestOwnerID(id);
}

int32_t TvxServerRootTable::srtUse() { return vxLockedIncrement(&inUse_); }
int32_t TvxServerRootTable::srtRelease() { return vxLockedDecrement(&inUse_); }
int32_t TvxServerRootTable::srtGetInUse() const { return vxLockedCompareExchange(const_cast<int32_t*>(&inUse_), 0, 0); }

bool TvxServerRootTable::srtCanClose(bool force, bool releaseCursors, int32_t expected) {
  const int32_t n = srtGetInUse();
  {
    TvxPadlockGuard g(lockQueueLock_);
    // A temporary table nobody holds any more keeps no transaction lock:
    // its links were its own cursor's, which is gone, so they are dropped
    // here as a level's end would drop them (the transaction's work on the
    // table ends, its record and table locks go).
    if (kind_ == 3 && n == expected && sbtCursorCount() == 0) {
      while (TvxServerTransactionLevelTableLink* l = firstGranted_) {
        TvxServerTransaction* t = l->GetTransaction();
        sbtNotifyTransactionEnd(t);
        sbtReleaseTransactionLocks(t);
        delete l;  // leaves the link map, its level and the granted list
      }
      srtProcessWaiting();
    }
    if (pendingUpgrade_ || firstWaiting_ || firstGranted_ || firstFurther_) return false;
  }
  // 470: a close that releases cursors lets the BLOB keepers go too (K4),
  // once nothing else keeps the table; otherwise their uses keep it open.
  const int32_t kept = releaseCursors ? srtKeeperCount() : 0;
  if (srtGetSnapshotCount() > 0 || n - kept != expected) return false;
  if (!force && kind_ != 0 && kind_ != 3) return false;  // R8
  if (!sbtReleaseCursors(releaseCursors, expected)) return false;
  if (kept > 0) {
    VX_ASSERT_HELD(folder_->GetTableLock());  // K1: no keeper leaves meanwhile
    srtDetachKeepers();
  }
  return true;
}

// ---- lock queue ---------------------------------------------------------------------------------

bool TvxServerRootTable::srtCompatible(TvxServerTransactionLevelTableLink* link) {
  TvxServerTransaction* t = link->GetTransaction();
  for (TvxServerTransactionLevelTableLink* g = firstGranted_; g; g = g->TableNext) {
    if (g == link || g->GetTransaction() == t) continue;
    if (link->GetExclusive() || g->GetExclusive()) return false;
  }
  return true;
}

int32_t TvxServerRootTable::srtCheckTransactionLock(TvxServerTransactionLevelTableLink* link) {
  TvxPadlockGuard g(lockQueueLock_);
  if (TvxLockFailureReason* r = link->GetReason()) r->Clear();
  TvxServerTransaction* t = link->GetTransaction();
  if (srtCompatible(link)) {
    // R3: a new request queues behind links of other transactions that wait,
    // a pending upgrade included (it is granted before them).
    if (link->GetConvertedFrom()) return 0;
    bool behind = pendingUpgrade_ && pendingUpgrade_->GetTransaction() != t;
    for (TvxServerTransactionLevelTableLink* w = firstWaiting_; w; w = w->TableNext)
      if (w->GetTransaction() != t) behind = true;
    if (!behind) return 0;
    srtDescribeLockConflict(link, nullptr);
    return 1;
  }
  TvxServerTransactionLevelTableLink* from = link->GetConvertedFrom();
  void* session = t->GetSession();
  if (link->GetExclusive()) {
    TvxServerTransactionLevelTableLink* last = nullptr;
    for (TvxServerTransactionLevelTableLink* gl = firstGranted_; gl; gl = gl->TableNext) {
      if (gl == from || gl == link || gl->GetTransaction() == t) continue;
      if (session && gl->GetTransaction()->GetSession() == session) {
        srtDescribeLockConflict(link, gl);
        return 2;
      }
      last = gl;
    }
    srtDescribeLockConflict(link, last);
    return 1;
  }
  for (TvxServerTransactionLevelTableLink* gl = firstGranted_; gl; gl = gl->TableNext) {
    if (gl == from || gl == link || gl->GetTransaction() == t) continue;
    if (gl->GetExclusive()) {
      srtDescribeLockConflict(link, gl);
      break;
    }
  }
  return 1;
}

void TvxServerRootTable::srtDescribeLockConflict(TvxServerTransactionLevelTableLink* link,
                                                 TvxServerTransactionLevelTableLink* conflicting) {
  TvxLockFailureReason* reason = link->ttlTakeReason();
  if (!reason) return;
  reason->Clear();
  const char* request = link->GetExclusive() ? "exclusive" : "shared";
  TvxServerTransactionLevelTableLink* from = link->GetConvertedFrom();
  const char* upgrade = from ? " upgrade " : " ";
  const std::string table = sbtFullName();
  std::string line;
  if (conflicting) {
    const bool multiple = (conflicting->TablePrev && conflicting->TablePrev != from) ||
                          (conflicting->TableNext && conflicting->TableNext != from);
    const char* kind = conflicting->GetExclusive() ? "exclusive" : "shared";
    line = vxFormat("The requested %s transaction lock%sfor table \"%s\" could not be granted due to ", request,
                    upgrade, table.c_str());
    line += multiple ? vxFormat("multiple conflicting %s locks.", kind)
                     : vxFormat("a conflicting %s transaction lock.", kind);
    line += vxEncodeExceptionProperty("LockError.Type", "transaction");
    line += vxEncodeExceptionProperty("LockError.RequestExclusive", link->GetExclusive() ? "1" : "0");
    line += vxEncodeExceptionProperty("LockError.ConflictExclusive", conflicting->GetExclusive() ? "1" : "0");
    line += vxEncodeExceptionProperty("LockError.ConflictMultiple", multiple ? "1" : "0");
    reason->Add(line);
    reason->Add("");
    void* own = link->GetTransaction()->GetSession();
    void* other = conflicting->GetTransaction()->GetSession();
    auto* session = static_cast<TvxAbstractSession*>(other);
    if (!session) {
      reason->Add("The conflict occured with an unknown session." +
                              vxEncodeExceptionProperty("LockError.UnknownSession", "1"));
    } else if (other == own) {
      reason->Add(vxEncodeExceptionProperty("LockError.SameSession", "1"));
      reason->SetSameSession(true);
    } else {
      reason->Add(multiple ? "One of the conflicting Sessions is:"
                                       : "The conflict occured with the following session:");
      vxos::TStringList info;
      session->GetInfo(info);
      for (int i = 0; i < info.Count(); ++i) reason->Add(info.Get(i));
    }
    return;
  }
  line = vxFormat("The requested %s transaction lock%sfor table \"%s\" could not be granted.", request, upgrade,
                  table.c_str());
  line += vxEncodeExceptionProperty("LockError.Type", "transaction");
  line += vxEncodeExceptionProperty("LockError.RequestExclusive", link->GetExclusive() ? "1" : "0");
  reason->Add(line);
  reason->Add("");
  reason->Add("The conflict occured with an unknown session." +
                          vxEncodeExceptionProperty("LockError.UnknownSession", "1"));
}

void TvxServerRootTable::srtBlockersOf(TvxServerTransactionLevelTableLink* link, std::vector<const void*>& sessions) {
  TvxPadlockGuard g(lockQueueLock_);
  TvxServerTransaction* t = link->GetTransaction();
  for (TvxServerTransactionLevelTableLink* gl = firstGranted_; gl; gl = gl->TableNext)
    if (gl->GetTransaction() != t && (link->GetExclusive() || gl->GetExclusive()))
      sessions.push_back(gl->GetTransaction()->GetSession());
  if (link->GetState() != TvxServerTransactionLevelTableLink::StateWaiting) return;
  // R3: a waiting link also waits for the upgrade and the links before it.
  if (pendingUpgrade_ && pendingUpgrade_->GetTransaction() != t)
    sessions.push_back(pendingUpgrade_->GetTransaction()->GetSession());
  for (TvxServerTransactionLevelTableLink* w = firstWaiting_; w && w != link; w = w->TableNext)
    if (w->GetTransaction() != t) sessions.push_back(w->GetTransaction()->GetSession());
}

void TvxServerRootTable::srtProcessWaiting() {
  TvxPadlockGuard g(lockQueueLock_);
  if (pendingUpgrade_ && srtCompatible(pendingUpgrade_)) pendingUpgrade_->ttlGrant();
  if (pendingUpgrade_) return;
  while (firstWaiting_ && srtCompatible(firstWaiting_)) firstWaiting_->ttlGrant();
}

// ---- lock queue ---------------------------------------------------------------------------------

namespace {
void ListAppend(TvxServerTransactionLevelTableLink*& first, TvxServerTransactionLevelTableLink*& last,
                TvxServerTransactionLevelTableLink* link) {
  link->TablePrev = last;
  link->TableNext = nullptr;
  if (last)
    last->TableNext = link;
  else
    first = link;
  last = link;
}
void ListRemove(TvxServerTransactionLevelTableLink*& first, TvxServerTransactionLevelTableLink*& last,
                TvxServerTransactionLevelTableLink* link) {
  if (link->TablePrev)
    link->TablePrev->TableNext = link->TableNext;
  else if (first == link)
    first = link->TableNext;
  if (link->TableNext)
    link->TableNext->TablePrev = link->TablePrev;
  else if (last == link)
    last = link->TablePrev;
  link->TablePrev = link->TableNext = nullptr;
}
}  // namespace

void TvxServerRootTable::srtListEnter(TvxServerTransactionLevelTableLink* link) {
  TvxPadlockGuard g(lockQueueLock_);
  switch (link->GetState()) {
    case TvxServerTransactionLevelTableLink::StateWaiting:
      link->TableListKind = 0;
      ListAppend(firstWaiting_, lastWaiting_, link);
      break;
    case TvxServerTransactionLevelTableLink::StatePendingUpgrade:
      link->TableListKind = 1;
      pendingUpgrade_ = link;
      break;
    default:
      if (link->GetSnapshot()) {
        link->TableListKind = 3;
        ListAppend(firstFurther_, lastFurther_, link);
      } else {
        link->TableListKind = 2;
        ListAppend(firstGranted_, lastGranted_, link);
      }
      break;
  }
}

void TvxServerRootTable::srtListLeave(TvxServerTransactionLevelTableLink* link) {
  TvxPadlockGuard g(lockQueueLock_);
  // R11: the waits recorded on this queue no longer hold; the waiters look
  // again (a waiter that is granted is woken by its grant as well).
  if (firstWaiting_ || pendingUpgrade_) {
    TvxLockWaitGraph::lwgQueueChanged(this);
    if (pendingUpgrade_ && pendingUpgrade_ != link) pendingUpgrade_->ttlSignal();
    for (TvxServerTransactionLevelTableLink* w = firstWaiting_; w; w = w->TableNext)
      if (w != link) w->ttlSignal();
  }
  switch (link->TableListKind) {
    case 0:
      ListRemove(firstWaiting_, lastWaiting_, link);
      break;
    case 1:
      if (pendingUpgrade_ == link) pendingUpgrade_ = nullptr;
      break;
    case 3:
      ListRemove(firstFurther_, lastFurther_, link);
      break;
    default:
      ListRemove(firstGranted_, lastGranted_, link);
      break;
  }
}

int32_t TvxServerRootTable::srtGrantedCount() {
  TvxPadlockGuard g(lockQueueLock_);
  int32_t n = 0;
  for (auto* l = firstGranted_; l; l = l->TableNext) ++n;
  return n;
}

bool TvxServerRootTable::srtWrittenByOther(const TvxServerTransaction* own) {
  TvxPadlockGuard g(lockQueueLock_);
  for (auto* l = firstGranted_; l; l = l->TableNext)
    if (l->GetExclusive() && l->GetTransaction() != own) return true;
  return false;
}

bool TvxServerRootTable::srtWrittenBy(const TvxServerTransaction* transaction) {
  TvxPadlockGuard g(lockQueueLock_);
  for (auto* l = firstGranted_; l; l = l->TableNext)
    if (l->GetExclusive() && l->GetTransaction() == transaction) return true;
  return false;
}

int32_t TvxServerRootTable::srtWaitingCount() {
  TvxPadlockGuard g(lockQueueLock_);
  int32_t n = 0;
  for (auto* l = firstWaiting_; l; l = l->TableNext) ++n;
  return n;
}

// ---- commit (R4) ---------------------------------------------------------------------------------

TvxInternalReadWritePortal& TvxServerRootTable::TLazyPortal::Get() {
  if (TvxInternalReadWritePortal* installed = vxLockedReadObject(&Portal)) return *installed;
  auto* mine = new TvxInternalReadWritePortal;
  // R111: exactly one is installed; a loser frees its own.
  TvxInternalReadWritePortal* installed =
      vxLockedCompareExchangeObject(&Portal, mine, static_cast<TvxInternalReadWritePortal*>(nullptr));
  if (!installed) return *mine;
  delete mine;
  return *installed;
}

void TvxServerRootTable::srtBeginCommit() {
  commitLock_.Lock();
  try {
    GetCommitPortal().BeginWrite();
  } catch (...) {
    commitLock_.Unlock();  // R4: neither is held after a failed begin
    throw;
  }
}

void TvxServerRootTable::srtEndCommit(TvxServerTransaction* transaction) {
  TvxInternalReadWritePortal& portal = GetCommitPortal();
  try {
    sbtReleaseTransactionLocks(transaction);
  } catch (...) {
    portal.EndWrite();
    throw;
  }
  portal.EndWrite();
}

void TvxServerRootTable::srtUnlockCommit() { commitLock_.Unlock(); }

void TvxServerRootTable::srtNoteChange() { changeStamp_.store(vxNextChangeStamp(), std::memory_order_release); }
