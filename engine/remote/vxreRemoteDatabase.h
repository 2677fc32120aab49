// Remote database and transaction context: the client-side counterparts of
// a server database (messages 0x2.. and 0x7..) and transaction context
// (0x9..). Table names are checked before anything is sent; operations that
// start a background task turn the task ID of the reply into a
// TvxRemoteTaskInfo of the session; OpenTable, StatementAlloc, Execute and
// ExecDirect turn theirs into remote cursors and statements.
#pragma once
#include "vxreRemoteServerEngine.h"

class TvxRemoteTransContext : public TvxAbstractTransContext {
  VX_CLASS_INFO(TvxRemoteTransContext, TvxAbstractTransContext)
 public:
  // `sendsFree`: made by TransContextCreate (true) or by DatabaseOpen for
  // its database (false: the server frees it with the database).
  TvxRemoteTransContext(TvxRemoteSession* session, uint32_t serverId, uint32_t timeout, bool sendsFree);

  int32_t GetThreadPriority() const override { return site_.Priority; }
  void SetThreadPriority(int32_t priority) override { site_.Priority = static_cast<int8_t>(priority); }
  int32_t OptionDelete(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetOwn(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionListOwn(vxos::TStringList& list) override;
  int32_t OptionListAll(vxos::TStringList& list) override;
  void SetTimeout(uint32_t milliseconds) override;
  int32_t StartTransaction(bool failSafe, bool flag) override;
  int32_t StartTransactionWith(bool failSafe, bool flag, std::span<TvxAbstractCursor* const> cursors) override;
  int32_t Commit() override;
  int32_t Rollback() override;
  int32_t TransactionCorrupt() override;
  int32_t GetTransactionLevel(int32_t& level) override;
  uint32_t GetServerID() const { return serverId_; }

 protected:
  void BeforeDestruction() override;

 private:
  int32_t rtcFixed(int32_t messageId, void* reply = nullptr, int32_t* length = nullptr);
  uint32_t serverId_;
  bool sendsFree_;
  TvxRemoteRequestSite site_;
};

class TvxRemoteDatabase : public TvxAbstractDatabase {
  VX_CLASS_INFO(TvxRemoteDatabase, TvxAbstractDatabase)
 public:
  // `owned`: a transaction context made for this database, freed with it.
  TvxRemoteDatabase(TvxRemoteSession* session, uint32_t serverId, TvxAbstractTransContext* transContext,
                    bool owned, uint32_t timeout);

  int32_t GetThreadPriority() const override { return site_.Priority; }
  void SetThreadPriority(int32_t priority) override { site_.Priority = static_cast<int8_t>(priority); }
  int32_t OptionDelete(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetOwn(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionListOwn(vxos::TStringList& list) override;
  int32_t OptionListAll(vxos::TStringList& list) override;
  void SetTimeout(uint32_t milliseconds) override;
  int32_t CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                      TvxDataDictionary* dictionary, TvxTableScope scope, bool allowDollar) override;
  int32_t PackTable(const std::string& tableName, const std::string& password, TvxAbstractTaskInfo*& task) override;
  int32_t CopyTable(const std::string& tableName, const std::string& password, TvxAbstractDatabase* destination,
                    TvxAbstractTaskInfo*& task) override;
  int32_t RebuildIndex(const std::string& tableName, const std::string& password, const std::string& indexName,
                       int32_t indexNumber, TvxAbstractTaskInfo*& task) override;
  int32_t RestructureTable(const std::string& tableName, const std::string& password,
                           TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* mapper,
                           TvxAbstractTaskInfo*& task) override;
  int32_t AddIndex(const std::string& tableName, const std::string& password, TvxIndexDescriptor* index,
                   bool makeDefault) override;
  int32_t DropIndex(const std::string& tableName, const std::string& password, const std::string& indexName,
                    int32_t indexNumber) override;
  int32_t RenameTable(const std::string& tableName, const std::string& newName, const std::string& password) override;
  int32_t RecoverTable(const std::string& tableName, const std::string& password, TvxAbstractTaskInfo*& task) override;
  int32_t DeleteTable(const std::string& tableName, const std::string& password) override;
  int32_t EmptyTable(const std::string& tableName, const std::string& password) override;
  int32_t ChangeTablePassword(const std::string& tableName, const std::string& oldPassword,
                              const std::string& newPassword) override;
  int32_t TableExists(const std::string& tableName, const std::string& password, bool& exists,
                      bool allowDollar) override;
  int32_t GetDataDictionary(const std::string& tableName, const std::string& password,
                            TvxDataDictionary* dictionary) override;
  int32_t GetTableNames(vxos::TStringList& list) override;
  int32_t GetAutoIncValue(const std::string& tableName, const std::string& password, uint32_t& value) override;
  int32_t GetChangedTables(vxos::TStringList& list) override;
  int32_t OpenTable(TvxAbstractCursor*& cursor, const std::string& tableName, const std::string& password,
                    TvxServerOpenMode openMode, TvxServerShareMode shareMode, uint32_t timeout,
                    bool allowDollar) override;
  int32_t StatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout) override;
  int32_t ExecDirect(uint32_t timeout, TvxPrepareMode mode, const std::u16string& sql, TvxStream* prepareReply,
                     TvxSqlParamList& params, TvxStream* setParamsReply, TvxAbstractCursor*& cursor,
                     TvxServerOpenMode openMode, TvxStream* reply, TvxStream* outputParams, uint8_t& stage) override;
  int32_t GetFreeSpace(int64_t& kilobytes) override;
  int32_t GetPath(std::string& path) override;
  uint32_t GetServerID() const { return serverId_; }

 protected:
  void BeforeDestruction() override;

 private:
  TvxRemoteSession* rdSession() const { return static_cast<TvxRemoteSession*>(GetSession()); }
  // A writer whose stream starts with the database ID.
  void rdBegin(TvxRequestWriter& w) { w.WriteInteger(static_cast<int32_t>(serverId_)); }
  // A fixed request of the database ID; type-0 reply.
  int32_t rdFixed(int32_t messageId, void** reply, int32_t* length);
  // Posts a writer request; when it succeeds, tells the extenders (after `action`).
  int32_t rdPostNotify(TvxRequestWriter& w, int32_t messageId, uint8_t action, TvxNotifyArgs args);
  // Sends a writer request whose reply is a 4-byte task ID and makes the task.
  int32_t rdTask(TvxRequestWriter& w, int32_t messageId, bool ownPriority, TvxAbstractTaskInfo*& task);
  uint32_t serverId_;
  TvxAbstractTransContext* owned_ = nullptr;
  TvxRemoteRequestSite site_;
};
