// The long table operations, side by side with SQLite in one run, over a
// table of N rows (default 1,000,000; the first argument changes it):
//   - restructure: one column's type changed (Int32 to a 12-character
//     string) and a column with a default added; SQLite: CREATE TABLE AS
//     SELECT with CAST, DROP, ALTER TABLE RENAME;
//   - index rebuild of a secondary index; SQLite: CREATE INDEX;
//   - pack after deleting every second row; SQLite: DELETE, VACUUM.
// Prints the seconds and the ratios (engine / SQLite); asserts nothing.
// VX_BENCH_CPU=1 measures processor time (the engine's tasks: every
// thread of the process) instead of wall time. The engine's minor page
// faults per operation are printed too: fresh memory is what its first
// touch costs most.
// Works in a fresh folder under $TMPDIR (or /tmp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The process's minor page faults so far.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void Report(const char* what, double engine, double sqlite) {
  if (sqlite > 0)
    std::printf("%-44s engine %8.3f s   SQLite %8.3f s   ratio %6.2f\n", what, engine, sqlite, engine / sqlite);
  else
    std::printf("%-44s engine %8.3f s\n", what, engine);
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
  long faults[3] = {MinorFaults(), 0, 0};
  const double restructure = vxbench::TaskSeconds([&] {
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = db->RestructureTable("T", "", after.get(), &mapper, task);
    result = Run(r, task);
  });
  if (result != 0) std::printf("restructure answered %d\n", result);
  faults[0] = MinorFaults() - faults[0];
  faults[1] = MinorFaults();
  const double rebuild = vxbench::TaskSeconds([&] {
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = db->RebuildIndex("T", "", "ByK", -1, task);
    result = Run(r, task);
  });
  if (result != 0) std::printf("rebuild answered %d\n", result);
  faults[1] = MinorFaults() - faults[1];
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
  faults[2] = MinorFaults();
  const double pack = vxbench::TaskSeconds([&] {
    TvxAbstractTaskInfo* task = nullptr;
    const int32_t r = db->PackTable("T", "", task);
    result = Run(r, task);
  });
  if (result != 0) std::printf("pack answered %d\n", result);
  faults[2] = MinorFaults() - faults[2];
  db->Free();
  engine->Close();

  double sqlRestructure = 0, sqlIndex = 0, sqlVacuum = 0;
#ifdef VX_HAVE_SQLITE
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
  sqlRestructure = vxbench::Seconds([&] {
    exec("BEGIN");
    exec("CREATE TABLE t2 AS SELECT id, CAST(k AS TEXT) AS k, name, 7 AS extra FROM t");
    exec("DROP TABLE t");
    exec("ALTER TABLE t2 RENAME TO t");
    exec("COMMIT");
  });
  sqlIndex = vxbench::Seconds([&] { exec("CREATE INDEX byk2 ON t(k)"); });
  exec("DELETE FROM t WHERE id % 2 = 1");
  sqlVacuum = vxbench::Seconds([&] { exec("VACUUM"); });
  sqlite3_close(q);
#endif
  std::printf("%d rows\n", rows);
  Report("restructure (type change + new column)", restructure, sqlRestructure);
  Report("index rebuild / CREATE INDEX", rebuild, sqlIndex);
  Report("pack after deleting half / VACUUM", pack, sqlVacuum);
  std::printf("engine minor page faults: restructure %ld, rebuild %ld, pack %ld\n", faults[0], faults[1], faults[2]);
  std::filesystem::remove_all(dir);
  return 0;
}
