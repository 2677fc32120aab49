// The contract of the engine interface (TvxBaseServerEngine and the
// sessions, databases, cursors, tasks and statements it hands out), run by
// the same code against the local server engine in this process and
// against the server program vxServer over each transport (named pipe,
// shared memory, TCP) through the remote engine (vxreRemote*) and the
// command handler (vxrh*): every case gives the same answers on all four.
// Each scenario notes what it was answered, line by line; a remote run is
// compared with a local run of the same scenario, and fixed answers are
// checked on every run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxContractSupport.h"
#include "vxServerProcess.h"
#include "vxllBytes.h"
#include "vxllStartup.h"
#include "vxosRegistry.h"
#include "vxsdBookmarkHandling.h"
#include "vxsdKeyEngineBase.h"
#include "vxpvPlatformImplementation.h"
#include "vxreRemoteServerEngine.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdTableMapperDescriptor.h"

namespace {

using namespace vxcontract;

enum class TTarget { Local, Pipe, Shared, Tcp };

const char* TargetName(TTarget t) {
  switch (t) {
    case TTarget::Local: return "local";
    case TTarget::Pipe: return "pipe";
    case TTarget::Shared: return "shared";
    case TTarget::Tcp: return "tcp";
  }
  return "?";
}

vxtest::TKind KindOf(TTarget t) {
  return t == TTarget::Pipe ? vxtest::kPipe : t == TTarget::Shared ? vxtest::kShared : vxtest::kTcp;
}

// A vxServer process of this test program.
struct TServer {
  pid_t Pid = 0;
  std::string Ident;
  uint16_t Port = 0;
  std::string Root;  // its registry root, temporary store and log
};

// The local engine (with the SQL engine) of each test, and the remote
// engine over the parameter's transport to a vxServer of this program (one
// per transport, started when a test first needs it and stopped when the
// suite ends). The pipes and shared-memory objects of those servers live in
// folders of this program's own, their names carry its process number: runs
// side by side never meet.
class Contract : public ::testing::TestWithParam<TTarget> {
 protected:
  static void SetUpTestSuite() {
    vxClientPlatformStartup();
    vxServerStartup();
    vxSqlFrontStartup();
    root_ = std::filesystem::temp_directory_path().string() + "/vxcontract." + std::to_string(getpid());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/pipes");
    std::filesystem::create_directories(root_ + "/objects");
    vxos::SetPipeFolder(root_ + "/pipes");
    vxos::SetKernelObjectFolder(root_ + "/objects");
  }
  static void TearDownTestSuite() {
    for (auto& [key, server] : servers_) {
      int status = -1;
      EXPECT_TRUE(vxtest::StopServerProcess(server.Pid, SIGTERM, &status)) << server.Ident;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vxtest::FileText(server.Root + "/server.log");
      // An orderly stop leaves no instance lock behind.
      EXPECT_FALSE(std::filesystem::exists(root_ + "/pipes/vxServer." + server.Ident + "." +
                                           std::to_string(server.Port) + ".lock"));
    }
    servers_.clear();
    std::filesystem::remove_all(root_);
  }

  // The server of that transport (`secure`: one whose engine refuses every
  // log-on without an authenticated user); nullptr when it did not start.
  static const TServer* Server(TTarget target, bool secure) {
    const int key = static_cast<int>(target) * 2 + (secure ? 1 : 0);
    if (auto it = servers_.find(key); it != servers_.end()) return &it->second;
    TServer s;
    s.Ident = std::string("Contract") + TargetName(target) + (secure ? "S" : "") + std::to_string(getpid());
    s.Port = vxtest::FreePort();
    s.Root = root_ + "/" + s.Ident;
    const std::string keys = s.Root + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/KELMORA";
    std::filesystem::create_directories(keys);
    vxos::TRegistryKey server(keys + "/Server.reg");
    server.SetInteger("Protocol_Pipe", target == TTarget::Pipe ? 1 : 0);
    server.SetInteger("Protocol_Shared", target == TTarget::Shared ? 1 : 0);
    server.SetInteger("Protocol_TCPIP", target == TTarget::Tcp ? 1 : 0);
    if (secure) {
      vxos::TRegistryKey engine(keys + "/ServerEngine.reg");
      engine.SetInteger("OptionsCount", 1);
      engine.SetText("Options1", "seoIsSecure");
    }
    const std::string log = s.Root + "/server.log";
    s.Pid = vxtest::StartServerProcess(
        VX_TEST_VXSERVER,
        {"/NOSHOW", "/INTERACTIVE", "/IDENT=" + s.Ident, "/PORT=" + std::to_string(s.Port),
         "/PIPES=" + root_ + "/pipes", "/OBJECTS=" + root_ + "/objects", "/DATA=" + s.Root + "/data"},
        {{"KELMORA_REGISTRY_ROOT", s.Root + "/registry"}, {"KELMORA_OBJECT_FOLDER", ""}}, log, {}, true);
    if (!vxtest::WaitServerReady(s.Pid, log)) {
      ADD_FAILURE() << vxtest::FileText(log);
      vxtest::StopServerProcess(s.Pid, SIGKILL);
      return nullptr;
    }
    return &servers_.emplace(key, s).first->second;
  }

  // A remote engine over the parameter's transport to `server`.
  struct TClient {
    TvxComponentPtr<TvxBasePooledTransport> Transport;
    TvxComponentPtr<TvxRemoteServerEngine> Engine;
  };
  static void Connect(TClient& client, TTarget target, const TServer& server) {
    client.Transport.reset(vxtest::MakeTransport(KindOf(target), false, server.Ident, server.Port));
    client.Engine.reset(new TvxRemoteServerEngine());
    client.Engine->SetTransport(client.Transport.get());
    client.Engine->Open();
  }

  // A local engine with the SQL engine, its temporary store in `dir`.
  static TvxServerEngine* NewLocalEngine(const std::string& dir, TvxSqlEngine* sql, bool secure) {
    auto* e = new TvxServerEngine();
    e->SetMaxRAM(16);
    e->SetTempStoreSize(0);
    e->SetTempStorePath(dir + "/");
    if (secure) e->SetOptions(e->GetOptions() | vxSeo(seoIsSecure));
    e->seSetSqlEngine(sql);
    e->Open();
    return e;
  }

  void SetUp() override {
    dir_ = root_ + "/t" + std::to_string(++tests_);
    for (const char* sub : {"local", "target", "store"}) std::filesystem::create_directories(dir_ + "/" + sub);
    tag_ = "T" + std::to_string(tests_) + "_";
    local_.reset(NewLocalEngine(dir_ + "/store", &sql_, false));
    if (GetParam() == TTarget::Local) return;
    const TServer* server = Server(GetParam(), false);
    ASSERT_TRUE(server);
    Connect(client_, GetParam(), *server);
  }
  void TearDown() override {
    client_.Engine.reset();
    client_.Transport.reset();
    local_->Close();
    local_->seSetSqlEngine(nullptr);
    local_.reset();
  }

  // The engine under test: the local one or the remote one.
  TvxBaseServerEngine* Target() {
    return GetParam() == TTarget::Local ? static_cast<TvxBaseServerEngine*>(local_.get()) : client_.Engine.get();
  }
  static TSide SideOn(TvxBaseServerEngine* engine, const std::string& dir) {
    return TSide{[engine] {
                   TvxAbstractSession* s = nullptr;
                   EXPECT_EQ(engine->SessionOpen(s, "alice", "", "contract", vxtest::kFarTimeout), 0);
                   return s;
                 },
                 dir,
                 {}};
  }
  // Runs `scenario` on the engine under test; a remote run is compared
  // with a run on the local engine, line by line.
  void Run(const std::function<void(TSide&, TLog&)>& scenario) {
    TLog local, target;
    {
      TSide side = SideOn(local_.get(), dir_ + "/local");
      scenario(side, local);
    }
    ASSERT_FALSE(local.Lines.empty());
    if (GetParam() == TTarget::Local) return;
    {
      TSide side = SideOn(Target(), dir_ + "/target");
      scenario(side, target);
    }
    EXPECT_EQ(target.Lines.size(), local.Lines.size());
    for (std::size_t i = 0; i < local.Lines.size() && i < target.Lines.size(); ++i)
      EXPECT_EQ(target.Lines[i], local.Lines[i]) << "line " << i;
  }

  static inline std::string root_;
  static inline int tests_ = 0;
  static inline std::map<int, TServer> servers_;
  std::string dir_, tag_;
  TvxSqlEngine sql_;
  TvxComponentPtr<TvxServerEngine> local_;
  TClient client_;
};

// A path as the scenario's folder-relative text.
std::string Rel(const TSide& side, const std::string& path) {
  return path.rfind(side.Dir, 0) == 0 ? "<dir>" + path.substr(side.Dir.size()) : path;
}

std::string Joined(const vxos::TStringList& list) {
  std::string s;
  for (int i = 0; i < list.Count(); ++i) s += (i ? "," : "") + list.Get(i);
  return s;
}

// Waits (at most kFarWait) for a task to end, then frees it: "status R
// finished F result X", with " counted N" when `counted` is set.
std::string Finish(TvxAbstractTaskInfo* task, bool counted = false) {
  if (!task) return "no task";
  bool finished = false;
  TvxTaskStatus status;
  int32_t r = 0;
  vxtest::WaitUntil([&] { return (r = task->GetStatus(finished, status)) != 0 || finished; }, vxtest::kFarWait,
                    std::chrono::milliseconds(10));
  task->Free();
  return "status " + std::to_string(r) + " finished " + std::to_string(finished) + " result " +
         std::to_string(status.Result) + (counted ? " counted " + std::to_string(status.SecondCount) : "");
}

// "Plain" (an ID alone, no index) made and opened in `db`: a table whose
// records do not match "Parts".
TvxAbstractCursor* OpenPlain(TvxAbstractDatabase* db, TLog& log) {
  TvxDataDictionary plain;
  plain.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
  log("create plain", db->CreateTable(false, "Plain", "", &plain, 0, false));
  TvxAbstractCursor* other = nullptr;
  log("open plain",
      db->OpenTable(other, "Plain", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
  return other;
}

// ---- sessions and aliases -----------------------------------------------------------------------

// A log-on with a password the engine cannot authenticate gets the
// engine's code and no session; the engine without that rule accepts it.
TEST_P(Contract, LogOnAndAWrongPassword) {
  std::unique_ptr<TvxServerEngine, void (*)(TvxServerEngine*)> secureLocal(nullptr, [](TvxServerEngine* e) {
    e->Close();
    e->seSetSqlEngine(nullptr);
    e->Free();
  });
  TClient secureRemote;
  TvxBaseServerEngine* secure = nullptr;
  if (GetParam() == TTarget::Local) {
    secureLocal.reset(NewLocalEngine(dir_ + "/store", &sql_, true));
    secure = secureLocal.get();
  } else {
    const TServer* server = Server(GetParam(), true);
    ASSERT_TRUE(server);
    Connect(secureRemote, GetParam(), *server);
    secure = secureRemote.Engine.get();
  }
  TvxAbstractSession* s = reinterpret_cast<TvxAbstractSession*>(1);
  EXPECT_EQ(secure->SessionOpen(s, "alice", "wrong", "contract", vxtest::kFarTimeout), vxec::UnknownUser);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(Target()->SessionOpen(s, "alice", "any", "contract", vxtest::kFarTimeout), 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetUserName(), "alice");
  EXPECT_EQ(s->GetServerVersion(), vxEngineVersion);
  s->Free();
}

TEST_P(Contract, SessionOptionsPasswordsAndTransactions) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractSession* s = side.NewSession();
    ASSERT_TRUE(s);
    side.Sessions.push_back(s);
    std::string value;
    vxos::TStringList list;
    log("option set", s->OptionSet("Colour", "blue"));
    log("option own", s->OptionGetOwn("Colour", value));
    log.Note("value " + value);
    log("option missing", s->OptionGetOwn("Missing", value));
    // A remote session carries its client's description as an option of
    // its own ("_CurrentClientInfo", sent at log-on); the rest is the same.
    log("option list", s->OptionListOwn(list));
    bool clientInfo = false;
    for (int i = list.Count() - 1; i >= 0; --i)
      if (list.Get(i).rfind("_CurrentClientInfo=", 0) == 0) {
        clientInfo = true;
        list.Delete(i);
      }
    EXPECT_EQ(clientInfo, dynamic_cast<TvxRemoteSession*>(s) != nullptr);
    log.Note("options " + Joined(list));
    EXPECT_EQ(Joined(list), "Colour=blue");
    log("option delete", s->OptionDelete("Colour"));
    log("option delete again", s->OptionDelete("Colour"));
    log("password add", s->PasswordAdd("pw"));
    log("password remove", s->PasswordRemove("pw"));
    EXPECT_EQ(log("password remove unknown", s->PasswordRemove("nope")), vxec::ObjectNotFound);
    log("password remove empty", s->PasswordRemove(""));
    log("password remove all", s->PasswordRemoveAll());
    log("close tables", s->CloseInactiveTables());
    log("close folders", s->CloseInactiveFolders());
    for (const char* kind : {"0", "1", "3", "4", "x"}) {
      log(std::string("class names ") + kind, s->GetRegisteredClassNames(kind, list));
      log.Note(Joined(list));
    }
    // A transaction context shared by a database.
    TvxAbstractTransContext* tc = nullptr;
    log("context", s->TransContextCreate(tc, vxtest::kFarTimeout));
    ASSERT_TRUE(tc);
    int32_t level = -1;
    auto noteLevel = [&] {
      log("level", tc->GetTransactionLevel(level));
      log.Note("level " + std::to_string(level));
    };
    noteLevel();
    log("commit without", tc->Commit());
    log("rollback without", tc->Rollback());
    TvxAbstractDatabase* db = nullptr;
    log("database on context",
        s->DatabaseOpen(db, "Path", side.Dir, tc, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout));
    ASSERT_TRUE(db);
    log("create", db->CreateTable(false, "Parts", "", NotedParts().get(), 0, false));
    TvxAbstractCursor* c = TSide::Parts(db);
    ASSERT_TRUE(c);
    log("start", tc->StartTransaction(false, false));
    log("start nested", db->StartTransaction(false, false));
    noteLevel();
    log("insert 1", c->RecordInsert(0, TRow(c, 1).Data()));
    log("commit nested", tc->Commit());
    noteLevel();
    log("rollback", tc->Rollback());
    log.Note("after rollback " + Walk(c));
    EXPECT_EQ(log.Lines.back(), "after rollback | 8706");
    log("start", db->StartTransaction(false, false));
    log("insert 2", c->RecordInsert(0, TRow(c, 2).Data()));
    log("commit", db->Commit());
    log.Note("after commit " + Walk(c));
    log("start", tc->StartTransaction(false, false));
    log("insert 3", c->RecordInsert(0, TRow(c, 3).Data()));
    log("corrupt", tc->TransactionCorrupt());
    EXPECT_EQ(log("commit corrupt", tc->Commit()), vxec::TransactionCorrupt);
    // The corrupt transaction stays open until it is rolled back.
    EXPECT_EQ(log("level", tc->GetTransactionLevel(level)), 0);
    log("rollback corrupt", tc->Rollback());
    noteLevel();
    log.Note("after corrupt " + Walk(c));
    EXPECT_EQ(log.Lines.back(), "after corrupt 2 | 8706");
    // Databases that cannot be opened.
    TvxAbstractDatabase* other = nullptr;
    log("missing folder", s->DatabaseOpen(other, "Path", side.Dir + "/missing", nullptr, TvxServerOpenMode::ReadWrite,
                                          TvxServerShareMode::Shared, vxtest::kFarTimeout));
    log("unknown kind", s->DatabaseOpen(other, "Nothing", side.Dir, nullptr, TvxServerOpenMode::ReadWrite,
                                        TvxServerShareMode::Shared, vxtest::kFarTimeout));
    log("exclusive beside shared", s->DatabaseOpen(other, "Path", side.Dir, nullptr, TvxServerOpenMode::ReadWrite,
                                                   TvxServerShareMode::Exclusive, vxtest::kFarTimeout));
    log.Note(std::string("other ") + (other ? "set" : "null"));
    std::string path;
    log("path", db->GetPath(path));
    log.Note("path " + Rel(side, path));
    int64_t free = -1;
    log("free space", db->GetFreeSpace(free));
    log.Note(std::string("free ") + (free > 0 ? "some" : "none"));
  });
}

TEST_P(Contract, Aliases) {
  const std::string tag = tag_;
  Run([&tag](TSide& side, TLog& log) {
    TvxAbstractSession* s = side.NewSession();
    ASSERT_TRUE(s);
    side.Sessions.push_back(s);
    const std::string main = tag + "Main", other = tag + "Other";
    auto names = [&] {
      TvxAliasList list;
      std::string text = std::to_string(s->GetAliasNames(list)) + ":";
      for (const auto& a : list)
        if (a->Alias.rfind(tag, 0) == 0) text += " " + a->Alias.substr(tag.size()) + "=" + Rel(side, a->Path);
      return text;
    };
    std::string path;
    log("add", s->AliasAdd(main, side.Dir));
    EXPECT_EQ(log("add again", s->AliasAdd(main, side.Dir)), 10009);
    log("add empty name", s->AliasAdd("", side.Dir));
    log("get", s->AliasGetPath(main, path));
    log.Note("path " + Rel(side, path));
    log("get other case", s->AliasGetPath(tag + "MAIN", path));
    EXPECT_EQ(log("get unknown", s->AliasGetPath(tag + "Nowhere", path)), 10014);
    log.Note("names " + names());
    EXPECT_EQ(log.Lines.back(), "names 0: Main=<dir>");
    // A database by its alias.
    TvxAbstractDatabase* db = nullptr;
    log("open by name",
        s->DatabaseOpen(db, "Name", main, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout));
    ASSERT_TRUE(db);
    log("path", db->GetPath(path));
    log.Note("database path " + Rel(side, path));
    log("create", db->CreateTable(false, "Parts", "", NotedParts().get(), 0, false));
    db->Free();
    std::filesystem::create_directories(side.Dir + "/sub");
    log("rename", s->AliasModify(main, other, side.Dir));
    log("get renamed", s->AliasGetPath(main, path));
    log("move", s->AliasModify(other, other, side.Dir + "/sub"));
    log.Note("names " + names());
    EXPECT_EQ(log.Lines.back(), "names 0: Other=<dir>/sub");
    TvxAbstractDatabase* gone = nullptr;
    log("open by old name",
        s->DatabaseOpen(gone, "Name", main, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout));
    log("open by new name",
        s->DatabaseOpen(db, "Name", other, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout));
    if (db) {
      bool exists = true;
      log("table in the new folder", db->TableExists("Parts", "", exists, false));
      log.Note(std::string("exists ") + (exists ? "yes" : "no"));
      db->Free();
    }
    log("modify unknown", s->AliasModify(tag + "Nowhere", tag + "X", side.Dir));
    log("delete", s->AliasDelete(other));
    log("delete again", s->AliasDelete(other));
    log.Note("names " + names());
  });
}

// ---- tables, indices and tasks ------------------------------------------------------------------

// The fields and the indices of a dictionary.
std::string Describe(TvxDataDictionary& d) {
  std::string s = "fields";
  TvxFieldsDescriptor* f = d.GetFieldsDescriptor();
  for (int32_t i = 0; i < f->Count(); ++i) s += " " + f->GetField(i)->GetName();
  s += "; indices";
  if (TvxMainIndicesDescriptor* ix = d.GetIndicesDescriptor())
    for (int32_t i = 0; i < ix->Count(); ++i) s += " " + ix->GetIndex(i)->GetName();
  return s;
}

TEST_P(Contract, TablesIndicesAndTheirManagement) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    EXPECT_EQ(log("create again", db->CreateTable(false, "Parts", "", NotedParts().get(), 0, false)), 13060);
    log("create bad name", db->CreateTable(false, "a/b", "", NotedParts().get(), 0, false));
    bool exists = false;
    log("exists", db->TableExists("Parts", "", exists, false));
    log.Note(std::string("exists ") + (exists ? "yes" : "no"));
    log("exists missing", db->TableExists("Missing", "", exists, false));
    log.Note(std::string("exists ") + (exists ? "yes" : "no"));
    vxos::TStringList names;
    log("names", db->GetTableNames(names));
    log.Note("tables " + Joined(names));
    TvxDataDictionary dictionary;
    log("dictionary", db->GetDataDictionary("Parts", "", &dictionary));
    log.Note(Describe(dictionary));
    log("dictionary missing", db->GetDataDictionary("Missing", "", &dictionary));
    TvxAbstractCursor* c = side.Filled(db, 6);
    ASSERT_TRUE(c);
    c->Free();
    // An index on the name and the ID, added and dropped.
    {
      TvxDataDictionary d;
      TvxFieldsDescriptor* f = d.GetFieldsDescriptor();
      f->AddField("ID", "", vxtInt32, 0, 0, true);
      f->AddField("Name", "", vxtNullString, 20, 0, false);
      auto* index = d.EnsureIndicesDescriptor()->AddIndex("ByNameDesc", 0, nullptr, nullptr, "", vxDupNone);
      auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
      key->AddKeyField(1);
      key->AddKeyField(0);
      log("add index", db->AddIndex("Parts", "", index, false));
      EXPECT_EQ(log("add index again", db->AddIndex("Parts", "", index, false)), 10027);
      log("add index missing table", db->AddIndex("Missing", "", index, false));
    }
    log("dictionary", db->GetDataDictionary("Parts", "", &dictionary));
    log.Note(Describe(dictionary));
    c = TSide::Parts(db);
    ASSERT_TRUE(c);
    log("switch", c->SwitchToIndex("ByNameDesc", -1, false));
    log.Note("by name " + Walk(c));
    EXPECT_EQ(log.Lines.back(), "by name 5 3 1 6 4 2 | 8706");
    c->Free();
    log("drop index", db->DropIndex("Parts", "", "ByNameDesc", -1));
    log("drop index again", db->DropIndex("Parts", "", "ByNameDesc", -1));
    log("drop index by number", db->DropIndex("Parts", "", "", 9));
    // Exclusive opens against a shared one.
    c = TSide::Parts(db);
    TvxAbstractCursor* x = nullptr;
    log("exclusive beside shared",
        db->OpenTable(x, "Parts", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, 200, false));
    log("rename while open", db->RenameTable("Parts", "Stock", ""));
    c->Free();
    log("open missing",
        db->OpenTable(x, "Missing", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
    // Rename, auto-increment, password, empty, delete.
    log("rename", db->RenameTable("Parts", "Stock", ""));
    log("exists old", db->TableExists("Parts", "", exists, false));
    log.Note(std::string("exists ") + (exists ? "yes" : "no"));
    log("rename missing", db->RenameTable("Parts", "Other", ""));
    uint32_t autoInc = 99;
    log("auto-inc", db->GetAutoIncValue("Stock", "", autoInc));
    log.Note("auto-inc " + std::to_string(autoInc));
    x = nullptr;
    log("open renamed",
        db->OpenTable(x, "Stock", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
    if (x) {
      log.Note("rows " + Walk(x));
      EXPECT_EQ(log.Lines.back(), "rows 1 2 3 4 5 6 | 8706");
      x->Free();
    }
    log("empty", db->EmptyTable("Stock", ""));
    // A table with a password.
    log("create locked", db->CreateTable(false, "Locked", "secret", NotedParts().get(), 0, false));
    x = nullptr;
    EXPECT_EQ(log("open without password", db->OpenTable(x, "Locked", "", TvxServerOpenMode::ReadOnly,
                                                         TvxServerShareMode::Shared, vxtest::kFarTimeout, false)),
              10015);
    log("password wrong old", db->ChangeTablePassword("Locked", "wrong", "other"));
    log("password", db->ChangeTablePassword("Locked", "secret", "other"));
    log("open with the old one",
        db->OpenTable(x, "Locked", "secret", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
    log("open with the new one",
        db->OpenTable(x, "Locked", "other", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
    if (x) {
      log.Note("locked rows " + Walk(x));
      x->Free();
    }
    log("delete locked without password", db->DeleteTable("Locked", ""));
    log("delete locked", db->DeleteTable("Locked", "other"));
    vxos::TStringList changed;
    log("changed", db->GetChangedTables(changed));
    log("delete", db->DeleteTable("Stock", ""));
    EXPECT_EQ(log("delete again", db->DeleteTable("Stock", "")), 10024);
    log("names", db->GetTableNames(names));
    log.Note("tables " + Joined(names));
    EXPECT_EQ(log.Lines.back(), "tables ");
  });
}

// The tasks of a database run to their end; the table holds what it held,
// reordered, repacked or restructured as asked.
TEST_P(Contract, TasksRunToTheirEnd) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxAbstractCursor* c = side.Filled(db, 12);
    ASSERT_TRUE(c);
    for (int32_t id : {3, 4, 9}) {
      Seek(c, id);
      log("delete " + std::to_string(id), c->RecordDelete(nullptr));
    }
    c->Free();
    auto content = [&](const std::string& table, const std::string& index) {
      TvxAbstractCursor* t = TSide::Parts(db, table);
      if (!t) return std::string("cannot open");
      std::string s;
      if (!index.empty()) s = "switch " + std::to_string(t->SwitchToIndex(index, -1, false)) + " ";
      TRow row(t);
      t->SetToBegin();
      while (t->RecordGetNext(0, row.Data()) == 0) s += std::to_string(row.ID()) + ":" + row.Name() + " ";
      s += "count " + std::to_string(Count(t));
      t->Free();
      return s;
    };
    TvxAbstractTaskInfo* task = nullptr;
    log("rebuild", db->RebuildIndex("Parts", "", "ByName", -1, task));
    log.Note("rebuild " + Finish(task));
    log.Note(content("Parts", "ByName"));
    EXPECT_EQ(log.Lines.back(), "switch 0 5:part0 10:part0 8:part1 1:part2 6:part2 11:part2 2:part4 7:part4 12:part4 count 9");
    task = nullptr;
    log("rebuild unknown index", db->RebuildIndex("Parts", "", "Nowhere", -1, task));
    if (task) log.Note("rebuild unknown " + Finish(task));
    task = nullptr;
    log("pack", db->PackTable("Parts", "", task));
    log.Note("pack " + Finish(task));
    EXPECT_EQ(log.Lines.back(), "pack status 0 finished 1 result 0");
    log.Note(content("Parts", ""));
    task = nullptr;
    log("recover", db->RecoverTable("Parts", "", task));
    log.Note("recover " + Finish(task));
    log.Note(content("Parts", "ByName"));
    task = nullptr;
    log("pack missing", db->PackTable("Missing", "", task));
    if (task) log.Note("pack missing " + Finish(task));
    // A restructure: the name longer, a new column, the note dropped.
    {
      std::unique_ptr<TvxDataDictionary> from = NotedParts();
      TvxDataDictionary to;
      TvxFieldsDescriptor* f = to.GetFieldsDescriptor();
      f->AddField("ID", "", vxtInt32, 0, 0, true);
      f->AddField("Name", "", vxtNullString, 40, 0, false);
      f->AddField("Extra", "", vxtInt32, 0, 0, false);
      auto* index = to.EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
      static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
      TvxTableMapperDescriptor mapper;
      mapper.MapAllTablesAndFieldsByName(from.get(), &to, dlaBestFit);
      task = nullptr;
      log("restructure", db->RestructureTable("Parts", "", &to, &mapper, task));
      log.Note("restructure " + Finish(task));
      log.Note(content("Parts", "ByID"));
      EXPECT_EQ(log.Lines.back(), "switch 0 1:part2 2:part4 5:part0 6:part2 7:part4 8:part1 10:part0 11:part2 12:part4 count 9");
      TvxDataDictionary back;
      log("dictionary", db->GetDataDictionary("Parts", "", &back));
      log.Note(Describe(back));
    }
    // A copy into another database of the session.
    std::filesystem::create_directories(side.Dir + "/copy");
    TvxAbstractDatabase* other = nullptr;
    log("other database", side.Sessions.back()->DatabaseOpen(other, "Path", side.Dir + "/copy", nullptr,
                                                             TvxServerOpenMode::ReadWrite,
                                                             TvxServerShareMode::Shared, vxtest::kFarTimeout));
    ASSERT_TRUE(other);
    task = nullptr;
    log("copy", db->CopyTable("Parts", "", other, task));
    log.Note("copy " + Finish(task));
    TvxAbstractCursor* copied = nullptr;
    log("open copy",
        other->OpenTable(copied, "Parts", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
    if (copied) {
      log("switch", copied->SwitchToIndex("ByID", -1, false));
      log.Note("copied " + Walk(copied));
      EXPECT_EQ(log.Lines.back(), "copied 1 2 5 6 7 8 10 11 12 | 8706");
      copied->Free();
    }
  });
}

TEST_P(Contract, PositioningRecordsAndKeys) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 6);
    ASSERT_TRUE(c);
    log.Note("forward " + Walk(c));
    log.Note("backward " + Walk(c, true));
    EXPECT_EQ(log.Lines.back(), "backward 6 5 4 3 2 1 | 8705");
    TRow row(c);
    log("get at end", c->RecordGet(0, row.Data()));
    log("begin", c->SetToBegin());
    log("get at begin", c->RecordGet(0, row.Data()));
    EXPECT_EQ(log("duplicate key", c->RecordInsert(0, TRow(c, 3).Data())), 9729);
    // Keys given as records on ByID.
    log("key 4", c->SetToKey(0, 1, 0, true, TRow(c, 4).Data()));
    log("get on the gap", c->RecordGet(0, row.Data()));
    log("next", c->RecordGetNext(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    TRow found(c);
    log("get for key 5", c->RecordGetForKey(1, 0, true, TRow(c, 5).Data(), found.Data(), 0, true));
    log.Note("found " + std::to_string(found.ID()));
    int8_t order = 0;
    log("compare 3 5", c->CompareKeys(1, 0, true, TRow(c, 3).Data(), true, TRow(c, 5).Data(), order));
    log.Note("order " + std::to_string(order));
    // A comparison needs both keys, given as records or as built keys.
    EXPECT_EQ(log("compare without key 1", c->CompareKeys(1, 0, true, nullptr, true, TRow(c, 5).Data(), order)),
              vxec::InvalidParameter);
    EXPECT_EQ(log("compare without key 2", c->CompareKeys(1, 0, true, TRow(c, 3).Data(), true, nullptr, order)),
              vxec::InvalidParameter);
    EXPECT_EQ(log("compare without built keys", c->CompareKeys(1, 0, false, nullptr, false, nullptr, order)),
              vxec::InvalidParameter);
    // Modify the record the cursor stands on, then read it back.
    log("key 5", Seek(c, 5));
    log("get locked", c->RecordGet(2, row.Data()));
    row.Fields->SetRecordFieldAsVariant(row.Data(), kName, TvxVariant::AnsiString("changed"));
    log("modify", c->RecordModify(row.Data(), true));
    TRow back(c);
    log("get", c->RecordGet(0, back.Data()));
    log.Note("name " + back.Name());
    log("key 2", Seek(c, 2));
    TRow gone(c);
    log("delete", c->RecordDelete(gone.Data()));
    // The table cursor leaves the caller's buffer as it was.
    EXPECT_EQ(gone.Bytes, TRow(c).Bytes);
    log("get deleted", c->RecordGet(0, row.Data()));
    log.Note("count " + std::to_string(Count(c)));
    uint32_t n = 0;
    log("count ex 0", c->GetRecordCountEx(0, n));
    log.Note("n " + std::to_string(n));
    // Record numbers.
    int32_t number = 0;
    log("key 4", Seek(c, 4));
    log("recno", c->GetRecNo(number, false));
    log.Note("number " + std::to_string(number));
    log("to recno 2", c->SetToRecNo(2, false));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    // Another index, by name.
    log("switch ByName", c->SwitchToIndex("ByName", -1, false));
    int32_t index = -9;
    c->GetIndexID(index);
    log.Note("index " + std::to_string(index) + " walk " + Walk(c));
    log("switch nowhere", c->SwitchToIndex("Nowhere", -1, false));
    log("switch ByID", c->SwitchToIndex("ByID", -1, false));
    // A clone moved elsewhere and the cursor set to it.
    TvxAbstractCursor* clone = nullptr;
    log("clone", c->CursorClone(TvxServerOpenMode::ReadWrite, clone));
    ASSERT_TRUE(clone);
    clone->GetIndexID(index);
    log.Note("clone index " + std::to_string(index));
    log("clone key 6", Seek(clone, 6));
    log("to clone", c->SetToCursor(clone));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    clone->Free();
    uint32_t autoInc = 0;
    log("auto-inc", c->GetAutoIncValue(autoInc));
    log("set auto-inc", c->SetAutoIncValue(41));
    log("auto-inc", c->GetAutoIncValue(autoInc));
    log.Note("value " + std::to_string(autoInc));
    log("delete all", c->DeleteRecords());
    log.Note("after " + Walk(c));
  });
}

std::string Describe(TvxDataDictionary& d);

// Keys of an index with duplicates: every search action with whole and
// partial keys, reads for a key in every search mode, and the dictionary a
// cursor reports.
TEST_P(Contract, KeysAndSearchActions) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 12);  // names part0..part4, each several times
    ASSERT_TRUE(c);
    log("switch ByName", c->SwitchToIndex("ByName", -1, false));
    TRow row(c);
    auto named = [&](const std::string& name) {
      TRow key(c);
      key.Fields->SetRecordFieldAsVariant(key.Data(), kName, TvxVariant::AnsiString(name));
      return key;
    };
    for (const char* name : {"part2", "part", "part9", ""}) {
      for (uint8_t action = 0; action <= 5; ++action) {
        for (int32_t partial : {0, 4}) {
          TRow key = named(name);
          const int32_t r = c->SetToKey(action, 1, partial, true, key.Data());
          const int32_t n = c->RecordGetNext(0, row.Data());
          log.Note(std::string("key '") + name + "' action " + std::to_string(action) + " partial " +
                   std::to_string(partial) + ": " + std::to_string(r) + " next " + std::to_string(n) +
                   (n == 0 ? " " + std::to_string(row.ID()) : ""));
        }
      }
      for (int32_t mode : {0, 1, 2, 3, 4, 5}) {
        TRow key = named(name);
        const int32_t r = c->RecordGetForKey(1, 0, true, key.Data(), row.Data(), static_cast<uint8_t>(mode), true);
        log.Note(std::string("for key '") + name + "' mode " + std::to_string(mode) + ": " + std::to_string(r) +
                 (r == 0 ? " " + std::to_string(row.ID()) : ""));
      }
    }
    // The dictionary a cursor reports.
    log.Note("cursor " + Describe(*c->GetDataDictionary()));
  });
}

// Record numbers: of the index order, counted from either end, within a
// range, and under server-side and client-side filters.
TEST_P(Contract, RecordNumbers) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 9);
    ASSERT_TRUE(c);
    TRow row(c);
    auto numbers = [&](const std::string& what) {
      std::string s = what + ":";
      for (int32_t id : {2, 5, 9}) {
        int32_t forward = -1, backward = -1;
        const int32_t seek = Seek(c, id);
        const int32_t a = c->GetRecNo(forward, false), b = c->GetRecNo(backward, true);
        s += " " + std::to_string(id) + "@" + std::to_string(seek) + "/" + std::to_string(a) + ":" +
             std::to_string(forward) + "/" + std::to_string(b) + ":" + std::to_string(backward);
      }
      // On the gap a key leaves.
      for (int32_t id : {4, 5}) {
        int32_t number = -9;
        const int32_t key = c->SetToKey(0, 1, 0, true, TRow(c, id).Data());
        const int32_t a = c->GetRecNo(number, false);
        s += " gap" + std::to_string(id) + "@" + std::to_string(key) + "/" + std::to_string(a) + ":" +
             std::to_string(number);
      }
      // Set to a number, then where the next read goes.
      for (int32_t n : {0, 1, 3, 9, 10, -1}) {
        for (bool backward : {false, true}) {
          const int32_t r = c->SetToRecNo(n, backward);
          const int32_t g = r == 0 ? c->RecordGet(0, row.Data()) : c->RecordGetNext(0, row.Data());
          s += " #" + std::to_string(n) + (backward ? "b" : "f") + "=" + std::to_string(r) + "/" + std::to_string(g) +
               (g == 0 ? ":" + std::to_string(row.ID()) : "");
        }
      }
      log.Note(s);
    };
    log("supported", c->CheckRecNoSupported());
    numbers("plain");
    EXPECT_EQ(log.Lines.back(),
              "plain: 2@0/0:2/0:8 5@0/0:5/0:5 9@0/0:9/0:1 gap4@0/8709:-1 gap5@0/8709:-1 #0f=8705/0:1 #0b=8706/8706 "
              "#1f=0/0:1 #1b=0/0:9 #3f=0/0:3 #3b=0/0:7 #9f=0/0:9 #9b=0/0:1 #10f=8706/8706 #10b=8705/0:1 "
              "#-1f=8705/0:1 #-1b=8706/8706");
    log("switch ByName", c->SwitchToIndex("ByName", -1, false));
    numbers("by name");
    log("switch ByID", c->SwitchToIndex("ByID", -1, false));
    log("range 3..7", c->SetRange(1, 0, true, TRow(c, 3).Data(), true, 1, 0, true, TRow(c, 7).Data(), true));
    numbers("range");
    log("reset", c->ResetRange());
    const std::vector<uint8_t> above4 = IdAbove(4);
    TvxBaseFilterEngine* server = nullptr;
    log("server filter", c->FilterAddSimpleExpression(above4.data(), server));
    log("activate", c->FilterActivate(server));
    log("supported", c->CheckRecNoSupported());
    numbers("server filter");
    log("remove", c->FilterRemove(nullptr));
    TvxBaseFilterEngine* client = nullptr;
    log("client filter", c->FilterAddCallback(reinterpret_cast<intptr_t>(row.Fields), &EvenIds, client));
    log("activate", c->FilterActivate(client));
    log("supported", c->CheckRecNoSupported());
    numbers("client filter");
    // The even IDs 2, 4, 6, 8 numbered as the order has them.
    EXPECT_EQ(log.Lines.back(),
              "client filter: 2@0/0:1/0:4 5@0/0:3/0:2 9@8706/8706:-1/8706:-1 gap4@0/8709:-1 gap5@0/8709:-1 "
              "#0f=8705/0:2 #0b=8706/8706 #1f=0/0:2 #1b=0/0:8 #3f=0/0:6 #3b=0/0:4 #9f=8706/8706 #9b=8705/0:2 "
              "#10f=8706/8706 #10b=8705/0:2 #-1f=8705/0:2 #-1b=8706/8706");
    log("remove", c->FilterRemove(nullptr));
  });
}

TEST_P(Contract, Ranges) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 8);
    ASSERT_TRUE(c);
    log("range 2..5)", c->SetRange(1, 0, true, TRow(c, 2).Data(), true, 1, 0, true, TRow(c, 5).Data(), false));
    log.Note(Walk(c) + " / " + Walk(c, true) + " count " + std::to_string(Count(c)));
    EXPECT_EQ(log.Lines.back(), "2 3 4 | 8706 / 4 3 2 | 8705 count 3");
    log("range (6..", c->SetRange(1, 0, true, TRow(c, 6).Data(), false, 0, 0, false, nullptr, true));
    log.Note(Walk(c));
    log("range ..3]", c->SetRange(0, 0, false, nullptr, true, 1, 0, true, TRow(c, 3).Data(), true));
    log.Note(Walk(c));
    log("outside", c->SetToKey(0, 1, 0, true, TRow(c, 7).Data()));
    log("reset", c->ResetRange());
    log.Note(Walk(c) + " count " + std::to_string(Count(c)));
  });
}

TEST_P(Contract, ServerAndClientSideFilters) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxAbstractCursor* c = side.Filled(db, 9);
    ASSERT_TRUE(c);
    const std::vector<uint8_t> above5 = IdAbove(5), above2 = IdAbove(2);
    TvxBaseFilterEngine* server = nullptr;
    log("add", c->FilterAddSimpleExpression(above5.data(), server));
    log.Note("inactive " + Walk(c));
    log("activate", c->FilterActivate(server));
    log.Note("active " + Walk(c) + " / " + Walk(c, true) + " count " + std::to_string(Count(c)));
    EXPECT_EQ(log.Lines.back(), "active 6 7 8 9 | 8706 / 9 8 7 6 | 8705 count 4");
    TRow row(c);
    log("get for key 3", c->RecordGetForKey(1, 0, true, TRow(c, 3).Data(), row.Data(), 0, true));
    // What the server's filter passes, copied.
    log("create copy", db->CreateTable(false, "Copy", "", NotedParts().get(), 0, false));
    TvxAbstractCursor* copy = TSide::Parts(db, "Copy");
    ASSERT_TRUE(copy);
    log("copy", c->CopyRecords(copy, 0, 0));
    log.Note("copied " + Walk(copy));
    copy->Free();
    log("timeout", c->SetFilterTimeout(1000));
    log("deactivate all", c->FilterDeactivate(nullptr));
    log.Note("deactivated " + Walk(c));
    // A client-side filter beside the server's.
    TvxBaseFilterEngine* client = nullptr;
    log("add callback", c->FilterAddCallback(reinterpret_cast<intptr_t>(row.Fields), &EvenIds, client));
    log("activate all", c->FilterActivate(nullptr));
    log.Note("both " + Walk(c) + " count " + std::to_string(Count(c)));
    EXPECT_EQ(log.Lines.back(), "both 6 8 | 8706 count 2");
    log("remove server one", c->FilterRemove(server));
    log.Note("even " + Walk(c));
    // What the client-side filter passes, read in a batch and counted in
    // every mode, at once and as a task, without and with a range.
    {
      TvxMemoryStream batch(0);
      c->SetToBegin();
      log("batch", c->RecordGetBatch(10, vxBatchOption(gboBookmarks), &batch, -1, true));
      log.Note("batch " + Hex(batch.GetMemory(), static_cast<std::size_t>(batch.GetSize())));
      for (bool range : {false, true}) {
        if (range) log("range 3..", c->SetRange(1, 0, true, TRow(c, 3).Data(), true, 0, 0, false, nullptr, true));
        for (uint8_t mode : {0, 1, 2, 3, 4}) {
          uint32_t n = 0;
          log("count mode " + std::to_string(mode), c->GetRecordCountEx(mode, n));
          log.Note("n " + std::to_string(n));
          TvxAbstractTaskInfo* counting = nullptr;
          log("count task mode " + std::to_string(mode), c->GetRecordCountAsyncEx(mode, counting));
          log.Note(Finish(counting, true));
        }
      }
      log("reset range", c->ResetRange());
    }
    log("remove all", c->FilterRemove(nullptr));
    log("remove again", c->FilterRemove(server));
    log.Note("none " + Walk(c));
    // A key filter on ByID.
    TvxBaseFilterEngine* key = nullptr;
    log("key add", c->KeyFilterAddSimpleExpression(above2.data(), key));
    log("key activate", c->KeyFilterActivate(key));
    log.Note("keys " + Walk(c));
    log("key deactivate", c->KeyFilterDeactivate(key));
    log.Note("no keys " + Walk(c));
    log("key remove", c->KeyFilterRemove(key));
    // The cursor positioned by a filter descriptor.
    TvxSimpleExpressionFilterDescriptor to(above5.data());
    log("to filter", c->SetToFilter(&to, nullptr, false));
    log("get", c->RecordGet(0, row.Data()));
    if (log.Lines.back() == "get -> 0") log.Note("on " + std::to_string(row.ID()));
  });
}

// Accepts keys of ByID above 3 (a key filter only the client can run);
// `user` is a key engine of the index.
bool KeyIdAbove3(intptr_t user, const void* key) {
  TvxVariant v;
  reinterpret_cast<TvxBaseKeyEngine*>(user)->KeyToVariant(key, 0, v);
  return !v.IsNull() && v.AsInt64() > 3;
}

// What only the client can filter: copies under a callback record filter
// (the records it passes, their BLOBs copied or left out, the cursor put
// back, the copy checks), a callback key filter on the keys of the current
// index (walks, counts, keyed reads, record numbers, batches, deletion, with
// a record filter beside it), and a record deleted under a callback filter.
TEST_P(Contract, CopiesAndKeyFiltersTheClientRuns) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxAbstractCursor* c = side.Filled(db, 9);
    ASSERT_TRUE(c);
    TRow row(c);
    // Part 4 gets a note.
    uint64_t blob = 0;
    log("seek 4", Seek(c, 4));
    log("get 4", c->RecordGet(0, row.Data()));
    log("blob", c->BlobCreate(kNote, blob));
    log("write", c->BlobWrite(kNote, 0, blob, 6, "note 4"));
    row.SetNote(blob);
    log("modify 4", c->RecordModify(row.Data(), true));
    auto noteOf = [&](TvxAbstractCursor* cursor, int32_t id) {
      TRow r(cursor);
      if (int32_t code = Seek(cursor, id)) return "seek " + std::to_string(code);
      if (int32_t code = cursor->RecordGet(0, r.Data())) return "get " + std::to_string(code);
      if (r.Note() == 0) return std::string("null");
      uint32_t length = 0;
      TvxMemoryStream text(0);
      cursor->BlobGetLength(kNote, length, r.Note(), false);
      cursor->BlobRead(kNote, 0, r.Note(), length, &text, false);
      return "'" + Text(text) + "'";
    };
    TvxBaseFilterEngine* even = nullptr;
    log("add callback", c->FilterAddCallback(reinterpret_cast<intptr_t>(row.Fields), &EvenIds, even));
    log("activate", c->FilterActivate(even));
    log("seek 6", Seek(c, 6));
    log("create copy", db->CreateTable(false, "Copy", "", NotedParts().get(), 0, false));
    log("create copy2", db->CreateTable(false, "Copy2", "", NotedParts().get(), 0, false));
    TvxAbstractCursor* copy = TSide::Parts(db, "Copy");
    TvxAbstractCursor* copy2 = TSide::Parts(db, "Copy2");
    ASSERT_TRUE(copy && copy2);
    EXPECT_EQ(log("copy", c->CopyRecords(copy, 1, 0)), 0);
    log("get after copy", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    log.Note("copied " + Walk(copy) + " note of 4 " + noteOf(copy, 4));
    EXPECT_EQ(log.Lines.back(), "copied 2 4 6 8 | 8706 note of 4 'note 4'");
    log("copy ex", c->CopyRecordsEx(copy2, 0, 2, false));
    log.Note("copied " + Walk(copy2) + " note of 4 " + noteOf(copy2, 4));
    EXPECT_EQ(log.Lines.back(), "copied 2 4 6 8 | 8706 note of 4 null");
    // Copied again: the keys clash, nothing of the copy stays.
    log("copy again", c->CopyRecords(copy, 0, 0));
    log.Note("after the clash " + Walk(copy));
    // Inside a transaction of the caller, which then rolls it back.
    log("create copy3", db->CreateTable(false, "Copy3", "", NotedParts().get(), 0, false));
    TvxAbstractCursor* copy3 = TSide::Parts(db, "Copy3");
    ASSERT_TRUE(copy3);
    log("start", db->StartTransaction(false, false));
    EXPECT_EQ(log("copy in a transaction", c->CopyRecords(copy3, 0, 0)), 0);
    log.Note("inside " + Walk(copy3));
    log("roll back", db->Rollback());
    log.Note("rolled back " + Walk(copy3));
    EXPECT_EQ(log.Lines.back(), "rolled back | 8706");
    copy3->Free();
    TvxAbstractCursor* reader = nullptr;
    log("clone", c->CursorClone(TvxServerOpenMode::ReadOnly, reader));
    ASSERT_TRUE(reader);
    log("copy onto the same table", c->CopyRecords(reader, 0, 0));
    TvxAbstractCursor* other = OpenPlain(db, log);
    ASSERT_TRUE(other);
    log("copy to a mismatched table", c->CopyRecords(other, 0, 0));
    // A record deleted under the filter: the caller's buffer as the
    // cursor leaves it.
    log("seek 8", Seek(c, 8));
    TRow deleted(c, 99);
    log("delete 8", c->RecordDelete(deleted.Data()));
    log.Note("buffer " + std::to_string(deleted.ID()) + " walk " + Walk(c));
    log("remove", c->FilterRemove(nullptr));
    // A key filter the client runs.
    int32_t index = -1;
    c->GetIndexID(index);
    std::unique_ptr<TvxBaseKeyEngine> keys(
        TvxBaseKeyEngine::CreateFor(c->GetTableDescriptor()->GetIndicesDescriptor()->GetIndex(index)->GetKeyDescriptor()));
    TvxBaseFilterEngine* key = nullptr;
    log("key add callback", c->KeyFilterAddCallback(reinterpret_cast<intptr_t>(keys.get()), &KeyIdAbove3, key));
    log("key activate", c->KeyFilterActivate(key));
    log.Note("keys " + Walk(c) + " / " + Walk(c, true) + " count " + std::to_string(Count(c)));
    EXPECT_EQ(log.Lines.back(), "keys 4 5 6 7 9 | 8706 / 9 7 6 5 4 | 8705 count 5");
    log("get for key 2", c->RecordGetForKey(1, 0, true, TRow(c, 2).Data(), row.Data(), 0, true));
    log.Note("on " + std::to_string(row.ID()));
    // Searches for a key the filter refuses (the nearest key it passes),
    // and for one it passes. (An exact search is the server's index's
    // answer on the keys without the client's filter.)
    for (int32_t id : {2, 5}) {
      for (uint8_t action : {0, 1, 3, 4}) {
        if (id == 2 && (action == 0 || action == 3)) continue;
        TRow found(c);
        const int32_t r = c->SetToKey(action, 1, 0, true, TRow(c, id).Data());
        const int32_t next = c->RecordGetNext(0, found.Data());
        log.Note("key " + std::to_string(id) + " action " + std::to_string(action) + " -> " + std::to_string(r) +
                 " next " + std::to_string(next) + (next == 0 ? ":" + std::to_string(found.ID()) : ""));
      }
    }
    int32_t number = -1;
    log("seek 6", Seek(c, 6));
    log("rec no", c->GetRecNo(number, false));
    log.Note("number " + std::to_string(number));
    log("to rec no 2", c->SetToRecNo(2, false));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    {
      TvxMemoryStream batch(0);
      c->SetToBegin();
      log("batch", c->RecordGetBatch(3, vxBatchOption(gboBookmarks), &batch, -1, true));
      log.Note("batch " + Hex(batch.GetMemory(), static_cast<std::size_t>(batch.GetSize())));
    }
    uint32_t n = 0;
    log("count mode 3", c->GetRecordCountEx(3, n));
    log.Note("n " + std::to_string(n));
    // With the record filter beside it: the even keys above 3 go.
    log("add callback", c->FilterAddCallback(reinterpret_cast<intptr_t>(row.Fields), &EvenIds, even));
    log("activate", c->FilterActivate(even));
    log.Note("both " + Walk(c));
    log("delete records", c->DeleteRecords());
    log("remove", c->FilterRemove(nullptr));
    log.Note("left " + Walk(c));
    EXPECT_EQ(log.Lines.back(), "left 5 7 9 | 8706");
    // Another index: the key filter stops.
    log("switch ByName", c->SwitchToIndex("ByName", -1, false));
    log.Note("by name " + Walk(c));
    log("key remove", c->KeyFilterRemove(nullptr));
    other->Free();
    reader->Free();
    copy2->Free();
    copy->Free();
  });
}

TEST_P(Contract, Bookmarks) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 6);
    ASSERT_TRUE(c);
    int32_t index = -1;
    c->GetIndexID(index);
    const int32_t size = c->GetTableDescriptor()->GetBookmarkSize(index);
    std::vector<uint8_t> at3(static_cast<std::size_t>(size)), at5(at3.size());
    log("key 3", Seek(c, 3));
    log("mark 3", c->GetBookmark(at3.data(), size));
    log("key 5", Seek(c, 5));
    log("mark 5", c->GetBookmark(at5.data(), size));
    log.Note("bytes " + Hex(at3.data(), at3.size()));
    int8_t order = 9;
    log("compare 3 5", c->CompareBookmarks(at3.data(), at5.data(), size, order));
    log.Note("order " + std::to_string(order));
    EXPECT_EQ(order, -1);
    log("compare 5 3", c->CompareBookmarks(at5.data(), at3.data(), size, order));
    log.Note("order " + std::to_string(order));
    log("end", c->SetToEnd());
    log("to 3", c->SetToBookmark(at3.data(), size));
    TRow row(c);
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    TvxVariant value;
    log("as variant", c->GetBookmarkAsVariant(at3.data(), size, value));
    log.Note("value " + (value.IsNull() ? std::string("null") : value.AsString()));
    // A damaged bookmark and one of another size are refused.
    std::vector<uint8_t> damaged = at3;
    damaged[14] ^= 0x40;
    EXPECT_EQ(log("damaged", c->SetToBookmark(damaged.data(), size)), 10021);
    log("short", c->SetToBookmark(at3.data(), size - 1));
    log("compare damaged", c->CompareBookmarks(damaged.data(), at5.data(), size, order));
    log("variant damaged", c->GetBookmarkAsVariant(damaged.data(), size, value));
    log("get after refusals", c->RecordGet(0, row.Data()));
    log.Note("still " + std::to_string(row.ID()));
    // The record of a bookmark deleted meanwhile.
    log("key 3", Seek(c, 3));
    log("delete 3", c->RecordDelete(nullptr));
    log("to deleted", c->SetToBookmark(at3.data(), size));
    log("get", c->RecordGet(0, row.Data()));
    log("next", c->RecordGetNext(0, row.Data()));
    log.Note("next " + std::to_string(row.ID()));
  });
}

// A table given no index of its own: its cursors stand on the index the
// engine gives every table.
TEST_P(Contract, BookmarksOfATableWithoutIndices) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxDataDictionary plain;
    plain.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
    ASSERT_EQ(db->CreateTable(false, "Plain", "", &plain, 0, false), 0);
    TvxAbstractCursor* c = nullptr;
    log("open", db->OpenTable(c, "Plain", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
    ASSERT_TRUE(c);
    int32_t index = 9;
    c->GetIndexID(index);
    log.Note("index " + std::to_string(index));
    TRow row(c);
    for (int32_t id : {5, 6, 7}) {
      c->GetTableDescriptor()->GetFieldsDescriptor()->SetRecordFieldAsVariant(row.Data(), kID, TvxVariant(id));
      log("insert", c->RecordInsert(0, row.Data()));
    }
    const int32_t size = index < 0 ? vxBookmarkHeaderSize : c->GetTableDescriptor()->GetBookmarkSize(index);
    std::vector<uint8_t> a(static_cast<std::size_t>(size)), b(a.size());
    log("begin", c->SetToBegin());
    log("next", c->RecordGetNext(0, row.Data()));
    log("mark", c->GetBookmark(a.data(), size));
    log("next", c->RecordGetNext(0, row.Data()));
    log("mark", c->GetBookmark(b.data(), size));
    int8_t order = 0;
    if (log("compare", c->CompareBookmarks(a.data(), b.data(), size, order)) == 0)
      log.Note("order " + std::to_string(order));
    TvxVariant value;
    log("as variant", c->GetBookmarkAsVariant(b.data(), size, value));
    log.Note("value " + (value.IsNull() ? std::string("null") : value.AsString()));
    b[9] ^= 1;  // the key-valid flag
    log("damaged", c->SetToBookmark(b.data(), size));
    log("to first", c->SetToBookmark(a.data(), size));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
  });
}

TEST_P(Contract, RecordAndTableLocksOfTwoSessions) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* a = side.Filled(side.Database(), 3);
    TvxAbstractCursor* b = TSide::Parts(side.Database());
    ASSERT_TRUE(a && b);
    b->SetTimeout(50);  // each conflict below waits this long
    TRow row(a);
    log("a key 2", Seek(a, 2));
    log("a lock 2", a->RecordGet(2, row.Data()));
    bool locked = false;
    log("a locked?", a->IsRecordLocked(2, locked));
    log.Note(std::string("a holds ") + (locked ? "yes" : "no"));
    log("b key 2", Seek(b, 2));
    TRow other(b);
    EXPECT_EQ(log("b lock 2", b->RecordGet(2, other.Data())), 10241);
    log("b read 2", b->RecordGet(0, other.Data()));
    other.Fields->SetRecordFieldAsVariant(other.Data(), kName, TvxVariant::AnsiString("by b"));
    log("b modify 2", b->RecordModify(other.Data(), true));
    log("b locked?", b->IsRecordLocked(2, locked));
    log.Note(std::string("b holds ") + (locked ? "yes" : "no"));
    log("a release", a->RecordRelLock(false));
    log("b lock 2 now", b->RecordGet(2, other.Data()));
    log("b release all", b->RecordRelLock(true));
    // Table locks.
    log("a table write", a->TableLockAcquire(2));
    log("a table locked?", a->IsTableLocked(2, locked));
    log.Note(std::string("a table ") + (locked ? "yes" : "no"));
    EXPECT_EQ(log("b table read", b->TableLockAcquire(1)), 10245);
    log("b table locked?", b->IsTableLocked(1, locked));
    log.Note(std::string("b table ") + (locked ? "yes" : "no"));
    log("b insert", b->RecordInsert(0, TRow(b, 9).Data()));
    log("a table release", a->TableLockRelease(2, false));
    log("b table read now", b->TableLockAcquire(1));
    log("b table release all", b->TableLockRelease(1, true));
    log.Note("b sees " + Walk(b));
  });
}

TEST_P(Contract, BatchesReadInsertedAndCopied) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    TvxAbstractCursor* c = side.Filled(db, 4);
    ASSERT_TRUE(c);
    // Batches read forwards (all, then by bytes) and backwards.
    const TvxRecordGetBatchExOptions bookmarks = vxBatchOption(gboBookmarks);
    for (int32_t limit : {-1, 0, 150}) {
      for (bool forward : {true, false}) {
        TvxMemoryStream batch(0);
        forward ? c->SetToBegin() : c->SetToEnd();
        log("batch " + std::to_string(limit) + (forward ? " fwd" : " back"),
            c->RecordGetBatch(3, bookmarks, &batch, limit, forward));
        log.Note(Hex(batch.GetMemory(), static_cast<std::size_t>(batch.GetSize())));
      }
    }
    // Three records in one batch; the second one's note is a BLOB the
    // cursor created.
    uint64_t blob = 0;
    log("blob", c->BlobCreate(kNote, blob));
    log("write", c->BlobWrite(kNote, 0, blob, 10, "batch note"));
    std::vector<uint8_t> records;
    for (int32_t id : {10, 11, 12}) {
      TRow r(c, id);
      if (id == 11) r.SetNote(blob);
      records.insert(records.end(), r.Bytes.begin(), r.Bytes.end());
    }
    EXPECT_EQ(log("insert batch", c->RecordInsertBatch(3, records.data())), 0);
    log("empty batch", c->RecordInsertBatch(0, nullptr));
    log("negative batch", c->RecordInsertBatch(-1, records.data()));
    log("key clash batch", c->RecordInsertBatch(1, records.data()));
    log.Note(Walk(c));
    TRow r(c);
    log("key 11", Seek(c, 11));
    log("get 11", c->RecordGet(0, r.Data()));
    uint32_t length = 0;
    TvxMemoryStream text(0);
    log("note length", c->BlobGetLength(kNote, length, r.Note(), false));
    log("note read", c->BlobRead(kNote, 0, r.Note(), length, &text, false));
    log.Note("note " + Text(text));
    EXPECT_EQ(log.Lines.back(), "note batch note");
    // Copies into a second table.
    ASSERT_EQ(db->CreateTable(false, "Copy", "", NotedParts().get(), 0, false), 0);
    TvxAbstractCursor* copy = TSide::Parts(db, "Copy");
    ASSERT_TRUE(copy);
    log("copy", c->CopyRecords(copy, 0, 2));
    log.Note("copied " + Walk(copy));
    log("copy again", c->CopyRecordsEx(copy, 0, 0, false));
    ASSERT_EQ(db->CreateTable(false, "Copy2", "", NotedParts().get(), 0, false), 0);
    TvxAbstractCursor* second = TSide::Parts(db, "Copy2");
    ASSERT_TRUE(second);
    log("copy ex", c->CopyRecordsEx(second, 1, 0, true));
    log.Note("copied " + Walk(second));
    log("key 11 in copy", Seek(second, 11));
    TRow copied(second);
    log("get 11 in copy", second->RecordGet(0, copied.Data()));
    TvxVariant note;
    second->GetFieldAsVariant(copied.Data(), kNote, note);
    log.Note("note in copy " + (note.IsNull() ? std::string("null") : note.AsString()));
  });
}

TEST_P(Contract, BlobsWrittenReadTruncatedAndFreed) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 2);
    ASSERT_TRUE(c);
    uint64_t blob = 0;
    log("create", c->BlobCreate(kNote, blob));
    log("write", c->BlobWrite(kNote, 0, blob, 11, "hello world"));
    log("write later", c->BlobWrite(kNote, 11, blob, 4, "!!!!"));
    log("overwrite", c->BlobWrite(kNote, 0, blob, 5, "HELLO"));
    auto read = [&](uint32_t position, uint32_t count, uint64_t number) {
      TvxMemoryStream s(0);
      const int32_t r = c->BlobRead(kNote, position, number, count, &s, false);
      return std::to_string(r) + " '" + Text(s) + "'";
    };
    uint32_t length = 0;
    log("length", c->BlobGetLength(kNote, length, blob, false));
    log.Note("length " + std::to_string(length) + " all " + read(0, 100, blob) + " part " + read(6, 5, blob) +
             " past " + read(40, 5, blob) + " huge " + read(2, 0xFFFFFFFFu, blob));
    EXPECT_EQ(log.Lines.back(), "length 15 all 0 'HELLO world!!!!' part 0 'world' past 0 '' huge 9986 ''");
    TRow row(c, 7);
    row.SetNote(blob);
    log("insert with note", c->RecordInsert(0, row.Data()));
    TRow back(c);
    log("key 7", Seek(c, 7));
    log("get", c->RecordGet(0, back.Data()));
    log.Note("stored " + read(0, 100, back.Note()));
    TvxVariant value;
    c->GetFieldAsVariant(back.Data(), kNote, value);
    log.Note("as variant " + (value.IsNull() ? std::string("null") : value.AsString()));
    log("truncate", c->BlobTruncate(kNote, 4, back.Note()));
    log("length", c->BlobGetLength(kNote, length, back.Note(), false));
    log.Note("length " + std::to_string(length) + " " + read(0, 100, back.Note()));
    EXPECT_EQ(log.Lines.back(), "length 4 0 'HELL'");
    log("original length", c->BlobGetLength(kNote, length, back.Note(), true));
    log("free", c->BlobFree(kNote, back.Note()));
    uint64_t spare = 0;
    log("create spare", c->BlobCreate(kNote, spare));
    log("delete spare", c->BlobDelete(kNote, spare));
    log("field without BLOB", c->BlobCreate(kID, spare));
    log("length of nothing", c->BlobGetLength(kNote, length, 0xFFFFFF, false));
    uint64_t link = 0;
    log("link", c->BlobLinkCreate(kNote, "", link));
  });
}

TEST_P(Contract, StreamsCountsAndTasks) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractCursor* c = side.Filled(side.Database(), 5);
    ASSERT_TRUE(c);
    auto names = [&] {
      vxos::TStringList list;
      std::string s = std::to_string(c->StreamGetNames(list)) + ":";
      for (int i = 0; i < list.Count(); ++i) s += " " + list.Get(i);
      return s;
    };
    log.Note("names " + names());
    TvxMemoryStream content(0);
    content.Write("stream body", 11);
    log("write", c->StreamWrite("Extra", &content));
    log.Note("names " + names());
    TvxMemoryStream back(0);
    log("read", c->StreamRead("Extra", &back));
    log.Note("body " + Text(back));
    EXPECT_EQ(log.Lines.back(), "body stream body");
    TvxMemoryStream none(0);
    log("read missing", c->StreamRead("Missing", &none));
    log("delete", c->StreamDelete("Extra"));
    log("delete again", c->StreamDelete("Extra"));
    log.Note("names " + names());
    // Counts, at once and as a task.
    for (uint8_t mode : {0, 1, 4}) {
      uint32_t n = 0;
      log("count mode " + std::to_string(mode), c->GetRecordCountEx(mode, n));
      log.Note("n " + std::to_string(n));
    }
    for (int mode : {-1, 0}) {
      TvxAbstractTaskInfo* task = nullptr;
      log("task " + std::to_string(mode),
          mode < 0 ? c->GetRecordCountAsync(task) : c->GetRecordCountAsyncEx(static_cast<uint8_t>(mode), task));
      log.Note(Finish(task, true));
      EXPECT_EQ(log.Lines.back(), "status 0 finished 1 result 0 counted 5");
    }
    log("password", c->SetTablePassword(""));
  });
}
// Clones and other cursors of one table and of another: read-only clones,
// positions taken over, copies refused between mismatched tables, and a
// transaction started with a set of cursors.
TEST_P(Contract, ClonesAndTransactionsWithCursors) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxAbstractCursor* c = side.Filled(db, 5);
    ASSERT_TRUE(c);
    TvxAbstractCursor* reader = nullptr;
    log("read-only clone", c->CursorClone(TvxServerOpenMode::ReadOnly, reader));
    ASSERT_TRUE(reader);
    log("switch", reader->SwitchToIndex("ByID", -1, false));
    EXPECT_EQ(log("insert through it", reader->RecordInsert(0, TRow(reader, 9).Data())), 10763);
    log("seek", Seek(reader, 4));
    TRow row(reader);
    log("lock through it", reader->RecordGet(2, row.Data()));
    log("to the clone", c->SetToCursor(reader));
    log("get", c->RecordGet(0, row.Data()));
    log.Note("on " + std::to_string(row.ID()));
    // Another table: no position and no copy between them.
    TvxAbstractCursor* other = OpenPlain(db, log);
    ASSERT_TRUE(other);
    EXPECT_EQ(log("to another table", c->SetToCursor(other)), 10020);
    log("copy to a mismatched table", c->CopyRecords(other, 0, 0));
    log("copy onto itself", c->CopyRecords(reader, 0, 0));
    // A transaction with a set of cursors; what it inserted goes with it.
    TvxAbstractCursor* const both[] = {c, other};
    log("start with", db->GetTransContext()->StartTransactionWith(false, false, both));
    log("insert 6", c->RecordInsert(0, TRow(c, 6).Data()));
    int32_t level = -1;
    log("level", db->GetTransactionLevel(level));
    log.Note("level " + std::to_string(level));
    log("rollback", db->Rollback());
    log.Note("after " + Walk(c));
    EXPECT_EQ(log.Lines.back(), "after 1 2 3 4 5 | 8706");
    other->Free();
    reader->Free();
  });
}

// ---- SQL ----------------------------------------------------------------------------------------

// The rows of a cursor, every field as text ("null" when null), then the
// code that ended the walk.
std::string Rows(TvxAbstractCursor* c) {
  if (!c) return "no cursor";
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> row(static_cast<std::size_t>(f->GetRecordLength()));
  std::string s;
  if (int32_t r = c->SetToBegin()) return "position " + std::to_string(r);
  int32_t r = 0;
  while ((r = c->RecordGetNext(0, row.data())) == 0) {
    s += "(";
    for (int32_t i = 0; i < f->Count(); ++i) {
      TvxVariant v;
      f->GetFieldAsVariant(row.data(), i, v);
      s += (i ? "," : "") + (v.IsNull() ? std::string("null") : v.AsString());
    }
    s += ") ";
  }
  return s + "| " + std::to_string(r);
}

TvxSqlParam Param(uint8_t paramType, uint8_t dataType, TvxDynByteArray value) {
  TvxSqlParam p;
  p.ParamType = paramType;
  p.DataType = dataType;
  p.Value = std::move(value);
  return p;
}
TvxDynByteArray Int32Bytes(int32_t v) {
  TvxDynByteArray b(4);
  vxll::PutI32(b.data(), v);
  return b;
}
TvxDynByteArray Chars(const std::string& s) {
  TvxDynByteArray b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

TEST_P(Contract, StatementsWithParametersAndResults) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxMemoryStream reply(0), prepared(0), set(0), outputs(0);
    TvxAbstractCursor* cursor = nullptr;
    TvxSqlParamList none;
    uint8_t stage = 0;
    auto direct = [&](const std::string& what, TvxPrepareMode mode, const std::u16string& sql,
                      TvxSqlParamList& params, TvxServerOpenMode open, TvxStream* out) {
      cursor = nullptr;
      stage = 9;
      log(what, db->ExecDirect(vxtest::kFarTimeout, mode, sql, &prepared, params, &set, cursor, open, &reply, out, stage));
      log.Note("stage " + std::to_string(stage) + (cursor ? " cursor" : " no cursor"));
    };
    direct("create", TvxPrepareMode::Sql, u"CREATE TABLE T (A INTEGER, B VARCHAR(10))", none,
           TvxServerOpenMode::ReadOnly, nullptr);
    // A prepared insert run with parameters; the last B is null.
    TvxAbstractStatement* st = nullptr;
    log("alloc", db->StatementAlloc(st, vxtest::kFarTimeout));
    ASSERT_TRUE(st);
    log("prepare insert", st->Prepare(TvxPrepareMode::Sql, u"INSERT INTO T VALUES (?, ?)", &reply));
    for (int32_t v = 1; v <= 4; ++v) {
      TvxSqlParamList params = {Param(1, vxtInt32, Int32Bytes(v)),
                                Param(1, vxtNullString, v < 4 ? Chars("r" + std::to_string(v)) : TvxDynByteArray{})};
      log("set params " + std::to_string(v), st->SetParams(params.data(), 2));
      cursor = nullptr;
      log("execute " + std::to_string(v), st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply));
      log.Note(cursor ? "cursor" : "no cursor");
    }
    TvxSqlParamList one = {Param(1, vxtInt32, Int32Bytes(9))};
    log("too few params", st->SetParams(one.data(), 1));
    cursor = nullptr;
    log("execute with too few", st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply));
    // A copied result with a parameter: read, refuses changes.
    log("prepare select", st->Prepare(TvxPrepareMode::Sql, u"SELECT A, B FROM T WHERE A >= ? ORDER BY A", &reply));
    TvxSqlParamList from2 = {Param(1, vxtInt32, Int32Bytes(2))};
    log("set", st->SetParams(from2.data(), 1));
    log("execute copied", st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply));
    ASSERT_TRUE(cursor);
    log.Note("copied " + Rows(cursor) + " count " + std::to_string(Count(cursor)));
    // The row given one parameter of two took null for the other.
    EXPECT_EQ(log.Lines.back(), "copied (2,r2) (3,r3) (4,null) (9,null) | 8706 count 4");
    {
      TRow row(cursor);
      cursor->SetToBegin();
      log("first", cursor->RecordGetNext(0, row.Data()));
      EXPECT_EQ(log("modify copied", cursor->RecordModify(row.Data(), true)), 10763);
      log("delete copied", cursor->RecordDelete(nullptr));
    }
    cursor->Free();
    // A live result: changes made through it reach the table.
    log("prepare live", st->Prepare(TvxPrepareMode::Sql, u"SELECT * FROM T WHERE A >= 3", &reply));
    log("execute live", st->Execute(cursor, TvxServerOpenMode::ReadWrite, &reply));
    ASSERT_TRUE(cursor);
    log.Note("live " + Rows(cursor));
    {
      TvxFieldsDescriptor* f = cursor->GetTableDescriptor()->GetFieldsDescriptor();
      TRow row(cursor);
      cursor->SetToBegin();
      log("first locked", cursor->RecordGetNext(2, row.Data()));
      f->SetRecordFieldAsVariant(row.Data(), 1, TvxVariant::AnsiString("live"));
      log("modify live", cursor->RecordModify(row.Data(), true));
      log("next", cursor->RecordGetNext(0, row.Data()));
      TRow deleted(cursor);
      log("delete live", cursor->RecordDelete(deleted.Data()));
      log.Note("deleted buffer " + Hex(deleted.Data(), deleted.Bytes.size()));
      TRow added(cursor);
      f->SetRecordFieldAsVariant(added.Data(), 0, TvxVariant(int32_t{7}));
      f->SetRecordFieldAsVariant(added.Data(), 1, TvxVariant::AnsiString("seven"));
      log("insert live", cursor->RecordInsert(0, added.Data()));
      log.Note("live after " + Rows(cursor));
      EXPECT_EQ(log.Lines.back(), "live after (3,live) (7,seven) (9,null) | 8706");
    }
    cursor->Free();
    direct("select all", TvxPrepareMode::Sql, u"SELECT A, B FROM T ORDER BY A", none, TvxServerOpenMode::ReadOnly,
           nullptr);
    log.Note("table " + Rows(cursor));
    if (cursor) cursor->Free();
    direct("aggregate", TvxPrepareMode::Sql, u"SELECT COUNT(*), SUM(A), MAX(B) FROM T", none,
           TvxServerOpenMode::ReadOnly, nullptr);
    log.Note("aggregate " + Rows(cursor));
    EXPECT_EQ(log.Lines.back(), "aggregate (5,22,seven) | 8706");
    if (cursor) cursor->Free();
    // A procedure's output parameter, directly and through a statement.
    direct("create procedure", TvxPrepareMode::Sql,
           u"CREATE PROCEDURE TWICE(IN A INTEGER, OUT B INTEGER) SET B = A * 2", none, TvxServerOpenMode::ReadOnly,
           nullptr);
    TvxSqlParamList twice = {Param(1, vxtInt32, Int32Bytes(21)), Param(2, vxtInt32, {})};
    direct("call", TvxPrepareMode::Procedure, u"TWICE", twice, TvxServerOpenMode::ReadOnly, &outputs);
    log.Note("out " + Hex(twice[1].Value.data(), twice[1].Value.size()));
    EXPECT_EQ(log.Lines.back(), "out 2a000000");  // 42
    log("prepare call", st->Prepare(TvxPrepareMode::Procedure, u"TWICE", &reply));
    twice = {Param(1, vxtInt32, Int32Bytes(-5)), Param(2, vxtInt32, {})};
    log("set", st->SetParams(twice.data(), 2));
    log("execute call", st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply));
    log("get params", st->GetParams(twice, &outputs));
    log.Note("out " + Hex(twice[1].Value.data(), twice[1].Value.size()) + " in " +
             Hex(twice[0].Value.data(), twice[0].Value.size()));
    EXPECT_EQ(log.Lines.back(), "out f6ffffff in fbffffff");  // -10 from -5
    st->Free();
    // Failures: each stage answers the engine's code.
    direct("syntax", TvxPrepareMode::Sql, u"SELEKT nothing", none, TvxServerOpenMode::ReadOnly, nullptr);
    EXPECT_EQ(log.Lines.back(), "stage 1 no cursor");
    direct("unknown table", TvxPrepareMode::Sql, u"SELECT * FROM Nowhere", none, TvxServerOpenMode::ReadOnly,
           nullptr);
    direct("duplicate table", TvxPrepareMode::Sql, u"CREATE TABLE T (A INTEGER)", none, TvxServerOpenMode::ReadOnly,
           nullptr);
    direct("division by zero", TvxPrepareMode::Sql, u"SELECT A / 0 FROM T", none, TvxServerOpenMode::ReadOnly,
           nullptr);
    if (cursor) {
      log.Note("division rows " + Rows(cursor));
      cursor->Free();
    }
  });
}

// The index the SQL engine makes for a primary key has a name of its own
// with a leading "$": a cursor switches to it by that name, and the
// database rebuilds and drops it by that name, on every side alike (a
// client table opens on its default index by name).
TEST_P(Contract, IndicesTheSqlEngineNamed) {
  Run([](TSide& side, TLog& log) {
    TvxAbstractDatabase* db = side.Database();
    ASSERT_TRUE(db);
    TvxMemoryStream reply(0), prepared(0), set(0);
    TvxSqlParamList none;
    for (const char16_t* sql : {u"CREATE TABLE K (ID INTEGER PRIMARY KEY, N VARCHAR(10))",
                                u"INSERT INTO K VALUES (3, 'c')", u"INSERT INTO K VALUES (1, 'a')",
                                u"INSERT INTO K VALUES (2, 'b')"}) {
      TvxAbstractCursor* cursor = nullptr;
      uint8_t stage = 0;
      log("run", db->ExecDirect(vxtest::kFarTimeout, TvxPrepareMode::Sql, sql, &prepared, none, &set, cursor,
                                TvxServerOpenMode::ReadOnly, &reply, nullptr, stage));
      if (cursor) cursor->Free();
    }
    TvxDataDictionary dictionary;
    log("dictionary", db->GetDataDictionary("K", "", &dictionary));
    TvxMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
    ASSERT_TRUE(indices);
    std::string name;
    for (int32_t i = 0; i < indices->Count(); ++i)
      if (indices->GetIndex(i)->GetName().rfind('$', 0) == 0) name = indices->GetIndex(i)->GetName();
    ASSERT_FALSE(name.empty()) << Describe(dictionary);
    TvxAbstractCursor* c = nullptr;
    log("open", db->OpenTable(c, "K", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout, false));
    ASSERT_TRUE(c);
    EXPECT_EQ(log("switch", c->SwitchToIndex(name, -1, false)), 0);
    log.Note("by key " + Walk(c));
    EXPECT_EQ(log.Lines.back(), "by key 1 2 3 | 8706");
    c->Free();
    TvxAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(log("rebuild", db->RebuildIndex("K", "", name, -1, task)), 0);
    log.Note("rebuild " + Finish(task));
    EXPECT_EQ(log("drop", db->DropIndex("K", "", name, -1)), 0);
    log("dictionary after drop", db->GetDataDictionary("K", "", &dictionary));
    log.Note(Describe(dictionary));
  });
}

INSTANTIATE_TEST_SUITE_P(Targets, Contract,
                         ::testing::Values(TTarget::Local, TTarget::Pipe, TTarget::Shared, TTarget::Tcp),
                         [](const auto& info) { return std::string(TargetName(info.param)); });

}  // namespace
