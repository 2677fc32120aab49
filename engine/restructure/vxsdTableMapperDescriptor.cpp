// The table mapper descriptor.
#include "vxsdTableMapperDescriptor.h"

namespace {
constexpr int32_t kTableMapperBodyVersion = 1;

std::vector<std::string> NestedNames(TvxBaseTableDescriptor* table) {
  std::vector<std::string> names;
  if (TvxTablesDescriptor* tables = table->GetTablesDescriptor()) {
    for (int i = 0; i < tables->Count(); ++i) names.push_back(tables->GetTable(i)->GetName());
  }
  vxSortFieldNames(names);
  return names;
}
}  // namespace

TvxRecordMapperDescriptor* TvxTableMapperDescriptor::GetRecordMapperDescriptor() const {
  return dynamic_cast<TvxRecordMapperDescriptor*>(GetRecordMapper());
}

void TvxTableMapperDescriptor::MapAllTablesAndFieldsByName(TvxBaseTableDescriptor* source,
                                                           TvxBaseTableDescriptor* target, TvxDataLossAction action) {
  auto* records = static_cast<TvxRecordMapperDescriptor*>(SetRecordMapper(TvxRecordMapperDescriptor::ClassInfo().Name));
  records->MatchFieldsByName(source->GetFieldsDescriptor(), target->GetFieldsDescriptor(), action);
  std::vector<std::string> s = NestedNames(source), t = NestedNames(target);
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    int c = vxCompareFieldNames(s[i], t[j]);
    if (c < 0) {
      ++i;
    } else if (c == 0) {
      auto* nested = static_cast<TvxTableMapperDescriptor*>(AddTableMapper(s[i], ClassInfo().Name));
      nested->MapAllTablesAndFieldsByName(source->GetTablesDescriptor()->GetTableByName(s[i]),
                                          target->GetTablesDescriptor()->GetTableByName(t[j]), action);
      ++i;
      ++j;
    } else {
      ++j;
    }
  }
}

void TvxTableMapperDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  TvxBaseTableMapperDescriptor::Write(writer, engineVersion);
  writer.WriteInteger(kTableMapperBodyVersion);
}

void TvxTableMapperDescriptor::Read(TvxReader& reader) {
  TvxBaseTableMapperDescriptor::Read(reader);
  if (reader.ReadInteger() != kTableMapperBodyVersion)
    throw EvxTableMapperDescriptorException::CreateCode(vxec::IncompatibleStream);
}

void vxsdTableMapperDescriptorInit() { TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxTableMapperDescriptor>(); }

void vxsdTableMapperDescriptorFini() { TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxTableMapperDescriptor>(); }
