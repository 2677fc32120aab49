// Kind base of the heap engines ("Heap" kind) and the heap header handler.
#include "vxsrHeapEngineBase.h"

#include "vxsrBlockAccess.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseHeapEngine, "Heap")

namespace {

TvxBaseBlockHeapDescriptor* BlockHeapOf(TvxBaseHeapDescriptor* descriptor) {
  TvxBaseBlockHeapDescriptor* b = descriptor ? descriptor->GetBlockHeapDescriptor() : nullptr;
  if (!b) throw EvxBaseHeapEngineException::CreateCodeMsg(10004, "A block heap descriptor is required");
  return b;
}

}  // namespace

TvxBaseHeapEngine::TvxBaseHeapEngine(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                                     std::unique_ptr<TvxHeapHeaderHandler>& handler)
    : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
      handler_(std::move(handler)),
      access_(access) {
  if (handler_) handler_->SetHeapEngine(this);
  blockHeap_.reset(TvxBaseBlockHeapEngine::FromDescriptor(BlockHeapOf(descriptor), handler_ ? handler_->HeaderSize() : 16,
                                                          access->baGetUsableSize()));
  blockHeap_->SetBlockChangedHook(
      [this](uint8_t* block, int32_t live, int32_t fragmented, int32_t free) { BlockChanged(block, live, fragmented, free); });
}

void TvxBaseHeapEngine::CheckDescriptor(TvxBaseHeapDescriptor* descriptor) {
  TvxBaseBlockHeapEngine::CheckBlockHeapDescriptor(BlockHeapOf(descriptor));
}

void TvxBaseHeapEngine::CheckHeapDescriptor(TvxBaseHeapDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseHeapEngine>(descriptor, descriptor->GetHeapEngine());
}

TvxBaseHeapEngine* TvxBaseHeapEngine::FromDescriptor(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                                                     TvxHeapHeaderHandler* handler) {
  std::unique_ptr<TvxHeapHeaderHandler> keep(handler);
  if (!descriptor) return nullptr;
  const auto* cls = GetEngineClass<TvxBaseHeapEngine>(descriptor->GetHeapEngine());
  return cls->Create(descriptor, access, keep);
}

void vxsrHeapEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseHeapEngine::Kind()); }

void vxsrHeapEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseHeapEngine::Kind());
  TvxBaseHeapEngine::ClassRegistry().reset();
}
