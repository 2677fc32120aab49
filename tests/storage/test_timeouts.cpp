// Tests of vxsrTimeoutHandling.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "vxllStartup.h"
#include "vxllSync.h"
#include "vxosClock.h"
#include "vxosThreadPriority.h"
#include "vxTestServerEngine.h"
#include "vxsdServerEngine.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"

namespace {

std::atomic<uint64_t> g_now{10000000};
uint64_t FakeTicks() { return g_now.load(); }
void Advance(uint64_t ms) { g_now += ms; }

// Runs `f` on a thread of its own, so that it starts with a fresh record.
void OnFreshThread(const std::function<void()>& f) { std::thread(f).join(); }

// 0 when the check passes, else the code it raised (15461 must come as a
// server exception).
int32_t CheckCode() {
  try {
    vxCheckTimeout();
  } catch (const EvxServerException& e) {
    return e.GetErrorCode();
  } catch (const EvxBaseException& e) {
    ADD_FAILURE() << "not a server exception: " << e.what();
    return e.GetErrorCode();
  }
  return 0;
}

template <class F>
void WaitUntil(F condition) {
  while (!condition()) std::this_thread::yield();
}

class CountingSession : public TvxTestSession {
  VX_CLASS_INFO(CountingSession, TvxTestSession)
 public:
  using TvxTestSession::TvxTestSession;
  void asFailedCleanup(TvxSimpleLock* lock) override {
    cleanupThread = vxos::GetCurrentThreadId();
    ++cleanups;
    TvxTestSession::asFailedCleanup(lock);
  }
  std::atomic<int> cleanups{0};
  std::atomic<uint32_t> cleanupThread{0};
};

class TimeoutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxStorageStartup(); }
  void SetUp() override { vxos::SetTickSource(FakeTicks); }
  void TearDown() override { vxos::SetTickSource(nullptr); }
};

// The calling pattern of a public operation: the deadline from the object's
// time-out, then the session lock around the work.
template <class F>
void RunOperation(TvxAbstractTimeoutObject& object, F work) {
  vxSetDeadline(object.GetTimeout(), false);
  object.GetLock()->Enter();
  try {
    work();
  } catch (...) {
    object.GetLock()->Leave();
    throw;
  }
  object.GetLock()->Leave();
}

TEST_F(TimeoutsTest, DeadlineComesFromTheObjectsTimeoutAndChecksRaiseOnceItPasses) {
  OnFreshThread([] {
    auto* session = vxNewServerObject<CountingSession>(nullptr, 5000u);
    RunOperation(*session, [] {
      EXPECT_EQ(vxRemainingTime(), 5000u);
      EXPECT_EQ(vxGetDeadline(), static_cast<uint32_t>(g_now.load() + 5000));
      struct Step {
        uint64_t advance;
        int32_t code;
        uint32_t remaining;
      };
      const Step steps[] = {
          {4989, 0, 11},
          {1, 0, 10},               // 10 ms ahead: still allowed
          {1, vxec::Timeout, 9},    // 9 ms ahead counts as reached
          {9, vxec::Timeout, 1},    // reached this very tick: never 0
          {500, vxec::Timeout, 1},  // passed
      };
      for (const auto& s : steps) {
        Advance(s.advance);
        EXPECT_EQ(CheckCode(), s.code) << "after +" << s.advance;
        EXPECT_EQ(vxRemainingTime(), s.remaining) << "after +" << s.advance;
      }
    });
    // A new operation on an object without time-out: no deadline at all.
    session->SetTimeout(0);
    RunOperation(*session, [] {
      Advance(1000000000);
      EXPECT_EQ(CheckCode(), 0);
      EXPECT_EQ(vxRemainingTime(), 0u);
      EXPECT_EQ(vxGetDeadline(), 0xFFFFFFFFu);
    });
    session->Free();
  });
}

// A long time-out is counted from the operation's first check, wait or
// deadline query; a short one from the call that set it. Whichever asks
// first fixes the deadline that the others then see.
TEST_F(TimeoutsTest, ALongTimeoutRunsFromTheFirstQueryAShortOneFromItsSetting) {
  enum class Ask { Check, Remaining, Deadline };
  struct Case {
    uint32_t timeout;
    Ask first;
    uint32_t remainingAfter;  // remaining time 200 ms after the first query
  };
  const Case cases[] = {
      {vxLazyDeadlineFrom, Ask::Check, vxLazyDeadlineFrom - 200},
      {vxLazyDeadlineFrom, Ask::Remaining, vxLazyDeadlineFrom - 200},
      {86400000, Ask::Deadline, 86400000 - 200},
      {vxLazyDeadlineFrom - 1, Ask::Remaining, vxLazyDeadlineFrom - 1 - 700 - 200},
  };
  for (const Case& c : cases)
    OnFreshThread([&] {
      vxSetDeadline(c.timeout, false);
      Advance(700);  // work before the first query
      const uint64_t asked = g_now.load();
      switch (c.first) {
        case Ask::Check: EXPECT_EQ(CheckCode(), 0); break;
        case Ask::Remaining: vxRemainingTime(); break;
        case Ask::Deadline: break;
      }
      if (c.timeout >= vxLazyDeadlineFrom) {
        EXPECT_EQ(vxGetDeadline(), static_cast<uint32_t>(asked + c.timeout)) << c.timeout;
      }
      Advance(200);
      EXPECT_EQ(vxRemainingTime(), c.remainingAfter) << c.timeout;
      Advance(c.remainingAfter);
      EXPECT_EQ(CheckCode(), vxec::Timeout) << c.timeout;
      // The next operation's time-out starts over.
      vxSetDeadline(c.timeout, false);
      EXPECT_EQ(CheckCode(), 0) << c.timeout;
    });
}

TEST_F(TimeoutsTest, AThreadThatNeverSetADeadlineHasNoneToWaitForButFailsItsChecks) {
  OnFreshThread([] {
    EXPECT_EQ(vxRemainingTime(), 0u);
    EXPECT_EQ(vxGetDeadline(), 0u);
    EXPECT_EQ(CheckCode(), vxec::Timeout);
  });
}

TEST_F(TimeoutsTest, SuspensionKeepsTheOuterDeadlineUnlessForced) {
  OnFreshThread([] {
    vxSetDeadline(1000, false);
    const uint32_t outer = vxGetDeadline();
    vxSuspendTimeouts();
    vxSuspendTimeouts();
    vxSetDeadline(5000, false);
    EXPECT_EQ(vxGetDeadline(), outer);
    vxSetDeadline(0, false);
    EXPECT_EQ(vxGetDeadline(), outer);
    vxResumeTimeouts();
    vxSetDeadline(5000, false);  // still suspended once
    EXPECT_EQ(vxGetDeadline(), outer);
    vxSetDeadline(86400000, true);
    EXPECT_EQ(vxRemainingTime(), 86400000u);
    vxResumeTimeouts();
    vxSetDeadline(5000, false);
    EXPECT_EQ(vxRemainingTime(), 5000u);
  });
}

TEST_F(TimeoutsTest, NestedOperationsThroughTheHooksKeepTheOuterDeadline) {
  OnFreshThread([] {
    auto* session = vxNewServerObject<CountingSession>(nullptr, 2000u);
    auto* inner = vxNewServerObject<CountingSession>(nullptr, 60000u);
    RunOperation(*session, [&] {
      vxSuspendTimeoutsHook();
      RunOperation(*inner, [] { EXPECT_EQ(vxRemainingTime(), 2000u); });
      vxResumeTimeoutsHook();
    });
    RunOperation(*inner, [] { EXPECT_EQ(vxRemainingTime(), 60000u); });
    inner->Free();
    session->Free();
  });
}

TEST_F(TimeoutsTest, AbortFlagEndsChecksAndWaitsWhateverTheDeadline) {
  OnFreshThread([] {
    vxSetDeadline(0, false);
    EXPECT_EQ(vxRemainingTime(), 0u);
    __atomic_store_n(vxThreadAbortFlag(), true, __ATOMIC_RELEASE);
    EXPECT_EQ(vxRemainingTime(), 1u);
    EXPECT_EQ(CheckCode(), vxec::Timeout);
    vxSetDeadline(60000, false);
    EXPECT_EQ(CheckCode(), vxec::Timeout);  // nothing here clears it
    // Entering a session that is not failed copies its state into the flag.
    auto* session = vxNewServerObject<CountingSession>(nullptr, 0u);
    session->GetLock()->Enter();
    EXPECT_FALSE(*vxThreadAbortFlag());
    EXPECT_EQ(CheckCode(), 0);
    session->GetLock()->Leave();
    session->Free();
  });
}

TEST_F(TimeoutsTest, MarkingASessionFailedEndsALongLoopOnAnotherThread) {
  auto* session = vxNewServerObject<CountingSession>(nullptr, 0u);
  std::atomic<bool> inside{false};
  std::atomic<int32_t> code{0};
  std::atomic<uint32_t> workerId{0};
  std::atomic<int64_t> iterations{0};
  std::thread worker([&] {
    workerId = vxos::GetCurrentThreadId();
    try {
      RunOperation(*session, [&] {
        inside = true;
        for (;;) {  // a scan whose length depends on the data
          vxCheckTimeout();
          ++iterations;
          std::this_thread::yield();
        }
      });
    } catch (const EvxServerException& e) {
      code = e.GetErrorCode();
    }
  });
  WaitUntil([&] { return inside.load() && iterations.load() > 10; });
  session->GetLock()->MarkFailed(true, true);  // returns once the clean-up ran
  worker.join();
  EXPECT_EQ(code.load(), vxec::Timeout);
  EXPECT_EQ(session->cleanups.load(), 1);
  EXPECT_EQ(session->cleanupThread.load(), workerId.load());
  EXPECT_EQ(session->GetLock()->GetOwner(), 0u);
  session->Free();
}

// On the system clock the deadline is read from the coarse clock: it must
// still grant at least the whole time-out and at most the clock's lag more.
// The coarse reading may lag a moment longer than usual on a tickless or
// virtual machine, making the deadline that much earlier (a few ms seen on
// loaded machines); the check allows the margin that already counts a near
// deadline as reached.
TEST_F(TimeoutsTest, DeadlineOnTheSystemClockGrantsTheTimeoutLessAtMostTheMargin) {
  vxos::SetTickSource(nullptr);
  OnFreshThread([] {
    for (int i = 0; i < 200; ++i) {
      const uint64_t before = vxos::TickCount64();
      vxSetDeadline(5000, true);
      const uint32_t left = vxRemainingTime();
      ASSERT_GE(static_cast<uint64_t>(left) + (vxos::TickCount64() - before) + vxDeadlineMargin, 5000u);
      ASSERT_LE(left, 5000u + vxos::CoarseTickLag());
    }
  });
}

TEST_F(TimeoutsTest, RemainingTimeBoundsAWait) {
  OnFreshThread([] {
    TvxEvent event;
    vxSetDeadline(50, false);
    Advance(60);
    // A passed deadline answers 1, so the wait ends instead of lasting forever.
    ASSERT_EQ(vxRemainingTime(), 1u);
    EXPECT_EQ(event.WaitForResult(vxRemainingTime()), vxos::WaitTimeout);
    EXPECT_EQ(CheckCode(), vxec::Timeout);
  });
}

TEST_F(TimeoutsTest, DelayedPriorityChangeIsAppliedAfterItsDelayAndUndoneAtTheEnd) {
  OnFreshThread([] {
    vxSetDeadline(0, false);
    ASSERT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityNormal);
    vxPriorityBoostEnter(100, vxos::ThreadPriorityLowest);
    Advance(100);
    EXPECT_EQ(CheckCode(), 0);
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityNormal);  // due, not past
    Advance(1);
    EXPECT_EQ(CheckCode(), 0);
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityLowest);
    vxPriorityBoostLeave();
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityNormal);
  });
}

TEST_F(TimeoutsTest, OnlyTheOutermostBoostArmsAndRestores) {
  OnFreshThread([] {
    vxSetDeadline(0, false);
    vxos::SetThreadPriority(vxos::ThreadPriorityAboveNormal);
    vxPriorityBoostEnter(100, vxos::ThreadPriorityLowest);
    vxPriorityBoostEnter(10, vxos::ThreadPriorityIdle);  // only counts
    Advance(50);
    vxCheckTimeout();
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityAboveNormal);
    Advance(60);
    vxCheckTimeout();
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityLowest);
    vxPriorityBoostLeave();
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityLowest);
    vxPriorityBoostLeave();
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityAboveNormal);
    vxPriorityBoostLeave();  // unbalanced: nothing
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityAboveNormal);
  });
}

TEST_F(TimeoutsTest, APriorityChangeThatWasNeverAppliedRestoresNothing) {
  struct Case {
    uint32_t delay;
    uint64_t advance;
  };
  const Case cases[] = {
      {0, 100000},           // a delay of 0 arms nothing
      {0xFFFFFFFFu, 100000},  // nor does "infinite"
      {1000, 500},            // armed but not yet due
  };
  for (const auto& c : cases)
    OnFreshThread([&] {
      vxSetDeadline(0, false);
      vxPriorityBoostEnter(c.delay, vxos::ThreadPriorityLowest);
      Advance(c.advance);
      vxCheckTimeout();
      EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityNormal) << c.delay;
      vxos::SetThreadPriority(vxos::ThreadPriorityHighest);  // changed by someone else
      vxPriorityBoostLeave();
      EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityHighest) << c.delay;
    });
}

TEST_F(TimeoutsTest, RemainingTimeAppliesADuePriorityChangeOnlyWhileTimeIsLeft) {
  OnFreshThread([] {
    vxSetDeadline(500, false);  // short: fixed at once
    vxPriorityBoostEnter(100, vxos::ThreadPriorityLowest);
    Advance(2000);
    EXPECT_EQ(vxRemainingTime(), 1u);
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityNormal);
    vxSetDeadline(500, false);
    EXPECT_EQ(vxRemainingTime(), 500u);
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityLowest);
    vxPriorityBoostLeave();
    EXPECT_EQ(vxos::GetThreadPriority(), vxos::ThreadPriorityNormal);
  });
}

TEST_F(TimeoutsTest, ActivityIsSignalledAtMostOncePerSecondOfChecks) {
  OnFreshThread([] {
    int signals = 0;
    vxSetThreadActivityCallback([&] { ++signals; });
    vxSetDeadline(0, false);
    vxCheckTimeout();
    EXPECT_EQ(signals, 1);
    Advance(500);
    vxCheckTimeout();
    Advance(500);
    vxCheckTimeout();
    EXPECT_EQ(signals, 1);  // exactly 1000 ms: not yet
    Advance(1);
    vxCheckTimeout();
    EXPECT_EQ(signals, 2);
    Advance(5000);
    vxSetDeadline(10000, false);
    vxRemainingTime();
    EXPECT_EQ(signals, 2);  // waits do not signal
    vxCheckTimeout();
    EXPECT_EQ(signals, 3);
    vxClearThreadActivityCallback();
  });
}

TEST_F(TimeoutsTest, StartUpInstallsTheHooksAndShutDownRemovesThem) {
  EXPECT_EQ(vxSuspendTimeoutsHook, &vxSuspendTimeouts);
  EXPECT_EQ(vxResumeTimeoutsHook, &vxResumeTimeouts);
  EXPECT_EQ(vxThreadAbortFlagHook, &vxThreadAbortFlag);
  EXPECT_EQ(vxThreadAbortFlagHook(), vxThreadAbortFlag());

  vxShutdown();
  EXPECT_EQ(vxSuspendTimeoutsHook, &vxDefaultTimeoutsHook);
  EXPECT_EQ(vxResumeTimeoutsHook, &vxDefaultTimeoutsHook);
  EXPECT_EQ(vxThreadAbortFlagHook, &vxDefaultThreadAbortFlagHook);
  EXPECT_EQ(vxThreadAbortFlagHook(), nullptr);
  OnFreshThread([] {
    vxSetDeadline(1000, false);
    const uint32_t before = vxGetDeadline();
    vxSuspendTimeoutsHook();  // the empty default: nothing suspended
    Advance(10);
    vxSetDeadline(1000, false);
    EXPECT_NE(vxGetDeadline(), before);
  });

  vxStorageStartup();
  EXPECT_EQ(vxThreadAbortFlagHook, &vxThreadAbortFlag);
}

}  // namespace
