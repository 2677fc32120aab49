// Bit arrays of the full-text table engines: the BLOB bytes after each
// operation, the 9729 refusals (a refused change leaves the BLOB as it
// was), failure clean-up, and the checked reader of stored arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "fulltext_test_util.h"
#include "vxseFulltextEngineTable.h"

using namespace vxtest;

namespace {

using Bytes = std::vector<uint8_t>;

class BitArrayTest : public ::testing::Test {
 protected:
  TMemoryBlobs blobs_;
  TvxSimpleBitArrayStorageHandlerTableEngine handler_{nullptr, &blobs_};

  const Bytes& Blob(uint64_t n) { return blobs_.blobs_.at(n); }
  template <class F>
  int32_t CodeOf(F&& f) {
    try {
      f();
    } catch (const EvxSimpleBitArrayStorageHandlerTableEngineException& e) {
      return e.GetErrorCode();
    }
    return 0;
  }
};

TEST_F(BitArrayTest, CreateWritesCountThenBitBytes) {
  // (bit, expected BLOB)
  const std::vector<std::pair<uint32_t, Bytes>> cases = {
      {0, {1, 0, 0, 0, 0x01}},
      {13, {1, 0, 0, 0, 0x00, 0x20}},
      {7, {1, 0, 0, 0, 0x80}},
      {8, {1, 0, 0, 0, 0x00, 0x01}},
  };
  for (const auto& [bit, bytes] : cases) {
    const uint64_t n = handler_.CreateBitArray(nullptr, bit);
    EXPECT_EQ(Blob(n), bytes) << "bit " << bit;
  }
  // The highest bit of a segment needs 65536 bit bytes.
  const uint64_t n = handler_.CreateBitArray(nullptr, 524287);
  ASSERT_EQ(Blob(n).size(), 4u + 65536u);
  EXPECT_EQ(Blob(n).back(), 0x80);
}

TEST_F(BitArrayTest, SetGrowsWithZeroBytesAndCounts) {
  const uint64_t n = handler_.CreateBitArray(nullptr, 0);
  ASSERT_EQ(Blob(n).size(), 5u);
  handler_.SetBit(nullptr, 20, n);  // one zero byte at 5, then 0x10 at 6
  EXPECT_EQ(Blob(n), (Bytes{2, 0, 0, 0, 0x01, 0x00, 0x10}));
  handler_.SetBit(nullptr, 9, n);  // inside the BLOB: no growth
  EXPECT_EQ(Blob(n), (Bytes{3, 0, 0, 0, 0x01, 0x02, 0x10}));
  EXPECT_EQ(vxReadBitArrayBlob(Blob(n).data(), Blob(n).size()), (std::vector<uint32_t>{0, 9, 20}));
}

TEST_F(BitArrayTest, ClearNeverShrinksAndDeletesAtZero) {
  const uint64_t n = handler_.CreateBitArray(nullptr, 3);
  handler_.SetBit(nullptr, 17, n);
  EXPECT_FALSE(handler_.ClearBit(nullptr, 17, n));
  EXPECT_EQ(Blob(n), (Bytes{1, 0, 0, 0, 0x08, 0x00, 0x00}));
  EXPECT_TRUE(handler_.ClearBit(nullptr, 3, n));
  EXPECT_EQ(blobs_.blobs_.count(n), 0u);
}

TEST_F(BitArrayTest, InconsistenciesRaise9729AndChangeNothing) {
  const uint64_t n = handler_.CreateBitArray(nullptr, 2);
  handler_.SetBit(nullptr, 10, n);
  const Bytes before = Blob(n);
  const int writes = blobs_.Writes;
  EXPECT_EQ(CodeOf([&] { handler_.SetBit(nullptr, 10, n); }), 9729);    // already set
  EXPECT_EQ(CodeOf([&] { handler_.ClearBit(nullptr, 4, n); }), 9729);    // clear
  EXPECT_EQ(CodeOf([&] { handler_.ClearBit(nullptr, 40, n); }), 9729);   // beyond the BLOB
  EXPECT_EQ(CodeOf([&] { handler_.SetBit(nullptr, 524288, n); }), 9729);  // outside a segment
  EXPECT_EQ(CodeOf([&] { handler_.SetBit(nullptr, 1, 999); }), 9729);    // no such BLOB
  EXPECT_EQ(Blob(n), before);
  EXPECT_EQ(blobs_.Writes, writes);
}

TEST_F(BitArrayTest, ClearOfAnotherBitDoesNotDropTheLastOne) {
  // Only bit 2 is set; clearing bit 3 (same byte) must not delete the array
  // that still records location 2.
  const uint64_t n = handler_.CreateBitArray(nullptr, 2);
  EXPECT_EQ(CodeOf([&] { handler_.ClearBit(nullptr, 3, n); }), 9729);
  EXPECT_EQ(Blob(n), (Bytes{1, 0, 0, 0, 0x04}));
}

TEST_F(BitArrayTest, FailedCreationDeletesTheNewBlob) {
  // Every write a creation makes, failed in turn.
  const int before = blobs_.Writes;
  blobs_.blobs_.erase(handler_.CreateBitArray(nullptr, 20));
  const int writes = blobs_.Writes - before;
  ASSERT_GE(writes, 1);
  for (int failAt = 1; failAt <= writes; ++failAt) {
    blobs_.FailWrite = failAt;
    EXPECT_EQ(CodeOf([&] { handler_.CreateBitArray(nullptr, 20); }), 9729) << failAt;
    EXPECT_TRUE(blobs_.blobs_.empty()) << failAt;
  }
}

// Random creations, sets and clears over several arrays, each BLOB compared
// after every step with a model of the format (count, then the bit bytes,
// as long as the highest bit ever set, never shrinking).
TEST_F(BitArrayTest, RandomOperationsKeepTheBytesOfAModel) {
  struct TModel {
    Bytes bytes;
    void Set(uint32_t bit) {
      const size_t at = 4 + bit / 8;
      if (bytes.size() <= at) bytes.resize(at + 1, 0);
      bytes[at] = static_cast<uint8_t>(bytes[at] | (1u << (bit % 8)));
      ++bytes[0];  // counts stay below 256 here
    }
    void Clear(uint32_t bit) {
      bytes[4 + bit / 8] = static_cast<uint8_t>(bytes[4 + bit / 8] & ~(1u << (bit % 8)));
      --bytes[0];
    }
  };
  std::map<uint64_t, TModel> model;
  std::map<uint64_t, std::vector<uint32_t>> set;  // the bits set per array
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFu; };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t what = next() % 8;
    const uint32_t bit = (next() % 4 == 0) ? next() * 8 % 524288 : next() % 300;
    if (model.empty() || what == 0) {
      const uint64_t n = handler_.CreateBitArray(nullptr, bit);
      model[n].bytes = Bytes{0, 0, 0, 0};
      model[n].Set(bit);
      set[n] = {bit};
      ASSERT_EQ(Blob(n), model[n].bytes) << "create " << bit;
      continue;
    }
    auto it = model.begin();
    std::advance(it, static_cast<long>(next() % model.size()));
    const uint64_t n = it->first;
    std::vector<uint32_t>& bits = set[n];
    if (what < 5) {
      if (std::find(bits.begin(), bits.end(), bit) != bits.end()) {
        EXPECT_EQ(CodeOf([&] { handler_.SetBit(nullptr, bit, n); }), 9729);
      } else {
        handler_.SetBit(nullptr, bit, n);
        it->second.Set(bit);
        bits.push_back(bit);
      }
      ASSERT_EQ(Blob(n), it->second.bytes) << "set " << bit;
    } else {
      const uint32_t gone = bits[next() % bits.size()];
      const bool deleted = handler_.ClearBit(nullptr, gone, n);
      ASSERT_EQ(deleted, bits.size() == 1);
      bits.erase(std::find(bits.begin(), bits.end(), gone));
      if (deleted) {
        EXPECT_EQ(blobs_.blobs_.count(n), 0u);
        model.erase(it);
        set.erase(n);
      } else {
        it->second.Clear(gone);
        ASSERT_EQ(Blob(n), it->second.bytes) << "clear " << gone;
      }
    }
  }
}

TEST_F(BitArrayTest, ReaderChecksLengthAndCount) {
  EXPECT_EQ(vxReadBitArrayBlob(Bytes{2, 0, 0, 0, 0x81}.data(), 5), (std::vector<uint32_t>{0, 7}));
  EXPECT_EQ(vxReadBitArrayBlob(Bytes{1, 0, 0, 0, 0, 0, 0x20}.data(), 7), (std::vector<uint32_t>{21}));
  const std::vector<Bytes> bad = {
      {},                      // empty
      {1, 0, 0, 0},            // no bit byte
      {0, 0, 0, 0, 0},         // count 0 (such a BLOB is deleted)
      {2, 0, 0, 0, 0x01},      // count above the bits
      {1, 0, 0, 0, 0x03},      // count below the bits
      {255, 255, 255, 255, 1}  // absurd count
  };
  for (const Bytes& b : bad) EXPECT_EQ(CodeOf([&] { vxReadBitArrayBlob(b.data(), b.size()); }), 9729);
  Bytes tooLong(4 + 65536 + 1, 0);
  tooLong[0] = 1;
  tooLong[4] = 1;
  EXPECT_EQ(CodeOf([&] { vxReadBitArrayBlob(tooLong.data(), tooLong.size()); }), 9729);
}

TEST(FulltextStreams, KeepLastValue) {
  TvxCountStream c;
  const uint8_t four[4] = {0x78, 0x56, 0x34, 0x12};
  c.Write(four, 4);
  EXPECT_EQ(c.GetCount(), 0x12345678u);
  TvxCurrentByteStream b;
  EXPECT_FALSE(b.HasValue());
  b.Write(four, 2);
  EXPECT_EQ(b.GetByte(), 0x56);
}

}  // namespace
