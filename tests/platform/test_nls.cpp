// Tests of vxosNls (with its weight tables, vxosNlsWeightCollation), vxosError.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vxosError.h"
#include "vxosNls.h"
#include "vxosNlsInternal.h"

using namespace vxos;

namespace {

constexpr LCID kEnUS = 0x0409;
constexpr LCID kEnGB = 0x0809;
constexpr LCID kDeDE = 0x0407;
constexpr LCID kDePhoneBook = 0x10407;
constexpr LCID kCsCZ = 0x0405;
constexpr LCID kTrTR = 0x041F;
constexpr LCID kUnknown = 0x0C0F;  // not in the table

std::string ToBytes(uint32_t cp, const std::u16string& s, uint32_t flags = 0, bool* used = nullptr) {
  int n = WideCharToMultiByte(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, used);
  EXPECT_GT(n, 0) << "cp " << cp;
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, used), n);
  return out;
}

std::u16string ToWideText(uint32_t cp, const std::string& s, uint32_t flags = 0) {
  int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  EXPECT_GT(n, 0) << "cp " << cp;
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n), n);
  return out;
}

// ---- Code pages ------------------------------------------------------------------

struct RoundTrip {
  uint32_t cp;
  std::u16string text;
  std::string bytes;  // expected 8-bit form; empty = not checked
};

TEST(NlsCodePages, RoundTripsWithoutLoss) {
  const RoundTrip cases[] = {
      {1252, u"Gr\u00FC\u00DFe, caf\u00E9 \u20AC5", "Gr\xFC\xDF" "e, caf\xE9 \x80" "5"},
      {1250, u"\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148", "\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2"},
      {852, u"\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148", "\xA6lu\x9Cou\x9Fk\xEC k\x85\xE5"},
      {437, u"caf\u00E9 \u03A9\u2248\u00B0", "caf\x82 \xEA\xF7\xF8"},
      {1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {932, u"\u65E5\u672C\u8A9E\u30C6\u30AD\u30B9\u30C8", "\x93\xFA\x96\x7B\x8C\xEA\x83\x65\x83\x4C\x83\x58\x83\x67"},
      {65001, u"a\u00E9\u20AC\U0001F600", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {1252, u"\u0081\u008D\u008F\u0090\u009D", "\x81\x8D\x8F\x90\x9D"},  // bytes 1252 leaves undefined
      {437, u"\u001A\u001C\u007F", "\x1A\x1C\x7F"},                        // control bytes map to themselves
  };
  for (const auto& c : cases) {
    bool used = true;
    std::string bytes = ToBytes(c.cp, c.text, 0, c.cp == 65001 ? nullptr : &used);
    if (c.cp != 65001) {
      EXPECT_FALSE(used) << "cp " << c.cp;
    }
    if (!c.bytes.empty()) {
      EXPECT_EQ(bytes, c.bytes) << "cp " << c.cp;
    }
    EXPECT_EQ(ToWideText(c.cp, bytes), c.text) << "cp " << c.cp;
  }
}

TEST(NlsCodePages, EveryByteOfSingleByteCodePagesRoundTrips) {
  for (uint32_t cp : {437u, 850u, 852u, 866u, 1250u, 1251u, 1252u, 1257u}) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string wide = ToWideText(cp, all);
    ASSERT_EQ(wide.size(), all.size()) << cp;
    EXPECT_EQ(ToBytes(cp, wide), all) << cp;
  }
}

// What a character the code page lacks becomes: never a failure, only a
// best fit or the default character (reported through usedDefaultChar).
struct LossCase {
  uint32_t cp;
  uint32_t flags;
  std::u16string text;
  std::string bytes;
  bool usedDefault;
};

TEST(NlsCodePages, MissingCharactersAreNotFailures) {
  const LossCase cases[] = {
      {1252, 0, u"\u010Daj \u0159e\u0165", "caj ret", false},                   // best fit to the base letter
      {1252, WC_NO_BEST_FIT_CHARS, u"\u010Daj", "?aj", true},                     // no best fit: default char
      {1252, 0, u"\u4E2D", "?", true},                                            // no base letter
      {1250, 0, u"\u00E6", "?", true},                                            // æ has no decomposition
      {852, 0, u"\u00E0", "a", false},                                            // à -> a
      {1252, 0, u"a\xD800z", "a?z", true},                                        // lone surrogate
      {932, 0, u"\u010C", "?", true},                                             // double-byte page
  };
  for (const auto& c : cases) {
    bool used = !c.usedDefault;
    EXPECT_EQ(ToBytes(c.cp, c.text, c.flags, &used), c.bytes) << "cp " << c.cp;
    EXPECT_EQ(used, c.usedDefault) << "cp " << c.cp;
  }
  // A caller's default character replaces "?".
  std::u16string s = u"\u4E2D";
  char out[4] = {};
  bool used = false;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, s.data(), 1, out, 4, "#", &used), 1);
  EXPECT_EQ(out[0], '#');
  EXPECT_TRUE(used);
}

TEST(NlsCodePages, OnlyLackOfRoomFailsAndNothingIsWritten) {
  std::u16string s = u"abcdef";
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, s.data(), 6, buf, 5, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buf, 8), "xxxxxxxx");
  EXPECT_EQ(WideCharToMultiByte(1252, 0, s.data(), 6, buf, 6, nullptr, nullptr), 6);

  char16_t wbuf[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "\xE2\x82\xAC\xE2\x82\xAC", 6, wbuf, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(wbuf[0], u'x');
  // A double-byte character never fits half way.
  std::u16string kanji = u"\u65E5";
  EXPECT_EQ(WideCharToMultiByte(932, 0, kanji.data(), 1, buf, 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(NlsCodePages, LengthsAndArguments) {
  // -1 converts up to and including the terminator.
  char16_t w[8];
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, w, 8), 4);
  EXPECT_EQ(w[3], 0);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"ab", -1, nullptr, 0, nullptr, nullptr), 3);
  // An empty input is refused, as is an unknown code page or a foreign flag.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 0, w, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "abc", 3, w, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0x4000, "abc", 3, w, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(WideCharToMultiByte(65001, WC_NO_BEST_FIT_CHARS, u"a", 1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(NlsCodePages, InvalidUtf8) {
  // Each maximal ill-formed part becomes U+FFFD; with MB_ERR_INVALID_CHARS the call fails.
  EXPECT_EQ(ToWideText(65001, "a\xFF" "b\xE2\x82" "c"), u"a\uFFFDb\uFFFDc");
  char16_t w[8];
  EXPECT_EQ(MultiByteToWideChar(65001, MB_ERR_INVALID_CHARS, "a\xFF", 2, w, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // A lone surrogate becomes U+FFFD, or fails with WC_ERR_INVALID_CHARS.
  std::u16string lone = u"a\xDC00";
  EXPECT_EQ(ToBytes(65001, lone), "a\xEF\xBF\xBD");
  EXPECT_EQ(WideCharToMultiByte(65001, WC_ERR_INVALID_CHARS, lone.data(), 2, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // A surrogate pair is one character, not two.
  EXPECT_EQ(ToBytes(65001, u"\U00010400"), "\xF0\x90\x90\x80");
}

TEST(NlsCodePages, CodePageInformation) {
  struct Case {
    uint32_t cp;
    uint32_t maxChar;
    uint8_t firstLead;
  } cases[] = {{1252, 1, 0}, {1250, 1, 0}, {852, 1, 0}, {437, 1, 0}, {932, 2, 0x81}, {936, 2, 0x81}, {65001, 4, 0}};
  for (const auto& c : cases) {
    CPINFO info;
    ASSERT_TRUE(GetCPInfo(c.cp, info)) << c.cp;
    EXPECT_EQ(info.MaxCharSize, c.maxChar) << c.cp;
    EXPECT_EQ(info.LeadByte[0], c.firstLead) << c.cp;
    EXPECT_EQ(info.DefaultChar[0], '?');
  }
  CPINFOEXA ex;
  ASSERT_TRUE(GetCPInfoExA(CP_ACP, 0, ex));
  EXPECT_EQ(ex.CodePage, 1252u);
  EXPECT_STREQ(ex.CodePageName, "1252  (ANSI - Latin I)");
  ASSERT_TRUE(GetCPInfoExA(CP_OEMCP, 0, ex));
  EXPECT_EQ(ex.CodePage, 437u);
  CPINFO info;
  EXPECT_FALSE(GetCPInfo(4711, info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  std::set<std::string> pages;
  EnumSystemCodePagesA([&](const char* cp) { pages.insert(cp); return true; }, CP_SUPPORTED);
  for (const char* cp : {"437", "852", "932", "1250", "1252", "65001"}) EXPECT_TRUE(pages.count(cp)) << cp;
}

TEST(NlsCodePages, AnsiCodePageSetting) {
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(ToBytes(CP_ACP, u"\u0165"), "t");  // 1252 lacks ť: best fit
  ASSERT_TRUE(SetAnsiCodePage(1250));
  EXPECT_EQ(ToBytes(CP_ACP, u"\u0165"), "\x9D");
  EXPECT_FALSE(SetAnsiCodePage(4711));
  EXPECT_EQ(GetACP(), 1250u);
  ASSERT_TRUE(SetAnsiCodePage(1252));
}

char16_t MultiByteToWideCharOne(uint32_t codePage, char byte) {
  char16_t unit = 0;
  EXPECT_EQ(MultiByteToWideChar(codePage, 0, &byte, 1, &unit, 1), 1);
  return unit;
}

TEST(NlsCodePages, ThreadCodePageFollowsTheThreadLocale) {
  EXPECT_EQ(ToBytes(CP_THREAD_ACP, u"\u00E4"), "\xE4");
  std::string inThread, back;
  char16_t widened[2] = {0, 0};
  std::thread t([&] {
    // Used once under the default locale, then under another and back:
    // each change of the thread's locale is followed both ways.
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\x9D", 1, &widened[0], 1), 1);
    ASSERT_TRUE(SetThreadLocale(kCsCZ));
    EXPECT_EQ(GetThreadLocale(), kCsCZ);
    inThread = ToBytes(CP_THREAD_ACP, u"\u0165");  // ť is 0x9D in 1250
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\x9D", 1, &widened[1], 1), 1);
    ASSERT_TRUE(SetThreadLocale(kEnUS));
    back = ToBytes(CP_THREAD_ACP, u"\u0165");
  });
  t.join();
  EXPECT_EQ(inThread, "\x9D");
  EXPECT_EQ(back, "t");  // 1252 again: best fit
  EXPECT_EQ(widened[0], MultiByteToWideCharOne(1252, '\x9D'));
  EXPECT_EQ(widened[1], u'\u0165');
  EXPECT_EQ(GetThreadLocale(), kEnUS);
  EXPECT_FALSE(SetThreadLocale(kUnknown));
}

// ---- Collation --------------------------------------------------------------------

struct CompareCase {
  LCID lcid;
  uint32_t flags;
  std::u16string a, b;
  int expected;
};

constexpr int LT = CSTR_LESS_THAN, EQ = CSTR_EQUAL, GT = CSTR_GREATER_THAN;

const CompareCase kCompareCases[] = {
    // Western.
    {kEnUS, 0, u"a", u"b", LT},
    {kEnUS, 0, u"a", u"A", LT},  // lower case first
    {kEnUS, 0, u"abc", u"ABD", LT},
    {kEnUS, NORM_IGNORECASE, u"abc", u"ABC", EQ},
    {kEnUS, NORM_IGNORECASE, u"abc", u"ABD", LT},
    {kEnUS, 0, u"caf\u00E9", u"cafe", GT},
    {kEnUS, NORM_IGNORENONSPACE, u"caf\u00E9", u"cafe", EQ},
    {kEnUS, NORM_IGNORENONSPACE, u"Cafe", u"cafe", GT},  // case still counts
    {kEnUS, NORM_IGNORENONSPACE | NORM_IGNORECASE, u"CAF\u00C9", u"cafe", EQ},
    {kEnUS, 0, u"\u010Daj", u"cukr", LT},  // č is c with a mark in English
    {kEnUS, 0, u"chata", u"hotel", LT},
    {kDeDE, 0, u"\u00C4pfel", u"Apfel", GT},
    {kDeDE, 0, u"\u00C4pfel", u"Bohne", LT},
    {kDeDE, NORM_IGNORENONSPACE, u"\u00C4pfel", u"Apfel", EQ},
    {kDeDE, NORM_IGNORECASE, u"STRASSE", u"stra\u00DFe", LT},  // ß is ss with a mark of its own
    {kDeDE, NORM_IGNORECASE | NORM_IGNORENONSPACE, u"STRASSE", u"stra\u00DFe", EQ},
    {kDePhoneBook, NORM_IGNORENONSPACE, u"M\u00FCller", u"Mueller", EQ},
    {kDeDE, NORM_IGNORENONSPACE, u"M\u00FCller", u"Mueller", GT},  // ü is u: "Mul" after "Mue"
    {kEnGB, NORM_IGNORECASE, u"colour", u"COLOUR", EQ},
    // Central European: ch after h, č after c, ř after r.
    {kCsCZ, 0, u"chata", u"hotel", GT},
    {kCsCZ, 0, u"chata", u"ivan", LT},
    {kCsCZ, 0, u"\u010Daj", u"cukr", GT},
    {kCsCZ, 0, u"\u0159eka", u"rum", GT},
    {kCsCZ, 0, u"\u017E", u"\u017D", LT},
    {kCsCZ, NORM_IGNORECASE, u"\u017DLU\u0164OU\u010CK\u00DD", u"\u017Elu\u0165ou\u010Dk\u00FD", EQ},
    {kCsCZ, NORM_IGNORECASE, u"\u010Daj", u"CAJ", GT},  // č is a letter of its own
    // Word sort (default) against string sort.
    {kEnUS, 0, u"a-c", u"ab", GT},
    {kEnUS, SORT_STRINGSORT, u"a-c", u"ab", LT},
    {kEnUS, 0, u"co-op", u"coop", LT},
    {kEnUS, 0, u"it's", u"its", LT},
    // Symbols, width and kana.
    {kEnUS, NORM_IGNORESYMBOLS, u"a b.c", u"abc", EQ},
    {kEnUS, NORM_IGNORESYMBOLS, u"$a+b", u"ab", EQ},
    {kEnUS, 0, u"a b.c", u"abc", LT},
    {kEnUS, NORM_IGNOREWIDTH, u"\uFF21\uFF22\uFF23", u"ABC", EQ},
    {kEnUS, 0, u"\uFF21\uFF22\uFF23", u"ABC", GT},
    {0x0411, NORM_IGNOREKANATYPE, u"\u30AB\u30CA", u"\u304B\u306A", EQ},
    // Default locales stand for en-US.
    {LOCALE_USER_DEFAULT, 0, u"chata", u"hotel", LT},
    {LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, u"abc", u"ABC", EQ},
    {0, NORM_IGNORECASE, u"abc", u"ABC", EQ},
    // Unknown locale: binary order of code units.
    {kUnknown, 0, u"a", u"B", GT},
    {kUnknown, NORM_IGNORECASE, u"a", u"B", LT},
    {kUnknown, NORM_IGNORECASE, u"\u00E9", u"\u00C9", EQ},
    {kUnknown, 0, u"ab", u"abc", LT},
    {kUnknown, 0, u"\u0100", u"\u00FF", GT},
    // Empty texts.
    {kEnUS, 0, u"", u"", EQ},
    {kEnUS, 0, u"", u"a", LT},
};

TEST(NlsCollation, CompareStringW) {
  for (const auto& c : kCompareCases) {
    EXPECT_EQ(CompareStringW(c.lcid, c.flags, c.a, c.b), c.expected)
        << std::hex << "lcid " << c.lcid << " flags " << c.flags << " case #" << std::dec << (&c - kCompareCases);
    // Swapping the texts swaps the answer.
    EXPECT_EQ(CompareStringW(c.lcid, c.flags, c.b, c.a), 4 - c.expected) << " case #" << (&c - kCompareCases);
  }
}

TEST(NlsCollation, CompareStringWArguments) {
  EXPECT_EQ(CompareStringW(kEnUS, 0, u"abc", -1, u"abd", 2), GT);  // "abc" against "ab"
  EXPECT_EQ(CompareStringW(kEnUS, 0, u"abc", 2, u"abd", 2), EQ);
  EXPECT_EQ(CompareStringW(kEnUS, 0x40000000, u"a", -1, u"a", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(CompareStringW(kEnUS, 0, nullptr, -1, u"a", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(NlsCollation, CompareStringAUsesTheLocaleCodePage) {
  // cs-CZ reads 1250: 0x8E Ž, 0x9E ž; en-US reads 1252: 0xE4 ä.
  EXPECT_EQ(CompareStringA(kCsCZ, NORM_IGNORECASE, "\x8Elu\x9Do", "\x9Elu\x9Do"), EQ);
  EXPECT_EQ(CompareStringA(kCsCZ, 0, "\xE8" "aj", "cukr"), GT);  // čaj after cukr
  EXPECT_EQ(CompareStringA(kEnUS, NORM_IGNORENONSPACE, "\xE4", "a"), EQ);
  EXPECT_EQ(CompareStringA(kEnUS, NORM_IGNORECASE, "abc", -1, "ABCD", 3), EQ);
  // Unknown locale: bytes unsigned, ASCII letters folded with ignore-case.
  EXPECT_EQ(CompareStringA(kUnknown, 0, "\xE4", "z"), GT);
  EXPECT_EQ(CompareStringA(kUnknown, NORM_IGNORECASE, "abc", "ABC"), EQ);
  // The system default locale as the engine's locale comparison uses it.
  EXPECT_EQ(CompareStringA(LOCALE_SYSTEM_DEFAULT, 0, "abc", "abd"), LT);
}

// Texts in heap blocks of exactly their length, as a filter's constant or a
// record's field hands them over: no comparison reads a byte beyond them
// (AddressSanitizer builds report any such read), whether the texts compare
// by their bytes' weights or are widened in chunks (a combining mark of 1258
// or a locale that reorders scripts sends them there), equal or apart in
// their last byte only.
TEST(NlsCollation, CompareStringAOverExactHeapBlocks) {
  struct Under {
    LCID lcid;
    char filler;  // a byte of the locale's code page
  } unders[] = {{kEnUS, 'a'}, {0x042A, '\xCC'} /* vi: combining grave */, {0x0419, '\xE0'} /* ru */};
  for (const Under& u : unders)
    for (size_t n = 1; n <= 40; ++n) {
      std::unique_ptr<char[]> a(new char[n]), b(new char[n]);
      for (size_t i = 0; i < n; ++i) a[i] = b[i] = i % 3 == 1 ? u.filler : static_cast<char>('a' + i % 26);
      for (uint32_t flags : {0u, SORT_STRINGSORT}) {
        std::string_view va(a.get(), n), vb(b.get(), n);
        EXPECT_EQ(CompareStringA(u.lcid, flags, va, vb), EQ) << n;
        b[n - 1] = '-';
        EXPECT_EQ(CompareStringA(u.lcid, flags, va, vb),
                  CompareStringA(u.lcid, flags, std::string(va), std::string(vb)))
            << n;
        EXPECT_NE(CompareStringA(u.lcid, flags, va, vb), EQ) << n;
        b[n - 1] = a[n - 1];
      }
    }
}

// 8-bit texts are widened on the stack in chunks of sixteen bytes, with the
// word-sort ignorables noted on the way: every length and position of an
// ignorable, texts ending at the end of a page (the last chunk cannot be
// loaded whole there), texts longer than the stack buffers, and the
// double-byte and UTF-8 code pages, all answer as the comparison of the
// same texts in UTF-16.
TEST(NlsCollation, CompareStringAAgreesWithTheWideComparison) {
  struct Locale {
    LCID lcid;
    uint32_t cp;
  } locales[] = {{kEnUS, 1252}, {kCsCZ, 1250}, {0x0411, 932}};
  const uint32_t flagSets[] = {0, NORM_IGNORECASE, SORT_STRINGSORT, NORM_IGNORENONSPACE | NORM_IGNORECASE};
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string base = "co-op Caf\xE9 \x8A\x9A" "ab'cd";  // bytes above 0x7F differ between the code pages
  for (size_t len = 0; len <= 40; ++len) {
    std::string a, b;
    for (size_t i = 0; i < len; ++i) a.push_back(base[i % base.size()]);
    b = a;
    if (len) b[len - 1] = b[len - 1] == 'z' ? 'y' : 'z';
    pairs.emplace_back(a, b);
    pairs.emplace_back(a, a + "-");  // only an ignorable apart
    if (len > 3) {
      std::string c = a;
      c[len / 2] = '-';
      pairs.emplace_back(a, c);  // an ignorable in one text, at any place
    }
  }
  pairs.emplace_back(std::string(600, 'a') + "b", std::string(600, 'a') + "-c");  // beyond the stack buffers
  pairs.emplace_back(std::string(600, 'x'), std::string(599, 'x') + "\xE9");
  for (const Locale& l : locales)
    for (uint32_t flags : flagSets)
      for (const auto& [a, b] : pairs) {
        if (l.cp == 932) {
          // Only ASCII for the double-byte code page (other bytes may be lead bytes).
          bool ascii = true;
          for (char ch : a + b) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
          if (!ascii) continue;
        }
        std::u16string wa = a.empty() ? u"" : ToWideText(l.cp, a), wb = b.empty() ? u"" : ToWideText(l.cp, b);
        EXPECT_EQ(CompareStringA(l.lcid, flags, a, b), CompareStringW(l.lcid, flags, wa, wb))
            << std::hex << "lcid " << l.lcid << " flags " << flags << " '" << a << "' '" << b << "'";
      }
}

TEST(NlsCollation, CompareStringAReadsNothingBeyondTextsAtAPageEnd) {
  // Two pages, the second one inaccessible: texts that end where the first
  // one ends.
  const size_t page = 4096;
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  char* mem = static_cast<char*>(m);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  for (size_t len : {size_t(1), size_t(7), size_t(15), size_t(16), size_t(17), size_t(31)}) {
    char* a = mem + page - len;
    std::memset(mem, 'q', page);
    std::memcpy(a, "abcdefghij-klmnopqrstuvwxyz0123456789", len);
    std::string b(a, len);
    b.back() = '~';
    std::u16string wa = ToWideText(1252, std::string(a, len)), wb = ToWideText(1252, b);
    EXPECT_EQ(CompareStringA(kEnUS, 0, std::string_view(a, len), b), CompareStringW(kEnUS, 0, wa, wb)) << len;
  }
  munmap(mem, 2 * page);
}

// 8-bit texts of single-byte code pages are compared straight from per-byte
// collation weights, falling back to the collator for bytes it treats in
// context (contractions, combining marks) and for settings the weights do
// not follow: under every single-byte code page (through a locale of its
// own, or a Unicode-only locale with the code page as the ANSI setting) and
// the flag sets that reach the weights, every pair of one-byte texts, every
// pair of bytes in both orders as two-byte texts, and random texts (shared
// prefixes, word-sort ignorables, repeated letters) answer exactly as the
// same texts in UTF-16.
TEST(NlsCollation, ByteWeightsAgreeWithTheWideComparisonUnderEveryCodePage) {
  struct Case {
    LCID lcid;
    uint32_t acp;  // the ANSI code page setting to use, 0 = the locale's own
  };
  std::vector<Case> cases = {
      {kEnUS, 0},   {0x0403, 0} /* ca: l with middle dot */, {kCsCZ, 0} /* ch */, {0x040E, 0} /* hu */,
      {0x040A, 0} /* traditional Spanish */, {kDePhoneBook, 0}, {0x0406, 0} /* da: upper case first */,
      {0x041D, 0} /* sv */, {0x0C0C, 0} /* fr-CA: backward accents, if known */, {0x0401, 0}, {0x0402, 0},
      {0x0408, 0},  {0x040D, 0}, {0x041E, 0}, {kTrTR, 0}, {0x0425, 0}, {0x0427, 0}, {0x042A, 0}};
  // Every other single-byte code page under a Unicode-only locale.
  const LCID unicodeOnly = 0x0439;
  ASSERT_EQ(GetLocaleInfoA(unicodeOnly, LOCALE_IDEFAULTANSICODEPAGE, nullptr, 0), 2);  // "0"
  std::vector<uint32_t> singleByte;
  EnumSystemCodePagesA(
      [&](const char* text) {
        uint32_t cp = static_cast<uint32_t>(std::stoul(text));
        CPINFO info;
        if (GetCPInfo(cp, info) && info.MaxCharSize == 1) singleByte.push_back(cp);
        return true;
      },
      CP_SUPPORTED);
  ASSERT_GE(singleByte.size(), 30u);
  for (uint32_t cp : singleByte) cases.push_back({unicodeOnly, cp});

  const uint32_t flagSets[] = {0, NORM_IGNORECASE, NORM_IGNORENONSPACE | NORM_IGNORECASE, SORT_STRINGSORT,
                               SORT_STRINGSORT | NORM_IGNORECASE, NORM_IGNORENONSPACE};
  const uint32_t savedAcp = GetACP();
  std::mt19937 rng(2024);
  for (const Case& c : cases) {
    if (!IsValidLocale(c.lcid, LCID_SUPPORTED)) continue;
    if (c.acp) {
      ASSERT_TRUE(SetAnsiCodePage(c.acp));
    }
    uint32_t cp = c.acp;
    if (!cp) {
      char text[16];
      ASSERT_GT(GetLocaleInfoA(c.lcid, LOCALE_IDEFAULTANSICODEPAGE, text, sizeof text), 0);
      cp = static_cast<uint32_t>(std::stoul(text));
    }
    char16_t toWide[256];
    for (int x = 0; x < 256; ++x) {
      char ch = static_cast<char>(x);
      ASSERT_EQ(MultiByteToWideChar(cp, 0, &ch, 1, &toWide[x], 1), 1) << cp;
    }
    auto widen = [&](const std::string& s) {
      std::u16string w;
      for (char ch : s) w.push_back(toWide[static_cast<uint8_t>(ch)]);
      return w;
    };
    // Random texts from an alphabet leaning to letters, spaces and the
    // word-sort ignorables, some pairs sharing a prefix.
    std::vector<std::pair<std::string, std::string>> random;
    auto text = [&] {
      std::string t;
      size_t len = rng() % 10;
      for (size_t i = 0; i < len; ++i) {
        unsigned r = rng() % 8;
        t.push_back(r < 3 ? static_cast<char>(rng() % 256)
                    : r < 5 ? static_cast<char>("aAeEcChHlLsS"[rng() % 12])
                    : r < 6 ? static_cast<char>("-' ."[rng() % 4])
                            : static_cast<char>(0xC0 + rng() % 64));
      }
      return t;
    };
    for (int k = 0; k < 1500; ++k) {
      std::string a = text(), b = rng() % 3 ? text() : a.substr(0, a.size() / 2) + text();
      random.emplace_back(a, b);
    }
    for (uint32_t flags : flagSets) {
      int mismatches = 0;
      auto check = [&](const std::string& a, const std::string& b) {
        int byBytes = CompareStringA(c.lcid, flags, a, b),
            wide = nls::CompareWideByCollator(c.lcid, flags, widen(a), widen(b));
        if (byBytes != wide && ++mismatches <= 5) {
          std::string ha, hb;
          char hex[4];
          for (char ch : a) std::snprintf(hex, sizeof hex, "%02X ", static_cast<uint8_t>(ch)), ha += hex;
          for (char ch : b) std::snprintf(hex, sizeof hex, "%02X ", static_cast<uint8_t>(ch)), hb += hex;
          ADD_FAILURE() << std::hex << "lcid " << c.lcid << " cp " << std::dec << cp << " flags " << std::hex << flags
                        << ": [" << ha << "] against [" << hb << "]: " << byBytes << " as bytes, " << wide
                        << " in UTF-16";
        }
      };
      for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y) {
          char bx = static_cast<char>(x), by = static_cast<char>(y);
          check(std::string(1, bx), std::string(1, by));
          check(std::string{bx, by}, std::string{by, bx});
        }
      for (const auto& [a, b] : random) check(a, b);
      EXPECT_EQ(mismatches, 0) << std::hex << "lcid " << c.lcid << " flags " << flags << std::dec << " cp " << cp;
    }
  }
  ASSERT_TRUE(SetAnsiCodePage(savedAcp));
}

// UTF-16 texts of the common alphabetic ranges are compared straight from
// per-unit collation weights, falling back to the collator for units it
// treats in context (contractions, combining marks after any unit, units
// beyond the table, surrogates) and for settings the weights do not follow.
// Under locales with contractions, reordered scripts, backward accents and
// upper case first, and under every flag set, random texts (letters of many
// scripts, combining marks, surrogate pairs and lone surrogates, embedded
// zeros, word-sort ignorables, shared prefixes), hand-picked edge pairs and
// pairs of one-unit texts answer exactly as the collator alone, through
// both entry points, with lengths given and -1.
// The whole literal, zeros and lone surrogates included.
template <size_t N>
std::u16string W(const char16_t (&s)[N]) {
  return std::u16string(s, N - 1);
}

TEST(NlsCollation, WideWeightsAgreeWithTheCollator) {
  const LCID lcids[] = {kEnUS,  kCsCZ,  kDePhoneBook, kTrTR,  0x0403 /* ca */, 0x040A /* es traditional */,
                        0x040E /* hu */, 0x0406 /* da */, 0x041D /* sv */, 0x0427 /* lt */, 0x0419 /* ru */,
                        0x0408 /* el */, 0x040D /* he */, 0x0401 /* ar */, 0x042A /* vi */, 0x0C0C /* fr-CA */,
                        0x0411 /* ja */, kUnknown};
  const uint32_t flagSets[] = {0, NORM_IGNORECASE, NORM_IGNORENONSPACE | NORM_IGNORECASE, SORT_STRINGSORT,
                               SORT_STRINGSORT | NORM_IGNORECASE, NORM_IGNORENONSPACE, NORM_IGNORESYMBOLS,
                               NORM_IGNOREWIDTH | NORM_IGNORECASE};
  // The weights are in use where they should be: plain letters compare from
  // them, a combining mark after the deciding letter sends the texts to the
  // collator, and so do settings the weights do not follow.
  const nls::LocaleDef* en = nls::FindLocale(kEnUS);
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(nls::CompareWideByWeights(en, 0, u"abc", u"abd"), LT);
  EXPECT_EQ(nls::CompareWideByWeights(en, NORM_IGNORECASE, u"\u0416ABC", u"\u0436abc"), EQ);
  EXPECT_EQ(nls::CompareWideByWeights(en, 0, u"ae\u0301", u"af"), 0);
  EXPECT_EQ(nls::CompareWideByWeights(en, 0, W(u"abc\xD83D\xDE00"), u"ad"), LT);  // decided before the pair
  EXPECT_EQ(nls::CompareWideByWeights(en, NORM_IGNORESYMBOLS, u"abc", u"abd"), 0);
  // Accents ignored with case kept: the case level follows the primaries,
  // lower before upper, and an accent alone changes nothing.
  EXPECT_EQ(nls::CompareWideByWeights(en, NORM_IGNORENONSPACE, u"r\u00e9sume", u"Resume"), LT);
  EXPECT_EQ(nls::CompareWideByWeights(en, NORM_IGNORENONSPACE, u"R\u00e9sum\u00e9", u"Resume"), EQ);
  EXPECT_EQ(nls::CompareWideByWeights(en, NORM_IGNORENONSPACE, u"reSume", u"resumf"), LT);
  EXPECT_EQ(nls::CompareWideByWeights(en, NORM_IGNORENONSPACE, u"stra\u00dfE", u"STRASSe"), LT);
  EXPECT_EQ(nls::CompareWideByWeights(nls::FindLocale(kCsCZ), 0, u"ch", u"cz"), 0);

  const char16_t letters[] = u"aAeEcChHlLsSdDzZiIoOuUnNyY";
  const char16_t others[] = {u' ',    u'-',    u'\'',   u'.',    u'0',    u'7',    0,       0x00C9, 0x00E9,
                             0x00DF,  0x00C6,  0x00F8,  0x00B7,  0x00AD,  0x010C,  0x010D,  0x0131, 0x0130,
                             0x0141,  0x0142,  0x0159,  0x017E,  0x01C4,  0x01C6,  0x0300,  0x0301, 0x0308,
                             0x0323,  0x0327,  0x034F,  0x0306,  0x0391,  0x03B1,  0x03C9,  0x0386, 0x0410,
                             0x0418,  0x0419,  0x0439,  0x0416,  0x0436,  0x0451,  0x05D0,  0x05E9, 0x05B0,
                             0x0627,  0x0644,  0x064B,  0x07FF,  0x0800,  0x0E01,  0x1EA0,  0x2010, 0x3042,
                             0x30AB,  0xFF21,  0xFF0D,  0xD800,  0xDC00};
  std::mt19937 rng(1613);
  auto text = [&] {
    std::u16string t;
    size_t len = rng() % 12;
    for (size_t i = 0; i < len; ++i) {
      unsigned r = rng() % 10;
      if (r < 5) {
        t.push_back(letters[rng() % (std::size(letters) - 1)]);
      } else if (r < 9) {
        t.push_back(others[rng() % std::size(others)]);
      } else if (r == 9 && rng() % 2) {
        t += W(u"\xD83D\xDE00");  // a surrogate pair
      } else {
        t.push_back(static_cast<char16_t>(rng() % 0x0900));  // anywhere in and just beyond the table
      }
    }
    return t;
  };
  std::vector<std::pair<std::u16string, std::u16string>> pairs = {
      {u"ae\u0301", u"af"},         {u"ae\u0323\u0301", u"a\u00E9"}, {u"\u00E9\u0323", u"e\u0323\u0301"},
      {u"ach", u"ac"},              {u"ac", u"ah"},                  {u"chata", u"hotel"},
      {u"c-h", u"ch"},              {u"l\u00B7l", u"ll"},            {W(u"a\0b"), u"ab"},
      {W(u"\0"), u""},                 {u"\u0418\u0306", u"\u0419"},    {u"i", u"\u0130"},
      {u"co-op", u"coop"},          {u"it's", u"its"},               {u"a-", u"a\u0301"},
      {u"e-\u0301", u"e"},          {u"\u07FF", u"\u0800"},          {W(u"a\xD800"), u"a"},
      {W(u"\xDC00" u"b"), u"b"},           {u"dzs", u"dz"},                 {u"ABC", u"\uFF21\uFF22\uFF23"},
      // A contraction across a mark: и with a breve after a dot below is й
      // with a dot below, not и followed by marks.
      {u"\u0438\u0323\u0306", u"\u0439"}, {u"\u0438\u0323\u0306", u"\u043A"},
  };
  const size_t fixedPairs = pairs.size();  // checked both ways
  for (int k = 0; k < 2000; ++k) {
    std::u16string a = text(), b = rng() % 3 ? text() : a.substr(0, a.size() / 2) + text();
    pairs.emplace_back(a, b);
  }
  // One text starting the other: decided where the longer one's next unit
  // takes a primary of its own.
  for (int k = 0; k < 600; ++k) {
    std::u16string a = text(), b = a + text().substr(0, 1 + rng() % 3);
    if (rng() % 2) std::swap(a, b);
    pairs.emplace_back(a, b);
  }
  std::vector<char16_t> units;  // one-unit texts: every unit of the table's range and a little beyond
  for (unsigned u = 0; u < 0x0900; ++u) units.push_back(static_cast<char16_t>(u));
  for (LCID lcid : lcids)
    for (uint32_t flags : flagSets) {
      int mismatches = 0, decided = 0, prefixDecided = 0;
      // The locale and flags resolved once answer as each call's look-up.
      TCompareLocale resolved;
      const bool isResolved = ResolveCompareLocale(lcid, flags, resolved);
      EXPECT_EQ(isResolved, lcid != kUnknown) << std::hex << lcid;
      auto check = [&](const std::u16string& a, const std::u16string& b) {
        int expected = nls::CompareWideByCollator(lcid, flags, a, b);
        int got = CompareStringW(lcid, flags, a, b);
        if (isResolved && CompareStringW(resolved, a, b) != expected) got = -1;
        int byPointer = CompareStringW(lcid, flags, a.data(), static_cast<int>(a.size()), b.data(),
                                       static_cast<int>(b.size()));
        // Length -1 ends the text at its first zero.
        std::u16string ca(a.c_str()), cb(b.c_str());
        int terminated = CompareStringW(lcid, flags, a.c_str(), -1, b.c_str(), -1);
        int terminatedExpected = nls::CompareWideByCollator(lcid, flags, ca, cb);
        // The texts where a key holds them (DecideWideUnits): at an odd
        // address, each ended by a zero unit before other units, or by the
        // room itself; an answer, where there is one, is the collator's.
        if (isResolved) {
          const size_t room = std::max(ca.size(), cb.size()) + (rng() % 2 ? 0 : 1 + rng() % 3);
          auto lay = [&](const std::u16string& t, std::vector<uint8_t>& bytes) {
            bytes.assign(1 + 2 * room, 0xA5);  // units after the zero: 0xA5A5
            std::memcpy(bytes.data() + 1, t.data(), 2 * t.size());
            if (t.size() < room) std::memset(bytes.data() + 1 + 2 * t.size(), 0, 2);
          };
          std::vector<uint8_t> la, lb;
          lay(ca, la);
          lay(cb, lb);
          const int d = DecideWideUnits(resolved, la.data() + 1, lb.data() + 1, static_cast<int32_t>(room));
          if (d != 0) ++decided;
          if (d != 0 && ca != cb && (ca.empty() || cb.empty() || ca.compare(0, cb.size(), cb) == 0 ||
                                     cb.compare(0, ca.size(), ca) == 0))
            ++prefixDecided;
          if ((d != 0 && d != terminatedExpected) || (ca == cb && resolved.Weights != nullptr && d != EQ)) got = -2;
          // The second text prepared once (a search key's) answers as the pair.
          TWideProbe probe;
          const bool prepared = PrepareWideProbe(resolved, lb.data() + 1, static_cast<int32_t>(room), probe);
          const bool preparable = resolved.Weights != nullptr && room > 0 && room <= static_cast<size_t>(TWideProbe::kUnits);
          if (prepared != preparable ||
              (prepared && DecideWideProbe(probe, la.data() + 1) != d))
            got = -3;
        }
        if ((got != expected || byPointer != expected || terminated != terminatedExpected) && ++mismatches <= 5) {
          std::string ha, hb;
          char hex[8];
          for (char16_t ch : a) std::snprintf(hex, sizeof hex, "%04X ", static_cast<unsigned>(ch)), ha += hex;
          for (char16_t ch : b) std::snprintf(hex, sizeof hex, "%04X ", static_cast<unsigned>(ch)), hb += hex;
          ADD_FAILURE() << std::hex << "lcid " << lcid << " flags " << flags << ": [" << ha << "] against [" << hb
                        << "]: collator " << expected << ", weights " << got << " / " << byPointer << ", -1 "
                        << terminated << " (collator " << terminatedExpected << ")";
        }
      };
      for (const auto& [a, b] : pairs) check(a, b);
      for (size_t k = 0; k < fixedPairs; ++k) check(pairs[k].second, pairs[k].first);
      if (flags == 0 || flags == NORM_IGNORECASE || flags == NORM_IGNORENONSPACE)
        for (size_t i = 0; i < units.size(); ++i)
          for (size_t j = i % 7; j < units.size(); j += 97) {
            check(std::u16string(1, units[i]), std::u16string(1, units[j]));
            check(std::u16string{units[i], units[j]}, std::u16string{units[j], units[i]});
          }
      EXPECT_EQ(mismatches, 0) << std::hex << "lcid " << lcid << " flags " << flags;
      // Plain texts are told apart where they lie, without copies.
      if ((lcid == kEnUS || lcid == 0x0419 /* ru */) &&
          (flags == 0 || flags == NORM_IGNORECASE || flags == SORT_STRINGSORT)) {
        EXPECT_GT(decided, 200) << std::hex << "lcid " << lcid << " flags " << flags;
        EXPECT_GT(prefixDecided, 50) << std::hex << "lcid " << lcid << " flags " << flags;
      }
    }
}

// A letter that starts a contraction only with some units after it (l
// before a middle dot) weighs alone before any other unit: two keys are
// told apart where they lie at such a letter, or after it, without the
// collator; before a unit that completes the contraction, or a word-sort
// ignorable that hides the unit the collator sees next, they are not. The
// prepared probe answers as the pair.
TEST(NlsCollation, ALetterStartingAContractionDecidesBeforeOtherUnits) {
  TCompareLocale en;
  ASSERT_TRUE(ResolveCompareLocale(kEnUS, NORM_IGNORENONSPACE, en));
  ASSERT_NE(en.Weights, nullptr);
  struct Case {
    const char16_t* A;
    const char16_t* B;
    int Decided;  // 0: left to the whole compare
  };
  const Case cases[] = {
      {u"kalr", u"kakx", GT},       // the letter where the texts differ
      {u"kakx", u"kalr", LT},
      {u"kalx", u"kaly", LT},       // the letter before the difference
      {u"kal", u"kalb", LT},        // one text ends after it
      {u"kalb", u"kal", GT},
      {u"l", u"m", LT},
      {u"l\u00B7a", u"lza", 0},    // the unit after it completes the contraction
      {u"lza", u"l\u00B7a", 0},
      {u"l\u00B7", u"l", 0},
      {u"al-x", u"aly", 0},         // an ignorable after it: the next unit lies beyond
      {u"ka", u"kl\u00B7", 0},
  };
  constexpr int32_t room = 8;
  for (const Case& c : cases) {
    uint8_t a[2 * room] = {}, b[2 * room] = {};
    std::memcpy(a, c.A, 2 * std::char_traits<char16_t>::length(c.A));
    std::memcpy(b, c.B, 2 * std::char_traits<char16_t>::length(c.B));
    const int d = DecideWideUnits(en, a, b, room);
    EXPECT_EQ(d, c.Decided) << "case " << &c - cases;
    if (d != 0) {
      EXPECT_EQ(d, CompareStringW(kEnUS, NORM_IGNORENONSPACE, c.A, -1, c.B, -1)) << "case " << &c - cases;
    }
    TWideProbe probe;
    ASSERT_TRUE(PrepareWideProbe(en, b, room, probe));
    EXPECT_EQ(DecideWideProbe(probe, a), d) << "case " << &c - cases;
  }
}

// A compare locale is resolved only for a locale of its own and flags the
// comparison takes: the default locales follow the settings and are looked
// up by each comparison.
TEST(NlsCollation, CompareLocalesAreResolvedOnlyForLocalesOfTheirOwn) {
  struct Case {
    LCID lcid;
    uint32_t flags;
    bool resolved;
  };
  const Case cases[] = {
      {kEnUS, 0, true},
      {kEnUS, NORM_IGNORENONSPACE | NORM_IGNORECASE | SORT_STRINGSORT, true},
      {kEnUS, LCMAP_SORTKEY, false},
      {LOCALE_NEUTRAL, 0, false},
      {LOCALE_USER_DEFAULT, 0, false},
      {LOCALE_SYSTEM_DEFAULT, 0, false},
      {kUnknown, 0, false},
  };
  for (const Case& c : cases) {
    TCompareLocale r;
    EXPECT_EQ(ResolveCompareLocale(c.lcid, c.flags, r), c.resolved) << std::hex << c.lcid << " " << c.flags;
    EXPECT_EQ(r.Locale != nullptr, c.resolved);
    if (c.resolved) {
      EXPECT_EQ(CompareStringW(r, u"b", u"A"), CompareStringW(c.lcid, c.flags, u"b", u"A"));
    }
  }
}

// Collators are made on first use by whichever thread comes first; threads
// comparing at once under several locales and flag sets all get the same
// answers as one thread alone.
TEST(NlsCollation, ConcurrentComparisonsAgree) {
  const LCID lcids[] = {kEnUS, kDeDE, kCsCZ, kDePhoneBook, kTrTR, kEnGB};
  const uint32_t flagSets[] = {0, NORM_IGNORECASE, NORM_IGNORESYMBOLS, NORM_IGNORENONSPACE};
  const std::string texts[] = {"cukr", "\xE8" "aj", "Chata", "hotel", "co-op", "Coop", "\xFC" "ber", "ubel", "i", "I"};
  std::vector<int> expected;
  for (LCID l : lcids)
    for (uint32_t f : flagSets)
      for (const auto& a : texts)
        for (const auto& b : texts) expected.push_back(CompareStringA(l, f, a, b));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        size_t k = 0;
        for (LCID l : lcids)
          for (uint32_t f : flagSets)
            for (const auto& a : texts)
              for (const auto& b : texts) mismatches[static_cast<size_t>(t)] += CompareStringA(l, f, a, b) != expected[k++];
      }
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(NlsCollation, DefaultLocaleSetting) {
  ASSERT_TRUE(SetDefaultLocale(kCsCZ));
  EXPECT_EQ(GetUserDefaultLCID(), kCsCZ);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"chata", u"hotel"), GT);
  EXPECT_EQ(ConvertDefaultLocale(LOCALE_SYSTEM_DEFAULT), kCsCZ);
  EXPECT_FALSE(SetDefaultLocale(kUnknown));
  EXPECT_EQ(GetUserDefaultLCID(), kCsCZ);
  ASSERT_TRUE(SetDefaultLocale(kEnUS));
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"chata", u"hotel"), LT);
}

// ---- Case mapping and sort keys -------------------------------------------------------

std::u16string Map(LCID lcid, uint32_t flags, const std::u16string& s) {
  int n = LCMapStringW(lcid, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  EXPECT_GT(n, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(LCMapStringW(lcid, flags, s.data(), static_cast<int>(s.size()), out.data(), n), n);
  return out;
}

TEST(NlsMapping, CaseMapping) {
  struct Case {
    LCID lcid;
    uint32_t flags;
    std::u16string in, out;
  } cases[] = {
      {kEnUS, LCMAP_UPPERCASE, u"Hello, world 1", u"HELLO, WORLD 1"},
      {kEnUS, LCMAP_LOWERCASE, u"\u00C4\u00D6\u00DC\u00C9", u"\u00E4\u00F6\u00FC\u00E9"},
      {kDeDE, LCMAP_UPPERCASE, u"stra\u00DFe", u"STRA\u00DFE"},  // one-to-one: ß stays
      {kCsCZ, LCMAP_LOWERCASE, u"\u017DLU\u0164OU\u010CK\u00DD K\u016E\u0147", u"\u017Elu\u0165ou\u010Dk\u00FD k\u016F\u0148"},
      {kCsCZ, LCMAP_UPPERCASE, u"\u0159\u011B\u0161\u010D\u017E\u00FD\u00E1\u00ED\u00E9", u"\u0158\u011A\u0160\u010C\u017D\u00DD\u00C1\u00CD\u00C9"},
      {0x0415, LCMAP_UPPERCASE, u"\u0142\u00F3d\u017A", u"\u0141\u00D3D\u0179"},
      {kTrTR, LCMAP_UPPERCASE, u"istanbul", u"\u0130STANBUL"},
      {kTrTR, LCMAP_LOWERCASE, u"I\u0130", u"\u0131i"},
      {kEnUS, LCMAP_UPPERCASE, u"istanbul", u"ISTANBUL"},
      {kEnUS, LCMAP_UPPERCASE, u"\U00010428x", u"\U00010400X"},  // Deseret, outside the basic plane
      {kUnknown, LCMAP_UPPERCASE, u"abc\u00E9", u"ABC\u00C9"},
      {kEnUS, LCMAP_HIRAGANA, u"\u30AB\u30CAa", u"\u304B\u306Aa"},
      {kEnUS, LCMAP_HALFWIDTH, u"\uFF21\uFF42", u"Ab"},
      {kEnUS, LCMAP_FULLWIDTH, u"Ab", u"\uFF21\uFF42"},
      {kEnUS, LCMAP_BYTEREV, u"\u0102", u"\u0201"},
      {kEnUS, NORM_IGNORENONSPACE, u"\u010Daj caf\u00E9", u"caj cafe"},
      {kEnUS, NORM_IGNORESYMBOLS, u"a-b, c!", u"abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Map(c.lcid, c.flags, c.in), c.out) << std::hex << c.lcid << " " << c.flags;

  // The terminator of a -1 length is mapped and counted.
  char16_t out[8];
  EXPECT_EQ(LCMapStringW(kEnUS, LCMAP_UPPERCASE, u"ab", -1, out, 8), 3);
  EXPECT_EQ(std::u16string(out, 3), std::u16string(u"AB\0", 3));
  EXPECT_EQ(LCMapStringW(kEnUS, LCMAP_UPPERCASE | LCMAP_LOWERCASE, u"ab", 2, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(LCMapStringW(kEnUS, LCMAP_UPPERCASE, u"abc", 3, out, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(NlsMapping, CaseMappingOf8BitText) {
  char out[16];
  int n = LCMapStringA(kCsCZ, LCMAP_UPPERCASE, "\x9Elu\x9Do", 5, out, 16);  // žluťo in 1250
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "\x8ELU\x8DO");
  n = LCMapStringA(kEnUS, LCMAP_LOWERCASE, "\xC4X", 2, out, 16);  // ÄX in 1252
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "\xE4x");
}

std::string SortKeyOf(LCID lcid, uint32_t flags, const std::u16string& s) {
  int n = LCMapStringW(lcid, LCMAP_SORTKEY | flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  EXPECT_GT(n, 0);
  std::string key(static_cast<size_t>(n), '\0');
  EXPECT_EQ(LCMapStringW(lcid, LCMAP_SORTKEY | flags, s.data(), static_cast<int>(s.size()),
                         reinterpret_cast<char16_t*>(key.data()), n),
            n);
  return key;
}

TEST(NlsMapping, SortKeysOrderAsTheComparison) {
  const std::vector<std::u16string> words = {
      u"a", u"A", u"ab", u"a-c", u"abc", u"ABC", u"\u00E4b", u"chata", u"hotel", u"\u010Daj", u"cukr", u"co-op",
      u"coop", u"\u0159eka", u"rum", u"\u017Elu\u0165ou\u010Dk\u00FD", u"\u017DLU\u0164OU\u010CK\u00DD", u"z"};
  for (LCID lcid : {kEnUS, kCsCZ, kDeDE, kUnknown}) {
    for (uint32_t flags : {0u, NORM_IGNORECASE, NORM_IGNORENONSPACE, SORT_STRINGSORT, NORM_IGNORECASE | SORT_STRINGSORT}) {
      std::vector<std::string> keys;
      for (const auto& w : words) {
        std::string k = SortKeyOf(lcid, flags, w);
        ASSERT_FALSE(k.empty());
        EXPECT_EQ(k.back(), '\0');
        EXPECT_EQ(k.find('\0'), k.size() - 1) << "a key holds one zero byte, its last";
        keys.push_back(k);
      }
      for (size_t i = 0; i < words.size(); ++i)
        for (size_t j = 0; j < words.size(); ++j) {
          int m = std::strcmp(keys[i].c_str(), keys[j].c_str());
          int bySortKey = m < 0 ? LT : m > 0 ? GT : EQ;
          EXPECT_EQ(bySortKey, CompareStringW(lcid, flags, words[i], words[j]))
              << std::hex << lcid << " " << flags << std::dec << " words " << i << " " << j;
        }
    }
  }
}

// Keys appended one after another (as the joins build them) are the keys
// LCMapStringW makes, and random texts of mixed case, accents, widths, kana,
// symbols and word-sort ignorables order by their keys exactly as
// CompareStringW orders them, under every flag set the joins pass on.
TEST(NlsMapping, AppendedSortKeysOrderAsTheComparison) {
  const char16_t units[] = {u'a',    u'A',    u'b',    u'B',    u'e',    u'E',    u's',    0x00E9, 0x00C9, 0x00DF,
                            u'-',    u'\'', u' ',    u'.',    u'#',    0xFF41, 0xFF21, 0x30AB, 0x304B, 0xFF76,
                            0x0301, 0x0416, 0x0436, u'0',    u'9',    0x00E4, u'c',    u'h',    u'z',    0x010D};
  std::mt19937 rng(39);
  auto text = [&] {
    std::u16string t;
    for (size_t i = 0, n = rng() % 7; i < n; ++i) t.push_back(units[rng() % std::size(units)]);
    return t;
  };
  std::vector<std::u16string> texts = {u"", u"a", u"A", u"a-", u"-a", u"\u00E9"};
  for (int k = 0; k < 300; ++k) texts.push_back(k % 4 ? text() : texts[rng() % texts.size()] + text());
  const uint32_t flagSets[] = {0,
                               NORM_IGNORECASE,
                               NORM_IGNORENONSPACE,
                               NORM_IGNORENONSPACE | NORM_IGNORECASE,
                               NORM_IGNORESYMBOLS,
                               NORM_IGNOREWIDTH,
                               NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH | NORM_IGNORECASE,
                               SORT_STRINGSORT,
                               SORT_STRINGSORT | NORM_IGNORENONSPACE};
  for (LCID lcid : {kEnUS, kCsCZ, kUnknown})
    for (uint32_t flags : flagSets) {
      std::vector<std::string> keys;
      std::string all;
      for (const auto& t : texts) {
        std::string key;
        ASSERT_TRUE(AppendSortKey(lcid, flags, t, key));
        if (!t.empty()) {
          EXPECT_EQ(key, SortKeyOf(lcid, flags, t));
        }
        all += key;
        keys.push_back(key);
      }
      size_t at = 0;
      for (const auto& k : keys) {
        EXPECT_EQ(all.compare(at, k.size(), k), 0) << "appended in turn";
        at += k.size();
      }
      int mismatches = 0;
      for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = 0; j < texts.size(); j += 1 + i % 5) {
          const int m = keys[i].compare(keys[j]);
          const int byKey = m < 0 ? LT : m > 0 ? GT : EQ;
          if (byKey != CompareStringW(lcid, flags, texts[i], texts[j]) && ++mismatches <= 3)
            ADD_FAILURE() << std::hex << lcid << " " << flags << std::dec << " texts " << i << " " << j;
        }
      EXPECT_EQ(mismatches, 0);
    }
  std::string untouched = "x";
  EXPECT_FALSE(AppendSortKey(kEnUS, LCMAP_UPPERCASE, u"a", untouched));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(untouched, "x");
}

// Forms made from the weights order as the comparison does among the
// texts they are made for, are equal exactly where it answers equal, and
// no form starts another (so two columns' forms in a row order as the
// pairs do); a text holding a unit the weights do not decide alone, and
// flags they do not serve, make none.
TEST(NlsMapping, WeightKeysOrderAsTheComparison) {
  const char16_t units[] = {u'a',   u'A',   u'b',   u'B',   u'e',   u'E',   u's',   u'c',   u'h',   u'z',
                            u'i',   u'I',   u'-',   u'\'', u' ',   u'.',   u'0',   u'9',   0x00E9, 0x00C9,
                            0x00DF, 0x00E4, 0x010D, 0x0131, 0x0130, 0x0416, 0x0436, 0x03B1, 0x0301, 0x30AB};
  std::mt19937 rng(43);
  auto text = [&] {
    std::u16string t;
    for (size_t i = 0, n = rng() % 7; i < n; ++i) t.push_back(units[rng() % std::size(units)]);
    return t;
  };
  std::vector<std::u16string> texts = {u"", u"a", u"A", u"a-", u"-a", u"co-op", u"coop", u"it's", u"its", u"\u00E9",
                                       u"e", u"E", u"ch", u"cz", u"h", u"stra\u00DFe", u"strasse"};
  for (int k = 0; k < 400; ++k) texts.push_back(k % 4 ? text() : texts[rng() % texts.size()] + text());
  const uint32_t flagSets[] = {0,
                               NORM_IGNORECASE,
                               NORM_IGNORENONSPACE,
                               NORM_IGNORENONSPACE | NORM_IGNORECASE,
                               SORT_STRINGSORT,
                               SORT_STRINGSORT | NORM_IGNORENONSPACE,
                               NORM_IGNORESYMBOLS,
                               NORM_IGNOREWIDTH};
  for (LCID lcid : {kEnUS, kCsCZ, kDePhoneBook, kTrTR, LCID{0x0419} /* ru */, LCID{0x041D} /* sv */})
    for (uint32_t flags : flagSets) {
      SCOPED_TRACE(testing::Message() << std::hex << lcid << " " << flags);
      TCompareLocale resolved;
      ASSERT_TRUE(ResolveCompareLocale(lcid, flags, resolved));
      std::vector<std::string> keys(texts.size());
      std::vector<bool> made(texts.size());
      size_t madeCount = 0;
      for (size_t i = 0; i < texts.size(); ++i) {
        made[i] = AppendWeightKey(resolved, texts[i], keys[i]);
        madeCount += made[i];
        // A mark after a letter or a unit beyond the weights' alphabets
        // leaves the text to the sort keys.
        if (texts[i].find_first_of(u"\u0301\u30AB") != std::u16string::npos) {
          EXPECT_FALSE(made[i]);
        }
      }
      if (!resolved.Weights) {
        EXPECT_EQ(madeCount, 0u);
        continue;
      }
      EXPECT_GT(madeCount, texts.size() / 3);
      int mismatches = 0;
      for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = 0; j < texts.size(); ++j) {
          if (!made[i] || !made[j]) continue;
          const int m = keys[i].compare(keys[j]);
          const int byKey = m < 0 ? LT : m > 0 ? GT : EQ;
          const bool starts = i != j && keys[i].size() < keys[j].size() && keys[j].compare(0, keys[i].size(), keys[i]) == 0;
          if ((byKey != CompareStringW(lcid, flags, texts[i], texts[j]) || starts) && ++mismatches <= 3)
            ADD_FAILURE() << "texts " << i << " " << j << (starts ? " (one form starts the other)" : "");
        }
      EXPECT_EQ(mismatches, 0);
    }
}

TEST(NlsMapping, SortKeyFlags) {
  char16_t out[64];
  EXPECT_EQ(LCMapStringW(kEnUS, LCMAP_SORTKEY | LCMAP_UPPERCASE, u"a", 1, out, 64), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  // The 8-bit call gives the same key as the wide one.
  std::string wide = SortKeyOf(kCsCZ, 0, u"\u017Elu\u0165ou\u010Dk\u00FD");
  char a[64];
  int n = LCMapStringA(kCsCZ, LCMAP_SORTKEY, "\x9Elu\x9Dou\xE8k\xFD", -1, a, 64);
  EXPECT_EQ(std::string(a, static_cast<size_t>(n)), wide);
}

// ---- Folding ------------------------------------------------------------------------------

TEST(NlsMapping, FoldString) {
  struct Case {
    uint32_t flags;
    std::u16string in, out;
  } cases[] = {
      {MAP_PRECOMPOSED, u"e\u0301te\u030C", u"\u00E9t\u011B"},
      {MAP_COMPOSITE, u"\u00E9", u"e\u0301"},
      {MAP_FOLDDIGITS, u"\u0663\u0969 9", u"33 9"},
      {MAP_EXPAND_LIGATURES, u"\uFB01nal \u00C6ther Stra\u00DFe", u"final AEther Strasse"},
      {MAP_FOLDCZONE, u"\uFF21\uFF22 \uFF71", u"AB \u30A2"},
      {MAP_FOLDCZONE | MAP_PRECOMPOSED, u"\uFF21e\u0301", u"A\u00E9"},
      {MAP_PRECOMPOSED, u"\U0001D15E", u"\U0001D157\U0001D165"},  // composition exclusion stays decomposed
  };
  for (const auto& c : cases) {
    int n = FoldStringW(c.flags, c.in.data(), static_cast<int>(c.in.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(FoldStringW(c.flags, c.in.data(), static_cast<int>(c.in.size()), out.data(), n), n);
    EXPECT_EQ(out, c.out) << std::hex << c.flags;
  }
  char16_t out[8];
  EXPECT_EQ(FoldStringW(MAP_PRECOMPOSED | MAP_COMPOSITE, u"a", 1, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(FoldStringW(0, u"a", 1, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

// ---- Locale information ----------------------------------------------------------------------

std::string Info(LCID lcid, uint32_t item) {
  int n = GetLocaleInfoA(lcid, item, nullptr, 0);
  EXPECT_GT(n, 0) << std::hex << lcid << " " << item;
  std::string s(static_cast<size_t>(n), '\0');
  EXPECT_EQ(GetLocaleInfoA(lcid, item, s.data(), n), n);
  s.pop_back();  // terminator
  return s;
}

TEST(NlsLocales, ConvertDefaultLocale) {
  struct Case {
    LCID in, out;
  } cases[] = {{LOCALE_USER_DEFAULT, kEnUS}, {LOCALE_SYSTEM_DEFAULT, kEnUS}, {LOCALE_NEUTRAL, kEnUS},
               {0x0005, kCsCZ},            {0x0009, kEnUS},                {0x0007, kDeDE},
               {kEnGB, kEnGB},             {kUnknown, kUnknown},           {kDePhoneBook, kDePhoneBook}};
  for (const auto& c : cases) EXPECT_EQ(ConvertDefaultLocale(c.in), c.out) << std::hex << c.in;
}

TEST(NlsLocales, LocaleItems) {
  struct Case {
    LCID lcid;
    uint32_t item;
    std::string value;
  } cases[] = {
      {kEnUS, LOCALE_IDEFAULTANSICODEPAGE, "1252"},
      {kEnUS, LOCALE_IDEFAULTCODEPAGE, "437"},
      {kEnGB, LOCALE_IDEFAULTCODEPAGE, "850"},
      {kCsCZ, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_NOUSEROVERRIDE, "1250"},
      {kCsCZ, LOCALE_IDEFAULTCODEPAGE, "852"},
      {0x0415, LOCALE_IDEFAULTANSICODEPAGE, "1250"},
      {0x041B, LOCALE_IDEFAULTANSICODEPAGE, "1250"},
      {0x040C, LOCALE_IDEFAULTANSICODEPAGE, "1252"},
      {0x0411, LOCALE_IDEFAULTANSICODEPAGE, "932"},
      {0x0439, LOCALE_IDEFAULTANSICODEPAGE, "0"},  // Unicode-only locale
      {kEnUS, LOCALE_SDECIMAL, "."},
      {kEnUS, LOCALE_STHOUSAND, ","},
      {kCsCZ, LOCALE_SDECIMAL, ","},
      {kCsCZ, LOCALE_STHOUSAND, "\xA0"},
      {kDeDE, LOCALE_STHOUSAND, "."},
      {kEnUS, LOCALE_SSHORTDATE, "M/d/yyyy"},
      {kCsCZ, LOCALE_SSHORTDATE, "dd.MM.yyyy"},
      {kCsCZ, LOCALE_SDATE, "."},
      {kEnUS, LOCALE_SDATE, "/"},
      {kCsCZ, LOCALE_STIME, ":"},
      {kEnUS, LOCALE_STIMEFORMAT, "h:mm:ss tt"},
      {kEnUS, LOCALE_S1159, "AM"},
      {kCsCZ, LOCALE_SCURRENCY, "K\xE8"},  // Kč in 1250
      {kEnUS, LOCALE_SCURRENCY, "$"},
      {kEnUS, LOCALE_SMONTHNAME1, "January"},
      {kEnUS, LOCALE_SDAYNAME1, "Monday"},
      {kEnUS, LOCALE_SABBREVDAYNAME1 + 6, "Sun"},
      {kCsCZ, LOCALE_SMONTHNAME1, "leden"},
      {kCsCZ, LOCALE_SMONTHNAME1 + 8, "z\xE1\xF8\xED"},  // září in 1250
      {kCsCZ, (LOCALE_SMONTHNAME1 + 8) | LOCALE_USE_CP_ACP, "z\xE1r\xED"},  // in 1252: ř -> r
      {kDeDE, LOCALE_SDAYNAME1, "Montag"},
      {kEnUS, LOCALE_SSORTNAME, "Default"},
      {kDePhoneBook, LOCALE_SSORTNAME, "Phone Book (DIN)"},
      {kEnUS, LOCALE_SENGLANGUAGE, "English"},
      {kCsCZ, LOCALE_SENGLANGUAGE, "Czech"},
      {kEnUS, LOCALE_SNAME, "en-US"},
      {kEnUS, LOCALE_ILANGUAGE, "0409"},
      {kEnUS, LOCALE_SISO639LANGNAME, "en"},
      {kCsCZ, LOCALE_SISO3166CTRYNAME, "CZ"},
      {LOCALE_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, "1252"},
  };
  for (const auto& c : cases) EXPECT_EQ(Info(c.lcid, c.item), c.value) << std::hex << c.lcid << " item " << c.item;
}

TEST(NlsLocales, LocaleInfoFailures) {
  char buf[4];
  EXPECT_EQ(GetLocaleInfoA(kUnknown, LOCALE_SDECIMAL, buf, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetLocaleInfoA(kEnUS, 0x7777, buf, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(GetLocaleInfoA(kEnUS, LOCALE_SMONTHNAME1, buf, 4), 0);  // "January" needs 8
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetLocaleInfoA(kEnUS, LOCALE_SMONTHNAME1, nullptr, 0), 8);
}

TEST(NlsLocales, Enumeration) {
  std::vector<std::string> plain, alternate;
  EnumSystemLocalesA([&](const char* id) { plain.push_back(id); return true; }, LCID_SUPPORTED);
  EnumSystemLocalesA([&](const char* id) { alternate.push_back(id); return true; }, LCID_ALTERNATE_SORTS);
  auto has = [](const std::vector<std::string>& v, const char* id) {
    for (const auto& s : v)
      if (s == id) return true;
    return false;
  };
  for (const char* id : {"00000409", "00000405", "00000407", "0000040C", "00000415", "0000041B", "00000809"})
    EXPECT_TRUE(has(plain, id)) << id;
  EXPECT_FALSE(has(plain, "00010407"));
  EXPECT_TRUE(has(alternate, "00010407"));
  EXPECT_FALSE(has(alternate, "00000409"));
  // Every enumerated locale answers its items.
  for (const auto& id : plain) {
    LCID l = static_cast<LCID>(std::stoul(id, nullptr, 16));
    EXPECT_TRUE(IsValidLocale(l, LCID_SUPPORTED)) << id;
    EXPECT_FALSE(Info(l, LOCALE_SLANGUAGE).empty()) << id;
    EXPECT_FALSE(Info(l, LOCALE_SSHORTDATE).empty()) << id;
  }
  // Stops when the callback answers false.
  int calls = 0;
  EnumSystemLocalesA([&](const char*) { return ++calls < 3; }, LCID_SUPPORTED);
  EXPECT_EQ(calls, 3);
}

}  // namespace
