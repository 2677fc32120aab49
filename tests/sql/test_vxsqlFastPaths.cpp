// Results of the query shapes that take a faster path (an integer column
// compared with an integer literal read in place, ordered results) against a
// model or the general evaluation of the same query: NULLs, negative values,
// both sides, every relation, NOT, ties, descending order, empty tables;
// the record test of a full scan (vxSqlBuildRecordTest) on random tables
// and conditions against a three-valued model; an integer plus or minus
// constant integers (worked out in place) against a 128-bit model;
// prepared UPDATEs and DELETEs by an equality on a key column against a
// model of the rows while the table's indexes change under them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

struct TRow {
  int Id;
  std::optional<int64_t> Value;
};

class SqlFastPaths : public SqlTextFixture {
 protected:
  // F(ID, S SMALLINT, I INTEGER, L BIGINT): the same value (or NULL) in
  // each column, chosen around the edges of the literals tested below.
  std::vector<TRow> MakeF() {
    Exec("CREATE TABLE F (ID INTEGER, S SMALLINT, I INTEGER, L BIGINT)");
    const std::vector<std::optional<int64_t>> values = {-32768, -8, -7, -1, 0, std::nullopt, 1, 6,
                                                       7,      7,  8,  32767, std::nullopt, -7};
    std::vector<TRow> rows;
    std::string insert = "INSERT INTO F VALUES ";
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string v = values[i] ? std::to_string(*values[i]) : "NULL";
      insert += (i ? ", (" : "(") + std::to_string(i) + ", " + v + ", " + v + ", " + v + ")";
      rows.push_back({static_cast<int>(i), values[i]});
    }
    Exec(insert);
    return rows;
  }
};

// The IDs (ascending) for which `v op lit` holds, under NOT when asked
// (a NULL column never qualifies either way).
Lines Model(const std::vector<TRow>& rows, const std::string& op, int64_t lit, bool columnLeft,
            bool negate) {
  Lines out;
  for (const auto& r : rows) {
    if (!r.Value) continue;
    const int64_t a = columnLeft ? *r.Value : lit, b = columnLeft ? lit : *r.Value;
    bool holds = op == "=" ? a == b : op == "<>" ? a != b : op == "<" ? a < b : op == "<=" ? a <= b
               : op == ">" ? a > b : a >= b;
    if (negate) holds = !holds;
    if (holds) out.push_back(std::to_string(r.Id));
  }
  return out;
}

// The relations of the random tests, by number, and whether one holds.
const char* const kRelations[] = {"=", "<>", "<", "<=", ">", ">="};
bool Holds(int op, int64_t a, int64_t b) {
  switch (op) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a > b;
    default: return a >= b;
  }
}

TEST_F(SqlFastPaths, IntegerColumnAgainstLiteralMatchesTheModelAndTheGeneralPath) {
  const auto rows = MakeF();
  for (const char* column : {"S", "I", "L"})
    for (const std::string op : {"=", "<>", "<", "<=", ">", ">="})
      for (const int64_t lit : {int64_t{7}, int64_t{-7}, int64_t{0}, int64_t{32767}, int64_t{-40000}})
        for (const bool columnLeft : {true, false})
          for (const bool negate : {false, true}) {
            const std::string l = std::to_string(lit);
            const std::string cmp = columnLeft ? std::string(column) + " " + op + " " + l
                                               : l + " " + op + " " + column;
            const std::string where = negate ? "NOT (" + cmp + ")" : cmp;
            // The general path: the column inside an expression.
            const std::string general = columnLeft ? std::string(column) + " + 0 " + op + " " + l
                                                   : l + " " + op + " " + column + " + 0";
            const Lines expected = Model(rows, op, lit, columnLeft, negate);
            SCOPED_TRACE(where);
            EXPECT_EQ(Query("SELECT ID FROM F WHERE " + where + " ORDER BY ID"), expected);
            EXPECT_EQ(Query("SELECT ID FROM F WHERE " + (negate ? "NOT (" + general + ")" : general) +
                            " ORDER BY ID"),
                      expected);
          }
}

TEST_F(SqlFastPaths, LiteralsThatAreNotIntegersKeepTheirComparison) {
  MakeF();
  // A fraction, a NULL literal and a value past the column's range.
  EXPECT_EQ(Query("SELECT ID FROM F WHERE I < 6.5 AND I > 0 ORDER BY ID"), (Lines{"6", "7"}));
  EXPECT_EQ(Query("SELECT ID FROM F WHERE I = 7.0 ORDER BY ID"), (Lines{"8", "9"}));
  EXPECT_EQ(Query("SELECT ID FROM F WHERE L > 3000000000 OR L < -3000000000"), (Lines{}));
  EXPECT_EQ(Query("SELECT ID FROM F WHERE L < 3000000000 AND S >= 32767"), (Lines{"11"}));
  // The comparison in a select item and under OR with another column.
  EXPECT_EQ(Query("SELECT ID, I = 7 FROM F WHERE ID IN (4, 5, 8) ORDER BY ID"),
            (Lines{"4,False", "5,-", "8,True"}));
  EXPECT_EQ(Query("SELECT ID FROM F WHERE S = -7 OR L IS NULL ORDER BY ID"), (Lines{"2", "5", "12", "13"}));
}

TEST_F(SqlFastPaths, ComparisonsOverAnEmptyTableAndAfterChanges) {
  Exec("CREATE TABLE E (ID INTEGER, K INTEGER)");
  EXPECT_EQ(Query("SELECT ID FROM E WHERE K = 7"), (Lines{}));
  // The prepared comparison sees the rows as they are at each execution.
  Exec("INSERT INTO E VALUES (1, 7), (2, NULL), (3, 8)");
  EXPECT_EQ(Query("SELECT ID FROM E WHERE K = 7"), (Lines{"1"}));
  Exec("UPDATE E SET K = 7 WHERE K IS NULL");
  EXPECT_EQ(Query("SELECT ID FROM E WHERE K = 7 ORDER BY ID"), (Lines{"1", "2"}));
  EXPECT_EQ(Query("SELECT ID FROM E WHERE K <> 7 ORDER BY ID"), (Lines{"3"}));
}

struct TOrderKey {
  int Column;  // 0 A, 1 B, 2 C, 3 ID
  bool Desc;
  bool NullsLast;
};

TEST_F(SqlFastPaths, OrderByIntegerKeysMatchesAStableModelSort) {
  // O(ID, A, B, C): ties in every column, NULLs in A and B, negative values.
  Exec("CREATE TABLE O (ID INTEGER, A INTEGER, B BIGINT, C SMALLINT, T NVARCHAR(4))");
  EXPECT_EQ(Query("SELECT ID FROM O ORDER BY A DESC, B"), (Lines{}));
  std::vector<std::array<std::optional<int64_t>, 4>> rows;
  std::string insert = "INSERT INTO O VALUES ";
  for (int i = 0; i < 60; ++i) {
    std::optional<int64_t> a = (i * 7) % 5 - 2, b = (i * 13) % 4 - 1;
    if (i % 9 == 4) a.reset();
    if (i % 7 == 3) b.reset();
    const int64_t c = (i * 11) % 3;
    rows.push_back({a, b, c, i});
    auto text = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    insert += (i ? ", (" : "(") + std::to_string(i) + ", " + text(a) + ", " + text(b) + ", " + std::to_string(c) +
              ", 'x" + std::to_string(i % 3) + "')";
  }
  Exec(insert);
  const char* names[] = {"A", "B", "C", "ID"};
  const std::vector<std::vector<TOrderKey>> orders = {
      {{0, false, false}},
      {{0, true, false}},
      {{0, false, true}},
      {{1, true, true}, {0, false, false}},
      {{2, false, false}, {1, false, true}, {0, true, false}},
      {{2, true, false}, {0, true, true}, {1, false, false}, {3, true, false}},
      {{2, false, false}, {0, false, false}, {1, true, false}, {3, false, false}, {3, true, false}},
  };
  for (const auto& order : orders) {
    std::string by;
    for (const auto& k : order)
      by += std::string(by.empty() ? "" : ", ") + names[k.Column] + (k.Desc ? " DESC" : "") +
            (k.Column < 2 ? (k.NullsLast ? " NULLS LAST" : " NULLS FIRST") : "");
    std::vector<size_t> model(rows.size());
    for (size_t i = 0; i < model.size(); ++i) model[i] = i;
    std::stable_sort(model.begin(), model.end(), [&](size_t x, size_t y) {
      for (const auto& k : order) {
        const auto& a = rows[x][static_cast<size_t>(k.Column)];
        const auto& b = rows[y][static_cast<size_t>(k.Column)];
        if (!a && !b) continue;
        if (!a || !b) return k.NullsLast ? a.has_value() : !a.has_value();
        if (*a != *b) return k.Desc ? *a > *b : *a < *b;
      }
      return false;
    });
    Lines expected;
    for (size_t i : model) expected.push_back(std::to_string(i));
    SCOPED_TRACE(by);
    EXPECT_EQ(Query("SELECT ID FROM O ORDER BY " + by), expected);
    // The same order with a text column among the selected ones (its keys
    // are not compared, the rows still are the same) and behind TOP.
    Lines withText;
    for (size_t i : model) withText.push_back(std::to_string(i) + ",x" + std::to_string(i % 3));
    EXPECT_EQ(Query("SELECT ID, T FROM O ORDER BY " + by), withText);
    EXPECT_EQ(Query("SELECT TOP 5 ID FROM O ORDER BY " + by), Lines(expected.begin(), expected.begin() + 5));
  }
  // A text key takes the general comparison; its ties keep the integer order.
  Lines byText;
  for (int t = 0; t < 3; ++t)
    for (int i = 59; i >= 0; --i)
      if (i % 3 == t) byText.push_back(std::to_string(i));
  EXPECT_EQ(Query("SELECT ID FROM O ORDER BY T, ID DESC"), byText);
}

TEST_F(SqlFastPaths, GroupedRowsHeldInMemoryMatchAModel) {
  // G(K, J, V): groups over one and two integer columns with a NULL group,
  // groups of one row and groups spread over the whole table.
  Exec("CREATE TABLE G (K INTEGER, J SMALLINT, V INTEGER)");
  EXPECT_EQ(Query("SELECT K, COUNT(*) FROM G GROUP BY K"), (Lines{}));
  struct TG {
    std::optional<int64_t> K;
    int64_t J, V;
  };
  std::vector<TG> rows;
  std::string insert = "INSERT INTO G VALUES ";
  for (int i = 0; i < 300; ++i) {
    std::optional<int64_t> k = (i * 37) % 11 - 3;
    if (i % 13 == 5) k.reset();
    if (i == 299) k = 100;  // a group of one row, added last
    const int64_t j = i % 2, v = (i * 7919) % 101 - 50;
    rows.push_back({k, j, v});
    insert += (i ? ", (" : "(") + (k ? std::to_string(*k) : std::string("NULL")) + ", " + std::to_string(j) + ", " +
              std::to_string(v) + ")";
  }
  Exec(insert);
  // The model: groups in key order (NULL first), then COUNT, SUM, MIN, MAX.
  auto model = [&](bool both) {
    std::map<std::pair<std::optional<int64_t>, int64_t>, std::array<int64_t, 4>> groups;
    for (const auto& r : rows) {
      auto [it, fresh] = groups.try_emplace({r.K, both ? r.J : 0}, std::array<int64_t, 4>{0, 0, r.V, r.V});
      auto& a = it->second;
      ++a[0];
      a[1] += r.V;
      a[2] = std::min(a[2], r.V);
      a[3] = std::max(a[3], r.V);
    }
    Lines out;
    for (const auto& [key, a] : groups)
      out.push_back((key.first ? std::to_string(*key.first) : std::string("-")) +
                    (both ? "," + std::to_string(key.second) : std::string()) + "," + std::to_string(a[0]) + "," +
                    std::to_string(a[1]) + "," + std::to_string(a[2]) + "," + std::to_string(a[3]));
    return out;
  };
  // Under memory limits that hold every row (arranged by group, or too
  // large to arrange: the chains are followed), that are passed halfway
  // (the rows held so far go into the intermediate) and that hold none.
  struct TLimit {
    size_t Bytes;
    ~TLimit() { vxSqlQueryMemoryLimit = Bytes; }
  } restore{vxSqlQueryMemoryLimit};
  for (size_t limit : {restore.Bytes, size_t{16000}, size_t{12000}, size_t{5000}, size_t{0}}) {
    SCOPED_TRACE("memory limit " + std::to_string(limit));
    vxSqlQueryMemoryLimit = limit;
    EXPECT_EQ(Query("SELECT K, COUNT(*), SUM(V), MIN(V), MAX(V) FROM G GROUP BY K"), model(false));
    EXPECT_EQ(Query("SELECT K, J, COUNT(*), SUM(V), MIN(V), MAX(V) FROM G GROUP BY K, J"), model(true));
  }
  vxSqlQueryMemoryLimit = restore.Bytes;
  // HAVING over the groups and a WHERE that leaves some groups empty.
  Lines having;
  for (const auto& line : model(false))
    if (std::stoll(line.substr(line.find(',') + 1)) > 27) having.push_back(line);
  EXPECT_EQ(Query("SELECT K, COUNT(*), SUM(V), MIN(V), MAX(V) FROM G GROUP BY K HAVING COUNT(*) > 27"), having);
  EXPECT_EQ(Query("SELECT K, COUNT(*) FROM G WHERE K = 100 OR K IS NULL GROUP BY K"), (Lines{"-,23", "100,1"}));
  // A comparison of a group column with a literal in HAVING reads the
  // grouped rows (the column is rebound to them), also when prepared again.
  Lines k3;
  for (const auto& line : model(false))
    if (line.rfind("3,", 0) == 0 || line.rfind("-2,", 0) == 0) k3.push_back(line);
  const std::string having3 =
      "SELECT K, COUNT(*), SUM(V), MIN(V), MAX(V) FROM G GROUP BY K HAVING K = 3 OR -2 = K";
  EXPECT_EQ(Query(having3), k3);
  EXPECT_EQ(Query(having3), k3);
  const std::string line3 = k3.back().substr(0, k3.back().find(',', 2));
  EXPECT_EQ(Query("SELECT K, COUNT(*) FROM G WHERE K >= 3 GROUP BY K HAVING K < 5 AND NOT (K = 4)"),
            (Lines{line3}));
}

// The record test a full scan applies before the condition: random rows of
// integer columns of four types (NULLs among them) under random OR/AND
// conditions mixing comparisons it reads in place (either side, NOT) with
// factors it does not (an expression, IS NULL, two columns, text), in every
// order. The rows are those of a three-valued model, every record counts
// as read, and a factor after the leading comparisons is evaluated exactly
// for the records the comparisons let through.
TEST_F(SqlFastPaths, FullScanRecordTestMatchesAThreeValuedModel) {
  using V = std::optional<int64_t>;
  struct TR {
    int Id;
    std::array<V, 4> C;  // A SMALLINT, B INTEGER, C BIGINT, D INTEGER
    std::string S;
  };
  const char* const names[] = {"A", "B", "C", "D"};
  // Tri-state: 0 unknown, 1 false, 2 true.
  using TFactor = std::function<int(const TR&)>;
  for (const uint32_t seed : {5u, 11u, 17u}) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    Exec("DROP TABLE IF EXISTS R");
    Exec("CREATE TABLE R (ID INTEGER, A SMALLINT, B INTEGER, C BIGINT, D INTEGER, S VARCHAR(4))");
    std::vector<TR> rows;
    std::string insert = "INSERT INTO R VALUES ";
    const int count = 400;
    for (int i = 0; i < count; ++i) {
      TR r{i, {}, (g() % 3 == 0) ? "x" : "y"};
      std::string text = "(" + std::to_string(i);
      for (auto& c : r.C) {
        if (g() % 6 != 0) c = static_cast<int64_t>(g() % 11) - 5;
        text += ", " + (c ? std::to_string(*c) : std::string("NULL"));
      }
      text += ", '" + r.S + "')";
      insert += (i ? ", " : "") + text;
      rows.push_back(r);
    }
    Exec(insert);
    // One random factor: its SQL text and its model.
    auto factor = [&](std::string& sql) -> TFactor {
      const int column = static_cast<int>(g() % 4), op = static_cast<int>(g() % 6);
      const int64_t lit = static_cast<int64_t>(g() % 13) - 6;
      const std::string c = names[column], l = std::to_string(lit);
      switch (g() % 8) {
        case 0:
        case 1:
        case 2: {  // column op literal, or literal op column, maybe negated
          const bool left = g() % 2 == 0, negate = g() % 3 == 0;
          const std::string cmp = left ? c + " " + kRelations[op] + " " + l : l + " " + kRelations[op] + " " + c;
          sql = negate ? "NOT (" + cmp + ")" : cmp;
          return [=](const TR& r) {
            if (!r.C[static_cast<size_t>(column)]) return 0;
            const int64_t v = *r.C[static_cast<size_t>(column)];
            const bool h = left ? Holds(op, v, lit) : Holds(op, lit, v);
            return (h != negate) ? 2 : 1;
          };
        }
        case 3: {  // the column inside an expression: the general evaluation
          sql = c + " + 0 " + kRelations[op] + " " + l;
          return [=](const TR& r) {
            if (!r.C[static_cast<size_t>(column)]) return 0;
            return Holds(op, *r.C[static_cast<size_t>(column)], lit) ? 2 : 1;
          };
        }
        case 4:
          sql = c + " IS NULL";
          return [=](const TR& r) { return r.C[static_cast<size_t>(column)] ? 1 : 2; };
        case 5: {  // two columns
          const int other = (column + 1) % 4;
          sql = c + " " + kRelations[op] + " " + names[other];
          return [=](const TR& r) {
            const V& a = r.C[static_cast<size_t>(column)];
            const V& b = r.C[static_cast<size_t>(other)];
            if (!a || !b) return 0;
            return Holds(op, *a, *b) ? 2 : 1;
          };
        }
        case 6:
          sql = "S = 'x'";
          return [](const TR& r) { return r.S == "x" ? 2 : 1; };
        default:  // a comparison with a literal of another number class
          sql = c + " " + kRelations[op] + " " + l + ".5";
          return [=](const TR& r) {
            if (!r.C[static_cast<size_t>(column)]) return 0;
            // The text appends ".5": away from zero.
            const double v = static_cast<double>(*r.C[static_cast<size_t>(column)]);
            const double d = static_cast<double>(lit) + (lit < 0 ? -0.5 : 0.5);
            const bool h = op == 0 ? v == d : op == 1 ? v != d : op == 2 ? v < d : op == 3 ? v <= d : op == 4 ? v > d : v >= d;
            return h ? 2 : 1;
          };
      }
    };
    for (int q = 0; q < 120; ++q) {
      std::string where;
      std::vector<std::vector<TFactor>> terms(1 + g() % 3);
      for (size_t t = 0; t < terms.size(); ++t) {
        std::string term;
        const size_t n = 1 + g() % 3;
        for (size_t f = 0; f < n; ++f) {
          std::string sql;
          terms[t].push_back(factor(sql));
          term += (f ? " AND " : "") + sql;
        }
        where += (t ? " OR " : "") + (terms.size() > 1 ? "(" + term + ")" : term);
      }
      Lines expected;
      for (const TR& r : rows) {
        bool any = false;
        for (const auto& term : terms) {
          int state = 2;
          for (const auto& f : term) {
            const int s = f(r);
            if (s == 1) {
              state = 1;
              break;
            }
            if (s == 0) state = 0;
          }
          if (state == 2) any = true;
        }
        if (any) expected.push_back(std::to_string(r.Id));
      }
      SCOPED_TRACE(where);
      sqltext::TRun run = Run("#L+ SELECT ID FROM R WHERE " + where);
      ASSERT_EQ(run.Code, 0) << run.Error;
      Lines got = sqltext::Rows(run.Cursor);
      std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
      EXPECT_EQ(got, expected);
      int64_t read = -1;
      for (const std::string& l : run.Log)
        if (l.rfind("Rows read:", 0) == 0) read = std::atoll(l.c_str() + 10);
      EXPECT_EQ(read, count);
    }
  }
}

// The record test changes nothing of what a statement does: a factor that
// raises (a division by zero) raises or not as in the general evaluation of
// the same condition, and TOP keeps the first matching rows of the scan.
TEST_F(SqlFastPaths, FullScanRecordTestKeepsErrorsAndTheScanOrder) {
  Exec("CREATE TABLE Z (ID INTEGER, A INTEGER, B INTEGER)");
  Exec("INSERT INTO Z VALUES (1, 1, 0), (2, NULL, 0), (3, 2, 0), (4, 2, 0), (5, 1, 0), (6, 2, 0)");
  for (const char* cmp : {"A = 7", "A = 2", "A > 5", "NOT (A <> 1)"}) {
    for (const char* rest : {" AND 1 / B = 1", " AND B = 0", " OR 1 / B = 1"}) {
      std::string general = cmp;
      general.replace(general.find('A'), 1, "A + 0");
      SCOPED_TRACE(std::string(cmp) + rest);
      sqltext::TRun fast = Run(std::string("SELECT ID FROM Z WHERE ") + cmp + rest);
      sqltext::TRun slow = Run("SELECT ID FROM Z WHERE " + general + rest);
      EXPECT_EQ(fast.Code, slow.Code);
      EXPECT_EQ(fast.Error, slow.Error);
      if (fast.Code == 0 && slow.Code == 0) {
        EXPECT_EQ(sqltext::Rows(fast.Cursor), sqltext::Rows(slow.Cursor));
      }
    }
  }
  EXPECT_EQ(Query("SELECT TOP 2 ID FROM Z WHERE A = 2"), (Lines{"3", "4"}));
  EXPECT_EQ(Query("SELECT TOP 2 ID FROM Z WHERE A + 0 = 2"), (Lines{"3", "4"}));
  EXPECT_EQ(Query("SELECT TOP 0 ID FROM Z WHERE A = 2"), (Lines{}));
  EXPECT_EQ(Query("SELECT ID FROM Z WHERE NOT (A = 2) OR A IS NULL"), (Lines{"1", "2", "5"}));
  EXPECT_EQ(Query("SELECT ID FROM Z WHERE A <= -1.5"), (Lines{}));
  EXPECT_EQ(Query("SELECT ID FROM Z WHERE A > -1.5 AND A < 1.5"), (Lines{"1", "5"}));
  // The target rows of UPDATE and DELETE come from the same scan.
  Exec("UPDATE Z SET B = ID WHERE A = 2 AND ID <> 4");
  EXPECT_EQ(Query("SELECT ID, B FROM Z WHERE B <> 0"), (Lines{"3,3", "6,6"}));
  Exec("DELETE FROM Z WHERE NOT (A <> 1)");
  EXPECT_EQ(Query("SELECT ID FROM Z"), (Lines{"2", "3", "4", "6"}));
}

}  // namespace

namespace {

// The inner scans of a join against a three-valued model (tables without
// indexes inside one reached through its key):
// each level's leading comparisons of an integer column with a column of a
// table outside (read once per scan) refuse records before the level's
// factors are evaluated. Columns of two integer types, NULLs on both sides,
// every relation, comparisons made general by "+ 0"; a nested loop of two
// tables also reads exactly the records the general evaluation reads
// ("Rows read").
TEST_F(SqlFastPaths, JoinLevelRecordTestMatchesAThreeValuedModel) {
  using V = std::optional<int64_t>;
  struct TR {
    int Id;
    std::array<V, 2> C;  // A SMALLINT, B INTEGER
  };
  const char* const tables[] = {"P", "Q", "R"};
  std::mt19937 g(29);
  std::vector<std::vector<TR>> rows(3);
  for (size_t t = 0; t < 3; ++t) {
    Exec(std::string("CREATE TABLE ") + tables[t] + " (ID INTEGER, A SMALLINT, B INTEGER)");
    const int count = 20 + static_cast<int>(t) * 7;
    std::string insert = std::string("INSERT INTO ") + tables[t] + " VALUES ";
    for (int i = 0; i < count; ++i) {
      TR r{i, {}};
      std::string text = "(" + std::to_string(i);
      for (auto& c : r.C) {
        if (g() % 7 != 0) c = static_cast<int64_t>(g() % 7) - 3;
        text += ", " + (c ? std::to_string(*c) : std::string("NULL"));
      }
      insert += (i ? ", " : "") + text + ")";
      rows[t].push_back(r);
    }
    Exec(insert);
  }
  // X, reached from P through its key, makes the join a planned one.
  Exec("CREATE TABLE X (ID INTEGER)");
  Exec("CREATE UNIQUE INDEX XID ON X (ID)");
  std::string ids;
  for (int i = 0; i < 40; ++i) ids += (i ? ", (" : "(") + std::to_string(i) + ")";
  Exec("INSERT INTO X VALUES " + ids);
  struct TFactor {
    size_t T1, T2;
    int C1, C2, Op;
    bool General;  // "+ 0" on the left
  };
  int compared = 0;
  for (int q = 0; q < 150; ++q) {
    const size_t n = q % 3 == 0 ? 3 : 2;
    std::vector<TFactor> factors;
    std::string where;
    const size_t count = 1 + g() % 3;
    for (size_t f = 0; f < count; ++f) {
      TFactor x{g() % n, 0, static_cast<int>(g() % 2), static_cast<int>(g() % 2), static_cast<int>(g() % 6),
                g() % 4 == 0};
      x.T2 = (x.T1 + 1 + g() % (n - 1)) % n;
      factors.push_back(x);
    }
    auto text = [&](bool allGeneral) {
      std::string w = "X.ID = P.ID";
      for (size_t f = 0; f < factors.size(); ++f) {
        const TFactor& x = factors[f];
        w += " AND " + std::string(tables[x.T1]) + "." + (x.C1 ? "B" : "A") +
             (x.General || allGeneral ? " + 0 " : " ") + kRelations[x.Op] + " " + tables[x.T2] + "." + (x.C2 ? "B" : "A");
      }
      return w;
    };
    Lines expected;
    for (const TR& p : rows[0])
      for (const TR& o : rows[1])
        for (size_t k = 0; k < (n == 3 ? rows[2].size() : 1); ++k) {
          const TR* row[3] = {&p, &o, n == 3 ? &rows[2][k] : nullptr};
          bool all = true;
          for (const TFactor& x : factors) {
            const V& a = row[x.T1]->C[static_cast<size_t>(x.C1)];
            const V& b = row[x.T2]->C[static_cast<size_t>(x.C2)];
            if (!a || !b || !Holds(x.Op, *a, *b)) all = false;
          }
          if (all)
            expected.push_back(std::to_string(p.Id) + "," + std::to_string(o.Id) +
                               (n == 3 ? "," + std::to_string(row[2]->Id) : std::string()));
        }
    std::sort(expected.begin(), expected.end());
    const std::string select =
        n == 3 ? "SELECT P.ID, Q.ID, R.ID FROM X, P, Q, R WHERE " : "SELECT P.ID, Q.ID FROM X, P, Q WHERE ";
    SCOPED_TRACE(select + text(false));
    sqltext::TRun run = Run("#L+ " + select + text(false));
    ASSERT_EQ(run.Code, 0) << run.Error;
    Lines got = sqltext::Rows(run.Cursor);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    if (n == 2) {
      sqltext::TRun general = Run("#L+ " + select + text(true));
      ASSERT_EQ(general.Code, 0) << general.Error;
      auto read = [](const sqltext::TRun& r) {
        int64_t out = -1;
        for (const std::string& l : r.Log)
          if (l.rfind("Rows read:", 0) == 0) out = std::atoll(l.c_str() + 10);
        return out;
      };
      auto hashed = [](const sqltext::TRun& r) {
        return std::find(r.Log.begin(), r.Log.end(), "Hash join") != r.Log.end();
      };
      // Of a single comparison other than an equality, where neither takes
      // the hash join: the same plan (an equality of two plain columns may
      // take a join index or the hash join, several comparisons may imply
      // filters that their general forms do not).
      if (factors.size() == 1 && factors[0].Op != 0 && !hashed(run) && !hashed(general)) {
        EXPECT_EQ(read(run), read(general));
        ++compared;
      }
      EXPECT_GE(read(run), 0);
    }
  }
  EXPECT_GT(compared, 15);
}

// A column plus or minus constant integers, in a select item and as an
// UPDATE's value: the sums of a 128-bit model, NULL for a NULL column, the
// overflow error past 64 bits (the UPDATE then changes nothing); the same
// with the constant first (no shortcut) where the model allows both orders.
TEST_F(SqlFastPaths, AnIntegerPlusOrMinusConstantsMatchesA128BitModel) {
  Exec("CREATE TABLE N (ID INTEGER, L BIGINT)");
  const int64_t top = INT64_MAX, bottom = INT64_MIN;
  // (The smallest 64-bit number has no literal: a minus before a number
  // one past the largest; the UPDATEs reach it.)
  const std::vector<std::optional<int64_t>> edges = {0,       1,          -1,         top,         bottom + 1,
                                                     top - 1, bottom + 2, 2147483647, -2147483648, std::nullopt};
  std::mt19937_64 random(4242);
  std::vector<std::optional<int64_t>> values = edges;
  for (int i = 0; i < 10; ++i) values.push_back(static_cast<int64_t>(random()) >> (random() % 63));
  std::string insert = "INSERT INTO N VALUES ";
  for (size_t i = 0; i < values.size(); ++i)
    insert += (i ? ", (" : "(") + std::to_string(i) + ", " + (values[i] ? std::to_string(*values[i]) : "NULL") + ")";
  Exec(insert);
  const std::vector<int64_t> magnitudes = {0, 1, 7, 32767, 2147483648, top - 1, top};
  const auto constant = [&] {
    return random() % 3 == 0 ? static_cast<int64_t>(random() >> (random() % 63 + 1))
                             : magnitudes[random() % magnitudes.size()];
  };
  int overflows = 0, sums = 0;
  for (int round = 0; round < 240; ++round) {
    const size_t row = random() % values.size();
    const int terms = 1 + static_cast<int>(random() % 2);
    std::string expression = "L";
    std::optional<__int128> model;
    if (values[row]) model = *values[row];
    bool overflow = false, allAdded = true;
    for (int t = 0; t < terms; ++t) {
      const bool minus = random() % 2 == 0;
      const int64_t c = constant();
      allAdded = allAdded && !minus;
      expression += (minus ? " - " : " + ") + std::to_string(c);
      if (model && !overflow) {
        *model = minus ? *model - c : *model + c;
        overflow = *model > top || *model < bottom;
      }
    }
    const std::string where = " FROM N WHERE ID = " + std::to_string(row);
    SCOPED_TRACE(expression + where);
    if (overflow) {
      ++overflows;
      EXPECT_NE(Fails("SELECT " + expression + where).find("Arithmetic overflow"), std::string::npos);
      EXPECT_NE(Fails("UPDATE N SET L = " + expression + " WHERE ID = " + std::to_string(row)).find("overflow"),
                std::string::npos);
      EXPECT_EQ(Query("SELECT L" + where), (Lines{values[row] ? std::to_string(*values[row]) : "-"}));
      continue;
    }
    const std::string expected = model ? std::to_string(static_cast<int64_t>(*model)) : "-";
    ++sums;
    EXPECT_EQ(Query("SELECT " + expression + where), (Lines{expected}));
    if (allAdded && terms == 1) {  // the constant first: the general sum
      const std::string swapped = expression.substr(4) + " + L";
      EXPECT_EQ(Query("SELECT " + swapped + where), (Lines{expected}));
    }
    Exec("UPDATE N SET L = " + expression + " WHERE ID = " + std::to_string(row));
    EXPECT_EQ(Query("SELECT L" + where), (Lines{expected}));
    values[row] = model ? std::optional<int64_t>(static_cast<int64_t>(*model)) : std::nullopt;
  }
  EXPECT_GT(overflows, 20);
  EXPECT_GT(sums, 100);
}

// The shortcut takes only integers: a fraction, a column of another class
// and a sum of two columns keep the general arithmetic.
TEST_F(SqlFastPaths, SumsOfOtherClassesKeepTheGeneralArithmetic) {
  Exec("CREATE TABLE M (ID INTEGER, I INTEGER, D DOUBLE PRECISION, S SMALLINT)");
  Exec("INSERT INTO M VALUES (1, 5, 2.5, -3), (2, NULL, NULL, NULL)");
  EXPECT_EQ(Query("SELECT I + 1.5, I - 0.5, D + 1, S - 1, I + S - 2 FROM M ORDER BY ID"),
            (Lines{"6.5,4.5,3.5,-4,0", "-,-,-,-,-"}));
  Exec("UPDATE M SET I = I - 7, S = S + 32770 - 32770, D = D - 1 WHERE ID = 1");
  EXPECT_EQ(Query("SELECT I, S, D FROM M WHERE ID = 1"), (Lines{"-2,-3,1.5"}));
}

// One parameter value of a change by key: an integer of 4 or 8 bytes, a
// double or NULL.
struct TKeyValue {
  enum class TKind { Int32, Int64, Double, Null } Kind = TKind::Int32;
  int64_t Whole = 0;
  double Real = 0;
  // The model's answer: whether the key column's `id` equals this value.
  bool Matches(int64_t id) const {
    return Kind == TKind::Null ? false : Kind == TKind::Double ? static_cast<double>(id) == Real : id == Whole;
  }
  std::string Text() const {
    switch (Kind) {
      case TKind::Int32: return "int " + std::to_string(Whole);
      case TKind::Int64: return "bigint " + std::to_string(Whole);
      case TKind::Double: return "double " + std::to_string(Real);
      default: return "NULL";
    }
  }
};

TvxSqlParam KeyParam(const TKeyValue& v) {
  TvxSqlParam p;
  p.ParamType = 1;
  switch (v.Kind) {
    case TKeyValue::TKind::Int32: {
      const auto n = static_cast<int32_t>(v.Whole);
      p.DataType = vxtInt32;
      p.Value.resize(4);
      std::memcpy(p.Value.data(), &n, 4);
      break;
    }
    case TKeyValue::TKind::Int64:
      p.DataType = vxtInt64;
      p.Value.resize(8);
      std::memcpy(p.Value.data(), &v.Whole, 8);
      break;
    case TKeyValue::TKind::Double:
      p.DataType = vxtDouble;
      p.Value.resize(8);
      std::memcpy(p.Value.data(), &v.Real, 8);
      break;
    case TKeyValue::TKind::Null:
      p.DataType = vxtInt32;  // no value: NULL
      break;
  }
  return p;
}

// Runs a prepared change with `params`: its code, the rows it read and
// the rows it changed.
int32_t RunKeyedChange(TvxAbstractStatement* st, TvxSqlParamList params, int32_t& read, int32_t& changed) {
  read = changed = -1;
  EXPECT_EQ(st->SetParams(params.data(), static_cast<int32_t>(params.size())), 0) << vxtest::PendingText();
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
  EXPECT_EQ(cursor, nullptr);
  if (r == 0) {
    EXPECT_EQ(reply.Read(&read, 4), 4);  // the rows read, then the rows changed
    EXPECT_EQ(reply.Read(&changed, 4), 4);
  }
  return r;
}

// A prepared "UPDATE ... SET C = C +/- constant WHERE ID = ?" (worked out on
// the row's bytes) run three times over each case of a SMALLINT, INTEGER
// and BIGINT column against a model and against its twin "C +/- constant
// + 0" (the general evaluation) on a row of the same value: the same sums
// at the edges of each type, NULL staying NULL, the same refusal (and the
// row unchanged) one past the type's range, on every run.
TEST_F(SqlFastPaths, AColumnPlusAConstantUpdatedInPlaceMatchesTheGeneralAssignment) {
  Exec("CREATE TABLE W (ID INTEGER, S SMALLINT, I INTEGER, L BIGINT)");
  Exec("CREATE UNIQUE INDEX WID ON W (ID)");
  const int64_t top = INT64_MAX, bottom = INT64_MIN;
  struct TCase {
    const char* Column;
    std::optional<int64_t> Start;  // nullopt: NULL
    const char* Step;              // " + 1", " - 7", ...
    int64_t Delta;                 // what one run adds
    int64_t Low, High;             // the column type's range
  };
  const int64_t sLow = -32768, sHigh = 32767, iLow = -2147483648LL, iHigh = 2147483647;
  const std::vector<TCase> cases = {
      {"S", 32765, " + 1", 1, sLow, sHigh},          {"S", -32766, " - 1", -1, sLow, sHigh},
      {"S", std::nullopt, " + 1", 1, sLow, sHigh},   {"S", 0, " - 20000", -20000, sLow, sHigh},
      {"I", iHigh - 2, " + 1", 1, iLow, iHigh},      {"I", iLow + 1, " - 1", -1, iLow, iHigh},
      {"I", iLow, " + 2147483648", 2147483648LL, iLow, iHigh},
      {"I", 5, " - 7", -7, iLow, iHigh},             {"I", std::nullopt, " - 3", -3, iLow, iHigh},
      {"I", 1, " + 2 * 3", 6, iLow, iHigh},          {"L", top - 2, " + 1", 1, bottom, top},
      {"L", bottom + 1, " - 1", -1, bottom, top},    {"L", std::nullopt, " + 9", 9, bottom, top},
      {"L", -5, " + 4611686018427387904", int64_t{1} << 62, bottom, top},
  };
  auto* database = static_cast<TvxAbstractDatabase*>(database_);
  const auto prepare = [&](const std::string& text) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep), 0) << vxtest::PendingText();
    return st;
  };
  const auto text = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  int refused = 0;
  for (size_t c = 0; c < cases.size(); ++c) {
    const TCase& k = cases[c];
    const std::string column = k.Column;
    SCOPED_TRACE(column + k.Step + " from " + text(k.Start));
    // Row 2c takes the in-place step, row 2c + 1 its general twin.
    const std::string start = k.Start ? std::to_string(*k.Start) : "NULL";
    Exec("DELETE FROM W");
    Exec("INSERT INTO W VALUES (" + std::to_string(2 * c) + ", 0, 0, 0), (" + std::to_string(2 * c + 1) +
         ", 0, 0, 0)");
    Exec("UPDATE W SET " + column + " = " + start);
    TvxAbstractStatement* step = prepare("UPDATE W SET " + column + " = " + column + k.Step + " WHERE ID = ?");
    TvxAbstractStatement* twin = prepare("UPDATE W SET " + column + " = " + column + k.Step + " + 0 WHERE ID = ?");
    std::optional<int64_t> model = k.Start;
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const __int128 next = model ? static_cast<__int128>(*model) + k.Delta : 0;
      const bool fails = model && (next < k.Low || next > k.High);
      int32_t read = 0, changed = 0, twinRead = 0, twinChanged = 0;
      TKeyValue key;
      key.Whole = static_cast<int64_t>(2 * c);
      const int32_t code = RunKeyedChange(step, {KeyParam(key)}, read, changed);
      const std::string error = code != 0 ? vxtest::PendingText() : std::string();
      key.Whole = static_cast<int64_t>(2 * c + 1);
      const int32_t twinCode = RunKeyedChange(twin, {KeyParam(key)}, twinRead, twinChanged);
      const std::string twinError = twinCode != 0 ? vxtest::PendingText() : std::string();
      EXPECT_EQ(code != 0, fails);
      EXPECT_EQ(twinCode != 0, fails);
      EXPECT_EQ(error, twinError);
      if (fails) {
        ++refused;
      } else {
        EXPECT_EQ(changed, 1);
        if (model) model = static_cast<int64_t>(next);
      }
      EXPECT_EQ(Query("SELECT " + column + " FROM W ORDER BY ID"), (Lines{text(model), text(model)}));
    }
    step->Free();
    twin->Free();
  }
  EXPECT_GE(refused, 10);
}

// Prepared UPDATEs and a DELETE whose WHERE is "ID = value" (a parameter
// or a literal), run many times while the indexes of the table change
// between runs: a unique index on ID, one with duplicates on ID, one on the
// other column, none. Each run answers the rows the model changes; the parameter changes type
// between runs (integers of both sizes, one past the column's range,
// integral doubles, NULL), and some runs are inside an
// explicit transaction that commits or rolls back. The table matches the
// model after every step. (A double with a fraction is left out: it finds
// the rows of its integral part, whichever path answers.)
TEST_F(SqlFastPaths, ChangesByKeyMatchAModelAsTheIndexesChange) {
  Exec("CREATE TABLE K (ID INTEGER, V INTEGER)");
  std::vector<std::pair<int64_t, int64_t>> model;  // (ID, V), IDs repeating without the unique index
  std::string insert = "INSERT INTO K VALUES ";
  for (int64_t id = 0; id < 12; ++id) {
    insert += (id ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id * 10) + ")";
    model.emplace_back(id, id * 10);
  }
  Exec(insert);
  enum TIndexes { UniqueId, DuplicateId, OnV, None };
  // (One name for all: a plan kept past its index would take another's.)
  const char* const kIndexes[] = {"CREATE UNIQUE INDEX KID ON K (ID)", "CREATE INDEX KID ON K (ID)",
                                  "CREATE INDEX KID ON K (V)", nullptr};
  const char* const kDrops[] = {"DROP INDEX K.KID", "DROP INDEX K.KID", "DROP INDEX K.KID", nullptr};
  int indexes = UniqueId;
  Exec(kIndexes[indexes]);
  auto* database = static_cast<TvxAbstractDatabase*>(database_);
  const auto prepare = [&](const std::string& text) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep), 0) << vxtest::PendingText();
    return st;
  };
  TvxAbstractStatement* add = prepare("UPDATE K SET V = V + ? WHERE ID = ?");
  TvxAbstractStatement* seven = prepare("UPDATE K SET V = V + 100 WHERE ID = 7");
  TvxAbstractStatement* remove = prepare("DELETE FROM K WHERE ? = ID");
  const auto tableRows = [&] {
    std::vector<std::pair<int64_t, int64_t>> sorted = model;
    std::sort(sorted.begin(), sorted.end());
    Lines out;
    for (const auto& [id, v] : sorted) out.push_back(std::to_string(id) + "," + std::to_string(v));
    return out;
  };
  std::mt19937 random(45);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::optional<std::vector<std::pair<int64_t, int64_t>>> before;  // the model at START TRANSACTION
  int keyedRuns = 0, otherRuns = 0;
  for (int step = 0; step < 600; ++step) {
    const int what = pick(100);
    TKeyValue key;
    const int kind = pick(20);
    key.Whole = pick(16) - 2;
    if (kind < 16) {
      key.Kind = TKeyValue::TKind::Int32;
    } else if (kind < 18) {
      key.Kind = TKeyValue::TKind::Int64;
      if (pick(3) == 0) key.Whole += int64_t{1} << 32;  // past the column's range: no row
    } else if (kind < 19) {
      key.Kind = TKeyValue::TKind::Double;
      key.Real = static_cast<double>(key.Whole);
    } else {
      key.Kind = TKeyValue::TKind::Null;
    }
    SCOPED_TRACE("step " + std::to_string(step) + ", key " + key.Text() + ", indexes " + std::to_string(indexes));
    int32_t read = 0, changed = 0, expected = 0;
    if (what < 45) {  // UPDATE ... SET V = V + delta WHERE ID = key
      const int32_t delta = pick(11) - 5;
      for (auto& [id, v] : model)
        if (key.Matches(id)) v += delta, ++expected;
      TKeyValue d;
      d.Whole = delta;
      ASSERT_EQ(RunKeyedChange(add, {KeyParam(d), KeyParam(key)}, read, changed), 0) << vxtest::PendingText();
    } else if (what < 55) {  // the literal key
      for (auto& [id, v] : model)
        if (id == 7) v += 100, ++expected;
      key = TKeyValue{};
      key.Whole = 7;
      ASSERT_EQ(RunKeyedChange(seven, {}, read, changed), 0) << vxtest::PendingText();
    } else if (what < 67) {  // DELETE ... WHERE key = ID
      for (const auto& r : model) expected += key.Matches(r.first) ? 1 : 0;
      std::erase_if(model, [&](const auto& r) { return key.Matches(r.first); });
      ASSERT_EQ(RunKeyedChange(remove, {KeyParam(key)}, read, changed), 0) << vxtest::PendingText();
    } else if (what < 82) {  // a new row; a repeated ID only without the unique index
      int64_t id = pick(14) - 1;
      const auto taken = [&] { return std::any_of(model.begin(), model.end(), [&](auto& r) { return r.first == id; }); };
      if (indexes == UniqueId)
        while (taken()) id = pick(40) - 1;
      const int64_t v = pick(1000);
      Exec("INSERT INTO K VALUES (" + std::to_string(id) + ", " + std::to_string(v) + ")");
      model.emplace_back(id, v);
      continue;
    } else if (what < 92) {  // transactions
      if (!before) {
        Exec("START TRANSACTION");
        before = model;
      } else {
        if (pick(2) == 0) {
          Exec("ROLLBACK");
          model = *before;
        } else {
          Exec("COMMIT");
        }
        before.reset();
      }
      continue;
    } else {  // other indexes, outside a transaction
      if (before) continue;
      if (kDrops[indexes]) Exec(kDrops[indexes]);
      std::vector<int64_t> ids;
      for (const auto& r : model) ids.push_back(r.first);
      std::sort(ids.begin(), ids.end());
      indexes = pick(2) == 0 ? pick(4) : UniqueId;
      if (indexes == UniqueId)  // a repeated ID goes first
        for (auto at = std::adjacent_find(ids.begin(), ids.end()); at != ids.end();
             at = std::adjacent_find(at + 1, ids.end())) {
          const int64_t id = *at;
          Exec("DELETE FROM K WHERE ID + 0 = " + std::to_string(id));
          std::erase_if(model, [&](const auto& r) { return r.first == id; });
        }
      if (kIndexes[indexes]) Exec(kIndexes[indexes]);
      continue;
    }
    EXPECT_EQ(changed, expected);
    EXPECT_GE(read, changed);
    const bool keyed = indexes == UniqueId && key.Kind == TKeyValue::TKind::Int32;
    (keyed ? keyedRuns : otherRuns)++;
    if (step % 8 == 0) {
      EXPECT_EQ(Query("SELECT ID, V FROM K ORDER BY ID, V"), tableRows());
    }
  }
  if (before) Exec("COMMIT");
  EXPECT_EQ(Query("SELECT ID, V FROM K ORDER BY ID, V"), tableRows());
  EXPECT_GT(keyedRuns, 100);
  EXPECT_GT(otherRuns, 100);
  add->Free();
  seven->Free();
  remove->Free();
}

// A prepared change by a unique key reads the rows it finds (one, or none
// for a missing key or NULL), and a run refused by another unique index
// changes nothing and leaves the next runs their rows: a row deleted and
// inserted anew under the same key is the one the next run changes.
TEST_F(SqlFastPaths, AChangeByUniqueKeyReadsWhatItFindsAndUndoesARefusedRun) {
  Exec("CREATE TABLE U (ID INTEGER, V INTEGER); CREATE UNIQUE INDEX UV ON U (V); "
       "CREATE UNIQUE INDEX UID ON U (ID); INSERT INTO U VALUES (1, 10), (2, 20), (3, 30)");
  auto* database = static_cast<TvxAbstractDatabase*>(database_);
  TvxAbstractStatement* set = nullptr;
  ASSERT_EQ(database->StatementAlloc(set, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(set->Prepare(TvxPrepareMode::Sql, u"UPDATE U SET V = ? WHERE ID = ?", &prep), 0);
  const auto run = [&](int64_t v, std::optional<int64_t> id, int32_t& read, int32_t& changed) {
    TKeyValue value, key;
    value.Whole = v;
    if (id)
      key.Whole = *id;
    else
      key.Kind = TKeyValue::TKind::Null;
    return RunKeyedChange(set, {KeyParam(value), KeyParam(key)}, read, changed);
  };
  struct TCase {
    int64_t V;
    std::optional<int64_t> Id;
    bool Refused;
    int32_t Changed;
    Lines After;
  };
  const TCase cases[] = {
      {11, 1, false, 1, {"1,11", "2,20", "3,30"}},
      {12, 1, false, 1, {"1,12", "2,20", "3,30"}},
      {13, 1, false, 1, {"1,13", "2,20", "3,30"}},
      {40, 4, false, 0, {"1,13", "2,20", "3,30"}},
      {40, std::nullopt, false, 0, {"1,13", "2,20", "3,30"}},
      {14, 1, false, 1, {"1,14", "2,20", "3,30"}},
      {30, 2, true, 0, {"1,14", "2,20", "3,30"}},  // V = 30 is row 3's
      {21, 2, false, 1, {"1,14", "2,21", "3,30"}},
      {22, 2, false, 1, {"1,14", "2,22", "3,30"}},
      {23, 2, false, 1, {"1,14", "2,23", "3,30"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("V = " + std::to_string(c.V) + ", ID = " + (c.Id ? std::to_string(*c.Id) : "NULL"));
    int32_t read = 0, changed = 0;
    const int32_t r = run(c.V, c.Id, read, changed);
    if (c.Refused) {
      EXPECT_NE(r, 0);
    } else {
      ASSERT_EQ(r, 0) << vxtest::PendingText();
      EXPECT_EQ(changed, c.Changed);
      EXPECT_EQ(read, c.Changed);
    }
    EXPECT_EQ(Query("SELECT ID, V FROM U ORDER BY ID"), c.After);
  }
  // The row of ID 3 anew (another record): the next runs change it.
  Exec("DELETE FROM U WHERE ID = 3; INSERT INTO U VALUES (3, 33)");
  for (int64_t v = 34; v <= 36; ++v) {
    int32_t read = 0, changed = 0;
    ASSERT_EQ(run(v, 3, read, changed), 0) << vxtest::PendingText();
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(Query("SELECT ID, V FROM U ORDER BY ID"), (Lines{"1,14", "2,23", "3," + std::to_string(v)}));
  }
  set->Free();
}

// A prepared INSERT whose values are parameters, a negated literal and a
// constant expression (stored from where they lie, the target fields found
// once per binding): the rows hold what the general assignment stores, a
// NULL parameter stores NULL, and after the table's columns change under
// the statement (its binding made anew) the values go to the columns of
// the new definition, not to fields found for the old one.
TEST_F(SqlFastPaths, PreparedInsertsStoreParametersAndConstantsAcrossNewDefinitions) {
  Exec("CREATE TABLE P (ID INTEGER, A BIGINT, D FLOAT, C INTEGER, E INTEGER)");
  auto* database = static_cast<TvxAbstractDatabase*>(database_);
  TvxAbstractStatement* insert = nullptr;
  ASSERT_EQ(database->StatementAlloc(insert, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(insert->Prepare(TvxPrepareMode::Sql, u"INSERT INTO P (ID, A, D, C, E) VALUES (?, ?, ?, -5, 2 + 3)", &prep),
            0)
      << vxtest::PendingText();
  const auto run = [&](int64_t id, const TKeyValue& a, const TKeyValue& d) {
    TKeyValue key;
    key.Whole = id;
    TvxSqlParamList params = {KeyParam(key), KeyParam(a), KeyParam(d)};
    EXPECT_EQ(insert->SetParams(params.data(), static_cast<int32_t>(params.size())), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(insert->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    EXPECT_EQ(cursor, nullptr);
  };
  const auto value = [](TKeyValue::TKind kind, int64_t whole, double real = 0) {
    TKeyValue v;
    v.Kind = kind;
    v.Whole = whole;
    v.Real = real;
    return v;
  };
  using K = TKeyValue::TKind;
  run(1, value(K::Int32, -7), value(K::Double, 0, 2.5));
  run(2, value(K::Int64, int64_t(1) << 40), value(K::Int32, 3));
  run(3, value(K::Null, 0), value(K::Null, 0));  // NULLs read "-"
  run(4, value(K::Int32, 8), value(K::Int64, -4));
  const Lines first = {"1,-7,2.5,-5,5", "2,1099511627776,3,-5,5", "3,-,-,-5,5", "4,8,-4,-5,5"};
  EXPECT_EQ(Query("SELECT ID, A, D, C, E FROM P ORDER BY ID"), first);
  // The columns change places under the prepared statement: A and C dropped
  // and added again (now after E), a new column in front of them.
  Exec("ALTER TABLE P DROP COLUMN A; ALTER TABLE P DROP COLUMN C; ALTER TABLE P ADD COLUMN X INTEGER; "
       "ALTER TABLE P ADD COLUMN C INTEGER; ALTER TABLE P ADD COLUMN A BIGINT");
  run(5, value(K::Int32, 9), value(K::Double, 0, -0.5));
  run(6, value(K::Null, 0), value(K::Int32, 1));
  EXPECT_EQ(Query("SELECT ID, A, D, C, E, X FROM P WHERE ID >= 5 ORDER BY ID"),
            (Lines{"5,9,-0.5,-5,5,-", "6,-,1,-5,5,-"}));
  insert->Free();
}

}  // namespace
