// Validations: the engines that test a record against its rules, and their handler.
#include "vxsdValidationEngine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vxllBytes.h"
#include "vxsdConst.h"
#include "vxsdNativeVariantConverter.h"

const TvxSqlCheckStatementClass* vxSqlCheckStatementClass = nullptr;

namespace {

bool IsBlobType(TvxFieldType type) { return ((vxBlobFieldTypes >> static_cast<unsigned>(type)) & 1u) != 0; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int32_t IndexOfField(const TvxFieldsDescriptor* fields, const TvxFieldDescriptor* field) {
  for (int32_t i = 0; i < fields->Count(); ++i)
    if (fields->GetField(i) == field) return i;
  return -1;
}

// The bytes of a field's value in `record` (nullptr for a null record or
// field).
const void* FieldValue(TvxFieldsDescriptor* fields, int32_t index, const void* record) {
  if (!record || fields->IsRecordFieldNull(index, record)) return nullptr;
  return static_cast<const uint8_t*>(record) + fields->GetField(index)->GetOffset();
}

// The key field engine of a min/max or no-change rule: over the
// descriptor's key field, or over one made for the owning field when the
// descriptor has none yet.
std::unique_ptr<TvxCompositeKeyFieldEngine> KeyFieldEngineFor(TvxBaseFieldValidationDescriptor* descriptor,
                                                              TvxKeyFieldDescriptor* keyField,
                                                              std::unique_ptr<TvxKeyFieldDescriptor>& own) {
  if (!keyField) {
    own.reset(TvxKeyFieldDescriptor::TClass::Of<TvxKeyFieldDescriptor>()->Create(descriptor, vxOwningFieldNumber));
    keyField = own.get();
  }
  return std::unique_ptr<TvxCompositeKeyFieldEngine>(TvxCompositeKeyFieldEngine::CreateFor(keyField));
}

// A bound as exactly the field's length (shorter bounds are zero-padded,
// longer ones cut).
TvxByteArray FieldSized(const TvxByteArray& bytes, int32_t length) {
  TvxByteArray out(static_cast<size_t>(length), 0);
  std::memcpy(out.data(), bytes.data(), std::min(bytes.size(), out.size()));
  return out;
}

}  // namespace

// ---- TvxBaseSqlCheckStatement -------------------------------------------------------------------

TvxBaseSqlCheckStatement::TvxBaseSqlCheckStatement(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field,
                                                   TvxAbstractCursor* cursor, const std::u16string& constraint)
    : fields_(fields), field_(field), cursor_(cursor) {
  if (field_) {
    fieldIndex_ = fields_ ? IndexOfField(fields_, field_) : -1;
    fieldType_ = field_->GetFieldType();
    fieldLength_ = field_->GetLength();
    fieldUnits_ = field_->GetUnits();
    fieldDecimals_ = field_->GetDecimals();
    fieldCodePage_ = field_->GetStorageCodePage();
  }
}

void TvxBaseSqlCheckStatement::GetBlobAsVariant(TvxFieldDescriptor* field, bool old, TvxVariant& value,
                                                uint64_t blobNumber) {
  value = TvxVariant::Null();
}

int32_t TvxBaseSqlCheckStatement::GetFieldInfo(std::string_view name, uint8_t& type, int32_t& units,
                                               int32_t& decimals, TvxLocaleDescriptor*& locale) {
  const std::string upper = Upper(name);
  TvxFieldDescriptor* field = nullptr;
  int32_t index;
  if (field_ && (upper == "NEW" || upper == "OLD")) {
    field = field_;
    index = upper == "NEW" ? NewValueIndex : NewValueIndex + OldRecordOffset;
  } else {
    const bool old = upper.rfind("OLD$", 0) == 0;
    const std::string_view fieldName = old ? name.substr(4) : name;
    if (!fields_) return -1;
    const int32_t number = fields_->GetFieldFromName(fieldName);
    if (number < 0) return number;
    field = fields_->GetField(number);
    index = number + (old ? OldRecordOffset : 0);
  }
  if (IsBlobType(field->GetFieldType()) && !CanReadBlobs()) return -1;
  type = static_cast<uint8_t>(field->GetFieldType());
  units = field->GetUnits();
  decimals = field->GetDecimals();
  locale = field->GetLocaleDescriptor();
  return index;
}

void TvxBaseSqlCheckStatement::GetFieldValue(int32_t index, TvxVariant& value) {
  value = TvxVariant::Null();
  const bool old = index >= OldRecordOffset;
  if (old) index -= OldRecordOffset;
  if (index == NewValueIndex) {
    const void* data = old ? oldValue_ : newValue_;
    if (!field_ || !data) return;
    if (IsBlobType(fieldType_)) {
      const uint64_t blobNumber = vxll::Load<uint64_t>(data);
      GetBlobAsVariant(field_, old, value, blobNumber);
      return;
    }
    vxFieldToVariant(fieldType_, fieldCodePage_, fieldLength_, data, fieldDecimals_, value);
    return;
  }
  const void* record = old ? oldRecord_ : newRecord_;
  if (!fields_ || !record || index < 0 || index >= fields_->Count()) return;
  const void* data = FieldValue(fields_, index, record);
  if (!data) return;
  TvxFieldDescriptor* field = fields_->GetField(index);
  if (IsBlobType(field->GetFieldType())) {
    const uint64_t blobNumber = vxll::Load<uint64_t>(data);
    GetBlobAsVariant(field, old, value, blobNumber);
    return;
  }
  field->DataToVariant(data, value);
}

bool TvxBaseSqlCheckStatement::Evaluate(const void* oldValue, const void* oldRecord, const void* newValue,
                                        const void* newRecord) {
  oldValue_ = oldValue;
  oldRecord_ = oldRecord;
  newValue_ = newValue;
  newRecord_ = newRecord;
  bool result;
  try {
    result = CheckRecord();
  } catch (...) {
    result = false;
  }
  oldValue_ = oldRecord_ = newValue_ = newRecord_ = nullptr;
  return result;
}

// ---- validations engines ------------------------------------------------------------------------

TvxBaseValidationsEngine::TvxBaseValidationsEngine(TvxFieldsDescriptor* fields, TvxAbstractCursor* cursor)
    : fields_(fields), cursor_(cursor) {}

TvxBaseValidationsEngine::~TvxBaseValidationsEngine() = default;

void TvxBaseValidationsEngine::bveAddRules(TvxFieldValidationsDescriptor* validations, int32_t place) {
  if (!validations) return;
  for (int i = 0; i < validations->Count(); ++i) {
    TvxBaseFieldValidationDescriptor* d = validations->GetValidation(i);
    if (!vxAppliesAt(d->GetApplyAt(), place)) continue;
    engines_.emplace_back(TvxBaseValidationEngine::CreateFor(this, d, cursor_));
  }
}

TvxFieldsValidationsEngine::TvxFieldsValidationsEngine(TvxFieldsDescriptor* fields,
                                                       TvxFieldsValidationsDescriptor* validations, int32_t place,
                                                       TvxAbstractCursor* cursor)
    : TvxBaseValidationsEngine(fields, cursor), validations_(validations) {
  bveAddRules(validations, place);
  for (const auto& e : engines_)
    if (!dynamic_cast<TvxBaseFieldsValidationEngine*>(e.get()))
      vxRaiseUnknownEngine<EvxBaseValidationEngineException>("Validation", e->ClassName());
}

void TvxFieldsValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  for (const auto& e : engines_) static_cast<TvxBaseFieldsValidationEngine*>(e.get())->ValidateRecord(oldRecord, newRecord);
}

TvxFieldValidationsEngine::TvxFieldValidationsEngine(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field,
                                                     TvxFieldValidationsDescriptor* validations, int32_t place,
                                                     TvxAbstractCursor* cursor)
    : TvxBaseValidationsEngine(fields, cursor),
      field_(field),
      fieldIndex_(IndexOfField(fields, field)) {
  if (fieldIndex_ < 0) throw EvxBaseValidationsEngineException::CreateCode(vxec::InvalidParameter);
  if (field_->GetRequired() && place == vxPlaceServer)
    engines_.push_back(std::make_unique<TvxNotNullValidationEngine>(this, nullptr, cursor_));
  bveAddRules(validations, place);
}

void TvxFieldValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  const void* oldValue = FieldValue(fields_, fieldIndex_, oldRecord);
  const void* newValue = FieldValue(fields_, fieldIndex_, newRecord);
  for (const auto& e : engines_)
    static_cast<TvxBaseFieldValidationEngine*>(e.get())->ValidateField(oldValue, oldRecord, newValue, newRecord);
}

// ---- single rules -----------------------------------------------------------------------------------

TvxBaseValidationEngine::TvxBaseValidationEngine(TvxBaseValidationsEngine* parent,
                                                 TvxBaseFieldValidationDescriptor* descriptor,
                                                 TvxAbstractCursor* cursor)
    : parent_(parent), descriptor_(descriptor), name_(descriptor ? descriptor->GetName() : std::string()),
      cursor_(cursor) {}

TvxBaseValidationEngine* TvxBaseValidationEngine::CreateFor(TvxBaseValidationsEngine* parent,
                                                            TvxBaseFieldValidationDescriptor* descriptor,
                                                            TvxAbstractCursor* cursor) {
  std::string name = vxEngineClassNameOf(descriptor->ClassName());
  const auto* entry = FindEngineClass<TvxBaseValidationEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseValidationEngineException>("Validation", name);
  return entry->Create(parent, descriptor, cursor);
}

TvxBaseFieldValidationEngine::TvxBaseFieldValidationEngine(TvxBaseValidationsEngine* parent,
                                                           TvxBaseFieldValidationDescriptor* descriptor,
                                                           TvxAbstractCursor* cursor)
    : TvxBaseValidationEngine(parent, descriptor, cursor) {
  if (auto* fieldEngine = dynamic_cast<TvxFieldValidationsEngine*>(parent))
    fieldName_ = fieldEngine->GetFieldDescriptor()->GetName();
}

TvxValidationRaise TvxBaseFieldValidationEngine::ExceptionClass() const {
  return vxRaiseValidationAs<EvxBaseValidationEngineException>;
}

std::string TvxBaseFieldValidationEngine::GetErrorText() const { return std::string(vxCodeTextMarker); }

void TvxBaseFieldValidationEngine::RaiseError(int32_t code) {
  const std::string message =
      "Field validation \"" + name_ + "\" for field \"" + fieldName_ + "\" failed: " + GetErrorText();
  ExceptionClass()(code, message);
  throw EvxBaseValidationEngineException::CreateCodeMsg(code, message);  // an exception class that did not raise
}

void TvxBaseFieldsValidationEngine::RaiseError(int32_t code) {
  if (!fieldName_.empty()) TvxBaseFieldValidationEngine::RaiseError(code);
  const std::string message = "Fields validation \"" + name_ + "\" failed: " + GetErrorText();
  ExceptionClass()(code, message);
  throw EvxBaseValidationEngineException::CreateCodeMsg(code, message);
}

// Min/max.
TvxMinMaxValidationEngine::TvxMinMaxValidationEngine(TvxBaseValidationsEngine* parent,
                                                     TvxBaseFieldValidationDescriptor* descriptor,
                                                     TvxAbstractCursor* cursor)
    : TvxBaseFieldValidationEngine(parent, descriptor, cursor) {
  auto* d = dynamic_cast<TvxMinMaxValidationDescriptor*>(descriptor);
  TvxFieldDescriptor* field = parent ? parent->GetFieldDescriptor() : nullptr;
  if (!d || !field) throw EvxMinMaxValidationEngineException::CreateCode(vxec::InvalidParameter);
  keyField_ = KeyFieldEngineFor(d, d->GetKeyField(), ownKeyField_);
  if ((hasMinimum_ = d->GetMinimum().has_value())) minimum_ = FieldSized(*d->GetMinimum(), field->GetLength());
  if ((hasMaximum_ = d->GetMaximum().has_value())) maximum_ = FieldSized(*d->GetMaximum(), field->GetLength());
}

TvxMinMaxValidationEngine::~TvxMinMaxValidationEngine() {
  keyField_.reset();
  ownKeyField_.reset();
}

void TvxMinMaxValidationEngine::ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                                              const void* newRecord) {
  if (!newValue) return;
  const auto* value = static_cast<const uint8_t*>(newValue);
  if (hasMinimum_ && keyField_->CompareRecordFields(value, minimum_.data()) == -1)
    RaiseError(vxec::MinimumCheckFailed);
  if (hasMaximum_ && keyField_->CompareRecordFields(value, maximum_.data()) == 1)
    RaiseError(vxec::MaximumCheckFailed);
}

// No change.
TvxNoChangeValidationEngine::TvxNoChangeValidationEngine(TvxBaseValidationsEngine* parent,
                                                         TvxBaseFieldValidationDescriptor* descriptor,
                                                         TvxAbstractCursor* cursor)
    : TvxBaseFieldValidationEngine(parent, descriptor, cursor) {
  auto* d = dynamic_cast<TvxNoChangeValidationDescriptor*>(descriptor);
  if (!d || !parent || !parent->GetFieldDescriptor())
    throw EvxNoChangeValidationEngineException::CreateCode(vxec::InvalidParameter);
  keyField_ = KeyFieldEngineFor(d, d->GetKeyField(), ownKeyField_);
}

TvxNoChangeValidationEngine::~TvxNoChangeValidationEngine() {
  keyField_.reset();
  ownKeyField_.reset();
}

void TvxNoChangeValidationEngine::ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                                                const void* newRecord) {
  if (!oldRecord || !newRecord || !oldValue) return;  // an insert, or a null that may be set
  if (!newValue || keyField_->CompareRecordFields(static_cast<const uint8_t*>(oldValue),
                                                  static_cast<const uint8_t*>(newValue)) != 0)
    RaiseError(vxec::ReadOnlyField);
}

// Not null.
TvxNotNullValidationEngine::TvxNotNullValidationEngine(TvxBaseValidationsEngine* parent,
                                                       TvxBaseFieldValidationDescriptor* descriptor,
                                                       TvxAbstractCursor* cursor)
    : TvxBaseFieldValidationEngine(parent, descriptor, cursor) {
  name_ = "$required";
}

void TvxNotNullValidationEngine::ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                                               const void* newRecord) {
  if (!newValue) RaiseError(vxec::FieldValueRequired);
}

// SQL CHECK.
TvxSqlCheckValidationEngine::TvxSqlCheckValidationEngine(TvxBaseValidationsEngine* parent,
                                                         TvxBaseFieldValidationDescriptor* descriptor,
                                                         TvxAbstractCursor* cursor)
    : TvxBaseFieldsValidationEngine(parent, descriptor, cursor) {
  auto* d = dynamic_cast<TvxSqlCheckValidationDescriptor*>(descriptor);
  if (!d || !parent) throw EvxSqlCheckValidationEngineException::CreateCode(vxec::InvalidParameter);
  if (const TvxSqlCheckStatementClass* cls = vxSqlCheckStatementClass)
    statement_.reset(
        cls->Create(parent->GetFieldsDescriptor(), parent->GetFieldDescriptor(), cursor, d->GetExpression()));
}

TvxSqlCheckValidationEngine::~TvxSqlCheckValidationEngine() = default;

std::string TvxSqlCheckValidationEngine::GetErrorText() const {
  if (auto* d = dynamic_cast<TvxSqlCheckValidationDescriptor*>(descriptor_))
    if (!d->GetErrorMessage().empty()) return d->GetErrorMessage();
  return TvxBaseFieldsValidationEngine::GetErrorText();
}

void TvxSqlCheckValidationEngine::ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                                                const void* newRecord) {
  if (!statement_)
    throw EvxSqlCheckValidationEngineException::CreateCodeMsg(
        vxec::CapabilityNotSupported, "Evaluation of CHECK constraint requires an SQL engine");
  if (!statement_->Evaluate(oldValue, oldRecord, newValue, newRecord)) RaiseError(vxec::ExpressionCheckFailed);
}

void TvxSqlCheckValidationEngine::ValidateRecord(const void* oldRecord, const void* newRecord) {
  ValidateField(nullptr, oldRecord, nullptr, newRecord);
}

// ---- TvxValidationsHandler ---------------------------------------------------------------------------

TvxValidationsHandler::TvxValidationsHandler(TvxFieldsDescriptor* fields)
    : perField_(static_cast<size_t>(fields->Count()), nullptr) {}

TvxValidationsHandler::~TvxValidationsHandler() = default;

void TvxValidationsHandler::vhSetTableEngine(TvxFieldsValidationsEngine* engine) {
  engines_.emplace_back(engine);
  table_ = engine;
}

void TvxValidationsHandler::vhAddFieldEngine(TvxFieldValidationsEngine* engine, int32_t fieldIndex) {
  engines_.emplace_back(engine);
  if (fieldIndex >= 0 && static_cast<size_t>(fieldIndex) < perField_.size())
    perField_[static_cast<size_t>(fieldIndex)] = engine;
}

TvxFieldValidationsEngine* TvxValidationsHandler::GetFieldEngine(int32_t fieldIndex) const {
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= perField_.size()) return nullptr;
  return perField_[static_cast<size_t>(fieldIndex)];
}

void TvxValidationsHandler::Validate(const void* oldRecord, const void* newRecord) {
  for (const auto& e : engines_) e->Validate(oldRecord, newRecord);
}

std::unique_ptr<TvxValidationsHandler> vxCreateValidationsHandler(TvxFieldsDescriptor* fields, int32_t place,
                                                                  TvxAbstractCursor* cursor) {
  if (!fields) return nullptr;
  // Made with the first engine that validates anything: most tables have none.
  std::unique_ptr<TvxValidationsHandler> handler;
  auto made = [&]() -> TvxValidationsHandler& {
    if (!handler) handler = std::make_unique<TvxValidationsHandler>(fields);
    return *handler;
  };

  if (TvxFieldsValidationsDescriptor* validations = fields->GetValidations()) {
    TvxFieldsValidationsEngineFactory create = fields->GetValidationsEngineClass();
    if (!create) {
      std::string name = vxEngineClassNameOf(validations->ClassName());
      const auto* entry = TvxBaseRegisterableEngine::FindEngineClass<TvxFieldsValidationsEngine>(name);
      if (!entry) vxRaiseUnknownEngine<EvxBaseValidationsEngineException>("Validations", name);
      create = entry->Create;
      fields->SetValidationsEngineClass(create);
    }
    std::unique_ptr<TvxFieldsValidationsEngine> table(create(fields, validations, place, cursor));
    if (table->Count() > 0) made().vhSetTableEngine(table.release());
  }

  for (int32_t i = 0; i < fields->Count(); ++i) {
    TvxFieldDescriptor* field = fields->GetField(i);
    std::unique_ptr<TvxFieldValidationsEngine> engine;
    if (TvxFieldValidationsDescriptor* validations = field->GetValidations()) {
      std::string name = vxEngineClassNameOf(validations->ClassName());
      const auto* entry = TvxBaseRegisterableEngine::FindEngineClass<TvxFieldValidationsEngine>(name);
      if (!entry) vxRaiseUnknownEngine<EvxBaseValidationsEngineException>("Validations", name);
      engine.reset(entry->Create(fields, field, validations, place, cursor));
    } else if (field->GetRequired()) {
      engine = std::make_unique<TvxFieldValidationsEngine>(fields, field, nullptr, place, cursor);
    }
    if (engine && engine->Count() > 0) made().vhAddFieldEngine(engine.release(), i);
  }
  return handler;
}

// ---- unit ---------------------------------------------------------------------------------------------

void vxsdValidationEngineStartup() {
  TvxBaseRegisterableEngine::RegisterEngine<TvxFieldsValidationsEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxFieldValidationsEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxMinMaxValidationEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxNoChangeValidationEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxNotNullValidationEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxSqlCheckValidationEngine>();
}

void vxsdValidationEngineShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxSqlCheckValidationEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxNotNullValidationEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxNoChangeValidationEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxMinMaxValidationEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxFieldValidationsEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxFieldsValidationsEngine>();
}
