// Storage sub-engines: the common base, the per-kind class registries and the kind list.
#include "vxsrSubEngineBase.h"

#include <algorithm>

namespace {

// The global kind list (S2: changed only by start-up and shut-down).
std::unique_ptr<std::vector<const TvxSubEngineKind*>>& KindList() {
  static std::unique_ptr<std::vector<const TvxSubEngineKind*>> list;
  return list;
}

}  // namespace

void TvxBaseSubEngine::RegisterEngineKind(const TvxSubEngineKind* kind) {
  auto& list = KindList();
  if (!list) list = std::make_unique<std::vector<const TvxSubEngineKind*>>();
  list->push_back(kind);
}

void TvxBaseSubEngine::UnregisterEngineKind(const TvxSubEngineKind* kind) {
  auto& list = KindList();
  if (!list) return;
  list->erase(std::remove(list->begin(), list->end(), kind), list->end());
  if (list->empty()) list.reset();
}

std::vector<const TvxSubEngineKind*> TvxBaseSubEngine::EngineKinds() {
  const auto& list = KindList();
  return list ? *list : std::vector<const TvxSubEngineKind*>{};
}

void TvxBaseSubEngine::CheckAllEngines(TvxBaseTableDescriptor* table) {
  for (const TvxSubEngineKind* kind : EngineKinds()) kind->CheckDictionary(table);
  if (TvxTablesDescriptor* tables = table->GetTablesDescriptor())
    for (int i = 0; i < tables->Count(); ++i) CheckAllEngines(tables->GetTable(i));
}

void vxsrSubEngineBaseInit() {}

void vxsrSubEngineBaseFini() { KindList().reset(); }
