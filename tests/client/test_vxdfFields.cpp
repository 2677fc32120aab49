// Field classes over the framework's native buffers: values at their limits
// and nulls round-trip through a dataset record, the buffers hold the
// native forms, text conversions follow the locale; parameters move the
// same native forms.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_test_dataset.h"
#include "vxdfParams.h"
#include "vxllStartup.h"

using namespace clienttest;

namespace {

std::vector<uint8_t> LE(uint64_t v, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
template <class T>
std::vector<uint8_t> Raw(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

class FieldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxFoundationStartup(); }

  // A dataset with one field of the given type, in the insert state.
  TField* Single(TFieldType type, int32_t size = 0) {
    ds = std::make_unique<TMemDataSet>(std::vector<ColumnDef>{{"F", type, size}});
    ds->Open();
    ds->Append();
    return ds->FieldByName("F");
  }
  // Posts, re-reads the record from the dataset, answers the field.
  TField* Reread() {
    ds->Post();
    ds->Close();
    ds->Open();
    ds->First();
    return ds->FieldByName("F");
  }
  static std::vector<uint8_t> Native(TField* f) {
    std::vector<uint8_t> b(static_cast<size_t>(f->GetDataSize()), 0xCC);
    EXPECT_TRUE(f->GetData(b.data()));
    return b;
  }

  std::unique_ptr<TMemDataSet> ds;
};

// Integers at their limits: stored, read back, native bytes; out of range refused.
TEST_F(FieldTest, IntegersAtTheirLimits) {
  struct Case {
    TFieldType type;
    int64_t value;
    bool fits;
    size_t width;
  };
  const Case cases[] = {
      {ftSmallint, INT16_MIN, true, 2},  {ftSmallint, INT16_MAX, true, 2},  {ftSmallint, INT16_MAX + 1, false, 2},
      {ftSmallint, INT16_MIN - 1, false, 2}, {ftWord, 0, true, 2},          {ftWord, UINT16_MAX, true, 2},
      {ftWord, -1, false, 2},            {ftWord, UINT16_MAX + 1, false, 2}, {ftInteger, INT32_MIN, true, 4},
      {ftInteger, INT32_MAX, true, 4},   {ftInteger, int64_t{INT32_MAX} + 1, false, 4},
      {ftAutoInc, INT32_MAX, true, 4},   {ftLargeint, INT64_MIN, true, 8},  {ftLargeint, INT64_MAX, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(vxdfFieldTypeName(c.type)) + " " + std::to_string(c.value));
    TField* f = Single(c.type);
    EXPECT_EQ(f->GetDataSize(), static_cast<int32_t>(c.width));
    if (!c.fits) {
      EXPECT_THROW(f->SetAsLargeInt(c.value), EDatabaseError);
      EXPECT_TRUE(f->IsNull()) << "a refused value leaves the field as it was";
      ds->Cancel();
      continue;
    }
    f->SetAsLargeInt(c.value);
    EXPECT_EQ(Native(f), LE(static_cast<uint64_t>(c.value), c.width));
    f = Reread();
    EXPECT_EQ(f->GetAsLargeInt(), c.value);
    EXPECT_EQ(f->GetAsString(), std::to_string(c.value));
    EXPECT_FALSE(f->GetAsVariant().IsNull());
  }
}

TEST_F(FieldTest, BooleansAreSixteenBits) {
  TField* f = Single(ftBoolean);
  EXPECT_EQ(f->GetDataSize(), 2);
  f->SetAsBoolean(true);
  EXPECT_EQ(Native(f), LE(0xFFFF, 2)) << "true is written as -1";
  int16_t one = 1;
  f->SetData(&one);
  EXPECT_TRUE(f->GetAsBoolean()) << "any non-zero value reads as true";
  f->SetAsString("False");
  EXPECT_EQ(Native(f), LE(0, 2));
  EXPECT_THROW(f->SetAsString("maybe"), EDatabaseError);
  f = Reread();
  EXPECT_EQ(f->GetAsString(), "False");
}

TEST_F(FieldTest, FloatsAndCurrencyAreDoubles) {
  for (double v : {DBL_MAX, -DBL_MAX, DBL_TRUE_MIN, 0.0, -1.5}) {
    SCOPED_TRACE(v);
    TField* f = Single(ftFloat);
    f->SetAsFloat(v);
    EXPECT_EQ(Native(f), Raw(v));
    f = Reread();
    EXPECT_EQ(f->GetAsFloat(), v);
  }
  TField* c = Single(ftCurrency);
  c->SetAsCurrency(12345);  // 1.2345
  EXPECT_EQ(Native(c), Raw(1.2345)) << "a currency buffer holds the value, not ten-thousandths";
  c = Reread();
  EXPECT_EQ(c->GetAsCurrency(), 12345);
  EXPECT_EQ(c->GetAsVariant().VarType(), vxvtCurrency);
  TField* i = Single(ftInteger);
  EXPECT_THROW(i->SetAsFloat(3e10), EDatabaseError);
}

TEST_F(FieldTest, BcdIsTheFoundationRecord) {
  TField* f = Single(ftBCD, 4);
  EXPECT_EQ(f->GetDataSize(), 34);
  TvxBcd big = vxStrToBcdSep("-1234567890123456789012345678901234567890.1234", '.');
  f->SetAsBCD(big);
  EXPECT_EQ(Native(f), Raw(big));
  f = Reread();
  EXPECT_EQ(vxBcdTextSep(f->GetAsBCD(), '.'), "-1234567890123456789012345678901234567890.1234");
  // With a precision the value is fitted: surplus decimals drop, lost
  // integer digits raise 9985.
  TField* g = Single(ftBCD, 2);
  static_cast<TBCDField*>(g)->SetPrecision(10);
  g->SetAsBCD(vxStrToBcdSep("123.456", '.'));
  EXPECT_EQ(vxBcdTextSep(g->GetAsBCD(), '.'), "123.45");
  try {
    g->SetAsBCD(vxStrToBcdSep("123456789.5", '.'));
    ADD_FAILURE() << "no overflow";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9985);
  }
  EXPECT_EQ(vxBcdTextSep(g->GetAsBCD(), '.'), "123.45") << "the failed store changed nothing";
  g->SetAsCurrency(25000);
  EXPECT_EQ(g->GetAsCurrency(), 25000);
}

TEST_F(FieldTest, StringsAreNullTerminatedAndCut) {
  TField* f = Single(ftString, 5);
  EXPECT_EQ(f->GetDataSize(), 6);
  f->SetAsString("abcde");
  EXPECT_EQ(Native(f), Text("abcde"));
  f->SetAsString("abcdefgh");
  EXPECT_EQ(f->GetAsString(), "abcde") << "longer texts are cut to Size";
  f->SetAsString("ab");
  EXPECT_EQ(Native(f), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0}));
  f->SetAsString("");
  EXPECT_FALSE(f->IsNull()) << "an empty text is a value";
  f->SetAsInteger(-42);
  EXPECT_EQ(f->GetAsInteger(), -42);
  f = Reread();
  EXPECT_EQ(f->GetAsString(), "-42");
  TField* fixed = Single(ftFixedChar, 4);
  fixed->SetAsString("ab  ");
  EXPECT_EQ(fixed->GetAsString(), "ab") << "fixed-length texts read without trailing blanks";
}

TEST_F(FieldTest, WideStringsAreUtf16) {
  TField* f = Single(ftWideString, 3);
  EXPECT_EQ(f->GetDataSize(), 8);
  std::u16string text = u"a\U0001F600";  // a and a surrogate pair: 3 units
  f->SetAsWideString(text);
  std::vector<uint8_t> n = Native(f);
  EXPECT_EQ(n, (std::vector<uint8_t>{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  f = Reread();
  EXPECT_EQ(f->GetAsWideString(), text);
  EXPECT_EQ(f->GetAsVariant().VarType(), vxvtOleStr);
}

TEST_F(FieldTest, GuidsAreTheirBracedText) {
  TField* f = Single(ftGuid);
  EXPECT_EQ(f->GetSize(), 38);
  EXPECT_EQ(f->GetDataSize(), 39);
  f->SetAsString("{01234567-89ab-cdef-0011-223344556677}");
  EXPECT_EQ(f->GetAsString(), "{01234567-89AB-CDEF-0011-223344556677}");
  EXPECT_THROW(f->SetAsString("{not a guid}"), EDatabaseError);
}

TEST_F(FieldTest, DatesAreDaysTimesAreMilliseconds) {
  struct Case {
    TFieldType type;
    TvxDateTime value;
    std::vector<uint8_t> native;
  };
  const double ms = 86400000.0;
  const Case cases[] = {
      {ftDate, vxEncodeDate(1, 1, 1), LE(1, 4)},
      {ftDate, vxEncodeDate(1899, 12, 30), LE(693594, 4)},
      {ftDate, vxEncodeDate(9999, 12, 31), LE(3652059, 4)},
      {ftTime, vxEncodeTime(0, 0, 0, 0), LE(0, 4)},
      {ftTime, vxEncodeTime(23, 59, 59, 999), LE(86399999, 4)},
      {ftDateTime, vxEncodeDate(1, 1, 1), Raw(1 * ms)},
      {ftDateTime, vxEncodeDate(9999, 12, 31) + vxEncodeTime(23, 59, 59, 999), Raw(3652059 * ms + 86399999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(vxdfFieldTypeName(c.type)) + " " + std::to_string(c.value));
    TField* f = Single(c.type);
    f->SetAsDateTime(c.value);
    EXPECT_EQ(Native(f), c.native);
    f = Reread();
    EXPECT_NEAR(f->GetAsDateTime(), c.value, 1e-9);
    EXPECT_EQ(f->GetAsVariant().VarType(), vxvtDate);
  }
}

TEST_F(FieldTest, BytesAndVarBytes) {
  TField* f = Single(ftBytes, 4);
  f->SetAsVariant(TvxVariant::ByteArray({1, 2, 3, 4, 5}, 0));
  EXPECT_EQ(Native(f), (std::vector<uint8_t>{1, 2, 3, 4})) << "cut to Size";
  TField* v = Single(ftVarBytes, 4);
  EXPECT_EQ(v->GetDataSize(), 6);
  v->SetAsVariant(TvxVariant::ByteArray({9, 8}, 0));
  EXPECT_EQ(Native(v), (std::vector<uint8_t>{2, 0, 9, 8, 0, 0}));
  v = Reread();
  EXPECT_EQ(v->GetAsVariant().RawBytes(), (std::vector<uint8_t>{9, 8}));
}

// Every field class starts null in a new record, takes a value, clears to
// null again, and keeps null across a post.
TEST_F(FieldTest, NullsInEveryFieldClass) {
  struct Case {
    TFieldType type;
    int32_t size;
    TvxVariant value;
  };
  const Case cases[] = {
      {ftString, 5, TvxVariant::AnsiString("x")}, {ftFixedChar, 5, TvxVariant::AnsiString("x")},
      {ftWideString, 5, TvxVariant(u"x")},         {ftSmallint, 0, TvxVariant(int32_t{1})},
      {ftInteger, 0, TvxVariant(int32_t{1})},      {ftWord, 0, TvxVariant(int32_t{1})},
      {ftAutoInc, 0, TvxVariant(int32_t{1})},      {ftLargeint, 0, TvxVariant(int64_t{1})},
      {ftBoolean, 0, TvxVariant(true)},            {ftFloat, 0, TvxVariant(1.5)},
      {ftCurrency, 0, TvxVariant::Currency(15000)}, {ftBCD, 4, TvxVariant::Currency(15000)},
      {ftFMTBcd, 4, TvxVariant(1.5)},              {ftDate, 0, TvxVariant::Date(40000)},
      {ftTime, 0, TvxVariant::Date(0.5)},          {ftDateTime, 0, TvxVariant::Date(40000.5)},
      {ftBytes, 2, TvxVariant::ByteArray({1, 2}, 0)}, {ftVarBytes, 2, TvxVariant::ByteArray({1}, 0)},
      {ftGuid, 0, TvxVariant::AnsiString("{01234567-89AB-CDEF-0011-223344556677}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vxdfFieldTypeName(c.type));
    TField* f = Single(c.type, c.size);
    EXPECT_TRUE(f->IsNull());
    EXPECT_TRUE(f->GetAsVariant().IsNull());
    EXPECT_EQ(f->GetAsString(), "");
    f->SetAsVariant(c.value);
    EXPECT_FALSE(f->IsNull());
    f->SetAsVariant(TvxVariant::Null());
    EXPECT_TRUE(f->IsNull());
    f = Reread();
    EXPECT_TRUE(f->IsNull()) << "null survives the post";
    ds->Edit();
    f->SetAsVariant(c.value);
    f = Reread();
    EXPECT_FALSE(f->IsNull());
  }
}

// Text conversions follow the process's format settings: two locales.
TEST_F(FieldTest, TextConversionsFollowTheLocale) {
  TvxFormatSettings saved = vxGlobalFormatSettings();
  struct Case {
    uint32_t lcid;
    const char* decimal;  // 1.5 as text
    const char* date;     // 2024-03-09 as text
  };
  for (const Case& c : {Case{0x0409, "1.5", "3/9/2024"}, Case{0x0407, "1,5", "09.03.2024"}}) {
    SCOPED_TRACE(c.lcid);
    vxGlobalFormatSettings() = vxLocaleFormatSettings(c.lcid);
    TField* f = Single(ftFloat);
    f->SetAsString(c.decimal);
    EXPECT_EQ(f->GetAsFloat(), 1.5);
    EXPECT_EQ(f->GetAsString(), c.decimal);
    TField* d = Single(ftDate);
    d->SetAsString(c.date);
    EXPECT_EQ(d->GetAsDateTime(), vxEncodeDate(2024, 3, 9));
    EXPECT_EQ(d->GetAsString(), c.date);
  }
  vxGlobalFormatSettings() = saved;
}

// Parameters carry the same native buffers.
TEST(ParamTest, NativeBuffersRoundTrip) {
  vxFoundationStartup();
  struct Case {
    TFieldType type;
    TvxVariant value;
  };
  const Case cases[] = {
      {ftString, TvxVariant::AnsiString("text")}, {ftWideString, TvxVariant(u"w\U0001F600")},
      {ftSmallint, TvxVariant::Smallint(-32768)}, {ftWord, TvxVariant::Word(65535)},
      {ftInteger, TvxVariant(INT32_MIN)},          {ftLargeint, TvxVariant(INT64_MAX)},
      {ftBoolean, TvxVariant(true)},               {ftFloat, TvxVariant(-DBL_MAX)},
      {ftCurrency, TvxVariant::Currency(-12345)}, {ftDate, TvxVariant::Date(vxEncodeDate(1, 1, 1))},
      {ftTime, TvxVariant::Date(vxEncodeTime(23, 59, 59, 999))},
      {ftDateTime, TvxVariant::Date(vxEncodeDate(2024, 2, 29) + vxEncodeTime(12, 0, 0, 1))},
      {ftBlob, TvxVariant::ByteArray({0, 1, 2, 255}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vxdfFieldTypeName(c.type));
    TParam a("P", c.type, ptInput);
    a.SetValue(c.value);
    std::vector<uint8_t> buf(static_cast<size_t>(a.GetDataSize()), 0);
    a.GetData(buf.data());
    TParam b("Q", c.type, ptInput);
    b.SetData(buf.data(), static_cast<int32_t>(buf.size()));
    EXPECT_TRUE(b.Bound);
    if (c.type == ftDate || c.type == ftTime || c.type == ftDateTime)
      EXPECT_NEAR(b.GetValue().AsDateTime(), c.value.AsDateTime(), 1e-9);
    else if (c.type == ftWideString)
      EXPECT_EQ(b.GetValue().AsOleStr(), c.value.AsOleStr());
    else if (c.type == ftBlob)
      EXPECT_EQ(b.GetValue().RawBytes(), c.value.RawBytes());
    else
      EXPECT_EQ(b.GetValue().AsString(), c.value.AsString());
  }
}

TEST(ParamTest, ListsFindAssignAndCompare) {
  TParams list;
  list.CreateParam(ftInteger, "A", ptInput)->SetAsInteger(1);
  list.CreateParam(ftString, "b", ptOutput);
  EXPECT_EQ(list.ParamByName("B")->ParamType, ptOutput);
  EXPECT_THROW(list.ParamByName("C"), EDatabaseError);
  TParams other;
  other.CreateParam(ftUnknown, "b", ptUnknown);
  other.CreateParam(ftUnknown, "a", ptUnknown);
  other.AssignValues(list);
  EXPECT_EQ(other.Items(1)->GetAsInteger(), 1);
  EXPECT_EQ(other.Items(1)->DataType, ftInteger);
  TParams copy(list);
  EXPECT_TRUE(copy.IsEqual(list));
  copy.Items(0)->SetAsInteger(2);
  EXPECT_FALSE(copy.IsEqual(list));
}

}  // namespace
