// The system tables through SQL: each table's rows over a small database.
#include "systables_test_util.h"

using namespace systest;

namespace {

class SqlSystemTableQueries : public SqlFixture {};

TEST_F(SqlSystemTableQueries, MetaAndDummy) {
  auto rows = Rows("SELECT * FROM \"#META\"");
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows[0], "0|#META|This table");
  rows = Rows("SELECT * FROM #DUMMY");
  EXPECT_EQ(rows, std::vector<std::string>{"-"});
}

}  // namespace
