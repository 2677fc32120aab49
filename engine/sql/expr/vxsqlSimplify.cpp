// Condition simplification: one rewrite per call of conditions, terms and factors.
#include "vxsqlCondition.h"
#include "vxsqlPredicates.h"

bool TvxSqlCondFactor::Simplify() { return false; }
bool TvxSqlCondTerm::Simplify() { return false; }
bool TvxSqlCondTerm::DeriveImpliedRelations() { return false; }
bool TvxSqlCondExp::Simplify() { return false; }
