// GUID generator of the engine.
#include "vxosGuid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace vxos {
namespace {
std::atomic<GuidGenerator> g_generator{nullptr};

int32_t SystemGuid(uint8_t* guid) {
  size_t got = 0;
  while (got < 16) {
    ssize_t n = getrandom(guid + got, 16 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<size_t>(n);
  }
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);  // version 4 (high nibble of Data3)
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);  // variant 10xx
  return S_OK;
}
}  // namespace

int32_t CoCreateGuid(uint8_t* guid) {
  GuidGenerator g = g_generator.load(std::memory_order_acquire);
  return g ? g(guid) : SystemGuid(guid);
}

void SetGuidGenerator(GuidGenerator generator) { g_generator.store(generator, std::memory_order_release); }

}  // namespace vxos
