#include "vxsrBlobEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseBlobEngine, "BLOB")

void TvxBaseBlobEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  CheckBlobDescriptor(table->GetBlobDescriptor());
}

void TvxBaseBlobEngine::CheckBlobDescriptor(TvxBaseBlobDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseBlobEngine>(descriptor, descriptor->GetBlobEngine());
}

TvxBaseBlobEngine* TvxBaseBlobEngine::FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                                     const TvxBlockAccessArray& accesses) {
  return FromDescriptor(table->GetBlobDescriptor(), transaction, accesses);
}

TvxBaseBlobEngine* TvxBaseBlobEngine::FromDescriptor(TvxBaseBlobDescriptor* descriptor,
                                                     TvxBaseTransaction* transaction,
                                                     const TvxBlockAccessArray& accesses) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseBlobEngine>(descriptor->GetBlobEngine())->Create(descriptor, transaction, accesses);
}

void vxsrBlobEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseBlobEngine::Kind()); }

void vxsrBlobEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseBlobEngine::Kind());
  TvxBaseBlobEngine::ClassRegistry().reset();
}
