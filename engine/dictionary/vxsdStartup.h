// Start-up of the dictionary layer's units (starts the foundation first).
#pragma once

void vxDictionaryStartup();
