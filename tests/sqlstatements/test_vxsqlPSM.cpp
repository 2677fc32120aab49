// Tests of vxsqlPSM: stored procedures with IN/OUT/INOUT parameters and
// loops, stored functions, the checks of CREATE FUNCTION and CREATE
// PROCEDURE, RETURN's refusals, triggers stored, listed and dropped,
// LOGMESSAGE and DROP ROUTINE with its dependency check.
#include "sqlstmt_test_util.h"
#include "vxsqlDataDef.h"
#include "vxsqlPSM.h"
#include "vxsqlDataManip.h"
#include "vxsqlTableExp.h"

using namespace stmttest;

namespace {

template <class T>
T* In(TvxSqlStatementBlock* block) {
  auto* s = new T(block, nullptr);
  block->Add(s);
  return s;
}

TvxSqlSETStatement* Set(TvxSqlStatementBlock* block, const std::string& name,
                        const std::function<std::unique_ptr<TvxSqlSimpleExpression>(TvxSqlNode*)>& value) {
  auto* s = In<TvxSqlSETStatement>(block);
  s->Name.Set(name);
  s->Kind = 2;
  s->Expression = Value(s, value(s));
  return s;
}

class SqlRoutines : public Fixture {
 public:
  // CREATE PROCEDURE Sum(IN n INT, OUT total INT, INOUT acc INT)
  //   DECLARE i INT DEFAULT 0; SET total = 0;
  //   WHILE i < n DO SET i = i + 1; IF i = 3 THEN ITERATE END IF;
  //     IF i = 5 THEN LEAVE END IF; SET total = total + i; END WHILE;
  //   SET acc = acc + total;
  TvxSqlCREATEPROC* AddSumProcedure(const std::string& name = "Sum") {
    auto* p = Add<TvxSqlCREATEPROC>();
    p->Name.Set(name);
    p->AddParam("n", vxtInt32, 0, nullptr, 0, 0, "", 0, "", 0, 0);
    p->AddParam("total", vxtInt32, 1, nullptr, 0, 0, "", 0, "", 0, 0);
    p->AddParam("acc", vxtInt32, 2, nullptr, 0, 0, "", 0, "", 0, 0);
    p->Body = std::make_unique<TvxSqlStatementBlock>(p, nullptr);
    TvxSqlStatementBlock* body = p->Body.get();
    auto* declare = In<TvxSqlDECLAREStatement>(body);
    auto zero = std::make_unique<TvxSqlIntegerLiteral>(declare);
    declare->DeclareVariables({"i"}, vxtInt32, 0, 0, "", 0, "", 0, 1, std::move(zero));
    Set(body, "total", [](TvxSqlNode* s) { return Int(s, 0); });
    auto* loop = In<TvxSqlWHILE>(body);
    loop->Condition = Cond(loop, Name(loop, "i"), vxsrLess, Name(loop, "n"));
    loop->Body = std::make_unique<TvxSqlStatementBlock>(loop, nullptr);
    TvxSqlStatementBlock* pass = loop->Body.get();
    Set(pass, "i", [](TvxSqlNode* s) { return Plus(Name(s, "i"), Int(s, 1)); });
    for (int stop : {3, 5}) {
      auto* cond = In<TvxSqlIfStatement>(pass);
      cond->Condition = Cond(cond, Name(cond, "i"), vxsrEqual, Int(cond, stop));
      cond->ThenBlock = std::make_unique<TvxSqlStatementBlock>(cond, nullptr);
      if (stop == 3)
        In<TvxSqlContinueStatement>(cond->ThenBlock.get());
      else
        In<TvxSqlBreakStatement>(cond->ThenBlock.get());
    }
    Set(pass, "total", [](TvxSqlNode* s) { return Plus(Name(s, "total"), Name(s, "i")); });
    Set(body, "acc", [](TvxSqlNode* s) { return Plus(Name(s, "acc"), Name(s, "total")); });
    return p;
  }
  // Variables of the script's context.
  void Declare(std::initializer_list<std::pair<const char*, int32_t>> variables) {
    std::vector<TvxSqlContext::TVariable> list;
    for (const auto& v : variables) {
      defs_.push_back(std::make_unique<TvxSqlParmDef>(v.first, vxtInt32, 2, 0, 0, "", 0, "", 0, 0, nullptr));
      list.emplace_back(v.first, defs_.back().get());
    }
    context_.DeclareVariables(list);
    for (const auto& v : variables) context_.SetValue(v.first, TvxVariant(v.second), nullptr);
  }
  int64_t Var(const char* name) {
    TvxVariant v;
    context_.GetValue(name, v);
    return v.IsNull() ? -999 : v.AsInt64();
  }
  TvxSqlExecStatement* AddCall(const std::string& name, std::initializer_list<const char*> args) {
    auto* c = Add<TvxSqlExecStatement>();
    c->RoutineName.Set(name);
    for (const char* a : args)
      c->AddArgument(std::isdigit(static_cast<unsigned char>(a[0])) ? Int(c, std::stoll(a)) : Name(c, a));
    return c;
  }
  // CREATE FUNCTION name(a INT) RETURNS INT: BEGIN RETURN a + 1 END.
  TvxSqlCREATEFUNC* AddPlusOne(const std::string& name) {
    auto* f = Add<TvxSqlCREATEFUNC>();
    f->Name.Set(name);
    f->AddParam("a", vxtInt32, nullptr, 0, 0, "", 0, "", 0, 0);
    f->SetReturnType(vxtInt32, 0, 0, "", 0, "", 0);
    f->Body = std::make_unique<TvxSqlStatementBlock>(f, nullptr);
    auto* r = In<TvxSqlRETURN>(f->Body.get());
    r->Value = Value(r, Plus(Name(r, "a"), Int(r, 1)));
    return f;
  }
  std::vector<std::unique_ptr<TvxSqlParmDef>> defs_;
};

TEST_F(SqlRoutines, ProcedureWithInOutInoutParametersAndALoop) {
  NewScript();
  AddSumProcedure();
  ASSERT_EQ(Run(), 0);
  ASSERT_TRUE(proxy_->GetCatalogue()->ProcedureExists("Sum"));

  Declare({{"x", 55}, {"y", 100}});
  NewScript();
  AddCall("Sum", {"10", "x", "y"});
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Var("x"), 7);    // 1 + 2 + 4: 3 skipped, the loop left at 5
  EXPECT_EQ(Var("y"), 107);  // INOUT started with the caller's value
  // A second call starts from freshly initialised variables.
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Var("y"), 114);
}

TEST_F(SqlRoutines, CallRefusals) {
  NewScript();
  AddSumProcedure();
  AddPlusOne("PlusOne");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddCall("Sum", {"1", "2"});
              Run();
            }),
            "Argument count mismatch between declaration (stored procedure: 3) and use (call statement:2)");
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddCall("Nope", {});
              Run();
            }),
            "A stored procedure with the name Nope does not exist");
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddCall("PlusOne", {"1"});
              Run();
            }),
            "Only proper stored procedures may be invoked using the CALL construct");
}

TEST_F(SqlRoutines, StoredProcedureReadsBackWithItsBodyAndLocale) {
  NewScript();
  TvxSqlCREATEPROC* p = AddSumProcedure();
  ASSERT_EQ(Run(), 0);
  auto loaded = proxy_->GetCatalogue()->LoadRoutine("Sum");
  ASSERT_NE(loaded, nullptr);
  auto* back = dynamic_cast<TvxSqlCREATEPROC*>(loaded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->StoredVersion, vxSqlRoutineStreamVersion);
  EXPECT_EQ(back->ParamCount(), 3);
  EXPECT_EQ(back->GetParam(2)->Mode, 2);
  EXPECT_EQ(vxWideStringToString(back->SQLText()), vxWideStringToString(p->SQLText()));
  EXPECT_EQ(vxWideStringToString(back->SQLText()).rfind("CREATE PROCEDURE Sum(n, total, acc) AS ", 0), 0u);
}

TEST_F(SqlRoutines, FunctionsEvaluateWithAFreshContextAndTheNullCallClause) {
  NewScript();
  AddPlusOne("PlusOne");
  AddPlusOne("Strict")->Characteristics.NullCall = 1;
  ASSERT_EQ(Run(), 0);
  for (const char* name : {"PlusOne", "Strict"}) {
    auto loaded = proxy_->GetCatalogue()->LoadRoutine(name);
    auto* f = dynamic_cast<TvxSqlCREATEFUNC*>(loaded.get());
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->ReturnsTable);
    EXPECT_FALSE(f->IsTableFunction());
    f->srnSetDatabaseProxy(proxy_.get());
    TvxIntfPtr<TvxVariantList> args(new TvxVariantList(1));
    args->SetValue(0, TvxVariant(int32_t(41)), nullptr);
    TvxVariant result;
    f->safEvaluate(args.get(), nullptr, result, &context_);
    EXPECT_EQ(result.AsInt64(), 42);
    args->SetValue(0, TvxVariant::Null(), nullptr);
    f->safEvaluate(args.get(), nullptr, result, &context_);
    EXPECT_TRUE(result.IsNull()) << name;
    loaded.release();
    f->safRelease();
  }
}

TEST_F(SqlRoutines, CreateChecksComeInTheirOrder) {
  struct TCase {
    const char* Expected;
    std::function<void(SqlRoutines*)> Make;
  } cases[] = {
      {"Only CLR routines may specify NO SQL as SQL-data access indication",
       [](SqlRoutines* t) { t->AddPlusOne("F1")->Characteristics.DataAccess = 0; }},
      {"Semantic error: Function \"F2\" must return a value",
       [](SqlRoutines* t) {
         TvxSqlStatementBlock* body = t->AddPlusOne("F2")->Body.get();
         for (TvxSqlRootNode* s : body->Statements) delete s;  // the block owns them
         body->Statements.clear();
       }},
      {"Semantic error on function \"F3\" : Type mismatch between RETURNS and RETURN statement",
       [](SqlRoutines* t) { t->AddPlusOne("F3")->ReturnsTable = true; }},
      {"Procedures may not specify a Null-call clause",
       [](SqlRoutines* t) { t->AddSumProcedure("P1")->Characteristics.NullCall = 1; }},
      {"Duplicate name in parameter list:\"A\"",
       [](SqlRoutines* t) { t->AddPlusOne("F4")->AddParam("A", vxtInt32, nullptr, 0, 0, "", 0, "", 0, 0); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Raised([&] {
                NewScript();
                c.Make(this);
                Run();
              }),
              c.Expected);
  }
  // With LANGUAGE CLR the NO SQL check passes.
  NewScript();
  TvxSqlCREATEFUNC* clr = AddPlusOne("Clr");
  clr->Characteristics.DataAccess = 0;
  clr->Characteristics.Language = 1;
  EXPECT_EQ(Run(), 0);
  // Functions and procedures share one name space.
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddSumProcedure("Clr");
              Run();
            }),
            "A function with the name Clr already exists");
}

TEST_F(SqlRoutines, ReturnRefusals) {
  // RETURN inside a procedure.
  NewScript();
  auto* p = AddSumProcedure("P");
  auto* r = In<TvxSqlRETURN>(p->Body.get());
  r->Value = Value(r, Int(r, 1));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddCall("P", {"1", "1", "1"});
              Run();
            }),
            "Calling RETURN from a procedure is not allowed");
  // RETURN at the top of a script fails when the script is prepared.
  EXPECT_EQ(Raised([&] {
              NewScript();
              auto* top = Add<TvxSqlRETURN>();
              top->Value = Value(top, Int(top, 1));
              Run();
            }),
            "Error in statement: Method not implemented:TvxSqlRETURN.Bind");
  // LEAVE outside a loop names BREAK.
  EXPECT_EQ(Raised([&] {
              NewScript();
              Add<TvxSqlBreakStatement>();
              Run();
            }),
            "BREAK may not appear outside loops");
}

TEST_F(SqlRoutines, RepeatRunsAtLeastOnceAndStopsWhenTheConditionHolds) {
  Declare({{"k", 0}});
  NewScript();
  auto* loop = Add<TvxSqlREPEAT>();
  loop->Body = std::make_unique<TvxSqlStatementBlock>(loop, nullptr);
  Set(loop->Body.get(), "k", [](TvxSqlNode* s) { return Plus(Name(s, "k"), Int(s, 1)); });
  loop->Condition = Cond(loop, Name(loop, "k"), vxsrGreaterEqual, Int(loop, 0));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Var("k"), 1);
  loop->Condition = Cond(loop, Name(loop, "k"), vxsrGreaterEqual, Int(loop, 4));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Var("k"), 4);
}

TEST_F(SqlRoutines, SetDefaultRestoresTheDeclaredDefault) {
  std::vector<TvxSqlContext::TVariable> list;
  auto lit = std::make_unique<TvxSqlIntegerLiteral>(nullptr);
  lit->Value = 5;
  defs_.push_back(std::make_unique<TvxSqlParmDef>("v", vxtInt32, 2, 0, 0, "", 0, "", 0, 1, std::move(lit)));
  list.emplace_back("v", defs_.back().get());
  context_.DeclareVariables(list);
  EXPECT_EQ(Var("v"), 5);
  NewScript();
  Set(script_.get(), "v", [](TvxSqlNode* s) { return Int(s, 9); });
  auto* dflt = Add<TvxSqlSETStatement>();
  dflt->Name.Set("v");
  dflt->Kind = 1;
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Var("v"), 5);
  dflt->Qualified = true;
  dflt->Qualifier.Set("t");
  EXPECT_EQ(Raised([&] { Run(); }), "DEFAULT cannot be used in this context");
}

// ---- triggers ----------------------------------------------------------------------------------

class SqlTriggers : public SqlRoutines {
 protected:
  void SetUp() override {
    SqlRoutines::SetUp();
    for (const char* name : {"T", "U"})
      ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([&](TvxSqlCREATETABLE* t) {
                  t->TableName.Set(name);
                  auto e = std::make_unique<TvxSqlTableElement>(t);
                  e->Column = std::make_unique<TvxSqlColumn>(e.get());
                  e->Column->scSetName("C");
                  e->FieldType = vxtInt32;
                  t->AddElement(std::move(e));
                }),
                0);
  }
  TvxSqlCREATETRIGGER* AddTrigger(const std::string& name, const std::string& table) {
    auto* t = Add<TvxSqlCREATETRIGGER>();
    t->Name.Set(name);
    t->TableName.Set(table);
    t->Timing = 1;
    t->Events = 2;
    t->UpdateColumns = std::make_unique<TvxSqlNodeList>(t);
    auto* c = new TvxSqlColumn(t);
    c->scSetName("C");
    t->UpdateColumns->Add(c);
    t->Body = std::make_unique<TvxSqlStatementBlock>(t, nullptr);
    auto* del = In<TvxSqlDELETE>(t->Body.get());  // the body names table U
    auto* ref = new TvxSqlTableRef(del);
    ref->SetTableName("U");
    del->TableRef.reset(ref);
    return t;
  }
};

TEST_F(SqlTriggers, StoredListedAndDropped) {
  NewScript();
  AddTrigger("Tr", "T");
  ASSERT_EQ(Run(), 0);
  TvxSqlPSMDictionary* cat = proxy_->GetCatalogue();
  EXPECT_EQ(cat->List(TvxSqlPSMDictionary::rkTrigger), std::vector<std::string>{"Tr"});
  EXPECT_EQ(cat->TriggersForTable("T"), std::vector<std::string>{"Tr"});

  EXPECT_EQ(Raised([&] {
              NewScript();
              AddTrigger("Tr", "T");
              Run();
            }),
            "Error in TriggerAddBegin: Trigger already exists: Tr");
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddTrigger("Other", "Missing");
              Run();
            }),
            "Error in statement: Unable to open table: \"Missing\"");
  {
    auto holder = Open("T");
    EXPECT_EQ(Raised([&] {
                NewScript();
                AddTrigger("Busy", "T");
                Run();
              }),
              "Error in statement: Unable to obtain exclusive access to table: \"T\"");
  }
  EXPECT_EQ(RunOne<TvxSqlDROPTRIGGER>([](TvxSqlDROPTRIGGER* d) {
              d->Name.Set("x");
              d->IfExists = true;
            }),
            0);
  EXPECT_EQ(Raised([&] { RunOne<TvxSqlDROPTRIGGER>([](TvxSqlDROPTRIGGER* d) { d->Name.Set("x"); }); }),
            "Unknown trigger:x");
  EXPECT_EQ(RunOne<TvxSqlDROPTRIGGER>([](TvxSqlDROPTRIGGER* d) { d->Name.Set("Tr"); }), 0);
  EXPECT_TRUE(cat->List(TvxSqlPSMDictionary::rkTrigger).empty());
}

TEST_F(SqlTriggers, ReferencesAndTheirEffectOnDrop) {
  NewScript();
  TvxSqlCREATETRIGGER* t = AddTrigger("Tr", "T");
  EXPECT_TRUE(t->ReferencesTable("u"));
  EXPECT_FALSE(t->ReferencesTable("T"));  // its own target only when the body names it
  EXPECT_TRUE(t->ReferencesColumn("T", "c"));
  EXPECT_FALSE(t->ReferencesColumn("T", "D"));
  ASSERT_EQ(Run(), 0);
  // The stored trigger keeps U from being dropped; dropping T drops the trigger.
  EXPECT_EQ(Raised([&] { RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) { d->TableName.Set("U"); }); }),
            "The table \"U\" cannot be dropped. It is referred to from the trigger \"Tr\"");
  EXPECT_EQ(RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) { d->TableName.Set("T"); }), 0);
  EXPECT_TRUE(proxy_->GetCatalogue()->List(TvxSqlPSMDictionary::rkTrigger).empty());
  EXPECT_EQ(RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) { d->TableName.Set("U"); }), 0);
}

TEST_F(SqlTriggers, TheStoredTriggerReadsBackWithItsParts) {
  NewScript();
  TvxSqlCREATETRIGGER* t = AddTrigger("Tr", "T");
  t->OldName.Set("O");
  t->Description.Set(u"audit");
  auto back = RoundTrip(*t);
  auto* b = dynamic_cast<TvxSqlCREATETRIGGER*>(back.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->StoredVersion, vxSqlRoutineStreamVersion);
  EXPECT_EQ(b->OldName.Get(), "O");
  EXPECT_EQ(b->Description.Get(), u"audit");
  EXPECT_EQ(b->Events, 2);
  EXPECT_EQ(vxWideStringToString(b->SQLText()), vxWideStringToString(t->SQLText()));
  // The pseudo-tables are never set: their prefixes are refused.
  bool outer = false;
  EXPECT_EQ(Raised([&] { b->ResolveField(nullptr, false, "OLD", "C", {}, b, 0, outer, true); }),
            "Invalid use of OLD. pseudo-table prefix.");
  EXPECT_EQ(Raised([&] { b->ResolveField(nullptr, false, "new", "C", {}, b, 0, outer, true); }),
            "Invalid use of trigger pseudo-table prefix.");
  EXPECT_EQ(b->ResolveField(nullptr, false, "X", "C", {}, b, 0, outer, false), nullptr);
}

// ---- LOGMESSAGE and DROP ROUTINE --------------------------------------------------------

TEST_F(SqlRoutines, LogMessageWritesOneLineWhenTheLogIsOn) {
  NewScript();
  auto* log = Add<TvxSqlLogStatement>();
  log->AddExpression(Str(log, u"a"));
  log->AddExpression(Null(log));
  log->AddExpression(Int(log, 3));
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(!script_->Log || script_->Log->empty());
  script_->sbSetLogging(true);
  ASSERT_EQ(Run(), 0);
  ASSERT_TRUE(script_->Log);
  bool found = false;
  for (const std::string& line : *script_->Log) found = found || line.find("a, <null>, 3") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_EQ(vxWideStringToString(log->SQLText()).rfind("LOG(", 0), 0u);
}

TEST_F(SqlRoutines, DropRoutineKindsAndDependencies) {
  NewScript();
  AddSumProcedure("P");
  ASSERT_EQ(Run(), 0);
  // Q calls P.
  NewScript();
  auto* q = Add<TvxSqlCREATEPROC>();
  q->Name.Set("Q");
  q->Body = std::make_unique<TvxSqlStatementBlock>(q, nullptr);
  auto* call = In<TvxSqlExecStatement>(q->Body.get());
  call->RoutineName.Set("P");
  ASSERT_EQ(Run(), 0);

  auto drop = [&](uint8_t kind, const char* name, bool ifExists, bool restrict) {
    return RunOne<TvxSqlDROPROUTINE>([&](TvxSqlDROPROUTINE* d) {
      d->Name.Set(name);
      d->Kind = kind;
      d->IfExists = ifExists;
      d->Restrict = restrict;
    });
  };
  EXPECT_EQ(Raised([&] { drop(2, "P", false, true); }), "No function found with the name \"P\"");
  EXPECT_EQ(Raised([&] { drop(1, "P", false, true); }),
            "The routine \"P\" cannot be dropped. It is referred to from the stored procedure \"Q\"");
  EXPECT_EQ(drop(0, "X", true, true), 0);
  EXPECT_EQ(Raised([&] { drop(0, "X", false, true); }), "No routine found with the name \"X\"");
  EXPECT_EQ(drop(0, "P", false, false), 0);  // NORESTRICT
  EXPECT_FALSE(proxy_->GetCatalogue()->ProcedureExists("P"));
  EXPECT_EQ(drop(0, "Q", false, true), 0);
}

}  // namespace
