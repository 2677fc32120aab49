// Start-up of the SQL query evaluation layer's units in their order.
#include "vxsqlQueryStartup.h"

#include "vxllStartup.h"
#include "vxsqlExprStartup.h"
#include "vxsqlOrderItems.h"

void vxSqlQueryStartup() {
  vxSqlExprStartup();
  // The units of this layer start here, in their order.
  vxStartUnit("vxsqlOrderItems", vxsqlOrderItemsInit, vxsqlOrderItemsFini);
}
