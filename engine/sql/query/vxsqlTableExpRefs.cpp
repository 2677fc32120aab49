// Table references: FROM items, the FROM list, the per-SELECT table list
// and the argument wrapper of function and procedure calls.
#include "vxllUtils.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlDicTables.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"

using namespace vxsqlq;

// ---- TvxSqlExecParm -------------------------------------------------------------------------

TvxSqlExecParm::TvxSqlExecParm(std::unique_ptr<TvxSqlSimpleExpression> expression)
    : expression_(std::move(expression)) {}
TvxSqlExecParm::~TvxSqlExecParm() = default;
bool TvxSqlExecParm::ReferencesTable(const std::string& name) {
  return expression_ && expression_->ReferencesTable(name);
}
bool TvxSqlExecParm::ReferencesColumn(const std::string& table, const std::string& column) {
  return expression_ && expression_->ReferencesColumn(table, column);
}
std::u16string TvxSqlExecParm::GetSqlText() const { return expression_ ? expression_->SQLText() : std::u16string(); }
void TvxSqlExecParm::Unbind() {
  if (expression_) expression_->Unbind();
}

// ---- TvxSqlTableRef -------------------------------------------------------------------------

TvxSqlTableRef::TvxSqlTableRef(TvxSqlNode* parent) : TvxSqlNode(parent) {}

TvxSqlTableRef::~TvxSqlTableRef() {
  strReleaseProxy();
  strReleaseFunction();
  tableExp_.reset();
}

std::string TvxSqlTableRef::GetDisplayName() const {
  if (!GetAlias().empty()) return GetAlias();
  if (!GetTableName().empty()) return GetTableName();
  return "UNNAMED";
}

void TvxSqlTableRef::SetTableExp(std::unique_ptr<TvxSqlTableExp> exp) { tableExp_ = std::move(exp); }
void TvxSqlTableRef::SetColumnNames(std::unique_ptr<TvxSqlNodeList> names) { columnNames_ = std::move(names); }

void TvxSqlTableRef::AddArgument(std::unique_ptr<TvxSqlSimpleExpression> expression) {
  arguments_.push_back(std::make_unique<TvxSqlExecParm>(std::move(expression)));
}

TvxSqlRootNode* TvxSqlTableRef::GetFunction() {
  if (function_) return function_;
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  TvxSqlRootNode* found = nullptr;
  if (TvxSqlFunctionLookup lookup = vxSqlGetFunctionLookup()) {
    bool final = false;
    found = lookup(database, vxSqlWide(GetFunctionName()), final);
  }
  auto* f = dynamic_cast<TvxSqlAbstractFunc*>(found);
  if (!f) {
    delete found;
    throw EvxBaseException::CreateMsgFmt("Function \"%s\" not found", GetFunctionName().c_str());
  }
  if (f->safIsStoredFunction()) f->srnSetDatabaseProxy(database);
  // A stored function read for this reference belongs to it (given back
  // with safRelease); a built-in one is shared and keeps its parent.
  if (f->safIsStoredFunction()) f->snSetParentNode(this);
  function_ = f;
  return function_;
}

void TvxSqlTableRef::strReleaseFunction() {
  TvxSqlTableProxy* r = functionResult_;
  functionResult_ = nullptr;
  if (r) {
    r->RemoveNotifyObject(&TvxSqlTableRef::strResultGone, this);
    FreeIfOwned(r, this);
  }
  if (auto* f = static_cast<TvxSqlAbstractFunc*>(function_)) {
    function_ = nullptr;
    f->safRelease();
  }
}

void TvxSqlTableRef::strResultGone(void* data, TvxSqlTableProxy* table) {
  auto* self = static_cast<TvxSqlTableRef*>(data);
  if (self->functionResult_ == table) self->functionResult_ = nullptr;
}

TvxSqlTableProxy* TvxSqlTableRef::strRunFunction(TvxSqlContext* context, bool inView) {
  if (functionResult_) return functionResult_;
  auto* f = static_cast<TvxSqlAbstractFunc*>(GetFunction());
  const int32_t count = f->safGetParamCount();
  TvxIntfPtr<TvxVariantList> list;
  if (count > 0) {
    list = TvxIntfPtr<TvxVariantList>(new TvxVariantList(count));
    for (int32_t i = 0; i < count; ++i) {
      if (i >= GetArgumentCount()) throw EvxBaseException::CreateMsgFmt("List index out of bounds (%d)", int(i));
      TvxSqlSimpleExpression* e = GetArgument(i)->GetExpression();
      if (!e) continue;
      std::string variable;
      if (e->IsVariable(context, variable)) {
        if (f->safGetParamMode(i) == 1) {
          list->SetValue(i, TvxVariant::Null(), nullptr);
        } else {
          TvxVariant value;
          context->GetValue(variable, value);
          list->SetValue(i, value, context->GetVariableLocale(variable));
        }
      } else {
        TvxVariant value;
        e->GetValue(context, value);
        list->SetValue(i, value, e->GetLocaleDescriptor(context));
      }
    }
  }
  TvxSqlTableProxy* result = f->safOpenResultTable(context, list.get());
  if (!result) throw EvxBaseException::CreateMsg("Invalid function call");
  // The reference owns the result from here on (the function forgets it
  // when it is freed).
  result->SetOwner(this);
  if (columnNames_) {
    const std::vector<std::string> names = strColumnNameList();
    TvxSqlTableProxy* copy = nullptr;
    try {
      copy = result->CopyWithNames(names, inView ? 1 : 0);
    } catch (...) {
      FreeProxy(result);
      throw;
    }
    FreeProxy(result);
    result = copy;
    result->SetOwner(this);
  }
  if (!GetAlias().empty() && !vxSqlSameText(result->GetCorrelationName(), GetAlias())) result->SetAlias(GetAlias());
  functionResult_ = result;
  functionResult_->AddNotifyObject(&TvxSqlTableRef::strResultGone, this);
  return functionResult_;
}

TvxSqlJoinTableExp* TvxSqlTableRef::GetJoin() const {
  if (!tableExp_ || !tableExp_->Terms.empty()) return nullptr;
  return tableExp_->Join.get();
}

void TvxSqlTableRef::strProxyGone(void* data, TvxSqlTableProxy* table) {
  auto* self = static_cast<TvxSqlTableRef*>(data);
  if (self->proxy_ == table) self->proxy_ = nullptr;
}

void TvxSqlTableRef::strHoldProxy(TvxSqlTableProxy* proxy) {
  if (proxy == proxy_) return;
  strReleaseProxy();
  proxy_ = proxy;
  if (proxy_) proxy_->AddNotifyObject(&TvxSqlTableRef::strProxyGone, this);  // Q3
}

void TvxSqlTableRef::strReleaseProxy() {
  TvxSqlTableProxy* p = proxy_;
  proxy_ = nullptr;
  isView_ = false;
  renamed_ = false;
  if (!p) return;
  p->RemoveNotifyObject(&TvxSqlTableRef::strProxyGone, this);
  FreeIfOwned(p, this);  // Q2
}

bool TvxSqlTableRef::strInView() const { return HasAncestorNamed(this, {"TvxSqlCREATEVIEW"}); }

TvxSqlTableProxy* TvxSqlTableRef::strRenamedResult(TvxSqlTableProxy* result) {
  TvxSqlTableProxy* copy = result->CopyWithNames(strColumnNameList(), strInView() ? 1 : 0);
  copy->SetOwner(this);
  if (!GetAlias().empty()) copy->SetAlias(GetAlias());
  strHoldProxy(copy);
  renamed_ = true;
  return copy;
}

void TvxSqlTableRef::strRefillRenamed(TvxSqlTableProxy* fresh) {
  // The same proxy object takes the new rows: the SELECT's row builder
  // holds it.
  TvxSqlRecordCopier copier(true, strInView());
  for (int32_t i = 0; i < fresh->stpGetFieldCount() && i < proxy_->stpGetFieldCount(); ++i)
    copier.AddField(fresh->stpGetField(i), proxy_->stpGetField(i));
  InTransaction(proxy_->GetDatabaseProxy(), [&] {
    proxy_->DeleteAllRecords();
    for (bool more = fresh->First(); more; more = fresh->Next()) {
      proxy_->InitRecord();
      copier.Execute();
      proxy_->InsertRecord(false);
    }
  });
}

TvxSqlTableProxy* TvxSqlTableRef::OpenTable(TvxSqlContext* context, TvxSqlNode* requester, int32_t openMode) {
  if (tableExp_) {
    // A derived table with a column-name list is read through its renamed copy.
    if (columnNames_ && proxy_ && renamed_) return proxy_;
    TvxSqlTableProxy* result = tableExp_->GetResultTable(context, true);
    return result && columnNames_ ? strRenamedResult(result) : result;
  }
  if (GetTableName().empty()) return strRunFunction(context, false);
  if (!proxy_) {
    TvxSqlDatabaseProxy* database = DatabaseOf(this);
    if (!database && requester && vxSqlNodeIs(requester, &TvxSqlSELECT::ClassInfo()) && requester->GetParent() &&
        (NodeIsNamed(requester->GetParent(), "TvxSqlInSub") || NodeIsNamed(requester->GetParent(), "TvxSqlFacSub"))) {
      TvxSqlRootNode* outer = requester->GetParent()->GetRootNode();
      if (outer && outer->GetDatabaseProxy())
        static_cast<TvxSqlRootNode*>(requester)->srnSetDatabaseProxy(outer->GetDatabaseProxy());
      database = DatabaseOf(this);
    }
    if (!database) RaiseCannotOpenTable(GetTableName());
    TvxSqlTableProxy* p = nullptr;
    try {
      p = database->OpenTable(requester, GetDatabaseName(), GetTableName(), GetAlias(), openMode, false, "");
    } catch (EvxSqlDatabaseProxyException& e) {
      if (e.GetErrorCode() != vxec::DirectoryNotFound) throw;
      throw EvxSqlDatabaseProxyException::CreateCodeMsg(
          vxec::DirectoryNotFound, std::string("<[!\xFEOrg\xFE!>") + " (\"" + GetDatabaseName() + "\"" +
                                       vxSqlTokenPositionText(databaseName_.Token) + ")");
    }
    if (p) {
      p->SetOwner(this);
      strHoldProxy(p);
      p->SetIndex("");
      // A system table enumerates only the table a TABLE_NAME = constant names.
      if (auto* system = dynamic_cast<TvxSqlDicTable*>(p)) system->PrepareForSelect(this);
    }
    // Views are opened by the statement layer's view service, which this
    // layer reaches only once it is installed; without one a missing table
    // stays nil.
    if (!p && vxSqlClassRefs.OpenView && GetDatabaseName().empty()) {
      TvxSqlRootNode* root = GetRootNode();
      p = vxSqlClassRefs.OpenView(this, root ? root->srnGetOwnerBlock() : nullptr, context, GetTableName(), database);
      if (p) {
        p->SetOwner(this);
        if (!GetAlias().empty()) p->SetAlias(GetAlias());
        strHoldProxy(p);
        isView_ = true;  // after the hold, which clears it with the old proxy
      }
    }
  }
  if (proxy_ && !GetAlias().empty() && !vxSqlSameText(proxy_->GetCorrelationName(), GetAlias()))
    proxy_->SetAlias(GetAlias());
  if (proxy_ && columnNames_ && !renamed_) {
    // New column names: a copy of the rows whose fields take them in order.
    TvxSqlTableProxy* copy = proxy_->CopyWithNames(strColumnNameList(), 1);
    copy->SetOwner(this);
    if (!GetAlias().empty()) copy->SetAlias(GetAlias());
    const bool view = isView_;
    strReleaseProxy();  // the proxy the copy was made from is this reference's
    strHoldProxy(copy);
    isView_ = view;
    renamed_ = true;
  }
  return proxy_;
}

std::vector<std::string> TvxSqlTableRef::strColumnNameList() const {
  std::vector<std::string> names;
  if (columnNames_)
    for (int32_t i = 0; i < columnNames_->snlGetCount(); ++i)
      if (auto* item = dynamic_cast<TvxSqlInsertItem*>(columnNames_->snlGetItem(i))) names.push_back(item->Name.Get());
  return names;
}

void TvxSqlTableRef::RegisterInSelect(TvxSqlContext* context, TvxSqlSELECT* select) {
  int32_t index;
  if (!GetTableName().empty()) {
    index = select->InternalTables->Add(std::make_unique<TvxInternalTableRef>(
        GetTableName(), nullptr, TvxSqlRefreshCallback(), false, false, nullptr, this));
  } else if (tableExp_) {
    // A join that a COUNT(*) alone reads is bound with its result defined
    // but not filled: the SELECT counts the join's rows (sjCountRows). Not
    // where the join reads the outer query's rows or runs again in a
    // routine or loop (refreshed per use).
    TvxSqlJoinTableExp* counted = GetJoin();
    if (counted && (columnNames_ || select->TableRefList->snlGetCount() != 1 || !select->ssCountsRowsOnly()))
      counted = nullptr;
    if (counted) {
      counted->sjDeferJoinSides();
      counted->Evaluate(false, context);
      if (tableExp_->GetRefreshCallback() || !counted->sjGetResult()) counted = nullptr;
    }
    if (!counted) tableExp_->Prepare(context, true, select);
    TvxSqlTableProxy* result = counted ? counted->sjGetResult() : tableExp_->GetResultTable(context, true);
    TvxSqlRefreshCallback refresh = tableExp_->GetRefreshCallback();
    if (result && columnNames_) {
      // The entry reads the copy with the new names; a re-evaluation of the
      // table expression renews the copy's rows.
      strReleaseProxy();
      result = strRenamedResult(result);
      if (refresh)
        refresh = [this, refresh](TvxSqlContext* c) {
          refresh(c);
          if (TvxSqlTableProxy* fresh = tableExp_->GetResultTable(c, true); fresh && proxy_ && renamed_)
            strRefillRenamed(fresh);
        };
    }
    if (result && !GetAlias().empty() && !vxSqlSameText(result->GetCorrelationName(), GetAlias()))
      result->SetAlias(GetAlias());
    std::string name = "$$UNNAMED";
    for (int32_t n = 2; select->InternalTables->IndexOfName(name) >= 0; ++n) name = "$$UNNAMED_" + std::to_string(n);
    auto entry = std::make_unique<TvxInternalTableRef>(name, tableExp_.get(), std::move(refresh), false, true, result,
                                                       this);
    entry->IsJoin = GetJoin() != nullptr;
    index = select->InternalTables->Add(std::move(entry));
  } else {
    // Each binding calls the function again: its arguments may have
    // changed since the last run (parameters, variables).
    if (functionResult_) {
      TvxSqlTableProxy* old = functionResult_;
      functionResult_ = nullptr;
      old->RemoveNotifyObject(&TvxSqlTableRef::strResultGone, this);
      FreeIfOwned(old, this);
    }
    TvxSqlTableProxy* result = strRunFunction(context, select->ssInViewDefinition());
    std::string name = "$$UNNAMED";
    for (int32_t n = 2; select->InternalTables->IndexOfName(name) >= 0; ++n) name = "$$UNNAMED_" + std::to_string(n);
    // The reference keeps the result it owns; the entry only holds it.
    index = select->InternalTables->Add(
        std::make_unique<TvxInternalTableRef>(name, nullptr, TvxSqlRefreshCallback(), false, true, result, this));
  }
  if (!GetAlias().empty()) select->ssAddTableName(GetAlias(), index, alias_.Token);
}

// The result of a derived set operation (UNION, EXCEPT, INTERSECT) already
// evaluated, else nil. Looking a name up finds that result as it is:
// opening the reference again would run the set operation once more and
// free the result the joins and queries around it hold.
static TvxSqlTableProxy* EvaluatedSetResult(TvxSqlTableExp* e) {
  if (!e) return nullptr;
  if (!e->Terms.empty()) return e->Result;
  // A lone INTERSECT chain keeps its result in its term.
  if (!e->Nested && !e->Join && e->NonJoin && e->NonJoin->Term && !e->NonJoin->Term->Further.empty())
    return e->NonJoin->Term->IntersectResult;
  return nullptr;
}

TvxSqlFieldProxy* TvxSqlTableRef::ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                                         const std::string& column) {
  const bool match = vxSqlSameText(qualifier, GetAlias()) ||
                     (GetAlias().empty() && !GetTableName().empty() && vxSqlSameText(qualifier, GetTableName()));
  if (match) {
    TvxSqlTableProxy* p = EvaluatedSetResult(tableExp_.get());
    if (!p) p = GetTable(context);
    return p ? p->FieldByName(column) : nullptr;
  }
  if (tableExp_ && GetAlias().empty()) return tableExp_->ResolveQualifiedColumn(context, qualifier, column);
  return nullptr;
}

TvxSqlTableProxy* TvxSqlTableRef::FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester,
                                                 const std::string& name) {
  if (vxSqlSameText(name, GetAlias()) || vxSqlSameText(name, GetTableName())) {
    if (TvxSqlTableProxy* p = EvaluatedSetResult(tableExp_.get())) return p;
    return OpenTable(context, requester, 0);
  }
  if (tableExp_ && GetAlias().empty()) return tableExp_->FindTableProxy(context, requester, name);
  return nullptr;
}

TvxSqlFieldProxy* TvxSqlTableRef::MapInnerField(TvxSqlContext* context, TvxSqlFieldProxy* field) {
  if (tableExp_) {
    TvxSqlFieldProxy* mapped = tableExp_->MapInnerField(context, field);
    // The renamed copy has the result's columns in the same places.
    if (mapped && columnNames_ && proxy_ && renamed_) return proxy_->stpGetFieldChecked(mapped->GetFieldNumber());
    return mapped;
  }
  if (functionResult_ && field) return functionResult_->FieldByName(field->sfpGetName());
  return nullptr;
}

bool TvxSqlTableRef::TableHasColumn(const std::string& name) {
  TvxSqlTableProxy* p = proxy_ ? proxy_ : (tableExp_ ? tableExp_->Result : nullptr);
  return p && p->FieldByName(name);
}

bool TvxSqlTableRef::HasAmbiguousJoinColumn(const std::string& name) {
  TvxSqlJoinTableExp* j = GetJoin();
  return j && j->HasAmbiguousColumn(name);
}

bool TvxSqlTableRef::ReferencesTable(const std::string& name) {
  if (tableExp_) return tableExp_->ReferencesTable(name);
  return !GetTableName().empty() && vxSqlSameText(GetTableName(), name);
}

bool TvxSqlTableRef::ReferencesColumn(const std::string& table, const std::string& column) {
  return tableExp_ && tableExp_->ReferencesColumn(table, column);
}

bool TvxSqlTableRef::UsesTemporaryTable() {
  const std::string t = GetTableName();
  if (!t.empty() && t[0] == '#' && !IsSystemTableName(t)) return true;
  return tableExp_ && tableExp_->UsesTemporaryTable();
}

bool TvxSqlTableRef::OwnsProxy(TvxSqlTableProxy* proxy) {
  if (!proxy) return false;
  if (proxy == proxy_ || proxy == functionResult_) return true;
  return tableExp_ && tableExp_->OwnsProxy(proxy);
}

bool TvxSqlTableRef::Simplify() { return tableExp_ && tableExp_->Simplify(); }

void TvxSqlTableRef::Unbind() {
  strReleaseProxy();
  // A new run of the statement calls the function again (its arguments
  // may have changed).
  strReleaseFunction();
  if (tableExp_) tableExp_->Reset();
}

bool TvxSqlTableRef::GetFullOuterJoin(TvxSqlJoinTableExp*& join) {
  return tableExp_ && tableExp_->GetFullOuterJoin(join);
}

bool TvxSqlTableRef::GetSideOuterJoin(TvxSqlJoinTableExp*& join) {
  return tableExp_ && tableExp_->GetSideOuterJoin(join);
}

void TvxSqlTableRef::ReopenView(TvxSqlContext* context) {
  strReleaseProxy();
  OpenTable(context, this, 0);
}

void TvxSqlTableRef::strClear() {
  strReleaseProxy();
  strReleaseFunction();
  arguments_.clear();
  tableExp_.reset();
  columnNames_.reset();
  tableName_ = TvxSqlName();
  functionName_ = TvxSqlName();
  databaseName_ = TvxSqlName();
}

void TvxSqlTableRef::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlTableRef&>(source);
  strClear();
  SetTableName(s.GetTableName());
  SetDatabaseName(s.GetDatabaseName());
  SetAlias(s.GetAlias());
  if (s.tableExp_) tableExp_.reset(static_cast<TvxSqlTableExp*>(s.tableExp_->Clone(this).release()));
  if (s.columnNames_) columnNames_.reset(static_cast<TvxSqlNodeList*>(s.columnNames_->Clone(this).release()));
  SetFunctionName(s.GetFunctionName());
  for (const auto& a : s.arguments_) AddArgument(CloneExpr(a->GetExpression(), this));
}

bool TvxSqlTableRef::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlTableRef*>(other);
  return vxSqlSameText(GetTableName(), o->GetTableName()) && vxSqlSameText(GetDatabaseName(), o->GetDatabaseName()) &&
         vxSqlSameText(GetAlias(), o->GetAlias()) && vxSqlNodesEqual(tableExp_.get(), o->tableExp_.get()) &&
         vxSqlNodesEqual(columnNames_.get(), o->columnNames_.get());
}

void TvxSqlTableRef::LoadFromStream(TvxSqlPSMReader& reader) {
  SetTableName(reader.ReadString());
  SetDatabaseName(reader.ReadString());
  std::unique_ptr<TvxSqlNode> exp = reader.ReadOptionalNode(this);
  if (exp && !exp->InheritsFrom(TvxSqlTableExp::ClassInfo()))
    throw EvxSqlPSMException::CreateMsg("Invalid node class in stream: " + std::string(exp->ClassName()));
  tableExp_.reset(static_cast<TvxSqlTableExp*>(exp.release()));
  std::unique_ptr<TvxSqlNode> names = reader.ReadOptionalNode(this);
  if (names && !names->InheritsFrom(TvxSqlNodeList::ClassInfo()))
    throw EvxSqlPSMException::CreateMsg("Invalid node class in stream: " + std::string(names->ClassName()));
  columnNames_.reset(static_cast<TvxSqlNodeList*>(names.release()));
  SetAlias(reader.ReadString());
  SetFunctionName(reader.ReadString());
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) AddArgument(reader.ReadNodeAs<TvxSqlSimpleExpression>(this));
}

void TvxSqlTableRef::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(GetTableName());
  writer.WriteString(GetDatabaseName());
  writer.WriteOptionalNode(tableExp_.get());
  writer.WriteOptionalNode(columnNames_.get());
  writer.WriteString(GetAlias());
  writer.WriteString(GetFunctionName());
  writer.WriteInteger(GetArgumentCount());
  for (const auto& a : arguments_) writer.WriteNode(*a->GetExpression());
}

void TvxSqlTableRef::GetSQL(std::u16string& text) const {
  std::string t;
  if (!GetTableName().empty()) {
    t = " ";
    if (!GetDatabaseName().empty()) t += GetDatabaseName() + ".";
    t += GetTableName();
    if (!GetAlias().empty()) t += " AS " + GetAlias();
    text = vxSqlWide(t);
    return;
  }
  if (tableExp_) {
    std::u16string e;
    tableExp_->GetSQL(e);
    std::u16string r = u" (" + e + u")";
    if (!GetAlias().empty()) r += vxSqlWide(" AS " + GetAlias());
    if (columnNames_) {
      std::u16string n;
      columnNames_->GetSQL(n);
      r += u" (" + n + u")";
    }
    text = r;
    return;
  }
  text.clear();
}

void TvxSqlTableRef::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (deep && tableExp_) tableExp_->EnumNodes(callback, userData, data, deep);
  if (columnNames_) columnNames_->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlTableRefList ------------------------------------------------------------------------

std::unique_ptr<TvxSqlTableRef> TvxSqlTableRefList::Detach(int32_t index) {
  return std::unique_ptr<TvxSqlTableRef>(static_cast<TvxSqlTableRef*>(snlExtract(index)));
}

TvxSqlFieldProxy* TvxSqlTableRefList::ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                                             const std::string& column) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (TvxSqlFieldProxy* f = GetItem(i)->ResolveQualifiedColumn(context, qualifier, column)) return f;
  return nullptr;
}

TvxSqlTableProxy* TvxSqlTableRefList::FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester,
                                                     const std::string& name) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (TvxSqlTableProxy* p = GetItem(i)->FindTableProxy(context, requester, name)) return p;
  return nullptr;
}

bool TvxSqlTableRefList::HasAlias(const std::string& name) const {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (vxSqlSameText(GetItem(i)->GetAlias(), name)) return true;
  return false;
}

TvxSqlTableProxy* TvxSqlTableRefList::CollectColumnsOf(TvxSqlContext* context, const std::string& name,
                                                       std::vector<TvxSqlFieldProxy*>& list) {
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    TvxSqlTableRef* r = GetItem(i);
    if (vxSqlSameText(r->GetAlias(), name) || vxSqlSameText(r->GetTableName(), name)) {
      TvxSqlTableProxy* p = r->GetTable(context);
      if (!p) return nullptr;
      for (int32_t f = 0; f < p->stpGetFieldCount(); ++f) list.push_back(p->stpGetField(f));
      return p;
    }
  }
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (TvxSqlJoinTableExp* j = GetItem(i)->GetJoin())
      if (TvxSqlTableProxy* p = j->CollectColumnsOf(name, list, context)) return p;
  return nullptr;
}

bool TvxSqlTableRefList::Simplify() {
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    TvxSqlTableRef* item = GetItem(i);
    TvxSqlJoinTableExp* join = item->GetJoin();
    if (!join) continue;
    // The sides take the join's place in the list, left first, so that the
    // FROM items (and the columns of SELECT *) keep the written order.
    if (join->Kind == 0) {
      // CROSS JOIN: both sides become FROM items.
      std::unique_ptr<TvxSqlTableRef> own = Detach(i);
      Insert(i, join->Right->Clone(GetItemParent()).release());
      Insert(i, join->Left->Clone(GetItemParent()).release());
      return true;
    }
    if (join->Kind == 1 && !join->Natural && !join->UsingList && join->OnCondition &&
        join->OnCondition->GetTermCount() == 1) {
      TvxSqlNode* owner = GetItemParent();
      if (!vxSqlNodeIs(owner, &TvxSqlSELECT::ClassInfo())) continue;
      auto* select = static_cast<TvxSqlSELECT*>(owner);
      std::unique_ptr<TvxSqlTableRef> own = Detach(i);
      Insert(i, join->Right->Clone(owner).release());
      Insert(i, join->Left->Clone(owner).release());
      TvxSqlCondExp* where = select->Where.get();
      if (!where) {
        where = select->ssEnsureWhere();
        where->AddTerm(std::make_unique<TvxSqlCondTerm>(where));
      }
      TvxSqlCondTerm* on = join->OnCondition->GetTerm(0);
      for (int32_t t = 0; t < where->GetTermCount(); ++t) {
        TvxSqlCondTerm* term = where->GetTerm(t);
        for (int32_t f = 0; f < on->GetFactorCount(); ++f)
          term->AddFactor(std::unique_ptr<TvxSqlCondFactor>(
              static_cast<TvxSqlCondFactor*>(on->GetFactor(f)->Clone(term).release())));
      }
      return true;
    }
  }
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Simplify()) return true;
  return false;
}

void TvxSqlTableRefList::UnbindAll() {
  for (int32_t i = 0; i < snlGetCount(); ++i) GetItem(i)->Unbind();
}

bool TvxSqlTableRefList::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->ReferencesTable(name)) return true;
  return false;
}

bool TvxSqlTableRefList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->ReferencesColumn(table, column)) return true;
  return false;
}

bool TvxSqlTableRefList::UsesTemporaryTable() {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->UsesTemporaryTable()) return true;
  return false;
}

bool TvxSqlTableRefList::OwnsProxy(TvxSqlTableProxy* proxy) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->OwnsProxy(proxy)) return true;
  return false;
}

void TvxSqlTableRefList::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNodeAs<TvxSqlTableRef>(GetItemParent()).release());
}

void TvxSqlTableRefList::GetSQL(std::u16string& text) const {
  std::u16string r;
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    std::u16string t;
    snlGetItem(i)->GetSQL(t);
    if (i > 0) r += u",";
    r += t;
  }
  text = r;
}

// ---- TvxInternalTableRef ------------------------------------------------------------------------

TvxInternalTableRef::TvxInternalTableRef(const std::string& name, TvxSqlTableExp* tableExp,
                                         TvxSqlRefreshCallback refresh, bool ownsProxy, bool derived,
                                         TvxSqlTableProxy* proxy, TvxSqlTableRef* tableRef)
    : RefreshCallback(std::move(refresh)), Name(name), TableRef(tableRef), TableExp(tableExp), Derived(derived) {
  SetProxy(proxy);
  if (ownsProxy && proxy) proxy->SetOwner(nullptr), ownedMark_ = true;
}

TvxInternalTableRef::~TvxInternalTableRef() { SetProxy(nullptr); }

void TvxInternalTableRef::itrProxyGone(void* data, TvxSqlTableProxy* table) {
  auto* self = static_cast<TvxInternalTableRef*>(data);
  if (self->proxy_ == table) {
    self->proxy_ = nullptr;
    self->ownedMark_ = false;
  }
}

void TvxInternalTableRef::SetProxy(TvxSqlTableProxy* proxy) {
  if (proxy == proxy_) return;
  TvxSqlTableProxy* old = proxy_;
  const bool owned = ownedMark_;
  proxy_ = nullptr;
  ownedMark_ = false;
  if (old) {
    old->RemoveNotifyObject(&TvxInternalTableRef::itrProxyGone, this);
    if (owned && old->GetOwner() == nullptr) delete old;  // Q2: the entry owns it
  }
  proxy_ = proxy;
  if (proxy_) proxy_->AddNotifyObject(&TvxInternalTableRef::itrProxyGone, this);  // Q3
}

void TvxInternalTableRef::TakeOwnership() {
  if (!proxy_) return;
  proxy_->SetOwner(nullptr);
  ownedMark_ = true;
}

void TvxInternalTableRef::ForgetProxy() {
  if (proxy_) proxy_->RemoveNotifyObject(&TvxInternalTableRef::itrProxyGone, this);
  proxy_ = nullptr;
  ownedMark_ = false;
}

void TvxInternalTableRef::Refresh(TvxSqlContext* context) {
  if (RefreshCallback) RefreshCallback(context);
}

int32_t TvxInternalTableRefList::Add(std::unique_ptr<TvxInternalTableRef> entry) {
  items_.push_back(std::move(entry));
  return static_cast<int32_t>(items_.size()) - 1;
}

TvxInternalTableRef* TvxInternalTableRefList::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) throw EvxBaseException::CreateMsg("Index out of range");
  return items_[static_cast<size_t>(index)].get();
}

int32_t TvxInternalTableRefList::IndexOfName(const std::string& name) const {
  bool same = askedOf_.size() == items_.size();
  for (size_t i = 0; same && i < items_.size(); ++i) same = askedOf_[i] == items_[i]->Name;
  if (!same) {
    askedOf_.clear();
    for (const auto& e : items_) askedOf_.push_back(e->Name);
    answers_.clear();
  }
  for (const auto& [asked, index] : answers_)
    if (asked == name) return index;
  int32_t found = -1;
  for (size_t i = 0; i < items_.size() && found < 0; ++i)
    if (vxSqlSameText(items_[i]->Name, name)) found = static_cast<int32_t>(i);
  answers_.emplace_back(name, found);
  return found;
}

void TvxInternalTableRefList::Clear() { items_.clear(); }

bool TvxInternalTableRefList::FindTableRef(const std::string& name, TvxSqlContext* context) {
  std::function<bool(TvxSqlTableRef*)> search = [&](TvxSqlTableRef* r) -> bool {
    if (!r) return false;
    if (vxSqlSameText(r->GetAlias(), name) || vxSqlSameText(r->GetTableName(), name)) return true;
    if (TvxSqlJoinTableExp* j = r->GetJoin()) return search(j->Left.get()) || search(j->Right.get());
    return false;
  };
  (void)context;
  for (const auto& e : items_) {
    if (!e->Derived) {
      if (search(e->TableRef)) return true;
      continue;
    }
    if (e->IsJoin) {
      if (search(e->TableRef)) return true;
      continue;
    }
    return true;  // a set operation or a parenthesised entry supplies any name
  }
  return false;
}
