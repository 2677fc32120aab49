// Thread-end routines: run once per armed thread with its value, after the
// thread's thread-local objects are gone, and never for a disarmed thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vxosThreadEnd.h"

using vxos::TvxThreadEnd;

namespace {

std::atomic<int> g_runs{0};
std::atomic<long> g_valueSum{0};
std::atomic<int> g_localsGone{0};
std::atomic<int> g_ranAfterLocals{0};

void Count(void* value) {
  g_runs++;
  g_valueSum += reinterpret_cast<long>(value);
  if (g_localsGone.load() > 0) g_ranAfterLocals++;
}
constinit TvxThreadEnd g_end(Count);

struct Local {
  ~Local() { g_localsGone++; }
};
thread_local Local t_local;

void Reset() {
  g_runs = 0;
  g_valueSum = 0;
  g_localsGone = 0;
  g_ranAfterLocals = 0;
}

TEST(ThreadEnd, RunsOncePerArmedThreadWithItsLastValue) {
  Reset();
  std::vector<std::thread> ts;
  for (long i = 1; i <= 6; ++i)
    ts.emplace_back([i] {
      ASSERT_TRUE(g_end.Arm(reinterpret_cast<void*>(100 + i)));
      if (i % 2 == 0) {
        ASSERT_TRUE(g_end.Arm(reinterpret_cast<void*>(i)));  // the later value counts
      }
      if (i == 5) g_end.Disarm();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(g_runs.load(), 5);
  EXPECT_EQ(g_valueSum.load(), (101 + 2 + 103 + 4 + 6));
  // A thread that never armed runs nothing; arming with null is refused.
  std::thread([] { EXPECT_FALSE(g_end.Arm(nullptr)); }).join();
  EXPECT_EQ(g_runs.load(), 5);
}

TEST(ThreadEnd, RunsAfterTheThreadsLocalObjectsAreDestroyed) {
  Reset();
  std::thread([] {
    (void)&t_local;  // the local object exists in this thread
    ASSERT_TRUE(g_end.Arm(&g_runs));
  }).join();
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_EQ(g_ranAfterLocals.load(), 1);
}

TEST(ThreadEnd, KeyMadeOnceWhenThreadsArmTogether) {
  static std::atomic<int> runs{0};
  static TvxThreadEnd fresh([](void*) { runs++; });
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_TRUE(fresh.Arm(&go));
    });
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 8);
}

}  // namespace
