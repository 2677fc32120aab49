// The SQL engine and its statement: prepare failures and their reply, the
// success reply of execute, parameters, the statement list, the statement
// log and the filter and CHECK class references.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "vxSqlEngineFixture.h"
#include "vxllBytes.h"
#include "vxllStreams.h"
#include "vxsdFilterEngineSQL.h"
#include "vxsdValidationEngine.h"
#include "vxsqlEngine.h"
#include "vxsqlEngineFilter.h"
#include "vxsqlFrontStartup.h"
#include "vxSQLParse.h"
#include "vxllWideStrings.h"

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

class SqlEngine : public vxtest::SqlEngineFixture {
 protected:
  TvxAbstractStatement* NewStatement() {
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 0), 0) << vxtest::PendingText();
    return st;
  }
  // S = {1} and T = {(1,0), (2,0)}, made anew.
  void MakeSAndT() {
    TvxAbstractStatement* st = NewStatement();
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql,
                          u"DROP TABLE IF EXISTS S; DROP TABLE IF EXISTS T; CREATE TABLE S (A INTEGER); "
                          u"CREATE TABLE T (A INTEGER, B INTEGER); INSERT INTO S VALUES (1); "
                          u"INSERT INTO T VALUES (1, 0); INSERT INTO T VALUES (2, 0)",
                          &prep),
              0)
        << vxtest::PendingText();
    EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    st->Free();
  }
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
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, c.Text, &reply), 15521) << c.Message;
    EXPECT_EQ(vxtest::PendingText().substr(0, std::strlen(c.Message)), c.Message);
    reply.SetPosition(4);
    TReply r{reply};
    const std::string m = r.Text();
    EXPECT_EQ(m.substr(0, std::strlen(c.Message)), c.Message);
    TvxAbstractCursor* cursor = nullptr;
    TvxMemoryStream out;
    EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &out), 10756);
    EXPECT_EQ(cursor, nullptr);
  }
  st->Free();
}

// The query text (which the statement log and the log line of a failed run
// name) is the text of the last prepare that parsed: a text that does not
// parse leaves the one before.
TEST_F(SqlEngine, TheQueryTextIsTheTextLastParsed) {
  TvxAbstractStatement* st = NewStatement();
  const auto* statement = static_cast<TvxSqlStatement*>(st);
  const auto prepare = [&](const std::u16string& text) {
    TvxMemoryStream reply;
    return st->Prepare(TvxPrepareMode::Sql, text, &reply);
  };
  const std::u16string first = u"SET PASSWORDS", second = u"SET PASSWORDS;\n  SET PASSWORDS";
  EXPECT_NE(prepare(u"SELECT * FROM t x y"), 0);
  EXPECT_EQ(statement->GetQueryText(), u"");
  ASSERT_EQ(prepare(first), 0);
  EXPECT_EQ(statement->GetQueryText(), first);
  for (const char16_t* bad : {u"SELECT * FROM t x y", u"\x01"}) {
    EXPECT_NE(prepare(bad), 0);
    EXPECT_EQ(statement->GetQueryText(), first);
  }
  ASSERT_EQ(prepare(second), 0);
  EXPECT_EQ(statement->GetQueryText(), second);
  EXPECT_NE(prepare(u"\x01"), 0);
  EXPECT_EQ(statement->GetQueryText(), second);
  st->Free();
}

TEST_F(SqlEngine, ExecuteWritesTheReplyWithoutCursor) {
  TvxAbstractStatement* st = NewStatement();
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"#L+ SET PASSWORDS; SET PASSWORDS ADD 'a', 'b'", &prep), 0)
      << vxtest::PendingText();
  EXPECT_EQ(prep.GetSize(), 0);
  for (int round = 0; round < 2; ++round) {
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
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
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SET PASSWORDS", &prep), 0);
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
  // Closing the SQL engine stops the server engine above it too (its
  // sessions and databases go); the statements go first.
  sql_->Close();
  EXPECT_EQ(sql_->StatementCount(), 0);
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
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SET PASSWORDS", &prep), 0);
  TvxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0);  // runs as without logging
  bool exists = true;
  sql_->StmtLogPathName = tmp_.Path();
  EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0);
  EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0);
  ASSERT_EQ(database_->TableExists("QueryLog", "", exists, false), 0);
  EXPECT_TRUE(exists);
  sql_->seReleaseLog();
  TvxAbstractCursor* log = nullptr;
  ASSERT_EQ(database_->OpenTable(log, "QueryLog", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0)
      << vxtest::PendingText();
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


// What an extender of a statement hears of its runs, as (action, before);
// `veto` answers the one notification it names.
class StatementWatch : public TvxBaseEngineExtender {
  VX_CLASS_INFO(StatementWatch, TvxBaseEngineExtender)
 public:
  StatementWatch(TvxExtendableServerObject* object, std::vector<std::pair<uint8_t, bool>>* heard)
      : TvxBaseEngineExtender(nullptr, object), heard_(heard) {}
  int32_t Notify(uint8_t action, bool before, TvxNotifyArgs) override {
    if (action == vxeaObjectDestroyed) return 0;
    heard_->emplace_back(action, before);
    return action == VetoAction && before == VetoBefore ? VetoCode : 0;
  }
  uint8_t VetoAction = 0;
  bool VetoBefore = false;
  int32_t VetoCode = 0;

 private:
  std::vector<std::pair<uint8_t, bool>>* heard_;
};

TEST_F(SqlEngine, StatementExtendersHearEveryRunAndMayRefuseIt) {
  MakeSAndT();
  TvxAbstractStatement* st = NewStatement();
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"UPDATE T SET B = B + 1 WHERE A = ?", &prep), 0)
      << vxtest::PendingText();
  TvxSqlParamList params(1);
  params[0].ParamType = 1;
  params[0].DataType = vxtInt32;
  params[0].Value = {1, 0, 0, 0};
  auto run = [&] {
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = st->SetParams(params.data(), 1);
    return r != 0 ? r : st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
  };
  auto bOfRow1 = [&] {
    TvxAbstractStatement* q = NewStatement();
    TvxMemoryStream p, reply;
    TvxAbstractCursor* cursor = nullptr;
    int32_t b = -1;
    if (q->Prepare(TvxPrepareMode::Sql, u"SELECT B FROM T WHERE A = 1", &p) == 0 &&
        q->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) == 0 && cursor) {
      std::vector<uint8_t> record(
          static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
      cursor->SetToBegin();
      if (cursor->RecordGetNext(0, record.data()) == 0) {
        TvxVariant v;
        cursor->GetFieldAsVariant(record.data(), 0, v);
        b = static_cast<int32_t>(v.AsInt64());
      }
      cursor->Free();
    }
    q->Free();
    return b;
  };
  // Without an extender the runs change the row.
  ASSERT_EQ(run(), 0) << vxtest::PendingText();
  ASSERT_EQ(run(), 0) << vxtest::PendingText();
  EXPECT_EQ(bOfRow1(), 2);
  // One attached later hears both steps of every run, before and after.
  auto* object = dynamic_cast<TvxExtendableServerObject*>(st);
  ASSERT_NE(object, nullptr);
  std::vector<std::pair<uint8_t, bool>> heard;
  auto* watch = new StatementWatch(object, &heard);  // the statement frees it
  const std::vector<std::pair<uint8_t, bool>> oneRun = {{38, true}, {38, false}, {37, true}, {37, false}};
  ASSERT_EQ(run(), 0) << vxtest::PendingText();
  EXPECT_EQ(heard, oneRun);
  EXPECT_EQ(bOfRow1(), 3);
  // A refusal before a step answers its code; the row stays as it was.
  struct Case {
    uint8_t action;
    std::vector<std::pair<uint8_t, bool>> heard;
  } cases[] = {
      {38, {{38, true}}},
      {37, {{38, true}, {38, false}, {37, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    heard.clear();
    watch->VetoAction = c.action;
    watch->VetoBefore = true;
    watch->VetoCode = 10253;
    EXPECT_EQ(run(), 10253);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(bOfRow1(), 3);
  }
  st->Free();
}

}  // namespace

namespace {

// Runs `text` through a new statement; the reply is left in `reply`.
int32_t RunScript(TvxServerDatabase* db, const std::u16string& text, TvxMemoryStream& reply, TvxAbstractCursor*& cursor,
                  TvxServerOpenMode openMode = TvxServerOpenMode::ReadOnly) {
  TvxAbstractStatement* st = nullptr;
  EXPECT_EQ(db->StatementAlloc(st, 0), 0);
  TvxMemoryStream prep;
  int32_t r = st->Prepare(TvxPrepareMode::Sql, text, &prep);
  if (r == 0) r = st->Execute(cursor, openMode, &reply);
  st->Free();
  return r;
}

TEST_F(SqlEngine, ScriptEndToEnd) {
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(RunScript(database_,
                u"#T 0 CREATE TABLE EXTTABLES (MODUL NVARCHAR(20) DEFAULT 'X', ID INTEGER DEFAULT 0, "
                u"TABLENAME NVARCHAR(40), ENABLED BOOLEAN DEFAULT FALSE)",
                reply, cursor),
            0)
      << vxtest::PendingText();
  bool exists = false;
  ASSERT_EQ(database_->TableExists("EXTTABLES", "", exists, false), 0);
  EXPECT_TRUE(exists);
  // Two INSERTs merged into one statement; the reply counts the rows.
  reply.Clear();
  ASSERT_EQ(RunScript(database_,
                u"INSERT INTO EXTTABLES (MODUL, ID, TABLENAME) VALUES ('A', 1, 'T1'); "
                u"INSERT INTO EXTTABLES (MODUL, ID, TABLENAME) VALUES ('B', 2, 'T2'), ('C', 3, 'T3')",
                reply, cursor),
            0)
      << vxtest::PendingText();
  EXPECT_EQ(cursor, nullptr);
  reply.SetPosition(0);
  TReply r{reply};
  EXPECT_EQ(r.I32(), 0);
  r.I32();               // rows read
  EXPECT_EQ(r.I32(), 3);  // rows affected
  // A query hands back a cursor and its dictionary.
  reply.Clear();
  ASSERT_EQ(RunScript(database_, u"SELECT MODUL, ID FROM EXTTABLES WHERE ID >= 2 ORDER BY ID", reply, cursor), 0)
      << vxtest::PendingText();
  ASSERT_NE(cursor, nullptr);
  uint32_t count = 0;
  ASSERT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_GT(reply.GetPosition(), 4);  // after the dictionary
  TReply rest{reply};
  const uint8_t live = rest.U8();
  EXPECT_LE(live, 1);
  cursor->Free();
  // Defaults were applied to the columns left out.
  reply.Clear();
  cursor = nullptr;
  ASSERT_EQ(RunScript(database_, u"SELECT * FROM EXTTABLES WHERE ENABLED = FALSE", reply, cursor), 0)
      << vxtest::PendingText();
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3u);
  cursor->Free();
  // An execution error leaves only the error text in the reply.
  reply.Clear();
  cursor = nullptr;
  EXPECT_NE(RunScript(database_, u"SELECT * FROM NOSUCHTABLE", reply, cursor), 0);
  EXPECT_EQ(cursor, nullptr);
  reply.SetPosition(0);
  TReply e{reply};
  const std::string text = e.Text();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(reply.GetPosition(), reply.GetSize());
}

}  // namespace

namespace {

TEST_F(SqlEngine, CheckConstraintsRunThroughTheCheckStatement) {
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(RunScript(database_, u"CREATE TABLE C1 (A INTEGER, B NVARCHAR(10), CONSTRAINT CK CHECK (A > 0))", reply,
                      cursor),
            0)
      << vxtest::PendingText();
  EXPECT_EQ(RunScript(database_, u"INSERT INTO C1 VALUES (1, 'x')", reply, cursor), 0) << vxtest::PendingText();
  // Unknown passes: the condition is not false for a NULL.
  EXPECT_EQ(RunScript(database_, u"INSERT INTO C1 (B) VALUES ('y')", reply, cursor), 0) << vxtest::PendingText();
  EXPECT_NE(RunScript(database_, u"INSERT INTO C1 VALUES (-1, 'z')", reply, cursor), 0);
  ASSERT_EQ(RunScript(database_, u"SELECT * FROM C1", reply, cursor), 0) << vxtest::PendingText();
  ASSERT_NE(cursor, nullptr);
  uint32_t count = 0;
  ASSERT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, 2u);
  cursor->Free();
}

TEST_F(SqlEngine, ParametersReachTheScriptAndComeBack) {
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(RunScript(database_, u"CREATE TABLE P1 (A INTEGER, B INTEGER)", reply, cursor), 0)
      << vxtest::PendingText();
  TvxAbstractStatement* st = NewStatement();
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"INSERT INTO P1 VALUES (?, ?)", &prep), 0) << vxtest::PendingText();
  for (int32_t v = 1; v <= 3; ++v) {
    TvxSqlParamList params(2);
    for (auto& p : params) {
      p.ParamType = 1;
      p.DataType = vxtInt32;
      p.Value = {static_cast<uint8_t>(v), 0, 0, 0};
    }
    ASSERT_EQ(st->SetParams(params.data(), 2), 0) << vxtest::PendingText();
    EXPECT_EQ(params[0].Name, ":1");
    EXPECT_EQ(params[1].Name, ":2");
    reply.Clear();
    ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0)
        << vxtest::PendingText();  // prepared once, run again
  }
  st->Free();
  ASSERT_EQ(RunScript(database_, u"SELECT * FROM P1 WHERE A = B", reply, cursor), 0) << vxtest::PendingText();
  ASSERT_NE(cursor, nullptr);
  uint32_t count = 0;
  ASSERT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3u);
  cursor->Free();
}


// Each statement of a run reads the time it starts at, the first one
// included, and a prepared statement run again reads the time of that run:
// under a clock that moves a day at every read, the times stored by the
// statements of one script and by the runs of a prepared one all differ,
// follow each other, and none is the empty time of a context made without
// a clock read.
TEST_F(SqlEngine, EveryStatementOfARunReadsTheTimeItStartsAt) {
  struct TClock {
    double (*Saved)() = TvxStateComponent::vxNowHook;
    static double& Day() {
      static double day = 0;
      return day;
    }
    TClock() {
      Day() = 45000;
      TvxStateComponent::vxNowHook = [] { return Day() += 1; };
    }
    ~TClock() { TvxStateComponent::vxNowHook = Saved; }
  };
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(RunScript(database_, u"CREATE TABLE TS (N INTEGER, T TIMESTAMP)", reply, cursor), 0)
      << vxtest::PendingText();
  {
    TClock clock;
    ASSERT_EQ(RunScript(database_,
                        u"INSERT INTO TS VALUES (1, CURRENT_TIMESTAMP); INSERT INTO TS VALUES (2, CURRENT_TIMESTAMP)",
                        reply, cursor),
              0)
        << vxtest::PendingText();
    TvxAbstractStatement* st = NewStatement();
    TvxMemoryStream prep;
    ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"INSERT INTO TS VALUES (?, CURRENT_TIMESTAMP)", &prep), 0)
        << vxtest::PendingText();
    for (uint8_t n = 3; n <= 5; ++n) {
      TvxSqlParamList params(1);
      params[0].ParamType = 1;
      params[0].DataType = vxtInt32;
      params[0].Value = {n, 0, 0, 0};
      ASSERT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
      ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
    }
    st->Free();
  }
  ASSERT_EQ(RunScript(database_, u"SELECT N, T FROM TS ORDER BY N", reply, cursor), 0) << vxtest::PendingText();
  ASSERT_NE(cursor, nullptr);
  std::vector<uint8_t> record(static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  std::vector<double> times;
  cursor->SetToBegin();
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    TvxVariant v;
    cursor->GetFieldAsVariant(record.data(), 1, v);
    ASSERT_FALSE(v.IsNull());
    times.push_back(v.AsDouble());
  }
  cursor->Free();
  ASSERT_EQ(times.size(), 5u);
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_GT(times[i], 45000.0);
    if (i > 0) {
      EXPECT_GT(times[i], times[i - 1]);
    }
  }
}

// The rows of a cursor, fields separated by ",", rows by ";" (NULL for a null field).
std::string CursorRows(TvxAbstractCursor* cursor) {
  TvxFieldsDescriptor* fields = cursor->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  std::string rows;
  cursor->SetToBegin();
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    if (!rows.empty()) rows += ";";
    for (int32_t i = 0; i < fields->Count(); ++i) {
      TvxVariant v;
      fields->GetFieldAsVariant(record.data(), i, v);
      rows += (i > 0 ? "," : "") + (v.IsNull() ? std::string("NULL") : v.AsString());
    }
  }
  return rows;
}

// A prepared statement run a second time evaluates its sub-queries and the
// source of its INSERT anew: with the parameter given to that run and the
// rows the tables hold then, not with what its first run read. Each case
// runs on S = {1} and T = {(1,0), (2,0)}; between the runs S becomes {2}
// and the parameter goes from 1 to 2. A statement without a result cursor
// is checked by the query after it.
TEST_F(SqlEngine, APreparedStatementRunAgainReadsItsQueriesAnew) {
  const struct {
    const char16_t* Sql;
    bool Parameter;
    const char16_t* Check;  // nullptr: the rows of the second run's cursor
    const char* Rows;
  } cases[] = {
      {u"INSERT INTO T SELECT ?, A FROM S", true, u"SELECT A, B FROM T WHERE B > 0", "1,1;2,2"},
      {u"INSERT INTO T SELECT A + 10, 9 FROM S", false, u"SELECT A, B FROM T WHERE B > 0", "11,9;12,9"},
      {u"INSERT INTO T (A, B) SELECT ?, 5 FROM S UNION SELECT A, 6 FROM S", true,
       u"SELECT A, B FROM T WHERE B > 0", "1,5;1,6;2,5;2,6"},
      {u"UPDATE T SET B = B + 1 WHERE A IN (SELECT A FROM S)", false, u"SELECT A, B FROM T", "1,1;2,1"},
      {u"UPDATE T SET B = B + 1 WHERE A IN (SELECT ? FROM S)", true, u"SELECT A, B FROM T", "1,1;2,1"},
      {u"DELETE FROM T WHERE A = (SELECT A FROM S)", false, u"SELECT A, B FROM T", ""},
      {u"SELECT A FROM T WHERE A IN (SELECT A FROM S)", false, nullptr, "2"},
      {u"SELECT A FROM T WHERE EXISTS (SELECT * FROM S WHERE S.A = ?)", true, nullptr, "1;2"},
      {u"SELECT D.A FROM (SELECT A FROM S) D", false, nullptr, "2"},
      {u"SELECT A FROM S UNION SELECT A + 5 FROM S", false, nullptr, "2;7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vxWideStringToString(c.Sql));
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    MakeSAndT();
    if (HasFatalFailure()) return;
    TvxAbstractStatement* st = NewStatement();
    TvxMemoryStream prep;
    ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, c.Sql, &prep), 0) << vxtest::PendingText();
    for (uint8_t run = 1; run <= 2; ++run) {
      if (run == 2) {
        ASSERT_EQ(RunScript(database_, u"UPDATE S SET A = 2", reply, cursor), 0) << vxtest::PendingText();
      }
      if (c.Parameter) {
        TvxSqlParamList params(1);
        params[0].ParamType = 1;
        params[0].DataType = vxtInt32;
        params[0].Value = {run, 0, 0, 0};
        ASSERT_EQ(st->SetParams(params.data(), 1), 0) << vxtest::PendingText();
      }
      cursor = nullptr;
      ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
      if (cursor && (c.Check || run == 1)) {
        cursor->Free();
        cursor = nullptr;
      }
    }
    if (!c.Check) {
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(CursorRows(cursor), c.Rows);
      cursor->Free();
    }
    st->Free();
    if (c.Check) {
      ASSERT_EQ(RunScript(database_, std::u16string(c.Check) + u" ORDER BY A, B", reply, cursor), 0)
          << vxtest::PendingText();
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(CursorRows(cursor), c.Rows);
      cursor->Free();
    }
  }
}


// A prepared query run again while the cursor of its first run is still
// open: the second run's reset leaves that cursor working, and each cursor
// reads the rows of its own run.
TEST_F(SqlEngine, APreparedQueryRunAgainLeavesTheFirstRunsCursorWorking) {
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  MakeSAndT();
  if (HasFatalFailure()) return;
  for (const TvxServerOpenMode mode : {TvxServerOpenMode::ReadOnly, TvxServerOpenMode::ReadWrite}) {
    SCOPED_TRACE(mode == TvxServerOpenMode::ReadWrite ? "live" : "copied");
    ASSERT_EQ(RunScript(database_, u"UPDATE S SET A = 1", reply, cursor), 0) << vxtest::PendingText();
    TvxAbstractStatement* st = NewStatement();
    TvxMemoryStream prep;
    ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT A, B FROM T WHERE A IN (SELECT A FROM S)", &prep), 0)
        << vxtest::PendingText();
    TvxAbstractCursor* first = nullptr;
    TvxAbstractCursor* second = nullptr;
    ASSERT_EQ(st->Execute(first, mode, &reply), 0) << vxtest::PendingText();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(RunScript(database_, u"UPDATE S SET A = 2", reply, cursor), 0) << vxtest::PendingText();
    ASSERT_EQ(st->Execute(second, mode, &reply), 0) << vxtest::PendingText();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(CursorRows(second), "2,0");
    EXPECT_EQ(CursorRows(first), "1,0");
    second->Free();
    first->Free();
    st->Free();
  }
}

}  // namespace

namespace {

// What a statement from its text answers: its code, the pending message
// (positions included) and the rows of its result.
struct TTextAnswer {
  int32_t Code = 0;
  std::string Message;
  std::string Rows;
  bool operator==(const TTextAnswer&) const = default;
};

TTextAnswer AnswerOf(TvxAbstractStatement* st, int32_t r, TvxAbstractCursor* cursor) {
  TTextAnswer a;
  a.Code = r;
  if (r != 0) a.Message = vxtest::PendingText();
  if (cursor) {
    a.Rows = CursorRows(cursor);
    cursor->Free();
  }
  st->Free();
  return a;
}

// A new statement of `db` prepared from `text` and run once.
TTextAnswer RunTextOn(TvxAbstractDatabase* db, const std::string& text) {
  TvxAbstractStatement* st = nullptr;
  EXPECT_EQ(db->StatementAlloc(st, 0), 0);
  TvxMemoryStream prep, reply;
  TvxAbstractCursor* cursor = nullptr;
  EvxBaseException::StorePendingError(0, "");
  int32_t r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep);
  if (r == 0) r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
  return AnswerOf(st, r, cursor);
}

// Statements sent as text again and again with other values, each a new
// statement, against the same statements prepared once with parameters and
// against their texts parsed with no recognition kept: random shapes,
// values and spacing (so names and messages move) over a table that a
// second session changes, that gains a column (a name unknown before
// becomes known) and that is dropped and made again with its columns in
// another order, under both table options (closed when unused, kept open).
TEST_F(SqlEngine, StatementsFromTextAnswerAsPreparedOnesAndAsAFreshParse) {
  struct TShape {
    const char* Text;      // %d: a value
    const char* Prepared;  // the same with parameters, nullptr: not compared
    int32_t Values;
  };
  const TShape shapes[] = {
      {"SELECT V FROM T WHERE ID = %d", "SELECT V FROM T WHERE ID = ?", 1},
      {"SELECT ID, V FROM T WHERE ID >= %d AND ID < %d + 5 ORDER BY V, ID",
       "SELECT ID, V FROM T WHERE ID >= ? AND ID < ? + 5 ORDER BY V, ID", 2},
      {"SELECT COUNT(*), SUM(V) FROM T WHERE V > %d", "SELECT COUNT(*), SUM(V) FROM T WHERE V > ?", 1},
      {"SELECT W FROM T WHERE ID = %d", "SELECT W FROM T WHERE ID = ?", 1},  // unknown until added
      {"SELECT V / (ID - %d) FROM T WHERE ID = %d", "SELECT V / (ID - ?) FROM T WHERE ID = ?", 2},
      {"UPDATE T SET V = V + %d WHERE ID = %d", nullptr, 2},
      {"SELECT V FROM T WHERE ID = %d AND", nullptr, 1},  // refused at its end
      {"SELECT V FROM T T WHERE ID = %d", nullptr, 1},
      {"SELECT -T.V, \"ID\", T.*, (V) FROM T WHERE ID = %d", "SELECT -T.V, \"ID\", T.*, (V) FROM T WHERE ID = ?", 1},
  };
  std::mt19937 rng(4343);
  TvxAbstractSession* other = nullptr;
  TvxAbstractDatabase* otherDb = OpenInOtherSession(other);
  ASSERT_NE(otherDb, nullptr);
  auto makeTable = [&](bool idFirst) {
    std::vector<std::string> script = {"DROP TABLE IF EXISTS T",
                                       idFirst ? "CREATE TABLE T (ID INTEGER, V INTEGER)"
                                               : "CREATE TABLE T (V INTEGER, ID INTEGER)"};
    std::string values;
    for (int32_t id = 1; id <= 30; ++id)
      values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id * 7 % 11) + ")";
    script.push_back("INSERT INTO T (ID, V) VALUES " + values);
    script.push_back("CREATE UNIQUE INDEX TID ON T (ID)");
    for (const std::string& st : script) ASSERT_EQ(RunTextOn(database_, st).Code, 0) << st << " " << vxtest::PendingText();
  };
  const uint32_t options = engine_->GetOptions();
  for (int32_t round = 0; round < 6; ++round) {
    // Three rounds that close tables when unused, with the definition
    // changed by either session, then three that keep them open.
    engine_->SetOptions(round >= 3 ? options & ~vxSeo(seoCloseInactiveTables) : options);
    if (round == 0 || round == 2) makeTable(round == 0);
    if (round == 1 || round == 4) {
      ASSERT_EQ(RunTextOn(round == 1 ? otherDb : database_, "ALTER TABLE T ADD COLUMN W INTEGER").Code, 0)
          << vxtest::PendingText();
    }
    std::vector<TvxAbstractStatement*> prepared;
    for (const TShape& shape : shapes) {
      TvxAbstractStatement* st = nullptr;
      TvxMemoryStream prep;
      if (shape.Prepared) {
        ASSERT_EQ(database_->StatementAlloc(st, 0), 0);
        if (st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(shape.Prepared), &prep) != 0) {
          st->Free();
          st = nullptr;  // refused while W is unknown: compared from the text alone
        }
      }
      prepared.push_back(st);
    }
    for (int32_t step = 0; step < 60; ++step) {
      const size_t k = rng() % std::size(shapes);
      const TShape& shape = shapes[k];
      int32_t values[2] = {static_cast<int32_t>(rng() % 34) - 2, static_cast<int32_t>(rng() % 34) - 2};
      char buffer[200];
      std::snprintf(buffer, sizeof buffer, shape.Text, values[0], values[1]);
      // Spacing that moves every token after the first (the codes stay).
      std::string text;
      for (const char c : std::string(buffer)) {
        text += c;
        if (c == ' ' && rng() % 4 == 0) text += rng() % 2 ? "\n  " : "   ";
      }
      const bool there = rng() % 4 == 0;  // the other session sends it
      TvxAbstractDatabase* db = there ? otherDb : database_;
      if (shape.Prepared == nullptr) {
        // A change or a refusal: run once from the text (the kept
        // recognition, if any), the answer against the same text parsed
        // anew with the change rolled back by its opposite.
        const TTextAnswer kept = RunTextOn(db, text);
        vxSqlKeepRecognitions(false);
        std::string undo = text;
        if (k == 5) {
          char u[200];
          std::snprintf(u, sizeof u, shape.Text, -values[0], values[1]);
          undo = u;
        }
        const TTextAnswer fresh = RunTextOn(db, undo);
        vxSqlKeepRecognitions(true);
        EXPECT_EQ(kept.Code, fresh.Code) << text;
        EXPECT_EQ(kept.Message, fresh.Message) << text;
        if (k == 5) {
          EXPECT_EQ(RunTextOn(db, text).Code, 0) << text;  // the change stays
        }
        continue;
      }
      const TTextAnswer kept = RunTextOn(db, text);
      vxSqlKeepRecognitions(false);
      const TTextAnswer fresh = RunTextOn(db, text);
      vxSqlKeepRecognitions(true);
      EXPECT_EQ(kept, fresh) << text;
      // With its log kept the statement is built as written and simplified
      // pass by pass: the same code and rows (its positions move with the
      // option before it).
      const TTextAnswer logged = RunTextOn(db, "#L+ " + text);
      EXPECT_EQ(logged.Code, kept.Code) << text << " " << logged.Message;
      EXPECT_EQ(logged.Rows, kept.Rows) << text;
      if (TvxAbstractStatement* st = prepared[k]; st && !there) {
        TvxSqlParamList params(static_cast<size_t>(shape.Values));
        for (int32_t i = 0; i < shape.Values; ++i) {
          params[static_cast<size_t>(i)].ParamType = 1;
          params[static_cast<size_t>(i)].DataType = vxtInt32;
          params[static_cast<size_t>(i)].Value.resize(4);
          std::memcpy(params[static_cast<size_t>(i)].Value.data(), &values[i], 4);
        }
        ASSERT_EQ(st->SetParams(params.data(), shape.Values), 0);
        TvxMemoryStream reply;
        TvxAbstractCursor* cursor = nullptr;
        EvxBaseException::StorePendingError(0, "");
        const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
        EXPECT_EQ(r, kept.Code) << text << " " << vxtest::PendingText();
        if (cursor) {
          EXPECT_EQ(CursorRows(cursor), kept.Rows) << text;
          cursor->Free();
        }
      }
    }
    for (TvxAbstractStatement* st : prepared)
      if (st) st->Free();
  }
  engine_->SetOptions(options);
  otherDb->Free();
  other->Free();
}

TEST_F(SqlEngine, FilterStatementOnATableCursor) {
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(RunScript(database_,
                      u"CREATE TABLE F1 (ID INTEGER, NAME NVARCHAR(10)); "
                      u"INSERT INTO F1 VALUES (1, 'a'); INSERT INTO F1 VALUES (2, 'b'); "
                      u"INSERT INTO F1 VALUES (3, NULL)",
                      reply, cursor),
            0)
      << vxtest::PendingText();
  TvxAbstractCursor* table = nullptr;
  ASSERT_EQ(database_->OpenTable(table, "F1", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0)
      << vxtest::PendingText();
  auto count = [&](const std::u16string& condition) -> int32_t {
    TvxSqlFilterDescriptor filter(condition);
    TvxBaseFilterEngine* handle = nullptr;
    const int32_t r = table->FilterAdd(&filter, handle);
    if (r != 0) return -r;
    EXPECT_EQ(table->FilterActivate(handle), 0);
    std::vector<uint8_t> record(static_cast<size_t>(table->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(table->SetToBegin(), 0);
    int32_t n = 0;
    while (table->RecordGetNext(0, record.data()) == 0) ++n;
    EXPECT_EQ(table->FilterRemove(handle), 0);
    return n;
  };
  EXPECT_EQ(count(u"ID >= 2"), 2);
  EXPECT_EQ(count(u"NAME = 'a' OR ID = 3"), 2);
  EXPECT_EQ(count(u"NAME IS NULL"), 1);
  // A condition with a syntax error is refused when the filter is made; its
  // position counts the 22 characters of the statement around it.
  EXPECT_LT(count(u"ID >"), 0);
  EXPECT_NE(vxtest::PendingText().find("Syntax error at line 1 pos 27:"), std::string::npos) << vxtest::PendingText();
  table->Free();
}

}  // namespace

namespace {

TEST_F(SqlEngine, StoredProcedurePreparedByName) {
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(RunScript(database_, u"CREATE PROCEDURE TWICE(IN A INTEGER, OUT B INTEGER) SET B = A * 2", reply, cursor), 0)
      << vxtest::PendingText();
  TvxAbstractStatement* st = NewStatement();
  TvxMemoryStream prep;
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Procedure, u"TWICE", &prep), 0) << vxtest::PendingText();
  TvxSqlParamList params(2);
  params[0].ParamType = 1;
  params[0].DataType = vxtInt32;
  params[0].Value = {21, 0, 0, 0};
  params[1].ParamType = 2;
  params[1].DataType = vxtInt32;
  ASSERT_EQ(st->SetParams(params.data(), 2), 0) << vxtest::PendingText();
  ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << vxtest::PendingText();
  TvxMemoryStream out;
  ASSERT_EQ(st->GetParams(params, &out), 0) << vxtest::PendingText();
  ASSERT_EQ(params[1].Value.size(), 4u);
  EXPECT_EQ(params[1].Value[0], 42);
  EXPECT_TRUE(params[0].Value.size() == 4u);  // an input entry is left as it was
  // A name that is no procedure is refused by the type check.
  EXPECT_NE(st->Prepare(TvxPrepareMode::Procedure, u"NOSUCH", &prep), 0);
  st->Free();
}

}  // namespace
