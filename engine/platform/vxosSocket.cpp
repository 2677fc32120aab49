// Sockets: the stand-in for the socket services the transports use.
#include "vxosSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxos {

namespace {
std::atomic<int32_t> gWinsockUsers{0};

bool SetOpt(TSocket s, int level, int name, int value) noexcept {
  return setsockopt(s, level, name, &value, sizeof value) == 0;
}
}  // namespace

int32_t WinsockStartup() noexcept { return ++gWinsockUsers; }
int32_t WinsockCleanup() noexcept {
  int32_t n = --gWinsockUsers;
  if (n < 0) {
    gWinsockUsers.store(0);
    n = 0;
  }
  return n;
}
int32_t WinsockUsers() noexcept { return gWinsockUsers.load(); }

TSocket SocketCreate(bool stream) noexcept {
  return socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
}

void CloseSocket(std::atomic<TSocket>& s) noexcept {
  TSocket old = s.exchange(InvalidSocket);
  if (old != InvalidSocket) ::close(old);
}

void CloseSocket(TSocket& s) noexcept {
  TSocket old = s;
  s = InvalidSocket;
  if (old != InvalidSocket) ::close(old);
}

void ShutdownSocket(TSocket s) noexcept {
  if (s != InvalidSocket) ::shutdown(s, SHUT_RDWR);
}

void ShutdownSending(TSocket s) noexcept {
  if (s != InvalidSocket) ::shutdown(s, SHUT_WR);
}

sockaddr_in MakeAddress(const std::string& host, uint16_t port) noexcept {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  } else {
    a.sin_addr.s_addr = 0;
  }
  return a;
}

bool ParseListenAddress(const std::string& text, uint16_t port, sockaddr_in& out) noexcept {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (text == "*") {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1) return true;
  errno = EINVAL;
  return false;
}

std::string AddressText(const sockaddr_in& a, bool withPort) {
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return {};
  std::string s = buf;
  // Appended piece by piece: ":" + a temporary makes GCC 12's -O3 report a
  // false overlap (-Wrestrict).
  if (withPort) {
    s += ':';
    s += std::to_string(ntohs(a.sin_port));
  }
  return s;
}

bool LocalAddresses(std::string& hostName, std::vector<std::string>& addresses) {
  char name[201] = {};
  if (gethostname(name, 200) != 0) return false;
  hostName = name;
  addresses.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::vector<std::string> loopback;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    std::string text = AddressText(*reinterpret_cast<sockaddr_in*>(i->ifa_addr), false);
    ((i->ifa_flags & IFF_LOOPBACK) ? loopback : addresses).push_back(text);
  }
  freeifaddrs(list);
  addresses.insert(addresses.end(), loopback.begin(), loopback.end());
  return true;
}

bool ConnectWithTimeout(TSocket s, const sockaddr_in& address, uint32_t timeoutMs) noexcept {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool ok = false;
  int err = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, timeoutMs > 0x7FFFFFFF ? -1 : static_cast<int>(timeoutMs));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      err = ETIMEDOUT;
    } else if (r < 0) {
      err = errno;
    } else {
      socklen_t len = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      ok = err == 0;
    }
  } else {
    err = errno;
  }
  fcntl(s, F_SETFL, flags);
  if (!ok) errno = err ? err : ECONNREFUSED;
  return ok;
}

bool SendAll(TSocket s, const iovec* buffers, int count) noexcept {
  iovec local[8];
  if (count > 8) {
    errno = EINVAL;
    return false;
  }
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (buffers[i].iov_len > 0) local[n++] = buffers[i];
  iovec* v = local;
  while (n > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t r = sendmsg(s, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t done = static_cast<std::size_t>(r);
    while (n > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return true;
}

long RecvSome(TSocket s, void* buffer, std::size_t length, bool wait) noexcept {
  for (;;) {
    ssize_t r = recv(s, buffer, length, wait ? 0 : MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

bool RecvExact(TSocket s, void* buffer, std::size_t length) noexcept {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    std::size_t ask = length < 1048576 ? length : 1048576;
    long r = RecvSome(s, p, ask);
    if (r < 0) return false;
    if (r == 0) {
      errno = ECONNRESET;
      return false;
    }
    p += r;
    length -= static_cast<std::size_t>(r);
  }
  return true;
}

TSocket ListenOn(const sockaddr_in& address, int backlog) noexcept {
  TSocket s = SocketCreate(true);
  if (s == InvalidSocket) return s;
  SetReuseAddress(s, true);
  if (!Bind(s, address) || listen(s, backlog) != 0) {
    int e = errno;
    ::close(s);
    errno = e;
    return InvalidSocket;
  }
  return s;
}

bool LocalAddressOf(TSocket s, sockaddr_in& out) noexcept {
  socklen_t len = sizeof out;
  return getsockname(s, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

TSocket Accept(TSocket listener, sockaddr_in& peer) noexcept {
  for (;;) {
    socklen_t len = sizeof peer;
    TSocket s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0 && errno == EINTR) continue;
    return s;
  }
}

bool SetNoDelay(TSocket s, bool on) noexcept { return SetOpt(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool SetLingerZero(TSocket s) noexcept {
  linger l{1, 0};
  return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}
bool SetBufferSizes(TSocket s, int size) noexcept {
  bool a = SetOpt(s, SOL_SOCKET, SO_SNDBUF, size);
  bool b = SetOpt(s, SOL_SOCKET, SO_RCVBUF, size);
  return a && b;
}
bool SetKeepAlive(TSocket s, bool on) noexcept { return SetOpt(s, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }
bool SetReuseAddress(TSocket s, bool on) noexcept { return SetOpt(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
bool SetBroadcast(TSocket s, bool on) noexcept { return SetOpt(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }
bool Bind(TSocket s, const sockaddr_in& address) noexcept {
  return bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}
bool SendTo(TSocket s, const void* data, std::size_t length, const sockaddr_in& to) noexcept {
  ssize_t r = sendto(s, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return r == static_cast<ssize_t>(length);
}
long RecvFrom(TSocket s, void* buffer, std::size_t length, sockaddr_in& from) noexcept {
  for (;;) {
    socklen_t len = sizeof from;
    ssize_t r = recvfrom(s, buffer, length, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

}  // namespace vxos
