// Kind base of the record compression engines ("RecordCompression") and the "Null" engine.
#include "vxsrRecordCompressionEngineBase.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseRecordCompressionEngine, "RecordCompression")

void TvxBaseRecordCompressionEngine::CheckRecordCompressionDescriptor(TvxBaseRecordCompressionDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseRecordCompressionEngine>(descriptor, descriptor->GetCompressionEngine());
}

TvxBaseRecordCompressionEngine* TvxBaseRecordCompressionEngine::FromDescriptor(
    TvxBaseRecordCompressionDescriptor* descriptor) {
  if (!descriptor) return new TvxNullRecordCompressionEngine(nullptr);
  return GetEngineClass<TvxBaseRecordCompressionEngine>(descriptor->GetCompressionEngine())->Create(descriptor);
}

void TvxNullRecordCompressionEngine::Decompress(const uint8_t*, uint32_t, uint8_t*) {
  throw EvxNullRecordCompressionEngineException::CreateCode(vxec::CapabilityNotSupported);
}

void vxsrRecordCompressionEngineBaseInit() {
  TvxBaseSubEngine::RegisterEngineKind(&TvxBaseRecordCompressionEngine::Kind());
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordCompressionEngine>(
      TvxBaseRecordCompressionEngine::TClass::Of<TvxNullRecordCompressionEngine>(), "Null");
}

void vxsrRecordCompressionEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseRecordCompressionEngine>(
      TvxBaseRecordCompressionEngine::TClass::Of<TvxNullRecordCompressionEngine>());
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseRecordCompressionEngine::Kind());
  TvxBaseRecordCompressionEngine::ClassRegistry().reset();
}
