// Named streams in a table file (the storage layer's stream engine, its own
// API, not SQL) beside SQLite's closest API (prepared statements reused):
// 10,000 streams of 4 KB written in one durable transaction, then the file
// reopened and every stream read back by name. Engine: WriteStream in one
// transaction, journalled (journal, then the table file forced to disk at
// commit); ReadStream after reopening the file with a fresh cache. SQLite:
// a table kv(name TEXT PRIMARY KEY, data BLOB), a prepared INSERT reused in
// one transaction, the rollback journal with synchronous=FULL (WAL,
// synchronous=FULL, for reference); the database reopened and a prepared
// SELECT by name reused in one read transaction. Both sides get the cache of
// VX_BENCH_CACHE_MB (default 256). VX_BENCH_REPEAT rounds (default 5), each
// side once a round in a fresh folder under /tmp, the side that starts
// moving on each round; the writes and their commit in wall time always,
// the reads in wall time (VX_BENCH_CPU=1: processor time of the thread).
// Prints the medians, the median of the rounds' ratios with their spread,
// and the syncs each commit made; both sides must read back every stream
// whole with the same checksum (exit 1 otherwise).
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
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

// A checksum of a stream's bytes (its 8-byte words summed, turned).
uint64_t Checksum(const uint8_t* data, size_t n) {
  uint64_t sum = 0;
  for (size_t at = 0; at + 8 <= n; at += 8) {
    uint64_t w = 0;
    std::memcpy(&w, data + at, 8);
    sum = (sum << 1 | sum >> 63) + w;
  }
  return sum + n;
}

using vxbench::TBenchTransaction;

struct TTimes {
  double Write = 0, Commit = 0, Read = 0;
  uint64_t Sum = 0;  // the checksums of the streams read back, summed
  bool Ok = true;
  vxbench::TSyncs Syncs;  // of the commit
};

TTimes RunEngine(const std::string& folder) {
  TTimes r;
  const std::string name = folder + "/streams.dat";
  r.Write = vxbench::WallSeconds([&] {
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
      const vxbench::TSyncs before = vxbench::EngineSyncs();
      r.Commit = vxbench::WallSeconds([&] { t.Commit(); });
      r.Syncs = vxbench::EngineSyncs() - before;
    }
    bm.bmRemoveFile(file.get());
    file->Close();
  });
  r.Read = vxbench::Seconds([&] {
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
      if (streams->ReadStream(&t, Name(i), m) != 0 || m.GetSize() != kSize)
        r.Ok = false;
      else
        r.Sum += Checksum(m.GetMemory(), static_cast<size_t>(m.GetSize()));
    }
    t.Rollback();
    bm.bmRemoveFile(file.get());
    file->Close();
  });
  return r;
}

TTimes RunSqlite(const std::string& folder, vxbench::TPeerMode mode) {
  TTimes r;
  const std::string name = folder + "/kv.db";
  r.Write = vxbench::WallSeconds([&] {
    sqlite3* db = vxbench::OpenPeerDatabase(name, mode);
    vxbench::PeerExec(db, "CREATE TABLE kv(name TEXT PRIMARY KEY, data BLOB)");
    vxbench::PeerExec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO kv(name, data) VALUES(?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kStreams; ++i) {
      const std::string n = Name(i), p = Payload(i);
      sqlite3_bind_text(ins, 1, n.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 2, p.data(), kSize, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) r.Ok = false;
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    const vxbench::TSyncs before = vxbench::PeerSyncs();
    r.Commit = vxbench::WallSeconds([&] {
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) r.Ok = false;
    });
    r.Syncs = vxbench::PeerSyncs() - before;
    sqlite3_close(db);
  });
  r.Read = vxbench::Seconds([&] {
    sqlite3* db = vxbench::OpenPeerDatabase(name, mode);
    vxbench::PeerExec(db, "BEGIN");
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM kv WHERE name = ?", -1, &sel, nullptr);
    for (int i = 0; i < kStreams; ++i) {
      const std::string n = Name(i);
      sqlite3_bind_text(sel, 1, n.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(sel) != SQLITE_ROW || sqlite3_column_bytes(sel, 0) != kSize)
        r.Ok = false;
      else
        r.Sum += Checksum(static_cast<const uint8_t*>(sqlite3_column_blob(sel, 0)), kSize);
      sqlite3_reset(sel);
    }
    sqlite3_finalize(sel);
    vxbench::PeerExec(db, "COMMIT");
    sqlite3_close(db);
  });
  return r;
}

}  // namespace

int main() {
  vxbench::CountEngineSyncs();
  vxbench::CountPeerSyncs();
  vxStorageStartup();
  vxSetDeadline(0, true);
  char pattern[] = "/tmp/vxbench_streams_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  int run = 0;
  // Each side's round in a fresh folder, removed after it.
  const auto fresh = [&](const std::function<TTimes(const std::string&)>& side) {
    return vxbench::InFreshFolder<TTimes>(folder, run, side);
  };
  vxbench::PrintHeader(
      "bench_streams",
      {"the storage layer's stream engine (its own API, no SQL): WriteStream in one journalled transaction; the "
       "file reopened, ReadStream by name",
       "SQLite's closest API: prepared statements reused on kv(name TEXT PRIMARY KEY, data BLOB) (INSERT in one "
       "transaction; the database reopened, SELECT by name in one read transaction)",
       vxbench::CacheText(),
       "one durable transaction: the engine's journal then the table file forced to disk / SQLite's rollback "
       "journal, synchronous=FULL (WAL, synchronous=FULL, for reference)",
       vxbench::RoundsText() + "; the writes and their commit in wall time always"});
  const std::vector<std::vector<TTimes>> t = vxbench::TakeTurnsOf<TTimes>(
      {fresh([](const std::string& f) { return RunEngine(f); }),
       fresh([](const std::string& f) { return RunSqlite(f, vxbench::TPeerMode::Rollback); }),
       fresh([](const std::string& f) { return RunSqlite(f, vxbench::TPeerMode::Wal); })});
  const std::vector<TTimes>&e = t[0], &s = t[1], &w = t[2];
  std::printf("  %d streams of %d bytes: written in one durable transaction, then reopened and each read by name\n",
              kStreams, kSize);
  using vxbench::Field;
  vxbench::PrintRowHeads("shape (seconds)", "engine", "SQLite");
  vxbench::PrintRow("write + commit", Field(e, &TTimes::Write), Field(s, &TTimes::Write));
  vxbench::PrintRow("  of which the commit", Field(e, &TTimes::Commit), Field(s, &TTimes::Commit));
  vxbench::PrintRow("  for reference: write + commit / SQLite WAL", Field(e, &TTimes::Write), Field(w, &TTimes::Write));
  vxbench::PrintRow("reopen + read all", Field(e, &TTimes::Read), Field(s, &TTimes::Read));
  std::printf("  syncs of the commit: engine %s; SQLite %s; SQLite WAL %s\n",
              vxbench::SyncsText(e.back().Syncs, 1).c_str(), vxbench::SyncsText(s.back().Syncs, 1).c_str(),
              vxbench::SyncsText(w.back().Syncs, 1).c_str());
  for (size_t i = 0; i < e.size(); ++i) {
    vxbench::Expect("every stream written and read back whole (engine, SQLite, SQLite WAL)", e[i].Ok && s[i].Ok && w[i].Ok);
    vxbench::Same("the checksum of the streams read", static_cast<long long>(e[i].Sum), static_cast<long long>(s[i].Sum));
    vxbench::Same("the checksum of the streams read (WAL)", static_cast<long long>(w[i].Sum),
                  static_cast<long long>(s[i].Sum));
  }
  std::filesystem::remove_all(folder);
  return vxbench::Finish();
}
