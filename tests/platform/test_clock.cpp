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
}  // namespace
