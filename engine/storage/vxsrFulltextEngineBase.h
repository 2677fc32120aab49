// Bases of the full-text engines: table engines (registry "Fulltext") made
// from a full-text descriptor by class name ("Descriptor" -> "TableEngine"),
// and cursor engines (a registry of their own) made from a table engine by
// class name ("TableEngine" -> "CursorEngine"). Another subsystem
// implements them.
#pragma once
#include <cstdint>
#include <memory>

#include "vxllRegistries.h"
#include "vxsrSubEngineBase.h"

VX_DECLARE_EXCEPTION(EvxBaseFulltextTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseFulltextCursorEngineException, EvxBaseRegisterableEngineException);

class TvxBaseIndicesEngine;
class TvxBaseTableDescriptor;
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
  // The same for the table's "Fulltext" custom descriptor (null without one).
  static TvxBaseFulltextTableEngine* CreateForDictionary(TvxBaseTableDescriptor* table,
                                                         TvxBaseTransaction* transaction,
                                                         TvxBaseIndicesEngine* indices,
                                                         const TvxBlockAccessArray& accesses);
  // The table's indices engine was replaced (the table keeps the new one).
  virtual void SetMainIndicesEngine(TvxBaseIndicesEngine* indices) { (void)indices; }
  // A transaction of the table ended: engines that cache state per writing
  // transaction drop it (as the table's own engines are told).
  virtual void TransactionEnded(TvxBaseTransaction* transaction) { (void)transaction; }
};

class TvxBaseFulltextCursorEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseFulltextCursorEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseFulltextCursorEngine* (*)(TvxBaseFulltextTableEngine*, TvxServerTableCursor*))
 public:
  TvxBaseFulltextCursorEngine(TvxBaseFulltextTableEngine*, TvxServerTableCursor*) {}
  // The cursor engine of the table engine's class (15503 as above).
  static TvxBaseFulltextCursorEngine* CreateFor(TvxBaseFulltextTableEngine* table, TvxServerTableCursor* cursor);
  // A record changed: insert (no old record, old reference 0), modify (both
  // records, the same reference twice), delete (no new record, new
  // reference 0). Brings every full-text index of the cursor's table up to
  // date in `transaction`; answers an error code.
  virtual int32_t RecordChanged(TvxBaseTransaction* transaction, const void* oldRecord, int64_t newRefNr,
                                const void* newRecord, int64_t oldRefNr) = 0;
  // The token indices of this engine that keep their keys in the table's
  // index `indexNumber` (its keys are made by the full-text pipeline, not
  // by its own key engine), as an engine of their own over the same
  // cursor: its RecordChanged tells only them. An index rebuild refills
  // such an index through it. Null when no token index keeps its keys there.
  virtual std::unique_ptr<TvxBaseFulltextCursorEngine> CreateForIndex(int32_t indexNumber) {
    (void)indexNumber;
    return nullptr;
  }
};

// Every occurrence of `from` in `name`, without regard to case, replaced by `to`.
std::string vxReplaceTextNoCase(std::string_view name, std::string_view from, std::string_view to);
