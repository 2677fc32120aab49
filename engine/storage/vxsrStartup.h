// Start-up of the storage layer's units (starts the dictionary layer first).
#pragma once

void vxStorageStartup();
