// Named pipes.
//
// Stands for the Windows named pipes of the named-pipe transport (server
// instances created with CreateNamedPipe in message mode and connected
// with ConnectNamedPipe, client handles opened with CreateFile in message
// read mode, WaitNamedPipe, message writes and reads). On Linux the closest
// mechanism is a Unix domain socket of type SOCK_SEQPACKET, which keeps
// message boundaries: a pipe name "\\.\pipe\A\B\C" is the socket file
// A/B/C under the pipe folder (PipeFolder(), "/tmp/vxpipe" unless changed),
// one listening socket stands for the server's instances (each accepted
// connection is one connected instance), and only the local computer (".")
// is reachable.
//
// Failures answer false or InvalidPipe and leave the reason in errno
// (vxos::GetLastError). Writes never raise SIGPIPE.
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxos {

using TPipe = int;
constexpr TPipe InvalidPipe = -1;
// Longest message of one pipe write.
constexpr std::size_t PipeMessageLimit = 65536;

// The folder under which pipe names live; tests may move it.
const std::string& PipeFolder();
void SetPipeFolder(const std::string& folder);
// The socket file of a pipe name given with '/' separators ("OrvaneDB/1.0/16000/Main").
std::string PipePath(const std::string& name);

// Who may connect to a pipe by default: its owner only (the permission bits
// of the socket file; connecting needs write permission).
constexpr unsigned PipeOwnerOnly = 0600;
// Server side: creates the folders and the listening socket of a pipe name,
// a new connection is taken with PipeAccept. `mode` (permission bits, at
// most 0777) says who may connect: the socket gets it before anyone can
// connect, the folders made on the way get search permission for the same
// classes (owner always; existing folders keep their mode). A socket file
// of that name that nobody listens on any more is replaced; one that
// answers fails with EADDRINUSE.
TPipe PipeListen(const std::string& name, unsigned mode = PipeOwnerOnly) noexcept;
TPipe PipeAccept(TPipe listener) noexcept;
// Client side: opens the pipe, retrying while the server is busy or not yet
// there for at most timeoutMs (WaitNamedPipe); ENOENT when it does not exist.
TPipe PipeOpen(const std::string& name, uint32_t timeoutMs) noexcept;
// Writes one message (gather list of `count` buffers, at most
// PipeMessageLimit bytes in total).
bool PipeWrite(TPipe p, const iovec* buffers, int count) noexcept;
// Reads one message into `buffer`; answers its length, 0 when the peer closed,
// -1 on failure; a message longer than `size` fails with EMSGSIZE (its rest
// is lost).
long PipeRead(TPipe p, void* buffer, std::size_t size) noexcept;
// Wakes blocked reads and accepts without freeing the descriptor.
void PipeShutdown(TPipe p) noexcept;
void PipeClose(TPipe& p) noexcept;
// Removes the socket file of a pipe name, and the folders on the way to it
// that are empty then (the pipe folder itself stays).
void PipeRemove(const std::string& name) noexcept;

}  // namespace vxos
