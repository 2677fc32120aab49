// Durable commits per second, side by side in one run:
//   - the server transaction path (a fail-safe transaction of a transaction
//     context: journalled, on disk when Commit returns), empty and with one
//     changed 4 KB block of a table; for reference also the plain path whose
//     blocks the flush thread writes later (not durable at return);
//   - SQLite single-row autocommit INSERTs with synchronous=FULL (rollback
//     journal, the library's default mode);
//   - raw pwrite of 4 KB + fdatasync.
// The three durable rates are measured in turns of short slices (the disk's
// speed drifts). Prints the rates and the ratios; asserts nothing. Works in a fresh folder
// under $TMPDIR (or /tmp), or under the folder given as the first argument.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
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

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 2.0;

// Runs `step` repeatedly for about kSeconds; answers operations per second.
double Rate(const std::function<void()>& step) {
  for (int i = 0; i < 20; ++i) step();  // warm up
  int64_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 10; ++i) step();
    n += 10;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSeconds);
  return static_cast<double>(n) / elapsed;
}

// The operating system's file system, counting the calls that force data
// to disk, so that the figures can be read as syncs per commit.
class TCountingFileSystem : public vxos::IFileSystem {
 public:
  int64_t DataSyncs = 0, FolderSyncs = 0;
  int32_t Open(const std::string& path, const vxos::TFileOpenRequest& r, vxos::TFileHandle& h) override {
    return os().Open(path, r, h);
  }
  int32_t Close(vxos::TFileHandle h) override { return os().Close(h); }
  int32_t ReadAt(vxos::TFileHandle h, void* b, std::size_t n, int64_t at, std::size_t& done) override {
    return os().ReadAt(h, b, n, at, done);
  }
  int32_t WriteAt(vxos::TFileHandle h, const void* b, std::size_t n, int64_t at, std::size_t& done) override {
    return os().WriteAt(h, b, n, at, done);
  }
  int32_t DataSync(vxos::TFileHandle h) override {
    ++DataSyncs;
    return os().DataSync(h);
  }
  int32_t SetSize(vxos::TFileHandle h, int64_t size) override { return os().SetSize(h, size); }
  int32_t GetSize(vxos::TFileHandle h, int64_t& size) override { return os().GetSize(h, size); }
  int32_t ZeroRange(vxos::TFileHandle h, int64_t at, int64_t n) override { return os().ZeroRange(h, at, n); }
  int32_t GetAttributes(const std::string& path, vxos::TFileAttributes& a) override {
    return os().GetAttributes(path, a);
  }
  int32_t Delete(const std::string& path) override { return os().Delete(path); }
  int32_t Rename(const std::string& from, const std::string& to) override { return os().Rename(from, to); }
  int32_t VolumeInformation(const std::string& path, vxos::TVolumeInfo& info) override {
    return os().VolumeInformation(path, info);
  }
  int32_t ListFolder(const std::string& folder, std::vector<std::string>& names) override {
    return os().ListFolder(folder, names);
  }
  int32_t SyncFolder(const std::string& folder) override {
    ++FolderSyncs;
    return os().SyncFolder(folder);
  }

 private:
  static vxos::IFileSystem& os() { return vxos::OsFileSystem(); }
};

std::string MakeFolder(const std::string& base, const char* name) {
  std::string dir = base + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir + "/";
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
  void Step() {
    page[0] = static_cast<uint8_t>(++i);
    if (pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % 16) * 4096) != 4096) std::abort();
    if (fdatasync(fd) != 0) std::abort();
  }
};

#ifdef VX_HAVE_SQLITE
// SQLite single-row autocommit INSERTs with synchronous=FULL, one step at a time.
struct TSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  std::vector<uint8_t> value = std::vector<uint8_t>(100, 0x33);
  explicit TSqlite(const std::string& dir) {
    if (sqlite3_open((dir + "bench.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, (std::string("PRAGMA cache_size=-") + std::to_string(vxbench::CacheMb() * 1024)).c_str(), nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &ins, nullptr);
  }
  ~TSqlite() {
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  void Step() {
    sqlite3_bind_blob(ins, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
};
#endif

// Rates measured in turns: the shared disk's speed drifts over seconds, so
// the figures compared are taken in short slices one after the other,
// kRounds times, and each rate is its steps over its own time.
struct TMeter {
  std::function<void()> Step;
  int64_t Steps = 0;
  double Seconds = 0;
  double Rate() const { return Seconds > 0 ? static_cast<double>(Steps) / Seconds : 0; }
};
constexpr int kRounds = 8;
void Interleave(std::vector<TMeter*> meters) {
  for (TMeter* m : meters)
    for (int i = 0; i < 5; ++i) m->Step();  // warm up
  for (int round = 0; round < kRounds; ++round) {
    for (TMeter* m : meters) {
      const auto start = Clock::now();
      double elapsed = 0;
      do {
        m->Step();
        ++m->Steps;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      } while (elapsed < kSeconds / kRounds);
      m->Seconds += elapsed;
    }
  }
}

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

int main(int argc, char** argv) {
  vxServerStartup();
  std::string base = argc > 1 ? std::string(argv[1]) : vxos::GetTempPath();
  if (base.back() != '/') base += '/';
  struct statfs sf{};
  statfs(base.c_str(), &sf);
  std::printf("Durable commits per second (folder %s, file system magic 0x%lx, %.0f s per figure; the durable\n"
              "rates in %d turns each)\n",
              base.c_str(), static_cast<unsigned long>(sf.f_type), kSeconds, kRounds);

  const std::string serverDir = MakeFolder(base, "vxbench_server");
  double emptyRate = 0, oneRate = 0, lazyRate = 0, raw = 0, sqlite = 0;
  double emptySyncs = 0, oneSyncs = 0, oneFolderSyncs = 0;
  TCountingFileSystem counting;  // only the server's files go through it
  vxos::SetFileSystem(&counting);
  {
    TServerBench s(serverDir);
    TRawSync rawSync(MakeFolder(base, "vxbench_raw"));
    uint8_t v = 0;
    emptyRate = Rate([&] { s.Commit(true, false, 0); });
    lazyRate = Rate([&] { s.Commit(false, true, ++v); });
    // The three durable rates in turns (server, SQLite, raw).
    TMeter one{[&] { s.Commit(true, true, ++v); }};
    TMeter rawMeter{[&] { rawSync.Step(); }};
#ifdef VX_HAVE_SQLITE
    TSqlite lite(MakeFolder(base, "vxbench_sqlite"));
    TMeter liteMeter{[&] { lite.Step(); }};
    Interleave({&one, &liteMeter, &rawMeter});
    sqlite = liteMeter.Rate();
#else
    Interleave({&one, &rawMeter});
#endif
    oneRate = one.Rate();
    raw = rawMeter.Rate();
    // Syncs per commit, counted over a few more commits of each kind.
    constexpr int kCounted = 20;
    int64_t d = counting.DataSyncs, f = counting.FolderSyncs;
    for (int i = 0; i < kCounted; ++i) s.Commit(true, false, 0);
    emptySyncs = static_cast<double>(counting.DataSyncs - d + counting.FolderSyncs - f) / kCounted;
    d = counting.DataSyncs, f = counting.FolderSyncs;
    for (int i = 0; i < kCounted; ++i) s.Commit(true, true, ++v);
    oneSyncs = static_cast<double>(counting.DataSyncs - d) / kCounted;
    oneFolderSyncs = static_cast<double>(counting.FolderSyncs - f) / kCounted;
  }
  vxos::SetFileSystem(nullptr);

  std::printf("  server, empty fail-safe commit          %12.0f /s\n", emptyRate);
  std::printf("  server, one-block fail-safe commit      %12.0f /s  (journalled, on disk at return)\n", oneRate);
  std::printf("  server, one-block plain commit          %12.0f /s  (flush thread writes later; not durable)\n",
              lazyRate);
  std::printf("  syncs per empty fail-safe commit        %12.1f\n", emptySyncs);
  std::printf("  syncs per one-block fail-safe commit    %12.1f   (%.1f file, %.1f folder; write-through writes not counted)\n",
              oneSyncs + oneFolderSyncs, oneSyncs, oneFolderSyncs);
  std::printf("  SQLite autocommit INSERT, sync FULL     %12.0f /s\n", sqlite);
  std::printf("  raw pwrite 4 KB + fdatasync             %12.0f /s\n", raw);
  if (sqlite > 0)
    std::printf("  ratio server one-block / SQLite         %12.2f   (goal >= 2)\n", oneRate / sqlite);
  if (raw > 0) std::printf("  ratio server one-block / raw fdatasync  %12.2f   (goal >= 0.5)\n", oneRate / raw);
  std::filesystem::remove_all(serverDir);
  std::filesystem::remove_all(base + "vxbench_raw");
  std::filesystem::remove_all(base + "vxbench_sqlite");
  return 0;
}
