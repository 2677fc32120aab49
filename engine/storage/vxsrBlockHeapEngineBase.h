// Kind base of the block heap engines ("BlockHeap" kind): the kind's
// registry and its creation function. A heap engine creates its block heap
// engine; the kind keeps the empty dictionary check of the base.
#pragma once
#include "vxsrSubEngineBase.h"

class TvxBaseBlockHeapEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseBlockHeapEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the descriptor: the header size of the heap
  // blocks and the usable block size.
  using TClass = TvxSubEngineClass<TvxBaseBlockHeapEngine, TvxBaseBlockHeapDescriptor, int32_t, int32_t>;
  using TKindException = EvxBaseBlockHeapEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseBlockHeapEngine)
 public:

  TvxBaseBlockHeapEngine(TvxBaseBlockHeapDescriptor* descriptor, int32_t, int32_t)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0) {}

  static void CheckDescriptor(TvxBaseBlockHeapDescriptor*) {}
  // Null without a descriptor; the caller owns the engine.
  static TvxBaseBlockHeapEngine* FromDescriptor(TvxBaseBlockHeapDescriptor* descriptor, int32_t headerSize,
                                                int32_t usableSize);
};

void vxsrBlockHeapEngineBaseInit();
void vxsrBlockHeapEngineBaseFini();
