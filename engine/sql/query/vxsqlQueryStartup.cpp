// Start-up of the SQL query evaluation layer's units in their order.
#include "vxsqlQueryStartup.h"

#include "vxllStartup.h"
#include "vxsqlBaseStream.h"
#include "vxsqlExprStartup.h"
#include "vxsqlOrderItems.h"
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

void SubScalarValue(TvxSqlNode* s, TvxSqlContext* context, TvxVariant& value) {
  AsSelect(s)->GetScalarValue(context, value);
}
bool SubIsCorrelated(TvxSqlNode* s, TvxSqlContext* context) { return AsSelect(s)->IsCorrelated(context); }
bool SubDependsOn(TvxSqlNode* s, TvxSqlContext* context, TvxSqlTableProxy* table) {
  return AsSelect(s)->DependsOn(context, table);
}
TvxLocaleDescriptor* SubLocale(TvxSqlNode* s, TvxSqlContext* context) {
  return AsSelect(s)->GetFirstColumnLocale(context);
}
bool SubCollectTableColumns(TvxSqlNode* s, const std::string& table, std::vector<std::string>& names) {
  (void)s;
  (void)table;
  (void)names;
  return false;  // a sub-query's columns are not attributed to an outer table
}
void MarkAggregateSelect(TvxSqlNode* s) { AsSelect(s)->HasAggregates = true; }

void vxsqlTableExpInit() {
  for (const TvxSqlNodeClass* const* c = teNodeClasses(); *c != nullptr; ++c) RegisterSqlNodeClass(**c);
  vxSqlClassRefs.Select = &TvxSqlSELECT::ClassInfo();
  vxSqlClassRefs.Selection = &TvxSqlSelection::ClassInfo();
  vxSqlClassRefs.SelectHasTable = SelectHasTable;
  vxSqlClassRefs.SubQuery.ScalarValue = SubScalarValue;
  vxSqlClassRefs.SubQuery.IsCorrelated = SubIsCorrelated;
  vxSqlClassRefs.SubQuery.DependsOn = SubDependsOn;
  vxSqlClassRefs.SubQuery.Locale = SubLocale;
  vxSqlClassRefs.SubQuery.CollectTableColumns = SubCollectTableColumns;
  vxSqlClassRefs.MarkAggregateSelect = MarkAggregateSelect;
}

void vxsqlTableExpFini() {
  vxSqlClassRefs.MarkAggregateSelect = nullptr;
  vxSqlClassRefs.SubQuery = {};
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
