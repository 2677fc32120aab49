// Expression trees of simple-expression filters (the bytes a client hands
// over) evaluated over a record of every field kind whose bytes come from
// the input too (a damaged record). Input: u16 tree length, the tree, the
// record bytes.
#include <cstring>
#include <memory>

#include "vxFuzz.h"
#include "vxFuzzFields.h"
#include "vxsdFilterEngineSimpleExpression.h"

VX_FUZZ_TARGET(filter_tree) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const size_t treeLength = in.Word();
  std::vector<uint8_t> tree = in.Bytes(treeLength);
  std::vector<uint8_t> rest = in.Rest();

  static filtertest::FakeFieldsSource* source = new filtertest::FakeFieldsSource(vxfuzz::FilterFields());
  std::vector<uint8_t> record(static_cast<size_t>(source->RecordLength()), 0);
  if (!rest.empty()) std::memcpy(record.data(), rest.data(), rest.size() < record.size() ? rest.size() : record.size());

  TvxSimpleExpressionFilterDescriptor descriptor{TvxCANExpr(tree)};
  std::unique_ptr<TvxBaseFilterEngine> engine;
  try {
    engine.reset(TvxBaseFilterEngine::CreateFor(&descriptor, source));
  } catch (const EvxBaseException&) {
    return 0;  // a malformed tree is refused when the engine is made
  }
  try {
    engine->MatchRecord(record.data());
    // Every field null: the same tree once more.
    std::memset(record.data(), 0, record.size());
    for (int i = 0; i < source->FieldCount(); ++i) source->SetNull(record.data(), i, true);
    engine->MatchRecord(record.data());
  } catch (const EvxBaseException&) {
  }
  return 0;
}
