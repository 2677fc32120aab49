// SQL literal forms of dates, times and timestamps.
#include "vxsdDateTimeParser.h"

#include "vxllVariant.h"

namespace {

std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

bool ParseDate(std::string_view text, TvxDateTime& value) {
  std::string_view s = Unquote(text);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  return vxTryEncodeDate(vxParseDigits(s, 1, 4), vxParseDigits(s, 6, 2), vxParseDigits(s, 9, 2), value);
}

// The time part starting at 1-based position `at` of an unquoted text that
// holds exactly the time (8 or 12 characters from there).
bool ParseTimeAt(std::string_view s, int at, TvxDateTime& value) {
  std::size_t len = s.size() - static_cast<std::size_t>(at - 1);
  std::size_t base = static_cast<std::size_t>(at - 1);
  if (len != 8 && len != 12) return false;
  if (s[base + 2] != ':' || s[base + 5] != ':') return false;
  if (len == 12 && s[base + 8] != '.') return false;
  int ms = len == 12 ? vxParseDigits(s, at + 9, 3) : 0;
  return vxTryEncodeTime(vxParseDigits(s, at, 2), vxParseDigits(s, at + 3, 2), vxParseDigits(s, at + 6, 2), ms, value);
}

bool ParseTime(std::string_view text, TvxDateTime& value) {
  std::string_view s = Unquote(text);
  if (s.size() != 8 && s.size() != 12) return false;
  return ParseTimeAt(s, 1, value);
}

bool ParseTimestamp(std::string_view text, TvxDateTime& value) {
  std::string_view s = Unquote(text);
  if (s.size() != 19 && s.size() != 23) return false;
  if (s[10] != ' ') return false;
  TvxDateTime d, t;
  if (!ParseDate(s.substr(0, 10), d) || !ParseTimeAt(s, 12, t)) return false;
  value = d >= 0 ? d + t : d - t;
  return true;
}

// The Variant's text; null and empty give "".
std::string VariantText(const TvxVariant& value) { return value.VarType() <= vxvtNull ? std::string() : value.AsString(); }

}  // namespace

int vxParseDigits(std::string_view text, int first, int length) {
  int v = 0;
  for (int i = first; i < first + length; ++i) {
    if (i < 1 || static_cast<std::size_t>(i) > text.size()) continue;
    char c = text[static_cast<std::size_t>(i - 1)];
    if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
  }
  return v;
}

bool vxIsSqlDate(std::string_view text) {
  TvxDateTime v;
  return ParseDate(text, v);
}

TvxDateTime vxSqlDateToDateTime(std::string_view text) {
  TvxDateTime v;
  if (!ParseDate(text, v))
    throw EvxBaseException::CreateMsgFmt("Invalid date format %.*s", static_cast<int>(text.size()), text.data());
  return v;
}

TvxDateTime vxSqlDateValue(const TvxVariant& value) {
  std::string s = VariantText(value);
  TvxDateTime v;
  if (!ParseDate(s, v)) throw EvxBaseException::CreateMsgFmt("Invalid date format %s", s.c_str());
  return v;
}

bool vxIsSqlTime(std::string_view text) {
  TvxDateTime v;
  return ParseTime(text, v);
}

TvxDateTime vxSqlTimeToDateTime(std::string_view text) {
  TvxDateTime v;
  if (!ParseTime(text, v))
    throw EvxBaseException::CreateMsgFmt("Invalid time format %.*s", static_cast<int>(text.size()), text.data());
  return v;
}

TvxDateTime vxSqlTimeValue(const TvxVariant& value) {
  std::string s = VariantText(value);
  TvxDateTime v;
  if (!ParseTime(s, v)) throw EvxBaseException::CreateMsgFmt("Invalid time format %s", s.c_str());
  return v;
}

bool vxIsSqlTimestamp(std::string_view text) {
  TvxDateTime v;
  return ParseTimestamp(text, v);
}

TvxDateTime vxSqlTimestampToDateTime(std::string_view text) {
  TvxDateTime v;
  if (!ParseTimestamp(text, v))
    throw EvxBaseException::CreateMsgFmt("Invalid date/time format %.*s", static_cast<int>(text.size()), text.data());
  return v;
}

TvxDateTime vxSqlTimestampValue(const TvxVariant& value) {
  std::string s = VariantText(value);
  TvxDateTime v;
  if (!ParseTimestamp(s, v)) throw EvxBaseException::CreateMsgFmt("Invalid date/time format %s", s.c_str());
  return v;
}
