// Two query shapes through SQL text, side by side with SQLite (linked as a
// library) running the same text over the same rows, each statement
// prepared once and executed for every run, both with a page cache of
// VX_BENCH_CACHE_MB (default 256 MB, SQLite's cache_size set to the same),
// neither journalled nor synced (the shapes only read):
//   - a correlated scalar sub-query in WHERE: O (SUB/10 rows: ID, K, X)
//     against U (SUB rows: K, Y), SELECT O.ID, O.X FROM O WHERE O.X >
//     (SELECT AVG(U.Y) FROM U WHERE U.K = O.K) with an index on U.K, the same
//     with MAX and with COUNT(*), and with AVG over UN, U's rows without an
//     index, for an outer table of a tenth (OS: SUB/100 rows). O's K take
//     each value twice (an outer value repeats), and every K has about
//     twenty rows in U (a key without rows is left out: the engine's AVG
//     over no rows answers 0, SQLite's NULL);
//   - LIKE with a pattern inside the text over T (ROWS rows: ID, S, a text
//     of 20-60 characters of lower-case words, some capitalised), a few
//     percent matching: case-sensitive '%needle%' (SQLite with
//     case_sensitive_like on), with a '_' ('%ne_dle%'), the engine's LIKE ...
//     IGNORE CASE beside SQLite's LIKE (case-insensitive for ASCII, which
//     the texts are; the only shape whose text differs, by that clause),
//     and UPPER(S) LIKE '%NEEDLE%', the same text on both sides.
// Every run reads all result rows; the answers are checked equal (row count
// and a sum of the rows' hashes: the ID and the text or number of each
// column), and a difference is printed and makes the exit code 1. Timings
// take turns, the engine and SQLite, VX_BENCH_REPEAT rounds (default 5;
// VX_BENCH_CPU=1: processor time; vxbench::PairedRounds): printed per shape
// are the time of one query on each side, the rows, the median of the
// rounds' ratios (engine / SQLite) and their spread. ROWS: VX_BENCH_ROWS
// (default 1,000,000); SUB: VX_BENCH_SUB_ROWS (default ROWS). VX_BENCH_SHAPE=n runs only the n-th shape (from 1);
// VX_BENCH_PERF_CTL names the control fifo of a perf started with
// `-D -1 --control fifo:<path>`, which then records only the engine's runs;
// under callgrind --toggle-collect=*EngineShape* counts the engine's runs
// alone. Works in a fresh folder under $TMPDIR (or /tmp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

// What a run answers: its rows and the sum of their hashes.
struct TAnswer {
  int64_t Rows = 0;
  uint64_t Sum = 0;
  bool operator==(const TAnswer& o) const { return Rows == o.Rows && Sum == o.Sum; }
};

uint64_t Fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

// One column's part of a row's hash: a number as its decimal text, a text
// as its bytes, NULL as a mark of its own.
uint64_t HashColumn(uint64_t h, bool null, const std::string& text) {
  if (null) return Fnv(h, "\x01N", 2);
  h = Fnv(h, text.data(), text.size());
  return Fnv(h, "|", 1);
}

// One statement prepared once; Run executes it and reads every row.
struct TPrepared {
  TvxAbstractStatement* Statement = nullptr;
  bool Ok = false;
  TPrepared(TvxServerDatabase* database, const std::string& sql) {
    TvxMemoryStream prep;
    Ok = database->StatementAlloc(Statement, 0) == 0 &&
         Statement->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep) == 0;
  }
  ~TPrepared() {
    if (Statement) Statement->Free();
  }
  TPrepared(const TPrepared&) = delete;
  TPrepared& operator=(const TPrepared&) = delete;
};

// The measured runs of each side, apart so that callgrind can count their
// instructions alone (--collect-atstart=no --toggle-collect=*EngineShape*,
// likewise *PeerShape*). Rows -1: the statement failed.
__attribute__((noinline)) TAnswer EngineShape(TPrepared& p) {
  TAnswer a;
  TvxMemoryStream reply;
  TvxAbstractCursor* cursor = nullptr;
  if (!p.Ok || p.Statement->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply) != 0) {
    a.Rows = -1;
    return a;
  }
  if (!cursor) return a;
  TvxDataDictionary* dict = cursor->GetDataDictionary();
  const int32_t fields = dict->GetFieldsDescriptor()->Count();
  std::vector<uint8_t> record(static_cast<size_t>(dict->GetFieldsDescriptor()->GetRecordLength()));
  cursor->SetToBegin();
  TvxVariant v;
  while (cursor->RecordGetNext(0, record.data()) == 0) {
    uint64_t h = 14695981039346656037ULL;
    for (int32_t f = 0; f < fields; ++f) {
      cursor->GetFieldAsVariant(record.data(), f, v);
      h = HashColumn(h, v.IsNull(), v.IsNull() ? std::string() : v.AsString());
    }
    ++a.Rows;
    a.Sum += h;
  }
  cursor->Free();
  return a;
}

#ifdef VX_HAVE_SQLITE
__attribute__((noinline)) TAnswer PeerShape(sqlite3_stmt* st) {
  TAnswer a;
  const int fields = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    uint64_t h = 14695981039346656037ULL;
    for (int f = 0; f < fields; ++f) {
      const bool null = sqlite3_column_type(st, f) == SQLITE_NULL;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, f));
      h = HashColumn(h, null, null || !text ? std::string() : std::string(text));
    }
    ++a.Rows;
    a.Sum += h;
  }
  sqlite3_reset(st);
  return a;
}
#endif

// The text of row `i` of T: lower-case words, some capitalised, 20-60
// characters; about 3% hold "needle" (some as "Needle" or "NEEDLE"), and
// others hold near misses ("needl", "nee dle", "neodle").
std::string TextOf(uint64_t i) {
  static const char* const words[] = {"alpha",  "bravo", "carbon", "delta",  "ember",  "fjord", "garnet", "harbor",
                                      "island", "jasper", "kettle", "lumen",  "meadow", "nickel", "orchid", "pepper",
                                      "quartz", "river",  "saddle", "timber", "umber",  "velvet", "willow", "yonder",
                                      "zephyr", "needl",  "nee",    "dle",    "neodle", "amber"};
  uint64_t x = i * 6364136223846793005ULL + 1442695040888963407ULL;
  auto next = [&x] {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  };
  const size_t target = 20 + next() % 41;
  const uint64_t kind = next() % 100;
  const size_t at = next() % 5;  // the word before which "needle" goes
  std::string s;
  for (size_t w = 0; s.size() < target; ++w) {
    if (!s.empty()) s += ' ';
    if (w == at && kind < 3) s += kind == 0 ? "Needle" : kind == 1 ? "NEEDLE" : "needle";
    std::string word = words[next() % (sizeof(words) / sizeof(words[0]))];
    if (next() % 8 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    s += word;
  }
  if (kind >= 3 && kind < 5) s += " needles";  // a match at the end, sometimes
  return s.substr(0, 60);
}

// Rows of INSERT statements of `rows` rows, 1000 a statement.
void AddInserts(std::vector<std::string>& script, const char* table, int64_t rows,
                const std::function<std::string(int64_t)>& values) {
  for (int64_t at = 0; at < rows; at += 1000) {
    std::string text = std::string("INSERT INTO ") + table + " VALUES ";
    for (int64_t r = at; r < rows && r < at + 1000; ++r) text += (r > at ? ", (" : "(") + values(r) + ")";
    script.push_back(std::move(text));
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vxSqlFrontStartup();
  const int64_t rows = std::getenv("VX_BENCH_ROWS") ? std::atoll(std::getenv("VX_BENCH_ROWS")) : 1000000;
  const int cacheMb = std::getenv("VX_BENCH_CACHE_MB") ? std::atoi(std::getenv("VX_BENCH_CACHE_MB")) : 256;
  const int64_t sub = std::getenv("VX_BENCH_SUB_ROWS") ? std::atoll(std::getenv("VX_BENCH_SUB_ROWS")) : rows;
  const int64_t outer = sub / 10, keys = outer / 2;
  const int64_t outerSmall = sub / 100;

  std::vector<std::string> script;
  // O: each K twice; U: every K of O, about twenty rows per key; UN: U's
  // rows without an index; OS: O's first rows.
  script.push_back("CREATE TABLE O (ID INTEGER, K INTEGER, X INTEGER)");
  AddInserts(script, "O", outer, [&](int64_t r) {
    return std::to_string(r) + ", " + std::to_string(r % keys) + ", " + std::to_string((r * 37) % 100);
  });
  const int64_t uKeys = keys;
  script.push_back("CREATE TABLE U (K INTEGER, Y INTEGER)");
  AddInserts(script, "U", sub, [&](int64_t r) {
    return std::to_string((r * 7919) % uKeys) + ", " + std::to_string((r * 53 + r / 7) % 100);
  });
  script.push_back("CREATE INDEX UK ON U (K)");
  script.push_back("CREATE TABLE UN (K INTEGER, Y INTEGER)");
  script.push_back("INSERT INTO UN SELECT K, Y FROM U");
  script.push_back("CREATE TABLE OS (ID INTEGER, K INTEGER, X INTEGER)");
  script.push_back("INSERT INTO OS SELECT ID, K, X FROM O WHERE ID < " + std::to_string(outerSmall));
  script.push_back("CREATE TABLE T (ID INTEGER, S VARCHAR(60))");
  AddInserts(script, "T", rows, [](int64_t r) { return std::to_string(r) + ", '" + TextOf(static_cast<uint64_t>(r)) + "'"; });

  TvxSqlEngine sql;
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_sql_shapes", cacheMb, &sql)) return 1;
  auto* database = static_cast<TvxServerDatabase*>(server.Database);
  const double loaded = vxbench::Seconds([&] {
    if (!vxbench::RunScript(database, script)) std::exit(1);
  });

#ifdef VX_HAVE_SQLITE
  sqlite3* lite = vxbench::OpenPeer(server.Folder + "peer.db", script);
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(cacheMb * 1024);
  sqlite3_exec(lite, cache.c_str(), nullptr, nullptr, nullptr);
#endif

  struct TShape {
    const char* Name;
    std::string Engine, Peer;  // the same text unless said
    bool CaseSensitiveLike = true;
  };
  const std::string correlated = "SELECT O.ID, O.X FROM O WHERE O.X > (SELECT ";
  const std::vector<TShape> shapes = {
      {"sub-query AVG, U.K indexed", correlated + "AVG(U.Y) FROM U WHERE U.K = O.K)", ""},
      {"sub-query MAX, U.K indexed", correlated + "MAX(U.Y) FROM U WHERE U.K = O.K)", ""},
      {"sub-query COUNT(*), U.K indexed", correlated + "COUNT(*) FROM U WHERE U.K = O.K)", ""},
      {"sub-query AVG, no index, outer /10",
       "SELECT OS.ID, OS.X FROM OS WHERE OS.X > (SELECT AVG(UN.Y) FROM UN WHERE UN.K = OS.K)", ""},
      {"LIKE '%needle%'", "SELECT ID, S FROM T WHERE S LIKE '%needle%'", ""},
      {"LIKE '%ne_dle%'", "SELECT ID, S FROM T WHERE S LIKE '%ne_dle%'", ""},
      {"LIKE '%nEEdle%', no case", "SELECT ID, S FROM T WHERE S LIKE '%nEEdle%' IGNORE CASE",
       "SELECT ID, S FROM T WHERE S LIKE '%nEEdle%'", false},
      {"UPPER(S) LIKE '%NEEDLE%'", "SELECT ID, S FROM T WHERE UPPER(S) LIKE '%NEEDLE%'", ""},
  };
  const int only = std::getenv("VX_BENCH_SHAPE") ? std::atoi(std::getenv("VX_BENCH_SHAPE")) : 0;
  std::printf(
      "Query shapes through SQL text, prepared once; T %lld rows, O %lld, U %lld (%lld keys), OS %lld; cache %d MB on "
      "both sides; %d rounds in turns, %s (engine load %.1f s)\n",
      static_cast<long long>(rows), static_cast<long long>(outer), static_cast<long long>(sub),
      static_cast<long long>(uKeys), static_cast<long long>(outerSmall), cacheMb, vxbench::Repeats(),
      vxbench::CpuTimeAsked() ? "processor time" : "wall time", loaded);
  int number = 0;
  bool same = true;
  for (const TShape& shape : shapes) {
    if (only && ++number != only) continue;
    if (!only) ++number;
    TPrepared prepared(database, shape.Engine);
    if (!prepared.Ok) {
      std::printf("  %d %-36s the engine does not prepare it\n", number, shape.Name);
      same = false;
      continue;
    }
    TAnswer mine, theirs;
    std::function<void()> peer;
#ifdef VX_HAVE_SQLITE
    sqlite3_exec(lite, shape.CaseSensitiveLike ? "PRAGMA case_sensitive_like=ON" : "PRAGMA case_sensitive_like=OFF",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    const std::string& peerText = shape.Peer.empty() ? shape.Engine : shape.Peer;
    if (sqlite3_prepare_v2(lite, peerText.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::printf("  %d %-36s SQLite does not prepare it: %s\n", number, shape.Name, sqlite3_errmsg(lite));
      return 1;
    }
    peer = [&] { theirs = PeerShape(st); };
#endif
    // (perf records the engine's runs only; the switch costs the same on
    // every run of a timing.)
    const vxbench::TPairedTimes t = vxbench::PairedRounds(
        [&] {
          vxbench::PerfControl(true);
          mine = EngineShape(prepared);
          vxbench::PerfControl(false);
        },
        peer);
    std::printf("  %d %-36s engine %9.3f ms (%lld rows)", number, shape.Name, t.EngineMedian() * 1e3,
                static_cast<long long>(mine.Rows));
    if (peer) {
      std::printf("  SQLite %9.3f ms (%lld rows)  ratio %.2f (rounds %.2f-%.2f, %d runs a timing)",
                  t.PeerMedian() * 1e3, static_cast<long long>(theirs.Rows), t.RatioMedian(), t.RatioMin(),
                  t.RatioMax(), t.Runs);
      if (!(mine == theirs)) {
        same = false;
        std::printf("  the answers differ (checksums %016llx, %016llx)", static_cast<unsigned long long>(mine.Sum),
                    static_cast<unsigned long long>(theirs.Sum));
      }
    }
    std::printf("\n");
#ifdef VX_HAVE_SQLITE
    sqlite3_finalize(st);
#endif
  }
#ifdef VX_HAVE_SQLITE
  sqlite3_close(lite);
#endif
  vxbench::CloseServer(server);
  return same ? 0 : 1;
}
