// Start-up of the client layer: the layers below, then the client's units in their fixed order.
#include "vxdbStartup.h"

#include "vxdbBase.h"
#include "vxdbConversion.h"
#include "vxllStartup.h"
#include "vxsdStartup.h"

void vxClientStartup() {
  vxDictionaryStartup();
  vxStartUnit("vxdbBase", vxdbBaseStartup, vxdbBaseShutdown);
  vxStartUnit("vxdbConversion", vxdbConversionStartup, vxdbConversionShutdown);
}
