// Tests of vxsdDateTimeParser, vxsdFmtBcd, vxllVariant,
// vxsdNativeVariantConverter, vxllFormatSettings.
//
// Value conversions: date/time literals and text, BCD, currency, Variants and
// native field values.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vxllFormatSettings.h"
#include "vxllStartup.h"
#include "vxllVariant.h"
#include "vxosNls.h"
#include "vxsdDateTimeParser.h"
#include "vxsdFmtBcd.h"
#include "vxsdNativeVariantConverter.h"

namespace {

class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    vxFoundationStartup();
    vxResetGlobalFormatSettings();
  }
  static TvxFormatSettings Settings(uint32_t lcid) {
    TvxFormatSettings fs;
    vxGetLocaleFormatSettings(lcid, fs);
    return fs;
  }
};

// The raw message of the engine exception `f` raises; fails when it raises
// none or another class.
template <class E>
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.GetRawMessage();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    return "<other>";
  }
  ADD_FAILURE() << "nothing raised";
  return "<none>";
}

void ExpectDate(TvxDateTime v, int y, int m, int d, int h = 0, int n = 0, int s = 0, int z = 0) {
  int yy, mm, dd, hh, nn, ss, zz;
  vxDecodeDate(v, yy, mm, dd);
  vxDecodeTime(v, hh, nn, ss, zz);
  EXPECT_EQ(yy, y);
  EXPECT_EQ(mm, m);
  EXPECT_EQ(dd, d);
  EXPECT_EQ(hh, h);
  EXPECT_EQ(nn, n);
  EXPECT_EQ(ss, s);
  EXPECT_EQ(zz, z);
}

// ---- SQL date/time literals ------------------------------------------------------

TEST_F(Values, SqlLiteralValidity) {
  struct Case {
    const char* text;
    bool date, time, timestamp;
  } cases[] = {
      {"'2024-02-29'", true, false, false},
      {"2024-02-29", true, false, false},
      {"2023-02-29", false, false, false},  // no such day
      {"2024-2-29", false, false, false},   // length
      {"2024/02/29", false, false, false},  // separators
      {"0000-01-01", false, false, false},  // no year 0
      {"9999-12-31", true, false, false},
      {"2024-13-01", false, false, false},
      {"'2024-02-29", false, false, false},  // one quote only
      {"2024-1a-01", true, false, false},    // other characters in a field are skipped: month 1
      {"12:30:45", false, true, false},
      {"'23:59:59.999'", false, true, false},
      {"12:30:45.5", false, false, false},  // length 10
      {"12:30:45.500", false, true, false},
      {"24:00:00", false, false, false},
      {"23:59:60", false, false, false},
      {"12-30-45", false, false, false},
      {"2024-02-29 12:30:45", false, false, true},
      {"'2024-02-29 12:30:45.123'", false, false, true},
      {"2024-02-29T12:30:45", false, false, false},  // blank at 11
      {"2024-02-29 12:30", false, false, false},
      {"2023-02-29 12:30:45", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxIsSqlDate(c.text), c.date) << c.text;
    EXPECT_EQ(vxIsSqlTime(c.text), c.time) << c.text;
    EXPECT_EQ(vxIsSqlTimestamp(c.text), c.timestamp) << c.text;
  }
  EXPECT_EQ(vxParseDigits("2024-1a-01", 6, 2), 1);
  EXPECT_EQ(vxParseDigits("ab12", 1, 10), 12);
}

TEST_F(Values, SqlLiteralValues) {
  ExpectDate(vxSqlDateToDateTime("'2024-02-29'"), 2024, 2, 29);
  ExpectDate(vxSqlTimeToDateTime("12:30:45.500"), 1899, 12, 30, 12, 30, 45, 500);
  ExpectDate(vxSqlTimestampToDateTime("2024-02-29 12:30:45.007"), 2024, 2, 29, 12, 30, 45, 7);
  ExpectDate(vxSqlTimestampToDateTime("1800-01-01 06:00:00"), 1800, 1, 1, 6);  // before 1899-12-30
  ExpectDate(vxSqlDateValue(TvxVariant(u"2024-02-29")), 2024, 2, 29);
  ExpectDate(vxSqlTimestampValue(TvxVariant::AnsiString("'2000-01-01 00:00:01'")), 2000, 1, 1, 0, 0, 1);

  EXPECT_EQ(RaisedText<EvxBaseException>([] { vxSqlDateValue(TvxVariant(u"2024-02-30")); }),
            "Invalid date format 2024-02-30");
  EXPECT_EQ(RaisedText<EvxBaseException>([] { vxSqlTimeValue(TvxVariant(u"12:30:45.5")); }),
            "Invalid time format 12:30:45.5");
  EXPECT_EQ(RaisedText<EvxBaseException>([] { vxSqlTimestampValue(TvxVariant(u"2024-02-29")); }),
            "Invalid date/time format 2024-02-29");
  EXPECT_EQ(RaisedText<EvxBaseException>([] { vxSqlDateValue(TvxVariant::Null()); }), "Invalid date format ");
  EXPECT_EQ(RaisedText<EvxBaseException>([] { vxSqlDateToDateTime("x"); }), "Invalid date format x");
  try {
    vxSqlDateValue(TvxVariant(u"x"));
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 0);  // no code
  }
}

// ---- Date-time values and text -------------------------------------------------------

TEST_F(Values, TimeStamps) {
  struct Case {
    double value;
    int32_t date, time;
  } cases[] = {{0.0, 693594, 0},           {1.5, 693595, 43200000}, {-1.25, 693593, 21600000},
               {-0.5, 693594, 43200000},   {45351.0, 738945, 0},    {1.0 / 86400000.0, 693594, 1}};
  for (const auto& c : cases) {
    TvxDateTimeTimeStamp s = vxDateTimeToTimeStamp(c.value);
    EXPECT_EQ(s.Date, c.date) << c.value;
    EXPECT_EQ(s.Time, c.time) << c.value;
  }
  EXPECT_DOUBLE_EQ(vxTimeStampToDateTime({21600000, 693593}), -1.25);
  EXPECT_DOUBLE_EQ(vxTimeStampToDateTime({43200000, 693595}), 1.5);
  EXPECT_DOUBLE_EQ(vxTimeStampToMSecs({5, 1}), 86400005.0);
  TvxDateTimeTimeStamp s = vxMSecsToTimeStamp(86400005.0);
  EXPECT_EQ(s.Date, 1);
  EXPECT_EQ(s.Time, 5);
  ExpectDate(vxTimeStampToDateTime({0, 1}), 1, 1, 1);
  EXPECT_EQ(vxDayOfWeek(vxEncodeDate(2024, 2, 29)), 5);  // Thursday
  EXPECT_EQ(RaisedText<EvxConvertError>([] { vxEncodeDate(2023, 2, 29); }), "Invalid argument to date encode");
}

// The cached settings of a locale, asked for from several threads at once
// and after the thread's locale changed: every answer is that locale's
// (one record per locale, wherever asked), never the one a thread asked
// for before.
TEST_F(Values, LocaleSettingsAnswerTheLocaleAskedForOnEveryThread) {
  const uint32_t locales[] = {0x0409, 0x0405, 0x0407};
  std::vector<TvxFormatSettings> want;
  std::vector<const TvxFormatSettings*> records;
  for (uint32_t lcid : locales) {
    want.push_back(Settings(lcid));
    records.push_back(&vxLocaleFormatSettings(lcid));
  }
  ASSERT_NE(want[0].DecimalSeparator, want[1].DecimalSeparator) << "the locales tell each other apart";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const size_t n = static_cast<size_t>((i / (t + 1) + t) % 3);
        const TvxFormatSettings& fs = vxLocaleFormatSettings(locales[n]);
        if (&fs != records[n] || fs.DecimalSeparator != want[n].DecimalSeparator ||
            fs.ShortDateFormat != want[n].ShortDateFormat)
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const uint32_t before = vxos::GetThreadLocale();
  for (size_t n : {1, 2, 0, 1}) {
    ASSERT_TRUE(vxos::SetThreadLocale(locales[n]));
    EXPECT_EQ(&vxThreadFormatSettings(), records[n]) << std::hex << locales[n];
  }
  vxos::SetThreadLocale(before);
}

TEST_F(Values, DateTimeText) {
  TvxDateTime v = vxEncodeDate(2024, 2, 29) + vxEncodeTime(13, 5, 9, 7);
  TvxDateTime midnight = vxEncodeDate(2024, 2, 29);
  TvxFormatSettings en = Settings(0x0409), cs = Settings(0x0405), de = Settings(0x0407);
  struct Case {
    const TvxFormatSettings* fs;
    const char* format;
    TvxDateTime value;
    std::string text;
  } cases[] = {
      {&en, "c", v, "2/29/2024 1:05:09 PM"},
      {&en, "c", midnight, "2/29/2024"},
      {&cs, "c", v, "29.02.2024 13:05:09"},
      {&de, "c", v, "29.02.2024 13:05:09"},
      {&en, "yyyy-mm-dd hh:nn:ss.zzz", v, "2024-02-29 13:05:09.007"},
      {&en, "hh:mm", v, "13:05"},  // m right after an hour is minutes
      {&en, "h:mm am/pm", v, "1:05 pm"},
      {&en, "dddd d mmmm yy", v, "Thursday 29 February 24"},
      {&cs, "dddd d mmmm", v, "\xE8tvrtek 29 \xFAnor"},  // in 1250
      {&en, "ddd mmm", v, "Thu Feb"},
      {&en, "'at' h 'o''clock'", v, "at 13 oclock"},  // no am/pm: 24 hours
      {&en, "d/m/yyyy", v, "29/2/2024"},
      {&cs, "d/m/yyyy", v, "29.2.2024"},  // "/" is the date separator
      {&en, "tt", v, "1:05:09 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(vxFormatDateTime(c.format, c.value, *c.fs), c.text) << c.format;

  // Text back to values.
  struct Parse {
    const TvxFormatSettings* fs;
    const char* text;
    bool ok;
    TvxDateTime value;
  } parses[] = {
      {&en, "2/29/2024 1:05:09 PM", true, vxEncodeDate(2024, 2, 29) + vxEncodeTime(13, 5, 9, 0)},
      {&en, " 2/29/2024 ", true, midnight},
      {&en, "12:00 AM", true, 0},
      {&en, "12:30 PM", true, vxEncodeTime(12, 30, 0, 0)},
      {&en, "13:00 PM", false, 0},
      {&cs, "29.02.2024 13:05:09", true, vxEncodeDate(2024, 2, 29) + vxEncodeTime(13, 5, 9, 0)},
      {&cs, "29.02.2024 13:05:09,250", true, vxEncodeDate(2024, 2, 29) + vxEncodeTime(13, 5, 9, 250)},
      {&cs, "2/29/2024", false, 0},
      {&en, "2/30/2024", false, 0},
      {&en, "2/29/2024 25:00", false, 0},
      {&en, "2/29/2024 x", false, 0},
  };
  for (const auto& p : parses) {
    TvxDateTime out = -1;
    EXPECT_EQ(vxTryStrToDateTime(p.text, out, *p.fs), p.ok) << p.text;
    if (p.ok) {
      EXPECT_NEAR(out, p.value, 1e-9) << p.text;
    }
  }
  EXPECT_EQ(RaisedText<EvxConvertError>([&] { vxStrToDateTime("2/30/2024", en); }),
            "'2/30/2024' is not a valid date and time");
}

TEST_F(Values, FloatText) {
  TvxFormatSettings en = Settings(0x0409), cs = Settings(0x0405);
  struct Case {
    double value;
    const char* en;
  } cases[] = {{0, "0"},
               {1.5, "1.5"},
               {-2.25, "-2.25"},
               {123456789012345.0, "123456789012345"},
               {1e15, "1E15"},
               {1.5e20, "1.5E20"},
               {0.1, "0.1"},
               {1e-5, "0.00001"},
               {1e-6, "1E-6"},
               {1.0 / 3.0, "0.333333333333333"},
               {2.0 / 3.0, "0.666666666666667"},
               {std::nan(""), "NAN"}};
  for (const auto& c : cases) EXPECT_EQ(vxFloatToStr(c.value, en), c.en) << c.en;
  EXPECT_EQ(vxFloatToStr(1.5, cs), "1,5");

  struct Parse {
    const TvxFormatSettings* fs;
    const char* text;
    bool ok;
    double value;
  } parses[] = {{&en, "1.5", true, 1.5},     {&cs, "1,5", true, 1.5},    {&cs, "1.5", false, 0},
                {&en, " 2e3 ", true, 2000},   {&en, "-.5", true, -0.5},   {&en, "1e400", false, 0},
                {&en, "1e-400", true, 0},     {&en, "abc", false, 0},     {&en, "1,000", false, 0},
                {&en, "", false, 0},          {&en, "5.", true, 5},       {&en, "+7", true, 7},
                // blanks only around the number, no other control character
                {&en, "\x01+6", false, 0},    {&en, "5\x1f", false, 0},   {&en, "\t5", false, 0},
                {&en, "5\n", false, 0},       {&en, "  -5  ", true, -5}};
  for (const auto& p : parses) {
    double out = -1;
    EXPECT_EQ(vxTryStrToFloat(p.text, out, *p.fs), p.ok) << p.text;
    if (p.ok) {
      EXPECT_DOUBLE_EQ(out, p.value) << p.text;
    }
  }
  EXPECT_EQ(RaisedText<EvxConvertError>([&] { vxStrToFloat("abc", en); }), "'abc' is not a valid floating point value");
}

TEST_F(Values, CurrencyText) {
  TvxFormatSettings en = Settings(0x0409);
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"12.345", true, 123450},
      {"1.23455", true, 12346},   // 1.23455 -> halves to even: 1.2346
      {"1.23445", true, 12344},   // -> 1.2344
      {"1.234451", true, 12345},
      {"-0.00005", true, 0},
      {"922337203685477.5807", true, INT64_MAX},
      {"922337203685477.5808", false, 0},
      {"-922337203685477.5808", true, INT64_MIN},
      {"1e3", true, 10000000},
      {"x", false, 0},
      {" 1.5 ", true, 15000},
      {"\x01+6", false, 0},
      {"5\x1f", false, 0},
      {"\t5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -1;
    EXPECT_EQ(vxTryStrToCurr(c.text, v, en), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(vxCurrToStr(123450, en), "12.345");
  EXPECT_EQ(vxCurrToStr(-5, en), "-0.0005");
  EXPECT_EQ(vxCurrToStr(INT64_MIN, en), "-922337203685477.5808");
}

// ---- BCD ------------------------------------------------------------------------------

std::string Digits(const TvxBcd& b) {
  std::string s;
  for (int i = 0; i < b.Precision; ++i) s.push_back(static_cast<char>('0' + b.Digit(i)));
  return s;
}

TvxBcd Bcd(const char* text) {
  TvxBcd b;
  EXPECT_TRUE(vxTryStrToBcdSep(text, '.', b)) << text;
  return b;
}

TEST_F(Values, TextToBcd) {
  std::string longInt(64, '9'), tooLongInt(65, '9');
  std::string longFraction = "1234567890." + std::string(59, '5');  // 70 characters
  struct Case {
    std::string text;
    bool ok;
    int precision, places;
    bool negative;
    std::string digits;
    std::string back;  // vxBcdText
  } cases[] = {
      {"1.50", true, 3, 2, false, "150", "1.5"},
      {"0", true, 8, 2, false, "00000000", "0"},
      {"", true, 8, 2, false, "00000000", "0"},
      {"-0.0", true, 1, 1, true, "0", "0"},
      {"-12.345", true, 5, 3, true, "12345", "-12.345"},
      {"007", true, 1, 0, false, "7", "7"},
      {"0.05", true, 2, 2, false, "05", "0.05"},
      {"5.", true, 1, 0, false, "5", "5"},
      {"-", true, 10, 2, false, "0000000000", "0"},
      {"120", true, 3, 0, false, "120", "120"},
      {longInt, true, 64, 0, false, longInt, longInt},
      {longFraction, true, 63, 53, false, "1234567890" + std::string(53, '5'), longFraction.substr(0, 64)},
      {tooLongInt, false, 0, 0, false, "", ""},  // refused, not truncated
      {"1.2.3", false, 0, 0, false, "", ""},
      {"1e5", false, 0, 0, false, "", ""},
      {"+5", false, 0, 0, false, "", ""},
      {"12-", false, 0, 0, false, "", ""},
      {"1,5", false, 0, 0, false, "", ""},
  };
  for (const auto& c : cases) {
    TvxBcd b;
    ASSERT_EQ(vxTryStrToBcdSep(c.text, '.', b), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(b.Precision, c.precision) << c.text;
    EXPECT_EQ(b.Places(), c.places) << c.text;
    EXPECT_EQ(b.Negative(), c.negative) << c.text;
    EXPECT_EQ(Digits(b), c.digits) << c.text;
    EXPECT_EQ(vxBcdTextSep(b, '.'), c.back) << c.text;
  }
  // The locale's separator.
  EXPECT_EQ(vxBcdTextSep(Bcd("-1.25"), ','), "-1,25");
  vxGlobalFormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(vxBcdText(Bcd("1.25")), "1,25");
  EXPECT_EQ(Digits(vxStrToBcd("1,25")), "125");
  EXPECT_EQ(RaisedText<EvxBcdException>([] { vxStrToBcd("1.25"); }), "1.25 is not a valid BCD value");
  vxResetGlobalFormatSettings();
}

TEST_F(Values, BcdTextRefusesBadPrecision) {
  TvxBcd b = Bcd("1");
  b.Precision = 0;
  EXPECT_EQ(RaisedText<EvxBcdOverflowException>([&] { vxBcdText(b); }), "BCD overflow");
  b.Precision = 65;
  EXPECT_EQ(RaisedText<EvxBcdOverflowException>([&] { vxBcdText(b); }), "BCD overflow");
}

TEST_F(Values, BcdFieldStorage) {
  struct Case {
    const char* text;
    int p, s;
    uint32_t flags;
    std::string digits;
  } cases[] = {
      {"123.456", 6, 3, 0, "123456"},
      {"123.456", 8, 4, 0, "01234560"},
      {"123.456", 5, 2, vxBcdLossBelow, "12345"},
      {"123.456", 4, 3, vxBcdLossAbove, "3456"},
      {"123.456", 2, 0, vxBcdLossAbove | vxBcdLossBelow, "23"},
      {"0.001", 3, 2, vxBcdLossBelow, "000"},
      {"100", 2, 0, vxBcdLossAbove, "00"},
      {"-7.5", 4, 1, 0, "0075"},
  };
  for (const auto& c : cases) {
    uint8_t buf[34];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(vxBcdToBcdField(Bcd(c.text), buf, c.p, c.s), c.flags) << c.text << " " << c.p << "," << c.s;
    TvxBcd f;
    std::memcpy(&f, buf, 34);
    EXPECT_EQ(f.Precision, c.p);
    EXPECT_EQ(f.Places(), c.s);
    EXPECT_EQ(Digits(f), c.digits) << c.text;
    EXPECT_EQ(f.Negative(), c.text[0] == '-');
    for (int i = (c.p + 1) / 2 + 2; i < 34; ++i) EXPECT_EQ(buf[i], 0) << "byte " << i;
  }
  uint8_t buf[34];
  EXPECT_NO_THROW(vxBcdToBcdFieldCheck(Bcd("123.456"), buf, 5, 2, vxBcdLossBelow));
  try {
    vxBcdToBcdFieldCheck(Bcd("123.456"), buf, 4, 3, vxBcdLossBelow);
    ADD_FAILURE();
  } catch (const EvxBcdOverflow& e) {
    EXPECT_EQ(e.GetErrorCode(), 9985);
    EXPECT_EQ(e.GetRawMessage(), "BCD overflow");
  }
  EXPECT_EQ(vxCurrencyToBcdField(123400, buf, 5, 2), 0u);              // 12.34
  EXPECT_EQ(vxCurrencyToBcdField(123450, buf, 5, 2), vxBcdLossBelow);  // 12.34|5
  EXPECT_THROW(vxCurrencyToBcdFieldCheck(-1234560000, buf, 5, 2, vxBcdLossBelow), EvxBcdOverflow);
}

TEST_F(Values, BcdCompareAndCurrency) {
  struct Cmp {
    const char* a;
    const char* b;
    int r;
  } cmps[] = {{"1.50", "1.5", 0},   {"-1", "0", -1},     {"0", "-0.0", 0},        {"10", "9.99", 1},
              {"-10", "-9.99", -1}, {"0.05", "0.5", -1}, {"007", "7", 0},         {"123.456", "123.4561", -1}};
  for (const auto& c : cmps) {
    EXPECT_EQ(vxBcdCompare(Bcd(c.a), Bcd(c.b)), c.r) << c.a << " " << c.b;
    EXPECT_EQ(vxBcdCompare(Bcd(c.b), Bcd(c.a)), -c.r) << c.a << " " << c.b;
  }
  struct Curr {
    const char* text;
    bool ok;
    int64_t value;
  } currs[] = {{"1.23456", true, 12346}, {"0.00005", true, 0},  {"0.00015", true, 2},
               {"-12.5", true, -125000}, {"922337203685477.5807", true, INT64_MAX},
               {"99999999999999999999", false, 0}};
  for (const auto& c : currs) {
    int64_t v = -1;
    EXPECT_EQ(vxBcdToCurr(Bcd(c.text), v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  TvxBcd empty;
  int64_t v;
  EXPECT_FALSE(vxBcdToCurr(empty, v));  // precision 0
  EXPECT_DOUBLE_EQ(vxBcdToDouble(Bcd("-1.25")), -1.25);
  // Floats whose text has an exponent still have their BCD form.
  EXPECT_EQ(vxBcdTextSep(vxDoubleToBcd(1.5e20), '.'), "150000000000000000000");
  EXPECT_EQ(vxBcdTextSep(vxDoubleToBcd(1e-6), '.'), "0.000001");
  EXPECT_EQ(vxBcdTextSep(vxDoubleToBcd(-2.5), '.'), "-2.5");
}

TEST_F(Values, CurrencyForBcdFields) {
  struct Case {
    int64_t currency;
    int p, s;
    bool ok;
    int64_t result;
  } cases[] = {
      {123450, 5, 2, true, 123400},     // 12.345 -> 12.34 (tie to even)
      {123550, 5, 2, true, 123600},     // 12.355 -> 12.36
      {123650, 5, 2, true, 123600},     // 12.365 -> 12.36
      {-123450, 5, 2, true, -123400},
      {123456, 6, 4, true, 123456},     // four places: unchanged
      {125000, 3, 0, true, 120000},     // 12.5 -> 12
      {135000, 3, 0, true, 140000},     // 13.5 -> 14
      {9999900, 5, 2, true, 9999900},   // 999.99
      {10000000, 5, 2, false, 0},       // 1000.00 needs four integer digits
      {9999999, 5, 2, false, 0},        // 999.9999 rounds to 1000.00
      {10000, 2, 2, false, 0},          // precision equal to scale
      {0, 2, 2, false, 0},
      {INT64_MAX, 19, 2, true, INT64_MAX - 7 + 0},  // 922337203685477.5807 -> .58 (needs 15 digits)
      {INT64_MIN, 30, 4, false, 0},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(vxCurrencyForBcd(TvxVariant::Currency(c.currency), c.p, c.s), c.result) << c.currency;
    } else {
      EXPECT_THROW(vxCurrencyForBcd(TvxVariant::Currency(c.currency), c.p, c.s), EvxBcdOverflow) << c.currency;
    }
  }
}

TEST_F(Values, VariantToFmtBcdField) {
  uint8_t buf[8] = {};
  vxVariantToFmtBcdField(TvxVariant(u"123.456"), 5, 2, buf, 5);
  const uint8_t expected[5] = {5, 2, 0x12, 0x34, 0x50};
  EXPECT_EQ(std::memcmp(buf, expected, 5), 0);
  EXPECT_EQ(buf[5], 0);  // nothing written past the field
  EXPECT_THROW(vxVariantToFmtBcdField(TvxVariant(u"123.456"), 4, 2, buf, 8), EvxBcdOverflow);  // 123 needs 3 + 2
  EXPECT_THROW(vxVariantToFmtBcdField(TvxVariant(1), 5, 2, buf, 4), EvxBcdOverflow);          // buffer too small
  vxVariantToFmtBcdField(TvxVariant::Currency(-15000), 3, 1, buf, 4);
  const uint8_t neg[4] = {3, 0x81, 0x01, 0x50};
  EXPECT_EQ(std::memcmp(buf, neg, 4), 0);
}

// ---- Variant ---------------------------------------------------------------------------------

TEST_F(Values, VariantConversions) {
  struct Case {
    const char* name;
    TvxVariant v;
    std::function<std::string(const TvxVariant&)> convert;
    std::string expected;
  };
  auto str = [](const TvxVariant& v) { return v.AsString(); };
  auto dbl = [](const TvxVariant& v) { return vxFloatToStr(v.AsDouble(), TvxFormatSettings{}); };
  auto i64 = [](const TvxVariant& v) { return std::to_string(v.AsInt64()); };
  auto i32 = [](const TvxVariant& v) { return std::to_string(v.AsInteger()); };
  auto cur = [](const TvxVariant& v) { return std::to_string(v.AsCurrency()); };
  auto boo = [](const TvxVariant& v) { return std::string(v.AsBoolean() ? "T" : "F"); };
  TvxBcd oneFifty = Bcd("1.50");
  const Case cases[] = {
      {"int->str", TvxVariant(42), str, "42"},
      {"int->cur", TvxVariant(42), cur, "420000"},
      {"int->bool", TvxVariant(42), boo, "T"},
      {"dbl 2.5->int", TvxVariant(2.5), i64, "2"},
      {"dbl 3.5->int", TvxVariant(3.5), i64, "4"},
      {"dbl -2.5->int", TvxVariant(-2.5), i64, "-2"},
      {"dbl->str", TvxVariant(2.5), str, "2.5"},
      {"dbl->cur", TvxVariant(1.23455), cur, "12346"},
      {"bool->int", TvxVariant(true), i32, "-1"},
      {"bool->str", TvxVariant(false), str, "False"},
      {"str->dbl", TvxVariant(u"12.5"), dbl, "12.5"},
      {"str->int", TvxVariant(u" 17"), i64, "17"},
      {"str float->int", TvxVariant(u"2.5"), i64, "2"},
      {"str hex->int", TvxVariant(u"$FF"), i64, "255"},
      {"str->bool", TvxVariant(u"true"), boo, "T"},
      {"str 0->bool", TvxVariant(u"0"), boo, "F"},
      {"str->cur", TvxVariant(u"12.34567"), cur, "123457"},
      {"cur->dbl", TvxVariant::Currency(12345), dbl, "1.2345"},
      {"cur->str", TvxVariant::Currency(12345), str, "1.2345"},
      {"cur 2.5->int", TvxVariant::Currency(25000), i64, "2"},
      {"cur -3.5->int", TvxVariant::Currency(-35000), i64, "-4"},
      {"date->str", TvxVariant::Date(vxEncodeDate(2024, 2, 29) + 0.5), str, "2/29/2024 12:00:00 PM"},
      {"ansi->ole", TvxVariant::AnsiString("caf\xE9"), [](const TvxVariant& v) { return std::string(v.AsOleStr() == u"caf\u00E9" ? "ok" : "bad"); }, "ok"},
      {"ole->ansi", TvxVariant(u"\u0165"), str, "t"},  // 1252: best fit
      {"bcd->str", TvxVariant::FmtBcd(oneFifty), str, "1.5"},
      {"bcd->dbl", TvxVariant::FmtBcd(oneFifty), dbl, "1.5"},
      {"bcd->cur", TvxVariant::FmtBcd(oneFifty), cur, "15000"},
      {"empty->int", TvxVariant(), i64, "0"},
      {"empty->str", TvxVariant(), str, ""},
      {"longword->int", TvxVariant::LongWord(0x80000000u), i32, "-2147483648"},
      {"byte->str", TvxVariant::Byte(200), str, "200"},
      {"shortint->dbl", TvxVariant::ShortInt(-5), dbl, "-5"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(c.convert(c.v), c.expected) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST_F(Values, VariantConversionErrors) {
  struct Case {
    const char* name;
    std::function<void()> f;
    std::string message;
    bool overflow;
  } cases[] = {
      {"str->dbl", [] { TvxVariant(u"abc").AsDouble(); }, "Could not convert variant of type (OleStr) into type (Double)", false},
      {"str->bool", [] { TvxVariant(u"maybe").AsBoolean(); }, "Could not convert variant of type (OleStr) into type (Boolean)", false},
      {"null->int", [] { TvxVariant::Null().AsInteger(); }, "Could not convert variant of type (Null) into type (Integer)", false},
      {"null->str", [] { TvxVariant::Null().AsString(); }, "Could not convert variant of type (Null) into type (String)", false},
      {"null->date", [] { TvxVariant::Null().AsDateTime(); }, "Could not convert variant of type (Null) into type (Date)", false},
      {"array->str", [] { TvxVariant::ByteArray({1, 2}).AsString(); }, "Could not convert variant of type (Array Byte) into type (String)", false},
      {"str->date", [] { TvxVariant(u"tomorrow").AsDateTime(); }, "Could not convert variant of type (OleStr) into type (Date)", false},
      {"str->bcd", [] { TvxVariant(u"1x").AsBcd(); }, "1x is not a valid BCD value", false},
      {"dbl->int", [] { TvxVariant(1e20).AsInteger(); }, "Overflow while converting variant of type (Double) into type (Integer)", true},
      {"int64->int", [] { TvxVariant(int64_t{1} << 40).AsInteger(); }, "Overflow while converting variant of type (Int64) into type (Integer)", true},
      {"dbl->cur", [] { TvxVariant(1e300).AsCurrency(); }, "Overflow while converting variant of type (Double) into type (Currency)", true},
      {"int64->cur", [] { TvxVariant(INT64_MAX).AsCurrency(); }, "Overflow while converting variant of type (Int64) into type (Currency)", true},
      {"str->cur", [] { TvxVariant(u"1e30").AsCurrency(); }, "Overflow while converting variant of type (OleStr) into type (Currency)", true},
      {"nan->int", [] { TvxVariant(std::nan("")).AsInt64(); }, "Overflow while converting variant of type (Double) into type (Int64)", true},
  };
  for (const auto& c : cases) {
    try {
      c.f();
      ADD_FAILURE() << c.name << ": nothing raised";
    } catch (const EvxVariantOverflowError& e) {
      EXPECT_TRUE(c.overflow) << c.name;
      EXPECT_EQ(e.GetRawMessage(), c.message) << c.name;
    } catch (const EvxBaseException& e) {
      EXPECT_FALSE(c.overflow) << c.name;
      EXPECT_EQ(e.GetRawMessage(), c.message) << c.name;
      EXPECT_EQ(e.GetErrorCode(), 0) << c.name;
    }
  }
}

// ---- Native values ------------------------------------------------------------------------------

TEST_F(Values, IntegersIntoFields) {
  struct Case {
    uint8_t type;
    TvxVariant v;
    bool ok;
    int64_t stored;   // when ok
    long long shown;  // the value in the error, when not
  } cases[] = {
      {vxtByte, TvxVariant(255.4), true, 255, 0},
      {vxtByte, TvxVariant(255.5), false, 0, 256},
      {vxtByte, TvxVariant(254.5), true, 254, 0},  // halves to even
      {vxtByte, TvxVariant(-0.5), true, 0, 0},
      {vxtByte, TvxVariant(-1), false, 0, -1},
      {vxtWord16, TvxVariant(65535), true, 65535, 0},
      {vxtWord16, TvxVariant(65536), false, 0, 65536},
      {vxtWord32, TvxVariant(4294967295.0), true, 4294967295LL, 0},
      {vxtWord32, TvxVariant(int64_t{4294967296}), false, 0, 4294967296LL},
      {vxtInt8, TvxVariant(-128), true, -128, 0},
      {vxtInt8, TvxVariant(-129), false, 0, -129},
      {vxtInt16, TvxVariant(u"-32768"), true, -32768, 0},
      {vxtInt16, TvxVariant(32768.0), false, 0, 32768},
      {vxtInt32, TvxVariant(INT32_MIN), true, INT32_MIN, 0},
      {vxtInt32, TvxVariant(2147483648.0), false, 0, 2147483648LL},
      {vxtInt32, TvxVariant::Currency(25000), true, 2, 0},  // 2.5 -> 2
      {vxtInt32, TvxVariant(true), true, -1, 0},
      {vxtInt64, TvxVariant::Currency(12345678), true, 1235, 0},
      {vxtInt64, TvxVariant(2.5), true, 2, 0},
      {vxtInt64, TvxVariant(INT64_MIN), true, INT64_MIN, 0},
      {vxtInt64, TvxVariant(u"9223372036854775807"), true, INT64_MAX, 0},
      {vxtAutoInc, TvxVariant(int64_t{0x100000005}), true, 5, 0},
      {vxtRecRev, TvxVariant(-1), true, 0xFFFFFFFF, 0},
  };
  static const int kSize[] = {0, 0, 0, 1, 2, 4, 1, 2, 4, 8, 4};
  for (const auto& c : cases) {
    uint8_t buf[8] = {};
    int size = c.type == vxtRecRev ? 4 : kSize[c.type];
    auto write = [&] { vxVariantToField(c.type, 0, false, size, buf, c.v, 0, 0); };
    if (!c.ok) {
      EXPECT_EQ(RaisedText<EvxBaseException>(write),
                "Value out of range for the target column type: " + std::to_string(c.shown))
          << int(c.type);
      continue;
    }
    write();
    int64_t got = 0;
    switch (c.type) {
      case vxtByte: got = buf[0]; break;
      case vxtWord16: { uint16_t x; std::memcpy(&x, buf, 2); got = x; break; }
      case vxtWord32: case vxtAutoInc: case vxtRecRev: { uint32_t x; std::memcpy(&x, buf, 4); got = x; break; }
      case vxtInt8: got = static_cast<int8_t>(buf[0]); break;
      case vxtInt16: { int16_t x; std::memcpy(&x, buf, 2); got = x; break; }
      case vxtInt32: { int32_t x; std::memcpy(&x, buf, 4); got = x; break; }
      default: std::memcpy(&got, buf, 8);
    }
    EXPECT_EQ(got, c.stored) << int(c.type);
  }
  for (auto f : {vxCheckRangeByte, vxCheckRangeWord, vxCheckRangeCardinal, vxCheckRangeShortInt, vxCheckRangeSmallInt,
                 vxCheckRangeInteger}) {
    EXPECT_TRUE(f(true, 0));
    EXPECT_FALSE(f(false, INT64_MAX));
    EXPECT_THROW(f(true, INT64_MIN), EvxBaseException);
  }
}

TEST_F(Values, FieldToVariant) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> bytes;
    uint32_t cp;
    int pad;
    TvxVariant expected;
  };
  auto le32 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  auto le64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  auto dbl = [](double d) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
  };
  int32_t leap = vxDateTimeToTimeStamp(vxEncodeDate(2024, 2, 29)).Date;
  double ms = vxTimeStampToMSecs({47109007, leap});
  const Case cases[] = {
      {vxtBoolean, {2}, 0, 0, TvxVariant(true)},
      {vxtChar, {'A'}, 0, 0, TvxVariant(u"A")},
      {vxtChar, {0x8E}, 1250, 0, TvxVariant(int32_t{0x17D})},
      {vxtWideChar, {0xAC, 0x20}, 0, 0, TvxVariant(u"\u20AC")},
      {vxtByte, {200}, 0, 0, TvxVariant(200)},
      {vxtInt8, {0xFF}, 0, 0, TvxVariant(-1)},
      {vxtWord32, le32(0x7FFFFFFF), 0, 0, TvxVariant(0x7FFFFFFF)},
      {vxtWord32, le32(0x80000000), 0, 0, TvxVariant(2147483648.0)},
      {vxtAutoInc, le32(0xFFFFFFFF), 0, 0, TvxVariant(4294967295.0)},
      {vxtInt64, le64(uint64_t(-5)), 0, 0, TvxVariant(int64_t{-5})},
      {vxtCurrency, le64(123450), 0, 0, TvxVariant::Currency(123450)},
      {vxtBCD, le64(7), 0, 0, TvxVariant::Currency(7)},
      {vxtDate, le32(static_cast<uint32_t>(leap)), 0, 0, TvxVariant::Date(vxEncodeDate(2024, 2, 29))},
      {vxtTime, le32(43200000), 0, 0, TvxVariant::Date(0.5)},
      {vxtDateTime, dbl(ms), 0, 0, TvxVariant::Date(vxTimeStampToDateTime({47109007, leap}))},
      {vxtNullString, {'a', 'b', 'c', 0, 'x'}, 0, 0, TvxVariant(u"abc")},
      {vxtNullString, {'a', 'b', 0, 0, 0}, 0, 5, TvxVariant(u"ab   ")},
      {vxtNullString, {0x8E, 'l', 0}, 1250, 0, TvxVariant(u"\u017Dl")},
      {vxtNullString, {'a', 'b', 'c'}, 0, 0, TvxVariant(u"abc")},  // no terminator within the field
      {vxtShortString, {3, 'a', 'b', 'c', 'd'}, 0, 0, TvxVariant(u"abc")},
      {vxtShortString, {200, 'a', 'b'}, 0, 0, TvxVariant(u"ab")},  // length byte beyond the field
      {vxtWideString, {'h', 0, 'i', 0, 0, 0}, 0, 3, TvxVariant(u"hi ")},
      {vxtByteArray, {1, 2, 3}, 0, 0, TvxVariant::ByteArray({1, 2, 3})},
      {vxtGuid, {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0,
       TvxVariant(u"{12345678-1234-5678-0102-030405060708}")},
  };
  for (const auto& c : cases) {
    TvxVariant v;
    vxFieldToVariant(c.type, c.cp, static_cast<int>(c.bytes.size()), c.bytes.data(), c.pad, v);
    EXPECT_TRUE(v == c.expected) << "type " << int(c.type) << " got kind " << v.VarType() << " " << v.AsString();
  }
  // A zero byte with a code page and the interval type leave the Variant as it is.
  TvxVariant keep(7);
  uint8_t zero[8] = {};
  vxFieldToVariant(vxtChar, 1250, 1, zero, 0, keep);
  vxFieldToVariant(vxtInterval, 0, 8, zero, 0, keep);
  vxFieldToVariant(40, 0, 8, zero, 0, keep);
  EXPECT_TRUE(keep == TvxVariant(7));
  // 64-bit integers as doubles when the setting asks for it.
  vxInt64VariantsAsDouble = true;
  uint64_t big = 1ull << 40;
  vxFieldToVariant(vxtInt64, 0, 8, &big, 0, keep);
  vxInt64VariantsAsDouble = false;
  EXPECT_EQ(keep.VarType(), vxvtDouble);
}

TEST_F(Values, DatesAndTimesIntoFields) {
  TvxFormatSettings en = Settings(0x0409), cs = Settings(0x0405);
  int32_t leap = vxDateTimeToTimeStamp(vxEncodeDate(2024, 2, 29)).Date;
  int32_t d = 0, t = 0;
  vxVariantToFieldFmt(en, vxtDate, 0, false, 4, &d, TvxVariant(u"2/29/2024"), 0, 0);
  EXPECT_EQ(d, leap);
  vxVariantToFieldFmt(cs, vxtDate, 0, false, 4, &d, TvxVariant::AnsiString("29.02.2024"), 0, 0);
  EXPECT_EQ(d, leap);
  vxVariantToFieldFmt(en, vxtDate, 0, false, 4, &d, TvxVariant::Date(vxEncodeDate(2000, 1, 1) + 0.75), 0, 0);
  EXPECT_EQ(d, vxDateTimeToTimeStamp(vxEncodeDate(2000, 1, 1)).Date);
  vxVariantToFieldFmt(cs, vxtTime, 0, false, 4, &t, TvxVariant(u"13:05:09"), 0, 0);
  EXPECT_EQ(t, 47109000);
  EXPECT_THROW(vxVariantToFieldFmt(en, vxtDate, 0, false, 4, &d, TvxVariant(u"29.02.2024"), 0, 0), EvxConvertError);

  double ms = 0;
  EXPECT_EQ(RaisedText<EvxBaseException>([&] { vxVariantToFieldFmt(en, vxtDateTime, 0, false, 8, &ms, TvxVariant(0), 0, 0); }),
            "0 (zero) is not a valid timestamp");
  EXPECT_EQ(RaisedText<EvxBaseException>([&] { vxVariantToFieldFmt(en, vxtDateTime, 0, false, 8, &ms, TvxVariant(0.0), 0, 0); }),
            "0 (zero) is not a valid timestamp");
  TvxDateTime v = vxEncodeDate(2024, 2, 29) + vxEncodeTime(13, 5, 9, 7);
  vxVariantToFieldFmt(en, vxtDateTime, 0, false, 8, &ms, TvxVariant::Date(v), 0, 0);
  EXPECT_DOUBLE_EQ(ms, static_cast<double>(leap) * 86400000.0 + 47109007);
  TvxVariant back;
  vxFieldToVariant(vxtDateTime, 0, 8, &ms, 0, back);
  EXPECT_NEAR(back.RawFloat(), v, 1e-9);
  vxVariantToFieldFmt(en, vxtDateTime, 0, false, 8, &ms, TvxVariant(u"2/29/2024 1:05:09 PM"), 0, 0);
  EXPECT_DOUBLE_EQ(ms, static_cast<double>(leap) * 86400000.0 + 47109000);
}

// Dates outside the day numbers of a time stamp (NaN, infinities, beyond
// 32 bits) are refused with the conversion error, never converted to an
// integer they do not fit.
TEST_F(Values, ImpossibleDatesAreConversionErrors) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  for (double v : {nan, inf, -inf, 1e300, -1e300, 1e12, -1e12, 3e9}) {
    EXPECT_THROW(vxDateTimeToTimeStamp(v), EvxConvertError) << v;
    EXPECT_THROW(vxMSecsToTimeStamp(v * 86400000.0), EvxConvertError) << v;
  }
  // The far ends of the day numbers still convert.
  EXPECT_EQ(vxDateTimeToTimeStamp(1e9).Date, 1000693594);
  EXPECT_EQ(vxDateTimeToTimeStamp(-2.0e9).Date, -2000000000 + vxDateDelta);
  EXPECT_EQ(vxMSecsToTimeStamp(2.0e9 * 86400000.0).Date, 2000000000);

  TvxFormatSettings en = Settings(0x0409);
  for (double v : {nan, inf, 1e300, -1e300, 1e12}) {
    for (uint8_t type : {vxtDate, vxtTime, vxtDateTime}) {
      uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      EXPECT_THROW(vxVariantToFieldFmt(en, type, 0, false, type == vxtDateTime ? 8 : 4, buf, TvxVariant::Date(v), 0, 0),
                   EvxConvertError)
          << int(type) << " " << v;
      EXPECT_EQ(buf[0], 1);  // nothing written
      TvxDynByteArray bytes;
      EXPECT_THROW(vxVariantToBytesFmt(en, type, 0, bytes, TvxVariant::Date(v), 0, 0), EvxConvertError);
    }
    // A stored time stamp (milliseconds) that is no day number.
    double ms = v * 86400000.0;
    TvxVariant keep(7);
    EXPECT_THROW(vxFieldToVariant(vxtDateTime, 0, 8, &ms, 0, keep), EvxConvertError) << v;
  }
}

// An empty byte array stored into a byte-array or zero-terminated field:
// the field is cleared, nothing is copied (no copy from a null pointer).
TEST_F(Values, EmptyByteArraysIntoFields) {
  const TvxVariant empty = TvxVariant::ByteArray(std::vector<uint8_t>());
  for (uint8_t type : {vxtByteArray, vxtNullString, vxtBlobMemo}) {
    uint8_t buf[6] = {9, 9, 9, 9, 9, 9};
    vxVariantToField(type, 0, false, 6, buf, empty, 0, 0);
    for (uint8_t c : buf) EXPECT_EQ(c, 0) << int(type);
  }
  vxVariantToField(vxtByteArray, 0, false, 0, nullptr, empty, 0, 0);  // an empty field
}

TEST_F(Values, FloatsIntoFields) {
  TvxFormatSettings cs = Settings(0x0405);
  double d = 0;
  vxVariantToFieldFmt(cs, vxtDouble, 0, false, 8, &d, TvxVariant(u"1,5"), 0, 0);
  EXPECT_EQ(d, 1.5);
  vxVariantToFieldFmt(cs, vxtDouble, 0, false, 8, &d, TvxVariant::Currency(12345), 0, 0);
  EXPECT_EQ(d, 1.2345);
  // A date Variant is none of the direct kinds: it goes through its text.
  EXPECT_THROW(vxVariantToFieldFmt(cs, vxtDouble, 0, false, 8, &d, TvxVariant::Date(1.5), 0, 0), EvxConvertError);
  float f = 0;
  vxVariantToFieldFmt(cs, vxtSingle, 0, false, 4, &f, TvxVariant(0.25), 0, 0);
  EXPECT_EQ(f, 0.25f);
  uint8_t ext[10];
  vxVariantToFieldFmt(cs, vxtExtended, 0, false, 10, ext, TvxVariant(-3.75), 0, 0);
  TvxVariant back;
  vxFieldToVariant(vxtExtended, 0, 10, ext, 0, back);
  EXPECT_EQ(back.RawFloat(), -3.75);
  int64_t c = 0;
  vxVariantToFieldFmt(cs, vxtCurrency, 0, false, 8, &c, TvxVariant(u"12.3456"), 0, 0);  // through the global settings
  EXPECT_EQ(c, 123456);
}

TEST_F(Values, CharsIntoFields) {
  struct Case {
    uint8_t type;
    uint32_t cp;
    TvxVariant v;
    bool ok;
    std::vector<uint8_t> stored;
  } cases[] = {
      {vxtChar, 0, TvxVariant(u"A"), true, {'A'}},
      {vxtChar, 0, TvxVariant::AnsiString("\xE9"), true, {0xE9}},
      {vxtChar, 0, TvxVariant(65), true, {'A'}},
      {vxtChar, 0, TvxVariant(u"AB"), false, {}},
      {vxtChar, 0, TvxVariant(u""), false, {}},
      {vxtChar, 0, TvxVariant(65.0), false, {}},
      {vxtChar, 0, TvxVariant(300), false, {}},
      {vxtChar, 1250, TvxVariant(u"\u017D"), true, {0x8E}},
      {vxtChar, 932, TvxVariant(u"\u65E5"), false, {}},  // two bytes
      {vxtChar, 1250, TvxVariant(u"\U0001F600"), false, {}},  // two code units
      {vxtWideChar, 0, TvxVariant(u"\u20AC"), true, {0xAC, 0x20}},
      {vxtWideChar, 0, TvxVariant(u"ab"), false, {}},
  };
  for (const auto& c : cases) {
    uint8_t buf[2] = {0xEE, 0xEE};
    auto write = [&] { vxVariantToField(c.type, c.cp, false, c.type == vxtChar ? 1 : 2, buf, c.v, 0, 0); };
    if (!c.ok) {
      EXPECT_EQ(RaisedText<EvxBaseException>(write), "Invalid char format (length must be exactly 1)");
      continue;
    }
    write();
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.stored.size()), c.stored);
  }
}

TEST_F(Values, StringsIntoFields) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t cp;
    bool trunc;
    int size;
    TvxVariant v;
    int pad;
    std::string stored;  // the field's bytes up to its size
    std::string error;   // empty when it fits
  };
  const std::string z(1, '\0');
  const Case cases[] = {
      {"short fits", vxtShortString, 0, false, 11, TvxVariant::AnsiString("0123456789"), 0, "\x0a" "0123456789", ""},
      {"short 11 into 10", vxtShortString, 0, false, 11, TvxVariant::AnsiString("0123456789A"), 0, "",
       "Source string data is too wide (11) for the target field (10)"},
      {"short cut", vxtShortString, 0, true, 11, TvxVariant::AnsiString("0123456789A"), 0, "\x0a" "0123456789", ""},
      {"short padded", vxtShortString, 0, false, 11, TvxVariant(u"0123456789A"), 5, "",
       "Source string data is too wide (11) for the target field (10)"},
      {"short ole default cp", vxtShortString, 0, false, 11, TvxVariant(u"0123456789A"), 0, "",
       "Source string data is too wide for the target field (10)"},
      {"short ole default cp even cut", vxtShortString, 0, true, 11, TvxVariant(u"0123456789A"), 0, "",
       "Source string data is too wide for the target field (10)"},
      {"short trailing blanks", vxtShortString, 0, false, 4, TvxVariant(u"ab    "), 3, "\x02" "ab" + z, ""},
      {"short 1250", vxtShortString, 1250, false, 4, TvxVariant(u"\u017Elu"), 0, "\x03\x9Elu", ""},
      {"short 1250 too wide", vxtShortString, 1250, true, 4, TvxVariant(u"\u017Elu\u0165"), 0, "",
       "Source string data is too wide for the target field (3)"},
      {"null fits", vxtNullString, 0, false, 4, TvxVariant(u"abc"), 0, "abc" + z, ""},
      {"null too wide", vxtNullString, 0, false, 4, TvxVariant(u"abcdef"), 0, "",
       "Source string data is too wide (6) for the target field (3)"},
      {"null cut", vxtNullString, 0, true, 4, TvxVariant(u"abcdef"), 0, "abc" + z, ""},
      {"null 1250", vxtNullString, 1250, false, 7, TvxVariant(u"\u017Elu\u0165ou"), 0, "\x9Elu\x9Dou" + z, ""},
      {"null 1250 too wide", vxtNullString, 1250, false, 6, TvxVariant(u"\u017Elu\u0165ou"), 0, "",
       "Source string data is too wide for the target field (5)"},
      {"null 1250 cut", vxtNullString, 1250, true, 6, TvxVariant(u"\u017Elu\u0165ou"), 0, "\x9Elu\x9Do" + z, ""},
      {"null 1250 missing char", vxtNullString, 1250, false, 4, TvxVariant(u"\u00E6x"), 0, "?x" + z + z, ""},
      {"null 932 cut by characters still too wide", vxtNullString, 932, true, 4, TvxVariant(u"\u65E5\u672C"), 0, "",
       "Source string data is too wide for the target field (3)"},
      {"null from array", vxtNullString, 0, false, 4, TvxVariant::ByteArray({'h', 'i', 0, 'x', 'y'}), 0, "hi" + z + z, ""},
      {"null blanks", vxtNullString, 0, false, 6, TvxVariant(u"ab   "), 4, "ab" + z + z + z + z, ""},
      {"wide fits", vxtWideString, 0, false, 8, TvxVariant(u"abc"), 0, std::string("a\0b\0c\0\0\0", 8), ""},
      {"wide too wide", vxtWideString, 0, false, 8, TvxVariant(u"abcd"), 0, "",
       "Source string data is too wide (8) for the target field (6)"},
      {"wide cut keeps the pair", vxtWideString, 0, true, 10, TvxVariant(u"abc\U0001F600"), 0,
       std::string("a\0b\0c\0\0\0\0\0", 10), ""},
      {"memo", vxtBlobMemo, 0, false, 3, TvxVariant(u"ab"), 0, "ab" + z, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(static_cast<size_t>(c.size), 0xEE);
    auto write = [&] { vxVariantToField(c.type, c.cp, c.trunc, c.size, buf.data(), c.v, c.pad, 0); };
    if (!c.error.empty()) {
      EXPECT_EQ(RaisedText<EvxBaseException>(write), c.error) << c.name;
      for (uint8_t b : buf) EXPECT_EQ(b, 0) << c.name << ": zero-filled before raising";
      continue;
    }
    write();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(c.stored.size())), c.stored) << c.name;
  }
}

// An 8-bit string goes into a string field through the system code page
// (to UTF-16 and back): 7-bit text under every system code page, with
// blanks trimmed for a padded field, gives the bytes that way gives -
// also where the code page does not read 7-bit bytes as themselves.
TEST_F(Values, EightBitStringsIntoFieldsGoThroughTheSystemCodePage) {
  const uint32_t before = vxos::GetACP();
  auto roundTrip = [](const std::string& s) {
    std::u16string w(s.size() * 4 + 4, u'\0');
    w.resize(static_cast<size_t>(
        vxos::MultiByteToWideChar(vxos::CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
    std::string back(w.size() * 4 + 4, '\0');
    back.resize(static_cast<size_t>(vxos::WideCharToMultiByte(vxos::CP_ACP, 0, w.data(), static_cast<int>(w.size()),
                                                              back.data(), static_cast<int>(back.size()))));
    return back;
  };
  // Bytes past 0x7F in the first eight, past them and last of a longer text.
  const std::string texts[] = {"name42",          "5% + 3 ~ \\ {x}",   "a+b-c",
                               "tail   ",         "caf\xE9",            "abcdefg\xE9ijk",
                               "0123456789\xE9", "0123456789abcdefgh\xE9", "seven bits only, 24 long"};
  for (const uint32_t cp : {1252u, 1250u, 864u, 932u, 65001u, 65000u}) {
    ASSERT_TRUE(vxos::SetAnsiCodePage(cp)) << cp;
    for (const std::string& text : texts)
      for (const int pad : {0, 4})
        for (const uint8_t type : {vxtNullString, vxtShortString}) {
          std::string expected = roundTrip(text);
          if (pad > 0) expected = roundTrip(text.substr(0, text.find_last_not_of(' ') + 1));
          std::vector<uint8_t> buf(40, 0xEE);
          vxVariantToField(type, 0, false, 40, buf.data(), TvxVariant::AnsiString(text), pad, 0);
          const std::string stored = type == vxtShortString
                                         ? std::string(buf.begin() + 1, buf.begin() + 1 + buf[0])
                                         : std::string(reinterpret_cast<const char*>(buf.data()));
          EXPECT_EQ(stored, expected) << "code page " << cp << ", \"" << text << "\", pad " << pad << ", type "
                                      << int(type);
        }
    // Too wide is still too wide, cut is still cut.
    std::vector<uint8_t> buf(4, 0xEE);
    EXPECT_EQ(RaisedText<EvxBaseException>(
                  [&] { vxVariantToField(vxtNullString, 0, false, 4, buf.data(), TvxVariant::AnsiString("abcd"), 0, 0); }),
              "Source string data is too wide (4) for the target field (3)")
        << cp;
    vxVariantToField(vxtNullString, 0, true, 4, buf.data(), TvxVariant::AnsiString("abcd"), 0, 0);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string("abc\0", 4)) << cp;
  }
  vxos::SetAnsiCodePage(before);
}

TEST_F(Values, OtherFieldKinds) {
  // Byte arrays.
  uint8_t buf[4];
  EXPECT_EQ(RaisedText<EvxBaseException>([&] { vxVariantToField(vxtByteArray, 0, false, 4, buf, TvxVariant::ByteArray({1, 2, 3, 4, 5}), 0, 0); }),
            "Source string data is too wide (5) for the target field (4)");
  vxVariantToField(vxtByteArray, 0, true, 4, buf, TvxVariant::ByteArray({1, 2, 3, 4, 5}), 0, 0);
  EXPECT_EQ(buf[3], 4);
  vxVariantToField(vxtByteArray, 0, false, 4, buf, TvxVariant(u"x"), 0, 0);
  EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
  // GUIDs.
  uint8_t g[16];
  vxVariantToField(vxtGuid, 0, false, 16, g, TvxVariant(u"{12345678-1234-5678-0102-030405060708}"), 0, 0);
  EXPECT_EQ(g[0], 0x78);
  EXPECT_EQ(g[8], 0x01);
  EXPECT_EQ(RaisedText<EvxConvertError>([&] { vxVariantToField(vxtGuid, 0, false, 16, g, TvxVariant(u"nope"), 0, 0); }),
            "'nope' is not a valid GUID value");
  // BCD (currency storage) and FmtBCD.
  int64_t c = 0;
  vxVariantToField(vxtBCD, 0, false, 8, &c, TvxVariant::Currency(123450), 2, 5);
  EXPECT_EQ(c, 123400);
  vxVariantToField(vxtBCD, 0, false, 8, &c, TvxVariant(u"12.355"), 2, 5);
  EXPECT_EQ(c, 123600);
  EXPECT_THROW(vxVariantToField(vxtBCD, 0, false, 8, &c, TvxVariant(u"1000"), 2, 5), EvxBcdOverflow);
  uint8_t fb[5];
  vxVariantToField(vxtFmtBCD, 0, false, 5, fb, TvxVariant(1.5), 2, 5);
  EXPECT_EQ(fb[0], 5);
  EXPECT_EQ(fb[2], 0x00);
  EXPECT_EQ(fb[3], 0x15);
  // Types that write nothing.
  uint8_t untouched[8];
  std::memset(untouched, 0xEE, 8);
  for (uint8_t t : {vxtInterval, vxtBlob, vxtBlobGraphic}) vxVariantToField(t, 0, false, 8, untouched, TvxVariant(1), 0, 0);
  EXPECT_EQ(untouched[0], 0xEE);
  // Code-page failures name the routine.
  uint8_t s[8];
  try {
    vxVariantToField(vxtNullString, 4711, false, 8, s, TvxVariant(u"x"), 0, 0);
    ADD_FAILURE();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
    EXPECT_NE(e.GetRawMessage().find("NullStringToBuffer/WideCharToMultiByte"), std::string::npos) << e.GetRawMessage();
  }
  try {
    TvxVariant v;
    vxFieldToVariant(vxtNullString, 4711, 8, "abc\0\0\0\0", 0, v);
    ADD_FAILURE();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
    EXPECT_NE(e.GetRawMessage().find("VariantFromNullStringPtr/MultiByteToWideChar/1"), std::string::npos);
  }
}

TEST_F(Values, BytesForm) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t cp;
    TvxVariant v;
    int padOrScale, precision;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"null", vxtInt32, 0, TvxVariant::Null(), 0, 0, {}},
      {"int16 kept to size", vxtInt16, 0, TvxVariant(70000), 0, 0, {0x70, 0x11}},
      {"byte kept", vxtByte, 0, TvxVariant(257), 0, 0, {1}},
      {"int32", vxtInt32, 0, TvxVariant(-2), 0, 0, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"bool", vxtBoolean, 0, TvxVariant(true), 0, 0, {1}},
      {"wide char", vxtWideChar, 0, TvxVariant(u"A"), 0, 0, {'A', 0}},
      {"null string", vxtNullString, 0, TvxVariant(u"ab"), 0, 0, {'a', 'b', 0}},
      {"null string 1250", vxtNullString, 1250, TvxVariant(u"\u017E"), 0, 0, {0x9E, 0}},
      {"short string", vxtShortString, 0, TvxVariant(u"ab"), 0, 0, {2, 'a', 'b'}},
      {"short empty with cp", vxtShortString, 1250, TvxVariant(u""), 0, 0, {0}},
      {"wide string", vxtWideString, 0, TvxVariant(u"ab"), 0, 0, {'a', 0, 'b', 0, 0, 0}},
      {"byte array", vxtByteArray, 0, TvxVariant::ByteArray({9, 8}), 0, 0, {9, 8}},
      {"byte array from text", vxtByteArray, 0, TvxVariant(u"x"), 0, 0, {}},
      {"interval", vxtInterval, 0, TvxVariant(1), 0, 0, {}},
      {"graphic", vxtBlobGraphic, 0, TvxVariant(1), 0, 0, {}},
      {"unknown", 77, 0, TvxVariant(1), 0, 0, {}},
      {"fmtbcd", vxtFmtBCD, 0, TvxVariant(u"1.5"), 2, 5, {5, 2, 0x00, 0x15, 0x00}},
      {"bcd", vxtBCD, 0, TvxVariant::Currency(10000), 2, 5, {0x10, 0x27, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    TvxDynByteArray bytes{0xEE};
    vxVariantToBytes(c.type, c.cp, bytes, c.v, c.padOrScale, c.precision);
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  // Dates from text must be SQL literals.
  TvxDynByteArray b;
  vxVariantToBytes(vxtDate, 0, b, TvxVariant(u"2024-02-29"), 0, 0);
  int32_t day;
  std::memcpy(&day, b.data(), 4);
  EXPECT_EQ(day, vxDateTimeToTimeStamp(vxEncodeDate(2024, 2, 29)).Date);
  EXPECT_EQ(RaisedText<EvxBaseException>([&] { vxVariantToBytes(vxtDate, 0, b, TvxVariant(u"2/29/2024"), 0, 0); }),
            "Invalid date format 2/29/2024");
  vxVariantToBytes(vxtTime, 0, b, TvxVariant(u"'00:00:01.500'"), 0, 0);
  EXPECT_EQ(b, (TvxDynByteArray{0xDC, 0x05, 0, 0}));
  EXPECT_EQ(RaisedText<EvxBaseException>([&] { vxVariantToBytes(vxtDateTime, 0, b, TvxVariant(u"2024-02-29"), 0, 0); }),
            "Invalid date/time format 2024-02-29");
  // Short strings hold at most 255 characters.
  EXPECT_EQ(RaisedText<EvxBaseException>([&] { vxVariantToBytes(vxtShortString, 0, b, TvxVariant(std::u16string(256, u'x')), 0, 0); }),
            "Source string data is too wide (256) for the target field (255)");
  // A Blob leaves the array as it was.
  TvxDynByteArray kept{1, 2};
  vxVariantToBytes(vxtBlob, 0, kept, TvxVariant(u"x"), 0, 0);
  EXPECT_EQ(kept, (TvxDynByteArray{1, 2}));
}

TEST_F(Values, ByteArrayVariants) {
  TvxVariant a = TvxVariant::ByteArray({'a', 'b', 'c'});
  EXPECT_EQ(a.LowBound(), 1);
  EXPECT_EQ(a.HighBound(), 3);
  EXPECT_EQ(vxVarArrayToString(a), "abc");
  EXPECT_EQ(vxVarArrayToString(TvxVariant::ByteArray({'a', 'b', 'c'}, 0)), "ab");  // high bound 2
  EXPECT_TRUE(vxVarIsEmptyOrNull(TvxVariant()));
  EXPECT_TRUE(vxVarIsEmptyOrNull(TvxVariant::Null()));
  EXPECT_FALSE(vxVarIsEmptyOrNull(TvxVariant(0)));
}

// Assignment, copying or moving, leaves a Variant member for member as a
// copy of its source, whatever kind it held before: no string, array,
// bound or BCD of the old value stays behind (assignments carry scalar
// kinds mostly, and skip what both sides hold empty). Also from a value
// inside the Variant's own array, and onto itself.
TEST_F(Values, VariantAssignmentLeavesACopyOfTheSourceWhateverItHeld) {
  const auto same = [](const TvxVariant& a, const TvxVariant& b) {
    const double fa = a.RawFloat(), fb = b.RawFloat();
    return a.VarType() == b.VarType() && a.RawInt() == b.RawInt() &&
           std::memcmp(&fa, &fb, sizeof fa) == 0 && a.RawOleStr() == b.RawOleStr() &&
           a.RawString() == b.RawString() && a.RawBytes() == b.RawBytes() && a.LowBound() == b.LowBound() &&
           a.Items() == b.Items() && std::memcmp(&a.RawBcd(), &b.RawBcd(), sizeof(TvxBcd)) == 0;
  };
  const std::vector<TvxVariant> values = {
      TvxVariant(),
      TvxVariant::Null(),
      TvxVariant(7),
      TvxVariant(int64_t{-5000000000}),
      TvxVariant(true),
      TvxVariant(2.5),
      TvxVariant::Currency(12345),
      TvxVariant::Date(45000.25),
      TvxVariant(u"wide text"),
      TvxVariant(u""),
      TvxVariant::AnsiString("8-bit text"),
      TvxVariant::ByteArray({1, 2, 3}),
      TvxVariant::ByteArray({}, 0),
      TvxVariant::VariantArray({TvxVariant(1), TvxVariant(u"x"), TvxVariant::ByteArray({9})}),
      TvxVariant::FmtBcd(Bcd("-123.45")),
  };
  for (size_t from = 0; from < values.size(); ++from) {
    for (size_t to = 0; to < values.size(); ++to) {
      SCOPED_TRACE(std::to_string(from) + " over " + std::to_string(to));
      TvxVariant copied = values[to];
      copied = values[from];
      EXPECT_TRUE(same(copied, values[from]));
      TvxVariant moved = values[to];
      TvxVariant source = values[from];
      moved = std::move(source);
      EXPECT_TRUE(same(moved, values[from]));
    }
    TvxVariant self = values[from];
    TvxVariant& alias = self;
    self = alias;
    EXPECT_TRUE(same(self, values[from]));
    self = std::move(alias);
    EXPECT_TRUE(same(self, values[from]));
  }
  for (size_t k = 0; k < 3; ++k) {
    TvxVariant array = values[13];
    const TvxVariant expected = array.Items()[k];
    array = array.Items()[k];
    EXPECT_TRUE(same(array, expected)) << k;
    TvxVariant moved = values[13];
    moved = std::move(const_cast<TvxVariant&>(moved.Items()[k]));
    EXPECT_TRUE(same(moved, expected)) << k;
  }
}

}  // namespace
