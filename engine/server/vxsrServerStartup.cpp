#include "vxsrServerStartup.h"

#include "vxllStartup.h"
#include "vxrsStartup.h"
#include "vxseFulltextEngineCursor.h"
#include "vxseFulltextEngineTable.h"
#include "vxseRefIntEngine.h"
#include "vxsrServerEngine.h"
#include "vxsrStartup.h"

namespace {
void vxsrServerEngineInit() { TvxRegisterableComponent::rcRegister<TvxServerEngine>(); }
void vxsrServerEngineFini() { TvxRegisterableComponent::rcUnregister<TvxServerEngine>(); }
}  // namespace

void vxServerStartup() {
  vxStorageStartup();
  // The field converters, which referential integrity binds its keys with.
  vxRestructureStartup();
  vxStartUnit("vxsrServerEngine", vxsrServerEngineInit, vxsrServerEngineFini);
  vxStartUnit("vxseRefIntEngine", vxseRefIntEngineStartup, vxseRefIntEngineShutdown);
  vxStartUnit("vxseFulltextEngineTable", vxseFulltextEngineTableStartup, vxseFulltextEngineTableShutdown);
  vxStartUnit("vxseFulltextEngineCursor", vxseFulltextEngineCursorStartup, vxseFulltextEngineCursorShutdown);
}
