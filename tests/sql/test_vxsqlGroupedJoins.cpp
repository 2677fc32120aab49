// Tests of vxsqlTableExpPaths' grouping of joined rows through SQL text:
// the rows of a join go into the grouping table as they come and the table
// is ordered once by its GROUP BY columns (log line "Ordering grouping
// table by the GROUP BY columns"), answering what the grouping of one
// table holding the same rows answers (whose grouping table keeps itself
// in order as the rows go in); a GROUP BY column that cannot be ordered.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxsqlTableExp.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

const char* const GroupOrderLine = "Ordering grouping table by the GROUP BY columns";

class SqlGroupedJoins : public SqlTextFixture {
 protected:
  // A (ID, K, S, N) and B (ID, G, T, V) with NULLs, duplicates and texts
  // that differ in case only; J holds the rows of A JOIN B ON A.K = B.ID
  // under the names the grouped queries give them.
  void MakeTables(uint32_t seed) {
    const char* texts[] = {"'ab'", "'AB'", "'Ab'", "'b'", "''", "NULL"};
    std::mt19937 g(seed);
    auto number = [&](uint32_t range) {
      const uint32_t v = g() % (range + 1);
      return v == range ? std::string("NULL") : std::to_string(v);
    };
    std::string a, b;
    for (int i = 1; i <= 300; ++i)
      a += std::string(a.empty() ? "" : ", ") + "(" + std::to_string(i) + ", " + number(40) + ", " + texts[g() % 6] +
           ", " + number(7) + ")";
    for (int i = 0; i < 40; ++i)
      b += std::string(b.empty() ? "" : ", ") + "(" + std::to_string(i) + ", " + number(5) + ", " + texts[g() % 6] +
           ", " + number(100) + ")";
    Exec("CREATE TABLE A (ID INTEGER, K INTEGER, S VARCHAR(8), N INTEGER)");
    Exec("CREATE TABLE B (ID INTEGER, G INTEGER, T VARCHAR(8), V INTEGER)");
    Exec("INSERT INTO A VALUES " + a);
    Exec("INSERT INTO B VALUES " + b);
    Exec("CREATE UNIQUE INDEX BID ON B (ID)");
    Exec("CREATE TABLE J (AID INTEGER, K INTEGER, S VARCHAR(8), N INTEGER, G INTEGER, T VARCHAR(8), V INTEGER)");
    Exec("INSERT INTO J SELECT A.ID, A.K, A.S, A.N, B.G, B.T, B.V FROM A, B WHERE A.K = B.ID");
  }
  // The query's rows (sorted unless it orders them) and its log.
  Lines Answer(const std::string& query, bool ordered, Lines& log) {
    sqltext::TRun r = Run("#L+ #V+ " + query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    Lines rows = sqltext::Rows(r.Cursor);
    if (!ordered) std::sort(rows.begin(), rows.end());
    log = r.Log;
    return rows;
  }
  static bool Has(const Lines& log, const std::string& line) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
  }
};

// Each grouped join (its GROUP BY columns: integers, which the grouping
// holds in memory, texts, which it does not, a mix; with HAVING, ORDER BY
// and TOP) orders its grouping table once and answers what the same
// grouping over J answers, whose grouping table is kept in order as it is
// filled; over several random fillings and with the memory for groups
// cut to nothing (every row through the grouping table).
TEST_F(SqlGroupedJoins, JoinedRowsAreGroupedAsOneTableOfThemIs) {
  struct TCase {
    const char* Join;
    const char* Table;
    bool Ordered;
  };
  const TCase cases[] = {
      {"SELECT B.G, COUNT(*), SUM(A.N) FROM A, B WHERE A.K = B.ID GROUP BY B.G",
       "SELECT G, COUNT(*), SUM(N) FROM J GROUP BY G", false},
      {"SELECT A.S, MIN(B.V), MAX(A.ID), COUNT(B.T) FROM A, B WHERE A.K = B.ID GROUP BY A.S",
       "SELECT S, MIN(V), MAX(AID), COUNT(T) FROM J GROUP BY S", false},
      {"SELECT B.T, A.N, AVG(B.V), COUNT(*) FROM A JOIN B ON A.K = B.ID GROUP BY B.T, A.N",
       "SELECT T, N, AVG(V), COUNT(*) FROM J GROUP BY T, N", false},
      {"SELECT A.N, B.G, COUNT(*) FROM A, B WHERE A.K = B.ID AND B.V > 20 GROUP BY A.N, B.G HAVING COUNT(*) > 2",
       "SELECT N, G, COUNT(*) FROM J WHERE V > 20 GROUP BY N, G HAVING COUNT(*) > 2", false},
      {"SELECT B.G, A.S, SUM(A.ID) FROM A, B WHERE A.K = B.ID GROUP BY A.S, B.G ORDER BY 3 DESC, 1, 2",
       "SELECT G, S, SUM(AID) FROM J GROUP BY S, G ORDER BY 3 DESC, 1, 2", true},
      {"SELECT TOP 3 A.N, COUNT(*) FROM A, B WHERE A.K = B.ID GROUP BY A.N ORDER BY 2 DESC, 1",
       "SELECT TOP 3 N, COUNT(*) FROM J GROUP BY N ORDER BY 2 DESC, 1", true},
  };
  const size_t memory = vxSqlQueryMemoryLimit;
  for (const uint32_t seed : {3u, 17u}) {
    MakeTables(seed);
    for (const size_t limit : {memory, size_t{0}}) {
      vxSqlQueryMemoryLimit = limit;
      for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Join) + " seed " + std::to_string(seed) + " limit " + std::to_string(limit));
        Lines joinLog, tableLog;
        const Lines joined = Answer(c.Join, c.Ordered, joinLog);
        EXPECT_EQ(joined, Answer(c.Table, c.Ordered, tableLog));
        EXPECT_FALSE(joined.empty());
        EXPECT_TRUE(Has(joinLog, GroupOrderLine));
        EXPECT_FALSE(Has(tableLog, GroupOrderLine));
      }
    }
    vxSqlQueryMemoryLimit = memory;
    for (const char* t : {"A", "B", "J"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// A large object among the GROUP BY columns refuses the query with 12289
// and its message, grouped over a join and over one table alike; nothing
// of the refused query stays behind (the next one runs).
TEST_F(SqlGroupedJoins, LargeObjectGroupColumnIsRefused) {
  Exec("CREATE TABLE X (ID INTEGER, M CLOB)");
  Exec("CREATE TABLE Y (ID INTEGER, W INTEGER)");
  Exec("INSERT INTO X VALUES (1, 'a'), (2, 'b')");
  Exec("INSERT INTO Y VALUES (1, 5), (2, 6)");
  for (const char* query : {"SELECT X.M, COUNT(*) FROM X, Y WHERE X.ID = Y.ID GROUP BY X.M",
                            "SELECT Y.W, COUNT(*) FROM X, Y WHERE X.ID = Y.ID GROUP BY Y.W, X.M",
                            "SELECT M, COUNT(*) FROM X GROUP BY M"}) {
    SCOPED_TRACE(query);
    sqltext::TRun r = Run(query);
    EXPECT_EQ(r.Code, 12289);
    EXPECT_NE(r.Error.find("Not all columns specified in GROUP BY clause are sortable"), std::string::npos) << r.Error;
  }
  Lines log;
  EXPECT_EQ(Answer("SELECT Y.W, COUNT(*) FROM X, Y WHERE X.ID = Y.ID GROUP BY Y.W", false, log),
            (Lines{"5,1", "6,1"}));
}

}  // namespace
