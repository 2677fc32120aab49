// Comparison of 8-bit texts of single-byte code pages straight from per-byte collation weights.
//
// A text of a single-byte code page maps byte for byte to UTF-16, and most
// bytes map to characters that the collator turns into the same collation
// elements wherever they stand. For those bytes the elements are read from
// ICU once per (locale, attribute set, code page) and kept in a table; a
// comparison then walks the bytes and compares the weights level by level
// (primaries, then secondaries, then tertiaries), as the collator does,
// without widening the texts and without calling the collator. A text
// holding any other byte is compared by the collator as before (the caller
// widens it).
//
// Invariants:
//  (1) A table is built whole before it is published (compare-exchange,
//      release order) and is never changed or freed afterwards: readers take
//      it with one acquire load and no lock; threads that lose the race to
//      publish free their own copy, which nobody has seen.
//  (2) A byte is "simple" only when its character has canonical combining
//      class 0 at its start and is no contraction of the collator on its
//      own; a text is compared here only when all its bytes are simple and
//      no byte is followed by one with which it starts a contraction (a
//      contraction whose second character is a combining mark needs a byte
//      that is not simple). The collation elements of such a text are the
//      concatenation of those of its bytes; other texts never reach the
//      level comparison.
//  (3) A table is usable only under settings where the collator's answer is
//      the plain level-by-level comparison of those elements: no backward
//      secondaries, case-first off, no case level, non-ignorable variable
//      characters, no numeric ordering, strength primary to tertiary. Otherwise the table is published as unusable
//      and every comparison takes the collator.
//  (4) A table is published usable only after its own comparison has
//      answered as the collator for every pair of one-byte texts of simple
//      bytes; a table that disagrees anywhere is published as unusable.
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/uset.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "vxosNlsInternal.h"

namespace vxos::nls {

namespace {

// One collation element, the tertiary weight without its case bits.
struct Element {
  uint32_t primary;
  uint16_t secondary;
  uint16_t tertiary;
};

constexpr uint8_t kNotSimple = 1;   // the byte sends the comparison to the collator
constexpr uint8_t kIgnorable = 2;   // '-' or '\'': left out of the first pass of a word sort
constexpr uint8_t kStartsContraction = 4;  // some byte after it would make a contraction
constexpr int kMaxElements = 24;    // of one byte; more than that is not simple

struct ByteTable {
  uint32_t codePage = 0;
  const ByteTable* next = nullptr;  // the table of another code page under the same collator
  bool usable = false;
  int levels = 0;                   // 1 primary, 2 secondary, 3 tertiary
  uint8_t kind[256] = {};           // kNotSimple, kIgnorable bits
  uint8_t count[2][256] = {};       // elements of each byte: [0] as it is, [1] without word-sort ignorables
  uint16_t first[256] = {};         // its first element in `elements`
  uint64_t pairs[256][4] = {};      // bit [x][y]: byte x followed by byte y starts a contraction
  // Bytes whose elements hold exactly one non-zero primary, that are simple
  // and start no contraction: bit 0 as they are, bit 1 when word-sort
  // ignorables are left out; `primary` holds that primary.
  uint8_t onePrimary[256] = {};
  uint32_t primary[256] = {};
  std::vector<Element> elements;
};

// One list of tables (one per code page) for each collator slot.
constexpr int kAttributeSets = 8;
std::atomic<const ByteTable*>* TableSlots() {
  static auto* slots = new std::atomic<const ByteTable*>[LocaleCount() * kAttributeSets]();
  return slots;
}

template <int Level>
inline uint32_t WeightOf(const Element& e) {
  if constexpr (Level == 1) return e.primary;
  if constexpr (Level == 2) return e.secondary;
  return e.tertiary;
}

// Walks the non-zero weights of one level of a text. While it walks the
// first level it checks each byte it takes (2): a byte that is not simple,
// or one that starts a contraction with the byte after it, ends the walk
// with `bad` set. A text is thus checked only as far as the comparison
// reads it: bytes after the place where the first level decides cannot
// change the elements of the bytes before.
struct Cursor {
  const uint8_t* at;
  const uint8_t* end;
  const Element* element = nullptr;
  const Element* elementsEnd = nullptr;
  bool withoutIgnorables = false;
  bool bad = false;
};

// Whether the byte at `p` starts a contraction with the byte after it (the
// next one that is not a word-sort ignorable when those are left out).
bool StartsContractionAt(const ByteTable& t, const uint8_t* p, const uint8_t* end, bool withoutIgnorables) {
  const uint8_t* q = p + 1;
  if (withoutIgnorables)
    while (q < end && (t.kind[*q] & kIgnorable)) ++q;
  if (q >= end) return false;
  return (t.pairs[*p][*q / 64] >> (*q % 64)) & 1;
}

template <int Level>
inline uint32_t NextWeight(const ByteTable& t, const uint8_t* counts, Cursor& c) {
  for (;;) {
    while (c.element != c.elementsEnd) {
      uint32_t w = WeightOf<Level>(*c.element++);
      if (w) return w;
    }
    if (c.at == c.end) return 0;  // lower than every weight: the shorter text first
    uint8_t b = *c.at;
    if constexpr (Level == 1) {
      if (t.kind[b] & (kNotSimple | kStartsContraction)) [[unlikely]] {
        if ((t.kind[b] & kNotSimple) || StartsContractionAt(t, c.at, c.end, c.withoutIgnorables)) {
          c.bad = true;
          return 0;
        }
      }
    }
    ++c.at;
    c.element = t.elements.data() + t.first[b];
    c.elementsEnd = c.element + counts[b];
  }
}

// Compares one level from the given places; 0 when a byte read on the
// first level is not fit for the comparison here.
template <int Level>
int CompareLevel(const ByteTable& t, const uint8_t* counts, const uint8_t* a, const uint8_t* aEnd, const uint8_t* b,
                 const uint8_t* bEnd) {
  bool without = counts != t.count[0];
  Cursor x{a, aEnd, nullptr, nullptr, without}, y{b, bEnd, nullptr, nullptr, without};
  if constexpr (Level == 1) {
    // Byte against byte while both take one primary each (the usual case);
    // the general walk for the others.
    const uint8_t mask = without ? 2 : 1;
    for (;;) {
      while (x.element == x.elementsEnd && y.element == y.elementsEnd && x.at != x.end && y.at != y.end &&
             (t.onePrimary[*x.at] & t.onePrimary[*y.at] & mask)) {
        uint32_t wa = t.primary[*x.at++], wb = t.primary[*y.at++];
        if (wa != wb) return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
      }
      uint32_t wa = NextWeight<Level>(t, counts, x), wb = NextWeight<Level>(t, counts, y);
      if (x.bad || y.bad) return 0;
      if (wa != wb) return wa < wb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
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

// Compares texts level by level; `withoutIgnorables` leaves '-' and '\''
// out. Answers 0 when the texts are not fit for the comparison here (2);
// `ignorables` is set when the texts were read whole and hold one.
int CompareSimple(const ByteTable& t, std::string_view a, std::string_view b, bool withoutIgnorables,
                  bool& ignorables) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  // Equal leading bytes weigh the same at every level (2): start after them,
  // once they are known to be simple.
  size_t n = a.size() < b.size() ? a.size() : b.size(), i = 0;
  unsigned kinds = 0;
  while (i < n && pa[i] == pb[i]) kinds |= t.kind[pa[i++]];
  const uint8_t *ea = pa + a.size(), *eb = pb + b.size();
  if (kinds & kNotSimple) return 0;
  if (kinds & kStartsContraction) {
    // The bytes of the prefix, the last of them with the byte after it.
    for (size_t k = 0; k < i; ++k)
      if (StartsContractionAt(t, pa + k, ea, withoutIgnorables) ||
          StartsContractionAt(t, pb + k, eb, withoutIgnorables))
        return 0;
  }
  const uint8_t* counts = t.count[withoutIgnorables ? 1 : 0];
  int r = CompareLevel<1>(t, counts, pa + i, ea, pb + i, eb);
  if (r != CSTR_EQUAL) return r;
  // Equal primaries: both texts were read whole.
  for (size_t k = i; k < a.size(); ++k) kinds |= t.kind[pa[k]];
  for (size_t k = i; k < b.size(); ++k) kinds |= t.kind[pb[k]];
  ignorables = (kinds & kIgnorable) != 0;
  if (t.levels < 2) return r;
  r = CompareLevel<2>(t, counts, pa + i, ea, pb + i, eb);
  if (r != CSTR_EQUAL || t.levels < 3) return r;
  return CompareLevel<3>(t, counts, pa + i, ea, pb + i, eb);
}

// The collator's settings allow the level-by-level comparison (3); answers
// the number of levels, or 0.
int UsableLevels(const UCollator* c) {
  UErrorCode e = U_ZERO_ERROR;
  if (ucol_getAttribute(c, UCOL_FRENCH_COLLATION, &e) != UCOL_OFF) return 0;
  if (ucol_getAttribute(c, UCOL_CASE_FIRST, &e) != UCOL_OFF) return 0;
  if (ucol_getAttribute(c, UCOL_CASE_LEVEL, &e) != UCOL_OFF) return 0;
  if (ucol_getAttribute(c, UCOL_ALTERNATE_HANDLING, &e) != UCOL_NON_IGNORABLE) return 0;
  if (ucol_getAttribute(c, UCOL_NUMERIC_COLLATION, &e) != UCOL_OFF) return 0;
  UColAttributeValue strength = ucol_getAttribute(c, UCOL_STRENGTH, &e);
  if (U_FAILURE(e)) return 0;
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
                   static_cast<uint16_t>((half & 0x3F) << 8)});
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
// the primaries the code page uses is learned from the collator itself (at
// primary strength, one character for each lead byte, whose first primary
// has it) and the lead bytes renumbered in that order. A byte with a
// primary whose lead byte no character starts with is not simple. False
// when ICU cannot tell.
bool FollowReordering(const UCollator* c, const char16_t* toWide, ByteTable& t) {
  int representative[256];
  bool used[256] = {};
  for (int& r : representative) r = -1;
  for (int b = 0; b < 256; ++b) {
    if (t.kind[b] & kNotSimple) continue;
    bool first = true;
    for (int k = 0; k < t.count[0][b]; ++k) {
      uint32_t p = t.elements[t.first[b] + k].primary;
      if (!p) continue;
      used[p >> 24] = true;
      if (first && representative[p >> 24] < 0) representative[p >> 24] = b;
      first = false;
    }
  }
  for (int b = 0; b < 256; ++b)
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
  for (int b = 0; b < 256; ++b) {
    if (t.kind[b] & kNotSimple) t.onePrimary[b] = 0;
    if (t.primary[b]) t.primary[b] = (renumbered[t.primary[b] >> 24] << 24) | (t.primary[b] & 0xFFFFFF);
  }
  return true;
}

ByteTable* BuildTable(const UCollator* c, uint32_t codePage, const char16_t* toWide) {
  auto* t = new ByteTable;
  t->codePage = codePage;
  t->levels = c ? UsableLevels(c) : 0;
  if (!t->levels) return t;  // (3)
  Contractions contractions;
  if (!ContractionsOf(c, contractions)) return t;
  std::vector<bool> single(0x10000);
  for (UChar32 ch : contractions.single)
    if (ch >= 0 && ch <= 0xFFFF) single[static_cast<size_t>(ch)] = true;
  // The bytes of each character of the code page.
  auto bytesOf = [&](UChar32 ch, auto&& f) {
    for (int b = 0; b < 256; ++b)
      if (toWide[b] == ch) f(b);
  };
  for (const auto& pair : contractions.pairs)
    bytesOf(pair.first, [&](int bx) {
      bytesOf(pair.second, [&](int by) {
        t->kind[bx] |= kStartsContraction;
        t->pairs[bx][by / 64] |= uint64_t(1) << (by % 64);
      });
    });
  std::vector<Element> elements;
  for (int b = 0; b < 256; ++b) {
    char16_t ch = toWide[b];
    t->first[b] = static_cast<uint16_t>(t->elements.size());
    bool simple = !U16_IS_SURROGATE(ch) && !single[ch] &&
                  u_getIntPropertyValue(ch, UCHAR_LEAD_CANONICAL_COMBINING_CLASS) == 0;
    elements.clear();
    if (simple) simple = ElementsOf(c, ch, elements);
    if (!simple) {
      t->kind[b] |= kNotSimple;
      continue;
    }
    bool ignorable = ch == u'-' || ch == u'\'';
    if (ignorable) t->kind[b] |= kIgnorable;
    t->elements.insert(t->elements.end(), elements.begin(), elements.end());
    t->count[0][b] = static_cast<uint8_t>(elements.size());
    t->count[1][b] = ignorable ? 0 : static_cast<uint8_t>(elements.size());
    int primaries = 0;
    for (const Element& x : elements)
      if (x.primary) {
        ++primaries;
        t->primary[b] = x.primary;
      }
    if (primaries == 1 && !(t->kind[b] & kStartsContraction)) t->onePrimary[b] = ignorable ? 1 : 3;
  }
  UErrorCode re = U_ZERO_ERROR;
  if (ucol_getReorderCodes(c, nullptr, 0, &re) > 0 && !FollowReordering(c, toWide, *t)) return t;
  // Every pair of one-byte texts answers as the collator (4).
  for (int x = 0; x < 256; ++x) {
    if (t->kind[x] & kNotSimple) continue;
    for (int y = 0; y < 256; ++y) {
      if (t->kind[y] & kNotSimple) continue;
      char bx = static_cast<char>(x), by = static_cast<char>(y);
      bool ignorables = false;
      if (CompareSimple(*t, std::string_view(&bx, 1), std::string_view(&by, 1), false, ignorables) !=
          CollatorAnswer(c, &toWide[x], 1, &toWide[y], 1))
        return t;
    }
  }
  t->usable = true;
  return t;
}

// The table of a collator slot and code page, built on first use (1).
const ByteTable* TableOf(std::size_t slotIndex, const UCollator* c, uint32_t codePage, const char16_t* toWide) {
  std::atomic<const ByteTable*>& slot = TableSlots()[slotIndex];
  const ByteTable* head = slot.load(std::memory_order_acquire);
  for (const ByteTable* t = head; t; t = t->next)
    if (t->codePage == codePage) return t;
  ByteTable* made = BuildTable(c, codePage, toWide);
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

}  // namespace

int CompareSingleByte(const LocaleDef* d, uint32_t flags, uint32_t codePage, const char16_t* toWide,
                      std::string_view a, std::string_view b) {
  const bool ignoreCase = (flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) != 0;
  const bool ignoreNonSpace = (flags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC)) != 0;
  const std::size_t set =
      (ignoreCase ? 1u : 0u) | (ignoreNonSpace ? 2u : 0u) | ((flags & NORM_IGNORESYMBOLS) ? 4u : 0u);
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
  // A word sort first compares the texts without '-' and '\''; only texts
  // that are equal so and hold one of them are compared again with them.
  bool ignorables = false;
  if (flags & SORT_STRINGSORT) return CompareSimple(*t, a, b, false, ignorables);
  int r = CompareSimple(*t, a, b, true, ignorables);
  if (r != CSTR_EQUAL || !ignorables) return r;
  return CompareSimple(*t, a, b, false, ignorables);
}

}  // namespace vxos::nls
