// The long table operations, side by side with SQLite in one run, over a
// table of N rows (default 1,000,000; the first argument changes it):
//   - restructure: one column's type changed (Int32 to a 12-character
//     string) and a column with a default added; SQLite: CREATE TABLE AS
//     SELECT with CAST, DROP, ALTER TABLE RENAME. The new table has its two
//     indexes (ByID, ByK) while CREATE TABLE AS makes none, so a second row
//     gives SQLite the same work on a copy of its database: the new table
//     with its index on k (the id is the rowid, as ByID): INSERT ... SELECT,
//     CREATE INDEX, DROP and RENAME;
//   - index rebuild of a secondary index; SQLite: CREATE INDEX;
//   - pack after deleting every second row; SQLite: DELETE, VACUUM.
// Prints the seconds and the ratios (engine / SQLite); asserts nothing.
// VX_BENCH_CPU=1 measures processor time (the engine's tasks: every
// thread of the process) instead of wall time. For every operation, both
// sides, a second table gives wall time, processor time (user and system,
// every thread), minor page faults and the peak of resident memory above
// what the process held when it began (fresh memory is what its first
// touch costs most).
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

#include <sys/resource.h>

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
};

double TimeOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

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
  c.Seconds = vxbench::TaskSeconds(work);
  c.Wall = vxbench::Seconds(start);
  getrusage(RUSAGE_SELF, &b);
  c.User = TimeOf(b.ru_utime) - TimeOf(a.ru_utime);
  c.Sys = TimeOf(b.ru_stime) - TimeOf(a.ru_stime);
  c.Faults = b.ru_minflt - a.ru_minflt;
  c.PeakKB = std::max(0L, StatusKB("VmHWM") - rss);
  return c;
}

void Report(const char* what, const TCost& engine, const TCost& sqlite) {
  if (sqlite.Seconds > 0)
    std::printf("%-44s engine %8.3f s   SQLite %8.3f s   ratio %6.2f\n", what, engine.Seconds, sqlite.Seconds,
                engine.Seconds / sqlite.Seconds);
  else
    std::printf("%-44s engine %8.3f s\n", what, engine.Seconds);
}

void Detail(const char* side, const char* what, const TCost& c) {
  if (c.Wall <= 0) return;
  std::printf("  %-6s %-32s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)  faults %7ld  peak %6.1f MB\n", side,
              what, c.Wall, c.User + c.Sys, c.User, c.Sys, c.Faults, static_cast<double>(c.PeakKB) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  vxServerStartup();
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_restructure", 512)) return 1;
  const std::string& dir = server.Folder;
  TvxServerEngine* engine = server.Engine.get();
  TvxAbstractDatabase* db = server.Database;
  std::filesystem::create_directories(dir + "sqlite");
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
  TvxTableMapperDescriptor mapper;
  mapper.MapAllTablesAndFieldsByName(before.get(), after.get(), dlaBestFit);
  int32_t result = 0;
  const TCost restructure = Measure([&] {
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = db->RestructureTable("T", "", after.get(), &mapper, task);
    result = Run(r, task);
  });
  if (result != 0) std::printf("restructure answered %d\n", result);
  const TCost rebuild = Measure([&] {
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = db->RebuildIndex("T", "", "ByK", -1, task);
    result = Run(r, task);
  });
  if (result != 0) std::printf("rebuild answered %d\n", result);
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
  const TCost pack = Measure([&] {
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = db->PackTable("T", "", task);
    result = Run(r, task);
  });
  if (result != 0) std::printf("pack answered %d\n", result);
  db->Free();
  engine->Close();

  TCost sqlRestructure, sqlEqual, sqlIndex, sqlVacuum;
  const bool engineOnly = std::getenv("VX_BENCH_ONLY") && std::atoi(std::getenv("VX_BENCH_ONLY")) == 1;
#ifdef VX_HAVE_SQLITE
  if (!engineOnly) {
  sqlite3* q = nullptr;
  sqlite3_open((dir + "sqlite/t.db").c_str(), &q);
  auto exec = [&](const std::string& sql) { sqlite3_exec(q, sql.c_str(), nullptr, nullptr, nullptr); };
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
  // The same work as the engine's restructure, on a copy: the new table
  // with its index.
  std::filesystem::copy_file(dir + "sqlite/t.db", dir + "sqlite/equal.db");
  sqlite3_open((dir + "sqlite/equal.db").c_str(), &q);
  sqlEqual = Measure([&] {
    exec("BEGIN");
    exec("CREATE TABLE t2 (id INTEGER PRIMARY KEY, k TEXT, name TEXT, extra INTEGER DEFAULT 7)");
    exec("INSERT INTO t2 SELECT id, CAST(k AS TEXT), name, 7 FROM t");
    exec("CREATE INDEX byk2 ON t2(k)");  // after the rows: SQLite's sorted build
    exec("DROP TABLE t");
    exec("ALTER TABLE t2 RENAME TO t");
    exec("COMMIT");
  });
  sqlite3_close(q);
  std::filesystem::remove(dir + "sqlite/equal.db");
  sqlite3_open((dir + "sqlite/t.db").c_str(), &q);
  sqlRestructure = Measure([&] {
    exec("BEGIN");
    exec("CREATE TABLE t2 AS SELECT id, CAST(k AS TEXT) AS k, name, 7 AS extra FROM t");
    exec("DROP TABLE t");
    exec("ALTER TABLE t2 RENAME TO t");
    exec("COMMIT");
  });
  sqlIndex = Measure([&] { exec("CREATE INDEX byk2 ON t(k)"); });
  exec("DELETE FROM t WHERE id % 2 = 1");
  sqlVacuum = Measure([&] { exec("VACUUM"); });
  sqlite3_close(q);
  }
#endif
  std::printf("%d rows\n", rows);
  Report("restructure (type change + new column)", restructure, sqlRestructure);
  Report("  the same, SQLite's new table indexed too", restructure, sqlEqual);
  Report("index rebuild / CREATE INDEX", rebuild, sqlIndex);
  Report("pack after deleting half / VACUUM", pack, sqlVacuum);
  std::printf("engine minor page faults: restructure %ld, rebuild %ld, pack %ld\n", restructure.Faults, rebuild.Faults,
              pack.Faults);
  Detail("engine", "restructure", restructure);
  Detail("SQLite", "CREATE TABLE AS", sqlRestructure);
  Detail("SQLite", "new table indexed (equal work)", sqlEqual);
  Detail("engine", "index rebuild", rebuild);
  Detail("SQLite", "CREATE INDEX", sqlIndex);
  Detail("engine", "pack", pack);
  Detail("SQLite", "VACUUM", sqlVacuum);
  std::filesystem::remove_all(dir);
  return 0;
}
