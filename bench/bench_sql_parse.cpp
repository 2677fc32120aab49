// SQL text to statement: the engine's tokenize, parse and node building of a
// mix of statements against sqlite3_prepare_v2 of the same texts, side by side.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vxBenchSupport.h"
#include "vxSQLParse.h"
#include "vxsqlBaseScript.h"
#include "vxsqlFrontStartup.h"

namespace {

const char* const kTexts[] = {
    "SELECT a, b FROM t WHERE a > 10 AND b = 'x' ORDER BY a",
    "SELECT t.a, u.a FROM t JOIN u ON t.k = u.k WHERE t.b LIKE 'x%'",
    "INSERT INTO t (a, b, c) VALUES (1, 'abc', 2.5)",
    "UPDATE t SET a = a + 1, b = 'y' WHERE c IS NULL",
    "DELETE FROM t WHERE a BETWEEN 1 AND 5",
    "SELECT COUNT(*), a FROM t GROUP BY a HAVING COUNT(*) > 1",
    "SELECT a FROM t WHERE a IN (1, 2, 3) OR b IN (SELECT b FROM u) ORDER BY a DESC",
    "CREATE TABLE x1 (a INTEGER, b VARCHAR(20) DEFAULT 'q', c BOOLEAN DEFAULT FALSE)",
};
const int kRounds = std::getenv("VX_BENCH_ROUNDS") ? std::atoi(std::getenv("VX_BENCH_ROUNDS")) : 20000;

}  // namespace

int main() {
  vxSqlFrontStartup();
  std::vector<std::u16string> wide;
  for (const char* t : kTexts) wide.emplace_back(t, t + std::char_traits<char>::length(t));

  auto engineRun = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const std::u16string& text : wide) {
        std::unique_ptr<TTokenList> tokens;
        std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(text, tokens);
        block.reset();
      }
  };

  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (a, b, c, d, k); CREATE TABLE u (a, b, k);", nullptr, nullptr, nullptr);
  auto peerRun = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const char* text : kTexts) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) std::printf("sqlite: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(st);
      }
  };
  // The texts repeat, so the parser takes its kept recognition of each
  // after the first round; the fresh run keeps none and recognises every
  // text anew.
  auto engineFreshRun = [&] {
    vxSqlKeepRecognitions(false);
    engineRun();
    vxSqlKeepRecognitions(true);
  };
  // The sides take turns, so a change of load on the machine falls on
  // all; each side's median counts.
  std::vector<double> engineTimes, freshTimes, peerTimes;
  for (int i = 0, repeats = vxbench::Repeats(); i < repeats; ++i) {
    engineTimes.push_back(vxbench::Seconds(engineRun));
    freshTimes.push_back(vxbench::Seconds(engineFreshRun));
    peerTimes.push_back(vxbench::Seconds(peerRun));
  }
  sqlite3_close(db);
  const double engine = vxbench::Median(engineTimes);
  const double fresh = vxbench::Median(freshTimes);
  const double peer = vxbench::Median(peerTimes);

  const double n = static_cast<double>(kRounds) * (sizeof(kTexts) / sizeof(kTexts[0]));
  std::printf("SQL text to statement, %d statements of %zu kinds (median of %d runs)\n", static_cast<int>(n),
              sizeof(kTexts) / sizeof(kTexts[0]), vxbench::Repeats());
  std::printf("  engine (tokenize, parse, build, free): %8.3f s  %7.2f us/statement\n", engine, engine * 1e6 / n);
  std::printf("  engine, no recognition kept:           %8.3f s  %7.2f us/statement\n", fresh, fresh * 1e6 / n);
  std::printf("  sqlite3_prepare_v2 + finalize:        %8.3f s  %7.2f us/statement\n", peer, peer * 1e6 / n);
  std::printf("  ratio engine/sqlite: %.2f (no recognition kept: %.2f)\n", peer > 0 ? engine / peer : 0.0,
              peer > 0 ? fresh / peer : 0.0);
  return 0;
}
