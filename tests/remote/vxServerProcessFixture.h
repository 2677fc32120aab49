// The remote tests' fixture for the server program as a process: a
// vxServer of the test's own (identity, port, folders, registry root, log)
// started and stopped around each test, and remote engines that connect
// to it over a transport of each kind.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxRemoteEngineFixture.h"
#include "vxServerProcess.h"
#include "vxosPipe.h"
#include "vxosSharedMemory.h"
#include "vxpvPlatformImplementation.h"
#include "vxreRemoteServerEngine.h"
#include "vxsrServerStartup.h"

namespace vxtest {

// A vxServer of the test's own: its identity, port, folders, registry root
// (without a server key: every transport enabled) and log.
class ServerProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vxClientPlatformStartup();
    vxServerStartup();
  }
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path().string() + "/vxsp." + std::to_string(getpid()) + "." +
            std::to_string(++counter_);
    std::filesystem::remove_all(root_);
    for (const char* sub : {"pipes", "objects", "data", "registry", "db"})
      std::filesystem::create_directories(root_ + "/" + sub);
    ident_ = "P" + std::to_string(getpid()) + "x" + std::to_string(counter_);
    port_ = vxtest::FreePort();
    ASSERT_NE(port_, 0);
    vxos::SetPipeFolder(root_ + "/pipes");
    vxos::SetKernelObjectFolder(root_ + "/objects");
  }
  void TearDown() override {
    if (pid_ > 0) vxtest::StopServerProcess(pid_, SIGKILL);
    std::filesystem::remove_all(root_);
  }
  // The switches giving the server the test's folders.
  std::vector<std::string> Folders() const {
    return {"/PIPES=" + root_ + "/pipes", "/OBJECTS=" + root_ + "/objects", "/DATA=" + root_ + "/data"};
  }
  // Starts the server with exactly `args` (and the test's registry root).
  pid_t StartProgram(const std::vector<std::string>& args) {
    return vxtest::StartServerProcess(VX_TEST_VXSERVER, args, {{"KELMORA_REGISTRY_ROOT", root_ + "/registry"}},
                                      Log());
  }
  // Starts the server with the test's name, port and folders, then `more`.
  pid_t Start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"/NOSHOW", "/INTERACTIVE", "/IDENT=" + ident_, "/PORT=" + std::to_string(port_)};
    for (const auto& list : {Folders(), more}) args.insert(args.end(), list.begin(), list.end());
    return StartProgram(args);
  }
  // Starts the server and waits (at most kFarWait) until it is ready.
  bool StartReady() {
    const std::size_t before = vxtest::FileText(Log()).size();
    pid_ = Start();
    return vxtest::WaitServerReady(pid_, Log(), before);
  }
  std::string Log() const { return root_ + "/server.log"; }
  // The file of a key under \SOFTWARE\KELMORA\ of the test's registry root.
  std::string KeyFile(const std::string& key) const {
    return root_ + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/KELMORA/" + key + ".reg";
  }
  void WriteKey(const std::string& key, const std::string& text) const {
    std::filesystem::create_directories(root_ + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/KELMORA");
    std::ofstream(KeyFile(key)) << text;
  }

  // A remote engine over a client transport of that kind to the server.
  struct TClient {
    TvxComponentPtr<TvxBasePooledTransport> Transport;
    TvxComponentPtr<TvxRemoteServerEngine> Engine;
  };
  TClient Connect(TKind kind) {
    TClient c;
    c.Transport.reset(vxtest::MakeTransport(kind, false, ident_, port_));
    c.Engine.reset(new TvxRemoteServerEngine());
    c.Engine->SetTransport(c.Transport.get());
    c.Engine->Open();
    return c;
  }

  static inline int counter_ = 0;
  std::string root_;
  std::string ident_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace vxtest
