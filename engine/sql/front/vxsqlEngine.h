// The SQL engine component that a local server engine keeps attached, and
// its statement: the entry of SQL requests into the front end (prepare text
// or a stored procedure, take parameter values, execute into a reply stream,
// hand output parameters back), the list of live statements and the
// settings of the statement log.
//
// Invariants:
//  Q1. The engine's padlock guards the statement list and the log objects;
//      statement work itself never holds it.
//  Q2. A statement owns at most one of block and procedure; its token list
//      lives exactly as long as the block whose nodes point into it (the
//      block is freed first).
//  Q3. No exception leaves Prepare, Execute, SetParams or GetParams: each is
//      converted to an engine error code at the statement.
//  Q4. A failed execute leaves a reply holding only the error text; a
//      failed prepare appends the message after what the reply held.
//  Q5. A prepared block run again reads its queries anew: before every run
//      after the first, each statement holding a query of its own (a
//      sub-query, the source of an INSERT, a derived table, the operands of
//      a set operation) is reset, so that it binds and evaluates with this
//      run's parameters and rows, never with what an earlier run read.
//      A lone SELECT whose tables were let go at the end of the run before
//      (Q6) keeps its binding and plan instead when each table's
//      definition is still the one it was bound to; else it is reset too.
//  Q6. A run that hands out no live result leaves none of its queries'
//      tables open: each statement holding a query (or a data change
//      holding none) lets its tables' cursors go and keeps its binding (a
//      lone SELECT over tables of the database, a data change as its D6
//      allows) or is reset, so other sessions and engines may take the
//      tables exclusively, change or drop them between runs. After the
//      block's first run every holder is reset: a kept binding serves from
//      the second run on.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllSync.h"
#include "vxsqlBaseScript.h"
#include "vxsqlPSMDictionary.h"
#include "vxsrServerDatabase.h"
#include "vxsrSqlEngineBase.h"

class TTokenList;
class TvxSqlStatement;
class TvxsdCursorWrapper;
class TvxServerSession;
class TvxSqlDatabaseProxy;
class TvxTypedVariantList;

class TvxSqlEngine : public TvxBaseSqlEngine {
  VX_CLASS_INFO(TvxSqlEngine, TvxBaseSqlEngine)
 public:
  explicit TvxSqlEngine(TvxComponentRoot* owner = nullptr);
  ~TvxSqlEngine() override;

  // Frees the log cursor wrapper, then the log database, then the log session.
  virtual void seReleaseLog();
  void ReleaseStatementLogs() override { seReleaseLog(); }
  // A new statement of `database` (a TvxServerDatabase), linked into the list.
  TvxAbstractStatement* StatementAlloc(TvxAbstractDatabase* database) override;

  void GetConfigSettings(TvxBaseSettings& settings) const override;
  void LoadConfig(TvxBaseComponentConfiguration& config) override;
  void SaveConfig(TvxBaseComponentConfiguration& config) const override;

  TvxSqlPSMDictionaryMode GetDictionaryMode() const { return dictionaryMode_; }
  // The engine must be inactive.
  void SetDictionaryMode(TvxSqlPSMDictionaryMode mode);
  uint32_t GetFormatLocale() const { return formatLocale_; }
  int32_t StatementCount() const;

  bool StmtLogging = false;
  std::string StmtLogTableName = "QueryLog";
  std::string StmtLogPathName;

  // ---- the statement log (vxsqlEngineLog) ----
  // The bookmark of the new log row, empty when no row could be written.
  std::vector<uint8_t> seLogStart(TvxSqlStatement* statement);
  void seLogFinish(std::vector<uint8_t>& bookmark, const std::string& errorText, int32_t errorCode);

 protected:
  void scStopping() override;

 private:
  friend class TvxSqlStatement;
  void ssLink(TvxSqlStatement* statement);
  void ssUnlink(TvxSqlStatement* statement);

  TvxPadlock padlock_{true};  // Q1
  TvxSqlStatement* oldest_ = nullptr;
  TvxSqlStatement* newest_ = nullptr;
  TvxSqlPSMDictionaryMode dictionaryMode_ = dmPersistant;
  uint32_t formatLocale_ = 2048;

  TvxServerSession* logSession_ = nullptr;           // owned
  TvxAbstractDatabase* logDatabase_ = nullptr;       // owned
  std::unique_ptr<TvxsdCursorWrapper> logCursor_;
  int32_t logBookmarkSize_ = 0;
};

class TvxSqlStatement : public TvxServerStatement, public IvxSqlOptionOwners {
  VX_CLASS_INFO(TvxSqlStatement, TvxServerStatement)
 public:
  TvxSqlStatement(TvxSqlEngine* engine, TvxServerDatabase* database, uint32_t timeout);

  int32_t ssPrepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) override;
  int32_t ssExecute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) override;
  int32_t ssSetParams(const TvxSqlParam* params, int32_t count) override;
  int32_t ssGetParams(TvxSqlParamList& params, TvxStream* stream) override;
  void Shutdown() override;

  // IvxSqlOptionOwners
  TvxExtendableServerObject* GetStatementObject() override { return this; }
  TvxExtendableServerObject* GetDatabaseObject() override;
  TvxExtendableServerObject* GetTransContextObject() override;
  TvxExtendableServerObject* GetSessionObject() override;

  TvxSqlBlock* GetBlock() const { return block_.get(); }
  // The text of the last prepare whose text parsed.
  const std::u16string& GetQueryText() const { return queryIsPrepared_ ? preparedText_ : queryText_; }
  TvxServerDatabase* GetServerDatabase() const;
  TvxSqlDatabaseProxy* ssGetDatabaseProxy();

 protected:
  ~TvxSqlStatement() override;

 private:
  friend class TvxSqlEngine;
  void ssPrepareSql(const std::u16string& text);
  void ssPrepareProcedure(const std::u16string& name);
  void ssBind();
  void ssFreePrepared();
  void ssCollectVariables();
  void ssFindQueryHolders();
  // Q5: `live` asks for a live result, which a kept binding cannot give.
  void ssResetHeldQueries(bool live);
  // Q6: after a run; `ok` false after a failed run (every holder is reset).
  void ssReleaseHeldTables(bool ok);
  void ssWriteSuccess(TvxStream* reply, TvxAbstractCursor* cursor, uint8_t live, int32_t rowsRead,
                      int32_t rowsAffected);

  TvxSqlEngine* engine_;
  TvxSqlStatement* older_ = nullptr;
  TvxSqlStatement* newer_ = nullptr;
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TvxSqlBlock> block_;  // Q2: freed before tokens_
  std::u16string queryText_;
  std::unique_ptr<TvxSqlRootNode> procedure_;
  TvxIntfPtr<TvxTypedVariantList> procedureParams_;
  TvxSqlDatabaseProxy* proxy_ = nullptr;
  std::u16string preparedText_;
  bool queryIsPrepared_ = false;  // the query text is preparedText_, else queryText_
  std::vector<TvxSqlContext::TVariable> variables_;
  bool variablesBuilt_ = false;
  bool blockRan_ = false;  // Q5: the prepared block has been run
  uint32_t runs_ = 0;      // Q6: runs of the prepared block (the first keeps no binding)
  TvxSqlNodeVector<TvxSqlRootNode*> queryHolders_;  // Q5: its statements that hold a query of their own
  TvxSqlNodeVector<TvxSqlRootNode*> changeHolders_;  // Q6: its data changes that hold no query
  bool queryHoldersKnown_ = false;
  // The priority reduction time-out, asked on every run.
  TKeptOption priorityReduction_;
};

// Unit start and end of vxsqlEngine: the component class and the
// dictionary's filter and CHECK statement classes, and the condition parser
// of the node base.
void vxSqlEngineStartup();
void vxSqlEngineShutdown();
