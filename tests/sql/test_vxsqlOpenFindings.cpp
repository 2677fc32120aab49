// Cases the differential tester and hand probes found after the first round
// of findings: a parenthesised query run as a whole statement, IS NULL over
// a function call in a join, membership in a TOP sub-query with ORDER BY,
// and a scalar sub-query next to a derived table's columns.
// Tests of vxsqlTableExpSet, vxsqlPredicates, vxsqlRowBuilder,
// vxsqlCondition and vxsqlProxiesRecordCopier.
#include <algorithm>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlOpenFindings : public SqlTextFixture {
 protected:
  // ONE(X) = {1}; T1(A, D) = {(1, NULL), (NULL, 2.5), (3, -1.5)};
  // T3(B) = {5, 6}; T4(A) = {3, 1, 2}.
  void MakeTables() {
    Exec("CREATE TABLE ONE (X INTEGER)");
    Exec("INSERT INTO ONE VALUES (1)");
    Exec("CREATE TABLE T1 (A INTEGER, D DOUBLE PRECISION)");
    Exec("CREATE INDEX T1X0 ON T1 (A)");
    Exec("INSERT INTO T1 VALUES (1, NULL), (NULL, 2.5), (3, -1.5)");
    Exec("CREATE TABLE T3 (B INTEGER)");
    Exec("CREATE INDEX T3X0 ON T3 (B)");
    Exec("INSERT INTO T3 VALUES (5), (6)");
    Exec("CREATE TABLE T4 (A INTEGER)");
    Exec("INSERT INTO T4 VALUES (3), (1), (2)");
  }
  struct TCase {
    const char* Text;
    Lines Rows;
    bool Ordered = false;  // compare in the cursor's order
  };
  void Check(const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
      Lines rows = Query(c.Text);
      Lines expected = c.Rows;
      if (!c.Ordered) {
        std::sort(rows.begin(), rows.end());
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(rows, expected) << c.Text;
    }
  }
};

// A parenthesised query as a whole statement hands out the cursor of its
// result once: the result used to be freed here and again by the SELECT
// that owned it, and the cursor pointed at freed memory.
TEST_F(SqlOpenFindings, ParenthesisedQueryAsStatement) {
  MakeTables();
  Check({
      {"(SELECT X FROM ONE)", {"1"}},
      {"((SELECT X FROM ONE))", {"1"}},
      {"(SELECT A FROM T4 ORDER BY A)", {"1", "2", "3"}, true},
      {"(SELECT A FROM T4 INTERSECT SELECT A FROM T1)", {"1", "3"}},
      {"(SELECT B FROM T3 UNION SELECT X FROM ONE)", {"1", "5", "6"}},
  });
  // The same statement executed again answers again, each cursor its own.
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString("(SELECT X FROM ONE)"), &prep), 0);
  TvxAbstractCursor* cursors[2] = {nullptr, nullptr};
  for (TvxAbstractCursor*& c : cursors) {
    TvxMemoryStream reply;
    ASSERT_EQ(st->Execute(c, TvxServerOpenMode::ReadOnly, &reply), 0);
    ASSERT_NE(c, nullptr);
  }
  EXPECT_NE(cursors[0], cursors[1]);
  for (TvxAbstractCursor* c : cursors) EXPECT_EQ(sqltext::Rows(c), Lines{"1"});
  st->Free();
  for (TvxAbstractCursor* c : cursors) c->Free();
}

// IS NULL over a function call keeps every row it holds for, in the
// condition of an inner join the row builder runs before an outer one and
// in WHERE over a cross join (both seen losing rows; the differential
// tester now generates the shape).
TEST_F(SqlOpenFindings, IsNullOverFunctionCallInJoins) {
  MakeTables();
  Check({
      {"SELECT Q1.A, Q2.B FROM T1 Q1 JOIN T3 Q2 ON (ABS(Q1.D) IS NULL) LEFT JOIN T1 Q3 ON (Q3.A = 7)",
       {"1,5", "1,6"}},
      {"SELECT Q3.A, Q2.B FROM T1 Q1 JOIN T3 Q2 ON (ABS(Q1.D) IS NULL) LEFT JOIN T1 Q3 ON (Q3.A = 7)",
       {"-,5", "-,6"}},
      {"SELECT Q1.A, Q2.B FROM T1 Q1 JOIN T3 Q2 ON (ABS(Q1.D) IS NULL)", {"1,5", "1,6"}},
      {"SELECT Q1.A, Q2.B FROM T1 Q1 JOIN T3 Q2 ON (ABS(Q1.D) + Q2.B IS NOT NULL) LEFT JOIN T1 Q3 ON (Q3.A = 7)",
       {"-,5", "-,6", "3,5", "3,6"}},
      {"SELECT Q1.A, Q2.B FROM T1 Q1, T3 Q2 WHERE ABS(Q1.D) IS NULL", {"1,5", "1,6"}},
      {"SELECT Q1.A, Q2.B FROM T1 Q1, T3 Q2 WHERE ABS(Q1.D) IS NOT NULL", {"-,5", "-,6", "3,5", "3,6"}},
      {"SELECT Q1.A, Q2.B FROM T1 Q1, T3 Q2 WHERE ABS(Q1.D) IS NULL OR Q1.A IS NULL",
       {"1,5", "1,6", "-,5", "-,6"}},
  });
}

// x IN (SELECT TOP n ... ORDER BY ...) looks at the first n rows of the
// ordered sub-query only.
TEST_F(SqlOpenFindings, InTopOrderedSubQuery) {
  MakeTables();
  Check({
      {"SELECT X FROM ONE WHERE 1 IN (SELECT TOP 1 A FROM T4 ORDER BY A)", {"1"}},
      {"SELECT X FROM ONE WHERE 3 IN (SELECT TOP 1 A FROM T4 ORDER BY A)", {}},
      {"SELECT X FROM ONE WHERE 3 IN (SELECT TOP 1 A FROM T4 ORDER BY A DESC)", {"1"}},
      {"SELECT X FROM ONE WHERE 2 IN (SELECT TOP 2 A FROM T4 ORDER BY A)", {"1"}},
      {"SELECT X FROM ONE WHERE 3 IN (SELECT TOP 2 A FROM T4 ORDER BY A)", {}},
      {"SELECT X FROM ONE WHERE 3 NOT IN (SELECT TOP 1 A FROM T4 ORDER BY A)", {"1"}},
      {"SELECT A FROM T4 WHERE A IN (SELECT TOP 2 A FROM T4 ORDER BY A DESC)", {"2", "3"}},
      {"SELECT A FROM T4 WHERE A NOT IN (SELECT TOP 2 A FROM T4 ORDER BY A DESC)", {"1"}},
      {"SELECT X FROM ONE WHERE 3 IN (SELECT DISTINCT TOP 1 A FROM T4 ORDER BY A)", {}},
      // Without ORDER BY the first rows are any rows: only their count is known.
      {"SELECT COUNT(*) FROM T4 WHERE A IN (SELECT TOP 2 A FROM T4)", {"2"}},
  });
}

// Nested IN sub-queries: simplifying a condition visits each sub-query
// once per pass (it used to visit it twice, so work doubled per level and
// forty levels did not finish).
TEST_F(SqlOpenFindings, DeeplyNestedInSubQueries) {
  MakeTables();
  for (const auto& [innermost, rows] : std::vector<std::pair<std::string, Lines>>{
           {"SELECT A FROM T4", {"1"}}, {"SELECT A FROM T4 WHERE A > 1", {}}}) {
    std::string text = innermost;
    for (int level = 0; level < 40; ++level) text = "SELECT X FROM ONE WHERE X IN (" + text + ")";
    EXPECT_EQ(Query(text), rows) << innermost;
  }
}

// A scalar sub-query next to a column of a derived table keeps its value
// and its NULL: the columns copied from the derived table's rows used to be
// moved as one block whenever the two records came out the same length,
// and the move overwrote a short text column (CHAR(1) fits into the
// padding behind a VARCHAR(8)) with the derived row's padding: a blank in
// place of NULL, a blank in place of the sub-query's text. Every outer
// column against every sub-query item, over an empty and a filled table;
// the answers agree with another SQL engine.
TEST_F(SqlOpenFindings, ScalarSubQueryNextToDerivedColumns) {
  Exec("CREATE TABLE S1 (C VARCHAR(8), I INTEGER, D DATE)");
  Exec("INSERT INTO S1 VALUES ('x', 1, DATE '2020-01-02')");
  Exec("CREATE TABLE S2 (C VARCHAR(8), I INTEGER, D DATE)");  // stays empty
  Exec("CREATE TABLE S3 (C VARCHAR(8), I INTEGER, D DATE)");
  Exec("INSERT INTO S3 VALUES ('y', 2, DATE '2021-03-04')");
  struct TOuter {
    const char* Column;
    const char* From;
    const char* Value;
  };
  const std::vector<TOuter> outers = {
      {"Q.C0", "(SELECT C AS C0 FROM S1) Q", "x"},
      {"Q.C0", "(SELECT I AS C0 FROM S1) Q", "1"},
      {"Q.C0", "(SELECT D AS C0 FROM S1) Q", "1/2/2020"},
      {"Q.C", "S1 Q", "x"},
      {"Q.C0", "(SELECT C AS C0 FROM S1) Q, ONE", "x"},
  };
  // The sub-query item over the empty table S2 and the filled table S3.
  struct TInner {
    const char* Item;
    const char* Empty;
    const char* Filled;
  };
  const std::vector<TInner> inners = {
      {"MAX('b')", "-", "b"},   {"MIN('bb')", "-", "bb"},     {"'b'", "-", "b"},
      {"MAX(C)", "-", "y"},     {"C", "-", "y"},              {"MAX(I)", "-", "2"},
      {"I", "-", "2"},          {"MAX(D)", "-", "3/4/2021"}, {"D", "-", "3/4/2021"},
      {"COUNT(*)", "0", "1"},
  };
  Exec("CREATE TABLE ONE (X INTEGER)");
  Exec("INSERT INTO ONE VALUES (1)");
  for (const TOuter& o : outers)
    for (const TInner& in : inners)
      for (const bool filled : {false, true}) {
        const std::string sub =
            std::string("(SELECT ") + in.Item + " FROM " + (filled ? "S3" : "S2") + ")";
        const std::string value = filled ? in.Filled : in.Empty;
        const std::string text1 = std::string("SELECT ") + o.Column + ", " + sub + " FROM " + o.From;
        const std::string text2 = std::string("SELECT ") + sub + ", " + o.Column + " FROM " + o.From;
        EXPECT_EQ(Query(text1), Lines{std::string(o.Value) + "," + value}) << text1;
        EXPECT_EQ(Query(text2), Lines{value + "," + o.Value}) << text2;
      }
}

}  // namespace
