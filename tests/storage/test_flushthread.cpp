// Tests of vxsrFileImplWin32 (TvxFlushThread).
//
// The flush thread: its timing rule on the engine clock, its queue, and its
// shut-down while a flush hangs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "storage_test_util.h"

using namespace vxtest;

namespace {

TEST(FlushSchedule, PeriodicEveryFiveSecondsSoonHalfASecondAfterTheLastEnqueue) {
  TvxFlushThread::TSchedule s;
  s.PeriodicDue = 5000;  // armed at 0
  EXPECT_EQ(s.Fire(4999), 0);
  s.SoonDue = 100 + TvxFlushThread::SoonMs;  // enqueue at 100
  s.SoonDue = 400 + TvxFlushThread::SoonMs;  // another at 400 re-arms it
  EXPECT_EQ(s.NextDue(), 900u);
  EXPECT_EQ(s.Fire(600), 0);
  EXPECT_EQ(s.Fire(899), 0);
  EXPECT_EQ(s.Fire(900), 2);
  EXPECT_EQ(s.Fire(901), 0) << "the soon timer fires once";
  EXPECT_EQ(s.NextDue(), 5000u);
  EXPECT_EQ(s.Fire(5000), 1);
  EXPECT_EQ(s.PeriodicDue, 10000u) << "the periodic timer re-arms itself";
  // Both due: the periodic one is taken first, the soon one stays signalled.
  s.SoonDue = 10000;
  EXPECT_EQ(s.Fire(10000), 1);
  EXPECT_EQ(s.Fire(10000), 2);
  EXPECT_EQ(s.Fire(10000), 0);
}

class FlushThreadTest : public StorageFixture {
 protected:
  std::unique_ptr<TvxBaseWin32File> OpenFile(const std::string& name) {
    fs_.PutFile(name, std::vector<uint8_t>(4096, 1));
    std::unique_ptr<TvxBaseWin32File> f(static_cast<TvxBaseWin32File*>(vxCreateTableFile(name, false, &bm_)));
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    return f;
  }
  int Syncs(const std::string& name) {
    int n = 0;
    for (const auto& e : fs_.Log())
      if (e.Kind == TFaultFileSystem::OpSync && e.Path == name) ++n;
    return n;
  }

  TManualClock clock_;
  TvxBufferManager bm_{"/tmp"};
};

TEST_F(FlushThreadTest, QueueKeepsEnqueueOrderAndUnlinksFromAnywhere) {
  TvxFlushThread ft;  // the clock stands still: it never flushes here
  auto a = OpenFile("/db/a"), b = OpenFile("/db/b"), c = OpenFile("/db/c");
  ft.Enqueue(a.get());
  ft.Enqueue(b.get());
  ft.Enqueue(c.get());
  ft.Enqueue(a.get());  // a queued file keeps its place
  using V = std::vector<TvxBaseWin32File*>;
  EXPECT_EQ(ft.QueuedFiles(), (V{a.get(), b.get(), c.get()}));
  ft.Dequeue(b.get());
  EXPECT_EQ(ft.QueuedFiles(), (V{a.get(), c.get()}));
  ft.Dequeue(b.get());
  ft.Dequeue(a.get());
  EXPECT_EQ(ft.QueuedFiles(), (V{c.get()}));
  EXPECT_TRUE(c->IsQueuedOnFlushThread());
  c->Close();  // closing leaves the queue
  EXPECT_TRUE(ft.QueuedFiles().empty());
  EXPECT_FALSE(c->IsQueuedOnFlushThread());
  ft.Enqueue(b.get());
  b.reset();  // so does destruction
  EXPECT_TRUE(ft.QueuedFiles().empty());
}

TEST_F(FlushThreadTest, FlushesHalfASecondAfterEnqueueAndEveryFiveSeconds) {
  TvxFlushThread ft;
  auto f = OpenFile("/db/f");
  fs_.ClearLog();
  ft.Enqueue(f.get());
  const uint64_t start = TManualClock::Tick();
  clock_.Advance(499);
  ft.Wake();
  ASSERT_TRUE(WaitUntil([&] { return ft.GetLastLook() >= start + 499; }));
  EXPECT_EQ(ft.GetFlushed(), 0u) << "nothing before 500 ms";
  EXPECT_EQ(Syncs("/db/f"), 0);
  clock_.Advance(1);
  ft.Wake();
  ASSERT_TRUE(WaitUntil([&] { return ft.GetFlushed() == 1; }));
  EXPECT_EQ(Syncs("/db/f"), 1);
  EXPECT_TRUE(ft.QueuedFiles().empty());
  ASSERT_TRUE(WaitUntil([&] { return ft.GetPasses() >= 1; }));
  const uint64_t passes = ft.GetPasses();
  // The periodic timer was re-armed after the pass: 5000 ms from then.
  clock_.Advance(4999);
  ft.Wake();
  ASSERT_TRUE(WaitUntil([&] { return ft.GetLastLook() >= start + 500 + 4999; }));
  EXPECT_EQ(ft.GetPasses(), passes);
  clock_.Advance(1);
  ft.Wake();
  ASSERT_TRUE(WaitUntil([&] { return ft.GetPasses() == passes + 1; }));
  f->Close();
}

TEST_F(FlushThreadTest, StoppingAnIdleThreadDoesNotWaitForTheClock) {
  auto ft = std::make_unique<TvxFlushThread>();
  ASSERT_TRUE(WaitUntil([&] { return ft->IsRunning(); }));
  const uint64_t before = TManualClock::Tick();
  ft.reset();
  EXPECT_EQ(TManualClock::Tick(), before) << "the thread ended without any time passing";
}

TEST_F(FlushThreadTest, StoppingWaitsAtMostTenSecondsForAHangingFlush) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  fs_.OnDataSync = [&](const std::string&) {
    std::unique_lock<std::mutex> lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  auto f = OpenFile("/db/hang");
  auto* ft = new TvxFlushThread();
  ft->Enqueue(f.get());
  clock_.Advance(500);
  ft->Wake();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return entered;
  }));
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> began{0}, ended{0};
  std::thread stopper([&] {
    began = TManualClock::Tick();
    delete ft;
    ended = TManualClock::Tick();
    stopped = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    clock_.Advance(100);
    return stopped.load();
  }));
  stopper.join();
  EXPECT_GE(ended - began, TvxFlushThread::StopWaitMs);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_FALSE(release) << "the flush is still hanging";
    release = true;
  }
  cv.notify_all();
  f->Close();  // waits until the abandoned thread has finished its flush
  EXPECT_EQ(Syncs("/db/hang"), 1);
  fs_.OnDataSync = nullptr;
}

TEST_F(FlushThreadTest, WritingWithoutFlushHandsTheFileToTheFlushThread) {
  ASSERT_NE(vxFlushThread(), nullptr);
  auto quiet = OpenFile("/db/quiet");
  quiet->SetFlags(vxFileNoFlushThread);
  quiet->WritePendingBlocks(false, nullptr);
  EXPECT_FALSE(quiet->IsQueuedOnFlushThread()) << "flag 4 keeps a file away from the flush thread";
  auto f = OpenFile("/db/handed");
  f->WritePendingBlocks(false, nullptr);
  const auto queued = vxFlushThread()->QueuedFiles();
  EXPECT_TRUE(std::find(queued.begin(), queued.end(), f.get()) != queued.end());
  f->Close();
  const auto after = vxFlushThread()->QueuedFiles();
  EXPECT_TRUE(std::find(after.begin(), after.end(), f.get()) == after.end());
  quiet->Close();
}

}  // namespace
