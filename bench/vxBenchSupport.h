// What the benchmarks share: the timer and a plain storage transaction.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "vxsrBufferManager.h"
#include "vxsrTransactions.h"

namespace vxbench {

// A folder of this run's own under the temporary folder, "<name>_<pid>/":
// two benches run at once never share (or delete) each other's files.
inline std::string RunFolder(const std::string& temp, const char* name) {
  return temp + name + "_" + std::to_string(static_cast<long>(getpid())) + "/";
}

// Seconds since `start`.
inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's processor time in seconds.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time of every thread of the process, in seconds.
inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whether VX_BENCH_CPU=1 asks for processor time instead of wall time.
inline bool CpuTimeAsked() {
  static const bool cpu = std::getenv("VX_BENCH_CPU") && std::atoi(std::getenv("VX_BENCH_CPU")) != 0;
  return cpu;
}

// Seconds that `work` takes: wall time, or with VX_BENCH_CPU=1 the calling
// thread's processor time (steadier on a loaded machine; leaves out waits).
inline double Seconds(const std::function<void()>& work) {
  if (CpuTimeAsked()) {
    const double start = ThreadCpuSeconds();
    work();
    return ThreadCpuSeconds() - start;
  }
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(start);
}

// As Seconds, for work that other threads do (a server task): with
// VX_BENCH_CPU=1 the processor time of the whole process.
inline double TaskSeconds(const std::function<void()>& work) {
  if (CpuTimeAsked()) {
    const double start = ProcessCpuSeconds();
    work();
    return ProcessCpuSeconds() - start;
  }
  return Seconds(work);
}

// A clock for benches that time phases by reading it twice: wall seconds,
// or with VX_BENCH_CPU=1 the processor time of the whole process (system
// time included: page faults and file calls count).
inline double ClockSeconds() {
  if (CpuTimeAsked()) return ProcessCpuSeconds();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs of each measured shape: VX_BENCH_REPEAT (default 5).
inline int Repeats() {
  const char* v = std::getenv("VX_BENCH_REPEAT");
  const int n = v ? std::atoi(v) : 5;
  return n < 1 ? 1 : n;
}

// The median of some timings (at least one).
inline double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const size_t m = times.size() / 2;
  return times.size() % 2 ? times[m] : (times[m - 1] + times[m]) / 2;
}

// The median of `Repeats()` timings of `work` (a fresh run each time).
inline double MedianSeconds(const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0, n = Repeats(); i < n; ++i) times.push_back(Seconds(work));
  return Median(std::move(times));
}

// Tells a perf started with a control fifo (VX_BENCH_PERF_CTL; perf record
// -D -1 --control fifo:<path>) to record or not: benches switch it on
// around the engine's runs only.
inline void PerfControl(bool enable) {
  static const char* fifo = std::getenv("VX_BENCH_PERF_CTL");
  if (!fifo) return;
  if (FILE* f = std::fopen(fifo, "w")) {
    std::fputs(enable ? "enable\n" : "disable\n", f);
    std::fclose(f);
  }
}

// The engine and its peer timed against each other on the same work. A
// single run of a short query lasts a millisecond or two, which the noise of
// a loaded machine swamps; so each timing covers `Runs` runs back to back
// (enough for about a tenth of a second of the slower side, or
// VX_BENCH_RUNS), and the rounds take turns - the peer first in every other
// round - so both sides meet the same spells of load. Each round gives a
// ratio of its own: the median of those ratios is the figure, their minimum
// and maximum its spread. Times are per run.
struct TPairedTimes {
  int Runs = 1;
  std::vector<double> Engine, Peer;  // seconds per run, one per round (Peer empty without a peer)
  double EngineMedian() const { return Median(Engine); }
  double PeerMedian() const { return Peer.empty() ? 0.0 : Median(Peer); }
  std::vector<double> Ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < Engine.size() && i < Peer.size(); ++i) r.push_back(Engine[i] / Peer[i]);
    return r;
  }
  // (0 without a peer.)
  double RatioMedian() const {
    const std::vector<double> r = Ratios();
    return r.empty() ? 0.0 : Median(r);
  }
  double RatioMin() const {
    const std::vector<double> r = Ratios();
    return r.empty() ? 0.0 : *std::min_element(r.begin(), r.end());
  }
  double RatioMax() const {
    const std::vector<double> r = Ratios();
    return r.empty() ? 0.0 : *std::max_element(r.begin(), r.end());
  }
};

// `Repeats()` rounds of `engine` against `peer` (may be empty: the engine
// alone), as TPairedTimes describes. Before them each side runs once to warm
// the caches, then (without VX_BENCH_RUNS) for a fiftieth of a second to
// choose the runs per timing.
inline TPairedTimes PairedRounds(const std::function<void()>& engine, const std::function<void()>& peer) {
  TPairedTimes t;
  engine();
  if (peer) peer();
  if (const char* fixed = std::getenv("VX_BENCH_RUNS")) {
    t.Runs = std::max(1, std::atoi(fixed));
  } else {
    const auto perRun = [](const std::function<void()>& work) {
      int runs = 0;
      const double s = Seconds([&] {
        const auto start = std::chrono::steady_clock::now();
        do {
          work();
          ++runs;
        } while (Seconds(start) < 0.02);
      });
      return s / runs;
    };
    const double once = std::max(perRun(engine), peer ? perRun(peer) : 0.0);
    t.Runs = std::max(1, static_cast<int>(0.1 / std::max(once, 1e-6) + 0.5));
  }
  const auto timed = [&](const std::function<void()>& work, std::vector<double>& into) {
    into.push_back(Seconds([&] {
                     for (int i = 0; i < t.Runs; ++i) work();
                   }) /
                   t.Runs);
  };
  for (int round = 0, n = Repeats(); round < n; ++round) {
    if (peer && round % 2) timed(peer, t.Peer);
    timed(engine, t.Engine);
    if (peer && !(round % 2)) timed(peer, t.Peer);
  }
  return t;
}

// A storage transaction without journal: commit writes its blocks and
// forces them to disk.
class TBenchTransaction : public TvxBaseTransaction {
 public:
  explicit TBenchTransaction(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {
    TvxFlushList list;
    bm_->bmCommit(this, &list, false);
    list.flFlush(true);
  }
  void Rollback() override { bm_->bmRollback(this); }
};

}  // namespace vxbench
