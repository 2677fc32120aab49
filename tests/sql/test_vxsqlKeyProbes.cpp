// Tests of vxsqlRowBuilderPlan and vxsqlRowRange through SQL text: a table
// reached through a key relation is read from the keys of its index alone
// when nothing of the query reads a field of it that no key holds exactly
// (COUNT(*), key columns selected or compared); the optimiser log tells
// when that path runs and when it must not (a non-key column selected,
// filtered or summed, an expression or HAVING over the table, text keys).
// Its rows equal those of the record-reading path (the same query with a
// column over a non-key column put before its own, dropped again) and a
// model, on
// random tables with NULL keys, duplicates, composite and text keys, in an
// outer join and inside a transaction that changed the table.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

// Verbose: the probed table's rows came from its index keys.
constexpr const char* kProbeLine = "Rows of ";
constexpr const char* kProbeKeys = " read from the keys of index ";

// The record-path twin of a query: its select list led by a column (an
// aggregate) over T's non-key column V, which the twin's rows then lose;
// the plan is the same, the rows come from T's records.
std::string RecordTwin(const std::string& query, bool aggregate) {
  return "SELECT " + std::string(aggregate ? "MAX(T.V), " : "T.V, ") + query.substr(7);
}
Lines WithoutFirstColumn(Lines rows) {
  for (std::string& r : rows) r.erase(0, r.find(',') + 1);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string Value(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("NULL"); }

class SqlKeyProbes : public SqlTextFixture {
 protected:
  // The sorted rows of a query that must succeed; `keys` tells whether a
  // table's rows were read from its index keys (the log's line).
  Lines Answer(const std::string& query, bool* keys = nullptr) {
    sqltext::TRun r = Run("#L+ #V+ " + query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    Lines rows = sqltext::Rows(r.Cursor);
    std::sort(rows.begin(), rows.end());
    if (keys)
      *keys = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
        const size_t p = l.find_first_not_of(' ');
        return p != std::string::npos && l.compare(p, 8, kProbeLine) == 0 && l.find(kProbeKeys) != std::string::npos;
      });
    return rows;
  }
  // The "Rows read:" figure of the statement's log.
  int64_t RowsRead(const std::string& query) {
    sqltext::TRun r = Run("#L+ " + query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    for (const std::string& l : r.Log)
      if (size_t p = l.find("Rows read:"); p != std::string::npos) return std::stoll(l.substr(p + 10));
    return -1;
  }
  // P(ID, K, J, S): few probe rows; T(ID, K, J, S, V): many rows, indexed
  // on K and on (K, J); K and J with NULLs and duplicates, S text of mixed
  // case (an index on it ignoring case), V no index holds.
  struct TRow {
    int Id;
    std::optional<int> K, J;
    std::string S;
    std::optional<int> V;
  };
  std::vector<TRow> Fill(const std::string& table, uint32_t seed, int count, int keys) {
    Exec("CREATE TABLE " + table + " (ID INTEGER, K INTEGER, J SMALLINT, S VARCHAR(4), V INTEGER)");
    std::mt19937 g(seed);
    std::vector<TRow> rows;
    std::string insert;
    for (int i = 0; i < count; ++i) {
      TRow r{i, static_cast<int>(g() % keys) - 2, static_cast<int>(g() % 3), std::string(1, "aAbB"[g() % 4]),
             static_cast<int>(g() % 5)};
      if (g() % 9 == 0) r.K.reset();
      if (g() % 5 == 0) r.J.reset();
      if (g() % 4 == 0) r.V.reset();
      rows.push_back(r);
      insert += std::string(insert.empty() ? "INSERT INTO " + table + " VALUES " : ", ") + "(" + std::to_string(i) +
                ", " + Value(r.K) + ", " + Value(r.J) + ", '" + r.S + "', " + Value(r.V) + ")";
    }
    Exec(insert);
    return rows;
  }
  // The model of P.ID, T.K over P.K = T.K: pairs of equal keys, NULL
  // matching nothing, sorted; `unmatched` adds "ID,-" for each P row
  // without a partner (the left outer join).
  static Lines Pairs(const std::vector<TRow>& p, const std::vector<TRow>& t, bool unmatched = false) {
    Lines out;
    for (const TRow& a : p) {
      bool matched = false;
      for (const TRow& b : t)
        if (a.K && b.K && *a.K == *b.K) {
          out.push_back(std::to_string(a.Id) + "," + std::to_string(*b.K));
          matched = true;
        }
      if (unmatched && !matched) out.push_back(std::to_string(a.Id) + ",-");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The probe and probed tables of one seed with their indices.
  void FillBoth(uint32_t seed, std::vector<TRow>& p, std::vector<TRow>& t) {
    p = Fill("P", seed, 40, 30);
    t = Fill("T", seed + 1000, 1500, 30);
    Exec("CREATE INDEX TK ON T (K)");
    Exec("CREATE INDEX TKJ ON T (K, J)");
    Exec("CREATE INDEX TS ON T (S IGNORE CASE)");
  }
};

// Which queries read the probed table from its keys, by the log: COUNT(*),
// COUNT of a key column, key columns selected or compared take the keys;
// a non-key column selected, compared or summed, an expression over the
// table, HAVING, and a text key (its key may fold case) read the records.
// Every answer and its rows read equal those of the record-path twin.
TEST_F(SqlKeyProbes, TheKeysServeOnlyWhereNothingReadsAFieldTheyDoNotHold) {
  std::vector<TRow> p, t;
  FillBoth(5, p, t);
  // Each query, whether it aggregates, and whether the keys serve.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"SELECT COUNT(*) FROM P, T WHERE P.K = T.K", true, true},
      {"SELECT COUNT(*) FROM P JOIN T ON P.K = T.K", true, true},
      {"SELECT COUNT(T.K), MIN(T.K) FROM P, T WHERE P.K = T.K", true, true},
      {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K", false, true},
      {"SELECT P.ID, T.J FROM P, T WHERE P.K = T.K AND P.J = T.J", false, true},
      // A filter of T, carried over to P by the join's equality, narrows
      // P's scan: the nested loop still reaches T through its keys.
      {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K AND T.K >= 1 AND T.K < 9", false, true},
      {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K ORDER BY T.K", false, true},
      {"SELECT T.ID FROM P, T WHERE P.K = T.K", false, false},
      {"SELECT P.ID, T.V FROM P, T WHERE P.K = T.K", false, false},
      {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K AND T.J > 0", false, false},  // read through index TK
      {"SELECT COUNT(*) FROM P, T WHERE P.K = T.K AND T.V > 1", true, false},
      {"SELECT SUM(T.V) FROM P, T WHERE P.K = T.K", true, false},
      {"SELECT P.ID, T.K + 1 FROM P, T WHERE P.K = T.K", false, false},
      {"SELECT COUNT(*) FROM P, T WHERE P.K = T.K HAVING COUNT(*) > 0", true, false},
      {"SELECT COUNT(*) FROM P, T WHERE P.K = T.K AND T.K + T.ID > 0", true, false},
      {"SELECT COUNT(*) FROM P, T WHERE P.S = T.S", true, false},
      {"SELECT P.ID, T.S FROM P, T WHERE P.S = T.S", false, false},
  };
  for (const auto& [query, aggregate, keys] : cases) {
    SCOPED_TRACE(query);
    const std::string twin = RecordTwin(query, aggregate);
    bool readKeys = false, readKeysToo = true;
    EXPECT_EQ(Answer(query, &readKeys), WithoutFirstColumn(Answer(twin, &readKeysToo)));
    EXPECT_EQ(readKeys, keys);
    EXPECT_FALSE(readKeysToo);
    // The same entries reach the row step on either path.
    EXPECT_EQ(RowsRead(query), RowsRead(twin));
  }
  // The model of the first query.
  EXPECT_EQ(Answer("SELECT COUNT(*) FROM P, T WHERE P.K = T.K"), Lines{std::to_string(Pairs(p, t).size())});
}

// Random tables, several seeds: inner joins over one and two key fields,
// a key-column filter, a left outer join whose NULL-extended rows the keys
// path must give as the record path does, and text joins under a locale
// and ignoring case (records only). Each answer equals the record path's
// and, for the inner and outer joins over K, a model.
TEST_F(SqlKeyProbes, RandomTablesGiveTheRecordPathsRowsAndTheModels) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<TRow> p, t;
    FillBoth(seed * 17, p, t);
    Exec("CREATE TABLE L (ID INTEGER, S VARCHAR(4) LOCALE 1033)");
    Exec("INSERT INTO L SELECT ID, S FROM T");
    Exec("CREATE INDEX LS ON L (S)");
    struct TCase {
      std::string Query;
      bool Keys;
    };
    const std::vector<TCase> cases = {
        {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K", true},
        {"SELECT P.ID, T.K, T.J FROM P, T WHERE T.K = P.K AND T.J = P.J", true},
        {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K AND T.K >= 0", true},  // P's scan narrowed
        {"SELECT P.ID, T.K FROM P LEFT JOIN T ON P.K = T.K", true},
        {"SELECT P.ID, T.S FROM P, T WHERE P.S = T.S", false},
        {"SELECT P.ID, T.S FROM P, T WHERE UPPER(P.S) = T.S", false},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Query);
      bool keys = false, keysToo = true;
      EXPECT_EQ(Answer(c.Query, &keys), WithoutFirstColumn(Answer(RecordTwin(c.Query, false), &keysToo)));
      EXPECT_FALSE(keysToo);
      // An outer join may run unplanned: the keys are then not probed.
      if (c.Query.find("LEFT") == std::string::npos) {
        EXPECT_EQ(keys, c.Keys);
      }
    }
    // Text keys under a locale: never from the keys.
    bool keys = true;
    EXPECT_EQ(Answer("SELECT P.ID, L.S FROM P, L WHERE P.S = L.S", &keys),
              Answer("SELECT P.ID, L.S FROM P, L WHERE P.S = L.S AND L.ID >= 0"));
    EXPECT_FALSE(keys);
    EXPECT_EQ(Answer(cases[0].Query), Pairs(p, t));
    EXPECT_EQ(Answer(cases[3].Query), Pairs(p, t, true));
    // Counts that read no field of T: the key equality the probes decide
    // reads nothing (its entries need not become records); an IS NULL key
    // and a second key column are still tested on the rows.
    // (Keys asserted only for the joins planned as probes; the outer join's
    // COUNT(*) logs no rows read of its own.)
    enum TShape { Probed, Ranged, Outer };
    const auto count = [&](const std::string& query, size_t model, TShape shape = Probed) {
      SCOPED_TRACE(query);
      bool keys = false;
      EXPECT_EQ(Answer(query, &keys), Lines{std::to_string(model)});
      if (shape == Probed) {
        EXPECT_TRUE(keys);
      }
      EXPECT_EQ(Answer(query), WithoutFirstColumn(Answer(RecordTwin(query, true))));
      if (shape != Outer) {
        EXPECT_EQ(RowsRead(query), RowsRead(RecordTwin(query, true)));
      }
    };
    count("SELECT COUNT(*) FROM P, T WHERE P.K = T.K", Pairs(p, t).size());
    count("SELECT COUNT(*) FROM P LEFT JOIN T ON P.K = T.K", Pairs(p, t, true).size(), Outer);
    size_t bothKeys = 0, nullKeys = 0;
    for (const TRow& a : p)
      for (const TRow& b : t) bothKeys += a.K && b.K && a.J && b.J && *a.K == *b.K && *a.J == *b.J ? 1 : 0;
    for (const TRow& b : t) nullKeys += b.K ? 0 : 1;
    count("SELECT COUNT(*) FROM P, T WHERE T.K = P.K AND T.J = P.J", bothKeys);
    count("SELECT COUNT(*) FROM P, T WHERE T.K IS NULL AND P.ID < 3", nullKeys * 3, Ranged);
    Exec("DROP TABLE P");
    Exec("DROP TABLE T");
    Exec("DROP TABLE L");
  }
}

// Probes whose values and keys are integers of different widths and
// signs: the probe key is made straight from the value where it fits the
// key field, the rows are the plain nested loop's (#I-), values beyond
// the key field's type (negative against BYTE and WORD, past SMALLINT)
// included.
TEST_F(SqlKeyProbes, ProbeKeysOfEveryIntegerWidthAnswerAsThePlainLoop) {
  const char* types[] = {"BYTE", "SMALLINT", "WORD", "INTEGER", "BIGINT"};
  std::mt19937 g(31);
  std::string t;
  const int values[] = {-70000, -300, -1, 0, 1, 7, 200, 255, 256, 40000, 65535, 70000};
  std::vector<int> probes;  // -1: NULL
  for (int i = 0; i < 30; ++i) probes.push_back(g() % 7 == 0 ? -1 : static_cast<int>(g() % 12));
  for (int i = 0; i < 600; ++i) {
    const int v = values[g() % 12];
    t += (t.empty() ? "(" : ", (") + std::to_string(i);
    for (const char* type : types) {
      const std::string name(type);
      const bool fits = name == "BYTE"       ? v >= 0 && v <= 255
                        : name == "SMALLINT" ? v >= -32768 && v <= 32767
                        : name == "WORD"     ? v >= 0 && v <= 65535
                                             : true;
      t += ", " + (fits && g() % 9 != 0 ? std::to_string(v) : std::string("NULL"));
    }
    t += ")";
  }
  std::string columns;
  for (const char* type : types) columns += std::string(", C") + type + " " + type;
  Exec("CREATE TABLE T (ID INTEGER" + columns + ")");
  Exec("INSERT INTO T VALUES " + t);
  for (const char* probe : {"INTEGER", "BIGINT", "SMALLINT"}) {
    std::string p;
    for (size_t i = 0; i < probes.size(); ++i) {
      const bool small = std::string(probe) == "SMALLINT";
      const int v = probes[i] < 0 ? 0 : values[probes[i]];
      p += (p.empty() ? "(" : ", (") + std::to_string(i) + ", " +
           (probes[i] < 0 || (small && (v < -32768 || v > 32767)) ? std::string("NULL") : std::to_string(v)) + ")";
    }
    Exec(std::string("CREATE TABLE P (ID INTEGER, V ") + probe + ")");
    Exec("INSERT INTO P VALUES " + p);
    for (const char* type : types) {
      const std::string column = std::string("C") + type;
      Exec("CREATE INDEX TX ON T (" + column + ")");
      const std::string query = "SELECT P.ID, T.ID FROM P, T WHERE P.V = T." + column;
      SCOPED_TRACE(query + " with P.V " + probe);
      sqltext::TRun r = Run("#L+ #V+ " + query);
      ASSERT_EQ(r.Code, 0) << r.Error;
      Lines rows = sqltext::Rows(r.Cursor);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, Answer("#I- " + query));
      EXPECT_NE(std::find(r.Log.begin(), r.Log.end(), "    Index name:TX"), r.Log.end());
      Exec("DROP INDEX T.TX");
    }
    Exec("DROP TABLE P");
  }
}

// Ranges closed on both sides over an integer key of every width,
// ascending and descending: where both bounds are integers that fit the
// key field, the range alone decides (its two factors are not evaluated
// per record); bounds beyond the field's type, a fractional bound, an
// open range over NULL keys, a third factor, bounds from another table
// and NOT keep the evaluation. Every answer is the model's and the plain
// loop's (#I-).
TEST_F(SqlKeyProbes, ClosedIntegerRangesAnswerAsTheModel) {
  const char* types[] = {"BYTE", "SMALLINT", "WORD", "INTEGER", "BIGINT"};
  std::mt19937 g(77);
  struct TRow {
    int Id;
    std::optional<int> C;
  };
  std::vector<TRow> rows;
  std::string values;
  for (int i = 0; i < 400; ++i) {
    TRow r{i, static_cast<int>(g() % 60)};
    if (g() % 8 == 0) r.C.reset();
    rows.push_back(r);
    values += (values.empty() ? "(" : ", (") + std::to_string(i) + ", " + Value(r.C) + ", " +
              std::to_string(i % 3) + ")";
  }
  // Bounds: lower relation, its value, upper relation, its value (as text).
  struct TRange {
    const char* Low;
    std::string LowValue;
    const char* High;
    std::string HighValue;
  };
  std::vector<TRange> ranges;
  const std::string bounds[] = {"-1", "0", "5", "17", "30", "59", "60", "300", "-70000", "70000", "12.5"};
  for (int i = 0; i < 40; ++i)
    ranges.push_back({g() % 2 ? ">=" : ">", bounds[g() % 11], g() % 2 ? "<=" : "<", bounds[g() % 11]});
  auto holds = [](int c, const std::string& op, const std::string& v) {
    const double d = std::stod(v);
    return op == ">=" ? c >= d : op == ">" ? c > d : op == "<=" ? c <= d : c < d;
  };
  Exec("CREATE TABLE P (ID INTEGER, V INTEGER)");
  Exec("INSERT INTO P VALUES (1, 10), (2, 40), (3, NULL)");
  for (const char* type : types) {
    for (const char* direction : {"", " DESC"}) {
      Exec(std::string("CREATE TABLE T (ID INTEGER, C ") + type + ", M INTEGER)");
      Exec("INSERT INTO T VALUES " + values);
      Exec(std::string("CREATE INDEX TC ON T (C") + direction + ")");
      for (const TRange& r : ranges) {
        const std::string low = "C " + std::string(r.Low) + " " + r.LowValue;
        const std::string high = "C " + std::string(r.High) + " " + r.HighValue;
        Lines model, third, open;
        for (const TRow& row : rows) {
          if (!row.C) continue;
          const bool upper = holds(*row.C, r.High, r.HighValue);
          if (upper) open.push_back(std::to_string(row.Id));
          if (!holds(*row.C, r.Low, r.LowValue) || !upper) continue;
          model.push_back(std::to_string(row.Id));
          if (row.Id % 3 == 1) third.push_back(std::to_string(row.Id));
        }
        for (Lines* l : {&model, &third, &open}) std::sort(l->begin(), l->end());
        const std::vector<std::pair<std::string, const Lines*>> queries = {
            {"SELECT ID FROM T WHERE " + low + " AND " + high, &model},
            {"SELECT ID FROM T WHERE " + high + " AND " + low, &model},
            {"SELECT ID FROM T WHERE " + low + " AND " + high + " AND M = 1", &third},
            {"SELECT ID FROM T WHERE " + high, &open},
            {"SELECT ID FROM T WHERE NOT (C " + std::string(std::string(r.High) == "<" ? ">=" : ">") + " " +
                 r.HighValue + ") AND " + low,
             &model},
        };
        for (const auto& [query, expected] : queries) {
          SCOPED_TRACE(std::string(type) + direction + ": " + query);
          EXPECT_EQ(Answer(query), *expected);
          EXPECT_EQ(Answer("#I- " + query), *expected);
        }
      }
      // Bounds from another table's row, each probe a closed range.
      const std::string join = "SELECT P.ID, T.ID FROM P, T WHERE T.C >= P.V AND T.C < P.V + 15";
      Lines pairs;
      for (int p : {1, 2})
        for (const TRow& row : rows)
          if (row.C && *row.C >= (p == 1 ? 10 : 40) && *row.C < (p == 1 ? 25 : 55))
            pairs.push_back(std::to_string(p) + "," + std::to_string(row.Id));
      std::sort(pairs.begin(), pairs.end());
      EXPECT_EQ(Answer(join), pairs) << type << direction;
      Exec("DROP TABLE T");
    }
  }
}

// Probes in key order (the probed index's kept leaf then serves the next
// probe, or the leaf after it) and in no order, over keys whose entries
// fill several leaves of the probed index, with absent keys, repeated
// keys and NULLs among them: COUNT(*) and the key column come from the
// keys, a non-key column from the records; a filter of either side and
// the left outer join. Every answer is the plain nested loop's (#I-), the
// pairs the model's.
TEST_F(SqlKeyProbes, ProbesInAndOutOfKeyOrderOverRunsOfManyLeaves) {
  std::mt19937 g(2024);
  // T: 3000 rows, most of them on keys 2 and 7 (runs of about a thousand
  // entries, several leaves each), V = ID % 5.
  std::vector<TRow> t;
  std::string insert;
  for (int i = 0; i < 3000; ++i) {
    const int pick = static_cast<int>(g() % 10);
    TRow r{i, pick < 4 ? 2 : pick < 8 ? 7 : static_cast<int>(g() % 10), 0, "a", i % 5};
    if (g() % 50 == 0) r.K.reset();
    t.push_back(r);
    insert += std::string(insert.empty() ? "INSERT INTO T VALUES " : ", ") + "(" + std::to_string(i) + ", " +
              Value(r.K) + ", 0, 'a', " + Value(r.V) + ")";
  }
  Exec("CREATE TABLE T (ID INTEGER, K INTEGER, J SMALLINT, S VARCHAR(4), V INTEGER)");
  Exec(insert);
  Exec("CREATE INDEX TK ON T (K)");
  // P: keys -1 .. 11 (3, 5 and 11 absent from T at times), repeated, NULL.
  std::vector<TRow> probes;
  for (int i = 0; i < 40; ++i) {
    TRow r{i, static_cast<int>(g() % 13) - 1, 0, "a", 0};
    if (i % 11 == 5) r.K.reset();
    probes.push_back(r);
  }
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "probes in key order" : "probes in no order");
    std::vector<TRow> p = probes;
    if (ordered)
      std::stable_sort(p.begin(), p.end(), [](const TRow& a, const TRow& b) { return a.K.value_or(-9) < b.K.value_or(-9); });
    std::string rows;
    for (const TRow& r : p)
      rows += std::string(rows.empty() ? "INSERT INTO P VALUES " : ", ") + "(" + std::to_string(r.Id) + ", " +
              Value(r.K) + ", 0, 'a', 0)";
    Exec("CREATE TABLE P (ID INTEGER, K INTEGER, J SMALLINT, S VARCHAR(4), V INTEGER)");
    Exec(rows);
    struct TCase {
      std::string Query;
      bool Keys;
    };
    const std::vector<TCase> cases = {
        {"SELECT COUNT(*) FROM P, T WHERE P.K = T.K", true},
        {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K", true},
        {"SELECT P.ID, SUM(T.V) FROM P, T WHERE P.K = T.K GROUP BY P.ID", false},
        {"SELECT P.ID, T.ID FROM P, T WHERE P.K = T.K AND T.V = 3", false},
        {"SELECT P.ID, T.K FROM P, T WHERE P.K = T.K AND P.ID > 20", true},
        {"SELECT P.ID, T.ID FROM P LEFT JOIN T ON P.K = T.K", false},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Query);
      bool keys = !c.Keys;
      const Lines rows = Answer(c.Query, &keys);
      EXPECT_EQ(rows, Answer("#I- " + c.Query));
      EXPECT_EQ(keys, c.Keys);
    }
    EXPECT_EQ(Answer(cases[1].Query), Pairs(p, t));
    Exec("DROP TABLE P");
  }
}

// Inside a transaction that inserted, deleted and re-keyed rows of the
// probed table the keys give the transaction's own rows, as the records
// do and as the model says; after the rollback the table's first rows.
TEST_F(SqlKeyProbes, AnOpenTransactionsOwnChangesAreSeenThroughTheKeys) {
  std::vector<TRow> p, t;
  FillBoth(77, p, t);
  const std::string query = "SELECT P.ID, T.K FROM P, T WHERE P.K = T.K";
  const Lines before = Pairs(p, t);
  Exec("START TRANSACTION");
  Exec("INSERT INTO T VALUES (5000, 3, 1, 'a', 1), (5001, 3, NULL, 'b', NULL), (5002, NULL, 2, 'a', 2)");
  Exec("DELETE FROM T WHERE ID < 300");
  Exec("UPDATE T SET K = 4 WHERE ID BETWEEN 300 AND 500 AND K = 5");
  std::vector<TRow> changed;
  for (TRow r : t) {
    if (r.Id < 300) continue;
    if (r.Id <= 500 && r.K && *r.K == 5) r.K = 4;
    changed.push_back(r);
  }
  changed.push_back({5000, 3, 1, "a", 1});
  changed.push_back({5001, 3, std::nullopt, "b", std::nullopt});
  changed.push_back({5002, std::nullopt, 2, "a", 2});
  bool keys = false, keysToo = true;
  const Lines inside = Answer(query, &keys);
  EXPECT_TRUE(keys);
  EXPECT_EQ(inside, Pairs(p, changed));
  EXPECT_EQ(inside, WithoutFirstColumn(Answer(RecordTwin(query, false), &keysToo)));
  EXPECT_FALSE(keysToo);
  EXPECT_NE(inside, before);
  Exec("ROLLBACK");
  EXPECT_EQ(Answer(query, &keys), before);
  EXPECT_TRUE(keys);
}

}  // namespace

namespace {

// The outer table of a planned join whose rows go to an aggregate (or the
// default writer) is read a leaf of its index at a time: after another
// session's committed changes of it and with this transaction's own open,
// the counts, sums and the left join's rows are the model's and the plain
// nested loop's (#I-), before and after the rollback.
TEST_F(SqlKeyProbes, TheOuterTableReadByLeavesSeesWhatItsTransactionSees) {
  std::vector<TRow> p = Fill("P", 91, 700, 40), t = Fill("T", 92, 1200, 40);
  Exec("CREATE INDEX TK ON T (K)");
  const auto answers = [&](const std::vector<TRow>& pr, const std::string& when) {
    SCOPED_TRACE(when);
    size_t pairs = 0, rows = 0;
    int64_t sum = 0;
    bool anyV = false;
    for (const TRow& a : pr) {
      size_t matched = 0;
      for (const TRow& b : t)
        if (a.K && b.K && *a.K == *b.K) {
          ++matched;
          if (b.V) sum += *b.V, anyV = true;
        }
      pairs += matched;
      rows += matched > 0 ? matched : 1;
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT COUNT(*) FROM P JOIN T ON P.K = T.K", std::to_string(pairs)},
        {"SELECT SUM(T.V) FROM P, T WHERE P.K = T.K", anyV ? std::to_string(sum) : std::string("NULL")},
        {"SELECT COUNT(*) FROM P LEFT JOIN T ON P.K = T.K", std::to_string(rows)},
        {"SELECT COUNT(*) FROM P, T WHERE P.K = T.K AND P.ID >= 350", ""},
    };
    for (const auto& [query, model] : cases) {
      SCOPED_TRACE(query);
      const Lines answer = Answer(query);
      if (!model.empty()) {
        EXPECT_EQ(answer, Lines{model});
      }
      EXPECT_EQ(answer, Answer("#I- " + query));
    }
    EXPECT_EQ(Answer("SELECT P.ID, T.K FROM P, T WHERE P.K = T.K"), Pairs(pr, t));
  };
  answers(p, "committed rows");
  // Another session's transaction changes P and commits (an open one
  // would hold this session's reads off): the next join reads P as changed.
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  for (const char* text : {"START TRANSACTION", "INSERT INTO P VALUES (9000, 3, 0, 'a', 1), (9001, 4, 0, 'a', 1)",
                           "DELETE FROM P WHERE ID < 100", "UPDATE P SET K = K + 1 WHERE ID BETWEEN 100 AND 200",
                           "COMMIT"})
    EXPECT_EQ(RunOn(otherDb, text), 0) << text << ": " << vxtest::PendingText();
  std::vector<TRow> committed;
  for (TRow r : p) {
    if (r.Id < 100) continue;
    if (r.Id <= 200 && r.K) r.K = *r.K + 1;
    committed.push_back(r);
  }
  committed.push_back({9000, 3, 0, "a", 1});
  committed.push_back({9001, 4, 0, "a", 1});
  p = committed;
  answers(p, "another session's changes committed");
  // This transaction's own changes of P are seen.
  Exec("START TRANSACTION");
  Exec("INSERT INTO P VALUES (8000, 3, 0, 'a', 1), (8001, NULL, 0, 'a', 1), (8002, 5, 0, 'a', 1)");
  Exec("DELETE FROM P WHERE ID BETWEEN 200 AND 320");
  Exec("UPDATE P SET K = 7 WHERE ID BETWEEN 400 AND 470");
  std::vector<TRow> changed;
  for (TRow r : p) {
    if (r.Id >= 200 && r.Id <= 320) continue;
    if (r.Id >= 400 && r.Id <= 470) r.K = 7;
    changed.push_back(r);
  }
  changed.push_back({8000, 3, 0, "a", 1});
  changed.push_back({8001, std::nullopt, 0, "a", 1});
  changed.push_back({8002, 5, 0, "a", 1});
  answers(changed, "own changes open");
  Exec("ROLLBACK");
  answers(p, "after the rollback");
  otherDb->Free();
  other->Free();
}


// Probes through several indexes of one table in one statement: the OR
// of joins on W (a wide key under a locale), S (a plain 8-bit key), N (an
// integer key) and M (a descending key of small integers leading nine
// fields, whose NULL marks take two bytes) probes B through a different
// index for each term, in
// turns when the statement runs again and inside a correlated sub-query;
// texts NULL, empty, of every length up to the field's and with bytes the
// probes refuse (non-printable, past 7 bits) take their paths. Every count
// and pair list equals the model's on random tables.
TEST_F(SqlKeyProbes, ProbesThroughSeveralIndexesOfOneTableAnswerAsTheModel) {
  struct TText {
    int Id;
    std::optional<std::string> W, S;
    std::optional<int> N, M;
  };
  // Words of "abAB" up to six letters (the fields' length), a few with a
  // tab or a byte past 7 bits in S, NULL and empty texts among them.
  const auto word = [](std::mt19937& g) -> std::optional<std::string> {
    const uint32_t r = g() % 16;
    if (r == 0) return std::nullopt;
    if (r == 1) return std::string();
    std::string w;
    for (uint32_t n = 1 + g() % 3 + (r == 2 ? 3 : 0); w.size() < n;) w += "abAB"[g() % 4];
    return w;
  };
  const auto literal = [](const std::optional<std::string>& t) { return t ? "'" + *t + "'" : std::string("NULL"); };
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed * 131);
    const auto fill = [&](const std::string& table, int count) {
      Exec("CREATE TABLE " + table +
           " (ID INTEGER, W NVARCHAR(6) LOCALE 1033 IGNORE NONSPACE, S VARCHAR(6), N INTEGER, M SMALLINT, "
           "X1 INTEGER, X2 INTEGER, X3 INTEGER, X4 INTEGER)");
      std::vector<TText> rows;
      std::string insert;
      for (int i = 0; i < count; ++i) {
        TText r{i, word(g), word(g), static_cast<int>(g() % 40), static_cast<int>(g() % 40)};
        if (r.S && !r.S->empty() && g() % 12 == 0) (*r.S)[0] = g() % 2 ? '\t' : '\xE9';
        if (g() % 10 == 0) r.N.reset();
        if (g() % 10 == 0) r.M.reset();
        rows.push_back(r);
        insert += std::string(insert.empty() ? "INSERT INTO " + table + " VALUES " : ", ") + "(" +
                  std::to_string(i) + ", " + literal(r.W) + ", " + literal(r.S) + ", " + Value(r.N) + ", " +
                  Value(r.M) + ", 1, 2, 3, 4)";
      }
      Exec(insert);
      return rows;
    };
    const std::vector<TText> a = fill("A", 60), b = fill("B", 400);
    Exec("CREATE INDEX BW ON B (W LOCALE 1033 IGNORE NONSPACE)");
    Exec("CREATE INDEX BS ON B (S)");
    Exec("CREATE INDEX BN ON B (N)");
    Exec("CREATE INDEX BM ON B (M DESC, ID, N, X1, X2, X3, X4, S, W)");
    // The model: equal texts (the locale orders these letters apart, case
    // included), NULL equal to nothing.
    const auto equal = [](const auto& x, const auto& y) { return x && y && *x == *y; };
    // Per query: which of W, S, N, M its OR-terms join on.
    const std::vector<std::pair<std::string, std::string>> joins = {
        {"A.W = B.W", "W"}, {"A.S = B.S", "S"}, {"A.W = B.W OR A.S = B.S", "WS"}, {"A.S = B.S OR A.W = B.W", "WS"},
        {"A.N = B.N OR A.M = B.M", "NM"}, {"A.W = B.W OR A.N = B.N OR A.S = B.S OR A.M = B.M", "WSNM"},
    };
    const auto matches = [&](const TText& x, const TText& y, const std::string& on) {
      return (on.find('W') != std::string::npos && equal(x.W, y.W)) ||
             (on.find('S') != std::string::npos && equal(x.S, y.S)) ||
             (on.find('N') != std::string::npos && equal(x.N, y.N)) ||
             (on.find('M') != std::string::npos && equal(x.M, y.M));
    };
    for (int turn = 0; turn < 2; ++turn) {
      SCOPED_TRACE(turn);
      for (const auto& [where, on] : joins) {
        SCOPED_TRACE(where);
        Lines pairs;
        for (const TText& x : a)
          for (const TText& y : b)
            if (matches(x, y, on)) pairs.push_back(std::to_string(x.Id) + "," + std::to_string(y.Id));
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(Answer("SELECT COUNT(*) FROM A, B WHERE " + where), Lines{std::to_string(pairs.size())});
        EXPECT_EQ(Answer("SELECT A.ID, B.ID FROM A, B WHERE " + where), pairs);
      }
    }
    // Per row of A, its partners counted by a sub-query that probes B.
    Lines perRow;
    for (const TText& x : a) {
      size_t n = 0;
      for (const TText& y : b) n += matches(x, y, "WS") ? 1 : 0;
      perRow.push_back(std::to_string(x.Id) + "," + std::to_string(n));
    }
    std::sort(perRow.begin(), perRow.end());
    EXPECT_EQ(Answer("SELECT X.ID, (SELECT COUNT(*) FROM A, B WHERE A.ID = X.ID AND (A.W = B.W OR A.S = B.S)) "
                     "FROM A X"),
              perRow);
    Exec("DROP TABLE A");
    Exec("DROP TABLE B");
  }
}

}  // namespace
