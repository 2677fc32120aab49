// Kind base of the BLOB engines ("BLOB" kind): the kind's registry and its
// creation functions. The BLOB operations come with the engines.
#pragma once
#include "vxsrSubEngineBase.h"

class TvxBaseBlobEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseBlobEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseBlobEngine, TvxBaseBlobDescriptor, TvxBaseTransaction*,
                                   const TvxBlockAccessArray&>;
  using TKindException = EvxBaseBlobEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseBlobEngine)
 public:

  TvxBaseBlobEngine(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction*, const TvxBlockAccessArray&)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0) {}

  // The BLOB descriptor of the table, through CheckBlobDescriptor.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  static void CheckDescriptor(TvxBaseBlobDescriptor*) {}
  // The class registered under the descriptor's engine name checks it (15503 when none).
  static void CheckBlobDescriptor(TvxBaseBlobDescriptor* descriptor);
  // Null without a BLOB descriptor; the caller owns the engine.
  static TvxBaseBlobEngine* FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                           const TvxBlockAccessArray& accesses);
  static TvxBaseBlobEngine* FromDescriptor(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction* transaction,
                                           const TvxBlockAccessArray& accesses);
};

void vxsrBlobEngineBaseInit();
void vxsrBlobEngineBaseFini();
