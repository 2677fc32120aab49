// Durability of SQL transactions. A workload of explicit transactions
// (START TRANSACTION, inserts, an update of a row written by an earlier
// transaction, COMMIT) and of statements in autocommit over a table with
// two indexes and a CLOB column is stopped at varying points of its
// commits: a child process of this program killed (SIGKILL) at its n-th
// file write or sync, and on the fault-injecting file system a power loss
// at every sync point and a process kill at every write. After recovery
// every acknowledged transaction is there whole and none partially, every
// index agrees with its table (the B*-tree checker, and a walk by every
// index), and every CLOB reads back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/vxFaultFileSystem.h"
#include "../support/vxKillingFileSystem.h"
#include "../support/vxSqlEngineFixture.h"
#include "../support/vxSqlTestEngine.h"
#include "vxllWideStrings.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTableCursor.h"

using namespace vxtest;

namespace {

// ---- the workload and its model -----------------------------------------------------------
//
// Step i: odd steps are explicit transactions that insert the rows
// K = 10i+1 .. 10i+3 and set the counter row (K = 0) to N = i; even steps
// insert the row K = 10i+1 in autocommit. Every row holds N = its step and
// M = Memo(K, N).

bool IsExplicit(int step) { return step % 2 == 1; }
int RowsOf(int step) { return IsExplicit(step) ? 3 : 1; }

std::string Memo(int64_t key, int64_t n) {
  // 200 to 1400 letters: many live in the BLOB engine's heap outside the record.
  const size_t length = 200 + static_cast<size_t>((key * 37 + n * 11) % 1200);
  std::string s;
  for (size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (key + n + static_cast<int64_t>(i)) % 26);
  return s;
}

std::string Insert(int64_t key, int step) {
  return "INSERT INTO Items (K, N, M) VALUES (" + std::to_string(key) + ", " + std::to_string(step) + ", '" +
         Memo(key, step) + "')";
}

// The engine over the workload's folder, with the workload's steps and its
// check against the model.
class TEngine : public TSqlTestEngine {
 public:
  // Runs step `step` (an explicit transaction as one script); true when it
  // was acknowledged (answered 0).
  bool RunStep(int step) {
    if (!IsExplicit(step)) return Exec(Insert(step * 10 + 1, step)) == 0;
    std::string script = "START TRANSACTION;\n";
    for (int k = 1; k <= 3; ++k) script += Insert(step * 10 + k, step) + ";\n";
    script += "UPDATE Items SET N = " + std::to_string(step) + ", M = '" + Memo(0, step) + "' WHERE K = 0;\n";
    script += "COMMIT";
    return Exec(script) == 0;
  }

  void CreateTable() {
    ASSERT_EQ(Exec("CREATE TABLE Items (K INTEGER, N INTEGER, M CLOB)"), 0) << PendingText();
    ASSERT_EQ(Exec("CREATE INDEX ItemsK ON Items (K)"), 0) << PendingText();
    ASSERT_EQ(Exec("CREATE INDEX ItemsN ON Items (N)"), 0) << PendingText();
    ASSERT_EQ(Exec("INSERT INTO Items (K, N, M) VALUES (0, 0, '" + Memo(0, 0) + "')"), 0) << PendingText();
  }

  // The table against the model: of the `begun` steps those in `mustHave`
  // are there, those in `mayHave` (in flight when the process stopped) may
  // be, every other is absent. Answers the steps whose rows are there.
  std::set<int> Check(const std::set<int>& begun, const std::set<int>& mustHave, const std::set<int>& mayHave) {
    std::set<int> present;
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(Query("SELECT K, N, M FROM Items", rows), 0) << "every row and CLOB reads: " << PendingText();
    std::map<int, int> perStep;
    int counter = -1;
    for (const auto& row : rows) {
      if (row.size() != 3) {
        ADD_FAILURE() << "row of " << row.size() << " columns";
        continue;
      }
      const int64_t k = std::stoll(row[0]), n = std::stoll(row[1]);
      EXPECT_EQ(row[2], Memo(k, n)) << "CLOB of K = " << k;
      if (k == 0)
        counter = static_cast<int>(n);
      else
        ++perStep[static_cast<int>(n)];
    }
    EXPECT_GE(counter, 0) << "the counter row is there";
    int lastExplicit = 0;
    for (const auto& [step, count] : perStep) {
      EXPECT_EQ(count, RowsOf(step)) << "step " << step << " is there whole or not at all";
      EXPECT_TRUE(begun.count(step)) << "step " << step << " never began";
      present.insert(step);
      if (IsExplicit(step)) lastExplicit = std::max(lastExplicit, step);
    }
    for (int step : mustHave) EXPECT_TRUE(present.count(step)) << "acknowledged step " << step << " is lost";
    for (int step : present)
      if (!mustHave.count(step) && !mayHave.count(step)) ADD_FAILURE() << "step " << step << " should be absent";
    EXPECT_EQ(counter, lastExplicit) << "the counter row follows the last explicit transaction";
    // Every index agrees with the table (and the rows counted agree with the query's).
    EXPECT_EQ(CheckTable("Items"), "");
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(GetDatabase()->OpenTable(c, "Items", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                       vxtest::kFarTimeout, false),
              0)
        << PendingText();
    if (!c) return present;
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCountEx(0, count), 0);
    EXPECT_EQ(count, rows.size());
    c->Free();
    return present;
  }
};
// ---- a child process killed at its n-th write or sync -------------------------------------------

constexpr const char* kChildFolder = "VX_SQL_CRASH_FOLDER";
constexpr const char* kChildLog = "VX_SQL_CRASH_LOG";
constexpr const char* kChildSteps = "VX_SQL_CRASH_STEPS";  // "first count killAt"

// What a child's log says: the steps begun and acknowledged.
void ReadLog(const std::string& log, std::set<int>& begun, std::set<int>& acknowledged) {
  std::ifstream in(log);
  std::string what;
  int step = 0;
  while (in >> what >> step) (what == "B" ? begun : acknowledged).insert(step);
}

}  // namespace

// Run only as the child of the test below: the workload over its folder,
// each step logged before it begins and once it is acknowledged (plain
// writes: a killed process's writes stay), killed at the n-th file write,
// sync or resize of the workload.
TEST(SqlCrashChild, DISABLED_RunsStepsUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  const char* log = std::getenv(kChildLog);
  const char* steps = std::getenv(kChildSteps);
  if (!folder || !log || !steps) GTEST_SKIP() << "run by SqlCrash";
  int first = 0, count = 0, killAt = 0;
  ASSERT_EQ(std::sscanf(steps, "%d %d %d", &first, &count, &killAt), 3);
  TKilledChild child(killAt, log);
  ASSERT_TRUE(child.LogOpen());
  TEngine e;
  ASSERT_EQ("", e.Start(folder, folder, false));
  child.Arm();
  for (int step = first; step < first + count; ++step) {
    ASSERT_TRUE(child.Log("B " + std::to_string(step)));
    if (!e.RunStep(step)) break;
    ASSERT_TRUE(child.Log("A " + std::to_string(step)));
  }
  e.Stop();
}

// A process killed at varying writes and syncs of its SQL commits: after
// recovery the acknowledged transactions are there whole, the one in
// flight whole or not at all, the indexes agree with the table and every
// CLOB reads - also those of rows that transactions before the kill wrote
// and that the killed one rewrote.
TEST(SqlCrash, AProcessKilledDuringItsCommitsLeavesEveryTransactionWholeOrAbsent) {
  TTempDir dir, logs;
  {
    TEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    e.CreateTable();
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::string log = logs / "steps.log";
  std::mt19937 rng(36);
  constexpr int kRuns = 24;
  constexpr int kStepsPerRun = 8;
  int next = 1, killed = 0, inFlight = 0;
  std::set<int> mustHave;  // acknowledged, or found whole after an earlier kill
  for (int run = 0; run < kRuns; ++run) {
    // Early runs stop at the first writes and syncs, later ones anywhere in the run.
    const int killAt = run < 8 ? 1 + run * 3 : 1 + static_cast<int>(rng() % 160);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed at call " + std::to_string(killAt));
    const std::string steps = std::to_string(next) + " " + std::to_string(kStepsPerRun) + " " + std::to_string(killAt);
    int status = 0;
    const int outcome = RunChildTest("SqlCrashChild.DISABLED_RunsStepsUntilKilled",
                                 {{kChildFolder, dir.Path()}, {kChildLog, log}, {kChildSteps, steps}}, status);
    ASSERT_GE(outcome, 0) << "the child failed: " << status;
    const bool wasKilled = outcome == 1;
    killed += wasKilled;
    std::set<int> begun, acknowledged;
    ReadLog(log, begun, acknowledged);
    ASSERT_FALSE(begun.empty());
    TEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    const int last = *begun.rbegin();
    mustHave.insert(acknowledged.begin(), acknowledged.end());
    std::set<int> mayHave;
    if (!mustHave.count(last)) mayHave.insert(last);
    const std::set<int> present = e.Check(begun, mustHave, mayHave);
    if (mayHave.count(last) && present.count(last)) {
      ++inFlight;
      mustHave.insert(last);  // recovered whole: it stays
    }
    e.Stop();
    if (::testing::Test::HasFailure()) return;
    next = *begun.rbegin() + 1;
  }
  EXPECT_GT(killed, kRuns / 2) << "most runs were killed inside their workload";
  ::testing::Test::RecordProperty("KilledRuns", killed);
  ::testing::Test::RecordProperty("InFlightCommitsKept", inFlight);
}

// The same workload on the fault-injecting file system, stopped at every
// sync point in turn (N = 1, 2, 3 ...) and followed by a power loss, and at
// every write followed by a process kill.
TEST(SqlCrash, APowerLossAtEverySyncPointAndAKillAtEveryWriteOfSqlCommits) {
  struct TMode {
    const char* What;
    uint32_t Ops;
    bool PowerLoss;
  } modes[] = {{"power loss at every sync", TFaultFileSystem::OpSync, true},
               {"process kill at every write", TFaultFileSystem::OpWrite, false}};
  constexpr int kSteps = 6;
  for (const TMode& mode : modes) {
    SCOPED_TRACE(mode.What);
    int points = 0;
    bool completed = false;
    for (int n = 1; !completed && n < 2000; ++n) {
      SCOPED_TRACE("stopped at call " + std::to_string(n));
      TFaultFileSystem fs;
      TFaultFileSystemScope scope(fs);
      fs.AddDirectory("/db");
      fs.AddDirectory("/tmp");
      {
        TEngine e;
        ASSERT_EQ("", e.Start("/db/", "/tmp", true));
        e.CreateTable();
        if (::testing::Test::HasFatalFailure()) return;
      }
      std::set<int> begun, acknowledged;
      {
        TEngine e;
        ASSERT_EQ("", e.Start("/db/", "/tmp", true));
        fs.CrashAt(mode.Ops, n);
        for (int step = 1; step <= kSteps; ++step) {
          begun.insert(step);
          if (!e.RunStep(step)) break;
          acknowledged.insert(step);
        }
        e.Stop();
      }
      completed = !fs.Crashed();
      if (completed) {
        EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kSteps)) << PendingText();
      }
      points += fs.Crashed();
      if (mode.PowerLoss)
        fs.PowerLoss();
      else
        fs.ProcessKill();
      fs.ClearErrors();
      TEngine e;
      ASSERT_EQ("", e.Start("/db/", "/tmp", true));
      std::set<int> mayHave;
      if (!acknowledged.count(*begun.rbegin())) mayHave.insert(*begun.rbegin());
      e.Check(begun, acknowledged, mayHave);
      e.Stop();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(points, kSteps) << "the workload was stopped at many points";
    ::testing::Test::RecordProperty(mode.PowerLoss ? "SyncPointsCut" : "WritePointsCut", points);
  }
}
