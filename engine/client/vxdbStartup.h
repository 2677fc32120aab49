// Start-up of the client layer: the layers below, then the client's units
// in their fixed order.
#pragma once

void vxClientStartup();
