// Start-up of the SQL expression layer.
#include "vxsqlExprStartup.h"

#include "vxllStartup.h"
#include "vxsqlAggregates.h"
#include "vxsqlCast.h"
#include "vxsqlSimpleFunc.h"
#include "vxsqlBaseStartup.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlLikePattern.h"
#include "vxsqlLiterals.h"
#include "vxsqlPredicates.h"

void vxSqlExprTypesInit();
TvxSqlFieldRef* vxSqlExpressionFieldRef(TvxSqlNode* expression);

namespace {

// The node classes of this layer in the registry's order.
const TvxSqlNodeClass* const* ceNodeClasses() {
  static const TvxSqlNodeClass* const classes[] = {
      &TvxSqlAggregate::NodeClass(),
      &TvxSqlAllOrAnyClause::NodeClass(),
      &TvxSqlBlobLiteral::NodeClass(),
      &TvxSqlBooleanLiteral::NodeClass(),
      &TvxSqlCompareFlags::NodeClass(),
      &TvxSqlCondExp::NodeClass(),
      &TvxSqlCondFactor::NodeClass(),
      &TvxSqlCondTerm::NodeClass(),
      &TvxSqlCPBetween::NodeClass(),
      &TvxSqlCPContains::NodeClass(),
      &TvxSqlCPExists::NodeClass(),
      &TvxSqlCPIn::NodeClass(),
      &TvxSqlCPIs::NodeClass(),
      &TvxSqlCPIsNullFilterOnField::NodeClass(),
      &TvxSqlCPLike::NodeClass(),
      &TvxSqlCPMatch::NodeClass(),
      &TvxSqlCPSimple::NodeClass(),
      &TvxSqlCPUnique::NodeClass(),
      &TvxSqlDateLiteral::NodeClass(),
      &TvxSqlFacAgg::NodeClass(),
      &TvxSqlFacColumn::NodeClass(),
      &TvxSqlFacCond::NodeClass(),
      &TvxSqlFacFunc::NodeClass(),
      &TvxSqlFacLit::NodeClass(),
      &TvxSqlFacParm::NodeClass(),
      &TvxSqlFacSub::NodeClass(),
      &TvxSqlFloatLiteral::NodeClass(),
      &TvxSqlFullTextSearchFactor::NodeClass(),
      &TvxSqlFullTextSearchTerm::NodeClass(),
      &TvxSqlGuidLiteral::NodeClass(),
      &TvxSqlInSimple::NodeClass(),
      &TvxSqlInSub::NodeClass(),
      &TvxSqlIntegerLiteral::NodeClass(),
      &TvxSqlIntervalLiteral::NodeClass(),
      &TvxSqlsfCase::NodeClass(),
      &TvxSqlsfCast::NodeClass(),
      &TvxSqlsfCharLen::NodeClass(),
      &TvxSqlsfCoalesce::NodeClass(),
      &TvxSqlsfExtract::NodeClass(),
      &TvxSqlsfNullIf::NodeClass(),
      &TvxSqlNullLiteral::NodeClass(),
      &TvxSqlsfOctetLen::NodeClass(),
      &TvxSqlsfPosition::NodeClass(),
      &TvxSqlsfSubString::NodeClass(),
      &TvxSqlsfSystemRow::NodeClass(),
      &TvxSqlsfTrim::NodeClass(),
      &TvxSqlSimpleExpression::NodeClass(),
      &TvxSqlSimpleExpressionList::NodeClass(),
      &TvxSqlSimpleWhenClause::NodeClass(),
      &TvxSqlSimpleWhenClauseList::NodeClass(),
      &TvxSqlStringLiteral::NodeClass(),
      &TvxSqlTerm::NodeClass(),
      &TvxSqlTimeLiteral::NodeClass(),
      &TvxSqlTimestampLiteral::NodeClass(),
      &TvxSqlUnicodeLiteral::NodeClass(),
      &TvxSqlWhenClause::NodeClass(),
      &TvxSqlWhenClauseList::NodeClass(),
      nullptr,
  };
  return classes;
}

void vxsqlCondExpInit() {
  vxSqlExprTypesInit();
  for (const TvxSqlNodeClass* const* c = ceNodeClasses(); *c != nullptr; ++c) RegisterSqlNodeClass(**c);
  vxSqlClassRefs.ExpressionFieldRef = vxSqlExpressionFieldRef;
}

void vxsqlCondExpFini() {
  vxSqlClassRefs.ExpressionFieldRef = nullptr;
  for (const TvxSqlNodeClass* const* c = ceNodeClasses(); *c != nullptr; ++c) UnregisterSqlNodeClass(**c);
}

}  // namespace

void vxSqlExprStartup() {
  vxSqlBaseStartup();
  vxStartUnit("vxsqlCondExp", vxsqlCondExpInit, vxsqlCondExpFini);
}
