// The server table cursor through the abstract cursor: inserts with
// auto-increment, defaults and record revisions from two sessions, reads by
// every index, ranges and keys, the lock and revision codes, a failed insert
// inside a user transaction, batches from a caller's stream, index changes,
// clones, temporary tables and the renaming of their fields, streams, record
// numbers under filters, a session's own lock conflicts, BLOB frees and
// copies, and a threaded run under record locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "server_test_util.h"
#include "fault_engine_util.h"
#include "vxFaultFileSystem.h"
#include "vxsdBookmarkHandling.h"
#include "vxllStreams.h"
#include "vxseSortEngineMerge.h"
#include "vxsrBlobHandlerCaching.h"
#include "vxsrTemporaryStorageBase.h"
#include "vxsrBytes.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"
#include "vxosClock.h"
#include "vxsrTableLockContainer.h"

using namespace vxtest;

namespace {

// Field numbers of the "Items" table.
constexpr int kID = 0, kK = 1, kName = 2, kAmount = 3, kGrp = 4, kRev = 5;
// Index numbers: 0 the table's reference index, then these.
constexpr int kByID = 1, kByK = 2, kByGrp = 3;

std::unique_ptr<TvxDataDictionary> ItemsDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtAutoInc, 0, 0, false);
  f.AddField("K", "", vxtInt32, 0, 0, false);
  f.AddField("Name", "", vxtNullString, 20, 0, false);
  f.AddField("Amount", "", vxtInt32, 0, 0, false);
  f.AddField("Grp", "", vxtInt32, 0, 0, false);
  f.AddField("Rev", "", vxtRecRev, 0, 0, false);
  auto* amount = static_cast<TvxConstDefaultValueDescriptor*>(
      f.GetField(kAmount)->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>()));
  amount->SetApplyAt(vxApplyAtServer | vxApplyAtClient);
  amount->cdvSetAsVariant(TvxVariant(int32_t{7}));
  d->AddAutoIncDescriptor();
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kID);
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(kK);
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByGrp", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(kGrp);
  return d;
}

// Fills `scratch` with the "Items" fields and one index, "ByName" on Name
// with duplicates allowed: the descriptor a test hands to AddIndex.
TvxIndexDescriptor* ByNameIndex(TvxDataDictionary& scratch) {
  scratch.GetFieldsDescriptor()->Assign(*ItemsDictionary()->GetFieldsDescriptor());
  TvxIndexDescriptor* byName =
      scratch.AddIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed);
  static_cast<TvxCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(kName);
  return byName;
}

// A record of the "Items" table.
struct TRow {
  explicit TRow(TvxFieldsDescriptor* fields) : F(fields), Bytes(static_cast<size_t>(fields->GetRecordLength())) {
    F->InitRecord(Bytes.data());
  }
  TRow& Set(int field, int32_t value) {
    F->SetRecordFieldAsVariant(Bytes.data(), field, TvxVariant(value));
    return *this;
  }
  TRow& SetName(const std::string& name) {
    F->SetRecordFieldAsVariant(Bytes.data(), kName, TvxVariant::AnsiString(name));
    return *this;
  }
  TRow& Null(int field) {
    F->SetRecordFieldNull(field, Bytes.data(), true);
    return *this;
  }
  int64_t Get(int field) const {
    TvxVariant v;
    F->GetFieldAsVariant(Bytes.data(), field, v);
    return v.IsNull() ? -1 : v.AsInt64();
  }
  bool IsNull(int field) const { return F->IsRecordFieldNull(field, Bytes.data()); }
  void* Data() { return Bytes.data(); }
  TvxFieldsDescriptor* F;
  std::vector<uint8_t> Bytes;
};

// A session with its database on the fixture's directory.
struct TClient {
  TvxServerSession* Session = nullptr;
  TvxServerDatabase* Database = nullptr;
  TvxAbstractTransContext* Context() const { return Database->GetTransContext(); }
};

class TableCursorTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Folder();
    auto d = ItemsDictionary();
    ASSERT_EQ(database_->CreateTable(false, "Items", "", d.get(), 0, false), 0) << PendingText();
  }
  void TearDown() override {
    for (TvxServerTableCursor* c : cursors_) c->Free();
    cursors_.clear();
    ServerFixture::TearDown();
  }

  // A session (of a client of `clientVersion`) with a database on the directory.
  TClient Client(const std::string& user, int32_t clientVersion = 0) {
    TClient c;
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine_->SessionOpenEx(s, user, "", "test", vxtest::kFarTimeout, clientVersion), 0);
    c.Session = static_cast<TvxServerSession*>(s);
    TvxAbstractDatabase* db = nullptr;
    EXPECT_EQ(c.Session->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                      TvxServerShareMode::Shared, vxtest::kFarTimeout),
              0)
        << PendingText();
    c.Database = static_cast<TvxServerDatabase*>(db);
    return c;
  }
  // A cursor kept by the fixture (freed in TearDown unless freed before).
  TvxServerTableCursor* Open(TvxServerDatabase* db, TvxServerShareMode shareMode = TvxServerShareMode::Shared,
                             uint32_t timeout = vxtest::kFarTimeout, TvxServerOpenMode openMode = TvxServerOpenMode::ReadWrite) {
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(db->OpenTable(c, "Items", "", openMode, shareMode, timeout, false), 0) << PendingText();
    auto* tc = static_cast<TvxServerTableCursor*>(c);
    if (tc) cursors_.push_back(tc);
    return tc;
  }
  void Close(TvxServerTableCursor* c) {
    cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), c), cursors_.end());
    c->Free();
  }
  TvxFieldsDescriptor* Fields(TvxServerTableCursor* c) { return c->GetTableDescriptor()->GetFieldsDescriptor(); }
  // Rows K = 1 and 2 inserted through a's cursor; b's cursor has a time-out of 300 ms.
  void TwoRowsAndAWaiter(const TClient& a, const TClient& b, TvxServerTableCursor*& ca, TvxServerTableCursor*& cb) {
    ca = Open(a.Database);
    cb = Open(b.Database, TvxServerShareMode::Shared, 300);
    for (int32_t k : {1, 2}) {
      TRow r = Row(ca, k, 0);
      ASSERT_EQ(ca->RecordInsert(0, r.Data()), 0);
    }
  }
  TRow Row(TvxServerTableCursor* c, int32_t k, int32_t grp) {
    TRow r(Fields(c));
    r.Set(kK, k).Set(kGrp, grp).SetName("n" + std::to_string(k)).Null(kAmount).Null(kID);
    return r;
  }
  // Every record in the order of `index` (values of `field`).
  std::vector<int64_t> Walk(TvxServerTableCursor* c, int index, int field) {
    std::vector<int64_t> v;
    EXPECT_EQ(c->SwitchToIndex("", index, false), 0);
    EXPECT_EQ(c->SetToBegin(), 0);
    TRow r(Fields(c));
    while (c->RecordGetNext(0, r.Data()) == 0) v.push_back(r.Get(field));
    return v;
  }
  // Closes the engine and starts it again over the same directory.
  void Restart() {
    for (TvxServerTableCursor* c : cursors_) c->Free();
    cursors_.clear();
    engine_->Close();
    engine_->Open();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", vxtest::kFarTimeout), 0);
    session_ = static_cast<TvxServerSession*>(s);
    database_ = nullptr;
    folder_ = nullptr;
    Folder();
  }
  // Every index walked against the records: each key belongs to a live
  // record whose key it is, and each index holds one key per record.
  void ExpectIndexesMatchRecords(TvxServerTableCursor* c) {
    std::multiset<int64_t> ids;
    for (int64_t id : Walk(c, -1, kID)) ids.insert(id);
    for (int index : {kByID, kByK, kByGrp}) {
      std::multiset<int64_t> seen;
      for (int64_t id : Walk(c, index, kID)) seen.insert(id);
      EXPECT_EQ(seen, ids) << "index " << index;
    }
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCountEx(0, count), 0);
    EXPECT_EQ(count, ids.size());
    for (int index : {kByID, kByK, kByGrp}) {
      ASSERT_EQ(c->SwitchToIndex("", index, false), 0);
      EXPECT_EQ(c->GetRecordCountEx(1, count), 0);
      EXPECT_EQ(count, ids.size()) << "key count of index " << index;
    }
  }

  void BlobRoundTrip(int32_t clientVersion);

  std::vector<TvxServerTableCursor*> cursors_;
};

// ---- inserts and reads ------------------------------------------------------------------------

TEST_F(TableCursorTest, TwoSessionsInsertTenThousandReadByEveryIndexAndReopen) {
  TClient a = Client("a"), b = Client("b");
  TvxServerTableCursor* ca = Open(a.Database);
  TvxServerTableCursor* cb = Open(b.Database);
  ASSERT_TRUE(ca && cb);
  std::mt19937 rng(7);
  std::map<int64_t, int32_t> kOf;  // ID -> K
  for (int round = 0; round < 20; ++round) {
    TClient& client = round % 2 ? b : a;
    TvxServerTableCursor* c = round % 2 ? cb : ca;
    ASSERT_EQ(client.Context()->StartTransaction(false, false), 0);
    for (int i = 0; i < 500; ++i) {
      const int32_t k = static_cast<int32_t>(rng() % 3000);
      TRow r = Row(c, k, k % 10);
      ASSERT_EQ(c->RecordInsert(0, r.Data()), 0) << PendingText();
      ASSERT_FALSE(r.IsNull(kID));
      EXPECT_EQ(r.Get(kAmount), 7);  // the default
      EXPECT_EQ(r.Get(kRev), 0);
      kOf[r.Get(kID)] = k;
    }
    ASSERT_EQ(client.Context()->Commit(), 0) << PendingText();
  }
  ASSERT_EQ(kOf.size(), 10000u);
  EXPECT_EQ(kOf.begin()->first, 1);
  EXPECT_EQ(kOf.rbegin()->first, 10000);

  auto check = [&](TvxServerTableCursor* c) {
    std::vector<int64_t> byID = Walk(c, kByID, kID);
    ASSERT_EQ(byID.size(), 10000u);
    for (size_t i = 0; i < byID.size(); ++i) ASSERT_EQ(byID[i], static_cast<int64_t>(i + 1));
    std::vector<int64_t> byK = Walk(c, kByK, kK);
    ASSERT_EQ(byK.size(), 10000u);
    EXPECT_TRUE(std::is_sorted(byK.begin(), byK.end()));
    // A range on K: [100, 200].
    TRow lo(Fields(c)), hi(Fields(c));
    lo.Set(kK, 100);
    hi.Set(kK, 200);
    ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
    size_t expected = 0;
    for (auto& [id, k] : kOf) expected += k >= 100 && k <= 200;
    TRow r(Fields(c));
    size_t n = 0;
    while (c->RecordGetNext(0, r.Data()) == 0) {
      ++n;
      ASSERT_GE(r.Get(kK), 100);
      ASSERT_LE(r.Get(kK), 200);
    }
    EXPECT_EQ(n, expected);
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCountEx(2, count), 0);
    EXPECT_EQ(count, expected);
    ASSERT_EQ(c->ResetRange(), 0);
    // Key search on ByID: action 0 leaves the crack before the key.
    ASSERT_EQ(c->SwitchToIndex("ByID", 0, false), 0);
    TRow key(Fields(c));
    key.Set(kID, 5000);
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 0);
    ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
    EXPECT_EQ(r.Get(kID), 5000);
    EXPECT_EQ(r.Get(kK), kOf[5000]);
    // RecordGetForKey on ByGrp: every record of group 3, then 8710.
    ASSERT_EQ(c->SwitchToIndex("ByGrp", 0, false), 0);
    key.Set(kGrp, 3);
    size_t group = 0;
    for (auto& [id, k] : kOf) group += k % 10 == 3;
    size_t got = 0;
    int32_t res = c->RecordGetForKey(0, 0, true, key.Data(), r.Data(), 0, true);
    while (res == 0) {
      ++got;
      ASSERT_EQ(r.Get(kGrp), 3);
      res = c->RecordGetForKey(0, 0, true, key.Data(), r.Data(), 0, false);
    }
    EXPECT_EQ(res, 8710);
    EXPECT_EQ(got, group);
    ExpectIndexesMatchRecords(c);
  };
  check(ca);
  Restart();
  TvxServerTableCursor* again = Open(database_);
  ASSERT_TRUE(again);
  check(again);
}

TEST_F(TableCursorTest, IndexSwitchingKeysAndRangeEdges) {
  TvxServerTableCursor* c = Open(database_);
  for (int32_t k : {10, 20, 20, 30}) {
    TRow r = Row(c, k, 1);
    ASSERT_EQ(c->RecordInsert(0, r.Data()), 0) << PendingText();
  }
  int32_t id = 0;
  EXPECT_EQ(c->SwitchToIndex("", 9, false), 9997);
  EXPECT_EQ(c->SwitchToIndex("Nope", 0, false), 9997);
  ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
  EXPECT_EQ(c->GetIndexID(id), 0);
  EXPECT_EQ(id, kByK);
  // Keep position at the beginning: 8709, and the index stays.
  ASSERT_EQ(c->SetToBegin(), 0);
  EXPECT_EQ(c->SwitchToIndex("ByID", 0, true), 8709);
  EXPECT_EQ(c->GetIndexID(id), 0);
  EXPECT_EQ(id, kByK);
  TRow key(Fields(c)), r(Fields(c));
  // Action 0 for a missing key: 8710 at the end; action 1: the next greater.
  key.Set(kK, 25);
  EXPECT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 8710);
  EXPECT_EQ(c->RecordGetNext(0, r.Data()), 8706);
  EXPECT_EQ(c->SetToKey(1, 0, 0, true, key.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(r.Get(kK), 30);
  // Start = end inclusive: exactly the records of that key; exclusive end: none.
  key.Set(kK, 20);
  ASSERT_EQ(c->SetRange(0, 0, true, key.Data(), true, 0, 0, true, key.Data(), true), 0);
  int n = 0;
  while (c->RecordGetNext(0, r.Data()) == 0) {
    EXPECT_EQ(r.Get(kK), 20);
    ++n;
  }
  EXPECT_EQ(n, 2);
  ASSERT_EQ(c->SetRange(0, 0, true, key.Data(), true, 0, 0, true, key.Data(), false), 0);
  EXPECT_EQ(c->RecordGetNext(0, r.Data()), 8706);
  // Backwards within a range.
  TRow lo(Fields(c)), hi(Fields(c));
  lo.Set(kK, 15);
  hi.Set(kK, 30);
  ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), false), 0);
  ASSERT_EQ(c->SetToEnd(), 0);
  std::vector<int64_t> back;
  while (c->RecordGetPrior(0, r.Data()) == 0) back.push_back(r.Get(kK));
  EXPECT_EQ(back, (std::vector<int64_t>{20, 20}));
  // A clone starts on the same position with the same range.
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  TvxAbstractCursor* cloned = nullptr;
  ASSERT_EQ(c->CursorClone(TvxServerOpenMode::ReadWrite, cloned), 0) << PendingText();
  auto* clone = static_cast<TvxServerTableCursor*>(cloned);
  cursors_.push_back(clone);
  EXPECT_EQ(clone->GetIndexID(id), 0);
  EXPECT_EQ(id, kByK);
  TRow cr(Fields(clone));
  ASSERT_EQ(clone->RecordGet(0, cr.Data()), 0);
  EXPECT_EQ(cr.Get(kID), r.Get(kID));
  ASSERT_EQ(clone->RecordGetNext(0, cr.Data()), 0);
  EXPECT_EQ(cr.Get(kK), 20);
  EXPECT_EQ(clone->RecordGetNext(0, cr.Data()), 8706);
  // Record numbers within the range.
  int32_t number = 0;
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(c->GetRecNo(number, false), 0);
  EXPECT_EQ(number, 2);
  // A cursor without index answers 10764 for keys.
  ASSERT_EQ(c->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(c->SetToKey(0, 0, 0, true, key.Data()), 10764);
  EXPECT_EQ(c->GetIndexID(id), 0);
  EXPECT_EQ(id, -1);
  std::vector<int64_t> physical = Walk(c, -1, kK);
  std::sort(physical.begin(), physical.end());
  EXPECT_EQ(physical, (std::vector<int64_t>{10, 20, 20, 30}));
}

// A cursor switched back and forth between its table's orders (none, the
// reference index, integer indexes, a text index with a longer key) reads,
// after every switch, what a new cursor switched to the same index reads:
// from the first record, without the range or the position it had there
// before, and with ranges built anew on the index - while its own inserts,
// changes and deletes and reads that stop half-way happen in between.
TEST_F(TableCursorTest, SwitchingBackToAnIndexReadsAsANewCursorOnIt) {
  constexpr int kByName = 4;
  {
    TvxDataDictionary scratch;
    TvxIndexDescriptor* byName = ByNameIndex(scratch);
    ASSERT_EQ(database_->AddIndex("Items", "", byName, false), 0) << PendingText();
  }
  TvxServerTableCursor* c = Open(database_);
  std::mt19937 rng(41);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  auto row = [&] { return Row(c, pick(0, 30), pick(0, 5)).SetName("n" + std::to_string(pick(100, 999))); };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(c->RecordInsert(0, row().Data()), 0) << PendingText();
  // The IDs `cursor` reads from where it stands.
  auto rest = [&](TvxServerTableCursor* cursor) {
    std::vector<int64_t> ids;
    TRow r(Fields(cursor));
    while (cursor->RecordGetNext(0, r.Data()) == 0) ids.push_back(r.Get(kID));
    return ids;
  };
  const int orders[] = {-1, 0, kByID, kByK, kByGrp, kByName};
  int index = -1;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int action = pick(0, 9);
    if (action <= 3) {
      // Left with a range and half read, then switched.
      index = orders[pick(0, 5)];
      const bool byName = index == kByName && pick(0, 1) == 1;
      ASSERT_EQ(c->SwitchToIndex(byName ? "ByName" : "", byName ? 0 : index, false), 0);
      TvxServerTableCursor* fresh = Open(database_);
      ASSERT_EQ(fresh->SwitchToIndex("", index, false), 0);
      EXPECT_EQ(rest(c), rest(fresh));
      Close(fresh);
    } else if (action <= 5 && index > 0) {
      TRow lo = row(), hi = row();
      if (index == kByK || index == kByGrp || index == kByID) {
        const int field = index == kByK ? kK : index == kByGrp ? kGrp : kID;
        const int32_t a = pick(0, 30), b = pick(0, 30);
        lo.Set(field, std::min(a, b));
        hi.Set(field, std::max(a, b));
      } else if (index == kByName) {
        const int a = pick(100, 999), b = pick(100, 999);
        lo.SetName("n" + std::to_string(std::min(a, b)));
        hi.SetName("n" + std::to_string(std::max(a, b)));
      } else {
        continue;
      }
      TvxServerTableCursor* fresh = Open(database_);
      ASSERT_EQ(fresh->SwitchToIndex("", index, false), 0);
      ASSERT_EQ(fresh->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
      const std::vector<int64_t> all = rest(fresh);
      ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
      EXPECT_EQ(rest(c), all);
      Close(fresh);
      // Half read again under the range.
      ASSERT_EQ(c->SetToBegin(), 0);
      TRow r(Fields(c));
      for (int n = pick(0, 3); n > 0 && c->RecordGetNext(0, r.Data()) == 0; --n) {
      }
    } else {
      // A change through the cursor where it stands (or an insert).
      ASSERT_EQ(c->SetToBegin(), 0);
      TRow r(Fields(c));
      bool on = false;
      for (int n = pick(1, 8); n > 0;) {
        on = c->RecordGetNext(0, r.Data()) == 0;
        if (!on) break;
        --n;
      }
      if (!on || action == 9) {
        ASSERT_EQ(c->RecordInsert(0, row().Data()), 0) << PendingText();
      } else if (action == 8) {
        ASSERT_EQ(c->RecordDelete(nullptr), 0) << PendingText();
      } else {
        TRow changed = row();
        r.Set(kK, static_cast<int32_t>(changed.Get(kK))).Set(kGrp, static_cast<int32_t>(changed.Get(kGrp)));
        r.SetName("n" + std::to_string(pick(100, 999)));
        ASSERT_EQ(c->RecordModify(r.Data(), true), 0) << PendingText();
      }
    }
  }
  ExpectIndexesMatchRecords(c);
}

// A probe of another index than the current one answers the entries whose
// key equals the probed one, and leaves the current index, its range and
// the position in it as they were; the path it keeps for a probed index
// goes when the table's indexes change through the cursor (an index
// dropped after its probe, then added again and probed anew).
TEST_F(TableCursorTest, AProbeOfAnotherIndexLeavesTheCurrentOneAsItWas) {
  constexpr int kByName = 4;
  TvxServerTableCursor* c = Open(database_, TvxServerShareMode::Exclusive);
  std::mt19937 rng(292);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  for (int i = 0; i < 150; ++i) {
    TRow r = Row(c, pick(0, 20), pick(0, 5)).SetName("n" + std::to_string(pick(0, 12)));
    ASSERT_EQ(c->RecordInsert(0, r.Data()), 0) << PendingText();
  }
  // The references of the records by their K and by their name, in storage order.
  std::map<int64_t, std::multiset<int64_t>> byK;
  std::map<std::string, std::multiset<int64_t>> byName;
  ASSERT_EQ(c->SwitchToIndex("", -1, false), 0);
  ASSERT_EQ(c->SetToBegin(), 0);
  for (TRow r(Fields(c)); c->RecordGetNext(0, r.Data()) == 0;) {
    TvxVariant name;
    Fields(c)->GetFieldAsVariant(r.Data(), kName, name);
    byK[r.Get(kK)].insert(c->tcGetRefNr());
    byName[name.AsString()].insert(c->tcGetRefNr());
  }
  // The references the probe of `index` answers for the key of `row`;
  // nullopt where it refuses.
  const auto probe = [&](int index, TRow& row) -> std::optional<std::multiset<int64_t>> {
    TvxBaseIndexEngine* engine = c->GetTable()->GetIndicesEngine()->Index(index);
    std::vector<uint8_t> key(static_cast<size_t>(engine->GetKeyEngine()->GetKeyLength()));
    engine->GetKeyEngine()->BuildKey(row.Data(), key.data(), 0, false);
    std::multiset<int64_t> refs;
    if (!c->tcProbeIndexEntries(engine, key.data(), 1, [&](const TvxIndexEntryRun& run) -> size_t {
          const uint8_t* entry = run.First;
          for (size_t i = 0; i < run.Count; ++i, entry += run.Stride)
            refs.insert(static_cast<int64_t>(vxsr::GetU64(run.RefOffset < 0 ? entry : entry + run.RefOffset)));
          return run.Count;
        }))
      return std::nullopt;
    return refs;
  };
  const auto rest = [&] {
    std::vector<int64_t> ids;
    for (TRow r(Fields(c)); c->RecordGetNext(0, r.Data()) == 0;) ids.push_back(r.Get(kID));
    return ids;
  };
  // The rounds: the name index there, then dropped, then added again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool named = round != 1;
    if (round == 0 || round == 2) {
      TvxDataDictionary scratch;
      ASSERT_EQ(c->tcAddIndex(ByNameIndex(scratch), false), 0) << PendingText();
    }
    // The current index ByGrp under a range, three rows read.
    ASSERT_EQ(c->SwitchToIndex("", kByGrp, false), 0);
    TRow lo = Row(c, 0, 1), hi = Row(c, 0, 4);
    ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
    ASSERT_EQ(c->SetToBegin(), 0);
    std::vector<int64_t> expected = rest();
    ASSERT_GT(expected.size(), 3u);
    expected.erase(expected.begin(), expected.begin() + 3);
    ASSERT_EQ(c->SetToBegin(), 0);
    TRow skipped(Fields(c));
    for (int n = 0; n < 3; ++n) ASSERT_EQ(c->RecordGetNext(0, skipped.Data()), 0);
    for (int32_t k = -1; k <= 21; ++k) {
      TRow row = Row(c, k, 0);
      EXPECT_EQ(probe(kByK, row), byK[k]) << "K = " << k;
      if (named) {
        row.SetName("n" + std::to_string(k));
        EXPECT_EQ(probe(kByName, row), byName["n" + std::to_string(k)]) << "name n" << k;
      }
    }
    EXPECT_EQ(rest(), expected) << "the position under the range";
    // The current index is probed through its own path, as tcProbeEntries probes it.
    TRow grp = Row(c, 0, 2);
    EXPECT_TRUE(probe(kByGrp, grp).has_value());
    if (round == 0) {
      ASSERT_EQ(c->tcDropIndex("ByName", 0), 0) << PendingText();
    }
  }
  ExpectIndexesMatchRecords(c);
}

// One call that reads the record and writes its bookmark answers exactly
// what RecordGet/Next/Prior followed by GetBookmark answer: the same rows,
// the same bookmark bytes and the same end codes, on the physical order and
// on indices, inside ranges and in both directions; and the bookmark leads
// back to its record.
// Passes the records of "Items" whose K is neither 3 nor 5.
bool KIsNeither3Nor5(intptr_t user, const void* record) {
  int32_t k = 0;
  bool isNull = false;
  reinterpret_cast<TvxFieldsDescriptor*>(user)->GetRecordField(kK, record, &k, isNull);
  return isNull || (k != 3 && k != 5);
}

// The record number of the current record counts the records the filter
// passes, from the start or from the end, in storage order (no index) and
// in an index's order; a current record the filter refuses has no number.
TEST_F(TableCursorTest, RecordNumbersCountWhatTheFilterPassesAndARefusedRecordHasNone) {
  TvxServerTableCursor* c = Open(database_);
  for (int32_t k : {1, 6, 2, 5, 3, 4}) ASSERT_EQ(c->RecordInsert(0, Row(c, k, 0).Data()), 0) << PendingText();
  TvxBaseFilterEngine* filter = nullptr;
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(Fields(c)), &KIsNeither3Nor5, filter), 0);
  struct TCase {
    int Index;  // -1: storage order
    bool FromEnd;
    bool Filtered;
    int32_t K;  // the current record
    int32_t Answer;
    int32_t Number;
  } cases[] = {
      // storage order 1 6 2 5 3 4; passing: 1 6 2 4
      {-1, false, false, 2, 0, 3}, {-1, true, false, 2, 0, 4}, {-1, false, true, 4, 0, 4},
      {-1, true, true, 4, 0, 1},   {-1, true, true, 6, 0, 3},  {-1, false, true, 3, 8709, 0},
      {-1, true, true, 3, 8709, 0}, {-1, true, true, 5, 8709, 0},
      // index order 1 2 3 4 5 6; passing: 1 2 4 6
      {kByK, false, false, 4, 0, 4}, {kByK, true, false, 4, 0, 3}, {kByK, false, true, 4, 0, 3},
      {kByK, true, true, 4, 0, 2},   {kByK, false, true, 3, 8709, 0}, {kByK, true, true, 3, 8709, 0},
      {kByK, true, true, 5, 8709, 0},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.Index) + (k.FromEnd ? " from the end" : "") + (k.Filtered ? " filtered" : "") +
                 " K=" + std::to_string(k.K));
    ASSERT_EQ(c->SwitchToIndex("", k.Index, false), 0) << PendingText();
    ASSERT_EQ(c->SetToBegin(), 0);
    TRow r(Fields(c));
    do {
      ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0) << PendingText();
    } while (r.Get(kK) != k.K);
    if (k.Filtered) {
      ASSERT_EQ(c->FilterActivate(filter), 0);
    }
    int32_t number = -1;
    EXPECT_EQ(c->GetRecNo(number, k.FromEnd), k.Answer);
    if (k.Answer == 0) {
      EXPECT_EQ(number, k.Number);
    }
    if (k.Filtered) {
      ASSERT_EQ(c->FilterDeactivate(filter), 0);
    }
  }
}

TEST_F(TableCursorTest, RecordWithBookmarkInOneCallMatchesTheTwoCalls) {
  TvxServerTableCursor* a = Open(database_);
  TvxServerTableCursor* b = Open(database_);
  for (int32_t k : {40, 10, 30, 20, 20, 50, 10}) {
    TRow r = Row(a, k, k % 3);
    ASSERT_EQ(a->RecordInsert(0, r.Data()), 0) << PendingText();
  }
  // One record gone: the physical order steps over its slot.
  ASSERT_EQ(a->SetToBegin(), 0);
  TRow first(Fields(a));
  ASSERT_EQ(a->RecordGetNext(0, first.Data()), 0);
  ASSERT_EQ(a->RecordGetNext(0, first.Data()), 0);
  ASSERT_EQ(a->RecordDelete(nullptr), 0);
  struct TCase {
    int Index;
    int32_t Lo, Hi;  // 0: no range
    TvxRecordStep Step;
  } cases[] = {
      {-1, 0, 0, TvxRecordStep::Next}, {-1, 0, 0, TvxRecordStep::Prior},   {kByK, 0, 0, TvxRecordStep::Next},
      {kByK, 0, 0, TvxRecordStep::Prior}, {kByK, 15, 40, TvxRecordStep::Next}, {kByK, 15, 40, TvxRecordStep::Prior},
      {kByK, 20, 20, TvxRecordStep::Next}, {kByGrp, 0, 0, TvxRecordStep::Next}, {kByID, 0, 0, TvxRecordStep::Prior},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE("index " + std::to_string(t.Index) + " range " + std::to_string(t.Lo) + ".." +
                 std::to_string(t.Hi) + (t.Step == TvxRecordStep::Next ? " next" : " prior"));
    for (TvxServerTableCursor* c : {a, b}) {
      ASSERT_EQ(c->SwitchToIndex("", t.Index, false), 0);
      if (t.Lo) {
        TRow lo(Fields(c)), hi(Fields(c));
        lo.Set(kK, t.Lo);
        hi.Set(kK, t.Hi);
        ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
      }
      ASSERT_EQ(t.Step == TvxRecordStep::Next ? c->SetToBegin() : c->SetToEnd(), 0);
    }
    // The physical order's bookmarks hold no key.
    const int32_t size = t.Index < 0 ? vxBookmarkHeaderSize : a->GetTableDescriptor()->GetBookmarkSize(t.Index);
    std::vector<std::vector<uint8_t>> marks;
    std::vector<int64_t> ids;
    for (int guard = 0; guard < 20; ++guard) {
      TRow ra(Fields(a)), rb(Fields(b));
      std::vector<uint8_t> ma(static_cast<size_t>(size), 0xEE), mb(static_cast<size_t>(size), 0xEE);
      const int32_t ca = a->acRecordGetWithBookmark(t.Step, 0, ra.Data(), ma.data(), size);
      int32_t cb = t.Step == TvxRecordStep::Next ? b->RecordGetNext(0, rb.Data()) : b->RecordGetPrior(0, rb.Data());
      if (cb == 0) cb = b->GetBookmark(mb.data(), size);
      ASSERT_EQ(ca, cb);
      if (ca != 0) {
        EXPECT_EQ(ca, t.Step == TvxRecordStep::Next ? 8706 : 8705);
        break;
      }
      EXPECT_EQ(ra.Bytes, rb.Bytes);
      EXPECT_EQ(ma, mb);
      marks.push_back(ma);
      ids.push_back(ra.Get(kID));
    }
    EXPECT_EQ(marks.size(), t.Lo == 20 ? 2u : (t.Lo ? 4u : 6u));
    // The current record of a bookmark, read with its bookmark once more.
    for (size_t i = 0; i < marks.size(); ++i) {
      TRow r(Fields(a));
      std::vector<uint8_t> again(static_cast<size_t>(size));
      ASSERT_EQ(a->SetToBookmark(marks[i].data(), size), 0);
      ASSERT_EQ(a->acRecordGetWithBookmark(TvxRecordStep::Current, 0, r.Data(), again.data(), size), 0);
      EXPECT_EQ(r.Get(kID), ids[i]);
      EXPECT_EQ(again, marks[i]);
    }
    for (TvxServerTableCursor* c : {a, b}) ASSERT_EQ(c->ResetRange(), 0);
  }
  // Failures come back as the two calls give them: a bookmark area too
  // small after a good read, and a current record that is gone.
  ASSERT_EQ(a->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(a->SetToBegin(), 0);
  TRow r(Fields(a));
  std::vector<uint8_t> tiny(8);
  const int32_t small = a->acRecordGetWithBookmark(TvxRecordStep::Next, 0, r.Data(), tiny.data(), 8);
  ASSERT_EQ(b->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(b->SetToBegin(), 0);
  ASSERT_EQ(b->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(small, b->GetBookmark(tiny.data(), 8));
  EXPECT_NE(small, 0);
  ASSERT_EQ(b->RecordDelete(nullptr), 0);
  std::vector<uint8_t> mark(static_cast<size_t>(a->GetTableDescriptor()->GetBookmarkSize(kByK)));
  const int32_t gone = a->acRecordGetWithBookmark(TvxRecordStep::Current, 0, r.Data(), mark.data(),
                                                  static_cast<int32_t>(mark.size()));
  EXPECT_EQ(gone, a->RecordGet(0, r.Data()));
  EXPECT_NE(gone, 0);
}

// ---- lock and revision codes ----------------------------------------------------------------------

TEST_F(TableCursorTest, RecordLockedByOtherSessionWaitsThenAnswers10241OnTheCrack) {
  TClient a = Client("a"), b = Client("b");
  TvxServerTableCursor* ca = Open(a.Database);
  TvxServerTableCursor* cb = Open(b.Database, TvxServerShareMode::Shared, 300);
  for (int32_t k : {1, 2, 3}) {
    TRow r = Row(ca, k, 0);
    ASSERT_EQ(ca->RecordInsert(0, r.Data()), 0);
  }
  ASSERT_EQ(ca->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(cb->SwitchToIndex("ByK", 0, false), 0);
  TRow r(Fields(ca));
  ASSERT_EQ(ca->SetToBegin(), 0);
  ASSERT_EQ(ca->RecordGetNext(0, r.Data()), 0);
  ASSERT_EQ(ca->RecordGetNext(1, r.Data()), 0);  // K = 2 locked by a
  bool locked = false;
  EXPECT_EQ(ca->IsRecordLocked(1, locked), 0);
  EXPECT_TRUE(locked);
  TRow rb(Fields(cb));
  ASSERT_EQ(cb->SetToBegin(), 0);
  ASSERT_EQ(cb->RecordGetNext(1, rb.Data()), 0);
  EXPECT_EQ(rb.Get(kK), 1);
  EXPECT_EQ(cb->RecordGetNext(1, rb.Data()), 10241);
  EXPECT_EQ(cb->RecordGet(0, rb.Data()), 8709);  // on the crack before K = 2
  // Modify and delete of the locked record are refused the same way.
  ASSERT_EQ(cb->SetToKey(0, 0, 0, true, Row(cb, 2, 0).Data()), 0);
  ASSERT_EQ(cb->RecordGetNext(0, rb.Data()), 0);
  rb.Set(kAmount, 99);
  EXPECT_EQ(cb->RecordModify(rb.Data(), true), 10258);
  EXPECT_EQ(cb->RecordDelete(nullptr), 10241);
  // Released: the retry reads it.
  ASSERT_EQ(ca->RecordRelLock(false), 0);
  ASSERT_EQ(cb->SetToKey(0, 0, 0, true, Row(cb, 2, 0).Data()), 0);
  ASSERT_EQ(cb->RecordGetNext(1, rb.Data()), 0);
  EXPECT_EQ(rb.Get(kK), 2);
  // Same session, another cursor: 10254 at once.
  TvxServerTableCursor* cb2 = Open(b.Database, TvxServerShareMode::Shared, 5000);
  ASSERT_EQ(cb2->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(cb2->SetToKey(0, 0, 0, true, Row(cb2, 2, 0).Data()), 0);
  TRow r2(Fields(cb2));
  EXPECT_EQ(cb2->RecordGetNext(1, r2.Data()), 10254);
  ASSERT_EQ(cb2->SetToKey(0, 0, 0, true, Row(cb2, 2, 0).Data()), 0);
  ASSERT_EQ(cb2->RecordGetNext(0, r2.Data()), 0);
  EXPECT_EQ(cb2->RecordGet(1, r2.Data()), 10254);
}

namespace {
std::atomic<uint64_t> gLockClock{0};
uint64_t LockClock() { return gLockClock.load(); }
}  // namespace

// A record-lock request waits up to its deadline: a lock freed while it
// waits is granted and the record read, also in the last 10 ms before the
// deadline, which the operation's later deadline checks count as reached
// (a statement that goes on scanning after such a grant ends with 15461,
// its time-out); a lock never freed answers 10241 once the deadline passed.
// The engine's clock is the test's: the release comes a chosen number of
// milliseconds before b's deadline (300 ms time-out).
TEST_F(TableCursorTest, ARecordLockFreedBeforeTheDeadlineIsGrantedAndRead) {
  TClient a = Client("a"), b = Client("b");
  TvxServerTableCursor *ca = nullptr, *cb = nullptr;
  TwoRowsAndAWaiter(a, b, ca, cb);
  if (HasFatalFailure()) return;
  ASSERT_EQ(ca->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(cb->SwitchToIndex("ByK", 0, false), 0);
  TvxTableLockContainer* locks = ca->GetRootTable()->GetLockContainer();
  gLockClock = 1000000;
  vxos::SetTickSource(LockClock);
  struct TCase {
    int32_t LeftMs;  // milliseconds before b's deadline when a releases (-1: never)
    int32_t Result;
  } cases[] = {{200, 0}, {12, 0}, {8, 0}, {2, 0}, {-1, 10241}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("released " + std::to_string(c.LeftMs) + " ms before the deadline");
    TRow r(Fields(ca));
    ASSERT_EQ(ca->SetToKey(0, 0, 0, true, Row(ca, 2, 0).Data()), 0);
    ASSERT_EQ(ca->RecordGetNext(1, r.Data()), 0);  // K = 2 locked by a
    ASSERT_EQ(cb->SetToKey(0, 0, 0, true, Row(cb, 2, 0).Data()), 0);
    const uint64_t start = gLockClock.load();
    std::atomic<int32_t> result{-2};
    TRow rb(Fields(cb));
    std::thread waiter([&] { result = cb->RecordGetNext(1, rb.Data()); });
    while (locks->GetWaitingCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gLockClock = start + 300 - static_cast<uint64_t>(c.LeftMs < 0 ? -10 : c.LeftMs);
    if (c.LeftMs >= 0) {
      EXPECT_EQ(ca->RecordRelLock(false), 0);
    }
    waiter.join();
    EXPECT_EQ(result.load(), c.Result) << PendingText();
    if (c.Result == 0) {
      EXPECT_EQ(rb.Get(kK), 2);
      EXPECT_EQ(cb->RecordRelLock(false), 0);
    } else {
      EXPECT_EQ(ca->RecordRelLock(false), 0);
    }
    EXPECT_EQ(locks->GetWaitingCount(), 0);
    gLockClock += 1000;
  }
  vxos::SetTickSource(nullptr);
}

// The same for a transaction's hold of the table: b's read in its
// transaction waits for a's transaction, which holds the table for writing,
// and goes on once a commits, also in the last milliseconds before b's
// deadline; a hold never given up answers 10249.
TEST_F(TableCursorTest, ATableHoldFreedBeforeTheDeadlineIsGrantedAndRead) {
  TClient a = Client("a"), b = Client("b");
  TvxServerTableCursor *ca = nullptr, *cb = nullptr;
  TwoRowsAndAWaiter(a, b, ca, cb);
  if (HasFatalFailure()) return;
  gLockClock = 1000000;
  vxos::SetTickSource(LockClock);
  struct TCase {
    int32_t LeftMs;
    int32_t Result;
  } cases[] = {{200, 0}, {12, 0}, {8, 0}, {2, 0}, {-1, 10249}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("committed " + std::to_string(c.LeftMs) + " ms before the deadline");
    ASSERT_EQ(a.Context()->StartTransaction(false, false), 0);
    TRow r(Fields(ca));
    ASSERT_EQ(ca->SetToBegin(), 0);
    ASSERT_EQ(ca->RecordGetNext(1, r.Data()), 0);
    r.Set(kAmount, static_cast<int32_t>(r.Get(kAmount) + 1));
    ASSERT_EQ(ca->RecordModify(r.Data(), true), 0);  // a's transaction holds the table for writing
    ASSERT_EQ(b.Context()->StartTransaction(false, false), 0);
    const uint64_t start = gLockClock.load();
    std::atomic<int32_t> result{-2};
    TRow rb(Fields(cb));
    std::thread waiter([&] {
      cb->SetToBegin();
      result = cb->RecordGetNext(0, rb.Data());
    });
    while (TvxLockWaitGraph::lwgWaiterCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gLockClock = start + 300 - static_cast<uint64_t>(c.LeftMs < 0 ? -10 : c.LeftMs);
    if (c.LeftMs >= 0) {
      EXPECT_EQ(a.Context()->Commit(), 0);
    }
    waiter.join();
    EXPECT_EQ(result.load(), c.Result) << PendingText();
    EXPECT_EQ(b.Context()->Rollback(), 0);
    if (c.LeftMs < 0) {
      EXPECT_EQ(a.Context()->Commit(), 0);
    }
    gLockClock += 1000;
  }
  vxos::SetTickSource(nullptr);
}

namespace {
// Passes the keys of ByK whose K is odd; `user` is a key engine of the index.
bool OddK(intptr_t user, const void* key) {
  TvxVariant v;
  reinterpret_cast<TvxBaseKeyEngine*>(user)->KeyToVariant(key, 0, v);
  return !v.IsNull() && v.AsInt64() % 2 != 0;
}
}  // namespace

// SetToKey under a key filter that passes the odd keys of 1..5: an exact
// search (actions 0 and 3) finds only a key the filter passes and answers
// 8710 for one it refuses, whichever direction it searches; the nearest
// searches (1 and 4) go to the nearest key the filter passes. The forward
// exact search used to answer 0 before the next key the filter passes (3
// for a search of 2), as if that were the key asked for.
TEST_F(TableCursorTest, AnExactKeySearchUnderAKeyFilterFindsOnlyAPassingKey) {
  TvxServerTableCursor* c = Open(database_);
  for (int32_t k : {1, 2, 3, 4, 5}) {
    TRow r = Row(c, k, 0);
    ASSERT_EQ(c->RecordInsert(0, r.Data()), 0);
  }
  ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
  std::unique_ptr<TvxBaseKeyEngine> keys(
      TvxBaseKeyEngine::CreateFor(c->GetTableDescriptor()->GetIndicesDescriptor()->GetIndex(kByK)->GetKeyDescriptor()));
  TvxBaseFilterEngine* filter = nullptr;
  ASSERT_EQ(c->KeyFilterAddCallback(reinterpret_cast<intptr_t>(keys.get()), &OddK, filter), 0);
  ASSERT_EQ(c->KeyFilterActivate(filter), 0);
  const struct {
    uint8_t Action;
    int32_t K;
    int32_t Code;
    int32_t Read;  // K read next in the search's direction (-1: none, 8705/8706)
  } cases[] = {
      {0, 3, 0, 3},     {3, 3, 0, 3},     {0, 2, 8710, -1}, {3, 2, 8710, -1}, {0, 4, 8710, -1},
      {3, 4, 8710, -1}, {0, 6, 8710, -1}, {1, 2, 0, 3},     {4, 2, 0, 1},     {1, 4, 0, 5},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("action " + std::to_string(t.Action) + " for " + std::to_string(t.K));
    EXPECT_EQ(c->SetToKey(t.Action, 1, 0, true, Row(c, t.K, 0).Data()), t.Code);
    const bool backward = t.Action >= 3;
    TRow r(Fields(c));
    const int32_t next = backward ? c->RecordGetPrior(0, r.Data()) : c->RecordGetNext(0, r.Data());
    if (t.Read < 0) {
      EXPECT_EQ(next, backward ? 8705 : 8706);
    } else {
      EXPECT_EQ(next, 0);
      EXPECT_EQ(r.Get(kK), t.Read);
    }
  }
  ASSERT_EQ(c->KeyFilterRemove(filter), 0);
}

TEST_F(TableCursorTest, StaleRevisionAnswers10259AndModifyRaisesTheRevision) {
  TvxServerTableCursor* c1 = Open(database_);
  TvxServerTableCursor* c2 = Open(database_);
  TRow r = Row(c1, 5, 5);
  ASSERT_EQ(c1->RecordInsert(0, r.Data()), 0);
  TRow a(Fields(c1)), b(Fields(c2));
  ASSERT_EQ(c1->SetToBegin(), 0);
  ASSERT_EQ(c1->RecordGetNext(0, a.Data()), 0);
  ASSERT_EQ(c2->SetToBegin(), 0);
  ASSERT_EQ(c2->RecordGetNext(0, b.Data()), 0);
  a.Set(kAmount, 1);
  ASSERT_EQ(c1->RecordModify(a.Data(), true), 0) << PendingText();
  EXPECT_EQ(a.Get(kRev), 1);
  b.Set(kAmount, 2);
  EXPECT_EQ(c2->RecordModify(b.Data(), true), 10259);
  ASSERT_EQ(c2->RecordGet(0, b.Data()), 0);
  EXPECT_EQ(b.Get(kAmount), 1);
  EXPECT_EQ(b.Get(kRev), 1);
  b.Set(kAmount, 2);
  EXPECT_EQ(c2->RecordModify(b.Data(), true), 0);
  EXPECT_EQ(b.Get(kRev), 2);
}

// A change refused over no index (a stale revision, 10259) leaves the
// cursor on its record: it reads the record again and steps on to the
// next one in the records' order.
TEST_F(TableCursorTest, ARefusedChangeOverNoIndexLeavesTheCursorOnItsRecord) {
  TvxServerTableCursor* c1 = Open(database_);
  TvxServerTableCursor* c2 = Open(database_);
  for (int32_t k : {1, 2, 3}) ASSERT_EQ(c1->RecordInsert(0, Row(c1, k, k).Data()), 0);
  TRow a(Fields(c1)), b(Fields(c2));
  for (TvxServerTableCursor* c : {c1, c2}) {
    ASSERT_EQ(c->SwitchToIndex("", -1, false), 0);
    ASSERT_EQ(c->SetToBegin(), 0);
    TRow& row = c == c1 ? a : b;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(c->RecordGetNext(0, row.Data()), 0);
    ASSERT_EQ(row.Get(kK), 2);
  }
  b.Set(kAmount, 7);
  ASSERT_EQ(c2->RecordModify(b.Data(), true), 0) << PendingText();
  a.Set(kAmount, 8);
  EXPECT_EQ(c1->RecordModify(a.Data(), true), 10259);
  TRow again(Fields(c1));
  ASSERT_EQ(c1->RecordGet(0, again.Data()), 0) << PendingText();
  EXPECT_EQ(again.Get(kK), 2);
  EXPECT_EQ(again.Get(kAmount), 7);
  ASSERT_EQ(c1->RecordGetNext(0, again.Data()), 0);
  EXPECT_EQ(again.Get(kK), 3);
}

// A change after a read by reference inside a transaction takes the
// record as it is at the change: another cursor's change made in between
// (a stale revision, 10259), and the state a rollback put back, are met
// as a read of the record at the change meets them.
TEST_F(TableCursorTest, AChangeAfterAReadByReferenceMeetsWhatWasWrittenSince) {
  TvxServerTableCursor* c1 = Open(database_);
  TvxServerTableCursor* c2 = Open(database_);
  for (int32_t k : {5, 6}) ASSERT_EQ(c1->RecordInsert(0, Row(c1, k, k).Data()), 0);
  TRow a(Fields(c1)), b(Fields(c2));
  ASSERT_EQ(c1->SetToBegin(), 0);
  ASSERT_EQ(c1->RecordGetNext(0, a.Data()), 0);
  const int64_t ref = c1->tcGetRefNr();
  ASSERT_GT(ref, 0);
  TvxAbstractTransContext* context = database_->GetTransContext();
  // A change of K to `k` from a stale read is refused (10259); read
  // again, the record has K `now` and takes the change.
  const auto refusedThenReadAgain = [&](TvxServerTableCursor* c, TRow& row, int64_t now, int32_t k,
                                        const char* why) {
    row.Set(kK, k);
    EXPECT_EQ(c->RecordModify(row.Data(), true), 10259) << why;
    ASSERT_EQ(c->tcGotoRefNr(ref, row.Data()), 0);
    EXPECT_EQ(row.Get(kK), now);
    row.Set(kK, k);
    ASSERT_EQ(c->RecordModify(row.Data(), true), 0) << PendingText();
  };

  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(c1->tcGotoRefNr(ref, a.Data()), 0);
  ASSERT_EQ(c2->tcGotoRefNr(ref, b.Data()), 0);
  a.Set(kK, 50);
  ASSERT_EQ(c1->RecordModify(a.Data(), true), 0) << PendingText();
  refusedThenReadAgain(c2, b, 50, 60, "c2 read the record before c1 changed it");
  ASSERT_EQ(context->Commit(), 0) << PendingText();

  // Read after a change that a rollback takes back: the change meets the
  // record as it was before.
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(c1->tcGotoRefNr(ref, a.Data()), 0);
  a.Set(kK, 70);
  ASSERT_EQ(c1->RecordModify(a.Data(), true), 0) << PendingText();
  ASSERT_EQ(c1->tcGotoRefNr(ref, a.Data()), 0);
  EXPECT_EQ(a.Get(kK), 70);
  ASSERT_EQ(context->Rollback(), 0);
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  refusedThenReadAgain(c1, a, 60, 80, "the revision read was rolled back");
  ASSERT_EQ(context->Commit(), 0) << PendingText();

  EXPECT_EQ(Walk(c1, kByK, kK), (std::vector<int64_t>{6, 80}));
  ExpectIndexesMatchRecords(c1);
}

// A read for a change (the UPDATE's path) keeps the record's block for
// that change: the change lands in the level current when it is made and
// meets what was written in between, as one read again would. Each case
// writes the block in the transaction first (so the read can hold it),
// reads the first of two new rows for a change, does something, then
// changes its group.
TEST_F(TableCursorTest, AChangeAfterAReadForAChangeLandsInTheLevelItIsMadeOn) {
  TvxServerTableCursor* c1 = Open(database_);
  TvxServerTableCursor* c2 = Open(database_);
  TvxAbstractTransContext* context = database_->GetTransContext();
  struct TCase {
    const char* Name;
    bool Nested;          // the change runs on a nested level...
    bool RollBackNested;  // ...that is rolled back
    bool OtherWrites;     // c2 changes K = 2 (same block) between the read and the change
    int64_t Grp;          // the first row's group after the outer commit
  };
  const TCase cases[] = {
      {"plain", false, false, false, 100},
      {"on a nested level kept", true, false, false, 100},
      {"on a nested level rolled back", true, true, false, 0},
      {"another cursor writes the block between", false, false, true, 100},
  };
  int32_t next = 1;
  for (const TCase& c : cases) {
    const int32_t k1 = next++, k2 = next++;
    int64_t ref1 = 0, ref2 = 0;
    for (int32_t k : {k1, k2}) {
      ASSERT_EQ(c1->RecordInsert(0, Row(c1, k, 0).Data()), 0) << c.Name;
      (k == k1 ? ref1 : ref2) = c1->tcGetRefNr();
    }
    TRow a(Fields(c1)), b(Fields(c2));
    ASSERT_EQ(context->StartTransaction(false, false), 0);
    // The block written on the outermost level: the second row's group.
    ASSERT_EQ(c2->tcGotoRefNr(ref2, b.Data()), 0);
    b.Set(kGrp, 7);
    ASSERT_EQ(c2->RecordModify(b.Data(), true), 0) << PendingText();
    ASSERT_EQ(c1->tcGotoRefNr(ref1, a.Data(), true), 0) << c.Name;
    EXPECT_EQ(a.Get(kK), k1);
    if (c.OtherWrites) {
      ASSERT_EQ(c2->tcGotoRefNr(ref2, b.Data()), 0);
      b.Set(kGrp, 8);
      ASSERT_EQ(c2->RecordModify(b.Data(), true), 0) << PendingText();
    }
    if (c.Nested) {
      ASSERT_EQ(context->StartTransaction(false, false), 0);
    }
    a.Set(kGrp, 100);
    ASSERT_EQ(c1->RecordModify(a.Data(), true), 0) << c.Name << ": " << PendingText();
    if (c.Nested) {
      ASSERT_EQ(c.RollBackNested ? context->Rollback() : context->Commit(), 0) << c.Name;
    }
    ASSERT_EQ(context->Commit(), 0) << c.Name << ": " << PendingText();
    // Read back by another cursor, outside any transaction.
    TvxServerTableCursor* reader = Open(database_);
    TRow r(Fields(reader));
    ASSERT_EQ(reader->tcGotoRefNr(ref1, r.Data()), 0);
    EXPECT_EQ(r.Get(kGrp), c.Grp) << c.Name;
    ASSERT_EQ(reader->tcGotoRefNr(ref2, r.Data()), 0);
    EXPECT_EQ(r.Get(kGrp), c.OtherWrites ? 8 : 7) << c.Name;
    Close(reader);
  }
  ExpectIndexesMatchRecords(c1);
}

// A read for a change whose change is refused before it runs (the new
// record lies outside the cursor's range) gives back the block it held for
// that change: no pin of it stays until the cursor's next read, past the
// end of its transaction.
TEST_F(TableCursorTest, AChangeRefusedBeforeItRunsGivesBackTheBlockItsReadHeld) {
  TvxServerTableCursor* c = Open(database_);
  TvxServerTableCursor* w = Open(database_);
  int64_t refs[2] = {0, 0};
  for (int32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(c->RecordInsert(0, Row(c, 11 + i, 0).Data()), 0) << PendingText();
    refs[i] = c->tcGetRefNr();
  }
  ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
  TRow lo(Fields(c)), hi(Fields(c)), a(Fields(c)), b(Fields(w));
  lo.Set(kK, 10);
  hi.Set(kK, 20);
  ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
  // Pins of every cached block of the table's files.
  auto pins = [&] {
    TvxServerRootTable* root = c->GetTable()->GetRoot();
    int32_t n = 0;
    for (int32_t i = 0; i < root->GetFileCount(); ++i) {
      TvxBaseFile* file = root->GetFile(i);
      if (!file) continue;
      for (uint32_t block = 1; block < std::max(file->GetWriterUsedBlocks(), file->GetCommittedUsedBlocks()); ++block)
        if (TvxReadOnlyBlock* ro = file->GetBufferManager()->bmFindBlock(file, block)) n += ro->GetPinCount();
    }
    return n;
  };
  TvxAbstractTransContext* context = database_->GetTransContext();
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  // The block written in the transaction first, so that a read for a change holds it.
  ASSERT_EQ(w->tcGotoRefNr(refs[1], b.Data()), 0);
  b.Set(kAmount, 5);
  ASSERT_EQ(w->RecordModify(b.Data(), true), 0) << PendingText();
  ASSERT_EQ(c->tcGotoRefNr(refs[0], a.Data(), true), 0);
  const int32_t holding = pins();
  a.Set(kK, 50);
  EXPECT_EQ(c->RecordModify(a.Data(), false), vxec::RecordLockFailed);
  const int32_t refused = pins();
  c->tcForgetHeld();
  EXPECT_EQ(refused, pins()) << "the refused change gave the hold back";
  EXPECT_EQ(holding, refused + 1) << "the read for a change held its block";
  ASSERT_EQ(context->Rollback(), 0);
  Close(w);
}

TEST_F(TableCursorTest, InsertWithLockOutsideTheRangeAnswers10258AndStoresNothing) {
  TvxServerTableCursor* c = Open(database_);
  ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
  TRow lo(Fields(c)), hi(Fields(c));
  lo.Set(kK, 10);
  hi.Set(kK, 20);
  ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
  TRow out = Row(c, 50, 0);
  EXPECT_EQ(c->RecordInsert(1, out.Data()), 10258);
  EXPECT_TRUE(out.IsNull(kID));  // the assigned value is taken back
  TRow in = Row(c, 15, 0);
  ASSERT_EQ(c->RecordInsert(1, in.Data()), 0) << PendingText();
  EXPECT_EQ(in.Get(kID), 1);  // the refused insert used no value
  bool locked = false;
  EXPECT_EQ(c->IsRecordLocked(1, locked), 0);
  EXPECT_TRUE(locked);
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCountEx(0, count), 0);
  EXPECT_EQ(count, 1u);
}

TEST_F(TableCursorTest, ModifyOutOfTheRangeLeavesADeletedCrackAndLocksFollowReleaseFlag) {
  TvxServerTableCursor* c = Open(database_);
  for (int32_t k : {11, 12, 13}) ASSERT_EQ(c->RecordInsert(0, Row(c, k, 0).Data()), 0);
  ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
  TRow lo(Fields(c)), hi(Fields(c));
  lo.Set(kK, 10);
  hi.Set(kK, 20);
  ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
  TRow r(Fields(c));
  ASSERT_EQ(c->RecordGetNext(1, r.Data()), 0);  // locked before the call
  r.Set(kAmount, 3);
  ASSERT_EQ(c->RecordModify(r.Data(), false), 0);
  bool locked = false;
  ASSERT_EQ(c->IsRecordLocked(1, locked), 0);
  EXPECT_TRUE(locked);  // kept
  ASSERT_EQ(c->RecordGet(0, r.Data()), 0);
  r.Set(kK, 99);
  ASSERT_EQ(c->RecordModify(r.Data(), true), 0) << PendingText();
  EXPECT_EQ(c->RecordGet(0, r.Data()), 8708);  // a crack where the record was
  ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
  EXPECT_EQ(r.Get(kK), 12);
}

// Inside a transaction that owns the table a change may run without a
// record lock of its own; it must still meet every lock that stands, give
// up the changing cursor's own lock when asked to and keep it when not,
// and leave the record to other sessions only once the transaction ends.
TEST_F(TableCursorTest, AnOwningTransactionsChangesMeetEveryStandingLockAndLeaveNone) {
  {
    TvxServerTableCursor* w = Open(database_);
    for (int32_t k : {1, 2, 3}) ASSERT_EQ(w->RecordInsert(0, Row(w, k, 0).Data()), 0) << PendingText();
    Close(w);
  }
  struct TCase {
    const char* Name;
    // Run through the changing cursor `c` (on K = 2) or a second cursor `d`
    // of the same transaction before the change.
    std::function<void(TvxServerTableCursor* c, TvxServerTableCursor* d)> Before;
    bool Release;     // the change's release flag
    int32_t Answer;   // of the change
    bool LockedAfter;  // K = 2 locked (by any cursor) after the change
  };
  auto onK2 = [&](TvxServerTableCursor* x, uint8_t lockType) {
    ASSERT_EQ(x->SwitchToIndex("ByK", 0, false), 0);
    ASSERT_EQ(x->SetToKey(0, 0, 0, true, Row(x, 2, 0).Data()), 0);
    TRow r(Fields(x));
    ASSERT_EQ(x->RecordGetNext(lockType, r.Data()), 0) << PendingText();
  };
  const TCase cases[] = {
      {"nothing held", [](auto*, auto*) {}, true, 0, false},
      {"nothing held, lock kept", [](auto*, auto*) {}, false, 0, true},
      {"own lock, released", [&](auto* c, auto*) { onK2(c, 1); }, true, 0, false},
      {"own lock, kept", [&](auto* c, auto*) { onK2(c, 1); }, false, 0, true},
      {"record locked by another cursor", [&](auto*, auto* d) { onK2(d, 1); }, true, 10254, true},
      {"read lock of another cursor", [](auto*, auto* d) { ASSERT_EQ(d->TableLockAcquire(1), 0); }, true, 10254,
       false},
      {"write lock of another cursor", [](auto*, auto* d) { ASSERT_EQ(d->TableLockAcquire(2), 0); }, true, 10254,
       false},
  };
  TClient other = Client("other");
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TvxServerTableCursor* c = Open(database_);
    TvxServerTableCursor* d = Open(database_);
    TvxServerTableCursor* o = Open(other.Database, TvxServerShareMode::Shared, 200);
    ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0) << PendingText();
    ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
    TRow r(Fields(c));
    // The first change makes the transaction the table's owner.
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, Row(c, 1, 0).Data()), 0);
    ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
    r.Set(kAmount, 1);
    ASSERT_EQ(c->RecordModify(r.Data(), true), 0) << PendingText();
    k.Before(c, d);
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, Row(c, 2, 0).Data()), 0);
    ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
    r.Set(kAmount, 2);
    EXPECT_EQ(c->RecordModify(r.Data(), k.Release), k.Answer) << PendingText();
    bool locked = !k.LockedAfter;
    ASSERT_EQ(c->IsRecordLocked(1, locked), 0);
    EXPECT_EQ(locked, k.LockedAfter);
    // Another session meets the transaction until it ends.
    TRow ro(Fields(o));
    onK2(o, 0);
    EXPECT_NE(o->RecordGet(1, ro.Data()), 0);
    Close(d);  // its locks go with it
    if (k.LockedAfter) {
      ASSERT_EQ(c->RecordRelLock(true), 0);
    }
    ASSERT_EQ(database_->GetTransContext()->Commit(), 0) << PendingText();
    ASSERT_EQ(o->SetToKey(0, 0, 0, true, Row(o, 2, 0).Data()), 0);
    ASSERT_EQ(o->RecordGetNext(1, ro.Data()), 0) << PendingText();
    EXPECT_EQ(ro.Get(kAmount), k.Answer == 0 ? 2 : -1);
    ASSERT_EQ(o->RecordRelLock(true), 0);
    // Back as it was for the next case.
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, Row(c, 2, 0).Data()), 0);
    ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0);
    r.Null(kAmount);
    ASSERT_EQ(c->RecordModify(r.Data(), true), 0) << PendingText();
    Close(o);
    Close(c);
  }
}

// ---- the mended failure path ----------------------------------------------------------------------

// Refuses every insert after the fact.
class TAfterInsertVeto : public TvxBaseEngineExtender {
 public:
  using TvxBaseEngineExtender::TvxBaseEngineExtender;
  int32_t Notify(uint8_t action, bool before, TvxNotifyArgs) override {
    return action == vxeaRecordInsert && !before && armed ? 9729 : 0;
  }
  bool armed = false;
};

TEST_F(TableCursorTest, FailedInsertInsideUserTransactionLeavesNoKeyAfterCommit) {
  TvxServerTableCursor* c = Open(database_);
  ASSERT_EQ(c->RecordInsert(0, Row(c, 1, 1).Data()), 0);
  auto* veto = new TAfterInsertVeto(nullptr, c);
  TvxAbstractTransContext* context = database_->GetTransContext();
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(c->RecordInsert(0, Row(c, 2, 2).Data()), 0) << "the veto is not armed yet";
  veto->armed = true;
  // The record, its keys in every index and the counter were written
  // before the veto; all of them go.
  TRow failed = Row(c, 3, 3);
  EXPECT_EQ(c->RecordInsert(0, failed.Data()), 9729);
  veto->armed = false;
  TRow next = Row(c, 4, 4);
  ASSERT_EQ(c->RecordInsert(0, next.Data()), 0);
  ASSERT_EQ(context->Commit(), 0) << PendingText();
  delete veto;
  std::vector<int64_t> ks = Walk(c, kByK, kK);
  EXPECT_EQ(ks, (std::vector<int64_t>{1, 2, 4}));
  ExpectIndexesMatchRecords(c);
  Restart();
  TvxServerTableCursor* again = Open(database_);
  ExpectIndexesMatchRecords(again);
  EXPECT_EQ(Walk(again, kByK, kK), (std::vector<int64_t>{1, 2, 4}));
}

// A refused insert leaves the cursor where it stood, every time and after
// a switch to another index (the position it saves follows the index).
TEST_F(TableCursorTest, RefusedInsertsLeaveTheCursorWhereItStood) {
  TvxServerTableCursor* c = Open(database_);
  for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(c->RecordInsert(0, Row(c, k, 10 - k).Data()), 0);
  auto* veto = new TAfterInsertVeto(nullptr, c);
  veto->armed = true;
  auto current = [&](int field) {
    TRow r(Fields(c));
    EXPECT_EQ(c->RecordGet(0, r.Data()), 0);
    return r.Get(field);
  };
  ASSERT_EQ(c->SwitchToIndex("", kByK, false), 0);
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(c->RecordGetNext(0, nullptr), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c->RecordInsert(0, Row(c, 20 + i, 0).Data()), 9729);
    EXPECT_EQ(current(kK), 2);
  }
  ASSERT_EQ(c->SwitchToIndex("", kByGrp, false), 0);
  ASSERT_EQ(c->SetToEnd(), 0);
  ASSERT_EQ(c->RecordGetPrior(0, nullptr), 0);
  EXPECT_EQ(c->RecordInsert(0, Row(c, 30, 0).Data()), 9729);
  EXPECT_EQ(current(kGrp), 9);
  veto->armed = false;
  delete veto;
  EXPECT_EQ(Walk(c, kByK, kK), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// A cursor uses the link it found in its transaction again only while the
// transaction's links stay as they were: after a read's shared link, its
// upgrade by a write, a nested level's rollback, a commit and a new
// transaction, each access finds the link that stands now, and nothing of
// the ended transactions keeps another session's writer out.
TEST_F(TableCursorTest, ACursorFollowsItsTransactionsLinksThroughEveryChange) {
  TvxServerTableCursor* c = Open(database_);
  TvxAbstractTransContext* context = database_->GetTransContext();
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  EXPECT_TRUE(Walk(c, kByK, kK).empty());                   // a shared link
  ASSERT_EQ(c->RecordInsert(0, Row(c, 1, 1).Data()), 0);  // upgraded
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(c->RecordInsert(0, Row(c, 2, 2).Data()), 0);
  ASSERT_EQ(context->Rollback(), 0);
  EXPECT_EQ(Walk(c, kByK, kK), (std::vector<int64_t>{1}));
  ASSERT_EQ(c->RecordInsert(0, Row(c, 3, 3).Data()), 0);
  ASSERT_EQ(context->Commit(), 0) << PendingText();
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  EXPECT_EQ(Walk(c, kByK, kK), (std::vector<int64_t>{1, 3}));
  ASSERT_EQ(c->RecordInsert(0, Row(c, 4, 4).Data()), 0);
  ASSERT_EQ(context->Rollback(), 0);
  TClient other = Client("other");
  TvxServerTableCursor* o = Open(other.Database, TvxServerShareMode::Shared, 200);
  ASSERT_EQ(other.Database->GetTransContext()->StartTransaction(false, false), 0);
  ASSERT_EQ(o->RecordInsert(0, Row(o, 5, 5).Data()), 0) << PendingText();
  ASSERT_EQ(other.Database->GetTransContext()->Commit(), 0) << PendingText();
  EXPECT_EQ(Walk(c, kByK, kK), (std::vector<int64_t>{1, 3, 5}));
  ExpectIndexesMatchRecords(c);
  // A shared link the cursor has used does not serve its write: beside
  // another transaction's shared link the upgrade waits and is refused,
  // and it is granted once that transaction has ended.
  TvxServerTableCursor* w = Open(database_, TvxServerShareMode::Shared, 200);
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  EXPECT_EQ(Walk(w, kByK, kK), (std::vector<int64_t>{1, 3, 5}));
  ASSERT_EQ(other.Database->GetTransContext()->StartTransaction(false, false), 0);
  EXPECT_EQ(Walk(o, kByK, kK), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_NE(w->RecordInsert(0, Row(w, 6, 6).Data()), 0);
  EXPECT_EQ(Walk(w, kByK, kK), (std::vector<int64_t>{1, 3, 5}));
  ASSERT_EQ(other.Database->GetTransContext()->Commit(), 0) << PendingText();
  ASSERT_EQ(w->RecordInsert(0, Row(w, 6, 6).Data()), 0) << PendingText();
  ASSERT_EQ(context->Commit(), 0) << PendingText();
  EXPECT_EQ(Walk(o, kByK, kK), (std::vector<int64_t>{1, 3, 5, 6}));
}

// A table without disk files is renamed in memory, but not while a
// transaction links it (as an open disk table is not): the transaction
// would hold it under the name it had, and leave that entry behind when
// its link goes (freed with the transaction). Renamed between
// transactions, the cursors opened before and after find one link per
// table under the new name, and a new table of the old name is locked
// for itself, not taken for the renamed one.
TEST_F(TableCursorTest, ATableWithoutDiskFilesIsRenamedOnlyWhileNoTransactionLinksIt) {
  auto d = ItemsDictionary();
  ASSERT_EQ(database_->CreateTable(false, "Mem", "", d.get(), 1, false), 0) << PendingText();
  auto open = [&](TvxServerDatabase* db, const char* name, uint32_t timeout) {
    TvxAbstractCursor* x = nullptr;
    EXPECT_EQ(db->OpenTable(x, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, timeout, false), 0)
        << name << ": " << PendingText();
    auto* c = static_cast<TvxServerTableCursor*>(x);
    if (c) cursors_.push_back(c);
    return c;
  };
  auto count = [](TvxServerTableCursor* c) {
    uint32_t n = 0;
    EXPECT_EQ(c->GetRecordCount(n), 0);
    return n;
  };
  TClient other = Client("other");
  TvxServerTableCursor* c = open(database_, "Mem", 10000);
  ASSERT_NE(c, nullptr);
  TvxAbstractTransContext* context = database_->GetTransContext();
  struct TCase {
    const char* What;
    bool Write;
    bool Nested;
  } cases[] = {{"a shared link", false, false}, {"an exclusive link", true, false}, {"a nested level's link", true, true}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    ASSERT_EQ(context->StartTransaction(false, false), 0);
    if (k.Nested) {
      ASSERT_EQ(context->StartTransaction(false, false), 0);
    }
    if (k.Write) {
      ASSERT_EQ(c->RecordInsert(0, Row(c, 1, 0).Data()), 0) << PendingText();
    } else {
      Walk(c, kByK, kK);
    }
    EXPECT_EQ(database_->RenameTable("Mem", "Ren", ""), 10031);
    EXPECT_EQ(other.Database->RenameTable("Mem", "Ren", ""), 10031);
    if (k.Nested) {
      ASSERT_EQ(context->Commit(), 0);
    }
    ASSERT_EQ(context->Commit(), 0) << PendingText();
  }
  EXPECT_EQ(count(c), 2u);
  ASSERT_EQ(other.Database->RenameTable("Mem", "Ren", ""), 0) << PendingText();
  TvxServerTableCursor* later = open(database_, "Ren", 10000);
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(database_->CreateTable(false, "Mem", "", d.get(), 1, false), 0) << PendingText();
  TvxServerTableCursor* fresh = open(database_, "Mem", 10000);
  TvxServerTableCursor* waiter = open(other.Database, "Mem", 200);
  ASSERT_TRUE(fresh && waiter);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(context->StartTransaction(false, false), 0);
    for (TvxServerTableCursor* x : {c, later, c, fresh, c, later})
      ASSERT_EQ(x->RecordInsert(0, Row(x, 2, 0).Data()), 0) << PendingText();
    // The new table is held for writing by this transaction: another
    // session's writer waits for it in vain.
    ASSERT_EQ(other.Context()->StartTransaction(false, false), 0);
    EXPECT_EQ(waiter->RecordInsert(0, Row(waiter, 3, 0).Data()), 10249);
    ASSERT_EQ(other.Context()->Rollback(), 0);
    ASSERT_EQ(commit ? context->Commit() : context->Rollback(), 0) << PendingText();
  }
  EXPECT_EQ(count(c), 7u);
  EXPECT_EQ(count(fresh), 1u);
  ExpectIndexesMatchRecords(c);
  ExpectIndexesMatchRecords(fresh);
}

// A table without BLOB fields: records change whether or not a BLOB
// operation came first, and BLOB operations answer what the null handler
// answers, before and after records changed.
TEST_F(TableCursorTest, WithoutBlobFieldsRecordsChangeAndBlobOperationsAnswerTheNullHandlersCodes) {
  TvxServerTableCursor* c = Open(database_);
  auto expectNoBlobs = [&] {
    uint64_t number = 99;
    EXPECT_EQ(c->BlobCreate(kName, number), vxec::CapabilityNotSupportedBlob);
    EXPECT_EQ(number, 0u);
    uint32_t length = 7;
    EXPECT_EQ(c->BlobGetLength(kName, length, 1, false), vxec::CapabilityNotSupportedBlob);
    EXPECT_EQ(c->BlobGetLength(kName, length, 1, true), vxec::CapabilityNotSupportedBlob);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(c->BlobDelete(kName, 1), vxec::CapabilityNotSupportedBlob);
  };
  // Inserts K = first..last (Grp 0), raises the Grp of `modified` to 7 and deletes `deleted`.
  auto change = [&](int32_t first, int32_t last, int32_t modified, int32_t deleted) {
    for (int32_t k = first; k <= last; ++k) ASSERT_EQ(c->RecordInsert(0, Row(c, k, 0).Data()), 0) << PendingText();
    ASSERT_EQ(c->SwitchToIndex("", kByK, false), 0);
    TRow r = Row(c, modified, 0);
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, r.Data()), 0) << PendingText();
    ASSERT_EQ(c->RecordGetNext(0, r.Data()), 0) << PendingText();
    r.Set(kGrp, 7);
    ASSERT_EQ(c->RecordModify(r.Data(), true), 0) << PendingText();
    TRow d = Row(c, deleted, 0);
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, d.Data()), 0) << PendingText();
    ASSERT_EQ(c->RecordGetNext(0, d.Data()), 0) << PendingText();
    ASSERT_EQ(c->RecordDelete(nullptr), 0) << PendingText();
  };
  change(1, 3, 2, 3);
  EXPECT_EQ(Walk(c, kByK, kK), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Walk(c, kByK, kGrp), (std::vector<int64_t>{0, 7}));
  expectNoBlobs();
  EXPECT_TRUE(c->GetBlobHandler()->InheritsFrom(TvxNullBlobHandler::ClassInfo()));
  change(4, 6, 5, 1);
  expectNoBlobs();
  EXPECT_EQ(Walk(c, kByK, kK), (std::vector<int64_t>{2, 4, 5, 6}));
  EXPECT_EQ(Walk(c, kByK, kGrp), (std::vector<int64_t>{7, 0, 7, 0}));
  ExpectIndexesMatchRecords(c);
  // A second cursor asks first, then changes records.
  TvxServerTableCursor* other = Open(database_);
  std::swap(c, other);
  expectNoBlobs();
  change(7, 8, 8, 7);
  EXPECT_EQ(Walk(c, kByK, kK), (std::vector<int64_t>{2, 4, 5, 6, 8}));
}

// ---- batches ------------------------------------------------------------------------------------

TEST_F(TableCursorTest, BatchStreamCountsAndLengthsAreCheckedAgainstTheStream) {
  TvxServerTableCursor* c = Open(database_);
  const int32_t length = Fields(c)->GetRecordLength();
  auto batch = [&](uint32_t count, const std::vector<uint32_t>& blocks, int32_t extraTail = 0) {
    auto s = std::make_unique<TvxMemoryStream>();
    uint8_t header[8] = {};
    vxsr::PutU32(header + 4, count);
    s->WriteBuffer(header, 8);
    int32_t k = 100;
    for (uint32_t block : blocks) {
      uint8_t word[4];
      vxsr::PutU32(word, block);
      s->WriteBuffer(word, 4);
      TRow r = Row(c, k++, 0);
      std::vector<uint8_t> image(std::max<size_t>(block, 0), 0);
      std::memcpy(image.data(), r.Data(), std::min<size_t>(image.size(), static_cast<size_t>(length)));
      if (!image.empty()) s->WriteBuffer(image.data(), static_cast<int32_t>(std::min<size_t>(image.size(), 1 << 20)));
    }
    for (int32_t i = 0; i < extraTail; ++i) s->WriteBuffer("x", 1);
    return s;
  };
  const uint32_t L = static_cast<uint32_t>(length);
  struct TCase {
    const char* Name;
    uint32_t Count;
    std::vector<uint32_t> Blocks;
    int32_t Expected;
  };
  const TCase cases[] = {
      {"empty batch", 0, {}, 0},
      {"count beyond the stream", 1000000, {L}, 9986},
      {"count one more than blocks", 2, {L}, 9986},
      {"block shorter than a record", 1, {L - 1}, 9986},
  };
  for (const TCase& tc : cases) {
    auto s = batch(tc.Count, tc.Blocks);
    EXPECT_EQ(c->tcRecordInsertBatchStream(s.get()), tc.Expected) << tc.Name;
  }
  // A block length running past the end of the stream.
  {
    auto s = batch(1, {L});
    uint8_t* m = static_cast<uint8_t*>(s->GetMemory());
    vxsr::PutU32(m + 8, L + 1000);
    EXPECT_EQ(c->tcRecordInsertBatchStream(s.get()), 9986);
  }
  // A header alone is too short.
  {
    TvxMemoryStream s;
    s.WriteBuffer("abc", 3);
    EXPECT_EQ(c->tcRecordInsertBatchStream(&s), 9986);
  }
  uint32_t count = 0;
  ASSERT_EQ(c->GetRecordCountEx(0, count), 0);
  EXPECT_EQ(count, 0u) << "no refused batch stored anything";
  auto good = batch(3, {L, L + 16, L});
  ASSERT_EQ(c->tcRecordInsertBatchStream(good.get()), 0) << PendingText();
  ASSERT_EQ(c->GetRecordCountEx(0, count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Walk(c, kByID, kID), (std::vector<int64_t>{1, 2, 3}));
  // The plain batch of the abstract cursor: records one after the other.
  std::vector<uint8_t> two;
  for (int32_t k : {7, 8}) {
    TRow r = Row(c, k, 0);
    two.insert(two.end(), r.Bytes.begin(), r.Bytes.end());
  }
  ASSERT_EQ(c->RecordInsertBatch(2, two.data()), 0) << PendingText();
  EXPECT_EQ(c->RecordInsertBatch(-1, two.data()), 9986);
  ExpectIndexesMatchRecords(c);
}

TEST_F(TableCursorTest, DeleteRecordsInARangeAndCopyRecords) {
  TvxServerTableCursor* c = Open(database_);
  for (int32_t k = 1; k <= 30; ++k) ASSERT_EQ(c->RecordInsert(0, Row(c, k, k % 3).Data()), 0);
  ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
  TRow lo(Fields(c)), hi(Fields(c));
  lo.Set(kK, 11);
  hi.Set(kK, 20);
  ASSERT_EQ(c->SetRange(0, 0, true, lo.Data(), true, 0, 0, true, hi.Data(), true), 0);
  ASSERT_EQ(c->DeleteRecords(), 0) << PendingText();
  ASSERT_EQ(c->ResetRange(), 0);
  std::vector<int64_t> ks = Walk(c, kByK, kK);
  ASSERT_EQ(ks.size(), 20u);
  EXPECT_EQ(std::count_if(ks.begin(), ks.end(), [](int64_t k) { return k >= 11 && k <= 20; }), 0);
  ExpectIndexesMatchRecords(c);
  // A copy into a second table of the same layout; the same table is refused.
  auto d = ItemsDictionary();
  ASSERT_EQ(database_->CreateTable(false, "Copy", "", d.get(), 0, false), 0);
  TvxAbstractCursor* target = nullptr;
  ASSERT_EQ(database_->OpenTable(target, "Copy", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0);
  EXPECT_EQ(c->CopyRecords(c, 0, 0), 15489);
  ASSERT_EQ(c->CopyRecords(target, 0, 1), 0) << PendingText();
  uint32_t count = 0;
  EXPECT_EQ(target->GetRecordCountEx(0, count), 0);
  EXPECT_EQ(count, 20u);
  uint32_t next = 0;
  EXPECT_EQ(target->GetAutoIncValue(next), 0);
  EXPECT_EQ(next, 30u) << "the counter follows the largest copied value";
  target->Free();
}

// ---- table locks, streams, auto-increment, indices, temporary tables ---------------------------------

TEST_F(TableCursorTest, TableLocksBlockOtherWritersAndStreamsRoundTrip) {
  TvxServerTableCursor* c1 = Open(database_);
  TvxServerTableCursor* c2 = Open(database_, TvxServerShareMode::Shared, 200);
  ASSERT_EQ(c1->TableLockAcquire(2), 0);
  bool locked = false;
  EXPECT_EQ(c2->IsTableLocked(2, locked), 0);
  EXPECT_TRUE(locked);
  EXPECT_EQ(c2->RecordInsert(0, Row(c2, 1, 1).Data()), 10254) << "the content lock meets the write lock";
  ASSERT_EQ(c1->TableLockRelease(2, false), 0);
  EXPECT_EQ(c2->RecordInsert(0, Row(c2, 1, 1).Data()), 0) << PendingText();
  // Between two inserts c2's content lock is no lock: a table lock of c1 is
  // granted, and c2's next insert meets it.
  ASSERT_EQ(c1->TableLockAcquire(2), 0) << PendingText();
  EXPECT_EQ(c2->RecordInsert(0, Row(c2, 3, 3).Data()), 10254);
  ASSERT_EQ(c1->TableLockRelease(2, false), 0);
  EXPECT_EQ(c2->RecordInsert(0, Row(c2, 3, 3).Data()), 0) << PendingText();
  EXPECT_EQ(c2->TableLockAcquire(7), 10245);
  // Named streams.
  TvxMemoryStream in;
  in.WriteBuffer("hello stream", 12);
  ASSERT_EQ(c1->StreamWrite("NOTE", &in), 0) << PendingText();
  TvxMemoryStream out;
  ASSERT_EQ(c2->StreamRead("NOTE", &out), 0) << PendingText();
  ASSERT_EQ(out.GetSize(), 12);
  EXPECT_EQ(std::memcmp(out.GetMemory(), "hello stream", 12), 0);
  vxos::TStringList names;
  ASSERT_EQ(c1->StreamGetNames(names), 0);
  EXPECT_GE(names.IndexOf("NOTE"), 0);
  ASSERT_EQ(c1->StreamDelete("NOTE"), 0);
  // Auto-increment value.
  ASSERT_EQ(c1->SetAutoIncValue(100), 0) << PendingText();
  TRow r = Row(c1, 2, 2);
  ASSERT_EQ(c1->RecordInsert(0, r.Data()), 0);
  EXPECT_EQ(r.Get(kID), 101);
}

// A lock request that conflicts only with the requesting session's own
// locks fails at once with 10254, however long the deadline: one thread runs
// a session, so waiting could only wait for itself. The cursors' deadline is
// a minute; a request that waited it out would take that long.
TEST_F(TableCursorTest, ASessionsOwnConflictingLockRequestFailsAtOnceUnderADeadline) {
  constexpr uint32_t kDeadline = 60000;
  struct TCase {
    const char* Name;
    // Takes the lock with the first cursor; answers 0.
    std::function<int32_t(TvxServerTableCursor*)> Hold;
    // The conflicting request (through the second cursor, or the first again).
    std::function<int32_t(TvxServerTableCursor* first, TvxServerTableCursor* second)> Request;
  };
  auto onK2 = [&](TvxServerTableCursor* c) {
    EXPECT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
    EXPECT_EQ(c->SetToKey(0, 0, 0, true, Row(c, 2, 0).Data()), 0);
    TRow r(Fields(c));
    return c->RecordGetNext(1, r.Data());
  };
  const TCase cases[] = {
      {"record lock, record lock", onK2, [&](auto*, auto* b) { return onK2(b); }},
      {"record lock, modify", onK2,
       [&](auto*, auto* b) {
         EXPECT_EQ(b->SwitchToIndex("ByK", 0, false), 0);
         EXPECT_EQ(b->SetToKey(0, 0, 0, true, Row(b, 2, 0).Data()), 0);
         TRow r(Fields(b));
         EXPECT_EQ(b->RecordGetNext(0, r.Data()), 0);
         r.Set(kAmount, 5);
         return b->RecordModify(r.Data(), true);
       }},
      {"write lock, read lock", [](auto* a) { return a->TableLockAcquire(2); },
       [](auto*, auto* b) { return b->TableLockAcquire(1); }},
      {"read lock, write lock", [](auto* a) { return a->TableLockAcquire(1); },
       [](auto*, auto* b) { return b->TableLockAcquire(2); }},
      {"read lock, insert", [](auto* a) { return a->TableLockAcquire(1); },
       [&](auto*, auto* b) { return b->RecordInsert(0, Row(b, 9, 0).Data()); }},
      {"own read lock, own insert", [](auto* a) { return a->TableLockAcquire(1); },
       [&](auto* a, auto*) { return a->RecordInsert(0, Row(a, 9, 0).Data()); }},
  };
  {
    TvxServerTableCursor* w = Open(database_);
    for (int32_t k : {1, 2, 3}) ASSERT_EQ(w->RecordInsert(0, Row(w, k, 0).Data()), 0) << PendingText();
    Close(w);
  }
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TvxServerTableCursor* a = Open(database_, TvxServerShareMode::Shared, kDeadline);
    TvxServerTableCursor* b = Open(database_, TvxServerShareMode::Shared, kDeadline);
    ASSERT_EQ(k.Hold(a), 0) << PendingText();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(k.Request(a, b), 10254) << PendingText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kDeadline / 2))
        << "the request waited for its own session";
    Close(b);
    Close(a);
  }
  // The conflict is with a transaction of the same session (on a second
  // database): it owns the table and holds its link, and another
  // transaction's request, for a record lock or for the table's link to
  // write, fails at once as well.
  TvxAbstractDatabase* second = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(second, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, kDeadline),
            0);
  auto* db2 = static_cast<TvxServerDatabase*>(second);
  TvxServerTableCursor* owner = Open(db2, TvxServerShareMode::Shared, kDeadline);
  ASSERT_EQ(db2->GetTransContext()->StartTransaction(false, false), 0) << PendingText();
  {
    ASSERT_EQ(owner->SwitchToIndex("ByK", 0, false), 0);
    ASSERT_EQ(owner->SetToKey(0, 0, 0, true, Row(owner, 2, 0).Data()), 0);
    TRow r(Fields(owner));
    ASSERT_EQ(owner->RecordGetNext(0, r.Data()), 0);
    r.Set(kAmount, 5);
    ASSERT_EQ(owner->RecordModify(r.Data(), true), 0) << PendingText();
  }
  TvxServerTableCursor* other = Open(database_, TvxServerShareMode::Shared, kDeadline);
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request == 0 ? "record lock" : "insert");
    const auto started = std::chrono::steady_clock::now();
    const int32_t answer = request == 0 ? onK2(other) : other->RecordInsert(0, Row(other, 9, 0).Data());
    EXPECT_EQ(answer, 10254);
    EXPECT_NE(PendingText().find("LockError.SameSession"), std::string::npos) << PendingText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kDeadline / 2))
        << "the request waited for its own session";
  }
  ASSERT_EQ(db2->GetTransContext()->Rollback(), 0) << PendingText();
  Close(other);
  Close(owner);
  second->Free();
}

// A transaction started with cursors locks their tables for writing in the
// new level; a cursor of another session's database starts nothing (9990).
TEST_F(TableCursorTest, StartingWithCursorsLocksTheirTablesAndRefusesForeignCursors) {
  TClient other = Client("other");
  TvxServerTableCursor* mine = Open(database_);
  TvxServerTableCursor* theirs = Open(other.Database, TvxServerShareMode::Shared, 200);
  TvxAbstractTransContext* ctx = database_->GetTransContext();
  TvxAbstractCursor* foreign[] = {mine, theirs};
  EXPECT_EQ(ctx->StartTransactionWith(false, false, foreign), 9990);
  int32_t level = -1;
  EXPECT_EQ(ctx->GetTransactionLevel(level), 10257) << "nothing was started";
  TvxAbstractCursor* own[] = {mine};
  ASSERT_EQ(ctx->StartTransactionWith(false, false, own), 0) << PendingText();
  ASSERT_EQ(mine->RecordInsert(0, Row(mine, 1, 1).Data()), 0) << PendingText();
  EXPECT_EQ(theirs->RecordInsert(0, Row(theirs, 2, 1).Data()), 10249) << "the level holds the table for writing";
  ASSERT_EQ(ctx->Commit(), 0) << PendingText();
  EXPECT_EQ(theirs->RecordInsert(0, Row(theirs, 2, 1).Data()), 0) << PendingText();
  Close(theirs);
  other.Database->Free();
  other.Session->Free();
}

// A transaction that read a table holds it shared until it ends: another
// session's writer waits (10249), and once the reader commits the writer's
// link is granted. A commit that has nothing to write, also after a nested
// level wrote and was rolled back, stores nothing; one that wrote stores
// its row, there after a restart.
TEST_F(TableCursorTest, AReadingTransactionsCommitReleasesItsLink) {
  struct TCase {
    const char* Name;
    int32_t K;  // the row the reader's transaction writes (0: none)
    bool RolledBack;  // ... on a nested level it rolls back
  };
  const TCase cases[] = {{"reads only", 0, false}, {"a nested level wrote and was rolled back", 5, true},
                         {"reads, then writes", 6, false}};
  {
    TvxServerTableCursor* c = Open(database_);
    for (int32_t k : {1, 2}) ASSERT_EQ(c->RecordInsert(0, Row(c, k, 0).Data()), 0) << PendingText();
    Close(c);
  }
  std::vector<int64_t> expected = {1, 2};
  TClient reader = Client("reader"), writer = Client("writer");
  int32_t next = 10;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TvxAbstractTransContext* ctx = reader.Context();
    TvxServerTableCursor* r = Open(reader.Database);
    TvxServerTableCursor* w = Open(writer.Database, TvxServerShareMode::Shared, 300);
    ASSERT_EQ(ctx->StartTransaction(false, false), 0) << PendingText();
    ASSERT_EQ(r->SetToBegin(), 0);
    TRow row(Fields(r));
    ASSERT_EQ(r->RecordGetNext(0, row.Data()), 0) << PendingText();
    if (k.K) {
      if (k.RolledBack) {
        ASSERT_EQ(ctx->StartTransaction(false, false), 0) << PendingText();
      }
      ASSERT_EQ(r->RecordInsert(0, Row(r, k.K, 0).Data()), 0) << PendingText();
      if (k.RolledBack) {
        ASSERT_EQ(ctx->Rollback(), 0) << PendingText();
      } else {
        expected.push_back(k.K);
      }
    }
    EXPECT_EQ(w->RecordInsert(0, Row(w, next, 0).Data()), 10249) << "the reader holds the table";
    ASSERT_EQ(ctx->Commit(), 0) << PendingText();
    int32_t level = -1;
    EXPECT_EQ(ctx->GetTransactionLevel(level), 10257) << "the transaction ended";
    EXPECT_EQ(w->RecordInsert(0, Row(w, next, 0).Data()), 0) << PendingText();
    expected.push_back(next++);
    Close(w);
    Close(r);
  }
  for (TClient* c : {&reader, &writer}) {
    c->Database->Free();
    c->Session->Free();
  }
  Restart();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Walk(Open(database_), kByK, kK), expected);
}

// Every file of an open table knows the dictionary's highest identifier as
// its highest block owner; an added index raises it before its blocks are
// written.
TEST_F(TableCursorTest, AddAndDropIndexThroughTheDatabase) {
  int32_t highest = 0;
  {
    TvxServerTableCursor* c = Open(database_);
    TvxServerRootTable* root = c->GetRootTable();
    highest = root->GetDictionary()->GetCurrentID();
    EXPECT_EQ(root->GetFile(0)->GetHighestOwnerID(), highest);
    for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(c->RecordInsert(0, Row(c, 10 - k, 0).SetName("x" + std::to_string(k)).Data()), 0);
    Close(c);
  }
  TvxDataDictionary scratch;
  TvxIndexDescriptor* byName = ByNameIndex(scratch);
  ASSERT_EQ(database_->AddIndex("Items", "", byName, false), 0) << PendingText();
  EXPECT_EQ(database_->AddIndex("Items", "", byName, false), 10027);
  TvxServerTableCursor* c = Open(database_);
  EXPECT_GT(c->GetRootTable()->GetDictionary()->GetCurrentID(), highest);
  EXPECT_EQ(c->GetRootTable()->GetFile(0)->GetHighestOwnerID(), c->GetRootTable()->GetDictionary()->GetCurrentID());
  std::vector<int64_t> ids = Walk(c, 4, kID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  Close(c);
  EXPECT_EQ(database_->DropIndex("Items", "", "Nope", 0), 9997);
  ASSERT_EQ(database_->DropIndex("Items", "", "ByName", 0), 0) << PendingText();
  Restart();
  c = Open(database_);
  EXPECT_EQ(c->GetRootTable()->GetFile(0)->GetHighestOwnerID(), c->GetRootTable()->GetDictionary()->GetCurrentID());
  EXPECT_EQ(c->SwitchToIndex("ByName", 0, false), 9997);
  ExpectIndexesMatchRecords(c);
}

// An index add refused by its build (a unique index over equal keys) while
// another cursor keeps the table open: the definition and the indices
// engine in memory are as the rolled-back level left the file - without the
// index, the default index as before - every record and key is there,
// writes go on, an index added next takes the place, and a reopen agrees.
// Both for a table with indexes and for one without any.
TEST_F(TableCursorTest, ARefusedIndexAddLeavesTheOpenTableAsItsFile) {
  auto plain = ItemsDictionary();
  plain->RemoveIndicesDescriptor();
  ASSERT_EQ(database_->CreateTable(false, "Plain", "", plain.get(), 0, false), 0) << PendingText();
  auto openTable = [&](const char* name) {
    TvxAbstractCursor* x = nullptr;
    EXPECT_EQ(database_->OpenTable(x, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << PendingText();
    auto* tc = static_cast<TvxServerTableCursor*>(x);
    if (tc) cursors_.push_back(tc);
    return tc;
  };
  // The index names of the cursor's definition, the default one marked, and
  // the indices engine's count.
  auto definition = [](TvxServerTableCursor* c) {
    std::string text;
    if (TvxMainIndicesDescriptor* x = c->GetTableDescriptor()->GetIndicesDescriptor())
      for (int i = 0; i < x->Count(); ++i)
        text += (i ? "," : "") + x->GetIndex(i)->GetName() + (x->GetDefaultIndex() == i ? "*" : "");
    TvxBaseIndicesEngine* e = c->GetTable()->GetIndicesEngine();
    return text + "|" + std::to_string(e ? e->IndexCount() : 0);
  };
  auto indexOn = [](int32_t field, const char* name, uint8_t duplicates, TvxDataDictionary& scratch) {
    scratch.GetFieldsDescriptor()->Assign(*ItemsDictionary()->GetFieldsDescriptor());
    TvxIndexDescriptor* x = scratch.EnsureIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", duplicates);
    static_cast<TvxCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(field);
    return x;
  };
  constexpr int32_t kRows = 300;
  struct TCase {
    const char* Table;
    std::string Before, After;  // After: with ByName added (filled as the cases run)
  } cases[] = {{"Items", "", ""}, {"Plain", "", ""}};
  for (TCase& t : cases) {
    SCOPED_TRACE(t.Table);
    TvxServerTableCursor* held = openTable(t.Table);  // keeps the table open
    ASSERT_NE(held, nullptr);
    for (int32_t k = 1; k <= kRows; ++k) ASSERT_EQ(held->RecordInsert(0, Row(held, k, k % 3).Data()), 0);
    TvxServerTableCursor* c = openTable(t.Table);
    ASSERT_NE(c, nullptr);
    t.Before = definition(c);
    const int32_t indexes = c->GetTable()->GetIndicesEngine() ? c->GetTable()->GetIndicesEngine()->IndexCount() : 0;
    for (const bool makeDefault : {false, true}) {
      TvxDataDictionary scratch;
      EXPECT_EQ(c->tcAddIndex(indexOn(kGrp, "UniqueGrp", vxDupNone, scratch), makeDefault), 9729);
      EXPECT_EQ(definition(c), t.Before) << "make default " << makeDefault;
      EXPECT_EQ(definition(held), t.Before);
    }
    // Writes go on with the indexes the file has.
    ASSERT_EQ(held->RecordInsert(0, Row(held, kRows + 1, 1).Data()), 0) << PendingText();
    {
      TvxDataDictionary scratch;
      ASSERT_EQ(c->tcAddIndex(indexOn(kName, "ByName", vxDupAllowed, scratch), false), 0) << PendingText();
    }
    t.After = definition(c);
    auto unmarked = [](std::string text) {  // a first index becomes the default
      text.erase(std::remove(text.begin(), text.end(), '*'), text.end());
      return text;
    };
    EXPECT_EQ(unmarked(t.After), unmarked(t.Before.substr(0, t.Before.find('|'))) + (indexes ? "," : "") +
                                     "ByName|" + std::to_string(indexes + 1));
    const int32_t byName = c->GetTableDescriptor()->GetIndicesDescriptor()->Count() - 1;
    EXPECT_EQ(Walk(c, byName, kK).size(), static_cast<size_t>(kRows + 1));
    Close(c);
    Close(held);
  }
  Restart();
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Table);
    TvxServerTableCursor* c = openTable(t.Table);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(definition(c), t.After) << "the file agrees";
    const int32_t byName = c->GetTableDescriptor()->GetIndicesDescriptor()->Count() - 1;
    std::vector<int64_t> ks = Walk(c, byName, kK);
    EXPECT_EQ(ks.size(), static_cast<size_t>(kRows + 1));
    std::sort(ks.begin(), ks.end());
    EXPECT_EQ(ks.front(), 1);
    EXPECT_EQ(ks.back(), kRows + 1);
  }
  ExpectIndexesMatchRecords(cursors_.front());
}

TEST_F(TableCursorTest, ChangeTablePasswordReKeysEveryFileAndOnlyTheNewPasswordOpens) {
  auto d = ItemsDictionary();
  d->SetEncryptionEngine("vx1xDefault");
  ASSERT_EQ(database_->CreateTable(false, "Vault", "old", d.get(), 0, false), 0) << PendingText();
  TvxAbstractCursor* x = nullptr;
  ASSERT_EQ(
      database_->OpenTable(x, "Vault", "old", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 1000, false), 0)
      << PendingText();
  auto* c = static_cast<TvxServerTableCursor*>(x);
  for (int32_t k = 1; k <= 3; ++k) ASSERT_EQ(c->RecordInsert(0, Row(c, k, 0).Data()), 0) << PendingText();
  c->Free();
  EXPECT_EQ(database_->ChangeTablePassword("Vault", "wrong", "new"), 10015);
  ASSERT_EQ(database_->ChangeTablePassword("Vault", "old", "new"), 0) << PendingText();
  // While the table is still open in this engine the old password is refused too.
  x = nullptr;
  EXPECT_EQ(
      database_->OpenTable(x, "Vault", "old", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false),
      10015);
  if (x) x->Free();
  Restart();
  for (const char* refused : {"old", "", "wrong"}) {
    x = nullptr;
    EXPECT_EQ(
        database_->OpenTable(x, "Vault", refused, TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false),
        10015)
        << refused;
    if (x) x->Free();
  }
  x = nullptr;
  ASSERT_EQ(
      database_->OpenTable(x, "Vault", "new", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false), 0)
      << PendingText();
  c = static_cast<TvxServerTableCursor*>(x);
  cursors_.push_back(c);
  std::vector<int64_t> ks = Walk(c, kByK, kK);
  EXPECT_EQ(ks, (std::vector<int64_t>{1, 2, 3}));
  Close(c);
  // Back again: the change is repeatable and a read-only cursor is refused.
  ASSERT_EQ(database_->ChangeTablePassword("Vault", "new", "old"), 0) << PendingText();
  Restart();
  x = nullptr;
  EXPECT_EQ(
      database_->OpenTable(x, "Vault", "new", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false),
      10015);
  if (x) x->Free();
  x = nullptr;
  ASSERT_EQ(
      database_->OpenTable(x, "Vault", "old", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false), 0)
      << PendingText();
  EXPECT_EQ(static_cast<TvxServerTableCursor*>(x)->SetTablePassword("z"), 10763);
  x->Free();
}

TEST_F(TableCursorTest, ChangeTablePasswordOfAnUnencryptedTableIsNotSupported) {
  ASSERT_EQ(database_->ChangeTablePassword("Items", "", "secret"), 12289);
  // Nothing changed: the table still opens without a password.
  TvxServerTableCursor* c = Open(database_);
  ASSERT_NE(c, nullptr);
  Close(c);
}

TEST_F(TableCursorTest, OpenTableShareModes) {
  TvxAbstractCursor* x = nullptr;
  TvxServerTableCursor* shared = Open(database_);
  EXPECT_EQ(
      database_->OpenTable(x, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, 1000, false),
      10253);
  EXPECT_EQ(database_->OpenTable(x, "Items", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::SharedReadOnly, 1000,
                                 false),
            10253)
      << "a writer is open";
  Close(shared);
  ASSERT_EQ(
      database_->OpenTable(x, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Exclusive, 1000, false),
      0);
  TvxAbstractCursor* y = nullptr;
  EXPECT_EQ(database_->OpenTable(y, "Items", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false),
            10253)
      << "the first cursor is exclusive";
  x->Free();
  EXPECT_EQ(
      database_->OpenTable(y, "Missing", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false),
      10024);
}

// A temporary table is a table in memory with every engine of a stored
// one; it leaves no file, and it closes with its last cursor, also while
// the transaction that wrote it goes on.
TEST_F(TableCursorTest, TemporaryTableClosesWithItsLastCursor) {
  auto d = ItemsDictionary();
  const int32_t tablesBefore = folder_->sfTableCount();
  const auto filesBefore = std::distance(std::filesystem::directory_iterator(tmp_.Path()), {});
  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->GetTemporary());
  EXPECT_EQ(t->GetShareMode(), TvxServerShareMode::Exclusive);
  EXPECT_EQ(t->GetRootTable()->GetKind(), 3);
  const std::string name = t->GetRootTable()->GetFileName();
  for (int32_t k = 0; k < 50; ++k) ASSERT_EQ(t->RecordInsert(0, Row(t, 49 - k, k % 5).Data()), 0) << PendingText();
  uint32_t count = 0;
  ASSERT_EQ(t->GetRecordCount(count), 0);
  EXPECT_EQ(count, 50u);
  // Keys, ranges, revisions and deletes work as on a stored table.
  std::vector<int64_t> ks = Walk(t, kByK, kK);
  ASSERT_EQ(ks.size(), 50u);
  EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end()));
  ASSERT_EQ(t->SetToBegin(), 0);
  TRow r(Fields(t));
  ASSERT_EQ(t->RecordGetNext(0, r.Data()), 0);
  r.Set(kGrp, 99);
  ASSERT_EQ(t->RecordModify(r.Data(), true), 0) << PendingText();
  ASSERT_EQ(t->RecordGet(0, r.Data()), 0);
  EXPECT_EQ(r.Get(kRev), 1);
  ASSERT_EQ(t->RecordDelete(nullptr), 0) << PendingText();
  ExpectIndexesMatchRecords(t);
  EXPECT_NE(folder_->sfFindTable(name), nullptr);
  EXPECT_EQ(folder_->sfTableCount(), tablesBefore + 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.Path()), {}), filesBefore) << "no file on disk";
  t->Free();
  EXPECT_EQ(folder_->sfFindTable(name), nullptr);

  // Written inside a user transaction and freed before its end.
  TvxAbstractTransContext* context = database_->GetTransContext();
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
  const std::string second = t->GetRootTable()->GetFileName();
  for (int32_t k = 0; k < 10; ++k) ASSERT_EQ(t->RecordInsert(0, Row(t, k, 0).Data()), 0) << PendingText();
  t->Free();
  EXPECT_EQ(folder_->sfFindTable(second), nullptr);
  EXPECT_EQ(context->Commit(), 0) << PendingText();
  EXPECT_EQ(folder_->sfTableCount(), tablesBefore);
}

// A resettable temporary table emptied in one step is the table as it was
// made, whatever was done with it: rounds of random inserts (with BLOBs),
// changes and deletes checked against a model and the indexes, some in a
// user transaction, one with a field renamed and one with an index added;
// after each reset the table is empty, has its first definition, its files
// their first length, and the same rows take the same places and numbers
// as in the new table. A table in use, written by an open transaction or
// made without a kept state is not emptied.
TEST_F(TableCursorTest, ATemporaryTableEmptiedInOneStepIsTheTableAsMade) {
  constexpr int kMemo = 6;
  auto d = ItemsDictionary();
  d->GetFieldsDescriptor()->AddField("Memo", "", vxtBlob, 0, 0, false);
  d->AddBlobDescriptor();
  std::mt19937 rng(13);
  auto blobText = [](size_t size, int64_t seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 17) % 253);
    return s;
  };
  // Inserts a row; with a BLOB of `blob` bytes when not negative. Answers its ID.
  auto insert = [&](TvxServerTableCursor* t, int32_t k, int64_t blob) {
    TRow r = Row(t, k, k % 4);
    if (blob >= 0) {
      uint64_t number = 0;
      EXPECT_EQ(t->BlobCreate(kMemo, number), 0) << PendingText();
      const std::string text = blobText(static_cast<size_t>(blob), k);
      EXPECT_EQ(t->BlobWrite(kMemo, 0, number, static_cast<uint32_t>(text.size()), text.data()), 0) << PendingText();
      Fields(t)->SetRecordField(kMemo, r.Data(), &number);
    }
    EXPECT_EQ(t->RecordInsert(0, r.Data()), 0) << PendingText();
    return r.Get(kID);
  };
  auto blobOf = [&](TvxServerTableCursor* t, const TRow& r) {
    uint64_t number = 0;
    bool isNull = true;
    Fields(t)->GetRecordField(kMemo, r.Bytes.data(), &number, isNull);
    if (isNull) return std::string("<null>");
    uint32_t length = 0;
    EXPECT_EQ(t->BlobGetLength(kMemo, length, number, false), 0) << PendingText();
    TvxMemoryStream stream;
    EXPECT_EQ(t->BlobRead(kMemo, 0, number, length, &stream, false), 0) << PendingText();
    return std::string(reinterpret_cast<const char*>(stream.GetMemory()), static_cast<size_t>(stream.GetSize()));
  };
  // The rows in storage order: K, ID and bookmark of each.
  auto stored = [&](TvxServerTableCursor* t) {
    std::vector<std::tuple<int64_t, int64_t, std::vector<uint8_t>>> rows;
    EXPECT_EQ(t->SwitchToIndex("", -1, false), 0);
    EXPECT_EQ(t->SetToBegin(), 0);
    TRow r(Fields(t));
    const int32_t size = t->GetDataDictionary()->GetBookmarkSize(0);
    while (t->RecordGetNext(0, r.Data()) == 0) {
      std::vector<uint8_t> bookmark(static_cast<size_t>(size));
      EXPECT_EQ(t->GetBookmark(bookmark.data(), size), 0);
      rows.emplace_back(r.Get(kK), r.Get(kID), bookmark);
    }
    return rows;
  };
  auto usedBlocks = [](TvxServerTableCursor* t) {
    std::vector<uint32_t> used;
    TvxServerRootTable* root = t->GetRootTable();
    for (int32_t i = 0; i < root->GetFileCount(); ++i) used.push_back(root->GetFile(i)->GetCommittedUsedBlocks());
    return used;
  };

  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get(), true);
  ASSERT_TRUE(t);
  TvxServerRootTable* table = TvxServerTableCursor::KeepTemporary(t);  // held past its cursors
  const std::string name = table->GetFileName();
  const std::vector<uint32_t> madeBlocks = usedBlocks(t);
  auto total = [](const std::vector<uint32_t>& used) { return std::accumulate(used.begin(), used.end(), 0u); };
  std::vector<std::tuple<int64_t, int64_t, std::vector<uint8_t>>> firstRows;
  TvxAbstractTransContext* context = database_->GetTransContext();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      EXPECT_EQ(TvxServerTableCursor::ReopenTemporary(database_, 10000, table, true), nullptr) << "a cursor is open";
      t->Free();
      t = TvxServerTableCursor::ReopenTemporary(database_, 10000, table, true);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->GetRootTable(), table);
    }
    // As made.
    uint32_t count = 99;
    ASSERT_EQ(t->GetRecordCount(count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(usedBlocks(t), madeBlocks);
    EXPECT_EQ(Fields(t)->GetField(kName)->GetName(), "Name");
    EXPECT_EQ(t->GetDataDictionary()->GetIndicesDescriptor()->Count(), 4);
    // The same first rows take the same places and numbers.
    for (int32_t k = 0; k < 40; ++k) insert(t, k, k % 3 == 0 ? 5000 * (k % 4) : -1);
    if (round == 0) firstRows = stored(t);
    else EXPECT_EQ(stored(t), firstRows);
    ASSERT_EQ(firstRows.size(), 40u);
    for (int32_t k = 0; k < 40; ++k) {
      EXPECT_EQ(std::get<0>(firstRows[static_cast<size_t>(k)]), k);
      EXPECT_EQ(std::get<1>(firstRows[static_cast<size_t>(k)]), k + 1) << "the counter starts again";
    }
    // Random work against a model: ID -> (K, BLOB).
    std::map<int64_t, std::pair<int64_t, std::string>> model;
    for (int32_t k = 0; k < 40; ++k)
      model[k + 1] = {k, k % 3 == 0 ? blobText(static_cast<size_t>(5000 * (k % 4)), k) : "<null>"};
    const bool inTransaction = round % 3 == 1;
    if (inTransaction) {
      ASSERT_EQ(context->StartTransaction(false, false), 0);
    }
    if (round == 2) {
      ASSERT_EQ(t->sbcRenameField(kName, "Title"), 0) << PendingText();
    }
    if (round == 4) {
      TvxDataDictionary scratch;
      scratch.Assign(*t->GetDataDictionary());
      TvxIndexDescriptor* index =
          scratch.GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed);
      static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(kName);
      ASSERT_EQ(t->tcAddIndex(index, false), 0) << PendingText();
    }
    const int ops = 100 + static_cast<int>(rng() % 400);
    for (int op = 0; op < ops; ++op) {
      const uint32_t what = rng() % 10;
      if (what < 6 || model.empty()) {
        const int32_t k = static_cast<int32_t>(rng() % 1000);
        const int64_t blob = rng() % 4 == 0 ? static_cast<int64_t>(rng() % 20000) : -1;
        const int64_t id = insert(t, k, blob);
        model[id] = {k, blob >= 0 ? blobText(static_cast<size_t>(blob), k) : "<null>"};
        continue;
      }
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      TRow r(Fields(t));
      r.Set(kID, static_cast<int32_t>(it->first));
      ASSERT_EQ(t->SwitchToIndex("", kByID, false), 0);
      ASSERT_EQ(t->SetToKey(0, 0, 0, true, r.Data()), 0) << PendingText();
      ASSERT_EQ(t->RecordGetNext(0, r.Data()), 0) << PendingText();
      if (what < 8) {
        ASSERT_EQ(t->RecordDelete(nullptr), 0) << PendingText();
        model.erase(it);
      } else {
        const int32_t k = static_cast<int32_t>(rng() % 1000);
        r.Set(kK, k).Set(kGrp, k % 4);
        ASSERT_EQ(t->RecordModify(r.Data(), true), 0) << PendingText();
        it->second.first = k;
      }
    }
    if (inTransaction) {
      ASSERT_EQ(context->Commit(), 0) << PendingText();
    }
    std::multiset<int64_t> ks, walked;
    for (const auto& [id, kb] : model) ks.insert(kb.first);
    for (int64_t k : Walk(t, kByK, kK)) walked.insert(k);
    EXPECT_EQ(walked, ks);
    ExpectIndexesMatchRecords(t);
    ASSERT_EQ(t->SwitchToIndex("", kByID, false), 0);
    ASSERT_EQ(t->SetToBegin(), 0);
    TRow r(Fields(t));
    size_t seen = 0;
    while (t->RecordGetNext(0, r.Data()) == 0) {
      auto it = model.find(r.Get(kID));
      ASSERT_NE(it, model.end());
      EXPECT_EQ(r.Get(kK), it->second.first);
      EXPECT_EQ(blobOf(t, r), it->second.second) << "ID " << r.Get(kID);
      ++seen;
    }
    EXPECT_EQ(seen, model.size());
    EXPECT_GT(total(usedBlocks(t)), total(madeBlocks) + 5) << "the files grew";
  }
  // Written by a transaction still open: not emptied until it ends.
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  insert(t, 1, 100);
  t->Free();
  EXPECT_EQ(TvxServerTableCursor::ReopenTemporary(database_, 10000, table, true), nullptr);
  ASSERT_EQ(context->Commit(), 0) << PendingText();
  t = TvxServerTableCursor::ReopenTemporary(database_, 10000, table, true);
  ASSERT_NE(t, nullptr);
  uint32_t count = 99;
  ASSERT_EQ(t->GetRecordCount(count), 0);
  EXPECT_EQ(count, 0u);
  t->Free();
  EXPECT_NE(folder_->sfFindTable(name), nullptr) << "held";
  TvxServerTableCursor::ReleaseTemporary(table);
  EXPECT_EQ(folder_->sfFindTable(name), nullptr) << "freed with its last hold";

  // A table made without its state kept is not emptied.
  t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
  insert(t, 1, -1);
  table = TvxServerTableCursor::KeepTemporary(t);
  t->Free();
  EXPECT_EQ(TvxServerTableCursor::ReopenTemporary(database_, 10000, table, true), nullptr);
  t = TvxServerTableCursor::ReopenTemporary(database_, 10000, table);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->GetRecordCount(count), 0);
  EXPECT_EQ(count, 1u);
  t->Free();
  TvxServerTableCursor::ReleaseTemporary(table);
}

// A resettable table nothing changed since it was last made as created
// (no row written, no transaction linked, the dictionary as made) is left
// as it is by the reset, engines and all; every kind of change since makes
// the next reset do its whole work, which gives the table as made again.
TEST_F(TableCursorTest, AResetFindsATableNothingChangedAsMade) {
  TvxDataDictionary d;
  TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
  f.AddField("K", "", vxtInt32, 0, 0, false);
  f.AddField("Name", "", vxtNullString, 20, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d.GetIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(0);
  auto row = [](TvxServerTableCursor* t, int32_t k) {
    TvxFieldsDescriptor* fields = t->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(r.data());
    fields->SetRecordFieldAsVariant(r.data(), 0, TvxVariant(k));
    fields->SetRecordFieldAsVariant(r.data(), 1, TvxVariant::AnsiString("n" + std::to_string(k)));
    return r;
  };
  // The keys of every row, by ByK (index 1) or in the cursor's order (-1).
  auto keys = [&](TvxServerTableCursor* t, int index = 1) {
    std::vector<int64_t> ks;
    if (index >= 0) {
      EXPECT_EQ(t->SwitchToIndex("", index, false), 0);
    }
    EXPECT_EQ(t->SetToBegin(), 0);
    std::vector<uint8_t> r = row(t, 0);
    while (t->RecordGetNext(0, r.data()) == 0) {
      TvxVariant v;
      t->GetTableDescriptor()->GetFieldsDescriptor()->GetFieldAsVariant(r.data(), 0, v);
      ks.push_back(v.AsInt64());
    }
    return ks;
  };
  TvxAbstractTransContext* context = database_->GetTransContext();
  auto insertIn = [&](TvxServerTableCursor* t, bool commit) {
    ASSERT_EQ(context->StartTransaction(false, false), 0);
    for (int32_t k : {3, 1, 2}) {
      std::vector<uint8_t> r = row(t, k);
      ASSERT_EQ(t->RecordInsert(0, r.data()), 0) << PendingText();
    }
    ASSERT_EQ(commit ? context->Commit() : context->Rollback(), 0) << PendingText();
  };
  const std::vector<uint8_t> held = [&] {
    std::vector<uint8_t> all;
    TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, &d, true);
    for (int32_t k : {5, 4}) {
      const std::vector<uint8_t> r = row(t, k);
      all.insert(all.end(), r.begin(), r.end());
    }
    t->Free();
    return all;
  }();
  struct TCase {
    const char* What;
    std::function<void(TvxServerTableCursor*)> Change;
    bool Changes;  // the table differs from the one made
  };
  const std::vector<TCase> cases = {
      {"nothing", [](TvxServerTableCursor*) {}, false},
      {"rows committed", [&](TvxServerTableCursor* t) { insertIn(t, true); }, true},
      {"rows rolled back", [&](TvxServerTableCursor* t) { insertIn(t, false); }, false},
      {"rows written without a transaction of the caller's",
       [&](TvxServerTableCursor* t) {
         std::vector<uint8_t> r = row(t, 9);
         ASSERT_EQ(t->RecordInsert(0, r.data()), 0) << PendingText();
       },
       true},
      {"rows held, read and let go",
       [&](TvxServerTableCursor* t) {
         ASSERT_EQ(t->SwitchToIndex("", -1, false), 0);
         ASSERT_TRUE(t->tcHoldRows(held.data(), 2));
         EXPECT_EQ(keys(t, -1), (std::vector<int64_t>{5, 4}));
         EXPECT_TRUE(t->tcHoldsRows()) << "a plain read is served from the rows held";
       },
       false},
      {"rows held, then stored",
       [&](TvxServerTableCursor* t) {
         ASSERT_EQ(t->SwitchToIndex("", -1, false), 0);
         ASSERT_TRUE(t->tcHoldRows(held.data(), 2));
         ASSERT_EQ(t->sbcStoreHeldContent(), 0) << PendingText();
         EXPECT_EQ(keys(t), (std::vector<int64_t>{4, 5}));
       },
       true},
      {"a field renamed", [&](TvxServerTableCursor* t) { ASSERT_EQ(t->sbcRenameField(1, "Title"), 0); }, true},
  };
  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, &d, true);
  ASSERT_TRUE(t);
  TvxServerRootTable* table = TvxServerTableCursor::KeepTemporary(t);
  std::vector<uint32_t> made;
  for (int32_t i = 0; i < table->GetFileCount(); ++i) made.push_back(table->GetFile(i)->GetCommittedUsedBlocks());
  // Twice over, so that each change follows a reset that had nothing to do.
  for (int pass = 0; pass < 2; ++pass) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.What) + ", pass " + std::to_string(pass));
      ASSERT_NO_FATAL_FAILURE(c.Change(t));
      if (c.Changes) {
        EXPECT_FALSE(keys(t).empty() && t->GetTableDescriptor()->GetFieldsDescriptor()->GetField(1)->GetName() == "Name");
      }
      t->Free();
      t = TvxServerTableCursor::ReopenTemporary(database_, 10000, table, true);
      ASSERT_NE(t, nullptr);
      // As made.
      uint32_t count = 99;
      ASSERT_EQ(t->GetRecordCount(count), 0);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(keys(t), std::vector<int64_t>{});
      EXPECT_EQ(t->GetTableDescriptor()->GetFieldsDescriptor()->GetField(1)->GetName(), "Name");
      std::vector<uint32_t> used;
      for (int32_t i = 0; i < table->GetFileCount(); ++i) used.push_back(table->GetFile(i)->GetCommittedUsedBlocks());
      EXPECT_EQ(used, made);
      // The table takes rows as the one made does.
      insertIn(t, true);
      EXPECT_EQ(keys(t), (std::vector<int64_t>{1, 2, 3}));
      t->Free();
      t = TvxServerTableCursor::ReopenTemporary(database_, 10000, table, true);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(keys(t), std::vector<int64_t>{});
    }
  }
  t->Free();
  TvxServerTableCursor::ReleaseTemporary(table);
}

// Batches into a temporary table whose indexes refuse no key gather the
// keys and load them in key order (an empty index bottom-up); every index
// must still hold exactly the records, in order, after a first batch, a
// second one into filled indexes and a batch rolled back with its user
// transaction. A temporary table with a unique index keeps inserting key
// by key: a refused key fails its batch alone, and the transaction goes on.
TEST_F(TableCursorTest, TemporaryTableBatchesKeepEveryIndexWhole) {
  auto dictionary = [](uint8_t kMode) {
    auto d = std::make_unique<TvxDataDictionary>();
    TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("K", "", vxtInt32, 0, 0, false);
    f->AddField("Grp", "", vxtInt32, 0, 0, false);
    TvxMainIndicesDescriptor* ix = d->EnsureIndicesDescriptor();
    static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByK", 0, nullptr, nullptr, "", kMode)->GetKeyDescriptor())
        ->AddKeyField(0);
    static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByGrp", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
        ->AddKeyField(1);
    return d;
  };
  auto batch = [](TvxServerTableCursor* t, const std::vector<std::pair<int32_t, int32_t>>& rows) {
    TvxFieldsDescriptor* f = t->GetTableDescriptor()->GetFieldsDescriptor();
    const size_t length = static_cast<size_t>(f->GetRecordLength());
    std::vector<uint8_t> records(length * rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      uint8_t* r = records.data() + i * length;
      f->InitRecord(r);
      f->SetRecordFieldAsVariant(r, 0, TvxVariant(rows[i].first));
      f->SetRecordFieldAsVariant(r, 1, TvxVariant(rows[i].second));
    }
    return t->RecordInsertBatch(static_cast<int32_t>(rows.size()), records.data());
  };
  // (K, Grp) pairs in the order of index `index` (-1: the reference index).
  auto walk = [](TvxServerTableCursor* t, int index) {
    std::vector<std::pair<int64_t, int64_t>> v;
    TvxFieldsDescriptor* f = t->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    EXPECT_EQ(t->SwitchToIndex("", index, false), 0);
    EXPECT_EQ(t->SetToBegin(), 0);
    while (t->RecordGetNext(0, r.data()) == 0) {
      TvxVariant k, g;
      f->GetFieldAsVariant(r.data(), 0, k);
      f->GetFieldAsVariant(r.data(), 1, g);
      v.emplace_back(k.AsInt64(), g.AsInt64());
    }
    return v;
  };
  auto expectWhole = [&](TvxServerTableCursor* t, size_t rows, const char* step) {
    const auto byRef = walk(t, 0);
    ASSERT_EQ(byRef.size(), rows) << step;
    const auto byK = walk(t, 1), byGrp = walk(t, 2);
    ASSERT_EQ(byK.size(), rows) << step;
    ASSERT_EQ(byGrp.size(), rows) << step;
    EXPECT_TRUE(std::is_sorted(byK.begin(), byK.end(), [](auto& a, auto& b) { return a.first < b.first; })) << step;
    EXPECT_TRUE(std::is_sorted(byGrp.begin(), byGrp.end(), [](auto& a, auto& b) { return a.second < b.second; }))
        << step;
    auto sorted = [](std::vector<std::pair<int64_t, int64_t>> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(byK), sorted(byRef)) << step;
    EXPECT_EQ(sorted(byGrp), sorted(byRef)) << step;
    for (int index : {0, 1, 2}) {
      uint32_t count = 0;
      ASSERT_EQ(t->SwitchToIndex("", index, false), 0);
      EXPECT_EQ(t->GetRecordCountEx(1, count), 0);
      EXPECT_EQ(count, rows) << step << ", key count of index " << index;
    }
  };
  auto rows = [](int32_t from, int32_t count) {
    std::vector<std::pair<int32_t, int32_t>> v;
    for (int32_t i = 0; i < count; ++i) v.emplace_back(((from + i) * 7919) % 100003, (from + i) % 13);
    return v;
  };

  auto d = dictionary(vxDupAllowed);
  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(batch(t, rows(0, 5000)), 0) << PendingText();
  expectWhole(t, 5000, "first batch");
  ASSERT_EQ(batch(t, rows(5000, 700)), 0) << PendingText();
  expectWhole(t, 5700, "second batch");
  EXPECT_EQ(walk(t, 0).front(), (std::pair<int64_t, int64_t>{0, 0})) << "reference order is insertion order";
  TvxAbstractTransContext* context = database_->GetTransContext();
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(batch(t, rows(5700, 300)), 0) << PendingText();
  expectWhole(t, 6000, "batch inside a transaction");
  ASSERT_EQ(context->Rollback(), 0) << PendingText();
  expectWhole(t, 5700, "batch rolled back");
  t->Free();

  auto u = dictionary(vxDupNone);
  t = TvxServerTableCursor::CreateTemporary(database_, 10000, u.get());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(batch(t, rows(0, 400)), 0) << PendingText();
  auto clash = rows(400, 100);
  clash.push_back(clash.front());
  EXPECT_EQ(batch(t, clash), vxec::KeyViolation);
  expectWhole(t, 400, "refused batch");
  ASSERT_EQ(batch(t, rows(400, 100)), 0) << PendingText();
  ASSERT_EQ(context->Commit(), 0) << PendingText();
  expectWhole(t, 500, "after the commit");
  t->Free();
}

// Batches into temporary tables of narrow, wide and block-sized records,
// without indexes (as the merge sort's runs), with a reference index and a
// key index, and with fields the insert fills (auto-increment, revision):
// batches crossing blocks and the runs of 16384 records read back in
// insertion order exactly as a twin table filled record by record, also
// after a batch rolled back with its transaction.
TEST_F(TableCursorTest, TemporaryTableBatchesStoreWhatSingleInsertsStore) {
  struct Case {
    const char* Name;
    int32_t Pad;     // width of a text field padding the record (0: none)
    bool Indexes;    // a key index (and so the reference index)
    bool Filled;     // auto-increment and revision fields
    std::vector<int32_t> Batches;
  } cases[] = {
      {"narrow, no index", 0, false, false, {1, 150, 16390, 7}},
      {"narrow, indexes", 0, true, false, {2, 16384, 500}},
      {"wide, no index", 250, false, false, {1, 17, 600}},
      {"block-sized, indexes", 3000, true, false, {1, 2, 9}},
      {"filled fields, indexes", 20, true, true, {1, 300, 16385}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto d = std::make_unique<TvxDataDictionary>();
    if (!c.Indexes) d->RemoveIndicesDescriptor();
    TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("K", "", vxtInt32, 0, 0, false);
    f->AddField("Seq", "", vxtInt32, 0, 0, false);
    if (c.Pad) f->AddField("Pad", "", vxtNullString, c.Pad, 0, false);
    if (c.Filled) {
      f->AddField("ID", "", vxtAutoInc, 0, 0, false);
      f->AddField("Rev", "", vxtRecRev, 0, 0, false);
      d->AddAutoIncDescriptor();
    }
    if (c.Indexes)
      static_cast<TvxCompKeyDescriptor*>(
          d->EnsureIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
          ->AddKeyField(0);
    TvxServerTableCursor* batched = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
    TvxServerTableCursor* single = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
    ASSERT_NE(batched, nullptr);
    ASSERT_NE(single, nullptr);
    const size_t length = static_cast<size_t>(batched->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength());
    int32_t seq = 0;
    auto records = [&](int32_t count) {
      std::vector<uint8_t> v(length * static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i, ++seq) {
        uint8_t* r = v.data() + length * static_cast<size_t>(i);
        f->InitRecord(r);
        const int32_t k = (seq * 7919) % 1009;
        f->SetRecordField(0, r, &k);
        f->SetRecordField(1, r, &seq);
        if (c.Pad) f->SetRecordFieldAsVariant(r, 2, TvxVariant::AnsiString(std::string(seq % c.Pad, 'a' + seq % 26)));
      }
      return v;
    };
    auto insert = [&](const std::vector<uint8_t>& v) {
      const auto count = static_cast<int32_t>(v.size() / length);
      const int32_t r = batched->RecordInsertBatch(count, v.data());
      if (r != 0) return r;
      std::vector<uint8_t> one(length);
      for (int32_t i = 0; i < count; ++i) {
        std::memcpy(one.data(), v.data() + length * static_cast<size_t>(i), length);
        if (int32_t s = single->RecordInsert(0, one.data())) return s;
      }
      return 0;
    };
    // Every record in insertion order (the reference index, else the records' own order).
    auto all = [&](TvxServerTableCursor* t) {
      std::vector<std::vector<uint8_t>> v;
      std::vector<uint8_t> r(length);
      if (c.Indexes) {
        EXPECT_EQ(t->SwitchToIndex("", 0, false), 0);
      }
      EXPECT_EQ(t->SetToBegin(), 0);
      while (t->RecordGetNext(0, r.data()) == 0) v.push_back(r);
      return v;
    };
    size_t total = 0;
    for (int32_t count : c.Batches) {
      ASSERT_EQ(insert(records(count)), 0) << PendingText();
      total += static_cast<size_t>(count);
    }
    TvxAbstractTransContext* context = database_->GetTransContext();
    ASSERT_EQ(context->StartTransaction(false, false), 0);
    ASSERT_EQ(batched->RecordInsertBatch(300, records(300).data()), 0) << PendingText();
    ASSERT_EQ(context->Rollback(), 0) << PendingText();
    const auto got = all(batched), want = all(single);
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == want) << "the batched table reads back as the one filled record by record";
    for (size_t i = 0; i < got.size(); ++i) {
      int32_t s = -1;
      bool isNull = true;
      f->GetRecordField(1, got[i].data(), &s, isNull);
      ASSERT_EQ(s, static_cast<int32_t>(i)) << "insertion order";
    }
    if (c.Indexes) {
      uint32_t keys = 0;
      ASSERT_EQ(batched->SwitchToIndex("ByK", 0, false), 0);
      EXPECT_EQ(batched->GetRecordCountEx(1, keys), 0);
      EXPECT_EQ(keys, total);
    }
    batched->Free();
    single->Free();
  }
}

// TC10: batches read block by block hand out what record-by-record reads
// do, whatever their record and byte limits, across blocks with deleted
// records, mixed with single reads, to the end (8706 ending the batch, the
// path at the end).
TEST_F(TableCursorTest, BatchesReadBlockByBlockHandOutWhatSingleReadsDo) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->RemoveIndicesDescriptor();  // the records' own order, as the merge sort's runs
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("Seq", "", vxtInt32, 0, 0, false);
  f->AddField("Pad", "", vxtNullString, 90, 0, false);
  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
  ASSERT_NE(t, nullptr);
  const size_t length = static_cast<size_t>(t->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength());
  std::vector<uint8_t> r(length);
  for (int32_t seq = 0; seq < 1000; ++seq) {
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &seq);
    f->SetRecordFieldAsVariant(r.data(), 1, TvxVariant::AnsiString(std::string(seq % 90, 'x')));
    ASSERT_EQ(t->RecordInsert(0, r.data()), 0) << PendingText();
  }
  // Holes: every seventh record, and a whole block's worth in the middle.
  ASSERT_EQ(t->SetToBegin(), 0);
  for (int32_t seq = 0; t->RecordGetNext(0, r.data()) == 0; ++seq)
    if (seq % 7 == 3 || (seq >= 400 && seq < 450)) {
      ASSERT_EQ(t->RecordDelete(nullptr), 0) << PendingText();
    }
  std::vector<std::vector<uint8_t>> single;
  ASSERT_EQ(t->SetToBegin(), 0);
  while (t->RecordGetNext(0, r.data()) == 0) single.push_back(r);
  ASSERT_GT(single.size(), 700u);
  struct Case {
    int32_t Records, Bytes;
  } cases[] = {{1, -1}, {5, -1}, {0, 300}, {0, 4096}, {0, 65536}, {0, -1}, {37, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Records << " records, " << c.Bytes << " bytes");
    std::vector<std::vector<uint8_t>> got;
    ASSERT_EQ(t->SetToBegin(), 0);
    int32_t ended = 0;
    for (int round = 0; ended == 0 && round < 2000; ++round) {
      TvxMemoryStream s;
      ASSERT_EQ(t->RecordGetBatch(c.Records, 0, &s, c.Bytes, true), 0) << PendingText();
      const auto* m = static_cast<const uint8_t*>(s.GetMemory());
      ended = static_cast<int32_t>(vxsr::GetU32(m));
      const uint32_t count = vxsr::GetU32(m + 4);
      if (c.Records > 0) {
        EXPECT_LE(count, static_cast<uint32_t>(c.Records));
      }
      size_t at = 8;
      for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(vxsr::GetU32(m + at), length);
        got.emplace_back(m + at + 4, m + at + 4 + length);
        at += 4 + length;
      }
      EXPECT_EQ(at, static_cast<size_t>(s.GetSize()));
      // Every third round a single read goes on where the batch stopped.
      if (ended == 0 && round % 3 == 2) {
        const int32_t one = t->RecordGetNext(0, r.data());
        if (one == 8706) break;
        ASSERT_EQ(one, 0);
        got.push_back(r);
      }
    }
    EXPECT_TRUE(ended == 0 || ended == 8706) << ended;
    EXPECT_EQ(got.size(), single.size());
    EXPECT_TRUE(got == single);
    EXPECT_EQ(t->RecordGetNext(0, r.data()), 8706) << "the path is at the end";
  }
  t->Free();
}

// A temporary table larger than the cache keeps its blocks in the
// temporary storage and reads them back; dropping it frees their places.
TEST_F(TableCursorTest, TemporaryTableLargerThanTheCacheLivesInTheTemporaryStorage) {
  for (TvxServerTableCursor* c : cursors_) c->Free();
  cursors_.clear();
  engine_->Close();
  engine_->SetTempStoreSize(256);
  Restart();
  TvxBufferManager* bm = engine_->GetBufferManager();
  ASSERT_NE(bm->GetTempStorage(), nullptr);
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("K", "", vxtInt32, 0, 0, false);
  f->AddField("Pad", "", vxtNullString, 1000, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d->EnsureIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
  ASSERT_NE(t, nullptr);
  TvxFieldsDescriptor* tf = t->GetTableDescriptor()->GetFieldsDescriptor();
  auto pad = [](int32_t k) { return std::string(900, static_cast<char>('a' + k % 26)) + std::to_string(k); };
  constexpr int32_t kRows = 40000;  // about 40 MB of records beside a 16 MB cache
  std::vector<uint8_t> rec(static_cast<size_t>(tf->GetRecordLength()));
  int64_t spilled = 0;
  TvxAbstractTransContext* context = database_->GetTransContext();
  for (int32_t k = 0; k < kRows; ++k) {
    if (k % 2000 == 0) {
      ASSERT_EQ(context->StartTransaction(false, false), 0);
    }
    tf->InitRecord(rec.data());
    const int32_t key = (k * 7919) % kRows;
    tf->SetRecordField(0, rec.data(), &key);
    tf->SetRecordFieldAsVariant(rec.data(), 1, TvxVariant::AnsiString(pad(key)));
    ASSERT_EQ(t->RecordInsert(0, rec.data()), 0) << PendingText();
    if (k % 2000 == 1999) {
      ASSERT_EQ(context->Commit(), 0) << PendingText();
      spilled = std::max(spilled, bm->GetTempStorage()->GetUsed());
    }
  }
  EXPECT_GT(spilled, 0) << "the table's blocks went to the temporary storage";
  ASSERT_EQ(t->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(t->SetToBegin(), 0);
  int32_t expected = 0;
  while (t->RecordGetNext(0, rec.data()) == 0) {
    TvxVariant k, text;
    tf->GetFieldAsVariant(rec.data(), 0, k);
    ASSERT_EQ(k.AsInt64(), expected);
    if (expected % 997 == 0) {
      tf->GetFieldAsVariant(rec.data(), 1, text);
      EXPECT_EQ(text.AsString(), pad(expected));
    }
    ++expected;
  }
  EXPECT_EQ(expected, kRows);
  t->Free();
  EXPECT_EQ(bm->GetTempStorage()->GetUsed(), 0) << "the dropped table's places are free again";
}

// Tables without disk files (a folder in memory, a database's private
// table) keep their rows while they live: their last cursor going does not
// drop them.
TEST_F(TableCursorTest, TablesWithoutDiskFilesKeepTheirRowsWhileTheyLive) {
  TvxAbstractDatabase* memory = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(memory, "Path", "#work", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << PendingText();
  auto* mem = static_cast<TvxServerDatabase*>(memory);
  auto d = ItemsDictionary();
  ASSERT_EQ(mem->CreateTable(false, "Items", "", d.get(), 1, false), 0) << PendingText();
  ASSERT_EQ(database_->CreateTable(false, "##Work", "", d.get(), 2, false), 0) << PendingText();
  for (auto [db, table] : {std::pair<TvxServerDatabase*, const char*>{mem, "Items"}, {database_, "##Work"}}) {
    SCOPED_TRACE(table);
    auto open = [&, db = db, table = table] {
      TvxAbstractCursor* x = nullptr;
      EXPECT_EQ(db->OpenTable(x, table, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                              vxtest::kFarTimeout, false),
                0)
          << PendingText();
      return static_cast<TvxServerTableCursor*>(x);
    };
    TvxServerTableCursor* c = open();
    ASSERT_NE(c, nullptr);
    for (int32_t k = 0; k < 300; ++k) ASSERT_EQ(c->RecordInsert(0, Row(c, k % 17, k % 3).Data()), 0) << PendingText();
    c->Free();
    db->GetFolder()->sfCloseInactiveTables();
    c = open();
    ASSERT_NE(c, nullptr);
    cursors_.push_back(c);
    uint32_t count = 0;
    ASSERT_EQ(c->GetRecordCount(count), 0);
    EXPECT_EQ(count, 300u);
    ExpectIndexesMatchRecords(c);
    Close(c);
  }
  EXPECT_FALSE(FileExists(tmp_ / "##Work.vx1"));
  memory->Free();
}

// The merge sort's runs are temporary tables of the database: eleven runs
// merged five at a time come out in key order, and every run's table is
// gone once it is read.
TEST_F(TableCursorTest, MergeSortRunsAreTemporaryTables) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* fields = d->GetFieldsDescriptor();
  fields->AddField("K", "", vxtInt32, 0, 0, false);
  fields->AddField("Seq", "", vxtInt32, 0, 0, false);
  fields->AddField("Pad", "", vxtNullString, 240, 0, false);
  TvxIndexDescriptor* index = d->EnsureIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", 1);
  static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  const int32_t tablesBefore = folder_->sfTableCount();
  std::vector<std::pair<int32_t, int32_t>> model;
  {
    TvxMergeSortEngine sort(database_, index, d.get(), 0x100000);  // 4096 records per run
    ASSERT_EQ(sort.GetMaximumRecords(), 4096);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> keys(0, 700);
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    for (int32_t seq = 0; seq < 10 * 4096 + 100; ++seq) {
      const int32_t k = keys(rng);
      fields->InitRecord(record.data());
      fields->SetRecordField(0, record.data(), &k);
      fields->SetRecordField(1, record.data(), &seq);
      ASSERT_EQ(sort.Put(record.data()), 0) << PendingText();
      model.emplace_back(k, seq);
    }
    EXPECT_EQ(sort.GetRunCount(), 10);
    EXPECT_EQ(folder_->sfTableCount(), tablesBefore + 10);
    std::vector<std::pair<int32_t, int32_t>> got;
    int32_t code = 0;
    while ((code = sort.Get(record.data())) == 0) {
      int32_t k = 0, seq = 0;
      bool isNull = false;
      fields->GetRecordField(0, record.data(), &k, isNull);
      fields->GetRecordField(1, record.data(), &seq, isNull);
      got.emplace_back(k, seq);
      if (got.size() == 1) {
        EXPECT_EQ(sort.GetRunsWritten(), 13);
      }
    }
    EXPECT_EQ(code, 8706) << PendingText();
    EXPECT_EQ(folder_->sfTableCount(), tablesBefore) << "every run's table is dropped";
    ASSERT_EQ(got.size(), model.size());
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].first, got[i].first) << "at " << i;
    std::sort(got.begin(), got.end());
    std::sort(model.begin(), model.end());
    EXPECT_EQ(got, model);
  }
  EXPECT_EQ(folder_->sfTableCount(), tablesBefore);
}

// Sorts in one process one after another, as a server runs them: one in
// memory, then spilling ones that reuse what the ones before left (memory
// kept by the manager, the thread's read batches), for records from a few
// bytes to ones of which a read batch holds only a couple. Each comes out
// as the model says: keys in order, every record once.
TEST_F(TableCursorTest, MergeSortsOneAfterAnotherAnswerAsTheModel) {
  struct Shape {
    int32_t Pad;       // bytes of the text field
    int32_t Records;
    int64_t Limit;     // the sort's buffer limit
  } shapes[] = {{12, 60000, vxMergeSortBufferLimit}, {12, 60000, 0x10000}, {240, 9000, 0x40000},
                {12, 45000, 0x8000}, {30000, 40, 0x20000},
                // Memory runs of 1 MB merged into a table run at each 4 MB, the
                // run memory filled again after each.
                {12, 300000, 0x400000}};
  const int32_t tablesBefore = folder_->sfTableCount();
  std::mt19937 rng(21);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "pad " << shape.Pad << ", limit " << shape.Limit);
    auto d = std::make_unique<TvxDataDictionary>();
    TvxFieldsDescriptor* fields = d->GetFieldsDescriptor();
    fields->AddField("K", "", vxtInt32, 0, 0, false);
    fields->AddField("Seq", "", vxtInt32, 0, 0, false);
    fields->AddField("Pad", "", vxtNullString, shape.Pad, 0, false);
    TvxIndexDescriptor* index = d->EnsureIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", 1);
    static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    std::vector<std::pair<int32_t, int32_t>> model, got;
    TvxMergeSortEngine sort(database_, index, d.get(), shape.Limit);
    std::uniform_int_distribution<int32_t> keys(0, shape.Records / 4);
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    for (int32_t seq = 0; seq < shape.Records; ++seq) {
      const int32_t k = keys(rng);
      fields->InitRecord(record.data());
      fields->SetRecordField(0, record.data(), &k);
      fields->SetRecordField(1, record.data(), &seq);
      ASSERT_EQ(sort.Put(record.data()), 0) << PendingText();
      model.emplace_back(k, seq);
    }
    int32_t code = 0;
    while ((code = sort.Get(record.data())) == 0) {
      int32_t k = 0, seq = 0;
      bool isNull = false;
      fields->GetRecordField(0, record.data(), &k, isNull);
      fields->GetRecordField(1, record.data(), &seq, isNull);
      got.emplace_back(k, seq);
    }
    EXPECT_EQ(code, 8706) << PendingText();
    EXPECT_EQ(sort.GetRunsWritten() > 0, shape.Limit != vxMergeSortBufferLimit);
    std::stable_sort(model.begin(), model.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(got.size(), model.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, model[i].first) << "at " << i;
    std::sort(got.begin(), got.end());
    std::sort(model.begin(), model.end());
    EXPECT_EQ(got, model);
  }
  EXPECT_EQ(folder_->sfTableCount(), tablesBefore);
}

// An asynchronous count of a range runs on a thread of its own, reports
// its progress, leaves the cursor where it was and can be cancelled; a
// count without range or filter is known at once. Freeing the cursor or
// the task while a count runs stops it first.
TEST_F(TableCursorTest, AsynchronousCountRunsOnAThreadOfItsOwn) {
  constexpr int32_t kRows = 3000;
  TvxServerTableCursor* c = Open(database_);
  for (int32_t k = 0; k < kRows; ++k) ASSERT_EQ(c->RecordInsert(0, Row(c, k, k % 3).Data()), 0) << PendingText();
  ASSERT_EQ(c->SwitchToIndex("ByK", 0, false), 0);
  auto wait = [](TvxAbstractTaskInfo* task) {
    bool finished = false;
    TvxTaskStatus status;
    vxtest::WaitUntil([&] {
      EXPECT_EQ(task->GetStatus(finished, status), 0);
      return finished;
    });
    EXPECT_TRUE(finished);
    return status;
  };
  // Known at once: the key count.
  TvxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(c->GetRecordCountAsyncEx(1, task), 0) << PendingText();
  TvxTaskStatus st = wait(task);
  EXPECT_EQ(st.SecondCount, static_cast<uint32_t>(kRows));
  task->Free();
  // A range: counted on the thread, the cursor's position kept.
  TRow lo(Fields(c)), hi(Fields(c)), here(Fields(c)), again(Fields(c));
  lo.Set(kK, 100);
  hi.Set(kK, 2099);
  ASSERT_EQ(c->SetRange(1, 0, true, lo.Data(), true, 1, 0, true, hi.Data(), true), 0) << PendingText();
  ASSERT_EQ(c->SetToBegin(), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c->RecordGetNext(0, here.Data()), 0);
  for (uint8_t mode : {uint8_t{2}, uint8_t{4}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    task = nullptr;
    ASSERT_EQ(c->GetRecordCountAsyncEx(mode, task), 0) << PendingText();
    ASSERT_NE(task, nullptr);
    st = wait(task);
    EXPECT_EQ(st.Result, 0);
    EXPECT_EQ(st.SecondCount, 2000u);
    EXPECT_EQ(st.Done, 2000u);
    EXPECT_EQ(st.Total, static_cast<uint32_t>(kRows));
    EXPECT_EQ(st.PercentDone, 66);
    task->Free();
    ASSERT_EQ(c->RecordGet(0, again.Data()), 0) << "the cursor stays where it was";
    EXPECT_EQ(again.Get(kK), here.Get(kK));
  }
  // Cancelled: the result is 13062 (or, when the count ended before the
  // cancel came, the count stands) and the session works again once the
  // task is freed.
  task = nullptr;
  ASSERT_EQ(c->GetRecordCountAsyncEx(2, task), 0);
  ASSERT_EQ(task->Cancel(), 0);
  st = wait(task);
  if (st.Result != 13062) {
    EXPECT_EQ(st.Result, 0);
    EXPECT_EQ(st.SecondCount, 2000u);
  }
  task->Free();
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCountEx(2, count), 0);
  EXPECT_EQ(count, 2000u);
  // The cursor freed while its count may still run.
  task = nullptr;
  ASSERT_EQ(c->GetRecordCountAsyncEx(2, task), 0);
  Close(c);
  wait(task);
  task->Free();
}

TEST_F(TableCursorTest, CursorNumbersAreUniqueLockKeys) {
  TvxServerTableCursor* a = Open(database_);
  TvxServerTableCursor* b = Open(database_);
  EXPECT_NE(a->GetCursorNumber(), b->GetCursorNumber());
  EXPECT_EQ(static_cast<uint64_t>(a->GetLockKey()) >> 32, 2147483647u);
  EXPECT_EQ(static_cast<uint32_t>(a->GetLockKey()), a->GetCursorNumber());
}

// BLOBs through the cursor: written with the record, read back by another
// session, a change inside a rolled-back transaction leaves the stored BLOB
// as it was, a committed one replaces it, a deleted record takes its BLOB.
// The writer is a client of `clientVersion`: from 20000 on its cursor keeps
// BLOB changes in a state table (a temporary table) until the record is
// posted.
void TableCursorTest::BlobRoundTrip(int32_t clientVersion) {
  constexpr int kDocID = 0, kDocData = 1;
  {
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    d->AddBlobDescriptor();
    static_cast<TvxCompKeyDescriptor*>(
        d->GetIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
        ->AddKeyField(kDocID);
    ASSERT_EQ(database_->CreateTable(false, "Docs", "", d.get(), 0, false), 0) << PendingText();
  }
  auto open = [&](TvxServerDatabase* db) {
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(db->OpenTable(c, "Docs", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                            vxtest::kFarTimeout, false),
              0)
        << PendingText();
    auto* tc = static_cast<TvxServerTableCursor*>(c);
    if (tc) cursors_.push_back(tc);
    return tc;
  };
  auto content = [](size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
    return s;
  };
  auto readBlob = [&](TvxServerTableCursor* c, int32_t id) {
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(rec.data());
    f->SetRecordFieldAsVariant(rec.data(), kDocID, TvxVariant(id));
    EXPECT_EQ(c->SetToKey(0, 0, 0, true, rec.data()), 0) << PendingText();
    EXPECT_EQ(c->RecordGetNext(0, rec.data()), 0) << PendingText();
    uint64_t blob = 0;
    bool isNull = true;
    f->GetRecordField(kDocData, rec.data(), &blob, isNull);
    if (isNull) return std::string("<null>");
    uint32_t length = 0;
    EXPECT_EQ(c->BlobGetLength(kDocData, length, blob, false), 0) << PendingText();
    TvxMemoryStream stream;
    EXPECT_EQ(c->BlobRead(kDocData, 0, blob, length, &stream, false), 0) << PendingText();
    return std::string(reinterpret_cast<const char*>(stream.GetMemory()), static_cast<size_t>(stream.GetSize()));
  };
  const std::vector<size_t> sizes = {0, 1, 4095, 4096, 100000, 3u << 20};
  TClient writer = Client("writer", clientVersion);
  const bool caching = clientVersion >= 20000;
  TvxServerTableCursor* c = open(writer.Database);
  ASSERT_NE(c, nullptr);
  const int32_t tablesAtOpen = folder_->sfTableCount();
  ASSERT_EQ(c->SwitchToIndex("ByID", 0, false), 0) << PendingText();
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(rec.data());
    f->SetRecordFieldAsVariant(rec.data(), kDocID, TvxVariant(static_cast<int32_t>(i)));
    uint64_t blob = 0;
    ASSERT_EQ(c->BlobCreate(kDocData, blob), 0) << PendingText();
    const std::string data = content(sizes[i], static_cast<int>(i));
    ASSERT_EQ(c->BlobWrite(kDocData, 0, blob, static_cast<uint32_t>(data.size()), data.data()), 0) << PendingText();
    f->SetRecordField(kDocData, rec.data(), &blob);
    ASSERT_EQ(c->RecordInsert(0, rec.data()), 0) << PendingText();
  }
  TClient other = Client("other");
  TvxServerTableCursor* o = open(other.Database);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->SwitchToIndex("ByID", 0, false), 0) << PendingText();
  // A caching cursor posts an empty new BLOB as a null field.
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(readBlob(o, static_cast<int32_t>(i)),
              caching && sizes[i] == 0 ? "<null>" : content(sizes[i], static_cast<int>(i)))
        << "record " << i;

  // Overwrite the 100000-byte BLOB inside a transaction, then roll back.
  auto overwrite = [&](const std::string& with) {
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(rec.data());
    f->SetRecordFieldAsVariant(rec.data(), kDocID, TvxVariant(int32_t{4}));
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, rec.data()), 0) << PendingText();
    ASSERT_EQ(c->RecordGetNext(0, rec.data()), 0) << PendingText();
    uint64_t blob = 0;
    bool isNull = true;
    f->GetRecordField(kDocData, rec.data(), &blob, isNull);
    ASSERT_FALSE(isNull);
    ASSERT_EQ(c->BlobTruncate(kDocData, 0, blob), 0) << PendingText();
    ASSERT_EQ(c->BlobWrite(kDocData, 0, blob, static_cast<uint32_t>(with.size()), with.data()), 0) << PendingText();
    ASSERT_EQ(c->RecordModify(rec.data(), true), 0) << PendingText();
  };
  TvxAbstractTransContext* context = writer.Context();
  ASSERT_EQ(context->StartTransaction(false, false), 0) << PendingText();
  overwrite("rolled back");
  ASSERT_EQ(context->Rollback(), 0) << PendingText();
  EXPECT_EQ(readBlob(o, 4), content(sizes[4], 4));
  ASSERT_EQ(context->StartTransaction(false, false), 0) << PendingText();
  overwrite("committed");
  ASSERT_EQ(context->Commit(), 0) << PendingText();
  EXPECT_EQ(readBlob(o, 4), "committed");

  // Outside a transaction a BLOB write through a caching cursor reaches the
  // stored BLOB only when its record is posted; a pass-through write is
  // stored at once.
  {
    std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(rec.data());
    f->SetRecordFieldAsVariant(rec.data(), kDocID, TvxVariant(int32_t{2}));
    ASSERT_EQ(c->SetToKey(0, 0, 0, true, rec.data()), 0) << PendingText();
    ASSERT_EQ(c->RecordGetNext(0, rec.data()), 0) << PendingText();
    uint64_t blob = 0;
    bool isNull = true;
    f->GetRecordField(kDocData, rec.data(), &blob, isNull);
    ASSERT_FALSE(isNull);
    ASSERT_EQ(c->BlobWrite(kDocData, 0, blob, 6, "posted"), 0) << PendingText();
    std::string expected = content(sizes[2], 2);
    expected.replace(0, 6, "posted");
    EXPECT_EQ(readBlob(o, 2), caching ? content(sizes[2], 2) : expected);
    EXPECT_EQ(folder_->sfTableCount(), tablesAtOpen + (caching ? 1 : 0)) << "the state table is a temporary table";
    // The writer reads its own change either way.
    uint32_t length = 0;
    ASSERT_EQ(c->BlobGetLength(kDocData, length, blob, false), 0) << PendingText();
    TvxMemoryStream own;
    ASSERT_EQ(c->BlobRead(kDocData, 0, blob, 6, &own, false), 0) << PendingText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(own.GetMemory()), 6), "posted");
    ASSERT_EQ(c->RecordModify(rec.data(), true), 0) << PendingText();
    EXPECT_EQ(readBlob(o, 2), expected);
  }

  // Deleting a record deletes its BLOB with it; the others stay.
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  f->InitRecord(rec.data());
  f->SetRecordFieldAsVariant(rec.data(), kDocID, TvxVariant(int32_t{5}));
  ASSERT_EQ(c->SetToKey(0, 0, 0, true, rec.data()), 0) << PendingText();
  ASSERT_EQ(c->RecordGetNext(0, rec.data()), 0) << PendingText();
  uint64_t deleted = 0;
  bool isNull = true;
  f->GetRecordField(kDocData, rec.data(), &deleted, isNull);
  ASSERT_EQ(c->RecordDelete(nullptr), 0) << PendingText();
  uint32_t length = 0;
  EXPECT_NE(o->BlobGetLength(kDocData, length, deleted, false), 0) << "the deleted record's BLOB is gone";
  EXPECT_EQ(readBlob(o, 3), content(sizes[3], 3));
  EXPECT_EQ(c->GetBlobHandler()->InheritsFrom(TvxCachingBlobHandler::ClassInfo()), caching);
  // The state table goes with the cursor.
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), c), cursors_.end());
  c->Free();
  EXPECT_EQ(folder_->sfTableCount(), tablesAtOpen);
}

TEST_F(TableCursorTest, BlobsAreWrittenReadRolledBackAndDeletedThroughThePassThroughHandler) { BlobRoundTrip(0); }

TEST_F(TableCursorTest, BlobsAreWrittenReadRolledBackAndDeletedThroughTheCachingHandler) { BlobRoundTrip(20000); }

// A table "Docs" of an ID and one BLOB field; cursors kept by the fixture.
class BlobCursorTest : public TableCursorTest {
 protected:
  static constexpr int kDocID = 0, kDocData = 1;
  void SetUp() override {
    TableCursorTest::SetUp();
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    d->AddBlobDescriptor();
    ASSERT_EQ(database_->CreateTable(false, "Docs", "", d.get(), 0, false), 0) << PendingText();
  }
  TvxServerTableCursor* OpenDocs(TvxServerDatabase* db) {
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(db->OpenTable(c, "Docs", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                            vxtest::kFarTimeout, false),
              0)
        << PendingText();
    auto* tc = static_cast<TvxServerTableCursor*>(c);
    if (tc) cursors_.push_back(tc);
    return tc;
  }
  uint64_t NewBlob(TvxServerTableCursor* c, const std::string& data) {
    uint64_t blob = 0;
    EXPECT_EQ(c->BlobCreate(kDocData, blob), 0) << PendingText();
    if (!data.empty()) {
      EXPECT_EQ(c->BlobWrite(kDocData, 0, blob, static_cast<uint32_t>(data.size()), data.data()), 0) << PendingText();
    }
    return blob;
  }
  // The BLOB's bytes, or "<code N>" when it cannot be read.
  std::string ReadBlob(TvxServerTableCursor* c, uint64_t blob) {
    uint32_t length = 0;
    if (int32_t r = c->BlobGetLength(kDocData, length, blob, false)) return "<code " + std::to_string(r) + ">";
    TvxMemoryStream stream;
    if (int32_t r = c->BlobRead(kDocData, 0, blob, length, &stream, false)) return "<code " + std::to_string(r) + ">";
    return std::string(reinterpret_cast<const char*>(stream.GetMemory()), static_cast<size_t>(stream.GetSize()));
  }
};

// Freeing a BLOB that the free deletes answers 13058, also when the level
// it ran in was committed: the caller's BLOB number is dead (a client then
// makes its field null). A pass-through cursor deletes an empty stored
// BLOB; a caching cursor drops a BLOB it created and has not posted; any
// other BLOB stays with its bytes.
TEST_F(BlobCursorTest, AFreeThatDeletesTheBlobAnswers13058) {
  struct TCase {
    int32_t ClientVersion;
    const char* Content;
    bool Posted;  // written with a record before the free
    bool InTransaction;
    int32_t Answer;
  } cases[] = {
      {0, "", false, false, 13058},     {0, "", false, true, 13058},   {0, "data", false, false, 0},
      {0, "data", false, true, 0},      {20000, "", false, false, 13058}, {20000, "data", false, true, 13058},
      {20000, "data", true, false, 0},  {0, "", true, false, 13058},
  };
  int32_t id = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.ClientVersion) + " \"" + k.Content + "\"" + (k.Posted ? " posted" : "") +
                 (k.InTransaction ? " in a transaction" : ""));
    TClient client = Client("u" + std::to_string(id), k.ClientVersion);
    TvxServerTableCursor* c = OpenDocs(client.Database);
    ASSERT_NE(c, nullptr);
    const uint64_t blob = NewBlob(c, k.Content);
    if (k.Posted) {
      TvxFieldsDescriptor* f = Fields(c);
      std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
      f->InitRecord(rec.data());
      f->SetRecordFieldAsVariant(rec.data(), kDocID, TvxVariant(++id));
      f->SetRecordField(kDocData, rec.data(), &blob);
      ASSERT_EQ(c->RecordInsert(0, rec.data()), 0) << PendingText();
    }
    TvxAbstractTransContext* context = client.Context();
    if (k.InTransaction) {
      ASSERT_EQ(context->StartTransaction(false, false), 0) << PendingText();
    }
    EXPECT_EQ(c->BlobFree(kDocData, blob), k.Answer);
    if (k.InTransaction) {
      ASSERT_EQ(context->Commit(), 0) << PendingText();
    }
    if (k.Answer == 13058) {
      EXPECT_EQ(ReadBlob(c, blob).substr(0, 5), "<code") << "the BLOB was deleted";
    } else {
      EXPECT_EQ(ReadBlob(c, blob), k.Content);
    }
    ++id;
  }
}

// A copy of a BLOB that links to an external file links the same file
// (the whole BLOB), is an empty BLOB (no bytes) and is refused with 10502
// for a part; a stored BLOB is copied byte for byte, in part or whole.
TEST_F(BlobCursorTest, CopyingAFileLinkLinksTheSameFileOrIsRefusedForAPart) {
  const std::string external = tmp_ / "external.bin";
  auto writeFile = [&](const std::string& text) {
    std::FILE* f = std::fopen(external.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  writeFile("external bytes");
  TvxServerTableCursor* source = OpenDocs(database_);
  TvxServerTableCursor* target = OpenDocs(database_);
  ASSERT_TRUE(source && target);
  uint64_t link = 0;
  ASSERT_EQ(source->BlobLinkCreate(kDocData, external, link), 0) << PendingText();
  const uint64_t stored = NewBlob(source, "0123456789");
  ASSERT_EQ(ReadBlob(source, link), "external bytes");
  struct TCase {
    const char* Name;
    uint64_t Blob;
    int32_t Count;
    int32_t Answer;
    std::string Copy;  // the copy's bytes while the file says "external bytes"
    bool Linked;       // the copy follows the file
  } cases[] = {
      {"link, whole", link, -1, 0, "external bytes", true},
      {"link, nothing", link, 0, 0, "", false},
      {"link, a part", link, 5, vxec::ReadOnlyField, "", false},
      {"stored, whole", stored, -1, 0, "0123456789", false},
      {"stored, a part", stored, 4, 0, "0123", false},
      {"stored, more than it holds", stored, 50, 0, "0123456789", false},
  };
  TvxAbstractTransContext* context = database_->GetTransContext();
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    writeFile("external bytes");
    ASSERT_EQ(context->StartTransaction(false, false), 0) << PendingText();
    uint64_t copy = 0;
    ASSERT_EQ(target->sbcBeginAccess(true, false), 0) << PendingText();
    const int32_t answer = target->sbcBlobCopyFrom(source, kDocData, k.Blob, kDocData, copy, k.Count);
    target->sbcEndAccess();
    EXPECT_EQ(answer, k.Answer) << PendingText();
    ASSERT_EQ(context->Commit(), 0) << PendingText();
    if (k.Answer != 0) {
      EXPECT_EQ(copy, 0u);
      continue;
    }
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(ReadBlob(target, copy), k.Copy);
    writeFile("the file changed");
    EXPECT_EQ(ReadBlob(target, copy), k.Linked ? "the file changed" : k.Copy);
  }
}

// Renaming a field is for a temporary table that the renaming cursor alone
// has open; the number must name a field and the name must be new.
TEST_F(TableCursorTest, RenameFieldOnlyOnATemporaryTableOfOneCursor) {
  TvxServerTableCursor* stored = Open(database_);
  EXPECT_EQ(stored->sbcRenameField(kK, "Key"), 12289);
  EXPECT_EQ(Fields(stored)->GetField(kK)->GetName(), "K");
  auto d = ItemsDictionary();
  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(database_, 10000, d.get());
  ASSERT_TRUE(t);
  cursors_.push_back(t);
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(t->CursorClone(TvxServerOpenMode::ReadWrite, clone), 0) << PendingText();
  EXPECT_EQ(t->sbcRenameField(kK, "Key"), 12289) << "a second cursor is open";
  clone->Free();
  struct TCase {
    int32_t Field;
    const char* Name;
    int32_t Answer;
  } cases[] = {
      {-1, "Key", 9999}, {6, "Key", 9999},   {kK, "NAME", 10009}, {kK, "k", 10009},
      {kK, "", 10038},   {kK, "Key", 0},     {kName, "Label", 0},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.Field) + " " + k.Name);
    EXPECT_EQ(t->sbcRenameField(k.Field, k.Name), k.Answer);
  }
  TvxFieldsDescriptor* f = Fields(t);
  EXPECT_EQ(f->GetField(kK)->GetName(), "Key");
  EXPECT_EQ(f->GetFieldFromName("LABEL"), kName);
  EXPECT_LT(f->GetFieldFromName("K"), 0);
  // The table works on under the new names.
  ASSERT_EQ(t->RecordInsert(0, Row(t, 5, 1).Data()), 0) << PendingText();
  EXPECT_EQ(Walk(t, kByK, kK), std::vector<int64_t>{5});
}


// ---- threads -------------------------------------------------------------------------------------

// Eight sessions insert, modify and delete under record locks. Every
// modify adds 1 to Amount of a record it read with a lock; no increment may
// be lost and every conflict must be answered (no thread hangs).
TEST_F(TableCursorTest, EightSessionsUnderRecordLocksLoseNoUpdate) {
  constexpr int kThreads = 8, kRows = 64, kOps = 150;
  {
    TvxServerTableCursor* c = Open(database_);
    for (int32_t k = 0; k < kRows; ++k) {
      TRow r = Row(c, k, 0);
      r.Set(kAmount, 0);
      ASSERT_EQ(c->RecordInsert(0, r.Data()), 0);
    }
    Close(c);
  }
  std::vector<TClient> clients;
  for (int i = 0; i < kThreads; ++i) clients.push_back(Client("t" + std::to_string(i)));
  std::atomic<int64_t> increments{0}, inserted{0}, deleted{0}, conflicts{0}, unexpected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      TvxAbstractCursor* raw = nullptr;
      if (clients[static_cast<size_t>(i)].Database->OpenTable(raw, "Items", "", TvxServerOpenMode::ReadWrite,
                                                              TvxServerShareMode::Shared, 1000, false) != 0) {
        ++unexpected;
        return;
      }
      auto* c = static_cast<TvxServerTableCursor*>(raw);
      TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
      c->SwitchToIndex("ByK", 0, false);
      std::mt19937 rng(static_cast<uint32_t>(i) * 7919u);
      for (int op = 0; op < kOps; ++op) {
        const int kind = static_cast<int>(rng() % 10);
        if (kind == 0) {
          TRow r(f);
          r.Set(kK, 1000 + i).Set(kGrp, i).Set(kAmount, 0).Null(kID);
          if (c->RecordInsert(0, r.Data()) == 0) ++inserted; else ++unexpected;
          continue;
        }
        TRow key(f);
        key.Set(kK, static_cast<int32_t>(rng() % kRows));
        if (c->SetToKey(0, 0, 0, true, key.Data()) != 0) continue;
        TRow r(f);
        int32_t res = c->RecordGetNext(1, r.Data());
        if (res == 10241 || res == 8708) {
          ++conflicts;
          continue;
        }
        if (res != 0) {
          ++unexpected;
          continue;
        }
        if (kind == 1 && r.Get(kK) % 2 == 1) {
          // Odd keys may be deleted; an inserted copy keeps the key alive.
          res = c->RecordDelete(nullptr);
          if (res == 8708 || res == 10241) {
            ++conflicts;
            continue;
          }
          if (res == 0) {
            ++deleted;
            TRow again(f);
            again.Set(kK, static_cast<int32_t>(r.Get(kK))).Set(kAmount, static_cast<int32_t>(r.Get(kAmount)))
                .Set(kGrp, 0).Null(kID);
            if (c->RecordInsert(0, again.Data()) != 0) ++unexpected;
          } else {
            ++unexpected;
          }
          continue;
        }
        r.Set(kAmount, static_cast<int32_t>(r.Get(kAmount) + 1));
        res = c->RecordModify(r.Data(), true);
        if (res == 0)
          ++increments;
        else if (res == 10259 || res == 8708 || res == 10258)
          ++conflicts;  // read before another session's change: refused, not lost
        else
          ++unexpected;
      }
      c->Free();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(increments.load(), kThreads * kOps / 4) << "the run did modify records";
  EXPECT_GT(deleted.load(), 0);
  TvxServerTableCursor* c = Open(database_);
  int64_t sum = 0;
  int64_t rows = 0;
  for (int64_t a : Walk(c, kByK, kAmount)) {
    sum += a;
    ++rows;
  }
  EXPECT_EQ(sum, increments.load()) << "no lost update (" << conflicts.load() << " lock conflicts answered)";
  EXPECT_EQ(rows, kRows + inserted.load());
  ExpectIndexesMatchRecords(c);
}


// ---- crashes --------------------------------------------------------------------------------------


// Runs fail-safe transactions of inserts, modifies and deletes on an engine
// over an in-memory file system until a chosen write or sync stops the
// machine; then a process kill or a power loss, a fresh engine, and the
// check: every acknowledged commit is there and every index matches the
// records.
using CrashTest = FaultEngineFixture;

// A password change whose commit cannot write the header leaves the old
// password in force, in the running engine as after a restart.
TEST_F(CrashTest, ReKeyWhoseCommitFailsKeepsTheOldPassword) {
  auto opens = [](TvxServerDatabase* db, const char* password) {
    TvxAbstractCursor* x = nullptr;
    const int32_t r =
        db->OpenTable(x, "Vault", password, TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 1000, false);
    uint32_t count = 0;
    if (r == 0) {
      EXPECT_EQ(x->GetRecordCount(count), 0);
      EXPECT_EQ(count, 3u);
      x->Free();
    }
    return r;
  };
  // (Without a journal the commit writes the header at once and leaves the
  // sync to the flush thread: a failed write is the failed commit.)
  {
    {
      TRun run;
      Start(run);
      if (HasFatalFailure()) return;
      auto d = ItemsDictionary();
      d->SetEncryptionEngine("vx1xDefault");
      run.Database->DeleteTable("Vault", "old");
      ASSERT_EQ(run.Database->CreateTable(false, "Vault", "old", d.get(), 0, false), 0) << PendingText();
      ASSERT_EQ(run.Database->OpenTable(run.Cursor, "Vault", "old", TvxServerOpenMode::ReadWrite,
                                        TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
                0)
          << PendingText();
      TvxAbstractTransContext* tx = run.Database->GetTransContext();
      ASSERT_EQ(tx->StartTransaction(true, false), 0);
      TvxFieldsDescriptor* f = run.Cursor->GetTableDescriptor()->GetFieldsDescriptor();
      for (int32_t k = 1; k <= 3; ++k) {
        TRow r(f);
        r.Set(kK, k).Set(kGrp, 1).Null(kAmount).Null(kID);
        ASSERT_EQ(run.Cursor->RecordInsert(0, r.Data()), 0) << PendingText();
      }
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
      run.Cursor->Free();
      run.Cursor = nullptr;
      fs_.InjectError(TFaultFileSystem::OpWrite, 1, EIO, true);
      EXPECT_NE(run.Database->ChangeTablePassword("Vault", "old", "new"), 0);
      fs_.ClearErrors();
      EXPECT_EQ(opens(run.Database, "new"), 10015);
      EXPECT_EQ(opens(run.Database, "old"), 0) << PendingText();
      Stop(run);
    }
    TRun run;
    Start(run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(opens(run.Database, "new"), 10015);
    EXPECT_EQ(opens(run.Database, "old"), 0) << PendingText();
    Stop(run);
  }
}

// An index add whose writes meet a full disk - at each of its writes in
// turn - while another cursor keeps the table open: the definition and the
// indices engine in memory, the file and a restart agree that the index is
// not there, every committed row is, and writes go on; once the disk has
// room the add succeeds and all three agree on it.
TEST_F(CrashTest, AnIndexAddThatMeetsAFullDiskLeavesTheOpenTableAsItsFile) {
  constexpr int32_t kRows = 2000;
  auto definition = [](TvxAbstractCursor* x) {
    std::string text;
    if (TvxMainIndicesDescriptor* ix = x->GetTableDescriptor()->GetIndicesDescriptor())
      for (int i = 0; i < ix->Count(); ++i) text += (i ? "," : "") + ix->GetIndex(i)->GetName();
    TvxBaseIndicesEngine* e = static_cast<TvxServerTableCursor*>(x)->GetTable()->GetIndicesEngine();
    return text + "|" + std::to_string(e ? e->IndexCount() : 0);
  };
  auto open = [](TRun& run) {
    TvxAbstractCursor* x = nullptr;
    EXPECT_EQ(run.Database->OpenTable(x, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                      vxtest::kFarTimeout, false),
              0)
        << PendingText();
    return x;
  };
  auto insert = [](TvxAbstractCursor* x, int32_t k) {
    TRow r(x->GetTableDescriptor()->GetFieldsDescriptor());
    r.Set(kK, k).Set(kGrp, k % 5).SetName("n" + std::to_string(k)).Null(kAmount).Null(kID);
    return x->RecordInsert(0, r.Data());
  };
  auto count = [](TvxAbstractCursor* x, const std::string& index) {
    EXPECT_EQ(x->SwitchToIndex(index, -1, false), 0) << index;
    uint32_t n = 0;
    EXPECT_EQ(x->GetRecordCountEx(1, n), 0);
    return n;
  };
  int failed = 0;
  for (int point = 1;; ++point) {
    SCOPED_TRACE("full at write " + std::to_string(point));
    fs_.ClearErrors();
    TRun run;
    Start(run);
    if (HasFatalFailure()) return;
    run.Database->DeleteTable("Items", "");
    ASSERT_EQ(run.Database->CreateTable(false, "Items", "", ItemsDictionary().get(), 0, false), 0) << PendingText();
    run.Cursor = open(run);  // keeps the table open
    ASSERT_NE(run.Cursor, nullptr);
    ASSERT_EQ(run.Database->GetTransContext()->StartTransaction(true, false), 0);
    for (int32_t k = 1; k <= kRows; ++k) ASSERT_EQ(insert(run.Cursor, k), 0) << PendingText();
    ASSERT_EQ(run.Database->GetTransContext()->Commit(), 0) << PendingText();
    TvxAbstractCursor* c = open(run);
    ASSERT_NE(c, nullptr);
    const std::string before = definition(c);
    const std::string withByName = before.substr(0, before.find('|')) + ",ByName|" +
                                   std::to_string(std::stoi(before.substr(before.find('|') + 1)) + 1);
    TvxDataDictionary scratch;
    TvxIndexDescriptor* byName = ByNameIndex(scratch);
    fs_.InjectError(TFaultFileSystem::OpWrite, point, ENOSPC, true);
    const int32_t r = static_cast<TvxServerTableCursor*>(c)->tcAddIndex(byName, true);
    fs_.ClearErrors();
    const std::string expected = r == 0 ? withByName : before;
    EXPECT_EQ(definition(c), expected);
    EXPECT_EQ(definition(run.Cursor), expected);
    // A commit that failed may leave the file waiting for its recovery
    // (the next start); a write that goes through goes to the indexes the
    // file has.
    const uint32_t rows = kRows + (insert(run.Cursor, kRows + 1) == 0 ? 1u : 0u);
    c->Free();
    Stop(run);
    TRun after;
    Start(after);
    if (HasFatalFailure()) return;
    after.Cursor = open(after);
    ASSERT_NE(after.Cursor, nullptr);
    EXPECT_EQ(definition(after.Cursor), expected) << "the file agrees";
    for (const char* index : {"ByID", "ByK", "ByGrp"}) EXPECT_EQ(count(after.Cursor, index), rows) << index;
    if (r == 0) {
      EXPECT_EQ(count(after.Cursor, "ByName"), rows);
    }
    Stop(after);
    if (r == 0) break;
    ++failed;
    if (HasFailure()) return;
  }
  EXPECT_GT(failed, 0) << "the add wrote at least once";
}

TEST_F(CrashTest, AcknowledgedCommitsSurviveKillsAndPowerLossAtRandomPoints) {
  std::mt19937 rng(2026);
  constexpr int kPoints = 100;
  int crashed = 0;
  for (int point = 0; point < kPoints; ++point) {
    SCOPED_TRACE("point " + std::to_string(point));
    fs_.ClearErrors();
    // A fresh table for every point.
    {
      TRun run;
      Start(run);
      if (HasFatalFailure()) return;
      auto d = ItemsDictionary();
      run.Database->DeleteTable("Items", "");
      ASSERT_EQ(run.Database->CreateTable(false, "Items", "", d.get(), 0, false), 0) << PendingText();
      Stop(run);
    }
    TRun run;
    Start(run);
    if (HasFatalFailure()) return;
    ASSERT_EQ(run.Database->OpenTable(run.Cursor, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                      vxtest::kFarTimeout, false),
              0)
        << PendingText();
    TvxFieldsDescriptor* f = run.Cursor->GetTableDescriptor()->GetFieldsDescriptor();
    std::map<int64_t, int64_t> acknowledged;  // ID -> Amount after the last acknowledged commit
    std::map<int64_t, int64_t> pending;
    std::optional<std::map<int64_t, int64_t>> inDoubt;
    TvxAbstractTransContext* tx = run.Database->GetTransContext();
    {
      // A first fail-safe commit forces the new table's files to disk.
      ASSERT_EQ(tx->StartTransaction(true, false), 0);
      TRow r(f);
      r.Set(kK, 1).Set(kGrp, 1).Set(kAmount, 0).Null(kID);
      ASSERT_EQ(run.Cursor->RecordInsert(0, r.Data()), 0) << PendingText();
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
      acknowledged[r.Get(kID)] = 0;
    }
    const int stopAt = 1 + static_cast<int>(rng() % 60);
    fs_.CrashAt(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync, stopAt);
    for (int round = 0; round < 40 && !fs_.Crashed(); ++round) {
      if (tx->StartTransaction(true, false) != 0) break;
      pending = acknowledged;
      bool failed = false;
      for (int op = 0; op < 4 && !failed; ++op) {
        const int kind = static_cast<int>(rng() % 4);
        if (kind <= 1 || pending.empty()) {
          TRow r(f);
          r.Set(kK, static_cast<int32_t>(rng() % 1000)).Set(kGrp, 1).Set(kAmount, 0).Null(kID);
          if (run.Cursor->RecordInsert(0, r.Data()) != 0) failed = true;
          else pending[r.Get(kID)] = 0;
          continue;
        }
        auto it = pending.begin();
        std::advance(it, static_cast<long>(rng() % pending.size()));
        TRow key(f), r(f);
        key.Set(kID, static_cast<int32_t>(it->first));
        if (run.Cursor->SwitchToIndex("ByID", 0, false) != 0 ||
            run.Cursor->SetToKey(0, 0, 0, true, key.Data()) != 0 || run.Cursor->RecordGetNext(0, r.Data()) != 0) {
          failed = true;
          continue;
        }
        if (kind == 2) {
          r.Set(kAmount, static_cast<int32_t>(r.Get(kAmount) + 1));
          if (run.Cursor->RecordModify(r.Data(), true) != 0) failed = true;
          else it->second = r.Get(kAmount);
        } else {
          if (run.Cursor->RecordDelete(nullptr) != 0) failed = true;
          else pending.erase(it);
        }
      }
      if (!EndCrashRound(tx, failed, pending, acknowledged, inDoubt)) break;
    }
    crashed += fs_.Crashed();
    StopAndCut(run, point % 2);
    // A fresh engine: its first database open recovers the journals.
    TRun after;
    Start(after);
    if (HasFatalFailure()) return;
    ASSERT_EQ(after.Database->OpenTable(after.Cursor, "Items", "", TvxServerOpenMode::ReadWrite,
                                        TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
              0)
        << "point " << point << ": " << PendingText();
    TvxFieldsDescriptor* g = after.Cursor->GetTableDescriptor()->GetFieldsDescriptor();
    auto walk = [&](int index) {
      std::map<int64_t, int64_t> seen;
      EXPECT_EQ(after.Cursor->SwitchToIndex("", index, false), 0);
      after.Cursor->SetToBegin();
      TRow r(g);
      while (after.Cursor->RecordGetNext(0, r.Data()) == 0) seen[r.Get(kID)] = r.Get(kAmount);
      return seen;
    };
    const std::map<int64_t, int64_t> records = walk(-1);
    if (!(inDoubt && records == *inDoubt)) {
      EXPECT_EQ(records, acknowledged) << "point " << point << " (stop at call " << stopAt << ")";
    }
    for (int index : {kByID, kByK, kByGrp}) EXPECT_EQ(walk(index), records) << "index " << index << ", point " << point;
    Stop(after);
    if (HasFailure()) return;
  }
  EXPECT_GT(crashed, kPoints / 2) << "most runs reached their stop point";
}


// A partial length of 0x7FFFFFFE ("the length of the value searched for")
// finds the keys that begin with the searched text, by SetToKey and by
// RecordGetForKey (the index compares its entry first).
TEST_F(TableCursorTest, PartialKeySearchesMatchPrefixesOfTheSearchedText) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d->GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(0);
  ASSERT_EQ(database_->CreateTable(false, "Names", "", d.get(), 0, false), 0) << PendingText();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "Names", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0)
      << PendingText();
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  for (const char* name : {"Name1", "Name12", "Nam", "Other", "Name2"}) {
    f->InitRecord(rec.data());
    f->SetRecordFieldAsVariant(rec.data(), 0, TvxVariant::AnsiString(name));
    ASSERT_EQ(c->RecordInsert(0, rec.data()), 0) << PendingText();
  }
  ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
  std::vector<uint8_t> key(rec.size()), out(rec.size());
  f->InitRecord(key.data());
  f->SetRecordFieldAsVariant(key.data(), 0, TvxVariant::AnsiString("Name1"));
  auto name = [&] {
    TvxVariant v;
    f->GetFieldAsVariant(out.data(), 0, v);
    return v.AsString();
  };
  std::vector<std::string> found;
  for (int32_t r = c->RecordGetForKey(0, 0x7FFFFFFE, true, key.data(), out.data(), 0, true); r == 0;
       r = c->RecordGetForKey(0, 0x7FFFFFFE, true, key.data(), out.data(), 0, false))
    found.push_back(name());
  EXPECT_EQ(found, (std::vector<std::string>{"Name1", "Name12"}));
  ASSERT_EQ(c->SetToKey(0, 0, 0x7FFFFFFE, true, key.data()), 0);
  ASSERT_EQ(c->RecordGetNext(0, out.data()), 0);
  EXPECT_EQ(name(), "Name1");
  TvxAbstractServerObject::Free(c);
}

// ---- scans under changes between their steps ------------------------------------------------

// A reader walks the K index one record per call while another session
// changes the table between the calls: committed inserts and changes ahead
// of the reader are seen, those behind it are not, deletions and rolled-back
// inserts are never seen, and leaf splits under the reader's position do not
// make it lose or repeat a key. A step re-reads the leaf it stands on only
// through the path's check of that leaf, so this pins the reuse of that read.
TEST_F(TableCursorTest, IndexScanSeesWhatOtherSessionsCommitBetweenItsSteps) {
  TvxServerTableCursor* reader = Open(database_);
  TClient other = Client("other");
  TvxServerTableCursor* writer = Open(other.Database);
  std::map<int32_t, int32_t> model;  // K -> Grp of every live record
  for (int32_t k = 10; k <= 20000; k += 10) {
    TRow r = Row(writer, k, 1);
    ASSERT_EQ(writer->RecordInsert(0, r.Data()), 0) << PendingText();
    model[k] = 1;
  }
  ASSERT_EQ(reader->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(writer->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(reader->SetToBegin(), 0);
  auto insert = [&](int32_t k) {
    TRow r = Row(writer, k, 2);
    ASSERT_EQ(writer->RecordInsert(0, r.Data()), 0) << PendingText();
  };
  auto find = [&](int32_t k, TRow& into) {
    TRow key(Fields(writer));
    key.Set(kK, k);
    ASSERT_EQ(writer->SetToKey(0, 0, 0, true, key.Data()), 0) << "K " << k;
    ASSERT_EQ(writer->RecordGetNext(0, into.Data()), 0) << PendingText();
  };
  TRow r(Fields(reader));
  std::vector<std::pair<int32_t, int32_t>> seen;
  int32_t at = 0;  // the K the reader stands on
  int rounds = 0;
  for (int step = 0; reader->RecordGetNext(0, r.Data()) == 0; ++step) {
    at = static_cast<int32_t>(r.Get(kK));
    seen.emplace_back(at, static_cast<int32_t>(r.Get(kGrp)));
    // Every 97th step on an original key; the changes reach 40 keys ahead,
    // well short of the next such step.
    if (step % 97 != 3 || at % 10 != 0 || at > 19000) continue;
    ++rounds;
    // Behind the reader: never seen. Ahead: seen.
    insert(at - 5);
    insert(at + 5);
    model[at + 5] = 2;
    // A deletion ahead.
    TRow gone(Fields(writer));
    find(at + 20, gone);
    ASSERT_EQ(writer->RecordDelete(nullptr), 0) << PendingText();
    model.erase(at + 20);
    // A change ahead.
    TRow changed(Fields(writer));
    find(at + 30, changed);
    changed.Set(kGrp, 7);
    ASSERT_EQ(writer->RecordModify(changed.Data(), true), 0) << PendingText();
    model[at + 30] = 7;
    // A transaction rolled back: nothing of it is seen.
    ASSERT_EQ(other.Context()->StartTransaction(false, false), 0);
    insert(at + 6);
    ASSERT_EQ(other.Context()->Rollback(), 0);
    // A committed transaction that splits the leaf ahead of the reader.
    ASSERT_EQ(other.Context()->StartTransaction(false, false), 0);
    for (int32_t k = at + 31; k < at + 40; ++k) {
      insert(k);
      model[k] = 2;
    }
    ASSERT_EQ(other.Context()->Commit(), 0) << PendingText();
  }
  // What the reader had to see: the model (inserts behind it never entered it).
  std::vector<std::pair<int32_t, int32_t>> expected(model.begin(), model.end());
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(at, 20000);
  EXPECT_GE(rounds, 15);
}

// A scan keeps blocks pinned between its steps: a sequential walk the data
// block of its current record, an index walk its leaf and the data block of
// the record it read. Every change made to those blocks between two steps
// must reach the next step exactly as it reaches a cursor that keeps nothing
// (the oracle, which forgets its blocks before each look by switching the
// index), in both directions, with and without an index.
TEST_F(TableCursorTest, ScansSeeEveryChangeToTheirKeptBlocksBetweenSteps) {
  TvxServerTableCursor* reader = Open(database_);
  TvxServerTableCursor* oracle = Open(database_);
  TvxServerTableCursor* own = Open(database_);  // the reader's session writing
  TClient other = Client("other");
  TvxServerTableCursor* writer = Open(other.Database);
  for (int32_t k = 1; k <= 3000; ++k) ASSERT_EQ(writer->RecordInsert(0, Row(writer, k, 1).Data()), 0) << PendingText();
  int32_t fresh = 5000;
  struct TCase {
    const char* Index;
    bool Forward;
  };
  for (const TCase& tc : {TCase{"", true}, TCase{"ByK", true}, TCase{"", false}, TCase{"ByK", false}}) {
    SCOPED_TRACE(std::string("index '") + tc.Index + (tc.Forward ? "' forward" : "' backward"));
    for (TvxServerTableCursor* c : {reader, oracle, own, writer}) ASSERT_EQ(c->SwitchToIndex(tc.Index, -1, false), 0);
    int32_t size = 0;
    ASSERT_EQ(reader->sbcGetBookmarkSize(size), 0);
    ASSERT_GT(size, 0);
    std::vector<uint8_t> mark(static_cast<size_t>(size));
    TRow r(Fields(reader)), o(Fields(reader)), w(Fields(reader));
    auto step = [&](TvxServerTableCursor* c, TRow& into) {
      return tc.Forward ? c->RecordGetNext(0, into.Data()) : c->RecordGetPrior(0, into.Data());
    };
    // The oracle's next record from the reader's position (code, record).
    auto peek = [&](std::vector<uint8_t>* bookmark) {
      EXPECT_EQ(oracle->SwitchToIndex(tc.Index, -1, false), 0);
      EXPECT_EQ(oracle->SetToCursor(reader), 0);
      const int32_t code = step(oracle, o);
      if (code == 0 && bookmark) {
        EXPECT_EQ(oracle->GetBookmark(bookmark->data(), size), 0);
      }
      return code;
    };
    // The record behind `bookmark`, changed to `grp` by `c`.
    auto modify = [&](TvxServerTableCursor* c, int32_t grp) {
      ASSERT_EQ(c->SetToBookmark(mark.data(), size), 0) << PendingText();
      ASSERT_EQ(c->RecordGet(0, w.Data()), 0) << PendingText();
      w.Set(kGrp, grp);
      ASSERT_EQ(c->RecordModify(w.Data(), true), 0) << PendingText();
    };
    auto erase = [&](TvxServerTableCursor* c) {
      ASSERT_EQ(c->SetToBookmark(mark.data(), size), 0) << PendingText();
      ASSERT_EQ(c->RecordDelete(nullptr), 0) << PendingText();
    };
    ASSERT_EQ(tc.Forward ? reader->SetToBegin() : reader->SetToEnd(), 0);
    int32_t steps = 0, rounds = 0;
    bool ownOpen = false;
    std::set<int64_t> seen;
    for (;;) {
      if (steps % 37 == 5) {
        const int32_t next = peek(&mark);
        if (next != 0) break;
        const int64_t nextK = o.Get(kK);
        switch (rounds++ % 7) {
          case 0:  // another session changes the next record
            modify(writer, 7);
            ASSERT_EQ(peek(nullptr), 0);
            EXPECT_EQ(o.Get(kGrp), 7);
            break;
          case 1:  // and deletes it
            erase(writer);
            ASSERT_EQ(peek(nullptr), 0);
            EXPECT_NE(o.Get(kK), nextK);
            break;
          case 2:  // a change rolled back is never seen
            ASSERT_EQ(other.Context()->StartTransaction(false, false), 0);
            modify(writer, 8);
            ASSERT_EQ(other.Context()->Rollback(), 0);
            break;
          case 3:  // a change committed is
            ASSERT_EQ(other.Context()->StartTransaction(false, false), 0);
            modify(writer, 9);
            ASSERT_EQ(other.Context()->Commit(), 0) << PendingText();
            ASSERT_EQ(peek(nullptr), 0);
            EXPECT_EQ(o.Get(kGrp), 9);
            break;
          case 4:  // a deletion whose slot the next insert takes
            erase(writer);
            ASSERT_EQ(writer->RecordInsert(0, Row(writer, ++fresh, 3).Data()), 0) << PendingText();
            break;
          case 5:  // the reader's own transaction changes the next record
            ASSERT_EQ(database_->GetTransContext()->StartTransaction(false, false), 0);
            ownOpen = true;
            modify(own, 11);
            break;
          case 6:  // inserts that split the leaf and fill data blocks, rolled back
            ASSERT_EQ(other.Context()->StartTransaction(false, false), 0);
            for (int32_t i = 0; i < 400; ++i)
              ASSERT_EQ(writer->RecordInsert(0, Row(writer, static_cast<int32_t>(nextK), 4).Data()), 0)
                  << PendingText();
            ASSERT_EQ(other.Context()->Rollback(), 0);
            break;
        }
        const int32_t expected = peek(nullptr);
        const std::vector<uint8_t> want = o.Bytes;
        const int32_t got = step(reader, r);
        ASSERT_EQ(got, expected) << "step " << steps;
        if (got != 0) break;
        EXPECT_EQ(r.Bytes, want) << "step " << steps;
        if (ownOpen) {
          EXPECT_EQ(r.Get(kGrp), 11);
          ASSERT_EQ(database_->GetTransContext()->Commit(), 0) << PendingText();
          ownOpen = false;
        }
      } else if (step(reader, r) != 0) {
        break;
      }
      EXPECT_TRUE(seen.insert(r.Get(kK)).second) << "K " << r.Get(kK) << " seen twice";
      ++steps;
    }
    EXPECT_GE(rounds, 60);
    // Every original record still live was seen (new ones may have taken
    // slots behind the reader; the oracle judged those).
    for (int64_t k : Walk(oracle, -1, kK))
      if (k <= 3000) {
        EXPECT_TRUE(seen.count(k)) << "K " << k << " missed";
      }
  }
}

// A reader on one thread scans the K index, one record per call and in
// small batches with bookmarks, while another session on another thread
// commits and rolls back inserts: each call of the reader enters its
// session lock and the table's read bracket the short way, and a commit on
// the other thread still has to wait for the bracket. The reader sees keys
// in order, each once, every original key, whole records (Grp equals K in
// every record written), never a key of a rolled-back transaction, and
// every batch bookmark leads back to its record.
TEST_F(TableCursorTest, ScansSeeWholeCommitsOfAWriterOnAnotherThread) {
  TvxServerTableCursor* reader = Open(database_);
  TvxServerTableCursor* oracle = Open(database_);
  TClient other = Client("other");
  TvxServerTableCursor* writer = Open(other.Database);
  for (int32_t k = 2; k <= 4000; k += 2) ASSERT_EQ(writer->RecordInsert(0, Row(writer, k, k).Data()), 0) << PendingText();
  ASSERT_EQ(reader->SwitchToIndex("ByK", 0, false), 0);
  ASSERT_EQ(oracle->SwitchToIndex("ByK", 0, false), 0);
  int32_t markSize = 0;
  ASSERT_EQ(reader->sbcGetBookmarkSize(markSize), 0);
  const int32_t length = Fields(reader)->GetRecordLength();

  std::atomic<bool> done{false};
  std::set<int64_t> committed, rolledBack;  // written by the writer thread, read after it ends
  std::thread w([&] {
    std::mt19937 rng(11);
    for (int round = 0; round < 80; ++round) {
      const bool keep = round % 3 != 2;
      if (other.Context()->StartTransaction(false, false) != 0) break;
      std::vector<int32_t> keys;
      for (int i = 0; i < 25; ++i) {
        const int32_t k = static_cast<int32_t>(rng() % 2000) * 2 + 1;  // odd: never an original key
        if (committed.count(k) || rolledBack.count(k) || std::count(keys.begin(), keys.end(), k)) continue;
        if (writer->RecordInsert(0, Row(writer, k, k).Data()) == 0) keys.push_back(k);
      }
      if (keep ? other.Context()->Commit() != 0 : other.Context()->Rollback() != 0) break;
      (keep ? committed : rolledBack).insert(keys.begin(), keys.end());
    }
    done = true;
  });

  struct TRead {
    int64_t K, Grp;
    std::vector<uint8_t> Mark;  // from a batch; empty for a single read
  };
  std::vector<std::vector<TRead>> scans;
  TRow r(Fields(reader));
  TvxMemoryStream s;
  while (scans.size() < 3 || !done.load()) {
    std::vector<TRead> scan;
    ASSERT_EQ(reader->SetToBegin(), 0);
    for (int call = 0;; ++call) {
      if (call % 2 == 0) {
        const int32_t code = reader->RecordGetNext(0, r.Data());
        if (code == vxec::RecordAtEnd) break;
        ASSERT_EQ(code, 0) << PendingText();
        scan.push_back({r.Get(kK), r.Get(kGrp), {}});
        continue;
      }
      ASSERT_EQ(reader->RecordGetBatch(5, 1u << gboBookmarks, &s, -1, true), 0) << PendingText();
      const uint8_t* p = s.GetMemory();
      const int32_t last = static_cast<int32_t>(vxsr::GetU32(p)), count = static_cast<int32_t>(vxsr::GetU32(p + 4));
      ASSERT_TRUE(last == 0 || last == vxec::RecordAtEnd) << last;
      p += 8;
      for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(static_cast<int32_t>(vxsr::GetU32(p)), length + markSize);
        std::memcpy(r.Data(), p + 4, static_cast<size_t>(length));
        scan.push_back({r.Get(kK), r.Get(kGrp), std::vector<uint8_t>(p + 4 + length, p + 4 + length + markSize)});
        p += 4 + length + markSize;
      }
      if (last == vxec::RecordAtEnd) break;
    }
    scans.push_back(std::move(scan));
  }
  w.join();
  ASSERT_TRUE(done.load());
  EXPECT_FALSE(committed.empty());
  EXPECT_FALSE(rolledBack.empty());
  for (const std::vector<TRead>& scan : scans) {
    std::set<int64_t> originals;
    for (size_t i = 0; i < scan.size(); ++i) {
      const TRead& e = scan[i];
      ASSERT_EQ(e.Grp, e.K) << "a record read half written";
      if (i > 0) {
        ASSERT_LT(scan[i - 1].K, e.K) << "keys out of order or repeated";
      }
      if (e.K % 2 == 0) originals.insert(e.K);
      EXPECT_TRUE(e.K % 2 == 0 || committed.count(e.K)) << "K " << e.K << " of a rolled-back transaction";
      if (!e.Mark.empty() && i % 7 == 0) {
        ASSERT_EQ(oracle->SetToBookmark(e.Mark.data(), markSize), 0) << PendingText();
        TRow o(Fields(oracle));
        ASSERT_EQ(oracle->RecordGet(0, o.Data()), 0) << PendingText();
        EXPECT_EQ(o.Get(kK), e.K);
      }
    }
    EXPECT_EQ(originals.size(), 2000u);
  }
}

// A batch into a temporary table that fails midway (the disk of the
// temporary storage full while the table's blocks spill to it) answers the
// storage's code and leaves the rows of the batches before it, in order and
// nothing else; once the disk has room again, batches go in.
TEST_F(CrashTest, ATemporaryTableBatchThatFailsMidwayLeavesTheRowsBeforeIt) {
  TRun run;
  Start(run, 256);
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("Seq", "", vxtInt32, 0, 0, false);
  f->AddField("Pad", "", vxtNullString, 1000, 0, false);
  TvxServerTableCursor* t = TvxServerTableCursor::CreateTemporary(run.Database, 10000, d.get());
  ASSERT_NE(t, nullptr);
  const size_t length = static_cast<size_t>(t->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength());
  int32_t seq = 0;
  auto batch = [&](int32_t count) {
    std::vector<uint8_t> v(length * static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      uint8_t* r = v.data() + length * static_cast<size_t>(i);
      f->InitRecord(r);
      const int32_t s = seq++;
      f->SetRecordField(0, r, &s);
      f->SetRecordFieldAsVariant(r, 1, TvxVariant::AnsiString(std::string(900, static_cast<char>('a' + s % 26))));
    }
    return t->RecordInsertBatch(count, v.data());
  };
  auto rows = [&] {
    std::vector<int32_t> v;
    std::vector<uint8_t> r(length);
    EXPECT_EQ(t->SetToBegin(), 0);
    while (t->RecordGetNext(0, r.data()) == 0) {
      int32_t s = -1;
      bool isNull = true;
      f->GetRecordField(0, r.data(), &s, isNull);
      v.push_back(s);
    }
    return v;
  };
  ASSERT_EQ(batch(2000), 0) << PendingText();
  // About 40 MB of records beside a 16 MB cache: the batch's blocks spill.
  fs_.InjectError(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSetSize, 3, ENOSPC, true);
  const int32_t code = batch(40000);
  const std::string text = PendingText();
  fs_.ClearErrors();
  EXPECT_EQ(code, 11047);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  std::vector<int32_t> want(2000);
  for (int32_t i = 0; i < 2000; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(rows(), want) << "the rows before the failed batch, and only they";
  seq = 2000;
  ASSERT_EQ(batch(3000), 0) << PendingText();
  want.resize(5000);
  for (int32_t i = 2000; i < 5000; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(rows(), want);
  t->Free();
  Stop(run);
}

}  // namespace
