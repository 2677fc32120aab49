// Index, key and key field descriptors.
#include <algorithm>

#include "vxllStartup.h"
#include "vxsdDataDictionary.h"
#include "vxsdDictionaryImpl.h"
#include "vxsdFilterDescriptorBase.h"
#include "vxsdInternal.h"

using vxsd::SameText;

const char* const vxNullBehaviourNames[5] = {"nbTop", "nbBottom", "nbAsAscend", "nbFilterNull", "nbFilterNonNull"};

bool vxNullBehaviourFromName(std::string_view name, TvxNullBehaviour& value) {
  for (int i = 0; i < 5; ++i)
    if (SameText(name, vxNullBehaviourNames[i])) {
      value = static_cast<TvxNullBehaviour>(i);
      return true;
    }
  return false;
}

namespace {
constexpr int32_t kInvalidIndexName = 10022;
constexpr int32_t kIndexExists = 10027;

TvxDictionaryItem* CheckedIndexName(TvxDictionaryItem* owner, std::string_view name) {
  if (vxsd::ValidateIdentifier(name, kInvalidIndexName, false, true) != 0)
    throw EvxIndexDescriptorException::CreateCode(kInvalidIndexName);
  return owner;
}
}  // namespace

// ---- TvxKeyFieldDescriptor ---------------------------------------------------------------------
TvxKeyFieldDescriptor::TvxKeyFieldDescriptor(TvxDictionaryItem* owner, int32_t fieldNumber)
    : TvxLocalizedDictionaryItem(owner), fieldNumber_(fieldNumber) {
  if (fieldNumber_ != vxOwningFieldNumber) {
    listeningTo_ = Related<TvxFieldsDescriptor>();
    if (listeningTo_) listeningTo_->RegisterListener(this);
  }
}

TvxKeyFieldDescriptor::~TvxKeyFieldDescriptor() {
  if (listeningTo_ && Related<TvxFieldsDescriptor>() == listeningTo_) listeningTo_->UnregisterListener(this);
}

void TvxKeyFieldDescriptor::kfdKeyChanged() {
  if (auto* key = Ancestor<TvxCompKeyDescriptor>()) key->ckdKeyChanged();
}

void TvxKeyFieldDescriptor::SetDescription(std::string_view text) {
  Changed();
  description_ = text;
}

void TvxKeyFieldDescriptor::SetKeyFieldEngine(std::string_view name) {
  Changed();
  engine_ = name;
}

void TvxKeyFieldDescriptor::SetAscending(bool v) {
  Changed();
  ascending_ = v;
}

void TvxKeyFieldDescriptor::SetOverrideLengthBytes(int32_t n) {
  Changed();
  overrideBytes_ = n;
  kfdKeyChanged();
}

void TvxKeyFieldDescriptor::SetOverrideLengthChars(int32_t n) {
  Changed();
  overrideChars_ = n;
  kfdKeyChanged();
}

void TvxKeyFieldDescriptor::SetNullBehaviour(TvxNullBehaviour v) {
  Changed();
  nullBehaviour_ = v;
}

TvxFieldDescriptor* TvxKeyFieldDescriptor::GetField() {
  if (fieldNumber_ == vxOwningFieldNumber) return Related<TvxFieldDescriptor>();
  TvxFieldsDescriptor* fields = Related<TvxFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->Count()) return nullptr;
  return fields->GetField(fieldNumber_);
}

bool TvxKeyFieldDescriptor::FitsFields(TvxBaseTableDescriptor& table) {
  return fieldNumber_ >= 0 && fieldNumber_ < table.GetFieldsDescriptor()->Count();
}

bool TvxKeyFieldDescriptor::IsNullable() {
  if (nullBehaviour_ == nbFilterNull) return false;
  TvxFieldDescriptor* field = GetField();
  return !field || !field->GetRequired();
}

int32_t TvxKeyFieldDescriptor::GetKeyCharLength() {
  TvxFieldDescriptor* field = GetField();
  if (!field) return 0;
  switch (field->GetFieldType()) {
    case vxtShortString:
    case vxtNullString:
    case vxtWideString: {
      int32_t units = field->GetUnits();
      if (overrideChars_ > 0 && overrideChars_ < units) units = overrideChars_;
      return units;
    }
    default:
      return 0;
  }
}

int32_t TvxKeyFieldDescriptor::GetKeyFieldLength() {
  TvxFieldDescriptor* field = GetField();
  if (!field) return 0;
  int32_t length = field->GetLength();
  int32_t units = field->GetUnits();
  switch (field->GetFieldType()) {
    case vxtByteArray:
      return overrideBytes_ > 0 && overrideBytes_ < length ? overrideBytes_ : length;
    case vxtShortString:
    case vxtNullString:
      if (overrideChars_ > 0 && overrideChars_ < units) length = overrideChars_ + 1;
      return std::max(length, overrideBytes_);
    case vxtWideString:
      return overrideChars_ > 0 && overrideChars_ < units ? (overrideChars_ + 1) * 2 : length;
    default:
      return length;
  }
}

TvxLocaleDescriptor* TvxKeyFieldDescriptor::GetInheritedLocaleDescriptor() {
  if (TvxFieldDescriptor* field = GetField()) return field->GetLocaleDescriptor();
  return TvxLocalizedDictionaryItem::GetInheritedLocaleDescriptor();
}

void TvxKeyFieldDescriptor::FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  if (fieldNumber_ == vxOwningFieldNumber) return;
  if (checkOnly) {
    if (newNumber < 0 && oldNumber == fieldNumber_) {
      TvxFieldDescriptor* field = GetField();
      diErrorFmt(15502, "Cannot remove field %s because it is still referenced by an index",
                 field ? field->GetName().c_str() : "");
    }
    return;
  }
  fieldNumber_ = vxsd::Renumber(fieldNumber_, oldNumber, newNumber);
}

void TvxKeyFieldDescriptor::CheckValid() {
  TvxLocalizedDictionaryItem::CheckValid();
  if (fieldNumber_ == vxOwningFieldNumber) {
    if (!Related<TvxFieldDescriptor>()) diErrorFmt(9999, "Invalid field number: %d", fieldNumber_);
    return;
  }
  TvxFieldsDescriptor* fields = Related<TvxFieldsDescriptor>();
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->Count()))
    diErrorFmt(9999, "Invalid field number: %d", fieldNumber_);
}

bool TvxKeyFieldDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxKeyFieldDescriptor&>(other);
  return fieldNumber_ == o.fieldNumber_ && description_ == o.description_ && SameText(engine_, o.engine_) &&
         ascending_ == o.ascending_ && overrideBytes_ == o.overrideBytes_ && overrideChars_ == o.overrideChars_ &&
         nullBehaviour_ == o.nullBehaviour_;
}

TvxTextKeyFieldDescriptor::TvxTextKeyFieldDescriptor(TvxDictionaryItem* owner, int32_t fieldNumber)
    : TvxKeyFieldDescriptor(owner, fieldNumber) {}

void TvxTextKeyFieldDescriptor::SetIgnoreCase(bool v) {
  Changed();
  ignoreCase_ = v;
}

bool TvxTextKeyFieldDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxKeyFieldDescriptor::IsEqual(other) && ignoreCase_ == static_cast<const TvxTextKeyFieldDescriptor&>(other).ignoreCase_;
}

TvxExtTextKeyFieldDescriptor::TvxExtTextKeyFieldDescriptor(TvxDictionaryItem* owner, int32_t fieldNumber)
    : TvxTextKeyFieldDescriptor(owner, fieldNumber) {}

// ---- Key descriptors -------------------------------------------------------------------------------
TvxBaseKeyDescriptor::TvxBaseKeyDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}

TvxBaseKeyDescriptor::~TvxBaseKeyDescriptor() = default;

void TvxBaseKeyDescriptor::SetKeyFilter(std::unique_ptr<TvxBaseFilterDescriptor> filter) {
  Changed();
  keyFilter_ = std::move(filter);
}

TvxRefKeyDescriptor::TvxRefKeyDescriptor(TvxDictionaryItem* owner) : TvxBaseKeyDescriptor(owner) {}

TvxCompKeyDescriptor::TvxCompKeyDescriptor(TvxDictionaryItem* owner) : TvxBaseKeyDescriptor(owner) {}

TvxCompKeyDescriptor::~TvxCompKeyDescriptor() {
  while (!keyFields_.empty()) keyFields_.pop_back();
}

const TvxKeyFieldDescriptor::TClass* TvxCompKeyDescriptor::DefaultKeyFieldClass() const {
  return TvxKeyFieldDescriptor::TClass::Of<TvxKeyFieldDescriptor>();
}

TvxKeyFieldDescriptor* TvxCompKeyDescriptor::AddKeyField(int32_t fieldNumber, const TvxKeyFieldDescriptor::TClass* cls) {
  return InsertKeyField(KeyFieldCount(), fieldNumber, cls);
}

TvxKeyFieldDescriptor* TvxCompKeyDescriptor::InsertKeyField(int position, int32_t fieldNumber,
                                                            const TvxKeyFieldDescriptor::TClass* cls) {
  Changed();
  if (position < 0 || position > KeyFieldCount()) diErrorFmt(9999, "Index out of bounds: %d", position);
  if (!cls) cls = DefaultKeyFieldClass();
  std::unique_ptr<TvxKeyFieldDescriptor> keyField(cls->Create(this, fieldNumber));
  keyFields_.insert(keyFields_.begin() + position, std::move(keyField));
  cachedKeyLength_ = -1;
  return keyFields_[static_cast<size_t>(position)].get();
}

void TvxCompKeyDescriptor::ClearKeyFields() {
  Changed();
  while (!keyFields_.empty()) keyFields_.pop_back();
  cachedKeyLength_ = -1;
}

int32_t TvxCompKeyDescriptor::ckdComputeKeyLength() {
  int32_t length = ckdNullFlagBytes();
  for (auto& kf : keyFields_) length += kf->GetKeyFieldLength();
  return length;
}

// The length is cached while the caches are active (read-only dictionary);
// otherwise it follows the fields, whose lengths may change.
int32_t TvxCompKeyDescriptor::KeyLength() {
  if (GetCacheActive() && cachedKeyLength_ >= 0) return cachedKeyLength_;
  return ckdComputeKeyLength();
}

void TvxCompKeyDescriptor::ActivateCache() {
  if (GetCacheActive()) return;
  TvxBaseKeyDescriptor::ActivateCache();
  cachedKeyLength_ = ckdComputeKeyLength();
}

void TvxCompKeyDescriptor::DeactivateCache() {
  cachedKeyLength_ = -1;
  TvxBaseKeyDescriptor::DeactivateCache();
}

bool TvxCompKeyDescriptor::MayHoldNulls() {
  for (auto& kf : keyFields_)
    if (kf->IsNullable()) return true;
  return false;
}

bool TvxCompKeyDescriptor::FitsTable(TvxBaseTableDescriptor& table) {
  if (keyFields_.empty()) return false;
  for (auto& kf : keyFields_)
    if (!kf->FitsFields(table)) return false;
  return true;
}

void TvxCompKeyDescriptor::CheckValid() {
  TvxBaseKeyDescriptor::CheckValid();
  if (keyFields_.empty()) diErrorMsg(10004, "Composite key requires a minimum of one field");
  for (auto& kf : keyFields_) kf->CheckValid();
}

bool TvxCompKeyDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxCompKeyDescriptor&>(other);
  return vxsd::ItemsEqual(keyFields_, o.keyFields_);
}

TvxNoNullCompKeyDescriptor::TvxNoNullCompKeyDescriptor(TvxDictionaryItem* owner) : TvxCompKeyDescriptor(owner) {}

void TvxNoNullCompKeyDescriptor::CheckValid() {
  TvxCompKeyDescriptor::CheckValid();
  for (int i = 0; i < KeyFieldCount(); ++i) {
    TvxFieldDescriptor* field = GetKeyField(i)->GetField();
    if (field && !field->GetRequired())
      diErrorFmt(10004, "Field \"%s\" is not marked as required", field->GetName().c_str());
  }
}

// ---- TvxIndexDescriptor ----------------------------------------------------------------------------
TvxIndexDescriptor::TvxIndexDescriptor(TvxDictionaryItem* owner, const TvxBaseKeyDescriptor::TClass* keyClass,
                                       int32_t fileNumber, std::string_view name)
    : TvxDictionaryItem(CheckedIndexName(owner, name)), name_(name), fileNumber_(fileNumber) {
  if (!keyClass) keyClass = TvxBaseKeyDescriptor::TClass::Of<TvxCompKeyDescriptor>();
  key_.reset(keyClass->Create(this));
  listeningTo_ = Related<TvxFilesDescriptor>();
  if (listeningTo_) listeningTo_->RegisterListener(this);
}

TvxIndexDescriptor::~TvxIndexDescriptor() {
  key_.reset();
  if (listeningTo_ && Related<TvxFilesDescriptor>() == listeningTo_) listeningTo_->UnregisterListener(this);
}

TvxIndexDescriptor* TvxIndexDescriptor::CreateNumbered(const TClass* cls, TvxDictionaryItem* owner, int32_t number,
                                                       const TvxBaseKeyDescriptor::TClass* keyClass,
                                                       int32_t fileNumber, std::string_view name) {
  if (!cls) cls = TClass::Of<TvxIndexDescriptor>();
  TvxIndexDescriptor* index = cls->Create(owner, keyClass, fileNumber, name);
  index->number_ = number;
  return index;
}

void TvxIndexDescriptor::SetIndexEngine(std::string_view name) {
  Changed();
  engine_ = name;
}

void TvxIndexDescriptor::SetDescription(std::string_view text) {
  Changed();
  description_ = text;
}

void TvxIndexDescriptor::SetDuplicatesMode(uint8_t mode) {
  if (mode > vxDupAllowed) diErrorFmt(vxec::InvalidParameter, "Invalid duplicates mode: %d", mode);
  Changed();
  dupMode_ = mode;
}

TvxFileDescriptor* TvxIndexDescriptor::GetFileDescriptor() {
  TvxFilesDescriptor* files = Related<TvxFilesDescriptor>();
  if (!files || fileNumber_ < 0 || fileNumber_ >= files->Count()) return nullptr;
  return files->GetFile(fileNumber_);
}

bool TvxIndexDescriptor::FitsTable(TvxBaseTableDescriptor& table) {
  if (TvxFilesDescriptor* files = table.Related<TvxFilesDescriptor>())
    if (fileNumber_ < 0 || fileNumber_ >= files->Count()) return false;
  return key_->FitsTable(table);
}

void TvxIndexDescriptor::FileNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  if (checkOnly) {
    if (newNumber < 0 && oldNumber == fileNumber_)
      diErrorFmt(15502, "Cannot remove file %d because it is still referenced by an index", fileNumber_);
    return;
  }
  fileNumber_ = vxsd::Renumber(fileNumber_, oldNumber, newNumber);
}

void TvxIndexDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (vxsd::ValidateIdentifier(name_, kInvalidIndexName, false, true) != 0) diError(kInvalidIndexName);
  if (TvxFilesDescriptor* files = Related<TvxFilesDescriptor>())
    if (fileNumber_ < 0 || fileNumber_ >= files->Count()) diErrorFmt(9999, "Invalid file number: %d", fileNumber_);
  key_->CheckValid();
}

bool TvxIndexDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxIndexDescriptor&>(other);
  return name_ == o.name_ && SameText(engine_, o.engine_) && description_ == o.description_ &&
         fileNumber_ == o.fileNumber_ && dupMode_ == o.dupMode_ && diSame(key_.get(), o.key_.get());
}

// ---- TvxBaseIndicesDescriptor / TvxMainIndicesDescriptor -------------------------------------------------
TvxBaseIndicesDescriptor::TvxBaseIndicesDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxDictionaryItem(owner), sectionName_(sectionName) {}

TvxBaseIndicesDescriptor::~TvxBaseIndicesDescriptor() { bidFreeAll(); }

void TvxBaseIndicesDescriptor::bidFreeAll() {
  while (!indices_.empty()) indices_.pop_back();
}

void TvxBaseIndicesDescriptor::bidAppend(std::unique_ptr<TvxIndexDescriptor> index) {
  index->SetNumber(Count());
  indices_.push_back(std::move(index));
}

const TvxBaseKeyDescriptor::TClass* TvxBaseIndicesDescriptor::DefaultKeyClass() const {
  return TvxBaseKeyDescriptor::TClass::Of<TvxCompKeyDescriptor>();
}

const TvxIndexDescriptor::TClass* TvxBaseIndicesDescriptor::DefaultIndexClass() const {
  return TvxIndexDescriptor::TClass::Of<TvxIndexDescriptor>();
}

void TvxBaseIndicesDescriptor::SetIndexEngine(std::string_view name) {
  Changed();
  engine_ = name;
}

void TvxBaseIndicesDescriptor::NotifyIndexChange(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  std::vector<TvxDictionaryItem*> listeners = listeners_;
  for (auto* l : listeners) l->IndexNumberChanged(checkOnly, oldNumber, newNumber);
}

void TvxBaseIndicesDescriptor::Clear(bool notify) {
  Changed();
  int count = Count();
  if (notify)
    for (int i = count - 1; i >= 0; --i) NotifyIndexChange(true, i, -1);
  bidFreeAll();
  engine_ = vxDefaultEngineName;
  if (notify)
    for (int i = count - 1; i >= 0; --i) NotifyIndexChange(false, i, -1);
}

TvxIndexDescriptor* TvxBaseIndicesDescriptor::AddIndex(std::string_view name, int32_t fileNumber,
                                                       const TvxIndexDescriptor::TClass* indexClass,
                                                       const TvxBaseKeyDescriptor::TClass* keyClass,
                                                       std::string_view description, uint8_t duplicatesMode) {
  Changed();
  if (vxsd::ValidateIdentifier(name, kInvalidIndexName, false, true) != 0) diError(kInvalidIndexName);
  if (GetIndexFromName(name) >= 0) diErrorFmt(kIndexExists, "Duplicated index name: %s", std::string(name).c_str());
  if (TvxFilesDescriptor* files = Related<TvxFilesDescriptor>())
    if (fileNumber < 0 || fileNumber >= files->Count()) diErrorFmt(9999, "Invalid file number: %d", fileNumber);
  if (duplicatesMode > vxDupAllowed) diErrorFmt(vxec::InvalidParameter, "Invalid duplicates mode: %d", duplicatesMode);
  if (!indexClass) indexClass = DefaultIndexClass();
  if (!keyClass) keyClass = DefaultKeyClass();
  std::unique_ptr<TvxIndexDescriptor> index(indexClass->Create(this, keyClass, fileNumber, name));
  index->dupMode_ = duplicatesMode;
  index->description_ = description;
  bidAppend(std::move(index));
  TvxIndexDescriptor* added = indices_.back().get();
  NotifyIndexChange(false, -1, added->GetNumber());
  return added;
}

TvxIndexDescriptor* TvxBaseIndicesDescriptor::AddIndexFlag(std::string_view name, int32_t fileNumber,
                                                           const TvxIndexDescriptor::TClass* indexClass,
                                                           const TvxBaseKeyDescriptor::TClass* keyClass,
                                                           std::string_view description, bool duplicates) {
  return AddIndex(name, fileNumber, indexClass, keyClass, description, duplicates ? vxDupAllowed : vxDupNone);
}

TvxIndexDescriptor* TvxBaseIndicesDescriptor::AddIndexCopy(const TvxIndexDescriptor& source) {
  Changed();
  TvxIndexDescriptor* index =
      AddIndex(source.GetName(), source.GetFileNumber(), vxsd::ClassOf<TvxIndexDescriptor>(source),
               vxsd::ClassOf<TvxBaseKeyDescriptor>(*source.GetKeyDescriptor()), source.GetDescription(),
               source.GetDuplicatesMode());
  // The copy reads the source's body with the copy counter raised: it keeps
  // the identifiers it was created with and leaves the source untouched.
  try {
    TvxMemoryStream stream;
    {
      TvxWriter writer(&stream);
      source.Write(writer, vxEngineVersion);
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    TvxCopyScope scope;
    TvxReader reader(&stream);
    index->Read(reader);
  } catch (...) {
    RemoveIndex(index->GetNumber());
    throw;
  }
  return index;
}

void TvxBaseIndicesDescriptor::RemoveIndex(int position) {
  Changed();
  if (position < 0 || position >= Count()) return;
  NotifyIndexChange(true, position, -1);
  indices_.erase(indices_.begin() + position);
  for (int i = position; i < Count(); ++i) indices_[static_cast<size_t>(i)]->SetNumber(i);
  NotifyIndexChange(false, position, -1);
}

void TvxBaseIndicesDescriptor::RemoveIndexByName(std::string_view name) {
  int i = GetIndexFromName(name);
  if (i >= 0) RemoveIndex(i);
}

TvxIndexDescriptor* TvxBaseIndicesDescriptor::GetIndexDescriptorByName(std::string_view name) const {
  int i = GetIndexFromName(name);
  return i >= 0 ? indices_[static_cast<size_t>(i)].get() : nullptr;
}

int TvxBaseIndicesDescriptor::GetIndexFromName(std::string_view name) const {
  for (size_t i = 0; i < indices_.size(); ++i)
    if (SameText(indices_[i]->GetName(), name)) return static_cast<int>(i);
  return -1;
}

void TvxBaseIndicesDescriptor::RegisterListener(TvxDictionaryItem* item) {
  if (std::find(listeners_.begin(), listeners_.end(), item) == listeners_.end()) listeners_.push_back(item);
}

void TvxBaseIndicesDescriptor::UnregisterListener(TvxDictionaryItem* item) {
  auto it = std::find(listeners_.begin(), listeners_.end(), item);
  if (it != listeners_.end()) listeners_.erase(it);
}

void TvxBaseIndicesDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (indices_.empty()) diErrorMsg(10005, "IndicesDescriptor requires a minimum of one index");
  if (Count() > vxMaxIndexCount) diError(9487);
  for (size_t i = 0; i < indices_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameText(indices_[i]->GetName(), indices_[j]->GetName()))
        diErrorFmt(vxec::NameNotUnique, "Duplicated index name: %s", indices_[i]->GetName().c_str());
  for (int i = 0; i < Count(); ++i) {
    indices_[static_cast<size_t>(i)]->SetNumber(i);
    indices_[static_cast<size_t>(i)]->CheckValid();
  }
}

bool TvxBaseIndicesDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxBaseIndicesDescriptor&>(other);
  return SameText(engine_, o.engine_) && vxsd::ItemsEqual(indices_, o.indices_);
}

TvxMainIndicesDescriptor::TvxMainIndicesDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
    : TvxBaseIndicesDescriptor(owner, sectionName) {}

void TvxMainIndicesDescriptor::SetDefaultIndex(int32_t number) {
  Changed();
  if (Count() == 0) {
    defaultIndex_ = -1;
    return;
  }
  if (number < 0) number = 0;
  if (number >= Count()) diErrorFmt(9999, "Invalid default index number: %d", number);
  defaultIndex_ = number;
}

void TvxMainIndicesDescriptor::NotifyIndexChange(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  TvxBaseIndicesDescriptor::NotifyIndexChange(checkOnly, oldNumber, newNumber);
  if (checkOnly) return;
  defaultIndex_ = vxsd::Renumber(defaultIndex_, oldNumber, newNumber);
  if (Count() > 0 && defaultIndex_ < 0) defaultIndex_ = 0;
}

void TvxMainIndicesDescriptor::Clear(bool notify) {
  TvxBaseIndicesDescriptor::Clear(notify);
  defaultIndex_ = -1;
}

void TvxMainIndicesDescriptor::CheckValid() {
  TvxBaseIndicesDescriptor::CheckValid();
  if (Count() == 0) {
    defaultIndex_ = -1;
    return;
  }
  if (defaultIndex_ < 0) defaultIndex_ = 0;
  if (defaultIndex_ >= Count()) diErrorFmt(9999, "Invalid default index number: %d", defaultIndex_);
}

bool TvxMainIndicesDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseIndicesDescriptor::IsEqual(other) &&
         defaultIndex_ == static_cast<const TvxMainIndicesDescriptor&>(other).defaultIndex_;
}

