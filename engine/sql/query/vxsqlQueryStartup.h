// Start-up of the SQL query evaluation layer.
#pragma once

// Starts the SQL expression layer, then this layer's units in their order.
// Idempotent.
void vxSqlQueryStartup();
