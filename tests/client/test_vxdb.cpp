// Client session, database, transaction context and cursor handle: on the
// local server engine (implicit databases, nested transactions through a
// shared transaction context, log-on retries through the console dialog,
// the state-parent chain up to the SQL engine), and on the stand-ins of the
// abstract engine (what reaches the server, the cursor handle over a
// stand-in engine cursor, defaults, time-outs, notifications, requests).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vxTestServerEngine.h"
#include "vxdb.h"
#include "vxdbStartup.h"
#include "vxosDiskSpace.h"
#include "vxpvHooks.h"
#include "vxpvPlatformImplementation.h"
#include "vxsdStartup.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"

namespace {

// ---- helpers ---------------------------------------------------------------------------------

struct TSessionRaised {
  bool Raised = false;
  bool IsDatabaseError = false;
  int32_t Code = 0;
  std::string Message;
};

TSessionRaised SessionCatch(const std::function<void()>& f) {
  TSessionRaised r;
  try {
    f();
  } catch (const EvxDatabaseError& e) {
    r = {true, true, e.GetErrorCode(), e.what()};
  } catch (const EvxBaseException& e) {
    r = {true, false, e.GetErrorCode(), e.what()};
  }
  return r;
}

class TTempDir {
 public:
  TTempDir() {
    std::string pattern = vxos::GetTempPath() + "vxdb.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A console answering from a script (nullopt: end of input).
class TScriptConsole : public IvxConsole {
 public:
  explicit TScriptConsole(std::vector<std::optional<std::string>> script) : script_(script.begin(), script.end()) {
    vxpvSetConsole(this);
  }
  ~TScriptConsole() override { vxpvSetConsole(nullptr); }
  std::optional<std::string> ReadLine(const std::string& prompt, bool) override {
    prompts.push_back(prompt);
    if (script_.empty()) return std::nullopt;
    auto line = script_.front();
    script_.pop_front();
    return line;
  }
  void WriteLine(const std::string&) override {}
  std::vector<std::string> prompts;

 private:
  std::deque<std::optional<std::string>> script_;
};

// Records the state changes of components into one log.
void Watch(TvxStateComponent* c, const std::string& name, std::vector<std::string>& log) {
  c->OnStateChanged = [&log, name](TvxStateComponent* s) { log.push_back(name + ":" + vxStateName(s->GetState())); };
}

// The SQL engine's place in the chain (its class is filled in by the SQL
// layer; a plain state component stands in).
class TSqlEngineDouble : public TvxStateComponent {
 public:
  using TvxStateComponent::TvxStateComponent;
};

// The local engine with secured log-on: the password "secret" is accepted.
class TSecureEngine : public TvxServerEngine {
 public:
  using TvxServerEngine::TvxServerEngine;
  int32_t SessionOpenEx(TvxAbstractSession*& session, const std::string& user, const std::string& password,
                        const std::string& from, uint32_t timeout, int32_t version) override {
    ++Opens;
    LastFrom = from;
    return TvxServerEngine::SessionOpenEx(session, user, password, from, timeout, version);
  }
  TvxServerSession* seCreateSession(const std::string& user, const std::string& password, const std::string& from,
                                    uint32_t timeout, int32_t version) override {
    TvxServerSession* s = TvxServerEngine::seCreateSession(user, password, from, timeout, version);
    s->SetAuthenticated(password == "secret");
    return s;
  }
  int Opens = 0;
  std::string LastFrom;
};

// A dataset's side of a cursor handle: binds the implicit database of its
// alias, opens a table of the server database once the handle is started.
class TStubDataset : public IvxCursorDataset {
 public:
  TStubDataset() : handle(new TvxCursor(this)) {}
  ~TStubDataset() {
    closing = true;
    handle.reset();
  }

  void Open() {
    handle->Open();
    TvxAbstractDatabase* db = handle->GetDatabase()->GetServerDatabase();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->OpenTable(engineCursor, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                            static_cast<uint32_t>(handle->GetDatabase()->sodascGetEffectiveTimeout()), false),
              0);
    active = true;
  }

  void dsCheckAliasDatabase() override {
    if (alias.empty() || !session) return;
    TvxDatabase* db = handle->GetDatabase();
    if (!db || vxos::TStringList::CompareText(db->GetAliasName(), alias) != 0)
      handle->crSetDatabase(session->bsGetDatabase(alias, true));
  }
  void dsShutdownFromCursor() override {
    if (closing) return;
    ++shutdowns;
    active = false;
    TvxAbstractServerObject::Free(engineCursor);
    engineCursor = nullptr;
  }
  void dsCheckInactiveFromCursor() override {
    if (active) throw EvxDatabaseError::CreatePlainMsg("DataSet in editing mode");
  }
  void dsApplyTimeout() override {
    ++timeoutsApplied;
    if (engineCursor) engineCursor->SetTimeout(static_cast<uint32_t>(handle->GetDatabase()->sodascGetEffectiveTimeout()));
  }
  [[noreturn]] void dsError(const std::string& message) override { throw EvxDatabaseError::CreatePlainMsg(message); }
  bool dsIsStatementDataSet() const override { return statement; }
  void dsReleaseStatement() override { ++releases; }

  TvxBaseSession* session = nullptr;
  std::string alias;
  bool statement = false, active = false, closing = false;
  int shutdowns = 0, timeoutsApplied = 0, releases = 0;
  TvxAbstractCursor* engineCursor = nullptr;
  TvxComponentPtr<TvxCursor> handle;
};

// ---- stand-ins of the abstract engine that record what reaches them ---------------------------

struct TServerLog {
  std::vector<std::string> lines;
  int requests = 0;
  uint32_t lastRequestTimeout = 0;
};

class TRecDatabase : public TvxTestDatabase {
 public:
  TRecDatabase(TvxAbstractSession* s, TvxAbstractTransContext* c, uint32_t t, TServerLog* log)
      : TvxTestDatabase(s, c, t), log_(log) {}
  int32_t GetDataDictionary(const std::string& name, const std::string&, TvxDataDictionary*) override {
    log_->lines.push_back("dict:" + name);
    return 0;
  }
  int32_t DeleteTable(const std::string& name, const std::string&) override {
    log_->lines.push_back("delete:" + name);
    return name == "missing" ? vxec::TableNotFound : name == "locked" ? 10253 : 0;
  }
  int32_t TableExists(const std::string& name, const std::string&, bool& exists, bool) override {
    exists = name == "orders";
    return 0;
  }
  int32_t GetTableNames(vxos::TStringList& list) override {
    list.Add("orders");
    list.Add("items");
    return 0;
  }
  int32_t CreateTable(bool, const std::string& name, const std::string&, TvxDataDictionary*, TvxTableScope,
                      bool allowDollar) override {
    log_->lines.push_back("create:" + name + (allowDollar ? ":$" : ""));
    return 0;
  }

 private:
  TServerLog* log_;
};

class TRecSession : public TvxTestSession, public IvxSessionRequests, public IvxSessionNotifications {
 public:
  TRecSession(TvxBaseServerEngine* e, uint32_t t, const std::string& u, const std::string& p, const std::string& f,
              TServerLog* log)
      : TvxTestSession(e, t, u, p, f), log_(log) {}
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxTestSession::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }

  int32_t DatabaseOpen(TvxAbstractDatabase*& database, const std::string& kind, const std::string& name,
                       TvxAbstractTransContext* ctx, TvxServerOpenMode open, TvxServerShareMode share,
                       uint32_t timeout) override {
    log_->lines.push_back("open:" + kind + ":" + name + ":" + std::to_string(vxModeByte(open)) +
                          std::to_string(vxModeByte(share)) + ":" + std::to_string(timeout));
    database = vxNewServerObject<TRecDatabase>(this, ctx, timeout, log_);
    return 0;
  }
  int32_t AliasGetPath(const std::string& alias, std::string& path) override {
    if (vxos::TStringList::CompareText(alias, "Main") != 0) return vxec::UnknownDatabase;
    path = "/data/main";
    return 0;
  }
  int32_t AliasDelete(const std::string& alias) override {
    log_->lines.push_back("aliasdelete:" + alias);
    return vxec::UnknownDatabase;
  }

  // IvxSessionRequests
  int32_t ProcessRequest(TvxObject*, int8_t, int32_t id, uint32_t timeout, const void*, int32_t, void*, int32_t*,
                         TvxNetMsgDataType) override {
    ++log_->requests;
    log_->lastRequestTimeout = timeout;
    return id;
  }
  int32_t ProcessDirectRequest(int8_t, int32_t id, uint32_t timeout, const void*, int32_t, void*, int32_t*,
                               TvxNetMsgDataType) override {
    ++log_->requests;
    log_->lastRequestTimeout = timeout;
    return id;
  }
  void ProcessPost(TvxObject*, int8_t, int32_t, uint32_t timeout, const void*, int32_t) override {
    ++log_->requests;
    log_->lastRequestTimeout = timeout;
  }
  // IvxSessionNotifications: the client session registers itself here.
  void AddNotifier(IvxSessionNotifier* notifier, TvxSessionNotifierHandle&) override { notifiers.push_back(notifier); }
  void RemoveNotifier(const TvxSessionNotifierHandle&) override {}
  std::vector<IvxSessionNotifier*> notifiers;

 protected:
  bool pGetInterface(const TvxGuid& iid, void** obj) override {
    if (iid == IID_IvxSessionRequests) {
      *obj = static_cast<IvxSessionRequests*>(this);
      return true;
    }
    if (iid == IID_IvxSessionNotifications) {
      *obj = static_cast<IvxSessionNotifications*>(this);
      return true;
    }
    return TvxTestSession::pGetInterface(iid, obj);
  }

 private:
  TServerLog* log_;
};

class TRecEngine : public TvxTestServerEngine {
 public:
  using TvxTestServerEngine::TvxTestServerEngine;
  int32_t SessionOpenEx(TvxAbstractSession*& session, const std::string& user, const std::string& password,
                        const std::string& from, uint32_t timeout, int32_t) override {
    session = vxNewServerObject<TRecSession>(this, timeout, user, password, from, &log);
    lastSession = static_cast<TRecSession*>(session);
    return 0;
  }
  TServerLog log;
  TRecSession* lastSession = nullptr;
};

class TCountingNotifier : public IvxSessionNotifier {
 public:
  int32_t QueryInterface(const TvxGuid&, void** obj) override {
    *obj = nullptr;
    return VX_E_NOINTERFACE;
  }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  void Notify() override { ++calls; }
  int calls = 0;
};

// ---- fixtures -------------------------------------------------------------------------------------

// A session on the local server engine, which has the SQL engine double
// attached, over a temporary directory.
class LocalSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vxServerStartup();
    vxClientStartup();
    vxClientPlatformStartup();  // the console log-on dialog becomes the log-on hook
  }
  void SetUp() override {
    savedLoginHook = vxLoginHook;
    sql.reset(new TSqlEngineDouble());
    engine.reset(new TSecureEngine());
    engine->SetName("Local");
    engine->SetOptions(engine->GetOptions() | vxSeo(seoIsSecure));
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    engine->SetTempStorePath(dir.Path() + "/");
    engine->seSetSqlEngine(sql.get());
    session.reset(new TvxSession());
    session->SetName("Ses");
    session->SetServerEngine(engine.get());
    session->SetUserName("admin");
    session->SetPassword("secret");
  }
  void TearDown() override {
    session.reset();
    engine.reset();
    sql.reset();
    vxLoginHook = savedLoginHook;
  }

  TTempDir dir;
  std::vector<std::string> stateLog;  // outlives the components watched
  TvxLoginHook savedLoginHook;
  TvxComponentPtr<TSqlEngineDouble> sql;
  TvxComponentPtr<TSecureEngine> engine;
  TvxComponentPtr<TvxSession> session;
};

// A session on the recording stand-ins of the abstract engine.
class StandInSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vxDictionaryStartup();
    vxClientStartup();
  }
  void SetUp() override {
    engine.reset(new TRecEngine());
    session.reset(new TvxSession());
    session->SetName("Ses");
    session->SetServerEngine(engine.get());
  }
  void TearDown() override {
    session.reset();
    engine.reset();
  }
  std::vector<std::string>& Log() { return engine->log.lines; }

  TvxComponentPtr<TRecEngine> engine;
  TvxComponentPtr<TvxSession> session;
};

// ==== on the local server engine ===================================================================

TEST_F(LocalSessionTest, ImplicitDatabaseAndNestedTransactionsThroughAContext) {
  std::vector<std::string>& log = stateLog;
  Watch(sql.get(), "sql", log);
  Watch(engine.get(), "engine", log);
  Watch(session.get(), "session", log);

  TvxComponentPtr<TvxTransContext> ctx(new TvxTransContext());
  ctx->SetSession(session.get());
  ctx->SetDefault(true);
  Watch(ctx.get(), "ctx", log);

  // Aliases need a started session; opening it brings up the SQL engine,
  // then the server engine, then logs on.
  session->Open();
  EXPECT_EQ(session->GetCurrentUserName(), "admin");
  EXPECT_EQ(engine->LastFrom, "direct");
  session->AddAlias("Main", dir.Path());
  EXPECT_TRUE(session->IsAlias("MAIN"));
  std::string path;
  session->GetAliasPath("main", path);
  EXPECT_EQ(path, dir.Path());

  // The implicit database of the alias uses the default context and opens it.
  TvxDatabase* db = session->bsOpenDatabase("Main");
  Watch(db, "db", log);
  EXPECT_EQ(db, session->bsGetDatabase("MAIN", false));
  EXPECT_EQ(db, session->bsFindDatabase("main"));
  EXPECT_TRUE(db->GetImplicit());
  EXPECT_EQ(db->GetTransContext(), ctx.get());
  EXPECT_EQ(ctx->GetState(), vxsStarted);
  ASSERT_NE(db->GetServerDatabase(), nullptr);
  EXPECT_EQ(db->GetServerDatabase()->GetTransContext(), ctx->GetServerTransContext());
  EXPECT_EQ(session->ImplicitDatabaseCount(), 1);

  // A second, explicit database on the same directory shares the context.
  TvxComponentPtr<TvxDatabase> other(new TvxDatabase());
  other->SetSession(session.get());
  EXPECT_EQ(other->GetTransContext(), ctx.get());
  other->SetAliasPath(" " + dir.Path() + "/ ");
  EXPECT_EQ(other->GetAliasPath(), dir.Path());
  other->Open();

  auto level = [&]() {
    int32_t l = -1;
    return ctx->GetServerTransContext()->GetTransactionLevel(l) == 0 ? l : -1;
  };
  EXPECT_FALSE(db->dbGetInTransaction());
  db->StartTransaction();
  other->StartTransaction();  // nested: the shared context goes one level deeper
  EXPECT_TRUE(db->dbGetInTransaction());
  EXPECT_TRUE(other->dbGetInTransaction());
  const int32_t nested = level();
  db->Commit();  // the inner level ends, the outer goes on
  EXPECT_EQ(level(), nested - 1);
  EXPECT_TRUE(other->dbGetInTransaction());
  other->Rollback();
  EXPECT_FALSE(db->dbGetInTransaction());
  TSessionRaised r = SessionCatch([&] { db->Commit(); });
  EXPECT_TRUE(r.IsDatabaseError);
  EXPECT_EQ(r.Code, 10257);
  EXPECT_EQ(r.Message.rfind("OrvaneDB: <unnamed TvxDatabase instance>: ", 0), 0u) << r.Message;

  // Table maintenance through the database.
  TvxDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  db->CreateTable(false, "Orders", "", &dict, 0);
  EXPECT_TRUE(db->TableExists("orders", ""));
  vxos::TStringList names;
  session->GetTableNames("Main", &names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(vxos::TStringList::CompareText(names.Get(0), "Orders"), 0);
  EXPECT_EQ(db->GetState(), vxsStarted);  // left open as it was
  db->DeleteTable("Orders", "");
  db->DeleteTable("Orders", "");  // gone already: no error
  EXPECT_FALSE(db->TableExists("Orders", ""));

  // Closing the session takes down what stands on it, not the engine.
  log.clear();
  session->Close();
  EXPECT_EQ(db->GetState(), vxsInactive);
  EXPECT_EQ(other->GetState(), vxsInactive);
  EXPECT_EQ(ctx->GetState(), vxsInactive);
  EXPECT_EQ(engine->GetState(), vxsStarted);
  EXPECT_EQ(engine->GetSessionCount(), 0);
  EXPECT_EQ(session->GetCurrentUserName(), "");
}

TEST_F(LocalSessionTest, CursorHandleBringsTheChainUpInOrder) {
  std::vector<std::string>& log = stateLog;
  Watch(sql.get(), "sql", log);
  Watch(engine.get(), "engine", log);
  Watch(session.get(), "session", log);
  session->Open();
  session->AddAlias("Main", dir.Path());
  session->Close();
  engine->Close();
  sql->Close();
  log.clear();

  TvxComponentPtr<TvxTransContext> ctx(new TvxTransContext());
  ctx->SetSession(session.get());
  ctx->SetDefault(true);
  Watch(ctx.get(), "ctx", log);
  TStubDataset ds;
  ds.session = session.get();
  ds.alias = "main";
  Watch(ds.handle.get(), "cursor", log);
  ds.handle->Open();
  ASSERT_NE(ds.handle->GetDatabase(), nullptr);
  EXPECT_TRUE(ds.handle->GetDatabase()->GetImplicit());
  // The handle binds the implicit database in its first step and is
  // Stopped first; its second step brings everything below up in order.
  const std::vector<std::string> expected = {
      "cursor:Stopped", "sql:Stopped", "engine:Stopped", "session:Stopped", "ctx:Stopped",
      "sql:Started",    "engine:Started", "session:Started", "ctx:Started", "cursor:Started"};
  std::vector<std::string> withoutDb;
  for (auto& l : log)
    if (l.rfind("db", 0) != 0) withoutDb.push_back(l);
  EXPECT_EQ(withoutDb, expected);
  EXPECT_EQ(ds.handle->GetDatabase()->GetState(), vxsStarted);

  // Closing the server engine closes everything above it; the SQL engine stays.
  log.clear();
  engine->Close();
  EXPECT_EQ(ds.handle->GetState(), vxsInactive);
  EXPECT_EQ(ds.shutdowns, 1);
  EXPECT_EQ(session->GetState(), vxsInactive);
  EXPECT_EQ(sql->GetState(), vxsStarted);
  EXPECT_EQ(log.back(), "engine:Inactive");
}

TEST_F(LocalSessionTest, LogOnIsRetriedThroughTheConsoleDialog) {
  ASSERT_TRUE(static_cast<bool>(vxLoginHook));
  session->SetPassword("wrong");
  TScriptConsole console({"bad", "secret"});
  const uint64_t beeps = vxpvBeepCount();
  session->Open();
  EXPECT_EQ(session->GetState(), vxsStarted);
  EXPECT_EQ(engine->Opens, 3);  // refused, refused again, accepted
  EXPECT_EQ(vxpvBeepCount() - beeps, 2u);
  EXPECT_EQ(session->GetCurrentUserName(), "admin");
  // The user name was known: the dialog asked only for the password.
  EXPECT_EQ(console.prompts, (std::vector<std::string>{"Password: ", "Password: "}));
  session->Close();

  // The dialog cancelled (end of input): the open fails with 10036.
  TScriptConsole cancelled({});
  TSessionRaised r = SessionCatch([&] { session->Open(); });
  EXPECT_TRUE(r.IsDatabaseError);
  EXPECT_EQ(r.Code, 10036);
  EXPECT_EQ(r.Message, "OrvaneDB: Ses: Unknown user name or password. [$2734/10036]");
  EXPECT_EQ(session->GetState(), vxsInactive);
  EXPECT_EQ(engine->GetSessionCount(), 0);
}

TEST_F(LocalSessionTest, LogOnRetriesFollowTheEventAndTheCount) {
  struct Case {
    const char* name;
    int retries;
    int answer;  // -1: no event, 0: event answers false, 1: event answers true
    int opens;
    int beeps;
  };
  const Case cases[] = {
      {"three retries with an event that keeps the wrong password", 3, 1, 4, 3},
      {"no retries", 0, 1, 1, 0},
      {"event declines", 3, 0, 1, 1},
      {"no event and no hook", 3, -1, 1, 1},
  };
  vxLoginHook = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->Opens = 0;
    session->SetPassword("wrong");
    session->PasswordRetries = c.retries;
    session->OnLogin = nullptr;
    if (c.answer >= 0)
      session->OnLogin = [&c](TvxBaseSession*, std::string&, std::string&, bool& result) { result = c.answer == 1; };
    const uint64_t beeps = vxpvBeepCount();
    TSessionRaised r = SessionCatch([&] { session->Open(); });
    EXPECT_EQ(r.Code, 10036);
    EXPECT_EQ(engine->Opens, c.opens);
    EXPECT_EQ(vxpvBeepCount() - beeps, static_cast<uint64_t>(c.beeps));
  }
  // The event may change the password: the next attempt uses it.
  session->OnLogin = [](TvxBaseSession*, std::string& user, std::string& password, bool& result) {
    user = "other";
    password = "secret";
    result = true;
  };
  session->BeepOnLoginError = false;
  const uint64_t beeps = vxpvBeepCount();
  session->Open();
  EXPECT_EQ(session->GetCurrentUserName(), "other");
  EXPECT_EQ(vxpvBeepCount(), beeps);
}

TEST_F(LocalSessionTest, DefaultUserNameAndMissingEngine) {
  session->SetUserName("");
  vxDefaultUserName = "fallback";
  session->Open();
  EXPECT_EQ(session->GetCurrentUserName(), "fallback");
  vxDefaultUserName.clear();
  // Properties of the log-on need the session inactive.
  TSessionRaised r = SessionCatch([&] { session->SetUserName("x"); });
  EXPECT_EQ(r.Message, "OrvaneDB: Ses: This component must be inactive when performing this operation. [no error code]");
  EXPECT_TRUE(SessionCatch([&] { session->SetClientLocaleAsDefault(false); }).IsDatabaseError);
  session->Close();

  session->SetServerEngine(nullptr);
  r = SessionCatch([&] { session->Open(); });
  EXPECT_EQ(r.Code, 15465);
  EXPECT_EQ(r.Message, "OrvaneDB: Ses: The session is not connected to a server engine. [$3C69/15465]");
}

TEST_F(LocalSessionTest, AliasOperations) {
  // Alias operations need a started session.
  TSessionRaised r = SessionCatch([&] { session->AddAlias("A", dir.Path()); });
  EXPECT_EQ(r.Message, "OrvaneDB: Ses: This component must be started when performing this operation. [no error code]");
  session->Open();
  EXPECT_EQ(session->AddAliasEx("", dir.Path()), 10067);
  EXPECT_EQ(session->AddAliasEx(" A", dir.Path()), 10067);
  EXPECT_EQ(session->AddAliasEx("A", ""), 9986);
  EXPECT_EQ(session->AddAliasEx("A", dir.Path()), 0);
  EXPECT_EQ(session->AddAliasEx("B", dir.Path()), 0);
  r = SessionCatch([&] { session->AddAlias("", dir.Path()); });
  EXPECT_EQ(r.Code, 10067);
  EXPECT_NE(r.Message.find("Invalid alias name. Empty string is not allowed."), std::string::npos) << r.Message;

  vxos::TStringList list;
  list.Add("A");
  EXPECT_EQ(session->GetAliasNamesEx(nullptr, true), 9986);
  ASSERT_EQ(session->GetAliasNamesEx(&list, false), 0);
  EXPECT_EQ(list.Count(), 2);  // "A" already there
  session->GetAliasNames(&list);
  EXPECT_EQ(list.Count(), 2);

  std::string path = "x";
  EXPECT_EQ(session->GetAliasPathEx("", path), 10014);
  EXPECT_EQ(path, "");
  EXPECT_FALSE(session->IsAlias(""));
  EXPECT_FALSE(session->IsAlias("Nope"));
  EXPECT_FALSE(session->IsAlias("bad name"));

  // DeleteAliasEx keeps the engine's answer to itself.
  session->DeleteAliasEx("");
  session->DeleteAliasEx("Nope");
  session->DeleteAliasEx("B");
  EXPECT_FALSE(session->IsAlias("B"));
  EXPECT_TRUE(session->IsAlias("A"));
  EXPECT_EQ(EvxBaseException::GetPendingError().first, 0);
  r = SessionCatch([&] { session->GetTableNames("", &list); });
  EXPECT_EQ(r.Code, 10014);
}

// ==== on the stand-ins of the abstract engine ======================================================

TEST_F(StandInSessionTest, NewSessionDefaultsAndTimeouts) {
  EXPECT_EQ(session->PasswordRetries, 3);
  EXPECT_TRUE(session->BeepOnLoginError);
  EXPECT_EQ(session->GetTimeout(), -1);
  EXPECT_EQ(session->bsGetEffectiveTimeout(), 10000);
  session->SetTimeout(0);
  EXPECT_EQ(session->bsGetEffectiveTimeout(), 0);
  session->SetTimeout(-1);

  TvxComponentPtr<TvxDatabase> loose(new TvxDatabase());
  EXPECT_EQ(loose->sodascGetEffectiveTimeout(), 10000);
  TvxComponentPtr<TvxDatabase> db(new TvxDatabase());
  db->SetSession(session.get());
  db->SetAliasName("Main");
  EXPECT_EQ(db->sodascGetEffectiveTimeout(), 10000);

  // A change of the session's time-out reaches the server objects and the
  // engine cursors of the datasets.
  TStubDataset ds;
  ds.handle->crSetDatabase(db.get());
  ds.Open();
  session->SetTimeout(2500);
  EXPECT_EQ(session->GetServerSession()->GetTimeout(), 2500u);
  EXPECT_EQ(db->GetServerDatabase()->GetTimeout(), 2500u);
  EXPECT_EQ(ds.timeoutsApplied, 1);
  EXPECT_EQ(ds.engineCursor->GetTimeout(), 2500u);
  db->SetTimeout(700);  // its own wins
  EXPECT_EQ(db->GetServerDatabase()->GetTimeout(), 700u);
  EXPECT_EQ(ds.engineCursor->GetTimeout(), 700u);
}

TEST_F(StandInSessionTest, DatabaseOperationsReachTheServerAsDefined) {
  TvxComponentPtr<TvxDatabase> db(new TvxDatabase());
  db->SetName("Db");
  db->SetSession(session.get());
  EXPECT_EQ(SessionCatch([&] { db->Open(); }).Message,
            "OrvaneDB: Db: AliasName or AliasPath must be specified [no error code]");
  db->SetAliasName("Main");
  db->SetReadOnly(true);
  db->SetExclusive(true);
  EXPECT_FALSE(db->dbGetInTransaction());  // closed: no server call
  db->Open();
  db->Close();
  db->SetReadOnly(false);
  db->SetExclusive(false);
  db->SetTimeout(1234);
  db->Open();
  ASSERT_GE(Log().size(), 2u);
  EXPECT_EQ(Log()[0], "open:Name:Main:00:10000");
  EXPECT_EQ(Log()[1], "open:Name:Main:21:1234");
  EXPECT_TRUE(SessionCatch([&] { db->SetReadOnly(true); }).IsDatabaseError);
  db->SetAliasName("MAIN");  // same name, other case: only the text changes
  EXPECT_EQ(db->GetAliasName(), "MAIN");
  EXPECT_EQ(db->GetState(), vxsStarted);

  Log().clear();
  TvxDataDictionary dict;
  db->GetDataDictionary("orders.dat", "", &dict);
  db->GetDataDictionary("root:child", "", &dict);
  EXPECT_EQ(db->GetDataDictionaryEx("", "", &dict), 10039);
  EXPECT_EQ(db->GetDataDictionaryEx("x", "", nullptr), 9986);
  db->DeleteTable("missing", "");
  db->DeleteTable("", "");
  EXPECT_EQ(SessionCatch([&] { db->DeleteTable("locked", ""); }).Code, 10253);
  EXPECT_EQ(db->CreateTableEx(false, "", "", &dict, 0), 10039);
  EXPECT_EQ(db->CreateTableEx(false, "t", "", nullptr, 0), 9986);
  db->CreateTable(false, "t", "", &dict, 0);
  EXPECT_EQ(SessionCatch([&] { db->RenameTable("t", "", ""); }).Code, 10039);
  TvxAbstractTaskInfo* task = reinterpret_cast<TvxAbstractTaskInfo*>(1);
  EXPECT_EQ(db->RestructureTableEx("", "", &dict, nullptr, task), 10039);
  EXPECT_EQ(task, nullptr);
  EXPECT_TRUE(db->TableExists("orders", ""));
  EXPECT_FALSE(db->TableExists("", ""));
  EXPECT_EQ(SessionCatch([&] { db->TableExists("a:b:<c>", ""); }).Code, 10039);
  vxos::TStringList names;
  names.Add("stale");
  db->GetTableNames(&names);
  EXPECT_EQ(names.Count(), 2);
  EXPECT_EQ(SessionCatch([&] { db->GetTableNames(nullptr); }).Code, 9986);
  EXPECT_EQ(Log(), (std::vector<std::string>{"dict:orders", "dict:root:child", "delete:missing", "delete:locked",
                                             "create:t"}));
  EXPECT_TRUE(db->dbDatabaseExists());  // active
  db->Close();
  EXPECT_EQ(SessionCatch([&] { db->Commit(); }).Message,
            "OrvaneDB: Db: This component must be started when performing this operation. [no error code]");

  // Existence: an alias is asked for its path, a directory is opened once.
  EXPECT_TRUE(db->dbDatabaseExists());
  db->SetAliasName("Other");
  EXPECT_FALSE(db->dbDatabaseExists());
  db->SetAliasPath("/data/elsewhere");
  Log().clear();
  EXPECT_TRUE(db->dbDatabaseExists());
  EXPECT_EQ(db->GetState(), vxsInactive);
  EXPECT_EQ(Log(), (std::vector<std::string>{"open:Path:/data/elsewhere:21:1234"}));
  TvxComponentPtr<TvxDatabase> loose(new TvxDatabase());
  loose->SetAliasName("Main");
  EXPECT_FALSE(loose->dbDatabaseExists());  // no session
}

TEST_F(StandInSessionTest, AliasNameAndPathRules) {
  TvxComponentPtr<TvxDatabase> db(new TvxDatabase());
  db->SetAliasName("  Main ");
  EXPECT_EQ(db->GetAliasName(), "Main");
  struct Case {
    const char* given;
    const char* stored;
  };
  const Case cases[] = {
      {" /data/x/ ", "/data/x"}, {"/data/x", "/data/x"}, {"C:", "C:/"}, {"c:/", "c:/"},
      {"/", "/"},                {"relative/", "relative"}, {"1:", "1:"},
  };
  for (const Case& c : cases) {
    db->SetAliasPath(c.given);
    EXPECT_EQ(db->GetAliasPath(), c.stored) << c.given;
    EXPECT_EQ(db->GetAliasName(), "");
  }
  db->SetAliasName("Main");
  EXPECT_EQ(db->GetAliasPath(), "");
  // On an open database a path in other letter case is another folder.
  db->SetSession(session.get());
  db->SetAliasPath("/data/x");
  db->Open();
  db->SetAliasPath("/data/x/");
  EXPECT_EQ(SessionCatch([&] { db->SetAliasPath("/DATA/x"); }).Message,
            "OrvaneDB: <unnamed TvxDatabase instance>: This component must be inactive when performing this "
            "operation. [no error code]");
  EXPECT_EQ(db->GetAliasPath(), "/data/x");
  db->Close();

  // The implicit database of an alias keeps its alias.
  TvxDatabase* implicit = session->bsGetDatabase("Main", true);
  EXPECT_EQ(SessionCatch([&] { implicit->SetAliasName("Other"); }).Message,
            "OrvaneDB: <unnamed TvxDatabase instance>: AliasName can't be changed for an implicit database "
            "[no error code]");
  EXPECT_TRUE(SessionCatch([&] { implicit->SetAliasPath("/x"); }).Raised);
  implicit->SetAliasName("MAIN");
  EXPECT_EQ(implicit->GetAliasName(), "MAIN");
  TvxComponentPtr<TvxSession> second(new TvxSession());
  implicit->SetSession(second.get());  // ignored
  EXPECT_EQ(implicit->GetSession(), session.get());
  EXPECT_EQ(SessionCatch([&] { session->bsGetDatabase("", true); }).Code, 10014);
  EXPECT_EQ(SessionCatch([&] { session->bsGetDatabase(" a", true); }).Code, 10067);
}

TEST_F(StandInSessionTest, ContextsDefaultsAndOwnership) {
  TvxComponentPtr<TvxTransContext> ctxA(new TvxTransContext());
  ctxA->SetSession(session.get());
  ctxA->SetDefault(true);
  EXPECT_EQ(session->DefaultTransContext(), ctxA.get());
  TvxComponentPtr<TvxSession> other(new TvxSession());
  other->SetServerEngine(engine.get());
  TvxComponentPtr<TvxTransContext> ctxB(new TvxTransContext());
  ctxB->SetSession(other.get());
  ctxB->SetDefault(true);

  TvxComponentPtr<TvxDatabase> db(new TvxDatabase());
  db->SetSession(session.get());
  EXPECT_EQ(db->GetTransContext(), ctxA.get());
  db->SetSession(other.get());  // the context of another session is replaced
  EXPECT_EQ(db->GetTransContext(), ctxB.get());
  db->SetTransContext(ctxA.get());  // a context brings its session along
  EXPECT_EQ(db->GetSession(), session.get());
  db->SetDefault(true);
  EXPECT_EQ(session->DefaultDatabase(), db.get());
  EXPECT_TRUE(db->GetDefault());

  // A context going away closes the database and is forgotten.
  db->SetAliasName("Main");
  db->Open();
  ctxA.reset();
  EXPECT_EQ(db->GetTransContext(), nullptr);
  EXPECT_EQ(db->GetState(), vxsInactive);
  EXPECT_EQ(session->DefaultTransContext(), nullptr);

  // Freeing a session frees its implicit databases, closing their datasets first.
  TStubDataset ds;
  ds.session = other.get();
  ds.alias = "Main";
  ds.Open();
  EXPECT_EQ(other->ImplicitDatabaseCount(), 1);
  EXPECT_EQ(other->DatabaseCount(), 1);
  EXPECT_EQ(session->DatabaseCount(), 1);
  db.reset();
  EXPECT_EQ(session->DatabaseCount(), 0);
  EXPECT_EQ(session->DefaultDatabase(), nullptr);
  other.reset();
  EXPECT_EQ(ds.handle->GetDatabase(), nullptr);
  EXPECT_EQ(ds.handle->GetState(), vxsInactive);
  EXPECT_EQ(ds.shutdowns, 1);
  EXPECT_EQ(ctxB->GetSession(), nullptr);
  // Without a database the handle cannot open.
  ds.active = false;
  ds.alias.clear();
  EXPECT_EQ(SessionCatch([&] { ds.handle->Open(); }).Message, "DataSet cannot open its database [no error code]");
  // Session-owned components need a session.
  EXPECT_EQ(SessionCatch([&] { ctxB->Open(); }).Message,
            "OrvaneDB: <unnamed TvxTransContext instance>: No owning session [no error code]");
}

TEST_F(StandInSessionTest, CursorHandleOverAStandInEngineCursor) {
  TStubDataset ds;
  ds.session = session.get();
  ds.alias = "Main";
  ds.statement = true;
  ds.Open();
  ASSERT_NE(ds.engineCursor, nullptr);
  TvxDatabase* db = ds.handle->GetDatabase();
  EXPECT_EQ(db->CursorCount(), 1);
  EXPECT_EQ(db->StatementCursorCount(), 1);
  EXPECT_EQ(db->GetServerDatabase()->CursorCount(), 1);
  // The handle needs its dataset inactive before it may change.
  EXPECT_EQ(SessionCatch([&] { ds.handle->crSetDatabase(nullptr); }).Message,
            "DataSet in editing mode [no error code]");
  // Closing the database stops the handle (the dataset closes once) and
  // releases the statement datasets' statements.
  db->Close();
  EXPECT_EQ(ds.shutdowns, 1);
  EXPECT_EQ(ds.releases, 1);
  EXPECT_EQ(ds.handle->GetState(), vxsInactive);
  EXPECT_EQ(session->GetState(), vxsStarted);
  EXPECT_EQ(engine->GetCursorCount(), 0);
  // Opening again reuses the implicit database.
  ds.Open();
  EXPECT_EQ(ds.handle->GetDatabase(), db);
  EXPECT_EQ(session->ImplicitDatabaseCount(), 1);
  ds.active = false;
  ds.handle->Close();
  EXPECT_EQ(ds.shutdowns, 2);
}

TEST_F(StandInSessionTest, DefaultSessionBelongsToOneThread) {
  TvxComponentPtr<TvxSession> a(new TvxSession());
  a->SetName("A");
  a->SetDefault(true);
  EXPECT_EQ(vxDefaultSession(), a.get());
  // A component made now takes the thread's default session.
  TvxComponentPtr<TvxTransContext> ctx(new TvxTransContext());
  EXPECT_EQ(ctx->GetSession(), a.get());
  session->SetDefault(true);
  EXPECT_FALSE(a->GetDefault());
  EXPECT_TRUE(session->GetDefault());
  a->SetDefault(true);

  TSessionRaised fromOther;
  std::thread t([&] {
    fromOther = SessionCatch([&] { (void)a->GetDefault(); });
    EXPECT_EQ(vxDefaultSession(), nullptr);
  });
  t.join();
  EXPECT_EQ(fromOther.Code, 8455);
  EXPECT_EQ(fromOther.Message, "OrvaneDB: A: Default session has been used in another thread [$2107/8455]");

  // Freed on another thread, the session still clears this thread's variable.
  TvxSession* raw = a.release();
  std::thread([raw] { raw->Free(); }).join();
  EXPECT_EQ(vxDefaultSession(), nullptr);
  EXPECT_EQ(ctx->GetSession(), nullptr);
}

TEST_F(StandInSessionTest, NotificationsAndRequestsAreForwarded) {
  // Requests without a server session.
  EXPECT_EQ(session->ProcessRequest(nullptr, 0, 42, 0, nullptr, 0, nullptr, nullptr, 0), 11278);
  EXPECT_EQ(session->ProcessDirectRequest(0, 42, 0, nullptr, 0, nullptr, nullptr, 0), 11278);
  session->ProcessPost(nullptr, 0, 42, 0, nullptr, 0);
  EXPECT_EQ(engine->log.requests, 0);
  void* p = nullptr;
  ASSERT_EQ(session->QueryInterface(IID_IvxSessionRequests, &p), VX_S_OK);
  EXPECT_EQ(p, static_cast<IvxSessionRequests*>(session.get()));

  // A notifier registered before the open: the server session hears of the
  // session at log-on.
  TCountingNotifier first, later;
  TvxSessionNotifierHandle h;
  session->GetSessionNotifications()->AddNotifier(&first, h);
  session->Open();
  ASSERT_NE(engine->lastSession, nullptr);
  EXPECT_EQ(engine->lastSession->notifiers.size(), 1u);

  session->SetTimeout(3000);
  EXPECT_EQ(session->ProcessRequest(nullptr, 0, 42, 0, nullptr, 0, nullptr, nullptr, 0), 42);
  EXPECT_EQ(engine->log.lastRequestTimeout, 3000u);
  EXPECT_EQ(session->ProcessDirectRequest(0, 43, 55, nullptr, 0, nullptr, nullptr, 0), 43);
  EXPECT_EQ(engine->log.lastRequestTimeout, 55u);
  session->ProcessPost(nullptr, 0, 44, 0, nullptr, 0);
  EXPECT_EQ(engine->log.requests, 3);

  session->Close();
  EXPECT_EQ(first.calls, 1);
  session->AddNotifier(&later, h);
  session->Open();
  session->Close();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(later.calls, 1);
}

}  // namespace
