// The table-name filter of the system tables: the "=" factors of a
// SELECT's WHERE clause, installed in vxSqlSystemTableServices at the
// start-up of this layer.
#pragma once

// Fills (true) or clears (false) the service.
void vxSqlInstallDicTableFilter(bool install);
