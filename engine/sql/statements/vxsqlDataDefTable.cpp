// CREATE TABLE, CREATE INDEX with its column node, DROP INDEX and DROP TABLE.
#include <algorithm>

#include "vxllFormat.h"
#include "vxllUtils.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlDataDef.h"
#include "vxsqlLiterals.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"

namespace {

std::string Trim(const std::string& s) { return vxSqlTrimName(s); }

// Position of a definition named `name` (ignoring case), -1 when none.
int32_t FindDef(TvxSqlFieldDefList& defs, const std::string& name) {
  for (int32_t i = 0; i < defs.sfdlGetCount(); ++i)
    if (vxSqlSameText(defs.sfdlGetItem(i)->Name, name)) return i;
  return -1;
}

bool IsFilterCondition(TvxSqlCondExp* condition) {
  bool ok = true;
  condition->EnumNodes(
      [&](void*, TvxSqlNode* node, void*) {
        if (node->GetClassInfo().InheritsFrom(TvxSqlFacParm::ClassInfo())) ok = false;
        if (vxSqlClassRefs.Select && node->GetClassInfo().InheritsFrom(*vxSqlClassRefs.Select)) ok = false;
      },
      nullptr, nullptr, true);
  return ok && !condition->IsAggregate(true);
}

std::string CheckText(TvxSqlCondExp* condition) {
  const std::string text = vxSqlNodeText(condition);
  if (!IsFilterCondition(condition)) vxSqlRaiseFmt("The check condition \"%s\" is invalid", text.c_str());
  return text;
}

std::unique_ptr<TvxLocaleDescriptor> MakeLocale(int32_t locale, int32_t codePage, const TvxSqlNode* flags) {
  if (locale == 0 && codePage == 0 && !flags) return nullptr;
  const TvxSqlCompareOptions o = vxSqlGetCompareOptions(flags);
  auto d = std::make_unique<TvxLocaleDescriptor>(nullptr);
  d->SetLocale(static_cast<uint32_t>(locale));
  d->SetCodePageOverride(static_cast<uint16_t>(codePage));
  d->SetIgnoreKanaType(o.IgnoreKanaType);
  d->SetIgnoreNonSpace(o.IgnoreNonSpace);
  d->SetIgnoreSymbols(o.IgnoreSymbols);
  d->SetIgnoreWidth(o.IgnoreWidth);
  d->SetStringSort(o.UseStringSort);
  return d;
}

// The default code of an existing field's default descriptor.
int32_t DefaultCodeOf(TvxFieldDescriptor* field, TvxVariant& value) {
  TvxBaseDefaultValueDescriptor* d = field->GetDefaultValue();
  if (!d) return 0;
  if (auto* c = dynamic_cast<TvxConstDefaultValueDescriptor*>(d)) {
    value = c->cdvGetAsVariant();
    return 1;
  }
  if (dynamic_cast<TvxEmptyDefaultValueDescriptor*>(d)) return 2;
  if (dynamic_cast<TvxAutoGuidDefaultValueDescriptor*>(d)) return 6;
  if (dynamic_cast<TvxCurrentUserDefaultValueDescriptor*>(d)) return 7;
  if (dynamic_cast<TvxCurrentDateTimeDefaultValueDescriptor*>(d)) {
    switch (field->GetFieldType()) {
      case vxtDate:
        return 3;
      case vxtTime:
        return 4;
      case vxtDateTime:
        return 5;
      default:
        return 0;
    }
  }
  return 0;
}

}  // namespace

// ---- TvxSqlCREATETABLE ---------------------------------------------------------------------

TvxSqlCREATETABLE::TvxSqlCREATETABLE(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlCREATE(parent, container) {}
TvxSqlCREATETABLE::~TvxSqlCREATETABLE() = default;

TvxSqlTableElement* TvxSqlCREATETABLE::AddElement(std::unique_ptr<TvxSqlTableElement> element) {
  Elements.push_back(std::move(element));
  return Elements.back().get();
}

TvxSqlTableConstraint* TvxSqlCREATETABLE::AddConstraint(std::unique_ptr<TvxSqlTableConstraint> constraint) {
  Constraints.push_back(std::move(constraint));
  return Constraints.back().get();
}

TvxSqlCloneName* TvxSqlCREATETABLE::AddCloneName(PToken databaseToken, PToken tableToken) {
  auto c = std::make_unique<TvxSqlCloneName>(this);
  c->DatabaseName.Token = databaseToken;
  c->TableName.Token = tableToken;
  c->ClonePosition = static_cast<int32_t>(Elements.size());
  return AddClone(std::move(c));
}

TvxSqlCloneName* TvxSqlCREATETABLE::AddClone(std::unique_ptr<TvxSqlCloneName> clone) {
  CloneNames.push_back(std::move(clone));
  return CloneNames.back().get();
}

int32_t TvxSqlCREATETABLE::GetLocale() {
  if (Locale == 0 && !Collation.Get().empty()) {
    const int32_t id = vxLocaleFromName(Collation.Get());
    if (id == -1) {
      if (Collation.Token)
        vxSqlRaiseFmt("Invalid collation name:%s %s", Collation.Get().c_str(),
                      vxSqlTokenPositionText(Collation.Token).c_str());
      vxSqlRaiseFmt("Invalid collation name:%s", Collation.Get().c_str());
    }
    Locale = id;
  }
  return Locale;
}

int32_t TvxSqlCREATETABLE::GetCodePage() {
  if (CodePage == 0 && !CharacterSet.Get().empty()) {
    const int32_t cp = vxCodePageFromName(CharacterSet.Get());
    if (cp == -1) vxSqlRaiseFmt("Invalid character set:%s", CharacterSet.Get().c_str());
    CodePage = cp;
  }
  return CodePage;
}

void TvxSqlCREATETABLE::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCREATETABLE&>(source);
  TableName = s.TableName;
  DatabaseName = s.DatabaseName;
  Description = s.Description;
  BlockSize = s.BlockSize;
  InitialSize = s.InitialSize;
  GrowSize = s.GrowSize;
  StorageEngine = s.StorageEngine;
  EncryptionEngine = s.EncryptionEngine;
  EncryptPassword = s.EncryptPassword;
  CharacterSet = s.CharacterSet;
  CodePage = s.CodePage;
  Collation = s.Collation;
  Locale = s.Locale;
  CompareFlags = vxSqlCloneNode(s.CompareFlags.get(), this);
  Elements.clear();
  for (const auto& e : s.Elements) Elements.push_back(vxSqlCloneAs(e.get(), this));
  Constraints.clear();
  for (const auto& c : s.Constraints) Constraints.push_back(vxSqlCloneAs(c.get(), this));
  CloneNames.clear();
  for (const auto& c : s.CloneNames) CloneNames.push_back(vxSqlCloneAs(c.get(), this));
  ColumnNames = vxSqlCloneAs(s.ColumnNames.get(), this);
  AsQuery = vxSqlCloneNode(s.AsQuery.get(), this);
  WithNoData = s.WithNoData;
}

bool TvxSqlCREATETABLE::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  auto* self = const_cast<TvxSqlCREATETABLE*>(this);
  auto* o = const_cast<TvxSqlCREATETABLE*>(static_cast<const TvxSqlCREATETABLE*>(other));
  if (!(TableName.Get() == o->TableName.Get() && BlockSize == o->BlockSize &&
        CharacterSet.Get() == o->CharacterSet.Get() && self->GetCodePage() == o->GetCodePage() &&
        Collation.Get() == o->Collation.Get() && self->GetLocale() == o->GetLocale() &&
        vxSqlNodesEqual(CompareFlags.get(), o->CompareFlags.get()) &&
        EncryptionEngine.Get() == o->EncryptionEngine.Get() && EncryptPassword.Get() == o->EncryptPassword.Get() &&
        StorageEngine.Get() == o->StorageEngine.Get() && Elements.size() == o->Elements.size() &&
        WithNoData == o->WithNoData && GrowSize == o->GrowSize && InitialSize == o->InitialSize &&
        vxSqlNodesEqual(AsQuery.get(), o->AsQuery.get()) && vxSqlNodesEqual(ColumnNames.get(), o->ColumnNames.get()) &&
        Description.Get() == o->Description.Get()))
    return false;
  for (size_t i = 0; i < Elements.size(); ++i)
    if (!vxSqlNodesEqual(Elements[i].get(), o->Elements[i].get())) return false;
  if (Constraints.size() != o->Constraints.size() || CloneNames.size() != o->CloneNames.size()) return false;
  for (size_t i = 0; i < Constraints.size(); ++i)
    if (!vxSqlNodesEqual(Constraints[i].get(), o->Constraints[i].get())) return false;
  for (size_t i = 0; i < CloneNames.size(); ++i)
    if (!vxSqlNodesEqual(CloneNames[i].get(), o->CloneNames[i].get())) return false;
  return true;
}

void TvxSqlCREATETABLE::LoadFromStream(TvxSqlPSMReader& reader) {
  TableName.Set(reader.ReadString());
  BlockSize = reader.ReadInteger();
  GrowSize = reader.ReadInteger();
  InitialSize = reader.ReadInteger();
  Description.Set(reader.ReadWideString());
  StorageEngine.Set(reader.ReadString());
  EncryptionEngine.Set(reader.ReadString());
  EncryptPassword.Set(reader.ReadString());
  CharacterSet.Set(reader.ReadString());
  CodePage = reader.ReadInteger();
  Collation.Set(reader.ReadString());
  Locale = reader.ReadInteger();
  AsQuery = reader.ReadOptionalNode(this);
  {
    auto n = reader.ReadOptionalNode(this);
    if (n && !n->GetClassInfo().InheritsFrom(TvxSqlNodeList::ClassInfo()))
      throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
    ColumnNames.reset(static_cast<TvxSqlNodeList*>(n.release()));
  }
  WithNoData = reader.ReadBoolean();
  Elements.clear();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) Elements.push_back(reader.ReadNodeAs<TvxSqlTableElement>(this));
  Constraints.clear();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i)
    Constraints.push_back(reader.ReadNodeAs<TvxSqlTableConstraint>(this));
  CloneNames.clear();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) CloneNames.push_back(reader.ReadNodeAs<TvxSqlCloneName>(this));
}

void TvxSqlCREATETABLE::SaveToStream(TvxSqlPSMWriter& writer) const {
  auto* self = const_cast<TvxSqlCREATETABLE*>(this);
  writer.WriteString(TableName.Get());
  writer.WriteInteger(BlockSize);
  writer.WriteInteger(GrowSize);
  writer.WriteInteger(InitialSize);
  writer.WriteWideString(Description.Get());
  writer.WriteString(StorageEngine.Get());
  writer.WriteString(EncryptionEngine.Get());
  writer.WriteString(EncryptPassword.Get());
  writer.WriteString(CharacterSet.Get());
  writer.WriteInteger(self->GetCodePage());
  writer.WriteString(Collation.Get());
  writer.WriteInteger(self->GetLocale());
  writer.WriteOptionalNode(AsQuery.get());
  writer.WriteOptionalNode(ColumnNames.get());
  writer.WriteBoolean(WithNoData);
  writer.WriteInteger(static_cast<int32_t>(Elements.size()));
  for (const auto& e : Elements) writer.WriteNode(*e);
  writer.WriteInteger(static_cast<int32_t>(Constraints.size()));
  for (const auto& c : Constraints) writer.WriteNode(*c);
  writer.WriteInteger(static_cast<int32_t>(CloneNames.size()));
  for (const auto& c : CloneNames) writer.WriteNode(*c);
}

void TvxSqlCREATETABLE::GetSQL(std::u16string& text) const {
  text = u"CREATE TABLE " + vxSqlWide(TableName.Token ? vxSqlTokenAnsiText(TableName.Token) : TableName.Get()) + u" ";
  if (BlockSize != 4) text += vxSqlWide(vxFormat("BLOCKSIZE: %d K ", static_cast<int>(BlockSize)));
  if (!Elements.empty()) {
    text += u"(";
    for (size_t i = 0; i < Elements.size(); ++i) {
      if (i > 0) text += u", ";
      text += Elements[i]->SQLText();
    }
    text += u") ";
  }
  for (const auto& c : Constraints) text += c->SQLText();
}

void TvxSqlCREATETABLE::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (AsQuery) AsQuery->EnumNodes(callback, userData, data, deep);
}

void TvxSqlCREATETABLE::Bind(int32_t flag, TvxSqlContext* context) {
  if (Bound || !AsQuery) return;
  auto* query = dynamic_cast<TvxSqlRootNode*>(AsQuery.get());
  if (!query) return;
  try {
    query->Bind(flag, context);
    Bound = true;
  } catch (const EvxBaseException& e) {
    query->Reset();
    if (e.Message().find("Ambiguous") != std::string::npos) throw;
  }
}

bool TvxSqlCREATETABLE::ReferencesTable(const std::string&) { return false; }
bool TvxSqlCREATETABLE::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TvxSqlCREATETABLE::Simplify() { return false; }
void TvxSqlCREATETABLE::Reset() {
  if (auto* query = dynamic_cast<TvxSqlRootNode*>(AsQuery.get())) query->Reset();
}

void TvxSqlCREATETABLE::sctCheckNoView(TvxSqlDatabaseProxy* target) {
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, false));
  if (lock.Get() && lock.Get()->ViewExists(TableName.Get()))
    vxSqlRaiseFmt("Error %s: A table (view) named \"%s\" already exists in the target database",
                  vxSqlTokenPositionText(TableName.Token).c_str(), TableName.Get().c_str());
}

int32_t TvxSqlCREATETABLE::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                                   int32_t& rowsRead, int32_t& rowsAffected) {
  Bind(0, context);
  CheckNotInAtomicBlock();
  if (AsQuery) return sctExecuteAs(context);
  return sctExecuteDefinition(context, live, cursor, rowsRead, rowsAffected);
}

int32_t TvxSqlCREATETABLE::sctExecuteAs(TvxSqlContext* context) {
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  sctCheckNoView(target);
  if (target->TableExists(TableName.Get(), ""))
    vxSqlRaiseFmt("Error %s: A table named \"%s\" already exists in the target database",
                  vxSqlTokenPositionText(TableName.Token).c_str(), TableName.Get().c_str());
  auto* query = dynamic_cast<TvxSqlSELECT*>(AsQuery.get());
  if (!query) RaiseNotImplemented("CREATE TABLE ... AS without a query");
  query->srnSetDatabaseProxy(GetDatabaseProxy());
  TvxSqlTableProxy* result = query->GetResultTable(context, !WithNoData);
  if (!result) RaiseCannotOpenTable(TableName.Get());
  std::vector<std::string> names;
  if (ColumnNames)
    for (int32_t i = 0; i < ColumnNames->snlGetCount(); ++i)
      if (auto* item = dynamic_cast<TvxSqlInsertItem*>(ColumnNames->snlGetItem(i))) names.push_back(item->Name.Get());
  // A list longer than the result is cut to its columns.
  if (names.size() > static_cast<size_t>(result->stpGetFieldCount()))
    names.resize(static_cast<size_t>(result->stpGetFieldCount()));
  result->CopyStructureTo(DatabaseName.Get(), TableName.Get(), !WithNoData, ColumnNames ? &names : nullptr, true);
  return 0;
}

int32_t TvxSqlCREATETABLE::sctExecuteDefinition(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                                                int32_t& rowsRead, int32_t& rowsAffected) {
  TvxSqlDatabaseProxy* own = GetDatabaseProxy();
  if (!own) RaiseCannotOpenTable(TableName.Get());
  TvxSqlDatabaseProxy* target = own->GetDatabaseProxy(DatabaseName.Get());
  sctCheckNoView(target);

  uint8_t blockCode = 0;
  switch (BlockSize) {
    case 4:
      blockCode = 0;
      break;
    case 8:
      blockCode = 1;
      break;
    case 16:
      blockCode = 2;
      break;
    case 32:
      blockCode = 3;
      break;
    case 64:
      blockCode = 4;
      break;
    default:
      vxSqlRaise("Invalid block size specified for CREATE TABLE");
  }

  int32_t primaryKeys = 0;
  for (const auto& e : Elements) primaryKeys += e->PrimaryKey ? 1 : 0;
  for (const auto& c : Constraints) primaryKeys += c->PrimaryKey ? 1 : 0;
  if (primaryKeys > 1) vxSqlRaise("Only one primary key definition may exist per table");

  // F1: everything made here is owned by this scope.
  TvxSqlFieldDefList defs;
  std::vector<std::unique_ptr<TvxLocaleDescriptor>> locales;
  for (const auto& e : Elements) {
    std::unique_ptr<TvxLocaleDescriptor> locale = MakeLocale(e->GetLocale(), e->GetCodePage(), e->CompareFlags.get());
    TvxVariant value;
    if (e->DefaultLiteral) e->DefaultLiteral->GetValue(context, value);
    defs.Add(e->GetName(), vxWideStringToString(e->Description.Get()), e->FieldType, e->Size, e->Decimals,
             e->AutoIncSeed, e->AutoIncStep, e->NotNull, e->DefaultKind, value, false, locale.get(), nullptr);
    if (locale) locales.push_back(std::move(locale));
  }

  // LIKE clauses, last to first; their tables stay open until the end.
  std::vector<std::unique_ptr<TvxSqlTableProxy>> sources;
  bool autoIncTaken = false, recRevTaken = false;
  for (auto it = CloneNames.rbegin(); it != CloneNames.rend(); ++it) {
    TvxSqlCloneName* clone = it->get();
    TvxSqlDatabaseProxy* db = own->GetDatabaseProxy(clone->GetDatabaseName());
    std::unique_ptr<TvxSqlTableProxy> src = vxSqlOpenTable(db, this, clone->GetTableName(), 0);
    if (!src) RaiseCannotOpenTable(clone->GetTableName());
    TvxFieldsDescriptor* fields = src->GetFieldsDescriptor();
    const int32_t position = std::min(clone->ClonePosition, defs.sfdlGetCount());
    for (int32_t i = fields->FieldCount() - 1; i >= 0; --i) {
      TvxFieldDescriptor* f = fields->GetField(i);
      TvxVariant value;
      const int32_t code = DefaultCodeOf(f, value);
      uint8_t type = static_cast<uint8_t>(f->GetFieldType());
      defs.Insert(position, f->GetName(), "", type, f->GetUnits(), f->GetDecimals(), 1, 1, f->GetRequired(), code,
                  value, false, f->GetLocaleDescriptor(), nullptr);
    }
    sources.push_back(std::move(src));
  }
  // Only the first auto-increment (and record revision) field met stays so.
  for (int32_t i = 0; i < defs.sfdlGetCount(); ++i) {
    TvxSqlFieldDef* d = defs.sfdlGetItem(i);
    bool fromLike = true;
    for (const auto& e : Elements)
      if (vxSqlSameText(e->GetName(), d->Name)) fromLike = false;
    if (!fromLike) continue;
    if (d->FieldType == vxtAutoInc) {
      if (autoIncTaken) d->FieldType = vxtWord32;
      autoIncTaken = true;
    } else if (d->FieldType == vxtRecRev) {
      if (recRevTaken) d->FieldType = vxtWord32;
      recRevTaken = true;
    }
  }

  std::vector<int32_t> spec;
  std::vector<std::string> constraintNames;
  std::vector<std::string> checks;
  std::vector<std::vector<int32_t>> indexColumns;
  auto addName = [&](const std::string& name) {
    constraintNames.push_back(name.substr(0, 255));
    return static_cast<int32_t>(constraintNames.size() - 1);
  };
  for (const auto& e : Elements) {
    if (!e->PrimaryKey && !e->Unique) continue;
    const int32_t pos = FindDef(defs, e->GetName());
    spec.insert(spec.end(), {2, e->PrimaryKey ? 1 : 0,
                             addName(e->PrimaryKey ? e->PrimaryKeyName.Get() : e->UniqueName.Get()), pos, 0, -1});
    indexColumns.push_back({pos});
  }
  for (const auto& e : Elements)
    if (e->CheckCondition) checks.push_back(e->CheckName.Get() + "@" + CheckText(e->CheckCondition.get()));
  for (const auto& c : Constraints) {
    if (!c->PrimaryKey && !c->Unique) continue;
    spec.insert(spec.end(), {2, c->PrimaryKey ? 1 : 0, addName(c->Name.Get())});
    std::vector<int32_t> columns;
    for (size_t i = 0; i < c->Columns.size(); ++i)
      for (size_t j = i + 1; j < c->Columns.size(); ++j)
        if (vxSqlSameText(Trim(c->Columns[i]->scGetName()), Trim(c->Columns[j]->scGetName())))
          vxSqlRaise("Compound constraints may refer to the same column only once");
    for (const auto& col : c->Columns) {
      const std::string name = Trim(col->scGetName());
      const int32_t pos = FindDef(defs, name);
      if (pos < 0) vxSqlRaiseFmt("Unknown constraint column:\"%s\"", name.c_str());
      spec.insert(spec.end(), {pos, 0});
      columns.push_back(pos);
      if (c->PrimaryKey) defs.sfdlGetItem(pos)->Required = true;
    }
    spec.push_back(-1);
    if (std::find(indexColumns.begin(), indexColumns.end(), columns) != indexColumns.end())
      vxSqlRaise("Multiple unique constraints defined for the same set of columns");
    indexColumns.push_back(columns);
  }

  // Foreign keys; references to the table itself are added afterwards.
  struct TSelfReference {
    std::string Name;
    std::vector<std::string> Columns, Referenced;
    int32_t UpdateRule, DeleteRule;
  };
  std::vector<TSelfReference> selfReferences;
  std::vector<std::unique_ptr<TvxSqlForeignKeyConstraint>> foreignKeys;
  for (const auto& e : Elements) {
    if (!e->References) continue;
    const std::string referenced = e->ReferencedColumn ? e->ReferencedColumn->scGetName() : std::string();
    if (vxSqlSameText(e->ReferencedTable.Get(), TableName.Get())) {
      selfReferences.push_back({e->ForeignKeyName.Get(), {e->GetName()}, {referenced.empty() ? e->GetName() : referenced},
                                e->UpdateRule, e->DeleteRule});
      continue;
    }
    auto fk = std::make_unique<TvxSqlForeignKeyConstraint>();
    fk->Name = e->ForeignKeyName.Get();
    fk->ReferencedTable = e->ReferencedTable.Get();
    fk->UpdateRule = e->UpdateRule;
    fk->DeleteRule = e->DeleteRule;
    fk->AddColumn(FindDef(defs, e->GetName()), e->FieldType);
    std::vector<std::string> referencedColumns;
    if (!referenced.empty()) referencedColumns.push_back(referenced);
    fk->ReferencedIndex = target->ResolveForeignKeyTarget(fk->ReferencedTable, TableName.Get(), {e->GetName()},
                                                          fk->ColumnTypes, nullptr, fk->Name, referenced.empty(),
                                                          referencedColumns, vxSqlForeignKeyTypesPair);
    if (!referenced.empty()) fk->AddForeignColumn(referenced);
    foreignKeys.push_back(std::move(fk));
  }
  for (const auto& c : Constraints) {
    if (c->CheckCondition) {
      checks.push_back(c->Name.Get() + "@" + CheckText(c->CheckCondition.get()));
      continue;
    }
    if (!c->IsForeignKey()) continue;
    if (vxSqlSameText(c->ReferencedTable.Get(), TableName.Get())) {
      TSelfReference r{c->Name.Get(), {}, {}, c->UpdateRule, c->DeleteRule};
      for (const auto& col : c->Columns) r.Columns.push_back(col->scGetName());
      for (const auto& col : c->ReferencedColumns) r.Referenced.push_back(col->scGetName());
      if (r.Referenced.empty()) r.Referenced = r.Columns;
      selfReferences.push_back(std::move(r));
      continue;
    }
    auto fk = std::make_unique<TvxSqlForeignKeyConstraint>();
    fk->Name = c->Name.Get();
    fk->ReferencedTable = c->ReferencedTable.Get();
    fk->UpdateRule = c->UpdateRule;
    fk->DeleteRule = c->DeleteRule;
    std::vector<std::string> localNames, referencedColumns;
    for (const auto& col : c->Columns) {
      const std::string name = Trim(col->scGetName());
      const int32_t pos = FindDef(defs, name);
      if (pos < 0) vxSqlRaiseFmt("Unknown constraint column:\"%s\"", name.c_str());
      fk->AddColumn(pos, defs.sfdlGetItem(pos)->FieldType);
      localNames.push_back(name);
    }
    for (const auto& col : c->ReferencedColumns) referencedColumns.push_back(col->scGetName());
    fk->ReferencedIndex = target->ResolveForeignKeyTarget(fk->ReferencedTable, TableName.Get(), localNames,
                                                          fk->ColumnTypes, nullptr, fk->Name,
                                                          c->ReferencedColumns.empty(), referencedColumns,
                                                          vxSqlForeignKeyTypesPair);
    for (const auto& col : c->ReferencedColumns) fk->AddForeignColumn(col->scGetName());
    foreignKeys.push_back(std::move(fk));
  }

  std::vector<TvxSqlForeignKeyConstraint*> fkList;
  for (const auto& fk : foreignKeys) fkList.push_back(fk.get());
  const TvxSqlCompareOptions o = vxSqlGetCompareOptions(CompareFlags.get());
  target->CreateTable(TableName.Get(), &defs, spec, blockCode, InitialSize, GrowSize,
                      vxWideStringToString(Description.Get()), StorageEngine.Get(), EncryptionEngine.Get(), fkList,
                      static_cast<uint32_t>(GetLocale()), static_cast<uint32_t>(GetCodePage()), EncryptPassword.Get(),
                      checks, constraintNames, 0, o.IgnoreSymbols, o.IgnoreNonSpace, o.IgnoreWidth, o.IgnoreKanaType,
                      o.UseStringSort);
  sources.clear();

  for (const TSelfReference& r : selfReferences) {
    auto alter = std::make_unique<TvxSqlALTERTABLE>(this, nullptr);
    alter->AlterKind = vxakAddConstraint;
    alter->TableName.Set(TableName.Get());
    alter->DatabaseName.Set(DatabaseName.Get());
    alter->Constraint = std::make_unique<TvxSqlTableConstraint>(alter.get());
    TvxSqlTableConstraint* c = alter->Constraint.get();
    c->Name.Set(r.Name);
    c->ReferencedTable.Set(TableName.Get());
    c->UpdateRule = r.UpdateRule;
    c->DeleteRule = r.DeleteRule;
    for (const std::string& n : r.Columns) c->AddColumn(std::make_unique<TvxSqlColumn>(c))->scSetName(n);
    for (const std::string& n : r.Referenced) c->AddReferencedColumn(std::make_unique<TvxSqlColumn>(c))->scSetName(n);
    alter->srnSetDatabaseProxy(own);
    alter->Execute(context, live, cursor, rowsRead, rowsAffected);
  }
  return 0;
}

// ---- TvxSqlIndexElement ---------------------------------------------------------------------

TvxSqlIndexElement::TvxSqlIndexElement(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlIndexElement::~TvxSqlIndexElement() = default;

int32_t TvxSqlIndexElement::GetLocale() {
  if (Locale == 0 && !Collation.Get().empty()) {
    const int32_t id = vxLocaleFromName(Collation.Get());
    if (id == -1) vxSqlRaiseFmt("Unknown collation:%s", Collation.Get().c_str());
    Locale = id;
  }
  return Locale;
}

void TvxSqlIndexElement::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlIndexElement&>(source);
  Column = vxSqlCloneAs(s.Column.get(), this);
  Descending = s.Descending;
  IgnoreCase = s.IgnoreCase;
  CompareFlags = vxSqlCloneNode(s.CompareFlags.get(), this);
  Collation = s.Collation;
  Locale = s.Locale;
  NullsOrder = s.NullsOrder;
}

bool TvxSqlIndexElement::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlIndexElement*>(other);
  return vxSqlNodesEqual(Column.get(), o->Column.get()) && Descending == o->Descending &&
         IgnoreCase == o->IgnoreCase && vxSqlNodesEqual(CompareFlags.get(), o->CompareFlags.get()) &&
         Locale == o->Locale;
}

void TvxSqlIndexElement::LoadFromStream(TvxSqlPSMReader& reader) {
  Column = reader.ReadNodeAs<TvxSqlColumn>(this);
  Descending = reader.ReadBoolean();
  IgnoreCase = reader.ReadBoolean();
  CompareFlags = reader.ReadOptionalNode(this);
  Locale = reader.ReadInteger();
  NullsOrder = reader.ReadInteger();
}

void TvxSqlIndexElement::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (Column) writer.WriteNode(*Column);
  writer.WriteBoolean(Descending);
  writer.WriteBoolean(IgnoreCase);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(Locale);
  writer.WriteInteger(NullsOrder);
}

void TvxSqlIndexElement::GetSQL(std::u16string& text) const {
  text.clear();
  vxSqlAppendSQL(text, Column.get());
  if (Descending) text += u" DESC";
  if (Locale != 0) text += vxSqlWide(vxFormat(" LOCALE:%d", static_cast<int>(Locale)));
  vxSqlAppendSQL(text, CompareFlags.get());
  static const char16_t* const nulls[5] = {u" NULLS AT TOP", u" NULLS AT BOTTOM", u" NULLS AS ASCEND", u" NO NULLS",
                                           u" NULLS ONLY"};
  if (NullsOrder >= 0 && NullsOrder <= 4) text += nulls[NullsOrder];
}

void TvxSqlIndexElement::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- TvxSqlCREATEINDEX ---------------------------------------------------------------------

TvxSqlCREATEINDEX::TvxSqlCREATEINDEX(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlCREATE(parent, container) {}
TvxSqlCREATEINDEX::~TvxSqlCREATEINDEX() = default;

TvxSqlIndexElement* TvxSqlCREATEINDEX::AddElement(std::unique_ptr<TvxSqlIndexElement> element) {
  Elements.push_back(std::move(element));
  return Elements.back().get();
}

void TvxSqlCREATEINDEX::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCREATEINDEX&>(source);
  IndexName = s.IndexName;
  TableName = s.TableName;
  DatabaseName = s.DatabaseName;
  Unique = s.Unique;
  Primary = s.Primary;
  Elements.clear();
  for (const auto& e : s.Elements) Elements.push_back(vxSqlCloneAs(e.get(), this));
}

bool TvxSqlCREATEINDEX::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCREATEINDEX*>(other);
  if (!vxSqlSameText(TableName.Get(), o->TableName.Get()) || !vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) ||
      Unique != o->Unique || Primary != o->Primary || Elements.size() != o->Elements.size())
    return false;
  for (size_t i = 0; i < Elements.size(); ++i)
    if (!vxSqlNodesEqual(Elements[i].get(), o->Elements[i].get())) return false;
  return true;
}

void TvxSqlCREATEINDEX::LoadFromStream(TvxSqlPSMReader& reader) {
  Unique = reader.ReadBoolean();
  Primary = reader.ReadBoolean();
  IndexName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  Elements.clear();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) Elements.push_back(reader.ReadNodeAs<TvxSqlIndexElement>(this));
}

void TvxSqlCREATEINDEX::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Unique);
  writer.WriteBoolean(Primary);
  writer.WriteString(IndexName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteInteger(static_cast<int32_t>(Elements.size()));
  for (const auto& e : Elements) writer.WriteNode(*e);
}

void TvxSqlCREATEINDEX::GetSQL(std::u16string& text) const {
  text = u"CREATE";
  if (Unique) text += u" UNIQUE";
  text += u" INDEX " + vxSqlWide(IndexName.Get()) + u" ON " + vxSqlWide(TableName.Get()) + u" (";
  for (size_t i = 0; i < Elements.size(); ++i) {
    if (i > 0) text += u", ";
    text += Elements[i]->SQLText();
  }
  text += u")";
}

void TvxSqlCREATEINDEX::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TvxSqlCREATEINDEX::Bind(int32_t, TvxSqlContext*) {}
void TvxSqlCREATEINDEX::Reset() {}
bool TvxSqlCREATEINDEX::Simplify() { return false; }
bool TvxSqlCREATEINDEX::ReferencesTable(const std::string&) { return false; }
bool TvxSqlCREATEINDEX::ReferencesColumn(const std::string&, const std::string&) { return false; }

int32_t TvxSqlCREATEINDEX::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  std::unique_ptr<TvxSqlTableProxy> table = vxSqlOpenTable(target, this, TableName.Get(), 2);  // F2
  if (!table) RaiseCannotOpenTable(TableName.Get());
  const std::string name = TableName.Get();
  if (table->Temporary && name.size() > 1 && name[0] == '#' && name[1] != '#' && table->GetRecordCount() != 0)
    vxSqlRaise("You cannot add an index to a non-empty # table. Use a ## or ### table instead");
  std::vector<TvxIndexFieldDef> segments;
  std::vector<std::string> columns;
  for (const auto& e : Elements) {
    const std::string column = e->Column ? e->Column->scGetName() : std::string();
    TvxSqlFieldProxy* field = table->FieldByName(column);
    if (!field)
      vxSqlRaiseFmt("Column %s referenced in CREATE INDEX not found in table %s", column.c_str(), name.c_str());
    columns.push_back(column);
    const TvxSqlCompareOptions o = vxSqlGetCompareOptions(e->CompareFlags.get());
    segments.emplace_back(field->GetFieldNumber(), e->Descending, e->IgnoreCase, o.IgnoreKanaType, o.IgnoreNonSpace,
                          o.IgnoreSymbols, o.IgnoreWidth, e->GetLocale(), o.UseStringSort,
                          static_cast<uint8_t>(e->NullsOrder));
  }
  table->AddIndexFromSegments(IndexName.Get(), Unique || Primary ? vxDupNullsOnly : vxDupAllowed, Primary, segments,
                              "");
  if (Primary) table->SetFieldsRequired(columns);
  return 0;
}

// ---- TvxSqlDROPINDEX ---------------------------------------------------------------------------

void TvxSqlDROPINDEX::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlDROPINDEX&>(source);
  IndexName = s.IndexName;
  TableName = s.TableName;
  DatabaseName = s.DatabaseName;
  IfExists = s.IfExists;
}

bool TvxSqlDROPINDEX::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlDROPINDEX*>(other);
  return vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) && vxSqlSameText(TableName.Get(), o->TableName.Get()) &&
         vxSqlSameText(IndexName.Get(), o->IndexName.Get()) && IfExists == o->IfExists;
}

void TvxSqlDROPINDEX::LoadFromStream(TvxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  IndexName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TvxSqlDROPINDEX::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(IndexName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteBoolean(IfExists);
}

void TvxSqlDROPINDEX::GetSQL(std::u16string& text) const {
  text = u"DROP INDEX ";
  if (IfExists) text += u"IF EXISTS ";
  if (!DatabaseName.Get().empty()) text += vxSqlWide(DatabaseName.Get()) + u".";
  text += vxSqlWide(TableName.Get()) + u"." + vxSqlWide(IndexName.Get());
}

void TvxSqlDROPINDEX::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TvxSqlDROPINDEX::Bind(int32_t, TvxSqlContext*) {}
void TvxSqlDROPINDEX::Reset() {}
bool TvxSqlDROPINDEX::Simplify() { return false; }
bool TvxSqlDROPINDEX::ReferencesTable(const std::string&) { return false; }
bool TvxSqlDROPINDEX::ReferencesColumn(const std::string&, const std::string&) { return false; }

int32_t TvxSqlDROPINDEX::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  const std::string index = IndexName.Get();
  if (index.find(vxSqlForeignKeyIndexPrefix) != std::string::npos)
    vxSqlRaise("Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead");
  std::unique_ptr<TvxSqlTableProxy> table = vxSqlOpenTable(target, this, TableName.Get(), 2);  // F2
  if (!table) RaiseCannotOpenTable(TableName.Get());
  if (IfExists && !table->stpIndexExists(index)) return 0;
  std::string referencing;
  if (table->FindIndexByName(index) && table->IsIndexReferenced(index, referencing))
    vxSqlRaiseFmt("Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                  TableName.Get().c_str(), index.c_str(), referencing.c_str());
  const bool wasDefault = vxSqlSameText(table->GetPrimaryIndexName(), index);
  table->stpDropIndex(index);
  if (wasDefault) table->SetPrimaryIndex("Sequential Access Index");
  return 0;
}

// ---- TvxSqlDROPTABLE ---------------------------------------------------------------------------

void TvxSqlDROPTABLE::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlDROPTABLE&>(source);
  TableName = s.TableName;
  DatabaseName = s.DatabaseName;
  IfExists = s.IfExists;
}

bool TvxSqlDROPTABLE::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlDROPTABLE*>(other);
  return vxSqlSameText(TableName.Get(), o->TableName.Get()) && vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) &&
         IfExists == o->IfExists;
}

void TvxSqlDROPTABLE::LoadFromStream(TvxSqlPSMReader& reader) {
  TableName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TvxSqlDROPTABLE::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(TableName.Get());
  writer.WriteBoolean(IfExists);
}

void TvxSqlDROPTABLE::GetSQL(std::u16string& text) const {
  text = u"DROP TABLE ";
  if (IfExists) text += u"IF EXISTS ";
  text += vxSqlWide(TableName.Get());
}

void TvxSqlDROPTABLE::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TvxSqlDROPTABLE::Bind(int32_t, TvxSqlContext*) {}
void TvxSqlDROPTABLE::Reset() {}
bool TvxSqlDROPTABLE::Simplify() { return false; }
bool TvxSqlDROPTABLE::ReferencesTable(const std::string&) { return false; }
bool TvxSqlDROPTABLE::ReferencesColumn(const std::string&, const std::string&) { return false; }

int32_t TvxSqlDROPTABLE::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TvxSqlDatabaseProxy* own = GetDatabaseProxy();
  TvxSqlDatabaseProxy* target = own->GetDatabaseProxy(DatabaseName.Get());
  const std::string name = TableName.Get();
  const bool exists = target->TableExists(name, "");
  if (IfExists && !exists) return 0;
  if (name.empty() || name[0] != '#') {
    {
      TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, false));
      if (TvxSqlPSMDictionary* cat = lock.Get(); cat && cat->GetMode() != dmDisabled) {
        static const char* const what[4] = {"user-defined function", "stored procedure", "trigger", "view"};
        static const TvxSqlPSMDictionary::TKind order[4] = {TvxSqlPSMDictionary::rkTrigger, TvxSqlPSMDictionary::rkFunction,
                                                            TvxSqlPSMDictionary::rkProcedure, TvxSqlPSMDictionary::rkView};
        for (TvxSqlPSMDictionary::TKind kind : order) {
          std::string found;
          if (cat->FindReferencingTable(kind, name, found))
            vxSqlRaiseFmt("The table \"%s\" cannot be dropped. It is referred to from the %s \"%s\"", name.c_str(),
                          what[kind], found.c_str());
        }
      }
    }
    std::string referencing;
    if (target->FindReferencingTable(name, referencing))
      vxSqlRaiseFmt("The table \"%s\" cannot be dropped. It is referred to from the table \"%s\"", name.c_str(),
                    referencing.c_str());
  }
  std::unique_ptr<TvxSqlTableProxy> table = vxSqlOpenTable(target, this, name, 2);
  if (!table) {
    const std::string pos = vxSqlTokenPositionText(TableName.Token);
    const bool own_db = target == own;
    if (exists) {
      if (own_db) vxSqlRaiseFmt("Can't DROP table. Unable to open table for exclusive use:\"%s\" %s", name.c_str(), pos.c_str());
      vxSqlRaiseFmt("Can't DROP table. Unable to open table for exclusive use:\"%s\".\"%s\" %s",
                    DatabaseName.Get().c_str(), name.c_str(), pos.c_str());
    }
    if (own_db) vxSqlRaiseFmt("Can't DROP table. No such table:\"%s\" %s", name.c_str(), pos.c_str());
    vxSqlRaiseFmt("Can't DROP table. No such table:\"%s\".\"%s\" %s", DatabaseName.Get().c_str(), name.c_str(),
                  pos.c_str());
  }
  // Each foreign key of the table leaves its master table first.
  std::vector<std::string> detailIndices;
  for (int32_t i = 0, n = table->GetIndexCount(); i < n; ++i) {
    const std::string index = table->GetIndexName(i);
    if (index.find(vxSqlForeignKeyIndexPrefix) != std::string::npos) detailIndices.push_back(index);
  }
  for (const std::string& index : detailIndices) {
    const std::string master = vxSqlReferencedTableOfDetailIndex(index);
    if (vxSqlSameText(master, name)) {
      table->DropReferentialConstraint(name, "", index);
      table.reset();
      table = vxSqlOpenTable(target, this, name, 2);
      if (!table) RaiseCannotOpenTable(name);
      continue;
    }
    std::unique_ptr<TvxSqlTableProxy> other = vxSqlOpenTable(target, this, master, 2);
    if (!other) RaiseCannotOpenTable(master);
    other->DropReferentialConstraint(name, index, "");
    other.reset();
    other = vxSqlOpenTable(target, this, master, 2);
    if (!other) RaiseCannotOpenTable(master);
  }
  table.reset();
  {
    TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, false));
    if (TvxSqlPSMDictionary* cat = lock.Get(); cat && cat->GetMode() != dmDisabled)
      for (const std::string& trigger : cat->TriggersForTable(name)) cat->Drop(TvxSqlPSMDictionary::rkTrigger, trigger);
  }
  target->DropTable(name);
  return 0;
}
