// Start-up of the local server layer.
#pragma once
// Starts the storage layer (and everything below it), then this layer's
// units in order: the server engine component class is registered.
// Idempotent; vxShutdown undoes it.
void vxServerStartup();
