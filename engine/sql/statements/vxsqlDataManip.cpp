// INSERT, UPDATE, DELETE, the transaction statements and the assignment-compatibility rule.
#include "vxsqlDataManip.h"

#include "vxllFormat.h"
#include "vxsdConst.h"
#include "vxsdDefaultValueEngine.h"
#include "vxsdFieldType.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"

namespace {

bool IsNumericKind(uint8_t t) { return (t >= 3 && t <= 14) || t == 26 || t == 28 || t == 30; }
bool IsTextKind(uint8_t t) { return t == 1 || t == 2 || t == 20 || t == 23 || t == 24 || t == 25 || t == 29; }
bool IsBinaryBlobKind(uint8_t t) { return t == 19 || t == 21 || t == 22; }

[[maybe_unused]] std::string SqlTypeName(uint8_t type) {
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

// Starts the implicit transaction of a data change on `table` unless an
// explicit one is open (D1); answers the code and whether it was started.
int32_t StartImplicit(TvxSqlDatabaseProxy* proxy, TvxSqlTableProxy* table, bool& explicitOpen) {
  explicitOpen = proxy->sdpGetInTransaction();
  if (explicitOpen) return 0;
  TvxSqlTableProxy* tables[1] = {table};
  const int32_t code = proxy->StartTransactionWith(tables, 0, true, false);
  // A server whose cursors cannot yet join a transaction limited to them
  // answers 9990: the context's ordinary transaction serves instead.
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
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  if (!proxy) RaiseCannotOpenTable(TableName.Get());
  Table = proxy->OpenTable(this, Qualifier.Get(), TableName.Get(), "", 1, false, "");
  if (!Table) {
    if (TableName.Token) RaiseCannotOpenTableAt(TableName.Token);
    RaiseCannotOpenTable(TableName.Get());
  }
  OwnsTable = true;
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
  if (Table) {
    Table->RemoveNotifyObject(&TvxSqlINSERT::siTableChanged);
    if (OwnsTable) delete Table;
  }
  Table = nullptr;
  OwnsTable = false;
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

int32_t TvxSqlINSERT::siInsertRows(TvxSqlContext*, int32_t&) {
  RaiseNotImplemented("INSERT ... VALUES");
}

int32_t TvxSqlINSERT::siInsertSource(TvxSqlContext*, int32_t&) { RaiseNotImplemented("INSERT ... SELECT"); }

bool TvxSqlINSERT::ReferencesTable(const std::string& tableName) {
  if (vxSqlSameText(TableName.Get(), tableName)) return true;
  return false;
}

bool TvxSqlINSERT::ReferencesColumn(const std::string&, const std::string&) { return false; }

bool TvxSqlINSERT::Simplify() { return false; }

void TvxSqlINSERT::Reset() {
  siReleaseTable();
  if (Source) {
    if (auto* r = dynamic_cast<TvxSqlRootNode*>(Source.get())) r->Reset();
  }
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
                                             const std::string& columnName, const std::string& positionText,
                                             TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                             bool raiseIfUnknown) {
  if (Table && (tableName.empty() || vxSqlSameText(tableName, Table->GetCorrelationName()) ||
                vxSqlSameText(tableName, Table->GetTableName()))) {
    if (TvxSqlFieldProxy* f = Table->FieldByName(columnName)) return f;
  }
  if (GetParent())
    return GetParent()->ResolveField(context, inAggregate, tableName, columnName, positionText, requestingNode, outer,
                                     resolvedOuter, raiseIfUnknown);
  if (raiseIfUnknown) RaiseUnknownQualifiedColumn(tableName, columnName);
  return nullptr;
}

void TvxSqlDELETE::sdTableChanged(void* data, TvxSqlTableProxy* table) {
  auto* self = static_cast<TvxSqlDELETE*>(data);
  if (self->Table == table) self->srnResetIfIdle();
}

void TvxSqlDELETE::sdBindTable(TvxSqlContext*) { RaiseNotImplemented("DELETE"); }

void TvxSqlDELETE::sdReleaseTable() {
  if (Table) {
    Table->RemoveNotifyObject(&TvxSqlDELETE::sdTableChanged);
    if (OwnsTable) delete Table;
  }
  Table = nullptr;
  OwnsTable = false;
}

void TvxSqlDELETE::sdCollect(TvxSqlContext*, int32_t&) { RaiseNotImplemented("DELETE"); }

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

int32_t TvxSqlDELETE::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  BeginUse();
  try {
    if (!Bound) sdBindTable(context);
    sdCollect(context, rowsRead);
    rowsAffected = 0;
  } catch (...) {
    EndUse();
    throw;
  }
  EndUse();
  return 0;
}

bool TvxSqlDELETE::ReferencesTable(const std::string& tableName) {
  if (TableRef) {
    if (auto* v = dynamic_cast<TvxSqlRootNode*>(TableRef.get()); v && v->ReferencesTable(tableName)) return true;
  }
  return Where && Where->ReferencesTable(tableName);
}

bool TvxSqlDELETE::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Where && Where->ReferencesColumn(tableName, columnName);
}

bool TvxSqlDELETE::Simplify() { return false; }

void TvxSqlDELETE::Reset() {
  BeginUse();
  sdReleaseTable();
  if (Where) Where->Unbind();
  RowBuilder.reset();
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

int32_t TvxSqlUPDATE::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  return TvxSqlDELETE::Execute(context, live, cursor, rowsRead, rowsAffected);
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
