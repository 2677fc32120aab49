// Transaction contexts, server transactions with their levels, and the
// transaction-level table links.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "server_test_util.h"
#include "vxsrBlockAccess.h"
#include "vxFaultFileSystem.h"
#include "vxseJournalEngine.h"

using namespace vxtest;

namespace {

class TransactionTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    TvxAbstractTransContext* c = nullptr;
    ASSERT_EQ(session_->TransContextCreate(c, vxtest::kFarTimeout), 0);
    ctx_ = static_cast<TvxServerTransContext*>(c);
  }
  int32_t Level() {
    int32_t level = -1;
    const int32_t r = ctx_->GetTransactionLevel(level);
    return r ? -r : level;
  }
  // An open root table of the fixture's folder (kind 2: in memory, closed only when forced).
  TvxServerRootTable* Table(const std::string& name) {
    auto d = MakeDictionary();
    TvxServerRootTable* t = nullptr;
    EXPECT_EQ(Folder()->sfCreateRootTable(name, "", t, 2, d.get(), 0), 0);
    return t;
  }
  TvxServerTransContext* ctx_ = nullptr;
};

class TCountingExtender : public TvxBaseEngineExtender {
 public:
  TCountingExtender(TvxExtendableServerObject* o) : TvxBaseEngineExtender(nullptr, o) {}
  int32_t Notify(uint8_t action, bool before, TvxNotifyArgs) override {
    if (before && action == VetoAction) return VetoCode;
    if (!before) ++After[action];
    return 0;
  }
  uint8_t VetoAction = 255;
  int32_t VetoCode = 0;
  std::map<uint8_t, int> After;
};

TEST_F(TransactionTest, NestedStartsCommitsAndLevels) {
  EXPECT_EQ(Level(), -10257);
  EXPECT_EQ(ctx_->StartTransaction(false, false), 0);
  EXPECT_EQ(Level(), 0);
  EXPECT_EQ(ctx_->StartTransaction(false, false), 0);
  EXPECT_EQ(Level(), 1);
  EXPECT_EQ(ctx_->Commit(), 0);
  EXPECT_EQ(Level(), 0);
  EXPECT_EQ(ctx_->Commit(), 0);  // the transaction frees itself
  EXPECT_EQ(ctx_->GetTransaction(), nullptr);
  EXPECT_EQ(ctx_->Commit(), 10257);
  EXPECT_EQ(ctx_->Rollback(), 10257);
  EXPECT_EQ(ctx_->TransactionCorrupt(), 10257);
  EXPECT_EQ(CodeText(10257), "No user transaction is currently in progress.");
}

TEST_F(TransactionTest, CorruptLevelAnswers15443UntilRolledBack) {
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  EXPECT_EQ(ctx_->TransactionCorrupt(), 0);
  EXPECT_EQ(ctx_->Commit(), 15443);
  EXPECT_EQ(ctx_->StartTransaction(false, false), 15443);
  EXPECT_EQ(CodeText(15443),
            "The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback this "
            "transaction.");
  EXPECT_EQ(ctx_->Rollback(), 0);  // the corrupt level goes
  EXPECT_EQ(Level(), 0);
  EXPECT_EQ(ctx_->Commit(), 0);
}

// An implicit level is closed: a start inside it only counts, and rolling
// that start back leaves the implicit level only to be rolled back.
TEST_F(TransactionTest, ClosedLevelCountsNestedStarts) {
  ASSERT_EQ(ctx_->stcStartTransaction(false, false, false, true), 0);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  EXPECT_EQ(Level(), 1);  // depth = level number 0 + nesting 1
  EXPECT_EQ(ctx_->GetTransaction()->GetCurrentLevel()->GetLevelNo(), 0);
  EXPECT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(Level(), 0);
  EXPECT_EQ(ctx_->Commit(), 15443);
  EXPECT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(ctx_->GetTransaction(), nullptr);
}

TEST_F(TransactionTest, LevelInUseRefusesCommitAndRollback) {
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ctx_->GetTransaction()->btLockLevel();
  EXPECT_EQ(ctx_->Commit(), 8455);
  EXPECT_EQ(PendingText(), "The current transaction level is in use. Can't commit or rollback");
  EXPECT_EQ(ctx_->Rollback(), 8455);
  ctx_->GetTransaction()->btUnlockLevel();
  EXPECT_EQ(ctx_->Commit(), 0);
}

TEST_F(TransactionTest, AnotherThreadIsRefusedWith8455) {
  std::atomic<int> stage{0};
  std::thread holder([&] {
    session_->GetLock()->Enter();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    session_->GetLock()->Leave();
  });
  while (stage != 1) std::this_thread::yield();
  TRaised r = CatchRaise([&] { ctx_->StartTransaction(false, false); });
  stage = 2;
  holder.join();
  EXPECT_EQ(r.Code, 8455);
  EXPECT_EQ(CodeText(8455), "System has been illegally re-entered.");
}

TEST_F(TransactionTest, DeadlockedLevelsStayUntilRolledBack) {
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  TvxBaseTransactionLevel* one = ctx_->GetTransaction()->GetCurrentLevel();
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ctx_->GetTransaction()->tsRollbackToLevel(one);
  EXPECT_EQ(Level(), 2);  // the levels stay
  EXPECT_EQ(ctx_->Commit(), 10255);
  EXPECT_EQ(CodeText(10255), "A deadlock was detected. You need to rollback this transaction.");
  EXPECT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(ctx_->Commit(), 10255);
  EXPECT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(Level(), 0);
  EXPECT_EQ(ctx_->Commit(), 0);  // the outer level was not deadlocked
}

TEST_F(TransactionTest, ExtendersVetoStartAndCommitButNotRollback) {
  auto* e = new TCountingExtender(ctx_);
  e->VetoAction = vxeaStartTransaction;
  e->VetoCode = 4711;
  EXPECT_EQ(ctx_->StartTransaction(false, false), 4711);
  EXPECT_EQ(ctx_->GetTransaction(), nullptr);
  e->VetoAction = vxeaCommit;
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  EXPECT_EQ(ctx_->Commit(), 4711);
  EXPECT_EQ(Level(), 0);
  e->VetoAction = vxeaRollback;
  EXPECT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(ctx_->GetTransaction(), nullptr);
  EXPECT_EQ(e->After[vxeaRollback], 1);
  EXPECT_EQ(e->After[vxeaStartTransaction], 1);
}

TEST_F(TransactionTest, FailedContextRefusesAndRollsBack) {
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ctx_->atcMarkFailed();
  EXPECT_EQ(ctx_->GetTransaction(), nullptr);
  EXPECT_EQ(ctx_->StartTransaction(false, false), 15443);
}

TEST_F(TransactionTest, StartWithForeignCursorStartsNothing) {
  TvxAbstractSession* other = nullptr;
  ASSERT_EQ(engine_->SessionOpen(other, "x", "", "", vxtest::kFarTimeout), 0);
  TvxAbstractCursor* cursors[] = {nullptr};  // no cursor of this context
  EXPECT_EQ(ctx_->StartTransactionWith(false, false, cursors), 9990);
  EXPECT_EQ(ctx_->GetTransaction(), nullptr);
  EXPECT_EQ(ctx_->StartTransactionWith(false, false, {}), 0);
  EXPECT_EQ(ctx_->Rollback(), 0);
  other->Free();
}

TEST_F(TransactionTest, DestroyingTheContextRollsBack) {
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ctx_->Free();  // no leak, no crash: the levels are rolled back
  ctx_ = nullptr;
}

// ---- table links ------------------------------------------------------------------------------

TEST_F(TransactionTest, LinksGrantShareAndQueueExclusive) {
  TvxServerRootTable* t = Table("Shared");
  // The exclusive request comes from another session (within one session
  // a conflicting exclusive request fails at once: it could only wait for
  // its own thread).
  TvxAbstractSession* s2 = nullptr;
  ASSERT_EQ(engine_->SessionOpen(s2, "other", "", "test", vxtest::kFarTimeout), 0);
  TvxAbstractTransContext* c2 = nullptr;
  ASSERT_EQ(s2->TransContextCreate(c2, vxtest::kFarTimeout), 0);
  auto* ctx2 = static_cast<TvxServerTransContext*>(c2);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx2->StartTransaction(false, false), 0);
  TvxServerTransaction* t1 = ctx_->GetTransaction();
  TvxServerTransaction* t2 = ctx2->GetTransaction();
  auto* l1 = new TvxServerTransactionLevelTableLink(t1->GetCurrentLevel(), t, false, nullptr, nullptr);
  EXPECT_EQ(l1->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
  auto* l2 = new TvxServerTransactionLevelTableLink(t2->GetCurrentLevel(), t, true, nullptr, nullptr);
  EXPECT_EQ(l2->GetState(), TvxServerTransactionLevelTableLink::StateWaiting);
  EXPECT_EQ(t->srtWaitingCount(), 1);
  EXPECT_EQ(t1->tsFindLink(l1->ttlKey()), l1);
  // Without a deadline nobody waits: 10249 at once.
  vxSetDeadline(0, true);
  l2->ttlEnsureEvent();
  EXPECT_EQ(l2->ttlWaitForGrant(), 10249);
  EXPECT_EQ(CodeText(10249), "Lock time out.");
  // The shared holder commits: the waiting exclusive link is granted.
  EXPECT_EQ(ctx_->Commit(), 0);
  EXPECT_EQ(l2->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
  EXPECT_EQ(l2->ttlWaitForGrant(), 0);
  EXPECT_EQ(t->srtWaitingCount(), 0);
  EXPECT_EQ(ctx2->Commit(), 0);
  EXPECT_EQ(t->srtGrantedCount(), 0);
  EXPECT_TRUE(t->srtCanClose(true, false, 0));
  c2->Free();
  t->Free();
}

TEST_F(TransactionTest, WaiterIsWokenWhenGranted) {
  TvxServerRootTable* t = Table("Wake");
  TvxAbstractTransContext* c2 = nullptr;
  ASSERT_EQ(session_->TransContextCreate(c2, vxtest::kFarTimeout), 0);
  auto* ctx2 = static_cast<TvxServerTransContext*>(c2);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx2->StartTransaction(false, false), 0);
  new TvxServerTransactionLevelTableLink(ctx_->GetTransaction()->GetCurrentLevel(), t, true, nullptr, nullptr);
  auto* waiting = new TvxServerTransactionLevelTableLink(ctx2->GetTransaction()->GetCurrentLevel(), t, false,
                                                         nullptr, nullptr);
  waiting->ttlEnsureEvent();
  std::atomic<int32_t> answer{-1};
  std::thread waiter([&] {
    vxSetDeadline(vxtest::kFarTimeout, true);
    answer = waiting->ttlWaitForGrant();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The exclusive holder rolls back; its link goes and the waiter is granted.
  ASSERT_EQ(ctx_->Rollback(), 0);
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  ASSERT_EQ(ctx2->Rollback(), 0);
  c2->Free();
  t->Free();
}

// A shared link upgraded on a nested level: a rollback of that level
// returns the cursors to the shared link, granted again; a commit of the
// level makes the upgrade replace the shared link.
TEST_F(TransactionTest, UpgradeOnNestedLevel) {
  TvxServerRootTable* t = Table("Upgrade");
  TvxObject cursor;
  for (bool commit : {false, true}) {
    ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
    TvxServerTransaction* tr = ctx_->GetTransaction();
    auto* shared = new TvxServerTransactionLevelTableLink(tr->GetCurrentLevel(), t, false, nullptr, nullptr);
    shared->ttlAddCursor(&cursor);
    ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
    auto* up = new TvxServerTransactionLevelTableLink(tr->GetCurrentLevel(), t, true, shared, nullptr);
    EXPECT_EQ(up->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
    EXPECT_EQ(tr->tsFindLink(up->ttlKey()), up);  // T1: one link per table
    EXPECT_FALSE(shared->GetInLinkMap());
    if (commit) {
      EXPECT_EQ(ctx_->Commit(), 0);
      EXPECT_EQ(tr->tsLevelLinkCount(tr->GetCurrentLevel()), 1);
      EXPECT_EQ(tr->tsFindLink(up->ttlKey()), up);
      EXPECT_EQ(up->GetLevel(), tr->GetCurrentLevel());
    } else {
      EXPECT_EQ(ctx_->Rollback(), 0);
      EXPECT_EQ(tr->tsFindLink(shared->ttlKey()), shared);
      EXPECT_EQ(shared->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
      EXPECT_TRUE(shared->GetInTableList());
      ASSERT_EQ(shared->GetCursors().size(), 1u);
      EXPECT_EQ(shared->GetCursors()[0], &cursor);
    }
    EXPECT_EQ(t->srtGrantedCount(), 1);
    EXPECT_EQ(ctx_->Commit(), 0);
    EXPECT_EQ(t->srtGrantedCount(), 0);
  }
  t->Free();
}

// T1 with tables renamed while linked or between links, randomised against
// a model of the link map: a new link enters under its table's name of the
// moment (the key the table keeps follows every rename), and a link that
// goes - its level rolled back, committed into the parent's, the
// transaction ended - takes out exactly its own entry, under whatever name
// the table has then; no entry is ever left naming a freed link.
TEST_F(TransactionTest, LinkMapFollowsRenamesAgainstAModel) {
  using TLink = TvxServerTransactionLevelTableLink;
  std::mt19937 rng(20261215);
  constexpr int TableCount = 4;
  int fresh = 0;
  std::vector<TvxServerRootTable*> tables;
  for (int i = 0; i < TableCount; ++i) tables.push_back(Table("Link" + std::to_string(fresh++)));
  struct TModelLink {
    TLink* Link;
    int Table;
    int Level;
    std::string Key;  // the table's key when the link entered the map
  };
  std::vector<TModelLink> live;
  std::vector<std::string> keysUsed;
  auto keyOf = [&](int i) { return Folder()->GetPath() + "/" + tables[static_cast<size_t>(i)]->GetFileName(); };
  int depth = -1;  // no transaction
  int failures = 0;
  auto check = [&](int step) {
    TvxServerTransaction* tr = ctx_->GetTransaction();
    if (!tr) return;
    if (tr->tsLinkCount() != static_cast<int32_t>(live.size())) {
      ADD_FAILURE() << "step " << step << ": " << tr->tsLinkCount() << " entries, model " << live.size();
      ++failures;
    }
    for (const std::string& k : keysUsed) {
      TLink* expected = nullptr;
      for (const TModelLink& m : live)
        if (m.Key == k) expected = m.Link;
      if (tr->tsFindLink(k) != expected) {
        ADD_FAILURE() << "step " << step << ": entry of " << k;
        ++failures;
      }
    }
    for (const TModelLink& m : live)
      if (m.Link->ttlKey() != keyOf(m.Table)) {
        ADD_FAILURE() << "step " << step << ": link key " << m.Link->ttlKey() << ", table " << keyOf(m.Table);
        ++failures;
      }
  };
  // First the plain case: a rename tried while the table's link stands on a
  // nested level that is then rolled back, the outer level going on.
  const std::vector<int> script = {0, 0, 2, 4, 6};
  for (int step = 0; step < 4000 && failures < 10; ++step) {
    int op = static_cast<int>(rng() % 8);
    if (static_cast<size_t>(step) < script.size()) op = script[static_cast<size_t>(step)];
    if (op <= 1 && depth < 3) {
      ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
      ++depth;
    } else if (op <= 3 && depth >= 0) {
      const int t = static_cast<int>(rng() % TableCount);
      bool linked = false;
      for (const TModelLink& m : live) linked = linked || m.Table == t;
      if (!linked) {
        TvxServerTransaction* tr = ctx_->GetTransaction();
        auto* l = new TLink(tr->GetCurrentLevel(), tables[static_cast<size_t>(t)], rng() % 2 == 0, nullptr, nullptr);
        ASSERT_EQ(l->GetState(), TLink::StateGranted);
        live.push_back({l, t, depth, keyOf(t)});
        if (std::find(keysUsed.begin(), keysUsed.end(), keyOf(t)) == keysUsed.end()) keysUsed.push_back(keyOf(t));
      }
    } else if (op == 4) {
      // A rename, linked or not, to a name never used before (in the script:
      // the table just linked).
      const size_t t = static_cast<size_t>(step) < script.size() && !live.empty()
                           ? static_cast<size_t>(live.back().Table)
                           : rng() % TableCount;
      bool linked = false;
      for (const TModelLink& m : live) linked = linked || m.Table == static_cast<int>(t);
      // A linked table keeps its name (and its key); any other takes the new one.
      if (tables[t]->srtRenameInMemory("Link" + std::to_string(fresh++)) == linked) {
        ADD_FAILURE() << "step " << step << ": rename of " << (linked ? "a linked" : "an unlinked") << " table";
        ++failures;
      }
    } else if (op == 5 && depth >= 0) {
      ASSERT_EQ(ctx_->Commit(), 0);
      if (depth == 0) {
        live.clear();
      } else {
        for (TModelLink& m : live)
          if (m.Level == depth) m.Level = depth - 1;
      }
      --depth;
    } else if (op == 6 && depth >= 0) {
      ASSERT_EQ(ctx_->Rollback(), 0);
      std::erase_if(live, [&](const TModelLink& m) { return m.Level == depth; });
      --depth;
    }
    check(step);
  }
  while (depth-- >= 0) ASSERT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(failures, 0);
  for (TvxServerRootTable* t : tables) t->Free();
}

TEST_F(TransactionTest, ClosingCheckFreesTheGrantedLinksOfATemporaryTableOnly) {
  auto d = MakeDictionary();
  TvxServerRootTable* temp = nullptr;
  ASSERT_EQ(Folder()->sfCreateRootTable("", "", temp, 3, d.get(), 0), 0) << PendingText();
  TvxServerRootTable* kept = Table("Kept");
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  TvxServerTransaction* tr = ctx_->GetTransaction();
  auto* l = new TvxServerTransactionLevelTableLink(tr->GetCurrentLevel(), temp, true, nullptr, nullptr);
  new TvxServerTransactionLevelTableLink(tr->GetCurrentLevel(), kept, false, nullptr, nullptr);
  const std::string key = l->ttlKey();
  EXPECT_EQ(tr->tsLinkCount(), 2);
  // An in-use count other than the expected one keeps the links.
  EXPECT_FALSE(temp->srtCanClose(false, false, 1));
  EXPECT_EQ(temp->srtGrantedCount(), 1);
  // The temporary table lets its link go and closes; the transaction
  // forgets the link and goes on with its other table.
  EXPECT_TRUE(temp->srtCanClose(false, false, 0));
  EXPECT_EQ(temp->srtGrantedCount(), 0);
  EXPECT_EQ(tr->tsFindLink(key), nullptr);
  EXPECT_EQ(tr->tsLinkCount(), 1);
  EXPECT_EQ(tr->tsLevelLinkCount(tr->GetCurrentLevel()), 1);
  // An ordinary table keeps its granted link.
  EXPECT_FALSE(kept->srtCanClose(true, false, 0));
  temp->Free();
  ASSERT_EQ(ctx_->Commit(), 0);
  EXPECT_TRUE(kept->srtCanClose(true, false, 0));
  kept->Free();
}

TEST_F(TransactionTest, NestedCommitMovesLinksToTheParent) {
  TvxServerRootTable* a = Table("A");
  TvxServerRootTable* b = Table("B");
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  TvxServerTransaction* tr = ctx_->GetTransaction();
  new TvxServerTransactionLevelTableLink(tr->GetCurrentLevel(), a, false, nullptr, nullptr);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  new TvxServerTransactionLevelTableLink(tr->GetCurrentLevel(), b, true, nullptr, nullptr);
  EXPECT_EQ(tr->tsLevelLinkCount(tr->GetCurrentLevel()), 1);
  ASSERT_EQ(ctx_->Commit(), 0);
  EXPECT_EQ(tr->tsLevelLinkCount(tr->GetCurrentLevel()), 2);
  EXPECT_EQ(tr->tsLinkCount(), 2);
  ASSERT_EQ(ctx_->Commit(), 0);  // exclusive: the table's commit brackets run
  EXPECT_TRUE(a->srtCanClose(true, false, 0));
  EXPECT_TRUE(b->srtCanClose(true, false, 0));
  a->Free();
  b->Free();
}

TEST_F(TransactionTest, SnapshotLinksTakeNoLock) {
  TvxServerRootTable* t = Table("Snap");
  ASSERT_EQ(ctx_->stcStartTransaction(false, false, true, false), 0);
  TvxAbstractTransContext* c2 = nullptr;
  ASSERT_EQ(session_->TransContextCreate(c2, vxtest::kFarTimeout), 0);
  auto* ctx2 = static_cast<TvxServerTransContext*>(c2);
  ASSERT_EQ(ctx2->StartTransaction(false, false), 0);
  new TvxServerTransactionLevelTableLink(ctx2->GetTransaction()->GetCurrentLevel(), t, true, nullptr, nullptr);
  auto* snap = new TvxServerTransactionLevelTableLink(ctx_->GetTransaction()->GetCurrentLevel(), t, false, nullptr,
                                                      nullptr);
  EXPECT_TRUE(snap->GetSnapshot());
  EXPECT_EQ(snap->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
  EXPECT_EQ(t->srtGrantedCount(), 1);  // the snapshot link is in the further list
  EXPECT_EQ(ctx_->Commit(), 0);
  EXPECT_EQ(ctx2->Commit(), 0);
  c2->Free();
  t->Free();
}

// ---- the journal decision, under the fault-injecting file system --------------------------------
//
// A journalled (fail-safe) commit whose table writes fail after the journal
// was complete leaves the journal for recovery; the folder then refuses
// every further commit that writes to it until recovery has run, so the
// journal is never replayed or undone over a later commit (T7, F6).

// A buffer manager whose write-through commit the tests can call, as the
// buffer manager does by itself when memory runs short.
class TWriteThroughBufferManager : public TvxBufferManager {
 public:
  using TvxBufferManager::TvxBufferManager;
  bool CommitWriteThrough(TvxBaseTransaction* t) {
    GetPadlock().Lock();
    bool r = false;
    try {
      r = bmCommitWriteThrough(t);
    } catch (...) {
      GetPadlock().Unlock();
      throw;
    }
    GetPadlock().Unlock();
    return r;
  }
};

class TTestEngine : public TvxServerEngine {
 public:
  TvxBufferManager* seCreateBufferManager(const std::string& path) override {
    return new TWriteThroughBufferManager(path);
  }
};

class JournalDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    vxServerStartup();
    previous_ = vxos::SetFileSystem(&fs_);
    fs_.AddDirectory("/db");
    fs_.AddDirectory("/tmp");
    engine_.SetTempStorePath("/tmp");
    engine_.SetTempStoreSize(0);
    engine_.SetMaxRAM(16);
    engine_.Open();
    NewFolder();
    auto d = MakeDictionary();
    ASSERT_EQ(folder_->sfCreateTable(false, "T", 0, d.get(), 0, ""), 0) << PendingText();
    OpenTable();
    // One data block, committed on disk.
    auto* t = NewTransaction();
    auto header = access_->baOpenHeader(t, true);
    TvxReleaseHandle r;
    uint8_t* image = header->AllocateBlock(t, 1, r);
    std::memcpy(image, "VXDH", 4);
    block_ = static_cast<uint32_t>(image[4] | image[5] << 8 | image[6] << 16 | image[7] << 24);
    std::memset(image + 16, 0x10, 64);
    r.Release();
    header.reset();
    t->Commit();
  }
  void TearDown() override {
    CloseTable();
    engine_.Close();
    vxos::SetFileSystem(previous_);
  }
  void NewFolder() {
    TvxPadlockGuard g(engine_.GetFolderLock());
    folder_ = vxNewServerObject<TvxServerFolder>(static_cast<TvxServerEngine*>(&engine_), std::string("/db/"));
  }
  void OpenTable() {
    table_ = vxNewServerObject<TvxServerRootTable>(folder_, std::string("T"), TvxServerOpenMode::ReadWrite,
                                                   TvxServerShareMode::Shared, TvxTableScope{0});
    table_->srtOpenFiles(nullptr, {}, 0, 0);
    access_ = std::make_unique<TvxBlockAccess>(table_->GetFile(0), 0, "T", nullptr);
  }
  void CloseTable() {
    access_.reset();
    if (table_) table_->Free();
    table_ = nullptr;
  }
  TvxServerTransaction* NewTransaction() {
    auto* t = new TvxServerTransaction(engine_.GetBufferManager(), nullptr, false, true, false);
    t->tsUseFolder(folder_);
    return t;
  }
  void Put(TvxServerTransaction* t, uint8_t value) {
    TvxReleaseHandle r;
    uint8_t* image = access_->baGetBlock(t, block_, r, true, 1);
    std::memset(image + 16, value, 64);
    r.Release();
  }
  // Commits; the code of the failure, 0 on success. A failed transaction
  // is rolled back.
  int32_t Commit(TvxServerTransaction* t) {
    try {
      t->Commit();
      return 0;
    } catch (...) {
      const int32_t r = vxConvertCurrentException();
      t->Rollback();
      return r;
    }
  }
  uint8_t OnDisk() {
    std::vector<uint8_t> b = fs_.Contents("/db/T.vx1");
    const size_t at = static_cast<size_t>(block_) * 4096 + 16;
    return b.size() > at ? b[at] : 0;
  }
  // Journal files that recovery would still apply: complete by their
  // header, or by sealed records (the folder's reusable journal file holds
  // one between commits only with its first record unsealed).
  size_t Journals() {
    std::vector<std::string> names;
    fs_.ListFolder("/db/", names);
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [this](const std::string& n) {
      if (n.size() <= 4 || n.substr(n.size() - 4) != ".v$2") return false;
      const std::vector<uint8_t> j = fs_.Contents("/db/" + n);
      const bool marked = j.size() >= 12 && j[4] == 0xFF && j[5] == 0xFF && j[6] == 0xFF && j[7] == 0xFF;
      const bool sealed = j.size() >= 12 + 268 && j[12 + 10] == 1;
      return marked || sealed;
    }));
  }
  // The 1-based number of the first write to the table file in a commit of
  // one changed block, measured on a commit that goes through.
  int FirstTableWrite(uint8_t value) {
    fs_.ClearLog();
    auto* t = NewTransaction();
    Put(t, value);
    EXPECT_EQ(Commit(t), 0);
    int n = 0;
    for (const auto& e : fs_.Log()) {
      if (e.Kind != TFaultFileSystem::OpWrite) continue;
      ++n;
      if (e.Path == "/db/T.vx1") return n;
    }
    return -1;
  }

  TFaultFileSystem fs_;
  vxos::IFileSystem* previous_ = nullptr;
  TTestEngine engine_;
  TvxServerFolder* folder_ = nullptr;
  TvxServerRootTable* table_ = nullptr;
  std::unique_ptr<TvxBlockAccess> access_;
  uint32_t block_ = 0;
};

TEST_F(JournalDecision, FailSafeCommitIsJournalledAndOnDisk) {
  fs_.ClearLog();
  auto* t = NewTransaction();
  Put(t, 0x11);
  ASSERT_EQ(Commit(t), 0);
  bool journalWrite = false, tableAfterJournal = false;
  for (const auto& e : fs_.Log()) {
    if (e.Kind == TFaultFileSystem::OpWrite && e.Path.find(".v$2") != std::string::npos) journalWrite = true;
    if (e.Kind == TFaultFileSystem::OpWrite && e.Path == "/db/T.vx1" && journalWrite) tableAfterJournal = true;
  }
  EXPECT_TRUE(journalWrite);
  EXPECT_TRUE(tableAfterJournal);
  EXPECT_EQ(Journals(), 0u);
  fs_.PowerLoss();  // what the commit reported done survives
  EXPECT_EQ(OnDisk(), 0x11);
}

// seoForceFailSafe journals every transaction, also one started without
// fail-safe; without the option such a commit writes no journal.
TEST_F(JournalDecision, ForceFailSafeJournalsEveryTransaction) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "not forced");
    engine_.SetOptions(forced ? vxDefaultServerEngineOptions | vxSeo(seoForceFailSafe) : vxDefaultServerEngineOptions);
    fs_.ClearLog();
    auto* t = new TvxServerTransaction(engine_.GetBufferManager(), nullptr, false, false, false);
    t->tsUseFolder(folder_);
    EXPECT_EQ(t->tsIsFailSafe(), forced);
    Put(t, forced ? 0x21 : 0x22);
    ASSERT_EQ(Commit(t), 0) << PendingText();
    bool journalWrite = false, tableAfterJournal = false;
    for (const auto& e : fs_.Log()) {
      if (e.Kind == TFaultFileSystem::OpWrite && e.Path.find(".v$2") != std::string::npos) journalWrite = true;
      if (e.Kind == TFaultFileSystem::OpWrite && e.Path == "/db/T.vx1" && journalWrite) tableAfterJournal = true;
    }
    EXPECT_EQ(journalWrite, forced);
    EXPECT_EQ(tableAfterJournal, forced);
  }
  fs_.PowerLoss();  // the forced commit was on disk when it returned
  EXPECT_EQ(OnDisk(), 0x21);
}

// T9: a commit's links leave the table's lock queue (waiters are granted)
// before its blocks are written; the table stays in use until they are,
// so no pass over inactive tables may free it while the commit writes it.
// Both a journalled commit and one without a journal.
TEST_F(JournalDecision, TableStaysInUseUntilTheCommitWroteIt) {
  for (const bool failSafe : {true, false}) {
    SCOPED_TRACE(failSafe ? "journalled" : "without journal");
    auto* t = new TvxServerTransaction(engine_.GetBufferManager(), nullptr, false, failSafe, false);
    t->tsUseFolder(folder_);
    {
      TvxPadlockGuard g(table_->GetLockQueueLock());
      auto* link = new TvxServerTransactionLevelTableLink(t->GetCurrentLevel(), table_, true, nullptr, nullptr);
      ASSERT_EQ(link->GetState(), TvxServerTransactionLevelTableLink::StateGranted);
    }
    Put(t, failSafe ? 0x21 : 0x22);
    EXPECT_FALSE(table_->srtCanClose(false, false, 0));  // the link holds it
    int tableWrites = 0, closableWhileWritten = 0;
    fs_.OnWrite = [&](const std::string& path, int64_t) {
      if (path != "/db/T.vx1") return;
      ++tableWrites;
      // What a pass over inactive tables would find (srtCanClose).
      if (table_->srtGetInUse() == 0 && table_->srtGrantedCount() == 0) ++closableWhileWritten;
    };
    EXPECT_EQ(Commit(t), 0);
    fs_.OnWrite = nullptr;
    EXPECT_GT(tableWrites, 0);
    EXPECT_EQ(closableWhileWritten, 0);
    EXPECT_EQ(table_->srtGetInUse(), 0);  // given back afterwards
    EXPECT_TRUE(table_->srtCanClose(false, false, 0));
  }
}

// A commit whose table write fails is undone at once: nothing of it stays
// visible or on disk, no journal is left behind, the folder goes on.
TEST_F(JournalDecision, FailedJournalledCommitIsUndoneAtOnce) {
  const int n = FirstTableWrite(0x11);
  ASSERT_GT(n, 1);
  ASSERT_EQ(OnDisk(), 0x11);
  fs_.InjectError(TFaultFileSystem::OpWrite, n, EIO);
  auto* b = NewTransaction();
  Put(b, 0x22);
  EXPECT_NE(Commit(b), 0);
  fs_.ClearErrors();
  EXPECT_FALSE(folder_->GetRecoveryPending());
  EXPECT_EQ(Journals(), 0u);
  EXPECT_EQ(OnDisk(), 0x11);
  auto* c = NewTransaction();
  Put(c, 0x33);
  ASSERT_EQ(Commit(c), 0) << PendingText();
  fs_.PowerLoss();
  EXPECT_EQ(OnDisk(), 0x33);
}

// When the undo cannot reach the disk either, the journal stays and the
// folder takes no further writing commit until recovery has run on it.
TEST_F(JournalDecision, FailedUndoBlocksTheFolderUntilRecovery) {
  const int n = FirstTableWrite(0x11);
  ASSERT_GT(n, 1);
  ASSERT_EQ(OnDisk(), 0x11);
  // Every table and journal write from the commit's first table write on fails.
  fs_.InjectError(TFaultFileSystem::OpWrite, n, EIO, true);
  auto* b = NewTransaction();
  Put(b, 0x22);
  EXPECT_NE(Commit(b), 0);
  fs_.ClearErrors();
  EXPECT_TRUE(folder_->GetRecoveryPending());
  EXPECT_EQ(Journals(), 1u);  // the complete journal stays for recovery
  // The journal is never replayed or undone over a later commit: the
  // commit's table refuses every change (9218) ...
  auto* c = NewTransaction();
  int32_t code = 0;
  try {
    Put(c, 0x33);
  } catch (const EvxBaseException& x) {
    code = x.GetErrorCode();
  }
  EXPECT_EQ(code, 9218);
  EXPECT_EQ(Commit(c), 0);  // nothing reached it
  // An empty commit writes nothing and goes through.
  auto* e = NewTransaction();
  EXPECT_EQ(Commit(e), 0);
  // Recovery needs the folder's tables closed; then commits go on.
  EXPECT_EQ(folder_->sfRecoverJournals("db"), 10031);
  CloseTable();
  EXPECT_EQ(folder_->sfRecoverJournals("db"), 0) << PendingText();
  EXPECT_FALSE(folder_->GetRecoveryPending());
  EXPECT_EQ(Journals(), 0u);
  // The reusable journal file holds redo journals (a commit may be reported
  // done while its journal lingers there): with its undo kept off the disk,
  // the failed commit is completed whole by recovery - never a mix.
  EXPECT_EQ(OnDisk(), 0x22);
  OpenTable();
  auto* d = NewTransaction();
  Put(d, 0x44);
  ASSERT_EQ(Commit(d), 0);
  // A later recovery finds nothing to replay over the new commit.
  CloseTable();
  EXPECT_EQ(folder_->sfRecoverJournals("db"), 0);
  EXPECT_EQ(OnDisk(), 0x44);
  OpenTable();
}

// A write-through commit (the buffer manager commits a transaction early
// when memory runs short) must leave the transaction its journal, so that
// the transaction's final commit is journalled too.
TEST_F(JournalDecision, WriteThroughCommitKeepsTheJournal) {
  const int n = FirstTableWrite(0x11);  // the shape of a one-block journalled commit
  ASSERT_GT(n, 1);
  auto* bm = static_cast<TWriteThroughBufferManager*>(engine_.GetBufferManager());
  auto* t = NewTransaction();
  Put(t, 0x55);
  ASSERT_NE(t->GetJournal(), nullptr) << "the first write to a disk file arms the journal";
  ASSERT_TRUE(bm->CommitWriteThrough(t));
  EXPECT_EQ(OnDisk(), 0x55);
  ASSERT_NE(t->GetJournal(), nullptr) << "the early commit used up the transaction's journal";
  // The final commit of the same transaction fails at its first table
  // write: recovery undoes it completely from the journal.
  Put(t, 0x66);
  fs_.InjectError(TFaultFileSystem::OpWrite, n, EIO);
  EXPECT_NE(Commit(t), 0);
  fs_.ClearErrors();
  CloseTable();
  EXPECT_EQ(folder_->sfRecoverJournals("db"), 0) << PendingText();
  EXPECT_EQ(OnDisk(), 0x55);
  OpenTable();
}

// A fail-safe transaction makes its journal when it first writes a file on
// disk, not when it links a table: one that only reads makes none, and
// the first write arms it however the folder and the write come in order.
TEST_F(JournalDecision, JournalArmedAtTheFirstDiskWrite) {
  FirstTableWrite(0x11);
  // Reads only: no journal, and its commit leaves no journal file.
  auto* r = NewTransaction();
  {
    TvxReleaseHandle h;
    ASSERT_NE(access_->baGetBlock(r, block_, h, false, 1), nullptr);
  }
  EXPECT_EQ(r->GetJournal(), nullptr);
  ASSERT_EQ(Commit(r), 0);
  EXPECT_EQ(Journals(), 0u);
  // The folder given before the write: the write arms it.
  auto* w = NewTransaction();
  EXPECT_EQ(w->GetJournal(), nullptr);
  Put(w, 0x22);
  EXPECT_NE(w->GetJournal(), nullptr);
  ASSERT_EQ(Commit(w), 0);
  EXPECT_EQ(OnDisk(), 0x22);
  // The write before the folder is known: the folder arms it.
  auto* late = new TvxServerTransaction(engine_.GetBufferManager(), nullptr, false, true, false);
  Put(late, 0x33);
  EXPECT_EQ(late->GetJournal(), nullptr);
  late->tsUseFolder(folder_);
  EXPECT_NE(late->GetJournal(), nullptr);
  ASSERT_EQ(Commit(late), 0);
  EXPECT_EQ(OnDisk(), 0x33);
  // Not fail-safe: never a journal.
  auto* plain = new TvxServerTransaction(engine_.GetBufferManager(), nullptr, false, false, false);
  plain->tsUseFolder(folder_);
  Put(plain, 0x44);
  EXPECT_EQ(plain->GetJournal(), nullptr);
  ASSERT_EQ(Commit(plain), 0);
  EXPECT_EQ(OnDisk(), 0x44);
}

// Work that holds a change in memory until its transaction asks it to
// write (it then puts `Value` into the data block).
class THoldingWork final : public IvxTransactionWork {
 public:
  THoldingWork(std::function<void(TvxServerTransaction*)> write) : write_(std::move(write)) {}
  void LevelCommitted(TvxBaseTransaction*, int32_t) override {}
  void LevelRolledBack(TvxBaseTransaction*, int32_t levelNo) override {
    if (levelNo == 0) Holds = false;
  }
  void PrepareCommit(TvxBaseTransaction* t) override {
    if (!Holds) return;
    write_(static_cast<TvxServerTransaction*>(t));
    Holds = false;
  }
  void TransactionGone(TvxBaseTransaction*) override {}
  bool HoldsChanges() const override { return Holds; }
  bool Holds = true;

 private:
  std::function<void(TvxServerTransaction*)> write_;
};

// C10: no write-through commit while the transaction's work holds changes
// in memory - it becomes pending - and the pending one, made when a nested
// level's commit returns to the outermost level, has the work write first:
// what it made durable carries the work's change, and a rollback after it
// keeps both.
TEST_F(JournalDecision, AWriteThroughWaitsForTheWorkAndCarriesWhatItHeld) {
  auto* bm = static_cast<TWriteThroughBufferManager*>(engine_.GetBufferManager());
  auto* t = NewTransaction();
  THoldingWork work([this](TvxServerTransaction* w) { Put(w, 0x66); });
  t->btAddWork(&work);
  Put(t, 0x55);
  EXPECT_FALSE(bm->CommitWriteThrough(t)) << "committed early while the work held a change";
  EXPECT_TRUE(t->GetWriteThroughPending());
  EXPECT_NE(OnDisk(), 0x55);
  t->StartLevel();
  t->Commit();  // the nested level: the pending write-through follows
  EXPECT_FALSE(t->GetWriteThroughPending());
  EXPECT_FALSE(work.Holds);
  EXPECT_EQ(OnDisk(), 0x66) << "the write-through carries what the work held";
  Put(t, 0x77);
  t->btRemoveWork(&work);
  t->Rollback();
  EXPECT_EQ(OnDisk(), 0x66);
  // Without held changes the write-through comes at once.
  t = NewTransaction();
  Put(t, 0x44);
  EXPECT_TRUE(bm->CommitWriteThrough(t));
  EXPECT_EQ(OnDisk(), 0x44);
  t->Rollback();
}

// Work that records what its transaction tells it.
class TRecordingWork final : public IvxTransactionWork {
 public:
  void LevelCommitted(TvxBaseTransaction*, int32_t levelNo) override { Log += "c" + std::to_string(levelNo) + " "; }
  void LevelRolledBack(TvxBaseTransaction*, int32_t levelNo) override { Log += "r" + std::to_string(levelNo) + " "; }
  void PrepareCommit(TvxBaseTransaction* t) override {
    Log += "prepare(" + std::to_string(t->GetCurrentLevel()->GetLevelNo()) + ") ";
    if (FailPrepare) throw EvxServerEngineException::CreateCode(9218);
  }
  void NestedLevelCommitted(TvxBaseTransaction* t) override {
    Log += "after(" + std::to_string(t->GetCurrentLevel()->GetLevelNo()) + ") ";
  }
  void TransactionGone(TvxBaseTransaction*) override { Log += "gone"; }
  bool TellsNestedCommits() const override { return Tells; }
  std::string Log;
  bool FailPrepare = false;
  bool Tells = true;
};

// A transaction tells its work of every level's end with the level's
// number, asks it to write before the outermost commit (with the
// outermost level current), and tells it once that it is gone; a failed
// preparation fails the commit and leaves only the rollback.
TEST_F(TransactionTest, WorkHearsOfEveryLevelEndAndPreparesTheOutermostCommit) {
  struct TCase {
    const char* What;
    std::function<void(TvxServerTransContext*)> Steps;
    const char* Log;
  };
  const TCase cases[] = {
      {"nested levels committed",
       [](TvxServerTransContext* c) {
         ASSERT_EQ(c->StartTransaction(false, false), 0);
         ASSERT_EQ(c->StartTransaction(false, false), 0);
         ASSERT_EQ(c->Commit(), 0);
         ASSERT_EQ(c->Commit(), 0);
         ASSERT_EQ(c->Commit(), 0);
       },
       "c2 after(1) c1 after(0) prepare(0) gone"},
      {"a nested level rolled back, then the whole transaction",
       [](TvxServerTransContext* c) {
         ASSERT_EQ(c->StartTransaction(false, false), 0);
         ASSERT_EQ(c->StartTransaction(false, false), 0);
         ASSERT_EQ(c->Rollback(), 0);
         ASSERT_EQ(c->Rollback(), 0);
         ASSERT_EQ(c->Rollback(), 0);
       },
       "r2 r1 r0 gone"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
    TRecordingWork work;
    ctx_->GetTransaction()->btAddWork(&work);
    ctx_->GetTransaction()->btAddWork(&work);  // named once
    k.Steps(ctx_);
    EXPECT_EQ(ctx_->GetTransaction(), nullptr);
    EXPECT_EQ(work.Log, k.Log);
  }
  // A failed preparation: the commit fails, the transaction stays for its rollback.
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  TRecordingWork work;
  work.FailPrepare = true;
  ctx_->GetTransaction()->btAddWork(&work);
  EXPECT_EQ(ctx_->Commit(), 9218);
  ASSERT_NE(ctx_->GetTransaction(), nullptr);
  EXPECT_EQ(ctx_->Commit(), 15443) << "only a rollback is left";
  EXPECT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(work.Log, "prepare(0) r0 gone");
  // Work that leaves before the transaction ends hears nothing more.
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  TRecordingWork left;
  ctx_->GetTransaction()->btAddWork(&left);
  ctx_->GetTransaction()->btRemoveWork(&left);
  EXPECT_EQ(ctx_->Commit(), 0);
  EXPECT_EQ(left.Log, "");
  // A work that is not told of nested commits hears everything else, in
  // turn with one that is; a work told of them hears no more of them
  // once it left.
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  TRecordingWork quiet, told, gone;
  quiet.Tells = false;
  ctx_->GetTransaction()->btAddWork(&quiet);
  ctx_->GetTransaction()->btAddWork(&told);
  ctx_->GetTransaction()->btAddWork(&gone);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx_->Commit(), 0);
  ctx_->GetTransaction()->btRemoveWork(&gone);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx_->Commit(), 0);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx_->Rollback(), 0);
  EXPECT_EQ(ctx_->Commit(), 0);
  EXPECT_EQ(quiet.Log, "c1 c1 r1 prepare(0) gone");
  EXPECT_EQ(told.Log, "c1 after(0) c1 after(0) r1 prepare(0) gone");
  EXPECT_EQ(gone.Log, "c1 after(0) ");
}

}  // namespace
