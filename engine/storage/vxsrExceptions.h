// Root of the storage engine's operating-system failures.
//
// EvxServerOSException is the root of failures of operating-system calls
// made for a server engine (files, temporary storage); like every server
// failure it derives from EvxServerException, and adds nothing but its
// identity.
#pragma once
#include "vxllExceptions.h"
#include "vxsdExceptions.h"

VX_DECLARE_EXCEPTION(EvxServerOSException, EvxServerException);
