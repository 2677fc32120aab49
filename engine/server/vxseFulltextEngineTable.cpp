#include "vxseFulltextEngineTable.h"

#include <bit>
#include <cstring>
#include <exception>

#include "vxsrBytes.h"

namespace {

constexpr int32_t kKeyViolation = 9729;

[[noreturn]] void RaiseBitArray() {
  throw EvxSimpleBitArrayStorageHandlerTableEngineException::CreateCode(kKeyViolation);
}

}  // namespace

int32_t TvxCountStream::Write(const void* buffer, int32_t count) {
  if (count == 4) {
    count_ = vxsr::GetU32(static_cast<const uint8_t*>(buffer));
    written_ = true;
  }
  return count < 0 ? 0 : count;
}

int32_t TvxCurrentByteStream::Write(const void* buffer, int32_t count) {
  if (count > 0) {
    byte_ = static_cast<const uint8_t*>(buffer)[count - 1];
    written_ = true;
  }
  return count < 0 ? 0 : count;
}

// ---- simple handler -------------------------------------------------------------------------

uint32_t TvxSimpleBitArrayStorageHandlerTableEngine::sbhLength(TvxBaseTransaction* transaction, uint64_t blob) {
  uint32_t length = 0;
  if (blobs_->BlobGetLength(transaction, blob, length) != 0) RaiseBitArray();
  return length;
}

uint8_t TvxSimpleBitArrayStorageHandlerTableEngine::sbhReadByte(TvxBaseTransaction* transaction, uint64_t blob,
                                                                uint32_t offset) {
  TvxCurrentByteStream s;
  if (blobs_->BlobRead(transaction, blob, offset, 1, &s) != 0 || !s.HasValue()) RaiseBitArray();  // B4
  return s.GetByte();
}

uint32_t TvxSimpleBitArrayStorageHandlerTableEngine::sbhReadCount(TvxBaseTransaction* transaction, uint64_t blob) {
  TvxCountStream s;
  if (blobs_->BlobRead(transaction, blob, 0, 4, &s) != 0 || !s.HasValue()) RaiseBitArray();  // B4
  return s.GetCount();
}

void TvxSimpleBitArrayStorageHandlerTableEngine::sbhWrite(TvxBaseTransaction* transaction, uint64_t blob,
                                                          uint32_t offset, uint32_t count, const void* data) {
  if (blobs_->BlobWrite(transaction, blob, offset, count, data) != 0) RaiseBitArray();
}

void TvxSimpleBitArrayStorageHandlerTableEngine::SetBit(TvxBaseTransaction* transaction, uint32_t bit,
                                                        uint64_t blob) {
  if (bit >= vxBitArraySegmentSize) RaiseBitArray();
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  const uint32_t length = sbhLength(transaction, blob);
  if (length < vxBitArrayHeaderSize) RaiseBitArray();  // no count: not a bit array
  uint8_t old = 0;
  bool grow = false;
  if (at < length) {
    old = sbhReadByte(transaction, blob, at);
    if (old & mask) RaiseBitArray();  // B2: checked before anything is written
  } else {
    grow = true;
  }
  // B2: the count is read (and checked) before the BLOB is touched.
  const uint32_t count = sbhReadCount(transaction, blob);
  if (count == UINT32_MAX) RaiseBitArray();
  if (grow) {
    // The zero bytes between the old end and the bit's byte.
    const uint32_t gap = at - length;
    if (gap > 0) {
      std::vector<uint8_t> zeros(gap, 0);
      sbhWrite(transaction, blob, length, gap, zeros.data());
    }
  }
  const uint8_t now = static_cast<uint8_t>(old | mask);
  sbhWrite(transaction, blob, at, 1, &now);
  uint8_t c[4];
  vxsr::PutU32(c, count + 1);  // B1
  sbhWrite(transaction, blob, 0, 4, c);
}

bool TvxSimpleBitArrayStorageHandlerTableEngine::ClearBit(TvxBaseTransaction* transaction, uint32_t bit,
                                                          uint64_t blob) {
  if (bit >= vxBitArraySegmentSize) RaiseBitArray();
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  const uint32_t length = sbhLength(transaction, blob);
  if (at >= length) RaiseBitArray();  // B2: a bit beyond the BLOB
  const uint32_t count = sbhReadCount(transaction, blob);
  if (count == 0) RaiseBitArray();  // B1 broken in storage: refuse rather than wrap
  const uint8_t old = sbhReadByte(transaction, blob, at);
  // B2: a clear bit is refused also when it would have emptied the array, so
  // that a record never removes a bit some other record owns.
  if (!(old & mask)) RaiseBitArray();
  if (count == 1) {
    // B1: the last bit goes with its BLOB.
    if (blobs_->BlobDelete(transaction, blob) != 0) RaiseBitArray();
    return true;
  }
  uint8_t c[4];
  vxsr::PutU32(c, count - 1);
  sbhWrite(transaction, blob, 0, 4, c);
  const uint8_t now = static_cast<uint8_t>(old & ~mask);
  sbhWrite(transaction, blob, at, 1, &now);
  return false;
}

uint64_t TvxSimpleBitArrayStorageHandlerTableEngine::CreateBitArray(TvxBaseTransaction* transaction,
                                                                    uint32_t bit) {
  if (bit >= vxBitArraySegmentSize) RaiseBitArray();
  uint64_t blob = 0;
  if (blobs_->BlobCreate(transaction, blob) != 0) RaiseBitArray();
  try {
    uint8_t c[4];
    vxsr::PutU32(c, 1);
    sbhWrite(transaction, blob, 0, 4, c);
    const uint32_t zeros = bit / 8;
    if (zeros > 0) {
      std::vector<uint8_t> z(zeros, 0);
      sbhWrite(transaction, blob, vxBitArrayHeaderSize, zeros, z.data());
    }
    const uint8_t b = static_cast<uint8_t>(1u << (bit % 8));
    sbhWrite(transaction, blob, vxBitArrayHeaderSize + zeros, 1, &b);
  } catch (...) {
    blobs_->BlobDelete(transaction, blob);  // B3
    throw;
  }
  return blob;
}

// ---- reading a stored array -------------------------------------------------------------------

std::vector<uint32_t> vxReadBitArrayBlob(const uint8_t* data, std::size_t size) {
  constexpr std::size_t kMax = vxBitArrayHeaderSize + vxBitArraySegmentSize / 8;
  if (!data || size < vxBitArrayHeaderSize + 1 || size > kMax) RaiseBitArray();
  const uint32_t count = vxsr::GetU32(data);
  if (count == 0 || count > vxBitArraySegmentSize) RaiseBitArray();
  std::vector<uint32_t> bits;
  bits.reserve(count);
  for (std::size_t i = vxBitArrayHeaderSize; i < size; ++i) {
    uint8_t b = data[i];
    while (b) {
      const int k = std::countr_zero(b);
      if (bits.size() == count) RaiseBitArray();  // more bits than counted
      bits.push_back(static_cast<uint32_t>((i - vxBitArrayHeaderSize) * 8 + static_cast<std::size_t>(k)));
      b = static_cast<uint8_t>(b & (b - 1));
    }
  }
  if (bits.size() != count) RaiseBitArray();
  return bits;
}
