// Durability of SQL data definition: CREATE TABLE, CREATE INDEX, ALTER
// TABLE of each kind (each a restructure in a background task) and DROP
// TABLE, over tables with BLOB and CLOB values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/vxSqlEngineFixture.h"
#include "../support/vxSqlTestEngine.h"

using namespace vxtest;

namespace {

std::string Letters(int seed, size_t length) {
  std::string s;
  for (size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (seed * 5 + static_cast<int>(i)) % 26);
  return s;
}

}  // namespace

// A restructure copies the table's BLOBs in its task's thread: with the
// caching BLOB handler there every ALTER TABLE of a table holding a BLOB or
// CLOB value answered 8455 (its state table was entered through the
// session's lock, which the waiting statement's thread holds).
TEST(SqlDdl, AlterTableOfEachKindKeepsTheBlobAndClobValues) {
  const std::string clob = Letters(3, 5000), blob(3000, 'B');
  struct TCase {
    const char* Alter;
    const char* Select;  // the values the rows must still hold
  } cases[] = {
      {"ALTER TABLE T ADD EXTRA VARCHAR(10)", "SELECT ID, C, B FROM T ORDER BY ID"},
      {"ALTER TABLE T DROP COLUMN Q", "SELECT ID, C, B FROM T ORDER BY ID"},
      {"ALTER TABLE T ALTER COLUMN Q CAST AS BIGINT IGNORE", "SELECT ID, C, B FROM T ORDER BY ID"},
      {"ALTER TABLE T ALTER COLUMN C RENAME TO C2 IGNORE", "SELECT ID, C2, B FROM T ORDER BY ID"},
      {"ALTER TABLE T RENAME TO T2 IGNORE", "SELECT ID, C, B FROM T2 ORDER BY ID"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Alter);
    TTempDir dir;
    TSqlTestEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    ASSERT_EQ(e.Exec("CREATE TABLE T (ID INTEGER PRIMARY KEY, Q INTEGER, C CLOB, B BLOB)"), 0) << PendingErrorText();
    ASSERT_EQ(e.Exec("INSERT INTO T VALUES (1, 10, '" + clob + "', X'" + blob + "'), (2, 20, NULL, NULL), (3, 30, 'c', "
                     "X'0102')"),
              0)
        << PendingErrorText();
    std::vector<std::vector<std::string>> before, after;
    ASSERT_EQ(e.Query("SELECT ID, C, B FROM T ORDER BY ID", before), 0) << PendingErrorText();
    ASSERT_EQ(e.Exec(c.Alter), 0) << PendingErrorText();
    ASSERT_EQ(e.Query(c.Select, after), 0) << PendingErrorText();
    EXPECT_EQ(after, before);
    e.Stop();
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    ASSERT_EQ(e.Query(c.Select, after), 0) << PendingErrorText();
    EXPECT_EQ(after, before) << "after reopening";
  }
}
