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
#include "vxsrServerSession.h"

namespace {

class TCatalogueLock {
 public:
  explicit TCatalogueLock(TvxSqlDatabaseProxy* proxy) : catalogue_(proxy ? proxy->GetCatalogue() : nullptr) {
    if (catalogue_) catalogue_->Lock();
  }
  ~TCatalogueLock() {
    if (catalogue_) catalogue_->Unlock();
  }
  TCatalogueLock(const TCatalogueLock&) = delete;
  TCatalogueLock& operator=(const TCatalogueLock&) = delete;
  TvxSqlPSMDictionary* Get() const { return catalogue_; }

 private:
  TvxSqlPSMDictionary* catalogue_;
};

template <class T>
std::unique_ptr<T> ReadOptionalAs(TvxSqlPSMReader& reader, TvxSqlNode* parent) {
  auto n = reader.ReadOptionalNode(parent);
  if (!n) return nullptr;
  if (!n->GetClassInfo().InheritsFrom(T::ClassInfo())) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  return std::unique_ptr<T>(static_cast<T*>(n.release()));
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
  Column = ReadOptionalAs<TvxSqlColumn>(reader, this);
  DefaultKind = reader.ReadInteger();
  DefaultLiteral = ReadOptionalAs<TvxSqlLiteral>(reader, this);
  DropDefault = reader.ReadBoolean();
  AddNotNull = reader.ReadBoolean();
  DropNotNull = reader.ReadBoolean();
  Element = ReadOptionalAs<TvxSqlTableElement>(reader, this);
  TableName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  TableDescription.Set(vxWideStringToString(reader.ReadWideString()));
  ColumnDescription.Set(reader.ReadWideString());
  Constraint = ReadOptionalAs<TvxSqlTableConstraint>(reader, this);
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
    TCatalogueLock lock(target);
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
}

int32_t TvxSqlALTERTABLE::satAddColumn(TvxSqlContext*, TvxSqlDatabaseProxy*, std::unique_ptr<TvxSqlTableProxy>&) {
  RaiseNotImplemented("ALTER TABLE ADD");
}

int32_t TvxSqlALTERTABLE::satAlterColumn(TvxSqlContext*, TvxSqlDatabaseProxy*, TvxSqlTableProxy*) {
  RaiseNotImplemented("ALTER TABLE ALTER");
}

int32_t TvxSqlALTERTABLE::satDropColumn(TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table) {
  const std::string column = Column ? Column->scGetName() : std::string();
  if (!table->FieldByName(column)) {
    if (IfExists) return 0;
    vxSqlRaiseFmt("Column \"%s\".\"%s\" not found", TableName.Get().c_str(), column.c_str());
  }
  satCheckColumnUnused(target, table, column, "dropped");
  RaiseNotImplemented("ALTER TABLE DROP");
}

int32_t TvxSqlALTERTABLE::satAddConstraint(TvxSqlDatabaseProxy*, std::unique_ptr<TvxSqlTableProxy>&) {
  RaiseNotImplemented("ALTER TABLE ADD CONSTRAINT");
}

int32_t TvxSqlALTERTABLE::satDropConstraint(TvxSqlDatabaseProxy*, std::unique_ptr<TvxSqlTableProxy>&) {
  if (ConstraintName.Get().empty()) vxSqlRaise("Name of constraint to drop cannot be blank");
  RaiseNotImplemented("ALTER TABLE DROP CONSTRAINT");
}

int32_t TvxSqlALTERTABLE::satRenameTable(TvxSqlDatabaseProxy* target) {
  const std::string name = TableName.Get();
  if (RestrictMode == 2) {
    TCatalogueLock lock(target);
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
  TvxServerDatabase* db = target->GetServerDatabase();
  if (!db) return vxec::InvalidHandle;
  return db->sdbRenameTable(name, NewName.Get(), "");
}
