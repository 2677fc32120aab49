// The special field mapper engine of auto-increment fields: keeps the
// target table's counter at least as high as any value the target receives.
//
// BeginMapping: with a source field, the counter starts at the source
// table's counter, else at 0; the target's counter is set to it. MapField:
// a value above the counter raises it (and the target's counter); a null
// value, when the descriptor's use default asks for numbering, gets the
// counter + 1. EndMapping: the counter becomes the larger (unsigned) of
// itself and the source table's counter, and the target's counter is set.
//
// The counters are read and written through the abstract cursors
// (GetAutoIncValue / SetAutoIncValue); their error codes raise
// EvxFieldMapperEngineException.
#pragma once
#include "vxsrFieldMapperEngine.h"

class TvxFieldMapperEngineAutoInc : public TvxBaseFieldMapperEngine {
  VX_CLASS_INFO(TvxFieldMapperEngineAutoInc, TvxBaseFieldMapperEngine)
 public:
  // A missing target field raises 10038 without text.
  TvxFieldMapperEngineAutoInc(TvxFieldMapperDescriptor* descriptor, TvxAbstractCursor* target,
                              TvxAbstractCursor* source);

  void BeginMapping() override;
  void EndMapping() override;
  int32_t MapField(const void* source, void* target) override;

  uint32_t GetCurrent() const { return current_; }

 private:
  void aiWriteCounter();

  TvxAbstractCursor* source_ = nullptr;  // only with a source field
  TvxAbstractCursor* target_;
  TvxFieldsDescriptor* targetFields_;
  int32_t targetIndex_;
  bool numberNulls_;
  uint32_t current_ = 0;
};

// Start-up registers the engine for vxtAutoInc; shut-down removes it.
void vxsrFieldMapperEngineAutoIncInit();
void vxsrFieldMapperEngineAutoIncFini();
