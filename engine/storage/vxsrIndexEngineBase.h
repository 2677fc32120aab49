// Kind bases of the indices engines ("indices" kind: all indices of a
// table) and of the index engines ("index" kind: one index), with their
// registries and creation functions. The index kind is not in the global
// kind list: the indices kind checks the index descriptors.
#pragma once
#include "vxsrSubEngineBase.h"

class TvxBaseRecordEngine;
class TvxBaseKeyEngine;
class TvxBaseIndicesEngine;

class TvxBaseIndicesEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseIndicesEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the descriptor: section-may-exist flag, the
  // table-creating transaction or null, the record engine, the block accesses.
  using TClass = TvxSubEngineClass<TvxBaseIndicesEngine, TvxBaseIndicesDescriptor, bool, TvxBaseTransaction*,
                                   TvxBaseRecordEngine*, const TvxBlockAccessArray&>;
  using TKindException = EvxBaseIndicesEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseIndicesEngine)
 public:

  TvxBaseIndicesEngine(TvxBaseIndicesDescriptor* descriptor, bool, TvxBaseTransaction*, TvxBaseRecordEngine*,
                       const TvxBlockAccessArray&)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0) {}

  // Inherited check, then CheckIndicesDescriptor on the table's indices descriptor.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  static void CheckDescriptor(TvxBaseIndicesDescriptor*) {}
  // The class registered under the descriptor's engine name checks it
  // (15503 with "indices" when none).
  static void CheckIndicesDescriptor(TvxBaseIndicesDescriptor* descriptor);
  // Null without an indices descriptor; the caller owns the engine.
  static TvxBaseIndicesEngine* FromDictionary(TvxBaseTableDescriptor* table, bool sectionMayExist,
                                              TvxBaseTransaction* transaction, TvxBaseRecordEngine* records,
                                              const TvxBlockAccessArray& accesses);
};

class TvxBaseIndexEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseIndexEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the index descriptor: the indices engine and the key engine.
  using TClass = TvxSubEngineClass<TvxBaseIndexEngine, TvxIndexDescriptor, TvxBaseIndicesEngine*, TvxBaseKeyEngine*>;
  using TKindException = EvxBaseIndexEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseIndexEngine)
 public:

  TvxBaseIndexEngine(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine*, TvxBaseKeyEngine*)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0) {}

  static void CheckDescriptor(TvxIndexDescriptor*) {}
  // The engine registered under the descriptor's index engine name (15503 with "index").
  static TvxBaseIndexEngine* FromDescriptor(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine* indices,
                                            TvxBaseKeyEngine* keys);
};

void vxsrIndexEngineBaseInit();
void vxsrIndexEngineBaseFini();
