#pragma once
// Starts the SQL node base, then this layer's unit "vxsqlCondExp": the
// comparison constants and the node classes of expressions and conditions
// in the node stream's class registry. Idempotent.
void vxSqlExprStartup();
