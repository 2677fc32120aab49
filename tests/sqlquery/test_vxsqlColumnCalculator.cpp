// The column calculator over record buffers: field resolution and values
// through the context's external-field callbacks, with a stand-in parser
// whose statement's value is the sum of the named fields.
#include <gtest/gtest.h>

#include "../sqlexpr/sqlexpr_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBaseScript.h"
#include "vxsqlColumnCalculator.h"
#include "vxsqlProxies.h"
#include "vxsqlQueryStartup.h"
#include "vxSqlHookGuard.h"

namespace {

// "a+b+..." : the sum of the external fields named (NULL when one is
// NULL); a name that does not resolve raises.
class TSumStatement : public exprtest::TExprStatement {
 public:
  TSumStatement(TvxSqlNode* parent, IvxSqlLockContainer* container) : TExprStatement(parent, container) {}
  std::vector<std::string> Names;
  void GetFilterValue(TvxSqlContext* context, TvxVariant& value) override {
    double sum = 0;
    for (const auto& n : Names) {
      uint8_t type = 0;
      int32_t size = 0, decimals = 0;
      TvxLocaleDescriptor* locale = nullptr;
      const int32_t index = context->OnExternalField(n, type, size, decimals, locale);
      if (index < 0) throw EvxBaseException::CreateMsg("Unknown column " + n);
      TvxVariant v;
      context->OnExternalValue(index, v);
      if (v.IsNull()) {
        value = TvxVariant::Null();
        return;
      }
      sum += v.AsDouble();
    }
    value = TvxVariant(sum);
  }
};

std::unique_ptr<TvxSqlNode> SumParser(const std::string& text, std::unique_ptr<TvxObject>& tokens) {
  tokens.reset();
  const std::string prefix = "SELECT * FROM x WHERE ";
  EXPECT_EQ(text.rfind(prefix, 0), 0u);
  std::string body = text.substr(prefix.size());
  body.pop_back();  // ";"
  auto block = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
  auto* stmt = new TSumStatement(block.get(), nullptr);
  for (size_t at = 0;;) {
    const size_t plus = body.find('+', at);
    stmt->Names.push_back(body.substr(at, plus == std::string::npos ? std::string::npos : plus - at));
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  block->Statements.push_back(stmt);
  return block;
}

TEST(SqlColumnCalculator, ValuesComeFromTheRecordBuffer) {
  vxSqlQueryStartup();
  vxSqlGuardHooksForThisTest();
  vxSqlSetConditionParser(SumParser);
  TvxDataDictionary d;
  TvxFieldsDescriptor* f = d.GetFieldsDescriptor();
  f->AddField("A", "", vxtInt32, 0, 0, false);
  f->AddField("B", "", vxtDouble, 0, 0, false);
  f->AddField("Memo", "", vxtBlobMemo, 0, 0, false);
  f->CalcOffsets();
  std::vector<uint8_t> record(static_cast<size_t>(f->GetRecordLength()));
  f->InitRecord(record.data());
  int32_t a = 4;
  double b = 2.5;
  f->SetRecordField(0, record.data(), &a);
  f->SetRecordField(1, record.data(), &b);
  {
    TvxSqlColumnCalculator calc(f, "A+B", nullptr);
    TvxVariant v;
    calc.Calculate(record.data(), v);
    EXPECT_DOUBLE_EQ(v.AsDouble(), 6.5);
    f->SetRecordFieldNull(1, record.data(), true);
    calc.Calculate(record.data(), v);
    EXPECT_TRUE(v.IsNull());
    calc.Calculate(nullptr, v);  // no record: Null
    EXPECT_TRUE(v.IsNull());
  }
  {
    // A BLOB field without a cursor does not resolve.
    TvxSqlColumnCalculator calc(f, "Memo", nullptr);
    TvxVariant v;
    EXPECT_EQ(exprtest::Raised([&] { calc.Calculate(record.data(), v); }), "Unknown column Memo");
  }
}

}  // namespace
