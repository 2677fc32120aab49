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
// Sizes: VX_BENCH_ROWS (default 1000000), VX_BENCH_COMMITS (default 500:
// a durable commit costs a few milliseconds on disk, up to ten for SQLite,
// and every round makes them), VX_BENCH_LOOKUPS (default 1000000); VX_BENCH_CPU=1
// measures processor time of the calling thread instead of wall time for
// the reads (the durable shapes are timed in wall time always; the syncs of
// a single-row commit are printed for both sides). SQLite's lookups run in
// one read transaction (without it each takes and drops the file's lock).
// Both sides get the cache of VX_BENCH_CACHE_MB (default 256). Each round
// runs every shape of one side in a fresh folder, then of the other,
// VX_BENCH_REPEAT rounds (default 5), the side that starts moving on each
// round (vxbench::TakeTurnsOf). Prints per shape the medians, the median of
// the rounds' ratios (engine / SQLite) and their spread; the rows both sides
// found must agree in every round (exit 1 otherwise).
#include <cstring>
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

#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTableCursor.h"

namespace {

using vxbench::Seconds;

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
  sqlite3* db = vxbench::OpenPeerDatabase(dir + "bench.sqlite", vxbench::TPeerMode::Rollback);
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

}  // namespace

int main() {
  const int64_t rows = EnvCount("VX_BENCH_ROWS", 1000000);
  const int64_t commits = EnvCount("VX_BENCH_COMMITS", 500);
  const int64_t lookups = EnvCount("VX_BENCH_LOOKUPS", 1000000);
  const std::string base = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_cursor");
  std::filesystem::remove_all(base);
  vxServerStartup();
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
       vxbench::RoundsText() + "; a round runs all shapes of a side in a fresh folder; the durable shapes in wall "
                               "time always"});
  std::printf("  %lld rows, %lld durable commits, %lld lookups\n", static_cast<long long>(rows),
              static_cast<long long>(commits), static_cast<long long>(lookups));
  int run = 0;
  // Each side's round in a fresh folder, removed after it.
  const auto fresh = [&](const std::function<TFigures(const std::string&)>& side) {
    return [&, side] {
      const std::string dir = base + std::to_string(++run) + "/";
      std::filesystem::create_directories(dir);
      const TFigures f = side(dir);
      std::filesystem::remove_all(dir);
      return f;
    };
  };
  std::vector<std::function<TFigures()>> sides = {
      fresh([&](const std::string& dir) { return RunEngine(dir, rows, commits, lookups); })};
#ifdef VX_HAVE_SQLITE
  sides.push_back(fresh([&](const std::string& dir) { return RunSqlite(dir, rows, commits, lookups); }));
#endif
  const std::vector<std::vector<TFigures>> t = vxbench::TakeTurnsOf<TFigures>(sides);
  const std::vector<TFigures>& e = t[0];
  const std::vector<TFigures> p = t.size() > 1 ? t[1] : std::vector<TFigures>{};
  using vxbench::Field;
  vxbench::PrintRowHeads("shape (seconds; the commits ms each)", "engine", "SQLite");
  vxbench::PrintRow("inserts, one transaction", Field(e, &TFigures::Insert), Field(p, &TFigures::Insert));
  vxbench::PrintRow("single-row durable commit (ms each)", Field(e, &TFigures::Commits), Field(p, &TFigures::Commits),
                    1e3 / static_cast<double>(commits), "ms");
  vxbench::PrintRow("point lookups (secondary index)", Field(e, &TFigures::Lookups), Field(p, &TFigures::Lookups));
  vxbench::PrintRow("10% range scan", Field(e, &TFigures::Range), Field(p, &TFigures::Range));
  vxbench::PrintRow("full scan with filter", Field(e, &TFigures::Scan), Field(p, &TFigures::Scan));
  std::printf("  rows found: lookups %lld, range %lld, kept by the scan %lld (engine, last round)\n",
              static_cast<long long>(e.back().Found), static_cast<long long>(e.back().RangeRows),
              static_cast<long long>(e.back().ScanRows));
  std::printf("  syncs per single-row commit (last round): engine %s, SQLite %s\n",
              vxbench::SyncsText(e.back().CommitSyncs, static_cast<double>(commits)).c_str(),
              p.empty() ? "-" : vxbench::SyncsText(p.back().CommitSyncs, static_cast<double>(commits)).c_str());
  for (size_t i = 0; i < e.size() && i < p.size(); ++i) {
    vxbench::Same("lookups found", static_cast<long long>(e[i].Found), static_cast<long long>(p[i].Found));
    vxbench::Same("rows of the range", static_cast<long long>(e[i].RangeRows), static_cast<long long>(p[i].RangeRows));
    vxbench::Same("rows the scan kept", static_cast<long long>(e[i].ScanRows), static_cast<long long>(p[i].ScanRows));
  }
  std::filesystem::remove_all(base);
  return vxbench::Finish();
}
