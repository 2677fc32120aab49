// Tests of vxsqlTableExpKeys, vxsqlRowBuilderHashJoin and
// vxsqlRowBuilderMergeJoin through SQL text: DISTINCT, GROUP BY with COUNT
// and the value set of an IN sub-query walked over index keys, against the
// same queries over the same rows without index (randomised rows with
// NULLs, duplicates, texts that differ in case only, two-column keys, text
// columns with and without locale and compare flags), and over derived
// tables and views through an index made for the walk; the joins' refusals
// of NATURAL, USING and differing code pages, the merge join's of key
// columns of different sizes and of mismatched tables; the WHERE's filters of one
// side taken into the hash and merge joins of an outer join (also filters
// on texts with locale flags and GUIDs over text and GUID keys); the hash,
// merge and nested-loop joins on text keys with locale flags and on GUID
// keys, and on two columns of which one has a locale, each against a
// model of the locale's comparison; the merge join reading
// a side through its index only where the index orders as the join
// compares (a counted one from the index's keys alone), and the log of an
// inner text join; the count of an outer join beside an empty side; equal stored bytes of two
// code pages that are different texts, the text equalities a key
// range leaves to the comparison, the merge join's key forms made from
// a locale's weights, merge joins one after another through the
// buffers their database keeps, and the counted join of the FROM list
// merge-joined where both tables are read whole.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsqlProxies.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlKeyWalk : public SqlTextFixture {
 protected:
  // A query whose verbose log holds `Lines` in this order and not `Absent`.
  struct TLogCase {
    const char* Query;
    std::vector<std::string> Lines;
    const char* Absent;
  };
  // Runs each case; every one answers the rows of the first, which are
  // answered (sorted).
  Lines CheckLogs(const std::vector<TLogCase>& cases) {
    Lines model;
    for (const TLogCase& c : cases) {
      SCOPED_TRACE(c.Query);
      sqltext::TRun r = Run(std::string("#L+ #V+ ") + c.Query);
      EXPECT_EQ(r.Code, 0) << r.Error;
      Lines rows = sqltext::Rows(r.Cursor);
      std::sort(rows.begin(), rows.end());
      if (&c == &cases.front()) model = rows;
      EXPECT_EQ(rows, model);
      auto at = r.Log.begin();
      for (const std::string& line : c.Lines) {
        at = std::find(at, r.Log.end(), line);
        EXPECT_NE(at, r.Log.end()) << line;
      }
      EXPECT_EQ(std::find(r.Log.begin(), r.Log.end(), std::string(c.Absent)), r.Log.end());
    }
    return model;
  }
  // P (no index), I (plain indices) and J (indices whose keys do not group
  // as the values do, and one descending with NULLs last) with equal rows.
  void MakeTables(uint32_t seed) {
    const char* texts[] = {"'ab'", "'AB'", "'Ab'", "'b'", "'ba'", "''", "NULL"};
    const char* chars[] = {"'x'", "'X'", "'xy'", "NULL"};
    std::mt19937 g(seed);
    std::string values;
    for (int i = 1; i <= 240; ++i) {
      const uint32_t k = g() % 9;
      values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(i) + ", " +
                (k == 8 ? std::string("NULL") : std::to_string(k)) + ", " + texts[g() % 7] + ", " + chars[g() % 4] +
                ", " + texts[g() % 7] + ", " + texts[g() % 7] + ")";
    }
    for (const char* t : {"P", "I", "J"}) {
      Exec(std::string("CREATE TABLE ") + t +
           " (ID INTEGER, K INTEGER, S VARCHAR(12), C CHAR(4), L VARCHAR(12) LOCALE 1033 IGNORE WIDTH, N NVARCHAR(12))");
      Exec(std::string("INSERT INTO ") + t + " VALUES " + values);
    }
    Exec("CREATE INDEX IKS ON I (K, S)");
    Exec("CREATE INDEX IS1 ON I (S)");
    Exec("CREATE INDEX IL ON I (L)");
    Exec("CREATE INDEX IN1 ON I (N)");
    Exec("CREATE INDEX IC ON I (C)");
    Exec("CREATE INDEX JK ON J (K DESC NULLS LAST)");
    Exec("CREATE INDEX JS ON J (S IGNORE CASE)");
    Exec("CREATE INDEX JN ON J (N LOCALE 1031)");
    Exec("CREATE INDEX JC ON J (C DESC)");
  }
  // The query's rows (sorted unless it orders them) and whether the log
  // shows an index walked ("Using index ... to iterate.").
  Lines Answer(std::string query, const std::string& table, bool ordered, bool& walked) {
    for (size_t at; (at = query.find('@')) != std::string::npos;) query.replace(at, 1, table);
    sqltext::TRun r = Run("#L+ #V+ " + query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    Lines rows = sqltext::Rows(r.Cursor);
    if (!ordered) std::sort(rows.begin(), rows.end());
    walked = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
      return l.find("Using index \"") != std::string::npos && l.find("to iterate.") != std::string::npos;
    });
    return rows;
  }
};

TEST_F(SqlKeyWalk, WalkedKeysAnswerWhatTheSortedPathsAnswer) {
  MakeTables(61);
  struct TCase {
    const char* Query;  // '@' stands for the table
    bool Ordered;
    bool WalksI, WalksJ;
  };
  const TCase cases[] = {
      {"SELECT DISTINCT K FROM @", false, true, true},
      {"SELECT DISTINCT K FROM @ ORDER BY K DESC", true, true, true},
      {"SELECT DISTINCT K, S FROM @", false, true, false},
      {"SELECT DISTINCT S FROM @", false, true, false},
      {"SELECT DISTINCT C FROM @", false, true, false},
      {"SELECT DISTINCT N FROM @", false, true, false},
      {"SELECT DISTINCT L FROM @", false, false, false},
      {"SELECT DISTINCT TOP 3 S FROM @ ORDER BY S DESC", true, true, false},
      {"SELECT K, COUNT(*) FROM @ GROUP BY K", false, true, true},
      {"SELECT COUNT(K), K, COUNT(*) FROM @ GROUP BY K ORDER BY 1, 2", true, true, true},
      {"SELECT S, COUNT(*), COUNT(S) FROM @ GROUP BY S", false, true, false},
      {"SELECT K, S, COUNT(*) FROM @ GROUP BY K, S ORDER BY 3 DESC, 1, 2", true, true, false},
      {"SELECT N, COUNT(*) FROM @ GROUP BY N", false, true, false},
      {"SELECT L, COUNT(*) FROM @ GROUP BY L", false, false, false},
      {"SELECT K, MAX(ID) FROM @ GROUP BY K", false, false, false},
      {"SELECT DISTINCT K FROM @ WHERE ID > 100", false, false, false},
      {"SELECT ID FROM @ WHERE EXISTS (SELECT DISTINCT K FROM @) AND ID < 4", false, true, true},
      {"SELECT Q.ID FROM @ Q WHERE Q.K IN (SELECT K FROM @ WHERE K < 5)", false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    bool walked = false;
    const Lines sorted = Answer(c.Query, "P", c.Ordered, walked);
    EXPECT_FALSE(sorted.empty());
    EXPECT_FALSE(walked);
    EXPECT_EQ(Answer(c.Query, "I", c.Ordered, walked), sorted);
    EXPECT_EQ(walked, c.WalksI) << "over I";
    EXPECT_EQ(Answer(c.Query, "J", c.Ordered, walked), sorted);
    EXPECT_EQ(walked, c.WalksJ) << "over J";
  }
}

// Groups that need no count of their rows (DISTINCT, COUNT(DISTINCT)) skip
// the rest of a long run of equal keys with one descent of the index, on a
// leading field of a longer key and on the whole key, forwards and
// backwards: the rows are those of the unindexed table, and the keys read
// ("Rows read:" of the log) stay far below the rows, while counted groups
// read every key.
TEST_F(SqlKeyWalk, DistinctKeysSkipLongRunsWithTheAnswersOfTheRows) {
  for (const uint32_t seed : {73u, 79u}) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    const char* texts[] = {"'ab'", "'AB'", "'b'", "NULL"};
    std::string values;
    const int rows = 3000;
    for (int i = 1; i <= rows; ++i) {
      const uint32_t k = g() % 13;
      values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(i) + ", " +
                (k == 12 ? std::string("NULL") : std::to_string(k)) + ", " + texts[g() % 4] + ")";
    }
    for (const char* t : {"P", "I", "J"}) {
      Exec(std::string("DROP TABLE IF EXISTS ") + t);
      Exec(std::string("CREATE TABLE ") + t + " (ID INTEGER, K INTEGER, S VARCHAR(8))");
      Exec(std::string("INSERT INTO ") + t + " VALUES " + values);
    }
    Exec("CREATE INDEX IKS ON I (K, S)");
    Exec("CREATE INDEX JKS ON J (K DESC NULLS LAST, S DESC NULLS LAST)");
    struct TCase {
      const char* Query;
      bool Ordered;
      int64_t MostKeys;  // keys read at most; 0: every row
    };
    const TCase cases[] = {
        {"SELECT DISTINCT K FROM @", false, 13 * 9},
        {"SELECT DISTINCT K FROM @ ORDER BY K DESC", true, 13 * 9},
        {"SELECT DISTINCT K FROM @ ORDER BY K DESC NULLS LAST", true, 13 * 9},
        {"SELECT DISTINCT K, S FROM @", false, 13 * 4 * 9},
        {"SELECT DISTINCT TOP 3 K FROM @ ORDER BY K", true, 0},
        {"SELECT K, COUNT(DISTINCT K) FROM @ GROUP BY K", false, 13 * 9},
        {"SELECT K, COUNT(*) FROM @ GROUP BY K", false, 0},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Query);
      bool walked = false;
      const Lines model = Answer(c.Query, "P", c.Ordered, walked);
      EXPECT_FALSE(model.empty());
      for (const char* t : {"I", "J"}) {
        SCOPED_TRACE(t);
        std::string query = c.Query;
        for (size_t at; (at = query.find('@')) != std::string::npos;) query.replace(at, 1, t);
        sqltext::TRun r = Run("#L+ " + query);
        ASSERT_EQ(r.Code, 0) << r.Error;
        Lines got = sqltext::Rows(r.Cursor);
        if (!c.Ordered) std::sort(got.begin(), got.end());
        EXPECT_EQ(got, model);
        EXPECT_TRUE(std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
          return l.find("Using index \"") != std::string::npos && l.find("to iterate.") != std::string::npos;
        }));
        int64_t keys = -1;
        for (const std::string& l : r.Log)
          if (l.rfind("Rows read:", 0) == 0) keys = std::atoll(l.c_str() + 10);
        if (c.MostKeys > 0) {
          EXPECT_LE(keys, c.MostKeys);
        } else if (std::string(c.Query).find("TOP") == std::string::npos) {
          EXPECT_EQ(keys, rows);
        }
      }
    }
  }
}

// DISTINCT and counting groups over a temporary result (a derived table,
// a view's rows) that has no index led by their columns: an index is made
// over them for the walk ("tempdistinctindex"), except where its keys
// would not group as the values do (a text under a locale: the index is
// dropped again and the rows are made distinct as before), and never on a
// named temporary table, which is the user's. The rows are
// those of the same query over the base table, whose WHERE keeps it from
// walking; a correlated derived table, filled again for each outer row
// into the result that already holds the index, answers as the IN
// sub-query over the base table does.
TEST_F(SqlKeyWalk, DistinctOverATemporaryResultWalksAnIndexMadeForIt) {
  for (const uint32_t seed : {5u, 17u}) {
    SCOPED_TRACE(seed);
    MakeTables(seed);
    Exec("CREATE VIEW VP AS SELECT K, S, N FROM P WHERE ID > 30");
    struct TCase {
      const char* Query;
      const char* Model;
      bool Ordered;
      int Walks;  // 1 walked, 0 not, -1 either
    };
    const TCase cases[] = {
        {"SELECT DISTINCT K FROM (SELECT K, ID FROM P WHERE ID > 30) X", "SELECT DISTINCT K FROM P WHERE ID > 30",
         false, 1},
        {"SELECT DISTINCT K, S FROM (SELECT K, S FROM P WHERE ID > 30) X",
         "SELECT DISTINCT K, S FROM P WHERE ID > 30", false, 1},
        {"SELECT DISTINCT S FROM (SELECT S FROM P WHERE ID > 30) X", "SELECT DISTINCT S FROM P WHERE ID > 30", false,
         1},
        {"SELECT DISTINCT C FROM (SELECT C FROM P WHERE ID > 30) X", "SELECT DISTINCT C FROM P WHERE ID > 30", false,
         1},
        {"SELECT DISTINCT N, K FROM (SELECT N, K FROM P WHERE ID > 30) X",
         "SELECT DISTINCT N, K FROM P WHERE ID > 30", false, 1},
        {"SELECT DISTINCT L FROM (SELECT L FROM P WHERE ID > 30) X", "SELECT DISTINCT L FROM P WHERE ID > 30", false,
         0},
        {"SELECT DISTINCT K FROM (SELECT K FROM P WHERE ID > 1000) X", "SELECT DISTINCT K FROM P WHERE ID > 1000",
         false, 1},
        {"SELECT DISTINCT K FROM (SELECT K FROM P WHERE ID > 30) X ORDER BY K DESC NULLS LAST",
         "SELECT DISTINCT K FROM P WHERE ID > 30 ORDER BY K DESC NULLS LAST", true, 1},
        {"SELECT DISTINCT TOP 4 K, S FROM (SELECT K, S FROM P WHERE ID > 30) X ORDER BY K, S",
         "SELECT DISTINCT TOP 4 K, S FROM P WHERE ID > 30 ORDER BY K, S", true, 1},
        {"SELECT K, COUNT(*) FROM (SELECT K FROM P WHERE ID > 30) X GROUP BY K",
         "SELECT K, COUNT(*) FROM P WHERE ID > 30 GROUP BY K", false, 1},
        {"SELECT COUNT(K), K, COUNT(*) FROM (SELECT K, S FROM P WHERE ID > 30) X GROUP BY K",
         "SELECT COUNT(K), K, COUNT(*) FROM P WHERE ID > 30 GROUP BY K", false, 1},
        {"SELECT DISTINCT K FROM VP", "SELECT DISTINCT K FROM P WHERE ID > 30", false, 1},
        {"SELECT DISTINCT S, N FROM VP", "SELECT DISTINCT S, N FROM P WHERE ID > 30", false, 1},
        {"SELECT ID FROM P WHERE EXISTS (SELECT DISTINCT K FROM (SELECT K FROM P WHERE ID > 200) X) AND ID < 4",
         "SELECT ID FROM P WHERE ID < 4", false, 1},
        {"SELECT Q.ID FROM P Q WHERE Q.K IN (SELECT DISTINCT K FROM (SELECT K FROM P WHERE ID > Q.ID + 150) X)",
         "SELECT Q.ID FROM P Q WHERE Q.K IN (SELECT K FROM P WHERE ID > Q.ID + 150)", false, -1},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Query);
      bool walked = false;
      const Lines model = Answer(c.Model, "P", c.Ordered, walked);
      EXPECT_FALSE(walked);
      for (int round = 0; round < 2; ++round) {
        sqltext::TRun r = Run(std::string("#L+ #V+ ") + c.Query);
        ASSERT_EQ(r.Code, 0) << r.Error;
        Lines got = sqltext::Rows(r.Cursor);
        if (!c.Ordered) std::sort(got.begin(), got.end());
        EXPECT_EQ(got, model);
        const bool made = std::find(r.Log.begin(), r.Log.end(), "Table is temp result - creating index for grouping!") !=
                          r.Log.end();
        walked = std::find(r.Log.begin(), r.Log.end(), "Using index \"tempdistinctindex\" to iterate.") != r.Log.end();
        if (c.Walks >= 0) {
          EXPECT_TRUE(made);
          EXPECT_EQ(walked, c.Walks == 1);
        }
      }
    }
    // A named temporary table is the user's: no index is made on it.
    bool walked = true;
    const Lines model = Answer("SELECT DISTINCT K FROM P WHERE ID > 30", "P", false, walked);
    sqltext::TRun r = Run(
        "#L+ #V+ CREATE TABLE #TT (K INTEGER); INSERT INTO #TT SELECT K FROM P WHERE ID > 30; "
        "SELECT DISTINCT K FROM #TT");
    ASSERT_EQ(r.Code, 0) << r.Error;
    Lines got = sqltext::Rows(r.Cursor);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, model);
    EXPECT_NE(std::find(r.Log.begin(), r.Log.end(), "No current index found"), r.Log.end());
    EXPECT_EQ(std::find(r.Log.begin(), r.Log.end(), "Table is temp result - creating index for grouping!"), r.Log.end());
    Exec("DROP VIEW VP");
    for (const char* t : {"P", "I", "J"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// The IN scan of a key relation (I's index IKS is led by K) asks for its
// sub-query's values as a set: made distinct, by walking the keys where an
// index of the sub-query's table is led by its column (J's descending one)
// - a walk that a plain SELECT without DISTINCT never takes otherwise - and
// the outer rows are those of the sub-query's values either way.
TEST_F(SqlKeyWalk, InSubQueryOfAKeyRelationIsAValueSet) {
  MakeTables(67);
  bool walked = false;
  const Lines model = Answer("SELECT ID FROM I WHERE K IS NOT NULL", "", false, walked);
  for (const char* inner : {"P", "J"}) {
    SCOPED_TRACE(inner);
    EXPECT_EQ(Answer(std::string("SELECT ID FROM I WHERE K IN (SELECT K FROM ") + inner + ")", "", false, walked),
              model);
    EXPECT_EQ(walked, std::string(inner) == "J");
    EXPECT_EQ(Answer(std::string("SELECT ID FROM I WHERE K IN (SELECT K FROM ") + inner + " WHERE K < 3)", "", false,
                     walked),
              Answer("SELECT ID FROM I WHERE K < 3", "", false, walked));
    EXPECT_EQ(Answer(std::string("SELECT ID FROM I WHERE K NOT IN (SELECT K FROM ") + inner + ")", "", false, walked),
              Lines{});
  }
}

// The hash and merge joins of a join expression refuse NATURAL joins and
// USING lists, and the merge join two tables whose 8-bit texts are stored
// in different code pages, each with its log line; the join that follows
// answers the same rows. (A LEFT JOIN of 10 rows to 60 keyed rows leaves
// the hash join to the merge join; the WHERE is written so that the joins
// take none of it in.)
TEST_F(SqlKeyWalk, JoinsRefuseNaturalUsingAndCodePagesWithTheirLogLines) {
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE B (K INTEGER, W INTEGER)");
  Exec("CREATE TABLE C DEFAULT LOCALE 1029 (K INTEGER, W INTEGER)");
  std::string a, b;
  for (int i = 1; i <= 10; ++i) a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i * 7 % 13) + ")";
  for (int i = 1; i <= 60; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(2 * i) + ")";
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  Exec("INSERT INTO C VALUES " + b);
  Exec("CREATE UNIQUE INDEX BK ON B (K)");
  Exec("CREATE UNIQUE INDEX CK ON C (K)");
  const Lines model = CheckLogs({
      {"SELECT A.ID, B.W FROM A LEFT JOIN B ON A.K = B.K WHERE A.ID + 0 > 3",
       {"Considering merge join", "Preparing for possible merge join", "Merge join"},
       "Codepages of tables don't match. Can't merge join."},
      {"SELECT A.ID, C.W FROM A LEFT JOIN C ON A.K = C.K WHERE A.ID + 0 > 3",
       {"Considering merge join", "Preparing for possible merge join",
        "Codepages of tables don't match. Can't merge join.", "Using standard join"},
       "Merge join"},
      {"SELECT A.ID, B.W FROM A NATURAL LEFT JOIN B WHERE A.ID + 0 > 3",
       {"Considering hash join", "Hash join deemed unsuitable", "Join is natural or using -> Can't use merge join.",
        "Using standard join"},
       "Simple join between A and B"},
      {"SELECT A.ID, B.W FROM A LEFT JOIN B USING (K) WHERE A.ID + 0 > 3",
       {"UsingList is not empty -> hash join not possible!", "Join is natural or using -> Can't use merge join.",
        "Using standard join"},
       "Merge join"},
  });
  EXPECT_EQ(model.size(), 7u);
}

// The merge join's refusals of its sides: key columns of one type but
// different sizes, and one table with more than fifty times the other's
// rows; the hash join has stepped aside first (the probe side has a key
// over the join column and more rows than a nested loop through it would
// read). The standard join answers the rows of the plain nested loop.
TEST_F(SqlKeyWalk, MergeJoinRefusesKeysOfDifferentSizesAndMismatchedTables) {
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER, S VARCHAR(12))");
  Exec("CREATE TABLE B (W INTEGER, S VARCHAR(20))");
  Exec("CREATE TABLE D (K INTEGER, W INTEGER)");
  std::string a, b, d;
  for (int i = 1; i <= 10; ++i)
    a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i * 7 % 13) + ", 't" +
         std::to_string(i % 6) + "')";
  for (int i = 1; i <= 300; ++i)
    b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", 't" + std::to_string(i % 40) + "')";
  for (int i = 1; i <= 600; ++i)
    d += (d.empty() ? "(" : ", (") + std::to_string(i % 20) + ", " + std::to_string(i) + ")";
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  Exec("INSERT INTO D VALUES " + d);
  Exec("CREATE INDEX BS ON B (S)");
  Exec("CREATE INDEX DK ON D (K)");
  const Lines sizes = CheckLogs({
      {"#I- SELECT A.ID, B.W FROM A LEFT JOIN B ON A.S = B.S", {"Was not optimized"}, "Merge join"},
      {"SELECT A.ID, B.W FROM A LEFT JOIN B ON A.S = B.S",
       {"Considering hash join", "Binary hash join execution failed or was deemed sub-optimal",
        "Hash join deemed unsuitable", "Considering merge join", "Preparing for possible merge join",
        "Join field types are no exact match. Can't use merge join",
        "Simple merge join execution failed or was deemed sub-optimal", "Merge join deemed unsuitable",
        "Using standard join"},
       "Merge join"},
  });
  EXPECT_EQ(sizes.size(), 79u);  // every A row meets 7 or 8 rows of B
  const Lines mismatched = CheckLogs({
      {"#I- SELECT A.ID, D.W FROM A LEFT JOIN D ON A.K = D.K", {"Was not optimized"}, "Merge join"},
      {"SELECT A.ID, D.W FROM A LEFT JOIN D ON A.K = D.K",
       {"Considering hash join", "Hash join deemed unsuitable", "Considering merge join",
        "Mismatched table sizes - merge-joined deemed sub-optimal", "Merge join deemed unsuitable",
        "Using standard join"},
       "Preparing for possible merge join"},
  });
  EXPECT_EQ(mismatched.size(), 300u);  // every A row meets 30 rows of D
}

// The WHERE of a SELECT over an outer join filters a side before the hash
// or merge join where a factor compares a column of that side with a
// literal ("Applying join filter range for A" in the log); the rows
// are those of the same WHERE written so that no factor is taken in
// (column + 0), for every join kind, NULLs on both sides, with and without
// indices on the filtered columns, and with USING.
TEST_F(SqlKeyWalk, OuterJoinsTakeTheWheresSideFiltersIn) {
  std::mt19937 g(71);
  auto value = [&](uint32_t range) { return g() % 5 == 0 ? std::string("NULL") : std::to_string(g() % range); };
  std::string a, b;
  for (int i = 1; i <= 120; ++i)
    a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(15) + ", " + value(9) + ")";
  for (int i = 1; i <= 150; ++i)
    b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(15) + ", " + value(7) + ")";
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER, X INTEGER)");
  Exec("CREATE TABLE B (W INTEGER, K INTEGER, Y INTEGER)");
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  const char* wheres[] = {"A.X > 3", "B.Y = 2", "A.X > 3 AND B.Y < 5", "B.Y <> 1", "A.X >= 2 AND A.X <= 6 AND B.W > 40"};
  const char* plain[] = {"A.X + 0 > 3", "B.Y + 0 = 2", "A.X + 0 > 3 AND B.Y + 0 < 5", "B.Y + 0 <> 1",
                         "A.X + 0 >= 2 AND A.X + 0 <= 6 AND B.W + 0 > 40"};
  bool tookIn = false;
  for (const bool indexed : {false, true}) {
    if (indexed) {
      Exec("CREATE INDEX AX ON A (X)");
      Exec("CREATE INDEX BY1 ON B (Y)");
      Exec("CREATE INDEX BK ON B (K)");
    }
    for (const char* join : {"LEFT JOIN B ON A.K = B.K", "RIGHT JOIN B ON A.K = B.K", "FULL JOIN B ON A.K = B.K",
                             "LEFT JOIN B USING (K)"})
      for (size_t w = 0; w < std::size(wheres); ++w) {
        const std::string from = std::string("SELECT A.ID, B.W FROM A ") + join + " WHERE ";
        SCOPED_TRACE(from + wheres[w] + (indexed ? " (indexed)" : ""));
        sqltext::TRun r = Run("#L+ #V+ " + from + wheres[w]);
        ASSERT_EQ(r.Code, 0) << r.Error;
        Lines rows = sqltext::Rows(r.Cursor);
        std::sort(rows.begin(), rows.end());
        bool walked = false;
        EXPECT_EQ(rows, Answer(from + plain[w], "", false, walked));
        // A filter of the preserved side alone keeps the outer join (no
        // rewrite into an inner join): the join expression's hash join
        // takes it in.
        if (w == 0 && std::string(join) == "LEFT JOIN B ON A.K = B.K")
          tookIn = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.substr(std::min(l.find_first_not_of(' '), l.size())) == "Applying join filter range for A";
          });
      }
  }
  EXPECT_TRUE(tookIn);  // with the index on A.X
}

// Text and GUID join keys: the hash join (A with the unindexed copy P),
// the merge join (A with B, whose index on the join column makes the hash
// join step aside), the index nested loop (the same join written in the
// WHERE) and the plain nested loop (#I-) answer the rows of a model that
// pairs the values as the locale compares them: mixed case, accents,
// widths, kana types and symbols that the columns' compare flags ignore,
// word sort and string sort, a column of locale 0 (compared by its units),
// NULLs, empty texts, trailing blanks.
class SqlTextJoins : public SqlKeyWalk {
 protected:
  // Runs a join of A and B with its optimiser log and again by the plain
  // nested loop (#I-): both give the same rows. With a model, a count
  // answers `count` (twice where the query names N2) and rows answer the
  // model's pairs.
  sqltext::TRun RunAsThePlainLoop(const std::string& query, const Lines* pairs, size_t count) {
    sqltext::TRun r = Run("#L+ #V+ " + query);
    EXPECT_EQ(r.Code, 0) << r.Error;
    sqltext::TRun plain = Run("#I- " + query);
    EXPECT_EQ(plain.Code, 0) << plain.Error;
    if (r.Code != 0 || plain.Code != 0) return r;
    Lines rows = sqltext::Rows(r.Cursor), plainRows = sqltext::Rows(plain.Cursor);
    std::sort(rows.begin(), rows.end());
    std::sort(plainRows.begin(), plainRows.end());
    EXPECT_EQ(rows, plainRows);
    if (pairs && query.find("A.ID, B.ID") == std::string::npos) {
      const std::string n = std::to_string(count);
      EXPECT_EQ(rows, Lines{query.find("N2") != std::string::npos ? n + "," + n : n});
    } else if (pairs) {
      EXPECT_EQ(rows, *pairs);
    }
    return r;
  }

  struct TColumn {
    const char* Name;
    const char* Type;
    uint32_t Locale, Flags;  // the model's comparison (0: by code units)
    std::vector<std::u16string> Pool;
    const char* Key = "";  // the options of B's index on the column
  };
  std::vector<TColumn> columns_;
  std::vector<std::vector<const std::u16string*>> rowsA_, rowsB_;  // per row, per column; nil: NULL

  // A text as a literal of escaped UTF-16 units.
  static std::string Unicode(const std::u16string& text) {
    std::string out = "U&'";
    char unit[8];
    for (char16_t c : text) {
      std::snprintf(unit, sizeof unit, "\\%04X", static_cast<unsigned>(c));
      out += unit;
    }
    return out + "'";
  }
  void MakeTables(uint32_t seed, int countA, int countB) { MakeTables(seed, countA, countB, {}); }
  // With `extra` columns after the standard ones (those columns are not
  // indexed here).
  void MakeTables(uint32_t seed, int countA, int countB, const std::vector<TColumn>& extra) {
    const std::vector<std::u16string> wide = {u"resume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9", u"RESUME",
                                              u"\uff52esume", u"abc", u"ABC", u"Abc", u"stra\u00dfe", u"strasse",
                                              u"", u"e", u"\u00e9", u"\u00c9", u"abc "};
    const std::vector<std::u16string> narrow = {u"resume", u"r\u00e9sum\u00e9", u"RESUME", u"abc", u"ABC",
                                                u"Abc", u"", u"e", u"\u00e9", u"\u00c9", u"abc ", u"x"};
    // Symbols and word-sort ignorables, kana of both kinds and widths.
    const std::vector<std::u16string> symbols = {u"co-op", u"coop", u"co op", u"Coop", u"c.o.o.p", u"abc",
                                                 u"a-b-c", u"ABC", u"", u"#", u"x!", u"it's", u"its"};
    const std::vector<std::u16string> kana = {u"\u30ab\u30ca", u"\u304b\u306a", u"\uff76\uff85", u"kana",
                                              u"KANA", u"\uff4b\uff41\uff4e\uff41", u"abc", u"", u"\u30ab"};
    const std::vector<std::u16string> guids = {u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                                               u"{0A1B2C3D-0000-1111-2222-333344445555}",
                                               u"{FFFFFFFF-0000-0000-0000-000000000001}",
                                               u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}"};
    columns_ = {
        {"W", "NVARCHAR(12) LOCALE 1033 IGNORE NONSPACE IGNORE WIDTH", 1033,
         vxos::NORM_IGNORENONSPACE | vxos::NORM_IGNOREWIDTH, wide, "LOCALE 1033 IGNORE NONSPACE IGNORE WIDTH"},
        {"N", "NVARCHAR(12)", 0, 0, wide, "IGNORE CASE"},
        {"V", "VARCHAR(12) LOCALE 1031 IGNORE NONSPACE", 1031, vxos::NORM_IGNORENONSPACE, narrow,
         "LOCALE 1031 IGNORE NONSPACE"},
        {"S", "VARCHAR(12)", 0, 0, narrow, "IGNORE CASE"},
        {"G", "GUID", 0, 0, guids},
        {"Q", "NVARCHAR(12) LOCALE 1033 IGNORE SYMBOLS USE STRING SORT", 1033,
         vxos::NORM_IGNORESYMBOLS | vxos::SORT_STRINGSORT, symbols, "LOCALE 1033 IGNORE SYMBOLS USE STRING SORT"},
        {"H", "NVARCHAR(12) LOCALE 1033", 1033, 0, symbols, "LOCALE 1033"},
        {"J", "NVARCHAR(12) LOCALE 1041 IGNORE KANA TYPE IGNORE WIDTH", 1041,
         vxos::NORM_IGNOREKANATYPE | vxos::NORM_IGNOREWIDTH, kana, "LOCALE 1041 IGNORE KANA TYPE IGNORE WIDTH"},
        {"O", "NVARCHAR(12) LOCALE 0 IGNORE NONSPACE", 0, 0, symbols, "IGNORE CASE"},
    };
    const size_t standard = columns_.size();
    columns_.insert(columns_.end(), extra.begin(), extra.end());
    std::mt19937 g(seed);
    auto fill = [&](int count, std::vector<std::vector<const std::u16string*>>& rows) {
      rows.clear();
      std::string values;
      for (int i = 0; i < count; ++i) {
        std::vector<const std::u16string*> row;
        std::string text = "(" + std::to_string(i + 1);
        for (const TColumn& c : columns_) {
          const size_t pick = g() % (c.Pool.size() + 1);
          row.push_back(pick < c.Pool.size() ? &c.Pool[pick] : nullptr);
          text += ", ";
          if (pick == c.Pool.size())
            text += "NULL";
          else if (c.Name[0] == 'G')
            text += "GUID '" + vxWideStringToString(c.Pool[pick]) + "'";
          else if (std::string(c.Type) == "INTEGER" || std::string(c.Type) == "SMALLINT" ||
                   std::string(c.Type) == "TINYINT")
            text += vxWideStringToString(c.Pool[pick]);
          else
            text += Unicode(c.Pool[pick]);
        }
        rows.push_back(row);
        values += (values.empty() ? "" : ", ") + text + ")";
      }
      return values;
    };
    std::string definition = " (ID INTEGER";
    for (const TColumn& c : columns_) definition += std::string(", ") + c.Name + " " + c.Type;
    definition += ")";
    const std::string a = fill(countA, rowsA_), b = fill(countB, rowsB_);
    Exec("CREATE TABLE A" + definition);
    Exec("INSERT INTO A VALUES " + a);
    for (const char* t : {"B", "P", "C"}) {
      Exec(std::string("CREATE TABLE ") + t + definition);
      Exec(std::string("INSERT INTO ") + t + " VALUES " + b);
    }
    // Keys the nested loop reaches a row through by the column's equality.
    for (size_t c = 0; c < standard; ++c)
      Exec(std::string("CREATE INDEX B") + columns_[c].Name + " ON B (" + columns_[c].Name + " " + columns_[c].Key +
           ")");
  }
  // `counts` committed, inside a transaction that deleted the rows of
  // table `t` whose IDs are `deleted` (a BETWEEN range), added A's rows up
  // to ID `added` again and changed the rows `changed` by `set`, and after
  // its rollback.
  void CountsAroundAChange(const std::string& t, const std::string& deleted, int added, const std::string& set,
                           const std::string& changed, const std::function<void(const std::string&)>& counts) {
    counts("committed");
    Exec("START TRANSACTION");
    Exec("DELETE FROM " + t + " WHERE ID BETWEEN " + deleted);
    Exec("INSERT INTO " + t + " SELECT ID + 1000, W, N, V, S, G, Q, H, J, O FROM A WHERE ID <= " +
         std::to_string(added));
    Exec("UPDATE " + t + " SET " + set + " WHERE ID BETWEEN " + changed);
    counts("in a transaction");
    Exec("ROLLBACK");
    counts("rolled back");
  }
  size_t Column(const std::string& name) const {
    for (size_t c = 0; c < columns_.size(); ++c)
      if (name == columns_[c].Name) return c;
    ADD_FAILURE() << name;
    return 0;
  }
  // The pairs the model joins on column `c`, with the unmatched rows of A
  // (left and full joins) and of B (full join).
  Lines Model(size_t c, const std::string& kind) const {
    return Model({{c, c}}, kind, columns_[c].Locale, columns_[c].Flags, false);
  }
  // The same over pairs of columns (A's, B's) compared under `locale` with
  // `flags`, trailing blanks dropped when `trim`.
  Lines Model(const std::vector<std::pair<size_t, size_t>>& on, const std::string& kind, uint32_t locale,
              uint32_t flags, bool trim) const {
    auto cut = [&](std::u16string t) {
      while (trim && !t.empty() && t.back() == u' ') t.pop_back();
      return t;
    };
    Lines out;
    std::vector<bool> matchedB(rowsB_.size(), false);
    for (size_t i = 0; i < rowsA_.size(); ++i) {
      bool matched = false;
      for (size_t j = 0; j < rowsB_.size(); ++j) {
        bool equal = true;
        for (const auto& [ca, cb] : on) {
          const std::u16string* x = rowsA_[i][ca];
          const std::u16string* y = rowsB_[j][cb];
          const bool guid = columns_[ca].Name[0] == 'G';
          equal = equal && x && y &&
                  (locale == 0 || guid ? cut(*x) == cut(*y)
                                       : vxos::CompareStringW(locale, flags, cut(*x), cut(*y)) == vxos::CSTR_EQUAL);
        }
        if (!equal) continue;
        matched = true;
        matchedB[j] = true;
        out.push_back(std::to_string(i + 1) + "," + std::to_string(j + 1));
      }
      if (kind != "JOIN" && !matched) out.push_back(std::to_string(i + 1) + ",-");
    }
    if (kind == "FULL JOIN")
      for (size_t j = 0; j < rowsB_.size(); ++j)
        if (!matchedB[j]) out.push_back("-," + std::to_string(j + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The sorted rows of `query` and whether its log holds `line`.
  Lines Joined(const std::string& query, const std::string& line, bool& logged) {
    sqltext::TRun r = Run("#L+ #V+ " + query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    Lines rows = sqltext::Rows(r.Cursor);
    std::sort(rows.begin(), rows.end());
    logged = std::any_of(r.Log.begin(), r.Log.end(), [&](const std::string& l) {
      return l.substr(std::min(l.find_first_not_of(' '), l.size())) == line;
    });
    return rows;
  }
};

TEST_F(SqlTextJoins, EveryJoinMethodPairsTextAndGuidKeysAsTheLocaleDoes) {
  for (const uint32_t seed : {5u, 6u}) {
    MakeTables(seed, 40, 200);
    for (size_t c = 0; c < columns_.size(); ++c) {
      const std::string k = columns_[c].Name;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", column " + k);
      for (const std::string kind : {"JOIN", "LEFT JOIN", "FULL JOIN"}) {
        SCOPED_TRACE(kind);
        const Lines model = Model(c, kind);
        EXPECT_FALSE(model.empty());
        const std::string on = " ON A." + k + " = ";
        bool logged = false;
        EXPECT_EQ(Joined("SELECT A.ID, P.ID FROM A " + kind + " P" + on + "P." + k, "Hash join", logged), model);
        EXPECT_TRUE(logged) << "hash join";
        EXPECT_EQ(Joined("#I- SELECT A.ID, P.ID FROM A " + kind + " P" + on + "P." + k, "Was not optimized", logged),
                  model);
        EXPECT_TRUE(logged) << "plain nested loop";
        // B's index on a text column under a locale makes the hash join
        // step aside: an inner join, a join of the FROM list, runs the
        // planned nested loop; a left join the merge join. Texts and GUIDs
        // compared without a locale keep the hash join at these sizes (B
        // is not sixteen times A).
        const bool serves = columns_[c].Locale != 0;
        if (kind == "JOIN") {
          EXPECT_EQ(Joined("SELECT A.ID, B.ID FROM A, B WHERE B." + k + " = A." + k, "Using standard join", logged),
                    model);
          EXPECT_EQ(logged, serves) << "planned nested loop";
        } else {
          EXPECT_EQ(Joined("SELECT A.ID, B.ID FROM A " + kind + " B" + on + "B." + k, "Merge join", logged), model);
          EXPECT_EQ(logged, serves && kind == "LEFT JOIN") << "merge join";
        }
      }
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// The WHERE of an outer join over text and GUID keys: a factor comparing
// a text or GUID column of either side with a literal is taken into the
// hash join (A with the unindexed P) and the merge join (A with B, whose
// indices on every column order some texts ignoring case where the
// comparison keeps it), filtering a side before the join. Left, right and
// full joins, NULLs on both sides, filters on one side or on both: every
// row set answers the model of the join whose rows the WHERE then keeps
// under each column's locale and flags, as the plain nested loop (#I-)
// does.
TEST_F(SqlTextJoins, OuterJoinsOfTextKeysTakeTheWheresTextFiltersIn) {
  MakeTables(17, 40, 200);
  struct TFilter {
    char Side;  // 'A' or the joined table
    size_t Column;
    std::string Op;
    const std::u16string* Literal;
  };
  const std::string ops[] = {"=", "<>", "<", ">", "<=", ">="};
  // Whether value `x` passes `f` (NULL passes nothing).
  auto passes = [&](const TFilter& f, const std::u16string* x) {
    if (!x) return false;
    const TColumn& c = columns_[f.Column];
    int order;  // -1, 0, 1
    if (c.Locale == 0 || c.Name[0] == 'G')
      order = *x < *f.Literal ? -1 : *x == *f.Literal ? 0 : 1;
    else
      order = vxos::CompareStringW(c.Locale, c.Flags, *x, *f.Literal) - vxos::CSTR_EQUAL;
    if (f.Op == "=") return order == 0;
    if (f.Op == "<>") return order != 0;
    if (f.Op == "<") return order < 0;
    if (f.Op == ">") return order > 0;
    if (f.Op == "<=") return order <= 0;
    return order >= 0;
  };
  auto literal = [&](const TFilter& f) {
    return columns_[f.Column].Name[0] == 'G' ? "GUID '" + vxWideStringToString(*f.Literal) + "'" : Unicode(*f.Literal);
  };
  std::mt19937 g(29);
  auto pick = [&](char side) {
    // Texts compared by their units and GUIDs take = and <> (their order
    // is the engine's own); texts under a locale every comparison.
    const size_t c = g() % columns_.size();
    const bool ordered = columns_[c].Locale != 0 && columns_[c].Name[0] != 'G';
    const std::vector<std::u16string>& pool = columns_[c].Pool;
    return TFilter{side, c, ops[g() % (ordered ? 6 : 2)], &pool[g() % pool.size()]};
  };
  int hashJoins = 0, mergeJoins = 0, takenIn = 0;
  for (const char* key : {"W", "V", "G", "J", "Q"}) {
    const size_t k = Column(key);
    for (const std::string kind : {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
      // The full join's rows, less the unmatched rows of the side a left
      // or right join does not keep.
      Lines joined;
      for (const std::string& row : Model(k, "FULL JOIN"))
        if (!(kind == "LEFT JOIN" && row[0] == '-') && !(kind == "RIGHT JOIN" && row.back() == '-'))
          joined.push_back(row);
      for (const char* t : {"P", "B"}) {
        for (int w = 0; w < 4; ++w) {
          std::vector<TFilter> filters;
          if (w != 1) filters.push_back(pick(t[0]));
          if (w != 0) filters.push_back(pick('A'));
          std::string where;
          for (const TFilter& f : filters)
            where += std::string(where.empty() ? "" : " AND ") + (f.Side == 'A' ? "A." : std::string(t) + ".") +
                     columns_[f.Column].Name + " " + f.Op + " " + literal(f);
          const std::string query = std::string("SELECT A.ID, ") + t + ".ID FROM A " + kind + " " + t + " ON A." +
                                    key + " = " + t + "." + key + " WHERE " + where;
          SCOPED_TRACE(query);
          Lines model;
          for (const std::string& row : joined) {
            const std::string a = row.substr(0, row.find(',')), b = row.substr(row.find(',') + 1);
            bool keep = true;
            for (const TFilter& f : filters) {
              const std::string& id = f.Side == 'A' ? a : b;
              const auto& rows = f.Side == 'A' ? rowsA_ : rowsB_;
              keep = keep && id != "-" && passes(f, rows[std::stoul(id) - 1][f.Column]);
            }
            if (keep) model.push_back(row);
          }
          sqltext::TRun r = Run("#L+ #V+ " + query), plain = Run("#I- " + query);
          ASSERT_EQ(r.Code, 0) << r.Error;
          ASSERT_EQ(plain.Code, 0) << plain.Error;
          for (sqltext::TRun* run : {&r, &plain}) {
            Lines rows = sqltext::Rows(run->Cursor);
            std::sort(rows.begin(), rows.end());
            EXPECT_EQ(rows, model) << (run == &r ? "optimised" : "plain nested loop");
          }
          auto has = [&](const std::string& line) {
            return std::any_of(r.Log.begin(), r.Log.end(), [&](const std::string& l) {
              return l.substr(std::min(l.find_first_not_of(' '), l.size())) == line;
            });
          };
          hashJoins += has("Hash join");
          mergeJoins += has("Merge join");
          takenIn += has(std::string("Applying join filter range for ") + t) || has("Applying join filter range for A");
        }
      }
    }
  }
  // Both joins ran with filters of the WHERE taken in.
  EXPECT_GT(hashJoins, 0);
  EXPECT_GT(mergeJoins, 0);
  EXPECT_GT(takenIn, 0);
}

// Join columns of which one has a locale: the comparison decides under
// the left column's locale and flags, or the right one's where the left
// has none, and so must every join method. Texts of a locale beside texts
// by their units, wide and 8-bit texts (whose differing types leave the
// join to the nested loop), either way round: the hash join (P), the merge join (B, left join), the
// planned nested loop (a join of the FROM list) and the plain nested loop
// (#I-) answer the model's rows for inner, left, right and full joins.
TEST_F(SqlTextJoins, JoinMethodsDecideTwoColumnsUnderTheLocaleOfTheComparison) {
  MakeTables(23, 40, 200);
  const std::pair<const char*, const char*> pairs[] = {{"W", "N"}, {"N", "W"}, {"V", "S"}, {"S", "V"},
                                                       {"W", "S"}, {"S", "W"}, {"V", "N"}, {"N", "V"}};
  int hashJoins = 0, mergeJoins = 0;
  for (const auto& [left, right] : pairs) {
    const size_t a = Column(left), b = Column(right);
    const TColumn& decides = columns_[columns_[a].Locale != 0 ? a : b];
    for (const std::string kind : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
      Lines model;
      for (const std::string& row : Model({{a, b}}, "FULL JOIN", decides.Locale, decides.Flags, false))
        if (!(row[0] == '-' && (kind == "JOIN" || kind == "LEFT JOIN")) &&
            !(row.back() == '-' && (kind == "JOIN" || kind == "RIGHT JOIN")))
          model.push_back(row);
      for (const char* t : {"P", "B"}) {
        std::vector<std::string> queries = {std::string("SELECT A.ID, ") + t + ".ID FROM A " + kind + " " + t +
                                            " ON A." + left + " = " + t + "." + right};
        if (kind == "JOIN")
          queries.push_back(std::string("SELECT A.ID, ") + t + ".ID FROM A, " + t + " WHERE A." + left + " = " + t +
                            "." + right);
        for (const std::string& query : queries) {
          SCOPED_TRACE(query);
          sqltext::TRun r = Run("#L+ #V+ " + query), plain = Run("#I- " + query);
          ASSERT_EQ(r.Code, 0) << r.Error;
          ASSERT_EQ(plain.Code, 0) << plain.Error;
          for (sqltext::TRun* run : {&r, &plain}) {
            Lines rows = sqltext::Rows(run->Cursor);
            std::sort(rows.begin(), rows.end());
            EXPECT_EQ(rows, model) << (run == &r ? "optimised" : "plain nested loop");
          }
          hashJoins += std::count(r.Log.begin(), r.Log.end(), "Hash join") > 0;
          mergeJoins += std::count(r.Log.begin(), r.Log.end(), "Merge join") > 0;
        }
      }
    }
  }
  EXPECT_GT(hashJoins, 0);
  EXPECT_GT(mergeJoins, 0);
}

// The hash join reads keys of texts and small integers from the records
// as byte forms: an integer key only where the probe side's unmatched rows
// are kept (no range from the build side's values), a text key always,
// integers with a text in one key. Over an unindexed table, inner, left
// and full joins, with NULLs and many duplicate keys, each answers the
// model's rows, as does the plain nested loop.
TEST_F(SqlTextJoins, HashJoinKeysReadFromTheRecordsPairAsTheValuesDo) {
  const std::vector<std::u16string> numbers = {u"-32768", u"-1", u"0", u"7", u"255", u"32767"};
  const std::vector<std::u16string> big = {u"-2147483648", u"2147483647", u"65536", u"0"};
  for (const uint32_t seed : {21u, 22u}) {
    SCOPED_TRACE(seed);
    MakeTables(seed, 50, 120,
               {{"K", "SMALLINT", 0, 0, numbers}, {"L", "INTEGER", 0, 0, big}, {"T", "TINYINT", 0, 0, {u"0", u"9"}}});
    const std::vector<std::vector<const char*>> keys = {{"K"}, {"L"}, {"T"}, {"K", "S"}, {"L", "W"}, {"V"}};
    for (const auto& key : keys) {
      std::vector<std::pair<size_t, size_t>> on;
      std::string cond;
      for (const char* k : key) {
        on.push_back({Column(k), Column(k)});
        cond += std::string(cond.empty() ? " ON " : " AND ") + "A." + k + " = P." + k;
      }
      SCOPED_TRACE(cond);
      // The text column decides the comparison's locale, if any.
      const TColumn& text = columns_[on.back().first];
      for (const std::string kind : {"JOIN", "LEFT JOIN", "FULL JOIN"}) {
        SCOPED_TRACE(kind);
        const Lines model = Model(on, kind, text.Locale, text.Flags, false);
        EXPECT_FALSE(model.empty());
        bool logged = false;
        EXPECT_EQ(Joined("SELECT A.ID, P.ID FROM A " + kind + " P" + cond, "Hash join", logged), model);
        EXPECT_TRUE(logged) << "hash join";
        EXPECT_EQ(Joined("#I- SELECT A.ID, P.ID FROM A " + kind + " P" + cond, "Was not optimized", logged), model);
      }
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// Plain keys (no text-key options) reach rows for the nested loop: over a
// text column they compare as the column does (its locale inherited), over
// a GUID by its bytes, equal where the GUIDs are. A key serves only a
// comparison decided under its own locale and flags: A.W compared with
// C.X decides under W's locale, which neither X's key of code units nor
// one ignoring case follows (they would miss rows the locale pairs). B is
// more than sixteen times A, so the hash join steps aside even for texts
// without a locale. Every answer is the model's.
TEST_F(SqlTextJoins, PlainKeysServeTheNestedLoopUnderTheLocaleThatDecides) {
  const std::vector<std::u16string> wide = {u"resume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9", u"RESUME",
                                            u"\uff52esume", u"abc", u"ABC", u"", u"\u00e9", u"\u00c9"};
  for (const uint32_t seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    MakeTables(seed, 12, 260, {{"X", "NVARCHAR(12)", 0, 0, wide}});
    for (const char* ix : {"CREATE INDEX CW ON C (W)", "CREATE INDEX CN ON C (N)", "CREATE INDEX CS ON C (S)",
                           "CREATE INDEX CG ON C (G)", "CREATE INDEX CX ON C (X)",
                           "CREATE INDEX CXI ON C (X IGNORE CASE)"})
      Exec(ix);
    struct TCase {
      const char *A, *C;
      const char* Index;  // the index the nested loop reaches C through, or nil
    };
    const TCase cases[] = {{"W", "W", "CW"}, {"N", "N", "CN"}, {"S", "S", "CS"},
                           {"G", "G", "CG"}, {"X", "X", "CX"}, {"W", "X", nullptr}};
    for (const TCase& c : cases) {
      const std::string query = std::string("SELECT A.ID, C.ID FROM A, C WHERE A.") + c.A + " = C." + c.C;
      SCOPED_TRACE(query);
      const size_t a = Column(c.A);
      const Lines model = Model({{a, Column(c.C)}}, "JOIN", columns_[a].Locale, columns_[a].Flags, false);
      EXPECT_FALSE(model.empty());
      sqltext::TRun r = Run("#L+ #V+ " + query);
      ASSERT_EQ(r.Code, 0) << r.Error;
      Lines rows = sqltext::Rows(r.Cursor);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, model);
      // The index of the access path's inner table, if any.
      std::string used;
      const auto path = std::find(r.Log.begin(), r.Log.end(), "Using access path:");
      for (auto l = path; l != r.Log.end() && l->find("----") == std::string::npos; ++l)
        if (const size_t at = l->find("Index name:"); at != std::string::npos) used = l->substr(at + 11);
      EXPECT_EQ(used, c.Index != nullptr ? c.Index : "");
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// A comparison of two text columns under a locale answers "equal" from
// equal stored texts without reading their values, but only where equal
// bytes are the same text: C's texts are stored in code page 1251, where
// the byte of A's "\u00e9" (1252) is "\u0439". Each join method pairs
// only what the locale pairs, the equal bytes of different texts never.
TEST_F(SqlTextJoins, EqualBytesOfTwoCodePagesAreNotEqualTexts) {
  Exec("CREATE TABLE A (ID INTEGER, S VARCHAR(12), W NVARCHAR(12) LOCALE 1049)");
  Exec("CREATE TABLE C DEFAULT LOCALE 1049 (ID INTEGER, S VARCHAR(12), W NVARCHAR(12))");
  Exec("INSERT INTO A VALUES (1, 'abc', 'abc'), (2, U&'\\00E9', U&'\\00E9'), (3, 'x', 'ABC'), (4, NULL, NULL)");
  Exec("INSERT INTO C VALUES (1, 'abc', 'abc'), (2, U&'\\0439', U&'\\0439'), (3, 'ABC', 'ABC'), (4, NULL, NULL)");
  for (const char* column : {"S", "W"}) {
    SCOPED_TRACE(column);
    const std::string on = std::string("A.") + column + " = C." + column;
    Lines expected = {"1,1"};
    if (column[0] == 'W') expected.push_back("3,3");
    bool logged = false;
    EXPECT_EQ(Joined("#I- SELECT A.ID, C.ID FROM A, C WHERE " + on, "Was not optimized", logged), expected);
    EXPECT_TRUE(logged);
    EXPECT_EQ(Joined("SELECT A.ID, C.ID FROM A JOIN C ON " + on, "Hash join", logged), expected);
    Exec(std::string("CREATE INDEX CI ON C (") + column + ")");
    EXPECT_EQ(Joined("SELECT A.ID, C.ID FROM A, C WHERE " + on, "Using standard join", logged), expected);
    Exec("DROP INDEX C.CI");
  }
}

// COUNT(*) alone over a join expression counts the rows the join's build
// delivers and writes none: through the hash join (P), the merge join or
// the planned nested loop (B, indexed), the plain nested loop (#I-), a
// right join, and a join expression under an outer or inner join (whose
// ON condition reads a column of it; under the counted join, the inner
// one is written with those columns alone). Each count is the model's, or
// the number of rows the written result holds; with a WHERE (a filter of
// either side) the rows are written and counted as before, and answer the
// model's too.
TEST_F(SqlTextJoins, ACountOfAJoinIsTheNumberOfRowsItsBuildDelivers) {
  Exec("CREATE TABLE Z (ID INTEGER)");
  for (const uint32_t seed : {5u, 9u}) {
    MakeTables(seed, 40, 200);
    for (const char* k : {"W", "V", "S", "G", "Q", "J"}) {
      const size_t c = Column(k);
      for (const std::string kind : {"JOIN", "LEFT JOIN", "FULL JOIN"}) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", " + k + ", " + kind);
        const Lines model = Model(c, kind);
        const std::string on = std::string(" ON A.") + k + " = @." + k;
        auto with = [&](const char* t) {
          std::string text = on;
          text.replace(text.find('@'), 1, t);
          return text;
        };
        // Rows with A's row, of those with A.ID > 10, and A's rows among them.
        size_t withA = 0, aboveTen = 0;
        std::set<int> idsOfA;
        for (const std::string& row : model) {
          if (row[0] == '-') continue;
          ++withA;
          const int id = std::stoi(row.substr(0, row.find(',')));
          idsOfA.insert(id);
          if (id > 10) ++aboveTen;
        }
        // A plain inner join at the top joins the FROM list: no join
        // expression is counted then.
        const bool outer = kind != "JOIN";
        struct TForm {
          std::string From;
          size_t Count;
          bool Counted;
        };
        std::vector<TForm> forms = {
            {"A " + kind + " P" + with("P"), model.size(), outer},
            {"A " + kind + " B" + with("B"), model.size(), outer},
            {"#I- A " + kind + " P" + with("P"), model.size(), outer},
            {"(A " + kind + " P" + with("P") + ") LEFT JOIN Z ON Z.ID = A.ID", model.size(), true},
            {"(A " + kind + " B" + with("B") + ") JOIN C ON C.ID = A.ID", withA, false},
            {"C LEFT JOIN (A " + kind + " B" + with("B") + ") ON C.ID = A.ID", 200 - idsOfA.size() + withA, true},
        };
        if (kind == "LEFT JOIN") forms.push_back({"P RIGHT JOIN A" + with("P"), model.size(), true});
        for (const TForm& form : forms) {
          std::string text = form.From, prefix;
          if (text.rfind("#I- ", 0) == 0) prefix = "#I- ", text = text.substr(4);
          SCOPED_TRACE(text);
          sqltext::TRun r = Run("#L+ #V+ " + prefix + "SELECT COUNT(*) FROM " + text);
          ASSERT_EQ(r.Code, 0) << r.Error;
          EXPECT_EQ(sqltext::Rows(r.Cursor), Lines{std::to_string(form.Count)});
          const bool counted = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("Counting the rows of the join without writing them") != std::string::npos;
          });
          EXPECT_EQ(counted, form.Counted);
          // A filter of A's rows: the join's rows are written and read.
          sqltext::TRun w = Run("#L+ #V+ " + prefix + "SELECT COUNT(*) FROM " + text + " WHERE A.ID > 10");
          ASSERT_EQ(w.Code, 0) << w.Error;
          EXPECT_EQ(sqltext::Rows(w.Cursor), Lines{std::to_string(aboveTen)});
          EXPECT_FALSE(std::any_of(w.Log.begin(), w.Log.end(), [](const std::string& l) {
            return l.find("Counting the rows of the join") != std::string::npos;
          }));
        }
      }
    }
    // A join expression under an outer join whose condition reads columns
    // of either of its sides (NULL where that side is NULL-extended): the
    // count is the number of rows the written result holds.
    for (const char* inner : {"JOIN", "LEFT JOIN", "FULL JOIN"})
      for (const char* outer : {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN"})
        for (const char* on : {"C.S = P.S", "C.W = A.W AND C.V = P.V", "C.G = P.G OR C.ID = A.ID"}) {
          const std::string from = std::string("(A ") + inner + " P ON A.W = P.W) " + outer + " C ON " + on;
          SCOPED_TRACE(from);
          sqltext::TRun all = Run("SELECT A.ID, P.ID, C.ID FROM " + from);
          ASSERT_EQ(all.Code, 0) << all.Error;
          const size_t rows = sqltext::Rows(all.Cursor).size();
          sqltext::TRun count = Run("#L+ #V+ SELECT COUNT(*) FROM " + from);
          ASSERT_EQ(count.Code, 0) << count.Error;
          EXPECT_EQ(sqltext::Rows(count.Cursor), Lines{std::to_string(rows)});
        }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// A counted merge join reads a side that its own index orders as the join
// compares from that index's keys alone, one row per run of equal keys
// weighing as many rows: left, right and full joins (the indexed side on
// either hand) over text with locale flags, without a locale and GUIDs
// (which take the sorted paths), NULLs on both sides and many rows of each
// key, count the model's rows; so do they inside a transaction that has
// changed the indexed table (the keys it sees), against the rows the same
// join writes. The log names the side counted from its keys.
TEST_F(SqlTextJoins, ACountedMergeJoinReadsAnOrderingIndexFromItsKeysAlone) {
  for (const uint32_t seed : {11u, 12u}) {
    MakeTables(seed, 40, 300);
    size_t byKeysSeen = 0;
    const auto counts = [&](const std::string& when, bool model) {
      for (const char* k : {"W", "V", "Q", "J", "H", "S", "G"}) {
        const size_t c = Column(k);
        const size_t inner = Model(c, "JOIN").size(), left = Model(c, "LEFT JOIN").size(),
                     full = Model(c, "FULL JOIN").size();
        const std::string on = std::string(" ON A.") + k + " = B." + k;
        // The written rows of the same join (its records read) beside the model.
        const std::vector<std::pair<std::string, size_t>> forms = {
            {"A LEFT JOIN B" + on, left},
            {"A FULL JOIN B" + on, full},
            {"A RIGHT JOIN B" + on, full - (left - inner)},
            {"B LEFT JOIN A" + on, full - (left - inner)},
            {"B RIGHT JOIN A" + on, left},
        };
        for (const auto& [from, rows] : forms) {
          SCOPED_TRACE("seed " + std::to_string(seed) + ", " + when + ": " + from);
          sqltext::TRun r = Run("#L+ #V+ SELECT COUNT(*) FROM " + from);
          ASSERT_EQ(r.Code, 0) << r.Error;
          const Lines count = sqltext::Rows(r.Cursor);
          if (model) {
            EXPECT_EQ(count, Lines{std::to_string(rows)});
          }
          sqltext::TRun all = Run("SELECT A.ID, B.ID FROM " + from);
          ASSERT_EQ(all.Code, 0) << all.Error;
          EXPECT_EQ(count, Lines{std::to_string(sqltext::Rows(all.Cursor).size())});
          const bool byKeys = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("Counting B from its index's keys") != std::string::npos;
          });
          const bool merge = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.substr(std::min(l.find_first_not_of(' '), l.size())) == "Merge join";
          });
          // Texts under a locale whose index orders as the join compares.
          const bool ordering = std::string(k) != "S" && std::string(k) != "G";
          EXPECT_EQ(byKeys, merge && ordering);
          byKeysSeen += byKeys;
        }
      }
    };
    counts("committed", true);
    Exec("START TRANSACTION");
    Exec("DELETE FROM B WHERE ID BETWEEN 50 AND 150");
    Exec("INSERT INTO B SELECT ID + 1000, W, N, V, S, G, Q, H, J, O FROM A WHERE ID <= 25");
    Exec("UPDATE B SET W = Q, V = S WHERE ID BETWEEN 200 AND 260");
    counts("in a transaction", false);
    Exec("ROLLBACK");
    counts("rolled back", true);
    // Two forms of each text column under a locale (the others take the
    // hash join here), three times.
    EXPECT_GE(byKeysSeen, 5u * 2u * 3u);
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// The merge join makes the forms of text keys under a locale from the
// locale's weights where they decide every text both sides hold: counted
// (B read from its index's keys) or written, B through its index or P
// sorted in memory, left, right and full joins either way round, each
// equal to the plain nested loop and, for A's outer joins, to the model.
// A column with a text the weights do not decide alone (a combining mark)
// makes its forms as sort keys, from the start or again after the first
// forms were made; the log says where the weights' forms served.
TEST_F(SqlTextJoins, MergeJoinKeyFormsComeFromTheWeightsWhereTheyDecideEveryText) {
  const std::vector<std::u16string> simple = {u"resume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9", u"RESUME", u"abc",
                                              u"ABC",    u"co-op",            u"coop",              u"it's",   u"its",
                                              u"",       u"e",                u"\u00e9",            u"\u00c9",  u"x y"};
  std::vector<std::u16string> marked = simple;
  marked.push_back(u"e\u0301");  // equal to "e" and "\u00e9" ignoring accents
  marked.push_back(u"re\u0301sume");
  for (const uint32_t seed : {31u, 32u}) {
    MakeTables(seed, 40, 200,
               {{"X", "NVARCHAR(12) LOCALE 1033 IGNORE NONSPACE", 1033, vxos::NORM_IGNORENONSPACE, marked},
                {"Y", "NVARCHAR(12) LOCALE 1033 IGNORE NONSPACE", 1033, vxos::NORM_IGNORENONSPACE, simple}});
    Exec("CREATE INDEX BX ON B (X LOCALE 1033 IGNORE NONSPACE)");
    Exec("CREATE INDEX BY1 ON B (Y LOCALE 1033 IGNORE NONSPACE)");
    size_t byWeights = 0;
    for (const char* k : {"X", "Y", "H", "V"}) {
      const size_t c = Column(k);
      for (const char* t : {"B", "P"})
        for (const std::string kind : {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN"})
          for (const bool swapped : {false, true}) {
            const std::string from = (swapped ? std::string(t) + " " + kind + " A" : "A " + kind + " " + t) +
                                     " ON A." + k + " = " + t + "." + k;
            SCOPED_TRACE("seed " + std::to_string(seed) + ": " + from);
            const std::string columns = std::string("A.ID, ") + t + ".ID";
            bool weighed = false, plain = false;
            const Lines rows = Joined("SELECT " + columns + " FROM " + from, "Key forms made from the locale's weights",
                                      weighed);
            EXPECT_EQ(rows, Joined("#I- SELECT " + columns + " FROM " + from, "Was not optimized", plain));
            EXPECT_TRUE(plain);
            if (!swapped && kind != "RIGHT JOIN") {
              EXPECT_EQ(rows, Model(c, kind));
            }
            sqltext::TRun r = Run("#L+ #V+ SELECT COUNT(*) FROM " + from);
            ASSERT_EQ(r.Code, 0) << r.Error;
            EXPECT_EQ(sqltext::Rows(r.Cursor), Lines{std::to_string(rows.size())});
            const auto logs = [&](const std::string& line) {
              return std::any_of(r.Log.begin(), r.Log.end(), [&](const std::string& l) {
                return l.substr(std::min(l.find_first_not_of(' '), l.size())) == line;
              });
            };
            const bool counted = logs("Key forms made from the locale's weights");
            // Never where a text is not decided by the weights; where they
            // decide, for every counted merge join.
            EXPECT_FALSE((weighed || counted) && std::string(k) == "X");
            if (std::string(k) == "Y") {
              EXPECT_EQ(counted, logs("Merge join"));
            }
            byWeights += weighed + counted;
          }
    }
    EXPECT_GE(byWeights, 6u);  // the counted merge joins of Y, H and V, either way round
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// Texts of several alphabets under locales with contractions (Czech "ch"),
// word-sort ignorables, case and accent flags: the hash join (P), the
// merge join (B through its index, or counted from its index's keys with
// forms made from the weights), the index nested loop and the plain
// nested loop answer alike, each equal to the model. Column M's rows of B
// (and P's) then take a text the weights do not decide (a combining
// mark), which A has none of: a counted merge join, having made A's forms from the
// weights, makes them again as sort keys (A, only counted, keeps no
// images and is read again) and counts what the other methods join.
TEST_F(SqlTextJoins, JoinMethodsAgreeOnLocaleTextsOfEveryAlphabet) {
  const std::vector<std::u16string> czech = {u"chata", u"Chata", u"CHATA", u"cihla", u"hrad", u"ch", u"c", u"h",
                                             u"hch", u"\u010dap", u"cap", u"\u017eaba", u"zaba", u"co-op", u"coop",
                                             u"", u"\u0107ch"};
  const std::vector<std::u16string> mixed = {u"r\u00e9sum\u00e9", u"resume", u"RESUME", u"it's", u"its", u"It's",
                                             u"\u0436\u0443\u043a", u"\u0416\u0443\u043a", u"\u03b1\u03b2\u03b3",
                                             u"\u0391\u0392\u0393", u"\u03ac\u03b2", u"\u00e6on", u"aeon",
                                             u"\u0142\u00f3d\u017a", u"lodz", u"stra\u00dfe", u"strasse", u"a b"};
  const std::vector<std::u16string> cyrillic = {u"\u0451\u0436", u"\u0435\u0436", u"\u0401\u0436", u"\u0436-\u0436",
                                                u"\u0436\u0436", u"\u0430", u"\u0410", u"\u044f\u0431\u043b\u043e\u043a\u043e",
                                                u"\u042f\u0411\u041b\u041e\u041a\u041e", u"apple", u""};
  const std::vector<std::u16string> simple = {u"resume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9", u"co-op",
                                              u"coop",   u"\u00e9",            u"e",                 u"E"};
  for (const uint32_t seed : {41u, 42u}) {
    MakeTables(seed, 60, 240,
               {{"X", "NVARCHAR(12) LOCALE 1029", 1029, 0, czech},
                {"Y", "NVARCHAR(12) LOCALE 1033 IGNORE NONSPACE", 1033, vxos::NORM_IGNORENONSPACE, mixed},
                {"Z", "NVARCHAR(12) LOCALE 1049 USE STRING SORT", 1049, vxos::SORT_STRINGSORT, cyrillic},
                {"U", "NVARCHAR(12) LOCALE 1029 IGNORE NONSPACE", 1029, vxos::NORM_IGNORENONSPACE, czech},
                {"M", "NVARCHAR(12) LOCALE 1033 IGNORE NONSPACE", 1033, vxos::NORM_IGNORENONSPACE, simple}});
    Exec("CREATE INDEX BX ON B (X LOCALE 1029)");
    Exec("CREATE INDEX BY1 ON B (Y LOCALE 1033 IGNORE NONSPACE)");
    Exec("CREATE INDEX BZ ON B (Z LOCALE 1049 USE STRING SORT)");
    Exec("CREATE INDEX BU ON B (U LOCALE 1029 IGNORE NONSPACE)");
    Exec("CREATE INDEX BM ON B (M LOCALE 1033 IGNORE NONSPACE)");
    for (const char* k : {"X", "Y", "Z", "U", "M"}) {
      const bool marked = std::string(k) == "M";
      if (marked)
        for (const char* t : {"B", "P"})
          Exec(std::string("UPDATE ") + t + " SET M = U&'e\\0301' WHERE ID BETWEEN 100 AND 150");
      for (const std::string kind : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
        const std::string on = std::string(" ON A.") + k + " = ";
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + kind + on + k);
        bool logged = false;
        // The hash join over P and the plain nested loop over B.
        const Lines hashed = Joined("SELECT A.ID, P.ID FROM A " + kind + " P" + on + "P." + k, "Hash join", logged);
        const Lines plain =
            Joined("#I- SELECT A.ID, B.ID FROM A " + kind + " B" + on + "B." + k, "Was not optimized", logged);
        if (!marked && kind != "RIGHT JOIN") {
          EXPECT_EQ(hashed, Model(Column(k), kind));
        }
        EXPECT_EQ(plain, hashed);
        EXPECT_EQ(Joined("SELECT A.ID, B.ID FROM A " + kind + " B" + on + "B." + k, "Merge join", logged), plain);
        if (kind == "JOIN") {
          EXPECT_EQ(Joined(std::string("SELECT A.ID, B.ID FROM A, B WHERE B.") + k + " = A." + k,
                           "Using standard join", logged),
                    plain);
        }
        // Counted either way round: B read from its index's keys.
        for (const bool swapped : {false, true}) {
          const std::string from = swapped ? std::string("B ") + (kind == "LEFT JOIN"    ? "RIGHT JOIN"
                                                                  : kind == "RIGHT JOIN" ? "LEFT JOIN"
                                                                                         : kind) +
                                                 " A" + on + "B." + k
                                           : "A " + kind + " B" + on + "B." + k;
          sqltext::TRun r = Run("#L+ #V+ SELECT COUNT(*) FROM " + from);
          ASSERT_EQ(r.Code, 0) << r.Error;
          EXPECT_EQ(sqltext::Rows(r.Cursor), Lines{std::to_string(plain.size())}) << from;
          const bool weighed = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("Key forms made from the locale's weights") != std::string::npos;
          });
          EXPECT_FALSE(weighed && marked) << from;
        }
      }
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// An outer join whose other side has no rows counts its kept side's rows:
// a join expression kept (left, right or full, either hand) is counted
// alone, neither written nor joined; with rows in the other side, with
// the empty side kept, or an inner join, the join runs as before. Each
// count equals the rows the same join writes (and, Z empty, the model's),
// also where a transaction has emptied Z; the log says where the kept
// join was counted alone.
TEST_F(SqlTextJoins, AnOuterJoinBesideAnEmptySideCountsItsKeptJoinAlone) {
  Exec("CREATE TABLE Z (ID INTEGER)");
  MakeTables(13, 40, 200);
  const auto counts = [&](const std::string& when, bool empty) {
    for (const char* k : {"W", "S", "G"})
      for (const std::string inner : {"JOIN", "LEFT JOIN", "FULL JOIN"}) {
        const std::string join = "(A " + inner + " B ON A." + k + " = B." + k + ")";
        const size_t model = Model(Column(k), inner).size();
        struct TForm {
          std::string From;
          bool Alone;  // counted alone where Z is empty
        };
        const TForm forms[] = {
            {join + " LEFT JOIN Z ON Z.ID = A.ID", true},
            {"Z RIGHT JOIN " + join + " ON Z.ID = B.ID", true},
            {join + " FULL JOIN Z ON Z.ID = A.ID OR Z.ID = B.ID", true},
            {"Z FULL JOIN " + join + " ON Z.ID = A.ID", true},
            {"Z LEFT JOIN " + join + " ON Z.ID = A.ID", false},
            {join + " RIGHT JOIN Z ON Z.ID = B.ID", false},
            {join + " JOIN Z ON Z.ID = A.ID", false},
        };
        for (const TForm& form : forms) {
          SCOPED_TRACE(when + ": " + form.From);
          sqltext::TRun r = Run("#L+ #V+ SELECT COUNT(*) FROM " + form.From);
          ASSERT_EQ(r.Code, 0) << r.Error;
          const Lines count = sqltext::Rows(r.Cursor);
          sqltext::TRun all = Run("SELECT A.ID, B.ID, Z.ID FROM " + form.From);
          ASSERT_EQ(all.Code, 0) << all.Error;
          EXPECT_EQ(count, Lines{std::to_string(sqltext::Rows(all.Cursor).size())});
          if (empty && form.Alone) {
            EXPECT_EQ(count, Lines{std::to_string(model)});
          }
          const bool alone = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("counting the rows of the kept join alone") != std::string::npos;
          });
          EXPECT_EQ(alone, empty && form.Alone);
        }
      }
  };
  counts("Z empty", true);
  Exec("INSERT INTO Z VALUES (1), (2), (2), (7), (NULL), (39), (40), (41)");
  counts("Z with rows", false);
  Exec("START TRANSACTION");
  Exec("DELETE FROM Z");
  counts("Z emptied in a transaction", true);
  Exec("ROLLBACK");
  counts("Z rolled back", false);
}

// The key range of the planned nested loop reads B's rows whose key equals
// A's value; the equality is left unevaluated for those rows only where the
// key decides it. A value longer than B's column (cut to it in the key),
// or of another locale's flags, still leaves each row to the comparison:
// B's "abcdefghijkl" never pairs with A's longer texts, and the case B's
// key ignores is not ignored by the comparison.
TEST_F(SqlTextJoins, KeyRangesDecideOnlyTheEqualitiesTheirKeysDecide) {
  Exec("CREATE TABLE A (ID INTEGER, L VARCHAR(20), W NVARCHAR(20), S VARCHAR(12))");
  Exec("CREATE TABLE B (ID INTEGER, L VARCHAR(12), W NVARCHAR(12), S VARCHAR(12))");
  Exec("INSERT INTO A VALUES (1, 'abcdefghijklmn', 'abcdefghijklmn', 'ABC'), (2, 'abcdefghijkl', 'abcdefghijkl', 'abc'),"
       " (3, 'x', 'x', 'x')");
  std::string b;
  for (int i = 1; i <= 60; ++i)
    b += std::string(b.empty() ? "" : ", ") + "(" + std::to_string(i) + ", " +
         (i % 3 == 0 ? "'abcdefghijkl'" : "'y" + std::to_string(i) + "'") + ", " +
         (i % 3 == 0 ? "'abcdefghijkl'" : "'y" + std::to_string(i) + "'") + ", " + (i % 4 == 0 ? "'abc'" : "'z'") + ")";
  Exec("INSERT INTO B VALUES " + b);
  Exec("CREATE INDEX BL ON B (L)");
  Exec("CREATE INDEX BW ON B (W)");
  Exec("CREATE INDEX BS ON B (S IGNORE CASE)");
  for (const char* column : {"L", "W", "S"}) {
    SCOPED_TRACE(column);
    const std::string on = std::string("A.") + column + " = B." + column;
    bool logged = false;
    const Lines model = Joined("#I- SELECT A.ID, B.ID FROM A, B WHERE " + on, "Was not optimized", logged);
    EXPECT_TRUE(logged);
    EXPECT_EQ(model.size(), column[0] == 'S' ? 15u : 20u);
    EXPECT_EQ(Joined("SELECT A.ID, B.ID FROM A, B WHERE " + on, "Using standard join", logged), model);
    EXPECT_TRUE(logged);
  }
}

// The planned nested loop makes the key of a text equality straight from
// the other table's column where its bytes are what the value would write
// into the key's column (one type, length and code page; whole wide texts,
// 7-bit 8-bit ones), and from the value otherwise: texts with accents
// (8-bit ones beyond 7 bits), empty texts, texts filling the column,
// NULLs, keys that keep or ignore case, inner joins (and left joins by
// the method their plan takes). Each answers the model's rows, as the
// plain nested loop does.
TEST_F(SqlTextJoins, KeysMadeFromTheOtherTablesTextBytesReadWhatTheirValuesRead) {
  const std::vector<std::u16string> wide = {u"abc",    u"ABC", u"", u"abcdef", u"r\u00e9sum\u00e9",
                                            u"abc ",   u"x",   u"\u00e9", u"\u00c9", u"ab\u0301"};
  const std::vector<std::u16string> narrow = {u"abc", u"ABC", u"", u"abcdef", u"\u00e9t\u00e9", u"abc ", u"x", u"\u00e9"};
  for (const uint32_t seed : {31u, 32u}) {
    SCOPED_TRACE(seed);
    MakeTables(seed, 14, 260,
               {{"X", "NVARCHAR(6)", 0, 0, wide},
                {"Y", "VARCHAR(6)", 0, 0, narrow},
                {"Z", "NVARCHAR(6) LOCALE 1033 IGNORE NONSPACE", 1033, vxos::NORM_IGNORENONSPACE, wide},
                {"U", "VARCHAR(6) LOCALE 1033", 1033, 0, narrow}});
    for (const char* column : {"X", "Y", "Z", "U"}) {
      for (const char* key : {"", " IGNORE CASE"}) {
        Exec(std::string("CREATE INDEX CK ON C (") + column + key + ")");
        const size_t c = Column(column);
        for (const std::string kind : {"JOIN", "LEFT JOIN"}) {
          const std::string query = "SELECT A.ID, C.ID FROM A " + kind + " C ON A." + column + " = C." + column;
          SCOPED_TRACE(query + " over C (" + column + key + ")");
          const Lines model = Model(c, kind);
          EXPECT_FALSE(model.empty());
          bool logged = false;
          EXPECT_EQ(Joined("#I- " + query, "Was not optimized", logged), model);
          EXPECT_TRUE(logged);
          // The inner join runs the planned nested loop through C's key;
          // the left join whichever method its plan takes.
          EXPECT_EQ(Joined(query, "Using standard join", logged), model);
          EXPECT_TRUE(logged || kind != "JOIN") << "planned nested loop";
        }
        Exec("DROP INDEX C.CK");
      }
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// The planned nested loop's probe of a text key, the key made from the
// other table's bytes and compared with the stored keys in the index's
// search loops: letters that start a contraction only with some units
// after them (l before a middle dot, which makes one letter of the two
// under the locale) next to every other unit, the middle dot itself,
// word-sort ignorables between them, accents the key ignores, case;
// a key of the text column alone and one of the text and the ID (whose
// probe compares the text field alone), word sort and string sort. Each
// join answers the model's rows, as the plain
// nested loop does, counted and as rows, the log saying the planned loop
// ran.
TEST_F(SqlTextJoins, ProbedTextKeysFindTheRowsTheLocaleMatches) {
  const std::vector<std::u16string> letters = {
      u"kal",   u"kalb",      u"kaly",         u"kal\u00B7", u"kal\u00B7a", u"KAL",  u"k\u00e1l", u"kl",
      u"l",     u"ll",        u"l\u00B7l",    u"L\u00B7L",  u"lz",         u"al-x", u"aly",      u"l-",
      u"l-\u00B7", u"\u00B7", u"",           u"a\u0301l",  u"alb",        u"la",   u"lla",      u"l\u00b7"};
  // Plain 8-bit texts keyed by their bytes: shared prefixes that end on
  // both sides of eight-byte groups, a trailing blank, other case, the
  // longest text the column holds.
  const std::vector<std::u16string> bytes = {
      u"abcdefg", u"abcdefgh", u"abcdefgh ", u"abcdefghi", u"abcdefgI", u"ABCDEFGH", u"abcdefghijklmnop",
      u"abcdefghijklmnopq", u"abcdefghijklmnoq", u"abcdefghijklmnopqrstuvwx", u"abcdefghijklmnopqrstuvwy", u"a",
      u"a ", u"b", u"~", u" ", u"", u"abcdefghijklmnopqrst"};
  for (const uint32_t seed : {41u, 42u}) {
    SCOPED_TRACE(seed);
    MakeTables(seed, 40, 900,
               {{"L", "NVARCHAR(10) LOCALE 1033 IGNORE NONSPACE", 1033, vxos::NORM_IGNORENONSPACE, letters},
                {"M", "NVARCHAR(10) LOCALE 1033 USE STRING SORT", 1033, vxos::SORT_STRINGSORT, letters},
                {"T", "VARCHAR(24)", 0, 0, bytes}});
    struct TKey {
      const char* Column;
      const char* Index;
    };
    for (const TKey& key : {TKey{"L", "L LOCALE 1033 IGNORE NONSPACE"}, TKey{"L", "L LOCALE 1033 IGNORE NONSPACE, ID"},
                            TKey{"M", "M LOCALE 1033 USE STRING SORT"}, TKey{"T", "T"}, TKey{"T", "T DESC"},
                            TKey{"S", "S"}}) {
      Exec(std::string("CREATE INDEX CK ON C (") + key.Index + ")");
      const Lines model = Model(Column(key.Column), "JOIN");
      EXPECT_GT(model.size(), 40u);
      const std::string on = std::string("A.") + key.Column + " = C." + key.Column;
      for (const std::string& query :
           {"SELECT A.ID, C.ID FROM A, C WHERE " + on, "SELECT COUNT(*) FROM A, C WHERE " + on}) {
        SCOPED_TRACE(query + " over C (" + key.Index + ")");
        const bool count = query.find("COUNT") != std::string::npos;
        const Lines expected = count ? Lines{std::to_string(model.size())} : model;
        bool logged = false;
        EXPECT_EQ(Joined("#I- " + query, "Was not optimized", logged), expected);
        EXPECT_TRUE(logged);
        EXPECT_EQ(Joined(query, "Using standard join", logged), expected);
        EXPECT_TRUE(logged) << "planned nested loop";
      }
      Exec("DROP INDEX C.CK");
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// The merge join walks a side through its own index where the index orders
// the key as the join compares it, and sorts the side in memory otherwise.
// Inner joins (an inner join kept as a join expression, under an outer
// join) and left joins over text with locale flags, text joined to a column
// of another locale, padded text, GUIDs and a key of an integer and a text
// column, each through the hash join, the merge join over B (indices that
// order as the join compares) and over C (indices that do not), the planned
// and the plain nested loop: all answer the model's rows.
TEST_F(SqlTextJoins, MergeJoinReadsIndicesThatOrderAsTheJoinCompares) {
  const std::vector<std::u16string> wide = {u"resume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9", u"RESUME",
                                            u"\uff52esume", u"abc", u"ABC", u"", u"\u00e9", u"\u00c9", u"abc "};
  const std::vector<std::u16string> narrow = {u"resume", u"r\u00e9sum\u00e9", u"RESUME", u"abc", u"ABC",
                                              u"Abc", u"", u"e", u"\u00e9", u"\u00c9", u"abc ", u"x"};
  const std::vector<std::u16string> padded = {u"abc", u"abc  ", u"ABC", u"\u00e9t\u00e9", u"ete", u"", u" "};
  const std::vector<std::u16string> numbers = {u"1", u"2", u"3"};
  const uint32_t ns = vxos::NORM_IGNORENONSPACE;
  MakeTables(7, 60, 320,
             {{"X", "NVARCHAR(12)", 0, 0, wide},
              {"U", "VARCHAR(12) LOCALE 1033", 1033, 0, narrow},
              {"F", "CHAR(6) LOCALE 1033 IGNORE NONSPACE", 1033, ns, padded},
              {"K", "INTEGER", 0, 0, numbers}});
  // B: indices that order as the joins below compare; C: the same rows
  // under indices that do not (case ignored, padded text, descending).
  // Each serves the nested loop, so the hash join steps aside for it where
  // the join compares under a locale (without one it keeps the hash join
  // at these sizes); B.X's index has a locale its column does not, the one
  // A.W's comparison with it decides under: it serves that join, where
  // C.X's key of code units does not.
  Exec("CREATE INDEX BXL ON B (X LOCALE 1033 IGNORE NONSPACE IGNORE WIDTH)");
  Exec("CREATE INDEX BU ON B (U LOCALE 1033)");
  Exec("CREATE INDEX BF ON B (F LOCALE 1033 IGNORE NONSPACE)");
  Exec("CREATE INDEX BKW ON B (K, W LOCALE 1033 IGNORE NONSPACE IGNORE WIDTH)");
  Exec("CREATE INDEX CW ON C (W IGNORE CASE)");
  Exec("CREATE INDEX CX ON C (X)");
  Exec("CREATE INDEX CN ON C (N IGNORE CASE)");
  Exec("CREATE INDEX CS ON C (S IGNORE CASE)");
  Exec("CREATE INDEX CV ON C (V IGNORE CASE)");
  Exec("CREATE INDEX CU ON C (U IGNORE CASE)");
  Exec("CREATE INDEX CF ON C (F IGNORE CASE)");
  Exec("CREATE INDEX CG ON C (G DESC)");
  Exec("CREATE INDEX CKW ON C (K, W IGNORE CASE)");
  Exec("CREATE TABLE Z (ID INTEGER)");
  const uint32_t wflags = vxos::NORM_IGNORENONSPACE | vxos::NORM_IGNOREWIDTH;
  struct TCase {
    std::vector<std::pair<std::string, std::string>> On;  // A's column, the other's
    uint32_t Locale, Flags;
    bool Trim;
    bool ByIndex;  // B's side is read through its index
    bool Merge = true;
    bool MergeC = true;  // C's index serves the join as well
  };
  const TCase cases[] = {
      {{{"W", "W"}}, 1033, wflags, false, true},  {{{"W", "X"}}, 1033, wflags, false, true, true, false},
      {{{"X", "W"}}, 1033, wflags, false, true},  {{{"V", "V"}}, 1031, ns, false, true},
      {{{"U", "U"}}, 1033, 0, false, true},       {{{"F", "F"}}, 1033, ns, true, false},
      {{{"N", "N"}}, 0, 0, false, false, false},  {{{"S", "S"}}, 0, 0, false, false, false},
      {{{"G", "G"}}, 0, 0, false, false, false},          {{{"K", "K"}, {"W", "W"}}, 1033, wflags, false, true},
  };
  for (const TCase& c : cases) {
    std::vector<std::pair<size_t, size_t>> on;
    std::string cond;
    for (const auto& [a, b] : c.On) {
      on.push_back({Column(a), Column(b)});
      cond += std::string(cond.empty() ? " ON " : " AND ") + "A." + a + " = @." + b;
    }
    SCOPED_TRACE(cond);
    auto with = [&](const char* table) {
      std::string t = cond;
      for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, table);
      return t;
    };
    for (const std::string kind : {"JOIN", "LEFT JOIN"}) {
      SCOPED_TRACE(kind);
      const Lines model = Model(on, kind, c.Locale, c.Flags, c.Trim);
      EXPECT_FALSE(model.empty());
      bool logged = false;
      EXPECT_EQ(Joined("SELECT A.ID, P.ID FROM A " + kind + " P" + with("P"), "Hash join", logged), model);
      EXPECT_TRUE(logged) << "hash join";
      EXPECT_EQ(Joined("#I- SELECT A.ID, P.ID FROM A " + kind + " P" + with("P"), "Was not optimized", logged), model);
      EXPECT_TRUE(logged) << "plain nested loop";
      for (const char* t : {"B", "C"}) {
        // An inner join under an outer join stays a join expression.
        const std::string from = kind == "JOIN" ? std::string("(A JOIN ") + t + with(t) + ") LEFT JOIN Z ON Z.ID = A.ID"
                                                : "A LEFT JOIN " + std::string(t) + with(t);
        sqltext::TRun r = Run(std::string("#L+ #V+ SELECT A.ID, ") + t + ".ID FROM " + from);
        ASSERT_EQ(r.Code, 0) << r.Error;
        Lines rows = sqltext::Rows(r.Cursor);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, model) << t;
        auto has = [&](const std::string& line) {
          return std::any_of(r.Log.begin(), r.Log.end(), [&](const std::string& l) {
            return l.substr(std::min(l.find_first_not_of(' '), l.size())) == line;
          });
        };
        const bool merge = c.Merge && (t[0] == 'B' || c.MergeC);
        EXPECT_EQ(has("Merge join"), merge) << t;
        // A reads its rows sorted; B its index where it orders as the join
        // compares; C never.
        EXPECT_EQ(has("Table has a join index"), c.ByIndex && t[0] == 'B') << t;
        if (t[0] == 'C' && merge && c.On[0].first != "G") {
          EXPECT_TRUE(std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("does not order as the join compares") != std::string::npos;
          })) << t;
        }
        if (::testing::Test::HasFailure()) {
          for (auto& l : r.Log) std::printf("%s\n", l.c_str());
          return;
        }
      }
      if (kind == "JOIN") {
        std::string where = with("P");
        where.replace(0, 4, " WHERE ");
        EXPECT_EQ(Joined("SELECT A.ID, P.ID FROM A, P" + where, "Hash join", logged), model);
      }
    }
  }
}

// The optimiser log of an inner join on text under a locale with compare
// flags: the hash join steps aside for B's index, the merge join reads A
// sorted and B through that index; an index the nested loop cannot use
// leaves the hash join alone; NATURAL, USING and a table of another code
// page leave the join to the standard join with their lines. Every form
// answers the same rows.
TEST_F(SqlKeyWalk, InnerTextJoinLogsTheMergeJoinAndItsRefusals) {
  const char* text = "NVARCHAR(12) LOCALE 1033 IGNORE NONSPACE IGNORE WIDTH";
  Exec(std::string("CREATE TABLE A (AID INTEGER, W ") + text + ")");
  Exec(std::string("CREATE TABLE B (BID INTEGER, W ") + text + ")");
  Exec(std::string("CREATE TABLE D DEFAULT LOCALE 1029 (BID INTEGER, W ") + text + ")");
  Exec("CREATE TABLE Z (ID INTEGER)");
  const char* words[] = {"'abc'", "'ABC'", "U&'\\00E9t\\00E9'", "'ete'", "'x'", "NULL"};
  std::string a, b;
  for (int i = 1; i <= 10; ++i) a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + words[i % 6] + ")";
  for (int i = 1; i <= 60; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + words[i * 7 % 6] + ")";
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  Exec("INSERT INTO D VALUES " + b);
  Exec("CREATE TABLE E (BID INTEGER, W " + std::string(text) + ")");
  Exec("INSERT INTO E VALUES " + b);
  Exec("CREATE INDEX BW ON B (W LOCALE 1033 IGNORE NONSPACE IGNORE WIDTH)");
  Exec("CREATE INDEX DW ON D (W LOCALE 1033 IGNORE NONSPACE IGNORE WIDTH)");
  // E's key over W is no text key, but compares with W's locale (its
  // field's): the nested loop reaches E's rows by it, so the hash join
  // steps aside.
  Exec("CREATE INDEX EW ON E (W)");
  const Lines model = CheckLogs({
      {"SELECT A.AID, B.BID FROM (A JOIN B ON A.W = B.W) LEFT JOIN Z ON Z.ID = A.AID",
       {"Considering hash join", "Binary hash join execution failed or was deemed sub-optimal",
        "Hash join deemed unsuitable", "Considering merge join", "Preparing for possible merge join", "Join attributes:",
        " W and W", "Preparing A", "No filters", "No suitable index found",
        "Table has no join index - building indirection table", "Preparing B", "No filters",
        "Found suitable join index: BW", "Table has a join index", "Merge join", "Records written:130"},
       "Using standard join"},
      {"SELECT A.AID, D.BID FROM (A JOIN D ON A.W = D.W) LEFT JOIN Z ON Z.ID = A.AID",
       {"Hash join deemed unsuitable", "Considering merge join", "Preparing for possible merge join",
        "Codepages of tables don't match. Can't merge join.", "Merge join deemed unsuitable", "Using standard join"},
       "Merge join"},
      {"SELECT A.AID, B.BID FROM A NATURAL JOIN B",
       {"Considering hash join", "Hash join deemed unsuitable", "Join is natural or using -> Can't use merge join.",
        "Using standard join"},
       "Merge join"},
      {"SELECT A.AID, E.BID FROM A, E WHERE A.W = E.W",
       {"Considering hash join", "Looking for existing join index", "Found suitable join index: EW",
        "Hash join deemed unsuitable", "Using standard join", "    Index name:EW", "Rows written: 130"},
       "Hash join"},
      {"SELECT A.AID, B.BID FROM A JOIN B USING (W)",
       {"UsingList is not empty -> hash join not possible!", "Join is natural or using -> Can't use merge join.",
        "Using standard join"},
       "Merge join"},
  });
  EXPECT_EQ(model.size(), 130u);  // case kept, accents ignored
}

// The planned nested loop probes B's text key for each row of A without
// setting a range: where nothing reads a field of B and the rows are only
// counted (COUNT(*) alone, once or twice), each run of equal keys is
// counted at once (so is an integer key's); otherwise the probe hands on its entries (their records
// read where a column of B is read, or its key factor not decided by the
// key). Over texts with locale flags, word and string sort, plain 8-bit
// and wide texts, GUIDs, NULLs, empty texts and long runs of duplicates,
// every count and row set answers the model's and the plain nested loop's
// (#I-), also inside a transaction that has changed B (against the plain
// nested loop, which reads the same changes) and after its rollback. The
// log says where the runs were counted.
TEST_F(SqlTextJoins, AProbedTextKeyCountsItsRunsWhereTheRowsAreOnlyCounted) {
  for (const uint32_t seed : {21u, 22u}) {
    // T: 7-bit texts under a plain key (of their bytes, case kept).
    const std::vector<std::u16string> seven = {u"abc", u"ABC", u"Abc", u"x", u"", u"resume", u"RESUME", u"abc "};
    // I: integers, whose probe (made from the numbers) counts its runs alike.
    const std::vector<std::u16string> numbers = {u"0", u"1", u"2", u"-5", u"70000"};
    MakeTables(seed, 20, 700, {{"T", "VARCHAR(12)", 0, 0, seven}, {"I", "INTEGER", 0, 0, numbers}});
    Exec("CREATE INDEX BT ON B (T)");
    Exec("CREATE INDEX BI ON B (I)");
    size_t countedSeen = 0;
    const auto joins = [&](const std::string& when, bool model) {
      for (const char* k : {"W", "N", "V", "S", "G", "Q", "H", "J", "O", "T", "I"}) {
        const size_t c = Column(k);
        const std::string on = std::string("A.") + k + " = B." + k;
        const Lines pairs = Model(c, "JOIN");
        size_t aboveFive = 0, withB = 0;
        for (const std::string& row : pairs) {
          aboveFive += std::stoi(row.substr(0, row.find(','))) > 5;
          withB += std::stoi(row.substr(row.find(',') + 1)) > 5;
        }
        struct TForm {
          std::string Query;
          size_t Model;     // the model's answer (a count, or the rows)
          bool Counted;     // runs counted at once where B's key decides the equality
        };
        const std::vector<TForm> forms = {
            {"SELECT COUNT(*) FROM A, B WHERE " + on, pairs.size(), true},
            {"SELECT COUNT(*), COUNT(*) AS N2 FROM B, A WHERE B." + std::string(k) + " = A." + k, pairs.size(), true},
            {"SELECT COUNT(*) FROM A, B WHERE " + on + " AND A.ID > 5", aboveFive, true},
            {"SELECT COUNT(*) FROM A, B WHERE " + on + " AND B.ID > 5", withB, false},
            {"SELECT COUNT(B.ID) FROM A, B WHERE " + on, pairs.size(), false},
            {"SELECT A.ID, B.ID FROM A, B WHERE " + on, pairs.size(), false},
        };
        for (const TForm& form : forms) {
          SCOPED_TRACE("seed " + std::to_string(seed) + ", " + when + ": " + form.Query);
          const sqltext::TRun r = RunAsThePlainLoop(form.Query, model ? &pairs : nullptr, form.Model);
          if (r.Code != 0) continue;
          const bool counted = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("Rows of B counted a run of equal keys at a time") != std::string::npos;
          });
          if (!form.Counted) {
            EXPECT_FALSE(counted);
          }
          // A locale with flags, 8-bit text under a plain key, integers.
          if (form.Counted && (std::string(k) == "W" || std::string(k) == "T" || std::string(k) == "I")) {
            EXPECT_TRUE(counted);
          }
          countedSeen += counted;
        }
      }
    };
    joins("committed", true);
    Exec("START TRANSACTION");
    Exec("DELETE FROM B WHERE ID BETWEEN 50 AND 250");
    Exec("INSERT INTO B SELECT ID + 1000, W, N, V, S, G, Q, H, J, O, T, I FROM A WHERE ID <= 15");
    Exec("UPDATE B SET W = Q, T = S, I = I + 1 WHERE ID BETWEEN 300 AND 420");
    joins("in a transaction", false);
    Exec("ROLLBACK");
    joins("rolled back", true);
    EXPECT_GE(countedSeen, 3u * 3u * 3u);
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// A counted inner join of the FROM list of two tables whose row counts are
// within ten times of each other, read whole (no filter), is merge-joined:
// COUNT(*) alone, once or twice, in either FROM order, over texts with
// locale flags, word and string sort, plain 8-bit and wide texts, GUIDs,
// NULL keys and runs of duplicates; it answers the model's count and the
// plain nested loop's (#I-), also inside a transaction that changed both
// tables (against the plain nested loop, which reads the same changes) and
// after its rollback. Rows handed on, a COUNT of a column, a filter or one
// table with more than ten times the other's rows keep the nested loop.
TEST_F(SqlTextJoins, ACountedJoinOfTheFromListIsMergeJoinedWhereBothTablesAreReadWhole) {
  struct TSizes {
    uint32_t Seed;
    int CountA, CountB;
    bool Merged;  // where the rows are only counted, without filter
  };
  for (const TSizes& sizes : {TSizes{31, 40, 240, true}, TSizes{32, 20, 240, false}}) {
    MakeTables(sizes.Seed, sizes.CountA, sizes.CountB);
    size_t merged = 0;
    const auto joins = [&](const std::string& when, bool model) {
      for (const char* k : {"W", "N", "V", "S", "G", "Q", "H", "J", "O"}) {
        const size_t c = Column(k);
        const std::string on = std::string("A.") + k + " = B." + k;
        const Lines pairs = Model(c, "JOIN");
        size_t aboveFive = 0;
        for (const std::string& row : pairs) aboveFive += std::stoi(row.substr(0, row.find(','))) > 5;
        struct TForm {
          std::string Query;
          size_t Model;  // the model's count (rows: the pairs)
          bool Merged;   // where the sizes allow it
        };
        const std::vector<TForm> forms = {
            {"SELECT COUNT(*) FROM A, B WHERE " + on, pairs.size(), true},
            {"SELECT COUNT(*), COUNT(*) AS N2 FROM B, A WHERE B." + std::string(k) + " = A." + k, pairs.size(),
             true},
            {"SELECT COUNT(*) FROM A, B WHERE " + on + " AND A.ID > 5", aboveFive, false},
            {"SELECT COUNT(B.ID) FROM A, B WHERE " + on, pairs.size(), false},
            {"SELECT A.ID, B.ID FROM A, B WHERE " + on, pairs.size(), false},
        };
        for (const TForm& form : forms) {
          SCOPED_TRACE("seed " + std::to_string(sizes.Seed) + ", " + when + ": " + form.Query);
          const sqltext::TRun r = RunAsThePlainLoop(form.Query, model ? &pairs : nullptr, form.Model);
          if (r.Code != 0) continue;
          const bool mergeJoin = std::find(r.Log.begin(), r.Log.end(), "Merge join") != r.Log.end();
          // Keys compared under a locale: B's index steps the hash join
          // aside; the others are hash-joined (B at most sixteen times A).
          const bool hashJoin = std::find(r.Log.begin(), r.Log.end(), "Hash join") != r.Log.end();
          const bool locale = columns_[c].Locale != 0;
          EXPECT_EQ(mergeJoin, form.Merged && sizes.Merged && locale);
          if (form.Merged && !locale) {
            EXPECT_TRUE(hashJoin);
          }
          merged += mergeJoin;
        }
      }
    };
    joins("committed", true);
    Exec("START TRANSACTION");
    Exec("DELETE FROM B WHERE ID BETWEEN 50 AND 90");
    Exec("INSERT INTO B SELECT ID + 1000, W, N, V, S, G, Q, H, J, O FROM A WHERE ID <= 15");
    Exec("UPDATE B SET W = Q, S = V WHERE ID BETWEEN 100 AND 160");
    Exec("UPDATE A SET N = NULL, G = NULL WHERE ID BETWEEN 3 AND 9");
    joins("in a transaction", false);
    Exec("ROLLBACK");
    joins("rolled back", true);
    EXPECT_EQ(merged, sizes.Merged ? 3u * 5u * 2u : 0u);  // W, V, Q, H, J
    if (sizes.Merged) {
      // One prepared count run again while rows come and go, A and B
      // crossing ten times the other's rows both ways: each run answers
      // what a fresh plain nested loop answers.
      TvxAbstractStatement* st = nullptr;
      ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
      TvxMemoryStream prep;
      const std::string count = "SELECT COUNT(*) FROM A, B WHERE A.W = B.W";
      ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(count), &prep), 0);
      std::mt19937 g(sizes.Seed);
      bool within = false, beyond = false;
      for (int step = 0; step < 40; ++step) {
        const int from = static_cast<int>(g() % 300), to = from + static_cast<int>(g() % 120);
        const std::string range = std::to_string(from) + " AND " + std::to_string(to);
        switch (g() % 5) {
          case 0: {
            // A third of A's rows at random.
            std::string ids;
            for (const std::string& id : Query("SELECT ID FROM A"))
              if (g() % 3 == 0) ids += (ids.empty() ? "" : ", ") + id;
            if (!ids.empty()) Exec("DELETE FROM A WHERE ID IN (" + ids + ")");
            break;
          }
          case 1:
            Exec("INSERT INTO A SELECT ID + " + std::to_string(1000 * (step + 1)) +
                 ", W, N, V, S, G, Q, H, J, O FROM B WHERE ID BETWEEN " + range);
            break;
          case 2: Exec("DELETE FROM B WHERE ID BETWEEN " + range); break;
          case 3:
            Exec("INSERT INTO B SELECT ID + " + std::to_string(1000 * (step + 1)) +
                 ", W, N, V, S, G, Q, H, J, O FROM A WHERE ID BETWEEN " + range);
            break;
          default: Exec("UPDATE B SET W = Q WHERE ID BETWEEN " + range); break;
        }
        const int a = std::stoi(Query("SELECT COUNT(*) FROM A").at(0)), b = std::stoi(Query("SELECT COUNT(*) FROM B").at(0));
        (b > 10 * a || a > 10 * b ? beyond : within) = true;
        SCOPED_TRACE("step " + std::to_string(step) + ": A " + std::to_string(a) + ", B " + std::to_string(b));
        TvxAbstractCursor* cursor = nullptr;
        TvxMemoryStream reply;
        ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0);
        const Lines rows = sqltext::Rows(cursor);
        cursor->Free();
        EXPECT_EQ(rows, Query("#I- " + count));
      }
      st->Free();
      EXPECT_TRUE(within);
      EXPECT_TRUE(beyond);
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// An outer join whose other side has rows counts its kept join expression
// with each of the kept join's rows weighed by the other side's rows it
// matches on an equi-join condition (at least one; a full join adds the
// other side's rows no row matched): locale texts with flags, plain text,
// GUIDs and integers, conditions on one or both of the kept join's sides,
// NULLs and repeated keys on both sides, the kept join inner, left or
// full, left, right and full outer joins with the kept join on either
// hand. Each count equals the rows the same join writes, also inside a
// transaction that changed the other side and after its rollback; the log
// says where the rows were weighed, and a condition that is no conjunction
// of equalities is counted as before.
TEST_F(SqlTextJoins, AnOuterJoinBesideRowsWeighsTheRowsOfItsKeptJoin) {
  MakeTables(17, 24, 100);
  const auto counts = [&](const std::string& when) {
    size_t weighed = 0;
    for (const std::string on : {"A.W = B.W", "A.S = B.S"})
      for (const std::string inner : {"JOIN", "LEFT JOIN", "FULL JOIN"}) {
        if (on[2] == 'S' && inner != "JOIN") continue;
        const std::string join = "(A " + inner + " B ON " + on + ")";
        struct TForm {
          std::string From;
          bool Weighed;
        };
        std::vector<TForm> forms;
        for (const std::string condition :
             {"C.W = A.W", "C.S = B.S", "C.G = A.G", "C.ID = B.ID", "C.V = A.V AND C.G = B.G"})
          for (const std::string outer : {"LEFT", "FULL"}) {
            forms.push_back({join + " " + outer + " JOIN C ON " + condition, true});
            forms.push_back({"C " + (outer == "LEFT" ? std::string("RIGHT") : outer) + " JOIN " + join + " ON " +
                                 condition,
                             true});
          }
        forms.push_back({join + " LEFT JOIN C ON C.G = B.G OR C.ID = A.ID", false});
        forms.push_back({join + " FULL JOIN C ON C.ID > A.ID", false});
        forms.push_back({"C LEFT JOIN " + join + " ON C.W = A.W", false});
        for (const TForm& form : forms) {
          SCOPED_TRACE(when + ": " + form.From);
          sqltext::TRun r = Run("#L+ #V+ SELECT COUNT(*) FROM " + form.From);
          ASSERT_EQ(r.Code, 0) << r.Error;
          sqltext::TRun all = Run("SELECT A.ID, B.ID, C.ID FROM " + form.From);
          ASSERT_EQ(all.Code, 0) << all.Error;
          EXPECT_EQ(sqltext::Rows(r.Cursor), Lines{std::to_string(sqltext::Rows(all.Cursor).size())});
          const bool logged = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("Counting the rows of the kept join, each weighed by the rows of C it matches") !=
                   std::string::npos;
          });
          EXPECT_EQ(logged, form.Weighed);
          weighed += logged;
        }
      }
    EXPECT_EQ(weighed, 4u * 20u);
  };
  CountsAroundAChange("C", "10 AND 50", 20, "W = NULL, G = NULL", "70 AND 85", counts);
}

// A counted hash join whose probe side (P, the larger) is neither filtered
// nor ranged reads that side from the keys of an index over its join
// columns alone, a run of equal keys counted once: left, right and full
// joins with P kept or not, NULLs and repeated keys on both sides, texts
// without locale (8-bit and wide) and under a locale with flags, one and
// two join columns. Each count equals the rows the same join writes, also
// inside a transaction that changed P and after its rollback; the log
// names the side counted from its keys where the index holds the bytes.
TEST_F(SqlTextJoins, ACountedHashJoinReadsItsProbeSideFromAnIndexsKeys) {
  MakeTables(23, 40, 200);
  for (const char* ix : {"CREATE INDEX PS ON P (S)", "CREATE INDEX PN ON P (N)", "CREATE INDEX PW ON P (W)",
                         "CREATE INDEX PSV ON P (V, S)"})
    Exec(ix);
  const auto counts = [&](const std::string& when) {
    size_t byKeys = 0;
    for (const std::string on : {"A.S = P.S", "A.N = P.N", "A.W = P.W", "A.S = P.S AND A.V = P.V", "A.G = P.G"})
      for (const std::string kind : {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN"})
        for (const std::string& from : {"A " + kind + " P ON " + on, "P " + kind + " A ON " + on}) {
          SCOPED_TRACE(when + ": " + from);
          sqltext::TRun r = Run("#L+ #V+ SELECT COUNT(*) FROM " + from);
          ASSERT_EQ(r.Code, 0) << r.Error;
          sqltext::TRun all = Run("SELECT A.ID, P.ID FROM " + from);
          ASSERT_EQ(all.Code, 0) << all.Error;
          EXPECT_EQ(sqltext::Rows(r.Cursor), Lines{std::to_string(sqltext::Rows(all.Cursor).size())});
          const bool hash = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.substr(std::min(l.find_first_not_of(' '), l.size())) == "Hash join";
          });
          const bool keys = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
            return l.find("Probe side P read from the keys of index P") != std::string::npos;
          });
          // (P's key under W's locale orders as the join compares: a merge
          // join where A's rows are kept.)
          EXPECT_TRUE(hash || on == "A.W = P.W");
          if (on == "A.S = P.S") {
            EXPECT_TRUE(keys);
          }
          if (on == "A.G = P.G") {
            EXPECT_FALSE(keys);  // a GUID's key is not read in place
          }
          byKeys += keys;
        }
    EXPECT_GE(byKeys, 6u * 2u);
  };
  CountsAroundAChange("P", "20 AND 90", 30, "S = NULL, N = V", "150 AND 170", counts);
}

// The database keeps the merge join's buffers from one join to the next:
// random joins of one database one after another (tables of other sizes
// from round to round, so that a side of few rows follows one of many;
// inner and left joins, counted and written; B through its index or
// counted from its keys, P and the filtered sides sorted in memory, with
// and without their records' images, forms from the weights or sort
// keys), each equal to the model with the filters applied to it. A merge join leaves its buffers kept, and
// they go after enough statements without one.
TEST_F(SqlTextJoins, MergeJoinsOneAfterAnotherAnswerTheModelThroughKeptBuffers) {
  std::mt19937 g(45);
  size_t merged = 0, byWeights = 0;
  TvxSqlDatabaseProxy* proxy = GetSqlDatabaseProxy(database_, 2048, 0);
  const char* const keys[] = {"W", "V", "Q", "H", "J", "S"};
  Exec("CREATE TABLE Z (ID INTEGER)");
  for (int round = 0; round < 4; ++round) {
    // B four to ten times A: the hash join steps aside for B's index, and
    // the merge join is not refused for the index nested loop.
    const int countA = 20 + static_cast<int>(g() % 40), countB = countA * (5 + static_cast<int>(g() % 4));
    MakeTables(450 + static_cast<uint32_t>(round), countA, countB);
    for (int q = 0; q < 24; ++q) {
      const char* k = keys[g() % 6];
      const std::string t = g() % 4 ? "B" : "P";
      const std::string kind = g() % 2 ? "JOIN" : "LEFT JOIN";
      // A's IDs up to a bound in the WHERE (taken into the join as a filter
      // of A's side), the other side's in the ON (a filter of that side).
      const int upToA = g() % 3 ? countA : 1 + static_cast<int>(g() % static_cast<uint32_t>(countA));
      const int upToB = g() % 2 ? countB : 1 + static_cast<int>(g() % static_cast<uint32_t>(countB));
      const std::string where = upToA < countA ? " WHERE A.ID <= " + std::to_string(upToA) : "";
      const std::string on = upToB < countB ? " AND " + t + ".ID <= " + std::to_string(upToB) : "";
      Lines model;
      std::set<int> matched;
      for (const std::string& line : Model(Column(k), "JOIN")) {
        const size_t comma = line.find(',');
        const int a = std::stoi(line.substr(0, comma)), b = std::stoi(line.substr(comma + 1));
        if (a > upToA || b > upToB) continue;
        model.push_back(line);
        matched.insert(a);
      }
      for (int a = 1; kind == "LEFT JOIN" && a <= upToA; ++a)
        if (!matched.count(a)) model.push_back(std::to_string(a) + ",-");
      std::sort(model.begin(), model.end());
      // The inner join kept as a join expression beside the empty Z.
      const std::string join = "A " + kind + " " + t + " ON A." + k + " = " + t + "." + k + on;
      const std::string from =
          "FROM " + (kind == "JOIN" ? "(" + join + ") LEFT JOIN Z ON Z.ID = A.ID" : join) + where;
      SCOPED_TRACE("round " + std::to_string(round) + ", query " + std::to_string(q) + ": " + from);
      bool logged = false;
      if (g() % 2) {
        sqltext::TRun r = Run("#L+ #V+ SELECT COUNT(*) " + from);
        ASSERT_EQ(r.Code, 0) << r.Error;
        EXPECT_EQ(sqltext::Rows(r.Cursor), Lines{std::to_string(model.size())});
        logged = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
          return l.substr(std::min(l.find_first_not_of(' '), l.size())) == "Merge join";
        });
        byWeights += std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
          return l.find("Key forms made from the locale's weights") != std::string::npos;
        });
      } else {
        bool weighed = false;
        EXPECT_EQ(Joined("SELECT A.ID, " + t + ".ID " + from, "Key forms made from the locale's weights", weighed),
                  model);
        byWeights += weighed;
        Joined("SELECT A.ID, " + t + ".ID " + from, "Merge join", logged);
      }
      if (logged) {
        EXPECT_TRUE(proxy->sdpHasKeptArea());
      }
      merged += logged;
    }
    for (const char* t : {"A", "B", "P", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
  EXPECT_GE(merged, 40u);
  EXPECT_GE(byWeights, 12u);
  // Statements without a merge join: the buffers are kept for a few, then
  // given up.
  MakeTables(459, 40, 200);
  bool logged = false;
  Joined("SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.W = B.W", "Merge join", logged);
  ASSERT_TRUE(logged);
  for (int32_t i = 0; i < TvxSqlDatabaseProxy::KeptAreaIdle / 2; ++i) Exec("SELECT COUNT(*) FROM A");
  EXPECT_TRUE(proxy->sdpHasKeptArea());
  for (int32_t i = 0; i < TvxSqlDatabaseProxy::KeptAreaIdle; ++i) Exec("SELECT COUNT(*) FROM A");
  EXPECT_FALSE(proxy->sdpHasKeptArea());
}

}  // namespace
