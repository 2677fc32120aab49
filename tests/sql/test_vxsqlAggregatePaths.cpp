// Tests of the aggregate paths of vxsqlTableExpPaths through SQL text and
// their log: the grouped query's steps (counting groups walked over index
// keys, else a sorted intermediate grouped after it is built) with the
// number of groups HAVING lets through, and MIN or MAX of one column read
// through an index in the order that puts the extreme first, which a
// filtering index (NULLS ONLY) never gives, against the same queries over
// the same rows without index; an aggregate of a sub-query over the
// enclosing query's columns alone, fed by that query.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlAggregatePaths : public SqlTextFixture {
 protected:
  // P without index and the tables named with `indices` (name, key list)
  // holding equal rows: K with NULLs and duplicates, V, a text S.
  void MakeTables(uint32_t seed, int rows, const std::vector<std::pair<std::string, std::string>>& indices) {
    std::mt19937 g(seed);
    std::string values;
    const char* texts[] = {"'a'", "'b'", "'ab'", "NULL"};
    for (int i = 1; i <= rows; ++i) {
      const uint32_t k = g() % 9;
      values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(i) + ", " +
                (k == 8 ? std::string("NULL") : std::to_string(k)) + ", " + std::to_string(g() % 30) + ", " +
                texts[g() % 4] + ")";
    }
    std::vector<std::string> tables{"P"};
    for (const auto& [name, keys] : indices)
      if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
    for (const std::string& t : tables) {
      Exec("CREATE TABLE " + t + " (ID INTEGER, K INTEGER, V INTEGER, S VARCHAR(4))");
      if (!values.empty()) Exec("INSERT INTO " + t + " VALUES " + values);
    }
    int n = 0;
    for (const auto& [name, keys] : indices) Exec("CREATE INDEX X" + std::to_string(++n) + " ON " + name + " (" + keys + ")");
  }
  // The rows (sorted) and the log of `query` with '@' standing for `table`.
  Lines Answer(std::string query, const std::string& table, Lines* log = nullptr) {
    for (size_t at; (at = query.find('@')) != std::string::npos;) query.replace(at, 1, table);
    sqltext::TRun r = Run("#L+ #V+ " + query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    Lines rows = sqltext::Rows(r.Cursor);
    std::sort(rows.begin(), rows.end());
    if (log) {
      log->clear();
      for (const std::string& l : r.Log) log->push_back(l.substr(std::min(l.find_first_not_of(' '), l.size())));
    }
    return rows;
  }
  // Whether `log` holds lines starting with each of `prefixes`, in this order.
  static bool HasInOrder(const Lines& log, const Lines& prefixes) {
    auto at = log.begin();
    for (const std::string& p : prefixes) {
      at = std::find_if(at, log.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
      if (at == log.end()) return false;
    }
    return true;
  }
  static bool Has(const Lines& log, const std::string& prefix) { return HasInOrder(log, {prefix}); }
  // The number after `prefix` in the first line that starts with it, else -1.
  static int64_t NumberAfter(const Lines& log, const std::string& prefix) {
    for (const std::string& l : log)
      if (l.rfind(prefix, 0) == 0) return std::atoll(l.c_str() + prefix.size());
    return -1;
  }
};

// Counting groups over an index led by the grouping column are walked over
// its keys; a WHERE, an aggregate that needs the rows or a table without
// such an index takes the sorted intermediate, whose steps the log gives in
// order. "Groups written:" counts the groups HAVING lets through, which
// are the rows answered.
TEST_F(SqlAggregatePaths, GroupedQueriesLogTheirPathAndTheGroupsWritten) {
  MakeTables(5, 300, {{"I", "K"}});
  struct TCase {
    const char* Query;
    bool Walks;  // over I
  };
  const TCase cases[] = {
      {"SELECT K, COUNT(*) FROM @ GROUP BY K", true},
      {"SELECT K, COUNT(K), COUNT(*) FROM @ GROUP BY K", true},
      {"SELECT K, COUNT(*) FROM @ WHERE V > 10 GROUP BY K", false},
      {"SELECT K, SUM(V) FROM @ GROUP BY K", false},
      {"SELECT K, SUM(V) FROM @ GROUP BY K HAVING SUM(V) > 500", false},
      {"SELECT S, COUNT(*) FROM @ GROUP BY S HAVING COUNT(*) > 70", false},
      {"SELECT K, COUNT(*) FROM @ GROUP BY K HAVING COUNT(*) > 32", false},
  };
  const Lines walk{"Grouped query", "Looking for index to iterate grouping", "Using index \"X1\" to iterate.",
                   "Aggregates can be built on the fly using an index.", "Groups written:"};
  const Lines sorted{"Grouped query", "Building sorted intermediate result", "Elapsed (intermediate result):",
                     "Grouping result", "Groups written:", "Elapsed (grouping):"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    Lines log;
    const Lines model = Answer(c.Query, "P", &log);
    EXPECT_TRUE(HasInOrder(log, sorted));
    EXPECT_EQ(NumberAfter(log, "Groups written:"), static_cast<int64_t>(model.size()));
    EXPECT_EQ(Answer(c.Query, "I", &log), model);
    EXPECT_TRUE(HasInOrder(log, c.Walks ? walk : sorted));
    EXPECT_EQ(Has(log, "Building sorted intermediate result"), !c.Walks);
    EXPECT_EQ(NumberAfter(log, "Groups written:"), static_cast<int64_t>(model.size()));
  }
  // HAVING left groups out: the counts differ from the groups' number.
  Lines log;
  EXPECT_LT(Answer("SELECT K, SUM(V) FROM @ GROUP BY K HAVING SUM(V) > 500", "P", &log).size(),
            Answer("SELECT K, SUM(V) FROM @ GROUP BY K", "P").size());
}

// MIN or MAX of one column alone reads through an index on it in the order
// that puts the extreme first (MAX backwards over an ascending index,
// forwards over a descending one), past the NULLs that come first; an index
// that holds only the NULL rows is not used for it. Every answer is that of
// the same query over the rows without index: NULLs, WHERE on the column
// (a key range) and on another column, HAVING, the extreme read again for
// each outer row, an empty table and one whose column is all NULL.
TEST_F(SqlAggregatePaths, MinAndMaxReadTheFirstValueOfAnIndexInTheirOrder) {
  MakeTables(11, 400, {{"A", "K"}, {"D", "K DESC NULLS LAST"}, {"N", "K NULLS ONLY"}});
  const char* queries[] = {
      "SELECT MIN(K) FROM @",
      "SELECT MAX(K) FROM @",
      "SELECT MIN(K) FROM @ WHERE K > 3",
      "SELECT MAX(K) FROM @ WHERE K < 6",
      "SELECT MIN(K) FROM @ WHERE V > 20",
      "SELECT MAX(K) FROM @ WHERE S = 'ab'",
      "SELECT MAX(K) FROM @ WHERE K IS NULL",
      "SELECT MAX(K) + 1 FROM @",
      "SELECT MIN(K) FROM @ HAVING MIN(K) > 0",
      "SELECT MAX(K) FROM @ HAVING MAX(K) > 0",
      "SELECT V, (SELECT MAX(K) FROM @ Q WHERE Q.V < O.V) FROM P O",
      "SELECT V, (SELECT MIN(K) FROM @ Q WHERE Q.V = O.V) FROM P O",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    const Lines model = Answer(q, "P");
    for (const char* t : {"A", "D", "N"}) EXPECT_EQ(Answer(q, t), model) << "over " << t;
  }
  // The plans: the first value in the index's order ends the read.
  struct TPlan {
    const char* Query;
    const char* Table;
    const char* Match;  // nullptr: no index gives the order
    bool OneRow;        // a single row read (no NULL before the extreme)
  };
  const TPlan plans[] = {
      {"SELECT MAX(K) FROM @", "A", "Reverse match! :", true},
      {"SELECT MIN(K) FROM @", "A", "Match! :", false},
      {"SELECT MAX(K) FROM @", "D", "Match! :", true},
      {"SELECT MIN(K) FROM @", "D", "Reverse match! :", false},
      {"SELECT MAX(K) FROM @", "N", nullptr, false},
      {"SELECT MIN(K) FROM @", "N", nullptr, false},
  };
  int64_t nulls = 0;
  for (const std::string& row : Answer("SELECT COUNT(*) FROM @ WHERE K IS NULL", "P")) nulls = std::atoll(row.c_str());
  ASSERT_GT(nulls, 0);
  for (const TPlan& p : plans) {
    SCOPED_TRACE(std::string(p.Query) + " over " + p.Table);
    Lines log;
    Answer(p.Query, p.Table, &log);
    EXPECT_TRUE(Has(log, "Looking for index that matches requested output order"));
    const int64_t read = NumberAfter(log, "Rows read:");
    if (p.Match) {
      EXPECT_TRUE(Has(log, p.Match));
      // The NULLs first, then the first value.
      EXPECT_EQ(read, p.OneRow ? 1 : nulls + 1);
    } else {
      EXPECT_FALSE(Has(log, "Match! :") || Has(log, "Reverse match! :"));
      EXPECT_EQ(read, 400);
    }
  }
  // An empty table and an all-NULL column answer NULL through the index.
  Exec("DELETE FROM A");
  Exec("INSERT INTO A (ID, K) VALUES (1, NULL), (2, NULL)");
  Exec("CREATE TABLE E (ID INTEGER, K INTEGER)");
  Exec("CREATE INDEX EK ON E (K)");
  for (const char* q : {"SELECT MIN(K) FROM A", "SELECT MAX(K) FROM A", "SELECT MIN(K) FROM E", "SELECT MAX(K) FROM E"})
    EXPECT_EQ(Query(q), Lines{"-"}) << q;
}

// An aggregate in a sub-query of the select list or HAVING whose argument
// reads only the enclosing query's columns is the enclosing query's: one
// row for the aggregate query, one per group under GROUP BY, the
// sub-query reading the value fed with the outer rows; a grouping column
// read by a correlated sub-query is the group's value. Mixed arguments,
// the sub-query's own columns and a sub-query of the WHERE keep their
// aggregate in the sub-query.
TEST_F(SqlAggregatePaths, AggregatesOverTheEnclosingQuerysColumnsAreFedByIt) {
  Exec("CREATE TABLE T (ID INTEGER, K INTEGER, V INTEGER)");
  Exec("INSERT INTO T VALUES (1, 1, 5), (2, 1, 7), (3, 2, 1), (4, NULL, 3)");
  Exec("CREATE TABLE U (ID INTEGER)");
  Exec("INSERT INTO U VALUES (1), (2), (3), (4), (5), (6), (7), (8)");
  struct TCase {
    const char* Query;
    Lines Rows;  // sorted
  };
  const TCase cases[] = {
      // MAX(T.V) = 7 over all rows: six ids below it, one row.
      {"SELECT (SELECT COUNT(*) FROM U WHERE U.ID < MAX(T.V)) FROM T", {"6"}},
      {"SELECT (SELECT MAX(T.V) FROM U WHERE U.ID = 1) FROM T", {"7"}},
      {"SELECT (SELECT SUM(U.ID) FROM U WHERE U.ID <= MIN(T.V)) FROM T", {"1"}},
      {"SELECT COUNT(*), (SELECT SUM(U.ID) FROM U WHERE U.ID <= MIN(T.V)) FROM T WHERE T.ID <> 3", {"3,6"}},
      // Per group: K NULL has V 3, K 1 has 5 and 7, K 2 has 1.
      {"SELECT K, (SELECT COUNT(*) FROM U WHERE U.ID < MAX(T.V)) FROM T GROUP BY K", {"-,2", "1,6", "2,0"}},
      {"SELECT K, COUNT(*) FROM T GROUP BY K HAVING (SELECT COUNT(*) FROM U WHERE U.ID < SUM(T.V)) > 4", {"1,2"}},
      // A grouping column a correlated sub-query reads is the group's.
      {"SELECT K, (SELECT COUNT(*) FROM U WHERE U.ID < T.K) FROM T GROUP BY K", {"-,0", "1,0", "2,1"}},
      {"SELECT K, COUNT(*) FROM T GROUP BY K HAVING (SELECT COUNT(*) FROM U WHERE U.ID <= T.K) > 1", {"2,1"}},
      {"SELECT K, (SELECT MAX(U.ID + T.K) FROM U) FROM T GROUP BY K", {"-,-", "1,9", "2,10"}},
      // The sub-query's own aggregates, over its rows.
      {"SELECT ID, (SELECT MAX(U.ID) FROM U WHERE U.ID < T.V) FROM T", {"1,4", "2,6", "3,-", "4,2"}},
      {"SELECT ID, (SELECT MAX(U.ID + T.V) FROM U) FROM T", {"1,13", "2,15", "3,9", "4,11"}},
      {"SELECT COUNT(*) FROM T WHERE T.V = (SELECT MAX(T.V) FROM U)", {"4"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    Lines rows = Query(c.Query);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows);
  }
}

// DISTINCT walked over index keys writes its rows ascending with NULLs
// first (forwards over an ascending index, backwards over a descending one
// with NULLs last): an ORDER BY of leading key columns in that order needs
// no sort; one of every key column descending with NULLs last is met by
// the walk the other way; any other order is sorted after the walk; the
// rows are those of the same query over the rows without index, in order.
TEST_F(SqlAggregatePaths, DistinctKeysInTheOrderByOrderAreNotSortedAgain) {
  MakeTables(23, 300, {{"A", "K, V"}, {"D", "K DESC NULLS LAST, V DESC NULLS LAST"}, {"S", "S, K"}});
  struct TCase {
    const char* Query;
    bool Sorted;  // after the walk
  };
  const TCase cases[] = {
      {"SELECT DISTINCT K FROM @ ORDER BY K", false},
      {"SELECT DISTINCT K FROM @ ORDER BY 1", false},
      {"SELECT DISTINCT K, V FROM @ ORDER BY K", false},
      {"SELECT DISTINCT K, V FROM @ ORDER BY K, V", false},
      {"SELECT DISTINCT TOP 4 K, V FROM @ ORDER BY K, V", false},
      {"SELECT DISTINCT K FROM @ ORDER BY K DESC", true},
      {"SELECT DISTINCT K FROM @ ORDER BY K NULLS LAST", true},
      {"SELECT DISTINCT K, V FROM @ ORDER BY V", true},
      {"SELECT DISTINCT K, V FROM @ ORDER BY K, V DESC", true},
      {"SELECT DISTINCT K FROM @ ORDER BY K DESC NULLS LAST", false},
      {"SELECT DISTINCT K FROM @ ORDER BY 1 DESC NULLS LAST", false},
      {"SELECT DISTINCT TOP 3 K FROM @ ORDER BY K DESC NULLS LAST", false},
      {"SELECT DISTINCT K, V FROM @ ORDER BY K DESC NULLS LAST, V DESC NULLS LAST", false},
      {"SELECT DISTINCT TOP 5 K, V FROM @ ORDER BY K DESC NULLS LAST, V DESC NULLS LAST", false},
      {"SELECT ID FROM @ WHERE EXISTS (SELECT DISTINCT K FROM @ ORDER BY K DESC NULLS LAST) AND ID < 3", false},
      // A prefix of the key read backwards would order the rest descending
      // too, where the sort keeps them ascending.
      {"SELECT DISTINCT K, V FROM @ ORDER BY K DESC NULLS LAST", true},
      {"SELECT DISTINCT K, V FROM @ ORDER BY K DESC NULLS LAST, V", true},
      {"SELECT DISTINCT K, V FROM @ ORDER BY K DESC NULLS LAST, V DESC", true},
  };
  const std::string warning = "*** WARNING - no fitting index for row ordering found! ***";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    auto run = [&](const std::string& table, Lines& log) {
      std::string query = c.Query;
      for (size_t at; (at = query.find('@')) != std::string::npos;) query.replace(at, 1, table);
      sqltext::TRun r = Run("#L+ " + query);
      EXPECT_EQ(r.Code, 0) << r.Error;
      log = r.Log;
      return sqltext::Rows(r.Cursor);
    };
    Lines log;
    const Lines model = run("P", log);
    EXPECT_FALSE(model.empty());
    for (const char* t : {"A", "D"}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(run(t, log), model);
      EXPECT_TRUE(Has(log, "Using index \""));
      EXPECT_EQ(Has(log, warning), c.Sorted);
    }
  }
  // Text keys are sorted after the walk as before.
  Lines log;
  sqltext::TRun r = Run("#L+ SELECT DISTINCT S FROM S ORDER BY S");
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_EQ(sqltext::Rows(r.Cursor), Query("SELECT DISTINCT S FROM P ORDER BY S"));
  EXPECT_TRUE(Has(r.Log, "Using index \"X3\" to iterate."));
  EXPECT_TRUE(Has(r.Log, warning));
}

}  // namespace
