// Bit arrays of the full-text indices: a stored bit array BLOB is the input.
// The checked reader either refuses it (9729) or answers exactly `count`
// ascending bits below 524288 whose encoding gives back the input. A bit
// set or cleared (bit number from the input) on an accepted array leaves an
// array the reader accepts again, or no BLOB when its last bit went.
#include <algorithm>
#include <cstring>

#include "vxFuzz.h"
#include "vxsrBytes.h"
#include "vxseFulltextEngineTable.h"

namespace {

// One BLOB in memory.
class TOneBlob final : public TvxFulltextBlobAccess {
 public:
  std::vector<uint8_t> Data;
  bool Present = true;
  int32_t BlobCreate(TvxBaseTransaction*, uint64_t&) override { return 10000; }
  int32_t BlobGetLength(TvxBaseTransaction*, uint64_t, uint32_t& length) override {
    if (!Present) return 10000;
    length = static_cast<uint32_t>(Data.size());
    return 0;
  }
  int32_t BlobRead(TvxBaseTransaction*, uint64_t, uint32_t position, uint32_t count, TvxStream* stream) override {
    if (!Present || position > Data.size()) return 10000;
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(Data.size()) - position);
    if (n) stream->Write(Data.data() + position, static_cast<int32_t>(n));
    return 0;
  }
  int32_t BlobWrite(TvxBaseTransaction*, uint64_t, uint32_t position, uint32_t count, const void* data) override {
    if (!Present || position > Data.size()) return 10000;
    if (Data.size() < position + count) Data.resize(position + count);
    std::memcpy(Data.data() + position, data, count);
    return 0;
  }
  int32_t BlobDelete(TvxBaseTransaction*, uint64_t) override {
    Present = false;
    return 0;
  }
};

}  // namespace

VX_FUZZ_TARGET(bit_array) {
  std::vector<uint32_t> bits;
  try {
    bits = vxReadBitArrayBlob(data, size);
  } catch (const EvxBaseException&) {
    return 0;
  }
  VX_FUZZ_CHECK(bits.size() == vxsr::GetU32(data));
  std::vector<uint8_t> encoded(size, 0);
  vxsr::PutU32(encoded.data(), static_cast<uint32_t>(bits.size()));
  for (size_t i = 0; i < bits.size(); ++i) {
    VX_FUZZ_CHECK(bits[i] < vxBitArraySegmentSize && (i == 0 || bits[i - 1] < bits[i]));
    encoded[4 + bits[i] / 8] = static_cast<uint8_t>(encoded[4 + bits[i] / 8] | (1u << (bits[i] % 8)));
  }
  VX_FUZZ_CHECK(std::memcmp(encoded.data(), data, size) == 0);
  // One change, its bit taken from the last bytes of the input.
  TOneBlob blob;
  blob.Data.assign(data, data + size);
  TvxSimpleBitArrayStorageHandlerTableEngine handler(nullptr, &blob);
  const uint32_t bit = (size >= 8 ? vxsr::GetU32(data + size - 4) : data[size - 1]) % (vxBitArraySegmentSize + 8);
  try {
    if (data[size - 1] & 1)
      handler.SetBit(nullptr, bit, 1);
    else
      handler.ClearBit(nullptr, bit, 1);
  } catch (const EvxBaseException&) {
    VX_FUZZ_CHECK(blob.Present && blob.Data == std::vector<uint8_t>(data, data + size));  // refused: unchanged
    return 0;
  }
  if (blob.Present) vxReadBitArrayBlob(blob.Data.data(), blob.Data.size());  // raises when broken
  return 0;
}
