// The SQL grammar: texts accepted and refused with their messages and
// positions, script and statement options, the nodes built, and the quick
// recognition against the full one.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vxSQLParse.h"
#include "vxSQLParseBuild.h"
#include "vxSQLTok.h"
#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseScript.h"
#include "vxsqlFrontStartup.h"
#include "vxSqlParseOutcome.h"

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// "" when the text is a valid script, else the raised message.
std::string Recognize(const std::string& text) {
  std::unique_ptr<TTokenList> tokens;
  try {
    vxSqlRecognizeScript(W(text), tokens);
    return "";
  } catch (const EvxBaseException& e) {
    return e.GetErrorText();
  }
}

class SqlGrammar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxSqlFrontStartup(); }
};

struct Case {
  const char* Text;
  const char* Message;  // "" accepted
};

TEST_F(SqlGrammar, AcceptedAndRefused) {
  const Case cases[] = {
      {"", ""},
      {";", ""},
      {";;", ""},
      {"#L+ #T 5000 SELECT * FROM t", ""},
      {"BEGIN #B+ DELETE FROM t; END", "Syntax error at line 1 pos 9: "},
      {"BEGIN SELECT * FROM t END", "Syntax error at line 1 pos 23: "},
      {"BEGIN SELECT * FROM t; END", ""},
      {"IF x = 1 THEN SET y = 2; END IF", ""},
      {"IF x = 1 THEN END IF", "Syntax error at line 1 pos 15: "},
      {"TRY DELETE FROM t; CATCH TRUE END", ""},
      {"SELECT * FROM KEY, VIEW", ""},
      {"SELECT * FROM ORDER", "Syntax error at line 1 pos 15: "},
      {"SELECT * FROM \"ORDER\"", ""},
      {"START TRANSACTION SNAPSHOT; COMMIT WORK; ROLLBACK", ""},
      {"START TRANSACTION READ ONLY", "Syntax error at line 1 pos 19: "},
      {"SELECT 1", "Syntax error at line 1 pos 9: "},
      {"SELECT 1 FROM #DUMMY", ""},
      {"SELECT TOP 10 PERCENT, 5 * FROM t", ""},
      {"SELECT TOP 5, a FROM t", "Syntax error at line 1 pos 15: "},
      {"SELECT a FROM t ORDER BY 2 DESC NULLS LAST, b COLLATE 'x' IGNORE CASE", ""},
      {"SELECT a FROM t UNION SELECT a FROM u INTERSECT SELECT a FROM v", ""},
      {"INSERT INTO t DEFAULT VALUES", ""},
      {"INSERT INTO t (a, b) VALUES (1, DEFAULT), (2, NULL)", ""},
      {"INSERT INTO t SELECT * FROM u", ""},
      {"INSERT INTO t VALUES ()", "Syntax error at line 1 pos 23: "},
      {"UPDATE t SET t.a = 1, b = DEFAULT WHERE c IS NULL", ""},
      {"DELETE t", "Syntax error at line 1 pos 8: "},
      {"SELECT * FROM t WHERE a = 1 OR b = 2 AND NOT c", ""},
      {"SELECT * FROM t WHERE x NOT BETWEEN 1 AND 5 AND x NOT LIKE 'a%' ESCAPE '\\' IGNORE CASE", ""},
      {"SELECT * FROM t WHERE x NOT IN (1, 2) AND x IS NOT UNKNOWN", ""},
      {"SELECT * FROM t WHERE x NOT = 1", "Syntax error at line 1 pos 29: "},
      {"SELECT - -1 FROM t", "Syntax error at line 1 pos 10: "},
      {"SELECT -(-1), 'ab' 'cd', N'ab' 'cd' FROM t", ""},
      {"SELECT COUNT(*), COUNT(DISTINCT a), LIST(ALL a) FROM t", ""},
      {"SELECT COUNT(DISTINCT *) FROM t", "Syntax error at line 1 pos 23: "},
      {"SELECT SUBSTRING(a FROM 2 FOR 3 USING OCTETS), TRIM(LEADING 'x' FROM a), TRIM(a), EXTRACT(YEAR FROM d) "
       "FROM t",
       ""},
      {"SELECT SUBSTRING(a, 2, 3) FROM t", "Syntax error at line 1 pos 19: "},
      {"SELECT * FROM t WHERE CONTAINS(body, 'a' AND NOT 'b' OR 'c')", ""},
      {"SELECT * FROM t WHERE x = ANY (SELECT a FROM t)", ""},
      {"SELECT * FROM t WHERE x = ANY (1, 2)", "Syntax error at line 1 pos 32: "},
      {"CREATE TABLE t (a INT, b VARCHAR(20) COLLATE 'x' IGNORE CASE)", "Syntax error at line 1 pos 57: KANA, NONSPACE, SYMBOLS or WIDTH expected"},
      {"CREATE TABLE t (b VARCHAR(20) COLLATE 'x' IGNORE WIDTH)", ""},
      {"CREATE TABLE t BLOCKSIZE 8192 DESCRIPTION 'd' (a INT)", "Syntax error at line 1 pos 31: "},
      {"CREATE TABLE t (a INT NOT NULL DEFAULT 1)", "Syntax error at line 1 pos 32: "},
      {"CREATE TABLE t (a INT, CONSTRAINT pk PRIMARY KEY (a), LIKE u)", ""},
      {"CREATE TABLE t AS (SELECT * FROM u) WITH NO DATA", ""},
      {"CREATE TABLE t AS SELECT * FROM u", "Syntax error at line 1 pos 19: "},
      {"CREATE FUNCTION f(a AS INT) RETURNS INT RETURN a + 1", ""},
      {"CREATE PROCEDURE p(OUT x INT) SET x = 1", ""},
      {"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t REFERENCING NEW AS n FOR EACH ROW WHEN (n.a > 0) "
       "BEGIN DELETE FROM u; END",
       ""},
      {"DROP INDEX i", "Syntax error at line 1 pos 13: "},
      {"DROP INDEX t.i; DROP INDEX IF EXISTS d.t.i", ""},
      {"ALTER TABLE t ALTER COLUMN a CAST AS BIGINT RESTRICT", ""},
      {"ALTER TABLE t ALTER COLUMN a CAST AS BIGINT", "Syntax error at line 1 pos 44: "},
      {"#T 0 CREATE TABLE EXTTABLES (MODUL NVARCHAR(20) DEFAULT '', ID INTEGER DEFAULT 0, "
       "TABLENAME NVARCHAR(40), ENABLED BOOLEAN DEFAULT FALSE)",
       ""},
      {"(((((((((((((((SELECT a FROM t)))))))))))))))", ""},
      {"SELECT * FROM (t)", "Syntax error at line 1 pos 17: "},
      {"SELECT * FROM t WHERE a = ((((((((((((((((((((1))))))))))))))))))))", ""},
  };
  for (const Case& c : cases) {
    const std::string m = Recognize(c.Text);
    if (*c.Message == 0)
      EXPECT_EQ(m, "") << c.Text;
    else
      EXPECT_EQ(m.substr(0, std::string(c.Message).size()), c.Message) << c.Text << " -> " << m;
  }
}

TEST_F(SqlGrammar, ExpectedTokenTexts) {
  const std::string m = Recognize("SELECT * FROM t x y");
  EXPECT_EQ(m.substr(0, 29), "Syntax error at line 1 pos 19") << m;
  for (const char* want : {"';'", "WHERE", "JOIN", "<eof>"}) EXPECT_NE(m.find(want), std::string::npos) << want << " in " << m;
  EXPECT_NE(Recognize("SELECT 1").find(", FROM, "), std::string::npos);
  EXPECT_EQ(Recognize("DELETE t"), "Syntax error at line 1 pos 8: FROM expected");
  // The second "?" is where parsing got farthest, on line 2.
  const std::string m2 = Recognize("SELECT * FROM t WHERE a = 1 \n  AND ? ? b");
  EXPECT_EQ(m2.substr(0, 30), "Syntax error at line 2 pos 9: ") << m2;
  EXPECT_EQ(Recognize("SELECT * FROM t; \x01"), "Invalid token: error at line 1 pos 17");
  EXPECT_EQ(Recognize("|"), "Invalid token: error at line 1 pos 1");
  // Nesting beyond the parser's limit ends in a message saying so (at the
  // token where the limit was reached), not in a crash; below it is fine.
  const std::string deep = "SELECT " + std::string(400, '(') + "1" + std::string(400, ')') + " FROM t";
  EXPECT_EQ(Recognize(deep).substr(0, 39), "Statement nested too deeply at line 1 p") << Recognize(deep);
  EXPECT_EQ(Recognize("SELECT " + std::string(200, '(') + "1" + std::string(200, ')') + " FROM t"), "");
  const std::string deepT = std::string(2000, '(') + "SELECT a FROM t" + std::string(2000, ')');
  EXPECT_EQ(Recognize(deepT).substr(0, 27), "Statement nested too deeply");
  EXPECT_EQ(Recognize(std::string(400, '(') + "SELECT a FROM t" + std::string(400, ')')), "");
}

}  // namespace

namespace {

// Builds a script and keeps its tokens for as long as the test looks at it.
struct TBuilt {
  std::u16string Text;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TvxSqlBlock> Block;
  explicit TBuilt(const std::string& text) : Text(text.begin(), text.end()) { Block = vxSqlParseScript(Text, Tokens); }
  ~TBuilt() { Block.reset(); }
  TvxSqlRootNode* At(int32_t i) const { return Block->Item(i); }
};

std::string BuildError(const std::string& text) {
  try {
    TBuilt b(text);
    return "";
  } catch (const EvxBaseException& e) {
    return e.GetErrorText();
  }
}

}  // namespace

#include "vxsqlAggregates.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlOrderItems.h"
#include "vxsqlPSM.h"
#include "vxsqlTableExp.h"

namespace {

TvxSqlSELECT* SelectOf(TvxSqlRootNode* node) {
  auto* te = dynamic_cast<TvxSqlTableExp*>(node);
  if (!te || !te->NonJoin) return nullptr;
  return te->NonJoin->Term->First->Select.get();
}

TvxSqlCondExp* WhereOf(const TBuilt& b) { return SelectOf(b.At(0))->Where.get(); }

class SqlNodeBuilding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxSqlFrontStartup(); }
};

TEST_F(SqlNodeBuilding, ScriptAndStatementOptions) {
  {
    TBuilt b("#L+ #V- #T 5000 #OPT::owner::name = 'v' #I- #S- SELECT * FROM t");
    EXPECT_EQ(b.Block->Logging, 1);
    EXPECT_EQ(b.Block->Verbose, 0);
    EXPECT_EQ(TokenAnsiText(b.Block->TimeoutToken), "5000");
    ASSERT_EQ(b.Block->CustomSwitches.size(), 1u);
    EXPECT_EQ(TokenUnquotedAnsiText(b.Block->CustomSwitches[0]->Value), "v");
    ASSERT_EQ(b.Block->Count(), 1);
    EXPECT_NE(dynamic_cast<TvxSqlTableExp*>(b.At(0)), nullptr);
    EXPECT_EQ(b.At(0)->IndexSwitch, 0);
    EXPECT_EQ(b.At(0)->SimplifySwitch, 0);
    EXPECT_EQ(b.At(0)->BlobCopySwitch, 0);
  }
  {
    TBuilt b("#B+ #B- SELECT * FROM t; #B+ SELECT * FROM t; SELECT * FROM t");
    ASSERT_EQ(b.Block->Count(), 3);
    EXPECT_EQ(b.At(0)->BlobCopySwitch, 0);
    EXPECT_EQ(b.At(1)->BlobCopySwitch, 1);
    EXPECT_EQ(SelectOf(b.At(1))->BlobCopySwitch, 1);  // B reaches the statements below
    EXPECT_EQ(b.At(2)->IndexSwitch, 1);
    EXPECT_EQ(b.At(2)->SimplifySwitch, 1);
  }
}

TEST_F(SqlNodeBuilding, StatementsThatYieldNoNode) {
  EXPECT_EQ(TBuilt("CREATE ASSEMBLY a FROM 'x'; SELECT * FROM t").Block->Count(), 1);
  TBuilt b("BEGIN CREATE ASSEMBLY a FROM 'x'; DELETE FROM t; END");
  ASSERT_EQ(b.Block->Count(), 1);
  auto* block = dynamic_cast<TvxSqlStatementBlock*>(b.At(0));
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->Count(), 1);
  EXPECT_NE(dynamic_cast<TvxSqlDELETE*>(block->Item(0)), nullptr);
  EXPECT_EQ(TBuilt("CREATE PROCEDURE p() EXTERNAL NAME a.b.c").Block->Count(), 0);
  EXPECT_EQ(TBuilt("DROP ASSEMBLY IF EXISTS a").Block->Count(), 0);
}

TEST_F(SqlNodeBuilding, SetAndPasswords) {
  TBuilt b("SET a.b = DEFAULT; SET PASSWORDS; SET PASSWORDS 'x', 'y'; SET PASSWORDS ADD 'z'; SET PASSWORDS REMOVE 'z'");
  auto* set = dynamic_cast<TvxSqlSETStatement*>(b.At(0));
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->Qualified);
  EXPECT_EQ(set->Qualifier.Get(), "a");
  EXPECT_EQ(set->Name.Get(), "b");
  EXPECT_EQ(set->Kind, 1);
  EXPECT_EQ(set->Expression, nullptr);
  const uint8_t modes[] = {0, 3, 1, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<TvxSqlSetPasswords*>(b.At(1 + i))->Mode, modes[i]);
  auto* two = static_cast<TvxSqlSetPasswords*>(b.At(2));
  ASSERT_TRUE(two->Passwords);
  EXPECT_EQ(*two->Passwords, (std::vector<std::string>{"x", "y"}));
}

TEST_F(SqlNodeBuilding, ConsecutiveInsertsAreMerged) {
  const struct {
    const char* Text;
    int32_t Statements;
  } cases[] = {
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", 1},
      {"INSERT INTO t VALUES (1); INSERT INTO T VALUES (2)", 2},
      {"INSERT INTO t VALUES (?); INSERT INTO t VALUES (2)", 2},
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2), (3)", 1},
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t (b) VALUES (2)", 2},
      {"INSERT INTO t DEFAULT VALUES; INSERT INTO t VALUES (2)", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(TBuilt(c.Text).Block->Count(), c.Statements) << c.Text;
  TBuilt b("INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'); INSERT INTO t VALUES (3, NULL)");
  auto* insert = dynamic_cast<TvxSqlINSERT*>(b.At(0));
  ASSERT_NE(insert, nullptr);
  auto* rows = static_cast<TvxSqlValueListList*>(insert->Rows.get());
  ASSERT_EQ(rows->snlGetCount(), 3);
  // The copied rows hang under the surviving INSERT.
  EXPECT_EQ(rows->GetRow(2)->GetRootNode(), insert);
  EXPECT_TRUE(rows->GetRow(2)->GetItem(1)->IsNull());
  TBuilt inBlock("BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END");
  EXPECT_EQ(static_cast<TvxSqlStatementBlock*>(inBlock.At(0))->Count(), 2);
}

TEST_F(SqlNodeBuilding, JoinsNestToTheLeftAndCorrelationNames) {
  TBuilt b("SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c USING (y)");
  TvxSqlSELECT* s = SelectOf(b.At(0));
  ASSERT_NE(s, nullptr);
  auto* ref = static_cast<TvxSqlTableRef*>(s->TableRefList->snlGetItem(0));
  TvxSqlTableExp* te = ref->GetTableExp();
  ASSERT_NE(te, nullptr);
  ASSERT_TRUE(te->Join);
  EXPECT_EQ(te->Join->Kind, 2);
  ASSERT_TRUE(te->Join->UsingList);
  EXPECT_EQ(te->Join->UsingList->snlGetCount(), 1);
  TvxSqlTableExp* inner = te->Join->Left->GetTableExp();
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(inner->Join);
  EXPECT_EQ(inner->Join->Kind, 1);
  EXPECT_TRUE(inner->Join->OnCondition != nullptr);
  EXPECT_EQ(BuildError("t JOIN u ON t.a = u.a x"), "Invalid class typecast");
  TBuilt aliased("SELECT * FROM (t JOIN u ON t.a = u.a) x");
  auto* item = static_cast<TvxSqlTableRef*>(SelectOf(aliased.At(0))->TableRefList->snlGetItem(0));
  EXPECT_EQ(item->GetAlias(), "x");
}

TEST_F(SqlNodeBuilding, SelectClauses) {
  TBuilt b("SELECT DISTINCT TOP 5, 10 a AS x FROM t ORDER BY 1, b NULLS FIRST, c DESC NULLS LAST, d NO NULLS");
  TvxSqlSELECT* s = SelectOf(b.At(0));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->TopCount, 5);
  EXPECT_EQ(s->TopStart, 10);
  EXPECT_TRUE(s->Distinct);
  auto* orders = static_cast<TvxSqlOrderList*>(s->OrderList.get());
  ASSERT_EQ(orders->snlGetCount(), 4);
  auto* first = static_cast<TvxSqlOrderItem*>(orders->snlGetItem(0));
  EXPECT_EQ(first->Position, 1);
  EXPECT_EQ(first->Column, nullptr);
  EXPECT_EQ(static_cast<TvxSqlOrderItem*>(orders->snlGetItem(1))->NullOrder, 0);
  auto* third = static_cast<TvxSqlOrderItem*>(orders->snlGetItem(2));
  EXPECT_TRUE(third->Desc);
  EXPECT_EQ(third->NullOrder, 1);
  EXPECT_EQ(static_cast<TvxSqlOrderItem*>(orders->snlGetItem(3))->NullOrder, 3);
  EXPECT_EQ(BuildError("SELECT TOP 5, 10 * FROM t"), "");
}

TEST_F(SqlNodeBuilding, UpdateItems) {
  TBuilt b("UPDATE t SET t.a = NULL, b = DEFAULT, c = c + 1");
  auto* update = dynamic_cast<TvxSqlUPDATE*>(b.At(0));
  ASSERT_NE(update, nullptr);
  auto* a = static_cast<TvxSqlUpdateItem*>(update->SetList->snlGetItem(0));
  EXPECT_EQ(a->ColumnName.Get(), "a");
  EXPECT_EQ(a->Expression, nullptr);
  EXPECT_FALSE(a->Default);
  EXPECT_TRUE(static_cast<TvxSqlUpdateItem*>(update->SetList->snlGetItem(1))->Default);
  EXPECT_NE(static_cast<TvxSqlUpdateItem*>(update->SetList->snlGetItem(2))->Expression, nullptr);
}

TEST_F(SqlNodeBuilding, ExpressionRefusals) {
  const struct {
    const char* Where;
    const char* Message;
  } cases[] = {
      {"x = NULL", "Comparing against literal NULL is not allowed (=). Use an IS NULL test instead"},
      {"x <> NULL", "Comparing against literal NULL is not allowed (<>). Use an IS NULL test instead"},
      {"NULL = x", ""},
      {"x IS NULL", ""},
      {"x = (NULL)", ""},
      {"a = :p", "Invalid factor"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildError(std::string("SELECT * FROM t WHERE ") + c.Where), c.Message) << c.Where;
}

// An aggregate stands where the SELECT it belongs to feeds it: in its select
// list or HAVING, also inside a sub-query there when its argument names
// only that SELECT's columns. Anywhere else, and inside another
// aggregate's argument, the statement is refused where it is built.
TEST_F(SqlNodeBuilding, AggregatesOnlyWhereAQueryFeedsThem) {
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"SELECT COUNT(*), MAX(a) + 1 FROM t", ""},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > 1 AND MIN(b) < 3", ""},
      {"SELECT CASE WHEN COUNT(*) > 1 THEN SUM(b) END FROM t", ""},
      {"SELECT a FROM t WHERE a > (SELECT MAX(u.b) FROM u)", ""},
      {"SELECT a FROM t WHERE a IN (SELECT u.a FROM u GROUP BY u.a HAVING COUNT(*) > 1)", ""},
      {"SELECT (SELECT COUNT(*) FROM u WHERE u.b < MAX(t.b)) FROM t", ""},
      {"SELECT a FROM t GROUP BY a HAVING EXISTS (SELECT 1 FROM u WHERE u.b > MAX(t.b))", ""},
      {"SELECT * FROM (SELECT COUNT(*) AS c FROM t) d WHERE d.c > 0", ""},
      {"INSERT INTO u SELECT COUNT(*) FROM t", ""},
      {"UPDATE t SET a = (SELECT MAX(b) FROM u) WHERE b < (SELECT COUNT(*) FROM u)", ""},
      {"SELECT a FROM t WHERE COUNT(*) > 0", "Aggregate functions may not be used in WHERE at line 1, pos 23"},
      {"SELECT a FROM t WHERE NOT (1 < SUM(b)) OR a = 1",
       "Aggregate functions may not be used in WHERE at line 1, pos 32"},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.b < MAX(t.b))",
       "Aggregate functions may not be used in WHERE at line 1, pos 59"},
      {"SELECT a FROM t WHERE a IN (SELECT u.a FROM u WHERE u.b < COUNT(*))",
       "Aggregate functions may not be used in WHERE at line 1, pos 59"},
      {"SELECT t.a FROM t JOIN u ON t.a = u.a AND MAX(u.b) > 1",
       "Aggregate functions may not be used in ON at line 1, pos 43"},
      {"DELETE FROM t WHERE COUNT(*) > 5", "Aggregate functions may not be used in WHERE at line 1, pos 21"},
      {"UPDATE t SET a = 1 WHERE SUM(b) IS NULL", "Aggregate functions may not be used in WHERE at line 1, pos 26"},
      {"UPDATE t SET a = COUNT(*)",
       "Aggregate functions may be used only in a select list or HAVING at line 1, pos 18"},
      {"INSERT INTO t VALUES (COUNT(*))",
       "Aggregate functions may be used only in a select list or HAVING at line 1, pos 23"},
      {"CREATE TABLE c (v INTEGER, CHECK (COUNT(*) < 2))",
       "Aggregate functions may not be used in CHECK at line 1, pos 35"},
      {"CREATE TABLE c (v INTEGER CHECK (MAX(v) < 2))",
       "Aggregate functions may not be used in CHECK at line 1, pos 34"},
      {"BEGIN DECLARE x INTEGER; SET x = COUNT(*); END",
       "Aggregate functions may be used only in a select list or HAVING at line 1, pos 34"},
      {"SELECT SUM(COUNT(a)) FROM t", "Aggregate functions may not be nested"},
      {"SELECT COUNT(SUM(a)) FROM t", "Aggregate functions may not be nested at line 1, pos 14"},
      {"SELECT (SELECT COUNT(SUM(t.b)) FROM u) FROM t", "Aggregate functions may not be nested at line 1, pos 22"},
      {"SELECT a FROM t GROUP BY COUNT(*)",
       "Syntax error at line 1 pos 26: <identifier>, <quoted_name> or <quoted_temp_name> expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildError(c.Text), c.Message) << c.Text;
}

TEST_F(SqlNodeBuilding, TermsFactorsParametersAndLiterals) {
  TBuilt b("SELECT * FROM t WHERE a - b - c = -a * -b AND d = ? AND e = INTERVAL -'5' DAY TO HOUR AND "
           "f = 'a' N'b' OR g = ?");
  TvxSqlCondExp* where = WhereOf(b);
  auto* cmp = static_cast<TvxSqlCPSimple*>(where->GetTerm(0)->GetFactor(0)->Predicate.get());
  ASSERT_EQ(cmp->Left->GetTermCount(), 3);
  EXPECT_EQ(cmp->Left->GetTerm(0)->Operator, 0);
  EXPECT_EQ(cmp->Left->GetTerm(1)->Operator, 1);
  EXPECT_EQ(cmp->Left->GetTerm(2)->Operator, 1);
  ASSERT_EQ(cmp->Right->GetTermCount(), 1);
  TvxSqlTerm* product = cmp->Right->GetTerm(0);
  ASSERT_EQ(product->GetFactorCount(), 2);
  EXPECT_EQ(product->GetFactor(0)->Negated, 1);
  EXPECT_EQ(product->GetFactor(1)->Negated, 1);
  EXPECT_EQ(product->GetFactor(1)->Operator, 0);
  auto param = [&](int term, int factor) {
    auto* p = static_cast<TvxSqlCPSimple*>(where->GetTerm(term)->GetFactor(factor)->Predicate.get());
    return static_cast<TvxSqlFacParm*>(p->Right->SingleFactor());
  };
  EXPECT_EQ(param(0, 1)->Number, 0);
  EXPECT_EQ(param(1, 0)->Number, 1);
  auto* interval = static_cast<TvxSqlIntervalLiteral*>(static_cast<TvxSqlFacLit*>(
      static_cast<TvxSqlCPSimple*>(where->GetTerm(0)->GetFactor(2)->Predicate.get())->Right->SingleFactor())->Literal());
  EXPECT_EQ(interval->Negative, 1);
  EXPECT_EQ(interval->Leading, 3);
  EXPECT_EQ(interval->Trailing, 4);
  auto* text = static_cast<TvxSqlStringLiteral*>(static_cast<TvxSqlFacLit*>(
      static_cast<TvxSqlCPSimple*>(where->GetTerm(0)->GetFactor(3)->Predicate.get())->Right->SingleFactor())->Literal());
  EXPECT_EQ(text->Tokens.size(), 2u);
  EXPECT_EQ(text->National, 1);
}

TvxSqlTableElement* Column(const TBuilt& b, int i) {
  return static_cast<TvxSqlCREATETABLE*>(b.At(0))->Elements[static_cast<size_t>(i)].get();
}

TEST_F(SqlNodeBuilding, ColumnTypesAndConstraints) {
  TBuilt b("CREATE TABLE t (a CHAR(10), b VARCHAR, c NUMERIC(10,2), d MONEY, e TEXT(100), f INT PRIMARY KEY, "
           "g INT REFERENCES u ON DELETE CASCADE, h NVARCHAR(20) DEFAULT 'x', i BOOLEAN DEFAULT FALSE NOT NULL)");
  const struct {
    uint8_t Type;
    int32_t Size, Decimals;
  } want[] = {{vxtNullString, 10, 1}, {vxtNullString, 1, 0}, {vxtBCD, 10, 2}, {vxtCurrency, 16, 4},
              {vxtBlobMemo, 0, 0},    {vxtInt32, 0, 0},      {vxtInt32, 0, 0}, {vxtWideString, 20, 0},
              {vxtBoolean, 0, 0}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(Column(b, i)->FieldType, want[i].Type) << i;
    EXPECT_EQ(Column(b, i)->Size, want[i].Size) << i;
    EXPECT_EQ(Column(b, i)->Decimals, want[i].Decimals) << i;
  }
  EXPECT_TRUE(Column(b, 5)->PrimaryKey);
  EXPECT_TRUE(Column(b, 5)->NotNull);
  EXPECT_TRUE(Column(b, 6)->References);
  EXPECT_EQ(Column(b, 6)->UpdateRule, 1);
  EXPECT_EQ(Column(b, 6)->DeleteRule, 0);
  EXPECT_EQ(Column(b, 7)->DefaultKind, 1);
  EXPECT_NE(Column(b, 7)->DefaultLiteral, nullptr);
  EXPECT_TRUE(Column(b, 8)->NotNull);
  EXPECT_EQ(BuildError("CREATE LOCAL TEMPORARY TABLE x (a INT)"),
            "Error in statement: The name of a local temporary table must start with either a # or a ## prefix");
  EXPECT_EQ(BuildError("CREATE LOCAL TEMPORARY TABLE #x (a INT)"), "");
}

TEST_F(SqlNodeBuilding, DropAlterAndRoutines) {
  TBuilt b("DROP FUNCTION f RESTRICT NORESTRICT; ALTER TABLE t ALTER c SET DEFAULT CURRENT_TIMESTAMP; "
           "CREATE FUNCTION f() RETURNS INT RETURN 1; DROP INDEX d.t.i");
  EXPECT_FALSE(static_cast<TvxSqlDROPROUTINE*>(b.At(0))->Restrict);
  auto* alter = static_cast<TvxSqlALTERTABLE*>(b.At(1));
  EXPECT_EQ(alter->AlterKind, 1);
  EXPECT_EQ(alter->DefaultKind, 5);
  EXPECT_EQ(alter->DefaultLiteral, nullptr);
  auto* func = static_cast<TvxSqlCREATEFUNC*>(b.At(2));
  EXPECT_EQ(func->Characteristics.NullCall, 0);
  EXPECT_EQ(func->Characteristics.DataAccess, 1);
  EXPECT_EQ(func->Characteristics.Language, 0);
  EXPECT_EQ(func->Characteristics.Deterministic, 0);
  EXPECT_EQ(func->Source, u"CREATE FUNCTION f() RETURNS INT RETURN 1;");
  auto* drop = static_cast<TvxSqlDROPINDEX*>(b.At(3));
  EXPECT_EQ(drop->DatabaseName.Get(), "d");
  EXPECT_EQ(drop->TableName.Get(), "t");
  EXPECT_EQ(drop->IndexName.Get(), "i");
}

}  // namespace

namespace {

using vxtest::TFullRecognitionParser;
using vxtest::TParseOutcome;

// Tokenizes and parses `text` with a parser of class TParser.
template <class TParser>
TParseOutcome ParseWith(const std::string& text) {
  const std::u16string wide(text.begin(), text.end());
  TvxSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  EXPECT_TRUE(tokenizer.Tokenize(wide.data(), static_cast<int32_t>(wide.size()), false, false, tokens)) << text;
  return vxtest::ParseOutcomeOf<TParser>(tokens.get());
}

std::string Nest(const std::string& open, int32_t depth, const std::string& inner, const std::string& close) {
  std::string s;
  for (int32_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int32_t i = 0; i < depth; ++i) s += close;
  return s;
}

// The quick recognition passes over what cannot start at a token and builds
// the syntax tree as it goes; the full recognition enters every element and
// phase 2 replays its choices. Both must come to the same choices, the same
// script and, near the nesting limit, the same refusal.
TEST_F(SqlGrammar, QuickAndFullRecognitionAgree) {
  std::vector<std::string> texts = {
      "",
      ";;",
      "#L+ #T 5000 #OPT::a::b = 'c' SELECT * FROM t",
      "SELECT DISTINCT TOP 10 PERCENT, 5 a, b AS c, t.* FROM t x, u AS y WHERE NOT a = 1 OR b <> 2 AND c IS NOT NULL "
      "GROUP BY a COLLATE 'x' HAVING COUNT(*) > 1 ORDER BY 2 DESC NULLS LAST, b",
      "SELECT a FROM t JOIN u ON t.k = u.k LEFT OUTER JOIN v USING (k) CROSS JOIN w NATURAL FULL JOIN z",
      "SELECT * FROM ((t JOIN u ON 1 = 1) JOIN (SELECT a FROM v) x ON 2 = 2)",
      "(((SELECT a FROM t))) UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v INTERSECT SELECT d FROM w",
      "SELECT a FROM t WHERE a IN (SELECT b FROM u) OR EXISTS (SELECT * FROM v) AND b LIKE 'x%' ESCAPE '!' IGNORE CASE",
      "SELECT CASE a WHEN 1 THEN 'x' ELSE NULL END, CASE WHEN a > 1 THEN 2 END, CAST(a AS VARCHAR(20)) FROM t",
      "SELECT -a * (b + c) / 2 || 'x', SUBSTRING(a FROM 1 FOR 2), TRIM(LEADING 'x' FROM a), ? , :p FROM t",
      "SELECT DATE '2020-01-01', INTERVAL '1' DAY TO HOUR, X'00ff', [0aff], N'x' 'y', U&'a' FROM t",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (2, DEFAULT); INSERT INTO t SELECT * FROM u; INSERT INTO t DEFAULT VALUES",
      "UPDATE t SET a = a + 1, b = NULL WHERE c BETWEEN 1 AND 5; DELETE FROM t WHERE a NOT IN (1, 2)",
      "CREATE TABLE x1 (a INTEGER NOT NULL PRIMARY KEY, b VARCHAR(20) DEFAULT 'q' CHECK (b <> ''), "
      "c NUMERIC(10, 2), CONSTRAINT f FOREIGN KEY (a) REFERENCES y ON DELETE CASCADE)",
      "CREATE INDEX i ON t (a DESC, b); CREATE VIEW v AS SELECT a FROM t; DROP TABLE IF EXISTS t",
      "CREATE PROCEDURE p (IN a INTEGER) BEGIN DECLARE x INTEGER DEFAULT 1; IF a > 1 THEN SET x = 2; "
      "ELSEIF a < 0 THEN LEAVE; ELSE ITERATE; END IF; WHILE x < 10 DO SET x = x + 1; END WHILE; END",
      "CREATE FUNCTION f (a INTEGER) RETURNS INTEGER RETURN a + 1",
      "ALTER TABLE t ADD COLUMN c INTEGER; ALTER TABLE t ALTER COLUMN c SET DEFAULT 5",
      "TRY DELETE FROM t; CATCH TRUE END; START TRANSACTION SNAPSHOT; COMMIT WORK",
      "SELECT * FROM t x y",
      "SELECT 1",
      "SELECT * FROM (t)",
      "DELETE t",
  };
  // Nesting of several shapes around the limit: the deepest accepted and
  // the first refused, found with the full recognition.
  const struct {
    const char* Open;
    const char* Inner;
    const char* Close;
    const char* Before;
    const char* After;
  } shapes[] = {
      {"(", "1", ")", "SELECT ", " FROM t"},
      {"(", "SELECT a FROM t", ")", "SELECT a FROM ", ""},
      {"NOT (", "a = 1", ")", "SELECT a FROM t WHERE ", ""},
      {"(SELECT ", "1 FROM t", ")", "SELECT ", " FROM t"},
      {"(", "SELECT a FROM t", ")", "", ""},
  };
  for (const auto& shape : shapes) {
    auto text = [&](int32_t depth) { return shape.Before + Nest(shape.Open, depth, shape.Inner, shape.Close) + shape.After; };
    int32_t good = 1, bad = 1000;
    ASSERT_TRUE(ParseWith<TFullRecognitionParser>(text(good)).Ok);
    ASSERT_FALSE(ParseWith<TFullRecognitionParser>(text(bad)).Ok);
    while (bad - good > 1) {
      const int32_t mid = (good + bad) / 2;
      (ParseWith<TFullRecognitionParser>(text(mid)).Ok ? good : bad) = mid;
    }
    for (int32_t depth : {good - 1, good, bad, bad + 1}) texts.push_back(text(depth));
  }
  for (const std::string& text : texts) {
    const TParseOutcome quick = ParseWith<TvxSQLParser>(text);
    const TParseOutcome full = ParseWith<TFullRecognitionParser>(text);
    EXPECT_EQ(quick, full) << text.substr(0, 120) << "\n quick: " << vxWideStringToString(quick.Built.substr(0, 200))
                           << "\n full:  " << vxWideStringToString(full.Built.substr(0, 200));
  }
}

// A recognition is kept by its thread and taken again for the same token
// codes: statements of one shape with other names and literals, in random
// order over more shapes than are kept (so kept ones are replaced), must
// give what the full recognition gives for their own text, and what the
// quick one gives with nothing kept; so must the statements nested near the
// limit, whose quick recognition runs out of marks.
TEST_F(SqlGrammar, KeptRecognitionsGiveWhatTheTokensGive) {
  const std::vector<std::string> shapes = {
      "SELECT V FROM T WHERE ID = #",
      "SELECT V FROM T WHERE ID = # AND S = #",
      "SELECT @, @ FROM @ WHERE @ > # ORDER BY @",
      "SELECT @.@, @.@ FROM @ JOIN @ ON @.@ = @.@ WHERE @.@ LIKE #",
      "INSERT INTO @ (@, @, @) VALUES (#, #, #)",
      "INSERT INTO @ VALUES (#, #), (#, #)",
      "UPDATE @ SET @ = @ + #, @ = # WHERE @ IS NULL",
      "DELETE FROM @ WHERE @ BETWEEN # AND #",
      "SELECT COUNT(*), @ FROM @ GROUP BY @ HAVING COUNT(*) > #",
      "SELECT @ FROM @ WHERE @ IN (#, #, #) OR @ IN (SELECT @ FROM @) ORDER BY @ DESC",
      "SELECT * FROM @ x, @ y WHERE x.@ = y.@ AND x.@ <> #",
      "SELECT CASE @ WHEN # THEN # ELSE NULL END FROM @",
      "SELECT CAST(@ AS VARCHAR(20)), SUBSTRING(@ FROM # FOR #) FROM @",
      "CREATE TABLE @ (@ INTEGER, @ VARCHAR(20) DEFAULT #)",
      "SELECT @ FROM @ UNION ALL SELECT @ FROM @ WHERE @ = #",
      "START TRANSACTION; UPDATE @ SET @ = # WHERE @ = #; COMMIT",
      "SELECT (((@))) FROM (SELECT @ FROM @) d",
      "SELECT @ FROM @ WHERE NOT (@ = # OR @ < #)",
      "SELECT @ FROM @ WHERE @ = ",  // refused at its end
      "SELECT @ @ @ FROM @",         // refused in its middle
  };
  std::mt19937 rng(4307);
  const std::vector<std::string> names = {"a", "b", "T", "ID", "Long_Name", "\"quoted x\"", "t2"};
  const std::vector<std::string> literals = {"1", "42", "-7", "2.5", "'x'", "''", "'it''s'", "NULL", "?", ":p"};
  auto fill = [&](const std::string& shape, bool sameKinds) {
    std::string text;
    std::size_t lit = 0;
    for (const char c : shape) {
      if (c == '@') {
        text += names[rng() % names.size()];
      } else if (c == '#') {
        // Same token kinds as the shape's first filling where asked, so the
        // codes repeat; otherwise any literal (the codes may differ).
        text += sameKinds ? std::to_string(++lit * 13 + rng() % 1000) : literals[rng() % literals.size()];
      } else {
        text += c;
      }
    }
    return text;
  };
  std::vector<std::string> texts;
  for (int32_t i = 0; i < 600; ++i) texts.push_back(fill(shapes[rng() % shapes.size()], rng() % 3 != 0));
  for (const char* open : {"(", "NOT ("}) {
    const std::string deep = std::string("SELECT a FROM t WHERE ") + Nest(open, 280, "a = 1", ")");
    texts.push_back(deep);
    texts.push_back(deep);
  }
  for (int32_t pass = 0; pass < 2; ++pass)
    for (const std::string& text : texts) {
      const TParseOutcome full = ParseWith<TFullRecognitionParser>(text);
      const TParseOutcome kept = ParseWith<TvxSQLParser>(text);
      ASSERT_EQ(kept, full) << text << "\n kept: " << vxWideStringToString(kept.Built) << "\n full: "
                            << vxWideStringToString(full.Built);
      if (pass == 1) {
        vxSqlKeepRecognitions(false);
        const TParseOutcome fresh = ParseWith<TvxSQLParser>(text);
        vxSqlKeepRecognitions(true);
        ASSERT_EQ(fresh, full) << text;
      }
    }
}

// Parsers take their working lists from a spare set of their thread and
// give them back: statements parsed on several threads at once, one after
// the other, give the scripts they give alone, also when a parser is made
// on one thread and built and freed on another.
TEST_F(SqlGrammar, ParsersOnSeveralThreads) {
  std::vector<std::string> texts = {
      "SELECT a, b FROM t WHERE a > 10 AND b = 'x' ORDER BY a",
      "SELECT t.a, u.a FROM t JOIN u ON t.k = u.k WHERE t.b LIKE 'x%'",
      "INSERT INTO t (a, b, c) VALUES (1, 'abc', 2.5)",
      "SELECT a FROM t WHERE a IN (1, 2, 3) OR b IN (SELECT b FROM u) ORDER BY a DESC",
      "CREATE TABLE x1 (a INTEGER, b VARCHAR(20) DEFAULT 'q', c BOOLEAN DEFAULT FALSE)",
      "SELECT " + Nest("(", 150, "1", ")") + " FROM t",
  };
  std::string script;  // a long one, whose lists are not kept
  for (int32_t i = 0; i < 3000; ++i) script += "UPDATE t SET a = a + 1, b = 'y' WHERE c IS NULL;\n";
  texts.push_back(script);
  std::vector<std::u16string> alone;
  for (const std::string& t : texts) alone.push_back(ParseWith<TvxSQLParser>(t).Built);

  std::vector<std::thread> threads;
  for (int32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int32_t round = 0; round < 40; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t k = (i + static_cast<std::size_t>(t)) % texts.size();
          if (k == texts.size() - 1 && round % 10 != 0) continue;
          ASSERT_EQ(ParseWith<TvxSQLParser>(texts[k]).Built, alone[k]) << k;
        }
    });
  for (std::thread& th : threads) th.join();

  // Recognized here, built and freed on another thread, while this thread
  // goes on parsing.
  const std::u16string text(texts[1].begin(), texts[1].end());
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TvxSQLParser> parser = vxSqlRecognizeScript(text, tokens);
  std::u16string built;
  std::thread other([&] {
    parser->BuildTree();
    std::unique_ptr<TvxSqlBlock> block = parser->TakeBlock();
    parser.reset();
    block->GetSQL(built);
  });
  EXPECT_EQ(ParseWith<TvxSQLParser>(texts[0]).Built, alone[0]);
  other.join();
  EXPECT_EQ(built, alone[1]);
  EXPECT_EQ(ParseWith<TvxSQLParser>(texts[1]).Built, alone[1]);
}

}  // namespace

#include "vxsqlBaseFieldRef.h"
#include "vxsqlCondExp.h"

namespace {

// Everything of a script's nodes that its later steps may read: the class
// of every node in walking order, the fields of factors and column
// references (the tokens they keep give the positions of messages), and
// the statement texts.
std::string TreePrint(TvxSqlBlock& block) {
  std::string out;
  for (int32_t i = 0; i < block.Count(); ++i) {
    TvxSqlRootNode* s = block.Item(i);
    out += vxWideStringToString(s->SQLText()) + "\n";
    s->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          out += node->ClassName();
          if (auto* f = dynamic_cast<TvxSqlFac*>(node))
            out += "(op " + std::to_string(f->Operator) + " neg " + std::to_string(f->Negated) + " tok " +
                   (f->Token ? TokenPositionText(f->Token) : std::string("-")) + ")";
          if (auto* r = dynamic_cast<TvxSqlFieldRef*>(node)) {
            auto name = [](const TvxSqlName& n) {
              return (n.Token ? "token " + TokenPositionText(n.Token) + " " : std::string("text ")) + n.Get();
            };
            out += "(" + name(r->Name) + " | " + name(r->Table) + " | " + name(r->Prefix) + " star " +
                   std::to_string(r->IsStar) + " quoted " + std::to_string(r->Quoted) + std::to_string(r->IsQuoted()) +
                   " args " + std::to_string(r->ArgCount()) + ")";
          }
          out += " ";
        },
        nullptr, nullptr, true);
    out += "\n";
  }
  return out;
}

// A script as a statement prepares it: built, then simplified until no
// statement changes (a lone statement once, unless the verbose log shows
// the last pass).
std::string PreparedPrint(const std::string& text, bool simplifiedAfter) {
  const std::u16string wide(text.begin(), text.end());
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(wide, tokens, simplifiedAfter);
  while (block->Simplify() && (block->Count() > 1 || block->Verbose)) {
  }
  std::string print = TreePrint(*block);
  if (block->Log)
    for (const std::string& line : *block->Log) print += line + "\n";
  return print;
}

// A script simplified after its parse may have the select items of its
// statements' outermost SELECTs built in their simplified form: random
// select lists (plain columns in every qualified, quoted and negated form,
// mixed with items that keep their form), in statements with and without
// simplification, logged or not, alone or with others, give the tree, the
// texts and the log of the plain build and simplification.
TEST_F(SqlNodeBuilding, SelectItemsBuiltSimplifiedGiveTheSimplifiedTree) {
  const char* items[] = {"V", "T.V", "DB.T.V", "\"V\"", "T.\"V\"", "-V", "- T.V", "T.*", "*", "(V)", "V AS X",
                         "-V AS \"X\"", "V + 1", "F(V)", "COUNT(*)", "?", "'v'", "NOT V", "V = 1", "V IS NULL",
                         "(SELECT V FROM U)", "EXISTS (SELECT * FROM U)", "V BETWEEN 1 AND 2", "CASE WHEN V THEN 1 END",
                         "SUM(V)", "T.V.W"};
  const char* tails[] = {" FROM T", " FROM T WHERE ID = 5", " FROM T, U WHERE T.ID = U.ID ORDER BY 1",
                         " FROM T GROUP BY V HAVING COUNT(*) > 1", " FROM (SELECT V FROM U) T",
                         " FROM T UNION SELECT V FROM U", " FROM T JOIN U ON T.ID = U.ID"};
  const char* heads[] = {"", "", "", "#S- ", "#L+ ", "#V+ ", "#I- "};
  std::mt19937 rng(4411);
  int32_t compared = 0;
  for (int32_t round = 0; round < 400; ++round) {
    std::string text = heads[rng() % std::size(heads)];
    const int32_t statements = 1 + static_cast<int32_t>(rng() % 3 == 0 ? rng() % 3 : 0);
    for (int32_t s = 0; s < statements; ++s) {
      if (s > 0) text += rng() % 2 ? "; #S- " : "; ";
      const int32_t kind = static_cast<int32_t>(rng() % 8);
      const bool nested = kind == 6, parenthesised = kind == 7;
      if (kind == 5) text += "INSERT INTO W ";
      text += nested ? "SELECT * FROM (SELECT " : parenthesised ? "(SELECT " : "SELECT ";
      const int32_t count = 1 + static_cast<int32_t>(rng() % 4);
      for (int32_t i = 0; i < count; ++i) {
        if (i > 0) text += rng() % 3 == 0 ? " ,\n  " : ", ";
        text += items[rng() % std::size(items)];
      }
      text += tails[rng() % std::size(tails)];
      if (nested) text += ") Q";
      if (parenthesised) text += ") UNION SELECT V FROM U";
    }
    std::string plain, simplified;
    try {
      plain = PreparedPrint(text, false);
    } catch (const EvxBaseException& e) {
      plain = "raised " + e.GetErrorText();
    }
    try {
      simplified = PreparedPrint(text, true);
    } catch (const EvxBaseException& e) {
      simplified = "raised " + e.GetErrorText();
    }
    if (plain.rfind("raised", 0) != 0) ++compared;
    EXPECT_EQ(simplified, plain) << text;
  }
  EXPECT_GT(compared, 300);
  // The plain build keeps the select items wrapped until the simplification.
  const std::string wrapped = [] {
    const std::u16string text = u"SELECT V FROM T";  // the tokens point into it
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(text, tokens);
    return TreePrint(*block);
  }();
  EXPECT_NE(wrapped.find("TvxSqlFacCond"), std::string::npos) << wrapped;
  EXPECT_EQ(PreparedPrint("SELECT V FROM T", true).find("TvxSqlFacCond"), std::string::npos);
}

}  // namespace
