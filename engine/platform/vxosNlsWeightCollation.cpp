// Comparison of texts straight from per-character collation weights: 8-bit
// texts of single-byte code pages, and UTF-16 texts of the alphabetic ranges
// at the start of the Basic Multilingual Plane.
//
// A text of a single-byte code page maps byte for byte to UTF-16, and most
// characters are turned by the collator into the same collation elements
// wherever they stand. For those characters the elements are read from ICU
// once per (locale, attribute set, code page) and kept in a table: one table
// per code page for 8-bit texts, indexed by byte, and one for UTF-16 texts,
// indexed by code unit below kWideUnits (Latin, IPA, Greek, Cyrillic,
// Armenian, Hebrew, Arabic and Syriac); a unit beyond that range is never
// simple. A comparison then walks the units and compares the weights level
// by level (primaries, then secondaries, then tertiaries), as the collator
// does, without widening the texts and without calling the collator. A text
// holding any other unit is compared by the collator as before.
//
// Invariants:
//  (1) A table is built whole before it is published (compare-exchange,
//      release order) and is never changed or freed afterwards: readers take
//      it with one acquire load and no lock; threads that lose the race to
//      publish free their own copy, which nobody has seen.
//  (2) A unit is "simple" only when its character has canonical combining
//      class 0 at its start and is no contraction of the collator on its
//      own; a text is compared here only when every unit read is simple, no
//      unit is followed by one with which it starts a contraction, and the
//      unit after the last one read (where the first level decides) is
//      simple as well: a unit that is not (a combining mark, a surrogate, a
//      character beyond the table) may reorder with, or complete a
//      contraction of, the units before it. The collation elements of the
//      units read are then the concatenation of those of each unit; other
//      texts never reach the level comparison.
//  (3) A table is usable only under settings where the collator's answer is
//      the plain level-by-level comparison of those elements: no backward
//      secondaries, case-first off, non-ignorable variable characters, no
//      numeric ordering, strength primary to tertiary, and a case level
//      only at primary strength (it then follows the primaries: the case
//      bits of the elements with a primary weight, lower before mixed
//      before upper). Otherwise the table is published as unusable and
//      every comparison takes the collator.
//  (4) A table is published usable only after its own comparison has
//      answered as the collator for every pair of one-unit texts of simple
//      units: both orders are total preorders, so agreeing on each pair of
//      neighbours of the simple units sorted by the collator is agreeing on
//      every pair. A table that disagrees anywhere is published as unusable.
//  (5) The byte codes of a wide table's weights (AppendWeightKey's forms)
//      keep their order: at each level a weight's code is greater than a
//      smaller weight's and differs from every other weight's in its first
//      byte or has the same length, so that a sequence of codes compares
//      by its bytes as the sequence of weights compares (no code is a
//      prefix of another); no code of a non-zero weight starts with a zero
//      byte, so a zero code closes a level below every weight. The codes
//      are made once, with the table, before it is published (1).
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/uset.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "vxosNlsInternal.h"

namespace vxos::nls {

namespace {

// One collation element. The tertiary weight holds the element's case bits
// in its top two bits (0 lower, 1 mixed, 2 upper), which only the case
// level reads.
struct Element {
  uint32_t primary;
  uint16_t secondary;
  uint16_t tertiary;
};

// The byte codes of one element's weights, which order as the weights do
// (5): the primary's code of one or two bytes (none where it is zero), the
// secondary's and tertiary's of the table's lowerWidth (zero where the
// weight is), and the case level's weight (0 none, 1 lower to 3 upper).
struct ElementCode {
  uint8_t primary[2] = {0, 0};
  uint8_t primaryBytes = 0;
  uint8_t secondary[2] = {0, 0};
  uint8_t tertiary[2] = {0, 0};
  uint8_t caseWeight = 0;
};

constexpr uint8_t kNotSimple = 1;   // the unit sends the comparison to the collator
constexpr uint8_t kIgnorable = 2;   // '-' or '\'': left out of the first pass of a word sort
constexpr uint8_t kStartsContraction = 4;  // some unit after it would make a contraction
constexpr uint8_t kEndsPair = 8;    // the second unit of such a pair
constexpr int kMaxElements = 24;    // of one unit; more than that is not simple
constexpr unsigned kWideUnits = 0x0800;  // UTF-16 units the wide table covers

// The weights of the units of one alphabet: bytes of a code page (`Unit`
// uint8_t, 256 of them) or UTF-16 code units below kWideUnits.
template <class U, unsigned N>
struct WeightTable {
  using Unit = U;
  static constexpr bool kBytes = N == 256;
  uint32_t codePage = 0;              // of a byte table
  const WeightTable* next = nullptr;  // the table of another code page under the same collator
  bool usable = false;
  int levels = 0;                     // 1 primary, 2 secondary, 3 tertiary
  bool caseLevel = false;             // the case level follows the primaries (levels 1)
  uint8_t kind[N] = {};               // kNotSimple, kIgnorable, kStartsContraction bits
  uint8_t count[2][N] = {};           // elements of each unit: [0] as it is, [1] without word-sort ignorables
  uint16_t first[N] = {};             // its first element in `elements`
  // Units whose elements hold exactly one non-zero primary, that are simple
  // and start no contraction: bit 0 as they are, bit 1 when word-sort
  // ignorables are left out; `primary` holds that primary. Bits 2 and 3 say
  // the same of a unit that starts a contraction with some units after it:
  // it takes that one primary where the unit after it is none of those.
  uint8_t onePrimary[N] = {};
  uint32_t primary[N] = {};
  // Unit x followed by unit y starts a contraction: a bit matrix for bytes,
  // a sorted list of (x << 16 | y) for the wide units (a few entries).
  std::conditional_t<kBytes, uint64_t[256][4], std::vector<uint32_t>> pairs{};
  std::vector<Element> elements;
  // The byte codes of each element's weights (wide tables, BuildCodes):
  // empty where the table has none.
  std::vector<ElementCode> codes;
  int lowerWidth = 0;  // bytes of a secondary or tertiary code, 1 or 2

  uint8_t KindOf(unsigned u) const {
    if constexpr (kBytes) return kind[u];
    else return u < N ? kind[u] : kNotSimple;
  }
  uint8_t OnePrimaryOf(unsigned u) const {
    if constexpr (kBytes) return onePrimary[u];
    else return u < N ? onePrimary[u] : 0;
  }
  bool Pair(unsigned x, unsigned y) const {
    if constexpr (kBytes) return (pairs[x][y / 64] >> (y % 64)) & 1;
    else return y < N && std::binary_search(pairs.begin(), pairs.end(), x << 16 | y);
  }
  void AddPair(unsigned x, unsigned y) {
    kind[x] |= kStartsContraction;
    kind[y] |= kEndsPair;
    if constexpr (kBytes) pairs[x][y / 64] |= uint64_t(1) << (y % 64);
    else pairs.push_back(x << 16 | y);
  }
};
using ByteTable = WeightTable<uint8_t, 256>;
using WideTable = WeightTable<char16_t, kWideUnits>;

// One list of byte tables (one per code page), and one wide table, for each
// collator slot.
constexpr int kAttributeSets = 8;
std::atomic<const ByteTable*>* TableSlots() {
  static auto* slots = new std::atomic<const ByteTable*>[LocaleCount() * kAttributeSets]();
  return slots;
}
std::atomic<const WideTable*>* WideSlots() {
  static auto* slots = new std::atomic<const WideTable*>[LocaleCount() * kAttributeSets]();
  return slots;
}

constexpr uint16_t kTertiaryBits = 0x3F3F;
constexpr int kCaseLevel = 4;  // the level number CompareLevel takes for the case level

// The weight of an element at a level; the case level weighs the elements
// with a primary (and some lower weight, as the collator does) by their
// case bits, 1 lower to 3 upper, and passes over the others.
template <int Level>
inline uint32_t WeightOf(const Element& e) {
  if constexpr (Level == 1) return e.primary;
  if constexpr (Level == 2) return e.secondary;
  if constexpr (Level == kCaseLevel)
    return e.primary && (e.secondary || e.tertiary) ? (static_cast<uint32_t>(e.tertiary) >> 14) + 1 : 0;
  return e.tertiary & kTertiaryBits;
}

// Walks the non-zero weights of one level of a text. While it walks the
// first level it checks each unit it takes (2): a unit that is not simple,
// or one that starts a contraction with the unit after it, ends the walk
// with `bad` set. A text is thus checked only as far as the comparison
// reads it, and one unit beyond (AfterIsSimple): units after that cannot
// change the elements of the units before.
template <class T>
struct Cursor {
  const typename T::Unit* at;
  const typename T::Unit* end;
  const Element* element = nullptr;
  const Element* elementsEnd = nullptr;
  bool withoutIgnorables = false;
  bool bad = false;
};

// The next unit at or after `q` that is in the text the collator compares
// (with the word-sort ignorables left out, the next one that is not one).
template <class T>
inline const typename T::Unit* Following(const T& t, const typename T::Unit* q, const typename T::Unit* end,
                                         bool withoutIgnorables) {
  if (withoutIgnorables)
    while (q < end && (t.KindOf(*q) & kIgnorable)) ++q;
  return q;
}

// The kind of the unit at or after `q` that the collator sees next (as
// Following), and that unit in `q`; 0 at the end of the text.
template <class T>
inline uint8_t KindFollowing(const T& t, const typename T::Unit*& q, const typename T::Unit* end,
                             bool withoutIgnorables) {
  if (q == end) return 0;
  uint8_t k = t.KindOf(*q);
  if (!withoutIgnorables || !(k & kIgnorable)) return k;
  q = Following(t, q, end, true);
  return q == end ? 0 : t.KindOf(*q);
}

// Whether the unit at `p` starts a contraction with the unit after it.
template <class T>
inline bool StartsContractionAt(const T& t, const typename T::Unit* p, const typename T::Unit* end,
                                bool withoutIgnorables) {
  const typename T::Unit* q = p + 1;
  return (KindFollowing(t, q, end, withoutIgnorables) & kEndsPair) && t.Pair(*p, *q);
}

// The unit after the last one a cursor took is simple, or there is none (2).
template <class T>
inline bool AfterIsSimple(const T& t, const Cursor<T>& c) {
  const typename T::Unit* q = c.at;
  return !(KindFollowing(t, q, c.end, c.withoutIgnorables) & kNotSimple);
}

template <int Level, class T>
inline uint32_t NextWeight(const T& t, const uint8_t* counts, Cursor<T>& c) {
  for (;;) {
    while (c.element != c.elementsEnd) {
      uint32_t w = WeightOf<Level>(*c.element++);
      if (w) return w;
    }
    if (c.at == c.end) return 0;  // lower than every weight: the shorter text first
    unsigned u = *c.at;
    if constexpr (Level == 1) {
      uint8_t k = t.KindOf(u);
      if (k & (kNotSimple | kStartsContraction)) [[unlikely]] {
        if ((k & kNotSimple) || StartsContractionAt(t, c.at, c.end, c.withoutIgnorables)) {
          c.bad = true;
          return 0;
        }
      }
    }
    ++c.at;
    c.element = t.elements.data() + t.first[u];
    c.elementsEnd = c.element + counts[u];
  }
}

// Compares one level from the given places; 0 when a unit read on the
// first level (or the one after where it decides) is not fit for the
// comparison here.
template <int Level, class T>
int CompareLevel(const T& t, const uint8_t* counts, const typename T::Unit* a, const typename T::Unit* aEnd,
                 const typename T::Unit* b, const typename T::Unit* bEnd) {
  bool without = counts != t.count[0];
  Cursor<T> x{a, aEnd, nullptr, nullptr, without}, y{b, bEnd, nullptr, nullptr, without};
  if constexpr (Level == 1) {
    // Unit against unit while both take one primary each (the usual case);
    // the general walk for the others.
    const uint8_t mask = without ? 2 : 1;
    for (;;) {
      while (x.element == x.elementsEnd && y.element == y.elementsEnd && x.at != x.end && y.at != y.end &&
             (t.OnePrimaryOf(*x.at) & t.OnePrimaryOf(*y.at) & mask)) {
        uint32_t wa = t.primary[*x.at++], wb = t.primary[*y.at++];
        if (wa != wb) {
          if (!AfterIsSimple(t, x) || !AfterIsSimple(t, y)) return 0;  // (2)
          return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
        }
      }
      uint32_t wa = NextWeight<Level>(t, counts, x), wb = NextWeight<Level>(t, counts, y);
      if (x.bad || y.bad) return 0;
      if (wa != wb) {
        if (!AfterIsSimple(t, x) || !AfterIsSimple(t, y)) return 0;  // (2)
        return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
      }
      if (!wa) return CSTR_EQUAL;
    }
  }
  for (;;) {
    uint32_t wa = NextWeight<Level>(t, counts, x), wb = NextWeight<Level>(t, counts, y);
    if (x.bad || y.bad) return 0;
    if (wa != wb) return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    if (!wa) return CSTR_EQUAL;
  }
}

// CompareSimple from the first unit where the texts differ (`i`; `kinds`
// the kinds of the units before it).
template <class T>
__attribute__((noinline)) int CompareFrom(const T& t, const typename T::Unit* pa, size_t na,
                                          const typename T::Unit* pb, size_t nb, size_t i, unsigned kinds,
                                          bool withoutIgnorables, bool& ignorables) {
  const typename T::Unit *ea = pa + na, *eb = pb + nb;
  const uint8_t* counts = t.count[withoutIgnorables ? 1 : 0];
  int r = CompareLevel<1>(t, counts, pa + i, ea, pb + i, eb);
  if (r != CSTR_EQUAL) return r;
  // Equal primaries: both texts were read whole.
  for (size_t k = i; k < na; ++k) kinds |= t.KindOf(pa[k]);
  for (size_t k = i; k < nb; ++k) kinds |= t.KindOf(pb[k]);
  ignorables = (kinds & kIgnorable) != 0;
  if (t.levels < 2) return t.caseLevel ? CompareLevel<kCaseLevel>(t, counts, pa + i, ea, pb + i, eb) : r;
  r = CompareLevel<2>(t, counts, pa + i, ea, pb + i, eb);
  if (r != CSTR_EQUAL || t.levels < 3) return r;
  return CompareLevel<3>(t, counts, pa + i, ea, pb + i, eb);
}

// Compares texts level by level; `withoutIgnorables` leaves '-' and '\''
// out. Answers 0 when the texts are not fit for the comparison here (2);
// `ignorables` is set when the texts were read whole and hold one.
template <class T>
inline int CompareSimple(const T& t, const typename T::Unit* pa, size_t na, const typename T::Unit* pb, size_t nb,
                         bool withoutIgnorables, bool& ignorables) {
  // Equal leading units weigh the same at every level (2): start after them,
  // once they are known to be simple.
  size_t n = na < nb ? na : nb, i = 0;
  // Eight bytes at a time to the first difference, then the kinds of the
  // units before it.
  for (uint64_t wa, wb; i + 8 / sizeof(*pa) <= n; i += 8 / sizeof(*pa)) {
    std::memcpy(&wa, pa + i, 8);
    std::memcpy(&wb, pb + i, 8);
    if (wa != wb) break;
  }
  while (i < n && pa[i] == pb[i]) ++i;
  unsigned kinds = 0;
  for (size_t k = 0; k < i; ++k) kinds |= t.KindOf(pa[k]);
  const typename T::Unit *ea = pa + na, *eb = pb + nb;
  if (kinds & kNotSimple) return 0;
  if (kinds & kStartsContraction) {
    // The units of the prefix, the last of them with the unit after it.
    for (size_t k = 0; k < i; ++k)
      if ((t.KindOf(pa[k]) & kStartsContraction) && (StartsContractionAt(t, pa + k, ea, withoutIgnorables) ||
                                                     StartsContractionAt(t, pb + k, eb, withoutIgnorables)))
        return 0;
  }
  // The usual case: the first units that differ take one primary each, and
  // those differ. The units after them must be simple (2).
  if (i < n) {
    const unsigned ua = pa[i], ub = pb[i];
    if (t.OnePrimaryOf(ua) & t.OnePrimaryOf(ub) & (withoutIgnorables ? 2 : 1)) {
      const uint32_t wa = t.primary[ua], wb = t.primary[ub];
      if (wa != wb) {
        const typename T::Unit *qa = pa + i + 1, *qb = pb + i + 1;
        if ((KindFollowing(t, qa, ea, withoutIgnorables) | KindFollowing(t, qb, eb, withoutIgnorables)) & kNotSimple)
          return 0;
        return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
      }
    }
  }
  return CompareFrom(t, pa, na, pb, nb, i, kinds, withoutIgnorables, ignorables);
}

// A word sort first compares the texts without '-' and '\''; only texts
// that are equal so and hold one of them are compared again with them.
template <class T>
int CompareByWeights(const T& t, uint32_t flags, const typename T::Unit* pa, size_t na, const typename T::Unit* pb,
                     size_t nb) {
  bool ignorables = false;
  if (flags & SORT_STRINGSORT) return CompareSimple(t, pa, na, pb, nb, false, ignorables);
  int r = CompareSimple(t, pa, na, pb, nb, true, ignorables);
  if (r != CSTR_EQUAL || !ignorables) return r;
  return CompareSimple(t, pa, na, pb, nb, false, ignorables);
}

// The collator's settings allow the level-by-level comparison (3); answers
// the number of levels, or 0, and whether a case level follows the
// primaries.
int UsableLevels(const UCollator* c, bool& caseLevel) {
  UErrorCode e = U_ZERO_ERROR;
  if (ucol_getAttribute(c, UCOL_FRENCH_COLLATION, &e) != UCOL_OFF) return 0;
  if (ucol_getAttribute(c, UCOL_CASE_FIRST, &e) != UCOL_OFF) return 0;
  caseLevel = ucol_getAttribute(c, UCOL_CASE_LEVEL, &e) != UCOL_OFF;
  if (ucol_getAttribute(c, UCOL_ALTERNATE_HANDLING, &e) != UCOL_NON_IGNORABLE) return 0;
  if (ucol_getAttribute(c, UCOL_NUMERIC_COLLATION, &e) != UCOL_OFF) return 0;
  UColAttributeValue strength = ucol_getAttribute(c, UCOL_STRENGTH, &e);
  if (U_FAILURE(e)) return 0;
  if (caseLevel && strength != UCOL_PRIMARY) return 0;
  switch (strength) {
    case UCOL_PRIMARY: return 1;
    case UCOL_SECONDARY: return 2;
    case UCOL_TERTIARY: return 3;
    default: return 0;
  }
}

// What the contractions of the collator make of characters (2): the
// characters that are contractions on their own (`single`), and the pairs
// of characters that start a contraction (`pairs`). False when ICU cannot tell.
struct Contractions {
  std::vector<UChar32> single;
  std::vector<std::pair<UChar32, UChar32>> pairs;
};

bool ContractionsOf(const UCollator* c, Contractions& out) {
  UErrorCode e = U_ZERO_ERROR;
  USet* set = uset_openEmpty();
  ucol_getContractionsAndExpansions(c, set, nullptr, true, &e);
  bool ok = U_SUCCESS(e);
  int32_t items = ok ? uset_getItemCount(set) : 0;
  std::vector<UChar> s(64);
  for (int32_t k = 0; k < items && ok; ++k) {
    UChar32 start = 0, end = 0;
    UErrorCode ie = U_ZERO_ERROR;
    int32_t len = uset_getItem(set, k, &start, &end, s.data(), static_cast<int32_t>(s.size()), &ie);
    if (ie == U_BUFFER_OVERFLOW_ERROR) {
      s.resize(static_cast<size_t>(len) + 1);
      ie = U_ZERO_ERROR;
      len = uset_getItem(set, k, &start, &end, s.data(), static_cast<int32_t>(s.size()), &ie);
    }
    if (U_FAILURE(ie)) {
      ok = false;
    } else if (len == 0) {  // a range of single characters
      for (UChar32 ch = start; ch <= end && ch <= 0xFFFF; ++ch) out.single.push_back(ch);
    } else {
      int32_t i = 0;
      UChar32 first, second;
      U16_NEXT(s.data(), i, len, first);
      if (i == len) {
        out.single.push_back(first);
      } else {
        U16_NEXT(s.data(), i, len, second);
        out.pairs.emplace_back(first, second);
      }
    }
  }
  uset_close(set);
  return ok;
}

// The collation elements of one character; false when there are too many.
bool ElementsOf(const UCollator* c, char16_t ch, std::vector<Element>& out) {
  UErrorCode e = U_ZERO_ERROR;
  UCollationElements* it = ucol_openElements(c, reinterpret_cast<const UChar*>(&ch), 1, &e);
  if (U_FAILURE(e)) return false;
  // The iterator hands out each element as one or two 32-bit halves: the
  // first holds the upper 16 bits of the primary, the upper bytes of the
  // secondary and the tertiary (with the two case bits); a continuation
  // (its low byte's two top bits set) holds the lower ones.
  bool ok = true;
  int made = 0;
  for (;;) {
    int32_t v = ucol_next(it, &e);
    if (U_FAILURE(e)) {
      ok = false;
      break;
    }
    if (v == UCOL_NULLORDER) break;
    uint32_t half = static_cast<uint32_t>(v);
    if ((half & 0xC0) == 0xC0) {
      if (out.empty() || made == 0) {
        ok = false;
        break;
      }
      Element& last = out.back();
      last.primary |= half >> 16;
      last.secondary = static_cast<uint16_t>(last.secondary | ((half >> 8) & 0xFF));
      last.tertiary = static_cast<uint16_t>(last.tertiary | (half & 0x3F));
      continue;
    }
    if (++made > kMaxElements) {
      ok = false;
      break;
    }
    out.push_back({half & 0xFFFF0000u, static_cast<uint16_t>(((half >> 8) & 0xFF) << 8),
                   static_cast<uint16_t>((half & 0x3F) << 8 | (half & 0xC0) << 8)});
  }
  ucol_closeElements(it);
  // Elements with no weight at any level count for nothing.
  std::erase_if(out, [](const Element& x) { return !x.primary && !x.secondary && !x.tertiary; });
  return ok;
}

int CollatorAnswer(const UCollator* c, const char16_t* a, int32_t na, const char16_t* b, int32_t nb) {
  UCollationResult r = ucol_strcoll(c, reinterpret_cast<const UChar*>(a), na, reinterpret_cast<const UChar*>(b), nb);
  return r == UCOL_LESS ? CSTR_LESS_THAN : r == UCOL_EQUAL ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

// Locales that reorder scripts move the primaries of whole scripts, which
// the elements read from ICU do not show. The order of the lead bytes of
// the primaries the table uses is learned from the collator itself (at
// primary strength, one character for each lead byte, whose first primary
// has it) and the lead bytes renumbered in that order. A unit with a
// primary whose lead byte no character starts with is not simple. False
// when ICU cannot tell.
template <class T, unsigned N>
bool FollowReordering(const UCollator* c, const char16_t* toWide, T& t) {
  int representative[256];
  bool used[256] = {};
  for (int& r : representative) r = -1;
  for (unsigned b = 0; b < N; ++b) {
    if (t.kind[b] & kNotSimple) continue;
    bool first = true;
    for (int k = 0; k < t.count[0][b]; ++k) {
      uint32_t p = t.elements[t.first[b] + k].primary;
      if (!p) continue;
      used[p >> 24] = true;
      if (first && representative[p >> 24] < 0) representative[p >> 24] = static_cast<int>(b);
      first = false;
    }
  }
  for (unsigned b = 0; b < N; ++b)
    for (int k = 0; k < t.count[0][b]; ++k) {
      uint32_t p = t.elements[t.first[b] + k].primary;
      if (p && representative[p >> 24] < 0) t.kind[b] |= kNotSimple;
    }
  UErrorCode e = U_ZERO_ERROR;
#if U_ICU_VERSION_MAJOR_NUM >= 71
  UCollator* primaryOnly = ucol_clone(c, &e);
#else
  UCollator* primaryOnly = ucol_safeClone(c, nullptr, nullptr, &e);
#endif
  if (U_FAILURE(e)) return false;
  ucol_setStrength(primaryOnly, UCOL_PRIMARY);
  std::vector<int> leads;
  for (int lead = 0; lead < 256; ++lead)
    if (used[lead] && representative[lead] >= 0) leads.push_back(lead);
  std::sort(leads.begin(), leads.end(), [&](int x, int y) {
    return ucol_strcoll(primaryOnly, reinterpret_cast<const UChar*>(&toWide[representative[x]]), 1,
                        reinterpret_cast<const UChar*>(&toWide[representative[y]]), 1) == UCOL_LESS;
  });
  ucol_close(primaryOnly);
  uint32_t renumbered[256] = {};
  for (size_t k = 0; k < leads.size(); ++k) renumbered[leads[k]] = static_cast<uint32_t>(k + 1);
  for (Element& x : t.elements)
    if (x.primary) x.primary = (renumbered[x.primary >> 24] << 24) | (x.primary & 0xFFFFFF);
  for (unsigned b = 0; b < N; ++b) {
    if (t.kind[b] & kNotSimple) t.onePrimary[b] = 0;
    if (t.primary[b]) t.primary[b] = (renumbered[t.primary[b] >> 24] << 24) | (t.primary[b] & 0xFFFFFF);
  }
  return true;
}

// The characters of the wide units: each unit stands for itself.
const char16_t* WideIdentity() {
  static const auto* units = [] {
    auto* u = new char16_t[kWideUnits];
    for (unsigned k = 0; k < kWideUnits; ++k) u[k] = static_cast<char16_t>(k);
    return u;
  }();
  return units;
}

// Makes the byte codes of a wide table's weights (5): primaries in their
// order, one byte each for those of the first units (Latin) and two bytes
// (a lead byte shared by a run of up to 256 primaries) for the others,
// while the lead bytes last; else two bytes for each. Secondary and
// tertiary weights by rank, one byte each where 255 ranks hold a level's
// weights. Leaves `codes` empty where the primaries are too many.
void BuildCodes(WideTable& t) {
  std::vector<uint32_t> primaries;
  std::vector<uint16_t> lower[2];
  for (const Element& e : t.elements) {
    if (e.primary) primaries.push_back(e.primary);
    if (e.secondary) lower[0].push_back(e.secondary);
    if (e.tertiary & kTertiaryBits) lower[1].push_back(static_cast<uint16_t>(e.tertiary & kTertiaryBits));
  }
  const auto distinct = [](auto& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  distinct(primaries);
  distinct(lower[0]);
  distinct(lower[1]);
  // The primaries of the units below `cheapBelow` take one byte each.
  std::vector<uint32_t> cheap;
  const auto codesFor = [&](unsigned cheapBelow, std::vector<std::array<uint8_t, 3>>& out) {
    cheap.clear();
    for (unsigned u = 0; u < cheapBelow; ++u)
      if (!(t.kind[u] & kNotSimple))
        for (int k = 0; k < t.count[0][u]; ++k)
          if (const uint32_t p = t.elements[t.first[u] + k].primary) cheap.push_back(p);
    distinct(cheap);
    out.clear();
    unsigned lead = 1, next = 256;  // next: the second byte of the run; 256 none open
    for (const uint32_t p : primaries) {
      if (std::binary_search(cheap.begin(), cheap.end(), p)) {
        if (next != 256) ++lead, next = 256;
        if (lead > 255) return false;
        out.push_back({static_cast<uint8_t>(lead++), 0, 1});
        continue;
      }
      if (next == 256) next = 0;
      if (lead > 255) return false;
      out.push_back({static_cast<uint8_t>(lead), static_cast<uint8_t>(next++), 2});
      if (next == 256) ++lead;
    }
    return true;
  };
  std::vector<std::array<uint8_t, 3>> primaryCodes;
  if (!codesFor(0x0250, primaryCodes) && !codesFor(0x0080, primaryCodes) && !codesFor(0, primaryCodes)) return;
  t.lowerWidth = lower[0].size() <= 255 && lower[1].size() <= 255 ? 1 : 2;
  const auto lowerCode = [&](const std::vector<uint16_t>& ranks, uint16_t w, uint8_t (&code)[2]) {
    if (!w) return;
    const auto rank = static_cast<unsigned>(std::lower_bound(ranks.begin(), ranks.end(), w) - ranks.begin()) + 1;
    if (t.lowerWidth == 1) {
      code[0] = static_cast<uint8_t>(rank);
    } else {
      code[0] = static_cast<uint8_t>(rank >> 8);
      code[1] = static_cast<uint8_t>(rank);
    }
  };
  t.codes.resize(t.elements.size());
  for (size_t i = 0; i < t.elements.size(); ++i) {
    const Element& e = t.elements[i];
    ElementCode& c = t.codes[i];
    if (e.primary) {
      const auto& pc =
          primaryCodes[static_cast<size_t>(std::lower_bound(primaries.begin(), primaries.end(), e.primary) -
                                           primaries.begin())];
      c.primary[0] = pc[0];
      c.primary[1] = pc[1];
      c.primaryBytes = pc[2];
    }
    lowerCode(lower[0], e.secondary, c.secondary);
    lowerCode(lower[1], static_cast<uint16_t>(e.tertiary & kTertiaryBits), c.tertiary);
    c.caseWeight = static_cast<uint8_t>(WeightOf<kCaseLevel>(e));
  }
}

// Fills a table of `N` units whose characters are `toWide` (1)-(4).
template <class T, unsigned N>
void BuildTable(const UCollator* c, const char16_t* toWide, T& t) {
  t.levels = c ? UsableLevels(c, t.caseLevel) : 0;
  if (!t.levels) return;  // (3)
  Contractions contractions;
  if (!ContractionsOf(c, contractions)) return;
  std::vector<bool> single(0x10000);
  for (UChar32 ch : contractions.single)
    if (ch >= 0 && ch <= 0xFFFF) single[static_cast<size_t>(ch)] = true;
  // The units of each character.
  auto unitsOf = [&](UChar32 ch, auto&& f) {
    if constexpr (T::kBytes) {
      for (unsigned b = 0; b < N; ++b)
        if (toWide[b] == ch) f(b);
    } else {
      if (ch >= 0 && static_cast<unsigned>(ch) < N) f(static_cast<unsigned>(ch));
    }
  };
  std::vector<Element> elements;
  for (unsigned b = 0; b < N; ++b) {
    char16_t ch = toWide[b];
    t.first[b] = static_cast<uint16_t>(t.elements.size());
    bool simple = !U16_IS_SURROGATE(ch) && !single[ch] &&
                  u_getIntPropertyValue(ch, UCHAR_LEAD_CANONICAL_COMBINING_CLASS) == 0 &&
                  t.elements.size() + kMaxElements <= 0xFFFF;
    elements.clear();
    if (simple) simple = ElementsOf(c, ch, elements);
    if (!simple) {
      t.kind[b] |= kNotSimple;
      continue;
    }
    bool ignorable = ch == u'-' || ch == u'\'';
    if (ignorable) t.kind[b] |= kIgnorable;
    t.elements.insert(t.elements.end(), elements.begin(), elements.end());
    t.count[0][b] = static_cast<uint8_t>(elements.size());
    t.count[1][b] = ignorable ? 0 : static_cast<uint8_t>(elements.size());
    int primaries = 0;
    for (const Element& x : elements)
      if (x.primary) {
        ++primaries;
        t.primary[b] = x.primary;
      }
    if (primaries == 1) t.onePrimary[b] = ignorable ? 1 : 3;
  }
  // Pairs that start a contraction, where the second unit is simple: one
  // that is not ends the comparison here wherever it stands (2).
  for (const auto& pair : contractions.pairs)
    unitsOf(pair.first, [&](unsigned x) {
      unitsOf(pair.second, [&](unsigned y) {
        if (t.kind[y] & kNotSimple) return;
        t.AddPair(x, y);
        t.onePrimary[x] = static_cast<uint8_t>((t.onePrimary[x] & 3) << 2 | (t.onePrimary[x] & 12));
      });
    });
  if constexpr (!T::kBytes) {
    std::sort(t.pairs.begin(), t.pairs.end());
    t.pairs.erase(std::unique(t.pairs.begin(), t.pairs.end()), t.pairs.end());
  }
  UErrorCode re = U_ZERO_ERROR;
  if (ucol_getReorderCodes(c, nullptr, 0, &re) > 0 && !FollowReordering<T, N>(c, toWide, t)) return;
  // Every pair of one-unit texts answers as the collator (4): the simple
  // units sorted by the collator (a stable sort: nothing is assumed of the
  // order it answers), each against the next in both orders.
  std::vector<unsigned> order;
  for (unsigned b = 0; b < N; ++b)
    if (!(t.kind[b] & kNotSimple)) order.push_back(b);
  std::stable_sort(order.begin(), order.end(), [&](unsigned x, unsigned y) {
    return CollatorAnswer(c, &toWide[x], 1, &toWide[y], 1) == CSTR_LESS_THAN;
  });
  for (size_t k = 0; k + 1 < order.size(); ++k)
    for (int swap = 0; swap < 2; ++swap) {
      typename T::Unit x = static_cast<typename T::Unit>(order[k + swap]),
                       y = static_cast<typename T::Unit>(order[k + 1 - swap]);
      bool ignorables = false;
      if (CompareSimple(t, &x, 1, &y, 1, false, ignorables) != CollatorAnswer(c, &toWide[x], 1, &toWide[y], 1))
        return;
    }
  t.usable = true;
  if constexpr (!T::kBytes) BuildCodes(t);
}

// The byte table of a collator slot and code page, built on first use (1).
const ByteTable* TableOf(std::size_t slotIndex, const UCollator* c, uint32_t codePage, const char16_t* toWide) {
  std::atomic<const ByteTable*>& slot = TableSlots()[slotIndex];
  const ByteTable* head = slot.load(std::memory_order_acquire);
  for (const ByteTable* t = head; t; t = t->next)
    if (t->codePage == codePage) return t;
  auto* made = new ByteTable;
  made->codePage = codePage;
  BuildTable<ByteTable, 256>(c, toWide, *made);
  for (;;) {
    made->next = head;
    if (slot.compare_exchange_weak(head, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    for (const ByteTable* t = head; t; t = t->next)
      if (t->codePage == codePage) {
        delete made;  // another thread published first; this copy was never seen (1)
        return t;
      }
  }
}

// The wide table of a collator slot, built on first use (1).
const WideTable* WideTableOf(std::size_t slotIndex, const UCollator* c) {
  std::atomic<const WideTable*>& slot = WideSlots()[slotIndex];
  if (const WideTable* t = slot.load(std::memory_order_acquire)) return t;
  auto* made = new WideTable;
  BuildTable<WideTable, kWideUnits>(c, WideIdentity(), *made);
  const WideTable* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  delete made;  // another thread published first; this copy was never seen (1)
  return expected;
}

std::size_t AttributeSet(uint32_t flags) {
  const bool ignoreCase = (flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) != 0;
  const bool ignoreNonSpace = (flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC)) != 0;
  return (ignoreCase ? 1u : 0u) | (ignoreNonSpace ? 2u : 0u) | ((flags & NORM_IGNORESYMBOLS) ? 4u : 0u);
}

// Whether the unit the collator sees after the first `from` units of a
// wide text read where it lies (at most `max` units, a zero unit ending it)
// is simple, or there is none (2).
inline bool NextUnitIsSimple(const WideTable& t, const uint8_t* p, int32_t from, int32_t max, bool without) {
  for (int32_t k = from; k < max; ++k) {
    char16_t u;
    std::memcpy(&u, p + 2 * k, 2);
    if (u == 0) return true;
    const uint8_t kind = t.KindOf(u);
    if (!without || !(kind & kIgnorable)) return !(kind & kNotSimple);
  }
  return true;
}

// Whether a unit `u` that starts a contraction with some unit after it
// weighs alone before `next`, the unit after it (0: none): `next` is none of
// those units, and one the collator sees next (2). A word-sort ignorable
// after it answers false: the unit the collator sees next lies beyond it.
inline bool AloneBefore(const WideTable& t, unsigned u, unsigned next, bool without) {
  if (next == 0) return true;
  const uint8_t kind = t.KindOf(next);
  if (without && (kind & kIgnorable)) return false;
  return !(kind & kEndsPair) || !t.Pair(u, next);
}

// The unit at `i` of a wide text read where it lies (`u`, not 0) takes one
// primary of its own there: one that starts no contraction, or one that
// starts none with the unit after it (AloneBefore). `mask` is the
// onePrimary bit of the sort.
inline bool OnePrimaryAt(const WideTable& t, unsigned u, const uint8_t* p, int32_t i, int32_t max, uint8_t mask,
                         bool without) {
  const uint8_t one = t.OnePrimaryOf(u);
  if (one & mask) return true;
  if (!(one & (mask << 2))) return false;
  char16_t next = 0;
  if (i + 1 < max) std::memcpy(&next, p + 2 * (i + 1), 2);
  return AloneBefore(t, u, next, without);
}

// The first unit below the last whole group of four of `max` units where
// wide texts a and b (read where they lie) differ or `ended` (a or b) has
// a zero unit, four units at a time on a little-endian host (where the
// bytes are the units: the lowest flagged unit of a group is the first of
// either). `found` tells whether one was found; else the answer is where
// the whole groups end, for a unit-by-unit scan of the rest.
template <bool EndedByB>
inline int32_t FirstDifferenceInGroups(const uint8_t* a, const uint8_t* b, int32_t max, bool& found) {
  found = false;
  int32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= max; i += 4) {
      uint64_t va, vb;
      std::memcpy(&va, a + 2 * i, 8);
      std::memcpy(&vb, b + 2 * i, 8);
      const uint64_t v = EndedByB ? vb : va;
      const uint64_t zero = (v - 0x0001000100010001ull) & ~v & 0x8000800080008000ull;
      const uint64_t diff = va ^ vb;
      if (diff | zero) {
        found = true;
        return i + std::min(diff ? std::countr_zero(diff) / 16 : 4, zero ? std::countr_zero(zero) / 16 : 4);
      }
    }
  }
  return i;
}

// The first pass of CompareByWeights over two wide texts read from memory
// as they lie (units of `max` at most, a zero unit ending a shorter one),
// where it decides at the first unit the texts differ in: the units before
// it simple and starting no contraction, the two units each of one primary,
// those primaries different, and the unit the collator sees after each
// simple (2). Answers CSTR_EQUAL for texts of the same units, 0 for every
// other case (the caller compares them whole).
int DecideAtFirstDifference(const WideTable& t, uint32_t flags, const uint8_t* a, const uint8_t* b, int32_t max) {
  const bool without = !(flags & SORT_STRINGSORT);
  const auto unit = [](const uint8_t* p, int32_t i) {
    char16_t u;
    std::memcpy(&u, p + 2 * i, 2);
    return static_cast<unsigned>(u);
  };
  // To the first difference or the first zero unit of a.
  bool found;
  int32_t i = FirstDifferenceInGroups<false>(a, b, max, found);
  if (!found)
    for (; i < max; ++i) {
      const unsigned ua = unit(a, i), ub = unit(b, i);
      if (ua != ub || ua == 0) break;
    }
  if (i == max) return CSTR_EQUAL;
  const unsigned ua = unit(a, i), ub = unit(b, i);
  if (ua == ub) return CSTR_EQUAL;  // both end here
  // The units before: simple, each starting no contraction with the unit
  // after it (in either text where that one is the first that differs).
  for (int32_t k = 0; k < i; ++k) {
    const unsigned u = unit(a, k);
    const uint8_t kind = t.KindOf(u);
    if (kind & kNotSimple) return 0;
    if (!(kind & kStartsContraction)) continue;
    if (k + 1 < i ? !AloneBefore(t, u, unit(a, k + 1), without)
                  : !AloneBefore(t, u, ua, without) || !AloneBefore(t, u, ub, without))
      return 0;
  }
  const uint8_t mask = without ? 2 : 1;
  // The unit the collator sees next in each text (2).
  const auto nextIsSimple = [&](const uint8_t* p) { return NextUnitIsSimple(t, p, i + 1, max, without); };
  if (ua == 0 || ub == 0) {
    // One text starts the other: the longer one's next unit adds a primary
    // the shorter one lacks, where it takes one (the first level ends the
    // shorter text first, as CompareLevel does).
    if (!OnePrimaryAt(t, ua | ub, ua ? a : b, i, max, mask, without) || !nextIsSimple(ua ? a : b)) return 0;
    return ua == 0 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (!OnePrimaryAt(t, ua, a, i, max, mask, without) || !OnePrimaryAt(t, ub, b, i, max, mask, without)) return 0;
  const uint32_t wa = t.primary[ua], wb = t.primary[ub];
  if (wa == wb) return 0;
  if (!nextIsSimple(a) || !nextIsSimple(b)) return 0;
  return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

// DecideAtFirstDifference with the probe's share taken from what
// PrepareWideProbe noted: `a` is the stored text, the probe the second one.
int DecideAgainstProbe(const WideTable& t, const TWideProbe& probe, const uint8_t* a) {
  const int32_t max = probe.Max;
  const bool without = !(probe.Flags & SORT_STRINGSORT);
  // To the first difference or the probe's end (the probe's units lie in
  // room for whole groups of four, zero after its text).
  bool found;
  int32_t i = FirstDifferenceInGroups<true>(a, reinterpret_cast<const uint8_t*>(probe.Units), max, found);
  if (!found)
    for (; i < max; ++i) {
      char16_t u;
      std::memcpy(&u, a + 2 * i, 2);
      if (u != probe.Units[i] || u == 0) break;
    }
  if (i == max) return CSTR_EQUAL;
  char16_t ua16;
  std::memcpy(&ua16, a + 2 * i, 2);
  const unsigned ua = ua16, ub = probe.Units[i];
  if (ua == ub) return CSTR_EQUAL;  // both end here
  if (i > probe.Simple) return 0;   // a unit before the difference is not simple or starts a contraction
  // The unit before the difference with the stored text's unit after it.
  if (i > 0 && probe.Starts[i - 1] && !AloneBefore(t, probe.Units[i - 1], ua, without)) return 0;
  const uint8_t mask = without ? 2 : 1;
  if (ub == 0) {
    // The stored text goes on after the probe's.
    if (!OnePrimaryAt(t, ua, a, i, max, mask, without) || !NextUnitIsSimple(t, a, i + 1, max, without)) return 0;
    return CSTR_GREATER_THAN;
  }
  const uint32_t wb = probe.Primary[i];
  if (wb == 0) return 0;
  if (ua == 0) return CSTR_LESS_THAN;
  if (!OnePrimaryAt(t, ua, a, i, max, mask, without)) return 0;
  const uint32_t wa = t.primary[ua];
  if (wa == wb || !NextUnitIsSimple(t, a, i + 1, max, without)) return 0;
  return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

// Appends one pass over a text (the word-sort ignorables left out when
// `without`) level by level as CompareLevel reads it: the codes of each
// level's non-zero weights (5), each level closed by a zero code, so that
// the bytes of two passes compare as CompareLevel compares the texts.
// False where a unit is not simple or starts a contraction with the unit
// after it (2): the elements of such a text are not those of its units.
// `ignorables`: whether the text holds a word-sort ignorable.
bool AppendPassWeights(const WideTable& t, const char16_t* p, size_t n, bool without, std::string& key,
                       bool& ignorables) {
  const char16_t* end = p + n;
  const uint8_t* counts = t.count[without ? 1 : 0];
  size_t elements = 0;
  uint8_t kinds = 0;
  for (const char16_t* q = p; q < end; ++q) {
    const uint8_t k = t.KindOf(*q);
    if ((k & kNotSimple) || ((k & kStartsContraction) && StartsContractionAt(t, q, end, without))) return false;
    kinds |= k;
    elements += counts[*q];
  }
  ignorables = (kinds & kIgnorable) != 0;
  // Room for every code of each level: on the stack where it fits, then
  // appended at once; else in the key, then cut to what was written.
  char stack[256];
  const size_t room = 6 * elements + 6, at = key.size();
  if (room > sizeof stack) key.resize(at + room);
  char* const start = room > sizeof stack ? key.data() + at : stack;
  char* out = start;
  const ElementCode* const codeAt = t.codes.data();
  // Each element's code at one level, then the level's zero code.
  const auto level = [&](auto&& write, int closing) {
    for (const char16_t* q = p; q < end; ++q)
      for (const ElementCode *c = codeAt + t.first[*q], *last = c + counts[*q]; c != last; ++c) write(*c);
    std::memset(out, 0, static_cast<size_t>(closing));
    out += closing;
  };
  level(
      [&](const ElementCode& c) {
        // Both bytes stored, the second kept only for a two-byte code.
        out[0] = static_cast<char>(c.primary[0]);
        out[1] = static_cast<char>(c.primary[1]);
        out += c.primaryBytes;
      },
      1);
  const int width = t.lowerWidth;
  const auto lower = [&](const uint8_t(ElementCode::*code)[2]) {
    level(
        [&](const ElementCode& c) {
          const uint8_t* b = c.*code;
          if (b[0] | b[1]) {
            out[0] = static_cast<char>(b[0]);
            out[1] = static_cast<char>(b[1]);
            out += width;
          }
        },
        width);
  };
  if (t.levels < 2) {
    if (t.caseLevel)
      level(
          [&](const ElementCode& c) {
            *out = static_cast<char>(c.caseWeight);
            out += c.caseWeight != 0;
          },
          1);
  } else {
    lower(&ElementCode::secondary);
    if (t.levels >= 3) lower(&ElementCode::tertiary);
  }
  if (start == stack)
    key.append(stack, static_cast<size_t>(out - stack));
  else
    key.resize(at + static_cast<size_t>(out - start));
  return true;
}

}  // namespace

const void* UsableWideTable(const LocaleDef* d, uint32_t flags) {
  const std::size_t slotIndex = LocaleIndex(d) * kAttributeSets + AttributeSet(flags);
  const WideTable* t = WideSlots()[slotIndex].load(std::memory_order_acquire);
  if (!t) t = WideTableOf(slotIndex, CollatorOf(d, flags));
  return t->usable ? t : nullptr;
}


int CompareSingleByte(const LocaleDef* d, uint32_t flags, uint32_t codePage, const char16_t* toWide,
                      std::string_view a, std::string_view b) {
  const std::size_t set = AttributeSet(flags);
  // Each thread remembers its last table (tables never change once published).
  thread_local const LocaleDef* lastLocale = nullptr;
  thread_local std::size_t lastSet = 0;
  thread_local uint32_t lastCodePage = 0;
  thread_local const ByteTable* last = nullptr;
  const ByteTable* t = last;
  if (d != lastLocale || set != lastSet || codePage != lastCodePage || !t) {
    std::size_t slotIndex = LocaleIndex(d) * kAttributeSets + set;
    const ByteTable* head = TableSlots()[slotIndex].load(std::memory_order_acquire);
    t = nullptr;
    for (const ByteTable* p = head; p; p = p->next)
      if (p->codePage == codePage) t = p;
    if (!t) t = TableOf(slotIndex, CollatorOf(d, flags), codePage, toWide);
    last = t;
    lastLocale = d;
    lastSet = set;
    lastCodePage = codePage;
  }
  if (!t->usable) return 0;
  return CompareByWeights(*t, flags, reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                          reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

int CompareWideByWeights(const LocaleDef* d, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  // Each thread remembers its last table (tables never change once
  // published), by locale and flags as they were given.
  thread_local const LocaleDef* lastLocale = nullptr;
  thread_local uint32_t lastFlags = 0;
  thread_local const WideTable* last = nullptr;
  const WideTable* t = last;
  if (d != lastLocale || flags != lastFlags || !t) [[unlikely]] {
    std::size_t slotIndex = LocaleIndex(d) * kAttributeSets + AttributeSet(flags);
    t = WideSlots()[slotIndex].load(std::memory_order_acquire);
    if (!t) t = WideTableOf(slotIndex, CollatorOf(d, flags));
    last = t;
    lastLocale = d;
    lastFlags = flags;
  }
  if (!t->usable) return 0;
  return CompareByWeights(*t, flags, a.data(), a.size(), b.data(), b.size());
}

int CompareWideByTable(const void* table, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  return CompareByWeights(*static_cast<const WideTable*>(table), flags, a.data(), a.size(), b.data(), b.size());
}

}  // namespace vxos::nls

namespace vxos {

// Here rather than beside the other CompareStringW entries: the table's
// layout is this file's own.
int DecideWideUnits(const TCompareLocale& locale, const uint8_t* a, const uint8_t* b, int32_t max) {
  if (!locale.Weights) return 0;
  return nls::DecideAtFirstDifference(*static_cast<const nls::WideTable*>(locale.Weights), locale.Flags, a, b, max);
}

bool AppendWeightKey(const TCompareLocale& locale, std::u16string_view text, std::string& key) {
  if (!locale.Weights) return false;
  const auto& t = *static_cast<const nls::WideTable*>(locale.Weights);
  if (t.codes.empty()) return false;  // (5)
  // A word sort compares the texts without '-' and '\'' first, and with
  // them only where they are equal so (CompareByWeights): both passes, in
  // that order. Texts without them have equal second passes where their
  // first passes are equal.
  bool ignorables = false;
  if (locale.Flags & SORT_STRINGSORT)
    return nls::AppendPassWeights(t, text.data(), text.size(), false, key, ignorables);
  const size_t at = key.size();
  if (!nls::AppendPassWeights(t, text.data(), text.size(), true, key, ignorables)) return false;
  if (ignorables) return nls::AppendPassWeights(t, text.data(), text.size(), false, key, ignorables);
  // Without them both passes read the same elements: the first one twice.
  const size_t length = key.size() - at;
  key.resize(at + 2 * length);
  std::memcpy(key.data() + at + length, key.data() + at, length);
  return true;
}

bool PrepareWideProbe(const TCompareLocale& locale, const uint8_t* text, int32_t max, TWideProbe& out) {
  if (!locale.Weights || max <= 0 || max > TWideProbe::kUnits) return false;
  const auto& t = *static_cast<const nls::WideTable*>(locale.Weights);
  const bool without = !(locale.Flags & SORT_STRINGSORT);
  const uint8_t mask = without ? 2 : 1;
  out.Weights = locale.Weights;
  out.Flags = locale.Flags;
  out.Max = max;
  int32_t n = 0;
  for (; n < max; ++n) {
    char16_t u;
    std::memcpy(&u, text + 2 * n, 2);
    if (u == 0) break;
    out.Units[n] = u;
  }
  // Zero to the room's end: the decision reads no unit past it.
  std::fill(out.Units + n, out.Units + max, char16_t{0});
  // From the end: whether the unit the collator sees after each one is simple
  // (the word sort's ignorables left out), as NextUnitIsSimple answers it;
  // each unit's primary where it takes one alone before the probe's next
  // unit (OnePrimaryAt).
  bool after = true;
  out.Simple = n;
  for (int32_t i = n - 1; i >= 0; --i) {
    const unsigned u = out.Units[i];
    const uint8_t kind = t.KindOf(u);
    const unsigned next = i + 1 < max ? out.Units[i + 1] : 0;
    out.NextSimple[i] = after;
    if (!without || !(kind & nls::kIgnorable)) after = !(kind & nls::kNotSimple);
    out.Starts[i] = (kind & nls::kStartsContraction) != 0;
    const bool alone = !out.Starts[i] || nls::AloneBefore(t, u, next, without);
    const uint8_t one = t.OnePrimaryOf(u);
    out.Primary[i] = out.NextSimple[i] && ((one & mask) || ((one & (mask << 2)) && alone)) ? t.primary[u] : 0;
    if ((kind & nls::kNotSimple) || !alone) out.Simple = i;
  }
  out.Length = n;
  // The groups that hold units 0 to n (the zero after the text), as far as
  // whole groups fit the room.
  const int32_t reach = n < max ? n + 1 : max;
  out.Groups = std::min((reach + 3) / 4, max / 4);
  out.Covered = 4 * out.Groups >= reach;
  out.Kind = t.kind;
  out.OnePrimary = t.onePrimary;
  out.Primaries = t.primary;
  out.TableUnits = nls::kWideUnits;
  out.Mask = mask;
  out.NotSimple = nls::kNotSimple;
  out.Skipped = without ? nls::kIgnorable : 0;
  return true;
}

int DecideWideProbeWhole(const TWideProbe& probe, const uint8_t* stored) {
  return nls::DecideAgainstProbe(*static_cast<const nls::WideTable*>(probe.Weights), probe, stored);
}

}  // namespace vxos
