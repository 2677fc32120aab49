// Tests of vxsqlRowBuilderMergeJoin, vxsqlTableExpEval (IN flattening), vxsqlDataManip (DELETE and UPDATE over an index range), vxsqlLiterals and vxsqlCondExpTypes (national literals, INTERVAL carries), vxSQLParse (nesting depth) and vxSQLGrammar (national large objects), through SQL text.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxsdDataDictionary.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;
using TKeys = std::vector<std::optional<int>>;

class SqlJoinAndParseFaults : public SqlTextFixture {
 protected:
  static bool Logged(const Lines& log, const std::string& line) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
  }
  static Lines Sorted(Lines rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // A table NAME (ID INTEGER, K INTEGER) with rows (i + 1, keys[i]).
  void Fill(const std::string& name, const TKeys& keys) {
    Exec("CREATE TABLE " + name + " (ID INTEGER, K INTEGER)");
    std::string values;
    for (size_t i = 0; i < keys.size(); ++i)
      values += (i ? ", (" : "(") + std::to_string(i + 1) + ", " + (keys[i] ? std::to_string(*keys[i]) : "NULL") + ")";
    if (!values.empty()) Exec("INSERT INTO " + name + " (ID, K) VALUES " + values);
  }
  // Runs wide text (the characters beyond 8 bits kept) and answers the
  // wide text of every row's first column ("-" for NULL).
  std::vector<std::u16string> WideColumn(const std::u16string& query) {
    std::vector<std::u16string> out;
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    int32_t code = st->Prepare(TvxPrepareMode::Sql, query, &prep);
    if (code == 0) code = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    EXPECT_EQ(code, 0) << vxWideStringToString(query) << ": " << vxtest::PendingText();
    if (cursor) {
      std::vector<uint8_t> record(
          static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
      EXPECT_EQ(cursor->SetToBegin(), 0);
      while (cursor->RecordGetNext(0, record.data()) == 0) {
        TvxVariant v;
        cursor->GetFieldAsVariant(record.data(), 0, v);
        out.push_back(v.IsNull() ? u"-" : v.AsOleStr());
      }
      cursor->Free();
    }
    st->Free();
    return out;
  }
  void WideExec(const std::u16string& text) { WideColumn(text); }
  using Wide = std::vector<std::u16string>;
};

// ---- merge join --------------------------------------------------------------------------

// The join of S and B on K as a nested loop computes it: rows "S.ID,B.ID"
// ("-" for the NULL side). `sLeft` says S is the left table of the join.
Lines NestedLoopJoin(const TKeys& s, const TKeys& b, const std::string& kind, bool sLeft) {
  const bool keepS = kind == "FULL" || (kind == "LEFT") == sLeft;
  const bool keepB = kind == "FULL" || (kind == "RIGHT") == sLeft;
  Lines rows;
  std::vector<bool> bMatched(b.size(), false);
  for (size_t i = 0; i < s.size(); ++i) {
    bool matched = false;
    for (size_t j = 0; j < b.size(); ++j)
      if (s[i] && b[j] && *s[i] == *b[j]) {
        rows.push_back(std::to_string(i + 1) + "," + std::to_string(j + 1));
        matched = true;
        bMatched[j] = true;
      }
    if (!matched && keepS && kind != "INNER") rows.push_back(std::to_string(i + 1) + ",-");
  }
  if (keepB && kind != "INNER")
    for (size_t j = 0; j < b.size(); ++j)
      if (!bMatched[j]) rows.push_back("-," + std::to_string(j + 1));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Writing the NULL-extended row of one side put NULLs into the other
// table's record buffer, which held that side's next row already read (the
// first row of its next group): the row was lost or joined as NULL. The
// big table B is indexed on K and more than four times the small S, so for
// S LEFT B and B RIGHT S the hash join steps back and the merge join reads
// B through its index. Every join kind runs with S on either side against
// a nested-loop answer (a FULL join reaches the merge join only with tables
// beyond the hash join's memory; the row builder's merge join is the same
// code for it).
TEST_F(SqlJoinAndParseFaults, OuterMergeJoinsKeepTheRowReadAhead) {
  struct TShape {
    const char* Name;
    TKeys Small, Big;
    bool IndexSmall;
  };
  std::vector<TShape> shapes;
  {
    // The reported case: S holds 1..40, B holds k = id % 40 + 1 for id
    // 1..200 without the rows of k = 5.
    TShape s{"missing key", {}, {}, false};
    for (int i = 1; i <= 40; ++i) s.Small.push_back(i);
    for (int id = 1; id <= 200; ++id)
      if (id % 40 + 1 != 5) s.Big.push_back(id % 40 + 1);
    shapes.push_back(s);
  }
  {
    // Duplicates on both sides, keys on one side only, NULL keys on both.
    TShape s{"duplicates and NULLs", {}, {}, false};
    for (int i = 0; i < 40; ++i) s.Small.push_back(i % 9 == 4 ? std::nullopt : std::optional<int>(i * 3 % 50));
    for (int i = 0; i < 210; ++i) s.Big.push_back(i % 17 == 3 ? std::nullopt : std::optional<int>(i * 7 % 61));
    shapes.push_back(s);
  }
  {
    // B's keys lie below and above S's, with a few in between; S is indexed too.
    TShape s{"disjoint runs", {}, {}, true};
    for (int i = 0; i < 30; ++i) s.Small.push_back(100 + i * 2);
    for (int i = 0; i < 180; ++i) s.Big.push_back(i < 60 ? i % 20 : i < 120 ? 200 + i % 13 : 100 + i % 45);
    shapes.push_back(s);
  }
  for (const TShape& shape : shapes) {
    SCOPED_TRACE(shape.Name);
    Exec("DROP TABLE IF EXISTS S");
    Exec("DROP TABLE IF EXISTS B");
    Fill("S", shape.Small);
    Fill("B", shape.Big);
    Exec("CREATE INDEX BK ON B (K)");
    if (shape.IndexSmall) Exec("CREATE INDEX SK ON S (K)");
    for (const std::string kind : {"INNER", "LEFT", "RIGHT", "FULL"}) {
      for (const bool sLeft : {true, false}) {
        const std::string join = kind == "INNER" ? " INNER JOIN " : " " + kind + " OUTER JOIN ";
        const std::string query = "#V+ SELECT S.ID, B.ID FROM " + std::string(sLeft ? "S" : "B") + join +
                                  (sLeft ? "B" : "S") + " ON S.K = B.K";
        SCOPED_TRACE(query);
        sqltext::TRun r = Run(query);
        ASSERT_EQ(r.Code, 0) << r.Error;
        EXPECT_EQ(Sorted(sqltext::Rows(r.Cursor)), NestedLoopJoin(shape.Small, shape.Big, kind, sLeft));
        // The merge join is what ran where B is not preserved (the hash
        // join steps back for it); with B preserved the hash join runs.
        if ((kind == "LEFT" && sLeft) || (kind == "RIGHT" && !sLeft)) {
          EXPECT_TRUE(Logged(r.Log, "Prep-time:"));
        }
      }
    }
    // The reported statement.
    if (&shape == &shapes.front()) {
      EXPECT_EQ(Query("SELECT COUNT(*) FROM S LEFT OUTER JOIN B ON B.K = S.ID"), (Lines{"196"}));
    }
  }
}

// ---- IN flattening -----------------------------------------------------------------------

// An IN over a one-table sub-query became a join with the DISTINCT values
// of the column its WHERE compared with the outer row, dropping the
// sub-query's own select list and its WHERE: every row of T with any row in
// U qualified. It is flattened now only where the answer stays the same.
// The answers agree with SQLite's.
TEST_F(SqlJoinAndParseFaults, InSubqueriesAreFlattenedOnlyWhenTheAnswerStays) {
  Exec("CREATE TABLE T (ID INTEGER)");
  Exec("CREATE TABLE U (TID INTEGER, QTY INTEGER)");
  Exec("INSERT INTO T (ID) VALUES (1), (2), (3), (4), (5), (6)");
  Exec("INSERT INTO U (TID, QTY) VALUES (1, 1), (2, 5), (3, 3), (4, 3), (5, 2), (6, NULL)");
  const struct {
    const char* Where;
    Lines Ids;
  } cases[] = {
      // The reported statement: U's row of the same ID must hold QTY = ID.
      {"x.ID IN (SELECT u.QTY FROM U u WHERE u.TID = x.ID)", {"1", "3"}},
      {"x.ID IN (SELECT QTY FROM U WHERE TID = x.ID)", {"1", "3"}},
      {"x.ID IN (SELECT MAX(u.QTY) FROM U u WHERE u.TID = x.ID)", {"1", "3"}},
      {"x.ID IN (SELECT u.QTY FROM U u WHERE u.TID <> x.ID)", {"2", "3", "5"}},
      {"x.ID IN (SELECT QTY FROM U GROUP BY QTY HAVING COUNT(*) > 1)", {"3"}},
      {"x.ID IN (SELECT TOP 2 QTY FROM U)", {"1", "5"}},
      // Forms that flatten soundly.
      {"x.ID IN (SELECT QTY FROM U)", {"1", "2", "3", "5"}},
      {"x.ID IN (SELECT u.TID FROM U u WHERE u.TID = x.ID)", {"1", "2", "3", "4", "5", "6"}},
      {"x.ID IN (SELECT TID FROM U WHERE x.ID = TID) AND x.ID > 2", {"3", "4", "5", "6"}},
  };
  for (const auto& c : cases) {
    const std::string query = std::string("SELECT x.ID FROM T x WHERE ") + c.Where + " ORDER BY x.ID";
    EXPECT_EQ(Query(query), c.Ids) << query;
  }
  // Without a correlation name (never flattened) the answers are the same.
  EXPECT_EQ(Query("SELECT T.ID FROM T WHERE T.ID IN (SELECT U.QTY FROM U WHERE U.TID = T.ID) ORDER BY T.ID"),
            (Lines{"1", "3"}));
}

// ---- DELETE and UPDATE over an index range -----------------------------------------------

// A DELETE whose WHERE the row builder answered through an index range was
// refused with "8708: Record/Key deleted." and deleted nothing. UPDATE
// takes the same road, also when the change moves the row inside or out of
// the range of the index it was found through.
TEST_F(SqlJoinAndParseFaults, DeleteAndUpdateOverAnIndexedRange) {
  const struct {
    const char* Statement;
    Lines Rows;  // col0, col1 after it
  } cases[] = {
      {"DELETE FROM t WHERE col0 > 50", {"10,a"}},
      {"DELETE FROM t WHERE col0 >= 60 AND col0 < 70", {"10,a", "70,c"}},
      {"DELETE FROM t WHERE col0 = 70", {"10,a", "60,b"}},
      {"UPDATE t SET col1 = 'x' WHERE col0 > 50", {"10,a", "60,x", "70,x"}},
      {"UPDATE t SET col0 = col0 + 100 WHERE col0 > 50", {"10,a", "160,b", "170,c"}},
      {"UPDATE t SET col0 = col0 + 5 WHERE col0 > 50", {"10,a", "65,b", "75,c"}},
      {"UPDATE t SET col0 = col0 - 55 WHERE col0 > 50", {"10,a", "5,b", "15,c"}},
      {"UPDATE t SET col0 = 130 - col0 WHERE col0 BETWEEN 55 AND 75", {"10,a", "70,b", "60,c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Statement);
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t (col0 INTEGER, col1 VARCHAR(5))");
    Exec("CREATE INDEX t_col0 ON t (col0)");
    Exec("INSERT INTO t (col0, col1) VALUES (10, 'a'), (60, 'b'), (70, 'c')");
    Exec(c.Statement);
    EXPECT_EQ(Sorted(Query("SELECT col0, col1 FROM t")), Sorted(c.Rows));
  }
  // Inside an explicit transaction, committed.
  Exec("DROP TABLE IF EXISTS t");
  Exec("CREATE TABLE t (col0 INTEGER, col1 VARCHAR(5))");
  Exec("CREATE INDEX t_col0 ON t (col0)");
  Exec("INSERT INTO t (col0, col1) VALUES (10, 'a'), (60, 'b'), (70, 'c')");
  Exec("START TRANSACTION; DELETE FROM t WHERE col0 > 50; UPDATE t SET col0 = 99 WHERE col0 < 50; COMMIT");
  EXPECT_EQ(Query("SELECT col0, col1 FROM t"), (Lines{"99,a"}));
}

// ---- literals and INTERVAL arithmetic ----------------------------------------------------

// Plain and national string literals passed through the 8-bit code page
// (N'Ж' lost its character); they keep every character now, as U&
// literals do. A U& escape beyond the last Unicode character is refused.
TEST_F(SqlJoinAndParseFaults, StringLiteralsKeepTheirCharacters) {
  Exec("CREATE TABLE ONE (X INTEGER)");
  Exec("INSERT INTO ONE (X) VALUES (1)");
  const std::u16string zhe = u"\u0416";
  EXPECT_EQ(WideColumn(u"SELECT N'\u0416' FROM ONE"), Wide{zhe});
  EXPECT_EQ(WideColumn(u"SELECT N'\u0416' || 'x' || N'\u0416' 'y' FROM ONE"), Wide{zhe + u"x" + zhe + u"y"});
  EXPECT_EQ(WideColumn(u"SELECT '\u0416''s' FROM ONE"), Wide{zhe + u"'s"});
  EXPECT_EQ(WideColumn(u"SELECT U&'\\0416\\+01F600' FROM ONE"), Wide{zhe + u"\U0001F600"});
  EXPECT_EQ(WideColumn(u"SELECT U&'\\+10FFFF' FROM ONE"), Wide{u"\U0010FFFF"});
  EXPECT_NE(Fails("SELECT U&'\\+110000' FROM ONE").find("Syntax error in Unicode escape sequence"), std::string::npos);
  // Stored in a wide column and found again by either kind of literal.
  Exec("CREATE TABLE W (ID INTEGER, V NVARCHAR(10))");
  WideExec(u"INSERT INTO W (ID, V) VALUES (1, N'\u0416'), (2, '\u0416\u0416'), (3, U&'\\0416'), (4, 'Z')");
  EXPECT_EQ(WideColumn(u"SELECT ID FROM W WHERE V = N'\u0416' ORDER BY ID"), (Wide{u"1", u"3"}));
  EXPECT_EQ(WideColumn(u"SELECT ID FROM W WHERE V = '\u0416\u0416'"), Wide{u"2"});
  EXPECT_EQ(WideColumn(u"SELECT V FROM W WHERE ID = 2"), Wide{zhe + zhe});
  // Two literals differing only beyond the code page are different.
  EXPECT_EQ(WideColumn(u"SELECT X FROM ONE WHERE N'\u0416' = N'\u0429'"), Wide{});
}

// Adding an INTERVAL whose count needs more than one carry into the next
// part raised "Invalid argument to time encode"; the counts now carry
// through minutes and hours into days, both ways.
TEST_F(SqlJoinAndParseFaults, IntervalsCarryAcrossEveryPart) {
  Exec("CREATE TABLE ONE (X INTEGER, D DATE, T0 TIMESTAMP, TS TIMESTAMP)");
  Exec("INSERT INTO ONE (X, D, T0, TS) VALUES (1, DATE '2024-01-01', TIMESTAMP '2024-01-01 00:00:00', "
       "TIMESTAMP '2024-03-01 23:59:30')");
  // The reported statement (a DATE plus an interval stays a DATE).
  EXPECT_EQ(Query("SELECT D + INTERVAL '5000' MINUTE FROM ONE"), (Lines{"1/4/2024"}));
  EXPECT_EQ(Query("SELECT D - INTERVAL '5000' MINUTE FROM ONE"), (Lines{"12/28/2023"}));
  const struct {
    const char* Expression;
    const char* Expected;
  } cases[] = {
      {"T0 + INTERVAL '5000' MINUTE", "2024-01-04 11:20:00"},
      {"T0 - INTERVAL '5000' MINUTE", "2023-12-28 12:40:00"},
      {"CAST(D AS TIMESTAMP) + INTERVAL '5000' MINUTE", "2024-01-04 11:20:00"},
      {"T0 + INTERVAL '100' HOUR", "2024-01-05 04:00:00"},
      {"T0 + INTERVAL -'100' HOUR", "2023-12-27 20:00:00"},
      {"T0 + INTERVAL '200000' SECOND", "2024-01-03 07:33:20"},
      {"T0 - INTERVAL '200000' SECOND", "2023-12-29 16:26:40"},
      {"T0 + INTERVAL '1000:3600' MINUTE TO SECOND", "2024-01-01 17:40:00"},
      {"T0 + INTERVAL '1 47:120' DAY TO MINUTE", "2024-01-04 01:00:00"},
      {"TS + INTERVAL '90' SECOND", "2024-03-02 00:01:00"},
      {"TS - INTERVAL '1441' MINUTE", "2024-02-29 23:58:30"},
      {"TS + INTERVAL '48:00:30' HOUR TO SECOND", "2024-03-04 00:00:00"},
  };
  for (const auto& c : cases) {
    const std::string query =
        std::string("SELECT X FROM ONE WHERE ") + c.Expression + " = TIMESTAMP '" + c.Expected + "'";
    EXPECT_EQ(Query(query), (Lines{"1"})) << query;
  }
}

// ---- parser ------------------------------------------------------------------------------

// Thirty nested parentheses gave "Syntax error" where 29 worked. Nesting
// far deeper than anyone writes is accepted now; beyond the limit the
// message says that the nesting is too deep (and the stack stays safe).
TEST_F(SqlJoinAndParseFaults, DeepNestingIsAcceptedAndItsLimitNamed) {
  Exec("CREATE TABLE ONE (X INTEGER)");
  Exec("INSERT INTO ONE (X) VALUES (1)");
  auto nest = [](int depth, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), '(') + inner + std::string(static_cast<size_t>(depth), ')');
  };
  for (const int depth : {29, 30, 100, 200}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(Query("SELECT X FROM ONE WHERE " + nest(depth, "X = 1")), (Lines{"1"}));
    EXPECT_EQ(Query("SELECT " + nest(depth, "X + 1") + " FROM ONE"), (Lines{"2"}));
  }
  // Nested sub-queries.
  std::string sub = "SELECT X FROM ONE";
  for (int i = 0; i < 40; ++i) sub = "SELECT X FROM (" + sub + ") AS Q" + std::to_string(i);
  EXPECT_EQ(Query(sub), (Lines{"1"}));
  for (const std::string& text :
       {"SELECT X FROM ONE WHERE " + nest(5000, "X = 1"), "SELECT " + nest(100000, "X") + " FROM ONE"}) {
    const std::string error = Fails(text);
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
  }
}

// NCHAR LARGE OBJECT and NATIONAL CHARACTER LARGE OBJECT failed to parse:
// the shorter NCHAR and NATIONAL CHARACTER matched first.
TEST_F(SqlJoinAndParseFaults, NationalLargeObjectTypesParse) {
  Exec("CREATE TABLE N (A NCHAR LARGE OBJECT, B NATIONAL CHARACTER LARGE OBJECT, C NCLOB, D NCHAR(4), "
       "E NATIONAL CHARACTER VARYING(6), F NCHAR VARYING(3), G NATIONAL CHAR(2))");
  auto d = std::make_unique<TvxDataDictionary>();
  ASSERT_EQ(database_->sdbGetDataDictionary("N", "", d.get()), 0);
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  ASSERT_EQ(f->Count(), 7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f->GetField(i)->GetFieldType(), vxtBlobWideMemo) << i;
  for (int i = 3; i < 7; ++i) EXPECT_EQ(f->GetField(i)->GetFieldType(), vxtWideString) << i;
  EXPECT_EQ(f->GetField(3)->GetUnits(), 4);
  EXPECT_EQ(f->GetField(4)->GetUnits(), 6);
  WideExec(u"INSERT INTO N (A, B, D) VALUES (N'\u0416 long', 'text', N'abcd')");
  EXPECT_EQ(WideColumn(u"SELECT A FROM N"), Wide{u"\u0416 long"});
}

}  // namespace
