// The SQL engine and its statement: prepare failures and their reply, the
// success reply of execute, parameters, the statement list, the statement
// log and the filter and CHECK class references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../server/server_test_util.h"
#include "vxllBytes.h"
#include "vxllStreams.h"
#include "vxsdFilterEngineSQL.h"
#include "vxsdValidationEngine.h"
#include "vxsqlEngine.h"
#include "vxsqlEngineFilter.h"
#include "vxsqlFrontStartup.h"

namespace {

// Reads the little-endian items of a reply.
struct TReply {
  TvxMemoryStream& S;
  int32_t I32() {
    uint8_t b[4] = {};
    EXPECT_EQ(S.Read(b, 4), 4);
    return static_cast<int32_t>(vxll::GetU32(b));
  }
  uint8_t U8() {
    uint8_t b = 0;
    EXPECT_EQ(S.Read(&b, 1), 1);
    return b;
  }
  std::string Text() {
    const int32_t n = I32();
    std::string t(static_cast<size_t>(n < 0 ? 0 : n), '\0');
    if (n > 0) {
      EXPECT_EQ(S.Read(t.data(), n), n);
    }
    return t;
  }
};

class SqlEngine : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxSqlFrontStartup();
    vxtest::ServerFixture::SetUp();
    engine_->Close();
    sql_ = std::make_unique<TvxSqlEngine>();
    engine_->seSetSqlEngine(sql_.get());
    engine_->Open();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", 10000), 0);
    session_ = static_cast<TvxServerSession*>(s);
    Folder();
  }
  void TearDown() override {
    if (engine_) engine_->Close();
    if (engine_) engine_->seSetSqlEngine(nullptr);
    sql_.reset();
    vxtest::ServerFixture::TearDown();
  }
  TvxAbstractStatement* NewStatement() {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0) << vxtest::PendingText();
    return st;
  }
  std::unique_ptr<TvxSqlEngine> sql_;
};

TEST_F(SqlEngine, PrepareFailuresAppendTheMessageAndLeaveNothingPrepared) {
  TvxAbstractStatement* st = NewStatement();
  const struct {
    const char16_t* Text;
    const char* Message;
  } cases[] = {
      {u"SELECT * FROM t x y", "Syntax error at line 1 pos 19: "},
      {u"\x01", "Invalid token: error at line 1 pos 1"},
      {u"DELETE FROM t; |", "Invalid token: error at line 1 pos 15"},
      {u"SET PASSWORDS;\n  DELETE t", "Syntax error at line 2 pos 10: FROM expected"},
  };
  for (const auto& c : cases) {
    TvxMemoryStream reply;
    const uint32_t before = 0xA5A5A5A5;
    reply.WriteBuffer(&before, 4);  // the message goes after what is there
    EXPECT_EQ(st->Prepare(0, c.Text, &reply), 15521) << c.Message;
    EXPECT_EQ(vxtest::PendingText().substr(0, std::strlen(c.Message)), c.Message);
    reply.SetPosition(4);
    TReply r{reply};
    const std::string m = r.Text();
    EXPECT_EQ(m.substr(0, std::strlen(c.Message)), c.Message);
    TvxAbstractCursor* cursor = nullptr;
    TvxMemoryStream out;
    EXPECT_EQ(st->Execute(cursor, 0, &out), 10756);
    EXPECT_EQ(cursor, nullptr);
  }
  st->Free();
}

TEST_F(SqlEngine, ExecuteWritesTheReplyWithoutCursor) {
  TvxAbstractStatement* st = NewStatement();
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(0, u"#L+ SET PASSWORDS; SET PASSWORDS ADD 'a', 'b'", &prep), 0) << vxtest::PendingText();
  EXPECT_EQ(prep.GetSize(), 0);
  for (int round = 0; round < 2; ++round) {
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Execute(cursor, 0, &reply), 0) << vxtest::PendingText();
    EXPECT_EQ(cursor, nullptr);
    // Positioned after the cursor handle for an in-process caller.
    EXPECT_EQ(reply.GetPosition(), 4);
    reply.SetPosition(0);
    TReply r{reply};
    EXPECT_EQ(r.I32(), 0);  // no cursor
    EXPECT_EQ(r.I32(), 0);  // rows read
    EXPECT_EQ(r.I32(), 0);  // rows affected
    const int32_t lines = r.I32();
    EXPECT_GT(lines, 0);  // "#L+" logs the script
    for (int32_t i = 0; i < lines; ++i) r.Text();
    EXPECT_EQ(reply.GetPosition(), reply.GetSize());
  }
  st->Free();
}

TEST_F(SqlEngine, UnnamedParametersAreRenamedByPosition) {
  TvxAbstractStatement* st = NewStatement();
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(0, u"SET PASSWORDS", &prep), 0);
  TvxSqlParamList params(2);
  params[0].ParamType = 1;
  params[0].DataType = vxtInt32;
  params[0].Value = {7, 0, 0, 0};
  params[1].Name = "named";
  params[1].ParamType = 2;
  params[1].DataType = vxtInt32;
  // The script has no "?": the value is refused, the entry already renamed.
  EXPECT_EQ(st->SetParams(params.data(), 2), 15521);
  EXPECT_EQ(params[0].Name, ":1");
  EXPECT_EQ(params[1].Name, "named");
  st->Free();
}

TEST_F(SqlEngine, StatementsAreListedAndFreedWhenTheEngineStops) {
  TvxAbstractStatement* a = NewStatement();
  TvxAbstractStatement* b = NewStatement();
  EXPECT_EQ(sql_->StatementCount(), 2);
  a->Free();
  EXPECT_EQ(sql_->StatementCount(), 1);
  (void)b;
  sql_->Close();
  EXPECT_EQ(sql_->StatementCount(), 0);
  EXPECT_EQ(database_->StatementCount(), 0);
}

TEST_F(SqlEngine, DictionaryModeNeedsAnInactiveEngine) {
  EXPECT_THROW(sql_->SetDictionaryMode(dmDisabled), EvxBaseException);
  sql_->Close();
  sql_->SetDictionaryMode(dmTemporaryGlobal);
  EXPECT_EQ(sql_->GetDictionaryMode(), dmTemporaryGlobal);
}

TEST_F(SqlEngine, StatementLogWritesARowPerExecution) {
  sql_->StmtLogging = true;
  sql_->StmtLogPathName = tmp_.Path() + "/missing/folder";
  TvxAbstractStatement* st = NewStatement();
  TvxMemoryStream prep, reply;
  ASSERT_EQ(st->Prepare(0, u"SET PASSWORDS", &prep), 0);
  TvxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(st->Execute(cursor, 0, &reply), 0);  // runs as without logging
  bool exists = true;
  sql_->StmtLogPathName = tmp_.Path();
  EXPECT_EQ(st->Execute(cursor, 0, &reply), 0);
  EXPECT_EQ(st->Execute(cursor, 0, &reply), 0);
  ASSERT_EQ(database_->TableExists("QueryLog", "", exists, false), 0);
  EXPECT_TRUE(exists);
  sql_->seReleaseLog();
  TvxAbstractCursor* log = nullptr;
  ASSERT_EQ(database_->OpenTable(log, "QueryLog", "", 0, 1, 10000, false), 0) << vxtest::PendingText();
  uint32_t count = 0;
  ASSERT_EQ(log->GetRecordCount(count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(log->GetDataDictionary()->GetFieldsDescriptor()->Count(), 10);
  log->Free();
  st->Free();
}

TEST_F(SqlEngine, FilterAndCheckClassesAreInstalled) {
  ASSERT_NE(vxSqlFilterStatementClass, nullptr);
  ASSERT_NE(vxSqlCheckStatementClass, nullptr);
  EXPECT_EQ(vxSqlFilterStatementClass->Class, &TvxSqlFilterStatement::ClassInfo());
  EXPECT_EQ(vxSqlCheckStatementClass->Class, &TvxSqlCheckStatement::ClassInfo());
  // Positions of a filter's syntax error count the 22 characters of the prefix.
  try {
    std::unique_ptr<TvxBaseSqlCheckStatement> c(vxSqlCheckStatementClass->Create(nullptr, nullptr, nullptr, u")"));
    FAIL() << "compiled";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorText().substr(0, 31), "Syntax error at line 1 pos 23: ");
  }
}

}  // namespace
