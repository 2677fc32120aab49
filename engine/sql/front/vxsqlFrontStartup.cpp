#include "vxsqlFrontStartup.h"

#include "vxSQLTok.h"
#include "vxllStartup.h"

void vxSqlFrontStartup() {
  // The start-up of the SQL statements layer goes here once it exists.
  vxFoundationStartup();
  vxStartUnit("vxSQLTok", vxBuildSqlKeywordTree, vxFreeSqlKeywordTree);
}
