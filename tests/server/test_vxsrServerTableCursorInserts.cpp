// Tests of vxsrServerTableCursor's per-row inserts (with the referential-integrity check of
// vxseRefIntEngine) and of its range reads, against a model, on the fault-injecting file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "fault_engine_util.h"
#include "server_test_util.h"
#include "vxFaultFileSystem.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxseRefIntEngine.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerTransactions.h"
#include "vxseJournalEngine.h"
#include "vxsrTransactions.h"

using namespace vxtest;

namespace {

// Fields of the "Child" table, and its indices (0 is the reference index).
constexpr int kID = 0, kRef = 1, kK = 2, kPad = 3;
constexpr int kByID = 1, kByK = 2;

// "Parent" (ID) and "Child" (ID, Ref, K, Pad): unique IDs, K with
// duplicates, and Child.Ref a required reference to Parent.ID; `checkedK`
// adds a check on K (at most 1000).
std::unique_ptr<TvxDataDictionary> Dictionary(bool child, bool checkedK = false) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtInt32, 0, 0, true);
  if (child) {
    f.AddField("Ref", "", vxtInt32, 0, 0, false);
    TvxFieldDescriptor* k = f.AddField("K", "", vxtInt32, 0, 0, false);
    if (checkedK)
      static_cast<TvxMinMaxValidationDescriptor*>(
          k->AddValidations()->AddValidation(
              "KRange", TvxBaseFieldValidationDescriptor::TClass::Of<TvxMinMaxValidationDescriptor>()))
          ->SetMaximum(TvxByteArray{0xE8, 0x03, 0, 0});
    f.AddField("Pad", "", vxtNullString, 600, 0, false);
  }
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kID);
  if (!child) return d;
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(kK);
  TvxReferenceDescriptor* ref = vxAddRefIntegrityDescriptor(d.get())->AddReference(
      nullptr, TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>());
  static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName("Parent");
  ref->SetTargetIndex("ByID");
  static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(kRef);
  ref->AddAction(TvxBaseActionDescriptor::TClass::Of<TvxTargetRequiredActionDescriptor>());
  return d;
}

struct TChild {
  int32_t Ref = 0, K = 0;
  bool operator==(const TChild&) const = default;
  friend void PrintTo(const TChild& c, std::ostream* os) { *os << "(Ref " << c.Ref << ", K " << c.K << ")"; }
};
using TRowsModel = std::map<int32_t, TChild>;  // ID -> the row
using TRows = std::vector<std::pair<int32_t, TChild>>;

class InsertModelTest : public FaultEngineFixture {
 protected:
  std::vector<uint8_t> Record(int32_t id, int32_t ref, int32_t k) {
    std::vector<uint8_t> r(static_cast<size_t>(fields_->GetRecordLength()));
    fields_->InitRecord(r.data());
    fields_->SetRecordField(kID, r.data(), &id);
    fields_->SetRecordField(kRef, r.data(), &ref);
    fields_->SetRecordField(kK, r.data(), &k);
    fields_->SetRecordFieldAsVariant(r.data(), kPad, TvxVariant::AnsiString(std::string(500, 'a' + id % 26)));
    return r;
  }
  int32_t Field(const std::vector<uint8_t>& r, int field) const {
    int32_t v = 0;
    bool isNull = true;
    fields_->GetRecordField(field, r.data(), &v, isNull);
    return isNull ? -1 : v;
  }
  // Every row in the order of `index` (-1: record order) as (ID, row) pairs.
  TRows Walk(int index) {
    TRows rows;
    EXPECT_EQ(c_->SwitchToIndex("", index, false), 0);
    EXPECT_EQ(c_->SetToBegin(), 0);
    std::vector<uint8_t> r(static_cast<size_t>(fields_->GetRecordLength()));
    while (c_->RecordGetNext(0, r.data()) == 0) rows.push_back({Field(r, kID), {Field(r, kRef), Field(r, kK)}});
    return rows;
  }
  // The table against the model: by record order and by each index (in
  // that index's order), the record count, every tree's structure and the
  // buffer manager's invariants.
  void ExpectTableIs(const TRowsModel& model, TvxBaseTransaction* t, const std::string& where) {
    SCOPED_TRACE(where);
    TRows records = Walk(-1);
    EXPECT_EQ(TRowsModel(records.begin(), records.end()), model);
    EXPECT_EQ(records.size(), model.size()) << "no row twice";
    EXPECT_EQ(Walk(kByID), TRows(model.begin(), model.end()));
    TRows byK = Walk(kByK);
    EXPECT_EQ(TRowsModel(byK.begin(), byK.end()), model);
    EXPECT_TRUE(std::is_sorted(byK.begin(), byK.end(), [](const auto& a, const auto& b) { return a.second.K < b.second.K; }));
    uint32_t count = 0;
    EXPECT_EQ(c_->GetRecordCountEx(0, count), 0);
    EXPECT_EQ(count, model.size());
    TvxBaseIndicesEngine* indices = c_->GetTable()->GetIndicesEngine();
    for (int32_t n = 0; n < indices->IndexCount(); ++n)
      EXPECT_EQ(vxCheckBstarTree(static_cast<TvxStaticKeyBstarTreeIndexEngine*>(indices->Index(n)), t), "")
          << "index " << n;
    run_.Engine->GetBufferManager()->bmCheckInvariants();
  }
  // A range [lo, hi] over ByID or ByK (each bound inclusive or not), read
  // in either direction, against the model: the IDs in range, in the
  // index's order (equal K values in any order among themselves).
  void ExpectRange(const TRowsModel& model, int index, int32_t lo, bool loIn, int32_t hi, bool hiIn, bool forward) {
    const int field = index == kByID ? kID : kK;
    std::vector<uint8_t> a = Record(0, 0, 0), b = Record(0, 0, 0);
    fields_->SetRecordField(field, a.data(), &lo);
    fields_->SetRecordField(field, b.data(), &hi);
    ASSERT_EQ(c_->SwitchToIndex("", index, false), 0);
    ASSERT_EQ(c_->SetRange(1, 0, true, a.data(), loIn, 1, 0, true, b.data(), hiIn), 0);
    std::vector<std::pair<int32_t, int32_t>> got, want;  // (value of the index's field, ID)
    std::vector<uint8_t> r(a.size());
    if (forward) {
      ASSERT_EQ(c_->SetToBegin(), 0);
      while (c_->RecordGetNext(0, r.data()) == 0) got.push_back({Field(r, field), Field(r, kID)});
    } else {
      ASSERT_EQ(c_->SetToEnd(), 0);
      while (c_->RecordGetPrior(0, r.data()) == 0) got.insert(got.begin(), {Field(r, field), Field(r, kID)});
    }
    for (const auto& [id, row] : model) {
      const int32_t v = index == kByID ? id : row.K;
      if ((v > lo || (loIn && v == lo)) && (v < hi || (hiIn && v == hi))) want.push_back({v, id});
    }
    const std::string what = "index " + std::to_string(index) + ", range " + std::to_string(lo) + (loIn ? "]" : ")") +
                             " .. " + std::to_string(hi) + (hiIn ? "]" : ")") + (forward ? " forward" : " backward");
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.first < y.first; }))
        << what;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << what;
    ASSERT_EQ(c_->ResetRange(), 0);
  }

  // Opens "Parent", inserts `parents` (the values of its leading fields),
  // then opens "Child" as the cursor under test.
  void OpenTables(const std::vector<std::vector<int32_t>>& parents) {
    ASSERT_EQ(run_.Database->OpenTable(parent_, "Parent", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                       vxtest::kFarTimeout, false),
              0);
    TvxFieldsDescriptor* pf = parent_->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> p(static_cast<size_t>(pf->GetRecordLength()));
    for (const std::vector<int32_t>& values : parents) {
      pf->InitRecord(p.data());
      for (size_t i = 0; i < values.size(); ++i) pf->SetRecordField(static_cast<int>(i), p.data(), &values[i]);
      ASSERT_EQ(parent_->RecordInsert(0, p.data()), 0) << PendingText();
    }
    ASSERT_EQ(run_.Database->OpenTable(run_.Cursor, "Child", "", TvxServerOpenMode::ReadWrite,
                                       TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
              0);
    c_ = static_cast<TvxServerTableCursor*>(run_.Cursor);
    fields_ = c_->GetTableDescriptor()->GetFieldsDescriptor();
  }

  // Creates "Parent" and "Child" afresh in the started engine (the child's
  // K checked against its bounds when `checkedK`).
  void CreateTables(bool checkedK = false) {
    run_.Database->DeleteTable("Child", "");
    run_.Database->DeleteTable("Parent", "");
    for (bool child : {false, true}) {
      auto d = Dictionary(child, checkedK);
      ASSERT_EQ(run_.Database->CreateTable(false, child ? "Child" : "Parent", "", d.get(), 0, false), 0)
          << PendingText();
    }
  }

  // Starts the engine, creates "Parent" and "Child" and opens them, with
  // parents of even IDs below 60 (an odd reference has no parent).
  void StartWithTables() {
    Start(run_);
    if (HasFatalFailure()) return;
    CreateTables();
    if (HasFatalFailure()) return;
    std::vector<std::vector<int32_t>> parents;
    for (int32_t id = 0; id < 60; id += 2) parents.push_back({id});
    OpenTables(parents);
  }

  // Stops the machine (a power loss or a process kill) and starts `after`
  // over the same files, its "Child" the cursor under test.
  void Restart(bool powerLoss, TRun& after) {
    if (parent_) parent_->Free();
    parent_ = nullptr;
    StopAndCut(run_, powerLoss);
    Start(after);
    if (HasFatalFailure()) return;
    ASSERT_EQ(after.Database->OpenTable(after.Cursor, "Child", "", TvxServerOpenMode::ReadWrite,
                                        TvxServerShareMode::Shared, vxtest::kFarTimeout, false),
              0)
        << PendingText();
    c_ = static_cast<TvxServerTableCursor*>(after.Cursor);
    fields_ = c_->GetTableDescriptor()->GetFieldsDescriptor();
  }

  TRun run_;
  TvxAbstractCursor* parent_ = nullptr;
  TvxServerTableCursor* c_ = nullptr;
  TvxFieldsDescriptor* fields_ = nullptr;
};

// Inserts through the table cursor where refused rows are mixed with good
// ones: a duplicate ID (9729) and a reference to a parent that does not
// exist (9733, refused after the record and its keys were written). Rows go
// in alone and in fail-safe user transactions that commit or roll back. After every step the table holds exactly the rows
// the model holds, by record order and by every index, every tree keeps its
// structure and the buffer manager its invariants, and ranges read what
// the model says; after a power loss the committed rows are there.
TEST_F(InsertModelTest, RefusedRowsMixedWithGoodOnesLeaveExactlyTheGoodOnes) {
  StartWithTables();
  if (HasFatalFailure()) return;
  auto* tx = static_cast<TvxServerTransContext*>(run_.Database->GetTransContext());

  std::mt19937 rng(40);
  TRowsModel committed, current;
  int32_t nextId = 0;
  bool inTransaction = false;
  std::map<std::string, int> seen;
  for (int step = 0; step < 1000; ++step) {
    const std::string where = "step " + std::to_string(step);
    if (!inTransaction && rng() % 3 == 0) {
      ASSERT_EQ(tx->StartTransaction(true, false), 0) << where;
      inTransaction = true;
    } else if (inTransaction && rng() % 10 == 0) {
      if (rng() % 3 == 0) {
        ASSERT_EQ(tx->Rollback(), 0) << where;
        current = committed;
      } else {
        ASSERT_EQ(tx->Commit(), 0) << where << ": " << PendingText();
        committed = current;
      }
      inTransaction = false;
    }
    const int kind = static_cast<int>(rng() % 9);
    int32_t id = nextId + static_cast<int32_t>(rng() % 3);  // mostly ascending, sometimes a gap filled later
    if (kind == 7 && !current.empty()) {
      auto it = current.begin();
      std::advance(it, static_cast<long>(rng() % current.size()));
      id = it->first;  // a duplicate
    } else {
      while (current.count(id)) ++id;
    }
    const int32_t ref = 2 * static_cast<int32_t>(rng() % 30) + (kind == 8 ? 1 : 0);  // odd: an orphan
    const int32_t k = static_cast<int32_t>(rng() % 50);
    std::vector<uint8_t> r = Record(id, ref, k);
    const int32_t code = c_->RecordInsert(0, r.data());
    if (kind == 7 && current.count(id)) {
      EXPECT_EQ(code, vxec::KeyViolation) << where;
      ++seen["duplicate"];
    } else if (kind == 8) {
      EXPECT_EQ(code, vxec::MasterRecordMissing) << where;
      EXPECT_NE(PendingText().find("Referential Integrity Violation"), std::string::npos) << where;
      ++seen["orphan"];
    } else if (code == 0) {
      current[id] = {ref, k};
      if (!inTransaction) committed = current;
      nextId = std::max(nextId, id + 1);
    } else {
      FAIL() << where << ": " << code << " " << PendingText();
    }
    if (HasFatalFailure()) return;
    ExpectTableIs(current, inTransaction ? tx->GetTransaction() : nullptr, where);
    for (int index : {kByID, kByK}) {
      const int32_t lo = static_cast<int32_t>(rng() % (index == kByID ? nextId + 2 : 52)) - 1;
      const int32_t hi = lo + static_cast<int32_t>(rng() % (index == kByID ? 12 : 6));
      const bool loIn = rng() % 2, hiIn = rng() % 2, forward = rng() % 2;
      ExpectRange(current, index, lo, loIn, hi, hiIn, forward);
    }
    if (HasFailure()) return;
  }
  if (inTransaction) {
    ASSERT_EQ(tx->Commit(), 0) << PendingText();
  }
  committed = current;
  EXPECT_GT(seen["duplicate"], 10);
  EXPECT_GT(seen["orphan"], 10);
  TRun after;
  Restart(true, after);
  if (HasFatalFailure()) return;
  TRowsModel found;
  for (const auto& [id, row] : Walk(-1)) found[id] = row;
  EXPECT_EQ(found, committed);
  Stop(after);
}

// One refused row in a fail-safe transaction of 40 rows (each row filling
// most of a data block's slot, so the rows span several data blocks and
// leaves), refused for each reason - a duplicate ID (9729, after its record
// was written), a K over its check (9731, before anything is written), a
// reference without a parent (9733, after the record and its keys were
// written) - as the transaction's first row, one in the middle or its last:
// right after it the table holds exactly the rows before it, by record
// order and every index, with its record count, every tree's structure
// and the cache's invariants; the rows after it go in as usual, and after
// the commit and a power loss exactly the committed rows are there.
TEST_F(InsertModelTest, ARefusedRowAtTheStartMiddleOrEndOfATransactionLeavesTheRowsBeforeIt) {
  struct TCase {
    const char* Reason;
    int32_t Code;
  };
  const TCase reasons[] = {
      {"duplicate", vxec::KeyViolation}, {"check", vxec::MaximumCheckFailed}, {"orphan", vxec::MasterRecordMissing}};
  constexpr int kRows = 40;
  for (const TCase& reason : reasons) {
    for (const int position : {0, kRows / 2, kRows - 1}) {
      const std::string where = std::string(reason.Reason) + " at row " + std::to_string(position);
      SCOPED_TRACE(where);
      fs_.ClearErrors();
      Start(run_);
      if (HasFatalFailure()) return;
      CreateTables(true);
      if (HasFatalFailure()) return;
      std::vector<std::vector<int32_t>> parents;
      for (int32_t id = 0; id < 60; id += 2) parents.push_back({id});
      OpenTables(parents);
      if (HasFatalFailure()) return;
      auto* tx = static_cast<TvxServerTransContext*>(run_.Database->GetTransContext());
      // Rows committed before the transaction, so that a duplicate of the
      // first row has something to meet.
      TRowsModel model;
      for (int32_t id = 1000; id < 1005; ++id) {
        std::vector<uint8_t> r = Record(id, 2, id % 7);
        ASSERT_EQ(c_->RecordInsert(0, r.data()), 0) << PendingText();
        model[id] = {2, id % 7};
      }
      ASSERT_EQ(tx->StartTransaction(true, false), 0);
      for (int32_t row = 0; row < kRows; ++row) {
        // IDs descend and ascend in turn, so rows land at both ends of the index.
        const int32_t id = row % 2 ? 500 + row : 500 - row;
        int32_t rowId = id, ref = 2 * (row % 30), k = row % 13;
        if (row == position) {
          if (reason.Code == vxec::KeyViolation) rowId = row == 0 ? 1002 : 500;  // the one of row 0, or committed
          if (reason.Code == vxec::MaximumCheckFailed) k = 1001;
          if (reason.Code == vxec::MasterRecordMissing) ref = 7;
        }
        std::vector<uint8_t> r = Record(rowId, ref, k);
        const int32_t code = c_->RecordInsert(0, r.data());
        if (row == position) {
          ASSERT_EQ(code, reason.Code) << PendingText();
          ExpectTableIs(model, tx->GetTransaction(), "after the refused row");
          if (HasFatalFailure()) return;
        } else {
          ASSERT_EQ(code, 0) << "row " << row << ": " << PendingText();
          model[rowId] = {ref, k};
        }
      }
      ExpectTableIs(model, tx->GetTransaction(), "before the commit");
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
      ExpectTableIs(model, nullptr, "after the commit");
      TRun after;
      Restart(true, after);
      if (HasFatalFailure()) return;
      TRows records = Walk(-1);
      EXPECT_EQ(TRowsModel(records.begin(), records.end()), model) << "after a power loss";
      EXPECT_EQ(records.size(), model.size());
      EXPECT_EQ(Walk(kByID), TRows(model.begin(), model.end()));
      TRows byK = Walk(kByK);
      EXPECT_EQ(TRowsModel(byK.begin(), byK.end()), model);
      Stop(after);
      if (HasFailure()) return;
    }
  }
}

// The rows of a fail-safe transaction go to the block and the leaves its
// last row used, which the transaction keeps pinned between the rows; in
// between, a clone of the cursor inserts into the same blocks, and the
// newest row (in the kept data block and leaves) is deleted or changed,
// so that the next rows meet the blocks after another write of the same
// transaction, after a refused row's rollback and after a commit. After
// every step the table reads as the model says, by record order and by
// every index, and the buffer manager keeps its invariants; after a power
// loss the committed rows are there.
TEST_F(InsertModelTest, RowsBetweenOtherWritesOfTheSameBlocksLandAsTheModelSays) {
  StartWithTables();
  if (HasFatalFailure()) return;
  auto* tx = static_cast<TvxServerTransContext*>(run_.Database->GetTransContext());
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(c_->CursorClone(TvxServerOpenMode::ReadWrite, clone), 0) << PendingText();
  std::mt19937 rng(17);
  TRowsModel committed, current;
  int32_t nextId = 0;
  std::map<std::string, int> seen;
  ASSERT_EQ(tx->StartTransaction(true, false), 0);
  for (int step = 0; step < 600; ++step) {
    const std::string where = "step " + std::to_string(step);
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0 && !current.empty()) {
      // The newest row: deleted, or its K changed, through the cursor under test.
      std::vector<uint8_t> r = Record(0, 0, 0);
      ASSERT_EQ(c_->SwitchToIndex("", kByID, false), 0);
      ASSERT_EQ(c_->SetToEnd(), 0);
      ASSERT_EQ(c_->RecordGetPrior(0, r.data()), 0) << where;
      const int32_t id = Field(r, kID);
      if (rng() % 2) {
        ASSERT_EQ(c_->RecordDelete(r.data()), 0) << where << ": " << PendingText();
        current.erase(id);
        ++seen["delete"];
      } else {
        const int32_t k = static_cast<int32_t>(rng() % 50);
        fields_->SetRecordField(kK, r.data(), &k);
        ASSERT_EQ(c_->RecordModify(r.data(), true), 0) << where << ": " << PendingText();
        current[id].K = k;
        ++seen["modify"];
      }
    } else if (kind == 1) {
      ASSERT_EQ(tx->Commit(), 0) << where << ": " << PendingText();
      committed = current;
      ASSERT_EQ(tx->StartTransaction(true, false), 0) << where;
    } else {
      const bool orphan = kind == 2, duplicate = kind == 3 && !current.empty();
      int32_t id = nextId++;
      if (duplicate) id = current.rbegin()->first;
      const int32_t ref = 2 * static_cast<int32_t>(rng() % 30) + (orphan ? 1 : 0);
      const int32_t k = static_cast<int32_t>(rng() % 50);
      std::vector<uint8_t> r = Record(id, ref, k);
      TvxAbstractCursor* by = rng() % 4 == 0 ? clone : c_;
      const int32_t code = by->RecordInsert(0, r.data());
      if (duplicate) {
        EXPECT_EQ(code, vxec::KeyViolation) << where;
      } else if (orphan) {
        EXPECT_EQ(code, vxec::MasterRecordMissing) << where;
      } else {
        ASSERT_EQ(code, 0) << where << ": " << PendingText();
        current[id] = {ref, k};
        ++seen[by == clone ? "clone" : "insert"];
      }
    }
    ExpectTableIs(current, tx->GetTransaction(), where);
    if (HasFailure()) return;
  }
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  committed = current;
  for (const char* what : {"delete", "modify", "clone", "insert"}) EXPECT_GT(seen[what], 10) << what;
  clone->Free();
  TRun after;
  Restart(true, after);
  if (HasFatalFailure()) return;
  TRowsModel found;
  for (const auto& [id, row] : Walk(-1)) found[id] = row;
  EXPECT_EQ(found, committed);
  EXPECT_EQ(Walk(kByID), TRows(committed.begin(), committed.end()));
  Stop(after);
}

// A reference over the first field of a longer target index (A, B) with
// equal A values: a child finds its parent by A alone, whatever B holds and
// wherever the equal keys stand; a missing A (below, between and above the
// parents' values) is refused with 9733 and leaves nothing behind.
TEST_F(InsertModelTest, AReferenceOverTheFirstFieldOfALongerIndexFindsItsParentsByThatField) {
  Start(run_);
  if (HasFatalFailure()) return;
  auto parent = std::make_unique<TvxDataDictionary>();
  parent->GetFieldsDescriptor()->AddField("A", "", vxtInt32, 0, 0, true);
  parent->GetFieldsDescriptor()->AddField("B", "", vxtInt32, 0, 0, true);
  auto* key = static_cast<TvxCompKeyDescriptor*>(
      parent->GetIndicesDescriptor()->AddIndex("ByAB", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor());
  key->AddKeyField(0);
  key->AddKeyField(1);
  ASSERT_EQ(run_.Database->CreateTable(false, "Parent", "", parent.get(), 0, false), 0) << PendingText();
  auto child = Dictionary(true);
  vxAddRefIntegrityDescriptor(child.get())->GetReference(0)->SetTargetIndex("ByAB");
  ASSERT_EQ(run_.Database->CreateTable(false, "Child", "", child.get(), 0, false), 0) << PendingText();
  OpenTables({{10, 5}, {10, 1}, {20, 7}, {30, 2}, {30, 9}});
  if (HasFatalFailure()) return;
  TRowsModel model;
  const struct {
    int32_t Ref, Code;
  } cases[] = {{10, 0}, {5, 9733}, {20, 0}, {15, 9733}, {30, 0}, {31, 9733}, {10, 0}, {0, 9733}};
  int32_t id = 0;
  for (const auto& k : cases) {
    std::vector<uint8_t> r = Record(id, k.Ref, 0);
    EXPECT_EQ(c_->RecordInsert(0, r.data()), k.Code) << "reference " << k.Ref;
    if (k.Code == 0) model[id] = {k.Ref, 0};
    ++id;
  }
  ExpectTableIs(model, nullptr, "after the inserts");
  parent_->Free();
  Stop(run_);
}

// Fail-safe transactions of inserts with refused rows among them (a
// duplicate ID, an orphan) on each journal class, stopped at every write
// and sync of the run by a power loss or a process kill: after the
// recovery the table holds the rows of every acknowledged commit and of no
// other, by record order and by every index (a commit that failed after
// its journal was complete may be replayed: in doubt, not lost).
TEST_F(InsertModelTest, RefusedRowsAndCrashesAtEveryWriteAndSyncOfEitherJournalClass) {
  const TvxJournalEngineClass* before = vxDefaultJournalEngineClass;
  struct TRestore {
    const TvxJournalEngineClass* Class;
    ~TRestore() { vxDefaultJournalEngineClass = Class; }
  } restore{before};
  for (const TvxJournalEngineClass* journal : {&vx1xRollbackJournalEngineClass(), &vx1xCommitJournalEngineClass()}) {
    vxDefaultJournalEngineClass = journal;
    int crashed = 0;
    for (int point = 1; point <= 60; ++point) {
      const std::string where = std::string(journal == before ? "default" : "other") + " journal, point " +
                                std::to_string(point);
      SCOPED_TRACE(where);
      fs_.ClearErrors();
      Start(run_);
      if (HasFatalFailure()) return;
      CreateTables();
      if (HasFatalFailure()) return;
      OpenTables({{0}, {2}, {4}});
      if (HasFatalFailure()) return;
      TvxAbstractTransContext* tx = run_.Database->GetTransContext();
      TRowsModel acknowledged, pending;
      std::optional<TRowsModel> inDoubt;
      fs_.CrashAt(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync, point);
      int32_t id = 0;
      for (int round = 0; round < 6 && !fs_.Crashed(); ++round) {
        if (tx->StartTransaction(true, false) != 0) break;
        pending = acknowledged;
        bool failed = false;
        for (int row = 0; row < 8 && !failed; ++row) {
          // Every third row is refused: a duplicate ID, then an orphan.
          const bool refused = row % 3 == 2;
          const int32_t rowId = refused && row % 2 == 0 && !pending.empty() ? pending.begin()->first : id;
          const int32_t ref = refused && row % 2 == 1 ? 3 : 2 * (row % 3);
          std::vector<uint8_t> r = Record(rowId, ref, row);
          const int32_t code = c_->RecordInsert(0, r.data());
          if (refused && !fs_.Crashed()) {
            EXPECT_TRUE(code == vxec::KeyViolation || code == vxec::MasterRecordMissing) << code;
          } else if (code == 0) {
            pending[rowId] = {ref, row};
            ++id;
          } else {
            failed = true;
          }
        }
        if (!EndCrashRound(tx, failed, pending, acknowledged, inDoubt)) break;
      }
      crashed += fs_.Crashed();
      TRun after;
      Restart(point % 2 == 0, after);
      if (HasFatalFailure()) return;
      TRows records = Walk(-1);
      const TRowsModel found(records.begin(), records.end());
      if (!(inDoubt && found == *inDoubt)) {
        EXPECT_EQ(found, acknowledged);
      }
      EXPECT_EQ(Walk(kByID), TRows(found.begin(), found.end()));
      TRows byK = Walk(kByK);
      EXPECT_EQ(TRowsModel(byK.begin(), byK.end()), found);
      Stop(after);
      if (HasFailure()) return;
    }
    EXPECT_GT(crashed, 20) << "most runs reached their stop point";
  }
}


// Rows inserted outside user transactions (each commits on its own) while
// the disk is full at the n-th write or size change, or from it on, for a
// range of n: the row whose commit fails answers 9218 and is absent; rows
// committed before stay. After every step the cache keeps its invariants
// (no block of a file that waits for recovery stays published for hits,
// H1), and the table either reads as the model says or - when the failed
// commit's undo could not reach the disk either - refuses every read and
// insert with 9218 until the folder is opened again, after which it holds
// exactly the committed rows and takes new ones.
class FullDiskInsertTest : public InsertModelTest {
 protected:
  void Run(bool journalled) {
    forceFailSafe_ = journalled;
    StartWithTables();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Insert(), 0) << PendingText();
    ASSERT_FALSE(Check("warm-up"));
    int refused = 0, waited = 0;
    bool ended = false;
    for (bool sticky : {false, true})
      for (int n = 1; n <= 12 && !ended; ++n) {
        const std::string where = std::string(sticky ? "full from" : "full at") + " write " + std::to_string(n);
        fs_.InjectError(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSetSize, n, ENOSPC, sticky);
        const int32_t code = Insert(), failedId = nextId_ - 1;
        fs_.ClearErrors();
        if (code != 0) {
          EXPECT_EQ(code, vxec::WriteFailure) << where << ": " << PendingText();
          ++refused;
        }
        bool waits = Check(where + ", then");
        for (int i = 0; i < 3 && !waits; ++i) {
          EXPECT_EQ(Insert(), 0) << where << ": " << PendingText();
          waits = Check(where + ", more");
        }
        if (waits) {
          ++waited;
          EXPECT_EQ(Insert(), vxec::WriteFailure) << where << ", refused";
          // Without a journal the files may keep part of the failed commit
          // (only journalled commits are atomic against crashes): the run
          // ends here.
          ended = !journalled;
          if (ended) continue;
          // The journal left for recovery may redo the failed commit (a
          // complete redo journal): its row is in doubt, nothing else.
          // With a journal a power loss keeps every commit as well.
          TRun after;
          Restart(n % 2 == 0, after);
          run_ = std::move(after);
          if (HasFatalFailure()) return;
          if (code != 0) {
            TRowsModel with = committed_;
            with[failedId] = {2 * (failedId % 30), failedId % 7};
            TRows rows = Walk(-1);
            if (TRowsModel(rows.begin(), rows.end()) == with) committed_ = with;
          }
          EXPECT_FALSE(Check(where + ", reopened"));
          EXPECT_EQ(Insert(), 0) << where << ", after: " << PendingText();
          EXPECT_FALSE(Check(where + ", after"));
        }
        if (HasFailure()) return;
      }
    EXPECT_GT(refused, 0);
    EXPECT_GT(waited, 0) << "no failed commit left its files waiting for recovery";
    if (parent_) parent_->Free();
    parent_ = nullptr;
    Stop(run_);
  }

  // Inserts the next row; the model takes it when it is committed.
  int32_t Insert() {
    const int32_t id = nextId_++;
    std::vector<uint8_t> r = Record(id, 2 * (id % 30), id % 7);
    const int32_t code = c_->RecordInsert(0, r.data());
    if (code == 0) committed_[id] = {2 * (id % 30), id % 7};
    return code;
  }
  // The table as the model says, or refusing every read (9218); the cache
  // sound either way. True when it refuses.
  bool Check(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_NO_THROW(run_.Engine->GetBufferManager()->bmCheckInvariants());
    uint32_t count = 0;
    const int32_t code = c_->GetRecordCountEx(0, count);
    if (code == vxec::WriteFailure) {
      EXPECT_NO_THROW(run_.Engine->GetBufferManager()->bmCheckInvariants());
      return true;
    }
    EXPECT_EQ(code, 0) << PendingText();
    ExpectTableIs(committed_, nullptr, where);
    return false;
  }

  TRowsModel committed_;
  int32_t nextId_ = 0;
};

TEST_F(FullDiskInsertTest, JournalledAutocommits) { Run(true); }
TEST_F(FullDiskInsertTest, AutocommitsWithoutJournal) { Run(false); }

}  // namespace
