// ORDER BY over an index that delivers the order, on randomised tables:
// the rows a one-table query reads from the index keys alone (its columns
// all number key fields) against the same query reading the records (a
// non-key column among the selected ones, the key column inside an
// expression) and against a model sort; NULLs, duplicates, descending
// keys, multi-column keys, TOP, WHERE ranges and text keys with and
// without a matching case rule. The optimiser log tells which path ran.
#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

constexpr const char* kKeyScanLine = "Rows read from the keys of index ";
// Verbose: the keys went straight into the result, no step per row.
constexpr const char* kStraightLine = "Keys written straight into the result";

bool HasLine(const std::vector<std::string>& log, const std::string& start) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

// The optimiser log shows an index delivering the order (else the rows were sorted).
bool Delivered(const std::vector<std::string>& log) {
  return HasLine(log, "Match! :") || HasLine(log, "Reverse match! :") || HasLine(log, "Output already sorted correctly");
}

struct TRow {
  int Id;
  std::optional<int> K;
  std::optional<int> J;
  std::string S;
};

std::string Text(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("NULL"); }
std::string Shown(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); }

class SqlIndexOrder : public SqlTextFixture {
 protected:
  // T(ID, K, J, S, V): K and J with many duplicates and NULLs, S text of
  // mixed case, V a column no index holds.
  std::vector<TRow> Fill(uint32_t seed, int count) {
    Exec("CREATE TABLE T (ID INTEGER, K INTEGER, J BIGINT, S VARCHAR(6), V INTEGER)");
    std::mt19937 g(seed);
    std::vector<TRow> rows;
    std::string insert;
    for (int i = 0; i < count; ++i) {
      TRow r{i, static_cast<int>(g() % 9) - 4, static_cast<int>(g() % 5), std::string(1, "aAbBc"[g() % 5])};
      if (g() % 7 == 0) r.K.reset();
      if (g() % 6 == 0) r.J.reset();
      rows.push_back(r);
      insert += std::string(insert.empty() ? "INSERT INTO T VALUES " : ", ") + "(" + std::to_string(i) + ", " +
                Text(r.K) + ", " + Text(r.J) + ", '" + r.S + "', " + std::to_string(i % 3) + ")";
    }
    Exec(insert);
    return rows;
  }
  // The rows of `sql` and whether the optimiser log shows the key scan;
  // `straight` tells whether its keys went straight into the result.
  std::pair<Lines, bool> Ordered(const std::string& sql, bool* straight = nullptr) {
    sqltext::TRun r = Run("#L+ #V+ " + sql);
    EXPECT_EQ(r.Code, 0) << sql << ": " << r.Error;
    if (r.Code != 0) return {};
    if (straight) *straight = HasLine(r.Log, kStraightLine);
    return {sqltext::Rows(r.Cursor), HasLine(r.Log, kKeyScanLine)};
  }
};

// The model's order of K (NULL first ascending, last descending, as the
// index stores them), then J the same way, then ID.
std::vector<TRow> ModelSort(std::vector<TRow> rows, bool kDesc, bool jDesc) {
  auto before = [](const std::optional<int>& a, const std::optional<int>& b, bool desc) {
    if (a == b) return 0;
    if (!a) return desc ? 1 : -1;
    if (!b) return desc ? -1 : 1;
    return (*a < *b) != desc ? -1 : 1;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const TRow& x, const TRow& y) {
    if (int c = before(x.K, y.K, kDesc)) return c < 0;
    if (int c = before(x.J, y.J, jDesc)) return c < 0;
    return x.Id < y.Id;
  });
  return rows;
}

TEST_F(SqlIndexOrder, KeyScanChosenForCoveredColumnsAndEqualToTheRecordPathAndTheModel) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<TRow> rows = Fill(seed, 400);
    Exec("CREATE TABLE T0 (ID INTEGER, K INTEGER, J BIGINT, S VARCHAR(6), V INTEGER)");
    Exec("INSERT INTO T0 SELECT * FROM T");
    struct TCase {
      const char* Index;  // columns of the index
      const char* By;     // the ORDER BY it delivers
    };
    for (const TCase& c : {TCase{"K, J, ID", "K, J, ID"}, TCase{"K DESC, J DESC, ID DESC", "K DESC, J DESC, ID DESC"},
                           TCase{"K, J DESC, ID", "K, J DESC, ID"}}) {
      SCOPED_TRACE(c.Index);
      const std::string by = c.By;
      // The rows as the sort gives them before the index exists.
      const Lines sorted = Query("SELECT K, J, ID FROM T ORDER BY " + by);
      const Lines sortedWithV = Query("SELECT K, J, ID, V FROM T ORDER BY " + by);
      ASSERT_EQ(sorted.size(), rows.size());
      if (by == "K, J, ID") {
        Lines model;
        for (const TRow& r : ModelSort(rows, false, false))
          model.push_back(Shown(r.K) + "," + Shown(r.J) + "," + std::to_string(r.Id));
        EXPECT_EQ(sorted, model);
      }
      Exec(std::string("CREATE INDEX IKJ ON T (") + c.Index + ")");
      // Covered: the keys alone give the rows, straight into the result.
      bool straight = false;
      const auto [keys, keyScan] = Ordered("SELECT K, J, ID FROM T ORDER BY " + by, &straight);
      EXPECT_TRUE(keyScan) << "the key scan is chosen";
      EXPECT_TRUE(straight);
      EXPECT_EQ(keys, sorted);
      // The same order through the records: a column no key holds, and the
      // key column inside an expression.
      const auto [records, recordScan] = Ordered("SELECT K, J, ID, V FROM T ORDER BY " + by);
      EXPECT_FALSE(recordScan);
      EXPECT_EQ(records, sortedWithV);
      const auto [computed, computedScan] = Ordered("SELECT K + 0, J, ID FROM T ORDER BY " + by);
      EXPECT_FALSE(computedScan);
      EXPECT_EQ(computed, sorted);
      // Part of the key columns in another order, and TOP with a start.
      Lines part;
      for (const std::string& line : sorted) {
        const size_t a = line.find(','), b = line.rfind(',');
        part.push_back(line.substr(b + 1) + "," + line.substr(0, a));
      }
      const auto [partRows, partScan] = Ordered("SELECT ID, K FROM T ORDER BY " + by, &straight);
      EXPECT_TRUE(partScan);
      EXPECT_TRUE(straight);
      EXPECT_EQ(partRows, part);
      EXPECT_EQ(Ordered("SELECT TOP 7 K, J, ID FROM T ORDER BY " + by, &straight).first,
                Lines(sorted.begin(), sorted.begin() + 7));
      EXPECT_TRUE(straight);
      EXPECT_EQ(Ordered("SELECT TOP 5, 11 K, J, ID FROM T ORDER BY " + by, &straight).first,
                Lines(sorted.begin() + 10, sorted.begin() + 15));
      EXPECT_TRUE(straight);
      // The rows are a copy: the table changed afterwards leaves them as
      // they were read.
      sqltext::TRun held = Run("SELECT K, J, ID FROM T ORDER BY " + by);
      ASSERT_EQ(held.Code, 0) << held.Error;
      Exec("UPDATE T SET K = 99 WHERE ID < 50");
      Exec("DELETE FROM T WHERE ID >= 350");
      Exec("INSERT INTO T VALUES (1000, -9, 0, 'x', 0)");
      EXPECT_EQ(sqltext::Rows(held.Cursor), sorted);
      Exec("DELETE FROM T");
      Exec("INSERT INTO T SELECT * FROM T0");
      // A WHERE range keeps the order (and reads the records).
      Lines ranged;
      for (const std::string& line : sorted) {
        const std::string k = line.substr(0, line.find(','));
        if (k != "-" && std::stoi(k) >= -1 && std::stoi(k) <= 2) ranged.push_back(line);
      }
      const auto [where, whereScan] = Ordered("SELECT K, J, ID FROM T WHERE K BETWEEN -1 AND 2 ORDER BY " + by);
      EXPECT_FALSE(whereScan);
      EXPECT_EQ(where, ranged);
      Exec("DROP INDEX T.IKJ");
    }
    Exec("DROP TABLE T");
    Exec("DROP TABLE T0");
  }
}

// Dates, timestamps, doubles and small integers come back from the keys as
// the record path reads them, NULLs included.
TEST_F(SqlIndexOrder, KeyScanOfDatesTimesAndDoublesEqualsTheSort) {
  Exec("CREATE TABLE X (ID INTEGER, D DATE, TS TIMESTAMP, F DOUBLE PRECISION, M SMALLINT)");
  std::mt19937 g(11);
  std::string insert;
  for (int i = 0; i < 150; ++i) {
    auto maybe = [&](const std::string& v) { return g() % 6 == 0 ? std::string("NULL") : v; };
    const std::string day = "2024-0" + std::to_string(1 + g() % 9) + "-1" + std::to_string(g() % 10);
    insert += std::string(insert.empty() ? "INSERT INTO X VALUES " : ", ") + "(" + std::to_string(i) + ", " +
              maybe("DATE '" + day + "'") + ", " + maybe("TIMESTAMP '" + day + " 0" + std::to_string(g() % 10) +
                                                         ":30:00'") +
              ", " + maybe(std::to_string(static_cast<int>(g() % 21) - 10) + ".25") + ", " +
              maybe(std::to_string(static_cast<int>(g() % 7) - 3)) + ")";
  }
  Exec(insert);
  // The requested order, then the index's further columns (the selected
  // ones it does not order by).
  const std::pair<const char*, const char*> cases[] = {
      {"D, F, ID", "TS, M"}, {"TS DESC, M, ID", "D, F"}, {"F DESC, M DESC, ID DESC", "D, TS"}};
  for (const auto& [by, rest] : cases) {
    SCOPED_TRACE(by);
    const std::string sql = std::string("SELECT D, TS, F, M, ID FROM X ORDER BY ") + by;
    const Lines sorted = Query(sql);
    ASSERT_EQ(sorted.size(), 150u);
    Exec(std::string("CREATE INDEX IX ON X (") + by + ", " + rest + ")");
    const auto [keys, keyScan] = Ordered(sql);
    EXPECT_TRUE(keyScan);
    EXPECT_EQ(keys, sorted);
    Exec("DROP INDEX X.IX");
  }
}

// The keys go straight into the result's record only where a column and
// its result field share type and length; an AUTOINC column's result field
// is a plain number field, so its keys go through the copy: the stored
// numbers either way, in the order of the sort.
TEST_F(SqlIndexOrder, KeyScanOfAnAutoIncColumnGivesTheStoredNumbers) {
  Exec("CREATE TABLE A (N AUTOINC, K SMALLINT, ID INTEGER)");
  std::mt19937 g(5);
  std::string insert;
  for (int i = 0; i < 120; ++i)
    insert += std::string(insert.empty() ? "INSERT INTO A (K, ID) VALUES " : ", ") + "(" +
              (g() % 5 == 0 ? std::string("NULL") : std::to_string(static_cast<int>(g() % 7) - 3)) + ", " +
              std::to_string(i) + ")";
  Exec(insert);
  for (const char* by : {"K, N", "K DESC, N DESC"}) {
    SCOPED_TRACE(by);
    const std::string sql = std::string("SELECT K, N, ID FROM A ORDER BY ") + by;
    const Lines sorted = Query(sql);
    ASSERT_EQ(sorted.size(), 120u);
    Exec(std::string("CREATE INDEX IA ON A (") + by + ", ID)");
    bool straight = true;
    const auto [keys, keyScan] = Ordered(sql, &straight);
    EXPECT_TRUE(keyScan);
    EXPECT_FALSE(straight);  // the row by row writer's copy
    EXPECT_EQ(keys, sorted);
    Exec("DROP INDEX A.IA");
  }
}

TEST_F(SqlIndexOrder, TextKeysAndIndexesOfAnotherOrderReadTheRecords) {
  const std::vector<TRow> rows = Fill(7, 200);
  // A text key is never read back from the key (its key may fold case).
  for (const char* columns : {"S, ID", "S IGNORE CASE, ID"}) {
    SCOPED_TRACE(columns);
    const Lines expected = Query("SELECT S, ID FROM T ORDER BY S, ID");
    Exec(std::string("CREATE INDEX IS1 ON T (") + columns + ")");
    const auto [got, keyScan] = Ordered("SELECT S, ID FROM T ORDER BY S, ID");
    EXPECT_FALSE(keyScan);
    EXPECT_EQ(got, expected);
    Exec("DROP INDEX T.IS1");
  }
  // An index of another order: whatever it reads, the rows are sorted.
  Exec("CREATE INDEX IJ ON T (J, K, ID)");
  Lines expected;
  for (const TRow& r : ModelSort(rows, false, false)) expected.push_back(Shown(r.K) + "," + std::to_string(r.Id));
  bool straight = true;
  EXPECT_EQ(Ordered("SELECT K, ID FROM T ORDER BY K, J, ID", &straight).first, expected);
  EXPECT_FALSE(straight);  // kept in memory and sorted
}

// A text index delivers ORDER BY when its key field compares as the sort
// does: the whole text, the same locale (the index's own or its column's
// against the item's own or its column's) with the same compare flags, and
// case ignored on both sides or on neither; 8-bit texts by their bytes
// where neither side has a locale, wide texts by the same collation.
// Otherwise the rows are sorted, and the order index search says why
// ("Casing mismatch", "Locale mismatch"). Either way the rows are those of the sort
// (and, for the 8-bit text without locale, of a model of it) before the
// index existed: NULLs, duplicates, mixed case, symbols a collation orders
// otherwise than their codes, both directions, TOP and a WHERE range.
TEST_F(SqlIndexOrder, TextIndexDeliversTheOrderOnlyWhenItsCaseAndLocaleMatch) {
  Exec("CREATE TABLE X (ID INTEGER, S VARCHAR(3), L VARCHAR(3) LOCALE 1033, W NVARCHAR(3), K INTEGER)");
  struct TText {
    int Id;
    std::optional<std::string> S;
  };
  std::vector<TText> rows;
  std::mt19937 g(23);
  std::string insert;
  for (int i = 0; i < 300; ++i) {
    std::optional<std::string> s;
    if (g() % 8 != 0) {
      s.emplace();
      for (uint32_t n = 1 + g() % 2; n > 0; --n) s->push_back("aAbBz_Z0 -"[g() % 10]);
    }
    rows.push_back({i, s});
    const std::string v = s ? "'" + *s + "'" : "NULL";
    insert += std::string(insert.empty() ? "INSERT INTO X VALUES " : ", ") + "(" + std::to_string(i) + ", " + v +
              ", " + v + ", " + v + ", " + std::to_string(g() % 4) + ")";
  }
  Exec(insert);
  // The sort's order: NULL first ascending and last descending (NULLS
  // LAST then), characters by code (upper-cased when case is ignored),
  // then ID; DESC reverses both.
  const auto model = [&](bool ignoreCase, bool desc, const std::function<bool(const TText&)>& keep) {
    auto key = [&](const TText& r) {
      std::string k = r.S.value_or("");
      if (ignoreCase) std::transform(k.begin(), k.end(), k.begin(), [](char c) { return std::toupper(c); });
      return std::make_tuple(r.S.has_value(), k, r.Id);
    };
    std::vector<TText> m;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(m), keep);
    std::sort(m.begin(), m.end(), [&](const TText& a, const TText& b) { return desc ? key(b) < key(a) : key(a) < key(b); });
    Lines out;
    for (const TText& r : m) out.push_back(r.S.value_or("-") + "," + std::to_string(r.Id));
    return out;
  };
  const auto all = [](const TText&) { return true; };
  struct TCase {
    const char* Column;   // the column selected and ordered by
    const char* Index;    // the index's columns
    const char* By;       // the ORDER BY after the column
    bool IgnoreCase, Desc;
    bool Delivered;       // the index delivers the order
    const char* Why;      // else the verbose reason of the order index search
  };
  const TCase cases[] = {
      {"S", "S, ID", "ASC, ID", false, false, true, nullptr},
      {"S", "S, ID", "DESC NULLS LAST, ID DESC NULLS LAST", false, true, true, nullptr},  // read backwards
      {"S", "S DESC NULLS LAST, ID DESC", "DESC NULLS LAST, ID DESC", false, true, true, nullptr},
      {"S", "S IGNORE CASE, ID", "IGNORE CASE, ID", true, false, true, nullptr},
      {"S", "S IGNORE CASE DESC NULLS LAST, ID DESC", "IGNORE CASE DESC NULLS LAST, ID DESC", true, true, true,
       nullptr},
      // The index folds case, the sort does not; and the other way round.
      {"S", "S IGNORE CASE, ID", "ASC, ID", false, false, false, "Casing mismatch"},
      {"S", "S, ID", "IGNORE CASE, ID", true, false, false, "Casing mismatch"},
      // The index collates, the sort does not.
      {"S", "S LOCALE 1033, ID", "ASC, ID", false, false, false, "Locale mismatch"},
      {"S", "S LOCALE 1033, ID", "LOCALE 1033, ID", false, false, true, nullptr},  // both collate alike
      {"S", "S, ID", "LOCALE 1033, ID", false, false, false, "Locale mismatch"},
      // The column's locale: an index and an item without one of their
      // own both take it.
      {"L", "L, ID", "ASC, ID", false, false, true, nullptr},
      {"L", "L, ID", "DESC NULLS LAST, ID DESC NULLS LAST", false, true, true, nullptr},  // read backwards
      {"L", "L DESC NULLS LAST, ID DESC", "DESC NULLS LAST, ID DESC", false, true, true, nullptr},
      {"L", "L IGNORE CASE, ID", "IGNORE CASE, ID", true, false, true, nullptr},
      {"L", "L IGNORE CASE, ID", "ASC, ID", false, false, false, "Casing mismatch"},
      {"L", "L, ID", "LOCALE 1031, ID", false, false, false, "Locale mismatch"},  // the item's own locale
      // Other compare flags.
      {"L", "L LOCALE 1033 IGNORE SYMBOLS, ID", "ASC, ID", false, false, false, "Locale mismatch"},
      {"L", "L LOCALE 1033 IGNORE SYMBOLS, ID", "LOCALE 1033 IGNORE SYMBOLS, ID", false, false, true, nullptr},
      // Wide texts: without a locale both sides collate alike.
      {"W", "W, ID", "ASC, ID", false, false, true, nullptr},
      {"W", "W, ID", "DESC NULLS LAST, ID DESC NULLS LAST", false, true, true, nullptr},
      {"W", "W IGNORE CASE, ID", "IGNORE CASE, ID", true, false, true, nullptr},
      {"W", "W IGNORE CASE, ID", "ASC, ID", false, false, false, "Casing mismatch"},
      {"W", "W LOCALE 1033, ID", "ASC, ID", false, false, false, "Locale mismatch"},
      {"W", "W LOCALE 1033, ID", "LOCALE 1033, ID", false, false, true, nullptr},
  };
  for (const TCase& c : cases) {
    const std::string sql = std::string("SELECT ") + c.Column + ", ID FROM X ORDER BY " + c.Column + " " + c.By;
    SCOPED_TRACE(sql + " over (" + c.Index + ")");
    const Lines sorted = Query(sql);
    const Lines expected = model(c.IgnoreCase, c.Desc, all);
    // The sort agrees with the model where it compares bytes (a
    // collation orders L, W and an item with a locale otherwise).
    const bool bytes = std::string(c.Column) == "S" && std::string(c.By).find("LOCALE") == std::string::npos;
    if (bytes) {
      EXPECT_EQ(sorted, expected);
    }
    const Lines sortedTop = Query(std::string("SELECT TOP 9, 4 ") + c.Column + ", ID FROM X ORDER BY " + c.Column +
                                  " " + c.By);
    ASSERT_EQ(sortedTop, Lines(sorted.begin() + 3, sorted.begin() + 12));
    // A range on the column: the planned build reads it through the index
    // where the index's collation serves the comparison.
    const std::string ranged = std::string("SELECT ") + c.Column + ", ID FROM X WHERE " + c.Column +
                               " >= 'b' ORDER BY " + c.Column + " " + c.By;
    const Lines sortedRange = Query(ranged);
    Exec(std::string("CREATE INDEX IX ON X (") + c.Index + ")");
    sqltext::TRun rr = Run("#L+ #V+ " + ranged);
    ASSERT_EQ(rr.Code, 0) << rr.Error;
    EXPECT_EQ(sqltext::Rows(rr.Cursor), sortedRange);
    EXPECT_EQ(Delivered(rr.Log), c.Delivered) << ranged;
    // The range is read through the index (the planned build) where its
    // key compares as the column does: no collation or case rule of its own.
    const std::string index = c.Index;
    const bool keyed = index.find("IGNORE CASE") == std::string::npos && index.find("LOCALE") == std::string::npos;
    EXPECT_EQ(HasLine(rr.Log, "Output will already be sorted correctly"), c.Delivered && keyed) << ranged;
    sqltext::TRun r = Run("#L+ #V+ " + sql);
    ASSERT_EQ(r.Code, 0) << r.Error;
    EXPECT_EQ(sqltext::Rows(r.Cursor), sorted);
    EXPECT_EQ(Delivered(r.Log), c.Delivered);
    // The order index search says why the index does not serve.
    const bool why = std::any_of(r.Log.begin(), r.Log.end(), [&](const std::string& l) {
      return c.Why ? l.find_first_not_of(' ') != std::string::npos && l.substr(l.find_first_not_of(' ')) == c.Why
                   : l.find("mismatch") != std::string::npos;
    });
    EXPECT_EQ(why, c.Why != nullptr) << (c.Why ? c.Why : "a mismatch");
    // TOP cuts the delivered build at the same rows.
    EXPECT_EQ(Query(std::string("SELECT TOP 9, 4 ") + c.Column + ", ID FROM X ORDER BY " + c.Column + " " + c.By),
              sortedTop);
    if (bytes) {
      // TOP cuts the delivered build; a WHERE range on the index keeps its order.
      const std::string top = std::string("SELECT TOP 9, 4 S, ID FROM X ORDER BY S ") + c.By;
      EXPECT_EQ(Query(top), Lines(expected.begin() + 3, expected.begin() + 12));
      const std::string ranged = std::string("SELECT S, ID FROM X WHERE S >= 'B' AND S < 'a' ORDER BY S ") + c.By;
      sqltext::TRun w = Run("#L+ #V+ " + ranged);
      ASSERT_EQ(w.Code, 0) << w.Error;
      EXPECT_EQ(sqltext::Rows(w.Cursor), model(c.IgnoreCase, c.Desc, [](const TText& t) {
                  return t.S && *t.S >= "B" && *t.S < "a";
                }));
      EXPECT_EQ(Delivered(w.Log), c.Delivered);
      // An equality reaches its rows through a case-folding index (the
      // planned build, the key range holding 'b' and 'B', the comparison
      // keeping 'b').
      sqltext::TRun e = Run("#L+ #V+ SELECT S, ID FROM X WHERE S = 'b' ORDER BY S " + std::string(c.By));
      ASSERT_EQ(e.Code, 0) << e.Error;
      EXPECT_EQ(sqltext::Rows(e.Cursor), model(c.IgnoreCase, c.Desc, [](const TText& t) {
                  return t.S == std::string("b");
                }));
      EXPECT_EQ(Delivered(e.Log), c.Delivered);
    }
    Exec("DROP INDEX X.IX");
  }
}

}  // namespace
