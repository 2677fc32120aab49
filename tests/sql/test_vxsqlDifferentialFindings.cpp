// Cases the differential test against SQLite (tests/sqldiff) found, each
// shrunk to a small query: joins over derived set operations,
// aggregates of text under text functions, TOP of aggregate-only queries,
// CASE in an index plan, correlated grouped sub-queries run again,
// COUNT(DISTINCT) over numbers of several kinds, sub-queries selecting an
// outer table's column, integer keys against fractional values and
// negated columns of an IN sub-query.
// Tests of vxsqlTableExpJoin, vxsqlTableExpRefs, vxsqlTableExpPaths,
// vxsqlTableExpSelect, vxsqlAggregates, vxsqlSimpleFunc, vxsqlPredicates,
// vxsqlCondition and vxsqlRowBuilderPlan.
#include <algorithm>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlDifferentialFindings : public SqlTextFixture {
 protected:
  // T1(A) = {1, NULL}, T2(A) = {4, 3}, T0(A, C) = {(1, 'abc')}.
  void MakeTables() {
    Exec("CREATE TABLE T0 (A INTEGER, C VARCHAR(8))");
    Exec("INSERT INTO T0 VALUES (1, 'abc')");
    Exec("CREATE TABLE T1 (A INTEGER)");
    Exec("INSERT INTO T1 VALUES (1), (NULL)");
    Exec("CREATE TABLE T2 (A INTEGER)");
    Exec("INSERT INTO T2 VALUES (4), (3)");
  }
  Lines Sorted(const std::string& text) {
    Lines rows = Query(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  struct TCase {
    const char* Text;
    Lines Rows;  // sorted
  };
  void Check(const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
      Lines expected = c.Rows;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Sorted(c.Text), expected) << c.Text;
    }
  }
};

// An outer join with a derived UNION, EXCEPT or INTERSECT resolves the
// derived table's columns in ON and in the select list, also from a join
// nested around it; looking a column up used to run the set operation
// again and free the result the join held (a crash with NOT BETWEEN).
TEST_F(SqlDifferentialFindings, OuterJoinsOverDerivedSetOperations) {
  MakeTables();
  Check({
      {"SELECT Q1.A FROM T2 Q1 LEFT JOIN (SELECT A AS C1 FROM T1 UNION SELECT A AS C1 FROM T0) Q2 "
       "ON (Q1.A = Q2.C1)",
       {"3", "4"}},
      {"SELECT Q1.A, Q2.C1 FROM T2 Q1 RIGHT JOIN (SELECT A AS C1 FROM T1 UNION SELECT A AS C1 FROM T0) Q2 "
       "ON (Q1.A = Q2.C1)",
       {"-,-", "-,1"}},
      {"SELECT Q1.A, Q2.C1 FROM T2 Q1 FULL JOIN (SELECT A AS C1 FROM T1 EXCEPT SELECT A AS C1 FROM T0) Q2 "
       "ON (Q1.A > Q2.C1)",
       {"4,-", "3,-", "-,-"}},
      {"SELECT T0.C FROM T2 Q1 LEFT OUTER JOIN (SELECT A AS C1 FROM T1 UNION SELECT A AS C1 FROM T0) Q2 "
       "ON (Q1.A NOT BETWEEN Q2.C1 AND Q1.A), T0",
       {"abc", "abc"}},
      // Nested joins around the derived table, UNION and INTERSECT.
      {"SELECT Q1.C1, Q6.A, Q7.A FROM (SELECT A AS C1 FROM T1 UNION SELECT A AS C1 FROM T0) Q1 "
       "FULL OUTER JOIN T2 Q6 ON (Q1.C1 = Q6.A) FULL OUTER JOIN T2 Q7 ON (Q7.A > Q1.C1)",
       {"1,-,4", "1,-,3", "-,-,-", "-,4,-", "-,3,-"}},
      {"SELECT Q1.A, Q2.C0 FROM T1 Q1 LEFT JOIN (SELECT A AS C0 FROM T2 INTERSECT SELECT A AS C0 FROM T2) Q2 "
       "ON (1 = 1) LEFT OUTER JOIN T0 Q5 ON (Q1.A <= Q2.C0)",
       {"1,3", "1,4", "-,3", "-,4"}},
      {"SELECT Q1.A FROM T1 Q1 CROSS JOIN (SELECT A AS C0 FROM T2 INTERSECT SELECT A AS C0 FROM T2) Q2 "
       "LEFT OUTER JOIN T0 Q5 ON (Q1.A <= Q2.C0)",
       {"1", "1", "-", "-"}},
  });
}

// An aggregate of text serves where text is expected.
TEST_F(SqlDifferentialFindings, TextAggregatesUnderTextFunctions) {
  MakeTables();
  Check({
      {"SELECT CHAR_LENGTH(MAX(C)) FROM T0", {"3"}},
      {"SELECT SUBSTRING(MIN(C) FROM 2 FOR 1) FROM T0", {"b"}},
      {"SELECT CHAR_LENGTH(MAX('ab')) FROM #DUMMY", {"2"}},
      {"SELECT SUBSTRING(MAX('a') FROM 3 FOR 1) FROM #DUMMY", {""}},
  });
}

// TOP cuts the one row of an aggregate-only query as any other result.
TEST_F(SqlDifferentialFindings, TopOfAggregateOnlyQueries) {
  MakeTables();
  Check({
      {"SELECT TOP 0 MAX(A) FROM T2", {}},
      {"SELECT TOP 1, 2 MAX(A) FROM T2", {}},
      {"SELECT TOP 1 MAX(A) FROM T2", {"4"}},
      {"SELECT TOP 3, 2 COUNT(*) FROM #DUMMY ORDER BY 1", {}},
      {"SELECT TOP 5, 1 COUNT(*) FROM T2 HAVING COUNT(*) > 1", {"2"}},
      {"SELECT TOP 1 A FROM T2 GROUP BY A ORDER BY A", {"3"}},
  });
}

// A CASE whose results are literals still depends on the row through its
// WHEN condition: an index plan may not take it for a constant (it used
// to be evaluated once, without a row, and bound the other table by NULL).
TEST_F(SqlDifferentialFindings, CaseDependsOnTheRowThroughItsConditions) {
  Exec("CREATE TABLE P (A INTEGER, B INTEGER, C VARCHAR(8))");
  Exec("CREATE INDEX PX ON P (A, B)");
  Exec("INSERT INTO P VALUES (3, 3, '')");
  Exec("CREATE TABLE R (C VARCHAR(8))");
  Exec("INSERT INTO R VALUES ('ba')");
  Check({
      {"SELECT 3 FROM P Q3 JOIN R Q4 ON (CASE WHEN (Q3.C = Q3.C) THEN '' END <= Q4.C) WHERE (Q3.A IN (3))", {"3"}},
      {"SELECT 'a' FROM (SELECT 3 AS C1 FROM P Q3 JOIN R Q4 ON (CASE WHEN (Q3.C = Q3.C) THEN '' END <= Q4.C) "
       "WHERE (Q3.A IN (3))) Q5",
       {"a"}},
      {"SELECT 3 FROM P Q3 JOIN R Q4 ON (CASE Q3.A WHEN 3 THEN 'b' END <= Q4.C) WHERE Q3.A = 3", {"3"}},
  });
}

// A correlated grouped sub-query runs again for each outer row: IS [NOT]
// NULL in column form and the comparison of two columns read the
// intermediate table of the current run, not a freed one of the first run
// (wrong groups, or a crash).
TEST_F(SqlDifferentialFindings, CorrelatedGroupedSubqueriesReadTheCurrentRun) {
  Exec("CREATE TABLE G (A INTEGER, B INTEGER)");
  Exec("INSERT INTO G VALUES (NULL, -2), (NULL, 4), (4, 4), (4, 0)");
  Check({
      {"SELECT CASE WHEN (EXISTS (SELECT 'a' FROM G Q4 WHERE (Q3.B <> Q4.A) GROUP BY Q4.A "
       "HAVING (Q4.A IS NULL))) THEN 1 END FROM G Q3",
       {"-", "-", "-", "-"}},
      {"SELECT Q3.B FROM G Q3 WHERE EXISTS (SELECT 'a' FROM G Q4 WHERE (Q3.B > Q4.B) GROUP BY Q4.A "
       "HAVING (Q4.A IS NOT NULL))",
       {"4", "4"}},
      {"SELECT Q3.B, (SELECT COUNT(*) FROM G Q4 WHERE (Q3.B > Q4.B) GROUP BY Q4.A HAVING (Q4.A IS NULL)) FROM G Q3",
       {"-2,-", "4,1", "4,1", "0,1"}},
      {"SELECT Q3.B FROM G Q3 WHERE EXISTS (SELECT CASE WHEN (Q4.A = Q4.B) THEN 1 END FROM G Q4 "
       "WHERE (Q3.B >= Q4.B) GROUP BY Q4.A, Q4.B HAVING CASE WHEN (Q4.A = Q4.B) THEN 1 ELSE 0 END = 1)",
       {"4", "4"}},
  });
}

// A sub-query of the WHERE of a grouped query runs on the rows before they
// are grouped and may name any of their columns; in HAVING only grouped
// columns stay allowed.
TEST_F(SqlDifferentialFindings, WhereSubqueriesOfAGroupedQuerySeeEveryColumn) {
  Exec("CREATE TABLE W (A INTEGER, D INTEGER)");
  Exec("INSERT INTO W VALUES (3, NULL), (3, 1), (4, 2)");
  Exec("CREATE TABLE V (A INTEGER)");
  Exec("INSERT INTO V VALUES (1), (2)");
  Check({
      {"SELECT Q1.A, COUNT(*) FROM W Q1 WHERE EXISTS (SELECT Q1.D FROM #DUMMY) GROUP BY Q1.A", {"3,2", "4,1"}},
      {"SELECT Q1.A, COUNT(*) FROM W Q1 WHERE EXISTS (SELECT 1 FROM V WHERE V.A = Q1.D) GROUP BY Q1.A",
       {"3,1", "4,1"}},
      {"SELECT Q1.A FROM W Q1 WHERE Q1.D IN (SELECT V.A FROM V WHERE V.A >= Q1.D) GROUP BY Q1.A", {"3", "4"}},
  });
  EXPECT_NE(Fails("SELECT Q1.A FROM W Q1 GROUP BY Q1.A HAVING EXISTS (SELECT Q1.D FROM #DUMMY)").find("Q1"),
            std::string::npos);
}

// COUNT(DISTINCT ...) takes equal numbers of different kinds as one value:
// a literal -1 and an INTEGER column's -1, 0.0 and -0.0.
TEST_F(SqlDifferentialFindings, CountDistinctOfEqualNumbersOfDifferentKinds) {
  Exec("CREATE TABLE K (A INTEGER, B INTEGER)");
  Exec("INSERT INTO K VALUES (-2, NULL), (0, -1)");
  Check({
      {"SELECT COUNT(DISTINCT CASE WHEN A = -2 THEN -1 ELSE B END) FROM K", {"1"}},
      {"SELECT COUNT(DISTINCT CASE WHEN A = -2 THEN 0.0 ELSE B * 0.0 END) FROM K", {"1"}},
      {"SELECT COUNT(DISTINCT CASE WHEN A = -2 THEN 1 ELSE B + 2 END) FROM K", {"1"}},
      {"SELECT COUNT(DISTINCT CASE WHEN A = -2 THEN 1 ELSE B END) FROM K", {"2"}},
  });
}

// The planner's estimate of a table over its filters leaves the table's
// active index as it found it: a derived table keyed by one column kept
// the other column's filter out of the run.
TEST_F(SqlDifferentialFindings, PlanEstimatesKeepTheFiltersOfADerivedTable) {
  Exec("CREATE TABLE E0 (A INTEGER, D INTEGER)");
  Exec("INSERT INTO E0 VALUES (NULL, -2), (-2, 2)");
  Exec("CREATE TABLE E5 (X INTEGER, Y INTEGER)");
  Exec("INSERT INTO E5 VALUES (1, 1), (1, 1)");
  Check({
      {"SELECT 1 FROM E0 Q1, (SELECT X AS C0, Y AS C1 FROM E5) Q2 WHERE (Q2.C0 = 1) AND (Q2.C1 = 0)", {}},
      {"SELECT 1 FROM E0 Q1, (SELECT X AS C0, Y AS C1 FROM E5) Q2 WHERE (Q2.C1 = 0) AND (Q2.C0 = 1)", {}},
      {"SELECT 1 FROM E0 Q1 JOIN (SELECT 1 AS C0, 1 AS C1 FROM E0 Q3) Q2 ON (Q2.C1 = 0) WHERE (Q2.C0 IN (1))", {}},
      {"SELECT Q1.D FROM E0 Q1, (SELECT X AS C0, Y AS C1 FROM E5) Q2 WHERE (Q2.C0 = 1) AND (Q2.C1 = 1) AND Q1.D > 0",
       {"2", "2"}},
  });
}

// A sub-query whose select list names a column of the enclosing query's
// first table depends on that table as its WHERE would: with a second
// table in FROM the IN, comparison and EXISTS below were decided before
// the first table's row was read and found no row.
TEST_F(SqlDifferentialFindings, SubqueryItemsOfAnOuterTableFollowItsRows) {
  Exec("CREATE TABLE S0 (A INTEGER, B INTEGER)");
  Exec("INSERT INTO S0 VALUES (1, 3), (2, 5)");
  Exec("CREATE TABLE S1 (A INTEGER)");
  Exec("INSERT INTO S1 VALUES (7)");
  Check({
      {"SELECT Q2.A FROM S0 Q2, S1 Q3 WHERE 3 IN (SELECT Q2.B FROM S1 Q4)", {"1"}},
      {"SELECT Q2.A FROM S0 Q2, S1 Q3 WHERE 3 IN (SELECT Q2.B FROM #DUMMY)", {"1"}},
      {"SELECT Q2.A FROM S0 Q2, S1 Q3 WHERE 10 IN (SELECT Q2.B + Q4.A - 2 FROM S1 Q4)", {"2"}},
      {"SELECT Q2.A FROM S0 Q2, S1 Q3 WHERE 5 = (SELECT MAX(Q4.A) + Q2.B - 7 FROM S1 Q4)", {"2"}},
      {"SELECT Q2.A FROM S0 Q2 JOIN S1 Q3 ON Q3.A = 7 WHERE 3 NOT IN (SELECT Q2.B FROM S1 Q4)", {"2"}},
      {"SELECT Q3.A FROM S1 Q3, S0 Q2 WHERE 3 IN (SELECT Q2.B FROM S1 Q4)", {"7"}},
  });
}

// An INTEGER column compared with a FLOAT value answers by value whether
// an index on the column could serve: the value is not cut to an integer
// key (0.5 found the row of 0; > -0.5 and < 0.5 lost it), also for a
// value given by a sub-query and in the ON of a join after an outer join.
TEST_F(SqlDifferentialFindings, IntegerKeysAgainstFractionalValues) {
  Exec("CREATE TABLE F (A INTEGER, D DOUBLE PRECISION)");
  Exec("INSERT INTO F VALUES (0, 0.5), (1, 1.0), (-2, 2.25)");
  Exec("CREATE INDEX FA ON F (A)");
  Check({
      {"SELECT A FROM F WHERE A = 0.5", {}},
      {"SELECT A FROM F WHERE 0.5 = A", {}},
      {"SELECT A FROM F WHERE A > -0.5", {"0", "1"}},
      {"SELECT A FROM F WHERE A >= 0.5", {"1"}},
      {"SELECT A FROM F WHERE A < 0.5", {"-2", "0"}},
      {"SELECT A FROM F WHERE A <= -1.5", {"-2"}},
      {"SELECT A FROM F WHERE A = 1.0", {"1"}},
      {"SELECT A FROM F WHERE A = (SELECT MAX(D) - 1.75 FROM F)", {}},
      {"SELECT A FROM F WHERE A = (SELECT MAX(D) - 1.25 FROM F)", {"1"}},
      {"SELECT Q1.A FROM F Q1 JOIN F Q2 ON (0.5 = Q1.A) AND (Q2.A = 1)", {}},
      {"SELECT Q1.A FROM F Q1 FULL JOIN F Q2 ON (1 = 1) JOIN F Q3 ON (Q2.A = 7) OR (Q1.A = -1.5) "
       "WHERE Q3.A = 0",
       {}},
  });
}

// An IN over a one-table sub-query is turned into a join only when both
// sides are plain columns: a negated operand or a negated select item is
// a value, and the join on the bare columns lost its sign.
TEST_F(SqlDifferentialFindings, NegatedColumnsOfAnInSubqueryKeepTheirSign) {
  Exec("CREATE TABLE N1 (A INTEGER, C VARCHAR(8), D INTEGER)");
  Exec("INSERT INTO N1 VALUES (-2, 'abc', 2), (3, 'b', 1)");
  Check({
      {"SELECT Q1.C FROM N1 Q1 WHERE (-Q1.D) IN (SELECT Q2.A FROM N1 Q2)", {"abc"}},
      {"SELECT Q1.C FROM N1 Q1 WHERE Q1.D IN (SELECT (-Q2.A) FROM N1 Q2)", {"abc"}},
      {"SELECT Q1.C FROM N1 Q1 WHERE (-Q1.D) IN (SELECT (-Q2.A) FROM N1 Q2)", {}},
      {"SELECT Q1.C FROM N1 Q1 WHERE Q1.A IN (SELECT Q2.A FROM N1 Q2)", {"abc", "b"}},
  });
}

}  // namespace
