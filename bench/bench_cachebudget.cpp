// The block cache's memory budget: bytes the memory manager hands out
// (its "Allocated" statistic, growth since the cache was empty) divided by
// MaxRAM, sampled during
//   1. a read-only scan of four times as many blocks as fit;
//   2. the same scan right after a transaction that changed twice as many
//      blocks as fit (committed and written back; no temporary storage).
// The goal is at most 1.05 for both scans (and right after the commit). Prints the peak and the end
// figure; asserts nothing. Uses a table file in a fresh folder under /tmp.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxllMemoryManager.h"
#include "vxsrBufferManager.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

namespace {

constexpr int32_t kBlock = 4096;
constexpr int32_t kMaxRamMb = 16;
constexpr uint32_t kFit = kMaxRamMb * 256;  // 4 KB blocks in MaxRAM
constexpr uint32_t kBlocks = 4 * kFit + 1;

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

class TBenchHeader : public TvxBaseFileHeaderAccessFactory {
 public:
  TBenchHeader(std::string_view sig, TvxBaseFile* f, uint8_t* h) : TvxBaseFileHeaderAccessFactory(sig, f, h) {
    f->SetBlockSizeCode(h[16]);
    f->SetCommittedUsedBlocks(GetU32(h + 32));
  }
  uint32_t GetUsedBlocks(const uint8_t* h) const override { return GetU32(h + 32); }
  static TvxBaseFileHeaderAccessFactory* Create(std::string_view s, TvxBaseFile* f, uint8_t* h) {
    return new TBenchHeader(s, f, h);
  }
};

// Commits through a flush list and forces the files to disk.
class TTransaction : public TvxBaseTransaction {
 public:
  explicit TTransaction(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {
    TvxFlushList list;
    bm_->bmCommit(this, &list, false);
    list.flFlush(true);
  }
  void Rollback() override { bm_->bmRollback(this); }
};

int64_t Allocated() { return static_cast<int64_t>(vxMemoryStatistics().Allocated); }

struct TFigures {
  double peak = 0;
  double end = 0;
};

// Reads every data block once, sampling the memory handed out.
TFigures Scan(TvxBufferManager& bm, TvxBaseFile* f, int64_t base) {
  const double budget = static_cast<double>(kMaxRamMb) * 1048576.0;
  TFigures r;
  TvxReleaseHandle release;
  for (uint32_t b = 1; b < kBlocks; ++b) {
    bm.bmGetBlock(f, nullptr, false, b, release);
    release.Release();
    if (b % 64 == 0) r.peak = std::max(r.peak, static_cast<double>(Allocated() - base) / budget);
  }
  r.end = static_cast<double>(Allocated() - base) / budget;
  r.peak = std::max(r.peak, r.end);
  return r;
}

}  // namespace

int main() {
  vxStorageStartup();
  vxSetDeadline(0, true);
  vxRegisterHeaderAccessFactory(&TBenchHeader::Create, "BNH!");
  char tmpl[] = "/tmp/vxbudgetXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string folder = tmpl;
  const std::string name = folder + "/t.dat";
  {
    std::unique_ptr<TvxBaseFile> raw(vxCreateTableFile(name, true, nullptr));
    raw->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    std::vector<uint8_t> block(kBlock, 0);
    for (uint32_t b = 0; b < kBlocks; ++b) {
      std::memset(block.data(), static_cast<int>(b & 0xFF), kBlock);
      std::memset(block.data(), 0, 16);
      std::memcpy(block.data(), b == 0 ? "BNH!" : "DATA", 4);
      std::memcpy(block.data() + 4, &b, 4);
      if (b == 0) std::memcpy(block.data() + 32, &kBlocks, 4);
      raw->WriteAtExact(kBlock, block.data(), static_cast<int64_t>(b) * kBlock);
    }
    raw->Close();
  }
  std::printf("block cache memory budget, 4 KB blocks, MaxRAM %d MB, %u blocks (%u fit)\n", kMaxRamMb, kBlocks - 1,
              kFit);
  std::printf("  figure: bytes handed out by the memory manager / MaxRAM (goal: at most 1.05)\n");
  for (int scenario = 0; scenario < 2; ++scenario) {
    const int64_t base = Allocated();
    auto bm = std::make_unique<TvxBufferManager>(folder);
    bm->bmSetMaxRAM(kMaxRamMb);
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, bm.get()));
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle release;
    bm->bmGetHeaderBlock(f.get(), nullptr, false, {}, release);
    release.Release();
    const char* what = "read-only scan";
    if (scenario == 1) {
      what = "scan after a transaction of 2 x MaxRAM";
      TTransaction t(bm.get());
      for (uint32_t b = 1; b <= 2 * kFit; ++b) {
        uint8_t* p = bm->bmGetBlock(f.get(), &t, true, b, release);
        p[100] = static_cast<uint8_t>(b + 1);
        release.Release();
      }
      const double during = static_cast<double>(Allocated() - base) / (kMaxRamMb * 1048576.0);
      t.Commit();
      const double after = static_cast<double>(Allocated() - base) / (kMaxRamMb * 1048576.0);
      std::printf("  %-44s %6.2f (changed versions without temporary storage stay)\n",
                  "  the transaction before its commit", during);
      std::printf("  %-44s %6.2f\n", "  right after its commit and write-back", after);
    }
    const TFigures r = Scan(*bm, f.get(), base);
    std::printf("  %-44s peak %6.2f  end %6.2f  (bookkeeping %lld KB)\n", what, r.peak, r.end,
                static_cast<long long>(bm->GetBookkeepingBytes() / 1024));
    bm->bmRemoveFile(f.get());
    f->Close();
    f.reset();
    bm.reset();
  }
  std::filesystem::remove_all(folder);
  vxUnregisterHeaderAccessFactory(&TBenchHeader::Create);
  return 0;
}
