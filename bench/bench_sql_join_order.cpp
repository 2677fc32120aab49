// A join of 16 small tables through SQL text, written in several orders
// (the FROM list and the WHERE's factors permuted), SQL text beside SQL
// text: the engine prepares and executes the text each run (its first
// column read), SQLite prepares, steps and finalizes the same text each run
// (sqlite3_prepare_v2), over the same rows. Two shapes:
//   - a chain: T0.K = T1.ID AND T1.K = T2.ID AND ... AND T14.K = T15.ID;
//   - a star: T0.K = T1.ID AND T0.K = T2.ID AND ... AND T0.K = T15.ID
//     (through the centre's one column: every leaf is reached from T0);
// each with one filter (T7.V < 3). Tables of 12 to 57 rows, K in 1..12
// (every K finds its ID), a unique index on ID in every other table (the
// others get the planner's join indexes, or none). Both sides get the cache
// of VX_BENCH_CACHE_MB (default 256); reads only (SQLite without journal).
// A query lasts a few milliseconds, so each timing repeats it for about a
// tenth of a second, the engine and SQLite in turns, VX_BENCH_REPEAT rounds
// (default 5; VX_BENCH_CPU=1: processor time; vxbench::PairedRounds).
// Prints per shape and written order the time of one query on each side,
// the median of the rounds' ratios and their spread, then the spread of
// each side's medians over the orders; both sides must count the same rows
// (exit 1 otherwise). VX_BENCH_ONLY=1 or 2 runs only the chain or the star.
// Works in a fresh folder under $TMPDIR (or /tmp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "vxosDiskSpace.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

constexpr int Tables = 16;

// The query of a shape in one written order (seed 0: as numbered).
std::string Query(bool star, uint32_t seed) {
  std::vector<int> from(Tables);
  std::vector<std::string> factors;
  for (int t = 0; t < Tables; ++t) from[static_cast<size_t>(t)] = t;
  for (int t = 1; t < Tables; ++t)
    factors.push_back("T" + std::to_string(star ? 0 : t - 1) + ".K = T" + std::to_string(t) + ".ID");
  factors.push_back("T7.V < 3");
  if (seed == 1) {
    std::reverse(from.begin(), from.end());
    std::reverse(factors.begin(), factors.end());
  } else if (seed > 1) {
    std::mt19937 g(seed);
    std::shuffle(from.begin(), from.end(), g);
    std::shuffle(factors.begin(), factors.end(), g);
  }
  std::string sql = "SELECT COUNT(*) FROM ";
  for (size_t i = 0; i < from.size(); ++i) sql += (i ? ", T" : "T") + std::to_string(from[i]);
  sql += " WHERE ";
  for (size_t i = 0; i < factors.size(); ++i) sql += (i ? " AND " : "") + factors[i];
  return sql;
}

}  // namespace

int main() {
  vxSqlFrontStartup();

  // The tables' statements, shared by both engines.
  std::vector<std::string> script;
  std::mt19937 g(16);
  for (int t = 0; t < Tables; ++t) {
    const int rows = 12 + static_cast<int>(g() % 46);
    const std::string name = "T" + std::to_string(t);
    script.push_back("CREATE TABLE " + name + " (ID INTEGER, K INTEGER, V INTEGER)");
    std::string values;
    for (int r = 1; r <= rows; ++r)
      values += (r > 1 ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(1 + g() % 12) + ", " +
                std::to_string(g() % 5) + ")";
    script.push_back("INSERT INTO " + name + " VALUES " + values);
    if (t % 2 == 0) script.push_back("CREATE UNIQUE INDEX " + name + "ID ON " + name + " (ID)");
  }

  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_join_order", vxbench::CacheMb(), &sql)) return 1;
  TvxAbstractDatabase* db = server.Database;
  auto* database = static_cast<TvxServerDatabase*>(db);
  if (!vxbench::RunScript(database, script)) return 1;

#ifdef VX_HAVE_SQLITE
  sqlite3* lite = vxbench::OpenPeer(server.Folder + "peer.db", script);
#endif

  vxbench::PrintHeader(
      "bench_sql_join_order",
      {"SQL text, prepared and executed each run (SELECT COUNT(*), its one row read)",
#ifdef VX_HAVE_SQLITE
       "SQLite: the same SQL text, prepared, stepped and finalized each run (sqlite3_prepare_v2)",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(), "reads only (the rows loaded before, untimed; SQLite without journal)",
       vxbench::RoundsText() + "; each timing repeats the query for about 0.1 s"});
  std::printf("  a join of %d small tables (12 to 57 rows) written in five orders\n", Tables);
  const char* orders[] = {"as numbered", "reversed", "shuffled A", "shuffled B", "shuffled C"};
  const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  for (const bool star : {false, true}) {
    if (only != 0 && only != (star ? 2 : 1)) continue;
    std::printf("  %s\n", star ? "star (T0.K = Ti.ID)" : "chain (Ti.K = Ti+1.ID)");
    vxbench::PrintRowHeads("written order (ms a query)", "engine", "SQLite");
    std::vector<double> engineMedians, peerMedians;
    for (uint32_t seed = 0; seed < 5; ++seed) {
      const std::string text = Query(star, seed == 0 ? 0 : seed == 1 ? 1 : seed + 40);
      std::string rows, liteRows;
      std::function<void()> peer;
#ifdef VX_HAVE_SQLITE
      peer = [&] { liteRows = vxbench::PeerCount(lite, text); };
#endif
      const vxbench::TPairedTimes t =
          vxbench::PairedRounds([&] { rows = vxbench::RunSql(database, text); }, peer);
      vxbench::PrintRow(std::string(orders[seed]) + " (" + rows + " rows)", t.Engine, t.Peer, 1e3, "ms");
      engineMedians.push_back(t.EngineMedian());
      if (peer) {
        peerMedians.push_back(t.PeerMedian());
        vxbench::Same(std::string(star ? "star, " : "chain, ") + orders[seed] + ": rows", rows, liteRows);
      }
    }
    const vxbench::TSpread e = vxbench::SpreadOf(engineMedians);
    std::printf("    spread over the orders: engine %.3f-%.3f ms (x%.2f)", e.Min * 1e3, e.Max * 1e3, e.Max / e.Min);
    if (!peerMedians.empty()) {
      const vxbench::TSpread p = vxbench::SpreadOf(peerMedians);
      std::printf(", SQLite %.3f-%.3f ms (x%.2f)", p.Min * 1e3, p.Max * 1e3, p.Max / p.Min);
    }
    std::printf("\n");
  }
#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
#endif
  vxbench::CloseServer(server);
  return vxbench::Finish();
}
