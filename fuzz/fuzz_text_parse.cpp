// Text to numbers, dates and BCD values: the float, currency and integer
// parsers, date and time text in a locale's formats, SQL date and time
// literals, BCD text, date-time format strings, and Variant text
// conversions. Input: a byte choosing the locale, then the text. Currency
// and BCD text written back from a parsed value parses to the same value.
#include <string>
#include <string_view>
#include <cmath>

#include "vxFuzz.h"
#include "vxllFormatSettings.h"
#include "vxllVariant.h"
#include "vxsdDateTimeParser.h"
#include "vxsdFmtBcd.h"

namespace {

template <class F>
void Engine(F&& f) {
  try {
    f();
  } catch (const EvxBaseException&) {
  }
}

}  // namespace

VX_FUZZ_TARGET(text_parse) {
  vxfuzz::Startup();
  if (size < 1) return 0;
  static const uint32_t lcids[] = {0x0409, 0x0405, 0x0407, 0x0411};
  const TvxFormatSettings& fs = vxLocaleFormatSettings(lcids[data[0] & 3]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  double f;
  if (vxTryStrToFloat(text, f, fs)) VX_FUZZ_CHECK(std::isfinite(f));
  int64_t c;
  if (vxTryStrToCurr(text, c, fs)) {
    int64_t back;
    VX_FUZZ_CHECK(vxTryStrToCurr(vxCurrToStr(c, fs), back, fs) && back == c);
  }
  int64_t i;
  vxTryStrToInt64(text, i);
  TvxDateTime d;
  if (vxTryStrToDate(text, d, fs)) Engine([&] { vxDateToStr(d, fs); });
  if (vxTryStrToTime(text, d, fs)) Engine([&] { vxTimeToStr(d, fs); });
  if (vxTryStrToDateTime(text, d, fs)) Engine([&] { vxDateTimeToStr(d, fs); });

  if (vxIsSqlDate(text)) Engine([&] { vxSqlDateToDateTime(text); });
  if (vxIsSqlTime(text)) Engine([&] { vxSqlTimeToDateTime(text); });
  if (vxIsSqlTimestamp(text)) Engine([&] { vxSqlTimestampToDateTime(text); });
  const TvxVariant wide(std::u16string(text.begin(), text.end()));
  Engine([&] { vxSqlDateValue(wide); });
  Engine([&] { vxSqlTimeValue(wide); });
  Engine([&] { vxSqlTimestampValue(wide); });

  TvxBcd bcd;
  if (vxTryStrToBcdSepImpl(text, fs.DecimalSeparator, bcd)) {
    TvxBcd back;
    VX_FUZZ_CHECK(vxTryStrToBcdSepImpl(vxBcdTextSep(bcd, fs.DecimalSeparator), fs.DecimalSeparator, back));
    VX_FUZZ_CHECK(vxBcdCompareImpl(bcd, back) == 0);
    Engine([&] { vxBcdToCurrImpl(bcd, c); });
  }

  // The text as a date-time format (formats are stored in locale settings).
  if (text.size() < 256) Engine([&] { vxFormatDateTime(text, 45351.5123, fs); });

  const TvxVariant ansi = TvxVariant::AnsiString(std::string(text));
  for (const TvxVariant* v : {&ansi, &wide}) {
    Engine([&] { v->AsInteger(); });
    Engine([&] { v->AsInt64(); });
    Engine([&] { v->AsDouble(); });
    Engine([&] { v->AsCurrency(); });
    Engine([&] { v->AsDateTime(); });
    Engine([&] { v->AsBoolean(); });
  }
  return 0;
}
