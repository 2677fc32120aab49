// The DDL family: column and constraint definitions, CREATE TABLE, CREATE/DROP INDEX, DROP TABLE and ALTER TABLE.
#include "vxsqlDataDef.h"

#include <algorithm>

#include "vxllFormat.h"
#include "vxllUtils.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlLiterals.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"

namespace {

template <class T>
void CloneList(std::vector<std::unique_ptr<T>>& target, const std::vector<std::unique_ptr<T>>& source,
               TvxSqlNode* parent) {
  target.clear();
  for (const auto& item : source) target.push_back(vxSqlCloneAs(item.get(), parent));
}

template <class T>
bool ListsEqual(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!vxSqlNodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

template <class T>
void WriteList(TvxSqlPSMWriter& writer, const std::vector<std::unique_ptr<T>>& list) {
  writer.WriteInteger(static_cast<int32_t>(list.size()));
  for (const auto& item : list) writer.WriteNode(*item);
}

template <class T>
void ReadList(TvxSqlPSMReader& reader, std::vector<std::unique_ptr<T>>& list, TvxSqlNode* parent) {
  list.clear();
  const int32_t n = reader.ReadCount();
  for (int32_t i = 0; i < n; ++i) list.push_back(reader.ReadNodeAs<T>(parent));
}

}  // namespace

std::string vxSqlReferencedTableOfDetailIndex(const std::string& indexName) {
  const size_t prefix = std::string(vxSqlForeignKeyIndexPrefix).size();
  if (indexName.size() <= prefix) return {};
  const size_t dollar = indexName.find('$', prefix);
  return dollar == std::string::npos ? std::string() : indexName.substr(dollar + 1);
}

std::string vxSqlTrimName(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool vxSqlForeignKeyTypesPair(uint8_t referenced, uint8_t local) {
  if (referenced == local) return true;
  return (vxSqlIsNumericType(referenced) && vxSqlIsNumericType(local)) ||
         (vxSqlIsStringType(referenced) && vxSqlIsStringType(local)) ||
         (vxSqlIsDateTimeType(referenced) && vxSqlIsDateTimeType(local));
}

std::unique_ptr<TvxSqlTableProxy> vxSqlOpenTable(TvxSqlDatabaseProxy* target, TvxSqlNode* owner,
                                                 const std::string& name, int32_t mode) {
  if (!target) return nullptr;
  return std::unique_ptr<TvxSqlTableProxy>(target->OpenTable(owner, "", name, "", mode, false, ""));
}

void TvxSqlDDLRootNode::CheckNotInAtomicBlock() {
  if (IsDDL()) vxSqlCheckNotInAtomicBlock(this);
}

// ---- TvxSqlTableElement ----------------------------------------------------------------------

TvxSqlTableElement::TvxSqlTableElement(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlTableElement::~TvxSqlTableElement() = default;

std::string TvxSqlTableElement::GetName() const { return Column ? Column->scGetName() : std::string(); }

int32_t TvxSqlTableElement::GetLocale() {
  if (Locale == 0 && !Collation.Get().empty()) {
    const int32_t id = vxLocaleFromName(Collation.Get());
    if (id == -1) vxSqlRaiseFmt("Invalid collation name:%s", Collation.Get().c_str());
    Locale = id;
  }
  return Locale;
}

int32_t TvxSqlTableElement::GetCodePage() {
  if (CodePage == 0 && !CharacterSet.Get().empty()) {
    const int32_t cp = vxCodePageFromName(CharacterSet.Get());
    if (cp == -1) vxSqlRaiseFmt("Invalid character set:%s", CharacterSet.Get().c_str());
    CodePage = cp;
  }
  return CodePage;
}

void TvxSqlTableElement::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlTableElement&>(source);
  Column = vxSqlCloneAs(s.Column.get(), this);
  FieldType = s.FieldType;
  Size = s.Size;
  Decimals = s.Decimals;
  NotNull = s.NotNull;
  References = s.References;
  PrimaryKey = s.PrimaryKey;
  Unique = s.Unique;
  DefaultKind = s.DefaultKind;
  DefaultLiteral = vxSqlCloneAs(s.DefaultLiteral.get(), this);
  Description = s.Description;
  ReferencedTable = s.ReferencedTable;
  ReferencedColumn = vxSqlCloneAs(s.ReferencedColumn.get(), this);
  UpdateRule = s.UpdateRule;
  DeleteRule = s.DeleteRule;
  PrimaryKeyName = s.PrimaryKeyName;
  UniqueName = s.UniqueName;
  CheckName = s.CheckName;
  ForeignKeyName = s.ForeignKeyName;
  CheckCondition = vxSqlCloneAs(s.CheckCondition.get(), this);
  Collation = s.Collation;
  Locale = s.Locale;
  CharacterSet = s.CharacterSet;
  CodePage = s.CodePage;
  CompareFlags = vxSqlCloneNode(s.CompareFlags.get(), this);
  AutoIncSeed = s.AutoIncSeed;
  AutoIncStep = s.AutoIncStep;
}

bool TvxSqlTableElement::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  auto* self = const_cast<TvxSqlTableElement*>(this);
  auto* o = const_cast<TvxSqlTableElement*>(static_cast<const TvxSqlTableElement*>(other));
  return vxSqlNodesEqual(CheckCondition.get(), o->CheckCondition.get()) &&
         vxSqlNodesEqual(CompareFlags.get(), o->CompareFlags.get()) && vxSqlNodesEqual(Column.get(), o->Column.get()) &&
         vxSqlNodesEqual(DefaultLiteral.get(), o->DefaultLiteral.get()) && FieldType == o->FieldType &&
         Size == o->Size && NotNull == o->NotNull && PrimaryKey == o->PrimaryKey && Unique == o->Unique &&
         Description.Get() == o->Description.Get() && References == o->References &&
         ReferencedTable.Get() == o->ReferencedTable.Get() &&
         vxSqlNodesEqual(ReferencedColumn.get(), o->ReferencedColumn.get()) &&
         PrimaryKeyName.Get() == o->PrimaryKeyName.Get() && UniqueName.Get() == o->UniqueName.Get() &&
         CheckName.Get() == o->CheckName.Get() && ForeignKeyName.Get() == o->ForeignKeyName.Get() &&
         self->GetLocale() == o->GetLocale() && Collation.Get() == o->Collation.Get() &&
         self->GetCodePage() == o->GetCodePage() && CharacterSet.Get() == o->CharacterSet.Get() &&
         UpdateRule == o->UpdateRule && DeleteRule == o->DeleteRule && AutoIncSeed == o->AutoIncSeed &&
         AutoIncStep == o->AutoIncStep;
}

void TvxSqlTableElement::LoadFromStream(TvxSqlPSMReader& reader) {
  Column = reader.ReadNodeAs<TvxSqlColumn>(this);
  CheckCondition = reader.ReadOptionalNodeAs<TvxSqlCondExp>(this);
  CompareFlags = reader.ReadOptionalNode(this);
  const int32_t type = reader.ReadInteger();
  if (type < 0 || type >= vxFieldTypeCount) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  FieldType = static_cast<uint8_t>(type);
  Size = reader.ReadInteger();
  Decimals = reader.ReadInteger();
  DefaultKind = reader.ReadInteger();
  if (DefaultKind == 1) DefaultLiteral = reader.ReadNodeAs<TvxSqlLiteral>(this);
  Description.Set(reader.ReadWideString());
  NotNull = reader.ReadBoolean();
  Locale = reader.ReadInteger();
  Collation.Set(reader.ReadString());
  CodePage = reader.ReadInteger();
  CharacterSet.Set(reader.ReadString());
  PrimaryKey = reader.ReadBoolean();
  Unique = reader.ReadBoolean();
  References = reader.ReadBoolean();
  ReferencedTable.Set(reader.ReadString());
  ReferencedColumn = reader.ReadOptionalNodeAs<TvxSqlColumn>(this);
  UpdateRule = reader.ReadInteger();
  DeleteRule = reader.ReadInteger();
  PrimaryKeyName.Set(reader.ReadString());
  UniqueName.Set(reader.ReadString());
  CheckName.Set(reader.ReadString());
  ForeignKeyName.Set(reader.ReadString());
  if (FieldType == vxtAutoInc) {
    AutoIncSeed = reader.ReadInteger();
    AutoIncStep = reader.ReadInteger();
  }
}

void TvxSqlTableElement::SaveToStream(TvxSqlPSMWriter& writer) const {
  auto* self = const_cast<TvxSqlTableElement*>(this);
  if (Column) writer.WriteNode(*Column);
  writer.WriteOptionalNode(CheckCondition.get());
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(FieldType);
  writer.WriteInteger(Size);
  writer.WriteInteger(Decimals);
  writer.WriteInteger(DefaultKind);
  if (DefaultKind == 1) {
    if (!DefaultLiteral) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
    writer.WriteNode(*DefaultLiteral);
  }
  writer.WriteWideString(Description.Get());
  writer.WriteBoolean(NotNull);
  writer.WriteInteger(self->GetLocale());
  writer.WriteString(Collation.Get());
  writer.WriteInteger(self->GetCodePage());
  writer.WriteString(CharacterSet.Get());
  writer.WriteBoolean(PrimaryKey);
  writer.WriteBoolean(Unique);
  writer.WriteBoolean(References);
  writer.WriteString(ReferencedTable.Get());
  writer.WriteOptionalNode(ReferencedColumn.get());
  writer.WriteInteger(UpdateRule);
  writer.WriteInteger(DeleteRule);
  writer.WriteString(PrimaryKeyName.Get());
  writer.WriteString(UniqueName.Get());
  writer.WriteString(CheckName.Get());
  writer.WriteString(ForeignKeyName.Get());
  if (FieldType == vxtAutoInc) {
    writer.WriteInteger(AutoIncSeed);
    writer.WriteInteger(AutoIncStep);
  }
}

static const char16_t* RuleText(int32_t rule) {
  switch (rule) {
    case 0:
      return u"CASCADE";
    case 2:
      return u"SET NULL";
    case 3:
      return u"SET DEFAULT";
    default:
      return u"RESTRICT";
  }
}

void TvxSqlTableElement::GetSQL(std::u16string& text) const {
  auto* self = const_cast<TvxSqlTableElement*>(this);
  text.clear();
  vxSqlAppendSQL(text, Column.get());
  text += vxSqlWide(FieldTypeToSqlText(FieldType, Decimals, Size));
  if (FieldType == vxtAutoInc)
    text += vxSqlWide(vxFormat("(%d, %d)", static_cast<int>(AutoIncSeed), static_cast<int>(AutoIncStep)));
  vxSqlAppendSQL(text, CompareFlags.get());
  text += u" DEFAULT ";
  if (DefaultLiteral)
    text += DefaultLiteral->SQLText();
  else
    text += u"NULL ";
  if (NotNull) text += u" NOT NULL";
  if (PrimaryKey) text += u" PRIMARY KEY";
  if (Unique) text += u" UNIQUE";
  if (CheckCondition) text += u"CHECK(" + CheckCondition->SQLText() + u") ";
  if (References) {
    text += u" FOREIGN KEY REFERENCES " + vxSqlWide(ReferencedTable.Get());
    if (ReferencedColumn) text += u" (" + ReferencedColumn->SQLText() + u")";
    text += std::u16string(u" ON UPDATE ") + RuleText(UpdateRule);
    text += std::u16string(u" ON DELETE ") + RuleText(DeleteRule);
  }
  if (!Collation.Get().empty())
    text += u" COLLATION '" + vxSqlWide(Collation.Get()) + u"'";
  else if (self->GetLocale() != 0)
    text += vxSqlWide(vxFormat(" LOCALE %d", static_cast<int>(Locale)));
  if (!CharacterSet.Get().empty())
    text += u" CHARACTER SET '" + vxSqlWide(CharacterSet.Get()) + u"'";
  else if (self->GetCodePage() != 0)
    text += vxSqlWide(vxFormat(" CODEPAGE %d", static_cast<int>(CodePage)));
}

void TvxSqlTableElement::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Column) Column->EnumNodes(callback, userData, data, deep);
  if (DefaultLiteral) DefaultLiteral->EnumNodes(callback, userData, data, deep);
  if (CheckCondition) CheckCondition->EnumNodes(callback, userData, data, deep);
  if (CompareFlags) CompareFlags->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlTableConstraint -----------------------------------------------------------------

TvxSqlTableConstraint::TvxSqlTableConstraint(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlTableConstraint::~TvxSqlTableConstraint() = default;

TvxSqlColumn* TvxSqlTableConstraint::AddColumn(std::unique_ptr<TvxSqlColumn> column) {
  Columns.push_back(std::move(column));
  return Columns.back().get();
}

TvxSqlColumn* TvxSqlTableConstraint::AddReferencedColumn(std::unique_ptr<TvxSqlColumn> column) {
  ReferencedColumns.push_back(std::move(column));
  return ReferencedColumns.back().get();
}

void TvxSqlTableConstraint::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlTableConstraint&>(source);
  Name = s.Name;
  PrimaryKey = s.PrimaryKey;
  Unique = s.Unique;
  CheckCondition = vxSqlCloneAs(s.CheckCondition.get(), this);
  CloneList(Columns, s.Columns, this);
  ReferencedTable = s.ReferencedTable;
  CloneList(ReferencedColumns, s.ReferencedColumns, this);
  UpdateRule = s.UpdateRule;
  DeleteRule = s.DeleteRule;
}

bool TvxSqlTableConstraint::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlTableConstraint*>(other);
  return vxSqlNodesEqual(CheckCondition.get(), o->CheckCondition.get()) && ListsEqual(Columns, o->Columns) &&
         ListsEqual(ReferencedColumns, o->ReferencedColumns) && PrimaryKey == o->PrimaryKey && Unique == o->Unique &&
         ReferencedTable.Get() == o->ReferencedTable.Get() && DeleteRule == o->DeleteRule &&
         UpdateRule == o->UpdateRule;
}

void TvxSqlTableConstraint::LoadFromStream(TvxSqlPSMReader& reader) {
  CheckCondition = reader.ReadOptionalNodeAs<TvxSqlCondExp>(this);
  Name.Set(reader.ReadString());
  ReadList(reader, Columns, this);
  PrimaryKey = reader.ReadBoolean();
  Unique = reader.ReadBoolean();
  ReferencedTable.Set(reader.ReadString());
  ReferencedColumns.clear();
  UpdateRule = DeleteRule = 0;
  if (reader.Version >= 2) {
    ReadList(reader, ReferencedColumns, this);
    DeleteRule = reader.ReadInteger();
    UpdateRule = reader.ReadInteger();
  }
}

void TvxSqlTableConstraint::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(CheckCondition.get());
  writer.WriteString(Name.Get());
  WriteList(writer, Columns);
  writer.WriteBoolean(PrimaryKey);
  writer.WriteBoolean(Unique);
  writer.WriteString(ReferencedTable.Get());
  WriteList(writer, ReferencedColumns);
  writer.WriteInteger(DeleteRule);
  writer.WriteInteger(UpdateRule);
}

void TvxSqlTableConstraint::GetSQL(std::u16string& text) const {
  if (CheckCondition) {
    text = u"CHECK(" + CheckCondition->SQLText() + u")";
    return;
  }
  text = PrimaryKey ? u"PRIMARY KEY (" : Unique ? u"UNIQUE (" : u"FOREIGN KEY (";
  for (size_t i = 0; i < Columns.size(); ++i) {
    if (i > 0) text += u", ";
    text += Columns[i]->SQLText();
  }
  text += u") ";
  if (IsForeignKey()) text += u" REFERENCES " + vxSqlWide(ReferencedTable.Get());
}

void TvxSqlTableConstraint::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data,
                                      bool deep) {
  callback(userData, this, data);
  if (CheckCondition) CheckCondition->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlCloneName ---------------------------------------------------------------------------

void TvxSqlCloneName::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCloneName&>(source);
  TableName = s.TableName;
  DatabaseName = s.DatabaseName;
  ClonePosition = s.ClonePosition;
}

bool TvxSqlCloneName::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCloneName*>(other);
  return vxSqlSameText(GetTableName(), o->GetTableName()) && vxSqlSameText(GetDatabaseName(), o->GetDatabaseName()) &&
         ClonePosition == o->ClonePosition;
}

void TvxSqlCloneName::LoadFromStream(TvxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  ClonePosition = reader.ReadInteger();
}

void TvxSqlCloneName::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(GetDatabaseName());
  writer.WriteString(GetTableName());
  writer.WriteInteger(ClonePosition);
}

void TvxSqlCloneName::GetSQL(std::u16string& text) const {
  text = u"LIKE ";
  if (!GetDatabaseName().empty()) text += vxSqlWide(GetDatabaseName()) + u".";
  text += vxSqlWide(GetTableName());
}

void TvxSqlCloneName::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}
