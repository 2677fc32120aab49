// Start-up of the SQL query evaluation layer's units in their order.
#include "vxsqlQueryStartup.h"

#include "vxllStartup.h"
#include "vxsqlBaseStream.h"
#include "vxsqlExprStartup.h"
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

void vxsqlTableExpInit() {
  for (const TvxSqlNodeClass* const* c = teNodeClasses(); *c != nullptr; ++c) RegisterSqlNodeClass(**c);
  vxSqlClassRefs.Select = &TvxSqlSELECT::ClassInfo();
  vxSqlClassRefs.Selection = &TvxSqlSelection::ClassInfo();
  vxSqlClassRefs.SelectHasTable = SelectHasTable;
}

void vxsqlTableExpFini() {
  vxSqlClassRefs.SelectHasTable = nullptr;
  vxSqlClassRefs.Selection = nullptr;
  vxSqlClassRefs.Select = nullptr;
  for (const TvxSqlNodeClass* const* c = teNodeClasses(); *c != nullptr; ++c) UnregisterSqlNodeClass(**c);
}

}  // namespace

void vxSqlQueryStartup() {
  vxSqlExprStartup();
  vxStartUnit("vxsqlTableExp", vxsqlTableExpInit, vxsqlTableExpFini);
}
