// Referential integrity between real tables: a parent, its children and
// their children, with the references stored twice (target required in the
// child, delete and modify actions in the parent). Orphan inserts, blocked,
// cascaded, cleared and defaulted deletes and modifies, nested violation
// texts, a delete under a lock conflict, nested transactions rolling back
// cascades, reopening, the depth limit of cascades and the descriptor errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "server_test_util.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxseRefIntEngine.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"

using namespace vxtest;

namespace {

constexpr int kID = 0, kRef = 1, kName = 2;

using TActionClass = const TvxBaseActionDescriptor::TClass*;
template <class T>
TActionClass Action() {
  return TvxBaseActionDescriptor::TClass::Of<T>();
}

// A reference of `d` to `target` over `index`, from field `field`, with actions.
TvxReferenceDescriptor* AddRef(TvxDataDictionary* d, const std::string& target, const std::string& index, int field,
                               std::initializer_list<TActionClass> actions, bool skipNull = true) {
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d);
  TvxReferenceDescriptor* ref =
      ri->AddReference(nullptr, TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>());
  static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(target);
  ref->SetTargetIndex(index);
  auto* src = static_cast<TvxFieldSourceDescriptor*>(ref->AddSource());
  src->SetFieldNumber(field);
  src->SetSkipOnNull(skipNull);
  for (TActionClass a : actions) ref->AddAction(a);
  return ref;
}

// ID (unique index "ByID"), Ref (index "ByRef", may be null, default 1), Name.
std::unique_ptr<TvxDataDictionary> Table() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtInt32, 0, 0, true);
  f.AddField("Ref", "", vxtInt32, 0, 0, false);
  f.AddField("Name", "", vxtNullString, 20, 0, false);
  auto* def = static_cast<TvxConstDefaultValueDescriptor*>(
      f.GetField(kRef)->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>()));
  def->SetApplyAt(vxApplyAtServer);
  def->cdvSetAsVariant(TvxVariant(int32_t{1}));
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kID);
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByRef", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(kRef);
  return d;
}

struct TRow {
  explicit TRow(TvxAbstractCursor* c)
      : F(c->GetTableDescriptor()->GetFieldsDescriptor()), Bytes(static_cast<size_t>(F->GetRecordLength())) {
    F->InitRecord(Bytes.data());
  }
  TRow& Set(int field, int32_t v) {
    F->SetRecordFieldAsVariant(Bytes.data(), field, TvxVariant(v));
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
  void* Data() { return Bytes.data(); }
  TvxFieldsDescriptor* F;
  std::vector<uint8_t> Bytes;
};

class RefIntegrityTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Folder();
  }
  void TearDown() override {
    for (TvxAbstractCursor* c : cursors_) c->Free();
    cursors_.clear();
    ServerFixture::TearDown();
  }
  void Create(const std::string& name, TvxDataDictionary* d) {
    ASSERT_EQ(database_->CreateTable(false, name, "", d, 0, false), 0) << PendingText();
  }
  // Parent <- Child <- Grand <- Great, each child requiring its parent, each
  // parent with `onDelete` / `onModify` towards its children; the last
  // level's parent (Grand) has `lastDelete` instead.
  // Table names carry `prefix`.
  void CreateChain(std::initializer_list<TActionClass> onDelete, std::initializer_list<TActionClass> lastDelete,
                   int levels = 3, const std::string& prefix = "") {
    const char* names[] = {"Parent", "Child", "Grand", "Great"};
    for (int i = 0; i <= levels; ++i) {
      auto d = Table();
      if (i > 0) AddRef(d.get(), prefix + names[i - 1], "ByID", kRef, {Action<TvxTargetRequiredActionDescriptor>()});
      if (i < levels) AddRef(d.get(), prefix + names[i + 1], "ByRef", kID, i + 1 == levels ? lastDelete : onDelete);
      Create(prefix + names[i], d.get());
    }
  }
  // The folder's database opened by a second session ("b").
  void OpenInOtherSession(TvxServerDatabase*& other) {
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "b", "", "test", vxtest::kFarTimeout), 0);
    TvxAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        static_cast<TvxServerSession*>(s)->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                                        TvxServerShareMode::Shared, vxtest::kFarTimeout),
        0);
    other = static_cast<TvxServerDatabase*>(db);
  }
  TvxAbstractCursor* Open(const std::string& name, TvxServerDatabase* db = nullptr, uint32_t timeout = vxtest::kFarTimeout) {
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ((db ? db : database_)
                  ->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, timeout, false),
              0)
        << PendingText();
    if (c) cursors_.push_back(c);
    return c;
  }
  int32_t Insert(TvxAbstractCursor* c, int32_t id, int32_t ref) {
    TRow r(c);
    r.Set(kID, id);
    if (ref < 0)
      r.Null(kRef);
    else
      r.Set(kRef, ref);
    return c->RecordInsert(0, r.Data());
  }
  // id -> ref of every record (-1 for null).
  std::map<int64_t, int64_t> Rows(TvxAbstractCursor* c) {
    std::map<int64_t, int64_t> m;
    EXPECT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    EXPECT_EQ(c->SetToBegin(), 0);
    TRow r(c);
    while (c->RecordGetNext(0, r.Data()) == 0) m[r.Get(kID)] = r.Get(kRef);
    return m;
  }
  // Positions `c` on record `id`.
  void Seek(TvxAbstractCursor* c, int32_t id) {
    ASSERT_EQ(c->SwitchToIndex("ByID", -1, false), 0);
    TRow k(c);
    k.Set(kID, id);
    ASSERT_EQ(c->SetToKey(0, 1, 0, true, k.Data()), 0);  // the crack before the key
    ASSERT_EQ(c->RecordGetNext(0, k.Data()), 0);
    ASSERT_EQ(k.Get(kID), id);
  }
  int32_t Delete(TvxAbstractCursor* c, int32_t id) {
    Seek(c, id);
    return c->RecordDelete(nullptr);
  }
  int32_t ChangeID(TvxAbstractCursor* c, int32_t id, int32_t newID, int32_t name = 0) {
    Seek(c, id);
    TRow r(c);
    EXPECT_EQ(c->RecordGet(0, r.Data()), 0);
    r.Set(kID, newID);
    if (name) r.F->SetRecordFieldAsVariant(r.Data(), kName, TvxVariant::AnsiString(std::to_string(name)));
    return c->RecordModify(r.Data(), true);
  }
  std::string Message(int32_t code) { return EvxServerException::CreateCode(code).what(); }

  std::vector<TvxAbstractCursor*> cursors_;
};

TEST_F(RefIntegrityTest, OrphanInsertIsRefusedWithTheViolationTextAndRolledBack) {
  CreateChain({Action<TvxBlockDeleteActionDescriptor>()}, {Action<TvxBlockDeleteActionDescriptor>()}, 1);
  TvxAbstractCursor* parent = Open("Parent");
  TvxAbstractCursor* child = Open("Child");
  ASSERT_EQ(Insert(parent, 1, -1), 0);
  EXPECT_EQ(Insert(child, 10, 5), 9733);
  EXPECT_EQ(Message(9733), "OrvaneDB: Referential Integrity Violation. Child(Ref) -> Parent(ID): "
                           "Master record missing. [$2605/9733]");
  EXPECT_TRUE(Rows(child).empty()) << "the implicit level of the insert is rolled back";
  EXPECT_EQ(Insert(child, 10, 1), 0);
  EXPECT_EQ(Insert(child, 11, -1), 0) << "a null reference takes the field's default";
  EXPECT_EQ(Rows(child), (std::map<int64_t, int64_t>{{10, 1}, {11, 1}}));
  // Modifying a child onto a missing parent is undone as well.
  Seek(child, 10);
  TRow r(child);
  ASSERT_EQ(child->RecordGet(0, r.Data()), 0);
  r.Set(kRef, 7);
  EXPECT_EQ(child->RecordModify(r.Data(), true), 9733);
  EXPECT_EQ(Rows(child)[10], 1);
}

// What each delete action of the parent does to the children of record 2.
struct TDeleteCase {
  const char* Name;
  TActionClass Action;
  int32_t Code;
  std::map<int64_t, int64_t> Children;  // afterwards
  size_t Parents;
};

TEST_F(RefIntegrityTest, DeleteActionsOnTheChildrenOfTheDeletedParent) {
  const TDeleteCase cases[] = {
      {"block", Action<TvxBlockDeleteActionDescriptor>(), 9734, {{10, 2}, {11, 2}, {12, 3}}, 3},
      {"cascade", Action<TvxCascadeDeleteActionDescriptor>(), 0, {{12, 3}}, 2},
      {"clear", Action<TvxClearDeleteActionDescriptor>(), 0, {{10, -1}, {11, -1}, {12, 3}}, 2},
      {"set default", Action<TvxSetDefaultDeleteActionDescriptor>(), 0, {{10, 1}, {11, 1}, {12, 3}}, 2},
  };
  for (const TDeleteCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string prefix = std::string(c.Name).substr(0, 3);
    CreateChain({c.Action}, {c.Action}, 1, prefix);
    TvxAbstractCursor* parent = Open(prefix + "Parent");
    TvxAbstractCursor* child = Open(prefix + "Child");
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(Insert(parent, id, -1), 0);
    ASSERT_EQ(Insert(child, 10, 2), 0);
    ASSERT_EQ(Insert(child, 11, 2), 0);
    ASSERT_EQ(Insert(child, 12, 3), 0);
    EXPECT_EQ(Delete(parent, 2), c.Code) << PendingText();
    if (c.Code) {
      EXPECT_EQ(Message(c.Code), "OrvaneDB: Referential Integrity Violation. bloParent(ID) -> bloChild(Ref): "
                                 "Master has detail records. Cannot delete or modify. [$2606/9734]");
    }
    EXPECT_EQ(Rows(child), c.Children);
    EXPECT_EQ(Rows(parent).size(), c.Parents);
  }
}

TEST_F(RefIntegrityTest, ModifyActionsRunOnlyWhenTheKeyChanges) {
  struct TCase {
    const char* Name;
    TActionClass Action;
    int32_t Code;
    std::map<int64_t, int64_t> Children;
  };
  const TCase cases[] = {
      {"block", Action<TvxBlockModifyActionDescriptor>(), 9734, {{10, 2}, {11, 3}}},
      {"cascade", Action<TvxCascadeModifyActionDescriptor>(), 0, {{10, 20}, {11, 3}}},
      {"clear", Action<TvxClearModifyActionDescriptor>(), 0, {{10, -1}, {11, 3}}},
      {"set default", Action<TvxSetDefaultModifyActionDescriptor>(), 0, {{10, 1}, {11, 3}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string prefix = std::string(c.Name).substr(0, 3);
    CreateChain({c.Action}, {c.Action}, 1, prefix);
    TvxAbstractCursor* parent = Open(prefix + "Parent");
    TvxAbstractCursor* child = Open(prefix + "Child");
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(Insert(parent, id, -1), 0);
    ASSERT_EQ(Insert(child, 10, 2), 0);
    ASSERT_EQ(Insert(child, 11, 3), 0);
    // The key stays: no action runs, not even the blocking one.
    EXPECT_EQ(ChangeID(parent, 2, 2, 99), 0);
    EXPECT_EQ(ChangeID(parent, 2, 20), c.Code) << PendingText();
    EXPECT_EQ(Rows(child), c.Children);
    EXPECT_EQ(Rows(parent).count(c.Code ? 2 : 20), 1u);
  }
}

TEST_F(RefIntegrityTest, CascadesThreeLevelsDeepAndNestedViolationTexts) {
  CreateChain({Action<TvxCascadeDeleteActionDescriptor>()}, {Action<TvxCascadeDeleteActionDescriptor>()});
  TvxAbstractCursor* p = Open("Parent");
  TvxAbstractCursor* c = Open("Child");
  TvxAbstractCursor* g = Open("Grand");
  TvxAbstractCursor* gg = Open("Great");
  ASSERT_EQ(Insert(p, 1, -1), 0);
  ASSERT_EQ(Insert(p, 2, -1), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Insert(c, 10 + i, 1), 0);
    ASSERT_EQ(Insert(g, 100 + i, 10 + i), 0);
    ASSERT_EQ(Insert(gg, 1000 + i, 100 + i), 0);
  }
  ASSERT_EQ(Insert(c, 20, 2), 0);
  ASSERT_EQ(Insert(g, 200, 20), 0);
  ASSERT_EQ(Insert(gg, 2000, 200), 0);
  EXPECT_EQ(Delete(p, 1), 0) << PendingText();
  EXPECT_EQ(Rows(p), (std::map<int64_t, int64_t>{{2, 1}})) << "a null Ref takes its default";
  EXPECT_EQ(Rows(c), (std::map<int64_t, int64_t>{{20, 2}}));
  EXPECT_EQ(Rows(g), (std::map<int64_t, int64_t>{{200, 20}}));
  EXPECT_EQ(Rows(gg), (std::map<int64_t, int64_t>{{2000, 200}}));
}

TEST_F(RefIntegrityTest, ABlockDeepInTheChainUndoesEveryLevelWithOneTextPerLevel) {
  CreateChain({Action<TvxCascadeDeleteActionDescriptor>()}, {Action<TvxBlockDeleteActionDescriptor>()});
  TvxAbstractCursor* p = Open("Parent");
  TvxAbstractCursor* c = Open("Child");
  TvxAbstractCursor* g = Open("Grand");
  TvxAbstractCursor* gg = Open("Great");
  ASSERT_EQ(Insert(p, 1, -1), 0);
  ASSERT_EQ(Insert(c, 10, 1), 0);
  ASSERT_EQ(Insert(c, 11, 1), 0);
  ASSERT_EQ(Insert(g, 100, 10), 0);
  ASSERT_EQ(Insert(g, 110, 11), 0);
  ASSERT_EQ(Insert(gg, 1100, 110), 0);
  EXPECT_EQ(Delete(p, 1), 9734);
  EXPECT_EQ(Message(9734),
            "OrvaneDB: Referential Integrity Violation. Parent(ID) -> Child(Ref): "
            "Referential Integrity Violation. Child(ID) -> Grand(Ref): "
            "Referential Integrity Violation. Grand(ID) -> Great(Ref): "
            "Master has detail records. Cannot delete or modify. [$2606/9734]");
  EXPECT_EQ(Rows(p).size(), 1u);
  EXPECT_EQ(Rows(c).size(), 2u);
  EXPECT_EQ(Rows(g).size(), 2u) << "Grand 100 was deleted before Grand 110 refused; both are back";
  EXPECT_EQ(Rows(gg).size(), 1u);
}

TEST_F(RefIntegrityTest, NestedTransactionLevelsRollBackCascadesAndCommitsSurviveReopen) {
  CreateChain({Action<TvxCascadeDeleteActionDescriptor>()}, {Action<TvxCascadeDeleteActionDescriptor>()}, 2);
  TvxAbstractCursor* p = Open("Parent");
  TvxAbstractCursor* c = Open("Child");
  TvxAbstractCursor* g = Open("Grand");
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(Insert(p, i, -1), 0);
    ASSERT_EQ(Insert(c, 10 * i, i), 0);
    ASSERT_EQ(Insert(g, 100 * i, 10 * i), 0);
  }
  TvxAbstractTransContext* tx = database_->GetTransContext();
  ASSERT_EQ(tx->StartTransaction(false, false), 0) << PendingText();
  ASSERT_EQ(tx->StartTransaction(false, false), 0) << PendingText();
  ASSERT_EQ(Delete(p, 1), 0) << PendingText();
  EXPECT_EQ(Rows(g).size(), 1u);
  ASSERT_EQ(tx->Rollback(), 0);
  EXPECT_EQ(Rows(p).size(), 2u) << "the inner level's cascade is undone";
  EXPECT_EQ(Rows(c).size(), 2u);
  EXPECT_EQ(Rows(g).size(), 2u);
  ASSERT_EQ(Delete(p, 2), 0) << PendingText();
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  for (TvxAbstractCursor* x : cursors_) x->Free();
  cursors_.clear();
  engine_->Close();
  engine_->Open();
  TvxAbstractSession* s = nullptr;
  ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", vxtest::kFarTimeout), 0);
  session_ = static_cast<TvxServerSession*>(s);
  folder_ = nullptr;
  Folder();
  EXPECT_EQ(Rows(Open("Parent")), (std::map<int64_t, int64_t>{{1, 1}}));
  EXPECT_EQ(Rows(Open("Child")), (std::map<int64_t, int64_t>{{10, 1}}));
  EXPECT_EQ(Rows(Open("Grand")), (std::map<int64_t, int64_t>{{100, 10}}));
}

TEST_F(RefIntegrityTest, ABlockedDeleteWhoseChildrenCannotBeReadIsRefused) {
  // Children without a required parent, so that another session can add
  // one without touching the parent table.
  auto pd = Table();
  AddRef(pd.get(), "Child", "ByRef", kID, {Action<TvxBlockDeleteActionDescriptor>()});
  Create("Parent", pd.get());
  auto cd = Table();
  Create("Child", cd.get());
  TvxAbstractCursor* parent = Open("Parent", nullptr, 300);
  ASSERT_EQ(Insert(parent, 1, -1), 0);
  // Session B adds a child of 1 inside its transaction and keeps it open.
  TvxServerDatabase* other = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenInOtherSession(other));
  TvxAbstractCursor* child = Open("Child", other);
  ASSERT_EQ(other->GetTransContext()->StartTransaction(false, false), 0);
  ASSERT_EQ(Insert(child, 10, 1), 0);
  // The children cannot be read within the time-out: the delete is refused.
  const int32_t r = Delete(parent, 1);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, 9734);
  EXPECT_EQ(Rows(parent).size(), 1u);
  ASSERT_EQ(other->GetTransContext()->Commit(), 0);
  EXPECT_EQ(Rows(child), (std::map<int64_t, int64_t>{{10, 1}})) << "no child is left without its parent";
  EXPECT_EQ(Delete(parent, 1), 9734);
}

TEST_F(RefIntegrityTest, CascadesThroughATableReferringToItselfStopAtTheDepthLimit) {
  auto d = Table();
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d.get());
  TvxReferenceDescriptor* ref =
      ri->AddReference(nullptr, TvxBaseTargetCursorDescriptor::TClass::Of<TvxCloneTargetCursorDescriptor>());
  ref->SetTargetIndex("ByRef");
  static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(kID);
  ref->AddAction(Action<TvxCascadeDeleteActionDescriptor>());
  Create("Tree", d.get());
  TvxAbstractCursor* t = Open("Tree");
  // A chain of 10 (1 <- 2 <- ... <- 10) and one of 40 (101 <- ... <- 140).
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Insert(t, i, i - 1), 0);
  for (int i = 101; i <= 140; ++i) ASSERT_EQ(Insert(t, i, i - 1), 0);
  ASSERT_EQ(Delete(t, 1), 0) << PendingText();
  EXPECT_EQ(Rows(t).size(), 40u);
  EXPECT_EQ(Delete(t, 101), vxec::UpdateAborted);
  EXPECT_NE(Message(vxec::UpdateAborted).find("nested more than 32 changes deep"), std::string::npos)
      << Message(vxec::UpdateAborted);
  EXPECT_EQ(Rows(t).size(), 40u) << "nothing of the refused cascade stays";
}

TEST_F(RefIntegrityTest, AnIdleTargetCursorLetsItsTableGoAndIsOpenedAgain) {
  CreateChain({Action<TvxCascadeDeleteActionDescriptor>()}, {Action<TvxCascadeDeleteActionDescriptor>()}, 1);
  auto* parent = static_cast<TvxServerTableCursor*>(Open("Parent"));
  TvxAbstractCursor* child = Open("Child");
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(Insert(parent, id, -1), 0);
  ASSERT_EQ(Insert(child, 10, 1), 0);
  ASSERT_EQ(Delete(parent, 1), 0) << PendingText();
  auto* engine = static_cast<TvxRefIntegrityEngine*>(parent->GetRefIntegrityEngine());
  TvxBaseTargetCursorEngine* target = engine->GetReference(0)->GetTargetCursorEngine();
  ASSERT_NE(target->PeekCursor(), nullptr);
  // Emptying the child table asks the holders of its cursors to let idle
  // ones go: the target cursor is freed, the reference unprepared.
  cursors_.erase(std::find(cursors_.begin(), cursors_.end(), child));
  child->Free();
  ASSERT_EQ(database_->EmptyTable("Child", ""), 0) << PendingText();
  EXPECT_EQ(target->PeekCursor(), nullptr);
  EXPECT_FALSE(engine->GetReference(0)->GetPrepared());
  child = Open("Child");
  ASSERT_EQ(Insert(child, 20, 2), 0);
  ASSERT_EQ(Delete(parent, 2), 0) << PendingText();
  EXPECT_TRUE(Rows(child).empty());
}

// Release requests from another thread while a writer checks references:
// every request that finds the target cursor idle frees it, and the next
// check opens it again; a check never looks at a cursor being freed and
// every answer stays right (found parents pass, a missing one is refused).
TEST_F(RefIntegrityTest, ReleaseRequestsFromAnotherThreadNeverFreeATargetCursorInUse) {
  CreateChain({}, {}, 1);
  TvxAbstractCursor* parent = Open("Parent");
  auto* child = static_cast<TvxServerTableCursor*>(Open("Child"));
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(Insert(parent, id, -1), 0);
  ASSERT_EQ(Insert(child, 1, 1), 0);  // prepares the reference
  auto* engine = static_cast<TvxRefIntegrityEngine*>(child->GetRefIntegrityEngine());
  TvxBaseTargetCursorEngine* target = engine->GetReference(0)->GetTargetCursorEngine();
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  std::thread releaser([&] {
    while (!done.load(std::memory_order_acquire)) {
      target->ReleaseIfUnused();
      requests.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });
  std::map<int64_t, int64_t> expected{{1, 1}};
  int wrong = 0;
  for (int32_t id = 2; id <= 2000; ++id) {
    const int32_t ref = id % 7 == 0 ? 99 : id % 5 + 1;
    const int32_t r = Insert(child, id, ref);
    if (ref == 99 ? r != vxec::MasterRecordMissing : r != 0) ++wrong;
    if (r == 0) expected[id] = ref;
  }
  done.store(true, std::memory_order_release);
  releaser.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(requests.load(), 0);
  EXPECT_EQ(Rows(child), expected);
}

TEST_F(RefIntegrityTest, ReferencesTheTargetIndexCannotServeFailEveryUse) {
  struct TCase {
    const char* Name;
    const char* Index;
    int Sources;
    int32_t Code;
  };
  const TCase cases[] = {{"missing index", "NoSuchIndex", 1, 9997}, {"more sources than key fields", "ByID", 2, 10004}};
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string suffix = std::to_string(++n);
    auto pd = Table();
    Create("P" + suffix, pd.get());
    auto cd = Table();
    TvxReferenceDescriptor* ref =
        AddRef(cd.get(), "P" + suffix, c.Index, kRef, {Action<TvxTargetRequiredActionDescriptor>()});
    if (c.Sources > 1) static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(kName);
    Create("C" + suffix, cd.get());
    TvxAbstractCursor* child = Open("C" + suffix);
    EXPECT_EQ(Insert(child, 1, 1), c.Code);
    EXPECT_EQ(Insert(child, 2, 1), c.Code) << "refused again on the next use";
    EXPECT_TRUE(Rows(child).empty());
  }
}

TEST_F(RefIntegrityTest, ATableWithoutRulesHasNoEngineAndAReadNeverOpensATarget) {
  CreateChain({Action<TvxBlockDeleteActionDescriptor>()}, {Action<TvxBlockDeleteActionDescriptor>()}, 1);
  auto d = Table();
  Create("Plain", d.get());
  auto* plain = static_cast<TvxServerTableCursor*>(Open("Plain"));
  EXPECT_EQ(plain->GetRefIntegrityEngine(), nullptr);
  auto* parent = static_cast<TvxServerTableCursor*>(Open("Parent"));
  auto* engine = static_cast<TvxRefIntegrityEngine*>(parent->GetRefIntegrityEngine());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(Insert(parent, 1, -1), 0);
  Rows(parent);
  EXPECT_EQ(engine->GetReference(0)->GetTargetCursorEngine()->PeekCursor(), nullptr)
      << "inserts and reads are not handled by a delete rule";
  EXPECT_TRUE(engine->Codes(true).test(35));
  EXPECT_FALSE(engine->Codes(false).any());
}

// A child insert's check of its parent, after that parent was found before:
// a parent deleted since (by this session, inside or outside a transaction,
// by another session), a level that added it rolled back, a parent added
// anew - each insert answers as the model of the parents this session sees.
// Child inserts and changes of a child's reference against a model of the
// parents each session sees, through nested levels, rollbacks and the
// other session's changes: the answers of checks the reference may take
// from what it found before must follow every change of the parents.
TEST_F(RefIntegrityTest, ChildInsertsFollowEveryChangeOfTheParentsTheyFoundBefore) {
  auto pd = Table();
  Create("Parent", pd.get());
  auto cd = Table();
  AddRef(cd.get(), "Parent", "ByID", kRef, {Action<TvxTargetRequiredActionDescriptor>()});
  Create("Child", cd.get());
  TvxServerDatabase* other = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenInOtherSession(other));
  TvxAbstractCursor* parent = Open("Parent");
  TvxAbstractCursor* child = Open("Child");
  TvxAbstractCursor* otherParent = Open("Parent", other);
  TvxAbstractTransContext* tx = database_->GetTransContext();
  // What a level sees: the parents, and the parent of each of the children
  // 1 to 4 (which are never deleted).
  struct TView {
    std::set<int32_t> Parents;
    std::map<int32_t, int32_t> Refs;
  };
  TView committed;  // what every session sees
  ASSERT_EQ(Insert(parent, 1, 0), 0);
  committed.Parents.insert(1);
  for (int32_t c = 1; c <= 4; ++c) {
    ASSERT_EQ(Insert(child, c, 1), 0) << PendingText();
    committed.Refs[c] = 1;
  }
  for (uint32_t seed : {3u, 17u}) {
    std::mt19937 rng(seed);
    std::vector<TView> levels;  // this session's levels, innermost last
    int32_t childID = seed * 100000;
    auto view = [&]() -> TView& { return levels.empty() ? committed : levels.back(); };
    for (int step = 0; step < 400; ++step) {
      const auto op = rng() % 14;
      const auto id = static_cast<int32_t>(1 + rng() % 8);
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " + std::to_string(op) +
                   " id " + std::to_string(id));
      if (op == 0) {
        const bool present = view().Parents.count(id) != 0;
        const int32_t r = Insert(parent, id, 0);
        ASSERT_EQ(r == 0, !present) << r;
        view().Parents.insert(id);
      } else if (op == 1 && view().Parents.count(id)) {
        ASSERT_EQ(Delete(parent, id), 0) << PendingText();
        view().Parents.erase(id);
      } else if (op == 2 && levels.size() < 3) {
        ASSERT_EQ(tx->StartTransaction(false, false), 0) << PendingText();
        levels.push_back(view());
      } else if (op == 3 && !levels.empty()) {
        ASSERT_EQ(tx->Commit(), 0) << PendingText();
        TView done = std::move(levels.back());
        levels.pop_back();
        view() = std::move(done);
      } else if (op == 4 && !levels.empty()) {
        ASSERT_EQ(tx->Rollback(), 0) << PendingText();
        levels.pop_back();
      } else if (op == 5 && levels.empty()) {
        // The other session adds or removes the parent (its own implicit level).
        if (committed.Parents.count(id)) {
          ASSERT_EQ(Delete(otherParent, id), 0) << PendingText();
          committed.Parents.erase(id);
        } else {
          ASSERT_EQ(Insert(otherParent, id, 0), 0) << PendingText();
          committed.Parents.insert(id);
        }
      } else if (op >= 12) {
        // A child's reference changes (a change to the same parent checks nothing).
        const auto c = static_cast<int32_t>(1 + rng() % 4);
        Seek(child, c);
        TRow r(child);
        ASSERT_EQ(child->RecordGet(0, r.Data()), 0);
        r.Set(kRef, id);
        const int32_t result = child->RecordModify(r.Data(), true);
        const bool passes = view().Refs[c] == id || view().Parents.count(id);
        ASSERT_EQ(result, passes ? 0 : 9733) << PendingText();
        if (passes) view().Refs[c] = id;
      } else {
        const int32_t r = Insert(child, ++childID, id);
        ASSERT_EQ(r, view().Parents.count(id) ? 0 : 9733);
      }
    }
    while (!levels.empty()) {
      ASSERT_EQ(tx->Rollback(), 0);
      levels.pop_back();
    }
  }
  // The children's references as the model left them.
  std::map<int64_t, int64_t> refs;
  for (const auto& [c, ref] : Rows(child))
    if (c <= 4) refs[c] = ref;
  EXPECT_EQ(refs, (std::map<int64_t, int64_t>(committed.Refs.begin(), committed.Refs.end())));
}

// Deleting many parents in one call, whose delete rule gives their
// children the default parent 1: the deletion of parent 2 finds parent 1
// for the child it changes; parent 1 goes next, then parent 3, whose child
// changed to parent 1 must find it gone and refuse the whole call.
TEST_F(RefIntegrityTest, ADeletionOfManyParentsLooksAgainForADefaultParentItFoundBefore) {
  auto pd = Table();
  AddRef(pd.get(), "Child", "ByRef", kID, {Action<TvxSetDefaultDeleteActionDescriptor>()});
  Create("Parent", pd.get());
  auto cd = Table();
  AddRef(cd.get(), "Parent", "ByID", kRef, {Action<TvxTargetRequiredActionDescriptor>()});
  Create("Child", cd.get());
  TvxAbstractCursor* parent = Open("Parent");
  TvxAbstractCursor* child = Open("Child");
  // In the order of ByRef: parent 2, parent 1, parent 3.
  ASSERT_EQ(Insert(parent, 2, 0), 0);
  ASSERT_EQ(Insert(parent, 1, 5), 0);
  ASSERT_EQ(Insert(parent, 3, 9), 0);
  ASSERT_EQ(Insert(child, 10, 2), 0);
  ASSERT_EQ(Insert(child, 12, 3), 0);
  ASSERT_EQ(parent->SwitchToIndex("ByRef", -1, false), 0);
  EXPECT_EQ(parent->DeleteRecords(), 9733) << PendingText();
  EXPECT_EQ(Rows(parent), (std::map<int64_t, int64_t>{{1, 5}, {2, 0}, {3, 9}}));
  EXPECT_EQ(Rows(child), (std::map<int64_t, int64_t>{{10, 2}, {12, 3}}));
}

}  // namespace

namespace {
// Orders with the nested table Lines (both of the ID/Ref/Name shape): the
// orders' reference reaches the lines by a relative path, from the table
// itself (".:Lines") or from its root ("Lines").
class NestedRefIntegrityTest : public RefIntegrityTest {
 protected:
  void CreateOrders(const std::string& path, TActionClass onDelete) {
    auto d = Table();
    TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
    lines->AddRecordDescriptor();
    TvxFieldsDescriptor& f = *lines->GetFieldsDescriptor();
    f.AddField("ID", "", vxtInt32, 0, 0, true);
    f.AddField("Ref", "", vxtInt32, 0, 0, false);
    f.AddField("Name", "", vxtNullString, 20, 0, false);
    TvxMainIndicesDescriptor* ix = lines->AddIndicesDescriptor();
    static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
        ->AddKeyField(kID);
    static_cast<TvxCompKeyDescriptor*>(
        ix->AddIndex("ByRef", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
        ->AddKeyField(kRef);
    TvxReferenceDescriptor* ref = vxAddRefIntegrityDescriptor(d.get())->AddReference(
        nullptr, TvxBaseTargetCursorDescriptor::TClass::Of<TvxRelativeTargetCursorDescriptor>());
    static_cast<TvxRelativeTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(path);
    ref->SetTargetIndex("ByRef");
    auto* src = static_cast<TvxFieldSourceDescriptor*>(ref->AddSource());
    src->SetFieldNumber(kID);
    src->SetSkipOnNull(true);
    ref->AddAction(onDelete);
    Create("Orders", d.get());
  }
};

// (An order's own Ref takes the field's default 1.)

TEST_F(NestedRefIntegrityTest, AReferenceByRelativePathReachesTheNestedTable) {
  struct TCase {
    const char* Path;
    TActionClass OnDelete;
    int32_t Code;
    std::map<int64_t, int64_t> Orders, Lines;
  };
  const TCase cases[] = {
      {".:Lines", Action<TvxCascadeDeleteActionDescriptor>(), 0, {{2, 1}}, {{12, 2}}},
      {"Lines", Action<TvxCascadeDeleteActionDescriptor>(), 0, {{2, 1}}, {{12, 2}}},
      {"Lines", Action<TvxBlockDeleteActionDescriptor>(), 9734, {{1, 1}, {2, 1}}, {{10, 1}, {11, 1}, {12, 2}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    CreateOrders(c.Path, c.OnDelete);
    TvxAbstractCursor* orders = Open("Orders");
    TvxAbstractCursor* lines = Open("Orders:Lines");
    ASSERT_EQ(Insert(orders, 1, -1), 0) << PendingText();
    ASSERT_EQ(Insert(orders, 2, -1), 0) << PendingText();
    for (auto [id, ref] : {std::pair{10, 1}, {11, 1}, {12, 2}}) ASSERT_EQ(Insert(lines, id, ref), 0) << PendingText();
    EXPECT_EQ(Delete(orders, 1), c.Code) << PendingText();
    EXPECT_EQ(Rows(orders), c.Orders);
    EXPECT_EQ(Rows(lines), c.Lines);
    for (TvxAbstractCursor* cursor : cursors_) cursor->Free();
    cursors_.clear();
    ASSERT_EQ(database_->DeleteTable("Orders", ""), 0) << PendingText();
  }
}
}  // namespace
