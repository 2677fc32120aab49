// The shared library KelOrvane carries every engine layer; this unit only
// gives it an identity that programs can query after loading it.
#include "vxllStartup.h"

extern "C" __attribute__((visibility("default"))) int KelOrvaneEngineVersion() {
  return vxEngineVersion;
}
