// A join of 16 small tables through SQL text, written in several orders
// (the FROM list and the WHERE's factors permuted), side by side with
// SQLite running the same text over the same rows. Two shapes:
//   - a chain: T0.K = T1.ID AND T1.K = T2.ID AND ... AND T14.K = T15.ID;
//   - a star: T0.K = T1.ID AND T0.K = T2.ID AND ... AND T0.K = T15.ID
//     (through the centre's one column: every leaf is reached from T0);
// each with one filter (T7.V < 3). Tables of 12 to 57 rows, K in 1..12
// (every K finds its ID), a unique index on ID in every other table (the
// others get the planner's join indexes, or none). Prints, per shape and written order, the median
// time (VX_BENCH_REPEAT runs, default 5) of each engine, the rows and the
// ratio, then the spread of each engine's times over the orders; asserts
// nothing. VX_BENCH_ONLY=1 or 2 runs only the chain or the star. Works in a
// fresh folder under $TMPDIR (or /tmp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  auto liteCount = [&](const std::string& text) { return vxbench::PeerCount(lite, text); };
#endif

  std::printf("A join of %d small tables written in several orders (median of %d runs)\n", Tables,
              vxbench::Repeats());
  const char* orders[] = {"as numbered", "reversed", "shuffled A", "shuffled B", "shuffled C"};
  const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  for (const bool star : {false, true}) {
    if (only != 0 && only != (star ? 2 : 1)) continue;
    std::printf("%s\n", star ? "star (T0.K = Ti.ID)" : "chain (Ti.K = Ti+1.ID)");
    double lo = 1e9, hi = 0;
#ifdef VX_HAVE_SQLITE
    double liteLo = 1e9, liteHi = 0;
#endif
    for (uint32_t seed = 0; seed < 5; ++seed) {
      const std::string text = Query(star, seed == 0 ? 0 : seed == 1 ? 1 : seed + 40);
      std::string rows;
      const double t = vxbench::MedianSeconds([&] { rows = vxbench::RunSql(database, text); });
      lo = std::min(lo, t);
      hi = std::max(hi, t);
      std::printf("  %-12s engine %8.4f s (%s rows)", orders[seed], t, rows.c_str());
#ifdef VX_HAVE_SQLITE
      std::string liteRows;
      const double l = vxbench::MedianSeconds([&] { liteRows = liteCount(text); });
      liteLo = std::min(liteLo, l);
      liteHi = std::max(liteHi, l);
      std::printf("  SQLite %8.4f s (%s rows)  ratio %.2f", l, liteRows.c_str(), t / l);
#endif
      std::printf("\n");
    }
    std::printf("  spread over the orders: engine %.4f-%.4f s (x%.2f)", lo, hi, hi / lo);
#ifdef VX_HAVE_SQLITE
    std::printf(", SQLite %.4f-%.4f s (x%.2f)", liteLo, liteHi, liteHi / liteLo);
#endif
    std::printf("\n");
  }
#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
#endif
  vxbench::CloseServer(server);
  return 0;
}
