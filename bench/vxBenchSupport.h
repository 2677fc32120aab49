// What the benchmarks share: the timer and a plain storage transaction.
#pragma once
#include <algorithm>
#include <chrono>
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
