// Monotonic millisecond clock of the engine.
#include "vxosClock.h"

#include <time.h>

#include <atomic>
#include <chrono>

namespace vxos {
namespace {
std::atomic<TickSource> g_source{nullptr};

uint64_t SystemTicks() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
// The coarse clock's resolution in whole milliseconds (rounded up), or 0
// when the system has none fine enough to stand in for the tick clock.
uint32_t CoarseResolution() {
  static const uint32_t resolution = [] {
    timespec r{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0 || r.tv_sec != 0 || r.tv_nsec > 10000000) return 0u;
    return static_cast<uint32_t>((r.tv_nsec + 999999) / 1000000);
  }();
  return resolution;
}
}  // namespace

uint64_t CoarseTickCount64() {
  TickSource s = g_source.load(std::memory_order_acquire);
  if (s) return s();
  if (CoarseResolution() == 0) return SystemTicks();
  // The same base as steady_clock (CLOCK_MONOTONIC), read from the value
  // the kernel keeps at its last tick.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t CoarseTickLag() { return g_source.load(std::memory_order_acquire) ? 0u : CoarseResolution(); }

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
