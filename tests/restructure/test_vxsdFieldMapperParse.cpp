// Text into values, byte arrays, round trips through text in two locales,
// and damaged source buffers.
#include <random>

#include "case_table.h"
#include "vxllExceptions.h"
#include "vxllFormatSettings.h"

using namespace vxtest;

namespace {
// One text into one target under both routines.
struct ParseCase {
  const char* text;
  TvxFieldType target;
  int32_t units, decimals;
  int32_t bestCode;
  Bytes best;
  int32_t checkCode;
  Bytes check;
};

void RunParse(const std::vector<ParseCase>& cases, uint32_t lcid = 0) {
  for (TvxFieldType st : {vxtShortString, vxtNullString, vxtWideString}) {
    for (const ParseCase& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " source type " + std::to_string(st) + " target " + std::to_string(c.target));
      FieldTable table;
      TvxFieldDescriptor* s = table.Add(st, 60, 0, lcid);
      TvxFieldDescriptor* t = table.Add(c.target, c.units, c.decimals);
      std::string text = c.text;
      Bytes src = st == vxtShortString ? SS(text) : st == vxtNullString ? NS(text)
                                                                        : WS(std::u16string(text.begin(), text.end()));
      for (bool best : {true, false}) {
        Outcome o = Convert(s, src, t, best ? B : F, 0xEE);
        ASSERT_TRUE(o.offered);
        EXPECT_EQ(o.code, best ? c.bestCode : c.checkCode) << (best ? "best fit" : "check");
        const Bytes& want = best ? c.best : c.check;
        if (!want.empty()) {

          EXPECT_EQ(Prefix(o.target, want.size()), want) << (best ? "best fit" : "check");

        }
      }
    }
  }
}
}  // namespace

TEST(StringMappers, BooleansAndIntegers) {
  const Bytes T = U8(0xFF), Fa = U8(0), X = U8(0xEE);
  RunParse({
      {"yes", vxtBoolean, 0, 0, 0, T, 0, T},
      {"TRUE", vxtBoolean, 0, 0, 0, T, 0, T},
      {"t", vxtBoolean, 0, 0, 0, T, 0, T},
      {"1", vxtBoolean, 0, 0, 0, T, 0, T},
      {"0", vxtBoolean, 0, 0, 0, Fa, 0, Fa},
      {"no", vxtBoolean, 0, 0, 0, Fa, 0, Fa},
      {"F", vxtBoolean, 0, 0, 0, Fa, 0, Fa},
      {"2", vxtBoolean, 0, 0, 0, Fa, kNoFit, X},
      {"Yes ", vxtBoolean, 0, 0, 0, Fa, kNoFit, X},
      {"", vxtBoolean, 0, 0, 0, Fa, kNoFit, X},
      // Best fit clamps; the checks test the range.
      {"300", vxtByte, 0, 0, 0, U8(255), kNoFit, X},
      {"abc", vxtByte, 0, 0, 0, U8(0), 0, U8(0)},
      {"-3", vxtByte, 0, 0, 0, U8(0), kNoFit, X},
      {"40000", vxtInt16, 0, 0, 0, I16(32767), kNoFit, Bytes{0xEE, 0xEE}},
      {"-40000", vxtInt16, 0, 0, 0, I16(-32768), kNoFit, {}},
      {"200", vxtInt8, 0, 0, 0, I8(127), kNoFit, {}},
      {"70000", vxtWord16, 0, 0, 0, U16(65535), kNoFit, {}},
      {"-1", vxtWord32, 0, 0, 0, U32(0), kNoFit, {}},
      {"5000000000", vxtAutoInc, 0, 0, 0, U32(4294967295u), kNoFit, {}},
      {"4294967295", vxtRecRev, 0, 0, 0, U32(4294967295u), 0, U32(4294967295u)},
      {"7x", vxtInt16, 0, 0, 0, I16(7), kNoFit, {}},
      {"12ab", vxtInt32, 0, 0, 0, I32(12), kNoFit, {}},
      {"-7x", vxtInt32, 0, 0, 0, I32(7), kNoFit, {}},
      {"  -42", vxtInt32, 0, 0, 0, I32(-42), 0, I32(-42)},
      {"+42", vxtInt32, 0, 0, 0, I32(42), 0, I32(42)},
      {"$FF", vxtInt32, 0, 0, 0, I32(255), 0, I32(255)},
      {"0x10", vxtInt32, 0, 0, 0, I32(16), 0, I32(16)},
      {"-X10", vxtInt32, 0, 0, 0, I32(-16), 0, I32(-16)},
      {"99999999999", vxtInt32, 0, 0, 0, I32(INT32_MAX), kNoFit, {}},
      {"-9223372036854775808", vxtInt64, 0, 0, 0, I64(INT64_MIN), 0, I64(INT64_MIN)},
      {"", vxtInt32, 0, 0, 0, I32(0), kNoFit, {}},
  });
}

TEST(StringMappers, NumbersAreReadWithoutLocale) {
  const uint32_t deDE = 0x0407;
  RunParse(
      {
          {"1.5", vxtDouble, 0, 0, 0, F64(1.5), 0, F64(1.5)},
          {"1,5", vxtDouble, 0, 0, 0, F64(1.0), kNoFit, Bytes(8, 0xEE)},
          {"1.5x", vxtDouble, 0, 0, 0, F64(15.0), kNoFit, {}},
          {"-2.5E3", vxtSingle, 0, 0, 0, F32(-2500.0f), 0, F32(-2500.0f)},
          {"1e39", vxtSingle, 0, 0, 0, F32(3.40282346638528859812e38f), kNoFit, {}},
          {"0.25", vxtExtended, 0, 0, 0, Ext(0.25L), 0, Ext(0.25L)},
          {"1.23456", vxtCurrency, 0, 0, 0, Cur(12346), 0, Cur(12346)},
          {"abc", vxtCurrency, 0, 0, 0, Cur(0), kNoFit, {}},
          {"1e300", vxtCurrency, 0, 0, 0, Cur(INT64_MAX), kNoFit, {}},
          {"12.34", vxtBCD, 5, 1, 0, Cur(123000), kNoFit, {}},
          {"12.3", vxtBCD, 5, 1, 0, Cur(123000), 0, Cur(123000)},
          {"123456", vxtBCD, 4, 0, 0, Cur(99990000), kNoFit, {}},
          {"x", vxtBCD, 4, 0, 0, Cur(0), kNoFit, {}},
      },
      deDE);
}

TEST(StringMappers, DatesInTheSourceLocale) {
  const int32_t day = 693594 + static_cast<int32_t>(vxEncodeDate(2021, 7, 4));
  RunParse({
               {"7/4/2021", vxtDate, 0, 0, 0, I32(day), 0, I32(day)},
               {"no date", vxtDate, 0, 0, 0, I32(1), kNoFit, {}},
               {"13:05:09", vxtTime, 0, 0, 0, I32(47109000), 0, I32(47109000)},
               {"25:00", vxtTime, 0, 0, 0, I32(0), kNoFit, {}},
               {"7/4/2021 1:00:00 AM", vxtDateTime, 0, 0, 0, F64(day * 86400000.0 + 3600000), 0,
                F64(day * 86400000.0 + 3600000)},
               {"junk", vxtDateTime, 0, 0, 0, F64(86400000.0), kNoFit, {}},
           },
           0x0409);
  // The same text under a day-first locale names another day.
  RunParse({{"4.7.2021", vxtDate, 0, 0, 0, I32(day), 0, I32(day)},
            {"7/4/2021", vxtDate, 0, 0, 0, I32(1), kNoFit, {}}},
           0x0407);
}

TEST(StringMappers, GuidsBytesAndCharacters) {
  Bytes zero(16, 0);
  Bytes g = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  RunParse({
      {"{00000000-0000-0000-0000-000000000000}", vxtGuid, 0, 0, 0, zero, 0, zero},
      {"{12345678-9abc-def0-0123-456789ABCDEF}", vxtGuid, 0, 0, 0, g, 0, g},
      {"word", vxtGuid, 0, 0, 0, zero, kNoFit, Bytes(16, 0xEE)},
      {"hello", vxtChar, 0, 0, 0, Bytes{'h'}, 0, Bytes{'h'}},
      {"", vxtWideChar, 0, 0, 0, Bytes{0, 0}, 0, Bytes{0, 0}},
  });
  RunCases({
      {"8-bit to ByteArray(2) best fit", vxtNullString, 10, 0, NS("abc"), vxtByteArray, 2, 0, B, 0, Bytes{'a', 'b'}},
      {"8-bit to ByteArray(2) check", vxtNullString, 10, 0, NS("abc"), vxtByteArray, 2, 0, F, kNoFit, {}},
      {"wide to ByteArray(4)", vxtWideString, 10, 0, WS(u"ab"), vxtByteArray, 4, 0, F, 0, Bytes{'a', 0, 'b', 0}},
      {"wide to ByteArray(3) check", vxtWideString, 10, 0, WS(u"ab"), vxtByteArray, 3, 0, F, kNoFit, {}},
      {"wide 'ab' to WideChar check", vxtWideString, 10, 0, WS(u"ab"), vxtWideChar, 0, 0, F, kNoFit, {}},
      {"wide 'ab' to WideChar best fit", vxtWideString, 10, 0, WS(u"ab"), vxtWideChar, 0, 0, B, 0, Bytes{'a', 0}},
      {"8-bit to Interval", vxtNullString, 10, 0, NS("1"), vxtInterval, 0, 0, B, kNoConverter, {}},
  });
}

TEST(StringMappers, WideTextTooLongForTheAnsiBufferRaises) {
  FieldTable table;
  TvxFieldDescriptor* s = table.Add(vxtWideString, 300);
  std::u16string text(300, u'1');
  try {
    Convert(s, WS(text), table.Add(vxtInt32), dlaBestFit);
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
    EXPECT_NE(std::string(e.what()).find("TvxWideStringMapper.ToInt32/WidecharToMultiByte"), std::string::npos)
        << e.what();
  }
}

TEST(ByteArrayMapper, BytesGuidsAndText) {
  Bytes twenty(20);
  for (int i = 0; i < 20; ++i) twenty[static_cast<size_t>(i)] = static_cast<uint8_t>('a' + i);
  RunCases({
      {"20 into 10 best fit", vxtByteArray, 20, 0, twenty, vxtByteArray, 10, 0, B, 0, Prefix(twenty, 10)},
      {"20 into 10 check", vxtByteArray, 20, 0, twenty, vxtByteArray, 10, 0, F, kNoConverter, {}},
      {"10 into 20 check", vxtByteArray, 10, 0, twenty, vxtByteArray, 20, 0, F, 0, Prefix(twenty, 10)},
      {"8 into Guid check", vxtByteArray, 8, 0, twenty, vxtGuid, 0, 0, F, kNoConverter, {}},
      {"20 into Guid check", vxtByteArray, 20, 0, twenty, vxtGuid, 0, 0, F, 0, Prefix(twenty, 16)},
      {"into ShortString best fit", vxtByteArray, 20, 0, twenty, vxtShortString, 5, 0, B, 0, SS("abcde")},
      {"into ShortString check, too small", vxtByteArray, 20, 0, twenty, vxtShortString, 5, 0, F, kNoConverter, {}},
      {"into NullString check", vxtByteArray, 4, 0, twenty, vxtNullString, 5, 0, F, 0, NS("abcd")},
      {"into WideString best fit", vxtByteArray, 4, 0, twenty, vxtWideString, 2, 0, B, 0, WS(u"ab")},
      {"into WideString check", vxtByteArray, 4, 0, twenty, vxtWideString, 5, 0, F, 0, WS(u"abcd")},
      {"first byte 0 gives empty", vxtByteArray, 4, 0, Bytes{0, 'a', 'b', 'c'}, vxtWideString, 5, 0, F, 0, WS(u"")},
      {"into Int32", vxtByteArray, 4, 0, twenty, vxtInt32, 0, 0, B, kNoConverter, {}},
  });
  // 8 bytes into a GUID under best fit: the rest keeps its content.
  FieldTable table;
  Outcome o = Convert(table.Add(vxtByteArray, 8), twenty, table.Add(vxtGuid), dlaBestFit, 0x77);
  EXPECT_EQ(Prefix(o.target, 8), Prefix(twenty, 8));
  EXPECT_EQ(o.target[8], 0x77);
}

// Every scalar type through a text field and back, in en-US and in a
// locale with a comma decimal separator.
TEST(RoundTrips, EveryScalarTypeThroughText) {
  const int32_t day = 693594 + static_cast<int32_t>(vxEncodeDate(2024, 2, 29));
  Bytes g = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  struct Value {
    TvxFieldType type;
    int32_t units, decimals;
    Bytes bytes;
    bool hasDecimalPoint;  // its text holds the locale's decimal separator
  };
  const std::vector<Value> values = {
      {vxtBoolean, 0, 0, U8(0xFF), false},
      {vxtChar, 0, 0, Bytes{'Q'}, false},
      {vxtWideChar, 0, 0, Bytes{0xAC, 0x20}, false},
      {vxtByte, 0, 0, U8(200), false},
      {vxtWord16, 0, 0, U16(65535), false},
      {vxtWord32, 0, 0, U32(4000000000u), false},
      {vxtInt8, 0, 0, I8(-128), false},
      {vxtInt16, 0, 0, I16(-32768), false},
      {vxtInt32, 0, 0, I32(INT32_MIN), false},
      {vxtInt64, 0, 0, I64(INT64_MIN), false},
      {vxtAutoInc, 0, 0, U32(77), false},
      {vxtRecRev, 0, 0, U32(4294967295u), false},
      {vxtSingle, 0, 0, F32(0.1f), true},
      {vxtDouble, 0, 0, F64(-1234.5678), true},
      {vxtExtended, 0, 0, Ext(2.75L), true},
      {vxtCurrency, 0, 0, Cur(-123456), true},
      {vxtBCD, 8, 2, Cur(1234500), true},
      {vxtDate, 0, 0, I32(day), false},
      {vxtTime, 0, 0, I32(23 * 3600000 + 59 * 60000 + 58000), false},
      {vxtDateTime, 0, 0, F64(day * 86400000.0 + 45296000), false},
      {vxtGuid, 0, 0, g, false},
  };
  for (uint32_t lcid : {0x0409u, 0x0407u}) {
    for (TvxFieldType textType : {vxtShortString, vxtNullString, vxtWideString}) {
      for (const Value& v : values) {
        SCOPED_TRACE("type " + std::to_string(v.type) + " via " + std::to_string(textType) + " locale " +
                     std::to_string(lcid));
        FieldTable table;
        TvxFieldDescriptor* s = table.Add(v.type, v.units, v.decimals);
        TvxFieldDescriptor* t = table.Add(textType, 40, 0, lcid, textType == vxtWideString ? 0 : 1252);
        TvxFieldDescriptor* back = table.Add(v.type, v.units, v.decimals);
        Outcome there = Convert(s, v.bytes, t, dlaFail);
        ASSERT_TRUE(there.offered);
        ASSERT_EQ(there.code, 0);
        Outcome home = Convert(t, there.target, back, dlaFail);
        ASSERT_TRUE(home.offered);
        if (lcid == 0x0407 && v.hasDecimalPoint) {
          // Numbers are written with the field locale's "," but read with
          // ".": the checking routine refuses the text.
          EXPECT_EQ(home.code, kNoFit);
          continue;
        }
        EXPECT_EQ(home.code, 0);
        EXPECT_EQ(home.target, v.bytes);
      }
    }
  }
}

// Source buffers as a damaged record may hold them (a length byte beyond the
// field, no terminator, random bytes): no routine reads past the source
// field or writes past the target field (the sanitizer build checks reads;
// the guards of Convert check writes).
TEST(DamagedSources, NoReadsPastTheField) {
  std::mt19937 rng(12345);
  for (TvxFieldType st : {vxtShortString, vxtNullString, vxtWideString, vxtByteArray, vxtChar, vxtWideChar}) {
    for (int t = 0; t < vxFieldTypeCount; ++t) {
      for (int round = 0; round < 6; ++round) {
        FieldTable table;
        TvxFieldDescriptor* s = table.Add(st, 7, 0, 0, round % 2 ? 1252 : 932);
        int32_t tu = TvxFieldType(t) == vxtByteArray ? 3 : 4;
        TvxFieldDescriptor* tf = table.Add(TvxFieldType(t), tu, 0, 0, round % 3 ? 1250 : 0);
        Bytes src(static_cast<size_t>(s->GetLength()));
        for (auto& b : src) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x20 : 0x80 + rng() % 0x7F);
        if (round == 0) src[0] = 0xFF;  // length byte beyond the field
        for (TvxDataLossAction a : {dlaFail, dlaBestFit}) {
          try {
            Convert(s, src, tf, a);
          } catch (const EvxBaseException&) {
            // A failing code-page call is reported, not a crash.
          }
        }
      }
    }
  }
}
