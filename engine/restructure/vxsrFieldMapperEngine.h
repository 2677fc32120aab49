// The field mapper engine: fills one target field through the converter
// matrix, the data-loss action, the target's default value and the special
// engine of the target field's type.
//
// MapField: without a converter (no source field) or for a null source, the
// default-value engine (when the descriptor asks for defaults and the
// target has one) writes the field and the null flag follows what it wrote;
// without one the field stays as the caller initialised it. Otherwise the
// converter writes it: 0 clears the null flag; 1 (the value becomes null),
// or any failure under dlaNull, falls back to the default (null when none);
// any other failure (10002 under dlaFail) is the answer. After a 0 the
// special engine (if any) runs and gives the answer.
#pragma once
#include <memory>
#include <vector>

#include "vxsdDataDictionary.h"
#include "vxsdDefaultValueEngine.h"
#include "vxsdFieldMapperBase.h"
#include "vxsdFieldMapperEngineBase.h"

VX_DECLARE_EXCEPTION(EvxFieldMapperEngineException, EvxBaseFieldMapperEngineException);

constexpr int32_t vxInvalidFieldName = 10038;

class TvxFieldMapperEngine final : public TvxBaseFieldMapperEngine {
  VX_CLASS_INFO(TvxFieldMapperEngine, TvxBaseFieldMapperEngine)
 public:
  // Finds the fields by name (10038 "Invalid field name." with "Field "x"
  // not in target dictionary" / "... source dictionary"), the converter
  // (10002 when the pair has none), the default-value engine and the
  // special engine. The cursors' table descriptors give the fields; the
  // source cursor may be null when the descriptor names no source field.
  TvxFieldMapperEngine(TvxFieldMapperDescriptor* descriptor, TvxAbstractCursor* target, TvxAbstractCursor* source);
  ~TvxFieldMapperEngine() override;

  void BeginMapping() override;
  void EndMapping() override;
  int32_t MapField(const void* source, void* target) override;

  int32_t GetTargetFieldIndex() const { return targetIndex_; }

  // The engine's work as a plain copy, for a mapper of many records:
  // `Size` bytes (a text: its bytes as `Text` says) from the source field
  // when it is not null, or, for an
  // engine without source, from `Bytes` (a constant default's value), into
  // the target field, whose null flag is then cleared. MapField does
  // exactly that in those cases; a null source still goes through MapField.
  struct TCopy {
    uint32_t Size = 0;  // 0: no copy
    // A text: Size - 1 is the most text bytes copied; they end at the
    // source's first zero byte and a zero byte follows them.
    bool Text = false;
    const uint8_t* Bytes = nullptr;
    int32_t SourceOffset = 0;
    int32_t SourceNullAt = 0;
    uint8_t SourceNullMask = 0;
    uint8_t TargetNullMask = 0;
    int32_t TargetOffset = 0;
    int32_t TargetNullAt = 0;
  };
  // False when MapField does more than a copy: a converter that changes
  // the bytes, a special engine, a default that is not a constant filling
  // the whole field.
  bool fmeGetCopy(TCopy& copy);
  TvxBaseFieldMapperEngine* GetSpecialEngine() const { return special_.get(); }

 private:
  // Step 1: the default, or the field as it is.
  void fmeFillDefault(void* target, bool nullWhenNone);
  // The target field's null flag; set null, its bytes are zeroed.
  void fmeSetNull(void* target, bool isNull);

  TvxFieldsDescriptor* sourceFields_ = nullptr;
  TvxFieldsDescriptor* targetFields_ = nullptr;
  TvxDataLossAction action_;
  TvxFieldDescriptor* targetField_ = nullptr;
  int32_t targetIndex_ = -1;
  int32_t targetOffset_ = 0;
  TvxFieldDescriptor* sourceField_ = nullptr;
  int32_t sourceIndex_ = -1;
  int32_t sourceOffset_ = 0;
  // The fields' null flags (byte of the record, mask) and the target's length.
  int32_t targetNullAt_ = 0;
  uint8_t targetNullMask_ = 0;
  int32_t sourceNullAt_ = 0;
  uint8_t sourceNullMask_ = 0;
  size_t targetLength_ = 0;
  std::unique_ptr<TvxBaseFieldMapper> converter_;
  TvxFieldMapperMethod method_;
  std::unique_ptr<TvxBaseDefaultValueEngine> default_;
  std::unique_ptr<TvxBaseFieldMapperEngine> special_;
  std::vector<uint8_t> defaultBytes_;  // a constant default's value (fmeGetCopy)
};

// The message of a missing field: the code's text followed by
// "Field "<name>" not in <where> dictionary".
[[noreturn]] void vxRaiseFieldNotFound(std::string_view name, const char* where);

// Start-up registers TvxFieldMapperEngine in the family; shut-down removes it.
void vxsrFieldMapperEngineInit();
void vxsrFieldMapperEngineFini();
