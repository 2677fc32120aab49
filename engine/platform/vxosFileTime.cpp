// The last-write time of a file.
#include "vxosFileTime.h"

#include <sys/stat.h>

#include <time.h>

#include <cerrno>

namespace vxos {

int32_t GetLastWriteTime(const std::string& path, int64_t& nanoseconds) {
  nanoseconds = 0;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return errno;
  nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

int64_t CurrentFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t CoarseFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace vxos
