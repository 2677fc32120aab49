#include "vxdbStartup.h"

#include "vxdbBase.h"
#include "vxllStartup.h"
#include "vxsdStartup.h"

void vxClientStartup() {
  vxDictionaryStartup();
  vxStartUnit("vxdbBase", vxdbBaseStartup, vxdbBaseShutdown);
}
