// The field mapper engine.
#include "vxsrFieldMapperEngine.h"

#include "vxsdServerEngine.h"

void vxRaiseFieldNotFound(std::string_view name, const char* where) {
  std::string text(vxCodeTextMarker);
  text += " Field \"";
  text += name;
  text += "\" not in ";
  text += where;
  text += " dictionary";
  throw EvxFieldMapperEngineException::CreateCodeMsg(vxInvalidFieldName, text);
}

namespace {
TvxFieldsDescriptor* FieldsOf(TvxAbstractCursor* cursor) {
  return cursor->GetTableDescriptor()->GetFieldsDescriptor();
}
}  // namespace

TvxFieldMapperEngine::TvxFieldMapperEngine(TvxFieldMapperDescriptor* descriptor, TvxAbstractCursor* target,
                                           TvxAbstractCursor* source)
    : action_(descriptor->GetDataLossAction()) {
  targetFields_ = FieldsOf(target);
  sourceFields_ = source ? FieldsOf(source) : nullptr;
  targetIndex_ = targetFields_->GetFieldFromName(descriptor->GetTargetFieldName());
  if (targetIndex_ < 0) vxRaiseFieldNotFound(descriptor->GetTargetFieldName(), "target");
  targetField_ = targetFields_->GetField(targetIndex_);
  targetOffset_ = targetField_->GetOffset();
  if (!descriptor->GetSourceFieldName().empty()) {
    sourceIndex_ = sourceFields_ ? sourceFields_->GetFieldFromName(descriptor->GetSourceFieldName()) : -1;
    if (sourceIndex_ < 0) vxRaiseFieldNotFound(descriptor->GetSourceFieldName(), "source");
    sourceField_ = sourceFields_->GetField(sourceIndex_);
    sourceOffset_ = sourceField_->GetOffset();
    converter_ = TvxBaseFieldMapper::FindFieldMapper(sourceField_, source, targetField_, target, descriptor, method_);
    if (!method_.Assigned()) throw EvxFieldMapperEngineException::CreateCode(vxec::InvalidFieldTransformation);
  }
  if (descriptor->GetUseDefault() && targetField_->GetDefaultValue())
    default_.reset(TvxBaseDefaultValueEngine::CreateFor(targetField_->GetDefaultValue(), target));
  special_ = CreateSpecialFieldMapperEngine(targetField_->GetFieldType(), descriptor, target, source);
}

TvxFieldMapperEngine::~TvxFieldMapperEngine() {
  special_.reset();
  default_.reset();
  converter_.reset();
}

void TvxFieldMapperEngine::BeginMapping() {
  if (special_) special_->BeginMapping();
}

void TvxFieldMapperEngine::EndMapping() {
  if (special_) special_->EndMapping();
}

void TvxFieldMapperEngine::fmeFillDefault(void* target, bool nullWhenNone) {
  if (default_) {
    bool wrote = default_->GetDefault(static_cast<uint8_t*>(target) + targetOffset_);
    targetFields_->SetRecordFieldNull(targetIndex_, target, !wrote);
  } else if (nullWhenNone) {
    targetFields_->SetRecordFieldNull(targetIndex_, target, true);
  }
}

int32_t TvxFieldMapperEngine::MapField(const void* source, void* target) {
  if (!method_.Assigned() || sourceFields_->IsRecordFieldNull(sourceIndex_, source)) {
    fmeFillDefault(target, false);
  } else {
    int32_t r = method_(static_cast<const uint8_t*>(source) + sourceOffset_, static_cast<uint8_t*>(target) + targetOffset_);
    if (r == 0) {
      targetFields_->SetRecordFieldNull(targetIndex_, target, false);
    } else if (r == 1 || action_ == dlaNull) {
      fmeFillDefault(target, true);
    } else {
      return r;
    }
  }
  return special_ ? special_->MapField(source, target) : 0;
}

void vxsrFieldMapperEngineInit() { TvxBaseRegisterableEngine::RegisterEngine<TvxFieldMapperEngine>(); }

void vxsrFieldMapperEngineFini() { TvxBaseRegisterableEngine::UnregisterEngine<TvxFieldMapperEngine>(); }
