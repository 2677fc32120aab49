// The record mapper descriptor.
#include "vxsdRecordMapperDescriptor.h"

#include <algorithm>
#include <strings.h>

#include "vxosNls.h"
#include "vxosStringList.h"

namespace {
constexpr int32_t kBodyVersion = 1;

int CompareNoCase(const std::string& a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int r = n ? strncasecmp(a.data(), b.data(), n) : 0;
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
}  // namespace

int vxCompareFieldNames(std::string_view a, std::string_view b) {
  int r = vxos::CompareStringA(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE, a, b);
  if (r == vxos::CSTR_EQUAL) return 0;
  if (r == vxos::CSTR_GREATER_THAN) return 1;
  return -1;
}

void vxSortFieldNames(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return vxCompareFieldNames(a, b) < 0; });
}

TvxRecordMapperDescriptor::~TvxRecordMapperDescriptor() = default;

TvxFieldMapperDescriptor* TvxRecordMapperDescriptor::rmdAdd(std::unique_ptr<TvxFieldMapperDescriptor> descriptor) {
  const std::string& name = descriptor->GetTargetFieldName();
  auto it = std::lower_bound(mappers_.begin(), mappers_.end(), name, [](const auto& d, const std::string& n) {
    return CompareNoCase(d->GetTargetFieldName(), n) < 0;
  });
  if (it != mappers_.end() && CompareNoCase((*it)->GetTargetFieldName(), name) == 0)
    throw vxos::EStringListError("String list does not allow duplicates");
  return mappers_.insert(it, std::move(descriptor))->get();
}

TvxFieldMapperDescriptor* TvxRecordMapperDescriptor::AddFieldMapper(std::string_view sourceField,
                                                                    std::string_view targetField,
                                                                    TvxFieldMapperDescriptor::TvxFactory cls,
                                                                    TvxDataLossAction action) {
  std::unique_ptr<TvxFieldMapperDescriptor> d(cls ? cls(sourceField, action, targetField)
                                                  : new TvxFieldMapperDescriptor(sourceField, action, targetField));
  return rmdAdd(std::move(d));
}

TvxFieldMapperDescriptor* TvxRecordMapperDescriptor::FindFieldMapper(std::string_view targetField) const {
  auto it = std::lower_bound(mappers_.begin(), mappers_.end(), targetField, [](const auto& d, std::string_view n) {
    return CompareNoCase(d->GetTargetFieldName(), n) < 0;
  });
  return it != mappers_.end() && CompareNoCase((*it)->GetTargetFieldName(), targetField) == 0 ? it->get() : nullptr;
}

void TvxRecordMapperDescriptor::MatchFieldsByName(TvxFieldsDescriptor* source, TvxFieldsDescriptor* target,
                                                  TvxDataLossAction action) {
  std::vector<std::string> s, t;
  for (int i = 0; i < source->Count(); ++i) s.push_back(source->GetField(i)->GetName());
  for (int i = 0; i < target->Count(); ++i) t.push_back(target->GetField(i)->GetName());
  vxSortFieldNames(s);
  vxSortFieldNames(t);
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    int c = vxCompareFieldNames(s[i], t[j]);
    if (c < 0) {
      ++i;
    } else if (c == 0) {
      AddFieldMapper(s[i], t[j], nullptr, action);
      ++i;
      ++j;
    } else {
      ++j;
    }
  }
}

void TvxRecordMapperDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  writer.WriteInteger(kBodyVersion);
  writer.WriteListBegin();
  for (const auto& d : mappers_) WriteFieldMapperDescriptor(*d, writer, engineVersion);
  writer.WriteListEnd();
  writer.WriteBoolean(applyDefaults_);
}

void TvxRecordMapperDescriptor::Read(TvxReader& reader) {
  if (reader.ReadInteger() != kBodyVersion)
    throw EvxRecordMapperDescriptorException::CreateCode(vxec::IncompatibleStream);
  mappers_.clear();
  reader.ReadListBegin();
  while (!reader.EndOfList()) rmdAdd(ReadFieldMapperDescriptor(reader));
  reader.ReadListEnd();
  applyDefaults_ = reader.ReadBoolean();
}

void vxsdRecordMapperDescriptorInit() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxRecordMapperDescriptor>();
}

void vxsdRecordMapperDescriptorFini() {
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxRecordMapperDescriptor>();
}
