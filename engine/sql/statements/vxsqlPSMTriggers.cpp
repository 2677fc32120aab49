// CREATE TRIGGER and DROP TRIGGER (stored and listed, never fired), LOGMESSAGE and DROP ROUTINE.
#include "vxllFormat.h"
#include "vxsdDataDictionary.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlPSM.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"

namespace {

}  // namespace

// ---- TvxSqlCREATETRIGGER -------------------------------------------------------------------

TvxSqlCREATETRIGGER::TvxSqlCREATETRIGGER(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlCREATE(parent, container) {}
TvxSqlCREATETRIGGER::~TvxSqlCREATETRIGGER() = default;

void TvxSqlCREATETRIGGER::Assign(const TvxSqlNode&) { RaiseNotImplemented(""); }
bool TvxSqlCREATETRIGGER::IsEqual(const TvxSqlNode*) const { RaiseNotImplemented(""); }

void TvxSqlCREATETRIGGER::LoadFromStream(TvxSqlPSMReader& reader) {
  StoredVersion = reader.ReadInteger();
  if (reader.Version > 1) {
    const int32_t locale = reader.ReadInteger();
    if (locale != 0) {
      ownLocale_ = std::make_unique<TvxLocaleDescriptor>(nullptr);
      ownLocale_->SetLocale(static_cast<uint32_t>(locale));
      LocaleDescriptor = ownLocale_.get();
      LocaleNumber = static_cast<uint32_t>(locale);
    }
  }
  Name.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  Description.Set(reader.ReadWideString());
  const int32_t events = reader.ReadInteger();
  const int32_t timing = reader.ReadInteger();
  if (events < 0 || events > 7 || timing < 0 || timing > 1) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  Events = static_cast<uint8_t>(events);
  Timing = static_cast<uint8_t>(timing);
  Body = reader.ReadNodeAs<TvxSqlStatementBlock>(this);
  Source = reader.ReadWideString();
  UpdateColumns = reader.ReadOptionalNodeAs<TvxSqlNodeList>(this);
  OldName.Set(reader.ReadString());
  NewName.Set(reader.ReadString());
  WhenCondition = reader.ReadOptionalNodeAs<TvxSqlCondExp>(this);
}

void TvxSqlCREATETRIGGER::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(vxSqlRoutineStreamVersion);
  writer.WriteInteger(LocaleDescriptor ? static_cast<int32_t>(LocaleDescriptor->GetLocale())
                                       : static_cast<int32_t>(LocaleNumber));
  writer.WriteString(Name.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteWideString(Description.Get());
  writer.WriteInteger(Events);
  writer.WriteInteger(Timing);
  if (!Body) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  writer.WriteNode(*Body);
  writer.WriteWideString(Source);
  writer.WriteOptionalNode(UpdateColumns.get());
  writer.WriteString(OldName.Get());
  writer.WriteString(NewName.Get());
  writer.WriteOptionalNode(WhenCondition.get());
}

void TvxSqlCREATETRIGGER::GetSQL(std::u16string& text) const {
  text = u"CREATE TRIGGER ";
  if (!DatabaseName.Get().empty()) text += vxSqlWide(DatabaseName.Get()) + u".";
  text += vxSqlWide(Name.Get());
  text += Timing == 1 ? u" AFTER" : u" BEFORE";
  if (Events & 1) text += u" INSERT ";
  if (Events & 2) text += u" UPDATE ";
  if (Events & 4) text += u" DELETE ";
  text += u" ON " + vxSqlWide(TableName.Get()) + u" ";
  if (WhenCondition) text += u" WHEN (" + WhenCondition->SQLText() + u") ";
  vxSqlAppendSQL(text, Body.get());
}

void TvxSqlCREATETRIGGER::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Body) Body->EnumNodes(callback, userData, data, deep);
}

void TvxSqlCREATETRIGGER::Bind(int32_t, TvxSqlContext*) {}

TvxSqlFieldProxy* TvxSqlCREATETRIGGER::ResolveField(TvxSqlContext*, bool, const std::string& tableName,
                                                    const std::string& columnName, TvxSqlPosition position,
                                                    TvxSqlNode*, uint8_t, bool&, bool raiseIfUnknown) {
  const std::string oldName = OldName.Get(), newName = NewName.Get();
  if ((!oldName.empty() && vxSqlSameText(tableName, oldName)) || vxSqlSameText(tableName, "OLD")) {
    if (!OldRowTable) vxSqlRaisePSM("Invalid use of OLD. pseudo-table prefix.");
    return OldRowTable->FieldByName(columnName);
  }
  if ((!newName.empty() && vxSqlSameText(tableName, newName)) || vxSqlSameText(tableName, "NEW")) {
    if (!NewRowTable) vxSqlRaisePSM("Invalid use of trigger pseudo-table prefix.");
    return NewRowTable->FieldByName(columnName);
  }
  if (!raiseIfUnknown) return nullptr;
  if (tableName.empty()) vxSqlRaisePSM(vxFormat("Unknown column %s%s", columnName.c_str(), position.Text().c_str()));
  vxSqlRaiseFmt("No node could resolve the column name %s.%s %s", tableName.c_str(), columnName.c_str(),
                position.Text().c_str());
}

bool TvxSqlCREATETRIGGER::ReferencesTable(const std::string& tableName) {
  TTableReferenceData search;
  search.TableName = tableName;
  if (Body)
    Body->EnumNodes(
        [&search](void*, TvxSqlNode* node, void*) {
          if (search.Found) return;
          // The table references of the body, and the routines it calls.
          if (node->GetClassInfo().InheritsFrom(TvxSqlTableRef::ClassInfo())) {
            if (vxSqlSameText(static_cast<TvxSqlTableRef*>(node)->GetTableName(), search.TableName)) search.Found = true;
          } else if (node->GetClassInfo().InheritsFrom(TvxSqlExecStatement::ClassInfo())) {
            if (static_cast<TvxSqlExecStatement*>(node)->ReferencesTable(search.TableName)) search.Found = true;
          }
        },
        nullptr, nullptr, true);
  return search.Found;
}

bool TvxSqlCREATETRIGGER::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (Body && Body->ReferencesColumn(tableName, columnName)) return true;
  if (!vxSqlSameText(tableName, TableName.Get()) || !UpdateColumns) return false;
  for (int32_t i = 0; i < UpdateColumns->snlGetCount(); ++i) {
    TvxSqlNode* item = UpdateColumns->snlGetItem(i);
    std::string name;
    if (auto* c = dynamic_cast<TvxSqlColumn*>(item))
      name = c->scGetName();
    else if (auto* ii = dynamic_cast<TvxSqlInsertItem*>(item))
      name = ii->Name.Get();
    if (vxSqlSameText(name, columnName)) return true;
  }
  return false;
}

bool TvxSqlCREATETRIGGER::Simplify() { return Body && Body->Simplify(); }
void TvxSqlCREATETRIGGER::Reset() {
  if (Body) Body->Reset();
}

int32_t TvxSqlCREATETRIGGER::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  const std::string table = TableName.Get();
  {
    std::unique_ptr<TvxSqlTableProxy> shared = vxSqlOpenTable(target, this, table, 1);
    if (!shared) RaiseCannotOpenTable(table);
  }
  std::unique_ptr<TvxSqlTableProxy> exclusive = vxSqlOpenTable(target, this, table, 2);  // freed on every path
  if (!exclusive)
    StatementError("Unable to obtain exclusive access to table: \"" + table + "\"" +
                   vxSqlTokenPositionText(TableName.Token));
  if (exclusive->Temporary || (!table.empty() && table[0] == '#'))
    vxSqlRaise("Triggers on temporary tables are not supported");
  LocaleDescriptor = context ? context->Locale : nullptr;
  LocaleNumber = LocaleDescriptor ? LocaleDescriptor->GetLocale() : 0;
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, true));
  const std::string name = Name.Get();
  std::unique_ptr<TvxMemoryStream> stream = lock->TriggerAddBegin(name);
  TvxSqlPSMWriter writer(stream.get());
  writer.WriteNode(*this);
  lock->AddEnd(TvxSqlPSMDictionary::rkTrigger, name, table, Description.Get(), Source, std::move(stream));
  return 0;
}

// ---- TvxSqlDROPTRIGGER -------------------------------------------------------------------------

void TvxSqlDROPTRIGGER::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlDROPTRIGGER&>(source);
  Name = s.Name;
  DatabaseName = s.DatabaseName;
  IfExists = s.IfExists;
}

bool TvxSqlDROPTRIGGER::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlDROPTRIGGER*>(other);
  return vxSqlSameText(Name.Get(), o->Name.Get()) && vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) &&
         IfExists == o->IfExists;
}

void TvxSqlDROPTRIGGER::LoadFromStream(TvxSqlPSMReader& reader) {
  Name.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TvxSqlDROPTRIGGER::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(Name.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteBoolean(IfExists);
}

void TvxSqlDROPTRIGGER::GetSQL(std::u16string& text) const { text = u"DROP TRIGGER " + vxSqlWide(Name.Get()); }
void TvxSqlDROPTRIGGER::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}
void TvxSqlDROPTRIGGER::Bind(int32_t, TvxSqlContext*) {}
bool TvxSqlDROPTRIGGER::ReferencesTable(const std::string&) { return false; }
bool TvxSqlDROPTRIGGER::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TvxSqlDROPTRIGGER::Simplify() { return false; }
void TvxSqlDROPTRIGGER::Reset() {}

int32_t TvxSqlDROPTRIGGER::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, true));
  const std::string name = Name.Get();
  std::string table;
  std::u16string description, source;
  if (!lock->GetInfo(TvxSqlPSMDictionary::rkTrigger, name, table, description, source)) {
    if (!IfExists) vxSqlRaisePSM(vxFormat("Unknown trigger:%s", name.c_str()));
    return 0;
  }
  std::unique_ptr<TvxSqlTableProxy> exclusive;  // freed on every path
  if (target->TableExists(table, "")) {
    exclusive = vxSqlOpenTable(target, this, table, 2);
    if (!exclusive) RaiseCannotOpenTable(table);
  }
  lock->Drop(TvxSqlPSMDictionary::rkTrigger, name);
  return 0;
}

// ---- TvxSqlLogStatement ----------------------------------------------------------------------

TvxSqlLogStatement::TvxSqlLogStatement(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlRootNode(parent, container) {}
TvxSqlLogStatement::~TvxSqlLogStatement() = default;

void TvxSqlLogStatement::AddExpression(std::unique_ptr<TvxSqlSimpleExpression> expression) {
  Expressions.push_back(std::move(expression));
}

void TvxSqlLogStatement::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Expressions.clear();
  for (const auto& e : static_cast<const TvxSqlLogStatement&>(source).Expressions)
    Expressions.push_back(vxSqlCloneAs(e.get(), this));
}

bool TvxSqlLogStatement::IsEqual(const TvxSqlNode*) const { RaiseNotImplemented(""); }

void TvxSqlLogStatement::LoadFromStream(TvxSqlPSMReader& reader) {
  Expressions.clear();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i)
    Expressions.push_back(reader.ReadNodeAs<TvxSqlSimpleExpression>(this));
}

void TvxSqlLogStatement::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(Expressions.size()));
  for (const auto& e : Expressions) writer.WriteNode(*e);
}

void TvxSqlLogStatement::GetSQL(std::u16string& text) const {
  text = u"LOG(";
  for (size_t i = 0; i < Expressions.size(); ++i) {
    if (i > 0) text += u", ";
    text += Expressions[i]->SQLText();
  }
  text += u")";
}

void TvxSqlLogStatement::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}
void TvxSqlLogStatement::Bind(int32_t, TvxSqlContext*) {}
bool TvxSqlLogStatement::ReferencesTable(const std::string& tableName) {
  for (const auto& e : Expressions)
    if (e->ReferencesTable(tableName)) return true;
  return false;
}
bool TvxSqlLogStatement::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  for (const auto& e : Expressions)
    if (e->ReferencesColumn(tableName, columnName)) return true;
  return false;
}
bool TvxSqlLogStatement::Simplify() { return false; }
void TvxSqlLogStatement::Reset() {
  for (const auto& e : Expressions) e->Unbind();
}

int32_t TvxSqlLogStatement::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlBlock* script = srnGetOwnerBlock();
  if (!script || !script->Log || script->Logging == 0) return 0;
  std::string line;
  for (size_t i = 0; i < Expressions.size(); ++i) {
    if (i > 0) line += ", ";
    TvxVariant v;
    Expressions[i]->GetValue(context, v);
    line += v.IsNull() || v.IsEmpty() ? std::string("<null>") : v.AsString();
  }
  script->sbLog(line);
  return 0;
}

// ---- TvxSqlDROPROUTINE -----------------------------------------------------------------------

void TvxSqlDROPROUTINE::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlDROPROUTINE&>(source);
  Name = s.Name;
  DatabaseName = s.DatabaseName;
  IfExists = s.IfExists;
  Restrict = s.Restrict;
  Kind = s.Kind;
}

bool TvxSqlDROPROUTINE::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlDROPROUTINE*>(other);
  return vxSqlSameText(Name.Get(), o->Name.Get()) && vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) &&
         IfExists == o->IfExists && Restrict == o->Restrict && Kind == o->Kind;
}

void TvxSqlDROPROUTINE::LoadFromStream(TvxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  Name.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
  Restrict = reader.ReadBoolean();
  Kind = 0;  // not stored: a stored DROP PROCEDURE or DROP FUNCTION reads back as DROP ROUTINE
}

void TvxSqlDROPROUTINE::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(Name.Get());
  writer.WriteBoolean(IfExists);
  writer.WriteBoolean(Restrict);
}

void TvxSqlDROPROUTINE::GetSQL(std::u16string& text) const {
  text = u"DROP ROUTINE ";
  if (!DatabaseName.Get().empty()) text += vxSqlWide(DatabaseName.Get()) + u".";
  text += vxSqlWide(Name.Get());
  if (IfExists) text += u" IF EXISTS";
}

void TvxSqlDROPROUTINE::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}
void TvxSqlDROPROUTINE::Bind(int32_t, TvxSqlContext*) {}
bool TvxSqlDROPROUTINE::ReferencesTable(const std::string&) { return false; }
bool TvxSqlDROPROUTINE::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TvxSqlDROPROUTINE::Simplify() { return false; }
void TvxSqlDROPROUTINE::Reset() {}

void TvxSqlDROPROUTINE::sdrCheckUnused(TvxSqlDatabaseProxy* target, const std::string& name) {
  TvxSqlPSMDictionary* cat = target->GetCatalogue();
  std::string found;
  if (cat->FindReferencingTable(TvxSqlPSMDictionary::rkTrigger, name, found))
    vxSqlRaiseFmt("The routine \"%s\" cannot be dropped. It is referred to from the trigger \"%s\"", name.c_str(),
                  found.c_str());
  found = name;  // skips the routine itself
  if (cat->FindReferencingTable(TvxSqlPSMDictionary::rkFunction, name, found))
    vxSqlRaiseFmt("The routine \"%s\" cannot be dropped. It is referred to from the user-defined function \"%s\"",
                  name.c_str(), found.c_str());
  found.clear();
  if (cat->FindReferencingTable(TvxSqlPSMDictionary::rkProcedure, name, found))
    vxSqlRaiseFmt("The routine \"%s\" cannot be dropped. It is referred to from the stored procedure \"%s\"",
                  name.c_str(), found.c_str());
  found.clear();
  if (cat->FindReferencingTable(TvxSqlPSMDictionary::rkView, name, found))
    vxSqlRaiseFmt("The routine \"%s\" cannot be dropped. It is referred to from the view \"%s\"", name.c_str(),
                  found.c_str());
}

int32_t TvxSqlDROPROUTINE::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, true));
  const std::string name = Name.Get();
  const bool function = lock->FunctionExists(name);
  const bool procedure = lock->ProcedureExists(name);
  switch (Kind) {
    case 1:
      if (procedure) {
        sdrCheckUnused(target, name);
        lock->Drop(TvxSqlPSMDictionary::rkProcedure, name);
      } else if (!IfExists) {
        vxSqlRaisePSM(vxFormat("No procedure found with the name \"%s\"", name.c_str()));
      }
      break;
    case 2:
      if (function) {
        sdrCheckUnused(target, name);
        lock->Drop(TvxSqlPSMDictionary::rkFunction, name);
      } else if (!IfExists) {
        vxSqlRaisePSM(vxFormat("No function found with the name \"%s\"", name.c_str()));
      }
      break;
    default:
      if (function || procedure) {
        if (Restrict) sdrCheckUnused(target, name);
        lock->Drop(function ? TvxSqlPSMDictionary::rkFunction : TvxSqlPSMDictionary::rkProcedure, name);
      } else if (!IfExists) {
        vxSqlRaisePSM(vxFormat("No routine found with the name \"%s\"", name.c_str()));
      }
      break;
  }
  return 0;
}
