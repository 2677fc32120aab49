// Kind base of the record engines ("Record" kind). The operations on
// records come with the engines themselves; this unit holds the kind's
// registry and its creation functions.
#pragma once
#include "vxsrSubEngineBase.h"

class TvxBaseRecordEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseRecordEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseRecordEngine, TvxBaseRecordDescriptor, TvxBaseTransaction*,
                                   const TvxBlockAccessArray&>;
  using TKindException = EvxBaseRecordEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseRecordEngine)
 public:

  TvxBaseRecordEngine(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction*, const TvxBlockAccessArray&)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0) {}

  // The record descriptor of the table.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  static void CheckDescriptor(TvxBaseRecordDescriptor*) {}
  // Null without a record descriptor; the caller owns the engine.
  static TvxBaseRecordEngine* FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                             const TvxBlockAccessArray& accesses);
  static TvxBaseRecordEngine* FromDescriptor(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction* transaction,
                                             const TvxBlockAccessArray& accesses);
};

void vxsrRecordEngineBaseInit();
void vxsrRecordEngineBaseFini();
