// Monotonic millisecond clock of the engine.
#include "vxosClock.h"

#include <atomic>
#include <chrono>

namespace vxos {
namespace {
std::atomic<TickSource> g_source{nullptr};

uint64_t SystemTicks() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

uint64_t TickCount64() {
  TickSource s = g_source.load(std::memory_order_acquire);
  return s ? s() : SystemTicks();
}

uint64_t PerformanceCounterNs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void SetTickSource(TickSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace vxos
