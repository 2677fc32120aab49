// Helpers of the storage tests: a header format for test files, a clock the
// tests move by hand, a transaction that commits and rolls back block by
// block, and small byte helpers.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vxFaultFileSystem.h"
#include "vxTestTimeouts.h"
#include "vxosClock.h"
#include "vxsrBufferManager.h"
#include "vxsrFileImplWin32.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"

namespace vxtest {

inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | static_cast<uint64_t>(GetU32(p + 4)) << 32; }

// A minimal header format "TST!": block-size code at 16, used-block count
// at 32, creator version at 36 (the common header layout).
class TTestHeaderFactory : public TvxBaseFileHeaderAccessFactory {
 public:
  TTestHeaderFactory(std::string_view sig, TvxBaseFile* file, uint8_t* h) : TvxBaseFileHeaderAccessFactory(sig, file, h) {
    if (!sig.empty()) {
      std::memset(h, 0, static_cast<size_t>(file->GetBlockSize()));
      std::memcpy(h, sig.data(), 4);
      h[16] = file->GetBlockSizeCode();
      PutU32(h + 32, 1);
      PutU32(h + 36, 20000);
      file->SetCommittedUsedBlocks(1);
      file->SetCreatorVersion(20000);
    } else {
      file->SetBlockSizeCode(h[16]);
      file->SetCommittedUsedBlocks(GetU32(h + 32));
      file->SetCreatorVersion(static_cast<int32_t>(GetU32(h + 36)));
    }
  }
  uint32_t GetUsedBlocks(const uint8_t* header) const override { return GetU32(header + 32); }
  static TvxBaseFileHeaderAccessFactory* Create(std::string_view sig, TvxBaseFile* file, uint8_t* h) {
    return new TTestHeaderFactory(sig, file, h);
  }
};

// A test clock: tests move it with Advance.
struct TManualClock {
  static std::atomic<uint64_t>& Now() {
    static std::atomic<uint64_t> now{1000000};
    return now;
  }
  static uint64_t Tick() { return Now().load(); }
  TManualClock() { vxos::SetTickSource(&TManualClock::Tick); }
  ~TManualClock() { vxos::SetTickSource(nullptr); }
  void Advance(uint64_t ms) { Now() += ms; }
};

// WaitUntil (vxTestTimeouts.h) waits in real time until a condition holds:
// a guard against hanging, not a timing check.

// Commits and rolls back block by block (the transaction classes proper
// build their levels, journal and flush list on the same operations).
class TTestTransaction : public TvxBaseTransaction {
 public:
  TTestTransaction(TvxBufferManager* bm, bool snapshot = false) : TvxBaseTransaction(bm, snapshot, nullptr) {}
  struct TGuard {
    TvxPadlock& p;
    ~TGuard() { p.Unlock(); }
  };
  void Commit() override {
    bm_->GetPadlock().Lock();
    TGuard g{bm_->GetPadlock()};
    while (TvxReadOnlyBlock* b = firstWritten_) bm_->bmCommitBlock(b, false);
    while (firstFile_) bm_->bmFileLeave(firstFile_);
  }
  void Rollback() override {
    bm_->GetPadlock().Lock();
    TGuard g{bm_->GetPadlock()};
    while (TvxReadOnlyBlock* b = firstWritten_) {
      while (b->GetNewest() && !bm_->bmRollbackBlock(b)) {
      }
    }
    while (firstFile_) bm_->bmFileLeave(firstFile_);
  }
  // Drops the versions made on the current level (a nested rollback).
  void RollbackLevel() {
    {
      bm_->GetPadlock().Lock();
      TGuard g{bm_->GetPadlock()};
      while (TvxModifiedBlock* m = current_->GetFirstChanged()) bm_->bmRollbackBlock(m->GetReadOnlyBlock());
    }
    delete current_;
  }
};

// Exception text and code of a call, for table tests.
struct TRaised {
  int32_t Code = 0;
  std::string Raw;
  std::string Class;
};
template <class F>
TRaised Raised(F&& f) {
  TRaised r;
  try {
    f();
  } catch (EvxBaseException& e) {
    r.Code = e.GetErrorCode();
    r.Raw = e.GetRawMessage();
    r.Class = e.ClassName();
  }
  return r;
}

// Storage layer started, the fault file system and the test header format installed.
class StorageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vxStorageStartup();
    vxSetDeadline(0, true);  // like a public operation: no deadline
    vxRegisterHeaderAccessFactory(&TTestHeaderFactory::Create, "TST!");
  }
  void TearDown() override { vxUnregisterHeaderAccessFactory(&TTestHeaderFactory::Create); }

  TFaultFileSystem fs_;
  TFaultFileSystemScope scope_{fs_};
};

// Until `stop`: swings the cache budget between 1 and 2 MB and trims after
// each change (evicting down to the budget), so that eviction races what
// other threads do with the cache.
inline void SwingBudgetAndTrim(TvxBufferManager& bm, const std::atomic<bool>& stop) {
  int mb = 1;
  while (!stop.load()) {
    bm.bmSetMaxRAM(mb);
    bm.bmTrimCache(mb == 1);
    mb = 3 - mb;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace vxtest
