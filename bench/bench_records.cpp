// Fixed-size records against SQLite: 1,000,000 records of 100 bytes inserted
// in one durable transaction (journal, then the table file forced to disk),
// then a full scan summing a field, then 100,000 random reads by reference.
// SQLite: a rowid table t(a INTEGER, b BLOB) holding the same bytes, INSERT
// in one transaction, SELECT sum(a), lookups by rowid; synchronous=FULL.
// Both run in a fresh folder under /tmp in the same process. Prints both
// times and the ratios (wall time; VX_BENCH_CPU=1: processor time of the
// process, page faults and file calls included); asserts nothing.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vxseHeaderAccess.h"
#include "vxseRecordEngineStatic.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

#include "vxBenchSupport.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kLookups = 100000;
constexpr int kLength = 100;

void Fill(uint8_t* r, int i) {
  for (int k = 0; k < kLength; ++k) r[k] = static_cast<uint8_t>(i * 31 + k);
  vxsr::PutU32(r, static_cast<uint32_t>(i));
}

using vxbench::TBenchTransaction;

struct TTimes {
  double insert = 0, commit = 0, scan = 0, lookup = 0;
  uint64_t sum = 0;
  bool ok = true;
};

std::vector<int> LookupOrder() {
  std::mt19937 rng(1);
  std::vector<int> v(kLookups);
  for (int& x : v) x = static_cast<int>(rng() % kRecords);
  return v;
}

TTimes RunEngine(const std::string& folder) {
  TTimes r;
  const std::string name = folder + "/records.dat";
  TvxDataDictionary d;
  d.GetFieldsDescriptor()->AddField("B", "", vxtByteArray, kLength - 5, 0, false);
  if (d.GetFieldsDescriptor()->GetRecordLength() != kLength) r.ok = false;
  TvxBufferManager bm(folder);
  bm.bmSetMaxRAM(1024);
  std::unique_ptr<TvxBaseFile> file(vxCreateTableFile(name, true, &bm));
  file->SetStreamEngineName(vxDefaultEngineName);
  file->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  TvxBlockAccess access(file.get(), 0, name, nullptr);
  std::vector<uint64_t> refs(kRecords);
  std::unique_ptr<TvxBaseRecordEngine> engine;
  double t0 = vxbench::ClockSeconds();
  {
    TBenchTransaction t(&bm);
    t.SetJournal(vxDefaultJournalEngineClass->Create(folder + "/1.v$2"));
    file->bfCreateHeader(&t, {}, "VX!2");
    engine.reset(TvxBaseRecordEngine::FromDictionary(&d, &t, {&access}));
    uint8_t rec[kLength];
    for (int i = 0; i < kRecords; ++i) {
      Fill(rec, i);
      engine->RecordInsert(&t, refs[static_cast<size_t>(i)], rec);
    }
    const double c0 = vxbench::ClockSeconds();
    t.Commit();
    r.commit = vxbench::ClockSeconds() - c0;
  }
  r.insert = vxbench::ClockSeconds() - t0;
  t0 = vxbench::ClockSeconds();
  {
    TBenchTransaction t(&bm);
    uint64_t ref = 0;
    uint8_t* var = nullptr;
    engine->ScanForward(&t, ref, nullptr, 0,
                        [](void* data, intptr_t, const uint8_t* rec, uint32_t, uint32_t) -> uint8_t {
                          *static_cast<uint64_t*>(data) += vxsr::GetU32(rec);
                          return 0;
                        },
                        &r.sum, &var);
    t.Rollback();
  }
  r.scan = vxbench::ClockSeconds() - t0;
  t0 = vxbench::ClockSeconds();
  {
    TBenchTransaction t(&bm);
    uint8_t rec[kLength];
    for (int i : LookupOrder()) {
      engine->RecordGet(&t, rec, refs[static_cast<size_t>(i)]);
      if (vxsr::GetU32(rec) != static_cast<uint32_t>(i)) r.ok = false;
    }
    t.Rollback();
  }
  r.lookup = vxbench::ClockSeconds() - t0;
  engine.reset();
  bm.bmRemoveFile(file.get());
  file->Close();
  return r;
}

TTimes RunSqlite(const std::string& folder) {
  TTimes r;
  const std::string name = folder + "/t.db";
  sqlite3* db = nullptr;
  sqlite3_open(name.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b BLOB)", nullptr, nullptr, nullptr);
  double t0 = vxbench::ClockSeconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, a, b) VALUES(?, ?, ?)", -1, &ins, nullptr);
  uint8_t rec[kLength];
  for (int i = 0; i < kRecords; ++i) {
    Fill(rec, i);
    sqlite3_bind_int64(ins, 1, i + 1);
    sqlite3_bind_int64(ins, 2, i);
    sqlite3_bind_blob(ins, 3, rec + 4, kLength - 4, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) r.ok = false;
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  const double c0 = vxbench::ClockSeconds();
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) r.ok = false;
  r.commit = vxbench::ClockSeconds() - c0;
  r.insert = vxbench::ClockSeconds() - t0;
  t0 = vxbench::ClockSeconds();
  sqlite3_stmt* sum = nullptr;
  sqlite3_prepare_v2(db, "SELECT sum(a) FROM t", -1, &sum, nullptr);
  if (sqlite3_step(sum) == SQLITE_ROW) r.sum = static_cast<uint64_t>(sqlite3_column_int64(sum, 0));
  sqlite3_finalize(sum);
  r.scan = vxbench::ClockSeconds() - t0;
  t0 = vxbench::ClockSeconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT a, b FROM t WHERE rowid = ?", -1, &sel, nullptr);
  for (int i : LookupOrder()) {
    sqlite3_bind_int64(sel, 1, i + 1);
    if (sqlite3_step(sel) != SQLITE_ROW || sqlite3_column_int64(sel, 0) != i) r.ok = false;
    sqlite3_reset(sel);
  }
  sqlite3_finalize(sel);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  r.lookup = vxbench::ClockSeconds() - t0;
  return r;
}

}  // namespace

int main() {
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_records_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  std::filesystem::create_directories(folder + "/engine");
  std::filesystem::create_directories(folder + "/sqlite");

  const TTimes e = RunEngine(folder + "/engine");
  const TTimes s = RunSqlite(folder + "/sqlite");
  std::printf("%d records of %d bytes: one durable transaction, a full scan, %d random reads by reference\n",
              kRecords, kLength, kLookups);
  std::printf("%-28s %12s %12s %8s\n", "shape", "engine s", "sqlite s", "ratio");
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "insert + commit", e.insert, s.insert, e.insert / s.insert);
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "  of which the commit", e.commit, s.commit, e.commit / s.commit);
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "full scan (sum)", e.scan, s.scan, e.scan / s.scan);
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "random reads", e.lookup, s.lookup, e.lookup / s.lookup);
  if (!e.ok || !s.ok || e.sum != s.sum)
    std::printf("warning: the runs disagree (engine ok %d, sqlite ok %d, sums %llu / %llu)\n", e.ok, s.ok,
                static_cast<unsigned long long>(e.sum), static_cast<unsigned long long>(s.sum));
  std::printf("(ratio = engine time / SQLite time; below 1 the engine is faster)\n");
  std::filesystem::remove_all(folder);
  return 0;
}
