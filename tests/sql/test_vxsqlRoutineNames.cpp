// Stored routine names are identifiers: created, called and dropped through
// SQL text under any case of their name.
#include "sql_script_fixture.h"
#include "vxllWideStrings.h"

namespace {

using SqlRoutineNames = sqltext::ScriptFixture;

TEST_F(SqlRoutineNames, FunctionsAndProceduresAreFoundWhateverTheCaseOfTheirName) {
  Ok(u"CREATE TABLE T (A INTEGER)");
  Ok(u"INSERT INTO T VALUES (1)");
  Ok(u"CREATE FUNCTION PlusOne(A INTEGER) RETURNS INTEGER RETURN A + 1");
  Ok(u"CREATE PROCEDURE AddRow(IN X INTEGER) MODIFIES SQL DATA INSERT INTO T VALUES (X)");
  for (const char16_t* query : {u"SELECT * FROM T WHERE PlusOne(A) = 2", u"SELECT * FROM T WHERE PLUSONE(A) = 2",
                                u"SELECT * FROM T WHERE plusone(A) = 2"})
    EXPECT_EQ(Count(query), 1u) << vxtest::PendingText();
  Ok(u"CALL ADDROW(5)");
  Ok(u"CALL addrow(6)");
  EXPECT_EQ(Count(u"SELECT * FROM T"), 3u);

  // A second routine whose name differs only in case is the same routine.
  EXPECT_EQ(Refused(u"CREATE FUNCTION PLUSONE(A INTEGER) RETURNS INTEGER RETURN A + 2"),
            "A function with the name PLUSONE already exists");
  EXPECT_EQ(Refused(u"CREATE PROCEDURE addROW(IN X INTEGER) MODIFIES SQL DATA INSERT INTO T VALUES (X)"),
            "A procedure with the name addROW already exists");

  // Dropped under another case, then gone under every case.
  Ok(u"DROP FUNCTION PLUSONE");
  Ok(u"DROP PROCEDURE addrow");
  EXPECT_NE(Exec(u"SELECT * FROM T WHERE PlusOne(A) = 2"), 0);
  EXPECT_NE(Exec(u"CALL AddRow(7)"), 0);
  EXPECT_NE(Exec(u"DROP FUNCTION PlusOne"), 0);
  // The names are free again.
  Ok(u"CREATE FUNCTION plusONE(A INTEGER) RETURNS INTEGER RETURN A + 10");
  EXPECT_EQ(Count(u"SELECT * FROM T WHERE PLUSONE(A) = 11"), 1u);

  // Read back from the files after a restart, still under any case.
  Restart();
  EXPECT_EQ(Count(u"SELECT * FROM T WHERE PlusOne(A) = 11"), 1u);
  Ok(u"DROP FUNCTION PLUSONE");
}

// A bare name is asked of the functions before the columns, by every
// statement: a name once found to be a column's must become the function's
// as soon as a routine of that name exists, under any case, and the
// column's again once the routine is dropped.
TEST_F(SqlRoutineNames, AColumnNameTakenByARoutineCreatedLaterIsTheRoutines) {
  Ok(u"CREATE TABLE T (V INTEGER, W INTEGER)");
  Ok(u"INSERT INTO T VALUES (1, 2)");
  struct TStep {
    const char16_t* Script;  // run first (none: nullptr)
    size_t ColumnRows;       // rows of "V = 1"
    size_t FunctionRows;     // rows of "V = 42"
    bool ProcedureNamed = false;
  };
  const TStep steps[] = {
      {nullptr, 1, 0},
      {nullptr, 1, 0},  // asked again: the same answer
      {u"CREATE FUNCTION v() RETURNS INTEGER RETURN 42", 0, 1},
      {nullptr, 0, 1},
      {u"DROP FUNCTION V", 1, 0},
      {u"CREATE PROCEDURE V() MODIFIES SQL DATA INSERT INTO T VALUES (3, 4)", 0, 0, true},
      {u"DROP PROCEDURE v", 1, 0},
  };
  for (const TStep& step : steps) {
    if (step.Script) Ok(step.Script);
    SCOPED_TRACE(step.Script ? vxWideStringToString(step.Script) : "again");
    if (step.ProcedureNamed) {
      // A procedure named where a value stands is refused, not read as the column.
      EXPECT_EQ(Refused(u"SELECT * FROM T WHERE V = 1"), "Stored procedures can not be called this way");
      continue;
    }
    EXPECT_EQ(Count(u"SELECT * FROM T WHERE V = 1"), step.ColumnRows) << vxtest::PendingText();
    EXPECT_EQ(Count(u"SELECT * FROM T WHERE V = 42"), step.FunctionRows) << vxtest::PendingText();
    // The other column is never the routine's.
    EXPECT_EQ(Count(u"SELECT * FROM T WHERE W = 2"), 1u) << vxtest::PendingText();
  }
}

}  // namespace
