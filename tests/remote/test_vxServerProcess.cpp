// The server program vxServer as a process (app/vxserver): clients over each
// transport against it, its orderly stop, a second instance refused, and
// the commits it acknowledged kept across SIGKILL and a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxServerProcessFixture.h"
#include "vxllBytes.h"
#include "vxsdDataDictionary.h"

namespace {

using vxtest::KindName;
using vxtest::PartRow;
using vxtest::PartsDictionary;
using vxtest::ServerProcess;
using vxtest::TKind;
using vxtest::kPipe;
using vxtest::kShared;
using vxtest::kTcp;

// The IDs of a table read by ByID.
std::vector<int32_t> Ids(TvxAbstractDatabase* db, const std::string& table) {
  std::vector<int32_t> ids;
  TvxAbstractCursor* c = nullptr;
  EXPECT_EQ(db->OpenTable(c, table, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 10000, false), 0);
  if (!c) return ids;
  EXPECT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> row(static_cast<std::size_t>(f->GetRecordLength()));
  EXPECT_EQ(c->SetToBegin(), 0);
  while (c->RecordGetNext(0, row.data()) == 0) {
    TvxVariant v;
    f->GetFieldAsVariant(row.data(), 0, v);
    ids.push_back(static_cast<int32_t>(v.AsInt64()));
  }
  c->Free();
  return ids;
}

TEST_F(ServerProcess, ServesEveryTransportAndStopsInOrder) {
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  for (TKind kind : {kPipe, kShared, kTcp}) {
    SCOPED_TRACE(KindName(kind));
    TClient client = Connect(kind);
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", 10000), 0);
    const std::string alias = std::string("Data_") + KindName(kind);
    const std::string folder = root_ + "/db/" + KindName(kind);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(s->AliasAdd(alias, folder), 0);
    TvxAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        s->DatabaseOpen(db, "Name", alias, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000), 0);
    ASSERT_EQ(db->CreateTable(false, "Items", "", PartsDictionary().get(), 0, false), 0);
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(db->OpenTable(c, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000, false), 0);
    for (int32_t id = 1; id <= 20; ++id)
      ASSERT_EQ(c->RecordInsert(0, PartRow(c, id, "n" + std::to_string(100 - id)).data()), 0);
    // By the second index: the names ascending.
    ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
    std::vector<uint8_t> row(static_cast<std::size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    ASSERT_EQ(c->SetToBegin(), 0);
    ASSERT_EQ(c->RecordGetNext(0, row.data()), 0);
    TvxVariant first;
    c->GetTableDescriptor()->GetFieldsDescriptor()->GetFieldAsVariant(row.data(), 0, first);
    EXPECT_EQ(first.AsInt64(), 20);
    c->Free();
    // SQL with a parameter.
    TvxAbstractStatement* st = nullptr;
    ASSERT_EQ(db->StatementAlloc(st, 10000), 0);
    TvxMemoryStream reply(0);
    ASSERT_EQ(st->Prepare(TvxPrepareMode::Sql, u"SELECT ID FROM Items WHERE ID > ?", &reply), 0);
    TvxSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = vxtInt32;
    params[0].Value = {15, 0, 0, 0};
    ASSERT_EQ(st->SetParams(params.data(), 1), 0);
    TvxAbstractCursor* result = nullptr;
    ASSERT_EQ(st->Execute(result, TvxServerOpenMode::ReadOnly, &reply), 0);
    ASSERT_TRUE(result);
    uint32_t count = 0;
    ASSERT_EQ(result->GetRecordCount(count), 0);
    EXPECT_EQ(count, 5u);
    result->Free();
    st->Free();
    db->Free();
    s->Free();
  }
  // A second server of the same name refuses to start.
  const pid_t second = Start();
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(vxtest::FileText(Log()).find("is already running"), std::string::npos);
  // ... and leaves the running one's process number in the instance lock.
  EXPECT_EQ(vxtest::ServerProcessOf(ident_, port_, root_ + "/pipes"), pid_);
  // SIGTERM: an orderly stop; the aliases are kept for the next start.
  ASSERT_TRUE(vxtest::StopServerProcess(pid_, SIGTERM, &status));
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vxtest::FileText(Log());
  const std::string log = vxtest::FileText(Log());
  EXPECT_NE(log.find("session 1 opened for \"alice\""), std::string::npos) << log;
  EXPECT_NE(log.find("session 3 ended"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  // An orderly stop takes its instance lock away.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/pipes/vxServer." + ident_ + "." + std::to_string(port_) + ".lock"));
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  TClient client = Connect(kPipe);
  TvxAbstractSession* s = nullptr;
  ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", 10000), 0);
  std::string path;
  EXPECT_EQ(s->AliasGetPath("Data_tcp", path), 0);
  EXPECT_EQ(path, root_ + "/db/tcp");
  s->Free();
}

// Every commit the server acknowledged is there after SIGKILL and a
// restart; the transaction it had not committed is not.
TEST_F(ServerProcess, AcknowledgedCommitsSurviveSigkill) {
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  const std::string folder = root_ + "/db/kill";
  std::filesystem::create_directories(folder);
  int32_t acknowledged = 0;
  {
    TClient client = Connect(kPipe);
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", 10000), 0);
    TvxAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        s->DatabaseOpen(db, "Path", folder, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000),
        0);
    ASSERT_EQ(db->CreateTable(false, "Items", "", PartsDictionary().get(), 0, false), 0);
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(db->OpenTable(c, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000, false), 0);
    for (int32_t id = 1; id <= 30; ++id) {
      ASSERT_EQ(db->StartTransaction(false, false), 0);
      ASSERT_EQ(c->RecordInsert(0, PartRow(c, id, "c" + std::to_string(id)).data()), 0);
      ASSERT_EQ(db->Commit(), 0);
      acknowledged = id;
    }
    ASSERT_EQ(db->StartTransaction(false, false), 0);
    ASSERT_EQ(c->RecordInsert(0, PartRow(c, 1000, "open").data()), 0);
    ASSERT_TRUE(vxtest::StopServerProcess(pid_, SIGKILL));
    pid_ = 0;
    // The client's objects go with a server that answers nothing.
    client.Engine.reset();
  }
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  TClient client = Connect(kPipe);
  TvxAbstractSession* s = nullptr;
  ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", 10000), 0);
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(
      s->DatabaseOpen(db, "Path", folder, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 10000), 0);
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= acknowledged; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(db, "Items"), expected);
  db->Free();
  s->Free();
}

}  // namespace
