// The temporary folder and the free space of a volume.
//
// Stands for GetTempPathA and GetDiskFreeSpaceExA. Linux mapping:
// - the temporary folder is $TMPDIR when it is set and not empty, else
//   "/tmp"; the answer always ends with '/';
// - the free space is statvfs(2) of the path: bytes available to the
//   caller f_bavail x f_frsize, total f_blocks x f_frsize, free f_bfree x
//   f_frsize.
// Tests may install their own source of free space.
#pragma once
#include <cstdint>
#include <string>

namespace vxos {

// The folder for temporary files, with a trailing '/'.
std::string GetTempPath();

struct TDiskSpace {
  uint64_t FreeBytesAvailable = 0;  // to the caller
  uint64_t TotalBytes = 0;
  uint64_t TotalFreeBytes = 0;
};

// The space of the volume that holds `path`; false when it cannot be had
// (errno tells why).
bool GetDiskFreeSpaceEx(const std::string& path, TDiskSpace& space);

// Replaces the source of GetDiskFreeSpaceEx; nullptr restores statvfs.
using DiskSpaceSource = bool (*)(const std::string& path, TDiskSpace& space);
void SetDiskSpaceSource(DiskSpaceSource source);

}  // namespace vxos
