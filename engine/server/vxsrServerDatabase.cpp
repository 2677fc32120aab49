// The table operations of the server database that need no table cursor:
// create, delete, empty, rename, existence (child paths included),
// dictionary, names; statements and ExecDirect through the SQL engine
// attached to the server engine. Each public operation checks its names,
// sets the thread's deadline from the database's time-out, enters the
// session lock, runs its core, converts any exception into a code and
// leaves the lock.
#include "vxsrServerDatabase.h"

#include "vxllFormat.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"
#include "vxsrSqlEngineBase.h"
#include "vxsrTimeoutHandling.h"

namespace {
int32_t WithMarker(int32_t code, const std::string& text) {
  EvxBaseException::SetPendingError(code, std::string(vxCodeTextMarker) + text);
  return code;
}
}  // namespace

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

int32_t TvxServerDatabase::CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                                       TvxDataDictionary* dictionary, TvxTableScope scope, bool allowDollar) {
  if (int32_t r = vxCheckTableName(tableName, false, allowDollar)) return r;
  return sdbLocked([&]() -> int32_t {
    if (!dictionary) return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");
    // The caller's dictionary is brought to the current layout in a copy.
    TvxDataDictionary d;
    d.Assign(*dictionary);
    d.Upgrade(true);
    if (openMode_ == 0) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (scope == 0) {
      if (folder_->GetInMemory() || vxIsReservedTableName(tableName))
        scope = 1;
      else if (vxIsGlobalTempTableName(tableName))
        scope = 2;
    }
    TvxTableScope s = scope;
    if (int32_t r = sdbNotify(15, true, {overwrite, tableName, static_cast<TvxObject*>(&d),
                                         static_cast<const void*>(&s)}))
      return r;
    // Database-private tables (the table map) come with the long operations.
    if (scope == 2) return EvxBaseException::SetPendingError(vxec::CapabilityNotSupported, "");
    int32_t r = folder_->sfCreateTable(overwrite, tableName, scope, &d, 0, password);
    if (r == 0)
      r = sdbNotify(15, false, {overwrite, tableName, static_cast<TvxObject*>(&d), static_cast<const void*>(&s)});
    return r;
  });
}

int32_t TvxServerDatabase::DeleteTable(const std::string& tableName, const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    if (openMode_ == 0) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t r = sdbNotify(24, true, {tableName})) return r;
    int32_t r = folder_->sfDeleteTable(tableName, sdbGetPasswords(password), 0);
    if (r == 0) r = sdbNotify(24, false, {tableName});
    return r;
  });
}

int32_t TvxServerDatabase::EmptyTable(const std::string& tableName, const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    if (openMode_ == 0) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t r = sdbNotify(25, true, {tableName})) return r;
    int32_t r = folder_->sfEmptyTable(tableName, sdbGetPasswords(password), 0);
    if (r == 0) r = sdbNotify(25, false, {tableName});
    return r;
  });
}

int32_t TvxServerDatabase::RenameTable(const std::string& tableName, const std::string& newName,
                                       const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  if (int32_t r = vxCheckTableName(newName, false, false)) return r;
  return sdbLocked([&]() -> int32_t {
    if (openMode_ == 0) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t r = sdbNotify(22, true, {tableName, newName})) return r;
    int32_t r = folder_->sfRenameTable(tableName, newName, sdbGetPasswords(password), 0);
    if (r == 0) r = sdbNotify(22, false, {tableName, newName});
    return r;
  });
}

int32_t TvxServerDatabase::sdbTableExists(const std::string& path, const std::string& password) {
  const size_t colon = path.find(':');
  const std::string root = path.substr(0, colon);
  TvxPadlockGuard g(folder_->GetTableLock());
  int32_t r = folder_->sfTableExists(root);
  if (r != 0 || colon == std::string::npos) return r;
  // A child path: the root's dictionary resolves it.
  TvxServerRootTable* table = folder_->sfFindTable(root);
  bool opened = false;
  if (!table) {
    table = vxNewServerObject<TvxServerRootTable>(folder_, root, uint8_t{0}, uint8_t{1}, TvxTableScope{0});
    opened = true;
    try {
      table->srtOpenFiles(nullptr, sdbGetPasswords(password), 0, 0);
    } catch (...) {
      table->Free();
      throw;
    }
  }
  table->srtUse();
  TvxServerBaseTable* child = nullptr;
  r = table->sbtResolvePath(path.substr(colon + 1), child);
  table->srtRelease();
  if (opened && table->srtCanClose(false, false, 0)) table->Free();
  return r == vxec::TableNotFound ? WithMarker(vxec::ObjectNotFound, "Could not find object.") : r;
}

int32_t TvxServerDatabase::TableExists(const std::string& tableName, const std::string& password, bool& exists,
                                       bool allowDollar) {
  exists = false;
  if (tableName.empty()) return 0;
  if (int32_t r = vxCheckTablePath(tableName, false, allowDollar)) return r;
  return sdbLocked([&]() -> int32_t {
    bool answer = false;
    if (int32_t r = sdbNotify(26, true, {tableName, static_cast<const void*>(&answer)})) return r;
    int32_t r = sdbTableExists(tableName, password);
    if (r == vxec::ObjectNotFound) r = 0;
    else if (r == 0) answer = true;
    if (r == 0) r = sdbNotify(26, false, {tableName, static_cast<const void*>(&answer)});
    exists = answer;
    return r;
  });
}

int32_t TvxServerDatabase::GetDataDictionary(const std::string& tableName, const std::string& password,
                                             TvxDataDictionary* dictionary) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  return sdbLocked([&]() -> int32_t {
    if (int32_t r = sdbNotify(27, true, {tableName, static_cast<TvxObject*>(dictionary)})) return r;
    int32_t r = folder_->sfGetDataDictionary(tableName, sdbGetPasswords(password), nullptr, dictionary, 0);
    if (r == vxec::TableNotFound)
      r = WithMarker(vxec::TableNotFound, vxFormat(" Root table \"%s\" not found", tableName.c_str()));
    if (r == 0) r = sdbNotify(27, false, {tableName, static_cast<TvxObject*>(dictionary)});
    return r;
  });
}

int32_t TvxServerDatabase::GetTableNames(vxos::TStringList& list) {
  list.Clear();
  const int32_t r = sdbLocked([&]() -> int32_t {
    if (int32_t r = sdbNotify(28, true, {static_cast<const void*>(&list)})) return r;
    int32_t r = folder_->sfGetTableNames(list);
    if (r == 0) r = sdbNotify(28, false, {static_cast<const void*>(&list)});
    return r;
  });
  // Names the table-name check refuses are not handed out.
  for (int i = list.Count() - 1; i >= 0; --i)
    if (vxCheckTableName(list.Get(i), false, false) != 0) list.Delete(i);
  return r;
}

// ---- table cursors -----------------------------------------------------------------------------

int32_t TvxServerDatabase::sdbGetRootTable(const std::string& path, const std::string& password,
                                           uint8_t encryptionKind, TvxServerBaseTable*& table) {
  table = nullptr;
  const size_t colon = path.find(':');
  const std::string root = path.substr(0, colon);
  const std::vector<std::string> passwords = sdbGetPasswords(password);
  TvxServerRootTable* found = folder_->sfFindTable(root);
  if (found) {
    if (int32_t r = found->srtCheckPasswords(passwords)) return EvxBaseException::SetPendingError(r, "");
  } else {
    if (folder_->GetInMemory() || folder_->sfTableExists(root) != 0)
      return WithMarker(vxec::TableNotFound, vxFormat(" Root table \"%s\" not found", root.c_str()));
    auto open = [&](uint8_t openMode, uint8_t shareMode) -> TvxServerRootTable* {
      auto* t = vxNewServerObject<TvxServerRootTable>(folder_, root, openMode, shareMode, TvxTableScope{0});
      try {
        t->srtOpenFiles(nullptr, passwords, encryptionKind, 0);
      } catch (...) {
        t->Free();
        throw;
      }
      return t;
    };
    if (folder_->GetReadOnly()) {
      found = open(0, 2);
    } else {
      try {
        found = open(2, 0);
      } catch (const EvxBaseException& e) {
        // Files in use elsewhere: a second try reads them, shared for reading.
        if (e.GetErrorCode() != vxec::TableNotFound) throw;
        found = open(0, 2);
      }
    }
  }
  TvxServerBaseTable* answer = nullptr;
  const int32_t r = found->sbtResolvePath(colon == std::string::npos ? std::string() : path.substr(colon + 1), answer);
  if (r != 0) {
    if (found->srtCanClose(false, false, 0)) found->Free();
    return r;
  }
  table = answer;
  return 0;
}

namespace {
// The share test of a new cursor against the cursors open on its table.
bool ShareConflict(TvxServerBaseTable* table, uint8_t openMode, uint8_t shareMode) {
  const std::vector<TvxServerBaseCursor*> cursors = table->sbtCursors();
  if (cursors.empty()) return false;
  auto modeOf = [](TvxServerBaseCursor* c) -> uint8_t {
    auto* tc = dynamic_cast<TvxServerTableCursor*>(c);
    return tc ? tc->GetShareMode() : uint8_t{1};
  };
  if (modeOf(cursors.front()) == 0) return true;
  if (shareMode == 0) return true;
  if (shareMode == 1) {
    if (openMode == 0) return false;
    for (TvxServerBaseCursor* c : cursors) {
      const uint8_t m = modeOf(c);
      if (m == 1 && c->GetOpenMode() != 0) return false;
      if (m == 2) return true;
    }
    return false;
  }
  for (TvxServerBaseCursor* c : cursors) {
    if (modeOf(c) == 2 && openMode != 0) return true;
    if (c->GetOpenMode() != 0) return true;
  }
  return false;
}
}  // namespace

int32_t TvxServerDatabase::sdbOpenTableCursor(TvxAbstractCursor*& cursor, const std::string& path,
                                              const std::string& password, uint8_t encryptionKind, uint8_t openMode,
                                              uint8_t shareMode, bool skipShareCheck, uint32_t timeout) {
  cursor = nullptr;
  if (openMode == 1) openMode = 2;
  if (openMode != 0 && openMode_ == 0) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
  TvxPadlockGuard folderLock(folder_->GetTableLock());
  TvxServerBaseTable* table = nullptr;
  int32_t r = 0;
  try {
    r = sdbGetRootTable(path, password, encryptionKind, table);
    if (r == 0) {
      TvxServerRootTable* root = table->GetRoot();
      {
        TvxPadlockGuard tableLock(table->GetPadlock());
        if (!skipShareCheck && ShareConflict(table, openMode, shareMode)) {
          // Once: idle cursors (such as the BLOB link handler's) are asked to go.
          root->srtUse();
          root->srtCanClose(true, true, 1);
          root->srtRelease();
          if (ShareConflict(table, openMode, shareMode))
            r = EvxBaseException::SetPendingError(vxec::CannotOpenExclusive, "");
        }
      }
      if (r == 0 && openMode != 0 && root->GetOpenMode() == 0)
        r = EvxBaseException::SetPendingError(vxec::TableReadOnly, "");
      if (r == 0)
        cursor = vxNewServerObject<TvxServerTableCursor>(static_cast<TvxAbstractDatabase*>(this), table, timeout,
                                                         openMode, shareMode,
                                                         GetSession() && GetSession()->GetClientVersion() >= 20000);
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
                                     const std::string& password, uint8_t openMode, uint8_t shareMode,
                                     uint32_t timeout, bool checkFlag) {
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
    if (openMode_ == 0) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t r = folder_->esoNotifyExtenders(action, true, args)) return r;
    if (int32_t r = sdbNotify(action, true, args)) return r;
    TvxAbstractCursor* cursor = nullptr;
    int32_t r = sdbOpenTableCursor(cursor, path, password, 0, 2, 0, false, GetTimeout());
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
  auto* sql = dynamic_cast<TvxBaseSqlEngine*>(folder_->GetServerEngine()->GetSqlEngine());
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

int32_t TvxServerDatabase::ExecDirect(uint32_t timeout, uint8_t mode, const std::u16string& sql,
                                      TvxStream* prepareReply, TvxSqlParamList& params, TvxStream* setParamsReply,
                                      TvxAbstractCursor*& cursor, uint8_t openMode, TvxStream* reply,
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

int32_t TvxServerStatement::Prepare(uint8_t mode, const std::u16string& sql, TvxStream* reply) {
  return ssLocked([&] { return ssPrepare(mode, sql, reply); });
}

int32_t TvxServerStatement::Execute(TvxAbstractCursor*& cursor, uint8_t openMode, TvxStream* reply) {
  return ssLocked([&] { return ssExecute(cursor, openMode, reply); });
}

int32_t TvxServerStatement::SetParams(const TvxSqlParam* params, int32_t count) {
  return ssLocked([&] { return ssSetParams(params, count); });
}

int32_t TvxServerStatement::GetParams(TvxSqlParamList& params, TvxStream* stream) {
  return ssLocked([&] { return ssGetParams(params, stream); });
}
