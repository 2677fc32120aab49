// Tests of the runner's own parts: vxSltRules (translations and the
// rewrites that confirm expected differences), vxSltScript (reading,
// sorting) and vxSltMd5.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "vxSltMd5.h"
#include "vxSltRules.h"
#include "vxSltScript.h"

namespace {

TEST(SltRules, Md5OfKnownTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      // 56 and 64 bytes: the padding takes a block of its own.
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& [text, hex] : cases) {
    slt::TMd5 md5;
    md5.Add(text);
    EXPECT_EQ(md5.Hex(), hex) << text.size() << " bytes";
  }
  // Values are hashed each with its newline.
  EXPECT_EQ(slt::HashValues({"a", "b"}), [] {
    slt::TMd5 md5;
    md5.Add("a\nb\n");
    return md5.Hex();
  }());
}

TEST(SltRules, Translations) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1", "SELECT 1 FROM #DUMMY"},
      {"SELECT 1 IN (SELECT * FROM t1)", "SELECT 1 IN (SELECT * FROM t1) FROM #DUMMY"},
      {"SELECT a FROM t WHERE b > (SELECT count(*) FROM u)", "SELECT a FROM t WHERE b > (SELECT count(*) FROM u)"},
      {"SELECT (SELECT 2) FROM t", "SELECT (SELECT 2 FROM #DUMMY) FROM t"},
      {"SELECT 1 UNION SELECT 2 ORDER BY 1", "SELECT 1 FROM #DUMMY UNION SELECT 2 FROM #DUMMY ORDER BY 1"},
      {"SELECT 'from' WHERE 1", "SELECT 'from' FROM #DUMMY WHERE 1"},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END;",
       "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1 FROM #DUMMY; END;"},
      {"CREATE TABLE t7(a TEXT UNIQUE, b TEXT(10), text INTEGER)",
       "CREATE TABLE t7(a VARCHAR(255) UNIQUE, b TEXT(10), text INTEGER)"},
      {"INSERT INTO t VALUES('TEXT')", "INSERT INTO t VALUES('TEXT')"},
  };
  for (const auto& [in, out] : cases) {
    slt::TTranslationState state;
    EXPECT_EQ(slt::Translate(in, state), out) << in;
  }
  // DROP INDEX takes the table of the script's CREATE INDEX.
  slt::TTranslationState state;
  EXPECT_EQ(slt::Translate("CREATE INDEX t1i1 ON t1(x)", state), "CREATE INDEX t1i1 ON t1(x)");
  EXPECT_EQ(slt::Translate("DROP INDEX t1i1;", state), "DROP INDEX t1.t1i1;");
  EXPECT_EQ(slt::Translate("DROP INDEX tXiX", state), "DROP INDEX tXiX");
  EXPECT_EQ(slt::Translate("DROP INDEX t2.t1i1", state), "DROP INDEX t2.t1i1");
}

TEST(SltRules, ConfirmingRewrites) {
  EXPECT_EQ(slt::SearchedCase("SELECT CASE a+1 WHEN b THEN 111 WHEN c THEN 222 ELSE 555 END FROM t1"),
            "SELECT CASE WHEN (a+1 ) = ( b ) THEN  111  WHEN (a+1 ) = ( c ) THEN  222  ELSE  555  END FROM t1");
  // A searched CASE stays; a simple one inside a THEN is rewritten too.
  EXPECT_EQ(slt::SearchedCase("CASE WHEN a THEN 1 END"), "CASE WHEN a THEN 1 END");
  EXPECT_EQ(slt::SearchedCase("CASE WHEN a THEN CASE b WHEN 1 THEN 2 END END"),
            "CASE WHEN a THEN CASE WHEN (b ) = ( 1 ) THEN  2  END END");
  EXPECT_EQ(slt::DistinctExcept("SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v UNION ALL "
                                "SELECT d FROM w EXCEPT SELECT e FROM x ORDER BY 1"),
            "SELECT DISTINCT * FROM (SELECT DISTINCT * FROM (SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT "
            "SELECT c FROM v) AS slt_1 UNION ALL SELECT d FROM w EXCEPT SELECT e FROM x) AS slt_2 ORDER BY 1");
  EXPECT_EQ(slt::DistinctExcept("SELECT a FROM t EXCEPT ALL SELECT b FROM u"),
            "SELECT a FROM t EXCEPT ALL SELECT b FROM u");
}

TEST(SltRules, ScriptsAreReadAsTheFormatSays) {
  // The process number keeps runs of this test from other builds apart.
  const std::string path = ::testing::TempDir() + "slt_rules_script." + std::to_string(getpid()) + ".test";
  {
    std::ofstream out(path);
    out << "hash-threshold 8\n\n"
           "statement ok\nCREATE TABLE t(a INTEGER)\n\n"
           "# a comment\nskipif orvane\nstatement ok\nDROP TABLE t\n\n"
           "onlyif other\nquery I nosort\nSELECT 1\n----\n1\n\n"
           "query IT rowsort label-1\nSELECT a,\n b FROM t\n----\n1\n(empty)\n\n"
           "query I valuesort\nSELECT a FROM t\n----\n3 values hashing to 0123456789abcdef0123456789abcdef\n\n"
           "skipif other\nhalt\n\nstatement error\nSELECT\n";
  }
  std::vector<slt::TRecord> r = slt::ReadScript(path);
  std::remove(path.c_str());
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].Kind, slt::TRecord::TKind::HashThreshold);
  EXPECT_EQ(r[1].Sql, "CREATE TABLE t(a INTEGER)");
  EXPECT_FALSE(r[1].ForOtherEngine);
  EXPECT_TRUE(r[2].ForOtherEngine);  // skipif this engine
  EXPECT_TRUE(r[3].ForOtherEngine);  // onlyif another one
  EXPECT_EQ(r[4].Types, "IT");
  EXPECT_EQ(r[4].Sort, "rowsort");
  EXPECT_EQ(r[4].Label, "label-1");
  EXPECT_EQ(r[4].Sql, "SELECT a,\n b FROM t");
  EXPECT_EQ(r[4].Values, (std::vector<std::string>{"1", "(empty)"}));
  EXPECT_TRUE(r[5].Hashed);
  EXPECT_EQ(r[5].HashCount, 3u);
  EXPECT_EQ(r[5].Hash, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r[6].Kind, slt::TRecord::TKind::Halt);
  EXPECT_FALSE(r[6].ForOtherEngine);  // skipif another engine: halts here
}

TEST(SltRules, SortModes) {
  std::vector<std::string> v = {"b", "2", "a", "10", "a", "1"};
  slt::SortValues(v, 2, "rowsort");
  EXPECT_EQ(v, (std::vector<std::string>{"a", "1", "a", "10", "b", "2"}));
  slt::SortValues(v, 2, "valuesort");
  EXPECT_EQ(v, (std::vector<std::string>{"1", "10", "2", "a", "a", "b"}));
  std::vector<std::string> w = {"b", "a"};
  slt::SortValues(w, 1, "nosort");
  EXPECT_EQ(w, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
