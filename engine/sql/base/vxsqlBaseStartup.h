// Start-up of the SQL node base and proxies (after the local server engine).
#pragma once

void vxSqlBaseStartup();
