// brenvik end to end over each transport: the program itself (a copy in
// a folder of the test's own, with the module's samples beside it) in its
// default LOCAL mode, on the console without a display, against a real
// vxServer process that either it starts itself or the test started first.
// Each test has its own registry root (the key enabling only its
// transport, its server name and port), kernel-object folder and aliases.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <fstream>

#include "KelSysUtils.h"
#include "app_test_support.h"
#include "vxServerProcess.h"
#include "vxTestTimeouts.h"

using namespace apptest;

namespace {

struct TTransport {
  const char* Name;
  const char* Value;  // the key's value enabling it
};

const TTransport kTransports[] = {{"pipe", "Protocol_Pipe"}, {"shared", "Protocol_Shared"}, {"tcp", "Protocol_TCPIP"}};

class BrenvikOverTransport : public ::testing::TestWithParam<TTransport> {
 protected:
  static void SetUpTestSuite() {
    KelDataLayerStartup();
    // The server brenvik starts is detached from it: once brenvik ends it
    // becomes this process's child, so the test can reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void SetUp() override {
    const TTransport& t = GetParam();
    ident_ = std::string("Brenvik") + t.Name + std::to_string(getpid());
    port_ = vxtest::FreePort();
    ASSERT_NE(port_, 0);
    objects_ = tmp_.Sub("objects");
    auto key = registry_.Key();
    for (const TTransport& other : kTransports) key.SetInteger(other.Value, std::string(other.Name) == t.Name ? 1 : 0);
    key.SetText("ServerIdent", ident_);
    key.SetInteger("Port", port_);
    const std::string server = VX_TEST_VXSERVER;
    key.SetText("ProgramPath", kpExtractFilePath(server));
    key.SetText("ProgramFile", LastPathComponent(server));
    // The program with its samples: they and its log file are found beside it.
    bin_ = tmp_.Sub("bin");
    std::filesystem::copy_file(VX_TEST_BRENVIK, bin_ + "/brenvik");
    std::ofstream(tmp_.Sub("bin/Samples/$Checker") + "/CHECK_SITESET.vx1") << "sample";
    ASSERT_NO_FATAL_FAILURE(MakeProfiles());
  }
  void TearDown() override {
    // Whatever happened, no server of this test outlives it.
    if (started_ > 0) vxtest::StopServerProcess(started_, SIGKILL);  // also reaps one that ended
    if (const pid_t pid = vxtest::ServerProcessOf(ident_, port_); pid > 0 && !vxtest::ProcessEnded(pid)) {
      EXPECT_TRUE(vxtest::StopServerProcess(pid, SIGKILL));
    }
    std::filesystem::remove(vxos::PipeFolder() + "/vxServer." + ident_ + "." + std::to_string(port_) + ".lock");
  }

  // P1 "Účetnictví 2024" and P3 "Mzdy" lack the module, P2 "Sklad" has it,
  // EMPTY has no SITESET; made in this process, then given to the server
  // as the aliases of its configuration.
  void MakeProfiles() {
    root_ = tmp_.Sub("profiles");
    std::string aliases;
    {
      TDBEngine e;
      e.SetProtocol(kelProtocolDirect);
      ASSERT_TRUE(e.Connect());
      MakeProfile(e, root_, "P1", 1, "Účetnictví 2024", 0, 5100, false);
      MakeProfile(e, root_, "P2", 2, "Sklad", 0, 5100, true);
      MakeProfile(e, root_, "P3", 3, "Mzdy", 0, 5100, false);
      for (const char* alias : {"P1", "P2", "P3"}) aliases += std::string(alias) + "=" + root_ + "/" + alias + ";";
    }
    aliases += "EMPTY=" + tmp_.Sub("profiles/EMPTY") + ";";
    const std::string file = kpLocalMachineKeyFile("\\SOFTWARE\\KELMORA\\ServerEngine\\");
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_EQ(vxos::TRegistryKey(file).SetText("Aliases", aliases), 0);
  }

  // The environment of the programs: the test's registry root and object
  // folder, no display.
  std::map<std::string, std::string> Environment() const {
    return {{"KELMORA_REGISTRY_ROOT", kpRegistryRoot()}, {"KELMORA_OBJECT_FOLDER", objects_}, {"DISPLAY", ""}};
  }

  // Runs brenvik with `args` and the console commands `input`; its exit
  // status (-1 when it did not end within kFarWait: it is then killed).
  int RunBrenvik(const std::vector<std::string>& args, const std::string& input) {
    const std::string in = tmp_.Path() + "/input";
    std::ofstream(in) << input;
    const pid_t pid = vxtest::StartServerProcess(bin_ + "/brenvik", args, Environment(), Output(), in);
    int status = 0;
    if (vxtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, vxtest::kFarWait,
                          std::chrono::milliseconds(10)))
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    vxtest::StopServerProcess(pid, SIGKILL);
    return -1;
  }
  std::string Output() const { return tmp_.Path() + "/brenvik.out"; }

  // The lines of brenvik's log file without their time stamps.
  std::vector<std::string> LogLines() const {
    std::ifstream in(bin_ + "/brenvik.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 19 ? line.substr(19) : line);
    return lines;
  }

  // The console scenario: the new list offers P1 and P3 ("1" and "2",
  // nothing to upgrade), "1" ticks P1, "r" installs the module into it and
  // the window closes; only P1 got the sample table, and the log file says
  // so.
  void InstallIntoP1(const std::vector<std::string>& args) {
    ASSERT_EQ(RunBrenvik(args, "1\nr\n"), 0) << vxtest::FileText(Output());
    const std::string out = vxtest::FileText(Output());
    EXPECT_NE(out.find("1. [ ] Účetnictví 2024  (1)"), std::string::npos) << out;
    EXPECT_NE(out.find("2. [ ] Mzdy  (3)"), std::string::npos) << out;
    EXPECT_NE(out.find("1. [x] Účetnictví 2024  (1)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sklad"), std::string::npos) << out;  // has the module
    EXPECT_EQ(out.find("EMPTY"), std::string::npos) << out;  // no SITESET
    EXPECT_NE(out.find("Převod dat byl proveden."), std::string::npos) << out;
    EXPECT_EQ(vxtest::FileText(root_ + "/P1/CHECK_SITESET.vx1"), "sample");
    EXPECT_FALSE(kpFileExists(root_ + "/P3/CHECK_SITESET.vx1"));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"  Profil Účetnictví 2024"});  // the final line is not written
  }

  // The server that answers this test's name, stopped with SIGTERM and
  // reaped: it ended in order.
  void StopServer() {
    const pid_t pid = vxtest::ServerProcessOf(ident_, port_);
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(vxtest::StopServerProcess(pid, SIGTERM, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  TTempDir tmp_;
  TRegistry registry_;
  std::string ident_, objects_, bin_, root_;
  uint16_t port_ = 0;
  pid_t started_ = 0;  // a server the test started itself
};

// No server runs: brenvik starts vxServer itself (its log goes where
// brenvik's output goes) and connects over the key's transport.
TEST_P(BrenvikOverTransport, StartsTheServerItselfListsAndInstalls) {
  ASSERT_NO_FATAL_FAILURE(InstallIntoP1({"/INSTALL"}));
  const std::string out = vxtest::FileText(Output());
  EXPECT_NE(out.find("ready (1 transport(s)"), std::string::npos) << out;
  ASSERT_NO_FATAL_FAILURE(StopServer());
  EXPECT_NE(vxtest::FileText(Output()).find("stopped"), std::string::npos);
}

// A server started before (as a user starts it: no switches, the same
// key) serves brenvik; brenvik starts no other.
TEST_P(BrenvikOverTransport, UsesTheRunningServer) {
  const std::string log = tmp_.Path() + "/server.log";
  started_ = vxtest::StartServerProcess(VX_TEST_VXSERVER, {}, Environment(), log);
  ASSERT_TRUE(vxtest::WaitServerReady(started_, log)) << vxtest::FileText(log);
  ASSERT_EQ(vxtest::ServerProcessOf(ident_, port_), started_);
  ASSERT_NO_FATAL_FAILURE(InstallIntoP1({"/INSTALL"}));
  EXPECT_EQ(vxtest::FileText(Output()).find("vxServer"), std::string::npos);  // none started
  EXPECT_NE(vxtest::FileText(log).find("session"), std::string::npos) << vxtest::FileText(log);
  ASSERT_NO_FATAL_FAILURE(StopServer());
}

INSTANTIATE_TEST_SUITE_P(Transports, BrenvikOverTransport, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.Name); });

// "/PROTOCOL=3" runs the engine in brenvik's process: it reads the aliases
// the server would serve from the same store, so brenvik offers and
// installs the same profiles, and starts no server.
class BrenvikInProcess : public BrenvikOverTransport {};

TEST_P(BrenvikInProcess, OffersAndInstallsTheServersProfiles) {
  ASSERT_NO_FATAL_FAILURE(InstallIntoP1({"/PROTOCOL=3", "/INSTALL"}));
  const std::string out = vxtest::FileText(Output());
  EXPECT_EQ(out.find("ready ("), std::string::npos) << out;
  EXPECT_LE(vxtest::ServerProcessOf(ident_, port_), 0);
}

INSTANTIATE_TEST_SUITE_P(Store, BrenvikInProcess, ::testing::Values(kTransports[0]),
                         [](const auto&) { return std::string("aliases"); });

}  // namespace
