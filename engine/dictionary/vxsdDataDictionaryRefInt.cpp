// Referential-integrity descriptors.
#include "vxsdDataDictionaryRefInt.h"

#include "vxsdInternal.h"
#include "vxsdServerEngine.h"

namespace {

constexpr int32_t kIncompatibleStream = vxec::IncompatibleStream;         // 15498
constexpr int32_t kUnsupportedDescriptor = vxec::UnsupportedDescriptor;  // 15499
constexpr int32_t kIncompatibleVersion = 12039;

bool OlderEngine(int32_t engineVersion) { return engineVersion < vxEngineVersionCurrentBodies; }

// R2: a layout version between lo and hi, else the item's 15498.
int32_t ReadVersion(TvxReader& reader, const TvxDictionaryItem& item, int32_t lo, int32_t hi) {
  const int32_t version = reader.ReadInteger();
  if (version < lo || version > hi) item.diError(kIncompatibleStream);
  return version;
}

// R2: a class name of family F; 15499 raised by `item` with the family word.
template <class F>
const typename F::TClass* ReadClass(TvxReader& reader, const TvxDictionaryItem& item, const char* familyWord) {
  const std::string name = reader.ReadString();
  const typename F::TClass* cls = F::FindClassByName(name);
  if (!cls) item.diErrorFmt(kUnsupportedDescriptor, "%s class is not supported: %s", familyWord, name.c_str());
  return cls;
}

template <class T>
void FreeLastFirst(std::vector<std::unique_ptr<T>>& items) {
  while (!items.empty()) items.pop_back();
}

}  // namespace

// =============================================================================
// Target cursors.
// =============================================================================
bool TvxBaseTargetCursorDescriptor::IsDependentOn(const TvxDictionaryItem& item) const {
  if (!item.InheritsFrom(TvxBaseTableDescriptor::ClassInfo())) return false;
  std::string name;
  try {
    name = GetTableName();
  } catch (EvxBaseException&) {
    return false;
  }
  return vxsd::SameText(static_cast<const TvxBaseTableDescriptor&>(item).GetTableName(), name);
}

void TvxBaseTargetCursorDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxBaseTargetCursorDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

std::string TvxCloneTargetCursorDescriptor::GetTableName() const {
  auto* table = Ancestor<TvxBaseTableDescriptor>();
  return table ? table->GetTableName() : std::string();
}

void TvxCloneTargetCursorDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTargetCursorDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
}

void TvxCloneTargetCursorDescriptor::Read(TvxReader& reader) {
  TvxBaseTargetCursorDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
}

void TvxTableTargetCursorDescriptor::SetTableName(std::string_view path) {
  Changed();
  if (const int32_t code = vxCheckTablePath(path, true, false)) diError(code);
  tableName_ = path;
}

void TvxTableTargetCursorDescriptor::SetPassword(std::string_view password) {
  Changed();
  password_ = password;
}

void TvxTableTargetCursorDescriptor::CheckValid() {
  TvxBaseTargetCursorDescriptor::CheckValid();
  if (const int32_t code = vxCheckTablePath(tableName_, true, false)) diError(code);
}

bool TvxTableTargetCursorDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) &&
         vxsd::SameText(tableName_, static_cast<const TvxTableTargetCursorDescriptor&>(other).tableName_);
}

void TvxTableTargetCursorDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  // R3: the older form has no password.
  if (OlderEngine(engineVersion) && !password_.empty()) diError(kIncompatibleVersion);
  TvxBaseTargetCursorDescriptor::Write(writer, engineVersion);
  const bool old = OlderEngine(engineVersion);
  writer.WriteInteger(old ? 1 : 2);
  writer.WriteString(tableName_);
  if (!old) writer.WriteString(password_);
}

void TvxTableTargetCursorDescriptor::Read(TvxReader& reader) {
  TvxBaseTargetCursorDescriptor::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, 2);
  tableName_ = reader.ReadString();
  password_ = version >= 2 ? reader.ReadString() : std::string();
}

TvxBaseTableDescriptor* TvxRelativeTargetCursorDescriptor::rtStart() const {
  if (!tableName_.empty() && tableName_[0] == '.') return Ancestor<TvxBaseTableDescriptor>();
  return Ancestor<TvxDataDictionary>();
}

std::string TvxRelativeTargetCursorDescriptor::GetTableName() const {
  TvxBaseTableDescriptor* start = rtStart();
  if (!start) diError(10024);
  TvxBaseTableDescriptor* table = nullptr;
  try {
    table = start->GetTableDescriptorByPath(tableName_);
  } catch (EvxBaseException& e) {
    diError(e.GetErrorCode() ? e.GetErrorCode() : 10024);
  }
  if (!table) diError(10024);
  return table->GetTableName();
}

void TvxRelativeTargetCursorDescriptor::SetTableName(std::string_view path) {
  Changed();
  tableName_ = path;
}

void TvxRelativeTargetCursorDescriptor::CheckValid() {
  TvxBaseTargetCursorDescriptor::CheckValid();
  size_t start = 0;
  while (true) {
    const size_t colon = tableName_.find(':', start);
    const std::string element = tableName_.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (element != "." && element != ".." && vxCheckTableName(element, true, false) != 0)
      throw EvxTableTargetCursorDescriptorException::CreateCode(10039);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  (void)GetTableName();
}

bool TvxRelativeTargetCursorDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) &&
         vxsd::SameText(tableName_, static_cast<const TvxRelativeTargetCursorDescriptor&>(other).tableName_);
}

void TvxRelativeTargetCursorDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTargetCursorDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteString(tableName_);
}

void TvxRelativeTargetCursorDescriptor::Read(TvxReader& reader) {
  TvxBaseTargetCursorDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  tableName_ = reader.ReadString();
}

// =============================================================================
// Sources.
// =============================================================================
void TvxBaseSourceDescriptor::SetSkipOnNull(bool value) {
  Changed();
  skipOnNull_ = value;
}

void TvxBaseSourceDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  if (OlderEngine(engineVersion) && skipOnNull_) diError(kIncompatibleVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  const bool old = OlderEngine(engineVersion);
  writer.WriteInteger(old ? 1 : 2);
  if (!old) writer.WriteBoolean(skipOnNull_);
}

void TvxBaseSourceDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, 2);
  skipOnNull_ = version >= 2 ? reader.ReadBoolean() : false;
}

TvxFieldSourceDescriptor::TvxFieldSourceDescriptor(TvxDictionaryItem* owner) : TvxBaseSourceDescriptor(owner) {
  listeningTo_ = Related<TvxFieldsDescriptor>();
  if (listeningTo_) listeningTo_->RegisterListener(this);
}

TvxFieldSourceDescriptor::~TvxFieldSourceDescriptor() {
  if (listeningTo_ && Related<TvxFieldsDescriptor>() == listeningTo_) listeningTo_->UnregisterListener(this);
}

TvxFieldsDescriptor* TvxFieldSourceDescriptor::fsFields() const {
  return const_cast<TvxFieldSourceDescriptor*>(this)->Related<TvxFieldsDescriptor>();
}

void TvxFieldSourceDescriptor::SetFieldNumber(int32_t number) {
  Changed();
  fieldNumber_ = number;
}

TvxFieldDescriptor* TvxFieldSourceDescriptor::GetField() const {
  TvxFieldsDescriptor* fields = fsFields();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->Count()) return nullptr;
  return fields->GetField(fieldNumber_);
}

void TvxFieldSourceDescriptor::FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {
  if (checkOnly) {
    // R4: the field a source uses cannot go.
    if (oldNumber == fieldNumber_ && newNumber < 0) {
      TvxFieldDescriptor* field = GetField();
      const std::string name = field ? field->GetName() : std::to_string(fieldNumber_);
      diErrorFmt(15502, "Cannot remove field %s because it is still referenced by an index", name.c_str());
    }
    return;
  }
  fieldNumber_ = vxsd::Renumber(fieldNumber_, oldNumber, newNumber);
}

void TvxFieldSourceDescriptor::CheckValid() {
  TvxBaseSourceDescriptor::CheckValid();
  TvxFieldsDescriptor* fields = fsFields();
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->Count()))
    diErrorFmt(10004, "Invalid field number: %d", fieldNumber_);
}

bool TvxFieldSourceDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxDictionaryItem::IsEqual(other) &&
         fieldNumber_ == static_cast<const TvxFieldSourceDescriptor&>(other).fieldNumber_;
}

void TvxFieldSourceDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseSourceDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(fieldNumber_);
}

void TvxFieldSourceDescriptor::Read(TvxReader& reader) {
  TvxBaseSourceDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  fieldNumber_ = reader.ReadInteger();
}

// =============================================================================
// Actions.
// =============================================================================
void TvxBaseActionDescriptor::SetSkipOnNull(bool value) {
  Changed();
  skipOnNull_ = value;
}

void TvxBaseActionDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  if (OlderEngine(engineVersion) && skipOnNull_) diError(kIncompatibleVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  const bool old = OlderEngine(engineVersion);
  writer.WriteInteger(old ? 1 : 2);
  if (!old) writer.WriteBoolean(skipOnNull_);
}

void TvxBaseActionDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, 2);
  skipOnNull_ = version >= 2 ? reader.ReadBoolean() : false;
}

#define VX_RI_ACTION_BODY(Name)                                                                  \
  void Tvx##Name##ActionDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {     \
    TvxBaseActionDescriptor::Write(writer, engineVersion);                                       \
    writer.WriteInteger(1);                                                                      \
  }                                                                                              \
  void Tvx##Name##ActionDescriptor::Read(TvxReader& reader) {                                    \
    TvxBaseActionDescriptor::Read(reader);                                                       \
    ReadVersion(reader, *this, 1, 1);                                                            \
  }
VX_RI_ACTION_BODY(CascadeDelete)
VX_RI_ACTION_BODY(ClearDelete)
VX_RI_ACTION_BODY(SetDefaultDelete)
VX_RI_ACTION_BODY(BlockDelete)
VX_RI_ACTION_BODY(CascadeModify)
VX_RI_ACTION_BODY(ClearModify)
VX_RI_ACTION_BODY(SetDefaultModify)
VX_RI_ACTION_BODY(BlockModify)
VX_RI_ACTION_BODY(TargetRequired)
#undef VX_RI_ACTION_BODY

// =============================================================================
// References.
// =============================================================================
TvxReferenceDescriptor::TvxReferenceDescriptor(TvxDictionaryItem* owner,
                                               const TvxBaseTargetCursorDescriptor::TClass* targetClass)
    : TvxDictionaryItem(owner) {
  if (!targetClass) targetClass = TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>();
  target_.reset(targetClass->Create(this));
}

TvxReferenceDescriptor::~TvxReferenceDescriptor() {
  rdFreeItems();
  target_.reset();
}

void TvxReferenceDescriptor::rdFreeItems() {
  FreeLastFirst(actions_);
  FreeLastFirst(sources_);
}

void TvxReferenceDescriptor::SetTargetIndex(std::string_view name) {
  Changed();
  targetIndex_ = name;
}

TvxBaseSourceDescriptor* TvxReferenceDescriptor::AddSource(const TvxBaseSourceDescriptor::TClass* cls) {
  Changed();
  if (!cls) cls = TvxBaseSourceDescriptor::TClass::Of<TvxFieldSourceDescriptor>();
  sources_.emplace_back(cls->Create(this));
  return sources_.back().get();
}

TvxBaseActionDescriptor* TvxReferenceDescriptor::AddAction(const TvxBaseActionDescriptor::TClass* cls) {
  Changed();
  if (!cls) cls = TvxBaseActionDescriptor::TClass::Of<TvxBlockDeleteActionDescriptor>();
  actions_.emplace_back(cls->Create(this));
  return actions_.back().get();
}

void TvxReferenceDescriptor::CheckValid() {
  TvxDictionaryItem::CheckValid();
  target_->CheckValid();
  for (auto& s : sources_) s->CheckValid();
  for (auto& a : actions_) a->CheckValid();
}

bool TvxReferenceDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  if (!TvxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TvxReferenceDescriptor&>(other);
  return target_->IsEqual(*o.target_) && vxsd::SameText(targetIndex_, o.targetIndex_) &&
         vxsd::ItemsEqual(sources_, o.sources_) && vxsd::ItemsEqual(actions_, o.actions_);
}

bool TvxReferenceDescriptor::IsDependentOn(const TvxDictionaryItem& item) const {
  if (!item.InheritsFrom(TvxIndexDescriptor::ClassInfo())) return false;
  const auto& index = static_cast<const TvxIndexDescriptor&>(item);
  if (!vxsd::SameText(index.GetName(), targetIndex_)) return false;
  const auto* table = index.Ancestor<TvxBaseTableDescriptor>();
  return table && target_->IsDependentOn(*table);
}

void TvxReferenceDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(1);
  target_->Write(writer, engineVersion);
  writer.WriteString(targetIndex_);
  writer.WriteListBegin();
  for (const auto& s : sources_) {
    writer.WriteString(s->ClassName());
    s->Write(writer, engineVersion);
  }
  writer.WriteListEnd();
  writer.WriteListBegin();
  for (const auto& a : actions_) {
    writer.WriteString(a->ClassName());
    a->Write(writer, engineVersion);
  }
  writer.WriteListEnd();
}

void TvxReferenceDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  target_->Read(reader);
  targetIndex_ = reader.ReadString();
  Changed();
  rdFreeItems();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const auto* cls = ReadClass<TvxBaseSourceDescriptor>(reader, *this, "SourceDescriptor");
    AddSource(cls)->Read(reader);
  }
  reader.ReadListEnd();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const auto* cls = ReadClass<TvxBaseActionDescriptor>(reader, *this, "ActionDescriptor");
    AddAction(cls)->Read(reader);
  }
  reader.ReadListEnd();
}

// =============================================================================
// The rules of a table.
// =============================================================================
TvxRefIntegrityDescriptor::~TvxRefIntegrityDescriptor() { riFreeAll(); }

void TvxRefIntegrityDescriptor::riFreeAll() { FreeLastFirst(references_); }

TvxReferenceDescriptor* TvxRefIntegrityDescriptor::AddReference(
    const TvxReferenceDescriptor::TClass* cls, const TvxBaseTargetCursorDescriptor::TClass* targetClass) {
  Changed();
  if (!cls) cls = TvxReferenceDescriptor::TClass::Of<TvxReferenceDescriptor>();
  references_.emplace_back(cls->Create(this, targetClass));
  return references_.back().get();
}

void TvxRefIntegrityDescriptor::DeleteReference(int index) {
  if (index < 0 || index >= ReferenceCount()) return;
  Changed();
  references_.erase(references_.begin() + index);
}

void TvxRefIntegrityDescriptor::CheckValid() {
  TvxBaseCustomDescriptor::CheckValid();
  for (auto& r : references_) r->CheckValid();
}

bool TvxRefIntegrityDescriptor::IsEqual(const TvxDictionaryItem& other) const {
  return TvxBaseCustomDescriptor::IsEqual(other) &&
         vxsd::ItemsEqual(references_, static_cast<const TvxRefIntegrityDescriptor&>(other).references_);
}

void TvxRefIntegrityDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseCustomDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& r : references_) {
    writer.WriteString(r->ClassName());
    writer.WriteString(r->GetTargetCursor()->ClassName());
    r->Write(writer, engineVersion);
  }
  writer.WriteListEnd();
}

void TvxRefIntegrityDescriptor::Read(TvxReader& reader) {
  TvxBaseCustomDescriptor::Read(reader);
  ReadVersion(reader, *this, 1, 1);
  Changed();
  riFreeAll();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const auto* cls = ReadClass<TvxReferenceDescriptor>(reader, *this, "ReferenceDescriptor");
    const auto* target = ReadClass<TvxBaseTargetCursorDescriptor>(reader, *this, "TargetCursorDescriptor");
    AddReference(cls, target)->Read(reader);
  }
  reader.ReadListEnd();
}

// =============================================================================
// Access and start-up.
// =============================================================================
TvxRefIntegrityDescriptor* vxFindRefIntegrityDescriptor(TvxBaseTableDescriptor* table) {
  if (!table) return nullptr;
  TvxCustomDescsDescriptor* customs = table->GetCustomDescsDescriptor();
  const int i = customs ? customs->IndexOfCustom(vxRefIntegrityName) : -1;
  if (i < 0) return nullptr;
  TvxBaseCustomDescriptor* custom = customs->GetCustom(i);
  return custom->InheritsFrom(TvxRefIntegrityDescriptor::ClassInfo()) ? static_cast<TvxRefIntegrityDescriptor*>(custom)
                                                                       : nullptr;
}

TvxRefIntegrityDescriptor* vxAddRefIntegrityDescriptor(TvxDataDictionary* dictionary) {
  if (TvxRefIntegrityDescriptor* found = vxFindRefIntegrityDescriptor(dictionary)) return found;
  TvxBaseCustomDescriptor* custom = dictionary->GetCustomDescsDescriptor()->AddCustom(
      vxRefIntegrityName, TvxBaseCustomDescriptor::TClass::Of<TvxRefIntegrityDescriptor>());
  return static_cast<TvxRefIntegrityDescriptor*>(custom);
}

namespace {
template <class TFamily, class D>
void Register() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<D>(D::ClassInfo().Name, TFamily::TClass::template Of<D>());
}
}  // namespace

void vxsdDataDictionaryRefIntStartup() {
  Register<TvxBaseCustomDescriptor, TvxRefIntegrityDescriptor>();
  Register<TvxReferenceDescriptor, TvxReferenceDescriptor>();
  Register<TvxBaseTargetCursorDescriptor, TvxCloneTargetCursorDescriptor>();
  Register<TvxBaseTargetCursorDescriptor, TvxTableTargetCursorDescriptor>();
  Register<TvxBaseTargetCursorDescriptor, TvxRelativeTargetCursorDescriptor>();
  Register<TvxBaseSourceDescriptor, TvxFieldSourceDescriptor>();
  Register<TvxBaseActionDescriptor, TvxCascadeDeleteActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxClearDeleteActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxSetDefaultDeleteActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxBlockDeleteActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxCascadeModifyActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxClearModifyActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxSetDefaultModifyActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxBlockModifyActionDescriptor>();
  Register<TvxBaseActionDescriptor, TvxTargetRequiredActionDescriptor>();
}

void vxsdDataDictionaryRefIntShutdown() {
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxRefIntegrityDescriptor>();
  TvxReferenceDescriptor::Registry().reset();
  TvxBaseTargetCursorDescriptor::Registry().reset();
  TvxBaseSourceDescriptor::Registry().reset();
  TvxBaseActionDescriptor::Registry().reset();
}
