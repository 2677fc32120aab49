// Tests of the aggregate paths of vxsqlTableExpPaths through SQL text and
// their log: the grouped query's steps (counting groups walked over index
// keys, else a sorted intermediate grouped after it is built) with the
// number of groups HAVING lets through, and MIN or MAX of one column read
// through an index in the order that puts the extreme first, which a
// filtering index (NULLS ONLY) never gives, against the same queries over
// the same rows without index; an aggregate of a sub-query over the
// enclosing query's columns alone, fed by that query; GROUP BY over one
// table read in group order through an index that delivers it, against
// the same queries over the rows without index, texts grouped by their
// characters whatever the column's collation; the aggregate-only query
// whose select list holds more than aggregates, through its intermediate,
// against the one-pass path, and the result fields of both.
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
  // The rows of `query` in their order (the log as Answer gives it).
  Lines Ordered(std::string query, const std::string& table, Lines& log) {
    for (size_t at; (at = query.find('@')) != std::string::npos;) query.replace(at, 1, table);
    sqltext::TRun r = Run("#L+ #V+ " + query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    log.clear();
    for (const std::string& l : r.Log) log.push_back(l.substr(std::min(l.find_first_not_of(' '), l.size())));
    return sqltext::Rows(r.Cursor);
  }
  // Each result field's type and units, "type/units".
  std::vector<std::string> FieldTypes(const std::string& query) {
    sqltext::TRun r = Run(query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    std::vector<std::string> out;
    if (!r.Cursor) return out;
    TvxFieldsDescriptor* fields = r.Cursor->GetDataDictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields->Count(); ++i)
      out.push_back(std::to_string(fields->GetField(i)->GetFieldType()) + "/" +
                    std::to_string(fields->GetField(i)->GetUnits()));
    return out;
  }
  void DropTables(const std::vector<std::string>& names) {
    for (const std::string& t : names) Exec("DROP TABLE " + t);
  }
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

// GROUP BY over one table asks the row builder for the grouping order: an
// index whose leading keys are the grouping columns in GROUP BY order,
// ascending with NULLs first (or descending with NULLs last, read
// backwards), a text keyed by its characters, unfiltered and without an IN
// list in its key relation, delivers the rows group by group, and they are
// grouped as they come (verbose "Groups built as the rows come, in group
// order"); with any other index the rows go through the intermediate. Over
// random fillings and an empty table, every query answers exactly what it
// answers over the same rows without index, in the same order: WHERE on
// the grouping column (the key range keeps the order) or on another one,
// HAVING, DISTINCT aggregates and DISTINCT groups, a correlated sub-query
// reading the group's value, ORDER BY and TOP after the groups.
TEST_F(SqlAggregatePaths, GroupsComeInIndexOrderWhereAnIndexDeliversIt) {
  const std::vector<std::pair<std::string, std::string>> indices = {
      {"I", "K"}, {"D", "K DESC NULLS LAST"}, {"E", "K DESC"}, {"M", "K, V"},
      {"W", "V, K"}, {"S", "S"}, {"C", "S IGNORE CASE"}};
  const std::string tables = "IDEMWSC";
  struct TCase {
    const char* Query;
    const char* Streams;  // the tables whose index delivers the groups
  };
  const TCase cases[] = {
      {"SELECT K, SUM(V) FROM @ GROUP BY K", "IDM"},
      {"SELECT K, COUNT(*), SUM(V), MIN(S), MAX(ID), AVG(V), COUNT(S) FROM @ GROUP BY K", "IDM"},
      {"SELECT SUM(V), K FROM @ GROUP BY K", "IDM"},
      {"SELECT @.K, SUM(@.V) FROM @ GROUP BY @.K", "IDM"},
      {"SELECT K, SUM(V) FROM @ WHERE K > 3 GROUP BY K", "IDM"},
      {"SELECT K, SUM(V) FROM @ WHERE K BETWEEN 2 AND 5 OR K IS NULL GROUP BY K", ""},
      {"SELECT K, SUM(V) FROM @ WHERE V > 10 GROUP BY K", "IDM"},
      {"SELECT K, SUM(V) FROM @ WHERE K IN (1, 3, 5) GROUP BY K", ""},
      {"SELECT K, COUNT(DISTINCT V), SUM(DISTINCT V), AVG(DISTINCT V) FROM @ GROUP BY K", "IDM"},
      {"SELECT K, SUM(V) FROM @ GROUP BY K HAVING SUM(V) > 100", "IDM"},
      {"SELECT K, SUM(V) FROM @ GROUP BY K HAVING MAX(S) = 'ab' OR K IS NULL", "IDM"},
      {"SELECT K, V, COUNT(*), SUM(ID) FROM @ GROUP BY K, V", "M"},
      {"SELECT V, K, SUM(ID) FROM @ GROUP BY V, K", "W"},
      {"SELECT S, COUNT(*), SUM(V) FROM @ GROUP BY S", "S"},
      {"SELECT DISTINCT SUM(V) FROM @ GROUP BY K", "IDM"},
      {"SELECT K, (SELECT COUNT(*) FROM P Q WHERE Q.K = @.K) FROM @ GROUP BY K", "IDM"},
      {"SELECT K, SUM(V) FROM @ GROUP BY K ORDER BY 2 DESC, 1", "IDM"},
      {"SELECT TOP 3 K, SUM(V) FROM @ GROUP BY K ORDER BY 2 DESC, 1", "IDM"},
      {"SELECT K, SUM(V) FROM @ WHERE ID < 0 GROUP BY K", ""},
  };
  const std::string streams = "Groups built as the rows come, in group order";
  for (const auto& [seed, rows] : {std::pair{5u, 300}, std::pair{6u, 40}, std::pair{7u, 0}}) {
    MakeTables(seed, rows, indices);
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Query) + " seed " + std::to_string(seed));
      Lines log;
      const Lines model = Ordered(c.Query, "P", log);
      EXPECT_FALSE(Has(log, streams));
      const int64_t groups = NumberAfter(log, "Groups written:");
      for (const char t : tables) {
        SCOPED_TRACE(std::string("over ") + t);
        EXPECT_EQ(Ordered(c.Query, std::string(1, t), log), model);
        const bool expected = rows > 0 && std::string(c.Streams).find(t) != std::string::npos;
        EXPECT_EQ(Has(log, streams), expected);
        if (expected) {
          EXPECT_TRUE(Has(log, "Match! :") || Has(log, "Reverse match! :") ||
                      Has(log, "Output will already be sorted correctly"));
        }
        EXPECT_EQ(NumberAfter(log, "Groups written:"), groups);
      }
    }
    DropTables({"P", "I", "D", "E", "M", "W", "S", "C"});
  }
}

// The groups are told apart by their texts' characters, whatever the
// column's collation: texts that a locale ignoring symbols finds equal
// ('a', 'a-') are two groups, each whole, through the intermediate of one
// table and of a join alike. An index under that collation or one that
// ignores case would mix the groups' rows and does not give the grouping
// order; an index of the characters does.
TEST_F(SqlAggregatePaths, TextGroupsAreTheirCharactersWhateverTheCollation) {
  const std::string rows =
      "(1, 'a-', 'a', 1), (2, 'a', 'A', 2), (3, 'a-', 'a', 4), (4, 'a', 'b', 8), (5, 'a-', 'A', 16), "
      "(6, 'a', 'a', 32), (7, NULL, NULL, 64), (8, 'a-', 'A', 128)";
  for (const char* t : {"L", "LS", "LC", "LB"}) {
    Exec(std::string("CREATE TABLE ") + t + " (ID INTEGER, S NVARCHAR(12) LOCALE 1033 IGNORE SYMBOLS, C VARCHAR(8), V INTEGER)");
    Exec(std::string("INSERT INTO ") + t + " VALUES " + rows);
  }
  Exec("CREATE INDEX LSX ON LS (S)");
  Exec("CREATE INDEX LSY ON LS (C, S)");
  Exec("CREATE INDEX LCX ON LC (C IGNORE CASE)");
  Exec("CREATE INDEX LBX ON LB (C)");
  Exec("CREATE TABLE U (ID INTEGER)");
  Exec("INSERT INTO U VALUES (1), (2), (3), (4), (5), (6), (7), (8)");
  struct TCase {
    const char* Query;
    Lines Rows;
    const char* Streams;
  };
  const TCase cases[] = {
      {"SELECT S, COUNT(*), SUM(V) FROM @ GROUP BY S", {"-,1,64", "a,3,42", "a-,4,149"}, ""},
      {"SELECT C, S, SUM(V) FROM @ GROUP BY C, S", {"-,-,64", "A,a,2", "A,a-,144", "a,a,32", "a,a-,5", "b,a,8"}, ""},
      {"SELECT C, COUNT(*), SUM(V) FROM @ GROUP BY C", {"-,1,64", "A,3,146", "a,3,37", "b,1,8"}, "SB"},
      {"SELECT L.S, COUNT(*) FROM @ L, U WHERE L.ID = U.ID GROUP BY L.S", {"-,1", "a,3", "a-,4"}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    for (const char* t : {"L", "LS", "LC", "LB"}) {
      SCOPED_TRACE(t);
      Lines log;
      Lines got = Ordered(c.Query, t, log);
      EXPECT_EQ(got, c.Rows);
      const std::string letter = std::string(t).substr(1);
      EXPECT_EQ(Has(log, "Groups built as the rows come, in group order"),
                !letter.empty() && std::string(c.Streams).find(letter) != std::string::npos);
    }
  }
}

// The aggregate-only query's result fields: a select list of aggregates
// alone takes each column's type and size, a DECIMAL 20 less its decimals
// digits, and an integer column its aggregate's: COUNT a LARGEINT without
// units of its own (its 20 digits), SUM and AVG 8 units, MIN and MAX the
// column's own; an aggregate that is not the column's leaves the column
// as it is. A select list with more (a literal, an aggregate in an
// expression) goes through the aggregate intermediate, whose integer
// columns are LARGEINT with the expression's size. The values are the
// same either way.
TEST_F(SqlAggregatePaths, AggregateOnlyResultFieldsAreTypedByTheirPath) {
  Exec("CREATE TABLE G (ID INTEGER, V INTEGER, F FLOAT, D DECIMAL(6,2), S VARCHAR(8))");
  Exec("INSERT INTO G VALUES (1, 5, 1.5, 10.25, 'b'), (2, 7, 0.5, 20.5, 'a'), (3, NULL, NULL, NULL, NULL)");
  struct TCase {
    const char* Query;
    std::vector<std::string> Types;  // type/units per result field
    Lines Rows;
  };
  const TCase cases[] = {
      {"SELECT COUNT(*) FROM G", {"9/8"}, {"3"}},
      {"SELECT COUNT(*) FROM G WHERE ID > 0", {"9/20"}, {"3"}},
      {"SELECT SUM(V) FROM G", {"9/8"}, {"12"}},
      {"SELECT SUM(V), AVG(V), MIN(V), MAX(S), COUNT(S) FROM G", {"9/8", "8/8", "8/10", "24/8", "9/8"},
       {"12,6,5,b,2"}},
      {"SELECT SUM(D), MAX(F) FROM G", {"28/18", "11/0"}, {"30.75,1.5"}},
      {"SELECT SUM(V) + COUNT(*), MAX(F) FROM G", {"9/8", "11/0"}, {"15,1.5"}},
      {"SELECT COUNT(*), 1 FROM G", {"9/20", "9/20"}, {"3,1"}},
      {"SELECT COUNT(*), SUM(V), 1, 'x' FROM G", {"9/20", "9/10", "9/20", "24/1"}, {"3,12,1,x"}},
      {"SELECT MAX(V) + 1, SUM(D) * 2 FROM G", {"9/10", "28/18"}, {"8,61.5"}},
      {"SELECT COUNT(*), 1 FROM G HAVING COUNT(*) > 5", {"9/20", "9/20"}, {}},
      {"SELECT COUNT(*), 1 FROM G HAVING COUNT(*) > 2", {"9/20", "9/20"}, {"3,1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(FieldTypes(c.Query), c.Types);
    EXPECT_EQ(Query(c.Query), c.Rows);
  }
  // A plain column in HAVING has no value without groups.
  for (const char* q : {"SELECT COUNT(*) FROM G HAVING V > 1", "SELECT COUNT(*), 1 FROM G HAVING MAX(V) > 1 AND ID > 0"})
    EXPECT_NE(Fails(q).find("The column reference \"" + std::string(q[25] == 'V' ? "V" : "ID") +
                            "\" must either appear in the grouping list or in an aggregate expression"),
              std::string::npos)
        << q;
}

// The aggregate-only query whose select list holds more than aggregates
// (literals beside them, an aggregate in an expression) answers for its
// aggregates what the one-pass path answers for them alone: random
// aggregate lists (DISTINCT ones too) over random rows, with filters
// (none, a key range, another column, no row) and HAVING, over the rows
// without index and with indices; MIN or MAX of one column in an
// expression still ends the read at the first value through an index.
TEST_F(SqlAggregatePaths, AggregatesThroughTheIntermediateAnswerAsTheOnePass) {
  MakeTables(13, 250, {{"A", "K"}, {"D", "K DESC NULLS LAST"}, {"B", "V, K"}});
  const char* pool[] = {"COUNT(*)", "COUNT(K)", "COUNT(DISTINCT K)", "SUM(V)", "SUM(DISTINCT V)", "AVG(V)",
                        "MIN(S)", "MAX(K)", "MIN(ID)", "MAX(V)", "COUNT(DISTINCT S)", "AVG(DISTINCT K)"};
  const char* filters[] = {"", " WHERE K > 4", " WHERE V < 10", " WHERE ID < 0", " WHERE K IS NULL OR S = 'a'"};
  const char* havings[] = {"", " HAVING COUNT(*) > 20", " HAVING MAX(K) < 100"};
  std::mt19937 g(17);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> picked;
    for (uint32_t n = 1 + g() % 4; picked.size() < n;) picked.push_back(pool[g() % std::size(pool)]);
    const std::string where = filters[g() % std::size(filters)], having = havings[g() % std::size(havings)];
    std::string alone, mixed = "7";
    for (const std::string& a : picked) {
      alone += (alone.empty() ? "" : ", ") + a;
      mixed += ", " + a + ", 'x'";
    }
    const std::string tail = " FROM @" + where + having;
    SCOPED_TRACE(mixed + tail);
    const Lines model = Answer("SELECT " + alone + tail, "P");
    for (const char* t : {"P", "A", "D", "B"}) {
      Lines rows = Answer("SELECT " + mixed + tail, t);
      ASSERT_EQ(rows.size(), model.size()) << t;
      if (model.empty()) continue;
      // "7,a1,x,a2,x" against "a1,a2".
      std::string expected = "7";
      size_t from = 0;
      for (size_t i = 0; i < picked.size(); ++i) {
        const size_t comma = model[0].find(',', from);
        expected += "," + model[0].substr(from, comma == std::string::npos ? std::string::npos : comma - from) + ",x";
        from = comma == std::string::npos ? model[0].size() : comma + 1;
      }
      EXPECT_EQ(rows[0], expected) << t;
    }
  }
  // The extreme of one column in an expression: one row read where no NULL
  // comes before it in the index's order.
  for (const char* q : {"SELECT MAX(K) + 1 FROM @", "SELECT 1, MIN(V) FROM @ WHERE K > 3"}) {
    SCOPED_TRACE(q);
    Lines log;
    Answer(q, q[7] == 'M' ? "A" : "B", &log);
    EXPECT_TRUE(Has(log, "Reverse match! :") || Has(log, "Match! :") ||
                Has(log, "Output will already be sorted correctly"));
    EXPECT_LT(NumberAfter(log, "Rows read:"), 10);
  }
}

}  // namespace
