// Start-up of the SQL query evaluation layer's units in their order.
#include "vxsqlQueryStartup.h"

#include "vxsqlLiveCursor.h"

#include "vxllStartup.h"
#include "vxsqlBaseStream.h"
#include "vxsqlDicTableFilter.h"
#include "vxsqlExprStartup.h"
#include "vxsqlOrderItems.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"

namespace {

const TvxSqlNodeClass* const* teNodeClasses() {
  static const TvxSqlNodeClass* const classes[] = {
      &TvxSqlGroupColumn::NodeClass(),     &TvxSqlGroupColumnList::NodeClass(),     &TvxSqlJoinTableExp::NodeClass(),
      &TvxSqlNonJoinTableExp::NodeClass(), &TvxSqlNonJoinTablePrimary::NodeClass(), &TvxSqlNonJoinTableTerm::NodeClass(),
      &TvxSqlSELECT::NodeClass(),          &TvxSqlSelection::NodeClass(),           &TvxSqlSelectionList::NodeClass(),
      &TvxSqlTableExp::NodeClass(),        &TvxSqlTableRef::NodeClass(),            &TvxSqlTableRefList::NodeClass(),
      &TvxSqlUsingItem::NodeClass(),       &TvxSqlUsingList::NodeClass(),           &TvxSqlValueItem::NodeClass(),
      &TvxSqlValueList::NodeClass(),       &TvxSqlValueListList::NodeClass(),       nullptr,
  };
  return classes;
}

bool SelectHasTable(TvxSqlNode* select, const std::string& tableName) {
  return static_cast<TvxSqlSELECT*>(select)->ssHasTable(tableName);
}

TvxSqlSELECT* AsSelect(TvxSqlNode* node) { return static_cast<TvxSqlSELECT*>(node); }

void MarkAggregateSelect(TvxSqlNode* s) { AsSelect(s)->HasAggregates = true; }

// ---- the sub-query services of the predicates (a SELECT, or a table expression) ----
TvxSqlSELECT* QuerySelect(TvxSqlNode* q) {
  if (q->InheritsFrom(TvxSqlSELECT::ClassInfo())) return static_cast<TvxSqlSELECT*>(q);
  if (q->InheritsFrom(TvxSqlTableExp::ClassInfo())) return static_cast<TvxSqlTableExp*>(q)->GetSingleSelect();
  return nullptr;
}
TvxSqlSELECT* NeedSelect(TvxSqlNode* q) {
  TvxSqlSELECT* s = QuerySelect(q);
  if (!s) TvxSqlNode::RaiseNotImplemented("set operation as a sub-query operand");
  return s;
}
void QScalarValue(TvxSqlNode* q, TvxSqlContext* context, TvxVariant& value) {
  NeedSelect(q)->GetScalarValue(context, value);
}
TvxLocaleDescriptor* QLocale(TvxSqlNode* q, TvxSqlContext* context) {
  TvxSqlSELECT* s = QuerySelect(q);
  return s ? s->GetFirstColumnLocale(context) : nullptr;
}
void QBind(TvxSqlNode* q, TvxSqlContext* context) {
  TvxSqlSELECT* s = QuerySelect(q);
  if (s && !s->Bound) s->Bind(0, context);
}
void QReset(TvxSqlNode* q) { static_cast<TvxSqlRootNode*>(q)->Reset(); }
bool QIsCorrelated(TvxSqlNode* q, TvxSqlContext* context) {
  TvxSqlSELECT* s = QuerySelect(q);
  return s && s->IsCorrelated(context);
}
int32_t QColumnCount(TvxSqlNode* q, TvxSqlContext* context) {
  TvxSqlSELECT* s = NeedSelect(q);
  if (!s->Bound) s->Bind(0, context);
  return s->Columns->clGetCount();
}
uint8_t QColumnType(TvxSqlNode* q, TvxSqlContext* context) { return NeedSelect(q)->GetResultType(context); }
void QCheckColumnType(TvxSqlNode* q, TvxSqlContext* context, uint8_t) { NeedSelect(q)->CheckSingleColumn(context, false); }
bool QHasRows(TvxSqlNode* q, TvxSqlContext* context) {
  if (TvxSqlSELECT* s = QuerySelect(q)) return s->OpenFirst(context);
  TvxSqlTableProxy* r = static_cast<TvxSqlTableExp*>(q)->GetResultTable(context, true);
  return r && r->First();
}
bool QContains(TvxSqlNode* q, TvxSqlContext* context, const TvxVariant& value, bool trim) {
  return NeedSelect(q)->ContainsValue(context, value, trim);
}
void QCompareAllAny(TvxSqlNode* q, TvxSqlContext* context, const TvxVariant& value, uint8_t relation, bool all,
                    TvxVariant& result) {
  if (all)
    NeedSelect(q)->CompareAll(context, relation, result, value);
  else
    NeedSelect(q)->CompareAny(context, relation, result, value);
}
bool QMatch(TvxSqlNode* q, TvxSqlContext* context, const TvxVariant& value, int32_t, bool unique) {
  return NeedSelect(q)->MatchLookup(context, value, unique);
}
bool QIsUnique(TvxSqlNode* q, TvxSqlContext* context) {
  TvxSqlTableProxy* r = QuerySelect(q) ? QuerySelect(q)->GetResultTable(context, true)
                                       : static_cast<TvxSqlTableExp*>(q)->GetResultTable(context, true);
  return !r || vxSqlTableHasNoDuplicateRows(r);
}
TvxSqlTableProxy* QOpenResult(TvxSqlNode* q, TvxSqlContext* context) {
  if (TvxSqlSELECT* s = QuerySelect(q)) return s->GetResultTable(context, true);
  return static_cast<TvxSqlTableExp*>(q)->GetResultTable(context, true);
}
// A plain SELECT without TOP (which would count the rows before they are
// made distinct) and without ORDER BY (which would order them otherwise) is
// built as a value set for the scan; the flag holds while it runs.
TvxSqlTableProxy* QOpenValueSet(TvxSqlNode* q, TvxSqlContext* context) {
  TvxSqlSELECT* s = QuerySelect(q);
  if (!s || s->TopCount >= 0 || (s->OrderList && s->OrderList->snlGetCount() > 0) || s->GroupColumnList || s->Having)
    return QOpenResult(q, context);
  struct TMode {
    TvxSqlSELECT* Select;
    bool Was;
    ~TMode() { Select->ValueSetMode = Was; }
  } mode{s, s->ValueSetMode};
  s->ValueSetMode = true;
  return s->GetResultTable(context, true);
}
uint32_t QCompareLocale(TvxSqlNode* q, TvxSqlContext* context) {
  const uint32_t id = NeedSelect(q)->GetFirstColumnLocaleID(context);
  return id == 2048 ? 0 : id;
}
TvxSqlNode* QWhere(TvxSqlNode* q) {
  TvxSqlSELECT* s = QuerySelect(q);
  return s ? s->Where.get() : nullptr;
}
bool QSingleTable(TvxSqlNode* q, std::string& table, std::string& database) {
  TvxSqlSELECT* s = QuerySelect(q);
  if (!s || s->TableRefList->snlGetCount() != 1 || s->TableRefList->GetItem(0)->GetTableName().empty()) return false;
  table = s->TableRefList->GetItem(0)->GetTableName();
  database = s->TableRefList->GetItem(0)->GetDatabaseName();
  return true;
}
int32_t QSelectCount(TvxSqlNode* q) {
  TvxSqlSELECT* s = QuerySelect(q);
  return s && s->SelectionList ? s->SelectionList->snlGetCount() : 0;
}
TvxSqlNode* QSelectItem(TvxSqlNode* q, int32_t index) {
  TvxSqlSELECT* s = QuerySelect(q);
  if (!s || !s->SelectionList || index < 0 || index >= s->SelectionList->snlGetCount()) return nullptr;
  return s->SelectionList->GetItem(index)->Expression.get();
}
bool QDependsOn(TvxSqlNode* q, TvxSqlContext* context, TvxSqlTableProxy* table) {
  if (TvxSqlSELECT* s = QuerySelect(q)) return s->DependsOn(context, table);
  return static_cast<TvxSqlTableExp*>(q)->DependsOn(context, table);
}
bool QDependsOnContext(TvxSqlNode* q, TvxSqlContext* context) {
  return static_cast<TvxSqlRootNode*>(q)->srnDependsOnContext(context);
}
bool QReferencesTable(TvxSqlNode* q, const std::string& table) {
  return static_cast<TvxSqlRootNode*>(q)->ReferencesTable(table);
}
bool QReferencesColumn(TvxSqlNode* q, const std::string& table, const std::string& column) {
  return static_cast<TvxSqlRootNode*>(q)->ReferencesColumn(table, column);
}
bool QCollectTableColumns(TvxSqlNode*, const std::string&, std::vector<std::string>&) { return false; }
bool JoinHasUsingOrNatural(TvxSqlNode* owner) {
  if (!owner || !owner->InheritsFrom(TvxSqlJoinTableExp::ClassInfo())) return false;
  auto* j = static_cast<TvxSqlJoinTableExp*>(owner);
  return j->Natural || j->UsingList != nullptr;
}
bool QSimplify(TvxSqlNode* q) { return static_cast<TvxSqlRootNode*>(q)->Simplify(); }

void vxsqlTableExpInit() {
  for (const TvxSqlNodeClass* const* c = teNodeClasses(); *c != nullptr; ++c) RegisterSqlNodeClass(**c);
  vxSqlClassRefs.Select = &TvxSqlSELECT::ClassInfo();
  vxSqlClassRefs.Selection = &TvxSqlSelection::ClassInfo();
  vxSqlClassRefs.SelectHasTable = SelectHasTable;
  vxSqlClassRefs.MarkAggregateSelect = MarkAggregateSelect;
  vxSqlClassRefs.JoinHasUsingOrNatural = JoinHasUsingOrNatural;
  vxSqlClassRefs.OpenLiveCursor = vxSqlOpenLiveCursor;
  auto& q = vxSqlClassRefs.Subquery;
  q.ScalarValue = QScalarValue;
  q.Locale = QLocale;
  q.Bind = QBind;
  q.Reset = QReset;
  q.IsCorrelated = QIsCorrelated;
  q.ColumnCount = QColumnCount;
  q.ColumnType = QColumnType;
  q.CheckColumnType = QCheckColumnType;
  q.HasRows = QHasRows;
  q.Contains = QContains;
  q.CompareAllAny = QCompareAllAny;
  q.Match = QMatch;
  q.IsUnique = QIsUnique;
  q.OpenResult = QOpenResult;
  q.OpenValueSet = QOpenValueSet;
  q.CompareLocale = QCompareLocale;
  q.Where = QWhere;
  q.SingleTable = QSingleTable;
  q.SelectCount = QSelectCount;
  q.SelectItem = QSelectItem;
  q.DependsOn = QDependsOn;
  q.DependsOnContext = QDependsOnContext;
  q.ReferencesTable = QReferencesTable;
  q.ReferencesColumn = QReferencesColumn;
  q.CollectTableColumns = QCollectTableColumns;
  q.Simplify = QSimplify;
  vxSqlInstallDicTableFilter(true);
}

void vxsqlTableExpFini() {
  vxSqlInstallDicTableFilter(false);
  vxSqlClassRefs.MarkAggregateSelect = nullptr;
  vxSqlClassRefs.Subquery = {};
  vxSqlClassRefs.JoinHasUsingOrNatural = nullptr;
  vxSqlClassRefs.OpenLiveCursor = nullptr;
  vxSqlClassRefs.SelectHasTable = nullptr;
  vxSqlClassRefs.Selection = nullptr;
  vxSqlClassRefs.Select = nullptr;
  for (const TvxSqlNodeClass* const* c = teNodeClasses(); *c != nullptr; ++c) UnregisterSqlNodeClass(**c);
}

}  // namespace

void vxSqlQueryStartup() {
  vxSqlExprStartup();
  vxStartUnit("vxsqlOrderItems", vxsqlOrderItemsInit, vxsqlOrderItemsFini);
  vxStartUnit("vxsqlTableExp", vxsqlTableExpInit, vxsqlTableExpFini);
}
