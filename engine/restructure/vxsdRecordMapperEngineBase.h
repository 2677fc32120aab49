// The record mapper engines: map whole records of a source table into
// records of a target table, one field mapper engine per target field that
// needs one. The engine class of a descriptor is its class name with every
// "Descriptor" replaced by "Engine"; the family registry holds the virtual
// constructors (descriptor, target cursor, source cursor).
#pragma once
#include <cstdint>
#include <memory>

#include "vxllRegistries.h"
#include "vxsdRecordMapperDescriptorBase.h"

class TvxAbstractCursor;

VX_DECLARE_EXCEPTION(EvxBaseRecordMapperEngineException, EvxBaseRegisterableEngineException);

class TvxBaseRecordMapperEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseRecordMapperEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseRecordMapperEngine* (*)(TvxBaseRecordMapperDescriptor*, TvxAbstractCursor*,
                                                     TvxAbstractCursor*))
 public:
  TvxBaseRecordMapperEngine() = default;
  TvxBaseRecordMapperEngine(const TvxBaseRecordMapperEngine&) = delete;
  TvxBaseRecordMapperEngine& operator=(const TvxBaseRecordMapperEngine&) = delete;

  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  // Maps one record; `target` must be initialised by the caller (zeroed,
  // every field null). Answers the first failing field's code, else 0.
  virtual int32_t MapRecord(const void* source, void* target) = 0;

  // 15503 "Unknown RecordMapper engine" when the descriptor's engine class
  // is not registered; the caller owns the engine.
  static std::unique_ptr<TvxBaseRecordMapperEngine> CreateRecordMapperEngine(TvxBaseRecordMapperDescriptor* descriptor,
                                                                             TvxAbstractCursor* source,
                                                                             TvxAbstractCursor* target);
};

// Shut-down frees the registry.
void vxsdRecordMapperEngineBaseInit();
void vxsdRecordMapperEngineBaseFini();
