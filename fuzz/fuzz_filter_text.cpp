// Filter texts of the client framework (what a user types as a dataset's
// filter) parsed into expression trees; a tree that parses must pass the
// dictionary's tree check and is evaluated by its simple-expression filter
// engine over a record whose bytes come from the input too. Input: options
// byte (foCaseInsensitive, foNoPartialCompare), u16 text length, the text,
// the record bytes.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "filter_support.h"
#include "vxFuzz.h"
#include "vxdfFilterExpr.h"
#include "vxsdFilterEngineSimpleExpression.h"

namespace {

struct TColumn {
  const char* Name;
  TFieldType Type;
  TvxFieldType Engine;
  int32_t Units;
};
// Framework fields (1-based numbers) and the engine fields behind them.
const TColumn kColumns[] = {
    {"Id", ftInteger, vxtInt32, 0},       {"Name", ftString, vxtNullString, 20}, {"Price", ftCurrency, vxtCurrency, 0},
    {"Day", ftDate, vxtDate, 0},          {"Flag", ftBoolean, vxtBoolean, 0},    {"Small", ftSmallint, vxtInt16, 0},
    {"Big", ftLargeint, vxtInt64, 0},     {"Ratio", ftFloat, vxtDouble, 0},      {"Stamp", ftDateTime, vxtDateTime, 0},
    {"Clock", ftTime, vxtTime, 0},        {"Wide", ftWideString, vxtWideString, 10},
    {"Amount", ftBCD, vxtBCD, 4},         {"Count", ftWord, vxtWord16, 0},       {"Memo", ftMemo, vxtBlobMemo, 0},
};

bool Resolve(std::string_view name, TvxFilterField& out) {
  for (size_t i = 0; i < std::size(kColumns); ++i)
    if (name.size() == std::strlen(kColumns[i].Name) && strncasecmp(kColumns[i].Name, name.data(), name.size()) == 0) {
      out.FieldNo = static_cast<int32_t>(i) + 1;
      out.DataType = kColumns[i].Type;
      out.Name = kColumns[i].Name;
      return true;
    }
  return false;
}

filtertest::FakeFieldsSource* Source() {
  static filtertest::FakeFieldsSource* source = [] {
    std::vector<filtertest::FieldDef> fields;
    for (const TColumn& c : kColumns) fields.push_back({c.Name, c.Engine, c.Units});
    return new filtertest::FakeFieldsSource(fields);
  }();
  return source;
}

}  // namespace

VX_FUZZ_TARGET(filter_text) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const TFilterOptions options = static_cast<TFilterOptions>(in.Byte() & 3);
  const size_t textLength = in.Word();
  const std::vector<uint8_t> textBytes = in.Bytes(textLength);
  const std::vector<uint8_t> rest = in.Rest();
  const std::string text(textBytes.begin(), textBytes.end());

  std::vector<uint8_t> tree;
  try {
    tree = vxdfParseFilter(text, Resolve, vxdfDefaultFilterTypeMap(), options);
  } catch (const EvxBaseException&) {
    return 0;  // a text that is no filter is refused with an engine error
  }
  if (tree.empty()) return 0;
  // What the parser writes, the dictionary must accept.
  VX_FUZZ_CHECK(vxCheckCANExpr(tree.data(), static_cast<int32_t>(tree.size())).empty());

  filtertest::FakeFieldsSource* source = Source();
  std::vector<uint8_t> record(static_cast<size_t>(source->RecordLength()), 0);
  if (!rest.empty()) std::memcpy(record.data(), rest.data(), std::min(rest.size(), record.size()));
  TvxSimpleExpressionFilterDescriptor descriptor{TvxCANExpr(tree)};
  std::unique_ptr<TvxBaseFilterEngine> engine;
  try {
    engine.reset(TvxBaseFilterEngine::CreateFor(&descriptor, source));
    engine->Activate(nullptr);
    engine->MatchRecord(record.data());
    std::memset(record.data(), 0, record.size());
    for (int i = 0; i < source->FieldCount(); ++i) source->SetNull(record.data(), i, true);
    engine->MatchRecord(record.data());
  } catch (const EvxBaseException&) {
  }
  return 0;
}
