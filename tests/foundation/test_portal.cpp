// Tests of vxllReadWritePortal.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "vxllReadWritePortal.h"
#include "vxosSync.h"
#include "vxTestTimeouts.h"

namespace {

using namespace std::chrono_literals;
using Portal = TvxInternalReadWritePortal;
constexpr int32_t kFree = Portal::Free;

// Runs fn on its own thread; answers whether it finished within the time.
// A thread that did not finish is left behind (the test has failed anyway).
bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  const bool finished = f.wait_for(limit) == std::future_status::ready;
  // A finished thread is joined, so that its thread-end routines have run
  // before the process ends (the leak checker looks at what they free).
  if (finished)
    t.join();
  else
    t.detach();
  return finished;
}

// A thread that enters for writing on request and reports when it is in.
struct WriterThread {
  Portal& portal;
  std::atomic<bool> in{false}, leave{false};
  std::atomic<bool> result{false};
  std::thread t;
  explicit WriterThread(Portal& p) : portal(p) {
    t = std::thread([this] {
      result = portal.BeginWrite();
      in = true;
      while (!leave) std::this_thread::sleep_for(1ms);
      portal.EndWrite();
    });
  }
  void Finish() {
    leave = true;
    t.join();
  }
};

// Waits for a step of another thread, which must come (a thread that blocks
// for good is the fault these tests look for: the limit is far beyond any run).
bool WaitFor(const std::atomic<bool>& flag) {
  return vxtest::WaitUntil([&] { return flag.load(); });
}

TEST(ThreadStates, RecordsAreKeptPerThreadAndReused) {
  TvxThreadStates s;
  TvxThreadStateRecord* a = s.Acquire(0x101);
  EXPECT_EQ(s.Acquire(0x101), a) << "second acquire of the same thread";
  EXPECT_EQ(a->ThreadId, 0x101u);
  EXPECT_EQ(a->InUse, -1);
  // 0x202 hashes to the same bucket: a new record while 0x101 holds its own.
  ASSERT_EQ(TvxThreadStates::Bucket(0x101), TvxThreadStates::Bucket(0x202));
  TvxThreadStateRecord* b = s.Acquire(0x202);
  EXPECT_NE(b, a);
  s.Release(a);
  EXPECT_EQ(a->ThreadId, 0u);
  EXPECT_EQ(a->InUse, 0);
  EXPECT_EQ(s.Acquire(0x303), a) << "a released record is reused";
  EXPECT_EQ(s.RecordCount(), 2);
}

TEST(Portal, ReadersShareAndReenterWhileAWriterWaits) {
  Portal p;
  std::atomic<bool> holding{false}, writerWaiting{false}, reentered{false}, innerDone{false}, go{false};
  std::thread reader([&] {
    p.BeginRead();
    p.BeginRead();
    holding = true;
    WaitFor(writerWaiting);
    p.BeginRead();  // re-entry while a writer waits: must not block
    reentered = true;
    p.EndRead();
    p.EndRead();
    innerDone = true;
    WaitFor(go);
    p.EndRead();
  });
  ASSERT_TRUE(WaitFor(holding));
  EXPECT_EQ(p.ReadShares(), 1) << "one share however often a thread re-enters";
  std::atomic<bool> otherRead{false};
  std::thread([&] {
    p.BeginRead();
    otherRead = true;
    p.EndRead();
  }).join();
  EXPECT_TRUE(otherRead.load()) << "readers do not share";

  WriterThread w(p);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(w.in.load()) << "writer entered while a read was held";
  writerWaiting = true;
  ASSERT_TRUE(WaitFor(reentered)) << "re-entering reader blocked behind the waiting writer";
  ASSERT_TRUE(WaitFor(innerDone));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(w.in.load()) << "an inner EndRead gave the share back";
  go = true;
  reader.join();
  ASSERT_TRUE(WaitFor(w.in));
  EXPECT_TRUE(w.result.load());
  EXPECT_EQ(p.Counter(), 0);
  w.Finish();
  EXPECT_EQ(p.Counter(), kFree);
}

TEST(Portal, NewReadersWaitForAWaitingWriter) {
  Portal p;
  p.BeginRead();
  WriterThread w(p);
  // Wait until the writer is waiting (readers held back), not for a fixed time.
  auto until = std::chrono::steady_clock::now() + vxtest::kFarWait;
  while (p.ReadersAdmitted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(p.ReadersAdmitted()) << "the writer never started waiting";
  std::atomic<bool> lateReader{false};
  std::thread r([&] {
    p.BeginRead();
    lateReader = true;
    p.EndRead();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lateReader.load()) << "a new reader overtook the waiting writer";
  p.EndRead();
  ASSERT_TRUE(WaitFor(w.in));
  EXPECT_FALSE(lateReader.load());
  w.Finish();
  r.join();
  EXPECT_TRUE(lateReader.load());
  EXPECT_EQ(p.Counter(), kFree);
}

// Readers that enter and leave back to back (a scan's steps, each holding
// the portal for one call) take the short way in while no writer wants the
// portal; a writer must still get in between them, and no reader may be
// inside while it is.
TEST(Portal, BackToBackReadersLetAWriterIn) {
  Portal p;
  std::atomic<bool> stop{false}, writerInside{false}, overlap{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        p.BeginRead();
        if (writerInside) overlap = true;
        reads.fetch_add(1);
        p.EndRead();
      }
    });
  while (reads.load() < 1000) std::this_thread::yield();
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(FinishesWithin(vxtest::kFarWait, [&] {
      p.BeginWrite();
      writerInside = true;
      std::this_thread::sleep_for(1ms);
      writerInside = false;
      p.EndWrite();
    })) << "back-to-back readers kept the writer out";
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(overlap.load()) << "a reader was inside while the writer was";
  EXPECT_EQ(p.Counter(), kFree);
  EXPECT_TRUE(p.ReadersAdmitted());
}

TEST(Portal, WriterReentersForReadingAndWriting) {
  Portal p;
  bool ok = FinishesWithin(vxtest::kFarWait, [&] {
    EXPECT_TRUE(p.BeginWrite());
    p.BeginRead();
    EXPECT_TRUE(p.BeginWrite());
    EXPECT_EQ(p.Counter(), 0) << "the writer's reads take no share";
    p.EndWrite();
    p.EndRead();
    EXPECT_EQ(p.WriterThreadId(), vxos::GetCurrentThreadId());
    p.EndWrite();
  });
  ASSERT_TRUE(ok) << "the writer blocked on its own portal";
  EXPECT_EQ(p.Counter(), kFree);
  EXPECT_EQ(p.WriterThreadId(), 0u);
}

TEST(Portal, LoneReaderUpgradesAtOnceAndKeepsItsRead) {
  Portal p;
  ASSERT_TRUE(FinishesWithin(vxtest::kFarWait, [&] {
    p.BeginRead();
    EXPECT_TRUE(p.BeginWrite());
    EXPECT_EQ(p.Counter(), -1);
    p.EndWrite();
    EXPECT_EQ(p.Counter(), kFree - 1) << "the read survives the write";
    p.EndRead();
  }));
  EXPECT_EQ(p.Counter(), kFree);
}

// Two readers upgrade at once: both get the portal in turn, and exactly the
// one that got in second learns (false) that another writer came first.
TEST(Portal, ConcurrentUpgradesReportTheWriterInBetween) {
  for (int round = 0; round < 50; ++round) {
    Portal p;
    std::atomic<int> order{0};
    int gotFirst[2] = {}, result[2] = {};
    std::barrier both(2);
    auto body = [&](int i) {
      p.BeginRead();
      both.arrive_and_wait();  // both hold a read
      result[i] = p.BeginWrite() ? 1 : 0;
      gotFirst[i] = order.fetch_add(1) == 0;
      p.EndWrite();
      p.EndRead();
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(result[i], gotFirst[i]) << "round " << round << " thread " << i;
    EXPECT_EQ(p.Counter(), kFree);
  }
}

// Readers (some nesting, some upgrading) and writers hammer one portal. A
// writer keeps two values equal only under exclusion; readers check them and
// that no writer is inside.
TEST(Portal, WritersExcludeEveryoneUnderLoad) {
  Portal p;
  std::atomic<int> writersIn{0}, readersIn{0}, violations{0};
  std::atomic<long> a{0}, b{0};
  constexpr int kThreads = 8, kRounds = 3000;
  std::vector<std::thread> ts;
  auto write = [&] {
    if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0) violations++;
    long v = a.load(std::memory_order_relaxed) + 1;
    a.store(v, std::memory_order_relaxed);
    std::this_thread::yield();
    b.store(v, std::memory_order_relaxed);
    writersIn.fetch_sub(1);
  };
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        switch ((r + t) % 4) {
          case 0:
            p.BeginWrite();
            write();
            p.EndWrite();
            break;
          case 1:  // nested read, then upgrade
            p.BeginRead();
            p.BeginRead();
            p.EndRead();
            readersIn.fetch_add(1);
            if (writersIn.load() != 0 || a.load() != b.load()) violations++;
            readersIn.fetch_sub(1);
            p.BeginWrite();
            write();
            p.EndWrite();
            p.EndRead();
            break;
          default:
            p.BeginRead();
            readersIn.fetch_add(1);
            if (writersIn.load() != 0 || a.load() != b.load()) violations++;
            readersIn.fetch_sub(1);
            p.EndRead();
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(a.load(), b.load());
  EXPECT_EQ(a.load(), kThreads * kRounds / 2);
  EXPECT_EQ(p.Counter(), kFree);
}

// Readers take announced shares with plain stores; only writers order them
// (with the process barrier). Readers here use no locked instruction of
// their own between entry and exit, so a reader let in beside a writer
// would see the writer's values half written: the writer fills a row of
// slots with one value, yielding half way, and readers compare the first
// and last slots. Readers also nest, upgrade and stop and go, so announced
// and counter shares meet the writers in every order.
TEST(Portal, AnnouncedReadersNeverSeeAWriteHalfDone) {
  constexpr int kReaders = 6, kWriters = 2, kSlots = 16;
  constexpr auto kRun = 700ms;
  Portal p;
  std::atomic<int64_t> slots[kSlots];
  for (auto& s : slots) s.store(0, std::memory_order_relaxed);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> torn{0}, reads{0}, writes{0};
  auto readRow = [&] {
    const int64_t first = slots[0].load(std::memory_order_relaxed);
    int64_t last = 0;
    for (auto& s : slots) last = s.load(std::memory_order_relaxed);
    return first == last;
  };
  auto writeRow = [&] {
    const int64_t v = slots[0].load(std::memory_order_relaxed) + 1;
    for (int i = 0; i < kSlots; ++i) {
      slots[i].store(v, std::memory_order_relaxed);
      if (i == kSlots / 2) std::this_thread::yield();
    }
    writes.fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < kReaders; ++t)
    ts.emplace_back([&, t] {
      int64_t n = 0, bad = 0;
      for (int r = 0; !stop.load(std::memory_order_relaxed); ++r) {
        p.BeginRead();
        if (!readRow()) ++bad;
        if (r % 64 == 0) {
          p.BeginRead();  // nested: no second share
          if (!readRow()) ++bad;
          p.EndRead();
        }
        if (t == 0 && r % 512 == 0) {  // upgrade an announced share
          p.BeginWrite();
          writeRow();
          p.EndWrite();
          if (!readRow()) ++bad;
        }
        p.EndRead();
        ++n;
        if (r % 1024 == 0) std::this_thread::yield();
      }
      reads.fetch_add(n);
      torn.fetch_add(bad);
    });
  for (int t = 0; t < kWriters; ++t)
    ts.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        p.BeginWrite();
        writeRow();
        p.EndWrite();
        std::this_thread::sleep_for(50us);
      }
    });
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(torn.load(), 0) << "readers saw a write half done";
  EXPECT_GT(reads.load(), 1000);
  EXPECT_GT(writes.load(), 10);
  EXPECT_EQ(p.Counter(), kFree);
  EXPECT_EQ(p.ReadShares(), 0);
}

// An announced reader that holds its share keeps a writer out until it
// leaves, and one that arrives while a writer waits queues behind it.
TEST(Portal, AnnouncedShareHoldsAWriterAndLateReadersQueue) {
  Portal p;
  p.BeginRead();
  EXPECT_EQ(p.ReadShares(), 1);
  EXPECT_EQ(p.Counter(), p.AnnouncedReads() ? kFree : kFree - 1);
  WriterThread w(p);
  auto until = std::chrono::steady_clock::now() + vxtest::kFarWait;
  while (p.ReadersAdmitted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(p.ReadersAdmitted());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(w.in.load()) << "a writer got in beside an announced read";
  std::atomic<bool> late{false};
  std::thread r([&] {
    p.BeginRead();
    late = true;
    p.EndRead();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.load());
  p.EndRead();
  ASSERT_TRUE(WaitFor(w.in)) << "the writer did not hear the read end";
  EXPECT_FALSE(late.load());
  w.Finish();
  r.join();
  EXPECT_TRUE(late.load());
  EXPECT_EQ(p.ReadShares(), 0);
  EXPECT_EQ(p.Counter(), kFree);
}

TEST(Portal, RacingCreateAndBeginReadInstallsOnePortal) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 100; ++round) {
    Portal* variable = nullptr;
    Portal* got[kThreads] = {};
    std::barrier start(kThreads), held(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = Portal::CreateAndBeginRead(variable);
        held.arrive_and_wait();
        got[t]->EndRead();
      });
    for (auto& t : ts) t.join();
    ASSERT_NE(variable, nullptr);
    for (Portal* p : got) ASSERT_EQ(p, variable);
    EXPECT_EQ(variable->Counter(), kFree);
    delete variable;
  }
}

TEST(Portal, ThreadsKeepTheirRecordUntilTheyEndAndOutliveThePortal) {
  auto* p = new Portal;
  // A thread reads many times with one record; threads one after another
  // get the record of an ended thread back instead of a new one each.
  for (int t = 0; t < 20; ++t)
    std::thread([&] {
      for (int i = 0; i < 3; ++i) {
        p->BeginRead();
        p->BeginRead();
        p->EndRead();
        p->EndRead();
      }
    }).join();
  EXPECT_EQ(p->Counter(), kFree);
  // Record counts are not reachable through the portal: the same through
  // the thread states themselves.
  TvxThreadStates states;
  for (int t = 0; t < 3 * TvxThreadStates::BucketCount; ++t)
    std::thread([&] {
      TvxThreadStateRecord* a = states.Own();
      EXPECT_EQ(states.Own(), a) << "kept between calls";
      EXPECT_EQ(a->ThreadId, vxos::GetCurrentThreadId());
    }).join();
  // Released records are reused within their bucket: without the give-back
  // every one of those threads would have left a record behind.
  EXPECT_LE(states.RecordCount(), TvxThreadStates::BucketCount) << "an ended thread gives its record back";
  // A thread that outlives the portal it read ends without touching it.
  std::atomic<bool> read{false}, deleted{false};
  std::thread late([&] {
    p->BeginRead();
    p->EndRead();
    read = true;
    WaitFor(deleted);
  });
  ASSERT_TRUE(WaitFor(read));
  delete p;
  deleted = true;
  late.join();
}

TEST(Portal, DestructorWaitsForReaders) {
  auto* p = new Portal;
  std::atomic<bool> readerDone{false}, deleted{false};
  std::atomic<bool> reading{false};
  std::thread r([&] {
    p->BeginRead();
    reading = true;
    std::this_thread::sleep_for(50ms);
    readerDone = true;
    p->EndRead();
  });
  ASSERT_TRUE(WaitFor(reading));
  delete p;
  deleted = true;
  EXPECT_TRUE(readerDone.load()) << "destroyed while a reader was inside";
  r.join();
}

// A writer runs the process barrier only while another thread holds a
// record of the portal (12): a portal one thread reads and writes costs
// its writes no barrier; a second thread that read once (and keeps its
// record) brings it back; once that thread ended, its record free again,
// the lone writer skips it again.
TEST(Portal, AWriterAloneOnItsPortalSkipsTheBarrier) {
  Portal p;
  if (!p.AnnouncedReads()) GTEST_SKIP() << "no process barrier here: writers never run one";
  for (int i = 0; i < 3; ++i) {
    p.BeginRead();
    p.EndRead();
    p.BeginWrite();
    p.BeginRead();  // the writer's own reads take no share
    p.EndRead();
    p.EndWrite();
    p.BeginRead();
    EXPECT_TRUE(p.BeginWrite()) << "a lone upgrade";
    p.EndWrite();
    p.EndRead();
  }
  EXPECT_EQ(p.BarrierCount(), 0) << "only this thread ever held a record";
  std::atomic<bool> read{false}, leave{false};
  std::thread other([&] {
    p.BeginRead();
    p.EndRead();
    read = true;
    WaitFor(leave);
  });
  ASSERT_TRUE(WaitFor(read));
  p.BeginWrite();
  p.EndWrite();
  EXPECT_EQ(p.BarrierCount(), 1) << "another thread keeps a record";
  leave = true;
  other.join();
  p.BeginWrite();
  p.EndWrite();
  EXPECT_EQ(p.BarrierCount(), 1) << "the ended thread gave its record back";
}

// Readers that claim their record while a writer works alone (12): fresh
// threads, each reading a fresh portal a few times, meet a writer that
// skipped the barrier a moment before; none may read beside a write.
TEST(Portal, ReadersThatArriveWhileALoneWriterWritesWaitForIt) {
  constexpr int kRounds = 200, kSlots = 16;
  int64_t torn = 0, reads = 0;
  for (int round = 0; round < kRounds; ++round) {
    Portal p;
    std::atomic<int64_t> slots[kSlots];
    for (auto& s : slots) s.store(0, std::memory_order_relaxed);
    std::atomic<bool> stop{false}, writing{false};
    std::thread writer([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        p.BeginWrite();
        writing.store(true, std::memory_order_relaxed);
        const int64_t v = slots[0].load(std::memory_order_relaxed) + 1;
        for (int i = 0; i < kSlots; ++i) {
          slots[i].store(v, std::memory_order_relaxed);
          if (i == kSlots / 2) std::this_thread::yield();
        }
        p.EndWrite();
      }
    });
    while (!writing.load(std::memory_order_relaxed)) std::this_thread::yield();
    std::thread reader([&] {
      for (int r = 0; r < 20; ++r) {
        p.BeginRead();
        const int64_t first = slots[0].load(std::memory_order_relaxed);
        int64_t last = first;
        for (auto& s : slots) last = s.load(std::memory_order_relaxed);
        if (first != last) ++torn;
        ++reads;
        p.EndRead();
      }
    });
    reader.join();
    stop = true;
    writer.join();
    EXPECT_EQ(p.Counter(), kFree);
  }
  EXPECT_EQ(torn, 0) << "a reader came in beside a lone writer";
  EXPECT_EQ(reads, int64_t{kRounds} * 20);
}

}  // namespace
