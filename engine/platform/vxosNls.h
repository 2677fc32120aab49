// National-language services of the engine.
//
// Stands for the Windows national-language support (NLS): code pages and
// their conversions (MultiByteToWideChar, WideCharToMultiByte, GetCPInfo,
// GetCPInfoExA, EnumSystemCodePagesA, GetACP/GetOEMCP), locale identifiers
// and their information (GetLocaleInfoA, ConvertDefaultLocale,
// EnumSystemLocalesA, the user, system and thread locales), collation
// (CompareStringA/W), case mapping and sort keys (LCMapStringA/W,
// CharLowerA/CharLowerBuffA) and
// folding (FoldStringW). Built on ICU: collators for comparison and sort
// keys, ICU character properties for case mapping, normalisers for folding
// and ICU converters for the Windows code pages.
//
// The calls keep the shape and the answers of the Windows calls they stand
// for, so that engine code reads as it is written against them:
// - lengths are counts of code units (bytes for 8-bit text); -1 means "up to
//   and including the terminating zero", and then the answer counts the
//   terminator too;
// - an output length of 0 measures: the answer is the size the output needs;
// - a failure answers 0 and leaves the reason as the thread's last error
//   (vxos::GetLastError), one of the ERROR_* values below;
// - an output that does not fit answers 0 with ERROR_INSUFFICIENT_BUFFER and
//   writes nothing into the output.
//
// Settings (process-wide, deterministic; nothing is read from the host):
// - the default locale (user and system default): en-US (0x0409) until
//   SetDefaultLocale changes it;
// - the ANSI code page (CP_ACP): 1252 until SetAnsiCodePage changes it, and
//   the OEM code page (CP_OEMCP): 437 until SetOemCodePage changes it;
// - the thread locale of each thread starts as the default locale;
//   CP_THREAD_ACP is the ANSI code page of the thread locale (the ANSI code
//   page setting when that locale has none of its own).
//
// Locales: a fixed table maps each known locale identifier (LCID) to an ICU
// locale, its ANSI, OEM and Mac code pages and its sort name. A comparison
// or sort key under a locale that the table does not know falls back to
// binary order of the UTF-16 code units (with NORM_IGNORECASE, of their
// simple upper-case mappings) instead of failing.
//
// Code pages: the single-byte Windows and DOS code pages are table driven
// (built once from ICU's mapping tables; bytes 0x00-0x7F always map to
// U+0000-U+007F, bytes a code page leaves undefined map to U+0080-U+00FF);
// the double-byte code pages 932, 936, 949 and 950 and UTF-7 use ICU
// converters; UTF-8 (65001) is converted here. Converting to 8 bits without
// WC_NO_BEST_FIT_CHARS, a character the code page lacks becomes its best
// fit (ICU's fallback mapping, else the base letter of its canonical
// decomposition, so "č" becomes "c" in 1252) or else the default character
// "?" (reported through usedDefaultChar); this never fails. Invalid UTF-8
// input becomes U+FFFD for each maximal ill-formed part unless
// MB_ERR_INVALID_CHARS is given. Only lack of room counts as a failure of a
// valid call.
#pragma once
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace vxos {

using LCID = uint32_t;

// ---- Locale identifiers ------------------------------------------------------
constexpr LCID LOCALE_NEUTRAL = 0x0000;         // stands for the user default
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

constexpr uint16_t LANGIDFROMLCID(LCID lcid) { return static_cast<uint16_t>(lcid & 0xFFFF); }
constexpr uint16_t PRIMARYLANGID(uint16_t lang) { return lang & 0x3FF; }
constexpr uint16_t SUBLANGID(uint16_t lang) { return static_cast<uint16_t>(lang >> 10); }
constexpr uint32_t SORTIDFROMLCID(LCID lcid) { return (lcid >> 16) & 0xF; }

// ---- Code pages ---------------------------------------------------------------
constexpr uint32_t CP_ACP = 0;
constexpr uint32_t CP_OEMCP = 1;
constexpr uint32_t CP_MACCP = 2;
constexpr uint32_t CP_THREAD_ACP = 3;
constexpr uint32_t CP_UTF7 = 65000;
constexpr uint32_t CP_UTF8 = 65001;

// MultiByteToWideChar flags.
constexpr uint32_t MB_PRECOMPOSED = 0x01;
constexpr uint32_t MB_COMPOSITE = 0x02;
constexpr uint32_t MB_USEGLYPHCHARS = 0x04;
constexpr uint32_t MB_ERR_INVALID_CHARS = 0x08;
// WideCharToMultiByte flags.
constexpr uint32_t WC_DISCARDNS = 0x10;
constexpr uint32_t WC_SEPCHARS = 0x20;
constexpr uint32_t WC_DEFAULTCHAR = 0x40;
constexpr uint32_t WC_ERR_INVALID_CHARS = 0x80;
constexpr uint32_t WC_COMPOSITECHECK = 0x200;
constexpr uint32_t WC_NO_BEST_FIT_CHARS = 0x400;

// ---- Comparison and mapping flags -----------------------------------------------
constexpr uint32_t NORM_IGNORECASE = 0x00000001;
constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;
constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;
constexpr uint32_t LINGUISTIC_IGNORECASE = 0x00000010;
constexpr uint32_t LINGUISTIC_IGNOREDIACRITIC = 0x00000020;
constexpr uint32_t SORT_STRINGSORT = 0x00001000;
constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;
constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;
constexpr uint32_t NORM_LINGUISTIC_CASING = 0x08000000;

constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
constexpr uint32_t LCMAP_SORTKEY = 0x00000400;
constexpr uint32_t LCMAP_BYTEREV = 0x00000800;
constexpr uint32_t LCMAP_HIRAGANA = 0x00100000;
constexpr uint32_t LCMAP_KATAKANA = 0x00200000;
constexpr uint32_t LCMAP_HALFWIDTH = 0x00400000;
constexpr uint32_t LCMAP_FULLWIDTH = 0x00800000;
constexpr uint32_t LCMAP_LINGUISTIC_CASING = 0x01000000;

// FoldStringW flags.
constexpr uint32_t MAP_FOLDCZONE = 0x0010;
constexpr uint32_t MAP_PRECOMPOSED = 0x0020;
constexpr uint32_t MAP_COMPOSITE = 0x0040;
constexpr uint32_t MAP_FOLDDIGITS = 0x0080;
constexpr uint32_t MAP_EXPAND_LIGATURES = 0x2000;

// CompareString answers (0 = failure).
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// ---- Locale information items (GetLocaleInfoA) -----------------------------------
constexpr uint32_t LOCALE_NOUSEROVERRIDE = 0x80000000;
constexpr uint32_t LOCALE_USE_CP_ACP = 0x40000000;
constexpr uint32_t LOCALE_RETURN_NUMBER = 0x20000000;

constexpr uint32_t LOCALE_ILANGUAGE = 0x0001;          // language id, 4 hex digits
constexpr uint32_t LOCALE_SLANGUAGE = 0x0002;          // "English (United States)"
constexpr uint32_t LOCALE_SABBREVLANGNAME = 0x0003;    // "ENU"
constexpr uint32_t LOCALE_SNATIVELANGNAME = 0x0004;
constexpr uint32_t LOCALE_ICOUNTRY = 0x0005;
constexpr uint32_t LOCALE_SCOUNTRY = 0x0006;
constexpr uint32_t LOCALE_SNATIVECTRYNAME = 0x0008;
constexpr uint32_t LOCALE_IDEFAULTLANGUAGE = 0x0009;
constexpr uint32_t LOCALE_IDEFAULTCOUNTRY = 0x000A;
constexpr uint32_t LOCALE_IDEFAULTCODEPAGE = 0x000B;   // OEM code page
constexpr uint32_t LOCALE_SLIST = 0x000C;
constexpr uint32_t LOCALE_IMEASURE = 0x000D;
constexpr uint32_t LOCALE_SDECIMAL = 0x000E;
constexpr uint32_t LOCALE_STHOUSAND = 0x000F;
constexpr uint32_t LOCALE_SGROUPING = 0x0010;
constexpr uint32_t LOCALE_IDIGITS = 0x0011;
constexpr uint32_t LOCALE_ILZERO = 0x0012;
constexpr uint32_t LOCALE_SNATIVEDIGITS = 0x0013;
constexpr uint32_t LOCALE_SCURRENCY = 0x0014;
constexpr uint32_t LOCALE_SINTLSYMBOL = 0x0015;
constexpr uint32_t LOCALE_SMONDECIMALSEP = 0x0016;
constexpr uint32_t LOCALE_SMONTHOUSANDSEP = 0x0017;
constexpr uint32_t LOCALE_SMONGROUPING = 0x0018;
constexpr uint32_t LOCALE_ICURRDIGITS = 0x0019;
constexpr uint32_t LOCALE_IINTLCURRDIGITS = 0x001A;
constexpr uint32_t LOCALE_ICURRENCY = 0x001B;
constexpr uint32_t LOCALE_INEGCURR = 0x001C;
constexpr uint32_t LOCALE_SDATE = 0x001D;
constexpr uint32_t LOCALE_STIME = 0x001E;
constexpr uint32_t LOCALE_SSHORTDATE = 0x001F;
constexpr uint32_t LOCALE_SLONGDATE = 0x0020;
constexpr uint32_t LOCALE_IDATE = 0x0021;
constexpr uint32_t LOCALE_ILDATE = 0x0022;
constexpr uint32_t LOCALE_ITIME = 0x0023;
constexpr uint32_t LOCALE_ICENTURY = 0x0024;
constexpr uint32_t LOCALE_ITLZERO = 0x0025;
constexpr uint32_t LOCALE_IDAYLZERO = 0x0026;
constexpr uint32_t LOCALE_IMONLZERO = 0x0027;
constexpr uint32_t LOCALE_S1159 = 0x0028;
constexpr uint32_t LOCALE_S2359 = 0x0029;
constexpr uint32_t LOCALE_SDAYNAME1 = 0x002A;          // Monday; ..7 = Sunday (0x0030)
constexpr uint32_t LOCALE_SABBREVDAYNAME1 = 0x0031;    // Monday; ..7 = Sunday (0x0037)
constexpr uint32_t LOCALE_SMONTHNAME1 = 0x0038;        // January; ..12 (0x0043)
constexpr uint32_t LOCALE_SABBREVMONTHNAME1 = 0x0044;  // January; ..12 (0x004F)
constexpr uint32_t LOCALE_SPOSITIVESIGN = 0x0050;
constexpr uint32_t LOCALE_SNEGATIVESIGN = 0x0051;
constexpr uint32_t LOCALE_SISO639LANGNAME = 0x0059;
constexpr uint32_t LOCALE_SISO3166CTRYNAME = 0x005A;
constexpr uint32_t LOCALE_SNAME = 0x005C;              // "en-US"
constexpr uint32_t LOCALE_SENGLANGUAGE = 0x1001;       // "English"
constexpr uint32_t LOCALE_SENGCOUNTRY = 0x1002;        // "United States"
constexpr uint32_t LOCALE_STIMEFORMAT = 0x1003;
constexpr uint32_t LOCALE_IDEFAULTANSICODEPAGE = 0x1004;
constexpr uint32_t LOCALE_IFIRSTDAYOFWEEK = 0x100C;    // 0 = Monday
constexpr uint32_t LOCALE_INEGNUMBER = 0x1010;
constexpr uint32_t LOCALE_IDEFAULTMACCODEPAGE = 0x1011;
constexpr uint32_t LOCALE_SSORTNAME = 0x1013;          // "Default", "Phone Book (DIN)", ...

// Flags of EnumSystemLocalesA and EnumSystemCodePagesA, IsValidLocale.
constexpr uint32_t LCID_INSTALLED = 0x01;
constexpr uint32_t LCID_SUPPORTED = 0x02;
constexpr uint32_t LCID_ALTERNATE_SORTS = 0x04;
constexpr uint32_t CP_INSTALLED = 0x01;
constexpr uint32_t CP_SUPPORTED = 0x02;

// ---- Last-error values after a failed call ----------------------------------------
// The last error is the thread's errno (vxosError.h), so the Windows reasons
// are answered as the errno values with the nearest meaning.
constexpr int32_t ERROR_INSUFFICIENT_BUFFER = ENOBUFS;   // output too small
constexpr int32_t ERROR_INVALID_PARAMETER = EINVAL;      // bad argument, unknown locale or code page
constexpr int32_t ERROR_INVALID_FLAGS = EBADRQC;         // flags the call does not take
constexpr int32_t ERROR_NO_UNICODE_TRANSLATION = EILSEQ; // invalid input with the *_ERR_INVALID_CHARS flags

// ---- Settings -----------------------------------------------------------------------
// The user and system default locale (default 0x0409). Answers false (and
// changes nothing) for a locale that is not in the table.
bool SetDefaultLocale(LCID lcid);
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
// The code pages CP_ACP and CP_OEMCP stand for (defaults 1252 and 437).
// Answer false (and change nothing) for a code page that is not supported.
bool SetAnsiCodePage(uint32_t codePage);
bool SetOemCodePage(uint32_t codePage);
uint32_t GetACP();
uint32_t GetOEMCP();
// The calling thread's locale (starts as the default locale).
LCID GetThreadLocale();
bool SetThreadLocale(LCID lcid);

// ---- Locales ---------------------------------------------------------------------------
// LOCALE_USER_DEFAULT, LOCALE_NEUTRAL -> user default; LOCALE_SYSTEM_DEFAULT
// -> system default; a bare primary language (sublanguage 0) -> its default
// sublanguage from the table; any other identifier is answered unchanged.
LCID ConvertDefaultLocale(LCID lcid);
// True when the locale (after ConvertDefaultLocale) is in the table.
bool IsValidLocale(LCID lcid, uint32_t flags);
// The ICU locale name of a known locale (after ConvertDefaultLocale), or
// nullptr.
const char* LocaleIcuName(LCID lcid);
// Item `lcType` (optionally with LOCALE_NOUSEROVERRIDE / LOCALE_USE_CP_ACP)
// as 8-bit text in the locale's ANSI code page (CP_ACP with
// LOCALE_USE_CP_ACP or when the locale has none). Answers the characters
// written including the terminating zero, or the size needed when dataLen is
// 0. Unknown locale or item: 0 with ERROR_INVALID_PARAMETER / ERROR_INVALID_FLAGS.
int GetLocaleInfoA(LCID lcid, uint32_t lcType, char* data, int dataLen);
// The same item as UTF-16 text (no terminator); false when unknown.
bool GetLocaleInfoText(LCID lcid, uint32_t lcType, std::u16string& text);
// Calls `proc` with each locale identifier as 8 hexadecimal digits
// ("00000409") until it answers false. LCID_ALTERNATE_SORTS enumerates the
// identifiers with a sort id other than 0; otherwise those with sort id 0.
using LocaleEnumProcA = std::function<bool(const char* lcidHex)>;
bool EnumSystemLocalesA(const LocaleEnumProcA& proc, uint32_t flags);

// ---- Code pages -------------------------------------------------------------------------
struct CPINFO {
  uint32_t MaxCharSize = 0;   // longest character in bytes
  uint8_t DefaultChar[2] = {};  // default character ("?")
  uint8_t LeadByte[12] = {};    // pairs of lead-byte ranges, ended by two zero bytes
};
struct CPINFOEXA : CPINFO {
  char16_t UnicodeDefaultChar = 0;
  uint32_t CodePage = 0;
  char CodePageName[260] = {};  // e.g. "1252  (ANSI - Latin I)"
};
// Code pages 0 to 3 stand for the code pages of the settings. False with
// ERROR_INVALID_PARAMETER for a code page that is not supported.
bool GetCPInfo(uint32_t codePage, CPINFO& info);
bool GetCPInfoExA(uint32_t codePage, uint32_t flags, CPINFOEXA& info);
bool IsValidCodePage(uint32_t codePage);
// Calls `proc` with each supported code page as decimal text until it answers false.
using CodePageEnumProcA = std::function<bool(const char* codePage)>;
bool EnumSystemCodePagesA(const CodePageEnumProcA& proc, uint32_t flags);

// 8-bit text of `codePage` to UTF-16. Answers the code units written (or
// needed, with dstLen 0). srcLen 0 fails with ERROR_INVALID_PARAMETER.
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen, char16_t* dst, int dstLen);
// The 256 UTF-16 units MultiByteToWideChar (no flags) gives the bytes of a
// single-byte code page, one unit a byte, or nullptr for any other code page
// (code pages 0 to 3 resolved as the settings stand now). A table lives as
// long as the process, one per code page, so its address names it.
const char16_t* SingleByteCodePageTable(uint32_t codePage);
// UTF-16 to 8-bit text of `codePage`. defaultChar (one or two bytes,
// zero-terminated) replaces the code page's default character; both it and
// usedDefaultChar must be null for UTF-7 and UTF-8.
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar = nullptr, bool* usedDefaultChar = nullptr);

// ---- Collation, mapping, folding -------------------------------------------------------------
// Answers CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 with
// ERROR_INVALID_FLAGS or ERROR_INVALID_PARAMETER. Without SORT_STRINGSORT
// ("word sort") the hyphen and the apostrophe weigh only when the texts are
// otherwise equal. Under NORM_IGNORECASE alone "ß" and "ss" still differ
// (ß weighs as ss with a mark of its own); NORM_IGNORENONSPACE makes them equal.
int CompareStringW(LCID lcid, uint32_t flags, const char16_t* a, int aLen, const char16_t* b, int bLen);
int CompareStringW(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b);
// A locale and comparison flags resolved once for many comparisons under
// them (a key field's): CompareStringW through it answers as
// CompareStringW(lcid, flags, ...) without checking the flags and looking
// up the locale on each call.
struct TCompareLocale {
  const void* Locale = nullptr;  // the platform's record of the locale; null until resolved
  uint32_t Flags = 0;
  const void* Weights = nullptr;  // the locale's weight table for these flags, where it serves them
};
// False (`out` left as it was) for flags CompareStringW refuses, an unknown
// locale, and the identifiers that stand for a default locale (those follow
// the settings: each comparison looks them up).
bool ResolveCompareLocale(LCID lcid, uint32_t flags, TCompareLocale& out);
// As CompareStringW(lcid, flags, a, b) for the lcid and flags `locale` was
// resolved from; `locale` must be resolved.
int CompareStringW(const TCompareLocale& locale, std::u16string_view a, std::u16string_view b);
// The common cases of CompareStringW(locale, a, b) for two texts read where
// they lie (a key's): each of at most `max` UTF-16 units in the host's byte
// order at any address, a zero unit ending a shorter one. Answers
// CSTR_EQUAL for texts of the same units, and CSTR_LESS_THAN or
// CSTR_GREATER_THAN where the locale's weights decide at the first unit
// the texts differ in (or where one text ends and the other's next unit
// takes a primary); 0 otherwise (no error: the caller compares the
// whole texts by CompareStringW), and always 0 where the locale's weights
// do not serve its flags (`Weights` null). `locale` must be resolved.
int DecideWideUnits(const TCompareLocale& locale, const uint8_t* a, const uint8_t* b, int32_t max);
// One text compared with many under one locale (a search key's against the
// stored keys of an index): its own share of DecideWideUnits - its units,
// how far they are simple, each unit's primary and the kind of the unit
// after it - worked out once, with the weights' view of a stored unit that
// DecideWideProbe reads in place.
struct TWideProbe {
  static constexpr int32_t kUnits = 32;  // the longest text (room) prepared
  const void* Weights = nullptr;
  uint32_t Flags = 0;
  int32_t Max = 0;     // room in units, as DecideWideUnits's `max`
  // Leading units that are simple and start no contraction with the unit
  // after them in this text.
  int32_t Simple = 0;
  int32_t Length = 0;  // units of the text
  // Whole groups of four units from the start that hold the text and the
  // zero after it (the whole room where it fills it), at most Max / 4;
  // Covered: those groups reach that far.
  int32_t Groups = 0;
  bool Covered = false;
  // Of a stored unit below TableUnits: its kind bits, its one-primary bits
  // and its primary, as the weights hold them; Mask is the one-primary bit
  // of this sort (Mask << 2 the bit of a unit that starts a contraction
  // with some units), NotSimple the kind bit of a unit that is not simple,
  // Skipped that of a unit this sort leaves out of its first pass (0 for
  // the string sort).
  const uint8_t* Kind = nullptr;
  const uint8_t* OnePrimary = nullptr;
  const uint32_t* Primaries = nullptr;
  uint32_t TableUnits = 0;
  uint8_t Mask = 0, NotSimple = 0, Skipped = 0;
  char16_t Units[kUnits + 4];   // the text, zero after its end
  // A unit's one primary where it takes one alone and the unit the
  // collator sees after it is simple (or there is none), else 0.
  uint32_t Primary[kUnits];
  bool NextSimple[kUnits];      // the unit the collator sees after it is simple, or there is none
  bool Starts[kUnits];          // the unit starts a contraction with some unit: the other text's next one is checked
};
// Prepares `out` for the text at `text` (as DecideWideUnits reads it, in
// room for `max` units); false where DecideWideUnits would answer 0 for
// every pair (`Weights` null) or the room exceeds TWideProbe::kUnits.
bool PrepareWideProbe(const TCompareLocale& locale, const uint8_t* text, int32_t max, TWideProbe& out);
// DecideWideProbe for every case, out of line.
int DecideWideProbeWhole(const TWideProbe& probe, const uint8_t* stored);
// Answers as DecideWideUnits(locale, stored, text, max) for the locale,
// text and room `probe` was prepared from. The usual pair is decided here,
// in the caller's loop: the first difference found four units at a time
// in the groups that hold the probe's text, the stored unit there and the
// one after it read from the probe's view of the weights; a difference
// beyond the groups, a unit that starts a contraction, and a word-sort
// ignorable after the stored unit go to DecideWideProbeWhole.
inline int DecideWideProbe(const TWideProbe& probe, const uint8_t* stored) {
  if constexpr (std::endian::native != std::endian::little) {
    return DecideWideProbeWhole(probe, stored);
  } else {
    // Host order is the units' order: the lowest differing bits are the
    // first differing unit.
    int32_t i = -1;
    for (int32_t g = 0; g < probe.Groups; ++g) {
      uint64_t a, b;
      std::memcpy(&a, stored + 8 * g, 8);
      std::memcpy(&b, probe.Units + 4 * g, 8);
      if (const uint64_t diff = a ^ b) {
        i = 4 * g + std::countr_zero(diff) / 16;
        break;
      }
    }
    if (i < 0) return probe.Covered ? CSTR_EQUAL : DecideWideProbeWhole(probe, stored);
    if (i > probe.Length) return CSTR_EQUAL;  // the same units through the probe's zero
    if (i > probe.Simple) return 0;
    if (i > 0 && probe.Starts[i - 1]) return DecideWideProbeWhole(probe, stored);
    const unsigned ub = probe.Units[i];
    const uint32_t wb = ub != 0 ? probe.Primary[i] : 0;
    if (ub != 0 && wb == 0) return 0;
    char16_t ua;
    std::memcpy(&ua, stored + 2 * i, 2);
    if (ua == 0) return CSTR_LESS_THAN;  // the probe goes on with a primary
    if (ua >= probe.TableUnits) return 0;
    const uint8_t one = probe.OnePrimary[ua];
    if (!(one & probe.Mask)) return (one & (probe.Mask << 2)) ? DecideWideProbeWhole(probe, stored) : 0;
    const uint32_t wa = probe.Primaries[ua];
    if (ub != 0 && wa == wb) return 0;
    // The unit the collator sees after the stored one must be simple.
    char16_t next = 0;
    if (i + 1 < probe.Max) std::memcpy(&next, stored + 2 * (i + 1), 2);
    if (next != 0) {
      if (next >= probe.TableUnits) return 0;
      const uint8_t kind = probe.Kind[next];
      if (kind & probe.Skipped) return DecideWideProbeWhole(probe, stored);
      if (kind & probe.NotSimple) return 0;
    }
    if (ub == 0) return CSTR_GREATER_THAN;  // the stored text goes on with a primary
    return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
}
// Appends a byte form of `text` made from the locale's weights: the forms
// of two texts compare by their bytes (shorter first) as
// CompareStringW(locale, a, b) compares the texts, equal exactly where it
// answers CSTR_EQUAL; a letter of the Latin alphabets takes one byte a
// level. False (`key` partly written) where the weights do not serve the
// flags (`Weights` null), hold too many primaries for byte codes, or the
// text holds a unit they do not decide alone. Such forms compare only with one another, never with sort
// keys. `locale` must be resolved.
bool AppendWeightKey(const TCompareLocale& locale, std::u16string_view text, std::string& key);
// 8-bit texts in the locale's ANSI code page (CP_ACP when it has none);
// under an unknown locale the bytes compare as unsigned values.
int CompareStringA(LCID lcid, uint32_t flags, const char* a, int aLen, const char* b, int bLen);
int CompareStringA(LCID lcid, uint32_t flags, std::string_view a, std::string_view b);

// Maps text: LCMAP_LOWERCASE / LCMAP_UPPERCASE (simple, one-to-one case
// mapping, Turkish and Azeri dotted and dotless i under their locales),
// LCMAP_HIRAGANA / LCMAP_KATAKANA, LCMAP_HALFWIDTH / LCMAP_FULLWIDTH,
// LCMAP_BYTEREV, NORM_IGNORENONSPACE / NORM_IGNORESYMBOLS (remove marks or
// symbols). With LCMAP_SORTKEY (combinable with the NORM_* and
// SORT_STRINGSORT flags only) the output is a byte string written into `dst`
// as bytes, dstLen counted in bytes, ending with one zero byte and holding no
// other zero byte; two sort keys compare by memcmp as CompareStringW
// compares their texts.
int LCMapStringW(LCID lcid, uint32_t flags, const char16_t* src, int srcLen, char16_t* dst, int dstLen);
// 8-bit form through the locale's ANSI code page; a sort key is the same
// byte string as LCMapStringW's.
int LCMapStringA(LCID lcid, uint32_t flags, const char* src, int srcLen, char* dst, int dstLen);
// Appends the sort key LCMapStringW makes of `text` under LCMAP_SORTKEY
// (`flags` without it: the NORM_* and SORT_STRINGSORT flags), its zero byte
// included, to `key`; an empty text has a key as well. False with
// ERROR_INVALID_FLAGS, `key` unchanged. For callers that build keys of many
// texts: no size query, no allocation beyond the key's own growth.
bool AppendSortKey(LCID lcid, uint32_t flags, std::u16string_view text, std::string& key);
// Lower-cases `len` 8-bit characters in place (the user default locale's
// case mapping through its ANSI code page; where the mapped text would change
// length only A-Z are lowered); answers len.
uint32_t CharLowerBuffA(char* text, uint32_t len);
// Lower-cases a zero-terminated text in place; answers text.
char* CharLowerA(char* text);
// Folds text: MAP_PRECOMPOSED (canonical composition), MAP_COMPOSITE
// (canonical decomposition), MAP_FOLDCZONE (compatibility forms of the
// compatibility zone U+F900-U+FFEF to their normal form), MAP_FOLDDIGITS
// (decimal digits of any script to 0-9), MAP_EXPAND_LIGATURES (æ -> ae, ß ->
// ss, ﬁ -> fi, ...). MAP_PRECOMPOSED, MAP_COMPOSITE and MAP_EXPAND_LIGATURES
// exclude each other (ERROR_INVALID_FLAGS).
int FoldStringW(uint32_t flags, const char16_t* src, int srcLen, char16_t* dst, int dstLen);

}  // namespace vxos
