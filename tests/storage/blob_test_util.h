// Helpers of the BLOB engine tests: a table with a BLOB descriptor naming
// the engine under test, and byte-string access to its BLOBs.
#pragma once
#include <memory>
#include <string>

#include "subengine_test_util.h"
#include "vxseBlobEngineSegmented.h"
#include "vxseBlobEngineSimple.h"

namespace vxtest {

class BlobFixture : public SubEngineFixture {
 protected:
  const std::string f_ = "/db/b.dat";
  TvxDataDictionary d_;
  std::unique_ptr<TvxBaseBlobEngine> engine_;
  std::string engineName_ = vxDefaultEngineName;

  // A new table whose BLOB engine is `name`; `blockHeap` names the block
  // heap engine of the heap (segmented engine).
  void NewBlobTable(const std::string& name, uint8_t code = 0, const std::string& blockHeap = vxDefaultEngineName) {
    engineName_ = name;
    TvxBaseBlobDescriptor* b = d_.GetBlobDescriptor() ? d_.GetBlobDescriptor() : d_.AddBlobDescriptor();
    b->SetBlobEngine(name);
    if (auto* hb = dynamic_cast<TvxHeapBlobDescriptor*>(b)) {
      if (!hb->GetHeapDescriptor()) hb->AddHeapDescriptor();
      if (!hb->GetHeapDescriptor()->GetBlockHeapDescriptor()) hb->GetHeapDescriptor()->AddBlockHeapDescriptor();
      hb->GetHeapDescriptor()->GetBlockHeapDescriptor()->SetBlockHeapEngine(blockHeap);
    }
    NewTable(f_, [&](TvxBaseTransaction* x) {
      std::unique_ptr<TvxBaseBlobEngine> e(TvxBaseBlobEngine::FromDictionary(&d_, x, Accesses(f_)));
    }, code);
    OpenEngine();
  }
  void OpenEngine() { engine_.reset(TvxBaseBlobEngine::FromDictionary(&d_, nullptr, Accesses(f_))); }
  void ReopenAll() {
    engine_.reset();
    Reopen(f_);
    OpenEngine();
  }
  void TearDown() override {
    engine_.reset();
    SubEngineFixture::TearDown();
  }
  bool Segmented() const { return engineName_ != "vx1xSimple"; }
  TvxSegmentedBlobEngine& Seg() { return static_cast<TvxSegmentedBlobEngine&>(*engine_); }
  TvxSimpleBlobEngine& Simple() { return static_cast<TvxSimpleBlobEngine&>(*engine_); }

  uint64_t Create(TvxBaseTransaction* t) {
    uint64_t n = 0;
    engine_->BlobCreate(t, n);
    return n;
  }
  void Write(TvxBaseTransaction* t, uint64_t n, int64_t offset, const std::string& bytes) {
    engine_->BlobWrite(t, offset, bytes.data(), static_cast<int32_t>(bytes.size()), n);
  }
  int32_t Length(TvxBaseTransaction* t, uint64_t n) {
    int32_t length = -1;
    EXPECT_EQ(engine_->BlobGetLength(t, length, nullptr, nullptr, n), 0);
    return length;
  }
  std::string Read(TvxBaseTransaction* t, uint64_t n, int64_t offset, int32_t count) {
    TvxMemoryStream m;
    EXPECT_EQ(engine_->BlobRead(t, offset, m, nullptr, nullptr, count, n), 0);
    return BytesOf(m);
  }
  std::string ReadAll(TvxBaseTransaction* t, uint64_t n) { return Read(t, n, 0, 0x7FFFFFFF); }
  // The type byte and length of a segmented BLOB's root item.
  std::pair<uint8_t, uint16_t> Root(TvxBaseTransaction* t, uint64_t n) {
    TvxReleaseHandle r;
    uint8_t* image;
    uint16_t len = 0;
    const uint8_t* item = Seg().GetHeap()->HeapGet(t, false, r, image, len, static_cast<int32_t>(n),
                                                   static_cast<uint32_t>(n >> 32));
    return {item[0], len};
  }
};

}  // namespace vxtest
