// Named pipes: the stand-in used by the named-pipe transport.
#include "vxosPipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "vxosSocketPathInternal.h"

namespace vxos {

namespace {
std::mutex gFolderLock;
std::string& Folder() {
  static std::string folder = "/tmp/vxpipe";
  return folder;
}

using sockpath::MakeAddress;
using sockpath::MakeFolders;
}  // namespace

const std::string& PipeFolder() {
  std::lock_guard<std::mutex> g(gFolderLock);
  return Folder();
}

void SetPipeFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(gFolderLock);
  Folder() = folder;
}

std::string PipePath(const std::string& name) { return PipeFolder() + "/" + name; }

TPipe PipeListen(const std::string& name, unsigned mode) noexcept {
  if (mode > 0777) {
    errno = EINVAL;
    return InvalidPipe;
  }
  std::string path;
  try {
    path = PipePath(name);
  } catch (...) {
    errno = ENOMEM;
    return InvalidPipe;
  }
  sockaddr_un a;
  if (!MakeAddress(path, a)) return InvalidPipe;
  TPipe s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return InvalidPipe;
  auto fail = [&](int e) {
    close(s);
    errno = e;
    return InvalidPipe;
  };
  // Search permission on the folders for whoever may connect.
  const unsigned folderMode = 0700 | (mode & 0070 ? 0010 : 0) | (mode & 0007 ? 0001 : 0);
  bool replaced = false;
  for (int attempt = 0;; ++attempt) {
    MakeFolders(path, folderMode);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    const int e = errno;
    // The folder on the way was just removed by a server that stopped: make it again.
    if (e == ENOENT && attempt < 8) continue;
    if (e != EADDRINUSE || replaced) return fail(e);
    // A socket file nobody listens on is what a server that was killed
    // left: take its place; one that answers belongs to a running server.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    if (live) return fail(EADDRINUSE);
    unlink(path.c_str());
    replaced = true;
  }
  // Nobody can connect before listen: the mode is in place first.
  if (chmod(path.c_str(), mode) != 0 || listen(s, 64) != 0) {
    const int e = errno;
    unlink(path.c_str());
    return fail(e);
  }
  return s;
}

TPipe PipeAccept(TPipe listener) noexcept {
  for (;;) {
    TPipe s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0 && errno == EINTR) continue;
    return s;
  }
}

TPipe PipeOpen(const std::string& name, uint32_t timeoutMs) noexcept {
  sockaddr_un a;
  if (!MakeAddress(PipePath(name), a)) return InvalidPipe;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    TPipe s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return InvalidPipe;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    int e = errno;
    close(s);
    // A full backlog stands for ERROR_PIPE_BUSY: wait and try again.
    if (e != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      errno = e;
      return InvalidPipe;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool PipeWrite(TPipe p, const iovec* buffers, int count) noexcept {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(buffers);
  m.msg_iovlen = static_cast<std::size_t>(count);
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += buffers[i].iov_len;
  for (;;) {
    ssize_t r = sendmsg(p, &m, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (static_cast<std::size_t>(r) != total) {
      errno = EIO;
      return false;
    }
    return true;
  }
}

long PipeRead(TPipe p, void* buffer, std::size_t size) noexcept {
  for (;;) {
    ssize_t r = recv(p, buffer, size, MSG_TRUNC);
    if (r < 0 && errno == EINTR) continue;
    if (r > static_cast<ssize_t>(size)) {
      errno = EMSGSIZE;
      return -1;
    }
    return static_cast<long>(r);
  }
}

void PipeShutdown(TPipe p) noexcept {
  if (p != InvalidPipe) shutdown(p, SHUT_RDWR);
}

void PipeClose(TPipe& p) noexcept {
  TPipe old = p;
  p = InvalidPipe;
  if (old != InvalidPipe) close(old);
}

void PipeRemove(const std::string& name) noexcept {
  try {
    const std::string path = PipePath(name);
    unlink(path.c_str());
    sockpath::RemoveEmptyFolders(path, PipeFolder());
  } catch (...) {
  }
}

}  // namespace vxos
