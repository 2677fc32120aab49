// The engine's overlap-safe block move, chosen once per processor.
//
// vxMove copies count bytes from source to dest and is correct for any
// overlap: it copies backward when dest lies above source and the ranges
// overlap, forward otherwise. A count of 0 or less, or source = dest, does
// nothing. The whole engine calls it through the routine variable, which the
// unit's start-up sets from the processor target index:
//
//   variant     targets                                   37 bytes and more
//   vxMoveIA32  0, above 10                               16 bytes per step (8-byte moves), dest aligned to 8
//   vxMoveMMX   1, 7, 8; 2-6, 9, 10 without SSE           from 72: 32 per step; forward from 1024: dest
//                                                         aligned to 16, 64 per step
//   vxMoveSSE   2-6, 9, 10 with SSE                       up to 68: five 16-byte registers; from 69: 32 per
//                                                         step; forward from 2048: 128 per step, aligned loads
//                                                         when the source allows, non-temporal above the
//                                                         threshold
//   vxMoveLib   processors the target table does not name    the C library's memmove
//               (vxCpuTableKnows)
//
// Up to 36 bytes every variant loads all source bytes before its first
// store. Larger copies load the first and last 16 bytes first and store them
// last, so the aligned middle loop may run in either direction over
// overlapping ranges.
//
// The non-temporal threshold is half the second-level cache (L2 KB x 512
// bytes), fixed at start-up; an unknown L2 of 0 makes every 128-byte-step
// copy non-temporal (prefetch 512 bytes ahead, store fence at the end).
#pragma once
#include <cstdint>

#include "vxllFastCpuDetect.h"

using TvxMoveProc = void (*)(const void* source, void* dest, intptr_t count);

extern TvxMoveProc vxMove;

void vxMoveIA32(const void* source, void* dest, intptr_t count);
void vxMoveMMX(const void* source, void* dest, intptr_t count);
void vxMoveSSE(const void* source, void* dest, intptr_t count);
void vxMoveLib(const void* source, void* dest, intptr_t count);

// The variant for a target index and the SSE feature bit.
TvxMoveProc vxMoveForTarget(uint8_t target, bool sse) noexcept;

// The variant for a processor record: the target's, or vxMoveLib when the
// target table does not name the processor.
TvxMoveProc vxMoveForCpu(const TvxCpuInfo& cpu, uint8_t target) noexcept;

// Bytes above which a forward 128-byte-step copy is non-temporal.
intptr_t vxMoveNonTemporalThreshold() noexcept;
// Replaces the threshold (for tests); start-up sets it from the L2 size.
void vxSetMoveNonTemporalThreshold(intptr_t bytes) noexcept;

// Start-up of the unit: sets vxMove and the non-temporal threshold.
void vxllFastMoveInit();
