#include "vxsrIndexEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseIndicesEngine, "indices")
VX_SUB_ENGINE_KIND_IMPL(TvxBaseIndexEngine, "index")

void TvxBaseIndicesEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  TvxBaseSubEngine::CheckDictionary(table);
  if (TvxBaseIndicesDescriptor* indices = table->GetIndicesDescriptor()) CheckIndicesDescriptor(indices);
}

void TvxBaseIndicesEngine::CheckIndicesDescriptor(TvxBaseIndicesDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseIndicesEngine>(descriptor, descriptor->GetIndexEngine());
}

TvxBaseIndicesEngine* TvxBaseIndicesEngine::FromDictionary(TvxBaseTableDescriptor* table, bool sectionMayExist,
                                                           TvxBaseTransaction* transaction,
                                                           TvxBaseRecordEngine* records,
                                                           const TvxBlockAccessArray& accesses) {
  TvxBaseIndicesDescriptor* descriptor = table->GetIndicesDescriptor();
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseIndicesEngine>(descriptor->GetIndexEngine())
      ->Create(descriptor, sectionMayExist, transaction, records, accesses);
}

TvxBaseIndexEngine* TvxBaseIndexEngine::FromDescriptor(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine* indices,
                                                       TvxBaseKeyEngine* keys) {
  return GetEngineClass<TvxBaseIndexEngine>(descriptor->GetIndexEngine())->Create(descriptor, indices, keys);
}

void vxsrIndexEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseIndicesEngine::Kind()); }

void vxsrIndexEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseIndicesEngine::Kind());
  TvxBaseIndicesEngine::ClassRegistry().reset();
  TvxBaseIndexEngine::ClassRegistry().reset();
}
