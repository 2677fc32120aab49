// The engine's byte fill, chosen once per processor.
//
// vxFillChar writes count copies of a byte; a count of 0 or less writes
// nothing. The whole engine calls it through the routine variable, which the
// unit's start-up sets to the variant for the processor target index:
//
//   variant               targets        bulk stores             non-temporal above
//   vxFillCharFPU         0, above 10    8-byte                  never
//   vxFillCharMMX         1, 7           8-byte, 32 per step     never
//   vxFillCharMMXStream   2, 3           8-byte, 16 per step     256000 bytes
//   vxFillCharSSE2        4, 5, 6        16-byte integer         524288 bytes
//   vxFillCharSSE         8              16-byte float moves     524288 bytes
//   vxFillCharSSE2Stream  9, 10          16-byte integer         1048576 bytes
//
//   vxFillCharLib         processors the target table does not name
//                         (vxCpuTableKnows): the C library's memset
//
// Small counts are written by fixed store sequences without loops. Before
// start-up the variable holds vxFillCharFPU, so early callers are served.
// Every variant is usable on any x86-64 processor (SSE2 is part of it);
// elsewhere the 16-byte stores are made of two 8-byte ones.
#pragma once
#include <cstdint>

#include "vxllFastCpuDetect.h"

using TvxFillCharProc = void (*)(void* dest, intptr_t count, uint8_t value);

extern TvxFillCharProc vxFillChar;

void vxFillCharFPU(void* dest, intptr_t count, uint8_t value);
void vxFillCharMMX(void* dest, intptr_t count, uint8_t value);
void vxFillCharMMXStream(void* dest, intptr_t count, uint8_t value);
void vxFillCharSSE2(void* dest, intptr_t count, uint8_t value);
void vxFillCharSSE(void* dest, intptr_t count, uint8_t value);
void vxFillCharSSE2Stream(void* dest, intptr_t count, uint8_t value);
void vxFillCharLib(void* dest, intptr_t count, uint8_t value);

// The variant for a target index.
TvxFillCharProc vxFillCharForTarget(uint8_t target) noexcept;

// The variant for a processor record: the target's, or vxFillCharLib when
// the target table does not name the processor.
TvxFillCharProc vxFillCharForCpu(const TvxCpuInfo& cpu, uint8_t target) noexcept;

// Start-up of the unit: sets vxFillChar for the detected processor.
void vxllFastFillCharInit();
