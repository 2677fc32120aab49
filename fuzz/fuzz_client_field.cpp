// Engine record fields into the dataset framework's field buffers and back
// (the client's field conversion: a damaged record, a client's value).
// Input: engine field type, units (16 bits), decimals, flags (bit 0 storage
// code page UTF-8, bit 1 the framework field transliterates, bit 2 start
// from the framework buffer), then the bytes of the stored field or of the
// framework buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "vxFuzz.h"
#include "vxdbConversion.h"
#include "vxdbStartup.h"
#include "vxsdDataDictionary.h"

namespace {

template <class F>
bool Engine(F&& f) {
  try {
    f();
    return true;
  } catch (const EvxBaseException&) {
    return false;
  }
}

}  // namespace

VX_FUZZ_TARGET(client_field) {
  static const bool started = [] {
    vxfuzz::Startup();
    vxClientStartup();
    return true;
  }();
  (void)started;
  vxfuzz::TInput in(data, size);
  const auto type = static_cast<TvxFieldType>(in.Byte() % vxFieldTypeCount);
  const int32_t units = in.Word() % 300;
  const int32_t decimals = in.Byte() % 80;
  const uint8_t flags = in.Byte();

  TvxDataDictionary dict;
  TvxFieldDescriptor* field = nullptr;
  if (!Engine([&] { field = dict.GetFieldsDescriptor()->AddField("F", "", type, units, decimals, false); })) return 0;
  if (flags & 1) field->AddLocaleDescriptor()->SetCodePageOverride(65001);
  TFieldType ptype;
  TFieldAttributes attrs;
  int32_t psize;
  TvxBasePlatformFieldMapper::GetFieldDefInfoFor(field, ptype, attrs, psize);
  TvxPlatformFieldMapperMethod toPlatform, toEngine;
  std::unique_ptr<TvxBasePlatformFieldMapper> mapper(
      TvxBasePlatformFieldMapper::GetMappersFor(field, toPlatform, toEngine));
  if (!toPlatform) {
    VX_FUZZ_CHECK(ptype == ftUnknown || !toEngine);
    return 0;
  }
  TStringField stringField;
  stringField.SetTransliterate((flags & 2) != 0);
  if (mapper) mapper->SetField(&stringField);

  // Exactly the sizes the dataset gives: the stored field's length and the
  // framework buffer's native size (8 for BLOB numbers).
  const size_t engineSize = std::max<size_t>(static_cast<size_t>(field->GetLength()), 1);
  const size_t platformSize = static_cast<size_t>(std::max(vxdfNativeDataSize(ptype, psize), 8));
  std::vector<uint8_t> payload = in.Rest();
  payload.resize(std::max(payload.size(), std::max(engineSize, platformSize)), 0);
  std::vector<uint8_t> engine(engineSize, 0), platform(platformSize, 0), again(engineSize, 0);
  if (flags & 4) {
    std::memcpy(platform.data(), payload.data(), std::min(payload.size(), platformSize));
    if (!Engine([&] { toEngine(platform.data(), engine.data()); })) return 0;
  } else {
    std::memcpy(engine.data(), payload.data(), std::min(payload.size(), engineSize));
  }
  if (!Engine([&] { toPlatform(engine.data(), platform.data()); })) return 0;
  if (!Engine([&] { toEngine(platform.data(), again.data()); })) return 0;
  // A value that came from the framework reads and writes back unchanged
  // (where the conversion is exact: no floats, currency or translation).
  const bool exact = type != vxtSingle && type != vxtDouble && type != vxtExtended && type != vxtCurrency &&
                     type != vxtBCD && !((flags & 1) && (flags & 2));
  if ((flags & 4) && exact && type != vxtBoolean) VX_FUZZ_CHECK(again == engine);
  return 0;
}
