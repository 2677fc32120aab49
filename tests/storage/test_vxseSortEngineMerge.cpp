#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vxTestTemporaryCursor.h"
#include "vxseSortEngineMerge.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"

namespace {

constexpr int64_t kRunBuffer = 0x100000;  // 4096 records of the fixture per run

// Records: K (Int32, the sort key), Seq (Int32, the put order), Pad (a
// string that brings the buffered record length to 256 bytes, so that a
// buffer limited to 1 MB holds 4096 records).
class MergeSortTest : public ::testing::Test {
 public:
  void SetUp() override {
    vxStorageStartup();
    vxTestInstallTemporaryCursors();
    vxSetDeadline(0, true);
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_.SessionOpen(s, "sort", "", "", 0), 0);
    session_ = s;
    ASSERT_EQ(session_->DatabaseOpen(database_, "Name", "alias", nullptr, TvxServerOpenMode::ReadWrite,
                                     TvxServerShareMode::Shared, 0),
              0);
    dictionary_ = std::make_unique<TvxDataDictionary>();
    auto* fields = dictionary_->GetFieldsDescriptor();
    fields->AddField("K", "", vxtInt32, 0, 0, false);
    fields->AddField("Seq", "", vxtInt32, 0, 0, false);
    fields->AddField("Pad", "", vxtNullString, 240, 0, false);
    auto* index = dictionary_->EnsureIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", 1);
    static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    index_ = index;
    length_ = fields->GetRecordLength();
  }
  void TearDown() override {
    sort_.reset();
    session_->Free();
    vxCreateTemporaryCursorHook = nullptr;
    vxSetDeadline(0, true);
  }

  void NewSort() {
    sort_ = std::make_unique<TvxMergeSortEngine>(database_, index_, dictionary_.get(), kRunBuffer);
    // The pad brings the buffered length to 256 bytes.
    ASSERT_EQ(sort_->GetBufferedRecordLength(), 256) << "record length " << length_;
    ASSERT_EQ(sort_->GetMaximumRecords(), 4096);
  }
  std::vector<uint8_t> Record(int32_t key, int32_t seq, bool keyNull = false) {
    std::vector<uint8_t> r(static_cast<size_t>(length_));
    auto* f = dictionary_->GetFieldsDescriptor();
    f->InitRecord(r.data());
    if (!keyNull) f->SetRecordField(0, r.data(), &key);
    f->SetRecordField(1, r.data(), &seq);
    std::vector<char> pad(static_cast<size_t>(f->GetField(2)->GetLength()), 0);
    std::memcpy(pad.data(), "pad", 3);
    f->SetRecordField(2, r.data(), pad.data());
    return r;
  }
  // (key, seq) of a record; key -1 for null.
  std::pair<int32_t, int32_t> Fields(const void* record) {
    auto* f = dictionary_->GetFieldsDescriptor();
    int32_t k = 0, s = 0;
    bool n1 = false, n2 = false;
    f->GetRecordField(0, record, &k, n1);
    f->GetRecordField(1, record, &s, n2);
    return {n1 ? -1 : k, s};
  }
  // Puts `keys` in order (seq = position); answers the model: (key, seq)
  // sorted by key (null first), ties in any order.
  std::vector<std::pair<int32_t, int32_t>> PutAll(const std::vector<int32_t>& keys) {
    std::vector<std::pair<int32_t, int32_t>> model;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto r = Record(keys[i], static_cast<int32_t>(i), keys[i] < 0);
      EXPECT_EQ(sort_->Put(r.data()), 0);
      model.emplace_back(keys[i], static_cast<int32_t>(i));
    }
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return model;
  }
  std::vector<std::pair<int32_t, int32_t>> GetAll() {
    std::vector<std::pair<int32_t, int32_t>> out;
    std::vector<uint8_t> r(static_cast<size_t>(length_));
    int32_t code;
    while ((code = sort_->Get(r.data())) == 0) out.push_back(Fields(r.data()));
    EXPECT_EQ(code, 8706);
    return out;
  }
  // The key order must match the model exactly; each key group must hold
  // the same records (equal keys come in no particular order).
  void ExpectSorted(std::vector<std::pair<int32_t, int32_t>> got, std::vector<std::pair<int32_t, int32_t>> model) {
    ASSERT_EQ(got.size(), model.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, model[i].first) << "at " << i;
    std::sort(got.begin(), got.end());
    std::sort(model.begin(), model.end());
    EXPECT_EQ(got, model);
  }
  std::vector<int32_t> RandomKeys(size_t n, int32_t range, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(-1, range);  // -1: a null key
    std::vector<int32_t> keys(n);
    for (auto& k : keys) k = d(rng);
    return keys;
  }

  TvxTestServerEngine engine_;
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
  std::unique_ptr<TvxDataDictionary> dictionary_;
  TvxIndexDescriptor* index_ = nullptr;
  int32_t length_ = 0;
  std::unique_ptr<TvxMergeSortEngine> sort_;
};

TEST_F(MergeSortTest, ElevenRunsMergeAsFiveFiveThenThree) {
  NewSort();
  // Ten full buffers and 100 records more: eleven runs, many duplicate keys.
  auto model = PutAll(RandomKeys(10 * 4096 + 100, 700, 11));
  EXPECT_EQ(sort_->GetRunCount(), 10);
  EXPECT_EQ(vxTestTemporaryCursors().Created, 10);

  std::vector<uint8_t> first(static_cast<size_t>(length_));
  ASSERT_EQ(sort_->Get(first.data()), 0);
  // Runs 1-5 into 12, 6-10 into 13, then 11, 12 and 13 read together.
  EXPECT_EQ(sort_->GetRunsWritten(), 13);
  EXPECT_EQ(vxTestTemporaryCursors().Created, 13);
  EXPECT_EQ(sort_->GetRunCount(), 3);
  EXPECT_EQ(vxTestTemporaryCursors().Live, 3);

  auto got = GetAll();
  got.insert(got.begin(), Fields(first.data()));
  ExpectSorted(got, model);
  // Exhausted runs are freed as they end; a further Get stays at the end.
  EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
  EXPECT_EQ(sort_->Get(nullptr), 8706);
  EXPECT_EQ(sort_->GetTotalRecords(), 10 * 4096 + 100);
  // Nothing more is collected once reading began.
  EXPECT_EQ(sort_->Put(Record(1, 1).data()), vxec::CapabilityNotSupported);
}

TEST_F(MergeSortTest, BufferBoundaryDecidesBetweenMemoryAndRuns) {
  struct TCase {
    size_t records;
    int runs;  // written by the time reading starts
  };
  const TCase cases[] = {{1, 0}, {2, 0}, {15, 0}, {16, 0}, {4096, 0}, {4097, 2}, {5 * 4096, 5}, {5 * 4096 + 1, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    vxTestInstallTemporaryCursors();
    NewSort();
    auto model = PutAll(RandomKeys(c.records, 50, static_cast<uint32_t>(c.records)));
    EXPECT_EQ(sort_->GetRunCount(), c.records > 4096 ? static_cast<int>((c.records - 1) / 4096) : 0);
    auto got = GetAll();
    ExpectSorted(got, model);
    EXPECT_EQ(sort_->GetRunsWritten(), c.runs);
    EXPECT_EQ(vxTestTemporaryCursors().Created, c.runs);  // no table for what fits the buffer
    EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
  }
}

TEST_F(MergeSortTest, SortedReversedAndEqualInputs) {
  const size_t n = 3 * 4096 + 7;
  std::vector<std::vector<int32_t>> inputs(3, std::vector<int32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    inputs[0][i] = static_cast<int32_t>(i);
    inputs[1][i] = static_cast<int32_t>(n - i);
    inputs[2][i] = 42;
  }
  for (auto& keys : inputs) {
    vxTestInstallTemporaryCursors();
    NewSort();
    auto model = PutAll(keys);
    ExpectSorted(GetAll(), model);
  }
}

TEST_F(MergeSortTest, EmptyEngineAnswersEndOfData) {
  NewSort();
  EXPECT_EQ(sort_->Get(nullptr), 8706);
  EXPECT_EQ(sort_->Get(nullptr), 8706);
  NewSort();
  bool start = false;
  EXPECT_FALSE(sort_->Iterate(nullptr, &start, nullptr, [](void*, const void*, bool) { return true; }));
  NewSort();
  EXPECT_FALSE(sort_->IterateGroup(nullptr, nullptr, [](void*, const void*, bool) { return true; }));
  EXPECT_EQ(vxTestTemporaryCursors().Created, 0);
}


TEST_F(MergeSortTest, IterateFlagsTheFirstRecordOfEachKeyGroup) {
  for (size_t n : {size_t{300}, size_t{11 * 4096 - 5}}) {
    SCOPED_TRACE(n);
    vxTestInstallTemporaryCursors();
    NewSort();
    auto model = PutAll(RandomKeys(n, 200, 7));
    struct TCtx {
      MergeSortTest* T;
      std::vector<std::pair<int32_t, int32_t>> Got;
      std::vector<bool> Starts;
      bool* Flag;
    };
    bool flag = false;
    TCtx ctx{this, {}, {}, &flag};
    std::vector<uint8_t> buffer(static_cast<size_t>(length_));
    EXPECT_TRUE(sort_->Iterate(buffer.data(), &flag, &ctx, [](void* c, const void* r, bool start) {
      auto* x = static_cast<TCtx*>(c);
      EXPECT_EQ(*x->Flag, start);
      x->Got.push_back(x->T->Fields(r));
      x->Starts.push_back(start);
      return true;
    }));
    ExpectSorted(ctx.Got, model);
    for (size_t i = 0; i < ctx.Got.size(); ++i)
      ASSERT_EQ(ctx.Starts[i], i == 0 || ctx.Got[i].first != ctx.Got[i - 1].first) << "at " << i;
    EXPECT_EQ(sort_->Get(nullptr), 8706);
  }
}

TEST_F(MergeSortTest, IterateStopsWhenTheCallbackSaysSo) {
  NewSort();
  PutAll({5, 3, 9, 1});
  int calls = 0;
  EXPECT_FALSE(sort_->Iterate(nullptr, nullptr, &calls, [](void* c, const void*, bool) {
    return ++*static_cast<int*>(c) < 2;
  }));
  EXPECT_EQ(calls, 2);
  // The walk goes on where it stopped.
  std::vector<uint8_t> r(static_cast<size_t>(length_));
  ASSERT_EQ(sort_->Get(r.data()), 0);
  EXPECT_EQ(Fields(r.data()).first, 5);
}

TEST_F(MergeSortTest, IterateGroupDeliversOneGroupPerCall) {
  // Keys A, A, B (and a third group), from memory, from table runs and
  // from memory runs (chunks of 256 records under the default limit).
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    const bool withRuns = mode > 0;
    vxTestInstallTemporaryCursors();
    if (mode == 2)
      sort_ = std::make_unique<TvxMergeSortEngine>(database_, index_, dictionary_.get(), vxMergeSortBufferLimit, 0x10000);
    else
      NewSort();
    std::vector<int32_t> keys = {20, 10, 10, 30};
    if (withRuns) {
      keys.assign(4096 * 2 + 3, 30);  // a large third group
      keys[0] = 20;
      keys[4096] = 10;
      keys[8192] = 10;
    }
    auto model = PutAll(keys);
    EXPECT_EQ(sort_->GetMemoryRunCount(), mode == 2 ? 32 : 0);
    std::vector<std::vector<std::pair<int32_t, int32_t>>> groups;
    while (true) {
      std::vector<std::pair<int32_t, int32_t>> group;
      std::pair<MergeSortTest*, decltype(group)*> ctx{this, &group};
      bool any = sort_->IterateGroup(nullptr, &ctx, [](void* c, const void* r, bool) {
        auto* x = static_cast<std::pair<MergeSortTest*, std::vector<std::pair<int32_t, int32_t>>*>*>(c);
        x->second->push_back(x->first->Fields(r));
        return true;
      });
      if (!any) break;
      groups.push_back(group);
    }
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].size(), 2u);
    EXPECT_EQ(groups[0][0].first, 10);
    EXPECT_EQ(groups[0][1].first, 10);
    EXPECT_EQ(groups[1].size(), 1u);
    EXPECT_EQ(groups[1][0].first, 20);
    EXPECT_EQ(groups[2].size(), keys.size() - 3);
    std::vector<std::pair<int32_t, int32_t>> all;
    for (auto& g : groups) all.insert(all.end(), g.begin(), g.end());
    ExpectSorted(all, model);
  }
}

TEST_F(MergeSortTest, TimeOutEndsTheSortAndTheMerge) {
  // In the buffer's sort: the 4097th Put sorts 4096 records.
  NewSort();
  auto keys = RandomKeys(4096, 1000, 3);
  PutAll(keys);
  vxSetDeadline(1, true);  // less than the 10 ms margin: reached
  int32_t code = 0;
  try {
    sort_->Put(Record(1, 1).data());
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 15461);
  EXPECT_EQ(vxTestTemporaryCursors().Live, 0);

  // In an intermediate merge: six runs need one.
  vxSetDeadline(0, true);
  vxTestInstallTemporaryCursors();
  NewSort();
  PutAll(RandomKeys(6 * 4096, 1000, 4));
  vxSetDeadline(1, true);
  code = 0;
  try {
    sort_->Get(nullptr);
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 15461);
  vxSetDeadline(0, true);
  sort_.reset();  // frees every run, the half-written one included
  EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
}

TEST_F(MergeSortTest, RunTableErrors) {
  // A failing insert while writing a run: the code, and the run is dropped.
  NewSort();
  PutAll(RandomKeys(4096, 100, 5));
  vxTestTemporaryCursors().FailInsertAt = 10;
  EXPECT_EQ(sort_->Put(Record(1, 1).data()), 9218);
  EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
  EXPECT_EQ(sort_->GetRunCount(), 0);

  // A failing insert into an intermediate merge's run raises with its code.
  vxTestInstallTemporaryCursors();
  NewSort();
  PutAll(RandomKeys(6 * 4096, 100, 6));
  // The last buffer is written as a run first (4096 inserts), then the merge.
  vxTestTemporaryCursors().FailInsertAt = vxTestTemporaryCursors().Inserts + 4096 + 50;
  int32_t code = 0;
  std::string cls;
  try {
    sort_->Get(nullptr);
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
    cls = e.ClassName();
  }
  EXPECT_EQ(code, 9218);
  EXPECT_EQ(cls, "EvxMergeSortEngineException");
  // Reading does not go on over runs that lost their place.
  code = 0;
  try {
    sort_->Get(nullptr);
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 9218);
  EXPECT_THROW(sort_->Iterate(nullptr, nullptr, nullptr, [](void*, const void*, bool) { return true; }),
               EvxMergeSortEngineException);
  sort_.reset();
  EXPECT_EQ(vxTestTemporaryCursors().Live, 0);

  // A run that fails while it is read back (a record of a later batch, in
  // the last merge): the records handed out before are the first ones in
  // order, then the read's code, again on every later read.
  vxTestInstallTemporaryCursors();
  NewSort();
  auto model = PutAll(RandomKeys(3 * 4096, 100, 8));
  vxTestTemporaryCursors().FailBatchReadAt = 5000;  // of 12288 reads, 256 records to a batch
  std::vector<std::pair<int32_t, int32_t>> got;
  std::vector<uint8_t> r(static_cast<size_t>(length_));
  code = 0;
  try {
    while (sort_->Get(r.data()) == 0) got.push_back(Fields(r.data()));
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 9218);
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), model.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, model[i].first) << "at " << i;
  EXPECT_THROW(sort_->Get(r.data()), EvxMergeSortEngineException);
  sort_.reset();
  EXPECT_EQ(vxTestTemporaryCursors().Live, 0);

  // Without temporary tables at all: 12289 from the first run.
  vxCreateTemporaryCursorHook = nullptr;
  NewSort();
  PutAll(RandomKeys(4096, 100, 7));
  code = 0;
  try {
    sort_->Put(Record(1, 1).data());
  } catch (const EvxBaseException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, 12289);
}

// A run's batch that does not hold what it says is refused whole before
// any of its records is handed out (8962), and so is every later read.
TEST_F(MergeSortTest, DamagedRunBatchesAreRefused) {
  for (int kind = 1; kind <= 4; ++kind) {
    SCOPED_TRACE(kind);
    vxTestInstallTemporaryCursors();
    NewSort();
    auto model = PutAll(RandomKeys(3 * 4096, 100, 30 + static_cast<uint32_t>(kind)));
    vxTestTemporaryCursors().DamageBatchAt = 10;  // the first batches come when the runs open
    vxTestTemporaryCursors().DamageKind = kind;
    std::vector<std::pair<int32_t, int32_t>> got;
    std::vector<uint8_t> r(static_cast<size_t>(length_));
    int32_t code = 0;
    std::string cls;
    try {
      while (sort_->Get(r.data()) == 0) got.push_back(Fields(r.data()));
    } catch (const EvxBaseException& e) {
      code = e.GetErrorCode();
      cls = e.ClassName();
    }
    EXPECT_EQ(code, 8962);
    EXPECT_EQ(cls, "EvxMergeSortEngineException");
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), model.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, model[i].first) << "at " << i;
    EXPECT_THROW(sort_->Get(r.data()), EvxMergeSortEngineException);
    sort_.reset();
    EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
  }
}

// Memory runs (chunks of 256 records of the fixture) under a limit of 4096
// records: what fits the limit comes back merged from memory in exactly
// the order of a stable sort (words complete: equal keys in put order);
// reaching the limit writes every memory run and the buffer as one table
// run, the run memory is filled again for the next records, and the table
// runs are merged as before. Get and then Iterate continue each other;
// Iterate's group starts follow the keys.
TEST_F(MergeSortTest, MemoryRunsAgreeWithAStableSort) {
  constexpr int32_t kChunkBytes = 0x10000;  // 256 records of 256 bytes
  struct TCase {
    size_t Records;
    int Shape;  // 0 random with nulls and duplicates, 1 descending, 2 all equal, 3 ascending, 4 two keys
  };
  const TCase cases[] = {{1, 0},        {255, 0},      {256, 1},          {257, 0},         {300, 2},
                         {777, 4},      {2 * 256, 1},  {4095, 0},         {4096, 3},        {4097, 0},
                         {4096 + 256, 1}, {3 * 4096 + 100, 0}, {5 * 4096 + 1, 2}, {7 * 4096 + 513, 0}};
  uint32_t seed = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Records << " records, shape " << c.Shape);
    vxTestInstallTemporaryCursors();
    sort_ = std::make_unique<TvxMergeSortEngine>(database_, index_, dictionary_.get(), kRunBuffer, kChunkBytes);
    ASSERT_EQ(sort_->GetChunkRecords(), 256);
    std::vector<int32_t> keys = RandomKeys(c.Records, 60, ++seed);
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto n = static_cast<int32_t>(c.Records);
      const auto at = static_cast<int32_t>(i);
      if (c.Shape == 1) keys[i] = n - at;
      if (c.Shape == 2) keys[i] = 7;
      if (c.Shape == 3) keys[i] = at;
      if (c.Shape == 4) keys[i] = at % 2 ? 1 : -1;
    }
    auto model = PutAll(keys);
    const size_t tableRuns = c.Records > 4096 ? (c.Records + 4095) / 4096 : 0;
    // Before reading: the full table runs written, the rest in memory runs.
    EXPECT_EQ(sort_->GetRunCount(), static_cast<int>(tableRuns ? tableRuns - 1 : 0));
    const size_t left = c.Records - (tableRuns ? (tableRuns - 1) * 4096 : 0);
    EXPECT_EQ(sort_->GetMemoryRunCount(), static_cast<int>((left - 1) / 256));

    // The first half through Get, the rest through Iterate.
    struct TCtx {
      MergeSortTest* T;
      std::vector<std::pair<int32_t, int32_t>> Got;
      std::vector<bool> Starts;
    } ctx{this, {}, {}};
    std::vector<uint8_t> r(static_cast<size_t>(length_));
    const size_t viaGet = c.Records / 2;
    for (size_t i = 0; i < viaGet; ++i) {
      ASSERT_EQ(sort_->Get(r.data()), 0);
      ctx.Got.push_back(Fields(r.data()));
    }
    EXPECT_EQ(sort_->Iterate(nullptr, nullptr, &ctx,
                             [](void* p, const void* rec, bool start) {
                               auto* x = static_cast<TCtx*>(p);
                               x->Got.push_back(x->T->Fields(rec));
                               x->Starts.push_back(start);
                               return true;
                             }),
              c.Records > viaGet);
    if (tableRuns == 0)
      ASSERT_EQ(ctx.Got, model);  // equal keys in put order
    else
      ExpectSorted(ctx.Got, model);
    for (size_t i = viaGet; i < ctx.Got.size(); ++i)
      ASSERT_EQ(ctx.Starts[i - viaGet], i == viaGet || ctx.Got[i].first != ctx.Got[i - 1].first) << "at " << i;
    EXPECT_EQ(sort_->Get(nullptr), 8706);
    // Runs written: one per 4096 records, plus the merges of five into one.
    int written = static_cast<int>(tableRuns);
    for (size_t runs = tableRuns; runs > 5; runs -= 4) ++written;
    EXPECT_EQ(sort_->GetRunsWritten(), written);
    EXPECT_EQ(vxTestTemporaryCursors().Created, written);
    EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
  }
}

// Writing the memory runs into a table run when the limit is reached: a
// failed insert or a time-out frees the table and keeps every record in
// memory, so that the next Put writes them all again and nothing is lost
// or doubled.
TEST_F(MergeSortTest, AFailedWriteOfTheMemoryRunsLosesNothing) {
  for (bool timeOut : {false, true}) {
    SCOPED_TRACE(timeOut ? "time-out" : "failed insert");
    vxTestInstallTemporaryCursors();
    sort_ = std::make_unique<TvxMergeSortEngine>(database_, index_, dictionary_.get(), kRunBuffer, 0x10000);
    auto keys = RandomKeys(4096, 300, timeOut ? 21 : 22);
    // The last chunk's keys all equal: its sort has no pass to check the
    // deadline in, so the time-out comes from the merge into the table.
    if (timeOut) std::fill(keys.end() - 256, keys.end(), 77);
    auto model = PutAll(keys);
    EXPECT_EQ(sort_->GetMemoryRunCount(), 15);
    auto extra = Record(150, 4096);
    int32_t code = 0;
    if (timeOut) {
      vxSetDeadline(1, true);
      try {
        sort_->Put(extra.data());
      } catch (const EvxBaseException& e) {
        code = e.GetErrorCode();
      }
      vxSetDeadline(0, true);
      EXPECT_EQ(code, 15461);
    } else {
      vxTestTemporaryCursors().FailInsertAt = vxTestTemporaryCursors().Inserts + 2000;
      code = sort_->Put(extra.data());
      EXPECT_EQ(code, 9218);
    }
    EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
    EXPECT_EQ(sort_->GetRunCount(), 0);
    // Again: the record goes in, and the next one writes the table run.
    ASSERT_EQ(sort_->Put(extra.data()), 0);
    model.emplace_back(150, 4096);
    auto more = Record(-5, 4097, true);
    ASSERT_EQ(sort_->Put(more.data()), 0);
    model.emplace_back(-1, 4097);
    EXPECT_EQ(sort_->GetRunCount(), 1);
    EXPECT_EQ(sort_->GetMemoryRunCount(), 0);
    std::stable_sort(model.begin(), model.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ExpectSorted(GetAll(), model);
    EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
  }
}

// Memory runs of more than one block of run memory (16 MB): a limit of
// 20 MB fills two blocks before each table run, and the blocks are filled
// again for the records after it; the last records' memory runs go into
// the last table run when reading starts.
TEST_F(MergeSortTest, RunMemoryOfSeveralBlocksIsFilledAgain) {
  const int64_t limit = int64_t{20} << 20;  // 81920 records of 256 bytes
  sort_ = std::make_unique<TvxMergeSortEngine>(database_, index_, dictionary_.get(), limit);
  EXPECT_EQ(sort_->GetChunkRecords(), 4096);
  auto model = PutAll(RandomKeys(2 * 81920 + 5000, 5000, 31));
  EXPECT_EQ(sort_->GetRunCount(), 2);
  EXPECT_EQ(sort_->GetMemoryRunCount(), 1);
  ExpectSorted(GetAll(), model);
  EXPECT_EQ(sort_->GetRunsWritten(), 3);
  EXPECT_EQ(vxTestTemporaryCursors().Live, 0);
}

// A callback that raises while memory runs are read fails the engine: every
// later read raises too (the walk lost its place), Get included.
TEST_F(MergeSortTest, ARaisingCallbackFailsTheReadingOfMemoryRuns) {
  sort_ = std::make_unique<TvxMergeSortEngine>(database_, index_, dictionary_.get(), kRunBuffer, 0x10000);
  PutAll(RandomKeys(1000, 50, 41));
  int calls = 0;
  EXPECT_THROW(sort_->Iterate(nullptr, nullptr, &calls,
                              [](void* c, const void*, bool) -> bool {
                                if (++*static_cast<int*>(c) == 10) throw std::runtime_error("stop");
                                return true;
                              }),
               std::runtime_error);
  EXPECT_EQ(calls, 10);
  std::vector<uint8_t> r(static_cast<size_t>(length_));
  EXPECT_THROW(sort_->Get(r.data()), EvxMergeSortEngineException);
  EXPECT_THROW(sort_->Get(nullptr), EvxMergeSortEngineException);
}

TEST_F(MergeSortTest, WhatFitsTheDefaultBufferMakesNoTable) {
  // Eleven of the 1 MB runs' worth of records (11 MB) stay in memory under
  // the default limit.
  sort_ = std::make_unique<TvxMergeSortEngine>(database_, index_, dictionary_.get());
  EXPECT_EQ(sort_->GetMaximumRecords(), vxMergeSortBufferLimit / 256);
  EXPECT_TRUE(sort_->GetOrderWordsComplete());
  auto model = PutAll(RandomKeys(11 * 4096, 700, 12));
  EXPECT_EQ(sort_->GetRunCount(), 0);
  ExpectSorted(GetAll(), model);
  EXPECT_EQ(sort_->GetRunsWritten(), 0);
  EXPECT_EQ(vxTestTemporaryCursors().Created, 0);
}

// Sort keys of every shape the order words encode (and some they encode
// only in part or not at all): the records come out in the order of the
// key engine's own comparison, from memory and through merged runs, with
// the group starts where that comparison sees a new key.
TEST_F(MergeSortTest, OrderWordsAgreeWithTheKeyComparison) {
  struct TKeyField {
    int32_t Field;
    bool Ascending;
    TvxNullBehaviour Nulls;
  };
  struct TCase {
    const char* Name;
    std::vector<TKeyField> Fields;
    bool NoNull;    // the key engine without null bitmap (required fields)
    bool Complete;  // the words hold the whole key
  };
  // Fields: 0 I8, 1 I16, 2 I32, 3 I64, 4 U8, 5 U16, 6 U32, 7 Text, 8 Double
  // (optional), 9 I32, 10 I64 (required), 11 Seq, 12 Long (a text of 12).
  const TCase cases[] = {
      {"int32", {{2, true, nbTop}}, false, true},
      {"int32 desc", {{2, false, nbTop}}, false, true},
      {"int32 nulls last", {{2, true, nbBottom}}, false, true},
      {"int32 desc nulls as order", {{2, false, nbAsAscend}}, false, true},
      {"int8 int16 uint8 uint16", {{0, true, nbTop}, {1, false, nbBottom}, {4, true, nbTop}, {5, false, nbTop}},
       false, true},
      {"uint32 int16", {{6, true, nbTop}, {1, true, nbTop}}, false, true},
      {"int64 (cut)", {{3, true, nbTop}}, false, false},
      {"int64 desc nulls last (cut)", {{3, false, nbBottom}}, false, false},
      {"int32 int32 (cut)", {{2, true, nbTop}, {9, false, nbTop}}, false, false},
      {"int16 text", {{1, true, nbTop}, {7, true, nbTop}}, false, false},
      {"text", {{7, true, nbTop}}, false, true},  // a null string of up to 8 characters: whole
      {"long text desc (begun)", {{12, false, nbBottom}}, false, false},
      {"double int8", {{8, true, nbTop}, {0, true, nbTop}}, false, false},
      {"required int32", {{9, true, nbTop}}, true, true},
      {"required int64 desc", {{10, false, nbTop}}, true, true},
      {"required int32 int64 (cut)", {{9, true, nbTop}, {10, true, nbTop}}, true, false},
  };
  TvxDataDictionary d;
  auto* fields = d.GetFieldsDescriptor();
  fields->AddField("I8", "", vxtInt8, 0, 0, false);
  fields->AddField("I16", "", vxtInt16, 0, 0, false);
  fields->AddField("I32", "", vxtInt32, 0, 0, false);
  fields->AddField("I64", "", vxtInt64, 0, 0, false);
  fields->AddField("U8", "", vxtByte, 0, 0, false);
  fields->AddField("U16", "", vxtWord16, 0, 0, false);
  fields->AddField("U32", "", vxtWord32, 0, 0, false);
  fields->AddField("Text", "", vxtNullString, 6, 0, false);
  fields->AddField("Dbl", "", vxtDouble, 0, 0, false);
  fields->AddField("R32", "", vxtInt32, 0, 0, true);
  fields->AddField("R64", "", vxtInt64, 0, 0, true);
  fields->AddField("Seq", "", vxtInt32, 0, 0, true);
  fields->AddField("Long", "", vxtNullString, 12, 0, false);
  const int32_t length = fields->GetRecordLength();

  // Values with many duplicates, the types' extremes and nulls.
  std::mt19937 rng(99);
  const int32_t n = 3000;
  std::vector<std::vector<uint8_t>> records(n, std::vector<uint8_t>(static_cast<size_t>(length)));
  for (int32_t seq = 0; seq < n; ++seq) {
    uint8_t* r = records[static_cast<size_t>(seq)].data();
    fields->InitRecord(r);
    auto pick = [&](int64_t lo, int64_t hi) -> int64_t {
      switch (rng() % 8) {
        case 0: return lo;
        case 1: return hi;
        default: return static_cast<int64_t>(rng() % 7) - 3 + (hi > 3 ? 3 : 0);
      }
    };
    auto set = [&](int32_t field, auto value, bool optional) {
      if (optional && rng() % 10 == 0) return;  // null
      fields->SetRecordField(field, r, &value);
    };
    set(0, static_cast<int8_t>(pick(INT8_MIN, INT8_MAX)), true);
    set(1, static_cast<int16_t>(pick(INT16_MIN, INT16_MAX)), true);
    set(2, static_cast<int32_t>(pick(INT32_MIN, INT32_MAX)), true);
    set(3, static_cast<int64_t>(pick(INT64_MIN, INT64_MAX)), true);
    set(4, static_cast<uint8_t>(pick(0, UINT8_MAX)), true);
    set(5, static_cast<uint16_t>(pick(0, UINT16_MAX)), true);
    set(6, static_cast<uint32_t>(pick(0, UINT32_MAX)), true);
    char text[7] = {};
    const char* texts[] = {"", "a", "ab", "b", "B", "abc"};
    std::strcpy(text, texts[rng() % 6]);
    if (rng() % 10 != 0) fields->SetRecordField(7, r, text);
    set(8, static_cast<double>(pick(-5, 5)) / 2, true);
    set(9, static_cast<int32_t>(pick(INT32_MIN, INT32_MAX)), false);
    set(10, static_cast<int64_t>(pick(INT64_MIN, INT64_MAX)), false);
    set(11, seq, false);
    char longText[13] = {};
    const char* longTexts[] = {"", "abcdefghij", "abcdefghiz", "abcdefgh", "abcdefghijkl", "b"};
    std::strcpy(longText, longTexts[rng() % 6]);
    if (rng() % 10 != 0) fields->SetRecordField(12, r, longText);
  }

  for (const TCase& c : cases) {
    auto* indices = d.EnsureIndicesDescriptor();
    while (indices->Count() > 0) indices->RemoveIndex(0);
    auto* index = indices->AddIndex(
        "ByKey", 0, nullptr, c.NoNull ? TvxBaseKeyDescriptor::TClass::Of<TvxNoNullCompKeyDescriptor>() : nullptr, "",
        1);
    auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (const TKeyField& f : c.Fields) {
      auto* kf = key->AddKeyField(f.Field);
      kf->SetAscending(f.Ascending);
      kf->SetNullBehaviour(f.Nulls);
    }
    // In one buffer; in memory runs of 2 KB of records merged while read;
    // in 7 table runs and merges.
    const std::pair<int64_t, int32_t> limits[] = {
        {vxMergeSortBufferLimit, vxMergeSortChunkBytes}, {vxMergeSortBufferLimit, 2 << 10}, {16 << 10, 16 << 10}};
    for (auto [limit, chunk] : limits) {
      SCOPED_TRACE(std::string(c.Name) + (limit != vxMergeSortBufferLimit ? " in runs"
                                          : chunk == vxMergeSortChunkBytes ? " in memory"
                                                                           : " in memory runs"));
      vxTestInstallTemporaryCursors();
      TvxMergeSortEngine sort(database_, index, &d, limit, chunk);
      EXPECT_EQ(sort.GetOrderWordsComplete(), c.Complete);
      for (const auto& r : records) ASSERT_EQ(sort.Put(r.data()), 0);
      EXPECT_EQ(sort.GetMemoryRunCount() > 0, chunk == 2 << 10);
      struct TCtx {
        TvxBaseKeyEngine* Keys;
        TvxFieldsDescriptor* Fields;
        int32_t Length;
        std::vector<uint8_t> Previous;
        std::vector<int32_t> Seqs;
        int Faults = 0;
      } ctx{sort.GetKeyEngine(), fields, length, {}, {}};
      EXPECT_TRUE(sort.Iterate(nullptr, nullptr, &ctx, [](void* p, const void* record, bool start) {
        auto* x = static_cast<TCtx*>(p);
        const auto* rec = static_cast<const uint8_t*>(record);
        if (!x->Previous.empty()) {
          const int8_t order = x->Keys->CompareRecordsFull(x->Previous.data(), rec);
          if (order > 0 || start != (order != 0)) ++x->Faults;
        } else if (!start) {
          ++x->Faults;
        }
        x->Previous.assign(rec, rec + x->Length);
        int32_t seq = 0;
        bool isNull = false;
        x->Fields->GetRecordField(11, rec, &seq, isNull);
        x->Seqs.push_back(seq);
        return true;
      }));
      EXPECT_EQ(ctx.Faults, 0);
      EXPECT_EQ(sort.GetRunsWritten() > 0, limit != vxMergeSortBufferLimit);
      std::sort(ctx.Seqs.begin(), ctx.Seqs.end());
      ASSERT_EQ(ctx.Seqs.size(), static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(ctx.Seqs[static_cast<size_t>(i)], i);
    }
  }
}

TEST_F(MergeSortTest, IsTheDefaultSortEngineClass) {
  ASSERT_NE(vxDefaultSortEngineClass, nullptr);
  EXPECT_EQ(vxDefaultSortEngineClass->Info, &TvxMergeSortEngine::ClassInfo());
  std::unique_ptr<TvxBaseSortEngine> engine(vxDefaultSortEngineClass->Create(database_, index_, dictionary_.get()));
  auto r = Record(3, 0);
  EXPECT_EQ(engine->Put(r.data()), 0);
  std::vector<uint8_t> out(static_cast<size_t>(length_));
  EXPECT_EQ(engine->Get(out.data()), 0);
  EXPECT_EQ(Fields(out.data()), std::make_pair(3, 0));
}

}  // namespace
