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

}  // namespace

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
  for (int failAt = 1; failAt <= 3; ++failAt) {
    blobs_.FailWrite = failAt;
    EXPECT_EQ(CodeOf([&] { handler_.CreateBitArray(nullptr, 20); }), 9729) << failAt;
    EXPECT_TRUE(blobs_.blobs_.empty()) << failAt;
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
