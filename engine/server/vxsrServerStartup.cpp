#include "vxsrServerStartup.h"

#include "vxllStartup.h"
#include "vxsrServerEngine.h"
#include "vxsrStartup.h"

namespace {
void vxsrServerEngineInit() { TvxRegisterableComponent::rcRegister<TvxServerEngine>(); }
void vxsrServerEngineFini() { TvxRegisterableComponent::rcUnregister<TvxServerEngine>(); }
}  // namespace

void vxServerStartup() {
  vxStorageStartup();
  vxStartUnit("vxsrServerEngine", vxsrServerEngineInit, vxsrServerEngineFini);
}
