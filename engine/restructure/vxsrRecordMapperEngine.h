// The record mapper engine: one field mapper engine per descriptor of the
// record mapper descriptor (in its target-name order), then one per target
// field that no descriptor names, in sorted name order, when either the
// descriptor applies defaults and the field has a default value, or a
// special field mapper engine serves the field's type (auto-increment
// fields are numbered and the target's counter kept even without
// defaults). Those extra engines run on descriptors of their own (no
// source, dlaFail, use default = apply defaults), which the engine owns.
//
// MapRecord runs every field engine in order and stops at the first
// failing one, answering its code; the fields after it stay as the caller
// initialised them. The engines whose work is a plain copy (a value stored
// unchanged, a constant default) are planned once, when the engine is
// made: their fields are copied in the record loop itself, and only a null
// source and the other fields go through the field engines.
#pragma once
#include <algorithm>
#include <memory>
#include <vector>

#include "vxsdRecordMapperDescriptor.h"
#include "vxsdRecordMapperEngineBase.h"
#include "vxsrFieldMapperEngine.h"

class TvxRecordMapperEngine : public TvxBaseRecordMapperEngine {
  VX_CLASS_INFO(TvxRecordMapperEngine, TvxBaseRecordMapperEngine)
 public:
  // The descriptor must be a TvxRecordMapperDescriptor (15499 otherwise).
  // The field engines' creation errors (10038, 10002, 15503) pass on, and
  // what was built is freed.
  TvxRecordMapperEngine(TvxBaseRecordMapperDescriptor* descriptor, TvxAbstractCursor* target,
                        TvxAbstractCursor* source);
  ~TvxRecordMapperEngine() override;

  void BeginMapping() override;
  void EndMapping() override;
  int32_t MapRecord(const void* source, void* target) override;

  int FieldEngineCount() const { return static_cast<int>(engines_.size()); }
  TvxBaseFieldMapperEngine* FieldEngine(int i) const { return engines_[static_cast<size_t>(i)].get(); }
  int ExtraDescriptorCount() const { return static_cast<int>(extra_.size()); }
  // The engines whose fields MapRecord copies itself.
  int CopiedFieldCount() const {
    return static_cast<int>(std::count_if(copies_.begin(), copies_.end(), [](const auto& c) { return c.Size != 0; }));
  }

 private:
  std::vector<std::unique_ptr<TvxFieldMapperDescriptor>> extra_;  // before the engines that use them
  std::vector<std::unique_ptr<TvxBaseFieldMapperEngine>> engines_;
  std::vector<TvxFieldMapperEngine*> plain_;  // per engine: itself when of the plain class (a final class)
  std::vector<TvxFieldMapperEngine::TCopy> copies_;  // per engine: its copy (Size 0: none)
};

void vxsrRecordMapperEngineInit();
void vxsrRecordMapperEngineFini();
