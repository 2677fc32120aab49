// The operating system's file system for tests that kill a child process
// at a chosen file operation: once armed, the n-th write, sync, resize,
// zeroing, delete, rename or folder sync kills the process (SIGKILL) before it
// reaches the disk. The parent then opens the folder and checks what the
// killed process left. RunChildTest starts the child: this test program
// again, running one (disabled) test with the given environment.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <atomic>
#include <string>
#include <vector>

#include "vxChildTest.h"
#include "vxosFile.h"

namespace vxtest {

// The operating system's file system, killing the process (SIGKILL) at the
// n-th write, sync, resize, zeroing, delete, rename or folder sync once
// armed.
class TKillingFileSystem : public vxos::IFileSystem {
 public:
  explicit TKillingFileSystem(int killAt) : killAt_(killAt) {}
  void Arm() { armed_ = true; }

  int32_t Open(const std::string& p, const vxos::TFileOpenRequest& r, vxos::TFileHandle& h) override {
    return os_.Open(p, r, h);
  }
  int32_t Close(vxos::TFileHandle h) override { return os_.Close(h); }
  int32_t ReadAt(vxos::TFileHandle h, void* b, std::size_t n, int64_t o, std::size_t& d) override {
    return os_.ReadAt(h, b, n, o, d);
  }
  int32_t WriteAt(vxos::TFileHandle h, const void* b, std::size_t n, int64_t o, std::size_t& d) override {
    Step();
    return os_.WriteAt(h, b, n, o, d);
  }
  int32_t DataSync(vxos::TFileHandle h) override {
    Step();
    return os_.DataSync(h);
  }
  int32_t SetSize(vxos::TFileHandle h, int64_t s) override {
    Step();
    return os_.SetSize(h, s);
  }
  int32_t GetSize(vxos::TFileHandle h, int64_t& s) override { return os_.GetSize(h, s); }
  int32_t ZeroRange(vxos::TFileHandle h, int64_t o, int64_t l) override {
    Step();
    return os_.ZeroRange(h, o, l);
  }
  int32_t GetAttributes(const std::string& p, vxos::TFileAttributes& a) override { return os_.GetAttributes(p, a); }
  int32_t Delete(const std::string& p) override {
    Step();
    return os_.Delete(p);
  }
  int32_t Rename(const std::string& f, const std::string& t) override {
    Step();
    return os_.Rename(f, t);
  }
  int32_t Replace(const std::string& f, const std::string& t) override {
    Step();
    return os_.Replace(f, t);
  }
  int32_t VolumeInformation(const std::string& p, vxos::TVolumeInfo& i) override {
    return os_.VolumeInformation(p, i);
  }
  int32_t ListFolder(const std::string& f, std::vector<std::string>& n) override { return os_.ListFolder(f, n); }
  int32_t SyncFolder(const std::string& f) override {
    Step();
    return os_.SyncFolder(f);
  }
  int32_t StartWriteBack(vxos::TFileHandle h, int64_t o, int64_t l) override { return os_.StartWriteBack(h, o, l); }

 private:
  void Step() {
    if (armed_ && ++calls_ >= killAt_) kill(getpid(), SIGKILL);
  }
  vxos::IFileSystem& os_ = vxos::OsFileSystem();
  int killAt_;
  std::atomic<int> calls_{0};
  std::atomic<bool> armed_{false};
};

// The child's side: the killing file system installed (the previous one
// back when this goes) and the child's log open for appending. An engine
// made after it goes before it.
class TKilledChild {
 public:
  TKilledChild(int killAt, const std::string& log)
      : fs_(killAt), previous_(vxos::SetFileSystem(&fs_)), fd_(open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644)) {}
  TKilledChild(const TKilledChild&) = delete;
  TKilledChild& operator=(const TKilledChild&) = delete;
  ~TKilledChild() {
    if (fd_ >= 0) close(fd_);
    vxos::SetFileSystem(previous_ == &vxos::OsFileSystem() ? nullptr : previous_);
  }
  bool LogOpen() const { return fd_ >= 0; }
  // From now on the n-th operation kills the process.
  void Arm() { fs_.Arm(); }
  // Appends a line (a plain write: a killed process's writes stay).
  bool Log(const std::string& line) {
    const std::string l = line + "\n";
    return write(fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

 private:
  TKillingFileSystem fs_;
  vxos::IFileSystem* previous_;
  int fd_;
};

// Runs this program's disabled test `test` ("Suite.DISABLED_Name") in a
// child process with the variables `env` set and its output dropped.
// Answers 1 when the child was killed (SIGKILL), 0 when it ended well, -1
// otherwise (the wait status in `status`).
inline int RunChildTest(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                        int& status) {
  status = 0;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    LeaveTestShard();
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace vxtest
