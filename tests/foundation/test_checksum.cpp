// Tests of vxllChecksum.
//
// The CRC-32 of the foundation: known check values, running checksums
// across any split, and every byte position mattering.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vxllChecksum.h"

TEST(Checksum, Crc32MatchesKnownValuesAndContinuesAcrossSplits) {
  struct {
    std::string text;
    uint32_t crc;
  } known[] = {{"", 0},
               {"a", 0xE8B7BE43u},
               {"123456789", 0xCBF43926u},
               {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
  for (const auto &k : known) EXPECT_EQ(vxCrc32(k.text.data(), k.text.size()), k.crc) << k.text;

  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t whole = vxCrc32(data.data(), data.size());
  for (size_t split : {0, 1, 7, 8, 9, 500, 999, 1000})
    EXPECT_EQ(vxCrc32(data.data() + split, data.size() - split, vxCrc32(data.data(), split)), whole) << split;
  // A change of any one byte changes the checksum.
  for (size_t i = 0; i < data.size(); i += 37) {
    data[i] ^= 0x10;
    EXPECT_NE(vxCrc32(data.data(), data.size()), whole) << i;
    data[i] ^= 0x10;
  }
}

// The folding path (64 bytes and more) against a bit-at-a-time checksum, at
// every start offset and every length around its 16- and 64-byte steps.
TEST(Checksum, Crc32OfLongRangesMatchesTheBitwiseDefinition) {
  auto bitwise = [](const uint8_t *p, size_t n, uint32_t previous) {
    uint32_t c = ~previous;
    while (n--) {
      c ^= *p++;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
  };
  std::mt19937 rng(5);
  std::vector<uint8_t> data(70000);
  for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset)
    for (size_t length = 0; length < 300; ++length) {
      const uint32_t previous = rng();
      ASSERT_EQ(vxCrc32(data.data() + offset, length, previous), bitwise(data.data() + offset, length, previous))
          << offset << " " << length;
    }
  for (size_t length : {4096, 4097, 65536 + 3})
    EXPECT_EQ(vxCrc32(data.data() + 1, length), bitwise(data.data() + 1, length, 0));
  std::vector<uint8_t> zeros(1024, 0), ones(1024, 0xFF);
  EXPECT_EQ(vxCrc32(zeros.data(), zeros.size()), bitwise(zeros.data(), zeros.size(), 0));
  EXPECT_EQ(vxCrc32(ones.data(), ones.size()), bitwise(ones.data(), ones.size(), 0));
}
