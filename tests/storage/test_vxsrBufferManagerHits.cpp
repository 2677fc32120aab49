// Tests of the buffer manager's hit path: cached gets that take no padlock.
//
// Which blocks a hit may pin, what withdraws them (writers, eviction,
// commits, snapshots, write-back, a file waiting for recovery), pins that
// keep images and blocks in place, hits counted exactly once folded, and a
// randomised run on many threads that races hits against eviction, commits
// with snapshot versions and write-back, checking every image against a
// model of the committed contents (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "storage_test_util.h"
#include "vxseTemporaryStorageChunked.h"

using namespace vxtest;

namespace {

constexpr int32_t kBlock = 4096;

// Block b holds "DATA", its number at 4 and the byte `fill` from 16 to its end.
void FillBlock(uint8_t* p, uint32_t b, uint8_t fill) {
  std::memcpy(p, "DATA", 4);
  PutU32(p + 4, b);
  std::memset(p + 16, fill, kBlock - 16);
}

std::vector<uint8_t> FileImage(uint32_t blocks) {
  std::vector<uint8_t> image(static_cast<size_t>(blocks) * kBlock, 0);
  std::memcpy(image.data(), "TST!", 4);
  PutU32(image.data() + 32, blocks);
  PutU32(image.data() + 36, 20000);
  for (uint32_t b = 1; b < blocks; ++b) FillBlock(image.data() + static_cast<size_t>(b) * kBlock, b, 0);
  return image;
}

// Is the image whole: block b throughout filled with one byte? Answers the byte, or -1.
int WholeFill(const uint8_t* p, uint32_t b) {
  if (std::memcmp(p, "DATA", 4) != 0 || GetU32(p + 4) != b) return -1;
  for (int32_t i = 17; i < kBlock; ++i)
    if (p[i] != p[16]) return -1;
  return p[16];
}

class BufferManagerHitTest : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    bm_ = std::make_unique<TvxBufferManager>("/tmp");
  }
  void TearDown() override {
    for (auto& f : files_) {
      f->Close();
      bm_->bmRemoveFile(f.get());
    }
    files_.clear();
    bm_.reset();
    StorageFixture::TearDown();
  }

 public:  // for the steps of the case tables
  TvxBaseFile* OpenTable(const std::string& name, uint32_t blocks) {
    fs_.PutFile(name, FileImage(blocks));
    files_.emplace_back(vxCreateTableFile(name, true, bm_.get()));
    TvxBaseFile* f = files_.back().get();
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle r;
    bm_->bmGetHeaderBlock(f, nullptr, false, {}, r);
    return f;
  }
  // The fill of block b as `t` sees it.
  int Peek(TvxBaseFile* f, TvxBaseTransaction* t, uint32_t b) {
    TvxReleaseHandle r;
    return WholeFill(bm_->bmGetBlock(f, t, false, b, r), b);
  }
  // Changes block b in `t` and commits it, then writes it back.
  void CommitFill(TvxBaseFile* f, uint32_t b, uint8_t fill) {
    TTestTransaction w(bm_.get());
    {
      TvxReleaseHandle r;
      FillBlock(bm_->bmGetBlock(f, &w, true, b, r), b, fill);
    }
    w.Commit();
    f->PrepareQueuedBlocks();
    f->WritePendingBlocks(true, nullptr);
  }
  const uint8_t* HitImage(TvxBaseFile* f, uint32_t b) {
    TvxReadOnlyBlock* ro = bm_->bmFindBlock(f, b);
    return ro ? ro->GetHitImage() : nullptr;
  }

  std::unique_ptr<TvxBufferManager> bm_;
  std::vector<std::unique_ptr<TvxBaseFile>> files_;
};

// ---- which gets take no padlock ---------------------------------------------------------

TEST_F(BufferManagerHitTest, ACleanBlockReadOnceIsHitWithoutThePadlockAndPinnedUntilReleased) {
  TvxBaseFile* f = OpenTable("/db/h.dat", 10);
  EXPECT_EQ(HitImage(f, 3), nullptr);
  TvxReleaseHandle first;
  const uint8_t* image = bm_->bmGetBlock(f, nullptr, false, 3, first);
  EXPECT_FALSE(first.Hit) << "a miss takes the padlocked path";
  EXPECT_EQ(HitImage(f, 3), image) << "published for hits once read";
  first.Release();

  TvxReleaseHandle hit;
  // Held by another thread: a hit must not need it.
  bm_->GetPadlock().Lock();
  std::thread other([&] { EXPECT_EQ(bm_->bmGetBlock(f, nullptr, false, 3, hit), image); });
  other.join();
  bm_->GetPadlock().Unlock();
  EXPECT_TRUE(hit.Hit);
  TvxReadOnlyBlock* ro = bm_->bmFindBlock(f, 3);
  EXPECT_EQ(ro->GetPinCount(), 1);
  TvxReleaseHandle moved = std::move(hit);
  EXPECT_FALSE(hit.Hit);
  EXPECT_TRUE(moved.Hit);
  moved.Release();
  EXPECT_EQ(ro->GetPinCount(), 0);
  EXPECT_NO_THROW(bm_->bmCheckInvariants());

  // Block 0, writes and snapshot readers always take the padlocked path.
  TvxReleaseHandle r;
  bm_->bmGetHeaderBlock(f, nullptr, false, {}, r);
  EXPECT_FALSE(r.Hit);
  r.Release();
  TTestTransaction snap(bm_.get(), true);
  bm_->bmGetBlock(f, &snap, false, 3, r);
  EXPECT_FALSE(r.Hit);
  r.Release();
}

// Every step that changes what a hit relies on withdraws the block first;
// the next get goes through the padlock and sees the right version.
TEST_F(BufferManagerHitTest, StepsThatChangeTheBlockWithdrawItFromHits) {
  struct TCase {
    const char* name;
    std::function<void(BufferManagerHitTest&, TvxBaseFile*)> step;
    int committedFill;  // what a reader without a transaction then sees
  };
  const std::vector<TCase> cases = {
      {"a writer, rolled back", [](BufferManagerHitTest& t, TvxBaseFile* f) {
         TTestTransaction w(t.bm_.get());
         {
           TvxReleaseHandle r;
           FillBlock(t.bm_->bmGetBlock(f, &w, true, 4, r), 4, 0x44);
         }
         EXPECT_EQ(t.HitImage(f, 4), nullptr);
         EXPECT_EQ(t.Peek(f, &w, 4), 0x44);
         EXPECT_EQ(t.Peek(f, nullptr, 4), 0) << "others still read the committed version";
         w.Rollback();
       }, 0},
      {"a commit, queued until written back", [](BufferManagerHitTest& t, TvxBaseFile* f) {
         TTestTransaction w(t.bm_.get());
         TvxReleaseHandle r;
         FillBlock(t.bm_->bmGetBlock(f, &w, true, 4, r), 4, 0x55);
         r.Release();
         w.Commit();
         EXPECT_EQ(t.Peek(f, nullptr, 4), 0x55);
         EXPECT_EQ(t.HitImage(f, 4), nullptr) << "queued: not published";
         f->PrepareQueuedBlocks();
         f->WritePendingBlocks(true, nullptr);
       }, 0x55},
      {"eviction", [](BufferManagerHitTest& t, TvxBaseFile* f) {
         t.bm_->bmSetMaxRAM(0);
         t.bm_->bmTrimCache(true);
         EXPECT_EQ(t.bm_->bmFindBlock(f, 4), nullptr);
         t.bm_->bmSetMaxRAM(10);
       }, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TvxBaseFile* f = OpenTable(std::string("/db/w") + std::to_string(files_.size()) + ".dat", 10);
    EXPECT_EQ(Peek(f, nullptr, 4), 0);
    ASSERT_NE(HitImage(f, 4), nullptr);
    c.step(*this, f);
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
    EXPECT_EQ(Peek(f, nullptr, 4), c.committedFill);
    EXPECT_EQ(Peek(f, nullptr, 4), c.committedFill) << "published again: the hit sees the same";
    EXPECT_NE(HitImage(f, 4), nullptr);
  }
}

TEST_F(BufferManagerHitTest, AFileWaitingForRecoveryRefusesHits) {
  TvxBaseFile* f = OpenTable("/db/rc.dat", 10);
  EXPECT_EQ(Peek(f, nullptr, 2), 0);
  ASSERT_NE(HitImage(f, 2), nullptr);
  bm_->GetPadlock().Lock();
  f->bfSetRecoveryJournal("/db/0.v$2");
  bm_->GetPadlock().Unlock();
  EXPECT_EQ(Raised([&] { Peek(f, nullptr, 2); }).Code, 9218);
  EXPECT_EQ(bm_->bmFindBlock(f, 2)->GetPinCount(), 0) << "the refused hit gave its pin back";
  bm_->GetPadlock().Lock();
  f->bfSetRecoveryJournal("");
  bm_->GetPadlock().Unlock();
}

// ---- pins without the padlock keep what they hold ------------------------------------------

TEST_F(BufferManagerHitTest, AHeldHitKeepsItsImageThroughEvictionWritersAndCommits) {
  TvxBaseFile* f = OpenTable("/db/p.dat", 10);
  Peek(f, nullptr, 5);
  TvxReleaseHandle held;
  const uint8_t* image = bm_->bmGetBlock(f, nullptr, false, 5, held);
  ASSERT_TRUE(held.Hit);
  bm_->bmSetMaxRAM(0);
  bm_->bmTrimCache(true);
  ASSERT_NE(bm_->bmFindBlock(f, 5), nullptr) << "5: a pinned block stays";
  EXPECT_EQ(WholeFill(image, 5), 0);
  bm_->bmSetMaxRAM(10);
  TTestTransaction snap(bm_.get(), true);
  EXPECT_EQ(Peek(f, &snap, 5), 0);
  CommitFill(f, 5, 0x77);
  EXPECT_EQ(WholeFill(image, 5), 0) << "5a: a commit retires the held image, never writes into it";
  EXPECT_EQ(Peek(f, nullptr, 5), 0x77);
  EXPECT_EQ(Peek(f, &snap, 5), 0) << "8: the snapshot keeps the old version";
  EXPECT_EQ(bm_->GetRetiredCount(), 1);
  held.Release();
  EXPECT_EQ(Peek(f, nullptr, 5), 0x77);
  bm_->bmTrimCache(false);
  EXPECT_EQ(bm_->GetRetiredCount(), 0) << "swept once released";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

// A hit kept across calls (a sequential walk's block) is good exactly while
// a new hit would answer the same image.
TEST_F(BufferManagerHitTest, AKeptHitIsConfirmedOnlyWhileANewHitWouldAnswerItsImage) {
  TvxBaseFile* f = OpenTable("/db/k.dat", 10);
  Peek(f, nullptr, 5);
  TvxReleaseHandle held;
  const uint8_t* image = bm_->bmGetBlock(f, nullptr, false, 5, held);
  ASSERT_TRUE(held.Hit);
  EXPECT_EQ(TvxBufferManager::bmHeldHitImage(held, image), image);
  TvxReleaseHandle other;
  EXPECT_EQ(TvxBufferManager::bmHeldHitImage(other, image), nullptr) << "no pin, no image";
  {
    TTestTransaction w(bm_.get());
    {
      TvxReleaseHandle r;
      FillBlock(bm_->bmGetBlock(f, &w, true, 5, r), 5, 0x55);
    }
    EXPECT_EQ(TvxBufferManager::bmHeldHitImage(held, image), nullptr) << "a writer withdraws it";
    w.Rollback();
  }
  EXPECT_EQ(Peek(f, nullptr, 5), 0);
  EXPECT_EQ(TvxBufferManager::bmHeldHitImage(held, image), image) << "published again, unchanged";
  CommitFill(f, 5, 0x66);
  EXPECT_EQ(Peek(f, nullptr, 5), 0x66);
  EXPECT_EQ(TvxBufferManager::bmHeldHitImage(held, image), nullptr) << "a commit replaced it";
  EXPECT_EQ(WholeFill(image, 5), 0) << "while still held, unchanged (5a)";
  held.Release();
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

// ---- statistics and eviction order --------------------------------------------------------

TEST_F(BufferManagerHitTest, HitsCountOnceEachAndKeepTheirBlocksFromEviction) {
  TvxBaseFile* f = OpenTable("/db/s.dat", 400);
  bm_->bmSetMaxRAM(1);  // 256 units, the bookkeeping bytes included
  for (uint32_t b = 1; b <= 100; ++b) Peek(f, nullptr, b);
  const uint64_t misses = bm_->GetMisses(TvxListKind::Recently), hits = bm_->GetHits(TvxTier::Mapped, TvxListKind::Recently);
  for (int round = 0; round < 3; ++round)
    for (uint32_t b = 1; b <= 10; ++b) EXPECT_EQ(Peek(f, nullptr, b), 0);
  EXPECT_EQ(bm_->GetMisses(TvxListKind::Recently), misses);
  EXPECT_EQ(bm_->GetHits(TvxTier::Mapped, TvxListKind::Recently), hits + 30) << "every hit counted once, folded on reading";
  EXPECT_EQ(bm_->bmFindBlock(f, 1)->GetHits(TvxTier::Mapped), 3u);
  vxos::TStringList values;
  bm_->GetStatsValues(values);
  EXPECT_EQ(values.Get(5), std::to_string(hits + 30));
  // Blocks 11..100 were used longer ago than 1..10, whose hits were not
  // folded yet: the first eviction pass of a scan takes the oldest of them.
  for (uint32_t b = 101; b <= 260; ++b) Peek(f, nullptr, b);
  for (uint32_t b = 1; b <= 10; ++b) EXPECT_NE(bm_->bmFindBlock(f, b), nullptr) << b;
  for (uint32_t b = 11; b <= 20; ++b) EXPECT_EQ(bm_->bmFindBlock(f, b), nullptr) << b;
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

// ---- the race ------------------------------------------------------------------------------

// Readers on four threads get blocks of a file larger than the budget
// (hits without the padlock, misses, eviction) and hold a few, handing some
// handles to other threads to release. A writer commits new fills and
// writes them back; a snapshot reader checks that its view stays put; a
// trimmer changes the budget. Every image read must be whole, of its block,
// with a fill between the last one committed before the get and the last
// one begun after it, and unchanged while held.
TEST_F(BufferManagerHitTest, RandomisedHitsRaceEvictionSnapshotsAndWriteBack) {
  constexpr uint32_t kBlocks = 300, kHot = 40;
  TvxBaseFile* f = OpenTable("/db/race.dat", kBlocks);
  bm_->bmSetTempStoreSize(1024);
  bm_->bmSetMaxRAM(1);
  std::vector<std::atomic<int>> committed(kBlocks), begun(kBlocks);
  for (uint32_t b = 0; b < kBlocks; ++b) committed[b] = begun[b] = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, readersDone{0};
  std::mutex handoffLock;
  std::vector<TvxReleaseHandle> handoff;
  std::vector<std::thread> threads;
  auto fail = [&](const char* what, uint32_t b, int got) {
    if (wrong++ < 10) ADD_FAILURE() << what << ": block " << b << " read " << got;
  };
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(100u + static_cast<uint32_t>(t));
      struct THeld {
        const uint8_t* image = nullptr;
        uint32_t block = 0;
        int fill = 0;
        TvxReleaseHandle release;
      } held[3];
      for (int i = 0; i < 6000; ++i) {
        const uint32_t b = 1 + static_cast<uint32_t>(rng() % (rng() % 8 == 0 ? kBlocks - 1 : kHot));
        THeld& h = held[i % 3];
        if (h.release) {
          if (WholeFill(h.image, h.block) != h.fill) fail("changed while held", h.block, WholeFill(h.image, h.block));
          if (i % 2) {
            std::lock_guard<std::mutex> g(handoffLock);
            handoff.push_back(std::move(h.release));
          } else {
            h.release.Release();
          }
        }
        const int low = committed[b].load();
        h.image = bm_->bmGetBlock(f, nullptr, false, b, h.release);
        h.block = b;
        h.fill = WholeFill(h.image, b);
        const int high = begun[b].load();
        if (h.fill < 0 || h.fill < (low & 0xFF) || h.fill > (high & 0xFF)) fail("out of the model", b, h.fill);
        std::vector<TvxReleaseHandle> others;
        {
          std::lock_guard<std::mutex> g(handoffLock);
          others.swap(handoff);
        }
      }
      ++readersDone;
    });
  // The writer: fills rise 1, 2, ... per block (up to 255), committed and written back.
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    while (readersDone.load() < 4) {
      const uint32_t b = 1 + static_cast<uint32_t>(rng() % kHot);
      const int fill = committed[b].load() + 1;
      if (fill > 255) continue;
      begun[b] = fill;
      CommitFill(f, b, static_cast<uint8_t>(fill));
      committed[b] = fill;
      std::this_thread::yield();
    }
    stop = true;
  });
  // The snapshot reader: its view of a block never changes within one transaction.
  threads.emplace_back([&] {
    std::mt19937 rng(11);
    while (!stop.load()) {
      TTestTransaction snap(bm_.get(), true);
      std::vector<int> seen(kHot + 1, -2);
      for (int i = 0; i < 200; ++i) {
        const uint32_t b = 1 + static_cast<uint32_t>(rng() % kHot);
        const int fill = Peek(f, &snap, b);
        if (fill < 0 || (seen[b] != -2 && seen[b] != fill)) fail("snapshot moved", b, fill);
        seen[b] = fill;
      }
    }
  });
  // The trimmer.
  threads.emplace_back([&] { SwingBudgetAndTrim(*bm_, stop); });
  for (std::thread& t : threads) t.join();
  handoff.clear();
  EXPECT_EQ(wrong.load(), 0);
  for (uint32_t b = 1; b < kBlocks; ++b) {
    if (TvxReadOnlyBlock* ro = bm_->bmFindBlock(f, b)) {
      EXPECT_EQ(ro->GetPinCount(), 0) << b;
    }
    const int fill = Peek(f, nullptr, b);
    EXPECT_EQ(fill, committed[b].load()) << b;
  }
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
  // Nothing left pinned: without a budget every block but the header goes.
  bm_->bmSetMaxRAM(0);
  bm_->bmTrimCache(true);
  for (uint32_t b = 1; b < kBlocks; ++b) EXPECT_EQ(bm_->bmFindBlock(f, b), nullptr) << b;
  EXPECT_EQ(bm_->GetRetiredCount(), 0);
}

// A file parked and taken back unchanged serves the blocks its last use
// before the park touched through hits at once (the park's check keeps the
// list it walked and the revival puts it back); blocks only an earlier use
// touched, blocks evicted while parked and every block of a file changed on
// disk meanwhile take the padlocked path first, and read what the file holds.
TEST_F(BufferManagerHitTest, ARevivedFileHitsTheBlocksItsLastUseTouched) {
  const std::string name = "/db/revive.dat";
  fs_.PutFile(name, FileImage(20));
  std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, bm_.get()));
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  {
    TvxReleaseHandle r;
    bm_->bmGetHeaderBlock(f.get(), nullptr, false, {}, r);
  }
  // Reads `blocks` once each: how many were hits.
  auto read = [&](std::initializer_list<uint32_t> blocks) {
    int hits = 0;
    for (uint32_t b : blocks) {
      TvxReleaseHandle r;
      EXPECT_EQ(WholeFill(bm_->bmGetBlock(f.get(), nullptr, false, b, r), b), 0) << "block " << b;
      hits += r.Hit ? 1 : 0;
    }
    return hits;
  };
  // Parks the file and takes it back: whether the revival kept its blocks
  // (a parked file left with its header alone is freed, P3: opened anew).
  auto cycle = [&](const std::function<void()>& whileParked) {
    bm_->bmParkFile(std::move(f));
    EXPECT_EQ(bm_->GetParkedFileCount(), 1);
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
    if (whileParked) whileParked();
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
    f = bm_->bmUnparkFile(name);
    const bool parked = f != nullptr;
    if (!parked) f.reset(vxCreateTableFile(name, true, bm_.get()));
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    const bool kept = parked && bm_->bmReviveFile(f.get());
    if (!kept) {
      TvxReleaseHandle r;
      bm_->bmGetHeaderBlock(f.get(), nullptr, false, {}, r);
    }
    EXPECT_NO_THROW(bm_->bmCheckInvariants());
    return kept;
  };

  read({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(cycle(nullptr));
  EXPECT_EQ(read({2, 3, 4}), 3) << "used before the park: hits at once";
  ASSERT_TRUE(cycle(nullptr));
  EXPECT_EQ(read({2, 3}), 2);
  EXPECT_EQ(read({5, 6}), 2) << "used two parks ago only: hits too, noted under the padlock";
  EXPECT_EQ(read({5, 6}), 2);

  // Evicted while parked (another file's reads fill a small cache): read
  // again from the file, then hit.
  cycle([&] {
    bm_->bmSetTempStoreSize(0);
    bm_->bmSetMaxRAM(1);
    TvxBaseFile* filler = OpenTable("/db/filler.dat", 600);
    for (uint32_t b = 1; b < 600; ++b) Peek(filler, nullptr, b);
    bm_->bmTrimCache(true);
  });
  const uint64_t before = bm_->GetBlocksRead();
  read({2, 3, 5, 6});
  EXPECT_GT(bm_->GetBlocksRead(), before) << "the evicted blocks were read again";
  EXPECT_EQ(read({2, 3, 5, 6}), 4);

  // Changed on disk while parked: nothing cached serves, the new contents are read.
  read({7, 8});
  EXPECT_EQ(read({7, 8}), 2);
  std::vector<uint8_t> changed = FileImage(24);
  FillBlock(changed.data() + 7 * kBlock, 7, 9);
  EXPECT_FALSE(cycle([&] { fs_.PutFile(name, changed); }));
  TvxReleaseHandle r7;
  EXPECT_EQ(WholeFill(bm_->bmGetBlock(f.get(), nullptr, false, 7, r7), 7), 9);
  EXPECT_FALSE(r7.Hit);
  r7.Release();
  EXPECT_EQ(read({8}), 0);
  EXPECT_NO_THROW(bm_->bmCheckInvariants());

  // A block of an earlier epoch whose hit pin is still out at the next
  // park: the note put it on the list that park's check walks, so the
  // park is refused and keeps the file whole for the pin.
  ASSERT_TRUE(cycle(nullptr));
  ASSERT_TRUE(cycle(nullptr));  // 8 was last used two parks ago
  TvxReleaseHandle held;
  const uint8_t* image = bm_->bmGetBlock(f.get(), nullptr, false, 8, held);
  EXPECT_TRUE(held.Hit);
  bm_->bmParkFile(std::move(f));
  EXPECT_EQ(bm_->GetParkedFileCount(), 0) << "a pin noted by a hit refuses the park";
  EXPECT_EQ(bm_->GetPinnedFileCount(), 1) << "the file is kept whole for its pin";
  EXPECT_EQ(WholeFill(image, 8), 0) << "the held image stays as it was";
  held.Release();
  bm_->bmDropParkedFiles(name);
  EXPECT_EQ(bm_->GetPinnedFileCount(), 0);
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

// Hits and misses on several threads while another thread closes the file,
// parks it and takes it back, round after round, with an eviction thread
// beside them. Every other round the readers give back all their pins
// first; in the others pins stay out through the park and are given back
// after it, on the readers' threads while the park checks and on the
// parking thread once it is done. No image is ever freed or changed under
// its holder (run under AddressSanitizer and ThreadSanitizer as well), a
// park with a pin out is refused and keeps the file whole, and a park
// with none takes the file, which comes back as it was.
TEST_F(BufferManagerHitTest, HitsRaceParksRevivalsAndLateReleases) {
  constexpr uint32_t kBlocks = 300;
  constexpr int kReaders = 3, kRounds = 120;
  const std::string name = "/db/parkrace.dat";
  fs_.PutFile(name, FileImage(kBlocks));
  auto open = [&] {
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, bm_.get()));
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle r;
    bm_->bmGetHeaderBlock(f.get(), nullptr, false, {}, r);
    return f;
  };
  bm_->bmSetTempStoreSize(1024);
  bm_->bmSetMaxRAM(1);
  std::unique_ptr<TvxBaseFile> owned = open();
  std::shared_mutex gate;  // shared by each get, exclusive while the file is parked and taken back
  TvxBaseFile* current = owned.get();
  std::atomic<bool> stop{false};
  std::atomic<int> drainRound{0};  // odd: the readers give back every pin and wait
  std::atomic<int> drained{0}, wrong{0};
  struct TLate {
    const uint8_t* Image;
    uint32_t Block;
    TvxReleaseHandle Release;
  };
  std::mutex handoffLock;
  std::vector<TLate> handoff;  // given back by the parking thread, after its next park
  auto fail = [&](const char* what, uint32_t b, int got) {
    if (wrong++ < 10) ADD_FAILURE() << what << ": block " << b << " read " << got;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(500u + static_cast<uint32_t>(t));
      struct THeld {
        const uint8_t* image = nullptr;
        uint32_t block = 0;
        TvxReleaseHandle release;
      } held[3];
      int acked = 0;
      for (uint32_t i = 0; !stop.load(); ++i) {
        const int round = drainRound.load();
        if (round % 2) {
          if (acked != round) {
            for (THeld& h : held) h.release.Release();
            acked = round;
            ++drained;
          }
          std::this_thread::yield();
          continue;
        }
        THeld& h = held[i % 3];
        if (h.release) {
          if (WholeFill(h.image, h.block) != 0) fail("changed while held", h.block, WholeFill(h.image, h.block));
          if (rng() % 4 == 0) {
            std::lock_guard<std::mutex> g(handoffLock);
            handoff.push_back({h.image, h.block, std::move(h.release)});
          } else {
            h.release.Release();
          }
        }
        const uint32_t b = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? kBlocks - 1 : 40));
        {
          std::shared_lock<std::shared_mutex> g(gate);
          h.image = bm_->bmGetBlock(current, nullptr, false, b, h.release);
        }
        h.block = b;
        if (WholeFill(h.image, b) != 0) fail("read wrong", b, WholeFill(h.image, b));
      }
      for (THeld& h : held) h.release.Release();
    });
  threads.emplace_back([&] {
    while (!stop.load()) {
      bm_->bmTrimCache(false);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int parks = 0, refusals = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool quiet = round % 2 == 1;
    if (quiet) {
      drainRound.fetch_add(1);
      while (drained.load() < kReaders) std::this_thread::yield();
    }
    std::vector<TLate> late;
    {
      std::unique_lock<std::shared_mutex> g(gate);
      {
        std::lock_guard<std::mutex> h(handoffLock);
        late.swap(handoff);
      }
      if (quiet) {
        late.clear();
        Peek(owned.get(), nullptr, 1 + static_cast<uint32_t>(round % 40));  // more than block 0 cached (P3)
      }
      bm_->bmParkFile(std::move(owned));
      const bool parked = bm_->GetParkedFileCount() == 1;
      if (quiet) {
        EXPECT_TRUE(parked) << "round " << round;
      }
      if (!late.empty()) {
        EXPECT_FALSE(parked) << "round " << round;
        EXPECT_GE(bm_->GetPinnedFileCount(), 1) << "round " << round;
      }
      if (parked) {
        ++parks;
        owned = bm_->bmUnparkFile(name);
        ASSERT_NE(owned, nullptr);
        owned->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
        EXPECT_TRUE(bm_->bmReviveFile(owned.get())) << "round " << round;
      } else {
        ++refusals;
        owned = open();
      }
      current = owned.get();
    }
    // Given back after the park: a refused file is still whole.
    for (const TLate& l : late)
      if (WholeFill(l.Image, l.Block) != 0) fail("changed after the park", l.Block, WholeFill(l.Image, l.Block));
    late.clear();
    if (quiet) {
      drained = 0;
      drainRound.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  handoff.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(parks, kRounds / 2);
  EXPECT_GT(refusals, 0);
  bm_->bmParkFile(std::move(owned));
  bm_->bmDropParkedFiles({});
  EXPECT_EQ(bm_->GetPinnedFileCount(), 0) << "every pin is back";
  EXPECT_NO_THROW(bm_->bmCheckInvariants());
}

}  // namespace
