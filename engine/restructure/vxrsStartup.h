// Start-up of the field conversion and restructuring layer (starts the
// storage layer first).
#pragma once

void vxRestructureStartup();
