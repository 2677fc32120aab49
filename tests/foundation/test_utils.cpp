// Tests of vxllUtils.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxllUtils.h"

namespace {

std::string ShortStr(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
const uint8_t* SS(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Utils, ScalarComparisons) {
  EXPECT_EQ(vxCompareByte(200, 100), 1);
  EXPECT_EQ(vxCompareWord(1, 65535), -1);
  EXPECT_EQ(vxCompareCardinal(0xFFFFFFFFu, 1), 1);
  EXPECT_EQ(vxCompareShortInt(-1, 1), -1);
  EXPECT_EQ(vxCompareSmallInt(-32768, 32767), -1);
  EXPECT_EQ(vxCompareInteger(5, 5), 0);
  EXPECT_EQ(vxCompareInt64(INT64_MIN, INT64_MAX), -1);
  int64_t a = 7, b = -7;
  EXPECT_EQ(vxCompareInt64Ref(&a, &b), 1);
  EXPECT_EQ(vxCompareDouble(1.0, 2.0), -1);
  EXPECT_EQ(vxCompareDouble(NAN, 1.0), -1);
  EXPECT_EQ(vxCompareDouble(1.0, NAN), -1);
  EXPECT_EQ(vxCompareSingle(2.0f, 2.0f), 0);
  EXPECT_EQ(vxCompareMemory("\x80", "\x7F", 1), 1) << "bytes compare unsigned";
  EXPECT_EQ(vxCompareMemory("a", "b", 0), 0);
  EXPECT_EQ(vxCompareContains("hello world", "o w"), 0);
  EXPECT_EQ(vxCompareContains("hello", "xyz"), -1);
  EXPECT_EQ(vxCompareStringLocale("apple", "banana"), -1);
  EXPECT_EQ(vxCompareStringLocale("banana", "apple"), 1);
  EXPECT_EQ(vxCompareStringLocale("same", "same"), 0);
  EXPECT_NE(vxCompareStringLocale("a", "A"), 0) << "case-sensitive";
  EXPECT_EQ(vxMaxWord(3, 9), 9);
  EXPECT_EQ(vxMinInteger(-3, 9), -3);
  EXPECT_EQ(vxMaxInt64(-3, 9), 9);
}

TEST(Utils, ShortStringComparisons) {
  const struct {
    std::string a, b;
    int maximum, expect, expectIC;
  } cases[] = {
      {"abc", "abd", 2, 0, 0},
      {"abc", "abd", 3, -1, -1},
      {"ab", "abc", 255, -1, -1},
      {"ab", "abc", 2, 0, 0},
      {"abc", "ABC", 255, 1, 0},
      {"\xE9", "\xC9", 255, 1, 1},  // only a-z fold
      {"", "", 10, 0, 0},
  };
  for (const auto& c : cases) {
    std::string a = ShortStr(c.a), b = ShortStr(c.b);
    EXPECT_EQ(vxCompareShortString(SS(a), SS(b), c.maximum), c.expect) << c.a << "/" << c.b << "/" << c.maximum;
    EXPECT_EQ(vxCompareShortStringIC(SS(a), SS(b), c.maximum), c.expectIC) << c.a << "/" << c.b;
  }
}

TEST(Utils, BitSets) {
  uint8_t set[5];
  vxBitsSetAll(set, 40);
  EXPECT_EQ(vxBitsFindFirstClear(set, 40), -1);
  vxBitClear(set, 32);
  EXPECT_EQ(vxBitsFindFirstClear(set, 40), 32);
  EXPECT_FALSE(vxBitIsSet(set, 32));
  EXPECT_EQ(set[4], 0xFE);
  vxBitsClearAll(set, 40);
  EXPECT_EQ(vxBitsFindFirstClear(set, 40), 0);
  vxBitSet(set, 9);
  EXPECT_EQ(set[1], 0x02);
  uint8_t other[5] = {1, 0, 0, 0, 0x80};
  vxBitsOr(set, other, 40);
  EXPECT_TRUE(vxBitIsSet(set, 0));
  EXPECT_TRUE(vxBitIsSet(set, 39));
  EXPECT_TRUE(vxBitIsSet(set, 9));
  // Bits at or above n do not count, and no byte beyond the set is touched.
  uint8_t small[2] = {0xFF, 0x0F};
  EXPECT_EQ(vxBitsFindFirstClear(small, 12), -1);
  EXPECT_EQ(vxBitsFindFirstClear(small, 13), 12);
}

TEST(Utils, ElfHash) {
  EXPECT_EQ(vxElfHash("abc", 3), 26499u);
  EXPECT_EQ(vxElfHash("", 0), 0u);
  // Long input exercises the folding of the top four bits.
  std::string text = "OrvaneDB data dictionary";
  uint32_t h = 0;
  for (unsigned char c : text) {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  EXPECT_EQ(vxElfHash(text.data(), text.size()), h);
  EXPECT_EQ(vxElfHash(text.data(), text.size()) & 0xF0000000u, 0u);
  // Fixed values: stored bookmarks carry this checksum.
  const std::string ones(32, '\xFF');
  std::string ramp(40, '\0');
  for (int i = 0; i < 40; ++i) ramp[static_cast<size_t>(i)] = static_cast<char>(i);
  EXPECT_EQ(vxElfHash(ones.data(), ones.size()), 4335u);
  EXPECT_EQ(vxElfHash(ramp.data(), ramp.size()), 52323095u);
  // The textbook form over random bytes of many lengths (bookmark sizes
  // included) and over runs of 0xFF, where every step carries and folds.
  auto textbook = [](const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v = (v << 4) + p[i];
      const uint32_t g = v & 0xF0000000u;
      if (g) v ^= g >> 24;
      v &= ~g;
    }
    return v;
  };
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(512);
  for (int round = 0; round < 200; ++round) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const size_t n = rng() % bytes.size();
    ASSERT_EQ(vxElfHash(bytes.data(), n), textbook(bytes.data(), n)) << n;
  }
  // Runs of zero bytes of every length (short, five, longer than five, at
  // the start and the end) between bytes that carry: a run is hashed in one
  // step, which must agree with the byte-by-byte form, also when continued.
  for (int round = 0; round < 2000; ++round) {
    const size_t n = rng() % 48;
    for (size_t i = 0; i < n; ++i) bytes[i] = rng() % 3 ? 0 : static_cast<uint8_t>(rng() | (round & 1 ? 0xF0 : 0));
    ASSERT_EQ(vxElfHash(bytes.data(), n), textbook(bytes.data(), n)) << round;
    const size_t cut = n ? rng() % n : 0;
    ASSERT_EQ(vxElfHashContinue(vxElfHash(bytes.data(), cut), bytes.data() + cut, n - cut),
              textbook(bytes.data(), n))
        << round;
  }
  std::vector<uint8_t> full(300, 0xFF);
  for (size_t n : {7u, 8u, 24u, 28u, 300u}) EXPECT_EQ(vxElfHash(full.data(), n), textbook(full.data(), n)) << n;
  // A hash continued over the rest of the bytes is the hash of them all,
  // wherever the cut lies (the cut's state has its top bits masked).
  for (size_t cut = 0; cut <= 40; ++cut) {
    EXPECT_EQ(vxElfHashContinue(vxElfHash(full.data(), cut), full.data() + cut, 40 - cut), textbook(full.data(), 40))
        << cut;
    EXPECT_EQ(vxElfHashContinue(vxElfHash(ramp.data(), cut), ramp.data() + cut, 40 - cut), 52323095u) << cut;
  }
}

TEST(Utils, SplitWidenSwap) {
  std::string before, after;
  vxSplitAtChar("name=value=x", "=:", before, after);
  EXPECT_EQ(before, "name");
  EXPECT_EQ(after, "value=x");
  vxSplitAtChar("plain", "=", before, after);
  EXPECT_EQ(before, "plain");
  EXPECT_EQ(after, "");
  const uint8_t bytes[] = {0x41, 0xE9};
  char16_t wide[2];
  vxWidenBytes(bytes, wide, 2);
  EXPECT_EQ(wide[1], u'\u00E9');
  uint16_t words[] = {0x1234, 0x00FF};
  vxSwapWordBytes(words, 2);
  EXPECT_EQ(words[0], 0x3412);
  EXPECT_EQ(words[1], 0xFF00);
  EXPECT_TRUE(vxSameBytes({1, 2}, {1, 2}));
  EXPECT_FALSE(vxSameBytes({1, 2}, {1, 2, 3}));
  EXPECT_EQ(vxFormatThousands(1234567), "1,234,567");
  EXPECT_EQ(vxFormatThousands(-1000), "-1,000");
  EXPECT_EQ(vxFormatThousands(999), "999");
  EXPECT_EQ(vxFormatThousands(INT64_MIN), "-9,223,372,036,854,775,808");
  TvxTimeStamp ts = vxMakeTimeStamp(730000, 5000);
  EXPECT_EQ(ts.Date, 730000);
  EXPECT_EQ(ts.Time, 5000);
}

TEST(Utils, TableNames) {
  EXPECT_FALSE(vxIsValidTableName("a.b"));
  EXPECT_FALSE(vxIsValidTableName(""));
  for (char c : std::string("\"*./:<>?\\|")) EXPECT_FALSE(vxIsValidTableName(std::string("a") + c)) << c;
  EXPECT_TRUE(vxIsValidTableName("Customers 2024"));
}

// ---- identifiers --------------------------------------------------------------

class IdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override { EvxBaseException::StorePendingError(0, ""); }
  static std::string Pending() { return EvxBaseException::GetPendingError().second; }
};

TEST_F(IdentifierTest, ReasonsInCheckOrder) {
  const std::string m(vxCodeTextMarker);
  const struct {
    std::string name;
    bool allowEmpty, allowDollar;
    std::string reason;  // empty: passes
  } cases[] = {
      {"", false, false, m + " Empty string is not allowed."},
      {"", true, false, ""},
      {" a", false, false, m + " Leading/trailing spaces are not allowed."},
      {"a ", false, false, m + " Leading/trailing spaces are not allowed."},
      {std::string(129, 'a'), false, false, m + " Maximum length of 128 characters has been exceeded."},
      {std::string(128, 'a'), false, false, ""},
      {"a*b", false, false, m + " \"*\" is not a valid character."},
      {"a\x7F", false, false, m + " \"\x7F\" is not a valid character."},
      {"$a", false, false, m + " Reserved Identifier not allowed."},
      {"$a", false, true, ""},
      {"$a*", false, false, m + " \"*\" is not a valid character."},  // the character check comes first
      {"a b", false, false, ""},
      {"!#$%&()+-.@[]^_{}~09AZaz", false, false, ""},
  };
  for (const auto& c : cases) {
    EvxBaseException::StorePendingError(0, "");
    int32_t r = vxValidateIdentifier(c.name, 10068, c.allowEmpty, c.allowDollar);
    if (c.reason.empty()) {
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_EQ(Pending(), "") << c.name;
    } else {
      EXPECT_EQ(r, 10068) << c.name;
      EXPECT_EQ(Pending(), c.reason) << c.name;
      EXPECT_EQ(EvxBaseException::GetPendingError().first, 10068);
    }
  }
}

TEST_F(IdentifierTest, ExceptionFromTheCodeReadsTheReason) {
  ASSERT_EQ(vxValidateIdentifier("", 10068, false, false), 10068);
  auto e = EvxBaseException::CreateCode(10068);
  EXPECT_EQ(e.GetErrorText(), "Invalid name. Empty string is not allowed.");
}

TEST(Utils, IdentifierCharactersAre81) {
  int n = 0;
  for (int c = 0; c < 256; ++c) n += vxIsIdentifierChar(static_cast<uint8_t>(c));
  EXPECT_EQ(n, 81);
}

TEST(Utils, MakeValidIdentifier) {
  EXPECT_EQ(vxMakeValidIdentifier(" a*b "), "_a_b_");
  EXPECT_EQ(vxMakeValidIdentifier("  a b  "), "__a b__");
  EXPECT_EQ(vxMakeValidIdentifier(std::string(200, 'x')).size(), 128u);
  EXPECT_EQ(vxMakeValidIdentifier("ok"), "ok");
  std::string made = vxMakeValidIdentifier("\t\"q:\xE9 ");
  EXPECT_EQ(vxValidateIdentifier(made, 10068, false, true), 0) << made;
}

// ---- handles and privileges ---------------------------------------------------------

TEST(Utils, CloseHandleOnce) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<TvxHandle> h{fd};
  vxCloseHandleAndNil(h);
  EXPECT_EQ(h.load(), 0);
  vxCloseHandleAndNil(h);  // 0: nothing
  std::atomic<TvxHandle> inv{::open("/dev/null", O_RDONLY)};
  vxCloseHandleAndInvalidate(inv);
  EXPECT_EQ(inv.load(), vxInvalidHandle);
  vxCloseHandleAndInvalidate(inv);  // -1: nothing
  // A handle the system refuses to close raises the OS error.
  std::atomic<TvxHandle> bad{987654};
  try {
    vxCloseHandleAndNil(bad);
    FAIL() << "no exception";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), vxec::OSError);
    EXPECT_EQ(e.Properties().Value("Action"), "[unknown]");
  }
}

TEST(Utils, PrivilegesAreNotSupported) {
  EXPECT_FALSE(vxEnablePrivilege("SeLockMemoryPrivilege", true));
  EXPECT_NE(vxos::GetLastError(), 0);
}

// ---- locales and code pages ------------------------------------------------------------

TEST(Utils, StartupSetsPrefixAndCodePage) {
  vxFoundationStartup();
  EXPECT_EQ(vxKernelObjectPrefix, "");
  EXPECT_EQ(vxDefaultCodePage, 3u);
}

TEST(Utils, LocaleNames) {
  ASSERT_EQ(vxLocaleNameTable().size(), 142u);
  EXPECT_EQ(vxLocaleNameTable().front().Lcid, 0x0436u);
  EXPECT_STREQ(vxLocaleNameTable().back().Name, "Vietnamese");
  EXPECT_EQ(vxLocaleName(0x0436), u"Afrikaans");
  EXPECT_EQ(vxLocaleName(0x10407), u"German (Germany) Phone Book (DIN)");
  EXPECT_EQ(vxLocaleName(0x7777), u"<Unknown>");
  EXPECT_EQ(vxLocaleFromName("english (united states)"), 0x0409);
  EXPECT_EQ(vxLocaleFromName("Klingon"), -1);
  EXPECT_TRUE(vxIsKnownLocale(0x0409));
  EXPECT_FALSE(vxIsKnownLocale(0x7777));
  const auto& list = vxLocaleList();
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(strcasecmp(list[i - 1].Name.c_str(), list[i].Name.c_str()), 0);
}

TEST(Utils, CodePageNames) {
  EXPECT_EQ(vxCodePageName(1252), u"ANSI - Latin I");
  EXPECT_EQ(vxCodePageFromName("ansi - latin i"), 1252);
  EXPECT_EQ(vxCodePageName(12345), u"<Unknown>");
  EXPECT_TRUE(vxIsKnownCodePage(65001));
  EXPECT_FALSE(vxIsKnownCodePage(12345));
}

TEST(Utils, ListsAreBuiltOnceUnderConcurrency) {
  vxllUtilsShutdown();  // forget the lists
  std::vector<std::thread> threads;
  std::vector<const void*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[static_cast<size_t>(i)] = &vxLocaleList(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(vxLocaleList().size(), 142u);
}

}  // namespace
