// Sessions of the local server engine, and the database object as far as
// sessions and folders need it.
//
// A session is one client's connection to the in-process engine: alias
// operations through the engine's alias handler, the table passwords it may
// use, closing of inactive folders and tables, databases opened on folders,
// transaction contexts, the lists of registered engine classes and the
// default locale of SQL string literals.
//
// Invariants:
//  S1. Alias operations validate the name first (10067 with the reason;
//      10014 for an empty name except in AliasAdd) and take no session or
//      engine lock; only the handler locks its list.
//  S2. DatabaseOpen holds the engine's folder padlock while it finds or
//      creates the folder and opens the database; the share-mode check runs
//      under the folder's database padlock inside it (engine folder padlock,
//      then database padlock).
//  S3. A database is in its folder's database list from its construction
//      to its destruction; the share-mode check sees exactly the databases
//      open on the folder, oldest first.
//  S4. The password operations run inside the session lock (8455 and 9990
//      raised to the caller); passwords compare with regard to case.
//  S5. The default string-literal locale is looked up once per session.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxsdDataDictionary.h"
#include "vxsdServerEngine.h"
#include "vxsrServerEngine.h"

class TvxServerFolder;
class TvxServerTransContext;
class TvxServerRootTable;
class TvxServerBaseTable;
class TvxServerBaseCursor;
class TvxBlobLinkHandler;
class IvxTableMapper;

class TvxServerSession : public TvxAbstractSession {
  VX_CLASS_INFO(TvxServerSession, TvxAbstractSession)
 public:
  TvxServerSession(TvxServerEngine* engine, const std::string& userName, const std::string& password,
                   const std::string& connectedFrom, uint32_t timeout, int32_t clientVersion);

  TvxServerEngine* GetServerEngine() const;
  int32_t GetClientVersion() const override { return clientVersion_; }

  int32_t AliasAdd(const std::string& alias, const std::string& path) override;
  int32_t AliasDelete(const std::string& alias) override;
  int32_t AliasModify(const std::string& alias, const std::string& newAlias, const std::string& newPath) override;
  // Names that fail the identifier rule are left out.
  int32_t GetAliasNames(TvxAliasList& list) override;
  int32_t AliasGetPath(const std::string& alias, std::string& path) override;
  int32_t PasswordAdd(const std::string& password) override;
  int32_t PasswordRemove(const std::string& password) override;
  int32_t PasswordRemoveAll() override;
  int32_t CloseInactiveFolders() override;
  int32_t CloseInactiveTables() override;
  // kind "Name" or "Path" (without regard to case). See S2.
  int32_t DatabaseOpen(TvxAbstractDatabase*& database, const std::string& kind, const std::string& aliasOrPath,
                       TvxAbstractTransContext* transContext, TvxServerOpenMode openMode, TvxServerShareMode shareMode,
                       uint32_t timeout) override;
  int32_t TransContextCreate(TvxAbstractTransContext*& transContext, uint32_t timeout) override;
  // kind: the decimal registry kind (0 auto-increment engines, 1 BLOB
  // descriptors, 3 user encryption engines after an empty line, 4
  // default-value descriptors, 5 field-validation descriptors, 6 record
  // engines, 7 referential-integrity action descriptors); else 8712. The
  // engine kinds answer the names the engines are registered under (the
  // names a storage descriptor gives), the descriptor kinds the class names.
  int32_t GetRegisteredClassNames(const std::string& kind, vxos::TStringList& list) override;

  // Cores of the password operations (no lock; the SQL engine calls them).
  int32_t ssPasswordAdd(const std::string& password);
  int32_t ssPasswordRemove(const std::string& password);
  int32_t ssPasswordRemoveAll();
  // The password alone when not empty, else a copy of the session's list.
  std::vector<std::string> ssGetPasswords(const std::string& password) const;
  const std::vector<std::string>& GetPasswords() const { return passwords_; }

  // The database open step on a folder (the caller holds the engine's
  // folder padlock); checks skipped for the database's long operations.
  int32_t ssDatabaseOpen(TvxAbstractDatabase*& database, const std::string& aliasName, uint32_t timeout,
                         bool skipChecks, TvxServerShareMode shareMode, TvxServerOpenMode openMode,
                         TvxServerFolder* folder, TvxAbstractTransContext* transContext);

  // S5: loaded on the first call from the option "SQL_DEFAULT_LOCALE".
  TvxLocaleDescriptor* ssGetDefaultLocale();
  void ssLoadDefaultLocale();

 protected:
  ~TvxServerSession() override;

 private:
  int32_t ssAliasOp(uint8_t action, const std::string& alias, bool required, std::initializer_list<TvxNotifyArg> args,
                    const std::function<int32_t(TvxBaseAliasHandler*)>& work);

  int32_t clientVersion_;
  std::vector<std::string> passwords_;
  std::unique_ptr<TvxLocaleDescriptor> defaultLocale_;
  bool localeLoaded_ = false;
};

// The database of a session on a folder: it links itself into its
// folder's database list (S3) and runs the folder's journal recovery once
// (D4 of vxsrServerDatabase.h), knows its open and share modes, holds the
// map of its family's private tables and the BLOB link handler, and joins
// the table operations with the server tables.
class TvxServerDatabase : public TvxAbstractDatabase {
  VX_CLASS_INFO(TvxServerDatabase, TvxAbstractDatabase)
 public:
  // `transContext` nullptr or a TvxServerTransContext (else the invalid
  // cast error 9990 is raised). `tableMap` shares a map of another database
  // (the work databases of long operations); nullptr makes a new one.
  TvxServerDatabase(TvxServerSession* session, TvxServerShareMode shareMode, TvxServerOpenMode openMode,
                    uint32_t timeout, TvxServerFolder* folder, const std::string& aliasName,
                    TvxAbstractTransContext* transContext, IvxTableMapper* tableMap = nullptr);

  // The BLOB link handler, then journal recovery once per folder (D4).
  void AfterConstruction() override;

  TvxServerFolder* GetFolder() const { return folder_; }
  TvxServerShareMode GetShareMode() const { return shareMode_; }
  TvxServerOpenMode GetOpenMode() const { return openMode_; }
  const std::string& GetAliasName() const { return aliasName_; }
  TvxServerSession* GetServerSession() const;
  IvxTableMapper* GetTableMap() const;
  TvxBlobLinkHandler* GetBlobLinkHandler() const { return blobLinkHandler_; }
  uint64_t GetLastSeenSequence() const { return lastSeenSequence_; }
  // Marks the work database of a background task: its table cursors take
  // the pass-through BLOB handler. The caching one keeps its states in a
  // temporary table whose calls enter the session's lock, which the
  // session's own thread holds while it waits for the task (a restructure
  // of a table with BLOBs answered 8455).
  void sdbSetTaskWork() { taskWork_ = true; }

  int32_t CreateTable(bool, const std::string&, const std::string&, TvxDataDictionary*, TvxTableScope, bool) override;
  int32_t PackTable(const std::string&, const std::string&, TvxAbstractTaskInfo*&) override;
  int32_t CopyTable(const std::string&, const std::string&, TvxAbstractDatabase*, TvxAbstractTaskInfo*&) override;
  int32_t RebuildIndex(const std::string&, const std::string&, const std::string&, int32_t,
                       TvxAbstractTaskInfo*&) override;
  int32_t RestructureTable(const std::string&, const std::string&, TvxDataDictionary*, TvxBaseTableMapperDescriptor*,
                           TvxAbstractTaskInfo*&) override;
  // RestructureTable for the engine's own callers: with `allowDollar` a
  // name with a leading "$" (the SQL engine's catalogue tables) passes the
  // name check.
  int32_t sdbRestructureTable(const std::string& tableName, const std::string& password,
                              TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* descriptor,
                              TvxAbstractTaskInfo*& task, bool allowDollar);
  int32_t AddIndex(const std::string&, const std::string&, TvxIndexDescriptor*, bool) override;
  int32_t DropIndex(const std::string&, const std::string&, const std::string&, int32_t) override;
  int32_t RenameTable(const std::string&, const std::string&, const std::string&) override;
  int32_t RecoverTable(const std::string&, const std::string&, TvxAbstractTaskInfo*&) override;
  int32_t DeleteTable(const std::string&, const std::string&) override;
  int32_t EmptyTable(const std::string&, const std::string&) override;
  int32_t ChangeTablePassword(const std::string&, const std::string&, const std::string&) override;
  int32_t TableExists(const std::string&, const std::string&, bool&, bool) override;
  int32_t GetDataDictionary(const std::string&, const std::string&, TvxDataDictionary*) override;
  int32_t GetTableNames(vxos::TStringList&) override;
  int32_t GetAutoIncValue(const std::string&, const std::string&, uint32_t&) override;
  int32_t GetChangedTables(vxos::TStringList&) override;
  int32_t OpenTable(TvxAbstractCursor*&, const std::string&, const std::string&, TvxServerOpenMode, TvxServerShareMode,
                    uint32_t, bool) override;
  int32_t StatementAlloc(TvxAbstractStatement*&, uint32_t) override;
  int32_t ExecDirect(uint32_t, TvxPrepareMode, const std::u16string&, TvxStream*, TvxSqlParamList&, TvxStream*,
                     TvxAbstractCursor*&, TvxServerOpenMode, TvxStream*, TvxStream*, uint8_t&) override;
  // Free space of the folder's volume in kilobytes (0 in memory).
  int32_t GetFreeSpace(int64_t& kilobytes) override;
  int32_t GetPath(std::string& path) override;

  // Options: the folder's first, then the transaction context's (8712 from
  // the folder passes the question on).
  int32_t esoOptionGetInherited(const std::string& name, std::string& value) override;
  int32_t esoOptionListInherited(vxos::TStringList& list) override;

  // ---- cores (no lock, no deadline; codes with the pending text) ----
  // The root table of the path's first segment, found in the table map, in
  // the folder's list or opened from disk (D5), resolved to the child table
  // the rest of the path names; under the folder's table padlock and the
  // locked table map (both re-entrant). 10024 " Root table "<name>" not
  // found".
  // Gives a table left under its swap backup name its own name again;
  // True when `name` exists now (folder's table padlock held).
  bool sdbRestoreSwapBackup(const std::string& name, const std::vector<std::string>& passwords,
                            uint8_t encryptionKind);
  int32_t sdbGetRootTable(const std::string& path, const std::string& password, uint8_t encryptionKind,
                          TvxServerBaseTable*& table);
  // A table cursor on the path (the road of OpenTable): open mode 1 is
  // taken as 2; 10501 for writing on a read-only database; the share test
  // against the cursors open on the table (10253, retried once after
  // asking idle cursors to go); 10763 for writing on a table opened
  // read-only. The table cursor's unit provides it (virtual: the tests'
  // databases hand out stand-in cursors).
  virtual int32_t sdbOpenTableCursor(TvxAbstractCursor*& cursor, const std::string& path, const std::string& password,
                                     uint8_t encryptionKind, TvxServerOpenMode openMode, TvxServerShareMode shareMode,
                                     bool skipShareCheck, uint32_t timeout);
  int32_t sdbCreateTable(bool overwrite, const std::string& name, const std::string& password,
                         TvxDataDictionary* dictionary, TvxTableScope scope);
  int32_t sdbDeleteTable(const std::string& name, const std::string& password);
  // 0, or 8712 when the root or the child table of the path does not exist.
  int32_t sdbTableExists(const std::string& path, const std::string& password, uint8_t encryptionKind);
  int32_t sdbGetDataDictionary(const std::string& name, const std::string& password, TvxDataDictionary* dictionary);
  int32_t sdbGetTableNames(vxos::TStringList& strings);
  int32_t sdbRenameTable(const std::string& name, const std::string& newName, const std::string& password);
  int32_t sdbGetChangedTables(vxos::TStringList& strings);
  int32_t sdbStatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout);
  // Calls `callback`(dictionary) for each table of the database (folder and
  // private tables) under the folder's table padlock and the locked map,
  // until it answers True; answers its last answer. Errors raise.
  bool sdbForEachTable(const std::function<bool(TvxDataDictionary*)>& callback);

 protected:
  // Frees the BLOB link handler (its cursors are the database's), then the
  // inherited step.
  void BeforeDestruction() override;
  ~TvxServerDatabase() override;

 private:
  int32_t sdbLocked(const std::function<int32_t()>& core);
  std::vector<std::string> sdbGetPasswords(const std::string& password) const;
  int32_t sdbNotify(uint8_t action, bool before, std::initializer_list<TvxNotifyArg> args);
  // D4: links into the folder's list, then recovers its journals once.
  void sdbRecoverFolder();
  // D2: frees the private `table` when it can be closed (True); False
  // when it is in use. The caller holds the locked map.
  bool sdbDropPrivateTable(TvxServerRootTable* table);
  // A new private table (kind 2) of `dictionary` named `name`.
  int32_t sdbNewPrivateTable(const std::string& name, const std::string& password, TvxDataDictionary* dictionary,
                             uint8_t encryptionKind, TvxServerRootTable*& table);
  // Runs `work` on an exclusive writing cursor of the table (AddIndex, DropIndex).
  int32_t sdbWithExclusiveCursor(const std::string& path, const std::string& password, uint8_t action,
                                 std::initializer_list<TvxNotifyArg> args,
                                 const std::function<int32_t(TvxAbstractCursor*)>& work);

  uint64_t lastSeenSequence_ = 0;
  TvxIntfPtr<IvxTableMapper> tableMap_;
  TvxServerFolder* folder_;
  TvxServerShareMode shareMode_;
  TvxServerOpenMode openMode_;
  std::string aliasName_;
  TvxBlobLinkHandler* blobLinkHandler_ = nullptr;
  bool linked_ = false;
  bool taskWork_ = false;
};
