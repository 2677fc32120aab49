// Start-up of the SQL statements layer's units in their order.
#include "vxsqlStatementsStartup.h"

#include "vxsqlQueryStartup.h"

void vxSqlStatementsStartup() {
  vxSqlQueryStartup();
  // The units of this layer start here, in their order.
}
