// Dictionary items, the table level (table descriptors, nested tables,
// custom descriptors) and the dictionary root; the family registries and
// the unit's start-up registration.
#include "vxsdDataDictionary.h"

#include <algorithm>
#include <cstdarg>

#include "vxllStartup.h"
#include "vxsdDictionaryImpl.h"
#include "vxsdInternal.h"

using vxsd::SameText;

// ---- TvxDictionaryItem ---------------------------------------------------------------
namespace {
thread_local int tCopiesInProgress = 0;
}

TvxDictionaryItem::TvxDictionaryItem(TvxDictionaryItem* owner) : owner_(owner) {
  if (owner_) {
    if (TvxDataDictionary* dictionary = owner_->FindDictionary()) identifier_ = dictionary->NextIdentifier();
    owner_->AddChild(this);
  }
}

TvxDictionaryItem::~TvxDictionaryItem() {
  // Children are freed by the members and lists that hold them; any left
  // behind lose their owner instead of keeping a dangling one.
  for (TvxDictionaryItem* child : children_) child->owner_ = nullptr;
  children_.clear();
  if (owner_) {
    owner_->RemoveChild(this);
    if (!constraintName_.empty()) {
      try {
        owner_->UnregisterConstraintName(this, constraintName_);
      } catch (...) {
      }
    }
  }
}

TvxDataDictionary* TvxDictionaryItem::FindDictionary() const {
  for (const TvxDictionaryItem* p = this; p; p = p->owner_)
    if (p->InheritsFrom(TvxDataDictionary::ClassInfo()))
      return const_cast<TvxDataDictionary*>(static_cast<const TvxDataDictionary*>(p));
  return nullptr;
}

void TvxDictionaryItem::SetConstraintName(std::string_view name) {
  if (!name.empty() && vxsd::ValidateIdentifier(name, vxec::InvalidName, false, true) != 0) diError(vxec::InvalidName);
  if (name == constraintName_) return;
  Changed();
  std::string old = constraintName_;
  if (owner_ && !name.empty()) owner_->RegisterConstraintName(this, name);
  if (owner_ && !old.empty()) {
    try {
      owner_->UnregisterConstraintName(this, old);
    } catch (...) {
      if (!name.empty()) owner_->UnregisterConstraintName(this, name);
      throw;
    }
  }
  constraintName_ = name;
}

// The source is written to a memory stream for the engine's own version and
// read back with the copy counter raised, so that this item and the items
// the reading creates keep identifiers of their own.
void TvxDictionaryItem::Assign(const TvxDictionaryItem& source) {
  if (&source == this) return;
  if (&source.GetClassInfo() != &GetClassInfo())
    diErrorMsg(0, vxFormat("Cannot assign a %s to a %s", source.ClassName(), ClassName()));
  Changed();
  TvxMemoryStream stream;
  {
    TvxWriter writer(&stream);
    source.Write(writer, vxEngineVersion);
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  TvxCopyScope scope;
  TvxReader reader(&stream);
  Read(reader);
}

void TvxDictionaryItem::Changed() {
  TvxDataDictionary* dictionary = FindDictionary();
  if (dictionary && dictionary != this) dictionary->Changed();
}

void TvxDictionaryItem::ActivateCache() {
  if (cacheActive_) return;
  cacheActive_ = true;
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->ActivateCache();
}

void TvxDictionaryItem::DeactivateCache() {
  if (!cacheActive_) return;
  cacheActive_ = false;
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->DeactivateCache();
}

void TvxDictionaryItem::AddChild(TvxDictionaryItem* item) { children_.push_back(item); }

void TvxDictionaryItem::RemoveChild(TvxDictionaryItem* item) {
  auto it = std::find(children_.begin(), children_.end(), item);
  if (it != children_.end()) children_.erase(it);
}

void TvxDictionaryItem::RegisterConstraintName(TvxDictionaryItem* item, std::string_view name) {
  if (owner_) owner_->RegisterConstraintName(item, name);
}

void TvxDictionaryItem::UnregisterConstraintName(TvxDictionaryItem* item, std::string_view name) {
  if (owner_) owner_->UnregisterConstraintName(item, name);
}

bool TvxDictionaryItem::FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) {
  if (InheritsFrom(cls)) {
    item = this;
    return true;
  }
  if (owner_) return owner_->FindRelated(cls, item, asker);
  item = nullptr;
  return false;
}

bool TvxDictionaryItem::IsEqual(const TvxDictionaryItem& other) const { return &GetClassInfo() == &other.GetClassInfo(); }

bool TvxDictionaryItem::FindAncestor(const TvxClassInfo& cls, TvxDictionaryItem*& item) const {
  for (TvxDictionaryItem* p = owner_; p; p = p->owner_)
    if (p->InheritsFrom(cls)) {
      item = p;
      return true;
    }
  item = nullptr;
  return false;
}

TvxDictionaryItem* TvxDictionaryItem::GetAncestor(const TvxClassInfo& cls) const {
  TvxDictionaryItem* item;
  if (!FindAncestor(cls, item)) diErrorFmt(8712, "No Parent of type %s could be found", cls.Name);
  return item;
}

TvxDictionaryItem* TvxDictionaryItem::GetRelated(const TvxClassInfo& cls) {
  TvxDictionaryItem* item = nullptr;
  if (!FindRelated(cls, item, this)) diErrorFmt(8712, "No related Descriptor of type %s could be found", cls.Name);
  return item;
}

int TvxDictionaryItem::ForEachDependent(const TvxDictionaryItem& target, TvxDependentProc proc, void* context,
                                        void* data, bool recursive) {
  std::vector<TvxDictionaryItem*> children = children_;
  for (TvxDictionaryItem* child : children) {
    if (child->IsDependentOn(target) && proc(context, child, data) == 1) return 1;
    if (recursive && child->ForEachDependent(target, proc, context, data, true) == 1) return 1;
  }
  return 0;
}

void TvxDictionaryItem::diErrorFmt(int32_t code, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  std::string text = vxFormatV(fmt, args);
  va_end(args);
  diRaise(code, &text);
  __builtin_unreachable();
}

void TvxDictionaryItem::diRaise(int32_t code, const std::string* text) const {
  if (text && code == 0) throw EvxDictionaryItemException::CreateMsg(*text);
  if (text) throw EvxDictionaryItemException::CreateCodeMsg(code, *text);
  throw EvxDictionaryItemException::CreateCode(code);
}

bool TvxDictionaryItem::diSame(const TvxDictionaryItem* a, const TvxDictionaryItem* b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}

int TvxDictionaryItem::CopyInProgress() { return tCopiesInProgress; }
TvxDictionaryItem::TvxCopyScope::TvxCopyScope() { ++tCopiesInProgress; }
TvxDictionaryItem::TvxCopyScope::~TvxCopyScope() { --tCopiesInProgress; }

// ---- TvxLocalizedDictionaryItem ----------------------------------------------------------
TvxLocalizedDictionaryItem::TvxLocalizedDictionaryItem(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}

TvxLocalizedDictionaryItem::~TvxLocalizedDictionaryItem() = default;

TvxLocaleDescriptor* TvxLocalizedDictionaryItem::AddLocaleDescriptor(
    const TvxItemClass<TvxLocaleDescriptor, TvxDictionaryItem*>* cls) {
  Changed();
  locale_.reset();
  if (!cls) cls = TvxLocaleDescriptor::TClass::Of<TvxLocaleDescriptor>();
  locale_.reset(cls->Create(this));
  return locale_.get();
}

void TvxLocalizedDictionaryItem::RemoveLocaleDescriptor() {
  Changed();
  locale_.reset();
}

TvxLocaleDescriptor* TvxLocalizedDictionaryItem::GetLocaleDescriptor() {
  if (GetCacheActive()) return cachedLocale_;
  if (locale_) return locale_.get();
  return GetInheritedLocaleDescriptor();
}

TvxLocaleDescriptor* TvxLocalizedDictionaryItem::GetInheritedLocaleDescriptor() {
  TvxDictionaryItem* item = nullptr;
  if (GetOwner() && GetOwner()->FindRelated(TvxLocaleDescriptor::ClassInfo(), item, this) && item &&
      item->InheritsFrom(TvxLocaleDescriptor::ClassInfo()))
    return static_cast<TvxLocaleDescriptor*>(item);
  return nullptr;
}

uint16_t TvxLocalizedDictionaryItem::GetStorageCodePage() {
  if (GetCacheActive()) return cachedCodePage_;
  TvxLocaleDescriptor* locale = GetLocaleDescriptor();
  return locale ? locale->GetStorageCodePage() : 0;
}

void TvxLocalizedDictionaryItem::ActivateCache() {
  if (GetCacheActive()) return;
  cachedLocale_ = GetLocaleDescriptor();
  cachedCodePage_ = cachedLocale_ ? cachedLocale_->GetStorageCodePage() : 0;
  TvxDictionaryItem::ActivateCache();
}

bool TvxLocalizedDictionaryItem::FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item,
                                             TvxDictionaryItem* asker) {
  if (cls.InheritsFrom(TvxLocaleDescriptor::ClassInfo())) {
    item = GetLocaleDescriptor();
    return true;
  }
  return TvxDictionaryItem::FindRelated(cls, item, asker);
}

void TvxLocalizedDictionaryItem::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (locale_) locale_->CheckValid();
}

bool TvxLocalizedDictionaryItem::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  return diSame(locale_.get(), static_cast<const TvxLocalizedDictionaryItem&>(other).locale_.get());
}

void TvxLocalizedDictionaryItem::ldiCopyLocale(const TvxLocalizedDictionaryItem& source) {
  locale_.reset();
  if (!source.locale_) return;
  locale_.reset(vxsd::NewLike<TvxLocaleDescriptor>(*source.locale_, this));
  locale_->Assign(*source.locale_);
}

// ---- TvxBaseCustomDescriptor / TvxCustomDescsDescriptor --------------------------------------
namespace {
TvxDictionaryItem* CheckedCustomName(TvxDictionaryItem* owner, std::string_view name) {
  if (vxsd::ValidateIdentifier(name, vxec::InvalidName, false, true) != 0)
    throw EvxBaseCustomDescriptorException::CreateCode(vxec::InvalidName);
  return owner;
}
}  // namespace

TvxBaseCustomDescriptor::TvxBaseCustomDescriptor(TvxDictionaryItem* owner, std::string_view name)
    : TvxDictionaryItem(CheckedCustomName(owner, name)), name_(name) {}

void TvxBaseCustomDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  if (vxsd::ValidateIdentifier(name_, vxec::InvalidName, false, true) != 0) diError(vxec::InvalidName);
}

bool TvxBaseCustomDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) && name_ == static_cast<const TvxBaseCustomDescriptor&>(other).name_;
}

TvxCustomDescsDescriptor::TvxCustomDescsDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}

TvxCustomDescsDescriptor::~TvxCustomDescsDescriptor() { cddFreeAll(); }

TvxBaseCustomDescriptor* TvxCustomDescsDescriptor::AddCustom(std::string_view name,
                                                             const TvxBaseCustomDescriptor::TClass* cls) {
  Changed();
  if (vxsd::ValidateIdentifier(name, vxec::InvalidName, false, true) != 0) diError(vxec::InvalidName);
  if (IndexOfCustom(name) >= 0)
    diErrorFmt(vxec::NameNotUnique, "Duplicated custom descriptor name: %s", std::string(name).c_str());
  if (!cls) cls = TvxBaseCustomDescriptor::TClass::Of<TvxBaseCustomDescriptor>();
  items_.emplace_back(cls->Create(this, name));
  return items_.back().get();
}

int TvxCustomDescsDescriptor::IndexOfCustom(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i]->GetName(), name)) return static_cast<int>(i);
  return -1;
}

void TvxCustomDescsDescriptor::RemoveCustom(int position) {
  Changed();
  if (position < 0 || position >= Count()) return;
  items_.erase(items_.begin() + position);
}

void TvxCustomDescsDescriptor::Clear() {
  Changed();
  cddFreeAll();
}

void TvxCustomDescsDescriptor::cddFreeAll() {
  while (!items_.empty()) items_.pop_back();
}

void TvxCustomDescsDescriptor::cddAppend(std::unique_ptr<TvxBaseCustomDescriptor> item) {
  items_.push_back(std::move(item));
}

void TvxCustomDescsDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  for (size_t i = 0; i < items_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameText(items_[i]->GetName(), items_[j]->GetName()))
        diErrorFmt(vxec::NameNotUnique, "Duplicated custom descriptor name: %s", items_[i]->GetName().c_str());
  for (auto& item : items_) item->CheckValid();
}

bool TvxCustomDescsDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxCustomDescsDescriptor&>(other);
  return vxsd::ItemsEqual(items_, o.items_);
}

// ---- TvxTablesDescriptor ------------------------------------------------------------------
TvxTablesDescriptor::TvxTablesDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}

TvxTablesDescriptor::~TvxTablesDescriptor() { tdFreeAll(); }

TvxNestedTableDescriptor* TvxTablesDescriptor::AddTable(std::string_view name,
                                                        const TvxNestedTableDescriptor::TClass* cls) {
  Changed();
  if (vxsd::ValidateIdentifier(name, 10039, false, true) != 0) diError(10039);
  if (IndexOfTable(name) >= 0) diErrorFmt(vxec::NameNotUnique, "Duplicated table name: %s", std::string(name).c_str());
  if (!cls) cls = TvxNestedTableDescriptor::TClass::Of<TvxNestedTableDescriptor>();
  tables_.emplace_back(cls->Create(this, name));
  return tables_.back().get();
}

TvxNestedTableDescriptor* TvxTablesDescriptor::GetTableByName(std::string_view name) const {
  int i = IndexOfTable(name);
  if (i < 0) diError(10024);
  return tables_[static_cast<size_t>(i)].get();
}

int TvxTablesDescriptor::IndexOfTable(std::string_view name) const {
  for (size_t i = 0; i < tables_.size(); ++i)
    if (SameText(tables_[i]->GetName(), name)) return static_cast<int>(i);
  return -1;
}

std::vector<std::pair<std::string, TvxNestedTableDescriptor*>> TvxTablesDescriptor::GetTableNames() const {
  std::vector<std::pair<std::string, TvxNestedTableDescriptor*>> names;
  for (const auto& t : tables_) names.emplace_back(t->GetName(), t.get());
  return names;
}

void TvxTablesDescriptor::Clear() {
  Changed();
  tdFreeAll();
}

void TvxTablesDescriptor::tdFreeAll() {
  while (!tables_.empty()) tables_.pop_back();
}

void TvxTablesDescriptor::tdAppend(std::unique_ptr<TvxNestedTableDescriptor> table) { tables_.push_back(std::move(table)); }

void TvxTablesDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  for (size_t i = 0; i < tables_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameText(tables_[i]->GetName(), tables_[j]->GetName()))
        diErrorFmt(vxec::NameNotUnique, "Duplicated table descriptor name: %s", tables_[i]->GetName().c_str());
  for (auto& t : tables_) t->CheckValid();
}

bool TvxTablesDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxTablesDescriptor&>(other);
  return vxsd::ItemsEqual(tables_, o.tables_);
}

// ---- TvxBaseTableDescriptor ---------------------------------------------------------------
TvxBaseTableDescriptor::TvxBaseTableDescriptor(TvxDictionaryItem* owner) : TvxLocalizedDictionaryItem(owner) {
  btdCreateMembers();
}

TvxBaseTableDescriptor::TvxBaseTableDescriptor(TvxDictionaryItem* owner, bool createMembers)
    : TvxLocalizedDictionaryItem(owner) {
  if (createMembers) btdCreateMembers();
}

TvxBaseTableDescriptor::~TvxBaseTableDescriptor() { btdFreeMembers(); }

void TvxBaseTableDescriptor::btdCreateMembers() {
  fields_.reset(TvxFieldsDescriptor::TClass::Of<TvxFieldsDescriptor>()->Create(this));
  customs_.reset(TvxCustomDescsDescriptor::TClass::Of<TvxCustomDescsDescriptor>()->Create(this));
  tables_.reset(TvxTablesDescriptor::TClass::Of<TvxTablesDescriptor>()->Create(this));
}

void TvxBaseTableDescriptor::btdFreeMembers() {
  customs_.reset();
  tables_.reset();
  indices_.reset();
  autoInc_.reset();
  blob_.reset();
  record_.reset();
  fields_.reset();
  ldiFreeLocale();
}

TvxBaseRecordDescriptor* TvxBaseTableDescriptor::AddRecordDescriptor(const TvxBaseRecordDescriptor::TClass* cls) {
  Changed();
  record_.reset();
  if (!cls) cls = TvxBaseRecordDescriptor::TClass::Of<TvxBaseRecordDescriptor>();
  record_.reset(cls->Create(this, "Record"));
  return record_.get();
}

TvxBaseBlobDescriptor* TvxBaseTableDescriptor::AddBlobDescriptor(const TvxBaseBlobDescriptor::TClass* cls) {
  Changed();
  blob_.reset();
  if (!cls) cls = TvxBaseBlobDescriptor::TClass::Of<TvxHeapBlobDescriptor>();
  blob_.reset(cls->Create(this, "Blob"));
  return blob_.get();
}

TvxBaseAutoIncDescriptor* TvxBaseTableDescriptor::AddAutoIncDescriptor(const TvxBaseAutoIncDescriptor::TClass* cls) {
  Changed();
  autoInc_.reset();
  if (!cls) cls = TvxBaseAutoIncDescriptor::TClass::Of<TvxBaseAutoIncDescriptor>();
  autoInc_.reset(cls->Create(this, "AutoInc"));
  return autoInc_.get();
}

TvxMainIndicesDescriptor* TvxBaseTableDescriptor::AddIndicesDescriptor(const TvxBaseIndicesDescriptor::TClass* cls) {
  Changed();
  RemoveIndicesDescriptor();
  if (!cls) cls = TvxBaseIndicesDescriptor::TClass::Of<TvxMainIndicesDescriptor>();
  if (!cls->InheritsFrom(TvxMainIndicesDescriptor::ClassInfo()))
    diErrorFmt(vxec::InvalidParameter, "%s.AddIndicesDescriptor: aClass must be of type %s but is of type %s",
               ClassName(), TvxMainIndicesDescriptor::ClassInfo().Name, cls->Name());
  indices_.reset(static_cast<TvxMainIndicesDescriptor*>(cls->Create(this, "Indices")));
  return indices_.get();
}

TvxMainIndicesDescriptor* TvxBaseTableDescriptor::EnsureIndicesDescriptor() {
  if (!indices_) AddIndicesDescriptor(nullptr);
  return indices_.get();
}

void TvxBaseTableDescriptor::RemoveRecordDescriptor() {
  Changed();
  record_.reset();
}

void TvxBaseTableDescriptor::RemoveBlobDescriptor() {
  Changed();
  blob_.reset();
}

void TvxBaseTableDescriptor::RemoveAutoIncDescriptor() {
  Changed();
  autoInc_.reset();
}

void TvxBaseTableDescriptor::RemoveIndicesDescriptor() {
  Changed();
  if (!indices_) return;
  indices_->Clear(true);
  indices_.reset();
}

void TvxBaseTableDescriptor::Reset(bool bare) {
  customs_->Clear();
  RemoveIndicesDescriptor();
  fields_->Clear(false);
  RemoveRecordDescriptor();
  RemoveBlobDescriptor();
  RemoveLocaleDescriptor();
  RemoveAutoIncDescriptor();
  tables_->Clear();
}

void TvxBaseTableDescriptor::ResetChecked() {
  Changed();
  Reset(false);
}

void TvxBaseTableDescriptor::CopyStructure(const TvxBaseTableDescriptor& source) {
  Changed();
  Reset(false);
  TvxCopyScope scope;  // copies keep identifiers of their own
  ldiCopyLocale(source);
  const TvxFieldsDescriptor& srcFields = *source.fields_;
  for (int i = 0; i < srcFields.Count(); ++i) {
    const TvxFieldDescriptor& f = *srcFields.GetField(i);
    TvxFieldDescriptor* copy =
        fields_->AddField(f.GetName(), f.GetDescription(), f.GetFieldType(), f.GetUnits(), f.GetDecimals(), false,
                          vxsd::ClassOf<TvxFieldDescriptor>(f));
    copy->ldiCopyLocale(f);
  }
  const TvxTablesDescriptor& srcTables = *source.tables_;
  for (int i = 0; i < srcTables.Count(); ++i) {
    const TvxNestedTableDescriptor& t = *srcTables.GetTable(i);
    tables_->AddTable(t.GetName(), vxsd::ClassOf<TvxNestedTableDescriptor>(t))->CopyStructure(t);
  }
  auto* record = static_cast<TvxHeapRecordDescriptor*>(
      AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
  record->SetRecordEngine("Variable");
  record->AddRecordCompressionDescriptor()->SetCompressionEngine("Smart");
}

bool TvxBaseTableDescriptor::AcceptsIndex(TvxIndexDescriptor& index) {
  if (!index.GetConstraintName().empty() && GetConstraintItem(index.GetConstraintName())) return false;
  return index.FitsTable(*this);
}

int TvxBaseTableDescriptor::GetFieldFromName(std::string_view name) const {
  return fields_ ? fields_->GetFieldFromName(name) : -1;
}

int TvxBaseTableDescriptor::GetIndexFromName(std::string_view name) const {
  return indices_ ? indices_->GetIndexFromName(name) : -1;
}

int32_t TvxBaseTableDescriptor::GetKeyLength(int index) {
  if (!indices_ || index < 0 || index >= indices_->Count()) diErrorFmt(9999, "Index out of bounds: %d", index);
  return indices_->GetIndex(index)->GetKeyDescriptor()->KeyLength();
}

int32_t TvxBaseTableDescriptor::GetBookmarkSize(int index) {
  if (!indices_) return 24;
  if (index < 0 || index >= indices_->Count()) diErrorFmt(9999, "Index out of bounds: %d", index);
  return 24 + indices_->GetIndex(index)->GetKeyDescriptor()->KeyLength();
}

TvxDictionaryItem* TvxBaseTableDescriptor::GetConstraintItem(std::string_view name) const {
  auto it = std::lower_bound(constraints_.begin(), constraints_.end(), name,
                             [](const auto& e, std::string_view n) { return vxsd::CompareText(e.first, n) < 0; });
  return it != constraints_.end() && SameText(it->first, name) ? it->second : nullptr;
}

void TvxBaseTableDescriptor::RegisterConstraintName(TvxDictionaryItem* item, std::string_view name) {
  auto it = std::lower_bound(constraints_.begin(), constraints_.end(), name,
                             [](const auto& e, std::string_view n) { return vxsd::CompareText(e.first, n) < 0; });
  if (it != constraints_.end() && SameText(it->first, name))
    diErrorFmt(vxec::NameNotUnique, "Constraint name already in use: \"%s\"", std::string(name).c_str());
  constraints_.insert(it, {std::string(name), item});
}

void TvxBaseTableDescriptor::UnregisterConstraintName(TvxDictionaryItem* item, std::string_view name) {
  auto it = std::lower_bound(constraints_.begin(), constraints_.end(), name,
                             [](const auto& e, std::string_view n) { return vxsd::CompareText(e.first, n) < 0; });
  if (it != constraints_.end() && SameText(it->first, name)) constraints_.erase(it);
  if (constraints_.empty()) constraints_.shrink_to_fit();
}

TvxBaseTableDescriptor* TvxBaseTableDescriptor::GetTableDescriptorByPath(std::string_view path) {
  if (path.empty()) return this;
  size_t colon = path.find(':');
  std::string_view head = path.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  TvxBaseTableDescriptor* next;
  if (head == ".") {
    next = this;
  } else if (head == "..") {
    next = Ancestor<TvxBaseTableDescriptor>();
    if (!next) diError(10024);
  } else {
    next = tables_->GetTableByName(head);
  }
  return rest.empty() ? next : next->GetTableDescriptorByPath(rest);
}

bool TvxBaseTableDescriptor::FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) {
  if (cls.InheritsFrom(TvxTablesDescriptor::ClassInfo())) {
    item = tables_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxCustomDescsDescriptor::ClassInfo())) {
    item = customs_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxFieldsDescriptor::ClassInfo())) {
    item = fields_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxMainIndicesDescriptor::ClassInfo())) {
    item = indices_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxBaseBlobDescriptor::ClassInfo())) {
    item = blob_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxBaseRecordDescriptor::ClassInfo())) {
    item = record_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxBaseAutoIncDescriptor::ClassInfo())) {
    item = autoInc_.get();
    return true;
  }
  return TvxLocalizedDictionaryItem::FindRelated(cls, item, asker);
}

void TvxBaseTableDescriptor::CheckValid() {
  TvxLocalizedDictionaryItem::CheckValid();
  if (!record_) diErrorMsg(10004, "A record descriptor is required");
  fields_->CheckValid();
  record_->CheckValid();
  if (blob_) blob_->CheckValid();
  if (indices_) indices_->CheckValid();
  if (autoInc_) autoInc_->CheckValid();
  customs_->CheckValid();
  tables_->CheckValid();
}

bool TvxBaseTableDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxBaseTableDescriptor&>(other);
  return diSame(fields_.get(), o.fields_.get()) && diSame(record_.get(), o.record_.get()) &&
         diSame(blob_.get(), o.blob_.get()) && diSame(autoInc_.get(), o.autoInc_.get()) &&
         diSame(indices_.get(), o.indices_.get()) && diSame(customs_.get(), o.customs_.get()) &&
         diSame(tables_.get(), o.tables_.get());
}

// ---- TvxNestedTableDescriptor -----------------------------------------------------------------
namespace {
TvxDictionaryItem* CheckedTableName(TvxDictionaryItem* owner, std::string_view name) {
  if (vxsd::ValidateIdentifier(name, 10039, false, true) != 0) throw EvxNestedTableDescriptorException::CreateCode(10039);
  return owner;
}
}  // namespace

TvxNestedTableDescriptor::TvxNestedTableDescriptor(TvxDictionaryItem* owner, std::string_view name)
    : TvxBaseTableDescriptor(CheckedTableName(owner, name)), name_(name) {}

std::string TvxNestedTableDescriptor::GetTableName() const {
  if (auto* parent = Ancestor<TvxBaseTableDescriptor>()) return parent->GetTableName() + ":" + name_;
  return name_;
}

bool TvxNestedTableDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseTableDescriptor::IsEqual(other) && SameText(name_, static_cast<const TvxNestedTableDescriptor&>(other).name_);
}

// ---- TvxDataDictionary ----------------------------------------------------------------------
TvxDataDictionary::TvxDataDictionary() : TvxBaseTableDescriptor(nullptr, false) {
  btdCreateMembers();
  files_.reset(TvxFilesDescriptor::TClass::Of<TvxFilesDescriptor>()->Create(this));
  ResetChecked();
}

TvxDataDictionary::~TvxDataDictionary() {
  btdFreeMembers();
  stream_.reset();
  files_.reset();
}

void TvxDataDictionary::SetReadOnly() {
  ++changeMark_;  // 7
  readOnly_ = true;
  ActivateCache();
}

bool TvxDataDictionary::ddWriteKeptForm(TvxStream* stream, int32_t engineVersion) const {
  if (!readOnly_) return false;
  const uint64_t mark = changeMark_;
  {
    TvxPadlockGuard g(formLock_);
    if (keptFormMark_ == mark && keptFormVersion_ == engineVersion) {  // 7
      stream->WriteBuffer(keptForm_.data(), static_cast<int32_t>(keptForm_.size()));
      return true;
    }
  }
  TvxMemoryStream written;
  {
    TvxWriter writer(&written);
    vxWriteDictionary(*this, writer, engineVersion);
    writer.FlushBuffer();
  }
  const uint8_t* bytes = written.GetMemory();
  const int32_t size = written.GetSize();
  {
    TvxPadlockGuard g(formLock_);
    keptForm_.assign(bytes, bytes + size);
    keptFormMark_ = mark;
    keptFormVersion_ = engineVersion;
  }
  stream->WriteBuffer(bytes, size);
  return true;
}

TvxBaseStreamDescriptor* TvxDataDictionary::AddStreamDescriptor(const TvxBaseStreamDescriptor::TClass* cls) {
  Changed();
  stream_.reset();
  if (!cls) cls = TvxBaseStreamDescriptor::TClass::Of<TvxBaseStreamDescriptor>();
  stream_.reset(cls->Create(this, "Stream"));
  return stream_.get();
}

void TvxDataDictionary::RemoveStreamDescriptor() {
  Changed();
  stream_.reset();
}

void TvxDataDictionary::SetHeaderSignature(std::string_view signature) {
  if (signature.size() != 4)
    diErrorFmt(vxec::InvalidParameter, "Invalid header signature: \"%s\"", std::string(signature).c_str());
  Changed();
  headerSignature_ = signature;
}

void TvxDataDictionary::SetEncryptionEngine(std::string_view name) {
  Changed();
  encryptionEngine_ = name;
}

void TvxDataDictionary::Upgrade(bool apply) {
  if (apply) {
    if (version_ == 1) {
      Changed();
      version_ = 2;
      TvxFieldsDescriptor* fields = GetFieldsDescriptor();
      fields->fdsSetStoredLayout(fields->GetLogicalLength(), vxsd::Align4(fields->GetLogicalLength()));
    }
    if (version_ == 2) {
      Changed();
      version_ = 3;
    }
    if (headerSignature_ == vxHeaderSignature1) {
      Changed();
      headerSignature_ = vxHeaderSignature2;
    }
  }
  if (!stream_) diErrorMsg(10004, "A stream descriptor is required");
  stream_->CheckValid();
  files_->CheckValid();
  CheckValid();
}

int32_t TvxDataDictionary::BlockSizeFromCode(uint8_t code) const {
  if (code > 4) diErrorFmt(10004, "Invalid block size code: %d", code);
  return 4096 << code;
}

void TvxDataDictionary::Reset(bool bare) {
  ++changeMark_;  // 7
  readOnly_ = false;
  baseName_.clear();
  TvxBaseTableDescriptor::Reset(bare);
  DeactivateCache();
  files_->Clear(false);
  version_ = vxCurrentLayoutVersion;
  RemoveStreamDescriptor();
  headerSignature_ = vxHeaderSignature2;
  encryptionEngine_.clear();
  if (bare) return;
  AddStreamDescriptor();
  AddRecordDescriptor();
  files_->AddFile("", 0, nullptr, "Data/DataDict File");
  EnsureIndicesDescriptor()->AddIndex("Sequential Access Index", 0, nullptr,
                                      TvxBaseKeyDescriptor::TClass::Of<TvxRefKeyDescriptor>(), "Sequential Access Index",
                                      vxDupNone);
}

void TvxDataDictionary::CopyStructure(const TvxBaseTableDescriptor& source) {
  TvxBaseTableDescriptor::CopyStructure(source);
  RemoveIndicesDescriptor();
}

void TvxDataDictionary::Assign(const TvxDictionaryItem& source) {
  if (!source.InheritsFrom(TvxDataDictionary::ClassInfo())) {
    TvxBaseTableDescriptor::Assign(source);
    return;
  }
  if (&source == this) return;
  Changed();
  const auto& src = static_cast<const TvxDataDictionary&>(source);
  TvxMemoryStream stream;
  vxWriteDictionaryToStream(src, &stream, vxEngineVersion);
  stream.SetPosition(0);
  ReadFromStream(&stream, src.baseName_);
}

void TvxDataDictionary::Changed() {
  if (readOnly_) diError(vxec::DictionaryReadOnly);
  ++changeMark_;  // 7
}

bool TvxDataDictionary::FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) {
  if (cls.InheritsFrom(TvxFilesDescriptor::ClassInfo())) {
    item = files_.get();
    return true;
  }
  if (cls.InheritsFrom(TvxBaseStreamDescriptor::ClassInfo())) {
    item = stream_.get();
    return true;
  }
  return TvxBaseTableDescriptor::FindRelated(cls, item, asker);
}

bool TvxDataDictionary::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxBaseTableDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxDataDictionary&>(other);
  return SameText(encryptionEngine_, o.encryptionEngine_) && diSame(stream_.get(), o.stream_.get()) &&
         diSame(files_.get(), o.files_.get());
}

// ---- Unit start-up -----------------------------------------------------------------------------
namespace {

template <class TFamily, class D>
TvxDescriptorRegistration Entry(const char* name = nullptr) {
  static_assert(std::is_same_v<decltype(&D::Registry), decltype(&TFamily::Registry)>);
  return TvxDescriptorRegistration{name ? name : D::ClassInfo().Name, &D::ClassInfo(), [](const char* n) {
                                     TvxBaseRegisterableDescriptor::RegisterDescriptor<D>(
                                         n, TFamily::TClass::template Of<D>());
                                   }};
}

const std::vector<TvxDescriptorRegistration>& Registrations() {
  static const std::vector<TvxDescriptorRegistration> list = {
      Entry<TvxFileDescriptor, TvxFileDescriptor>(),
      Entry<TvxFilesDescriptor, TvxFilesDescriptor>(),
      Entry<TvxLocaleDescriptor, TvxLocaleDescriptor>(),
      Entry<TvxBaseDefaultValueDescriptor, TvxConstDefaultValueDescriptor>(),
      Entry<TvxBaseDefaultValueDescriptor, TvxCurrentDateTimeDefaultValueDescriptor>(),
      Entry<TvxBaseDefaultValueDescriptor, TvxCurrentUserDefaultValueDescriptor>(),
      Entry<TvxBaseDefaultValueDescriptor, TvxAutoGuidDefaultValueDescriptor>(),
      Entry<TvxBaseDefaultValueDescriptor, TvxEmptyDefaultValueDescriptor>(),
      Entry<TvxFieldDescriptor, TvxFieldDescriptor>(),
      Entry<TvxBaseKeyDescriptor, TvxRefKeyDescriptor>(),
      Entry<TvxBaseKeyDescriptor, TvxCompKeyDescriptor>(),
      Entry<TvxBaseKeyDescriptor, TvxNoNullCompKeyDescriptor>(),
      Entry<TvxKeyFieldDescriptor, TvxKeyFieldDescriptor>(),
      Entry<TvxKeyFieldDescriptor, TvxTextKeyFieldDescriptor>(),
      Entry<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>(),
      Entry<TvxIndexDescriptor, TvxIndexDescriptor>(),
      Entry<TvxFieldsDescriptor, TvxFieldsDescriptor>(),
      Entry<TvxBaseIndicesDescriptor, TvxBaseIndicesDescriptor>(),
      Entry<TvxMainIndicesDescriptor, TvxMainIndicesDescriptor>(),
      Entry<TvxBaseBlockHeapDescriptor, TvxBaseBlockHeapDescriptor>(),
      Entry<TvxBaseHeapDescriptor, TvxBaseHeapDescriptor>(),
      Entry<TvxBaseRecordDescriptor, TvxBaseRecordDescriptor>(),
      Entry<TvxBaseRecordDescriptor, TvxHeapRecordDescriptor>(),
      Entry<TvxBaseBlobDescriptor, TvxBaseBlobDescriptor>(),
      Entry<TvxBaseBlobDescriptor, TvxHeapBlobDescriptor>(),
      Entry<TvxBaseCustomDescriptor, TvxBaseCustomDescriptor>(),
      Entry<TvxBaseAutoIncDescriptor, TvxBaseAutoIncDescriptor>(),
      Entry<TvxBaseAutoIncDescriptor, TvxAdvAutoIncDescriptor>(),
      Entry<TvxBaseStreamDescriptor, TvxBaseStreamDescriptor>(),
      Entry<TvxCustomDescsDescriptor, TvxCustomDescsDescriptor>(),
      Entry<TvxTablesDescriptor, TvxTablesDescriptor>(),
      Entry<TvxNestedTableDescriptor, TvxNestedTableDescriptor>(),
      Entry<TvxBaseFieldValidationDescriptor, TvxMinMaxValidationDescriptor>(),
      Entry<TvxBaseFieldValidationDescriptor, TvxNoChangeValidationDescriptor>(),
      Entry<TvxFieldValidationsDescriptor, TvxFieldValidationsDescriptor>(),
      Entry<TvxBaseRecordCompressionDescriptor, TvxBaseRecordCompressionDescriptor>(),
      Entry<TvxBaseFieldValidationDescriptor, TvxSqlCheckValidationDescriptor>(),
      Entry<TvxFieldValidationsDescriptor, TvxFieldsValidationsDescriptor>(),
      // Streams written under the older name of the validations list still read.
      Entry<TvxFieldValidationsDescriptor, TvxFieldValidationsDescriptor>("TvxValidationsDescriptor"),
  };
  return list;
}

}  // namespace

const std::vector<TvxDescriptorRegistration>& vxsdDescriptorRegistrations() { return Registrations(); }

void vxsdDataDictionaryStartup() {
  for (const auto& r : Registrations()) r.Register(r.Name);
}

void vxsdDataDictionaryShutdown() {
  TvxFileDescriptor::Registry().reset();
  TvxFilesDescriptor::Registry().reset();
  TvxLocaleDescriptor::Registry().reset();
  TvxBaseDefaultValueDescriptor::Registry().reset();
  TvxBaseFieldValidationDescriptor::Registry().reset();
  TvxFieldValidationsDescriptor::Registry().reset();
  TvxFieldDescriptor::Registry().reset();
  TvxBaseKeyDescriptor::Registry().reset();
  TvxKeyFieldDescriptor::Registry().reset();
  TvxIndexDescriptor::Registry().reset();
  TvxFieldsDescriptor::Registry().reset();
  TvxBaseIndicesDescriptor::Registry().reset();
  TvxMainIndicesDescriptor::Registry().reset();
  TvxBaseBlockHeapDescriptor::Registry().reset();
  TvxBaseHeapDescriptor::Registry().reset();
  TvxBaseRecordDescriptor::Registry().reset();
  TvxBaseRecordCompressionDescriptor::Registry().reset();
  TvxBaseBlobDescriptor::Registry().reset();
  TvxBaseAutoIncDescriptor::Registry().reset();
  TvxBaseStreamDescriptor::Registry().reset();
  TvxCustomDescsDescriptor::Registry().reset();
  TvxBaseCustomDescriptor::Registry().reset();
  TvxTablesDescriptor::Registry().reset();
  TvxNestedTableDescriptor::Registry().reset();
}
