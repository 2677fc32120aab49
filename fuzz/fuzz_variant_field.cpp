// Variants into native fields and native field bytes into Variants (a
// client's values; a damaged record). Input: field type, field units and
// decimals, flags (code page, truncation, pad), Variant kind, then the
// Variant's payload; the payload also serves as the bytes of a stored field.
#include <cstring>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxllFormatSettings.h"
#include "vxllVariant.h"
#include "vxsdConst.h"
#include "vxsdNativeVariantConverter.h"

namespace {

TvxVariant MakeVariant(uint8_t kind, vxfuzz::TInput& in) {
  switch (kind % 14) {
    case 0: return TvxVariant();
    case 1: return TvxVariant::Null();
    case 2: return TvxVariant(in.Raw<int32_t>());
    case 3: return TvxVariant(in.Raw<int64_t>());
    case 4: return TvxVariant(in.Raw<double>());
    case 5: return TvxVariant::Date(in.Raw<double>());
    case 6: return TvxVariant::Currency(in.Raw<int64_t>());
    case 7: return TvxVariant((in.Byte() & 1) != 0);
    case 8: return TvxVariant::Single(in.Raw<float>());
    case 9: {
      std::vector<uint8_t> b = in.Rest();
      return TvxVariant::AnsiString(std::string(b.begin(), b.end()));
    }
    case 10: {
      std::vector<uint8_t> b = in.Rest();
      std::u16string s(b.size() / 2, u'\0');
      if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
      return TvxVariant(s);
    }
    case 11: return TvxVariant::ByteArray(in.Rest());
    case 12: {
      TvxBcd bcd;
      std::vector<uint8_t> b = in.Bytes(sizeof bcd);
      if (!b.empty()) std::memcpy(&bcd, b.data(), b.size());
      return TvxVariant::FmtBcd(bcd);
    }
    default: return TvxVariant::LongWord(in.Raw<uint32_t>());
  }
}

template <class F>
void Engine(F&& f) {
  try {
    f();
  } catch (const EvxBaseException&) {
  }
}

}  // namespace

VX_FUZZ_TARGET(variant_field) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const uint8_t type = in.Byte() % 31;
  int32_t units = in.Byte(), decimals = in.Byte() % 64;
  const uint8_t flags = in.Byte();
  const uint8_t kind = in.Byte();
  bool required = false;
  int32_t length;
  try {
    length = vxCalcFieldLength(static_cast<TvxFieldType>(type), units, decimals, required);
  } catch (const EvxBaseException&) {
    return 0;
  }
  if (length <= 0 || length > 4096) return 0;
  static const uint32_t codePages[] = {0, 1252, 1250, 437};
  const uint32_t cp = codePages[flags & 3];
  const bool trunc = (flags & 4) != 0;
  const int pad = (flags & 8) ? units : 0;
  const bool bcd = type == vxtBCD || type == vxtFmtBCD;
  const int padOrScale = bcd ? decimals : pad;
  const TvxFormatSettings& fs = vxLocaleFormatSettings((flags & 16) ? 0x0405 : 0x0409);

  // The stored bytes of a field, as a damaged record may hold them.
  std::vector<uint8_t> stored(static_cast<size_t>(length), 0);
  std::memcpy(stored.data(), in.Data(), in.Left() < stored.size() ? in.Left() : stored.size());
  TvxVariant read;
  Engine([&] { vxFieldToVariant(type, cp, length, stored.data(), pad, read); });

  const TvxVariant value = MakeVariant(kind, in);
  std::vector<uint8_t> field(static_cast<size_t>(length), 0xA5);
  bool written = false;
  Engine([&] {
    vxVariantToFieldFmt(fs, type, cp, trunc, length, field.data(), value, padOrScale, units);
    written = true;
  });
  if (written) Engine([&] { vxFieldToVariant(type, cp, length, field.data(), pad, read); });
  TvxDynByteArray bytes;
  Engine([&] { vxVariantToBytesFmt(fs, type, cp, bytes, value, padOrScale, units); });
  return 0;
}
