#include "vxsrRecordEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseRecordEngine, "Record")

void TvxBaseRecordEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  if (TvxBaseRecordDescriptor* d = table->GetRecordDescriptor())
    CheckEngineDescriptor<TvxBaseRecordEngine>(d, d->GetRecordEngine());
}

TvxBaseRecordEngine* TvxBaseRecordEngine::FromDictionary(TvxBaseTableDescriptor* table,
                                                         TvxBaseTransaction* transaction,
                                                         const TvxBlockAccessArray& accesses) {
  return FromDescriptor(table->GetRecordDescriptor(), transaction, accesses);
}

TvxBaseRecordEngine* TvxBaseRecordEngine::FromDescriptor(TvxBaseRecordDescriptor* descriptor,
                                                         TvxBaseTransaction* transaction,
                                                         const TvxBlockAccessArray& accesses) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseRecordEngine>(descriptor->GetRecordEngine())->Create(descriptor, transaction, accesses);
}

void vxsrRecordEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseRecordEngine::Kind()); }

void vxsrRecordEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseRecordEngine::Kind());
  TvxBaseRecordEngine::ClassRegistry().reset();
}
