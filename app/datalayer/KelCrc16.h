// The CRC-16 table of the application units: 256 entries of the CRC-16
// with polynomial 0x1021, most significant bit first, initial value 0
// (CRC-16/XMODEM); entry i is the CRC of the byte i. It is complete before
// any program code runs (built at compile time).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::array<uint16_t, 256> KelMakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[static_cast<size_t>(i)] = crc;
  }
  return t;
}

// The table.
const std::array<uint16_t, 256>& KelCrc16Table();
