// Memory manager against the C allocator: small, medium and large blocks,
// one thread and eight threads, in two patterns:
//   pairs - allocate a block, write it, free it at once;
//   batch - allocate 256 blocks, write them, free them in shuffled order.
// Prints nanoseconds per allocation+free and the ratio manager / C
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

// Runs `work` on `threads` threads at once; answers ns per operation.
template <class F>
double Run(int threads, F work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> ops{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready++;
      while (!go.load()) std::this_thread::yield();
      ops += work(static_cast<uint32_t>(t * 2654435761u + 17u));
    });
  while (ready.load() < threads) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : pool) th.join();
  auto t1 = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  // Wall time per operation per thread.
  return ns * threads / static_cast<double>(ops.load());
}

template <class A>
double Measure(const Range& r, bool batch, int threads) {
  // Best of three, after a warm-up round.
  double best = 1e300;
  for (int round = 0; round < 4; ++round) {
    double ns = batch ? Run(threads, [&](uint32_t s) { return Batch<A>(r, s); })
                      : Run(threads, [&](uint32_t s) { return Pairs<A>(r, s); });
    if (round > 0) best = std::min(best, ns);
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
  std::printf("%-18s %-6s %-8s %12s %12s %8s\n", "size", "shape", "threads", "manager ns", "C ns", "ratio");
  double smallMt = 0;
  for (const Range& r : ranges)
    for (bool batch : {false, true})
      for (int threads : {1, 8}) {
        double m = Measure<ManagerAlloc>(r, batch, threads);
        double c = Measure<CAlloc>(r, batch, threads);
        std::printf("%-18s %-6s %-8d %12.1f %12.1f %8.2f\n", r.name, batch ? "batch" : "pairs", threads, m, c, m / c);
        if (r.lo == 16 && threads == 8) smallMt = std::max(smallMt, m / c);
      }
  std::printf("\nsmall blocks, 8 threads: manager / C = %.2f (target: at most 1.00)\n", smallMt);
  TvxMemoryStatistics s = vxMemoryStatistics();
  std::printf("after the runs: address space %llu, committed %llu, allocated %llu, overhead %llu\n",
              static_cast<unsigned long long>(s.AddressSpace), static_cast<unsigned long long>(s.Committed),
              static_cast<unsigned long long>(s.Allocated), static_cast<unsigned long long>(s.Overhead));
  vxShutdown();
  return 0;
}
