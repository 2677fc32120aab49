// Stored routine names are identifiers: created, called and dropped through
// SQL text under any case of their name.
#include "sql_script_fixture.h"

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

}  // namespace
