// Start-up of the SQL statements layer.
#pragma once

// Starts the SQL query evaluation layer, then this layer's units in their
// order. Idempotent.
void vxSqlStatementsStartup();
