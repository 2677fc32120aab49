// Block cache throughput: cached gets, gets that miss and evict within a
// small budget, and changed versions spilled to temporary storage. Uses a
// table file in a fresh folder under /tmp. Prints nanoseconds per block;
// asserts nothing.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxsrBufferManager.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTemporaryStorageBase.h"
#include "vxsrTimeoutHandling.h"

namespace {

constexpr int32_t kBlock = 4096;
constexpr uint32_t kBlocks = 20000;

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

class TTransaction : public TvxBaseTransaction {
 public:
  explicit TTransaction(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {}
  void Rollback() override {
    bm_->GetPadlock().Lock();
    while (TvxReadOnlyBlock* b = firstWritten_)
      while (b->GetNewest() && !bm_->bmRollbackBlock(b)) {
      }
    while (firstFile_) bm_->bmFileLeave(firstFile_);
    bm_->GetPadlock().Unlock();
  }
};

template <class Fn>
double NsPerBlock(uint32_t blocks, Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / blocks;
}

}  // namespace

int main() {
  vxStorageStartup();
  vxSetDeadline(0, true);
  vxRegisterHeaderAccessFactory(&TBenchHeader::Create, "BNH!");
  char tmpl[] = "/tmp/vxbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string folder = tmpl;
  const std::string name = folder + "/t.dat";
  {
    TvxBufferManager bm(folder);
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, &bm));
    f->Open(vxOpenReadWrite, vxShareExclusive, false, true);
    std::vector<uint8_t> block(kBlock, 0);
    for (uint32_t b = 0; b < kBlocks; ++b) {
      std::memset(block.data(), 0, kBlock);
      std::memcpy(block.data(), b == 0 ? "BNH!" : "DATA", 4);
      std::memcpy(block.data() + 4, &b, 4);
      if (b == 0) std::memcpy(block.data() + 32, &kBlocks, 4);
      f->WriteAtExact(kBlock, block.data(), static_cast<int64_t>(b) * kBlock);
    }
    TvxReleaseHandle r;
    bm.bmGetHeaderBlock(f.get(), nullptr, false, {}, r);
    r.Release();

    std::printf("block cache, 4 KB blocks\n");
    bm.bmSetMaxRAM(64);
    const uint32_t hot = 1000, rounds = 200;
    for (uint32_t b = 1; b <= hot; ++b) {
      bm.bmGetBlock(f.get(), nullptr, false, b, r);
      r.Release();
    }
    double ns = NsPerBlock(hot * rounds, [&] {
      for (uint32_t i = 0; i < rounds; ++i)
        for (uint32_t b = 1; b <= hot; ++b) {
          bm.bmGetBlock(f.get(), nullptr, false, b, r);
          r.Release();
        }
    });
    std::printf("  %-44s %9.1f ns/block\n", "cached get + release (1000 hot blocks)", ns);

    bm.bmSetMaxRAM(10);
    ns = NsPerBlock(kBlocks - 1, [&] {
      for (uint32_t b = 1; b < kBlocks; ++b) {
        bm.bmGetBlock(f.get(), nullptr, false, b, r);
        r.Release();
      }
    });
    std::printf("  %-44s %9.1f ns/block\n", "scan with misses and eviction (10 MB budget)", ns);

    bm.bmSetTempStoreSize(1);
    bm.bmSetMaxRAM(4);
    {
      TTransaction t(&bm);
      const uint32_t n = 5000;
      ns = NsPerBlock(n, [&] {
        for (uint32_t b = 1; b <= n; ++b) {
          uint8_t* p = bm.bmGetBlock(f.get(), &t, true, b, r);
          p[100] = static_cast<uint8_t>(b);
          r.Release();
        }
      });
      std::printf("  %-44s %9.1f ns/block\n", "changed versions spilled (4 MB budget)", ns);
      ns = NsPerBlock(n, [&] {
        for (uint32_t b = 1; b <= n; ++b) {
          bm.bmGetBlock(f.get(), &t, false, b, r);
          r.Release();
        }
      });
      std::printf("  %-44s %9.1f ns/block\n", "changed versions read back", ns);
      std::printf("  temporary storage in use: %lld KB\n",
                  static_cast<long long>(bm.GetTempStorage()->GetUsed() / 1024));
      t.Rollback();
    }
    f->Close();
    bm.bmRemoveFile(f.get());
  }
  std::filesystem::remove_all(folder);
  vxUnregisterHeaderAccessFactory(&TBenchHeader::Create);
  return 0;
}
