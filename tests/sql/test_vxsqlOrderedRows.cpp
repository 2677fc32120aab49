// Tests of vxsqlTableExp's ORDER BY sorts through SQL text: the rows held
// and sorted in memory, the table path past the memory limit (the result's
// own order index) and the order an index delivers give text the order of
// the key comparison - bytes without a locale, the locale's collation
// with its compare flags, wide texts always collated - on randomised
// tables with accents, case, sharp s, full-width letters, blanks and NULLs,
// each against a model of that comparison.
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

struct TTextRow {
  int Id;
  int K;
  std::optional<std::string> Narrow;    // 8-bit text of code page 1252 (S, L, A)
  std::optional<std::u16string> Wide;   // W, F
};

// The columns: S without a locale, L under German, A under French with
// accents ignored, W wide without a locale, F wide under English with
// width and accents ignored.
struct TColumn {
  const char* Name;
  bool Wide;
  uint32_t Locale;  // 0: none
  uint32_t Flags;   // the column's compare options
};
const TColumn kColumns[] = {
    {"S", false, 0, 0},
    {"L", false, 1031, 0},
    {"A", false, 1036, vxos::NORM_IGNORENONSPACE},
    {"W", true, 0, 0},
    {"F", true, 1033, vxos::NORM_IGNOREWIDTH | vxos::NORM_IGNORENONSPACE},
};

// Puts the memory limit of the query paths back when a test is done.
struct TRestoreMemoryLimit {
  size_t Bytes = vxSqlQueryMemoryLimit;
  ~TRestoreMemoryLimit() { vxSqlQueryMemoryLimit = Bytes; }
};

class SqlOrderedRows : public SqlTextFixture {
 protected:
  // Runs wide SQL text (the fixture's texts are of the ANSI code page).
  sqltext::TRun RunWide(const std::u16string& text) {
    sqltext::TRun r;
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep, reply;
    r.Code = st->Prepare(TvxPrepareMode::Sql, text, &prep);
    if (r.Code == 0) r.Code = st->Execute(r.Cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (r.Code != 0) r.Error = vxtest::PendingText();
    st->Free();
    return r;
  }

  std::vector<TTextRow> Fill(uint32_t seed, int count) {
    Exec("CREATE TABLE X (ID INTEGER, K INTEGER, S VARCHAR(4), L VARCHAR(4) LOCALE 1031, "
         "A VARCHAR(4) LOCALE 1036 IGNORE NONSPACE, W NVARCHAR(4), F NVARCHAR(4) LOCALE 1033 IGNORE WIDTH IGNORE NONSPACE)");
    // Pieces of at most two characters, so that four fit every column.
    const char* narrow[] = {"a", "A", "e", "E", "\xE9", "\xC9", "\xDF", "s", "ss", " ", "\x80", "\x8A", "\xFF", "z", "-"};
    const char16_t* wide[] = {u"a",      u"A",      u"e",      u"\u00E9", u"\u00C9", u"\u00DF", u"ss",
                              u" ",      u"\uFF21", u"\uFF41", u"\u20AC", u"z",      u"\u0161", u"-"};
    std::mt19937 g(seed);
    std::vector<TTextRow> rows;
    std::u16string insert;
    for (int i = 0; i < count; ++i) {
      TTextRow r{i, static_cast<int>(g() % 3), std::nullopt, std::nullopt};
      if (g() % 8 != 0) {
        r.Narrow.emplace();
        for (uint32_t n = g() % 3; n > 0; --n) r.Narrow->append(narrow[g() % std::size(narrow)]);
      }
      if (g() % 8 != 0) {
        r.Wide.emplace();
        for (uint32_t n = g() % 3; n > 0; --n) r.Wide->append(wide[g() % std::size(wide)]);
      }
      rows.push_back(r);
      const std::u16string n =
          r.Narrow ? u"'" + vxStringToWideString(*r.Narrow, 1252) + u"'" : std::u16string(u"NULL");
      const std::u16string w = r.Wide ? u"'" + *r.Wide + u"'" : std::u16string(u"NULL");
      insert += (insert.empty() ? u"INSERT INTO X VALUES " : u", ") + std::u16string(u"(") +
                vxStringToWideString(std::to_string(i) + ", " + std::to_string(r.K)) + u", " + n + u", " + n + u", " +
                n + u", " + w + u", " + w + u")";
    }
    sqltext::TRun r = RunWide(insert);
    EXPECT_EQ(r.Code, 0) << r.Error;
    return rows;
  }

  // The IDs of a query's rows (its first column), in order, and whether
  // the optimiser log shows an index delivering the order.
  std::pair<Lines, bool> Ids(const std::string& sql) {
    sqltext::TRun r = Run("#L+ #V+ " + sql);
    EXPECT_EQ(r.Code, 0) << sql << ": " << r.Error;
    Lines ids;
    for (const std::string& row : sqltext::Rows(r.Cursor)) ids.push_back(row.substr(0, row.find(',')));
    const bool delivered = std::any_of(r.Log.begin(), r.Log.end(), [](const std::string& l) {
      return l.rfind("Match! :", 0) == 0 || l.rfind("Reverse match! :", 0) == 0 ||
             l.rfind("Output already sorted correctly", 0) == 0;
    });
    return {ids, delivered};
  }
};

// The key comparison of two non-null values of a column (-1, 0, 1).
int CompareText(const TColumn& c, const TTextRow& a, const TTextRow& b, bool ignoreCase) {
  const uint32_t flags = c.Flags | (ignoreCase ? vxos::NORM_IGNORECASE : 0);
  if (c.Wide) return vxos::CompareStringW(c.Locale, flags, *a.Wide, *b.Wide) - 2;
  if (c.Locale != 0) return vxos::CompareStringA(c.Locale, flags, *a.Narrow, *b.Narrow) - 2;
  // Bytes, ASCII letters folded when case is ignored.
  auto fold = [&](std::string s) {
    if (ignoreCase)
      for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return s;
  };
  const std::string x = fold(*a.Narrow), y = fold(*b.Narrow);
  const int r = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
  if (r != 0) return r < 0 ? -1 : 1;
  return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

// ORDER BY [K,] C [IGNORE CASE] [DESC] [NULLS LAST], ID [DESC] as the key comparison orders it.
Lines Model(std::vector<TTextRow> rows, const TColumn& c, bool byK, bool ignoreCase, bool desc, bool nullsLast) {
  auto isNull = [&](const TTextRow& r) { return c.Wide ? !r.Wide : !r.Narrow; };
  std::sort(rows.begin(), rows.end(), [&](const TTextRow& a, const TTextRow& b) {
    if (byK && a.K != b.K) return a.K < b.K;
    if (isNull(a) != isNull(b)) return isNull(a) != nullsLast;
    if (!isNull(a)) {
      const int r = CompareText(c, a, b, ignoreCase);
      if (r != 0) return desc ? r > 0 : r < 0;
    }
    return desc ? a.Id > b.Id : a.Id < b.Id;
  });
  Lines ids;
  for (const TTextRow& r : rows) ids.push_back(std::to_string(r.Id));
  return ids;
}

// Every text column through each sort: the rows held in memory (written
// in order as they are built, and sorted after a DISTINCT copy), the
// result's order index past the memory limit, and the order an index of X
// of the same order delivers (its key field takes the column's locale and
// compare flags as the sort's does, so it compares as the sort does, wide
// texts included); all of them equal to the model of the key comparison.
TEST_F(SqlOrderedRows, TextSortsAsTheKeyComparisonWhateverThePath) {
  const std::vector<TTextRow> rows = Fill(39, 400);
  const TRestoreMemoryLimit restore;
  struct TOrder {
    bool ByK, IgnoreCase, Desc, NullsLast;
  };
  const TOrder orders[] = {
      {false, false, false, false},
      {false, true, false, false},
      {false, false, true, true},
      {false, true, true, true},
      {true, false, false, false},
  };
  for (const TColumn& c : kColumns) {
    for (const TOrder& o : orders) {
      std::string by = std::string(c.Name) + (o.IgnoreCase ? " IGNORE CASE" : "") + (o.Desc ? " DESC" : "") +
                       (o.NullsLast ? " NULLS LAST" : "") + (o.Desc ? ", ID DESC" : ", ID");
      if (o.ByK) by = "K, " + by;
      const std::string sql = "SELECT ID, " + std::string(c.Name) + " FROM X ORDER BY " + by;
      SCOPED_TRACE(sql);
      const Lines expected = Model(rows, c, o.ByK, o.IgnoreCase, o.Desc, o.NullsLast);
      vxSqlQueryMemoryLimit = restore.Bytes;
      EXPECT_EQ(Ids(sql).first, expected) << "in memory";
      EXPECT_EQ(Ids("SELECT DISTINCT ID, " + std::string(c.Name) + ", K FROM X ORDER BY " + by).first, expected)
          << "in memory after the distinct copy";
      vxSqlQueryMemoryLimit = 0;
      EXPECT_EQ(Ids(sql).first, expected) << "through the result's order index";
      vxSqlQueryMemoryLimit = restore.Bytes;
      // An index of the same order delivers it, whatever the column's
      // locale, compare flags and width.
      Exec("CREATE INDEX IX ON X (" + by + ")");
      const auto [indexed, delivered] = Ids(sql);
      EXPECT_EQ(indexed, expected) << "with the index";
      EXPECT_TRUE(delivered);
      Exec("DROP INDEX X.IX");
    }
  }
}

}  // namespace

namespace {

// NO NULLS and NULLS ONLY order through keys that filter: the rows whose
// key is NULL (or not NULL) are left out, whether the rows are few enough
// to sort in memory, past the memory limit, or an index of the same order
// exists. The rows held in memory kept every row before.
TEST_F(SqlOrderedRows, FilteringNullOrdersLeaveOutTheSameRowsOnEveryPath) {
  const std::vector<TTextRow> rows = Fill(41, 300);
  const TRestoreMemoryLimit restore;
  for (const TColumn& c : kColumns) {
    for (const bool onlyNulls : {false, true}) {
      for (const bool desc : {false, true}) {
        const std::string by = std::string(c.Name) + (desc ? " DESC" : "") + (onlyNulls ? " NULLS ONLY" : " NO NULLS") +
                               (desc ? ", ID DESC" : ", ID");
        const std::string sql = "SELECT ID, " + std::string(c.Name) + " FROM X ORDER BY " + by;
        SCOPED_TRACE(sql);
        std::vector<TTextRow> kept;
        for (const TTextRow& r : rows)
          if ((c.Wide ? !r.Wide : !r.Narrow) == onlyNulls) kept.push_back(r);
        const Lines expected = Model(kept, c, false, false, desc, false);
        ASSERT_FALSE(expected.empty());
        vxSqlQueryMemoryLimit = restore.Bytes;
        EXPECT_EQ(Ids(sql).first, expected) << "few rows";
        vxSqlQueryMemoryLimit = 0;
        EXPECT_EQ(Ids(sql).first, expected) << "past the memory limit";
        vxSqlQueryMemoryLimit = restore.Bytes;
        Exec("CREATE INDEX IX ON X (" + by + ")");
        EXPECT_EQ(Ids(sql).first, expected) << "with the index";
        Exec("DROP INDEX X.IX");
      }
    }
  }
}

}  // namespace

namespace {

// An ORDER BY item's own collation (LOCALE n with its compare flags)
// orders the text as the key comparison under that locale and those flags,
// through every path: held in memory, after the distinct copy, past the
// memory limit; an index of the column's own order does not deliver it,
// one keyed by the item's collation does.
// An item of locale 0 keeps the column's locale and takes its own flags.
TEST_F(SqlOrderedRows, AnItemsLocaleAndCompareFlagsOrderEveryPath) {
  const std::vector<TTextRow> rows = Fill(43, 400);
  const TRestoreMemoryLimit restore;
  struct TCase {
    const char* Column;
    const char* Collation;
    bool IgnoreCase;
    TColumn Model;  // the comparison expected
  };
  const TCase cases[] = {
      {"S", "LOCALE 1036 IGNORE NONSPACE", false, {"S", false, 1036, vxos::NORM_IGNORENONSPACE}},
      {"S", "LOCALE 1031", true, {"S", false, 1031, 0}},
      {"L", "LOCALE 1036 IGNORE NONSPACE IGNORE SYMBOLS", true,
       {"L", false, 1036, vxos::NORM_IGNORENONSPACE | vxos::NORM_IGNORESYMBOLS}},
      {"A", "LOCALE 1031", false, {"A", false, 1031, 0}},
      {"L", "LOCALE 0 IGNORE SYMBOLS", false, {"L", false, 1031, vxos::NORM_IGNORESYMBOLS}},
      {"W", "LOCALE 1031 IGNORE WIDTH", false, {"W", true, 1031, vxos::NORM_IGNOREWIDTH}},
      {"F", "LOCALE 1033 IGNORE SYMBOLS", true, {"F", true, 1033, vxos::NORM_IGNORESYMBOLS}},
  };
  for (const TCase& t : cases) {
    for (const bool desc : {false, true}) {
      const std::string by = std::string(t.Column) + " " + t.Collation + (t.IgnoreCase ? " IGNORE CASE" : "") +
                             (desc ? " DESC NULLS LAST, ID DESC" : ", ID");
      const std::string sql = "SELECT ID, " + std::string(t.Column) + " FROM X ORDER BY " + by;
      SCOPED_TRACE(sql);
      const Lines expected = Model(rows, t.Model, false, t.IgnoreCase, desc, desc);
      vxSqlQueryMemoryLimit = restore.Bytes;
      EXPECT_EQ(Ids(sql).first, expected) << "in memory";
      EXPECT_EQ(Ids("SELECT DISTINCT ID, " + std::string(t.Column) + ", K FROM X ORDER BY " + by).first, expected)
          << "in memory after the distinct copy";
      vxSqlQueryMemoryLimit = 0;
      EXPECT_EQ(Ids(sql).first, expected) << "through the result's order index";
      vxSqlQueryMemoryLimit = restore.Bytes;
      Exec("CREATE INDEX IX ON X (" + std::string(t.Column) + (desc ? " DESC, ID DESC)" : ", ID)"));
      const auto [indexed, delivered] = Ids(sql);
      EXPECT_EQ(indexed, expected) << "with an index of the column's own order";
      EXPECT_FALSE(delivered);
      Exec("DROP INDEX X.IX");
      // An index keyed by the item's own collation delivers it (an item
      // of locale 0 takes the column's locale, which a key field of locale
      // 0 does not).
      Exec("CREATE INDEX IX ON X (" + std::string(t.Column) + " " + t.Collation +
           (t.IgnoreCase ? " IGNORE CASE" : "") + (desc ? " DESC NULLS LAST, ID DESC)" : ", ID)"));
      const auto [collated, deliveredCollated] = Ids(sql);
      EXPECT_EQ(collated, expected) << "with an index of the item's collation";
      EXPECT_EQ(deliveredCollated, std::string(t.Collation).rfind("LOCALE 0", 0) != 0);
      Exec("DROP INDEX X.IX");
    }
  }
}

}  // namespace

namespace {

// Integer keys sorted in memory, whatever the row count (the few rows sorted
// as integers, the many by the radix sort) and the keys' span: NULLs first
// or last in either direction, equal keys in the order the rows were
// stored (a table without index gives them in that order), two keys whose
// codes share the sort word.
TEST_F(SqlOrderedRows, IntegerKeysSortStablyAtEveryRowCount) {
  constexpr int kNull = INT32_MIN + 1;  // the model's NULL (no stored value)
  struct TIntRow {
    int Id, K, J;
  };
  const int narrowKeys[] = {3, 0, 9, 5, 5, 1, kNull};
  const int wideKeys[] = {INT32_MIN, -5, 0, 7, INT32_MAX, kNull};
  struct TOrder {
    const char* Sql;  // ORDER BY ...
    bool Desc, NullsLast, ByJ;
  };
  const TOrder orders[] = {{"K", false, false, false},
                           {"K DESC", true, false, false},
                           {"K NULLS LAST", false, true, false},
                           {"K DESC NULLS LAST", true, true, false},
                           {"K, J DESC", false, false, true}};
  std::mt19937 g(11);
  int table = 0;
  for (const int count : {1, 2, 100, 512, 513, 1500})
    for (const bool wide : {false, true}) {
      const std::string name = "I" + std::to_string(++table);
      Exec("CREATE TABLE " + name + " (ID INTEGER, K INTEGER, J INTEGER)");
      std::vector<TIntRow> rows;
      std::string insert;
      for (int i = 0; i < count; ++i) {
        const int k = wide ? wideKeys[g() % std::size(wideKeys)] : narrowKeys[g() % std::size(narrowKeys)];
        const int j = static_cast<int>(g() % 4) - 2;
        rows.push_back({i, k, j});
        insert += (insert.empty() ? "INSERT INTO " + name + " VALUES " : std::string(", ")) + "(" +
                  std::to_string(i) + ", " + (k == kNull ? std::string("NULL") : std::to_string(k)) + ", " +
                  std::to_string(j) + ")";
      }
      Exec(insert);
      for (const TOrder& o : orders) {
        std::vector<TIntRow> model = rows;
        std::stable_sort(model.begin(), model.end(), [&](const TIntRow& a, const TIntRow& b) {
          const bool na = a.K == kNull, nb = b.K == kNull;
          if (na != nb) return na != o.NullsLast;
          if (!na && a.K != b.K) return o.Desc ? a.K > b.K : a.K < b.K;
          return o.ByJ && a.J > b.J;
        });
        Lines expected;
        for (const TIntRow& r : model) expected.push_back(std::to_string(r.Id));
        const std::string sql = "SELECT ID, K FROM " + name + " ORDER BY " + o.Sql;
        EXPECT_EQ(Ids(sql).first, expected) << sql << " over " << count << " rows";
      }
    }
}

}  // namespace
