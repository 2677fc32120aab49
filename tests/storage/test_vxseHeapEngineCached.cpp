// The heap engine and its map: a randomised run against a model with the
// map checked against its blocks after every step, the tracking rule,
// releases, refusals, partial inserts and replaces, the map block layout,
// reload after the writer's transaction ends, reopen, damaged map blocks.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "subengine_test_util.h"
#include "vxseHeapEngineCached.h"
#include "vxsrBytes.h"

using namespace vxtest;
using vxsr::GetU16;

namespace {

// Keeps the heap's first map block in a 4-byte header section.
class TTestHeaderHandler : public TvxHeapHeaderHandler {
 public:
  explicit TTestHeaderHandler(int32_t section, std::vector<uint32_t>* added, std::vector<uint32_t>* removed)
      : section_(section), added_(added), removed_(removed) {}
  void DataBlockAdded(TvxBaseTransaction*, TvxBaseFileHeaderAccess&, uint32_t b) override { added_->push_back(b); }
  void DataBlockRemoved(TvxBaseTransaction*, TvxBaseFileHeaderAccess&, uint32_t b) override {
    removed_->push_back(b);
  }
  uint32_t GetFirstMapBlock(TvxBaseFileHeaderAccess& h) override { return GetU32(h.GetHeader() + section_); }
  void SetFirstMapBlock(TvxBaseFileHeaderAccess& h, uint32_t b) override {
    if (!h.GetForWrite()) throw EvxServerException::CreateCodeMsg(1, "header not writable");
    PutU32(h.GetHeader() + section_, b);
  }

 private:
  int32_t section_;
  std::vector<uint32_t>* added_;
  std::vector<uint32_t>* removed_;
};

using TModel = std::map<uint64_t, std::string>;

class HeapEngineTest : public SubEngineFixture {
 protected:
  const std::string f_ = "/db/h.dat";
  TvxDataDictionary d_;
  TvxBaseHeapDescriptor* hd_ = nullptr;
  std::unique_ptr<TvxCachedHeapEngine> heap_;
  int32_t section_ = 0;
  std::vector<uint32_t> added_, removed_;

  void SetUp() override {
    SubEngineFixture::SetUp();
    d_.RemoveRecordDescriptor();
    auto* r = static_cast<TvxHeapRecordDescriptor*>(
        d_.AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
    hd_ = r->GetHeapDescriptor() ? r->GetHeapDescriptor() : r->AddHeapDescriptor();
    if (!hd_->GetBlockHeapDescriptor()) hd_->AddBlockHeapDescriptor();
    NewTable(f_, [&](TvxBaseTransaction* x) {
      auto h = Access(f_).baOpenHeader(x, true);
      section_ = h->FindOrAddSection("HeapTest", 4, false, true);
      PutU32(h->GetHeader() + section_, 0);
    });
    OpenHeap();
  }
  void OpenHeap() {
    heap_.reset(static_cast<TvxCachedHeapEngine*>(
        TvxBaseHeapEngine::FromDescriptor(hd_, &Access(f_), new TTestHeaderHandler(section_, &added_, &removed_))));
  }
  void TearDown() override {
    heap_.reset();
    SubEngineFixture::TearDown();
  }
  uint64_t Insert(TvxBaseTransaction* t, const std::string& s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint16_t n = static_cast<uint16_t>(s.size());
    return heap_->HeapInsert(t, &p, 0, &n);
  }
  std::string Get(TvxBaseTransaction* t, uint64_t ref) {
    TvxReleaseHandle r;
    uint8_t* image;
    uint16_t len;
    const uint8_t* data = heap_->HeapGet(t, false, r, image, len, static_cast<int32_t>(ref), static_cast<uint32_t>(ref >> 32));
    std::string s(reinterpret_cast<const char*>(data), len);
    r.Release();
    return s;
  }
  void Free(TvxBaseTransaction* t, uint64_t ref) {
    TvxReleaseHandle r;
    uint8_t* image;
    uint16_t len;
    heap_->HeapGet(t, true, r, image, len, static_cast<int32_t>(ref), static_cast<uint32_t>(ref >> 32));
    heap_->GetBlockHeap()->FreeSegment(image, static_cast<int32_t>(ref));
    r.Release();
  }
  // M1, M2: the cached map equals the map read from the blocks; entries are
  // unique, tracked blocks have >= 40 free bytes and live segments.
  void CheckMap(TvxBaseTransaction* t) {
    const auto cached = heap_->GetMap(t);
    std::vector<uint32_t> a, r;
    std::unique_ptr<TvxCachedHeapEngine> fresh(static_cast<TvxCachedHeapEngine*>(
        TvxBaseHeapEngine::FromDescriptor(hd_, &Access(f_), new TTestHeaderHandler(section_, &a, &r))));
    const auto& read = fresh->GetMap(t);
    ASSERT_EQ(cached.size(), read.size());
    std::set<uint32_t> seen;
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(cached[i].Block, read[i].Block);
      ASSERT_EQ(cached[i].Entries.size(), read[i].Entries.size());
      for (size_t k = 0; k < read[i].Entries.size(); ++k) {
        EXPECT_EQ(cached[i].Entries[k].Block, read[i].Entries[k].Block);
        EXPECT_EQ(cached[i].Entries[k].Free, read[i].Entries[k].Free);
        EXPECT_GE(read[i].Entries[k].Free, 40);
        EXPECT_TRUE(seen.insert(read[i].Entries[k].Block).second);
        TvxReleaseHandle r;
        uint8_t* img = heap_->GetDataBlock(t, read[i].Entries[k].Block, r, false);
        int32_t seg = 0;
        uint16_t len;
        EXPECT_NE(heap_->GetBlockHeap()->NextSegment(img, seg, len), nullptr) << "tracked block without segments";
        r.Release();
      }
    }
    if (!read.empty()) {
      EXPECT_FALSE(read.back().Entries.empty()) << "trailing empty map block";
    }
  }
};

TEST_F(HeapEngineTest, RandomisedRunMatchesAModelAndTheMapItsBlocks) {
  std::mt19937 rng(186);
  TModel m;
  auto tx = std::make_unique<TTxn>(bm_.get());  // ends before the reopen
  TTxn& t = *tx;
  t.FlushNow = true;
  for (int step = 0; step < 1200; ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(rng() % 100);
    if (op < 50 || m.empty()) {
      const size_t len = 1 + rng() % (rng() % 4 == 0 ? 3000 : 200);
      const std::string s = Pattern(len, static_cast<uint8_t>(step));
      const uint64_t ref = Insert(&t, s);
      ASSERT_NE(ref, 0u);
      ASSERT_EQ(m.count(ref), 0u);
      m[ref] = s;
    } else if (op < 75) {
      auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      Free(&t, it->first);
      m.erase(it);
    } else {
      auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      const std::string s = Pattern(1 + rng() % 2500, static_cast<uint8_t>(step + 1));
      const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
      const uint32_t n = static_cast<uint32_t>(s.size());
      TvxReleaseHandle r;
      uint8_t* image;
      uint16_t len;
      heap_->HeapGet(&t, true, r, image, len, static_cast<int32_t>(it->first), static_cast<uint32_t>(it->first >> 32));
      int32_t size = 0;
      const uint64_t ref =
          heap_->HeapReplacePartial(&t, image, true, 1, 0, size, static_cast<int32_t>(n), 0, &n, &p,
                                    static_cast<int32_t>(it->first));
      r.Release();
      ASSERT_EQ(size, static_cast<int32_t>(n));
      m.erase(it);
      ASSERT_EQ(m.count(ref), 0u);
      m[ref] = s;
    }
    if (step % 10 == 0 || step > 1150) {
      CheckMap(&t);
      for (auto& [ref, s] : m) ASSERT_EQ(Get(&t, ref), s);
    }
    ASSERT_NO_THROW(bm_->bmCheckInvariants()) << "step " << step;
  }
  t.Commit();
  heap_->TransactionEnded(&t);
  tx.reset();
  heap_.reset();
  Reopen(f_);
  OpenHeap();
  TTxn r(bm_.get());
  for (auto& [ref, s] : m) ASSERT_EQ(Get(&r, ref), s);
  CheckMap(&r);
  r.Rollback();
}

TEST_F(HeapEngineTest, TrackingReleasesRefusalsAndTheMapLayout) {
  TTxn t(bm_.get());
  const int32_t maxFree = heap_->GetBlockHeap()->GetMaxFreeSpace();
  // Too large for an empty block: 0, nothing allocated.
  EXPECT_EQ(Insert(&t, std::string(static_cast<size_t>(maxFree) + 1, 'x')), 0u);
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(Insert(&t, ""), 0u);
  // A full block is not tracked; a small item goes to a tracked block.
  const uint64_t full = Insert(&t, std::string(static_cast<size_t>(maxFree), 'a'));
  ASSERT_NE(full, 0u);
  const uint64_t small = Insert(&t, std::string(100, 'b'));
  EXPECT_NE(full >> 32, small >> 32);
  auto map = heap_->GetMap(&t);
  ASSERT_EQ(map.size(), 1u);
  ASSERT_EQ(map[0].Entries.size(), 1u);
  EXPECT_EQ(map[0].Entries[0].Block, small >> 32);
  // The map block as stored in the transaction's image.
  {
    TvxReleaseHandle r;
    const uint8_t* img = Access(f_).baGetBlock(&t, map[0].Block, r, false, static_cast<int32_t>(heap_->GetOwnerID()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img), 4), "VXHM");
    EXPECT_EQ(GetU32(img + 16), 0u);
    EXPECT_EQ(GetU16(img + 20), 1);
    EXPECT_EQ(GetU32(img + 22), small >> 32);
    EXPECT_EQ(GetU16(img + 26), map[0].Entries[0].Free);
    for (int i = 28; i < 4092; ++i) ASSERT_EQ(img[i], 0) << i;
    r.Release();
  }
  EXPECT_EQ(heap_->GetMaxEntries(), (4092 - 22) / 6);
  // Freeing the full block's only item releases the block; freeing the
  // small one releases the other block and the map block goes too.
  Free(&t, full);
  EXPECT_EQ(removed_, (std::vector<uint32_t>{static_cast<uint32_t>(full >> 32)}));
  Free(&t, small);
  EXPECT_EQ(removed_.size(), 2u);
  EXPECT_TRUE(heap_->GetMap(&t).empty());
  {
    auto h = Access(f_).baOpenHeader(&t, false);
    EXPECT_EQ(GetU32(h->GetHeader() + section_), 0u);
  }
  // A block that drops below 40 free bytes leaves the map and comes back.
  const uint64_t a = Insert(&t, std::string(static_cast<size_t>(maxFree) - 200, 'c'));
  const uint64_t b = Insert(&t, std::string(180, 'd'));
  EXPECT_EQ(a >> 32, b >> 32);
  EXPECT_TRUE(heap_->GetMap(&t).empty());
  Free(&t, b);
  ASSERT_EQ(heap_->GetMap(&t).size(), 1u);
  EXPECT_EQ(heap_->GetMap(&t)[0].Entries[0].Block, a >> 32);
  CheckMap(&t);
  // The cached map is dropped only when the last writer's transaction ends.
  TTxn other(bm_.get());
  heap_->TransactionEnded(&other);
  EXPECT_TRUE(heap_->GetLoaded());
  heap_->TransactionEnded(&t);
  EXPECT_FALSE(heap_->GetLoaded());
  other.Rollback();
  t.Rollback();
}

// M5: a nested level that added a data block and changed free bytes is
// rolled back without TransactionEnded; the cached map follows the blocks
// (before, it still named the dropped block and the next insert went there).
TEST_F(HeapEngineTest, TheCachedMapFollowsTheRollbackOfANestedLevel) {
  TTxn t(bm_.get());
  const int32_t maxFree = heap_->GetBlockHeap()->GetMaxFreeSpace();
  const uint64_t a = Insert(&t, std::string(100, 'a'));
  CheckMap(&t);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    t.StartLevel();
    const uint64_t b = Insert(&t, std::string(static_cast<size_t>(maxFree) - 600, 'b'));
    const uint64_t c = Insert(&t, std::string(1500, 'c'));
    EXPECT_EQ(b >> 32, a >> 32);
    EXPECT_NE(c >> 32, a >> 32);  // a data block made on the nested level
    ASSERT_EQ(heap_->GetMap(&t).size(), 1u);
    EXPECT_EQ(heap_->GetMap(&t)[0].Entries.size(), 2u);
    t.Rollback();
    CheckMap(&t);
    ASSERT_EQ(heap_->GetMap(&t).size(), 1u);
    ASSERT_EQ(heap_->GetMap(&t)[0].Entries.size(), 1u);
    EXPECT_EQ(heap_->GetMap(&t)[0].Entries[0].Block, a >> 32);
    // The next insert goes to a block that exists.
    const uint64_t d = Insert(&t, std::string(1000, 'd'));
    EXPECT_EQ(d >> 32, a >> 32);
    EXPECT_EQ(Get(&t, d), std::string(1000, 'd'));
    Free(&t, d);
    CheckMap(&t);
  }
  // A committed nested level keeps what it changed.
  t.StartLevel();
  const uint64_t e = Insert(&t, std::string(2000, 'e'));
  t.Commit();
  CheckMap(&t);
  EXPECT_EQ(Get(&t, e), std::string(2000, 'e'));
  EXPECT_EQ(Get(&t, a), std::string(100, 'a'));
  t.Rollback();
}

TEST_F(HeapEngineTest, PartialInsertsSumInThirtyTwoBitsAndStayInsideTheBlock) {
  TTxn t(bm_.get());
  const int32_t maxFree = heap_->GetBlockHeap()->GetMaxFreeSpace();
  const std::string x(40000, 'x'), y(30000, 'y');
  const uint8_t* parts[] = {reinterpret_cast<const uint8_t*>(x.data()), reinterpret_cast<const uint8_t*>(y.data())};
  const uint32_t lengths[] = {40000, 30000};  // 70000: a 16-bit sum would wrap to 4464
  int32_t size = 0;
  const uint64_t ref = heap_->HeapInsertPartial(&t, parts, false, 16, 0, size, 0, 1, lengths);
  ASSERT_NE(ref, 0u);
  EXPECT_EQ(size, maxFree / 16 * 16);
  EXPECT_EQ(Get(&t, ref), x.substr(0, static_cast<size_t>(size)));
  // Minimum above what any block holds: nothing.
  EXPECT_EQ(heap_->HeapInsertPartial(&t, parts, true, 1, 0, size, maxFree + 1, 1, lengths), 0u);
  // Replace with a null part keeps the old bytes at that offset.
  const std::string z(10, 'z');
  const uint8_t* rp[] = {reinterpret_cast<const uint8_t*>(z.data()), nullptr};
  const uint32_t rl[] = {10, 90};
  TvxReleaseHandle r;
  uint8_t* image;
  uint16_t len;
  heap_->HeapGet(&t, true, r, image, len, static_cast<int32_t>(ref), static_cast<uint32_t>(ref >> 32));
  const uint64_t ref2 = heap_->HeapReplacePartial(&t, image, true, 1, 0, size, 0, 1, rl, rp, static_cast<int32_t>(ref));
  r.Release();
  EXPECT_EQ(size, 100);
  EXPECT_EQ(Get(&t, ref2), z + std::string(90, 'x'));
  t.Rollback();
}

TEST_F(HeapEngineTest, DamagedMapBlocksRaise15416) {
  uint32_t mapBlock = 0;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    Insert(&t, std::string(100, 'a'));
    mapBlock = heap_->GetMap(&t)[0].Block;
    t.Commit();
    heap_->TransactionEnded(&t);
  }
  heap_.reset();
  CloseAll();
  const std::vector<uint8_t> good = fs_.Contents(f_);
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    int32_t code;
  } cases[] = {
      {"signature", 0, {'V', 'X', 'H', 'X'}, 15416},
      {"entry count above M", 20, {0xFF, 0xFF}, 15416},
      {"chain loops", 16, {static_cast<uint8_t>(mapBlock), static_cast<uint8_t>(mapBlock >> 8), 0, 0}, 15416},
      {"next outside the file", 16, {0xFF, 0xFF, 0xFF, 0}, 15409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.PutFile(f_, good);
    Patch(f_, static_cast<size_t>(mapBlock) * 4096 + c.offset, c.bytes);
    NewManager();
    Open(f_);
    OpenHeap();
    TTxn t(bm_.get());
    const TRaised r = Raised([&] { Insert(&t, std::string(10, 'q')); });
    EXPECT_EQ(r.Code, c.code) << r.Raw;
    t.Rollback();
    heap_.reset();
    CloseAll();
  }
}

}  // namespace
