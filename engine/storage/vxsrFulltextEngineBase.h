// Bases of the full-text engines: table engines (registry "Fulltext") made
// from a full-text descriptor by class name ("Descriptor" -> "TableEngine"),
// and cursor engines (a registry of their own) made from a table engine by
// class name ("TableEngine" -> "CursorEngine"). Another subsystem
// implements them.
#pragma once
#include <cstdint>

#include "vxllRegistries.h"
#include "vxsrSubEngineBase.h"

VX_DECLARE_EXCEPTION(EvxBaseFulltextTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseFulltextCursorEngineException, EvxBaseRegisterableEngineException);

class TvxBaseIndicesEngine;
class TvxServerTableCursor;

class TvxBaseFulltextTableEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseFulltextTableEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseFulltextTableEngine* (*)(TvxDictionaryItem*, TvxBaseTransaction*, TvxBaseIndicesEngine*,
                                                     const TvxBlockAccessArray&))
 public:
  TvxBaseFulltextTableEngine(TvxDictionaryItem*, TvxBaseTransaction*, TvxBaseIndicesEngine*,
                             const TvxBlockAccessArray&) {}
  // The table engine of the full-text descriptor's class (15503 "Unknown
  // Fulltext engine: ..." when not registered); null without a descriptor.
  static TvxBaseFulltextTableEngine* CreateFor(TvxDictionaryItem* descriptor, TvxBaseTransaction* transaction,
                                               TvxBaseIndicesEngine* indices, const TvxBlockAccessArray& accesses);
};

class TvxBaseFulltextCursorEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseFulltextCursorEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseFulltextCursorEngine* (*)(TvxBaseFulltextTableEngine*, TvxServerTableCursor*))
 public:
  TvxBaseFulltextCursorEngine(TvxBaseFulltextTableEngine*, TvxServerTableCursor*) {}
  // The cursor engine of the table engine's class (15503 as above).
  static TvxBaseFulltextCursorEngine* CreateFor(TvxBaseFulltextTableEngine* table, TvxServerTableCursor* cursor);
  // A record changed (action, old and new record); updates the cursor's
  // full-text indexes; answers an error code.
  virtual int32_t RecordChanged(uint8_t action, const void* oldRecord, const void* newRecord) = 0;
};

// Every occurrence of `from` in `name`, without regard to case, replaced by `to`.
std::string vxReplaceTextNoCase(std::string_view name, std::string_view from, std::string_view to);
