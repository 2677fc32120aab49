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
// file itself); existing folders are fine.
void MakeFolders(const std::string& path);

}  // namespace vxos::sockpath
