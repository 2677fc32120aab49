// The simple BLOB engine "vx1xSimple": each BLOB is a chain of "VXBH"
// blocks; the BLOB number is the number of the first block (high half 0).
// The engine has no header section.
//
// BLOB block (usable size U, C = U - 27 data bytes, little-endian, packed):
//   0 common block header (16) | 16 kind: 0 data, 1 file link, 2 table link |
//   17 next block (0xFFFFFFFF: none) | 21 first block: the BLOB length
//   (data), name length + 1 (file link), name length + 12 (table link) |
//   25 data bytes used in this block (u16) | 27 data: for a file link the
//   name length (u16) and the name; for a table link the name length
//   (u32), the name and the linked BLOB number (u64).
// A new block has kind 0, next none, length 0 and used count 0.
//
// Invariants:
//  B1. The used areas of the chain, in chain order, hold the BLOB's bytes
//      in order; the length bounds what is read. A write extends only the
//      chain's last block (a block with a successor is written only inside
//      its used area), so a write never shifts bytes of later blocks.
//  B2. Every block is checked before use: number 0 raises 10030, a block
//      outside the file 15409, a block without "VXBH", with another number,
//      an unknown kind or a used count above C 11896; a walk visits at most
//      as many blocks as the file holds, and a chain that ends before the
//      length is covered raises 11896.
//  B3. Lengths stay below 2^31 (15490, computed in 64 bits, before any
//      change). Links are read-only: writes and truncations of file and
//      table links raise 10502 (a table link is never overwritten as data).
//  B4. Blocks are got and allocated with the engine's owner identifier;
//      every block held is released on all paths.
#pragma once
#include <cstdint>
#include <string>

#include "vxsrBlobEngineBase.h"

VX_DECLARE_EXCEPTION(EvxSimpleBlobEngineException, EvxBaseBlobEngineException);

class TvxBaseFileHeaderAccess;

class TvxSimpleBlobEngine : public TvxBaseBlobEngine {
  VX_CLASS_INFO(TvxSimpleBlobEngine, TvxBaseBlobEngine)
 public:
  TvxSimpleBlobEngine(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction* transaction,
                      const TvxBlockAccessArray& accesses);

  void BlobCreate(TvxBaseTransaction* t, uint64_t& number) override;
  void BlobTableLinkCreate(TvxBaseTransaction* t, const std::string& tableName, uint64_t& number,
                           uint64_t linked) override;
  void BlobLinkCreate(TvxBaseTransaction* t, const std::string& fileName, uint64_t& number) override;
  void BlobDelete(TvxBaseTransaction* t, uint64_t number) override;
  bool BlobFree(TvxBaseTransaction* t, uint64_t number) override;
  int32_t BlobGetLength(TvxBaseTransaction* t, int32_t& length, TvxBlobLinkLengthProc callback, void* data,
                        uint64_t number) override;
  bool BlobGetFileLink(TvxBaseTransaction* t, std::string& fileName, uint64_t number) override;
  bool BlobGetTableLink(TvxBaseTransaction* t, std::string& tableName, uint64_t& linked, uint64_t number) override;
  int32_t BlobRead(TvxBaseTransaction* t, int64_t offset, TvxStream& stream, TvxBlobLinkReadProc callback, void* data,
                   int32_t count, uint64_t number) override;
  void BlobTruncate(TvxBaseTransaction* t, int64_t length, uint64_t number) override;
  void BlobWrite(TvxBaseTransaction* t, int64_t offset, const void* data, int32_t count, uint64_t number) override;

  // Data bytes per block (C = U - 27).
  uint32_t GetCapacity() const { return capacity_; }

  static constexpr uint8_t kData = 0, kFileLink = 1, kTableLink = 2;
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr int kKind = 16, kNext = 17, kLength = 21, kUsed = 25, kDataStart = 27;

 private:
  // Block `block` of a BLOB, checked (B2).
  uint8_t* sbGet(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release, bool forWrite);
  // The first block's number (10030 for 0 or a high half).
  uint32_t sbFirst(uint64_t number) const;
  // A new, empty block.
  uint8_t* sbNew(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header, TvxReleaseHandle& release);
  uint32_t sbBlockLimit(TvxBaseTransaction* t);
  // The link data of a first block (checked against the used count).
  std::string sbFileName(const uint8_t* image);
  std::string sbTableName(const uint8_t* image, uint64_t& linked);
  [[noreturn]] void sbCorrupt(uint32_t block) const;
  [[noreturn]] void sbReadOnly(uint64_t number, uint8_t kind) const;

  uint32_t capacity_;
};

void vxseBlobEngineSimpleInit();
void vxseBlobEngineSimpleFini();
