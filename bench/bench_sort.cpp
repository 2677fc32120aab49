// The merge sort against std::sort (no database peer: the engine's sort
// engine beside the standard library's in-memory sort of the same record
// images): 1M records (Int32 key with duplicates, Int32 sequence, 16-byte
// text) sorted by the key, every Put then every Get.
// Under its default buffer limit the merge sort holds them all in memory;
// a second run limits the buffer to 1 MB, so that it writes sorted runs into
// temporary tables and merges them: the server's private temporary tables
// (the hook the server installs, tables on in-memory files of the buffer
// manager, as a table cursor's sort makes them), and for comparison the
// tests' stand-in tables (vectors of records). std::sort sorts the same
// record images in memory with a plain Int32 comparison (a fresh copy each
// round, the copy untimed). VX_BENCH_REPEAT rounds (default 5), the sides in
// turns (the side that starts moves on each round); prints the medians, the
// median of the rounds' ratios to std::sort and their spread. Every side's
// output must hold the same keys in the same order (count and an ordered
// checksum of the keys; exit 1 otherwise). VX_BENCH_CPU=1: processor time,
// the faults of fresh pages included. VX_BENCH_ONLY=1, 2 or 3 runs only the
// in-memory sort, the spilling one on server tables or the spilling one
// on the stand-in tables (for profiling one path), once, without std::sort.
// Each merge sort row also prints the minor page faults of its last round
// (fresh pages, the dearest part of a spill that follows another sort in the
// process).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <sys/resource.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/vxTestTemporaryCursor.h"
#include "vxseSortEngineMerge.h"
#include "vxsrServerStartup.h"
#include "vxsrTemporaryCursor.h"
#include "vxsrTimeoutHandling.h"

#include "vxBenchServer.h"
#include "vxBenchSupport.h"

namespace {

using vxbench::Seconds;

// Minor page faults of the process so far.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

}  // namespace

int main() {
  // The stand-in run tables grow vectors of several MB; keep freed memory for
  // reuse instead of mapping fresh pages for every run.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1024 << 20);
  vxServerStartup();
  const TvxCreateTemporaryCursorProc serverTables = vxCreateTemporaryCursorHook;
  vxSetDeadline(0, true);
  vxbench::TServer server;
  if (!vxbench::OpenServer(server, "vxbench_sort", vxbench::CacheMb())) {
    std::printf("no session\n");
    return 1;
  }
  TvxAbstractDatabase* database = server.Database;
  TvxDataDictionary dictionary;
  auto* fields = dictionary.GetFieldsDescriptor();
  fields->AddField("K", "", vxtInt32, 0, 0, false);
  fields->AddField("Seq", "", vxtInt32, 0, 0, false);
  fields->AddField("Text", "", vxtNullString, 15, 0, false);
  auto* index = dictionary.EnsureIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", 1);
  static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  const int32_t length = fields->GetRecordLength();
  const int32_t keyOffset = fields->GetField(0)->GetOffset();

  const size_t n = 1000000;
  std::vector<uint8_t> records(n * static_cast<size_t>(length));
  std::vector<char> text(static_cast<size_t>(fields->GetField(2)->GetLength()), 0);
  std::memcpy(text.data(), "some text here", 14);
  std::mt19937 rng(42);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* r = records.data() + i * static_cast<size_t>(length);
    fields->InitRecord(r);
    int32_t k = static_cast<int32_t>(rng() % 200000);
    int32_t seq = static_cast<int32_t>(i);
    fields->SetRecordField(0, r, &k);
    fields->SetRecordField(1, r, &seq);
    fields->SetRecordField(2, r, text.data());
  }

  // An ordered checksum of the keys, as a side's output gives them.
  struct TOut {
    size_t Count = 0;
    unsigned long long Keys = 0;
    void Add(const uint8_t* record, int32_t offset) {
      int32_t k;
      std::memcpy(&k, record + offset, 4);
      Keys = Keys * 1000003ull + static_cast<uint32_t>(k);
      ++Count;
    }
    std::string Text() const { return std::to_string(Count) + " records, keys " + std::to_string(Keys); }
  };

  // The merge sort: every Put, then every Get.
  auto mergeSort = [&](int64_t bufferLimit, int32_t& runs, long& faults, TOut& out) {
    const long before = MinorFaults();
    const double seconds = Seconds([&] {
      TvxMergeSortEngine sort(database, index, &dictionary, bufferLimit);
      for (size_t i = 0; i < n; ++i) sort.Put(records.data() + i * static_cast<size_t>(length));
      std::vector<uint8_t> record(static_cast<size_t>(length));
      out = TOut();
      while (sort.Get(record.data()) == 0) out.Add(record.data(), keyOffset);
      runs = sort.GetRunsWritten();
    });
    faults = MinorFaults() - before;
    return seconds;
  };
  const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  int32_t runs = 0, spilledRuns = 0, standInRuns = 0;
  long faults = 0, spilledFaults = 0, standInFaults = 0;
  TOut mergeOut, spilledOut, standInOut, stdOut;
  const auto inMemory = [&] { return mergeSort(vxMergeSortBufferLimit, runs, faults, mergeOut); };
  const auto spill = [&] { return mergeSort(0x100000, spilledRuns, spilledFaults, spilledOut); };
  const auto standIn = [&] {
    vxTestInstallTemporaryCursors();
    const double t = mergeSort(0x100000, standInRuns, standInFaults, standInOut);
    vxCreateTemporaryCursorHook = serverTables;
    return t;
  };
  if (only >= 1 && only <= 3) {
    const double t = only == 1 ? inMemory() : only == 2 ? spill() : standIn();
    std::printf("merge sort (VX_BENCH_ONLY=%d): %.3f s\n", only, t);
    server.Session->Free();
    server.Engine->Close();
    std::filesystem::remove_all(server.Folder);
    return 0;
  }

  // std::sort over the same record images, by the Int32 key.
  struct TRec {
    uint8_t Bytes[64];
  };
  if (static_cast<size_t>(length) > sizeof(TRec)) return 1;
  std::vector<TRec> plain(n);
  const auto stdSort = [&] {
    for (size_t i = 0; i < n; ++i)
      std::memcpy(plain[i].Bytes, records.data() + i * static_cast<size_t>(length), static_cast<size_t>(length));
    const double t = Seconds([&] {
      std::sort(plain.begin(), plain.end(), [keyOffset](const TRec& a, const TRec& b) {
        int32_t x, y;
        std::memcpy(&x, a.Bytes + keyOffset, 4);
        std::memcpy(&y, b.Bytes + keyOffset, 4);
        return x < y;
      });
    });
    stdOut = TOut();
    for (const TRec& r : plain) stdOut.Add(r.Bytes, keyOffset);
    return t;
  };

  vxbench::PrintHeader("bench_sort",
                       {"the engine's merge sort engine (Put every record, then Get every record): in memory, and "
                        "with a 1 MB buffer spilling into server temporary tables or the tests' stand-in tables",
                        "std::sort of the same record images in memory by the Int32 key (no database peer)",
                        "the merge sort's own buffer limit (default, or 1 MB); the server session's cache " +
                            std::to_string(vxbench::CacheMb()) + " MB",
                        "none (in memory and temporary tables)", vxbench::RoundsText()});
  const std::vector<std::vector<double>> t = vxbench::TakeTurns({inMemory, spill, standIn, stdSort});
  std::printf("  sort of %zu records of %d bytes\n", n, length);
  vxbench::PrintRowHeads("sort (seconds)", "merge sort", "std::sort");
  vxbench::PrintRow("merge sort in memory", t[0], t[3]);
  std::printf("    %d runs written; %ld page faults\n", runs, faults);
  vxbench::PrintRow("merge sort, 1 MB buffer, server temporary tables", t[1], t[3]);
  std::printf("    %d runs written; %ld page faults\n", spilledRuns, spilledFaults);
  vxbench::PrintRow("merge sort, 1 MB buffer, stand-in tables", t[2], t[3]);
  std::printf("    %d runs written; %ld page faults\n", standInRuns, standInFaults);
  vxbench::Same("merge sort in memory: the keys out", mergeOut.Text(), stdOut.Text());
  vxbench::Same("merge sort, server temporary tables: the keys out", spilledOut.Text(), stdOut.Text());
  vxbench::Same("merge sort, stand-in tables: the keys out", standInOut.Text(), stdOut.Text());
  vxbench::Expect("every record sorted", stdOut.Count == n);
  server.Session->Free();
  server.Engine->Close();
  std::filesystem::remove_all(server.Folder);
  return vxbench::Finish();
}
