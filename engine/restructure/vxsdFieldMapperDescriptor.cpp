#include "vxsdFieldMapperDescriptor.h"

void vxsdFieldMapperDescriptorInit() {}
void vxsdFieldMapperDescriptorFini() {}
