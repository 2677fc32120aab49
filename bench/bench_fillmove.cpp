// Fill and move throughput: the engine's chosen vxFillChar/vxMove and each
// variant against the C library's memset/memmove, across sizes. Prints
// nanoseconds per call and GB/s; asserts nothing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vxllFastCpuDetect.h"
#include "vxllFastFillChar.h"
#include "vxllFastMove.h"
#include "vxllStartup.h"

namespace {

// Called through variables so the compiler cannot inline or drop them.
void* (*volatile g_memset)(void*, int, size_t) = std::memset;
void* (*volatile g_memmove)(void*, const void*, size_t) = std::memmove;

void LibFill(void* d, intptr_t n, uint8_t v) { g_memset(d, v, static_cast<size_t>(n)); }
void LibMove(const void* s, void* d, intptr_t n) { g_memmove(d, s, static_cast<size_t>(n)); }

// Repetitions so that each measurement moves about 256 MB (at least 200 calls).
long Reps(size_t n) {
  long r = static_cast<long>((256u << 20) / (n ? n : 1));
  return r < 200 ? 200 : (r > 20000000 ? 20000000 : r);
}

template <class Fn>
double NsPerCall(long reps, Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < reps; ++i) fn(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(reps);
}

void Row(const char* what, size_t n, double ns) {
  std::printf("  %-22s %9zu B %11.1f ns %9.2f GB/s\n", what, n, ns, static_cast<double>(n) / ns);
}

}  // namespace

int main() {
  vxFoundationStartup();
  const TvxCpuInfo& cpu = vxGetCpuInfo();
  std::printf("processor: vendor %u (%s) family %u model %u, features 0x%04X, L2 %u KB, target %u, %d processors\n",
              cpu.Vendor, vxCpuVendorName(cpu.Vendor), cpu.Family, cpu.Model, cpu.Features, cpu.L2Cache,
              vxGetCpuTarget(), vxGetCpuCount());
  std::printf("non-temporal move threshold: %ld bytes\n\n", static_cast<long>(vxMoveNonTemporalThreshold()));

  const size_t sizes[] = {7, 16, 31, 36, 64, 100, 256, 1024, 2048, 4096, 65536, 1u << 20, 8u << 20};
  std::vector<uint8_t> a((16u << 20) + 4096), b((16u << 20) + 4096);

  struct Fill {
    const char* name;
    TvxFillCharProc fn;
  } fills[] = {{"memset", LibFill},           {"vxFillChar (chosen)", vxFillChar},
               {"vxFillCharFPU", vxFillCharFPU}, {"vxFillCharMMX", vxFillCharMMX},
               {"vxFillCharMMXStream", vxFillCharMMXStream}, {"vxFillCharSSE2", vxFillCharSSE2},
               {"vxFillCharSSE", vxFillCharSSE}, {"vxFillCharSSE2Stream", vxFillCharSSE2Stream}};
  struct Move {
    const char* name;
    TvxMoveProc fn;
  } moves[] = {{"memmove", LibMove}, {"vxMove (chosen)", vxMove}, {"vxMoveIA32", vxMoveIA32},
               {"vxMoveMMX", vxMoveMMX}, {"vxMoveSSE", vxMoveSSE}};

  std::printf("fill (destination offset 3):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    for (const auto& f : fills)
      Row(f.name, n, NsPerCall(reps, [&](long i) { f.fn(a.data() + 3, static_cast<intptr_t>(n), static_cast<uint8_t>(i)); }));
  }

  std::printf("\nmove, disjoint (source offset 5, destination offset 0):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    for (const auto& m : moves)
      Row(m.name, n, NsPerCall(reps, [&](long) { m.fn(a.data() + 5, b.data(), static_cast<intptr_t>(n)); }));
  }

  std::printf("\nmove, overlapping by 8 bytes (backward):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    for (const auto& m : moves)
      Row(m.name, n, NsPerCall(reps, [&](long) { m.fn(a.data(), a.data() + 8, static_cast<intptr_t>(n)); }));
  }

  std::printf("\nmove, overlapping by 8 bytes (forward):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    for (const auto& m : moves)
      Row(m.name, n, NsPerCall(reps, [&](long) { m.fn(a.data() + 8, a.data(), static_cast<intptr_t>(n)); }));
  }
  vxShutdown();
  return 0;
}
