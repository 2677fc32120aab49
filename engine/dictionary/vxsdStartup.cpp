#include "vxsdStartup.h"

#include "vxllStartup.h"
#include "vxsdConst.h"
#include "vxsdDataDictionary.h"

void vxDictionaryStartup() {
  vxFoundationStartup();
  // Units of the dictionary layer register here in their fixed order.
  vxStartUnit("vxsdConst", vxsdConstStartup, vxsdConstShutdown);
  vxStartUnit("vxsdDataDictionary", vxsdDataDictionaryStartup, vxsdDataDictionaryShutdown);
}
