#include "vxsrServerStartup.h"

#include "vxllStartup.h"
#include "vxsrFieldMapper.h"
#include "vxsrServerEngine.h"
#include "vxrsStartup.h"

namespace {
void vxsrServerEngineInit() { TvxRegisterableComponent::rcRegister<TvxServerEngine>(); }
void vxsrServerEngineFini() { TvxRegisterableComponent::rcUnregister<TvxServerEngine>(); }
}  // namespace

void vxServerStartup() {
  vxRestructureStartup();
  // The BLOB converters join the matrix (they work through server cursors).
  vxStartUnit("vxsrFieldMapper", vxsrFieldMapperInit, vxsrFieldMapperFini);
  vxStartUnit("vxsrServerEngine", vxsrServerEngineInit, vxsrServerEngineFini);
}
