// What the system tables of the node base ask of stored CREATE nodes
// (arguments of functions and procedures, the parts of triggers), installed
// in vxSqlSystemTableServices at the start-up of this layer.
#pragma once

// Fills (true) or clears (false) the two services.
void vxSqlInstallDicTableFacts(bool install);
