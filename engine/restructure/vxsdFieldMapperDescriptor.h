// Data-loss actions of the field converters and the field mapper
// descriptor: which source field feeds which target field, what happens to
// a value that does not fit, and whether the target's default fills in.
//
// Stream form (filer values): identifier = class name; string source field
// name (empty: no source); string target field name; string action name
// ("dlaFail", "dlaNull", "dlaBestFit"); then the body: integer 1 (its
// layout version), Boolean use default.
//
// Reading trusts nothing: an unregistered class name raises 15499, an
// unknown action name or body version 15498, and a descriptor that fails
// while reading its body is freed before the error passes on.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vxllFiler.h"
#include "vxllRegistries.h"

// What a converter does with a value that does not fit its target field.
enum TvxDataLossAction : uint8_t {
  dlaFail = 0,     // the conversion fails with 10002
  dlaNull = 1,     // 10002; the caller makes the target null (or its default)
  dlaBestFit = 2,  // stored as near as the target allows; succeeds
};

// The enumeration name of an action ("dlaFail", ...).
const char* vxDataLossActionName(TvxDataLossAction action);
// The action of a name (without regard to case); false for any other text.
bool vxDataLossActionFromName(std::string_view name, TvxDataLossAction& action);

VX_DECLARE_EXCEPTION(EvxFieldMapperDescriptorException, EvxBaseRegisterableDescriptorException);

class TvxFieldMapperDescriptor : public TvxBaseRegisterableDescriptor {
  VX_CLASS_INFO(TvxFieldMapperDescriptor, TvxBaseRegisterableDescriptor)
  // The family's virtual constructor: (source field name, action, target field name).
  VX_REGISTRY_FAMILY(TvxFieldMapperDescriptor* (*)(std::string_view, TvxDataLossAction, std::string_view))
 public:
  // No field names (the converters read only the action).
  explicit TvxFieldMapperDescriptor(TvxDataLossAction action = dlaFail) : action_(action) {}
  TvxFieldMapperDescriptor(std::string_view sourceField, TvxDataLossAction action, std::string_view targetField)
      : sourceField_(sourceField), targetField_(targetField), action_(action) {}
  TvxFieldMapperDescriptor(const TvxFieldMapperDescriptor&) = delete;
  TvxFieldMapperDescriptor& operator=(const TvxFieldMapperDescriptor&) = delete;

  TvxDataLossAction GetDataLossAction() const { return action_; }
  void SetDataLossAction(TvxDataLossAction action) { action_ = action; }
  const std::string& GetSourceFieldName() const { return sourceField_; }
  void SetSourceFieldName(std::string_view name) { sourceField_ = name; }
  const std::string& GetTargetFieldName() const { return targetField_; }
  void SetTargetFieldName(std::string_view name) { targetField_ = name; }
  // Fill the target from its default when the source gives no value; for an
  // auto-increment target, number the records whose value is null.
  bool GetUseDefault() const { return useDefault_; }
  void SetUseDefault(bool value) { useDefault_ = value; }

  // The body: integer 1, Boolean use default.
  virtual void Write(TvxWriter& writer, int32_t engineVersion) const;
  // A version other than 1 raises 15498.
  virtual void Read(TvxReader& reader);

 private:
  std::string sourceField_;
  std::string targetField_;
  TvxDataLossAction action_;
  bool useDefault_ = false;
};

// The whole descriptor: class name, names, action name, body.
void WriteFieldMapperDescriptor(const TvxFieldMapperDescriptor& descriptor, TvxWriter& writer,
                                int32_t engineVersion);
// A new descriptor of the class the stream names, read (see above).
std::unique_ptr<TvxFieldMapperDescriptor> ReadFieldMapperDescriptor(TvxReader& reader);

// Start-up registers TvxFieldMapperDescriptor under its class name;
// shut-down unregisters it and frees the registry.
void vxsdFieldMapperDescriptorInit();
void vxsdFieldMapperDescriptorFini();
