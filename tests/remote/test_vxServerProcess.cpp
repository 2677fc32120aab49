// The server program vxServer as a process (app/vxserver): clients over each
// transport against it, its orderly stop, a second instance refused, the
// commits it acknowledged kept across SIGKILL and a restart, and the bounds
// of its key under bad input on its TCP port.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxRemoteTestSupport.h"
#include "vxServerProcessFixture.h"
#include "vxllBytes.h"
#include "vxosRegistry.h"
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

// The server's key with every transport enabled and `values` besides.
void WriteServerKey(const std::string& registryRoot, const std::vector<std::pair<std::string, vxos::TRegistryKey::TValue>>& values) {
  const std::string folder = registryRoot + "/HKEY_LOCAL_MACHINE/SOFTWARE/KELMORA";
  std::filesystem::create_directories(folder);
  vxos::TRegistryKey key(folder + "/Server.reg");
  for (const char* name : {"Protocol_Pipe", "Protocol_Shared", "Protocol_TCPIP"}) key.SetInteger(name, 1);
  for (const auto& [name, value] : values)
    value.Kind == vxos::TRegistryKey::TKind::Integer ? key.SetInteger(name, value.Integer) : key.SetText(name, value.Text);
}

vxos::TRegistryKey::TValue Integer(int32_t v) { return {vxos::TRegistryKey::TKind::Integer, {}, v}; }
vxos::TRegistryKey::TValue Text(const std::string& t) { return {vxos::TRegistryKey::TKind::Text, t, 0}; }

std::vector<uint8_t> RegistrationFrame() {
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRegisterTransport;
  h.TotalLength = 36;
  return vxtest::Frame(h, {0, 0, 0, 0});
}

// Whether the server closed a raw TCP connection within `ms`.
bool ClosedWithin(vxos::TSocket s, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    char b[4096];
    const ssize_t n = ::recv(s, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) vxos::Sleep(10);
  }
  return false;
}

// The bounds the key sets hold on the server's TCP port: a third client is
// told "Too many clients." with the limit, a connection that does not log
// on goes after LogonTimeout, a request longer than MaxMessageSize ends its
// connection; the pipe keeps its own places.
TEST_F(ServerProcess, BoundsFromTheKey) {
  WriteServerKey(root_ + "/registry",
                 {{"MaxConnections", Integer(2)}, {"LogonTimeout", Integer(1000)}, {"MaxMessageSize", Integer(65536)}});
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  TClient first = Connect(kTcp);
  TvxAbstractSession* s1 = nullptr;
  ASSERT_EQ(first.Engine->SessionOpen(s1, "alice", "", "test", 10000), 0);
  TClient second = Connect(kTcp);
  TvxAbstractSession* s2 = nullptr;
  ASSERT_EQ(second.Engine->SessionOpen(s2, "bob", "", "test", 10000), 0);
  // The third one's first connection is refused, with the limit in the text.
  try {
    TClient third = Connect(kTcp);
    ADD_FAILURE() << "a third TCP client was served";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9486);
    EXPECT_NE(std::string(e.what()).find("at most 2 connections"), std::string::npos) << e.what();
  }
  TClient pipe = Connect(kPipe);
  TvxAbstractSession* s = nullptr;
  ASSERT_EQ(pipe.Engine->SessionOpen(s, "dave", "", "test", 10000), 0);
  // A request longer than 64 KB through TCP ends that connection.
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(s2->DatabaseOpen(db, "Path", root_ + "/db", nullptr, TvxServerOpenMode::ReadWrite,
                             TvxServerShareMode::Shared, 10000),
            0);
  TvxAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 10000), 0);
  TvxMemoryStream reply(0);
  const std::u16string sql = u"SELECT 1 FROM Nothing WHERE " + std::u16string(40000, u' ') + u"1 = 1";
  EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, sql, &reply), 11276);
  second.Engine.reset();
  second.Transport.reset();
  // Its place is free again: a connection that sends 10 bytes of a header
  // and no more is closed after the log-on time-out.
  vxos::TSocket raw = vxos::InvalidSocket;
  for (int i = 0; i < 500 && raw == vxos::InvalidSocket; ++i) {
    raw = vxtest::RawConnect(port_);
    std::vector<uint8_t> half = RegistrationFrame();
    half.resize(10);
    if (!vxtest::RawSend(raw, half) || ClosedWithin(raw, 100)) {
      vxos::CloseSocket(raw);  // refused while the second one's place was still taken
      raw = vxos::InvalidSocket;
    }
  }
  ASSERT_NE(raw, vxos::InvalidSocket);
  EXPECT_TRUE(ClosedWithin(raw, 10000));
  vxos::CloseSocket(raw);
  s->Free();
  s1->Free();
  int status = 0;
  ASSERT_TRUE(vxtest::StopServerProcess(pid_, SIGTERM, &status));
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vxtest::FileText(Log());
}

// A bound the key holds outside its range, or as text, stops the server at
// start with a message that names the value and its range.
TEST_F(ServerProcess, WrongBoundsStopTheStart) {
  const std::pair<std::string, vxos::TRegistryKey::TValue> cases[] = {
      {"MaxConnections", Integer(-1)}, {"MaxMessageSize", Integer(100)}, {"LogonTimeout", Text("soon")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    WriteServerKey(root_ + "/registry", {c});
    const std::size_t before = vxtest::FileText(Log()).size();
    const pid_t pid = Start();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string log = vxtest::FileText(Log()).substr(before);
    EXPECT_NE(log.find("\"" + c.first + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("it must be an integer of"), std::string::npos) << log;
    vxos::TRegistryKey(root_ + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/KELMORA/Server.reg").DeleteValue(c.first);
  }
}

// Under an address-space limit: logged-on connections that each claim
// 256 MB take no memory for the claim; one whose message really outgrows
// the memory left loses its connection; the server serves on and stops in
// order on SIGTERM.
TEST_F(ServerProcess, BadInputUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
#endif
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  // A client over the pipe, logged on before the memory runs short.
  TClient pipe = Connect(kPipe);
  TvxAbstractSession* session = nullptr;
  ASSERT_EQ(pipe.Engine->SessionOpen(session, "alice", "", "test", 10000), 0);
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  long vmKb = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vmKb = std::atol(line.c_str() + 7);
  ASSERT_GT(vmKb, 0);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vmKb) * 1024 + (192u << 20);
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, &limit, nullptr), 0);
  auto logOn = [&]() {
    vxos::TSocket s = vxtest::RawConnect(port_);
    TvxMessageHeader answer;
    std::vector<uint8_t> payload;
    EXPECT_TRUE(vxtest::RawSend(s, RegistrationFrame()) && vxtest::RawReceive(s, answer, payload));
    EXPECT_EQ(answer.Kind, vxmkRegistrationReply);
    return std::make_pair(s, answer.TransportID);
  };
  TvxMessageHeader claim;
  claim.Version = 1;
  claim.Kind = vxmkRequest;
  claim.TotalLength = vxptMaxMessageLength;
  std::vector<vxos::TSocket> held;
  for (int i = 0; i < 8; ++i) {
    auto [s, id] = logOn();
    claim.TransportID = id;
    EXPECT_TRUE(vxtest::RawSend(s, vxtest::Frame(claim, std::vector<uint8_t>(1000, 7))));
    held.push_back(s);
  }
  // One sends the 256 MB it claims, more than the server has left.
  auto [whole, id] = logOn();
  claim.TransportID = id;
  const timeval patience{10, 0};  // a server that stopped reading must not hold the test
  ::setsockopt(whole, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  bool sent = vxtest::RawSend(whole, vxtest::Frame(claim));
  const std::vector<uint8_t> block(1 << 20, 9);
  for (int i = 0; sent && i < 256; ++i) sent = vxtest::RawSend(whole, block);
  EXPECT_TRUE(ClosedWithin(whole, 10000));
  vxos::CloseSocket(whole);
  for (vxos::TSocket s : held) EXPECT_FALSE(ClosedWithin(s, 0));
  // The server serves on.
  EXPECT_EQ(session->AliasAdd("Bounded", root_ + "/db"), 0);
  std::string path;
  EXPECT_EQ(session->AliasGetPath("Bounded", path), 0);
  EXPECT_EQ(path, root_ + "/db");
  session->Free();
  pipe.Engine.reset();
  int exit = 0;
  ASSERT_TRUE(vxtest::StopServerProcess(pid_, SIGTERM, &exit)) << "no orderly stop";
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << vxtest::FileText(Log());
  for (vxos::TSocket& s : held) vxos::CloseSocket(s);
}

}  // namespace
