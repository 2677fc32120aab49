// Tests of vxllSync.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "vxllStartup.h"
#include "vxllSync.h"

namespace {

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { vxFoundationStartup(); }
};

// ---- padlock ---------------------------------------------------------------------

TEST_F(SyncTest, PadlockIsReentrantAndExcludesOtherThreads) {
  TvxPadlock lock;
  lock.Lock();
  lock.Lock();
  lock.Unlock();  // still held once
  std::atomic<bool> entered{false};
  std::thread other([&] {
    lock.Lock();
    entered = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered.load()) << "inner Unlock released the padlock";
  lock.Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

// The padlock knows its holder through nested entries, and only its holder:
// another thread asking while it is held, and anyone after the last Unlock,
// is told no. VX_ASSERT_HELD aborts a caller without the padlock.
TEST_F(SyncTest, PadlockKnowsItsHolder) {
  TvxPadlock lock;
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
  lock.Lock();
  lock.Lock();
  EXPECT_TRUE(lock.IsHeldByCurrentThread());
  lock.Unlock();
  EXPECT_TRUE(lock.IsHeldByCurrentThread()) << "still held once";
  bool otherSees = true;
  std::thread([&] { otherSees = lock.IsHeldByCurrentThread(); }).join();
  EXPECT_FALSE(otherSees);
  VX_ASSERT_HELD(lock);
  lock.Unlock();
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
  std::thread([&] {
    lock.Lock();
    otherSees = lock.IsHeldByCurrentThread();
    lock.Unlock();
  }).join();
  EXPECT_TRUE(otherSees);
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
  if (VX_INVARIANTS_CHECKED) {
    EXPECT_DEATH(VX_ASSERT_HELD(lock), "padlock lock not held by this thread");
  }
}

TEST_F(SyncTest, PadlockSpinChoice) {
  EXPECT_EQ(TvxPadlock(true).SpinCount(), 4000u);
  EXPECT_EQ(TvxPadlock(false).SpinCount(), 0u);
}

// Threads race to create the padlock of one empty variable: exactly one is
// installed, every thread locked that one, and the losers' padlocks are
// freed (the sanitizer build reports any that leak).
TEST_F(SyncTest, RacingCreateAndLockInstallsOnePadlock) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 200; ++round) {
    TvxPadlock* variable = nullptr;
    TvxPadlock* got[kThreads] = {};
    int guarded = 0;
    std::barrier start(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        TvxPadlock* p = TvxPadlock::CreateAndLock(variable);
        got[t] = p;
        for (int i = 0; i < 100; ++i) {
          int v = guarded;
          std::atomic_signal_fence(std::memory_order_seq_cst);
          guarded = v + 1;
        }
        p->Unlock();
      });
    for (auto& t : ts) t.join();
    ASSERT_NE(variable, nullptr);
    for (TvxPadlock* p : got) ASSERT_EQ(p, variable) << "round " << round;
    ASSERT_EQ(guarded, kThreads * 100) << "round " << round;
    delete variable;
  }
}

// ---- events ------------------------------------------------------------------------

TEST_F(SyncTest, EventWaitsAndTimesOut) {
  TvxEvent e;
  try {
    e.WaitFor(10);
    FAIL() << "no time-out raised";
  } catch (EvxSyncException& x) {
    EXPECT_EQ(x.GetErrorCode(), 15461);
  }
  e.SignalEvent();
  EXPECT_NO_THROW(e.WaitFor(10));
  // Auto-reset: the wait consumed the signal.
  EXPECT_EQ(e.WaitForResult(10), vxos::WaitTimeout);

  // 0 waits without limit.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.SignalEvent();
  });
  EXPECT_NO_THROW(e.WaitFor(0));
  t.join();
}

TEST_F(SyncTest, EventsComeFromThePoolAndGoBackReset) {
  TvxEventPool* pool = vxGetEventPool();
  ASSERT_NE(pool, nullptr);
  int32_t spare = pool->SpareCount();
  EXPECT_GE(spare, 250);
  vxos::TEventHandle h;
  {
    TvxEvent e;
    h = e.Handle();
    EXPECT_EQ(pool->SpareCount(), spare - 1);
    e.SignalEvent();  // goes back signalled
  }
  EXPECT_EQ(pool->SpareCount(), spare);
  TvxEvent again;
  EXPECT_EQ(again.Handle(), h) << "the newest spare handle is reused";
  EXPECT_EQ(again.WaitForResult(1), vxos::WaitTimeout) << "a pooled handle is reset on reuse";
}

TEST_F(SyncTest, EventPoolTakeReturnAndTrim) {
  auto* pool = new TvxEventPool(3, 5);
  EXPECT_EQ(pool->SpareCount(), 3);
  std::vector<vxos::TEventHandle> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(pool->AcquireEvent());  // 5 newly created
  EXPECT_EQ(pool->SpareCount(), 0);
  for (auto h : hs) {
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(vxos::EventSignalled(h));
  }
  std::sort(hs.begin(), hs.end());
  EXPECT_EQ(std::unique(hs.begin(), hs.end()), hs.end()) << "a handle was handed out twice";
  for (auto h : hs) pool->ReleaseEvent(h);
  EXPECT_EQ(pool->SpareCount(), 8) << "release applies no limit";
  pool->Trim();
  EXPECT_EQ(pool->SpareCount(), 5);
  delete pool;  // closes the five spare handles
}

TEST_F(SyncTest, EventWithoutPoolOwnsItsHandle) {
  vxShutdown();
  EXPECT_EQ(vxGetEventPool(), nullptr);
  {
    TvxEvent e;
    e.SignalEvent();
    EXPECT_EQ(e.WaitForResult(0), vxos::WaitObject0);
  }  // closes its own handle
  vxFoundationStartup();
  EXPECT_NE(vxGetEventPool(), nullptr);
}

// ---- thread-safe stack ------------------------------------------------------------------

TEST_F(SyncTest, StackOrderCountAndPages) {
  TvxThreadSafeStack s;
  EXPECT_EQ(s.Pop(), nullptr);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.PageCount(), 0);
  const int n = TvxThreadSafeStack::NodesPerPage;
  EXPECT_EQ(n, 255);
  std::vector<int> values(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) s.Push(&values[static_cast<size_t>(i)]);
  EXPECT_EQ(s.PageCount(), 1);
  s.Push(&values[static_cast<size_t>(n)]);
  EXPECT_EQ(s.PageCount(), 2) << "one node more needs a second page";
  EXPECT_EQ(s.Count(), n + 1);
  for (int i = n; i >= 0; --i) ASSERT_EQ(s.Pop(), &values[static_cast<size_t>(i)]);
  EXPECT_EQ(s.Pop(), nullptr);
  EXPECT_EQ(s.Count(), 0);
  // Nodes are reused, not carved again.
  for (int i = 0; i <= n; ++i) s.Push(&values[0]);
  EXPECT_EQ(s.PageCount(), 2);
}

TEST_F(SyncTest, StackUnderConcurrentPushPopKeepsEveryPointerOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  TvxThreadSafeStack s;
  std::vector<char> cells(kThreads * kPerThread);
  std::vector<std::vector<void*>> popped(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        s.Push(&cells[static_cast<size_t>(t * kPerThread + i)]);
        if (i % 3 != 0)
          if (void* p = s.Pop()) popped[static_cast<size_t>(t)].push_back(p);
      }
    });
  for (auto& t : ts) t.join();
  std::vector<void*> all;
  for (auto& v : popped) all.insert(all.end(), v.begin(), v.end());
  EXPECT_EQ(s.Count(), kThreads * kPerThread - static_cast<int>(all.size()));
  while (void* p = s.Pop()) all.push_back(p);
  EXPECT_EQ(s.Count(), 0);
  ASSERT_EQ(all.size(), cells.size());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], &cells[i]) << "lost or duplicated at " << i;
}

// ---- activity callback -----------------------------------------------------------------

TEST_F(SyncTest, ActivityCallbackIsPerThread) {
  int calls = 0;
  vxSignalThreadActivity();  // none set: nothing happens
  vxSetThreadActivityCallback([&] { ++calls; });
  vxSignalThreadActivity();
  std::thread([] { vxSignalThreadActivity(); }).join();
  EXPECT_EQ(calls, 1);
  vxClearThreadActivityCallback();
  vxSignalThreadActivity();
  EXPECT_EQ(calls, 1);
}

}  // namespace
