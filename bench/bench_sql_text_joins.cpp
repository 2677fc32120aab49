// Joins on text keys through SQL text, side by side with SQLite running the
// same text over the same rows: A (20000 rows) joined to B (100000 rows)
// on a text column under a locale with compare flags (W) and on one
// without locale (S), B indexed on both (W by a key under its locale, S by
// a plain key; the nested loop reaches rows through either). Keys are lower-case ASCII words (a key of A finds about five rows
// of B, one in four finds none), which the locale and SQLite's binary
// collation order and pair alike. Shapes:
//   - LEFT JOIN on W (the hash join steps aside for B's index: the merge
//     join, B read through its index where it orders as the join
//     compares);
//   - the same as an inner join kept as a join expression (under a LEFT
//     JOIN with an empty table);
//   - LEFT JOIN on S (B not sixteen times A: the hash join keeps it);
//   - the inner join of the FROM list on W (the index nested loop);
//   - the inner join of the FROM list on S, Q (2000 rows) with B (the
//     index nested loop through B's plain key).
// SQL text beside SQL text: the engine prepares and executes the text each
// run (its first column read), SQLite prepares, steps and finalizes it each
// run (sqlite3_prepare_v2). Both sides get the cache of VX_BENCH_CACHE_MB
// (default 256); reads only (SQLite without journal). Each timing repeats
// its query for about a tenth of a second, the engine and SQLite in turns,
// VX_BENCH_REPEAT rounds (default 5; VX_BENCH_CPU=1: processor time;
// vxbench::PairedRounds). Prints per shape the time of one query on each
// side, the rows counted, the median of the rounds' ratios and their spread
// (lowest-highest); fails (exit 1) where the two sides count differently
// (instruction counts: under callgrind, see EngineShape). VX_BENCH_SHAPE=n runs only the n-th shape (from 1);
// VX_BENCH_PERF_CTL names the control fifo of a perf started with
// `-D -1 --control fifo:<path>`, which then records only the engine's runs.
// Works in a fresh folder under $TMPDIR (or /tmp).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

// A lower-case word for a number (distinct numbers, distinct words).
std::string Word(uint32_t n) {
  std::string w = "k";
  do {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n);
  return w;
}

// The measured runs of each side, apart so that callgrind can count their
// instructions alone (--collect-atstart=no --toggle-collect=*EngineShape*,
// likewise *PeerShape*).
__attribute__((noinline)) std::string EngineShape(TvxServerDatabase* database, const char* query) {
  return vxbench::RunSql(database, query);
}

#ifdef VX_HAVE_SQLITE
__attribute__((noinline)) std::string PeerShape(sqlite3* lite, const char* query) {
  return vxbench::PeerCount(lite, query);
}
#endif

}  // namespace

int main() {
  vxSqlFrontStartup();

  // The tables' statements: the engine's text and SQLite's (no locale).
  std::vector<std::string> script, liteScript;
  std::mt19937 g(39);
  auto table = [&](const char* name, int rows, uint32_t keys) {
    script.push_back(std::string("CREATE TABLE ") + name +
                     " (ID INTEGER, W NVARCHAR(16) LOCALE 1033 IGNORE NONSPACE, S VARCHAR(16))");
    liteScript.push_back(std::string("CREATE TABLE ") + name + " (ID INTEGER, W VARCHAR(16), S VARCHAR(16))");
    for (int at = 0; at < rows; at += 1000) {
      std::string values;
      for (int r = at; r < rows && r < at + 1000; ++r) {
        const std::string w = "'" + Word(g() % keys) + "'";
        values += (r > at ? ", (" : "(") + std::to_string(r) + ", " + w + ", " + w + ")";
      }
      script.push_back(std::string("INSERT INTO ") + name + " VALUES " + values);
      liteScript.push_back(script.back());
    }
  };
  table("A", 20000, 25000);
  table("B", 100000, 20000);
  table("Q", 2000, 25000);
  script.push_back("CREATE INDEX BW ON B (W LOCALE 1033 IGNORE NONSPACE)");
  liteScript.push_back("CREATE INDEX BW ON B (W)");
  for (const char* ix : {"CREATE INDEX BS ON B (S)", "CREATE TABLE Z (ID INTEGER)"}) {
    script.push_back(ix);
    liteScript.push_back(ix);
  }
  // Y: an outer side with rows (every other ID of A), where Z is empty.
  script.push_back("CREATE TABLE Y (ID INTEGER)");
  for (int at = 0; at < 20000; at += 2000) {
    std::string values;
    for (int r = at; r < at + 2000; r += 2) values += (r > at ? ", (" : "(") + std::to_string(r) + ")";
    script.push_back("INSERT INTO Y VALUES " + values);
  }
  liteScript.insert(liteScript.end(), script.end() - 11, script.end());

  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_text_joins", vxbench::CacheMb(), &sql)) return 1;
  auto* database = static_cast<TvxServerDatabase*>(server.Database);
  if (!vxbench::RunScript(database, script)) return 1;

#ifdef VX_HAVE_SQLITE
  sqlite3* lite = vxbench::OpenPeer(server.Folder + "peer.db", liteScript);
#endif

  struct TShape {
    const char* Name;
    const char* Query;
  };
  const TShape shapes[] = {
      {"left join on W (locale)", "SELECT COUNT(*) FROM A LEFT JOIN B ON A.W = B.W"},
      {"inner join expression on W", "SELECT COUNT(*) FROM (A JOIN B ON A.W = B.W) LEFT JOIN Z ON Z.ID = A.ID"},
      {"left join on S (no locale)", "SELECT COUNT(*) FROM A LEFT JOIN B ON A.S = B.S"},
      {"inner join, FROM list, on W", "SELECT COUNT(*) FROM A, B WHERE A.W = B.W"},
      {"inner join, FROM list, on S", "SELECT COUNT(*) FROM Q, B WHERE Q.S = B.S"},
      {"join expression on W, Y rows", "SELECT COUNT(*) FROM (A JOIN B ON A.W = B.W) LEFT JOIN Y ON Y.ID = A.ID"},
  };
  const int only = std::getenv("VX_BENCH_SHAPE") ? std::atoi(std::getenv("VX_BENCH_SHAPE")) : 0;
  vxbench::PrintHeader(
      "bench_sql_text_joins",
      {"SQL text, prepared and executed each run (SELECT COUNT(*), its one row read)",
#ifdef VX_HAVE_SQLITE
       "SQLite: the same SQL text (W without a locale: its binary collation pairs these keys alike), prepared, "
       "stepped and finalized each run (sqlite3_prepare_v2)",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(), "reads only (the rows loaded before, untimed; SQLite without journal)",
       vxbench::RoundsText() + "; each timing repeats the query for about 0.1 s"});
  std::printf("  joins on text keys, A 20000 x B 100000 (Q 2000 rows)\n");
  vxbench::PrintRowHeads("shape (ms a query)", "engine", "SQLite");
  int number = 0;
  for (const TShape& shape : shapes) {
    if (only && ++number != only) continue;
    std::string rows, liteRows;
    std::function<void()> peer;
#ifdef VX_HAVE_SQLITE
    peer = [&] { liteRows = PeerShape(lite, shape.Query); };
#endif
    // (perf records the engine's runs only; the switch costs the same on
    // every run of a timing.)
    const vxbench::TPairedTimes t = vxbench::PairedRounds(
        [&] {
          vxbench::PerfControl(true);
          rows = EngineShape(database, shape.Query);
          vxbench::PerfControl(false);
        },
        peer);
    vxbench::PrintRow(std::string(shape.Name) + " (" + rows + " rows)", t.Engine, t.Peer, 1e3, "ms");
    if (peer) vxbench::Same(std::string(shape.Name) + ": rows", rows, liteRows);
  }
#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
#endif
  vxbench::CloseServer(server);
  return vxbench::Finish();
}
