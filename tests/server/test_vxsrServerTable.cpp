// Server tables: files and dictionary on the stream engine, the letter case
// found on disk, child tables and paths, record revisions, closability and
// the transaction lock conflicts with their texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server_test_util.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"

using namespace vxtest;

namespace {

class TableTest : public ServerFixture {
 protected:
  // A dictionary with `files` files and the nested tables "Lines" (which has
  // its own nested "Notes") and "Tags".
  std::unique_ptr<TvxDataDictionary> NestedDictionary(int files = 1) {
    auto d = MakeDictionary(files);
    d->GetFieldsDescriptor()->AddField("Rev", "", vxtRecRev, 0, 0, false);
    TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
    lines->AddRecordDescriptor();
    lines->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, false);
    TvxNestedTableDescriptor* notes = lines->GetTablesDescriptor()->AddTable("Notes");
    notes->AddRecordDescriptor();
    notes->GetFieldsDescriptor()->AddField("N", "", vxtInt32, 0, 0, false);
    TvxNestedTableDescriptor* tags = d->GetTablesDescriptor()->AddTable("Tags");
    tags->AddRecordDescriptor();
    tags->GetFieldsDescriptor()->AddField("T", "", vxtInt32, 0, 0, false);
    return d;
  }
  // Opens `name` as the folder's root-table road does (read-write, exclusive).
  TvxServerRootTable* Open(const std::string& name, TvxServerOpenMode openMode = TvxServerOpenMode::ReadWrite,
                           TvxServerShareMode shareMode = TvxServerShareMode::Exclusive) {
    TvxServerRootTable* t = nullptr;
    Folder()->sfLockTables();
    t = vxNewServerObject<TvxServerRootTable>(Folder(), name, openMode, shareMode, TvxTableScope{0});
    Folder()->sfUnlockTables();
    try {
      t->srtOpenFiles(nullptr, {}, 0, 0);
    } catch (...) {
      t->Free();
      throw;
    }
    return t;
  }
};

TEST_F(TableTest, DictionaryLivesInTheDictStreamAndComesBackWithChildTables) {
  auto d = NestedDictionary(3);
  ASSERT_EQ(Folder()->sfCreateTable(false, "Orders", 0, d.get(), 0, ""), 0) << PendingText();
  TvxServerRootTable* t = Open("Orders");
  // The stream engine of file 0 holds the dictionary as "DICT".
  vxos::TStringList names;
  ASSERT_EQ(t->GetStreamEngine()->GetStreamNames(nullptr, names), 0);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Get(0), "DICT");
  EXPECT_EQ(t->GetFileCount(), 3);
  EXPECT_EQ(t->GetDictionary()->GetFilesDescriptor()->GetFile(2)->GetExtension(), "vx3");
  EXPECT_TRUE(t->GetDictionary()->GetReadOnly());
  // Sub-engines and children as the dictionary describes them.
  EXPECT_NE(t->GetRecordEngine(), nullptr);
  EXPECT_NE(t->GetIndicesEngine(), nullptr);
  EXPECT_EQ(t->GetRecRevField(), 1);
  EXPECT_EQ(t->GetAutoIncField(), -1);
  ASSERT_EQ(t->GetChildCount(), 2);
  EXPECT_EQ(t->GetChild(0)->sbtFullName(), "Orders:Lines");
  EXPECT_EQ(t->GetChild(0)->GetChild(0)->sbtFullName(), "Orders:Lines:Notes");
  EXPECT_EQ(t->GetChild(0)->GetRoot(), t);
  EXPECT_EQ(t->GetChild(0)->GetBlockAccesses().size(), 3u);
  t->Free();
}

TEST_F(TableTest, ChildTablesCountAmongTheEngineLiveTables) {
  auto d = NestedDictionary();
  ASSERT_EQ(Folder()->sfCreateTable(false, "Counted", 0, d.get(), 0, ""), 0) << PendingText();
  const int32_t before = engine_->GetLiveTableCount();
  TvxServerRootTable* t = Open("Counted");
  // The root and its three nested tables (Lines, Lines:Notes, Tags).
  EXPECT_EQ(engine_->GetLiveTableCount(), before + 4);
  t->Free();
  EXPECT_EQ(engine_->GetLiveTableCount(), before);
}

TEST_F(TableTest, PathsResolveThroughChildrenDotAndParent) {
  auto d = NestedDictionary();
  ASSERT_EQ(Folder()->sfCreateTable(false, "Paths", 0, d.get(), 0, ""), 0) << PendingText();
  TvxServerRootTable* t = Open("Paths");
  TvxServerBaseTable* r = nullptr;
  struct Case {
    const char* path;
    const char* full;  // nullptr: 10024
    const char* text;
  } cases[] = {
      {"", "Paths", nullptr},
      {".", "Paths", nullptr},
      {"lines", "Paths:Lines", nullptr},
      {"Lines:..:Lines", "Paths:Lines", nullptr},
      {"Lines:.:Notes", "Paths:Lines:Notes", nullptr},
      {"Lines:Notes:..:..:Tags", "Paths:Tags", nullptr},
      {"Missing", nullptr, "No child table called \"Missing\" in table \"Paths\""},
      {"Lines:Gone", nullptr, "No child table called \"Gone\" in table \"Paths:Lines\""},
      {"..", nullptr, "No parent for table \"Paths\""},
  };
  for (const Case& c : cases) {
    const int32_t code = t->sbtResolvePath(c.path, r);
    if (c.full) {
      ASSERT_EQ(code, 0) << c.path;
      EXPECT_EQ(r->sbtFullName(), c.full) << c.path;
    } else {
      EXPECT_EQ(code, 10024) << c.path;
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(PendingText(), std::string(vxCodeTextMarker) + c.text) << c.path;
    }
  }
  EXPECT_EQ(CodeText(10024), "Table does not exist.");
  t->Free();
}

TEST_F(TableTest, NameTakesTheLetterCaseFoundOnDisk) {
  auto d = MakeDictionary(2);
  ASSERT_EQ(Folder()->sfCreateTable(false, "Customer", 0, d.get(), 0, ""), 0) << PendingText();
  ASSERT_TRUE(FileExists(tmp_ / "Customer.vx1"));
  TvxServerRootTable* t = Open("customer");
  EXPECT_EQ(t->GetFileName(), "Customer");
  EXPECT_EQ(t->GetTableName(), "Customer");
  EXPECT_EQ(t->GetDictionary()->GetBaseName(), "Customer");
  EXPECT_EQ(t->GetFileCount(), 2);
  EXPECT_EQ(Folder()->sfFindTable("CUSTOMER"), t);
  // The key of the table's transaction links follows the name found.
  EXPECT_EQ(t->srtLinkKey(), Folder()->GetPath() + "/Customer");
  t->Free();
}

// R111: the commit portal is made at its first use, by one of the threads
// that come at once: every one of them enters the same portal, which is the
// table's from then on. A table that nobody entered has none.
TEST_F(TableTest, TheCommitPortalIsMadeOnceAtItsFirstUse) {
  auto d = MakeDictionary();
  ASSERT_EQ(Folder()->sfCreateTable(false, "Portal", 0, d.get(), 0, ""), 0) << PendingText();
  constexpr int Threads = 4;
  for (int round = 0; round < 25; ++round) {
    TvxServerRootTable* t = Open("Portal");
    EXPECT_FALSE(t->srtHasCommitPortal());
    std::vector<TvxInternalReadWritePortal*> entered(Threads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < Threads) std::this_thread::yield();
        TvxInternalReadWritePortal& portal = t->GetCommitPortal();
        portal.BeginRead();
        entered[static_cast<size_t>(i)] = &portal;
        portal.EndRead();
      });
    for (std::thread& th : threads) th.join();
    ASSERT_TRUE(t->srtHasCommitPortal());
    for (TvxInternalReadWritePortal* p : entered) EXPECT_EQ(p, &t->GetCommitPortal()) << "round " << round;
    // No reader is left inside: a writer enters at once.
    EXPECT_EQ(t->GetCommitPortal().ReadShares(), 0);
    t->GetCommitPortal().BeginWrite();
    t->GetCommitPortal().EndWrite();
    t->Free();
  }
}

TEST_F(TableTest, UnnamedTablesNeverShareAName) {
  Folder()->sfLockTables();
  auto* a = vxNewServerObject<TvxServerRootTable>(Folder(), std::string(), TvxServerOpenMode::ReadWrite,
                                                  TvxServerShareMode::Exclusive, TvxTableScope{3});
  auto* b = vxNewServerObject<TvxServerRootTable>(Folder(), std::string(), TvxServerOpenMode::ReadWrite,
                                                  TvxServerShareMode::Exclusive, TvxTableScope{3});
  Folder()->sfUnlockTables();
  EXPECT_EQ(a->GetFileName().rfind(" UnnamedTable_", 0), 0u);
  EXPECT_NE(a->GetFileName(), b->GetFileName());
  const auto counter = [](const std::string& n) { return std::stoll(n.substr(n.rfind('_') + 1)); };
  EXPECT_EQ(counter(b->GetFileName()), counter(a->GetFileName()) + 1);
  a->Free();
  b->Free();
}

TEST_F(TableTest, FailedCreationLeavesNoFiles) {
  // The third file cannot be created (its extension names a missing folder).
  auto d = MakeDictionary(2);
  d->GetFilesDescriptor()->AddFile("vx3", 0);
  std::filesystem::create_directory(tmp_ / "Broken.vx3");  // the third name is taken by a folder
  EXPECT_NE(Folder()->sfCreateTable(false, "Broken", 0, d.get(), 0, ""), 0);
  EXPECT_FALSE(FileExists(tmp_ / "Broken.vx1"));
  EXPECT_FALSE(FileExists(tmp_ / "Broken.vx2"));
  EXPECT_EQ(Folder()->sfTableExists("Broken"), 8712);
}

TEST_F(TableTest, AFileInUseElsewhereIsRefusedAs10024) {
  auto d = MakeDictionary();
  ASSERT_EQ(Folder()->sfCreateTable(false, "Held", 0, d.get(), 0, ""), 0) << PendingText();
  // Another process holds the main file exclusively.
  vxos::TFileOpenRequest request;
  request.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  vxos::TFileHandle other = vxos::InvalidFileHandle;
  ASSERT_EQ(vxos::FileSystem().Open(tmp_ / "Held.vx1", request, other), 0);
  const TRaised r = CatchRaise([&] { Open("Held")->Free(); });
  EXPECT_TRUE(r.Raised);
  EXPECT_EQ(r.Code, 10024);
  EXPECT_NE(r.Message.find("Error opening files for root table \"Held\""), std::string::npos) << r.Message;
  vxos::FileSystem().Close(other);
  EXPECT_EQ(Folder()->sfFindTable("Held"), nullptr);
}

TEST_F(TableTest, RecordRevisions) {
  auto d = NestedDictionary();
  ASSERT_EQ(Folder()->sfCreateTable(false, "Revs", 0, d.get(), 0, ""), 0) << PendingText();
  TvxServerRootTable* t = Open("Revs");
  TvxFieldsDescriptor* f = t->GetFieldsDescriptor();
  std::vector<uint8_t> stored(static_cast<size_t>(t->GetRecordLength())), now(stored.size());
  f->InitRecord(stored.data());
  f->InitRecord(now.data());
  int32_t v = -1;
  bool isNull = false;
  // Both null: 0, and the new record carries 1.
  EXPECT_EQ(t->sbtCheckRecRev(stored.data(), now.data()), 0);
  f->GetRecordField(1, now.data(), &v, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(v, 1);
  // Another user changed the stored record meanwhile.
  const int32_t five = 5;
  f->SetRecordField(1, stored.data(), &five);
  EXPECT_EQ(t->sbtCheckRecRev(stored.data(), now.data()), 10259);
  EXPECT_EQ(CodeText(10259), "Couldn't perform the edit because another user changed the record.");
  // Insert: a null RecRev becomes 0; a set one stays.
  f->InitRecord(now.data());
  t->sbtInitRecRev(now.data());
  f->GetRecordField(1, now.data(), &v, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(v, 0);
  // A table without a RecRev field checks nothing.
  EXPECT_EQ(t->GetChild(0)->sbtCheckRecRev(stored.data(), now.data()), 0);
  t->Free();
}

TEST_F(TableTest, SnapshotsAndLinksKeepATableOpen) {
  auto d = MakeDictionary();
  ASSERT_EQ(Folder()->sfCreateTable(false, "Snap", 0, d.get(), 0, ""), 0) << PendingText();
  TvxServerRootTable* t = Open("Snap");
  EXPECT_TRUE(t->srtCanClose(false, false, 0));
  vxLockedIncrement(t->GetSnapshotCounter());
  EXPECT_FALSE(t->srtCanClose(false, false, 0));
  vxLockedDecrement(t->GetSnapshotCounter());
  t->srtUse();
  EXPECT_FALSE(t->srtCanClose(false, false, 0));
  EXPECT_TRUE(t->srtCanClose(false, false, 1));
  t->srtRelease();
  t->Free();
}

// ---- transaction lock conflicts -----------------------------------------------------------------

class LockTextTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    auto d = MakeDictionary();
    ASSERT_EQ(Folder()->sfCreateRootTable("Locked", "", table_, 2, d.get(), 0), 0);
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "other", "", "test", vxtest::kFarTimeout), 0);
    other_ = static_cast<TvxServerSession*>(s);
  }
  void TearDown() override {
    for (auto* c : contexts_) c->Free();
    if (table_) table_->Free();
    TableTest::TearDown();
  }
  TvxServerTransaction* Start(TvxAbstractSession* session) {
    TvxAbstractTransContext* c = nullptr;
    EXPECT_EQ(session->TransContextCreate(c, vxtest::kFarTimeout), 0);
    contexts_.push_back(c);
    EXPECT_EQ(c->StartTransaction(false, false), 0);
    return static_cast<TvxServerTransContext*>(c)->GetTransaction();
  }
  TvxServerTransactionLevelTableLink* Link(TvxServerTransaction* t, bool exclusive,
                                           TvxLockFailureReason* reason = nullptr,
                                           TvxServerTransactionLevelTableLink* from = nullptr) {
    return new TvxServerTransactionLevelTableLink(t->GetCurrentLevel(), table_, exclusive, from, reason);
  }
  static std::string P(const char* name, const char* value) { return vxEncodeExceptionProperty(name, value); }

  TvxServerRootTable* table_ = nullptr;
  TvxServerSession* other_ = nullptr;
  std::vector<TvxAbstractTransContext*> contexts_;
};

TEST_F(LockTextTest, SharedBesideSharedIsGranted) {
  Link(Start(other_), false);
  TvxLockFailureReason reason;
  auto* l = Link(Start(session_), false, &reason);
  EXPECT_EQ(l->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
  EXPECT_TRUE(reason.Count() == 0);
}

TEST_F(LockTextTest, ExclusiveBesideSameSessionFailsWithSameSession) {
  Link(Start(session_), false);
  TvxLockFailureReason reason;
  auto* l = Link(Start(session_), true, &reason);
  EXPECT_EQ(l->GetState(), TvxServerTransactionLevelTableLink::StateFailed);
  ASSERT_EQ(static_cast<size_t>(reason.Count()), 3u);
  EXPECT_EQ(reason.Get(static_cast<int>(0)),
            "The requested exclusive transaction lock for table \"Locked\" could not be granted due to a "
            "conflicting shared transaction lock." +
                P("LockError.Type", "transaction") + P("LockError.RequestExclusive", "1") +
                P("LockError.ConflictExclusive", "0") + P("LockError.ConflictMultiple", "0"));
  EXPECT_EQ(reason.Get(static_cast<int>(1)), "");
  EXPECT_EQ(reason.Get(static_cast<int>(2)), P("LockError.SameSession", "1"));
  EXPECT_TRUE(reason.GetSameSession());
  // The failed link holds nothing.
  EXPECT_EQ(table_->srtGrantedCount(), 1);
  delete l;
}

TEST_F(LockTextTest, ExclusiveBesideTwoOtherSessionsNamesMultipleLocks) {
  TvxAbstractSession* third = nullptr;
  ASSERT_EQ(engine_->SessionOpen(third, "third", "", "test", vxtest::kFarTimeout), 0);
  Link(Start(other_), false);
  Link(Start(third), false);
  TvxLockFailureReason reason;
  auto* l = Link(Start(session_), true, &reason);
  EXPECT_EQ(l->GetState(), TvxServerTransactionLevelTableLink::StateWaiting);
  ASSERT_GE(static_cast<size_t>(reason.Count()), 4u);
  EXPECT_EQ(reason.Get(static_cast<int>(0)),
            "The requested exclusive transaction lock for table \"Locked\" could not be granted due to multiple "
            "conflicting shared locks." +
                P("LockError.Type", "transaction") + P("LockError.RequestExclusive", "1") +
                P("LockError.ConflictExclusive", "0") + P("LockError.ConflictMultiple", "1"));
  EXPECT_EQ(reason.Get(static_cast<int>(1)), "");
  EXPECT_EQ(reason.Get(static_cast<int>(2)), "One of the conflicting Sessions is:");
  vxos::TStringList info;
  third->GetInfo(info);
  ASSERT_EQ(static_cast<size_t>(reason.Count()), 3u + static_cast<size_t>(info.Count()));
  for (int i = 0; i < info.Count(); ++i) EXPECT_EQ(reason.Get(static_cast<int>(3 + static_cast<size_t>(i))), info.Get(i));
  EXPECT_FALSE(reason.GetSameSession());
}

TEST_F(LockTextTest, SharedBesideExclusiveNamesTheSession) {
  Link(Start(other_), true);
  TvxLockFailureReason reason;
  auto* l = Link(Start(session_), false, &reason);
  EXPECT_EQ(l->GetState(), TvxServerTransactionLevelTableLink::StateWaiting);
  ASSERT_GE(static_cast<size_t>(reason.Count()), 3u);
  EXPECT_EQ(reason.Get(static_cast<int>(0)),
            "The requested shared transaction lock for table \"Locked\" could not be granted due to a "
            "conflicting exclusive transaction lock." +
                P("LockError.Type", "transaction") + P("LockError.RequestExclusive", "0") +
                P("LockError.ConflictExclusive", "1") + P("LockError.ConflictMultiple", "0"));
  EXPECT_EQ(reason.Get(static_cast<int>(2)), "The conflict occured with the following session:");
}

TEST_F(LockTextTest, UpgradeFromTheOnlyGrantedLinkIsGrantedAndOtherwiseSaysUpgrade) {
  TvxServerTransaction* mine = Start(session_);
  auto* shared = Link(mine, false);
  auto* up = Link(mine, true, nullptr, shared);
  EXPECT_EQ(up->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
}

TEST_F(LockTextTest, UpgradeBesideAnotherSessionSaysUpgrade) {
  Link(Start(other_), false);
  TvxServerTransaction* mine = Start(session_);
  auto* shared = Link(mine, false);
  TvxLockFailureReason reason;
  auto* up = Link(mine, true, &reason, shared);
  EXPECT_EQ(up->GetState(), TvxServerTransactionLevelTableLink::StatePendingUpgrade);
  ASSERT_FALSE(reason.Count() == 0);
  EXPECT_EQ(reason.Get(static_cast<int>(0)).rfind("The requested exclusive transaction lock upgrade for table \"Locked\" could not be "
                                  "granted due to a conflicting shared transaction lock.",
                                  0),
            0u)
      << reason.Get(static_cast<int>(0));
}

}  // namespace
