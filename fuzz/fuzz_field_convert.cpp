// Field converters of the restructuring layer over field bytes from a
// damaged or foreign record: every pair of field types the matrix offers
// (text to numbers and dates through the text readers, code-page recoding,
// byte arrays, numbers to text). A converter reads no more than the source
// field and writes no more than the target field. Input: source type,
// source units, target type, target units, target decimals, locale byte
// (bits 0-1 source, 2-3 target: none, en-US, de-DE, en-US with code page
// 437), data-loss action byte (3 = no descriptor), then the source bytes.
#include <cstring>
#include <memory>
#include <optional>

#include "vxFuzz.h"
#include "vxrsStartup.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldMapper.h"
#include "vxsdFieldMapperDescriptor.h"

namespace {

TvxFieldDescriptor* AddField(TvxDataDictionary& d, const char* name, uint8_t type, uint8_t units, uint8_t decimals,
                             int locale) {
  TvxFieldDescriptor* f =
      d.GetFieldsDescriptor()->AddField(name, "", static_cast<TvxFieldType>(type), units, decimals, false);
  if (locale != 0) {
    TvxLocaleDescriptor* l = f->AddLocaleDescriptor();
    l->SetLocale(locale == 2 ? 0x0407 : 0x0409);
    if (locale == 3) l->SetCodePageOverride(437);
  }
  return f;
}

}  // namespace

VX_FUZZ_TARGET(field_convert) {
  static const bool started = (vxRestructureStartup(), true);
  (void)started;
  vxfuzz::TInput in(data, size);
  const uint8_t sourceType = in.Byte() % vxFieldTypeCount, sourceUnits = in.Byte();
  const uint8_t targetType = in.Byte() % vxFieldTypeCount, targetUnits = in.Byte(), targetDecimals = in.Byte();
  const uint8_t locales = in.Byte(), action = in.Byte() & 3;
  const std::vector<uint8_t> bytes = in.Rest();

  TvxDataDictionary d;
  TvxFieldDescriptor *source, *target;
  try {
    source = AddField(d, "S", sourceType, sourceUnits, 0, locales & 3);
    target = AddField(d, "T", targetType, targetUnits, targetDecimals, (locales >> 2) & 3);
  } catch (const EvxBaseException&) {
    return 0;  // no such field
  }
  std::unique_ptr<TvxFieldMapperDescriptor> descriptor;
  if (action != 3) descriptor = std::make_unique<TvxFieldMapperDescriptor>(static_cast<TvxDataLossAction>(action));
  TvxFieldMapperMethod method;
  std::unique_ptr<TvxBaseFieldMapper> converter;
  try {
    converter = TvxBaseFieldMapper::FindFieldMapper(source, nullptr, target, nullptr, descriptor.get(), method);
  } catch (const EvxBaseException&) {
    return 0;
  }
  if (!method.Assigned()) return 0;

  // Exactly the source field's bytes in their own block; the target guarded.
  const size_t sourceLength = static_cast<size_t>(source->GetLength());
  const size_t targetLength = static_cast<size_t>(target->GetLength());
  std::unique_ptr<uint8_t[]> sourceBytes(new uint8_t[sourceLength ? sourceLength : 1]);
  std::memset(sourceBytes.get(), 0, sourceLength);
  if (!bytes.empty()) std::memcpy(sourceBytes.get(), bytes.data(), std::min(sourceLength, bytes.size()));
  std::vector<uint8_t> buffer(targetLength + 32, 0xA5);
  int32_t code = 0;
  try {
    code = method(sourceBytes.get(), buffer.data() + 16);
  } catch (const EvxBaseException&) {
  }
  (void)code;
  for (size_t i = 0; i < 16; ++i) VX_FUZZ_CHECK(buffer[i] == 0xA5 && buffer[16 + targetLength + i] == 0xA5);
  return 0;
}
