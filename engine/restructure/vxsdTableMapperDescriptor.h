// The table mapper descriptor: the record mapper of a table and the nested
// table mappers of its nested tables (base: TvxBaseTableMapperDescriptor).
// Stream form: the base's values, then integer 1 (this class's version;
// another raises 15498).
#pragma once
#include "vxsdRecordMapperDescriptor.h"
#include "vxsdTableMapperDescriptorBase.h"

VX_DECLARE_EXCEPTION(EvxTableMapperDescriptorException, EvxBaseTableMapperDescriptorException);

class TvxTableMapperDescriptor : public TvxBaseTableMapperDescriptor {
  VX_CLASS_INFO(TvxTableMapperDescriptor, TvxBaseTableMapperDescriptor)
 public:
  TvxTableMapperDescriptor() = default;

  // Replaces the record mapper by a new TvxRecordMapperDescriptor matching
  // the two tables' fields by name, then adds a nested
  // TvxTableMapperDescriptor (under the source's name; 10009 for a name
  // already present) for every pair of nested tables whose names match
  // without regard to case, mapped the same way.
  void MapAllTablesAndFieldsByName(TvxBaseTableDescriptor* source, TvxBaseTableDescriptor* target,
                                   TvxDataLossAction action);
  TvxRecordMapperDescriptor* GetRecordMapperDescriptor() const;

  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

void vxsdTableMapperDescriptorInit();
void vxsdTableMapperDescriptorFini();
