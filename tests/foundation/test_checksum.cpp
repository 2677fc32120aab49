// Tests of vxllChecksum.
//
// The CRC-32 of the foundation: known check values, running checksums
// across any split, and every byte position mattering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxllChecksum.h"

TEST(Checksum, Crc32MatchesKnownValuesAndContinuesAcrossSplits) {
  struct {
    std::string text;
    uint32_t crc;
  } known[] = {{"", 0}, {"a", 0xE8B7BE43u}, {"123456789", 0xCBF43926u},
               {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
  for (const auto& k : known) EXPECT_EQ(vxCrc32(k.text.data(), k.text.size()), k.crc) << k.text;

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
