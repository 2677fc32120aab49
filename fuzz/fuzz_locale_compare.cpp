// 8-bit locale compares of texts from user data (CompareStringA), which
// read single-byte texts straight through per-byte collation weights: the
// answer must equal the comparison of the same texts in UTF-16
// (CompareStringW), and swapping the texts must swap the answer. Input:
// locale byte (an index into a small list of locales), flags byte (bit 0
// ignore case, bit 1 ignore non-space, bit 2 string sort, bit 3 ignore
// symbols), the first text's length byte, then both texts.
#include <string>
#include <string_view>

#include "vxFuzz.h"
#include "vxosNls.h"

namespace {

std::u16string Widen(uint32_t cp, std::string_view s) {
  if (s.empty()) return {};
  std::u16string w(s.size() * 2, u'\0');
  int n = vxos::MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return w;
}

}  // namespace

VX_FUZZ_TARGET(locale_compare) {
  if (size < 3) return 0;
  // en-US, ca-ES, cs-CZ, hu-HU, traditional Spanish, German phone book,
  // Danish, Turkish, Estonian, Vietnamese, Russian, Thai.
  static const struct {
    vxos::LCID lcid;
    uint32_t cp;
  } kLocales[] = {{0x0409, 1252}, {0x0403, 1252}, {0x0405, 1250}, {0x040E, 1250}, {0x040A, 1252}, {0x10407, 1252},
                  {0x0406, 1252}, {0x041F, 1254}, {0x0425, 1257}, {0x042A, 1258}, {0x0419, 1251}, {0x041E, 874}};
  const auto& locale = kLocales[data[0] % std::size(kLocales)];
  uint32_t flags = 0;
  if (data[1] & 1) flags |= vxos::NORM_IGNORECASE;
  if (data[1] & 2) flags |= vxos::NORM_IGNORENONSPACE;
  if (data[1] & 4) flags |= vxos::SORT_STRINGSORT;
  if (data[1] & 8) flags |= vxos::NORM_IGNORESYMBOLS;
  const size_t rest = size - 3;
  const size_t first = data[2] < rest ? data[2] : rest;
  // Each text in a block of its own length, so that a read beyond it is seen.
  const std::string a(reinterpret_cast<const char*>(data + 3), first);
  const std::string b(reinterpret_cast<const char*>(data + 3 + first), rest - first);
  const int answer = vxos::CompareStringA(locale.lcid, flags, a, b);
  VX_FUZZ_CHECK(answer >= vxos::CSTR_LESS_THAN && answer <= vxos::CSTR_GREATER_THAN);
  VX_FUZZ_CHECK(vxos::CompareStringA(locale.lcid, flags, b, a) == 4 - answer);
  VX_FUZZ_CHECK(answer == vxos::CompareStringW(locale.lcid, flags, Widen(locale.cp, a), Widen(locale.cp, b)));
  return 0;
}
