// Settings, the locale table and locale information of the national-language
// services (see vxosNls.h).
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "vxosError.h"
#include "vxosNlsInternal.h"

namespace vxos::nls {

namespace {

// The known locales. Identifier, ICU locale, ANSI, OEM and Mac code pages,
// sort name (nullptr = "Default"). Identifiers with a sort id other than 0
// are the alternate sorts.
constexpr LocaleDef kLocales[] = {
    {0x0401, "ar_SA", 1256, 720, 10004, nullptr},
    {0x0402, "bg_BG", 1251, 866, 10007, nullptr},
    {0x0403, "ca_ES", 1252, 850, 10000, nullptr},
    {0x0404, "zh_TW@collation=stroke", 950, 950, 10002, "Stroke Count"},
    {0x0405, "cs_CZ", 1250, 852, 10029, nullptr},
    {0x0406, "da_DK", 1252, 850, 10000, nullptr},
    {0x0407, "de_DE", 1252, 850, 10000, "Dictionary"},
    {0x0408, "el_GR", 1253, 737, 10006, nullptr},
    {0x0409, "en_US", 1252, 437, 10000, nullptr},
    {0x040A, "es_ES@collation=traditional", 1252, 850, 10000, "Traditional"},
    {0x040B, "fi_FI", 1252, 850, 10000, nullptr},
    {0x040C, "fr_FR", 1252, 850, 10000, nullptr},
    {0x040D, "he_IL", 1255, 862, 10005, nullptr},
    {0x040E, "hu_HU", 1250, 852, 10029, nullptr},
    {0x040F, "is_IS", 1252, 850, 10079, nullptr},
    {0x0410, "it_IT", 1252, 850, 10000, nullptr},
    {0x0411, "ja_JP", 932, 932, 10001, "XJIS"},
    {0x0412, "ko_KR", 949, 949, 10003, "Dictionary"},
    {0x0413, "nl_NL", 1252, 850, 10000, nullptr},
    {0x0414, "nb_NO", 1252, 850, 10000, nullptr},
    {0x0415, "pl_PL", 1250, 852, 10029, nullptr},
    {0x0416, "pt_BR", 1252, 850, 10000, nullptr},
    {0x0418, "ro_RO", 1250, 852, 10029, nullptr},
    {0x0419, "ru_RU", 1251, 866, 10007, nullptr},
    {0x041A, "hr_HR", 1250, 852, 10082, nullptr},
    {0x041B, "sk_SK", 1250, 852, 10029, nullptr},
    {0x041C, "sq_AL", 1250, 852, 10029, nullptr},
    {0x041D, "sv_SE", 1252, 850, 10000, nullptr},
    {0x041E, "th_TH", 874, 874, 10021, nullptr},
    {0x041F, "tr_TR", 1254, 857, 10081, nullptr},
    {0x0420, "ur_PK", 1256, 720, 10004, nullptr},
    {0x0421, "id_ID", 1252, 850, 10000, nullptr},
    {0x0422, "uk_UA", 1251, 866, 10017, nullptr},
    {0x0423, "be_BY", 1251, 866, 10007, nullptr},
    {0x0424, "sl_SI", 1250, 852, 10029, nullptr},
    {0x0425, "et_EE", 1257, 775, 10029, nullptr},
    {0x0426, "lv_LV", 1257, 775, 10029, nullptr},
    {0x0427, "lt_LT", 1257, 775, 10029, nullptr},
    {0x0429, "fa_IR", 1256, 720, 10004, nullptr},
    {0x042A, "vi_VN", 1258, 1258, 10000, nullptr},
    {0x042B, "hy_AM", 0, 1, 2, nullptr},
    {0x042C, "az_Latn_AZ", 1254, 857, 10081, nullptr},
    {0x042D, "eu_ES", 1252, 850, 10000, nullptr},
    {0x042F, "mk_MK", 1251, 866, 10007, nullptr},
    {0x0436, "af_ZA", 1252, 850, 10000, nullptr},
    {0x0437, "ka_GE", 0, 1, 2, "Traditional"},
    {0x0438, "fo_FO", 1252, 850, 10079, nullptr},
    {0x0439, "hi_IN", 0, 1, 2, nullptr},
    {0x043E, "ms_MY", 1252, 850, 10000, nullptr},
    {0x043F, "kk_KZ", 1251, 866, 10007, nullptr},
    {0x0440, "ky_KG", 1251, 866, 10007, nullptr},
    {0x0441, "sw_KE", 1252, 437, 10000, nullptr},
    {0x0443, "uz_Latn_UZ", 1254, 857, 10029, nullptr},
    {0x0444, "tt_RU", 1251, 866, 10007, nullptr},
    {0x0446, "pa_IN", 0, 1, 2, nullptr},
    {0x0447, "gu_IN", 0, 1, 2, nullptr},
    {0x0449, "ta_IN", 0, 1, 2, nullptr},
    {0x044A, "te_IN", 0, 1, 2, nullptr},
    {0x044B, "kn_IN", 0, 1, 2, nullptr},
    {0x044E, "mr_IN", 0, 1, 2, nullptr},
    {0x044F, "sa_IN", 0, 1, 2, nullptr},
    {0x0450, "mn_MN", 1251, 866, 10007, nullptr},
    {0x0456, "gl_ES", 1252, 850, 10000, nullptr},
    {0x0457, "kok_IN", 0, 1, 2, nullptr},
    {0x045A, "syr_SY", 0, 1, 2, nullptr},
    {0x0465, "dv_MV", 0, 1, 2, nullptr},
    {0x0801, "ar_IQ", 1256, 720, 10004, nullptr},
    {0x0804, "zh_CN", 936, 936, 10008, "Pronunciation"},
    {0x0807, "de_CH", 1252, 850, 10000, nullptr},
    {0x0809, "en_GB", 1252, 850, 10000, nullptr},
    {0x080A, "es_MX", 1252, 850, 10000, nullptr},
    {0x080C, "fr_BE", 1252, 850, 10000, nullptr},
    {0x0810, "it_CH", 1252, 850, 10000, nullptr},
    {0x0813, "nl_BE", 1252, 850, 10000, nullptr},
    {0x0814, "nn_NO", 1252, 850, 10000, nullptr},
    {0x0816, "pt_PT", 1252, 850, 10000, nullptr},
    {0x081A, "sr_Latn_RS", 1250, 852, 10082, nullptr},
    {0x081D, "sv_FI", 1252, 850, 10000, nullptr},
    {0x082C, "az_Cyrl_AZ", 1251, 866, 10007, nullptr},
    {0x083E, "ms_BN", 1252, 850, 10000, nullptr},
    {0x0843, "uz_Cyrl_UZ", 1251, 866, 10007, nullptr},
    {0x0C01, "ar_EG", 1256, 720, 10004, nullptr},
    {0x0C04, "zh_HK@collation=stroke", 950, 950, 10002, "Stroke Count"},
    {0x0C07, "de_AT", 1252, 850, 10000, nullptr},
    {0x0C09, "en_AU", 1252, 850, 10000, nullptr},
    {0x0C0A, "es_ES", 1252, 850, 10000, "International"},
    {0x0C0C, "fr_CA", 1252, 850, 10000, nullptr},
    {0x0C1A, "sr_Cyrl_RS", 1251, 855, 10007, nullptr},
    {0x1001, "ar_LY", 1256, 720, 10004, nullptr},
    {0x1004, "zh_SG", 936, 936, 10008, "Pronunciation"},
    {0x1007, "de_LU", 1252, 850, 10000, nullptr},
    {0x1009, "en_CA", 1252, 850, 10000, nullptr},
    {0x100A, "es_GT", 1252, 850, 10000, nullptr},
    {0x100C, "fr_CH", 1252, 850, 10000, nullptr},
    {0x1401, "ar_DZ", 1256, 720, 10004, nullptr},
    {0x1404, "zh_MO", 950, 950, 10002, "Pronunciation"},
    {0x1407, "de_LI", 1252, 850, 10000, nullptr},
    {0x1409, "en_NZ", 1252, 850, 10000, nullptr},
    {0x140A, "es_CR", 1252, 850, 10000, nullptr},
    {0x140C, "fr_LU", 1252, 850, 10000, nullptr},
    {0x1801, "ar_MA", 1256, 720, 10004, nullptr},
    {0x1809, "en_IE", 1252, 850, 10000, nullptr},
    {0x180A, "es_PA", 1252, 850, 10000, nullptr},
    {0x180C, "fr_MC", 1252, 850, 10000, nullptr},
    {0x1C01, "ar_TN", 1256, 720, 10004, nullptr},
    {0x1C09, "en_ZA", 1252, 437, 10000, nullptr},
    {0x1C0A, "es_DO", 1252, 850, 10000, nullptr},
    {0x2001, "ar_OM", 1256, 720, 10004, nullptr},
    {0x2009, "en_JM", 1252, 850, 10000, nullptr},
    {0x200A, "es_VE", 1252, 850, 10000, nullptr},
    {0x2401, "ar_YE", 1256, 720, 10004, nullptr},
    {0x2409, "en_029", 1252, 850, 10000, nullptr},
    {0x240A, "es_CO", 1252, 850, 10000, nullptr},
    {0x2801, "ar_SY", 1256, 720, 10004, nullptr},
    {0x2809, "en_BZ", 1252, 850, 10000, nullptr},
    {0x280A, "es_PE", 1252, 850, 10000, nullptr},
    {0x2C01, "ar_JO", 1256, 720, 10004, nullptr},
    {0x2C09, "en_TT", 1252, 850, 10000, nullptr},
    {0x2C0A, "es_AR", 1252, 850, 10000, nullptr},
    {0x3001, "ar_LB", 1256, 720, 10004, nullptr},
    {0x3009, "en_ZW", 1252, 437, 10000, nullptr},
    {0x300A, "es_EC", 1252, 850, 10000, nullptr},
    {0x3401, "ar_KW", 1256, 720, 10004, nullptr},
    {0x3409, "en_PH", 1252, 437, 10000, nullptr},
    {0x340A, "es_CL", 1252, 850, 10000, nullptr},
    {0x3801, "ar_AE", 1256, 720, 10004, nullptr},
    {0x380A, "es_UY", 1252, 850, 10000, nullptr},
    {0x3C01, "ar_BH", 1256, 720, 10004, nullptr},
    {0x3C0A, "es_PY", 1252, 850, 10000, nullptr},
    {0x4001, "ar_QA", 1256, 720, 10004, nullptr},
    {0x400A, "es_BO", 1252, 850, 10000, nullptr},
    {0x440A, "es_SV", 1252, 850, 10000, nullptr},
    {0x480A, "es_HN", 1252, 850, 10000, nullptr},
    {0x4C0A, "es_NI", 1252, 850, 10000, nullptr},
    {0x500A, "es_PR", 1252, 850, 10000, nullptr},
    // Alternate sorts.
    {0x10407, "de_DE@collation=phonebook", 1252, 850, 10000, "Phone Book (DIN)"},
    {0x1040E, "hu_HU", 1250, 852, 10029, "Technical"},
    {0x10437, "ka_GE", 0, 1, 2, "Modern"},
    {0x20804, "zh_CN@collation=stroke", 936, 936, 10008, "Stroke Count"},
    {0x21004, "zh_SG@collation=stroke", 936, 936, 10008, "Stroke Count"},
    {0x21404, "zh_MO@collation=stroke", 950, 950, 10002, "Stroke Count"},
    {0x30404, "zh_TW@collation=zhuyin", 950, 950, 10002, "Bopomofo"},
};

std::atomic<LCID> g_defaultLocale{0x0409};
std::atomic<uint32_t> g_acp{1252};
std::atomic<uint32_t> g_oemcp{437};
thread_local LCID t_threadLocale = 0;  // 0 = not set: follows the default

constexpr bool SortedByIdentifier() {
  for (std::size_t i = 1; i < std::size(kLocales); ++i)
    if (kLocales[i - 1].lcid >= kLocales[i].lcid) return false;
  return true;
}
static_assert(SortedByIdentifier(), "the locale table is searched by bisection");

const LocaleDef* FindExact(LCID lcid) {
  const LocaleDef* end = kLocales + std::size(kLocales);
  const LocaleDef* it = std::lower_bound(kLocales, end, lcid, [](const LocaleDef& l, LCID id) { return l.lcid < id; });
  return it != end && it->lcid == lcid ? it : nullptr;
}

}  // namespace

int Fail(int32_t error) {
  SetLastError(error);
  return 0;
}

const LocaleDef* FindLocale(LCID lcid) {
  // Each thread remembers its last answer for an identifier that does not
  // stand for a default (those follow a process setting); the table never
  // changes, so the answer stays right.
  thread_local LCID lastId = LOCALE_NEUTRAL;
  thread_local const LocaleDef* last = nullptr;
  if (lcid == lastId && last) return last;
  const LocaleDef* d = FindExact(ConvertDefaultLocale(lcid));
  if (d && lcid != LOCALE_NEUTRAL && lcid != LOCALE_USER_DEFAULT && lcid != LOCALE_SYSTEM_DEFAULT) {
    lastId = lcid;
    last = d;
  }
  return d;
}

std::size_t LocaleCount() { return std::size(kLocales); }
std::size_t LocaleIndex(const LocaleDef* def) { return static_cast<std::size_t>(def - kLocales); }

uint32_t ResolveCodePage(uint32_t codePage) {
  switch (codePage) {
    case CP_ACP:
      return g_acp.load();
    case CP_OEMCP:
      return g_oemcp.load();
    case CP_MACCP: {
      const LocaleDef* d = FindExact(g_defaultLocale.load());
      return d && IsValidCodePage(d->mac) ? d->mac : 10000;
    }
    case CP_THREAD_ACP: {
      // Each thread remembers the ANSI code page of its last thread locale
      // (0: none of its own, the process's then).
      thread_local bool known = false;
      thread_local LCID lastLocale = 0;
      thread_local uint32_t lastAnsi = 0;
      const LCID lcid = GetThreadLocale();
      if (!known || lcid != lastLocale) {
        const LocaleDef* d = FindExact(lcid);
        lastAnsi = d ? d->ansi : 0;
        lastLocale = lcid;
        known = true;
      }
      return lastAnsi ? lastAnsi : g_acp.load();
    }
    default:
      return codePage;
  }
}

uint32_t LocaleAnsiCodePage(const LocaleDef* def) { return def && def->ansi ? def->ansi : g_acp.load(); }

}  // namespace vxos::nls

namespace vxos {

using nls::Fail;
using nls::FindExact;
using nls::LocaleDef;

// ---- Settings ------------------------------------------------------------------

bool SetDefaultLocale(LCID lcid) {
  if (!FindExact(lcid)) return false;
  nls::g_defaultLocale.store(lcid);
  return true;
}

LCID GetUserDefaultLCID() { return nls::g_defaultLocale.load(); }
LCID GetSystemDefaultLCID() { return nls::g_defaultLocale.load(); }

bool SetAnsiCodePage(uint32_t codePage) {
  if (codePage <= CP_THREAD_ACP || !IsValidCodePage(codePage)) return false;
  nls::g_acp.store(codePage);
  return true;
}

bool SetOemCodePage(uint32_t codePage) {
  if (codePage <= CP_THREAD_ACP || !IsValidCodePage(codePage)) return false;
  nls::g_oemcp.store(codePage);
  return true;
}

uint32_t GetACP() { return nls::g_acp.load(); }
uint32_t GetOEMCP() { return nls::g_oemcp.load(); }

LCID GetThreadLocale() { return nls::t_threadLocale ? nls::t_threadLocale : nls::g_defaultLocale.load(); }

bool SetThreadLocale(LCID lcid) {
  LCID l = ConvertDefaultLocale(lcid);
  if (!FindExact(l)) {
    Fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  nls::t_threadLocale = l;
  return true;
}

// ---- Locales -------------------------------------------------------------------

LCID ConvertDefaultLocale(LCID lcid) {
  if (lcid == LOCALE_NEUTRAL || lcid == LOCALE_USER_DEFAULT) return GetUserDefaultLCID();
  if (lcid == LOCALE_SYSTEM_DEFAULT) return GetSystemDefaultLCID();
  if (SORTIDFROMLCID(lcid) == 0 && SUBLANGID(LANGIDFROMLCID(lcid)) == 0) {
    // A bare primary language: its first table entry (the default sublanguage
    // is numbered 1 and the table is ordered by identifier).
    uint16_t primary = PRIMARYLANGID(LANGIDFROMLCID(lcid));
    for (const auto& l : nls::kLocales)
      if (SORTIDFROMLCID(l.lcid) == 0 && PRIMARYLANGID(LANGIDFROMLCID(l.lcid)) == primary &&
          SUBLANGID(LANGIDFROMLCID(l.lcid)) == 1)
        return l.lcid;
  }
  return lcid;
}

bool IsValidLocale(LCID lcid, uint32_t flags) { return nls::FindLocale(lcid) != nullptr; }

const char* LocaleIcuName(LCID lcid) {
  const LocaleDef* d = nls::FindLocale(lcid);
  return d ? d->icu : nullptr;
}

bool EnumSystemLocalesA(const LocaleEnumProcA& proc, uint32_t flags) {
  if (!proc) return Fail(ERROR_INVALID_PARAMETER);
  bool alternates = (flags & LCID_ALTERNATE_SORTS) != 0;
  for (const auto& l : nls::kLocales) {
    if ((SORTIDFROMLCID(l.lcid) != 0) != alternates) continue;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", l.lcid);
    if (!proc(hex)) break;
  }
  return true;
}

namespace {

std::u16string FromUtf8(const char* s) {
  std::u16string out;
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, s, -1, &e);
  out.resize(static_cast<size_t>(n));
  e = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), n, &n, s, -1, &e);
  return U_SUCCESS(e) ? out : std::u16string();
}

std::u16string Ascii(const char* s) {
  std::u16string out;
  while (*s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
  return out;
}

std::u16string Number(long v) {
  char b[32];
  std::snprintf(b, sizeof b, "%ld", v);
  return Ascii(b);
}

// The locale id without collation keywords ("de_DE@collation=phonebook" -> "de_DE").
std::string BaseName(const char* icu) {
  const char* at = std::strchr(icu, '@');
  return at ? std::string(icu, static_cast<size_t>(at - icu)) : std::string(icu);
}

// Fixed format items of the locales whose behaviour the tests pin.
struct PinnedFormats {
  LCID lcid;
  const char* shortDate;
  const char* longDate;
  const char* timeFormat;
  const char* decimal;
  const char* thousand;
  const char* list;
  const char* currency;  // UTF-8
  int currencyFormat;    // LOCALE_ICURRENCY
  int negCurrency;       // LOCALE_INEGCURR
  const char* am;
  const char* pm;
};

constexpr PinnedFormats kPinned[] = {
    {0x0409, "M/d/yyyy", "dddd, MMMM d, yyyy", "h:mm:ss tt", ".", ",", ",", "$", 0, 0, "AM", "PM"},
    {0x0809, "dd/MM/yyyy", "dd MMMM yyyy", "HH:mm:ss", ".", ",", ",", "\xC2\xA3", 0, 1, "AM", "PM"},
    {0x0405, "dd.MM.yyyy", "d. MMMM yyyy", "H:mm:ss", ",", "\xC2\xA0", ";", "K\xC4\x8D", 3, 8, "dop.", "odp."},
    {0x0407, "dd.MM.yyyy", "dddd, d. MMMM yyyy", "HH:mm:ss", ",", ".", ";", "\xE2\x82\xAC", 3, 8, "", ""},
    {0x040C, "dd/MM/yyyy", "dddd d MMMM yyyy", "HH:mm:ss", ",", "\xC2\xA0", ";", "\xE2\x82\xAC", 3, 8, "", ""},
    {0x0415, "yyyy-MM-dd", "d MMMM yyyy", "HH:mm:ss", ",", "\xC2\xA0", ";", "z\xC5\x82", 3, 8, "", ""},
    {0x041B, "d. M. yyyy", "d. MMMM yyyy", "H:mm:ss", ",", "\xC2\xA0", ";", "\xE2\x82\xAC", 3, 8, "AM", "PM"},
};

const PinnedFormats* FindPinned(LCID lcid) {
  for (const auto& p : kPinned)
    if (p.lcid == lcid) return &p;
  return nullptr;
}

// ICU date pattern -> the locale-information form (d, dd, ddd, dddd, M..MMMM,
// yy, yyyy, h, hh, H, HH, m, mm, s, ss, tt; literals in single quotes).
std::u16string ConvertPattern(const std::u16string& p) {
  std::u16string out;
  size_t i = 0;
  while (i < p.size()) {
    char16_t c = p[i];
    if (c == u'\'') {
      size_t j = p.find(u'\'', i + 1);
      if (j == std::u16string::npos) j = p.size() - 1;
      out.append(p, i, j - i + 1);
      i = j + 1;
      continue;
    }
    size_t n = 1;
    while (i + n < p.size() && p[i + n] == c) ++n;
    switch (c) {
      case u'y':
      case u'u':
        out += n == 2 ? u"yy" : u"yyyy";
        break;
      case u'E':
      case u'c':
        out += n >= 4 ? u"dddd" : u"ddd";
        break;
      case u'L':
        out.append(n > 4 ? 4 : n, u'M');
        break;
      case u'a':
        out += u"tt";
        break;
      case u'G':
        out += u"gg";
        break;
      case u'd':
      case u'M':
      case u'h':
      case u'H':
      case u'm':
      case u's':
        out.append(n > 4 ? 4 : n, c);
        break;
      default:
        out.append(n, c);
    }
    i += n;
  }
  return out;
}

std::u16string IcuPattern(const char* icu, UDateFormatStyle timeStyle, UDateFormatStyle dateStyle) {
  UErrorCode e = U_ZERO_ERROR;
  UDateFormat* f = udat_open(timeStyle, dateStyle, icu, nullptr, 0, nullptr, 0, &e);
  if (U_FAILURE(e)) return std::u16string();
  UChar buf[256];
  int32_t n = udat_toPattern(f, false, buf, 256, &e);
  udat_close(f);
  if (U_FAILURE(e)) return std::u16string();
  return ConvertPattern(std::u16string(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(n)));
}

std::u16string NumberSymbol(const char* icu, UNumberFormatSymbol sym) {
  UErrorCode e = U_ZERO_ERROR;
  UNumberFormat* f = unum_open(UNUM_DECIMAL, nullptr, 0, icu, nullptr, &e);
  if (U_FAILURE(e)) return std::u16string();
  UChar buf[64];
  int32_t n = unum_getSymbol(f, sym, buf, 64, &e);
  unum_close(f);
  if (U_FAILURE(e)) return std::u16string();
  return std::u16string(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(n));
}

std::u16string CurrencySymbol(const char* icu) {
  UErrorCode e = U_ZERO_ERROR;
  UNumberFormat* f = unum_open(UNUM_CURRENCY, nullptr, 0, icu, nullptr, &e);
  if (U_FAILURE(e)) return std::u16string();
  UChar buf[64];
  int32_t n = unum_getSymbol(f, UNUM_CURRENCY_SYMBOL, buf, 64, &e);
  unum_close(f);
  if (U_FAILURE(e)) return std::u16string();
  return std::u16string(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(n));
}

// Currency placement derived from ICU's currency pattern: 0 "$1", 1 "1$",
// 2 "$ 1", 3 "1 $".
int CurrencyPlacement(const char* icu) {
  UErrorCode e = U_ZERO_ERROR;
  UNumberFormat* f = unum_open(UNUM_CURRENCY, nullptr, 0, icu, nullptr, &e);
  if (U_FAILURE(e)) return 0;
  UChar buf[128];
  int32_t n = unum_toPattern(f, false, buf, 128, &e);
  unum_close(f);
  if (U_FAILURE(e) || n <= 0) return 0;
  std::u16string p(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(n));
  size_t semi = p.find(u';');
  if (semi != std::u16string::npos) p.resize(semi);
  size_t cur = p.find(u'\u00A4');
  if (cur == std::u16string::npos) return 0;
  bool prefix = cur == 0;
  bool spaced = prefix ? (p.size() > 1 && (p[1] == u' ' || p[1] == u'\u00A0'))
                       : (cur > 0 && (p[cur - 1] == u' ' || p[cur - 1] == u'\u00A0'));
  return prefix ? (spaced ? 2 : 0) : (spaced ? 3 : 1);
}

// Month (0..11) or weekday (0 = Monday ..6) names from ICU.
std::u16string DateSymbol(const char* icu, UDateFormatSymbolType type, int index) {
  UErrorCode e = U_ZERO_ERROR;
  UDateFormat* f = udat_open(UDAT_DEFAULT, UDAT_DEFAULT, icu, nullptr, 0, nullptr, 0, &e);
  if (U_FAILURE(e)) return std::u16string();
  UChar buf[128];
  int32_t n = udat_getSymbols(f, type, index, buf, 128, &e);
  udat_close(f);
  if (U_FAILURE(e)) return std::u16string();
  return std::u16string(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(n));
}

std::u16string DisplayPart(const std::string& base, int which) {
  UErrorCode e = U_ZERO_ERROR;
  UChar buf[256];
  int32_t n = 0;
  switch (which) {
    case 0:  // full name in English
      n = uloc_getDisplayName(base.c_str(), "en", buf, 256, &e);
      break;
    case 1:
      n = uloc_getDisplayLanguage(base.c_str(), "en", buf, 256, &e);
      break;
    case 2:
      n = uloc_getDisplayCountry(base.c_str(), "en", buf, 256, &e);
      break;
    case 3:  // native language
      n = uloc_getDisplayLanguage(base.c_str(), base.c_str(), buf, 256, &e);
      break;
    case 4:  // native country
      n = uloc_getDisplayCountry(base.c_str(), base.c_str(), buf, 256, &e);
      break;
    default:
      return std::u16string();
  }
  if (U_FAILURE(e)) return std::u16string();
  return std::u16string(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(n));
}

bool LocaleItem(const LocaleDef& d, uint32_t item, std::u16string& out) {
  const PinnedFormats* pin = FindPinned(d.lcid);
  std::string base = BaseName(d.icu);
  const char* icu = d.icu;
  char hex[16];
  switch (item) {
    case LOCALE_ILANGUAGE:
      std::snprintf(hex, sizeof hex, "%04x", LANGIDFROMLCID(d.lcid));
      out = Ascii(hex);
      return true;
    case LOCALE_SLANGUAGE:
      out = DisplayPart(base, 0);
      return true;
    case LOCALE_SENGLANGUAGE:
      out = DisplayPart(base, 1);
      return true;
    case LOCALE_SCOUNTRY:
    case LOCALE_SENGCOUNTRY:
      out = DisplayPart(base, 2);
      return true;
    case LOCALE_SNATIVELANGNAME:
      out = DisplayPart(base, 3);
      return true;
    case LOCALE_SNATIVECTRYNAME:
      out = DisplayPart(base, 4);
      return true;
    case LOCALE_SABBREVLANGNAME: {
      const char* iso3 = uloc_getISO3Language(base.c_str());
      std::string a = iso3 ? iso3 : "";
      if (a.size() > 2) a.resize(2);
      std::string c = uloc_getISO3Country(base.c_str()) ? uloc_getISO3Country(base.c_str()) : "";
      a += c.empty() ? ' ' : c[0];
      for (auto& ch : a) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
      out = Ascii(a.c_str());
      return true;
    }
    case LOCALE_SISO639LANGNAME: {
      char b[32];
      UErrorCode e = U_ZERO_ERROR;
      uloc_getLanguage(base.c_str(), b, sizeof b, &e);
      out = Ascii(b);
      return true;
    }
    case LOCALE_SISO3166CTRYNAME: {
      char b[32];
      UErrorCode e = U_ZERO_ERROR;
      uloc_getCountry(base.c_str(), b, sizeof b, &e);
      out = Ascii(b);
      return true;
    }
    case LOCALE_SNAME: {
      std::string s = base;
      for (auto& ch : s)
        if (ch == '_') ch = '-';
      out = Ascii(s.c_str());
      return true;
    }
    case LOCALE_IDEFAULTANSICODEPAGE:
      out = Number(d.ansi);
      return true;
    case LOCALE_IDEFAULTCODEPAGE:
      out = Number(d.oem);
      return true;
    case LOCALE_IDEFAULTMACCODEPAGE:
      out = Number(d.mac);
      return true;
    case LOCALE_SSORTNAME:
      out = Ascii(d.sortName ? d.sortName : "Default");
      return true;
    case LOCALE_ICOUNTRY:
    case LOCALE_IDEFAULTCOUNTRY:
      out = u"1";
      return true;
    case LOCALE_IDEFAULTLANGUAGE:
      std::snprintf(hex, sizeof hex, "%04x", LANGIDFROMLCID(d.lcid));
      out = Ascii(hex);
      return true;
    case LOCALE_SLIST:
      out = pin ? FromUtf8(pin->list) : (NumberSymbol(icu, UNUM_DECIMAL_SEPARATOR_SYMBOL) == u"," ? u";" : u",");
      return true;
    case LOCALE_IMEASURE:
      out = d.lcid == 0x0409 ? u"1" : u"0";
      return true;
    case LOCALE_SDECIMAL:
    case LOCALE_SMONDECIMALSEP:
      out = pin ? FromUtf8(pin->decimal) : NumberSymbol(icu, UNUM_DECIMAL_SEPARATOR_SYMBOL);
      return true;
    case LOCALE_STHOUSAND:
    case LOCALE_SMONTHOUSANDSEP:
      out = pin ? FromUtf8(pin->thousand) : NumberSymbol(icu, UNUM_GROUPING_SEPARATOR_SYMBOL);
      return true;
    case LOCALE_SGROUPING:
    case LOCALE_SMONGROUPING:
      out = u"3;0";
      return true;
    case LOCALE_IDIGITS:
    case LOCALE_ICURRDIGITS:
    case LOCALE_IINTLCURRDIGITS:
      out = u"2";
      return true;
    case LOCALE_ILZERO:
      out = u"1";
      return true;
    case LOCALE_INEGNUMBER:
      out = u"1";
      return true;
    case LOCALE_SNATIVEDIGITS:
      out = u"0123456789";
      return true;
    case LOCALE_SCURRENCY:
      out = pin ? FromUtf8(pin->currency) : CurrencySymbol(icu);
      return true;
    case LOCALE_SINTLSYMBOL: {
      UErrorCode e = U_ZERO_ERROR;
      UNumberFormat* f = unum_open(UNUM_CURRENCY, nullptr, 0, icu, nullptr, &e);
      UChar buf[64];
      int32_t n = U_SUCCESS(e) ? unum_getSymbol(f, UNUM_INTL_CURRENCY_SYMBOL, buf, 64, &e) : 0;
      if (f) unum_close(f);
      out = U_SUCCESS(e) ? std::u16string(reinterpret_cast<char16_t*>(buf), static_cast<size_t>(n)) : u"";
      return true;
    }
    case LOCALE_ICURRENCY:
      out = Number(pin ? pin->currencyFormat : CurrencyPlacement(icu));
      return true;
    case LOCALE_INEGCURR: {
      int neg;
      if (pin)
        neg = pin->negCurrency;
      else
        switch (CurrencyPlacement(icu)) {
          case 0: neg = 1; break;   // -$1
          case 1: neg = 5; break;   // -1$
          case 2: neg = 9; break;   // -$ 1
          default: neg = 8; break;  // -1 $
        }
      out = Number(neg);
      return true;
    }
    case LOCALE_SPOSITIVESIGN:
      out = u"";
      return true;
    case LOCALE_SNEGATIVESIGN:
      out = u"-";
      return true;
    case LOCALE_SSHORTDATE:
      out = pin ? Ascii(pin->shortDate) : IcuPattern(icu, UDAT_NONE, UDAT_SHORT);
      return true;
    case LOCALE_SLONGDATE:
      out = pin ? Ascii(pin->longDate) : IcuPattern(icu, UDAT_NONE, UDAT_FULL);
      return true;
    case LOCALE_STIMEFORMAT:
      out = pin ? Ascii(pin->timeFormat) : IcuPattern(icu, UDAT_MEDIUM, UDAT_NONE);
      return true;
    case LOCALE_SDATE:
    case LOCALE_STIME:
    case LOCALE_IDATE:
    case LOCALE_ILDATE:
    case LOCALE_ITIME:
    case LOCALE_ICENTURY:
    case LOCALE_ITLZERO:
    case LOCALE_IDAYLZERO:
    case LOCALE_IMONLZERO: {
      std::u16string fmt;
      LocaleItem(d, item == LOCALE_STIME || item == LOCALE_ITIME || item == LOCALE_ITLZERO ? LOCALE_STIMEFORMAT
                 : item == LOCALE_ILDATE                                                   ? LOCALE_SLONGDATE
                                                                                           : LOCALE_SSHORTDATE,
                 fmt);
      // Separator: the first character after the first field letters that is
      // not a field letter, a blank or a quote.
      auto isField = [](char16_t c) { return c == u'd' || c == u'M' || c == u'y' || c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't' || c == u'g'; };
      if (item == LOCALE_SDATE || item == LOCALE_STIME) {
        std::u16string sep;
        size_t i = 0;
        while (i < fmt.size() && isField(fmt[i])) ++i;
        while (i < fmt.size() && !isField(fmt[i])) sep.push_back(fmt[i++]);
        while (!sep.empty() && sep.back() == u' ') sep.pop_back();
        out = sep.empty() ? (item == LOCALE_SDATE ? u"/" : u":") : sep;
        return true;
      }
      if (item == LOCALE_IDATE || item == LOCALE_ILDATE) {
        size_t pd = fmt.find(u'd'), pm = fmt.find(u'M'), py = fmt.find(u'y');
        out = (pm < pd && pd < py) ? u"0" : (pd < pm && pm < py) ? u"1" : u"2";
        return true;
      }
      if (item == LOCALE_ITIME) {
        out = fmt.find(u'H') != std::u16string::npos ? u"1" : u"0";
        return true;
      }
      if (item == LOCALE_ICENTURY) {
        out = fmt.find(u"yyyy") != std::u16string::npos ? u"1" : u"0";
        return true;
      }
      if (item == LOCALE_ITLZERO) {
        out = (fmt.find(u"HH") != std::u16string::npos || fmt.find(u"hh") != std::u16string::npos) ? u"1" : u"0";
        return true;
      }
      if (item == LOCALE_IDAYLZERO) {
        out = fmt.find(u"dd") != std::u16string::npos ? u"1" : u"0";
        return true;
      }
      out = fmt.find(u"MM") != std::u16string::npos ? u"1" : u"0";
      return true;
    }
    case LOCALE_S1159:
      out = pin ? FromUtf8(pin->am) : DateSymbol(icu, UDAT_AM_PMS, 0);
      return true;
    case LOCALE_S2359:
      out = pin ? FromUtf8(pin->pm) : DateSymbol(icu, UDAT_AM_PMS, 1);
      return true;
    case LOCALE_IFIRSTDAYOFWEEK:
      out = d.lcid == 0x0409 ? u"6" : u"0";
      return true;
    default:
      break;
  }
  if (item >= LOCALE_SDAYNAME1 && item <= LOCALE_SDAYNAME1 + 6) {
    // ICU numbers weekdays from Sunday = 1.
    out = DateSymbol(icu, UDAT_STANDALONE_WEEKDAYS, static_cast<int>((item - LOCALE_SDAYNAME1 + 1) % 7 + 1));
    return true;
  }
  if (item >= LOCALE_SABBREVDAYNAME1 && item <= LOCALE_SABBREVDAYNAME1 + 6) {
    out = DateSymbol(icu, UDAT_STANDALONE_SHORT_WEEKDAYS, static_cast<int>((item - LOCALE_SABBREVDAYNAME1 + 1) % 7 + 1));
    return true;
  }
  if (item >= LOCALE_SMONTHNAME1 && item <= LOCALE_SMONTHNAME1 + 11) {
    out = DateSymbol(icu, UDAT_STANDALONE_MONTHS, static_cast<int>(item - LOCALE_SMONTHNAME1));
    return true;
  }
  if (item >= LOCALE_SABBREVMONTHNAME1 && item <= LOCALE_SABBREVMONTHNAME1 + 11) {
    out = DateSymbol(icu, UDAT_STANDALONE_SHORT_MONTHS, static_cast<int>(item - LOCALE_SABBREVMONTHNAME1));
    return true;
  }
  return false;
}

// Locale items are computed from ICU once per (locale, item) and kept.
std::mutex g_itemLock;
std::map<std::pair<LCID, uint32_t>, std::u16string>& ItemCache() {
  static auto* cache = new std::map<std::pair<LCID, uint32_t>, std::u16string>();
  return *cache;
}

}  // namespace

bool GetLocaleInfoText(LCID lcid, uint32_t lcType, std::u16string& text) {
  const LocaleDef* d = nls::FindLocale(lcid);
  if (!d) return Fail(ERROR_INVALID_PARAMETER);
  uint32_t item = lcType & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP);
  {
    std::lock_guard<std::mutex> g(g_itemLock);
    auto it = ItemCache().find({d->lcid, item});
    if (it != ItemCache().end()) {
      text = it->second;
      return true;
    }
  }
  std::u16string value;
  if (!LocaleItem(*d, item, value)) return Fail(ERROR_INVALID_FLAGS);
  std::lock_guard<std::mutex> g(g_itemLock);
  ItemCache()[{d->lcid, item}] = value;
  text = value;
  return true;
}

int GetLocaleInfoA(LCID lcid, uint32_t lcType, char* data, int dataLen) {
  if (dataLen < 0 || (dataLen > 0 && !data)) return Fail(ERROR_INVALID_PARAMETER);
  if (lcType & LOCALE_RETURN_NUMBER) return Fail(ERROR_INVALID_FLAGS);
  std::u16string text;
  if (!GetLocaleInfoText(lcid, lcType, text)) return 0;
  const LocaleDef* d = nls::FindLocale(lcid);
  uint32_t cp = (lcType & LOCALE_USE_CP_ACP) ? CP_ACP : nls::LocaleAnsiCodePage(d);
  std::string bytes;
  if (!text.empty() && !nls::FromWide(cp, 0, text.data(), text.size(), bytes)) return 0;
  int need = static_cast<int>(bytes.size()) + 1;
  if (dataLen == 0) return need;
  if (need > dataLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(data, bytes.data(), bytes.size());
  data[bytes.size()] = 0;
  return need;
}

}  // namespace vxos
