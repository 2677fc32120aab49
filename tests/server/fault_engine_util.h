// Helper of the server's crash tests: engines started one after the other
// over one in-memory file system (tests/support/vxFaultFileSystem.h) with
// the database "/db/", whose first open recovers the journals a stopped
// engine left.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "server_test_util.h"
#include "vxFaultFileSystem.h"
#include "vxsrServerDatabase.h"

namespace vxtest {

class FaultEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vxServerStartup();
    previous_ = vxos::SetFileSystem(&fs_);
    fs_.AddDirectory("/db");
    fs_.AddDirectory("/tmp");
  }
  void TearDown() override { vxos::SetFileSystem(previous_); }

  // One engine's life: its database and, when a test opens one, a cursor
  // that Stop frees.
  struct TRun {
    std::unique_ptr<TvxServerEngine> Engine;
    TvxServerDatabase* Database = nullptr;
    TvxAbstractCursor* Cursor = nullptr;
  };
  // `tempStore`: the temporary storage's size in MB (0: the engine's default).
  void Start(TRun& run, int32_t tempStore = 0) {
    run.Engine = std::make_unique<TvxServerEngine>();
    if (forceFailSafe_) run.Engine->SetOptions(vxDefaultServerEngineOptions | vxSeo(seoForceFailSafe));
    run.Engine->SetMaxRAM(16);
    run.Engine->SetTempStoreSize(tempStore);
    run.Engine->SetTempStorePath("/tmp");
    run.Engine->Open();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(run.Engine->SessionOpen(s, "user", "", "test", kFarTimeout), 0);
    // The folder of the in-memory directory (the session's database open
    // looks for directories on the real disk).
    TvxServerFolder* folder = nullptr;
    {
      TvxPadlockGuard g(run.Engine->GetFolderLock());
      folder = vxNewServerObject<TvxServerFolder>(run.Engine.get(), std::string("/db/"));
    }
    ASSERT_EQ(folder->sfRecoverJournals("test"), 0) << PendingText();
    TvxAbstractDatabase* db = nullptr;
    {
      TvxPadlockGuard g(run.Engine->GetFolderLock());  // the open step's caller holds it
      ASSERT_EQ(
          static_cast<TvxServerSession*>(s)->ssDatabaseOpen(db, "test", kFarTimeout, false, TvxServerShareMode::Shared,
                                                            TvxServerOpenMode::ReadWrite, folder, nullptr),
          0)
          << PendingText();
    }
    run.Database = static_cast<TvxServerDatabase*>(db);
  }
  // Frees the cursor and closes the engine, whatever a stopped file system answers.
  void Stop(TRun& run) {
    try {
      if (run.Cursor) run.Cursor->Free();
    } catch (...) {
    }
    run.Cursor = nullptr;
    try {
      run.Engine->Close();
    } catch (...) {
    }
    run.Engine.reset();
  }

  // Stops the engine and then the machine: a power loss (what was not
  // synced is lost) or a process kill (what was written stays); the file
  // system works again afterwards.
  void StopAndCut(TRun& run, bool powerLoss) {
    Stop(run);
    if (powerLoss)
      fs_.PowerLoss();
    else
      fs_.ProcessKill();
    fs_.ClearErrors();
  }

  // Ends a fail-safe transaction of a crash run: rolled back when one of
  // its steps failed; else committed, its rows then acknowledged, or - a
  // commit that failed after its journal was complete may be replayed by
  // the recovery - in doubt, not lost. True while the run goes on.
  template <class TRows>
  static bool EndCrashRound(TvxAbstractTransContext* tx, bool failed, const TRows& pending, TRows& acknowledged,
                            std::optional<TRows>& inDoubt) {
    if (failed) {
      tx->Rollback();
      return false;
    }
    if (tx->Commit() == 0) {
      acknowledged = pending;
      return true;
    }
    inDoubt = pending;
    tx->Rollback();
    return false;
  }

  TFaultFileSystem fs_;
  vxos::IFileSystem* previous_ = nullptr;
  bool forceFailSafe_ = false;  // Start: every transaction journalled (seoForceFailSafe)
};

}  // namespace vxtest
