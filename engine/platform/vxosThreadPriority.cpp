// Priority of the calling thread.
#include "vxosThreadPriority.h"

#include <cerrno>

#include "vxosError.h"

namespace vxos {
namespace {
thread_local int32_t t_priority = ThreadPriorityNormal;
}  // namespace

int32_t GetThreadPriority() noexcept { return t_priority; }

bool SetThreadPriority(int32_t priority) noexcept {
  switch (priority) {
    case ThreadPriorityIdle:
    case ThreadPriorityLowest:
    case ThreadPriorityBelowNormal:
    case ThreadPriorityNormal:
    case ThreadPriorityAboveNormal:
    case ThreadPriorityHighest:
    case ThreadPriorityTimeCritical:
      t_priority = priority;
      return true;
    default:
      SetLastError(EINVAL);
      return false;
  }
}

}  // namespace vxos
