// Tests of vxsrBufferManager, vxsrTransactions, vxseHeaderAccess (randomised).
//
// Randomised runs of the buffer manager with its transactions and the
// "VX!2" header access: readers with and without pins, a writer with nested
// levels, journalled and plain commits, rollbacks, allocation and freeing,
// a snapshot transaction, trims and budget changes on a small cache, on a
// file on disk (in half of the runs with new blocks written early) and an
// in-memory one. After every step the buffer manager's
// invariants are checked (bmCheckInvariants), and the free-block map of both
// files as the writer and as a reader see it (CheckFreeBlockMap, F1-F3).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "transaction_test_util.h"
#include "vxseHeaderAccess.h"
#include "vxsrFileHandling.h"

using namespace vxtest;

namespace {

class RandomisedStorageTest : public TransactionFixture {
 protected:
  void CheckFreeBlockMap(const std::string& name, TvxBaseTransaction* t) {
    auto header = Access(name).baOpenHeader(t, false);
    auto* vx2 = dynamic_cast<Tvx2xFileHeaderAccess*>(header.get());
    ASSERT_NE(vx2, nullptr);
    vx2->CheckFreeBlockMap(t);
  }
};

TEST_F(RandomisedStorageTest, EveryStepKeepsTheInvariants) {
  TManualClock clock;
  fs_.AddDirectory("/tmp");
  const std::string disk = "/db/r1.dat", mem = "/mem/r2.dat";
  const std::vector<std::string> names = {disk, mem};
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    CloseAll();
    if (fs_.Exists(disk)) vxDeleteFile(disk);
    NewManager();
    if (seed % 2 == 0) bm_->bmSetTempStoreSize(1024);
    if (seed % 4 >= 2) bm_->bmSetEarlyWriteBytes(2 * 4096);  // 15: new blocks of the file on disk go out early
    Create(disk, 40);
    Create(mem, 20, vxFileInMemory);
    std::map<std::string, std::set<uint32_t>> live;  // committed data blocks
    for (uint32_t b = 1; b <= 40; ++b) live[disk].insert(b);
    for (uint32_t b = 1; b <= 20; ++b) live[mem].insert(b);
    std::map<std::string, std::set<uint32_t>> writerLive;  // as the writer sees them
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto any = [&](const std::set<uint32_t>& s) {
      auto it = s.begin();
      std::advance(it, pick(static_cast<uint32_t>(s.size())));
      return *it;
    };
    std::unique_ptr<TTxn> w, snap;
    std::vector<TvxReleaseHandle> pins;
    bm_->bmSetMaxRAM(1);
    for (int step = 0; step < 2000; ++step) {
      SCOPED_TRACE(step);
      const std::string& name = names[pick(2)];
      const uint32_t op = pick(14);
      if (!w && op <= 5) {
        w = std::make_unique<TTxn>(bm_.get());
        writerLive = live;
      }
      switch (op) {
        case 0:
        case 1:  // the writer changes a block
          Poke(name, w.get(), any(writerLive[name]), static_cast<uint8_t>(pick(250) + 1));
          break;
        case 2:  // a nested level
          if (w->GetCurrentLevel()->tlGetDepth() < 3) w->StartLevel();
          break;
        case 3:  // allocate or free (outermost level only)
          if (w->btIsNested()) break;
          if (pick(2) == 0 || writerLive[name].size() < 5) {
            writerLive[name].insert(Allocate(name, w.get(), static_cast<uint8_t>(pick(250) + 1)));
          } else {
            const uint32_t b = any(writerLive[name]);
            Free(name, w.get(), b);
            writerLive[name].erase(b);
          }
          break;
        case 4:  // commit the current level
          if (!w->btIsNested()) {
            w->FlushNow = pick(2) == 0;
            if (pick(2) == 0)
              w->SetJournal(vx1xRollbackJournalEngineClass().Create("/db/" + std::to_string(w->GetSequence()) + ".v$2"));
            w->Commit();
            live = writerLive;
            w.reset();
          } else {
            w->Commit();
          }
          break;
        case 5:  // roll back the current level
          if (!w->btIsNested()) {
            w->Rollback();
            w.reset();
          } else {
            w->Rollback();
          }
          break;
        case 6:
        case 7:  // a reader without transaction
          Peek(name, nullptr, any(live[name]));
          break;
        case 8: {  // a reader keeps a block pinned, or lets one go
          if (pins.size() < 3 && pick(2) == 0) {
            TvxReleaseHandle r;
            Access(name).baGetBlock(nullptr, any(live[name]), r, false, 0);
            pins.push_back(std::move(r));
          } else if (!pins.empty()) {
            pins.back().Release();
            pins.pop_back();
          }
          break;
        }
        case 9:  // the snapshot transaction
          if (!snap) {
            snap = std::make_unique<TTxn>(bm_.get(), true);
          } else if (pick(4) == 0) {
            snap.reset();
          } else {
            Peek(name, snap.get(), any(live[name]));
          }
          break;
        case 10:
          bm_->bmTrimCache(pick(2) == 0);
          break;
        case 11:
          bm_->bmSetMaxRAM(static_cast<int32_t>(pick(3)));
          break;
        default:  // a reader inside a transaction
          if (w && pick(2) == 0)
            Peek(name, w.get(), any(writerLive[name]));
          else
            Peek(name, nullptr, any(live[name]));
          break;
      }
      ASSERT_NO_THROW(bm_->bmCheckInvariants());
      for (const std::string& n : names) {
        ASSERT_NO_THROW(CheckFreeBlockMap(n, nullptr)) << n;
        if (w) {
          ASSERT_NO_THROW(CheckFreeBlockMap(n, w.get())) << n;
        }
      }
    }
    for (TvxReleaseHandle& r : pins) r.Release();
    pins.clear();
    if (w) w->Rollback();
    w.reset();
    snap.reset();
    bm_->bmTrimCache(false);
    ASSERT_NO_THROW(bm_->bmCheckInvariants());
    EXPECT_EQ(bm_->GetRetiredCount(), 0) << "every retired image went with its last pin";
  }
}

}  // namespace
