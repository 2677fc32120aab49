// Scripts and their execution: context variables and scopes, statement
// blocks (ATOMIC included), the script's transaction-depth check and
// AUTOCOMMITONDDL, invalidating statements, logging, parameters, option
// switches and SET PASSWORDS, over a database of the local server engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxSQLParserBase.h"
#include "vxSQLTok.h"
#include "vxsqlProxies.h"
#include "vxsrTimeoutHandling.h"

using namespace sqltest;

namespace {

class TDecl : public TvxSqlVariableDeclaration {
 public:
  TDecl(uint8_t type, int32_t size, int32_t decimals, int32_t kind, TvxVariant value = TvxVariant::Null())
      : type_(type), size_(size), decimals_(decimals), kind_(kind), value_(std::move(value)) {}
  uint8_t vdGetFieldType() const override { return type_; }
  int32_t vdGetSize() const override { return size_; }
  int32_t vdGetDecimals() const override { return decimals_; }
  int32_t vdGetDefaultKind() const override { return kind_; }
  void vdGetDefaultValue(TvxVariant& value) const override { value = value_; }

 private:
  uint8_t type_;
  int32_t size_, decimals_, kind_;
  TvxVariant value_;
};

TEST(SqlContext, VariablesGetTheirDefaultsAndAreFoundIgnoringCase) {
  StartSql();
  TDecl lit(8, 4, 0, 1, TvxVariant(int32_t(5))), date(15, 8, 0, 3), time(16, 8, 0, 4), stamp(17, 8, 0, 5),
      guid(24, 38, 0, 6), none(8, 4, 0, 0);
  const double ts = 45000.75;
  TvxSqlContext c(nullptr, ts);
  c.DeclareVariables({{"Zeta", &lit}, {"adate", &date}, {"BTIME", &time}, {"cstamp", &stamp}, {"dguid", &guid},
                      {"enone", &none}});
  TvxVariant v;
  c.GetValue("zeta", v);
  EXPECT_EQ(v.AsInteger(), 5);
  c.GetValue("ADATE", v);
  EXPECT_EQ(v.AsDouble(), 45000.0);
  c.GetValue("btime", v);
  EXPECT_EQ(v.AsDouble(), 0.75);
  c.GetValue("CStamp", v);
  EXPECT_EQ(v.AsDouble(), ts);
  c.GetValue("dguid", v);
  EXPECT_EQ(v.AsOleStr().size(), 38u);
  EXPECT_EQ(v.AsOleStr()[0], u'{');
  c.GetValue("enone", v);
  EXPECT_TRUE(v.IsNull());

  c.SetValue("ENONE", TvxVariant(int32_t(9)), nullptr);
  TvxSqlVariableDeclaration* d = nullptr;
  TvxVariant* p = c.FindVariable("enone", d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->AsInteger(), 9);
  EXPECT_EQ(d, &none);
  EXPECT_EQ(c.IndexOfVariable("nobody"), -1);
  EXPECT_EQ(c.FindVariable("nobody", d), nullptr);
  EXPECT_EQ(Raised([&] { c.GetValue("nobody", v); }),
            "OrvaneDB: Error in TvxSqlContext.GetValue - local variable nobody not found [no error code]");
  EXPECT_EQ(Raised([&] { c.SetValue("nobody", v, nullptr); }),
            "OrvaneDB: Error in TvxSqlContext.SetValue - local variable nobody not found [no error code]");
  TvxSqlContext empty(nullptr, 0);
  EXPECT_EQ(empty.IndexOfVariable("x"), -1);
}

// Scopes as nested constructs leave them: loop(2) > block(1) > block(1).
TEST(SqlContext, BreakContinueAndReturnEndTheRightScopes) {
  auto make = [](TvxSqlContext& c) {
    for (uint8_t kind : {0, 2, 1, 1}) {
      auto* s = new TvxSqlExecScope(kind);
      c.PushScope(s);
      c.scSetStatementCount(3);
      ASSERT_TRUE(c.NextStatement());
    }
  };
  {
    TvxSqlContext c(nullptr, 0);
    make(c);
    c.BreakLoop();
    const uint8_t exiting[] = {0, 1, 1, 1};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(c.Scopes[i]->Exiting, exiting[i]) << i;
      EXPECT_EQ(c.Scopes[i]->Index == c.Scopes[i]->Count, i > 0) << i;
    }
  }
  {
    TvxSqlContext c(nullptr, 0);
    make(c);
    c.ContinueLoop();
    EXPECT_EQ(c.Scopes[3]->Exiting, 1);
    EXPECT_EQ(c.Scopes[2]->Exiting, 1);
    EXPECT_EQ(c.Scopes[1]->Exiting, 0);  // the loop ends its pass only
    EXPECT_EQ(c.Scopes[1]->Index, c.Scopes[1]->Count);
    EXPECT_EQ(c.Scopes[0]->Index, 0);
  }
  {
    TvxSqlContext c(nullptr, 0);
    make(c);
    c.ReturnFromRoutine();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.Scopes[i]->Exiting, 1) << i;
    while (c.scScopeCount()) c.PopScope();
    EXPECT_FALSE(c.NextStatement());
  }
  TvxSqlContext c(nullptr, 0);
  c.PushScope(new TvxSqlExecScope(1));
  EXPECT_EQ(Raised([&] { c.BreakLoop(); }), "OrvaneDB: BREAK may not appear outside loops [no error code]");
  EXPECT_EQ(Raised([&] { c.ContinueLoop(); }), "OrvaneDB: CONTINUE may not appear outside loops [no error code]");
  EXPECT_EQ(Raised([&] { c.ReturnFromRoutine(); }), "OrvaneDB: RETURN may not appear outside loops [no error code]");
  EXPECT_EQ(c.Scopes[0]->Exiting, 0);  // a refused request ends nothing
}

// A server database with its SQL proxy and a script over it.
class SqlScript : public vxtest::ServerFixture, public IvxSqlOptionOwners {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    StartSql();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    script_ = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
    script_->Statement = this;
  }
  void TearDown() override {
    script_.reset();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  TvxExtendableServerObject* GetStatementObject() override { return database_; }
  TvxExtendableServerObject* GetDatabaseObject() override { return database_; }
  TvxExtendableServerObject* GetTransContextObject() override { return database_->GetTransContext(); }
  TvxExtendableServerObject* GetSessionObject() override { return session_; }

  template <class T = TTestStatement>
  T* Add(TvxSqlStatementBlock* block, const std::string& text) {
    auto* s = new T(block, nullptr);
    s->Text = text;
    s->Trace = &trace_;
    block->Add(s);
    return s;
  }
  int32_t Run(TvxSqlContext* context = nullptr) {
    script_->Prepare(proxy_.get(), nullptr);
    trace_.clear();
    TvxSqlContext own(nullptr, 0);
    uint8_t live = 0;
    TvxAbstractCursor* cursor = nullptr;
    return script_->Execute(context ? context : &own, live, cursor, affected_, read_);
  }
  // The depth of the open transaction (0 for the outermost level), or minus
  // the code of the question (-10257: no transaction).
  int32_t Level() {
    int32_t level = 0;
    const int32_t code = proxy_->GetTransactionLevel(level);
    return code == 0 ? level : -code;
  }
  // BEGIN and COMMIT stand-ins that do what the transaction statements do.
  void MakeTransactional(TTestStatement* begin, TTestStatement* commit) {
    if (begin)
      begin->OnExecute = [this](TvxSqlContext*) {
        ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
        proxy_->sdpSetInTransaction(true);
      };
    if (commit)
      commit->OnExecute = [this](TvxSqlContext*) {
        proxy_->Commit();
        proxy_->sdpSetInTransaction(false);
      };
  }

  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TvxSqlBlock> script_;
  std::vector<std::string> trace_;
  int32_t affected_ = 0, read_ = 0;
};

TEST_F(SqlScript, RunsStatementsInOrderAndStopsAtAFailure) {
  auto* a = Add(script_.get(), "a");
  a->Read = 7;
  a->Affected = 2;
  auto* b = Add(script_.get(), "b");
  b->Result = 10024;
  b->Read = 1;
  Add(script_.get(), "c");
  TvxSqlContext c(nullptr, 0);
  EXPECT_EQ(Run(&c), 10024);
  EXPECT_EQ(trace_, (std::vector<std::string>{"exec a", "exec b"}));
  EXPECT_EQ(read_, 1);
  EXPECT_EQ(c.RowsRead, 1);
  EXPECT_EQ(Narrow(script_->SQLText()), "a;b;c;");
  EXPECT_EQ(script_->LastStatement()->SQLText(), u"c");
}

TEST_F(SqlScript, DdlInsideATransactionIsRefusedBeforeAnythingRuns) {
  auto* begin = Add<TTestBegin>(script_.get(), "BEGIN");
  Add(script_.get(), "CREATE")->DDL = true;
  auto* commit = Add<TTestCommit>(script_.get(), "COMMIT");
  MakeTransactional(begin, commit);
  // AUTOCOMMITONDDL values that leave it off.
  for (const char* off : {"0", "0yes", ""}) {
    ASSERT_EQ(database_->esoOptionSet("AUTOCOMMITONDDL", off), 0);
    EXPECT_EQ(Raised([&] { Run(); }),
              "OrvaneDB: DDL statements cannot execute while a transaction is active [no error code]")
        << off;
    EXPECT_TRUE(trace_.empty());
  }
  // A script that starts inside a transaction counts depth 1 from its first statement.
  auto alone = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
  auto* ddl = new TTestStatement(alone.get(), nullptr);
  ddl->DDL = true;
  alone->Add(ddl);
  alone->Prepare(proxy_.get(), nullptr);
  ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
  TvxSqlContext c(nullptr, 0);
  uint8_t live = 0;
  TvxAbstractCursor* cursor = nullptr;
  int32_t x = 0, y = 0;
  EXPECT_THROW(alone->Execute(&c, live, cursor, x, y), EvxBaseException);
  EXPECT_EQ(ddl->Executed, 0);
  proxy_->Rollback();
}

TEST_F(SqlScript, AutoCommitOnDdlCommitsBeforeAndRestartsAfter) {
  auto* begin = Add<TTestBegin>(script_.get(), "BEGIN");
  auto* ddl = Add(script_.get(), "CREATE");
  ddl->DDL = true;
  auto* commit = Add<TTestCommit>(script_.get(), "COMMIT");
  MakeTransactional(begin, commit);
  int32_t levelAtDdl = 0, levelAtCommit = 0;
  ddl->OnExecute = [&](TvxSqlContext*) { levelAtDdl = Level(); };
  auto inner = commit->OnExecute;
  commit->OnExecute = [&](TvxSqlContext* c) {
    levelAtCommit = Level();
    inner(c);
  };
  for (const char* on : {"1", "yes"}) {
    ASSERT_EQ(database_->esoOptionSet("AUTOCOMMITONDDL", on), 0);
    EXPECT_EQ(Run(), 0) << on;
    EXPECT_EQ(levelAtDdl, -10257) << on;  // the open transaction was committed first
    EXPECT_EQ(levelAtCommit, 0) << on;    // and a new one started after the DDL
    EXPECT_EQ(Level(), -10257) << on;
  }
}

TEST_F(SqlScript, InvalidatingStatementResetsTheEarlierOnesBackwards) {
  Add(script_.get(), "s1");
  Add(script_.get(), "s2");
  Add(script_.get(), "DROP")->Invalidates = true;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(trace_, (std::vector<std::string>{"exec s1", "exec s2", "reset s2", "reset s1", "exec DROP"}));
}

TEST_F(SqlScript, FailureRollsBackTheExplicitTransaction) {
  auto* begin = Add<TTestBegin>(script_.get(), "BEGIN");
  MakeTransactional(begin, nullptr);
  Add(script_.get(), "boom")->OnExecute = [](TvxSqlContext*) { throw EvxBaseException::CreateMsg("boom"); };
  EXPECT_THROW(Run(), EvxBaseException);
  EXPECT_FALSE(proxy_->sdpGetInTransaction());
  EXPECT_EQ(Level(), -10257);
}

TEST_F(SqlScript, AtomicBlockCommitsOrRollsBackOnlyItsOwnTransaction) {
  auto* block = new TvxSqlStatementBlock(script_.get(), nullptr);
  block->Atomic = 1;
  script_->Add(block);
  int32_t inside = 0;
  Add(block, "first")->OnExecute = [&](TvxSqlContext*) { inside = Level(); };
  auto* second = Add(block, "second");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(Level(), -10257);  // committed
  EXPECT_FALSE(proxy_->sdpGetInTransaction());

  second->OnExecute = [](TvxSqlContext*) { throw EvxBaseException::CreateMsg("second fails"); };
  TvxSqlContext c(nullptr, 0);
  EXPECT_THROW(Run(&c), EvxBaseException);
  EXPECT_EQ(Level(), -10257);  // rolled back
  EXPECT_FALSE(proxy_->sdpGetInTransaction());
  EXPECT_EQ(c.scScopeCount(), 0);  // its scope popped

  // Inside an explicit transaction an ATOMIC block is refused.
  second->OnExecute = nullptr;
  proxy_->sdpSetInTransaction(true);
  EXPECT_EQ(Raised([&] { Run(); }),
            "OrvaneDB: Error on ATOMIC request. Explicit transaction already in progress - nested transactions are "
            "not supported [no error code]");
  proxy_->sdpSetInTransaction(false);
}

TEST_F(SqlScript, NestedBlockLeavingATransactionOpenRaises) {
  auto* outer = new TvxSqlStatementBlock(script_.get(), nullptr);
  script_->Add(outer);
  auto* inner = new TvxSqlStatementBlock(outer, nullptr);
  outer->Add(inner);
  auto* begin = Add<TTestBegin>(inner, "BEGIN");
  MakeTransactional(begin, nullptr);
  EXPECT_EQ(Raised([&] { Run(); }),
            "OrvaneDB: A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back [no "
            "error code]");
  EXPECT_EQ(Level(), -10257);  // the failed script rolled it back
}

TEST_F(SqlScript, BreakInNestedBlocksSkipsTheirRest) {
  // A loop stand-in: runs its body block while NextStatement answers true.
  auto* body = new TvxSqlStatementBlock(script_.get(), nullptr);
  Add(body, "before");
  Add(body, "break")->OnExecute = [](TvxSqlContext* c) { c->BreakLoop(); };
  Add(body, "after");
  std::unique_ptr<TvxSqlStatementBlock> holder(body);
  Add(script_.get(), "loop")->OnExecute = [&](TvxSqlContext* c) {
    c->PushScope(new TvxSqlExecScope(2));
    c->scSetStatementCount(3);
    while (c->NextStatement()) {
      uint8_t live = 0;
      TvxAbstractCursor* cur = nullptr;
      int32_t r = 0, a = 0;
      body->Execute(c, live, cur, r, a);
    }
    c->PopScope();
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(trace_, (std::vector<std::string>{"exec loop", "exec before", "exec break"}));
}

TEST_F(SqlScript, LoggingLines) {
  Add(script_.get(), "a")->Read = 3;
  script_->sbSetVerbose(true);
  EXPECT_EQ(script_->Logging, 1);
  EXPECT_EQ(Run(), 0);
  const auto& log = *script_->Log;
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], vxFormat("Engine version: %5.4f %s", 2.0804, vxBuildTag));
  EXPECT_EQ(log[1], "Verbose=ON");
  EXPECT_EQ(log[2], "==============================================================");
  EXPECT_EQ(log[3], "Executing a;");
  EXPECT_EQ(log[4], "Rows read:3 Affected:0");
  EXPECT_EQ(log[5].rfind("Elapsed time (ms):", 0), 0u);
  script_->IncLogIndent();
  script_->sbLog(nullptr);
  script_->sbLog("x");
  EXPECT_EQ(log[6], " ");
  EXPECT_EQ(log[7], "  x");
  script_->sbSetLogging(false);
  EXPECT_EQ(script_->Log, nullptr);
}

TEST_F(SqlScript, SimplifyRepeatsUntilNoChangeAndLogsEachPass) {
  auto* a = Add(script_.get(), "a");
  a->SimplifyLeft = 2;
  auto* b = Add(script_.get(), "b");
  b->SimplifySwitch = 0;
  b->SimplifyLeft = 5;
  Add(script_.get(), "c");
  script_->sbSetVerbose(true);
  EXPECT_TRUE(script_->Simplify());
  EXPECT_EQ(a->Text, "a''");
  EXPECT_EQ(b->Text, "b");
  const std::vector<std::string> expected = {
      "", "", "Simplifying: a;", "Simplification Loop 1", "New form:a';", "", "Simplification Loop 2",
      "New form:a'';", "", "", "Simplifying: c;", "  no change", ""};
  EXPECT_EQ(std::vector<std::string>(script_->Log->begin() + 2, script_->Log->end()), expected);
}

TEST_F(SqlScript, ParametersAndFilterForwarding) {
  TvxVariant v;
  EXPECT_EQ(Raised([&] { script_->SetParam(0, v, nullptr, 8); }),
            "OrvaneDB: Error: Attempt to set parameter on non-parameterized query [no error code]");
  EXPECT_EQ(Raised([&] { script_->GetParam(0, v); }),
            "OrvaneDB: Error: Attempt to get parameter on non-parameterized query [no error code]");
  auto* s = Add(script_.get(), "s");
  s->AddParam();
  s->AddParam();
  EXPECT_EQ(s->srnGetParamCount(), 2);
  EXPECT_EQ(s->srnGetParamValue(0), nullptr);
  script_->SetParam(1, TvxVariant(int32_t(4)), nullptr, 8);
  EXPECT_EQ(s->srnGetParamType(1), 8);
  ASSERT_NE(s->srnGetParamValue(1), nullptr);
  EXPECT_EQ(s->srnGetParamValue(1)->AsInteger(), 4);
  script_->GetParam(1, v);
  EXPECT_EQ(v.AsInteger(), 4);
  // A slot never set and one outside the list are refused, not read.
  EXPECT_EQ(RaisedCode([&] { script_->GetParam(0, v); }), 9986);
  EXPECT_EQ(RaisedCode([&] { script_->GetParam(2, v); }), 9986);
  EXPECT_EQ(RaisedCode([&] { script_->SetParam(5, v, nullptr, 8); }), 9986);

  EXPECT_EQ(script_->EvaluateFilter(nullptr), 1);
  Add(script_.get(), "t");
  EXPECT_EQ(Raised([&] { script_->EvaluateFilter(nullptr); }),
            "OrvaneDB: Stand-alone SQL statement expected [no error code]");
  EXPECT_FALSE(script_->IsFilterStatement());
}

TEST_F(SqlScript, OptionSwitchesReachTheirOwners) {
  std::u16string text = u"database MYOPT 'v 1' session OTHER bogus X";
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tk.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, tokens));
  script_->AddCustomSwitch(tokens->Token(0), tokens->Token(1), tokens->Token(2));
  ASSERT_EQ(session_->esoOptionSet("OTHER", "x"), 0);
  script_->AddCustomSwitch(tokens->Token(3), tokens->Token(4), nullptr);
  Add(script_.get(), "s");
  EXPECT_EQ(Run(), 0);
  std::string value;
  EXPECT_EQ(database_->esoOptionGetOwn("MYOPT", value), 0);
  EXPECT_EQ(value, "v 1");
  EXPECT_NE(session_->esoOptionGetOwn("OTHER", value), 0);

  script_->AddCustomSwitch(tokens->Token(5), tokens->Token(6), nullptr);
  TvxSqlContext c(nullptr, 0);
  try {
    Run(&c);
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), 8712);
    EXPECT_NE(e.Message().find("\"bogus\" is not a valid option owner"), std::string::npos) << e.Message();
  }
}

TEST_F(SqlScript, SetPasswordsChangesTheSessionList) {
  struct TCase {
    uint8_t Mode;
    std::vector<std::string> List;
    std::vector<std::string> Expected;
    const char* Sql;
  } cases[] = {
      {1, {"a", "b'c"}, {"x", "a", "b'c"}, "SET PASSWORDS ADD 'a', 'b''c'"},
      {2, {"x"}, {}, "SET PASSWORDS REMOVE 'x'"},
      {3, {"n"}, {"n"}, "SET PASSWORDS 'n'"},
      {0, {}, {}, "SET PASSWORDS"},
  };
  for (const auto& c : cases) {
    session_->ssPasswordRemoveAll();
    session_->ssPasswordAdd("x");
    auto script = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
    auto* sp = new TvxSqlSetPasswords(script.get(), nullptr);
    sp->Mode = c.Mode;
    if (!c.List.empty()) sp->Passwords = std::make_unique<std::vector<std::string>>(c.List);
    script->Add(sp);
    script->Prepare(proxy_.get(), nullptr);
    EXPECT_EQ(session_->GetPasswords(), c.Expected) << c.Sql;
    EXPECT_EQ(Narrow(sp->SQLText()), c.Sql);
    std::unique_ptr<TvxSqlNode> copy = sp->Clone(nullptr);
    EXPECT_TRUE(copy->IsEqual(sp));
  }
}

}  // namespace
