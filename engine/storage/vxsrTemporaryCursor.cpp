// Private temporary tables of the local server engine as the storage layer's units reach them.
#include "vxsrTemporaryCursor.h"

#include "vxsdServerEngine.h"

TvxCreateTemporaryCursorProc vxCreateTemporaryCursorHook = nullptr;

TvxAbstractCursor* vxCreateTemporaryCursor(TvxAbstractDatabase* database, uint32_t timeout,
                                           TvxDataDictionary* dictionary) {
  TvxCreateTemporaryCursorProc hook = __atomic_load_n(&vxCreateTemporaryCursorHook, __ATOMIC_ACQUIRE);
  if (!hook) throw EvxServerException::CreateCode(vxec::CapabilityNotSupported);
  return hook(database, timeout, dictionary);
}
