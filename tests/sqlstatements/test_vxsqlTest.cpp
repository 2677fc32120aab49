// Tests of vxsqlTest: ASSERT TABLE, TRY ... CATCH and SIGNAL.
#include "sqlstmt_test_util.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlTableExp.h"
#include "vxsqlTest.h"

using namespace stmttest;

namespace {

class SqlTestStatements : public Fixture {
 protected:
  // CREATE TABLE name (K INT, V VARCHAR(10)) and its rows (V "N" = NULL).
  void MakeTable(const std::string& name, const std::vector<std::pair<int, std::string>>& rows,
                 const std::string& secondColumn = "V") {
    ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([&](TvxSqlCREATETABLE* t) {
                t->TableName.Set(name);
                for (const std::string& n : {std::string("K"), secondColumn}) {
                  auto e = std::make_unique<TvxSqlTableElement>(t);
                  e->Column = std::make_unique<TvxSqlColumn>(e.get());
                  e->Column->scSetName(n);
                  e->FieldType = n == "K" ? vxtInt32 : vxtNullString;
                  e->Size = n == "K" ? 0 : 10;
                  t->AddElement(std::move(e));
                }
              }),
              0);
    if (rows.empty()) return;
    NewScript();
    auto* ins = Add<TvxSqlINSERT>();
    ins->TableName.Set(name);
    auto list = std::make_unique<TvxSqlValueListList>(ins);
    for (const auto& r : rows) {
      auto* row = new TvxSqlValueList(list.get());
      auto* k = new TvxSqlValueItem(row);
      k->Expression = Int(k, r.first);
      row->AddItem(k);
      auto* v = new TvxSqlValueItem(row);
      if (r.second != "N") v->Expression = Str(v, vxStringToWideString(r.second));
      row->AddItem(v);
      list->AddRow(row);
    }
    ins->Rows = std::move(list);
    ASSERT_EQ(Run(), 0);
  }
  std::string Assert(const std::string& a, const std::string& b, bool ignoreOrder = false) {
    return Raised([&] {
      RunOne<TvxSqlAssertion>([&](TvxSqlAssertion* s) {
        s->FirstTable.Set(a);
        s->SecondTable.Set(b);
        s->IgnoreOrder = ignoreOrder;
      });
    });
  }
};

TEST_F(SqlTestStatements, AssertComparesStructureAndRows) {
  MakeTable("A", {{1, "x"}, {2, "N"}});
  MakeTable("B", {{2, "N"}, {1, "x"}});
  MakeTable("C", {{1, "x"}, {2, "N"}, {3, "z"}});
  MakeTable("D", {{1, "x"}, {2, "y"}}, "W");
  MakeTable("E", {{1, "x"}, {0, "N"}});
  EXPECT_EQ(Assert("A", "A"), "(nothing raised)");
  EXPECT_EQ(Assert("A", "B"), "Value of field 0 (K) differs in row 1 (1 vs 2)");
  EXPECT_EQ(Assert("A", "B", true), "(nothing raised)");
  EXPECT_EQ(Assert("A", "C"), "Number of rows differ. Table A has 2 rows whereas table C has 3 rows");
  EXPECT_EQ(Assert("A", "D"), "The names of column #1 differs (V <> W)");
  EXPECT_EQ(Assert("A", "E"), "Value of field 0 (K) differs in row 2 (2 vs 0)");
  EXPECT_EQ(Assert("A", "Missing"), "Error in statement: Unable to open table: \"Missing\"");
}

TEST_F(SqlTestStatements, AssertShowsNullAgainstAValue) {
  MakeTable("A", {{1, "N"}});
  MakeTable("B", {{1, "0"}});
  EXPECT_EQ(Assert("A", "B"), "Value of field 1 (V) differs in row 1 (<null> vs 0)");
}

// TRY SIGNAL 'x' CATCH <condition> [statements] END.
class SqlTry : public Fixture {
 protected:
  TvxSqlTRY* AddTry(bool catchHolds, bool withStatements) {
    auto* t = Add<TvxSqlTRY>();
    t->Body = std::make_unique<TvxSqlStatementBlock>(t, nullptr);
    auto* signal = new TvxSqlTHROW(t->Body.get(), nullptr);
    signal->Expression = Str(signal, u"x");
    t->Body->Add(signal);
    auto phrase = std::make_unique<TvxSqlCatchBlock>(t);
    phrase->Condition = Cond(phrase.get(), Int(phrase.get(), 1), vxsrEqual, Int(phrase.get(), catchHolds ? 1 : 2));
    if (withStatements) {
      phrase->Statements = std::make_unique<TvxSqlStatementBlock>(phrase.get(), nullptr);
      auto* inner = new TvxSqlTHROW(phrase->Statements.get(), nullptr);
      inner->Expression = Str(inner, u"again");
      phrase->Statements->Add(inner);
    }
    t->AddCatch(std::move(phrase));
    return t;
  }
};

TEST_F(SqlTry, CatchSwallowsTheSignalAndItsMessageEndsWithTheTry) {
  // The CATCH phrases see the SIGNAL's text (test_vxsqlStatementFaults reads
  // it with ERROR_MESSAGE); once the TRY is over the context holds none, and
  // a message that was there before comes back.
  NewScript();
  AddTry(true, false);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(context_.ErrorMessage, "");
  context_.ErrorMessage = "outer";
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(context_.ErrorMessage, "outer");
}

TEST_F(SqlTry, AFalseCatchLetsTheSignalThrough) {
  NewScript();
  AddTry(false, false);
  try {
    Run();
    FAIL() << "nothing raised";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15507);
    EXPECT_EQ(e.GetErrorText(), "x");
  }
}

TEST_F(SqlTry, AnErrorInTheCatchStatementsPropagates) {
  NewScript();
  AddTry(true, true);
  EXPECT_EQ(Raised([&] { Run(); }), "again");
}

TEST_F(SqlTry, CatchPhrasesMustBeBoolean) {
  NewScript();
  auto* t = AddTry(true, false);
  (*t->Catches)[0]->Condition = Cond(t, Int(t, 1));
  EXPECT_EQ(Raised([&] { Run(); }), "CATCH phrases must be Boolean expressions");
}

TEST(SqlTestStreams, TryAndSignalReadBackEqual) {
  vxSqlStatementsStartup();
  TvxSqlTRY t(nullptr, nullptr);
  t.Body = std::make_unique<TvxSqlStatementBlock>(&t, nullptr);
  auto* signal = new TvxSqlTHROW(t.Body.get(), nullptr);
  signal->Expression = Str(signal, u"x");
  t.Body->Add(signal);
  auto phrase = std::make_unique<TvxSqlCatchBlock>(&t);
  phrase->Condition = Cond(phrase.get(), Int(phrase.get(), 1), vxsrEqual, Int(phrase.get(), 1));
  t.AddCatch(std::move(phrase));
  auto back = RoundTrip(t);
  EXPECT_TRUE(t.IsEqual(back.get()));
  TvxSqlAssertion a(nullptr, nullptr);
  a.FirstTable.Set("A");
  a.SecondTable.Set("b");
  a.IgnoreOrder = true;
  auto ab = RoundTrip(a);
  EXPECT_TRUE(a.IsEqual(ab.get()));
  EXPECT_EQ(vxWideStringToString(ab->SQLText()), "ASSERT TABLE A = b IGNORE ORDER");
}

}  // namespace
