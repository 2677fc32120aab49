#include "vxsrServerStartup.h"

#include "vxllStartup.h"
#include "vxsrServerEngine.h"
#include "vxrsStartup.h"

namespace {
void vxsrServerEngineInit() { TvxRegisterableComponent::rcRegister<TvxServerEngine>(); }
void vxsrServerEngineFini() { TvxRegisterableComponent::rcUnregister<TvxServerEngine>(); }
}  // namespace

void vxServerStartup() {
  vxRestructureStartup();
  vxStartUnit("vxsrServerEngine", vxsrServerEngineInit, vxsrServerEngineFini);
}
