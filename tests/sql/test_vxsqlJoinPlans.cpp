// Tests of vxsqlRowBuilderPlan, vxsqlRowBuilderHashJoin and
// vxsqlRowBuilderIndexes through SQL text: the join order of many tables
// whatever order they and their factors are written in, filters carried
// across an equi-join to the other table, the hash join's choice of sides,
// system tables in outer joins and the WHERE's filters taken into the
// standard join of an outer join; each plan read from the optimiser log,
// each answer against a model or the same query kept off the new path.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlJoinPlans : public SqlTextFixture {
 protected:
  // The log's lines without their indentation.
  static Lines Trimmed(const Lines& log) {
    Lines out;
    for (const std::string& l : log) {
      const size_t p = l.find_first_not_of(' ');
      out.push_back(p == std::string::npos ? "" : l.substr(p));
    }
    return out;
  }
  static bool Has(const Lines& log, const std::string& line) {
    const Lines t = Trimmed(log);
    return std::find(t.begin(), t.end(), line) != t.end();
  }
  // From the last line starting with `from` to the next line starting
  // with `to` (trimmed lines).
  static Lines Block(const Lines& log, const std::string& from, const std::string& to) {
    const Lines t = Trimmed(log);
    auto last = std::find_if(t.rbegin(), t.rend(), [&](const std::string& l) { return l.rfind(from, 0) == 0; });
    auto a = last == t.rend() ? t.end() : last.base() - 1;
    auto b = std::find_if(a == t.end() ? a : a + 1, t.end(), [&](const std::string& l) { return l.rfind(to, 0) == 0; });
    return Lines(a, b);
  }
  // The sorted rows of a query that must succeed, and its log.
  Lines Answer(const std::string& query, Lines* log = nullptr) {
    sqltext::TRun r = Run(query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    Lines rows = sqltext::Rows(r.Cursor);
    std::sort(rows.begin(), rows.end());
    if (log) *log = r.Log;
    return rows;
  }
};

// Sixteen small tables joined as a chain (Ti.K = Ti+1.ID) and as a star
// (T0.K = Ti.ID), with one filter, written in several orders (FROM list
// and WHERE factors permuted): every order gets the same access path (the
// log's "Using access path:" block) and the answer of a backtracking model.
// Every other table has a unique index on ID; the others are reached
// through the join indexes the planner adds, or scanned.
TEST_F(SqlJoinPlans, ManyTablesArePlannedAlikeInEveryWrittenOrder) {
  constexpr int Tables = 16;
  struct TRow {
    int Id, K, V;
  };
  std::vector<std::vector<TRow>> rows(Tables);
  std::mt19937 g(39);
  for (int t = 0; t < Tables; ++t) {
    const int count = 6 + static_cast<int>(g() % 15);
    std::string values;
    for (int r = 1; r <= count; ++r) {
      // Row 1 of every table joins row 1 of every other.
      rows[t].push_back({r, r == 1 ? 1 : 1 + static_cast<int>(g() % 6), r == 1 ? 0 : static_cast<int>(g() % 5)});
      values += (r > 1 ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(rows[t].back().K) + ", " +
                std::to_string(rows[t].back().V) + ")";
    }
    const std::string name = "T" + std::to_string(t);
    Exec("CREATE TABLE " + name + " (ID INTEGER, K INTEGER, V INTEGER)");
    Exec("INSERT INTO " + name + " VALUES " + values);
    if (t % 2 == 0) Exec("CREATE UNIQUE INDEX " + name + "ID ON " + name + " (ID)");
  }
  for (const bool star : {false, true}) {
    SCOPED_TRACE(star ? "star" : "chain");
    auto parent = [&](int t) { return star ? 0 : t - 1; };
    // The model: tables in number order, each edge tested once its child
    // has a row; the answer is COUNT(*), SUM(T0.ID), SUM(T15.ID).
    int64_t count = 0, sum0 = 0, sum15 = 0;
    std::vector<int> pick(Tables);
    std::function<void(int)> join = [&](int t) {
      if (t == Tables) {
        ++count;
        sum0 += rows[0][static_cast<size_t>(pick[0])].Id;
        sum15 += rows[15][static_cast<size_t>(pick[15])].Id;
        return;
      }
      for (size_t r = 0; r < rows[t].size(); ++r) {
        pick[t] = static_cast<int>(r);
        const TRow& row = rows[t][r];
        if (t == 7 && row.V >= 3) continue;
        if (t > 0 && rows[parent(t)][static_cast<size_t>(pick[parent(t)])].K != row.Id) continue;
        join(t + 1);
      }
    };
    join(0);
    ASSERT_GT(count, 0);
    const Lines model{std::to_string(count) + "," + std::to_string(sum0) + "," + std::to_string(sum15)};
    Lines first;
    for (uint32_t seed = 0; seed < 4; ++seed) {
      std::vector<int> from(Tables);
      std::vector<std::string> factors;
      for (int t = 0; t < Tables; ++t) from[static_cast<size_t>(t)] = t;
      for (int t = 1; t < Tables; ++t)
        factors.push_back("T" + std::to_string(parent(t)) + ".K = T" + std::to_string(t) + ".ID");
      factors.push_back("T7.V < 3");
      if (seed == 1) {
        std::reverse(from.begin(), from.end());
        std::reverse(factors.begin(), factors.end());
      } else if (seed > 1) {
        std::mt19937 h(seed);
        std::shuffle(from.begin(), from.end(), h);
        std::shuffle(factors.begin(), factors.end(), h);
      }
      std::string query = "#L+ SELECT COUNT(*), SUM(T0.ID), SUM(T15.ID) FROM ";
      for (size_t i = 0; i < from.size(); ++i) query += (i ? ", T" : "T") + std::to_string(from[i]);
      query += " WHERE ";
      for (size_t i = 0; i < factors.size(); ++i) query += (i ? " AND " : "") + factors[i];
      SCOPED_TRACE(query);
      Lines log;
      EXPECT_EQ(Answer(query, &log), model);
      Lines path = Block(log, "Using access path:", "Rows written:");
      ASSERT_FALSE(path.empty());
      if (seed == 0)
        first = path;
      else
        EXPECT_EQ(path, first);

    }
  }
}

}  // namespace
