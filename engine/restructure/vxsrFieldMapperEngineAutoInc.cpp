// The special field mapper engine of auto-increment fields.
#include "vxsrFieldMapperEngineAutoInc.h"

#include <algorithm>

#include "vxsdServerEngine.h"

TvxFieldMapperEngineAutoInc::TvxFieldMapperEngineAutoInc(TvxFieldMapperDescriptor* descriptor,
                                                         TvxAbstractCursor* target, TvxAbstractCursor* source)
    : target_(target), numberNulls_(descriptor->GetUseDefault()) {
  if (!descriptor->GetSourceFieldName().empty()) source_ = source;
  targetFields_ = target->GetTableDescriptor()->GetFieldsDescriptor();
  targetIndex_ = targetFields_->GetFieldFromName(descriptor->GetTargetFieldName());
  if (targetIndex_ < 0) throw EvxFieldMapperEngineException::CreateCode(vxInvalidFieldName);
}

void TvxFieldMapperEngineAutoInc::aiWriteCounter() {
  if (int32_t r = target_->SetAutoIncValue(current_)) throw EvxFieldMapperEngineException::CreateCode(r);
}

void TvxFieldMapperEngineAutoInc::BeginMapping() {
  if (source_) {
    if (int32_t r = source_->GetAutoIncValue(current_)) throw EvxFieldMapperEngineException::CreateCode(r);
  }
  aiWriteCounter();
}

void TvxFieldMapperEngineAutoInc::EndMapping() {
  if (source_) {
    uint32_t value = 0;
    if (int32_t r = source_->GetAutoIncValue(value)) throw EvxFieldMapperEngineException::CreateCode(r);
    current_ = std::max(current_, value);
  }
  aiWriteCounter();
}

int32_t TvxFieldMapperEngineAutoInc::MapField(const void*, void* target) {
  uint32_t value = 0;
  bool isNull = false;
  targetFields_->GetRecordField(targetIndex_, target, &value, isNull);
  if (!isNull) {
    if (value > current_) {
      current_ = value;
      aiWriteCounter();
    }
  } else if (numberNulls_) {
    ++current_;
    targetFields_->SetRecordField(targetIndex_, target, &current_);
    aiWriteCounter();
  }
  return 0;
}

void vxsrFieldMapperEngineAutoIncInit() {
  TvxBaseFieldMapperEngine::RegisterSpecialFieldMapperEngine(vxFieldMapperEngineClassOf<TvxFieldMapperEngineAutoInc>(),
                                                             vxtAutoInc);
}

void vxsrFieldMapperEngineAutoIncFini() {
  TvxBaseFieldMapperEngine::UnregisterSpecialFieldMapperEngine(
      vxFieldMapperEngineClassOf<TvxFieldMapperEngineAutoInc>(), vxtAutoInc);
}
