// Checksums of byte ranges.
//
// vxCrc32 is the CRC-32 of the reflected polynomial 0xEDB88320 (initial
// value and final xor all bits set), so vxCrc32("123456789") is 0xCBF43926.
// A running checksum continues from an earlier result:
// vxCrc32(b, m, vxCrc32(a, n)) equals the checksum of a followed by b.
// Its tables are built at compile time; on x86-64 processors with
// carry-less multiplication, ranges of 64 bytes and more are folded 16
// bytes at a time. The routine keeps no state and may be called from any
// thread.
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t vxCrc32(const void* data, size_t length, uint32_t previous = 0);
