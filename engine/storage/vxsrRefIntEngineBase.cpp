// Base of the referential-integrity engines (registry "RefIntegrity").
#include "vxsrRefIntEngineBase.h"

#include "vxsdDataDictionaryRefInt.h"

TvxBaseRefIntegrityEngine* TvxBaseRefIntegrityEngine::CreateFor(TvxRefIntegrityDescriptor* descriptor,
                                                                TvxServerTableCursor* cursor) {
  if (!descriptor) return nullptr;
  const std::string name = vxEngineClassNameOf(descriptor->ClassName());
  const auto* entry = FindEngineClass<TvxBaseRefIntegrityEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseRefIntegrityEngineException>("RefIntegrity", name);
  return entry->Create(descriptor, cursor);
}

TvxBaseRefIntegrityEngine* TvxBaseRefIntegrityEngine::CreateForTable(TvxBaseTableDescriptor* table,
                                                                     TvxServerTableCursor* cursor) {
  return CreateFor(vxFindRefIntegrityDescriptor(table), cursor);
}
