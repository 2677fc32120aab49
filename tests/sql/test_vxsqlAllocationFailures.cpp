// Allocation failures in SQL work (vxllMemory's vxFailAllocationAt through
// the SQL engine, the server and storage). A mixed workload - CREATE TABLE
// with a primary key, a foreign key and a CLOB, CREATE INDEX, inserts with
// BLOBs, an explicit transaction, a join with GROUP BY and ORDER BY,
// UPDATE, DELETE with a cascade, ALTER TABLE of each kind (a restructure),
// DROP TABLE - runs once without faults, recording what every table holds
// after each statement; then each statement runs again with its N-th
// allocation failing, for N = 1, 2, 3 ... (every N, or a sample of them),
// and after each failure: the statement answered the out-of-memory code 9473 (or
// success, when the engine got by without the block), the database holds
// what it held before the statement (or after it, on success), the session
// runs the next statement, and every table passes the structure check.
// Under the AddressSanitizer build a leak or a use after free on one of
// these error paths ends the program.
//
// The ctest form tries a sample of N per statement; the long form
// (scripts/alloc-failures.sh) sets VX_ALLOC_FAIL_STRIDE=1 to try every N
// and VX_ALLOC_FAIL_SECONDS to bound the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/vxSqlEngineFixture.h"
#include "../support/vxSqlTestEngine.h"
#include "vxllMemory.h"
#include "vxsqlNodeMemory.h"

using namespace vxtest;

namespace {

// The workload. Explicit transactions are one script each.
std::vector<std::string> Workload() {
  std::vector<std::string> w = {
      "CREATE TABLE P (ID INTEGER PRIMARY KEY, NAME VARCHAR(20), NOTE CLOB)",
      "CREATE TABLE C (ID INTEGER, PID INTEGER REFERENCES P ON DELETE CASCADE, QTY INTEGER, DATA BLOB, "
      "TAG VARCHAR(10))",
      "CREATE UNIQUE INDEX CID ON C (ID)",
      "CREATE INDEX CTAG ON C (TAG DESC)",
  };
  std::string p = "INSERT INTO P VALUES ";
  for (int i = 1; i <= 4; ++i)
    p += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'name" + std::to_string(i) + "', '" +
         Letters(i, 300 + 400 * static_cast<size_t>(i)) + "')";
  w.push_back(p);
  std::string c = "INSERT INTO C VALUES ";
  for (int i = 1; i <= 12; ++i)
    c += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(1 + i % 4) + ", " + std::to_string(i * 3) +
         ", " + (i % 3 ? "X'" + std::string(static_cast<size_t>(200 * i), 'A') + "'" : std::string("NULL")) + ", " +
         (i % 2 ? "'t" + std::to_string(i % 5) + "'" : std::string("NULL")) + ")";
  w.push_back(c);
  w.push_back("START TRANSACTION; INSERT INTO C VALUES (20, 2, 5, NULL, 'tx'); UPDATE P SET NOTE = '" + Letters(9, 2500) +
              "', NAME = 'two' WHERE ID = 2; DELETE FROM C WHERE ID = 4; COMMIT");
  w.push_back(
      "SELECT P.NAME, COUNT(*), SUM(C.QTY) FROM P JOIN C ON C.PID = P.ID WHERE C.QTY > 3 GROUP BY P.NAME "
      "ORDER BY 3 DESC, 1");
  w.push_back("UPDATE C SET QTY = QTY + 1, TAG = 'u' WHERE PID = 3");
  w.push_back("DELETE FROM P WHERE ID = 4");  // cascades into C
  w.push_back("ALTER TABLE C ADD EXTRA VARCHAR(12)");
  w.push_back("UPDATE C SET EXTRA = 'e' || CAST(ID AS VARCHAR(5)) WHERE ID > 5");
  w.push_back("ALTER TABLE C ALTER COLUMN QTY CAST AS BIGINT IGNORE");
  w.push_back("ALTER TABLE C ALTER COLUMN TAG RENAME TO LABEL IGNORE");
  w.push_back("ALTER TABLE C DROP COLUMN EXTRA");
  w.push_back("CREATE TABLE D (K INTEGER, V VARCHAR(8))");
  w.push_back("INSERT INTO D SELECT ID, LABEL FROM C WHERE LABEL IS NOT NULL");
  w.push_back("DROP TABLE D");
  return w;
}

const char* const kTables[] = {"P", "C", "D"};

// What every table holds, in key order, as text; a missing table as such.
std::string Snapshot(TSqlTestEngine& e) {
  std::string s;
  for (const char* table : kTables) {
    std::vector<std::vector<std::string>> rows;
    const int32_t r = e.Query(std::string("SELECT * FROM ") + table + " ORDER BY 1", rows);
    s += std::string(table) + (r ? " answers " + std::to_string(r) : "") + ":\n";
    for (const auto& row : rows) {
      for (const auto& value : row)
        s += (value.size() <= 24 ? value
                                 : value.substr(0, 12) + "..(" + std::to_string(value.size()) + " " +
                                       std::to_string(std::hash<std::string>()(value) % 100000) + ")") +
             "|";
      s += "\n";
    }
  }
  return s;
}

std::string CheckTables(TSqlTestEngine& e) {
  std::string problems;
  for (const char* table : kTables) {
    std::vector<std::vector<std::string>> none;
    if (e.Query(std::string("SELECT COUNT(*) FROM ") + table, none) != 0) continue;  // not there
    problems += e.CheckTable(table);
  }
  return problems;
}

int64_t EnvNumber(const char* name, int64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : otherwise;
}

// Runs `text` with its n-th allocation failing (n <= 0: none); answers its
// code, whether the failure was thrown, and the allocations counted.
struct TRun {
  int32_t Code;
  bool Failed;
  int64_t Allocations;
};
TRun RunFailing(TSqlTestEngine& e, const std::string& text, int64_t n) {
  // Every block the statement asks for comes from the memory manager, so
  // that each can be the one that fails.
  vxSqlSuspendNodeCache(true);
  vxFailAllocationAt(n > 0 ? n : INT64_MAX);
  const int32_t code = e.Exec(text);
  const bool failed = vxAllocationFailed();
  const int64_t calls = vxFailAllocationAt(0);
  vxSqlSuspendNodeCache(false);
  return {code, failed, calls};
}

}  // namespace

TEST(SqlAllocationFailures, EveryFailedAllocationLeavesTheStatementUndoneAndTheSessionUsable) {
  const std::vector<std::string> workload = Workload();
  // The reference run: what every table holds after each statement, and
  // the allocations each one makes.
  std::vector<std::string> after;
  std::vector<int64_t> allocations;
  {
    TTempDir dir;
    TSqlTestEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    for (const std::string& s : workload) {
      const TRun run = RunFailing(e, s, 0);
      ASSERT_EQ(run.Code, 0) << s.substr(0, 80) << ": " << PendingErrorText();
      allocations.push_back(run.Allocations);
      after.push_back(Snapshot(e));
    }
    ASSERT_EQ(CheckTables(e), "");
  }

  // One N in `stride` (and always the first 16), for at most `seconds`.
  const int64_t stride = std::max<int64_t>(1, EnvNumber("VX_ALLOC_FAIL_STRIDE", 29));
  const int64_t seconds = EnvNumber("VX_ALLOC_FAIL_SECONDS", 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::map<int32_t, int> codes;  // the answers of statements whose allocation failed
  int64_t failedAllocations = 0, statementsRun = 0, tolerated = 0;
  TTempDir dir;
  TSqlTestEngine e;
  ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
  std::string before = Snapshot(e);
  for (size_t i = 0; i < workload.size(); ++i) {
    const std::string& s = workload[i];
    SCOPED_TRACE(s.substr(0, 100));
    bool done = false;
    for (int64_t n = 1; !done; n += n < 16 ? 1 : stride) {
      if (seconds > 0 && std::chrono::steady_clock::now() > deadline) n = INT64_MAX;  // time is up: let it run
      SCOPED_TRACE("allocation " + std::to_string(n) + " of about " + std::to_string(allocations[i]));
      const TRun run = RunFailing(e, s, n);
      ++statementsRun;
      const std::string message = PendingErrorText();
      if (run.Failed) {
        ++failedAllocations;
        if (run.Code != 0) ++codes[run.Code];
        // Out of memory answers its own code, however deep it was met.
        EXPECT_TRUE(run.Code == 0 || run.Code == vxec::OutOfMemory)
            << "a failed allocation answered " << run.Code << " (" << message << ")";
      } else {
        ASSERT_EQ(run.Code, 0) << "the statement fails without a failed allocation: " << message;
      }
      if (run.Code != 0 && s.rfind("START TRANSACTION", 0) == 0) e.Exec("ROLLBACK");  // as a client would
      ASSERT_EQ(e.TransactionLevel(), 0) << "a transaction stays open after the statement answered " << run.Code
                                         << " (" << message << ")";
      const std::string now = Snapshot(e);
      if (run.Code == 0) {
        tolerated += run.Failed;
        ASSERT_EQ(now, after[i]) << "the statement answered success";
        done = true;
      } else {
        ASSERT_EQ(now, before) << "the statement answered " << run.Code << " (" << message << ") and left changes";
      }
      ASSERT_EQ(CheckTables(e), "") << "after the statement answered " << run.Code;
      if (::testing::Test::HasFailure()) return;
    }
    before = after[i];
  }
  std::string answers;
  for (const auto& [code, count] : codes) answers += " " + std::to_string(code) + " x" + std::to_string(count);
  std::printf("allocations failed: %lld, statements run: %lld, tolerated: %lld, answers:%s\n",
              static_cast<long long>(failedAllocations), static_cast<long long>(statementsRun),
              static_cast<long long>(tolerated), answers.c_str());
  ::testing::Test::RecordProperty("AllocationsFailed", static_cast<int>(failedAllocations));
  EXPECT_GT(failedAllocations, static_cast<int64_t>(workload.size()) * 16);
}

// Faults the workload above found, each on the smallest database that
// shows it, with every allocation of the statement failing in turn. After
// each failure no transaction stays open and the probe answers as it must.
TEST(SqlAllocationFailures, FaultsFoundStayFixed) {
  struct TCase {
    const char* What;
    std::vector<std::string> Setup;
    std::string Statement;
    std::string Probe;  // must answer 0 after every failure ...
    const char* Rows;   // ... with these rows ("" leaves them unchecked)
  } cases[] = {
      {"a table proxy that cannot be made frees its cursor (else the table stays held: 10253, 15521)",
       {"CREATE TABLE C (ID INTEGER, TAG VARCHAR(10))", "CREATE UNIQUE INDEX CID ON C (ID)"},
       "CREATE INDEX CTAG ON C (TAG DESC)",
       "SELECT COUNT(*) FROM C",
       "0|"},
      {"a cursor whose making fails leaves its inactive table to be closed after it (else read after free, "
       "shown by the AddressSanitizer build)",
       {"CREATE TABLE C (ID INTEGER, TAG VARCHAR(10), B BLOB)", "INSERT INTO C VALUES (1, 'x', X'01')"},
       "SELECT * FROM C WHERE ID > 0",
       "SELECT COUNT(*) FROM C",
       "1|"},
      {"a CLOB that cannot be made fails the INSERT (else the row went in with Null and success)",
       {"CREATE TABLE P (ID INTEGER, NOTE CLOB)"},
       "INSERT INTO P VALUES (1, '" + Letters(1, 700) + "'), (2, '" + Letters(2, 900) + "')",
       "SELECT COUNT(*) FROM P WHERE NOTE IS NULL",
       "0|"},
      {"a table whose creation fails frees its read/write portal without raising in the destructor",
       {"CREATE TABLE Q (ID INTEGER)"},
       "CREATE TABLE P (ID INTEGER PRIMARY KEY, NAME VARCHAR(20), NOTE CLOB)",
       "SELECT COUNT(*) FROM Q",
       "0|"},
      {"a cursor that cannot join a new transaction rolls it back (else every later statement ran inside it)",
       {"CREATE TABLE P (ID INTEGER PRIMARY KEY, NOTE CLOB)"},
       "INSERT INTO P VALUES (1, 'one'), (2, 'two')",
       "SELECT COUNT(*) FROM P WHERE ID = 7",
       "0|"},
      {"a work transaction whose commit fails is rolled back (else it stayed open after the SELECT)",
       {"CREATE TABLE P (ID INTEGER, NAME VARCHAR(20))", "INSERT INTO P VALUES (1, 'a'), (2, 'b'), (3, 'a')"},
       "SELECT NAME, COUNT(*) FROM P GROUP BY NAME ORDER BY 2 DESC",
       "SELECT COUNT(*) FROM P",
       "3|"},
      {"a restructure task that cannot be made frees its cursors and work databases (else the table stayed held "
       "exclusively: every later statement on it answered 15521, from 10253)",
       {"CREATE TABLE C (ID INTEGER, TAG VARCHAR(10), N CLOB)", "INSERT INTO C VALUES (1, 'x', 'n'), (2, NULL, NULL)"},
       "ALTER TABLE C ADD EXTRA VARCHAR(12)",
       "SELECT COUNT(*) FROM C",
       "2|"},
      {"a BLOB's cached state that cannot be read fails with its cause (else a second state row answered 9729, or "
       "the write 11896)",
       {"CREATE TABLE P (ID INTEGER, NOTE CLOB)", "INSERT INTO P VALUES (1, 'one')"},
       "UPDATE P SET NOTE = '" + Letters(4, 1200) + "' WHERE ID = 1",
       "SELECT COUNT(*) FROM P WHERE ID = 1",
       "1|"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir dir;
    TSqlTestEngine e;
    ASSERT_EQ("", e.Start(dir.Path(), dir.Path(), false));
    for (const std::string& s : c.Setup) ASSERT_EQ(e.Exec(s), 0) << s << ": " << PendingErrorText();
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      const TRun run = RunFailing(e, c.Statement, n);
      const std::string message = PendingErrorText();
      ASSERT_EQ(e.TransactionLevel(), 0) << "after " << run.Code << " " << message;
      std::vector<std::vector<std::string>> rows;
      ASSERT_EQ(e.Query(c.Probe, rows), 0) << "after " << run.Code << " " << message << ": " << PendingErrorText();
      std::string text;
      for (const auto& row : rows)
        for (const auto& value : row) text += value + "|";
      if (*c.Rows) {
        ASSERT_EQ(text, c.Rows) << "after " << run.Code << " " << message;
      }
      if (run.Code == 0) break;
      ASSERT_TRUE(run.Failed) << run.Code << " " << message;
      EXPECT_EQ(run.Code, vxec::OutOfMemory) << message;
    }
  }
}
