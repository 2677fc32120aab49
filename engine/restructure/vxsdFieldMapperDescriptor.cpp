// Data-loss actions of the field converters and the field mapper descriptor.
#include "vxsdFieldMapperDescriptor.h"

#include <strings.h>

namespace {
constexpr int32_t kBodyVersion = 1;
constexpr const char* kActionNames[] = {"dlaFail", "dlaNull", "dlaBestFit"};
}  // namespace

const char* vxDataLossActionName(TvxDataLossAction action) {
  return action <= dlaBestFit ? kActionNames[action] : "dlaFail";
}

bool vxDataLossActionFromName(std::string_view name, TvxDataLossAction& action) {
  for (uint8_t i = 0; i <= dlaBestFit; ++i) {
    std::string_view n = kActionNames[i];
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
      action = static_cast<TvxDataLossAction>(i);
      return true;
    }
  }
  return false;
}

void TvxFieldMapperDescriptor::Write(TvxWriter& writer, int32_t) const {
  writer.WriteInteger(kBodyVersion);
  writer.WriteBoolean(useDefault_);
}

void TvxFieldMapperDescriptor::Read(TvxReader& reader) {
  if (reader.ReadInteger() != kBodyVersion)
    throw EvxFieldMapperDescriptorException::CreateCode(vxec::IncompatibleStream);
  useDefault_ = reader.ReadBoolean();
}

void WriteFieldMapperDescriptor(const TvxFieldMapperDescriptor& descriptor, TvxWriter& writer,
                                int32_t engineVersion) {
  writer.WriteIdent(descriptor.ClassName());
  writer.WriteString(descriptor.GetSourceFieldName());
  writer.WriteString(descriptor.GetTargetFieldName());
  writer.WriteString(vxDataLossActionName(descriptor.GetDataLossAction()));
  descriptor.Write(writer, engineVersion);
}

std::unique_ptr<TvxFieldMapperDescriptor> ReadFieldMapperDescriptor(TvxReader& reader) {
  const std::string name = reader.ReadIdent();
  const auto* entry = TvxBaseRegisterableDescriptor::FindDescriptorClass<TvxFieldMapperDescriptor>(name);
  if (!entry)
    throw EvxFieldMapperDescriptorException::CreateCodeFmt(vxec::UnsupportedDescriptor, "%s class is not supported: %s",
                                                           "FieldMapperDescriptor", name.c_str());
  const std::string source = reader.ReadString();
  const std::string target = reader.ReadString();
  const std::string actionName = reader.ReadString();
  TvxDataLossAction action = dlaFail;
  // The writer produces only the three names; anything else is not ours.
  if (!vxDataLossActionFromName(actionName, action))
    throw EvxFieldMapperDescriptorException::CreateCode(vxec::IncompatibleStream);
  std::unique_ptr<TvxFieldMapperDescriptor> descriptor(entry->Create(source, action, target));
  descriptor->Read(reader);  // a failure frees it on the way out
  return descriptor;
}

void vxsdFieldMapperDescriptorInit() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxFieldMapperDescriptor>();
}

void vxsdFieldMapperDescriptorFini() {
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxFieldMapperDescriptor>();
  TvxFieldMapperDescriptor::Registry().reset();
}
