// Mailslots: the stand-in used by the named-pipe discovery.
#include "vxosMailslot.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "vxosPipe.h"
#include "vxosSocketPathInternal.h"

namespace vxos {

namespace {

std::string ComputerName() {
  char name[257] = {};
  if (gethostname(name, 256) != 0) return {};
  return name;
}

using sockpath::MakeAddress;
using sockpath::MakeFolders;

}  // namespace

std::string MailslotPath(const std::string& name) {
  if (name.size() < 3 || name[0] != '\\' || name[1] != '\\') {
    errno = EINVAL;
    return {};
  }
  std::size_t end = name.find('\\', 2);
  if (end == std::string::npos) {
    errno = EINVAL;
    return {};
  }
  const std::string host = name.substr(2, end - 2);
  if (host != "." && host != "*" && strcasecmp(host.c_str(), ComputerName().c_str()) != 0) {
    errno = EHOSTUNREACH;
    return {};
  }
  std::string rest = name.substr(end + 1);
  if (strncasecmp(rest.c_str(), "mailslot\\", 9) != 0) {
    errno = EINVAL;
    return {};
  }
  std::string path = "mailslot";
  for (std::size_t i = 8; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '/' || c == '\0') {
      errno = EINVAL;
      return {};
    }
    path.push_back(c == '\\' ? '/' : c);
  }
  if (path.find("/../") != std::string::npos || path.size() < 3 || path.compare(path.size() - 3, 3, "/..") == 0) {
    errno = EINVAL;
    return {};
  }
  return PipeFolder() + "/" + path;
}

bool MailslotCreate(TMailslot& slot, const std::string& name, uint32_t maxMessage, uint32_t readTimeoutMs) noexcept {
  try {
    slot = TMailslot{};
    std::string path = MailslotPath(name);
    sockaddr_un a;
    if (path.empty() || !MakeAddress(path, a)) return false;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int bound = -1;
    // A folder on the way that a closing mailslot just removed is made again.
    for (int attempt = 0; attempt < 8 && bound != 0; ++attempt) {
      MakeFolders(path);
      bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (bound != 0 && errno != ENOENT) break;
    }
    if (bound != 0) {
      if (errno != EADDRINUSE) {
        close(s);
        return false;
      }
      // A socket file nobody reads any more is stale: take its place.
      int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (probe >= 0) close(probe);
      if (live || unlink(path.c_str()) != 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        errno = EADDRINUSE;
        return false;
      }
    }
    slot.Socket = s;
    slot.Path = path;
    slot.MaxMessage = maxMessage;
    slot.ReadTimeoutMs = readTimeoutMs;
    slot.Created = true;
    return true;
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool MailslotOpen(TMailslot& slot, const std::string& name) noexcept {
  try {
    slot = TMailslot{};
    std::string path = MailslotPath(name);
    if (path.empty()) return false;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    slot.Socket = s;
    slot.Path = path;
    return true;
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool MailslotWrite(TMailslot& slot, const void* data, std::size_t length) noexcept {
  sockaddr_un a;
  if (slot.Socket < 0 || !MakeAddress(slot.Path, a)) return false;
  return sendto(slot.Socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(length);
}

long MailslotRead(TMailslot& slot, void* buffer, std::size_t size) noexcept {
  if (slot.Socket < 0) {
    errno = EBADF;
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int wait = -1;
    if (slot.ReadTimeoutMs != 0xFFFFFFFFu) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= slot.ReadTimeoutMs) {
        errno = ETIMEDOUT;
        return -1;
      }
      wait = static_cast<int>(slot.ReadTimeoutMs - spent);
    }
    pollfd p{slot.Socket, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) continue;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    // Peek at the length first: a message longer than the mailslot takes is dropped.
    char probe;
    ssize_t n = recv(slot.Socket, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    if (n == 0 && (p.revents & POLLIN) == 0) continue;
    if (static_cast<std::size_t>(n) > slot.MaxMessage || static_cast<std::size_t>(n) > size) {
      recv(slot.Socket, &probe, 1, MSG_DONTWAIT);
      continue;
    }
    return static_cast<long>(recv(slot.Socket, buffer, size, MSG_DONTWAIT));
  }
}

void MailslotShutdown(TMailslot& slot) noexcept {
  if (slot.Socket >= 0) shutdown(slot.Socket, SHUT_RDWR);
}

void MailslotClose(TMailslot& slot) noexcept {
  if (slot.Socket >= 0) close(slot.Socket);
  if (slot.Created) {
    unlink(slot.Path.c_str());
    try {
      sockpath::RemoveEmptyFolders(slot.Path, PipeFolder());
    } catch (...) {
    }
  }
  slot = TMailslot{};
}

}  // namespace vxos
