// A unique index beside SQLite: 1M random 8-byte keys inserted in one
// durable transaction, then 1M point seeks in random order and a scan of
// 10% of the keys in key order. The engine: a table file with its indices
// engine and a unique index on an Int64 field, reached through the indices
// engine's own API (not SQL: KeyInsert, SetToKey, GetNext); each entry holds
// the key and the record's reference. SQLite's closest: prepared statements
// reused on a WITHOUT ROWID table t(a INTEGER PRIMARY KEY, r INTEGER) (one
// B-tree keyed by a, r standing for the reference), and for reference the
// same keys in a rowid table with CREATE UNIQUE INDEX (two B-trees to
// write). Durability alike: the engine's transaction journalled (journal,
// then the table file forced to disk at commit), SQLite's rollback journal
// with synchronous=FULL; WAL (synchronous=FULL) printed as a reference.
// Both sides get the cache of VX_BENCH_CACHE_MB (default 256).
// VX_BENCH_REPEAT rounds (default 5), each side once a round in a fresh
// folder under /tmp, the side that starts moving on each round; the build
// and its commit in wall time always, the seeks and the scan in wall time
// (VX_BENCH_CPU=1: processor time of the thread). Prints the medians, the
// median of the rounds' ratios with their spread and the syncs of each
// commit; the sides must find every key and answer the same references
// (the sum over the seeks and over the scan; exit 1 otherwise). The first
// argument sets the number of keys.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

using vxbench::TBenchTransaction;

struct TTimes {
  double Build = 0, Commit = 0, Seek = 0, Scan = 0;
  long long SeekSum = 0, ScanSum = 0;  // the references the seeks and the scan found, summed
  bool Ok = true;
  vxbench::TSyncs Syncs;  // of the commit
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
  r.Build = vxbench::WallSeconds([&] {
    TBenchTransaction t(&bm);
    t.SetJournal(vxDefaultJournalEngineClass->Create(folder + "/1.v$2"));
    file->bfCreateHeader(&t, {}, "VX!2");
    indices.reset(TvxBaseIndicesEngine::FromDictionary(&dict, false, &t, nullptr, {&access}));
    TvxBaseIndexEngine* e = indices->Index(1);
    TvxBaseKeyEngine* k = e->GetKeyEngine();
    std::vector<uint8_t> key(static_cast<size_t>(k->GetKeyLength()));
    for (int i = 0; i < kKeys; ++i) {
      f.InitRecord(record.data());
      f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(keys[static_cast<size_t>(i)]));
      k->BuildKey(record.data(), key.data(), i + 1, false);
      if (!e->KeyInsert(&t, key.data(), nullptr, i + 1)) r.Ok = false;
    }
    const vxbench::TSyncs before = vxbench::EngineSyncs();
    r.Commit = vxbench::WallSeconds([&] { t.Commit(); });
    r.Syncs = vxbench::EngineSyncs() - before;
  });
  TvxBaseIndexEngine* e = indices->Index(1);
  TvxBaseKeyEngine* k = e->GetKeyEngine();
  std::vector<uint8_t> key(static_cast<size_t>(k->GetKeyLength()));
  auto path = e->CreatePath();
  {
    TBenchTransaction t(&bm);
    r.Seek = vxbench::Seconds([&] {
      for (int64_t v : probes) {
        f.InitRecord(record.data());
        f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(v));
        k->BuildKey(record.data(), key.data(), 0, false);
        if (!e->SetToKey(&t, key.data(), nullptr, 0, path.get(), 0, 0, 0)) r.Ok = false;
        r.SeekSum += path->GetRefNr();
      }
    });
    r.Scan = vxbench::Seconds([&] {
      f.InitRecord(record.data());
      f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(scanFrom));
      k->BuildKey(record.data(), key.data(), 0, false);
      if (!e->SetToKey(&t, key.data(), nullptr, 1, path.get(), 0, 0, 0)) r.Ok = false;
      int n = 1;
      r.ScanSum += path->GetRefNr();
      while (n < kScan && e->GetNext(&t, path.get(), nullptr)) {
        ++n;
        r.ScanSum += path->GetRefNr();
      }
      if (n != kScan) r.Ok = false;
    });
    t.Rollback();
  }
  path.reset();
  indices.reset();
  bm.bmRemoveFile(file.get());
  file->Close();
  return r;
}

TTimes RunSqlite(const std::string& folder, const std::vector<int64_t>& keys, const std::vector<int64_t>& probes,
                 int64_t scanFrom, bool withoutRowid, vxbench::TPeerMode mode) {
  TTimes r;
  sqlite3* db = vxbench::OpenPeerDatabase(folder + "/t.db", mode);
  vxbench::PeerExec(db, withoutRowid ? "CREATE TABLE t(a INTEGER PRIMARY KEY, r INTEGER) WITHOUT ROWID"
                                     : "CREATE TABLE t(a INTEGER); CREATE UNIQUE INDEX ta ON t(a)");
  r.Build = vxbench::WallSeconds([&] {
    vxbench::PeerExec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, withoutRowid ? "INSERT INTO t(a, r) VALUES(?, ?)" : "INSERT INTO t(rowid, a) VALUES(?, ?)",
                       -1, &ins, nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      sqlite3_bind_int64(ins, withoutRowid ? 1 : 2, keys[i]);
      sqlite3_bind_int64(ins, withoutRowid ? 2 : 1, static_cast<sqlite3_int64>(i + 1));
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
  vxbench::PeerExec(db, "BEGIN");
  const char* ref = withoutRowid ? "r" : "rowid";
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, (std::string("SELECT ") + ref + " FROM t WHERE a = ?").c_str(), -1, &sel, nullptr);
  r.Seek = vxbench::Seconds([&] {
    for (int64_t v : probes) {
      sqlite3_bind_int64(sel, 1, v);
      if (sqlite3_step(sel) != SQLITE_ROW) r.Ok = false;
      r.SeekSum += sqlite3_column_int64(sel, 0);
      sqlite3_reset(sel);
    }
  });
  sqlite3_finalize(sel);
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, (std::string("SELECT ") + ref + " FROM t WHERE a >= ? ORDER BY a LIMIT ?").c_str(), -1,
                     &scan, nullptr);
  r.Scan = vxbench::Seconds([&] {
    sqlite3_bind_int64(scan, 1, scanFrom);
    sqlite3_bind_int(scan, 2, kScan);
    int n = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      ++n;
      r.ScanSum += sqlite3_column_int64(scan, 0);
    }
    if (n != kScan) r.Ok = false;
  });
  sqlite3_finalize(scan);
  vxbench::PeerExec(db, "COMMIT");
  sqlite3_close(db);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kKeys = std::atoi(argv[1]);
  kScan = kKeys / 10;
  vxbench::CountEngineSyncs();
  vxbench::CountPeerSyncs();
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_indices_XXXXXX";
  const std::string folder = mkdtemp(pattern);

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

  int run = 0;
  // Each side's round in a fresh folder, removed after it.
  const auto fresh = [&](const std::function<TTimes(const std::string&)>& side) {
    return vxbench::InFreshFolder<TTimes>(folder, run, side);
  };
  vxbench::PrintHeader(
      "bench_indices",
      {"the indices engine's own API (not SQL): a unique Int64 index, KeyInsert in one journalled transaction, "
       "SetToKey, GetNext",
       "SQLite's closest API: prepared statements reused on a WITHOUT ROWID table t(a INTEGER PRIMARY KEY, r) (a "
       "rowid table with a unique index for reference)",
       vxbench::CacheText(),
       "one durable transaction: the engine's journal then the table file forced to disk / SQLite's rollback "
       "journal, synchronous=FULL (WAL, synchronous=FULL, for reference)",
       vxbench::RoundsText() + "; the build and its commit in wall time always"});
  const auto peer = [&](bool withoutRowid, vxbench::TPeerMode mode) {
    return fresh([&, withoutRowid, mode](const std::string& f) {
      return RunSqlite(f, keys, probes, scanFrom, withoutRowid, mode);
    });
  };
  const std::vector<std::vector<TTimes>> t = vxbench::TakeTurnsOf<TTimes>(
      {fresh([&](const std::string& f) { return RunEngine(f, keys, probes, scanFrom); }),
       peer(true, vxbench::TPeerMode::Rollback), peer(false, vxbench::TPeerMode::Rollback),
       peer(true, vxbench::TPeerMode::Wal)});
  const std::vector<TTimes>&e = t[0], &s = t[1], &x = t[2], &w = t[3];
  std::printf("  a unique index over %d random 8-byte keys: built in one durable transaction, %d point seeks in "
              "random order, a scan of %d keys in key order\n",
              kKeys, kKeys, kScan);
  using vxbench::Field;
  vxbench::PrintRowHeads("shape (seconds)", "engine", "SQLite");
  vxbench::PrintRow("build + commit", Field(e, &TTimes::Build), Field(s, &TTimes::Build));
  vxbench::PrintRow("  of which the commit", Field(e, &TTimes::Commit), Field(s, &TTimes::Commit));
  vxbench::PrintRow("point seeks", Field(e, &TTimes::Seek), Field(s, &TTimes::Seek));
  vxbench::PrintRow("10% range scan", Field(e, &TTimes::Scan), Field(s, &TTimes::Scan));
  std::printf("  for reference, beside SQLite's rowid table with a unique index:\n");
  vxbench::PrintRow("build + commit", Field(e, &TTimes::Build), Field(x, &TTimes::Build));
  vxbench::PrintRow("point seeks", Field(e, &TTimes::Seek), Field(x, &TTimes::Seek));
  vxbench::PrintRow("10% range scan", Field(e, &TTimes::Scan), Field(x, &TTimes::Scan));
  std::printf("  for reference, beside SQLite WITHOUT ROWID in WAL mode:\n");
  vxbench::PrintRow("build + commit", Field(e, &TTimes::Build), Field(w, &TTimes::Build));
  std::printf("  syncs of the commit: engine %s; SQLite %s; SQLite rowid + index %s; SQLite WAL %s\n",
              vxbench::SyncsText(e.back().Syncs, 1).c_str(), vxbench::SyncsText(s.back().Syncs, 1).c_str(),
              vxbench::SyncsText(x.back().Syncs, 1).c_str(), vxbench::SyncsText(w.back().Syncs, 1).c_str());
  for (size_t i = 0; i < e.size(); ++i) {
    vxbench::Expect("every key inserted, found and scanned (engine, SQLite, rowid + index, WAL)",
                    e[i].Ok && s[i].Ok && x[i].Ok && w[i].Ok);
    for (const std::vector<TTimes>* peerRounds : {&s, &x, &w}) {
      vxbench::Same("the seeks' references", e[i].SeekSum, (*peerRounds)[i].SeekSum);
      vxbench::Same("the scan's references", e[i].ScanSum, (*peerRounds)[i].ScanSum);
    }
  }
  std::filesystem::remove_all(folder);
  return vxbench::Finish();
}
