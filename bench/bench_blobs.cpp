// BLOBs in a table file against SQLite: 10,000 BLOBs of 100 KB written in
// one transaction (committed durably: the table file forced to disk; with
// the argument "journal" the rollback journal is written first, which
// takes two synchronous writes per block), then the file reopened and
// 100,000 random 4 KB ranges read.
// The engine: the segmented BLOB engine "vx1xDefault" on its heap. SQLite:
// a table b(id INTEGER PRIMARY KEY, data BLOB) written in one transaction
// with synchronous=FULL, ranges read with sqlite3_blob_open /
// sqlite3_blob_reopen and sqlite3_blob_read. Both run in a fresh folder
// under /tmp in the same process, with the same ranges. Prints times and
// ratios; asserts nothing. Optional arguments: BLOB count, reads, "journal".
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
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
bool gJournal = false;
constexpr int kSize = 100 * 1024;
constexpr int kRange = 4096;

std::string Payload(int i) {
  std::string s(kSize, '\0');
  for (int k = 0; k < kSize; ++k) s[static_cast<size_t>(k)] = static_cast<char>(i * 31 + k + (k >> 10));
  return s;
}

using vxbench::Seconds;

using vxbench::TBenchTransaction;

struct TRange {
  int Blob;
  int Offset;
};

struct TTimes {
  double write = 0, commit = 0, read = 0;
  uint64_t checksum = 0;
  bool ok = true;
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
    bm.bmSetMaxRAM(2048);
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
      const auto c0 = std::chrono::steady_clock::now();
      t.Commit();
      r.commit = Seconds(c0);
      blobs->TransactionEnded(&t);
    }
    bm.bmRemoveFile(file.get());
    file->Close();
  }
  r.write = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  {
    TvxBufferManager bm(folder);
    bm.bmSetMaxRAM(2048);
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

TTimes RunSqlite(const std::string& folder, const std::vector<TRange>& ranges) {
  TTimes r;
  const std::string name = folder + "/b.db";
  auto t0 = std::chrono::steady_clock::now();
  {
    sqlite3* db = nullptr;
    sqlite3_open(name.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE b(id INTEGER PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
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
    const auto c0 = std::chrono::steady_clock::now();
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) r.ok = false;
    r.commit = Seconds(c0);
    sqlite3_close(db);
  }
  r.write = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  {
    sqlite3* db = nullptr;
    sqlite3_open(name.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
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
  if (argc > 3) gJournal = std::string(argv[3]) == "journal";
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_blobs_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  std::filesystem::create_directories(folder + "/engine");
  std::filesystem::create_directories(folder + "/sqlite");
  std::mt19937 rng(114);
  std::vector<TRange> ranges(static_cast<size_t>(gReads));
  for (TRange& g : ranges) g = {static_cast<int>(rng() % static_cast<uint32_t>(gBlobs)),
                                static_cast<int>(rng() % (kSize - kRange + 1))};

  const TTimes e = RunEngine(folder + "/engine", ranges);
  std::filesystem::remove_all(folder + "/engine");
  const TTimes s = RunSqlite(folder + "/sqlite", ranges);
  std::printf("%d BLOBs of %d bytes in one durable transaction (%s), then reopen and %d random reads of %d bytes\n",
              gBlobs, kSize, gJournal ? "rollback journal" : "file forced to disk, no journal", gReads, kRange);
  std::printf("%-28s %12s %12s %8s\n", "shape", "engine s", "sqlite s", "ratio");
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "write + commit", e.write, s.write, e.write / s.write);
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "  of which the commit", e.commit, s.commit, e.commit / s.commit);
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "reopen + random reads", e.read, s.read, e.read / s.read);
  if (!e.ok || !s.ok || e.checksum != s.checksum)
    std::printf("warning: the runs did not read back the same bytes (engine %d, sqlite %d)\n", e.ok, s.ok);
  std::printf("(ratio = engine time / SQLite time; below 1 the engine is faster)\n");
  std::filesystem::remove_all(folder);
  return 0;
}
