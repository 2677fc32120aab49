// Key and bookmark bytes from clients: bookmarks of the default handler, of
// a record-reference index and of a composite index over many field kinds
// (checked, turned into Variants, compared), and the composite index's key
// bytes (KeyToVariant per field, KeyToText, comparisons). Input: a mode
// byte (bits 0-1 the handler, bit 2: the checksum is made right, so that
// the bytes get past it), then the bookmark.
#include <cstring>
#include <memory>

#include "vxFuzz.h"
#include "vxllUtils.h"
#include "vxsdBookmarkHandling.h"
#include "vxsdDataDictionary.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdKeyEngineComp.h"

namespace {

struct TKeys {
  std::unique_ptr<TvxDataDictionary> dict = std::make_unique<TvxDataDictionary>();
  std::unique_ptr<TvxBaseKeyEngine> comp, ref;
  std::unique_ptr<TvxBookmarkHandler> compHandler, refHandler;
  int32_t fieldCount = 0;

  TKeys() {
    TvxFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    const struct {
      TvxFieldType type;
      int32_t units, decimals;
    } fields[] = {{vxtInt32, 0, 0},    {vxtNullString, 10, 0}, {vxtDateTime, 0, 0}, {vxtDouble, 0, 0},
                  {vxtCurrency, 0, 0}, {vxtWideString, 8, 0},  {vxtBoolean, 0, 0},  {vxtDate, 0, 0},
                  {vxtFmtBCD, 10, 2},  {vxtGuid, 0, 0},        {vxtInt64, 0, 0},    {vxtTime, 0, 0}};
    for (const auto& d : fields)
      f.AddField("F" + std::to_string(fieldCount++), "", d.type, d.units, d.decimals, false);
    TvxMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
    TvxIndexDescriptor* index = indices->AddIndex("K", 0, nullptr, nullptr, "", vxDupAllowed);
    auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int i = 0; i < fieldCount; ++i) {
      const bool text = i == 1 || i == 5;
      TvxKeyFieldDescriptor* kf =
          key->AddKeyField(i, text ? TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>() : nullptr);
      kf->SetAscending(i % 2 == 0);
      kf->SetNullBehaviour(i % 3 == 0 ? nbBottom : nbTop);
      if (text) static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(i == 1);
    }
    comp.reset(TvxBaseKeyEngine::CreateFor(key));
    ref.reset(TvxBaseKeyEngine::CreateFor(indices->GetIndex(0)->GetKeyDescriptor()));
    compHandler = std::make_unique<TvxBookmarkHandler>(1, comp.get());
    refHandler = std::make_unique<TvxBookmarkHandler>(0, ref.get());
  }
};

void KeyBytes(TvxBaseKeyEngine& e, const std::vector<uint8_t>& bytes, int32_t fields) {
  const size_t length = static_cast<size_t>(e.GetKeyLength());
  if (bytes.size() < length) return;
  std::vector<uint8_t> key(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  std::string text;
  e.KeyToText(key.data(), text);  // never raises
  for (int32_t i = -1; i < fields; ++i) {
    TvxVariant v;
    try {
      e.KeyToVariant(key.data(), i, v);
    } catch (const EvxBaseException&) {
    }
  }
  std::vector<uint8_t> other(length, 0);
  VX_FUZZ_CHECK(e.CompareKeysFull(key.data(), key.data()) == 0);
  const int8_t ab = e.CompareKeysFull(key.data(), other.data());
  const int8_t ba = e.CompareKeysFull(other.data(), key.data());
  VX_FUZZ_CHECK(ab == -ba);
  e.CompareKeys(key.data(), other.data(), fields, static_cast<int32_t>(bytes.size() % 7));
}

}  // namespace

VX_FUZZ_TARGET(key_bookmark) {
  vxfuzz::Startup();
  static TKeys* keys = new TKeys();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> mark(data + 1, data + size);
  const int32_t n = static_cast<int32_t>(mark.size());
  TvxBookmarkHandler* handler = (mode & 3) == 0 ? vxDefaultBookmarkHandler()
                                : (mode & 3) == 1 ? keys->refHandler.get()
                                                  : keys->compHandler.get();
  // The checksum covers bytes 4 to 23 + K, K read from byte 20.
  if ((mode & 4) && n >= vxBookmarkHeaderSize) {
    uint32_t k;
    std::memcpy(&k, mark.data() + 20, 4);
    if (k <= static_cast<uint32_t>(n - vxBookmarkHeaderSize)) {
      const uint32_t sum = vxBookmarkChecksum(mark.data(), k);
      std::memcpy(mark.data(), &sum, 4);
    }
  }
  const int32_t checked = handler->CheckBookmark(mark.data(), n);
  TvxVariant v;
  const int32_t converted = handler->BookmarkToVariant(mark.data(), n, v);
  VX_FUZZ_CHECK(checked == 0 || converted == checked);
  if (n >= handler->GetBookmarkSize()) {
    int8_t r = 0;
    const int32_t compared = handler->CompareBookmarks(mark.data(), mark.data(), n, r);
    VX_FUZZ_CHECK(compared != 0 || r == 0);
  }
  if (handler == keys->compHandler.get()) {
    std::vector<uint8_t> key(mark.size() > static_cast<size_t>(vxBookmarkHeaderSize) ? mark.begin() + vxBookmarkHeaderSize
                                                                                     : mark.end(),
                             mark.end());
    KeyBytes(*keys->comp, key, keys->fieldCount);
  }
  return 0;
}
