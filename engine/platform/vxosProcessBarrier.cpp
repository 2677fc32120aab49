// A memory barrier run on every thread of the process at once.
#include "vxosProcessBarrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
#define VX_PROCESS_BARRIER_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_PROCESS_BARRIER_OFF 1
#endif
#endif

namespace vxos {

namespace {
long Membarrier(int command) noexcept { return syscall(SYS_membarrier, command, 0u, 0); }

bool Register() noexcept {
#ifdef VX_PROCESS_BARRIER_OFF
  return false;
#else
  const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) ||
      !(commands & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED))
    return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
#endif
}
}  // namespace

bool ProcessBarrierAvailable() noexcept {
  static const bool available = Register();
  return available;
}

void ProcessBarrier() noexcept {
  // Registered by ProcessBarrierAvailable: the command cannot fail short of
  // a broken kernel, and going on without the barrier would be unsound.
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) std::abort();
}

}  // namespace vxos
