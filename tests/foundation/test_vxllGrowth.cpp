// Tests of vxllGrowth.h: room made ahead for pushes that must not fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "vxllGrowth.h"

namespace {

// A list grown a push at a time, room made before each push as a step that
// must not fail makes it: after the room is made the push never moves the
// items (it allocates nothing), and the items are moved to new memory only
// a logarithmic number of times, not at every push.
TEST(Growth, RoomForOneMoreDoublesAndThePushAfterItNeverAllocates) {
  for (size_t start : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE(start);
    std::vector<std::string> v;
    v.reserve(start);
    int moves = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::string* before = v.data();
      vxReserveOneMore(v);
      if (v.data() != before) ++moves;
      ASSERT_GT(v.capacity(), v.size());
      const std::string* reserved = v.data();
      v.push_back(std::to_string(i));
      ASSERT_EQ(v.data(), reserved) << "the push after the room was made allocated";
    }
    EXPECT_LE(moves, 16);
    EXPECT_EQ(v[12345], "12345");
  }
}

// Room for a count of items beyond the size (a list that must later take
// all the items of another) grows the same way.
TEST(Growth, RoomForACountGrowsGeometricallyAndNeverShrinks) {
  std::vector<int> v;
  int moves = 0;
  for (size_t n = 1; n <= 5000; ++n) {
    const size_t capacity = v.capacity();
    vxReserveAtLeast(v, n);
    ASSERT_GE(v.capacity(), n);
    ASSERT_GE(v.capacity(), capacity);
    if (v.capacity() != capacity) ++moves;
  }
  EXPECT_LE(moves, 14);
  v.assign(3, 1);
  const size_t capacity = v.capacity();
  vxReserveAtLeast(v, 2);
  EXPECT_EQ(v.capacity(), capacity) << "room already there is left as it is";
}

}  // namespace
