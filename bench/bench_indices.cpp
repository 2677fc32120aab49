// A unique index against SQLite: 1M random 8-byte keys inserted in one
// durable transaction, then 1M point seeks in random order and a scan of
// 10% of the keys in key order. The engine: a table file with its indices
// engine and a unique index on an Int64 field, reached directly (KeyInsert,
// SetToKey, GetNext). SQLite: an INTEGER column with CREATE INDEX, and the
// same keys as the primary key of a WITHOUT ROWID table, through prepared
// statements (synchronous=FULL). All run in fresh folders under /tmp in the same process.
// Prints times and ratios; asserts nothing.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vxsdKeyEngineBase.h"
#include "vxseHeaderAccess.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxseIndicesEngineSimple.h"
#include "vxsrBlockAccess.h"
#include "vxsrDataDictionary.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

#include "vxBenchSupport.h"

namespace {

int kKeys = 1000000;
int kScan = 100000;

using vxbench::Seconds;

using vxbench::TBenchTransaction;

struct TTimes {
  double build = 0, commit = 0, seek = 0, scan = 0;
  long long check = 0;
  bool ok = true;
};

TTimes RunEngine(const std::string& folder, const std::vector<int64_t>& keys, const std::vector<int64_t>& probes,
                 int64_t scanFrom) {
  TTimes r;
  const std::string name = folder + "/keys.dat";
  TvxServerDataDict dict;
  dict.GetFieldsDescriptor()->AddField("A", "", vxtInt64, 0, 0, true);
  TvxIndexDescriptor* ix = dict.GetIndicesDescriptor()->AddIndex("ByA", 0, nullptr, nullptr, "", vxDupNone);
  static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor())->AddKeyField(0);
  TvxFieldsDescriptor& f = *dict.GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));

  TvxBufferManager bm(folder);
  bm.bmSetMaxRAM(vxbench::CacheMb());
  std::unique_ptr<TvxBaseFile> file(vxCreateTableFile(name, true, &bm));
  file->SetStreamEngineName(vxDefaultEngineName);
  file->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  TvxBlockAccess access(file.get(), 0, name, nullptr);
  std::unique_ptr<TvxBaseIndicesEngine> indices;
  auto t0 = std::chrono::steady_clock::now();
  {
    TBenchTransaction t(&bm);
    // The table file is forced to disk at commit; VX_BENCH_JOURNAL=1 adds the
    // journal (whose write-through block writes dominate such a commit).
    if (getenv("VX_BENCH_JOURNAL")) t.SetJournal(vxDefaultJournalEngineClass->Create(folder + "/1.v$2"));
    file->bfCreateHeader(&t, {}, "VX!2");
    indices.reset(TvxBaseIndicesEngine::FromDictionary(&dict, false, &t, nullptr, {&access}));
    TvxBaseIndexEngine* e = indices->Index(1);
    TvxBaseKeyEngine* k = e->GetKeyEngine();
    std::vector<uint8_t> key(static_cast<size_t>(k->GetKeyLength()));
    for (int i = 0; i < kKeys; ++i) {
      f.InitRecord(record.data());
      f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(keys[static_cast<size_t>(i)]));
      k->BuildKey(record.data(), key.data(), i + 1, false);
      if (!e->KeyInsert(&t, key.data(), nullptr, i + 1)) r.ok = false;
    }
    if (getenv("VX_BENCH_DEBUG")) std::printf("written blocks: %d, used %u\n", t.GetWrittenCount(), file->GetWriterUsedBlocks());
    const auto c0 = std::chrono::steady_clock::now();
    t.Commit();
    r.commit = Seconds(c0);
  }
  r.build = Seconds(t0);
  TvxBaseIndexEngine* e = indices->Index(1);
  TvxBaseKeyEngine* k = e->GetKeyEngine();
  std::vector<uint8_t> key(static_cast<size_t>(k->GetKeyLength()));
  auto path = e->CreatePath();
  {
    TBenchTransaction t(&bm);
    t0 = std::chrono::steady_clock::now();
    for (int64_t v : probes) {
      f.InitRecord(record.data());
      f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(v));
      k->BuildKey(record.data(), key.data(), 0, false);
      if (!e->SetToKey(&t, key.data(), nullptr, 0, path.get(), 0, 0, 0)) r.ok = false;
      r.check += path->GetRefNr();
    }
    r.seek = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    f.InitRecord(record.data());
    f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(scanFrom));
    k->BuildKey(record.data(), key.data(), 0, false);
    if (!e->SetToKey(&t, key.data(), nullptr, 1, path.get(), 0, 0, 0)) r.ok = false;
    int n = 1;
    while (n < kScan && e->GetNext(&t, path.get(), nullptr)) ++n;
    if (n != kScan) r.ok = false;
    r.scan = Seconds(t0);
    t.Rollback();
  }
  path.reset();
  indices.reset();
  bm.bmRemoveFile(file.get());
  file->Close();
  return r;
}

TTimes RunSqlite(const std::string& folder, const std::vector<int64_t>& keys, const std::vector<int64_t>& probes,
                 int64_t scanFrom, bool withoutRowid) {
  TTimes r;
  const std::string name = folder + (withoutRowid ? "/w.db" : "/i.db");
  sqlite3* db = nullptr;
  sqlite3_open(name.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, (std::string("PRAGMA cache_size=-") + std::to_string(vxbench::CacheMb() * 1024)).c_str(), nullptr,
               nullptr, nullptr);
  sqlite3_exec(db,
               withoutRowid ? "CREATE TABLE t(a INTEGER PRIMARY KEY) WITHOUT ROWID"
                            : "CREATE TABLE t(a INTEGER); CREATE UNIQUE INDEX ta ON t(a)",
               nullptr, nullptr, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(a) VALUES(?)", -1, &ins, nullptr);
  for (int64_t v : keys) {
    sqlite3_bind_int64(ins, 1, v);
    if (sqlite3_step(ins) != SQLITE_DONE) r.ok = false;
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  const auto c0 = std::chrono::steady_clock::now();
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) r.ok = false;
  r.commit = Seconds(c0);
  r.build = Seconds(t0);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, withoutRowid ? "SELECT a FROM t WHERE a = ?" : "SELECT rowid FROM t WHERE a = ?", -1, &sel,
                     nullptr);
  t0 = std::chrono::steady_clock::now();
  for (int64_t v : probes) {
    sqlite3_bind_int64(sel, 1, v);
    if (sqlite3_step(sel) != SQLITE_ROW) r.ok = false;
    r.check += sqlite3_column_int64(sel, 0);
    sqlite3_reset(sel);
  }
  r.seek = Seconds(t0);
  sqlite3_finalize(sel);
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT a FROM t WHERE a >= ? ORDER BY a LIMIT ?", -1, &scan, nullptr);
  t0 = std::chrono::steady_clock::now();
  sqlite3_bind_int64(scan, 1, scanFrom);
  sqlite3_bind_int(scan, 2, kScan);
  int n = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) ++n;
  if (n != kScan) r.ok = false;
  r.scan = Seconds(t0);
  sqlite3_finalize(scan);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kKeys = std::atoi(argv[1]);
  kScan = kKeys / 10;
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_indices_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  for (const char* sub : {"/engine", "/sqlite"}) std::filesystem::create_directories(folder + sub);

  std::mt19937_64 rng(42);
  std::vector<int64_t> keys(kKeys);
  for (int64_t& k : keys) k = static_cast<int64_t>(rng());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  while (static_cast<int>(keys.size()) < kKeys) keys.push_back(keys.back() + 1);
  std::vector<int64_t> sorted = keys;
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<int64_t> probes = keys;
  std::shuffle(probes.begin(), probes.end(), rng);
  const int64_t scanFrom = sorted[sorted.size() * 45 / 100];

  const TTimes e = RunEngine(folder + "/engine", keys, probes, scanFrom);
  const TTimes s = RunSqlite(folder + "/sqlite", keys, probes, scanFrom, false);
  const TTimes w = RunSqlite(folder + "/sqlite", keys, probes, scanFrom, true);
  std::printf("unique index over %d random 8-byte keys: build in one durable transaction, %d point seeks in random "
              "order, a scan of %d keys in order\n",
              kKeys, kKeys, kScan);
  std::printf("%-18s %10s %12s %8s %14s %8s\n", "shape", "engine s", "sqlite idx s", "ratio", "sqlite w/o s", "ratio");
  const auto line = [&](const char* shape, double x, double y, double z) {
    std::printf("%-18s %10.3f %12.3f %8.2f %14.3f %8.2f\n", shape, x, y, x / y, z, x / z);
  };
  line("build + commit", e.build, s.build, w.build);
  line("  of which commit", e.commit, s.commit, w.commit);
  line("point seeks", e.seek, s.seek, w.seek);
  line("10% range scan", e.scan, s.scan, w.scan);
  if (!e.ok || !s.ok || !w.ok) std::printf("warning: a run missed keys (engine %d, sqlite %d, without rowid %d)\n", e.ok, s.ok, w.ok);
  std::printf("(ratio = engine time / SQLite time; below 1 the engine is faster)\n");
  std::filesystem::remove_all(folder);
  return 0;
}
