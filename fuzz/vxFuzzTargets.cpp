// The table of fuzz targets by name, shared by the replay program and the
// libFuzzer program.
#include <cstring>

#include "vxFuzz.h"

namespace vxfuzz {

const TTarget* FindTarget(const char* name) {
#define VX_FUZZ_ENTRY(target) {#target, &vxFuzz_##target},
  static const TTarget kTargets[] = {VX_FUZZ_TARGETS(VX_FUZZ_ENTRY)};
#undef VX_FUZZ_ENTRY
  for (const TTarget& t : kTargets)
    if (std::strcmp(t.name, name) == 0) return &t;
  return nullptr;
}

}  // namespace vxfuzz
