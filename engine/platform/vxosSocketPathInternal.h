// Shared internals of the socket-file stand-ins (vxosPipe.cpp and
// vxosMailslot.cpp only): both put a Unix domain socket file under a folder.
#pragma once
#include <sys/un.h>

#include <string>

namespace vxos::sockpath {

// Fills a with the socket address of path; false (errno ENAMETOOLONG) when
// the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& a);
// Creates every folder on the way to path (the last part is the socket
// file itself) with `mode`; existing folders are fine and keep theirs.
void MakeFolders(const std::string& path, unsigned mode = 0777);
// After the socket file of path is gone: removes the folders on the way to
// it that are empty now, innermost first, up to `root` (which stays).
void RemoveEmptyFolders(const std::string& path, const std::string& root);

}  // namespace vxos::sockpath
