// The field converter matrix and the converter base class.
#include "vxsdFieldMapperBase.h"

#include "vxsdDataDictionary.h"

namespace {
using TEntry = std::vector<const TvxFieldMapperClass*>;
TEntry g_matrix[vxFieldTypeCount * vxFieldTypeCount];  // M1: written at start-up only
int g_registrations = 0;

TEntry& Entry(TvxFieldType source, TvxFieldType target) {
  return g_matrix[static_cast<int>(source) * vxFieldTypeCount + static_cast<int>(target)];
}
}  // namespace

std::unique_ptr<TvxBaseFieldMapper> TvxBaseFieldMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  return nullptr;
}

std::unique_ptr<TvxBaseFieldMapper> TvxBaseFieldMapper::FindFieldMapper(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (!sourceField || !targetField) return nullptr;
  TvxFieldType s = sourceField->GetFieldType();
  TvxFieldType t = targetField->GetFieldType();
  if (s >= vxFieldTypeCount || t >= vxFieldTypeCount) return nullptr;
  const TEntry& entry = Entry(s, t);
  std::unique_ptr<TvxBaseFieldMapper> result;
  for (auto it = entry.rbegin(); it != entry.rend(); ++it) {
    result = (*it)->GetConverter(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor, method);
    if (method.Assigned()) return result;
  }
  // M2: an object without a routine is not handed out.
  method.Clear();
  return nullptr;
}

void RegisterFieldMapper(const TvxFieldMapperClass* cls, TvxFieldType source, TvxFieldType target) {
  Entry(source, target).push_back(cls);
  ++g_registrations;
}

const std::vector<const TvxFieldMapperClass*>& vxFieldMapperMatrixEntry(TvxFieldType source, TvxFieldType target) {
  return Entry(source, target);
}

int vxFieldMapperRegistrationCount() { return g_registrations; }

void vxsdFieldMapperBaseInit() {}

void vxsdFieldMapperBaseFini() {
  for (auto& e : g_matrix) TEntry().swap(e);
  g_registrations = 0;
}
