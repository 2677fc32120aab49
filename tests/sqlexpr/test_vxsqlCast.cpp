// CAST (conversions, ranges, truncation, bad text, locale options, the
// stored form) and the length functions CHAR_LENGTH and OCTET_LENGTH.
#include <cmath>

#include "sqlfunc_test_util.h"
#include "vxllFormatSettings.h"
#include "vxsdDataDictionary.h"

using namespace functest;

namespace {

class SqlCast : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
  TvxSqlBlock script_{nullptr, nullptr};
  TExprStatement stmt_{&script_, nullptr};

  TvxVariant Value(std::unique_ptr<TvxSqlSimpleFunc> f) {
    auto e = FnExpr(&stmt_, std::move(f));
    return Eval(*e);
  }
  std::string Error(std::unique_ptr<TvxSqlSimpleFunc> f) {
    auto e = FnExpr(&stmt_, std::move(f));
    return Raised([&] { Eval(*e); });
  }
};

TEST_F(SqlCast, NullAndIntegers) {
  auto n = FnExpr(&stmt_, Cast(nullptr, vxtInt32));
  EXPECT_TRUE(Eval(*n).IsNull());
  EXPECT_TRUE(n->IsConstant(nullptr));
  EXPECT_EQ(Sql(*n), " CAST(NULL AS  INT )");

  struct Ok {
    std::function<std::unique_ptr<TvxSqlFac>()> src;
    uint8_t type;
    int64_t expected;
  } ok[] = {
      {[] { return Float("3.99"); }, vxtInt32, 3},     {[] { return Float("-3.99"); }, vxtInt32, -3},
      {[] { return Str(u"12"); }, vxtInt16, 12},       {[] { return Int(-128); }, vxtInt8, -128},
      {[] { return Int(65535); }, vxtWord16, 65535},   {[] { return Int(255); }, vxtByte, 255},
      {[] { return Int(4294967295LL); }, vxtWord32, 4294967295LL},
      {[] { return Int(INT64_MIN); }, vxtInt64, INT64_MIN},
  };
  for (auto& c : ok) {
    TvxVariant v = Value(Cast(E(c.src()), c.type));
    EXPECT_EQ(v.AsInt64(), c.expected) << int(c.type);
  }
  // TRUE casts to 1 (and not the OLE -1).
  auto b = std::make_unique<TvxSqlBooleanLiteral>(nullptr);
  b->Value = TvxVariant(true);
  EXPECT_EQ(Value(Cast(E(LitFac(std::move(b))), vxtInt32)).AsInt64(), 1);

  struct Bad {
    int64_t value;
    uint8_t type;
    const char* message;
  } bad[] = {
      {256, vxtByte, "Range error while casting: byte value out of range:256"},
      {-1, vxtByte, "Range error while casting: byte value out of range:-1"},
      {65536, vxtWord16, "Range error while casting: word value out of range:65536"},
      {-1, vxtWord16, "Range error while casting: word value out of range:-1"},
      {2147483648LL, vxtInt32, "Range error while casting: integer value out of range:2147483648"},
      {-129, vxtInt8, "Range error while casting: shortint value out of range:-129"},
      {40000, vxtInt16, "Range error while casting: smallint value out of range:40000"},
      {4294967296LL, vxtAutoInc, "Range error while casting: dword value out of range:4294967296"},
  };
  for (auto& c : bad) EXPECT_EQ(Error(Cast(E(Int(c.value)), c.type)), c.message);
  // Malformed text raises the conversion error; a huge double is refused
  // instead of being converted with undefined behaviour.
  EXPECT_NE(Error(Cast(E(Str(u"12x")), vxtInt32)), "(nothing raised)");
  EXPECT_NE(Error(Cast(E(Float("1e300")), vxtInt64)), "(nothing raised)");
}

TEST_F(SqlCast, Booleans) {
  EXPECT_EQ(Error(Cast(E(Str(u"yes")), vxtBoolean)), "Error in statement: Invalid cast");
  EXPECT_TRUE(Value(Cast(E(Str(u"true")), vxtBoolean)).AsBoolean());
  EXPECT_FALSE(Value(Cast(E(Str(u"FALSE")), vxtBoolean)).AsBoolean());
  EXPECT_TRUE(Value(Cast(E(Float("0.5")), vxtBoolean)).AsBoolean());
  EXPECT_FALSE(Value(Cast(E(Int(0)), vxtBoolean)).AsBoolean());
  EXPECT_EQ(Error(Cast(E(Date("'2020-01-01'")), vxtBoolean)), "Error in statement: Invalid cast");
}

TEST_F(SqlCast, DecimalsAndMoney) {
  TvxVariant d = Value(Cast(E(Float("1.23456")), vxtBCD, 10, 2));
  EXPECT_EQ(d.VarType(), vxvtCurrency);
  EXPECT_EQ(d.RawInt(), 12300);  // 1.2346 after four places, digits below the scale dropped
  EXPECT_EQ(Value(Cast(E(Float("-1.239")), vxtCurrency, 10, 2)).RawInt(), -12300);
  EXPECT_EQ(Error(Cast(E(Int(1)), vxtBCD, 2, 2)), "DECIMAL precision must be greater than scale");
  EXPECT_EQ(Error(Cast(E(Int(123)), vxtBCD, 2, 0)), "BCD overflow");
  EXPECT_EQ(Value(Cast(E(Int(99)), vxtBCD, 2, 0)).RawInt(), 990000);
  EXPECT_EQ(Value(Cast(E(Str(u"1234.5")), vxtDouble)).AsDouble(), 1234.5);
  EXPECT_FLOAT_EQ(static_cast<float>(Value(Cast(E(Float("0.1")), vxtSingle)).AsDouble()), 0.1f);
  EXPECT_NE(Error(Cast(E(Str(u"abc")), vxtDouble)), "(nothing raised)");
}

TEST_F(SqlCast, DatesAndTimes) {
  EXPECT_EQ(Error(Cast(E(Str(u"2024-02-30")), vxtDate)),
            "Error in statement: Cast error: The string \"2024-02-30\" does not represent a valid SQL date");
  EXPECT_EQ(Error(Cast(E(Str(u"25:00:00")), vxtTime)),
            "Error in statement: Cast error: The string \"25:00:00\" does not represent a valid SQL time");
  EXPECT_EQ(Error(Cast(E(Str(u"2024-01-01")), vxtDateTime)),
            "Error in statement: Cast error: The string \"2024-01-01\" does not represent a valid SQL timestamp");
  EXPECT_DOUBLE_EQ(Value(Cast(E(Str(u"10:20:30")), vxtTime)).AsDouble(), vxEncodeTime(10, 20, 30, 0));
  EXPECT_DOUBLE_EQ(Value(Cast(E(Str(u"2024-02-29")), vxtDate)).AsDouble(), vxEncodeDate(2024, 2, 29));
  EXPECT_DOUBLE_EQ(Value(Cast(E(Float("45000.75")), vxtDate)).AsDouble(), 45000.0);
  EXPECT_EQ(Error(Cast(E(Int(1)), vxtTime)), "Error in statement: Invalid cast");
  // A pure time becomes a moment of today.
  auto onlyTime = Value(Cast(E(Fn(Cast(E(Str(u"10:00:00")), vxtTime))), vxtDateTime)).AsDouble();
  EXPECT_GT(onlyTime, 1.0);
  EXPECT_NEAR(onlyTime - std::trunc(onlyTime), vxEncodeTime(10, 0, 0, 0), 1e-9);
}

TEST_F(SqlCast, Strings) {
  EXPECT_EQ(Error(Cast(E(Int(12345)), vxtNullString, 3)), "Error in statement: Invalid cast string data truncation");
  EXPECT_EQ(Value(Cast(E(Str(u"abcdef")), vxtNullString, 3)).AsOleStr(), u"abc");
  EXPECT_EQ(Value(Cast(E(Str(u"ab")), vxtNullString, 3, 1)).AsOleStr(), u"ab ");
  EXPECT_EQ(Value(Cast(E(Str(u"abcd")), vxtNullString, 3, 1)).AsOleStr(), u"abc");
  EXPECT_EQ(Value(Cast(E(Int(-42)), vxtNullString, 10)).AsOleStr(), u"-42");
  EXPECT_EQ(Value(Cast(E(Float("2.5")), vxtNullString, 10)).AsOleStr(), u"2.5");
  // Fractions keep their sign and leading zero; 0 stays "0".
  EXPECT_EQ(Value(Cast(E(Float("-0.5")), vxtNullString, 10)).AsOleStr(), u"-0.5");
  EXPECT_EQ(Value(Cast(E(Float("0.0")), vxtNullString, 10)).AsOleStr(), u"0");
  EXPECT_EQ(Value(Cast(E(Date("'2024-02-29'")), vxtNullString, 20)).AsOleStr(), u"DATE'2024-02-29'");
  auto ts = std::make_unique<TvxSqlTimestampLiteral>(nullptr);
  ts->SetText("'2024-02-29 10:20:30'");
  EXPECT_EQ(Value(Cast(E(LitFac(std::move(ts))), vxtNullString, 40)).AsOleStr(), u"TIMESTAMP'2024-02-29 10:20:30'");
  auto tm = std::make_unique<TvxSqlTimeLiteral>(nullptr);
  tm->SetText("'10:20:30'");
  EXPECT_EQ(Value(Cast(E(LitFac(std::move(tm))), vxtNullString, 40)).AsOleStr(), u"TIME'10:20:30'");
  auto b = std::make_unique<TvxSqlBooleanLiteral>(nullptr);
  b->Value = TvxVariant(false);
  EXPECT_EQ(Value(Cast(E(LitFac(std::move(b))), vxtNullString, 5)).AsOleStr(), u"FALSE");
  // Targets without a conversion.
  EXPECT_EQ(Error(Cast(E(Int(1)), vxtInterval)), "Error in statement: Invalid cast");
  EXPECT_EQ(Error(Cast(E(Int(1)), vxtByteArray)), "Error in statement: Invalid cast");
  EXPECT_EQ(Error(Cast(E(Int(1)), vxtGuid)), "Error in statement: Invalid cast");
  EXPECT_EQ(Error(Cast(E(Str(u"x")), vxtBlob)), "Error in statement: Invalid cast");
  EXPECT_TRUE(Value(Cast(E(Blob("[0102]")), vxtBlob)).IsByteArray());
}

TEST_F(SqlCast, LocaleOptionsAndStoredForm) {
  auto c = Cast(E(Str(u"x")), vxtNullString, 10);
  c->SetLocaleName("English (United States)");
  c->HasCompareFlags = 1;
  c->CompareFlags = TvxLocaleDescriptor::kIgnoreWidth;
  auto e = FnExpr(&stmt_, std::move(c));
  auto* cast = static_cast<TvxSqlsfCast*>(FuncOf(*e));
  TvxLocaleDescriptor* d = cast->GetLocaleDescriptor(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->GetIgnoreWidth());
  EXPECT_EQ(cast->GetLocaleDescriptor(nullptr), d);  // made once
  // Stored and read back: type, size and decimals stay, the options do not.
  auto back = RoundTrip(*e, &stmt_);
  auto* be = static_cast<TvxSqlSimpleExpression*>(back.get());
  auto* bc = static_cast<TvxSqlsfCast*>(FuncOf(*be));
  EXPECT_EQ(bc->TargetType, vxtNullString);
  EXPECT_EQ(bc->TargetSize, 10);
  EXPECT_TRUE(bc->GetLocaleName().empty());
  EXPECT_FALSE(bc->IsEqual(cast));
  EXPECT_EQ(Sql(*be), Sql(*e));
  // A locale given by number.
  auto byNumber = Cast(E(Str(u"x")), vxtNullString, 10);
  byNumber->LocaleId = 0x409;
  auto ne = FnExpr(&stmt_, std::move(byNumber));
  TvxLocaleDescriptor* nd = static_cast<TvxSqlsfCast*>(FuncOf(*ne))->GetLocaleDescriptor(nullptr);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->GetLocale(), 0x409u);
  // Without options the locale is the source's.
  auto plain = FnExpr(&stmt_, Cast(E(Str(u"x")), vxtNullString, 10));
  EXPECT_EQ(static_cast<TvxSqlsfCast*>(FuncOf(*plain))->GetLocaleDescriptor(nullptr), nullptr);
  EXPECT_NO_THROW(FuncOf(*plain)->CheckType(nullptr, vxtWideString));
  EXPECT_ANY_THROW(FuncOf(*plain)->CheckType(nullptr, vxtInt32));
}

TEST_F(SqlCast, Lengths) {
  struct Case {
    std::function<std::unique_ptr<TvxSqlFac>()> arg;
    uint8_t units;
    bool octetFunction;
    int64_t expected;
  } cases[] = {
      {[] { return Str(u"abc"); }, 0, false, 3},
      {[] { return Str(u"abc", true); }, 1, false, 6},
      {[] { return Str(u"abc", true); }, 0, false, 3},
      {[] { return Str(u"abc"); }, 1, false, 3},
      {[] { return Blob("[00112233445566778899]"); }, 0, true, 10},
      {[] { return Str(u"abc"); }, 0, true, 3},
      {[] { return Str(u"abc", true); }, 0, true, 6},
  };
  for (auto& c : cases) {
    std::unique_ptr<TvxSqlSimpleFunc> f;
    if (c.octetFunction) {
      auto o = std::make_unique<TvxSqlsfOctetLen>(nullptr);
      o->Argument = E(c.arg());
      f = std::move(o);
    } else {
      auto l = std::make_unique<TvxSqlsfCharLen>(nullptr);
      l->Argument = E(c.arg());
      l->Units = c.units;
      f = std::move(l);
    }
    auto e = FnExpr(&stmt_, std::move(f));
    EXPECT_EQ(Eval(*e).AsInt64(), c.expected) << Sql(*e);
    EXPECT_EQ(e->GetResultType(nullptr), vxtInt32);
    auto back = RoundTrip(*e, &stmt_);
    EXPECT_TRUE(back->IsEqual(e.get())) << Sql(*e);
  }
  auto l = std::make_unique<TvxSqlsfCharLen>(nullptr);
  l->Argument = E(Fn(Cast(nullptr, vxtNullString, 3)));
  EXPECT_TRUE(Value(std::move(l)).IsNull());
  auto o = std::make_unique<TvxSqlsfCharLen>(nullptr);
  o->Argument = E(Str(u"ab"));
  o->Units = 1;
  EXPECT_EQ(Sql(*FnExpr(&stmt_, std::move(o))), " CHAR_LENGTH('ab' USING OCTETS )");
}

}  // namespace
