// The server table cursor (the engine's own API, no SQL) beside SQLite's
// closest API (prepared statements reused), in one run, on the same schema
// (id, k random, name, amount, grp) with one secondary index on k:
//   1. N inserts in one durable transaction (fail-safe; SQLite's rollback
//      journal, synchronous=FULL);
//   2. single-row durable commits (fail-safe transactions; SQLite with a
//      rollback journal and synchronous=FULL);
//   3. random point lookups through the secondary index;
//   4. a range scan over 10% of the keys;
//   5. a full scan with a filter (amount % 7 == 0) evaluated by the caller.
// Lookups search keys that exist (equality on k), picked at random.
// Sizes: VX_BENCH_ROWS (default 1000000), VX_BENCH_COMMITS (default 2000:
// a durable commit costs a few milliseconds on disk, so the 100,000 of the
// plan would take minutes), VX_BENCH_LOOKUPS (default 1000000); VX_BENCH_CPU=1
// measures processor time of the calling thread instead of wall time for
// the reads (the durable shapes are timed in wall time always; the syncs of
// a single-row commit are printed for both sides). SQLite's lookups run in
// one read transaction (without it each takes and drops the file's lock).
// Both sides get the cache of VX_BENCH_CACHE_MB (default 256). The engine's
// shapes all run, then SQLite's (not in turns). Prints times and ratios
// (engine / SQLite); the rows both sides found must agree (exit 1 otherwise).
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTableCursor.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall time; with VX_BENCH_CPU=1 the calling thread's processor time
// instead (steadier on a loaded machine; leaves out waits for the disk).
double Seconds(const std::function<void()>& work) {
  static const bool cpu = std::getenv("VX_BENCH_CPU") && std::atoi(std::getenv("VX_BENCH_CPU")) != 0;
  if (cpu) {
    const double start = ThreadCpuSeconds();
    work();
    return ThreadCpuSeconds() - start;
  }
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

constexpr int kID = 0, kK = 1, kName = 2, kAmount = 3, kGrp = 4;

struct TFigures {
  double Insert = 0, Commits = 0, Lookups = 0, Range = 0, Scan = 0;
  int64_t Found = 0, RangeRows = 0, ScanRows = 0;
  vxbench::TSyncs CommitSyncs;  // of the single-row commits, all of them
};

[[noreturn]] void Die(const char* what, int32_t code) {
  std::fprintf(stderr, "%s failed: %d\n", what, code);
  std::exit(1);
}

TFigures RunEngine(const std::string& dir, int64_t rows, int64_t commits, int64_t lookups) {
  TFigures f;
  vxServerStartup();
  auto engine = std::make_unique<TvxServerEngine>();
  engine->SetMaxRAM(vxbench::CacheMb());
  engine->SetTempStoreSize(0);
  engine->SetTempStorePath(dir);
  engine->Open();
  TvxAbstractSession* s = nullptr;
  if (int32_t r = engine->SessionOpen(s, "bench", "", "bench", 0)) Die("session", r);
  TvxAbstractDatabase* db = nullptr;
  if (int32_t r = static_cast<TvxServerSession*>(s)->DatabaseOpen(
          db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0))
    Die("database", r);
  TvxDataDictionary d;
  TvxFieldsDescriptor& fd = *d.GetFieldsDescriptor();
  fd.AddField("id", "", vxtInt32, 0, 0, false);
  fd.AddField("k", "", vxtInt32, 0, 0, false);
  fd.AddField("name", "", vxtNullString, 24, 0, false);
  fd.AddField("amount", "", vxtInt32, 0, 0, false);
  fd.AddField("grp", "", vxtInt32, 0, 0, false);
  TvxMainIndicesDescriptor* ix = d.GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(kK);
  if (int32_t r = db->CreateTable(false, "Bench", "", &d, 0, false)) Die("create", r);
  TvxAbstractCursor* c = nullptr;
  if (int32_t r = db->OpenTable(c, "Bench", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false))
    Die("open", r);
  TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()));
  std::mt19937 rng(42);
  std::vector<int32_t> ks;
  auto fill = [&](int32_t id) {
    fields->InitRecord(rec.data());
    fields->SetRecordFieldAsVariant(rec.data(), kID, TvxVariant(id));
    ks.push_back(static_cast<int32_t>(rng() % 1000000000));
    fields->SetRecordFieldAsVariant(rec.data(), kK, TvxVariant(ks.back()));
    fields->SetRecordFieldAsVariant(rec.data(), kName, TvxVariant::AnsiString("name" + std::to_string(id)));
    fields->SetRecordFieldAsVariant(rec.data(), kAmount, TvxVariant(static_cast<int32_t>(rng() % 100000)));
    fields->SetRecordFieldAsVariant(rec.data(), kGrp, TvxVariant(id % 100));
  };
  TvxAbstractTransContext* tx = db->GetTransContext();
  f.Insert = vxbench::WallSeconds([&] {
    if (int32_t r = tx->StartTransaction(true, false)) Die("start", r);
    for (int64_t i = 0; i < rows; ++i) {
      fill(static_cast<int32_t>(i + 1));
      if (int32_t r = c->RecordInsert(0, rec.data())) Die("insert", r);
    }
    if (int32_t r = tx->Commit()) Die("commit", r);
  });
  const vxbench::TSyncs engineBefore = vxbench::EngineSyncs();
  f.Commits = vxbench::WallSeconds([&] {
    for (int64_t i = 0; i < commits; ++i) {
      if (int32_t r = tx->StartTransaction(true, false)) Die("start", r);
      fill(static_cast<int32_t>(rows + i + 1));
      if (int32_t r = c->RecordInsert(0, rec.data())) Die("insert", r);
      if (int32_t r = tx->Commit()) Die("commit", r);
    }
  });
  f.CommitSyncs = vxbench::EngineSyncs() - engineBefore;
  if (int32_t r = c->SwitchToIndex("ByK", 0, false)) Die("index", r);
  std::vector<uint8_t> key(rec.size()), out(rec.size());
  std::mt19937 look(9);
  f.Lookups = Seconds([&] {
    for (int64_t i = 0; i < lookups; ++i) {
      fields->InitRecord(key.data());
      fields->SetRecordFieldAsVariant(key.data(), kK, TvxVariant(ks[look() % ks.size()]));
      if (c->SetToKey(0, 0, 0, true, key.data()) == 0 && c->RecordGetNext(0, out.data()) == 0) ++f.Found;
    }
  });
  std::vector<uint8_t> lo(rec.size()), hi(rec.size());
  fields->InitRecord(lo.data());
  fields->InitRecord(hi.data());
  fields->SetRecordFieldAsVariant(lo.data(), kK, TvxVariant(int32_t{450000000}));
  fields->SetRecordFieldAsVariant(hi.data(), kK, TvxVariant(int32_t{550000000}));
  f.Range = Seconds([&] {
    if (int32_t r = c->SetRange(0, 0, true, lo.data(), true, 0, 0, true, hi.data(), false)) Die("range", r);
    while (c->RecordGetNext(0, out.data()) == 0) ++f.RangeRows;
    c->ResetRange();
  });
  if (int32_t r = c->SwitchToIndex("", -1, false)) Die("sequential", r);
  f.Scan = Seconds([&] {
    c->SetToBegin();
    const int32_t offset = fields->GetField(kAmount)->GetOffset();
    while (c->RecordGetNext(0, out.data()) == 0) {
      int32_t amount = 0;
      std::memcpy(&amount, out.data() + offset, 4);
      if (amount % 7 == 0) ++f.ScanRows;
    }
  });
  c->Free();
  db->Free();
  engine->Close();
  return f;
}

#ifdef VX_HAVE_SQLITE
void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

TFigures RunSqlite(const std::string& dir, int64_t rows, int64_t commits, int64_t lookups) {
  TFigures f;
  sqlite3* db = nullptr;
  sqlite3_open((dir + "bench.sqlite").c_str(), &db);
  Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
  Exec(db, (std::string("PRAGMA cache_size=-") + std::to_string(vxbench::CacheMb() * 1024)).c_str());
  Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, name TEXT, amount INTEGER, grp INTEGER);"
           "CREATE INDEX t_k ON t(k);");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?)", -1, &ins, nullptr);
  std::mt19937 rng(42);
  std::vector<int32_t> ks;
  auto insert = [&](int64_t id) {
    const std::string name = "name" + std::to_string(id);
    sqlite3_bind_int64(ins, 1, id);
    ks.push_back(static_cast<int32_t>(rng() % 1000000000));
    sqlite3_bind_int(ins, 2, ks.back());
    sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 4, static_cast<int>(rng() % 100000));
    sqlite3_bind_int(ins, 5, static_cast<int>(id % 100));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  };
  f.Insert = vxbench::WallSeconds([&] {
    Exec(db, "BEGIN");
    for (int64_t i = 0; i < rows; ++i) insert(i + 1);
    Exec(db, "COMMIT");
  });
  const vxbench::TSyncs peerBefore = vxbench::PeerSyncs();
  f.Commits = vxbench::WallSeconds([&] {
    for (int64_t i = 0; i < commits; ++i) {
      Exec(db, "BEGIN");
      insert(rows + i + 1);
      Exec(db, "COMMIT");
    }
  });
  f.CommitSyncs = vxbench::PeerSyncs() - peerBefore;
  sqlite3_stmt* look = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t WHERE k = ? LIMIT 1", -1, &look, nullptr);
  std::mt19937 lr(9);
  f.Lookups = Seconds([&] {
    Exec(db, "BEGIN");
    for (int64_t i = 0; i < lookups; ++i) {
      sqlite3_bind_int(look, 1, ks[lr() % ks.size()]);
      if (sqlite3_step(look) == SQLITE_ROW) ++f.Found;
      sqlite3_reset(look);
    }
    Exec(db, "COMMIT");
  });
  sqlite3_stmt* range = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t WHERE k >= 450000000 AND k < 550000000 ORDER BY k", -1, &range, nullptr);
  f.Range = Seconds([&] {
    while (sqlite3_step(range) == SQLITE_ROW) ++f.RangeRows;
  });
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t", -1, &scan, nullptr);
  f.Scan = Seconds([&] {
    while (sqlite3_step(scan) == SQLITE_ROW)
      if (sqlite3_column_int(scan, 3) % 7 == 0) ++f.ScanRows;
  });
  sqlite3_finalize(ins);
  sqlite3_finalize(look);
  sqlite3_finalize(range);
  sqlite3_finalize(scan);
  sqlite3_close(db);
  return f;
}
#endif

void Line(const char* name, double engine, double peer, int64_t engineRows, int64_t peerRows) {
  if (peer > 0)
    std::printf("%-34s engine %9.3f s   SQLite %9.3f s   ratio %6.2f   (rows %lld / %lld)\n", name, engine, peer,
                engine / peer, static_cast<long long>(engineRows), static_cast<long long>(peerRows));
  else
    std::printf("%-34s engine %9.3f s   (rows %lld)\n", name, engine, static_cast<long long>(engineRows));
}

}  // namespace

int main() {
  const int64_t rows = EnvCount("VX_BENCH_ROWS", 1000000);
  const int64_t commits = EnvCount("VX_BENCH_COMMITS", 2000);
  const int64_t lookups = EnvCount("VX_BENCH_LOOKUPS", 1000000);
  const std::string dir = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_cursor");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  vxbench::CountEngineSyncs();
#ifdef VX_HAVE_SQLITE
  vxbench::CountPeerSyncs();
#endif
  vxbench::PrintHeader(
      "bench_table_cursor",
      {"the server table cursor (its own API, no SQL): RecordInsert, fail-safe transactions, FindKey-style lookups "
       "through the index on k, ranges and scans",
#ifdef VX_HAVE_SQLITE
       "SQLite's closest API: prepared statements reused (the lookups in one read transaction)",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(),
       "the inserts and each single-row commit durable: fail-safe transactions / rollback journal, synchronous=FULL",
       "wall time for the durable shapes, " + std::string(vxbench::TimeKind()) +
           " for the reads; one run of each side, the engine's first (not in turns)"});
  std::printf("table cursor vs SQLite: %lld rows, %lld durable commits, %lld lookups\n",
              static_cast<long long>(rows), static_cast<long long>(commits), static_cast<long long>(lookups));
  const TFigures e = RunEngine(dir, rows, commits, lookups);
  TFigures p;
#ifdef VX_HAVE_SQLITE
  p = RunSqlite(dir, rows, commits, lookups);
#endif
  Line("inserts, one transaction", e.Insert, p.Insert, rows, rows);
  Line("single-row durable commits", e.Commits, p.Commits, commits, commits);
  Line("point lookups (secondary index)", e.Lookups, p.Lookups, e.Found, p.Found);
  Line("10% range scan", e.Range, p.Range, e.RangeRows, p.RangeRows);
  Line("full scan with filter", e.Scan, p.Scan, e.ScanRows, p.ScanRows);
  std::printf("syncs per single-row commit: engine %s, SQLite %s\n",
              vxbench::SyncsText(e.CommitSyncs, static_cast<double>(commits)).c_str(),
              vxbench::SyncsText(p.CommitSyncs, static_cast<double>(commits)).c_str());
#ifdef VX_HAVE_SQLITE
  vxbench::Same("lookups found", static_cast<long long>(e.Found), static_cast<long long>(p.Found));
  vxbench::Same("rows of the range", static_cast<long long>(e.RangeRows), static_cast<long long>(p.RangeRows));
  vxbench::Same("rows the scan kept", static_cast<long long>(e.ScanRows), static_cast<long long>(p.ScanRows));
#endif
  std::filesystem::remove_all(dir);
  return vxbench::Finish();
}
