// Results of the query shapes that take a faster path (an integer column
// compared with an integer literal read in place, ordered results) against a
// model or the general evaluation of the same query: NULLs, negative values,
// both sides, every relation, NOT, ties, descending order, empty tables.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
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
  EXPECT_EQ(Query("SELECT K, COUNT(*), SUM(V), MIN(V), MAX(V) FROM G GROUP BY K"), model(false));
  EXPECT_EQ(Query("SELECT K, J, COUNT(*), SUM(V), MIN(V), MAX(V) FROM G GROUP BY K, J"), model(true));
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

}  // namespace
