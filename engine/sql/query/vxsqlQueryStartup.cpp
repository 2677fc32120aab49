// Start-up of the SQL query evaluation layer's units in their order.
#include "vxsqlQueryStartup.h"

#include "vxsqlExprStartup.h"

void vxSqlQueryStartup() {
  vxSqlExprStartup();
  // The units of this layer start here, in their order.
}
