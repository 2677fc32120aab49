// Conversion between engine fields and the framework's fields: every engine
// type round-trips through a framework field of its dataset (values at their
// limits, nulls, two thread locales); the registries and the field
// definitions they give; BCD, currency, padding, translation, GUIDs, record
// revisions and the range checks of narrow integers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client_test_dataset.h"
#include "vxdbConversion.h"
#include "vxdbStartup.h"
#include "vxllFiler.h"
#include "vxosNls.h"
#include "vxsdStartup.h"

using namespace clienttest;

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a value as a record holds it.
template <class T>
Bytes Stored(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// A field of the given type in a fresh dictionary.
struct TEngineField {
  TEngineField(TvxFieldType type, int32_t units = 0, int32_t decimals = 0) {
    field = dict.GetFieldsDescriptor()->AddField("F", "", type, units, decimals, false);
  }
  int32_t Length() const { return field->GetLength(); }
  TvxDataDictionary dict;
  TvxFieldDescriptor* field;
};

// The converter pair of a field, owning its instance.
struct TMappers {
  explicit TMappers(TvxFieldDescriptor* f) { instance.reset(TvxBasePlatformFieldMapper::GetMappersFor(f, toPlatform, toEngine)); }
  TvxPlatformFieldMapperMethod toPlatform, toEngine;
  std::unique_ptr<TvxBasePlatformFieldMapper> instance;
};

struct TConversionRaised {
  bool Raised = false;
  int32_t Code = 0;
  std::string Message;
};
TConversionRaised CatchConversionError(const std::function<void()>& f) {
  TConversionRaised r;
  try {
    f();
  } catch (const EvxBaseException& e) {
    r = {true, e.GetErrorCode(), e.what()};
  }
  return r;
}

// One value of the round trip: the stored bytes, what the framework field
// shows, and how the field's own accessor reads and writes it back.
struct TCase {
  std::string name;
  TvxFieldType type;
  int32_t units, decimals;
  Bytes engine;
  std::function<void(TField*)> check;
  std::function<void(TField*)> rewrite;
  bool translate = false;  // storage code page UTF-8, field transliterating
};

void ViaLargeInt(TField* f) {
  int64_t v = f->GetAsLargeInt();
  f->Clear();
  f->SetAsLargeInt(v);
}
void ViaFloat(TField* f) {
  double v = f->GetAsFloat();
  f->Clear();
  f->SetAsFloat(v);
}
void ViaCurrency(TField* f) {
  int64_t v = f->GetAsCurrency();
  f->Clear();
  f->SetAsCurrency(v);
}
void ViaBcd(TField* f) {
  TvxBcd v = f->GetAsBCD();
  f->Clear();
  f->SetAsBCD(v);
}
void ViaString(TField* f) {
  std::string v = f->GetAsString();
  f->Clear();
  f->SetAsString(v);
}
void ViaWide(TField* f) {
  std::u16string v = f->GetAsWideString();
  f->Clear();
  f->SetAsWideString(v);
}
void ViaVariant(TField* f) {
  TvxVariant v = f->GetAsVariant();
  f->Clear();
  f->SetAsVariant(v);
}
void ViaBoolean(TField* f) {
  bool v = f->GetAsBoolean();
  f->Clear();
  f->SetAsBoolean(v);
}
void ViaDateTime(TField* f) {
  TvxDateTime v = f->GetAsDateTime();
  f->Clear();
  f->SetAsDateTime(v);
}

std::function<void(TField*)> IsInt(int64_t expected) {
  return [expected](TField* f) { EXPECT_EQ(f->GetAsLargeInt(), expected); };
}
std::function<void(TField*)> IsFloat(double expected) {
  return [expected](TField* f) { EXPECT_EQ(f->GetAsFloat(), expected); };
}
std::function<void(TField*)> IsText(std::string expected) {
  return [expected](TField* f) { EXPECT_EQ(f->GetAsString(), expected); };
}

Bytes ShortString(const std::string& s, int32_t units) {
  Bytes b(static_cast<size_t>(units) + 1, 0);
  b[0] = static_cast<uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
Bytes NullString(const std::string& s, int32_t units) {
  Bytes b(static_cast<size_t>(units) + 1, 0);
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}
Bytes WideString(const std::u16string& s, int32_t units) {
  Bytes b((static_cast<size_t>(units) + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}
Bytes Extended(double v) {
  Bytes b(10);
  vxDoubleToExtended(v, b.data());
  return b;
}

std::vector<TCase> RoundTripCases(bool czech) {
  const int64_t i64max = std::numeric_limits<int64_t>::max(), i64min = std::numeric_limits<int64_t>::min();
  std::string all255;
  for (int i = 0; i < 255; ++i) all255.push_back(static_cast<char>(1 + i % 255));
  std::u16string wide = u"\x0001Zk\xFFFD\xD83D\xDE00z";
  Bytes guid = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0xFF};
  Bytes bytes16;
  for (int i = 0; i < 16; ++i) bytes16.push_back(static_cast<uint8_t>(i * 17));
  // A text of the thread's code page, stored in UTF-8.
  const std::string stored = czech ? U8(u8"Žluťoučký kůň") : U8(u8"Grüße €5");
  const std::string shown = czech ? "\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2" : "Gr\xFC\xDF" "e \x80" "5";
  const double dmax = DBL_MAX;
  return {
      {"Boolean false", vxtBoolean, 0, 0, {0x00}, [](TField* f) { EXPECT_FALSE(f->GetAsBoolean()); }, ViaBoolean},
      {"Boolean true", vxtBoolean, 0, 0, {0xFF}, [](TField* f) { EXPECT_TRUE(f->GetAsBoolean()); }, ViaVariant},
      {"Char low", vxtChar, 0, 0, {0x01}, IsText("\x01"), ViaString},
      {"Char high", vxtChar, 0, 0, {0xFF}, IsText("\xFF"), ViaVariant},
      {"WideChar", vxtWideChar, 0, 0, Stored<uint16_t>(0xFFFD),
       [](TField* f) { EXPECT_EQ(f->GetAsWideString(), u"\xFFFD"); }, ViaWide},
      {"Byte 0", vxtByte, 0, 0, {0}, IsInt(0), ViaLargeInt},
      {"Byte 255", vxtByte, 0, 0, {255}, IsInt(255), ViaVariant},
      {"Word16 max", vxtWord16, 0, 0, Stored<uint16_t>(65535), IsInt(65535), ViaVariant},
      {"Word32 max reads negative", vxtWord32, 0, 0, Stored<uint32_t>(0xFFFFFFFFu), IsInt(-1), ViaLargeInt},
      {"Int8 min", vxtInt8, 0, 0, Stored<int8_t>(-128), IsInt(-128), ViaVariant},
      {"Int8 max", vxtInt8, 0, 0, Stored<int8_t>(127), IsInt(127), ViaLargeInt},
      {"Int16 min", vxtInt16, 0, 0, Stored<int16_t>(-32768), IsInt(-32768), ViaVariant},
      {"Int32 min", vxtInt32, 0, 0, Stored<int32_t>(INT32_MIN), IsInt(INT32_MIN), ViaVariant},
      {"Int32 max", vxtInt32, 0, 0, Stored<int32_t>(INT32_MAX), IsInt(INT32_MAX), ViaLargeInt},
      {"Int64 min", vxtInt64, 0, 0, Stored<int64_t>(i64min), IsInt(i64min), ViaVariant},
      {"Int64 max", vxtInt64, 0, 0, Stored<int64_t>(i64max), IsInt(i64max), ViaLargeInt},
      {"AutoInc max", vxtAutoInc, 0, 0, Stored<int32_t>(INT32_MAX), IsInt(INT32_MAX), ViaVariant},
      {"RecRev (read only)", vxtRecRev, 0, 0, Stored<int32_t>(77), IsInt(77), nullptr},
      {"Single max", vxtSingle, 0, 0, Stored<float>(FLT_MAX), IsFloat(FLT_MAX), ViaFloat},
      {"Single least", vxtSingle, 0, 0, Stored<float>(-FLT_MIN), IsFloat(-FLT_MIN), ViaVariant},
      {"Double max", vxtDouble, 0, 0, Stored<double>(dmax), IsFloat(dmax), ViaVariant},
      {"Double least", vxtDouble, 0, 0, Stored<double>(-DBL_MIN), IsFloat(-DBL_MIN), ViaFloat},
      {"Extended", vxtExtended, 0, 0, Extended(-dmax), IsFloat(-dmax), ViaFloat},
      {"Currency exact limit", vxtCurrency, 0, 0, Stored<int64_t>((int64_t{1} << 53) - 1),
       [](TField* f) { EXPECT_EQ(f->GetAsCurrency(), (int64_t{1} << 53) - 1); }, ViaCurrency},
      {"Currency negative", vxtCurrency, 0, 0, Stored<int64_t>(-12345), IsFloat(-1.2345), ViaVariant},
      {"BCD max", vxtBCD, 20, 4, Stored<int64_t>(i64max), [=](TField* f) { EXPECT_EQ(f->GetAsCurrency(), i64max); },
       ViaBcd},
      {"BCD min", vxtBCD, 20, 4, Stored<int64_t>(i64min), [=](TField* f) { EXPECT_EQ(f->GetAsCurrency(), i64min); },
       ViaVariant},
      {"Date first", vxtDate, 0, 0, Stored<int32_t>(1), [](TField* f) { EXPECT_EQ(f->GetAsString().empty(), false); },
       ViaDateTime},
      {"Date last", vxtDate, 0, 0, Stored<int32_t>(3652059), nullptr, ViaVariant},
      {"Time last", vxtTime, 0, 0, Stored<int32_t>(86399999), nullptr, ViaDateTime},
      {"DateTime", vxtDateTime, 0, 0, Stored<double>(63113904000000.0 + 45296789), nullptr, ViaDateTime},
      {"Interval", vxtInterval, 0, 0, Stored<double>(86400000.0 * 3 + 1), nullptr, ViaVariant},
      {"ByteArray", vxtByteArray, 16, 0, bytes16,
       [=](TField* f) { EXPECT_EQ(f->GetAsString(), std::string(bytes16.begin(), bytes16.end())); }, ViaVariant},
      {"ShortString 255", vxtShortString, 255, 0, ShortString(all255, 255), IsText(all255), ViaString},
      {"ShortString empty", vxtShortString, 10, 0, ShortString("", 10), IsText(""), ViaVariant},
      {"NullString full", vxtNullString, 40, 0, NullString(std::string(40, 'x'), 40), IsText(std::string(40, 'x')),
       ViaString},
      {"NullString translated", vxtNullString, 40, 0, NullString(stored, 40), IsText(shown), ViaString, true},
      {"ShortString translated", vxtShortString, 40, 0, ShortString(stored, 40), IsText(shown), ViaVariant, true},
      {"WideString", vxtWideString, 20, 0, WideString(wide, 20),
       [=](TField* f) { EXPECT_EQ(f->GetAsWideString(), wide); }, ViaVariant},
      {"Guid", vxtGuid, 0, 0, guid, IsText("{12345678-1234-5678-9ABC-DEF0012345FF}"), ViaString},
      {"Guid all bits", vxtGuid, 0, 0, Bytes(16, 0xFF), IsText("{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"), ViaVariant},
  };
}

class ConversionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vxDictionaryStartup();
    vxClientStartup();
  }
  void TearDown() override { vxos::SetThreadLocale(0x0409); }

  // Engine bytes -> framework field (posted and read back) -> the field's
  // accessor -> engine bytes again.
  void RoundTrip(const TCase& c) {
    SCOPED_TRACE(c.name);
    TEngineField ef(c.type, c.units, c.decimals);
    if (c.translate) ef.field->AddLocaleDescriptor()->SetCodePageOverride(65001);
    ASSERT_EQ(static_cast<size_t>(ef.Length()), c.engine.size());
    TFieldType ptype;
    TFieldAttributes attrs;
    int32_t size;
    TvxBasePlatformFieldMapper::GetFieldDefInfoFor(ef.field, ptype, attrs, size);
    TMappers m(ef.field);
    ASSERT_TRUE(m.toPlatform);
    TMemDataSet ds({{"F", ptype, size}});
    ds.Open();
    TField* f = ds.FieldByName("F");
    f->SetTransliterate(c.translate);
    if (m.instance) m.instance->SetField(f);

    Bytes native(static_cast<size_t>(std::max(vxdfNativeDataSize(ptype, size), 8)), 0);
    m.toPlatform(c.engine.data(), native.data());
    ds.Append();
    f->SetData(native.data());
    ds.Post();
    ds.First();
    if (c.check) c.check(f);
    if (c.rewrite) {
      ds.Edit();
      c.rewrite(f);
      ds.Post();
    }
    Bytes back(native.size(), 0xCC);
    ASSERT_TRUE(f->GetData(back.data()));
    Bytes stored(c.engine.size(), 0);
    if (c.type == vxtRecRev) {
      TConversionRaised r = CatchConversionError([&] { m.toEngine(back.data(), stored.data()); });
      EXPECT_EQ(r.Code, 10502);
      EXPECT_EQ(r.Message, "RecRev fields are read-only [$2906/10502]");
      EXPECT_TRUE(attrs & faReadonly);
      return;
    }
    m.toEngine(back.data(), stored.data());
    EXPECT_EQ(stored, c.engine);

    // A null value stays null through the field (the dataset keeps nulls
    // in its record; the converters never see them).
    ds.Append();
    f->Clear();
    ds.Post();
    EXPECT_TRUE(f->IsNull());
    EXPECT_TRUE(f->GetAsVariant().IsNull());
    ds.Edit();
    f->SetAsVariant(TvxVariant::Null());
    ds.Post();
    EXPECT_FALSE(f->GetData(back.data()));
  }
};

TEST_F(ConversionTest, EveryEngineTypeRoundTripsThroughAFrameworkFieldInTwoLocales) {
  for (const vxos::LCID locale : {vxos::LCID{0x0409}, vxos::LCID{0x0405}}) {
    SCOPED_TRACE(locale);
    ASSERT_TRUE(vxos::SetThreadLocale(locale));
    const std::vector<TCase> cases = RoundTripCases(locale == 0x0405);
    std::vector<bool> covered(vxFieldTypeCount, false);
    for (const TCase& c : cases) {
      RoundTrip(c);
      covered[c.type] = true;
    }
    // The BLOB types carry their BLOB number (the contents go through the
    // BLOB streams): it crosses unchanged; FmtBCD has no framework field.
    for (TvxFieldType t : {vxtBlob, vxtBlobMemo, vxtBlobWideMemo, vxtBlobGraphic}) {
      TEngineField ef(t);
      TMappers m(ef.field);
      const Bytes number = Stored<uint64_t>(0xFEDCBA9876543210ull);
      Bytes native(8), stored(8);
      m.toPlatform(number.data(), native.data());
      m.toEngine(native.data(), stored.data());
      EXPECT_EQ(stored, number);
      covered[t] = true;
    }
    TEngineField fmt(vxtFmtBCD, 10, 2);
    TMappers none(fmt.field);
    EXPECT_FALSE(none.toPlatform);
    EXPECT_EQ(none.instance, nullptr);
    covered[vxtFmtBCD] = true;
    for (int t = 0; t < vxFieldTypeCount; ++t) EXPECT_TRUE(covered[static_cast<size_t>(t)]) << "type " << t;
  }
}

TEST_F(ConversionTest, FieldDefinitionsOfEveryType) {
  struct Case {
    TvxFieldType type;
    int32_t units, decimals;
    TFieldType ptype;
    int32_t size;
    TFieldAttributes attrs;
  };
  const Case cases[] = {
      {vxtBoolean, 0, 0, ftBoolean, 0, 0},        {vxtChar, 0, 0, ftString, 1, 0},
      {vxtWideChar, 0, 0, ftWideString, 1, 0},    {vxtByte, 0, 0, ftWord, 0, 0},
      {vxtWord16, 0, 0, ftWord, 0, 0},            {vxtWord32, 0, 0, ftInteger, 0, 0},
      {vxtInt8, 0, 0, ftSmallint, 0, 0},          {vxtInt16, 0, 0, ftSmallint, 0, 0},
      {vxtInt32, 0, 0, ftInteger, 0, 0},          {vxtInt64, 0, 0, ftLargeint, 0, 0},
      {vxtAutoInc, 0, 0, ftAutoInc, 0, 0},        {vxtRecRev, 0, 0, ftInteger, 0, faReadonly},
      {vxtSingle, 0, 0, ftFloat, 0, 0},           {vxtDouble, 0, 0, ftFloat, 0, 0},
      {vxtExtended, 0, 0, ftFloat, 0, 0},         {vxtCurrency, 0, 0, ftCurrency, 0, 0},
      {vxtBCD, 10, 2, ftBCD, 0, 0},               {vxtDate, 0, 0, ftDate, 0, 0},
      {vxtTime, 0, 0, ftTime, 0, 0},              {vxtDateTime, 0, 0, ftDateTime, 0, 0},
      {vxtInterval, 0, 0, ftDateTime, 0, 0},      {vxtBlob, 0, 0, ftBlob, 0, 0},
      {vxtBlobMemo, 0, 0, ftMemo, 0, 0},          {vxtBlobWideMemo, 0, 0, ftMemo, 0, 0},
      {vxtBlobGraphic, 0, 0, ftGraphic, 0, 0},    {vxtByteArray, 16, 0, ftBytes, 16, 0},
      {vxtShortString, 20, 0, ftString, 20, 0},   {vxtShortString, 20, 1, ftString, 20, faFixed},
      {vxtNullString, 20, 0, ftString, 20, 0},    {vxtNullString, 5, 5, ftString, 5, faFixed},
      {vxtWideString, 20, 0, ftWideString, 20, 0}, {vxtWideString, 8, 8, ftWideString, 8, faFixed},
      {vxtGuid, 0, 0, ftGuid, 38, 0},             {vxtFmtBCD, 10, 2, ftUnknown, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TEngineField ef(c.type, c.units, c.decimals);
    TFieldType t;
    TFieldAttributes a;
    int32_t s;
    TvxBasePlatformFieldMapper::GetFieldDefInfoFor(ef.field, t, a, s);
    EXPECT_EQ(t, c.ptype);
    EXPECT_EQ(s, c.size);
    EXPECT_EQ(a, c.attrs);
  }
  // Hidden and required fields.
  TEngineField hidden(vxtInt32);
  hidden.field->SetHidden(true);
  hidden.field->SetRequired(true);
  TFieldType t;
  TFieldAttributes a;
  int32_t s;
  TvxBasePlatformFieldMapper::GetFieldDefInfoFor(hidden.field, t, a, s);
  EXPECT_EQ(t, ftInteger);
  EXPECT_EQ(a, faHiddenCol | faReadonly | faRequired);
  TMappers m(hidden.field);
  EXPECT_FALSE(m.toPlatform);
  EXPECT_FALSE(m.toEngine);

  // Engine types for framework types (statement parameters).
  struct Back {
    TFieldType ptype;
    int32_t size;
    TvxFieldType expected;
    int32_t length;
  };
  const Back backs[] = {
      {ftString, 21, vxtNullString, 21}, {ftWideString, 42, vxtWideString, 42}, {ftFixedChar, 6, vxtNullString, 6},
      {ftBytes, 9, vxtByteArray, 9},     {ftInteger, 0, vxtInt32, 4},           {ftFloat, 0, vxtDouble, 8},
      {ftTypedBinary, 0, vxtBlob, 8},    {ftBCD, 0, vxtBCD, 8},                 {ftGuid, 38, vxtGuid, 16},
  };
  for (const Back& b : backs) {
    TvxFieldType et = vxtFmtBCD;
    int32_t len = -1;
    TvxBasePlatformFieldMapper::GetEngineTypeFor(b.ptype, b.size, len, et);
    EXPECT_EQ(et, b.expected) << b.ptype;
    EXPECT_EQ(len, b.length) << b.ptype;
  }
  TvxFieldType et = vxtChar;
  int32_t len = -1;
  TvxBasePlatformFieldMapper::GetEngineTypeFor(ftVariant, 0, len, et);
  EXPECT_EQ(et, vxtChar);
  EXPECT_EQ(len, 0);
}

TEST_F(ConversionTest, NarrowIntegersAreRangeChecked) {
  struct Case {
    TvxFieldType type;
    int16_t value;
    bool fits;
  };
  const Case cases[] = {
      {vxtByte, 255, true},  {vxtByte, 0, true},     {vxtByte, 300, false}, {vxtByte, -1, false},
      {vxtInt8, 127, true},  {vxtInt8, -128, true},  {vxtInt8, 128, false}, {vxtInt8, -129, false},
      {vxtInt8, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TEngineField ef(c.type);
    TMappers m(ef.field);
    uint8_t stored = 0x2A;
    TConversionRaised r = CatchConversionError([&] { m.toEngine(&c.value, &stored); });
    if (c.fits) {
      EXPECT_FALSE(r.Raised);
      EXPECT_EQ(stored, static_cast<uint8_t>(c.value));
    } else {
      EXPECT_EQ(r.Code, 10002);
      EXPECT_EQ(stored, 0x2A);  // not the low byte (300 would be 44)
    }
  }
}

TEST_F(ConversionTest, BooleansAndCurrency) {
  TEngineField b(vxtBoolean);
  TMappers mb(b.field);
  uint8_t one = 1, stored = 0;
  int16_t native = 0;
  mb.toPlatform(&one, &native);
  EXPECT_EQ(native, -1);
  native = 1;
  mb.toEngine(&native, &stored);
  EXPECT_EQ(stored, 0xFF);

  TEngineField c(vxtCurrency);
  TMappers mc(c.field);
  int64_t value = 12345;
  double shown = 0;
  mc.toPlatform(&value, &shown);
  EXPECT_EQ(shown, 1.2345);
  for (const auto& [given, expected] : std::vector<std::pair<double, int64_t>>{
           {2.5, 25000}, {0.00005, 0}, {0.00025, 2}, {-0.00025, -2}, {922337203685.0, 9223372036850000}}) {
    mc.toEngine(&given, &value);
    EXPECT_EQ(value, expected) << given;
  }
  value = 7;
  for (double bad : {1e15, -1e300, std::nan("")}) {
    EXPECT_EQ(CatchConversionError([&] { mc.toEngine(&bad, &value); }).Code, 10002) << bad;
    EXPECT_EQ(value, 7);
  }
  // The largest stored value reads as a double.
  value = std::numeric_limits<int64_t>::max();
  mc.toPlatform(&value, &shown);
  EXPECT_DOUBLE_EQ(shown, 922337203685477.5807);
}

TEST_F(ConversionTest, BcdPrecisionAndOverflow) {
  TvxBcdPlatformFieldMapper defaults(0, 0);
  EXPECT_EQ(defaults.GetPrecision(), 20);
  EXPECT_EQ(defaults.GetDecimals(), 4);
  EXPECT_FALSE(defaults.GetNeedNormalise());
  TvxBcdPlatformFieldMapper two(0, 2);
  EXPECT_EQ(two.GetPrecision(), 18);
  EXPECT_TRUE(two.GetNeedNormalise());

  TEngineField ef(vxtBCD, 10, 2);
  TMappers m(ef.field);
  ASSERT_NE(m.instance, nullptr);
  TvxBcd bcd = vxStrToBcdSep("123.456", '.');
  int64_t stored = 0;
  m.toEngine(&bcd, &stored);
  EXPECT_EQ(stored, 1234500);  // surplus decimals dropped
  bcd = vxStrToBcdSep("-99999999.99", '.');
  m.toEngine(&bcd, &stored);
  EXPECT_EQ(stored, -999999999900);
  stored = 5;
  bcd = vxStrToBcdSep("123456789", '.');  // nine integer digits
  TConversionRaised r = CatchConversionError([&] { m.toEngine(&bcd, &stored); });
  EXPECT_EQ(r.Code, 9985);
  EXPECT_NE(r.Message.find("BCD overflow"), std::string::npos) << r.Message;
  EXPECT_EQ(stored, 5);

  // Reading gives 32 digits with 4 decimals.
  stored = -1234500;
  TvxBcd shown{};
  m.toPlatform(&stored, &shown);
  EXPECT_EQ(shown.Precision, 32);
  EXPECT_EQ(shown.Places(), 4);
  EXPECT_EQ(vxBcdTextSep(shown, '.'), "-123.45");
}

TEST_F(ConversionTest, PaddingAndCutting) {
  // Null-terminated strings of 5 units padded to 5.
  TEngineField padded(vxtNullString, 5, 5);
  TMappers mp(padded.field);
  Bytes stored = NullString("ab", 5);
  char text[6];
  mp.toPlatform(stored.data(), text);
  EXPECT_STREQ(text, "ab   ");
  Bytes back(6, 0xCC);
  mp.toEngine("ab   ", back.data());
  EXPECT_STREQ(reinterpret_cast<const char*>(back.data()), "ab");
  // Short strings: a text longer than the field is cut; a stored length
  // beyond the units is cut to them.
  TEngineField shortField(vxtShortString, 10, 0);
  TMappers ms(shortField.field);
  Bytes s(11, 0);
  ms.toEngine("abcdefghijkl", s.data());
  EXPECT_EQ(s[0], 10);
  EXPECT_EQ(std::string(s.begin() + 1, s.end()), "abcdefghij");
  s[0] = 200;
  char out[11];
  ms.toPlatform(s.data(), out);
  EXPECT_STREQ(out, "abcdefghij");
  TEngineField shortPadded(vxtShortString, 6, 1);
  TMappers msp(shortPadded.field);
  Bytes sp = ShortString("xy", 6);
  char outp[7];
  msp.toPlatform(sp.data(), outp);
  EXPECT_STREQ(outp, "xy    ");
  msp.toEngine("xy    ", sp.data());
  EXPECT_EQ(sp[0], 2);
  // Wide strings.
  TEngineField widePadded(vxtWideString, 4, 4);
  TMappers mw(widePadded.field);
  Bytes w = WideString(u"a", 4);
  char16_t wout[5];
  mw.toPlatform(w.data(), wout);
  EXPECT_EQ(std::u16string(wout), u"a   ");
  Bytes w2(10, 0);
  mw.toEngine(u"ab  ", w2.data());
  EXPECT_EQ(w2, WideString(u"ab", 4));
}

TEST_F(ConversionTest, TranslationFollowsTheFieldAndItsCodePage) {
  TMemDataSet ds({{"S", ftString, 10}});
  ds.Open();
  TField* f = ds.FieldByName("S");

  // UTF-8 storage: ten characters of 1252 need eleven bytes.
  TEngineField ef(vxtShortString, 10, 0);
  ef.field->AddLocaleDescriptor()->SetCodePageOverride(65001);
  TMappers m(ef.field);
  m.instance->SetField(f);
  f->SetTransliterate(true);
  Bytes stored(11, 0);
  m.toEngine("abcdefgh\xE9", stored.data());
  EXPECT_EQ(stored[0], 10);
  EXPECT_EQ(CatchConversionError([&] { m.toEngine("abcdefghi\xE9", stored.data()); }).Message,
            "Insufficient field size after translation into storage codepage [no error code]");
  m.toEngine("\xE9t\xE9", stored.data());
  EXPECT_EQ(stored[0], 5);
  EXPECT_EQ(std::string(stored.begin() + 1, stored.begin() + 6), U8(u8"été"));
  char out[11];
  m.toPlatform(stored.data(), out);
  EXPECT_STREQ(out, "\xE9t\xE9");
  m.toEngine("", stored.data());
  EXPECT_EQ(stored[0], 0);

  // Without Transliterate the bytes pass unchanged.
  f->SetTransliterate(false);
  m.toEngine("\xE9", stored.data());
  EXPECT_EQ(stored[0], 1);
  EXPECT_EQ(stored[1], 0xE9);

  // Translated and padded: blanks after the text; blanks only store nothing.
  TEngineField np(vxtNullString, 6, 6);
  np.field->AddLocaleDescriptor()->SetCodePageOverride(65001);
  TMappers mn(np.field);
  mn.instance->SetField(f);
  f->SetTransliterate(true);
  Bytes ns(7, 0);
  mn.toEngine("\xE9  ", ns.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ns.data())), U8(u8"é"));
  char nout[7];
  mn.toPlatform(ns.data(), nout);
  EXPECT_STREQ(nout, "\xE9     ");
  mn.toEngine("      ", ns.data());
  EXPECT_EQ(ns[0], 0);

  // A field without a storage code page never translates.
  TEngineField plain(vxtNullString, 4, 0);
  TMappers mplain(plain.field);
  mplain.instance->SetField(f);
  Bytes ps(5, 0);
  mplain.toEngine("\xE9", ps.data());
  EXPECT_EQ(ps[0], 0xE9);
}

TEST_F(ConversionTest, GuidTextMustBeWellFormed) {
  TEngineField ef(vxtGuid);
  TMappers m(ef.field);
  Bytes stored(16, 0x11);
  for (const char* bad : {"", "{12345678-1234-5678-9ABC-DEF0012345F}", "12345678-1234-5678-9ABC-DEF0012345FF",
                          "{1234567G-1234-5678-9ABC-DEF0012345FF}"}) {
    char buf[39] = {};
    std::strncpy(buf, bad, 38);
    EXPECT_TRUE(CatchConversionError([&] { m.toEngine(buf, stored.data()); }).Raised) << bad;
  }
  EXPECT_EQ(stored, Bytes(16, 0x11));
  char good[39] = "{00000000-0000-0000-0000-000000000001}";
  m.toEngine(good, stored.data());
  EXPECT_EQ(stored[15], 1);
}

// A converter that says its read copies N bytes unchanged must mean it:
// the dataset copies such values itself, so for every engine type the
// announced count must be 0 or exactly what the routine does with any
// bytes (the filler behind the value stays untouched), and it is announced
// for the integer types a dataset reads most.
TEST_F(ConversionTest, AnnouncedPlainCopiesAreWhatTheReadDoes) {
  std::vector<int32_t> sizes(vxFieldTypeCount, -1);
  for (int t = 0; t < vxFieldTypeCount; ++t) {
    SCOPED_TRACE("type " + std::to_string(t));
    const auto type = static_cast<TvxFieldType>(t);
    const bool sized = type == vxtByteArray || type == vxtShortString || type == vxtNullString ||
                       type == vxtWideString || type == vxtBCD || type == vxtFmtBCD;
    TEngineField ef(type, sized ? 10 : 0, type == vxtBCD || type == vxtFmtBCD ? 2 : 0);
    TMappers m(ef.field);
    if (!m.toPlatform) continue;
    const int32_t copy = m.toPlatform.Data->PlainCopySize();
    sizes[static_cast<size_t>(t)] = copy;
    if (copy == 0) continue;
    ASSERT_TRUE(copy == 2 || copy == 4 || copy == 8);
    ASSERT_GE(ef.Length(), copy);
    for (uint8_t seed : {0x00, 0x5A, 0xFF}) {
      Bytes source(static_cast<size_t>(ef.Length()));
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(seed ^ (i * 37 + 11));
      Bytes target(64, 0xCC);
      m.toPlatform(source.data(), target.data());
      EXPECT_TRUE(std::equal(source.begin(), source.begin() + copy, target.begin())) << "seed " << int(seed);
      EXPECT_EQ(target[static_cast<size_t>(copy)], 0xCC) << "seed " << int(seed);
    }
  }
  EXPECT_EQ(sizes[vxtInt32], 4);
  EXPECT_EQ(sizes[vxtInt16], 2);
  EXPECT_EQ(sizes[vxtInt64], 8);
  EXPECT_EQ(sizes[vxtAutoInc], 4);
  EXPECT_EQ(sizes[vxtDouble], 8);
  EXPECT_EQ(sizes[vxtBoolean], 0);  // converted to the framework's 16-bit form
  EXPECT_EQ(sizes[vxtSingle], 0);   // widened
}

}  // namespace
