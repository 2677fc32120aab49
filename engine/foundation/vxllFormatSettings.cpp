// Locale format settings and the text conversions that use them.
#include "vxllFormatSettings.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "vxosNls.h"

// ---- Locale settings --------------------------------------------------------------

namespace {

std::string LocaleStr(uint32_t lcid, uint32_t item, const char* fallback) {
  char buf[256];
  int n = vxos::GetLocaleInfoA(lcid, item, buf, sizeof buf);
  if (n <= 1) return fallback;
  return std::string(buf, static_cast<size_t>(n - 1));
}

char LocaleChar(uint32_t lcid, uint32_t item, char fallback) {
  std::string s = LocaleStr(lcid, item, "");
  return s.empty() ? fallback : s[0];
}

int LocaleInt(uint32_t lcid, uint32_t item, int fallback) {
  std::string s = LocaleStr(lcid, item, "");
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : fallback;
}

// Locale time format ("h:mm:ss tt", "HH:mm:ss") to the settings' form
// ("h:mm:ss AMPM", "hh:mm:ss").
std::string TimeFormat(const std::string& locale, bool withSeconds) {
  std::string out;
  for (size_t i = 0; i < locale.size(); ++i) {
    char c = locale[i];
    if (c == 't') {
      while (i + 1 < locale.size() && locale[i + 1] == 't') ++i;
      out += "AMPM";
    } else if (c == 'H') {
      out += 'h';
    } else if (c == '\'') {
      size_t j = locale.find('\'', i + 1);
      if (j == std::string::npos) j = locale.size() - 1;
      out.append(locale, i, j - i + 1);
      i = j;
    } else {
      out += c;
    }
  }
  if (!withSeconds) {
    size_t s = out.find('s');
    if (s != std::string::npos) {
      size_t e = s;
      while (e < out.size() && out[e] == 's') ++e;
      size_t b = s;
      while (b > 0 && out[b - 1] != 'm' && out[b - 1] != 'n') --b;  // the separator ahead of it
      out.erase(b, e - b);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::mutex g_globalLock;
TvxFormatSettings* g_global = nullptr;

}  // namespace

void vxGetLocaleFormatSettings(uint32_t lcid, TvxFormatSettings& fs) {
  if (!vxos::IsValidLocale(lcid, vxos::LCID_SUPPORTED)) lcid = vxos::LOCALE_USER_DEFAULT;
  fs = TvxFormatSettings{};
  fs.CurrencyString = LocaleStr(lcid, vxos::LOCALE_SCURRENCY, "");
  fs.CurrencyFormat = static_cast<uint8_t>(LocaleInt(lcid, vxos::LOCALE_ICURRENCY, 0));
  fs.NegCurrFormat = static_cast<uint8_t>(LocaleInt(lcid, vxos::LOCALE_INEGCURR, 0));
  fs.ThousandSeparator = LocaleChar(lcid, vxos::LOCALE_STHOUSAND, ',');
  fs.DecimalSeparator = LocaleChar(lcid, vxos::LOCALE_SDECIMAL, '.');
  fs.CurrencyDecimals = static_cast<uint8_t>(LocaleInt(lcid, vxos::LOCALE_ICURRDIGITS, 2));
  fs.DateSeparator = LocaleChar(lcid, vxos::LOCALE_SDATE, '/');
  fs.TimeSeparator = LocaleChar(lcid, vxos::LOCALE_STIME, ':');
  fs.ListSeparator = LocaleChar(lcid, vxos::LOCALE_SLIST, ',');
  fs.ShortDateFormat = LocaleStr(lcid, vxos::LOCALE_SSHORTDATE, "M/d/yyyy");
  fs.LongDateFormat = LocaleStr(lcid, vxos::LOCALE_SLONGDATE, "dddd, MMMM d, yyyy");
  fs.TimeAMString = LocaleStr(lcid, vxos::LOCALE_S1159, "AM");
  fs.TimePMString = LocaleStr(lcid, vxos::LOCALE_S2359, "PM");
  std::string timeFormat = LocaleStr(lcid, vxos::LOCALE_STIMEFORMAT, "h:mm:ss tt");
  fs.LongTimeFormat = TimeFormat(timeFormat, true);
  fs.ShortTimeFormat = TimeFormat(timeFormat, false);
  for (uint32_t i = 0; i < 12; ++i) {
    fs.LongMonthNames[i] = LocaleStr(lcid, vxos::LOCALE_SMONTHNAME1 + i, "");
    fs.ShortMonthNames[i] = LocaleStr(lcid, vxos::LOCALE_SABBREVMONTHNAME1 + i, "");
  }
  for (uint32_t i = 0; i < 7; ++i) {
    // The settings start with Sunday, the locale items with Monday.
    uint32_t item = (i + 6) % 7;
    fs.LongDayNames[i] = LocaleStr(lcid, vxos::LOCALE_SDAYNAME1 + item, "");
    fs.ShortDayNames[i] = LocaleStr(lcid, vxos::LOCALE_SABBREVDAYNAME1 + item, "");
  }
}

TvxFormatSettings& vxGlobalFormatSettings() {
  std::lock_guard<std::mutex> g(g_globalLock);
  if (!g_global) {
    g_global = new TvxFormatSettings();
    vxGetLocaleFormatSettings(vxos::LOCALE_USER_DEFAULT, *g_global);
  }
  return *g_global;
}

void vxResetGlobalFormatSettings() {
  TvxFormatSettings fresh;
  vxGetLocaleFormatSettings(vxos::LOCALE_USER_DEFAULT, fresh);
  vxGlobalFormatSettings() = fresh;
}

namespace {
std::mutex g_cacheLock;
std::map<uint32_t, std::unique_ptr<TvxFormatSettings>>* g_cache = nullptr;
// Raised when the cache goes (shut-down): a thread's last answer is valid
// only for the generation it was taken in.
std::atomic<uint64_t> g_cacheGeneration{1};

// The last locale a thread asked for, answered without the cache's mutex
// (field conversions ask once per value).
struct TLastSettings {
  uint64_t Generation = 0;
  uint32_t Lcid = 0;
  const TvxFormatSettings* Settings = nullptr;
};
thread_local TLastSettings t_last;
}  // namespace

const TvxFormatSettings& vxLocaleFormatSettings(uint32_t lcid) {
  const uint64_t generation = g_cacheGeneration.load(std::memory_order_acquire);
  if (t_last.Settings && t_last.Lcid == lcid && t_last.Generation == generation) return *t_last.Settings;
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (!g_cache) g_cache = new std::map<uint32_t, std::unique_ptr<TvxFormatSettings>>();
  auto& slot = (*g_cache)[lcid];
  if (!slot) {
    slot = std::make_unique<TvxFormatSettings>();
    vxGetLocaleFormatSettings(lcid, *slot);
  }
  // Settings once made stay at their address until the cache goes.
  t_last = {g_cacheGeneration.load(std::memory_order_relaxed), lcid, slot.get()};
  return *slot;
}

const TvxFormatSettings& vxThreadFormatSettings() { return vxLocaleFormatSettings(vxos::GetThreadLocale()); }

void vxllFormatSettingsShutdown() {
  {
    std::lock_guard<std::mutex> g(g_cacheLock);
    g_cacheGeneration.fetch_add(1, std::memory_order_acq_rel);
    delete g_cache;
    g_cache = nullptr;
  }
  std::lock_guard<std::mutex> g(g_globalLock);
  delete g_global;
  g_global = nullptr;
}

// ---- Dates and times -----------------------------------------------------------------

namespace {

int64_t DaysBeforeYear(int y) {
  int64_t p = y - 1;
  return p * 365 + p / 4 - p / 100 + p / 400;
}

const int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                               {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

void DayNumberToDate(int64_t dayNumber, int& year, int& month, int& day) {
  if (dayNumber <= 0) {
    year = month = day = 0;
    return;
  }
  int64_t t = dayNumber - 1;
  int64_t y = 1;
  int64_t n = t / 146097;
  t %= 146097;
  y += n * 400;
  n = t / 36524;
  if (n == 4) n = 3;
  t -= n * 36524;
  y += n * 100;
  n = t / 1461;
  t %= 1461;
  y += n * 4;
  n = t / 365;
  if (n == 4) n = 3;
  t -= n * 365;
  y += n;
  year = static_cast<int>(y);
  int m = 0;
  const int* md = kMonthDays[vxIsLeapYear(year) ? 1 : 0];
  while (t >= md[m]) {
    t -= md[m];
    ++m;
  }
  month = m + 1;
  day = static_cast<int>(t) + 1;
}

}  // namespace

bool vxIsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int vxDaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[vxIsLeapYear(year) ? 1 : 0][month - 1];
}

bool vxTryEncodeDate(int year, int month, int day, TvxDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > vxDaysInMonth(year, month)) return false;
  int64_t d = DaysBeforeYear(year);
  for (int m = 1; m < month; ++m) d += vxDaysInMonth(year, m);
  d += day;
  result = static_cast<double>(d - vxDateDelta);
  return true;
}

bool vxTryEncodeTime(int hour, int minute, int second, int msec, TvxDateTime& result) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || msec < 0 || msec >= 1000)
    return false;
  result = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / vxMSecsPerDay;
  return true;
}

TvxDateTime vxEncodeDate(int year, int month, int day) {
  TvxDateTime r;
  if (!vxTryEncodeDate(year, month, day, r)) throw EvxConvertError::CreateMsg("Invalid argument to date encode");
  return r;
}

TvxDateTime vxEncodeTime(int hour, int minute, int second, int msec) {
  TvxDateTime r;
  if (!vxTryEncodeTime(hour, minute, second, msec, r)) throw EvxConvertError::CreateMsg("Invalid argument to time encode");
  return r;
}

namespace {

// A count of days that is no day number of a time stamp (NaN, infinite, or
// outside 32 bits once the day number's offset is added).
bool OutsideDayNumbers(double days, int32_t offset) {
  return !std::isfinite(days) || days + offset < static_cast<double>(INT32_MIN) ||
         days + offset > static_cast<double>(INT32_MAX);
}

[[noreturn]] void InvalidTimeStamp(double value) {
  throw EvxConvertError::CreateMsgFmt("%g is not a valid date and time", value);
}

}  // namespace

TvxDateTimeTimeStamp vxDateTimeToTimeStamp(TvxDateTime value) {
  // Checked before any conversion to an integer: the milliseconds of a
  // value within the day numbers fit 64 bits with room to spare.
  if (OutsideDayNumbers(std::trunc(value), vxDateDelta)) InvalidTimeStamp(value);
  int64_t t = static_cast<int64_t>(std::nearbyint(value * vxMSecsPerDay));
  int64_t date = vxDateDelta + t / vxMSecsPerDay;
  if (date < INT32_MIN || date > INT32_MAX) InvalidTimeStamp(value);
  TvxDateTimeTimeStamp s;
  s.Date = static_cast<int32_t>(date);
  s.Time = static_cast<int32_t>((t < 0 ? -t : t) % vxMSecsPerDay);
  return s;
}

TvxDateTime vxTimeStampToDateTime(const TvxDateTimeTimeStamp& stamp) {
  double t = static_cast<double>(static_cast<int64_t>(stamp.Date) - vxDateDelta) * vxMSecsPerDay;
  t = t >= 0 ? t + stamp.Time : t - stamp.Time;
  return t / vxMSecsPerDay;
}

double vxTimeStampToMSecs(const TvxDateTimeTimeStamp& stamp) {
  return static_cast<double>(stamp.Date) * vxMSecsPerDay + stamp.Time;
}

TvxDateTimeTimeStamp vxMSecsToTimeStamp(double msecs) {
  TvxDateTimeTimeStamp s;
  double days = std::trunc(msecs / vxMSecsPerDay);
  if (OutsideDayNumbers(days, 0)) InvalidTimeStamp(msecs / vxMSecsPerDay - vxDateDelta);
  s.Date = static_cast<int32_t>(days);
  s.Time = static_cast<int32_t>(std::nearbyint(msecs - days * vxMSecsPerDay));
  return s;
}

void vxDecodeDate(TvxDateTime value, int& year, int& month, int& day) {
  DayNumberToDate(vxDateTimeToTimeStamp(value).Date, year, month, day);
}

void vxDecodeTime(TvxDateTime value, int& hour, int& minute, int& second, int& msec) {
  int32_t t = vxDateTimeToTimeStamp(value).Time;
  hour = t / 3600000;
  minute = t / 60000 % 60;
  second = t / 1000 % 60;
  msec = t % 1000;
}

int vxDayOfWeek(TvxDateTime value) {
  int32_t d = vxDateTimeToTimeStamp(value).Date;
  int r = d % 7;
  if (r < 0) r += 7;
  return r + 1;
}

// ---- Date-time text ----------------------------------------------------------------------

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[pos + i]) != Lower(prefix[i])) return false;
  return true;
}

std::string Pad(int v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*d", width, v);
  return b;
}

bool TimeIsZero(TvxDateTime value) { return vxDateTimeToTimeStamp(value).Time == 0; }

void AppendFormatted(std::string& out, std::string_view fmt, TvxDateTime value, const TvxFormatSettings& fs,
                     int depth) {
  if (depth > 2) return;  // the settings' own formats nest at most twice
  int year, month, day, hour, minute, second, msec;
  vxDecodeDate(value, year, month, day);
  vxDecodeTime(value, hour, minute, second, msec);
  bool lastWasHour = false;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    char lc = Lower(c);
    size_t n = 1;
    while (i + n < fmt.size() && Lower(fmt[i + n]) == lc) ++n;
    if (c == '"' || c == '\'') {
      size_t j = fmt.find(c, i + 1);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i + 1, j - i - 1));
      i = j + 1;
      continue;
    }
    bool hourToken = false;
    switch (lc) {
      case 'c':
        AppendFormatted(out, fs.ShortDateFormat, value, fs, depth + 1);
        if (!TimeIsZero(value)) {
          out += ' ';
          AppendFormatted(out, fs.LongTimeFormat, value, fs, depth + 1);
        }
        i += 1;
        continue;
      case 'd':
        if (n == 1) out += std::to_string(day);
        else if (n == 2) out += Pad(day, 2);
        else if (n == 3) out += fs.ShortDayNames[vxDayOfWeek(value) - 1];
        else if (n == 4) out += fs.LongDayNames[vxDayOfWeek(value) - 1];
        else if (n == 5) AppendFormatted(out, fs.ShortDateFormat, value, fs, depth + 1);
        else AppendFormatted(out, fs.LongDateFormat, value, fs, depth + 1);
        break;
      case 'm':
        if (lastWasHour && n <= 2) {
          out += n == 1 ? std::to_string(minute) : Pad(minute, 2);
        } else if (n == 1) {
          out += std::to_string(month);
        } else if (n == 2) {
          out += Pad(month, 2);
        } else if (n == 3) {
          out += month >= 1 ? fs.ShortMonthNames[month - 1] : "";
        } else {
          out += month >= 1 ? fs.LongMonthNames[month - 1] : "";
        }
        break;
      case 'y':
        out += n <= 2 ? Pad(year % 100, 2) : Pad(year, 4);
        break;
      case 'h': {
        int h = hour;
        // 12-hour clock when an am/pm marker follows in the format.
        std::string_view rest = fmt.substr(i + n);
        bool twelve = false;
        for (size_t k = 0; k < rest.size(); ++k)
          if (StartsWithNoCase(rest, k, "am/pm") || StartsWithNoCase(rest, k, "a/p") || StartsWithNoCase(rest, k, "ampm"))
            twelve = true;
        if (twelve) {
          h = hour % 12;
          if (h == 0) h = 12;
        }
        out += n == 1 ? std::to_string(h) : Pad(h, 2);
        hourToken = true;
        break;
      }
      case 'n':
        out += n == 1 ? std::to_string(minute) : Pad(minute, 2);
        break;
      case 's':
        out += n == 1 ? std::to_string(second) : Pad(second, 2);
        break;
      case 'z':
        out += n >= 3 ? Pad(msec, 3) : std::to_string(msec);
        break;
      case 't':
        AppendFormatted(out, n == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, value, fs, depth + 1);
        break;
      case 'a':
        if (StartsWithNoCase(fmt, i, "ampm")) {
          out += hour < 12 ? fs.TimeAMString : fs.TimePMString;
          i += 4;
          continue;
        }
        if (StartsWithNoCase(fmt, i, "am/pm")) {
          std::string_view t = hour < 12 ? fmt.substr(i, 2) : fmt.substr(i + 3, 2);
          out.append(t);
          i += 5;
          continue;
        }
        if (StartsWithNoCase(fmt, i, "a/p")) {
          out += hour < 12 ? fmt[i] : fmt[i + 2];
          i += 3;
          continue;
        }
        out.append(n, c);
        break;
      case '/':
        out.append(n, fs.DateSeparator);
        break;
      case ':':
        out.append(n, fs.TimeSeparator);
        break;
      default:
        out.append(n, c);
    }
    if (lc >= 'a' && lc <= 'z') lastWasHour = hourToken;
    i += n;
  }
}

}  // namespace

std::string vxFormatDateTime(std::string_view format, TvxDateTime value, const TvxFormatSettings& fs) {
  std::string out;
  AppendFormatted(out, format.empty() ? std::string_view("c") : format, value, fs, 0);
  return out;
}

std::string vxDateTimeToStr(TvxDateTime value, const TvxFormatSettings& fs) { return vxFormatDateTime("c", value, fs); }
std::string vxDateToStr(TvxDateTime value, const TvxFormatSettings& fs) { return vxFormatDateTime("ddddd", value, fs); }
std::string vxTimeToStr(TvxDateTime value, const TvxFormatSettings& fs) { return vxFormatDateTime("tt", value, fs); }

namespace {

struct Scanner {
  std::string_view s;
  size_t pos = 0;
  void Blanks() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  bool Char(char c) {
    Blanks();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool Number(int& value, int& digits) {
    Blanks();
    size_t start = pos;
    int64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 9) v = v * 10 + (s[pos++] - '0');
    digits = static_cast<int>(pos - start);
    value = static_cast<int>(v);
    return digits > 0;
  }
  bool AtEnd() {
    Blanks();
    return pos >= s.size();
  }
};

enum class DateOrder { MDY, DMY, YMD };

DateOrder OrderOf(const std::string& fmt) {
  for (char c : fmt) {
    char l = Lower(c);
    if (l == 'd') return DateOrder::DMY;
    if (l == 'm') return DateOrder::MDY;
    if (l == 'y') return DateOrder::YMD;
  }
  return DateOrder::MDY;
}

int CurrentYear() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

int ExpandYear(int y, const TvxFormatSettings& fs) {
  int current = CurrentYear();
  if (fs.TwoDigitYearCenturyWindow > 0) {
    int threshold = current - fs.TwoDigitYearCenturyWindow;
    y += threshold / 100 * 100;
    if (y <= threshold) y += 100;
  } else {
    y += current / 100 * 100;
  }
  return y;
}

bool ScanDate(Scanner& sc, TvxDateTime& value, const TvxFormatSettings& fs) {
  int n1, n2, n3 = 0, l1, l2, l3 = 0;
  if (!sc.Number(n1, l1) || !sc.Char(fs.DateSeparator) || !sc.Number(n2, l2)) return false;
  int y, m, d;
  DateOrder order = OrderOf(fs.ShortDateFormat);
  size_t save = sc.pos;
  if (sc.Char(fs.DateSeparator) && sc.Number(n3, l3)) {
    switch (order) {
      case DateOrder::MDY: m = n1; d = n2; y = n3; break;
      case DateOrder::DMY: d = n1; m = n2; y = n3; break;
      default: y = n1; m = n2; d = n3; l3 = l1; break;
    }
    if (l3 <= 2) y = ExpandYear(y, fs);
    // A separator may end the date ("31. 12. 2024." is not accepted, "1.2.2024" is).
  } else {
    sc.pos = save;
    y = CurrentYear();
    if (order == DateOrder::DMY) {
      d = n1;
      m = n2;
    } else {
      m = n1;
      d = n2;
    }
  }
  return vxTryEncodeDate(y, m, d, value);
}

bool ScanTime(Scanner& sc, TvxDateTime& value, const TvxFormatSettings& fs) {
  int h, n = 0, s = 0, z = 0, len;
  if (!sc.Number(h, len)) return false;
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(n, len)) return false;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(s, len)) return false;
      if (sc.Char(fs.DecimalSeparator)) {
        if (!sc.Number(z, len)) return false;
      }
    }
  }
  sc.Blanks();
  int ampm = -1;
  std::string_view rest = sc.s.substr(sc.pos);
  auto take = [&](const std::string& marker, int which) {
    if (ampm < 0 && !marker.empty() && StartsWithNoCase(rest, 0, marker)) {
      ampm = which;
      sc.pos += marker.size();
    }
  };
  take(fs.TimeAMString, 0);
  take(fs.TimePMString, 1);
  take("AM", 0);
  take("PM", 1);
  if (ampm >= 0) {
    if (h == 0 || h > 12) return false;
    if (ampm == 0 && h == 12) h = 0;
    if (ampm == 1 && h < 12) h += 12;
  }
  return vxTryEncodeTime(h, n, s, z, value);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool vxTryStrToDate(std::string_view text, TvxDateTime& value, const TvxFormatSettings& fs) {
  Scanner sc{Trim(text)};
  TvxDateTime v;
  if (!ScanDate(sc, v, fs) || !sc.AtEnd()) return false;
  value = v;
  return true;
}

bool vxTryStrToTime(std::string_view text, TvxDateTime& value, const TvxFormatSettings& fs) {
  Scanner sc{Trim(text)};
  TvxDateTime v;
  if (!ScanTime(sc, v, fs) || !sc.AtEnd()) return false;
  value = v;
  return true;
}

bool vxTryStrToDateTime(std::string_view text, TvxDateTime& value, const TvxFormatSettings& fs) {
  Scanner sc{Trim(text)};
  TvxDateTime d, t = 0;
  if (!ScanDate(sc, d, fs)) return vxTryStrToTime(text, value, fs);
  if (!sc.AtEnd()) {
    if (!ScanTime(sc, t, fs) || !sc.AtEnd()) return false;
  }
  value = d >= 0 ? d + t : d - t;
  return true;
}

TvxDateTime vxStrToDate(std::string_view text, const TvxFormatSettings& fs) {
  TvxDateTime v;
  if (!vxTryStrToDate(text, v, fs))
    throw EvxConvertError::CreateMsgFmt("'%.*s' is not a valid date", static_cast<int>(text.size()), text.data());
  return v;
}

TvxDateTime vxStrToTime(std::string_view text, const TvxFormatSettings& fs) {
  TvxDateTime v;
  if (!vxTryStrToTime(text, v, fs))
    throw EvxConvertError::CreateMsgFmt("'%.*s' is not a valid time", static_cast<int>(text.size()), text.data());
  return v;
}

TvxDateTime vxStrToDateTime(std::string_view text, const TvxFormatSettings& fs) {
  TvxDateTime v;
  if (!vxTryStrToDateTime(text, v, fs))
    throw EvxConvertError::CreateMsgFmt("'%.*s' is not a valid date and time", static_cast<int>(text.size()),
                                        text.data());
  return v;
}

// ---- Numbers ---------------------------------------------------------------------------------

bool vxTryRound(double value, int64_t& result) {
  if (!std::isfinite(value)) return false;
  double r = std::nearbyint(value);  // the default rounding mode: halves to even
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  result = static_cast<int64_t>(r);
  return true;
}

std::string vxFloatToStr(double value, const TvxFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", value);
  // buf: [-]d.dddddddddddddde[+-]xx
  std::string s(buf);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp10 = std::atoi(s.c_str() + e + 1);
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp10 < 15 && exp10 >= -5) {
    if (exp10 >= 0) {
      size_t intLen = static_cast<size_t>(exp10) + 1;
      if (digits.size() <= intLen) {
        out += digits + std::string(intLen - digits.size(), '0');
      } else {
        out += digits.substr(0, intLen);
        out += fs.DecimalSeparator;
        out += digits.substr(intLen);
      }
    } else {
      out += '0';
      out += fs.DecimalSeparator;
      out += std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += fs.DecimalSeparator;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exp10);
  }
  return out;
}

namespace {

// Splits a number text into sign, the significant digits with the decimal
// exponent of the last one; false when it is not a number.
struct DecimalText {
  bool negative = false;
  std::string digits;   // without leading zeros
  int64_t exponent = 0; // value = digits * 10^exponent
};

// Blanks (spaces) around a number are ignored; any other character is not.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool ParseDecimal(std::string_view text, char sep, DecimalText& d) {
  std::string_view s = TrimBlanks(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  bool any = false, seenSep = false;
  int64_t fracDigits = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (!(d.digits.empty() && c == '0')) d.digits.push_back(c);
      if (seenSep) ++fracDigits;
    } else if (c == sep && !seenSep) {
      seenSep = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 6) exp = exp * 10 + (s[i++] - '0');
    if (i == start) return false;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return false;
  d.exponent = exp - fracDigits;
  return true;
}

}  // namespace

bool vxTryStrToFloat(std::string_view text, double& value, const TvxFormatSettings& fs) {
  DecimalText d;
  if (!ParseDecimal(text, fs.DecimalSeparator, d)) return false;
  // Built by appending: the chain of + of a literal and temporaries makes
  // GCC's -O3 report a false overlap (-Wrestrict).
  std::string t;
  if (d.negative) t += '-';
  t += d.digits.empty() ? std::string_view("0") : std::string_view(d.digits);
  t += 'e';
  t += std::to_string(d.exponent);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow gives zero; overflow is not a value.
    if (d.exponent + static_cast<int64_t>(d.digits.size()) > 0) return false;
    v = d.negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

double vxStrToFloat(std::string_view text, const TvxFormatSettings& fs) {
  double v;
  if (!vxTryStrToFloat(text, v, fs))
    throw EvxConvertError::CreateMsgFmt("'%.*s' is not a valid floating point value", static_cast<int>(text.size()),
                                        text.data());
  return v;
}

std::string vxCurrToStr(int64_t value, const TvxFormatSettings& fs) {
  bool neg = value < 0;
  uint64_t mag = neg ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  std::string out = neg ? "-" : "";
  out += std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac) {
    std::string f = Pad(static_cast<int>(frac), 4);
    while (f.back() == '0') f.pop_back();
    out += fs.DecimalSeparator;
    out += f;
  }
  return out;
}

bool vxDecimalToInt64(bool negative, std::string_view digits, int64_t exponent, int64_t& value) {
  size_t first = 0;
  while (first < digits.size() && digits[first] == '0') ++first;
  digits.remove_prefix(first);
  if (digits.empty()) {
    value = 0;
    return true;
  }
  int64_t len = static_cast<int64_t>(digits.size());
  if (len + exponent > 19) return false;
  unsigned __int128 v = 0;
  if (exponent >= 0) {
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    for (int64_t k = 0; k < exponent; ++k) v *= 10;
  } else {
    int64_t keep = len + exponent;  // digits ahead of the decimal point
    for (int64_t k = 0; k < keep; ++k) v = v * 10 + static_cast<unsigned>(digits[static_cast<size_t>(k)] - '0');
    if (keep >= 0) {
      int next = digits[static_cast<size_t>(keep)] - '0';
      bool rest = false;
      for (int64_t k = keep + 1; k < len; ++k)
        if (digits[static_cast<size_t>(k)] != '0') rest = true;
      if (next > 5 || (next == 5 && (rest || (v & 1)))) v += 1;
    }
    // keep < 0: the value is below 0.1 of a unit and rounds to 0.
  }
  unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (v > limit) return false;
  value = negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

bool vxTryStrToCurr(std::string_view text, int64_t& value, const TvxFormatSettings& fs) {
  DecimalText d;
  if (!ParseDecimal(text, fs.DecimalSeparator, d)) return false;
  return vxDecimalToInt64(d.negative, d.digits, d.exponent + 4, value);
}

bool vxTryStrToInt64(std::string_view text, int64_t& value) {
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    int dgt = (c >= '0' && c <= '9') ? c - '0'
              : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                      : -1;
    if (dgt < 0) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(dgt);
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (base == 16 && !neg && v <= UINT64_MAX) {
    value = static_cast<int64_t>(static_cast<uint64_t>(v));
    return true;
  }
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63) : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return false;
  value = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

int64_t vxStrToInt64(std::string_view text) {
  int64_t v;
  if (!vxTryStrToInt64(text, v))
    throw EvxConvertError::CreateMsgFmt("'%.*s' is not a valid integer value", static_cast<int>(text.size()),
                                        text.data());
  return v;
}
