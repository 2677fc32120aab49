// The record mapper engines.
#include "vxsdRecordMapperEngineBase.h"

std::unique_ptr<TvxBaseRecordMapperEngine> TvxBaseRecordMapperEngine::CreateRecordMapperEngine(
    TvxBaseRecordMapperDescriptor* descriptor, TvxAbstractCursor* source, TvxAbstractCursor* target) {
  const std::string name = vxEngineClassNameOf(descriptor->ClassName());
  const auto* entry = FindEngineClass<TvxBaseRecordMapperEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseRecordMapperEngineException>("RecordMapper", name);
  return std::unique_ptr<TvxBaseRecordMapperEngine>(entry->Create(descriptor, target, source));
}

void vxsdRecordMapperEngineBaseInit() {}

void vxsdRecordMapperEngineBaseFini() { TvxBaseRecordMapperEngine::Registry().reset(); }
