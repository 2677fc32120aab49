// The field mapper engine.
#include "vxsrFieldMapperEngine.h"

#include <cstring>

#include "vxsdFieldMapper.h"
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
  // The null flags and the target's length, found once: a field's flag is
  // bit (i mod 8) of byte (i div 8) of its record's null bitmap.
  targetNullAt_ = targetFields_->GetNullBitmapOffset() + targetIndex_ / 8;
  targetNullMask_ = static_cast<uint8_t>(1u << (targetIndex_ % 8));
  targetLength_ = static_cast<size_t>(targetField_->GetLength());
  if (sourceIndex_ >= 0) {
    sourceNullAt_ = sourceFields_->GetNullBitmapOffset() + sourceIndex_ / 8;
    sourceNullMask_ = static_cast<uint8_t>(1u << (sourceIndex_ % 8));
  }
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

void TvxFieldMapperEngine::fmeSetNull(void* target, bool isNull) {
  uint8_t* t = static_cast<uint8_t*>(target);
  if (isNull) {
    // As the fields descriptor sets a field null: flag set, bytes zeroed.
    t[targetNullAt_] |= targetNullMask_;
    std::memset(t + targetOffset_, 0, targetLength_);
  } else {
    t[targetNullAt_] &= static_cast<uint8_t>(~targetNullMask_);
  }
}

void TvxFieldMapperEngine::fmeFillDefault(void* target, bool nullWhenNone) {
  if (!target) return;
  if (default_) {
    bool wrote = default_->GetDefault(static_cast<uint8_t*>(target) + targetOffset_);
    fmeSetNull(target, !wrote);
  } else if (nullWhenNone) {
    fmeSetNull(target, true);
  }
}

int32_t TvxFieldMapperEngine::MapField(const void* source, void* target) {
  const auto* s = static_cast<const uint8_t*>(source);
  if (!method_.Assigned() || !s || (s[sourceNullAt_] & sourceNullMask_) != 0) {
    fmeFillDefault(target, false);
  } else {
    int32_t r = method_(s + sourceOffset_, static_cast<uint8_t*>(target) + targetOffset_);
    if (r == 0) {
      if (target) fmeSetNull(target, false);
    } else if (r == 1 || action_ == dlaNull) {
      fmeFillDefault(target, true);
    } else {
      return r;
    }
  }
  return special_ ? special_->MapField(source, target) : 0;
}

bool TvxFieldMapperEngine::fmeGetCopy(TCopy& copy) {
  copy = TCopy{};
  if (special_) return false;
  copy.TargetOffset = targetOffset_;
  copy.TargetNullAt = targetNullAt_;
  copy.TargetNullMask = targetNullMask_;
  if (method_.Assigned()) {
    if (const int32_t limit = vxFieldMapperTextCopyLimit(method_.Code, sourceField_->GetLength(),
                                                          static_cast<int32_t>(targetLength_));
        limit >= 0) {
      copy.Text = true;
      copy.Size = static_cast<uint32_t>(limit) + 1;
    } else {
      const size_t size = vxFieldMapperCopySize(method_.Code, sourceField_->GetFieldType());
      if (size == 0 || size > targetLength_ || size > static_cast<size_t>(sourceField_->GetLength())) return false;
      copy.Size = static_cast<uint32_t>(size);
    }
    copy.SourceOffset = sourceOffset_;
    copy.SourceNullAt = sourceNullAt_;
    copy.SourceNullMask = sourceNullMask_;
    return true;
  }
  // Without source: a constant default that writes every byte of the field
  // (the same bytes over a field of zeros and over one of 0xFF), and
  // answers that it wrote.
  if (!default_ || &default_->GetClassInfo() != &TvxConstDefaultValueEngine::ClassInfo() || targetLength_ == 0)
    return false;
  std::vector<uint8_t> zeros(targetLength_, 0), ones(targetLength_, 0xFF);
  if (!default_->GetDefault(zeros.data()) || !default_->GetDefault(ones.data()) || zeros != ones) return false;
  defaultBytes_ = std::move(zeros);
  copy.Size = static_cast<uint32_t>(targetLength_);
  copy.Bytes = defaultBytes_.data();
  return true;
}

void vxsrFieldMapperEngineInit() { TvxBaseRegisterableEngine::RegisterEngine<TvxFieldMapperEngine>(); }

void vxsrFieldMapperEngineFini() { TvxBaseRegisterableEngine::UnregisterEngine<TvxFieldMapperEngine>(); }
