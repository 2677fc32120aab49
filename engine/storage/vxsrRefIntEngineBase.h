// Base of the referential-integrity engines (registry "RefIntegrity"). The
// engines are made from the rules' descriptors by class name: the
// descriptor's class name with every "Descriptor" (any case) replaced by
// "Engine". The local server engine implements them.
#pragma once
#include <cstdint>

#include "vxllRegistries.h"
#include "vxsdServerEngine.h"

VX_DECLARE_EXCEPTION(EvxBaseRefIntegrityEngineException, EvxBaseRegisterableEngineException);

class TvxRefIntegrityDescriptor;
class TvxBaseTableDescriptor;
class TvxServerTableCursor;

class TvxBaseRefIntegrityEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseRefIntegrityEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseRefIntegrityEngine* (*)(TvxRefIntegrityDescriptor*, TvxServerTableCursor*))
 public:
  // The base does nothing with its arguments.
  TvxBaseRefIntegrityEngine(TvxRefIntegrityDescriptor*, TvxServerTableCursor*) {}

  // The engine of `descriptor`'s class (15503 "Unknown RefIntegrity engine:
  // ..." when not registered); null without a descriptor. The caller owns it.
  static TvxBaseRefIntegrityEngine* CreateFor(TvxRefIntegrityDescriptor* descriptor, TvxServerTableCursor* cursor);
  // The same for the table's "RefIntegrity" custom descriptor.
  static TvxBaseRefIntegrityEngine* CreateForTable(TvxBaseTableDescriptor* table, TvxServerTableCursor* cursor);

  // An action (0..39) before or after it happens, as an extender is told;
  // answers an error code (0 = go on).
  virtual int32_t Notify(uint8_t action, bool before, TvxNotifyArgs args) = 0;
  // Whether Notify may do anything for the action in that phase; a caller
  // may leave out a notification the engine does not hear (its answer is 0
  // and it changes nothing).
  virtual bool rieHears(uint8_t action, bool before) const {
    (void)action, (void)before;
    return true;
  }
};
