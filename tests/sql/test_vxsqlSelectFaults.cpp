// vxsqlTableExp (set operations, FROM-list rewriting, wildcards, derived
// column lists, grouped and aggregate paths, ORDER BY lookup),
// vxsqlSimpleFunc (COALESCE) and vxSQLParseBuild (the places of aggregates):
// answers of SELECT statements that once went wrong.
#include <algorithm>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::Rows;
using sqltext::SqlTextFixture;
using sqltext::TRun;
using Lines = std::vector<std::string>;

class SqlSelectFaults : public SqlTextFixture {
 protected:
  // T(A, B, C) with A = (1, 1, 2); U(A, B) with A = (1).
  void MakeTU() {
    Exec("CREATE TABLE T (A INTEGER, B INTEGER, C INTEGER)");
    Exec("INSERT INTO T VALUES (1, 10, 1), (1, 10, 2), (2, 20, 1)");
    Exec("CREATE TABLE U (A INTEGER, B INTEGER)");
    Exec("INSERT INTO U VALUES (1, 10)");
  }
  // P(P1) = (1, 2), Q(Q1) = (20), R(R1) = (300): one column each, names
  // that tell the tables apart.
  void MakePQR() {
    Exec("CREATE TABLE P (P1 INTEGER)");
    Exec("INSERT INTO P VALUES (1), (2)");
    Exec("CREATE TABLE Q (Q1 INTEGER)");
    Exec("INSERT INTO Q VALUES (20)");
    Exec("CREATE TABLE R (R1 INTEGER)");
    Exec("INSERT INTO R VALUES (300)");
  }
  // The visible column names of a query's result.
  Lines Names(const std::string& text) {
    TRun r = Run(text);
    EXPECT_EQ(r.Code, 0) << text << ": " << r.Error;
    Lines names;
    if (!r.Cursor) return names;
    TvxFieldsDescriptor* fields = r.Cursor->GetDataDictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields->Count(); ++i)
      if (!fields->GetField(i)->GetHidden()) names.push_back(fields->GetField(i)->GetName());
    return names;
  }
  // The sorted rows of each of `runs` executions of one prepared statement.
  std::vector<Lines> RunPrepared(const std::string& text, int runs) {
    std::vector<Lines> out;
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep), 0)
        << text << ": " << vxtest::PendingText();
    for (int i = 0; i < runs; ++i) {
      TvxMemoryStream reply;
      TvxAbstractCursor* cursor = nullptr;
      EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << text << ": " << vxtest::PendingText();
      Lines rows = Rows(cursor);
      if (cursor) cursor->Free();
      std::sort(rows.begin(), rows.end());
      out.push_back(rows);
    }
    st->Free();
    return out;
  }
  static Lines Sorted(Lines rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// A prepared set operation gives the same answer on every run: EXCEPT ALL
// consumes the rows of its operand only for the run at hand.
TEST_F(SqlSelectFaults, PreparedSetOperationsAnswerAlikeOnEveryRun) {
  MakeTU();
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT A FROM T EXCEPT ALL SELECT A FROM U", {"1", "2"}},
      {"SELECT A FROM T EXCEPT SELECT A FROM U", {"2"}},
      {"SELECT A FROM T EXCEPT ALL SELECT A FROM T WHERE C = 2", {"1", "2"}},
      {"SELECT A FROM T INTERSECT ALL SELECT A FROM U", {"1"}},
      {"SELECT A FROM T UNION SELECT A FROM U", {"1", "2"}},
  };
  for (const auto& c : cases) {
    const std::vector<Lines> runs = RunPrepared(c.Text, 3);
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], c.Rows) << c.Text << " run " << i + 1;
  }
  // The operand's table is untouched.
  EXPECT_EQ(Query("SELECT A FROM U"), Lines{"1"});
}

// INTERSECT of operands of different widths is refused as UNION and EXCEPT
// refuse it, whichever side is the wider one.
TEST_F(SqlSelectFaults, IntersectRefusesOperandsOfDifferentWidths) {
  MakeTU();
  for (const char* text : {"SELECT A, B FROM T INTERSECT SELECT A FROM U",
                           "SELECT A FROM T INTERSECT SELECT A, B FROM U",
                           "SELECT A FROM T INTERSECT ALL SELECT A, B FROM U",
                           "SELECT A, B FROM T UNION SELECT A FROM U",
                           "SELECT A, B FROM T EXCEPT SELECT A FROM U"}) {
    EXPECT_NE(Fails(text).find("Column number mismatch"), std::string::npos) << text;
  }
  // Operands of equal widths still intersect row by row.
  EXPECT_EQ(Query("SELECT A, B FROM T INTERSECT SELECT A, B FROM U"), Lines{"1,10"});
}

// SELECT * lists the columns in the order the FROM clause names the tables,
// whatever joins were dissolved into the FROM list.
TEST_F(SqlSelectFaults, WildcardFollowsTheWrittenFromOrder) {
  MakePQR();
  const struct {
    const char* Text;
    Lines Names;
  } cases[] = {
      {"SELECT * FROM P CROSS JOIN Q, R WHERE P1 = 1", {"P1", "Q1", "R1"}},
      {"SELECT * FROM R, P CROSS JOIN Q WHERE P1 = 1", {"R1", "P1", "Q1"}},
      {"SELECT * FROM R, P INNER JOIN Q ON P1 < Q1 WHERE P1 = 1", {"R1", "P1", "Q1"}},
      {"SELECT * FROM P INNER JOIN Q ON P1 < Q1, R WHERE P1 = 1", {"P1", "Q1", "R1"}},
      {"SELECT * FROM Q, P CROSS JOIN R WHERE P1 = 1", {"Q1", "P1", "R1"}},
      {"SELECT * FROM P CROSS JOIN Q CROSS JOIN R WHERE P1 = 1", {"P1", "Q1", "R1"}},
      {"SELECT * FROM Q CROSS JOIN (P INNER JOIN R ON P1 < R1) WHERE P1 = 1", {"Q1", "P1", "R1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(c.Text), c.Names) << c.Text;
    // The values follow their columns.
    std::string row;
    for (const std::string& n : c.Names) {
      if (!row.empty()) row += ",";
      row += n == "P1" ? "1" : n == "Q1" ? "20" : "300";
    }
    EXPECT_EQ(Query(c.Text), Lines{row}) << c.Text;
  }
}

// A qualified wildcard takes the columns of the item it names: the table
// name of an item with a correlation name does not name that item when
// another item goes by the table name.
TEST_F(SqlSelectFaults, QualifiedWildcardsTakeTheirOwnItem) {
  MakePQR();
  EXPECT_EQ(Query("SELECT a.*, P.* FROM P AS a, P WHERE a.P1 = 1 AND P.P1 = 2"), Lines{"1,2"});
  EXPECT_EQ(Query("SELECT P.*, a.* FROM P AS a, P WHERE a.P1 = 1 AND P.P1 = 2"), Lines{"2,1"});
  EXPECT_EQ(Query("SELECT P.*, a.* FROM P, P AS a WHERE a.P1 = 1 AND P.P1 = 2"), Lines{"2,1"});
  EXPECT_EQ(Query("SELECT b.*, a.* FROM P AS a, P AS b WHERE a.P1 = 1 AND b.P1 = 2"), Lines{"2,1"});
}

// A derived table's column list renames its columns for every way a
// column is reached: qualified, unqualified, in WHERE and ORDER BY, by *.
TEST_F(SqlSelectFaults, DerivedColumnListsNameTheColumns) {
  MakeTU();
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT d.X, d.Y FROM (SELECT A, B FROM T WHERE C = 2) AS d (X, Y)", {"1,10"}},
      {"SELECT X FROM (SELECT A, B FROM T WHERE C = 2) AS d (X, Y)", {"1"}},
      {"SELECT d.Y FROM (SELECT A, B FROM T) AS d (X, Y) WHERE d.X = 2", {"20"}},
      {"SELECT d.X FROM (SELECT A, B FROM T) d (X, Y) ORDER BY d.Y DESC, d.X", {"2", "1", "1"}},
      {"SELECT * FROM (SELECT A, B FROM T WHERE A = 2) AS d (X, Y)", {"2,20"}},
      {"SELECT d.X, U.B FROM (SELECT A FROM T) AS d (X), U WHERE d.X = U.A", {"1,10", "1,10"}},
      {"SELECT COUNT(*), MAX(d.Y) FROM (SELECT A, B FROM T) AS d (X, Y) WHERE d.X = 1", {"2,10"}},
      {"SELECT d.X FROM (SELECT A FROM T UNION SELECT 7 FROM U) AS d (X) ORDER BY d.X", {"1", "2", "7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.Text), c.Rows) << c.Text;
  EXPECT_EQ(Names("SELECT * FROM (SELECT A, B FROM T) AS d (X, Y)"), (Lines{"X", "Y"}));
  // The old names are gone; a list shorter than the columns renames the first ones.
  EXPECT_FALSE(Fails("SELECT d.A FROM (SELECT A, B FROM T) AS d (X, Y)").empty());
  EXPECT_EQ(Names("SELECT * FROM (SELECT A, B FROM T) AS d (X)"), (Lines{"X", "B"}));
  // The derived table is evaluated again on each run of a prepared statement.
  const std::vector<Lines> runs = RunPrepared("SELECT d.X FROM (SELECT A FROM T WHERE C = 2) AS d (X)", 2);
  EXPECT_EQ(runs[0], Lines{"1"});
  EXPECT_EQ(runs[1], Lines{"1"});
  // Inside a routine the derived table is evaluated anew for each call, and
  // the renamed columns show the new rows.
  Exec("CREATE FUNCTION F(p INTEGER) RETURNS TABLE READS SQL DATA "
       "RETURN (SELECT d.X, d.Y FROM (SELECT A, C FROM T WHERE A >= p) AS d (X, Y) WHERE d.Y >= p)");
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT * FROM TABLE(F(?)) Z ORDER BY X, Y", &prep), 0)
      << vxtest::PendingText();
  const struct {
    int32_t From;
    Lines Rows;
  } calls[] = {{2, {}}, {1, {"1,1", "1,2", "2,1"}}, {3, {}}, {1, {"1,1", "1,2", "2,1"}}};
  for (const auto& c : calls) {
    TvxSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value = {static_cast<uint8_t>(c.From), 0, 0, 0};
    ASSERT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    EXPECT_EQ(Rows(cursor), c.Rows) << c.From;
    if (cursor) cursor->Free();
  }
  st->Free();
  // In a loop the same binding reads the derived table again on each pass.
  Exec("CREATE TABLE W (I INTEGER, N INTEGER)");
  Exec("CREATE PROCEDURE L() MODIFIES SQL DATA BEGIN DECLARE i INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; "
       "INSERT INTO W SELECT i, COUNT(*) FROM (SELECT A FROM T WHERE A >= i) AS d (Z) WHERE d.Z >= i; END WHILE; END");
  Exec("CALL L()");
  EXPECT_EQ(Query("SELECT * FROM W ORDER BY I"), (Lines{"1,3", "2,1", "3,0"}));
  // A correlated derived table is read anew for each row of the outer query.
  EXPECT_EQ(Query("SELECT o.C, (SELECT MIN(d.Z) FROM (SELECT A FROM T WHERE A > o.C) AS d (Z)) "
                  "FROM T o ORDER BY o.C, o.A"),
            (Lines{"1,2", "1,2", "2,-"}));
  EXPECT_EQ(Query("SELECT o.C, (SELECT MIN(d.A) FROM (SELECT A FROM T WHERE A > o.C) AS d) FROM T o ORDER BY o.C, o.A"),
            (Lines{"1,2", "1,2", "2,-"}));
}

// COALESCE and set operations keep character decimals (blank padding) only
// when every argument has them.
TEST_F(SqlSelectFaults, VaryingTextIsNotPaddedByCoalesceOrSetOperations) {
  Exec("CREATE TABLE S (K INTEGER, V VARCHAR(20), F CHAR(5))");
  Exec("INSERT INTO S VALUES (1, 'ab', 'cd'), (2, NULL, NULL)");
  const std::string padded = Query("SELECT F FROM S WHERE K = 1").at(0);
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT COALESCE(V, 'unknown') FROM S ORDER BY K", {"ab", "unknown"}},
      {"SELECT COALESCE(V, F) FROM S ORDER BY K", {"ab", "-"}},
      {"SELECT COALESCE(F, V, 'none') FROM S ORDER BY K", {"cd", "none"}},
      {"SELECT COALESCE(F, F) FROM S ORDER BY K", {padded, "-"}},
      {"SELECT V FROM S WHERE K = 1 UNION SELECT 'x' FROM S WHERE K = 1", {"ab", "x"}},
      {"SELECT 'x' FROM S WHERE K = 1 UNION ALL SELECT V FROM S WHERE K = 1", {"ab", "x"}},
      {"SELECT V FROM S WHERE K = 1 UNION SELECT F FROM S WHERE K = 1", {"ab", "cd"}},
      {"SELECT F FROM S WHERE K = 1 UNION SELECT F FROM S WHERE K = 1", {padded}},
      {"SELECT V FROM S EXCEPT SELECT 'x' FROM S", {"-", "ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(Query(c.Text)), Sorted(c.Rows)) << c.Text;
  // The plain CHAR column itself is padded to its length.
  EXPECT_EQ(padded, "cd   ");
}

// DISTINCT applies to grouped results; a minus in front of the only
// aggregate keeps its sign.
TEST_F(SqlSelectFaults, GroupedDistinctAndNegatedCount) {
  MakeTU();
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT DISTINCT -21 FROM T GROUP BY C", {"-21"}},
      {"SELECT DISTINCT A FROM T GROUP BY A, C", {"1", "2"}},
      {"SELECT DISTINCT B, COUNT(*) FROM T GROUP BY B, C", {"10,1", "20,1"}},
      {"SELECT DISTINCT COUNT(*) FROM T GROUP BY C ORDER BY 1 DESC", {"2", "1"}},
      {"SELECT DISTINCT A FROM T GROUP BY A, C HAVING COUNT(*) = 1 ORDER BY A DESC", {"2", "1"}},
      {"SELECT DISTINCT TOP 1 A FROM T GROUP BY A, C ORDER BY A", {"1"}},
      {"SELECT A FROM T GROUP BY A, C", {"1", "1", "2"}},
      {"SELECT -COUNT(*) FROM T", {"-3"}},
      {"SELECT -COUNT(*) AS N FROM T", {"-3"}},
      {"SELECT COUNT(*) FROM T", {"3"}},
      {"SELECT -COUNT(*) FROM T WHERE A = 1", {"-2"}},
      {"SELECT -COUNT(*) FROM T GROUP BY A ORDER BY 1", {"-2", "-1"}},
      {"SELECT - COUNT(A) FROM T", {"-3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.Text), c.Rows) << c.Text;
}

// An unqualified ORDER BY name that may mean columns of different tables is
// refused; an alias of that name, a qualified name, a name only one table
// gives and the same column listed twice decide it.
TEST_F(SqlSelectFaults, AmbiguousOrderByColumnsAreRefused) {
  MakeTU();
  for (const char* text : {"SELECT x.B, y.B FROM T x, U y ORDER BY B",
                           "SELECT x.A, y.A FROM T x, U y WHERE x.A = y.A ORDER BY A DESC",
                           "SELECT * FROM T x, U y ORDER BY A",
                           "SELECT * FROM T x LEFT OUTER JOIN U y ON x.A = y.A ORDER BY B",
                           "SELECT x.B, y.B, COUNT(*) FROM T x, U y GROUP BY x.B, y.B ORDER BY B"}) {
    EXPECT_NE(Fails(text).find("Ambiguous unqualified column reference"), std::string::npos) << text;
  }
  // Not selected: the column itself cannot be told apart.
  EXPECT_NE(Fails("SELECT x.A FROM T x, T y ORDER BY B").find("Ambiguous"), std::string::npos);
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT x.C, y.A FROM T x, U y ORDER BY C DESC, x.A", {"2,1", "1,1", "1,1"}},
      {"SELECT x.B, y.B FROM T x, U y ORDER BY x.B DESC, x.C", {"20,10", "10,10", "10,10"}},
      {"SELECT x.A AS A, y.A FROM T x, U y ORDER BY A DESC", {"2,1", "1,1", "1,1"}},
      {"SELECT x.A AS Z, y.A FROM T x, U y ORDER BY Z DESC", {"2,1", "1,1", "1,1"}},
      {"SELECT A, T.A FROM T ORDER BY A DESC", {"2,2", "1,1", "1,1"}},
      {"SELECT * FROM T JOIN U USING (A) ORDER BY A, C", {"1,10,1,10", "1,10,2,10"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.Text), c.Rows) << c.Text;
}

// An aggregate where no query feeds it (WHERE, ON, SET, VALUES, CHECK) was
// run as a counter never started: WHERE COUNT(*) > 0 answered no row, and
// UPDATE ... SET A = COUNT(*) wrote 0 into every row. Such statements are
// refused and change nothing; an aggregate of the enclosing query in a
// sub-query of its select list or HAVING still answers.
TEST_F(SqlSelectFaults, AggregatesWhereNoQueryFeedsThemAreRefused) {
  MakeTU();
  const char* const refused[] = {
      "SELECT A FROM T WHERE COUNT(*) > 0",
      "SELECT A FROM T WHERE SUM(B) IS NOT NULL",
      "SELECT T.A FROM T JOIN U ON T.A = U.A AND MAX(U.B) > 1",
      "SELECT T.A FROM T LEFT JOIN U ON COUNT(*) > 0",
      "SELECT A FROM T WHERE EXISTS (SELECT 1 FROM U WHERE U.B < MAX(T.B))",
      "SELECT COUNT(SUM(A)) FROM T",
      "UPDATE T SET C = COUNT(*)",
      "UPDATE T SET C = 0 WHERE SUM(B) > 0",
      "DELETE FROM T WHERE COUNT(*) > 0",
      "INSERT INTO T VALUES (COUNT(*), 0, 0)",
      "CREATE TABLE K (V INTEGER, CHECK (COUNT(*) < 2))",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_NE(Fails(text).find("Aggregate functions may"), std::string::npos);
  }
  EXPECT_EQ(Query("SELECT A, B, C FROM T ORDER BY A, C"), (Lines{"1,10,1", "1,10,2", "2,20,1"}));
  Fails("SELECT V FROM K");  // never made
  const struct {
    const char* Text;
    Lines Rows;
  } answered[] = {
      {"SELECT (SELECT COUNT(*) FROM U WHERE U.B < MAX(T.B)) FROM T", {"1"}},
      {"SELECT A FROM T GROUP BY A HAVING EXISTS (SELECT 1 FROM U WHERE U.B < MAX(T.B)) ORDER BY A", {"2"}},
      {"SELECT A FROM T WHERE B > (SELECT MAX(U.B) FROM U) ORDER BY A", {"2"}},
      {"SELECT A, COUNT(*) FROM T GROUP BY A HAVING COUNT(*) > 1", {"1,2"}},
  };
  for (const auto& c : answered) EXPECT_EQ(Query(c.Text), c.Rows) << c.Text;
}

}  // namespace
