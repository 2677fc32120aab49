// Memory figures of the machine and the process.
#include "vxosMemoryStatus.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vxos {
namespace {

std::atomic<MemoryStatusSource> g_source{nullptr};

// User address space of x86-64 and AArch64 with 48-bit addresses.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

bool SystemStatus(TMemoryStatus& s) {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return false;
  const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  s.TotalPhys = static_cast<uint64_t>(si.totalram) * unit;
  s.AvailPhys = (static_cast<uint64_t>(si.freeram) + static_cast<uint64_t>(si.bufferram)) * unit;
  s.TotalVirtual = kUserAddressSpace;
  uint64_t mappedPages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) == 1) mappedPages = pages;
    std::fclose(f);
  }
  const uint64_t mapped = mappedPages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  s.AvailVirtual = mapped < kUserAddressSpace ? kUserAddressSpace - mapped : 0;
  return true;
}

}  // namespace

bool GlobalMemoryStatus(TMemoryStatus& status) {
  status = TMemoryStatus{};
  MemoryStatusSource src = g_source.load(std::memory_order_acquire);
  return src ? src(status) : SystemStatus(status);
}

void SetMemoryStatusSource(MemoryStatusSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace vxos
