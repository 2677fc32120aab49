// Concrete stand-ins of the abstract server engine's classes for tests.
//
// Every abstract operation answers 12289 ("Capability not supported.")
// unless a test overrides it, except what the object graph needs:
// the session's TransContextCreate and DatabaseOpen make the stand-in
// context and database, a database's OpenTable and StatementAlloc the
// stand-in cursor and statement, and the engine's SessionOpenEx the
// stand-in session. Each stand-in records the calls tests look for.
#pragma once
#include <string>
#include <vector>

#include "vxsdServerEngine.h"

#define VX_TEST_UNSUPPORTED \
  { return vxec::CapabilityNotSupported; }

class TvxTestTransContext : public TvxAbstractTransContext {
  VX_CLASS_INFO(TvxTestTransContext, TvxAbstractTransContext)
 public:
  using TvxAbstractTransContext::TvxAbstractTransContext;

  int32_t StartTransaction(bool, bool) override {
    ++Level;
    return 0;
  }
  int32_t StartTransactionWith(bool, bool, std::span<TvxAbstractCursor* const>) override {
    ++Level;
    return 0;
  }
  int32_t Commit() override {
    if (Level == 0) return 10257;
    --Level;
    return 0;
  }
  int32_t Rollback() override {
    if (Level == 0) return 10257;
    --Level;
    return 0;
  }
  int32_t TransactionCorrupt() override VX_TEST_UNSUPPORTED;
  int32_t GetTransactionLevel(int32_t& level) override {
    level = Level;
    return 0;
  }
  void atcRollbackAll() override {
    ++RollbackAlls;
    Level = 0;
  }

  int32_t Level = 0;
  int RollbackAlls = 0;
};

class TvxTestStatement : public TvxAbstractStatement {
  VX_CLASS_INFO(TvxTestStatement, TvxAbstractStatement)
 public:
  using TvxAbstractStatement::TvxAbstractStatement;
  int32_t Prepare(TvxPrepareMode, const std::u16string&, TvxStream*) override VX_TEST_UNSUPPORTED;
  int32_t Execute(TvxAbstractCursor*&, TvxServerOpenMode, TvxStream*) override VX_TEST_UNSUPPORTED;
  int32_t SetParams(const TvxSqlParam*, int32_t) override VX_TEST_UNSUPPORTED;
  int32_t GetParams(TvxSqlParamList&, TvxStream*) override VX_TEST_UNSUPPORTED;
};

class TvxTestCursor : public TvxAbstractCursor {
  VX_CLASS_INFO(TvxTestCursor, TvxAbstractCursor)
 public:
  using TvxAbstractCursor::TvxAbstractCursor;

  // The table the cursor shows (not owned); nullptr: none.
  TvxDataDictionary* Dictionary = nullptr;

  TvxDataDictionary* GetDataDictionary() override { return Dictionary; }
  TvxBaseTableDescriptor* GetTableDescriptor() override { return Dictionary; }
  int32_t GetTableName(std::string& name) override {
    name = Dictionary ? Dictionary->GetTableName() : std::string();
    return 0;
  }
  int32_t SetToBegin() override VX_TEST_UNSUPPORTED;
  int32_t SetToEnd() override VX_TEST_UNSUPPORTED;
  int32_t SetToCursor(TvxAbstractCursor*) override VX_TEST_UNSUPPORTED;
  int32_t SetToFilter(TvxBaseFilterDescriptor*, TvxBaseFilterDescriptor*, bool) override VX_TEST_UNSUPPORTED;
  int32_t GetBookmark(void*, int32_t) override VX_TEST_UNSUPPORTED;
  int32_t CompareBookmarks(const void*, const void*, int32_t, int8_t&) override VX_TEST_UNSUPPORTED;
  int32_t SetToBookmark(const void*, int32_t) override VX_TEST_UNSUPPORTED;
  int32_t GetBookmarkAsVariant(const void*, int32_t, TvxVariant&) override VX_TEST_UNSUPPORTED;
  int32_t CheckRecNoSupported() override VX_TEST_UNSUPPORTED;
  int32_t GetRecNo(int32_t&, bool) override VX_TEST_UNSUPPORTED;
  int32_t SetToRecNo(int32_t, bool) override VX_TEST_UNSUPPORTED;
  int32_t RecordGet(uint8_t, void*) override VX_TEST_UNSUPPORTED;
  int32_t RecordGetNext(uint8_t, void*) override VX_TEST_UNSUPPORTED;
  int32_t RecordGetPrior(uint8_t, void*) override VX_TEST_UNSUPPORTED;
  int32_t RecordInsert(uint8_t, void*) override VX_TEST_UNSUPPORTED;
  int32_t RecordModify(void*, bool) override VX_TEST_UNSUPPORTED;
  int32_t RecordDelete(void*) override VX_TEST_UNSUPPORTED;
  int32_t IsRecordLocked(uint8_t, bool&) override VX_TEST_UNSUPPORTED;
  int32_t RecordRelLock(bool) override VX_TEST_UNSUPPORTED;
  int32_t GetAutoIncValue(uint32_t&) override VX_TEST_UNSUPPORTED;
  int32_t SetAutoIncValue(uint32_t) override VX_TEST_UNSUPPORTED;
  int32_t FilterAdd(TvxBaseFilterDescriptor*, TvxBaseFilterEngine*&) override VX_TEST_UNSUPPORTED;
  int32_t SetFilterTimeout(uint32_t) override VX_TEST_UNSUPPORTED;
  int32_t FilterActivate(TvxBaseFilterEngine*) override VX_TEST_UNSUPPORTED;
  int32_t FilterDeactivate(TvxBaseFilterEngine*) override VX_TEST_UNSUPPORTED;
  int32_t FilterRemove(TvxBaseFilterEngine*) override VX_TEST_UNSUPPORTED;
  int32_t SwitchToIndex(const std::string&, int32_t, bool) override VX_TEST_UNSUPPORTED;
  int32_t GetIndexID(int32_t&) override VX_TEST_UNSUPPORTED;
  int32_t SetToKey(uint8_t, int32_t, int32_t, bool, const void*) override VX_TEST_UNSUPPORTED;
  int32_t RecordGetForKey(int32_t, int32_t, bool, const void*, void*, uint8_t, bool) override VX_TEST_UNSUPPORTED;
  int32_t ResetRange() override VX_TEST_UNSUPPORTED;
  int32_t SetRange(int32_t, int32_t, bool, const void*, bool, int32_t, int32_t, bool, const void*,
                   bool) override VX_TEST_UNSUPPORTED;
  int32_t CompareKeys(int32_t, int32_t, bool, const void*, bool, const void*, int8_t&) override VX_TEST_UNSUPPORTED;
  int32_t KeyFilterAdd(TvxBaseFilterDescriptor*, TvxBaseFilterEngine*&) override VX_TEST_UNSUPPORTED;
  int32_t KeyFilterActivate(TvxBaseFilterEngine*) override VX_TEST_UNSUPPORTED;
  int32_t KeyFilterDeactivate(TvxBaseFilterEngine*) override VX_TEST_UNSUPPORTED;
  int32_t KeyFilterRemove(TvxBaseFilterEngine*) override VX_TEST_UNSUPPORTED;
  int32_t RecordGetBatch(int32_t, TvxRecordGetBatchExOptions, TvxStream*, int32_t, bool) override VX_TEST_UNSUPPORTED;
  int32_t RecordInsertBatch(int32_t, const void*) override VX_TEST_UNSUPPORTED;
  int32_t CopyRecords(TvxAbstractCursor*, uint8_t, int32_t) override VX_TEST_UNSUPPORTED;
  int32_t CopyRecordsEx(TvxAbstractCursor*, uint8_t, int32_t, bool) override VX_TEST_UNSUPPORTED;
  int32_t DeleteRecords() override VX_TEST_UNSUPPORTED;
  int32_t BlobCreate(int32_t, uint64_t&) override VX_TEST_UNSUPPORTED;
  int32_t BlobLinkCreate(int32_t, const std::string&, uint64_t&) override VX_TEST_UNSUPPORTED;
  int32_t BlobDelete(int32_t, uint64_t) override VX_TEST_UNSUPPORTED;
  int32_t BlobFree(int32_t, uint64_t) override VX_TEST_UNSUPPORTED;
  int32_t BlobRead(int32_t, uint32_t, uint64_t, uint32_t, TvxStream*, bool) override VX_TEST_UNSUPPORTED;
  int32_t BlobWrite(int32_t, uint32_t, uint64_t, uint32_t, const void*) override VX_TEST_UNSUPPORTED;
  int32_t BlobTruncate(int32_t, uint32_t, uint64_t) override VX_TEST_UNSUPPORTED;
  int32_t BlobGetLength(int32_t, uint32_t&, uint64_t, bool) override VX_TEST_UNSUPPORTED;
  int32_t BlobQueryCache(int32_t, bool&, uint64_t) override VX_TEST_UNSUPPORTED;
  int32_t StreamGetNames(vxos::TStringList&) override VX_TEST_UNSUPPORTED;
  int32_t StreamWrite(const std::string&, TvxStream*) override VX_TEST_UNSUPPORTED;
  int32_t StreamRead(const std::string&, TvxStream*) override VX_TEST_UNSUPPORTED;
  int32_t StreamDelete(const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t IsTableLocked(uint8_t, bool&) override VX_TEST_UNSUPPORTED;
  int32_t TableLockAcquire(uint8_t) override VX_TEST_UNSUPPORTED;
  int32_t TableLockRelease(uint8_t, bool) override VX_TEST_UNSUPPORTED;
  int32_t CursorClone(TvxServerOpenMode, TvxAbstractCursor*&) override VX_TEST_UNSUPPORTED;
  int32_t SetTablePassword(const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t GetRecordCount(uint32_t&) override VX_TEST_UNSUPPORTED;
  int32_t GetRecordCountAsync(TvxAbstractTaskInfo*&) override VX_TEST_UNSUPPORTED;
  int32_t GetRecordCountEx(uint8_t, uint32_t&) override VX_TEST_UNSUPPORTED;
  int32_t GetRecordCountAsyncEx(uint8_t, TvxAbstractTaskInfo*&) override VX_TEST_UNSUPPORTED;
};

class TvxTestDatabase : public TvxAbstractDatabase {
  VX_CLASS_INFO(TvxTestDatabase, TvxAbstractDatabase)
 public:
  using TvxAbstractDatabase::TvxAbstractDatabase;

  int32_t CreateTable(bool, const std::string&, const std::string&, TvxDataDictionary*, TvxTableScope,
                      bool) override VX_TEST_UNSUPPORTED;
  int32_t PackTable(const std::string&, const std::string&, TvxAbstractTaskInfo*&) override VX_TEST_UNSUPPORTED;
  int32_t CopyTable(const std::string&, const std::string&, TvxAbstractDatabase*,
                    TvxAbstractTaskInfo*&) override VX_TEST_UNSUPPORTED;
  int32_t RebuildIndex(const std::string&, const std::string&, const std::string&, int32_t,
                       TvxAbstractTaskInfo*&) override VX_TEST_UNSUPPORTED;
  int32_t RestructureTable(const std::string&, const std::string&, TvxDataDictionary*, TvxBaseTableMapperDescriptor*,
                           TvxAbstractTaskInfo*&) override VX_TEST_UNSUPPORTED;
  int32_t AddIndex(const std::string&, const std::string&, TvxIndexDescriptor*, bool) override VX_TEST_UNSUPPORTED;
  int32_t DropIndex(const std::string&, const std::string&, const std::string&, int32_t) override VX_TEST_UNSUPPORTED;
  int32_t RenameTable(const std::string&, const std::string&, const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t RecoverTable(const std::string&, const std::string&, TvxAbstractTaskInfo*&) override VX_TEST_UNSUPPORTED;
  int32_t DeleteTable(const std::string&, const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t EmptyTable(const std::string&, const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t ChangeTablePassword(const std::string&, const std::string&, const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t TableExists(const std::string&, const std::string&, bool&, bool) override VX_TEST_UNSUPPORTED;
  int32_t GetDataDictionary(const std::string&, const std::string&, TvxDataDictionary*) override VX_TEST_UNSUPPORTED;
  int32_t GetTableNames(vxos::TStringList&) override VX_TEST_UNSUPPORTED;
  int32_t GetAutoIncValue(const std::string&, const std::string&, uint32_t&) override VX_TEST_UNSUPPORTED;
  int32_t GetChangedTables(vxos::TStringList&) override VX_TEST_UNSUPPORTED;
  int32_t OpenTable(TvxAbstractCursor*& cursor, const std::string&, const std::string&, TvxServerOpenMode,
                    TvxServerShareMode, uint32_t timeout, bool) override {
    cursor = nullptr;
    try {
      cursor = vxNewServerObject<TvxTestCursor>(this, timeout);
      return 0;
    } catch (...) {
      return ConvertCurrentException();
    }
  }
  int32_t StatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout) override {
    statement = nullptr;
    try {
      statement = vxNewServerObject<TvxTestStatement>(this, timeout);
      return 0;
    } catch (...) {
      return ConvertCurrentException();
    }
  }
  int32_t ExecDirect(uint32_t, TvxPrepareMode, const std::u16string&, TvxStream*, TvxSqlParamList&, TvxStream*,
                     TvxAbstractCursor*&, TvxServerOpenMode, TvxStream*, TvxStream*,
                     uint8_t&) override VX_TEST_UNSUPPORTED;
  int32_t GetFreeSpace(int64_t&) override VX_TEST_UNSUPPORTED;
  int32_t GetPath(std::string&) override VX_TEST_UNSUPPORTED;
};

class TvxTestTask : public TvxAbstractTaskInfo {
  VX_CLASS_INFO(TvxTestTask, TvxAbstractTaskInfo)
 public:
  using TvxAbstractTaskInfo::TvxAbstractTaskInfo;
  int32_t GetStatus(bool& finished, TvxTaskStatus& status) override {
    finished = Cancels > 0;
    status = TvxTaskStatus{};
    status.Finished = finished;
    return 0;
  }
  int32_t Cancel() override {
    ++Cancels;
    return 0;
  }
  int Cancels = 0;
};

class TvxTestSession : public TvxAbstractSession {
  VX_CLASS_INFO(TvxTestSession, TvxAbstractSession)
 public:
  using TvxAbstractSession::TvxAbstractSession;

  int32_t AliasAdd(const std::string&, const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t AliasDelete(const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t AliasModify(const std::string&, const std::string&, const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t GetAliasNames(TvxAliasList&) override VX_TEST_UNSUPPORTED;
  int32_t AliasGetPath(const std::string&, std::string&) override { return vxec::UnknownDatabase; }
  int32_t PasswordAdd(const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t PasswordRemove(const std::string&) override VX_TEST_UNSUPPORTED;
  int32_t PasswordRemoveAll() override VX_TEST_UNSUPPORTED;
  int32_t CloseInactiveFolders() override VX_TEST_UNSUPPORTED;
  int32_t CloseInactiveTables() override VX_TEST_UNSUPPORTED;
  int32_t DatabaseOpen(TvxAbstractDatabase*& database, const std::string&, const std::string&,
                       TvxAbstractTransContext* transContext, TvxServerOpenMode, TvxServerShareMode,
                       uint32_t timeout) override {
    database = nullptr;
    try {
      database = vxNewServerObject<TvxTestDatabase>(this, transContext, timeout);
      return 0;
    } catch (...) {
      return ConvertCurrentException();
    }
  }
  int32_t TransContextCreate(TvxAbstractTransContext*& transContext, uint32_t timeout) override {
    transContext = nullptr;
    ++TransContextsCreated;
    if (RefuseTransContexts) return vxec::InvalidHandle;
    try {
      transContext = vxNewServerObject<TvxTestTransContext>(this, timeout);
      return 0;
    } catch (...) {
      return ConvertCurrentException();
    }
  }
  int32_t GetRegisteredClassNames(const std::string&, vxos::TStringList&) override VX_TEST_UNSUPPORTED;

  int TransContextsCreated = 0;
  bool RefuseTransContexts = false;
};

class TvxTestServerEngine : public TvxBaseServerEngine {
  VX_CLASS_INFO(TvxTestServerEngine, TvxBaseServerEngine)
 public:
  using TvxBaseServerEngine::TvxBaseServerEngine;

  TvxExceptionClassRef bseExceptionClass() const override { return vxRaiseCodeAs<EvxServerException>; }
  int32_t GetServerGuid(TvxGuid& guid) override {
    guid = TvxGuid{};
    return 0;
  }
  int32_t SessionOpenEx(TvxAbstractSession*& session, const std::string& userName, const std::string& password,
                        const std::string& connectedFrom, uint32_t timeout, int32_t clientVersion) override {
    session = nullptr;
    LastClientVersion = clientVersion;
    try {
      session = vxNewServerObject<TvxTestSession>(this, timeout, userName, password, connectedFrom);
      return 0;
    } catch (...) {
      return vxConvertCurrentException();
    }
  }

  int32_t LastClientVersion = 0;
};

#undef VX_TEST_UNSUPPORTED
