// The temporary folder and the free space of a volume.
#include "vxosDiskSpace.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cstdlib>

namespace vxos {

namespace {
std::atomic<DiskSpaceSource> diskSpaceSource{nullptr};
}

std::string GetTempPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

bool GetDiskFreeSpaceEx(const std::string& path, TDiskSpace& space) {
  space = TDiskSpace{};
  if (DiskSpaceSource source = diskSpaceSource.load()) return source(path, space);
  struct statvfs st{};
  if (statvfs(path.c_str(), &st) != 0) return false;
  space.FreeBytesAvailable = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  space.TotalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  space.TotalFreeBytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  return true;
}

void SetDiskSpaceSource(DiskSpaceSource source) { diskSpaceSource.store(source); }

}  // namespace vxos
