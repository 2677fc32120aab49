// Memory manager against its peers, side by side in one run: the C library's
// allocator (glibc malloc, looked up in the C library itself: a linked
// allocator may take over malloc and even __libc_malloc, as mimalloc does,
// and would then run in glibc's column), and jemalloc and mimalloc when the
// build found them (VX_BENCH_JEMALLOC, VX_BENCH_MIMALLOC: their Debian
// packages libjemalloc-dev and libmimalloc-dev; without them their columns
// read "-").
//
// Shapes, each on 1 and 8 threads at once:
//   pairs  - allocate a block, write its first and last byte, free it;
//   batch  - allocate 256 blocks, write them, free them in shuffled order;
//   growth - a block of 64 KB grown by reallocation in 64 KB steps to 4 MB
//            (and, in a row of its own, to 16 MB: beyond the first
//            reservation of a growing block), its new last byte written
//            each time, then freed; one operation is one reallocation.
// Every allocator runs the same code (the same sizes, steps and bytes
// touched, the same seeds). Figures are the threads' processor nanoseconds
// per operation (steadier on a busy machine than wall time, which is given
// for the engine and glibc too), the median of five rounds after a warm-up
// round of each; the rounds of the allocators alternate (the engine first
// in one round, last in the next), so that a change in the machine's load
// meets them all alike. Each thread of a round first runs a little of its
// shape untimed (a growth cycle, a batch, a sixteenth of its pairs), so
// that every round is timed warm: the engine's maintenance thread gives
// back memory that waited unused for about a second, as it may while the
// peers' rounds run, where glibc keeps its heap. Ratios below 1 mean the
// engine is faster. The
// slowest of the five rounds of the engine and of glibc closes each row,
// so that a shape whose cost jumps from round to round shows it. The
// manager runs with its maintenance thread (the foundation is started). An
// argument keeps only the rows whose size or shape name holds it:
// `bench_memory MB` runs the large shapes, `bench_memory growth` the
// growth rows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <time.h>

#include "vxllMemoryManager.h"
#include "vxllStartup.h"

#ifdef VX_BENCH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif
#ifdef VX_BENCH_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

// glibc's malloc, realloc and free as the C library defines them.
struct GlibcEntries {
  void* (*Malloc)(std::size_t) = nullptr;
  void* (*Realloc)(void*, std::size_t) = nullptr;
  void (*Free)(void*) = nullptr;
};
const GlibcEntries& Glibc() {
  static const GlibcEntries entries = [] {
    GlibcEntries e;
    if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD)) {
      e.Malloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(libc, "malloc"));
      e.Realloc = reinterpret_cast<void* (*)(void*, std::size_t)>(dlsym(libc, "realloc"));
      e.Free = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
    }
    if (!e.Malloc || !e.Realloc || !e.Free) {
      std::fprintf(stderr, "the C library's malloc, realloc and free were not found\n");
      std::exit(1);
    }
    return e;
  }();
  return entries;
}

enum class Shape { Pairs, Batch, Growth };

struct Range {
  const char* name;
  std::size_t lo, hi;
  int pairs;    // operations per thread in the pairs pattern
  int batches;  // rounds of 256 in the batch pattern
  Shape shapes[2];
  int shapeCount;
  std::size_t largeLo = 0, largeHi = 0;  // one request in 64 from this range when set
};

struct EngineAlloc {
  static void* Get(std::size_t n) { return vxGetMemPtr(n); }
  static void* Resize(void* p, std::size_t n) { return vxReallocMem(p, n); }
  static void Free(void* p) { vxFreeMemPtr(p); }
};
struct GlibcAlloc {
  static void* Get(std::size_t n) { return Glibc().Malloc(n); }
  static void* Resize(void* p, std::size_t n) { return Glibc().Realloc(p, n); }
  static void Free(void* p) { Glibc().Free(p); }
};
#ifdef VX_BENCH_JEMALLOC
struct JeAlloc {
  static void* Get(std::size_t n) { return mallocx(n, 0); }
  static void* Resize(void* p, std::size_t n) { return rallocx(p, n, 0); }
  static void Free(void* p) { dallocx(p, 0); }
};
#endif
#ifdef VX_BENCH_MIMALLOC
struct MiAlloc {
  static void* Get(std::size_t n) { return mi_malloc(n); }
  static void* Resize(void* p, std::size_t n) { return mi_realloc(p, n); }
  static void Free(void* p) { mi_free(p); }
};
#endif

double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Timing {
  double wall = 1e300;  // ns per operation per thread
  double cpu = 1e300;   // processor ns per operation
  double cpuWorst = 0;  // the slowest of the measured rounds: how steady the shape is
  bool valid = false;
};

inline uint32_t Next(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

inline std::size_t SizeIn(const Range& r, uint32_t& seed) {
  if (r.largeHi && Next(seed) % 64 == 0) return r.largeLo + Next(seed) % (r.largeHi - r.largeLo + 1);
  return r.lo + Next(seed) % (r.hi - r.lo + 1);
}

// Each shape runs its full count, or with `warm` the little of it that
// makes a thread's allocator warm before its round is timed.
template <class A>
uint64_t Pairs(const Range& r, uint32_t seed, bool warm) {
  uint64_t ops = 0;
  const int count = warm ? std::max(1, r.pairs / 16) : r.pairs;
  for (int i = 0; i < count; ++i) {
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
uint64_t Batch(const Range& r, uint32_t seed, bool warm) {
  constexpr int kBatch = 256;
  std::vector<void*> held(kBatch);
  uint64_t ops = 0;
  const int count = warm ? 1 : r.batches;
  for (int b = 0; b < count; ++b) {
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

template <class A>
uint64_t Growth(const Range& r, uint32_t, bool warm) {
  uint64_t ops = 0;
  const int count = warm ? 1 : r.pairs;
  for (int i = 0; i < count; ++i) {
    std::size_t n = r.lo;
    auto* p = static_cast<char*>(A::Get(n));
    p[0] = 1;
    p[n - 1] = 2;
    while (n < r.hi) {
      n += 65536;
      p = static_cast<char*>(A::Resize(p, n));
      p[n - 1] = 3;
      ++ops;
    }
    A::Free(p);
  }
  return ops;
}

// Runs `work` on `threads` threads at once, each thread's share timed after
// an untimed warm-up of its own.
template <class F>
Timing Run(int threads, F work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> cpu{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const uint32_t seed = static_cast<uint32_t>(t * 2654435761u + 17u);
      work(seed ^ 0x5BD1E995u, true);
      ready++;
      while (!go.load()) std::this_thread::yield();
      double c0 = ThreadCpuNs();
      ops += work(seed, false);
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
  r.valid = true;
  return r;
}

// One round of a shape with allocator A.
template <class A>
Timing Round(const Range& r, Shape shape, int threads) {
  return shape == Shape::Batch    ? Run(threads, [&](uint32_t s, bool warm) { return Batch<A>(r, s, warm); })
         : shape == Shape::Growth ? Run(threads, [&](uint32_t s, bool warm) { return Growth<A>(r, s, warm); })
                                  : Run(threads, [&](uint32_t s, bool warm) { return Pairs<A>(r, s, warm); });
}

constexpr int kRounds = 5;

// The rounds of one allocator: the median of each figure, and the slowest.
struct Rounds {
  std::vector<double> cpu, wall;
  bool used = false;
  void Add(const Timing& t) {
    cpu.push_back(t.cpu);
    wall.push_back(t.wall);
    used = true;
  }
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  Timing Result() const {
    Timing t;
    if (!used) return t;
    t.cpu = Median(cpu);
    t.wall = Median(wall);
    t.cpuWorst = *std::max_element(cpu.begin(), cpu.end());
    t.valid = true;
    return t;
  }
};

// Runs a warm-up round of every allocator, then kRounds rounds of each,
// alternating: the engine opens the even rounds and closes the odd ones.
struct Measured {
  Timing engine, glibc, je, mi;
};
Measured Measure(const Range& r, Shape shape, int threads) {
  Rounds e, g, j, m;
  auto peers = [&](bool keep) {
    Timing t = Round<GlibcAlloc>(r, shape, threads);
    if (keep) g.Add(t);
#ifdef VX_BENCH_JEMALLOC
    t = Round<JeAlloc>(r, shape, threads);
    if (keep) j.Add(t);
#endif
#ifdef VX_BENCH_MIMALLOC
    t = Round<MiAlloc>(r, shape, threads);
    if (keep) m.Add(t);
#endif
  };
  for (int round = -1; round < kRounds; ++round) {
    const bool keep = round >= 0;
    if (round % 2 != 0) peers(keep);
    Timing t = Round<EngineAlloc>(r, shape, threads);
    if (keep) e.Add(t);
    if (round % 2 == 0) peers(keep);
  }
  return Measured{e.Result(), g.Result(), j.Result(), m.Result()};
}

const char* ShapeName(Shape s) { return s == Shape::Pairs ? "pairs" : s == Shape::Batch ? "batch" : "growth"; }

void Cell(const Timing& t) {
  if (t.valid) std::printf(" %9.1f", t.cpu);
  else std::printf(" %9s", "-");
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  vxFoundationStartup();
  const Range ranges[] = {
      {"16-256 B", 16, 256, 2000000, 8000, {Shape::Pairs, Shape::Batch}, 2},
      {"1-16 KB", 1024, 16384, 300000, 1200, {Shape::Pairs, Shape::Batch}, 2},
      {"1-32 KB + 1/64 large", 1024, 32768, 300000, 1200, {Shape::Pairs, Shape::Batch}, 2, 32736, 65536},
      {"64 KB-4 MB", 65536, 4u << 20, 20000, 20, {Shape::Pairs, Shape::Batch}, 2},
      {"64 KB -> 4 MB", 65536, 4u << 20, 40, 0, {Shape::Growth, Shape::Growth}, 1},
      {"64 KB -> 16 MB", 65536, 16u << 20, 6, 0, {Shape::Growth, Shape::Growth}, 1},
  };
  std::printf("processor ns per operation (median of %d rounds, the allocators' rounds alternated); ratio = engine / "
              "peer, below 1: the engine is faster\n",
              kRounds);
  std::printf("%-21s %-6s %2s | %9s %9s %9s %9s | %7s %7s %7s %7s | %7s | %9s %9s\n", "size", "shape", "th", "engine",
              "glibc", "jemalloc", "mimalloc", "/glibc", "/je", "/mi", "/best", "wall/gl", "eng worst", "gl worst");
  for (const Range& r : ranges)
    for (int k = 0; k < r.shapeCount; ++k)
      for (int threads : {1, 8}) {
        Shape shape = r.shapes[k];
        if (only && !std::strstr(r.name, only) && !std::strstr(ShapeName(shape), only)) continue;
        const Measured all = Measure(r, shape, threads);
        const Timing &e = all.engine, &g = all.glibc, &j = all.je, &m = all.mi;
        std::printf("%-21s %-6s %2d |", r.name, ShapeName(shape), threads);
        Cell(e);
        Cell(g);
        Cell(j);
        Cell(m);
        std::printf(" |");
        // The best of glibc and jemalloc (the goals' measure).
        double best = j.valid ? std::min(g.cpu, j.cpu) : g.cpu;
        for (const Timing* p : {&g, &j, &m}) {
          if (p->valid) std::printf(" %7.2f", e.cpu / p->cpu);
          else std::printf(" %7s", "-");
        }
        std::printf(" %7.2f | %7.2f | %9.1f %9.1f\n", e.cpu / best, e.wall / g.wall, e.cpuWorst, g.cpuWorst);
      }
  std::printf("\ngoals: 16-256 B pairs <= 1.00 x glibc on 1 and 8 threads; 64 KB-4 MB pairs and growth within 2 x the\n"
              "best of glibc and jemalloc\n");
  TvxMemoryStatistics s = vxMemoryStatistics();
  std::printf("after the runs: address space %llu, committed %llu, allocated %llu, overhead %llu\n",
              static_cast<unsigned long long>(s.AddressSpace), static_cast<unsigned long long>(s.Committed),
              static_cast<unsigned long long>(s.Allocated), static_cast<unsigned long long>(s.Overhead));
  vxShutdown();
  return 0;
}
