// SQL text to a prepared statement, side by side with SQLite: the engine's
// statement Prepare (tokenize, parse, build the node tree, simplify, bind
// to the tables) against sqlite3_prepare_v2 + sqlite3_finalize (parse,
// resolve, code), the same texts over the same tables on both sides. The
// engine's parser keeps the recognitions of the last 16 token sequences per
// thread and takes one again for a text of the same tokens (literals
// aside), so three streams of texts are timed:
//   - 8 texts repeated (the kept recognitions hit after the first round),
//     with them kept and with keeping them switched off;
//   - 1,000 distinct texts of those 8 shapes (literals differ: they hit too);
//   - 1,000 distinct texts of 128 shapes taken in turn (never a hit).
// A reference row times the engine's parse alone (no binding), without a
// peer. Before the timings every text is prepared once on each side and
// both must accept all of them (exit 1 otherwise). Each timing repeats a
// stream for about a tenth of a second, the engine's and SQLite's in turns
// (vxbench::PairedRounds); prints microseconds a statement, the median of
// the rounds' ratios and their spread.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxSQLParse.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseScript.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"

namespace {

const char* const kShapes[] = {
    "SELECT a, b FROM t WHERE a > %d AND b = 'x%d' ORDER BY a",
    "SELECT t.a, u.a FROM t JOIN u ON t.k = u.k WHERE t.b LIKE 'x%d%%' AND t.d <> %d",
    "INSERT INTO t (a, b, c) VALUES (%d, 'abc%d', 2.5)",
    "UPDATE t SET a = a + %d, b = 'y%d' WHERE c IS NULL",
    "DELETE FROM t WHERE a BETWEEN %d AND %d",
    "SELECT COUNT(*), a FROM t WHERE d > %d GROUP BY a HAVING COUNT(*) > %d",
    "SELECT a FROM t WHERE a IN (1, %d, 3) OR b IN (SELECT b FROM u WHERE k = %d) ORDER BY a DESC",
    "CREATE TABLE x%d (a INTEGER, b VARCHAR(20) DEFAULT 'q%d', c BOOLEAN DEFAULT FALSE)",
};
constexpr int kShapeCount = static_cast<int>(sizeof(kShapes) / sizeof(kShapes[0]));

std::string Format(const char* shape, int x, int y) {
  char text[256];
  std::snprintf(text, sizeof text, shape, x, y);
  return text;
}

// Text n of a stream of 128 shapes taken in turn: the selected columns (15
// subsets of a, b, c, d), one to four conditions, ORDER BY or not; the
// literals differ from text to text.
std::string ManyShapes(int n) {
  const int shape = n % 128;
  const int columns = 1 + shape % 15, conditions = 1 + (shape / 15) % 4;
  const bool order = shape >= 64;
  std::string sql = "SELECT ";
  const char* names[] = {"a", "b", "c", "d"};
  bool first = true;
  for (int c = 0; c < 4; ++c)
    if (columns & (1 << c)) {
      sql += first ? names[c] : std::string(", ") + names[c];
      first = false;
    }
  sql += " FROM t WHERE ";
  const char* tests[] = {"a > ", "d < ", "k = ", "a <> "};
  for (int c = 0; c < conditions; ++c) sql += (c ? " AND " : "") + std::string(tests[c]) + std::to_string(n + c);
  if (order) sql += " ORDER BY a";
  return sql;
}

struct TStream {
  const char* Name;
  std::vector<std::string> Texts;
  std::vector<std::u16string> Wide;
};

TStream MakeStream(const char* name, std::vector<std::string> texts) {
  TStream s{name, std::move(texts), {}};
  for (const std::string& t : s.Texts) s.Wide.push_back(vxStringToWideString(t));
  return s;
}

}  // namespace

int main() {
  vxSqlFrontStartup();
  const std::vector<std::string> schema = {
      "CREATE TABLE t (a INTEGER, b VARCHAR(20), c FLOAT, d INTEGER, k INTEGER)",
      "CREATE TABLE u (a INTEGER, b VARCHAR(20), k INTEGER)",
  };
  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_sql_parse", vxbench::CacheMb(), &sql)) return 2;
  auto* database = static_cast<TvxServerDatabase*>(server.Database);
  if (!vxbench::RunScript(database, schema)) return 2;
  sqlite3* lite = vxbench::OpenPeerDatabase(server.Folder + "peer.db", vxbench::TPeerMode::NoJournal);
  for (const std::string& st : schema) vxbench::PeerExec(lite, st);

  vxbench::PrintHeader(
      "bench_sql_parse",
      {"a statement's Prepare of SQL text (tokenize, parse, build, simplify, bind to the tables); one statement "
       "object reused",
       "SQLite: sqlite3_prepare_v2 + sqlite3_finalize of the same text over the same tables",
       vxbench::CacheText() + "; the tables are empty", "none (nothing is run, only prepared)",
       vxbench::RoundsText() + "; each timing repeats its stream for about 0.1 s"});

  std::vector<std::string> repeated, sameShapes, manyShapes;
  for (int i = 0; i < kShapeCount; ++i) repeated.push_back(Format(kShapes[i], 10, 20));
  for (int n = 0; n < 1000; ++n) sameShapes.push_back(Format(kShapes[n % kShapeCount], n, n + 7));
  for (int n = 0; n < 1000; ++n) manyShapes.push_back(ManyShapes(n));
  const TStream streams[] = {MakeStream("8 texts repeated", repeated),
                             MakeStream("1,000 distinct texts of 8 shapes", sameShapes),
                             MakeStream("1,000 distinct texts of 128 shapes", manyShapes)};

  TvxAbstractStatement* statement = nullptr;
  if (database->StatementAlloc(statement, 0) != 0) return 2;
  TvxMemoryStream prep;
  const auto enginePrepare = [&](const std::u16string& text) {
    prep.SetSize(0);
    return statement->Prepare(TvxPrepareMode::Sql, text, &prep) == 0;
  };
  const auto peerPrepare = [&](const std::string& text) {
    sqlite3_stmt* st = nullptr;
    const bool ok = sqlite3_prepare_v2(lite, text.c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr;
    sqlite3_finalize(st);
    return ok;
  };

  // Both sides accept every text.
  for (const TStream& s : streams) {
    long long engineOk = 0, peerOk = 0;
    for (size_t i = 0; i < s.Texts.size(); ++i) {
      const bool e = enginePrepare(s.Wide[i]), p = peerPrepare(s.Texts[i]);
      engineOk += e;
      peerOk += p;
      if (e != p) std::printf("  prepared on one side only: %s\n", s.Texts[i].c_str());
    }
    vxbench::Same(std::string(s.Name) + ": texts prepared", engineOk, peerOk);
    vxbench::Expect(std::string(s.Name) + ": every text prepared", peerOk == static_cast<long long>(s.Texts.size()));
  }

  std::printf("  microseconds a statement\n");
  vxbench::PrintRowHeads("stream", "engine", "SQLite");
  for (const TStream& s : streams) {
    const double n = static_cast<double>(s.Texts.size());
    for (const bool keep : {true, false}) {
      if (!keep && &s != &streams[0]) continue;
      const vxbench::TPairedTimes t = vxbench::PairedRounds(
          [&] {
            vxSqlKeepRecognitions(keep);
            for (const std::u16string& text : s.Wide) enginePrepare(text);
            vxSqlKeepRecognitions(true);
          },
          [&] {
            for (const std::string& text : s.Texts) peerPrepare(text);
          });
      vxbench::PrintRow(std::string(s.Name) + (keep ? "" : ", recognitions not kept"), t.Engine, t.Peer, 1e6 / n,
                        "us");
    }
  }
  // The reference: the engine's parse alone, no binding, no peer.
  const vxbench::TPairedTimes alone = vxbench::PairedRounds(
      [&] {
        for (const std::u16string& text : streams[2].Wide) {
          std::unique_ptr<TTokenList> tokens;
          std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(text, tokens);
        }
      },
      nullptr);
  vxbench::PrintRow("reference: engine parse alone, 128 shapes (no peer)", alone.Engine, {}, 1e6 / 1000.0, "us");

  statement->Free();
  sqlite3_close(lite);
  vxbench::CloseServer(server);
  return vxbench::Finish();
}
