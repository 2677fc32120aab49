// A file opened by another process: a forked child asks the operating
// system's file system for `path` with the access and share modes given.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "vxosFile.h"

namespace vxtest {

// 0 when the child opened the file, 1 when the share modes refused it
// (EBUSY), 2 on another error, -1 when the child could not be run.
inline int OpenInOtherProcess(const std::string& path, uint32_t access, uint32_t share) {
  const pid_t child = ::fork();
  if (child == 0) {
    vxos::TFileOpenRequest r;
    r.Access = access;
    r.Share = share;
    vxos::TFileHandle h = vxos::InvalidFileHandle;
    const int32_t e = vxos::OsFileSystem().Open(path, r, h);
    ::_exit(e == 0 ? 0 : e == EBUSY ? 1 : 2);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vxtest
