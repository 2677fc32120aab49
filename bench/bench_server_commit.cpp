// Durable commits of one changed page, side by side in one run:
//   - the engine: the server's transaction path through its own API (not
//     SQL): a fail-safe transaction of a transaction context (journalled,
//     on disk when Commit returns) that changes 256 bytes of one 4 KB block
//     of a table file;
//   - SQLite's closest: a prepared UPDATE reused, autocommit, that changes
//     a 256-byte BLOB of the one row of a table (one page), the rollback
//     journal with synchronous=FULL; for reference the same in WAL mode
//     (synchronous=FULL) and a prepared single-row INSERT, autocommit;
//   - the floor: a raw pwrite of 4 KB + fdatasync.
// Printed apart, the engine alone: an empty fail-safe commit and the plain
// commit whose blocks the flush thread writes later (not durable at
// return). Both sides get the cache of VX_BENCH_CACHE_MB (default 256).
// VX_BENCH_REPEAT rounds (default 5), a batch of VX_BENCH_COMMITS commits
// (default 100) of each side a round, the side that starts moving on each
// round; wall time (durable work waits for the disk). Prints per commit the
// medians, the median of the rounds' ratios (engine / peer: below 1 the
// engine is faster) with their spread, and the syncs per commit of every
// side (the engine's through its file seam, SQLite's through its VFS);
// each side must read back the value it wrote last (exit 1 otherwise).
// Works in a fresh folder under $TMPDIR (or /tmp), or under the folder
// given as the first argument.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxosDiskSpace.h"
#include "vxosFile.h"
#include "vxsrBlockAccess.h"
#include "vxsrServerEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTable.h"
#include "vxsrServerTransactions.h"

#include "vxBenchSupport.h"

namespace {

std::string MakeFolder(const std::string& base, const char* name) {
  std::string dir = vxbench::RunFolder(base, name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Raw pwrite of 4 KB + fdatasync, one step at a time.
struct TRawSync {
  int fd = -1;
  std::vector<uint8_t> page = std::vector<uint8_t>(4096, 0x5A);
  uint32_t i = 0;
  explicit TRawSync(const std::string& dir) {
    fd = open((dir + "raw.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
  }
  ~TRawSync() { close(fd); }
  void Step(uint8_t value) {
    page[0] = value;
    ++i;
    if (pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % 16) * 4096) != 4096) std::abort();
    if (fdatasync(fd) != 0) std::abort();
  }
  uint8_t Last() {
    uint8_t b = 0;
    if (pread(fd, &b, 1, static_cast<off_t>(i % 16) * 4096) != 1) return 0;
    return b;
  }
};

#ifdef VX_HAVE_SQLITE
// SQLite: one row of a 256-byte BLOB changed by a prepared UPDATE reused
// (or a row added by a prepared INSERT), each its own autocommit
// transaction.
struct TSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* step = nullptr;
  std::vector<uint8_t> value = std::vector<uint8_t>(256, 0x33);
  TSqlite(const std::string& file, vxbench::TPeerMode mode, bool insert) {
    db = vxbench::OpenPeerDatabase(file, mode);
    vxbench::PeerExec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB); INSERT INTO t VALUES(1, zeroblob(256))");
    sqlite3_prepare_v2(db, insert ? "INSERT INTO t(v) VALUES(?)" : "UPDATE t SET v = ? WHERE id = 1", -1, &step,
                       nullptr);
  }
  ~TSqlite() {
    sqlite3_finalize(step);
    sqlite3_close(db);
  }
  void Step(uint8_t v) {
    std::memset(value.data(), v, value.size());
    sqlite3_bind_blob(step, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(step) != SQLITE_DONE) std::abort();
    sqlite3_reset(step);
  }
  // The first byte of the BLOB written last.
  uint8_t Last() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM t ORDER BY id DESC LIMIT 1", -1, &st, nullptr);
    uint8_t b = 0;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_bytes(st, 0) > 0)
      b = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0))[0];
    sqlite3_finalize(st);
    return b;
  }
};
#endif

struct TServerBench {
  TvxServerEngine engine;
  TvxServerSession* session = nullptr;
  TvxServerDatabase* database = nullptr;
  TvxServerTransContext* context = nullptr;
  TvxServerRootTable* table = nullptr;
  std::unique_ptr<TvxBlockAccess> access;
  uint32_t block = 0;

  explicit TServerBench(const std::string& dir) {
    engine.SetTempStorePath(dir);
    engine.SetMaxRAM(vxbench::CacheMb());
    engine.SetTempStoreSize(0);
    engine.Open();
    TvxAbstractSession* s = nullptr;
    if (engine.SessionOpen(s, "bench", "", "", 0)) std::abort();
    session = static_cast<TvxServerSession*>(s);
    TvxAbstractDatabase* d = nullptr;
    if (session->DatabaseOpen(d, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0))
      std::abort();
    database = static_cast<TvxServerDatabase*>(d);
    context = static_cast<TvxServerTransContext*>(database->GetTransContext());
    TvxDataDictionary dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    if (database->GetFolder()->sfCreateTable(true, "Bench", 0, &dict, 0, "")) std::abort();
    // Opened for reading and writing and not shared with other processes,
    // as the server opens its tables.
    table =
        vxNewServerObject<TvxServerRootTable>(database->GetFolder(), std::string("Bench"), TvxServerOpenMode::ReadWrite,
                                              TvxServerShareMode::Exclusive, TvxTableScope{0});
    table->srtOpenFiles(nullptr, {}, 0, 0);
    access = std::make_unique<TvxBlockAccess>(table->GetFile(0), 0, "Bench", nullptr);
    // One data block to change.
    if (context->StartTransaction(true, false)) std::abort();
    TvxServerTransaction* t = context->GetTransaction();
    t->tsUseFolder(database->GetFolder());
    auto header = access->baOpenHeader(t, true);
    TvxReleaseHandle r;
    uint8_t* image = header->AllocateBlock(t, 1, r);
    std::memcpy(image, "VXDH", 4);
    block = static_cast<uint32_t>(image[4] | image[5] << 8 | image[6] << 16 | image[7] << 24);
    r.Release();
    header.reset();
    if (context->Commit()) std::abort();
  }
  ~TServerBench() {
    access.reset();
    table->Free();
    engine.Close();
  }
  // The first of the bytes the last changing commit wrote.
  uint8_t Last() {
    if (context->StartTransaction(false, false)) std::abort();
    TvxServerTransaction* t = context->GetTransaction();
    t->tsUseFolder(database->GetFolder());
    TvxReleaseHandle r;
    const uint8_t b = access->baGetBlock(t, block, r, false, 1)[16];
    r.Release();
    context->Rollback();
    return b;
  }
  // One commit through the context; `change` writes one block.
  void Commit(bool failSafe, bool change, uint8_t value) {
    if (context->StartTransaction(failSafe, false)) std::abort();
    TvxServerTransaction* t = context->GetTransaction();
    t->tsUseFolder(database->GetFolder());  // what a table cursor's link does
    if (change) {
      TvxReleaseHandle r;
      uint8_t* image = access->baGetBlock(t, block, r, true, 1);
      std::memset(image + 16, value, 256);
      r.Release();
    }
    if (context->Commit()) std::abort();
  }
};

}  // namespace

// A side's figures of one round: seconds per commit and syncs per commit.
struct TRound {
  double Seconds = 0;
  vxbench::TSyncs Syncs;
};

int main(int argc, char** argv) {
  const int commits = std::getenv("VX_BENCH_COMMITS") ? std::max(1, std::atoi(std::getenv("VX_BENCH_COMMITS"))) : 100;
  vxbench::CountEngineSyncs();
#ifdef VX_HAVE_SQLITE
  vxbench::CountPeerSyncs();
#endif
  vxServerStartup();
  std::string base = argc > 1 ? std::string(argv[1]) : vxos::GetTempPath();
  if (base.back() != '/') base += '/';
  struct statfs sf{};
  statfs(base.c_str(), &sf);
  vxbench::PrintHeader(
      "bench_server_commit",
      {"the server's transaction path, its own API (not SQL): a fail-safe transaction changing 256 bytes of one "
       "4 KB block of a table file, committed",
#ifdef VX_HAVE_SQLITE
       "SQLite's closest: a prepared UPDATE reused changing a 256-byte BLOB of one row (one page), autocommit; for "
       "reference WAL mode and a single-row INSERT; the floor: raw pwrite 4 KB + fdatasync",
#else
       "raw pwrite 4 KB + fdatasync (built without SQLite)",
#endif
       vxbench::CacheText(),
       "each commit on disk when it returns: journalled fail-safe commit / rollback journal, synchronous=FULL (WAL, "
       "synchronous=FULL, for reference) / fdatasync",
       vxbench::RoundsText(true) + "; a batch of " + std::to_string(commits) + " commits a side a round"});
  std::printf("  folder %s, file system magic 0x%lx\n", base.c_str(), static_cast<unsigned long>(sf.f_type));

  const std::string serverDir = MakeFolder(base, "vxbench_server");
  const std::string peerDir = MakeFolder(base, "vxbench_server_peer");
  int wrong = 0;
  {
    TServerBench server(serverDir);
    TRawSync raw(peerDir);
    uint8_t v = 0;
    // A batch of commits of one side: seconds and syncs per commit.
    const auto batch = [&](const std::function<void(uint8_t)>& step, const std::function<vxbench::TSyncs()>& syncs) {
      return [&, step, syncs] {
        const vxbench::TSyncs before = syncs();
        TRound r;
        r.Seconds = vxbench::WallSeconds([&] {
                      for (int i = 0; i < commits; ++i) step(++v);
                    }) /
                    commits;
        r.Syncs = syncs() - before;
        return r;
      };
    };
    const auto engineSyncs = [] { return vxbench::EngineSyncs(); };
    const auto rawSyncs = [] { return vxbench::TSyncs{}; };
    std::vector<std::function<TRound()>> sides = {
        batch([&](uint8_t x) { server.Commit(true, true, x); }, engineSyncs),
        batch([&](uint8_t x) { raw.Step(x); }, rawSyncs)};
    std::vector<std::function<uint8_t()>> last = {[&] { return server.Last(); }, [&] { return raw.Last(); }};
#ifdef VX_HAVE_SQLITE
    TSqlite update(peerDir + "update.sqlite", vxbench::TPeerMode::Rollback, false);
    TSqlite wal(peerDir + "wal.sqlite", vxbench::TPeerMode::Wal, false);
    TSqlite insert(peerDir + "insert.sqlite", vxbench::TPeerMode::Rollback, true);
    const auto peerSyncs = [] { return vxbench::PeerSyncs(); };
    sides.push_back(batch([&](uint8_t x) { update.Step(x); }, peerSyncs));
    sides.push_back(batch([&](uint8_t x) { wal.Step(x); }, peerSyncs));
    sides.push_back(batch([&](uint8_t x) { insert.Step(x); }, peerSyncs));
    last.push_back([&] { return update.Last(); });
    last.push_back([&] { return wal.Last(); });
    last.push_back([&] { return insert.Last(); });
#endif
    // Warm every side up, then the rounds; after each side's batch, what it
    // wrote last must read back.
    std::vector<uint8_t> wrote(sides.size());
    std::vector<std::function<TRound()>> checked;
    for (size_t k = 0; k < sides.size(); ++k) {
      for (int i = 0; i < 5; ++i) sides[k]();
      checked.push_back([&, k] {
        const TRound r = sides[k]();
        if (last[k]() != v) ++wrong;
        return r;
      });
    }
    const std::vector<std::vector<TRound>> t = vxbench::TakeTurnsOf<TRound>(checked);
    // The engine alone: an empty fail-safe commit, a plain commit.
    const TRound empty = batch([&](uint8_t) { server.Commit(true, false, 0); }, engineSyncs)();
    const TRound plain = batch([&](uint8_t x) { server.Commit(false, true, x); }, engineSyncs)();

    using vxbench::Field;
    const auto secs = [&](size_t k) { return Field(t[k], &TRound::Seconds); };
    vxbench::PrintRowHeads("commit (ms each)", "engine", "peer");
#ifdef VX_HAVE_SQLITE
    vxbench::PrintRow("one page changed / SQLite UPDATE, rollback journal", secs(0), secs(2), 1e3, "ms");
    vxbench::PrintRow("  for reference: / SQLite UPDATE, WAL", secs(0), secs(3), 1e3, "ms");
    vxbench::PrintRow("  for reference: / SQLite INSERT, rollback journal", secs(0), secs(4), 1e3, "ms");
#endif
    vxbench::PrintRow("one page changed / raw pwrite 4 KB + fdatasync", secs(0), secs(1), 1e3, "ms");
    vxbench::PrintRow("the engine alone: an empty fail-safe commit", {empty.Seconds}, {}, 1e3, "ms");
    vxbench::PrintRow("the engine alone: plain commit (not durable)", {plain.Seconds}, {}, 1e3, "ms");
    std::printf("  syncs per commit: engine %s (empty commit %s)", vxbench::SyncsText(t[0].back().Syncs, commits).c_str(),
                vxbench::SyncsText(empty.Syncs, commits).c_str());
#ifdef VX_HAVE_SQLITE
    std::printf("; SQLite UPDATE %s; WAL %s; INSERT %s", vxbench::SyncsText(t[2].back().Syncs, commits).c_str(),
                vxbench::SyncsText(t[3].back().Syncs, commits).c_str(),
                vxbench::SyncsText(t[4].back().Syncs, commits).c_str());
#endif
    std::printf("; raw 1.0\n");
  }
  vxbench::Expect("every side reads back the value it wrote last", wrong == 0);
  std::filesystem::remove_all(serverDir);
  std::filesystem::remove_all(peerDir);
  return vxbench::Finish();
}
