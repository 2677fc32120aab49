// The variable record engine with "Null" and "Smart" compression: item
// layout, forwarders made by growing records, references to moved bodies,
// a randomised run in nested transactions against a model, 200k records
// over reopen, positions, descriptor checks and damaged items.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "subengine_test_util.h"
#include "vxsdFilterEngineBase.h"
#include "vxseRecordEngineVariable.h"
#include "vxsrBytes.h"

using namespace vxtest;
using vxsr::GetU16;

namespace {

using TModel = std::map<uint64_t, std::string>;

class VariableRecordTest : public SubEngineFixture, public testing::WithParamInterface<const char*> {
 protected:
  const std::string f_ = "/db/v.dat";
  TvxDataDictionary d_;
  TvxHeapRecordDescriptor* rd_ = nullptr;
  std::unique_ptr<TvxVariableRecordEngine> engine_;
  uint16_t R_ = 0;

  bool Smart() const { return std::string(GetParam()) == "Smart"; }
  // A table of one null-string field of `chars` bytes.
  void NewRecords(int32_t chars) {
    d_.GetFieldsDescriptor()->AddField("S", "", vxtNullString, chars, 0, false);
    R_ = static_cast<uint16_t>(d_.GetFieldsDescriptor()->GetRecordLength());
    d_.RemoveRecordDescriptor();
    rd_ = static_cast<TvxHeapRecordDescriptor*>(
        d_.AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
    rd_->SetRecordEngine("Variable");
    if (!rd_->GetHeapDescriptor()) rd_->AddHeapDescriptor();
    if (!rd_->GetHeapDescriptor()->GetBlockHeapDescriptor()) rd_->GetHeapDescriptor()->AddBlockHeapDescriptor();
    if (Smart()) {
      if (!rd_->GetRecordCompressionDescriptor()) rd_->AddRecordCompressionDescriptor();
      rd_->GetRecordCompressionDescriptor()->SetCompressionEngine("Smart");
    } else {
      rd_->RemoveRecordCompressionDescriptor();
    }
    NewTable(f_, [&](TvxBaseTransaction* x) {
      std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&d_, x, Accesses(f_)));
    });
    OpenEngine();
  }
  void OpenEngine() {
    engine_.reset(static_cast<TvxVariableRecordEngine*>(TvxBaseRecordEngine::FromDictionary(&d_, nullptr, Accesses(f_))));
  }
  void ReopenAll() {
    engine_.reset();
    Reopen(f_);
    OpenEngine();
  }
  void TearDown() override {
    engine_.reset();
    SubEngineFixture::TearDown();
  }
  // A record whose string holds `len` characters (zero bytes after it).
  std::string Rec(size_t len, uint32_t seed) const {
    std::string s(R_, '\0');
    for (size_t i = 0; i < len && i + 2 < R_; ++i) s[i] = static_cast<char>('A' + (seed + i * 7) % 50);
    return s;
  }
  uint64_t Insert(TvxBaseTransaction* t, const std::string& r) {
    uint64_t ref = 0;
    engine_->RecordInsert(t, ref, reinterpret_cast<const uint8_t*>(r.data()));
    return ref;
  }
  void Modify(TvxBaseTransaction* t, uint64_t ref, const std::string& r) {
    engine_->RecordModify(t, reinterpret_cast<const uint8_t*>(r.data()), nullptr, ref);
  }
  std::string Get(TvxBaseTransaction* t, uint64_t ref) {
    std::string s(R_, '\0');
    engine_->RecordGet(t, reinterpret_cast<uint8_t*>(s.data()), ref);
    return s;
  }
  uint32_t Count(TvxBaseTransaction* t) {
    uint32_t n = 0;
    engine_->GetRecordCount(t, n);
    return n;
  }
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
      EXPECT_EQ(c->m->count(r), 0u) << "a record scanned twice";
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
  // The head item of `ref` as stored in `t`'s view.
  std::string Item(TvxBaseTransaction* t, uint64_t ref) {
    TvxReleaseHandle r;
    uint8_t* image;
    uint16_t len;
    const uint8_t* p = engine_->GetHeap()->HeapGet(t, false, r, image, len, static_cast<int32_t>(ref),
                                                   static_cast<uint32_t>(ref >> 32));
    std::string s(reinterpret_cast<const char*>(p), len);
    r.Release();
    return s;
  }
  // Everything the engine answers agrees with the model.
  void Check(TvxBaseTransaction* t, const TModel& m) {
    std::vector<uint64_t> fwd, bwd;
    ASSERT_EQ(Scan(t, true, &fwd), m);
    ASSERT_EQ(Scan(t, false, &bwd), m);
    std::reverse(bwd.begin(), bwd.end());
    ASSERT_EQ(fwd, bwd);
    ASSERT_EQ(Count(t), m.size());
    uint64_t ref = 0;
    std::vector<uint64_t> walked;
    for (engine_->RecordGetNext(t, ref, nullptr, 0); ref; engine_->RecordGetNext(t, ref, nullptr, ref))
      walked.push_back(ref);
    ASSERT_EQ(walked, fwd);
  }
};

TEST_P(VariableRecordTest, ItemLayoutAndForwarders) {
  NewRecords(600);
  TTxn t(bm_.get());
  const std::string small = Rec(2, 1);
  const uint64_t a = Insert(&t, small);
  const std::string item = Item(&t, a);
  if (Smart()) {
    // bitmap byte, two characters, zero: 4 bytes, padded to a 10-byte item.
    ASSERT_EQ(item.size(), 10u);
    EXPECT_EQ(static_cast<uint8_t>(item[0]), 8);
    EXPECT_EQ(static_cast<uint8_t>(item[9]), 5);
    EXPECT_EQ(item.substr(1, 4), std::string("\0", 1) + small.substr(0, 2) + std::string("\0", 1));
  } else {
    ASSERT_EQ(item.size(), 1u + R_);
    EXPECT_EQ(static_cast<uint8_t>(item[0]), 2);
    EXPECT_EQ(item.substr(1), small);
  }
  EXPECT_EQ(Get(&t, a), small);
  if (!Smart()) {
    // Uncompressed items keep their size: a modify stays in place.
    const std::string other = Rec(500, 3);
    Modify(&t, a, other);
    EXPECT_EQ(Item(&t, a).size(), 1u + R_);
    EXPECT_EQ(Get(&t, a), other);
    EXPECT_EQ(Raised([&] { engine_->Iterate(&t, nullptr, nullptr); }).Code, 12289);
    t.Rollback();
    return;
  }
  // Fill the block with records, then grow the first: it moves, leaving a forwarder.
  TModel m{{a, small}};
  for (uint32_t i = 0; i < 200; ++i) {
    const std::string r = Rec(Smart() ? 300 : 10, i);
    const uint64_t ref = Insert(&t, r);
    m[ref] = r;
    if ((ref >> 32) != (a >> 32)) break;
  }
  const std::string big = Rec(590, 7);
  std::string old(R_, '\0');
  engine_->RecordModify(&t, reinterpret_cast<const uint8_t*>(big.data()), reinterpret_cast<uint8_t*>(old.data()), a);
  EXPECT_EQ(old, small);
  m[a] = big;
  const std::string fwd = Item(&t, a);
  uint64_t body = 0;
  if (fwd.size() == 9) {
    EXPECT_EQ(static_cast<uint8_t>(fwd[0]), 4);
    body = vxsr::GetU64(reinterpret_cast<const uint8_t*>(fwd.data()) + 1);
    EXPECT_EQ(static_cast<uint8_t>(Item(&t, body)[0]) & 1, 1);
    // A moved body's reference is no record reference.
    for (auto run : std::vector<std::function<void()>>{[&] { Get(&t, body); },
                                                       [&] { engine_->RecordDelete(&t, body); },
                                                       [&] { Modify(&t, body, small); }}) {
      const TRaised r = Raised(run);
      EXPECT_EQ(r.Code, 15412);
      EXPECT_EQ(r.Raw, "Record reference number is invalid");
    }
  } else {
    ADD_FAILURE() << "the record did not move (item of " << fwd.size() << " bytes)";
  }
  EXPECT_EQ(Get(&t, a), big);
  Check(&t, m);
  // Modifying a moved record again frees the old body first.
  const std::string big2 = Rec(580, 9);
  Modify(&t, a, big2);
  m[a] = big2;
  if (body) {
    EXPECT_NE(Raised([&] { Item(&t, body); }).Code, 0) << "old body freed";
  }
  Check(&t, m);
  // Deleting a moved record frees both items and lowers the count by one.
  const uint32_t before = Count(&t);
  engine_->RecordDelete(&t, a);
  m.erase(a);
  EXPECT_EQ(Count(&t), before - 1);
  Check(&t, m);
  EXPECT_EQ(Raised([&] { engine_->Iterate(&t, nullptr, nullptr); }).Code, 12289);
  t.Rollback();
}

// Deleting a record that moved gives back the space of its moved body as
// well as that of its forwarder, measured in the blocks that held them (a
// record in the body's block keeps that block in the heap). Only compressed
// records change size and move.
TEST_P(VariableRecordTest, DeletingAMovedRecordGivesBackTheSpaceOfItsBody) {
  NewRecords(600);
  if (!Smart()) return;
  TTxn t(bm_.get());
  auto freeIn = [&](uint64_t ref) {
    TvxReleaseHandle r;
    uint8_t* image = engine_->GetHeap()->GetDataBlock(&t, static_cast<uint32_t>(ref >> 32), r, false);
    const int32_t free = engine_->GetHeap()->GetBlockHeap()->GetFreeSpace(image);
    r.Release();
    return free;
  };
  const uint64_t a = Insert(&t, Rec(2, 1));
  uint64_t last = a;
  for (uint32_t i = 0; i < 200 && (last >> 32) == (a >> 32); ++i) last = Insert(&t, Rec(300, i));
  ASSERT_NE(last >> 32, a >> 32) << "a's block is full";
  Modify(&t, a, Rec(590, 7));
  const std::string forwarder = Item(&t, a);
  ASSERT_EQ(forwarder.size(), 9u) << "the record moved";
  const uint64_t body = vxsr::GetU64(reinterpret_cast<const uint8_t*>(forwarder.data()) + 1);
  const int32_t bodyLength = static_cast<int32_t>(Item(&t, body).size());
  ASSERT_EQ(body >> 32, last >> 32) << "the body shares the block of the last insert";
  const int32_t headBefore = freeIn(a), bodyBefore = freeIn(body);
  engine_->RecordDelete(&t, a);
  // The free figure holds back up to 8 bytes of freed space (a directory
  // entry of the next segment).
  EXPECT_GE(freeIn(a) - headBefore, 9 - 8) << "the forwarder's space";
  EXPECT_GE(freeIn(body) - bodyBefore, bodyLength - 8) << "the moved body's space";
  EXPECT_NE(Raised([&] { Item(&t, body); }).Code, 0) << "the body is gone";
  t.Rollback();
}

TEST_P(VariableRecordTest, RandomisedRunInNestedTransactionsMatchesAModel) {
  NewRecords(900);
  std::mt19937 rng(185);
  std::vector<TModel> levels(1);
  auto tx = std::make_unique<TTxn>(bm_.get());  // ends before the reopen
  TTxn& t = *tx;
  t.FlushNow = true;
  for (int step = 0; step < 700; ++step) {
    SCOPED_TRACE(step);
    TModel& m = levels.back();
    const int op = static_cast<int>(rng() % 100);
    auto pick = [&] { return std::next(m.begin(), static_cast<long>(rng() % m.size())); };
    if (op < 40 || m.empty()) {
      const std::string r = Rec(rng() % 200, static_cast<uint32_t>(step));
      m[Insert(&t, r)] = r;
    } else if (op < 70) {
      auto it = pick();
      const std::string r = Rec(rng() % 880, static_cast<uint32_t>(step));  // grows: forwarders
      Modify(&t, it->first, r);
      it->second = r;
    } else if (op < 90) {
      auto it = pick();
      engine_->RecordDelete(&t, it->first);
      m.erase(it);
    } else if (op < 95 && levels.size() < 4) {
      t.StartLevel();
      levels.push_back(levels.back());
    } else if (levels.size() > 1) {
      if (rng() % 2) {
        t.Commit();
        levels[levels.size() - 2] = levels.back();
      } else {
        t.Rollback();
        engine_->TransactionEnded(&t);  // the cached heap map may hold rolled-back blocks
      }
      levels.pop_back();
    }
    if (step % 5 == 0) Check(&t, levels.back());
    for (auto& [ref, bytes] : levels.back()) ASSERT_EQ(Get(&t, ref), bytes);
    ASSERT_NO_THROW(bm_->bmCheckInvariants()) << "step " << step;
  }
  while (levels.size() > 1) {
    t.Commit();
    levels[levels.size() - 2] = levels.back();
    levels.pop_back();
  }
  t.Commit();
  engine_->TransactionEnded(&t);
  tx.reset();
  ReopenAll();
  TTxn r(bm_.get());
  Check(&r, levels[0]);
  size_t i = 0;
  for (auto& [ref, bytes] : levels[0]) {
    (void)bytes;
    ++i;
    if (i % 37) continue;
    uint32_t pos = 0;
    uint64_t back = 0;
    ASSERT_EQ(engine_->RecNoGet(&r, nullptr, false, pos, ref), 0);
    ASSERT_EQ(engine_->RecNoSet(&r, pos, false, nullptr, back), 0);
    EXPECT_EQ(back, ref);
  }
  r.Rollback();
}

// Passes the records whose first byte is not in `refused`.
class TFirstByteFilter : public TvxBaseFilterEngine {
 public:
  explicit TFirstByteFilter(std::string refused) : TvxBaseFilterEngine(nullptr, nullptr), refused_(std::move(refused)) {
    SetActive(true);
  }
  TvxBaseFilterDescriptor* GetDescriptor() override { return nullptr; }
  bool MatchRecord(const void* record) override {
    return refused_.find(*static_cast<const char*>(record)) == std::string::npos;
  }

 private:
  std::string refused_;
};

// Record numbers count the records the filter passes in storage order, from
// the start or from the end; a record the filter refuses has no number
// (8709) from either end.
TEST_P(VariableRecordTest, RecordNumbersUnderAFilterFromBothEnds) {
  NewRecords(600);
  TTxn t(bm_.get());
  std::vector<uint64_t> refs;
  for (char c : std::string("ABCDEF")) {
    std::string r = Rec(3, 0);
    r[0] = c;
    refs.push_back(Insert(&t, r));
  }
  TFirstByteFilter filter("BE");  // passing: A C D F
  struct TCase {
    int Record;
    bool FromEnd;
    bool Filtered;
    int32_t Answer;
    uint32_t Position;
  } cases[] = {
      {2, false, false, 0, 3}, {2, true, false, 0, 4}, {2, false, true, 0, 2},    {2, true, true, 0, 3},
      {5, true, true, 0, 1},   {0, true, true, 0, 4},  {1, false, true, 8709, 0}, {1, true, true, 8709, 0},
      {4, true, true, 8709, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>('A' + c.Record)) + (c.FromEnd ? " from the end" : "") +
                 (c.Filtered ? " filtered" : ""));
    uint32_t position = 99;
    EXPECT_EQ(engine_->RecNoGet(&t, c.Filtered ? &filter : nullptr, c.FromEnd, position, refs[c.Record]), c.Answer);
    if (c.Answer == 0) {
      EXPECT_EQ(position, c.Position);
    }
  }
  t.Rollback();
}

TEST_P(VariableRecordTest, TwoHundredThousandRecordsSurviveReopen) {
  NewRecords(60);
  TModel m;
  std::vector<uint64_t> refs;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    for (uint32_t i = 0; i < 200000; ++i) {
      const std::string r = Rec(8 + i % 20, i);
      refs.push_back(Insert(&t, r));
      m[refs.back()] = r;
    }
    for (uint32_t i = 0; i < 200000; i += 5) {
      const std::string r = Rec(55, i);  // grown: many move
      Modify(&t, refs[i], r);
      m[refs[i]] = r;
      engine_->RecordDelete(&t, refs[i + 1]);
      m.erase(refs[i + 1]);
    }
    t.Commit();
    engine_->TransactionEnded(&t);
  }
  ReopenAll();
  TTxn t(bm_.get());
  EXPECT_EQ(Count(&t), m.size());
  EXPECT_EQ(Scan(&t, true), m);
  t.StartLevel();
  for (uint32_t i = 2; i < 200000; i += 50) engine_->RecordDelete(&t, refs[i]);
  t.Rollback();
  engine_->TransactionEnded(&t);
  EXPECT_EQ(Count(&t), m.size());
  EXPECT_EQ(Scan(&t, false), m);
  t.Rollback();
}

TEST_P(VariableRecordTest, DescriptorChecksAndDamagedItems) {
  // Not a heap record descriptor; too large for any block.
  {
    TvxServerDataDict d;
    d.GetFieldsDescriptor()->AddField("S", "", vxtNullString, 10, 0, false);
    d.GetRecordDescriptor()->SetRecordEngine("Variable");
    const TRaised r = Raised([&] { TvxBaseSubEngine::CheckAllEngines(&d); });
    EXPECT_EQ(r.Code, 10004);
    EXPECT_EQ(r.Raw, "Record descriptor must be a TvxHeapRecordDescriptor is required");
  }
  NewRecords(40);
  uint64_t a = 0;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    a = Insert(&t, Rec(30, 1));
    t.Commit();
    engine_->TransactionEnded(&t);
  }
  engine_.reset();
  CloseAll();
  const std::vector<uint8_t> good = fs_.Contents(f_);
  const uint32_t block = static_cast<uint32_t>(a >> 32);
  // Find the item in the stored block: its first byte is the flags.
  TvxDataDictionary probe;
  (void)probe;
  const size_t base = static_cast<size_t>(block) * 4096;
  // The segment area starts at 28: length word, then the item.
  const uint16_t len = GetU16(good.data() + base + 28);
  ASSERT_GE(len, 10);
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"forwarder flag on a full item pointing nowhere", base + 30, {4, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"padding flag with a bad padding byte", base + 30, {8}},
      {"uncompressed flag with a wrong length, or a moved body's flag", base + 30,
       {static_cast<uint8_t>(Smart() ? 2 : 1)}},
      {"block signature", base, {'V', 'X', 'H', 'Q'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.PutFile(f_, good);
    Patch(f_, c.offset, c.bytes);
    if (std::string(c.what).find("padding") != std::string::npos)
      Patch(f_, base + 30 + len - 1, {0});
    NewManager();
    Open(f_);
    OpenEngine();
    TTxn t(bm_.get());
    const TRaised r = Raised([&] { Get(&t, a); });
    EXPECT_NE(r.Code, 0);
    EXPECT_TRUE(r.Code == 8962 || r.Code == 15412 || r.Code == 15416 || r.Code == 15492 || r.Code == 15409)
        << r.Code << " " << r.Raw;
    // Scans skip moved bodies; every other damage stops them.
    if (Smart() || std::string(c.what).find("moved") == std::string::npos) {
      EXPECT_NE(Raised([&] { Scan(&t, true); }).Code, 0);
    }
    t.Rollback();
    engine_.reset();
    CloseAll();
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, VariableRecordTest, testing::Values("Null", "Smart"));

}  // namespace
