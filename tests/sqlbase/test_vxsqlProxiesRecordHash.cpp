// The record-reference hash: each combination once, growth by the prime
// table, clearing, and the tuple hash.
#include <gtest/gtest.h>

#include <vector>

#include "vxsqlProxiesRecordHash.h"

namespace {

TEST(SqlRecordHash, EachCombinationOnce) {
  TvxNRecordHash h;
  EXPECT_EQ(h.BucketCount(), 16843u);
  std::vector<uint64_t> t = {1, 0x100000002ull};
  EXPECT_TRUE(h.Add(t));
  std::vector<uint64_t> same = {1, 0x100000002ull};
  EXPECT_FALSE(h.Add(same));
  EXPECT_EQ(same.size(), 2u);  // a refused tuple stays with the caller
  std::vector<uint64_t> shorter = {1};
  EXPECT_TRUE(h.Add(shorter));  // another width is another tuple
  std::vector<uint64_t> swapped = {0x100000002ull, 1};
  EXPECT_TRUE(h.Add(swapped));
  EXPECT_EQ(h.Count(), 3);
  EXPECT_TRUE(h.Contains({1, 0x100000002ull}));
  EXPECT_FALSE(h.Contains({2, 0x100000002ull}));

  // h = lo ^ hi of the first, then (lo ^ hi) ^ rotl1(h).
  EXPECT_EQ(TvxNRecordHash::TupleHash({0x0000000500000003ull}), 6u);
  EXPECT_EQ(TvxNRecordHash::TupleHash({0x80000000ull, 1}), 1u ^ 1u);

  h.Clear();
  EXPECT_EQ(h.Count(), 0);
  EXPECT_EQ(h.BucketCount(), 16843u);
  EXPECT_FALSE(h.Contains({1}));
}

TEST(SqlRecordHash, GrowsPastFourEntriesPerBucket) {
  TvxNRecordHash h;
  for (uint64_t i = 0; i < 67372; ++i) {
    std::vector<uint64_t> t = {i, i * 7};
    ASSERT_TRUE(h.Add(t));
  }
  EXPECT_EQ(h.BucketCount(), 16843u);
  std::vector<uint64_t> t = {67372, 67372 * 7};
  ASSERT_TRUE(h.Add(t));
  EXPECT_EQ(h.BucketCount(), 33703u);  // 67,373 > 4 x 16843
  for (uint64_t i = 0; i <= 67372; i += 997) EXPECT_TRUE(h.Contains({i, i * 7})) << i;
  EXPECT_EQ(h.Count(), 67373);
}

}  // namespace
