#include <gtest/gtest.h>

#include <fstream>

#include "KelSysUtils.h"
#include "kpApplication.h"
#include "app_test_support.h"
#include "vxServerProcess.h"
#include "vxllTransport.h"
#include "vxosPipe.h"

using namespace apptest;

namespace {

struct TReports {
  struct TEngineError {
    int32_t Class;
    std::string UserText, Operation, ConnectionString, ErrorText;
  };
  std::vector<TEngineError> Engine;
  std::vector<std::string> Lines;
  void Attach(TKelBaseDBEngine& e) {
    e.OnEngineError = [this](int32_t c, const std::string& u, const std::string& o, const std::string& cs,
                             const std::string& t) { Engine.push_back({c, u, o, cs, t}); };
    e.OnMessage = [this](const std::string& l) { Lines.push_back(l); };
  }
};

class DBEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { KelDataLayerStartup(); }
  TTempDir tmp;
};

TEST_F(DBEngineTest, ProtocolNamesAreExactAndCaseSensitive) {
  struct {
    const char* Code;
    int32_t Number;
  } cases[] = {{"LOCAL", 4}, {"PIPE", 0}, {"SHARED", 1}, {"TCPIP", 2}, {"DIRECT", 3},
               {"SERVER", 9}, {"pipe", -1}, {"", -1}, {"TCP", -1}};
  for (auto& c : cases) EXPECT_EQ(TKelBaseDBEngine::ProtocolFromName(c.Code), c.Number) << c.Code;
  TDBEngine e;
  EXPECT_EQ(e.ProtocolCaption(4), "Lokální server");
  EXPECT_EQ(e.ProtocolCaption(3), "DIRECT");
  EXPECT_EQ(e.ProtocolCaption(7), "");
  EXPECT_EQ(e.DefaultConnectionString(), "PIPE://Kelmora@" + GetComputerNameText() + "\\");
}

TEST_F(DBEngineTest, LowerCaseConnectionStringIsUpperCasedAndRebuilt) {
  TDBEngine e;
  e.SetConnectionString("pipe://srv\\data");
  EXPECT_EQ(e.Protocol, kelProtocolPipe);
  EXPECT_EQ(e.GetActiveProtocol(), kelProtocolPipe);
  ASSERT_NE(e.GetTransport(), nullptr);
  EXPECT_EQ(e.GetTransport()->btGetServername(), "SRV");
  EXPECT_EQ(e.GetServerName(), "SRV");
  EXPECT_EQ(e.DefaultAlias, "DATA");
  EXPECT_EQ(e.ConnectionAlias, "DATA");
  EXPECT_EQ(e.ConnectionString, "PIPE://SRV\\DATA");
}

TEST_F(DBEngineTest, TextWithoutCodeAndBackslashSelectsPipeAndTheDefaultServer) {
  TDBEngine e;
  e.SetConnectionString("whatever");
  EXPECT_EQ(e.Protocol, kelProtocolPipe);
  EXPECT_EQ(e.GetServerName(), e.DefaultServer());
  EXPECT_EQ(e.DefaultAlias, "");
  // An unknown code is no code at all.
  TDBEngine f;
  f.SetConnectionString("FOO://x\\y");
  EXPECT_EQ(f.Protocol, kelProtocolPipe);
}

TEST_F(DBEngineTest, DirectConnectionStringRegistersAliasOnDirectoryPlusAlias) {
  const std::string base = tmp.Path();
  std::filesystem::create_directories(base + "/P");
  TDBEngine e;
  e.DefaultAlias = "OTHER";
  e.SetConnectionString("DIRECT://" + base + "\\P");
  EXPECT_EQ(e.GetActiveProtocol(), kelProtocolDirect);
  EXPECT_TRUE(e.IsConnected());
  EXPECT_EQ(e.ConnectionAlias, "P");
  EXPECT_EQ(e.DefaultAlias, "OTHER");  // not the default alias
  EXPECT_EQ(e.GetAliasPath("P"), base + "/P");
  EXPECT_EQ(e.ConnectionString, "DIRECT://" + base + "/P");
  EXPECT_EQ(e.GetServerName(), "Direct");
  // Applying it again replaces the alias.
  e.SetConnectionString("DIRECT://" + base + "/P");
  EXPECT_EQ(e.GetAliasPath("P"), base + "/P");
}

TEST_F(DBEngineTest, LocalProtocolFollowsTheRegistry) {
  TRegistry registry;
  struct TCase {
    int32_t Pipe, Tcp, Shared;
    int32_t Expected;
  } cases[] = {{1, 0, 1, kelProtocolPipe},
               {0, 0, 1, kelProtocolShared},
               {0, 1, 1, kelProtocolTcpip},
               {0, 0, 0, kelProtocolNone}};
  for (const TCase& c : cases) {
    auto key = registry.Key();
    key.SetInteger("Protocol_Pipe", c.Pipe);
    key.SetInteger("Protocol_TCPIP", c.Tcp);
    key.SetInteger("Protocol_Shared", c.Shared);
    key.SetText("ServerIdent", "Ident");
    TDBEngine e;
    e.SetProtocol(kelProtocolLocal);
    EXPECT_EQ(e.GetActiveProtocol(), c.Expected);
    EXPECT_EQ(e.GetServerCaption(), "Local server");
    if (c.Expected == kelProtocolShared) {
      EXPECT_EQ(e.GetTransport()->btGetServername(), "");
    }
    if (c.Expected == kelProtocolPipe) {
      EXPECT_EQ(e.GetTransport()->btGetServername(), "Ident@" + GetComputerNameText());
    }
    if (c.Expected == kelProtocolNone) {
      EXPECT_FALSE(e.Connect());
    }
  }
}

// A machine without the server's key reads what an installation writes:
// every transport enabled (the pipe chosen), the default identity, the
// server program beside this one.
TEST_F(DBEngineTest, LocalWithoutRegistryKeyTakesTheInstalledDefaults) {
  TRegistry registry;  // empty root: the key does not open
  TDBEngine e;
  e.SetProtocol(kelProtocolLocal);
  EXPECT_EQ(e.GetActiveProtocol(), kelProtocolPipe);
  ASSERT_TRUE(e.GetTransport());
  EXPECT_EQ(e.GetTransport()->btGetServername(), "Kelmora@" + GetComputerNameText());
  EXPECT_EQ(ServerProgramPath(), InstalledProgramFolder() + "vxServer");
}

// The server start connects again only after it started a server program:
// with none registered (a key without "ProgramPath"), or one that cannot be
// started, the first (silent) attempt is the answer. A started program gets
// the six retries, each reported; without a key the program beside this
// one is the installation's.
TEST_F(DBEngineTest, ServerStartRetriesOnlyAfterStartingAProgram) {
  const std::string savedExe = kpApplication().GetExeName(), savedPipes = vxos::PipeFolder();
  const std::string bin = tmp.Sub("bin");
  kpApplication().SetExeName(bin + "/brenvik");
  vxos::SetPipeFolder(tmp.Sub("pipes"));  // no server answers here
  const struct {
    const char* Name;
    bool Key;
    const char* ProgramPath;  // nullptr: no value
    bool ProgramBeside;       // a program named vxServer beside this one (one that ends at once)
    size_t Retries;
  } cases[] = {
      {"no key, nothing beside", false, nullptr, false, 0},
      {"no key, a program beside", false, nullptr, true, 6},
      {"a key without ProgramPath", true, nullptr, false, 0},
      {"a key without ProgramPath, a program beside", true, nullptr, true, 0},
      {"a key naming a missing program", true, "/nonexistent", true, 0},
      {"a key naming a program that never answers", true, "", true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRegistry registry;
    std::filesystem::remove(bin + "/vxServer");
    if (c.ProgramBeside) std::filesystem::create_symlink("/bin/true", bin + "/vxServer");
    if (c.Key) {
      auto key = registry.Key();
      key.SetInteger("Protocol_Pipe", 1);
      key.SetText("ServerIdent", "NoServer" + std::to_string(getpid()));
      if (c.ProgramPath) key.SetText("ProgramPath", *c.ProgramPath ? std::string(c.ProgramPath) : bin);
    }
    TDBEngine e;
    TReports r;
    r.Attach(e);
    e.ServerStartRetryDelay = 0;
    e.SetProtocol(kelProtocolLocal);
    ASSERT_EQ(e.GetActiveProtocol(), kelProtocolPipe);
    EXPECT_FALSE(e.ConnectWithServerStart());
    EXPECT_EQ(r.Engine.size(), c.Retries);
    for (const auto& report : r.Engine) EXPECT_EQ(report.Class, 3);
  }
  vxos::SetPipeFolder(savedPipes);
  kpApplication().SetExeName(savedExe);
}

TEST_F(DBEngineTest, StartupRegistersTheRemoteEngineAndTransportClasses) {
  for (const char* name : {"TvxRemoteServerEngine", "TvxNamedPipeTransport", "TvxSharedMemoryTransport",
                           "TvxWinsockTransport", "TvxIPv4Transport"})
    EXPECT_NE(TvxRegisterableComponent::rcFind(name), nullptr) << name;
}

TEST_F(DBEngineTest, ChooseProtocolByPriority) {
  TDBEngine e;
  EXPECT_EQ(e.ChooseProtocol({1, 2, 0}), 0);
  EXPECT_EQ(e.ChooseProtocol({1, 2}), 2);
  EXPECT_EQ(e.ChooseProtocol({3, 4, 9}), -1);
  EXPECT_EQ(e.ChooseProtocol({}), -1);
}

TEST_F(DBEngineTest, FailedConnectReportsNoServerFound) {
  TDBEngine e;
  TReports r;
  r.Attach(e);
  e.SetConnectionString("PIPE://NOSUCHSERVER" + std::to_string(getpid()) + "\\A");
  EXPECT_FALSE(e.Connect());
  ASSERT_EQ(r.Engine.size(), 1u);
  EXPECT_EQ(r.Engine[0].Class, 3);
  EXPECT_EQ(e.LastErrorClass, 3);
  EXPECT_EQ(r.Engine[0].UserText, "Nepodařilo se připojit k serveru");
  EXPECT_EQ(r.Engine[0].Operation, "OpenEngine");
  ASSERT_EQ(r.Lines.size(), 1u);
  // The error is raised by code alone: the report carries the engine's text.
  EXPECT_EQ(r.Engine[0].ErrorText, "Cannot locate or connect to network server.");
  EXPECT_EQ(r.Lines[0], "Engine " + e.ConnectionString +
                            ", Operation PŘIPOJENÍ K SERVERU, ErrCode 11278:\rCannot locate or connect to network server.");
  // A remote protocol never starts the server program.
  EXPECT_FALSE(e.ConnectWithServerStart());
}

TEST_F(DBEngineTest, OperationOutsideTheCaptionTableStandsForItself) {
  TDBEngine e;
  TReports r;
  r.Attach(e);
  e.ReportEngineError(10067, "bad alias", "ExistsAlias");
  ASSERT_EQ(r.Engine.size(), 1u);
  EXPECT_EQ(r.Engine[0].UserText, "");
  EXPECT_EQ(r.Engine[0].Class, 10067);
  EXPECT_EQ(r.Lines[0], "Engine , Operation ExistsAlias, ErrCode 10067:\rbad alias");
  EXPECT_EQ(OperationCaption("Refresh"), "REFREŠ TABULKY");
  EXPECT_EQ(OperationCaption("IsEmpty"), "VYPRÁZDNĚNÍ TABULKY");
}

TEST_F(DBEngineTest, ErrorTextIsTheRaisersTextElseTheEnginesTextForTheCode) {
  const std::string marker(vxCodeTextMarker);
  struct {
    const char* Name;
    EvxBaseException Error;
    std::string Expected;
  } cases[] = {
      {"code alone", EvxBaseException::CreateCode(11278), "Cannot locate or connect to network server."},
      {"client error by code", EvxDatabaseError::CreateCode(nullptr, 11276), "Lost communication with network server."},
      {"plain client error by code", EvxDatabaseError::CreatePlainCode(12289), "Capability not supported."},
      {"raiser's text", EvxBaseException::CreateCodeMsg(10067, "bad alias"), "bad alias"},
      {"client error with text", EvxDatabaseError::CreateCodeMsg(nullptr, "no such table", 10024), "no such table"},
      {"code-text marker", EvxBaseException::CreateCodeMsg(12289, "Table T: " + marker),
       "Table T: Capability not supported."},
      {"text without code", EvxBaseException::CreateMsg("plain"), "plain"},
      {"neither", EvxBaseException::CreateMsg(""), ""},
  };
  for (auto& c : cases) EXPECT_EQ(KelErrorText(c.Error), c.Expected) << c.Name;
}

TEST_F(DBEngineTest, AliasNamesHideSystemAliases) {
  auto e = DirectEngine(tmp.Sub("a"), "A");
  ASSERT_TRUE(e->AddAlias("!System", tmp.Sub("s"), true));
  ASSERT_TRUE(e->AddAlias("$Hidden", tmp.Sub("h"), true));
  vxos::TStringList names;
  e->GetAliasNames(&names, false);
  std::vector<std::string> plain, all;
  for (int i = 0; i < names.Count(); ++i) plain.push_back(names.Get(i));
  e->GetAliasNames(&names, true);
  for (int i = 0; i < names.Count(); ++i) all.push_back(names.Get(i));
  EXPECT_EQ(plain, std::vector<std::string>{"A"});
  EXPECT_EQ(all.size(), 2u);
  EXPECT_NE(std::find(all.begin(), all.end(), "$Hidden"), all.end());
}

TEST_F(DBEngineTest, AddAliasWithoutReplaceKeepsTheExistingOne) {
  auto e = DirectEngine(tmp.Sub("a"), "A");
  EXPECT_FALSE(e->AddAlias("A", tmp.Sub("b"), false));
  EXPECT_EQ(e->GetAliasPath("A"), tmp.Path() + "/a");
  EXPECT_TRUE(e->AddAlias("A", tmp.Sub("b"), true));
  EXPECT_EQ(e->GetAliasPath("A"), tmp.Path() + "/b");
  EXPECT_FALSE(e->AddAlias("B", "", true));
  EXPECT_TRUE(e->DeleteAlias("A"));
  EXPECT_FALSE(e->AliasExists("A"));
  EXPECT_EQ(e->GetAliasPath("A"), "");
}

TEST_F(DBEngineTest, TableExistsStripsTheExtensionAndIgnoresSystemTables) {
  auto e = DirectEngine(tmp.Sub("a"), "A");
  CreateTable(*e, "A", "Orders", SourceColumns());
  CreateTable(*e, "A", "#Temp", SourceColumns());
  EXPECT_TRUE(e->TableExists("ORDERS"));
  EXPECT_TRUE(e->TableExists("orders.vx1"));
  EXPECT_FALSE(e->TableExists("#Temp"));
  EXPECT_FALSE(e->TableExists(""));
  EXPECT_FALSE(e->TableExists("Other"));
  vxos::TStringList names;
  e->GetTableNames("A", &names, true);
  EXPECT_EQ(names.Count(), 2);
  EXPECT_EQ(names.IndexOf("ORDERS") >= 0, true);
}

TEST_F(DBEngineTest, CreateTableCopiesTheStructureAndFailsForATableThatDoesNotOpen) {
  auto e = DirectEngine(tmp.Sub("a"), "A");
  CreateTable(*e, "A", "SRC", SourceColumns(), "ID");
  AddRows(*e, "A", "SRC", {{"M", 1, "T", "D"}});
  TReports r;
  r.Attach(*e);
  TvxComponentPtr<TKelTable> t(new TKelTable());
  e->PrepareTable(t.get(), "", "SRC", "");
  EXPECT_TRUE(e->CreateTable(t.get(), "COPY"));
  EXPECT_FALSE(t->GetActive());  // put back as it was
  EXPECT_TRUE(e->TableExists("COPY"));
  EXPECT_TRUE(Rows(*e, "A", "COPY").empty());  // the structure only

  TvxComponentPtr<TKelTable> missing(new TKelTable());
  e->PrepareTable(missing.get(), "", "MISSING", "");
  EXPECT_FALSE(e->CreateTable(missing.get(), "COPY2"));
  EXPECT_FALSE(e->TableExists("COPY2"));
}

TEST_F(DBEngineTest, RestructureKeepsTheRowsAndOnlyTheFirstIndex) {
  auto e = DirectEngine(tmp.Sub("a"), "A");
  {
    TvxDataDictionary d;
    for (const TColumn& c : SourceColumns()) d.GetFieldsDescriptor()->AddField(c.Name, "", c.Type, c.Size, 0, false);
    auto add = [&](const char* name, int field) {
      static_cast<TvxCompKeyDescriptor*>(
          d.GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
          ->AddKeyField(field);
    };
    add("BYID", 1);
    add("BYNAME", 2);
    e->GetSession()->bsOpenDatabase("A")->CreateTable(true, "R", "", &d, 0);
  }
  AddRows(*e, "A", "R", {{"M", 2, "B", ""}, {"M", 1, "A", ""}});
  TvxComponentPtr<TKelTable> t(new TKelTable());
  e->PrepareTable(t.get(), "", "R", "");
  const int before = [&] {
    EXPECT_TRUE(t->OpenChecked());
    t->IndexDefs().Update();
    const int n = t->IndexDefs().Count();
    t->Close();
    return n;
  }();
  ASSERT_TRUE(e->RestructureTable(t.get()));
  EXPECT_FALSE(t->GetActive());
  ASSERT_TRUE(t->OpenChecked());
  t->IndexDefs().Update();
  EXPECT_GT(before, 2);
  EXPECT_EQ(t->IndexDefs().Count(), 1);  // the dictionary's first index only
  EXPECT_EQ(t->IndexDefs().IndexOf("BYNAME"), -1);
  t->Close();
  EXPECT_EQ(Rows(*e, "A", "R").size(), 2u);
}

TEST_F(DBEngineTest, PluginAliasRequestInDirectAnswersFalse) {
  auto e = DirectEngine(tmp.Sub("a"), "A");
  EXPECT_FALSE(e->PluginAliasRequest());
  // A post through a session without a remote server goes nowhere and
  // raises nothing.
  TReports r;
  r.Attach(*e);
  e->PluginPost();
  TvxComponentPtr<TKelRemotePluginEngine> p(new TKelRemotePluginEngine());
  EXPECT_THROW(p->PostMessage(434), EvxBaseException);  // not started
}

TEST_F(DBEngineTest, ProtocolListsAndServerNames) {
  TDBEngine e;
  vxos::TStringList names;
  e.GetProtocolNames(&names, false);
  ASSERT_EQ(names.Count(), 3);
  EXPECT_EQ(names.Get(0), "Local");
  EXPECT_EQ(names.Get(2), "Pipe");
  e.GetProtocolNames(&names, true);
  EXPECT_EQ(names.Count(), 4);
  TDBProtocolList list;
  e.GetProtocols(list, true);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]->Number, kelProtocolTcpip);
  EXPECT_EQ(list[1]->Caption, "TCP/IP");
  e.SetProtocol(kelProtocolDirect);
  e.GetServerNames(&names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Get(0), "Direct");
}

TEST_F(DBEngineTest, TableCacheFindsKeysWithoutRegardToCaseAndFollowsAliases) {
  auto e = DirectEngine(tmp.Sub("a"), "A");
  TKelTable* t1 = e->GetTable("", "SITESET");
  TKelTable* t2 = e->GetTable("siteset", "SITESET");
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(e->TableCache()->Count(), 1);
  EXPECT_EQ(e->TableCache()->Find(""), nullptr);
  EXPECT_EQ(t1->GetProfilName(), "A");
  e->SetConnectionAlias("B");
  EXPECT_EQ(t1->GetProfilName(), "B");
}

}  // namespace

namespace {

// The pause between the connection attempts after the server program was
// started: a sanitizer build's server takes seconds to come up on a loaded
// machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kServerStartRetryMs = 3000;
#else
constexpr uint32_t kServerStartRetryMs = 1000;
#endif

// The server program itself is started when no server answers: brenvik's
// server start over the key's transport, then its retries connect; over
// each transport.
TEST_F(DBEngineTest, LocalServerIsStartedWhenNoServerAnswers) {
  const struct {
    const char* Value;
    int32_t Protocol;
  } transports[] = {{"Protocol_Pipe", kelProtocolPipe}, {"Protocol_Shared", kelProtocolShared},
                    {"Protocol_TCPIP", kelProtocolTcpip}};
  for (const auto& transport : transports) {
    SCOPED_TRACE(transport.Value);
    TRegistry registry;
    // The server reads the same registry root.
    setenv("KELMORA_REGISTRY_ROOT", kpRegistryRoot().c_str(), 1);
    const std::string program = VX_TEST_VXSERVER;
    const std::string ident = "Start" + std::to_string(getpid()) + transport.Value;
    const int32_t port = 30000 + (getpid() * 3 + transport.Protocol) % 20000;
    // The server started below goes also when a step fails, also one that
    // had not yet noted itself in its instance lock: it is found by the
    // registry root it was given (left running, it would answer later
    // tests' local connections once this root is gone).
    struct TStopServer {
      std::string Ident;
      unsigned Port;
      std::string Root;
      ~TStopServer() {
        if (const pid_t pid = vxtest::ServerProcessOf(Ident, Port); pid > 0 && !vxtest::ProcessEnded(pid))
          vxtest::StopServerProcess(pid, SIGKILL);
        for (const pid_t pid : vxtest::ProcessesWithEnvironment("KELMORA_REGISTRY_ROOT=" + Root))
          vxtest::StopServerProcess(pid, SIGKILL);
      }
    } stop{ident, static_cast<unsigned>(port), kpRegistryRoot()};
    auto key = registry.Key();
    key.SetInteger(transport.Value, 1);
    key.SetText("ServerIdent", ident);
    key.SetInteger("Port", port);
    key.SetText("ProgramPath", kpExtractFilePath(program));
    key.SetText("ProgramFile", LastPathComponent(program));
    TDBEngine e;
    e.OnEngineError = [](int32_t, const std::string&, const std::string&, const std::string&, const std::string&) {};
    e.ServerStartRetryDelay = kServerStartRetryMs;
    e.SetConnectionString("LOCAL://x\\ALIAS");
    EXPECT_EQ(e.GetActiveProtocol(), transport.Protocol);
    EXPECT_EQ(e.DefaultAlias, "ALIAS");
    EXPECT_TRUE(e.ConnectWithServerStart());
    ASSERT_TRUE(e.OnEngineError);  // put back
    EXPECT_TRUE(e.AddAlias("ALIAS", tmp.Sub("data"), true));
    EXPECT_EQ(e.GetAliasPath("ALIAS"), tmp.Sub("data"));
    e.Close();
    // The server notes its process in its instance lock; it stops on SIGTERM.
    const pid_t pid = vxtest::ServerProcessOf(ident, static_cast<unsigned>(port));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(vxtest::StopServerProcess(pid));
    unsetenv("KELMORA_REGISTRY_ROOT");
  }
}

}  // namespace
