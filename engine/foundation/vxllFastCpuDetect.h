// Processor identification and the processor target index.
//
// At start-up the engine identifies the processor it runs on through the
// identification instruction (cpuid, read through <cpuid.h> on x86-64) and
// reduces it to a target index 0..10 by which the fill and move routines are
// chosen (vxllFastFillChar.h, vxllFastMove.h).
//
// On Linux the process is not bound to each processor in turn to read its
// identification: all processors of a machine report the same vendor, family
// and caches, so the processor the start-up thread runs on is detected once
// into the selection record, and the processor count is the number of
// processors the process may run on. On processors other than x86 there is
// no identification instruction: the record carries the FPU bit only and the
// target is 0 (the generic routines).
//
// Operating-system support for SSE is always present on x86-64 Linux (the
// kernel saves the SSE state); elsewhere it is reported absent.
#pragma once
#include <cstdint>
#include <functional>

// Processor record (all zero before detection).
struct TvxCpuInfo {
  uint8_t Vendor = 0;       // index into the vendor table, 0 = not recognised
  uint32_t Signature = 0;   // version word of leaf 1
  uint8_t Family = 0;       // bits 8-11, plus bits 20-27 when they are 15
  uint8_t Model = 0;        // bits 4-7, plus bits 16-19 << 4 when the family bits are 15
  uint16_t L1ICache = 0;    // KB
  uint16_t L1DCache = 0;    // KB
  uint16_t L2Cache = 0;     // KB
  uint16_t L3Cache = 0;     // KB
  uint16_t Features = 0;    // vxcf* bits
};

// Feature bits.
constexpr uint16_t vxcfFPU = 0x0001;     // leaf 1 EDX bit 0
constexpr uint16_t vxcfTSC = 0x0002;     // leaf 1 EDX bit 4
constexpr uint16_t vxcfCX8 = 0x0004;     // leaf 1 EDX bit 8
constexpr uint16_t vxcfSEP = 0x0008;     // leaf 1 EDX bit 11 (not on early GenuineIntel)
constexpr uint16_t vxcfCMOV = 0x0010;    // leaf 1 EDX bit 15
constexpr uint16_t vxcfMMX = 0x0020;     // leaf 1 EDX bit 23
constexpr uint16_t vxcfFXSR = 0x0040;    // leaf 1 EDX bit 24
constexpr uint16_t vxcfSSE = 0x0080;     // leaf 1 EDX bit 25
constexpr uint16_t vxcfSSE2 = 0x0100;    // leaf 1 EDX bit 26
constexpr uint16_t vxcfSSE3 = 0x0200;    // leaf 1 ECX bit 0
constexpr uint16_t vxcfMON = 0x0400;     // leaf 1 ECX bit 3, GenuineIntel only
constexpr uint16_t vxcfCX16 = 0x0800;    // leaf 1 ECX bit 13
constexpr uint16_t vxcfX64 = 0x1000;     // leaf 0x80000001 EDX bit 29
constexpr uint16_t vxcfExMMX = 0x2000;   // leaf 0x80000001 EDX bit 22
constexpr uint16_t vxcfEx3DNow = 0x4000; // leaf 0x80000001 EDX bit 30
constexpr uint16_t vxcf3DNow = 0x8000;   // leaf 0x80000001 EDX bit 31

// Vendor indexes.
constexpr uint8_t vxcvAMD = 1;
constexpr uint8_t vxcvCentaur = 2;
constexpr uint8_t vxcvCyrix = 3;
constexpr uint8_t vxcvIntel = 4;
constexpr uint8_t vxcvTransmeta = 5;
constexpr uint8_t vxcvNexGen = 6;
constexpr uint8_t vxcvRise = 7;
constexpr uint8_t vxcvUMC = 8;
constexpr uint8_t vxcvNSC = 9;
constexpr uint8_t vxcvSiS = 10;

// The 12-character vendor string of an index (empty for 0 or unknown).
const char* vxCpuVendorName(uint8_t vendor) noexcept;

// Where detection reads the processor from; tests supply invented ones.
struct TvxCpuidSource {
  // Whether the identification instruction exists.
  std::function<bool()> Available;
  // Without it: whether a floating-point unit answers.
  std::function<bool()> HasFpu;
  // Registers EAX, EBX, ECX, EDX of a leaf.
  std::function<void(uint32_t leaf, uint32_t regs[4])> Query;
  // Whether executing an SSE instruction succeeds.
  std::function<bool()> SseExecutes;
};

// The source for the processor this thread runs on.
TvxCpuidSource vxNativeCpuidSource();

// Detects one processor into r. Never fails: a missing instruction set
// leaves its bits clear, an exception ends detection with what was found.
void vxCpuDetect(TvxCpuInfo& r, const TvxCpuidSource& source, bool osSupportsSSE) noexcept;
// The target index 0..10 for a record.
uint8_t vxCpuTargetIndex(const TvxCpuInfo& r, bool osSupportsSSE) noexcept;

// Whether the target table names the processor: GenuineIntel family 6
// models 0 to 13 without extended model bits, and family 15, AuthenticAMD families 6 and 15, and every
// processor without 64-bit mode (whose target the table's first step
// gives). For the processors it does not name (later families and models,
// other 64-bit vendors) the fill and move units do not take the variant of
// the target index, which the table would make one of its oldest, but the C
// library's routines, which choose their code by the processor's features
// (SSE2, AVX2, AVX-512, fast string instructions).
bool vxCpuTableKnows(const TvxCpuInfo& r) noexcept;

// Process-wide state, set by the unit's start-up.
const TvxCpuInfo& vxGetCpuInfo() noexcept;   // the selection record
uint8_t vxGetCpuTarget() noexcept;
int32_t vxGetCpuCount() noexcept;
bool vxGetOsSupportsSSE() noexcept;

// Start-up of the unit: detection and target index.
void vxllFastCpuDetectInit();
