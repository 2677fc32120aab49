// Starts the storage layer (and everything below it), then this layer's units in order.
#include "vxsrServerStartup.h"

#include "vxllObjectAs.h"
#include "vxllStartup.h"
#include "vxsrFieldMapper.h"
#include "vxseFulltextEngineCursor.h"
#include "vxseFulltextEngineTable.h"
#include "vxseRefIntEngine.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerTransactions.h"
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

// A transaction started with cursors: each must be a local cursor whose
// database works in the starting context (else 9990, before anything
// starts); once the level runs, each must be a table cursor and gets write
// access to its table in it (the level keeps the table's link, so the
// cursor's access bracket is left again at once).
int32_t vxsrCursorAccess(TvxServerTransContext* context, TvxAbstractCursor* cursor, bool access) {
  // Asked of each cursor on every start: the class record answers first.
  auto* table = vxObjectAs<TvxServerTableCursor>(cursor);
  auto* base = table ? table : dynamic_cast<TvxServerBaseCursor*>(cursor);
  if (!base || base->GetTransContext() != context) return vxec::InvalidHandle;
  if (!access) return 0;
  if (!table) return vxec::InvalidHandle;
  const int32_t r = table->sbcBeginAccess(true, false);
  if (r == 0) table->sbcEndAccess();
  return r;
}

void vxsrServerEngineInit() {
  TvxRegisterableComponent::rcRegister<TvxServerEngine>();
  __atomic_store_n(&vxCreateTemporaryCursorHook, &vxsrCreateTemporaryCursor, __ATOMIC_RELEASE);
  TvxServerTransContext::vxCursorAccessHook = vxsrCursorAccess;
}
void vxsrServerEngineFini() {
  TvxServerTransContext::vxCursorAccessHook = nullptr;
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
