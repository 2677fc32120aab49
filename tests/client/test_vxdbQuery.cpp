// Tests of vxdbQuery through the real SQL engine: the statement dataset
// reads the reply the engine writes (row counts, live flag, index number,
// log lines), a prepared statement's parameter failure carries the
// engine's text, the query's default order, and the statement log of a
// server engine that is stopped and started again under the client.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_test_tables.h"
#include "vxSqlEngineFixture.h"
#include "vxdbQuery.h"
#include "vxdbStartup.h"

namespace {

using clienttest::Catch;
using clienttest::TRaised;

// A client session (alias "Main" on the fixture's folder) on the server
// engine with the SQL engine attached.
class QueryThroughEngine : public vxtest::SqlEngineFixture {
 protected:
  void SetUp() override {
    vxtest::SqlEngineFixture::SetUp();
    vxClientStartup();
    session_c.reset(new TvxSession());
    session_c->SetServerEngine(engine_.get());
    session_c->SetUserName("admin");
    session_c->Open();
    session_c->AddAlias("Main", tmp_.Path());
  }
  void TearDown() override {
    session_c.reset();
    vxtest::SqlEngineFixture::TearDown();
  }
  std::unique_ptr<TvxQuery> Query(const std::string& sql) {
    auto q = std::make_unique<TvxQuery>();
    q->SetSession(session_c.get());
    q->SetAliasName("Main");
    q->SetSQL(sql);
    return q;
  }
  void Exec(const std::string& sql) { Query(sql)->ExecSQL(); }
  // Table t: ids 1..10, v = 0.
  void MakeTable() {
    Exec("CREATE TABLE t (id INTEGER, v INTEGER)");
    for (int i = 1; i <= 10; ++i) Exec("INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", 0)");
  }
  static bool Logged(const TvxQuery& q, const std::string& text) {
    for (const std::string& line : q.SqlLog())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TvxComponentPtr<TvxSession> session_c;
};

// The counts are read in the order the engine writes them: rows read, then
// rows affected; they agree with the engine's own execution log. Direct
// execution, a prepared statement and the provider statement alike.
TEST_F(QueryThroughEngine, RowCountsAreReadAsTheEngineWritesThem) {
  MakeTable();
  struct TCase {
    const char* sql;
    int32_t affected, read;
  } cases[] = {
      {"#L+ UPDATE t SET v = 1 WHERE id <= 2", 2, 10},
      {"#L+ DELETE FROM t WHERE id > 7", 3, 10},
      {"#L+ INSERT INTO t (id, v) VALUES (11, 0)", 1, 0},
  };
  for (const TCase& c : cases) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(c.sql) + (prepared ? " (prepared)" : " (direct)"));
      // The statements change the table: each runs on a fresh copy.
      Exec("DROP TABLE t");
      MakeTable();
      auto q = Query(c.sql);
      if (prepared) q->Prepare();
      q->Open();
      EXPECT_FALSE(q->GetActive());
      EXPECT_EQ(q->RowsAffected(), c.affected);
      EXPECT_EQ(q->RowsRead(), c.read);
      EXPECT_TRUE(Logged(*q, "Rows read:" + std::to_string(c.read) + " Affected:" + std::to_string(c.affected)));
    }
  }
  // The provider's statement answers the rows affected.
  Exec("DROP TABLE t");
  MakeTable();
  auto other = Query("SELECT * FROM t");
  TParams params;
  params.CreateParam(ftInteger, "A", ptInput)->SetAsInteger(4);
  params.CreateParam(ftInteger, "B", ptInput)->SetAsInteger(5);
  EXPECT_EQ(other->PSExecuteStatement("UPDATE t SET v = 2 WHERE id = ? OR id = ?", &params, nullptr), 2);
}

// With a result cursor: live flag, the index number for this client
// version, rows affected and the log lines; the log proves the reply was
// read in step.
TEST_F(QueryThroughEngine, ResultCursorRepliesAreReadInStep) {
  MakeTable();
  for (bool prepared : {false, true}) {
    for (bool live : {false, true}) {
      SCOPED_TRACE(std::string(prepared ? "prepared" : "direct") + (live ? ", live" : ""));
      auto q = Query("#L+ SELECT * FROM t WHERE id <= 3");
      q->SetRequestLive(live);
      if (prepared) q->Prepare();
      q->Open();
      ASSERT_TRUE(q->GetActive());
      int n = 0;
      for (q->First(); !q->GetEof(); q->Next()) ++n;
      EXPECT_EQ(n, 3);
      EXPECT_EQ(q->RowsRead(), 0);
      EXPECT_EQ(q->RowsAffected(), 0);
      EXPECT_TRUE(Logged(*q, "Executing SELECT"));
      EXPECT_EQ(q->GetLive(), live);
      q->Close();
    }
  }
}

// A prepared statement whose parameters the engine refuses raises the
// engine's code with its text behind the stage's message.
TEST_F(QueryThroughEngine, SetParamsFailureOfAPreparedStatementCarriesTheEngineText) {
  MakeTable();
  auto q = Query("UPDATE t SET v = 1");
  q->Prepare();
  q->Params().CreateParam(ftInteger, "X", ptInput)->SetAsInteger(1);
  const TRaised r = Catch([&] { q->ExecSQL(); });
  ASSERT_TRUE(r.Raised);
  EXPECT_EQ(r.Code, 15521);
  EXPECT_NE(r.Message.find("Query set parameters failed: \r\nError: Attempt to set parameter on non-parameterized query"),
            std::string::npos)
      << r.Message;
}

TEST_F(QueryThroughEngine, DefaultOrderFollowsTheOrderByOfTheText) {
  struct TCase {
    const char* sql;
    bool found;
    const char* fields;
    const char* desc;
  } cases[] = {
      {"SELECT * FROM t ORDER BY id", true, "id", ""},
      {"SELECT * FROM t t1 ORDER BY t1.v DESC, \"id\" ASC;", true, "v;id", "v"},
      {"SELECT * FROM t WHERE id IN (SELECT id FROM t ORDER BY v) ORDER BY\n v desc", true, "v", "v"},
      {"SELECT * FROM t WHERE n = 'ORDER BY x'", false, "", ""},
      {"SELECT * FROM t -- ORDER BY id\n", false, "", ""},
      {"SELECT * FROM t ORDER BY 1", false, "", ""},
      {"SELECT * FROM t ORDER BY id + 1", false, "", ""},
      {"SELECT * FROM t", false, "", ""},
  };
  for (const TCase& c : cases) {
    auto q = Query(c.sql);
    const std::unique_ptr<TIndexDef> def = q->PSGetDefaultOrder();
    ASSERT_EQ(def != nullptr, c.found) << c.sql;
    if (!def) continue;
    EXPECT_EQ(def->Fields, c.fields) << c.sql;
    EXPECT_EQ(def->DescFields, c.desc) << c.sql;
  }
}

// With statement logging on, the server engine stopped and started again
// under the client: the log opens a new session instead of reaching the one
// the stop freed.
TEST_F(QueryThroughEngine, StatementLogOutlivesAServerEngineRestart) {
  sql_->StmtLogging = true;
  sql_->StmtLogPathName = tmp_.Path();
  MakeTable();
  engine_->Close();
  EXPECT_FALSE(session_c->scGetActive());
  engine_->Open();
  session_c->Open();
  Exec("UPDATE t SET v = 3 WHERE id = 1");
  sql_->seReleaseLog();
  sql_->StmtLogging = false;
  auto q = Query("SELECT * FROM QueryLog");
  q->Open();
  EXPECT_EQ(q->GetRecordCount(), 12);  // CREATE, 10 INSERTs, UPDATE
}

// "ParamData": Params written as a collection and read back equal (every
// value kind a parameter holds, no value and null alike); stored only when
// they differ from the ancestor's or, without one, when there are any; a
// damaged value leaves Params as they were.
TEST(QueryParamData, RoundTripAndStoredRule) {
  vxClientStartup();
  TvxQuery a, b, ancestor;
  EXPECT_FALSE(a.sdsParamDataStored(nullptr));
  a.Params().CreateParam(ftInteger, "I", ptInput)->SetAsInteger(-7);
  a.Params().CreateParam(ftString, "S", ptInputOutput)->SetAsString("text");
  a.Params().CreateParam(ftWideString, "W", ptInput)->SetAsWideString(u"wide \u00E9");
  a.Params().CreateParam(ftFloat, "F", ptInput)->SetAsFloat(2.5);
  a.Params().CreateParam(ftBoolean, "B", ptInput)->SetAsBoolean(true);
  a.Params().CreateParam(ftLargeint, "L", ptInput)->SetAsLargeInt(int64_t{1} << 40);
  a.Params().CreateParam(ftBlob, "X", ptInput)->SetAsBlob({1, 0, 255});
  a.Params().CreateParam(ftCurrency, "C", ptInput)->SetAsCurrency(12345);
  a.Params().CreateParam(ftDateTime, "D", ptInput)->SetAsDateTime(45000.5);
  a.Params().CreateParam(ftInteger, "N", ptOutput);
  a.Params().CreateParam(ftInteger, "Z", ptResult)->Clear();
  EXPECT_TRUE(a.sdsParamDataStored(nullptr));
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    a.sdsWriteParamData(w);
  }
  s.SetPosition(0);
  {
    TvxReader r(&s);
    b.sdsReadParamData(r);
  }
  EXPECT_TRUE(b.Params().IsEqual(a.Params()));
  ASSERT_EQ(b.Params().Count(), 11);
  EXPECT_TRUE(b.Params().ParamByName("N")->GetValue().IsNull());
  EXPECT_TRUE(b.Params().ParamByName("Z")->GetValue().IsNull());
  EXPECT_EQ(b.Params().ParamByName("X")->GetValue().RawBytes(), (std::vector<uint8_t>{1, 0, 255}));
  EXPECT_EQ(b.Params().ParamByName("W")->GetValue().AsOleStr(), u"wide \u00E9");
  // Stored against an ancestor only when different.
  ancestor.Params().Assign(a.Params());
  EXPECT_FALSE(a.sdsParamDataStored(&ancestor));
  ancestor.Params().ParamByName("I")->SetAsInteger(8);
  EXPECT_TRUE(a.sdsParamDataStored(&ancestor));
  // Every cut of the stream is refused and leaves Params as they were.
  const std::vector<uint8_t> whole(s.GetMemory(), s.GetMemory() + s.GetSize());
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    TvxQuery c;
    c.Params().CreateParam(ftInteger, "Kept", ptInput)->SetAsInteger(1);
    TvxMemoryStream part;
    if (cut) part.Write(whole.data(), static_cast<int32_t>(cut));
    part.SetPosition(0);
    const TRaised r = Catch([&] {
      TvxReader reader(&part);
      c.sdsReadParamData(reader);
    });
    EXPECT_EQ(r.Code, 15498) << cut;
    ASSERT_EQ(c.Params().Count(), 1) << cut;
    EXPECT_EQ(c.Params().Items(0)->Name, "Kept");
  }
  // An unknown property is refused.
  TvxMemoryStream odd;
  {
    TvxWriter w(&odd);
    w.WriteValue(vaCollection);
    w.WriteListBegin();
    w.WriteString("Precision");
    w.WriteInteger(3);
    w.WriteListEnd();
    w.WriteListEnd();
  }
  odd.SetPosition(0);
  TvxReader reader(&odd);
  EXPECT_EQ(Catch([&] { b.sdsReadParamData(reader); }).Code, 15498);
  EXPECT_EQ(b.Params().Count(), 11);
}

// Parameters of the framework types the field converters do not map go out
// as the mapped type of their kind: a time stamp as a date-time (it went out
// as a 32-bit integer), wide memo text into an NCLOB (a conversion error),
// and the other kinds alike. Each value is stored and read back equal, by a
// direct and a prepared statement.
TEST_F(QueryThroughEngine, ParametersOfEveryKindAreStoredAsTheirValues) {
  struct TCase {
    TFieldType type;
    const char* column;
    TvxVariant value;
    std::function<bool(const TvxVariant&)> same;
  } cases[] = {
      {ftTimeStamp, "TIMESTAMP", TvxVariant::Date(45000.5),
       [](const TvxVariant& v) { return v.AsDateTime() == 45000.5; }},
      {ftOraTimeStamp, "TIMESTAMP", TvxVariant::Date(45001.25),
       [](const TvxVariant& v) { return v.AsDateTime() == 45001.25; }},
      {ftWideMemo, "NCLOB", TvxVariant(std::u16string(u"wide memo \u00E9\u4E2D")),
       [](const TvxVariant& v) { return v.AsOleStr() == u"wide memo \u00E9\u4E2D"; }},
      {ftFixedWideChar, "NVARCHAR(20)", TvxVariant(std::u16string(u"fixed \u00E9")),
       [](const TvxVariant& v) { return v.AsOleStr() == u"fixed \u00E9"; }},
      {ftFMTBcd, "DECIMAL(10,2)", TvxVariant(12.5), [](const TvxVariant& v) { return v.AsDouble() == 12.5; }},
      {ftVarBytes, "BYTEARRAY(4)", TvxVariant::ByteArray({1, 0, 255}, 0),
       [](const TvxVariant& v) { return v.RawBytes().size() >= 3 && v.RawBytes()[0] == 1 && v.RawBytes()[2] == 255; }},
      {ftOraBlob, "BLOB", TvxVariant::ByteArray({7, 0, 9}, 0),
       [](const TvxVariant& v) { return v.RawBytes() == std::vector<uint8_t>{7, 0, 9}; }},
      {ftOraClob, "CLOB", TvxVariant::AnsiString("clob text"),
       [](const TvxVariant& v) { return v.AsString() == "clob text"; }},
  };
  int n = 0;
  for (const TCase& c : cases) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(vxdfFieldTypeName(c.type)) + (prepared ? " (prepared)" : " (direct)"));
      const std::string table = "p" + std::to_string(++n);
      Exec("CREATE TABLE " + table + " (id INTEGER, c " + c.column + ")");
      auto ins = Query("INSERT INTO " + table + " (id, c) VALUES (1, :c)");
      if (prepared) ins->Prepare();
      TParam* p = ins->Params().ParamByName("c");
      ASSERT_NE(p, nullptr);
      p->DataType = c.type;
      p->SetValue(c.value);
      const TRaised r = Catch([&] { ins->ExecSQL(); });
      if (r.Raised) {
        ADD_FAILURE() << r.Message;
        continue;
      }
      auto sel = Query("SELECT c FROM " + table);
      sel->Open();
      ASSERT_FALSE(sel->GetEof());
      EXPECT_TRUE(c.same(sel->FieldByName("c")->GetAsVariant()));
    }
  }
}

// A query of a second session whose session is freed while a BLOB stream
// of its result is open: the query ends closed before its result cursor
// and statement go, the stream answers 9990 to every call, and every later
// call of the query answers an error (direct, prepared, live).
TEST_F(QueryThroughEngine, AQueryWhoseSessionIsFreedWithAStreamOpenEndsClosed) {
  Exec("CREATE TABLE d (id INTEGER, m CLOB)");
  Exec("INSERT INTO d VALUES (1, 'alpha')");
  for (bool prepared : {false, true}) {
    for (bool live : {false, true}) {
      SCOPED_TRACE(std::string(prepared ? "prepared" : "direct") + (live ? ", live" : ""));
      TvxComponentPtr<TvxSession> second(new TvxSession());
      second->SetServerEngine(engine_.get());
      second->SetUserName("admin");
      second->Open();
      auto q = std::make_unique<TvxQuery>();
      q->SetSession(second.get());
      q->SetAliasName("Main");
      q->SetSQL("SELECT id, m FROM d");
      q->SetRequestLive(live);
      if (prepared) q->Prepare();
      q->Open();
      TvxStream* s = q->CreateBlobStream(q->FieldByName("m"), bmRead);
      char b[5];
      ASSERT_EQ(s->Read(b, 5), 5);
      EXPECT_EQ(std::string(b, 5), "alpha");
      second.reset();
      EXPECT_FALSE(q->GetActive());
      EXPECT_FALSE(q->Prepared());
      EXPECT_EQ(Catch([&] { s->Read(b, 5); }).Code, vxec::InvalidHandle);
      EXPECT_EQ(Catch([&] { s->Seek(0, vxsoFromEnd); }).Code, vxec::InvalidHandle);
      delete s;
      for (const auto& call : std::vector<std::function<void()>>{
               [&] { q->First(); }, [&] { q->Next(); }, [&] { q->Edit(); }, [&] { q->GetRecordCount(); },
               [&] { q->Refresh(); }, [&] { q->Open(); }, [&] { q->ExecSQL(); }, [&] { q->Prepare(); }}) {
        EXPECT_TRUE(Catch(call).Raised);
        EXPECT_FALSE(q->GetActive());
      }
    }
  }
  auto check = Query("SELECT m FROM d");
  check->Open();
  EXPECT_EQ(check->FieldByName("m")->GetAsString(), "alpha");
}

}  // namespace
