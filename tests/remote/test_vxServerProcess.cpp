// The server program vxServer as a process (app/vxserver): clients over each
// transport against it, its orderly stop, a second instance refused, and
// the commits it acknowledged kept across SIGKILL and a restart; the
// README's example configuration run as written, the faults of a key and
// of the surroundings that refuse a start and how they are told, a restart
// beside a killed server nobody reaped, every stop signal's orderly stop
// that leaves nothing behind, aliases written into the key while the server
// runs, the installation's defaults that keep it to this computer, and the
// bounds of its key under bad input on its TCP port.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vxRemoteTestSupport.h"
#include "vxServerProcessFixture.h"
#include "vxllBytes.h"
#include "vxllWideStrings.h"
#include "vxosSocket.h"
#include "vxsdDataDictionary.h"
#include "vxsrServerEngine.h"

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
  EXPECT_EQ(db->OpenTable(c, table, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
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
    ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
    const std::string alias = std::string("Data_") + KindName(kind);
    const std::string folder = root_ + "/db/" + KindName(kind);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(s->AliasAdd(alias, folder), 0);
    TvxAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        s->DatabaseOpen(db, "Name", alias, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout), 0);
    ASSERT_EQ(db->CreateTable(false, "Items", "", PartsDictionary().get(), 0, false), 0);
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(db->OpenTable(c, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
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
    ASSERT_EQ(db->StatementAlloc(st, vxtest::kFarTimeout), 0);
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
  ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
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
    ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
    TvxAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        s->DatabaseOpen(db, "Path", folder, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
        0);
    ASSERT_EQ(db->CreateTable(false, "Items", "", PartsDictionary().get(), 0, false), 0);
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(db->OpenTable(c, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false), 0);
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
  ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(
      s->DatabaseOpen(db, "Path", folder, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout), 0);
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= acknowledged; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(db, "Items"), expected);
  db->Free();
  s->Free();
}

// ---- configuration, refusals, stops and defaults -------------------------------------------------

// Waits (at most kFarWait) for a child's end; its wait status, -1 when it
// runs on.
int WaitExit(pid_t pid) {
  int status = 0;
  if (vxtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, vxtest::kFarWait,
                        std::chrono::milliseconds(10)))
    return status;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Runs an SQL text on the database; the rows of its result (0 without one).
int32_t RunSql(TvxAbstractDatabase* db, const std::string& text, uint32_t* rows = nullptr) {
  TvxAbstractStatement* st = nullptr;
  int32_t r = db->StatementAlloc(st, vxtest::kFarTimeout);
  if (r != 0) return r;
  TvxMemoryStream prepared(0), reply(0);
  TvxAbstractCursor* result = nullptr;
  r = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prepared);
  if (r == 0) r = st->Execute(result, TvxServerOpenMode::ReadOnly, &reply);
  if (rows) *rows = 0;
  if (r == 0 && result && rows) r = result->GetRecordCount(*rows);
  if (result) result->Free();
  st->Free();
  return r;
}

// The entries under a folder, at any depth.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> list;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    list.push_back(it->path().string().substr(folder.size()));
  return list;
}

unsigned PermissionBits(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// The value of a "name=kind:value" line of a key text, empty when absent.
std::string KeyValue(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "=", 0) == 0 && line.size() > name.size() + 3) return line.substr(name.size() + 3);
  return {};
}

// The README's example, run as written: its shell block makes the folders
// and writes the key files (the registry root, the databases' folder and
// the port moved to the test's own), then starts the server, which clients
// reach over every transport the key enables, by the name and addresses it
// gives, opening each alias it gives and running SQL there. The server
// changed no alias, so it left the key files as they were.
TEST_F(ServerProcess, TheReadmeExampleIsTheConfiguration) {
  const std::string readme = vxtest::FileText(VX_TEST_VXSERVER_README);
  const std::size_t begin = readme.find("<!-- example begin");
  const std::size_t end = readme.find("<!-- example end", begin);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::istringstream block(readme.substr(begin, end - begin));
  int moved[3] = {0, 0, 0};
  auto place = [&](std::string text) {
    const struct {
      const char* From;
      std::string To;
    } moves[] = {{"/etc/kelmora/registry", root_ + "/registry"},
                 {"/srv/kelmora", root_ + "/db"},
                 {"Port=D:16000", "Port=D:" + std::to_string(port_)}};
    for (int i = 0; i < 3; ++i)
      for (std::size_t at; (at = text.find(moves[i].From)) != std::string::npos; ++moved[i])
        text.replace(at, std::strlen(moves[i].From), moves[i].To);
    return text;
  };
  std::map<std::string, std::string> files;  // README's name -> text as written
  bool started = false;
  for (std::string line; std::getline(block, line);) {
    if (line.rfind("mkdir -p ", 0) == 0) {
      std::istringstream words(line.substr(9));
      for (std::string folder; words >> folder;) std::filesystem::create_directories(place(folder));
    } else if (line.rfind("cat > ", 0) == 0) {
      const std::string file = line.substr(6, line.find(' ', 6) - 6);
      ASSERT_NE(line.find("<<'EOF'"), std::string::npos) << line;
      std::string text;
      for (std::string body; std::getline(block, body) && body != "EOF";) text += body + "\n";
      files[file.substr(file.rfind('/') + 1)] = text;
      std::ofstream(place(file)) << place(text);
    } else if (line == "build/app/vxServer") {
      started = true;
    }
  }
  ASSERT_TRUE(started) << "the example starts the server";
  EXPECT_GT(moved[0], 0);
  EXPECT_GT(moved[1], 0);
  EXPECT_EQ(moved[2], 1);
  ASSERT_TRUE(files.count("Server.reg") && files.count("ServerEngine.reg"));
  const std::string engineKey = vxtest::FileText(KeyFile("ServerEngine"));

  pid_ = StartProgram(Folders());  // the key gives name and port
  ASSERT_TRUE(vxtest::WaitServerReady(pid_, Log())) << vxtest::FileText(Log());
  const std::string& key = files["Server.reg"];
  const std::string ident = KeyValue(key, "ServerIdent");
  const std::string address = KeyValue(key, "ListenAddresses");
  ASSERT_FALSE(ident.empty());
  const std::vector<TvxAliasEntry> aliases = vxParseAliasText(KeyValue(files["ServerEngine.reg"], "Aliases"));
  ASSERT_FALSE(aliases.empty());
  int reached = 0;
  for (TKind kind : {kPipe, kShared, kTcp}) {
    const char* value = kind == kPipe ? "Protocol_Pipe" : kind == kShared ? "Protocol_Shared" : "Protocol_TCPIP";
    if (KeyValue(key, value) != "1") continue;
    SCOPED_TRACE(KindName(kind));
    TClient c;
    c.Transport.reset(vxtest::MakeTransport(kind, false, ident, port_));
    if (kind == kTcp) c.Transport->SetServerNameRuntime(ident + "@" + address.substr(0, address.find(',')));
    c.Engine.reset(new TvxRemoteServerEngine());
    c.Engine->SetTransport(c.Transport.get());
    ASSERT_NO_THROW(c.Engine->Open());
    TvxAbstractSession* session = nullptr;
    ASSERT_EQ(c.Engine->SessionOpen(session, "reader", "", "test", vxtest::kFarTimeout), 0);
    for (const TvxAliasEntry& alias : aliases) {
      SCOPED_TRACE(alias.Name);
      TvxAbstractDatabase* db = nullptr;
      ASSERT_EQ(session->DatabaseOpen(db, "Name", alias.Name, nullptr, TvxServerOpenMode::ReadWrite,
                                      TvxServerShareMode::Shared, vxtest::kFarTimeout),
                0);
      const std::string table = std::string("T_") + KindName(kind);
      ASSERT_EQ(RunSql(db, "CREATE TABLE " + table + " (ID INTEGER)"), 0);
      ASSERT_EQ(RunSql(db, "INSERT INTO " + table + " (ID) VALUES (7)"), 0);
      uint32_t rows = 0;
      ASSERT_EQ(RunSql(db, "SELECT ID FROM " + table + " WHERE ID = 7", &rows), 0);
      EXPECT_EQ(rows, 1u);
      db->Free();
    }
    session->Free();
    ++reached;
  }
  EXPECT_EQ(reached, 3);
  int status = 0;
  ASSERT_TRUE(vxtest::StopServerProcess(pid_, SIGTERM, &status));
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vxtest::FileText(Log());
  EXPECT_EQ(vxtest::FileText(KeyFile("ServerEngine")), engineKey);
}

// What keeps a server from starting is told in words of its cause: a key
// the program cannot read as written (exit status 2, nothing guessed), and
// a folder, port or name that another has or that cannot be used (1).
TEST_F(ServerProcess, StartRefusalsNameTheFault) {
  enum TSetup { kNothing, kPipeFolderIsAFile, kTcpPortTaken, kSharedNameTaken };
  const struct {
    const char* Case;
    const char* ServerKey;
    const char* EngineKey;
    const char* Switch;
    TSetup Setup;
    int Status;
    const char* Told;
  } cases[] = {
      {"port out of range", "Port=D:70000\n", nullptr, nullptr, kNothing, 2, "Port=70000 is not a port: a port is 1 to 65535"},
      {"port as a text", "Port=S:16000\n", nullptr, nullptr, kNothing, 2, "the value Port must be an integer (Port=D:...)"},
      {"no address", "ListenAddresses=S:localhost\n", nullptr, nullptr, kNothing, 2,
       "\"localhost\" is neither an IPv4 address"},
      {"empty address list", "ListenAddresses=S: , \n", nullptr, nullptr, kNothing, 2, "ListenAddresses names no address"},
      {"pipe mode", "SecurityDescriptor=S:0644x\n", nullptr, nullptr, kNothing, 2,
       "is not the octal permission bits of the pipe"},
      {"connection limit below 0", "MaxConnections=D:-1\n", nullptr, nullptr, kNothing, 2,
       "MaxConnections=-1 is out of range: it is 0 to 1000000"},
      {"message size below a log-on's", "MaxMessageSize=D:100\n", nullptr, nullptr, kNothing, 2,
       "MaxMessageSize=100 is out of range: it is 4096 to 268435456"},
      {"log-on time-out as a text", "LogonTimeout=S:soon\n", nullptr, nullptr, kNothing, 2,
       "the value LogonTimeout must be an integer (LogonTimeout=D:...)"},
      {"aliases as lines", nullptr, "Sales=/srv/kelmora/sales\n", nullptr, kNothing, 2,
       "line 1 \"Sales=/srv/kelmora/sales\": not a value"},
      {"alias without path", nullptr, "Aliases=S:Sales;Stock=/x;\n", nullptr, kNothing, 2,
       "\"Sales\" is not an alias: an alias is name=path"},
      {"name leaving the folder", nullptr, nullptr, "/IDENT=../up", kNothing, 2, "invalid server name \"../up\""},
      {"pipe folder unusable", nullptr, nullptr, nullptr, kPipeFolderIsAFile, 1,
       "cannot be used for the instance lock"},
      {"TCP port taken", nullptr, nullptr, nullptr, kTcpPortTaken, 1,
       "another program (a server already running?) listens on TCP port"},
      {"shared-memory name taken", nullptr, nullptr, nullptr, kSharedNameTaken, 1,
       "already uses shared memory on port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    std::filesystem::remove_all(root_ + "/registry");
    if (c.ServerKey) WriteKey("Server", c.ServerKey);
    if (c.EngineKey) WriteKey("ServerEngine", c.EngineKey);
    std::vector<std::string> more;
    if (c.Switch) more.push_back(c.Switch);
    int taken = -1;
    TvxComponentPtr<TvxBasePooledTransport> other;
    switch (c.Setup) {
      case kNothing:
        break;
      case kPipeFolderIsAFile:
        std::ofstream(root_ + "/pipefile") << "x";
        more.push_back("/PIPES=" + root_ + "/pipefile");
        break;
      case kTcpPortTaken: {
        taken = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = vxos::MakeAddress("127.0.0.1", port_);
        ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(taken, 1), 0);
        break;
      }
      case kSharedNameTaken:
        // In this process, over the same kernel-object folder; the server's
        // own pipe folder is another, so its instance lock does not see it.
        other.reset(vxtest::MakeTransport(kShared, true, ident_, port_));
        other->Open();
        more.push_back("/PIPES=" + root_ + "/pipes2");
        break;
    }
    const std::size_t before = vxtest::FileText(Log()).size();
    const int status = WaitExit(Start(more));
    if (taken >= 0) ::close(taken);
    other.reset();
    const std::string log = vxtest::FileText(Log()).substr(before);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.Status) << status << "\n" << log;
    EXPECT_NE(log.find(c.Told), std::string::npos) << log;
    EXPECT_EQ(log.find("ready ("), std::string::npos) << log;
  }
}

// A killed server that its parent has not reaped yet (a zombie) holds no
// lock, pipe or shared-memory name: the next server starts and serves.
TEST_F(ServerProcess, ARestartBesideAnUnreapedKilledServerStarts) {
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  const pid_t killed = pid_;
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  vxtest::WaitUntil([&] { return vxtest::ProcessEnded(killed); }, vxtest::kFarWait, std::chrono::milliseconds(10));
  ASSERT_TRUE(vxtest::ProcessEnded(killed));  // a zombie: not reaped
  const bool ready = StartReady();
  EXPECT_TRUE(ready) << vxtest::FileText(Log());
  for (TKind kind : {kPipe, kShared, kTcp}) {
    if (!ready) break;
    SCOPED_TRACE(KindName(kind));
    TClient client = Connect(kind);
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
    s->Free();
  }
  ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
}

// SIGTERM, SIGINT and SIGHUP (the terminal closing) each stop the server in
// order, after clients of every transport came and went; it leaves nothing
// in the pipe and kernel-object folders.
TEST_F(ServerProcess, EveryStopSignalStopsInOrderAndLeavesNothingBehind) {
  const struct {
    int Signal;
    const char* Name;
  } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& sig : signals) {
    SCOPED_TRACE(sig.Name);
    const std::size_t before = vxtest::FileText(Log()).size();
    ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
    for (TKind kind : {kPipe, kShared, kTcp}) {
      TClient client = Connect(kind);
      TvxAbstractSession* s = nullptr;
      ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
      s->Free();
    }
    int status = 0;
    ASSERT_TRUE(vxtest::StopServerProcess(pid_, sig.Signal, &status));
    pid_ = 0;
    const std::string log = vxtest::FileText(Log()).substr(before);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_NE(log.find(std::string("stopping on ") + sig.Name), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    EXPECT_EQ(Entries(root_ + "/pipes"), std::vector<std::string>{});
    EXPECT_EQ(Entries(root_ + "/objects"), std::vector<std::string>{});
  }
}

// Aliases a person writes into the engine key while the server runs are
// never erased: the server's next alias change merges them in (an alias
// both changed goes as the server has it, and the log says so), and a
// stop writes nothing the server did not change.
TEST_F(ServerProcess, AliasesWrittenInTheKeyWhileTheServerRunsStay) {
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  for (const char* f : {"a", "b", "c", "hand", "late"}) std::filesystem::create_directories(root_ + "/db/" + f);
  const std::string db = root_ + "/db/";
  TClient client = Connect(kPipe);
  TvxAbstractSession* s = nullptr;
  ASSERT_EQ(client.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
  ASSERT_EQ(s->AliasAdd("One", db + "a"), 0);
  EXPECT_EQ(vxtest::FileText(KeyFile("ServerEngine")), "Aliases=S:One=" + db + "a;\n");
  // By hand: One moved to b, Hand added, and a value of another program.
  WriteKey("ServerEngine", "Aliases=S:One=" + db + "b;Hand=" + db + "hand;\nNote=S:kept\n");
  ASSERT_EQ(s->AliasModify("One", "", db + "c"), 0);  // the server moves One to c
  EXPECT_EQ(vxtest::FileText(KeyFile("ServerEngine")),
            "Aliases=S:One=" + db + "c;Hand=" + db + "hand;\nNote=S:kept\n");
  std::string path;
  EXPECT_EQ(s->AliasGetPath("Hand", path), 0);  // the server took the file's alias
  EXPECT_EQ(path, db + "hand");
  const std::string log = vxtest::FileText(Log());
  EXPECT_NE(log.find("were changed since the server read them; merged"), std::string::npos) << log;
  EXPECT_NE(log.find("alias One: the key file's \"One=" + db + "b\" gave way to the server's \"One=" + db + "c\""),
            std::string::npos)
      << log;
  // Written by hand after the server's last change: a stop keeps it.
  const std::string late = "Aliases=S:One=" + db + "c;Hand=" + db + "hand;Late=" + db + "late;\nNote=S:kept\n";
  WriteKey("ServerEngine", late);
  s->Free();
  client.Engine.reset();
  int status = 0;
  ASSERT_TRUE(vxtest::StopServerProcess(pid_, SIGTERM, &status));
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vxtest::FileText(Log());
  EXPECT_EQ(vxtest::FileText(KeyFile("ServerEngine")), late);
  // The next start serves them all.
  ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
  TClient again = Connect(kShared);
  ASSERT_EQ(again.Engine->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
  EXPECT_EQ(s->AliasGetPath("Late", path), 0);
  EXPECT_EQ(path, db + "late");
  s->Free();
}

// Without a key (the installation's defaults) TCP listens on the loopback
// address only and the pipe lets only the server's user connect; a key
// opens both up as it says.
TEST_F(ServerProcess, InstallationDefaultsKeepTheServerToThisComputerAndItsUser) {
  std::string outside;  // an address of this computer that is not a loopback one
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      const std::string a = vxos::AddressText(*reinterpret_cast<sockaddr_in*>(i->ifa_addr), false);
      if (a.rfind("127.", 0) != 0) outside = a;
    }
  freeifaddrs(list);
  if (outside.empty()) std::cout << "[ NOTE     ] no address beside the loopback one: only the modes are checked\n";
  auto reachable = [&](const std::string& address) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = vxos::MakeAddress(address, port_);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  };
  const struct {
    const char* Key;
    bool Outside;
    unsigned PipeMode;
    const char* Told;
  } cases[] = {{nullptr, false, 0600, "TCP port "},
               {"Protocol_Pipe=D:1\nProtocol_TCPIP=D:1\nListenAddresses=S:*\nSecurityDescriptor=S:0660\n", true, 0660,
                "on every address"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key ? c.Key : "no key");
    std::filesystem::remove_all(root_ + "/registry");
    if (c.Key) WriteKey("Server", c.Key);
    const std::size_t before = vxtest::FileText(Log()).size();
    ASSERT_TRUE(StartReady()) << vxtest::FileText(Log());
    const std::string log = vxtest::FileText(Log()).substr(before);
    EXPECT_NE(log.find(c.Told), std::string::npos) << log;
    if (!c.Key) {
      EXPECT_NE(log.find("TCP port " + std::to_string(port_) + " on 127.0.0.1"), std::string::npos) << log;
    }
    EXPECT_TRUE(reachable("127.0.0.1"));
    if (!outside.empty()) {
      EXPECT_EQ(reachable(outside), c.Outside) << outside;
    }
    EXPECT_EQ(PermissionBits(root_ + "/pipes/OrvaneDB/1.0/" + std::to_string(port_) + "/" + ident_), c.PipeMode);
    ASSERT_TRUE(vxtest::StopServerProcess(pid_, SIGTERM));
    pid_ = 0;
  }
}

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
  WriteKey("Server",
           "Protocol_Pipe=D:1\nProtocol_Shared=D:1\nProtocol_TCPIP=D:1\n"
           "MaxConnections=D:2\nLogonTimeout=D:1000\nMaxMessageSize=D:65536\n");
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
