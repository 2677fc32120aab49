// ALTER TABLE: node operations, the node stream and the execution of its kinds.
#include "vxllFormat.h"
#include "vxllUtils.h"
#include "vxsdDataDictionary.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlDataDef.h"
#include "vxsqlLiterals.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxseRefIntEngine.h"
#include "vxsrServerSession.h"
#include "vxsqlLikePattern.h"

namespace {

void CheckCode(int32_t code) {
  if (code != 0) throw EvxSqlException::CreateCode(code);
}

}  // namespace

TvxSqlALTERTABLE::TvxSqlALTERTABLE(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlALTER(parent, container) {}
TvxSqlALTERTABLE::~TvxSqlALTERTABLE() = default;

int32_t TvxSqlALTERTABLE::GetNewCodePage() {
  if (NewCodePage == 0 && !NewCharacterSet.Get().empty()) NewCodePage = vxCodePageFromName(NewCharacterSet.Get());
  return NewCodePage;
}

int32_t TvxSqlALTERTABLE::GetNewLocale() {
  if (NewLocale == 0 && !NewCollation.Get().empty()) NewLocale = vxLocaleFromName(NewCollation.Get());
  return NewLocale;
}

void TvxSqlALTERTABLE::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlALTERTABLE&>(source);
  AlterKind = s.AlterKind;
  TableName = s.TableName;
  DatabaseName = s.DatabaseName;
  IfExists = s.IfExists;
  Column = vxSqlCloneAs(s.Column.get(), this);
  Element = vxSqlCloneAs(s.Element.get(), this);
  Constraint = vxSqlCloneAs(s.Constraint.get(), this);
  ConstraintName = s.ConstraintName;
  DefaultKind = s.DefaultKind;
  DefaultLiteral = vxSqlCloneAs(s.DefaultLiteral.get(), this);
  DropDefault = s.DropDefault;
  AddNotNull = s.AddNotNull;
  DropNotNull = s.DropNotNull;
  Cast = s.Cast;
  Rename = s.Rename;
  NewName = s.NewName;
  RestrictMode = s.RestrictMode;
  NewFieldType = s.NewFieldType;
  NewSize = s.NewSize;
  NewDecimals = s.NewDecimals;
  NewCharacterSet = s.NewCharacterSet;
  NewCodePage = s.NewCodePage;
  NewCollation = s.NewCollation;
  NewLocale = s.NewLocale;
  NewCompareFlags = vxSqlCloneNode(s.NewCompareFlags.get(), this);
  ColumnDescription = s.ColumnDescription;
  TableDescription = s.TableDescription;
  Spare = s.Spare;
}

bool TvxSqlALTERTABLE::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlALTERTABLE*>(other);
  return AlterKind == o->AlterKind && IfExists == o->IfExists && DefaultKind == o->DefaultKind &&
         vxSqlNodesEqual(Column.get(), o->Column.get()) &&
         vxSqlNodesEqual(DefaultLiteral.get(), o->DefaultLiteral.get()) && DropDefault == o->DropDefault &&
         AddNotNull == o->AddNotNull && DropNotNull == o->DropNotNull &&
         vxSqlNodesEqual(Element.get(), o->Element.get()) && vxSqlSameText(TableName.Get(), o->TableName.Get()) &&
         TableDescription.Get() == o->TableDescription.Get() &&
         ColumnDescription.Get() == o->ColumnDescription.Get() &&
         vxSqlNodesEqual(Constraint.get(), o->Constraint.get()) &&
         vxSqlSameText(ConstraintName.Get(), o->ConstraintName.Get()) && vxSqlSameText(Spare.Get(), o->Spare.Get());
}

void TvxSqlALTERTABLE::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  if (kind < 0 || kind > vxakRenameTable) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  AlterKind = static_cast<uint8_t>(kind);
  IfExists = reader.ReadBoolean();
  Column = reader.ReadOptionalNodeAs<TvxSqlColumn>(this);
  DefaultKind = reader.ReadInteger();
  DefaultLiteral = reader.ReadOptionalNodeAs<TvxSqlLiteral>(this);
  DropDefault = reader.ReadBoolean();
  AddNotNull = reader.ReadBoolean();
  DropNotNull = reader.ReadBoolean();
  Element = reader.ReadOptionalNodeAs<TvxSqlTableElement>(this);
  TableName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  TableDescription.Set(vxWideStringToString(reader.ReadWideString()));
  ColumnDescription.Set(reader.ReadWideString());
  Constraint = reader.ReadOptionalNodeAs<TvxSqlTableConstraint>(this);
  ConstraintName.Set(reader.ReadString());
  Spare.Set(reader.ReadString());
  if (reader.Version >= 2) {
    RestrictMode = reader.ReadInteger();
    Cast = reader.ReadBoolean();
    Rename = reader.ReadBoolean();
    NewName.Set(reader.ReadString());
    if (Cast) {
      NewFieldType = reader.ReadInteger();
      NewDecimals = reader.ReadInteger();
      NewSize = reader.ReadInteger();
      NewCharacterSet.Set(reader.ReadString());
      NewCodePage = reader.ReadInteger();
      NewCollation.Set(reader.ReadString());
      NewLocale = reader.ReadInteger();
      NewCompareFlags = reader.ReadNode(this);
    }
  }
}

void TvxSqlALTERTABLE::SaveToStream(TvxSqlPSMWriter& writer) const {
  auto* self = const_cast<TvxSqlALTERTABLE*>(this);
  writer.WriteInteger(AlterKind);
  writer.WriteBoolean(IfExists);
  writer.WriteOptionalNode(Column.get());
  writer.WriteInteger(DefaultKind);
  writer.WriteOptionalNode(DefaultLiteral.get());
  writer.WriteBoolean(DropDefault);
  writer.WriteBoolean(AddNotNull);
  writer.WriteBoolean(DropNotNull);
  writer.WriteOptionalNode(Element.get());
  writer.WriteString(TableName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteWideString(vxStringToWideString(TableDescription.Get()));
  writer.WriteWideString(ColumnDescription.Get());
  writer.WriteOptionalNode(Constraint.get());
  writer.WriteString(ConstraintName.Get());
  writer.WriteString(Spare.Get());
  writer.WriteInteger(RestrictMode);
  writer.WriteBoolean(Cast);
  writer.WriteBoolean(Rename);
  writer.WriteString(NewName.Get());
  if (Cast) {
    writer.WriteInteger(NewFieldType);
    writer.WriteInteger(NewDecimals);
    writer.WriteInteger(NewSize);
    writer.WriteString(NewCharacterSet.Get());
    writer.WriteInteger(self->GetNewCodePage());
    writer.WriteString(NewCollation.Get());
    writer.WriteInteger(self->GetNewLocale());
    // A CAST without compare options is stored with an empty flags node of
    // the same class a CAST with options carries.
    if (NewCompareFlags) {
      writer.WriteNode(*NewCompareFlags);
    } else {
      const TvxSqlNodeClass* cls = vxSqlFindNodeClass("TvxSqlCompareFlags");
      if (!cls) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
      std::unique_ptr<TvxSqlNode> empty(cls->Create(nullptr));
      writer.WriteNode(*empty);
    }
  }
}

void TvxSqlALTERTABLE::GetSQL(std::u16string& text) const {
  text = u"ALTER TABLE ";
  if (!DatabaseName.Get().empty()) text += vxSqlWide(DatabaseName.Get()) + u".";
  text += vxSqlWide(TableName.Get());
  switch (AlterKind) {
    case vxakAddColumn:
      text += u" ADD";
      vxSqlAppendSQL(text, Element.get());
      break;
    case vxakAlterColumn:
      text += u" ALTER ";
      vxSqlAppendSQL(text, Column.get());
      if (DropDefault) {
        text += u" DROP DEFAULT";
      } else {
        text += u" SET DEFAULT ";
        if (DefaultLiteral)
          text += DefaultLiteral->SQLText();
        else
          text += u"NULL";
      }
      break;
    case vxakDropColumn:
      text += u" DROP ";
      vxSqlAppendSQL(text, Column.get());
      break;
    case vxakAddConstraint:
      text += u"ADD CONSTRAINT";
      break;
    case vxakDropConstraint:
      text += u"DROP CONSTRAINT";
      break;
    default:
      break;
  }
}

void TvxSqlALTERTABLE::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Column) Column->EnumNodes(callback, userData, data, deep);
  if (DefaultLiteral) DefaultLiteral->EnumNodes(callback, userData, data, deep);
  if (Element) Element->EnumNodes(callback, userData, data, deep);
  if (Constraint) Constraint->EnumNodes(callback, userData, data, deep);
}

void TvxSqlALTERTABLE::Bind(int32_t, TvxSqlContext*) {}
void TvxSqlALTERTABLE::Reset() {}
bool TvxSqlALTERTABLE::Simplify() { return false; }
bool TvxSqlALTERTABLE::ReferencesTable(const std::string&) { return false; }
bool TvxSqlALTERTABLE::ReferencesColumn(const std::string&, const std::string&) { return false; }

std::unique_ptr<TvxSqlTableProxy> TvxSqlALTERTABLE::satOpen(TvxSqlDatabaseProxy* target) {
  std::unique_ptr<TvxSqlTableProxy> table = vxSqlOpenTable(target, this, TableName.Get(), 2);
  if (!table) {
    if (TableName.Token) RaiseCannotOpenTableAt(TableName.Token);
    RaiseCannotOpenTable(TableName.Get());
  }
  return table;
}

int32_t TvxSqlALTERTABLE::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  std::unique_ptr<TvxSqlTableProxy> table = satOpen(target);  // F2: released on every path
  switch (AlterKind) {
    case vxakAddColumn:
      return satAddColumn(context, target, table);
    case vxakAlterColumn:
      return satAlterColumn(context, target, table.get());
    case vxakColumnDescription:
      CheckCode(table->SetColumnDescription(Column ? Column->scGetName() : std::string(),
                                            vxWideStringToString(ColumnDescription.Get())));
      return 0;
    case vxakTableDescription:
      CheckCode(table->SetTableDescription(TableDescription.Get()));
      return 0;
    case vxakDropColumn:
      return satDropColumn(target, table.get());
    case vxakAddConstraint:
      return satAddConstraint(target, table);
    case vxakDropConstraint:
      return satDropConstraint(target, table);
    case vxakRenameTable:
      table.reset();
      return satRenameTable(target);
    default:
      RaiseNotImplemented("ALTER TABLE");
  }
}

void TvxSqlALTERTABLE::satCheckColumnUnused(TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table,
                                            const std::string& column, const char* action) {
  const std::string name = TableName.Get();
  {
    TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, false));
    if (TvxSqlPSMDictionary* cat = lock.Get()) {
      static const TvxSqlPSMDictionary::TKind order[4] = {TvxSqlPSMDictionary::rkTrigger, TvxSqlPSMDictionary::rkFunction,
                                                          TvxSqlPSMDictionary::rkProcedure, TvxSqlPSMDictionary::rkView};
      static const char* const what[4] = {"user-defined function", "stored procedure", "trigger", "view"};
      for (TvxSqlPSMDictionary::TKind kind : order) {
        std::string found;
        if (cat->FindReferencingColumn(kind, name, column, found))
          vxSqlRaiseFmt("The column \"%s.%s\" cannot be %s. It is referred to from the %s \"%s\"", name.c_str(),
                        column.c_str(), action, what[kind], found.c_str());
      }
    }
  }
  std::string index;
  if (table->DescribeFieldIndex(column, index) && !index.empty())
    vxSqlRaiseFmt("The column \"%s\" cannot be %s. It is referred to from the index \"%s\"", column.c_str(), action,
                  index.c_str());
  std::string other;
  if (target->FindReferencingColumnTable(name, column, other))
    vxSqlRaiseFmt("The column \"%s.%s\" cannot be %s. It is referred to from the table \"%s\"", name.c_str(),
                  column.c_str(), action, other.c_str());
}

namespace {

constexpr const char* PrimaryIndexName = "$SQL$PRIMARYKEY$INDEX#";
constexpr const char* UniqueIndexPrefix = "$SQL$UNIQUE$INDEX#";

}  // namespace

int32_t TvxSqlALTERTABLE::satAddColumn(TvxSqlContext* context, TvxSqlDatabaseProxy* target,
                                       std::unique_ptr<TvxSqlTableProxy>& table) {
  TvxSqlTableElement* e = Element.get();
  if (!e) RaiseNotImplemented("ALTER TABLE ADD without a column");
  // A second primary key is refused before the table changes.
  if (e->PrimaryKey && table->HasPrimaryKey())
    vxSqlRaiseFmt("Table %s already has a primary key", TableName.Get().c_str());
  TvxVariant value;
  if (e->DefaultLiteral) e->DefaultLiteral->GetValue(context, value);
  const TvxSqlCompareOptions o = vxSqlGetCompareOptions(e->CompareFlags.get());
  CheckCode(table->AddColumn(e->GetName(), vxWideStringToString(e->Description.Get()), e->FieldType, e->Size,
                             e->Decimals, e->NotNull, e->DefaultKind, value, e->AutoIncSeed, e->AutoIncStep,
                             e->GetLocale(), e->GetCodePage(), o.IgnoreKanaType, o.IgnoreNonSpace, o.IgnoreSymbols,
                             o.IgnoreWidth, o.UseStringSort));
  if (e->PrimaryKey || e->Unique) {
    table = satOpen(target);
    const std::string index =
        e->PrimaryKey ? std::string(PrimaryIndexName) : table->MakeUniqueIndexName(UniqueIndexPrefix);
    // The index is added silently or not at all; a missing one is reported
    // rather than taken for success.
    if (!table->AddIndex(index, {e->GetName()}, vxDupNullsOnly, e->PrimaryKey, false) ||
        !table->stpIndexExists(index))
      vxSqlRaiseFmt("The index for column \"%s\" could not be added to table %s", e->GetName().c_str(),
                    TableName.Get().c_str());
  }
  return 0;
}

int32_t TvxSqlALTERTABLE::satAlterColumn(TvxSqlContext* context, TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table) {
  const std::string column = Column ? Column->scGetName() : std::string();
  if (Rename) {
    if (RestrictMode == 2) satCheckColumnUnused(target, table, column, "renamed");
    CheckCode(table->RenameColumn(column, NewName.Get()));
    return 0;
  }
  if (Cast) {
    if (RestrictMode == 2) satCheckColumnUnused(target, table, column, "recast");
    std::unique_ptr<TvxLocaleDescriptor> locale;
    if (GetNewLocale() != 0 || GetNewCodePage() != 0 || NewCompareFlags) {
      locale = std::make_unique<TvxLocaleDescriptor>(nullptr);
      locale->SetLocale(static_cast<uint32_t>(GetNewLocale()));
      locale->SetCodePageOverride(static_cast<uint16_t>(GetNewCodePage()));
      const TvxSqlCompareOptions o = vxSqlGetCompareOptions(NewCompareFlags.get());
      locale->SetIgnoreKanaType(o.IgnoreKanaType);
      locale->SetIgnoreNonSpace(o.IgnoreNonSpace);
      locale->SetIgnoreSymbols(o.IgnoreSymbols);
      locale->SetIgnoreWidth(o.IgnoreWidth);
      locale->SetStringSort(o.UseStringSort);
    }
    CheckCode(table->AlterColumnType(column, static_cast<uint8_t>(NewFieldType), locale.get(), NewSize, NewDecimals));
    return 0;
  }
  if (AddNotNull) {
    CheckCode(table->SetColumnRequired(column, true));
  } else if (DropNotNull) {
    CheckCode(table->SetColumnRequired(column, false));
  } else if (DropDefault) {
    CheckCode(table->DropColumnDefault(column));
  } else {
    switch (DefaultKind) {
      case 0:
        CheckCode(table->DropColumnDefault(column));
        break;
      case 1: {
        TvxVariant value;
        if (DefaultLiteral) DefaultLiteral->GetValue(context, value);
        CheckCode(table->SetColumnDefault(column, value));
        break;
      }
      default:
        CheckCode(table->SetColumnSpecialDefault(column, DefaultKind == 2, DefaultKind == 7, DefaultKind == 6));
        break;
    }
  }
  return 0;
}

int32_t TvxSqlALTERTABLE::satDropColumn(TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table) {
  const std::string column = Column ? Column->scGetName() : std::string();
  if (!table->FieldByName(column)) {
    if (IfExists) return 0;
    vxSqlRaiseFmt("Column \"%s\".\"%s\" not found", TableName.Get().c_str(), column.c_str());
  }
  satCheckColumnUnused(target, table, column, "dropped");
  const int32_t code = table->DropColumn(column);
  if (code == vxec::InvalidRecordStructure)
    throw EvxSqlException::CreateCodeMsg(code, "The table descriptor requires a minimum of one column definition");
  CheckCode(code);
  return 0;
}

int32_t TvxSqlALTERTABLE::satAddConstraint(TvxSqlDatabaseProxy* target, std::unique_ptr<TvxSqlTableProxy>& table) {
  TvxSqlTableConstraint* c = Constraint.get();
  if (!c) RaiseNotImplemented("ALTER TABLE ADD without a constraint");
  if (c->CheckCondition) {
    const std::string text = vxSqlNodeText(c->CheckCondition.get());
    bool ok = !c->CheckCondition->IsAggregate(true);
    c->CheckCondition->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          if (node->GetClassInfo().InheritsFrom(TvxSqlFacParm::ClassInfo())) ok = false;
          if (vxSqlClassRefs.Select && node->GetClassInfo().InheritsFrom(*vxSqlClassRefs.Select)) ok = false;
        },
        nullptr, nullptr, true);
    if (!ok) vxSqlRaiseFmt("The check condition \"%s\" is invalid", text.c_str());
    table->AddCheckConstraint(c->Name.Get(), text);
    return 0;
  }
  std::vector<TvxSqlFieldProxy*> fields;
  std::vector<std::string> names;
  for (const auto& col : c->Columns) {
    const std::string name = vxSqlTrimName(col->scGetName());
    TvxSqlFieldProxy* field = table->FieldByName(name);
    if (!field)
      vxSqlRaiseFmt("Column %s referenced in table constraint not found in table %s", name.c_str(),
                    TableName.Get().c_str());
    fields.push_back(field);
    names.push_back(name);
  }
  if (c->PrimaryKey || c->Unique) {
    std::vector<TvxIndexFieldDef> segments;
    std::vector<int32_t> numbers;
    for (TvxSqlFieldProxy* field : fields) {
      TvxLocaleDescriptor* locale = field->sfpGetLocale();
      const bool ignoreKana = locale && locale->GetIgnoreKanaType(), ignoreNonSpace = locale && locale->GetIgnoreNonSpace();
      const bool ignoreSymbols = locale && locale->GetIgnoreSymbols(), ignoreWidth = locale && locale->GetIgnoreWidth();
      const bool stringSort = locale && locale->GetStringSort();
      segments.emplace_back(field->GetFieldNumber(), false, false, ignoreKana, ignoreNonSpace, ignoreSymbols,
                            ignoreWidth, locale ? static_cast<int32_t>(locale->GetLocale()) : 2048, stringSort,
                            static_cast<uint8_t>(nbTop));
      numbers.push_back(field->GetFieldNumber());
    }
    const std::string index =
        c->PrimaryKey ? std::string(PrimaryIndexName) : table->MakeUniqueIndexName(UniqueIndexPrefix);
    table->CheckUniqueConstraintUnused(numbers);
    if (c->Name.Get().empty()) c->Name.Set(index);
    table->AddIndexFromSegments(index, vxDupNullsOnly, c->PrimaryKey, segments, c->Name.Get());
    table.reset();
    if (c->PrimaryKey) {
      // The key columns become required; when they cannot (Nulls stored),
      // the index goes again.
      try {
        table = satOpen(target);
        table->SetFieldsRequired(names);
      } catch (...) {
        table = satOpen(target);
        table->stpDropIndex(index);
        throw;
      }
    }
    return 0;
  }
  // FOREIGN KEY.
  TvxSqlForeignKeyConstraint fk;
  fk.ReferencedTable = c->ReferencedTable.Get();
  fk.Name = c->Name.Get();
  fk.UpdateRule = c->UpdateRule;
  fk.DeleteRule = c->DeleteRule;
  for (TvxSqlFieldProxy* field : fields) fk.AddColumn(field->GetFieldNumber(), field->sfpGetFieldType());
  std::vector<std::string> referenced;
  for (const auto& col : c->ReferencedColumns) {
    fk.AddForeignColumn(col->scGetName());
    referenced.push_back(col->scGetName());
  }
  fk.ReferencedIndex = target->ResolveForeignKeyTarget(fk.ReferencedTable, TableName.Get(), names, fk.ColumnTypes,
                                                       table.get(), fk.Name, c->ReferencedColumns.empty(), referenced,
                                                       vxSqlForeignKeyTypesPair);
  satCheckStoredRows(target, table.get(), fk, names, referenced);
  table->AddForeignKeyConstraint(fk, vxSqlSameText(fk.ReferencedTable, TableName.Get()) ? table.get() : nullptr);
  return 0;
}

// The foreign key holds for the rows already stored: every row whose key
// columns are all set finds its master row. The constraint is refused
// otherwise, before either table changes (the server checks only rows
// inserted or changed later).
void TvxSqlALTERTABLE::satCheckStoredRows(TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table,
                                          const TvxSqlForeignKeyConstraint& fk, const std::vector<std::string>& names,
                                          const std::vector<std::string>& referenced) {
  std::vector<std::vector<TvxVariant>> keys;
  for (bool more = table->First(); more; more = table->Next()) {
    std::vector<TvxVariant> key;
    bool null = false;
    for (int32_t number : fk.Columns) {
      TvxVariant v;
      table->stpGetField(number)->GetValue(nullptr, v);
      null = null || v.IsNull() || v.IsEmpty();
      key.push_back(v);
    }
    if (!null) keys.push_back(std::move(key));
  }
  if (keys.empty()) return;
  std::unique_ptr<TvxSqlTableProxy> opened;
  TvxSqlTableProxy* master = table;
  if (!vxSqlSameText(fk.ReferencedTable, TableName.Get())) {
    opened = vxSqlOpenTable(target, this, fk.ReferencedTable, 0);
    if (!opened) RaiseCannotOpenTable(fk.ReferencedTable);
    master = opened.get();
  }
  master->SetIndex(fk.ReferencedIndex);
  const int32_t n = static_cast<int32_t>(fk.Columns.size());
  for (const std::vector<TvxVariant>& key : keys) {
    master->SetRange(key, key, n, n, true, true, 0);
    const bool found = master->First();
    master->ResetRange();
    if (found) continue;
    auto join = [](const std::vector<std::string>& list) {
      std::string text;
      for (const std::string& item : list) text += (text.empty() ? "" : ",") + item;
      return text;
    };
    throw EvxSqlException::CreateCodeMsg(vxec::MasterRecordMissing,
                                         "Referential Integrity Violation. " + TableName.Get() + "(" + join(names) +
                                             ") -> " + fk.ReferencedTable + "(" + join(referenced) +
                                             "): " + vxErrorCodeMessage(vxec::MasterRecordMissing));
  }
}

int32_t TvxSqlALTERTABLE::satDropConstraint(TvxSqlDatabaseProxy* target, std::unique_ptr<TvxSqlTableProxy>& table) {
  const std::string name = ConstraintName.Get();
  if (name.empty()) vxSqlRaise("Name of constraint to drop cannot be blank");
  if (table->DropCheckConstraint(name)) return 0;
  std::string index = table->stpIndexExists(name) ? name : table->GetIndexNameForConstraint(name, true);
  if (index.empty()) {
    if (IfExists) return 0;
    vxSqlRaiseFmt("No such constraint found:\"%s\"", name.c_str());
  }
  if (index.find(vxSqlForeignKeyIndexPrefix) != std::string::npos) {
    // The referencing side here, then the referenced side on the master
    // (this table itself for a self reference). Nothing is undone when a
    // later step fails.
    const std::string master = vxSqlReferencedTableOfDetailIndex(index);
    const std::string own = TableName.Get();
    const bool self = vxSqlSameText(master, own);
    std::unique_ptr<TvxSqlTableProxy> masterTable;
    if (!self) masterTable = vxSqlOpenTable(target, this, master, 2);
    table->DropReferentialConstraint(master, "", index);
    table.reset();
    table = vxSqlOpenTable(target, this, own, 2);
    if (!table) RaiseCannotOpenTable(own);
    if (table->stpIndexExists(index) || !IfExists) table->stpDropIndex(index);
    if (masterTable) {
      masterTable->DropReferentialConstraint(own, index, "");
      masterTable.reset();
      masterTable = vxSqlOpenTable(target, this, master, 2);
      if (!masterTable) RaiseCannotOpenTable(master);
      masterTable.reset();
    } else {
      table->DropReferentialConstraint(own, index, "");
      table.reset();
    }
    return 0;
  }
  std::string referencing;
  if (table->IsIndexReferenced(index, referencing))
    vxSqlRaiseFmt("Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                  TableName.Get().c_str(), index.c_str(), referencing.c_str());
  table->stpDropIndex(index);
  return 0;
}

int32_t TvxSqlALTERTABLE::satRenameTable(TvxSqlDatabaseProxy* target) {
  const std::string name = TableName.Get();
  if (RestrictMode == 2) {
    TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, false));
    if (TvxSqlPSMDictionary* cat = lock.Get()) {
      static const TvxSqlPSMDictionary::TKind order[4] = {TvxSqlPSMDictionary::rkTrigger, TvxSqlPSMDictionary::rkFunction,
                                                          TvxSqlPSMDictionary::rkProcedure, TvxSqlPSMDictionary::rkView};
      static const char* const what[4] = {"user-defined function", "stored procedure", "trigger", "view"};
      for (TvxSqlPSMDictionary::TKind kind : order) {
        std::string found;
        if (cat->FindReferencingTable(kind, name, found))
          vxSqlRaiseFmt("The table \"%s\" cannot be renamed. It is referred to from the %s \"%s\"", name.c_str(),
                        what[kind], found.c_str());
      }
    }
  }
  if (RestrictMode == 2) {
    std::string other;
    if (target->FindReferencingTable(name, other))
      vxSqlRaiseFmt("The table \"%s\" cannot be renamed. It is referred to from the table \"%s\"", name.c_str(),
                    other.c_str());
  }
  TvxServerDatabase* db = target->GetServerDatabase();
  if (!db) return vxec::InvalidHandle;
  return db->sdbRenameTable(name, NewName.Get(), "");
}
