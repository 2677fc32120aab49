// Tests of vxsqlEngine, vxsqlEngineFilter, vxSQLParseBuildStmt, vxsqlDataManip, vxsqlPSM, vxsqlTest,
// vxsqlProxies and vxsqlTableExpPaths: statements that freed shared objects, lost or hid transactions,
// checks that never fired, defaults that were not applied and INSERTs merged across databases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxllWideStrings.h"

namespace {

using sqltext::Rows;
using Texts = std::vector<std::string>;

class StatementFaults : public sqltext::SqlTextFixture {
 protected:
  // A one-row table for queries that only read values.
  void MakeOne() { Exec("CREATE TABLE ONE (X INTEGER); INSERT INTO ONE VALUES (1)"); }
  // Prepares `name` as a stored procedure (prepare mode 1); answers the code
  // and the message the reply carries.
  int32_t PrepareProcedure(const std::string& name, std::string& message) {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0);
    TvxMemoryStream reply;
    const int32_t code = st->Prepare(TvxPrepareMode::Procedure, vxStringToWideString(name), &reply);
    message.clear();
    if (code != 0 && reply.GetSize() >= 4) {
      reply.SetPosition(0);
      int32_t n = 0;
      EXPECT_EQ(reply.Read(&n, 4), 4);
      message.assign(static_cast<size_t>(n > 0 ? n : 0), '\0');
      if (n > 0) {
        EXPECT_EQ(reply.Read(message.data(), n), n);
      }
    }
    st->Free();
    return code;
  }
};

// ---- prepare mode 1 never frees a built-in function --------------------------------------------

TEST_F(StatementFaults, BuiltinNamesPreparedAsProceduresAreRefusedAndStayUsable) {
  MakeOne();
  for (const char* name : {"ABS", "UPPER", "USER", "abs"}) {
    std::string message;
    EXPECT_EQ(PrepareProcedure(name, message), 15521) << name;
    EXPECT_EQ(message, "Invalid class typecast") << name;
  }
  // The shared function objects are still there, in this statement and the next.
  EXPECT_EQ(Query("SELECT ABS(-3), UPPER('ab'), USER FROM ONE"), Texts{"3,AB,user"});
  std::string message;
  EXPECT_EQ(PrepareProcedure("ABS", message), 15521);
  EXPECT_EQ(Query("SELECT ABS(-4) FROM ONE"), Texts{"4"});
}

// ---- explicit transactions stay visible until COMMIT or ROLLBACK ends them ----------------------

class ExplicitTransactions : public StatementFaults {
 protected:
  void SetUp() override {
    StatementFaults::SetUp();
    Exec("CREATE TABLE T (ID INTEGER); CREATE UNIQUE INDEX UID ON T (ID)");
  }
  Texts Ids() { return Query("SELECT ID FROM T ORDER BY ID"); }
};

TEST_F(ExplicitTransactions, StartTransactionAloneIsEndedByALaterStatement) {
  // Each line is a statement of its own, freed before the next one runs.
  Exec("START TRANSACTION");
  Exec("INSERT INTO T VALUES (1)");
  Exec("COMMIT");
  EXPECT_EQ(Ids(), Texts{"1"});
  EXPECT_EQ(Fails("COMMIT"), "No explicit transaction is currently in progress");
  Exec("CREATE TABLE U (A INTEGER)");

  Exec("START TRANSACTION");
  Exec("INSERT INTO T VALUES (2)");
  Exec("ROLLBACK");
  EXPECT_EQ(Ids(), Texts{"1"});
  EXPECT_EQ(Fails("ROLLBACK"), "No explicit transaction is currently in progress");
  // Data changes outside a transaction commit by themselves again.
  Exec("INSERT INTO T VALUES (3)");
  EXPECT_EQ(Ids(), (Texts{"1", "3"}));
}

TEST_F(ExplicitTransactions, AScriptThatFailsEndsTheOpenTransactionVisibly) {
  // A script that fails with an error rolls the open transaction back, also
  // one an earlier statement started: COMMIT then says so, and DDL runs.
  for (const char* failing : {"START TRANSACTION", "CREATE TABLE V (A INTEGER)"}) {
    Exec("START TRANSACTION");
    Exec("INSERT INTO T VALUES (4)");
    EXPECT_FALSE(Fails(failing).empty()) << failing;
    EXPECT_EQ(Fails("COMMIT"), "No explicit transaction is currently in progress") << failing;
    EXPECT_EQ(Ids(), Texts{}) << failing;
  }
  EXPECT_EQ(Run("START TRANSACTION; CREATE TABLE V (A INTEGER)").Error,
            "DDL statements cannot execute while a transaction is active");
  Exec("START TRANSACTION");
  EXPECT_EQ(Fails("START TRANSACTION"),
            "Explicit transaction already in progress - nested transactions are not supported");
  Exec("CREATE TABLE V (A INTEGER)");
}

TEST_F(ExplicitTransactions, AFailingInsertKeepsTheTransactionForItsCommitOrRollback) {
  // The third row breaks the unique index: the script stops with the
  // insert's code, the explicit transaction stays open with the rows before.
  sqltext::TRun failed = Run("START TRANSACTION; INSERT INTO T VALUES (1), (2), (1); COMMIT");
  EXPECT_EQ(failed.Code, 9729);
  // A separate INSERT now joins that transaction, and ROLLBACK takes it all back.
  Exec("INSERT INTO T VALUES (5)");
  Exec("ROLLBACK");
  EXPECT_EQ(Ids(), Texts{});
  EXPECT_EQ(Fails("ROLLBACK"), "No explicit transaction is currently in progress");

  // The same ended with COMMIT keeps the rows inserted before the failure.
  EXPECT_EQ(Run("START TRANSACTION; INSERT INTO T VALUES (1), (2), (1); COMMIT").Code, 9729);
  Exec("COMMIT");
  EXPECT_EQ(Ids(), (Texts{"1", "2"}));
  // Nothing is left open: DDL runs.
  Exec("CREATE TABLE U (A INTEGER)");
}

TEST_F(ExplicitTransactions, AFailingSetOperationLeavesTheExplicitTransactionAlone) {
  // EXCEPT over a BLOB column fails inside the script's transaction; TRY
  // takes the failure, and COMMIT still finds the transaction with its row.
  Exec("CREATE TABLE M (B BLOB)");
  Exec(
      "START TRANSACTION; INSERT INTO T VALUES (7); "
      "TRY SELECT B FROM M EXCEPT SELECT B FROM M; CATCH TRUE END; "
      "COMMIT");
  EXPECT_EQ(Ids(), Texts{"7"});
  // The same with ROLLBACK takes the row back.
  Exec(
      "START TRANSACTION; INSERT INTO T VALUES (8); "
      "TRY SELECT B FROM M UNION SELECT B FROM M; CATCH TRUE END; "
      "ROLLBACK");
  EXPECT_EQ(Ids(), Texts{"7"});
  // Outside a transaction the failing operation leaves nothing open.
  EXPECT_FALSE(Fails("SELECT B FROM M EXCEPT SELECT B FROM M").empty());
  EXPECT_EQ(Fails("COMMIT"), "No explicit transaction is currently in progress");
  Exec("CREATE TABLE U (A INTEGER)");
}

// ---- checks that fire -------------------------------------------------------------------------

TEST_F(StatementFaults, InsertingAndUpdatingInCheckConstraints) {
  Exec("CREATE TABLE C (A INTEGER, CONSTRAINT CK CHECK (INSERTING OR UPDATING))");
  Exec("INSERT INTO C VALUES (1)");
  Exec("UPDATE C SET A = 2");
  EXPECT_EQ(Query("SELECT A FROM C"), Texts{"2"});
  // Each tells its own case: new rows must be small, changed ones large.
  Exec("CREATE TABLE D (A INTEGER, CONSTRAINT CK CHECK ((INSERTING AND A < 10) OR (UPDATING AND A >= 10)))");
  Exec("INSERT INTO D VALUES (5)");
  EXPECT_NE(Run("INSERT INTO D VALUES (50)").Code, 0);
  EXPECT_NE(Run("UPDATE D SET A = 6").Code, 0);
  Exec("UPDATE D SET A = 60");
  EXPECT_EQ(Query("SELECT A FROM D"), Texts{"60"});
}

TEST_F(StatementFaults, FunctionBodiesRefuseStandAloneQueries) {
  Exec("CREATE TABLE S (A INTEGER)");
  struct TCase {
    const char* Body;
    const char* Refusal;  // empty: accepted
  } cases[] = {
      {"BEGIN SELECT A FROM S; RETURN 1; END",
       "Semantic error on function \"F0\" : Stand-alone table expressions cannot appear in functions"},
      {"BEGIN SELECT A FROM S UNION SELECT A FROM S; RETURN 1; END",
       "Semantic error on function \"F1\" : Stand-alone table expressions cannot appear in functions"},
      {"BEGIN SELECT A INTO S2 FROM S; RETURN 1; END", ""},
      {"BEGIN RETURN (SELECT COUNT(*) FROM S); END", ""},
  };
  int i = 0;
  for (const TCase& c : cases) {
    const std::string text = "CREATE FUNCTION F" + std::to_string(i++) +
                             "() RETURNS INTEGER MODIFIES SQL DATA " + c.Body;
    sqltext::TRun r = Run(text);
    if (*c.Refusal) {
      EXPECT_NE(r.Code, 0) << text;
      EXPECT_EQ(r.Error, c.Refusal) << text;
    } else {
      EXPECT_EQ(r.Code, 0) << text << ": " << r.Error;
    }
  }
}

TEST_F(StatementFaults, ErrorMessageLivesOnlyInsideItsCatch) {
  MakeOne();
  // Inside the CATCH phrase the message is there.
  EXPECT_EQ(Query("DECLARE M VARCHAR(40); TRY SIGNAL 'boom'; CATCH TRUE SET M = ERROR_MESSAGE(); END; "
                  "SELECT M FROM ONE"),
            Texts{"boom"});
  // After the TRY it is gone.
  EXPECT_EQ(Fails("DECLARE M VARCHAR(40); TRY SIGNAL 'boom'; CATCH TRUE END; SET M = ERROR_MESSAGE()"),
            "The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  // A TRY nested in a CATCH phrase gives the outer message back when it ends.
  EXPECT_EQ(Query("DECLARE M VARCHAR(40); "
                  "TRY SIGNAL 'outer'; CATCH TRUE TRY SIGNAL 'inner'; CATCH TRUE END; SET M = ERROR_MESSAGE(); END; "
                  "SELECT M FROM ONE"),
            Texts{"outer"});
}

// ---- defaults ---------------------------------------------------------------------------------

TEST_F(StatementFaults, UpdateSetDefaultStoresTheColumnDefault) {
  Exec("CREATE TABLE D (ID INTEGER, N INTEGER DEFAULT 7, S VARCHAR(5) DEFAULT 'ab', P INTEGER)");
  Exec("INSERT INTO D VALUES (1, 1, 'x', 1), (2, 2, 'y', 2)");
  Exec("UPDATE D SET N = DEFAULT, S = DEFAULT, P = DEFAULT WHERE ID = 1");
  EXPECT_EQ(Query("SELECT ID, N, S, P FROM D ORDER BY ID"), (Texts{"1,7,ab,-", "2,2,y,2"}));
  // A DEFAULT next to expressions that read the row.
  Exec("UPDATE D SET P = N + 1, N = DEFAULT WHERE ID = 2");
  EXPECT_EQ(Query("SELECT ID, N, S, P FROM D ORDER BY ID"), (Texts{"1,7,ab,-", "2,7,y,3"}));
}

TEST_F(StatementFaults, SetVariableToDefaultRepeatsTheDeclaredDefault) {
  MakeOne();
  const Texts today = Query("SELECT CURRENT_DATE FROM ONE");
  ASSERT_EQ(today.size(), 1u);
  EXPECT_EQ(Query("DECLARE D DATE DEFAULT CURRENT_DATE; SET D = NULL; SET D = DEFAULT; SELECT D FROM ONE"), today);
  EXPECT_EQ(Query("DECLARE D DATE DEFAULT CURRENT_DATE; SELECT D FROM ONE"), today);
  // A new GUID each time, never Null.
  const Texts guids = Query(
      "DECLARE G GUID DEFAULT NEWGUID; DECLARE H GUID; SET H = G; SET G = NULL; SET G = DEFAULT; "
      "SELECT G IS NULL, G = H, CHAR_LENGTH(CAST(G AS VARCHAR(40))) FROM ONE");
  EXPECT_EQ(guids, Texts{"False,False,38"});
  EXPECT_EQ(Query("DECLARE N INTEGER DEFAULT 5; SET N = 1; SET N = DEFAULT; SELECT N FROM ONE"), Texts{"5"});
}

// ---- INSERT merging respects the database ------------------------------------------------------

TEST_F(StatementFaults, InsertsIntoTablesOfTwoDatabasesAreNotMerged) {
  vxtest::TTempDir first, second;
  ASSERT_EQ(session_->AliasAdd("DBA", first.Path()), 0) << vxtest::PendingText();
  ASSERT_EQ(session_->AliasAdd("DBB", second.Path()), 0) << vxtest::PendingText();
  Exec("CREATE TABLE DBA.T (A INTEGER)");
  Exec("CREATE TABLE DBB.T (A INTEGER)");
  Exec("CREATE TABLE T (A INTEGER)");
  Exec("INSERT INTO DBA.T VALUES (1); INSERT INTO DBB.T VALUES (2); INSERT INTO T VALUES (3)");
  EXPECT_EQ(Query("SELECT A FROM DBA.T"), Texts{"1"});
  EXPECT_EQ(Query("SELECT A FROM DBB.T"), Texts{"2"});
  EXPECT_EQ(Query("SELECT A FROM T"), Texts{"3"});
  // The same database written twice still becomes one statement's rows.
  Exec("INSERT INTO DBA.T VALUES (4); INSERT INTO DBA.T VALUES (5)");
  EXPECT_EQ(Query("SELECT A FROM DBA.T ORDER BY A"), (Texts{"1", "4", "5"}));
}

}  // namespace
