// The static record engine: the geometry, the block layout byte for byte,
// the edge cases of references, a randomised run in nested transactions
// against a model with a structure check after every step, nested inserts
// as patches rolled back to the exact bytes, reopen, 200k
// records, positions with and without a filter, power loss at every sync
// point of a multi-transaction workload, and damaged blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "subengine_test_util.h"
#include "vxsdFilterEngineBase.h"
#include "vxseRecordEngineStatic.h"
#include "vxsrBytes.h"
#include "vxsrFileHandling.h"

using namespace vxtest;
using vxsr::GetU16;
using vxsr::PutU16;

namespace {

// A filter over the record's first byte.
class TByteFilter : public TvxBaseFilterEngine {
 public:
  explicit TByteFilter(std::function<bool(uint8_t)> pass) : TvxBaseFilterEngine(nullptr, nullptr), pass_(pass) {
    SetActive(true);
  }
  TvxBaseFilterDescriptor* GetDescriptor() override { return nullptr; }
  bool MatchRecord(const void* record) override { return pass_(*static_cast<const uint8_t*>(record)); }

 private:
  std::function<bool(uint8_t)> pass_;
};

using TModel = std::map<uint64_t, std::string>;

class StaticRecordTest : public SubEngineFixture {
 protected:
  const std::string f_ = "/db/r.dat";
  TvxDataDictionary d_;
  std::unique_ptr<TvxBaseRecordEngine> engine_;
  uint16_t R_ = 0;

  // A table whose records are `bytes` long (one byte-array field: length
  // word and bytes, and the null byte).
  void NewRecords(int32_t bytes, uint8_t code = 0) {
    d_.GetFieldsDescriptor()->AddField("B", "", vxtByteArray, bytes - 5, 0, false);
    R_ = static_cast<uint16_t>(d_.GetFieldsDescriptor()->GetRecordLength());
    ASSERT_EQ(R_, bytes);
    NewTable(f_, [&](TvxBaseTransaction* x) {
      std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&d_, x, Accesses(f_)));
    }, code);
    OpenEngine();
  }
  void OpenEngine() { engine_.reset(TvxBaseRecordEngine::FromDictionary(&d_, nullptr, Accesses(f_))); }
  TvxStaticRecordEngine& Static() { return static_cast<TvxStaticRecordEngine&>(*engine_); }
  void ReopenAll() {
    engine_.reset();
    Reopen(f_);
    OpenEngine();
  }
  void TearDown() override {
    engine_.reset();
    SubEngineFixture::TearDown();
  }
  std::string Rec(uint32_t seed) const { return Pattern(R_, static_cast<uint8_t>(seed)) ; }
  std::string Rec(uint32_t seed, uint32_t salt) const {
    std::string s = Pattern(R_, static_cast<uint8_t>(seed));
    for (int i = 0; i < 4 && i < R_; ++i) s[static_cast<size_t>(i)] = static_cast<char>(salt >> (8 * i));
    return s;
  }
  uint64_t Insert(TvxBaseTransaction* t, const std::string& r) {
    uint64_t ref = 0;
    engine_->RecordInsert(t, ref, reinterpret_cast<const uint8_t*>(r.data()));
    return ref;
  }
  std::string Get(TvxBaseTransaction* t, uint64_t ref) {
    std::string s(R_, '\0');
    engine_->RecordGet(t, reinterpret_cast<uint8_t*>(s.data()), ref);
    return s;
  }
  // The records in scan order (forward or backward).
  TModel Scan(TvxBaseTransaction* t, bool forward, std::vector<uint64_t>* order = nullptr) {
    struct Ctx {
      TModel* m;
      std::vector<uint64_t>* order;
      uint16_t R;
    };
    TModel m;
    std::vector<uint64_t> local;
    Ctx c{&m, order ? order : &local, R_};
    uint64_t ref = 1;
    uint8_t* var = nullptr;
    auto cb = [](void* data, intptr_t, const uint8_t* rec, uint32_t lo, uint32_t hi) -> uint8_t {
      auto* c = static_cast<Ctx*>(data);
      const uint64_t r = static_cast<uint64_t>(hi) << 32 | lo;
      (*c->m)[r] = std::string(reinterpret_cast<const char*>(rec), c->R);
      c->order->push_back(r);
      return 0;
    };
    if (forward)
      engine_->ScanForward(t, ref, nullptr, 0, cb, &c, &var);
    else
      engine_->ScanBackward(t, ref, nullptr, 0, cb, &c, &var);
    EXPECT_EQ(ref, 0u);
    return m;
  }
  uint32_t Count(TvxBaseTransaction* t) {
    uint32_t n = 0;
    engine_->GetRecordCount(t, n);
    return n;
  }

  // The shares (of 100) of a random step's operations, taken in this order
  // (an insert when the model is empty), the most levels open at once and
  // the odds of a level's end: committed unless rng() % EndOdds is 0.
  struct TMix {
    int Insert, Batch, Modify, Delete, Start;
    size_t Levels;
    uint32_t EndOdds;
  };
  // One random step on `t` against the models of its open levels (the
  // outermost first).
  void RandomStep(TTxn& t, std::vector<TModel>& levels, std::mt19937& rng, uint32_t& salt, const TMix& mix) {
    TModel& m = levels.back();
    const int op = static_cast<int>(rng() % 100);
    if (op < mix.Insert || m.empty()) {
      const std::string r = Rec(static_cast<uint32_t>(rng()), ++salt);
      const uint64_t ref = Insert(&t, r);
      ASSERT_EQ(m.count(ref), 0u);
      m[ref] = r;
    } else if (op < mix.Batch) {
      std::string batch;
      for (int i = 0; i < 3; ++i) batch += Rec(static_cast<uint32_t>(rng()), ++salt);
      uint64_t refs[3];
      engine_->RecordInsertMany(&t, 3, reinterpret_cast<const uint8_t*>(batch.data()), R_, refs);
      for (int i = 0; i < 3; ++i) m[refs[i]] = batch.substr(static_cast<size_t>(i) * R_, R_);
    } else if (op < mix.Modify) {
      auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      const std::string r = Rec(static_cast<uint32_t>(rng()), ++salt);
      engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(r.data()), nullptr, it->first);
      it->second = r;
    } else if (op < mix.Delete) {
      auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      engine_->RecordDelete(&t, it->first);
      m.erase(it);
    } else if (op < mix.Start && levels.size() < mix.Levels) {
      t.StartLevel();
      levels.push_back(levels.back());
    } else if (levels.size() > 1) {
      if (rng() % mix.EndOdds) {
        t.Commit();
        levels[levels.size() - 2] = levels.back();
      } else {
        t.Rollback();
      }
      levels.pop_back();
    }
  }

  // The structure as `t` sees it (R1, R2, R9): used counts equal the bitmaps,
  // each block's free chain covers exactly its clear bits, the chain of
  // blocks with free slots holds exactly the blocks that have one, the
  // header counts are the sums; answers the records.
  TModel Check(TvxBaseTransaction* t) {
    const auto& g = Static().GetGeometry();
    TvxBlockAccess& a = Access(f_);
    auto header = a.baOpenHeader(t, false);
    const uint8_t* h = header->GetHeader() + Static().GetSectionOffset();
    TModel m;
    uint32_t block = GetU32(h + 4), prior = 0, records = 0, free = 0, last = 0;
    std::vector<uint32_t> withFree;
    for (int guard = 0; block != 0 && guard < 1000000; ++guard) {
      TvxReleaseHandle r;
      const uint8_t* img = a.baGetBlock(t, block, r, false, static_cast<int32_t>(engine_->GetOwnerID()));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(img), 4), "VXDH");
      EXPECT_EQ(GetU32(img + 20), prior);
      uint32_t bits = 0;
      std::vector<bool> used(g.P + 1u);
      for (uint16_t n = 1; n <= g.P; ++n)
        if ((img[32 + (n - 1) / 8] >> ((n - 1) % 8)) & 1) {
          used[n] = true;
          ++bits;
          m[static_cast<uint64_t>(block) << 32 | n] =
              std::string(reinterpret_cast<const char*>(img + g.O + (n - 1u) * g.S), R_);
        }
      EXPECT_EQ(GetU16(img + 30), bits) << block;
      uint32_t chain = 0;
      std::vector<bool> seen(g.P + 1u);
      for (uint16_t n = GetU16(img + 28); n != 0 && chain <= g.P; n = GetU16(img + g.O + (n - 1u) * g.S)) {
        EXPECT_LE(n, g.P);
        if (n > g.P) break;
        EXPECT_FALSE(used[n]) << "free chain names a used slot";
        EXPECT_FALSE(seen[n]) << "free chain loops";
        seen[n] = true;
        ++chain;
      }
      EXPECT_EQ(chain, g.P - bits) << block;
      if (chain) withFree.push_back(block);
      records += bits;
      free += chain;
      prior = block;
      last = block;
      block = GetU32(img + 16);
      r.Release();
    }
    EXPECT_EQ(GetU32(h + 8), last);
    // R9: the stored counts plus (minus) what `t` keeps pending.
    const auto pending = static_cast<uint32_t>(Static().GetPendingRecords(t));
    EXPECT_EQ(GetU32(h + 0) + pending, records);
    EXPECT_EQ(GetU32(h + 12) - pending, free);
    std::vector<uint32_t> chained;
    for (uint32_t b = GetU32(h + 16); b != 0 && chained.size() <= withFree.size();) {
      chained.push_back(b);
      TvxReleaseHandle r;
      const uint8_t* img = a.baGetBlock(t, b, r, false, static_cast<int32_t>(engine_->GetOwnerID()));
      b = GetU32(img + 24);
      r.Release();
    }
    std::sort(chained.begin(), chained.end());
    std::sort(withFree.begin(), withFree.end());  // reused blocks come in any order
    EXPECT_EQ(chained, withFree);
    return m;
  }
};

TEST(StaticRecordGeometry, FollowsTheFormulaExactly) {
  struct Case {
    int32_t U;
    uint16_t R, P, B, S, O;
  } cases[] = {
      {4092, 100, 40, 5, 100, 92},    {4092, 1000, 4, 1, 1008, 60},   {4092, 1010, 4, 1, 1012, 44},
      {4092, 2, 1910, 239, 2, 272},   {4092, 13, 309, 39, 13, 75},    {4092, 4059, 1, 1, 4059, 33},
      {65532, 100, 654, 82, 100, 132}, {65532, 65499, 1, 1, 65499, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U " << c.U << " R " << c.R);
    const auto g = TvxStaticRecordEngine::Geometry(c.U, c.R);
    EXPECT_EQ(g.P, c.P);
    EXPECT_EQ(g.B, c.B);
    EXPECT_EQ(g.S, c.S);
    EXPECT_EQ(g.O, c.O);
  }
  // P = 0: refused instead of dividing by zero.
  for (auto [U, R] : {std::pair<int32_t, uint16_t>{4092, 4060}, {65532, 65500}, {4092, 65535}}) {
    const TRaised r = Raised([U = U, R = R] { TvxStaticRecordEngine::Geometry(U, R); });
    EXPECT_EQ(r.Code, 15495);
    EXPECT_EQ(r.Raw, "Maximum record size has been exceeded");
    EXPECT_EQ(r.Class, "EvxStaticRecordEngineException");
  }
}

TEST_F(StaticRecordTest, TheFirstInsertMakesTheBlockAndTheLayoutIsByteExact) {
  NewRecords(100);
  const auto g = Static().GetGeometry();
  ASSERT_EQ(g.P, 40);
  ASSERT_EQ(g.O, 92);
  const uint32_t owner = engine_->GetOwnerID();
  uint64_t a, b, c;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    a = Insert(&t, Rec(1));
    b = Insert(&t, Rec(2));
    c = Insert(&t, Rec(3));
    engine_->RecordDelete(&t, b);
    t.Commit();
  }
  const uint32_t block = static_cast<uint32_t>(a >> 32);
  EXPECT_EQ(a & 0xFFFFFFFF, 1u);
  EXPECT_EQ(c, static_cast<uint64_t>(block) << 32 | 3);
  // Expected image of the data block: header, chain fields, bitmap, slots.
  std::vector<uint8_t> want(4096, 0);
  std::memcpy(want.data(), "VXDH", 4);
  PutU32(want.data() + 4, block);
  std::vector<uint8_t> got = StoredBlock(f_, block);
  ASSERT_EQ(got.size(), 4096u);
  std::memcpy(want.data() + 8, got.data() + 8, 8);  // sequence number
  PutU32(want.data() + 16, 0);                      // next data block
  PutU32(want.data() + 20, 0);                      // previous
  PutU32(want.data() + 24, 0);                      // next with free slots
  PutU16(want.data() + 28, 2);                      // first free slot: the deleted one
  PutU16(want.data() + 30, 2);                      // used
  want[32] = 0x05;                                  // slots 1 and 3
  for (uint16_t k = 1; k <= 40; ++k) PutU32(want.data() + 92 + (k - 1) * 100, k < 40 ? k + 1 : 0);
  std::memcpy(want.data() + 92, Rec(1).data(), 100);
  std::memcpy(want.data() + 92 + 200, Rec(3).data(), 100);
  const std::string two = Rec(2);
  std::memcpy(want.data() + 92 + 100, two.data(), 100);
  PutU32(want.data() + 92 + 100, 4);  // the freed slot's chain word; its other bytes stay
  PutU32(want.data() + 4092, owner);
  EXPECT_EQ(got, want);
  // Header section: count 2, first = last = block, free 38, free-block head = block.
  std::vector<uint8_t> h0 = StoredBlock(f_, 0);
  const uint16_t s = Static().GetSectionOffset();
  (void)h0;
  TTxn t(bm_.get());
  auto header = Access(f_).baOpenHeader(&t, false);
  const uint8_t* h = header->GetHeader() + s;
  EXPECT_EQ(GetU32(h), 2u);
  EXPECT_EQ(GetU32(h + 4), block);
  EXPECT_EQ(GetU32(h + 8), block);
  EXPECT_EQ(GetU32(h + 12), 38u);
  EXPECT_EQ(GetU32(h + 16), block);
}

TEST_F(StaticRecordTest, ReferencesSlotsAndMoves) {
  NewRecords(1000);  // P = 4
  TTxn t(bm_.get());
  std::vector<uint64_t> refs;
  for (uint32_t i = 0; i < 9; ++i) refs.push_back(Insert(&t, Rec(i)));
  const uint32_t b1 = static_cast<uint32_t>(refs[0] >> 32), b2 = static_cast<uint32_t>(refs[4] >> 32);
  EXPECT_NE(b1, b2);
  EXPECT_EQ(refs[4] & 0xFFFFFFFF, 1u);
  // Deleting in a full block and inserting reuses the slot, last freed first.
  engine_->RecordDelete(&t, refs[1]);
  engine_->RecordDelete(&t, refs[2]);
  EXPECT_EQ(Insert(&t, Rec(50)), refs[2]);
  EXPECT_EQ(Insert(&t, Rec(51)), refs[1]);
  EXPECT_EQ(Get(&t, refs[1]), Rec(51));
  // Errors of get/delete/modify.
  engine_->RecordDelete(&t, refs[3]);
  struct Case {
    uint64_t ref;
    int32_t code;
    std::string text;
  } cases[] = {
      {refs[3], 8708, "Record has been deleted, cannot read/delete/update it [/db/r.dat, ref " +
                          std::to_string(refs[3]) + "]"},
      {static_cast<uint64_t>(b1) << 32, 15412, "Number is not a valid OrvaneDB record reference number [/db/r.dat, ref " +
                                                   std::to_string(static_cast<uint64_t>(b1) << 32) + "]"},
      {static_cast<uint64_t>(b1) << 32 | 5, 15412, ""},
      {5, 15409, "Block number is either < 0, or >= number of blocks in file [/db/r.dat, block 0]"},
      {static_cast<uint64_t>(999) << 32 | 1, 15409, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    std::string buf(R_, '\0');
    const TRaised r = Raised([&] { engine_->RecordGet(&t, nullptr, c.ref); });
    EXPECT_EQ(r.Code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.Raw, c.text);
    }
    EXPECT_EQ(Raised([&] { engine_->RecordDelete(&t, c.ref); }).Code, c.code);
    EXPECT_EQ(Raised([&] {
                engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(buf.data()), nullptr, c.ref);
              }).Code,
              c.code);
    // The other single-record reads check the reference as a get does.
    EXPECT_EQ(Raised([&] {
                engine_->RecordProcess(&t, nullptr, nullptr, 0,
                                       [](void*, intptr_t, const uint8_t*, uint32_t, uint32_t) -> uint8_t { return 0; },
                                       nullptr, c.ref);
              }).Code,
              c.code);
    TvxRecordWalkCache walk;
    EXPECT_EQ(Raised([&] { engine_->RecordGetKept(&t, nullptr, c.ref, walk); }).Code, c.code);
  }
  // Modify hands back the old record.
  std::string old(R_, '\0'), now = Rec(77);
  engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(now.data()), reinterpret_cast<uint8_t*>(old.data()),
                        refs[0]);
  EXPECT_EQ(old, Rec(0));
  EXPECT_EQ(Get(&t, refs[0]), now);
  // Next/prior from 0, from the ends and from a deleted record.
  uint64_t ref;
  engine_->RecordGetNext(&t, ref, nullptr, 0);
  EXPECT_EQ(ref, refs[0]);
  engine_->RecordGetNext(&t, ref, nullptr, refs[2]);
  EXPECT_EQ(ref, refs[4]) << "slot 4 of the first block is deleted";
  engine_->RecordGetNext(&t, ref, nullptr, refs[3]);
  EXPECT_EQ(ref, refs[4]) << "from a deleted record";
  engine_->RecordGetNext(&t, ref, nullptr, refs[8]);
  EXPECT_EQ(ref, 0u);
  engine_->RecordGetPrior(&t, ref, nullptr, 0);
  EXPECT_EQ(ref, refs[8]);
  engine_->RecordGetPrior(&t, ref, nullptr, refs[4]);
  EXPECT_EQ(ref, refs[2]);
  engine_->RecordGetPrior(&t, ref, nullptr, refs[0]);
  EXPECT_EQ(ref, 0u);
  EXPECT_EQ(Count(&t), 8u);
  // Emptying a block keeps it in the chain; scans skip it.
  for (int i : {4, 5, 6, 7}) engine_->RecordDelete(&t, refs[static_cast<size_t>(i)]);
  std::vector<uint64_t> order;
  Scan(&t, true, &order);
  EXPECT_EQ(order, (std::vector<uint64_t>{refs[0], refs[1], refs[2], refs[8]}));
  order.clear();
  Scan(&t, false, &order);
  EXPECT_EQ(order, (std::vector<uint64_t>{refs[8], refs[2], refs[1], refs[0]}));
  Check(&t);
  t.Rollback();
}

TEST_F(StaticRecordTest, PositionsWithAndWithoutAFilter) {
  NewRecords(1000);  // P = 4
  TTxn t(bm_.get());
  std::vector<uint64_t> refs;
  for (uint32_t i = 0; i < 10; ++i) refs.push_back(Insert(&t, Rec(0, i)));
  engine_->RecordDelete(&t, refs[5]);
  std::vector<uint64_t> live;
  for (size_t i = 0; i < refs.size(); ++i)
    if (i != 5) live.push_back(refs[i]);
  for (size_t i = 0; i < live.size(); ++i) {
    uint32_t pos = 0;
    EXPECT_EQ(engine_->RecNoGet(&t, nullptr, false, pos, live[i]), 0);
    EXPECT_EQ(pos, i + 1);
    EXPECT_EQ(engine_->RecNoGet(&t, nullptr, true, pos, live[i]), 0);
    EXPECT_EQ(pos, live.size() - i);
    uint64_t ref = 0;
    EXPECT_EQ(engine_->RecNoSet(&t, static_cast<uint32_t>(i + 1), false, nullptr, ref), 0);
    EXPECT_EQ(ref, live[i]);
    EXPECT_EQ(engine_->RecNoSet(&t, static_cast<uint32_t>(live.size() - i), true, nullptr, ref), 0);
    EXPECT_EQ(ref, live[i]);
  }
  uint32_t pos;
  uint64_t ref;
  EXPECT_EQ(engine_->RecNoSet(&t, 0, false, nullptr, ref), 8706);
  EXPECT_EQ(engine_->RecNoSet(&t, 10, false, nullptr, ref), 8706);
  EXPECT_EQ(ref, 0u);
  EXPECT_EQ(engine_->RecNoGet(&t, nullptr, false, pos, refs[5]), 8709) << "deleted, in a walked block";
  EXPECT_EQ(engine_->RecNoGet(&t, nullptr, true, pos, refs[5]), 8706) << "from the end the walk goes on";
  // Odd records only (first byte is the salt).
  TByteFilter odd([](uint8_t b) { return (b & 1) != 0; });
  EXPECT_EQ(engine_->RecNoGet(&t, &odd, false, pos, refs[3]), 0);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(engine_->RecNoGet(&t, &odd, false, pos, refs[2]), 8709);
  EXPECT_EQ(engine_->RecNoGet(&t, &odd, true, pos, refs[2]), 8709) << "from the end as well";
  EXPECT_EQ(engine_->RecNoGet(&t, &odd, true, pos, refs[3]), 0);
  EXPECT_EQ(pos, 3u);  // the odd ones from the end: 9, 7, 3 (5 is deleted)
  EXPECT_EQ(engine_->RecNoSet(&t, 1, false, &odd, ref), 0);
  EXPECT_EQ(ref, refs[1]);
  EXPECT_EQ(engine_->RecNoSet(&t, 1, true, &odd, ref), 0);
  EXPECT_EQ(ref, refs[9]);
  odd.SetActive(false);  // an inactive filter takes no part
  EXPECT_EQ(engine_->RecNoGet(&t, &odd, false, pos, refs[2]), 0);
  EXPECT_EQ(pos, 3u);
  // Scans with a filter and stopping; the record variable as buffer and as address.
  odd.SetActive(true);
  std::string buf(R_, '\0');
  uint8_t* var = reinterpret_cast<uint8_t*>(buf.data());
  struct Ctx {
    int calls = 0;
    const uint8_t* buffer;
    bool sawBuffer = true;
  } c{0, var};
  auto stopAtThird = [](void* data, intptr_t user, const uint8_t* rec, uint32_t, uint32_t) -> uint8_t {
    auto* c = static_cast<Ctx*>(data);
    c->sawBuffer = c->sawBuffer && rec == c->buffer;
    EXPECT_EQ(user, 42);
    return ++c->calls == 3 ? 1 : 0;
  };
  engine_->ScanForward(&t, ref, &odd, 42, stopAtThird, &c, &var);
  EXPECT_EQ(ref, refs[7]);
  EXPECT_TRUE(c.sawBuffer);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 7);
  uint8_t* address = nullptr;
  c = Ctx{0, nullptr, true};
  engine_->ScanBackward(&t, ref, &odd, 42, stopAtThird, &c, &address);
  EXPECT_EQ(ref, refs[3]);
  ASSERT_NE(address, nullptr);
  // RecordProcess: the filter decides whether the callback runs.
  c = Ctx{0, nullptr, true};
  EXPECT_EQ(engine_->RecordProcess(&t, &address, &odd, 42, stopAtThird, &c, refs[2]), 0);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(engine_->RecordProcess(&t, &address, &odd, 42, stopAtThird, &c, refs[3]), 0);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(address[0], 3);
  t.Rollback();
}

TEST_F(StaticRecordTest, IterateAndScanBlock) {
  NewRecords(1000);
  TTxn t(bm_.get());
  std::vector<uint64_t> refs;
  for (uint32_t i = 0; i < 6; ++i) refs.push_back(Insert(&t, Rec(0, i)));
  // Iterate may change records in place; a non-zero answer raises its code.
  auto bump = [](void*, uint8_t* rec) -> int32_t {
    rec[0] = static_cast<uint8_t>(rec[0] + 100);
    return 0;
  };
  engine_->Iterate(&t, bump, nullptr);
  EXPECT_EQ(static_cast<uint8_t>(Get(&t, refs[5])[0]), 105);
  int calls = 0;
  auto failSecond = [](void* data, uint8_t*) -> int32_t { return ++*static_cast<int*>(data) == 2 ? 8708 : 0; };
  const TRaised r = Raised([&] { engine_->Iterate(&t, failSecond, &calls); });
  EXPECT_EQ(r.Code, 8708);
  EXPECT_EQ(r.Class, "EvxStaticRecordEngineException");
  // ScanBlock on an image: only a VXDH image of that number.
  TvxReleaseHandle h;
  const uint32_t block = static_cast<uint32_t>(refs[0] >> 32);
  const uint8_t* img = Access(f_).baGetBlock(&t, block, h, false, static_cast<int32_t>(engine_->GetOwnerID()));
  std::vector<uint8_t> firsts;
  auto collect = [](void* data, intptr_t, const uint8_t* rec, uint32_t lo, uint32_t hi) -> uint8_t {
    EXPECT_EQ(lo | hi, 0u);
    static_cast<std::vector<uint8_t>*>(data)->push_back(rec[0]);
    return 0;
  };
  EXPECT_EQ(engine_->ScanBlock(img, block, 0, collect, &firsts, nullptr), 0);
  EXPECT_EQ(firsts, (std::vector<uint8_t>{100, 101, 102, 103}));
  EXPECT_EQ(engine_->ScanBlock(img, block + 1, 0, collect, &firsts, nullptr), 0);
  EXPECT_EQ(firsts.size(), 4u);
  h.Release();
  t.Rollback();
}

// Random inserts, modifies and deletes on nested levels, each level
// committed into its parent or rolled back, against a model that keeps one
// copy per level; the structure is checked after every step. Then the
// outer transaction commits, the file is reopened and scanned both ways.
TEST_F(StaticRecordTest, RandomisedRunInNestedTransactionsMatchesAModel) {
  NewRecords(200);  // P = 20
  std::mt19937 rng(15);
  std::vector<TModel> levels(1);
  auto tx = std::make_unique<TTxn>(bm_.get());  // ends before the reopen
  TTxn& t = *tx;
  t.FlushNow = true;
  uint32_t salt = 0;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(RandomStep(t, levels, rng, salt, TMix{45, 45, 65, 90, 95, 4, 2}));
    ASSERT_EQ(Check(&t), levels.back());
    ASSERT_EQ(Count(&t), levels.back().size());
    ASSERT_NO_THROW(bm_->bmCheckInvariants()) << "step " << step;
  }
  while (levels.size() > 1) {
    t.Commit();
    levels[levels.size() - 2] = levels.back();
    levels.pop_back();
  }
  t.Commit();
  tx.reset();
  ReopenAll();
  TTxn r(bm_.get());
  EXPECT_EQ(Check(&r), levels[0]);
  std::vector<uint64_t> fwd, bwd;
  EXPECT_EQ(Scan(&r, true, &fwd), levels[0]);
  EXPECT_EQ(Scan(&r, false, &bwd), levels[0]);
  std::reverse(bwd.begin(), bwd.end());
  EXPECT_EQ(fwd, bwd);
  for (auto& [ref, bytes] : levels[0]) EXPECT_EQ(Get(&r, ref), bytes);
  r.Rollback();
}

// Inserts on nested levels write the header and the data block as patches
// (R8): a level that only inserts into blocks with free slots makes no
// version of its own, and a rolled-back level, however deep and whatever it
// held (patches, versions of its own, new blocks, deletes and changes),
// leaves every block of the file as it found it, byte for byte. Checked
// builds compare patched images after rollbacks as well (invariant 14 of
// the buffer manager).
TEST_F(StaticRecordTest, NestedInsertsArePatchesAndRollBackToTheExactBytes) {
  NewRecords(200);  // P = 20
  auto tx = std::make_unique<TTxn>(bm_.get());  // ends before the reopen
  TTxn& t = *tx;
  // The outermost level owns the header and a block with free slots:
  // a nested insert into that block makes no version.
  Insert(&t, Rec(1, 1));
  t.StartLevel();
  const std::vector<std::string> before = Images(f_, &t);
  const uint64_t ref = Insert(&t, Rec(2, 2));
  EXPECT_EQ(t.GetCurrentLevel()->GetChangedCount(), 0);
  EXPECT_EQ(Get(&t, ref), Rec(2, 2));
  t.Rollback();
  EXPECT_EQ(Images(f_, &t), before);

  std::mt19937 rng(40);
  TNestedLevels<TModel> levels([&] { return Images(f_, &t); }, &t, Check(&t));
  uint32_t salt = 10;
  for (int step = 0; step < 2500; ++step) {
    SCOPED_TRACE(step);
    TModel& m = levels.Model();
    const int op = static_cast<int>(rng() % 100);
    if (op < 50 || m.empty()) {
      const std::string r = Rec(static_cast<uint32_t>(rng()), ++salt);
      const uint64_t added = Insert(&t, r);
      ASSERT_EQ(m.count(added), 0u);
      m[added] = r;
    } else if (op < 60) {
      auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      const std::string r = Rec(static_cast<uint32_t>(rng()), ++salt);
      engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(r.data()), nullptr, it->first);
      it->second = r;
    } else if (op < 75) {
      auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      engine_->RecordDelete(&t, it->first);
      m.erase(it);
    } else if (op < 87 && levels.Depth() < 5) {
      levels.Start();
    } else if (levels.Depth() > 0) {
      levels.End(rng() % 3 == 0);
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(Check(&t), levels.Model());
    ASSERT_NO_THROW(bm_->bmCheckInvariants());
  }
  const TModel committed = levels.CommitNested();
  t.Commit();
  tx.reset();
  ReopenAll();
  TTxn r(bm_.get());
  EXPECT_EQ(Check(&r), committed);
  r.Rollback();
}

// R9: single inserts on nested levels count their records in memory, per
// level, and the next insert into the same block reads no header: the
// header block stays as it was, byte for byte, while the data block takes
// the record. A rolled-back level leaves both images as they were and its
// records uncounted.
TEST_F(StaticRecordTest, HintedNestedInsertsWriteOnlyTheirDataBlock) {
  NewRecords(200);  // P = 20
  auto tx = std::make_unique<TTxn>(bm_.get());  // ends before the reopen
  TTxn& t = *tx;
  Insert(&t, Rec(1, 1));  // the outermost level writes the header and makes the block
  t.StartLevel();
  Insert(&t, Rec(2, 2));  // takes the head of the chain from the header
  EXPECT_EQ(Static().GetPendingRecords(&t), 1);
  const std::vector<std::string> before = Images(f_, &t);
  t.StartLevel();
  for (uint32_t i = 3; i < 8; ++i) Insert(&t, Rec(i, i));
  const std::vector<std::string> after = Images(f_, &t);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0], before[0]) << "a hinted insert wrote the header";
  EXPECT_NE(after.back(), before.back());
  EXPECT_EQ(Static().GetPendingRecords(&t), 6);
  EXPECT_EQ(Count(&t), 7u);
  EXPECT_EQ(Count(nullptr), 0u);
  t.Rollback();
  EXPECT_EQ(Images(f_, &t), before);
  EXPECT_EQ(Static().GetPendingRecords(&t), 1);
  EXPECT_EQ(Check(&t).size(), 2u);
  t.Commit();
  t.Commit();
  EXPECT_EQ(Static().GetPendingRecords(&t), 0);
  tx.reset();
  ReopenAll();
  TTxn r(bm_.get());
  EXPECT_EQ(Check(&r).size(), 2u);
  EXPECT_EQ(Count(&r), 2u);
  r.Rollback();
}

// R9 over many transactions: random single inserts (on every depth: the
// outermost level writes its counts at once), batches, deletes and changes
// on levels started, committed and rolled back; after every step the
// structure and the counts with what the transaction keeps pending match
// the model (Check), another reader sees only the committed count, and
// after each commit or rollback of the transaction the stored counts are
// the model's, again after a reopen.
TEST_F(StaticRecordTest, NestedInsertsKeepTheirRecordCountUntilTheCommit) {
  NewRecords(200);  // P = 20
  std::mt19937 rng(91);
  TModel committed;
  uint32_t salt = 0;
  bool pendingSeen = false;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto tx = std::make_unique<TTxn>(bm_.get());
    TTxn& t = *tx;
    std::vector<TModel> levels{committed};
    for (int step = 0; step < 250; ++step) {
      SCOPED_TRACE(step);
      ASSERT_NO_FATAL_FAILURE(RandomStep(t, levels, rng, salt, TMix{50, 54, 60, 75, 88, 5, 3}));
      pendingSeen = pendingSeen || Static().GetPendingRecords(&t) > 0;
      ASSERT_EQ(Check(&t), levels.back());
      ASSERT_EQ(Count(&t), levels.back().size());
      ASSERT_EQ(Count(nullptr), committed.size());
      ASSERT_NO_THROW(bm_->bmCheckInvariants());
    }
    while (levels.size() > 1) {
      t.Commit();
      levels[levels.size() - 2] = levels.back();
      levels.pop_back();
    }
    if (round % 4 == 3) {
      t.Rollback();
    } else {
      t.Commit();
      committed = levels[0];
    }
    ASSERT_EQ(Static().GetPendingRecords(&t), 0);
    tx.reset();
    ASSERT_EQ(Count(nullptr), committed.size());
    if (round % 3 == 2) ReopenAll();
    TTxn reader(bm_.get());
    ASSERT_EQ(Check(&reader), committed);
    reader.Rollback();
  }
  EXPECT_TRUE(pendingSeen);
  ReopenAll();
  TTxn r(bm_.get());
  EXPECT_EQ(Check(&r), committed);
  for (auto& [ref, bytes] : committed) EXPECT_EQ(Get(&r, ref), bytes);
  r.Rollback();
}

// The pending count belongs to the thread using its transaction (no
// padlock): while one thread's transaction inserts rows on nested levels
// (some rolled back) and keeps their count pending, readers on other
// threads, each with its own transaction, see only the committed count and
// keep nothing pending. Its point is a run under ThreadSanitizer.
TEST_F(StaticRecordTest, OtherThreadsReadTheCommittedCountWhileNestedInsertsKeepTheirsPending) {
  NewRecords(200);
  {
    TTxn t(bm_.get());
    for (uint32_t i = 0; i < 10; ++i) Insert(&t, Rec(i, i));
    t.Commit();
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  struct TJoin {
    std::atomic<bool>& Done;
    std::vector<std::thread>& Threads;
    void operator()() {
      Done.store(true, std::memory_order_release);
      for (std::thread& r : Threads)
        if (r.joinable()) r.join();
    }
    ~TJoin() { (*this)(); }  // also when an assertion leaves early
  } join{done, readers};
  for (int k = 0; k < 2; ++k)
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        TTxn r(bm_.get());
        if (Count(&r) != 10u || Static().GetPendingRecords(&r) != 0) ++wrong;
        r.Rollback();
        ++reads;
      }
    });
  uint32_t kept = 10;
  {
    TTxn t(bm_.get());
    t.StartLevel();
    for (uint32_t i = 0; i < 400; ++i) {
      t.StartLevel();
      Insert(&t, Rec(100 + i, i));
      if (i % 7 == 3) {
        t.Rollback();
      } else {
        t.Commit();
        ++kept;
      }
      ASSERT_EQ(Count(&t), kept);
    }
    EXPECT_GT(Static().GetPendingRecords(&t), 0);
    while (reads.load() < 4) std::this_thread::yield();  // the readers overlap the pending count
    join();
    t.Commit();
    t.Commit();
  }
  EXPECT_EQ(wrong.load(), 0);
  TTxn r(bm_.get());
  EXPECT_EQ(Count(&r), kept);
  EXPECT_EQ(Check(&r).size(), kept);
  r.Rollback();
}

// 200,000 records inserted, a fifth modified and a fifth deleted in one
// transaction; committed, reopened, scanned; counts and positions agree;
// a rolled-back level restores the rows.
TEST_F(StaticRecordTest, TwoHundredThousandRecordsSurviveReopen) {
  NewRecords(100);
  TModel m;
  std::vector<uint64_t> refs;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    for (uint32_t i = 0; i < 200000; ++i) {
      const std::string r = Rec(i, i);
      refs.push_back(Insert(&t, r));
      m[refs.back()] = r;
    }
    for (uint32_t i = 0; i < 200000; i += 5) {
      const std::string r = Rec(i + 1, i ^ 0x5A5A5A5A);
      engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(r.data()), nullptr, refs[i]);
      m[refs[i]] = r;
      engine_->RecordDelete(&t, refs[i + 1]);
      m.erase(refs[i + 1]);
    }
    t.Commit();
  }
  ReopenAll();
  TTxn t(bm_.get());
  EXPECT_EQ(Count(&t), m.size());
  EXPECT_EQ(Scan(&t, true), m);
  uint32_t pos = 0;
  const uint64_t last = m.rbegin()->first;
  EXPECT_EQ(engine_->RecNoGet(&t, nullptr, false, pos, last), 0);
  EXPECT_EQ(pos, m.size());
  uint64_t ref = 0;
  EXPECT_EQ(engine_->RecNoSet(&t, 1000, false, nullptr, ref), 0);
  EXPECT_EQ(ref, std::next(m.begin(), 999)->first);
  t.StartLevel();
  for (uint32_t i = 2; i < 200000; i += 5) engine_->RecordDelete(&t, refs[i]);
  EXPECT_EQ(Count(&t), m.size() - 40000);
  t.Rollback();
  EXPECT_EQ(Count(&t), m.size());
  EXPECT_EQ(Check(&t), m);
  t.Rollback();
}

// A scan of a table read from the file for the first time keeps its
// blocks cached; a scan over data blocks cached without image (a pass over
// the file read once leaves them so, as the write-back of a large append
// does) reads them once (buffer manager 344): it answers every record and
// holds about one read-ahead run's images at a time, not the table.
TEST_F(StaticRecordTest, AScanOverBlocksCachedWithoutImageHoldsAboutOneRunOfThem) {
  NewRecords(100);
  TModel m;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    for (uint32_t i = 0; i < 40000; ++i) {
      const std::string r = Rec(i, i);
      m[Insert(&t, r)] = r;
    }
    t.Commit();
  }
  ReopenAll();
  TvxBaseFile* file = File(f_);
  const auto images = [&] {
    int n = 0;
    for (uint32_t b = 1; b < file->GetCommittedUsedBlocks(); ++b)
      if (TvxReadOnlyBlock* r = bm_->bmFindBlock(file, b); r && r->GetCacheBlock()) ++n;
    return n;
  };
  const int blocks = static_cast<int>(file->GetCommittedUsedBlocks()) - 1;
  ASSERT_GT(blocks, 900);
  {
    TTxn t(bm_.get());
    bm_->bmSetReadOnce(file, true);
    EXPECT_EQ(Scan(&t, true), m);
    bm_->bmSetReadOnce(file, false);
    const int kept = images();
    ASSERT_LT(kept, blocks / 4);
    struct TCtx {
      std::function<int()> Images;
      int Most = 0;
      size_t Seen = 0;
    } ctx{images};
    uint64_t ref = 0;
    uint8_t* var = nullptr;
    engine_->ScanForward(&t, ref, nullptr, 0,
                         [](void* data, intptr_t, const uint8_t*, uint32_t, uint32_t) -> uint8_t {
                           auto* c = static_cast<TCtx*>(data);
                           if (++c->Seen % 200 == 0) c->Most = std::max(c->Most, c->Images());
                           return 0;
                         },
                         &ctx, &var);
    EXPECT_EQ(ctx.Seen, m.size());
    EXPECT_LE(ctx.Most, kept + 64) << "one run's images besides those kept";
    EXPECT_EQ(Scan(&t, true), m) << "read again when asked for";
    ASSERT_NO_THROW(bm_->bmCheckInvariants());
    t.Rollback();
  }
  ReopenAll();
  file = File(f_);
  TTxn t(bm_.get());
  EXPECT_EQ(Scan(&t, true), m);
  EXPECT_GT(images(), blocks * 9 / 10) << "read for the first time: cached";
  t.Rollback();
}

// Blocks another owner filled with 0xFF and freed come back to the record
// engine with their old bytes (a free-block-map block that empties is
// handed out as it is): the new data block's signature, chain fields,
// bitmap and free chain are all written, so no stale mark, link or bit
// reads as a record, a free slot or a block of the chains - before and
// after a reopen, and through deletes and inserts that reuse the slots.
TEST_F(StaticRecordTest, FreedBlocksOfAnotherOwnerAreReusedWithoutTheirOldBytesShowing) {
  NewRecords(100);
  const auto g = Static().GetGeometry();
  constexpr int32_t kOther = 77;
  constexpr uint32_t kFreed = 40;  // past the header's 20 numbers: a map block forms
  std::vector<uint32_t> blocks;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    TvxBlockAccess& a = Access(f_);
    auto header = a.baOpenHeader(&t, true);
    for (uint32_t i = 0; i < kFreed; ++i) {
      TvxReleaseHandle r;
      uint8_t* image = header->AllocateBlock(&t, kOther, r);
      blocks.push_back(GetU32(image + 4));
      std::memset(image + 8, 0xFF, static_cast<size_t>(File(f_)->GetUsableSize() - 8));
      std::memcpy(image, "DEAD", 4);
    }
    t.Commit();
  }
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    TvxBlockAccess& a = Access(f_);
    auto header = a.baOpenHeader(&t, true);
    for (uint32_t block : blocks) {
      TvxReleaseHandle r;
      uint8_t* image = a.baGetBlock(&t, block, r, true, kOther);
      header->FreeBlock(&t, image);
    }
    t.Commit();
  }
  const uint32_t usedBefore = [&] {
    TTxn t(bm_.get());
    return Access(f_).baOpenHeader(&t, false)->GetUsedBlocks();
  }();
  TModel m;
  std::vector<uint64_t> refs;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    for (uint32_t i = 0; i < kFreed * g.P; ++i) {
      const std::string r = Rec(i, i);
      refs.push_back(Insert(&t, r));
      m[refs.back()] = r;
    }
    EXPECT_EQ(Check(&t), m);
    t.Commit();
  }
  {
    TTxn t(bm_.get());
    EXPECT_EQ(Access(f_).baOpenHeader(&t, false)->GetUsedBlocks(), usedBefore) << "only freed blocks were taken";
  }
  ReopenAll();
  TTxn t(bm_.get());
  EXPECT_EQ(Count(&t), m.size());
  EXPECT_EQ(Scan(&t, true), m);
  EXPECT_EQ(Check(&t), m);
  for (size_t i = 0; i < refs.size(); i += 3) {
    engine_->RecordDelete(&t, refs[i]);
    m.erase(refs[i]);
  }
  for (uint32_t i = 0; i < 50; ++i) {
    const std::string r = Rec(i + 7, ~i);
    const uint64_t ref = Insert(&t, r);
    ASSERT_EQ(m.count(ref), 0u);
    m[ref] = r;
  }
  EXPECT_EQ(Check(&t), m);
  EXPECT_EQ(Scan(&t, false), m);
  t.Commit();
}

TEST_F(StaticRecordTest, TooLargeRecordsAndFullTables) {
  // The dictionary check takes the first block size that fits R + 33 and
  // raises the file's code to it; beyond every size: 15495.
  {
    TvxServerDataDict d;
    d.GetFieldsDescriptor()->AddField("B", "", vxtByteArray, 9000 - 1, 0, false);
    TvxStaticRecordEngine::CheckDescriptor(d.GetRecordDescriptor());
    EXPECT_EQ(d.GetFilesDescriptor()->GetFile(0)->GetBlockSize(), 2);
    TvxBaseSubEngine::CheckAllEngines(&d);
    TvxServerDataDict big;
    big.GetFieldsDescriptor()->AddField("B", "", vxtByteArray, 65500, 0, false);
    const TRaised r = Raised([&] { TvxBaseSubEngine::CheckAllEngines(&big); });
    EXPECT_EQ(r.Code, 15495);
    EXPECT_EQ(r.Class, "EvxStaticRecordEngineException");
  }
  // Create on an existing file whose blocks are too small: 15495, no division by zero.
  NewRecords(100);
  engine_.reset();
  TvxDataDictionary wide;
  wide.GetFieldsDescriptor()->AddField("B", "", vxtByteArray, 5000, 0, false);
  EXPECT_EQ(Raised([&] { TvxBaseRecordEngine::FromDictionary(&wide, nullptr, Accesses(f_)); }).Code, 15495);
  OpenEngine();
  // 9479 before the record count wraps; nothing changes.
  TTxn t(bm_.get());
  const uint64_t a = Insert(&t, Rec(1));
  {
    auto header = Access(f_).baOpenHeader(&t, true);
    PutU32(header->GetHeader() + Static().GetSectionOffset(), UINT32_MAX);
  }
  const TRaised r = Raised([&] { Insert(&t, Rec(2)); });
  EXPECT_EQ(r.Code, 9479);
  EXPECT_EQ(r.Raw, "Table is full.");
  EXPECT_EQ(Count(&t), UINT32_MAX);
  // A new block whose slots would pass 2^32 - 1 in total is refused as well.
  {
    auto header = Access(f_).baOpenHeader(&t, true);
    uint8_t* h = header->GetHeader() + Static().GetSectionOffset();
    PutU32(h, UINT32_MAX - 60);
    PutU32(h + 12, 39);
    PutU32(h + 16, 0);  // no block with free slots: the next insert makes one
  }
  EXPECT_EQ(Raised([&] { Insert(&t, Rec(3)); }).Code, 9479);
  EXPECT_EQ(Get(&t, a), Rec(1));
  t.Rollback();
}

// R10: a batch that fills new blocks leaves the bytes single inserts leave,
// across block boundaries, for records narrow and wide (one to a
// block), packed or spread in the caller's memory, after holes in an
// earlier block.
struct TBatchCase {
  int32_t R;
  int32_t Extra;  // bytes between the records in the caller's memory
};
class StaticRecordBatchTest : public StaticRecordTest, public testing::WithParamInterface<TBatchCase> {};

TEST_P(StaticRecordBatchTest, BatchesIntoNewBlocksLeaveTheBytesOfSingleInserts) {
  const TBatchCase c = GetParam();
  const std::string g = "/db/single.dat";
  NewRecords(c.R);
  NewTable(g, [&](TvxBaseTransaction* x) {
    std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&d_, x, Accesses(g)));
  });
  std::unique_ptr<TvxBaseRecordEngine> single(TvxBaseRecordEngine::FromDictionary(&d_, nullptr, Accesses(g)));
  const uint16_t P = Static().GetGeometry().P;
  // Holes first (both tables alike), then batches that end inside a
  // block, on its last slot and past several blocks.
  std::vector<uint64_t> holes;
  {
    TTxn t(bm_.get());
    for (uint32_t k = 0; k < std::min<uint32_t>(P, 5); ++k) {
      uint64_t a = 0, b = 0;
      const std::string r = Rec(k, k);
      engine_->RecordInsert(&t, a, reinterpret_cast<const uint8_t*>(r.data()));
      single->RecordInsert(&t, b, reinterpret_cast<const uint8_t*>(r.data()));
      ASSERT_EQ(a, b);
      if (k % 2 == 1) holes.push_back(a);
    }
    for (uint64_t ref : holes) {
      engine_->RecordDelete(&t, ref);
      single->RecordDelete(&t, ref);
    }
    t.Commit();
  }
  uint32_t salt = 100;
  size_t records = std::min<size_t>(P, 5) - holes.size();
  for (const size_t count : {size_t{1}, size_t{P} + 1 - holes.size(), size_t{3} * P + 2, size_t{P} - 1}) {
    if (count == 0) continue;
    const size_t stride = static_cast<size_t>(c.R + c.Extra);
    std::vector<uint8_t> batch(count * stride, 0xEE);
    for (size_t i = 0; i < count; ++i) {
      const std::string r = Rec(static_cast<uint32_t>(i), salt++);
      std::memcpy(batch.data() + i * stride, r.data(), r.size());
    }
    std::vector<uint64_t> refs(count), singleRefs(count);
    TTxn t(bm_.get());
    t.FlushNow = true;
    engine_->RecordInsertMany(&t, count, batch.data(), stride, refs.data());
    for (size_t i = 0; i < count; ++i) single->RecordInsert(&t, singleRefs[i], batch.data() + i * stride);
    EXPECT_EQ(refs, singleRefs);
    records += count;
    const TModel m = Check(&t);
    EXPECT_EQ(m.size(), records);
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(m.at(refs[i]), std::string(reinterpret_cast<const char*>(batch.data() + i * stride), c.R)) << i;
    t.Commit();
  }
  const size_t blocks = fs_.Contents(f_).size() / 4096;
  ASSERT_EQ(fs_.Contents(g).size(), blocks * 4096);
  for (uint32_t b = 1; b < blocks; ++b) {
    std::vector<uint8_t> batch = StoredBlock(f_, b), one = StoredBlock(g, b);
    // Blocks differ only in the sequence number of their last commit.
    std::fill(batch.begin() + 8, batch.begin() + 16, 0);
    std::fill(one.begin() + 8, one.begin() + 16, 0);
    ASSERT_EQ(batch, one) << "block " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, StaticRecordBatchTest,
                         testing::Values(TBatchCase{8, 0}, TBatchCase{8, 3}, TBatchCase{12, 0}, TBatchCase{16, 5},
                                         TBatchCase{100, 0}, TBatchCase{1000, 1}, TBatchCase{4056, 0}));

// A batch whose new block would pass the table's limit keeps the records
// of the blocks before it and raises 9479.
TEST_F(StaticRecordTest, ABatchStopsAtTheTablesLimitBlockByBlock) {
  NewRecords(100);  // P = 40
  TTxn t(bm_.get());
  {
    auto header = Access(f_).baOpenHeader(&t, true);
    PutU32(header->GetHeader() + Static().GetSectionOffset(), UINT32_MAX - 50);
  }
  std::vector<uint8_t> records(100 * 60);
  for (size_t i = 0; i < 60; ++i) std::memcpy(records.data() + i * 100, Rec(static_cast<uint32_t>(i)).data(), 100);
  std::vector<uint64_t> refs(60, 0);
  const TRaised r = Raised([&] { engine_->RecordInsertMany(&t, 60, records.data(), 100, refs.data()); });
  EXPECT_EQ(r.Code, 9479);
  EXPECT_EQ(Count(&t), UINT32_MAX - 10) << "the first block's 40 records went in";
  EXPECT_EQ(Get(&t, refs[39]), Rec(39));
  EXPECT_EQ(refs[40], 0u);
  t.Rollback();
}

// Damaged data blocks raise the engine's codes: no crash, no endless walk,
// no write outside a block (run under the sanitizer build too).
TEST_F(StaticRecordTest, DamagedBlocksRaiseTheEngineCode) {
  NewRecords(1000);  // P = 4
  std::vector<uint64_t> refs;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    for (uint32_t i = 0; i < 8; ++i) refs.push_back(Insert(&t, Rec(i)));
    engine_->RecordDelete(&t, refs[6]);
    t.Commit();
  }
  const uint32_t b1 = static_cast<uint32_t>(refs[0] >> 32), b2 = static_cast<uint32_t>(refs[4] >> 32);
  engine_.reset();
  CloseAll();
  const std::vector<uint8_t> good = fs_.Contents(f_);
  auto at = [](uint32_t block, size_t off) { return static_cast<size_t>(block) * 4096 + off; };
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"wrong signature", at(b1, 0), {'X', 'X', 'D', 'H'}},
      {"first free slot beyond P", at(b2, 28), {9, 0}},
      {"used count beyond P", at(b1, 30), {5, 0}},
      {"first free slot names a used slot", at(b2, 28), {1, 0}},
      {"free chain names a used slot", at(b2, 60 + 2 * 1008), {1, 0, 0, 0}},
      {"chain of data blocks loops", at(b2, 16), static_cast<std::vector<uint8_t>>(std::vector<uint8_t>{
                                                     static_cast<uint8_t>(b1), static_cast<uint8_t>(b1 >> 8), 0, 0})},
      {"next block outside the file", at(b1, 16), {0xFF, 0xFF, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.PutFile(f_, good);
    Patch(f_, c.offset, c.bytes);
    NewManager();
    Open(f_);
    OpenEngine();
    TTxn t(bm_.get());
    std::vector<int32_t> codes;
    codes.push_back(Raised([&] { Scan(&t, true); }).Code);
    codes.push_back(Raised([&] { Scan(&t, false); }).Code);
    codes.push_back(Raised([&] {
                      for (int i = 0; i < 3; ++i) Insert(&t, Rec(9));
                    }).Code);
    codes.push_back(Raised([&] {
                      uint64_t ref = 0;
                      do engine_->RecordGetNext(&t, ref, nullptr, ref);
                      while (ref);
                    }).Code);
    codes.push_back(Raised([&] {
                      uint64_t ref;
                      EXPECT_EQ(engine_->RecNoSet(&t, 0xFFFFFFFF, false, nullptr, ref), 8706);
                    }).Code);
    bool raised = false;
    for (int32_t code : codes) {
      if (code != 0) {
        raised = true;
        EXPECT_TRUE(code == 15413 || code == 15409 || code == 8962) << code;
      }
    }
    EXPECT_TRUE(raised);
    t.Rollback();
    engine_.reset();
    CloseAll();
  }
}

// A workload of several commits is stopped at its N-th write, sync, resize
// or delete, N = 1, 2, ...; after power loss (or a killed process) and
// recovery every acknowledged commit is present and nothing else. The
// records go in on the outermost level, or each on a nested level of its
// own as the server inserts rows (R9: counted in memory until the commit
// writes the header; every ninth level rolled back).
class StaticRecordCrashTest : public StaticRecordTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(RowLevels, StaticRecordCrashTest, ::testing::Bool());

TEST_P(StaticRecordCrashTest, PowerLossAtEverySyncPointKeepsEveryAcknowledgedCommit) {
  const bool nested = GetParam();
  TManualClock clock;
  NewRecords(300);
  engine_.reset();
  CloseAll();
  const std::vector<uint8_t> base = fs_.Contents(f_);
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;
  // Model after each commit of the workload.
  std::vector<TModel> states(1);
  auto removeAll = [&] {
    std::vector<std::string> names;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names) vxDeleteFile("/db/" + n);
  };
  // Answers the number of commits reported done.
  auto run = [&](int crashAt, bool record) {
    engine_.reset();
    CloseAll();
    NewManager();
    removeAll();
    fs_.PutFile(f_, base);
    Open(f_);
    OpenEngine();
    if (crashAt > 0) fs_.CrashAt(ops, crashAt);
    int done = 0;
    TModel m;
    std::vector<uint64_t> refs;
    for (int c = 0; c < 4; ++c) {
      TTxn t(bm_.get());
      const bool ok = Raised([&] {
                        for (uint32_t i = 0; i < 30; ++i) {
                          const std::string r = Rec(static_cast<uint32_t>(c * 100 + i), static_cast<uint32_t>(c * 100 + i));
                          if (nested) t.StartLevel();
                          const uint64_t ref = Insert(&t, r);
                          if (nested && i % 9 == 4) {
                            t.Rollback();
                            continue;
                          }
                          if (nested) t.Commit();
                          m[ref] = r;
                          refs.push_back(ref);
                        }
                        for (size_t i = static_cast<size_t>(c); i < refs.size(); i += 7) {
                          if (!m.count(refs[i])) continue;
                          engine_->RecordDelete(&t, refs[i]);
                          m.erase(refs[i]);
                        }
                        t.SetJournal(vx1xRollbackJournalEngineClass().Create("/db/" + std::to_string(t.GetSequence()) +
                                                                           ".v$2"));
                        t.Commit();
                      }).Code == 0;
      if (!ok) {
        Raised([&] { t.Rollback(); });
        break;
      }
      ++done;
      if (record) states.push_back(m);
    }
    engine_.reset();
    CloseAll();
    bm_.reset();
    return done;
  };
  ASSERT_EQ(run(0, true), 4);
  ASSERT_EQ(states.size(), 5u);
  for (bool powerLoss : {true, false}) {
    SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
    int n = 1;
    for (; n < 2000; ++n) {
      SCOPED_TRACE(n);
      const int done = run(n, false);
      const bool crashed = fs_.Crashed();
      fs_.ClearErrors();
      if (powerLoss)
        fs_.PowerLoss();
      else
        fs_.ProcessKill();
      NewManager();
      vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
      Open(f_);
      OpenEngine();
      TTxn t(bm_.get());
      TModel found;
      const TRaised r = Raised([&] { found = Check(&t); });
      EXPECT_EQ(r.Code, 0) << r.Raw;
      t.Rollback();
      // The state is one of the commit points, at least the acknowledged one.
      const auto it = std::find(states.begin(), states.end(), found);
      EXPECT_NE(it, states.end());
      EXPECT_GE(it - states.begin(), done);
      EXPECT_LE(it - states.begin(), done + 1);
      engine_.reset();
      CloseAll();
      if (!crashed) break;
    }
    EXPECT_GT(n, 4);
  }
}


// A walk that keeps its block between steps reads what an unkept walk
// reads, also after a commit changed the kept block, and loses its pin
// (without touching freed memory) when the engine goes first.
TEST_F(StaticRecordTest, AWalkKeepsItsBlockOnlyWhileItIsUnchangedAndTheEngineGivesItBack) {
  NewRecords(1000);  // P = 4
  std::vector<uint64_t> refs;
  {
    TTxn t(bm_.get());
    for (uint32_t i = 0; i < 9; ++i) refs.push_back(Insert(&t, Rec(i)));
    t.Commit();
  }
  auto step = [&](TvxRecordWalkCache& walk, uint64_t current, std::string& rec) {
    uint64_t ref = 0;
    rec.assign(R_, '\0');
    engine_->RecordWalk(nullptr, ref, reinterpret_cast<uint8_t*>(rec.data()), current, true, walk);
    return ref;
  };
  TvxRecordWalkCache walk;
  std::string rec;
  std::vector<uint64_t> order;
  for (uint64_t ref = step(walk, 0, rec); ref != 0; ref = step(walk, ref, rec)) {
    EXPECT_EQ(rec, Get(nullptr, ref));
    order.push_back(ref);
  }
  EXPECT_EQ(order, refs);
  // Stand on the first record; a commit changes the second, in the same block.
  ASSERT_EQ(step(walk, 0, rec), refs[0]);
  Get(nullptr, refs[0]);  // the block is published for hits again
  ASSERT_EQ(step(walk, 0, rec), refs[0]);
  EXPECT_TRUE(walk.Holds());
  {
    TTxn t(bm_.get());
    const std::string now = Rec(77);
    engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(now.data()), nullptr, refs[1]);
    t.Commit();
  }
  ASSERT_EQ(step(walk, refs[0], rec), refs[1]);
  EXPECT_EQ(rec, Rec(77)) << "the kept block was replaced by the commit";
  // The engine goes while the walk holds a pin.
  ASSERT_EQ(step(walk, refs[1], rec), refs[2]);
  Get(nullptr, refs[2]);
  ASSERT_EQ(step(walk, refs[1], rec), refs[2]);
  ASSERT_TRUE(walk.Holds());
  ReopenAll();
  EXPECT_FALSE(walk.Holds());
  walk.Forget();
  EXPECT_EQ(step(walk, refs[1], rec), refs[2]);
}

// A read of a record of the block a walk keeps takes the kept image without
// the block-range check: it must still refuse slots outside 1..P and
// deleted slots of that block, and see a commit that changed or deleted a
// record of the block as a read that keeps nothing would.
TEST_F(StaticRecordTest, ReadsFromTheKeptBlockCheckTheirSlotAndSeeCommits) {
  NewRecords(1000);  // P = 4
  std::vector<uint64_t> refs;
  {
    TTxn t(bm_.get());
    for (uint32_t i = 0; i < 4; ++i) refs.push_back(Insert(&t, Rec(i)));
    t.Commit();
  }
  const uint64_t block = refs[0] >> 32;
  ASSERT_EQ(refs[3] >> 32, block);
  TvxRecordWalkCache walk;
  std::string rec(R_, '\0');
  auto read = [&](uint64_t ref) {
    engine_->RecordGetKept(nullptr, reinterpret_cast<uint8_t*>(rec.data()), ref, walk);
    return rec;
  };
  // Kept: the second read of the block is a hit, and a hit pin is kept.
  Get(nullptr, refs[0]);
  read(refs[0]);
  read(refs[1]);
  ASSERT_TRUE(walk.Holds());
  EXPECT_EQ(read(refs[2]), Rec(2));
  struct TCase {
    uint64_t Ref;
    int32_t Code;
  };
  for (const TCase& c : {TCase{block << 32, vxec::InvalidRecordRef}, TCase{block << 32 | 5, vxec::InvalidRecordRef},
                         TCase{block << 32 | 0xFFFFFFFFu, vxec::InvalidRecordRef}}) {
    EXPECT_EQ(Raised([&] { read(c.Ref); }).Code, c.Code) << std::hex << c.Ref;
    EXPECT_TRUE(walk.Holds());
  }
  // Another transaction commits a change of slot 2 and deletes slot 3.
  {
    TTxn t(bm_.get());
    const std::string now = Rec(55);
    engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(now.data()), nullptr, refs[1]);
    engine_->RecordDelete(&t, refs[2]);
    t.Commit();
  }
  EXPECT_EQ(read(refs[1]), Rec(55));
  EXPECT_EQ(Raised([&] { read(refs[2]); }).Code, vxec::RecordDeleted);
  // Kept again after the commit; a rolled-back delete changes nothing.
  read(refs[0]);
  read(refs[0]);
  ASSERT_TRUE(walk.Holds());
  {
    TTxn t(bm_.get());
    engine_->RecordDelete(&t, refs[3]);
    t.Rollback();
  }
  EXPECT_EQ(read(refs[3]), Rec(3));
  EXPECT_EQ(Raised([&] { read(refs[2]); }).Code, vxec::RecordDeleted);
}

}  // namespace
