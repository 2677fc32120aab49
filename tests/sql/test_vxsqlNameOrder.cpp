// Tests of vxsqlBaseFieldRef and vxsqlFunctionOrganizer through SQL text:
// which of a column, a built-in or stored function, a stored procedure and a
// routine's parameter a name stands for, in queries, sub-queries and routine
// bodies, and that the answer follows functions created and dropped since,
// in this session or another.
#include "sql_text_util.h"

namespace {

class SqlNameOrder : public sqltext::SqlTextFixture {
 protected:
  void SetUp() override {
    SqlTextFixture::SetUp();
    // T has columns named like a built-in without parameters (PI), like one
    // with a parameter (ABS) and like a stored function (A); U is read by
    // the sub-queries and routine bodies.
    Exec("CREATE TABLE T (ID INTEGER, PI INTEGER, A INTEGER, ABS INTEGER)");
    Exec("INSERT INTO T VALUES (1, 7, 5, 9)");
    Exec("CREATE TABLE U (ID INTEGER, B INTEGER)");
    Exec("INSERT INTO U VALUES (3, 11), (4, 12)");
    Exec("CREATE FUNCTION A() RETURNS INTEGER RETURN 42");
    // Parameter ID against U's column ID in the body's sub-query.
    Exec("CREATE FUNCTION SHADOW(ID INTEGER) RETURNS INTEGER READS SQL DATA RETURN 0 + (SELECT MAX(B) FROM U WHERE U.ID = ID)");
    // A parameter no table of the body has.
    Exec("CREATE FUNCTION OUTERP(K INTEGER) RETURNS INTEGER READS SQL DATA RETURN 0 + (SELECT MAX(B) FROM U WHERE U.ID = K)");
    // A parameter named like a built-in function.
    Exec("CREATE FUNCTION USEPI(PI INTEGER) RETURNS INTEGER RETURN PI + 1");
    Exec("CREATE PROCEDURE P1() MODIFIES SQL DATA INSERT INTO U VALUES (9, 9)");
  }
  // The one row of a query, or "error: " and the start of its message.
  std::string Answer(const std::string& query, size_t messageChars = 40) {
    sqltext::TRun r = Run(query);
    if (r.Code != 0) return "error: " + r.Error.substr(0, messageChars);
    const std::vector<std::string> rows = sqltext::Rows(r.Cursor);
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }
  std::string Pi() { return Answer("SELECT PI() FROM T"); }
  // The one row of a query run in another session's database, or "rows: n".
  static std::string AnswerOn(TvxAbstractDatabase* db, const std::string& query) {
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = RunOn(db, query, cursor);
    if (r != 0) return "error: " + std::to_string(r);
    const std::vector<std::string> rows = sqltext::Rows(cursor);
    if (cursor) cursor->Free();
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }
};

TEST_F(SqlNameOrder, ANameIsTheFunctionVariableOrColumnTheResolutionOrderGives) {
  const std::string pi = Pi();
  ASSERT_EQ(pi.substr(0, 4), "3.14");
  struct TCase {
    const char* Query;
    std::string Expected;
  } cases[] = {
      // Plain columns; a qualified or quoted name is never a function.
      {"SELECT ID FROM T", "1"},
      {"SELECT T.PI FROM T", "7"},
      {"SELECT \"PI\" FROM T", "7"},
      {"SELECT T.A FROM T", "5"},
      {"SELECT \"A\" FROM T", "5"},
      {"SELECT T.ABS FROM T", "9"},
      // A function of the name is found before the column is asked: the
      // built-in, the stored function, and a built-in whose parameter count
      // the bare name does not meet.
      {"SELECT PI FROM T", pi},
      {"SELECT A FROM T", "42"},
      {"SELECT A + T.A FROM T", "47"},
      {"SELECT ID FROM T WHERE A = 42", "1"},
      {"SELECT ABS FROM T", "error: Incorrect number of arguments between"},
      {"SELECT ABS(ID - 3) FROM T", "2"},
      // Calls of names no resolver knows, and a procedure where a value stands.
      {"SELECT NOSUCH(ID) FROM T", "error: Unknown function:NOSUCH"},
      {"SELECT \"ABS\"(ID) FROM T", "error: Unknown function:ABS"},
      {"SELECT P1 FROM T", "error: Stored procedures can not be called "},
      // Sub-queries: the inner table's column before the outer one; an outer
      // column by qualifier; a function before either.
      {"SELECT (SELECT MAX(ID) FROM U) FROM T", "4"},
      {"SELECT (SELECT B FROM U WHERE U.ID = T.ID + 2) FROM T", "11"},
      {"SELECT (SELECT COUNT(*) FROM U WHERE B > PI) FROM T", "2"},
      {"SELECT (SELECT COUNT(*) FROM U WHERE B > T.PI) FROM T", "2"},
      {"SELECT (SELECT MIN(B) FROM U WHERE B > A - 31) FROM T", "12"},
      {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM U WHERE U.B = A - 31)", "1"},
      // Routine bodies: a column of the body's table before a parameter of
      // the same name, a parameter no table has, a parameter before a
      // built-in of its name.
      {"SELECT SHADOW(3) FROM T", "12"},
      {"SELECT SHADOW(99) FROM T", "12"},
      {"SELECT OUTERP(3) FROM T", "11"},
      {"SELECT OUTERP(99) FROM T", "-"},
      {"SELECT USEPI(5) FROM T", "6"},
      // The argument PI is the built-in (3.14...: 3 as the INTEGER
      // parameter), not the column (7).
      {"SELECT USEPI(PI) FROM T", "4"},
      {"SELECT USEPI(T.PI) FROM T", "8"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Answer(c.Query, c.Expected.size() - 7), c.Expected) << c.Query;
}

TEST_F(SqlNameOrder, FunctionsCreatedAndDroppedSinceChangeWhatANameIs) {
  const std::string pi = Pi();
  // Dropped: the column again; created again: the function again.
  Exec("DROP FUNCTION A");
  EXPECT_EQ(Answer("SELECT A FROM T"), "5");
  EXPECT_EQ(Answer("SELECT ID FROM T WHERE A = 5"), "1");
  Exec("CREATE FUNCTION a() RETURNS INTEGER RETURN 43");
  EXPECT_EQ(Answer("SELECT A FROM T"), "43");
  // A function named like a column that had none, created by another
  // session between two statements of this one.
  EXPECT_EQ(Answer("SELECT ID FROM T"), "1");
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* db = OpenInOtherSession(other);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(RunOn(db, "CREATE FUNCTION ID() RETURNS INTEGER RETURN 77"), 0);
  EXPECT_EQ(Answer("SELECT ID FROM T"), "77");
  EXPECT_EQ(Answer("SELECT T.ID FROM T"), "1");
  EXPECT_EQ(RunOn(db, "DROP FUNCTION ID"), 0);
  EXPECT_EQ(Answer("SELECT ID FROM T"), "1");
  db->Free();
  other->Free();
  // The built-in is found whatever the catalogue holds.
  EXPECT_EQ(Answer("SELECT PI FROM T"), pi);
  // A name beyond printable ASCII is converted for the lookup, and found.
  Exec("CREATE FUNCTION \xC3\x84HNLICH() RETURNS INTEGER RETURN 5");
  EXPECT_EQ(Answer("SELECT \xC3\x84HNLICH FROM T"), "5");
  EXPECT_EQ(Answer("SELECT \xC3\x84HNLICH + A FROM T"), "48");
}

// The lookup remembers that the function table is empty (C110 of
// vxsqlPSMDictionary.h): every change another session or this one makes,
// committed, rolled back or still open, is seen by the next statement.
TEST_F(SqlNameOrder, AFunctionTableKnownEmptyFollowsEveryChangeOfEitherSession) {
  Exec("DROP FUNCTION A");
  Exec("DROP FUNCTION SHADOW");
  Exec("DROP FUNCTION OUTERP");
  Exec("DROP FUNCTION USEPI");
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* db = OpenInOtherSession(other);
  ASSERT_NE(db, nullptr);
  struct TStep {
    bool Other;              // the step runs in the other session
    const char* Statement;   // nullptr: none, only the answers are read
    const char* Here;        // this session's answer to SELECT ID FROM T
    const char* There;       // the other session's (nullptr: not asked)
  };
  const TStep steps[] = {
      {false, nullptr, "1", "1"},
      {true, "CREATE FUNCTION ID() RETURNS INTEGER RETURN 77", "77", "77"},
      {true, "DROP FUNCTION ID", "1", "1"},
      {true, "CREATE FUNCTION ID() RETURNS INTEGER RETURN 77", "77", "77"},
      // A routine's row taken away inside a transaction of either session:
      // gone for that session only, back after its rollback, gone for both
      // after its commit.
      {false, "START TRANSACTION", "77", nullptr},
      {false, "DELETE FROM \"$SQL$FUNCTIONS\" WHERE Name = 'ID'", "1", "77"},
      {false, "ROLLBACK", "77", "77"},
      {true, "START TRANSACTION", "77", nullptr},
      {true, "DELETE FROM \"$SQL$FUNCTIONS\" WHERE Name = 'ID'", "77", "1"},
      {true, "ROLLBACK", "77", "77"},
      {true, "START TRANSACTION", "77", nullptr},
      {true, "DELETE FROM \"$SQL$FUNCTIONS\" WHERE Name = 'ID'", "77", "1"},
      {true, "COMMIT", "1", "1"},
      {false, "CREATE FUNCTION ID() RETURNS INTEGER RETURN 77", "77", "77"},
      {false, "DROP FUNCTION ID", "1", "1"},
      {false, "CREATE FUNCTION ID() RETURNS INTEGER RETURN 77", "77", "77"},
      {true, "DROP FUNCTION ID", "1", "1"},
  };
  for (const TStep& step : steps) {
    const std::string what = std::string(step.Other ? "other: " : "here: ") + (step.Statement ? step.Statement : "-");
    if (step.Statement) {
      if (step.Other) EXPECT_EQ(RunOn(db, step.Statement), 0) << what;
      else {
        sqltext::TRun r = Run(step.Statement);
        if (r.Cursor) r.Cursor->Free();
        EXPECT_EQ(r.Code, 0) << what << ": " << r.Error;
      }
    }
    if (step.Here) {
      EXPECT_EQ(Answer("SELECT ID FROM T"), step.Here) << what;
    }
    if (step.There) {
      EXPECT_EQ(AnswerOn(db, "SELECT ID FROM T"), step.There) << what;
    }
  }
  db->Free();
  other->Free();
}

}  // namespace
