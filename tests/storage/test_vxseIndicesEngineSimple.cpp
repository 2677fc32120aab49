// The indices engine: a table with a unique, a duplicates and a
// unique-except-null index; key violations with the exact report text and
// the undo of partial work; changes; adding and dropping indexes with the
// header slots shifting; the open checks; reopen and power loss at every
// sync point, after which every index agrees with the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "index_test_util.h"
#include "vxsrBytes.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsrFileHandling.h"

using namespace vxtest;

namespace {

using TEntry = std::pair<std::string, int64_t>;  // (key bytes, reference number)

class IndicesEngineTest : public IndexFixture {
 protected:
  // Index 0 sequential, 1 "U" unique on A, 2 "D" duplicates on B, 3 "N"
  // unique except null on B.
  void MakeTable() {
    Define({{"U", {kA}, vxDupNone}, {"D", {kB}, vxDupAllowed}, {"N", {kB}, vxDupNullsOnly}});
    Create();
  }
  int32_t Insert(TvxBaseTransaction* t, int64_t ref, int32_t a, std::optional<int32_t> b, uint8_t pad = 0) {
    Bytes r = Record(a, b, pad);
    const int32_t code = ix_->RecordInsert(t, r.data(), nullptr, ref);
    if (code == 0) records_->records_[ref] = r;
    return code;
  }
  // The entries of index n, in order.
  std::vector<TEntry> Entries(TvxBaseTransaction* t, int n) {
    std::vector<TEntry> out;
    TvxBaseIndexEngine* e = ix_->Index(n);
    auto p = e->CreatePath();
    p->SetToBegin();
    const size_t k = static_cast<size_t>(e->GetKeyEngine()->GetKeyLength());
    while (e->GetNext(t, p.get(), nullptr)) out.push_back({std::string(p->GetKey(), p->GetKey() + k), p->GetRefNr()});
    return out;
  }
  // What index n must hold for the records of the stand-in (or `records`).
  std::vector<TEntry> Expected(int n, const std::map<int64_t, Bytes>& records) {
    TvxBaseIndexEngine* e = ix_->Index(n);
    TvxBaseKeyEngine* k = e->GetKeyEngine();
    std::vector<std::pair<Bytes, int64_t>> v;
    for (const auto& [ref, r] : records) {
      Bytes key(static_cast<size_t>(k->GetKeyLength()));
      if (k->BuildKey(r.data(), key.data(), ref, false) == 0) v.push_back({key, ref});
    }
    std::sort(v.begin(), v.end(), [&](const auto& x, const auto& y) {
      const int c = k->CompareKeys(x.first.data(), y.first.data(), 0, 0);
      return c != 0 ? c < 0 : x.second < y.second;
    });
    std::vector<TEntry> out;
    for (auto& [key, ref] : v) out.push_back({std::string(key.begin(), key.end()), ref});
    return out;
  }
  // Every index agrees with `records` and keeps its invariants.
  void ExpectAgree(TvxBaseTransaction* t, const std::map<int64_t, Bytes>& records) {
    for (int n = 0; n < ix_->IndexCount(); ++n) {
      EXPECT_EQ(Entries(t, n), Expected(n, records)) << "index " << n;
      EXPECT_EQ(vxCheckBstarTree(Tree(n), t), "") << "index " << n;
    }
  }
  // Commits `t` through a journal with the file system stopped at its
  // `crashAt`-th operation of the kinds `ops` (0: not stopped); answers
  // whether the commit returned (else `t` is rolled back) and sets
  // `crashed` when the stop came.
  bool CommitCutAt(TTxn& t, uint32_t ops, int crashAt, bool& crashed) {
    t.SetJournal(vx1xCommitJournalEngineClass().Create("/db/" + std::to_string(t.GetSequence()) + ".v$2"));
    if (crashAt > 0) fs_.CrashAt(ops, crashAt);
    const bool done = Raised([&] { t.Commit(); }).Code == 0;
    crashed = fs_.Crashed();
    if (!done) t.Rollback();
    return done;
  }
  // `run`(n, crashed) commits a change with the file system stopped at its
  // n-th operation of the kinds asked for (0: not stopped) and answers
  // whether the commit returned; `state` reads what the file holds: 0 the
  // old contents, 1 the new, -1 neither. Each stop, by a power loss and by
  // a process kill, is followed by the journal's recovery: every stop
  // leaves the old or the new contents (the new once the commit returned),
  // and both are seen. Answers the stops of each of the two passes.
  std::vector<int> CutAtEveryStop(const std::function<bool(int, bool&)>& run, const std::function<int()>& state,
                                  int limit) {
    std::vector<int> stopsOfPass;
    bool crashed = false;
    EXPECT_TRUE(run(0, crashed));
    NewManager();
    EXPECT_EQ(state(), 1);
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
      int olds = 0, news = 0, stops = 0;
      for (int n = 1; n < limit; ++n) {
        SCOPED_TRACE(n);
        const bool done = run(n, crashed);
        fs_.ClearErrors();
        powerLoss ? fs_.PowerLoss() : fs_.ProcessKill();
        NewManager();
        vx1xCommitJournalEngineClass().RecoverJournalFiles("db", "/db/");
        int s = -1;
        const TRaised r = Raised([&] { s = state(); });
        EXPECT_EQ(r.Code, 0) << r.Raw;
        EXPECT_GE(s, 0) << "the file holds the old contents or the new ones";
        (s == 0 ? olds : news) += 1;
        if (done) {
          EXPECT_EQ(s, 1);
        }
        ix_.reset();
        CloseAll();
        if (!crashed) break;
        ++stops;
      }
      EXPECT_GT(olds, 0);
      EXPECT_GT(news, 0);
      stopsOfPass.push_back(stops);
    }
    return stopsOfPass;
  }
  static std::string Marker() { return std::string(vxCodeTextMarker); }
  // The bulk builder of "U" given the records in `arrival` order, two of
  // them of key 42: it refuses the one under `refused` with the report of
  // a single insert, and the transaction can only be rolled back.
  void ExpectClashOfKey42InU(const std::vector<std::pair<int64_t, Bytes>>& arrival, int64_t refused) {
    TTxn t(bm_.get());
    auto builder = ix_->Index(1)->CreateBulkBuilder(&t);
    for (const auto& [ref, record] : arrival) ASSERT_EQ(builder->AddRecord(ref, record.data(), &t), 0);
    EXPECT_EQ(builder->Finish(&t), 9729);
    EXPECT_EQ(EvxBaseException::GetPendingError().second,
              Marker() + "\r\nOperation: Insert\r\nFile: \"/db/i.dat\"\r\nIndex: \"U\"\r\nKey: 42\r\nRefNr: " +
                  std::to_string(refused));
    EXPECT_EQ(t.btCheckState(), 15443);
    t.Rollback();
  }
};

TEST_F(IndicesEngineTest, KeyViolationsAnswer9729WithTheReportAndUndoTheirWork) {
  MakeTable();
  TTxn t(bm_.get());
  ASSERT_EQ(Insert(&t, 1, 10, std::nullopt), 0);
  ASSERT_EQ(Insert(&t, 2, 20, std::nullopt), 0);  // two nulls in "N": accepted
  ASSERT_EQ(Insert(&t, 3, 30, 5), 0);
  ASSERT_EQ(Insert(&t, 4, 40, 6), 0);
  ExpectAgree(&t, records_->records_);
  // A clash in "U" (index 1): the sequential key already added is taken out.
  EXPECT_EQ(Insert(&t, 7, 10, 8), 9729);
  auto [code, text] = EvxBaseException::GetPendingError();
  EXPECT_EQ(code, 9729);
  EXPECT_EQ(text, Marker() + "\r\nOperation: Insert\r\nFile: \"/db/i.dat\"\r\nIndex: \"U\"\r\nKey: 10\r\nRefNr: 7");
  ExpectAgree(&t, records_->records_);
  // A clash in "N" (index 3) after "D" took the key: both undone.
  EXPECT_EQ(Insert(&t, 8, 50, 5), 9729);
  EXPECT_EQ(EvxBaseException::GetPendingError().second,
            Marker() + "\r\nOperation: Insert\r\nFile: \"/db/i.dat\"\r\nIndex: \"N\"\r\nKey: 5\r\nRefNr: 8");
  ExpectAgree(&t, records_->records_);
  // The exception made for the code carries the text, its first line the table message.
  EvxBaseException::SetPendingError(9729, Marker() + "\r\nOperation: Insert");
  const EvxBaseException e = EvxBaseException::CreateCode(9729);
  EXPECT_NE(std::string(e.what()).find("Key violation.\r\nOperation: Insert"), std::string::npos) << e.what();
  // Change: a new key that clashes in "U" restores every old key ("Modify/Insert").
  const Bytes before = records_->records_[3], after = Record(40, 7);
  EXPECT_EQ(ix_->RecordModify(&t, before.data(), nullptr, after.data(), 3, 3), 9729);
  EXPECT_EQ(EvxBaseException::GetPendingError().second,
            Marker() + "\r\nOperation: Modify/Insert\r\nFile: \"/db/i.dat\"\r\nIndex: \"U\"\r\nKey: 40\r\nRefNr: 3");
  ExpectAgree(&t, records_->records_);
  // A clash in the last index after earlier ones changed: all restored.
  const Bytes later = Record(35, 6);
  EXPECT_EQ(ix_->RecordModify(&t, before.data(), nullptr, later.data(), 3, 3), 9729);
  ExpectAgree(&t, records_->records_);
  // A change that keeps every key touches no index.
  EXPECT_EQ(ix_->RecordModify(&t, before.data(), nullptr, before.data(), 3, 3), 0);
  // A real change, then deletes.
  ASSERT_EQ(ix_->RecordModify(&t, before.data(), nullptr, later.data(), 3, 3), 9729);
  const Bytes moved = Record(33, 9);
  ASSERT_EQ(ix_->RecordModify(&t, before.data(), nullptr, moved.data(), 3, 3), 0);
  records_->records_[3] = moved;
  ExpectAgree(&t, records_->records_);
  ASSERT_EQ(ix_->RecordDelete(&t, moved.data(), nullptr, 3), 0);
  records_->records_.erase(3);
  ExpectAgree(&t, records_->records_);
  // Deleting a record the indexes do not hold: 9729 "Delete", transaction corrupt.
  EXPECT_EQ(ix_->RecordDelete(&t, moved.data(), nullptr, 3), 9729);
  EXPECT_NE(EvxBaseException::GetPendingError().second.find("Operation: Delete\r\n"), std::string::npos);
  EXPECT_EQ(t.btCheckState(), 15443);
  t.Rollback();
}

// The filter of index "F" below: the first byte of P (at `offset`) odd.
bool FirstPadByteOdd(intptr_t offset, const void* record) {
  return (static_cast<const uint8_t*>(record)[offset] & 1) != 0;
}

// I233: changes that keep or change the fields of single, composite,
// filtered and "NumbersOnly" keys, nulls coming and going, and changes one
// unique index refuses part of the way through, against the keys the
// records themselves give: every index agrees after each step.
TEST_F(IndicesEngineTest, ChangesLeaveEveryIndexAsTheRecordsKeyIt) {
  Define({{"U", {kA}, vxDupNone},
          {"D", {kB}, vxDupAllowed},
          {"C", {kB, kP}, vxDupAllowed},
          {"E", {kP, kA}, vxDupNone},
          {"F", {kA}, vxDupAllowed},
          {"N", {kP}, vxDupAllowed}});
  TvxMainIndicesDescriptor* indices = d_->GetIndicesDescriptor();
  const intptr_t padOffset = d_->GetFieldsDescriptor()->GetField(kP)->GetOffset();
  static_cast<TvxCompKeyDescriptor*>(indices->GetIndex(5)->GetKeyDescriptor())
      ->SetKeyFilter(std::make_unique<TvxCallbackFilterDescriptor>(padOffset, &FirstPadByteOdd));
  static_cast<TvxCompKeyDescriptor*>(indices->GetIndex(6)->GetKeyDescriptor())
      ->GetKeyField(0)
      ->SetKeyFieldEngine("NumbersOnly");
  Create();
  std::mt19937 rng(233);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  TvxFieldsDescriptor& fields = *d_->GetFieldsDescriptor();
  TTxn t(bm_.get());
  for (int64_t ref = 1; ref <= 40; ++ref) {
    const std::optional<int32_t> b = pick(4) == 0 ? std::nullopt : std::optional<int32_t>(pick(6));
    ASSERT_EQ(Insert(&t, ref, static_cast<int32_t>(ref), b, static_cast<uint8_t>(pick(4))), 0);
  }
  int refused = 0, kept = 0;
  for (int step = 0; step < 1500; ++step) {
    const int64_t ref = 1 + pick(40);
    const Bytes before = records_->records_[ref];
    Bytes after = before;
    // Each field changed or kept on its own; a change may give the value
    // the field already has.
    if (pick(3) == 0) fields.SetRecordFieldAsVariant(after.data(), kA, TvxVariant(int32_t{1 + pick(60)}));
    if (pick(3) == 0) {
      if (pick(3) == 0)
        fields.SetRecordFieldNull(kB, after.data(), true);
      else
        fields.SetRecordFieldAsVariant(after.data(), kB, TvxVariant(int32_t{pick(6)}));
    }
    if (pick(3) == 0) after[static_cast<size_t>(padOffset) + static_cast<size_t>(pick(4))] = static_cast<uint8_t>(pick(4));
    if (pick(4) == 0) after[static_cast<size_t>(padOffset)] ^= 1;  // in or out of "F" alone
    kept += after == before;
    const int32_t code = ix_->RecordModify(&t, before.data(), nullptr, after.data(), ref, ref);
    if (code == 9729) {
      ++refused;  // I2: the records and every index as they were
    } else {
      ASSERT_EQ(code, 0) << "step " << step;
      records_->records_[ref] = after;
    }
    if (step % 50 == 0) {
      ExpectAgree(&t, records_->records_);
      if (HasFailure()) FAIL() << "step " << step;
    }
  }
  ExpectAgree(&t, records_->records_);
  EXPECT_GT(refused, 20);
  EXPECT_GT(kept, 20);
  t.Commit();
  // What each index's key engine lists (K232): the filtered one nothing.
  std::vector<TvxKeyRecordRead> reads;
  EXPECT_TRUE(ix_->Index(0)->GetKeyEngine()->KeyRecordReads(reads));
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(ix_->Index(3)->GetKeyEngine()->KeyRecordReads(reads));
  EXPECT_EQ(reads.size(), 2u);
  EXPECT_TRUE(ix_->Index(6)->GetKeyEngine()->KeyRecordReads(reads));
  EXPECT_FALSE(ix_->Index(5)->GetKeyEngine()->KeyRecordReads(reads));
}

// I5: records inserted on nested levels count their keys in memory; the
// commit writes every index's count into the indices header. An index
// dropped inside the transaction takes its pending count with it (nothing
// of it is written, nothing is left behind for the commit), and a
// transaction whose class writes no work at its commit counts in the
// header at once.
TEST_F(IndicesEngineTest, NestedInsertsWriteTheirKeyCountsAtTheCommit) {
  MakeTable();
  auto* simple = static_cast<TvxSimpleIndicesEngine*>(ix_.get());
  const auto stored = [&](int n) {
    std::vector<uint8_t> b0 = StoredBlock(f_, 0);
    std::vector<uint8_t> h = StoredBlock(f_, GetU32(b0.data() + simple->GetSectionOffset(0)));
    return GetU32(h.data() + 552 + 4 * n);
  };
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    for (int i = 1; i <= 40; ++i) {
      t.StartLevel();
      ASSERT_EQ(Insert(&t, i, i, i % 7 ? std::optional<int32_t>(i) : std::nullopt), 0);
      t.Commit();
    }
    EXPECT_NE(ix_->Index(1)->iePendingKeys().pkcOf(&t), 0);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(ix_->Index(n)->GetKeyCount(&t), 40) << n;
    // Index "U" goes with its pending count.
    d_->GetIndicesDescriptor()->RemoveIndex(1);
    ix_->DropIndex(&t, 1);
    t.StartLevel();
    ASSERT_EQ(Insert(&t, 41, 41, 41), 0);
    t.Commit();
    t.Commit();
  }
  EXPECT_EQ(stored(1), 41u);  // "D", now index 1
  EXPECT_EQ(stored(2), 41u);  // "N"
  EXPECT_EQ(stored(3), 0u);   // the cleared slot
  {
    TTxn t(bm_.get());
    ExpectAgree(&t, records_->records_);
    t.Commit();
  }
  // A transaction that writes no work at its commit counts in the header.
  struct TPlain : TTxn {
    using TTxn::TTxn;
    bool btPreparesWork() const override { return false; }
  };
  {
    TPlain t(bm_.get());
    t.FlushNow = true;
    t.StartLevel();
    ASSERT_EQ(Insert(&t, 42, 42, 42), 0);
    EXPECT_EQ(ix_->Index(1)->iePendingKeys().pkcOf(&t), 0);
    t.Commit();
    t.Commit();
  }
  EXPECT_EQ(stored(1), 42u);
}

TEST_F(IndicesEngineTest, AddAndDropIndexShiftTheHeaderSlots) {
  MakeTable();
  InTxn([&](TvxBaseTransaction* t) {
    for (int i = 1; i <= 60; ++i) ASSERT_EQ(Insert(t, i, i * 3, i), 0);
  });
  auto* simple = static_cast<TvxSimpleIndicesEngine*>(ix_.get());
  const auto slots = [&](int n) {
    std::vector<uint8_t> b0 = StoredBlock(f_, 0);
    std::vector<uint8_t> h = StoredBlock(f_, GetU32(b0.data() + simple->GetSectionOffset(0)));
    return std::vector<uint32_t>{vxsr::GetU16(h.data() + 40 + 2 * n), GetU32(h.data() + 552 + 4 * n),
                                 GetU32(h.data() + 1576 + 4 * n), GetU32(h.data() + 2600 + 4 * n)};
  };
  const std::vector<uint32_t> d = slots(2), nn = slots(3);
  EXPECT_EQ(d[1], 60u);
  // Drop "U" (index 1): "D" and "N" move down, slot 3 is cleared.
  InTxn([&](TvxBaseTransaction* t) {
    d_->GetIndicesDescriptor()->RemoveIndex(1);
    EXPECT_RAISES_CODE(ix_->DropIndex(t, 4), 15425);
    ix_->DropIndex(t, 1);
  });
  EXPECT_EQ(slots(1), d);
  EXPECT_EQ(slots(2), nn);
  EXPECT_EQ(slots(3), (std::vector<uint32_t>{0, 0, 0xFFFFFFFF, 0}));
  ASSERT_EQ(ix_->IndexCount(), 3);
  EXPECT_EQ(ix_->Index(1)->GetIndexNumber(), 1);
  EXPECT_EQ(ix_->Index(1)->GetIndexName(), "D");
  {
    TTxn t(bm_.get());
    ExpectAgree(&t, records_->records_);
    // Record operations still work on the rebuilt key buffers.
    ASSERT_EQ(Insert(&t, 100, 1, 1000), 0);
    ExpectAgree(&t, records_->records_);
    t.Commit();
  }
  // An index whose engine cannot be made: AddIndex raises, and the key
  // buffers of the others are back for the next record operation.
  {
    TTxn t(bm_.get());
    TvxIndexDescriptor* bad = d_->GetIndicesDescriptor()->AddIndex("Bad", 0, nullptr, nullptr, "", vxDupNone);
    static_cast<TvxCompKeyDescriptor*>(bad->GetKeyDescriptor())->AddKeyField(kA);
    bad->SetIndexEngine("NoSuchEngine");
    EXPECT_RAISES_CODE(ix_->AddIndex(&t, 3), 15503);
    d_->GetIndicesDescriptor()->RemoveIndex(3);
    ASSERT_EQ(ix_->IndexCount(), 3);
    ASSERT_EQ(Insert(&t, 101, 2, 1001), 0);
    ExpectAgree(&t, records_->records_);
    t.Commit();
  }
  // Add an index back: empty, filled through the bulk builder.
  InTxn([&](TvxBaseTransaction* t) {
    TvxIndexDescriptor* ix = d_->GetIndicesDescriptor()->AddIndex("A2", 0, nullptr, nullptr, "", vxDupNone);
    static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor())->AddKeyField(kA);
    EXPECT_RAISES_CODE(ix_->AddIndex(t, 5), 15425);
    ix_->AddIndex(t, 3);
    auto builder = ix_->Index(3)->CreateBulkBuilder(t);
    for (auto& [ref, r] : records_->records_) ASSERT_EQ(builder->AddRecord(ref, r.data(), t), 0);
    ASSERT_EQ(builder->Finish(t), 0);
  });
  ReopenTable();
  TTxn t(bm_.get());
  ExpectAgree(&t, records_->records_);
  t.Commit();
}

// The bulk builders fill empty indexes with exactly what inserting record
// by record gives, whatever the order the records come in. Of two records
// with one key in a unique index the later one is refused, with the report
// of a single insert, and the transaction can only be rolled back.
TEST_F(IndicesEngineTest, BulkBuildersFillTheIndexesAsSingleInsertsWould) {
  MakeTable();
  std::mt19937 rng(17);
  std::map<int64_t, Bytes> records;
  std::vector<int64_t> arrival;
  std::vector<int32_t> as(600), bs(600);
  for (int i = 0; i < 600; ++i) as[static_cast<size_t>(i)] = bs[static_cast<size_t>(i)] = i * 3 - 700;
  std::shuffle(as.begin(), as.end(), rng);
  std::shuffle(bs.begin(), bs.end(), rng);
  for (int i = 0; i < 600; ++i) {
    const int64_t ref = 1 + static_cast<int64_t>(rng() % 100000) * 7 + i % 7;
    if (records.count(ref)) continue;
    // B: unique or null ("N" allows repeated nulls only), so "D" sees its nulls repeated.
    const int32_t a = as[static_cast<size_t>(i)];
    records[ref] = i % 3 == 0 ? Record(a) : Record(a, bs[static_cast<size_t>(i)]);
    arrival.push_back(ref);
  }
  {
    TTxn t(bm_.get());
    auto builder = ix_->CreateBulkBuilder(&t);
    ASSERT_NE(builder, nullptr);
    for (const int64_t ref : arrival) ASSERT_EQ(builder->AddRecord(ref, records[ref].data(), &t), 0);
    ASSERT_EQ(builder->Finish(&t), 0);
    ExpectAgree(&t, records);
    t.Rollback();
  }
  // Clashes in "U": the second record of key 42 in arrival order is refused
  // and reported, though the keys go in sorted (key 7's clash comes later in
  // arrival order and first in key order); the builder reports once it
  // inserts what it gathered.
  ExpectClashOfKey42InU({{900, Record(42, 1)}, {5, Record(7, 3)}, {300, Record(42, 2)}, {1, Record(7, 4)}}, 300);
}

// Keys that come in their index's order (records read by that key, or
// appended under growing references for the sequential index) are loaded
// as they came, with what inserting record by record gives: equal keys of
// "D" in reference order, also when they came in the other order; of two
// records of one key in "U" the later one is refused and reported as a
// single insert would be.
TEST_F(IndicesEngineTest, BulkBuildersTakeKeysThatComeInTheirIndexOrder) {
  MakeTable();
  std::mt19937 rng(31);
  std::map<int64_t, Bytes> records;
  for (int i = 0; i < 700; ++i)
    records[1 + i * 3] = i % 5 == 0 ? Record(i * 2 - 500) : Record(i * 2 - 500, static_cast<int32_t>(rng() % 40));
  for (const int n : {0, 1, 2}) {
    for (const bool refsDown : {false, true}) {
      SCOPED_TRACE("index " + std::to_string(n) + (refsDown ? ", equal keys by falling reference" : ""));
      std::vector<TEntry> order = Expected(n, records);
      if (refsDown)
        std::stable_sort(order.begin(), order.end(), [](const TEntry& x, const TEntry& y) {
          return x.first == y.first && x.second > y.second;
        });
      TTxn t(bm_.get());
      auto builder = ix_->Index(n)->CreateBulkBuilder(&t);
      ASSERT_NE(builder, nullptr);
      for (const auto& [key, ref] : order) ASSERT_EQ(builder->AddRecord(ref, records[ref].data(), &t), 0);
      ASSERT_EQ(builder->Finish(&t), 0);
      EXPECT_EQ(Entries(&t, n), Expected(n, records));
      EXPECT_EQ(vxCheckBstarTree(Tree(n), &t), "");
      t.Rollback();
    }
  }
  ExpectClashOfKey42InU({{5, Record(7, 1)}, {300, Record(42, 2)}, {900, Record(42, 3)}, {901, Record(50, 4)}}, 900);
}

// Byte-array keys sort by their first eight bytes first and by the whole
// key where those agree: keys alike in their first eight bytes and apart
// after them still land as single inserts would put them, and two records
// of one key in the unique index still clash.
TEST_F(IndicesEngineTest, BulkBuildersOrderKeysAlikeInTheirFirstBytes) {
  Define({{"PD", {kP}, vxDupAllowed}, {"PU", {kP, kA}, vxDupNone}}, 12);
  Create();
  TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
  std::mt19937 rng(23);
  std::map<int64_t, Bytes> records;
  std::vector<int64_t> arrival;
  for (int i = 0; i < 900; ++i) {
    Bytes r = Record(i % 7 - 3, i);
    Bytes p(12);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k < 6 ? rng() % 2 : rng() % 3 * 0x7F);
    if (i % 10 != 0) f.SetRecordField(kP, r.data(), p.data());  // else null
    const int64_t ref = 1 + static_cast<int64_t>(rng() % 100000) * 7 + i % 7;
    if (records.count(ref)) continue;
    // (P, A) unique: a repeated pair is left out.
    bool repeated = false;
    for (const auto& [other, rec] : records) repeated = repeated || Key(2, rec) == Key(2, r);
    if (repeated) continue;
    records[ref] = r;
    arrival.push_back(ref);
  }
  {
    TTxn t(bm_.get());
    auto builder = ix_->CreateBulkBuilder(&t);
    for (const int64_t ref : arrival) ASSERT_EQ(builder->AddRecord(ref, records[ref].data(), &t), 0);
    ASSERT_EQ(builder->Finish(&t), 0);
    ExpectAgree(&t, records);
    t.Rollback();
  }
  TTxn t(bm_.get());
  auto builder = ix_->Index(2)->CreateBulkBuilder(&t);
  const Bytes& twice = records[arrival[5]];
  ASSERT_EQ(builder->AddRecord(arrival[5], twice.data(), &t), 0);
  ASSERT_EQ(builder->AddRecord(arrival[9], records[arrival[9]].data(), &t), 0);
  ASSERT_EQ(builder->AddRecord(4, twice.data(), &t), 0);
  EXPECT_EQ(builder->Finish(&t), 9729);
  EXPECT_NE(EvxBaseException::GetPendingError().second.find("Index: \"PU\"\r\n"), std::string::npos);
  EXPECT_NE(EvxBaseException::GetPendingError().second.find("RefNr: 4"), std::string::npos);
  t.Rollback();
}

// More keys than two of the builder's sort runs, under references that
// grow as the records come (a copy's or a rebuild's): sorted in runs and
// merged as the load takes them, they land as single inserts would put
// them - equal keys in reference order across the runs, byte-array keys
// alike in their first eight bytes by the whole key - into an empty index
// through the sorted load, and into one that already holds a key one by
// one; of entries the index refuses, the one that came first is reported.
TEST_F(IndicesEngineTest, BulkBuildersSortManyKeysInRunsAsSingleInsertsWould) {
  Define({{"D", {kB}, vxDupAllowed}, {"PD", {kP}, vxDupAllowed}}, 12);
  Create();
  TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
  std::mt19937 rng(41);
  std::map<int64_t, Bytes> records;
  const int count = static_cast<int>(2 * vxBulkBuilderRunEntries) + 5000;
  for (int i = 0; i < count; ++i) {
    Bytes r = i % 17 == 0 ? Record(i) : Record(i, static_cast<int32_t>(rng() % 3000) - 1500);
    Bytes p(12);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k < 8 ? rng() % 2 : rng() % 256);
    if (i % 13 != 0) f.SetRecordField(kP, r.data(), p.data());  // else null
    records[10 + static_cast<int64_t>(i) * 2] = r;
  }
  for (const int n : {1, 2}) {
    for (const bool holdsOne : {false, true}) {
      SCOPED_TRACE("index " + std::to_string(n) + (holdsOne ? ", holding a key already" : ""));
      TTxn t(bm_.get());
      std::map<int64_t, Bytes> expected = records;
      if (holdsOne) {
        TvxBaseIndexEngine* e = ix_->Index(n);
        const Bytes one = records.begin()->second;
        Bytes key(static_cast<size_t>(e->GetKeyEngine()->GetKeyLength()));
        ASSERT_EQ(e->GetKeyEngine()->BuildKey(one.data(), key.data(), 3, false), 0);
        ASSERT_TRUE(e->KeyInsert(&t, key.data(), nullptr, 3));
        expected[3] = one;
      }
      auto builder = ix_->Index(n)->CreateBulkBuilder(&t);
      builder->Expect(records.size());
      for (const auto& [ref, r] : records) ASSERT_EQ(builder->AddRecord(ref, r.data(), &t), 0);
      ASSERT_EQ(builder->Finish(&t), 0);
      EXPECT_TRUE(Entries(&t, n) == Expected(n, expected));
      EXPECT_EQ(vxCheckBstarTree(Tree(n), &t), "");
      t.Rollback();
    }
    // The index holds two of the entries already, the later one's key
    // first in the index's order (and past the first run): both are
    // refused, and the report names the one that came first.
    SCOPED_TRACE("index " + std::to_string(n) + ", holding two of the entries");
    TvxBaseIndexEngine* e = ix_->Index(n);
    TvxBaseKeyEngine* keys = e->GetKeyEngine();
    const auto early = std::next(records.begin(), 7);
    auto late = std::next(records.begin(), static_cast<long>(vxBulkBuilderRunEntries) + 11);
    while (late != records.end() && keys->CompareKeys(Key(n, late->second).data(), Key(n, early->second).data(), 0,
                                                      0) >= 0)
      ++late;
    ASSERT_NE(late, records.end());
    TTxn t(bm_.get());
    for (const auto* held : {&*early, &*late}) {
      Bytes key(static_cast<size_t>(keys->GetKeyLength()));
      ASSERT_EQ(keys->BuildKey(held->second.data(), key.data(), held->first, false), 0);
      ASSERT_TRUE(e->KeyInsert(&t, key.data(), nullptr, held->first));
    }
    auto builder = e->CreateBulkBuilder(&t);
    builder->Expect(records.size());
    for (const auto& [ref, r] : records) ASSERT_EQ(builder->AddRecord(ref, r.data(), &t), 0);
    EXPECT_EQ(builder->Finish(&t), 9729);
    const std::string text = EvxBaseException::GetPendingError().second;
    const std::string named = "\r\nRefNr: " + std::to_string(early->first);
    EXPECT_TRUE(text.size() > named.size() && text.compare(text.size() - named.size(), named.size(), named) == 0)
        << text;
    t.Rollback();
  }
}

// An emptied index refilled in bulk with more keys than two sort runs
// (sorted in runs where they lie and merged as the load takes them), its
// commit stopped at every sync, size change and delete - by a power loss
// and by a process kill: afterwards the index holds the old keys or the
// new ones, whole.
TEST_F(IndicesEngineTest, ABulkLoadInRunsStoppedAtEverySyncPointLeavesTheOldOrTheNewIndex) {
  TManualClock clock;
  Define({{"D", {kB}, vxDupAllowed}});
  Create();
  const int count = static_cast<int>(2 * vxBulkBuilderRunEntries) + 3000;
  std::mt19937 rng(53);
  std::map<int64_t, Bytes> oldRecords, newRecords;
  for (int i = 0; i < count; ++i) {
    const int64_t ref = 1 + static_cast<int64_t>(i) * 3;
    oldRecords[ref] = Record(i, static_cast<int32_t>(rng() % 5000));
    newRecords[ref] = Record(i, static_cast<int32_t>(rng() % 5000) - 5000);
  }
  // As a rebuild refills the index: emptied, then loaded in one go.
  auto load = [&](TvxBaseTransaction* t, const std::map<int64_t, Bytes>& records, bool empty) {
    TvxBaseIndexEngine* e = ix_->Index(1);
    if (!empty) {
      e->DropIndex(t);
      auto header = e->OpenIndexHeader(t, true, 0, 0, true);
      header->SetRoot(-1);
      header->SetNodeCount(0);
      header->SetKeyCount(0);
    }
    auto builder = e->CreateBulkBuilder(t);
    builder->Expect(records.size());
    for (const auto& [ref, r] : records) ASSERT_EQ(builder->AddRecord(ref, r.data(), t), 0);
    ASSERT_EQ(builder->Finish(t), 0);
  };
  InTxn([&](TvxBaseTransaction* t) { load(t, oldRecords, true); });
  const std::vector<TEntry> oldEntries = Expected(1, oldRecords), newEntries = Expected(1, newRecords);
  ix_.reset();
  CloseAll();
  const std::vector<uint8_t> base = fs_.Contents(f_);
  const uint32_t ops = TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize | TFaultFileSystem::OpDelete;
  auto run = [&](int crashAt, bool& crashed) {
    ix_.reset();
    CloseAll();
    NewManager();
    std::vector<std::string> names;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names) vxDeleteFile("/db/" + n);
    fs_.PutFile(f_, base);
    Open(f_);
    ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, nullptr, nullptr, Accesses(f_)));
    bool done = false;
    {
      TTxn t(bm_.get());
      load(&t, newRecords, false);
      done = CommitCutAt(t, ops, crashAt, crashed);
    }
    ix_.reset();
    CloseAll();
    bm_.reset();
    return done;
  };
  // 0: the old keys, 1: the new ones, -1: neither.
  auto state = [&]() -> int {
    Open(f_);
    ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, nullptr, nullptr, Accesses(f_)));
    TTxn t(bm_.get());
    const std::vector<TEntry> now = Entries(&t, 1);
    EXPECT_EQ(vxCheckBstarTree(Tree(1), &t), "");
    t.Rollback();
    return now == oldEntries ? 0 : now == newEntries ? 1 : -1;
  };
  for (int stops : CutAtEveryStop(run, state, 100)) EXPECT_GE(stops, 2);
}

TEST_F(IndicesEngineTest, OpeningChecksTheSectionAndTheKeyLengths) {
  MakeTable();
  InTxn([&](TvxBaseTransaction* t) { ASSERT_EQ(Insert(t, 1, 1, 1), 0); });
  ReopenTable();  // opens fine
  auto* simple = static_cast<TvxSimpleIndicesEngine*>(ix_.get());
  const uint16_t section = simple->GetSectionOffset(0);
  const std::vector<uint8_t> good = fs_.Contents(f_);
  ix_.reset();
  CloseAll();
  Patch(f_, section, {0xFF, 0xFF, 0xFF, 0xFF});
  NewManager();
  Open(f_);
  EXPECT_RAISES_CODE(ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, nullptr, nullptr, Accesses(f_))),
                     8961);
  // A key length that differs from the index's.
  CloseAll();
  fs_.PutFile(f_, good);
  const uint32_t block = GetU32(good.data() + section);
  Patch(f_, block * 4096u + 40 + 2, {9, 0});
  NewManager();
  Open(f_);
  EXPECT_RAISES_CODE(ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, nullptr, nullptr, Accesses(f_))),
                     8961);
  // Creating over an existing section: 10009 unless it may exist.
  CloseAll();
  fs_.PutFile(f_, good);
  NewManager();
  Open(f_);
  TTxn t(bm_.get());
  EXPECT_RAISES_CODE(ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, &t, nullptr, Accesses(f_))),
                     10009);
  t.Rollback();
}

TEST_F(IndicesEngineTest, AKeyTooLongForAnyBlockIsRefusedAtTheCheck) {
  Define({{"Long", {kA, kP}, vxDupAllowed}}, 30000);
  TvxIndexDescriptor* ix = d_->GetIndicesDescriptor()->GetIndex(1);
  EXPECT_RAISES_CODE(TvxStaticKeyBstarTreeIndexEngine::CheckDescriptor(ix), 15494);
  // A key that needs larger blocks raises the file's block-size code.
  Define({{"Mid", {kA, kP}, vxDupAllowed}}, 2000);
  ix = d_->GetIndicesDescriptor()->GetIndex(1);
  TvxStaticKeyBstarTreeIndexEngine::CheckDescriptor(ix);
  EXPECT_EQ(ix->GetFileDescriptor()->GetBlockSize(), 1);
}

// Power loss (and process kill) at every sync point of a commit that
// inserts, changes and deletes records: afterwards every index agrees with
// the old records or with the new ones.
TEST_F(IndicesEngineTest, PowerLossAtEverySyncPointLeavesTheOldOrTheNewIndexes) {
  TManualClock clock;
  MakeTable();
  InTxn([&](TvxBaseTransaction* t) {
    for (int i = 1; i <= 150; ++i) ASSERT_EQ(Insert(t, i, i * 2, i % 11 ? std::optional<int32_t>(i) : std::nullopt), 0);
  });
  const std::map<int64_t, Bytes> oldRecords = records_->records_;
  ix_.reset();
  CloseAll();
  const std::vector<uint8_t> base = fs_.Contents(f_);
  std::map<int64_t, Bytes> newRecords;
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;
  auto removeAll = [&] {
    std::vector<std::string> names;
    fs_.ListFolder("/db", names);
    for (const std::string& n : names) vxDeleteFile("/db/" + n);
  };
  auto run = [&](int crashAt, bool& crashed) {
    ix_.reset();
    CloseAll();
    NewManager();
    removeAll();
    fs_.PutFile(f_, base);
    Open(f_);
    records_->records_ = oldRecords;
    ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, nullptr, nullptr, Accesses(f_)));
    bool done = false;
    {
      TTxn t(bm_.get());
      for (int i = 151; i <= 400; ++i) EXPECT_EQ(Insert(&t, i, i * 2, i), 0);
      for (int i = 1; i <= 150; i += 3) {
        EXPECT_EQ(ix_->RecordDelete(&t, records_->records_[i].data(), nullptr, i), 0);
        records_->records_.erase(i);
      }
      for (int i = 2; i <= 150; i += 3) {
        const Bytes r = Record(-i, 1000 + i);
        EXPECT_EQ(ix_->RecordModify(&t, records_->records_[i].data(), nullptr, r.data(), i, i), 0);
        records_->records_[i] = r;
      }
      newRecords = records_->records_;
      done = CommitCutAt(t, ops, crashAt, crashed);
    }
    ix_.reset();
    CloseAll();
    bm_.reset();
    return done;
  };
  auto state = [&]() -> int {
    Open(f_);
    ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, nullptr, nullptr, Accesses(f_)));
    TTxn t(bm_.get());
    int s = -1;
    bool same = true;
    for (int n = 0; n < ix_->IndexCount() && same; ++n) same = Entries(&t, n) == Expected(n, oldRecords);
    if (same) s = 0;
    same = true;
    for (int n = 0; n < ix_->IndexCount() && same; ++n) same = Entries(&t, n) == Expected(n, newRecords);
    if (same) s = 1;
    for (int n = 0; n < ix_->IndexCount(); ++n) EXPECT_EQ(vxCheckBstarTree(Tree(n), &t), "");
    t.Rollback();
    return s;
  };
  for (int stops : CutAtEveryStop(run, state, 600)) EXPECT_GT(stops, 3);
}

}  // namespace
