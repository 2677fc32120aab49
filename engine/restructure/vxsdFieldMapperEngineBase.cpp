// The field mapper engines.
#include "vxsdFieldMapperEngineBase.h"

namespace {
const TvxFieldMapperEngineClass* specialEngines[vxFieldTypeCount] = {};

size_t Slot(TvxFieldType type) {
  auto i = static_cast<size_t>(type);
  if (i >= static_cast<size_t>(vxFieldTypeCount))
    throw EvxBaseFieldMapperEngineException::CreateMsg("Invalid field type");
  return i;
}
}  // namespace

std::unique_ptr<TvxBaseFieldMapperEngine> TvxBaseFieldMapperEngine::CreateFieldMapperEngine(
    TvxFieldMapperDescriptor* descriptor, TvxAbstractCursor* source, TvxAbstractCursor* target) {
  const std::string name = vxEngineClassNameOf(descriptor->ClassName());
  const auto* entry = FindEngineClass<TvxBaseFieldMapperEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseFieldMapperEngineException>("FieldMapper", name);
  return std::unique_ptr<TvxBaseFieldMapperEngine>(entry->Create(descriptor, target, source));
}

void TvxBaseFieldMapperEngine::RegisterSpecialFieldMapperEngine(const TvxFieldMapperEngineClass* cls,
                                                                TvxFieldType type) {
  const TvxFieldMapperEngineClass*& entry = specialEngines[Slot(type)];
  if (entry && entry->Info != cls->Info)
    throw EvxBaseFieldMapperEngineException::CreateMsg(
        "A special Field Mapper has already been registered for this FieldType");
  entry = cls;
}

void TvxBaseFieldMapperEngine::UnregisterSpecialFieldMapperEngine(const TvxFieldMapperEngineClass* cls,
                                                                  TvxFieldType type) {
  const TvxFieldMapperEngineClass*& entry = specialEngines[Slot(type)];
  if (entry && entry->Info == cls->Info) entry = nullptr;
}

bool TvxBaseFieldMapperEngine::HasSpecialFieldMapperEngine(TvxFieldType type) {
  return specialEngines[Slot(type)] != nullptr;
}

std::unique_ptr<TvxBaseFieldMapperEngine> TvxBaseFieldMapperEngine::CreateSpecialFieldMapperEngine(
    TvxFieldType type, TvxFieldMapperDescriptor* descriptor, TvxAbstractCursor* target, TvxAbstractCursor* source) {
  const TvxFieldMapperEngineClass* cls = specialEngines[Slot(type)];
  if (!cls) return nullptr;
  return std::unique_ptr<TvxBaseFieldMapperEngine>(cls->Create(descriptor, target, source));
}

void vxsdFieldMapperEngineBaseInit() {}

void vxsdFieldMapperEngineBaseFini() {
  TvxBaseFieldMapperEngine::Registry().reset();
  for (auto& e : specialEngines) e = nullptr;
}
