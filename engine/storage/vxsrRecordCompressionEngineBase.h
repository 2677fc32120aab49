// Kind base of the record compression engines ("RecordCompression" kind):
// the kind's registry and its creation function. The variable record engine
// creates its compression engine; the kind's dictionary check does nothing
// (an unknown name is found when the engine is created).
#pragma once
#include "vxsrSubEngineBase.h"

class TvxBaseRecordCompressionEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseRecordCompressionEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseRecordCompressionEngine, TvxBaseRecordCompressionDescriptor>;
  using TKindException = EvxBaseRecordCompressionEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseRecordCompressionEngine)
 public:

  explicit TvxBaseRecordCompressionEngine(TvxBaseRecordCompressionDescriptor* descriptor)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0) {}

  static void CheckDescriptor(TvxBaseRecordCompressionDescriptor*) {}
  // Without a descriptor the "Null" compression, made without descriptor.
  // The caller owns the engine.
  static TvxBaseRecordCompressionEngine* FromDescriptor(TvxBaseRecordCompressionDescriptor* descriptor);
};

void vxsrRecordCompressionEngineBaseInit();
void vxsrRecordCompressionEngineBaseFini();
