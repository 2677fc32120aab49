// SQL filters: a condition in SQL text, evaluated by a filter statement of the SQL engine.
#include "vxsdFilterEngineSQL.h"

#include <algorithm>
#include <string>

#include "vxllBytes.h"
#include "vxllUtils.h"
#include "vxllVariant.h"
#include "vxosNls.h"
#include "vxsdConst.h"

const TvxSqlFilterStatementClass* vxSqlFilterStatementClass = nullptr;

// ---- Descriptor ---------------------------------------------------------------------
namespace {

[[noreturn]] void RaiseIncompatible() {
  throw EvxSqlFilterDescriptorException::CreateCode(vxec::IncompatibleStream);
}

// Reads `count` bytes in pieces, so that a length field that promises more
// than the stream holds costs no more memory than the stream holds.
std::string ReadAll(TvxStream* stream, uint64_t count) {
  constexpr uint64_t kPiece = 65536;
  std::string out;
  while (count > 0) {
    size_t piece = static_cast<size_t>(std::min(count, kPiece));
    size_t at = out.size();
    out.resize(at + piece);
    if (stream->Read(out.data() + at, static_cast<int32_t>(piece)) < static_cast<int32_t>(piece)) RaiseIncompatible();
    count -= piece;
  }
  return out;
}

}  // namespace

int32_t TvxSqlFilterDescriptor::SaveToStream(TvxStream* stream) {
  fdWriteClassName(stream);
  uint8_t head[5];
  auto c = static_cast<uint32_t>(expression_.size());
  head[0] = 2;
  vxll::PutU32(head + 1, c);
  stream->WriteBuffer(head, 5);
  std::string units(expression_.size() * 2, '\0');
  for (size_t i = 0; i < expression_.size(); ++i) vxll::Store(units.data() + 2 * i, expression_[i]);
  if (!units.empty()) stream->WriteBuffer(units.data(), static_cast<int32_t>(units.size()));
  return 0;
}

TvxBaseFilterDescriptor* TvxSqlFilterDescriptor::CreateFromStream(TvxStream* stream) {
  uint8_t version = 0;
  if (stream->Read(&version, 1) < 1 || (version != 1 && version != 2)) RaiseIncompatible();
  uint8_t len[4];
  if (stream->Read(len, 4) < 4) RaiseIncompatible();
  uint32_t c = vxll::GetU32(len);
  std::u16string expression;
  if (version == 1) {
    std::string text = ReadAll(stream, c);
    if (!text.empty()) {
      int n = vxos::MultiByteToWideChar(vxDefaultCodePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
      if (n <= 0) RaiseIncompatible();
      expression.resize(static_cast<size_t>(n));
      if (vxos::MultiByteToWideChar(vxDefaultCodePage, 0, text.data(), static_cast<int>(text.size()),
                                    expression.data(), n) != n)
        RaiseIncompatible();
    }
  } else {
    std::string units = ReadAll(stream, static_cast<uint64_t>(c) * 2);
    expression.resize(c);
    for (uint32_t i = 0; i < c; ++i) expression[i] = vxll::Load<char16_t>(units.data() + 2 * i);
  }
  return new TvxSqlFilterDescriptor(std::move(expression));
}

// ---- Statement base -----------------------------------------------------------------
TvxBaseSqlFilterStatement::TvxBaseSqlFilterStatement(IvxFieldsSource* fieldsSource, const std::u16string& expression)
    : fieldsSource_(fieldsSource) {
  (void)expression;
}

int32_t TvxBaseSqlFilterStatement::GetFieldInfo(std::string_view fieldName, uint8_t& fieldType, int32_t& units,
                                                int32_t& decimals, TvxLocaleDescriptor*& locale) {
  IvxFieldsSource* source = fieldsSource_.get();
  if (!source) return -1;
  int32_t index = source->FieldIndexByName(fieldName);
  if (index < 0) return index;
  IvxFieldTypeInfo* info = source->GetFieldTypeInfo(index);
  if (!info) return -1;
  TvxFieldType type = info->GetFieldType();
  if (vxIsBlobFieldType(type) && !source->CanReadBlobs()) return -1;
  fieldType = static_cast<uint8_t>(type);
  units = info->GetUnits();
  decimals = info->GetDecimals();
  locale = info->GetLocaleDescriptor();
  return index;
}

void TvxBaseSqlFilterStatement::GetFieldValue(int32_t fieldIndex, TvxVariant& value) {
  if (!currentRecord_) {
    value = TvxVariant::Null();
    return;
  }
  fieldsSource_->GetFieldAsVariant(currentRecord_, fieldIndex, value);
}

bool TvxBaseSqlFilterStatement::Evaluate(const void* recordBuffer) {
  currentRecord_ = recordBuffer;
  bool result;
  try {
    result = MatchRecord();
  } catch (...) {
    result = false;
  }
  currentRecord_ = nullptr;
  return result;
}

// ---- Engine -------------------------------------------------------------------------
TvxBaseSqlFilterEngine::TvxBaseSqlFilterEngine(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource)
    : TvxBaseFilterEngine(descriptor, fieldsSource) {
  if (!descriptor || !descriptor->InheritsFrom(TvxBaseSqlFilterDescriptor::ClassInfo())) return;
  expression_ = static_cast<TvxBaseSqlFilterDescriptor*>(descriptor)->GetExpression();
  const TvxSqlFilterStatementClass* cls = vxSqlFilterStatementClass;
  if (!cls || !cls->Create) throw EvxSqlFilterEngineException::CreateCode(vxec::CapabilityNotSupported);
  statement_.reset(cls->Create(GetFieldsSource(), expression_));
}

TvxBaseFilterDescriptor* TvxBaseSqlFilterEngine::GetDescriptor() { return new TvxSqlFilterDescriptor(expression_); }

bool TvxBaseSqlFilterEngine::MatchRecord(const void* recordBuffer) {
  if (!GetActive() || !recordBuffer) return true;
  if (!statement_) throw EvxSqlFilterEngineException::CreateCode(vxec::CapabilityNotSupported);
  return statement_->Evaluate(recordBuffer);
}

void vxsdFilterEngineSQLStartup() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxSqlFilterDescriptor>({}, &TvxSqlFilterDescriptor::CreateFromStream);
  TvxBaseRegisterableEngine::RegisterEngine<TvxSqlFilterEngine>();
}

void vxsdFilterEngineSQLShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxSqlFilterEngine>();
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxSqlFilterDescriptor>();
}
