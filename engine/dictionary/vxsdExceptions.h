// Root exception of the server engines and of the storage engine below them.
//
// Kept apart from the abstract server engine (vxsdServerEngine.h, which
// includes it) so that layers that only raise or catch server failures,
// such as the storage engine's file and temporary-storage units, need not
// see the whole engine interface.
#pragma once
#include "vxllExceptions.h"

// Exception of the server engines and of the storage engine below them.
VX_DECLARE_EXCEPTION(EvxServerException, EvxBaseException);
