// LIKE patterns from user data: the pattern compiler (TvxSqlLikePattern)
// with and without an ESCAPE character and IGNORE CASE, then matching a
// text. Without ESCAPE the answer must equal a plain dynamic-programming
// match of "%" and "_"; a pattern never raises while it compiles or
// matches text. Input: flags byte (bit 0 IGNORE CASE, bit 1 ESCAPE), the
// ESCAPE code unit (2 bytes), the pattern length in code units (2 bytes),
// the pattern and then the text, both UTF-16LE.
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxllBytes.h"
#include "vxsqlExprStartup.h"
#include "vxsqlLikePattern.h"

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
  if (!ignoreCase && escape.empty()) VX_FUZZ_CHECK(answer == Reference(pattern, text));
  // Every text matches "%" followed by itself.
  if (escape.empty() && !ignoreCase && text.find(u'%') == std::u16string::npos &&
      text.find(u'_') == std::u16string::npos) {
    TvxSqlLikePattern self(u"%" + text, false, u"", nullptr);
    VX_FUZZ_CHECK(self.MatchesText(text));
  }
  return 0;
}
