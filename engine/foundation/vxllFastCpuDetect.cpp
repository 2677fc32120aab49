// Processor identification and the processor target index.
#include "vxllFastCpuDetect.h"

#include <sched.h>

#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

const char* const kVendors[11] = {"",           "AuthenticAMD", "CentaurHauls", "CyrixInstead",
                                  "GenuineIntel", "GenuineTMx86", "NexGenDriven", "RiseRiseRise",
                                  "UMC UMC UMC ", "Geode by NSC", "SiS SiS SiS "};

TvxCpuInfo g_info;
uint8_t g_target = 0;
int32_t g_count = 1;
bool g_osSSE = false;

inline bool Bit(uint32_t v, int bit) { return (v >> bit) & 1u; }

// Leaf 2 cache descriptor (later descriptors overwrite earlier ones).
void ApplyDescriptor(TvxCpuInfo& r, uint8_t d) {
  bool cyrixOrNsc = r.Vendor == vxcvCyrix || r.Vendor == vxcvNSC;
  switch (d) {
    case 0x06: r.L1ICache = 8; break;
    case 0x08: r.L1ICache = 16; break;
    case 0x0A: r.L1DCache = 8; break;
    case 0x0C: r.L1DCache = 16; break;
    case 0x22: r.L3Cache = 512; break;
    case 0x23: r.L3Cache = 1024; break;
    case 0x25: r.L3Cache = 2048; break;
    case 0x29: r.L3Cache = 4096; break;
    case 0x2C: r.L1DCache = 32; break;
    case 0x30: r.L1ICache = 32; break;
    case 0x39: case 0x3B: case 0x41: case 0x79: r.L2Cache = 128; break;
    case 0x3C: case 0x42: case 0x7A: case 0x82: r.L2Cache = 256; break;
    case 0x43: case 0x7B: case 0x7F: case 0x83: case 0x86: r.L2Cache = 512; break;
    case 0x44: case 0x78: case 0x7C: case 0x84: case 0x87: r.L2Cache = 1024; break;
    case 0x45: case 0x7D: case 0x85: r.L2Cache = 2048; break;
    case 0x40: if (r.L2Cache != 0) r.L3Cache = 0; break;
    case 0x60: case 0x67: r.L1DCache = 16; break;
    case 0x66: r.L1DCache = 8; break;
    case 0x68: r.L1DCache = 32; break;
    case 0x70: if (!cyrixOrNsc) r.L1ICache = 12; break;
    case 0x71: r.L1ICache = 16; break;
    case 0x72: r.L1ICache = 32; break;
    case 0x80:
      if (cyrixOrNsc) {
        r.L1ICache = 8;
        r.L1DCache = 8;
      }
      break;
    default: break;
  }
}

void DetectSteps(TvxCpuInfo& r, const TvxCpuidSource& src, bool osSupportsSSE) {
  if (!src.Available || !src.Available()) {
    if (src.HasFpu && src.HasFpu()) r.Features = vxcfFPU;
    return;
  }
  uint32_t q[4];
  src.Query(0, q);
  uint32_t maxLeaf = q[0];
  char vendor[12];
  std::memcpy(vendor, &q[1], 4);      // EBX
  std::memcpy(vendor + 4, &q[3], 4);  // EDX
  std::memcpy(vendor + 8, &q[2], 4);  // ECX
  for (int v = 10; v >= 1; --v)
    if (std::memcmp(vendor, kVendors[v], 12) == 0) {
      r.Vendor = static_cast<uint8_t>(v);
      break;
    }

  if (maxLeaf >= 1) {
    src.Query(1, q);
    uint32_t sig = q[0], ecx = q[2], edx = q[3];
    r.Signature = sig;
    uint32_t fam = (sig >> 8) & 0xF;
    uint32_t model = (sig >> 4) & 0xF;
    if (fam == 15) {
      model += ((sig >> 16) & 0xF) << 4;
      fam += (sig >> 20) & 0xFF;
    }
    r.Family = static_cast<uint8_t>(fam);
    r.Model = static_cast<uint8_t>(model);
    uint16_t f = 0;
    if (Bit(edx, 0)) f |= vxcfFPU;
    if (Bit(edx, 4)) f |= vxcfTSC;
    if (Bit(edx, 8)) f |= vxcfCX8;
    if (Bit(edx, 11) && !(r.Vendor == vxcvIntel && (sig & 0x0FFF3FFF) < 0x633)) f |= vxcfSEP;
    if (Bit(edx, 15)) f |= vxcfCMOV;
    if (Bit(edx, 23)) f |= vxcfMMX;
    if (Bit(edx, 24)) f |= vxcfFXSR;
    if (Bit(edx, 25)) f |= vxcfSSE;
    if (Bit(edx, 26)) f |= vxcfSSE2;
    if (Bit(ecx, 0)) f |= vxcfSSE3;
    if (Bit(ecx, 3) && r.Vendor == vxcvIntel) f |= vxcfMON;
    if (Bit(ecx, 13)) f |= vxcfCX16;
    r.Features = f;
  }

  if (maxLeaf > 1) {
    src.Query(2, q);
    int rounds = static_cast<int>(q[0] & 0xFF);
    for (int round = 0; round < rounds; ++round) {
      if (round > 0) src.Query(2, q);
      uint8_t bytes[16];
      std::memcpy(bytes, q, 16);
      for (int b = 1; b < 16; ++b) ApplyDescriptor(r, bytes[b]);  // byte 0 of EAX is the count
    }
  }

  src.Query(0x80000000u, q);
  uint32_t maxExt = q[0];
  if (maxExt > 0x80000000u) {
    src.Query(0x80000001u, q);
    uint32_t edx = q[3];
    if (Bit(edx, 29)) r.Features |= vxcfX64;
    if (Bit(edx, 22)) r.Features |= vxcfExMMX;
    if (Bit(edx, 30)) r.Features |= vxcfEx3DNow;
    if (Bit(edx, 31)) r.Features |= vxcf3DNow;
  }

  if ((r.Features & vxcfSSE) && (!osSupportsSSE || !src.SseExecutes || !src.SseExecutes()))
    r.Features &= static_cast<uint16_t>(~(vxcfSSE | vxcfSSE2 | vxcfSSE3));

  if (maxExt > 0x80000005u) {
    if (r.Vendor != vxcvCyrix && r.Vendor != vxcvIntel) {
      src.Query(0x80000005u, q);
      r.L1ICache = static_cast<uint16_t>(q[3] >> 24);
      r.L1DCache = static_cast<uint16_t>(q[2] >> 24);
    }
    src.Query(0x80000006u, q);
    if (r.Vendor == vxcvAMD && (r.Signature & 0xFFF) == 0x630)
      r.L2Cache = 64;
    else if (r.Vendor == vxcvCentaur && r.Family == 6 && (r.Model == 7 || r.Model == 8))
      r.L2Cache = static_cast<uint16_t>(q[2] >> 24);
    else
      r.L2Cache = static_cast<uint16_t>(q[2] >> 16);
  }
}

}  // namespace

const char* vxCpuVendorName(uint8_t vendor) noexcept { return vendor <= 10 ? kVendors[vendor] : ""; }

TvxCpuidSource vxNativeCpuidSource() {
  TvxCpuidSource s;
#if defined(__x86_64__) || defined(__i386__)
  s.Available = [] { return __get_cpuid_max(0, nullptr) != 0; };
  s.HasFpu = [] { return true; };
  s.Query = [](uint32_t leaf, uint32_t regs[4]) { __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]); };
  s.SseExecutes = [] { return true; };  // SSE is part of x86-64 and enabled by the kernel
#else
  s.Available = [] { return false; };
  s.HasFpu = [] { return true; };
  s.Query = [](uint32_t, uint32_t regs[4]) { regs[0] = regs[1] = regs[2] = regs[3] = 0; };
  s.SseExecutes = [] { return false; };
#endif
  return s;
}

void vxCpuDetect(TvxCpuInfo& r, const TvxCpuidSource& source, bool osSupportsSSE) noexcept {
  r = TvxCpuInfo{};
  try {
    DetectSteps(r, source, osSupportsSSE);
  } catch (...) {
    // Detection ends with what was found so far.
  }
}

uint8_t vxCpuTargetIndex(const TvxCpuInfo& r, bool osSupportsSSE) noexcept {
  const uint16_t base = vxcfFPU | vxcfCMOV | vxcfMMX;
  uint8_t t = (r.Features & base) == base ? 1 : 0;
  if (!osSupportsSSE) return t;
  if (r.Vendor == vxcvIntel && r.Family == 6) {
    if (r.Model == 9 || r.Model == 13) return 3;
    if (r.Model >= 7) return 2;
  } else if (r.Vendor == vxcvIntel && r.Family == 15) {
    if (r.Features & vxcfX64) return 6;
    if (r.Features & vxcfSSE3) return 5;
    return 4;
  } else if (r.Vendor == vxcvAMD && r.Family == 6) {
    return (r.Features & vxcfSSE) ? 8 : 7;
  } else if (r.Vendor == vxcvAMD && r.Family == 15) {
    return (r.Features & vxcfSSE3) ? 10 : 9;
  }
  return t;
}

bool vxCpuTableKnows(const TvxCpuInfo& r) noexcept {
  // The model field of family 6 leaves the extended model bits out, so a
  // current processor (model 0xA7, say) would pass for the old one of its
  // low bits (a Pentium III); the table's family 6 models have none.
  if (r.Vendor == vxcvIntel)
    return (r.Family == 6 && r.Model <= 13 && ((r.Signature >> 16) & 0xF) == 0) || r.Family == 15;
  if (r.Vendor == vxcvAMD) return r.Family == 6 || r.Family == 15;
  return (r.Features & vxcfX64) == 0;
}

const TvxCpuInfo& vxGetCpuInfo() noexcept { return g_info; }
uint8_t vxGetCpuTarget() noexcept { return g_target; }
int32_t vxGetCpuCount() noexcept { return g_count; }
bool vxGetOsSupportsSSE() noexcept { return g_osSSE; }

void vxllFastCpuDetectInit() {
#if defined(__x86_64__)
  g_osSSE = true;
#else
  g_osSSE = false;
#endif
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  g_count = n > 0 ? n : 1;
  vxCpuDetect(g_info, vxNativeCpuidSource(), g_osSSE);
  g_target = vxCpuTargetIndex(g_info, g_osSSE);
}
