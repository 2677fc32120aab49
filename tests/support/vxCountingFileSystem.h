// A file system for tests that passes every call to the operating system's
// and counts the opens of table files, the looks at their names and the
// reads of their header's first bytes (a revival's look). Installed
// through vxos::SetFileSystem.
#pragma once
#include <string>
#include <vector>

#include "vxosFile.h"

namespace vxtest {

class TCountingFileSystem final : public vxos::IFileSystem {
 public:
  int Opens = 0, HeaderReads = 0, Looks = 0;
  int32_t Open(const std::string& p, const vxos::TFileOpenRequest& r, vxos::TFileHandle& h) override {
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".vx1") == 0) ++Opens;
    return os_.Open(p, r, h);
  }
  int32_t Close(vxos::TFileHandle h) override { return os_.Close(h); }
  int32_t ReadAt(vxos::TFileHandle h, void* b, size_t n, int64_t o, size_t& d) override {
    if (o == 0 && n == 40) ++HeaderReads;
    return os_.ReadAt(h, b, n, o, d);
  }
  int32_t WriteAt(vxos::TFileHandle h, const void* b, size_t n, int64_t o, size_t& d) override {
    return os_.WriteAt(h, b, n, o, d);
  }
  int32_t WriteGatherAt(vxos::TFileHandle h, const vxos::TWritePiece* p, size_t n, int64_t o, size_t& d) override {
    return os_.WriteGatherAt(h, p, n, o, d);
  }
  int32_t ReadScatterAt(vxos::TFileHandle h, const vxos::TReadPiece* p, size_t n, int64_t o, size_t& d) override {
    return os_.ReadScatterAt(h, p, n, o, d);
  }
  int32_t GetWriteTime(vxos::TFileHandle h, int64_t& t) override { return os_.GetWriteTime(h, t); }
  int32_t SetWriteTime(vxos::TFileHandle h, int64_t t) override { return os_.SetWriteTime(h, t); }
  int32_t GetSizeAndWriteTime(vxos::TFileHandle h, int64_t& s, int64_t& t, int32_t& e) override {
    return os_.GetSizeAndWriteTime(h, s, t, e);
  }
  int32_t GetIdentity(vxos::TFileHandle h, vxos::TFileIdentity& i) override { return os_.GetIdentity(h, i); }
  int32_t ReleaseShareMode(vxos::TFileHandle h) override { return os_.ReleaseShareMode(h); }
  int32_t RetakeShareMode(vxos::TFileHandle h, const vxos::TFileOpenRequest& r) override {
    return os_.RetakeShareMode(h, r);
  }
  int32_t DataSync(vxos::TFileHandle h) override { return os_.DataSync(h); }
  int32_t StartWriteBack(vxos::TFileHandle h, int64_t o, int64_t l) override { return os_.StartWriteBack(h, o, l); }
  int32_t SetSize(vxos::TFileHandle h, int64_t s) override { return os_.SetSize(h, s); }
  int32_t GetSize(vxos::TFileHandle h, int64_t& s) override { return os_.GetSize(h, s); }
  int32_t ZeroRange(vxos::TFileHandle h, int64_t o, int64_t l) override { return os_.ZeroRange(h, o, l); }
  int32_t GetAttributes(const std::string& p, vxos::TFileAttributes& a) override {
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".vx1") == 0) ++Looks;
    return os_.GetAttributes(p, a);
  }
  int32_t Delete(const std::string& p) override { return os_.Delete(p); }
  int32_t Rename(const std::string& f, const std::string& t) override { return os_.Rename(f, t); }
  int32_t Replace(const std::string& f, const std::string& t) override { return os_.Replace(f, t); }
  int32_t VolumeInformation(const std::string& p, vxos::TVolumeInfo& i) override {
    return os_.VolumeInformation(p, i);
  }
  int32_t ListFolder(const std::string& f, std::vector<std::string>& n) override { return os_.ListFolder(f, n); }
  int32_t SyncFolder(const std::string& f) override { return os_.SyncFolder(f); }

 private:
  vxos::IFileSystem& os_ = vxos::OsFileSystem();
};

}  // namespace vxtest
