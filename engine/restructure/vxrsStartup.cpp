#include "vxrsStartup.h"

#include "vxllStartup.h"
#include "vxsdFieldMapper.h"
#include "vxsdFieldMapperBase.h"
#include "vxsdFieldMapperDescriptor.h"
#include "vxsrStartup.h"

void vxRestructureStartup() {
  vxStorageStartup();
  // The matrix is filled here, before any converter is looked up.
  vxStartUnit("vxsdFieldMapperDescriptor", vxsdFieldMapperDescriptorInit, vxsdFieldMapperDescriptorFini);
  vxStartUnit("vxsdFieldMapperBase", vxsdFieldMapperBaseInit, vxsdFieldMapperBaseFini);
  vxStartUnit("vxsdFieldMapper", vxsdFieldMapperInit, vxsdFieldMapperFini);
}
