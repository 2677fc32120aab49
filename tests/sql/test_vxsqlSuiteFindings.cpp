// Faults the sqllogictest scripts (tests/slt) found in the SQL engine, each
// kept as a small case of its own: vxsqlDataManip (DELETE and UPDATE of a
// view), vxsqlTableExpRefs (a table reference knows it opened a view).
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlSuiteFindings : public SqlTextFixture {};

// A view's rows reach DELETE and UPDATE as a copy: changing the copy
// changed nothing stored, yet the statement reported success. Both are
// refused now with the read-only error, and the base table keeps its rows;
// reading the view and changing the base table go on as before.
TEST_F(SqlSuiteFindings, DeleteAndUpdateOfAViewAreRefused) {
  Exec("CREATE TABLE T (X INTEGER, Y VARCHAR(8))");
  Exec("INSERT INTO T VALUES (1, 'one'), (0, 'zero')");
  Exec("CREATE VIEW V AS SELECT X FROM T WHERE X > 0");
  const char* changes[] = {"DELETE FROM V WHERE X > 0", "DELETE FROM V", "UPDATE V SET X = 2",
                           "UPDATE V SET X = 2 WHERE X = 1"};
  for (const char* sql : changes) {
    sqltext::TRun r = Run(sql);
    EXPECT_EQ(r.Code, vxec::TableReadOnly) << sql;
    EXPECT_NE(r.Error.find("View \"V\" is read only"), std::string::npos) << sql << ": " << r.Error;
  }
  EXPECT_EQ(Query("SELECT X FROM T ORDER BY X"), (Lines{"0", "1"}));
  EXPECT_EQ(Query("SELECT X FROM V"), (Lines{"1"}));
  Exec("UPDATE T SET X = 3 WHERE X = 1");
  EXPECT_EQ(Query("SELECT X FROM V"), (Lines{"3"}));
  Exec("DELETE FROM T WHERE X = 3");
  EXPECT_EQ(Query("SELECT X FROM V"), Lines{});
}

}  // namespace
