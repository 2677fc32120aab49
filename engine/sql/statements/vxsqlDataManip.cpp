// INSERT, UPDATE, DELETE, the transaction statements and the assignment-compatibility rule.
#include "vxsqlDataManip.h"

#include "vxllFormat.h"
#include "vxsdConst.h"
#include "vxsdDefaultValueEngine.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlLiterals.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerTransactions.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlRowRange.h"
#include "vxsqlTableExp.h"
#include "vxsqlVariantOps.h"
#include "vxllBytes.h"
#include "vxsrTimeoutHandling.h"

namespace {

bool IsNumericKind(uint8_t t) { return (t >= 3 && t <= 14) || t == 26 || t == 28 || t == 30; }
bool IsTextKind(uint8_t t) { return t == 1 || t == 2 || t == 20 || t == 23 || t == 24 || t == 25 || t == 29; }
bool IsBinaryBlobKind(uint8_t t) { return t == 19 || t == 21 || t == 22; }

std::string SqlTypeName(uint8_t type) {
  return type < vxFieldTypeCount ? std::string(vxFieldTypeSqlNames[type]) : std::string("UNKNOWN");
}

// Clears the record buffer and fills the table's insert defaults.
void FillDefaults(TvxSqlTableProxy* table) {
  table->InitRecord();
  TvxServerBaseCursor* cursor = table->stpGetCursor();
  if (cursor && cursor->GetDefaultValueHandler())
    cursor->GetDefaultValueHandler()->ApplyInsertDefaults(table->GetRecordBuffer());
}

// Rolls the database's transaction back after a failed data change (D2).
void RollbackAndClear(TvxSqlDatabaseProxy* proxy) {
  if (!proxy) return;
  try {
    proxy->Rollback();
  } catch (...) {
    proxy->sdpSetInTransaction(false);
    throw;
  }
  proxy->sdpSetInTransaction(false);
}

// D5: the explicit transaction of the proxy's database takes `table` for
// writing. A table whose cursor works in another context (a table of
// another database opened by alias), or that is no table cursor, is taken
// at its first change as before. `taken` notes the take (D441).
int32_t TakeForWriting(TvxSqlDatabaseProxy* proxy, TvxSqlTableProxy* table, TvxSqlWriteTake& taken) {
  TvxServerBaseCursor* cursor = table->stpGetCursor();
  TvxServerDatabase* database = proxy->GetServerDatabase();
  TvxServerTransContext* context = cursor ? cursor->GetTransContext() : nullptr;
  if (!context || !database || database->GetTransContext() != context || !TvxServerTransContext::vxCursorAccessHook)
    return 0;
  // D441: the link the last take left is still granted exclusive.
  TvxServerTransaction* t = context->GetTransaction();
  if (t && taken.Cursor == cursor && taken.Transaction == t && taken.LinkStamp == t->tsLinkStamp() &&
      t->btCheckState() == 0)
    return 0;
  taken = TvxSqlWriteTake{};
  const int32_t code = TvxServerTransContext::vxCursorAccessHook(context, cursor, true);
  if (code == vxec::InvalidHandle) return 0;
  if (code != 0) {
    RollbackAndClear(proxy);  // D2
    return code;
  }
  // D441: the stamp after the take (a new or converted link changes it).
  if (t && t == context->GetTransaction()) taken = TvxSqlWriteTake{cursor, t, t->tsLinkStamp()};
  return 0;
}

// D7: while armed, the changes of a table's cursor run without a level of
// their own: the cursor is a table cursor of the context whose rollback
// (RollbackAndClear) follows every failed change.
class TRowsInStatementLevel {
 public:
  TRowsInStatementLevel() = default;
  ~TRowsInStatementLevel() {
    if (cursor_) cursor_->tcSetCallerRollsBack(false);
  }
  TRowsInStatementLevel(const TRowsInStatementLevel&) = delete;
  TRowsInStatementLevel& operator=(const TRowsInStatementLevel&) = delete;
  void Arm(TvxSqlDatabaseProxy* proxy, TvxSqlTableProxy* table) {
    TvxServerBaseCursor* cursor = table->stpGetCursor();
    TvxServerDatabase* database = proxy ? proxy->GetServerDatabase() : nullptr;
    if (!database || !cursor || !cursor->InheritsFrom(TvxServerTableCursor::ClassInfo()) ||
        !cursor->GetTransContext() || database->GetTransContext() != cursor->GetTransContext())
      return;
    cursor_ = static_cast<TvxServerTableCursor*>(cursor);
    cursor_->tcSetCallerRollsBack(true);
  }
  // D2: rolls the failed statement back; D7: a rollback that fails after a
  // change without a level of its own leaves that row half changed, so the
  // transaction can only be rolled back (as TC3 has it for a row's level).
  void Rollback(TvxSqlDatabaseProxy* proxy) {
    try {
      RollbackAndClear(proxy);
    } catch (...) {
      if (cursor_) cursor_->GetTransContext()->stcTransactionCorrupt();
      throw;
    }
  }

 private:
  TvxServerTableCursor* cursor_ = nullptr;
};

// Starts the implicit transaction of a data change on `table` unless an
// explicit one is open (D1); answers the code and whether it was started.
int32_t StartImplicit(TvxSqlDatabaseProxy* proxy, TvxSqlTableProxy* table, bool& explicitOpen) {
  explicitOpen = proxy->sdpGetInTransaction();
  if (explicitOpen) return 0;
  TvxSqlTableProxy* tables[1] = {table};
  const int32_t code = proxy->StartTransactionWith(tables, 0, true, false);
  // A target whose cursor does not work in this database's context (a table
  // of another database opened by alias) answers 9990: the context's
  // ordinary transaction serves instead.
  if (code == vxec::InvalidHandle) return proxy->StartTransaction(false, false);
  return code;
}

}  // namespace

bool vxSqlAssignmentCompatible(uint8_t source, uint8_t target, bool parameter, bool parameterIsNull,
                               bool nonStrict) {
  if (nonStrict) {
    if (IsBinaryBlobKind(source)) return target == 1 || target == 2 || (target >= 19 && target <= 25);
    if (source == 20 || source == 29) return IsTextKind(target);
    return true;
  }
  if (parameter) {
    if (parameterIsNull) return true;
    if (target >= 15 && target <= 17 && source == 17) return true;
    if (target == 27 && IsTextKind(source)) return true;
  }
  if (source == target) return true;
  if (IsNumericKind(target)) return IsNumericKind(source);
  if (IsBinaryBlobKind(target)) return IsBinaryBlobKind(source);
  if (target == 0 || (target >= 15 && target <= 18) || target == 27) return false;
  return IsTextKind(source);
}

// ---- TvxSqlINSERT ---------------------------------------------------------------------------

TvxSqlINSERT::TvxSqlINSERT(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlColumnListOwner(parent, container) {}

TvxSqlINSERT::~TvxSqlINSERT() { siReleaseTable(); }

void TvxSqlINSERT::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlINSERT&>(source);
  TableName = s.TableName;
  Qualifier = s.Qualifier;
  DefaultValues = s.DefaultValues;
  ColumnNames = vxSqlCloneAs(s.ColumnNames.get(), this);
  Source = vxSqlCloneNode(s.Source.get(), this);
  Rows = vxSqlCloneNode(s.Rows.get(), this);
}

bool TvxSqlINSERT::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlINSERT*>(other);
  return DefaultValues == o->DefaultValues && vxSqlSameText(TableName.Get(), o->TableName.Get()) &&
         vxSqlSameText(Qualifier.Get(), o->Qualifier.Get()) &&
         vxSqlNodesEqual(ColumnNames.get(), o->ColumnNames.get()) && vxSqlNodesEqual(Source.get(), o->Source.get()) &&
         vxSqlNodesEqual(Rows.get(), o->Rows.get());
}

void TvxSqlINSERT::LoadFromStream(TvxSqlPSMReader& reader) {
  if (reader.Version >= 2) Qualifier.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  DefaultValues = reader.ReadBoolean();
  if (!DefaultValues) {
    if (reader.ReadBoolean()) ColumnNames = reader.ReadNodeAs<TvxSqlNodeList>(this);
    Source = reader.ReadOptionalNode(this);
    Rows = reader.ReadOptionalNode(this);
  }
}

void TvxSqlINSERT::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(Qualifier.Get());
  writer.WriteString(TableName.Get());
  writer.WriteBoolean(DefaultValues);
  if (!DefaultValues) {
    writer.WriteBoolean(ColumnNames != nullptr);
    if (ColumnNames) writer.WriteNode(*ColumnNames);
    writer.WriteOptionalNode(Source.get());
    writer.WriteOptionalNode(Rows.get());
  }
}

void TvxSqlINSERT::GetSQL(std::u16string& text) const {
  text = u"INSERT INTO ";
  if (!Qualifier.Get().empty()) text += vxSqlWide(Qualifier.Get()) + u".";
  text += vxSqlWide(TableName.Get());
  if (DefaultValues) {
    text += u"DEFAULT VALUES ";
    return;
  }
  if (ColumnNames) text += u"(" + ColumnNames->SQLText() + u") ";
  vxSqlAppendSQL(text, Rows.get());
  vxSqlAppendSQL(text, Source.get());
}

void TvxSqlINSERT::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (ColumnNames) ColumnNames->EnumNodes(callback, userData, data, deep);
  if (Source) Source->EnumNodes(callback, userData, data, deep);
  if (Rows) Rows->EnumNodes(callback, userData, data, deep);
}

void TvxSqlINSERT::Bind(int32_t flag, TvxSqlContext* context) {
  if (flag != 0) return;  // binds at its first execution
  BeginUse();
  try {
    siBind(context);
  } catch (...) {
    EndUse();
    throw;
  }
  EndUse();
}

void TvxSqlINSERT::siTableChanged(void* data, TvxSqlTableProxy* table) {
  auto* self = static_cast<TvxSqlINSERT*>(data);
  if (self->Table == table) self->srnResetIfIdle();
}

void TvxSqlINSERT::siBind(TvxSqlContext*) {
  siReleaseTable();
  detachable_ = -1;
  targets_.clear();  // D8
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  if (!proxy) RaiseCannotOpenTable(TableName.Get());
  Table = proxy->OpenTable(this, Qualifier.Get(), TableName.Get(), "", 1, false, "");
  if (!Table) {
    if (TableName.Token) RaiseCannotOpenTableAt(TableName.Token);
    RaiseCannotOpenTable(TableName.Get());
  }
  OwnsTable = true;
  // The system tables are computed: refused before their columns are looked for.
  if (Table->SystemTable)
    throw EvxSqlDatabaseProxyException::CreateCodeMsg(vxec::TableReadOnly,
                                                      "Table \"" + Table->GetTableName() + "\" is read only");
  Table->AddNotifyObject(&TvxSqlINSERT::siTableChanged, this);
  Columns->Clear();
  if (ColumnNames) {
    for (int32_t i = 0; i < ColumnNames->snlGetCount(); ++i) {
      auto* item = static_cast<TvxSqlInsertItem*>(ColumnNames->snlGetItem(i));
      const std::string name = item->Name.Get();
      if (!Table->FieldByName(name)) {
        if (item->Name.Token) RaiseUnknownColumnAt(item->Name.Token);
        RaiseUnknownQualifiedColumn(TableName.Get(), name);
      }
      item->DefineColumn(this);
    }
  } else {
    for (int32_t i = 0; i < Table->stpGetFieldCount(); ++i) Columns->Add(Table->stpGetField(i)->sfpGetName(), nullptr);
  }
  Bound = true;
}

void TvxSqlINSERT::siReleaseTable() {
  targets_.clear();  // D8
  if (Table) {
    Table->RemoveNotifyObject(&TvxSqlINSERT::siTableChanged);
    if (OwnsTable) delete Table;
  }
  Table = nullptr;
  OwnsTable = false;
}

namespace {

// D6: the table proxy is a plain cursor over a table of the database.
bool PlainTableProxy(TvxSqlTableProxy* p) {
  return p && &p->GetClassInfo() == &TvxSqlTableProxy::ClassInfo() && !p->Temporary && !p->SystemTable &&
         !p->GetLiveCursor() && p->stpGetCursor();
}

// D6: takes a new cursor of `database`'s table `name` for `table`, detached
// before; false (nothing changed) when the binding must be made anew.
// `name` answers the table's name, asked only when a new cursor is opened
// (a kept one serves on without it).
template <class TName>
bool ReattachTable(TvxSqlTableProxy* table, const TName& name, TvxSqlKeptNames& names) {
  TvxSqlDatabaseProxy* database = table ? table->GetDatabaseProxy() : nullptr;
  if (!database || !table->stpIsDetached()) return false;
  // A stored function of a column's name, made since, takes the name.
  if (vxSqlNamesTakenByFunctions(database, names)) {
    table->stpDropKept();
    return false;
  }
  // P6: a cursor kept within the transaction serves on; else a new one.
  if (table->stpIsKept() && table->stpResumeKept()) return true;
  const std::string tableName = name();
  TvxServerBaseCursor* fresh = nullptr;
  try {
    fresh = database->ReopenCursor(tableName, true);
  } catch (...) {
    return false;  // the binding after the reset raises what a first binding would
  }
  if (!fresh) return false;
  if (!table->stpReattach(fresh)) {
    fresh->Free();
    return false;
  }
  return true;
}

}  // namespace

bool TvxSqlINSERT::siDetachTable() {
  if (!Bound || !Table || !OwnsTable || Source || !Qualifier.Get().empty()) return false;
  const std::string name = TableName.Get();
  if (name.empty() || name[0] == '#') return false;
  if (detachable_ < 0) {
    detachable_ = vxSqlBindingKeepable(this, Table->GetDatabaseProxy(), detachedNames_) ? 1 : 0;
  }
  return detachable_ == 1 && PlainTableProxy(Table) && (Table->stpKeepCursor() || Table->stpDetachCursor());  // P6
}

bool TvxSqlINSERT::siTableDetached() const { return Bound && Table && Table->stpIsDetached(); }

bool TvxSqlINSERT::siReattachTable() {
  return siTableDetached() && ReattachTable(Table, [this] { return TableName.Get(); }, detachedNames_);
}

int32_t TvxSqlINSERT::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*& cursor, int32_t&,
                              int32_t& rowsAffected) {
  BeginUse();
  bool explicitOpen = true;
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  try {
    cursor = nullptr;
    if (!Bound) siBind(context);
    proxy = Table->GetDatabaseProxy() ? Table->GetDatabaseProxy() : proxy;
    int32_t code = StartImplicit(proxy, Table, explicitOpen);
    if (code != 0) {
      EndUse();
      return code;
    }
    rowsAffected = 0;
    if (DefaultValues) {
      code = siInsertDefaultValues();
      if (code == 0) {
        if (!explicitOpen) proxy->Commit();
        rowsAffected = 1;
      } else {
        RollbackAndClear(proxy);
      }
    } else if (Source) {
      code = siInsertSource(context, rowsAffected);
      if (code != 0) {
        RollbackAndClear(proxy);
        rowsAffected = 0;
      } else if (!explicitOpen) {
        proxy->Commit();
      }
    } else {
      code = siInsertRows(context, rowsAffected);
      if (code != 0) {
        if (!explicitOpen) proxy->Rollback();
        rowsAffected = 0;
      } else if (!explicitOpen) {
        proxy->Commit();
      }
    }
    EndUse();
    return code;
  } catch (...) {
    EndUse();
    rowsAffected = 0;
    if (!explicitOpen && proxy) {
      try {
        proxy->Rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

int32_t TvxSqlINSERT::siInsertDefaultValues() {
  FillDefaults(Table);
  return Table->InsertRecordNoDefaults();
}

namespace {

TvxSqlTableFieldProxy* TargetField(TvxSqlTableProxy* table, TvxColumnList* columns, int32_t i) {
  auto* f = dynamic_cast<TvxSqlTableFieldProxy*>(table->FieldByName(columns->clGetItem(i)->coGetName()));
  if (!f) TvxSqlNode::RaiseUnknownColumn(columns->clGetItem(i)->coGetName());
  return f;
}

// The type-mismatch refusal of VALUES rows and SET items; `column` answers
// the column's name for the message.
template <class TName>
void CheckAssignment(TvxSqlSimpleExpression* e, TvxSqlContext* context, TvxSqlFieldProxy* target,
                     const TName& column, bool nonStrict) {
  const uint8_t source = e->GetResultType(context);
  const bool parameter = e->IsParameter();
  const bool parameterNull = parameter && e->IsNull(context);
  if (!vxSqlAssignmentCompatible(source, target->sfpGetRealType(), parameter, parameterNull, nonStrict))
    vxSqlRaiseFmt(
        "Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not assignment "
        "compatible",
        SqlTypeName(source).c_str(), std::string(column()).c_str(), SqlTypeName(target->sfpGetRealType()).c_str());
}

}  // namespace

std::vector<TvxSqlTableFieldProxy*>& TvxSqlINSERT::siTargets() {
  // D8: once per binding.
  const int32_t columns = Columns->clGetCount();
  if (static_cast<int32_t>(targets_.size()) != columns) {
    targets_.clear();
    targets_.reserve(static_cast<size_t>(columns));
    for (int32_t i = 0; i < columns; ++i) targets_.push_back(TargetField(Table, Columns.get(), i));
  }
  return targets_;
}

namespace {

// The type-mismatch refusal of a VALUES item whose source type is known.
[[noreturn]] void RaiseValueMismatch(uint8_t source, TvxSqlFieldProxy* target) {
  vxSqlRaiseFmt(
      "Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not assignment "
      "compatible",
      SqlTypeName(source).c_str(), target->sfpGetName().c_str(), SqlTypeName(target->sfpGetRealType()).c_str());
}

}  // namespace

int32_t TvxSqlINSERT::siInsertRows(TvxSqlContext* context, int32_t& rowsAffected) {
  auto* rows = dynamic_cast<TvxSqlValueListList*>(Rows.get());
  if (!rows) RaiseNotImplemented("INSERT without rows");
  const int32_t columns = Columns->clGetCount();
  const bool nonStrict = Table->IsNonStrictAssignment();
  std::vector<TvxSqlTableFieldProxy*>& targets = siTargets();  // D8
  const int32_t paramCount = srnGetParamCount();
  TvxVariant scratch;  // a value on its way into its field
  int32_t count = 0;
  for (int32_t r = 0; r < rows->snlGetCount(); ++r) {
    TvxSqlValueList* row = rows->GetRow(r);
    FillDefaults(Table);
    const int32_t n = row->snlGetCount();
    if (n > columns)
      vxSqlRaiseFmt("Column number mismatch. Source has more columns than target (%d vs %d)", static_cast<int>(n),
                    static_cast<int>(columns));
    if (!ColumnNames && n != columns)
      vxSqlRaise("Error in INSERT statement:Source table expression's column count does not match target table");
    for (int32_t i = 0; i < n; ++i) {
      TvxSqlValueItem* item = row->GetItem(i);
      if (item->Default) continue;
      TvxSqlTableFieldProxy* field = targets[static_cast<size_t>(i)];
      TvxSqlSimpleExpression* e = item->Expression.get();
      if (!e) {
        field->SetNull();
        continue;
      }
      // D8: a parameter's current value, where the parameter list holds it.
      TvxSqlFac* factor = e->SingleFactor();
      if (factor && paramCount > 0 && &factor->GetClassInfo() == &TvxSqlFacParm::ClassInfo() && factor->Negated == 0) {
        const int32_t number = static_cast<TvxSqlFacParm*>(factor)->Number;
        const uint8_t type = srnGetParamType(number);
        const TvxVariant* value = type != vxtBlob ? srnGetParamValue(number) : nullptr;
        if (value) {
          if (!vxSqlAssignmentCompatible(type, field->sfpGetRealType(), true, value->IsNull(), nonStrict))
            RaiseValueMismatch(type, field);
          field->SetValue(*value, false, true);
          continue;
        }
      }
      // D8: a lone literal (a lone factor's term and expression take its
      // type and value), read from the literal itself.
      if (factor && &factor->GetClassInfo() == &TvxSqlFacLit::ClassInfo()) {
        const uint8_t type = factor->GetResultType(context);
        if (!vxSqlAssignmentCompatible(type, field->sfpGetRealType(), false, false, nonStrict))
          RaiseValueMismatch(type, field);
        static_cast<TvxSqlFacLit*>(factor)->Literal()->GetValue(context, scratch);
        if (factor->Negated != 0 && !scratch.IsNull()) scratch = vxSqlVarNeg(scratch);
        field->SetValue(scratch, false, true);
        continue;
      }
      CheckAssignment(e, context, field, [field] { return field->sfpGetName(); }, nonStrict);
      // D8: a constant's value as its expression keeps it.
      if (e->IsConstant(context)) {
        field->SetValue(e->ConstValue, false, true);
        continue;
      }
      e->GetValue(context, scratch);
      field->SetValue(scratch, false, true);
    }
    const int32_t code = Table->InsertRecordNoDefaults();
    if (code != 0) return code;
    rowsAffected = ++count;
  }
  return 0;
}

int32_t TvxSqlINSERT::siInsertSource(TvxSqlContext* context, int32_t& rowsAffected) {
  auto* exp = dynamic_cast<TvxSqlTableExp*>(Source.get());
  if (!exp) RaiseNotImplemented("INSERT ... SELECT");
  exp->srnSetDatabaseProxy(GetDatabaseProxy());
  TvxSqlTableProxy* source = exp->GetResultTable(context, true);
  if (!source) RaiseNotImplemented("INSERT ... SELECT");
  const int32_t columns = Columns->clGetCount();
  if (source->stpCountVisibleFields() != columns)
    vxSqlRaise("Error in INSERT statement:Source table expression's column count does not match target table");
  bool more = source->First();
  if (more) {
    // The first row's non-Null values decide the assignment compatibility.
    for (int32_t i = 0, target = 0; i < source->stpGetFieldCount(); ++i) {
      TvxSqlTableFieldProxy* sf = dynamic_cast<TvxSqlTableFieldProxy*>(source->stpGetField(i));
      if (!sf || sf->sfpIsHidden()) continue;
      TvxSqlFieldProxy* tf = TargetField(Table, Columns.get(), target);
      if (!sf->IsNull() && !vxSqlAssignmentCompatible(sf->sfpGetRealType(), tf->sfpGetRealType(), false, false, false))
        StatementError(vxFormat("The type for source column %d (column name \"%s\") is incompatible with the type for "
                                "target column %d (column name \"%s\")",
                                static_cast<int>(i), sf->sfpGetName().c_str(), static_cast<int>(i),
                                tf->sfpGetName().c_str()));
      ++target;
    }
  }
  int32_t count = 0;
  for (; more; more = source->Next()) {
    FillDefaults(Table);
    for (int32_t i = 0, target = 0; i < source->stpGetFieldCount(); ++i) {
      TvxSqlFieldProxy* sf = source->stpGetField(i);
      if (auto* h = dynamic_cast<TvxSqlTableFieldProxy*>(sf); h && h->sfpIsHidden()) continue;
      TvxSqlTableFieldProxy* tf = TargetField(Table, Columns.get(), target++);
      TvxVariant value;
      sf->GetValue(context, value);
      if (value.IsEmpty()) continue;  // keeps the default
      if (value.IsNull())
        tf->SetNull();
      else
        tf->SetValue(value, false, true);
    }
    const int32_t code = Table->InsertRecordNoDefaults();
    if (code != 0) return code;
    rowsAffected = ++count;
  }
  return 0;
}

bool TvxSqlINSERT::ReferencesTable(const std::string& tableName) {
  if (vxSqlSameText(TableName.Get(), tableName)) return true;
  auto* rows = dynamic_cast<TvxSqlValueListList*>(Rows.get());
  return rows && rows->ReferencesTable(tableName);
}

bool TvxSqlINSERT::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  auto* rows = dynamic_cast<TvxSqlValueListList*>(Rows.get());
  return rows && rows->ReferencesColumn(tableName, columnName);
}

bool TvxSqlINSERT::Simplify() {
  auto* source = dynamic_cast<TvxSqlRootNode*>(Source.get());
  return source && source->Simplify();
}

void TvxSqlINSERT::Reset() {
  siReleaseTable();
  detachable_ = -1;
  if (auto* r = dynamic_cast<TvxSqlRootNode*>(Source.get())) r->Reset();
  if (auto* rows = dynamic_cast<TvxSqlValueListList*>(Rows.get())) rows->UnbindAll();
  Bound = false;
}

// ---- TvxSqlUpdateItem ----------------------------------------------------------------------

TvxSqlUpdateItem::TvxSqlUpdateItem(TvxSqlNode* parent) : TvxSqlColumnDefiner(parent) {}
TvxSqlUpdateItem::~TvxSqlUpdateItem() = default;

void TvxSqlUpdateItem::DefineColumn(TvxSqlColumnListOwner* owner) {
  owner->Columns->Add(ColumnName.Get(), this, ColumnName.Token);
}

void TvxSqlUpdateItem::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlUpdateItem&>(source);
  ColumnName = s.ColumnName;
  Default = s.Default;
  Expression = vxSqlCloneAs(s.Expression.get(), this);
}

bool TvxSqlUpdateItem::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlUpdateItem*>(other);
  return vxSqlSameText(ColumnName.Get(), o->ColumnName.Get()) && Default == o->Default &&
         vxSqlNodesEqual(Expression.get(), o->Expression.get());
}

void TvxSqlUpdateItem::LoadFromStream(TvxSqlPSMReader& reader) {
  ColumnName.Set(reader.ReadString());
  Default = reader.ReadBoolean();
  auto e = reader.ReadOptionalNode(this);
  if (e) {
    if (!e->GetClassInfo().InheritsFrom(TvxSqlSimpleExpression::ClassInfo()))
      throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
    Expression.reset(static_cast<TvxSqlSimpleExpression*>(e.release()));
  }
}

void TvxSqlUpdateItem::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(ColumnName.Get());
  writer.WriteBoolean(Default);
  writer.WriteOptionalNode(Expression.get());
}

void TvxSqlUpdateItem::GetSQL(std::u16string& text) const {
  text = vxSqlWide(ColumnName.Get()) + u" = ";
  if (Default)
    text += u"DEFAULT ";
  else if (Expression)
    text += Expression->SQLText();
  else
    text += u"NULL ";
}

void TvxSqlUpdateItem::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlDELETE ---------------------------------------------------------------------------

TvxSqlDELETE::TvxSqlDELETE(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlColumnListOwner(parent, container) {}

TvxSqlDELETE::~TvxSqlDELETE() { sdReleaseTable(); }

void TvxSqlDELETE::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlDELETE&>(source);
  TableRef = vxSqlCloneNode(s.TableRef.get(), this);
  Where = vxSqlCloneAs(s.Where.get(), this);
}

bool TvxSqlDELETE::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlDELETE*>(other);
  return vxSqlNodesEqual(TableRef.get(), o->TableRef.get()) && vxSqlNodesEqual(Where.get(), o->Where.get());
}

void TvxSqlDELETE::LoadFromStream(TvxSqlPSMReader& reader) {
  TableRef = reader.ReadNode(this);
  auto w = reader.ReadOptionalNode(this);
  if (w) {
    if (!w->GetClassInfo().InheritsFrom(TvxSqlCondExp::ClassInfo()))
      throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
    Where.reset(static_cast<TvxSqlCondExp*>(w.release()));
  }
}

void TvxSqlDELETE::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (TableRef) writer.WriteNode(*TableRef);
  writer.WriteOptionalNode(Where.get());
}

void TvxSqlDELETE::GetSQL(std::u16string& text) const {
  text = u"DELETE FROM ";
  vxSqlAppendSQL(text, TableRef.get());
  text += u" ";
  if (Where) text += u" WHERE " + Where->SQLText();
}

void TvxSqlDELETE::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (TableRef) TableRef->EnumNodes(callback, userData, data, deep);
  if (Where) Where->EnumNodes(callback, userData, data, deep);
}

TvxSqlFieldProxy* TvxSqlDELETE::ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                             const std::string& columnName, TvxSqlPosition position,
                                             TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                             bool raiseIfUnknown) {
  if (Table && (tableName.empty() || vxSqlSameText(tableName, Table->GetCorrelationName()) ||
                vxSqlSameText(tableName, Table->GetTableName()))) {
    if (TvxSqlFieldProxy* f = Table->FieldByName(columnName)) return f;
  }
  if (GetParent())
    return GetParent()->ResolveField(context, inAggregate, tableName, columnName, position, requestingNode, outer,
                                     resolvedOuter, raiseIfUnknown);
  if (raiseIfUnknown) RaiseUnknownQualifiedColumn(tableName, columnName);
  return nullptr;
}

void TvxSqlDELETE::sdTableChanged(void* data, TvxSqlTableProxy* table) {
  auto* self = static_cast<TvxSqlDELETE*>(data);
  if (self->Table == table) self->srnResetIfIdle();
}

void TvxSqlDELETE::sdBindTable(TvxSqlContext* context) {
  sdReleaseTable();
  auto* ref = dynamic_cast<TvxSqlTableRef*>(TableRef.get());
  if (!ref) RaiseNotImplemented("a data change without a table reference");
  if (GetDatabaseProxy()) srnSetDatabaseProxy(GetDatabaseProxy());
  TvxSqlTableProxy* table = ref->OpenTable(context, this, 1);
  if (!table) RaiseCannotOpenTable(ref->GetDisplayName());
  // A view's rows are a copy made for this statement: a change to them
  // would be lost, so it is refused rather than reported as done.
  if (ref->IsView())
    throw EvxSqlDatabaseProxyException::CreateCodeMsg(vxec::TableReadOnly,
                                                      "View \"" + ref->GetDisplayName() + "\" is read only");
  Table = table;
  OwnsTable = false;  // the reference holds it
  detachable_ = -1;
  Table->AddNotifyObject(&TvxSqlDELETE::sdTableChanged, this);
  sdTableBound(ref);
  Bound = true;
}

void TvxSqlDELETE::sdTableBound(TvxSqlTableRef*) {}

void TvxSqlDELETE::sdReleaseTable() {
  if (Table) {
    Table->RemoveNotifyObject(&TvxSqlDELETE::sdTableChanged);
    if (OwnsTable) delete Table;
  }
  Table = nullptr;
  OwnsTable = false;
  keyed_ = TKeyedWhere{};  // D210: asked again over the next binding
  taken_ = TvxSqlWriteTake{};  // D441
}

bool TvxSqlDELETE::sdKeyedWhere(TvxSqlContext* context) {
  keyed_ = TKeyedWhere{};
  keyed_.State = 0;
  TvxSqlCondFactor* factor = Where ? Where->SingleFactor() : nullptr;
  if (!factor || !Table) return false;
  // The optimiser log tells of each run's plan.
  if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging) return false;
  TvxSqlFactorRelation relation;
  if (!vxSqlFactorRangeRelationOn(context, factor, Table, relation) || relation.Relation != vxsrEqual) return false;
  auto* column = dynamic_cast<TvxSqlTableFieldProxy*>(relation.Column);
  if (!column || column->GetOwner() != Table || !vxSqlIsIntegerType(column->sfpGetRealType()) ||
      !(relation.Value->IsParameter() || relation.Value->IsLiteral()))
    return false;
  try {
    // The table's own indexes (a virtual one, made for a join, follows them).
    const int32_t own = Table->GetIndexCount() - Table->GetVirtualIndexCount();
    for (int32_t i = 0; i < own && keyed_.Index.empty(); ++i) {
      const std::string name = Table->GetIndexName(i);
      uint8_t duplicates = 0;
      std::string constraint;
      TvxSqlIndexSegmentInfoArray segments;
      int32_t count = 0;
      bool filtered = false;
      Table->GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
      if (duplicates != vxDupAllowed && count == 1 && !filtered && !segments.empty() &&
          segments[0].FieldNumber == column->GetFieldNumber() && !segments[0].TextKey)
        keyed_.Index = name;
    }
  } catch (const std::exception&) {
    keyed_.Index.clear();  // a question that fails answers: the row builder
  }
  if (keyed_.Index.empty()) return false;
  keyed_.Value = relation.Value;
  keyed_.State = 1;
  return true;
}

bool TvxSqlDELETE::sdKeyedCollect(TvxSqlContext* context, int32_t& rowsRead) {
  // The value as the row ranges read a key value.
  TvxVariant value;
  vxSqlKeyValue(context, keyed_.Value, value);
  if (value.IsNull()) return true;  // R3 of the row ranges: no row
  const TvxVarType vt = value.VarType();
  if (vt != vxvtInteger && vt != vxvtInt64 && vt != vxvtSmallint && vt != vxvtShortInt && vt != vxvtByte &&
      vt != vxvtWord && vt != vxvtLongWord) {
    return false;  // D210: this run the row builder's; the next may probe again
  }
  const int64_t number = value.AsInt64();
  TvxSqlTableProxy* table = Table;
  std::vector<int64_t>& refs = References;
  bool probed = false;
  try {
    // As the switch to the index and back left it: no range.
    table->ResetRange();
    probed = table->stpProbeIndexNumbers(keyed_.Index, keyed_.Number, &number, 1, [table, &refs] {
      refs.push_back(static_cast<int64_t>(table->GetRefNr()));
      return true;
    });
  } catch (...) {
    refs.clear();
    throw;
  }
  if (!probed) {
    refs.clear();
    keyed_.State = 0;
    return false;
  }
  const int64_t read = int64_t{rowsRead} + static_cast<int64_t>(refs.size());
  rowsRead = read > 2147483647 ? 2147483647 : static_cast<int32_t>(read);
  return true;
}

void TvxSqlDELETE::sdCollect(TvxSqlContext* context, int32_t& rowsRead) {
  References.clear();
  // D210: from the second run on (the first has bound the condition).
  if (RowBuilder && (keyed_.State > 0 || (keyed_.State < 0 && sdKeyedWhere(context))) &&
      sdKeyedCollect(context, rowsRead))
    return;
  if (!RowBuilder) {
    auto builder = std::make_unique<TvxSqlRowBuilder>(context, nullptr, nullptr, GetDatabaseProxy(), srnGetOwnerBlock(),
                                                      Where.get(), 0, false);
    builder->AddTable(Table);
    // The handler reads the row's reference alone: a table reached through
    // a key relation is read from its index keys where nothing else reads
    // its fields (B9 of the row builder).
    builder->HandlerColumns.emplace();
    RowBuilderObject = builder.get();
    RowBuilder.reset(builder.release());
  }
  auto* builder = static_cast<TvxSqlRowBuilder*>(RowBuilderObject);
  builder->srbResetOutput();
  TvxSqlTableProxy* table = Table;
  std::vector<int64_t>& refs = References;
  builder->Execute(
      context, true,
      [table, &refs](void*) {
        refs.push_back(static_cast<int64_t>(table->GetRefNr()));
        return true;
      },
      vxojNone, nullptr, rowsRead);
}

void TvxSqlDELETE::Bind(int32_t flag, TvxSqlContext* context) {
  if (flag != 0) return;
  BeginUse();
  try {
    sdBindTable(context);
  } catch (...) {
    EndUse();
    throw;
  }
  EndUse();
}

int32_t TvxSqlDELETE::sdRun(TvxSqlContext* context, int32_t& rowsRead, int32_t& rowsAffected, bool update) {
  BeginUse();
  bool explicitOpen = true;
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  TRowsInStatementLevel rows;
  try {
    if (!Bound) sdBindTable(context);
    if (Table->GetDatabaseProxy()) proxy = Table->GetDatabaseProxy();
    if (update) static_cast<TvxSqlUPDATE*>(this)->suCheckTypes(context);
    int32_t code = StartImplicit(proxy, Table, explicitOpen);
    if (code == 0 && explicitOpen) code = TakeForWriting(proxy, Table, taken_);  // D5, D441
    if (code != 0) {
      EndUse();
      return code;
    }
    rowsAffected = 0;
    sdCollect(context, rowsRead);  // D3: collect first, change afterwards
    Table->SetIndex("");
    rows.Arm(proxy, Table);  // D7
    int32_t count = 0;
    for (size_t i = 0; i < References.size() && code == 0; ++i) {
      // (The script checked the time just before the statement began.)
      if (update && i > 0 && i % 128 == 0) vxCheckTimeout();
      if (update ? !Table->stpGotoRefNrForChange(static_cast<uint64_t>(References[i]))
                 : !Table->GotoRefNr(static_cast<uint64_t>(References[i]))) {
        code = vxec::RecordDeleted;
      } else if (update) {
        code = static_cast<TvxSqlUPDATE*>(this)->suChangeRow(context);  // (the change gives the hold back)
      } else {
        code = Table->DeleteRecord();
      }
      if (code == 0) ++count;
      if (!update && count % 100 == 1) vxCheckTimeout();
    }
    if (code != 0) {
      rows.Rollback(proxy);  // D2, D7
    } else {
      if (!explicitOpen) proxy->Commit();
      rowsAffected = count;
    }
    EndUse();
    return code;
  } catch (...) {
    if (update && Table) Table->stpForgetHeld();
    EndUse();
    rowsAffected = 0;
    try {
      rows.Rollback(proxy);  // D7
    } catch (...) {
    }
    throw;
  }
}

int32_t TvxSqlDELETE::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  return sdRun(context, rowsRead, rowsAffected, false);
}

bool TvxSqlDELETE::ReferencesTable(const std::string& tableName) {
  if (auto* ref = dynamic_cast<TvxSqlTableRef*>(TableRef.get()); ref && ref->ReferencesTable(tableName)) return true;
  return Where && Where->ReferencesTable(tableName);
}

bool TvxSqlDELETE::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (auto* ref = dynamic_cast<TvxSqlTableRef*>(TableRef.get()); ref && ref->ReferencesColumn(tableName, columnName))
    return true;
  return Where && Where->ReferencesColumn(tableName, columnName);
}

bool TvxSqlDELETE::Simplify() { return false; }

namespace {
// The statement's table reference; asked on every run of a prepared change,
// so the class record answers rather than a cast.
TvxSqlTableRef* TableRefOf(const std::unique_ptr<TvxSqlNode>& node) {
  return node && node->InheritsFrom(TvxSqlTableRef::ClassInfo()) ? static_cast<TvxSqlTableRef*>(node.get()) : nullptr;
}
}  // namespace

bool TvxSqlDELETE::sdDetachTable() {
  TvxSqlTableRef* ref = TableRefOf(TableRef);
  if (!Bound || !Table || OwnsTable || !ref || ref->GetHeldProxy() != Table || Table->GetOwner() != ref) return false;
  // The optimiser log tells of each binding and plan.
  if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging) return false;
  if (detachable_ < 0) {
    detachable_ = 0;
    const std::string name = ref->GetTableName();
    if (ref->GetTableExp() || ref->IsFunctionCall() || ref->IsView() || ref->GetColumnNames() ||
        !ref->GetDatabaseName().empty() || name.empty() || name[0] == '#')
      return false;
    if (!vxSqlBindingKeepable(this, Table->GetDatabaseProxy(), detachedNames_)) return false;
    detachable_ = 1;
  }
  // P6 of the table proxy: inside the transaction that has written the
  // table the cursor stays open for the next run.
  return detachable_ == 1 && PlainTableProxy(Table) && (Table->stpKeepCursor() || Table->stpDetachCursor());
}

bool TvxSqlDELETE::sdTableDetached() const { return Bound && Table && Table->stpIsDetached(); }

bool TvxSqlDELETE::sdReattachTable() {
  TvxSqlTableRef* ref = TableRefOf(TableRef);
  return ref && sdTableDetached() && ReattachTable(Table, [ref] { return ref->GetTableName(); }, detachedNames_);
}

void TvxSqlDELETE::Reset() {
  BeginUse();
  sdReleaseTable();
  detachable_ = -1;
  // D6: the reference lets its table go too; the next binding opens it anew.
  if (auto* ref = dynamic_cast<TvxSqlTableRef*>(TableRef.get())) ref->strReleaseProxy();
  if (Where) Where->Unbind();
  RowBuilder.reset();
  RowBuilderObject = nullptr;
  Bound = false;
  EndUse();
}

// ---- TvxSqlUPDATE ---------------------------------------------------------------------------

TvxSqlUPDATE::TvxSqlUPDATE(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlDELETE(parent, container) {}
TvxSqlUPDATE::~TvxSqlUPDATE() = default;

void TvxSqlUPDATE::Assign(const TvxSqlNode& source) {
  TvxSqlDELETE::Assign(source);
  SetList = vxSqlCloneAs(static_cast<const TvxSqlUPDATE&>(source).SetList.get(), this);
}

bool TvxSqlUPDATE::IsEqual(const TvxSqlNode* other) const {
  return TvxSqlDELETE::IsEqual(other) &&
         vxSqlNodesEqual(SetList.get(), static_cast<const TvxSqlUPDATE*>(other)->SetList.get());
}

void TvxSqlUPDATE::LoadFromStream(TvxSqlPSMReader& reader) {
  TableRef = reader.ReadNode(this);
  SetList = reader.ReadNodeAs<TvxSqlUpdateList>(this);
  auto w = reader.ReadOptionalNode(this);
  if (w) {
    if (!w->GetClassInfo().InheritsFrom(TvxSqlCondExp::ClassInfo()))
      throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
    Where.reset(static_cast<TvxSqlCondExp*>(w.release()));
  }
}

void TvxSqlUPDATE::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (TableRef) writer.WriteNode(*TableRef);
  if (SetList) writer.WriteNode(*SetList);
  writer.WriteOptionalNode(Where.get());
}

void TvxSqlUPDATE::GetSQL(std::u16string& text) const {
  text = u"UPDATE ";
  vxSqlAppendSQL(text, TableRef.get());
  text += u" SET ";
  vxSqlAppendSQL(text, SetList.get());
  if (Where) text += u" WHERE " + Where->SQLText();
}

void TvxSqlUPDATE::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (TableRef) TableRef->EnumNodes(callback, userData, data, deep);
  if (SetList) SetList->EnumNodes(callback, userData, data, deep);
  if (Where) Where->EnumNodes(callback, userData, data, deep);
}

void TvxSqlUPDATE::Bind(int32_t flag, TvxSqlContext* context) { TvxSqlDELETE::Bind(flag, context); }

void TvxSqlUPDATE::sdTableBound(TvxSqlTableRef* ref) {
  typesSettled_ = false;  // D340: a new binding
  typesFixed_ = -1;
  stepShape_ = -1;  // D440: asked again over it
  stepField_ = nullptr;
  stepTerm_ = nullptr;
  if (!SetList) return;
  Columns->Clear();
  for (int32_t i = 0; i < SetList->snlGetCount(); ++i) {
    TvxSqlUpdateItem* item = SetList->GetItem(i);
    item->DefineColumn(this);
    item->Field = Table->FieldByName(item->ColumnName.Get());
    if (!item->Field) {
      if (item->ColumnName.Token) RaiseUnknownColumnAt(item->ColumnName.Token);
      RaiseUnknownQualifiedColumn(ref->GetDisplayName(), item->ColumnName.Get());
    }
  }
}

int32_t TvxSqlUPDATE::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  const int32_t code = sdRun(context, rowsRead, rowsAffected, true);
  LastCount = rowsAffected;
  return code;
}

namespace {
// D340: an expression whose result type only its binding decides: literals,
// the columns of `table` (resolved: asked after the check) and the
// arithmetic over them, nothing else.
bool TypeFixedByBinding(TvxSqlSimpleExpression* e, TvxSqlTableProxy* table) {
  bool fixed = true;
  e->EnumNodes(
      [&fixed, table](void*, TvxSqlNode* node, void*) {
        const TvxClassInfo* c = &node->GetClassInfo();
        if (c == &TvxSqlSimpleExpression::ClassInfo() || c == &TvxSqlTerm::ClassInfo() ||
            c == &TvxSqlFacLit::ClassInfo() || c == &TvxSqlFacColumn::ClassInfo() ||
            c->InheritsFrom(TvxSqlLiteral::ClassInfo()))
          return;
        if (c == &TvxSqlFieldRef::ClassInfo()) {
          auto* ref = static_cast<TvxSqlFieldRef*>(node);
          if (ref->ArgCount() == 0 && !ref->Function && !ref->DependsOnContext() && ref->Field &&
              &ref->Field->GetClassInfo() == &TvxSqlTableFieldProxy::ClassInfo() && ref->Field->GetOwner() == table)
            return;
        }
        fixed = false;
      },
      nullptr, nullptr, true);
  return fixed;
}
}  // namespace

void TvxSqlUPDATE::suCheckTypes(TvxSqlContext* context) {
  if (!SetList || typesSettled_) return;  // D340
  static const std::string kNonStrict = "NONSTRICTASSIGNMENT";  // asked on every run: no text made each time
  std::string option;
  TvxSqlDatabaseProxy* proxy = Table->GetDatabaseProxy() ? Table->GetDatabaseProxy() : GetDatabaseProxy();
  const bool nonStrict = proxy && proxy->sdpGetOption(kNonStrict, option) && option == "1";
  for (int32_t i = 0; i < SetList->snlGetCount(); ++i) {
    TvxSqlUpdateItem* item = SetList->GetItem(i);
    if (item->Expression)
      CheckAssignment(item->Expression.get(), context, item->Field, [item] { return item->ColumnName.Get(); },
                      nonStrict);
  }
  // D340: asked once per binding (its nodes and their resolution stay).
  if (typesFixed_ < 0) {
    typesFixed_ = 1;
    for (int32_t i = 0; i < SetList->snlGetCount() && typesFixed_ == 1; ++i) {
      TvxSqlSimpleExpression* e = SetList->GetItem(i)->Expression.get();
      if (e && (e->IsParameter() || !TypeFixedByBinding(e, Table))) typesFixed_ = 0;
    }
  }
  if (typesFixed_ == 0) return;
  // D340: the other rule's answer too, so the option may change meanwhile.
  for (int32_t i = 0; i < SetList->snlGetCount(); ++i) {
    TvxSqlUpdateItem* item = SetList->GetItem(i);
    if (item->Expression && !vxSqlAssignmentCompatible(item->Expression->GetResultType(context),
                                                       item->Field->sfpGetRealType(), false, false, !nonStrict))
      return;
  }
  typesSettled_ = true;
}

bool TvxSqlUPDATE::suStepShape(TvxSqlContext* context) {
  stepShape_ = 0;
  stepField_ = nullptr;
  stepTerm_ = nullptr;
  if (!SetList || SetList->snlGetCount() != 1 || !Table) return false;
  TvxSqlUpdateItem* item = SetList->GetItem(0);
  TvxSqlSimpleExpression* e = item->Expression.get();
  if (item->Default || !e || e->Terms.size() != 2 || !item->Field ||
      &item->Field->GetClassInfo() != &TvxSqlTableFieldProxy::ClassInfo() || item->Field->GetOwner() != Table)
    return false;
  auto* field = static_cast<TvxSqlTableFieldProxy*>(item->Field);
  const uint8_t type = field->sfpGetFieldType();
  if (type != vxtInt16 && type != vxtInt32 && type != vxtInt64) return false;
  TvxSqlTerm* first = e->Terms[0].get();
  TvxSqlTerm* second = e->Terms[1].get();
  if (first->Factors.size() != 1 || second->Operator > 1) return false;
  TvxSqlFac* factor = first->Factors[0].get();
  if (&factor->GetClassInfo() != &TvxSqlFacColumn::ClassInfo()) return false;
  // The same column of the same row (no minus, no function, no argument).
  if (static_cast<TvxSqlFacColumn*>(factor)->GetFieldProxy(context) != item->Field) return false;
  stepField_ = item->Field;
  stepTerm_ = second;
  stepShape_ = 1;
  return true;
}

bool TvxSqlUPDATE::suStepRow(TvxSqlContext* context, int32_t& code) {
  auto* field = static_cast<TvxSqlTableFieldProxy*>(stepField_);
  auto* term = static_cast<TvxSqlTerm*>(stepTerm_);
  // The constant as the general sum takes it (asked on every run).
  if (Table->ReadOnly || !term->IsConstant(context) || !vxSqlIsIntegerVariant(term->ConstValue) || field->IsNull())
    return false;
  uint8_t* data = field->sfpData();
  const uint8_t type = field->sfpGetFieldType();
  const __int128 x = type == vxtInt16 ? vxll::GetI16(data) : type == vxtInt32 ? vxll::GetI32(data) : vxll::GetI64(data);
  const __int128 y = term->ConstValue.RawInt();
  const __int128 r = term->Operator == 0 ? x + y : x - y;
  // D440: a sum outside the column's type is the general path's to refuse.
  const __int128 low = type == vxtInt16 ? INT16_MIN : type == vxtInt32 ? INT32_MIN : INT64_MIN;
  const __int128 high = type == vxtInt16 ? INT16_MAX : type == vxtInt32 ? INT32_MAX : INT64_MAX;
  if (r < low || r > high) return false;
  if (type == vxtInt16)
    vxll::PutI16(data, static_cast<int16_t>(r));
  else if (type == vxtInt32)
    vxll::PutI32(data, static_cast<int32_t>(r));
  else
    vxll::PutI64(data, static_cast<int64_t>(r));
  code = Table->ModifyRecord();
  return true;
}

int32_t TvxSqlUPDATE::suChangeRow(TvxSqlContext* context) {
  // D440: the binding's SET V = V +/- constant on the row's bytes.
  if (stepShape_ != 0 && (stepShape_ == 1 || suStepShape(context))) {
    int32_t code = 0;
    if (suStepRow(context, code)) return code;
  }
  // D3: every value of the row before any field of it is stored.
  for (int32_t i = 0; i < SetList->snlGetCount(); ++i) {
    TvxSqlUpdateItem* item = SetList->GetItem(i);
    item->Value = TvxVariant::Null();
    if (item->Expression && !item->Default) item->Expression->GetValue(context, item->Value);
  }
  for (int32_t i = 0; i < SetList->snlGetCount(); ++i) {
    TvxSqlUpdateItem* item = SetList->GetItem(i);
    if (!item->Field || !item->Field->InheritsFrom(TvxSqlTableFieldProxy::ClassInfo())) continue;
    auto* field = static_cast<TvxSqlTableFieldProxy*>(item->Field);
    if (item->Default) {
      // The column's own default, as an insert would give it; Null for a
      // column without one.
      TvxServerBaseCursor* cursor = Table->stpGetCursor();
      TvxDefaultValueHandler* defaults = cursor ? cursor->GetDefaultValueHandler() : nullptr;
      if (!defaults || !defaults->ApplyFieldDefault(Table->GetRecordBuffer(), field->GetFieldNumber()))
        field->SetNull();
    } else if (item->Value.IsNull() || item->Value.IsEmpty())
      field->SetNull();
    else
      field->SetValue(item->Value, false, true);
  }
  return Table->ModifyRecord();
}

bool TvxSqlUPDATE::ReferencesTable(const std::string& tableName) {
  if (TvxSqlDELETE::ReferencesTable(tableName)) return true;
  if (SetList)
    for (int32_t i = 0; i < SetList->snlGetCount(); ++i)
      if (auto* e = SetList->GetItem(i)->Expression.get(); e && e->ReferencesTable(tableName)) return true;
  return false;
}

bool TvxSqlUPDATE::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (SetList)
    for (int32_t i = 0; i < SetList->snlGetCount(); ++i)
      if (auto* e = SetList->GetItem(i)->Expression.get(); e && e->ReferencesColumn(tableName, columnName))
        return true;
  return TvxSqlDELETE::ReferencesColumn(tableName, columnName);
}

bool TvxSqlUPDATE::Simplify() { return false; }

void TvxSqlUPDATE::Reset() {
  typesSettled_ = false;  // D340
  typesFixed_ = -1;
  stepShape_ = -1;  // D440
  stepField_ = nullptr;
  stepTerm_ = nullptr;
  if (SetList)
    for (int32_t i = 0; i < SetList->snlGetCount(); ++i)
      if (auto* e = SetList->GetItem(i)->Expression.get()) e->Unbind();
  TvxSqlDELETE::Reset();
}

// ---- transaction statements -------------------------------------------------------------

#define VX_TRANSACTION_NODE_OPERATIONS(Cls)                                                                   \
  void Cls::Assign(const TvxSqlNode& source) { snCheckAssign(source); }                                     \
  bool Cls::IsEqual(const TvxSqlNode* other) const {                                                        \
    return other && &other->GetClassInfo() == &GetClassInfo();                                              \
  }                                                                                                         \
  void Cls::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {          \
    callback(userData, this, data);                                                                         \
  }                                                                                                         \
  void Cls::Bind(int32_t, TvxSqlContext*) {}                                                                \
  void Cls::Reset() {}                                                                                      \
  bool Cls::ReferencesTable(const std::string&) { return false; }                                           \
  bool Cls::ReferencesColumn(const std::string&, const std::string&) { return false; }                      \
  bool Cls::Simplify() { return false; }

VX_TRANSACTION_NODE_OPERATIONS(TvxSqlBeginTransaction)
VX_TRANSACTION_NODE_OPERATIONS(TvxSqlCommitTransaction)
VX_TRANSACTION_NODE_OPERATIONS(TvxSqlRollbackTransaction)

std::unique_ptr<TvxSqlNode> TvxSqlBeginTransaction::Clone(TvxSqlNode* newParent) const {
  return std::unique_ptr<TvxSqlNode>(GetNodeClass().Create(newParent));  // the snapshot flag is not copied
}

void TvxSqlBeginTransaction::LoadFromStream(TvxSqlPSMReader& reader) {
  Snapshot = reader.Version == 2 ? reader.ReadBoolean() : false;
}
void TvxSqlBeginTransaction::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteBoolean(Snapshot); }
void TvxSqlBeginTransaction::GetSQL(std::u16string& text) const { text = u" BEGIN TRANSACTION"; }

int32_t TvxSqlBeginTransaction::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  if (!proxy) return vxec::InvalidHandle;
  if (proxy->sdpGetInTransaction())
    vxSqlRaise("Explicit transaction already in progress - nested transactions are not supported");
  const int32_t code = proxy->StartTransaction(false, false, Snapshot);
  if (code == 0) proxy->sdpSetInTransaction(true);  // D4
  return code;
}

void TvxSqlCommitTransaction::LoadFromStream(TvxSqlPSMReader&) {}
void TvxSqlCommitTransaction::SaveToStream(TvxSqlPSMWriter&) const {}
void TvxSqlCommitTransaction::GetSQL(std::u16string& text) const { text = u" COMMIT WORK"; }

int32_t TvxSqlCommitTransaction::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  if (!proxy || !proxy->sdpGetInTransaction()) vxSqlRaise("No explicit transaction is currently in progress");
  proxy->Commit();  // D4: raises and leaves the flag set
  proxy->sdpSetInTransaction(false);
  return 0;
}

void TvxSqlRollbackTransaction::LoadFromStream(TvxSqlPSMReader&) {}
void TvxSqlRollbackTransaction::SaveToStream(TvxSqlPSMWriter&) const {}
void TvxSqlRollbackTransaction::GetSQL(std::u16string& text) const { text = u" ROLLBACK WORK"; }

int32_t TvxSqlRollbackTransaction::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  if (!proxy || !proxy->sdpGetInTransaction()) vxSqlRaise("No explicit transaction is currently in progress");
  proxy->Rollback();
  proxy->sdpSetInTransaction(false);
  return 0;
}
