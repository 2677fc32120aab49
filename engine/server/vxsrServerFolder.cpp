// Folders of the local server engine and their transaction managers.
#include "vxsrServerFolder.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "vxosError.h"
#include "vxosFile.h"
#include "vxosFileTime.h"
#include "vxllGrowth.h"
#include "vxseJournalEngine.h"
#include "vxsrBytes.h"
#include "vxsrEncryptionEngineBase.h"
#include "vxsrFileHandling.h"
#include "vxsrFileImplWin32.h"
#include "vxsrServerSession.h"
#include "vxsrServerTable.h"
#include "vxsrServerTransactions.h"

namespace {

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && strcasecmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
}

bool IsInMemoryPath(const std::string& path) { return path.empty() || path[0] == '#'; }

}  // namespace

// ==== transaction manager =========================================================================

bool TvxServerTransactionMgr::stmStaleBeforeLoad(TvxServerFolder* folder) {
  if (folder->GetInMemory()) return false;
  return !stmConfigIsCurrent(folder->GetPath(), folder->GetServerEngine()->GetTableExtension());
}

TvxServerTransactionMgr::TvxServerTransactionMgr(TvxServerFolder* folder, bool stale)
    : TvxFolderTransactionMgr(folder->GetServerEngine()->GetBufferManager(),
                              folder->GetInMemory() ? std::string("#") : folder->GetPath(), folder->GetReadOnly(),
                              folder->GetServerEngine()->GetTableExtension()),
      folder_(folder) {
  // F5. The storage manager trusts a sequence file of 8 bytes. A table file
  // written after it (a process that ended without closing the folder)
  // can carry a higher number: then the headers decide, and the raised
  // number is written back at once.
  if (GetInMemory() || !stale) return;
  const uint64_t scanned = stmScanFileSequences();
  if (scanned > bm_->bmGetSequence()) {
    bm_->bmRaiseSequence(scanned);
    if (!GetReadOnly()) {
      try {
        ftmSaveSequence();
      } catch (EvxBaseException&) {
      }
    }
  }
}

bool TvxServerTransactionMgr::stmConfigIsCurrent() {
  if (GetInMemory()) return false;
  return stmConfigIsCurrent(GetFolder(), folder_->GetServerEngine()->GetTableExtension());
}

bool TvxServerTransactionMgr::stmConfigIsCurrent(const std::string& folder, const std::string& tableExtension) {
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  int64_t configTime = 0;
  if (vxos::GetLastWriteTime(dir + "vxTrans.cfg", configTime) != 0) return false;
  std::vector<std::string> names;
  if (vxos::FileSystem().ListFolder(dir, names) != 0) return false;
  const std::string suffix = "." + tableExtension;
  for (const std::string& name : names) {
    if (name.size() <= suffix.size() || !EndsWithNoCase(name, suffix)) continue;
    int64_t t = 0;
    // Written at the same time or later: the stored number may be behind.
    if (vxos::GetLastWriteTime(dir + name, t) != 0 || t >= configTime) return false;
  }
  return true;
}

uint64_t TvxServerTransactionMgr::stmReadFileSequence(const std::string& fileName) {
  if (GetInMemory()) return 0;
  vxos::IFileSystem& fs = vxos::FileSystem();
  vxos::TFileOpenRequest r;
  r.Access = vxos::FileAccessRead;
  r.Share = vxos::FileShareRead | vxos::FileShareWrite;
  vxos::TFileHandle h = vxos::InvalidFileHandle;
  if (fs.Open(fileName, r, h) != 0) return 0;
  uint8_t buffer[8] = {};
  size_t done = 0;
  const int32_t e = fs.ReadAt(h, buffer, 8, 8, done);
  fs.Close(h);
  return e == 0 && done == 8 ? vxsr::GetU64(buffer) : 0;
}

uint64_t TvxServerTransactionMgr::stmScanFileSequences() {
  if (GetInMemory()) return 1;
  std::vector<std::string> names;
  if (vxos::FileSystem().ListFolder(GetFolder(), names) != 0) return 1;
  const std::string suffix = "." + folder_->GetServerEngine()->GetTableExtension();
  uint64_t highest = 0;
  for (const std::string& name : names)
    if (name.size() > suffix.size() && EndsWithNoCase(name, suffix))
      highest = std::max(highest, stmReadFileSequence(GetFolder() + name));
  return highest + 1;
}

// ==== folder ======================================================================================

TvxServerFolder::TvxServerFolder(TvxServerEngine* engine, const std::string& path)
    : TvxLockedOptionsExtendableServerObject(nullptr),
      engine_(engine),
      path_(path),
      inMemory_(engine->HasOption(seoInMemOnly) || IsInMemoryPath(path)),
      readOnly_(!inMemory_ && engine->HasOption(seoReadOnly)) {
  VX_ASSERT_HELD(engine->GetFolderLock());  // F1
  transactionMgr_ = std::make_unique<TvxServerTransactionMgr>(this);
  if (transactionMgr_->GetReadOnly() && !inMemory_) readOnly_ = true;
  engine_->seAddFolder(path_, this);  // F1
  listed_ = true;
}

void TvxServerFolder::AfterConstruction() {
  TvxLockedOptionsExtendableServerObject::AfterConstruction();
  engine_->seCountFolder(1);
  counted_ = true;
}

void TvxServerFolder::BeforeDestruction() {
  if (counted_) {
    engine_->seCountFolder(-1);
    counted_ = false;
  }
  TvxLockedOptionsExtendableServerObject::BeforeDestruction();
}

std::unique_ptr<TvxServerDataDict> TvxServerFolder::sfTakeSpareDictionary() {
  if (TvxServerDataDict* spare = spareDictionary_.exchange(nullptr, std::memory_order_acquire))
    return std::unique_ptr<TvxServerDataDict>(spare);
  return std::make_unique<TvxServerDataDict>();
}

void TvxServerFolder::sfKeepSpareDictionary(std::unique_ptr<TvxServerDataDict> dictionary) {
  // F10: only a dictionary nothing began to change is as constructed.
  if (!dictionary || dictionary->sddGetChangeCount() != 0 || dictionary->GetReadOnly()) return;
  TvxServerDataDict* none = nullptr;
  if (spareDictionary_.compare_exchange_strong(none, dictionary.get(), std::memory_order_release,
                                               std::memory_order_relaxed))
    dictionary.release();
}

TvxServerFolder::~TvxServerFolder() {
  if (counted_) engine_->seCountFolder(-1);
  if (listed_) engine_->seRemoveFolder(path_, this);
  {
    TvxPadlockGuard g(tableLock_);
    sfDropParkedTables(std::string());  // 389
    while (!tables_.empty()) {
      TvxServerRootTable* table = std::prev(tables_.end())->second;
      const size_t before = tables_.size();
      try {
        table->Free();
      } catch (...) {
        ConvertCurrentException();
      }
      if (tables_.size() == before) tables_.erase(std::prev(tables_.end()));
    }
  }
  delete spareDictionary_.exchange(nullptr);  // F10
  transactionMgr_.reset();  // writes the sequence number (F5)
}

bool TvxServerFolder::sfIsInactive(bool force, bool releaseCursors) {
  {
    TvxPadlockGuard g(databaseLock_);
    if (!databases_.empty()) return false;
  }
  TvxPadlockGuard g(tableLock_);
  std::vector<TvxServerRootTable*> snapshot;
  for (auto& [name, t] : tables_) snapshot.push_back(t);
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
    if (!(*it)->srtCanClose(force, releaseCursors, 0)) return false;
  return true;
}

int32_t TvxServerFolder::sfCloseInactiveTables() {
  try {
    TvxPadlockGuard g(tableLock_);
    sfDropParkedTables(std::string());  // 389
    bool freed = true;
    while (freed) {
      freed = false;
      std::vector<TvxServerRootTable*> snapshot;
      for (auto& [name, t] : tables_) snapshot.push_back(t);
      for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        TvxServerRootTable* t = *it;
        if (t->srtKeeperCount() > 0) continue;  // 470: a result reads its BLOBs: in use
        t->srtUse();
        const bool closable = t->srtCanClose(false, true, 1);
        t->srtRelease();
        if (closable && t->srtGetInUse() == 0) {
          try {
            t->Free();
            freed = true;
          } catch (...) {
            ConvertCurrentException();
          }
        }
      }
    }
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

bool TvxServerFolder::sfParkTable(TvxServerRootTable* table) {
  VX_ASSERT_HELD(tableLock_);
  if (!table->srtParkable()) return false;
  // 389: room first, so the list never grows past its limit.
  if (parkedTables_.size() >= kParkedTableLimit) {
    TvxServerRootTable* oldest = parkedTables_.front();
    parkedTables_.erase(parkedTables_.begin());
    try {
      oldest->Free();
    } catch (...) {
      ConvertCurrentException();
    }
  }
  vxReserveOneMore(parkedTables_);
  table->srtPark();
  parkedTables_.push_back(table);
  return true;
}

TvxServerRootTable* TvxServerFolder::sfTakeParkedTable(const std::string& name) {
  TvxPadlockGuard g(tableLock_);
  if (parkedTables_.empty()) return nullptr;
  const std::string base = sfStripExtension(name);
  const TvxNameLess less;
  for (auto it = parkedTables_.begin(); it != parkedTables_.end(); ++it) {
    TvxServerRootTable* t = *it;
    if (less(t->GetFileName(), base) || less(base, t->GetFileName())) continue;
    parkedTables_.erase(it);  // 389
    // 388: an extender or monitor that came since would miss the notices
    // of a new object.
    if (!esoMayHaveExtenders() && engine_->MonitorCount() == 0) return t;
    t->Free();
    return nullptr;
  }
  return nullptr;
}

void TvxServerFolder::sfDropParkedTables(const std::string& base) {
  TvxPadlockGuard g(tableLock_);
  const TvxNameLess less;
  // 389: out of the list before it is freed.
  for (size_t i = parkedTables_.size(); i-- > 0;) {
    TvxServerRootTable* t = parkedTables_[i];
    if (!base.empty() && (less(t->GetFileName(), base) || less(base, t->GetFileName()))) continue;
    parkedTables_.erase(parkedTables_.begin() + static_cast<std::ptrdiff_t>(i));
    try {
      t->Free();
    } catch (...) {
      ConvertCurrentException();
    }
  }
}

int32_t TvxServerFolder::sfParkedTableCount() {
  TvxPadlockGuard g(tableLock_);
  return static_cast<int32_t>(parkedTables_.size());
}

uint64_t TvxServerFolder::sfParkedTableStamp(const std::string& name) {
  TvxPadlockGuard g(tableLock_);
  const std::string base = sfStripExtension(name);
  const TvxNameLess less;
  for (TvxServerRootTable* t : parkedTables_)
    if (!less(t->GetFileName(), base) && !less(base, t->GetFileName())) return t->srtChangeStamp();
  return 0;
}

void TvxServerFolder::sfLinkDatabase(TvxServerDatabase* database) {
  TvxPadlockGuard g(databaseLock_);
  databases_.push_back(database);
}

void TvxServerFolder::sfUnlinkDatabase(TvxServerDatabase* database) {
  TvxPadlockGuard g(databaseLock_);
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

void TvxServerFolder::sfRegisterTable(TvxServerRootTable* table) {
  TvxPadlockGuard g(tableLock_);
  bool added = false;
  if (spareTableEntry_) {
    auto entry = std::move(spareTableEntry_);
    entry.key() = table->GetFileName();
    entry.mapped() = table;
    auto r = tables_.insert(std::move(entry));
    added = r.inserted;
    if (!added) spareTableEntry_ = std::move(r.node);
  } else {
    added = tables_.emplace(table->GetFileName(), table).second;
  }
  if (!added)
    throw EvxServerEngineException::CreateCodeFmt(vxec::TableIsOpen, "Table \"%s\" is already open",
                                                  table->GetFileName().c_str());
}

void TvxServerFolder::sfUnregisterTable(TvxServerRootTable* table) {
  TvxPadlockGuard g(tableLock_);
  auto it = tables_.find(table->GetFileName());
  if (it != tables_.end() && it->second == table) spareTableEntry_ = tables_.extract(it);
}

TvxServerRootTable* TvxServerFolder::sfFindTable(const std::string& fileName) {
  TvxPadlockGuard g(tableLock_);
  auto it = tables_.find(sfStripExtension(fileName));
  return it == tables_.end() ? nullptr : it->second;
}

int32_t TvxServerFolder::sfTableCount() {
  TvxPadlockGuard g(tableLock_);
  return static_cast<int32_t>(tables_.size());
}

bool TvxServerFolder::sfHasTableExtension(const std::string& name) const {
  // "." and the extension at the end, compared in place (no suffix built).
  const std::string& ext = engine_->GetTableExtension();
  if (name.size() <= ext.size() + 1) return false;
  const size_t dot = name.size() - ext.size() - 1;
  return name[dot] == '.' && strcasecmp(name.c_str() + dot + 1, ext.c_str()) == 0;
}

std::string TvxServerFolder::sfStripExtension(const std::string& name) const {
  return sfHasTableExtension(name) ? name.substr(0, name.size() - engine_->GetTableExtension().size() - 1) : name;
}

std::string TvxServerFolder::sfMainFileName(const std::string& name) const {
  const std::string& ext = engine_->GetTableExtension();
  std::string main;
  main.reserve(path_.size() + name.size() + 1 + ext.size());  // one allocation
  main.append(path_).append(name).append(1, '.').append(ext);
  return main;
}

// ---- existence, dictionary, names ------------------------------------------------------------------

int32_t TvxServerFolder::sfTableExists(const std::string& name, std::string* foundOnDisk,
                                       vxos::TFileAttributes* attributes) {
  try {
    const std::string base = sfStripExtension(name);
    TvxPadlockGuard g(tableLock_);
    auto it = tables_.find(base);
    if (it != tables_.end()) return it->second->GetKind() > 1 ? vxec::ObjectNotFound : 0;
    if (!sfMayBeOnDisk(base)) return vxec::ObjectNotFound;
    // The file as named, else in any letter case ("customer" finds "Customer.vx1").
    const std::string main = sfMainFileName(base);
    vxos::TFileAttributes a;
    const std::string onDisk = vxsrFindFileOnDisk(main, &a);
    if (onDisk.empty() || !a.Exists || a.Directory) return vxec::ObjectNotFound;
    if (foundOnDisk) *foundOnDisk = onDisk;
    if (attributes) *attributes = a;
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

bool TvxServerFolder::sfMayBeOnDisk(const std::string& base) const {
  return !inMemory_ && !base.empty() && !vxIsReservedTableName(base) && !vxIsGlobalTempTableName(base) &&
         sfIsTableName(base);
}

bool TvxServerFolder::sfKeptMainFile(const std::string& name, std::string& onDisk, vxos::TFileAttributes& attributes) {
  try {
    const std::string base = sfStripExtension(name);
    TvxPadlockGuard g(tableLock_);
    if (tables_.count(base) != 0 || !sfMayBeOnDisk(base)) return false;
    std::string main = sfMainFileName(base);
    vxos::TFileIdentity identity;
    if (!engine_->GetBufferManager()->bmKeptHandleIdentity(main, identity)) return false;
    onDisk = std::move(main);
    attributes = vxos::TFileAttributes{};
    attributes.Exists = true;
    attributes.Identity = identity;  // 130: writable, as the park's open found it (the change time says so)
    return true;
  } catch (...) {
    return false;  // the look-up answers instead
  }
}

int32_t TvxServerFolder::sfGetDataDictionary(const std::string& name, const std::vector<std::string>& passwords,
                                             std::string* password, TvxDataDictionary* dictionary,
                                             uint8_t encryptionKind) {
  try {
    const std::string base = sfStripExtension(name);
    TvxPadlockGuard g(tableLock_);
    auto it = tables_.find(base);
    if (it != tables_.end()) {
      dictionary->Assign(*it->second->GetDictionary());
      return 0;
    }
    if (inMemory_)
      return EvxBaseException::SetPendingError(vxec::TableNotFound, vxFormat("Root table \"%s\" not found", base.c_str()));
    if (!sfIsTableName(base)) return vxec::InvalidTableName;
    if (vxsrFindFileOnDisk(sfMainFileName(base)).empty())
      return EvxBaseException::SetPendingError(vxec::TableNotFound, vxFormat("Root table \"%s\" not found", base.c_str()));
    // A transient table opens the files read only, shared for reading.
    TvxServerRootTable* table = vxNewServerObject<TvxServerRootTable>(
        this, base, TvxServerOpenMode::ReadOnly, TvxServerShareMode::SharedReadOnly, TvxTableScope{0});
    try {
      table->srtOpenFiles(nullptr, passwords, encryptionKind, 0);
      dictionary->Assign(*table->GetDictionary());
      if (password) *password = table->srtGetPassword();
    } catch (...) {
      table->Free();
      throw;
    }
    table->Free();
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerFolder::sfGetTableNames(vxos::TStringList& strings) {
  try {
    strings.Clear();
    std::map<std::string, TvxServerRootTable*, TvxNameLess> names;
    {
      TvxPadlockGuard g(tableLock_);
      for (auto& [n, t] : tables_)
        if (!sfIsCreationName(n)) names.emplace(n, t);
      if (!inMemory_) {
        std::vector<std::string> files;
        vxos::FileSystem().ListFolder(path_, files);
        // A name no table can have (a creation's, F8) is no table.
        for (const std::string& f : files)
          if (sfHasTableExtension(f) && vxIsValidTableName(sfStripExtension(f)))
            names.emplace(sfStripExtension(f), nullptr);
      }
    }
    for (auto& [n, t] : names)
      if (!t || t->GetKind() <= 1) strings.AddObject(n, t);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerFolder::sfGetUniqueTableName(const std::string& base, std::string& name) {
  try {
    TvxPadlockGuard g(tableLock_);
    name = base;
    for (uint32_t i = 1; sfTableExists(name) != vxec::ObjectNotFound; ++i) {
      if (i == 0) return vxec::NameNotUnique;
      name = base + std::to_string(i);
    }
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

// ---- create -------------------------------------------------------------------------------------------

bool TvxServerFolder::sfReleaseTable(TvxServerRootTable* table, bool force, TvxDataDictionary* dictionary,
                                     std::string* password, TvxTableScope* kind) {
  table->srtUse();
  if (table->srtCanClose(force, true, 1)) {
    if (table->srtRelease() == 0) {
      // Every kind hands its definition on (an emptied table without disk
      // files is made again from it).
      if (dictionary) dictionary->Assign(*table->GetDictionary());
      if (password) *password = table->srtGetPassword();
      if (kind) *kind = table->GetKind();
      table->Free();
      return true;
    }
    return false;
  }
  table->srtRelease();
  return false;
}

int32_t TvxServerFolder::sfCreateRootTable(const std::string& name, const std::string& password,
                                           TvxServerRootTable*& table, TvxTableScope scope,
                                           TvxDataDictionary* dictionary, uint8_t encryptionKind) {
  table = nullptr;
  if (readOnly_ && scope < 2) return vxec::DatabaseReadOnly;
  if (inMemory_ && scope == 0) return vxec::CapabilityNotSupported;
  try {
    table = vxNewServerObject<TvxServerRootTable>(this, name, TvxServerOpenMode::ReadWrite,
                                                  TvxServerShareMode::Exclusive, scope);
    auto* t = new TvxServerTransaction(engine_->GetBufferManager(), nullptr, false, false, false);
    t->tsUseFolder(this);
    std::vector<std::string> passwords;
    if (!password.empty()) passwords.push_back(password);
    uint8_t flags = 0;
    if (scope != 0) flags |= 1;
    if (scope == 1 || scope == 2) flags |= 2;
    try {
      table->srtCreateFiles(t, passwords, 0, flags, dictionary, encryptionKind);
      t->Commit();  // frees the transaction
    } catch (...) {
      try {
        t->Rollback();  // frees the transaction
      } catch (...) {
        delete t;
      }
      throw;
    }
    // A created table is on disk before it is answered: its files (the
    // creation's commit wrote them without a journal) and their names in
    // the folder. A power loss before would leave no table, after it the
    // whole table.
    if (scope == 0) {
      for (int32_t i = 0; i < table->GetFileCount(); ++i)
        if (auto* file = dynamic_cast<TvxBaseWin32File*>(table->GetFile(i))) {
          file->WaitIdle();
          file->bfFlushBuffers();
        }
      vxos::FileSystem().SyncFolder(path_);
    }
    return 0;
  } catch (...) {
    const int32_t r = ConvertCurrentException();
    if (table) {
      // The files of a failed creation go with it.
      std::vector<std::string> files;
      for (int32_t i = 0; i < table->GetFileCount(); ++i) files.push_back(table->srtFilePath(i));
      const std::string base = table->GetFileName();
      table->Free();
      sfDropParkedFiles(base);  // F7
      for (const std::string& f : files) vxos::FileSystem().Delete(f);
      table = nullptr;
    }
    return r;
  }
}

int32_t TvxServerFolder::sfCreateTable(bool overwrite, const std::string& name, TvxTableScope scope,
                                       TvxDataDictionary* dictionary, uint8_t encryptionKind,
                                       const std::string& password) {
  try {
    TvxTableScope scopeRef = scope;
    if (int32_t r = esoNotifyExtenders(vxeaCreateTable, true,
                                       {overwrite, name, static_cast<TvxObject*>(dictionary),
                                        static_cast<const void*>(&scopeRef)}))
      return r;
    if (readOnly_) return vxec::DatabaseReadOnly;
    int32_t result;
    {
      TvxPadlockGuard g(tableLock_);
      const std::string base = sfStripExtension(name);
      if (TvxServerRootTable* open = sfFindTable(base))
        if (!sfReleaseTable(open, true, nullptr, nullptr, nullptr)) return vxec::TableIsOpen;
      if (base.empty()) return vxec::InvalidTableName;
      if (scope == 0 && !sfIsTableName(base)) return vxec::InvalidTableName;
      if (sfTableExists(base) == 0) {
        if (!overwrite) return vxec::TableExists;
        std::vector<std::string> passwords;
        if (!password.empty()) passwords.push_back(password);
        if (sfDeleteTable(base, passwords, encryptionKind) != 0) return vxec::TableReadOnly;
      }
      if (scope == 0 && !inMemory_ && !sfIsCreationName(base)) {
        result = sfCreateStaged(base, password, dictionary, encryptionKind);  // F8
      } else {
        TvxServerRootTable* table = nullptr;
        result = sfCreateRootTable(base, password, table, scope, dictionary, encryptionKind);
        if (result == 0 && table && table->srtCanClose(false, false, 0)) table->Free();
      }
    }
    if (result == 0)
      esoNotifyExtenders(vxeaCreateTable, false,
                         {overwrite, name, static_cast<TvxObject*>(dictionary), static_cast<const void*>(&scopeRef)});
    return result;
  } catch (...) {
    return ConvertCurrentException();
  }
}

namespace {
constexpr const char kCreationSuffix[] = ".~new";
}

std::string TvxServerFolder::sfCreationName(const std::string& base) { return base + kCreationSuffix; }

bool TvxServerFolder::sfIsCreationName(const std::string& base) {
  return base.size() > sizeof(kCreationSuffix) - 1 && EndsWithNoCase(base, kCreationSuffix) &&
         vxIsValidTableName(base.substr(0, base.size() - (sizeof(kCreationSuffix) - 1)));
}

std::string TvxServerFolder::sfNameOfCreation(const std::string& creationName) {
  return sfIsCreationName(creationName) ? creationName.substr(0, creationName.size() - (sizeof(kCreationSuffix) - 1))
                                        : creationName;
}

bool TvxServerFolder::sfIsTableName(const std::string& base) {
  return vxIsValidTableName(base) || sfIsCreationName(base);
}

int32_t TvxServerFolder::sfCreateStaged(const std::string& base, const std::string& password,
                                        TvxDataDictionary* dictionary, uint8_t encryptionKind) {
  VX_ASSERT_HELD(tableLock_);
  const std::string staged = sfCreationName(base);
  vxos::IFileSystem& fs = vxos::FileSystem();
  sfRemoveCreationLeftovers(staged);  // what an earlier creation of the name left
  // Made, forced to disk (sfCreateRootTable) and closed under the creation name.
  TvxServerRootTable* table = nullptr;
  if (int32_t r = sfCreateRootTable(staged, password, table, TvxTableScope{0}, dictionary, encryptionKind)) return r;
  std::vector<std::string> from, to;
  for (int32_t i = 0; i < table->GetFileCount(); ++i) {
    from.push_back(table->srtFilePath(i));
    to.push_back(path_ + base + from.back().substr(path_.size() + staged.size()));
  }
  if (!table->srtCanClose(false, false, 0)) return vxec::TableIsOpen;  // the new table is held: left as it is
  table->Free();
  sfDropParkedFiles(staged);  // F7
  sfDropParkedFiles(base);
  // The main file stays held while the files move, so that no other
  // process takes them for leftovers.
  vxos::TFileOpenRequest req;
  req.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  req.Share = 0;
  vxos::TFileHandle gate = vxos::InvalidFileHandle;
  if (fs.Open(from[0], req, gate) != 0) gate = vxos::InvalidFileHandle;
  size_t moved = 1;  // the other files moved so far, from index 1
  try {
    // The other files first: a name without a main file is no table (an
    // earlier table's file left there is replaced).
    for (; moved < from.size(); ++moved) {
      fs.Delete(to[moved]);
      vxRenameFile(from[moved], to[moved]);
    }
    if (from.size() > 1) fs.SyncFolder(path_);
    vxRenameFile(from[0], to[0]);  // now it is listed, complete
  } catch (...) {
    const int32_t r = ConvertCurrentException();
    if (gate != vxos::InvalidFileHandle) fs.Close(gate);
    for (size_t i = 0; i < from.size(); ++i) fs.Delete(from[i]);
    for (size_t i = 1; i < moved; ++i) fs.Delete(to[i]);
    fs.SyncFolder(path_);
    return r;
  }
  if (gate != vxos::InvalidFileHandle) fs.Close(gate);
  fs.SyncFolder(path_);
  return 0;
}

void TvxServerFolder::sfRemoveCreationLeftovers(const std::string& only) {
  if (inMemory_ || readOnly_) return;
  vxos::IFileSystem& fs = vxos::FileSystem();
  std::vector<std::string> files;
  if (fs.ListFolder(path_, files) != 0) return;
  // Creation name -> its files, the main file first when there is one.
  std::map<std::string, std::vector<std::string>, TvxNameLess> staged;
  for (const std::string& f : files) {
    const size_t dot = f.rfind('.');
    if (dot == std::string::npos || !sfIsCreationName(f.substr(0, dot))) continue;
    if (!only.empty() && strcasecmp(f.substr(0, dot).c_str(), only.c_str()) != 0) continue;
    std::vector<std::string>& list = staged[f.substr(0, dot)];
    if (sfHasTableExtension(f))
      list.insert(list.begin(), f);
    else
      list.push_back(f);
  }
  for (const auto& [name, list] : staged) {
    // A main file another process holds is a creation still running.
    vxos::TFileHandle gate = vxos::InvalidFileHandle;
    if (sfHasTableExtension(list.front())) {
      vxos::TFileOpenRequest req;
      req.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
      req.Share = 0;
      if (fs.Open(path_ + list.front(), req, gate) != 0) continue;
    }
    sfDropParkedFiles(name);
    for (size_t i = list.size(); i-- > 0;) fs.Delete(path_ + list[i]);
    if (gate != vxos::InvalidFileHandle) fs.Close(gate);
  }
  if (!staged.empty()) fs.SyncFolder(path_);
}

// ---- delete, empty, rename -------------------------------------------------------------------------

void TvxServerFolder::sfDropParkedFiles(const std::string& base) {
  if (inMemory_ || base.empty()) return;
  sfDropParkedTables(base);  // 389
  if (TvxBufferManager* bm = engine_->GetBufferManager()) bm->bmDropParkedFiles(path_ + base + ".");
}

int32_t TvxServerFolder::sfDeleteTable(const std::string& name, const std::vector<std::string>& passwords,
                                       uint8_t encryptionKind) {
  try {
    if (int32_t r = esoNotifyExtenders(vxeaDeleteTable, true, {name})) return r;
    if (readOnly_) return vxec::DatabaseReadOnly;
    const std::string base = sfStripExtension(name);
    if (base.empty()) return vxec::InvalidTableName;
    int32_t result;
    {
      TvxPadlockGuard g(tableLock_);
      TvxDataDictionary dictionary;
      if (TvxServerRootTable* open = sfFindTable(base)) {
        TvxTableScope kind = 0;
        if (!sfReleaseTable(open, true, &dictionary, nullptr, &kind)) return vxec::TableIsOpen;
        if (kind != 0) return 0;  // a table without files: nothing on disk
        result = 0;
      } else {
        result = sfGetDataDictionary(base, passwords, nullptr, &dictionary, encryptionKind);
      }
      // F4: a table whose password was not given stays.
      if (result == vxec::InvalidPassword) return result;
      if (result == vxec::InvalidTableName || result == vxec::TableNotFound) return result;
      // F4: nobody else may hold the main file while its files go.
      vxos::IFileSystem& fs = vxos::FileSystem();
      vxos::TFileOpenRequest req;
      req.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
      req.Share = 0;
      vxos::TFileHandle gate = vxos::InvalidFileHandle;
      if (int32_t e = fs.Open(sfMainFileName(base), req, gate)) {
        if (e == ENOENT)
          return EvxBaseException::SetPendingError(vxec::TableNotFound,
                                                   vxFormat("Root table \"%s\" not found", base.c_str()));
        return EvxBaseException::SetPendingError(
            vxec::TableIsOpen, vxFormat("The files of table \"%s\" are in use", base.c_str()));
      }
      try {
        sfDropParkedFiles(base);  // F7
        if (result == 0) {
          TvxFilesDescriptor* files = dictionary.GetFilesDescriptor();
          const int count = files ? std::max(files->Count(), 1) : 1;
          for (int i = 0; i < count; ++i) {
            const std::string ext = i == 0 ? engine_->GetTableExtension() : files->GetFile(i)->GetExtension();
            vxDeleteFile(path_ + base + "." + ext);
          }
        } else {
          // A table whose dictionary cannot be read goes through its main file.
          vxDeleteFile(sfMainFileName(base));
          result = 0;
        }
      } catch (...) {
        fs.Close(gate);
        throw;
      }
      fs.Close(gate);
      fs.SyncFolder(path_);
    }
    esoNotifyExtenders(vxeaDeleteTable, false, {name});
    return result;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerFolder::sfEmptyTable(const std::string& name, const std::vector<std::string>& passwords,
                                      uint8_t encryptionKind) {
  try {
    if (int32_t r = esoNotifyExtenders(vxeaEmptyTable, true, {name})) return r;
    if (readOnly_) return vxec::DatabaseReadOnly;
    const std::string base = sfStripExtension(name);
    if (base.empty()) return vxec::InvalidTableName;
    int32_t result;
    {
      TvxPadlockGuard g(tableLock_);
      TvxDataDictionary dictionary;
      std::string password;
      TvxTableScope kind = 0;
      if (TvxServerRootTable* open = sfFindTable(base)) {
        if (!sfReleaseTable(open, true, &dictionary, &password, &kind)) return vxec::TableIsOpen;
        result = 0;
      } else {
        result = sfGetDataDictionary(base, passwords, &password, &dictionary, encryptionKind);
      }
      if (result == 0) result = sfCreateTable(true, base, kind, &dictionary, encryptionKind, password);
    }
    if (result == 0) esoNotifyExtenders(vxeaEmptyTable, false, {name});
    return result;
  } catch (...) {
    return ConvertCurrentException();
  }
}

namespace {

constexpr const char kRenameLogSuffix[] = ".~ren";

// F9: the rename log of a rename in progress, held without sharing from
// before the first file moves until it is deleted.
class TRenameLog {
 public:
  // Writes the log (new name, extensions, the closing empty line) and makes
  // it and its folder entry durable; raises when that fails (nothing has
  // moved yet).
  TRenameLog(const std::string& folder, const std::string& oldBase, const std::string& newBase,
             const std::vector<std::string>& extensions)
      : folder_(folder), path_(folder + oldBase + kRenameLogSuffix) {
    vxos::IFileSystem& fs = vxos::FileSystem();
    std::string text = newBase + "\n";
    for (const std::string& e : extensions) text += e + "\n";
    text += "\n";
    vxos::TFileOpenRequest req;
    req.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
    req.Share = 0;
    req.Create = true;
    int32_t e = fs.Open(path_, req, handle_);
    if (e != 0) {
      handle_ = vxos::InvalidFileHandle;
      Fail(e);
    }
    std::size_t done = 0;
    e = fs.WriteAt(handle_, text.data(), text.size(), 0, done);
    if (e == 0 && done != text.size()) e = EIO;
    if (e == 0) e = fs.DataSync(handle_);
    if (e == 0) e = fs.SyncFolder(folder_);
    if (e != 0) {
      (void)Remove();
      Fail(e);
    }
  }
  TRenameLog(const TRenameLog&) = delete;
  TRenameLog& operator=(const TRenameLog&) = delete;
  // A log still here when the rename ends without Remove (a failure that
  // left files it could not move back) stays for the next undo.
  ~TRenameLog() {
    if (handle_ != vxos::InvalidFileHandle) vxos::FileSystem().Close(handle_);
  }
  // The files are where the rename leaves them and the folder is synced:
  // the log goes while still held, then its removal is made durable. False
  // when that failed (the log may still be there).
  bool Remove() {
    vxos::IFileSystem& fs = vxos::FileSystem();
    int32_t e = fs.Delete(path_);
    if (e == ENOENT) e = 0;
    if (e == 0) e = fs.SyncFolder(folder_);
    if (e != 0) return false;
    if (handle_ != vxos::InvalidFileHandle) fs.Close(handle_);
    handle_ = vxos::InvalidFileHandle;
    return true;
  }

 private:
  [[noreturn]] void Fail(int32_t error) {
    vxos::SetLastError(error);
    throw EvxFileManagementException::CreateOSErrorFmt(vxec::RenameFileFailure, "RenameFile (log \"%s\")",
                                                       path_.c_str());
  }
  std::string folder_, path_;
  vxos::TFileHandle handle_ = vxos::InvalidFileHandle;
};

// Reads a rename log: false when it is not complete (cut before any file moved).
bool ReadRenameLog(vxos::TFileHandle handle, std::string& newBase, std::vector<std::string>& extensions) {
  vxos::IFileSystem& fs = vxos::FileSystem();
  int64_t size = 0;
  if (fs.GetSize(handle, size) != 0 || size < 3 || size > 64 * 1024) return false;
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  if (fs.ReadAt(handle, text.data(), text.size(), 0, done) != 0 || done != text.size()) return false;
  if (text.compare(text.size() - 2, 2, "\n\n") != 0) return false;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at + 1 < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2 || !TvxServerFolder::sfIsTableName(lines[0])) return false;
  newBase = lines[0];
  extensions.assign(lines.begin() + 1, lines.end());
  for (const std::string& e : extensions)
    if (e.empty() || e.find_first_of("/.") != std::string::npos) return false;
  return true;
}

}  // namespace

void TvxServerFolder::sfUndoInterruptedRenames(const std::string& only) {
  if (inMemory_ || readOnly_) return;
  vxos::IFileSystem& fs = vxos::FileSystem();
  std::vector<std::string> logs;
  if (!only.empty()) {
    vxos::TFileAttributes a;
    if (fs.GetAttributes(path_ + only + kRenameLogSuffix, a) != 0 || !a.Exists) return;
    logs.push_back(only + kRenameLogSuffix);
  } else {
    std::vector<std::string> files;
    if (fs.ListFolder(path_, files) != 0) return;
    for (const std::string& f : files)
      if (f.size() > sizeof(kRenameLogSuffix) - 1 && f.compare(f.size() - (sizeof(kRenameLogSuffix) - 1),
                                                               std::string::npos, kRenameLogSuffix) == 0)
        logs.push_back(f);
  }
  for (const std::string& log : logs) {
    const std::string oldBase = log.substr(0, log.size() - (sizeof(kRenameLogSuffix) - 1));
    if (!sfIsTableName(oldBase)) continue;
    // A log another holder keeps is a rename still running.
    vxos::TFileOpenRequest req;
    req.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
    req.Share = 0;
    vxos::TFileHandle gate = vxos::InvalidFileHandle;
    if (fs.Open(path_ + log, req, gate) != 0) continue;
    std::string newBase;
    std::vector<std::string> extensions;
    bool undone = true;
    if (ReadRenameLog(gate, newBase, extensions)) {
      sfDropParkedFiles(oldBase);  // F7
      sfDropParkedFiles(newBase);
      auto exists = [&](const std::string& path) {
        vxos::TFileAttributes a;
        return fs.GetAttributes(path, a) == 0 && a.Exists;
      };
      for (const std::string& e : extensions) {
        const std::string from = path_ + newBase + "." + e, to = path_ + oldBase + "." + e;
        if (!exists(to) && exists(from) && fs.Rename(from, to) != 0) undone = false;
      }
      if (fs.SyncFolder(path_) != 0) undone = false;
    }
    // A log whose files could not all be moved back stays for the next try.
    if (undone) {
      fs.Delete(path_ + log);
      fs.SyncFolder(path_);
    }
    fs.Close(gate);
  }
}

int32_t TvxServerFolder::sfRenameTable(const std::string& name, const std::string& newName,
                                       const std::vector<std::string>& passwords, uint8_t encryptionKind) {
  try {
    if (int32_t r = esoNotifyExtenders(vxeaRenameTable, true, {name, newName})) return r;
    if (readOnly_) return vxec::DatabaseReadOnly;
    const std::string oldBase = sfStripExtension(name);
    const std::string newBase = sfStripExtension(newName);
    {
      TvxPadlockGuard g(tableLock_);
      // F9: a rename of either name that stopped midway is undone first; a
      // log that stays (held by a rename running elsewhere, or files that
      // could not move back) keeps the table from being renamed again.
      if (sfIsTableName(oldBase)) sfUndoInterruptedRenames(oldBase);
      if (sfIsTableName(newBase)) sfUndoInterruptedRenames(newBase);
      if (!inMemory_) {
        vxos::TFileAttributes log;
        if (vxos::FileSystem().GetAttributes(path_ + oldBase + kRenameLogSuffix, log) == 0 && log.Exists)
          return vxec::TableIsOpen;
      }
      TvxDataDictionary dictionary;
      TvxServerRootTable* source = sfFindTable(oldBase);
      if (TvxServerRootTable* target = sfFindTable(newBase); target && target != source)
        if (!sfReleaseTable(target, false, nullptr, nullptr, nullptr)) return vxec::TableExists;
      if (sfTableExists(newBase) == 0 && strcasecmp(oldBase.c_str(), newBase.c_str()) != 0) return vxec::TableExists;
      if (source && source->GetKind() != 0)  // 284: not while a transaction links it
        return source->srtRenameInMemory(newBase) ? 0 : vxec::TableIsOpen;
      if (source) {
        if (!sfReleaseTable(source, false, &dictionary, nullptr, nullptr)) return vxec::TableIsOpen;
      } else if (int32_t r = sfGetDataDictionary(oldBase, passwords, nullptr, &dictionary, encryptionKind)) {
        return r;
      }
      if (newBase.empty() || !vxIsValidTableName(newBase)) return vxec::InvalidTableName;
      sfDropParkedFiles(oldBase);  // F7
      sfDropParkedFiles(newBase);
      TvxFilesDescriptor* files = dictionary.GetFilesDescriptor();
      const int count = files ? std::max(files->Count(), 1) : 1;
      std::vector<std::string> extensions;
      for (int i = 0; i < count; ++i)
        extensions.push_back(i == 0 ? engine_->GetTableExtension() : files->GetFile(i)->GetExtension());
      // F9: the log is on disk before the first file moves.
      std::unique_ptr<TRenameLog> renameLog;
      if (!inMemory_) renameLog = std::make_unique<TRenameLog>(path_, oldBase, newBase, extensions);
      // F3: file by file; a failure (the folder sync after the last one
      // included) moves the renamed ones back.
      auto oldFile = [&](int i) { return path_ + oldBase + "." + extensions[static_cast<size_t>(i)]; };
      auto newFile = [&](int i) { return path_ + newBase + "." + extensions[static_cast<size_t>(i)]; };
      int done = 0;
      try {
        for (; done < count; ++done) vxRenameFile(oldFile(done), newFile(done));
        int32_t e = vxos::FileSystem().SyncFolder(path_);
        // F9: the rename is answered only once its log is gone for good.
        if (e == 0 && renameLog && !renameLog->Remove()) e = EIO;
        if (e != 0) {
          vxos::SetLastError(e);
          throw EvxFileManagementException::CreateOSErrorFmt(vxec::RenameFileFailure, "RenameFile (folder \"%s\")",
                                                             path_.c_str());
        }
      } catch (...) {
        bool back = true;
        for (int i = done - 1; i >= 0; --i) back &= vxos::FileSystem().Rename(newFile(i), oldFile(i)) == 0;
        // F9: a log whose files did not all go back stays for the undo.
        if (vxos::FileSystem().SyncFolder(path_) == 0 && back && renameLog) (void)renameLog->Remove();
        throw;
      }
    }
    esoNotifyExtenders(vxeaRenameTable, false, {name, newName});
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

// ---- journals (F6) -------------------------------------------------------------------------------------

int32_t TvxServerFolder::sfRecoverJournals(const std::string& alias) {
  try {
    TvxPadlockGuard g(databaseLock_);
    if (journalsRecovered_ && !GetRecoveryPending()) return 0;
    if (sfTableCount() > 0)
      return EvxBaseException::SetPendingError(vxec::TableIsOpen,
                                               "Journal recovery needs a folder without open tables");
    if (!inMemory_ && vxDefaultJournalEngineClass && vxDefaultJournalEngineClass->RecoverJournalFiles)
      vxDefaultJournalEngineClass->RecoverJournalFiles(alias, path_);
    if (!journalsRecovered_) {
      sfUndoInterruptedRenames();   // F9
      sfRemoveCreationLeftovers();  // F8
    }
    journalsRecovered_ = true;
    vxLockedExchange(&recoveryPending_, 0);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

void TvxServerFolder::sfMarkRecoveryPending() { vxLockedExchange(&recoveryPending_, 1); }

bool TvxServerFolder::GetRecoveryPending() const {
  return vxLockedCompareExchange(const_cast<int32_t*>(&recoveryPending_), 0, 0) != 0;
}

int32_t TvxServerFolder::sfCheckCommit() {
  if (!GetRecoveryPending()) return 0;
  return EvxBaseException::SetPendingError(
      vxec::TransactionCorrupt,
      vxFormat("A commit in folder \"%s\" failed after its journal was written; journal recovery must run first",
               path_.c_str()));
}
