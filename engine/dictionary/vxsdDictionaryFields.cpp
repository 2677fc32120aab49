// Field descriptors and the fields descriptor with its record layout.
#include <cstring>
#include <new>

#include "vxsdDataDictionary.h"
#include "vxsdDictionaryImpl.h"
#include "vxsdInternal.h"
#include "vxllBytes.h"
#include "vxsdNativeVariantConverter.h"

using vxsd::SameText;

// ---- TvxFieldDescriptor ---------------------------------------------------------------------
namespace {
constexpr int32_t kInvalidFieldName = 10038;

TvxDictionaryItem* CheckedFieldName(TvxDictionaryItem* owner, std::string_view name) {
  if (vxsd::ValidateIdentifier(name, kInvalidFieldName, false, true) != 0)
    throw EvxFieldDescriptorException::CreateCode(kInvalidFieldName);
  return owner;
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

// `value` replaced by the Variant of `v` built in its place: the old value
// destroyed and the new one constructed where it was, with no temporary to
// move from (a reader of record fields sets one per field and row).
// Neither step raises.
template <class T>
void VariantBuiltInPlace(TvxVariant& value, T v) noexcept {
  value.~TvxVariant();
  ::new (static_cast<void*>(&value)) TvxVariant(v);
}
void NullVariantInPlace(TvxVariant& value) noexcept {
  value.~TvxVariant();
  ::new (static_cast<void*>(&value)) TvxVariant(TvxVariant::Null());
}
}  // namespace

TvxFieldDescriptor::TvxFieldDescriptor(TvxDictionaryItem* owner, std::string_view name, std::string_view description,
                                       TvxFieldType type, int32_t units, int32_t decimals, bool required)
    : TvxLocalizedDictionaryItem(CheckedFieldName(owner, name)),
      name_(name),
      description_(description),
      type_(type),
      fdUnits(units),
      fdDecPl(decimals),
      fdRequired(required) {
  CalcLength(type_, fdUnits, fdDecPl, fdRequired, fdLength);
}

TvxFieldDescriptor::~TvxFieldDescriptor() {
  validations_.reset();
  default_.reset();
}

void TvxFieldDescriptor::CalcLength(TvxFieldType type, int32_t& units, int32_t& decimals, bool& required,
                                    int32_t& length) {
  if (!vxIsValidFieldType(type)) return;
  length = vxCalcFieldLength(type, units, decimals, required);
}

void TvxFieldDescriptor::SetName(std::string_view name) {
  Changed();
  if (vxsd::ValidateIdentifier(name, kInvalidFieldName, false, true) != 0) diError(kInvalidFieldName);
  auto* fields = static_cast<TvxFieldsDescriptor*>(GetAncestor(TvxFieldsDescriptor::ClassInfo()));
  if (fields->GetFieldFromName(name) >= 0) diError(vxec::NameNotUnique);
  name_ = name;
}

void TvxFieldDescriptor::SetDescription(std::string_view text) {
  Changed();
  description_ = text;
}

void TvxFieldDescriptor::SetFieldType(TvxFieldType type) {
  Changed();
  type_ = type;
}

void TvxFieldDescriptor::SetUnits(int32_t units) {
  Changed();
  fdUnits = units;
}

void TvxFieldDescriptor::SetDecimals(int32_t decimals) {
  Changed();
  fdDecPl = decimals;
}

void TvxFieldDescriptor::SetRequired(bool required) {
  Changed();
  fdRequired = required;
}

void TvxFieldDescriptor::SetHidden(bool hidden) {
  Changed();
  hidden_ = hidden;
}

void TvxFieldDescriptor::UpdateLength() {
  Changed();
  CalcLength(type_, fdUnits, fdDecPl, fdRequired, fdLength);
}

// The native converters take the field's type, storage code page, units
// (precision), length and decimals (scale, or the pad length of fixed-length
// strings, whose decimals mark them with their units).
void TvxFieldDescriptor::DataToVariant(const void* data, TvxVariant& value) {
  if (!data) {
    value = TvxVariant::Null();
    return;
  }
  vxFieldToVariant(type_, GetStorageCodePage(), fdLength, data, fdDecPl, value);
}

void TvxFieldDescriptor::VariantToData(void* data, const TvxVariant& value) {
  if (value.IsEmpty() || value.IsNull()) {
    std::memset(data, 0, static_cast<size_t>(fdLength));
    return;
  }
  try {
    vxVariantToField(type_, GetStorageCodePage(), false, fdLength, data, value, fdDecPl, fdUnits);
  } catch (...) {
    std::memset(data, 0, static_cast<size_t>(fdLength));
    throw;
  }
}

TvxBaseDefaultValueDescriptor* TvxFieldDescriptor::AddDefaultValue(const TvxBaseDefaultValueDescriptor::TClass* cls) {
  Changed();
  default_.reset();
  if (!cls) cls = TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>();
  default_.reset(cls->Create(this));
  return default_.get();
}

void TvxFieldDescriptor::RemoveDefaultValue() {
  Changed();
  default_.reset();
}

TvxFieldValidationsDescriptor* TvxFieldDescriptor::AddValidations(const TvxFieldValidationsDescriptor::TClass* cls) {
  Changed();
  validations_.reset();
  if (!cls) cls = TvxFieldValidationsDescriptor::TClass::Of<TvxFieldValidationsDescriptor>();
  validations_.reset(cls->Create(this));
  return validations_.get();
}

void TvxFieldDescriptor::RemoveValidations() {
  Changed();
  validations_.reset();
}

bool TvxFieldDescriptor::pGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxFieldTypeInfo) {
    *obj = static_cast<IvxFieldTypeInfo*>(this);
    return true;
  }
  return TvxLocalizedDictionaryItem::pGetInterface(iid, obj);
}

bool TvxFieldDescriptor::FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) {
  if (cls.InheritsFrom(TvxBaseDefaultValueDescriptor::ClassInfo())) {
    item = default_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxFieldValidationsDescriptor::ClassInfo())) {
    item = validations_.get();
    return true;
  }
  return TvxLocalizedDictionaryItem::FindRelated(cls, item, asker);
}

void TvxFieldDescriptor::CheckValid() {
  TvxLocalizedDictionaryItem::CheckValid();
  if (vxsd::ValidateIdentifier(name_, kInvalidFieldName, false, true) != 0) diError(kInvalidFieldName);
  int32_t units = fdUnits, decimals = fdDecPl, length = fdLength;
  bool required = fdRequired;
  CalcLength(type_, units, decimals, required, length);
  const char* name = name_.c_str();
  if (units != fdUnits)
    diErrorFmt(10003, "fdUnits is wrong for field %d (%s). Expected %d found %d.", number_, name, units, fdUnits);
  if (decimals != fdDecPl)
    diErrorFmt(10003, "fdDecPl is wrong for field %d (%s). Expected %d found %d.", number_, name, decimals, fdDecPl);
  if (required != fdRequired)
    diErrorFmt(10003, "fdRequired is wrong for field %d (%s). Expected %s found %s.", number_, name, BoolText(required),
               BoolText(fdRequired));
  if (length != fdLength)
    diErrorFmt(10003, "fdLength is wrong for field %d (%s). Expected %d found %d.", number_, name, length, fdLength);
  if (default_) default_->CheckValid();
  if (validations_) validations_->CheckValid();
  auto* table = Ancestor<TvxBaseTableDescriptor>();
  switch (type_) {
    case vxtAutoInc:
      if (table && !table->GetAutoIncDescriptor()) table->AddAutoIncDescriptor();
      break;
    case vxtBlob:
    case vxtBlobMemo:
    case vxtBlobGraphic:
    case vxtBlobWideMemo:
      if (table && !table->GetBlobDescriptor()) table->AddBlobDescriptor();
      break;
    case vxtByteArray:
    case vxtShortString:
    case vxtNullString:
    case vxtWideString:
      if (fdUnits < 1) diErrorMsg(10001, "Units must be > 0");
      break;
    default:
      break;
  }
}

bool TvxFieldDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFieldDescriptor&>(other);
  return name_ == o.name_ && description_ == o.description_ && vxIsStorageCompatible(type_, o.type_) &&
         fdUnits == o.fdUnits && fdDecPl == o.fdDecPl && fdOffset == o.fdOffset && fdLength == o.fdLength &&
         fdRequired == o.fdRequired && diSame(default_.get(), o.default_.get()) &&
         diSame(validations_.get(), o.validations_.get()) && hidden_ == o.hidden_;
}

// ---- TvxFieldsDescriptor ------------------------------------------------------------------------
TvxFieldsDescriptor::TvxFieldsDescriptor(TvxDictionaryItem* tableDescriptor) : TvxDictionaryItem(tableDescriptor) {}

TvxFieldsDescriptor::~TvxFieldsDescriptor() {
  fdsFreeAll();
  validations_.reset();
}

void TvxFieldsDescriptor::fdsFreeAll() {
  while (!fields_.empty()) fields_.pop_back();
  logicalLength_ = 0;
  nullBitmapOffset_ = 0;
}

int32_t TvxFieldsDescriptor::fdsBitmapOffsetFor(int32_t logicalLength) const {
  TvxDataDictionary* dictionary = FindDictionary();
  return dictionary && dictionary->GetVersion() == 1 ? logicalLength : vxsd::Align4(logicalLength);
}

TvxFieldDescriptor* TvxFieldsDescriptor::AddField(std::string_view name, std::string_view description,
                                                  TvxFieldType type, int32_t units, int32_t decimals, bool required,
                                                  const TvxFieldDescriptor::TClass* cls) {
  Changed();
  if (vxsd::ValidateIdentifier(name, kInvalidFieldName, false, true) != 0) diError(kInvalidFieldName);
  if (GetFieldFromName(name) >= 0)
    diErrorFmt(vxec::NameNotUnique, "Duplicated field name: %s", std::string(name).c_str());
  if (!cls) cls = TvxFieldDescriptor::TClass::Of<TvxFieldDescriptor>();
  std::unique_ptr<TvxFieldDescriptor> field(cls->Create(this, name, description, type, units, decimals, required));
  field->number_ = Count();
  field->fdOffset = logicalLength_;
  fields_.push_back(std::move(field));
  TvxFieldDescriptor* added = fields_.back().get();
  logicalLength_ += added->fdLength;
  nullBitmapOffset_ = fdsBitmapOffsetFor(logicalLength_);
  return added;
}

void TvxFieldsDescriptor::RemoveField(int index) {
  Changed();
  if (index < 0 || index >= Count()) return;
  NotifyFieldChange(true, index, -1);
  std::unique_ptr<TvxFieldDescriptor> removed = std::move(fields_[static_cast<size_t>(index)]);
  fields_.erase(fields_.begin() + index);
  if (index < Count()) NotifyFieldChange(false, index, -1);
  int32_t offset = removed->fdOffset;
  for (int i = index; i < Count(); ++i) {
    TvxFieldDescriptor* f = fields_[static_cast<size_t>(i)].get();
    f->number_ = i;
    f->fdOffset = offset;
    offset += f->fdLength;
  }
  logicalLength_ = fields_.empty() ? 0 : fields_.back()->fdOffset + fields_.back()->fdLength;
  nullBitmapOffset_ = fdsBitmapOffsetFor(logicalLength_);
  removed.reset();
}

void TvxFieldsDescriptor::Clear(bool notify) {
  Changed();
  RemoveValidations();
  int count = Count();
  if (notify)
    for (int i = count - 1; i >= 0; --i) NotifyFieldChange(true, i, -1);
  fdsFreeAll();
  if (notify)
    for (int i = count - 1; i >= 0; --i) NotifyFieldChange(false, i, -1);
}

void TvxFieldsDescriptor::CalcOffsets() {
  Changed();
  int32_t sum = 0;
  for (auto& f : fields_) {
    f->fdOffset = sum;
    TvxFieldDescriptor::CalcLength(f->type_, f->fdUnits, f->fdDecPl, f->fdRequired, f->fdLength);
    sum += f->fdLength;
  }
  logicalLength_ = sum;
  nullBitmapOffset_ = vxsd::Align4(sum);
}

int32_t TvxFieldsDescriptor::GetRecordLength() {
  if (GetCacheActive()) return cachedRecordLength_;
  return vxsd::Align4(logicalLength_) + 4 * ((Count() + 31) / 32);
}

void TvxFieldsDescriptor::fdsAppend(std::unique_ptr<TvxFieldDescriptor> field) {
  field->number_ = Count();
  fields_.push_back(std::move(field));
}

TvxFieldsValidationsDescriptor* TvxFieldsDescriptor::AddValidations(const TvxFieldValidationsDescriptor::TClass* cls) {
  Changed();
  validations_.reset();
  if (!cls) cls = TvxFieldValidationsDescriptor::TClass::Of<TvxFieldsValidationsDescriptor>();
  if (!cls->InheritsFrom(TvxFieldsValidationsDescriptor::ClassInfo()))
    diErrorFmt(vxec::InvalidParameter, "%s.AddValidations: aClass must be of type %s but is of type %s", ClassName(),
               TvxFieldsValidationsDescriptor::ClassInfo().Name, cls->Name());
  validations_.reset(static_cast<TvxFieldsValidationsDescriptor*>(cls->Create(this)));
  return validations_.get();
}

void TvxFieldsDescriptor::RemoveValidations() {
  Changed();
  validations_.reset();
}

int TvxFieldsDescriptor::GetFieldFromName(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameText(fields_[i]->name_, name)) return static_cast<int>(i);
  return -1;
}

std::vector<std::pair<std::string, TvxFieldDescriptor*>> TvxFieldsDescriptor::GetFieldNames() const {
  std::vector<std::pair<std::string, TvxFieldDescriptor*>> names;
  for (const auto& f : fields_) names.emplace_back(f->name_, f.get());
  return names;
}

bool TvxFieldsDescriptor::FindAutoIncField(int& index) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->type_ == vxtAutoInc) {
      index = static_cast<int>(i);
      return true;
    }
  return false;
}

bool TvxFieldsDescriptor::FindRecRevField(int& index) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->type_ == vxtRecRev) {
      index = static_cast<int>(i);
      return true;
    }
  return false;
}

bool TvxFieldsDescriptor::GetBlobFields(std::vector<int>* list) const {
  if (list) list->clear();
  bool any = false;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (vxIsBlobFieldType(fields_[i]->type_)) {
      if (!list) return true;
      list->push_back(static_cast<int>(i));
      any = true;
    }
  return any;
}

bool TvxFieldsDescriptor::IsCompatibleWith(const TvxFieldsDescriptor& other, std::vector<int>* list) const {
  if (Count() != other.Count()) return false;
  if (list) list->clear();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TvxFieldDescriptor& a = *fields_[i];
    const TvxFieldDescriptor& b = *other.fields_[i];
    if (a.fdLength != b.fdLength || !vxIsStorageCompatible(a.type_, b.type_)) return false;
    if (list && vxIsBlobFieldType(a.type_)) list->push_back(static_cast<int>(i));
  }
  return true;
}

// ---- Record operations ------------------------------------------------------------------------------
namespace {
// The null flag of field i: bit (i mod 32) of the little-endian word (i div 32),
// that is bit (i mod 8) of byte (i div 8) of the bitmap.
inline uint8_t& NullByte(void* record, int32_t bitmapOffset, int index) {
  return static_cast<uint8_t*>(record)[bitmapOffset + index / 8];
}
inline uint8_t NullMask(int index) { return static_cast<uint8_t>(1u << (index % 8)); }
}  // namespace

void TvxFieldsDescriptor::fdsRangeCheck(int index) const {
  if (index < 0 || index >= Count()) diErrorFmt(9999, "Index out of bounds: %d", index);
}

void TvxFieldsDescriptor::InitRecord(void* record) {
  if (!record || fields_.empty()) return;
  std::memset(record, 0, static_cast<size_t>(GetRecordLength()));
  // Every flag set: whole bytes, then the low bits of the last one.
  const int n = Count();
  std::memset(&NullByte(record, nullBitmapOffset_, 0), 0xFF, static_cast<size_t>(n / 8));
  if (n % 8) NullByte(record, nullBitmapOffset_, n) |= static_cast<uint8_t>(NullMask(n) - 1);
}

void TvxFieldsDescriptor::GetRecordField(int index, const void* record, void* data, bool& isNull) const {
  isNull = IsRecordFieldNull(index, record);
  if (!isNull && data) {
    const TvxFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
    std::memcpy(data, static_cast<const uint8_t*>(record) + f.fdOffset, static_cast<size_t>(f.fdLength));
  }
}

void TvxFieldsDescriptor::SetRecordField(int index, void* record, const void* data) {
  fdsRangeCheck(index);
  if (!record) return;
  const TvxFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  uint8_t* bytes = static_cast<uint8_t*>(record) + f.fdOffset;
  if (data) {
    NullByte(record, nullBitmapOffset_, index) &= static_cast<uint8_t>(~NullMask(index));
    std::memmove(bytes, data, static_cast<size_t>(f.fdLength));
  } else {
    NullByte(record, nullBitmapOffset_, index) |= NullMask(index);
    std::memset(bytes, 0, static_cast<size_t>(f.fdLength));
  }
}

void TvxFieldsDescriptor::SetRecordFieldNull(int index, void* record, bool isNull) {
  fdsRangeCheck(index);
  if (!record) return;
  if (isNull) {
    SetRecordField(index, record, nullptr);
  } else {
    NullByte(record, nullBitmapOffset_, index) &= static_cast<uint8_t>(~NullMask(index));
  }
}

uint8_t* TvxFieldsDescriptor::GetFieldData(int index, void* record) const {
  if (IsRecordFieldNull(index, record)) return nullptr;
  return static_cast<uint8_t*>(record) + fields_[static_cast<size_t>(index)]->fdOffset;
}

bool TvxFieldsDescriptor::GetFieldDataPtr(int index, void* record, uint8_t*& data, int32_t& length,
                                          TvxFieldType& type) const {
  if (index < 0 || index >= Count()) return false;
  const TvxFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  type = f.type_;
  length = f.fdLength;
  data = GetFieldData(index, record);
  return data != nullptr;
}

void TvxFieldsDescriptor::SetRecordFieldAsVariant(void* record, int index, const TvxVariant& value) {
  fdsRangeCheck(index);
  if (!record) return;
  if (value.IsEmpty() || value.IsNull()) {
    SetRecordFieldNull(index, record, true);
    return;
  }
  TvxFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  NullByte(record, nullBitmapOffset_, index) &= static_cast<uint8_t>(~NullMask(index));
  f.VariantToData(static_cast<uint8_t*>(record) + f.fdOffset, value);
}

void TvxFieldsDescriptor::SetRecordFieldAsVariantByName(void* record, std::string_view name, const TvxVariant& value) {
  SetRecordFieldAsVariant(record, GetFieldFromName(name), value);
}

// ---- IvxFieldsSource -------------------------------------------------------------------------------------
bool TvxFieldsDescriptor::pGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxFieldsSource) {
    *obj = static_cast<IvxFieldsSource*>(this);
    return true;
  }
  return TvxDictionaryItem::pGetInterface(iid, obj);
}

bool TvxFieldsDescriptor::GetFieldData(int32_t index, std::string_view name, const void* record, TvxFieldType& type,
                                       int32_t& size, bool& isNull, const uint8_t*& data) {
  if (index < 0 || index >= Count()) return false;
  const TvxFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  type = f.type_;
  size = f.fdUnits;
  isNull = IsRecordFieldNull(index, record);
  data = nullptr;
  if (!record) return true;
  data = static_cast<const uint8_t*>(record) + f.fdOffset;
  if (f.type_ == vxtShortString) {
    size = data[0];
    ++data;
  }
  return true;
}

void TvxFieldsDescriptor::GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) {
  if (static_cast<size_t>(static_cast<unsigned>(index)) >= fields_.size()) fdsRangeCheck(index);
  TvxFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  if (IsRecordFieldNull(index, record)) {
    NullVariantInPlace(value);
    return;
  }
  const uint8_t* data = static_cast<const uint8_t*>(record) + f.fdOffset;
  // The plain numbers a client reads most, as vxFieldToVariant makes them,
  // built in place without the way through the converter; every other
  // kind goes there.
  switch (f.type_ & 0x7F) {
    case vxtInt16:
      VariantBuiltInPlace(value, static_cast<int32_t>(vxll::Load<int16_t>(data)));
      return;
    case vxtInt32:
      VariantBuiltInPlace(value, vxll::Load<int32_t>(data));
      return;
    case vxtDouble:
      VariantBuiltInPlace(value, vxll::Load<double>(data));
      return;
    default:
      f.DataToVariant(data, value);
  }
}

IvxFieldTypeInfo* TvxFieldsDescriptor::GetFieldTypeInfo(int32_t index) {
  if (index < 0 || index >= Count()) return nullptr;
  return fields_[static_cast<size_t>(index)].get();
}

// ---- Listeners, cache, checks ------------------------------------------------------------------------
void TvxFieldsDescriptor::RegisterListener(TvxDictionaryItem* item) {
  for (auto* l : listeners_)
    if (l == item) return;
  listeners_.push_back(item);
}

void TvxFieldsDescriptor::UnregisterListener(TvxDictionaryItem* item) {
  for (size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] == item) {
      listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void TvxFieldsDescriptor::NotifyFieldChange(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  std::vector<TvxDictionaryItem*> listeners = listeners_;
  for (auto* l : listeners) l->FieldNumberChanged(checkOnly, oldNumber, newNumber);
}

void TvxFieldsDescriptor::ActivateCache() {
  if (GetCacheActive()) return;
  cachedRecordLength_ = GetRecordLength();
  TvxDictionaryItem::ActivateCache();
}

void TvxFieldsDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (fields_.empty()) diErrorMsg(10003, "FieldsDescriptor requires a minimum of one field");
  int32_t sum = 0;
  bool autoInc = false, recRev = false;
  for (int i = 0; i < Count(); ++i) {
    TvxFieldDescriptor& f = *fields_[static_cast<size_t>(i)];
    if (f.fdOffset != sum)
      diErrorFmt(10003, "fdOffset is wrong for field %d (%s). Expected %d found %d.", i, f.name_.c_str(), sum,
                 f.fdOffset);
    for (int j = 0; j < i; ++j)
      if (SameText(fields_[static_cast<size_t>(j)]->name_, f.name_))
        diErrorFmt(vxec::NameNotUnique, "Duplicated field name: %s", f.name_.c_str());
    f.number_ = i;
    f.CheckValid();
    if (f.type_ == vxtAutoInc) {
      if (autoInc) diError(15501);
      autoInc = true;
    } else if (f.type_ == vxtRecRev) {
      if (recRev) diError(15506);
      recRev = true;
    }
    sum += f.fdLength;
  }
  // The record layout must follow from the fields (a stored layout is taken
  // as it stands when read).
  if (logicalLength_ != sum)
    diErrorFmt(10003, "Logical record length is wrong. Expected %d found %d.", sum, logicalLength_);
  int32_t bitmap = fdsBitmapOffsetFor(sum);
  if (nullBitmapOffset_ != bitmap)
    diErrorFmt(10003, "Null bitmap offset is wrong. Expected %d found %d.", bitmap, nullBitmapOffset_);
  if (validations_) validations_->CheckValid();
}

bool TvxFieldsDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFieldsDescriptor&>(other);
  if (Count() != o.Count() || logicalLength_ != o.logicalLength_ || nullBitmapOffset_ != o.nullBitmapOffset_)
    return false;
  if (!diSame(validations_.get(), o.validations_.get())) return false;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (!fields_[i]->IsEqual(*o.fields_[i])) return false;
  return true;
}

