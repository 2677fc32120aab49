// Private temporary tables of the local server engine, as the storage
// layer's own users reach them (the merge sort's runs, the caching BLOB
// handler's state table).
//
// The storage layer cannot call the server layer, so the server installs
// vxCreateTemporaryCursorHook at its start-up: it creates a private
// temporary table from a dictionary in a database's folder and answers a
// table cursor opened on it with the given time-out (every file descriptor
// of the dictionary at block-size code 0; the cursor's BLOB handler is the
// pass-through handler, or the null handler without BLOB fields). Freeing
// the cursor (Free) drops the table. Tests install stand-ins.
#pragma once
#include <cstdint>

class TvxAbstractCursor;
class TvxAbstractDatabase;
class TvxDataDictionary;

using TvxCreateTemporaryCursorProc = TvxAbstractCursor* (*)(TvxAbstractDatabase* database, uint32_t timeout,
                                                            TvxDataDictionary* dictionary);

// Empty until the server layer starts.
extern TvxCreateTemporaryCursorProc vxCreateTemporaryCursorHook;

// A cursor over a new private temporary table built from `dictionary`
// (which the caller keeps). Raises EvxServerException 12289 while no hook
// is installed; the hook's failures pass on (EvxServerEngineException with
// the creation's code).
TvxAbstractCursor* vxCreateTemporaryCursor(TvxAbstractDatabase* database, uint32_t timeout,
                                           TvxDataDictionary* dictionary);
