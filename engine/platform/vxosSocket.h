// Sockets.
//
// Stands for Winsock 2 as the transports use it: the process-wide start-up
// count (WSAStartup/WSACleanup), TCP and UDP sockets over IPv4 (socket,
// connect with a time-out through non-blocking mode and select, gather-send
// (WSASend), recv, accept, setsockopt, closesocket), host-name look-up
// (gethostbyname) and the dotted-address conversions (inet_addr, inet_ntoa).
// On Linux these are the BSD socket calls; a socket is a file descriptor.
//
// Failures answer false or InvalidSocket and leave the reason as the
// thread's last error (vxos::GetLastError, errno). A peer that closed the
// connection makes a receive fail with ECONNRESET. Sends never raise
// SIGPIPE.
//
// CloseSocket swaps the descriptor out of its variable (only one thread
// closes it); ShutdownSocket wakes a thread blocked in recv or accept on the
// socket without freeing the descriptor, so that it cannot be reused while
// that thread still refers to it.
#pragma once
#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vxos {

using TSocket = int;
constexpr TSocket InvalidSocket = -1;

// WSAStartup/WSACleanup: a process-wide count of users; answers the count
// after the change. Nothing needs starting on Linux.
int32_t WinsockStartup() noexcept;
int32_t WinsockCleanup() noexcept;
int32_t WinsockUsers() noexcept;

// A TCP (stream) or UDP (datagram) IPv4 socket, close-on-exec.
TSocket SocketCreate(bool stream) noexcept;
// Closes the socket held in `s` (atomic swap with InvalidSocket); nothing
// when it is already closed.
void CloseSocket(std::atomic<TSocket>& s) noexcept;
void CloseSocket(TSocket& s) noexcept;
// shutdown(SHUT_RDWR): wakes blocked receives and accepts.
void ShutdownSocket(TSocket s) noexcept;
// shutdown(SHUT_WR): the peer reads what was sent, then the end.
void ShutdownSending(TSocket s) noexcept;

// An IPv4 socket address of `host` (dotted address used directly, anything
// else looked up by name; the first address found, 0.0.0.0 when none) and
// `port`.
sockaddr_in MakeAddress(const std::string& host, uint16_t port) noexcept;
// "*" is the any-address; otherwise a dotted address (false when invalid).
bool ParseListenAddress(const std::string& text, uint16_t port, sockaddr_in& out) noexcept;
// Dotted decimal of an address ("a.b.c.d"), and with ":port".
std::string AddressText(const sockaddr_in& a, bool withPort);
// The host's name and its IPv4 addresses in dotted decimal (loopback last).
bool LocalAddresses(std::string& hostName, std::vector<std::string>& addresses);

// Connects within `timeoutMs` (ETIMEDOUT when the time passes), switching
// to non-blocking mode for the wait and back to blocking mode afterwards.
bool ConnectWithTimeout(TSocket s, const sockaddr_in& address, uint32_t timeoutMs) noexcept;
// Sends every byte of the buffers with one gather-send (repeated for the
// rest after a partial send).
bool SendAll(TSocket s, const iovec* buffers, int count) noexcept;
// Receives exactly `length` bytes (receives of at most 1 MB each).
bool RecvExact(TSocket s, void* buffer, std::size_t length) noexcept;
// One receive of at most `length` bytes; answers the count (0 when the
// peer closed) or -1. Without `wait` it takes only what has arrived: -1
// with EAGAIN when nothing has.
long RecvSome(TSocket s, void* buffer, std::size_t length, bool wait = true) noexcept;

// TCP listening socket bound to `address` with the backlog.
TSocket ListenOn(const sockaddr_in& address, int backlog) noexcept;
// The bound address of a socket (its port after binding to port 0).
bool LocalAddressOf(TSocket s, sockaddr_in& out) noexcept;
TSocket Accept(TSocket listener, sockaddr_in& peer) noexcept;

// Option helpers; answer whether setsockopt succeeded.
bool SetNoDelay(TSocket s, bool on) noexcept;
bool SetLingerZero(TSocket s) noexcept;
bool SetBufferSizes(TSocket s, int size) noexcept;
bool SetKeepAlive(TSocket s, bool on) noexcept;
bool SetReuseAddress(TSocket s, bool on) noexcept;
bool SetBroadcast(TSocket s, bool on) noexcept;
bool Bind(TSocket s, const sockaddr_in& address) noexcept;
bool SendTo(TSocket s, const void* data, std::size_t length, const sockaddr_in& to) noexcept;
// One datagram of at most `length` bytes; -1 on failure.
long RecvFrom(TSocket s, void* buffer, std::size_t length, sockaddr_in& from) noexcept;

}  // namespace vxos
