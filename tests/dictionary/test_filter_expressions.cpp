// Tests of vxsdFilterEngineSimpleExpression.
//
// The simple-expression filter engine evaluated over record buffers.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <functional>
#include <memory>
#include <string>

#include "filter_support.h"
#include "vxllVariant.h"
#include "vxsdDataDictionary.h"
#include "vxosNls.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdFmtBcd.h"
#include "vxsdStartup.h"

using namespace filtertest;

namespace {

enum F : uint16_t {
  fInt,     // vxtInt32
  fInt2,    // vxtInt32
  fName,    // vxtNullString(20)
  fPrice,   // vxtCurrency
  fStamp,   // vxtDateTime
  fFlag,    // vxtBoolean
  fWide,    // vxtWideString(10)
  fId,      // vxtGuid
  fRaw,     // vxtByteArray(4)
  fDay,     // vxtDate
  fClock,   // vxtTime
  fSmall,   // vxtInt16
  fWord,    // vxtWord32
  fBig,     // vxtInt64
  fDouble,  // vxtDouble
  fSingle,  // vxtSingle
  fExt,     // vxtExtended
  fShort,   // vxtShortString(10)
  fChar,    // vxtChar
  fWChar,   // vxtWideChar
  fBcd,     // vxtBCD
  fTiny,    // vxtInt8
  fByte,    // vxtByte
  fSpan,    // vxtInterval
  fName2,   // vxtNullString(20)
  fFmt,     // vxtFmtBCD(10)
  fCount
};

std::vector<FieldDef> Fields() {
  return {{"Int", vxtInt32, 0},        {"Int2", vxtInt32, 0},     {"Name", vxtNullString, 20},
          {"Price", vxtCurrency, 0},   {"Stamp", vxtDateTime, 0}, {"Flag", vxtBoolean, 0},
          {"Wide", vxtWideString, 10}, {"Id", vxtGuid, 0},        {"Raw", vxtByteArray, 4},
          {"Day", vxtDate, 0},         {"Clock", vxtTime, 0},     {"Small", vxtInt16, 0},
          {"Word", vxtWord32, 0},      {"Big", vxtInt64, 0},      {"Double", vxtDouble, 0},
          {"Single", vxtSingle, 0},    {"Ext", vxtExtended, 0},   {"Short", vxtShortString, 10},
          {"Char", vxtChar, 0},        {"WChar", vxtWideChar, 0}, {"Bcd", vxtBCD, 4},
          {"Tiny", vxtInt8, 0},        {"Byte", vxtByte, 0},      {"Span", vxtInterval, 0},
          {"Name2", vxtNullString, 20}, {"Fmt", vxtFmtBCD, 10}};
}

Node Fld(F f) {
  static const std::vector<FieldDef> defs = Fields();
  return Field(static_cast<uint16_t>(f + 1), defs[f].name);
}

constexpr double kMsPerDay = 86400000.0;

class FilterExpressionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }

  FakeFieldsSource source{Fields()};

  // A new active engine over `tree`.
  std::unique_ptr<TvxBaseFilterEngine> Engine(const std::vector<uint8_t>& tree) {
    TvxSimpleExpressionFilterDescriptor d(tree.data());
    std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
    e->Activate(nullptr);
    return e;
  }
  bool Match(const Node& root, const Record& rec) { return Engine(Tree(root))->MatchRecord(rec.Data()); }
  // Code of the exception that creating an engine over `tree` raises; 0 when
  // none, after the engine has evaluated the tree over a record.
  int32_t CreateError(const std::vector<uint8_t>& tree) {
    TvxSimpleExpressionFilterDescriptor d{TvxCANExpr(tree)};
    try {
      std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
      e->Activate(nullptr);
      Record rec(source);
      rec.SetText(fName, "abc").Set(fInt, int32_t{4});
      e->MatchRecord(rec.Data());
    } catch (const EvxBaseFilterEngineException& e) {
      return e.GetErrorCode();
    }
    return 0;
  }
};

struct Case {
  const char* what;
  std::function<Node()> expr;
  std::function<void(Record&)> fill;
  bool expected;
};

// An FmtBCD field of precision 10, scale 2 holding `currency` ten-thousandths.
void SetFmtBcd(Record& r, int64_t currency) {
  TvxBcd bcd;
  vxCurrencyToBcdField(currency, &bcd, 10, 2);
  r.SetBytes(fFmt, &bcd, static_cast<size_t>(vxFmtBcdFieldLength(10)));
}

TvxGuid SampleGuid() {
  TvxGuid g;
  g.D1 = 0x01234567;
  g.D2 = 0x89AB;
  g.D3 = 0xCDEF;
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(0x10 * i + i);
  return g;
}
std::vector<uint8_t> GuidBytes(const TvxGuid& g) {
  std::vector<uint8_t> b(16);
  std::memcpy(b.data(), &g.D1, 4);
  std::memcpy(b.data() + 4, &g.D2, 2);
  std::memcpy(b.data() + 6, &g.D3, 2);
  std::memcpy(b.data() + 8, g.D4, 8);
  return b;
}

// Every operator with values and with nulls, over the integer family.
TEST_F(FilterExpressionTest, OperatorsWithValuesAndNulls) {
  struct Op {
    uint32_t op;
    bool less, equal, greater, leftNull, rightNull, bothNull;
  };
  //                 5<7   7=7    9>7    null?7 7?null null?null
  const Op ops[] = {{kEq, false, true, false, false, false, true},
                    {kNe, true, false, true, true, true, false},
                    {kGt, false, false, true, false, true, false},
                    {kLt, true, false, false, true, false, false},
                    {kGe, false, true, true, false, true, true},
                    {kLe, true, true, false, true, false, true}};
  for (const Op& o : ops) {
    SCOPED_TRACE(o.op);
    auto cmp = [&](std::optional<int32_t> l, std::optional<int32_t> r) {
      Record rec(source);
      if (l) rec.Set(fInt, *l);
      if (r) rec.Set(fInt2, *r);
      return Match(Cmp(o.op, Fld(fInt), Fld(fInt2)), rec);
    };
    EXPECT_EQ(cmp(5, 7), o.less);
    EXPECT_EQ(cmp(7, 7), o.equal);
    EXPECT_EQ(cmp(9, 7), o.greater);
    EXPECT_EQ(cmp(std::nullopt, 7), o.leftNull);
    EXPECT_EQ(cmp(7, std::nullopt), o.rightNull);
    EXPECT_EQ(cmp(std::nullopt, std::nullopt), o.bothNull);
    // A binary node compares like a compare node without flags.
    Record rec(source);
    rec.Set(fInt, 5).Set(fInt2, 7);
    EXPECT_EQ(Match(Bin(o.op, Fld(fInt), Fld(fInt2)), rec), o.less);
  }
}

TEST_F(FilterExpressionTest, TableOfCases) {
  const TvxGuid guid = SampleGuid();
  const std::string guidText = guid.ToString();
  const long double ext = 2.5L;
  const std::vector<Case> cases = {
      // ---- integer family ----
      {"int32 = int32 const", [] { return Cmp(kEq, Fld(fInt), CI32(42)); }, [](Record& r) { r.Set(fInt, int32_t{42}); }, true},
      {"int32 > int16 const (sign-extended)", [] { return Cmp(kGt, Fld(fInt), CI16(-3)); }, [](Record& r) { r.Set(fInt, int32_t{-2}); }, true},
      {"word32 field is zero-extended", [] { return Cmp(kGt, Fld(fWord), CI64(0)); }, [](Record& r) { r.Set(fWord, uint32_t{0xFFFFFFFF}); }, true},
      {"word32 = u32 const", [] { return Cmp(kEq, Fld(fWord), CU32(0xFFFFFFFF)); }, [](Record& r) { r.Set(fWord, uint32_t{0xFFFFFFFF}); }, true},
      {"int8 field is sign-extended", [] { return Cmp(kLt, Fld(fTiny), CI16(0)); }, [](Record& r) { r.Set(fTiny, int8_t{-1}); }, true},
      {"byte field is zero-extended", [] { return Cmp(kEq, Fld(fByte), CU16(255)); }, [](Record& r) { r.Set(fByte, uint8_t{255}); }, true},
      {"int64 large values", [] { return Cmp(kLt, Fld(fBig), CI64(INT64_MAX)); }, [](Record& r) { r.Set(fBig, int64_t{INT64_MAX - 1}); }, true},
      {"int16 const on the left", [] { return Cmp(kEq, CI16(7), Fld(fSmall)); }, [](Record& r) { r.Set(fSmall, int16_t{7}); }, true},
      {"integer vs text constant: false", [] { return Cmp(kNe, Fld(fInt), Str("42")); }, [](Record& r) { r.Set(fInt, int32_t{1}); }, false},
      // ---- float family ----
      {"currency 12.5 = float 12.5", [] { return Cmp(kEq, Fld(fPrice), CF64(12.5)); }, [](Record& r) { r.Set(fPrice, int64_t{125000}); }, true},
      {"float 12.5 = currency 12.5", [] { return Cmp(kEq, CF64(12.5), Fld(fPrice)); }, [](Record& r) { r.Set(fPrice, int64_t{125000}); }, true},
      {"bcd 1.2345 = float", [] { return Cmp(kEq, Fld(fBcd), CF64(1.2345)); }, [](Record& r) { r.Set(fBcd, int64_t{12345}); }, true},
      {"double within 1E-16 relative", [] { return Cmp(kEq, Fld(fDouble), CF64(0.1 + 0.2)); }, [](Record& r) { r.Set(fDouble, 0.3); }, true},
      {"double clearly larger", [] { return Cmp(kGt, Fld(fDouble), CF64(1.0)); }, [](Record& r) { r.Set(fDouble, 1.001); }, true},
      {"fmtbcd 12.50 = float 12.5", [] { return Cmp(kEq, Fld(fFmt), CF64(12.5)); }, [](Record& r) { SetFmtBcd(r, 125000); }, true},
      {"fmtbcd < currency", [] { return Cmp(kLt, Fld(fFmt), Fld(fPrice)); }, [](Record& r) { SetFmtBcd(r, -10000); r.Set(fPrice, int64_t{1}); }, true},
      {"zeroed fmtbcd is no number", [] { return Cmp(kNe, Fld(fFmt), CF64(0)); }, [](Record& r) { r.SetBytes(fFmt, "\0", 1); }, false},
      {"single 0.5 = float 0.5", [] { return Cmp(kEq, Fld(fSingle), CF64(0.5)); }, [](Record& r) { r.Set(fSingle, 0.5f); }, true},
      {"extended = 80-bit const", [ext] { return Cmp(kEq, Fld(fExt), CF80(ext)); }, [ext](Record& r) { r.SetBytes(fExt, &ext, 10); }, true},
      {"extended < float", [] { return Cmp(kLt, Fld(fExt), CF64(3)); }, [ext](Record& r) { r.SetBytes(fExt, &ext, 10); }, true},
      {"float vs integer constant: false", [] { return Cmp(kEq, Fld(fDouble), CI32(1)); }, [](Record& r) { r.Set(fDouble, 1.0); }, false},
      // ---- date/time family ----
      {"date = date const", [] { return Cmp(kEq, Fld(fDay), CDate(730000)); }, [](Record& r) { r.Set(fDay, int32_t{730000}); }, true},
      {"date < timestamp const", [] { return Cmp(kLt, Fld(fDay), CStamp(730000 * kMsPerDay + 1000000)); }, [](Record& r) { r.Set(fDay, int32_t{730000}); }, true},
      {"date = timestamp within 1E-12 relative", [] { return Cmp(kEq, Fld(fDay), CStamp(730000 * kMsPerDay + 1)); }, [](Record& r) { r.Set(fDay, int32_t{730000}); }, true},
      {"time const = datetime on day 693594",
       [] { return Cmp(kEq, CTime(3600000), Fld(fStamp)); },
       [](Record& r) { r.Set(fStamp, 693594 * kMsPerDay + 3600000); }, true},
      {"time const vs datetime on another day",
       [] { return Cmp(kEq, CTime(3600000), Fld(fStamp)); },
       [](Record& r) { r.Set(fStamp, 693595 * kMsPerDay + 3600000); }, false},
      {"datetime field > time const", [] { return Cmp(kGt, Fld(fStamp), CTime(0)); }, [](Record& r) { r.Set(fStamp, 700000 * kMsPerDay); }, true},
      {"time field = time const", [] { return Cmp(kEq, Fld(fClock), CTime(1234)); }, [](Record& r) { r.Set(fClock, int32_t{1234}); }, true},
      {"interval = timestamp const", [] { return Cmp(kEq, Fld(fSpan), CStamp(5000)); }, [](Record& r) { r.Set(fSpan, 5000.0); }, true},
      {"date vs integer const: false", [] { return Cmp(kEq, Fld(fDay), CI32(730000)); }, [](Record& r) { r.Set(fDay, int32_t{730000}); }, false},
      // ---- Boolean family ----
      {"boolean true = true", [] { return Cmp(kEq, Fld(fFlag), CBool(true)); }, [](Record& r) { r.Set(fFlag, uint8_t{7}); }, true},
      {"false sorts before true", [] { return Cmp(kLt, Fld(fFlag), CBool(true)); }, [](Record& r) { r.Set(fFlag, uint8_t{0}); }, true},
      // ---- bytes family ----
      {"byte array = byte array over the common length",
       [] { return Cmp(kEq, Fld(fRaw), Const(3, {1, 2})); },
       [](Record& r) { r.SetBytes(fRaw, "\x01\x02\x03\x04", 4); }, true},
      {"byte array > unsigned bytes",
       [] { return Cmp(kGt, Fld(fRaw), Const(3, {1, 2, 3, 1})); },
       [](Record& r) { r.SetBytes(fRaw, "\x01\x02\x03\x80", 4); }, true},
      // ---- text family ----
      {"text equal", [] { return Cmp(kEq, Fld(fName), Str("Smith")); }, [](Record& r) { r.SetText(fName, "Smith"); }, true},
      {"text equality respects case", [] { return Cmp(kEq, Fld(fName), Str("smith")); }, [](Record& r) { r.SetText(fName, "Smith"); }, false},
      {"text equality sees a trailing blank", [] { return Cmp(kEq, Fld(fName), Str("Smith ")); }, [](Record& r) { r.SetText(fName, "Smith"); }, false},
      {"ignore case", [] { return Cmp(kEq, Fld(fName), Str("SMITH"), true); }, [](Record& r) { r.SetText(fName, "Smith"); }, true},
      {"ignore case ordering", [] { return Cmp(kLt, Fld(fName), Str("b"), true); }, [](Record& r) { r.SetText(fName, "A"); }, true},
      {"ordering by collation (a < B)", [] { return Cmp(kLt, Fld(fName), Str("B")); }, [](Record& r) { r.SetText(fName, "a"); }, true},
      {"partial length 2", [] { return Cmp(kEq, Fld(fName), Str("Smythe"), false, 2); }, [](Record& r) { r.SetText(fName, "Smith"); }, true},
      {"partial length 3", [] { return Cmp(kEq, Fld(fName), Str("Smythe"), false, 3); }, [](Record& r) { r.SetText(fName, "Smith"); }, false},
      {"like: plain substring", [] { return Cmp(kLike, Fld(fName), Str("b%")); }, [](Record& r) { r.SetText(fName, "ab%c"); }, true},
      {"like: % is no wildcard", [] { return Cmp(kLike, Fld(fName), Str("b%")); }, [](Record& r) { r.SetText(fName, "abc"); }, false},
      {"like respects case", [] { return Cmp(kLike, Fld(fName), Str("MIT")); }, [](Record& r) { r.SetText(fName, "Smith"); }, false},
      {"like ignoring case", [] { return Cmp(kLike, Fld(fName), Str("MIT"), true); }, [](Record& r) { r.SetText(fName, "Smith"); }, true},
      {"like ignoring case, accented", [] { return Cmp(kLike, Fld(fName), Str("\xC9T\xC9"), true); }, [](Record& r) { r.SetText(fName, "l'\xE9t\xE9"); }, true},
      {"like ignores the partial length", [] { return Cmp(kLike, Fld(fName), Str("ith"), false, 2); }, [](Record& r) { r.SetText(fName, "Smith"); }, true},
      {"field = field text", [] { return Cmp(kEq, Fld(fName), Fld(fName2)); }, [](Record& r) { r.SetText(fName, "x").SetText(fName2, "x"); }, true},
      {"short string", [] { return Cmp(kEq, Fld(fShort), Str("abc")); }, [](Record& r) { r.SetShortString(fShort, "abc"); }, true},
      {"short string length counts", [] { return Cmp(kEq, Fld(fShort), Str("ab")); }, [](Record& r) { r.SetShortString(fShort, "abc"); }, false},
      {"char", [] { return Cmp(kEq, Fld(fChar), Str("Q")); }, [](Record& r) { r.SetText(fChar, "Q"); }, true},
      {"wide char", [] { return Cmp(kEq, Fld(fWChar), Str("\xE9")); }, [](Record& r) { r.SetWide(fWChar, u"\u00E9"); }, true},
      {"wide string", [] { return Cmp(kEq, Fld(fWide), Str("caf\xE9")); }, [](Record& r) { r.SetWide(fWide, u"caf\u00E9"); }, true},
      {"wide string like", [] { return Cmp(kLike, Fld(fWide), Str("f\xE9")); }, [](Record& r) { r.SetWide(fWide, u"caf\u00E9"); }, true},
      {"empty wide string", [] { return Cmp(kEq, Fld(fWide), Str("")); }, [](Record& r) { r.SetWide(fWide, u""); }, true},
      {"wide string at full length", [] { return Cmp(kEq, Fld(fWide), Str("0123456789")); }, [](Record& r) { r.SetWide(fWide, u"0123456789"); }, true},
      {"guid text form", [guidText] { return Cmp(kEq, Fld(fId), Str(guidText)); },
       [guid](Record& r) { auto b = GuidBytes(guid); r.SetBytes(fId, b.data(), b.size()); }, true},
      {"guid text literal", [] { return Cmp(kEq, Fld(fId), Str("{01234567-89AB-CDEF-0011-223344556677}")); },
       [guid](Record& r) { auto b = GuidBytes(guid); r.SetBytes(fId, b.data(), b.size()); }, true},
      {"guid ignoring case", [guidText] {
         std::string lower = guidText;
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return Cmp(kEq, Fld(fId), Str(lower), true); },
       [guid](Record& r) { auto b = GuidBytes(guid); r.SetBytes(fId, b.data(), b.size()); }, true},
      {"text constant on the left", [] { return Cmp(kGt, Str("b"), Fld(fName)); }, [](Record& r) { r.SetText(fName, "a"); }, true},
      {"text vs integer: false", [] { return Cmp(kNe, Fld(fName), CI32(1)); }, [](Record& r) { r.SetText(fName, "1"); }, false},
      // ---- and / or / not, blank ----
      {"and: both", [] { return Bin(kAnd, Cmp(kEq, Fld(fInt), CI32(1)), Cmp(kEq, Fld(fName), Str("a"))); },
       [](Record& r) { r.Set(fInt, int32_t{1}).SetText(fName, "a"); }, true},
      {"and: one false", [] { return Bin(kAnd, Cmp(kEq, Fld(fInt), CI32(1)), Cmp(kEq, Fld(fName), Str("b"))); },
       [](Record& r) { r.Set(fInt, int32_t{1}).SetText(fName, "a"); }, false},
      {"or: one true", [] { return Bin(kOr, Cmp(kEq, Fld(fInt), CI32(2)), Cmp(kEq, Fld(fName), Str("a"))); },
       [](Record& r) { r.Set(fInt, int32_t{1}).SetText(fName, "a"); }, true},
      {"or: none", [] { return Bin(kOr, Cmp(kEq, Fld(fInt), CI32(2)), Cmp(kEq, Fld(fName), Str("b"))); },
       [](Record& r) { r.Set(fInt, int32_t{1}).SetText(fName, "a"); }, false},
      {"not", [] { return Un(kNot, Cmp(kEq, Fld(fInt), CI32(2))); }, [](Record& r) { r.Set(fInt, int32_t{1}); }, true},
      {"not not", [] { return Un(kNot, Un(kNot, Cmp(kEq, Fld(fInt), CI32(2)))); }, [](Record& r) { r.Set(fInt, int32_t{1}); }, false},
      {"is blank of a null field", [] { return Un(kBlank, Fld(fInt)); }, [](Record&) {}, true},
      {"is blank of a set field", [] { return Un(kBlank, Fld(fInt)); }, [](Record& r) { r.Set(fInt, int32_t{0}); }, false},
      {"not blank", [] { return Un(kNotBlank, Fld(fInt)); }, [](Record& r) { r.Set(fInt, int32_t{0}); }, true},
      {"is blank of a missing field", [] { return Un(kBlank, Field(99, "Nope")); }, [](Record&) {}, false},
      {"not of a missing field", [] { return Un(kNot, Field(99, "Nope")); }, [](Record&) {}, true},
      // ---- the edge cases of null ----
      {"null field = null field", [] { return Cmp(kEq, Fld(fInt), Fld(fInt2)); }, [](Record&) {}, true},
      {"null field < constant", [] { return Cmp(kLt, Fld(fInt), CI32(INT32_MIN)); }, [](Record&) {}, true},
      {"null field <> constant", [] { return Cmp(kNe, Fld(fName), Str("")); }, [](Record&) {}, true},
      {"null text = constant", [] { return Cmp(kEq, Fld(fName), Str("")); }, [](Record&) {}, false},
      // ---- other nodes ----
      {"continue true", [] { return Continue(true); }, [](Record&) {}, true},
      {"continue false", [] { return Continue(false); }, [](Record&) {}, false},
      {"field alone: in range", [] { return Fld(fName); }, [](Record&) {}, true},
      {"field alone: out of range", [] { return Field(fCount + 1, "X"); }, [](Record&) {}, false},
      {"constant alone", [] { return CI32(1); }, [](Record&) {}, false},
      {"class 6 node", [] { return Raw(6, 0); }, [](Record&) {}, false},
      {"class 8 node", [] { return Raw(8, 3); }, [](Record&) {}, false},
      {"unknown compare operator", [] { return Cmp(12, Fld(fInt), CI32(1)); }, [](Record& r) { r.Set(fInt, int32_t{1}); }, false},
      {"condition as a comparison operand", [] { return Cmp(kEq, Cmp(kEq, Fld(fInt), CI32(1)), CBool(true)); },
       [](Record& r) { r.Set(fInt, int32_t{1}); }, false},
      {"unknown constant type: bytes", [] { return Cmp(kEq, Const(99, {1, 0, 0, 0}), Fld(fInt)); },
       [](Record& r) { r.Set(fInt, int32_t{1}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record rec(source);
    c.fill(rec);
    EXPECT_EQ(Match(c.expr(), rec), c.expected);
  }
}

// The field node hands its name from the literal pool to the fields source.
TEST_F(FilterExpressionTest, FieldNameReachesTheSource) {
  Record rec(source);
  rec.Set(fInt, int32_t{1});
  EXPECT_TRUE(Match(Cmp(kEq, Field(fInt + 1, "Int"), CI32(1)), rec));
  EXPECT_EQ(source.lastName, "Int");
}

// And and or stop at the first deciding answer: the right side is not asked.
TEST_F(FilterExpressionTest, AndOrShortCircuit) {
  Record rec(source);
  rec.Set(fInt, int32_t{1});
  source.lastName.clear();
  EXPECT_FALSE(Match(Bin(kAnd, Continue(false), Cmp(kEq, Fld(fInt), CI32(1))), rec));
  EXPECT_EQ(source.lastName, "");
  EXPECT_TRUE(Match(Bin(kOr, Continue(true), Cmp(kEq, Fld(fInt), CI32(1))), rec));
  EXPECT_EQ(source.lastName, "");
}

// A null record buffer reads every field as null.
TEST_F(FilterExpressionTest, NullRecordBufferReadsNulls) {
  auto e = Engine(Tree(Un(kBlank, Fld(fInt))));
  EXPECT_TRUE(e->MatchRecord(nullptr));
  auto e2 = Engine(Tree(Cmp(kEq, Fld(fInt), CI32(0))));
  EXPECT_FALSE(e2->MatchRecord(nullptr));
}

// Ordering uses the system locale's collation, where the hyphen weighs only
// when the texts are otherwise equal; equality stays byte equality.
TEST_F(FilterExpressionTest, CollationAndByteEquality) {
  Record rec(source);
  rec.SetText(fName, "co-op");
  EXPECT_FALSE(Match(Cmp(kEq, Fld(fName), Str("coop")), rec));
  EXPECT_TRUE(Match(Cmp(kNe, Fld(fName), Str("coop")), rec));
  EXPECT_TRUE(Match(Cmp(kGt, Fld(fName), Str("cob")), rec));  // bytes would put '-' before 'b'
  EXPECT_TRUE(Match(Cmp(kGt, Fld(fName), Str("cob"), true), rec));
}

TEST_F(FilterExpressionTest, InactiveOrEmptyPassesEverything) {
  Record rec(source);
  rec.Set(fInt, int32_t{1});
  TvxSimpleExpressionFilterDescriptor d{TvxCANExpr(Tree(Continue(false)))};
  std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
  EXPECT_FALSE(e->GetActive());
  EXPECT_TRUE(e->MatchRecord(rec.Data()));
  ASSERT_EQ(e->Activate(nullptr), 0);
  EXPECT_FALSE(e->MatchRecord(rec.Data()));
  ASSERT_EQ(e->Deactivate(e.get()), 0);
  EXPECT_TRUE(e->MatchRecord(rec.Data()));

  TvxSimpleExpressionFilterDescriptor empty(nullptr);
  EXPECT_TRUE(empty.GetExpression().Empty());
  std::unique_ptr<TvxBaseFilterEngine> e2(TvxBaseFilterEngine::CreateFor(&empty, &source));
  e2->Activate(nullptr);
  EXPECT_TRUE(e2->MatchRecord(rec.Data()));

  std::vector<uint8_t> zeroSize = Tree(Continue(false));
  zeroSize[2] = zeroSize[3] = 0;
  TvxSimpleExpressionFilterDescriptor d0(zeroSize.data());
  EXPECT_TRUE(d0.GetExpression().Empty());
}

// The descriptor copies exactly the tree's declared size.
TEST_F(FilterExpressionTest, DescriptorCopiesDeclaredSize) {
  std::vector<uint8_t> tree = Tree(Cmp(kEq, Fld(fInt), CI32(3)));
  std::vector<uint8_t> padded = tree;
  padded.insert(padded.end(), 50, 0xCC);
  TvxSimpleExpressionFilterDescriptor d(padded.data());
  ASSERT_EQ(d.GetExpression().Size(), static_cast<int32_t>(tree.size()));
  EXPECT_EQ(0, std::memcmp(d.GetExpression().Data(), tree.data(), tree.size()));
}

// GetDescriptor and Clone share the same bytes.
TEST_F(FilterExpressionTest, CloneSharesTheExpression) {
  auto e = Engine(Tree(Cmp(kEq, Fld(fInt), CI32(3))));
  std::unique_ptr<TvxBaseFilterDescriptor> d(e->GetDescriptor());
  ASSERT_STREQ(d->ClassName(), "TvxSimpleExpressionFilterDescriptor");
  auto* sd = static_cast<TvxSimpleExpressionFilterDescriptor*>(d.get());
  EXPECT_TRUE(sd->GetExpression().SameBytes(static_cast<TvxBaseSimpleExpressionFilterEngine*>(e.get())->GetExpression()));

  FakeFieldsSource other{Fields()};
  std::unique_ptr<TvxBaseFilterEngine> c(e->Clone(&other));
  EXPECT_TRUE(c->GetActive());
  EXPECT_EQ(c->GetFieldsSource(), &other);
  EXPECT_EQ(other.refs, 1);
  Record rec(other);
  rec.Set(fInt, int32_t{3});
  EXPECT_TRUE(c->MatchRecord(rec.Data()));
  c.reset();
  EXPECT_EQ(other.refs, 0);
}

// ---- Malformed trees -------------------------------------------------------------------
// Trees from clients are checked once, when the engine is created; every
// fault below is refused with 10051 and nothing outside the tree is read
// (the sanitizer build checks the latter).

TEST_F(FilterExpressionTest, MalformedTreesAreRefused) {
  const std::vector<uint8_t> good = Tree(Cmp(kEq, Fld(fName), Str("abc")));
  // Layout of `good`: header 10, compare node at 10 (16 bytes), field node
  // at 26 (12), constant node at 38 (14), pool at 52: "Name\0abc\0".
  ASSERT_EQ(CreateError(good), 0);
  const size_t cmp = 10, fld = 26, cst = 38;

  struct Bad {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Bad bad[] = {
      {"node offset out of range", [&](auto& t) { TreeWriter::Put16(t, cmp + 12, 0x7000); }},
      {"node offset just inside but node runs past", [&](auto& t) { TreeWriter::Put16(t, cmp + 14, static_cast<uint16_t>(t.size() - 10 - 4)); }},
      {"literal offset out of range", [&](auto& t) { TreeWriter::Put16(t, cst + 12, 0x4000); }},
      {"literal size past the end", [&](auto& t) { TreeWriter::Put16(t, cst + 10, 200); }},
      {"field name offset out of range", [&](auto& t) { TreeWriter::Put16(t, fld + 10, 0x4000); }},
      {"node refers to itself", [&](auto& t) { TreeWriter::Put16(t, cmp + 12, 0); }},
      {"node refers to an ancestor", [&](auto& t) {
         // Turn the field node into a unary node whose operand is the root.
         TreeWriter::Put32(t, fld, 1);
         TreeWriter::Put16(t, fld + 8, 0);
       }},
      {"truncated tree", [&](auto& t) { t.resize(t.size() - 5); }},
      {"declared size above the bytes", [&](auto& t) { TreeWriter::Put16(t, 2, static_cast<uint16_t>(t.size() + 1)); }},
      {"shorter than the header", [&](auto& t) { t.resize(6); }},
      {"declared size below the header", [&](auto& t) { TreeWriter::Put16(t, 2, 4); }},
      {"node area start outside", [&](auto& t) { TreeWriter::Put16(t, 6, 0x7FFF); }},
      {"node area start inside the header", [&](auto& t) { TreeWriter::Put16(t, 6, 2); }},
      {"literal pool start outside", [&](auto& t) { TreeWriter::Put16(t, 8, 0x7FFF); }},
      {"unterminated text constant", [&](auto& t) {
         t.back() = 'x';  // "abc\0" loses its terminator at the very end of the tree
       }},
      {"constant shorter than its type", [&](auto& t) {
         TreeWriter::Put16(t, cst + 8, 18);  // a 64-bit integer of 4 bytes
       }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    SCOPED_TRACE(::testing::Message() << "damaged tree of " << good.size() << " bytes");
    std::vector<uint8_t> t = good;
    b.damage(t);
    // An exact-size heap copy, so that a read past the end is seen.
    std::vector<uint8_t> exact(t.begin(), t.end());
    exact.shrink_to_fit();
    EXPECT_EQ(CreateError(exact), vxec::InvalidFilter);
  }
}

// A field name that runs to the end of the tree without its terminator.
TEST_F(FilterExpressionTest, UnterminatedFieldNameIsRefused) {
  // Pool: "Int\0" then the constant's four bytes 'AAAA' (no zero among them).
  std::vector<uint8_t> t = Tree(Cmp(kEq, Fld(fInt), CI32(0x41414141)));
  ASSERT_EQ(CreateError(t), 0);
  TreeWriter::Put16(t, 26 + 10, 4);  // the field node's name now starts at 'AAAA'
  EXPECT_EQ(CreateError(t), vxec::InvalidFilter);
}

TEST_F(FilterExpressionTest, RefusalCarriesFilterErrorAndReason) {
  std::vector<uint8_t> t = Tree(Un(kNot, Continue(true)));
  TreeWriter::Put16(t, 18, 0);  // the not refers to itself
  TvxSimpleExpressionFilterDescriptor d{TvxCANExpr(t)};
  try {
    std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
    FAIL() << "no exception";
  } catch (const EvxBaseFilterEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), vxec::InvalidFilter);
    EXPECT_NE(std::string(e.GetRawMessage()).find("refers back"), std::string::npos) << e.GetRawMessage();
  }
}

// Deep nesting: up to the limit evaluates, beyond it is refused.
TEST_F(FilterExpressionTest, NestingDepthIsLimited) {
  // `nots` unary nots over a continue node: nots + 1 levels.
  auto chain = [](int nots) {
    Node n = Continue(true);
    for (int i = 0; i < nots; ++i) n = Un(kNot, n);
    return n;
  };
  Node deepest = chain(vxMaxFilterExprDepth - 2);  // an even count: true
  EXPECT_EQ(CreateError(Tree(deepest)), 0);
  Record rec(source);
  EXPECT_TRUE(Match(deepest, rec));
  EXPECT_EQ(CreateError(Tree(chain(vxMaxFilterExprDepth - 1))), 0);
  EXPECT_EQ(CreateError(Tree(chain(vxMaxFilterExprDepth))), vxec::InvalidFilter);
}

// A subtree shared by two parents (a DAG) is sound; the depth counts along
// the deepest path through it.
TEST_F(FilterExpressionTest, SharedSubtreeIsAccepted) {
  std::vector<uint8_t> t = Tree(Bin(kAnd, Cmp(kEq, Fld(fInt), CI32(4)), Continue(true)));
  // Make the and's right operand the same node as its left (offset 12).
  uint16_t left = static_cast<uint16_t>(t[10 + 8] | (t[10 + 9] << 8));
  TreeWriter::Put16(t, 10 + 10, left);
  ASSERT_EQ(CreateError(t), 0);
  TvxSimpleExpressionFilterDescriptor d{TvxCANExpr(t)};
  std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
  e->Activate(nullptr);
  Record rec(source);
  rec.Set(fInt, int32_t{4});
  EXPECT_TRUE(e->MatchRecord(rec.Data()));
  rec.Set(fInt, int32_t{5});
  EXPECT_FALSE(e->MatchRecord(rec.Data()));
}

// Wide text is compared in the default code page, with its best fit.
TEST_F(FilterExpressionTest, WideTextTakesBestFitInDefaultCodePage) {
  // U+0101 (a with macron) has no place in 1252: best fit makes it "a".
  Record rec(source);
  rec.SetWide(fWide, u"\u0101b");
  EXPECT_TRUE(Match(Cmp(kEq, Fld(fWide), Str("ab")), rec));
}

}  // namespace

// ---- Over the dictionary's own fields source -------------------------------------------

namespace {

TEST(FilterOverFieldsDescriptorTest, ExpressionsReadTheRecordLayout) {
  vxDictionaryStartup();
  TvxFieldsDescriptor fields(nullptr);
  fields.AddField("Id", "", vxtInt32, 0, 0, false);
  fields.AddField("Name", "", vxtNullString, 20, 0, false);
  fields.AddField("Price", "", vxtCurrency, 0, 2, false);
  fields.AddField("Code", "", vxtShortString, 5, 0, false);
  std::vector<uint8_t> rec(static_cast<size_t>(fields.GetRecordLength()));
  fields.InitRecord(rec.data());
  fields.SetRecordFieldAsVariant(rec.data(), 0, TvxVariant(int32_t{17}));
  fields.SetRecordFieldAsVariant(rec.data(), 1, TvxVariant(u"Fj\u00F6rd"));
  fields.SetRecordFieldAsVariant(rec.data(), 2, TvxVariant(12.5));
  fields.SetRecordFieldAsVariant(rec.data(), 3, TvxVariant(u"AB"));

  struct {
    Node expr;
    bool expected;
  } cases[] = {
      {Cmp(kEq, Field(1, "Id"), CI32(17)), true},
      {Cmp(kEq, Field(2, "Name"), Str("FJ\xD6RD"), true), true},
      {Cmp(kEq, Field(3, "Price"), CF64(12.5)), true},
      {Cmp(kEq, Field(4, "Code"), Str("AB")), true},
      {Cmp(kEq, Field(4, "Code"), Str("AB "), false), false},
      {Bin(kAnd, Un(kNotBlank, Field(1, "Id")), Un(kBlank, Field(4, "Code"))), false},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> tree = Tree(c.expr);
    TvxSimpleExpressionFilterDescriptor d(tree.data());
    std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &fields));
    e->Activate(nullptr);
    EXPECT_EQ(e->MatchRecord(rec.data()), c.expected);
  }
  fields.SetRecordFieldNull(3, rec.data(), true);
  std::vector<uint8_t> tree = Tree(Un(kBlank, Field(4, "Code")));
  TvxSimpleExpressionFilterDescriptor d(tree.data());
  std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &fields));
  e->Activate(nullptr);
  EXPECT_TRUE(e->MatchRecord(rec.data()));
}

}  // namespace
