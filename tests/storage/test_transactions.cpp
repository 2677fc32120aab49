// Transactions: nested levels committing into and rolling back from their
// parents, the order in which a commit writes, block 0 stamping, snapshot
// consistency across files, level states, write-through commits and
// injected I/O errors during commits.
#include <gtest/gtest.h>

#include "transaction_test_util.h"
#include "vxsrFileHandling.h"

using namespace vxtest;

namespace {

class TransactionTest : public TransactionFixture {};

// Number of versions in the chain of a block.
int Versions(TvxReadOnlyBlock* b) {
  int n = 0;
  for (TvxModifiedBlock* m = b ? b->GetNewest() : nullptr; m; m = m->GetOuter()) ++n;
  return n;
}

// ---- nested levels ---------------------------------------------------------------------------

TEST_F(TransactionTest, NestedLevelsCommitAndRollBackToExactlyTheRightImages) {
  Create("/db/n.dat", 4);  // blocks 1..4 hold 1..4
  const std::string f = "/db/n.dat";
  TTxn t(bm_.get());
  Poke(f, &t, 1, 10);  // level 0
  t.StartLevel();      // level 1
  Poke(f, &t, 1, 11);
  Poke(f, &t, 2, 21);
  t.StartLevel();  // level 2
  Poke(f, &t, 1, 12);
  Poke(f, &t, 3, 32);
  EXPECT_EQ(Versions(bm_->bmFindBlock(File(f), 1)), 3);
  EXPECT_EQ(Peek(f, &t, 1), 12);

  t.Rollback();  // level 2 goes
  EXPECT_EQ(t.GetCurrentLevel()->GetLevelNo(), 1);
  EXPECT_EQ(Peek(f, &t, 1), 11);
  EXPECT_EQ(Peek(f, &t, 2), 21);
  EXPECT_EQ(Peek(f, &t, 3), 3) << "block 3 was only changed on level 2";
  EXPECT_EQ(bm_->bmFindBlock(File(f), 3)->GetWriter(), nullptr);

  t.Commit();  // level 1 into level 0
  TvxBaseTransactionLevel* outer = t.GetCurrentLevel();
  EXPECT_EQ(outer->GetLevelNo(), 0);
  EXPECT_EQ(Versions(bm_->bmFindBlock(File(f), 1)), 1) << "one version on the enclosing level, holding the inner image";
  EXPECT_EQ(bm_->bmFindBlock(File(f), 1)->GetNewest()->GetLevel(), outer);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 2)->GetNewest()->GetLevel(), outer) << "moved to the enclosing level";
  EXPECT_EQ(outer->GetChangedCount(), 2);
  EXPECT_EQ(Peek(f, &t, 1), 11);
  EXPECT_EQ(Peek(f, &t, 2), 21);

  t.StartLevel();
  Poke(f, &t, 1, 99);
  Poke(f, &t, 4, 98);
  t.Rollback();
  EXPECT_EQ(Peek(f, &t, 1), 11);
  EXPECT_EQ(Peek(f, &t, 4), 4);

  EXPECT_EQ(Peek(f, nullptr, 1), 1) << "others see the committed images until the commit";
  t.Commit();
  TTxn reader(bm_.get());
  const int expected[] = {0, 11, 21, 3, 4};
  for (uint32_t b = 1; b <= 4; ++b) EXPECT_EQ(Peek(f, &reader, b), expected[b]) << b;
  // And so does the file.
  std::vector<uint8_t> disk = fs_.Contents(f);
  for (uint32_t b = 1; b <= 4; ++b) EXPECT_EQ(disk[b * 4096 + 16], expected[b]) << b;
}

TEST_F(TransactionTest, RollingBackFreesNewBlocksAndRestoresTheUsedBlockCount) {
  const std::string f = "/db/r.dat";
  Create(f, 2);
  TTxn t(bm_.get());
  Allocate(f, &t, 7);  // block 3 on level 0
  t.StartLevel();
  const uint32_t b4 = Allocate(f, &t, 8);
  EXPECT_EQ(b4, 4u);
  EXPECT_EQ(File(f)->GetWriterUsedBlocks(), 5u);
  t.Rollback();
  EXPECT_EQ(File(f)->GetWriterUsedBlocks(), 4u) << "the writer's count follows the remaining header version";
  EXPECT_EQ(Used(f, &t), 4u);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 4), nullptr) << "a block only the level created is freed";
  EXPECT_NE(bm_->bmFindBlock(File(f), 3), nullptr);
  t.Rollback();
  EXPECT_EQ(bm_->bmFindBlock(File(f), 3), nullptr);
  EXPECT_EQ(File(f)->GetWriter(), nullptr);
  EXPECT_EQ(Used(f, nullptr), 3u);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 0)->GetWriter(), nullptr);
}

TEST_F(TransactionTest, ImplicitTransactionsOnlyCountNestedStarts) {
  const std::string f = "/db/i.dat";
  Create(f, 1);
  TTxn t(bm_.get());
  t.btCloseLevel();
  TvxBaseTransactionLevel* level = t.GetCurrentLevel();
  EXPECT_EQ(t.StartLevel(), level);
  EXPECT_EQ(level->GetNesting(), 1);
  EXPECT_TRUE(t.btIsNested());
  Poke(f, &t, 1, 50);
  t.Commit();  // only lowers the count
  EXPECT_EQ(level->GetNesting(), 0);
  EXPECT_EQ(Peek(f, nullptr, 1), 1) << "nothing was committed";
  t.StartLevel();
  t.Rollback();  // only counts, but marks the level corrupt
  EXPECT_EQ(t.btCheckState(), 15443);
  TRaised r = Raised([&] { t.Commit(); });
  EXPECT_EQ(r.Code, 15443);
  t.Rollback();
  EXPECT_EQ(Peek(f, nullptr, 1), 1);
}

TEST_F(TransactionTest, LevelStatesDecideWhatCommitAnswers) {
  struct Case {
    const char* what;
    void (*mark)(TTxn&);
    int32_t code;
  } cases[] = {
      {"active", [](TTxn&) {}, 0},
      {"failed", [](TTxn& t) { t.MarkFailed(); }, 15443},
      {"corrupt", [](TTxn& t) { t.btMarkCorrupt(); }, 15443},
      {"deadlocked", [](TTxn& t) { t.GetCurrentLevel()->tlMarkDeadlocked(); }, 10255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTxn t(bm_.get());
    c.mark(t);
    EXPECT_EQ(t.btCheckState(), c.code);
    t.Rollback();
  }
  TTxn t(bm_.get());
  t.btLockLevel();
  EXPECT_TRUE(t.btLevelInUse());
  EXPECT_EQ(Raised([&] { t.Commit(); }).Code, 8455);
  t.btUnlockLevel();
  EXPECT_FALSE(t.btLevelInUse());
  // Deadlock marks the level and every deeper one; the server then rolls
  // each back with bmRollbackLevel, innermost first.
  const std::string f = "/db/d.dat";
  Create(f, 2);
  TvxBaseTransactionLevel* zero = t.GetCurrentLevel();
  Poke(f, &t, 1, 5);
  TvxBaseTransactionLevel* one = t.StartLevel();
  Poke(f, &t, 1, 6);
  TvxBaseTransactionLevel* two = t.StartLevel();
  Poke(f, &t, 2, 7);
  one->tlMarkDeadlocked();
  EXPECT_TRUE(two->GetState() & TvxBaseTransactionLevel::StateDeadlocked);
  EXPECT_TRUE(one->GetState() & TvxBaseTransactionLevel::StateDeadlocked);
  EXPECT_FALSE(zero->GetState() & TvxBaseTransactionLevel::StateDeadlocked);
  bm_->bmRollbackLevel(one);  // the deeper level goes with it
  EXPECT_EQ(t.GetCurrentLevel(), zero);
  EXPECT_EQ(Peek(f, &t, 1), 5);
  EXPECT_EQ(Peek(f, &t, 2), 2);
  EXPECT_EQ(t.btCheckState(), 0);
  bm_->bmRollbackLevel(zero);
  EXPECT_EQ(Peek(f, &t, 1), 1);
  EXPECT_EQ(File(f)->GetWriter(), nullptr);
}

// ---- what a commit writes ----------------------------------------------------------------------

TEST_F(TransactionTest, EveryWrittenFileGetsBlockZeroStampedAlsoForDataOnlyChanges) {
  Create("/db/a.dat", 3);
  Create("/db/b.dat", 3);
  TTxn t(bm_.get());
  t.FlushNow = true;
  Poke("/db/a.dat", &t, 2, 40);
  Poke("/db/b.dat", &t, 3, 41);
  t.Commit();
  for (const char* name : {"/db/a.dat", "/db/b.dat"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> disk = fs_.Contents(name);
    EXPECT_EQ(GetU64(disk.data() + 8), t.GetSequence());
    EXPECT_EQ(File(name)->GetWriter(), nullptr) << "the files left the transaction";
  }
  // A later transaction's commit raises the stamp again.
  TTxn u(bm_.get());
  u.FlushNow = true;
  Poke("/db/a.dat", &u, 1, 42);
  u.Commit();
  EXPECT_EQ(GetU64(fs_.Contents("/db/a.dat").data() + 8), u.GetSequence());
  EXPECT_EQ(GetU64(fs_.Contents("/db/b.dat").data() + 8), t.GetSequence());
}

// The journal, then per file new blocks, existing blocks from 3 on and
// blocks 0-2, each in block order; the file is synced before the journal
// is invalidated and deleted.
TEST_F(TransactionTest, AJournalledCommitWritesInTheFixedOrder) {
  TManualClock clock;  // the flush thread stays asleep
  const std::string f = "/db/o.dat";
  Create(f, 8);  // blocks 0..8, file grown to 9+ blocks
  const int64_t fileBlocks = static_cast<int64_t>(fs_.Contents(f).size() / 4096);
  TTxn t(bm_.get());
  Poke(f, &t, 7, 1);
  Poke(f, &t, 2, 1);
  Poke(f, &t, 5, 1);
  const uint32_t n1 = Allocate(f, &t, 1);
  const uint32_t n2 = Allocate(f, &t, 1);
  ASSERT_GE(static_cast<int64_t>(n1), fileBlocks);
  Poke(f, &t, 1, 1);
  TvxFolderTransactionMgr mgr(bm_.get(), "/db/", false);
  t.SetJournal(mgr.CreateJournal(t.GetSequence()));
  const std::string journal = "/db/" + std::to_string(t.GetSequence()) + ".v$2";
  EXPECT_EQ(t.GetJournal()->GetFileName(), journal);
  fs_.ClearLog();
  t.Commit();
  EXPECT_FALSE(fs_.Exists(journal));

  std::vector<TFaultFileSystem::Event> log = fs_.Log();
  std::vector<std::string> seen;
  size_t i = 0;
  // 1. the journal: header, records and images, complete header, each synced.
  bool journalComplete = false;
  for (; i < log.size() && log[i].Path == journal; ++i)
    if (log[i].Kind == TFaultFileSystem::OpWrite && log[i].Offset == 0 && log[i].Length == 12 && i > 2)
      journalComplete = true;
  EXPECT_TRUE(journalComplete);
  // 2. the table: grown, then the blocks in their order, then synced.
  std::vector<int64_t> blocks;
  bool synced = false, grown = false;
  for (; i < log.size() && log[i].Path == f; ++i) {
    if (log[i].Kind == TFaultFileSystem::OpSetSize) grown = true;
    if (log[i].Kind == TFaultFileSystem::OpWrite) {
      EXPECT_FALSE(synced);
      blocks.push_back(log[i].Offset / 4096);
    }
    if (log[i].Kind == TFaultFileSystem::OpSync) synced = true;
  }
  EXPECT_TRUE(grown);
  EXPECT_TRUE(synced);
  const std::vector<int64_t> order = {n1, n2, 5, 7, 0, 1, 2};
  EXPECT_EQ(blocks, order);
  // 3. the journal is made useless (header rewritten incomplete, synced).
  ASSERT_LT(i, log.size());
  EXPECT_EQ(log[i].Path, journal);
  EXPECT_EQ(log[i].Offset, 0);
  EXPECT_EQ(log[i].Length, 12);
  for (; i < log.size(); ++i) EXPECT_EQ(log[i].Path, journal);
  EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpDelete), 1);
  EXPECT_EQ(GetU64(fs_.Contents(f).data() + 8), t.GetSequence());
}

TEST_F(TransactionTest, WithoutAJournalTheFlushThreadSyncsLater) {
  TManualClock clock;
  const std::string f = "/db/q.dat";
  Create(f, 4);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 9);
  Poke(f, &t, 4, 9);
  fs_.ClearLog();
  t.Commit();
  std::vector<int64_t> blocks;
  for (const auto& e : fs_.Log()) {
    EXPECT_NE(e.Kind, TFaultFileSystem::OpSync);
    if (e.Kind == TFaultFileSystem::OpWrite) blocks.push_back(e.Offset / 4096);
  }
  EXPECT_EQ(blocks, (std::vector<int64_t>{4, 0, 1}));
  auto queued = vxFlushThread()->QueuedFiles();
  EXPECT_NE(std::find(queued.begin(), queued.end(), static_cast<TvxBaseWin32File*>(File(f))), queued.end());
  vxFlushThread()->Dequeue(static_cast<TvxBaseWin32File*>(File(f)));
}

TEST_F(TransactionTest, ASnapshotThatSawOneFileKeepsThePreCommitStateOfBoth) {
  Create("/db/s1.dat", 2);
  Create("/db/s2.dat", 2);
  TTxn snapshot(bm_.get(), true);
  EXPECT_EQ(Peek("/db/s1.dat", &snapshot, 1), 1);  // touches only the first file
  TTxn w(bm_.get());
  Poke("/db/s1.dat", &w, 1, 70);
  Poke("/db/s2.dat", &w, 1, 71);
  w.Commit();
  EXPECT_EQ(Peek("/db/s1.dat", &snapshot, 1), 1);
  EXPECT_EQ(Peek("/db/s2.dat", &snapshot, 1), 1) << "the commit's other file is seen as before it";
  TTxn later(bm_.get(), true);
  EXPECT_EQ(Peek("/db/s2.dat", &later, 1), 71);
  // Without the cross-file rule only the touched file would be protected.
  TTxn second(bm_.get(), true);
  EXPECT_EQ(Peek("/db/s2.dat", &second, 2), 2);
  TTxn w2(bm_.get());
  Poke("/db/s2.dat", &w2, 2, 80);
  w2.Commit();  // one file only: nothing to spread
  EXPECT_EQ(Peek("/db/s2.dat", &second, 2), 2);
  EXPECT_EQ(Peek("/db/s1.dat", &second, 1), 70);
  snapshot.Rollback();
  later.Rollback();
  second.Rollback();
}

// ---- write-through ------------------------------------------------------------------------------

TEST_F(TransactionTest, WriteThroughCommitsTheOutermostLevelAndTheTransactionGoesOn) {
  TManualClock clock;
  const std::string f = "/db/w.dat";
  Create(f, 3, vxFileNoFlushThread);
  TTxn t(bm_.get());
  Poke(f, &t, 1, 33);
  t.StartLevel();
  Poke(f, &t, 2, 34);
  EXPECT_FALSE(bm_->CommitWriteThrough(&t)) << "nested: only pending";
  EXPECT_TRUE(t.GetWriteThroughPending());
  t.Commit();  // back at the outermost level: the pending write-through runs
  EXPECT_FALSE(t.GetWriteThroughPending());
  std::vector<uint8_t> disk = fs_.Contents(f);
  EXPECT_EQ(disk[1 * 4096 + 16], 33);
  EXPECT_EQ(disk[2 * 4096 + 16], 34);
  EXPECT_EQ(File(f)->GetWriter(), &t) << "its files stay in the transaction";
  EXPECT_EQ(t.GetFirstWritten(), nullptr);
  // A pinned block is committed as a copy and its changed version stays.
  Poke(f, &t, 3, 35);
  TvxReleaseHandle pin;
  Access(f).baGetBlock(&t, 3, pin, false, 0);
  EXPECT_TRUE(bm_->CommitWriteThrough(&t));
  EXPECT_EQ(fs_.Contents(f)[3 * 4096 + 16], 35);
  EXPECT_EQ(bm_->bmFindBlock(File(f), 3)->GetWriter(), &t);
  pin.Release();
  Poke(f, &t, 1, 36);
  t.FlushNow = true;
  t.Commit();
  EXPECT_EQ(fs_.Contents(f)[1 * 4096 + 16], 36);
  EXPECT_EQ(File(f)->GetWriter(), nullptr);
  EXPECT_EQ(Peek(f, nullptr, 3), 35);
}

// ---- I/O errors -----------------------------------------------------------------------------------

// An I/O error at any call of a commit answers the engine's code; after a
// restart (with recovery) the table opens and holds the old or the new state.
TEST_F(TransactionTest, InjectedIOErrorsLeaveTheTableOpenableWithTheEnginesError) {
  TManualClock clock;
  const std::string f = "/db/e.dat";
  for (bool journalled : {false, true}) {
    SCOPED_TRACE(journalled ? "journalled" : "plain");
    bool completed = false;
    for (int n = 1; !completed && n < 400; ++n) {
      SCOPED_TRACE(n);
      fs_.ClearErrors();
      CloseAll();
      if (fs_.Exists(f)) vxDeleteFile(f);
      NewManager();
      Create(f, 3);
      const std::vector<uint8_t> before = Stored(f);
      bool acknowledged = false;
      {
        TTxn t(bm_.get());
        t.FlushNow = true;
        Poke(f, &t, 2, 0x55);
        Allocate(f, &t, 0x66);
        if (journalled) t.SetJournal(vx1xRollbackJournalEngineClass().Create("/db/1000.v$2"));
        const uint32_t ops = TFaultFileSystem::OpAll & ~TFaultFileSystem::OpClose;
        const int calls = fs_.Calls(ops);
        fs_.InjectError(ops, n, EIO);
        TRaised r = Raised([&] { t.Commit(); });
        fs_.ClearErrors();
        // Done once the commit made fewer calls than n: the error was never injected.
        completed = fs_.Calls(ops) - calls < n;
        if (r.Code == 0) {
          acknowledged = true;
        } else {
          EXPECT_TRUE(r.Code == 9217 || r.Code == 9218 || r.Code == 9221 || r.Code == 15363 || r.Code == 15393)
              << r.Code << " " << r.Raw;
          t.Rollback();
        }
      }
      // Restart: recover, open, read every block through the checks.
      CloseAll();
      NewManager();
      vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
      Open(f);
      const std::vector<uint8_t> now = Stored(f);
      const bool isNew = now.size() == 5u * 4096 && now[2 * 4096 + 16] == 0x55 && now[4 * 4096 + 16] == 0x66;
      if (acknowledged) {
        EXPECT_TRUE(isNew);
      } else if (journalled) {
        // The journal makes the commit all or nothing.
        EXPECT_TRUE(now == before || isNew);
      }
      std::vector<std::string> left;
      fs_.ListFolder("/db", left);
      for (const std::string& name : left) EXPECT_EQ(name.find(".v$2"), std::string::npos) << name;
      TTxn check(bm_.get());
      for (uint32_t b = 1; b < File(f)->GetCommittedUsedBlocks(); ++b) EXPECT_NO_THROW(Peek(f, &check, b));
    }
    EXPECT_TRUE(completed);
  }
}

TEST_F(TransactionTest, AFreedBlockOfAnInMemoryFileReadsAsZerosAfterTheCommit) {
  const std::string f = "/mem/m.dat";
  Create(f, 2, vxFileInMemory);
  EXPECT_EQ(Peek(f, nullptr, 1), 1);
  TTxn t(bm_.get());
  Free(f, &t, 1);
  t.Commit();
  EXPECT_EQ(fs_.Calls(TFaultFileSystem::OpAll), 0) << "an in-memory file never reaches the file system";
  TTxn reader(bm_.get());
  EXPECT_EQ(Raised([&] { EXPECT_EQ(Peek(f, &reader, 1), 0); }).Code, 0);
  EXPECT_EQ(Peek(f, &reader, 2), 2);
}

// The replication log hears of every commit that writes, also of one whose writes fail.
TEST_F(TransactionTest, TheReplicationLogFramesEachCommit) {
  struct TLog : IvxReplicationLog {
    std::vector<std::string>* calls;
    explicit TLog(std::vector<std::string>* c) : calls(c) {}
    void BeginTransaction(uint64_t sequence) override { calls->push_back("begin " + std::to_string(sequence)); }
    void BeginFile(int32_t, const std::string&, const std::string&, uint8_t) override { calls->push_back("file"); }
    void BlockWritten(uint32_t block, const void*, int32_t, uint64_t) override {
      calls->push_back("block " + std::to_string(block));
    }
    void EndFile() override { calls->push_back("end file"); }
    void EndTransaction() override { calls->push_back("end"); }
  };
  TManualClock clock;
  const std::string f = "/db/rl.dat";
  Create(f, 3, vxFileReplicate);
  std::vector<std::string> calls;
  bm_->SetReplicationLog(new TLog(&calls));
  TTxn t(bm_.get());
  Poke(f, &t, 3, 1);
  t.Commit();
  const std::string seq = std::to_string(t.GetSequence());
  EXPECT_EQ(calls, (std::vector<std::string>{"begin " + seq, "file", "block 3", "block 0", "end file", "end"}));
  calls.clear();
  TTxn u(bm_.get());
  Poke(f, &u, 2, 1);
  fs_.InjectError(TFaultFileSystem::OpWrite, 1, EIO);
  EXPECT_EQ(Raised([&] { u.Commit(); }).Code, 9218);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "end");
  vxFlushThread()->Dequeue(static_cast<TvxBaseWin32File*>(File(f)));
}

}  // namespace
