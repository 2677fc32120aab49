// Queries driven by SQL text: the views, table functions and procedures
// that FROM reaches, SELECT rewrites compared with the plain evaluation,
// and live results over one table.
#include "sql_text_util.h"

namespace {

using sqltext::Rows;
using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

class SqlQueryText : public SqlTextFixture {
 protected:
  // T(K, A, B) with a NULL in each of A and B.
  void MakeT() {
    Exec("CREATE TABLE T (K INTEGER, A NVARCHAR(10), B INTEGER)");
    Exec("INSERT INTO T VALUES (1, 'x', 10), (2, 'y', NULL), (3, NULL, 30)");
  }
};

TEST_F(SqlQueryText, ViewsInFromExpandTheirStoredQuery) {
  MakeT();
  Exec("CREATE VIEW V AS SELECT K, B FROM T WHERE K > 1");
  EXPECT_EQ(Query("SELECT * FROM V"), (Lines{"2,-", "3,30"}));
  // A correlation name, a filter and a join with the base table.
  EXPECT_EQ(Query("SELECT W.K FROM V W WHERE W.B IS NULL"), (Lines{"2"}));
  EXPECT_EQ(Query("SELECT T.A, V.B FROM T, V WHERE T.K = V.K ORDER BY T.K"), (Lines{"y,-", "-,30"}));
  // A view over a view sees the rows of the base table as they are now.
  Exec("CREATE VIEW V2 AS SELECT K FROM V WHERE B IS NOT NULL");
  Exec("INSERT INTO T VALUES (4, 'z', 40)");
  EXPECT_EQ(Query("SELECT * FROM V2 ORDER BY K"), (Lines{"3", "4"}));
  // Dependencies: neither the table nor the inner view can be dropped.
  EXPECT_NE(Fails("DROP TABLE T").find("It is referred to from the view \"V\""), std::string::npos);
  EXPECT_NE(Fails("DROP VIEW V").find("It is referred to from the view \"V2\""), std::string::npos);
  Exec("DROP VIEW V2");
  Exec("DROP VIEW V");
  Exec("DROP TABLE T");
  EXPECT_NE(Fails("SELECT * FROM V").find("V"), std::string::npos);
}

TEST_F(SqlQueryText, TableFunctionsAndProceduresInFrom) {
  MakeT();
  Exec("CREATE FUNCTION F(x INTEGER) RETURNS TABLE READS SQL DATA RETURN (SELECT * FROM T WHERE K >= x)");
  Exec("CREATE PROCEDURE P(x INTEGER) READS SQL DATA BEGIN SELECT K, A FROM T WHERE K <= x; END");
  const struct {
    const char* Text;
    Lines Rows;
  } cases[] = {
      {"SELECT * FROM TABLE(F(2)) X", {"2,y,-", "3,-,30"}},
      {"SELECT X.K FROM TABLE(F(1 + 1)) X WHERE X.B IS NULL", {"2"}},
      // New column names for the function's result.
      {"SELECT Y.Q FROM TABLE(F(1)) Y (Q, R, S) WHERE Y.S > 10", {"3"}},
      // Joined with a stored table.
      {"SELECT T.K, X.K FROM T, TABLE(F(3)) X WHERE T.B = X.B", {"3,3"}},
      // The invocation as a table operand: function and procedure.
      {"SELECT * FROM (TABLE(F(3))) X", {"3,-,30"}},
      {"SELECT * FROM (TABLE(P(2))) X ORDER BY K DESC", {"2,y", "1,x"}},
      {"TABLE(P(1))", {"1,x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.Text), c.Rows) << c.Text;
  // Failures name the function.
  EXPECT_EQ(Fails("SELECT * FROM TABLE(G(1)) Z"), "Function \"G\" not found");
  EXPECT_EQ(Fails("SELECT * FROM TABLE(UPPER('a')) Z"), "Invalid function call");
  EXPECT_NE(Fails("SELECT * FROM TABLE(F()) Z").find("out of bounds"), std::string::npos);
}

TEST_F(SqlQueryText, APreparedQueryCallsItsTableFunctionAgainOnEachRun) {
  MakeT();
  Exec("CREATE FUNCTION F(x INTEGER) RETURNS TABLE READS SQL DATA RETURN (SELECT K FROM T WHERE K >= x)");
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(0, u"SELECT * FROM TABLE(F(?)) X", &prep), 0) << vxtest::PendingText();
  for (int32_t from : {3, 1}) {
    TvxSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value = {static_cast<uint8_t>(from), 0, 0, 0};
    ASSERT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Execute(cursor, 0, &reply), 0) << vxtest::PendingText();
    EXPECT_EQ(Rows(cursor).size(), static_cast<size_t>(4 - from)) << from;
    cursor->Free();
  }
  st->Free();
}

}  // namespace
