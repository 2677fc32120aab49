// The storage units' name for the foundation's little-endian field helpers
// (vxllBytes.h): vxsr::GetU32 and the others are vxll's.
#pragma once
#include "vxllBytes.h"

namespace vxsr {
using namespace vxll;
}  // namespace vxsr
