// Transaction contexts, server transactions with their levels, and the
// transaction-level table links.
#include <gtest/gtest.h>

#include <thread>

#include "server_test_util.h"
#include "vxsrBlockAccess.h"

using namespace vxtest;

namespace {

class TransactionTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    TvxAbstractTransContext* c = nullptr;
    ASSERT_EQ(session_->TransContextCreate(c, 10000), 0);
    ctx_ = static_cast<TvxServerTransContext*>(c);
  }
  int32_t Level() {
    int32_t level = -1;
    const int32_t r = ctx_->GetTransactionLevel(level);
    return r ? -r : level;
  }
  // An open root table of the fixture's folder (kind 2: no files).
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

}  // namespace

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
  ASSERT_EQ(engine_->SessionOpen(other, "x", "", "", 1000), 0);
  TvxAbstractCursor* fake = reinterpret_cast<TvxAbstractCursor*>(other);  // not a cursor of this context
  TvxAbstractCursor* cursors[] = {fake};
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
  TvxAbstractTransContext* c2 = nullptr;
  ASSERT_EQ(session_->TransContextCreate(c2, 1000), 0);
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
  EXPECT_TRUE(t->srtCanClose(false, false, 0));
  c2->Free();
  t->Free();
}

TEST_F(TransactionTest, WaiterIsWokenWhenGranted) {
  TvxServerRootTable* t = Table("Wake");
  TvxAbstractTransContext* c2 = nullptr;
  ASSERT_EQ(session_->TransContextCreate(c2, 1000), 0);
  auto* ctx2 = static_cast<TvxServerTransContext*>(c2);
  ASSERT_EQ(ctx_->StartTransaction(false, false), 0);
  ASSERT_EQ(ctx2->StartTransaction(false, false), 0);
  new TvxServerTransactionLevelTableLink(ctx_->GetTransaction()->GetCurrentLevel(), t, true, nullptr, nullptr);
  auto* waiting = new TvxServerTransactionLevelTableLink(ctx2->GetTransaction()->GetCurrentLevel(), t, false,
                                                         nullptr, nullptr);
  waiting->ttlEnsureEvent();
  std::atomic<int32_t> answer{-1};
  std::thread waiter([&] {
    vxSetDeadline(5000, true);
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
  EXPECT_TRUE(a->srtCanClose(false, false, 0));
  EXPECT_TRUE(b->srtCanClose(false, false, 0));
  a->Free();
  b->Free();
}

TEST_F(TransactionTest, SnapshotLinksTakeNoLock) {
  TvxServerRootTable* t = Table("Snap");
  ASSERT_EQ(ctx_->stcStartTransaction(false, false, true, false), 0);
  TvxAbstractTransContext* c2 = nullptr;
  ASSERT_EQ(session_->TransContextCreate(c2, 1000), 0);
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
