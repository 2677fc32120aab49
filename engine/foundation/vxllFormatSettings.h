// Locale format settings and the text conversions that use them.
//
// Stands for the class library's format-settings record and its
// locale-dependent conversions: float and currency to and from text, dates
// and times (the date-time value, its encoding, decoding and time stamps),
// date-time text in a locale's formats.
//
// Date-time value (TvxDateTime): days since 1899-12-30 as a double; the
// fraction is the time of day. For days before 1899-12-30 the fraction
// still counts forwards from midnight: -1.25 is 1899-12-29 06:00.
// Time stamp: day number (day 1 = 0001-01-01, 693594 = 1899-12-30) and
// milliseconds since midnight.
//
// Format strings use the class library's letters, case-insensitively:
// d dd ddd dddd (day, names), m mm mmm mmmm (month; minutes right after an
// hour), yy yyyy, h hh, n nn (minutes), s ss, z zzz, am/pm a/p ampm, "/"
// (date separator), ":" (time separator), c (short date and long time),
// ddddd / dddddd (short / long date), t / tt (short / long time), quoted
// literals. Locale formats are read from the national-language layer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vxllExceptions.h"

// The class library's conversion error (text that is no valid number, date,
// GUID, ...). No error code.
VX_DECLARE_EXCEPTION(EvxConvertError, EvxBaseException);

using TvxDateTime = double;

constexpr int32_t vxDateDelta = 693594;          // day number of 1899-12-30
constexpr int32_t vxMSecsPerDay = 86400000;

struct TvxDateTimeTimeStamp {
  int32_t Time;  // milliseconds since midnight
  int32_t Date;  // day number, 1 = 0001-01-01
};

struct TvxFormatSettings {
  std::string CurrencyString = "$";
  uint8_t CurrencyFormat = 0;   // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  uint8_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM d, yyyy";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string ShortMonthNames[12];
  std::string LongMonthNames[12];
  std::string ShortDayNames[7];  // Sunday first
  std::string LongDayNames[7];
  uint16_t TwoDigitYearCenturyWindow = 50;
};

// The settings of a locale as the national-language layer reports them
// (an unknown locale gives the settings of the default locale).
void vxGetLocaleFormatSettings(uint32_t lcid, TvxFormatSettings& settings);
// The process-wide settings ("the locale's" settings of the class library):
// those of the default locale, read on first use. Callers may change them
// (tests do); they are not guarded against concurrent change.
TvxFormatSettings& vxGlobalFormatSettings();
// Re-reads the process-wide settings from the current default locale.
void vxResetGlobalFormatSettings();
// The cached settings of a locale, created on first request and kept until
// shut-down (vxllFormatSettingsShutdown); safe from any thread.
const TvxFormatSettings& vxLocaleFormatSettings(uint32_t lcid);
// The settings of the calling thread's locale.
const TvxFormatSettings& vxThreadFormatSettings();
void vxllFormatSettingsShutdown();

// ---- Dates and times ---------------------------------------------------------------
bool vxIsLeapYear(int year);
int vxDaysInMonth(int year, int month);
// The class library's date and time encoding: false for a combination it
// refuses (year 1..9999, month 1..12, day within the month; hour < 24,
// minute and second < 60, millisecond < 1000).
bool vxTryEncodeDate(int year, int month, int day, TvxDateTime& result);
bool vxTryEncodeTime(int hour, int minute, int second, int msec, TvxDateTime& result);
// Raise EvxConvertError "Invalid argument to date encode" / "... time encode".
TvxDateTime vxEncodeDate(int year, int month, int day);
TvxDateTime vxEncodeTime(int hour, int minute, int second, int msec);
void vxDecodeDate(TvxDateTime value, int& year, int& month, int& day);
void vxDecodeTime(TvxDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Sunday .. 7 = Saturday.
int vxDayOfWeek(TvxDateTime value);
// Round(value * ms per day) split into day and time (the time is always
// positive). A value whose day number does not fit 32 bits, NaN or an
// infinity raises EvxConvertError "%g is not a valid date and time".
TvxDateTimeTimeStamp vxDateTimeToTimeStamp(TvxDateTime value);
TvxDateTime vxTimeStampToDateTime(const TvxDateTimeTimeStamp& stamp);
double vxTimeStampToMSecs(const TvxDateTimeTimeStamp& stamp);
// Day = whole days of the count, time = the rest rounded to milliseconds;
// the same EvxConvertError when the day does not fit 32 bits.
TvxDateTimeTimeStamp vxMSecsToTimeStamp(double msecs);

// ---- Text --------------------------------------------------------------------------
std::string vxFormatDateTime(std::string_view format, TvxDateTime value, const TvxFormatSettings& fs);
// Short date, then the long time unless the time is midnight.
std::string vxDateTimeToStr(TvxDateTime value, const TvxFormatSettings& fs);
std::string vxDateToStr(TvxDateTime value, const TvxFormatSettings& fs);
std::string vxTimeToStr(TvxDateTime value, const TvxFormatSettings& fs);
// Dates in the order of the short date format, separated by the date
// separator (two numbers: day and month of the current year); times as
// h[:n[:s[.z]]] with an optional AM/PM marker. Blanks around are ignored.
bool vxTryStrToDate(std::string_view text, TvxDateTime& value, const TvxFormatSettings& fs);
bool vxTryStrToTime(std::string_view text, TvxDateTime& value, const TvxFormatSettings& fs);
bool vxTryStrToDateTime(std::string_view text, TvxDateTime& value, const TvxFormatSettings& fs);
// Raise EvxConvertError "'%s' is not a valid date" / "time" / "date and time".
TvxDateTime vxStrToDate(std::string_view text, const TvxFormatSettings& fs);
TvxDateTime vxStrToTime(std::string_view text, const TvxFormatSettings& fs);
TvxDateTime vxStrToDateTime(std::string_view text, const TvxFormatSettings& fs);

// Shortest text of up to 15 significant digits: fixed notation while the
// integer digits are at most 15 and the value is at least 0.00001, else
// scientific ("1E-6", "1.5E+20"); "NAN", "INF", "-INF".
std::string vxFloatToStr(double value, const TvxFormatSettings& fs);
// Optional sign, digits with at most one decimal separator of the settings,
// optional exponent; blanks around are ignored; nothing else.
bool vxTryStrToFloat(std::string_view text, double& value, const TvxFormatSettings& fs);
// Raises EvxConvertError "'%s' is not a valid floating point value".
double vxStrToFloat(std::string_view text, const TvxFormatSettings& fs);
// Currency (a count of ten-thousandths) as text without trailing zeros.
std::string vxCurrToStr(int64_t value, const TvxFormatSettings& fs);
// Text to a currency count: the decimal text rounded to four places (half
// to even); false when it is no number or does not fit.
bool vxTryStrToCurr(std::string_view text, int64_t& value, const TvxFormatSettings& fs);
// Raises EvxConvertError "'%s' is not a valid integer value".
bool vxTryStrToInt64(std::string_view text, int64_t& value);
int64_t vxStrToInt64(std::string_view text);

// digits x 10^exponent (digits: decimal digits, leading zeros allowed)
// rounded to an integer, halves to even; false when it does not fit 64 bits.
bool vxDecimalToInt64(bool negative, std::string_view digits, int64_t exponent, int64_t& value);

// Rounds to the nearest integer, halves to even (the class library's Round).
// False when the value is not finite or does not fit 64 bits.
bool vxTryRound(double value, int64_t& result);
