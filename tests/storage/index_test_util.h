// Helpers of the index tests: a table with a few indexes over an Int32
// field A, a nullable Int32 field B and a byte-array field P (long keys give
// small nodes), its indices engine on a "VX!2" file, and a record stand-in
// that keeps records in memory by reference number (until the record engine
// reads for the indices itself).
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "subengine_test_util.h"
#include "vxsdKeyEngineBase.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxseIndicesEngineSimple.h"

// Expects `expr` to raise `code`.
#define EXPECT_RAISES_CODE(expr, code) EXPECT_EQ(::vxtest::Raised([&] { expr; }).Code, code)

namespace vxtest {

using Bytes = std::vector<uint8_t>;

// Records in memory, read by reference number.
class TRecordStandIn final : public IvxIndexRecordSource {
 public:
  explicit TRecordStandIn(int32_t length) : length_(length) {}
  int32_t GetIndexRecordLength() override { return length_; }
  bool ReadIndexRecord(TvxBaseTransaction*, int64_t refNr, void* buffer) override {
    auto it = records_.find(refNr);
    if (it == records_.end()) return false;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return true;
  }
  std::map<int64_t, Bytes> records_;

 private:
  int32_t length_;
};

struct TIndexSpec {
  std::string Name;
  std::vector<int> Fields;  // key fields
  uint8_t Mode;             // vxDupNone, vxDupNullsOnly, vxDupAllowed
};

class IndexFixture : public SubEngineFixture {
 protected:
  const std::string f_ = "/db/i.dat";
  static constexpr int kA = 0, kB = 1, kP = 2;

  // Dictionary: A Int32 required, B Int32, P byte array of `pad` bytes;
  // index 0 is the sequential index, then `specs`.
  void Define(const std::vector<TIndexSpec>& specs, int32_t pad = 4) {
    d_ = std::make_unique<TvxServerDataDict>();
    TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
    f.AddField("A", "", vxtInt32, 0, 0, true);
    f.AddField("B", "", vxtInt32, 0, 0, false);
    f.AddField("P", "", vxtByteArray, pad, 0, false);
    for (const TIndexSpec& s : specs) {
      TvxIndexDescriptor* ix = d_->GetIndicesDescriptor()->AddIndex(s.Name, 0, nullptr, nullptr, "", s.Mode);
      auto* key = static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor());
      for (int field : s.Fields) key->AddKeyField(field);
    }
    records_ = std::make_unique<TRecordStandIn>(f.GetRecordLength());
  }
  // Creates the table file and its indices in one committed transaction.
  void Create() {
    NewTable(f_, [&](TvxBaseTransaction* x) {
      ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, x, nullptr, Accesses(f_)));
    });
    ix_->SetRecordSource(records_.get());
  }
  // Frees the engine and opens the table again on a fresh buffer manager.
  void ReopenTable() {
    ix_.reset();
    Reopen(f_);
    ix_.reset(TvxBaseIndicesEngine::FromDictionary(d_.get(), false, nullptr, nullptr, Accesses(f_)));
    ix_->SetRecordSource(records_.get());
  }
  TvxStaticKeyBstarTreeIndexEngine* Tree(int n) {
    return static_cast<TvxStaticKeyBstarTreeIndexEngine*>(ix_->Index(n));
  }
  Bytes Record(int32_t a, std::optional<int32_t> b = std::nullopt, uint8_t pad = 0) {
    TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
    Bytes r(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(r.data());
    f.SetRecordFieldAsVariant(r.data(), kA, TvxVariant(a));
    if (b) f.SetRecordFieldAsVariant(r.data(), kB, TvxVariant(*b));
    Bytes p(static_cast<size_t>(f.GetField(kP)->GetLength()), pad);
    f.SetRecordField(kP, r.data(), p.data());
    return r;
  }
  Bytes Key(int index, const Bytes& record, int64_t ref = 0) {
    TvxBaseKeyEngine* k = ix_->Index(index)->GetKeyEngine();
    Bytes key(static_cast<size_t>(k->GetKeyLength()));
    EXPECT_EQ(k->BuildKey(record.data(), key.data(), ref, true), 0);
    return key;
  }
  template <class F>
  void InTxn(F&& f) {
    TTxn t(bm_.get());
    t.FlushNow = true;
    f(&t);
    t.Commit();
  }
  void TearDown() override {
    ix_.reset();
    SubEngineFixture::TearDown();
  }

  std::unique_ptr<TvxServerDataDict> d_;
  std::unique_ptr<TvxBaseIndicesEngine> ix_;
  std::unique_ptr<TRecordStandIn> records_;
};

}  // namespace vxtest
