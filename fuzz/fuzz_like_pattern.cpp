// LIKE patterns from user data: the pattern compiler (TvxSqlLikePattern)
// with and without an ESCAPE character and IGNORE CASE, then matching a
// text. Without ESCAPE the answer must equal a plain dynamic-programming
// match of "%" and "_"; a pattern never raises while it compiles or
// matches text. Input: flags byte (bit 0 IGNORE CASE, bit 1 ESCAPE), the
// ESCAPE code unit (2 bytes), the pattern length in code units (2 bytes),
// the pattern and then the text, both UTF-16LE. The text's bytes are also
// matched as a stored 8-bit text in place (flags bits 2-3: code page 1252,
// 1254, 1251 or 1253) and must answer as their widened text does.
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxllBytes.h"
#include "vxosNls.h"
#include "vxsqlExprStartup.h"
#include "vxsqlLikePattern.h"
#include "vxsqlLiterals.h"

namespace {

std::u16string Units(const uint8_t* data, size_t count) {
  std::u16string s;
  for (size_t i = 0; i < count; ++i) s.push_back(static_cast<char16_t>(vxll::GetU16(data + 2 * i)));
  return s;
}

// "%" any run, "_" one code unit, everything else itself.
bool Reference(const std::u16string& p, const std::u16string& t) {
  std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(t.size() + 1, false));
  m[0][0] = true;
  for (size_t i = 1; i <= p.size(); ++i) {
    for (size_t j = 0; j <= t.size(); ++j) {
      if (p[i - 1] == u'%')
        m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      else if (j > 0)
        m[i][j] = m[i - 1][j - 1] && (p[i - 1] == u'_' || p[i - 1] == t[j - 1]);
    }
  }
  return m[p.size()][t.size()];
}

}  // namespace

VX_FUZZ_TARGET(like_pattern) {
  if (size < 5) return 0;
  vxSqlExprStartup();
  const uint8_t flags = data[0];
  const char16_t escapeUnit = static_cast<char16_t>(vxll::GetU16(data + 1));
  size_t patternUnits = vxll::GetU16(data + 3);
  const size_t units = (size - 5) / 2;
  if (patternUnits > units) patternUnits = units;
  const std::u16string pattern = Units(data + 5, patternUnits);
  const std::u16string text = Units(data + 5 + 2 * patternUnits, units - patternUnits);
  const bool ignoreCase = (flags & 1) != 0;
  const std::u16string escape = (flags & 2) != 0 ? std::u16string(1, escapeUnit) : std::u16string();
  TvxSqlLikePattern compiled(pattern, ignoreCase, escape, nullptr);
  const bool answer = compiled.MatchesText(text);
  // The text's bytes as a stored 8-bit text of a single-byte code page
  // (flags bits 2-3 choose it) answer in place what their widening answers.
  {
    static const uint32_t pages[] = {1252, 1254, 1251, 1253};
    const uint32_t page = pages[(flags >> 2) & 3];
    const char16_t* table = vxos::SingleByteCodePageTable(page);
    const uint8_t* bytes = data + 5 + 2 * patternUnits;
    const size_t count = size - 5 - 2 * patternUnits;
    std::u16string wide;
    for (size_t i = 0; i < count; ++i) wide += table[bytes[i]];
    bool stored = false;
    if (compiled.MatchesStored(bytes, static_cast<int64_t>(count), table, nullptr, stored))
      VX_FUZZ_CHECK(stored == compiled.MatchesText(ignoreCase ? vxSqlWideUpperCase(wide, nullptr) : wide));
  }
  if (!ignoreCase && escape.empty()) VX_FUZZ_CHECK(answer == Reference(pattern, text));
  // Every text matches "%" followed by itself.
  if (escape.empty() && !ignoreCase && text.find(u'%') == std::u16string::npos &&
      text.find(u'_') == std::u16string::npos) {
    TvxSqlLikePattern self(u"%" + text, false, u"", nullptr);
    VX_FUZZ_CHECK(self.MatchesText(text));
  }
  return 0;
}
