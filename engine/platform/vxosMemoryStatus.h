// Memory figures of the machine and the process.
//
// Stands for GlobalMemoryStatusEx (and its older form GlobalMemoryStatus):
// total and available physical memory from sysinfo(2); the virtual figures
// describe the process's address space: its total is the user address
// space of the platform, its available part that total less what the
// process has mapped (/proc/self/statm). Tests may install their own source.
#pragma once
#include <cstdint>

namespace vxos {

struct TMemoryStatus {
  uint64_t TotalPhys = 0;
  uint64_t AvailPhys = 0;
  uint64_t TotalVirtual = 0;
  uint64_t AvailVirtual = 0;
};

// Fills `status`; false when the figures cannot be had.
bool GlobalMemoryStatus(TMemoryStatus& status);

// Replaces the source of the figures; nullptr restores the system's.
using MemoryStatusSource = bool (*)(TMemoryStatus& status);
void SetMemoryStatusSource(MemoryStatusSource source);

}  // namespace vxos
