// Statement texts of the client query: the ":name" parameter markers are
// found outside quotes and comments and replaced by "?". Input: UTF-16 code
// units (little-endian pairs). The parser never raises, never lengthens
// the text, and the text it answers holds no further marker.
#include <cstring>

#include "vxFuzz.h"
#include "vxdbQuery.h"

VX_FUZZ_TARGET(query_text) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  TParams params;
  const std::u16string out = vxdbParseSQL(text, &params);
  VX_FUZZ_CHECK(out.size() <= text.size());
  VX_FUZZ_CHECK(out.find(u'\0') == std::u16string::npos);
  TParams again;
  VX_FUZZ_CHECK(vxdbParseSQL(out, &again) == out);
  VX_FUZZ_CHECK(again.Count() == 0);
  return 0;
}
