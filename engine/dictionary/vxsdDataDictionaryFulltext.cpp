// Full-text descriptors.
#include "vxsdDataDictionaryFulltext.h"

#include "vxllExceptions.h"
#include "vxsdInternal.h"

namespace {

constexpr int32_t kIncompatibleStream = vxec::IncompatibleStream;         // 15498
constexpr int32_t kUnsupportedDescriptor = vxec::UnsupportedDescriptor;  // 15499
constexpr int32_t kIncompatibleVersion = 12039;
constexpr int32_t kInvalidName = 10068;
constexpr int32_t kNameNotUnique = 10009;
constexpr int32_t kInvalidParameter = 10004;

// F4: a layout version between lo and hi, else the item's 15498.
int32_t ReadVersion(TvxReader& reader, const TvxDictionaryItem& item, int32_t lo, int32_t hi) {
  const int32_t version = reader.ReadInteger();
  if (version < lo || version > hi) item.diError(kIncompatibleStream);
  return version;
}

// F4: a class of family F named `name`; 15499 with the family word and `shown`.
template <class F>
const typename F::TClass* FindClass(const TvxDictionaryItem& item, const std::string& name, const char* familyWord,
                                    const std::string& shown) {
  const typename F::TClass* cls = F::FindClassByName(name);
  if (!cls) item.diErrorFmt(kUnsupportedDescriptor, "%s class is not supported: %s", familyWord, shown.c_str());
  return cls;
}

void CheckName(const TvxDictionaryItem& item, std::string_view name) {
  if (vxsd::ValidateIdentifier(name, kInvalidName, false, false) != 0) item.diError(kInvalidName);
}

// F4: a token key's maximum size within 1 .. kMaxTokenKeySize.
void CheckTokenSize(const TvxDictionaryItem& item, int32_t size, int32_t code) {
  if (size < 1 || size > kMaxTokenKeySize) item.diErrorFmt(code, "Invalid maximum token size: %d", size);
}

// The locale id and compare flags a token key takes from a localized item.
void LocaleOf(TvxLocalizedDictionaryItem& item, uint32_t& locale, uint32_t& flags) {
  TvxLocaleDescriptor* l = item.GetLocaleDescriptor();
  locale = l ? l->GetLocale() : 0;
  flags = l ? l->GetCompareFlags() : 0;
}

}  // namespace

// =============================================================================
// Hub items.
// =============================================================================
template <class TItem>
int TvxHubItems<TItem>::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (vxsd::SameText(items_[i].first, name)) return static_cast<int>(i);
  return -1;
}

template <class TItem>
void TvxHubItems<TItem>::Append(std::string_view name, std::unique_ptr<TItem> item) {
  item->nfiSetNumber(Count());
  items_.emplace_back(std::string(name), std::move(item));
}

template <class TItem>
void TvxHubItems<TItem>::Delete(int i) {
  if (i < 0 || i >= Count()) return;
  // The item is freed while it is still listed: a token index finds the
  // names of its storage indices through its name here.
  TItem* item = items_[static_cast<size_t>(i)].second.get();
  delete item;
  (void)items_[static_cast<size_t>(i)].second.release();
  items_.erase(items_.begin() + i);
  for (int k = i; k < Count(); ++k) Item(k)->nfiSetNumber(k);  // F3
}

template <class TItem>
bool TvxHubItems<TItem>::Equal(const TvxHubItems& other) const {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (!Item(i)->IsEqual(*other.Item(i))) return false;
  return true;
}

template class TvxHubItems<TvxBaseTokenFilterDescriptor>;
template class TvxHubItems<TvxBaseTokenExtractorDescriptor>;
template class TvxHubItems<TvxBaseTokenIndexDescriptor>;

namespace {

// Writes a hub's list.
template <class TItem>
void WriteHubList(TvxWriter& writer, int32_t engineVersion, const TvxHubItems<TItem>& items) {
  writer.WriteListBegin();
  for (int i = 0; i < items.Count(); ++i) {
    writer.WriteString(items.Name(i));
    writer.WriteString(items.Item(i)->ClassName());
    items.Item(i)->Write(writer, engineVersion);
  }
  writer.WriteListEnd();
}

// Reads a hub's list through the hub's Add; the missing class names the item.
template <class THub, class TFamily>
void ReadHubList(TvxReader& reader, THub& hub, const char* familyWord) {
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const std::string name = reader.ReadString();
    const std::string className = reader.ReadString();
    const auto* cls = FindClass<TFamily>(hub, className, familyWord, name);
    hub.Add(name, cls)->Read(reader);
  }
  reader.ReadListEnd();
}

template <class TItem>
void CheckHubItems(const TvxDictionaryItem& hub, TvxHubItems<TItem>& items) {
  for (int i = 0; i < items.Count(); ++i) {
    CheckName(hub, items.Name(i));
    items.Item(i)->CheckValid();
  }
}

}  // namespace

// =============================================================================
// Token key descriptors.
// =============================================================================
void TvxBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t value) {
  Changed();
  CheckTokenSize(*this, value, 9986);
  maxTokenSize_ = value;
}
void TvxBitArrayTokenKeyDescriptor::SetPerFieldIndex(bool value) {
  Changed();
  perFieldIndex_ = value;
}
void TvxBitArrayTokenKeyDescriptor::SetReverse(bool value) {
  Changed();
  reverse_ = value;
}
void TvxBitArrayTokenKeyDescriptor::SetLocale(uint32_t value) {
  Changed();
  locale_ = value;
}
void TvxBitArrayTokenKeyDescriptor::SetFlags(uint32_t value) {
  Changed();
  flags_ = value;
}

bool TvxBitArrayTokenKeyDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxBitArrayTokenKeyDescriptor&>(other);
  return maxTokenSize_ == o.maxTokenSize_ && perFieldIndex_ == o.perFieldIndex_ && reverse_ == o.reverse_ &&
         locale_ == o.locale_ && flags_ == o.flags_;
}

void TvxBitArrayTokenKeyDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseKeyDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(maxTokenSize_);
  writer.WriteBoolean(perFieldIndex_);
  writer.WriteBoolean(reverse_);
  writer.WriteInteger(static_cast<int32_t>(locale_));
  writer.WriteInteger(static_cast<int32_t>(flags_));
}

void TvxBitArrayTokenKeyDescriptor::Read(TvxReader& reader) {
  TvxBaseKeyDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  const int32_t size = reader.ReadInteger();
  CheckTokenSize(*this, size, kIncompatibleStream);
  maxTokenSize_ = size;
  perFieldIndex_ = reader.ReadBoolean();
  reverse_ = reader.ReadBoolean();
  locale_ = static_cast<uint32_t>(reader.ReadInteger());
  flags_ = static_cast<uint32_t>(reader.ReadInteger());
}

void TvxMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t value) {
  Changed();
  CheckTokenSize(*this, value, 9986);
  maxTokenSize_ = value;
}
void TvxMainIndexTokenKeyDescriptor::SetLocale(uint32_t value) {
  Changed();
  locale_ = value;
}
void TvxMainIndexTokenKeyDescriptor::SetFlags(uint32_t value) {
  Changed();
  flags_ = value;
}
void TvxMainIndexTokenKeyDescriptor::SetIncludeLocation(bool value) {
  Changed();
  includeLocation_ = value;
}

bool TvxMainIndexTokenKeyDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxMainIndexTokenKeyDescriptor&>(other);
  return maxTokenSize_ == o.maxTokenSize_ && locale_ == o.locale_ && flags_ == o.flags_ &&
         includeLocation_ == o.includeLocation_;
}

void TvxMainIndexTokenKeyDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  // F5
  if (includeLocation_ && engineVersion < vxEngineVersionTokenLocation) diError(kIncompatibleVersion);
  TvxBaseKeyDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(includeLocation_ ? 2 : 1);
  writer.WriteInteger(maxTokenSize_);
  writer.WriteInteger(static_cast<int32_t>(locale_));
  writer.WriteInteger(static_cast<int32_t>(flags_));
  if (includeLocation_) writer.WriteBoolean(true);
}

void TvxMainIndexTokenKeyDescriptor::Read(TvxReader& reader) {
  TvxBaseKeyDescriptor::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, 2);
  const int32_t size = reader.ReadInteger();
  CheckTokenSize(*this, size, kIncompatibleStream);
  maxTokenSize_ = size;
  locale_ = static_cast<uint32_t>(reader.ReadInteger());
  flags_ = static_cast<uint32_t>(reader.ReadInteger());
  includeLocation_ = version >= 2 ? reader.ReadBoolean() : false;
}

// =============================================================================
// Item bases.
// =============================================================================
TvxFulltextDescriptor* TvxBaseFulltextDictionaryItem::GetFulltextDescriptor() const {
  return Ancestor<TvxFulltextDescriptor>();
}

void TvxBaseFulltextDictionaryItem::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxLocalizedDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseFulltextDictionaryItem::Read(TvxReader& reader) {
  TvxLocalizedDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

void TvxBaseFulltextIndexDictionaryItem::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseFulltextDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseFulltextIndexDictionaryItem::Read(TvxReader& reader) {
  TvxBaseFulltextDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

void TvxNumberedFulltextIndexDictionaryItem::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseFulltextIndexDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(number_);
}

void TvxNumberedFulltextIndexDictionaryItem::Read(TvxReader& reader) {
  TvxBaseFulltextIndexDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  if (reader.ReadInteger() != number_) diError(kIncompatibleStream);  // F3
}

void TvxBaseTokenSourceDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxNumberedFulltextIndexDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseTokenSourceDescriptor::Read(TvxReader& reader) {
  TvxNumberedFulltextIndexDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

// =============================================================================
// Token filters.
// =============================================================================
void TvxBaseTokenFilterDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenSourceDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseTokenFilterDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenSourceDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

TvxTokenFilterHubDescriptor::~TvxTokenFilterHubDescriptor() {
  while (items_.Count() > 0) items_.Delete(items_.Count() - 1);
}

TvxBaseTokenFilterDescriptor* TvxTokenFilterHubDescriptor::Add(std::string_view name, const TClass* cls) {
  const std::string n = name.empty() ? std::string("Default") : std::string(name);
  if (items_.IndexOf(n) >= 0) diError(kNameNotUnique);
  if (!cls) cls = TClass::Of<TvxWideCharSeparatorTokenFilterDescriptor>();
  items_.Append(n, std::unique_ptr<TvxBaseTokenFilterDescriptor>(cls->Create(this)));
  return items_.Item(items_.Count() - 1);
}

void TvxTokenFilterHubDescriptor::Delete(int position) { items_.Delete(position); }

void TvxTokenFilterHubDescriptor::Clear() {
  while (items_.Count() > 0) items_.Delete(items_.Count() - 1);
}

void TvxTokenFilterHubDescriptor::CheckValid() {
  TvxBaseTokenFilterDescriptor::CheckValid();
  CheckHubItems(*this, items_);
}

bool TvxTokenFilterHubDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTokenFilterDescriptor::IsEqual(other) &&
         items_.Equal(static_cast<const TvxTokenFilterHubDescriptor&>(other).items_);
}

void TvxTokenFilterHubDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenFilterDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  WriteHubList(writer, engineVersion, items_);
}

void TvxTokenFilterHubDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenFilterDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  Clear();
  ReadHubList<TvxTokenFilterHubDescriptor, TvxBaseTokenFilterDescriptor>(reader, *this, "TokenFilterDescriptor");
}

void TvxBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t value) {
  Changed();
  distance_ = value;
}

bool TvxBaseSeparatorTokenFilterDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTokenFilterDescriptor::IsEqual(other) &&
         distance_ == static_cast<const TvxBaseSeparatorTokenFilterDescriptor&>(other).distance_;
}

void TvxBaseSeparatorTokenFilterDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenFilterDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(distance_);
}

void TvxBaseSeparatorTokenFilterDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenFilterDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  distance_ = reader.ReadInteger();
}

void TvxWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(uint32_t value) {
  Changed();
  separator_ = value;
}

bool TvxWideCharSeparatorTokenFilterDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseSeparatorTokenFilterDescriptor::IsEqual(other) &&
         separator_ == static_cast<const TvxWideCharSeparatorTokenFilterDescriptor&>(other).separator_;
}

void TvxWideCharSeparatorTokenFilterDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseSeparatorTokenFilterDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(static_cast<int32_t>(separator_));
}

void TvxWideCharSeparatorTokenFilterDescriptor::Read(TvxReader& reader) {
  TvxBaseSeparatorTokenFilterDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  separator_ = static_cast<uint32_t>(reader.ReadInteger());
}

TvxCategorySeparatorTokenFilterDescriptor::TvxCategorySeparatorTokenFilterDescriptor(TvxDictionaryItem* owner)
    : TvxBaseSeparatorTokenFilterDescriptor(owner) {
  for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(kDefaultCategories >> (8 * i));
}

TvxCharacterCategories TvxCategorySeparatorTokenFilterDescriptor::GetSeparatorCategories() const {
  TvxCharacterCategories set = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) set |= TvxCharacterCategories(bytes_[i]) << (8 * i);
  return set;
}

void TvxCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(TvxCharacterCategories value) {
  Changed();
  for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(value >> (8 * i));
  bytes_[6] &= 0x7F;  // categories 0 to 54
}

bool TvxCategorySeparatorTokenFilterDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseSeparatorTokenFilterDescriptor::IsEqual(other) &&
         bytes_ == static_cast<const TvxCategorySeparatorTokenFilterDescriptor&>(other).bytes_;
}

void TvxCategorySeparatorTokenFilterDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseSeparatorTokenFilterDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.Write(bytes_.data(), static_cast<int32_t>(bytes_.size()));
}

void TvxCategorySeparatorTokenFilterDescriptor::Read(TvxReader& reader) {
  TvxBaseSeparatorTokenFilterDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  reader.Read(bytes_.data(), static_cast<int32_t>(bytes_.size()));
}

void TvxBaseLocaleMappingTokenFilterDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenFilterDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseLocaleMappingTokenFilterDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenFilterDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

void TvxBaseFoldStringTokenFilterDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenFilterDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseFoldStringTokenFilterDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenFilterDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

#define VX_FT_CUSTOM_FILTER_BODY(Name, Base)                                                                   \
  void Tvx##Name##TokenFilterDescriptor::SetFlags(uint32_t flags) {                                            \
    Changed();                                                                                                 \
    flags_ = flags;                                                                                            \
  }                                                                                                            \
  bool Tvx##Name##TokenFilterDescriptor::IsEqual(const TvxDictionaryItem& other) const {                       \
    return Base::IsEqual(other) && flags_ == static_cast<const Tvx##Name##TokenFilterDescriptor&>(other).flags_; \
  }                                                                                                            \
  void Tvx##Name##TokenFilterDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {              \
    Base::Write(writer, engineVersion);                                                                        \
    writer.WriteInteger(1);                                                                                    \
    writer.WriteInteger(static_cast<int32_t>(flags_));                                                         \
  }                                                                                                            \
  void Tvx##Name##TokenFilterDescriptor::Read(TvxReader& reader) {                                             \
    Base::Read(reader);                                                                                        \
    ReadVersion(reader, *this, 1, 1);                                                                          \
    flags_ = static_cast<uint32_t>(reader.ReadInteger());                                                      \
  }
VX_FT_CUSTOM_FILTER_BODY(CustomLocaleMapping, TvxBaseLocaleMappingTokenFilterDescriptor)
VX_FT_CUSTOM_FILTER_BODY(CustomFoldString, TvxBaseFoldStringTokenFilterDescriptor)
#undef VX_FT_CUSTOM_FILTER_BODY

// =============================================================================
// Token extractors.
// =============================================================================
TvxBaseTokenExtractorDescriptor::TvxBaseTokenExtractorDescriptor(TvxDictionaryItem* owner)
    : TvxBaseTokenSourceDescriptor(owner), filters_(std::make_unique<TvxTokenFilterHubDescriptor>(this)) {}

TvxBaseTokenExtractorDescriptor::~TvxBaseTokenExtractorDescriptor() = default;

void TvxBaseTokenExtractorDescriptor::CheckValid() {
  TvxBaseTokenSourceDescriptor::CheckValid();
  filters_->CheckValid();
}

bool TvxBaseTokenExtractorDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTokenSourceDescriptor::IsEqual(other) &&
         filters_->IsEqual(*static_cast<const TvxBaseTokenExtractorDescriptor&>(other).filters_);
}

void TvxBaseTokenExtractorDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenSourceDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  filters_->Write(writer, engineVersion);
}

void TvxBaseTokenExtractorDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenSourceDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  filters_->Read(reader);
}

TvxTokenExtractorHubDescriptor::~TvxTokenExtractorHubDescriptor() {
  while (items_.Count() > 0) items_.Delete(items_.Count() - 1);
}

TvxBaseTokenExtractorDescriptor* TvxTokenExtractorHubDescriptor::Add(std::string_view name, const TClass* cls) {
  Changed();
  if (items_.IndexOf(name) >= 0) diError(kNameNotUnique);
  if (!cls) cls = TClass::Of<TvxFieldTokenExtractorDescriptor>();
  items_.Append(name, std::unique_ptr<TvxBaseTokenExtractorDescriptor>(cls->Create(this)));
  return items_.Item(items_.Count() - 1);
}

void TvxTokenExtractorHubDescriptor::Delete(int position) {
  Changed();
  items_.Delete(position);
}

void TvxTokenExtractorHubDescriptor::Clear() {
  Changed();
  while (items_.Count() > 0) items_.Delete(items_.Count() - 1);
}

void TvxTokenExtractorHubDescriptor::CheckValid() {
  TvxBaseTokenExtractorDescriptor::CheckValid();
  CheckHubItems(*this, items_);
}

bool TvxTokenExtractorHubDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTokenExtractorDescriptor::IsEqual(other) &&
         items_.Equal(static_cast<const TvxTokenExtractorHubDescriptor&>(other).items_);
}

void TvxTokenExtractorHubDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenExtractorDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  WriteHubList(writer, engineVersion, items_);
}

void TvxTokenExtractorHubDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenExtractorDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  Clear();
  ReadHubList<TvxTokenExtractorHubDescriptor, TvxBaseTokenExtractorDescriptor>(reader, *this,
                                                                              "TokenExtractorDescriptor");
}

TvxFieldTokenExtractorDescriptor::TvxFieldTokenExtractorDescriptor(TvxDictionaryItem* owner)
    : TvxBaseTokenExtractorDescriptor(owner) {
  listeningTo_ = Related<TvxFieldsDescriptor>();
  if (listeningTo_) listeningTo_->RegisterListener(this);
}

TvxFieldTokenExtractorDescriptor::~TvxFieldTokenExtractorDescriptor() {
  if (listeningTo_ && Related<TvxFieldsDescriptor>() == listeningTo_) listeningTo_->UnregisterListener(this);
}

void TvxFieldTokenExtractorDescriptor::SetFieldNumber(int32_t number) {
  Changed();
  fieldNumber_ = number;
}

TvxFieldDescriptor* TvxFieldTokenExtractorDescriptor::GetField() {
  TvxFieldsDescriptor* fields = Related<TvxFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->Count()) return nullptr;
  return fields->GetField(fieldNumber_);
}

void TvxFieldTokenExtractorDescriptor::FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  if (fieldNumber_ < 0) return;
  if (checkOnly) {
    // F6: the field an extractor reads cannot go.
    if (oldNumber == fieldNumber_ && newNumber < 0) {
      TvxFieldDescriptor* field = GetField();
      const std::string name = field ? field->GetName() : std::to_string(fieldNumber_);
      diErrorFmt(15502, "Cannot remove field %s because it is still referenced by an index", name.c_str());
    }
    return;
  }
  fieldNumber_ = vxsd::Renumber(fieldNumber_, oldNumber, newNumber);
}

void TvxFieldTokenExtractorDescriptor::CheckValid() {
  TvxBaseTokenExtractorDescriptor::CheckValid();
  TvxFieldsDescriptor* fields = Related<TvxFieldsDescriptor>();
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->Count()))
    diErrorFmt(9999, "Invalid field number: %d", fieldNumber_);
}

bool TvxFieldTokenExtractorDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTokenExtractorDescriptor::IsEqual(other) &&
         fieldNumber_ == static_cast<const TvxFieldTokenExtractorDescriptor&>(other).fieldNumber_;
}

void TvxFieldTokenExtractorDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenExtractorDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(fieldNumber_);
}

void TvxFieldTokenExtractorDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenExtractorDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  fieldNumber_ = reader.ReadInteger();
}

// =============================================================================
// Storage handlers.
// =============================================================================
void TvxBaseBitArrayStorageHandlerDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseFulltextIndexDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseBitArrayStorageHandlerDescriptor::Read(TvxReader& reader) {
  TvxBaseFulltextIndexDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

void TvxSimpleBitArrayStorageHandlerDescriptor::CheckValid() {
  TvxBaseBitArrayStorageHandlerDescriptor::CheckValid();
  TvxFulltextDescriptor* fulltext = GetFulltextDescriptor();
  if (fulltext && !fulltext->GetBlobDescriptor()) fulltext->SetBlobDescriptor(nullptr);
}

void TvxSimpleBitArrayStorageHandlerDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseBitArrayStorageHandlerDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxSimpleBitArrayStorageHandlerDescriptor::Read(TvxReader& reader) {
  TvxBaseBitArrayStorageHandlerDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

// =============================================================================
// Token indices.
// =============================================================================
TvxBaseTokenIndexDescriptor::TvxBaseTokenIndexDescriptor(TvxDictionaryItem* owner)
    : TvxNumberedFulltextIndexDictionaryItem(owner), filters_(std::make_unique<TvxTokenFilterHubDescriptor>(this)) {}

TvxBaseTokenIndexDescriptor::~TvxBaseTokenIndexDescriptor() = default;

void TvxBaseTokenIndexDescriptor::CheckValid() {
  TvxNumberedFulltextIndexDictionaryItem::CheckValid();
  filters_->CheckValid();
}

bool TvxBaseTokenIndexDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxNumberedFulltextIndexDictionaryItem::IsEqual(other) &&
         filters_->IsEqual(*static_cast<const TvxBaseTokenIndexDescriptor&>(other).filters_);
}

void TvxBaseTokenIndexDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxNumberedFulltextIndexDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
  filters_->Write(writer, engineVersion);
}

void TvxBaseTokenIndexDescriptor::Read(TvxReader& reader) {
  TvxNumberedFulltextIndexDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  filters_->Read(reader);
}

TvxTokenIndexHubDescriptor::~TvxTokenIndexHubDescriptor() {
  while (items_.Count() > 0) items_.Delete(items_.Count() - 1);
}

TvxBaseTokenIndexDescriptor* TvxTokenIndexHubDescriptor::Add(std::string_view name, const TClass* cls) {
  const std::string n = name.empty() ? std::string("Default") : std::string(name);
  if (items_.IndexOf(n) >= 0) diError(kNameNotUnique);
  if (!cls) cls = TClass::Of<TvxBitArrayTokenIndexDescriptor>();
  items_.Append(n, std::unique_ptr<TvxBaseTokenIndexDescriptor>(cls->Create(this)));
  return items_.Item(items_.Count() - 1);
}

void TvxTokenIndexHubDescriptor::Delete(int position) { items_.Delete(position); }

void TvxTokenIndexHubDescriptor::Clear() {
  while (items_.Count() > 0) items_.Delete(items_.Count() - 1);
}

void TvxTokenIndexHubDescriptor::CheckValid() {
  TvxBaseTokenIndexDescriptor::CheckValid();
  CheckHubItems(*this, items_);
}

bool TvxTokenIndexHubDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTokenIndexDescriptor::IsEqual(other) &&
         items_.Equal(static_cast<const TvxTokenIndexHubDescriptor&>(other).items_);
}

void TvxTokenIndexHubDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenIndexDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  WriteHubList(writer, engineVersion, items_);
}

void TvxTokenIndexHubDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenIndexDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  Clear();
  ReadHubList<TvxTokenIndexHubDescriptor, TvxBaseTokenIndexDescriptor>(reader, *this, "TokenIndexDescriptor");
}

TvxBitArrayTokenIndexDescriptor::~TvxBitArrayTokenIndexDescriptor() {
  // F2: the storage indices go with the full-text descriptor when it is
  // being destroyed (or re-read); otherwise they are removed here.
  TvxFulltextDescriptor* fulltext = GetFulltextDescriptor();
  if (fulltext && !fulltext->GetDestroying()) {
    try {
      RemoveIndices();
    } catch (...) {
      // A read-only dictionary keeps its storage indices.
    }
  }
  handler_.reset();
}

void TvxBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t value) {
  Changed();
  maxTokenSize_ = value;
}
void TvxBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool value) {
  Changed();
  perFieldIndex_ = value;
}
void TvxBitArrayTokenIndexDescriptor::SetPerLocationIndex(bool value) {
  Changed();
  perLocationIndex_ = value;
}
void TvxBitArrayTokenIndexDescriptor::SetSegmentIndex(bool value) {
  Changed();
  segmentIndex_ = value;
}

TvxBaseBitArrayStorageHandlerDescriptor* TvxBitArrayTokenIndexDescriptor::SetStorageHandler(
    const TvxBaseBitArrayStorageHandlerDescriptor::TClass* cls) {
  Changed();
  handler_.reset();
  if (!cls) cls = TvxBaseBitArrayStorageHandlerDescriptor::TClass::Of<TvxSimpleBitArrayStorageHandlerDescriptor>();
  handler_.reset(cls->Create(this));
  return handler_.get();
}

std::string TvxBitArrayTokenIndexDescriptor::GetIndexName(const char* suffix) const {
  const auto* index = Ancestor<TvxFulltextIndexDescriptor>();
  std::string name = index ? index->GetName() : std::string();
  name += "$";
  TvxDictionaryItem* owner = GetOwner();
  if (owner && owner->InheritsFrom(TvxTokenIndexHubDescriptor::ClassInfo())) {
    auto* hub = static_cast<TvxTokenIndexHubDescriptor*>(owner);
    const int n = GetNumber();
    if (n >= 0 && n < hub->Count() && hub->Items(n) == this) name += hub->Names(n);
  }
  if (suffix) {
    name += "$";
    name += suffix;
  }
  return name;
}

TvxIndexDescriptor* TvxBitArrayTokenIndexDescriptor::GetMainIndex() {
  TvxTokenIndicesDescriptor* storage = Related<TvxTokenIndicesDescriptor>();
  return storage ? storage->GetIndexDescriptorByName(GetIndexName()) : nullptr;
}

TvxIndexDescriptor* TvxBitArrayTokenIndexDescriptor::GetReverseIndex() {
  TvxTokenIndicesDescriptor* storage = Related<TvxTokenIndicesDescriptor>();
  return storage ? storage->GetIndexDescriptorByName(GetIndexName("Reverse")) : nullptr;
}

void TvxBitArrayTokenIndexDescriptor::RemoveIndices() {
  TvxTokenIndicesDescriptor* storage = Related<TvxTokenIndicesDescriptor>();
  if (!storage) return;
  const std::string main = GetIndexName(), reverse = GetIndexName("Reverse");
  if (storage->GetIndexFromName(main) >= 0) storage->RemoveIndexByName(main);
  if (storage->GetIndexFromName(reverse) >= 0) storage->RemoveIndexByName(reverse);
}

void TvxBitArrayTokenIndexDescriptor::btiAlignKey(TvxIndexDescriptor* index, bool reverse) {
  TvxBaseKeyDescriptor* base = index->GetKeyDescriptor();
  if (!base || !base->InheritsFrom(TvxBitArrayTokenKeyDescriptor::ClassInfo())) diError(kInvalidParameter);
  auto* key = static_cast<TvxBitArrayTokenKeyDescriptor*>(base);
  uint32_t locale = 0, flags = 0;
  LocaleOf(*this, locale, flags);
  if (key->GetPerFieldIndex() != perFieldIndex_) key->SetPerFieldIndex(perFieldIndex_);
  if (key->GetMaxTokenSize() != maxTokenSize_) key->SetMaxTokenSize(maxTokenSize_);
  if (key->GetReverse() != reverse) key->SetReverse(reverse);
  if (key->GetLocale() != locale) key->SetLocale(locale);
  if (key->GetFlags() != flags) key->SetFlags(flags);
}

void TvxBitArrayTokenIndexDescriptor::CheckValid() {
  TvxBaseTokenIndexDescriptor::CheckValid();
  TvxIndexDescriptor* main = GetMainIndex();
  TvxIndexDescriptor* reverse = GetReverseIndex();
  if (main) btiAlignKey(main, false);
  if (reverse) btiAlignKey(reverse, true);
  if ((main || reverse) && !handler_) SetStorageHandler(nullptr);
  if (handler_) handler_->CheckValid();
}

bool TvxBitArrayTokenIndexDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseTokenIndexDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxBitArrayTokenIndexDescriptor&>(other);
  return maxTokenSize_ == o.maxTokenSize_ && perFieldIndex_ == o.perFieldIndex_ &&
         perLocationIndex_ == o.perLocationIndex_ && segmentIndex_ == o.segmentIndex_ &&
         diSame(handler_.get(), o.handler_.get());
}

void TvxBitArrayTokenIndexDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenIndexDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(maxTokenSize_);
  writer.WriteBoolean(perFieldIndex_);
  writer.WriteBoolean(perLocationIndex_);
  writer.WriteBoolean(segmentIndex_);
}

void TvxBitArrayTokenIndexDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenIndexDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  maxTokenSize_ = reader.ReadInteger();
  perFieldIndex_ = reader.ReadBoolean();
  perLocationIndex_ = reader.ReadBoolean();
  segmentIndex_ = reader.ReadBoolean();
}

TvxMainIndexTokenIndexDescriptor::TvxMainIndexTokenIndexDescriptor(TvxDictionaryItem* owner)
    : TvxBaseTokenIndexDescriptor(owner) {
  listeningTo_ = Related<TvxMainIndicesDescriptor>();
  if (listeningTo_) listeningTo_->RegisterListener(this);
}

TvxMainIndexTokenIndexDescriptor::~TvxMainIndexTokenIndexDescriptor() {
  if (listeningTo_ && Related<TvxMainIndicesDescriptor>() == listeningTo_) listeningTo_->UnregisterListener(this);
}

void TvxMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t number) {
  Changed();
  mainIndex_ = number;
}

void TvxMainIndexTokenIndexDescriptor::SetIgnoreCase(bool value) {
  Changed();
  ignoreCase_ = value;
}

void TvxMainIndexTokenIndexDescriptor::IndexNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  if (mainIndex_ < 0) return;
  if (checkOnly) {
    if (oldNumber == mainIndex_ && newNumber < 0) {
      TvxMainIndicesDescriptor* indices = Related<TvxMainIndicesDescriptor>();
      const std::string name = indices && mainIndex_ < indices->Count() ? indices->GetIndex(mainIndex_)->GetName()
                                                                        : std::to_string(mainIndex_);
      diErrorFmt(15502, "Cannot remove index %s because it is still referenced by a fulltext index", name.c_str());
    }
    return;
  }
  mainIndex_ = vxsd::Renumber(mainIndex_, oldNumber, newNumber);
}

void TvxMainIndexTokenIndexDescriptor::CheckValid() {
  TvxBaseTokenIndexDescriptor::CheckValid();
  TvxMainIndicesDescriptor* indices = Related<TvxMainIndicesDescriptor>();
  if (!indices || mainIndex_ < 0 || mainIndex_ >= indices->Count()) diError(9997);
  TvxBaseKeyDescriptor* base = indices->GetIndex(mainIndex_)->GetKeyDescriptor();
  if (!base || !base->InheritsFrom(TvxMainIndexTokenKeyDescriptor::ClassInfo()))
    diErrorMsg(kInvalidParameter, "Index must use a TvxMainIndexTokenIndexKeyDescriptor");
  auto* key = static_cast<TvxMainIndexTokenKeyDescriptor*>(base);
  uint32_t locale = 0, flags = 0;
  LocaleOf(*this, locale, flags);
  if (ignoreCase_) flags |= 1;  // NORM_IGNORECASE
  if (key->GetLocale() != locale) key->SetLocale(locale);
  if (key->GetFlags() != flags) key->SetFlags(flags);
}

bool TvxMainIndexTokenIndexDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTokenIndexDescriptor::IsEqual(other) &&
         mainIndex_ == static_cast<const TvxMainIndexTokenIndexDescriptor&>(other).mainIndex_;
}

void TvxMainIndexTokenIndexDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTokenIndexDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(mainIndex_);
  writer.WriteBoolean(ignoreCase_);
}

void TvxMainIndexTokenIndexDescriptor::Read(TvxReader& reader) {
  TvxBaseTokenIndexDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  mainIndex_ = reader.ReadInteger();
  ignoreCase_ = reader.ReadBoolean();
}

// =============================================================================
// Full-text indices.
// =============================================================================
TvxFulltextIndexDescriptor::TvxFulltextIndexDescriptor(TvxDictionaryItem* owner, int32_t locationIndex,
                                                       std::string_view name)
    : TvxBaseFulltextDictionaryItem(owner) {
  CheckName(*this, name);
  if (locationIndex < 0) {
    TvxMainIndicesDescriptor* indices = Related<TvxMainIndicesDescriptor>();
    if (indices) {
      if (IsValidLocationIndex(indices->GetDefaultIndex())) {
        locationIndex = indices->GetDefaultIndex();
      } else {
        for (int i = 0; i < indices->Count(); ++i)
          if (IsValidLocationIndex(i)) {
            locationIndex = i;
            break;
          }
      }
    }
  }
  if (!IsValidLocationIndex(locationIndex))
    diErrorFmt(kInvalidParameter, "Invalid location index (%d)", locationIndex);
  name_ = name;
  locationIndex_ = locationIndex;
  extractors_ = std::make_unique<TvxTokenExtractorHubDescriptor>(this);
  filters_ = std::make_unique<TvxTokenFilterHubDescriptor>(this);
  tokenIndices_ = std::make_unique<TvxTokenIndexHubDescriptor>(this);
  listeningTo_ = Related<TvxMainIndicesDescriptor>();
  if (listeningTo_) listeningTo_->RegisterListener(this);
}

TvxFulltextIndexDescriptor::~TvxFulltextIndexDescriptor() {
  tokenIndices_.reset();
  filters_.reset();
  extractors_.reset();
  if (listeningTo_ && Related<TvxMainIndicesDescriptor>() == listeningTo_) listeningTo_->UnregisterListener(this);
}

bool TvxFulltextIndexDescriptor::IsValidLocationIndex(int32_t n) {
  TvxMainIndicesDescriptor* indices = Related<TvxMainIndicesDescriptor>();
  if (!indices || n < 0 || n >= indices->Count()) return false;
  TvxIndexDescriptor* index = indices->GetIndex(n);
  if (index->GetDuplicatesMode() == vxDupAllowed) return false;
  TvxBaseKeyDescriptor* key = index->GetKeyDescriptor();
  if (!key || !key->InheritsFrom(TvxCompKeyDescriptor::ClassInfo())) return false;
  auto* comp = static_cast<TvxCompKeyDescriptor*>(key);
  if (comp->KeyFieldCount() != 1) return false;
  TvxFieldDescriptor* field = comp->GetKeyField(0)->GetField();
  if (!field) return false;
  return field->GetFieldType() == vxtWord32 || field->GetFieldType() == vxtAutoInc;
}

TvxIndexDescriptor* TvxFulltextIndexDescriptor::GetLocationIndexDescriptor() {
  if (!IsValidLocationIndex(locationIndex_))
    diErrorFmt(kInvalidParameter, "Invalid location index (%d)", locationIndex_);
  return Related<TvxMainIndicesDescriptor>()->GetIndex(locationIndex_);
}

void TvxFulltextIndexDescriptor::IndexNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  if (locationIndex_ < 0) return;
  if (checkOnly) {
    if (oldNumber == locationIndex_ && newNumber < 0) {
      TvxMainIndicesDescriptor* indices = Related<TvxMainIndicesDescriptor>();
      const std::string name = indices && locationIndex_ < indices->Count()
                                   ? indices->GetIndex(locationIndex_)->GetName()
                                   : std::to_string(locationIndex_);
      diErrorFmt(15502, "Cannot remove index %s because it is still referenced by a fulltext index", name.c_str());
    }
    return;
  }
  locationIndex_ = vxsd::Renumber(locationIndex_, oldNumber, newNumber);
}

void TvxFulltextIndexDescriptor::CheckValid() {
  TvxBaseFulltextDictionaryItem::CheckValid();
  CheckName(*this, name_);
  (void)GetLocationIndexDescriptor();
  extractors_->CheckValid();
  filters_->CheckValid();
  tokenIndices_->CheckValid();
}

bool TvxFulltextIndexDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseFulltextDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFulltextIndexDescriptor&>(other);
  return locationIndex_ == o.locationIndex_ && extractors_->IsEqual(*o.extractors_) &&
         filters_->IsEqual(*o.filters_) && tokenIndices_->IsEqual(*o.tokenIndices_);
}

void TvxFulltextIndexDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseFulltextDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
  extractors_->Write(writer, engineVersion);
  filters_->Write(writer, engineVersion);
  tokenIndices_->Write(writer, engineVersion);
}

void TvxFulltextIndexDescriptor::Read(TvxReader& reader) {
  TvxBaseFulltextDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  extractors_->Read(reader);
  filters_->Read(reader);
  tokenIndices_->Read(reader);
}

// =============================================================================
// The full-text descriptor.
// =============================================================================
TvxFulltextDescriptor::~TvxFulltextDescriptor() {
  destroying_ = true;
  fdFreeAll();
}

void TvxFulltextDescriptor::fdFreeAll() {
  // F2: the full-text indices first, while the indices descriptor lives.
  const bool was = destroying_;
  destroying_ = true;
  while (!indices_.empty()) indices_.pop_back();
  blob_.reset();
  storage_.reset();
  destroying_ = was;
}

TvxFulltextIndexDescriptor* TvxFulltextDescriptor::FindFulltextIndex(std::string_view name) const {
  for (const auto& i : indices_)
    if (vxsd::SameText(i->GetName(), name)) return i.get();
  return nullptr;
}

TvxFulltextIndexDescriptor* TvxFulltextDescriptor::AddFulltextIndex(std::string_view name,
                                                                    const TvxFulltextIndexDescriptor::TClass* cls,
                                                                    int32_t locationIndex) {
  Changed();
  const std::string n = name.empty() ? std::string("Default") : std::string(name);
  if (FindFulltextIndex(n)) diError(kNameNotUnique);
  if (!cls) cls = TvxFulltextIndexDescriptor::TClass::Of<TvxFulltextIndexDescriptor>();
  indices_.emplace_back(cls->Create(this, locationIndex, n));
  return indices_.back().get();
}

TvxBaseBlobDescriptor* TvxFulltextDescriptor::SetBlobDescriptor(const TvxBaseBlobDescriptor::TClass* cls) {
  Changed();
  blob_.reset();
  if (!cls) cls = TvxBaseBlobDescriptor::TClass::Of<TvxHeapBlobDescriptor>();
  blob_.reset(cls->Create(this, vxFulltextBlobName));
  return blob_.get();
}

TvxTokenIndicesDescriptor* TvxFulltextDescriptor::SetIndicesDescriptor(const TvxBaseIndicesDescriptor::TClass* cls) {
  Changed();
  if (!cls) cls = TvxBaseIndicesDescriptor::TClass::Of<TvxTokenIndicesDescriptor>();
  if (!cls->InheritsFrom(TvxTokenIndicesDescriptor::ClassInfo()))
    diErrorFmt(kInvalidParameter, "Invalid indices descriptor class: %s", cls->Name());
  storage_.reset();
  storage_.reset(static_cast<TvxTokenIndicesDescriptor*>(cls->Create(this, vxFulltextIndicesName)));
  return storage_.get();
}

bool TvxFulltextDescriptor::FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) {
  if (cls.InheritsFrom(TvxTokenIndicesDescriptor::ClassInfo())) {
    item = storage_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxBaseBlobDescriptor::ClassInfo())) {
    item = blob_.get();
    return true;
  }
  return TvxBaseCustomDescriptor::FindRelated(cls, item, asker);
}

void TvxFulltextDescriptor::CheckValid() {
  TvxBaseCustomDescriptor::CheckValid();
  for (auto& i : indices_) i->CheckValid();
  if (blob_) blob_->CheckValid();
  if (storage_) storage_->CheckValid();
}

bool TvxFulltextDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseCustomDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxFulltextDescriptor&>(other);
  return vxsd::ItemsEqual(indices_, o.indices_) && diSame(blob_.get(), o.blob_.get()) &&
         diSame(storage_.get(), o.storage_.get());
}

void TvxFulltextDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseCustomDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& i : indices_) {
    writer.WriteString(i->ClassName());
    writer.WriteString(i->GetName());
    writer.WriteInteger(i->GetLocationIndexNumber());
    i->Write(writer, engineVersion);
  }
  writer.WriteListEnd();
  writer.WriteBoolean(blob_ != nullptr);
  if (blob_) {
    writer.WriteString(blob_->ClassName());
    blob_->Write(writer, engineVersion);
  }
  writer.WriteBoolean(storage_ != nullptr);
  if (storage_) {
    writer.WriteString(storage_->ClassName());
    storage_->Write(writer, engineVersion);
  }
}

void TvxFulltextDescriptor::Read(TvxReader& reader) {
  TvxBaseCustomDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  Changed();
  fdFreeAll();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const std::string className = reader.ReadString();
    const auto* cls = FindClass<TvxFulltextIndexDescriptor>(*this, className, "FulltextIndexDescriptor", className);
    const std::string name = reader.ReadString();
    const int32_t location = reader.ReadInteger();
    AddFulltextIndex(name, cls, location)->Read(reader);
  }
  reader.ReadListEnd();
  if (reader.ReadBoolean()) {
    const std::string className = reader.ReadString();
    const auto* cls = FindClass<TvxBaseBlobDescriptor>(*this, className, "BlobDescriptor", className);
    SetBlobDescriptor(cls)->Read(reader);
  }
  if (reader.ReadBoolean()) {
    const std::string className = reader.ReadString();
    const auto* cls = FindClass<TvxBaseIndicesDescriptor>(*this, className, "IndicesDescriptor", className);
    if (!cls->InheritsFrom(TvxTokenIndicesDescriptor::ClassInfo()))
      diErrorFmt(kUnsupportedDescriptor, "%s class is not supported: %s", "IndicesDescriptor", className.c_str());
    SetIndicesDescriptor(cls)->Read(reader);
  }
}

// =============================================================================
// Access and start-up.
// =============================================================================
TvxFulltextDescriptor* vxFindFulltextDescriptor(TvxBaseTableDescriptor* table, const TvxClassInfo* cls) {
  if (!table) return nullptr;
  if (!cls) cls = &TvxFulltextDescriptor::ClassInfo();
  TvxCustomDescsDescriptor* customs = table->GetCustomDescsDescriptor();
  const int i = customs ? customs->IndexOfCustom(vxFulltextName) : -1;
  if (i < 0) return nullptr;
  TvxBaseCustomDescriptor* custom = customs->GetCustom(i);
  return custom->InheritsFrom(*cls) ? static_cast<TvxFulltextDescriptor*>(custom) : nullptr;
}

namespace {
template <class TFamily, class D>
void Register() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<D>(D::ClassInfo().Name, TFamily::TClass::template Of<D>());
}
}  // namespace

void vxsdDataDictionaryFulltextStartup() {
  Register<TvxBaseCustomDescriptor, TvxFulltextDescriptor>();
  Register<TvxBaseIndicesDescriptor, TvxTokenIndicesDescriptor>();
  Register<TvxFulltextIndexDescriptor, TvxFulltextIndexDescriptor>();
  Register<TvxBaseTokenExtractorDescriptor, TvxTokenExtractorHubDescriptor>();
  Register<TvxBaseTokenExtractorDescriptor, TvxFieldTokenExtractorDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxTokenFilterHubDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxWideCharSeparatorTokenFilterDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxCategorySeparatorTokenFilterDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxLowercaseLocaleMappingTokenFilterDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxUppercaseLocaleMappingTokenFilterDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxCustomLocaleMappingTokenFilterDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxPreComposeFoldStringTokenFilterDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxDecomposeFoldStringTokenFilterDescriptor>();
  Register<TvxBaseTokenFilterDescriptor, TvxCustomFoldStringTokenFilterDescriptor>();
  Register<TvxBaseTokenIndexDescriptor, TvxTokenIndexHubDescriptor>();
  Register<TvxBaseKeyDescriptor, TvxBitArrayTokenKeyDescriptor>();
  Register<TvxBaseKeyDescriptor, TvxMainIndexTokenKeyDescriptor>();
  Register<TvxBaseBitArrayStorageHandlerDescriptor, TvxSimpleBitArrayStorageHandlerDescriptor>();
  Register<TvxBaseTokenIndexDescriptor, TvxBitArrayTokenIndexDescriptor>();
  Register<TvxBaseTokenIndexDescriptor, TvxMainIndexTokenIndexDescriptor>();
}

void vxsdDataDictionaryFulltextShutdown() {
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxFulltextDescriptor>();
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxBitArrayTokenKeyDescriptor>();
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxMainIndexTokenKeyDescriptor>();
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxTokenIndicesDescriptor>();
  TvxFulltextIndexDescriptor::Registry().reset();
  TvxBaseTokenExtractorDescriptor::Registry().reset();
  TvxBaseTokenFilterDescriptor::Registry().reset();
  TvxBaseTokenIndexDescriptor::Registry().reset();
  TvxBaseBitArrayStorageHandlerDescriptor::Registry().reset();
}
