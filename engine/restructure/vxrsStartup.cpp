// Start-up of the field conversion and restructuring layer (starts the storage layer first).
#include "vxrsStartup.h"

#include "vxllStartup.h"
#include "vxsdFieldMapper.h"
#include "vxsdFieldMapperBase.h"
#include "vxsdFieldMapperDescriptor.h"
#include "vxsdFieldMapperEngineBase.h"
#include "vxsdRecordMapperDescriptor.h"
#include "vxsdRecordMapperEngineBase.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxsrFieldMapperEngine.h"
#include "vxsrFieldMapperEngineAutoInc.h"
#include "vxsrRecordMapperEngine.h"
#include "vxsrStartup.h"

void vxRestructureStartup() {
  vxStorageStartup();
  // The matrix is filled here, before any converter is looked up.
  vxStartUnit("vxsdFieldMapperDescriptor", vxsdFieldMapperDescriptorInit, vxsdFieldMapperDescriptorFini);
  vxStartUnit("vxsdFieldMapperBase", vxsdFieldMapperBaseInit, vxsdFieldMapperBaseFini);
  vxStartUnit("vxsdFieldMapper", vxsdFieldMapperInit, vxsdFieldMapperFini);
  vxStartUnit("vxsdFieldMapperEngineBase", vxsdFieldMapperEngineBaseInit, vxsdFieldMapperEngineBaseFini);
  vxStartUnit("vxsrFieldMapperEngine", vxsrFieldMapperEngineInit, vxsrFieldMapperEngineFini);
  vxStartUnit("vxsrFieldMapperEngineAutoInc", vxsrFieldMapperEngineAutoIncInit, vxsrFieldMapperEngineAutoIncFini);
  vxStartUnit("vxsdRecordMapperDescriptor", vxsdRecordMapperDescriptorInit, vxsdRecordMapperDescriptorFini);
  vxStartUnit("vxsdTableMapperDescriptor", vxsdTableMapperDescriptorInit, vxsdTableMapperDescriptorFini);
  vxStartUnit("vxsdRecordMapperEngineBase", vxsdRecordMapperEngineBaseInit, vxsdRecordMapperEngineBaseFini);
  vxStartUnit("vxsrRecordMapperEngine", vxsrRecordMapperEngineInit, vxsrRecordMapperEngineFini);
}
