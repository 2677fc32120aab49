// The OLTP mix of vxOltpWorkload.h through SQL, the engine beside SQLite
// (linked as a library), with the same durability: every transaction is
// on disk when its commit returns. What it compares:
//   - the same SQL text on both sides, every statement prepared once and
//     run with new parameters (engine: SetParams and Execute; SQLite: bind,
//     step, reset); START TRANSACTION ... COMMIT around each transaction
//     (SQLite: BEGIN, or BEGIN IMMEDIATE with several threads, ... COMMIT);
//   - the engine with its default options (journalled SQL commits) against
//     SQLite with its rollback journal (journal_mode=DELETE) and
//     synchronous=FULL; SQLite in WAL mode with synchronous=FULL is printed
//     beside as a reference;
//   - equal page caches: the engine's MaxRAM and SQLite's cache_size both
//     VX_OLTP_CACHE_MB (default 64);
//   - wall time, in rounds that take turns (the first side of a round
//     changes from round to round), one thread, then 8 sessions (SQLite: 8
//     connections) on 8 threads;
//   - the syncs per commit, counted in the process: the engine's through
//     its file seam (vxos::FileSystem(): data syncs and folder syncs),
//     SQLite's through a shim VFS that counts xSync and hands every call to
//     the default VFS; beside them the fsync/fdatasync calls the process
//     made into the kernel during each side's rounds (wrappers of the two
//     calls in this program), which also see the folder syncs SQLite's VFS
//     makes inside its own calls;
//   - the answers: after the rounds both sides must hold the same sums of
//     balances, the same history rows and deltas, and (one thread) have
//     read the same balances; a difference is printed.
// Asserts nothing. Works in a fresh folder under $TMPDIR (or /tmp).
// VX_OLTP_TXNS: transactions per round and side (default 300; with 8
// threads each thread runs an eighth); VX_BENCH_REPEAT: rounds (default 5);
// VX_OLTP_THREADS: the threads of the concurrent part (default 8, 0: none);
// VX_OLTP_WAL=0 leaves the WAL reference out, VX_OLTP_PEER=0 SQLite (for a
// profile of the engine alone).
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxBenchServer.h"
#include "vxBenchSupport.h"
#include "vxOltpWorkload.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxosDiskSpace.h"
#include "vxosFile.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

// ---- the kernel's sync calls, counted ---------------------------------------------------
// Every fsync and fdatasync of the process (the engine's, and SQLite's
// inside its library) passes here on its way to the C library.
namespace {
std::atomic<int64_t> kernelSyncs{0};
template <typename Fn>
Fn RealCall(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = RealCall<int (*)(int)>("fdatasync");
  kernelSyncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}
extern "C" int fsync(int fd) {
  static const auto real = RealCall<int (*)(int)>("fsync");
  kernelSyncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

using vxoltp::TStatement;
using vxoltp::TTransaction;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}
const int CacheMb = EnvInt("VX_OLTP_CACHE_MB", 64);
const int TxnsPerRound = std::max(8, EnvInt("VX_OLTP_TXNS", 300));
const int Threads = EnvInt("VX_OLTP_THREADS", 8);
const bool WithPeer = EnvInt("VX_OLTP_PEER", 1) != 0;
const bool WithWal = WithPeer && EnvInt("VX_OLTP_WAL", 1) != 0;

// ---- the engine's file seam, counted ------------------------------------------------------
// Data syncs, folder syncs and writes to write-through files
// (vxbench::CountEngineSyncs).
int64_t EngineSyncCount() { return vxbench::EngineSyncs().Total(); }

// What one side did in its rounds.
struct TTally {
  std::vector<double> Seconds;  // per round
  int64_t Commits = 0, Syncs = 0, KernelSyncs = 0, Retries = 0, Failures = 0;
  int64_t SelectSum = 0;  // of the balances read (one thread)
  double Rate() const {
    double s = 0;
    for (double x : Seconds) s += x;
    return s > 0 ? static_cast<double>(Commits) / s : 0;
  }
};

// ---- the engine -------------------------------------------------------------------------
TvxSqlParamList IntParams(std::initializer_list<int32_t> values) {
  TvxSqlParamList params(values.size());
  size_t i = 0;
  for (int32_t v : values) {
    params[i].ParamType = 1;
    params[i].DataType = vxtInt32;
    params[i].Value.resize(4);
    std::memcpy(params[i].Value.data(), &v, 4);
    ++i;
  }
  return params;
}

// One session of the engine: its database and its statements, each
// prepared once.
class TEngineSession {
 public:
  bool Open(TvxServerEngine* engine, const std::string& folder) {
    if (engine->SessionOpen(session_, "oltp", "", "bench", 20000) != 0) return false;
    if (static_cast<TvxServerSession*>(session_)->DatabaseOpen(database_, "Path", folder, nullptr,
                                                              TvxServerOpenMode::ReadWrite,
                                                              TvxServerShareMode::Shared, 20000) != 0)
      return false;
    for (int s = 0; s < vxoltp::StatementCount; ++s)
      if (!Prepare(statements_[s], vxoltp::StatementText(static_cast<TStatement>(s)))) return false;
    return Prepare(begin_, "START TRANSACTION") && Prepare(commit_, "COMMIT") && Prepare(rollback_, "ROLLBACK");
  }
  ~TEngineSession() {
    for (TvxAbstractStatement* s : statements_)
      if (s) s->Free();
    for (TvxAbstractStatement* s : {begin_, commit_, rollback_})
      if (s) s->Free();
    if (database_) database_->Free();
    if (session_) session_->Free();
  }
  // One transaction; false when a statement failed (rolled back then).
  bool Run(const TTransaction& t, int64_t& read) {
    const bool ok = Exec(begin_, {}) == 0 && Exec(statements_[vxoltp::UpdateAccount], {t.Delta, t.Aid}) == 0 &&
                    Exec(statements_[vxoltp::SelectAccount], {t.Aid}, &read) == 0 &&
                    Exec(statements_[vxoltp::UpdateTeller], {t.Delta, t.Tid}) == 0 &&
                    Exec(statements_[vxoltp::UpdateBranch], {t.Delta, t.Bid}) == 0 &&
                    Exec(statements_[vxoltp::InsertHistory], {t.Hid, t.Tid, t.Bid, t.Aid, t.Delta}) == 0 &&
                    Exec(commit_, {}) == 0;
    if (!ok) Exec(rollback_, {});  // answers an error when the failure ended the transaction already
    return ok;
  }
  TvxServerDatabase* Database() const { return static_cast<TvxServerDatabase*>(database_); }

 private:
  bool Prepare(TvxAbstractStatement*& st, const std::string& text) {
    TvxMemoryStream prep;
    return database_->StatementAlloc(st, 20000) == 0 &&
           st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(text), &prep) == 0;
  }
  int32_t Exec(TvxAbstractStatement* st, std::initializer_list<int32_t> values, int64_t* first = nullptr) {
    if (values.size() > 0) {
      const TvxSqlParamList params = IntParams(values);
      if (st->SetParams(params.data(), static_cast<int32_t>(params.size())) != 0) return -1;
    }
    TvxMemoryStream reply;
    TvxAbstractCursor* cursor = nullptr;
    const int32_t r = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (r == 0 && first && cursor) {
      record_.resize(static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
      cursor->SetToBegin();
      if (cursor->RecordGetNext(0, record_.data()) == 0) {
        TvxVariant v;
        cursor->GetFieldAsVariant(record_.data(), 0, v);
        *first = v.IsNull() ? 0 : v.AsInt64();
      }
    }
    if (cursor) cursor->Free();
    return r;
  }

  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
  TvxAbstractStatement* statements_[vxoltp::StatementCount] = {};
  TvxAbstractStatement *begin_ = nullptr, *commit_ = nullptr, *rollback_ = nullptr;
  std::vector<uint8_t> record_;
};

// The engine's side: its folder, the SQL engine and one session per thread.
class TEngineSide {
 public:
  bool Open(int sessions) {
    vxbench::CountEngineSyncs();
    if (!vxbench::OpenServer(server_, "vxbench_oltp", CacheMb, &sql_)) return false;
    server_.Engine->SetMaxRAM(CacheMb);
    auto* database = static_cast<TvxServerDatabase*>(server_.Database);
    std::vector<std::string> script = vxoltp::SchemaStatements();
    for (std::string& s : vxoltp::LoadStatements()) script.push_back(std::move(s));
    if (!vxbench::RunScript(database, script)) return false;
    for (int i = 0; i < sessions; ++i) {
      sessions_.push_back(std::make_unique<TEngineSession>());
      if (!sessions_.back()->Open(server_.Engine.get(), server_.Folder)) return false;
    }
    return true;
  }
  void Close() {
    sessions_.clear();
    vxbench::CloseServer(server_);
    vxos::SetFileSystem(nullptr);
  }
  TEngineSession& Session(int i) { return *sessions_[static_cast<size_t>(i)]; }
  std::string Answer(const std::string& query) {
    return vxbench::RunSql(static_cast<TvxServerDatabase*>(server_.Database), query);
  }

 private:
  TvxSqlEngine sql_;
  vxbench::TServer server_;
  std::vector<std::unique_ptr<TEngineSession>> sessions_;
};

#ifdef VX_HAVE_SQLITE
// ---- SQLite's syncs, counted: a shim VFS over the default one -------------------------------
std::atomic<int64_t> liteSyncs{0};
sqlite3_vfs* liteDefault = nullptr;
struct TShimFile {
  sqlite3_file Base;
  sqlite3_file* Real;  // follows this record in the same allocation
};
sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<TShimFile*>(f)->Real; }
int ShimClose(sqlite3_file* f) { return RealOf(f)->pMethods->xClose(RealOf(f)); }
int ShimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return RealOf(f)->pMethods->xRead(RealOf(f), b, n, o); }
int ShimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return RealOf(f)->pMethods->xWrite(RealOf(f), b, n, o);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 s) { return RealOf(f)->pMethods->xTruncate(RealOf(f), s); }
int ShimSync(sqlite3_file* f, int flags) {
  liteSyncs.fetch_add(1, std::memory_order_relaxed);
  return RealOf(f)->pMethods->xSync(RealOf(f), flags);
}
int ShimFileSize(sqlite3_file* f, sqlite3_int64* s) { return RealOf(f)->pMethods->xFileSize(RealOf(f), s); }
int ShimLock(sqlite3_file* f, int l) { return RealOf(f)->pMethods->xLock(RealOf(f), l); }
int ShimUnlock(sqlite3_file* f, int l) { return RealOf(f)->pMethods->xUnlock(RealOf(f), l); }
int ShimCheckReservedLock(sqlite3_file* f, int* r) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), r); }
int ShimFileControl(sqlite3_file* f, int op, void* a) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, a); }
int ShimSectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int ShimDeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int ShimShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), i, s, e, p);
}
int ShimShmLock(sqlite3_file* f, int o, int n, int fl) { return RealOf(f)->pMethods->xShmLock(RealOf(f), o, n, fl); }
void ShimShmBarrier(sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); }
int ShimShmUnmap(sqlite3_file* f, int d) { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), d); }
int ShimFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return RealOf(f)->pMethods->xFetch(RealOf(f), o, n, p); }
int ShimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return RealOf(f)->pMethods->xUnfetch(RealOf(f), o, p); }
const sqlite3_io_methods shimMethods = {3,
                                        ShimClose,
                                        ShimRead,
                                        ShimWrite,
                                        ShimTruncate,
                                        ShimSync,
                                        ShimFileSize,
                                        ShimLock,
                                        ShimUnlock,
                                        ShimCheckReservedLock,
                                        ShimFileControl,
                                        ShimSectorSize,
                                        ShimDeviceCharacteristics,
                                        ShimShmMap,
                                        ShimShmLock,
                                        ShimShmBarrier,
                                        ShimShmUnmap,
                                        ShimFetch,
                                        ShimUnfetch};
int ShimOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<TShimFile*>(f);
  shim->Real = reinterpret_cast<sqlite3_file*>(shim + 1);
  const int r = liteDefault->xOpen(liteDefault, name, shim->Real, flags, outFlags);
  // The shim's methods only when the real file has some (a failed open has none).
  shim->Base.pMethods = shim->Real->pMethods ? &shimMethods : nullptr;
  return r;
}
sqlite3_vfs shimVfs;
void RegisterShimVfs() {
  liteDefault = sqlite3_vfs_find(nullptr);
  shimVfs = *liteDefault;
  shimVfs.zName = "vxoltp_count";
  shimVfs.szOsFile = static_cast<int>(sizeof(TShimFile)) + liteDefault->szOsFile;
  shimVfs.xOpen = ShimOpen;
  sqlite3_vfs_register(&shimVfs, 0);
}

// One connection of SQLite with the mix's statements, prepared once.
class TLiteConnection {
 public:
  // Opens the file; prepares the mix's statements when `prepare`.
  bool Open(const std::string& file, bool wal, bool immediate, bool prepare = true) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "vxoltp_count") != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db_, 60000);
    const std::string pragmas = std::string("PRAGMA journal_mode=") + (wal ? "WAL" : "DELETE") +
                                "; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                                std::to_string(CacheMb * 1024) + ";";
    if (sqlite3_exec(db_, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    if (!prepare) return true;
    for (int s = 0; s < vxoltp::StatementCount; ++s)
      if (sqlite3_prepare_v2(db_, vxoltp::StatementText(static_cast<TStatement>(s)), -1, &statements_[s], nullptr) !=
          SQLITE_OK)
        return false;
    return sqlite3_prepare_v2(db_, immediate ? "BEGIN IMMEDIATE" : "BEGIN", -1, &begin_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "ROLLBACK", -1, &rollback_, nullptr) == SQLITE_OK;
  }
  ~TLiteConnection() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_finalize(rollback_);
    if (db_) sqlite3_close(db_);
  }
  bool Run(const TTransaction& t, int64_t& read) {
    const bool ok = Step(begin_, {}) && Step(statements_[vxoltp::UpdateAccount], {t.Delta, t.Aid}) &&
                    Step(statements_[vxoltp::SelectAccount], {t.Aid}, &read) &&
                    Step(statements_[vxoltp::UpdateTeller], {t.Delta, t.Tid}) &&
                    Step(statements_[vxoltp::UpdateBranch], {t.Delta, t.Bid}) &&
                    Step(statements_[vxoltp::InsertHistory], {t.Hid, t.Tid, t.Bid, t.Aid, t.Delta}) &&
                    Step(commit_, {});
    if (!ok && !sqlite3_get_autocommit(db_)) Step(rollback_, {});
    return ok;
  }
  bool Exec(const std::string& text) { return sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::string Answer(const std::string& query) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }

 private:
  bool Step(sqlite3_stmt* st, std::initializer_list<int32_t> values, int64_t* first = nullptr) {
    int i = 0;
    for (int32_t v : values) sqlite3_bind_int(st, ++i, v);
    int r = sqlite3_step(st);
    if (r == SQLITE_ROW && first) *first = sqlite3_column_int64(st, 0);
    while (r == SQLITE_ROW) r = sqlite3_step(st);
    sqlite3_reset(st);
    return r == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[vxoltp::StatementCount] = {};
  sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *rollback_ = nullptr;
};

// SQLite's side: its database file and one connection per thread.
class TLiteSide {
 public:
  bool Open(const std::string& folder, bool wal, int connections) {
    file_ = folder + (wal ? "wal.db" : "rollback.db");
    TLiteConnection loader;
    if (!loader.Open(file_, wal, false, false)) return false;
    bool ok = loader.Exec("BEGIN");
    for (const std::string& s : vxoltp::SchemaStatements()) ok = ok && loader.Exec(s);
    for (const std::string& s : vxoltp::LoadStatements()) ok = ok && loader.Exec(s);
    ok = ok && loader.Exec("COMMIT");
    if (!ok) return false;
    for (int i = 0; i < connections; ++i) {
      connections_.push_back(std::make_unique<TLiteConnection>());
      if (!connections_.back()->Open(file_, wal, connections > 1)) return false;
    }
    return true;
  }
  TLiteConnection& Connection(int i) { return *connections_[static_cast<size_t>(i)]; }
  void Close() { connections_.clear(); }

 private:
  std::string file_;
  std::vector<std::unique_ptr<TLiteConnection>> connections_;
};
#endif

// One side of the comparison as the rounds drive it: runs `count`
// transactions of stream `stream` on connection `i`.
struct TSide {
  const char* Name;
  std::function<bool(int, const TTransaction&, int64_t&)> Run;  // connection, transaction, balance read
  std::function<int64_t()> Syncs;                                 // counted so far
  std::vector<vxoltp::TGenerator> Streams;                        // one per thread
  TTally Tally;
  bool Profiled = false;  // recorded by a perf started with VX_BENCH_PERF_CTL
};

// One round of `side`: `threads` streams at once (1: on this thread),
// `perThread` transactions each, a failed one retried until it commits.
void RunRound(TSide& side, int threads, int perThread) {
  const int64_t syncs0 = side.Syncs(), kernel0 = kernelSyncs.load();
  std::atomic<int64_t> retries{0}, failures{0}, selected{0};
  auto stream = [&](int i) {
    int64_t sum = 0;
    for (int n = 0; n < perThread; ++n) {
      const TTransaction t = side.Streams[static_cast<size_t>(i)].Next();
      int64_t read = 0;
      int attempts = 0;
      while (!side.Run(i, t, read)) {
        retries.fetch_add(1);
        if (++attempts == 1000) {
          failures.fetch_add(1);
          break;
        }
      }
      sum += read;
    }
    selected.fetch_add(sum);
  };
  vxbench::PerfControl(side.Profiled);  // VX_BENCH_PERF_CTL: the engine's rounds only
  const auto start = std::chrono::steady_clock::now();
  if (threads == 1) {
    stream(0);
  } else {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(stream, i);
    for (std::thread& t : pool) t.join();
  }
  side.Tally.Seconds.push_back(vxbench::Seconds(start));
  if (side.Profiled) vxbench::PerfControl(false);
  side.Tally.Commits += static_cast<int64_t>(threads) * perThread;
  side.Tally.Syncs += side.Syncs() - syncs0;
  side.Tally.KernelSyncs += kernelSyncs.load() - kernel0;
  side.Tally.Retries += retries.load();
  side.Tally.Failures += failures.load();
  side.Tally.SelectSum += selected.load();
}

// Rounds of every side, taking turns: round r starts with side r mod n.
void RunRounds(std::vector<TSide*>& sides, int threads) {
  const int perThread = std::max(1, TxnsPerRound / threads);
  // A warm-up round each, not counted.
  for (TSide* s : sides) {
    TTally keep = s->Tally;
    RunRound(*s, threads, std::max(1, perThread / 10));
    s->Tally = keep;
  }
  for (int round = 0, n = vxbench::Repeats(); round < n; ++round)
    for (size_t k = 0; k < sides.size(); ++k) RunRound(*sides[(round + k) % sides.size()], threads, perThread);
}

void Print(const char* title, std::vector<TSide*>& sides) {
  std::printf("%s\n", title);
  std::printf("  %-34s %10s %8s %13s %13s %8s\n", "side", "commits/s", "ratio", "syncs/commit", "kernel/commit",
              "retries");
  const double peer = sides.size() > 1 ? sides[1]->Tally.Rate() : 0;
  for (TSide* s : sides) {
    const TTally& t = s->Tally;
    const double c = static_cast<double>(std::max<int64_t>(1, t.Commits));
    std::printf("  %-34s %10.1f %8.2f %13.2f %13.2f %8lld%s\n", s->Name, t.Rate(), peer > 0 ? t.Rate() / peer : 0.0,
                static_cast<double>(t.Syncs) / c, static_cast<double>(t.KernelSyncs) / c,
                static_cast<long long>(t.Retries), t.Failures ? "  (transactions given up!)" : "");
  }
  std::printf("  rounds (wall seconds, engine / SQLite rollback journal):");
  for (size_t r = 0; r < sides[0]->Tally.Seconds.size() && sides.size() > 1; ++r)
    std::printf(" %.2f/%.2f", sides[0]->Tally.Seconds[r], sides[1]->Tally.Seconds[r]);
  std::printf("\n");
}

// The check: every side's answers equal the first side's.
bool Check(const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>& sides,
           bool compareReads, std::vector<TSide*>& tallies) {
  bool equal = true;
  for (const std::string& q : vxoltp::CheckQueries()) {
    const std::string first = sides[0].second(q);
    std::printf("  %-40s %s=%s", q.c_str(), sides[0].first, first.c_str());
    for (size_t i = 1; i < sides.size(); ++i) {
      const std::string a = sides[i].second(q);
      std::printf("  %s=%s", sides[i].first, a.c_str());
      equal = equal && a == first;
    }
    std::printf("\n");
  }
  if (compareReads)
    for (TSide* s : tallies) equal = equal && s->Tally.SelectSum == tallies[0]->Tally.SelectSum;
  std::printf("  answers %s\n", equal ? "equal" : "DIFFER");
  return equal;
}

}  // namespace

int main() {
  vxSqlFrontStartup();
  const int sessions = std::max(1, Threads);
  std::printf("OLTP mix (vxOltpWorkload.h): %d branches, %d tellers, %d accounts; a transaction: 3 UPDATEs, "
              "1 SELECT, 1 INSERT, a durable commit.\n",
              vxoltp::Branches, vxoltp::Tellers, vxoltp::Accounts);
  std::printf("Prepared statements on both sides, caches %d MB each, wall time, %d rounds of %d transactions "
              "a side, sides taking turns.\n",
              CacheMb, vxbench::Repeats(), TxnsPerRound);

  TEngineSide engine;
  if (!engine.Open(sessions)) {
    std::printf("engine: failed to open or load\n");
    return 1;
  }
  std::vector<TSide*> sides;
  TSide engineSide{"engine (journalled SQL commits)",
                   [&engine](int i, const TTransaction& t, int64_t& read) { return engine.Session(i).Run(t, read); },
                   [] { return EngineSyncCount(); },
                   {},
                   {},
                   true};
  sides.push_back(&engineSide);
#ifdef VX_HAVE_SQLITE
  RegisterShimVfs();
  const std::string liteFolder = vxbench::RunFolder(vxos::GetTempPath(), "vxbench_oltp_sqlite");
  std::filesystem::remove_all(liteFolder);
  std::filesystem::create_directories(liteFolder);
  TLiteSide rollback, wal;
  if (WithPeer && (!rollback.Open(liteFolder, false, sessions) || (WithWal && !wal.Open(liteFolder, true, sessions)))) {
    std::printf("SQLite: failed to open or load\n");
    return 1;
  }
  TSide rollbackSide{"SQLite rollback journal, FULL",
                     [&rollback](int i, const TTransaction& t, int64_t& read) {
                       return rollback.Connection(i).Run(t, read);
                     },
                     [] { return liteSyncs.load(); },
                     {},
                     {}};
  TSide walSide{"SQLite WAL, FULL (reference)",
                [&wal](int i, const TTransaction& t, int64_t& read) { return wal.Connection(i).Run(t, read); },
                [] { return liteSyncs.load(); },
                {},
                {}};
  if (WithPeer) sides.push_back(&rollbackSide);
  if (WithWal) sides.push_back(&walSide);
#endif
  // One thread: stream 0 on every side.
  for (TSide* s : sides) s->Streams = {vxoltp::TGenerator(0)};
  RunRounds(sides, 1);
  Print("One thread:", sides);
  std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> answers = {
      {"engine", [&engine](const std::string& q) { return engine.Answer(q); }}};
#ifdef VX_HAVE_SQLITE
  if (WithPeer)
    answers.push_back({"rollback", [&rollback](const std::string& q) { return rollback.Connection(0).Answer(q); }});
  if (WithWal) answers.push_back({"wal", [&wal](const std::string& q) { return wal.Connection(0).Answer(q); }});
#endif
  bool equal = Check(answers, true, sides);

  if (Threads > 1) {
    for (TSide* s : sides) {
      s->Tally = TTally{};
      s->Streams.clear();
      for (int i = 0; i < Threads; ++i) s->Streams.emplace_back(1 + i);
    }
    RunRounds(sides, Threads);
    std::printf("\n");
    Print((std::to_string(Threads) + " sessions on " + std::to_string(Threads) + " threads:").c_str(), sides);
    equal = Check(answers, false, sides) && equal;
  }
  engine.Close();
#ifdef VX_HAVE_SQLITE
  rollback.Close();
  wal.Close();
  std::filesystem::remove_all(liteFolder);
#endif
  return equal ? 0 : 1;
}
