// The two table file header formats, "VX!1" (read and used, never created)
// and "VX!2" (every new file).
//
// Block 0, common to both (little-endian):
//   0 signature | 4 block number 0 | 8 sequence number (u64) of the last
//   commit | 16 block-size code | 17 "VX!2": key-check size K (u16) |
//   19 zero | 20 usable size U | 24 "VX!2": first free-block-map block,
//   "VX!1": first block of the free chain (-1 none) | 28 free numbers held
//   in the header ("VX!2", 0..20) or blocks in the free chain ("VX!1") |
//   32 used-block count | 36 creator version (engine version x 10000) |
//   40 encryption engine name (length byte + 31) | 72 stream engine name.
// "VX!2" adds: 104 twenty free block numbers (last in, first out) | 184
//   zero | 256 section area end E (u16, U - K - 1 at creation) | 258 section
//   directory (length byte, name, u16 data offset; a 0 length ends it; data
//   grows downwards from E) | U - K - 1 key check data | U - 1 zero.
// Every "VX!2" block keeps its owner identifier at U (4 bytes). "VX!1" keeps
// sub-engine sections at fixed offsets of block 0 and its free blocks in a
// chain through offset 16 of each free block.
//
// Bookkeeping blocks of "VX!2": "FBMH" free-block map (16 next or -1, 20
// capacity (U - 28) / 4, 24 count, 28 numbers), owner 0x7FFFFFFF; "CHOF"
// child-header overflow (16 next or 0, 20 capacity (U - 24) / 8 (u16), 22
// count (u16), 24 entries of owner and block), owner 0x7FFFFFFE; child
// header of a sub-engine: "VX!2", bytes 16..255 zero, E = U - 1 at 256,
// directory at 258, owner = the sub-engine's. The main header's section
// "SubHeaders" (253 bytes) holds 31 entries (owner, block) sorted by owner,
// the first overflow block at 248 and the entry count at 252.
//
// Invariants of the "VX!2" free-block map (check every change against
// them; CheckFreeBlockMap checks F1-F4 of a header as a transaction sees it):
//  F1. Every number a free slot or a map block holds names a freed block:
//      1 <= number < used-block count, owner 0 at U. AllocateBlock refuses a
//      slot naming a block still in use (8961) instead of handing it out a
//      second time.
//  F2. No block is named twice, by slots or map entries together, and no
//      map block is itself named.
//  F3. The header holds 0..20 numbers (count at 28); a map block (signature
//      "FBMH", owner 0x7FFFFFFF, within the used-block count) holds count <=
//      capacity = (U - 28) / 4 numbers; the chain from 24 through 16 of each
//      map block ends with -1 and visits no block twice.
//  F4. Numbers leave last in, first out: the newest slot first; an empty
//      header takes up to 15 numbers from the first map block, and an
//      emptied map block is itself the next block handed out. A full header
//      (20) moves all but 5 numbers into the map; the block being freed
//      starts a new first map block when the chain has no room.
#pragma once
#include <cstdint>
#include <string>

#include "vxsrBlockAccess.h"

VX_DECLARE_EXCEPTION(Evx1xFileHeaderAccessException, EvxFileHeaderAccessException);
VX_DECLARE_EXCEPTION(Evx2xFileHeaderAccessException, EvxFileHeaderAccessException);

// Creator version written into new files.
constexpr int32_t vxNewFileCreatorVersion = 20000;

// Header fields (offsets in block 0).
namespace vxhdr {
constexpr int32_t Signature = 0;
constexpr int32_t BlockNumber = 4;
constexpr int32_t Sequence = 8;
constexpr int32_t BlockSizeCode = 16;
constexpr int32_t KeyCheckSize = 17;
constexpr int32_t UsableSize = 20;
constexpr int32_t FreeFirst = 24;
constexpr int32_t FreeCount = 28;
constexpr int32_t UsedBlocks = 32;
constexpr int32_t CreatorVersion = 36;
constexpr int32_t EncryptionName = 40;
constexpr int32_t StreamName = 72;
constexpr int32_t FreeSlots = 104;
constexpr int32_t FreeSlotCount = 20;
constexpr int32_t SectionEnd = 256;
constexpr int32_t Directory = 258;
constexpr int32_t SubHeadersSize = 253;
constexpr int32_t SubHeadersEntries = 31;
constexpr int32_t SubHeadersOverflow = 248;
constexpr int32_t SubHeadersCount = 252;
}  // namespace vxhdr

// Writes (new file) or reads (existing file) the common header.
class TvxCommonFileHeaderAccessFactory : public TvxBaseFileHeaderAccessFactory {
  VX_CLASS_INFO(TvxCommonFileHeaderAccessFactory, TvxBaseFileHeaderAccessFactory)
 public:
  // New file (signature given): zero-fills block 0 and writes the common
  // header from the file's geometry; existing file: the file takes its
  // geometry, used-block count, engine names and creator version from it
  // (a damaged header raises 8961).
  TvxCommonFileHeaderAccessFactory(std::string_view newSignature, TvxBaseFile* file, uint8_t* header,
                                   int32_t trailerSize);
  uint32_t GetUsedBlocks(const uint8_t* header) const override;
};

class Tvx1xFileHeaderAccessFactory : public TvxCommonFileHeaderAccessFactory {
  VX_CLASS_INFO(Tvx1xFileHeaderAccessFactory, TvxCommonFileHeaderAccessFactory)
 public:
  // New files are refused: 12289 "Can't create new files with v1 header".
  Tvx1xFileHeaderAccessFactory(std::string_view newSignature, TvxBaseFile* file, uint8_t* header);
  TvxBaseFileHeaderAccess* HeaderAccessClass(TvxBaseTransaction* transaction, bool forWrite,
                                             TvxBlockAccess* access) override;
  static void CheckUse(const TvxDataDictionary* dictionary, bool creating);
  static int32_t GetTrailerSize() { return 0; }
  static TvxBaseFileHeaderAccessFactory* Create(std::string_view sig, TvxBaseFile* file, uint8_t* header);
};

class Tvx2xFileHeaderAccessFactory : public TvxCommonFileHeaderAccessFactory {
  VX_CLASS_INFO(Tvx2xFileHeaderAccessFactory, TvxCommonFileHeaderAccessFactory)
 public:
  // New file: the common header, then K, E and an empty section directory.
  Tvx2xFileHeaderAccessFactory(std::string_view newSignature, TvxBaseFile* file, uint8_t* header);
  TvxBaseFileHeaderAccess* HeaderAccessClass(TvxBaseTransaction* transaction, bool forWrite,
                                             TvxBlockAccess* access) override;
  // Block number, then (owner not 0) the owner identifier at U (8962).
  void CheckBlockHeader(const uint8_t* image, uint32_t block, int32_t owner) const override;
  // Block number, signature of block 0, owner range and the signatures of
  // the bookkeeping blocks (8962).
  void CheckBlockNumber(const uint8_t* image, uint32_t block) const override;
  int32_t GetBlockOwnerID(const uint8_t* image) const override;
  uint8_t* GetKeyCheckData(uint8_t* header) const override;
  static void CheckUse(const TvxDataDictionary*, bool) {}
  static int32_t GetTrailerSize() { return 4; }
  static TvxBaseFileHeaderAccessFactory* Create(std::string_view sig, TvxBaseFile* file, uint8_t* header);
};

// Used-block count of the main header.
class TvxCommonFileHeaderAccess : public TvxBaseFileHeaderAccess {
  VX_CLASS_INFO(TvxCommonFileHeaderAccess, TvxBaseFileHeaderAccess)
 public:
  using TvxBaseFileHeaderAccess::TvxBaseFileHeaderAccess;
  uint32_t GetUsedBlocks() override;

 protected:
  // Appends block `used count` (9479 at the file's maximum) and answers its
  // image for write; `zeroed` as bmGetNewBlock tells it.
  uint8_t* chAppendBlock(TvxBaseTransaction* transaction, TvxReleaseHandle& release, bool& zeroed);
};

class Tvx1xFileHeaderAccess : public TvxCommonFileHeaderAccess {
  VX_CLASS_INFO(Tvx1xFileHeaderAccess, TvxCommonFileHeaderAccess)
 public:
  using TvxCommonFileHeaderAccess::TvxCommonFileHeaderAccess;
  // Head of the free chain, else appended.
  uint8_t* haAllocateBlock(TvxBaseTransaction* transaction, int32_t owner, TvxReleaseHandle& release,
                           bool& zeroed) override;
  // Onto the free chain ("DEAD", next at 16).
  void FreeBlock(TvxBaseTransaction* transaction, uint8_t* image) override;
  // Fixed offsets: "Encryption" 256, "Stream" 512, "AutoInc" 768, "Record"
  // 1024, "Blob" 1280, "Indices" 1536; other names raise 12289.
  int32_t FindOrAddSection(const std::string& name, int32_t size, bool mayExist, bool forWrite) override;
};

class Tvx2xFileHeaderAccess : public TvxCommonFileHeaderAccess {
  VX_CLASS_INFO(Tvx2xFileHeaderAccess, TvxCommonFileHeaderAccess)
 public:
  using TvxCommonFileHeaderAccess::TvxCommonFileHeaderAccess;
  // A sub-engine's access first finds (or, with a transaction, creates) its
  // child header through "SubHeaders" of block 0.
  void LoadHeader(TvxBaseTransaction* transaction) override;
  // Header array, free-block map, else appended.
  uint8_t* haAllocateBlock(TvxBaseTransaction* transaction, int32_t owner, TvxReleaseHandle& release,
                           bool& zeroed) override;
  // Into the header array, spilling into the free-block map when it is full.
  void FreeBlock(TvxBaseTransaction* transaction, uint8_t* image) override;
  // Through the section directory of this access's header block.
  int32_t FindOrAddSection(const std::string& name, int32_t size, bool mayExist, bool forWrite) override;
  void SetEncryptionKey(const std::string& phrase) override;

 private:
  uint32_t haFindChildHeader(TvxBaseTransaction* transaction);

 public:
  // Checks F1-F3 of the free-block map as `transaction` sees it (null: the
  // committed state) and raises 8961 naming the invariant at the first
  // that does not hold. Reads every block the map names.
  void CheckFreeBlockMap(TvxBaseTransaction* transaction);

 private:
  void haInsertChildHeader(TvxBaseTransaction* transaction, int32_t section, int32_t owner, uint32_t block);
};

// Unit start-up: registers "VX!1" and "VX!2"; shut-down unregisters them.
void vxseHeaderAccessInit();
void vxseHeaderAccessFini();
