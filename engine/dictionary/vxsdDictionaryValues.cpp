// Locale, default-value and validation descriptors.
#include <cstdlib>

#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsdDictionaryImpl.h"
#include "vxsdInternal.h"
#include "vxllUtils.h"
#include "vxsdNativeVariantConverter.h"

using vxsd::SameText;

namespace {
constexpr uint32_t kDefaultAnsiCodePageItem = 0x80001004;  // LOCALE_NOUSEROVERRIDE | LOCALE_IDEFAULTANSICODEPAGE

// "\"%s\" is not supported for field type \"%s\"" when the owning field's
// type is in `unsupported`.
void CheckSupportedType(const TvxDictionaryItem& item, TvxFieldDescriptor* field, TvxFieldTypeSet unsupported) {
  if (field && vxFieldTypeInSet(field->GetFieldType(), unsupported))
    item.diErrorFmt(10001, "\"%s\" is not supported for field type \"%s\"", item.ClassName(),
                    vxFieldTypeEnumName(field->GetFieldType()));
}
}  // namespace

// ---- TvxLocaleDescriptor ----------------------------------------------------------------------------
TvxLocaleDescriptor::TvxLocaleDescriptor(TvxDictionaryItem* owner)
    : TvxDictionaryItem(owner), locale_(vxos::ConvertDefaultLocale(vxos::LOCALE_SYSTEM_DEFAULT)) {}

void TvxLocaleDescriptor::SetLocale(uint32_t id) {
  Changed();
  locale_ = id == 0 ? 0 : vxos::ConvertDefaultLocale(id);
}

void TvxLocaleDescriptor::SetIgnoreKanaType(bool v) {
  Changed();
  ignoreKanaType_ = v;
}

void TvxLocaleDescriptor::SetIgnoreNonSpace(bool v) {
  Changed();
  ignoreNonSpace_ = v;
}

void TvxLocaleDescriptor::SetIgnoreSymbols(bool v) {
  Changed();
  ignoreSymbols_ = v;
}

void TvxLocaleDescriptor::SetIgnoreWidth(bool v) {
  Changed();
  ignoreWidth_ = v;
}

void TvxLocaleDescriptor::SetStringSort(bool v) {
  Changed();
  stringSort_ = v;
}

uint32_t TvxLocaleDescriptor::GetCompareFlags() const {
  return (ignoreKanaType_ ? kIgnoreKanaType : 0) | (ignoreNonSpace_ ? kIgnoreNonSpace : 0) |
         (ignoreSymbols_ ? kIgnoreSymbols : 0) | (ignoreWidth_ ? kIgnoreWidth : 0) | (stringSort_ ? kStringSort : 0);
}

void TvxLocaleDescriptor::SetCompareFlags(uint32_t flags) {
  Changed();
  ignoreKanaType_ = (flags & kIgnoreKanaType) != 0;
  ignoreNonSpace_ = (flags & kIgnoreNonSpace) != 0;
  ignoreSymbols_ = (flags & kIgnoreSymbols) != 0;
  ignoreWidth_ = (flags & kIgnoreWidth) != 0;
  stringSort_ = (flags & kStringSort) != 0;
}

void TvxLocaleDescriptor::SetCodePageOverride(uint16_t cp) {
  Changed();
  codePageOverride_ = cp;
}

uint16_t TvxLocaleDescriptor::GetLocaleCodePage() const {
  if (locale_ == 0) return 0;
  char text[16] = {};
  if (vxos::GetLocaleInfoA(locale_, kDefaultAnsiCodePageItem, text, sizeof text) == 0 || text[0] == 0)
    throw EvxLocaleDescriptorException::CreateOSError(0, "GetLocaleInfoA");
  return static_cast<uint16_t>(std::strtoul(text, nullptr, 10));
}

uint16_t TvxLocaleDescriptor::GetStorageCodePage() const {
  return codePageOverride_ != 0 ? codePageOverride_ : GetLocaleCodePage();
}

void TvxLocaleDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (locale_ != 0 && !vxIsKnownLocale(locale_))
    diErrorFmt(10043, "Locale not supported/installed: %d", static_cast<int>(locale_));
  if (codePageOverride_ != 0 && !vxIsKnownCodePage(codePageOverride_))
    diErrorFmt(10043, "Invalid codepage: %d", codePageOverride_);
}

bool TvxLocaleDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxLocaleDescriptor&>(other);
  return locale_ == o.locale_ && ignoreKanaType_ == o.ignoreKanaType_ && ignoreNonSpace_ == o.ignoreNonSpace_ &&
         ignoreSymbols_ == o.ignoreSymbols_ && ignoreWidth_ == o.ignoreWidth_ && stringSort_ == o.stringSort_ &&
         codePageOverride_ == o.codePageOverride_;
}

// ---- Default values ------------------------------------------------------------------------------------
TvxBaseDefaultValueDescriptor::TvxBaseDefaultValueDescriptor(TvxDictionaryItem* ownerField)
    : TvxDictionaryItem(ownerField) {}

void TvxBaseDefaultValueDescriptor::diAfterConstruction() {
  CheckSupportedType(*this, GetField(), vxBlobFieldTypes);
}

TvxFieldDescriptor* TvxBaseDefaultValueDescriptor::GetField() const { return Ancestor<TvxFieldDescriptor>(); }

void TvxBaseDefaultValueDescriptor::SetApplyAt(TvxApplyAt at) {
  Changed();
  applyAt_ = at & (vxApplyAtServer | vxApplyAtClient);
}

void TvxBaseDefaultValueDescriptor::SetApplyOnInsert(bool v) {
  Changed();
  applyOnInsert_ = v;
}

void TvxBaseDefaultValueDescriptor::SetApplyOnModify(bool v) {
  Changed();
  applyOnModify_ = v;
}

void TvxBaseDefaultValueDescriptor::SetOverwrite(bool v) {
  Changed();
  overwrite_ = v;
}

void TvxBaseDefaultValueDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  CheckSupportedType(*this, GetField(), UnsupportedTypes());
}

bool TvxBaseDefaultValueDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxBaseDefaultValueDescriptor&>(other);
  return applyAt_ == o.applyAt_ && applyOnInsert_ == o.applyOnInsert_ && applyOnModify_ == o.applyOnModify_ &&
         overwrite_ == o.overwrite_;
}

TvxConstDefaultValueDescriptor::TvxConstDefaultValueDescriptor(TvxDictionaryItem* ownerField)
    : TvxBaseDefaultValueDescriptor(ownerField) {
  cdvTakeFieldSettings();
  value_.assign(static_cast<size_t>(std::max(fieldLength_, 0)), 0);
}

void TvxConstDefaultValueDescriptor::cdvTakeFieldSettings() {
  TvxFieldDescriptor* field = GetField();
  if (!field) return;
  fieldType_ = field->GetFieldType();
  fieldCodePage_ = field->GetStorageCodePage();
  fieldUnits_ = field->GetUnits();
  fieldDecimals_ = field->GetDecimals();
  fieldLength_ = field->GetLength();
}

bool TvxConstDefaultValueDescriptor::InLineWithField() {
  TvxFieldDescriptor* field = GetField();
  if (!field) return true;
  return field->GetFieldType() == fieldType_ && field->GetStorageCodePage() == fieldCodePage_ &&
         field->GetUnits() == fieldUnits_ && field->GetDecimals() == fieldDecimals_ &&
         field->GetLength() == fieldLength_;
}

void TvxConstDefaultValueDescriptor::SyncWithField(bool convert) {
  if (InLineWithField()) return;
  TvxFieldDescriptor* field = GetField();
  const TvxFieldType oldType = fieldType_;
  const uint16_t oldCodePage = fieldCodePage_;
  const int32_t oldLength = fieldLength_;
  const int32_t oldDecimals = fieldDecimals_;
  TvxByteArray old = std::move(value_);
  cdvTakeFieldSettings();
  value_.assign(static_cast<size_t>(std::max(fieldLength_, 0)), 0);
  if (!convert) return;
  try {
    TvxVariant v;
    if (static_cast<int32_t>(old.size()) >= oldLength && oldLength > 0)
      vxFieldToVariant(oldType, oldCodePage, oldLength, old.data(), oldDecimals, v);
    field->VariantToData(value_.data(), v);
  } catch (const EvxBaseException&) {
    diError(vxec::InvalidFieldTransformation);
  } catch (const std::exception&) {
    diError(vxec::InvalidFieldTransformation);
  }
}

TvxVariant TvxConstDefaultValueDescriptor::cdvGetAsVariant() {
  SyncWithField(true);
  TvxVariant v;
  if (TvxFieldDescriptor* field = GetField()) field->DataToVariant(value_.data(), v);
  return v;
}

void TvxConstDefaultValueDescriptor::cdvSetAsVariant(const TvxVariant& value) {
  Changed();
  SyncWithField(false);
  if (TvxFieldDescriptor* field = GetField()) field->VariantToData(value_.data(), value);
}

void TvxConstDefaultValueDescriptor::SetValue(const TvxByteArray& bytes) {
  if (static_cast<int32_t>(bytes.size()) != fieldLength_)
    diErrorFmt(vxec::InvalidParameter, "The default value must be %d bytes long, not %d", fieldLength_,
               static_cast<int>(bytes.size()));
  Changed();
  value_ = bytes;
}

bool TvxConstDefaultValueDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseDefaultValueDescriptor::IsEqual(other) &&
         value_ == static_cast<const TvxConstDefaultValueDescriptor&>(other).value_;
}

TvxCurrentDateTimeDefaultValueDescriptor::TvxCurrentDateTimeDefaultValueDescriptor(TvxDictionaryItem* ownerField)
    : TvxBaseDefaultValueDescriptor(ownerField) {}
TvxCurrentUserDefaultValueDescriptor::TvxCurrentUserDefaultValueDescriptor(TvxDictionaryItem* ownerField)
    : TvxBaseDefaultValueDescriptor(ownerField) {}
TvxAutoGuidDefaultValueDescriptor::TvxAutoGuidDefaultValueDescriptor(TvxDictionaryItem* ownerField)
    : TvxBaseDefaultValueDescriptor(ownerField) {}
TvxEmptyDefaultValueDescriptor::TvxEmptyDefaultValueDescriptor(TvxDictionaryItem* ownerField)
    : TvxBaseDefaultValueDescriptor(ownerField) {}

// ---- Validations -------------------------------------------------------------------------------------------
namespace {
TvxDictionaryItem* CheckedValidationName(TvxDictionaryItem* owner, std::string_view name) {
  if (vxsd::ValidateIdentifier(name, vxec::InvalidName, false, true) != 0)
    throw EvxBaseFieldValidationDescriptorException::CreateCode(vxec::InvalidName);
  return owner;
}
}  // namespace

TvxBaseFieldValidationDescriptor::TvxBaseFieldValidationDescriptor(TvxDictionaryItem* owner, std::string_view name)
    : TvxDictionaryItem(CheckedValidationName(owner, name)), name_(name) {}

void TvxBaseFieldValidationDescriptor::SetApplyAt(TvxApplyAt at) {
  Changed();
  applyAt_ = at & (vxApplyAtServer | vxApplyAtClient);
}

TvxFieldDescriptor* TvxBaseFieldValidationDescriptor::GetField() const { return Ancestor<TvxFieldDescriptor>(); }

void TvxBaseFieldValidationDescriptor::fvdCheckFieldType() const { CheckSupportedType(*this, GetField(), UnsupportedTypes()); }

void TvxBaseFieldValidationDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (vxsd::ValidateIdentifier(name_, vxec::InvalidName, false, true) != 0) diError(vxec::InvalidName);
}

bool TvxBaseFieldValidationDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) &&
         GetApplyAt() == static_cast<const TvxBaseFieldValidationDescriptor&>(other).GetApplyAt();
}

TvxBaseFieldsValidationDescriptor::TvxBaseFieldsValidationDescriptor(TvxDictionaryItem* owner, std::string_view name)
    : TvxBaseFieldValidationDescriptor(owner, name) {}

// Min/max.
TvxMinMaxValidationDescriptor::TvxMinMaxValidationDescriptor(TvxDictionaryItem* owner, std::string_view name)
    : TvxBaseFieldValidationDescriptor(owner, name) {}

TvxMinMaxValidationDescriptor::~TvxMinMaxValidationDescriptor() { keyField_.reset(); }

void TvxMinMaxValidationDescriptor::SetMinimum(std::optional<TvxByteArray> value) {
  Changed();
  minimum_ = std::move(value);
}

void TvxMinMaxValidationDescriptor::SetMaximum(std::optional<TvxByteArray> value) {
  Changed();
  maximum_ = std::move(value);
}

TvxKeyFieldDescriptor* TvxMinMaxValidationDescriptor::AddKeyField(const TvxKeyFieldDescriptor::TClass* cls) {
  Changed();
  keyField_.reset();
  if (!cls) cls = TvxKeyFieldDescriptor::TClass::Of<TvxKeyFieldDescriptor>();
  keyField_.reset(cls->Create(this, vxOwningFieldNumber));
  return keyField_.get();
}

void TvxMinMaxValidationDescriptor::RemoveKeyField() {
  Changed();
  keyField_.reset();
}

void TvxMinMaxValidationDescriptor::CheckValid() {
  TvxBaseFieldValidationDescriptor::CheckValid();
  fvdCheckFieldType();
  if (!keyField_) AddKeyField();
  keyField_->CheckValid();
}

bool TvxMinMaxValidationDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseFieldValidationDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxMinMaxValidationDescriptor&>(other);
  return minimum_ == o.minimum_ && maximum_ == o.maximum_ && diSame(keyField_.get(), o.keyField_.get());
}

// No change.
TvxNoChangeValidationDescriptor::TvxNoChangeValidationDescriptor(TvxDictionaryItem* owner, std::string_view name)
    : TvxBaseFieldValidationDescriptor(owner, name) {}

TvxNoChangeValidationDescriptor::~TvxNoChangeValidationDescriptor() { keyField_.reset(); }

TvxKeyFieldDescriptor* TvxNoChangeValidationDescriptor::AddKeyField(const TvxKeyFieldDescriptor::TClass* cls) {
  Changed();
  keyField_.reset();
  if (!cls) cls = TvxKeyFieldDescriptor::TClass::Of<TvxKeyFieldDescriptor>();
  keyField_.reset(cls->Create(this, vxOwningFieldNumber));
  return keyField_.get();
}

void TvxNoChangeValidationDescriptor::RemoveKeyField() {
  Changed();
  keyField_.reset();
}

void TvxNoChangeValidationDescriptor::CheckValid() {
  TvxBaseFieldValidationDescriptor::CheckValid();
  fvdCheckFieldType();
  if (!keyField_) AddKeyField();
  keyField_->CheckValid();
}

bool TvxNoChangeValidationDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseFieldValidationDescriptor::IsEqual(other) &&
         diSame(keyField_.get(), static_cast<const TvxNoChangeValidationDescriptor&>(other).keyField_.get());
}

// SQL CHECK.
TvxSqlCheckValidationDescriptor::TvxSqlCheckValidationDescriptor(TvxDictionaryItem* owner, std::string_view name)
    : TvxBaseFieldsValidationDescriptor(owner, name) {}

TvxApplyAt TvxSqlCheckValidationDescriptor::GetApplyAt() const {
  return TvxBaseFieldsValidationDescriptor::GetApplyAt() & vxApplyAtServer;
}

void TvxSqlCheckValidationDescriptor::SetApplyAt(TvxApplyAt at) {
  TvxBaseFieldsValidationDescriptor::SetApplyAt(at & vxApplyAtServer);
}

void TvxSqlCheckValidationDescriptor::SetExpression(std::u16string_view text) {
  Changed();
  expression_ = text;
}

void TvxSqlCheckValidationDescriptor::SetErrorMessage(std::string_view text) {
  Changed();
  errorMessage_ = text;
}

bool TvxSqlCheckValidationDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseFieldsValidationDescriptor::IsEqual(other) &&
         expression_ == static_cast<const TvxSqlCheckValidationDescriptor&>(other).expression_;
}

// ---- Validation lists ------------------------------------------------------------------------------------
TvxFieldValidationsDescriptor::TvxFieldValidationsDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}

TvxFieldValidationsDescriptor::~TvxFieldValidationsDescriptor() {
  while (!items_.empty()) items_.pop_back();
}

const TvxBaseFieldValidationDescriptor::TClass* TvxFieldValidationsDescriptor::ItemBaseClass() const {
  return TvxBaseFieldValidationDescriptor::TClass::Of<TvxBaseFieldValidationDescriptor>();
}

TvxBaseFieldValidationDescriptor* TvxFieldValidationsDescriptor::AddValidation(
    std::string_view name, const TvxBaseFieldValidationDescriptor::TClass* cls) {
  Changed();
  if (vxsd::ValidateIdentifier(name, vxec::InvalidName, false, true) != 0) diError(vxec::InvalidName);
  if (IndexOfValidation(name) >= 0)
    diErrorFmt(vxec::NameNotUnique, "Duplicated validation descriptor name: %s", std::string(name).c_str());
  const TvxBaseFieldValidationDescriptor::TClass* base = ItemBaseClass();
  if (!cls) cls = base;
  if (!cls->InheritsFrom(base->Info()))
    diErrorFmt(vxec::InvalidParameter, "%s.AddValidation: aClass must be of type %s but is of type %s", ClassName(),
               base->Name(), cls->Name());
  items_.emplace_back(cls->Create(this, name));
  return items_.back().get();
}

int TvxFieldValidationsDescriptor::IndexOfValidation(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i]->GetName(), name)) return static_cast<int>(i);
  return -1;
}

void TvxFieldValidationsDescriptor::RemoveValidation(int position) {
  Changed();
  if (position < 0 || position >= Count()) return;
  items_.erase(items_.begin() + position);
}

void TvxFieldValidationsDescriptor::Clear() {
  Changed();
  while (!items_.empty()) items_.pop_back();
}

void TvxFieldValidationsDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  for (size_t i = 0; i < items_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameText(items_[i]->GetName(), items_[j]->GetName()))
        diErrorFmt(vxec::NameNotUnique, "Duplicated validation descriptor name: %s", items_[i]->GetName().c_str());
  for (auto& v : items_) v->CheckValid();
}

bool TvxFieldValidationsDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFieldValidationsDescriptor&>(other);
  return vxsd::ItemsEqual(items_, o.items_);
}

TvxFieldsValidationsDescriptor::TvxFieldsValidationsDescriptor(TvxDictionaryItem* owner)
    : TvxFieldValidationsDescriptor(owner) {}

const TvxBaseFieldValidationDescriptor::TClass* TvxFieldsValidationsDescriptor::ItemBaseClass() const {
  return TvxBaseFieldValidationDescriptor::TClass::Of<TvxBaseFieldsValidationDescriptor>();
}
