// Default values: the engines that compute a field's default value, and their handler.
#include "vxsdDefaultValueEngine.h"

#include <algorithm>
#include <cstring>

#include "vxllComponents.h"
#include "vxllFormatSettings.h"
#include "vxosGuid.h"
#include "vxsdNativeVariantConverter.h"
#include "vxsdServerEngine.h"

// ---- TvxBaseDefaultValueEngine --------------------------------------------------------------

TvxBaseDefaultValueEngine::TvxBaseDefaultValueEngine(TvxBaseDefaultValueDescriptor* descriptor,
                                                     TvxAbstractCursor* cursor)
    : descriptor_(descriptor), field_(descriptor ? descriptor->GetField() : nullptr) {
  if (!field_) throw EvxBaseDefaultValueEngineException::CreateCode(vxec::InvalidParameter);
}

TvxBaseDefaultValueEngine* TvxBaseDefaultValueEngine::CreateFor(TvxBaseDefaultValueDescriptor* descriptor,
                                                                TvxAbstractCursor* cursor) {
  TvxDefaultValueEngineFactory create = descriptor->GetEngineClass();
  if (!create) {
    std::string name = vxEngineClassNameOf(descriptor->ClassName());
    const auto* entry = FindEngineClass<TvxBaseDefaultValueEngine>(name);
    if (!entry) vxRaiseUnknownEngine<EvxBaseDefaultValueEngineException>("DefaultValue", name);
    create = entry->Create;
    descriptor->SetEngineClass(create);
  }
  return create(descriptor, cursor);
}

// ---- the engines -------------------------------------------------------------------------------

TvxConstDefaultValueEngine::TvxConstDefaultValueEngine(TvxBaseDefaultValueDescriptor* descriptor,
                                                       TvxAbstractCursor* cursor)
    : TvxBaseDefaultValueEngine(descriptor, cursor) {
  auto* constant = dynamic_cast<TvxConstDefaultValueDescriptor*>(descriptor);
  if (!constant) throw EvxBaseDefaultValueEngineException::CreateCode(vxec::InvalidParameter);
  const TvxByteArray& stored = constant->GetValue();
  const size_t length = static_cast<size_t>(field_->GetLength());
  if (constant->InLineWithField() && stored.size() == length) {
    value_ = stored;
    valid_ = true;
    return;
  }
  // Kept for other field settings: convert the value (read with the
  // settings it was stored with) into the field's form. The descriptor is
  // left as it is (its dictionary may be read-only).
  value_.assign(length, 0);
  try {
    if (stored.size() != static_cast<size_t>(constant->GetFieldLengthCopy())) return;
    TvxVariant v;
    vxFieldToVariant(constant->GetFieldTypeCopy(), constant->GetFieldCodePageCopy(), constant->GetFieldLengthCopy(),
                     stored.data(), constant->GetFieldDecimalsCopy(), v);
    field_->VariantToData(value_.data(), v);
    valid_ = true;
  } catch (const std::exception&) {
    valid_ = false;
  }
}

bool TvxConstDefaultValueEngine::GetDefault(void* fieldData) {
  if (!valid_) return false;
  std::memcpy(fieldData, value_.data(), std::min<size_t>(value_.size(), static_cast<size_t>(field_->GetLength())));
  return true;
}

bool TvxCurrentDateTimeDefaultValueEngine::GetDefault(void* fieldData) {
  const TvxDateTimeTimeStamp now = vxDateTimeToTimeStamp(TvxStateComponent::vxNowHook());
  switch (field_->GetFieldType()) {
    case vxtDate:
      std::memcpy(fieldData, &now.Date, sizeof now.Date);
      break;
    case vxtTime:
      std::memcpy(fieldData, &now.Time, sizeof now.Time);
      break;
    case vxtDateTime: {
      const double ms = vxTimeStampToMSecs(now);
      std::memcpy(fieldData, &ms, sizeof ms);
      break;
    }
    default:
      break;
  }
  return true;
}

TvxCurrentUserDefaultValueEngine::TvxCurrentUserDefaultValueEngine(TvxBaseDefaultValueDescriptor* descriptor,
                                                                   TvxAbstractCursor* cursor)
    : TvxBaseDefaultValueEngine(descriptor, cursor) {
  std::string user;
  if (cursor)
    if (TvxAbstractSession* session = cursor->GetSession()) user = session->GetUserName();
  value_.assign(static_cast<size_t>(field_->GetLength()), 0);
  field_->VariantToData(value_.data(), TvxVariant::AnsiString(user));
}

bool TvxCurrentUserDefaultValueEngine::GetDefault(void* fieldData) {
  std::memcpy(fieldData, value_.data(), value_.size());
  return true;
}

bool TvxAutoGuidDefaultValueEngine::GetDefault(void* fieldData) {
  uint8_t guid[16];
  if (vxos::CoCreateGuid(guid) != vxos::S_OK) return false;
  std::memcpy(fieldData, guid, std::min<size_t>(sizeof guid, static_cast<size_t>(field_->GetLength())));
  return true;
}

bool TvxEmptyDefaultValueEngine::GetDefault(void* fieldData) {
  std::memset(fieldData, 0, static_cast<size_t>(field_->GetLength()));
  return true;
}

// ---- TvxDefaultValueHandler ---------------------------------------------------------------------

TvxDefaultValueHandler::TvxDefaultValueHandler(TvxFieldsDescriptor* fields)
    : fields_(fields), perField_(static_cast<size_t>(fields->Count()), nullptr) {}

TvxDefaultValueHandler::~TvxDefaultValueHandler() = default;

void TvxDefaultValueHandler::dvhAdd(TvxBaseDefaultValueEngine* engine, int32_t fieldIndex) {
  engines_.emplace_back(engine);
  TvxBaseDefaultValueDescriptor* d = engine->GetDescriptor();
  const TItem item{engine, fieldIndex};
  if (d->GetApplyOnInsert()) (d->GetOverwrite() ? insertOverwrite_ : insert_).push_back(item);
  if (d->GetApplyOnModify()) (d->GetOverwrite() ? modifyOverwrite_ : modify_).push_back(item);
  if (fieldIndex >= 0 && static_cast<size_t>(fieldIndex) < perField_.size())
    perField_[static_cast<size_t>(fieldIndex)] = engine;
}

TvxBaseDefaultValueEngine* TvxDefaultValueHandler::GetEngine(int32_t fieldIndex) const {
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= perField_.size()) return nullptr;
  return perField_[static_cast<size_t>(fieldIndex)];
}

bool TvxDefaultValueHandler::dvhApplyOne(const TItem& item, void* record) {
  uint8_t* data = static_cast<uint8_t*>(record) + fields_->GetField(item.Field)->GetOffset();
  const bool wrote = item.Engine->GetDefault(data);
  fields_->SetRecordFieldNull(item.Field, record, !wrote);
  return wrote;
}

void TvxDefaultValueHandler::dvhApply(const std::vector<TItem>& list, void* record, bool overwrite) {
  for (const TItem& item : list)
    if (overwrite || fields_->IsRecordFieldNull(item.Field, record)) dvhApplyOne(item, record);
}

void TvxDefaultValueHandler::ApplyInsertDefaults(void* record) {
  if (!record) return;
  dvhApply(insert_, record, false);
  dvhApply(insertOverwrite_, record, true);
}

void TvxDefaultValueHandler::ApplyModifyDefaults(void* record) {
  if (!record) return;
  dvhApply(modify_, record, false);
  dvhApply(modifyOverwrite_, record, true);
}

bool TvxDefaultValueHandler::ApplyFieldDefault(void* record, int32_t fieldIndex) {
  TvxBaseDefaultValueEngine* engine = GetEngine(fieldIndex);
  if (!engine || !record) return false;
  return dvhApplyOne(TItem{engine, fieldIndex}, record);
}

std::unique_ptr<TvxDefaultValueHandler> vxCreateDefaultValueHandler(TvxFieldsDescriptor* fields, int32_t place,
                                                                    TvxAbstractCursor* cursor) {
  if (!fields) return nullptr;
  std::unique_ptr<TvxDefaultValueHandler> handler;
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TvxBaseDefaultValueDescriptor* d = fields->GetField(i)->GetDefaultValue();
    if (!d || !vxAppliesAt(d->GetApplyAt(), place)) continue;
    if (!handler) handler = std::make_unique<TvxDefaultValueHandler>(fields);
    std::unique_ptr<TvxBaseDefaultValueEngine> engine(TvxBaseDefaultValueEngine::CreateFor(d, cursor));
    handler->dvhAdd(engine.release(), i);
  }
  return handler;
}

// ---- unit ---------------------------------------------------------------------------------------

void vxsdDefaultValueEngineStartup() {
  TvxBaseRegisterableEngine::RegisterEngine<TvxConstDefaultValueEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCurrentDateTimeDefaultValueEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCurrentUserDefaultValueEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxAutoGuidDefaultValueEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxEmptyDefaultValueEngine>();
}

void vxsdDefaultValueEngineShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxEmptyDefaultValueEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxAutoGuidDefaultValueEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxCurrentUserDefaultValueEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxCurrentDateTimeDefaultValueEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxConstDefaultValueEngine>();
}
