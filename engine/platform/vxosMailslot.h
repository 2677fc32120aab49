// Mailslots.
//
// Stands for the Windows mailslots of the named-pipe discovery
// (CreateMailslotA with a maximum message size and a read time-out, ReadFile
// on it, CreateFileA + WriteFile to "\\.\mailslot\...", "\\<computer>\..."
// or the domain-wide "\\*\mailslot\..."). A mailslot is a one-way datagram
// endpoint; on Linux the closest mechanism is a Unix domain datagram socket:
// "\\.\mailslot\A\B" is the socket file mailslot/A/B under the pipe folder
// (vxos::PipeFolder()). Only the local computer is reachable, so "\\*" (the
// domain) and "\\<this computer's name>" reach the local mailslot of the
// name. A message longer than the receiving mailslot's maximum size is
// dropped by the receiver, as Windows refuses to deliver it. Closing a
// created mailslot removes its socket file and the folders on the way to it
// that are empty then (the pipe folder itself stays).
//
// Failures answer InvalidMailslot, false or -1 and leave the reason in errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vxos {

struct TMailslot {
  int Socket = -1;
  std::string Path;        // the socket file: the created one, or the target's
  uint32_t MaxMessage = 0;  // created mailslots: longest message delivered
  uint32_t ReadTimeoutMs = 0xFFFFFFFFu;
  bool Created = false;
};

// The socket file of a mailslot name ("\\.\mailslot\A\B"); empty (errno
// EHOSTUNREACH or EINVAL) for another computer or a malformed name.
std::string MailslotPath(const std::string& name);
// Creates a mailslot for reading; EADDRINUSE when a live one of that name exists.
bool MailslotCreate(TMailslot& slot, const std::string& name, uint32_t maxMessage, uint32_t readTimeoutMs) noexcept;
// Opens a mailslot for writing.
bool MailslotOpen(TMailslot& slot, const std::string& name) noexcept;
// Sends one message; false when there is no reader.
bool MailslotWrite(TMailslot& slot, const void* data, std::size_t length) noexcept;
// Reads one message (longer ones are dropped); its length, or -1 on time-out
// (ETIMEDOUT) or failure.
long MailslotRead(TMailslot& slot, void* buffer, std::size_t size) noexcept;
// Wakes a pending read without closing.
void MailslotShutdown(TMailslot& slot) noexcept;
// Closes; a created mailslot removes its socket file.
void MailslotClose(TMailslot& slot) noexcept;

}  // namespace vxos
