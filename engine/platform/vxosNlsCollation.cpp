// Collation, case mapping, sort keys and folding (see vxosNls.h).
//
// Comparison flags map onto ICU collator attributes:
//   NORM_IGNORENONSPACE -> primary strength (plus the case level unless case
//                          is ignored as well);
//   NORM_IGNORECASE     -> secondary strength;
//   NORM_IGNORESYMBOLS  -> variable characters (spaces, punctuation and
//                          symbols) shifted, i.e. ignored;
//   NORM_IGNOREKANATYPE, NORM_IGNOREWIDTH -> the texts are folded (katakana
//                          to hiragana, half- and full-width forms to their
//                          normal form) before they reach the collator;
//   no SORT_STRINGSORT  -> "word sort": the texts are compared without
//                          hyphens and apostrophes first, and only when they
//                          are equal so with them.
// One collator per (locale, attribute set) is created on first use and kept
// for the life of the process; ICU collators compare concurrently. The
// comparison path takes no lock and, for texts up to 512 units, allocates
// nothing. 8-bit texts of single-byte code pages, and UTF-16 texts of the
// common alphabetic ranges, are compared straight from per-unit collation
// weights where their units allow it (vxosNlsWeightCollation.cpp); other
// 8-bit texts are converted into buffers on the stack.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/utf16.h>

#include <cstring>
#include <atomic>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

#include "vxosError.h"
#include "vxosNlsInternal.h"

namespace vxos {

using nls::Fail;
using nls::LocaleDef;

namespace {

constexpr uint32_t kIgnoreCase = NORM_IGNORECASE | LINGUISTIC_IGNORECASE;
constexpr uint32_t kIgnoreNonSpace = NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC;
constexpr uint32_t kCompareFlags = kIgnoreCase | kIgnoreNonSpace | NORM_IGNORESYMBOLS | SORT_STRINGSORT |
                                   NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH | NORM_LINGUISTIC_CASING;
// Texts up to this many units are compared from buffers on the stack.
constexpr size_t kStackUnits = 512;

// Collators are kept in a table of (locale, attribute set) made on first
// use: each slot is written once (compare-exchange; a thread that loses the
// race closes its own collator) and never changed afterwards, so that
// comparisons find their collator with one read and no lock. ICU collators
// are safe for concurrent comparisons once their attributes are set.
constexpr int kAttributeSets = 8;  // ignore case, ignore non-space, ignore symbols
UCollator* const kNoCollator = reinterpret_cast<UCollator*>(uintptr_t(1));  // ICU could not make one

std::atomic<UCollator*>* CollatorSlots() {
  static auto* slots = new std::atomic<UCollator*>[nls::LocaleCount() * kAttributeSets]();
  return slots;
}

UCollator* MakeCollator(const LocaleDef* locale, bool ignoreCase, bool ignoreNonSpace, bool ignoreSymbols) {
  UErrorCode e = U_ZERO_ERROR;
  UCollator* c = ucol_open(locale->icu, &e);
  if (U_FAILURE(e)) return nullptr;
  if (ignoreNonSpace) {
    ucol_setStrength(c, UCOL_PRIMARY);
    if (!ignoreCase) ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &e);
  } else if (ignoreCase) {
    ucol_setStrength(c, UCOL_SECONDARY);
  } else {
    ucol_setStrength(c, UCOL_TERTIARY);
  }
  if (ignoreSymbols) {
    ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &e);
    ucol_setMaxVariable(c, UCOL_REORDER_CODE_CURRENCY, &e);
  }
  ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &e);
  return c;
}

// The collator of a locale and flag set, or nullptr when ICU cannot make one.
const UCollator* Collator(const LocaleDef* locale, uint32_t flags) {
  bool ignoreCase = (flags & kIgnoreCase) != 0;
  bool ignoreNonSpace = (flags & kIgnoreNonSpace) != 0;
  bool ignoreSymbols = (flags & NORM_IGNORESYMBOLS) != 0;
  std::size_t set = (ignoreCase ? 1u : 0u) | (ignoreNonSpace ? 2u : 0u) | (ignoreSymbols ? 4u : 0u);
  // Each thread remembers its last collator (slots never change once set).
  thread_local const LocaleDef* lastLocale = nullptr;
  thread_local std::size_t lastSet = 0;
  thread_local const UCollator* last = nullptr;
  if (locale == lastLocale && set == lastSet) return last;
  std::atomic<UCollator*>& slot = CollatorSlots()[nls::LocaleIndex(locale) * kAttributeSets + set];
  UCollator* c = slot.load(std::memory_order_acquire);
  if (!c) {
    UCollator* made = MakeCollator(locale, ignoreCase, ignoreNonSpace, ignoreSymbols);
    UCollator* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made ? made : kNoCollator, std::memory_order_acq_rel)) {
      c = made ? made : kNoCollator;
    } else {
      if (made) ucol_close(made);
      c = expected;
    }
  }
  last = c == kNoCollator ? nullptr : c;
  lastLocale = locale;
  lastSet = set;
  return last;
}

bool IsKatakana(char16_t c) { return c >= 0x30A1 && c <= 0x30F6; }
bool IsHiragana(char16_t c) { return c >= 0x3041 && c <= 0x3096; }

// Half- and full-width forms to their normal form (compatibility mapping of
// the characters whose decomposition type is wide or narrow).
std::u16string FoldWidth(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  UErrorCode e = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(e);
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    int32_t dt = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
    if ((dt == U_DT_WIDE || dt == U_DT_NARROW) && U_SUCCESS(e)) {
      icu::UnicodeString d;
      if (nfkc->getDecomposition(c, d)) {
        out.append(reinterpret_cast<const char16_t*>(d.getBuffer()), static_cast<size_t>(d.length()));
        continue;
      }
    }
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

// The text as the collator sees it under the flags.
std::u16string Prepare(std::u16string_view s, uint32_t flags) {
  std::u16string t = (flags & NORM_IGNOREWIDTH) ? FoldWidth(s) : std::u16string(s);
  if (flags & NORM_IGNOREKANATYPE)
    for (auto& c : t)
      if (IsKatakana(c)) c = static_cast<char16_t>(c - 0x60);
  return t;
}

bool IsWordSortIgnorable(char16_t c) { return c == u'-' || c == u'\''; }

// Eight units at a time where SSE2 is there (every x86-64 processor).
bool HasWordSortIgnorable(std::u16string_view s) {
  const char16_t* p = s.data();
  size_t n = s.size(), i = 0;
#if defined(__SSE2__)
  const __m128i dash = _mm_set1_epi16(u'-'), apostrophe = _mm_set1_epi16(u'\'');
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, dash), _mm_cmpeq_epi16(v, apostrophe)))) return true;
  }
#endif
  for (; i < n; ++i)
    if (IsWordSortIgnorable(p[i])) return true;
  return false;
}

// Text without the word-sort ignorables, in `stack` when it fits, else in
// `heap`.
std::u16string_view StripWordSortInto(std::u16string_view s, char16_t* stack, size_t capacity, std::u16string& heap) {
  char16_t* out = stack;
  if (s.size() > capacity) {
    heap.resize(s.size());
    out = heap.data();
  }
  size_t n = 0;
  for (char16_t c : s)
    if (!IsWordSortIgnorable(c)) out[n++] = c;
  return std::u16string_view(out, n);
}

int Collate(const UCollator* c, std::u16string_view a, std::u16string_view b) {
  UCollationResult r = ucol_strcoll(c, reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                                    reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()));
  return r == UCOL_LESS ? CSTR_LESS_THAN : r == UCOL_EQUAL ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

char16_t SimpleUpper(char16_t c) {
  if (U16_IS_SURROGATE(c)) return c;
  UChar32 u = u_toupper(c);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

// Binary order of code units; with ignore-case of their upper-case forms.
int CompareBinary(uint32_t flags, std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  bool fold = (flags & kIgnoreCase) != 0;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = fold ? SimpleUpper(a[i]) : a[i];
    char16_t y = fold ? SimpleUpper(b[i]) : b[i];
    if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (a.size() == b.size()) return CSTR_EQUAL;
  return a.size() < b.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

size_t WideLength(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool IsTurkic(const LocaleDef* d) {
  return d && (std::strncmp(d->icu, "tr", 2) == 0 || std::strncmp(d->icu, "az_Latn", 7) == 0);
}

// Simple (one-to-one) case mapping of a whole text.
std::u16string MapCase(std::u16string_view s, bool upper, bool turkic) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    UChar32 m;
    if (turkic && upper && c == 0x0069)
      m = 0x0130;
    else if (turkic && !upper && c == 0x0049)
      m = 0x0131;
    else if (turkic && !upper && c == 0x0130)
      m = 0x0069;
    else
      m = upper ? u_toupper(c) : u_tolower(c);
    if (m <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(m));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(m)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(m)));
    }
  }
  return out;
}

// Removes the characters of a class (marks or symbols) after decomposition.
std::u16string RemoveClass(std::u16string_view s, bool marks) {
  UErrorCode e = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(e);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(e);
  icu::UnicodeString src(false, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
  icu::UnicodeString d = marks ? nfd->normalize(src, e) : src;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    i += U16_LENGTH(c);
    int8_t t = u_charType(c);
    bool drop = marks ? (t == U_NON_SPACING_MARK)
                      : (t == U_CONNECTOR_PUNCTUATION || t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION ||
                         t == U_END_PUNCTUATION || t == U_INITIAL_PUNCTUATION || t == U_FINAL_PUNCTUATION ||
                         t == U_OTHER_PUNCTUATION || t == U_MATH_SYMBOL || t == U_CURRENCY_SYMBOL ||
                         t == U_MODIFIER_SYMBOL || t == U_OTHER_SYMBOL || t == U_SPACE_SEPARATOR);
    if (!drop) kept.append(c);
  }
  if (marks) kept = nfc->normalize(kept, e);
  if (U_FAILURE(e)) return std::u16string(s);
  return std::u16string(reinterpret_cast<const char16_t*>(kept.getBuffer()), static_cast<size_t>(kept.length()));
}

std::u16string MapKana(std::u16string_view s, bool toHiragana) {
  std::u16string out(s);
  for (auto& c : out) {
    if (toHiragana && IsKatakana(c)) c = static_cast<char16_t>(c - 0x60);
    else if (!toHiragana && IsHiragana(c)) c = static_cast<char16_t>(c + 0x60);
  }
  return out;
}

std::u16string MapWidth(std::u16string_view s, bool toFull) {
  if (!toFull) {
    // Full-width ASCII variants and the ideographic space to half width.
    std::u16string out(s);
    for (auto& c : out) {
      if (c >= 0xFF01 && c <= 0xFF5E) c = static_cast<char16_t>(c - 0xFEE0);
      else if (c == 0x3000) c = u' ';
    }
    return out;
  }
  std::u16string out = FoldWidth(s);  // half-width katakana and others first to normal
  for (auto& c : out) {
    if (c >= 0x21 && c <= 0x7E) c = static_cast<char16_t>(c + 0xFEE0);
    else if (c == u' ') c = 0x3000;
  }
  return out;
}

// Appends a binary sort key: every code unit as three bytes 1..255 (base
// 255), so that the key holds no zero byte and orders as the units.
void AppendBinaryKey(std::string& key, std::u16string_view s, uint32_t flags) {
  bool fold = (flags & kIgnoreCase) != 0;
  for (char16_t c : s) {
    unsigned v = fold ? SimpleUpper(c) : c;
    key.push_back(static_cast<char>(v / 65025 + 1));
    key.push_back(static_cast<char>(v / 255 % 255 + 1));
    key.push_back(static_cast<char>(v % 255 + 1));
  }
}

void AppendCollatorKey(std::string& key, const UCollator* c, std::u16string_view s) {
  uint8_t stack[512];
  int32_t n = ucol_getSortKey(c, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), stack,
                              sizeof stack);
  if (n <= static_cast<int32_t>(sizeof stack)) {
    key.append(reinterpret_cast<char*>(stack), static_cast<size_t>(n - 1));  // without the terminator
    return;
  }
  std::string big(static_cast<size_t>(n), '\0');
  ucol_getSortKey(c, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                  reinterpret_cast<uint8_t*>(big.data()), n);
  key.append(big.data(), static_cast<size_t>(n - 1));
}

// Appends the sort key of a text, ending with one zero byte. The text is
// copied only where a flag folds it or a word sort leaves units out.
void AppendSortKeyOf(const LocaleDef* d, uint32_t flags, std::u16string_view text, std::string& key) {
  std::u16string folded;
  if (flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)) {
    folded = Prepare(text, flags);
    text = folded;
  }
  const UCollator* c = d ? Collator(d, flags) : nullptr;
  if (!c) {
    AppendBinaryKey(key, text, flags);
  } else if ((flags & SORT_STRINGSORT) || !HasWordSortIgnorable(text)) {
    const size_t start = key.size();
    AppendCollatorKey(key, c, text);
    // Without ignorables the text stripped of them is the text itself:
    // its key twice.
    if (!(flags & SORT_STRINGSORT)) {
      const size_t length = key.size() - start;
      key.push_back('\x01');
      key.resize(key.size() + length);
      std::memcpy(key.data() + start + length + 1, key.data() + start, length);
    }
  } else {
    char16_t stack[kStackUnits];
    std::u16string heap;
    AppendCollatorKey(key, c, StripWordSortInto(text, stack, kStackUnits, heap));
    key.push_back('\x01');
    AppendCollatorKey(key, c, text);
  }
  key.push_back('\0');
}

// The sort key of a text, ending with one zero byte.
std::string SortKey(const LocaleDef* d, uint32_t flags, std::u16string_view text) {
  std::string key;
  AppendSortKeyOf(d, flags, text, key);
  return key;
}

constexpr uint32_t kMapFlags = LCMAP_LOWERCASE | LCMAP_UPPERCASE | LCMAP_SORTKEY | LCMAP_BYTEREV | LCMAP_HIRAGANA |
                               LCMAP_KATAKANA | LCMAP_HALFWIDTH | LCMAP_FULLWIDTH | LCMAP_LINGUISTIC_CASING |
                               NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS;

// Maps a text; false with the last error set on bad flags.
bool MapText(const LocaleDef* d, uint32_t flags, std::u16string_view src, std::u16string& out) {
  if (flags & ~kMapFlags) return Fail(ERROR_INVALID_FLAGS);
  if ((flags & LCMAP_LOWERCASE) && (flags & LCMAP_UPPERCASE)) return Fail(ERROR_INVALID_FLAGS);
  if ((flags & LCMAP_HIRAGANA) && (flags & LCMAP_KATAKANA)) return Fail(ERROR_INVALID_FLAGS);
  if ((flags & LCMAP_HALFWIDTH) && (flags & LCMAP_FULLWIDTH)) return Fail(ERROR_INVALID_FLAGS);
  out.assign(src);
  if (flags & NORM_IGNORENONSPACE) out = RemoveClass(out, true);
  if (flags & NORM_IGNORESYMBOLS) out = RemoveClass(out, false);
  if (flags & LCMAP_HIRAGANA) out = MapKana(out, true);
  if (flags & LCMAP_KATAKANA) out = MapKana(out, false);
  if (flags & LCMAP_HALFWIDTH) out = MapWidth(out, false);
  if (flags & LCMAP_FULLWIDTH) out = MapWidth(out, true);
  if (flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE)) out = MapCase(out, (flags & LCMAP_UPPERCASE) != 0, IsTurkic(d));
  if (flags & LCMAP_BYTEREV)
    for (auto& c : out) c = static_cast<char16_t>((c >> 8) | (c << 8));
  return true;
}

constexpr uint32_t kSortKeyFlags = LCMAP_SORTKEY | kCompareFlags;

}  // namespace

// ---- CompareString -------------------------------------------------------------

namespace {

// CompareStringW after the flag check. `ignorables` tells whether the texts
// hold word-sort ignorables: 0 no, 1 yes, -1 not known yet. With `weights`
// texts of the common alphabetic ranges compare from the locale's weight
// table (vxosNlsWeightCollation.cpp), the others by the collator.
int CompareWide(const LocaleDef* d, uint32_t flags, std::u16string_view a, std::u16string_view b, int ignorables,
                bool weights = true) {
  if (flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)) {
    // The texts are copied only when a flag folds them first; folding may
    // make ignorables (the full-width hyphen-minus).
    std::u16string xs = Prepare(a, flags), ys = Prepare(b, flags);
    return CompareWide(d, flags & ~(NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE), xs, ys, -1, weights);
  }
  if (!d) return CompareBinary(flags, a, b);
  if (weights)
    if (int r = nls::CompareWideByWeights(d, flags, a, b)) return r;
  const UCollator* c = Collator(d, flags);
  if (!c) return CompareBinary(flags, a, b);
  if (!(flags & SORT_STRINGSORT) &&
      (ignorables < 0 ? HasWordSortIgnorable(a) || HasWordSortIgnorable(b) : ignorables > 0)) {
    char16_t sa[kStackUnits], sb[kStackUnits];
    std::u16string ha, hb;
    int r = Collate(c, StripWordSortInto(a, sa, kStackUnits, ha), StripWordSortInto(b, sb, kStackUnits, hb));
    if (r != CSTR_EQUAL) return r;
  }
  return Collate(c, a, b);
}

#if defined(__SSE2__)
// One chunk of 16 text bytes at `from` into 16 units at `to`; answers the
// bit mask of word-sort ignorables among them. Bytes below 0x80 are the
// same units in every table: they are widened at once, and only the others
// looked up.
inline unsigned WidenChunk(const char16_t* table, const uint8_t* from, char16_t* to) {
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(v, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(v, zero));
  for (unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)); high; high &= high - 1) {
    unsigned k = static_cast<unsigned>(__builtin_ctz(high));
    to[k] = table[from[k]];
  }
  __m128i ignorables = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
  return static_cast<unsigned>(_mm_movemask_epi8(ignorables));
}
#endif

// Converts bytes of a single-byte code page through its table into `out`
// (room for the text's units); answers whether a word-sort ignorable ('-',
// '\'') was among them. Whole chunks of 16 bytes go at once, the rest byte
// by byte: nothing past the text's last byte is read.
bool WidenSingleByte(const char16_t* table, std::string_view s, char16_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  unsigned ignorable = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) ignorable |= WidenChunk(table, p + i, out + i);
#endif
  for (; i < n; ++i) {
    out[i] = table[p[i]];
    ignorable |= p[i] == '-' || p[i] == '\'';
  }
  return ignorable != 0;
}

// CompareStringA through UTF-16: texts of key length convert into stack
// buffers; longer ones (or ones the fast conversion declines) take the
// general conversion. `table` is the code page's single-byte table or null.
__attribute__((noinline)) int CompareWidened(const LocaleDef* d, uint32_t flags, uint32_t cp, const char16_t* table,
                                             std::string_view a, std::string_view b) {
  char16_t sa[kStackUnits], sb[kStackUnits];
  if (a.size() <= kStackUnits && b.size() <= kStackUnits) {
    if (table) {
      bool ignorables = WidenSingleByte(table, a, sa);
      ignorables = WidenSingleByte(table, b, sb) || ignorables;
      return CompareWide(d, flags, std::u16string_view(sa, a.size()), std::u16string_view(sb, b.size()),
                         ignorables ? 1 : 0);
    }
  }
  std::ptrdiff_t na = nls::ToWideInto(cp, a.data(), a.size(), sa, kStackUnits);
  std::ptrdiff_t nb = na < 0 ? -1 : nls::ToWideInto(cp, b.data(), b.size(), sb, kStackUnits);
  if (na >= 0 && nb >= 0)
    return CompareWide(d, flags, std::u16string_view(sa, static_cast<size_t>(na)),
                       std::u16string_view(sb, static_cast<size_t>(nb)), -1);
  std::u16string wa, wb;
  if (!a.empty() && !nls::ToWide(cp, 0, a.data(), a.size(), wa)) return 0;
  if (!b.empty() && !nls::ToWide(cp, 0, b.data(), b.size(), wb)) return 0;
  return CompareWide(d, flags, wa, wb, -1);
}

}  // namespace

namespace nls {
const UCollator* CollatorOf(const LocaleDef* locale, uint32_t flags) { return Collator(locale, flags); }

int CompareWideByCollator(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  if (flags & ~kCompareFlags) return Fail(ERROR_INVALID_FLAGS);
  return CompareWide(FindLocale(lcid), flags, a, b, -1, false);
}
}  // namespace nls

int CompareStringW(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  if (flags & ~kCompareFlags) return Fail(ERROR_INVALID_FLAGS);
  const LocaleDef* d = nls::FindLocale(lcid);
  // The weights first, before the general path sets up its buffers.
  if (d && !(flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)))
    if (int r = nls::CompareWideByWeights(d, flags, a, b)) return r;
  return CompareWide(d, flags, a, b, -1, !d || (flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)));
}

bool ResolveCompareLocale(LCID lcid, uint32_t flags, TCompareLocale& out) {
  if (flags & ~kCompareFlags) return false;
  if (lcid == LOCALE_NEUTRAL || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT) return false;
  const LocaleDef* d = nls::FindLocale(lcid);
  if (!d) return false;
  out.Locale = d;
  out.Flags = flags;
  // The weights serve the texts as they are; folding flags go to the
  // general path (as CompareStringW's own choice).
  out.Weights = flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE) ? nullptr : nls::UsableWideTable(d, flags);
  return true;
}

int CompareStringW(const TCompareLocale& locale, std::u16string_view a, std::u16string_view b) {
  // CompareStringW(lcid, flags, a, b) after its flag check and look-up.
  const auto* d = static_cast<const LocaleDef*>(locale.Locale);
  const uint32_t flags = locale.Flags;
  const bool folds = (flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)) != 0;
  if (locale.Weights) {
    if (int r = nls::CompareWideByTable(locale.Weights, flags, a, b)) return r;
  } else if (!folds) {
    if (int r = nls::CompareWideByWeights(d, flags, a, b)) return r;
  }
  return CompareWide(d, flags, a, b, -1, folds);
}

int CompareStringW(LCID lcid, uint32_t flags, const char16_t* a, int aLen, const char16_t* b, int bLen) {
  if (!a || !b || aLen < -1 || bLen < -1) return Fail(ERROR_INVALID_PARAMETER);
  size_t na = aLen == -1 ? WideLength(a) : static_cast<size_t>(aLen);
  size_t nb = bLen == -1 ? WideLength(b) : static_cast<size_t>(bLen);
  return CompareStringW(lcid, flags, std::u16string_view(a, na), std::u16string_view(b, nb));
}

int CompareStringA(LCID lcid, uint32_t flags, std::string_view a, std::string_view b) {
  if (flags & ~kCompareFlags) return Fail(ERROR_INVALID_FLAGS);
  const LocaleDef* d = nls::FindLocale(lcid);
  if (!d) {
    // Unknown locale: bytes as unsigned values (upper-cased ASCII with ignore-case).
    size_t n = a.size() < b.size() ? a.size() : b.size();
    bool fold = (flags & kIgnoreCase) != 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (fold) {
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
      }
      if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    if (a.size() == b.size()) return CSTR_EQUAL;
    return a.size() < b.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  uint32_t cp = nls::LocaleAnsiCodePage(d);
  const char16_t* table = nls::SingleByteToWide(cp);
  // Texts of a single-byte code page compare straight from the bytes'
  // collation weights where the bytes allow it.
  if (table && !(flags & (NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE)))
    if (int r = nls::CompareSingleByte(d, flags, cp, table, a, b)) return r;
  return CompareWidened(d, flags, cp, table, a, b);
}

int CompareStringA(LCID lcid, uint32_t flags, const char* a, int aLen, const char* b, int bLen) {
  if (!a || !b || aLen < -1 || bLen < -1) return Fail(ERROR_INVALID_PARAMETER);
  size_t na = aLen == -1 ? std::strlen(a) : static_cast<size_t>(aLen);
  size_t nb = bLen == -1 ? std::strlen(b) : static_cast<size_t>(bLen);
  return CompareStringA(lcid, flags, std::string_view(a, na), std::string_view(b, nb));
}

// ---- LCMapString -----------------------------------------------------------------

int LCMapStringW(LCID lcid, uint32_t flags, const char16_t* src, int srcLen, char16_t* dst, int dstLen) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) return Fail(ERROR_INVALID_PARAMETER);
  size_t len = srcLen == -1 ? WideLength(src) + 1 : static_cast<size_t>(srcLen);
  const LocaleDef* d = nls::FindLocale(lcid);
  if (flags & LCMAP_SORTKEY) {
    if (flags & ~kSortKeyFlags) return Fail(ERROR_INVALID_FLAGS);
    // The terminator of a -1 length is not part of the text.
    std::u16string_view text(src, srcLen == -1 ? len - 1 : len);
    std::string key = SortKey(d, flags & ~LCMAP_SORTKEY, text);
    int need = static_cast<int>(key.size());
    if (dstLen == 0) return need;
    if (need > dstLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(dst, key.data(), key.size());
    return need;
  }
  std::u16string out;
  if (!MapText(d, flags, std::u16string_view(src, len), out)) return 0;
  int need = static_cast<int>(out.size());
  if (dstLen == 0) return need;
  if (need > dstLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return need;
}

bool AppendSortKey(LCID lcid, uint32_t flags, std::u16string_view text, std::string& key) {
  if (flags & ~kCompareFlags) return Fail(ERROR_INVALID_FLAGS);
  AppendSortKeyOf(nls::FindLocale(lcid), flags, text, key);
  return true;
}

int LCMapStringA(LCID lcid, uint32_t flags, const char* src, int srcLen, char* dst, int dstLen) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) return Fail(ERROR_INVALID_PARAMETER);
  size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  const LocaleDef* d = nls::FindLocale(lcid);
  uint32_t cp = nls::LocaleAnsiCodePage(d);
  std::u16string wide;
  if (!nls::ToWide(cp, 0, src, len, wide)) return 0;
  if (flags & LCMAP_SORTKEY) {
    if (flags & ~kSortKeyFlags) return Fail(ERROR_INVALID_FLAGS);
    if (srcLen == -1 && !wide.empty()) wide.pop_back();
    std::string key = SortKey(d, flags & ~LCMAP_SORTKEY, wide);
    int need = static_cast<int>(key.size());
    if (dstLen == 0) return need;
    if (need > dstLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(dst, key.data(), key.size());
    return need;
  }
  std::u16string mapped;
  if (!MapText(d, flags, wide, mapped)) return 0;
  std::string out;
  if (!mapped.empty() && !nls::FromWide(cp, 0, mapped.data(), mapped.size(), out)) return 0;
  int need = static_cast<int>(out.size());
  if (dstLen == 0) return need;
  if (need > dstLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size());
  return need;
}

uint32_t CharLowerBuffA(char* text, uint32_t len) {
  if (!text || len == 0) return 0;
  std::string out(len, '\0');
  int n = LCMapStringA(LOCALE_USER_DEFAULT, LCMAP_LOWERCASE, text, static_cast<int>(len), out.data(),
                       static_cast<int>(len));
  if (n == static_cast<int>(len)) {
    std::memcpy(text, out.data(), len);
  } else {
    for (uint32_t i = 0; i < len; ++i)
      if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + ('a' - 'A'));
  }
  return len;
}

char* CharLowerA(char* text) {
  if (text) CharLowerBuffA(text, static_cast<uint32_t>(std::strlen(text)));
  return text;
}

// ---- FoldString ----------------------------------------------------------------------

namespace {

constexpr uint32_t kFoldFlags = MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;

void AppendCodePoint(std::u16string& out, UChar32 c) {
  if (c <= 0xFFFF) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(U16_LEAD(c)));
    out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
  }
}

const char16_t* Ligature(UChar32 c) {
  switch (c) {
    case 0x00C6: return u"AE";
    case 0x00E6: return u"ae";
    case 0x0152: return u"OE";
    case 0x0153: return u"oe";
    case 0x00DF: return u"ss";
    case 0x0132: return u"IJ";
    case 0x0133: return u"ij";
    case 0xFB00: return u"ff";
    case 0xFB01: return u"fi";
    case 0xFB02: return u"fl";
    case 0xFB03: return u"ffi";
    case 0xFB04: return u"ffl";
    case 0xFB05: return u"\u017Ft";
    case 0xFB06: return u"st";
    default: return nullptr;
  }
}

}  // namespace

int FoldStringW(uint32_t flags, const char16_t* src, int srcLen, char16_t* dst, int dstLen) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) return Fail(ERROR_INVALID_PARAMETER);
  if (flags == 0 || (flags & ~kFoldFlags)) return Fail(ERROR_INVALID_FLAGS);
  int exclusive = ((flags & MAP_PRECOMPOSED) != 0) + ((flags & MAP_COMPOSITE) != 0) + ((flags & MAP_EXPAND_LIGATURES) != 0);
  if (exclusive > 1) return Fail(ERROR_INVALID_FLAGS);
  size_t len = srcLen == -1 ? WideLength(src) + 1 : static_cast<size_t>(srcLen);
  UErrorCode e = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(e);
  std::u16string out;
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    UChar32 c;
    U16_NEXT(src, i, len, c);
    if ((flags & MAP_FOLDCZONE) && c >= 0xF900 && c <= 0xFFEF && U_SUCCESS(e)) {
      icu::UnicodeString d;
      if (nfkc->getDecomposition(c, d)) {
        out.append(reinterpret_cast<const char16_t*>(d.getBuffer()), static_cast<size_t>(d.length()));
        continue;
      }
    }
    if ((flags & MAP_FOLDDIGITS) && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char16_t>(u'0' + u_charDigitValue(c)));
      continue;
    }
    if (flags & MAP_EXPAND_LIGATURES) {
      if (const char16_t* l = Ligature(c)) {
        out += l;
        continue;
      }
    }
    AppendCodePoint(out, c);
  }
  if (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE)) {
    const icu::Normalizer2* n = (flags & MAP_PRECOMPOSED) ? icu::Normalizer2::getNFCInstance(e)
                                                          : icu::Normalizer2::getNFDInstance(e);
    if (U_SUCCESS(e)) {
      icu::UnicodeString s(false, reinterpret_cast<const UChar*>(out.data()), static_cast<int32_t>(out.size()));
      icu::UnicodeString r = n->normalize(s, e);
      if (U_SUCCESS(e)) out.assign(reinterpret_cast<const char16_t*>(r.getBuffer()), static_cast<size_t>(r.length()));
    }
  }
  int need = static_cast<int>(out.size());
  if (dstLen == 0) return need;
  if (need > dstLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return need;
}

}  // namespace vxos
