// Starts the storage layer (and everything below it), then this layer's units in order.
#include "vxsrServerStartup.h"

#include "vxllStartup.h"
#include "vxsrFieldMapper.h"
#include "vxseFulltextEngineCursor.h"
#include "vxseFulltextEngineTable.h"
#include "vxseRefIntEngine.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerTableCursor.h"
#include "vxsrStartup.h"
#include "vxsrTemporaryCursor.h"
#include "vxrsStartup.h"

namespace {
// The storage layer's road to the server's temporary tables (the merge
// sort's runs, the caching BLOB handler's states).
TvxAbstractCursor* vxsrCreateTemporaryCursor(TvxAbstractDatabase* database, uint32_t timeout,
                                            TvxDataDictionary* dictionary) {
  auto* db = dynamic_cast<TvxServerDatabase*>(database);
  if (!db || !dictionary) throw EvxServerEngineException::CreateCode(vxec::InvalidParameter);
  return TvxServerTableCursor::CreateTemporary(db, timeout, dictionary);
}

void vxsrServerEngineInit() {
  TvxRegisterableComponent::rcRegister<TvxServerEngine>();
  __atomic_store_n(&vxCreateTemporaryCursorHook, &vxsrCreateTemporaryCursor, __ATOMIC_RELEASE);
}
void vxsrServerEngineFini() {
  TvxCreateTemporaryCursorProc expected = &vxsrCreateTemporaryCursor;
  __atomic_compare_exchange_n(&vxCreateTemporaryCursorHook, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  TvxRegisterableComponent::rcUnregister<TvxServerEngine>();
}
}  // namespace

void vxServerStartup() {
  vxStorageStartup();
  // The field converters, which referential integrity binds its keys with.
  vxRestructureStartup();
  // The BLOB converters join the matrix (they work through server cursors).
  vxStartUnit("vxsrFieldMapper", vxsrFieldMapperInit, vxsrFieldMapperFini);
  vxStartUnit("vxsrServerEngine", vxsrServerEngineInit, vxsrServerEngineFini);
  vxStartUnit("vxseRefIntEngine", vxseRefIntEngineStartup, vxseRefIntEngineShutdown);
  vxStartUnit("vxseFulltextEngineTable", vxseFulltextEngineTableStartup, vxseFulltextEngineTableShutdown);
  vxStartUnit("vxseFulltextEngineCursor", vxseFulltextEngineCursorStartup, vxseFulltextEngineCursorShutdown);
}
