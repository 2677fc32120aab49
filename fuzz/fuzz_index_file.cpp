// The index formats: the indices engine's header section and "VXIH" block,
// and the B*-tree nodes of its indexes (read through vxReadIndexBlock). A
// table with a unique and a duplicate index over 150 records (nodes on
// several levels) made by the engine, damaged by the input, then walked
// both ways, searched, counted, iterated, positioned and changed (records
// inserted and deleted) in a transaction that is rolled back. Input: the
// record of a search key (u32 A, u32 B), then patches of the file image
// (ApplyPatches).
#include <map>

#include "vxFuzzRecords.h"
#include "vxsdKeyEngineBase.h"
#include "vxseIndicesEngineSimple.h"
#include "vxsrDataDictionary.h"
#include "vxsrIndexEngineBase.h"

namespace {

constexpr int kRecords = 150;

// Records by reference number (1..kRecords), as the record engine would give them.
class TRecords final : public IvxIndexRecordSource {
 public:
  explicit TRecords(int32_t length) : length_(length) {}
  int32_t GetIndexRecordLength() override { return length_; }
  bool ReadIndexRecord(TvxBaseTransaction*, int64_t refNr, void* buffer) override {
    auto it = Records.find(refNr);
    if (it == Records.end()) return false;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return true;
  }
  std::map<int64_t, std::vector<uint8_t>> Records;

 private:
  int32_t length_;
};

struct TTable {
  TvxServerDataDict Dictionary;
  std::unique_ptr<TRecords> Records;
  std::vector<uint8_t> Image;

  std::vector<uint8_t> Record(int32_t a, int32_t b) {
    TvxFieldsDescriptor& f = *Dictionary.GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(r.data());
    f.SetRecordFieldAsVariant(r.data(), 0, TvxVariant(a));
    if (b % 5) f.SetRecordFieldAsVariant(r.data(), 1, TvxVariant(b));  // every fifth B null
    std::vector<uint8_t> p(static_cast<size_t>(f.GetField(2)->GetLength()), static_cast<uint8_t>(a));
    f.SetRecordField(2, r.data(), p.data());
    return r;
  }

  TTable() {
    TvxFieldsDescriptor& f = *Dictionary.GetFieldsDescriptor();
    f.AddField("A", "", vxtInt32, 0, 0, true);
    f.AddField("B", "", vxtInt32, 0, 0, false);
    f.AddField("P", "", vxtByteArray, 60, 0, false);  // long keys: small nodes
    TvxMainIndicesDescriptor* indices = Dictionary.GetIndicesDescriptor();
    auto* byA = indices->AddIndex("ByA", 0, nullptr, nullptr, "", vxDupNone);
    static_cast<TvxCompKeyDescriptor*>(byA->GetKeyDescriptor())->AddKeyField(0);
    static_cast<TvxCompKeyDescriptor*>(byA->GetKeyDescriptor())->AddKeyField(2);
    auto* byB = indices->AddIndex("ByB", 0, nullptr, nullptr, "", vxDupAllowed);
    static_cast<TvxCompKeyDescriptor*>(byB->GetKeyDescriptor())->AddKeyField(1);
    Records = std::make_unique<TRecords>(f.GetRecordLength());
    for (int i = 1; i <= kRecords; ++i) Records->Records[i] = Record(i * 3, i % 17);
    Image = vxfuzz::MakeTable({
        [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
          std::unique_ptr<TvxBaseIndicesEngine> ix(TvxBaseIndicesEngine::FromDictionary(&Dictionary, false, t, nullptr, {a}));
          ix->SetRecordSource(Records.get());
          for (const auto& [ref, record] : Records->Records) ix->RecordInsert(t, record.data(), nullptr, ref);
          // Some deleted again: nodes that are not full.
          for (int i = 1; i <= kRecords; i += 9) ix->RecordDelete(t, Records->Records[i].data(), nullptr, i);
        },
    });
    for (int i = 1; i <= kRecords; i += 9) Records->Records.erase(i);
  }
};

int32_t CountKey(void* context, const void*, int64_t) {
  return ++*static_cast<int*>(context) > 4096 ? 2 : 0;
}

void Walk(TvxBaseTransaction* t, TvxBaseIndexEngine* e, const std::vector<uint8_t>& key) {
  using vxfuzz::Try;
  int32_t count = 0;
  Try([&] { count = e->GetKeyCount(t); });
  std::unique_ptr<TvxBaseIndexPath> p = e->CreatePath();
  for (bool forward : {true, false}) {
    Try([&] { e->RefreshPath(t, p.get()); });
    for (int i = 0; i < 2 * kRecords + 16; ++i) {
      bool more = false;
      if (!Try([&] { more = forward ? e->GetNext(t, p.get(), nullptr) : e->GetPrior(t, p.get(), nullptr); }) || !more)
        break;
    }
  }
  for (uint8_t action : {0, 1, 2}) Try([&] { e->SetToKey(t, key.data(), nullptr, action, p.get(), 0, 0, 0); });
  Try([&] { e->GetNext(t, p.get(), nullptr); });
  TvxIndexRange none, start;
  start.Key = key.data();
  start.Active = true;
  int keys = 0;
  Try([&] { e->IterateForward(t, p.get(), nullptr, nullptr, none, start, &keys, nullptr, CountKey, nullptr); });
  keys = 0;
  Try([&] { e->IterateBackward(t, p.get(), nullptr, nullptr, none, none, &keys, nullptr, CountKey, nullptr); });
  int32_t number = 0;
  Try([&] { e->RecNoGet(t, p.get(), false, number, nullptr, nullptr, none, none); });
  for (int32_t n : {1, count / 2, count}) Try([&] { e->RecNoSet(t, n, nullptr, nullptr, none, none, p.get(), false); });
  int32_t estimate = 0;
  Try([&] { e->EstimateRangeCount(t, start, false, estimate, none); });
}

}  // namespace

VX_FUZZ_TARGET(index_file) {
  vxfuzz::Startup();
  static TTable* table = new TTable();
  vxfuzz::TInput in(data, size);
  const int32_t a = in.Raw<int32_t>(), b = in.Raw<int32_t>();
  const std::vector<uint8_t> search = table->Record(a, b);
  std::vector<uint8_t> image = table->Image;
  vxfuzz::ApplyPatches(image, in);
  vxfuzz::PutFile("/db/i.dat", image);
  vxfuzz::UseTable("/db/i.dat", [&](TvxBaseTransaction* t, TvxBlockAccess* access) {
    std::unique_ptr<TvxBaseIndicesEngine> ix(
        TvxBaseIndicesEngine::FromDictionary(&table->Dictionary, false, nullptr, nullptr, {access}));
    ix->SetRecordSource(table->Records.get());
    for (int32_t n = 0; n < ix->IndexCount(); ++n) {
      TvxBaseIndexEngine* e = ix->Index(n);
      TvxBaseKeyEngine* k = e->GetKeyEngine();
      std::vector<uint8_t> key(static_cast<size_t>(k->GetKeyLength()) + 16);
      if (!vxfuzz::Try([&] { k->BuildKey(search.data(), key.data(), 0, true); })) continue;
      Walk(t, e, key);
    }
    // Changes through the damaged nodes.
    vxfuzz::Try([&] { ix->RecordInsert(t, search.data(), nullptr, 100000); });
    for (int64_t ref : {int64_t{2}, int64_t{200}, int64_t{kRecords}})
      if (table->Records->Records.count(ref))
        vxfuzz::Try([&] { ix->RecordDelete(t, table->Records->Records[ref].data(), nullptr, ref); });
  });
  vxfuzz::ClearFolder();
  return 0;
}
