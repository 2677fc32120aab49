// Kind base of the heap engines ("Heap" kind): the kind's registry and its
// creation function. A BLOB or record engine creates its heap engine; the
// kind keeps the empty dictionary check of the base.
#pragma once
#include "vxsrSubEngineBase.h"

class TvxBlockAccess;
class TvxHeapHeaderHandler;

class TvxBaseHeapEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseHeapEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the descriptor: the block access and the heap
  // header handler of the engine that uses the heap.
  using TClass = TvxSubEngineClass<TvxBaseHeapEngine, TvxBaseHeapDescriptor, TvxBlockAccess*, TvxHeapHeaderHandler*>;
  using TKindException = EvxBaseHeapEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseHeapEngine)
 public:

  TvxBaseHeapEngine(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess*, TvxHeapHeaderHandler*)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0) {}

  static void CheckDescriptor(TvxBaseHeapDescriptor*) {}
  // Null without a descriptor; the caller owns the engine.
  static TvxBaseHeapEngine* FromDescriptor(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                                           TvxHeapHeaderHandler* handler);
};

void vxsrHeapEngineBaseInit();
void vxsrHeapEngineBaseFini();
