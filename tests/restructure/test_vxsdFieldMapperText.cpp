// Characters and text into text: recoding, trimming, cutting and refusing.
#include <atomic>
#include <thread>

#include "case_table.h"
#include "vxllExceptions.h"

using namespace vxtest;

namespace {
struct TextCase {
  const char* name;
  TvxFieldType st;
  int32_t su, sd;
  uint16_t scp;
  Bytes source;
  TvxFieldType tt;
  int32_t tu, td;
  uint16_t tcp;
  TvxDataLossAction action;
  int32_t code;
  Bytes expect;
};

void RunText(const std::vector<TextCase>& cases, uint8_t fill = 0) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    FieldTable table;
    TvxFieldDescriptor* s = table.Add(c.st, c.su, c.sd, 0, c.scp);
    TvxFieldDescriptor* t = table.Add(c.tt, c.tu, c.td, 0, c.tcp);
    Outcome o = Convert(s, c.source, t, c.action, fill);
    if (c.code == kNoConverter) {
      EXPECT_FALSE(o.offered);
      continue;
    }
    ASSERT_TRUE(o.offered);
    EXPECT_EQ(o.code, c.code);
    if (!c.expect.empty()) {

      EXPECT_EQ(Prefix(o.target, c.expect.size()), c.expect);

    }
  }
}
}  // namespace

TEST(TextMappers, FieldsWithoutLocaleHaveCodePageZero) {
  FieldTable table;
  EXPECT_EQ(table.Add(vxtNullString, 5)->GetStorageCodePage(), 0);
  EXPECT_EQ(table.Add(vxtNullString, 5, 0, 0, 1250)->GetStorageCodePage(), 1250);
}

TEST(TextMappers, CopyCutRefuseAndTrim) {
  RunText(
      {
          {"10 chars into 5, best fit", vxtShortString, 10, 0, 1252, SS("abcdefghij"), vxtShortString, 5, 0, 1252, B,
           0, SS("abcde")},
          {"10 chars into 5, check: target unchanged", vxtShortString, 10, 0, 1252, SS("abcdefghij"), vxtShortString,
           5, 0, 1252, F, kNoFit, Bytes(6, 0xEE)},
          {"5 chars into 5, check", vxtShortString, 10, 0, 1252, SS("abcde"), vxtShortString, 5, 0, 1252, F, 0,
           SS("abcde")},
          {"varying 'ab  ' into fixed", vxtNullString, 10, 0, 1252, NS("ab  "), vxtShortString, 10, 10, 1252, F, 0,
           SS("ab")},
          {"varying 'ab  ' into varying", vxtNullString, 10, 0, 1252, NS("ab  "), vxtShortString, 10, 0, 1252, F, 0,
           SS("ab  ")},
          {"fixed 'ab  ' into fixed", vxtNullString, 10, 10, 1252, NS("ab  "), vxtNullString, 10, 10, 1252, F, 0,
           NS("ab  ")},
          {"no locale: bytes copied", vxtNullString, 10, 0, 0, NS("\xE9t\xE9"), vxtNullString, 10, 0, 1250, F, 0,
           NS("\xE9t\xE9")},
          {"varying 'abc   ' into fixed 3, check (trimmed first)", vxtShortString, 10, 0, 1252, SS("abc   "),
           vxtNullString, 3, 3, 1252, F, 0, NS("abc")},
      },
      0xEE);
}

TEST(TextMappers, RecodingThroughUtf16) {
  RunText({
      // "€" is 0x80 in 1252 and 0x88 in 1251; "Š" is 0x8A in 1252 and 1250;
      // "ÿ" is missing in 1250 (its best-fit character is "y"), "Ø" in 1251.
      {"1252 to 1251", vxtNullString, 10, 0, 1252, NS("a\x80"), vxtNullString, 10, 0, 1251, F, 0, NS("a\x88")},
      {"1252 to 1250", vxtNullString, 10, 0, 1252, NS("\x8A\x80"), vxtNullString, 10, 0, 1250, F, 0, NS("\x8A\x80")},
      {"1252 to 1250, missing character", vxtShortString, 10, 0, 1252, SS("a\xFF"), vxtShortString, 10, 0, 1250, F,
       0, SS("ay")},
      {"1252 to 1251, default character", vxtShortString, 10, 0, 1252, SS("\xD8"), vxtShortString, 10, 0, 1251, F,
       0, SS("?")},
      {"recode and check: too long", vxtNullString, 10, 0, 1252, NS("abcdef"), vxtNullString, 3, 0, 1250, F, kNoFit,
       NS("")},
      {"recode and cut", vxtNullString, 10, 0, 1252, NS("abcdef"), vxtNullString, 3, 0, 1250, B, 0, NS("abc")},
      // 932: "日本" is 93FA 967B; the target holds three bytes.
      {"932 shrinking retry", vxtNullString, 10, 0, 932, NS("\x93\xFA\x96\x7B"), vxtNullString, 3, 0, 932, B, 0,
       NS("\x93\xFA")},
      {"932 one double-byte character into one byte", vxtShortString, 10, 0, 932, SS("\x93\xFA"), vxtShortString, 1,
       0, 932, B, 0, SS("")},
      {"932 check refuses", vxtShortString, 10, 0, 932, SS("\x93\xFA\x96\x7B"), vxtShortString, 3, 0, 932, F, kNoFit,
       SS("")},
  });
}

TEST(TextMappers, WideAndAnsi) {
  RunText({
      {"wide to short, no locale: ANSI", vxtWideString, 10, 0, 0, WS(u"\u00E9t\u20AC"), vxtShortString, 10, 0, 0, F,
       0, SS("\xE9t\x80")},
      {"wide to null 1250", vxtWideString, 10, 0, 0, WS(u"\u0159\u4E2D"), vxtNullString, 10, 0, 1250, F, 0,
       NS("\xF8?")},
      {"wide to short best fit cut", vxtWideString, 10, 0, 0, WS(u"abcdef"), vxtShortString, 4, 0, 0, B, 0,
       SS("abcd")},
      {"wide to short check", vxtWideString, 10, 0, 0, WS(u"abcdef"), vxtShortString, 4, 0, 0, F, kNoFit, SS("")},
      {"all-blank varying wide into fixed short, check", vxtWideString, 10, 0, 0, WS(u"    "), vxtShortString, 4, 4,
       0, F, 0, SS("")},
      {"wide to 932 cut on a character boundary", vxtWideString, 10, 0, 0, WS(u"\u65E5\u672C"), vxtNullString, 3, 0,
       932, B, 0, NS("\x93\xFA")},
      {"ansi 1250 to wide", vxtNullString, 10, 0, 1250, NS("\xF8"), vxtWideString, 5, 0, 0, F, 0, WS(u"\u0159")},
      {"ansi to wide check too long", vxtShortString, 10, 0, 0, SS("abcdef"), vxtWideString, 3, 0, 0, F, kNoFit,
       WS(u"")},
      {"ansi to wide best fit", vxtShortString, 10, 0, 0, SS("abcdef"), vxtWideString, 3, 0, 0, B, 0, WS(u"abc")},
      {"ansi varying to wide fixed trims", vxtNullString, 10, 0, 0, NS("ab  "), vxtWideString, 5, 5, 0, F, 0,
       WS(u"ab")},
      {"wide to wide, longer target", vxtWideString, 5, 0, 0, WS(u"hello"), vxtWideString, 10, 0, 0, F, 0,
       WS(u"hello")},
      {"wide to wide best fit", vxtWideString, 10, 0, 0, WS(u"abcdef"), vxtWideString, 3, 0, 0, B, 0, WS(u"abc")},
      {"wide to wide check", vxtWideString, 10, 0, 0, WS(u"abcdef"), vxtWideString, 3, 0, 0, F, kNoFit, {}},
      {"wide varying into fixed trims", vxtWideString, 10, 0, 0, WS(u"ab  "), vxtWideString, 10, 10, 0, F, 0,
       WS(u"ab")},
  });
}

TEST(CharMappers, CharactersIntoEveryTarget) {
  RunText({
      {"'7' to Int32", vxtChar, 0, 0, 0, Bytes{'7'}, vxtInt32, 0, 0, 0, F, 0, I32(7)},
      {"'x' to Int32 best fit", vxtChar, 0, 0, 0, Bytes{'x'}, vxtInt32, 0, 0, 0, B, 0, I32(0)},
      {"'x' to Int32 check", vxtChar, 0, 0, 0, Bytes{'x'}, vxtInt32, 0, 0, 0, F, kNoFit, {}},
      {"'Y' to Boolean", vxtChar, 0, 0, 0, Bytes{'Y'}, vxtBoolean, 0, 0, 0, F, 0, U8(0xFF)},
      {"'N' to Boolean", vxtChar, 0, 0, 0, Bytes{'N'}, vxtBoolean, 0, 0, 0, F, 0, U8(0)},
      {"'y' to Boolean best fit", vxtChar, 0, 0, 0, Bytes{'y'}, vxtBoolean, 0, 0, 0, B, 0, U8(0)},
      {"'y' to Boolean check", vxtChar, 0, 0, 0, Bytes{'y'}, vxtBoolean, 0, 0, 0, F, kNoFit, {}},
      {"'5' to Boolean best fit", vxtChar, 0, 0, 0, Bytes{'5'}, vxtBoolean, 0, 0, 0, B, 0, U8(0xFF)},
      {"'3' to Currency", vxtChar, 0, 0, 0, Bytes{'3'}, vxtCurrency, 0, 0, 0, F, 0, Cur(30000)},
      {"'3' to Double", vxtChar, 0, 0, 0, Bytes{'3'}, vxtDouble, 0, 0, 0, F, 0, F64(3)},
      {"char 1252 to Char 1251", vxtChar, 0, 0, 1252, Bytes{0x80}, vxtChar, 0, 0, 1251, F, 0, Bytes{0x88}},
      {"char 1252 to WideChar", vxtChar, 0, 0, 1252, Bytes{0x80}, vxtWideChar, 0, 0, 0, F, 0, Bytes{0xAC, 0x20}},
      {"zero char to ShortString", vxtChar, 0, 0, 0, Bytes{0}, vxtShortString, 3, 0, 0, F, 0, Bytes{1, 0}},
      {"zero char to NullString", vxtChar, 0, 0, 0, Bytes{0}, vxtNullString, 3, 0, 0, F, 0, NS("")},
      {"char to WideString", vxtChar, 0, 0, 0, Bytes{'q'}, vxtWideString, 3, 0, 0, F, 0, WS(u"q")},
      {"char to ByteArray", vxtChar, 0, 0, 0, Bytes{'q'}, vxtByteArray, 3, 0, 0, F, 0, Bytes{'q'}},
      {"WideChar '5' to Int16 check", vxtWideChar, 0, 0, 0, Bytes{'5', 0}, vxtInt16, 0, 0, 0, F, 0, I16(5)},
      {"WideChar 'Y' to Boolean check: no letters", vxtWideChar, 0, 0, 0, Bytes{'Y', 0}, vxtBoolean, 0, 0, 0, F,
       kNoFit, {}},
      {"WideChar to ByteArray(1)", vxtWideChar, 0, 0, 0, Bytes{'5', 0}, vxtByteArray, 1, 0, 0, B, kNoConverter, {}},
      {"WideChar to ByteArray(2)", vxtWideChar, 0, 0, 0, Bytes{0x34, 0x12}, vxtByteArray, 2, 0, 0, F, 0,
       Bytes{0x34, 0x12}},
      {"WideChar to Char 1250", vxtWideChar, 0, 0, 0, Bytes{0x59, 0x01}, vxtChar, 0, 0, 1250, F, 0, Bytes{0xF8}},
      {"WideChar to ShortString", vxtWideChar, 0, 0, 0, Bytes{0xAC, 0x20}, vxtShortString, 3, 0, 1252, F, 0,
       SS("\x80")},
      {"WideChar to WideString", vxtWideChar, 0, 0, 0, Bytes{0xAC, 0x20}, vxtWideString, 3, 0, 0, F, 0, WS(u"\u20AC")},
      {"Char to Date", vxtChar, 0, 0, 0, Bytes{'1'}, vxtDate, 0, 0, 0, B, kNoConverter, {}},
  });
}

// Targets without room for a single character: nothing is written past
// them; a character has no converter into them, a text is cut to nothing
// (best fit) or refused (check) instead of measured.
TEST(TextMappers, TargetsWithoutRoom) {
  RunText({
      {"Char to WideString(0)", vxtChar, 0, 0, 0, Bytes{'a'}, vxtWideString, 0, 0, 0, B, kNoConverter, {}},
      {"Char to NullString(0)", vxtChar, 0, 0, 0, Bytes{'a'}, vxtNullString, 0, 0, 0, B, kNoConverter, {}},
      {"WideChar to ShortString(0)", vxtWideChar, 0, 0, 0, Bytes{'a', 0}, vxtShortString, 0, 0, 0, F, kNoConverter,
       {}},
      {"recode into NullString(0), check", vxtNullString, 5, 0, 1252, NS("ab"), vxtNullString, 0, 0, 1250, F, kNoFit,
       NS("")},
      {"recode into NullString(0), best fit", vxtNullString, 5, 0, 1252, NS("ab"), vxtNullString, 0, 0, 1250, B, 0,
       NS("")},
      {"wide into ShortString(0), check", vxtWideString, 5, 0, 0, WS(u"ab"), vxtShortString, 0, 0, 1252, F, kNoFit,
       SS("")},
      {"ansi into WideString(0), best fit", vxtNullString, 5, 0, 0, NS("ab"), vxtWideString, 0, 0, 0, B, 0, WS(u"")},
  });
  FieldTable table;
  EXPECT_FALSE(Convert(table.Add(vxtBoolean), U8(1), table.Add(vxtShortString, 0), dlaBestFit).offered);
}

TEST(TextMappers, FailingCodePageCallRaisesOsError) {
  // A null-terminated text longer than the 256-unit buffer of a short-string
  // recode is fine; an invalid target code page fails at creation.
  FieldTable table;
  TvxFieldDescriptor* s = table.Add(vxtNullString, 10, 0, 0, 1252);
  TvxFieldDescriptor* t = table.Add(vxtNullString, 10, 0, 0, 1250);
  EXPECT_TRUE(Convert(s, NS("ok"), t, dlaFail).offered);
  TvxLocaleDescriptor* l = t->GetOwnLocaleDescriptor();
  l->SetCodePageOverride(12345);  // no such code page
  try {
    Convert(s, NS("ok"), t, dlaFail);
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
  }
}

// One converter object serves several threads at once: the routines keep
// their scratch buffers per thread.
TEST(TextMappers, OneObjectServesSeveralThreads) {
  FieldTable table;
  TvxFieldDescriptor* s = table.Add(vxtNullString, 40, 0, 0, 1252);
  TvxFieldDescriptor* t = table.Add(vxtNullString, 40, 0, 0, 1251);
  TvxFieldMapperDescriptor best(dlaBestFit);
  TvxFieldMapperMethod m;
  auto obj = TvxBaseFieldMapper::FindFieldMapper(s, nullptr, t, nullptr, &best, m);
  ASSERT_TRUE(m.Assigned());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 2000; ++i) {
        std::string text = "t" + std::to_string(k) + "-" + std::to_string(i) + "\x80";
        Bytes src = NS(text);
        src.resize(41, 0);
        Bytes dst(41, 0xEE);
        m(src.data(), dst.data());
        std::string want = "t" + std::to_string(k) + "-" + std::to_string(i) + "\x88";
        if (std::string(reinterpret_cast<char*>(dst.data())) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
