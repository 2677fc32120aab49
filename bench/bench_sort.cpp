// The merge sort against std::sort: 1M records (Int32 key with duplicates,
// Int32 sequence, 16-byte text) sorted by the key, every Put then every Get.
// Under its default buffer limit the merge sort holds them all in memory;
// a second run limits the buffer to 1 MB, so that it writes sorted runs into
// temporary tables and merges them: the server's private temporary tables
// (the hook the server installs, tables on in-memory files of the buffer
// manager, as a table cursor's sort makes them), and for comparison the
// tests' stand-in tables (vectors of records). std::sort sorts the same
// record images in memory with a plain Int32 comparison. Prints times and
// the ratios (VX_BENCH_CPU=1: processor time, the faults of fresh pages
// included); asserts nothing. VX_BENCH_ONLY=1, 2 or 3 runs only the
// in-memory sort, the spilling one on server tables or the spilling one
// on the stand-in tables (for profiling one path); 4 runs the in-memory
// sort and then the spilling one on server tables (a spill that follows
// another sort in the process, as in the full run). Each merge sort row also
// prints the minor page faults it took (fresh pages, the dearest part of a
// spill that follows another sort in the process).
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
  if (!vxbench::OpenServer(server, "vxbench_sort", 256)) {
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

  // The merge sort: every Put, then every Get.
  auto mergeSort = [&](int64_t bufferLimit, int32_t& runs, long& faults) {
    const long before = MinorFaults();
    const double seconds = Seconds([&] {
      TvxMergeSortEngine sort(database, index, &dictionary, bufferLimit);
      for (size_t i = 0; i < n; ++i) sort.Put(records.data() + i * static_cast<size_t>(length));
      std::vector<uint8_t> out(static_cast<size_t>(length));
      size_t got = 0;
      while (sort.Get(out.data()) == 0) ++got;
      runs = sort.GetRunsWritten();
      if (got != n) std::printf("lost records: %zu of %zu\n", got, n);
    });
    faults = MinorFaults() - before;
    return seconds;
  };
  const int only = std::getenv("VX_BENCH_ONLY") ? std::atoi(std::getenv("VX_BENCH_ONLY")) : 0;
  int32_t runs = 0, spilledRuns = 0, standInRuns = 0;
  long faults = 0, spilledFaults = 0, standInFaults = 0;
  double merge = only == 0 || only == 1 || only == 4 ? mergeSort(vxMergeSortBufferLimit, runs, faults) : 0;
  double spilled = only == 0 || only == 2 || only == 4 ? mergeSort(0x100000, spilledRuns, spilledFaults) : 0;
  double standIn = 0;
  if (only == 0 || only == 3) {
    vxTestInstallTemporaryCursors();
    standIn = mergeSort(0x100000, standInRuns, standInFaults);
    vxCreateTemporaryCursorHook = serverTables;
  }

  // std::sort over the same record images, by the Int32 key.
  struct TRec {
    uint8_t Bytes[64];
  };
  if (static_cast<size_t>(length) > sizeof(TRec)) return 1;
  std::vector<TRec> plain(n);
  for (size_t i = 0; i < n; ++i) std::memcpy(plain[i].Bytes, records.data() + i * static_cast<size_t>(length), length);
  const double stdsort = Seconds([&] {
    std::sort(plain.begin(), plain.end(), [keyOffset](const TRec& a, const TRec& b) {
      int32_t x, y;
      std::memcpy(&x, a.Bytes + keyOffset, 4);
      std::memcpy(&y, b.Bytes + keyOffset, 4);
      return x < y;
    });
  });

  std::printf("sort of %zu records of %d bytes\n", n, length);
  std::printf("  merge sort               %8.3f s  (%d runs written; %ld page faults)\n", merge, runs, faults);
  std::printf("  merge sort, 1 MB buffer  %8.3f s  (%d runs written into server temporary tables; %ld page faults)\n",
              spilled, spilledRuns, spilledFaults);
  std::printf("  same, stand-in tables    %8.3f s  (%d runs written; %ld page faults)\n", standIn, standInRuns,
              standInFaults);
  std::printf("  std::sort                %8.3f s\n", stdsort);
  std::printf("  ratio                    %8.2f x\n", merge / stdsort);
  std::printf("  ratio, 1 MB buffer       %8.2f x\n", spilled / stdsort);
  std::printf("  ratio, stand-in tables   %8.2f x\n", standIn / stdsort);
  server.Session->Free();
  server.Engine->Close();
  std::filesystem::remove_all(server.Folder);
  return 0;
}
