// The table operations of the server database that need no table cursor of
// their own: create, delete, empty, rename, existence (child paths
// included), dictionary, names, changed tables, the private tables of the
// table map; the auto-increment value and the table password through a
// table cursor; statements and ExecDirect through the SQL engine attached
// to the server engine. Each public operation checks its names, sets the
// thread's deadline from the database's time-out, enters the session lock,
// runs its core, converts any exception into a code and leaves the lock.
#include "vxsrServerDatabase.h"

#include "vxllFormat.h"
#include "vxsrBlobLinkHandler.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTable.h"
#include "vxsrServerTransactions.h"
#include "vxsrServerTableCursor.h"
#include "vxsrSqlEngineBase.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

namespace {
int32_t WithMarker(int32_t code, const std::string& text) {
  EvxBaseException::SetPendingError(code, std::string(vxCodeTextMarker) + text);
  return code;
}

int32_t TableIsOpen() { return EvxBaseException::SetPendingError(vxec::TableIsOpen, ""); }

// The private table listed at `index`.
TvxServerRootTable* PrivateTable(vxos::TStringList& list, int index) {
  return static_cast<TvxServerRootTable*>(list.GetObject(index));
}

// The table cursor class is known here by name only: the cursors of other
// kinds (mapping cursors) read no table of their own.
bool IsTableCursor(TvxAbstractCursor* cursor) {
  for (const TvxClassInfo* c = &cursor->GetClassInfo(); c; c = c->Parent)
    if (std::string_view(c->Name) == "TvxServerTableCursor") return true;
  return false;
}
}  // namespace

// ==== table mapper ================================================================================

TvxTableMapper::TvxTableMapper() {
  list_.SetSorted(true);
  list_.SetDuplicates(vxos::TDuplicates::dupError);
}

TvxTableMapper::~TvxTableMapper() {
  // D1, D3: the tables are taken out under the padlock and freed outside it
  // (freeing takes the folder's table padlock).
  std::vector<TvxServerRootTable*> tables;
  {
    TvxPadlockGuard g(padlock_);
    for (int i = list_.Count() - 1; i >= 0; --i) {
      tables.push_back(PrivateTable(list_, i));
      list_.Delete(i);
    }
  }
  for (TvxServerRootTable* t : tables) {
    try {
      t->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
  }
}

bool TvxTableMapper::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxTableMapper) {
    *obj = static_cast<IvxTableMapper*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

vxos::TStringList& TvxTableMapper::tmLockList() {
  padlock_.Lock();
  return list_;
}

void TvxTableMapper::tmUnlockList() { padlock_.Unlock(); }

bool TvxTableMapper::tmIsMapped(const std::string& name) {
  TvxPadlockGuard g(padlock_);
  return list_.IndexOf(name) >= 0;
}

TvxServerRootTable* TvxTableMapper::tmFind(const std::string& name) {
  VX_ASSERT_HELD(padlock_);  // D1
  int i = 0;
  return list_.Find(name, i) ? PrivateTable(list_, i) : nullptr;
}

// ==== database: life ==============================================================================

TvxServerDatabase::TvxServerDatabase(TvxServerSession* session, TvxServerShareMode shareMode,
                                     TvxServerOpenMode openMode, uint32_t timeout, TvxServerFolder* folder,
                                     const std::string& aliasName, TvxAbstractTransContext* transContext,
                                     IvxTableMapper* tableMap)
    : TvxAbstractDatabase(session, transContext, timeout),
      folder_(folder),
      shareMode_(shareMode),
      openMode_(openMode),
      aliasName_(aliasName) {
  TvxBufferManager* bm = folder->GetServerEngine()->GetBufferManager();
  lastSeenSequence_ = bm ? bm->bmGetSequence() : 0;
  if (tableMap)
    tableMap_ = tableMap;
  else
    tableMap_ = static_cast<IvxTableMapper*>(new TvxTableMapper());
  folder_->sfLinkDatabase(this);  // S3
  linked_ = true;
}

void TvxServerDatabase::AfterConstruction() {
  TvxAbstractDatabase::AfterConstruction();
  blobLinkHandler_ = vxNewServerObject<TvxBlobLinkHandler>(this);
  sdbRecoverFolder();
}

void TvxServerDatabase::sdbRecoverFolder() {
  // D4: once per folder, before any table of it is opened through this
  // database; a failure fails the open (no table is read over a journal
  // that still has to be applied).
  TvxPadlockGuard g(folder_->GetDatabaseLock());
  if (folder_->GetJournalsRecovered() || folder_->GetInMemory() || folder_->GetReadOnly()) return;
  if (!vxDefaultJournalEngineClass || !vxDefaultJournalEngineClass->RecoverJournalFiles) return;
  if (int32_t r = folder_->sfRecoverJournals(aliasName_)) {
    const auto pending = EvxBaseException::GetPendingError();
    throw EvxServerEngineException::CreateCodeMsg(r, pending.first == r ? pending.second : std::string());
  }
}

void TvxServerDatabase::BeforeDestruction() {
  // The handler's cursors are cursors of this database: they go before the
  // inherited step frees the database's cursors.
  if (blobLinkHandler_) {
    try {
      blobLinkHandler_->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
    blobLinkHandler_ = nullptr;
  }
  TvxAbstractDatabase::BeforeDestruction();
}

TvxServerDatabase::~TvxServerDatabase() {
  // The private tables go with the last database of the family, before the
  // folder may go.
  tableMap_.reset();
  if (!linked_) return;
  TvxServerEngine* engine = folder_->GetServerEngine();
  TvxPadlockGuard g(engine->GetFolderLock());
  folder_->sfUnlinkDatabase(this);
  linked_ = false;
  bool last = false;
  {
    TvxPadlockGuard d(folder_->GetDatabaseLock());
    last = folder_->GetDatabases().empty();
  }
  if (last) folder_->sfDropParkedTables(std::string());  // 389
  // The folder goes with its last database when the engine asks for it.
  if (engine->HasOption(seoCloseInactiveFolders) && engine->seFindFolder(folder_->GetPath()) == folder_ &&
      folder_->sfIsInactive(false, false)) {
    try {
      folder_->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
  }
}

TvxServerSession* TvxServerDatabase::GetServerSession() const { return static_cast<TvxServerSession*>(GetSession()); }

IvxTableMapper* TvxServerDatabase::GetTableMap() const { return tableMap_.get(); }

int32_t TvxServerDatabase::esoOptionGetInherited(const std::string& name, std::string& value) {
  const int32_t r = folder_->esoOptionGet(name, value);
  if (r != vxec::ObjectNotFound) return r;
  return TvxAbstractDatabase::esoOptionGetInherited(name, value);
}

int32_t TvxServerDatabase::esoOptionListInherited(vxos::TStringList& list) {
  folder_->esoOptionListOwn(list);
  vxos::TStringList more;
  TvxAbstractDatabase::esoOptionListInherited(more);
  return esoOptionMerge(list, more);
}

// ==== database: frame =============================================================================

int32_t TvxServerDatabase::sdbLocked(const std::function<int32_t()>& core) {
  vxSetDeadline(GetTimeout(), false);
  TvxSimpleLock* lock = GetLock();
  try {
    if (lock) lock->Enter();
  } catch (...) {
    return ConvertException(std::current_exception());
  }
  int32_t r;
  try {
    r = core();
  } catch (...) {
    r = ConvertException(std::current_exception());
  }
  if (lock) lock->Leave();
  return r;
}

std::vector<std::string> TvxServerDatabase::sdbGetPasswords(const std::string& password) const {
  return GetServerSession()->ssGetPasswords(password);
}

int32_t TvxServerDatabase::sdbNotify(uint8_t action, bool before, std::initializer_list<TvxNotifyArg> args) {
  return esoNotifyExtenders(action, before, args);
}

// ==== private tables ==============================================================================

bool TvxServerDatabase::sdbDropPrivateTable(TvxServerRootTable* table) {
  // D2: closable with force (its cursors' holders are asked to let go);
  // the one use expected is the map's own (D1).
  if (!table->srtCanClose(true, true, 1)) return false;
  table->srtRelease();
  table->Free();
  return true;
}

int32_t TvxServerDatabase::sdbNewPrivateTable(const std::string& name, const std::string& password,
                                              TvxDataDictionary* dictionary, uint8_t encryptionKind,
                                              TvxServerRootTable*& table) {
  // D1: an unnamed table (a file name of its own) that takes the name.
  table = nullptr;
  const int32_t r = folder_->sfCreateRootTable("", password, table, 2, dictionary, encryptionKind);
  if (r != 0) return r;
  table->srtSetTableName(name);
  // D1: the map's use keeps the folder's passes over inactive tables away.
  table->srtUse();
  return 0;
}

// ==== root tables =================================================================================

// A restructure swaps the tables by renaming the old one to the first free
// name of "<name>_Backup", "<name>_Backup1", ... and the new one to the
// table's name. A stop between the two renames leaves no table of that
// name and the old one complete under the last name of that run: it gets
// its name back here (the new table stays under its work name). True when
// the table exists now.
bool TvxServerDatabase::sdbRestoreSwapBackup(const std::string& name, const std::vector<std::string>& passwords,
                                             uint8_t encryptionKind) {
  if (openMode_ == TvxServerOpenMode::ReadOnly || folder_->GetReadOnly()) return false;
  std::string backup;
  const std::string base = name + "_Backup";
  for (uint32_t i = 0;; ++i) {
    const std::string next = i == 0 ? base : base + std::to_string(i);
    if (folder_->sfTableExists(next) != 0) break;
    backup = next;
  }
  if (backup.empty()) return false;
  try {
    return folder_->sfRenameTable(backup, name, passwords, encryptionKind) == 0;
  } catch (...) {
    ConvertException(std::current_exception());
    return false;
  }
}

int32_t TvxServerDatabase::sdbGetRootTable(const std::string& path, const std::string& password,
                                           uint8_t encryptionKind, TvxServerBaseTable*& table) {
  table = nullptr;
  const std::vector<std::string> passwords = sdbGetPasswords(password);
  const size_t colon = path.find(':');
  const std::string rootName = path.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : path.substr(colon + 1);
  TvxPadlockGuard g(folder_->GetTableLock());  // D3
  TvxTableMapGuard map(tableMap_.get());
  TvxServerRootTable* root = nullptr;
  int index = 0;
  int32_t r = 0;
  std::string onDisk;  // the main file as the existence test found it
  vxos::TFileAttributes found;
  // D5: read-write without sharing, else read-only shared for reading.
  auto open = [&](TvxServerOpenMode openMode, TvxServerShareMode shareMode, bool keptOnly) -> int32_t {
    TvxServerRootTable* t = nullptr;
    try {
      // 388: a table its folder parked, as a new one would be.
      if ((t = folder_->sfTakeParkedTable(rootName)) != nullptr)
        t->srtRevive(rootName, openMode, shareMode);
      else
        t = vxNewServerObject<TvxServerRootTable>(folder_, rootName, openMode, shareMode, TvxTableScope{0});
      if (!onDisk.empty()) t->srtSetFoundMainFile(onDisk, found, keptOnly);  // found under this padlock
      t->srtOpenFiles(nullptr, passwords, encryptionKind, 0);
    } catch (...) {
      const int32_t code = ConvertException(std::current_exception());
      if (t) t->Free();
      return code;
    }
    root = t;
    return 0;
  };
  // 130 of vxsrBufferManager.h: the descriptor a settled park kept serves
  // without a look at the name when the file is as parked; otherwise
  // (nothing opened) the name is looked up as always, and the first try's
  // error is not the answer.
  auto openKept = [&]() -> bool {
    if (folder_->GetInMemory() || folder_->GetReadOnly() || !folder_->sfKeptMainFile(rootName, onDisk, found))
      return false;
    const auto pending = EvxBaseException::GetPendingError();
    if (open(TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, true) == 0) return true;
    EvxBaseException::StorePendingError(pending.first, pending.second);
    onDisk.clear();
    found = vxos::TFileAttributes{};
    return false;
  };
  if (map.List().Find(rootName, index)) {
    root = PrivateTable(map.List(), index);
    r = root->srtCheckPasswords(passwords);
  } else if ((root = folder_->sfFindTable(rootName)) != nullptr) {
    r = root->srtCheckPasswords(passwords);
  } else if (openKept()) {
    r = 0;
  } else if (folder_->GetInMemory() || (folder_->sfTableExists(rootName, &onDisk, &found) != 0 &&
                                        !sdbRestoreSwapBackup(rootName, passwords, encryptionKind))) {
    r = vxec::TableDoesNotExist;
  } else if (folder_->GetReadOnly()) {
    r = open(TvxServerOpenMode::ReadOnly, TvxServerShareMode::SharedReadOnly, false);
  } else {
    r = open(TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, false);
    if (r == vxec::TableDoesNotExist) r = open(TvxServerOpenMode::ReadOnly, TvxServerShareMode::SharedReadOnly, false);
  }
  if (r == vxec::TableDoesNotExist && !root)
    return WithMarker(r, vxFormat(" Root table \"%s\" not found", rootName.c_str()));
  if (r != 0) return r;
  return root->sbtResolvePath(rest, table);
}

// ==== cores =======================================================================================

int32_t TvxServerDatabase::sdbCreateTable(bool overwrite, const std::string& name, const std::string& password,
                                          TvxDataDictionary* dictionary, TvxTableScope scope) {
  if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
  if (scope == 0) {
    if (folder_->GetInMemory() || vxIsReservedTableName(name))
      scope = 1;
    else if (vxIsGlobalTempTableName(name))
      scope = 2;
  }
  TvxTableScope s = scope;
  const std::initializer_list<TvxNotifyArg> args = {overwrite, name, static_cast<TvxObject*>(dictionary),
                                                    static_cast<const void*>(&s)};
  if (int32_t r = sdbNotify(15, true, args)) return r;
  int32_t r = 0;
  {
    TvxPadlockGuard g(folder_->GetTableLock());  // D3
    TvxTableMapGuard map(tableMap_.get());
    vxos::TStringList& list = map.List();
    int index = 0;
    const bool mapped = list.Find(name, index);
    if (mapped && !overwrite) return WithMarker(vxec::TableExists, "Table already exists.");
    if (scope == 2) {
      TvxServerRootTable* table = nullptr;
      r = sdbNewPrivateTable(name, password, dictionary, 0, table);
      if (r != 0) return r;
      if (!mapped) {
        try {
          list.AddObject(name, table);
        } catch (...) {
          table->Free();
          throw;
        }
      } else if (sdbDropPrivateTable(PrivateTable(list, index))) {
        list.PutObject(index, table);
      } else {
        table->Free();  // D2
        return TableIsOpen();
      }
    } else {
      if (mapped) {
        if (!sdbDropPrivateTable(PrivateTable(list, index))) return TableIsOpen();
        list.Delete(index);
      }
      r = folder_->sfCreateTable(overwrite, name, scope, dictionary, 0, password);
    }
  }
  if (r == 0) r = sdbNotify(15, false, args);
  return r;
}

int32_t TvxServerDatabase::CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                                       TvxDataDictionary* dictionary, TvxTableScope scope, bool allowDollar) {
  if (int32_t r = vxCheckTableName(tableName, false, allowDollar)) return r;
  return sdbLocked([&]() -> int32_t {
    if (!dictionary) return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");
    // The caller's dictionary is brought to the current layout in a copy.
    TvxDataDictionary d;
    d.Assign(*dictionary);
    d.Upgrade(true);
    return sdbCreateTable(overwrite, tableName, password, &d, scope);
  });
}

int32_t TvxServerDatabase::sdbDeleteTable(const std::string& name, const std::string& password) {
  try {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t r = sdbNotify(24, true, {name})) return r;
    int32_t r = 0;
    {
      TvxPadlockGuard g(folder_->GetTableLock());
      TvxTableMapGuard map(tableMap_.get());
      int index = 0;
      if (map.List().Find(name, index)) {
        TvxServerRootTable* t = PrivateTable(map.List(), index);
        r = t->srtCheckPasswords(sdbGetPasswords(password));
        if (r == 0 && !sdbDropPrivateTable(t)) r = TableIsOpen();
        if (r == 0) map.List().Delete(index);
      } else {
        r = folder_->sfDeleteTable(name, sdbGetPasswords(password), 0);
      }
    }
    if (r == 0) r = sdbNotify(24, false, {name});
    return r;
  } catch (...) {
    return ConvertException(std::current_exception());
  }
}

int32_t TvxServerDatabase::DeleteTable(const std::string& tableName, const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  return sdbLocked([&] { return sdbDeleteTable(tableName, password); });
}

int32_t TvxServerDatabase::EmptyTable(const std::string& tableName, const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t r = sdbNotify(25, true, {tableName})) return r;
    int32_t r = 0;
    {
      TvxPadlockGuard g(folder_->GetTableLock());
      TvxTableMapGuard map(tableMap_.get());
      int index = 0;
      if (map.List().Find(tableName, index)) {
        TvxServerRootTable* old = PrivateTable(map.List(), index);
        r = old->srtCheckPasswords(sdbGetPasswords(password));
        if (r != 0) return r;
        // The empty table is made before the old one goes, so that a
        // failure leaves the old table as it was.
        TvxDataDictionary d;
        d.Assign(*old->GetDictionary());
        TvxServerRootTable* table = nullptr;
        r = sdbNewPrivateTable(old->GetTableName(), old->srtGetPassword(), &d, old->GetEncryptionKind(), table);
        if (r != 0) return r;
        if (!sdbDropPrivateTable(old)) {
          table->Free();
          return TableIsOpen();
        }
        map.List().PutObject(index, table);
      } else {
        r = folder_->sfEmptyTable(tableName, sdbGetPasswords(password), 0);
      }
    }
    if (r == 0) r = sdbNotify(25, false, {tableName});
    return r;
  });
}

int32_t TvxServerDatabase::sdbRenameTable(const std::string& name, const std::string& newName,
                                          const std::string& password) {
  try {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    {
      TvxPadlockGuard g(folder_->GetTableLock());
      TvxTableMapGuard map(tableMap_.get());
      vxos::TStringList& list = map.List();
      int index = 0;
      if (list.Find(name, index)) {
        // A private table: renamed in the map, no notification.
        int other = 0;
        if (list.Find(newName, other) || folder_->sfTableExists(newName) == 0)
          return WithMarker(vxec::TableExists, "Table already exists.");
        TvxServerRootTable* t = PrivateTable(list, index);
        if (int32_t r = t->srtCheckPasswords(sdbGetPasswords(password))) return r;
        t->srtSetTableName(newName);
        list.Delete(index);
        list.AddObject(newName, t);
        return 0;
      }
    }
    if (int32_t r = sdbNotify(22, true, {name, newName})) return r;
    int32_t r = folder_->sfRenameTable(name, newName, sdbGetPasswords(password), 0);
    if (r == 0) r = sdbNotify(22, false, {name, newName});
    return r;
  } catch (...) {
    return ConvertException(std::current_exception());
  }
}

int32_t TvxServerDatabase::RenameTable(const std::string& tableName, const std::string& newName,
                                       const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  if (int32_t r = vxCheckTableName(newName, false, false)) return r;
  return sdbLocked([&] { return sdbRenameTable(tableName, newName, password); });
}

int32_t TvxServerDatabase::sdbTableExists(const std::string& path, const std::string& password,
                                          uint8_t encryptionKind) {
  const size_t colon = path.find(':');
  const std::string root = path.substr(0, colon);
  TvxPadlockGuard g(folder_->GetTableLock());  // D3
  TvxTableMapGuard map(tableMap_.get());
  int index = 0;
  const bool mapped = map.List().Find(root, index);
  if (!mapped) {
    if (int32_t r = folder_->sfTableExists(root)) return r;
  }
  if (colon == std::string::npos) return 0;
  // A child path: the root's dictionary resolves it.
  const bool wasOpen = mapped || folder_->sfFindTable(root) != nullptr;
  TvxServerBaseTable* table = nullptr;
  int32_t r = sdbGetRootTable(path, password, encryptionKind, table);
  if (!wasOpen && GetServerSession()->GetServerEngine()->HasOption(seoCloseInactiveTables)) {
    if (TvxServerRootTable* opened = folder_->sfFindTable(root))
      if (opened->srtCanClose(false, false, 0)) opened->Free();
  }
  return r == vxec::TableDoesNotExist ? WithMarker(vxec::ObjectNotFound, "Could not find object.") : r;
}

int32_t TvxServerDatabase::TableExists(const std::string& tableName, const std::string& password, bool& exists,
                                       bool allowDollar) {
  exists = false;
  if (tableName.empty()) return 0;
  if (int32_t r = vxCheckTablePath(tableName, false, allowDollar)) return r;
  return sdbLocked([&]() -> int32_t {
    bool answer = false;
    if (int32_t r = sdbNotify(26, true, {tableName, static_cast<const void*>(&answer)})) return r;
    int32_t r = sdbTableExists(tableName, password, 0);
    if (r == vxec::ObjectNotFound)
      r = 0;
    else if (r == 0)
      answer = true;
    if (r == 0) r = sdbNotify(26, false, {tableName, static_cast<const void*>(&answer)});
    exists = answer;
    return r;
  });
}

int32_t TvxServerDatabase::sdbGetDataDictionary(const std::string& name, const std::string& password,
                                                TvxDataDictionary* dictionary) {
  if (int32_t r = sdbNotify(27, true, {name, static_cast<TvxObject*>(dictionary)})) return r;
  int32_t r = 0;
  {
    TvxPadlockGuard g(folder_->GetTableLock());
    TvxTableMapGuard map(tableMap_.get());
    int index = 0;
    if (map.List().Find(name, index)) {
      TvxServerRootTable* t = PrivateTable(map.List(), index);
      r = t->srtCheckPasswords(sdbGetPasswords(password));
      if (r == 0) dictionary->Assign(*t->GetDictionary());
    } else {
      r = folder_->sfGetDataDictionary(name, sdbGetPasswords(password), nullptr, dictionary, 0);
      if (r == vxec::TableNotFound)
        r = WithMarker(vxec::TableNotFound, vxFormat(" Root table \"%s\" not found", name.c_str()));
    }
  }
  if (r == 0) r = sdbNotify(27, false, {name, static_cast<TvxObject*>(dictionary)});
  return r;
}

int32_t TvxServerDatabase::GetDataDictionary(const std::string& tableName, const std::string& password,
                                             TvxDataDictionary* dictionary) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    if (!dictionary) return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");
    return sdbGetDataDictionary(tableName, password, dictionary);
  });
}

int32_t TvxServerDatabase::sdbGetTableNames(vxos::TStringList& strings) {
  strings.Clear();
  if (int32_t r = sdbNotify(28, true, {static_cast<const void*>(&strings)})) return r;
  vxos::TStringList names;
  names.SetSorted(true);
  names.SetDuplicates(vxos::TDuplicates::dupIgnore);
  int32_t r = folder_->sfGetTableNames(names);
  if (r == 0) {
    TvxTableMapGuard map(tableMap_.get());
    for (int i = 0; i < map.List().Count(); ++i) names.Add(map.List().Get(i));
  }
  if (r == 0) {
    for (int i = 0; i < names.Count(); ++i) strings.Add(names.Get(i));
    r = sdbNotify(28, false, {static_cast<const void*>(&strings)});
  }
  return r;
}

int32_t TvxServerDatabase::GetTableNames(vxos::TStringList& list) {
  list.Clear();
  const int32_t r = sdbLocked([&] { return sdbGetTableNames(list); });
  // Names the table-name check refuses are not handed out.
  for (int i = list.Count() - 1; i >= 0; --i)
    if (vxCheckTableName(list.Get(i), false, false) != 0) list.Delete(i);
  return r;
}

bool TvxServerDatabase::sdbForEachTable(const std::function<bool(TvxDataDictionary*)>& callback) {
  TvxPadlockGuard g(folder_->GetTableLock());
  TvxTableMapGuard map(tableMap_.get());
  vxos::TStringList names;
  if (int32_t r = sdbGetTableNames(names)) throw EvxServerException::CreateCode(r);
  bool answer = false;
  for (int i = 0; i < names.Count(); ++i) {
    int index = 0;
    if (map.List().Find(names.Get(i), index)) {
      answer = callback(PrivateTable(map.List(), index)->GetDictionary());
    } else if (TvxServerRootTable* open = folder_->sfFindTable(names.Get(i))) {
      answer = callback(open->GetDictionary());
    } else {
      TvxDataDictionary d;
      if (int32_t r = sdbGetDataDictionary(names.Get(i), "", &d)) throw EvxServerException::CreateCode(r);
      answer = callback(&d);
    }
    if (answer) break;
  }
  return answer;
}

// ---- changed tables -------------------------------------------------------------------------------

int32_t TvxServerDatabase::sdbGetChangedTables(vxos::TStringList& strings) {
  if (int32_t r = sdbNotify(29, true, {static_cast<const void*>(&strings)})) return r;
  uint64_t mark = 0;
  auto* context = dynamic_cast<TvxServerTransContext*>(GetTransContext());
  TvxServerTransaction* transaction = context ? context->GetTransaction() : nullptr;
  if (transaction)
    mark = transaction->GetSequence() - 1;
  else if (TvxBufferManager* bm = folder_->GetServerEngine()->GetBufferManager())
    mark = bm->bmGetSequence();
  vxos::TStringList seen;
  seen.SetSorted(true);
  seen.SetDuplicates(vxos::TDuplicates::dupIgnore);
  for (TvxAbstractCursor* c : GetCursors()) {
    if (!IsTableCursor(c)) continue;
    std::string name;
    if (c->GetTableName(name) != 0 || seen.IndexOf(name) >= 0) continue;
    seen.Add(name);
    std::string rootName;
    static_cast<TvxServerBaseCursor*>(c)->sbcGetRootTableName(rootName);
    TvxServerRootTable* root = nullptr;
    {
      TvxTableMapGuard map(tableMap_.get());
      int index = 0;
      if (map.List().Find(rootName, index)) root = PrivateTable(map.List(), index);
    }
    if (!root) root = folder_->sfFindTable(rootName);
    if (root && root->sbtGetChangeSequence(transaction) > lastSeenSequence_) strings.Add(name);
  }
  const int32_t r = sdbNotify(29, false, {static_cast<const void*>(&strings)});
  lastSeenSequence_ = mark;
  return r;
}

int32_t TvxServerDatabase::GetChangedTables(vxos::TStringList& strings) {
  strings.Clear();
  return sdbLocked([&] { return sdbGetChangedTables(strings); });
}

// ---- through a table cursor -----------------------------------------------------------------------

int32_t TvxServerDatabase::GetAutoIncValue(const std::string& tableName, const std::string& password,
                                           uint32_t& value) {
  value = 0;
  if (int32_t r = vxCheckTablePath(tableName, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    TvxAbstractCursor* opened = nullptr;
    if (int32_t r = sdbOpenTableCursor(opened, tableName, password, 0, TvxServerOpenMode::ReadOnly,
                                       TvxServerShareMode::Shared, false, GetTimeout()))
      return r;
    auto* cursor = static_cast<TvxServerBaseCursor*>(opened);
    int32_t r = 0;
    try {
      r = cursor->sbcBeginAccess(false, false);
      if (r == 0) {
        try {
          value = cursor->sbcGetAutoIncValue();
        } catch (...) {
          cursor->sbcEndAccess();
          throw;
        }
        cursor->sbcEndAccess();
      }
    } catch (...) {
      cursor->Free();
      throw;
    }
    cursor->Free();
    return r;
  });
}

// ---- table cursors -----------------------------------------------------------------------------

namespace {
// The share test of a new cursor against the cursors open on its table;
// `own` is the transaction the new cursor works in (nullptr: none). R14 of
// vxsrServerTable.h: another transaction that has written the table counts
// as a shared read-write cursor.
bool ShareConflict(TvxServerBaseTable* table, TvxServerOpenMode openMode, TvxServerShareMode shareMode,
                   const TvxServerTransaction* own) {
  const bool written =
      shareMode != TvxServerShareMode::Shared && table->GetRoot()->srtWrittenByOther(own);  // R14
  if (written) return true;  // exclusive, or deny-write beside a writer
  const std::vector<TvxServerBaseCursor*> cursors = table->sbtCursors();
  if (cursors.empty()) return false;
  auto modeOf = [](TvxServerBaseCursor* c) -> TvxServerShareMode {
    auto* tc = dynamic_cast<TvxServerTableCursor*>(c);
    return tc ? tc->GetShareMode() : TvxServerShareMode::Shared;
  };
  if (modeOf(cursors.front()) == TvxServerShareMode::Exclusive) return true;
  if (shareMode == TvxServerShareMode::Exclusive) return true;
  if (shareMode == TvxServerShareMode::Shared) {
    if (openMode == TvxServerOpenMode::ReadOnly) return false;
    for (TvxServerBaseCursor* c : cursors) {
      const TvxServerShareMode m = modeOf(c);
      if (m == TvxServerShareMode::Shared && c->GetOpenMode() != TvxServerOpenMode::ReadOnly) return false;
      if (m == TvxServerShareMode::SharedReadOnly) return true;
    }
    return false;
  }
  for (TvxServerBaseCursor* c : cursors) {
    if (modeOf(c) == TvxServerShareMode::SharedReadOnly && openMode != TvxServerOpenMode::ReadOnly) return true;
    if (c->GetOpenMode() != TvxServerOpenMode::ReadOnly) return true;
  }
  return false;
}
}  // namespace

int32_t TvxServerDatabase::sdbOpenTableCursor(TvxAbstractCursor*& cursor, const std::string& path,
                                              const std::string& password, uint8_t encryptionKind,
                                              TvxServerOpenMode openMode, TvxServerShareMode shareMode,
                                              bool skipShareCheck, uint32_t timeout) {
  cursor = nullptr;
  if (openMode == TvxServerOpenMode::Write) openMode = TvxServerOpenMode::ReadWrite;
  if (openMode != TvxServerOpenMode::ReadOnly && openMode_ == TvxServerOpenMode::ReadOnly)
    return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
  TvxPadlockGuard folderLock(folder_->GetTableLock());
  TvxServerBaseTable* table = nullptr;
  int32_t r = 0;
  try {
    r = sdbGetRootTable(path, password, encryptionKind, table);
    if (r == 0) {
      TvxServerRootTable* root = table->GetRoot();
      {
        TvxPadlockGuard tableLock(table->GetPadlock());
        auto* context = dynamic_cast<TvxServerTransContext*>(GetTransContext());
        const TvxServerTransaction* own = context ? context->GetTransaction() : nullptr;
        if (!skipShareCheck && ShareConflict(table, openMode, shareMode, own)) {
          // Once: idle cursors (such as the BLOB link handler's) are asked
          // to go, and so are this session's cursors kept between runs of
          // its statements (while its transaction's links keep the table
          // from closing).
          root->srtUse();
          root->srtCanClose(true, true, 1);
          table->sbtReleaseKeptCursors(GetSession());
          root->srtRelease();
          if (ShareConflict(table, openMode, shareMode, own))
            r = EvxBaseException::SetPendingError(vxec::CannotOpenExclusive, "");
        }
      }
      if (r == 0 && openMode != TvxServerOpenMode::ReadOnly && root->GetOpenMode() == TvxServerOpenMode::ReadOnly)
        r = EvxBaseException::SetPendingError(vxec::TableReadOnly, "");
      if (r == 0) {
        // The table stays while its cursor is made: a cursor whose making
        // fails unregisters and would free an inactive table, which the
        // error path below still reads.
        root->srtUse();
        try {
          cursor = vxNewServerObject<TvxServerTableCursor>(static_cast<TvxAbstractDatabase*>(this), table, timeout,
                                                           openMode, shareMode,
                                                           !taskWork_ && GetSession() &&
                                                               GetSession()->GetClientVersion() >= 20000);
        } catch (...) {
          root->srtRelease();
          throw;
        }
        root->srtRelease();
      }
    }
  } catch (...) {
    r = ConvertException(std::current_exception());
  }
  if (r != 0) {
    if (cursor) {
      cursor->Free();
      cursor = nullptr;
    }
    if (table) {
      TvxServerRootTable* root = table->GetRoot();
      auto* engine = folder_->GetServerEngine();
      if (engine && (engine->GetOptions() & vxSeo(seoCloseInactiveTables)) && root->srtCanClose(false, false, 0))
        root->Free();
    }
  }
  return r;
}

int32_t TvxServerDatabase::OpenTable(TvxAbstractCursor*& cursor, const std::string& tableName,
                                     const std::string& password, TvxServerOpenMode openMode,
                                     TvxServerShareMode shareMode, uint32_t timeout, bool checkFlag) {
  cursor = nullptr;
  if (int32_t r = vxCheckTablePath(tableName, true, checkFlag)) return r;
  return sdbLocked([&] {
    return sdbOpenTableCursor(cursor, tableName, password, 0, openMode, shareMode, false, timeout);
  });
}

int32_t TvxServerDatabase::sdbWithExclusiveCursor(const std::string& path, const std::string& password,
                                                  uint8_t action, std::initializer_list<TvxNotifyArg> args,
                                                  const std::function<int32_t(TvxAbstractCursor*)>& work) {
  if (int32_t r = vxCheckTablePath(path, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t r = folder_->esoNotifyExtenders(action, true, args)) return r;
    if (int32_t r = sdbNotify(action, true, args)) return r;
    TvxAbstractCursor* cursor = nullptr;
    int32_t r = sdbOpenTableCursor(cursor, path, password, 0, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Exclusive, false, GetTimeout());
    if (r == 0) {
      try {
        r = work(cursor);
      } catch (...) {
        r = ConvertException(std::current_exception());
      }
      cursor->Free();
    }
    if (r == 0) r = sdbNotify(action, false, args);
    if (r == 0) r = folder_->esoNotifyExtenders(action, false, args);
    return r;
  });
}

int32_t TvxServerDatabase::ChangeTablePassword(const std::string& tableName, const std::string& password,
                                               const std::string& newPassword) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    TvxAbstractCursor* opened = nullptr;
    if (int32_t r = sdbOpenTableCursor(opened, tableName, password, 0, TvxServerOpenMode::ReadWrite,
                                       TvxServerShareMode::Shared, false, GetTimeout()))
      return r;
    auto* cursor = static_cast<TvxServerBaseCursor*>(opened);
    int32_t r = 0;
    try {
      r = cursor->sbcSetTablePassword(newPassword);
    } catch (...) {
      cursor->Free();
      throw;
    }
    cursor->Free();
    return r;
  });
}

int32_t TvxServerDatabase::AddIndex(const std::string& tableName, const std::string& password,
                                    TvxIndexDescriptor* index, bool makeDefault) {
  return sdbWithExclusiveCursor(tableName, password, vxeaAddIndex,
                                {tableName, static_cast<TvxObject*>(index), makeDefault},
                                [&](TvxAbstractCursor* c) {
                                  return static_cast<TvxServerTableCursor*>(c)->tcAddIndex(index, makeDefault);
                                });
}

int32_t TvxServerDatabase::DropIndex(const std::string& tableName, const std::string& password,
                                     const std::string& indexName, int32_t indexNumber) {
  return sdbWithExclusiveCursor(tableName, password, vxeaDropIndex, {tableName, indexName, indexNumber},
                                [&](TvxAbstractCursor* c) {
                                  return static_cast<TvxServerTableCursor*>(c)->tcDropIndex(indexName, indexNumber);
                                });
}

// ---- statements ------------------------------------------------------------------------------------

int32_t TvxServerDatabase::sdbStatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  // Asked for every statement: the class records answer without a
  // run-time type search.
  TvxStateComponent* component = folder_->GetServerEngine()->GetSqlEngine();
  auto* sql = component && component->InheritsFrom(TvxBaseSqlEngine::ClassInfo())
                  ? static_cast<TvxBaseSqlEngine*>(component)
                  : nullptr;
  if (!sql) return EvxBaseException::SetPendingError(vxec::CapabilityNotSupported, "An SQL Engine is required");
  try {
    statement = sql->StatementAlloc(this);
    if (!statement) return EvxBaseException::SetPendingError(vxec::CapabilityNotSupported, "");
    statement->SetTimeout(timeout);
    return 0;
  } catch (...) {
    if (statement) statement->Free();
    statement = nullptr;
    return ConvertException(std::current_exception());
  }
}

int32_t TvxServerDatabase::StatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  vxSetDeadline(GetTimeout(), false);
  TvxSimpleLock* lock = GetLock();
  try {
    if (lock) lock->Enter();
  } catch (...) {
    return ConvertException(std::current_exception());
  }
  const int32_t r = sdbStatementAlloc(statement, timeout);
  if (lock) lock->Leave();
  return r;
}

int32_t TvxServerDatabase::ExecDirect(uint32_t timeout, TvxPrepareMode mode, const std::u16string& sql,
                                      TvxStream* prepareReply, TvxSqlParamList& params, TvxStream* setParamsReply,
                                      TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply,
                                      TvxStream* outputParams, uint8_t& stage) {
  (void)setParamsReply;
  cursor = nullptr;
  stage = 0;
  // The inner operations keep the deadline of the ExecDirect time-out.
  vxSetDeadline(timeout, true);
  vxSuspendTimeouts();
  TvxAbstractStatement* statement = nullptr;
  int32_t r = 0;
  try {
    r = StatementAlloc(statement, timeout);
    if (r == 0) {
      stage = 1;
      r = statement->Prepare(mode, sql, prepareReply);
    }
    if (r == 0) {
      stage = 2;
      r = statement->SetParams(params.data(), static_cast<int32_t>(params.size()));
    }
    if (r == 0) {
      stage = 3;
      r = statement->Execute(cursor, openMode, reply);
    }
    if (r == 0) {
      stage = 4;
      if (outputParams) r = statement->GetParams(params, outputParams);
    }
    if (r == 0) stage = 5;
  } catch (...) {
    r = ConvertException(std::current_exception());
  }
  if (statement) {
    try {
      statement->Free();
    } catch (...) {
    }
  }
  vxResumeTimeouts();
  if (r != 0 && cursor) {
    try {
      cursor->Free();
    } catch (...) {
    }
    cursor = nullptr;
  }
  return r;
}

// ---- TvxServerStatement ----------------------------------------------------------------------------

int32_t TvxServerStatement::ssLocked(const std::function<int32_t()>& work) {
  vxSetDeadline(GetTimeout(), false);
  TvxSimpleLock* lock = GetLock();
  try {
    if (lock) lock->Enter();
  } catch (...) {
    return ConvertException(std::current_exception());
  }
  int32_t r;
  try {
    r = work();
  } catch (...) {
    if (lock) lock->Leave();
    throw;
  }
  if (lock) lock->Leave();
  return r;
}

// Each call's work is handed over as one reference to it, which the
// std::function keeps in place (a prepared statement's runs allocate
// nothing for it).
int32_t TvxServerStatement::Prepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) {
  const auto work = [&] { return ssPrepare(mode, sql, reply); };
  return ssLocked([&work] { return work(); });
}

int32_t TvxServerStatement::Execute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) {
  const auto work = [&] { return ssExecute(cursor, openMode, reply); };
  return ssLocked([&work] { return work(); });
}

int32_t TvxServerStatement::SetParams(const TvxSqlParam* params, int32_t count) {
  const auto work = [&] { return ssSetParams(params, count); };
  return ssLocked([&work] { return work(); });
}

int32_t TvxServerStatement::GetParams(TvxSqlParamList& params, TvxStream* stream) {
  const auto work = [&] { return ssGetParams(params, stream); };
  return ssLocked([&work] { return work(); });
}
