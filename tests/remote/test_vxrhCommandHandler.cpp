// The command handler of the server program (vxrhCommandHandler and its
// message families): a remote engine over each transport against the real
// handler on a local server engine with the SQL engine, and the handle
// table of its sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vxRemoteEngineFixture.h"
#include "vxllBytes.h"
#include "vxllMemory.h"
#include "vxllMemoryManager.h"
#include "vxreRemoteServerEngine.h"
#include "vxreRemoteDatabase.h"
#include "vxreRemoteCursor.h"
#include "vxsdDataDictionary.h"
#include "vxsdTableMapperDescriptor.h"

namespace {

using namespace vxtest;

// The real handler's fixture with what these tests add: sessions of named
// users, the database on the test's folder, rows counted by a local
// session, alias changes counted.
class CommandHandler : public ServedRemoteEngine {
 protected:
  TvxBaseCommandHandler* MakeHandler() override {
    ServedRemoteEngine::MakeHandler();
    served_->OnAliasesChanged = [this] { ++aliasChanges_; };
    return served_;
  }
  TvxAbstractSession* Open(const std::string& user = "alice") {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine_->SessionOpen(s, user, "", "test", vxtest::kFarTimeout), 0);
    return s;
  }
  TvxAbstractDatabase* OpenDatabase(TvxAbstractSession* s) {
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(
        s->DatabaseOpen(db, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout), 0);
    return db;
  }
  // "Parts" made in the database and opened for writing (nullptr after a failure).
  TvxAbstractCursor* NewParts(TvxAbstractDatabase* db) {
    TvxAbstractCursor* c = nullptr;
    if (!db) return nullptr;
    EXPECT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary().get(), 0, false), 0);
    EXPECT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
    return c;
  }
  // `table` opened for reading by a new local session `s` of the server
  // engine (nullptr when it cannot be opened); the caller frees `s`.
  TvxAbstractCursor* LocalTable(const std::string& table, TvxAbstractSession*& s) {
    s = nullptr;
    EXPECT_EQ(local_->SessionOpen(s, "check", "", "test", vxtest::kFarTimeout), 0);
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(s->DatabaseOpen(db, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
              0);
    TvxAbstractCursor* c = nullptr;
    const int32_t r = db->OpenTable(c, table, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false);
    return r == 0 ? c : nullptr;
  }
  // Rows of `table` counted by a local session of the server engine.
  int32_t LocalCount(const std::string& table) {
    TvxAbstractSession* s = nullptr;
    uint32_t count = 0;
    if (TvxAbstractCursor* c = LocalTable(table, s)) {
      EXPECT_EQ(c->GetRecordCount(count), 0);
    }
    s->Free();
    return static_cast<int32_t>(count);
  }

  std::atomic<int> aliasChanges_{0};
};

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST_P(CommandHandler, SessionsAndAliases) {
  TvxAbstractSession* s = Open();
  ASSERT_EQ(s->AliasAdd("Main", dir_), 0);
  EXPECT_EQ(s->AliasAdd("Main", dir_), 10009);  // the engine's own code
  EXPECT_EQ(aliasChanges_.load(), 1);
  std::string path;
  ASSERT_EQ(s->AliasGetPath("Main", path), 0);
  EXPECT_EQ(path, dir_);
  EXPECT_EQ(s->AliasGetPath("Nowhere", path), 10014);
  TvxAliasList list;
  ASSERT_EQ(s->GetAliasNames(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Alias, "Main");
  ASSERT_EQ(s->AliasModify("Main", "Other", ""), 0);
  ASSERT_EQ(s->AliasDelete("Other"), 0);
  EXPECT_EQ(aliasChanges_.load(), 3);
  // Options of the session live on the server.
  ASSERT_EQ(s->OptionSet("Colour", "blue"), 0);
  std::string value;
  ASSERT_EQ(s->OptionGetOwn("Colour", value), 0);
  EXPECT_EQ(value, "blue");
  EXPECT_EQ(served_->schSessionCount(), 1);
  s->Free();  // the session's end travels without an answer
  EXPECT_TRUE(SessionsEnd());
}

TEST_P(CommandHandler, TablesCursorsAndSql) {
  TvxAbstractSession* s = Open();
  TvxAbstractDatabase* db = OpenDatabase(s);
  TvxAbstractCursor* c = NewParts(db);
  ASSERT_TRUE(c);
  for (int32_t id = 1; id <= 5; ++id) ASSERT_EQ(c->RecordInsert(0, PartRow(c, id, "p" + std::to_string(id)).data()), 0);
  uint32_t count = 0;
  ASSERT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 5u);
  // Options and time-outs of every object kind live on the server.
  ASSERT_EQ(db->OptionSet("Colour", "red"), 0);
  std::string value;
  ASSERT_EQ(c->OptionGet("Colour", value), 0);  // inherited from the database
  EXPECT_EQ(value, "red");
  EXPECT_EQ(c->OptionGetOwn("Colour", value), 8712);
  ASSERT_EQ(c->OptionSet("Colour", "blue"), 0);
  vxos::TStringList own;
  ASSERT_EQ(c->OptionListOwn(own), 0);
  EXPECT_GE(own.IndexOf("Colour=blue"), 0);
  ASSERT_EQ(c->OptionDelete("Colour"), 0);
  const int32_t sent = static_cast<int32_t>(server_->btGetRequestCount());
  c->SetTimeout(9000);
  db->SetTimeout(9000);
  EXPECT_EQ(static_cast<int32_t>(server_->btGetRequestCount()), sent + 2);
  c->Free();
  // SQL through the real engine, with a result set read by the client.
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, vxtest::kFarTimeout), 0);
  TvxMemoryStream reply(0);
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT ID, Name FROM Parts WHERE ID > 2 ORDER BY ID", &reply), 0);
  TvxAbstractCursor* result = nullptr;
  ASSERT_EQ(st->Execute(result, TvxServerOpenMode::ReadOnly, &reply), 0);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3u);
  result->Free();
  st->Free();
  EXPECT_EQ(LocalCount("Parts"), 5);
  db->Free();
  s->Free();
}

TEST_P(CommandHandler, LostClientRollsBackItsTransaction) {
  TvxAbstractSession* s = Open();
  TvxAbstractDatabase* db = OpenDatabase(s);
  TvxAbstractCursor* c = NewParts(db);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->RecordInsert(0, PartRow(c, 1, "kept").data()), 0);
  ASSERT_EQ(db->StartTransaction(false, false), 0);
  ASSERT_EQ(c->RecordInsert(0, PartRow(c, 2, "lost").data()), 0);
  // The client goes without ending its session: the server rolls back.
  client_->Close();
  EXPECT_TRUE(SessionsEnd());
  EXPECT_EQ(LocalCount("Parts"), 1);
  EXPECT_EQ(local_->GetSessionCount(), 0);
  engine_.reset();  // the client objects go without a server to answer them
}

// Polls a task until it has finished; its last status.
TvxTaskStatus Finish(TvxAbstractTaskInfo* task) {
  TvxTaskStatus status;
  bool finished = false;
  vxtest::WaitUntil(
      [&] {
        EXPECT_EQ(task->GetStatus(finished, status), 0);
        return finished;
      },
      vxtest::kFarWait, std::chrono::milliseconds(5));
  EXPECT_TRUE(finished);
  task->Free();
  return status;
}

// The rows of a cursor from the start, ID and Name.
std::vector<std::pair<int32_t, std::string>> Rows(TvxAbstractCursor* c) {
  std::vector<std::pair<int32_t, std::string>> out;
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> row(static_cast<std::size_t>(f->GetRecordLength()));
  EXPECT_EQ(c->SetToBegin(), 0);
  while (c->RecordGetNext(0, row.data()) == 0) {
    TvxVariant id, name;
    f->GetFieldAsVariant(row.data(), 0, id);
    f->GetFieldAsVariant(row.data(), 1, name);
    out.emplace_back(id.IsNull() ? -1 : static_cast<int32_t>(id.AsInt64()), name.IsNull() ? "" : name.AsString());
  }
  return out;
}

TEST_P(CommandHandler, TableManagementAndTasks) {
  TvxAbstractSession* s = Open();
  TvxAbstractDatabase* db = OpenDatabase(s);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary(false).get(), 0, false), 0);
  EXPECT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary(false).get(), 0, false), 13060);  // the engine's code
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  for (int32_t id = 1; id <= 10; ++id) ASSERT_EQ(c->RecordInsert(0, PartRow(c, id, "n" + std::to_string(20 - id)).data()), 0);
  c->Free();
  vxos::TStringList changed;
  EXPECT_EQ(db->GetChangedTables(changed), 0);
  // An index added and dropped through the wire (its descriptor travels with class names).
  {
    auto d = PartsDictionary();
    TvxIndexDescriptor* byName = d->GetIndicesDescriptor()->GetIndex(d->GetIndicesDescriptor()->GetIndexFromName("ByName"));
    ASSERT_EQ(db->AddIndex("Parts", "", byName, false), 0);
    EXPECT_EQ(db->AddIndex("Parts", "", byName, false), 10027);
  }
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
  EXPECT_EQ(Rows(c).front().first, 10);  // "n10" first
  c->Free();
  // Tasks run on the server; their status comes back.
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->RebuildIndex("Parts", "", "ByName", -1, task), 0);
  EXPECT_EQ(Finish(task).Result, 0);
  EXPECT_EQ(db->DropIndex("Parts", "", "ByName", -1), 0);
  ASSERT_EQ(db->PackTable("Parts", "", task), 0);
  EXPECT_EQ(Finish(task).Result, 0);
  ASSERT_EQ(db->RecoverTable("Parts", "", task), 0);
  EXPECT_EQ(Finish(task).Result, 0);
  // A restructure adds a column; the rows keep their values.
  {
    auto from = PartsDictionary(false);
    auto to = PartsDictionary(false);
    to->GetFieldsDescriptor()->AddField("Extra", "", vxtInt32, 0, 0, false);
    TvxTableMapperDescriptor mapper;
    mapper.MapAllTablesAndFieldsByName(from.get(), to.get(), dlaBestFit);
    ASSERT_EQ(db->RestructureTable("Parts", "", to.get(), &mapper, task), 0);
    EXPECT_EQ(Finish(task).Result, 0);
    TvxDataDictionary back;
    ASSERT_EQ(db->GetDataDictionary("Parts", "", &back), 0);
    EXPECT_EQ(back.GetFieldsDescriptor()->Count(), 3);
  }
  // Copy into a second database of the same session.
  const std::string other = dir_ + "/copy";
  std::filesystem::create_directories(other);
  TvxAbstractDatabase* db2 = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db2, "Path", other, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  ASSERT_EQ(db->CopyTable("Parts", "", db2, task), 0);
  EXPECT_EQ(Finish(task).Result, 0);
  ASSERT_EQ(db2->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  EXPECT_EQ(Rows(c).size(), 10u);
  c->Free();
  db2->Free();
  // Rename, password, empty, delete.
  ASSERT_EQ(db->RenameTable("Parts", "Stock", ""), 0);
  bool exists = true;
  EXPECT_EQ(db->TableExists("Parts", "", exists, false), 0);
  EXPECT_FALSE(exists);
  ASSERT_EQ(db->EmptyTable("Stock", ""), 0);
  ASSERT_EQ(db->OpenTable(c, "Stock", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  EXPECT_TRUE(Rows(c).empty());
  c->Free();
  uint32_t autoInc = 99;
  EXPECT_EQ(db->GetAutoIncValue("Stock", "", autoInc), 0);
  ASSERT_EQ(db->DeleteTable("Stock", ""), 0);
  vxos::TStringList names;
  ASSERT_EQ(db->GetTableNames(names), 0);
  EXPECT_LT(names.IndexOf("Stock"), 0);
  // A table with a password: a wrong one gets the engine's code.
  ASSERT_EQ(db->CreateTable(false, "Locked", "secret", PartsDictionary().get(), 0, false), 0);
  EXPECT_EQ(db->OpenTable(c, "Locked", "wrong", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
            10015);
  ASSERT_EQ(db->ChangeTablePassword("Locked", "secret", "other"), 0);
  EXPECT_EQ(db->OpenTable(c, "Locked", "secret", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
            10015);
  ASSERT_EQ(db->OpenTable(c, "Locked", "other", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  c->Free();
  db->Free();
  s->Free();
}

TEST_P(CommandHandler, StatementsThroughTheSqlEngine) {
  TvxAbstractSession* s = Open();
  TvxAbstractDatabase* db = OpenDatabase(s);
  ASSERT_TRUE(db);
  TvxMemoryStream reply(0);
  TvxAbstractCursor* cursor = nullptr;
  TvxSqlParamList none;
  uint8_t stage = 0;
  TvxMemoryStream prepared(0), set(0), outputs(0);
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"CREATE TABLE T (A INTEGER, B VARCHAR(10))", &prepared, none,
                           &set, cursor, TvxServerOpenMode::ReadOnly, &reply, nullptr, stage),
            0);
  EXPECT_EQ(cursor, nullptr);
  // A prepared insert run with parameters three times.
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, vxtest::kFarTimeout), 0);
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"INSERT INTO T VALUES (?, ?)", &reply), 0);
  for (int32_t v = 1; v <= 3; ++v) {
    TvxSqlParamList params(2);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value = {static_cast<uint8_t>(v), 0, 0, 0};
    params[1].ParamType = 1;
    params[1].DataType = vxtNullString;
    params[1].Value = {'r', static_cast<uint8_t>('0' + v), 0};
    ASSERT_EQ(st->SetParams(params.data(), 2), 0);
    ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0);
    EXPECT_EQ(cursor, nullptr);
  }
  // A copied result refuses changes; a live one changes the table.
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT A, B FROM T WHERE A >= 2", &reply), 0);
  ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(Rows(cursor).size(), 2u);
  std::vector<uint8_t> row(static_cast<std::size_t>(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, row.data()), 0);
  EXPECT_NE(cursor->RecordModify(row.data(), true), 0);
  cursor->Free();
  ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT * FROM T WHERE A = 3", &reply), 0);
  ASSERT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadWrite, &reply), 0);
  ASSERT_TRUE(cursor);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(1, row.data()), 0);
  TvxFieldsDescriptor* f = cursor->GetTableDescriptor()->GetFieldsDescriptor();
  f->SetRecordFieldAsVariant(row.data(), 1, TvxVariant::AnsiString("live"));
  ASSERT_EQ(cursor->RecordModify(row.data(), true), 0);
  cursor->Free();
  st->Free();
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"SELECT B FROM T WHERE A = 3", &prepared, none, &set, cursor,
                           TvxServerOpenMode::ReadOnly, &reply, nullptr, stage),
            0);
  ASSERT_TRUE(cursor);
  std::vector<uint8_t> b(static_cast<std::size_t>(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, b.data()), 0);
  TvxVariant value;
  cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetFieldAsVariant(b.data(), 0, value);
  EXPECT_EQ(value.AsString(), "live");
  cursor->Free();
  // A stored procedure's output parameter comes back.
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"CREATE PROCEDURE TWICE(IN A INTEGER, OUT B INTEGER) SET B = A * 2",
                           &prepared, none, &set, cursor, TvxServerOpenMode::ReadOnly, &reply, nullptr, stage),
            0);
  TvxSqlParamList params(2);
  params[0].ParamType = 1;
  params[0].DataType = vxtInt32;
  params[0].Value = {21, 0, 0, 0};
  params[1].ParamType = 2;
  params[1].DataType = vxtInt32;
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Procedure, u"TWICE", &prepared, params, &set, cursor,
                           TvxServerOpenMode::ReadOnly, &reply, &outputs, stage),
            0);
  ASSERT_EQ(params[1].Value.size(), 4u);
  EXPECT_EQ(params[1].Value[0], 42);
  // A statement that fails to prepare stops at stage 1 with the engine's code and text.
  const int32_t code = db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"SELEKT nothing", &prepared, none, &set, cursor,
                                      TvxServerOpenMode::ReadOnly, &reply, nullptr, stage);
  EXPECT_NE(code, 0);
  EXPECT_EQ(stage, 1);
  EXPECT_GT(prepared.GetSize(), 0);
  EXPECT_EQ(cursor, nullptr);
  db->Free();
  s->Free();
}

// Raw requests through a session's request path: what the handler answers
// to handles and payloads no well-behaved client sends.
int32_t Raw(TvxAbstractSession* s, int32_t id, const std::vector<uint8_t>& payload) {
  auto* rs = static_cast<TvxRemoteSession*>(s);
  TvxMemoryStream reply(0);
  return rs->ProcessRequest(nullptr, 0, id, 5000, payload.data(), static_cast<int32_t>(payload.size()), &reply,
                            nullptr, 1);
}

std::vector<uint8_t> U32(uint32_t v, std::size_t size = 4) {
  std::vector<uint8_t> b(size, 0);
  vxll::PutU32(b.data(), v);
  return b;
}

TEST_P(CommandHandler, HandlesBelongToTheirSession) {
  TvxAbstractSession* a = Open("alice");
  TvxAbstractSession* b = Open("bob");
  TvxAbstractDatabase* db = OpenDatabase(a);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary().get(), 0, false), 0);
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
  const uint32_t dbId = static_cast<TvxRemoteDatabase*>(db)->GetServerID();
  const uint32_t cursorId = static_cast<TvxRemoteCursor*>(c)->GetServerID();
  const uint32_t tcId = static_cast<TvxRemoteTransContext*>(db->GetTransContext())->GetServerID();
  // Alice's handles mean nothing in Bob's session.
  EXPECT_EQ(Raw(b, 0x252, U32(dbId)), 9990);
  EXPECT_EQ(Raw(b, 0x301, U32(cursorId)), 9990);
  EXPECT_EQ(Raw(b, 0x2FF, U32(dbId)), 9990);
  // A handle of another kind, or one never handed out.
  EXPECT_EQ(Raw(a, 0x301, U32(dbId)), 9990);
  EXPECT_EQ(Raw(a, 0x252, U32(cursorId)), 9990);
  EXPECT_EQ(Raw(a, 0x252, U32(0xABCDEF)), 9990);
  // The context the server made for the database goes only with it.
  EXPECT_EQ(Raw(a, 0x9FF, U32(tcId)), 9990);
  EXPECT_EQ(Raw(a, 0x906, U32(tcId)), 10257);  // still there: no transaction open
  // Records cut short, and messages nobody answers.
  EXPECT_EQ(Raw(a, 0x101, std::vector<uint8_t>(100)), 9986);
  EXPECT_EQ(Raw(a, 0x321, U32(cursorId, 6)), 9986);
  EXPECT_EQ(Raw(a, 0x376, U32(cursorId, 20)), 9986);
  EXPECT_EQ(Raw(a, 0x6123, {}), 12289);
  EXPECT_NE(Raw(a, 0x232, {1, 2, 3}), 0);  // a damaged stream
  // The database freed on the server takes its cursor and its context:
  // their handles are gone.
  const int32_t cursors = local_->GetCursorCount();
  EXPECT_EQ(Raw(a, 0x2FF, U32(dbId)), 0);
  EXPECT_EQ(local_->GetCursorCount(), cursors - 1);
  EXPECT_EQ(Raw(a, 0x301, U32(cursorId)), 9990);
  EXPECT_EQ(Raw(a, 0x906, U32(tcId)), 9990);
  db->Free();  // with its cursor; their free messages answer 9990 now, which the client ignores
  a->Free();
  b->Free();
  EXPECT_TRUE(SessionsEnd());
  // The engine's session goes just after the handler's entry for it.
  vxtest::WaitUntil([&] { return local_->GetSessionCount() == 0; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  EXPECT_EQ(local_->GetSessionCount(), 0);
}

TEST_P(CommandHandler, LogOnRefusedWithTheEnginesCode) {
  local_->Close();
  local_->SetOptions(local_->GetOptions() | vxSeo(seoIsSecure));
  local_->Open();
  TvxAbstractSession* s = nullptr;
  EXPECT_EQ(engine_->SessionOpen(s, "alice", "wrong", "test", vxtest::kFarTimeout), 10036);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(served_->schSessionCount(), 0);
}

// Clients at once, each with its own session and transport: SQL inserts
// and updates in transactions and cursor reads on one shared table; every
// committed row is there once, every update counted.
TEST_P(CommandHandler, ConcurrentClientsOnOneTable) {
  {
    TvxAbstractSession* s = Open();
    TvxAbstractDatabase* db = OpenDatabase(s);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary().get(), 0, false), 0);
    db->Free();
    s->Free();
  }
  constexpr int kClients = 6, kRows = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      TvxComponentPtr<TvxBasePooledTransport> transport(MakeTransport(GetParam(), false, "Main", port_));
      TvxComponentPtr<TvxRemoteServerEngine> engine(new TvxRemoteServerEngine());
      engine->SetTransport(transport.get());
      engine->Open();
      TvxAbstractSession* s = nullptr;
      if (engine->SessionOpen(s, "client" + std::to_string(t), "", "test", vxtest::kFarTimeout) != 0) {
        ++failures;
        return;
      }
      TvxAbstractDatabase* db = nullptr;
      s->DatabaseOpen(db, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout);
      TvxAbstractStatement* st = nullptr;
      TvxAbstractCursor* c = nullptr;
      if (!db || db->StatementAlloc(st, vxtest::kFarTimeout) != 0 ||
          db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false) != 0) {
        ++failures;
        s->Free();
        return;
      }
      TvxMemoryStream reply(0);
      TvxAbstractCursor* none = nullptr;
      for (int i = 0; i < kRows; ++i) {
        const int id = t * 1000 + i;
        const std::u16string insert = u"INSERT INTO Parts VALUES (" + Wide(std::to_string(id)) + u", 'new')";
        const std::u16string update =
            u"UPDATE Parts SET Name = 'done' WHERE ID = " + Wide(std::to_string(id));
        bool ok = db->StartTransaction(false, false) == 0 &&
                  st->Prepare(TvxPrepareMode::Sql, insert, &reply) == 0 &&
                  st->Execute(none, TvxServerOpenMode::ReadOnly, &reply) == 0 &&
                  st->Prepare(TvxPrepareMode::Sql, update, &reply) == 0 &&
                  st->Execute(none, TvxServerOpenMode::ReadOnly, &reply) == 0 && db->Commit() == 0;
        if (!ok) {
          ++failures;
          db->Rollback();
        }
        uint32_t count = 0;
        if (c->GetRecordCount(count) != 0) ++failures;
      }
      st->Free();
      c->Free();
      db->Free();
      s->Free();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  TvxAbstractSession* s = Open();
  TvxAbstractDatabase* db = OpenDatabase(s);
  TvxAbstractCursor* result = nullptr;
  TvxMemoryStream prepared(0), set(0), reply(0);
  TvxSqlParamList none;
  uint8_t stage = 0;
  ASSERT_EQ(db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, u"SELECT * FROM Parts WHERE Name = 'done'", &prepared, none,
                           &set, result, TvxServerOpenMode::ReadOnly, &reply, nullptr, stage),
            0);
  ASSERT_TRUE(result);
  uint32_t done = 0;
  ASSERT_EQ(result->GetRecordCount(done), 0);
  EXPECT_EQ(done, static_cast<uint32_t>(kClients * kRows));
  result->Free();
  db->Free();
  s->Free();
  EXPECT_EQ(LocalCount("Parts"), kClients * kRows);
}

// A server plug-in answering one message of its own (437 here: an alias
// name, answered with a 32-bit 0 when the name is "Main").
class TAliasPlugin : public TvxBasePluginCommandHandler {
 public:
  std::atomic<int> Requests{0};
  std::mutex Lock;
  std::vector<std::string> Heard;
  void bpchAddSession(TvxBaseTransport*, TvxSessionID, int32_t) override {
    std::lock_guard<std::mutex> g(Lock);
    Heard.push_back("add");
  }
  void bpchRemoveSession(TvxBaseTransport*, TvxSessionID) override {
    std::lock_guard<std::mutex> g(Lock);
    Heard.push_back("remove");
  }
  void bpchProcessRequest(TvxRequestContext& context, bool& handled) override {
    if (context.MessageID != 437) return;
    handled = true;
    ++Requests;
    const auto* p = static_cast<const uint8_t*>(context.Data);
    const bool main = context.Length >= 1 && context.Length >= 1 + p[0] &&
                      std::string(reinterpret_cast<const char*>(p + 1), p[0]) == "Main";
    uint8_t answer[4];
    vxll::PutU32(answer, main ? 0 : 1);
    vxGetThreadTransport()->btSendReply(context.MessageID, 0, answer, 4);
  }
};

// A plug-in linked to the server's handler is reached by a client's
// plug-in messages, hears of the sessions, and leaves the handler's own
// messages alone.
TEST_P(CommandHandler, PluginAnswersItsOwnMessages) {
  TvxComponentPtr<TAliasPlugin> plugin(new TAliasPlugin());
  served_->vxcLinkDependent(plugin.get());
  plugin->Open();
  TvxAbstractSession* s = Open();
  {
    auto* requests = static_cast<TvxRemoteSession*>(s);  // what a client plug-in engine sends through
    for (const char* alias : {"Main", "Other"}) {
      uint8_t request[256] = {};
      request[0] = static_cast<uint8_t>(std::strlen(alias));
      std::memcpy(request + 1, alias, request[0]);
      void* reply = nullptr;
      int32_t replyLength = 0;
      ASSERT_EQ(requests->ProcessDirectRequest(0, 437, 0, request, sizeof request, &reply, &replyLength, 0), 0)
          << alias;
      ASSERT_EQ(replyLength, 4) << alias;
      EXPECT_EQ(vxll::GetU32(static_cast<uint8_t*>(reply)), std::string(alias) == "Main" ? 0u : 1u) << alias;
      vxFreeMemPtr(reply);  // ProcessDirectRequest hands a block of the memory manager
    }
  }
  EXPECT_EQ(plugin->Requests.load(), 2);
  // The handler's own messages still reach the engine.
  EXPECT_EQ(s->AliasAdd("Main", dir_), 0);
  EXPECT_EQ(plugin->Requests.load(), 2);
  s->Free();
  EXPECT_TRUE(SessionsEnd());
  // The plug-ins hear of a session's end after it left the handler's table.
  auto heard = [&] {
    std::lock_guard<std::mutex> g(plugin->Lock);
    return plugin->Heard;
  };
  vxtest::WaitUntil([&] { return heard().size() >= 2; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  EXPECT_EQ(heard(), (std::vector<std::string>{"add", "remove"}));
}

// Replies of requests one after another, small after large (the reply of
// each request is built in memory its worker thread keeps between requests):
// batch reads answer the same bytes as the same reads in-process.
TEST_P(CommandHandler, RepliesOneAfterAnotherAnswerExactly) {
  TvxAbstractSession* s = Open();
  TvxAbstractDatabase* db = OpenDatabase(s);
  TvxAbstractCursor* c = NewParts(db);
  ASSERT_TRUE(c);
  constexpr int32_t kRows = 3000;
  std::vector<uint8_t> rows;
  for (int32_t id = 1; id <= kRows; ++id) {
    const std::vector<uint8_t> row = PartRow(c, id, "row number " + std::to_string(id));
    rows.insert(rows.end(), row.begin(), row.end());
  }
  ASSERT_EQ(c->RecordInsertBatch(kRows, rows.data()), 0);
  TvxAbstractSession* ls = nullptr;
  TvxAbstractCursor* lc = LocalTable("Parts", ls);
  ASSERT_TRUE(lc);
  auto batch = [](TvxAbstractCursor* cursor, int32_t count) {
    TvxMemoryStream reply(0);
    EXPECT_EQ(cursor->SetToBegin(), 0);
    EXPECT_EQ(cursor->RecordGetBatch(count, 0, &reply, -1, true), 0);
    return std::vector<uint8_t>(reply.GetMemory(), reply.GetMemory() + reply.GetSize());
  };
  for (int32_t count : {kRows, 2, kRows, 0, 1}) {
    const std::vector<uint8_t> remote = batch(c, count);
    EXPECT_GT(remote.size(), 8u) << count;
    EXPECT_EQ(remote, batch(lc, count)) << count;
  }
  ls->Free();
  c->Free();
  db->Free();
  s->Free();
}

INSTANTIATE_TEST_SUITE_P(Transports, CommandHandler, ::testing::Values(kPipe, kShared, kTcp),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
