// Kind base of the block heap engines ("BlockHeap" kind).
#include "vxsrBlockHeapEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseBlockHeapEngine, "BlockHeap")

TvxBaseBlockHeapEngine* TvxBaseBlockHeapEngine::FromDescriptor(TvxBaseBlockHeapDescriptor* descriptor,
                                                               int32_t headerSize, int32_t usableSize) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseBlockHeapEngine>(descriptor->GetBlockHeapEngine())
      ->Create(descriptor, headerSize, usableSize);
}

void TvxBaseBlockHeapEngine::CheckBlockHeapDescriptor(TvxBaseBlockHeapDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseBlockHeapEngine>(descriptor, descriptor->GetBlockHeapEngine());
}

void TvxBaseBlockHeapEngine::NotifyBlockChanged(uint8_t* block, int32_t live, int32_t fragmented, int32_t free) {
  if (hook_) hook_(block, live, fragmented, free);
}

void vxsrBlockHeapEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseBlockHeapEngine::Kind()); }

void vxsrBlockHeapEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseBlockHeapEngine::Kind());
  TvxBaseBlockHeapEngine::ClassRegistry().reset();
}
