// Filter texts parsed by the framework into expression trees, evaluated by
// the dictionary's simple-expression filter engine over engine records.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../dictionary/filter_support.h"
#include "client_test_dataset.h"
#include "vxdfFilterExpr.h"
#include "vxllFormatSettings.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdStartup.h"

using namespace filtertest;

namespace {

// Framework fields (1-based numbers) and the engine fields behind them.
struct Column {
  const char* name;
  TFieldType type;
  TvxFieldType engine;
  int32_t units;
};
const Column kColumns[] = {
    {"Id", ftInteger, vxtInt32, 0},       {"Name", ftString, vxtNullString, 20}, {"Price", ftCurrency, vxtCurrency, 0},
    {"Day", ftDate, vxtDate, 0},          {"Flag", ftBoolean, vxtBoolean, 0},    {"Small", ftSmallint, vxtInt16, 0},
    {"Big", ftLargeint, vxtInt64, 0},     {"Ratio", ftFloat, vxtDouble, 0},      {"Stamp", ftDateTime, vxtDateTime, 0},
    {"Clock", ftTime, vxtTime, 0},        {"Wide", ftWideString, vxtWideString, 10},
    {"Amount", ftBCD, vxtBCD, 4},         {"Count", ftWord, vxtWord16, 0},       {"Memo", ftMemo, vxtBlobMemo, 0},
};
enum : int { cId, cName, cPrice, cDay, cFlag, cSmall, cBig, cRatio, cStamp, cClock, cWide, cAmount, cCount, cMemo };

std::vector<FieldDef> EngineFields() {
  std::vector<FieldDef> f;
  for (const Column& c : kColumns) f.push_back({c.name, c.engine, c.units});
  return f;
}

TvxFilterFieldResolver Resolver() {
  return [](std::string_view name, TvxFilterField& out) {
    for (size_t i = 0; i < std::size(kColumns); ++i)
      if (strncasecmp(kColumns[i].name, name.data(), name.size()) == 0 && std::strlen(kColumns[i].name) == name.size()) {
        out.FieldNo = static_cast<int32_t>(i) + 1;
        out.DataType = kColumns[i].type;
        out.Name = kColumns[i].name;
        return true;
      }
    return false;
  };
}

int32_t Days(int y, int m, int d) { return vxDateTimeToTimeStamp(vxEncodeDate(y, m, d)).Date; }
int32_t Ms(int h, int n, int s) { return vxDateTimeToTimeStamp(vxEncodeTime(h, n, s, 0)).Time; }
double Stamp(int y, int m, int d, int h, int n, int s) {
  return vxTimeStampToMSecs(vxDateTimeToTimeStamp(vxEncodeDate(y, m, d) + vxEncodeTime(h, n, s, 0)));
}

class FilterParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }

  void SetUp() override {
    auto row = [this](int32_t id) -> Record& {
      rows.emplace_back(source);
      return rows.back().Set(cId, id);
    };
    rows.reserve(6);
    row(1).SetText(cName, "Alpha").Set(cPrice, int64_t{105000}).Set(cDay, Days(2024, 1, 15)).Set(cFlag, uint8_t{0xFF})
        .Set(cSmall, int16_t{-5}).Set(cBig, int64_t{5000000000000}).Set(cRatio, 0.25)
        .Set(cStamp, Stamp(2024, 1, 15, 10, 0, 0)).Set(cClock, Ms(8, 0, 0)).SetWide(cWide, u"\u00C4rger")
        .Set(cAmount, int64_t{15000}).Set(cCount, uint16_t{7});
    row(2).SetText(cName, "beta").Set(cPrice, int64_t{999900}).Set(cDay, Days(2024, 2, 29)).Set(cFlag, uint8_t{0})
        .Set(cSmall, int16_t{300}).Set(cBig, int64_t{-1}).Set(cRatio, 1e-3).Set(cStamp, Stamp(2024, 2, 29, 23, 59, 59))
        .Set(cClock, Ms(12, 30, 0)).SetWide(cWide, u"beta").Set(cAmount, int64_t{1000000}).Set(cCount, uint16_t{0});
    row(3).SetText(cName, "Gamma ray").Set(cPrice, int64_t{0}).Set(cDay, Days(2023, 12, 31)).Set(cFlag, uint8_t{1})
        .Set(cSmall, int16_t{0}).Set(cBig, int64_t{0}).Set(cRatio, -2.5).Set(cStamp, Stamp(2023, 12, 31, 0, 0, 0))
        .Set(cClock, Ms(0, 0, 0)).SetWide(cWide, u"").Set(cAmount, int64_t{0}).Set(cCount, uint16_t{65535});
    row(4);  // everything but Id null
    row(5).SetText(cName, "alphabet").Set(cPrice, int64_t{105000}).Set(cDay, Days(2024, 1, 15)).Set(cFlag, uint8_t{0})
        .Set(cSmall, int16_t{32767}).Set(cBig, INT64_MAX).Set(cRatio, 0.25).Set(cCount, uint16_t{1});
    row(6).SetText(cName, "O'Brien").Set(cFlag, uint8_t{0});
  }

  // Ids of the rows the filter text accepts.
  std::set<int> Matching(const std::string& text, TFilterOptions options = 0) {
    std::vector<uint8_t> tree = vxdfParseFilter(text, Resolver(), vxdfDefaultFilterTypeMap(), options);
    EXPECT_EQ(vxCheckCANExpr(tree.data(), static_cast<int32_t>(tree.size())), "") << text;
    return Evaluate(tree);
  }
  std::set<int> Evaluate(const std::vector<uint8_t>& tree) {
    TvxSimpleExpressionFilterDescriptor d{TvxCANExpr(tree)};
    std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(&d, &source));
    e->Activate(nullptr);
    std::set<int> ids;
    for (const Record& r : rows)
      if (e->MatchRecord(r.Data())) {
        int32_t id;
        std::memcpy(&id, r.Data() + source.Offset(cId), 4);
        ids.insert(id);
      }
    return ids;
  }

  FakeFieldsSource source{EngineFields()};
  std::vector<Record> rows;
};

TEST_F(FilterParserTest, TextsSelectTheExpectedRecords) {
  struct Case {
    const char* text;
    TFilterOptions options;
    std::set<int> ids;
  };
  const Case cases[] = {
      {"Id = 3", 0, {3}},
      {"id > 2 and ID <= 5", 0, {3, 4, 5}},
      {"Id < 2 OR Id >= 6", 0, {1, 6}},
      {"NOT (Id = 1)", 0, {2, 3, 4, 5, 6}},
      {"Id <> 3", 0, {1, 2, 4, 5, 6}},
      {"Id != 3 AND NOT Id = 4", 0, {1, 2, 5, 6}},
      {"5 < Id", 0, {6}},
      {"(Id = 1 OR Id = 2) AND Price > 20", 0, {2}},
      {"Name = 'Alpha'", 0, {1}},
      {"Name = 'alpha'", 0, {}},
      {"Name = 'alpha'", foCaseInsensitive, {1}},
      {"Name = 'Al*'", 0, {1}},
      {"Name = 'Al*'", foCaseInsensitive, {1, 5}},
      {"Name = 'Al*'", foNoPartialCompare, {}},
      {"Name <> 'Al*'", 0, {2, 3, 4, 5, 6}},
      {"Name LIKE '%lph%'", 0, {1, 5}},
      {"Name LIKE 'Gam%'", 0, {3}},
      {"Name NOT LIKE '%a%'", 0, {4, 6}},
      {"Name = NULL", 0, {4}},
      {"Name IS NULL", 0, {4}},
      {"Name IS NOT NULL", 0, {1, 2, 3, 5, 6}},
      {"Name <> NULL", 0, {1, 2, 3, 5, 6}},
      {"Name = 'O''Brien'", 0, {6}},
      {"[Name] = \"Name\"", 0, {1, 2, 3, 4, 5, 6}},  // both are the field; nulls compare equal
      {"Price = 10.5", 0, {1, 5}},
      {"Price > 50", 0, {2}},
      {"Day = '2024-01-15'", 0, {1, 5}},
      {"Day = '1/15/2024'", 0, {1, 5}},
      {"Day >= '2024-01-01' AND Day < '2024-03-01'", 0, {1, 2, 5}},
      {"Flag", 0, {1, 3}},
      {"NOT Flag", 0, {2, 4, 5, 6}},
      {"Flag = FALSE", 0, {2, 5, 6}},
      {"Flag = 'True'", 0, {1, 3}},
      {"Small < 0", 0, {1, 4, 6}},  // the engine orders null before every value
      {"Small = 32767", 0, {5}},
      {"Small >= -32768", 0, {1, 2, 3, 5}},
      {"Big > 1000000000000", 0, {1, 5}},
      {"Big = 9223372036854775807", 0, {5}},
      {"Ratio = 0.25", 0, {1, 5}},
      {"Ratio < -1E0", 0, {3, 4, 6}},
      {"Stamp > '2024-02-01 00:00:00'", 0, {2}},
      {"Clock = '12:30:00'", 0, {2}},
      {"Wide = 'beta'", 0, {2}},
      {"Amount >= 100", 0, {2}},
      {"Amount = 1.5", 0, {1}},
      {"Count = 65535", 0, {3}},
      {"TRUE", 0, {1, 2, 3, 4, 5, 6}},
      {"FALSE OR Id = 2", 0, {2}},
      {"  ", 0, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      std::vector<uint8_t> tree = vxdfParseFilter(c.text, Resolver(), vxdfDefaultFilterTypeMap(), c.options);
      EXPECT_EQ(vxCheckCANExpr(tree.data(), static_cast<int32_t>(tree.size())), "");
      EXPECT_EQ(Evaluate(tree), c.ids);
    } catch (const EvxBaseException& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(FilterParserTest, BadTextsRaiseDatabaseErrors) {
  struct Case {
    const char* text;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {"Id = ", "Expression expected but end of expression found"},
      {"Name = 'abc", "Unterminated string constant"},
      {"[Name = 'x'", "Unterminated field name"},
      {"Nope = 1", "Field 'Nope' not found"},
      {"Id = 'abc'", "Constant is not of the correct type ftInteger"},
      {"Id = 1.5", "Constant is not of the correct type ftInteger"},
      {"Small = 40000", "Constant is not of the correct type ftSmallint"},
      {"Count = -1", "Constant is not of the correct type ftWord"},
      {"Day = 'yesterday'", "Constant is not of the correct type ftDate"},
      {"Memo = 'x'", "Field 'Memo' cannot be used in a filter expression"},
      {"Id + 1 = 2", "Operation not supported in a filter expression: +"},
      {"Upper(Name) = 'A'", "Operation not supported in a filter expression: Upper()"},
      {"Id IN (1, 2)", "Operation not supported in a filter expression: IN"},
      {"Name LIKE 'a%b'", "Operation not supported in a filter expression: LIKE 'a%b'"},
      {"Name LIKE '%ab'", "Operation not supported in a filter expression: LIKE '%ab'"},
      {"(Id = 1", "')' expected but end of expression found"},
      {"Id = 1)", "Filter expression incorrectly terminated"},
      {"Id = 1 AND", "Expression expected but end of expression found"},
      {"Name", "Type mismatch in expression"},
      {"42", "Type mismatch in expression"},
      {"Id = 1 # 2", "Filter expression incorrectly terminated"},
      {"Id IS 5", "Expression expected but '5' found"},
      {"NULL = NULL", "Improperly formed filter expression"},
      {"Id > NULL", "Improperly formed filter expression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      vxdfParseFilter(c.text, Resolver(), vxdfDefaultFilterTypeMap(), 0);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.message)), c.message);
    }
  }
}

// Nesting beyond the bound is refused, not evaluated (F2).
TEST_F(FilterParserTest, DeepTextsAreRefused) {
  std::string parens = std::string(300, '(') + "Id = 1" + std::string(300, ')');
  EXPECT_THROW(vxdfParseFilter(parens, Resolver(), vxdfDefaultFilterTypeMap(), 0), EDatabaseError);
  std::string nots;
  for (int i = 0; i < 1000; ++i) nots += "NOT ";
  EXPECT_THROW(vxdfParseFilter(nots + "Flag", Resolver(), vxdfDefaultFilterTypeMap(), 0), EDatabaseError);
  std::string chain = "Id = 0";
  for (int i = 1; i < 2000; ++i) chain += " OR Id = " + std::to_string(i);
  EXPECT_THROW(vxdfParseFilter(chain, Resolver(), vxdfDefaultFilterTypeMap(), 0), EDatabaseError);
  // A long but shallow-enough chain is fine.
  std::string ok = "Id = 0";
  for (int i = 1; i < 200; ++i) ok += " OR Id = " + std::to_string(i);
  EXPECT_EQ(Matching(ok), (std::set<int>{1, 2, 3, 4, 5, 6}));
}

// The locate builder: comparisons chained with AND, the last one partial.
TEST_F(FilterParserTest, BuilderChainsLocateComparisons) {
  TFilterExpr b(Resolver(), vxdfDefaultFilterTypeMap(), foCaseInsensitive | foNoPartialCompare);
  TFilterExpr::TNode chain = b.NewCompareNode("Price", coEQ, TvxVariant::Currency(105000));
  TFilterExpr::TNode last = b.NewCompareNode("Name", coEQ, TvxVariant::AnsiString("ALP"));
  chain = b.NewNode(coAND, last, chain);
  b.SetPartial(last);
  EXPECT_EQ(Evaluate(b.GetFilterData(chain)), (std::set<int>{1, 5}));
  TFilterExpr n(Resolver(), vxdfDefaultFilterTypeMap(), 0);
  EXPECT_EQ(Evaluate(n.GetFilterData(n.NewCompareNode("Name", coEQ, TvxVariant::Null()))), (std::set<int>{4}));
  EXPECT_EQ(Evaluate(n.GetFilterData(n.NewCompareNode("Id", coGE, TvxVariant(int32_t{5})))), (std::set<int>{5, 6}));
}

// A dataset's data fields can be named; calculated fields cannot.
TEST_F(FilterParserTest, DataSetFieldsResolve) {
  clienttest::TMemDataSet ds({{"Id", ftInteger}, {"Name", ftString, 20}});
  auto* id = new TIntegerField(&ds);
  id->SetFieldName("Id");
  id->SetDataSet(&ds);
  auto* name = new TStringField(&ds);
  name->SetFieldName("Name");
  name->SetDataSet(&ds);
  auto* calc = new TIntegerField(&ds);
  calc->SetFieldName("Twice");
  calc->SetFieldKind(fkCalculated);
  calc->SetDataSet(&ds);
  ds.Open();
  // Field numbers 1 and 2 address the engine record's Id and Name.
  std::vector<uint8_t> tree =
      vxdfParseFilter("Id = 2 OR Name = 'Gamma ray'", vxdfDataSetFieldResolver(&ds), vxdfDefaultFilterTypeMap(), 0);
  EXPECT_EQ(Evaluate(tree), (std::set<int>{2, 3}));
  try {
    vxdfParseFilter("Twice = 4", vxdfDataSetFieldResolver(&ds), vxdfDefaultFilterTypeMap(), 0);
    ADD_FAILURE() << "a calculated field was accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Twice' cannot be used in a filter expression");
  }
}

// Mutated and random texts either parse into a tree the engine accepts or
// raise EDatabaseError (F1, F3).
TEST_F(FilterParserTest, MutatedTextsNeverBreakTheParser) {
  const std::vector<std::string> seeds = {"(Id = 1 OR Name = 'Al*') AND NOT Flag", "Day >= '2024-01-01' AND Price < 9.5",
                                          "Name LIKE '%x%' OR Wide IS NOT NULL", "[Name] <> \"Id\" AND -3 < Small"};
  const std::string alphabet = "()'\"[]=<>!*%-+. 0123456789abcdefANDORNOTISNULLLIKE\x01\xFF";
  std::mt19937 rng(12345);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[static_cast<size_t>(i) % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + static_cast<ptrdiff_t>(at), c); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    try {
      std::vector<uint8_t> tree = vxdfParseFilter(text, Resolver(), vxdfDefaultFilterTypeMap(), 0);
      ASSERT_EQ(vxCheckCANExpr(tree.data(), static_cast<int32_t>(tree.size())), "") << text;
      Evaluate(tree);
      ++parsed;
    } catch (const EDatabaseError&) {
    } catch (const EvxBcdOverflow&) {
    }
  }
  EXPECT_GT(parsed, 100) << "the mutations keep some texts valid";
}

}  // namespace
