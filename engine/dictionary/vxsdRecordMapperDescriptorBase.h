// Base of the record mapper descriptors: how the fields of a source record
// become the fields of a target record when a table is restructured or
// copied. The concrete descriptors belong to the restructuring layer and
// register themselves in this family.
//
// Stream form: a descriptor "with its class name" is an identifier value
// holding the class name, then the class's Write values; the base writes
// the integer 1 (its layout version).
#pragma once
#include <cstdint>
#include <memory>

#include "vxllFiler.h"
#include "vxllRegistries.h"

VX_DECLARE_EXCEPTION(EvxBaseRecordMapperDescriptorException, EvxBaseRegisterableDescriptorException);

class TvxBaseRecordMapperDescriptor : public TvxBaseRegisterableDescriptor {
  VX_CLASS_INFO(TvxBaseRecordMapperDescriptor, TvxBaseRegisterableDescriptor)
  VX_REGISTRY_FAMILY(TvxBaseRecordMapperDescriptor* (*)())
 public:
  TvxBaseRecordMapperDescriptor() = default;
  TvxBaseRecordMapperDescriptor(const TvxBaseRecordMapperDescriptor&) = delete;
  TvxBaseRecordMapperDescriptor& operator=(const TvxBaseRecordMapperDescriptor&) = delete;

  // The filer values of the descriptor (the same for every engine version here).
  virtual void Write(TvxWriter& writer, int32_t engineVersion) const;
  // Reads them back; a layout version other than 1 raises 15498.
  virtual void Read(TvxReader& reader);
};

// The class name as an identifier, then the descriptor's Write.
void vxWriteRecordMapperDescriptor(const TvxBaseRecordMapperDescriptor& descriptor, TvxWriter& writer,
                                   int32_t engineVersion);
// A new descriptor of the class the stream names (15499 "%s class is not
// supported: %s" when the family has no such class), read; the caller owns
// it. A failing Read frees it and passes on.
std::unique_ptr<TvxBaseRecordMapperDescriptor> vxReadRecordMapperDescriptor(TvxReader& reader);

void vxsdRecordMapperDescriptorBaseStartup();
void vxsdRecordMapperDescriptorBaseShutdown();
