// Data-loss actions of the field converters and the field mapper descriptor
// that carries one.
//
// The descriptor is kept to what the converters read (its action); the
// mapper engines that name source and target fields extend it.
#pragma once
#include <cstdint>

#include "vxllObjects.h"

// What a converter does with a value that does not fit its target field.
enum TvxDataLossAction : uint8_t {
  dlaFail = 0,     // the conversion fails with 10002
  dlaNull = 1,     // 10002; the caller makes the target null (or its default)
  dlaBestFit = 2,  // stored as near as the target allows; succeeds
};

class TvxFieldMapperDescriptor : public TvxObject {
  VX_CLASS_INFO(TvxFieldMapperDescriptor, TvxObject)
 public:
  explicit TvxFieldMapperDescriptor(TvxDataLossAction action = dlaFail) : action_(action) {}
  TvxDataLossAction GetDataLossAction() const { return action_; }
  void SetDataLossAction(TvxDataLossAction action) { action_ = action; }

 private:
  TvxDataLossAction action_;
};

// Unit start-up and shut-down (nothing to register yet beyond the unit).
void vxsdFieldMapperDescriptorInit();
void vxsdFieldMapperDescriptorFini();
