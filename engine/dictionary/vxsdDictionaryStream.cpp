// The data dictionary stream: every descriptor's Write and Read and the top
// level (vxWriteDictionary, TvxDataDictionary::ReadFromStream).
//
// Format. A sequence of filer values (vxllFiler.h). The top level is
//   Id "OrvaneDB", Int layout version, 4 raw bytes header signature,
//   Str encryption engine,
//   layout 3:   Id "StreamDescriptor", Bool, [Class, Body];
//               Id "FilesDescriptor", Bool true, Class, Body;
//               the dictionary's table body; Id "CurrentID", Int;
//   layout 1/2: Str stream, auto-increment and indices engine names, then
//               record, BLOB, files, fields, indices, record lengths and
//               custom descriptors, each framed as written below;
//   Id "OrvaneDB".
// Class is a Str with the class name as registered in the family; Body is
// that class's body. Every body starts with the item header (Int item
// version 1 below engine version 20000, else 3; a list of custom strings;
// from 20000 Int identifier and Str constraint name) and continues with
// each class's part, parent first, each part with its own version Int.
//
// Invariants:
// 1. A body is written for the receiver's engine version V: below 20000 the
//    older forms (and 12039 for what that receiver cannot hold), from 20000
//    the current ones; the writer never writes a form the reader of the same
//    version would refuse.
// 2. Every version Int read is checked against the versions the class reads
//    (15498 otherwise); every class name is looked up in its family's
//    registry (15499 "%s class is not supported: %s" with the family word).
// 3. Reading never trusts a count or length: counts must be non-negative and
//    are consumed value by value; raw byte runs must lie within the stream.
//    A damaged stream therefore ends in an engine exception, never in an
//    allocation of the size it claims or a read outside the stream.
// 4. Reading replaces what a body carries: members the stream names are
//    created through their class references with the owner the model gives
//    them; the item header sets the identifier unless a copy is in progress.
// 5. Identifiers are unique within a dictionary: while a whole dictionary is
//    read, a stored identifier (other than 0, "none") that a second item
//    carries is a damaged stream (15498).
#include <cstring>
#include <string>
#include <unordered_map>

#include "vxllStartup.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterDescriptorBase.h"
#include "vxsdInternal.h"

namespace {

constexpr int32_t kIncompatibleStream = vxec::IncompatibleStream;      // 15498
constexpr int32_t kUnsupportedDescriptor = vxec::UnsupportedDescriptor;  // 15499
constexpr int32_t kIncompatibleVersion = 12039;
constexpr const char* kSignature = "OrvaneDB";
constexpr const char* kHigherVersionRequired = "Higher dictionary version required";

// Item versions of the header.
constexpr int32_t kItemVersionOld = 1;
constexpr int32_t kItemVersionCurrent = 3;

bool OlderEngine(int32_t engineVersion) { return engineVersion < vxEngineVersionCurrentBodies; }

// 12039 for a receiver below 20000.
void NeedCurrentBodies(const TvxDictionaryItem& item, int32_t engineVersion) {
  if (OlderEngine(engineVersion)) item.diError(kIncompatibleVersion);
}

// A body version between `lo` and `hi`, else 15498.
int32_t ReadVersion(TvxReader& reader, const TvxDictionaryItem& item, int32_t lo, int32_t hi) {
  int32_t version = reader.ReadInteger();
  if (version < lo || version > hi) item.diError(kIncompatibleStream);
  return version;
}

// An identifier that must be `ident`, else 15498.
void ExpectIdent(TvxReader& reader, const TvxDictionaryItem& item, const char* ident) {
  if (reader.NextValue() != vaIdent || reader.ReadIdent() != ident) item.diError(kIncompatibleStream);
}

// Body of a list of named items: the list's own version, the count, then per
// item its class name, its name and its body.
template <class List>
void WriteNamedItems(TvxWriter& writer, const List& items, int32_t bodyVersion, int32_t engineVersion) {
  writer.WriteInteger(bodyVersion);
  writer.WriteInteger(static_cast<int32_t>(items.size()));
  for (const auto& item : items) {
    writer.WriteString(item->ClassName());
    writer.WriteString(item->GetName());
    item->Write(writer, engineVersion);
  }
}

// A count, which must not be negative.
int32_t ReadCount(TvxReader& reader, const TvxDictionaryItem& item) {
  int32_t count = reader.ReadInteger();
  if (count < 0) item.diError(kIncompatibleStream);
  return count;
}

// A class name looked up in family F; 15499 with the family word when unknown.
template <class F>
const typename F::TClass* ReadClass(TvxReader& reader, const TvxDictionaryItem& item, const char* familyWord) {
  std::string name = reader.ReadString();
  const typename F::TClass* cls = F::FindClassByName(name);
  if (!cls) item.diErrorFmt(kUnsupportedDescriptor, "%s class is not supported: %s", familyWord, name.c_str());
  return cls;
}

// Body of a list of named items as WriteNamedItems writes it: the list's own
// version, the count, then per item its class name (of family F), its name
// and its body. `clear` empties the list once the count is read; `add` makes
// the item of a name and class, whose body is then read.
template <class F, class Clear, class Add>
void ReadNamedItems(TvxReader& reader, const TvxDictionaryItem& list, int32_t bodyVersion, const char* familyWord,
                    Clear clear, Add add) {
  ReadVersion(reader, list, bodyVersion, bodyVersion);
  const int32_t count = ReadCount(reader, list);
  clear();
  for (int32_t i = 0; i < count; ++i) {
    const auto* cls = ReadClass<F>(reader, list, familyWord);
    std::string name = reader.ReadString();
    add(name, cls)->Read(reader);
  }
}

// `n` raw bytes, which must lie within the stream.
TvxByteArray ReadRaw(TvxReader& reader, const TvxDictionaryItem& item, int32_t n) {
  if (n < 0) item.diError(kIncompatibleStream);
  TvxStream* stream = reader.GetStream();
  const int64_t left = stream ? static_cast<int64_t>(stream->GetSize()) - reader.GetPosition() : 0;
  if (n > left) item.diError(kIncompatibleStream);
  TvxByteArray bytes(static_cast<size_t>(n));
  reader.Read(bytes.data(), n);
  return bytes;
}

// Exactly `n` raw bytes of `bytes` (cut, or filled with zeros).
void WriteRaw(TvxWriter& writer, const TvxByteArray& bytes, int32_t n) {
  if (n <= 0) return;
  const int32_t have = static_cast<int32_t>(bytes.size()) < n ? static_cast<int32_t>(bytes.size()) : n;
  writer.Write(bytes.data(), have);
  static const uint8_t zeros[64] = {};
  for (int32_t rest = n - have; rest > 0; rest -= static_cast<int32_t>(sizeof zeros))
    writer.Write(zeros, rest < static_cast<int32_t>(sizeof zeros) ? rest : static_cast<int32_t>(sizeof zeros));
}

void WriteClassAndBody(TvxWriter& writer, const TvxDictionaryItem& item, int32_t engineVersion) {
  writer.WriteString(item.ClassName());
  item.Write(writer, engineVersion);
}

// Bool (present), [Class, Body].
void WriteOptional(TvxWriter& writer, const TvxDictionaryItem* item, int32_t engineVersion) {
  writer.WriteBoolean(item != nullptr);
  if (item) WriteClassAndBody(writer, *item, engineVersion);
}

// Bool (must be true), Class (of F, and the class of `member`), Body read
// into `member`.
template <class F>
void ReadExistingMember(TvxReader& reader, const TvxDictionaryItem& item, TvxDictionaryItem& member,
                        const char* familyWord) {
  if (!reader.ReadBoolean()) item.diError(kIncompatibleStream);
  const auto* cls = ReadClass<F>(reader, item, familyWord);
  if (&cls->Info() != &member.GetClassInfo()) item.diError(kIncompatibleStream);
  member.Read(reader);
}

bool HasBit(TvxApplyAt set, TvxApplyAt bit) { return (set & bit) != 0; }

// ---- Entries shared by the fields, indices and the older top level -------------------
// Class, Str name, Str description, Str type, Int units, Int decimals,
// Bool required, Body.
void WriteFieldEntry(TvxWriter& writer, const TvxFieldDescriptor& field, int32_t engineVersion) {
  writer.WriteString(field.ClassName());
  writer.WriteString(field.GetName());
  writer.WriteString(field.GetDescription());
  writer.WriteString(vxFieldTypeEnumName(field.GetFieldType()));
  writer.WriteInteger(field.GetUnits());
  writer.WriteInteger(field.GetDecimals());
  writer.WriteBoolean(field.GetRequired());
  field.Write(writer, engineVersion);
}

void ReadFieldEntry(TvxReader& reader, TvxFieldsDescriptor& fields, const TvxDictionaryItem& item) {
  const auto* cls = ReadClass<TvxFieldDescriptor>(reader, item, "FieldDescriptor");
  std::string name = reader.ReadString();
  std::string description = reader.ReadString();
  std::string typeName = reader.ReadString();
  TvxFieldType type;
  if (!vxFieldTypeFromEnumName(typeName, type)) item.diError(kIncompatibleStream);
  int32_t units = reader.ReadInteger();
  int32_t decimals = reader.ReadInteger();
  bool required = reader.ReadBoolean();
  std::unique_ptr<TvxFieldDescriptor> created(cls->Create(&fields, name, description, type, units, decimals, required));
  TvxFieldDescriptor* field = created.get();
  fields.fdsAppend(std::move(created));
  field->Read(reader);
}

// Class (index), Class (key), Str name, Int file number, Body.
void WriteIndexEntry(TvxWriter& writer, const TvxIndexDescriptor& index, int32_t engineVersion) {
  writer.WriteString(index.ClassName());
  writer.WriteString(index.GetKeyDescriptor()->ClassName());
  writer.WriteString(index.GetName());
  writer.WriteInteger(index.GetFileNumber());
  index.Write(writer, engineVersion);
}

void ReadIndexEntry(TvxReader& reader, TvxBaseIndicesDescriptor& indices, const TvxDictionaryItem& item) {
  const auto* indexClass = ReadClass<TvxIndexDescriptor>(reader, item, "IndexDescriptor");
  const auto* keyClass = ReadClass<TvxBaseKeyDescriptor>(reader, item, "KeyDescriptor");
  std::string name = reader.ReadString();
  int32_t fileNumber = reader.ReadInteger();
  std::unique_ptr<TvxIndexDescriptor> created(
      TvxIndexDescriptor::CreateNumbered(indexClass, &indices, indices.Count(), keyClass, fileNumber, name));
  TvxIndexDescriptor* index = created.get();
  indices.bidAppend(std::move(created));
  index->Read(reader);
}

// The stored identifiers met so far while a whole dictionary is read, with
// the item that took each (null outside such a read). An item may meet its
// own identifier again: a text key field's locale travels twice.
thread_local std::unordered_map<int32_t, const TvxDictionaryItem*>* tReadIdentifiers = nullptr;

class TvxIdentifierScope {
 public:
  TvxIdentifierScope() : previous_(tReadIdentifiers) { tReadIdentifiers = &seen_; }
  ~TvxIdentifierScope() { tReadIdentifiers = previous_; }
  TvxIdentifierScope(const TvxIdentifierScope&) = delete;
  TvxIdentifierScope& operator=(const TvxIdentifierScope&) = delete;

 private:
  std::unordered_map<int32_t, const TvxDictionaryItem*> seen_;
  std::unordered_map<int32_t, const TvxDictionaryItem*>* previous_;
};

// The largest identifier in the tree below (and of) `item`.
int32_t MaxIdentifier(const TvxDictionaryItem& item) {
  int32_t max = item.GetIdentifier();
  for (int i = 0; i < item.ChildCount(); ++i) {
    int32_t child = MaxIdentifier(*item.GetChild(i));
    if (child > max) max = child;
  }
  return max;
}

}  // namespace

// =============================================================================
// Item header and locale block.
// =============================================================================
void TvxDictionaryItem::Write(TvxWriter& writer, int32_t engineVersion) const {
  const bool older = OlderEngine(engineVersion);
  writer.WriteInteger(older ? kItemVersionOld : kItemVersionCurrent);
  writer.WriteListBegin();
  for (const std::string& s : customStrings_) writer.WriteString(s);
  writer.WriteListEnd();
  if (older) return;
  writer.WriteInteger(identifier_);
  writer.WriteString(constraintName_);
}

void TvxDictionaryItem::Read(TvxReader& reader) {
  Changed();
  const int32_t version = ReadVersion(reader, *this, 1, kItemVersionCurrent);
  reader.ReadStrings(customStrings_);
  if (version >= 2) {
    int32_t id = reader.ReadInteger();
    if (CopyInProgress() == 0) {
      // Invariant 5.
      if (tReadIdentifiers && id != 0) {
        const auto [at, first] = tReadIdentifiers->emplace(id, this);
        if (!first && at->second != this) diError(kIncompatibleStream);
      }
      identifier_ = id;
    }
  }
  SetConstraintName(version >= 3 ? reader.ReadString() : std::string());
}

void TvxLocalizedDictionaryItem::WriteLocale(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  writer.WriteInteger(kLocaleBlockVersion);
  WriteOptional(writer, locale_.get(), engineVersion);
}

void TvxLocalizedDictionaryItem::ReadLocale(TvxReader& reader) {
  ReadVersion(reader, *this, kLocaleBlockVersion, kLocaleBlockVersion);
  if (!reader.ReadBoolean()) {
    if (locale_) RemoveLocaleDescriptor();
    return;
  }
  const auto* cls = ReadClass<TvxLocaleDescriptor>(reader, *this, "LocaleDescriptor");
  if (!locale_ || &locale_->GetClassInfo() != &cls->Info()) AddLocaleDescriptor(cls);
  locale_->Read(reader);
}

// =============================================================================
// Table level.
// =============================================================================
void TvxBaseTableDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxLocalizedDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteIdent("LocaleDescriptor");
  WriteLocale(writer, engineVersion);
  writer.WriteIdent("RecordDescriptor");
  WriteOptional(writer, record_.get(), engineVersion);
  writer.WriteIdent("BlobDescriptor");
  WriteOptional(writer, blob_.get(), engineVersion);
  writer.WriteIdent("FieldsDescriptor");
  WriteOptional(writer, fields_.get(), engineVersion);
  writer.WriteIdent("IndicesDescriptor");
  WriteOptional(writer, indices_.get(), engineVersion);
  writer.WriteIdent("AutoIncDescriptor");
  WriteOptional(writer, autoInc_.get(), engineVersion);
  writer.WriteIdent("CustomDescsDescriptor");
  WriteOptional(writer, customs_.get(), engineVersion);
  writer.WriteIdent("TablesDescriptor");
  WriteOptional(writer, tables_.get(), engineVersion);
}

void TvxBaseTableDescriptor::Read(TvxReader& reader) {
  TvxLocalizedDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  ExpectIdent(reader, *this, "LocaleDescriptor");
  ReadLocale(reader);

  ExpectIdent(reader, *this, "RecordDescriptor");
  RemoveRecordDescriptor();
  if (reader.ReadBoolean())
    AddRecordDescriptor(ReadClass<TvxBaseRecordDescriptor>(reader, *this, "RecordDescriptor"))->Read(reader);

  ExpectIdent(reader, *this, "BlobDescriptor");
  RemoveBlobDescriptor();
  if (reader.ReadBoolean())
    AddBlobDescriptor(ReadClass<TvxBaseBlobDescriptor>(reader, *this, "BlobDescriptor"))->Read(reader);

  ExpectIdent(reader, *this, "FieldsDescriptor");
  ReadExistingMember<TvxFieldsDescriptor>(reader, *this, *fields_, "FieldsDescriptor");

  ExpectIdent(reader, *this, "IndicesDescriptor");
  RemoveIndicesDescriptor();
  if (reader.ReadBoolean())
    AddIndicesDescriptor(ReadClass<TvxMainIndicesDescriptor>(reader, *this, "IndicesDescriptor"))->Read(reader);

  ExpectIdent(reader, *this, "AutoIncDescriptor");
  RemoveAutoIncDescriptor();
  if (reader.ReadBoolean())
    AddAutoIncDescriptor(ReadClass<TvxBaseAutoIncDescriptor>(reader, *this, "AutoIncDescriptor"))->Read(reader);

  ExpectIdent(reader, *this, "CustomDescsDescriptor");
  ReadExistingMember<TvxCustomDescsDescriptor>(reader, *this, *customs_, "CustomDescsDescriptor");
  ExpectIdent(reader, *this, "TablesDescriptor");
  ReadExistingMember<TvxTablesDescriptor>(reader, *this, *tables_, "TablesDescriptor");
}

void TvxTablesDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  WriteNamedItems(writer, tables_, kBodyVersion, engineVersion);
}

void TvxTablesDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadNamedItems<TvxNestedTableDescriptor>(
      reader, *this, kBodyVersion, "TableDescriptor", [&] { Clear(); },
      [&](const std::string& name, const auto* cls) { return AddTable(name, cls); });
}

void TvxCustomDescsDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  WriteNamedItems(writer, items_, kBodyVersion, engineVersion);
}

void TvxCustomDescsDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadNamedItems<TvxBaseCustomDescriptor>(
      reader, *this, kBodyVersion, "CustomDescriptor", [&] { Clear(); },
      [&](const std::string& name, const auto* cls) { return AddCustom(name, cls); });
}

// =============================================================================
// Fields.
// =============================================================================
void TvxFieldsDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteInteger(Count());
  for (const auto& field : fields_) WriteFieldEntry(writer, *field, engineVersion);
  writer.WriteInteger(logicalLength_);
  writer.WriteInteger(nullBitmapOffset_);
  WriteOptional(writer, validations_.get(), engineVersion);
}

// The stored layout wins over the computed one: the fields take the stored
// offsets and lengths, the descriptor the stored lengths; the consistency
// check that follows a dictionary read compares them.
void TvxFieldsDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kBodyVersion);
  const int32_t count = ReadCount(reader, *this);
  RemoveValidations();
  fdsFreeAll();
  for (int32_t i = 0; i < count; ++i) ReadFieldEntry(reader, *this, *this);
  const int32_t logicalLength = reader.ReadInteger();
  const int32_t nullBitmapOffset = reader.ReadInteger();
  fdsSetStoredLayout(logicalLength, nullBitmapOffset);
  if (version >= 2 && reader.ReadBoolean())
    AddValidations(ReadClass<TvxFieldValidationsDescriptor>(reader, *this, "ValidationsDescriptor"))->Read(reader);
}

void TvxFieldDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  const bool older = OlderEngine(engineVersion);
  if (older && (GetOwnLocaleDescriptor() || validations_)) diError(kIncompatibleVersion);
  const int32_t version = older ? 1 : kBodyVersion;
  TvxLocalizedDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(version);
  writer.WriteInteger(fdOffset);
  writer.WriteInteger(fdLength);
  WriteOptional(writer, default_.get(), engineVersion);
  writer.WriteBoolean(hidden_);
  if (version >= 2) WriteLocale(writer, engineVersion);
  if (version >= 3) WriteOptional(writer, validations_.get(), engineVersion);
}

void TvxFieldDescriptor::Read(TvxReader& reader) {
  TvxLocalizedDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kBodyVersion);
  fdOffset = reader.ReadInteger();
  fdLength = reader.ReadInteger();
  RemoveDefaultValue();
  if (reader.ReadBoolean())
    AddDefaultValue(ReadClass<TvxBaseDefaultValueDescriptor>(reader, *this, "DefaultValueDescriptor"))->Read(reader);
  hidden_ = reader.ReadBoolean();
  if (version >= 2)
    ReadLocale(reader);
  else if (GetOwnLocaleDescriptor())
    RemoveLocaleDescriptor();
  RemoveValidations();
  if (version >= 3 && reader.ReadBoolean())
    AddValidations(ReadClass<TvxFieldValidationsDescriptor>(reader, *this, "ValidationsDescriptor"))->Read(reader);
  // The value was stored in line with this field, whose locale is known now.
  if (default_ && default_->InheritsFrom(TvxConstDefaultValueDescriptor::ClassInfo()))
    static_cast<TvxConstDefaultValueDescriptor&>(*default_).cdvTakeFieldSettings();
}

// =============================================================================
// Files and storage descriptors.
// =============================================================================
void TvxFilesDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteInteger(Count());
  for (const auto& file : files_) {
    writer.WriteString(file->ClassName());
    writer.WriteString(file->GetExtension());
    file->Write(writer, engineVersion);
  }
}

void TvxFilesDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  const int32_t count = ReadCount(reader, *this);
  Clear(false);
  for (int32_t i = 0; i < count; ++i) {
    const auto* cls = ReadClass<TvxFileDescriptor>(reader, *this, "FileDescriptor");
    std::string extension = reader.ReadString();
    std::unique_ptr<TvxFileDescriptor> created(cls->Create(this, extension));
    TvxFileDescriptor* file = created.get();
    fdsAppend(std::move(created));
    file->Read(reader);
  }
}

void TvxFileDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteString(description_);
  writer.WriteInteger(GetBlockSizeBytes());
  writer.WriteInteger(initialSize_);
  writer.WriteInteger(growthSize_);
}

void TvxFileDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  description_ = reader.ReadString();
  SetBlockSizeBytes(reader.ReadInteger());
  initialSize_ = reader.ReadInteger();
  growthSize_ = reader.ReadInteger();
}

void TvxBaseStreamDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteString(engine_);
}

void TvxBaseStreamDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  engine_ = reader.ReadString();
}

// Below 20000 the body has no file number, so a record kept outside file 0
// cannot travel there.
void TvxBaseRecordDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  const bool older = OlderEngine(engineVersion);
  if (older && GetFileNumber() != 0) diError(kIncompatibleVersion);
  const int32_t version = older ? 1 : kBodyVersion;
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(version);
  writer.WriteString(GetEngineName());
  if (version >= 2) writer.WriteInteger(GetFileNumber());
}

void TvxBaseRecordDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kBodyVersion);
  SetEngineName(reader.ReadString());
  fbdSetStoredFileNumber(version >= 2 ? reader.ReadInteger() : 0);
}

void TvxHeapRecordDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseRecordDescriptor::Write(writer, engineVersion);
  const int32_t version = OlderEngine(engineVersion) ? 1 : kHeapBodyVersion;
  writer.WriteInteger(version);
  WriteOptional(writer, heap_.get(), engineVersion);
  if (version >= 3) WriteOptional(writer, compression_.get(), engineVersion);
}

void TvxHeapRecordDescriptor::Read(TvxReader& reader) {
  TvxBaseRecordDescriptor::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kHeapBodyVersion);
  RemoveHeapDescriptor();
  if (reader.ReadBoolean())
    AddHeapDescriptor(ReadClass<TvxBaseHeapDescriptor>(reader, *this, "HeapDescriptor"))->Read(reader);
  else if (version == 1)
    AddHeapDescriptor();
  RemoveRecordCompressionDescriptor();
  if (version >= 3 && reader.ReadBoolean())
    AddRecordCompressionDescriptor(
        ReadClass<TvxBaseRecordCompressionDescriptor>(reader, *this, "RecordCompressionDescriptor"))
        ->Read(reader);
}

void TvxBaseHeapDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(OlderEngine(engineVersion) ? 1 : kBodyVersion);
  writer.WriteString(engine_);
  WriteOptional(writer, blockHeap_.get(), engineVersion);
}

void TvxBaseHeapDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kBodyVersion);
  engine_ = reader.ReadString();
  RemoveBlockHeapDescriptor();
  if (reader.ReadBoolean())
    AddBlockHeapDescriptor(ReadClass<TvxBaseBlockHeapDescriptor>(reader, *this, "BlockHeapDescriptor"))->Read(reader);
  else if (version == 1)
    AddBlockHeapDescriptor();
}

void TvxBaseBlockHeapDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteString(engine_);
}

void TvxBaseBlockHeapDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  engine_ = reader.ReadString();
}

void TvxBaseRecordCompressionDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteString(engine_);
}

void TvxBaseRecordCompressionDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  engine_ = reader.ReadString();
}

// Below 20000 the BLOB file travels as the file kind of the older top level.
void TvxBaseBlobDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  const int32_t version = OlderEngine(engineVersion) ? 1 : kBodyVersion;
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(version);
  writer.WriteString(GetEngineName());
  if (version >= 2) writer.WriteInteger(GetFileNumber());
}

void TvxBaseBlobDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kBodyVersion);
  SetEngineName(reader.ReadString());
  fbdSetStoredFileNumber(version >= 2 ? reader.ReadInteger() : 0);
}

void TvxHeapBlobDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseBlobDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(OlderEngine(engineVersion) ? 1 : kHeapBodyVersion);
  WriteOptional(writer, heap_.get(), engineVersion);
}

void TvxHeapBlobDescriptor::Read(TvxReader& reader) {
  TvxBaseBlobDescriptor::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kHeapBodyVersion);
  RemoveHeapDescriptor();
  if (reader.ReadBoolean())
    AddHeapDescriptor(ReadClass<TvxBaseHeapDescriptor>(reader, *this, "HeapDescriptor"))->Read(reader);
  else if (version == 1)
    AddHeapDescriptor();
}

void TvxBaseAutoIncDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteString(GetEngineName());
  writer.WriteInteger(GetFileNumber());
}

void TvxBaseAutoIncDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  SetEngineName(reader.ReadString());
  fbdSetStoredFileNumber(reader.ReadInteger());
}

void TvxAdvAutoIncDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseAutoIncDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kAdvBodyVersion);
  writer.WriteInteger(seed_);
  writer.WriteInteger(step_);
}

// Version 1 holds the value before the first one handed out: seed = a + step.
void TvxAdvAutoIncDescriptor::Read(TvxReader& reader) {
  TvxBaseAutoIncDescriptor::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kAdvBodyVersion);
  const int32_t first = reader.ReadInteger();
  const int32_t step = reader.ReadInteger();
  int64_t seed = first;
  if (version == 1) seed += step;
  if (seed < INT32_MIN || seed > INT32_MAX) diError(kIncompatibleStream);
  seed_ = static_cast<int32_t>(seed);
  step_ = step;
}

// =============================================================================
// Locale.
// =============================================================================
void TvxLocaleDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteInteger(static_cast<int32_t>(locale_));
  writer.WriteBoolean(ignoreKanaType_);
  writer.WriteBoolean(ignoreNonSpace_);
  writer.WriteBoolean(ignoreSymbols_);
  writer.WriteBoolean(ignoreWidth_);
  writer.WriteBoolean(stringSort_);
  writer.WriteInteger(static_cast<int32_t>(codePageOverride_));
}

void TvxLocaleDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  locale_ = static_cast<uint32_t>(reader.ReadInteger());
  ignoreKanaType_ = reader.ReadBoolean();
  ignoreNonSpace_ = reader.ReadBoolean();
  ignoreSymbols_ = reader.ReadBoolean();
  ignoreWidth_ = reader.ReadBoolean();
  stringSort_ = reader.ReadBoolean();
  const int32_t codePage = reader.ReadInteger();
  if (codePage < 0 || codePage > 0xFFFF) diError(kIncompatibleStream);
  codePageOverride_ = static_cast<uint16_t>(codePage);
}

// =============================================================================
// Indices, keys and key fields.
// =============================================================================
void TvxBaseIndicesDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  writer.WriteString(engine_);
  writer.WriteInteger(Count());
  for (const auto& index : indices_) WriteIndexEntry(writer, *index, engineVersion);
}

void TvxBaseIndicesDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  std::string engine = reader.ReadString();
  const int32_t count = ReadCount(reader, *this);
  Clear(true);
  engine_ = engine;
  for (int32_t i = 0; i < count; ++i) ReadIndexEntry(reader, *this, *this);
}

void TvxMainIndicesDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseIndicesDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kMainBodyVersion);
  writer.WriteInteger(defaultIndex_);
}

void TvxMainIndicesDescriptor::Read(TvxReader& reader) {
  TvxBaseIndicesDescriptor::Read(reader);
  ReadVersion(reader, *this, kMainBodyVersion, kMainBodyVersion);
  defaultIndex_ = reader.ReadInteger();
}

void TvxIndexDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  const bool nullsMayRepeat = dupMode_ == vxDupNullsOnly;
  if (nullsMayRepeat && engineVersion < vxEngineVersionNullDuplicates) diError(kIncompatibleVersion);
  const int32_t version = nullsMayRepeat ? kBodyVersionDupMode : kBodyVersion;
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(version);
  writer.WriteString(engine_);
  writer.WriteString(description_);
  if (version == kBodyVersion)
    writer.WriteBoolean(dupMode_ == vxDupAllowed);
  else
    writer.WriteInteger(dupMode_);
  key_->Write(writer, engineVersion);
}

void TvxIndexDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, kBodyVersion, kBodyVersionDupMode);
  engine_ = reader.ReadString();
  description_ = reader.ReadString();
  if (version == kBodyVersion) {
    dupMode_ = reader.ReadBoolean() ? vxDupAllowed : vxDupNone;
  } else {
    const int32_t mode = reader.ReadInteger();
    if (mode < vxDupNone || mode > vxDupAllowed) diError(kIncompatibleStream);
    dupMode_ = static_cast<uint8_t>(mode);
  }
  key_->Read(reader);
}

void TvxIndexDescriptor::WriteWithClassNames(TvxWriter& writer) const {
  writer.WriteString(ClassName());
  writer.WriteString(key_->ClassName());
  writer.WriteInteger(number_);
  writer.WriteString(name_);
  writer.WriteInteger(fileNumber_);
  Write(writer, vxEngineVersion);
}

void TvxBaseKeyDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  if (OlderEngine(engineVersion)) {
    if (keyFilter_) diError(kIncompatibleVersion);
    TvxDictionaryItem::Write(writer, engineVersion);
    return;
  }
  // The filter's own stream form, framed by its byte count.
  TvxMemoryStream filter;
  if (keyFilter_)
    if (int32_t code = keyFilter_->SaveToStream(&filter)) diError(code);
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteIdent("BKD");
  writer.WriteInteger(kBodyVersion);
  writer.WriteBoolean(keyFilter_ != nullptr);
  if (!keyFilter_) return;
  writer.WriteInteger(filter.GetSize());
  writer.Write(filter.GetMemory(), filter.GetSize());
}

// A body written for an engine below 20000 has nothing after the header: the
// next value is not an identifier then.
void TvxBaseKeyDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  keyFilter_.reset();
  if (reader.NextValue() != vaIdent) return;
  reader.ReadIdent();  // skips the identifier that opens the body
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  if (!reader.ReadBoolean()) return;
  TvxByteArray bytes = ReadRaw(reader, *this, reader.ReadInteger());
  TvxStaticMemoryStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
  TvxBaseFilterDescriptor* filter = nullptr;
  if (int32_t code = TvxBaseFilterDescriptor::LoadFromStream(&stream, filter)) diError(code);
  keyFilter_.reset(filter);
}

void TvxRefKeyDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseKeyDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kRefBodyVersion);
}

void TvxRefKeyDescriptor::Read(TvxReader& reader) {
  TvxBaseKeyDescriptor::Read(reader);
  ReadVersion(reader, *this, kRefBodyVersion, kRefBodyVersion);
}

void TvxCompKeyDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseKeyDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kCompBodyVersion);
  writer.WriteInteger(KeyFieldCount());
  for (const auto& keyField : keyFields_) {
    writer.WriteString(keyField->ClassName());
    writer.WriteInteger(keyField->GetFieldNumber());
    keyField->Write(writer, engineVersion);
  }
}

void TvxCompKeyDescriptor::Read(TvxReader& reader) {
  TvxBaseKeyDescriptor::Read(reader);
  ReadVersion(reader, *this, kCompBodyVersion, kCompBodyVersion);
  const int32_t count = ReadCount(reader, *this);
  ClearKeyFields();
  for (int32_t i = 0; i < count; ++i) {
    const auto* cls = ReadClass<TvxKeyFieldDescriptor>(reader, *this, "KeyFieldDescriptor");
    const int32_t fieldNumber = reader.ReadInteger();
    AddKeyField(fieldNumber, cls)->Read(reader);
  }
}

void TvxNoNullCompKeyDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxCompKeyDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kNoNullBodyVersion);
}

void TvxNoNullCompKeyDescriptor::Read(TvxReader& reader) {
  TvxCompKeyDescriptor::Read(reader);
  ReadVersion(reader, *this, kNoNullBodyVersion, kNoNullBodyVersion);
}

void TvxKeyFieldDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  const bool older = OlderEngine(engineVersion);
  if (older) {
    const bool localeTravels = InheritsFrom(TvxExtTextKeyFieldDescriptor::ClassInfo());
    if ((GetOwnLocaleDescriptor() && !localeTravels) || overrideBytes_ > 0 || overrideChars_ > 0)
      diError(kIncompatibleVersion);
  }
  const int32_t version = older ? 1 : kBodyVersion;
  TvxLocalizedDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(version);
  writer.WriteString(description_);
  writer.WriteString(engine_);
  writer.WriteBoolean(ascending_);
  if (version >= 2) WriteLocale(writer, engineVersion);
  writer.WriteInteger(overrideBytes_);
  writer.WriteInteger(overrideChars_);
  writer.WriteString(vxNullBehaviourNames[nullBehaviour_ <= nbFilterNonNull ? nullBehaviour_ : nbTop]);
}

void TvxKeyFieldDescriptor::Read(TvxReader& reader) {
  TvxLocalizedDictionaryItem::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kBodyVersion);
  description_ = reader.ReadString();
  engine_ = reader.ReadString();
  ascending_ = reader.ReadBoolean();
  if (version >= 2)
    ReadLocale(reader);
  else if (GetOwnLocaleDescriptor())
    RemoveLocaleDescriptor();
  overrideBytes_ = reader.ReadInteger();
  overrideChars_ = reader.ReadInteger();
  std::string nullBehaviour = reader.ReadString();
  if (!vxNullBehaviourFromName(nullBehaviour, nullBehaviour_)) diError(kIncompatibleStream);
  kfdKeyChanged();
}

void TvxTextKeyFieldDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxKeyFieldDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kTextBodyVersion);
  writer.WriteBoolean(ignoreCase_);
}

void TvxTextKeyFieldDescriptor::Read(TvxReader& reader) {
  TvxKeyFieldDescriptor::Read(reader);
  ReadVersion(reader, *this, kTextBodyVersion, kTextBodyVersion);
  ignoreCase_ = reader.ReadBoolean();
}

// Below 20000: Int 1, the locale id (0 without an own locale) and five
// Booleans, the own locale's flags or all false.
void TvxExtTextKeyFieldDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  const TvxLocaleDescriptor* locale = GetOwnLocaleDescriptor();
  const bool older = OlderEngine(engineVersion);
  if (older && locale && locale->GetCodePageOverride() != 0) diError(kIncompatibleVersion);
  TvxTextKeyFieldDescriptor::Write(writer, engineVersion);
  if (!older) {
    writer.WriteInteger(kExtBodyVersion);
    WriteLocale(writer, engineVersion);
    return;
  }
  writer.WriteInteger(1);
  writer.WriteInteger(locale ? static_cast<int32_t>(locale->GetLocale()) : 0);
  writer.WriteBoolean(locale && locale->GetIgnoreKanaType());
  writer.WriteBoolean(locale && locale->GetIgnoreNonSpace());
  writer.WriteBoolean(locale && locale->GetIgnoreSymbols());
  writer.WriteBoolean(locale && locale->GetIgnoreWidth());
  writer.WriteBoolean(locale && locale->GetStringSort());
}

// Version 1 after a locale id of 0: the five Booleans are read when they
// follow (both forms of the older engines read).
void TvxExtTextKeyFieldDescriptor::Read(TvxReader& reader) {
  TvxTextKeyFieldDescriptor::Read(reader);
  const int32_t version = ReadVersion(reader, *this, 1, kExtBodyVersion);
  if (version >= 2) {
    ReadLocale(reader);
    return;
  }
  if (GetOwnLocaleDescriptor()) RemoveLocaleDescriptor();
  const int32_t localeId = reader.ReadInteger();
  if (localeId != 0) {
    TvxLocaleDescriptor* locale = AddLocaleDescriptor();
    locale->SetLocale(static_cast<uint32_t>(localeId));
    locale->SetIgnoreKanaType(reader.ReadBoolean());
    locale->SetIgnoreNonSpace(reader.ReadBoolean());
    locale->SetIgnoreSymbols(reader.ReadBoolean());
    locale->SetIgnoreWidth(reader.ReadBoolean());
    locale->SetStringSort(reader.ReadBoolean());
    return;
  }
  const TvxValueType next = reader.NextValue();
  if (next == vaFalse || next == vaTrue)
    for (int i = 0; i < 5; ++i) reader.ReadBoolean();
}

// =============================================================================
// Default values and validations.
// =============================================================================
// Below 20000 nothing follows the header: only the default settings travel.
void TvxBaseDefaultValueDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  if (OlderEngine(engineVersion)) {
    const bool defaults = applyOnInsert_ && !applyOnModify_ && !overwrite_ &&
                          applyAt_ == (vxApplyAtServer | vxApplyAtClient);
    if (!defaults) diError(kIncompatibleVersion);
    TvxDictionaryItem::Write(writer, engineVersion);
    return;
  }
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteIdent("BDVD");
  writer.WriteInteger(kBodyVersion);
  writer.WriteBoolean(applyOnInsert_);
  writer.WriteBoolean(applyOnModify_);
  writer.WriteBoolean(overwrite_);
  writer.WriteBoolean(HasBit(applyAt_, vxApplyAtServer));
  writer.WriteBoolean(HasBit(applyAt_, vxApplyAtClient));
}

void TvxBaseDefaultValueDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  if (reader.NextValue() != vaIdent) {
    applyOnInsert_ = true;
    applyOnModify_ = false;
    overwrite_ = false;
    applyAt_ = vxApplyAtServer | vxApplyAtClient;
    return;
  }
  reader.ReadIdent();
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  applyOnInsert_ = reader.ReadBoolean();
  applyOnModify_ = reader.ReadBoolean();
  overwrite_ = reader.ReadBoolean();
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  applyAt_ = static_cast<TvxApplyAt>((server ? vxApplyAtServer : 0) | (client ? vxApplyAtClient : 0));
}

// The value is first brought in line with the field (converted to its
// current settings), so that its bytes have the field's stored length.
void TvxConstDefaultValueDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  const_cast<TvxConstDefaultValueDescriptor*>(this)->SyncWithField(true);
  TvxBaseDefaultValueDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kConstBodyVersion);
  TvxFieldDescriptor* field = GetField();
  WriteRaw(writer, value_, field ? field->GetLength() : static_cast<int32_t>(value_.size()));
}

void TvxConstDefaultValueDescriptor::Read(TvxReader& reader) {
  TvxBaseDefaultValueDescriptor::Read(reader);
  ReadVersion(reader, *this, kConstBodyVersion, kConstBodyVersion);
  TvxFieldDescriptor* field = GetField();
  const int32_t n = field ? field->GetLength() : 0;
  TvxByteArray bytes = ReadRaw(reader, *this, n);
  cdvTakeFieldSettings();
  fieldLength_ = n;
  value_ = std::move(bytes);
}

void TvxBaseFieldValidationDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  writer.WriteInteger(kBodyVersion);
  const TvxApplyAt at = GetApplyAt();
  writer.WriteBoolean(HasBit(at, vxApplyAtServer));
  writer.WriteBoolean(HasBit(at, vxApplyAtClient));
}

void TvxBaseFieldValidationDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadVersion(reader, *this, kBodyVersion, kBodyVersion);
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  SetApplyAt(static_cast<TvxApplyAt>((server ? vxApplyAtServer : 0) | (client ? vxApplyAtClient : 0)));
}

// The bounds have the owning field's stored length.
void TvxMinMaxValidationDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseFieldValidationDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kMinMaxBodyVersion);
  TvxFieldDescriptor* field = GetField();
  const int32_t n = field ? field->GetLength() : 0;
  writer.WriteBoolean(minimum_.has_value());
  if (minimum_) WriteRaw(writer, *minimum_, n);
  writer.WriteBoolean(maximum_.has_value());
  if (maximum_) WriteRaw(writer, *maximum_, n);
  WriteOptional(writer, keyField_.get(), engineVersion);
}

void TvxMinMaxValidationDescriptor::Read(TvxReader& reader) {
  TvxBaseFieldValidationDescriptor::Read(reader);
  ReadVersion(reader, *this, kMinMaxBodyVersion, kMinMaxBodyVersion);
  TvxFieldDescriptor* field = GetField();
  const int32_t n = field ? field->GetLength() : 0;
  minimum_.reset();
  if (reader.ReadBoolean()) minimum_ = ReadRaw(reader, *this, n);
  maximum_.reset();
  if (reader.ReadBoolean()) maximum_ = ReadRaw(reader, *this, n);
  RemoveKeyField();
  if (reader.ReadBoolean())
    AddKeyField(ReadClass<TvxKeyFieldDescriptor>(reader, *this, "KeyFieldDescriptor"))->Read(reader);
}

void TvxNoChangeValidationDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseFieldValidationDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kNoChangeBodyVersion);
  WriteOptional(writer, keyField_.get(), engineVersion);
}

void TvxNoChangeValidationDescriptor::Read(TvxReader& reader) {
  TvxBaseFieldValidationDescriptor::Read(reader);
  ReadVersion(reader, *this, kNoChangeBodyVersion, kNoChangeBodyVersion);
  RemoveKeyField();
  if (reader.ReadBoolean())
    AddKeyField(ReadClass<TvxKeyFieldDescriptor>(reader, *this, "KeyFieldDescriptor"))->Read(reader);
}

void TvxSqlCheckValidationDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseFieldValidationDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kSqlCheckBodyVersion);
  writer.WriteWideString(expression_);
  writer.WriteString(errorMessage_);
}

void TvxSqlCheckValidationDescriptor::Read(TvxReader& reader) {
  TvxBaseFieldValidationDescriptor::Read(reader);
  ReadVersion(reader, *this, kSqlCheckBodyVersion, kSqlCheckBodyVersion);
  expression_ = reader.ReadWideString();
  errorMessage_ = reader.ReadString();
}

void TvxFieldValidationsDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  NeedCurrentBodies(*this, engineVersion);
  TvxDictionaryItem::Write(writer, engineVersion);
  WriteNamedItems(writer, items_, kBodyVersion, engineVersion);
}

void TvxFieldValidationsDescriptor::Read(TvxReader& reader) {
  TvxDictionaryItem::Read(reader);
  ReadNamedItems<TvxBaseFieldValidationDescriptor>(
      reader, *this, kBodyVersion, "ValidationDescriptor", [&] { Clear(); },
      [&](const std::string& name, const auto* cls) { return AddValidation(name, cls); });
}

// =============================================================================
// Top level.
// =============================================================================
namespace {

// What the older layout (versions 1 and 2) cannot hold: a table locale,
// GUID and BCD fields, and, since it has no place for them either, nested
// tables, table-level validations and an auto-increment descriptor other
// than the default one in file 0 (its reader rebuilds a default one from
// the engine name alone).
void CheckOlderLayoutHolds(const TvxDataDictionary& dictionary) {
  bool holds = !dictionary.GetOwnLocaleDescriptor() && dictionary.GetTablesDescriptor()->Count() == 0 &&
               !dictionary.GetFieldsDescriptor()->GetValidations();
  const TvxFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  for (int i = 0; holds && i < fields.Count(); ++i)
    if (vxFieldTypeInSet(fields.GetField(i)->GetFieldType(), vxVersion3FieldTypes)) holds = false;
  if (const TvxBaseAutoIncDescriptor* autoInc = dictionary.GetAutoIncDescriptor())
    if (&autoInc->GetClassInfo() != &TvxBaseAutoIncDescriptor::ClassInfo() || autoInc->GetFileNumber() != 0)
      holds = false;
  if (!holds) dictionary.diErrorMsg(kIncompatibleStream, kHigherVersionRequired);
}

void WriteCurrentLayout(const TvxDataDictionary& dictionary, TvxWriter& writer, int32_t engineVersion) {
  writer.WriteIdent("StreamDescriptor");
  WriteOptional(writer, dictionary.GetStreamDescriptor(), engineVersion);
  writer.WriteIdent("FilesDescriptor");
  WriteOptional(writer, dictionary.GetFilesDescriptor(), engineVersion);
  dictionary.Write(writer, engineVersion);
  writer.WriteIdent("CurrentID");
  writer.WriteInteger(dictionary.GetCurrentID());
}

void WriteOlderLayout(const TvxDataDictionary& dictionary, TvxWriter& writer, int32_t engineVersion,
                      int32_t layoutVersion) {
  const TvxBaseStreamDescriptor* stream = dictionary.GetStreamDescriptor();
  const TvxBaseAutoIncDescriptor* autoInc = dictionary.GetAutoIncDescriptor();
  const TvxMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
  const TvxBaseBlobDescriptor* blob = dictionary.GetBlobDescriptor();
  writer.WriteString(stream ? stream->GetStreamEngine() : std::string(vxDefaultEngineName));
  writer.WriteString(autoInc ? autoInc->GetAutoIncEngine() : std::string(vxDefaultEngineName));
  writer.WriteString(indices ? indices->GetIndexEngine() : std::string(vxDefaultEngineName));
  writer.WriteIdent("RecordDescriptor");
  WriteOptional(writer, dictionary.GetRecordDescriptor(), engineVersion);
  writer.WriteIdent("BlobDescriptor");
  WriteOptional(writer, blob, engineVersion);

  const TvxFilesDescriptor& files = *dictionary.GetFilesDescriptor();
  writer.WriteIdent("FileDescriptor");
  writer.WriteInteger(files.Count());
  for (int i = 0; i < files.Count(); ++i) {
    const TvxFileDescriptor& file = *files.GetFile(i);
    writer.WriteString(file.ClassName());
    writer.WriteString(file.GetExtension());
    writer.WriteInteger(i == 0 ? 0 : (blob && blob->GetFileNumber() == i ? 2 : 1));
    file.Write(writer, engineVersion);
  }

  const TvxFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  writer.WriteIdent("FieldDescriptor");
  writer.WriteInteger(fields.Count());
  for (int i = 0; i < fields.Count(); ++i) WriteFieldEntry(writer, *fields.GetField(i), engineVersion);

  writer.WriteIdent("IndexDescriptor");
  if (indices) {
    writer.WriteInteger(indices->Count());
    for (int i = 0; i < indices->Count(); ++i) WriteIndexEntry(writer, *indices->GetIndex(i), engineVersion);
    writer.WriteInteger(indices->GetDefaultIndex());
  } else {
    writer.WriteInteger(0);
    writer.WriteInteger(-1);
  }
  writer.WriteInteger(fields.GetLogicalLength());
  if (layoutVersion == 2) writer.WriteInteger(fields.GetNullBitmapOffset());

  const TvxCustomDescsDescriptor& customs = *dictionary.GetCustomDescsDescriptor();
  writer.WriteIdent("CustomDescriptor");
  writer.WriteInteger(customs.Count());
  for (int i = 0; i < customs.Count(); ++i) {
    const TvxBaseCustomDescriptor& custom = *customs.GetCustom(i);
    writer.WriteString(custom.ClassName());
    writer.WriteString(custom.GetName());
    custom.Write(writer, engineVersion);
  }
}

void ReadCurrentLayout(TvxDataDictionary& dictionary, TvxReader& reader) {
  ExpectIdent(reader, dictionary, "StreamDescriptor");
  if (reader.ReadBoolean())
    dictionary.AddStreamDescriptor(ReadClass<TvxBaseStreamDescriptor>(reader, dictionary, "StreamDescriptor"))
        ->Read(reader);
  ExpectIdent(reader, dictionary, "FilesDescriptor");
  ReadExistingMember<TvxFilesDescriptor>(reader, dictionary, *dictionary.GetFilesDescriptor(), "FilesDescriptor");
  dictionary.Read(reader);
  ExpectIdent(reader, dictionary, "CurrentID");
  dictionary.SetCurrentID(reader.ReadInteger());
}

// The older layout names the stream, auto-increment and indices engines
// only: each is rebuilt as a default descriptor with that engine.
void ReadOlderLayout(TvxDataDictionary& dictionary, TvxReader& reader, int32_t layoutVersion) {
  std::string streamEngine = reader.ReadString();
  std::string autoIncEngine = reader.ReadString();
  std::string indicesEngine = reader.ReadString();
  dictionary.AddStreamDescriptor()->SetStreamEngine(streamEngine);
  dictionary.AddAutoIncDescriptor()->SetAutoIncEngine(autoIncEngine);
  TvxMainIndicesDescriptor* indices = dictionary.AddIndicesDescriptor();
  indices->SetIndexEngine(indicesEngine);

  ExpectIdent(reader, dictionary, "RecordDescriptor");
  dictionary.RemoveRecordDescriptor();
  if (reader.ReadBoolean())
    dictionary.AddRecordDescriptor(ReadClass<TvxBaseRecordDescriptor>(reader, dictionary, "RecordDescriptor"))
        ->Read(reader);
  else
    dictionary.AddRecordDescriptor();
  ExpectIdent(reader, dictionary, "BlobDescriptor");
  dictionary.RemoveBlobDescriptor();
  if (reader.ReadBoolean())
    dictionary.AddBlobDescriptor(ReadClass<TvxBaseBlobDescriptor>(reader, dictionary, "BlobDescriptor"))->Read(reader);
  else
    dictionary.AddBlobDescriptor();

  // Files: kind 0 is file 0 (no extension), 2 the BLOB file, 1 any other.
  TvxFilesDescriptor& files = *dictionary.GetFilesDescriptor();
  ExpectIdent(reader, dictionary, "FileDescriptor");
  const int32_t fileCount = ReadCount(reader, dictionary);
  for (int32_t i = 0; i < fileCount; ++i) {
    const auto* cls = ReadClass<TvxFileDescriptor>(reader, dictionary, "FileDescriptor");
    std::string extension = reader.ReadString();
    const int32_t kind = reader.ReadInteger();
    if (kind == 0) {
      if (i != 0) dictionary.diError(kIncompatibleStream);
      extension.clear();
    } else if (kind != 1 && kind != 2) {
      dictionary.diError(kIncompatibleStream);
    }
    TvxBaseBlobDescriptor* blob = dictionary.GetBlobDescriptor();
    if (kind == 2 && blob && blob->GetFileNumber() != 0 && blob->GetFileNumber() != i)
      dictionary.diErrorMsg(10004, "A BLOB file has already been defined");
    std::unique_ptr<TvxFileDescriptor> created(cls->Create(&files, extension));
    TvxFileDescriptor* file = created.get();
    files.fdsAppend(std::move(created));
    file->Read(reader);
    if (kind == 2 && blob) blob->fbdSetStoredFileNumber(i);
  }

  TvxFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  ExpectIdent(reader, dictionary, "FieldDescriptor");
  const int32_t fieldCount = ReadCount(reader, dictionary);
  for (int32_t i = 0; i < fieldCount; ++i) ReadFieldEntry(reader, fields, dictionary);

  ExpectIdent(reader, dictionary, "IndexDescriptor");
  const int32_t indexCount = ReadCount(reader, dictionary);
  for (int32_t i = 0; i < indexCount; ++i) ReadIndexEntry(reader, *indices, dictionary);
  const int32_t defaultIndex = reader.ReadInteger();
  if (indexCount == 0)
    dictionary.RemoveIndicesDescriptor();
  else
    indices->SetDefaultIndex(defaultIndex);

  const int32_t logicalLength = reader.ReadInteger();
  const int32_t nullBitmapOffset = layoutVersion == 2 ? reader.ReadInteger() : logicalLength;
  fields.fdsSetStoredLayout(logicalLength, nullBitmapOffset);

  TvxCustomDescsDescriptor& customs = *dictionary.GetCustomDescsDescriptor();
  ExpectIdent(reader, dictionary, "CustomDescriptor");
  const int32_t customCount = ReadCount(reader, dictionary);
  for (int32_t i = 0; i < customCount; ++i) {
    const auto* cls = ReadClass<TvxBaseCustomDescriptor>(reader, dictionary, "CustomDescriptor");
    std::string name = reader.ReadString();
    customs.AddCustom(name, cls)->Read(reader);
  }
}

}  // namespace

void vxWriteDictionary(const TvxDataDictionary& dictionary, TvxWriter& writer, int32_t engineVersion) {
  int32_t layoutVersion = dictionary.GetVersion();
  if (layoutVersion < 1 || layoutVersion > vxCurrentLayoutVersion) dictionary.diError(kIncompatibleStream);
  if (OlderEngine(engineVersion) && layoutVersion > 2) layoutVersion = 2;
  if (layoutVersion < vxCurrentLayoutVersion) CheckOlderLayoutHolds(dictionary);

  writer.WriteIdent(kSignature);
  writer.WriteInteger(layoutVersion);
  char signature[4] = {};
  const std::string& stored = dictionary.GetHeaderSignature();
  std::memcpy(signature, stored.data(), stored.size() < 4 ? stored.size() : 4);
  writer.Write(signature, 4);
  writer.WriteString(dictionary.GetEncryptionEngine());
  if (layoutVersion == vxCurrentLayoutVersion)
    WriteCurrentLayout(dictionary, writer, engineVersion);
  else
    WriteOlderLayout(dictionary, writer, engineVersion, layoutVersion);
  writer.WriteIdent(kSignature);
}

void vxWriteDictionaryToStream(const TvxDataDictionary& dictionary, TvxStream* stream, int32_t engineVersion) {
  // A read-only dictionary (an open table's) is written once per change.
  if (dictionary.ddWriteKeptForm(stream, engineVersion)) return;
  TvxWriter writer(stream);
  vxWriteDictionary(dictionary, writer, engineVersion);
  writer.FlushBuffer();
}

int32_t TvxDataDictionary::ReadFromStream(TvxStream* stream, std::string_view baseName) {
  try {
    Reset(true);
    baseName_ = baseName;
    {
      TvxReader reader(stream);
      ReadFromReader(reader);
    }
    Upgrade(false);
  } catch (...) {
    Reset(false);
    throw;
  }
  return 0;
}

void TvxDataDictionary::ReadFromReader(TvxReader& reader) {
  TvxIdentifierScope identifiers;
  Changed();
  ExpectIdent(reader, *this, kSignature);
  const int32_t layoutVersion = ReadVersion(reader, *this, 1, vxCurrentLayoutVersion);
  version_ = layoutVersion;
  char signature[4];
  reader.Read(signature, 4);
  std::string_view stored(signature, 4);
  if (stored != vxHeaderSignature1 && stored != vxHeaderSignature2) diError(kIncompatibleStream);
  headerSignature_ = stored;
  encryptionEngine_ = reader.ReadString();
  RemoveStreamDescriptor();
  if (layoutVersion == vxCurrentLayoutVersion)
    ReadCurrentLayout(*this, reader);
  else
    ReadOlderLayout(*this, reader, layoutVersion);
  ExpectIdent(reader, *this, kSignature);
  // Items read took their stored identifiers; later ones must not meet them.
  const int32_t maxIdentifier = MaxIdentifier(*this);
  if (currentID_ < maxIdentifier) currentID_ = maxIdentifier;
}
