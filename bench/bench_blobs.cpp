// BLOBs: the storage layer's segmented BLOB engine (its own API, no SQL)
// beside SQLite's closest API (a prepared INSERT reused; incremental BLOB
// reads with sqlite3_blob_open / sqlite3_blob_reopen / sqlite3_blob_read):
// 10,000 BLOBs of 100 KB written in one durable transaction, then the file
// reopened and 100,000 random 4 KB ranges read, the same ranges on both
// sides. Engine: "vx1xDefault" on its heap in a table file, the transaction
// journalled as SQLite's is (the journal, then the table file forced to
// disk at commit); SQLite: b(id INTEGER PRIMARY KEY, data BLOB) with the
// rollback journal and synchronous=FULL, and in WAL mode (synchronous=FULL)
// beside it for reference. Both sides get the cache of VX_BENCH_CACHE_MB
// (default 256). VX_BENCH_REPEAT rounds (default 5), each side once a round
// in a fresh folder under /tmp, the side that starts moving on each round;
// all in wall time. Prints the medians, the median of the rounds' ratios
// with their spread, and the syncs of each commit; both sides must read back
// the same bytes (exit 1 otherwise). Optional arguments: BLOB count, reads,
// "nojournal" (the engine commits without its journal, the table file
// forced to disk: not SQLite's durability, said so in the header).
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vxseBlobEngineSegmented.h"
#include "vxseHeaderAccess.h"
#include "vxsrBlockAccess.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

#include "vxBenchSupport.h"

namespace {

int gBlobs = 10000;
int gReads = 100000;
bool gJournal = true;
constexpr int kSize = 100 * 1024;
constexpr int kRange = 4096;

std::string Payload(int i) {
  std::string s(kSize, '\0');
  for (int k = 0; k < kSize; ++k) s[static_cast<size_t>(k)] = static_cast<char>(i * 31 + k + (k >> 10));
  return s;
}

// Wall seconds since `start`, whatever VX_BENCH_CPU says (every shape here
// waits for the disk).
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using vxbench::TBenchTransaction;

struct TRange {
  int Blob;
  int Offset;
};

struct TTimes {
  double write = 0, commit = 0, read = 0;
  uint64_t checksum = 0;
  bool ok = true;
  vxbench::TSyncs syncs;  // of the commit
};

uint64_t Sum(const uint8_t* p, int n) {
  uint64_t s = 0;
  for (int i = 0; i < n; i += 64) s = s * 31 + p[i];
  return s;
}

TvxDataDictionary& Dictionary() {
  static TvxDataDictionary d;
  if (!d.GetBlobDescriptor()) {
    auto* b = static_cast<TvxHeapBlobDescriptor*>(d.AddBlobDescriptor());
    if (!b->GetHeapDescriptor()) b->AddHeapDescriptor();
    if (!b->GetHeapDescriptor()->GetBlockHeapDescriptor()) b->GetHeapDescriptor()->AddBlockHeapDescriptor();
  }
  return d;
}

TTimes RunEngine(const std::string& folder, const std::vector<TRange>& ranges) {
  TTimes r;
  const std::string name = folder + "/blobs.dat";
  std::vector<uint64_t> numbers;
  auto t0 = std::chrono::steady_clock::now();
  {
    TvxBufferManager bm(folder);
    bm.bmSetMaxRAM(vxbench::CacheMb());
    std::unique_ptr<TvxBaseFile> file(vxCreateTableFile(name, true, &bm));
    file->SetStreamEngineName(vxDefaultEngineName);
    file->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    TvxBlockAccess access(file.get(), 0, name, nullptr);
    {
      TBenchTransaction t(&bm);
      if (gJournal) t.SetJournal(vxDefaultJournalEngineClass->Create(folder + "/1.v$2"));
      file->bfCreateHeader(&t, {}, "VX!2");
      std::unique_ptr<TvxBaseBlobEngine> blobs(TvxBaseBlobEngine::FromDictionary(&Dictionary(), &t, {&access}));
      for (int i = 0; i < gBlobs; ++i) {
        const std::string p = Payload(i);
        uint64_t n = 0;
        blobs->BlobCreate(&t, n);
        blobs->BlobWrite(&t, 0, p.data(), kSize, n);
        numbers.push_back(n);
      }
      const vxbench::TSyncs before = vxbench::EngineSyncs();
      const auto c0 = std::chrono::steady_clock::now();
      t.Commit();
      r.commit = Seconds(c0);
      r.syncs = vxbench::EngineSyncs() - before;
      blobs->TransactionEnded(&t);
    }
    bm.bmRemoveFile(file.get());
    file->Close();
  }
  r.write = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  {
    TvxBufferManager bm(folder);
    bm.bmSetMaxRAM(vxbench::CacheMb());
    std::unique_ptr<TvxBaseFile> file(vxCreateTableFile(name, true, &bm));
    file->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle h;
    bm.bmGetHeaderBlock(file.get(), nullptr, false, {}, h);
    h.Release();
    TvxBlockAccess access(file.get(), 0, name, nullptr);
    std::unique_ptr<TvxBaseBlobEngine> blobs(TvxBaseBlobEngine::FromDictionary(&Dictionary(), nullptr, {&access}));
    TBenchTransaction t(&bm);
    TvxMemoryStream m;
    for (const TRange& g : ranges) {
      m.SetSize(0);
      if (blobs->BlobRead(&t, g.Offset, m, nullptr, nullptr, kRange, numbers[static_cast<size_t>(g.Blob)]) != 0 ||
          m.GetSize() != kRange)
        r.ok = false;
      else
        r.checksum += Sum(static_cast<const uint8_t*>(m.GetMemory()), kRange);
    }
    t.Rollback();
    bm.bmRemoveFile(file.get());
    file->Close();
  }
  r.read = Seconds(t0);
  return r;
}

TTimes RunSqlite(const std::string& folder, const std::vector<TRange>& ranges, vxbench::TPeerMode mode) {
  TTimes r;
  const std::string name = folder + "/b.db";
  auto t0 = std::chrono::steady_clock::now();
  {
    sqlite3* db = vxbench::OpenPeerDatabase(name, mode);
    vxbench::PeerExec(db, "CREATE TABLE b(id INTEGER PRIMARY KEY, data BLOB)");
    vxbench::PeerExec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO b(id, data) VALUES(?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < gBlobs; ++i) {
      const std::string p = Payload(i);
      sqlite3_bind_int(ins, 1, i + 1);
      sqlite3_bind_blob(ins, 2, p.data(), kSize, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) r.ok = false;
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    const vxbench::TSyncs before = vxbench::PeerSyncs();
    const auto c0 = std::chrono::steady_clock::now();
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) r.ok = false;
    r.commit = Seconds(c0);
    r.syncs = vxbench::PeerSyncs() - before;
    sqlite3_close(db);
  }
  r.write = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  {
    sqlite3* db = vxbench::OpenPeerDatabase(name, mode);
    vxbench::PeerExec(db, "BEGIN");
    sqlite3_blob* blob = nullptr;
    std::vector<uint8_t> buffer(kRange);
    for (const TRange& g : ranges) {
      const sqlite3_int64 row = g.Blob + 1;
      const int rc = blob ? sqlite3_blob_reopen(blob, row) : sqlite3_blob_open(db, "main", "b", "data", row, 0, &blob);
      if (rc != SQLITE_OK || sqlite3_blob_read(blob, buffer.data(), kRange, g.Offset) != SQLITE_OK)
        r.ok = false;
      else
        r.checksum += Sum(buffer.data(), kRange);
    }
    if (blob) sqlite3_blob_close(blob);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  r.read = Seconds(t0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gBlobs = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gReads = std::max(1, std::atoi(argv[2]));
  if (argc > 3) gJournal = std::string(argv[3]) != "nojournal";
  vxbench::CountEngineSyncs();
  vxbench::CountPeerSyncs();
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_blobs_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  std::mt19937 rng(114);
  std::vector<TRange> ranges(static_cast<size_t>(gReads));
  for (TRange& g : ranges) g = {static_cast<int>(rng() % static_cast<uint32_t>(gBlobs)),
                                static_cast<int>(rng() % (kSize - kRange + 1))};
  int run = 0;
  // Each side's round in a fresh folder, removed after it.
  const auto fresh = [&](const std::function<TTimes(const std::string&)>& side) {
    return vxbench::InFreshFolder<TTimes>(folder, run, side);
  };
  vxbench::PrintHeader(
      "bench_blobs",
      {"the storage layer's segmented BLOB engine (its own API, no SQL): BlobCreate + BlobWrite in one transaction, "
       "BlobRead of ranges after reopening",
       "SQLite's closest API: a prepared INSERT reused in one transaction; sqlite3_blob_open/reopen/read",
       vxbench::CacheText(),
       std::string(gJournal ? "one durable transaction: the engine's journal then the table file forced to disk"
                            : "NOT ALIKE (nojournal): the engine's table file forced to disk without a journal") +
           " / SQLite's rollback journal, synchronous=FULL (WAL, synchronous=FULL, for reference)",
       vxbench::RoundsText(true)});
  const std::vector<std::vector<TTimes>> t = vxbench::TakeTurnsOf<TTimes>(
      {fresh([&](const std::string& f) { return RunEngine(f, ranges); }),
       fresh([&](const std::string& f) { return RunSqlite(f, ranges, vxbench::TPeerMode::Rollback); }),
       fresh([&](const std::string& f) { return RunSqlite(f, ranges, vxbench::TPeerMode::Wal); })});
  const std::vector<TTimes>& e = t[0];
  const std::vector<TTimes>& s = t[1];
  const std::vector<TTimes>& w = t[2];
  std::printf("  %d BLOBs of %d bytes in one durable transaction, then reopen and %d random reads of %d bytes\n",
              gBlobs, kSize, gReads, kRange);
  vxbench::PrintRowHeads("shape (seconds)", "engine", "SQLite");
  vxbench::PrintRow("write + commit", vxbench::Field(e, &TTimes::write), vxbench::Field(s, &TTimes::write));
  vxbench::PrintRow("  of which the commit", vxbench::Field(e, &TTimes::commit), vxbench::Field(s, &TTimes::commit));
  vxbench::PrintRow("  for reference: write + commit / SQLite WAL", vxbench::Field(e, &TTimes::write),
                    vxbench::Field(w, &TTimes::write));
  vxbench::PrintRow("reopen + random reads", vxbench::Field(e, &TTimes::read), vxbench::Field(s, &TTimes::read));
  std::printf("  syncs of the commit: engine %s; SQLite %s; SQLite WAL %s\n",
              vxbench::SyncsText(e.back().syncs, 1).c_str(), vxbench::SyncsText(s.back().syncs, 1).c_str(),
              vxbench::SyncsText(w.back().syncs, 1).c_str());
  for (size_t i = 0; i < e.size(); ++i) {
    vxbench::Expect("every BLOB written and every range read (engine, SQLite, SQLite WAL)",
                    e[i].ok && s[i].ok && w[i].ok);
    vxbench::Same("the ranges' checksum", static_cast<long long>(e[i].checksum), static_cast<long long>(s[i].checksum));
    vxbench::Same("the ranges' checksum (WAL)", static_cast<long long>(w[i].checksum),
                  static_cast<long long>(s[i].checksum));
  }
  std::filesystem::remove_all(folder);
  return vxbench::Finish();
}
