// Tests of vxllFastFillChar, vxllFastMove, vxllFastCpuDetect.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vxllFastCpuDetect.h"
#include "vxllFastFillChar.h"
#include "vxllFastMove.h"
#include "vxllStartup.h"

namespace {

// ---- processor detection ------------------------------------------------------------

// An invented processor: registers per leaf.
struct FakeCpu {
  bool available = true;
  bool fpu = true;
  bool sseRuns = true;
  std::map<uint32_t, std::vector<std::array<uint32_t, 4>>> leaves;  // several answers for leaf 2
  uint32_t throwAt = 0xFFFFFFFF;

  void Vendor(const char* v, uint32_t maxLeaf) {
    uint32_t r[4] = {maxLeaf, 0, 0, 0};
    std::memcpy(&r[1], v, 4);
    std::memcpy(&r[3], v + 4, 4);
    std::memcpy(&r[2], v + 8, 4);
    leaves[0] = {{r[0], r[1], r[2], r[3]}};
  }
  TvxCpuidSource Source() {
    TvxCpuidSource s;
    s.Available = [this] { return available; };
    s.HasFpu = [this] { return fpu; };
    s.SseExecutes = [this] { return sseRuns; };
    s.Query = [this](uint32_t leaf, uint32_t r[4]) {
      if (leaf == throwAt) throw std::runtime_error("fault");
      auto it = leaves.find(leaf);
      if (it == leaves.end() || it->second.empty()) {
        r[0] = r[1] = r[2] = r[3] = 0;
        return;
      }
      auto a = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      for (int i = 0; i < 4; ++i) r[i] = a[static_cast<size_t>(i)];
    };
    return s;
  }
};

constexpr uint32_t kEdxFpuCmovMmxSse = (1u << 0) | (1u << 15) | (1u << 23) | (1u << 25) | (1u << 26);

TEST(CpuDetect, NoIdentificationInstruction) {
  FakeCpu cpu;
  cpu.available = false;
  TvxCpuInfo r;
  vxCpuDetect(r, cpu.Source(), true);
  EXPECT_EQ(r.Features, vxcfFPU);
  EXPECT_EQ(r.Vendor, 0);
  EXPECT_EQ(vxCpuTargetIndex(r, true), 0);
  cpu.fpu = false;
  vxCpuDetect(r, cpu.Source(), true);
  EXPECT_EQ(r.Features, 0);
}

TEST(CpuDetect, IntelFamily6Model9TargetsThreeWithSseMove) {
  FakeCpu cpu;
  cpu.Vendor("GenuineIntel", 2);
  cpu.leaves[1] = {{0x00000695, 0, 0, kEdxFpuCmovMmxSse | (1u << 11)}};
  TvxCpuInfo r;
  vxCpuDetect(r, cpu.Source(), true);
  EXPECT_EQ(r.Vendor, vxcvIntel);
  EXPECT_EQ(r.Family, 6);
  EXPECT_EQ(r.Model, 9);
  EXPECT_TRUE(r.Features & vxcfSSE);
  EXPECT_TRUE(r.Features & vxcfSEP);
  uint8_t t = vxCpuTargetIndex(r, true);
  EXPECT_EQ(t, 3);
  EXPECT_EQ(vxMoveForTarget(t, (r.Features & vxcfSSE) != 0), &vxMoveSSE);
  EXPECT_EQ(vxFillCharForTarget(t), &vxFillCharMMXStream);
}

// The target table's variants serve the processors it names; later ones
// (which it would send to its oldest variants) get the C library's routines.
TEST(CpuDetect, ProcessorsTheTableDoesNotNameUseTheLibraryRoutines) {
  struct Case {
    const char* vendor;
    uint32_t signature;
    bool x64;
    bool known;
  } cases[] = {
      {"GenuineIntel", 0x00000695, false, true},   // family 6 model 9
      {"GenuineIntel", 0x000006D8, false, true},   // family 6 model 13
      {"GenuineIntel", 0x00000F43, true, true},    // family 15
      {"AuthenticAMD", 0x00000681, false, true},   // family 6
      {"AuthenticAMD", 0x00020F32, true, true},    // family 15
      {"GenuineIntel", 0x000906EA, true, false},   // family 6 model 0x9E
      {"GenuineIntel", 0x000A0671, true, false},   // family 6 model 0xA7: its low model bits are a Pentium III's
      {"AuthenticAMD", 0x00A10F11, true, false},   // family 0x19
      {"HygonGenuine", 0x00900F02, true, false},   // vendor not in the table, 64-bit
      {"CentaurHauls", 0x00000673, false, true},   // vendor in the table, 32-bit
  };
  for (const Case& c : cases) {
    FakeCpu cpu;
    cpu.Vendor(c.vendor, 1);
    cpu.leaves[1] = {{c.signature, 0, 1, kEdxFpuCmovMmxSse}};
    cpu.leaves[0x80000000u] = {{0x80000001u, 0, 0, 0}};
    cpu.leaves[0x80000001u] = {{0, 0, 0, c.x64 ? (1u << 29) : 0u}};
    TvxCpuInfo r;
    vxCpuDetect(r, cpu.Source(), true);
    uint8_t t = vxCpuTargetIndex(r, true);
    SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.signature));
    EXPECT_EQ(vxCpuTableKnows(r), c.known);
    if (c.known) {
      EXPECT_EQ(vxFillCharForCpu(r, t), vxFillCharForTarget(t));
      EXPECT_EQ(vxMoveForCpu(r, t), vxMoveForTarget(t, (r.Features & vxcfSSE) != 0));
    } else {
      EXPECT_EQ(vxFillCharForCpu(r, t), &vxFillCharLib);
      EXPECT_EQ(vxMoveForCpu(r, t), &vxMoveLib);
    }
  }
}

TEST(CpuDetect, WithoutOsSseSupportTheTargetIsZeroOrOne) {
  FakeCpu cpu;
  cpu.Vendor("GenuineIntel", 1);
  cpu.leaves[1] = {{0x00000695, 0, 1, kEdxFpuCmovMmxSse}};
  TvxCpuInfo r;
  vxCpuDetect(r, cpu.Source(), false);
  EXPECT_EQ(r.Features & (vxcfSSE | vxcfSSE2 | vxcfSSE3), 0) << "SSE bits cleared";
  EXPECT_EQ(vxCpuTargetIndex(r, false), 1);
  // An SSE instruction that faults clears them as well.
  cpu.sseRuns = false;
  vxCpuDetect(r, cpu.Source(), true);
  EXPECT_EQ(r.Features & vxcfSSE, 0);
}

TEST(CpuDetect, TargetTable) {
  struct Case {
    uint8_t vendor, family, model;
    uint16_t features;
    bool osSse;
    uint8_t target;
  } cases[] = {
      {vxcvIntel, 6, 13, 0, true, 3},
      {vxcvIntel, 6, 7, 0, true, 2},
      {vxcvIntel, 6, 6, vxcfFPU | vxcfCMOV | vxcfMMX, true, 1},
      {vxcvIntel, 6, 6, vxcfFPU | vxcfMMX, true, 0},
      {vxcvIntel, 15, 0, vxcfX64 | vxcfSSE3, true, 6},
      {vxcvIntel, 15, 0, vxcfSSE3, true, 5},
      {vxcvIntel, 15, 0, 0, true, 4},
      {vxcvAMD, 6, 0, vxcfSSE, true, 8},
      {vxcvAMD, 6, 0, 0, true, 7},
      {vxcvAMD, 15, 0, vxcfSSE3, true, 10},
      {vxcvAMD, 15, 0, 0, true, 9},
      {vxcvAMD, 15, 0, vxcfFPU | vxcfCMOV | vxcfMMX, false, 1},
      {vxcvCentaur, 6, 9, vxcfFPU | vxcfCMOV | vxcfMMX, true, 1},
  };
  for (const auto& c : cases) {
    TvxCpuInfo r;
    r.Vendor = c.vendor;
    r.Family = c.family;
    r.Model = c.model;
    r.Features = c.features;
    EXPECT_EQ(vxCpuTargetIndex(r, c.osSse), c.target)
        << int(c.vendor) << " " << int(c.family) << " " << int(c.model) << " " << c.features;
  }
}

TEST(CpuDetect, SignatureFeaturesAndCaches) {
  FakeCpu cpu;
  cpu.Vendor("GenuineIntel", 2);
  // Family bits 15 with extended family 1 and extended model 2.
  cpu.leaves[1] = {{0x00120F21, 0, (1u << 0) | (1u << 3) | (1u << 13), (1u << 4) | (1u << 8) | (1u << 11)}};
  // Two rounds of leaf 2: the first (count 2) gives L1I 8 (0x06), L2 256
  // (0x3C), L3 2048 (0x25); the second overwrites L2 with 1024 (0x44) and
  // has 0x40, which clears L3 because L2 is known.
  cpu.leaves[2] = {{0x3C250602u, 0, 0, 0}, {0x40004400u, 0, 0, 0}};
  cpu.leaves[0x80000000u] = {{0x80000006u, 0, 0, 0}};
  cpu.leaves[0x80000001u] = {{0, 0, 0, (1u << 29) | (1u << 31)}};
  cpu.leaves[0x80000005u] = {{0, 0, 0x40000000u, 0x20000000u}};  // ignored for Intel
  cpu.leaves[0x80000006u] = {{0, 0, 0x02000000u, 0}};           // L2 bits 16-31 = 512
  TvxCpuInfo r;
  vxCpuDetect(r, cpu.Source(), true);
  EXPECT_EQ(r.Signature, 0x00120F21u);
  EXPECT_EQ(r.Family, 16);
  EXPECT_EQ(r.Model, 0x22);
  EXPECT_EQ(r.Features, vxcfTSC | vxcfCX8 | vxcfSEP | vxcfSSE3 | vxcfMON | vxcfCX16 | vxcfX64 | vxcf3DNow);
  EXPECT_EQ(r.L1ICache, 8);
  EXPECT_EQ(r.L3Cache, 0);
  EXPECT_EQ(r.L2Cache, 512) << "the extended leaf overrides the descriptors";
  EXPECT_EQ(r.L1DCache, 0);

  // The fast system call bit of an early GenuineIntel (signature below
  // 0x633) is cleared; the same bit of another vendor is kept.
  FakeCpu early;
  early.Vendor("GenuineIntel", 1);
  early.leaves[1] = {{0x00000632, 0, 1u << 3, 1u << 11}};
  vxCpuDetect(r, early.Source(), true);
  EXPECT_EQ(r.Features & vxcfSEP, 0);
  EXPECT_EQ(r.Features & vxcfMON, vxcfMON);
  early.Vendor("AuthenticAMD", 1);
  early.leaves[1] = {{0x00000632, 0, 1u << 3, 1u << 11}};
  vxCpuDetect(r, early.Source(), true);
  EXPECT_EQ(r.Features, vxcfSEP) << "monitor bit only for GenuineIntel";
}

TEST(CpuDetect, ExtendedCacheLeavesPerVendor) {
  auto run = [](const char* vendor, uint32_t sig, uint32_t ecx6) {
    FakeCpu cpu;
    cpu.Vendor(vendor, 1);
    cpu.leaves[1] = {{sig, 0, 0, 0}};
    cpu.leaves[0x80000000u] = {{0x80000006u, 0, 0, 0}};
    cpu.leaves[0x80000005u] = {{0, 0, 0x40000000u, 0x20000000u}};
    cpu.leaves[0x80000006u] = {{0, 0, ecx6, 0}};
    TvxCpuInfo r;
    vxCpuDetect(r, cpu.Source(), true);
    return r;
  };
  TvxCpuInfo amd = run("AuthenticAMD", 0x00000F51, 0x04000000u);
  EXPECT_EQ(amd.Vendor, vxcvAMD);
  EXPECT_EQ(amd.L1ICache, 0x20);
  EXPECT_EQ(amd.L1DCache, 0x40);
  EXPECT_EQ(amd.L2Cache, 1024);
  EXPECT_EQ(run("AuthenticAMD", 0x00000630, 0x04000000u).L2Cache, 64);
  EXPECT_EQ(run("CentaurHauls", 0x00000670, 0x40000000u).L2Cache, 0x40) << "ECX bits 24-31";
  EXPECT_EQ(run("CyrixInstead", 0x00000500, 0).L1ICache, 0) << "no extended L1 for this vendor";
  EXPECT_EQ(run("NoSuchVendor", 0x00000500, 0).Vendor, 0);
}

TEST(CpuDetect, AFaultEndsDetectionWithWhatWasFound) {
  FakeCpu cpu;
  cpu.Vendor("AuthenticAMD", 2);
  cpu.leaves[1] = {{0x00000F51, 0, 0, kEdxFpuCmovMmxSse}};
  cpu.throwAt = 2;
  TvxCpuInfo r;
  vxCpuDetect(r, cpu.Source(), true);
  EXPECT_EQ(r.Vendor, vxcvAMD);
  EXPECT_EQ(r.Family, 15);
  EXPECT_TRUE(r.Features & vxcfMMX);
  EXPECT_EQ(r.L2Cache, 0);
}

TEST(CpuDetect, StartupSelectsRoutinesForThisMachine) {
  vxFoundationStartup();
  EXPECT_GE(vxGetCpuCount(), 1);
  uint8_t t = vxGetCpuTarget();
  EXPECT_LE(t, 10);
  EXPECT_EQ(vxFillChar, vxFillCharForCpu(vxGetCpuInfo(), t));
  EXPECT_EQ(vxMove, vxMoveForCpu(vxGetCpuInfo(), t));
  EXPECT_EQ(vxMoveNonTemporalThreshold(), intptr_t{vxGetCpuInfo().L2Cache} * 512);
#if defined(__x86_64__)
  EXPECT_NE(vxGetCpuInfo().Vendor, 0) << "vendor " << vxGetCpuInfo().Vendor;
  EXPECT_TRUE(vxGetCpuInfo().Features & vxcfSSE2);
  EXPECT_TRUE(vxGetOsSupportsSSE());
#endif
}

// ---- fill -----------------------------------------------------------------------------

struct FillVariant {
  const char* name;
  TvxFillCharProc proc;
};
const FillVariant kFills[] = {{"FPU", vxFillCharFPU},   {"MMX", vxFillCharMMX},   {"MMXStream", vxFillCharMMXStream},
                              {"SSE2", vxFillCharSSE2}, {"SSE", vxFillCharSSE},   {"SSE2Stream", vxFillCharSSE2Stream},
                              {"Lib", vxFillCharLib}};

// Fills [offset, offset + n) of a guarded buffer and checks every byte.
void CheckFill(const FillVariant& v, intptr_t n, size_t offset) {
  const size_t guard = 64;
  std::vector<uint8_t> buf(static_cast<size_t>(n > 0 ? n : 0) + 2 * guard + 16, 0xEE);
  uint8_t* p = buf.data() + guard + offset;
  v.proc(p, n, 0xA5);
  for (size_t i = 0; i < buf.size(); ++i) {
    bool inside = buf.data() + i >= p && buf.data() + i < p + (n > 0 ? n : 0);
    uint8_t want = inside ? 0xA5 : 0xEE;
    if (buf[i] != want) {
      ADD_FAILURE() << v.name << " n=" << n << " offset=" << offset << ": byte " << (buf.data() + i - p)
                    << (inside ? " not filled" : " written outside");
      return;
    }
  }
}

TEST(FillChar, EverySizeClassAndAlignment) {
  for (const auto& v : kFills) {
    for (intptr_t n = -3; n <= 300; ++n)
      for (size_t off = 0; off < 16; ++off) CheckFill(v, n, off);
    for (intptr_t n : {1023, 1024, 1025, 2047, 2048, 2049, 4103, 65536 + 5})
      for (size_t off : {0, 1, 7, 8, 15}) CheckFill(v, n, off);
  }
}

TEST(FillChar, AroundTheNonTemporalThresholds) {
  for (const auto& v : kFills)
    for (intptr_t n : {256000 + 15, 256000 + 40, 524288 + 32, 524288 + 64, 1048576 + 32, 1048576 + 100})
      for (size_t off : {0, 3}) CheckFill(v, n, off);
}

TEST(FillChar, WidensTheByteCorrectly) {
  for (const auto& v : kFills)
    for (int value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::vector<uint8_t> buf(100, 0x5A);
      v.proc(buf.data() + 1, 97, static_cast<uint8_t>(value));
      EXPECT_EQ(buf[0], 0x5A);
      EXPECT_EQ(buf[98], 0x5A);
      for (int i = 1; i <= 97; ++i) ASSERT_EQ(buf[static_cast<size_t>(i)], value) << v.name;
    }
}

// ---- move ------------------------------------------------------------------------------

struct MoveVariant {
  const char* name;
  TvxMoveProc proc;
};
const MoveVariant kMoves[] = {{"IA32", vxMoveIA32}, {"MMX", vxMoveMMX}, {"SSE", vxMoveSSE}, {"Lib", vxMoveLib}};

// Moves n bytes inside one patterned buffer from srcOff to dstOff and
// compares the whole buffer with what memmove makes of it.
bool CheckMove(const MoveVariant& v, intptr_t n, size_t srcOff, size_t dstOff) {
  size_t span = std::max(srcOff, dstOff) + static_cast<size_t>(n > 0 ? n : 0) + 64;
  std::vector<uint8_t> buf(span), want;
  for (size_t i = 0; i < span; ++i) buf[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 1);
  want = buf;
  if (n > 0) std::memmove(want.data() + dstOff, want.data() + srcOff, static_cast<size_t>(n));
  v.proc(buf.data() + srcOff, buf.data() + dstOff, n);
  if (buf == want) return true;
  size_t i = 0;
  while (buf[i] == want[i]) ++i;
  ADD_FAILURE() << v.name << " n=" << n << " src=" << srcOff << " dst=" << dstOff << ": first wrong byte at dest+"
                << static_cast<intptr_t>(i) - static_cast<intptr_t>(dstOff);
  return false;
}

const intptr_t kMoveSizes[] = {1,    2,    3,    4,    5,    8,    9,    16,   17,   31,   32,   33,   35,   36,   37,
                               38,   47,   48,   49,   64,   65,   68,   69,   70,   71,   72,   73,   100,  127,  128,
                               129,  255,  256,  500,  1000, 1023, 1024, 1025, 1100, 2047, 2048, 2049, 2100, 4096, 5000};

TEST(Move, DisjointEverySizeAndAlignment) {
  for (const auto& v : kMoves) {
    for (intptr_t n = 0; n <= 160; ++n)
      for (size_t so = 0; so < 16; so += 3)
        for (size_t dOff = 0; dOff < 16; ++dOff)
          if (!CheckMove(v, n, so, static_cast<size_t>(n) + 16 + dOff)) return;
    for (intptr_t n : kMoveSizes)
      for (size_t so : {0, 1, 8, 15})
        for (size_t dOff : {0, 3, 8, 16}) {
          if (!CheckMove(v, n, so, static_cast<size_t>(n) + 32 + dOff)) return;  // dest above
          if (!CheckMove(v, n, static_cast<size_t>(n) + 32 + so, dOff)) return;  // dest below
        }
  }
}

TEST(Move, OverlapInBothDirections) {
  for (const auto& v : kMoves)
    for (intptr_t n : kMoveSizes)
      for (intptr_t dist : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 100, 129, 513}) {
        if (dist >= n) continue;
        for (size_t base : {0, 5, 13}) {
          size_t lo = base, hi = base + static_cast<size_t>(dist);
          if (!CheckMove(v, n, lo, hi)) return;  // dest above source: backward
          if (!CheckMove(v, n, hi, lo)) return;  // dest below source: forward
        }
      }
}

TEST(Move, NothingForZeroNegativeOrSameAddress) {
  for (const auto& v : kMoves) {
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {};
    v.proc(a, b, 0);
    v.proc(a, b, -5);
    for (uint8_t x : b) EXPECT_EQ(x, 0);
    v.proc(a, a, 8);
    EXPECT_EQ(a[7], 8);
  }
}

TEST(Move, NonTemporalPathCopiesExactly) {
  intptr_t saved = vxMoveNonTemporalThreshold();
  vxSetMoveNonTemporalThreshold(0);  // as with an unknown L2 size
  for (intptr_t n : {2048, 2049, 4096 + 77, 70000})
    for (size_t so : {0, 16, 5})
      for (size_t dOff : {0, 16, 9}) {
        CheckMove(kMoves[2], n, so, static_cast<size_t>(n) + 32 + dOff);
        CheckMove(kMoves[2], n, static_cast<size_t>(n) + 32 + so, dOff);
        CheckMove(kMoves[2], n, so + 3, so);  // overlapping, forward
      }
  vxSetMoveNonTemporalThreshold(saved);
}

}  // namespace
