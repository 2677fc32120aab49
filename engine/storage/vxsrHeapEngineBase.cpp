#include "vxsrHeapEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseHeapEngine, "Heap")

TvxBaseHeapEngine* TvxBaseHeapEngine::FromDescriptor(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                                                     TvxHeapHeaderHandler* handler) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseHeapEngine>(descriptor->GetHeapEngine())->Create(descriptor, access, handler);
}

void vxsrHeapEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseHeapEngine::Kind()); }

void vxsrHeapEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseHeapEngine::Kind());
  TvxBaseHeapEngine::ClassRegistry().reset();
}
