// Start-up of the SQL front end's units in their order.
#pragma once

void vxSqlFrontStartup();
