// What the benchmarks share: the timer and a plain storage transaction.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "vxsrBufferManager.h"
#include "vxsrTransactions.h"

namespace vxbench {

// Seconds since `start`.
inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds that `work` takes.
inline double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(start);
}

// Runs of each measured shape: VX_BENCH_REPEAT (default 5).
inline int Repeats() {
  const char* v = std::getenv("VX_BENCH_REPEAT");
  const int n = v ? std::atoi(v) : 5;
  return n < 1 ? 1 : n;
}

// The median of `Repeats()` timings of `work` (a fresh run each time).
inline double MedianSeconds(const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0, n = Repeats(); i < n; ++i) times.push_back(Seconds(work));
  std::sort(times.begin(), times.end());
  const size_t m = times.size() / 2;
  return times.size() % 2 ? times[m] : (times[m - 1] + times[m]) / 2;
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
