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

// ---- an OLTP mix over tables closed between statements --------------------------------------------
//
// Four tables with primary keys - Br (branches), Te (tellers), Ac
// (accounts), Hi (history) - and a side table X. Step k of the mix is one
// explicit transaction: three UPDATEs that add a delta d to a row each of
// Ac, Te and Br, and an INSERT of (k, the rows, d) into Hi; a few steps
// add a row to X as well. Between the transactions X is dropped (while a
// chain of lingering journals covers its parked file) and made again. The
// engine closes every table after its statement (its default), and on a
// file system that keeps file identities a closed table is parked with its
// descriptor, covered by the chain of lingering journals (J19), so that a
// transaction over the four tables makes one sync.

namespace {

constexpr int kOltpSteps = 9;
constexpr int kBranches = 2, kTellers = 4, kAccounts = 12;

struct TOltpStep {
  int Account, Teller, Branch, Delta;
};
TOltpStep OltpStep(int k) {
  const int teller = 1 + (k * 5) % kTellers;
  return {1 + (k * 7) % kAccounts, teller, 1 + (teller - 1) % kBranches, (k * 37) % 101 - 50};
}
// What step k does besides the transaction: 4 drops X, 5 makes it again;
// steps 2 and 6 add their number to X.
bool OltpDropsX(int k) { return k == 4; }
bool OltpMakesX(int k) { return k == 5; }
bool OltpAddsToX(int k) { return k == 2 || k == 6; }
// X's rows after the steps up to `last` ("absent" when it is gone).
std::string OltpX(int last) {
  std::string rows = "0";
  for (int k = 1; k <= last; ++k) {
    if (OltpDropsX(k)) rows = "absent";
    if (OltpMakesX(k)) rows = "";
    if (OltpAddsToX(k)) rows += (rows.empty() ? "" : ",") + std::to_string(k);
  }
  return rows;
}

class TOltpEngine : public TSqlTestEngine {
 public:
  void CreateTables() {
    const char* script[] = {"CREATE TABLE Br (Id INTEGER NOT NULL PRIMARY KEY, Bal INTEGER)",
                            "CREATE TABLE Te (Id INTEGER NOT NULL PRIMARY KEY, Br INTEGER, Bal INTEGER)",
                            "CREATE TABLE Ac (Id INTEGER NOT NULL PRIMARY KEY, Br INTEGER, Bal INTEGER)",
                            "CREATE TABLE Hi (Id INTEGER NOT NULL PRIMARY KEY, Ac INTEGER, Te INTEGER, Br INTEGER, "
                            "D INTEGER)",
                            "CREATE TABLE X (K INTEGER NOT NULL PRIMARY KEY)", "INSERT INTO X VALUES (0)"};
    for (const char* s : script) ASSERT_EQ(Exec(s), 0) << s << ": " << PendingText();
    auto fill = [&](const char* table, int rows, bool withBranch) {
      std::string values;
      for (int i = 1; i <= rows; ++i)
        values += (i > 1 ? ", (" : "(") + std::to_string(i) +
                  (withBranch ? ", " + std::to_string(1 + (i - 1) % kBranches) : std::string()) + ", 0)";
      ASSERT_EQ(Exec(std::string("INSERT INTO ") + table + " VALUES " + values), 0) << PendingText();
    };
    fill("Br", kBranches, false);
    fill("Te", kTellers, true);
    fill("Ac", kAccounts, true);
  }
  // Runs step k; true when it was acknowledged.
  bool RunStep(int k) {
    if (OltpDropsX(k)) return Exec("DROP TABLE X") == 0;
    if (OltpMakesX(k)) return Exec("CREATE TABLE X (K INTEGER NOT NULL PRIMARY KEY)") == 0;
    const TOltpStep s = OltpStep(k);
    const std::string d = std::to_string(s.Delta);
    std::string script = "START TRANSACTION;\n";
    script += "UPDATE Ac SET Bal = Bal + " + d + " WHERE Id = " + std::to_string(s.Account) + ";\n";
    script += "UPDATE Te SET Bal = Bal + " + d + " WHERE Id = " + std::to_string(s.Teller) + ";\n";
    script += "UPDATE Br SET Bal = Bal + " + d + " WHERE Id = " + std::to_string(s.Branch) + ";\n";
    script += "INSERT INTO Hi VALUES (" + std::to_string(k) + ", " + std::to_string(s.Account) + ", " +
              std::to_string(s.Teller) + ", " + std::to_string(s.Branch) + ", " + d + ");\n";
    if (OltpAddsToX(k)) script += "INSERT INTO X VALUES (" + std::to_string(k) + ");\n";
    script += "COMMIT";
    return Exec(script) == 0;
  }
  // The tables against the model: the acknowledged steps are there, the one
  // in flight (`last` + 1 when it began) whole or not at all, nothing else;
  // every balance is the sum of the deltas of the history rows there.
  void Check(int last, bool inFlight) {
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(Query("SELECT Id, Ac, Te, Br, D FROM Hi", rows), 0) << PendingText();
    std::map<std::string, std::map<int, int64_t>> expected;
    std::set<int> present;
    for (const auto& r : rows) {
      ASSERT_EQ(r.size(), 5u);
      const int k = std::stoi(r[0]);
      present.insert(k);
      const TOltpStep s = OltpStep(k);
      EXPECT_EQ(r, (std::vector<std::string>{r[0], std::to_string(s.Account), std::to_string(s.Teller),
                                             std::to_string(s.Branch), std::to_string(s.Delta)}));
      expected["Ac"][s.Account] += s.Delta;
      expected["Te"][s.Teller] += s.Delta;
      expected["Br"][s.Branch] += s.Delta;
    }
    for (int k = 1; k <= last + (inFlight ? 1 : 0); ++k) {
      if (OltpDropsX(k) || OltpMakesX(k)) continue;
      if (k <= last) {
        EXPECT_TRUE(present.count(k)) << "acknowledged step " << k << " is lost";
      }
      present.erase(k);
    }
    EXPECT_TRUE(present.empty()) << "a step that never began is there";
    for (const char* table : {"Ac", "Te", "Br"}) {
      ASSERT_EQ(Query(std::string("SELECT Id, Bal FROM ") + table, rows), 0) << PendingText();
      EXPECT_EQ(rows.size(), static_cast<size_t>(std::string(table) == "Ac" ? kAccounts
                                                 : std::string(table) == "Te" ? kTellers
                                                                              : kBranches));
      for (const auto& r : rows)
        EXPECT_EQ(std::stoll(r[1]), expected[table][std::stoi(r[0])]) << table << " row " << r[0];
      EXPECT_EQ(CheckTable(table), "");
    }
    EXPECT_EQ(CheckTable("Hi"), "");
    std::string x = "absent";
    if (Query("SELECT K FROM X ORDER BY K", rows) == 0) {
      x.clear();
      for (const auto& r : rows) x += (x.empty() ? "" : ",") + r[0];
    }
    if (inFlight)
      EXPECT_TRUE(x == OltpX(last) || x == OltpX(last + 1)) << "X holds " << x;
    else
      EXPECT_EQ(x, OltpX(last));
  }
};

}  // namespace

// On a file system that keeps identities (closed tables are parked with
// their descriptors), a transaction over the four tables forces the journal
// and nothing else: the tables it wrote stay covered by the chain while
// they are closed. A commit on tables not yet forced since they were
// opened forces those (and only those) too.
TEST(SqlOltp, ATransactionOverTablesClosedBetweenStatementsMakesOneSync) {
  TFaultFileSystem fs;
  TFaultFileSystemScope scope(fs);
  fs.KeepIdentities();
  fs.AddDirectory("/db");
  fs.AddDirectory("/tmp");
  {
    TOltpEngine e;
    ASSERT_EQ("", e.Start("/db/", "/tmp", true));
    e.CreateTables();
  }
  TOltpEngine e;
  ASSERT_EQ("", e.Start("/db/", "/tmp", true));
  std::vector<int> syncs;  // of the transactions (not of DROP and CREATE)
  for (int k = 1; k <= kOltpSteps; ++k) {
    const int before = fs.Calls(TFaultFileSystem::OpSync);
    ASSERT_TRUE(e.RunStep(k)) << PendingText();
    if (!OltpDropsX(k) && !OltpMakesX(k)) syncs.push_back(fs.Calls(TFaultFileSystem::OpSync) - before);
  }
  // 1: the journal and the four tables, not yet forced since this start
  // opened them; 2 and 6: the journal and X, new to the chain; the others
  // the journal alone.
  EXPECT_EQ(syncs, (std::vector<int>{5, 2, 1, 2, 1, 1, 1}));
  e.Check(kOltpSteps, false);
}

// The mix stopped at every sync point (N = 1, 2, 3 ...) followed by a power
// loss, and at every write followed by a process kill, on the file system
// that keeps identities: after recovery every acknowledged step is there,
// the one in flight whole or not at all, every balance is the sum of the
// history's deltas and every table passes the structure check.
TEST(SqlOltp, APowerLossAtEverySyncPointAndAKillAtEveryWriteOverParkedTables) {
  struct TMode {
    const char* What;
    uint32_t Ops;
    bool PowerLoss;
  } modes[] = {{"power loss at every sync", TFaultFileSystem::OpSync, true},
               {"process kill at every write, resize, rename or delete",
                TFaultFileSystem::OpWrite | TFaultFileSystem::OpSetSize | TFaultFileSystem::OpRename |
                    TFaultFileSystem::OpDelete,
                false}};
  for (const TMode& mode : modes) {
    SCOPED_TRACE(mode.What);
    int points = 0;
    bool completed = false;
    for (int n = 1; !completed && n < 3000; ++n) {
      SCOPED_TRACE("stopped at call " + std::to_string(n));
      TFaultFileSystem fs;
      TFaultFileSystemScope scope(fs);
      fs.KeepIdentities();
      fs.AddDirectory("/db");
      fs.AddDirectory("/tmp");
      {
        TOltpEngine e;
        ASSERT_EQ("", e.Start("/db/", "/tmp", true));
        e.CreateTables();
        if (::testing::Test::HasFatalFailure()) return;
      }
      int last = 0;
      bool inFlight = false;
      {
        TOltpEngine e;
        ASSERT_EQ("", e.Start("/db/", "/tmp", true));
        fs.CrashAt(mode.Ops, n);
        for (int k = 1; k <= kOltpSteps; ++k) {
          inFlight = true;
          if (!e.RunStep(k)) break;
          inFlight = false;
          last = k;
        }
        e.Stop();
      }
      completed = !fs.Crashed();
      if (completed) {
        EXPECT_EQ(last, kOltpSteps) << PendingText();
      }
      points += fs.Crashed();
      if (mode.PowerLoss)
        fs.PowerLoss();
      else
        fs.ProcessKill();
      fs.ClearErrors();
      TOltpEngine e;
      ASSERT_EQ("", e.Start("/db/", "/tmp", true));
      e.Check(last, inFlight);
      e.Stop();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(points, kOltpSteps) << "the workload was stopped at many points";
    ::testing::Test::RecordProperty(mode.PowerLoss ? "OltpSyncPointsCut" : "OltpWritePointsCut", points);
  }
}
