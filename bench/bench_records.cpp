// Fixed-size records: the storage layer's record engine (its own API, no
// SQL) beside SQLite's closest API, a prepared statement reused, on
// 1,000,000 records of 100 bytes: inserted in one durable transaction, a
// full scan summing a field, then 100,000 random reads by reference.
// Engine: a table file with its record engine, the transaction journalled
// (journal, then the table file forced to disk at commit). SQLite: a rowid
// table t(a INTEGER, b BLOB) holding the same bytes, one prepared INSERT
// reused in one transaction, a prepared SELECT sum(a), a prepared lookup by
// rowid reused; the rollback journal with synchronous=FULL, and in WAL mode
// (synchronous=FULL) beside it for reference. Both sides get the cache of
// VX_BENCH_CACHE_MB (default 256). VX_BENCH_REPEAT rounds (default 5), each
// side once a round in a fresh folder under /tmp, the side that starts
// moving on each round; the insert and its commit in wall time always
// (they wait for the disk), the reads in wall time (VX_BENCH_CPU=1:
// processor time of the process). Prints the medians, the median of the
// rounds' ratios with their spread, and the syncs each commit made; both
// sides must read back the same sums (exit 1 otherwise).
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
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
  double Insert = 0, Commit = 0, Scan = 0, Lookup = 0;
  uint64_t Sum = 0;
  bool Ok = true;
  vxbench::TSyncs Syncs;  // of the commit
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
  if (d.GetFieldsDescriptor()->GetRecordLength() != kLength) r.Ok = false;
  TvxBufferManager bm(folder);
  bm.bmSetMaxRAM(vxbench::CacheMb());
  std::unique_ptr<TvxBaseFile> file(vxCreateTableFile(name, true, &bm));
  file->SetStreamEngineName(vxDefaultEngineName);
  file->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  TvxBlockAccess access(file.get(), 0, name, nullptr);
  std::vector<uint64_t> refs(kRecords);
  std::unique_ptr<TvxBaseRecordEngine> engine;
  r.Insert = vxbench::WallSeconds([&] {
    TBenchTransaction t(&bm);
    t.SetJournal(vxDefaultJournalEngineClass->Create(folder + "/1.v$2"));
    file->bfCreateHeader(&t, {}, "VX!2");
    engine.reset(TvxBaseRecordEngine::FromDictionary(&d, &t, {&access}));
    uint8_t rec[kLength];
    for (int i = 0; i < kRecords; ++i) {
      Fill(rec, i);
      engine->RecordInsert(&t, refs[static_cast<size_t>(i)], rec);
    }
    const vxbench::TSyncs before = vxbench::EngineSyncs();
    r.Commit = vxbench::WallSeconds([&] { t.Commit(); });
    r.Syncs = vxbench::EngineSyncs() - before;
  });
  r.Scan = vxbench::Seconds([&] {
    TBenchTransaction t(&bm);
    uint64_t ref = 0;
    uint8_t* var = nullptr;
    engine->ScanForward(&t, ref, nullptr, 0,
                        [](void* data, intptr_t, const uint8_t* rec, uint32_t, uint32_t) -> uint8_t {
                          *static_cast<uint64_t*>(data) += vxsr::GetU32(rec);
                          return 0;
                        },
                        &r.Sum, &var);
    t.Rollback();
  });
  r.Lookup = vxbench::Seconds([&] {
    TBenchTransaction t(&bm);
    uint8_t rec[kLength];
    for (int i : LookupOrder()) {
      engine->RecordGet(&t, rec, refs[static_cast<size_t>(i)]);
      if (vxsr::GetU32(rec) != static_cast<uint32_t>(i)) r.Ok = false;
    }
    t.Rollback();
  });
  engine.reset();
  bm.bmRemoveFile(file.get());
  file->Close();
  return r;
}

TTimes RunSqlite(const std::string& folder, vxbench::TPeerMode mode) {
  TTimes r;
  sqlite3* db = vxbench::OpenPeerDatabase(folder + "/t.db", mode);
  vxbench::PeerExec(db, "CREATE TABLE t(a INTEGER, b BLOB)");
  r.Insert = vxbench::WallSeconds([&] {
    vxbench::PeerExec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, a, b) VALUES(?, ?, ?)", -1, &ins, nullptr);
    uint8_t rec[kLength];
    for (int i = 0; i < kRecords; ++i) {
      Fill(rec, i);
      sqlite3_bind_int64(ins, 1, i + 1);
      sqlite3_bind_int64(ins, 2, i);
      sqlite3_bind_blob(ins, 3, rec + 4, kLength - 4, SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) r.Ok = false;
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    const vxbench::TSyncs before = vxbench::PeerSyncs();
    r.Commit = vxbench::WallSeconds([&] {
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) r.Ok = false;
    });
    r.Syncs = vxbench::PeerSyncs() - before;
  });
  r.Scan = vxbench::Seconds([&] {
    sqlite3_stmt* sum = nullptr;
    sqlite3_prepare_v2(db, "SELECT sum(a) FROM t", -1, &sum, nullptr);
    if (sqlite3_step(sum) == SQLITE_ROW) r.Sum = static_cast<uint64_t>(sqlite3_column_int64(sum, 0));
    sqlite3_finalize(sum);
  });
  r.Lookup = vxbench::Seconds([&] {
    vxbench::PeerExec(db, "BEGIN");
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT a, b FROM t WHERE rowid = ?", -1, &sel, nullptr);
    for (int i : LookupOrder()) {
      sqlite3_bind_int64(sel, 1, i + 1);
      if (sqlite3_step(sel) != SQLITE_ROW || sqlite3_column_int64(sel, 0) != i) r.Ok = false;
      sqlite3_reset(sel);
    }
    sqlite3_finalize(sel);
    vxbench::PeerExec(db, "COMMIT");
  });
  sqlite3_close(db);
  return r;
}

}  // namespace

int main() {
  vxbench::CountEngineSyncs();
  vxbench::CountPeerSyncs();
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_records_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  int run = 0;
  // Each side's round in a fresh folder, removed after it.
  const auto fresh = [&](const std::function<TTimes(const std::string&)>& side) {
    return vxbench::InFreshFolder<TTimes>(folder, run, side);
  };
  vxbench::PrintHeader(
      "bench_records",
      {"the storage layer's record engine (its own API, no SQL): RecordInsert in one journalled transaction, "
       "ScanForward, RecordGet by reference",
       "SQLite's closest API: prepared statements reused (INSERT with rowid, SELECT sum(a), SELECT by rowid)",
       vxbench::CacheText(),
       "one durable transaction: the engine's journal then the table file forced to disk / SQLite's rollback "
       "journal, synchronous=FULL (WAL, synchronous=FULL, for reference)",
       vxbench::RoundsText() + "; the insert and its commit in wall time always"});
  const std::vector<std::vector<TTimes>> t = vxbench::TakeTurnsOf<TTimes>(
      {fresh([](const std::string& f) { return RunEngine(f); }),
       fresh([](const std::string& f) { return RunSqlite(f, vxbench::TPeerMode::Rollback); }),
       fresh([](const std::string& f) { return RunSqlite(f, vxbench::TPeerMode::Wal); })});
  const std::vector<TTimes>& e = t[0], &s = t[1], &w = t[2];
  std::printf("  %d records of %d bytes: one durable transaction, a full scan, %d random reads by reference\n",
              kRecords, kLength, kLookups);
  vxbench::PrintRowHeads("shape (seconds)", "engine", "SQLite");
  vxbench::PrintRow("insert + commit", vxbench::Field(e, &TTimes::Insert), vxbench::Field(s, &TTimes::Insert));
  vxbench::PrintRow("  of which the commit", vxbench::Field(e, &TTimes::Commit), vxbench::Field(s, &TTimes::Commit));
  vxbench::PrintRow("  for reference: insert + commit / SQLite WAL", vxbench::Field(e, &TTimes::Insert),
                    vxbench::Field(w, &TTimes::Insert));
  vxbench::PrintRow("full scan (sum)", vxbench::Field(e, &TTimes::Scan), vxbench::Field(s, &TTimes::Scan));
  vxbench::PrintRow("random reads", vxbench::Field(e, &TTimes::Lookup), vxbench::Field(s, &TTimes::Lookup));
  std::printf("  syncs of the commit: engine %s; SQLite %s; SQLite WAL %s\n",
              vxbench::SyncsText(e.back().Syncs, 1).c_str(), vxbench::SyncsText(s.back().Syncs, 1).c_str(),
              vxbench::SyncsText(w.back().Syncs, 1).c_str());
  for (size_t i = 0; i < e.size(); ++i) {
    vxbench::Expect("every record inserted and read back (engine, SQLite, SQLite WAL)", e[i].Ok && s[i].Ok && w[i].Ok);
    vxbench::Same("the scan's sum", static_cast<long long>(e[i].Sum), static_cast<long long>(s[i].Sum));
    vxbench::Same("the scan's sum (WAL)", static_cast<long long>(w[i].Sum), static_cast<long long>(s[i].Sum));
  }
  std::filesystem::remove_all(folder);
  return vxbench::Finish();
}
