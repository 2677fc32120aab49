// The operating system's file system for tests that kill a child process
// at a chosen file operation: once armed, the n-th write, sync, resize,
// zeroing, delete or folder sync kills the process (SIGKILL) before it
// reaches the disk. The parent then opens the folder and checks what the
// killed process left.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "vxosFile.h"

namespace vxtest {

// The operating system's file system, killing the process (SIGKILL) at the
// n-th write, sync or resize once armed.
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
  int32_t Rename(const std::string& f, const std::string& t) override { return os_.Rename(f, t); }
  int32_t VolumeInformation(const std::string& p, vxos::TVolumeInfo& i) override {
    return os_.VolumeInformation(p, i);
  }
  int32_t ListFolder(const std::string& f, std::vector<std::string>& n) override { return os_.ListFolder(f, n); }
  int32_t SyncFolder(const std::string& f) override {
    Step();
    return os_.SyncFolder(f);
  }

 private:
  void Step() {
    if (armed_ && ++calls_ >= killAt_) kill(getpid(), SIGKILL);
  }
  vxos::IFileSystem& os_ = vxos::OsFileSystem();
  int killAt_;
  std::atomic<int> calls_{0};
  std::atomic<bool> armed_{false};
};

}  // namespace vxtest
