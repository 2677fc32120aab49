// Tests of vxosClock.
#include <gtest/gtest.h>

#include "vxosClock.h"

namespace {
uint64_t g_fake = 1000;
uint64_t FakeTicks() { return g_fake; }

TEST(Clock, MonotonicAndReplaceable) {
  uint64_t a = vxos::TickCount64();
  uint64_t b = vxos::TickCount64();
  EXPECT_LE(a, b);
  vxos::SetTickSource(&FakeTicks);
  EXPECT_EQ(vxos::TickCount64(), 1000u);
  g_fake = 0x1'0000'0005ull;
  EXPECT_EQ(vxos::TickCount(), 5u);
  vxos::SetTickSource(nullptr);
  EXPECT_GE(vxos::TickCount64(), b);
}
// The coarse reading stands in for the fine one where deadlines are set:
// it must never run ahead of it, and an installed source answers both
// alike. How far it lags is the kernel's affair (a tickless or virtual
// machine lets it fall behind its resolution for a while), so it is not
// asserted here.
TEST(Clock, CoarseReadingNeverLeads) {
  const uint32_t lag = vxos::CoarseTickLag();
  EXPECT_LE(lag, 10u);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t coarse = vxos::CoarseTickCount64();
    const uint64_t fine = vxos::TickCount64();
    ASSERT_LE(coarse, fine) << "the coarse clock ran ahead at reading " << i;
  }
  g_fake = 777;
  vxos::SetTickSource(&FakeTicks);
  EXPECT_EQ(vxos::CoarseTickCount64(), 777u);
  EXPECT_EQ(vxos::CoarseTickLag(), 0u);
  vxos::SetTickSource(nullptr);
}
}  // namespace
