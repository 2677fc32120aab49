// Queries driven by SQL text: the views, table functions and procedures
// that FROM reaches, SELECT rewrites compared with the plain evaluation,
// and live results over one table.
#include <algorithm>

#include "sql_text_util.h"

namespace {

using sqltext::Rows;
using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlQueryText : public SqlTextFixture {
 protected:
  // T(K, A, B) with a NULL in each of A and B.
  void MakeT() {
    Exec("CREATE TABLE T (K INTEGER, A NVARCHAR(10), B INTEGER)");
    Exec("INSERT INTO T VALUES (1, 'x', 10), (2, 'y', NULL), (3, NULL, 30)");
  }
};

TEST_F(SqlQueryText, ViewsInFromExpandTheirStoredQuery) {
  MakeT();
  Exec("CREATE VIEW V AS SELECT K, B FROM T WHERE K > 1");
  EXPECT_EQ(Query("SELECT * FROM V"), (Lines{"2,-", "3,30"}));
  // A correlation name, a filter and a join with the base table.
  EXPECT_EQ(Query("SELECT W.K FROM V W WHERE W.B IS NULL"), (Lines{"2"}));
  EXPECT_EQ(Query("SELECT T.A, V.B FROM T, V WHERE T.K = V.K ORDER BY T.K"), (Lines{"y,-", "-,30"}));
  // New column names for a view and for a table.
  EXPECT_EQ(Query("SELECT W.P FROM V W (P, Q) WHERE W.Q = 30"), (Lines{"3"}));
  EXPECT_EQ(Query("SELECT X.R FROM T X (P, Q, R) WHERE X.P = 1"), (Lines{"10"}));
  // A view over a view sees the rows of the base table as they are now.
  Exec("CREATE VIEW V2 AS SELECT K FROM V WHERE B IS NOT NULL");
  Exec("INSERT INTO T VALUES (4, 'z', 40)");
  EXPECT_EQ(Query("SELECT * FROM V2 ORDER BY K"), (Lines{"3", "4"}));
  // Dependencies: neither the table nor the inner view can be dropped.
  EXPECT_NE(Fails("DROP TABLE T").find("It is referred to from the view \"V\""), std::string::npos);
  EXPECT_NE(Fails("DROP VIEW V").find("It is referred to from the view \"V2\""), std::string::npos);
  Exec("DROP VIEW V2");
  Exec("DROP VIEW V");
  Exec("DROP TABLE T");
  EXPECT_NE(Fails("SELECT * FROM V").find("V"), std::string::npos);
}

TEST_F(SqlQueryText, TableFunctionsAndProceduresInFrom) {
  MakeT();
  Exec("CREATE FUNCTION F(x INTEGER) RETURNS TABLE READS SQL DATA RETURN (SELECT * FROM T WHERE K >= x)");
  Exec("CREATE PROCEDURE P(x INTEGER) READS SQL DATA BEGIN SELECT K, A FROM T WHERE K <= x; END");
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT * FROM TABLE(F(2)) X", {"2,y,-", "3,-,30"}},
      {"SELECT X.K FROM TABLE(F(1 + 1)) X WHERE X.B IS NULL", {"2"}},
      // New column names for the function's result.
      {"SELECT Y.Q FROM TABLE(F(1)) Y (Q, R, S) WHERE Y.S > 10", {"3"}},
      // Joined with a stored table.
      {"SELECT T.K, X.K FROM T, TABLE(F(3)) X WHERE T.B = X.B", {"3,3"}},
      // The invocation as a table operand: function and procedure.
      {"SELECT * FROM (TABLE(F(3))) X", {"3,-,30"}},
      {"SELECT * FROM (TABLE(P(2))) X ORDER BY K DESC", {"2,y", "1,x"}},
      {"TABLE(P(1))", {"1,x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.Text), c.Rows) << c.Text;
  // Failures name the function.
  EXPECT_EQ(Fails("SELECT * FROM TABLE(G(1)) Z"), "Function \"G\" not found");
  EXPECT_EQ(Fails("SELECT * FROM TABLE(UPPER('a')) Z"), "Invalid function call");
  EXPECT_NE(Fails("SELECT * FROM TABLE(F()) Z").find("out of bounds"), std::string::npos);
}

TEST_F(SqlQueryText, APreparedQueryCallsItsTableFunctionAgainOnEachRun) {
  MakeT();
  Exec("CREATE FUNCTION F(x INTEGER) RETURNS TABLE READS SQL DATA RETURN (SELECT K FROM T WHERE K >= x)");
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT * FROM TABLE(F(?)) X", &prep), 0) << vxtest::PendingText();
  for (int32_t from : {3, 1}) {
    TvxSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value = {static_cast<uint8_t>(from), 0, 0, 0};
    ASSERT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    EXPECT_EQ(Rows(cursor).size(), static_cast<size_t>(4 - from)) << from;
    cursor->Free();
  }
  st->Free();
}

}  // namespace

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

// The rows sorted unless their order is part of the answer.
Lines Bag(Lines rows, bool ordered) {
  if (!ordered) std::sort(rows.begin(), rows.end());
  return rows;
}

// Live results: the table's own rows seen through the select list.
class SqlLiveResult : public SqlTextFixture {
 protected:
  void SetUp() override {
    SqlTextFixture::SetUp();
    Exec("CREATE TABLE T (K INTEGER PRIMARY KEY, A NVARCHAR(10), B INTEGER)");
    Exec("INSERT INTO T VALUES (3, NULL, 30), (1, 'x', 10), (2, 'y', NULL)");
  }
  // Field number of `name` in the cursor's layout.
  static int32_t Field(TvxAbstractCursor* c, const char* name) {
    return c->GetDataDictionary()->GetFieldsDescriptor()->GetFieldFromName(name);
  }
  // Sets field `name` of the row with the given position (0-based, cursor
  // order) to `value` and posts the row.
  static int32_t Change(TvxAbstractCursor* c, int32_t row, const char* name, const TvxVariant& value) {
    TvxFieldsDescriptor* f = c->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f->GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    for (int32_t i = 0; i <= row; ++i)
      if (int32_t r = c->RecordGetNext(0, record.data())) return r;
    f->SetRecordFieldAsVariant(record.data(), Field(c, name), value);
    return c->RecordModify(record.data(), true);
  }
};

TEST_F(SqlLiveResult, FilteredAndProjectedSelectsStayLive) {
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT * FROM T", {"1,x,10", "2,y,-", "3,-,30"}},
      {"SELECT K, B FROM T WHERE K > 1", {"2,-", "3,30"}},
      {"SELECT A FROM T WHERE B IS NULL OR K = 1", {"x", "y"}},
      // Calculated and renamed columns; NULL stays NULL in a calculation.
      {"SELECT K, B + 1 AS C FROM T", {"1,11", "2,-", "3,31"}},
      {"SELECT A AS N FROM T WHERE K <> 2", {"-", "x"}},
      // ORDER BY delivered by the primary key.
      {"SELECT B, K FROM T ORDER BY K", {"10,1", "-,2", "30,3"}},
  };
  for (const auto& c : cases) {
    sqltext::TRun live = Run(c.Text, true);
    ASSERT_EQ(live.Code, 0) << c.Text << ": " << live.Error;
    EXPECT_TRUE(live.Live) << c.Text;
    // The same rows as the copied result (in the order asked for, if any).
    const bool ordered = std::string(c.Text).find("ORDER BY") != std::string::npos;
    EXPECT_EQ(Bag(sqltext::Rows(live.Cursor), ordered), c.Rows) << c.Text;
    EXPECT_EQ(Bag(Query(c.Text), ordered), c.Rows) << c.Text;
  }
}

TEST_F(SqlLiveResult, RequestsThatCannotStayLiveAreCopied) {
  Exec("CREATE TABLE U (K INTEGER, D BLOB)");
  Exec("INSERT INTO U (K) VALUES (1)");
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT TOP 1 K FROM T ORDER BY K", {"1"}},
      {"SELECT DISTINCT B FROM T WHERE B > 10", {"30"}},
      {"SELECT COUNT(*) FROM T", {"3"}},
      {"SELECT T.K FROM T, U WHERE T.K = U.K", {"1"}},
      {"SELECT SUBSTRING(A FROM 1 FOR 1) FROM T WHERE K = 1", {"x"}},
      {"SELECT K FROM T WHERE K IN (SELECT K FROM U)", {"1"}},
      {"SELECT K FROM T ORDER BY K DESC", {"3", "2", "1"}},
  };
  for (const auto& c : cases) {
    sqltext::TRun r = Run(c.Text, true);
    ASSERT_EQ(r.Code, 0) << c.Text << ": " << r.Error;
    EXPECT_FALSE(r.Live) << c.Text;
    EXPECT_EQ(Bag(sqltext::Rows(r.Cursor), std::string(c.Text).find("ORDER BY") != std::string::npos), c.Rows)
        << c.Text;
  }
}

TEST_F(SqlLiveResult, EditsWriteThroughToTheBaseTable) {
  // The key of the index that orders the rows rides along hidden.
  sqltext::TRun live = Run("SELECT A, B * 2 AS D FROM T WHERE K >= 2 ORDER BY K", true);
  ASSERT_EQ(live.Code, 0) << live.Error;
  ASSERT_TRUE(live.Live);
  TvxFieldsDescriptor* f = live.Cursor->GetDataDictionary()->GetFieldsDescriptor();
  ASSERT_EQ(f->Count(), 3);
  EXPECT_TRUE(f->GetField(Field(live.Cursor, "K"))->GetHidden());
  EXPECT_EQ(sqltext::Rows(live.Cursor), (Lines{"y,-", "-,60"}));
  // A plain column is written to the table; a calculated one is not.
  ASSERT_EQ(Change(live.Cursor, 0, "A", TvxVariant(std::u16string(u"q"))), 0) << vxtest::PendingText();
  ASSERT_EQ(Change(live.Cursor, 1, "D", TvxVariant(int32_t(7))), 0) << vxtest::PendingText();
  EXPECT_EQ(Query("SELECT * FROM T ORDER BY K"), (Lines{"1,x,10", "2,q,-", "3,-,30"}));
  EXPECT_EQ(sqltext::Rows(live.Cursor), (Lines{"q,-", "-,60"}));
}

}  // namespace

#include "vxSQLParse.h"
#include "vxSQLParseBuild.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseScript.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

// The text of a script after its simplification.
std::string Simplified(const std::string& text) {
  const std::u16string wide(text.begin(), text.end());
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(wide, tokens);
  for (int i = 0; i < 20 && block->Simplify(); ++i) {
  }
  return vxWideStringToString(block->SQLText());
}

TEST(SqlSelectRewrites, ApplyOnlyUnderTheirConditions) {
  sqltext::StartSqlText();
  const struct {
    const char* Text;
    const char* Expected;
  } cases[] = {
      // EXISTS over an equality with the outer table becomes IN.
      {"SELECT a FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k)",
       "SELECT o.a FROM o WHERE k IN (SELECT DISTINCT k FROM i);"},
      {"SELECT a FROM o WHERE EXISTS (SELECT * FROM i u WHERE u.k = o.k)",
       "SELECT o.a FROM o WHERE k IN (SELECT DISTINCT k FROM i);"},
      // With a correlation name the IN is flattened into a join next.
      {"SELECT x.a FROM o x WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k) AND x.a > 1",
       "SELECT x.a FROM o AS x, (SELECT DISTINCT k FROM i) AS flattened_in_table_1 WHERE x.a > 1 AND "
       "flattened_in_table_1.k = x.k;"},
      // Left alone: negated, no equality with the outer table, two OR-terms
      // outside, two inner factors, two outer tables, a column of another table.
      {"SELECT a FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.k = o.k)", "NOT EXISTS"},
      {"SELECT a FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = i.j)", "EXISTS (SELECT"},
      {"SELECT a FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k) OR a = 1", "EXISTS (SELECT"},
      {"SELECT a FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.j = 1)", "EXISTS (SELECT"},
      {"SELECT o.a FROM o, p WHERE EXISTS (SELECT * FROM i WHERE p.k = o.k)", "EXISTS (SELECT"},
      // A correlated single-table sub-query reads its table as a derived table.
      {"SELECT a FROM o WHERE o.b = (SELECT MAX(i.v) FROM i WHERE i.k = o.k)", "FROM (SELECT \"\" FROM i) AS i WHERE"},
      // Unchanged: the equality names a correlation name, not the table;
      // no equality with the outer query.
      {"SELECT a FROM o WHERE o.b = (SELECT MAX(u.v) FROM i u WHERE u.k = o.k)", "FROM i AS u WHERE"},
      {"SELECT a FROM o WHERE o.b = (SELECT MAX(i.v) FROM i WHERE i.k > o.k)", "FROM i WHERE"},
  };
  for (const auto& c : cases) {
    const std::string out = Simplified(c.Text);
    EXPECT_NE(out.find(c.Expected), std::string::npos) << c.Text << "\n  gave " << out;
  }
}

// The rewritten queries answer as the forms the rewrites leave alone.
class SqlRewriteResults : public SqlTextFixture {
 protected:
  void SetUp() override {
    SqlTextFixture::SetUp();
    Exec("CREATE TABLE O (K INTEGER, A NVARCHAR(5), B INTEGER)");
    Exec("INSERT INTO O VALUES (1, 'a', 10), (2, 'b', 20), (NULL, 'c', 30), (3, 'd', NULL), (4, 'e', 5)");
    Exec("CREATE TABLE I (K INTEGER, V INTEGER)");
    Exec("INSERT INTO I VALUES (1, 10), (1, 7), (2, NULL), (NULL, 30), (3, 1), (5, 5)");
  }
  std::vector<std::string> Sorted(const std::string& text) {
    std::vector<std::string> rows = Query(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(SqlRewriteResults, ExistsAndCorrelatedSubQueriesKeepTheirRows) {
  const struct {
    const char* Rewritten;
    const char* Plain;  // the same question in a form that is not rewritten
    Lines Rows;
  } cases[] = {
      {"SELECT A FROM O WHERE EXISTS (SELECT * FROM I WHERE I.K = O.K)",
       "SELECT A FROM O WHERE EXISTS (SELECT * FROM I WHERE I.K = O.K AND I.K = I.K)",
       {"a", "b", "d"}},
      {"SELECT A FROM O WHERE B > 5 AND EXISTS (SELECT * FROM I WHERE O.K = I.K)",
       "SELECT A FROM O WHERE B > 5 AND EXISTS (SELECT * FROM I WHERE O.K = I.K AND I.K = I.K)",
       {"a", "b"}},
      // Duplicate inner keys give each outer row once.
      {"SELECT O.K, B FROM O WHERE EXISTS (SELECT * FROM I WHERE I.K = O.K) AND K < 2",
       "SELECT O.K, B FROM O WHERE EXISTS (SELECT * FROM I WHERE I.K = O.K AND I.K = I.K) AND K < 2",
       {"1,10"}},
      // Correlated scalar sub-query over a derived table; NULL maxima and
      // NULL keys match nothing.
      {"SELECT A FROM O WHERE O.B = (SELECT MAX(I.V) FROM I WHERE I.K = O.K)",
       "SELECT A FROM O WHERE O.B = (SELECT MAX(I.V) FROM I WHERE (I.K = O.K AND I.V > 0) OR (I.K = O.K AND "
       "I.V <= 0) OR (I.K = O.K AND I.V IS NULL))",
       {"a"}},
      {"SELECT A, (SELECT COUNT(*) FROM I WHERE I.K = O.K) FROM O",
       "SELECT A, (SELECT COUNT(*) FROM I WHERE (I.K = O.K AND I.V > 0) OR (I.K = O.K AND I.V <= 0) OR (I.K = O.K "
       "AND I.V IS NULL)) FROM O",
       {"a,2", "b,1", "c,0", "d,1", "e,0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(c.Rewritten), c.Rows) << c.Rewritten;
    EXPECT_EQ(Sorted(c.Plain), c.Rows) << c.Plain;
  }
}

}  // namespace
