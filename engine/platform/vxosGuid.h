// GUID generator of the engine.
//
// Stands for the COM GUID generator (CoCreateGuid): a new random GUID
// (version 4, RFC 4122 variant) from the kernel's random source
// (getrandom(2)). Tests may install their own generator.
#pragma once
#include <cstdint>

namespace vxos {

constexpr int32_t S_OK = 0;
constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);

// Fills the 16 bytes at `guid` in the in-memory layout of a GUID (Data1,
// Data2, Data3 little-endian, then Data4); answers S_OK, or E_FAIL (bytes
// unspecified) when no random bytes could be had.
int32_t CoCreateGuid(uint8_t* guid);

// Replaces the generator; nullptr restores the system's. The function must
// be thread-safe.
using GuidGenerator = int32_t (*)(uint8_t* guid);
void SetGuidGenerator(GuidGenerator generator);

}  // namespace vxos
