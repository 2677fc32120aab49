// The system tables through SQL: each table's rows over a small database.
#include "systables_test_util.h"

using namespace systest;

namespace {

class SqlSystemTableQueries : public SqlFixture {
 protected:
  void MakeFixture() {
    for (const char* s : {
             "CREATE TABLE T1 (ID INTEGER NOT NULL, NAME NVARCHAR(20) DEFAULT 'O''Brien', AMOUNT FLOAT DEFAULT 100, "
             "CONSTRAINT PK_T1 PRIMARY KEY (ID), CONSTRAINT UQ_NA UNIQUE (NAME, AMOUNT), CONSTRAINT CK_ID CHECK (ID > 0))",
             "CREATE TABLE \"#tmp\" (X INTEGER)",
             "CREATE TABLE T2 (CODE NULLSTRING(10), D DATE DEFAULT DATE'2024-03-09')",
             "CREATE FUNCTION TWICE(A INTEGER) RETURNS INTEGER RETURN A * 2",
             "CREATE PROCEDURE P0() MODIFIES SQL DATA BEGIN DELETE FROM T2; END",
             "CREATE PROCEDURE P2(IN A INTEGER, OUT B NVARCHAR(10)) SET B = 'x'",
             "CREATE TRIGGER TR1 AFTER INSERT, UPDATE OF NAME, AMOUNT ON T1 REFERENCING NEW AS N OLD AS O FOR EACH ROW "
             "WHEN (N.ID > 5) BEGIN DELETE FROM T2; END",
             "CREATE TRIGGER TR0 BEFORE DELETE ON T2 FOR EACH ROW BEGIN DELETE FROM T1; END",
             "CREATE VIEW V1 AS SELECT ID FROM T1",
         })
      ASSERT_EQ(Exec(s), "") << s;
  }
};

TEST_F(SqlSystemTableQueries, Explore) {
  MakeFixture();
  for (int i = 0; i < 22; ++i) {
    std::string n = vxSqlSystemTableNames[i];
    if (n == "#COLLATIONS" || n == "#CODEPAGES") continue;
    auto rows = Rows("SELECT * FROM \"" + n + "\"");
    std::string cols;
    for (auto& c : columns_) cols += c + "|";
    printf("== %s\n  %s\n", n.c_str(), cols.c_str());
    for (auto& r : rows) printf("  %s\n", r.c_str());
  }
}

}  // namespace
