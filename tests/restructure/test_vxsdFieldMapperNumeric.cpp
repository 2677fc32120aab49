// Boolean, integer, floating-point, currency and BCD sources.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "case_table.h"

using namespace vxtest;

TEST(BooleanMapper, StoredByteIntoEveryTarget) {
  RunCases({
      {"0xFF to Int8", vxtBoolean, 0, 0, U8(0xFF), vxtInt8, 0, 0, F, 0, I8(-1)},
      {"0xFF to Int16", vxtBoolean, 0, 0, U8(0xFF), vxtInt16, 0, 0, F, 0, I16(255)},
      {"0xFF to Int32", vxtBoolean, 0, 0, U8(0xFF), vxtInt32, 0, 0, F, 0, I32(255)},
      {"0xFF to Int64", vxtBoolean, 0, 0, U8(0xFF), vxtInt64, 0, 0, F, 0, I64(-1)},
      {"0xFF to Word16", vxtBoolean, 0, 0, U8(0xFF), vxtWord16, 0, 0, F, 0, U16(1)},
      {"0xFF to Word32", vxtBoolean, 0, 0, U8(0xFF), vxtWord32, 0, 0, F, 0, U32(1)},
      {"0xFF to Double", vxtBoolean, 0, 0, U8(0xFF), vxtDouble, 0, 0, F, 0, F64(-1.0)},
      {"0xFF to Single", vxtBoolean, 0, 0, U8(0xFF), vxtSingle, 0, 0, F, 0, F32(-1.0f)},
      {"0xFF to Extended", vxtBoolean, 0, 0, U8(0xFF), vxtExtended, 0, 0, F, 0, Ext(-1.0L)},
      {"0xFF to Currency", vxtBoolean, 0, 0, U8(0xFF), vxtCurrency, 0, 0, F, 0, Cur(-10000)},
      {"0xFF to BCD", vxtBoolean, 0, 0, U8(0xFF), vxtBCD, 5, 2, F, 0, Cur(-10000)},
      {"0xFF to Byte", vxtBoolean, 0, 0, U8(0xFF), vxtByte, 0, 0, F, 0, U8(0xFF)},
      {"1 to Int64", vxtBoolean, 0, 0, U8(1), vxtInt64, 0, 0, F, 0, I64(1)},
      {"1 to Word16", vxtBoolean, 0, 0, U8(1), vxtWord16, 0, 0, F, 0, U16(1)},
      {"1 to Double", vxtBoolean, 0, 0, U8(1), vxtDouble, 0, 0, F, 0, F64(1.0)},
      {"1 to Currency", vxtBoolean, 0, 0, U8(1), vxtCurrency, 0, 0, F, 0, Cur(10000)},
      {"true to ByteArray", vxtBoolean, 0, 0, U8(7), vxtByteArray, 4, 0, F, 0, Bytes{0xFF}},
      {"true to Char", vxtBoolean, 0, 0, U8(7), vxtChar, 0, 0, F, 0, Bytes{'1'}},
      {"false to WideChar", vxtBoolean, 0, 0, U8(0), vxtWideChar, 0, 0, F, 0, Bytes{'0', 0}},
      {"true to ShortString", vxtBoolean, 0, 0, U8(1), vxtShortString, 5, 0, F, 0, SS("1")},
      {"false to NullString", vxtBoolean, 0, 0, U8(0), vxtNullString, 5, 0, F, 0, NS("0")},
      {"true to WideString", vxtBoolean, 0, 0, U8(1), vxtWideString, 5, 0, F, 0, WS(u"1")},
      {"Boolean to Date", vxtBoolean, 0, 0, U8(1), vxtDate, 0, 0, B, kNoConverter, {}},
  });
}

TEST(IntegerMappers, RangesBooleansAndText) {
  RunCases({
      {"Int32 1 to Boolean check", vxtInt32, 0, 0, I32(1), vxtBoolean, 0, 0, F, 0, U8(0xFF)},
      {"Int32 2 to Boolean check", vxtInt32, 0, 0, I32(2), vxtBoolean, 0, 0, F, kNoFit, {}},
      {"Int32 2 to Boolean best fit", vxtInt32, 0, 0, I32(2), vxtBoolean, 0, 0, B, 0, U8(0xFF)},
      {"Int32 0 to Boolean", vxtInt32, 0, 0, I32(0), vxtBoolean, 0, 0, F, 0, U8(0)},
      {"Int64 2^32 to Boolean check", vxtInt64, 0, 0, I64(4294967296LL), vxtBoolean, 0, 0, F, kNoFit, {}},
      {"Int16 -200 to Int8 best fit", vxtInt16, 0, 0, I16(-200), vxtInt8, 0, 0, B, 0, I8(-128)},
      {"Int16 -200 to Int8 check", vxtInt16, 0, 0, I16(-200), vxtInt8, 0, 0, F, kNoFit, {}},
      {"Int16 -200 to Int8 null", vxtInt16, 0, 0, I16(-200), vxtInt8, 0, 0, N, kNoFit, {}},
      {"Int16 -200 to Int8 no descriptor", vxtInt16, 0, 0, I16(-200), vxtInt8, 0, 0, None, kNoFit, {}},
      {"Word32 3e9 to Int32 best fit", vxtWord32, 0, 0, U32(3000000000u), vxtInt32, 0, 0, B, 0, I32(2147483647)},
      {"Word32 3e9 to Int32 check", vxtWord32, 0, 0, U32(3000000000u), vxtInt32, 0, 0, F, kNoFit, {}},
      {"AutoInc 3e9 to Int64", vxtAutoInc, 0, 0, U32(3000000000u), vxtInt64, 0, 0, F, 0, I64(3000000000LL)},
      {"RecRev 70000 to Word16 best fit", vxtRecRev, 0, 0, U32(70000), vxtWord16, 0, 0, B, 0, U16(65535)},
      {"Int8 -1 to Byte best fit", vxtInt8, 0, 0, I8(-1), vxtByte, 0, 0, B, 0, U8(0)},
      {"Int8 -1 to Word32 check", vxtInt8, 0, 0, I8(-1), vxtWord32, 0, 0, F, kNoFit, {}},
      {"Int8 -5 to Int64 widening", vxtInt8, 0, 0, I8(-5), vxtInt64, 0, 0, F, 0, I64(-5)},
      {"Byte 200 to Int8 check", vxtByte, 0, 0, U8(200), vxtInt8, 0, 0, F, kNoFit, {}},
      {"Byte 200 to Int16", vxtByte, 0, 0, U8(200), vxtInt16, 0, 0, F, 0, I16(200)},
      {"Int16 -32768 to ShortString(5) check", vxtInt16, 0, 0, I16(-32768), vxtShortString, 5, 0, F, kNoFit, {}},
      {"Int16 -32768 to ShortString(6) check", vxtInt16, 0, 0, I16(-32768), vxtShortString, 6, 0, F, 0,
       SS("-32768")},
      {"Int16 -32768 to ShortString(3) best fit", vxtInt16, 0, 0, I16(-32768), vxtShortString, 3, 0, B, 0,
       SS("-32")},
      {"Int16 12 to NullString(3) check", vxtInt16, 0, 0, I16(12), vxtNullString, 3, 0, F, 0, NS("12")},
      {"Int64 min to WideString(20)", vxtInt64, 0, 0, I64(INT64_MIN), vxtWideString, 20, 0, F, 0,
       WS(u"-9223372036854775808")},
      {"Word32 max to NullString(10)", vxtWord32, 0, 0, U32(4294967295u), vxtNullString, 10, 0, F, 0,
       NS("4294967295")},
      {"Int64 max to Currency", vxtInt64, 0, 0, I64(INT64_MAX), vxtCurrency, 0, 0, F, 0,
       Cur(922337203685477LL * 10000)},
      {"Int64 max to Currency best fit", vxtInt64, 0, 0, I64(INT64_MAX), vxtCurrency, 0, 0, B, 0,
       Cur(922337203685477LL * 10000)},
      {"Int32 7 to Char check", vxtInt32, 0, 0, I32(7), vxtChar, 0, 0, F, 0, Bytes{'7'}},
      {"Int32 17 to Char check", vxtInt32, 0, 0, I32(17), vxtChar, 0, 0, F, kNoFit, {}},
      {"Int32 17 to Char best fit", vxtInt32, 0, 0, I32(17), vxtChar, 0, 0, B, 0, Bytes{'1'}},
      {"Int32 -5 to Char best fit", vxtInt32, 0, 0, I32(-5), vxtChar, 0, 0, B, 0, Bytes{'-'}},
      {"Int32 3 to WideChar check", vxtInt32, 0, 0, I32(3), vxtWideChar, 0, 0, F, 0, Bytes{'3', 0}},
      {"Int32 to ByteArray(3)", vxtInt32, 0, 0, I32(1), vxtByteArray, 3, 0, B, kNoConverter, {}},
      {"Int32 to ByteArray(4)", vxtInt32, 0, 0, I32(0x01020304), vxtByteArray, 6, 0, F, 0, Bytes{4, 3, 2, 1}},
      {"Int64 to Single", vxtInt64, 0, 0, I64(16777217), vxtSingle, 0, 0, F, 0, F32(16777216.0f)},
      {"Word16 12345 to BCD(7,2)", vxtWord16, 0, 0, U16(12345), vxtBCD, 7, 2, F, 0, Cur(123450000)},
      {"Word16 12345 to BCD(4,0) check", vxtWord16, 0, 0, U16(12345), vxtBCD, 4, 0, F, kNoFit, {}},
      {"Int32 -42 to BCD(4,1)", vxtInt32, 0, 0, I32(-42), vxtBCD, 4, 1, F, 0, Cur(-420000)},
      {"Int64 5e15 to BCD(16,0) check", vxtInt64, 0, 0, I64(5000000000000000LL), vxtBCD, 16, 0, F, kNoFit, {}},
  });
}

// Integers into null texts, random values and the edges of every source
// type, into texts that hold the longest value (written straight into the
// field), that hold one character less and that hold more: the decimal
// text and its zero, the bytes after it as they were; a text that does not
// fit fails under the checking action and is cut under best fit.
TEST(IntegerMappers, DecimalTextIntoNullTextsOfEveryRoom) {
  struct TSource {
    TvxFieldType Type;
    int64_t Min, Max;
    int Longest;
  };
  const TSource sources[] = {
      {vxtInt8, INT8_MIN, INT8_MAX, 4},        {vxtInt16, INT16_MIN, INT16_MAX, 6},
      {vxtInt32, INT32_MIN, INT32_MAX, 11},    {vxtInt64, INT64_MIN, INT64_MAX, 20},
      {vxtByte, 0, UINT8_MAX, 3},              {vxtWord16, 0, UINT16_MAX, 5},
      {vxtWord32, 0, UINT32_MAX, 10},          {vxtAutoInc, 0, UINT32_MAX, 10},
  };
  std::mt19937_64 rng(77);
  for (const TSource& src : sources) {
    for (const int room : {src.Longest - 1, src.Longest, src.Longest + 9}) {
      for (const TvxDataLossAction action : {dlaFail, dlaBestFit}) {
        SCOPED_TRACE("type " + std::to_string(src.Type) + " into " + std::to_string(room) +
                     (action == dlaFail ? " check" : " best fit"));
        FieldTable t;
        TvxFieldDescriptor* source = t.Add(src.Type);
        TvxFieldDescriptor* target = t.Add(vxtNullString, room);
        std::vector<int64_t> values = {src.Min, src.Max, 0, 1, 9, 10, 99, 100, src.Min + 1, src.Max - 1};
        if (src.Min < 0) values.insert(values.end(), {-1, -9, -10, -100});
        for (int i = 0; i < 300; ++i) {
          // Every length, not mostly the longest: a random number of bits.
          auto v = static_cast<int64_t>(rng()) >> (rng() % 64);
          if (v < src.Min || v > src.Max)  // never for Int64, whose range has no width here
            v = src.Min + static_cast<int64_t>(static_cast<uint64_t>(v) % static_cast<uint64_t>(src.Max - src.Min + 1));
          values.push_back(v);
        }
        for (const int64_t v : values) {
          Bytes raw(8);
          std::memcpy(raw.data(), &v, 8);  // little-endian: the low bytes are the value of the narrower types
          const Outcome o = Convert(source, raw, target, action, 0xEE);
          ASSERT_TRUE(o.offered);
          const std::string text = std::to_string(v);
          const auto cap = static_cast<size_t>(room);
          if (text.size() > cap && action == dlaFail) {
            EXPECT_EQ(o.code, kNoFit) << v;
            continue;
          }
          ASSERT_EQ(o.code, 0) << v;
          const std::string kept = text.substr(0, std::min(text.size(), cap));
          Bytes expected(cap + 1, 0xEE);
          std::memcpy(expected.data(), kept.data(), kept.size());
          expected[kept.size()] = 0;
          ASSERT_EQ(o.target, expected) << v;
        }
      }
    }
  }
}

// Best fit clamps: a value too large for a BCD field becomes the field's
// largest value (not its low digits).
TEST(IntegerMappers, BestFitClampsIntoBcd) {
  RunCases({
      {"Word16 12345 to BCD(4,0) best fit", vxtWord16, 0, 0, U16(12345), vxtBCD, 4, 0, B, 0, Cur(99990000)},
      {"Int32 -12345 to BCD(4,0) best fit", vxtInt32, 0, 0, I32(-12345), vxtBCD, 4, 0, B, 0, Cur(-99990000)},
      {"Int16 1234 to BCD(4,2) best fit", vxtInt16, 0, 0, I16(1234), vxtBCD, 4, 2, B, 0, Cur(999900)},
      {"Int64 5e15 to BCD(16,0) best fit: currency range", vxtInt64, 0, 0, I64(5000000000000000LL), vxtBCD, 16, 0,
       B, 0, Cur(9223372036854770000LL)},
  });
}

TEST(FloatMappers, RoundingClampsAndTolerances) {
  RunCases({
      {"2.5 to Int32 best fit", vxtDouble, 0, 0, F64(2.5), vxtInt32, 0, 0, B, 0, I32(2)},
      {"3.5 to Int32 best fit", vxtDouble, 0, 0, F64(3.5), vxtInt32, 0, 0, B, 0, I32(4)},
      {"2.5 to Int32 check", vxtDouble, 0, 0, F64(2.5), vxtInt32, 0, 0, F, kNoFit, {}},
      {"3.0 to Int32 check", vxtDouble, 0, 0, F64(3.0), vxtInt32, 0, 0, F, 0, I32(3)},
      {"127.4 to Int8 best fit", vxtDouble, 0, 0, F64(127.4), vxtInt8, 0, 0, B, 0, I8(127)},
      {"127.6 to Int8 best fit", vxtDouble, 0, 0, F64(127.6), vxtInt8, 0, 0, B, 0, I8(127)},
      {"1e30 to Int64 best fit", vxtDouble, 0, 0, F64(1e30), vxtInt64, 0, 0, B, 0, I64(INT64_MAX)},
      {"-1e300 to Single best fit", vxtDouble, 0, 0, F64(-1e300), vxtSingle, 0, 0, B, 0, F32(-3.4e38f)},
      {"-1e300 to Single check", vxtDouble, 0, 0, F64(-1e300), vxtSingle, 0, 0, F, kNoFit, {}},
      {"3.40282e38 counts as out of range", vxtDouble, 0, 0, F64(3.40282e38), vxtSingle, 0, 0, F, kNoFit, {}},
      {"1e-46 to Single check", vxtDouble, 0, 0, F64(1e-46), vxtSingle, 0, 0, F, kNoFit, {}},
      {"Single 0.00005 to Boolean check", vxtSingle, 0, 0, F32(0.00005f), vxtBoolean, 0, 0, F, 0, U8(0)},
      {"Double 0.00005 to Boolean best fit", vxtDouble, 0, 0, F64(0.00005), vxtBoolean, 0, 0, B, 0, U8(0xFF)},
      {"Double 0.00005 to Boolean check", vxtDouble, 0, 0, F64(0.00005), vxtBoolean, 0, 0, F, kNoFit, {}},
      {"Double 1.0 to Boolean check", vxtDouble, 0, 0, F64(1.0), vxtBoolean, 0, 0, F, 0, U8(0xFF)},
      {"1.23456 to Currency best fit", vxtDouble, 0, 0, F64(1.23456), vxtCurrency, 0, 0, B, 0, Cur(12346)},
      {"1.23456 to Currency check", vxtDouble, 0, 0, F64(1.23456), vxtCurrency, 0, 0, F, kNoFit, {}},
      {"1.25 to Currency check", vxtDouble, 0, 0, F64(1.25), vxtCurrency, 0, 0, F, 0, Cur(12500)},
      {"1.2345 to Currency best fit", vxtDouble, 0, 0, F64(1.2345), vxtCurrency, 0, 0, B, 0, Cur(12345)},
      {"1.2345 to Currency check", vxtDouble, 0, 0, F64(1.2345), vxtCurrency, 0, 0, F, kNoFit, {}},
      {"1234.5678 to NullString(6) best fit", vxtDouble, 0, 0, F64(1234.5678), vxtNullString, 6, 0, B, 0,
       NS("1234.5")},
      {"1234.5678 to NullString(6) check", vxtDouble, 0, 0, F64(1234.5678), vxtNullString, 6, 0, F, kNoFit, {}},
      {"1234.5678 to NullString(9) check", vxtDouble, 0, 0, F64(1234.5678), vxtNullString, 9, 0, F, 0,
       NS("1234.5678")},
      {"Single 0.1 to NullString(20)", vxtSingle, 0, 0, F32(0.1f), vxtNullString, 20, 0, F, 0,
       NS("0.100000001490116")},
      {"1e20 to ShortString scientific", vxtDouble, 0, 0, F64(1.5e20), vxtShortString, 20, 0, F, 0, SS("1.5E20")},
      {"Extended to ByteArray(8)", vxtExtended, 0, 0, Ext(1.0L), vxtByteArray, 8, 0, B, kNoConverter, {}},
      {"Extended to ByteArray(10)", vxtExtended, 0, 0, Ext(1.0L), vxtByteArray, 10, 0, F, 0, Ext(1.0L)},
      {"Single to ByteArray(4)", vxtSingle, 0, 0, F32(2.0f), vxtByteArray, 4, 0, F, 0, F32(2.0f)},
      {"Single to Double", vxtSingle, 0, 0, F32(0.5f), vxtDouble, 0, 0, F, 0, F64(0.5)},
      {"Extended to Double check", vxtExtended, 0, 0, Ext(1e400L), vxtDouble, 0, 0, F, kNoFit, {}},
      {"Extended to Double best fit", vxtExtended, 0, 0, Ext(-1e400L), vxtDouble, 0, 0, B, 0, F64(-1.7e308)},
      {"7.0 to Char check", vxtDouble, 0, 0, F64(7.0), vxtChar, 0, 0, F, 0, Bytes{'7'}},
      {"7.5 to Char check", vxtDouble, 0, 0, F64(7.5), vxtChar, 0, 0, F, kNoFit, {}},
      {"-7.5 to Char best fit", vxtDouble, 0, 0, F64(-7.5), vxtChar, 0, 0, B, 0, Bytes{'-'}},
      {"123.456 to BCD(5,2) best fit", vxtDouble, 0, 0, F64(123.456), vxtBCD, 5, 2, B, 0, Cur(1234500)},
      {"123.456 to BCD(5,2) check", vxtDouble, 0, 0, F64(123.456), vxtBCD, 5, 2, F, kNoFit, {}},
      {"123.45 to BCD(5,2) check", vxtDouble, 0, 0, F64(123.45), vxtBCD, 5, 2, F, 0, Cur(1234500)},
      {"12345.6 to BCD(4,1) best fit clamps", vxtDouble, 0, 0, F64(12345.6), vxtBCD, 4, 1, B, 0, Cur(9999000)},
      {"-1e300 to BCD(6,2) best fit clamps", vxtDouble, 0, 0, F64(-1e300), vxtBCD, 6, 2, B, 0, Cur(-99999900)},
  });
}

// Not-a-number and infinities: 10002 under the checking action; best fit
// reads a NaN as 0 and clamps an infinity.
TEST(FloatMappers, NanAndInfinity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  RunCases({
      {"NaN to Int32 check", vxtDouble, 0, 0, F64(nan), vxtInt32, 0, 0, F, kNoFit, {}},
      {"NaN to Int32 best fit", vxtDouble, 0, 0, F64(nan), vxtInt32, 0, 0, B, 0, I32(0)},
      {"inf to Int16 best fit", vxtDouble, 0, 0, F64(inf), vxtInt16, 0, 0, B, 0, I16(32767)},
      {"-inf to Int16 check", vxtDouble, 0, 0, F64(-inf), vxtInt16, 0, 0, F, kNoFit, {}},
      {"NaN to Boolean check", vxtDouble, 0, 0, F64(nan), vxtBoolean, 0, 0, F, kNoFit, {}},
      {"NaN to Boolean best fit", vxtDouble, 0, 0, F64(nan), vxtBoolean, 0, 0, B, 0, U8(0)},
      {"NaN to Currency check", vxtDouble, 0, 0, F64(nan), vxtCurrency, 0, 0, F, kNoFit, {}},
      {"-inf to Currency best fit", vxtDouble, 0, 0, F64(-inf), vxtCurrency, 0, 0, B, 0, Cur(-INT64_MAX)},
      {"inf to Single check", vxtDouble, 0, 0, F64(inf), vxtSingle, 0, 0, F, kNoFit, {}},
      {"inf to Single best fit", vxtDouble, 0, 0, F64(inf), vxtSingle, 0, 0, B, 0, F32(3.4e38f)},
      {"NaN to BCD check", vxtDouble, 0, 0, F64(nan), vxtBCD, 8, 2, F, kNoFit, {}},
      {"NaN to BCD best fit", vxtDouble, 0, 0, F64(nan), vxtBCD, 8, 2, B, 0, Cur(0)},
      {"inf to BCD(8,2) best fit", vxtDouble, 0, 0, F64(inf), vxtBCD, 8, 2, B, 0, Cur(9999999900LL)},
      {"NaN to text", vxtDouble, 0, 0, F64(nan), vxtShortString, 10, 0, F, 0, SS("NAN")},
      {"Single NaN to Int8 check", vxtSingle, 0, 0, F32(std::numeric_limits<float>::quiet_NaN()), vxtInt8, 0, 0, F,
       kNoFit, {}},
  });
}

TEST(CurrencyMapper, CountsOfTenThousandths) {
  RunCases({
      {"255.5 to Byte best fit", vxtCurrency, 0, 0, Cur(2555000), vxtByte, 0, 0, B, 0, U8(255)},
      {"254.5 to Byte best fit", vxtCurrency, 0, 0, Cur(2545000), vxtByte, 0, 0, B, 0, U8(254)},
      {"255.5 to Byte check", vxtCurrency, 0, 0, Cur(2555000), vxtByte, 0, 0, F, kNoFit, {}},
      {"254.5 to Byte check", vxtCurrency, 0, 0, Cur(2545000), vxtByte, 0, 0, F, kNoFit, {}},
      {"-2.5 to Int64 best fit", vxtCurrency, 0, 0, Cur(-25000), vxtInt64, 0, 0, B, 0, I64(-2)},
      {"1.0 to Boolean check", vxtCurrency, 0, 0, Cur(10000), vxtBoolean, 0, 0, F, 0, U8(0xFF)},
      {"2.0 to Boolean check", vxtCurrency, 0, 0, Cur(20000), vxtBoolean, 0, 0, F, kNoFit, {}},
      {"12.3456 to BCD(20,4)", vxtCurrency, 0, 0, Cur(123456), vxtBCD, 20, 4, F, 0, Cur(123456)},
      {"12.3456 to BCD(10,2) best fit", vxtCurrency, 0, 0, Cur(123456), vxtBCD, 10, 2, B, 0, Cur(123400)},
      {"12.3456 to BCD(10,2) check", vxtCurrency, 0, 0, Cur(123456), vxtBCD, 10, 2, F, kNoFit, {}},
      {"BCD 12345 to BCD(4,0) best fit clamps", vxtBCD, 8, 2, Cur(123450000), vxtBCD, 4, 0, B, 0, Cur(99990000)},
      {"min count to Currency", vxtCurrency, 0, 0, Cur(INT64_MIN), vxtCurrency, 0, 0, F, 0, Cur(-INT64_MAX)},
      {"1.5 to Double", vxtCurrency, 0, 0, Cur(15000), vxtDouble, 0, 0, F, 0, F64(1.5)},
      {"1.5 to NullString", vxtCurrency, 0, 0, Cur(15000), vxtNullString, 10, 0, F, 0, NS("1.5")},
      {"9.0 to Char check", vxtCurrency, 0, 0, Cur(90000), vxtChar, 0, 0, F, 0, Bytes{'9'}},
      {"10.0 to Char check", vxtCurrency, 0, 0, Cur(100000), vxtChar, 0, 0, F, kNoFit, {}},
      {"to ByteArray(8)", vxtCurrency, 0, 0, Cur(5), vxtByteArray, 8, 0, F, 0, Cur(5)},
      {"to ByteArray(7)", vxtCurrency, 0, 0, Cur(5), vxtByteArray, 7, 0, B, kNoConverter, {}},
  });
}

TEST(ExtendedCodec, RoundTripsAndSpecialValues) {
  for (long double v : {0.0L, -0.0L, 1.0L, -2.5L, 1e-4000L, 1e4000L, 3.14159265358979323846L,
                        std::numeric_limits<long double>::denorm_min()}) {
    uint8_t b[10];
    vxExtendedStore(b, v);
    long double r = vxExtendedLoad(b);
    EXPECT_EQ(r, v);
    EXPECT_EQ(std::signbit(r), std::signbit(v));
  }
  uint8_t b[10];
  vxExtendedStore(b, 1.0L);
  const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(0, std::memcmp(b, one, 10));
  vxExtendedStore(b, std::numeric_limits<long double>::infinity());
  EXPECT_TRUE(std::isinf(vxExtendedLoad(b)));
  vxExtendedStore(b, std::numeric_limits<long double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(vxExtendedLoad(b)));
}

// Doubles into BCD fields take the value's text of 15 significant digits,
// laid into the field without rounding: the converter's result equals the
// BCD routines' over that text, for random values and field shapes.
TEST(FloatMappers, DoubleToBcdMatchesTheBcdRoutines) {
  std::mt19937_64 rng(7);
  FieldTable table;
  TvxFieldDescriptor* source = table.Add(vxtDouble);
  for (int shape = 0; shape < 60; ++shape) {
    int32_t s = static_cast<int32_t>(rng() % 5);
    int32_t p = s + 1 + static_cast<int32_t>(rng() % 16);
    TvxFieldDescriptor* target = table.Add(vxtBCD, p, s);
    ASSERT_EQ(target->GetUnits(), p);
    TvxFieldMapperDescriptor best(dlaBestFit), fail(dlaFail);
    TvxFieldMapperMethod mb, mc;
    auto ob = TvxBaseFieldMapper::FindFieldMapper(source, nullptr, target, nullptr, &best, mb);
    auto oc = TvxBaseFieldMapper::FindFieldMapper(source, nullptr, target, nullptr, &fail, mc);
    for (int i = 0; i < 400; ++i) {
      double mant = static_cast<double>(rng() % 1000000000000ull) / 1e6;
      double v = mant * std::pow(10.0, static_cast<int>(rng() % 24) - 12) * ((rng() & 1) ? -1 : 1);
      if (i % 7 == 0) v = std::round(v * 100) / 100;  // values with few decimals
      TvxBcd b = vxDoubleToBcd(v);
      uint8_t buf[sizeof(TvxBcd)];
      uint32_t flags = vxBcdToBcdField(b, buf, p, s);
      TvxBcd r;
      std::memcpy(&r, buf, sizeof r);
      int64_t want = 0;
      bool fits = !(flags & vxBcdLossAbove) && vxBcdToCurr(r, want);
      int64_t got = 0;
      int32_t code = mc(&v, &got);
      SCOPED_TRACE(std::to_string(v) + " into BCD(" + std::to_string(p) + "," + std::to_string(s) + ")");
      if (fits && flags == 0) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(code, kNoFit);
      }
      code = mb(&v, &got);
      EXPECT_EQ(code, 0);
      if (fits) {
        EXPECT_EQ(got, want);
      }
    }
  }
}
