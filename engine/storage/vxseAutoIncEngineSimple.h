// The auto-increment engine "vx1xDefault" of the "autoinc" kind.
//
// Header section (named by the descriptor's header-section name), 4 bytes:
//   0 the last value handed out (u32, little-endian).
// Seed and step come from the dictionary each time the engine is made (an
// advanced descriptor's initial value and step, else 1 and 1); they are not
// stored in the file.
//
// Invariants:
//  A1. The stored value only changes through the caller's transaction: it
//      lives in the header block and follows that transaction's commit and
//      rollback.
//  A2. NextValue never wraps: when adding the step would pass 4294967295 it
//      raises 9731 and the stored value is left unchanged.
#pragma once
#include <cstdint>

#include "vxsrAutoIncEngineBase.h"

VX_DECLARE_EXCEPTION(EvxseAutoIncEngineException, EvxBaseAutoIncEngineException);

class TvxSimpleAutoIncEngine : public TvxBaseAutoIncEngine {
  VX_CLASS_INFO(TvxSimpleAutoIncEngine, TvxBaseAutoIncEngine)
 public:
  // With a transaction (new file) adds the section holding seed - step
  // (modulo 2^32), so that the first NextValue answers the seed; without one
  // only finds it.
  TvxSimpleAutoIncEngine(TvxBaseAutoIncDescriptor* descriptor, TvxBaseTransaction* transaction,
                         const TvxBlockAccessArray& accesses);

  uint32_t NextValue(TvxBaseTransaction* transaction) override;
  uint32_t GetValue(TvxBaseTransaction* transaction) override;
  void SetValue(TvxBaseTransaction* transaction, uint32_t value) override;

  uint32_t GetSeed() const { return seed_; }
  uint32_t GetStep() const { return step_; }
  uint16_t GetSectionOffset() const { return section_; }

 private:
  uint16_t section_ = 0;
  uint32_t seed_ = 1;
  uint32_t step_ = 1;
};

void vxseAutoIncEngineSimpleInit();
void vxseAutoIncEngineSimpleFini();
