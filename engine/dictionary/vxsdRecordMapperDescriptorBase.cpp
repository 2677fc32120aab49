// Base of the record mapper descriptors.
#include "vxsdRecordMapperDescriptorBase.h"

void TvxBaseRecordMapperDescriptor::Write(TvxWriter& writer, int32_t) const { writer.WriteInteger(1); }

void TvxBaseRecordMapperDescriptor::Read(TvxReader& reader) {
  if (reader.ReadInteger() != 1) throw EvxBaseRecordMapperDescriptorException::CreateCode(vxec::IncompatibleStream);
}

void vxWriteRecordMapperDescriptor(const TvxBaseRecordMapperDescriptor& descriptor, TvxWriter& writer,
                                   int32_t engineVersion) {
  writer.WriteIdent(descriptor.ClassName());
  descriptor.Write(writer, engineVersion);
}

std::unique_ptr<TvxBaseRecordMapperDescriptor> vxReadRecordMapperDescriptor(TvxReader& reader) {
  const std::string name = reader.ReadIdent();
  const auto* entry = TvxBaseRegisterableDescriptor::FindDescriptorClass<TvxBaseRecordMapperDescriptor>(name);
  if (!entry)
    throw EvxBaseRecordMapperDescriptorException::CreateCodeFmt(
        vxec::UnsupportedDescriptor, "%s class is not supported: %s", "RecordMapperDescriptor", name.c_str());
  std::unique_ptr<TvxBaseRecordMapperDescriptor> descriptor(entry->Create());
  descriptor->Read(reader);
  return descriptor;
}

void vxsdRecordMapperDescriptorBaseStartup() {}

void vxsdRecordMapperDescriptorBaseShutdown() { TvxBaseRecordMapperDescriptor::Registry().reset(); }
