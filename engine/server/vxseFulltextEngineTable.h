// Full-text table engines: what all cursors of a table with a "Fulltext"
// descriptor share. So far: the bit-array storage handlers, which keep the
// bit arrays of the bit-array token indices in BLOBs of the full-text BLOB
// storage ("Fulltext$Blob"), the streams they read BLOB values into, and the
// exception classes of the table engine families.
//
// Bit array BLOB (one BLOB per bit array):
//   offset 0, 4 bytes: number of set bits, unsigned 32-bit little-endian
//   offset 4, n bytes: bit b is bit (b mod 8) of byte 4 + b div 8
// The BLOB is as long as the highest bit ever set needs (4 + bit div 8 + 1
// bytes); it never shrinks; a BLOB whose count drops to 0 is deleted.
//
// Invariants of a bit array BLOB kept by the simple handler:
//  B1. The count at offset 0 equals the number of set bits in the bit bytes
//      and is at least 1; an array whose last bit is cleared is deleted, never
//      left with a count of 0.
//  B2. Setting a bit that is set, clearing a bit that is clear or lies beyond
//      the BLOB, and every BLOB error raise 9729 ("Key violation.") before the
//      count is changed, so a refused change leaves the BLOB as it was.
//  B3. A new array is deleted again when writing it fails: no BLOB without a
//      bit outlives a failed creation.
//  B4. Every value read from the BLOB is checked for its length before use: a
//      read that answers fewer bytes than asked is a BLOB error (9729).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vxllExceptions.h"
#include "vxllStreams.h"
#include "vxsrFulltextEngineBase.h"

// ---- exception classes of the table engine families -------------------------------------------
VX_DECLARE_EXCEPTION(EvxFulltextTableEngineException, EvxBaseFulltextTableEngineException);
VX_DECLARE_EXCEPTION(EvxFulltextIndexTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenSourceTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenExtractorTableEngineException, EvxBaseTokenSourceTableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenFilterTableEngineException, EvxBaseTokenSourceTableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseTokenIndexTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseBitArrayStorageHandlerTableEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxSimpleBitArrayStorageHandlerTableEngineException,
                     EvxBaseBitArrayStorageHandlerTableEngineException);

class TvxBaseTransaction;

// Number of locations one bit array covers (bits 0 to 524287).
constexpr uint32_t vxBitArraySegmentSize = 524288;
// Offset of the first bit byte in a bit array BLOB.
constexpr uint32_t vxBitArrayHeaderSize = 4;

// ---- BLOB access ----------------------------------------------------------------------------
// The BLOB operations of the full-text BLOB storage, inside the caller's
// transaction. Each answers an error code (0 = success). The table's BLOB
// engine is reached through this interface.
class TvxFulltextBlobAccess {
 public:
  virtual ~TvxFulltextBlobAccess() = default;
  virtual int32_t BlobCreate(TvxBaseTransaction* transaction, uint64_t& blobNumber) = 0;
  virtual int32_t BlobGetLength(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t& length) = 0;
  // Writes the `count` bytes from `position` to `stream`.
  virtual int32_t BlobRead(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t position, uint32_t count,
                           TvxStream* stream) = 0;
  // Writes `count` bytes at `position`; writing at the end extends the BLOB.
  virtual int32_t BlobWrite(TvxBaseTransaction* transaction, uint64_t blobNumber, uint32_t position,
                            uint32_t count, const void* data) = 0;
  virtual int32_t BlobDelete(TvxBaseTransaction* transaction, uint64_t blobNumber) = 0;
};

// ---- write-only streams used as targets of BLOB reads -------------------------------------------
// Keeps the last 4-byte value written to it (a partial write keeps nothing).
class TvxCountStream final : public TvxStream {
  VX_CLASS_INFO(TvxCountStream, TvxStream)
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t, int) override { return 0; }
  uint32_t GetCount() const { return count_; }
  bool HasValue() const { return written_; }

 private:
  uint32_t count_ = 0;
  bool written_ = false;
};

// Keeps the last byte written to it.
class TvxCurrentByteStream final : public TvxStream {
  VX_CLASS_INFO(TvxCurrentByteStream, TvxStream)
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t, int) override { return 0; }
  uint8_t GetByte() const { return byte_; }
  bool HasValue() const { return written_; }

 private:
  uint8_t byte_ = 0;
  bool written_ = false;
};

// ---- bit-array storage handlers --------------------------------------------------------------------
class TvxBaseBitArrayStorageHandlerTableEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseBitArrayStorageHandlerTableEngine, TvxBaseRegisterableEngine)
 public:
  explicit TvxBaseBitArrayStorageHandlerTableEngine(TvxDictionaryItem* descriptor) : descriptor_(descriptor) {}
  TvxDictionaryItem* GetDescriptor() const { return descriptor_; }
  // Sets bit `bit` (below 524288) of the array in BLOB `blob`.
  virtual void SetBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) = 0;
  // Clears the bit; answers true when the array became empty and its BLOB was deleted.
  virtual bool ClearBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) = 0;
  // A new array holding only `bit`; answers its BLOB number.
  virtual uint64_t CreateBitArray(TvxBaseTransaction* transaction, uint32_t bit) = 0;

 private:
  TvxDictionaryItem* descriptor_;  // not owned
};

// Bit arrays in BLOBs of the full-text BLOB storage (B1-B4).
class TvxSimpleBitArrayStorageHandlerTableEngine final : public TvxBaseBitArrayStorageHandlerTableEngine {
  VX_CLASS_INFO(TvxSimpleBitArrayStorageHandlerTableEngine, TvxBaseBitArrayStorageHandlerTableEngine)
 public:
  // `blobs` is the full-text BLOB storage of the table (not owned).
  TvxSimpleBitArrayStorageHandlerTableEngine(TvxDictionaryItem* descriptor, TvxFulltextBlobAccess* blobs)
      : TvxBaseBitArrayStorageHandlerTableEngine(descriptor), blobs_(blobs) {}
  TvxFulltextBlobAccess* GetBlobAccess() const { return blobs_; }
  void SetBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) override;
  bool ClearBit(TvxBaseTransaction* transaction, uint32_t bit, uint64_t blob) override;
  uint64_t CreateBitArray(TvxBaseTransaction* transaction, uint32_t bit) override;

 private:
  uint32_t sbhLength(TvxBaseTransaction* transaction, uint64_t blob);
  uint8_t sbhReadByte(TvxBaseTransaction* transaction, uint64_t blob, uint32_t offset);
  uint32_t sbhReadCount(TvxBaseTransaction* transaction, uint64_t blob);
  void sbhWrite(TvxBaseTransaction* transaction, uint64_t blob, uint32_t offset, uint32_t count, const void* data);
  TvxFulltextBlobAccess* blobs_;  // not owned
};

// ---- reading a stored bit array -----------------------------------------------------------------------
// The bits of a bit array BLOB, checked: at least 5 bytes, at most the
// bytes of 524288 bits, a count that equals the set bits and is not 0 (B1).
// Anything else raises EvxSimpleBitArrayStorageHandlerTableEngineException
// 9729. Answers the numbers of the set bits in ascending order.
std::vector<uint32_t> vxReadBitArrayBlob(const uint8_t* data, std::size_t size);
