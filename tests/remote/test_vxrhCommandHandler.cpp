// The command handler of the server program (vxrhCommandHandler and its
// message families): a remote engine over each transport against the real
// handler on a local server engine with the SQL engine, and the handle
// table of its sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxllStartup.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosDiskSpace.h"
#include "vxosPipe.h"
#include "vxosSharedMemory.h"
#include "vxpvPlatformImplementation.h"
#include "vxreRemoteServerEngine.h"
#include "vxrhCommandHandler.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

namespace {

enum TKind { kPipe, kShared, kTcp };
const char* KindName(TKind k) { return k == kPipe ? "pipe" : k == kShared ? "shared" : "tcp"; }

// A local server engine with the SQL engine, the real command handler behind
// a listening transport, and a remote engine over a client transport of the
// same kind.
class CommandHandler : public ::testing::TestWithParam<TKind> {
 protected:
  static void SetUpTestSuite() {
    vxClientPlatformStartup();
    vxServerStartup();
    vxSqlFrontStartup();
    const std::string tag = std::to_string(getpid());
    vxos::SetPipeFolder("/tmp/vxpipe-rh-" + tag);
    vxos::SetKernelObjectFolder("/tmp/vxobjects-rh-" + tag);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(vxos::PipeFolder());
    std::filesystem::remove_all(vxos::KernelObjectFolder());
  }
  void SetUp() override {
    dir_ = vxos::GetTempPath() + "vxrh." + std::to_string(getpid()) + "." +
           std::to_string(reinterpret_cast<uintptr_t>(this));
    std::filesystem::create_directories(dir_);
    local_.reset(new TvxServerEngine());
    local_->SetMaxRAM(16);
    local_->SetTempStoreSize(0);
    local_->SetTempStorePath(dir_ + "/");
    sql_ = std::make_unique<TvxSqlEngine>();
    local_->seSetSqlEngine(sql_.get());
    local_->Open();
    handler_.reset(new TvxServerCommandHandler(local_.get()));
    handler_->OnAliasesChanged = [this] { ++aliasChanges_; };
    server_.reset(Make(true));
    server_->SetCommandHandler(handler_.get());
    server_->Open();
    client_.reset(Make(false));
    engine_.reset(new TvxRemoteServerEngine());
    engine_->SetTransport(client_.get());
    engine_->Open();
  }
  void TearDown() override {
    engine_.reset();
    client_.reset();
    server_.reset();
    handler_.reset();
    local_->Close();
    local_->seSetSqlEngine(nullptr);
    local_.reset();
    sql_.reset();
    std::filesystem::remove_all(dir_);
  }
  TvxBasePooledTransport* Make(bool listen) {
    static std::atomic<uint16_t> next{18100};
    TvxBasePooledTransport* t = nullptr;
    switch (GetParam()) {
      case kPipe:
        t = new TvxNamedPipeTransport();
        break;
      case kShared:
        t = new TvxSharedMemoryTransport();
        break;
      case kTcp: {
        auto* w = new TvxWinsockTransport();
        if (listen) w->SetListenAddresses({"127.0.0.1"});
        t = w;
        break;
      }
    }
    if (listen) {
      port_ = GetParam() == kTcp ? 0 : next.fetch_add(1);
      t->SetMode(vxtmListen);
      t->SetServerNameRuntime("Main");
      t->SetWatchdogInterval(0);
      t->SetPort(port_);
    } else {
      if (GetParam() == kTcp) port_ = static_cast<TvxWinsockTransport*>(server_.get())->GetBoundPort();
      t->SetServerNameRuntime(GetParam() == kTcp ? "Main@127.0.0.1" : "Main");
      t->SetPort(port_);
      t->SetHeartbeatInterval(0);
      t->SetTimeout(5000);
    }
    return t;
  }
  TvxAbstractSession* Open(const std::string& user = "alice") {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine_->SessionOpen(s, user, "", "test", 5000), 0);
    return s;
  }
  TvxAbstractDatabase* OpenDatabase(TvxAbstractSession* s) {
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(
        s->DatabaseOpen(db, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000), 0);
    return db;
  }
  // Waits (up to 5 s) until the handler holds no session.
  bool SessionsEnd() {
    for (int i = 0; i < 500 && handler_->schSessionCount() != 0; ++i) usleep(10000);
    return handler_->schSessionCount() == 0;
  }
  // Rows of `table` counted by a local session of the server engine.
  int32_t LocalCount(const std::string& table) {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(local_->SessionOpen(s, "check", "", "test", 5000), 0);
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(s->DatabaseOpen(db, "Path", dir_, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000),
              0);
    TvxAbstractCursor* c = nullptr;
    uint32_t count = 0;
    if (db->OpenTable(c, table, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 5000, false) == 0) {
      EXPECT_EQ(c->GetRecordCount(count), 0);
    }
    s->Free();
    return static_cast<int32_t>(count);
  }

  std::string dir_;
  std::unique_ptr<TvxSqlEngine> sql_;
  TvxComponentPtr<TvxServerEngine> local_;
  TvxComponentPtr<TvxServerCommandHandler> handler_;
  TvxComponentPtr<TvxBasePooledTransport> server_;
  TvxComponentPtr<TvxBasePooledTransport> client_;
  TvxComponentPtr<TvxRemoteServerEngine> engine_;
  std::atomic<int> aliasChanges_{0};
  uint16_t port_ = 0;
};

// "Parts": ID (unique index ByID), Name.
std::unique_ptr<TvxDataDictionary> PartsDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, true);
  f->AddField("Name", "", vxtNullString, 20, 0, false);
  TvxMainIndicesDescriptor* ix = d->EnsureIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  return d;
}

std::vector<uint8_t> PartRow(TvxAbstractCursor* c, int32_t id, const std::string& name) {
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> row(static_cast<std::size_t>(f->GetRecordLength()));
  f->InitRecord(row.data());
  f->SetRecordFieldAsVariant(row.data(), 0, TvxVariant(id));
  f->SetRecordFieldAsVariant(row.data(), 1, TvxVariant::AnsiString(name));
  return row;
}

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
  EXPECT_EQ(handler_->schSessionCount(), 1);
  s->Free();  // the session's end travels without an answer
  EXPECT_TRUE(SessionsEnd());
}

TEST_P(CommandHandler, TablesCursorsAndSql) {
  TvxAbstractSession* s = Open();
  TvxAbstractDatabase* db = OpenDatabase(s);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary().get(), 0, false), 0);
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000, false), 0);
  for (int32_t id = 1; id <= 5; ++id) ASSERT_EQ(c->RecordInsert(0, PartRow(c, id, "p" + std::to_string(id)).data()), 0);
  uint32_t count = 0;
  ASSERT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 5u);
  c->Free();
  // SQL through the real engine, with a result set read by the client.
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 5000), 0);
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
  ASSERT_TRUE(db);
  ASSERT_EQ(db->CreateTable(false, "Parts", "", PartsDictionary().get(), 0, false), 0);
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(db->OpenTable(c, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 5000, false), 0);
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

INSTANTIATE_TEST_SUITE_P(Transports, CommandHandler, ::testing::Values(kPipe, kShared, kTcp),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
