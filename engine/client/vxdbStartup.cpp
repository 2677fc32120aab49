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
