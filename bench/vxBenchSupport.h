// What the benchmarks share: the clocks; rounds of the engine and its peer
// taken in turns, with their medians, spreads and ratios; the header that
// says what a bench compares and on which machine; the checks that both
// sides answered alike (a bench exits 1 when they did not); the counting of
// the syncs each side makes (the engine through its file seam, SQLite
// through a shim of its default VFS); one cache size for both sides; and a
// plain storage transaction.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sched.h>
#include <unistd.h>

#ifdef VX_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "vxosFile.h"
#include "vxsrBufferManager.h"
#include "vxsrTransactions.h"

namespace vxbench {

// A folder of this run's own under the temporary folder, "<name>_<pid>/":
// two benches run at once never share (or delete) each other's files.
inline std::string RunFolder(const std::string& temp, const char* name) {
  return temp + name + "_" + std::to_string(static_cast<long>(getpid())) + "/";
}

// Seconds since `start`.
inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's processor time in seconds.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time of every thread of the process, in seconds.
inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whether VX_BENCH_CPU=1 asks for processor time instead of wall time.
inline bool CpuTimeAsked() {
  static const bool cpu = std::getenv("VX_BENCH_CPU") && std::atoi(std::getenv("VX_BENCH_CPU")) != 0;
  return cpu;
}

// Seconds that `work` takes: wall time, or with VX_BENCH_CPU=1 the calling
// thread's processor time (steadier on a loaded machine; leaves out waits).
inline double Seconds(const std::function<void()>& work) {
  if (CpuTimeAsked()) {
    const double start = ThreadCpuSeconds();
    work();
    return ThreadCpuSeconds() - start;
  }
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(start);
}

// As Seconds, for work that other threads do (a server task): with
// VX_BENCH_CPU=1 the processor time of the whole process.
inline double TaskSeconds(const std::function<void()>& work) {
  if (CpuTimeAsked()) {
    const double start = ProcessCpuSeconds();
    work();
    return ProcessCpuSeconds() - start;
  }
  return Seconds(work);
}

// A clock for benches that time phases by reading it twice: wall seconds,
// or with VX_BENCH_CPU=1 the processor time of the whole process (system
// time included: page faults and file calls count).
inline double ClockSeconds() {
  if (CpuTimeAsked()) return ProcessCpuSeconds();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs of each measured shape: VX_BENCH_REPEAT (default 5).
inline int Repeats() {
  const char* v = std::getenv("VX_BENCH_REPEAT");
  const int n = v ? std::atoi(v) : 5;
  return n < 1 ? 1 : n;
}

// The median of some timings (at least one).
inline double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const size_t m = times.size() / 2;
  return times.size() % 2 ? times[m] : (times[m - 1] + times[m]) / 2;
}

// The median of `Repeats()` timings of `work` (a fresh run each time).
inline double MedianSeconds(const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0, n = Repeats(); i < n; ++i) times.push_back(Seconds(work));
  return Median(std::move(times));
}

// Tells a perf started with a control fifo (VX_BENCH_PERF_CTL; perf record
// -D -1 --control fifo:<path>) to record or not: benches switch it on
// around the engine's runs only.
inline void PerfControl(bool enable) {
  static const char* fifo = std::getenv("VX_BENCH_PERF_CTL");
  if (!fifo) return;
  if (FILE* f = std::fopen(fifo, "w")) {
    std::fputs(enable ? "enable\n" : "disable\n", f);
    std::fclose(f);
  }
}

// The engine and its peer timed against each other on the same work. A
// single run of a short query lasts a millisecond or two, which the noise of
// a loaded machine swamps; so each timing covers `Runs` runs back to back
// (enough for about a tenth of a second of the slower side, or
// VX_BENCH_RUNS), and the rounds take turns - the peer first in every other
// round - so both sides meet the same spells of load. Each round gives a
// ratio of its own: the median of those ratios is the figure, their minimum
// and maximum its spread. Times are per run.
struct TPairedTimes {
  int Runs = 1;
  std::vector<double> Engine, Peer;  // seconds per run, one per round (Peer empty without a peer)
  double EngineMedian() const { return Median(Engine); }
  double PeerMedian() const { return Peer.empty() ? 0.0 : Median(Peer); }
  std::vector<double> Ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < Engine.size() && i < Peer.size(); ++i) r.push_back(Engine[i] / Peer[i]);
    return r;
  }
  // (0 without a peer.)
  double RatioMedian() const {
    const std::vector<double> r = Ratios();
    return r.empty() ? 0.0 : Median(r);
  }
  double RatioMin() const {
    const std::vector<double> r = Ratios();
    return r.empty() ? 0.0 : *std::min_element(r.begin(), r.end());
  }
  double RatioMax() const {
    const std::vector<double> r = Ratios();
    return r.empty() ? 0.0 : *std::max_element(r.begin(), r.end());
  }
};

// `Repeats()` rounds of `engine` against `peer` (may be empty: the engine
// alone), as TPairedTimes describes. Before them each side runs once to warm
// the caches, then (without VX_BENCH_RUNS) for a fiftieth of a second to
// choose the runs per timing.
inline TPairedTimes PairedRounds(const std::function<void()>& engine, const std::function<void()>& peer) {
  TPairedTimes t;
  engine();
  if (peer) peer();
  if (const char* fixed = std::getenv("VX_BENCH_RUNS")) {
    t.Runs = std::max(1, std::atoi(fixed));
  } else {
    const auto perRun = [](const std::function<void()>& work) {
      int runs = 0;
      const double s = Seconds([&] {
        const auto start = std::chrono::steady_clock::now();
        do {
          work();
          ++runs;
        } while (Seconds(start) < 0.02);
      });
      return s / runs;
    };
    const double once = std::max(perRun(engine), peer ? perRun(peer) : 0.0);
    t.Runs = std::max(1, static_cast<int>(0.1 / std::max(once, 1e-6) + 0.5));
  }
  const auto timed = [&](const std::function<void()>& work, std::vector<double>& into) {
    into.push_back(Seconds([&] {
                     for (int i = 0; i < t.Runs; ++i) work();
                   }) /
                   t.Runs);
  };
  for (int round = 0, n = Repeats(); round < n; ++round) {
    if (peer && round % 2) timed(peer, t.Peer);
    timed(engine, t.Engine);
    if (peer && !(round % 2)) timed(peer, t.Peer);
  }
  return t;
}

// Wall seconds of `work`, whatever VX_BENCH_CPU asks: durable work waits
// for the disk, and processor time would leave those waits out.
inline double WallSeconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(start);
}

// What Seconds measures, for the header ("wall time" or processor time).
inline const char* TimeKind() {
  return CpuTimeAsked() ? "processor time of the thread (VX_BENCH_CPU=1)" : "wall time";
}

// ---- the machine --------------------------------------------------------------------------

// "8 processors, run on 6-7, load average 21.3 22.0 24.1": how many
// processors the machine has, which of them this process may run on (a
// bench started under taskset) and how busy the machine was.
inline std::string MachineText() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string on;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &set)) continue;
      int last = c;
      while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
      on += (on.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
      c = last;
    }
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 3) load[0] = load[1] = load[2] = -1;
  char text[160];
  std::snprintf(text, sizeof text, "%ld processors, run on %s, load average %.1f %.1f %.1f",
                sysconf(_SC_NPROCESSORS_ONLN), on.empty() ? "?" : on.c_str(), load[0], load[1], load[2]);
  return text;
}

// ---- what a bench compares ----------------------------------------------------------------

// The header every bench prints first: what the engine side runs, what the
// peer side runs, the caches of both, how both make their writes durable,
// and how the time is taken.
struct THeader {
  std::string Engine;      // e.g. "SQL text through a statement prepared once"
  std::string Peer;        // e.g. "SQLite, the same SQL text, a prepared statement reused"; "none"
  std::string Cache;       // e.g. CacheText()
  std::string Durability;  // e.g. "reads only" or "journal, on disk at commit / rollback journal, synchronous=FULL"
  std::string Time;        // e.g. "wall time, median of 5 rounds, sides in turns"
};

inline void PrintHeader(const char* bench, const THeader& h) {
  std::printf("%s\n  engine: %s\n  peer:   %s\n  cache: %s\n  durability: %s\n  time: %s\n  machine: %s\n", bench,
              h.Engine.c_str(), h.Peer.c_str(), h.Cache.c_str(), h.Durability.c_str(), h.Time.c_str(),
              MachineText().c_str());
  std::fflush(stdout);
}

// "wall time, median of 5 rounds, the sides in turns" (the usual time field).
inline std::string RoundsText(bool wall = false) {
  return std::string(wall ? "wall time" : TimeKind()) + ", median of " + std::to_string(Repeats()) +
         " rounds, the sides in turns; ratio = engine / peer (below 1 the engine is faster), the ratios of the "
         "rounds (lowest-highest) beside it";
}

// ---- answers checked equal ----------------------------------------------------------------

// Differences found so far between the sides' answers.
inline int& Differences() {
  static int n = 0;
  return n;
}

// Whether the engine's answer and the peer's are the same; prints both and
// counts a difference when they are not.
inline bool Same(const std::string& what, const std::string& engine, const std::string& peer) {
  if (engine == peer) return true;
  ++Differences();
  std::printf("ANSWERS DIFFER: %s: engine %s, peer %s\n", what.c_str(), engine.c_str(), peer.c_str());
  return false;
}
inline bool Same(const std::string& what, long long engine, long long peer) {
  return Same(what, std::to_string(engine), std::to_string(peer));
}

// A check of one side's answer against what it must be (where the sides
// answer in different forms); counts a difference when it fails.
inline bool Expect(const std::string& what, bool ok) {
  if (ok) return true;
  ++Differences();
  std::printf("CHECK FAILED: %s\n", what.c_str());
  return false;
}

// The bench's exit code: 0 when every answer agreed, else 1 (said so).
inline int Finish() {
  if (Differences() == 0) {
    std::printf("answers: both sides alike\n");
    return 0;
  }
  std::printf("answers: %d difference(s); the figures above do not compare like with like\n", Differences());
  return 1;
}

// ---- rounds in turns ----------------------------------------------------------------------

// One side of a round run in a folder of its own under `folder` (numbered
// by `run`), removed after it: each round of each side starts from nothing.
template <class T>
std::function<T()> InFreshFolder(const std::string& folder, int& run,
                                 const std::function<T(const std::string&)>& side) {
  return [&folder, &run, side] {
    const std::string f = folder + "/" + std::to_string(++run);
    std::filesystem::create_directories(f);
    const T t = side(f);
    std::filesystem::remove_all(f);
    return t;
  };
}

// Runs `rounds` rounds of the sides, each side once a round; the side that
// starts a round moves on by one from round to round, so that every side
// meets the machine's changes of load alike. Each side answers the seconds
// of its run (it times itself, leaving its set-up out). Answers the times
// of each side, one a round.
inline std::vector<std::vector<double>> TakeTurns(const std::vector<std::function<double()>>& sides,
                                                  int rounds = Repeats()) {
  std::vector<std::vector<double>> times(sides.size());
  for (int round = 0; round < rounds; ++round)
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t side = (k + static_cast<size_t>(round)) % sides.size();
      times[side].push_back(sides[side]());
    }
  return times;
}

// TakeTurns for sides that answer more than one figure (a struct of
// times and answers a round): the same turns, the results kept whole.
template <class T>
std::vector<std::vector<T>> TakeTurnsOf(const std::vector<std::function<T()>>& sides, int rounds = Repeats()) {
  std::vector<std::vector<T>> results(sides.size());
  for (int round = 0; round < rounds; ++round)
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t side = (k + static_cast<size_t>(round)) % sides.size();
      results[side].push_back(sides[side]());
    }
  return results;
}

// One field of every round's result, e.g. Field(rounds, &TTimes::Commit).
template <class T>
std::vector<double> Field(const std::vector<T>& rounds, double T::*field) {
  std::vector<double> v;
  for (const T& r : rounds) v.push_back(r.*field);
  return v;
}

struct TSpread {
  double Median = 0, Min = 0, Max = 0;
};
inline TSpread SpreadOf(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// The ratio a / b of each round (as many as both have).
inline std::vector<double> RoundRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return r;
}

// One row: the engine's and the peer's median time (times `scale`, in
// `unit`) and the median of the rounds' ratios with their spread. An empty
// side prints "-".
inline void PrintRow(const std::string& what, const std::vector<double>& engine, const std::vector<double>& peer,
                     double scale = 1, const char* unit = "s") {
  std::printf("  %-52s", what.c_str());
  for (const std::vector<double>* side : {&engine, &peer}) {
    if (side->empty())
      std::printf(" %11s %-2s", "-", "");
    else
      std::printf(" %11.4f %-2s", Median(*side) * scale, unit);
  }
  const TSpread r = SpreadOf(RoundRatios(engine, peer));
  if (!engine.empty() && !peer.empty()) std::printf("  %6.2f (%.2f-%.2f)", r.Median, r.Min, r.Max);
  std::printf("\n");
  std::fflush(stdout);
}

// The column heads of PrintRow's rows.
inline void PrintRowHeads(const char* what = "shape", const char* engine = "engine", const char* peer = "SQLite") {
  std::printf("  %-52s %14s %14s  %s\n", what, engine, peer, "ratio (rounds)");
}

// ---- equal caches -------------------------------------------------------------------------

// The cache both sides get, in MB: VX_BENCH_CACHE_MB (default 256). The
// engine's MaxRAM (the buffer manager's budget) and SQLite's cache_size are
// set from it alike.
inline int32_t CacheMb() {
  const char* v = std::getenv("VX_BENCH_CACHE_MB");
  const int n = v ? std::atoi(v) : 256;
  return n < 1 ? 1 : n;
}
inline std::string CacheText() {
  return "both sides " + std::to_string(CacheMb()) + " MB (engine MaxRAM, SQLite cache_size; VX_BENCH_CACHE_MB)";
}

// ---- syncs --------------------------------------------------------------------------------

// The calls that wait for the disk: syncs of a file's data (fdatasync;
// SQLite's xSync), syncs of a folder (made after creating or deleting a
// name) and writes to files opened write-through (each returns once on
// disk).
struct TSyncs {
  int64_t File = 0, Folder = 0, WriteThrough = 0;
  int64_t Total() const { return File + Folder + WriteThrough; }
  TSyncs operator-(const TSyncs& o) const { return {File - o.File, Folder - o.Folder, WriteThrough - o.WriteThrough}; }
};

// "4.0 (2.0 file, 1.0 folder, 1.0 write-through)": syncs per commit.
inline std::string SyncsText(const TSyncs& s, double commits) {
  const double n = commits > 0 ? commits : 1;
  char text[128];
  std::snprintf(text, sizeof text, "%.1f (%.1f file, %.1f folder, %.1f write-through)",
                static_cast<double>(s.Total()) / n, static_cast<double>(s.File) / n,
                static_cast<double>(s.Folder) / n, static_cast<double>(s.WriteThrough) / n);
  return text;
}

// The engine's file seam with its syncs counted: every call goes to the
// operating system's file system.
class TEngineSyncCounter final : public vxos::IFileSystem {
 public:
  TSyncs Now() const { return {file_.load(), folder_.load(), writeThrough_.load()}; }
  int32_t Open(const std::string& p, const vxos::TFileOpenRequest& r, vxos::TFileHandle& h) override {
    const int32_t e = os_.Open(p, r, h);
    if (e == 0 && r.WriteThrough) {
      std::lock_guard<std::mutex> hold(lock_);
      writeThroughHandles_.insert(h);
    }
    return e;
  }
  int32_t Close(vxos::TFileHandle h) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      writeThroughHandles_.erase(h);
    }
    return os_.Close(h);
  }
  int32_t ReadAt(vxos::TFileHandle h, void* b, size_t n, int64_t o, size_t& d) override {
    return os_.ReadAt(h, b, n, o, d);
  }
  int32_t WriteAt(vxos::TFileHandle h, const void* b, size_t n, int64_t o, size_t& d) override {
    CountWrite(h);
    return os_.WriteAt(h, b, n, o, d);
  }
  int32_t WriteGatherAt(vxos::TFileHandle h, const vxos::TWritePiece* p, size_t n, int64_t o, size_t& d) override {
    CountWrite(h);
    return os_.WriteGatherAt(h, p, n, o, d);
  }
  int32_t ReadScatterAt(vxos::TFileHandle h, const vxos::TReadPiece* p, size_t n, int64_t o, size_t& d) override {
    return os_.ReadScatterAt(h, p, n, o, d);
  }
  int32_t GetWriteTime(vxos::TFileHandle h, int64_t& t) override { return os_.GetWriteTime(h, t); }
  int32_t SetWriteTime(vxos::TFileHandle h, int64_t t) override { return os_.SetWriteTime(h, t); }
  int32_t GetSizeAndWriteTime(vxos::TFileHandle h, int64_t& s, int64_t& t, int32_t& e) override {
    return os_.GetSizeAndWriteTime(h, s, t, e);
  }
  int32_t GetIdentity(vxos::TFileHandle h, vxos::TFileIdentity& i) override { return os_.GetIdentity(h, i); }
  int32_t ReleaseShareMode(vxos::TFileHandle h) override { return os_.ReleaseShareMode(h); }
  int32_t RetakeShareMode(vxos::TFileHandle h, const vxos::TFileOpenRequest& r) override {
    return os_.RetakeShareMode(h, r);
  }
  int32_t DataSync(vxos::TFileHandle h) override {
    ++file_;
    return os_.DataSync(h);
  }
  int32_t StartWriteBack(vxos::TFileHandle h, int64_t o, int64_t l) override { return os_.StartWriteBack(h, o, l); }
  int32_t SetSize(vxos::TFileHandle h, int64_t s) override { return os_.SetSize(h, s); }
  int32_t GetSize(vxos::TFileHandle h, int64_t& s) override { return os_.GetSize(h, s); }
  int32_t ZeroRange(vxos::TFileHandle h, int64_t o, int64_t l) override { return os_.ZeroRange(h, o, l); }
  int32_t GetAttributes(const std::string& p, vxos::TFileAttributes& a) override { return os_.GetAttributes(p, a); }
  int32_t Delete(const std::string& p) override { return os_.Delete(p); }
  int32_t Rename(const std::string& f, const std::string& t) override { return os_.Rename(f, t); }
  int32_t VolumeInformation(const std::string& p, vxos::TVolumeInfo& i) override {
    return os_.VolumeInformation(p, i);
  }
  int32_t ListFolder(const std::string& f, std::vector<std::string>& n) override { return os_.ListFolder(f, n); }
  int32_t SyncFolder(const std::string& f) override {
    ++folder_;
    return os_.SyncFolder(f);
  }

 private:
  void CountWrite(vxos::TFileHandle h) {
    std::lock_guard<std::mutex> hold(lock_);
    if (writeThroughHandles_.count(h)) ++writeThrough_;
  }
  vxos::IFileSystem& os_ = vxos::OsFileSystem();
  std::atomic<int64_t> file_{0}, folder_{0}, writeThrough_{0};
  std::mutex lock_;
  std::unordered_set<vxos::TFileHandle> writeThroughHandles_;
};

// Installs the engine's counting file seam (before the engine opens a
// file) and answers it; installed once for the life of the process.
inline TEngineSyncCounter& CountEngineSyncs() {
  static TEngineSyncCounter counter;
  static const bool installed = (vxos::SetFileSystem(&counter), true);
  (void)installed;
  return counter;
}
inline TSyncs EngineSyncs() { return CountEngineSyncs().Now(); }

#ifdef VX_HAVE_SQLITE
// SQLite's default VFS behind a shim that counts its syncs: every call goes
// to the default VFS; xSync of a file counts a file sync, a delete that asks
// its folder to be synced counts a folder sync. (A first sync of a journal
// may sync its folder inside the default VFS: that one is not seen.)
struct TPeerSyncCounter {
  struct TFile {
    sqlite3_file Base;
    sqlite3_file* Real;
  };
  static inline std::atomic<int64_t> Syncs{0}, FolderSyncs{0};
  static inline sqlite3_vfs* Real = nullptr;
  static inline sqlite3_vfs Vfs{};
  static inline sqlite3_io_methods Methods{};

  static sqlite3_file* Of(sqlite3_file* f) { return reinterpret_cast<TFile*>(f)->Real; }
  static const sqlite3_io_methods* M(sqlite3_file* f) { return Of(f)->pMethods; }

  static int Close(sqlite3_file* f) { return M(f)->xClose(Of(f)); }
  static int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return M(f)->xRead(Of(f), b, n, o); }
  static int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return M(f)->xWrite(Of(f), b, n, o); }
  static int Truncate(sqlite3_file* f, sqlite3_int64 s) { return M(f)->xTruncate(Of(f), s); }
  static int Sync(sqlite3_file* f, int flags) {
    ++Syncs;
    return M(f)->xSync(Of(f), flags);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* s) { return M(f)->xFileSize(Of(f), s); }
  static int Lock(sqlite3_file* f, int l) { return M(f)->xLock(Of(f), l); }
  static int Unlock(sqlite3_file* f, int l) { return M(f)->xUnlock(Of(f), l); }
  static int CheckReservedLock(sqlite3_file* f, int* r) { return M(f)->xCheckReservedLock(Of(f), r); }
  static int FileControl(sqlite3_file* f, int op, void* a) { return M(f)->xFileControl(Of(f), op, a); }
  static int SectorSize(sqlite3_file* f) { return M(f)->xSectorSize(Of(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) { return M(f)->xDeviceCharacteristics(Of(f)); }
  static int ShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
    return M(f)->iVersion >= 2 ? M(f)->xShmMap(Of(f), i, s, e, p) : SQLITE_IOERR;
  }
  static int ShmLock(sqlite3_file* f, int o, int n, int fl) {
    return M(f)->iVersion >= 2 ? M(f)->xShmLock(Of(f), o, n, fl) : SQLITE_IOERR;
  }
  static void ShmBarrier(sqlite3_file* f) {
    if (M(f)->iVersion >= 2) M(f)->xShmBarrier(Of(f));
  }
  static int ShmUnmap(sqlite3_file* f, int d) { return M(f)->iVersion >= 2 ? M(f)->xShmUnmap(Of(f), d) : SQLITE_OK; }
  static int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    if (M(f)->iVersion >= 3) return M(f)->xFetch(Of(f), o, n, p);
    *p = nullptr;
    return SQLITE_OK;
  }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
    return M(f)->iVersion >= 3 ? M(f)->xUnfetch(Of(f), o, p) : SQLITE_OK;
  }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* shim = reinterpret_cast<TFile*>(f);
    shim->Real = reinterpret_cast<sqlite3_file*>(shim + 1);
    std::memset(shim->Real, 0, static_cast<size_t>(Real->szOsFile));
    const int rc = Real->xOpen(Real, name, shim->Real, flags, out);
    shim->Base.pMethods = shim->Real->pMethods ? &Methods : nullptr;
    return rc;
  }
  static int Delete(sqlite3_vfs*, const char* name, int syncFolder) {
    if (syncFolder) ++FolderSyncs;
    return Real->xDelete(Real, name, syncFolder);
  }
  static int Access(sqlite3_vfs*, const char* n, int f, int* r) { return Real->xAccess(Real, n, f, r); }
  static int FullPathname(sqlite3_vfs*, const char* n, int s, char* o) { return Real->xFullPathname(Real, n, s, o); }
  static void* DlOpen(sqlite3_vfs*, const char* n) { return Real->xDlOpen(Real, n); }
  static void DlError(sqlite3_vfs*, int n, char* m) { Real->xDlError(Real, n, m); }
  static void (*DlSym(sqlite3_vfs*, void* h, const char* s))(void) { return Real->xDlSym(Real, h, s); }
  static void DlClose(sqlite3_vfs*, void* h) { Real->xDlClose(Real, h); }
  static int Randomness(sqlite3_vfs*, int n, char* o) { return Real->xRandomness(Real, n, o); }
  static int Sleep(sqlite3_vfs*, int us) { return Real->xSleep(Real, us); }
  static int CurrentTime(sqlite3_vfs*, double* t) { return Real->xCurrentTime(Real, t); }
  static int GetLastError(sqlite3_vfs*, int n, char* m) { return Real->xGetLastError(Real, n, m); }
  static int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return Real->xCurrentTimeInt64(Real, t); }

  // Makes the shim SQLite's default VFS (before the first connection opens).
  static void Install() {
    if (Real) return;
    Real = sqlite3_vfs_find(nullptr);
    Methods.iVersion = 3;
    Methods.xClose = Close;
    Methods.xRead = Read;
    Methods.xWrite = Write;
    Methods.xTruncate = Truncate;
    Methods.xSync = Sync;
    Methods.xFileSize = FileSize;
    Methods.xLock = Lock;
    Methods.xUnlock = Unlock;
    Methods.xCheckReservedLock = CheckReservedLock;
    Methods.xFileControl = FileControl;
    Methods.xSectorSize = SectorSize;
    Methods.xDeviceCharacteristics = DeviceCharacteristics;
    Methods.xShmMap = ShmMap;
    Methods.xShmLock = ShmLock;
    Methods.xShmBarrier = ShmBarrier;
    Methods.xShmUnmap = ShmUnmap;
    Methods.xFetch = Fetch;
    Methods.xUnfetch = Unfetch;
    Vfs.iVersion = 2;
    Vfs.szOsFile = static_cast<int>(sizeof(TFile)) + Real->szOsFile;
    Vfs.mxPathname = Real->mxPathname;
    Vfs.zName = "vxbench-counting";
    Vfs.xOpen = Open;
    Vfs.xDelete = Delete;
    Vfs.xAccess = Access;
    Vfs.xFullPathname = FullPathname;
    Vfs.xDlOpen = DlOpen;
    Vfs.xDlError = DlError;
    Vfs.xDlSym = DlSym;
    Vfs.xDlClose = DlClose;
    Vfs.xRandomness = Randomness;
    Vfs.xSleep = Sleep;
    Vfs.xCurrentTime = CurrentTime;
    Vfs.xGetLastError = GetLastError;
    Vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&Vfs, 1);
  }
};

// Counts SQLite's syncs from here on (installs the shim once).
inline void CountPeerSyncs() { TPeerSyncCounter::Install(); }
inline TSyncs PeerSyncs() { return {TPeerSyncCounter::Syncs.load(), TPeerSyncCounter::FolderSyncs.load(), 0}; }

// ---- the peer's databases -----------------------------------------------------------------

// How a peer database writes: no journal and no syncs (for benches that
// only read what they loaded), the rollback journal with synchronous=FULL
// (SQLite's default mode, durable at commit), or write-ahead logging with
// synchronous=FULL (durable at commit; printed as a reference).
enum class TPeerMode { NoJournal, Rollback, Wal };

inline const char* PeerModeText(TPeerMode mode) {
  return mode == TPeerMode::Rollback ? "rollback journal, synchronous=FULL"
         : mode == TPeerMode::Wal    ? "WAL, synchronous=FULL"
                                     : "no journal, synchronous=OFF";
}

// Runs `sql` on the peer; a failure ends the bench (exit 2) with SQLite's message.
inline void PeerExec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %.80s\n", error ? error : "?", sql.c_str());
    std::exit(2);
  }
}

// Opens (creates) the peer database `file` in `mode` with the cache of
// CacheMb().
inline sqlite3* OpenPeerDatabase(const std::string& file, TPeerMode mode) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: cannot open %s\n", file.c_str());
    std::exit(2);
  }
  const char* journal = mode == TPeerMode::Rollback ? "DELETE" : mode == TPeerMode::Wal ? "WAL" : "OFF";
  PeerExec(db, std::string("PRAGMA journal_mode=") + journal + "; PRAGMA synchronous=" +
                   (mode == TPeerMode::NoJournal ? "OFF" : "FULL") + "; PRAGMA cache_size=-" +
                   std::to_string(static_cast<long long>(CacheMb()) * 1024) + ";");
  return db;
}
#endif

// A storage transaction without journal: commit writes its blocks and
// forces them to disk.
class TBenchTransaction : public TvxBaseTransaction {
 public:
  explicit TBenchTransaction(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {
    TvxFlushList list;
    bm_->bmCommit(this, &list, false);
    list.flFlush(true);
  }
  void Rollback() override { bm_->bmRollback(this); }
};

}  // namespace vxbench
