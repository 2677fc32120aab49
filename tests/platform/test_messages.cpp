// Tests of vxosMessages.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vxosMessages.h"

namespace {

using namespace vxos;

TEST(Messages, PostedMessagesComeInOrderAndPeekCanLeaveThem) {
  std::vector<uint32_t> seen;
  THwnd w = CreateMessageWindow([&](THwnd, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
    seen.push_back(m);
    return 0;
  });
  ASSERT_TRUE(PostMessage(w, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 2, 5, 6));
  ASSERT_TRUE(PostMessage(w, WM_USER + 3, 0, 0));
  TMsg m;
  ASSERT_TRUE(PeekMessage(m, false));
  EXPECT_EQ(m.Message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessage(m, true));  // the same one, now taken
  EXPECT_EQ(m.Message, WM_USER + 1u);
  EXPECT_EQ(m.Hwnd, w);
  DispatchMessage(m);
  ASSERT_TRUE(PeekMessage(m, true));
  EXPECT_EQ(m.Message, WM_USER + 2u);
  EXPECT_EQ(m.Hwnd, 0u);
  EXPECT_EQ(m.WParam, 5u);
  EXPECT_EQ(m.LParam, 6);
  EXPECT_EQ(DispatchMessage(m), 0);  // no window
  ASSERT_TRUE(PeekMessage(m, true));
  DispatchMessage(m);
  EXPECT_FALSE(PeekMessage(m, true));
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_USER + 1, WM_USER + 3}));
  EXPECT_TRUE(DestroyMessageWindow(w));
  EXPECT_FALSE(DestroyMessageWindow(w));
}

TEST(Messages, DeadWindowsAndQueuelessThreadsRefuse) {
  THwnd w = CreateMessageWindow([](THwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 7; });
  EXPECT_EQ(GetWindowThreadId(w), GetCurrentThreadId());
  EXPECT_EQ(SendMessage(w, WM_USER, 0, 0), 7);
  DestroyMessageWindow(w);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  EXPECT_EQ(SendMessage(w, WM_USER, 0, 0), 0);
  EXPECT_EQ(GetWindowThreadId(w), 0u);
  EXPECT_FALSE(IsWindow(0));

  uint32_t other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();  // never used a queue
  EXPECT_FALSE(PostThreadMessage(other, WM_USER, 0, 0));
}

// A message sent from another thread runs in the window's thread, inside its
// PeekMessage, and its result reaches the sender.
TEST(Messages, CrossThreadSendRunsInTheOwningThread) {
  uint32_t ranOn = 0;
  THwnd w = CreateMessageWindow([&](THwnd, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    ranOn = GetCurrentThreadId();
    return static_cast<intptr_t>(wp) + lp;
  });
  std::atomic<intptr_t> result{-1};
  std::thread sender([&] { result = SendMessage(w, WM_USER, 40, 2); });
  while (result == -1) {
    TMsg m;
    PeekMessage(m, true);
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  DestroyMessageWindow(w);
}

// Two threads each send to the other's window while the other is sending:
// each delivers incoming sent messages while it waits, so both complete.
TEST(Messages, MutualSendsDoNotLockUp) {
  std::atomic<THwnd> wa{0}, wb{0};
  std::latch ready(2);
  intptr_t ra = 0, rb = 0;
  auto body = [&](std::atomic<THwnd>& mine, std::atomic<THwnd>& theirs, intptr_t answer, intptr_t& got) {
    mine = CreateMessageWindow([answer](THwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return answer; });
    ready.arrive_and_wait();
    got = SendMessage(theirs, WM_USER, 0, 0);
    // keep serving until the other side got its answer too
    for (int n = 0; n < 200; ++n) {
      TMsg m;
      PeekMessage(m, true);
      std::this_thread::yield();
    }
  };
  std::thread a([&] { body(wa, wb, 1, ra); });
  std::thread b([&] { body(wb, wa, 2, rb); });
  a.join();
  b.join();
  EXPECT_EQ(ra, 2);
  EXPECT_EQ(rb, 1);
}

TEST(Messages, EndingThreadAnswersWaitingSendersAndTakesItsWindows) {
  std::atomic<THwnd> w{0};
  std::latch created(1);
  std::thread owner([&] {
    w = CreateMessageWindow([](THwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 9; });
    created.count_down();
    TSemaphoreHandle s = CreateSemaphore(0, 1);
    // returns once a message was sent here; the thread ends without delivering it
    EXPECT_EQ(MsgWaitForSemaphore(s, Infinite), WaitObject0 + 1);
    CloseSemaphore(s);
  });
  created.wait();
  intptr_t result = -1;
  std::thread sender([&] { result = SendMessage(w, WM_USER, 0, 0); });
  owner.join();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(IsWindow(w));
}

TEST(Messages, ProcedureRaisingForASenderStillAnswersIt) {
  THwnd w = CreateMessageWindow([](THwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { throw std::runtime_error("x"); });
  std::atomic<intptr_t> result{-1};
  std::thread sender([&] { result = SendMessage(w, WM_USER, 0, 0); });
  bool raised = false;
  while (result == -1) {
    TMsg m;
    try {
      PeekMessage(m, true);
    } catch (const std::runtime_error&) {
      raised = true;
    }
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(result, 0);
  DestroyMessageWindow(w);
}

TEST(Messages, WaitMessageWakesForPostedAndSentMessages) {
  uint32_t me = 0;
  std::latch started(1);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    TMsg m;
    PeekMessage(m, false);  // make the queue
    me = GetCurrentThreadId();
    started.count_down();
    WaitMessage();
    woke = true;
  });
  started.wait();
  ASSERT_TRUE(PostThreadMessage(me, WM_USER, 0, 0));
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Semaphores, CountsWithinTheMaximum) {
  TSemaphoreHandle s = CreateSemaphore(0, 1);
  EXPECT_EQ(WaitForSemaphore(s, 1), WaitTimeout);
  EXPECT_TRUE(ReleaseSemaphore(s));
  EXPECT_FALSE(ReleaseSemaphore(s));  // above the maximum
  EXPECT_EQ(WaitForSemaphore(s, 0), WaitObject0);
  EXPECT_EQ(WaitForSemaphore(s, 0), WaitTimeout);
  EXPECT_FALSE(ReleaseSemaphore(s, 0));
  CloseSemaphore(s);
  EXPECT_EQ(WaitForSemaphore(nullptr, 0), WaitFailed);
  EXPECT_FALSE(ReleaseSemaphore(nullptr));
}

// The message-aware wait returns for a sent message without taking the
// semaphore, lets the caller deliver it, and later takes the semaphore.
TEST(Semaphores, MsgWaitServesSentMessages) {
  TSemaphoreHandle s = CreateSemaphore(0, 1);
  THwnd w = CreateMessageWindow([](THwnd, uint32_t, uintptr_t wp, intptr_t) -> intptr_t { return static_cast<intptr_t>(wp) * 2; });
  intptr_t got = 0;
  std::thread t([&] {
    got = SendMessage(w, WM_USER, 21, 0);  // needs this thread's wait to serve it
    ReleaseSemaphore(s);
  });
  int served = 0;
  for (;;) {
    uint32_t r = MsgWaitForSemaphore(s, Infinite);
    if (r == WaitObject0) break;
    ASSERT_EQ(r, WaitObject0 + 1);
    TMsg m;
    PeekMessage(m, false);
    ++served;
  }
  t.join();
  EXPECT_EQ(got, 42);
  EXPECT_GE(served, 1);
  EXPECT_EQ(MsgWaitForSemaphore(s, 1), WaitTimeout);
  CloseSemaphore(s);
  DestroyMessageWindow(w);
}

}  // namespace
