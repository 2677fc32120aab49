// Shared utilities: comparisons, bit sets, hashing, string and identifier helpers.
#include "vxllUtils.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "vxllExceptions.h"
#include "vxosNls.h"

std::string vxKernelObjectPrefix;
uint32_t vxDefaultCodePage = 0;

// ---- national-language services used by this unit ----------------------------
namespace {

constexpr TvxLocaleNameMapping kLocaleNames[] = {
    {0x0436, "Afrikaans"},
    {0x041C, "Albanian"},
    {0x1401, "Arabic (Algeria)"},
    {0x3C01, "Arabic (Bahrain)"},
    {0x0C01, "Arabic (Egypt)"},
    {0x0801, "Arabic (Iraq)"},
    {0x2C01, "Arabic (Jordan)"},
    {0x3401, "Arabic (Kuwait)"},
    {0x3001, "Arabic (Lebanon)"},
    {0x1001, "Arabic (Libya)"},
    {0x1801, "Arabic (Morocco)"},
    {0x2001, "Arabic (Oman)"},
    {0x4001, "Arabic (Qatar)"},
    {0x0401, "Arabic (Saudi Arabia)"},
    {0x2801, "Arabic (Syria)"},
    {0x1C01, "Arabic (Tunisia)"},
    {0x3801, "Arabic (U.A.E.)"},
    {0x2401, "Arabic (Yemen)"},
    {0x042B, "Armenian"},
    {0x082C, "Azeri (Cyrillic)"},
    {0x042C, "Azeri (Latin)"},
    {0x042D, "Basque"},
    {0x0423, "Belarusian"},
    {0x0402, "Bulgarian"},
    {0x0403, "Catalan"},
    {0x0C04, "Chinese (Hong Kong S.A.R.) Stroke Count"},
    {0x1404, "Chinese (Macau S.A.R.) Pronunciation"},
    {0x21404, "Chinese (Macau S.A.R.) Stroke Count"},
    {0x0804, "Chinese (PRC) Pronunciation"},
    {0x20804, "Chinese (PRC) Stroke Count"},
    {0x1004, "Chinese (Singapore) Pronunciation"},
    {0x21004, "Chinese (Singapore) Stroke Count"},
    {0x30404, "Chinese (Taiwan) Bopomofo"},
    {0x0404, "Chinese (Taiwan) Stroke Count"},
    {0x041A, "Croatian"},
    {0x0405, "Czech"},
    {0x0406, "Danish"},
    {0x0465, "Divehi"},
    {0x0813, "Dutch (Belgium)"},
    {0x0413, "Dutch (Netherlands)"},
    {0x0C09, "English (Australia)"},
    {0x2809, "English (Belize)"},
    {0x1009, "English (Canada)"},
    {0x2409, "English (Caribbean)"},
    {0x1809, "English (Ireland)"},
    {0x2009, "English (Jamaica)"},
    {0x1409, "English (New Zealand)"},
    {0x3409, "English (Philippines)"},
    {0x1C09, "English (South Africa)"},
    {0x2C09, "English (Trinidad)"},
    {0x0809, "English (United Kingdom)"},
    {0x0409, "English (United States)"},
    {0x3009, "English (Zimbabwe)"},
    {0x0425, "Estonian"},
    {0x0438, "Faroese"},
    {0x0429, "Farsi"},
    {0x040B, "Finnish"},
    {0x080C, "French (Belgium)"},
    {0x0C0C, "French (Canada)"},
    {0x040C, "French (France)"},
    {0x140C, "French (Luxembourg)"},
    {0x180C, "French (Monaco)"},
    {0x100C, "French (Switzerland)"},
    {0x042F, "FYRO Macedonian"},
    {0x0456, "Galician"},
    {0x10437, "Georgian Modern"},
    {0x0437, "Georgian Traditional"},
    {0x0C07, "German (Austria)"},
    {0x0407, "German (Germany) Dictionary"},
    {0x10407, "German (Germany) Phone Book (DIN)"},
    {0x1407, "German (Liechtenstein)"},
    {0x1007, "German (Luxembourg)"},
    {0x0807, "German (Switzerland)"},
    {0x0408, "Greek"},
    {0x0447, "Gujarati"},
    {0x040D, "Hebrew"},
    {0x0439, "Hindi"},
    {0x040E, "Hungarian"},
    {0x1040E, "Hungarian Technical"},
    {0x040F, "Icelandic"},
    {0x0421, "Indonesian"},
    {0x0410, "Italian (Italy)"},
    {0x0810, "Italian (Switzerland)"},
    {0x0411, "Japanese XJIS"},
    {0x044B, "Kannada"},
    {0x043F, "Kazakh"},
    {0x0457, "Konkani"},
    {0x0412, "Korean Dictionary"},
    {0x0440, "Kyrgyz (Cyrillic)"},
    {0x0426, "Latvian"},
    {0x0427, "Lithuanian"},
    {0x083E, "Malay (Brunei Darussalam)"},
    {0x043E, "Malay (Malaysia)"},
    {0x044E, "Marathi"},
    {0x0450, "Mongolian (Cyrillic)"},
    {0x0414, "Norwegian (Bokmal)"},
    {0x0814, "Norwegian (Nynorsk)"},
    {0x0415, "Polish"},
    {0x0416, "Portuguese (Brazil)"},
    {0x0816, "Portuguese (Portugal)"},
    {0x0446, "Punjabi"},
    {0x0418, "Romanian"},
    {0x0419, "Russian"},
    {0x044F, "Sanskrit"},
    {0x0C1A, "Serbian (Cyrillic)"},
    {0x081A, "Serbian (Latin)"},
    {0x041B, "Slovak"},
    {0x0424, "Slovenian"},
    {0x2C0A, "Spanish (Argentina)"},
    {0x400A, "Spanish (Bolivia)"},
    {0x340A, "Spanish (Chile)"},
    {0x240A, "Spanish (Colombia)"},
    {0x140A, "Spanish (Costa Rica)"},
    {0x1C0A, "Spanish (Dominican Republic)"},
    {0x300A, "Spanish (Ecuador)"},
    {0x440A, "Spanish (El Salvador)"},
    {0x100A, "Spanish (Guatemala)"},
    {0x480A, "Spanish (Honduras)"},
    {0x0C0A, "Spanish (International Sort) International"},
    {0x080A, "Spanish (Mexico)"},
    {0x4C0A, "Spanish (Nicaragua)"},
    {0x180A, "Spanish (Panama)"},
    {0x3C0A, "Spanish (Paraguay)"},
    {0x280A, "Spanish (Peru)"},
    {0x500A, "Spanish (Puerto Rico)"},
    {0x040A, "Spanish (Traditional Sort) Traditional"},
    {0x380A, "Spanish (Uruguay)"},
    {0x200A, "Spanish (Venezuela)"},
    {0x0441, "Swahili"},
    {0x041D, "Swedish"},
    {0x081D, "Swedish (Finland)"},
    {0x045A, "Syriac"},
    {0x0449, "Tamil"},
    {0x0444, "Tatar"},
    {0x044A, "Telugu"},
    {0x041E, "Thai"},
    {0x041F, "Turkish"},
    {0x0422, "Ukrainian"},
    {0x0420, "Urdu"},
    {0x0843, "Uzbek (Cyrillic)"},
    {0x0443, "Uzbek (Latin)"},
    {0x042A, "Vietnamese"},
};

// Calls `proc` with each supported locale identifier (8 hexadecimal
// digits), with `alternateSorts` also those of alternate sorts, as the
// system's enumeration of supported locales with alternate sorts does.
void EnumLocales(bool alternateSorts, const std::function<bool(const char*)>& proc) {
  bool go = true;
  auto wrapped = [&](const char* hex) { return go = proc(hex); };
  vxos::EnumSystemLocalesA(wrapped, vxos::LCID_SUPPORTED);
  if (go && alternateSorts) vxos::EnumSystemLocalesA(wrapped, vxos::LCID_SUPPORTED | vxos::LCID_ALTERNATE_SORTS);
}

std::string LocaleItem(uint32_t lcid, uint32_t item) {
  char buf[256];
  int n = vxos::GetLocaleInfoA(lcid, item, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
}

}  // namespace

// ---- start-up ---------------------------------------------------------------

namespace {
std::mutex g_localeLock;
std::mutex g_codePageLock;
std::unique_ptr<std::vector<TvxNamedNumber>> g_localeList;
std::unique_ptr<std::vector<TvxNamedNumber>> g_codePageList;
std::atomic<bool> g_localeListReady{false};
std::atomic<bool> g_codePageListReady{false};
}  // namespace

void vxllUtilsStartup() {
  vxKernelObjectPrefix.clear();
  vxDefaultCodePage = 3;  // CP_THREAD_ACP
}

void vxllUtilsShutdown() {
  {
    std::lock_guard<std::mutex> g(g_localeLock);
    g_localeListReady = false;
    g_localeList.reset();
  }
  {
    std::lock_guard<std::mutex> g(g_codePageLock);
    g_codePageListReady = false;
    g_codePageList.reset();
  }
  vxKernelObjectPrefix.clear();
}

// ---- comparisons ------------------------------------------------------------

namespace {
template <class T>
int Cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

int vxCompareByte(uint8_t a, uint8_t b) { return Cmp3(a, b); }
int vxCompareWord(uint16_t a, uint16_t b) { return Cmp3(a, b); }
int vxCompareCardinal(uint32_t a, uint32_t b) { return Cmp3(a, b); }
int vxCompareShortInt(int8_t a, int8_t b) { return Cmp3(a, b); }
int vxCompareSmallInt(int16_t a, int16_t b) { return Cmp3(a, b); }
int vxCompareInteger(int32_t a, int32_t b) { return Cmp3(a, b); }
int vxCompareInt64(int64_t a, int64_t b) { return Cmp3(a, b); }
int8_t vxCompareInt64Ref(const int64_t* a, const int64_t* b) { return static_cast<int8_t>(Cmp3(*a, *b)); }
int vxComparePointers(const void* a, const void* b) {
  return Cmp3(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
int vxCompareObjects(const void* a, const void* b) { return vxComparePointers(a, b); }

int vxCompareSingle(float a, float b) {
  if (a > b) return 1;
  if (a == b) return 0;
  return -1;  // less, or unordered
}

int vxCompareDouble(double a, double b) {
  if (a > b) return 1;
  if (a == b) return 0;
  return -1;
}

int vxCompareMemory(const void* a, const void* b, std::size_t length) {
  if (length == 0) return 0;
  int r = std::memcmp(a, b, length);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {
int CompareShort(const uint8_t* a, const uint8_t* b, int maximum, bool ignoreCase) {
  if (maximum < 0) maximum = 0;
  int la = std::min<int>(a[0], maximum);
  int lb = std::min<int>(b[0], maximum);
  int n = std::min(la, lb);
  for (int i = 1; i <= n; ++i) {
    uint8_t ca = a[i], cb = b[i];
    if (ignoreCase) {
      if (ca >= 'a' && ca <= 'z') ca = static_cast<uint8_t>(ca - 32);
      if (cb >= 'a' && cb <= 'z') cb = static_cast<uint8_t>(cb - 32);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return Cmp3(la, lb);
}
}  // namespace

int vxCompareShortString(const uint8_t* a, const uint8_t* b, int maximum) { return CompareShort(a, b, maximum, false); }
int vxCompareShortStringIC(const uint8_t* a, const uint8_t* b, int maximum) { return CompareShort(a, b, maximum, true); }

int vxCompareStringLocale(std::string_view a, std::string_view b) {
  int r = vxos::CompareStringA(vxos::LOCALE_SYSTEM_DEFAULT, 0, a, b);
  if (r == 0) return vxCompareMemory(a.data(), b.data(), std::min(a.size(), b.size())) != 0
                         ? vxCompareMemory(a.data(), b.data(), std::min(a.size(), b.size()))
                         : (a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
  return r - 2;
}

int vxCompareContains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos ? 0 : -1;
}

// ---- bit sets ---------------------------------------------------------------

namespace {
inline std::size_t BitBytes(int n) { return n <= 0 ? 0 : static_cast<std::size_t>((n + 7) / 8); }
}  // namespace

void vxBitsClearAll(void* set, int n) { std::memset(set, 0, BitBytes(n)); }
void vxBitsSetAll(void* set, int n) { std::memset(set, 0xFF, BitBytes(n)); }
void vxBitClear(void* set, int i) { static_cast<uint8_t*>(set)[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7))); }
void vxBitSet(void* set, int i) { static_cast<uint8_t*>(set)[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
bool vxBitIsSet(const void* set, int i) { return (static_cast<const uint8_t*>(set)[i >> 3] >> (i & 7)) & 1; }

int vxBitsFindFirstClear(const void* set, int n) {
  const auto* p = static_cast<const uint8_t*>(set);
  int i = 0;
  // Whole 32-bit words of ones are skipped at once.
  while (i + 32 <= n) {
    uint32_t w;
    std::memcpy(&w, p + i / 8, 4);
    if (w != 0xFFFFFFFFu) break;
    i += 32;
  }
  for (; i < n; ++i)
    if (!vxBitIsSet(p, i)) return i;
  return -1;
}

void vxBitsOr(void* target, const void* source, int n) {
  auto* t = static_cast<uint8_t*>(target);
  const auto* s = static_cast<const uint8_t*>(source);
  for (std::size_t k = 0, e = BitBytes(n); k < e; ++k) t[k] |= s[k];
}

// ---- other routines -----------------------------------------------------------

bool vxSameBytes(const TvxDynByteArray& a, const TvxDynByteArray& b) { return a == b; }

void vxSplitAtChar(std::string_view text, std::string_view chars, std::string& before, std::string& after) {
  std::size_t k = text.find_first_of(chars);
  if (k == std::string_view::npos) {
    before.assign(text);
    after.clear();
    return;
  }
  before.assign(text.substr(0, k));
  after.assign(text.substr(k + 1));
}

void vxWidenBytes(const uint8_t* bytes, char16_t* target, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) target[i] = bytes[i];
}

void vxSwapWordBytes(uint16_t* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<uint16_t>((values[i] << 8) | (values[i] >> 8));
}

uint32_t vxElfHash(const void* buffer, std::size_t length) { return vxElfHashContinue(0, buffer, length); }

uint32_t vxElfHashContinue(uint32_t hash, const void* buffer, std::size_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (length == 0) return hash & 0x0FFFFFFFu;
  // Each step is h' = t ^ ((t >> 24) & 0xF0) with t = (h << 4) + byte. The
  // loop carries t instead of h: the next t is (t << 4) ^ ((t >> 20) &
  // 0xF00) plus the byte (the fold shifted along; the bits it would clear
  // leave through the shift), so the shift by 4 runs beside the fold and a
  // byte waits for four operations instead of five. The value is the same,
  // which bookmarks rely on; only the result is masked, so a masked result
  // continues exactly as the unmasked state would.
  //
  // A zero byte adds nothing, so a run of n zero bytes is n shifts and folds
  // alone, which close into one: t << 4n, with the top 4n bits of t folded
  // down to bits 8 to 8 + 4n - 1. That holds while no bits folded in the run
  // are read at the top again, which is true up to n = 6; runs are taken
  // up to five at a time. Bookmarks are mostly zero bytes (the high bytes
  // of reference numbers and of the key length).
  uint32_t t = (hash << 4) + p[0];
  std::size_t i = 1;
  while (i < length) {
    if (p[i] != 0) {
      t = ((t << 4) ^ ((t >> 20) & 0xF00u)) + p[i];
      ++i;
      continue;
    }
    std::size_t n = 1;
    while (n < 5 && i + n < length && p[i + n] == 0) ++n;
    const auto s = static_cast<unsigned>(4 * n);
    t = (t << s) ^ ((t >> (24 - s)) & (((1u << s) - 1u) << 8));
    i += n;
  }
  return (t ^ ((t >> 24) & 0xF0u)) & 0x0FFFFFFFu;
}

bool vxIsValidTableName(std::string_view name) {
  if (name.empty()) return false;
  return name.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

std::string vxFormatThousands(int64_t value) {
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(u);
  std::string out;
  int lead = static_cast<int>(digits.size() % 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (static_cast<int>(i) - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// ---- identifiers --------------------------------------------------------------

bool vxIsIdentifierChar(uint8_t c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  switch (c) {
    case ' ': case '!': case '#': case '$': case '%': case '&': case '(': case ')': case '+': case '-':
    case '.': case '@': case '[': case ']': case '^': case '_': case '{': case '}': case '~':
      return true;
    default:
      return false;
  }
}

int32_t vxValidateIdentifier(std::string_view name, int32_t code, bool allowEmpty, bool allowDollar) {
  const std::string marker(vxCodeTextMarker);
  auto fail = [&](const std::string& reason) { return EvxBaseException::SetPendingError(code, marker + reason); };
  if (name.empty()) {
    if (allowEmpty) return 0;
    return fail(" Empty string is not allowed.");
  }
  if (name.front() == ' ' || name.back() == ' ') return fail(" Leading/trailing spaces are not allowed.");
  if (name.size() > 128) return fail(" Maximum length of 128 characters has been exceeded.");
  for (char c : name)
    if (!vxIsIdentifierChar(static_cast<uint8_t>(c))) return fail(std::string(" \"") + c + "\" is not a valid character.");
  if (!allowDollar && name.front() == '$') return fail(" Reserved Identifier not allowed.");
  return 0;
}

std::string vxMakeValidIdentifier(std::string_view text) {
  std::string s(text.substr(0, std::min<std::size_t>(text.size(), 128)));
  std::size_t i = 0;
  for (; i < s.size() && s[i] == ' '; ++i) s[i] = '_';
  for (; i < s.size(); ++i)
    if (!vxIsIdentifierChar(static_cast<uint8_t>(s[i]))) s[i] = '_';
  for (std::size_t k = s.size(); k > 0 && s[k - 1] == ' '; --k) s[k - 1] = '_';
  return s;
}

// ---- handles ------------------------------------------------------------------

namespace {
void CloseExchanged(TvxHandle h) {
  if (h == 0 || h == vxInvalidHandle) return;
  if (::close(static_cast<int>(h)) != 0) vxRaiseLastOSErrorUnknown();
}
}  // namespace

void vxCloseHandleAndNil(std::atomic<TvxHandle>& handle) { CloseExchanged(handle.exchange(0)); }
void vxCloseHandleAndInvalidate(std::atomic<TvxHandle>& handle) { CloseExchanged(handle.exchange(vxInvalidHandle)); }

// ---- privileges ---------------------------------------------------------------

bool vxEnablePrivilege(std::string_view privilege, bool enable) {
  (void)privilege;
  (void)enable;
  vxos::SetLastError(ENOTSUP);
  return false;
}

// ---- locales and code pages -------------------------------------------------------

const std::vector<TvxLocaleNameMapping>& vxLocaleNameTable() {
  static const std::vector<TvxLocaleNameMapping> table(std::begin(kLocaleNames), std::end(kLocaleNames));
  return table;
}

namespace {
bool LessNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }

// Adds a line to a sorted list; a name already present is ignored.
void AddSorted(std::vector<TvxNamedNumber>& list, std::string name, uint32_t number) {
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const TvxNamedNumber& l, const std::string& n) { return LessNoCase(l.Name, n); });
  if (it != list.end() && strcasecmp(it->Name.c_str(), name.c_str()) == 0) return;
  list.insert(it, TvxNamedNumber{std::move(name), number});
}

std::string Trim(std::string s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::unique_ptr<std::vector<TvxNamedNumber>> BuildLocaleList() {
  auto list = std::make_unique<std::vector<TvxNamedNumber>>();
  auto add = [&](const char* hex) {
    uint32_t lcid = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
    std::string name;
    for (const auto& m : kLocaleNames)
      if (m.Lcid == lcid) {
        name = m.Name;
        break;
      }
    if (name.empty()) {
      name = LocaleItem(lcid, vxos::LOCALE_SLANGUAGE);
      std::string sort = LocaleItem(lcid, vxos::LOCALE_SSORTNAME);
      if (!sort.empty() && strcasecmp(sort.c_str(), "Default") != 0) name += " " + sort;
      name = Trim(name);
    }
    AddSorted(*list, name, lcid);
    return true;
  };
  EnumLocales(true, add);
  if (list->empty()) EnumLocales(false, add);
  return list;
}

std::unique_ptr<std::vector<TvxNamedNumber>> BuildCodePageList() {
  auto list = std::make_unique<std::vector<TvxNamedNumber>>();
  vxos::EnumSystemCodePagesA([&](const char* text) {
    uint32_t cp = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    vxos::CPINFOEXA info;
    if (!vxos::GetCPInfoExA(cp, 0, info)) return true;  // unreadable: not added
    std::string name = info.CodePageName;
    std::size_t open = name.find('(');
    if (open != std::string::npos) {
      std::size_t close = name.find(')', open + 1);
      name = name.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    AddSorted(*list, name, cp);
    return true;
  }, vxos::CP_SUPPORTED);
  return list;
}

const std::vector<TvxNamedNumber>& EnsureList(std::atomic<bool>& ready, std::mutex& lock,
                                              std::unique_ptr<std::vector<TvxNamedNumber>>& list,
                                              std::unique_ptr<std::vector<TvxNamedNumber>> (*build)()) {
  if (!ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(lock);
    if (!ready.load(std::memory_order_relaxed)) {
      list = build();
      ready.store(true, std::memory_order_release);
    }
  }
  return *list;
}

int32_t FindName(const std::vector<TvxNamedNumber>& list, std::string_view name) {
  std::string n(name);
  auto it = std::lower_bound(list.begin(), list.end(), n,
                             [](const TvxNamedNumber& l, const std::string& k) { return LessNoCase(l.Name, k); });
  if (it != list.end() && strcasecmp(it->Name.c_str(), n.c_str()) == 0) return static_cast<int32_t>(it->Number);
  return -1;
}

const TvxNamedNumber* FindNumber(const std::vector<TvxNamedNumber>& list, uint32_t number) {
  for (const auto& l : list)
    if (l.Number == number) return &l;
  return nullptr;
}

TvxWideString Widen(const std::string& s) {
  TvxWideString w(s.size(), u'\0');
  vxWidenBytes(reinterpret_cast<const uint8_t*>(s.data()), w.data(), s.size());
  return w;
}
}  // namespace

const std::vector<TvxNamedNumber>& vxLocaleList() {
  return EnsureList(g_localeListReady, g_localeLock, g_localeList, BuildLocaleList);
}

const std::vector<TvxNamedNumber>& vxCodePageList() {
  return EnsureList(g_codePageListReady, g_codePageLock, g_codePageList, BuildCodePageList);
}

bool vxIsKnownLocale(uint32_t lcid) { return FindNumber(vxLocaleList(), lcid) != nullptr; }
bool vxIsKnownCodePage(uint32_t codePage) { return FindNumber(vxCodePageList(), codePage) != nullptr; }
int32_t vxLocaleFromName(std::string_view name) { return FindName(vxLocaleList(), name); }
int32_t vxCodePageFromName(std::string_view name) { return FindName(vxCodePageList(), name); }

TvxWideString vxLocaleName(uint32_t lcid) {
  const TvxNamedNumber* l = FindNumber(vxLocaleList(), lcid);
  return l ? Widen(l->Name) : TvxWideString(u"<Unknown>");
}

TvxWideString vxCodePageName(uint32_t codePage) {
  const TvxNamedNumber* l = FindNumber(vxCodePageList(), codePage);
  return l ? Widen(l->Name) : TvxWideString(u"<Unknown>");
}
