// Named streams in a table file against SQLite: 10,000 streams of 4 KB
// written in one transaction (committed durably: journal, then the table
// file forced to disk), then the file reopened and every stream read back by
// name. SQLite: a table kv(name TEXT PRIMARY KEY, data BLOB), one
// transaction, synchronous=FULL, each row read back by name. Both run in a
// fresh folder under /tmp in the same process. Prints both times and the
// ratio; asserts nothing.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxseHeaderAccess.h"
#include "vxseStreamEngineSimple.h"
#include "vxsrBlockAccess.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

#include "vxBenchSupport.h"

namespace {

constexpr int kStreams = 10000;
constexpr int kSize = 4096;

std::string Name(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "stream%05d", i);
  return b;
}

std::string Payload(int i) {
  std::string s(kSize, '\0');
  for (int k = 0; k < kSize; ++k) s[static_cast<size_t>(k)] = static_cast<char>(i * 31 + k);
  return s;
}

using vxbench::Seconds;

// An outermost transaction that commits through a flush list, forcing the
// files to disk.
using vxbench::TBenchTransaction;

struct TTimes {
  double write = 0, commit = 0, read = 0;
  bool ok = true;
};

TTimes RunEngine(const std::string& folder) {
  TTimes r;
  const std::string name = folder + "/streams.dat";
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
      t.SetJournal(vxDefaultJournalEngineClass->Create(folder + "/1.v$2"));
      file->bfCreateHeader(&t, {}, "VX!2");
      std::unique_ptr<TvxBaseStreamEngine> streams(TvxBaseStreamEngine::FromDescriptor(nullptr, &t, &access));
      TvxMemoryStream m;
      for (int i = 0; i < kStreams; ++i) {
        const std::string p = Payload(i);
        m.SetSize(0);
        m.WriteBuffer(p.data(), kSize);
        streams->WriteStream(&t, Name(i), m);
      }
      const auto c0 = std::chrono::steady_clock::now();
      t.Commit();
      r.commit = Seconds(c0);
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
    std::unique_ptr<TvxBaseStreamEngine> streams(TvxBaseStreamEngine::FromDescriptor(nullptr, nullptr, &access));
    TBenchTransaction t(&bm);
    TvxMemoryStream m;
    for (int i = 0; i < kStreams; ++i) {
      if (streams->ReadStream(&t, Name(i), m) != 0 || m.GetSize() != kSize) r.ok = false;
    }
    t.Rollback();
    bm.bmRemoveFile(file.get());
    file->Close();
  }
  r.read = Seconds(t0);
  return r;
}

TTimes RunSqlite(const std::string& folder) {
  TTimes r;
  const std::string name = folder + "/kv.db";
  auto t0 = std::chrono::steady_clock::now();
  {
    sqlite3* db = nullptr;
    sqlite3_open(name.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, (std::string("PRAGMA cache_size=-") + std::to_string(vxbench::CacheMb() * 1024)).c_str(), nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE kv(name TEXT PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO kv(name, data) VALUES(?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kStreams; ++i) {
      const std::string n = Name(i), p = Payload(i);
      sqlite3_bind_text(ins, 1, n.c_str(), -1, SQLITE_TRANSIENT);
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
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, (std::string("PRAGMA cache_size=-") + std::to_string(vxbench::CacheMb() * 1024)).c_str(), nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM kv WHERE name = ?", -1, &sel, nullptr);
    for (int i = 0; i < kStreams; ++i) {
      const std::string n = Name(i);
      sqlite3_bind_text(sel, 1, n.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(sel) != SQLITE_ROW || sqlite3_column_bytes(sel, 0) != kSize) r.ok = false;
      sqlite3_reset(sel);
    }
    sqlite3_finalize(sel);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  r.read = Seconds(t0);
  return r;
}

}  // namespace

int main() {
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_streams_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  std::filesystem::create_directories(folder + "/engine");
  std::filesystem::create_directories(folder + "/sqlite");

  const TTimes e = RunEngine(folder + "/engine");
  const TTimes s = RunSqlite(folder + "/sqlite");
  std::printf("%d streams of %d bytes, one durable transaction, then reopen and read each by name\n", kStreams,
              kSize);
  std::printf("%-28s %12s %12s %8s\n", "shape", "engine s", "sqlite s", "ratio");
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "write + commit", e.write, s.write, e.write / s.write);
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "  of which the commit", e.commit, s.commit, e.commit / s.commit);
  std::printf("%-28s %12.3f %12.3f %8.2f\n", "reopen + read all", e.read, s.read, e.read / s.read);
  if (!e.ok || !s.ok) std::printf("warning: a run did not read back what it wrote (engine %d, sqlite %d)\n", e.ok, s.ok);
  std::printf("(ratio = engine time / SQLite time; below 1 the engine is faster)\n");
  std::filesystem::remove_all(folder);
  return 0;
}
