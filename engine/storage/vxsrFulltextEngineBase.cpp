// Bases of the full-text engines.
#include "vxsrFulltextEngineBase.h"

#include <strings.h>

#include "vxsdDataDictionaryFulltext.h"

std::string vxReplaceTextNoCase(std::string_view name, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    if (!from.empty() && name.size() - i >= from.size() && strncasecmp(name.data() + i, from.data(), from.size()) == 0) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

TvxBaseFulltextTableEngine* TvxBaseFulltextTableEngine::CreateFor(TvxDictionaryItem* descriptor,
                                                                  TvxBaseTransaction* transaction,
                                                                  TvxBaseIndicesEngine* indices,
                                                                  const TvxBlockAccessArray& accesses) {
  if (!descriptor) return nullptr;
  const std::string name = vxReplaceTextNoCase(descriptor->ClassName(), "Descriptor", "TableEngine");
  const auto* entry = FindEngineClass<TvxBaseFulltextTableEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseFulltextTableEngineException>("Fulltext", name);
  return entry->Create(descriptor, transaction, indices, accesses);
}

TvxBaseFulltextTableEngine* TvxBaseFulltextTableEngine::CreateForDictionary(TvxBaseTableDescriptor* table,
                                                                            TvxBaseTransaction* transaction,
                                                                            TvxBaseIndicesEngine* indices,
                                                                            const TvxBlockAccessArray& accesses) {
  TvxDictionaryItem* descriptor = table ? vxFindFulltextDescriptor(table) : nullptr;
  return descriptor ? CreateFor(descriptor, transaction, indices, accesses) : nullptr;
}

TvxBaseFulltextCursorEngine* TvxBaseFulltextCursorEngine::CreateFor(TvxBaseFulltextTableEngine* table,
                                                                    TvxServerTableCursor* cursor) {
  const std::string name = vxReplaceTextNoCase(table->ClassName(), "TableEngine", "CursorEngine");
  const auto* entry = FindEngineClass<TvxBaseFulltextCursorEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseFulltextCursorEngineException>("Fulltext", name);
  return entry->Create(table, cursor);
}
