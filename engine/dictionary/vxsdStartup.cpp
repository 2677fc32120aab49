#include "vxsdStartup.h"

#include "vxllStartup.h"

void vxDictionaryStartup() {
  vxFoundationStartup();
  // Units of the dictionary layer register here in their fixed order.
}
