// The field mapper engines: each fills one field of a target record from a
// source record while a table's records are copied into another structure.
//
// The family registry maps engine class names to their virtual
// constructors (descriptor, target cursor, source cursor); the engine class
// of a descriptor is its class name with every "Descriptor" replaced by
// "Engine". Beside it, the special-engine table holds one engine class per
// field type (31 entries): an engine that keeps table-wide state for every
// target field of that type (the auto-increment counter).
//
// The holder calls BeginMapping once, MapField once per record, EndMapping
// once. Engines belong to one copy run on one thread; the registry and the
// table change only at unit start-up and shut-down.
#pragma once
#include <cstdint>
#include <memory>

#include "vxllRegistries.h"
#include "vxsdFieldMapperDescriptor.h"
#include "vxsdFieldType.h"

class TvxAbstractCursor;

VX_DECLARE_EXCEPTION(EvxBaseFieldMapperEngineException, EvxBaseRegisterableEngineException);

class TvxBaseFieldMapperEngine;
using TvxFieldMapperEngineFactory = TvxBaseFieldMapperEngine* (*)(TvxFieldMapperDescriptor* descriptor,
                                                                   TvxAbstractCursor* target,
                                                                   TvxAbstractCursor* source);

// The class reference of a field mapper engine class.
struct TvxFieldMapperEngineClass {
  const TvxClassInfo* Info;
  TvxFieldMapperEngineFactory Create;
};

class TvxBaseFieldMapperEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseFieldMapperEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxFieldMapperEngineFactory)
 public:
  TvxBaseFieldMapperEngine() = default;
  TvxBaseFieldMapperEngine(const TvxBaseFieldMapperEngine&) = delete;
  TvxBaseFieldMapperEngine& operator=(const TvxBaseFieldMapperEngine&) = delete;

  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  // Fills the engine's target field of `target` from `source`; answers an
  // error code (10002 for a value that does not fit under dlaFail).
  virtual int32_t MapField(const void* source, void* target) = 0;

  // The engine of the descriptor's class (15503 "Unknown FieldMapper
  // engine" when none is registered); the caller owns it.
  static std::unique_ptr<TvxBaseFieldMapperEngine> CreateFieldMapperEngine(TvxFieldMapperDescriptor* descriptor,
                                                                           TvxAbstractCursor* source,
                                                                           TvxAbstractCursor* target);
  // A different class already registered for the type raises (no code)
  // "A special Field Mapper has already been registered for this
  // FieldType"; the same class again changes nothing.
  static void RegisterSpecialFieldMapperEngine(const TvxFieldMapperEngineClass* cls, TvxFieldType type);
  // Clears the entry only when it holds `cls`.
  static void UnregisterSpecialFieldMapperEngine(const TvxFieldMapperEngineClass* cls, TvxFieldType type);
  static bool HasSpecialFieldMapperEngine(TvxFieldType type);
  // An instance of the type's special class, or none.
  static std::unique_ptr<TvxBaseFieldMapperEngine> CreateSpecialFieldMapperEngine(TvxFieldType type,
                                                                                  TvxFieldMapperDescriptor* descriptor,
                                                                                  TvxAbstractCursor* target,
                                                                                  TvxAbstractCursor* source);
};

// The class reference of engine class C (constructor (descriptor, target, source)).
template <class C>
const TvxFieldMapperEngineClass* vxFieldMapperEngineClassOf() {
  static const TvxFieldMapperEngineClass cls{&C::ClassInfo(),
                                             [](TvxFieldMapperDescriptor* d, TvxAbstractCursor* t,
                                                TvxAbstractCursor* s) -> TvxBaseFieldMapperEngine* {
                                               return new C(d, t, s);
                                             }};
  return &cls;
}

// Shut-down frees the registry and empties the special-engine table.
void vxsdFieldMapperEngineBaseInit();
void vxsdFieldMapperEngineBaseFini();
