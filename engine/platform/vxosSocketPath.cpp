// The socket folders and addresses that the pipe and mailslot stand-ins share.
#include "vxosSocketPathInternal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxos::sockpath {

bool MakeAddress(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void MakeFolders(const std::string& path, unsigned mode) {
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/' && mkdir(path.substr(0, i).c_str(), mode) == 0 && mode != 0777)
      chmod(path.substr(0, i).c_str(), mode);  // exactly, whatever the umask took away
}

void RemoveEmptyFolders(const std::string& path, const std::string& root) {
  std::string folder = path;
  for (;;) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    folder.resize(slash);
    // Only folders inside root, and only empty ones (rmdir refuses others).
    if (folder.size() <= root.size() || folder.compare(0, root.size(), root) != 0 || folder[root.size()] != '/')
      return;
    if (rmdir(folder.c_str()) != 0) return;
  }
}

}  // namespace vxos::sockpath
