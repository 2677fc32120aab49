#include "vxsrRecordCompressionEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseRecordCompressionEngine, "RecordCompression")

TvxBaseRecordCompressionEngine* TvxBaseRecordCompressionEngine::FromDescriptor(
    TvxBaseRecordCompressionDescriptor* descriptor) {
  if (!descriptor) return GetEngineClass<TvxBaseRecordCompressionEngine>("Null")->Create(nullptr);
  return GetEngineClass<TvxBaseRecordCompressionEngine>(descriptor->GetCompressionEngine())->Create(descriptor);
}

void vxsrRecordCompressionEngineBaseInit() {
  TvxBaseSubEngine::RegisterEngineKind(&TvxBaseRecordCompressionEngine::Kind());
}

void vxsrRecordCompressionEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseRecordCompressionEngine::Kind());
  TvxBaseRecordCompressionEngine::ClassRegistry().reset();
}
