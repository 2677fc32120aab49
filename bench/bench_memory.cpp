// Memory manager against the C allocator: small, medium and large blocks,
// one thread and eight threads, in two patterns:
//   pairs - allocate a block, write it, free it at once;
//   batch - allocate 256 blocks, write them, free them in shuffled order.
// Prints nanoseconds per allocation+free, as wall time and as the threads'
// processor time (steadier on a busy machine), and the ratios manager / C
// (below 1: the manager is faster). The manager runs with its maintenance
// thread (the foundation is started).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <time.h>

#include "vxllMemoryManager.h"
#include "vxllStartup.h"

namespace {

struct Range {
  const char* name;
  std::size_t lo, hi;
  int pairs;    // operations per thread in the pairs pattern
  int batches;  // rounds of 256 in the batch pattern
};

struct ManagerAlloc {
  static void* Get(std::size_t n) { return vxGetMemPtr(n); }
  static void Free(void* p) { vxFreeMemPtr(p); }
};
struct CAlloc {
  static void* Get(std::size_t n) { return std::malloc(n); }
  static void Free(void* p) { std::free(p); }
};

double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Timing {
  double wall = 1e300;  // ns per operation per thread
  double cpu = 1e300;   // processor ns per operation
};

inline uint32_t Next(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

inline std::size_t SizeIn(const Range& r, uint32_t& seed) { return r.lo + Next(seed) % (r.hi - r.lo + 1); }

template <class A>
uint64_t Pairs(const Range& r, uint32_t seed) {
  uint64_t ops = 0;
  for (int i = 0; i < r.pairs; ++i) {
    std::size_t n = SizeIn(r, seed);
    auto* p = static_cast<volatile char*>(A::Get(n));
    p[0] = 1;
    p[n - 1] = 2;
    A::Free(const_cast<char*>(p));
    ++ops;
  }
  return ops;
}

template <class A>
uint64_t Batch(const Range& r, uint32_t seed) {
  constexpr int kBatch = 256;
  std::vector<void*> held(kBatch);
  uint64_t ops = 0;
  for (int b = 0; b < r.batches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      std::size_t n = SizeIn(r, seed);
      auto* p = static_cast<char*>(A::Get(n));
      p[0] = 1;
      p[n - 1] = 2;
      held[static_cast<std::size_t>(i)] = p;
    }
    for (int i = kBatch - 1; i > 0; --i) std::swap(held[static_cast<std::size_t>(i)], held[Next(seed) % (i + 1)]);
    for (void* p : held) A::Free(p);
    ops += kBatch;
  }
  return ops;
}

// Runs `work` on `threads` threads at once.
template <class F>
Timing Run(int threads, F work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> cpu{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready++;
      while (!go.load()) std::this_thread::yield();
      double c0 = ThreadCpuNs();
      ops += work(static_cast<uint32_t>(t * 2654435761u + 17u));
      cpu += static_cast<uint64_t>(ThreadCpuNs() - c0);
    });
  while (ready.load() < threads) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : pool) th.join();
  auto t1 = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  Timing r;
  r.wall = ns * threads / static_cast<double>(ops.load());
  r.cpu = static_cast<double>(cpu.load()) / static_cast<double>(ops.load());
  return r;
}

template <class A>
Timing Measure(const Range& r, bool batch, int threads) {
  // Best of three, after a warm-up round.
  Timing best;
  for (int round = 0; round < 4; ++round) {
    Timing t = batch ? Run(threads, [&](uint32_t s) { return Batch<A>(r, s); })
                     : Run(threads, [&](uint32_t s) { return Pairs<A>(r, s); });
    if (round > 0) {
      best.wall = std::min(best.wall, t.wall);
      best.cpu = std::min(best.cpu, t.cpu);
    }
  }
  return best;
}

}  // namespace

int main() {
  vxFoundationStartup();
  const Range ranges[] = {
      {"small 16-256 B", 16, 256, 2000000, 8000},
      {"medium 1-16 KB", 1024, 16384, 300000, 1200},
      {"large 64 KB-1 MB", 65536, 1 << 20, 400, 3},
  };
  std::printf("%-18s %-6s %-7s | %10s %10s %6s | %10s %10s %6s\n", "size", "shape", "threads", "mgr wall", "C wall",
              "ratio", "mgr cpu", "C cpu", "ratio");
  double smallMtWall = 0, smallMtCpu = 0;
  for (const Range& r : ranges)
    for (bool batch : {false, true})
      for (int threads : {1, 8}) {
        Timing m = Measure<ManagerAlloc>(r, batch, threads);
        Timing c = Measure<CAlloc>(r, batch, threads);
        std::printf("%-18s %-6s %-7d | %10.1f %10.1f %6.2f | %10.1f %10.1f %6.2f\n", r.name, batch ? "batch" : "pairs",
                    threads, m.wall, c.wall, m.wall / c.wall, m.cpu, c.cpu, m.cpu / c.cpu);
        if (r.lo == 16 && threads == 8) {
          smallMtWall = std::max(smallMtWall, m.wall / c.wall);
          smallMtCpu = std::max(smallMtCpu, m.cpu / c.cpu);
        }
      }
  std::printf("\nsmall blocks, 8 threads, worst shape: manager / C = %.2f wall, %.2f cpu (target: at most 1.00)\n",
              smallMtWall, smallMtCpu);
  TvxMemoryStatistics s = vxMemoryStatistics();
  std::printf("after the runs: address space %llu, committed %llu, allocated %llu, overhead %llu\n",
              static_cast<unsigned long long>(s.AddressSpace), static_cast<unsigned long long>(s.Committed),
              static_cast<unsigned long long>(s.Allocated), static_cast<unsigned long long>(s.Overhead));
  vxShutdown();
  return 0;
}
