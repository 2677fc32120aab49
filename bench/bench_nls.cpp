// National-language layer and value conversions: comparisons, sort keys,
// code-page conversions and native-value round trips per second.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vxllStartup.h"
#include "vxllVariant.h"
#include "vxosNls.h"
#include "vxsdNativeVariantConverter.h"

namespace {

void Measure(const char* name, int rounds, const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %10.0f ops/s  (%.1f ns/op)\n", name, rounds / s, s * 1e9 / rounds);
}

}  // namespace

int main() {
  vxFoundationStartup();
  const std::vector<std::u16string> words = {u"\u017Elu\u0165ou\u010Dk\u00FD", u"hotel", u"chata", u"cukr",
                                             u"\u010Daj", u"co-op", u"Coop", u"abcdefghijklmnop"};
  volatile int sink = 0;
  int n = 0;
  Measure("CompareStringW en-US", 1000000, [&] {
    sink = sink + vxos::CompareStringW(0x0409, 0, words[n % 8], words[(n + 3) % 8]);
    ++n;
  });
  Measure("CompareStringW cs-CZ NORM_IGNORECASE", 1000000, [&] {
    sink = sink + vxos::CompareStringW(0x0405, vxos::NORM_IGNORECASE, words[n % 8], words[(n + 3) % 8]);
    ++n;
  });
  Measure("CompareStringW unknown locale (binary)", 1000000, [&] {
    sink = sink + vxos::CompareStringW(0x0C0F, 0, words[n % 8], words[(n + 3) % 8]);
    ++n;
  });
  char16_t key[256];
  Measure("LCMapStringW sort key cs-CZ", 500000, [&] {
    const auto& w = words[n++ % 8];
    sink = sink + vxos::LCMapStringW(0x0405, vxos::LCMAP_SORTKEY, w.data(), static_cast<int>(w.size()), key, 512);
  });
  Measure("LCMapStringW upper cs-CZ", 1000000, [&] {
    const auto& w = words[n++ % 8];
    sink = sink + vxos::LCMapStringW(0x0405, vxos::LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()), key, 256);
  });
  const std::string text(64, '\x9E');
  char16_t wide[128];
  Measure("MultiByteToWideChar 1250, 64 bytes", 1000000, [&] {
    sink = sink + vxos::MultiByteToWideChar(1250, 0, text.data(), 64, wide, 128);
  });
  char bytes[256];
  Measure("WideCharToMultiByte 1250, 64 units", 1000000, [&] {
    sink = sink + vxos::WideCharToMultiByte(1250, 0, wide, 64, bytes, 256);
  });
  Measure("WideCharToMultiByte 932, 64 units", 200000, [&] {
    sink = sink + vxos::WideCharToMultiByte(932, 0, wide, 64, bytes, 256);
  });
  uint8_t field[32] = {};
  TvxVariant v(u"hello world");
  Measure("Variant to NullString field and back", 500000, [&] {
    vxVariantToField(vxtNullString, 1250, false, 32, field, v, 0, 0);
    TvxVariant back;
    vxFieldToVariant(vxtNullString, 1250, 32, field, 0, back);
    sink = sink + static_cast<int>(back.RawOleStr().size());
  });
  TvxVariant d(12.5);
  Measure("Variant to Int32 field", 2000000, [&] {
    vxVariantToField(vxtInt32, 0, false, 4, field, d, 0, 0);
  });
  return sink == 42 ? 1 : 0;
}
