// Queries driven by SQL text: the views, table functions and procedures
// that FROM reaches, SELECT rewrites compared with the plain evaluation,
// and live results over one table.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "sql_text_util.h"
#include "vxSQLParse.h"
#include "vxSQLParseBuild.h"
#include "vxsqlBaseScript.h"
#include "vxsdDataDictionaryFulltext.h"

namespace {

using sqltext::Rows;
using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlQueryText : public SqlTextFixture {
 protected:
  // The rows of a query with the blanks of their values taken out.
  Lines CompactRows(const std::string& q) {
    Lines rows;
    for (const std::string& r : Query(q)) {
      std::string compact;
      for (char ch : r)
        if (ch != ' ') compact += ch;
      rows.push_back(compact);
    }
    return rows;
  }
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

// A prepared query whose FROM reaches a stored procedure's result runs the
// procedure again on each execution: new parameters and changed rows show.
TEST_F(SqlQueryText, APreparedQueryCallsItsProcedureAgainOnEachRun) {
  MakeT();
  Exec("CREATE PROCEDURE P(x INTEGER) READS SQL DATA BEGIN SELECT K FROM T WHERE K <= x; END");
  const char* texts[] = {
      "SELECT * FROM (TABLE(P(?))) X",
      "SELECT COUNT(*) FROM (TABLE(P(?))) X",
      "SELECT K FROM T WHERE K > 100 UNION TABLE(P(?))",
  };
  for (const char* text : texts) {
    TvxAbstractStatement* st = nullptr;
    ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep), 0) << text << ": " << vxtest::PendingText();
    auto run = [&](int32_t upTo) {
      TvxSqlParamList params(1);
      params[0].ParamType = 1;
      params[0].DataType = vxtInt32;
      params[0].Value = {static_cast<uint8_t>(upTo), 0, 0, 0};
      EXPECT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
      TvxMemoryStream reply;
      TvxAbstractCursor* cursor = nullptr;
      EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << text << ": " << vxtest::PendingText();
      Lines rows = Rows(cursor);
      if (cursor) cursor->Free();
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    const bool counted = std::string(text).find("COUNT") != std::string::npos;
    EXPECT_EQ(run(1), Lines{"1"}) << text;  // one row, and a count of 1
    EXPECT_EQ(run(2), counted ? Lines{"2"} : (Lines{"1", "2"})) << text;
    // The rows changed between two runs with the same parameter.
    Exec("INSERT INTO T VALUES (0, 'w', 0)");
    EXPECT_EQ(run(2), counted ? Lines{"3"} : (Lines{"0", "1", "2"})) << text;
    Exec("DELETE FROM T WHERE K = 0");
    st->Free();
  }
}

// A range over an index gives the rows of its two bounds whichever of them
// the WHERE clause names first, on ascending and descending keys.
TEST_F(SqlQueryText, IndexRangesHoldWhicheverBoundComesFirst) {
  Exec("CREATE TABLE N (K INTEGER, D INTEGER, P INTEGER)");
  std::string values;
  for (int k = 1; k <= 30; ++k) values += (k > 1 ? ", (" : "(") + std::to_string(k) + ", " + std::to_string(k) + ", 0)";
  Exec("INSERT INTO N VALUES " + values);
  Exec("CREATE INDEX NK ON N (K)");
  Exec("CREATE INDEX ND ON N (D DESC)");
  Exec("CREATE INDEX NPK ON N (P, K)");
  const struct {
    const char* Where;
    int Low, High;  // the K (= D) values expected, inclusive
  } cases[] = {
      {"K > 5 AND K < 9", 6, 8},     {"K < 9 AND K > 5", 6, 8},     {"K <= 9 AND K >= 5", 5, 9},
      {"9 >= K AND K > 5", 6, 9},    {"D > 5 AND D < 9", 6, 8},     {"D < 9 AND D > 5", 6, 8},
      {"D <= 9 AND 5 <= D", 5, 9},   {"P = 0 AND K < 9 AND K > 5", 6, 8}, {"P = 0 AND K >= 28", 28, 30},
      {"D < 3", 1, 2},               {"D >= 29", 29, 30},
  };
  for (const auto& c : cases) {
    Lines expected;
    for (int k = c.Low; k <= c.High; ++k) expected.push_back(std::to_string(k));
    std::sort(expected.begin(), expected.end());
    Lines rows = Query(std::string("SELECT K FROM N WHERE ") + c.Where);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected) << c.Where;
  }
}

// Grouping over an AUTOINC column gives the stored numbers, in memory and
// through the intermediate table: the intermediate never numbers anew.
TEST_F(SqlQueryText, GroupingKeepsTheStoredAutoIncValues) {
  Exec("CREATE TABLE A (ID AUTOINC, K INTEGER)");
  Exec("INSERT INTO A (K) VALUES (1), (1), (2), (2), (2), (3)");
  Exec("DELETE FROM A WHERE ID < 3");  // the numbers left start at 3
  // B's numbers meet A's keys 2 and 3 only: the outer join brings NULLs,
  // and a stored 0 is a value like any other.
  Exec("CREATE TABLE B (ID AUTOINC, AK INTEGER)");
  Exec("INSERT INTO B (AK) VALUES (2), (3), (3)");
  Exec("UPDATE B SET ID = 0 WHERE ID = 3");
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT ID, COUNT(*) FROM A GROUP BY ID ORDER BY ID", {"3,1", "4,1", "5,1", "6,1"}},
      {"SELECT K, SUM(ID), MIN(ID), MAX(ID) FROM A GROUP BY K ORDER BY K", {"2,12,3,5", "3,6,6,6"}},
      {"SELECT K, ID FROM A GROUP BY K, ID HAVING ID > 4 ORDER BY ID", {"2,5", "3,6"}},
      {"SELECT SUM(ID), MIN(ID), MAX(ID) FROM A", {"18,3,6"}},
      {"SELECT A.ID, COUNT(*) FROM B LEFT OUTER JOIN A ON A.K = B.AK AND A.ID > 5 GROUP BY A.ID ORDER BY A.ID",
       {"-,1", "6,2"}},
      {"SELECT B.AK, MIN(A.ID), MAX(A.ID) FROM B LEFT OUTER JOIN A ON A.K = B.AK AND A.ID > 5 GROUP BY B.AK "
       "ORDER BY B.AK",
       {"2,-,-", "3,6,6"}},
      {"SELECT A.K, MIN(B.ID), MAX(B.ID) FROM A, B WHERE B.AK = A.K GROUP BY A.K ORDER BY A.K", {"2,1,1", "3,0,2"}},
      {"SELECT ID, AK FROM B GROUP BY ID, AK ORDER BY ID", {"0,3", "1,2", "2,3"}},
      {"SELECT MIN(ID), COUNT(*) FROM B", {"0,3"}},
      // The NULL-extended rows of an outer join over an AUTOINC column.
      {"SELECT B.ID, A.ID FROM B LEFT OUTER JOIN A ON A.K = B.AK AND A.ID > 5 ORDER BY B.ID", {"0,6", "1,-", "2,6"}},
  };
  struct TLimit {
    size_t Bytes;
    ~TLimit() { vxSqlQueryMemoryLimit = Bytes; }
  } restore{vxSqlQueryMemoryLimit};
  for (size_t limit : {vxSqlQueryMemoryLimit, size_t{0}}) {
    vxSqlQueryMemoryLimit = limit;
    for (const auto& c : cases) EXPECT_EQ(Query(c.Text), c.Rows) << c.Text << " (limit " << limit << ")";
  }
}

// A select item is written back as it was written (a wildcard reads "*"
// or "t.*"), without the parentheses the parser puts around each item, so
// a view's stored source and a script's text give the same query again
// and read back as the same text.
TEST_F(SqlQueryText, SelectItemsWriteBackAsText) {
  MakeT();
  const struct {
    const char* Text;
    const char* Written;
  } cases[] = {
      {"SELECT * FROM T", "SELECT * FROM T"},
      {"SELECT T.* FROM T", "SELECT T.* FROM T"},
      {"SELECT X.*, K FROM T X", "SELECT X.*, K FROM T AS X"},
      {"SELECT COUNT(*) FROM T", "SELECT COUNT(*) FROM T"},
      {"SELECT K + 1 AS P, -B FROM T", "SELECT K +  1 AS P, -  B FROM T"},
      {"SELECT K > 1 FROM T", "SELECT ( K > 1) FROM T"},  // a condition keeps them
  };
  auto written = [](const std::string& sql) {
    const std::u16string wide(vxStringToWideString(sql));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(wide, tokens);
    return vxWideStringToString(block->SQLText());
  };
  for (const auto& c : cases) {
    const std::string text = written(c.Text);
    EXPECT_NE(text.find(c.Written), std::string::npos) << c.Text << "\n  gave " << text;
    EXPECT_EQ(text.find("\"\""), std::string::npos) << text;
    EXPECT_EQ(written(text), text) << c.Text;  // the text reads back as itself
  }
  // A view made of wildcards is stored as text and read back.
  Exec("CREATE VIEW V AS SELECT * FROM T WHERE K > 1");
  Exec("CREATE VIEW W AS SELECT T.* FROM T WHERE K = 1");
  EXPECT_EQ(Query("SELECT * FROM V"), (Lines{"2,y,-", "3,-,30"}));
  EXPECT_EQ(Query("SELECT * FROM W"), (Lines{"1,x,10"}));
  const Lines sources = Query("SELECT VIEW_SOURCE FROM #VIEWS ORDER BY VIEW_NAME");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_NE(sources[0].find("SELECT * FROM"), std::string::npos) << sources[0];
  EXPECT_NE(sources[1].find("SELECT T.* FROM"), std::string::npos) << sources[1];
}

}  // namespace

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

// ORDER BY read from an index that delivers it gives the rows of the sort:
// T has an index on (K, ID), U the same rows without it. Where the index
// cannot deliver the order (Nulls at the wrong end when read backwards, an
// IN list, a column that does not lead the index) the rows are sorted.
TEST_F(SqlQueryText, OrderByFromAnIndexGivesTheRowsOfTheSort) {
  for (const char* t : {"T", "U"}) {
    Exec(std::string("CREATE TABLE ") + t + " (ID INTEGER, K INTEGER, V INTEGER)");
    Exec(std::string("INSERT INTO ") + t +
         " VALUES (1, 5, 10), (2, NULL, 20), (3, 2, 30), (4, 5, 40), (5, 9, 50), (6, 2, 60), (7, NULL, 70),"
         " (8, 7, 80), (9, 1, 90), (10, 5, 100)");
  }
  Exec("CREATE INDEX IKID ON T (K, ID)");
  const char* queries[] = {
      "SELECT ID, K FROM %s ORDER BY K, ID",
      "SELECT ID, K FROM %s ORDER BY K DESC, ID DESC",
      "SELECT ID, K FROM %s ORDER BY K DESC NULLS LAST, ID DESC NULLS LAST",
      "SELECT ID, V FROM %s WHERE K > 2 ORDER BY K, ID",
      "SELECT ID, V FROM %s WHERE K >= 2 AND K < 9 ORDER BY K DESC NULLS LAST, ID DESC NULLS LAST",
      "SELECT ID FROM %s WHERE K IN (9, 2, 5) ORDER BY K, ID",
      "SELECT ID FROM %s WHERE K = 5 ORDER BY ID DESC",
      "SELECT TOP 3 ID, K FROM %s ORDER BY K, ID",
      "SELECT TOP 2 ID FROM %s WHERE K > 1 ORDER BY K, ID",
      "SELECT V FROM %s ORDER BY K, ID",
  };
  for (const char* q : queries) {
    char indexed[200], plain[200];
    std::snprintf(indexed, sizeof indexed, q, "T");
    std::snprintf(plain, sizeof plain, q, "U");
    const Lines expected = Query(plain);
    EXPECT_FALSE(expected.empty()) << plain;
    EXPECT_EQ(Query(indexed), expected) << indexed;
  }
}

// Three unindexed tables joined on two columns each: the row builder adds
// virtual join indexes inside the query's transaction; the rows are those
// of the joined model, and a second run (indexes built again) agrees.
TEST_F(SqlQueryText, JoinsOverUnindexedTablesGetTheirRowsThroughJoinIndexes) {
  std::vector<std::array<int, 3>> rows;  // ID, K, V
  for (int i = 0; i < 60; ++i) rows.push_back({i, i % 7, i % 5});
  for (const char* t : {"JA", "JB", "JC"}) {
    Exec(std::string("CREATE TABLE ") + t + " (ID INTEGER, K INTEGER, V INTEGER)");
    std::string insert = std::string("INSERT INTO ") + t + " VALUES ";
    for (size_t i = 0; i < rows.size(); ++i)
      insert += (i ? ", " : "") + std::string("(") + std::to_string(rows[i][0]) + ", " + std::to_string(rows[i][1]) +
                ", " + std::to_string(rows[i][2]) + ")";
    Exec(insert);
  }
  Lines expected;
  for (auto& a : rows)
    for (auto& b : rows)
      for (auto& c : rows)
        if (a[1] == b[1] && a[2] == b[2] && b[1] == c[1] && c[0] < 10)
          expected.push_back(std::to_string(a[0]) + "," + std::to_string(b[0]) + "," + std::to_string(c[0]));
  const std::string q =
      "SELECT JA.ID, JB.ID, JC.ID FROM JA, JB, JC WHERE JA.K = JB.K AND JA.V = JB.V AND JB.K = JC.K AND JC.ID < 10";
  for (int run = 0; run < 2; ++run) {
    Lines got = CompactRows(q);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected) << run;
  }
}

// A qualified column is found by its table's and its own name as the
// engine compares names (case aside), wherever the query spells it: in the
// select list, the WHERE clause, the ON condition of a join expression and
// the sub-queries of a grouped query.
TEST_F(SqlQueryText, QualifiedColumnsResolveByTheirNamesAndWhereTheyStand) {
  MakeT();
  Exec("CREATE TABLE U (K INTEGER, C INTEGER)");
  Exec("INSERT INTO U VALUES (1, 100), (3, 300)");
  const Lines expected = {"1,100", "3,300"};
  for (const char* q : {"SELECT T.K, U.C FROM T, U WHERE T.K = U.K ORDER BY 1",
                        "SELECT t.k, u.c FROM T, U WHERE t.K = U.k ORDER BY 1",
                        "SELECT T.K, u.C FROM t, u WHERE T.k = u.K ORDER BY 1",
                        "SELECT T.K, U.C FROM T JOIN U ON t.k = u.k ORDER BY 1"})
    EXPECT_EQ(CompactRows(q), expected) << q;
  // Columns of the ON condition of a join expression beside another FROM
  // item, and of the WHERE clause.
  Exec("CREATE TABLE V (K INTEGER)");
  Exec("INSERT INTO V VALUES (1)");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM V, T JOIN U ON T.K = U.K WHERE T.K = V.K"), Lines{"1"});
  // Grouped by T.K: sub-queries of the select list and of the WHERE clause.
  EXPECT_EQ(Query("SELECT T.K, (SELECT COUNT(*) FROM U WHERE U.K = T.K) FROM T GROUP BY T.K ORDER BY 1").size(), 3u);
  EXPECT_EQ(Query("SELECT T.K FROM T WHERE EXISTS (SELECT * FROM U WHERE U.C = T.B * 10) GROUP BY T.K ORDER BY 1"),
            (Lines{"1", "3"}));
}

// UNIQUE: no two rows of the sub-query are equal, and a Null equals nothing.
TEST_F(SqlQueryText, UniqueCountsRowsWithNullsAsDifferent) {
  MakeT();
  Exec("CREATE TABLE D (K INTEGER, A NVARCHAR(10))");
  struct TCase {
    const char* Rows;
    bool Unique;
  } cases[] = {
      {"(1, 'x'), (2, 'x')", true},
      {"(1, 'x'), (2, 'y'), (1, 'x')", false},
      {"(1, NULL), (1, NULL)", true},
      {"(NULL, NULL), (NULL, NULL)", true},
      {"(1, 'x')", true},
  };
  for (const TCase& c : cases) {
    Exec("DELETE FROM D");
    Exec(std::string("INSERT INTO D VALUES ") + c.Rows);
    EXPECT_EQ(Query("SELECT K FROM T WHERE UNIQUE (SELECT K, A FROM D)").size(), c.Unique ? 3u : 0u) << c.Rows;
  }
}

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

// Live results over an indexed WHERE: the clone reads an index range and
// the WHERE, as the cursor's filter, decides each record in it.
class SqlLiveRange : public SqlLiveResult {
 protected:
  void SetUp() override {
    SqlLiveResult::SetUp();
    // R(K, A, B): K 1..40, A one of 'Ab', 'ab', 'Ac', 'x', 'Abz' or NULL,
    // B = K mod 7; indices on K, (A ignoring case, B) and B descending.
    Exec("CREATE TABLE R (K INTEGER PRIMARY KEY, A NVARCHAR(10), B INTEGER)");
    std::string values;
    const char* texts[] = {"'Ab'", "'ab'", "'Ac'", "'x'", "NULL", "'Abz'"};
    for (int k = 1; k <= 40; ++k) {
      if (!values.empty()) values += ", ";
      values += "(" + std::to_string(k) + ", " + texts[k % 6] + ", " + std::to_string(k % 7) + ")";
    }
    Exec("INSERT INTO R VALUES " + values);
    Exec("CREATE INDEX RAB ON R (A IGNORE CASE, B)");
    Exec("CREATE INDEX RB ON R (B DESC)");
  }
  static bool Logged(const sqltext::TRun& r, const std::string& line) {
    return std::find(r.Log.begin(), r.Log.end(), line) != r.Log.end();
  }
};

TEST_F(SqlLiveRange, IndexedWhereGivesTheRowsOfTheCopiedResult) {
  const struct {
    const char* Where;
    int Depth;         // key fields bounded by the best range, 0 for none
    const char* Line;  // a verbose line of the derivation, or nullptr
  } cases[] = {
      {"K = 5", 1, "  equal range found"},
      {"K > 5 AND K <= 9", 1, "  Range closed!"},
      {"9 >= K AND K > 5", 1, "  Range closed!"},
      {"K >= 38", 1, "  none found"},
      {"K < 4", 1, "  < sub-range found"},
      {"K > 50", 1, nullptr},
      // (A IGNORE CASE, B): equalities on A hold every case variant.
      {"A = 'Ab' AND B = 3", 2, nullptr},
      {"A = 'Ab' AND B >= 2 AND B < 5", 2, "  >= sub-range found"},
      {"A = 'ab' AND K > 3", 1, nullptr},
      {"A LIKE 'Ab%'", 1, "  partial key equal range found"},
      {"A LIKE 'Ab%' AND B = 1", 1, nullptr},
      // An inexact begins-with on the key that ignores case.
      {"A LIKE 'aB%' IGNORE CASE", 1, "  partial key equal range found"},
      // B's own index is descending: an equality serves, a bound does not.
      {"B = 4", 1, nullptr},
      {"B > 4", 0, "  key does not match conditions:"},
      {"K = CAST(NULL AS INTEGER)", 0, "  NULL value argument"},
      {"K + 1 = 6", 0, nullptr},
      {"K = 5 OR K = 6", 0, "No index previously selected. Looking for possible ranges on any index"},
  };
  for (const auto& c : cases) {
    for (const char* order : {"", " ORDER BY K"}) {
      const std::string text = std::string("SELECT K, A, B FROM R WHERE ") + c.Where + order;
      sqltext::TRun live = Run("#V+ " + text, true);
      ASSERT_EQ(live.Code, 0) << text << ": " << live.Error;
      EXPECT_TRUE(live.Live) << text;
      const bool ordered = *order != 0;
      EXPECT_EQ(Bag(sqltext::Rows(live.Cursor), ordered), Bag(Query(text), ordered)) << text;
      if (ordered) continue;  // under ORDER BY K only K's index is tried
      const std::string log = ::testing::PrintToString(live.Log);
      if (c.Depth > 0) {
        EXPECT_TRUE(Logged(live, "Found range. Depth:" + std::to_string(c.Depth))) << text << "\n" << log;
        EXPECT_FALSE(Logged(live, "Found range. Depth:" + std::to_string(c.Depth + 1))) << text << "\n" << log;
      } else {
        EXPECT_EQ(log.find("Found range"), std::string::npos) << text << "\n" << log;
      }
      if (c.Line) {
        EXPECT_TRUE(Logged(live, c.Line)) << text << "\n" << log;
      }
    }
  }
}

TEST_F(SqlLiveRange, RangedRowsStayUpdatableAndRowsMovedOutLeave) {
  sqltext::TRun live = Run("#V+ SELECT K, A, B FROM R WHERE K >= 10 AND K <= 14 ORDER BY K", true);
  ASSERT_EQ(live.Code, 0) << live.Error;
  ASSERT_TRUE(live.Live);
  ASSERT_TRUE(Logged(live, "Found range. Depth:1"));
  EXPECT_EQ(sqltext::Rows(live.Cursor), (Lines{"10,-,3", "11,Abz,4", "12,Ab,5", "13,ab,6", "14,Ac,0"}));
  // A change inside the range is written to the table and seen.
  ASSERT_EQ(Change(live.Cursor, 2, "A", TvxVariant(std::u16string(u"q"))), 0) << vxtest::PendingText();
  EXPECT_EQ(Query("SELECT A FROM R WHERE K = 12"), (Lines{"q"}));
  // A row moved outside the range (its key changed) is stored and leaves
  // the live result; the rows left keep their order.
  ASSERT_EQ(Change(live.Cursor, 0, "K", TvxVariant(int32_t(60))), 0) << vxtest::PendingText();
  EXPECT_EQ(Query("SELECT K, A FROM R WHERE K >= 40"), (Lines{"40,-", "60,-"}));
  EXPECT_EQ(sqltext::Rows(live.Cursor), (Lines{"11,Abz,4", "12,q,5", "13,ab,6", "14,Ac,0"}));
  // Held under its lock, a row is not let out of the range.
  TvxFieldsDescriptor* f = live.Cursor->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f->GetRecordLength()));
  ASSERT_EQ(live.Cursor->SetToBegin(), 0);
  ASSERT_EQ(live.Cursor->RecordGetNext(0, record.data()), 0);
  f->SetRecordFieldAsVariant(record.data(), Field(live.Cursor, "K"), TvxVariant(int32_t(70)));
  EXPECT_NE(live.Cursor->RecordModify(record.data(), false), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM R WHERE K = 70"), (Lines{"0"}));
}

TEST_F(SqlLiveRange, RefusalsAndOrderIndexChoiceAreLogged) {
  const struct {
    const char* Text;
    bool Live;
    const char* Line;
  } cases[] = {
      {"SELECT K FROM R WHERE K IN (SELECT K FROM T)", false, "Query has sub query, live request cannot be satisfied"},
      {"SELECT K FROM R WHERE B = 1 OR K IN (SELECT K FROM T)", false,
       "Query has sub query, live request cannot be satisfied"},
      {"SELECT (SELECT MAX(K) FROM T) FROM R", false, "Query has sub query, live request cannot be satisfied"},
      {"SELECT B FROM R ORDER BY B", false,
       "Query is ordered in a way that does not match an existing index, live request cannot be satisfied"},
      {"SELECT B FROM R ORDER BY B DESC", true, "Found matching index:RB"},
      {"SELECT A, B FROM R WHERE A = 'x' ORDER BY A IGNORE CASE, B", true, "Found range. Depth:1"},
      {"SELECT A, B FROM R WHERE A = 'x' AND B = 2 ORDER BY A IGNORE CASE, B", true, "Found range. Depth:2"},
  };
  for (const auto& c : cases) {
    sqltext::TRun r = Run(std::string("#V+ ") + c.Text, true);
    ASSERT_EQ(r.Code, 0) << c.Text << ": " << r.Error;
    EXPECT_EQ(r.Live, c.Live) << c.Text;
    EXPECT_TRUE(Logged(r, c.Line)) << c.Text << "\n" << ::testing::PrintToString(r.Log);
    EXPECT_EQ(Bag(sqltext::Rows(r.Cursor), false), Bag(Query(c.Text), false)) << c.Text;
  }
  sqltext::TRun wrong = Run("#V+ SELECT B FROM R ORDER BY B", true);
  EXPECT_TRUE(Logged(wrong, "  Column #0 is sorted in the wrong direction"));
}

}  // namespace

#include "vxSQLParse.h"
#include "vxSQLParseBuild.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseScript.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"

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

// Where a SELECT stands (nested in another statement, inside a routine or
// a loop) is answered from answers kept per class; every SELECT of these
// scripts gets the answers of the plain walk over its ancestors, asked in
// turn and again, so an answer kept for one question or class and given
// for another shows.
TEST(SqlSelectPlace, KeptAnswersMatchTheWalkOverTheAncestors) {
  vxtest::StartSqlEngine();
  const char* scripts[] = {
      "SELECT K FROM T WHERE K IN (SELECT K FROM U WHERE EXISTS (SELECT * FROM W))",
      "INSERT INTO T SELECT K FROM U",
      "UPDATE T SET K = (SELECT MAX(K) FROM U) WHERE K > 0",
      "DELETE FROM T WHERE K IN (SELECT K FROM U)",
      "CREATE PROCEDURE P(x INTEGER) READS SQL DATA BEGIN SELECT K FROM T WHERE K <= x; END",
      "CREATE PROCEDURE Q (IN a INTEGER) BEGIN DECLARE x INTEGER DEFAULT 1; "
      "WHILE x < 10 DO SET x = (SELECT MAX(K) FROM T WHERE K < x); END WHILE; END",
      "CREATE TRIGGER tr AFTER INSERT ON T REFERENCING NEW AS n FOR EACH ROW "
      "INSERT INTO U SELECT K FROM W WHERE K = n.K",
      "SELECT K FROM (SELECT K FROM T) D; SELECT 1 FROM U",
  };
  struct TPlace {
    TvxSqlSELECT* Select;
    bool Nested, InRoutine;
  };
  std::vector<std::unique_ptr<TTokenList>> tokens;
  std::vector<std::unique_ptr<TvxSqlBlock>> blocks;
  std::vector<TPlace> places;
  for (const char* text : scripts) {
    const std::u16string wide(vxStringToWideString(text));
    tokens.emplace_back();
    blocks.push_back(vxSqlParseScript(wide, tokens.back()));
    blocks.back()->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          if (!node->InheritsFrom(TvxSqlSELECT::ClassInfo())) return;
          places.push_back(TPlace{
              static_cast<TvxSqlSELECT*>(node),
              vxsqlq::HasAncestorNamed(node, {"TvxSqlSELECT", "TvxSqlUPDATE", "TvxSqlDELETE", "TvxSqlINSERT",
                                              "TvxSqlCREATETRIGGER"}),
              vxsqlq::HasAncestorNamed(node, {"TvxSqlCREATEPROC", "TvxSqlCREATEFUNC", "TvxSqlCREATETRIGGER",
                                              "TvxSqlWHILE", "TvxSqlREPEAT"})});
        },
        nullptr, nullptr, true);
  }
  // Each kind of place is among them, so the answers differ between SELECTs.
  const auto count = [&](bool nested, bool routine) {
    return std::count_if(places.begin(), places.end(),
                         [&](const TPlace& p) { return p.Nested == nested && p.InRoutine == routine; });
  };
  EXPECT_GT(count(false, false), 0);
  EXPECT_GT(count(true, false), 0);
  EXPECT_GT(count(false, true), 0);
  EXPECT_GT(count(true, true), 0);
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < places.size(); ++i) {
      const TPlace& p = places[(i * 7 + static_cast<size_t>(round)) % places.size()];
      if ((i + static_cast<size_t>(round)) % 2 == 0) {
        EXPECT_EQ(p.Select->ssIsNested(), p.Nested) << vxWideStringToString(p.Select->SQLText());
        EXPECT_EQ(p.Select->ssInRoutineOrLoop(), p.InRoutine) << vxWideStringToString(p.Select->SQLText());
      } else {
        EXPECT_EQ(p.Select->ssInRoutineOrLoop(), p.InRoutine) << vxWideStringToString(p.Select->SQLText());
        EXPECT_EQ(p.Select->ssIsNested(), p.Nested) << vxWideStringToString(p.Select->SQLText());
      }
    }
  // Blocks go before the tokens their nodes point into.
  blocks.clear();
}

TEST(SqlSelectRewrites, ApplyOnlyUnderTheirConditions) {
  vxtest::StartSqlEngine();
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
      {"SELECT a FROM o WHERE o.b = (SELECT MAX(i.v) FROM i WHERE i.k = o.k)", "FROM (SELECT * FROM i) AS i WHERE"},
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

// A correlated sub-query over a table with an index led by its equality's
// column probes that index for each outer row (no derived copy read whole
// per row), and answers as the same table without the index: NULL keys,
// keys without rows (MAX NULL, COUNT 0), duplicate keys, the index's column
// named on either side, and a text key.
TEST_F(SqlRewriteResults, CorrelatedSubQueryProbesAnIndexOfItsTable) {
  Exec("CREATE TABLE J (K INTEGER, V INTEGER)");
  Exec("INSERT INTO J SELECT K, V FROM I");
  Exec("CREATE INDEX JK ON J (K)");
  Exec("CREATE TABLE TI (N NVARCHAR(5), V INTEGER)");
  Exec("INSERT INTO TI VALUES ('a', 1), ('a', 4), ('B', 2), ('b', 8), (NULL, 3)");
  Exec("CREATE TABLE TJ (N NVARCHAR(5), V INTEGER)");
  Exec("INSERT INTO TJ SELECT N, V FROM TI");
  Exec("CREATE INDEX TJN ON TJ (N)");
  const struct {
    const char* Unindexed;
    const char* Indexed;
    Lines Rows;
  } cases[] = {
      {"SELECT A FROM O WHERE O.B = (SELECT MAX(I.V) FROM I WHERE I.K = O.K)",
       "SELECT A FROM O WHERE O.B = (SELECT MAX(J.V) FROM J WHERE J.K = O.K)",
       {"a"}},
      {"SELECT A FROM O WHERE O.B >= (SELECT MAX(I.V) FROM I WHERE O.K = I.K)",
       "SELECT A FROM O WHERE O.B >= (SELECT MAX(J.V) FROM J WHERE O.K = J.K)",
       {"a"}},
      {"SELECT A, (SELECT COUNT(*) FROM I WHERE I.K = O.K), (SELECT SUM(I.V) FROM I WHERE I.K = O.K) FROM O",
       "SELECT A, (SELECT COUNT(*) FROM J WHERE J.K = O.K), (SELECT SUM(J.V) FROM J WHERE J.K = O.K) FROM O",
       {"a,2,17", "b,1,-", "c,0,-", "d,1,1", "e,0,-"}},
      {"SELECT A, (SELECT COUNT(*) FROM TI WHERE TI.N = O.A), (SELECT MIN(TI.V) FROM TI WHERE TI.N = O.A) FROM O",
       "SELECT A, (SELECT COUNT(*) FROM TJ WHERE TJ.N = O.A), (SELECT MIN(TJ.V) FROM TJ WHERE TJ.N = O.A) FROM O",
       {"a,2,1", "b,1,8", "c,0,-", "d,0,-", "e,0,-"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(c.Unindexed), c.Rows) << c.Unindexed;
    EXPECT_EQ(Sorted(c.Indexed), c.Rows) << c.Indexed;
  }
  // The plan of the indexed form reads the stored table through its index.
  sqltext::TRun r = Run("#L+ #V+ SELECT A FROM O WHERE O.B = (SELECT MAX(J.V) FROM J WHERE J.K = O.K)");
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_TRUE(std::any_of(r.Log.begin(), r.Log.end(),
                          [](const std::string& l) { return l.find("Index name:JK") != std::string::npos; }));
  EXPECT_FALSE(std::any_of(r.Log.begin(), r.Log.end(),
                           [](const std::string& l) { return l.find("(SELECT * FROM J)") != std::string::npos; }));
}

// An aggregate sub-query evaluated once per outer row keeps its one-row
// result between the rows and fills it again: each row must see the answer
// of its own key, never the previous row's. The outer keys go back and
// forth, repeat, are NULL or have no inner rows; the inner rows hold NULLs
// (a key whose values are all NULL), duplicates and negative numbers; the
// inner table is read unindexed (V) and through an index (VI); a HAVING
// that refuses some keys empties the kept row in between; a prepared
// statement runs again after the inner rows changed; and an UPDATE reads
// the table it changes.
TEST_F(SqlRewriteResults, CorrelatedAggregateSubQueryAnswersEachOuterRow) {
  using Key = std::optional<int>;
  const std::vector<std::pair<Key, Key>> inner = {{1, 10}, {1, 7},     {1, std::nullopt}, {2, std::nullopt},
                                                  {2, std::nullopt}, {3, 5}, {std::nullopt, 100},
                                                  {4, -3}, {4, -3},  {4, 8}};
  const std::vector<Key> outer = {1, 2, 1, 1, std::nullopt, 3, 2, 9, 1, 3, 3, std::nullopt, 2, 2, 1,
                                  9, 9, 4, 1, 2, 4, 4, 3, 9, 1, std::nullopt, 4, 2, 3, 1};
  auto text = [](Key k) { return k ? std::to_string(*k) : std::string("NULL"); };
  std::string values;
  for (const auto& [k, y] : inner) values += (values.empty() ? "(" : ", (") + text(k) + ", " + text(y) + ")";
  Exec("CREATE TABLE V (K INTEGER, Y INTEGER)");
  Exec("INSERT INTO V VALUES " + values);
  Exec("CREATE TABLE VI (K INTEGER, Y INTEGER)");
  Exec("INSERT INTO VI VALUES " + values);
  Exec("CREATE INDEX VIK ON VI (K)");
  std::string ids;
  for (size_t i = 0; i < outer.size(); ++i) ids += (i ? ", (" : "(") + std::to_string(i) + ", " + text(outer[i]) + ")";
  Exec("CREATE TABLE W (ID INTEGER, K INTEGER)");
  Exec("INSERT INTO W VALUES " + ids);

  // COUNT(*), SUM, MAX and MIN worked out here; "-" is NULL.
  auto expected = [&](const std::vector<std::pair<Key, Key>>& rows, bool having) {
    Lines out;
    for (size_t i = 0; i < outer.size(); ++i) {
      int64_t count = 0, sum = 0;
      Key max, min;
      for (const auto& [k, y] : rows) {
        if (!outer[i] || k != outer[i]) continue;
        ++count;
        if (!y) continue;
        sum += *y;
        max = max ? std::max(*max, *y) : *y;
        min = min ? std::min(*min, *y) : *y;
      }
      const std::string n = max ? std::to_string(sum) : "-";
      out.push_back(std::to_string(i) + "," + std::to_string(count) + "," + n + "," + (max ? std::to_string(*max) : "-") +
                    "," + (min ? std::to_string(*min) : "-") + (having ? "," + (count > 1 && max ? std::to_string(*max) : "-") : ""));
    }
    return out;
  };
  auto query = [](const std::string& t, bool having) {
    const std::string where = " FROM " + t + " WHERE " + t + ".K = W.K)";
    return "SELECT ID, (SELECT COUNT(*)" + where + ", (SELECT SUM(" + t + ".Y)" + where + ", (SELECT MAX(" + t +
           ".Y)" + where + ", (SELECT MIN(" + t + ".Y)" + where +
           (having ? ", (SELECT MAX(" + t + ".Y) FROM " + t + " WHERE " + t + ".K = W.K HAVING COUNT(*) > 1)" : "") +
           " FROM W ORDER BY ID";
  };
  for (const char* t : {"V", "VI"}) {
    EXPECT_EQ(Query(query(t, false)), expected(inner, false)) << t;
    EXPECT_EQ(Query(query(t, true)), expected(inner, true)) << t;
  }

  // AVG as the same sub-query answers alone for each key (a result made
  // afresh), and in WHERE as the bench's shape has it.
  Lines avg, above;
  for (size_t i = 0; i < outer.size(); ++i) {
    const Lines alone = Query("SELECT AVG(Y) FROM V WHERE K = " + (outer[i] ? text(outer[i]) : "1 AND 1 = 0"));
    ASSERT_EQ(alone.size(), 1u);
    avg.push_back(std::to_string(i) + "," + alone[0]);
    if (alone[0] != "-" && static_cast<double>(i) > std::stod(alone[0])) above.push_back(std::to_string(i));
  }
  for (const char* t : {"V", "VI"}) {
    const std::string sub = std::string("(SELECT AVG(") + t + ".Y) FROM " + t + " WHERE " + t + ".K = W.K)";
    EXPECT_EQ(Query("SELECT ID, " + sub + " FROM W ORDER BY ID"), avg) << t;
    EXPECT_EQ(Query("SELECT ID FROM W WHERE ID > " + sub + " ORDER BY ID"), above) << t;
  }

  // One prepared statement run twice, the inner rows changed in between.
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(query("VI", true)), &prep), 0);
  auto run = [&] {
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    Lines rows = sqltext::Rows(cursor);
    if (cursor) cursor->Free();
    return rows;
  };
  EXPECT_EQ(run(), expected(inner, true));
  Exec("DELETE FROM VI WHERE K = 3");
  Exec("INSERT INTO VI VALUES (9, 50), (9, 60), (2, 4)");
  std::vector<std::pair<Key, Key>> changed;
  for (const auto& r : inner)
    if (r.first != 3) changed.push_back(r);
  changed.insert(changed.end(), {{9, 50}, {9, 60}, {2, 4}});
  EXPECT_EQ(run(), expected(changed, true));
  st->Free();

  // An UPDATE whose sub-query reads the rows it changes: the count of a
  // key's rows does not depend on the values set.
  Exec("UPDATE VI SET Y = (SELECT COUNT(*) FROM VI V2 WHERE V2.K = VI.K)");
  EXPECT_EQ(Query("SELECT K, Y FROM VI ORDER BY K, Y"),
            (Lines{"-,0", "1,3", "1,3", "1,3", "2,3", "2,3", "2,3", "4,3", "4,3", "4,3", "9,2", "9,2"}));
}

}  // namespace

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlRowBuildText : public SqlTextFixture {
 protected:
  static bool Logged(const std::vector<std::string>& log, const std::string& line) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
  }
};

// A merge join over AUTOINC keys copies the stored numbers into its
// intermediate table: numbering them anew there joined the wrong rows (a
// stored 0 became the next number). The small side's numbers start at 6,
// have a gap and a 0; the big side (six times as many rows) is indexed,
// so the hash join steps back.
TEST_F(SqlRowBuildText, MergeJoinOverAutoIncKeysKeepsTheStoredNumbers) {
  Exec("CREATE TABLE A (ID AUTOINC, NAME NVARCHAR(10))");
  Exec("CREATE TABLE B (ID AUTOINC, V INTEGER)");
  Exec("CREATE INDEX BID ON B (ID)");
  std::string names, values;
  for (int i = 1; i <= 16; ++i) names += (i > 1 ? ", ('a" : "('a") + std::to_string(i) + "')";
  for (int i = 1; i <= 60; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i * 10) + ")";
  Exec("INSERT INTO A (NAME) VALUES " + names);
  Exec("DELETE FROM A WHERE ID <= 5 OR ID = 9");  // A keeps 6..8 and 10..16
  Exec("INSERT INTO B (V) VALUES " + values);
  Exec("DELETE FROM B WHERE ID = 7");
  Exec("UPDATE A SET ID = 0 WHERE ID = 16");
  Lines expected{"0,a16,-"};
  for (int i = 6; i <= 15; ++i)
    if (i != 9) expected.push_back(std::to_string(i) + ",a" + std::to_string(i) + "," + (i == 7 ? "-" : std::to_string(i * 10)));
  sqltext::TRun r = Run("#V+ SELECT A.ID, A.NAME, B.V FROM A LEFT OUTER JOIN B ON A.ID = B.ID ORDER BY A.ID");
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_EQ(sqltext::Rows(r.Cursor), expected);
  // The join was merged, through an intermediate table of A's keys.
  EXPECT_TRUE(Logged(r.Log, "Prep-time:"));
  EXPECT_TRUE(Logged(r.Log, "building indirection table"));
}

// A CONTAINS word passes the filters the full-text index stored its tokens
// through: capitals find the lower-cased tokens, and a word the separators
// cut finds the records holding every piece. (SQL has no statement for a
// full-text index: the table is made through the engine.)
TEST_F(SqlRowBuildText, ContainsWordsPassTheIndexFilters) {
  using TKeyClass = TvxBaseKeyDescriptor::TClass;
  using TFilterClass = TvxBaseTokenFilterDescriptor::TClass;
  using TTokenIndexClass = TvxBaseTokenIndexDescriptor::TClass;
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtWord32, 0, 0, true);
  d->GetFieldsDescriptor()->AddField("Body", "", vxtNullString, 60, 0, false);
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  ix->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed);
  auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
      vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Body"))->SetFieldNumber(1);
  static_cast<TvxCategorySeparatorTokenFilterDescriptor*>(
      index->GetTokenFilterHub()->Add("Cut", TFilterClass::Of<TvxCategorySeparatorTokenFilterDescriptor>()))
      ->SetSeparatorCategories(vxCategories({ccSeparatorSpace, ccPunctuationOther}));
  index->GetTokenFilterHub()->Add("Lower", TFilterClass::Of<TvxLowercaseLocaleMappingTokenFilterDescriptor>());
  static_cast<TvxMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->Add("Main", TTokenIndexClass::Of<TvxMainIndexTokenIndexDescriptor>()))
      ->SetMainIndexNumber(ix->GetIndexFromName("Words"));
  ASSERT_EQ(database_->CreateTable(false, "Docs", "", d.get(), 0, false), 0) << vxtest::PendingText();
  Exec("INSERT INTO Docs VALUES (1, 'red apple'), (2, 'Blue sky, red sun'), (3, 'green apple'), (4, 'blue sea'), "
       "(5, 'RED blue green'), (6, 'nothing here')");
  const struct {
    const char* Search;
    Lines Rows;
  } cases[] = {
      {"'red'", {"1", "2", "5"}},
      {"'Red'", {"1", "2", "5"}},
      {"'BLUE' AND NOT 'Sky'", {"4", "5"}},
      {"NOT 'RED'", {"3", "4", "6"}},
      {"'Apple' OR 'SEA'", {"1", "3", "4"}},
      // The separators cut the word: both pieces must be there.
      {"'Red Apple'", {"1"}},
      {"'sky, SUN'", {"2"}},
      {"' , '", {}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("SELECT ID FROM Docs WHERE CONTAINS(Words, ") + c.Search + ") ORDER BY ID";
    EXPECT_EQ(Query(text), c.Rows) << text;
  }
}

// A column that does not resolve, or resolves in two tables, is reported
// with the line and position of its name in the text, on the first line,
// on a later one and inside a sub-query (a column of the select list
// without one); a repeated correlation name with the position of the
// second one.
TEST_F(SqlQueryText, ColumnErrorsNameThePositionOfTheColumn) {
  MakeT();
  Exec("CREATE TABLE U (K INTEGER, A NVARCHAR(10))");
  struct TCase {
    const char* Text;
    const char* Error;
  };
  const TCase cases[] = {
      {"SELECT Z FROM T", "Error in statement: Unable to resolve the identifier \"Z\""},
      {"SELECT K FROM T WHERE Zed = 1",
       "Error in statement: Unable to resolve the identifier \"Zed\" at line 1, pos 23"},
      {"SELECT K\nFROM T\n  WHERE   T.Zed = 1",
       "Error in statement: Unable to resolve the identifier \"T\".\"Zed\" at line 3, pos 13"},
      {"SELECT K FROM T\nWHERE K IN (SELECT K FROM U\n             WHERE Q > 1)",
       "Error in statement: Unable to resolve the identifier \"Q\" at line 3, pos 20"},
      {"SELECT A FROM T, U", "Ambiguous column reference:\"A\" - member of U and T"},
      {"SELECT T.K\n FROM T, U\n WHERE T.K = 1 AND\n    A = 'x'",
       "Ambiguous column reference:\"A\" - member of U and T  at line 4, pos 5"},
      {"SELECT K FROM T\nWHERE EXISTS (SELECT *\n  FROM T X, U\n  WHERE X.K = U.K AND A = 'x')",
       "Ambiguous column reference:\"A\" - member of U and X  at line 4, pos 23"},
      {"SELECT *\nFROM T X,\n  U X", "Error in statement: Ambiguous table reference:X at line 3, pos 5"},
      {"SELECT K FROM T\nWHERE W.K = 1",
       "Error in statement: Unable to resolve the identifier \"W\".\"K\" at line 2, pos 9"},
      {"SELECT K FROM T X\nWHERE X.Nope = 1",
       "Error in statement: Unable to resolve the identifier \"X\".\"Nope\" at line 2, pos 9"},
      {"SELECT T.Nope\nFROM T", "Error in statement: Unable to resolve the identifier \"T\".\"Nope\""},
      {"SELECT *\nFROM T JOIN U ON T.K = U.K\nWHERE A = 'x'",
       "Ambiguous column reference:\"A\" - member of U and T  at line 3, pos 7"},
      {"SELECT * FROM T\n JOIN U ON T.K = U.Nope",
       "Error in statement: Unable to resolve the identifier \"U\".\"Nope\""},
      {"SELECT COUNT(*) FROM T\nGROUP BY Nope", "Error in statement: Unknown column: Nope at line 2, pos 10"},
      {"SELECT COUNT(*) FROM T\n  GROUP BY T.Nope", "Error in statement: Unknown column: T.Nope at line 2, pos 14"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Fails(c.Text), c.Error) << c.Text;
}

// DISTINCT and UNION order their result over every column before they
// drop equal neighbours (Nulls equal here, text compared with its case).
// A BLOB column cannot be ordered: two equal rows could lie apart, so such
// a UNION is refused rather than answered with duplicates.
TEST_F(SqlRowBuildText, DistinctRowsAreFoundOverAnOrderOfEveryColumn) {
  Exec("CREATE TABLE T (K INTEGER, S NVARCHAR(5), B BLOB)");
  Exec("INSERT INTO T (K, S) VALUES (1, 'ab'), (2, 'AB'), (1, 'ab'), (1, NULL), (1, NULL)");
  EXPECT_EQ(Query("SELECT DISTINCT K, S FROM T ORDER BY K, S"), (Lines{"1,-", "1,ab", "2,AB"}));
  // A wide text always collates: lower case first, as the ordered copy
  // past the memory limit and an index order it.
  EXPECT_EQ(Query("SELECT DISTINCT S FROM T ORDER BY S"), (Lines{"-", "ab", "AB"}));
  Lines united = Query("SELECT S FROM T UNION SELECT S FROM T WHERE K = 2");
  std::sort(united.begin(), united.end());
  EXPECT_EQ(united, (Lines{"-", "AB", "ab"}));
  EXPECT_EQ(Fails("SELECT K, B FROM T UNION SELECT K, B FROM T"),
            "Columns of large object type are not allowed in contexts where ordering is required: B.");
}

}  // namespace
