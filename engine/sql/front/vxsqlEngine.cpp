// The SQL engine component and its statement: prepare, parameters, execute
// with the reply stream, output parameters, and the unit's start-up.
#include "vxsqlEngine.h"

#include <charconv>
#include <cstring>

#include "vxSQLGrammar.h"
#include "vxSQLParse.h"
#include "vxSQLParserBase.h"
#include "vxllExceptions.h"
#include "vxllFiler.h"
#include "vxllFormat.h"
#include "vxllFormatSettings.h"
#include "vxllBytes.h"
#include "vxllObjectAs.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsdNativeVariantConverter.h"
#include "vxsqlDataManip.h"
#include "vxsqlEngineFilter.h"
#include "vxsqlFunctionOrganizer.h"
#include "vxsqlPSM.h"
#include "vxsqlProxies.h"
#include "vxsqlTableExp.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerSession.h"
#include "vxsrServerTableCursor.h"
#include "vxsrSystemStorage.h"
#include "vxsrTimeoutHandling.h"

namespace {

constexpr uint8_t kActionPrepare = 36;
constexpr uint8_t kActionExecute = 37;
constexpr uint8_t kActionSetParams = 38;
constexpr uint8_t kActionGetParams = 39;

double Now() { return TvxStateComponent::vxNowHook(); }

void PutI32(TvxStream* s, int32_t v) {
  uint8_t b[4];
  vxll::PutU32(b, static_cast<uint32_t>(v));
  s->WriteBuffer(b, 4);
}

void PutText(TvxStream* s, const std::string& text) {
  PutI32(s, static_cast<int32_t>(text.size()));
  if (!text.empty()) s->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

// The message of the exception in flight (without the engine's prefix and suffix).
std::string CurrentMessage() {
  try {
    throw;
  } catch (const EvxBaseException& e) {
    return e.GetErrorText();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string();
  }
}

// Statement errors without an engine code (parser and node messages) are
// reported as 15521 with their own text as the thread's pending error.
int32_t ConvertStatementException(TvxSqlStatement* statement) {
  try {
    throw;
  } catch (const EvxBaseException& e) {
    if (e.GetErrorCode() == 0) return EvxBaseException::SetPendingError(vxec::UnexpectedException, e.GetErrorText());
  } catch (...) {
  }
  return statement->ConvertCurrentException();
}

// Suspends the thread's time-outs for a scope.
struct TSuspendTimeouts {
  TSuspendTimeouts() { vxSuspendTimeouts(); }
  ~TSuspendTimeouts() { vxResumeTimeouts(); }
};

}  // namespace

// ---- the engine ---------------------------------------------------------------------------

TvxSqlEngine::TvxSqlEngine(TvxComponentRoot* owner) : TvxBaseSqlEngine(owner) {}

TvxSqlEngine::~TvxSqlEngine() {
  try {
    Close();
  } catch (...) {
  }
  seReleaseLog();
  // Statements that outlived a closed engine lose their link to it.
  TvxPadlockGuard guard(padlock_);
  for (TvxSqlStatement* s = oldest_; s; s = s->newer_) s->engine_ = nullptr;
  oldest_ = newest_ = nullptr;
}

TvxAbstractStatement* TvxSqlEngine::StatementAlloc(TvxAbstractDatabase* database) {
  auto* db = vxObjectAs<TvxServerDatabase>(database);
  if (!db) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return vxNewServerObject<TvxSqlStatement>(this, db, 0u);
}

void TvxSqlEngine::ssLink(TvxSqlStatement* statement) {
  TvxPadlockGuard guard(padlock_);  // Q1
  statement->older_ = newest_;
  statement->newer_ = nullptr;
  if (newest_) newest_->newer_ = statement;
  newest_ = statement;
  if (!oldest_) oldest_ = statement;
}

void TvxSqlEngine::ssUnlink(TvxSqlStatement* statement) {
  TvxPadlockGuard guard(padlock_);  // Q1
  if (statement->older_) statement->older_->newer_ = statement->newer_;
  if (statement->newer_) statement->newer_->older_ = statement->older_;
  if (oldest_ == statement) oldest_ = statement->newer_;
  if (newest_ == statement) newest_ = statement->older_;
  statement->older_ = statement->newer_ = nullptr;
}

int32_t TvxSqlEngine::StatementCount() const {
  TvxPadlockGuard guard(const_cast<TvxPadlock&>(padlock_));
  int32_t n = 0;
  for (TvxSqlStatement* s = oldest_; s; s = s->newer_) ++n;
  return n;
}

void TvxSqlEngine::SetDictionaryMode(TvxSqlPSMDictionaryMode mode) {
  scCheckInactive();
  dictionaryMode_ = mode;
}

void TvxSqlEngine::GetConfigSettings(TvxBaseSettings& settings) const {
  TvxBaseSqlEngine::GetConfigSettings(settings);
  settings.Add("StmtLogTableName").DefaultValue = std::string("QueryLog");
  settings.Add("StmtLogPathName").DefaultValue = std::string();
  TvxBaseSetting& logging = settings.Add("StmtLogging");
  logging.Kind = 2;
  logging.DefaultValue = false;
}

void TvxSqlEngine::LoadConfig(TvxBaseComponentConfiguration& config) {
  TvxBaseSqlEngine::LoadConfig(config);
  const TvxConfigValue table = config.ReadValue("StmtLogTableName", StmtLogTableName);
  if (auto* v = std::get_if<std::string>(&table)) StmtLogTableName = *v;
  const TvxConfigValue path = config.ReadValue("StmtLogPathName", StmtLogPathName);
  if (auto* v = std::get_if<std::string>(&path)) StmtLogPathName = *v;
  const TvxConfigValue logging = config.ReadValue("StmtLogging", StmtLogging);
  if (auto* v = std::get_if<bool>(&logging)) StmtLogging = *v;
}

void TvxSqlEngine::SaveConfig(TvxBaseComponentConfiguration& config) const {
  TvxBaseSqlEngine::SaveConfig(config);
  config.WriteValue("StmtLogTableName", StmtLogTableName);
  config.WriteValue("StmtLogPathName", StmtLogPathName);
  config.WriteValue("StmtLogging", StmtLogging);
}

void TvxSqlEngine::scStopping() {
  seReleaseLog();
  TvxBaseSqlEngine::scStopping();
  // Statements live only while the engine is started; each unlinks itself.
  for (;;) {
    TvxSqlStatement* s;
    {
      TvxPadlockGuard guard(padlock_);  // Q1
      s = oldest_;
    }
    if (!s) break;
    s->Free();
    TvxPadlockGuard guard(padlock_);
    if (oldest_ == s) ssUnlink(s);  // a statement that failed to unlink is dropped from the list
  }
}

// ---- the statement ------------------------------------------------------------------------

TvxSqlStatement::TvxSqlStatement(TvxSqlEngine* engine, TvxServerDatabase* database, uint32_t timeout)
    : TvxServerStatement(database, timeout), engine_(engine) {
  engine_->ssLink(this);
}

TvxSqlStatement::~TvxSqlStatement() {
  if (engine_) engine_->ssUnlink(this);
  ssFreePrepared();
  procedureParams_ = nullptr;
  if (proxy_) {
    try {
      proxy_->ResetStatementState();
    } catch (...) {
    }
  }
}

void TvxSqlStatement::Shutdown() {
  TvxServerStatement::Shutdown();
  if (block_) block_->snChanged();
  if (procedure_) procedure_->snChanged();
}

TvxServerDatabase* TvxSqlStatement::GetServerDatabase() const {
  return static_cast<TvxServerDatabase*>(GetDatabase());
}

TvxExtendableServerObject* TvxSqlStatement::GetDatabaseObject() { return GetDatabase(); }

TvxExtendableServerObject* TvxSqlStatement::GetTransContextObject() {
  TvxAbstractDatabase* db = GetDatabase();
  return db ? db->GetParent() : nullptr;
}

TvxExtendableServerObject* TvxSqlStatement::GetSessionObject() { return GetSession(); }

TvxSqlDatabaseProxy* TvxSqlStatement::ssGetDatabaseProxy() {
  if (!proxy_) {
    const int32_t mode = engine_ ? engine_->GetDictionaryMode() : dmPersistant;
    const uint32_t locale = engine_ ? engine_->GetFormatLocale() : 2048;
    proxy_ = GetSqlDatabaseProxy(GetServerDatabase(), locale, mode);
  }
  return proxy_;
}

void TvxSqlStatement::ssFreePrepared() {
  // Q2: the block goes before the tokens its nodes point into.
  block_.reset();
  tokens_.reset();
  procedure_.reset();
  variables_.clear();
  variablesBuilt_ = false;
  blockRan_ = false;
  runs_ = 0;
  queryHolders_.clear();
  changeHolders_.clear();
  queryHoldersKnown_ = false;
}

void TvxSqlStatement::ssPrepareSql(const std::u16string& text) {
  ssFreePrepared();
  // The tokens point into the prepared text, which stays until the next
  // prepare. The query text is the text of the last prepare that parsed:
  // the prepared text itself once parsed, kept in queryText_ while the
  // next text is being parsed (one copy of the text, not two).
  if (queryIsPrepared_) {
    queryText_.swap(preparedText_);
    queryIsPrepared_ = false;
  }
  preparedText_ = text;
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(preparedText_, tokens, true);  // simplified below
  queryIsPrepared_ = true;
  block->Statement = this;
  block->SimplifyDatabase = ssGetDatabaseProxy();
  // A block's pass simplifies each statement until it no longer changes, so
  // a pass over a lone statement after one that changed it finds nothing;
  // it is made only for the verbose log, which shows it.
  while (block->Simplify() && (block->Count() > 1 || block->Verbose)) {
  }
  tokens_ = std::move(tokens);
  block_ = std::move(block);
}

void TvxSqlStatement::ssPrepareProcedure(const std::u16string& name) {
  TvxSqlDatabaseProxy* proxy = ssGetDatabaseProxy();
  ssFreePrepared();
  procedureParams_ = nullptr;
  TvxBaseResolverHub* hub = vxSqlResolverHubFor(proxy);
  TvxBaseSqlFunctionResolver* resolver = nullptr;
  // A stored procedure comes as a node tree of its own, which the statement
  // keeps; anything else found under the name is given back to whoever
  // handed it out (a built-in function node is shared and never freed, R2).
  TvxSqlRootNode* node = hub ? hub->FindFunction(name, resolver) : nullptr;
  auto* procedure = dynamic_cast<TvxSqlCREATEPROC*>(node);
  if (!procedure) {
    if (auto* function = dynamic_cast<TvxSqlAbstractFunc*>(node))
      function->safRelease();
    else
      delete node;
    throw EvxBaseException::CreateMsg("Invalid class typecast");
  }
  procedure_.reset(procedure);
  procedureParams_ = TvxIntfPtr<TvxTypedVariantList>(new TvxTypedVariantList(procedure->ParamCount()));
}

void TvxSqlStatement::ssBind() {
  if (block_) {
    auto* session = vxObjectAs<TvxServerSession>(GetSession());
    block_->Prepare(ssGetDatabaseProxy(), session ? session->ssGetDefaultLocale() : nullptr);
  } else if (auto* procedure = static_cast<TvxSqlCREATEPROC*>(procedure_.get())) {
    procedure->BindDatabase(ssGetDatabaseProxy());
  }
}

int32_t TvxSqlStatement::ssPrepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) {
  TSuspendTimeouts suspended;
  // The notification carries a copy of the text: made only when an
  // extender may hear it (none was ever attached otherwise).
  const auto notify = [&](bool before) {
    if (!esoMayHaveExtenders()) return 0;
    return esoNotifyExtenders(kActionPrepare, before,
                              {static_cast<int32_t>(mode), sql, static_cast<TvxObject*>(reply)});
  };
  int32_t r = notify(true);
  if (r != 0) return r;
  try {
    ssGetDatabaseProxy();
    if (mode == TvxPrepareMode::Sql)
      ssPrepareSql(sql);
    else if (mode == TvxPrepareMode::Procedure)
      ssPrepareProcedure(sql);
    ssBind();
  } catch (...) {
    const std::string message = CurrentMessage();
    r = ConvertStatementException(this);  // Q3
    if (reply) {
      try {
        PutText(reply, message);  // Q4: after what is there
      } catch (...) {
      }
    }
    return r;
  }
  notify(false);
  return 0;
}

void TvxSqlStatement::ssCollectVariables() {
  if (variablesBuilt_) return;
  variablesBuilt_ = true;
  variables_.clear();
  if (!block_) return;
  // Only DECLARE statements declare variables, and the builder makes them
  // from the word DECLARE alone: a text without that word declares none,
  // and its tree is not walked.
  static const int32_t declareCode = vxSqlTokenCodeOf(u"DECLARE");
  bool declares = !tokens_ || declareCode < 0;
  for (int32_t i = 0; !declares && i < tokens_->Count(); ++i) declares = tokens_->TokenCode(i) == declareCode;
  if (!declares) return;
  block_->EnumNodes(
      [this](void*, TvxSqlNode* node, void*) {
        // Asked of every node: the class record answers without a cast.
        if (!node->InheritsFrom(TvxSqlDECLAREStatement::ClassInfo())) return;
        auto* declare = static_cast<TvxSqlDECLAREStatement*>(node);
        for (int32_t i = 0; i < declare->VariableCount(); ++i)
          variables_.emplace_back(declare->GetVariable(i)->Name, declare->GetVariable(i));
      },
      nullptr, nullptr, true);
}

namespace {

// Q6: a data change holding no query keeps its binding with its table let
// go (D6). Asked on every run: the class records answer without a cast.
bool DetachChange(TvxSqlRootNode* statement) {
  if (statement->InheritsFrom(TvxSqlDELETE::ClassInfo())) return static_cast<TvxSqlDELETE*>(statement)->sdDetachTable();
  if (statement->InheritsFrom(TvxSqlINSERT::ClassInfo())) return static_cast<TvxSqlINSERT*>(statement)->siDetachTable();
  return false;
}

// Q5: false when the statement must be reset before it runs again.
bool ReattachChange(TvxSqlRootNode* statement) {
  if (statement->InheritsFrom(TvxSqlDELETE::ClassInfo())) {
    auto* change = static_cast<TvxSqlDELETE*>(statement);
    return change->sdTableDetached() && change->sdReattachTable();
  }
  if (statement->InheritsFrom(TvxSqlINSERT::ClassInfo())) {
    auto* insert = static_cast<TvxSqlINSERT*>(statement);
    return insert->siTableDetached() && insert->siReattachTable();
  }
  return false;
}

}  // namespace

void TvxSqlStatement::ssFindQueryHolders() {
  // Q5: a query below a statement keeps its result (and the sub-queries and
  // derived tables theirs) for reuse within one run; a data change without
  // one (an INSERT of VALUES rows, an UPDATE by key) keeps its binding with
  // its table let go between runs (Q6). Which statements hold what is found
  // once per prepared block.
  if (queryHoldersKnown_) return;
  queryHolders_.clear();
  changeHolders_.clear();
  for (int32_t i = 0; i < block_->Count(); ++i) {
    TvxSqlRootNode* statement = block_->Item(i);
    // A query of the non-join form holds the SELECT of its first term,
    // which the walk would find among its nodes; others are walked.
    auto* query = vxObjectAs<TvxSqlTableExp>(statement);
    bool holdsQuery = query && query->NonJoin && query->NonJoin->Term && query->NonJoin->Term->First &&
                      vxSqlNodeIs(query->NonJoin->Term->First->Select.get(), vxSqlClassRefs.Select);
    if (!holdsQuery)
      statement->EnumNodes(
          [&](void*, TvxSqlNode* node, void*) {
            if (node != statement && vxSqlNodeIs(node, vxSqlClassRefs.Select)) holdsQuery = true;
          },
          nullptr, nullptr, true);
    if (holdsQuery)
      queryHolders_.push_back(statement);
    else if (dynamic_cast<TvxSqlDELETE*>(statement) || dynamic_cast<TvxSqlINSERT*>(statement))
      changeHolders_.push_back(statement);
  }
  queryHoldersKnown_ = true;
}

void TvxSqlStatement::ssResetHeldQueries(bool live) {
  ssFindQueryHolders();
  for (TvxSqlRootNode* statement : queryHolders_) {
    // Q5: a kept binding serves only over the definitions it was made for.
    auto* query = vxObjectAs<TvxSqlTableExp>(statement);
    if (query && !live && query->steTablesDetached() && query->steReattachTables()) continue;
    statement->Reset();
  }
  for (TvxSqlRootNode* statement : changeHolders_)
    if (!ReattachChange(statement)) statement->Reset();
}

void TvxSqlStatement::ssReleaseHeldTables(bool ok) {
  ssFindQueryHolders();
  // Q6: the first run of a prepared block lets its holders go without
  // keeping their bindings: most statements are freed after one run, and
  // the tests a kept binding needs would be spent for nothing. A block run
  // again binds once more, and keeps that binding from then on.
  const bool keep = ok && runs_ > 1;
  for (TvxSqlRootNode* statement : queryHolders_) {
    auto* query = vxObjectAs<TvxSqlTableExp>(statement);
    if (keep && query && query->steDetachTables()) continue;  // Q6
    try {
      statement->Reset();
    } catch (...) {
      // Q6: the next run resets it again before it binds.
      if (ok) throw;
    }
  }
  for (TvxSqlRootNode* statement : changeHolders_) {
    if (keep && DetachChange(statement)) continue;  // Q6
    try {
      statement->Reset();
    } catch (...) {
      if (ok) throw;
    }
  }
}

void TvxSqlStatement::ssWriteSuccess(TvxStream* reply, TvxAbstractCursor* cursor, uint8_t live, int32_t rowsRead,
                                     int32_t rowsAffected) {
  reply->SetPosition(0);
  reply->SetSize(0);
  int32_t resume = 0;
  if (cursor) {
    cursor->SetToBegin();
    // (The class records answer for the result's cursor class, a
    // descendant, without a run-time type search.)
    if (!live && cursor->InheritsFrom(TvxServerBaseCursor::ClassInfo()))
      static_cast<TvxServerBaseCursor*>(cursor)->sbcSetReadOnly();
    PutI32(reply, static_cast<int32_t>(reinterpret_cast<uintptr_t>(cursor) & 0xFFFFFFFFu));
    TvxDataDictionary* dict = cursor->GetDataDictionary();
    if (dict) vxWriteDictionaryToStream(*dict, reply, GetSession() ? GetSession()->GetClientVersion() : 0);
    resume = reply->GetPosition();
    const uint8_t l = live ? 1 : 0;
    reply->WriteBuffer(&l, 1);
    if (GetSession() && GetSession()->GetClientVersion() >= 20000) {
      int32_t index = -1;
      if (cursor->GetIndexID(index) != 0) index = -1;
      PutI32(reply, index);
    }
  }
  std::vector<std::string>* log = block_ ? block_->Log.get() : nullptr;
  const int32_t lines = log ? static_cast<int32_t>(log->size()) : 0;
  if (cursor) {
    PutI32(reply, rowsAffected);
    PutI32(reply, lines);
  } else {
    // (Every run of a data change answers this: the four numbers in one write.)
    uint8_t head[16];
    vxll::PutU32(head, 0);
    vxll::PutU32(head + 4, static_cast<uint32_t>(rowsRead));
    vxll::PutU32(head + 8, static_cast<uint32_t>(rowsAffected));
    vxll::PutU32(head + 12, static_cast<uint32_t>(lines));
    resume = reply->GetPosition() + 4;
    reply->WriteBuffer(head, 16);
  }
  if (log) {
    for (const std::string& line : *log) PutText(reply, line);
    log->clear();
  }
  reply->SetPosition(resume);
}

int32_t TvxSqlStatement::ssExecute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) {
  std::vector<uint8_t> bookmark;
  const bool logging = engine_ && engine_->StmtLogging;
  if (logging) bookmark = engine_->seLogStart(this);
  // (Every run asks: the arguments are built only where an extender may
  // hear them; without one the notification answers 0.)
  int32_t r = 0;
  if (esoMayHaveExtenders())
    r = esoNotifyExtenders(kActionExecute, true,
                           {static_cast<const void*>(&cursor), static_cast<int32_t>(openMode),
                            static_cast<TvxObject*>(reply)});
  if (r != 0) return r;
  std::string errorText;
  {
    TSuspendTimeouts suspended;
    int64_t delay = 0;
    // Asked on every run: the name is made once (longer than a string
    // holds in place, it would take memory each time).
    static const std::string kPriorityReduction = "PRIORITY_REDUCTION_TIMEOUT";
    if (esoOptionGetKept(kPriorityReduction, priorityReduction_) == 0) {
      try {
        delay = std::stoll(priorityReduction_.Value);
      } catch (...) {
        delay = 0;
      }
    }
    vxPriorityBoostEnter(static_cast<uint32_t>(delay < 0 ? 0 : delay), -2);
    bool failed = false;
    try {
      if (!block_ && !procedure_) {
        r = vxec::NotApplicable;
      } else {
        cursor = nullptr;
        auto* session = vxObjectAs<TvxServerSession>(GetSession());
        ssCollectVariables();
        // The clock is read where something reads the time before the
        // block's first statement, which takes the time it starts at: a
        // routine, or the initial values of the variables.
        TvxSqlContext context(session ? session->ssGetDefaultLocale() : nullptr,
                              procedure_ || !variables_.empty() ? Now() : 0.0);
        if (!variables_.empty()) context.DeclareVariables(variables_);
        uint8_t live = openMode == TvxServerOpenMode::ReadWrite ? 1 : 0;
        int32_t rowsRead = 0, rowsAffected = 0;
        try {
          if (procedure_) {
            auto* procedure = static_cast<TvxSqlCREATEPROC*>(procedure_.get());
            procedure->Reset();
            r = procedure->ExecuteCall(&context, procedureParams_.get(), live, cursor, rowsRead, rowsAffected);
          } else {
            // Q5, Q6: the holders are found before anything changes: finding
            // them may ask for memory, which must not fail after the changes.
            ssFindQueryHolders();
            if (blockRan_) ssResetHeldQueries(live != 0);  // Q5
            blockRan_ = true;
            ++runs_;
            try {
              r = block_->Execute(&context, live, cursor, rowsAffected, rowsRead);
            } catch (...) {
              ssReleaseHeldTables(false);  // Q6
              throw;
            }
            // Q6: a live result reads through its query's tables.
            if (r != 0 || !(live && cursor)) ssReleaseHeldTables(r == 0);
          }
        } catch (...) {
          const int32_t code = vxConvertException(std::current_exception());
          if (engine_) {
            const std::string line =
                procedure_ ? "Store procedure that failed:\r\n" + static_cast<TvxSqlCREATEPROC*>(procedure_.get())->GetName()
                           : "Query that failed:\r\n" + vxWideStringToString(GetQueryText());
            engine_->lcLogLines({line}, code, vxlpDefault, vxlcDefault, Now(), vxlThreadUnknown);
          }
          throw;
        }
        // A result made inside a transaction is its reader's, whatever the
        // transaction does next: a rollback does not take its rows back.
        if (r == 0 && cursor) cursor = TvxServerTableCursor::DetachTemporary(cursor);
        if (r == 0 && reply) ssWriteSuccess(reply, cursor, live, rowsRead, rowsAffected);
      }
    } catch (...) {
      failed = true;
      const std::string message = CurrentMessage();
      r = ConvertStatementException(this);  // Q3
      errorText = EvxBaseException::GetPendingError().second;
      if (errorText.empty()) errorText = message;
    }
    if (r != 0 && !failed) {
      errorText = EvxBaseException::GetPendingError().second;
      if (errorText.empty()) errorText = vxErrorCodeMessage(r);
    }
    if (r != 0) {
      if (cursor) {
        TvxAbstractServerObject::Free(cursor);
        cursor = nullptr;
      }
      if (block_ && block_->Log && !block_->Log->empty()) {
        std::string comma;
        for (const std::string& line : *block_->Log) {
          if (!comma.empty()) comma += ",";
          comma += line.find_first_of(" ,\"") == std::string::npos ? line : "\"" + line + "\"";
        }
        errorText += vxEncodeExceptionProperty("SqlLog", comma);
      }
      if (reply) {
        try {
          reply->SetPosition(0);
          reply->SetSize(0);
          PutText(reply, errorText);  // Q4
        } catch (...) {
        }
      }
    }
    vxPriorityBoostLeave();
  }
  if (r == 0 && esoMayHaveExtenders())
    esoNotifyExtenders(kActionExecute, false,
                       {static_cast<const void*>(&cursor), static_cast<int32_t>(openMode),
                        static_cast<TvxObject*>(reply)});
  if (logging && engine_) engine_->seLogFinish(bookmark, r == 0 ? std::string() : errorText, r);
  return r;
}

int32_t TvxSqlStatement::ssSetParams(const TvxSqlParam* params, int32_t count) {
  // (As a run: the arguments only where an extender may hear them.)
  int32_t r = 0;
  if (esoMayHaveExtenders())
    r = esoNotifyExtenders(kActionSetParams, true, {static_cast<const void*>(params), static_cast<TvxObject*>(nullptr)});
  if (r != 0) return r;
  try {
    if (count < 0 || (count > 0 && !params)) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
    auto* list = const_cast<TvxSqlParam*>(params);
    for (int32_t i = 0; i < count; ++i) {
      TvxSqlParam& p = list[i];
      TvxVariant value = TvxVariant::Null();
      if ((p.ParamType == 0 || p.ParamType == 1 || p.ParamType == 3) && !p.Value.empty())
        vxFieldToVariant(p.DataType, 65001, static_cast<int>(p.Value.size()), p.Value.data(), 0, value);
      if (procedure_) {
        if (procedureParams_ && i < procedureParams_->Count()) procedureParams_->SetValue(i, value, nullptr);
      } else if (block_) {
        if (p.Name.empty()) {  // ":" and the parameter's number, made in place
          char name[16] = {':'};
          p.Name.assign(name, std::to_chars(name + 1, name + sizeof name, i + 1).ptr);
        }
        block_->SetParam(i, value, nullptr, p.DataType);
      }
    }
    if (block_) {
      for (TvxSqlRootNode* root : block_->GetChildRoots()) root->ReleaseResult();
    }
  } catch (...) {
    return ConvertStatementException(this);  // Q3
  }
  if (esoMayHaveExtenders())
    esoNotifyExtenders(kActionSetParams, false, {static_cast<const void*>(params), static_cast<TvxObject*>(nullptr)});
  return 0;
}

int32_t TvxSqlStatement::ssGetParams(TvxSqlParamList& params, TvxStream* stream) {
  int32_t r = esoNotifyExtenders(kActionGetParams, true, {static_cast<const void*>(&params), static_cast<TvxObject*>(stream)});
  if (r != 0) return r;
  try {
    const TvxFormatSettings& fs = vxThreadFormatSettings();
    for (std::size_t i = 0; i < params.size(); ++i) {
      TvxSqlParam& p = params[i];
      if (p.ParamType < 2 || p.ParamType > 4) continue;
      TvxVariant value = TvxVariant::Null();
      if (procedure_) {
        TvxLocaleDescriptor* locale = nullptr;
        if (procedureParams_ && static_cast<int32_t>(i) < procedureParams_->Count())
          procedureParams_->GetValueAndLocale(static_cast<int32_t>(i), locale, value);
      } else if (block_) {
        block_->GetParam(static_cast<int32_t>(i), value);
      }
      p.Value.clear();
      if (!value.IsNull()) vxVariantToBytesFmt(fs, p.DataType, 65001, p.Value, value, 0, 0);
    }
    if (stream) {
      TvxWriter writer(stream);
      writer.WriteInteger(static_cast<int32_t>(params.size()));
      for (const TvxSqlParam& p : params) {
        writer.WriteInteger(p.DataType);
        if (p.ParamType >= 2 && p.ParamType <= 4) {
          writer.WriteInteger(static_cast<int32_t>(p.Value.size()));
          if (!p.Value.empty()) {
            writer.WriteListBegin();
            writer.Write(p.Value.data(), static_cast<int32_t>(p.Value.size()));
            writer.WriteListEnd();
          }
        } else {
          writer.WriteInteger(0);
        }
      }
      writer.FlushBuffer();
    }
  } catch (...) {
    return ConvertStatementException(this);  // Q3
  }
  esoNotifyExtenders(kActionGetParams, false, {static_cast<const void*>(&params), static_cast<TvxObject*>(stream)});
  return 0;
}

// ---- unit start-up ------------------------------------------------------------------------

void vxSqlEngineStartup() {
  TvxRegisterableComponent::rcRegister<TvxSqlEngine>();
  vxSqlEngineFilterStartup();
}

void vxSqlEngineShutdown() {
  vxSqlEngineFilterShutdown();
  TvxRegisterableComponent::rcUnregister<TvxSqlEngine>();
}
