#include "vxsrStartup.h"

#include "vxllStartup.h"
#include "vxsdStartup.h"
#include "vxsrTimeoutHandling.h"

void vxStorageStartup() {
  vxDictionaryStartup();
  // Units of the storage layer register here in their fixed order.
  vxStartUnit("vxsrTimeoutHandling", vxsrTimeoutHandlingStartup, vxsrTimeoutHandlingShutdown);
}
