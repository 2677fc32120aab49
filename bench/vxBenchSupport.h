// What the benchmarks share: the timer and a plain storage transaction.
#pragma once
#include <chrono>
#include <functional>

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
