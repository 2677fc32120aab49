#include "vxsrBlockHeapEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseBlockHeapEngine, "BlockHeap")

TvxBaseBlockHeapEngine* TvxBaseBlockHeapEngine::FromDescriptor(TvxBaseBlockHeapDescriptor* descriptor,
                                                               int32_t headerSize, int32_t usableSize) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseBlockHeapEngine>(descriptor->GetBlockHeapEngine())
      ->Create(descriptor, headerSize, usableSize);
}

void vxsrBlockHeapEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseBlockHeapEngine::Kind()); }

void vxsrBlockHeapEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseBlockHeapEngine::Kind());
  TvxBaseBlockHeapEngine::ClassRegistry().reset();
}
