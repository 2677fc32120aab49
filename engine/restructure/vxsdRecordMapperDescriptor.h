// The record mapper descriptor: the field mapper descriptors of one record,
// keyed by target field name (sorted and looked up without regard to case;
// a second descriptor for the same target refused with the list's
// duplicate error), and whether target fields that no descriptor names get
// their default values (true at creation).
//
// Stream form of the body (after the class name): integer 1; list begin,
// each field mapper descriptor in list order (vxsdFieldMapperDescriptor.h),
// list end; Boolean apply defaults. Reading refuses another version with
// 15498; a descriptor that cannot be added is freed and the error passes on.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "vxsdDataDictionary.h"
#include "vxsdFieldMapperDescriptor.h"
#include "vxsdRecordMapperDescriptorBase.h"

VX_DECLARE_EXCEPTION(EvxRecordMapperDescriptorException, EvxBaseRecordMapperDescriptorException);

class TvxRecordMapperDescriptor : public TvxBaseRecordMapperDescriptor {
  VX_CLASS_INFO(TvxRecordMapperDescriptor, TvxBaseRecordMapperDescriptor)
 public:
  TvxRecordMapperDescriptor() = default;
  ~TvxRecordMapperDescriptor() override;

  // A descriptor made by `cls` (a descriptor class's virtual constructor;
  // null: TvxFieldMapperDescriptor) with
  // (source, action, target), added under its target name. The duplicate
  // error raises vxos::EStringListError "String list does not allow
  // duplicates"; the new descriptor is freed then.
  TvxFieldMapperDescriptor* AddFieldMapper(std::string_view sourceField, std::string_view targetField,
                                           TvxFieldMapperDescriptor::TvxFactory cls, TvxDataLossAction action);
  int FieldMapperCount() const { return static_cast<int>(mappers_.size()); }
  // In target-name order.
  TvxFieldMapperDescriptor* FieldMappers(int index) const { return mappers_[static_cast<size_t>(index)].get(); }
  // The descriptor of a target field (without regard to case); null when none.
  TvxFieldMapperDescriptor* FindFieldMapper(std::string_view targetField) const;

  bool GetApplyDefaults() const { return applyDefaults_; }
  void SetApplyDefaults(bool value) { applyDefaults_ = value; }

  // Adds a descriptor (source's spelling, target's spelling) for every
  // field name the two descriptors share, compared without regard to case
  // under the user's default locale.
  void MatchFieldsByName(TvxFieldsDescriptor* source, TvxFieldsDescriptor* target, TvxDataLossAction action);

  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  // Takes the descriptor; raises the duplicate error (and frees it) when its
  // target name is taken.
  TvxFieldMapperDescriptor* rmdAdd(std::unique_ptr<TvxFieldMapperDescriptor> descriptor);

  std::vector<std::unique_ptr<TvxFieldMapperDescriptor>> mappers_;  // sorted by target name
  bool applyDefaults_ = true;
};

// Names compared as the matching does: the user's default locale, ignoring
// case (CompareStringA); -1, 0, 1; a failed comparison counts as less.
int vxCompareFieldNames(std::string_view a, std::string_view b);
// The names sorted by vxCompareFieldNames.
void vxSortFieldNames(std::vector<std::string>& names);

void vxsdRecordMapperDescriptorInit();
void vxsdRecordMapperDescriptorFini();
