// The CRC-16 table of the application units.
#include "KelCrc16.h"

namespace {
constexpr std::array<uint16_t, 256> kTable = KelMakeCrc16Table();
}

const std::array<uint16_t, 256>& KelCrc16Table() { return kTable; }
