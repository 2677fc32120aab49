// The long table operations, side by side with SQLite in one run, over a
// table T(ID, K, Name) of N rows with two indexes, ByID (unique) and ByK
// (default 1,000,000 rows; the first argument changes it):
//   - restructure: K's type changed (Int32 to a 12-character string) and a
//     column with a default added; the engine rebuilds the table with its
//     two indexes. Like work on SQLite: CREATE TABLE AS SELECT with CAST,
//     the same two indexes made by CREATE UNIQUE INDEX (id) and CREATE
//     INDEX (k), DROP, ALTER TABLE RENAME, in one transaction. Beside it,
//     for reference: SQLite's new table with id as its rowid (one index
//     less to build), and CREATE TABLE AS alone (no index: less work than
//     the engine's, not a comparison);
//   - index rebuild of the secondary index ByK; SQLite: CREATE INDEX on k;
//   - pack after deleting every second row; SQLite: DELETE, VACUUM.
// Both sides get the cache of VX_BENCH_CACHE_MB (default 256); SQLite runs
// with its rollback journal and synchronous=FULL, and the syncs each side's
// operation made are printed. The rows both sides hold after the
// restructure and after the pack are checked alike (count and sum of the
// ids; exit 1 otherwise).
// Every operation runs VX_BENCH_REPEAT times (default 5) on each side, each
// run from the same starting files (a copy made once, restored and forced
// to disk before the run, the database opened afresh), the engine's runs
// and SQLite's alternated (who goes first alternates too). Prints the
// medians and the ratio of the medians (engine / SQLite), with each side's
// fastest and slowest run and the ratios of the rounds.
// VX_BENCH_CPU=1 measures processor time (the engine's tasks: every
// thread of the process) instead of wall time. For every operation, both
// sides, a second table gives the median run's wall time, processor time
// (user and system, every thread), minor page faults and the peak of
// resident memory above what the process held when it began (fresh memory
// is what its first touch costs most).
// VX_BENCH_ONLY=1 runs only the engine's side (for profiles of it).
// Works in a fresh folder under $TMPDIR (or /tmp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxosDiskSpace.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTasks.h"

namespace {

std::unique_ptr<TvxDataDictionary> Dictionary(bool after) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, false);
  if (after)
    f->AddField("K", "", vxtNullString, 12, 0, false);
  else
    f->AddField("K", "", vxtInt32, 0, 0, false);
  f->AddField("Name", "", vxtNullString, 20, 0, false);
  if (after) {
    f->AddField("Extra", "", vxtInt32, 0, 0, false);
    auto* extra = static_cast<TvxConstDefaultValueDescriptor*>(
        f->GetField(3)->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>()));
    extra->SetApplyAt(vxApplyAtServer | vxApplyAtClient);
    extra->cdvSetAsVariant(TvxVariant(int32_t{7}));
  }
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor())
      ->AddKeyField(1);
  return d;
}

// Runs the task to its end; its result.
int32_t Run(int32_t started, TvxAbstractTaskInfo* task) {
  if (started != 0 || !task) return started;
  bool finished = false;
  TvxTaskStatus s;
  while (task->GetStatus(finished, s) == 0 && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  task->Free();
  return s.Result;
}

// One of the process's figures from /proc/self/status ("VmHWM", "VmRSS"), KB.
long StatusKB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb;
}

// What one operation cost the process.
struct TCost {
  double Seconds = 0;  // wall time, or processor time with VX_BENCH_CPU=1 (the ratio's figure)
  double Wall = 0, User = 0, Sys = 0;
  long Faults = 0;     // minor page faults
  long PeakKB = 0;     // peak resident memory above the start
  vxbench::TSyncs Syncs;  // made by the operation (the side's own counter)
};

double TimeOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Both sides' syncs so far (the side not running adds none).
vxbench::TSyncs Syncs() {
  vxbench::TSyncs s = vxbench::EngineSyncs();
#ifdef VX_HAVE_SQLITE
  const vxbench::TSyncs p = vxbench::PeerSyncs();
  s.File += p.File;
  s.Folder += p.Folder;
#endif
  return s;
}

TCost Measure(const std::function<void()>& work) {
  TCost c;
  // The peak is counted from here (clear_refs 5 resets the high-water mark).
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long rss = StatusKB("VmRSS");
  rusage a{}, b{};
  getrusage(RUSAGE_SELF, &a);
  const auto start = std::chrono::steady_clock::now();
  const vxbench::TSyncs syncsBefore = Syncs();
  c.Seconds = vxbench::TaskSeconds(work);
  c.Syncs = Syncs() - syncsBefore;
  c.Wall = vxbench::Seconds(start);
  getrusage(RUSAGE_SELF, &b);
  c.User = TimeOf(b.ru_utime) - TimeOf(a.ru_utime);
  c.Sys = TimeOf(b.ru_stime) - TimeOf(a.ru_stime);
  c.Faults = b.ru_minflt - a.ru_minflt;
  c.PeakKB = std::max(0L, StatusKB("VmHWM") - rss);
  return c;
}

// The runs of one operation on one side.
struct TRuns {
  std::vector<TCost> Runs;
  bool Empty() const { return Runs.empty(); }
  // The median run (of an even count, the faster of the middle two).
  TCost MedianRun() const {
    if (Runs.empty()) return {};
    std::vector<TCost> r = Runs;
    std::sort(r.begin(), r.end(), [](const TCost& a, const TCost& b) { return a.Seconds < b.Seconds; });
    return r[(r.size() - 1) / 2];
  }
  double Median() const {
    std::vector<double> t;
    for (const TCost& c : Runs) t.push_back(c.Seconds);
    return t.empty() ? 0 : vxbench::Median(std::move(t));
  }
  double Min() const {
    double m = Runs.empty() ? 0 : Runs[0].Seconds;
    for (const TCost& c : Runs) m = std::min(m, c.Seconds);
    return m;
  }
  double Max() const {
    double m = 0;
    for (const TCost& c : Runs) m = std::max(m, c.Seconds);
    return m;
  }
};

void Report(const char* what, const TRuns& engine, const TRuns& sqlite) {
  const double e = engine.Median(), q = sqlite.Median();
  if (q > 0) {
    std::printf("%-44s engine %8.3f s   SQLite %8.3f s   ratio %6.2f\n", what, e, q, e / q);
    double lo = 0, hi = 0;
    bool any = false;
    for (size_t i = 0; i < engine.Runs.size() && i < sqlite.Runs.size(); ++i) {
      if (sqlite.Runs[i].Seconds <= 0) continue;
      const double r = engine.Runs[i].Seconds / sqlite.Runs[i].Seconds;
      lo = any ? std::min(lo, r) : r;
      hi = any ? std::max(hi, r) : r;
      any = true;
    }
    std::printf("    %zu runs: engine %.3f-%.3f s   SQLite %.3f-%.3f s   ratio of a round %.2f-%.2f\n",
                engine.Runs.size(), engine.Min(), engine.Max(), sqlite.Min(), sqlite.Max(), lo, hi);
  } else {
    std::printf("%-44s engine %8.3f s\n", what, e);
    std::printf("    %zu runs: engine %.3f-%.3f s\n", engine.Runs.size(), engine.Min(), engine.Max());
  }
}

void Detail(const char* side, const char* what, const TRuns& runs) {
  if (runs.Empty()) return;
  const TCost c = runs.MedianRun();
  std::printf("  %-6s %-32s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)  faults %7ld  peak %6.1f MB  syncs %lld\n",
              side, what, c.Wall, c.User + c.Sys, c.User, c.Sys, c.Faults, static_cast<double>(c.PeakKB) / 1024.0,
              static_cast<long long>(c.Syncs.Total()));
}

namespace fs = std::filesystem;

// Copies the files (not the folders) of `from` into `to`, made empty first.
void SnapshotFiles(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(to) / e.path().filename());
}

// Puts back the files of `snapshot` in `folder` (its other files removed,
// its folders kept) and forces them to disk, so that no write-back of the
// copy falls into the measured run.
void RestoreFiles(const std::string& snapshot, const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) fs::remove(e.path());
  for (const auto& e : fs::directory_iterator(snapshot)) {
    const fs::path to = fs::path(folder) / e.path().filename();
    fs::copy_file(e.path(), to);
    const int fd = open(to.c_str(), O_RDONLY);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Opens the engine on the bench's folder; false when it does not open.
bool OpenEngine(vxbench::TServer& server, const std::string& dir) {
  return vxbench::OpenServerIn(server, dir, vxbench::CacheMb());
}

void CloseEngine(vxbench::TServer& server) {
  if (server.Database) server.Database->Free();
  server.Database = nullptr;
  if (server.Session) server.Session->Free();
  server.Session = nullptr;
  if (server.Engine) server.Engine->Close();
  server.Engine.reset();
}

// The count of T's rows and the sum of their IDs ("count/sum").
std::string EngineRows(TvxAbstractDatabase* db) {
  TvxAbstractCursor* c = nullptr;
  if (db->OpenTable(c, "T", "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, 0, false) != 0)
    return "no table";
  std::vector<uint8_t> r(static_cast<size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
  long long count = 0, sum = 0;
  c->SetToBegin();
  while (c->RecordGetNext(0, r.data()) == 0) {
    TvxVariant id;
    c->GetFieldAsVariant(r.data(), 0, id);
    ++count;
    sum += id.AsInt64();
  }
  c->Free();
  return std::to_string(count) + "/" + std::to_string(sum);
}

// Runs a task of the database, measured; prints what it answered unless 0.
TCost MeasureTask(const char* what, const std::function<int32_t(TvxAbstractTaskInfo*&)>& start) {
  int32_t result = 0;
  const TCost c = Measure([&] {
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = start(task);
    result = Run(r, task);
  });
  if (result != 0) std::printf("%s answered %d\n", what, result);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int repeats = vxbench::Repeats();
  vxbench::CountEngineSyncs();
#ifdef VX_HAVE_SQLITE
  vxbench::CountPeerSyncs();
#endif
  vxServerStartup();
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_restructure", vxbench::CacheMb())) return 1;
  const std::string dir = server.Folder;
  const std::string snaps = dir + "snapshots/";
  TvxAbstractDatabase* db = server.Database;
  fs::create_directories(dir + "sqlite");
  auto before = Dictionary(false);
  auto after = Dictionary(true);
  if (db->CreateTable(false, "T", "", before.get(), 0, false) != 0) return 1;
  {
    TvxAbstractCursor* c = nullptr;
    if (db->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false) != 0) return 1;
    TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    db->GetTransContext()->StartTransaction(false, false);
    for (int i = 0; i < rows; ++i) {
      f->InitRecord(r.data());
      const int32_t id = i, k = (i * 7919) % rows;
      f->SetRecordField(0, r.data(), &id);
      f->SetRecordField(1, r.data(), &k);
      f->SetRecordFieldAsVariant(r.data(), 2, TvxVariant::AnsiString("name" + std::to_string(i)));
      if (c->RecordInsert(0, r.data()) != 0) return 1;
    }
    db->GetTransContext()->Commit();
    c->Free();
  }
  CloseEngine(server);
  SnapshotFiles(dir, snaps + "filled");
  vxbench::PrintHeader(
      "bench_restructure",
      {"the server engine's tasks: RestructureTable (the table rebuilt with its 2 indexes), RebuildIndex, "
       "PackTable",
#ifdef VX_HAVE_SQLITE
       "SQLite SQL: CREATE TABLE AS + CREATE UNIQUE INDEX + CREATE INDEX + DROP + RENAME; CREATE INDEX; DELETE + "
       "VACUUM",
#else
       "none (built without SQLite)",
#endif
       vxbench::CacheText(),
       "each operation durable at its end: the engine's task / SQLite's rollback journal, synchronous=FULL "
       "(the syncs of each median run printed)",
       std::string(vxbench::TimeKind()) + ", median of " + std::to_string(repeats) +
           " runs a side, the sides in turns, each run from the same restored files"});

  const bool engineOnly = std::getenv("VX_BENCH_ONLY") && std::atoi(std::getenv("VX_BENCH_ONLY")) == 1;
  bool withSqlite = false;
#ifdef VX_HAVE_SQLITE
  withSqlite = !engineOnly;
  const std::string liteDir = dir + "sqlite/";
  const std::string liteFile = liteDir + "t.db";
  sqlite3* q = nullptr;
  auto exec = [&](const std::string& sql) { sqlite3_exec(q, sql.c_str(), nullptr, nullptr, nullptr); };
  // The peer's connection as the bench opens it: equal cache, rollback
  // journal, synchronous=FULL.
  auto liteOpen = [&] { q = vxbench::OpenPeerDatabase(liteFile, vxbench::TPeerMode::Rollback); };
  // "count/sum" of t's rows, as EngineRows.
  auto liteRows = [&] {
    sqlite3_stmt* st = nullptr;
    std::string rows = "no table";
    if (sqlite3_prepare_v2(q, "SELECT count(*), sum(id) FROM t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      rows = std::to_string(sqlite3_column_int64(st, 0)) + "/" + std::to_string(sqlite3_column_int64(st, 1));
    sqlite3_finalize(st);
    return rows;
  };
  if (withSqlite) {
    liteOpen();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, name TEXT)");
    exec("CREATE INDEX byk ON t(k)");
    exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(q, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < rows; ++i) {
      const std::string name = "name" + std::to_string(i);
      sqlite3_bind_int(ins, 1, i);
      sqlite3_bind_int(ins, 2, (i * 7919) % rows);
      sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    sqlite3_close(q);
    SnapshotFiles(liteDir, snaps + "lite-filled");
  }
  // One run on SQLite's side: the database restored from `snapshot`,
  // opened, `work` measured, closed.
  auto liteRun = [&](const std::string& snapshot, const std::function<void()>& work) {
    RestoreFiles(snapshot, liteDir);
    liteOpen();
    const TCost c = Measure(work);
    sqlite3_close(q);
    return c;
  };
#endif
  // One run on the engine's side: its files restored from `snapshot`, the
  // engine opened, `start`'s task measured, the engine closed.
  auto engineRun = [&](const char* what, const std::string& snapshot,
                       const std::function<int32_t(TvxAbstractTaskInfo*&)>& start) {
    RestoreFiles(snapshot, dir);
    if (!OpenEngine(server, dir)) std::printf("the engine did not open\n");
    db = server.Database;
    const TCost c = MeasureTask(what, start);
    CloseEngine(server);
    return c;
  };
  // The rounds of one operation: the engine's run and the peer's
  // alternated, who goes first alternating.
  auto rounds = [&](const std::function<void()>& engineSide, const std::function<void()>& peerSide) {
    for (int i = 0; i < repeats; ++i) {
      if (i % 2 == 0) {
        engineSide();
        if (withSqlite) peerSide();
      } else {
        if (withSqlite) peerSide();
        engineSide();
      }
    }
  };

  TvxTableMapperDescriptor mapper;
  mapper.MapAllTablesAndFieldsByName(before.get(), after.get(), dlaBestFit);
  TRuns restructure, rebuild, pack, sqlRestructure, sqlEqual, sqlRowid, sqlIndex, sqlVacuum;
  rounds(
      [&] {
        restructure.Runs.push_back(engineRun("restructure", snaps + "filled", [&](TvxAbstractTaskInfo*& task) {
          return db->RestructureTable("T", "", after.get(), &mapper, task);
        }));
      },
      [&] {
#ifdef VX_HAVE_SQLITE
        // Like work: the new table with the same two indexes.
        sqlEqual.Runs.push_back(liteRun(snaps + "lite-filled", [&] {
          exec("BEGIN");
          exec("CREATE TABLE t2 AS SELECT id, CAST(k AS TEXT) AS k, name, 7 AS extra FROM t");
          exec("CREATE UNIQUE INDEX byid2 ON t2(id)");
          exec("CREATE INDEX byk2 ON t2(k)");
          exec("DROP TABLE t");
          exec("ALTER TABLE t2 RENAME TO t");
          exec("COMMIT");
        }));
        // For reference: the id as the rowid (one index less to build).
        sqlRowid.Runs.push_back(liteRun(snaps + "lite-filled", [&] {
          exec("BEGIN");
          exec("CREATE TABLE t2 (id INTEGER PRIMARY KEY, k TEXT, name TEXT, extra INTEGER DEFAULT 7)");
          exec("INSERT INTO t2 SELECT id, CAST(k AS TEXT), name, 7 FROM t");
          exec("CREATE INDEX byk2 ON t2(k)");  // after the rows: SQLite's sorted build
          exec("DROP TABLE t");
          exec("ALTER TABLE t2 RENAME TO t");
          exec("COMMIT");
        }));
        sqlRestructure.Runs.push_back(liteRun(snaps + "lite-filled", [&] {
          exec("BEGIN");
          exec("CREATE TABLE t2 AS SELECT id, CAST(k AS TEXT) AS k, name, 7 AS extra FROM t");
          exec("DROP TABLE t");
          exec("ALTER TABLE t2 RENAME TO t");
          exec("COMMIT");
        }));
#endif
      });
  // The last runs' results (the restructured tables) are where the next
  // operations start. (The SQLite run last made is CREATE TABLE AS alone,
  // without the index on k: the rebuild below creates it.)
  SnapshotFiles(dir, snaps + "restructured");
#ifdef VX_HAVE_SQLITE
  if (withSqlite) SnapshotFiles(liteDir, snaps + "lite-restructured");
#endif
  // Both sides hold the same rows after the restructure.
  const auto checkRows = [&](const char* what, const std::string& engineSnapshot, const std::string& liteSnapshot) {
    RestoreFiles(engineSnapshot, dir);
    if (!OpenEngine(server, dir)) return;
    const std::string e = EngineRows(server.Database);
    CloseEngine(server);
#ifdef VX_HAVE_SQLITE
    if (withSqlite) {
      std::string l;
      liteRun(liteSnapshot, [&] { l = liteRows(); });
      vxbench::Same(std::string("rows (count/sum of ids) ") + what, e, l);
    }
#endif
    (void)liteSnapshot;
  };
  checkRows("after the restructure", snaps + "restructured", snaps + "lite-restructured");

  rounds(
      [&] {
        rebuild.Runs.push_back(engineRun("rebuild", snaps + "restructured", [&](TvxAbstractTaskInfo*& task) {
          return db->RebuildIndex("T", "", "ByK", -1, task);
        }));
      },
      [&] {
#ifdef VX_HAVE_SQLITE
        sqlIndex.Runs.push_back(liteRun(snaps + "lite-restructured", [&] { exec("CREATE INDEX byk2 ON t(k)"); }));
#endif
      });

  // Every second row deleted: where the packs start.
  RestoreFiles(snaps + "restructured", dir);
  OpenEngine(server, dir);
  db = server.Database;
  {
    TvxAbstractCursor* c = nullptr;
    if (db->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false) != 0) return 1;
    std::vector<uint8_t> r(static_cast<size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    db->GetTransContext()->StartTransaction(false, false);
    c->SetToBegin();
    for (int i = 0; c->RecordGetNext(0, r.data()) == 0; ++i)
      if (i % 2) c->RecordDelete(nullptr);
    db->GetTransContext()->Commit();
    c->Free();
  }
  CloseEngine(server);
  SnapshotFiles(dir, snaps + "halved");
#ifdef VX_HAVE_SQLITE
  if (withSqlite) {
    liteRun(snaps + "lite-restructured", [&] {
      exec("CREATE INDEX byk2 ON t(k)");
      exec("DELETE FROM t WHERE id % 2 = 1");
    });
    SnapshotFiles(liteDir, snaps + "lite-halved");
  }
#endif

  rounds(
      [&] {
        pack.Runs.push_back(engineRun("pack", snaps + "halved",
                                      [&](TvxAbstractTaskInfo*& task) { return db->PackTable("T", "", task); }));
      },
      [&] {
#ifdef VX_HAVE_SQLITE
        sqlVacuum.Runs.push_back(liteRun(snaps + "lite-halved", [&] { exec("VACUUM"); }));
#endif
      });

  SnapshotFiles(dir, snaps + "packed");
#ifdef VX_HAVE_SQLITE
  if (withSqlite) SnapshotFiles(liteDir, snaps + "lite-packed");
#endif
  checkRows("after the pack", snaps + "packed", snaps + "lite-packed");

  std::printf("%d rows, %d runs of each operation (medians; below them each side's fastest and slowest run)\n", rows,
              repeats);
  Report("restructure / CREATE TABLE AS + the 2 indexes", restructure, sqlEqual);
  Report("  for reference: SQLite id as rowid + 1 index", restructure, sqlRowid);
  Report("  not alike: CREATE TABLE AS, no index", restructure, sqlRestructure);
  Report("index rebuild / CREATE INDEX", rebuild, sqlIndex);
  Report("pack after deleting half / VACUUM", pack, sqlVacuum);
  std::printf("figures of each side's median run:\n");
  std::printf("engine minor page faults: restructure %ld, rebuild %ld, pack %ld\n", restructure.MedianRun().Faults,
              rebuild.MedianRun().Faults, pack.MedianRun().Faults);
  Detail("engine", "restructure", restructure);
  Detail("SQLite", "CREATE TABLE AS + 2 indexes", sqlEqual);
  Detail("SQLite", "id as rowid + 1 index", sqlRowid);
  Detail("SQLite", "CREATE TABLE AS, no index", sqlRestructure);
  Detail("engine", "index rebuild", rebuild);
  Detail("SQLite", "CREATE INDEX", sqlIndex);
  Detail("engine", "pack", pack);
  Detail("SQLite", "VACUUM", sqlVacuum);
  fs::remove_all(dir);
  return vxbench::Finish();
}
