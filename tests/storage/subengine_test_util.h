// Helpers of the sub-engine tests: "VX!2" table files whose header names the
// stream engine "vx1xDefault", stand-in record and indices engines (until
// the real one is registered) and small stream helpers.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "transaction_test_util.h"
#include "vxseAutoIncEngineSimple.h"
#include "vxseStreamEngineSimple.h"
#include "vxsrDataDictionary.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrRecordEngineBase.h"

namespace vxtest {

// A stand-in registered as "vx1xDefault" of the indices kind while no real
// indices engine is registered, so that dictionary checks of the default
// layout pass (the record kind has its static engine).
struct TStandInIndicesEngine : TvxBaseIndicesEngine {
  VX_CLASS_INFO(TStandInIndicesEngine, TvxBaseIndicesEngine)
 public:
  using TvxBaseIndicesEngine::TvxBaseIndicesEngine;
};

inline std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

// A memory stream holding `bytes`.
inline std::unique_ptr<TvxMemoryStream> MemoryOf(const std::string& bytes) {
  auto m = std::make_unique<TvxMemoryStream>();
  if (!bytes.empty()) m->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  m->SetPosition(0);
  return m;
}
inline std::string BytesOf(TvxCustomMemoryStream& m) {
  return std::string(reinterpret_cast<const char*>(m.GetMemory()), static_cast<size_t>(m.GetSize()));
}

class SubEngineFixture : public TransactionFixture {
 protected:
  void SetUp() override {
    TransactionFixture::SetUp();
    if (!TvxBaseSubEngine::FindEngineClass<TvxBaseIndicesEngine>(vxDefaultEngineName)) {
      TvxBaseSubEngine::RegisterEngineClass<TvxBaseIndicesEngine>(
          TvxBaseIndicesEngine::TClass::Of<TStandInIndicesEngine>(), vxDefaultEngineName);
      standInIndices_ = true;
    }
  }
  void TearDown() override {
    engines_.clear();
    if (standInIndices_)
      TvxBaseSubEngine::UnregisterEngineClass<TvxBaseIndicesEngine>(
          TvxBaseIndicesEngine::TClass::Of<TStandInIndicesEngine>());
    TransactionFixture::TearDown();
  }

  // A new "VX!2" table file (stream engine "vx1xDefault" in its header)
  // whose header is committed and on disk; `prepare` runs inside the
  // creating transaction.
  template <class F>
  TvxBaseFile* NewTable(const std::string& name, F&& prepare, uint8_t code = 0) {
    TTable& t = tables_[name];
    t.File.reset(vxCreateTableFile(name, true, bm_.get()));
    t.File->SetBlockSizeCode(code);
    t.File->SetStreamEngineName(vxDefaultEngineName);
    t.File->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    t.Access = std::make_unique<TvxBlockAccess>(t.File.get(), 0, name, nullptr);
    TTxn x(bm_.get());
    x.FlushNow = true;
    t.File->bfCreateHeader(&x, {}, "VX!2");
    prepare(&x);
    x.Commit();
    return t.File.get();
  }
  TvxBaseFile* NewTable(const std::string& name) {
    return NewTable(name, [&](TvxBaseTransaction* x) { Streams(name, x); });
  }
  // The file's stream engine (created with `t`: its section is added).
  TvxBaseStreamEngine* Streams(const std::string& name, TvxBaseTransaction* t = nullptr,
                               TvxBaseStreamDescriptor* descriptor = nullptr) {
    engines_.emplace_back(TvxBaseStreamEngine::FromDescriptor(descriptor, t, &Access(name)));
    return static_cast<TvxBaseStreamEngine*>(engines_.back().get());
  }
  TvxBlockAccessArray Accesses(const std::string& name) { return {&Access(name)}; }
  // Closes every table and opens `name` again on a fresh buffer manager.
  void Reopen(const std::string& name) {
    engines_.clear();
    CloseAll();
    NewManager();
    Open(name);
  }
  std::string Read(TvxBaseStreamEngine* e, TvxBaseTransaction* t, const std::string& stream) {
    TvxMemoryStream m;
    EXPECT_EQ(e->ReadStream(t, stream, m), 0) << stream;
    return BytesOf(m);
  }
  void Write(TvxBaseStreamEngine* e, TvxBaseTransaction* t, const std::string& stream, const std::string& bytes) {
    EXPECT_EQ(e->WriteStream(t, stream, *MemoryOf(bytes)), 0) << stream;
  }
  std::vector<std::string> Names(TvxBaseStreamEngine* e, TvxBaseTransaction* t) {
    vxos::TStringList list;
    EXPECT_EQ(e->GetStreamNames(t, list), 0);
    std::vector<std::string> v;
    for (int i = 0; i < list.Count(); ++i) v.push_back(list.Get(i));
    return v;
  }
  // Block `block` of the file as stored.
  std::vector<uint8_t> StoredBlock(const std::string& name, uint32_t block, int32_t size = 4096) {
    std::vector<uint8_t> bytes = fs_.Contents(name);
    const size_t at = static_cast<size_t>(block) * static_cast<size_t>(size);
    if (bytes.size() < at + static_cast<size_t>(size)) return {};
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(size)));
  }
  // Changes the stored file (the table must be closed).
  void Patch(const std::string& name, size_t offset, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> file = fs_.Contents(name);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    fs_.PutFile(name, file);
  }

  std::vector<std::unique_ptr<TvxBaseSubEngine>> engines_;
  bool standInIndices_ = false;
};

}  // namespace vxtest
