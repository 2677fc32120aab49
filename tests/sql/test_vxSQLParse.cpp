// The SQL grammar: texts accepted and refused with their messages and
// positions, script and statement options, and the nodes built.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vxSQLParse.h"
#include "vxSQLParseBuild.h"
#include "vxllExceptions.h"
#include "vxsqlBaseScript.h"
#include "vxsqlFrontStartup.h"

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
  // Hundreds of nested parentheses end in a syntax error, not in a crash.
  const std::string deep = "SELECT " + std::string(400, '(') + "1" + std::string(400, ')') + " FROM t";
  EXPECT_EQ(Recognize(deep).substr(0, 13), "Syntax error ");
  const std::string deepT = std::string(400, '(') + "SELECT a FROM t" + std::string(400, ')');
  EXPECT_EQ(Recognize(deepT).substr(0, 13), "Syntax error ");
}

}  // namespace
