// Tests of vxsqlRowBuilderPlan, vxsqlRowBuilderHashJoin and
// vxsqlRowBuilderIndexes through SQL text: the join order of many tables
// whatever order they and their factors are written in, filters carried
// across an equi-join to the other table, the hash join's choice of sides,
// system tables in outer joins and the WHERE's filters taken into the
// standard join of an outer join, the reasons the hash and merge joins
// give for stepping aside and a hash join whose build outgrows its pools;
// each plan read from the optimiser log,
// each answer against a model or the same query kept off the new path.
#include <algorithm>
#include <optional>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sql_text_util.h"
#include "vxosNls.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlRowBuilder.h"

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
  // A query, lines its verbose log holds in this order (a line ending in
  // '*' matched by its start) and a line it does not hold (or none).
  struct TLogCase {
    const char* Query;
    Lines Expected;
    const char* Absent;
  };
  // Each case's query answers the rows of the unoptimised build (#I-), and
  // its verbose log holds what the case says.
  void ExpectLogs(const std::vector<TLogCase>& cases) {
    for (const TLogCase& c : cases) {
      SCOPED_TRACE(c.Query);
      Lines log;
      EXPECT_EQ(Answer(std::string("#L+ #V+ ") + c.Query, &log), Answer(std::string("#I- ") + c.Query));
      const Lines t = Trimmed(log);
      auto at = t.begin();
      for (const std::string& line : c.Expected) {
        const bool prefix = !line.empty() && line.back() == '*';
        const std::string want = prefix ? line.substr(0, line.size() - 1) : line;
        at = std::find_if(at, t.end(),
                          [&](const std::string& l) { return prefix ? l.rfind(want, 0) == 0 : l == want; });
        ASSERT_NE(at, t.end()) << line;
      }
      if (c.Absent) {
        EXPECT_FALSE(Has(log, c.Absent)) << c.Absent;
      }
    }
  }
  // The text with each '#' replaced by `with`.
  static std::string Marked(std::string text, const std::string& with) {
    for (size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, with);
    return text;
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

// Random inner joins of three to five small tables whose columns hold
// NULLs, under comparisons of two columns (with cycles and chains of
// equalities, so that the condition's simplification adds implied ones and
// the row ranges leave out those the others imply), of a column with a
// constant, "<>" and IS NULL, some tables indexed on a column: every
// answer is the model's (the cross product filtered factor by factor, a
// NULL comparison failing), planned and through the plain nested loop.
TEST_F(SqlJoinPlans, RandomJoinsWithNullsAnswerAsAModel) {
  constexpr int MaxTables = 5;
  constexpr int Null = -1;
  struct TRow {
    int Id;
    int Col[2];  // A, B; Null for NULL
  };
  std::mt19937 g(3939);
  std::vector<std::vector<TRow>> rows(MaxTables);
  for (int t = 0; t < MaxTables; ++t) {
    const std::string name = "R" + std::to_string(t);
    Exec("CREATE TABLE " + name + " (ID INTEGER, A INTEGER, B INTEGER)");
    const int count = 3 + static_cast<int>(g() % 5);
    std::string values;
    for (int r = 1; r <= count; ++r) {
      TRow row{r, {g() % 5 == 0 ? Null : static_cast<int>(g() % 4), g() % 5 == 0 ? Null : static_cast<int>(g() % 4)}};
      rows[static_cast<size_t>(t)].push_back(row);
      auto text = [](int v) { return v == Null ? std::string("NULL") : std::to_string(v); };
      values += (r > 1 ? ", (" : "(") + std::to_string(r) + ", " + text(row.Col[0]) + ", " + text(row.Col[1]) + ")";
    }
    Exec("INSERT INTO " + name + " VALUES " + values);
    if (t % 2 == 0) Exec("CREATE INDEX " + name + "A ON " + name + " (A)");
    if (t == 1) Exec("CREATE INDEX " + name + "B ON " + name + " (B)");
  }
  // A factor: kind 0 column = column, 1 column <> column, 2 column op
  // constant, 3 column IS NULL.
  struct TFactor {
    int Kind, T1, C1, T2, C2, Op, Value;
  };
  const char* ops[] = {"=", "<", "<=", ">", ">="};
  auto compare = [](int op, int a, int b) {
    switch (op) {
      case 0: return a == b;
      case 1: return a < b;
      case 2: return a <= b;
      case 3: return a > b;
      default: return a >= b;
    }
  };
  for (int round = 0; round < 120; ++round) {
    const int tables = 3 + static_cast<int>(g() % 3);
    std::vector<TFactor> factors;
    auto column = [&](int t, int c) { return "R" + std::to_string(t) + "." + (c == 0 ? "A" : "B"); };
    // A chain of equalities over every table, often closed into a cycle.
    for (int t = 1; t < tables; ++t)
      factors.push_back({0, static_cast<int>(g() % t), static_cast<int>(g() % 2), t, static_cast<int>(g() % 2), 0, 0});
    const int extra = static_cast<int>(g() % 5);
    for (int i = 0; i < extra; ++i) {
      const int kind = static_cast<int>(g() % 6);
      const int t1 = static_cast<int>(g() % tables), t2 = static_cast<int>(g() % tables);
      const int c1 = static_cast<int>(g() % 2), c2 = static_cast<int>(g() % 2);
      if (kind <= 1)
        factors.push_back({0, t1, c1, t2, c2, 0, 0});
      else if (kind == 2)
        factors.push_back({1, t1, c1, t2, c2, 0, 0});
      else if (kind <= 4)
        factors.push_back({2, t1, c1, 0, 0, static_cast<int>(g() % 5), static_cast<int>(g() % 4)});
      else
        factors.push_back({3, t1, c1, 0, 0, 0, 0});
    }
    std::shuffle(factors.begin(), factors.end(), g);
    std::string query = "SELECT ";
    for (int t = 0; t < tables; ++t) query += (t ? ", R" : "R") + std::to_string(t) + ".ID";
    query += " FROM ";
    std::vector<int> from(static_cast<size_t>(tables));
    for (int t = 0; t < tables; ++t) from[static_cast<size_t>(t)] = t;
    std::shuffle(from.begin(), from.end(), g);
    for (int t = 0; t < tables; ++t) query += (t ? ", R" : "R") + std::to_string(from[static_cast<size_t>(t)]);
    query += " WHERE ";
    for (size_t i = 0; i < factors.size(); ++i) {
      const TFactor& f = factors[i];
      query += i ? " AND " : "";
      if (f.Kind == 0 || f.Kind == 1)
        query += column(f.T1, f.C1) + (f.Kind == 0 ? " = " : " <> ") + column(f.T2, f.C2);
      else if (f.Kind == 2)
        query += column(f.T1, f.C1) + " " + ops[f.Op] + " " + std::to_string(f.Value);
      else
        query += column(f.T1, f.C1) + " IS NULL";
    }
    SCOPED_TRACE(query);
    // The model.
    Lines model;
    std::vector<size_t> pick(static_cast<size_t>(tables), 0);
    for (;;) {
      auto value = [&](int t, int c) { return rows[static_cast<size_t>(t)][pick[static_cast<size_t>(t)]].Col[c]; };
      bool pass = true;
      for (const TFactor& f : factors) {
        const int a = value(f.T1, f.C1);
        if (f.Kind == 3) {
          pass = a == Null;
        } else {
          const int b = f.Kind == 2 ? f.Value : value(f.T2, f.C2);
          pass = a != Null && b != Null && (f.Kind == 1 ? a != b : compare(f.Kind == 2 ? f.Op : 0, a, b));
        }
        if (!pass) break;
      }
      if (pass) {
        std::string line;
        for (int t = 0; t < tables; ++t)
          line += (t ? "," : "") + std::to_string(rows[static_cast<size_t>(t)][pick[static_cast<size_t>(t)]].Id);
        model.push_back(line);
      }
      int t = 0;
      while (t < tables && ++pick[static_cast<size_t>(t)] == rows[static_cast<size_t>(t)].size())
        pick[static_cast<size_t>(t++)] = 0;
      if (t == tables) break;
    }
    std::sort(model.begin(), model.end());
    EXPECT_EQ(Answer(query), model);
    // The plain nested loop, whose levels test only their own factors of
    // the one term (those outside held theirs).
    EXPECT_EQ(Answer("#I- " + query), model);
  }
}

// The join indexes of numbers and dates get their key tables when a run
// first reads through them, those of texts when they are added; random
// joins of five small tables, two join columns each, of one type per
// round (keys of numbers, dates and texts, NULLs among them), give the
// rows and the whole verbose log (but the elapsed times) that they give
// with every key table made when its index is added.
TEST_F(SqlJoinPlans, JoinIndexesMadeOnFirstUseAnswerAsThoseMadeAtOnce) {
  constexpr int Tables = 5;
  std::mt19937 g(39050);
  const char* types[] = {"INTEGER", "SMALLINT", "BIGINT", "DATE", "VARCHAR(4)"};
  struct TReset {
    ~TReset() { TvxSqlTableProxy::VirtualKeysAtOnce = false; }
  } reset;
  for (int type = 0; type < 5; ++type) {
    SCOPED_TRACE(types[type]);
    auto value = [&](int v) {
      if (v < 0) return std::string("NULL");
      if (type == 3) return "DATE '2020-01-0" + std::to_string(1 + v) + "'";
      if (type == 4) return "'k" + std::to_string(v) + "'";
      return std::to_string(v);
    };
    const std::string prefix = "J" + std::to_string(type) + "_";
    for (int t = 0; t < Tables; ++t) {
      const std::string name = prefix + std::to_string(t);
      Exec("CREATE TABLE " + name + " (ID INTEGER, A " + types[type] + ", B " + types[type] + ")");
      std::string values;
      for (int r = 1, count = 4 + static_cast<int>(g() % 12); r <= count; ++r)
        values += (r > 1 ? ", (" : "(") + std::to_string(r) + ", " + value(g() % 6 == 0 ? -1 : static_cast<int>(g() % 5)) +
                  ", " + value(g() % 6 == 0 ? -1 : static_cast<int>(g() % 5)) + ")";
      Exec("INSERT INTO " + name + " VALUES " + values);
      if (t == 2) Exec("CREATE INDEX " + name + "A ON " + name + " (A)");
    }
    size_t rows = 0, added = 0;
    for (int round = 0; round < 12; ++round) {
      const int tables = 3 + static_cast<int>(g() % 3);
      std::vector<std::string> factors;
      auto column = [&](int t) { return prefix + std::to_string(t) + "." + (g() % 2 ? "A" : "B"); };
      for (int t = 1; t < tables; ++t) factors.push_back(column(static_cast<int>(g() % t)) + " = " + column(t));
      for (int i = static_cast<int>(g() % 3); i > 0; --i)
        factors.push_back(column(static_cast<int>(g() % tables)) + " = " + column(static_cast<int>(g() % tables)));
      if (g() % 2) factors.push_back(column(static_cast<int>(g() % tables)) + " > " + value(1));
      std::shuffle(factors.begin(), factors.end(), g);
      std::string query = "#L+ #V+ SELECT ";
      for (int t = 0; t < tables; ++t) query += (t ? ", " : "") + prefix + std::to_string(t) + ".ID";
      query += " FROM ";
      for (int t = 0; t < tables; ++t) query += (t ? ", " : "") + prefix + std::to_string(t);
      query += " WHERE ";
      for (size_t i = 0; i < factors.size(); ++i) query += (i ? " AND " : "") + factors[i];
      SCOPED_TRACE(query);
      auto withoutTimes = [](Lines log) {
        std::erase_if(log, [](const std::string& l) { return l.find("elapsed:") != std::string::npos ||
                                                              l.find("Elapsed") != std::string::npos; });
        return log;
      };
      Lines laterLog, atOnceLog;
      TvxSqlTableProxy::VirtualKeysAtOnce = false;
      const Lines later = Answer(query, &laterLog);
      TvxSqlTableProxy::VirtualKeysAtOnce = true;
      const Lines atOnce = Answer(query, &atOnceLog);
      TvxSqlTableProxy::VirtualKeysAtOnce = false;
      EXPECT_EQ(later, atOnce);
      EXPECT_EQ(withoutTimes(laterLog), withoutTimes(atOnceLog));
      rows += later.size();
      const Lines trimmed = Trimmed(laterLog);
      added += static_cast<size_t>(std::count_if(trimmed.begin(), trimmed.end(), [](const std::string& l) {
        return l.rfind("Adding index to table", 0) == 0;
      }));
    }
    EXPECT_GT(rows, 0u);
    EXPECT_GT(added, 0u);
  }
}

// The hash join reads its build side, and its probe side where the rows go
// to the default writer or to a handler of declared columns (an aggregate
// list), a leaf of the index at a time: random tables with NULL and
// repeated keys, a CLOB on the probe side in one of them (read through the
// cursor's position, so not by leaves), give through the hash join the
// rows of the plain nested loop (#I-) - plain rows, aggregates, groups, an
// outer join and a filter.
TEST_F(SqlJoinPlans, TheHashJoinAnswersAsTheNestedLoopWhateverItsSidesAreReadBy) {
  std::mt19937 g(4039);
  auto key = [&] { return g() % 7 == 0 ? std::string("NULL") : std::to_string(g() % 25); };
  for (const bool clob : {false, true}) {
    SCOPED_TRACE(clob ? "probe side with a CLOB" : "plain columns");
    const std::string a = clob ? "HA2" : "HA1", b = clob ? "HB2" : "HB1";
    Exec("CREATE TABLE " + a + " (ID INTEGER, K INTEGER, V INTEGER" + (clob ? ", M CLOB" : "") + ")");
    Exec("CREATE TABLE " + b + " (ID INTEGER, K INTEGER, W INTEGER)");
    std::string rows;
    for (int i = 1; i <= 400; ++i)
      rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + key() + ", " + std::to_string(g() % 5) +
              (clob ? ", 'm" + std::to_string(i) + "'" : "") + ")";
    Exec("INSERT INTO " + a + " VALUES " + rows);
    rows.clear();
    for (int i = 1; i <= 40; ++i)
      rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + key() + ", " + std::to_string(g() % 5) + ")";
    Exec("INSERT INTO " + b + " VALUES " + rows);
    // The queries over {A} and {B}.
    const std::vector<std::string> queries = {
        "SELECT {A}.ID, {B}.ID FROM {A}, {B} WHERE {A}.K = {B}.K",
        "SELECT COUNT(*), SUM({A}.V), SUM({B}.W), MIN({A}.ID) FROM {A}, {B} WHERE {A}.K = {B}.K",
        "SELECT {A}.K, COUNT(*), SUM({B}.W) FROM {A}, {B} WHERE {A}.K = {B}.K GROUP BY {A}.K",
        "SELECT {A}.ID, {B}.ID FROM {A} LEFT OUTER JOIN {B} ON {A}.K = {B}.K",
        "SELECT {A}.ID, {B}.ID FROM {A}, {B} WHERE {A}.K = {B}.K AND {A}.V < 3",
        clob ? "SELECT {A}.ID, {A}.M, {B}.ID FROM {A}, {B} WHERE {A}.K = {B}.K"
             : "SELECT {B}.W, {A}.V FROM {B}, {A} WHERE {B}.K = {A}.K"};
    for (std::string q : queries) {
      for (size_t at; (at = q.find("{A}")) != std::string::npos;) q.replace(at, 3, a);
      for (size_t at; (at = q.find("{B}")) != std::string::npos;) q.replace(at, 3, b);
      SCOPED_TRACE(q);
      Lines log;
      const Lines hashed = Answer("#L+ " + q, &log);
      EXPECT_TRUE(Has(log, "Hash join"));
      EXPECT_FALSE(hashed.empty());
      EXPECT_EQ(hashed, Answer("#I- " + q));
    }
  }
}

// The hash join over one integer column on each side reads the probe
// side's value in place: columns of every integer width and sign, NULL
// and repeated keys, inner, left and right joins, rows and aggregates,
// give the model's answer and the plain nested loop's (#I-); a join of
// DOUBLE PRECISION columns (the values' path) too.
TEST_F(SqlJoinPlans, TheHashJoinOverIntegerColumnsAnswersAsTheModel) {
  std::mt19937 g(3939);
  const std::vector<std::pair<std::string, std::string>> types = {
      {"INTEGER", "INTEGER"}, {"SMALLINT", "SMALLINT"}, {"BIGINT", "BIGINT"}, {"BYTE", "BYTE"},
      {"WORD", "WORD"},       {"DOUBLE PRECISION", "DOUBLE PRECISION"}};
  const int values[] = {-70000, -300, -2, 0, 1, 7, 200, 255, 40000, 70000};
  const auto fits = [](const std::string& type, int v) {
    return type == "BYTE"       ? v >= 0 && v <= 255
           : type == "SMALLINT" ? v >= -32768 && v <= 32767
           : type == "WORD"     ? v >= 0 && v <= 65535
                                : true;
  };
  for (const auto& [ta, tb] : types) {
    SCOPED_TRACE(ta + " = " + tb);
    // A: 300 rows, B: 30 rows (the build side); keys from the same few values.
    std::vector<std::optional<int>> a, b;
    const auto fill = [&](const std::string& name, const std::string& type, int count,
                          std::vector<std::optional<int>>& keys) {
      Exec("CREATE TABLE " + name + " (ID INTEGER, K " + type + ", V INTEGER)");
      std::string rows;
      for (int i = 0; i < count; ++i) {
        std::optional<int> k = values[g() % 10];
        if (g() % 6 == 0 || !fits(type, *k)) k.reset();
        keys.push_back(k);
        rows += (i > 0 ? ", (" : "(") + std::to_string(i) + ", " + (k ? std::to_string(*k) : "NULL") + ", " +
                std::to_string(i % 4) + ")";
      }
      Exec("INSERT INTO " + name + " VALUES " + rows);
    };
    fill("HA", ta, 300, a);
    fill("HB", tb, 30, b);
    Lines pairs, left, right;
    size_t count = 0;
    std::vector<bool> bMatched(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      bool matched = false;
      for (size_t j = 0; j < b.size(); ++j)
        if (a[i] && b[j] && *a[i] == *b[j]) {
          pairs.push_back(std::to_string(i) + "," + std::to_string(j));
          matched = true;
          bMatched[j] = true;
          ++count;
        }
      if (!matched) left.push_back(std::to_string(i) + ",-");
    }
    for (size_t j = 0; j < b.size(); ++j)
      if (!bMatched[j]) right.push_back("-," + std::to_string(j));
    left.insert(left.end(), pairs.begin(), pairs.end());
    right.insert(right.end(), pairs.begin(), pairs.end());
    for (Lines* l : {&pairs, &left, &right}) std::sort(l->begin(), l->end());
    const std::vector<std::pair<std::string, const Lines*>> queries = {
        {"SELECT HA.ID, HB.ID FROM HA, HB WHERE HA.K = HB.K", &pairs},
        {"SELECT HA.ID, HB.ID FROM HA LEFT JOIN HB ON HA.K = HB.K", &left},
        {"SELECT HA.ID, HB.ID FROM HA RIGHT JOIN HB ON HA.K = HB.K", &right},
        {"SELECT COUNT(*), SUM(HA.V + HB.V) FROM HA, HB WHERE HB.K = HA.K", nullptr},
    };
    for (const auto& [query, model] : queries) {
      SCOPED_TRACE(query);
      Lines log;
      const Lines rows = Answer("#L+ " + query, &log);
      if (model != nullptr) {
        EXPECT_EQ(rows, *model);
      } else {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].substr(0, rows[0].find(',')), std::to_string(count));
      }
      if (query.find("JOIN") == std::string::npos) {
        EXPECT_TRUE(Has(log, "Hash join"));
      }
      EXPECT_EQ(rows, Answer("#I- " + query));
    }
    Exec("DROP TABLE HA");
    Exec("DROP TABLE HB");
  }
}

// A filter of one side of an equi-join carries over to the other side's
// column (A.X = B.Y AND A.X = 5 gives B.Y = 5): B, indexed on Y and
// otherwise scanned whole, is read through that index range in the hash
// join ("Applying filter index range using indexIBY"), and the planner's
// estimate of B in a join of three tables is that range's. (In a SELECT's
// own WHERE the condition's simplification writes such filters out
// already; the joins derive them for a join expression, whose filters
// come from the SELECT's WHERE: "Derived filter for B".) Filters of the
// WHERE of an outer join carry over in either direction; those of its ON
// condition only within an inner join. The rows are those of the same
// queries written so that nothing is derived (A.X + 0).
TEST_F(SqlJoinPlans, AnEquiJoinCarriesAFilterToTheOtherSide) {
  std::mt19937 g(93);
  auto value = [&](uint32_t range) { return g() % 9 == 0 ? std::string("NULL") : std::to_string(g() % range); };
  std::string a, b, c;
  for (int i = 1; i <= 200; ++i) a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(40) + ")";
  for (int i = 1; i <= 400; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(40) + ")";
  for (int i = 1; i <= 30; ++i) c += (c.empty() ? "(" : ", (") + std::to_string(i) + ")";
  Exec("CREATE TABLE A (ID INTEGER, X INTEGER)");
  Exec("CREATE TABLE B (ID INTEGER, Y INTEGER)");
  Exec("CREATE TABLE C (ID INTEGER)");
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  Exec("INSERT INTO C VALUES " + c);
  Exec("CREATE INDEX IBY ON B (Y)");
  struct TCase {
    const char* Query;  // '#' stands for "" (derived) or " + 0" (the reference)
    std::vector<std::string> Lines;  // in the verbose log, in this order
    const char* Absent;
  };
  const TCase cases[] = {
      {"SELECT A.ID, B.ID FROM A, B WHERE A.X = B.Y AND A.X# = 5",
       {"Hash join", "Applying filter index range using indexIBY"}, nullptr},
      {"SELECT A.ID, B.ID FROM A, B WHERE B.Y = A.X AND 7 >= A.X# AND A.X# > 3",
       {"Hash join", "Applying filter index range using indexIBY"}, nullptr},
      {"SELECT A.ID, B.ID, C.ID FROM A, B, C WHERE A.X = B.Y AND A.X# = 5 AND C.ID = A.ID",
       {"Using access path:", "Table:B (Estimated records: 10)"}, nullptr},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.X = B.Y WHERE A.X# = 5",
       {"Derived filter for B: B.Y = 5", "Hash join", "Applying filter index range using indexIBY"}, nullptr},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.X = B.Y WHERE 7 >= A.X# AND A.X# > 3",
       {"Derived filter for B: 7 >= B.Y", "Derived filter for B: B.Y > 3", "Hash join",
        "Applying filter index range using indexIBY"},
       nullptr},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.X = B.Y WHERE A.X# = 5",
       {"Derived filter for B: B.Y = 5", "Hash join"}, nullptr},
      // The ON condition's filter of B must not narrow the preserved A.
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.X = B.Y AND B.Y# = 5", {"Hash join"}, "Derived filter for A"},
      // Nor a WHERE factor that the NULL-extended rows of B pass either side.
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.X = B.Y WHERE B.Y# IS NULL", {"Hash join"},
       "Applying join filter range"},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.X = B.Y WHERE B.Y# IS NULL OR B.Y# = 5", {"Hash join"},
       "Applying join filter range"},
  };
  for (const TCase& t : cases) {
    const std::string query = Marked(t.Query, ""), reference = Marked(t.Query, " + 0");
    SCOPED_TRACE(query);
    Lines log;
    const Lines rows = Answer("#L+ #V+ " + query, &log);
    EXPECT_EQ(rows, Answer(reference));
    EXPECT_FALSE(rows.empty());
    const Lines lines = Trimmed(log);
    auto at = lines.begin();
    for (const std::string& line : t.Lines) {
      at = std::find(at, lines.end(), line);
      EXPECT_NE(at, lines.end()) << line;
    }
    if (t.Absent) {
      EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(t.Absent, 0) == 0; }));
    }
  }
}

// A join planned again over the join indexes it added keeps the filters
// it derived for the first plan: the second plan logs them as the first
// did and uses them alike (B read through its filter range). The
// condition is not simplified (#S-), so that the filter is derived by the
// planner; the rows are those of the query written so that nothing is
// derived (A.X + 0).
TEST_F(SqlJoinPlans, APlanMadeAgainOverJoinIndexesKeepsItsDerivedFilters) {
  std::mt19937 g(3939);
  std::string a, b, c;
  for (int i = 1; i <= 60; ++i) a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(g() % 8) + ")";
  for (int i = 1; i <= 80; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(g() % 8) + ")";
  for (int i = 1; i <= 300; ++i)
    c += (c.empty() ? "(" : ", (") + std::to_string(1 + g() % 60) + ", " + std::to_string(1 + g() % 80) + ")";
  Exec("CREATE TABLE A (ID INTEGER, X INTEGER)");
  Exec("CREATE TABLE B (ID INTEGER, Y INTEGER)");
  Exec("CREATE TABLE C (ID INTEGER, K INTEGER)");
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  Exec("INSERT INTO C VALUES " + c);
  Exec("CREATE INDEX IBY ON B (Y)");
  const std::string query = "SELECT A.ID, B.ID, C.ID FROM A, B, C WHERE A.X = B.Y AND A.X# = 5 AND C.ID = A.ID AND C.K = B.ID";
  Lines log;
  const Lines rows = Answer("#L+ #V+ #S- " + Marked(query, ""), &log);
  EXPECT_EQ(rows, Answer(Marked(query, " + 0")));
  EXPECT_FALSE(rows.empty());
  const Lines lines = Trimmed(log);
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_GE(count("Adding index to table C"), 1);
  const auto plans = count("Relation term 1 of 1");
  EXPECT_EQ(plans, 2);  // planned, then planned again over C's join indexes
  EXPECT_EQ(count("Derived filter for B: B.Y = 5"), plans);
}

// A small table Q joined to a large B through B's join index, with
// filters on either side: a filter of B (its own key of constants, a
// range of its join column carried over to Q) or of Q keeps the index
// nested loop from Q into B's join index - the hash join steps aside for
// it and the planner puts Q outside ("<table> has more rows through its
// key ..." where B's key of constants would have drawn it outside) - but
// a unique key's equality still draws B outside. Random tables with NULL
// keys; every answer equals the plain nested loop's (#I-).
TEST_F(SqlJoinPlans, FiltersOfEitherSideKeepTheIndexNestedLoop) {
  for (const uint32_t seed : {3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    auto value = [&](uint32_t range) { return g() % 8 == 0 ? std::string("NULL") : std::to_string(g() % range); };
    std::string q, b;
    for (int i = 1; i <= 25; ++i)
      q += (q.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(60) + ", " + value(7) + ")";
    for (int i = 1; i <= 900; ++i)
      b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(60) + ", " + value(7) + ")";
    Exec("CREATE TABLE Q (ID INTEGER, K INTEGER, V INTEGER)");
    Exec("CREATE TABLE B (ID INTEGER, K INTEGER, V INTEGER)");
    Exec("INSERT INTO Q VALUES " + q);
    Exec("INSERT INTO B VALUES " + b);
    Exec("CREATE INDEX BK ON B (K)");
    Exec("CREATE INDEX BV ON B (V)");
    Exec("CREATE UNIQUE INDEX BI ON B (ID)");
    struct TCase {
      const char* Query;
      const char* Outer;  // the first table of the access path; nil: the hash join
      bool Demoted;       // B's key of constants gave way
    };
    const TCase cases[] = {
        {"SELECT Q.ID, B.ID FROM Q, B WHERE Q.K = B.K AND B.V = 3", "Q", true},
        {"SELECT Q.ID, B.ID FROM Q, B WHERE Q.K = B.K AND B.V > 3", "Q", true},
        {"SELECT Q.ID, B.ID FROM Q, B WHERE Q.K = B.K AND B.K > 30", "Q", true},
        {"SELECT Q.ID, B.ID FROM Q, B WHERE Q.K = B.K AND Q.V < 3", "Q", false},
        {"SELECT Q.ID, B.ID FROM Q JOIN B ON Q.K = B.K WHERE B.V = 3", "Q", true},
        {"SELECT COUNT(*) FROM Q, B WHERE Q.K = B.K AND B.V >= 2 AND B.K < 50", "Q", true},
        // One row of B by its unique key: the hash join builds on it.
        {"SELECT Q.ID, B.ID FROM Q, B WHERE Q.K = B.K AND B.ID = 7", nullptr, false},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Query);
      Lines log;
      const Lines rows = Answer(std::string("#L+ #V+ ") + c.Query, &log);
      EXPECT_EQ(rows, Answer(std::string("#I- ") + c.Query));
      EXPECT_EQ(Has(log, "Using standard join"), c.Outer != nullptr);
      EXPECT_EQ(Has(log, "Hash join"), c.Outer == nullptr);
      EXPECT_EQ(Has(log, "B has more rows through its key than a table that would reach it by a key"), c.Demoted);
      if (c.Outer == nullptr) continue;
      const Lines path = Block(log, "Using access path:", "---");
      const auto first =
          std::find_if(path.begin(), path.end(), [](const std::string& l) { return l.rfind("Table:", 0) == 0; });
      ASSERT_NE(first, path.end());
      EXPECT_EQ(first->substr(0, 8), std::string("Table:") + c.Outer + " ");
      if (c.Outer[0] == 'Q') {
        EXPECT_NE(std::find(path.begin(), path.end(), "Index name:BK"), path.end());
      }
    }
    Exec("DROP TABLE Q");
    Exec("DROP TABLE B");
  }
}

// A BETWEEN in the ON condition of an outer join, which keeps its form
// otherwise, splits into its two comparisons, so that they bound a key
// range of the inner table: the planned outer join ("Was optimized",
// B reached through BK) instead of the plain loop over every pair. NOT
// BETWEEN stays as it is. Random tables with NULLs; the rows equal the
// plain nested loop's (#I-).
TEST_F(SqlJoinPlans, ABetweenInAnOuterJoinsOnConditionBoundsTheInnerKey) {
  std::mt19937 g(12);
  auto value = [&](uint32_t range) { return g() % 8 == 0 ? std::string("NULL") : std::to_string(g() % range); };
  std::string q, b;
  for (int i = 1; i <= 30; ++i) q += (q.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(50) + ")";
  for (int i = 1; i <= 700; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(50) + ")";
  Exec("CREATE TABLE Q (ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE B (ID INTEGER, K INTEGER)");
  Exec("INSERT INTO Q VALUES " + q);
  Exec("INSERT INTO B VALUES " + b);
  Exec("CREATE INDEX BK ON B (K)");
  const std::pair<const char*, bool> cases[] = {
      {"SELECT Q.ID, B.ID FROM Q LEFT JOIN B ON B.K BETWEEN Q.K AND Q.K + 2", true},
      {"SELECT Q.ID, B.ID FROM B RIGHT JOIN Q ON B.K BETWEEN Q.K AND Q.K + 2", true},
      {"SELECT Q.ID, B.ID FROM Q LEFT JOIN B ON B.K NOT BETWEEN 2 AND 48 AND B.ID < 20", false},
  };
  for (const auto& [query, planned] : cases) {
    SCOPED_TRACE(query);
    Lines log;
    const Lines rows = Answer(std::string("#L+ #V+ ") + query, &log);
    EXPECT_EQ(rows, Answer(std::string("#I- ") + query));
    EXPECT_EQ(Has(log, "Was optimized"), planned);
    const Lines path = Block(log, "Using access path:", "---");
    EXPECT_EQ(std::find(path.begin(), path.end(), "Index name:BK") != path.end(), planned);
  }
}

// The tables' estimates are those of their filter ranges: a table whose
// filter keeps few of its many rows is read first (the hash join builds
// on it, the planner puts it outermost), although the other table has
// fewer rows. The rows are those of the same query without the ranges.
TEST_F(SqlJoinPlans, ASelectiveFilterRangeMakesItsTableTheFirst) {
  // The join columns are random (NULLs among them) over several fillings;
  // the filtered columns, which decide the plan, are not.
  for (const uint32_t seed : {5u, 6u, 7u}) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    auto key = [&] { return g() % 11 == 0 ? std::string("NULL") : std::to_string(g() % 25); };
    std::string a, b, c;
    for (int i = 1; i <= 300; ++i)
      a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + key() + ", " + std::to_string(i) + ")";
    for (int i = 1; i <= 600; ++i)
      b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + key() + ", " + std::to_string(i % 120) + ")";
    for (int i = 1; i <= 3; ++i) c += (c.empty() ? "(" : ", (") + std::to_string(i * 10 + g() % 10) + ")";
    Exec("CREATE TABLE A (ID INTEGER, K INTEGER, X INTEGER)");
    Exec("CREATE TABLE B (ID INTEGER, K INTEGER, V INTEGER)");
    Exec("CREATE TABLE C (ID INTEGER)");
    Exec("INSERT INTO A VALUES " + a);
    Exec("INSERT INTO B VALUES " + b);
    Exec("INSERT INTO C VALUES " + c);
    Exec("CREATE INDEX AX ON A (X)");
    Exec("CREATE INDEX BV ON B (V)");
    const std::string hash = "SELECT A.ID, B.ID FROM A, B WHERE A.K = B.K AND A.X >= 0 AND B.V = 3";
    Lines log;
    EXPECT_EQ(Answer("#L+ #V+ " + hash, &log),
              Answer("SELECT A.ID, B.ID FROM A, B WHERE A.K = B.K AND A.X + 0 >= 0 AND B.V + 0 = 3"));
    EXPECT_TRUE(Has(log, "Driving table:B"));
    EXPECT_TRUE(Has(log, "B has 5 estimated keys"));
    const std::string planned =
        "SELECT A.ID, B.ID, C.ID FROM A, B, C WHERE A.K = B.K AND A.X >= 0 AND B.V = 3 AND C.ID = A.ID";
    EXPECT_EQ(Answer("#L+ " + planned, &log),
              Answer("SELECT A.ID, B.ID, C.ID FROM A, B, C WHERE A.K = B.K AND A.X + 0 >= 0 AND B.V + 0 = 3 AND "
                     "C.ID = A.ID"));
    const Lines path = Block(log, "Using access path:", "Rows written:");
    const auto first =
        std::find_if(path.begin(), path.end(), [](const std::string& l) { return l.rfind("Table:", 0) == 0; });
    ASSERT_NE(first, path.end());
    EXPECT_EQ(*first, "Table:B (Estimated records: 5)");
    for (const char* t : {"A", "B", "C"}) Exec(std::string("DROP TABLE ") + t);
  }
}

// The hash join picks its sides by the tables' estimates, except that of
// two tables whose estimates lie within a factor of about ten the one with
// a unique join index is reached through it ("2 is better, unique relation
// key"): it is probed, the other builds. The rows are those of the merge
// and standard joins.
TEST_F(SqlJoinPlans, TheHashJoinProbesTheSideWithAUniqueJoinIndex) {
  // A's join column and B's other column are random (NULLs among them,
  // values B does not hold) over several fillings; the sizes, which decide
  // the sides, are not.
  for (const uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    auto value = [&](uint32_t range) { return g() % 9 == 0 ? std::string("NULL") : std::to_string(g() % range); };
    std::string a, b;
    for (int i = 1; i <= 120; ++i) a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(130) + ")";
    for (int i = 1; i <= 100; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(300) + ")";
    Exec("CREATE TABLE A (ID INTEGER, K INTEGER)");
    Exec("CREATE TABLE B (ID INTEGER, W INTEGER)");
    Exec("INSERT INTO A VALUES " + a);
    Exec("INSERT INTO B VALUES " + b);
    const std::string query = "SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID";
    Lines log;
    const Lines reference = Answer("SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID + 0");
    ASSERT_FALSE(reference.empty());
    // Without indices the smaller B builds.
    EXPECT_EQ(Answer("#L+ #V+ " + query, &log), reference);
    EXPECT_TRUE(Has(log, "Driving table:B"));
    // Both sides have a join index, B's unique: B is probed, A builds.
    Exec("CREATE INDEX AK ON A (K)");
    Exec("CREATE UNIQUE INDEX BID ON B (ID)");
    EXPECT_EQ(Answer("#L+ #V+ " + query, &log), reference);
    EXPECT_TRUE(Has(log, "Picked A as better table"));
    EXPECT_TRUE(Has(log, "Driving table:A"));
    // Written the other way round: the first table's key is the unique one.
    EXPECT_EQ(Answer("#L+ #V+ SELECT A.ID, B.W FROM B, A WHERE B.ID = A.K", &log), reference);
    EXPECT_TRUE(Has(log, "2 is better, unique relation key"));
    EXPECT_TRUE(Has(log, "Driving table:A"));
    // Estimates more than ten times apart: A no longer builds (B does, or
    // the join index of the probed A serves a nested loop).
    Exec("DELETE FROM B WHERE ID > 8");
    EXPECT_EQ(Answer("#L+ #V+ " + query, &log), Answer("SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID + 0"));
    EXPECT_FALSE(Has(log, "Driving table:A"));
    EXPECT_FALSE(Has(log, "2 is better, unique relation key"));
    Exec("DROP TABLE A");
    Exec("DROP TABLE B");
  }
}

// The hash and merge joins say in the verbose log why they step aside,
// and the join range the hash join sets on its probe side (an index led
// by a join column) is kept only where it halves the probe side's
// estimate; every query answers the rows of the unoptimised build (#I-).
TEST_F(SqlJoinPlans, TheJoinMethodsSayWhyTheyStepAside) {
  std::string a, b, d, e;
  for (int i = 1; i <= 50; ++i)
    a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 7) + ", " + std::to_string(i % 5) +
         ")";
  for (int i = 1; i <= 300; ++i)
    b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 150) + ", " +
         std::to_string(i % 11) + ")";
  for (int i = 1; i <= 150; ++i)
    d += (d.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 100) + ")";
  for (int i = 1; i <= 60; ++i) e += (e.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i) + ")";
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER, S SMALLINT)");
  Exec("CREATE TABLE B (ID INTEGER, W INTEGER, K INTEGER)");
  Exec("CREATE TABLE D (ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE E (ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE O (ID INTEGER)");
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  Exec("INSERT INTO D VALUES " + d);
  Exec("INSERT INTO E VALUES " + e);
  Exec("INSERT INTO O VALUES (3)");
  Exec("CREATE UNIQUE INDEX BID ON B (ID)");
  Exec("CREATE INDEX BW ON B (W)");
  Exec("CREATE INDEX DK ON D (K)");
  ExpectLogs({
      // (Neither join is tried without a join condition or for other
      // than two tables; the automatic join indexes pass over a table
      // of one row.)
      {"SELECT A.ID, B.W, O.ID FROM A, B, O WHERE A.K = B.ID AND O.ID = A.ID",
       {"Looking for possible index additions", "Table:O", "Table too small"},
       "Considering hash join"},
      {"SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID OR A.ID = B.W",
       {"Considering hash join", "More than one logical term in join condition", "Using standard join"}, nullptr},
      {"SELECT A.ID, B.W FROM A, B WHERE A.K = B.K AND A.ID < B.W",
       {"Considering hash join", "A.ID < B.W is not a simple relation between A and B", "Using standard join"},
       nullptr},
      {"SELECT A.ID, B.W FROM A, B WHERE A.S = B.K",
       {"Simple join between A and B", "Join attribute types don't match - can't use hash join",
        "Binary hash join execution failed or was deemed sub-optimal", "Using standard join"},
       nullptr},
      // B builds (its filter range leaves fewer rows than A has) but is
      // more than twice A's size with a unique key over its join column.
      {"SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID AND B.W < 20",
       {"Applying join filter range for B", "possible candidate key:BW",
        "Found non-equal expression for field W :  20", "Best key:BW", "depth:1",
        "Applying filter index range using indexBW", "range - low depth:0 high depth:1 ilo:Yes ihi:No",
        "Picked B as better table",
        "Inner table has a unique join index and is more than twice the size of outer table",
        "Binary hash join execution failed or was deemed sub-optimal", "Using standard join"},
       "Hash join"},
      {"SELECT t.TABLE_NAME, f.FIELD_NAME FROM \"#TABLES\" t LEFT JOIN \"#FIELDS\" f ON f.TABLE_NAME = t.TABLE_NAME",
       {"One more table is a meta-table, cannot hash-join those", "Considering merge join",
        "One more table is a meta-table, cannot merge-join those", "Using standard join"},
       nullptr},
      // A's keys 0-6 bound D's range over DK: kept.
      {"SELECT A.ID, D.ID FROM A, D WHERE A.K = D.K",
       {"Driving table:A", "Looking for join range index on D", "Found suitable join range index: DK", "Join field:K",
        "Building range for second table", "Rows matching filters on A:50", "Rows matching filters on D:*"},
       "Not applying join range (suboptimal)"},
      // E's keys 1-60 cover most of D: the range is given up.
      {"SELECT E.ID, D.ID FROM E, D WHERE E.K = D.K",
       {"Driving table:E", "Building range for second table", "Rows matching filters on E:60",
        "Not applying join range (suboptimal)", "- Estimated range count without range: 150",
        "- Estimated range count with range:*", "Rows matching filters on D:150"},
       nullptr},
  });
}

// The placement's verbose trace says why one key relation of a table
// beats another (closed, deeper equality, deeper, a value of a placed
// table over a literal, a unique index; a tie goes to the relation that
// sorts first, whichever was written first) and what made the new one
// better, why a factor of an outer join's preserved table is not used and
// that a system table has no indices; the order index search says why an
// index does not deliver the order. Every query answers the rows of the
// unoptimised build (#I-). (That a relation ending in an equality beats
// one that does not is never what decides: such a relation is closed, and
// of two closed ones of the same depths either both end in an equality or
// neither does.)
TEST_F(SqlJoinPlans, KeyRelationsAndOrderIndicesSayWhyTheyWinOrFail) {
  std::string t, u;
  for (int i = 1; i <= 80; ++i)
    t += (t.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 9) + ", " + std::to_string(i % 5) +
         ", " + std::to_string(i % 7) + ")";
  for (int i = 1; i <= 20; ++i) u += (u.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 4) + ")";
  Exec("CREATE TABLE T (ID INTEGER, A INTEGER, B INTEGER, C INTEGER)");
  Exec("CREATE TABLE U (X INTEGER, Y INTEGER)");
  Exec("INSERT INTO T VALUES " + t);
  Exec("INSERT INTO U VALUES " + u);
  Exec("CREATE UNIQUE INDEX TID ON T (ID)");
  Exec("CREATE INDEX TAB ON T (A, B)");
  Exec("CREATE INDEX TC ON T (C)");
  Exec("CREATE INDEX TB ON T (B)");
  Exec("CREATE UNIQUE INDEX UX ON U (X)");
  ExpectLogs({
      {"SELECT ID FROM T WHERE A > 5 AND C = 3",
       {"Initial key relation", "Comparing key relations", "new is closed", "New best key relation",
        "New key is unique TRUE"},
       nullptr},
      {"SELECT ID FROM T WHERE C = 3 AND A > 5", {"Initial key relation", "Comparing key relations", "old is closed"},
       "New best key relation"},
      {"SELECT ID FROM T WHERE C = 3 AND A = 1 AND B = 2",
       {"new has deeper equal depth", "New best key relation", "New key has more equal segments TRUE"}, nullptr},
      {"SELECT ID FROM T WHERE A = 1 AND B = 2 AND C = 3", {"old has deeper equal depth"}, "New best key relation"},
      {"SELECT ID FROM T WHERE C = 3 AND A = 1 AND B > 0 AND B < 4",
       {"new is deeper", "New best key relation", "New key has more segments TRUE"}, nullptr},
      {"SELECT ID FROM T WHERE A = 1 AND B > 0 AND B < 4 AND C = 3", {"old is deeper"}, "New best key relation"},
      {"SELECT ID FROM T WHERE C = 4 AND ID = 4",
       {"new is unique relation key", "New best key relation", "New key is unique TRUE"}, nullptr},
      {"SELECT ID FROM T WHERE ID = 4 AND C = 4", {"old is unique relation key"}, "New best key relation"},
      // TB's relation sorts before TC's.
      {"SELECT ID FROM T WHERE C = 4 AND B = 4", {"relations have similar properties", "New best key relation"},
       nullptr},
      {"SELECT ID FROM T WHERE B = 4 AND C = 4", {"relations have similar properties"}, "New best key relation"},
      // U is placed first (its unique key), then T's key from U's value
      // beats the one from a literal.
      {"SELECT T.ID, U.X FROM T, U WHERE T.B = U.Y AND T.C = 2 AND U.X = 3",
       {"Found equal expression for field C :  2", "Looking for relations on T", "Initial key relation",
        "new is literal"},
       nullptr},
      {"SELECT T.ID, U.X FROM T, U WHERE T.C = 2 AND T.B = U.Y AND U.X = 3",
       {"Looking for relations on T", "Initial key relation", "old is literal", "New best key relation"}, nullptr},
      {"SELECT T.ID, U.X FROM U LEFT JOIN T ON T.C = U.Y AND U.X = 3",
       {"Looking for relations on U",
        "U.X = 3 is a relation to U. Arg expression: 3but using would violate the outer join, so we can't use it. "
        "Skipped."},
       nullptr},
      {"SELECT t.TABLE_NAME, U.X FROM \"#TABLES\" t, U WHERE t.TABLE_NAME = 'U' AND U.X = 1",
       {"Table: #TABLES (t)", "No indices", "Looking for relations on #TABLES (t)", "table has no indices"}, nullptr},
      {"SELECT ID, C FROM T ORDER BY ID NULLS LAST",
       {"Looking for index that matches requested output order", "Null-behavior mismatch"}, nullptr},
      {"SELECT ID FROM T WHERE A > 5 AND C > 1 AND C < 4",
       {"new is closed", "New best key relation", "New key is a closed interval TRUE",
        "( Column name:C Primary argument expression: 4 Operator:< Secondary argument expression: 1 Operator:>)"},
       nullptr},
      {"SELECT ID, C FROM T ORDER BY C, ID",
       {"Looking for index that matches requested output order", "Column name mismatch"}, nullptr},
  });
}

// A hash join whose build reads more rows than its pools were made for
// (the pools given fewer entries than the build table's count): the run
// ends after the memory check passed, with the failure's line, before the
// probe wrote a row; the merge or standard join that follows answers the
// rows of the join kept off the hash join (B.K + 0), for every join kind,
// whether the key entries or the duplicates run out first. The pools are
// all given back: the same query then hash-joins in full.
TEST_F(SqlJoinPlans, ABuildOutgrowingItsPoolsLeavesTheJoinToTheOthers) {
  std::mt19937 g(4242);
  auto value = [&](uint32_t range) { return g() % 8 == 0 ? std::string("NULL") : std::to_string(g() % range); };
  std::string a, b;
  for (int i = 1; i <= 40; ++i) a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(7) + ")";
  for (int i = 1; i <= 300; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(12) + ")";
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE B (W INTEGER, K INTEGER)");
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  struct TRestore {
    int64_t Entries = vxSqlHashJoinPoolEntries;
    ~TRestore() { vxSqlHashJoinPoolEntries = Entries; }
  } restore;
  const char* const failed = "Hash join failed - most likely due to a low-memory condition";
  const char* joins[] = {"A, B WHERE A.K = B.K#", "A JOIN B ON A.K = B.K#", "A LEFT JOIN B ON A.K = B.K#",
                         "A RIGHT JOIN B ON A.K = B.K#", "A FULL JOIN B ON A.K = B.K#"};
  // No entry at all; fewer entries than A's distinct keys; enough entries
  // for the keys (at most 8 with NULL) but not for the duplicates.
  for (const int64_t entries : {0, 3, 12}) {
    for (const char* join : joins) {
      const std::string query = "SELECT A.ID, B.W FROM " + Marked(join, "");
      SCOPED_TRACE(query + " with pools of " + std::to_string(entries));
      const Lines reference = Answer("SELECT A.ID, B.W FROM " + Marked(join, " + 0"));
      vxSqlHashJoinPoolEntries = entries;
      Lines log;
      EXPECT_EQ(Answer("#L+ #V+ " + query, &log), reference);
      const Lines t = Trimmed(log);
      auto at = std::find(t.begin(), t.end(), "Driving table:A");
      ASSERT_NE(at, t.end());
      at = std::find(at, t.end(), "Enough memory is available to perform hash join");
      ASSERT_NE(at, t.end());
      EXPECT_EQ(std::find(at, t.end(), "Rows matching filters on A:40"), t.end());
      at = std::find(at, t.end(), failed);
      ASSERT_NE(at, t.end());
      EXPECT_NE(std::find(at, t.end(), "Hash join deemed unsuitable"), t.end());
      vxSqlHashJoinPoolEntries = -1;
      EXPECT_EQ(Answer("#L+ " + query, &log), reference);
      EXPECT_TRUE(Has(log, "Rows matching filters on A:40"));
      EXPECT_FALSE(Has(log, failed));
    }
  }
}

// The WHERE of a SELECT over an outer join that the hash and merge joins
// leave to the standard join (a join condition that is no equality, a
// USING list): a factor comparing a column of one side with a literal
// narrows that side's scan ("Filters:" after "Using standard join"), planned
// (a key on the inner table) or not, so the join's result holds fewer rows
// ("Rows written:") than the same query written so that nothing is taken in
// (column + 0), with the same answer. A WHERE factor that a NULL-extended
// row of the null-supplying side can pass (IS NULL, OR with IS NULL,
// COALESCE) is never taken in, nor one of the preserved side that is no
// such comparison.
TEST_F(SqlJoinPlans, TheStandardJoinOfAnOuterJoinTakesTheWheresFiltersIn) {
  std::mt19937 g(17);
  auto value = [&](uint32_t range) { return g() % 6 == 0 ? std::string("NULL") : std::to_string(g() % range); };
  std::string a, b;
  for (int i = 1; i <= 150; ++i)
    a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(20) + ", " + value(9) + ")";
  for (int i = 1; i <= 180; ++i)
    b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(20) + ", " + value(7) + ")";
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER, X INTEGER)");
  Exec("CREATE TABLE B (W INTEGER, K INTEGER, Y INTEGER)");
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  struct TWhere {
    const char* Pushed;  // '#' stands for "" or, in the reference, " + 0"
    bool TakenIn;        // the standard join takes a filter in (when the join stays outer)
  };
  const TWhere wheres[] = {
      {"A.X# > 3", true},
      {"5 > A.X# AND A.X# >= 1", true},
      {"A.X# >= 2 AND A.X# <= 6 AND B.W# > 40", true},
      {"B.Y# = 2", true},
      {"B.Y IS NULL", false},
      {"B.Y IS NULL OR B.Y = 2", false},
      {"COALESCE(B.Y, -1) = -1", false},
      {"A.X IS NULL AND B.Y IS NULL", false},
  };
  const char* joins[] = {"LEFT JOIN B ON A.K < B.K AND B.K < A.K + 3", "RIGHT JOIN B ON A.K < B.K AND B.K < A.K + 3",
                         "FULL JOIN B ON A.K < B.K AND B.K < A.K + 3", "LEFT JOIN B USING (K)",
                         "FULL JOIN B USING (K)"};
  auto rowsWritten = [](const Lines& log) {
    const Lines t = Trimmed(log);
    auto at = std::find_if(t.begin(), t.end(), [](const std::string& l) { return l.rfind("Rows written: ", 0) == 0; });
    std::string count = at == t.end() ? std::string("-1") : at->substr(14);
    count.erase(std::remove(count.begin(), count.end(), ','), count.end());
    return std::stoll(count);
  };
  int tookIn = 0;
  for (const bool indexed : {false, true}) {
    if (indexed) {
      Exec("CREATE INDEX AX ON A (X)");
      Exec("CREATE INDEX BY1 ON B (Y)");
      Exec("CREATE INDEX BK ON B (K)");
    }
    for (const char* join : joins)
      for (const TWhere& w : wheres) {
        const std::string where = Marked(w.Pushed, ""), plain = Marked(w.Pushed, " + 0");
        const std::string from = std::string("SELECT A.ID, B.W FROM A ") + join + " WHERE ";
        SCOPED_TRACE(from + where + (indexed ? " (indexed)" : ""));
        Lines log, plainLog;
        const Lines rows = Answer("#L+ #V+ " + from + where, &log);
        EXPECT_EQ(rows, Answer("#L+ " + from + plain, &plainLog));
        const Lines t = Trimmed(log);
        // A WHERE that rejects the NULL-extended rows makes the join an inner
        // one, dissolved into the FROM list unless it has a USING list.
        auto executing =
            std::find_if(t.begin(), t.end(), [](const std::string& l) { return l.rfind("Executing ", 0) == 0; });
        if (executing == t.end() || executing->find(" JOIN ") == std::string::npos) continue;
        auto standard = std::find(t.begin(), t.end(), "Using standard join");
        ASSERT_NE(standard, t.end());
        const bool filtered = std::find(standard, t.end(), "Filters:") != t.end();
        if (!w.TakenIn) {
          EXPECT_FALSE(filtered);
          continue;
        }
        EXPECT_TRUE(filtered);
        if (filtered) {
          ++tookIn;
          EXPECT_LT(rowsWritten(log), rowsWritten(plainLog));
        }
      }
  }
  EXPECT_GE(tookIn, 20);
  // Joins of joins take the filters in at the join of the named table: the
  // same rows however the outer joins around it extend them.
  std::string c;
  for (int i = 1; i <= 60; ++i) c += (c.empty() ? "(" : ", (") + std::to_string(i) + ", " + value(20) + ")";
  Exec("CREATE TABLE C (V INTEGER, K INTEGER)");
  Exec("INSERT INTO C VALUES " + c);
  const char* nested[] = {"A LEFT JOIN B ON A.K < B.K AND B.K < A.K + 3 LEFT JOIN C ON C.K = B.K",
                          "A LEFT JOIN B ON A.K < B.K AND B.K < A.K + 3 RIGHT JOIN C ON C.K = A.K",
                          "A FULL JOIN B ON A.K = B.K FULL JOIN C ON C.K < B.K AND C.K > B.K - 2",
                          "C LEFT JOIN (A RIGHT JOIN B USING (K)) ON C.K = B.K"};
  for (const char* join : nested)
    for (const TWhere& w : wheres) {
      const std::string where = Marked(w.Pushed, ""), plain = Marked(w.Pushed, " + 0");
      const std::string from = std::string("SELECT A.ID, B.W, C.V FROM ") + join + " WHERE ";
      SCOPED_TRACE(from + where);
      EXPECT_EQ(Answer(from + where), Answer(from + plain));
    }
}

// System tables in outer joins, read through the temporary table of their
// rows or walked under a table-name filter, answer as copies of their rows
// in ordinary tables do: every join kind, with and without a filter of the
// preserved side's TABLE_NAME, and a filter of one system table's
// TABLE_NAME that must not narrow the other one.
TEST_F(SqlJoinPlans, SystemTablesInOuterJoinsAnswerAsTheirCopies) {
  Exec("CREATE TABLE T1 (ID INTEGER, NAME VARCHAR(20), AMOUNT INTEGER)");
  Exec("CREATE TABLE T2 (CODE VARCHAR(20), D INTEGER)");
  Exec("CREATE INDEX T1N ON T1 (NAME, ID)");
  Exec("INSERT INTO T2 VALUES ('T1', 1), ('T2', 2), ('X', 3)");
  const char* copies[] = {"INSERT INTO TC SELECT TABLE_NAME FROM \"#TABLES\"",
                          "INSERT INTO FC SELECT TABLE_NAME, FIELD_NAME FROM \"#FIELDS\"",
                          "INSERT INTO IC SELECT TABLE_NAME, SEGMENT_FIELD, INDEX_NAME FROM \"#INDEXFIELDS\""};
  Exec("CREATE TABLE TC (TABLE_NAME VARCHAR(40))");
  Exec("CREATE TABLE FC (TABLE_NAME VARCHAR(40), FIELD_NAME VARCHAR(40))");
  Exec("CREATE TABLE IC (TABLE_NAME VARCHAR(40), SEGMENT_FIELD VARCHAR(40), INDEX_NAME VARCHAR(40))");
  for (const char* c : copies) Exec(c);
  const char* queries[] = {
      "SELECT f.TABLE_NAME, f.FIELD_NAME, i.INDEX_NAME FROM @F f LEFT JOIN @I i "
      "ON i.TABLE_NAME = f.TABLE_NAME AND i.SEGMENT_FIELD = f.FIELD_NAME WHERE f.TABLE_NAME = 'T1'",
      "SELECT f.TABLE_NAME, f.FIELD_NAME, i.INDEX_NAME FROM @F f RIGHT JOIN @I i "
      "ON i.TABLE_NAME = f.TABLE_NAME AND i.SEGMENT_FIELD = f.FIELD_NAME WHERE i.TABLE_NAME = 'T1'",
      "SELECT f.TABLE_NAME, f.FIELD_NAME, i.INDEX_NAME FROM @F f FULL JOIN @I i "
      "ON i.TABLE_NAME = f.TABLE_NAME AND i.SEGMENT_FIELD = f.FIELD_NAME",
      "SELECT f.TABLE_NAME, f.FIELD_NAME, i.INDEX_NAME FROM @F f LEFT JOIN @I i ON i.TABLE_NAME = f.TABLE_NAME",
      "SELECT f.TABLE_NAME, f.FIELD_NAME, i.INDEX_NAME FROM @F f LEFT JOIN @I i "
      "ON i.TABLE_NAME = 'T1' AND i.SEGMENT_FIELD = f.FIELD_NAME WHERE f.TABLE_NAME = 'T2'",
      "SELECT f.TABLE_NAME, f.FIELD_NAME, i.INDEX_NAME FROM @F f LEFT JOIN @I i ON i.SEGMENT_FIELD < f.FIELD_NAME "
      "WHERE f.TABLE_NAME = 'T2'",
      "SELECT f.TABLE_NAME, f.FIELD_NAME, t.TABLE_NAME FROM @F f FULL JOIN @T t "
      "ON f.TABLE_NAME = 'T1' AND t.TABLE_NAME <> f.TABLE_NAME WHERE t.TABLE_NAME = 'T2'",
      "SELECT T2.CODE, f.FIELD_NAME, i.INDEX_NAME FROM T2 LEFT JOIN @F f ON f.TABLE_NAME = T2.CODE "
      "LEFT JOIN @I i ON i.TABLE_NAME = f.TABLE_NAME AND i.SEGMENT_FIELD = f.FIELD_NAME",
  };
  for (const char* q : queries) {
    std::string system = q, copy = q;
    for (auto [at, name, table] : {std::tuple{"@F", "\"#FIELDS\"", "FC"}, std::tuple{"@I", "\"#INDEXFIELDS\"", "IC"},
                                   std::tuple{"@T", "\"#TABLES\"", "TC"}}) {
      for (size_t p; (p = system.find(at)) != std::string::npos;) system.replace(p, 2, name);
      for (size_t p; (p = copy.find(at)) != std::string::npos;) copy.replace(p, 2, table);
    }
    SCOPED_TRACE(system);
    // The copies' own rows are no rows of the copies.
    auto own = [](Lines rows) {
      rows.erase(std::remove_if(rows.begin(), rows.end(),
                                [](const std::string& r) {
                                  for (const char* t : {"TC", "FC", "IC"})
                                    if (r.rfind(std::string(t) + ",", 0) == 0 || r.find("," + std::string(t) + ",") !=
                                                                                       std::string::npos)
                                      return true;
                                  return false;
                                }),
                 rows.end());
      return rows;
    };
    const Lines rows = own(Answer(system));
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(rows, own(Answer(copy)));
  }
  // The path in the log: the system tables of an outer join are copied
  // into their temporary tables, which take the join indexes suggested for
  // them, and the plan made again reaches the inner one through its key.
  Lines log;
  Answer("#L+ SELECT f.TABLE_NAME, i.INDEX_NAME FROM \"#FIELDS\" f LEFT JOIN \"#INDEXFIELDS\" i "
         "ON i.TABLE_NAME = f.TABLE_NAME AND i.SEGMENT_FIELD = f.FIELD_NAME",
         &log);
  EXPECT_TRUE(Has(log, "Adding index to table #INDEXFIELDS (i) (TABLE_NAME, SEGMENT_FIELD)"));
  const Lines path = Block(log, "Using access path:", "Rows written:");
  auto inner = std::find_if(path.begin(), path.end(),
                            [](const std::string& l) { return l.rfind("Table:#INDEXFIELDS (i) (Estimated", 0) == 0; });
  ASSERT_NE(inner, path.end());
  EXPECT_NE(*inner, "Table:#INDEXFIELDS (i) (Estimated records: 0)");
  ASSERT_NE(inner + 1, path.end());
  EXPECT_EQ(inner[1].rfind("Index name:$AUTO_JOIN_INDEX#", 0), 0u) << inner[1];
}

}  // namespace

namespace {

// A filter of a text column carries over an equi-join only where one
// collation decides the join, the filter and the filter carried over:
// columns without a locale (bytes), the same locale and compare flags on
// both sides, wide or 8-bit. Across collations (a column compared under
// its locale with one that has none) nothing is carried, since a row the
// join and the filter accept may fail the carried filter ('a-' equals 'a'
// ignoring symbols, not by its bytes). Every query's rows are the join's
// rows without the filter whose filtered side's row passes the filter on
// its own; the verbose log of the planner's own derivation (#S-: the
// condition not simplified) tells where a filter was derived. Every case
// is checked with the condition simplified too, where the implied
// relation the simplification adds must not narrow the rows either.
TEST_F(SqlJoinPlans, ATextFilterCarriesOverOnlyUnderOneCollation) {
  const char* columns = "(ID INTEGER, S VARCHAR(4), L VARCHAR(4) LOCALE 1036 IGNORE SYMBOLS, W NVARCHAR(4), "
                        "N NVARCHAR(4) LOCALE 1036 IGNORE SYMBOLS, M VARCHAR(4) LOCALE 1036 IGNORE SYMBOLS)";
  Exec(std::string("CREATE TABLE A ") + columns);
  Exec(std::string("CREATE TABLE B ") + columns);
  std::mt19937 g(504);
  const char* pieces[] = {"a", "A", "b", "-", "a-", "B", " "};
  for (const char* table : {"A", "B"}) {
    std::string insert;
    for (int i = 1; i <= (table[0] == 'A' ? 60 : 150); ++i) {
      std::string v = "NULL";
      if (g() % 9 != 0) {
        std::string s;
        for (uint32_t n = 1 + g() % 2; n > 0; --n) s += pieces[g() % std::size(pieces)];
        v = "'" + s.substr(0, 4) + "'";
      }
      insert += (insert.empty() ? "(" : ", (") + std::to_string(i) + ", " + v + ", " + v + ", " + v + ", " + v +
                ", " + v + ")";
    }
    Exec(std::string("INSERT INTO ") + table + " VALUES " + insert);
  }
  for (const char* c : {"S", "L", "W", "N", "M"}) Exec(std::string("CREATE INDEX IB") + c + " ON B (" + c + ")");
  struct TCase {
    const char *ColumnA, *ColumnB;
    bool FilterOnA;
    const char* Filter;  // the relation and value after the column
    bool Derived;        // a filter is carried over
  };
  const TCase cases[] = {
      {"S", "S", true, "= 'a'", true},      {"S", "S", false, ">= 'b'", true},
      {"L", "L", true, "= 'a'", true},      {"L", "M", false, "< 'a-'", true},  // one locale, one set of flags
      {"W", "W", true, "> 'a'", true},      {"N", "N", false, "= 'a'", true},
      {"S", "L", true, "= 'a'", false},     {"S", "L", false, "= 'a'", false},  // bytes against a collation
      {"L", "S", false, "<= 'a'", false},   {"W", "N", true, "= 'a'", false},
      {"N", "W", true, "= 'a'", false},
  };
  for (const bool simplify : {true, false}) {
    for (const TCase& t : cases) {
      const std::string join = std::string("A.") + t.ColumnA + " = B." + t.ColumnB;
      const std::string filtered = std::string(t.FilterOnA ? "A." : "B.") + (t.FilterOnA ? t.ColumnA : t.ColumnB);
      const std::string query = std::string(simplify ? "" : "#S- ") + "SELECT A.ID, B.ID FROM A, B WHERE " + join +
                                " AND " + filtered + " " + t.Filter;
      SCOPED_TRACE(query);
      // The reference: the join's rows whose filtered row passes the filter alone.
      const Lines pairs = Answer("SELECT A.ID, B.ID FROM A, B WHERE " + join);
      const Lines passing = Answer(std::string("SELECT ID FROM ") + (t.FilterOnA ? "A" : "B") + " WHERE " +
                                   (t.FilterOnA ? t.ColumnA : t.ColumnB) + " " + t.Filter);
      Lines expected;
      for (const std::string& p : pairs) {
        const std::string id = t.FilterOnA ? p.substr(0, p.find(',')) : p.substr(p.find(',') + 1);
        if (std::find(passing.begin(), passing.end(), id) != passing.end()) expected.push_back(p);
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_FALSE(expected.empty());
      Lines log;
      EXPECT_EQ(Answer("#L+ #V+ " + query, &log), expected);
      if (!simplify) {
        const bool derived = std::any_of(log.begin(), log.end(), [](const std::string& l) {
          return l.find("Derived filter for ") != std::string::npos;
        });
        EXPECT_EQ(derived, t.Derived);
      }
    }
  }
}

}  // namespace

namespace {

// Chains of equalities of text columns ending in a relation with a text
// (A.x = B.y AND B.y = 'v', A.x = B.y AND B.y = C.z AND C.z = 'v', the
// text on any column of the chain): the relations the simplification
// implies across the chain (A.x = 'v', A.x = C.z) must not narrow the rows
// where the columns compare under different rules: without a locale
// against a locale ignoring symbols or nonspacing marks, wide against
// 8-bit, blank-padded against not. Random texts of letters in both cases,
// symbols and trailing blanks; every query's rows (simplified, the
// default) equal those of the same query not simplified (#S-) and, for
// equalities, a model's: each relation decided on its own under the
// deciding locale and flags of its two sides (the one present), each side
// trimmed where it is padded (a text against a padded column too).
TEST_F(SqlJoinPlans, ImpliedTextRelationsKeepTheRowsOfEveryCollation) {
  struct TColumn {
    const char *Name, *Type;
    uint32_t Locale, Flags;
    bool Trim;
  };
  const TColumn columns[] = {
      {"S", "VARCHAR(6)", 0, 0, false},
      {"W", "NVARCHAR(6)", 0, 0, false},
      {"F", "CHAR(6)", 0, 0, true},
      {"L", "VARCHAR(6) LOCALE 1036 IGNORE SYMBOLS", 1036, vxos::NORM_IGNORESYMBOLS, false},
      {"M", "VARCHAR(6) LOCALE 1036 IGNORE SYMBOLS", 1036, vxos::NORM_IGNORESYMBOLS, false},
      {"N", "NVARCHAR(6) LOCALE 1036 IGNORE SYMBOLS", 1036, vxos::NORM_IGNORESYMBOLS, false},
      {"G", "CHAR(6) LOCALE 1036 IGNORE SYMBOLS", 1036, vxos::NORM_IGNORESYMBOLS, true},
      {"P", "VARCHAR(6) LOCALE 1036 IGNORE NONSPACE", 1036, vxos::NORM_IGNORENONSPACE, false},
  };
  const size_t columnCount = std::size(columns);
  const char* tables[] = {"A", "B", "C"};
  const int rowCount = 30;
  std::mt19937 g(546);
  const char* pieces[] = {"a", "A", "b", "-", "a-", "B", " ", "b-"};
  auto text = [&] {
    std::string s;
    for (uint32_t n = 1 + g() % 3; n > 0; --n) s += pieces[g() % std::size(pieces)];
    return s.substr(0, 6);
  };
  // values[table][row][column], nullopt for NULL.
  std::vector<std::vector<std::vector<std::optional<std::string>>>> values(std::size(tables));
  for (size_t t = 0; t < std::size(tables); ++t) {
    std::string create = std::string("CREATE TABLE ") + tables[t] + " (ID INTEGER";
    for (const TColumn& c : columns) create += std::string(", ") + c.Name + " " + c.Type;
    Exec(create + ")");
    std::string insert;
    for (int r = 0; r < rowCount; ++r) {
      std::vector<std::optional<std::string>> row;
      insert += (insert.empty() ? "(" : ", (") + std::to_string(r + 1);
      for (size_t c = 0; c < columnCount; ++c) {
        // Mostly one text in every column of a row, so that rows join.
        std::optional<std::string> v;
        if (g() % 12 != 0) v = c == 0 || !row[0] || g() % 4 == 0 ? text() : *row[0];
        row.push_back(v);
        insert += ", " + (v ? "'" + *v + "'" : std::string("NULL"));
      }
      insert += ")";
      values[t].push_back(row);
    }
    Exec(std::string("INSERT INTO ") + tables[t] + " VALUES " + insert);
    if (t > 0)
      for (const TColumn& c : columns)
        Exec(std::string("CREATE INDEX I") + tables[t] + c.Name + " ON " + tables[t] + " (" + c.Name + ")");
  }
  // Two columns compare at all where at most one has a locale or both the same.
  auto comparable = [&](size_t a, size_t b) {
    return columns[a].Locale == 0 || columns[b].Locale == 0 ||
           (columns[a].Locale == columns[b].Locale && columns[a].Flags == columns[b].Flags);
  };
  // x = y under the deciding locale of sides a and b (the one present),
  // each trimmed where its side is padded.
  auto equal = [](const std::optional<std::string>& x, const TColumn& a, const std::optional<std::string>& y,
                  const TColumn& b) {
    if (!x || !y) return false;
    auto cut = [](std::string s, bool trim) {
      while (trim && !s.empty() && s.back() == ' ') s.pop_back();
      return std::u16string(s.begin(), s.end());
    };
    const TColumn& rule = a.Locale != 0 ? a : b;
    const std::u16string l = cut(*x, a.Trim), r = cut(*y, b.Trim);
    return rule.Locale == 0 ? l == r : vxos::CompareStringW(rule.Locale, rule.Flags, l, r) == vxos::CSTR_EQUAL;
  };
  int checked = 0, modelled = 0;
  for (int round = 0; round < 120; ++round) {
    const size_t length = 2 + g() % 2;  // tables in the chain
    std::vector<size_t> chain;
    for (size_t t = 0; t < length; ++t) chain.push_back(g() % columnCount);
    bool valid = true;
    for (size_t t = 0; t + 1 < length; ++t) valid = valid && comparable(chain[t], chain[t + 1]);
    if (!valid) continue;
    const size_t at = g() % length;  // the column the text is related to
    const char* relations[] = {"=", "=", "=", "<", ">="};
    const std::string relation = relations[g() % std::size(relations)];
    const std::string v = text();
    std::string select = "SELECT A.ID", where;
    for (size_t t = 1; t < length; ++t) select += std::string(", ") + tables[t] + ".ID";
    select += " FROM A";
    for (size_t t = 1; t < length; ++t) select += std::string(", ") + tables[t];
    auto column = [&](size_t t) { return std::string(tables[t]) + "." + columns[chain[t]].Name; };
    for (size_t t = 0; t + 1 < length; ++t) where += column(t) + " = " + column(t + 1) + " AND ";
    where += column(at) + " " + relation + " '" + v + "'";
    const std::string query = select + " WHERE " + where;
    SCOPED_TRACE(query);
    const Lines simplified = Answer(query);
    EXPECT_EQ(simplified, Answer("#S- " + query));
    ++checked;
    if (relation != "=") continue;
    Lines model;
    for (int a = 0; a < rowCount; ++a)
      for (int b = 0; b < rowCount; ++b)
        for (int c = 0; c < (length == 3 ? rowCount : 1); ++c) {
          const int row[] = {a, b, c};
          auto value = [&](size_t t) { return values[t][static_cast<size_t>(row[t])][chain[t]]; };
          // The text takes its column's rule and padding.
          bool pass = equal(value(at), columns[chain[at]], v, columns[chain[at]]);
          for (size_t t = 0; pass && t + 1 < length; ++t)
            pass = equal(value(t), columns[chain[t]], value(t + 1), columns[chain[t + 1]]);
          if (!pass) continue;
          std::string line = std::to_string(a + 1) + "," + std::to_string(b + 1);
          if (length == 3) line += "," + std::to_string(c + 1);
          model.push_back(line);
        }
    std::sort(model.begin(), model.end());
    EXPECT_EQ(simplified, model);
    ++modelled;
  }
  EXPECT_GT(checked, 40);
  EXPECT_GT(modelled, 20);
}

}  // namespace

namespace {

// An implied relation across collations may be added wherever the
// simplification rewrites a condition: the rewrites that then compare it
// with written factors (equal terms, a term absorbing a longer one), a
// negated or nested condition, a condition in the select list and one of
// a subquery. Each answers as the condition not simplified ('a-' equals
// 'a' ignoring symbols, not by its bytes).
TEST_F(SqlJoinPlans, ImpliedTextRelationsAcrossCollationsKeepTheRowsOfEveryRewrite) {
  Exec("CREATE TABLE A (ID INTEGER, S VARCHAR(4))");
  Exec("CREATE TABLE B (ID INTEGER, L VARCHAR(4) LOCALE 1036 IGNORE SYMBOLS)");
  Exec("INSERT INTO A VALUES (1, 'a'), (2, 'a-'), (3, 'b'), (4, NULL), (5, '-a')");
  Exec("INSERT INTO B VALUES (1, 'a'), (2, 'a-'), (3, 'b'), (4, NULL)");
  Exec("CREATE INDEX AS1 ON A (S)");
  const char* queries[] = {
      // absorption: the first term equals only the derived factor of the second
      "SELECT A.ID, B.ID FROM A, B WHERE A.S = 'a' OR (A.S = B.L AND B.L = 'a')",
      // equal terms, the written factor's term first, then the derived one's first
      "SELECT A.ID, B.ID FROM A, B WHERE (A.S = B.L AND B.L = 'a' AND A.S = 'a') OR (A.S = B.L AND B.L = 'a')",
      "SELECT A.ID, B.ID FROM A, B WHERE (A.S = B.L AND B.L = 'a') OR (A.S = B.L AND B.L = 'a' AND A.S = 'a')",
      // a negated and a nested condition
      "SELECT A.ID, B.ID FROM A, B WHERE NOT (A.S = B.L AND B.L = 'a')",
      "SELECT A.ID, B.ID FROM A, B WHERE B.ID < 3 AND (A.ID = 3 OR (A.S = B.L AND B.L = 'a'))",
      // the select list and a subquery
      "SELECT A.ID, B.ID, CASE WHEN (A.S = B.L AND B.L = 'a') THEN 1 ELSE 0 END FROM A, B",
      "SELECT A.ID FROM A WHERE EXISTS (SELECT * FROM B WHERE A.S = B.L AND B.L = 'a')",
      // the relation on the locale's side, carried to the bytes' side
      "SELECT A.ID, B.ID FROM A, B WHERE B.L = A.S AND 'a' = B.L",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    const Lines rows = Answer(q);
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(rows, Answer(std::string("#S- ") + q));
  }
  // The rows themselves where the bytes' side differs from the text.
  const Lines rows = {"1,1", "1,2", "2,1", "2,2", "5,1", "5,2"};
  EXPECT_EQ(Answer("SELECT A.ID, B.ID FROM A, B WHERE A.S = B.L AND B.L = 'a'"), rows);
  // A stored routine keeps its simplified statement and binds it when run.
  Exec("CREATE PROCEDURE P() READS SQL DATA BEGIN SELECT A.ID, B.ID FROM A, B WHERE A.S = B.L AND B.L = 'a'; END");
  Exec("CREATE FUNCTION F() RETURNS TABLE READS SQL DATA RETURN (SELECT A.ID, B.ID AS BID FROM A, B "
       "WHERE A.S = B.L AND B.L = 'a')");
  EXPECT_EQ(Answer("SELECT * FROM (TABLE(P())) X"), rows);
  EXPECT_EQ(Answer("SELECT * FROM TABLE(F()) X"), rows);
}

// The binding finds the aggregates of a select list in the walk that finds
// its implied relations: a select list whose implied relation is dropped
// (text across collations), one whose relation stays (integers) and one
// with none still make one row of aggregates (and a grouped query one per
// group), as the same query not simplified does.
TEST_F(SqlJoinPlans, SelectListAggregatesBesideImpliedRelations) {
  Exec("CREATE TABLE A (ID INTEGER, S VARCHAR(4))");
  Exec("CREATE TABLE B (ID INTEGER, L VARCHAR(4) LOCALE 1036 IGNORE SYMBOLS)");
  Exec("INSERT INTO A VALUES (1, 'a'), (2, 'a-'), (3, 'b'), (4, NULL), (5, '-a')");
  Exec("INSERT INTO B VALUES (1, 'a'), (2, 'a-'), (3, 'b'), (4, NULL)");
  const struct {
    const char* Query;
    Lines Rows;
  } cases[] = {
      {"SELECT SUM(CASE WHEN (A.S = B.L AND B.L = 'a') THEN 1 ELSE 0 END) FROM A, B", {"6"}},
      {"SELECT COUNT(*), SUM(CASE WHEN (A.ID = B.ID AND B.ID = 2) THEN 10 ELSE 0 END) FROM A, B", {"20,10"}},
      {"SELECT MAX(A.ID), MIN(B.ID) FROM A, B WHERE A.S = B.L AND B.L = 'a'", {"5,1"}},
      {"SELECT B.ID, SUM(CASE WHEN (A.S = B.L AND B.L = 'a') THEN 1 ELSE 0 END) FROM A, B GROUP BY B.ID",
       {"1,3", "2,3", "3,0", "4,0"}},
      {"SELECT CASE WHEN (A.ID = B.ID AND B.ID = 2) THEN 1 ELSE 0 END FROM A, B WHERE A.ID = 2 AND B.ID < 3",
       {"0", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(Answer(c.Query), c.Rows);
    EXPECT_EQ(Answer(std::string("#S- ") + c.Query), c.Rows);
  }
}

}  // namespace
