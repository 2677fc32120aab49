// Fill and move throughput: the engine's chosen vxFillChar/vxMove and each
// variant against the C library's memset/memmove, side by side in one run,
// across sizes. Prints nanoseconds per call, GB/s and the ratio to the C
// library (best of five interleaved rounds each); asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// Best of five rounds for each of `count` routines, the rounds interleaved
// so that a busy moment of the machine does not fall on one routine only.
template <class Fn>
std::vector<double> BestOf(size_t count, long reps, Fn fn) {
  std::vector<double> best(count, 1e300);
  for (int round = 0; round < 5; ++round)
    for (size_t k = 0; k < count; ++k) best[k] = std::min(best[k], NsPerCall(reps, [&](long i) { fn(k, i); }));
  return best;
}

// `peer` is the C library's time for the same size (the first row of each
// size); the ratio below 1 means faster than the C library.
void Row(const char* what, size_t n, double ns, double peer) {
  std::printf("  %-22s %9zu B %11.1f ns %9.2f GB/s %7.2f x\n", what, n, ns, static_cast<double>(n) / ns, ns / peer);
}

std::vector<double> g_fillRatios, g_moveRatios;  // chosen / C library from 256 bytes up

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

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
               {"vxFillCharSSE", vxFillCharSSE}, {"vxFillCharSSE2Stream", vxFillCharSSE2Stream},
               {"vxFillCharLib", vxFillCharLib}};
  struct Move {
    const char* name;
    TvxMoveProc fn;
  } moves[] = {{"memmove", LibMove}, {"vxMove (chosen)", vxMove}, {"vxMoveIA32", vxMoveIA32},
               {"vxMoveMMX", vxMoveMMX}, {"vxMoveSSE", vxMoveSSE}, {"vxMoveLib", vxMoveLib}};

  std::printf("fill (destination offset 3):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    std::vector<double> ns = BestOf(std::size(fills), reps, [&](size_t k, long i) {
      fills[k].fn(a.data() + 3, static_cast<intptr_t>(n), static_cast<uint8_t>(i));
    });
    for (size_t k = 0; k < std::size(fills); ++k) {
      Row(fills[k].name, n, ns[k], ns[0]);
      if (fills[k].fn == vxFillChar && n >= 256) g_fillRatios.push_back(ns[k] / ns[0]);
    }
  }

  std::printf("\nmove, disjoint (source offset 5, destination offset 0):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    std::vector<double> ns =
        BestOf(std::size(moves), reps, [&](size_t k, long) { moves[k].fn(a.data() + 5, b.data(), static_cast<intptr_t>(n)); });
    for (size_t k = 0; k < std::size(moves); ++k) {
      Row(moves[k].name, n, ns[k], ns[0]);
      if (moves[k].fn == vxMove && n >= 256) g_moveRatios.push_back(ns[k] / ns[0]);
    }
  }

  std::printf("\nmove, overlapping by 8 bytes (backward):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    std::vector<double> ns =
        BestOf(std::size(moves), reps, [&](size_t k, long) { moves[k].fn(a.data(), a.data() + 8, static_cast<intptr_t>(n)); });
    for (size_t k = 0; k < std::size(moves); ++k) {
      Row(moves[k].name, n, ns[k], ns[0]);
      if (moves[k].fn == vxMove && n >= 256) g_moveRatios.push_back(ns[k] / ns[0]);
    }
  }

  std::printf("\nmove, overlapping by 8 bytes (forward):\n");
  for (size_t n : sizes) {
    long reps = Reps(n);
    std::vector<double> ns =
        BestOf(std::size(moves), reps, [&](size_t k, long) { moves[k].fn(a.data() + 8, a.data(), static_cast<intptr_t>(n)); });
    for (size_t k = 0; k < std::size(moves); ++k) {
      Row(moves[k].name, n, ns[k], ns[0]);
      if (moves[k].fn == vxMove && n >= 256) g_moveRatios.push_back(ns[k] / ns[0]);
    }
  }
  std::printf("\nfrom 256 bytes up, the chosen routines against the C library (goal: at most 1.10):\n"
              "  vxFillChar / memset  median %.2f, worst %.2f\n  vxMove / memmove     median %.2f, worst %.2f\n",
              Median(g_fillRatios), Worst(g_fillRatios), Median(g_moveRatios), Worst(g_moveRatios));
  if (vxFillChar == vxFillCharLib && vxMove == vxMoveLib)
    std::printf("  (the target table does not name this processor: the chosen routines are the C library's own,\n"
                "   so ratios away from 1 are the machine's noise)\n");
  vxShutdown();
  return 0;
}
