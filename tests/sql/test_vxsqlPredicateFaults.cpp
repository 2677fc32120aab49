// Tests of vxsqlCondition, vxsqlPredicates, vxsqlCondExpTypes, vxsqlSimpleFunc, vxsqlTableExpEval and the
// session's default locale (vxsrServerSession): predicates through SQL text, each query with and without
// an index where an index can answer it.
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlPredicates : public SqlTextFixture {
 protected:
  // Each query of `cases` answers its rows both before and after `index`
  // is created.
  struct TCase {
    std::string Query;
    Lines Rows;
  };
  void ExpectWithAndWithoutIndex(const std::vector<TCase>& cases, const std::string& index) {
    for (const bool indexed : {false, true}) {
      if (indexed) Exec(index);
      for (const TCase& c : cases) {
        SCOPED_TRACE((indexed ? "with index: " : "without index: ") + c.Query);
        EXPECT_EQ(Query(c.Query), c.Rows);
      }
    }
  }
};

// IS [NOT] TRUE / FALSE / NULL over a BOOLEAN column: an index on the column
// never loses the rows whose value is NULL.
TEST_F(SqlPredicates, IsTrueAndIsFalseOverABooleanIndexKeepTheNullRows) {
  Exec("CREATE TABLE B (ID INTEGER, F BOOLEAN)");
  Exec("INSERT INTO B VALUES (1, TRUE), (2, FALSE), (3, NULL), (4, TRUE), (5, NULL)");
  Exec("CREATE TABLE K (ID INTEGER)");
  Exec("INSERT INTO K VALUES (1), (2), (3), (4), (5)");
  ExpectWithAndWithoutIndex(
      {
          {"SELECT ID FROM B WHERE F IS TRUE ORDER BY ID", {"1", "4"}},
          {"SELECT ID FROM B WHERE F IS FALSE ORDER BY ID", {"2"}},
          {"SELECT ID FROM B WHERE F IS NOT TRUE ORDER BY ID", {"2", "3", "5"}},
          {"SELECT ID FROM B WHERE F IS NOT FALSE ORDER BY ID", {"1", "3", "4", "5"}},
          {"SELECT ID FROM B WHERE NOT (F IS TRUE) ORDER BY ID", {"2", "3", "5"}},
          {"SELECT ID FROM B WHERE NOT (F IS FALSE) ORDER BY ID", {"1", "3", "4", "5"}},
          {"SELECT ID FROM B WHERE NOT (F IS NOT TRUE) ORDER BY ID", {"1", "4"}},
          {"SELECT ID FROM B WHERE F IS NULL ORDER BY ID", {"3", "5"}},
          {"SELECT ID FROM B WHERE F IS NOT NULL ORDER BY ID", {"1", "2", "4"}},
          {"SELECT ID FROM B WHERE F IS NOT TRUE AND ID > 2 ORDER BY ID", {"3", "5"}},
          {"SELECT ID FROM B WHERE ID < 4 AND F IS NOT FALSE ORDER BY ID", {"1", "3"}},
          // The filter of one table of a join.
          {"SELECT K.ID FROM B, K WHERE B.ID = K.ID AND B.F IS NOT TRUE ORDER BY K.ID", {"2", "3", "5"}},
          {"SELECT K.ID FROM K JOIN B ON B.ID = K.ID WHERE NOT (B.F IS FALSE) ORDER BY K.ID", {"1", "3", "4", "5"}},
      },
      "CREATE INDEX BF ON B (F)");
}

// Quantified comparisons are typed by the sub-query's column wherever they
// stand in an AND chain; an integer compared with a BOOLEAN column is
// allowed on either side.
TEST_F(SqlPredicates, QuantifiedComparisonsAndBooleanColumnsTypeCheckInAnyPosition) {
  Exec("CREATE TABLE T (ID INTEGER, X INTEGER, FLAG BOOLEAN)");
  Exec("INSERT INTO T VALUES (1, 1, TRUE), (2, 5, FALSE), (3, 9, NULL), (4, NULL, TRUE)");
  Exec("CREATE TABLE S (Y INTEGER, W VARCHAR(5), D DATE)");
  Exec("INSERT INTO S VALUES (2, 'b', DATE '2020-01-01'), (5, 'e', DATE '2020-01-02')");
  const std::vector<TCase> cases = {
      {"SELECT ID FROM T WHERE X > ALL (SELECT Y FROM S) ORDER BY ID", {"3"}},
      {"SELECT ID FROM T WHERE ID > 0 AND X > ALL (SELECT Y FROM S) ORDER BY ID", {"3"}},
      {"SELECT ID FROM T WHERE ID > 0 AND X = ANY (SELECT Y FROM S) ORDER BY ID", {"2"}},
      {"SELECT ID FROM T WHERE ID > 0 AND X < SOME (SELECT Y FROM S) ORDER BY ID", {"1"}},
      {"SELECT ID FROM T WHERE ID > 0 AND X >= ANY (SELECT Y FROM S) ORDER BY ID", {"2", "3"}},
      {"SELECT ID FROM T WHERE ID > 0 AND ID < 4 AND X <> ALL (SELECT Y FROM S) ORDER BY ID", {"1", "3"}},
      {"SELECT ID FROM T WHERE ID > 0 OR X > ALL (SELECT Y FROM S) ORDER BY ID", {"1", "2", "3", "4"}},
      {"SELECT ID FROM T WHERE 1 = T.FLAG ORDER BY ID", {"1", "4"}},
      {"SELECT ID FROM T WHERE 0 = FLAG ORDER BY ID", {"2"}},
      {"SELECT ID FROM T WHERE ID > 1 AND 1 = T.FLAG ORDER BY ID", {"4"}},
      {"SELECT ID FROM T WHERE ID > 0 AND FLAG = 1 ORDER BY ID", {"1", "4"}},
      {"SELECT ID FROM T WHERE FLAG = 0 ORDER BY ID", {"2"}},
      {"SELECT ID FROM T WHERE FLAG IN (1) ORDER BY ID", {"1", "4"}},
      {"SELECT ID FROM T WHERE 1 IN (FLAG) ORDER BY ID", {"1", "4"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(Query(c.Query), c.Rows);
  }
  // What the comparable-types rule refuses stays refused, in either order,
  // and a sub-query's column is held to it as a right operand is.
  EXPECT_NE(Fails("SELECT ID FROM T WHERE X > ALL (SELECT W FROM S)").find("Type mismatch (vxtInt32 <> vxtNullString)"),
            std::string::npos);
  EXPECT_NE(
      Fails("SELECT ID FROM T WHERE ID > 0 AND X = ANY (SELECT D FROM S)").find("Type mismatch (vxtInt32 <> vxtDate)"),
      std::string::npos);
  EXPECT_NE(Fails("SELECT ID FROM T WHERE 'a' = FLAG").find("Type mismatch"), std::string::npos);
  EXPECT_NE(Fails("SELECT ID FROM T WHERE ID > 0 AND 'a' = FLAG").find("Type mismatch"), std::string::npos);
  EXPECT_NE(Fails("SELECT ID FROM T WHERE ID > 0 AND FLAG = 'a'").find("Type mismatch"), std::string::npos);
}

// The comparable-types rule reads a pair of types alike from either side:
// a double CASE, CHAR_LENGTH or a parameter is compared with an integer on
// the right of a relation, as a value of IN and as a bound of BETWEEN as it
// is on the left, and a number and a text are refused in every place.
TEST_F(SqlPredicates, TypeRulesDoNotDependOnTheOperandsSide) {
  Exec("CREATE TABLE C (ID INTEGER, I INTEGER, D DOUBLE PRECISION, S VARCHAR(8))");
  Exec("INSERT INTO C VALUES (1, 1, 0.5, 'a'), (2, 2, 2.5, 'abc'), (3, NULL, NULL, NULL)");
  const std::vector<TCase> cases = {
      {"SELECT 1 FROM #DUMMY WHERE 1 < CASE WHEN 1 = 32 THEN 1 ELSE 1.5 END", {"1"}},
      {"SELECT 1 FROM #DUMMY WHERE CASE WHEN 1 = 32 THEN 1 ELSE 1.5 END > 1", {"1"}},
      {"SELECT 1 FROM #DUMMY WHERE 1 IN (CASE WHEN 1 = 32 THEN 1 ELSE 1.5 END, 1)", {"1"}},
      {"SELECT 1 FROM #DUMMY WHERE 1 BETWEEN 0 AND CASE WHEN 1 = 32 THEN 1 ELSE 1.5 END", {"1"}},
      {"SELECT 1 FROM #DUMMY WHERE 1 BETWEEN CASE WHEN 1 = 32 THEN 1 ELSE 0.5 END AND 2", {"1"}},
      {"SELECT ID FROM C WHERE D < CHAR_LENGTH(S) ORDER BY ID", {"1", "2"}},
      {"SELECT ID FROM C WHERE CHAR_LENGTH(S) > D ORDER BY ID", {"1", "2"}},
      {"SELECT ID FROM C WHERE 2.5 IN (CHAR_LENGTH(S), 2) ORDER BY ID", {}},
      {"SELECT ID FROM C WHERE I < ALL (SELECT CASE WHEN C2.ID = 1 THEN 1.5 ELSE 4 END FROM C C2) ORDER BY ID",
       {"1"}},
      {"SELECT ID FROM C WHERE I IN (NULL, 2) ORDER BY ID", {"2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(Query(c.Query), c.Rows);
  }
  for (const char* refused : {"SELECT ID FROM C WHERE S = 1", "SELECT ID FROM C WHERE 1 = S",
                              "SELECT ID FROM C WHERE I IN (2, 'a')", "SELECT ID FROM C WHERE 'a' IN (S, I)",
                              "SELECT ID FROM C WHERE S BETWEEN 'a' AND 2", "SELECT ID FROM C WHERE 2 BETWEEN S AND 3",
                              "SELECT ID FROM C WHERE S = ANY (SELECT I FROM C)",
                              "SELECT ID FROM C WHERE I = ANY (SELECT S FROM C)"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(Fails(refused).find("Type mismatch ("), std::string::npos);
  }
}

// NOT of an unknown AND stays unknown in a search condition, so that a
// condition and its De Morgan form select the same rows.
TEST_F(SqlPredicates, NotOfAnUnknownConditionStaysUnknown) {
  Exec("CREATE TABLE N (ID INTEGER, A INTEGER, B INTEGER)");
  Exec("INSERT INTO N VALUES (1, 5, 2), (2, 5, NULL), (3, NULL, 2), (4, 1, NULL), (5, NULL, NULL), (6, 1, 0)");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"NOT (A > 3 AND B > 1)", "A <= 3 OR B <= 1"},
      {"NOT (A > 3 OR B > 1)", "A <= 3 AND B <= 1"},
      {"NOT (NOT (A > 3 AND B > 1))", "A > 3 AND B > 1"},
      {"NOT (A > 3 AND B > 1) AND ID > 0", "(A <= 3 OR B <= 1) AND ID > 0"},
      {"ID > 3 OR NOT (A > 3 AND B > 1)", "ID > 3 OR A <= 3 OR B <= 1"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.first);
    const Lines rows = Query("SELECT ID FROM N WHERE " + p.first + " ORDER BY ID");
    EXPECT_EQ(rows, Query("SELECT ID FROM N WHERE " + p.second + " ORDER BY ID"));
  }
  EXPECT_EQ(Query("SELECT ID FROM N WHERE NOT (A > 3 AND B > 1) ORDER BY ID"), (Lines{"4", "6"}));
  EXPECT_EQ(Query("SELECT ID FROM N WHERE NOT (A > 3 OR B > 1) ORDER BY ID"), (Lines{"6"}));
  // A CHECK constraint rejects only a false condition.
  Exec("CREATE TABLE C (A INTEGER, B INTEGER, CHECK (NOT (A > 3 AND B > 1)))");
  Exec("INSERT INTO C VALUES (5, NULL)");
  EXPECT_NE(Run("INSERT INTO C VALUES (5, 2)").Code, 0);
}

// = ANY and > ALL over a sub-query with NULLs answer the same whatever the
// order of its rows: a row that decides wins, else a NULL makes it unknown.
TEST_F(SqlPredicates, QuantifiedComparisonsOverNullsDoNotDependOnTheRowOrder) {
  Exec("CREATE TABLE X (ID INTEGER, V INTEGER)");
  Exec("INSERT INTO X VALUES (1, 0), (2, 1), (3, 5), (4, 3)");
  const std::vector<std::vector<std::string>> orders = {
      {"1", "NULL", "2"}, {"NULL", "1", "2"}, {"1", "2", "NULL"}, {"NULL", "NULL", "2", "1"}};
  for (const auto& order : orders) {
    Exec("CREATE TABLE S (K INTEGER, Y INTEGER)");
    std::string insert = "INSERT INTO S VALUES ";
    for (size_t i = 0; i < order.size(); ++i)
      insert += (i ? ", (" : "(") + std::to_string(i) + ", " + order[i] + ")";
    Exec(insert);
    SCOPED_TRACE(insert);
    // V = ANY: 1 matches; 0, 5 and 3 meet only the NULL.
    EXPECT_EQ(Query("SELECT ID, V = ANY (SELECT Y FROM S ORDER BY K) FROM X ORDER BY ID"),
              (Lines{"1,-", "2,True", "3,-", "4,-"}));
    // V > ALL: 0 and 1 fail against 1 or 2; 5 and 3 meet only the NULL.
    EXPECT_EQ(Query("SELECT ID, V > ALL (SELECT Y FROM S ORDER BY K) FROM X ORDER BY ID"),
              (Lines{"1,False", "2,False", "3,-", "4,-"}));
    EXPECT_EQ(Query("SELECT ID FROM X WHERE NOT (V > ALL (SELECT Y FROM S)) ORDER BY ID"), (Lines{"1", "2"}));
    EXPECT_EQ(Query("SELECT ID FROM X WHERE NOT (V = ANY (SELECT Y FROM S)) ORDER BY ID"), (Lines{}));
    Exec("DROP TABLE S");
  }
}

// Values of constant predicates and comparisons with NULLIF on either side.
TEST_F(SqlPredicates, ConstantPredicatesKeepNullAndNullIfComparesWithAggregates) {
  Exec("CREATE TABLE T (ID INTEGER, V INTEGER)");
  Exec("INSERT INTO T VALUES (1, 10), (2, NULL), (3, 30)");
  EXPECT_EQ(Query("SELECT COUNT(*) < NULLIF(5, 6) FROM T"), (Lines{"True"}));
  EXPECT_EQ(Query("SELECT NULLIF(5, 6) > COUNT(*) FROM T"), (Lines{"True"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM T HAVING COUNT(*) < NULLIF(5, 6)"), (Lines{"3"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM T HAVING COUNT(*) >= NULLIF(3, 3)"), (Lines{}));
  EXPECT_EQ(Query("SELECT ID FROM T WHERE V < NULLIF(20, 6) ORDER BY ID"), (Lines{"1"}));
  const std::vector<TCase> values = {
      {"SELECT ID, CAST(NULL AS INTEGER) IN (2, 3, 4) FROM T WHERE ID = 1", {"1,-"}},
      {"SELECT ID, (CAST(NULL AS INTEGER) IN (2, 3, 4)) FROM T WHERE ID = 1", {"1,-"}},
      {"SELECT ID, NOT (CAST(NULL AS INTEGER) IN (2, 3, 4)) FROM T WHERE ID = 1", {"1,False"}},
      {"SELECT ID, 3 IN (2, 3, 4) FROM T WHERE ID = 1", {"1,True"}},
      {"SELECT ID, 5 IN (2, 3, 4) FROM T WHERE ID = 1", {"1,False"}},
      {"SELECT ID, V IN (2, 3, 4) FROM T ORDER BY ID", {"1,False", "2,-", "3,False"}},
      {"SELECT ID, CAST(NULL AS INTEGER) = 1 FROM T WHERE ID = 1", {"1,-"}},
      {"SELECT ID, CAST(NULL AS INTEGER) BETWEEN 1 AND 3 FROM T WHERE ID = 1", {"1,-"}},
      {"SELECT ID, 1 = 1 FROM T WHERE ID = 1", {"1,True"}},
      {"SELECT ID, 5 BETWEEN 1 AND 3 FROM T WHERE ID = 1", {"1,False"}},
  };
  for (const TCase& c : values) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(Query(c.Query), c.Rows);
  }
  EXPECT_EQ(Query("SELECT ID FROM T WHERE (CAST(NULL AS INTEGER) IN (2, 3)) IS NULL ORDER BY ID"),
            (Lines{"1", "2", "3"}));
}

// A FLOAT column is compared at its own precision, so a scan and an index
// on the column select the same rows, and a value finds the literal it was
// written from.
TEST_F(SqlPredicates, FloatColumnAnswersTheSameWithAndWithoutAnIndex) {
  Exec("CREATE TABLE FL (ID INTEGER, C FLOAT)");
  const std::vector<std::optional<double>> values = {860.48, 96.87, 96.86, 96.88, 0.1,  -96.87,
                                                     std::nullopt, 1000000.1, 860.48, 3.5, -0.1};
  const char* const texts[] = {"860.48", "96.87", "96.86", "96.88", "0.1", "-96.87",
                               "NULL",   "1000000.1", "860.48", "3.5", "-0.1"};
  std::string insert = "INSERT INTO FL VALUES ";
  for (size_t i = 0; i < values.size(); ++i) insert += (i ? ", (" : "(") + std::to_string(i) + ", " + texts[i] + ")";
  Exec(insert);
  Exec("CREATE TABLE K (ID INTEGER)");
  Exec("INSERT INTO K VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8)");
  std::vector<TCase> cases;
  for (const char* lit : {"860.48", "96.87", "0.1", "-96.87", "1000000.1", "3.5"})
    for (const std::string op : {"=", "<>", "<", "<=", ">", ">="}) {
      const double l = std::stod(lit);
      Lines ids;
      for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        const double v = *values[i];
        const bool holds = op == "=" ? v == l : op == "<>" ? v != l : op == "<" ? v < l : op == "<=" ? v <= l
                         : op == ">" ? v > l : v >= l;
        if (holds) ids.push_back(std::to_string(i));
      }
      cases.push_back({std::string("SELECT ID FROM FL WHERE C ") + op + " " + lit + " ORDER BY ID", ids});
    }
  cases.push_back({"SELECT ID FROM FL WHERE C > 96.86 AND C < 96.88 ORDER BY ID", {"1"}});
  cases.push_back(
      {"SELECT K.ID FROM FL, K WHERE FL.ID = K.ID AND FL.C >= 96.87 ORDER BY K.ID", {"0", "1", "3", "7", "8"}});
  cases.push_back({"SELECT K.ID FROM FL, K WHERE FL.ID = K.ID AND FL.C = 0.1", {"4"}});
  cases.push_back({"SELECT ID FROM FL WHERE C BETWEEN 96.87 AND 860.48 ORDER BY ID", {"0", "1", "3", "8"}});
  cases.push_back({"SELECT ID FROM FL WHERE C NOT BETWEEN 0 AND 96.87 ORDER BY ID", {"0", "3", "5", "7", "8", "10"}});
  cases.push_back({"SELECT ID FROM FL WHERE C IN (860.48, 0.1) ORDER BY ID", {"0", "4", "8"}});
  cases.push_back(
      {"SELECT ID FROM FL WHERE C NOT IN (860.48, 0.1, 96.87) ORDER BY ID", {"2", "3", "5", "7", "9", "10"}});
  ExpectWithAndWithoutIndex(cases, "CREATE INDEX FLC ON FL (C)");
}

// String literals take the session's default locale (SQL_DEFAULT_LOCALE),
// which yields to the locale of the column they meet.
TEST_F(SqlPredicates, StringLiteralsOfTheSessionLocaleTakeTheColumnsLocale) {
  ASSERT_EQ(session_->esoOptionSet("SQL_DEFAULT_LOCALE", "1033"), 0);
  // Czech orders "ch" after "h".
  Exec("CREATE TABLE L (ID INTEGER, A VARCHAR(10) LOCALE 1029, W NVARCHAR(10) LOCALE 1029)");
  Exec("INSERT INTO L VALUES (1, 'cha', 'cha'), (2, 'hz', 'hz'), (3, 'ia', 'ia'), (4, 'ab', 'ab')");
  ExpectWithAndWithoutIndex(
      {
          {"SELECT ID FROM L WHERE A = 'hz'", {"2"}},
          {"SELECT ID FROM L WHERE 'hz' = A", {"2"}},
          {"SELECT ID FROM L WHERE W = 'cha'", {"1"}},
          {"SELECT ID FROM L WHERE A > 'hz' ORDER BY ID", {"1", "3"}},
          {"SELECT ID FROM L WHERE W > 'hz' ORDER BY ID", {"1", "3"}},
          {"SELECT ID FROM L WHERE 'hz' > A ORDER BY ID", {"4"}},
          {"SELECT ID FROM L WHERE A BETWEEN 'h' AND 'i' ORDER BY ID", {"1", "2"}},
          {"SELECT ID FROM L WHERE A NOT BETWEEN 'h' AND 'i' ORDER BY ID", {"3", "4"}},
          {"SELECT ID FROM L WHERE A IN ('hz', 'ab') ORDER BY ID", {"2", "4"}},
          {"SELECT ID FROM L WHERE A LIKE 'ch%'", {"1"}},
          {"SELECT ID FROM L WHERE A || 'x' = 'hzx'", {"2"}},
      },
      "CREATE INDEX LA ON L (A); CREATE INDEX LW ON L (W)");
  // Two columns of different locales still do not compare.
  Exec("CREATE TABLE M (ID INTEGER, G VARCHAR(10) LOCALE 1031)");
  EXPECT_NE(Fails("SELECT L.ID FROM L, M WHERE L.A = M.G").find("Incompatible locale information in comparison"),
            std::string::npos);
}

}  // namespace

namespace {

// Text literals that differ only in case are different values: simplifying
// a condition never merges them (it once dropped the second of
// `S = 'b' OR S = 'B'` and with it every 'B' row).
TEST_F(SqlPredicates, LiteralsDifferingInCaseAreNotMergedBySimplification) {
  Exec("CREATE TABLE T (ID INTEGER, S VARCHAR(10))");
  Exec("INSERT INTO T VALUES (1, 'b'), (2, 'B'), (3, 'a'), (4, 'b'), (5, 'B'), (6, NULL)");
  ExpectWithAndWithoutIndex(
      {
          {"SELECT ID FROM T WHERE S = 'b' OR S = 'B' ORDER BY ID", {"1", "2", "4", "5"}},
          {"SELECT ID FROM T WHERE S = 'B' OR S = 'b' ORDER BY ID", {"1", "2", "4", "5"}},
          {"SELECT ID FROM T WHERE S = 'b' AND S = 'B' ORDER BY ID", {}},
          {"SELECT ID FROM T WHERE (S = 'b' OR ID = 3) OR (S = 'B' OR ID = 3) ORDER BY ID", {"1", "2", "3", "4", "5"}},
          {"SELECT ID FROM T WHERE S IN ('b', 'B') ORDER BY ID", {"1", "2", "4", "5"}},
          {"SELECT ID FROM T WHERE S = U&'b' OR S = U&'B' ORDER BY ID", {"1", "2", "4", "5"}},
          {"SELECT ID FROM T WHERE S = 'b' OR S = 'b' ORDER BY ID", {"1", "4"}},
      },
      "CREATE INDEX TS ON T (S)");
}

}  // namespace

namespace {

// LIKE over a plain 8-bit text column reads the stored bytes in place; the
// answers are those of the same text widened first, which an expression
// over the column (S || '') still takes: random patterns over texts of
// each column's code page (beyond ASCII too), NULL and empty texts, fixed
// length texts with trailing blanks, NOT LIKE, ESCAPE, IGNORE CASE, and a
// grouped query whose HAVING reads the column from the group's key.
TEST_F(SqlPredicates, LikeOverStoredTextsAnswersAsOverTheirWidenedValues) {
  // Turkish (code page 1254, whose upper case of i is dotted), Russian
  // (1251), the default code page, and a fixed-length column.
  const char* const columns[] = {"VARCHAR(12) LOCALE 1055", "VARCHAR(12) LOCALE 1049", "VARCHAR(12)",
                                 "CHAR(8) LOCALE 1055", "VARCHAR(12) LOCALE 1055 IGNORE SYMBOLS"};
  // Units as U& escapes: ASCII letters, Turkish and Cyrillic letters in
  // both cases, the blank, "%", "_" and the ESCAPE character "!".
  const std::vector<std::string> units = {"a",      "A",      "i",      "I",      "s",      "z",      " ",
                                          "\\0131", "\\0130", "\\015F", "\\015E", "\\00E7", "\\0436", "\\0416",
                                          "\\044F", "\\042F", "%",      "_",      "!"};
  std::mt19937 random(1217);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const auto text = [&](size_t most, bool signs) {
    std::string s;
    for (size_t n = pick(most + 1); n-- > 0;) s += units[pick(signs ? units.size() : units.size() - 3)];
    return s;
  };
  for (size_t c = 0; c < std::size(columns); ++c) {
    SCOPED_TRACE(columns[c]);
    const std::string table = "LK" + std::to_string(c);
    Exec("CREATE TABLE " + table + " (ID INTEGER, S " + columns[c] + ")");
    std::string insert = "INSERT INTO " + table + " VALUES (0, NULL), (1, '')";
    for (int id = 2; id < 60; ++id) insert += ", (" + std::to_string(id) + ", U&'" + text(6, false) + "')";
    Exec(insert);
    int matched = 0;
    for (int round = 0; round < 40; ++round) {
      std::string pattern = text(4, true);
      if (pick(3) == 0) pattern = "%" + pattern + "%";
      if (pick(4) == 0) pattern += "!";
      const std::string tail = std::string(pick(2) == 0 ? " ESCAPE '!'" : "") + (pick(2) == 0 ? " IGNORE CASE" : "");
      const std::string like = "LIKE U&'" + pattern + "'" + tail;
      for (const char* negation : {"", "NOT "}) {
        const std::string where = std::string(negation) + like;
        const Lines inPlace = Query("SELECT ID FROM " + table + " WHERE S " + where + " ORDER BY ID");
        EXPECT_EQ(inPlace, Query("SELECT ID FROM " + table + " WHERE S || '' " + where + " ORDER BY ID")) << where;
        EXPECT_EQ(Query("SELECT ID FROM " + table + " WHERE NOT (S " + where + ") ORDER BY ID"),
                  Query("SELECT ID FROM " + table + " WHERE NOT (S || '' " + where + ") ORDER BY ID"))
            << where;
        matched += static_cast<int>(inPlace.size());
      }
      EXPECT_EQ(Query("SELECT S, COUNT(*) FROM " + table + " GROUP BY S HAVING S " + like + " ORDER BY S"),
                Query("SELECT S, COUNT(*) FROM " + table + " GROUP BY S HAVING S || '' " + like + " ORDER BY S"))
          << like;
    }
    EXPECT_GT(matched, 0);
  }
}

}  // namespace
