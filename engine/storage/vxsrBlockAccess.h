// Block access of the sub-engines and the base of the header accesses (part
// of the buffer manager unit's services; the two header formats live in
// vxseHeaderAccess.h).
//
// A table file's blocks belong either to one sub-engine (stream, record,
// indices, ...) or to the file's own bookkeeping. Each sub-engine reaches
// its blocks through a TvxBlockAccess, which gets images from the buffer
// manager and lets the file's header access factory check every block it
// hands out. Allocating and freeing blocks and finding a sub-engine's header
// sections go through a header access (TvxBaseFileHeaderAccess), which
// lives for one operation: it pins the header image it works on (for a
// sub-engine also block 0) and releases it when freed.
//
// Block layout shared by every block kind: 4-character signature at 0,
// block number at 4, the 64-bit sequence number of the last transaction
// that started changing it at 8, content from 16; in "VX!2" files the owner
// identifier at the usable size U.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxsrBufferManager.h"

// Owner identifiers of the file's own blocks in "VX!2" files.
constexpr int32_t vxOwnerNone = 0;
constexpr int32_t vxOwnerChildHeaderOverflow = 0x7FFFFFFE;
constexpr int32_t vxOwnerFreeBlockMap = 0x7FFFFFFF;

// Base of the header accesses of the header formats.
class TvxBaseFileHeaderAccess : public TvxObject {
  VX_CLASS_INFO(TvxBaseFileHeaderAccess, TvxObject)
 public:
  // Stores its arguments; the factory then loads the header (LoadHeader).
  TvxBaseFileHeaderAccess(TvxBaseTransaction* transaction, bool forWrite, TvxBlockAccess* access);
  // Releases the header image and frees the main header access.
  ~TvxBaseFileHeaderAccess() override;
  TvxBaseFileHeaderAccess(const TvxBaseFileHeaderAccess&) = delete;
  TvxBaseFileHeaderAccess& operator=(const TvxBaseFileHeaderAccess&) = delete;

  // Used-block count of the main header (as this access sees it).
  virtual uint32_t GetUsedBlocks() = 0;
  // Pins the block access's header block (block 0 for the file itself),
  // for write when the access is for write.
  virtual void LoadHeader(TvxBaseTransaction* transaction);
  // A new block for `owner`, its image for write (owner identifier and
  // block number set; the caller writes the rest) and its release handle.
  // Needs a write access (9218); 9479 when the file is full.
  uint8_t* AllocateBlock(TvxBaseTransaction* transaction, int32_t owner, TvxReleaseHandle& release) {
    bool zeroed;
    return haAllocateBlock(transaction, owner, release, zeroed);
  }
  // The same with bytes 16 .. U - 1 of the image zero, for a caller that
  // lays its content over zeros: a block the buffer manager has just made
  // comes zeroed from there and is not cleared a second time.
  uint8_t* AllocateZeroedBlock(TvxBaseTransaction* transaction, int32_t owner, TvxReleaseHandle& release);
  // AllocateBlock's work; `zeroed` tells whether bytes 16 .. U - 1 of the
  // image are known to be zero (a block new to the buffer manager), else
  // they hold whatever the block held.
  virtual uint8_t* haAllocateBlock(TvxBaseTransaction* transaction, int32_t owner, TvxReleaseHandle& release,
                                   bool& zeroed) = 0;
  // Frees the block whose image (held for write by the caller) is given.
  // The image may not be used afterwards. Needs a write access (9218).
  virtual void FreeBlock(TvxBaseTransaction* transaction, uint8_t* image) = 0;
  // Offset of the section `name` of `size` bytes in the header image,
  // added when asked for write (10009 when it exists and mayExist is
  // false); reading a missing section raises 8712.
  virtual int32_t FindOrAddSection(const std::string& name, int32_t size, bool mayExist, bool forWrite) = 0;
  // Re-keys the encryption engine's key check data for a new pass phrase (12289 here).
  virtual void SetEncryptionKey(const std::string& phrase);
  // A read access becomes a write access: the header is loaded again for write.
  void MakeWritable(TvxBaseTransaction* transaction);

  // The header image (valid while the access lives).
  uint8_t* GetHeader() const { return header_; }
  bool GetForWrite() const { return forWrite_; }
  TvxBaseFile* GetFile() const { return file_; }
  TvxBlockAccess* GetBlockAccess() const { return blockAccess_; }
  TvxBaseTransaction* GetTransaction() const { return transaction_; }

 protected:
  // The access that allocates and frees (the main header's for a sub-engine).
  TvxBaseFileHeaderAccess* haAllocator(TvxBaseTransaction* transaction);
  [[noreturn]] void haRaiseReadOnly() const;

  TvxBaseFile* file_;               // not owned
  bool forWrite_;
  TvxReleaseHandle release_;        // of the header image
  TvxBlockAccess* blockAccess_;     // not owned
  std::unique_ptr<TvxBaseFileHeaderAccess> main_;  // block 0's access, for a sub-engine's access
  uint8_t* header_ = nullptr;       // the header image
  TvxBaseTransaction* transaction_;  // the transaction given at creation
};

// One sub-engine's (or the file's own) handle on the blocks of a file.
class TvxBlockAccess : public TvxObject {
  VX_CLASS_INFO(TvxBlockAccess, TvxObject)
 public:
  // owner 0 and no main access: the file's own access. A sub-engine passes
  // its owner identifier and the file's own access (not owned).
  TvxBlockAccess(TvxBaseFile* file, int32_t owner, const std::string& baseName, TvxBlockAccess* main);
  TvxBlockAccess(const TvxBlockAccess&) = delete;
  TvxBlockAccess& operator=(const TvxBlockAccess&) = delete;

  // Usable bytes per block U.
  int32_t baGetUsableSize() const;
  // The image of `block` (bmGetBlock) after the header format checked it
  // against `block` and `owner` (8962); a failed check releases the image.
  uint8_t* baGetBlock(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release, bool forWrite,
                      int32_t owner);
  // The same for reading bytes the caller copies out once
  // (TvxBufferManager.bmGetBlockOnce, buffer manager invariant 296).
  uint8_t* baGetBlockOnce(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release, int32_t owner);
  // The same for a pass over the file's blocks one after the other
  // (TvxBufferManager.bmGetBlockScan, buffer manager invariant 344).
  uint8_t* baGetBlockScan(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release, int32_t owner);
  // The same for writing a few byte ranges through `patch`
  // (TvxBufferManager.bmGetBlockForPatch, buffer manager invariant 14).
  uint8_t* baGetBlockForPatch(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                              int32_t owner, TvxBlockPatch& patch);
  // The same through TvxBufferManager.bmGetWrittenBlockForPatch: writable
  // only when the transaction already writes the block.
  uint8_t* baGetWrittenBlockForPatch(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                                     int32_t owner, TvxBlockPatch& patch);
  // The same from a fresh slot of the transaction's kept blocks only
  // (TvxBufferManager.bmGetKeptForPatch, buffer manager invariant 17),
  // checked as above, inside the file as its writer sees it (what
  // baIsValidBlock asks); null when no slot serves it (nothing changed).
  uint8_t* baGetKeptForPatch(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                             int32_t owner, TvxBlockPatch& patch);
  // The image of `block` for reading as baGetBlock gives it, noting in
  // `held` what a write of it by `transaction` may take later
  // (TvxBufferManager.bmGetBlockHeld, buffer manager invariant 616).
  uint8_t* baGetBlockHeld(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release, int32_t owner,
                          TvxHeldWrite& held);
  // The image `held` keeps of `block` for a write by `transaction`
  // (checked when it was read), or null (TvxBufferManager.bmHeldForWrite).
  uint8_t* baHeldForWrite(TvxBaseTransaction* transaction, uint32_t block, const TvxHeldWrite& held) const;
  // What baGetBlock answers a reader (not for writing) when a hit serves it
  // (TvxBufferManager.bmTryReadHit) and the header format passes the image
  // without its raising check; null otherwise, with nothing held: the
  // caller then takes baGetBlock, which answers or raises. Only for a
  // reader that neither writes the file nor reads a snapshot, inside the
  // committed blocks (baIsValidBlock's answer for it).
  uint8_t* baTryReadHit(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release, int32_t owner) {
    if (block == 0 || block >= file_->GetCommittedUsedBlocks() ||
        (transaction && (file_->GetWriter() == transaction || transaction->IsSnapshot())))
      return nullptr;
    uint8_t* image = file_->GetBufferManager()->bmTryReadHit(file_, block, release);
    if (!image) return nullptr;
    const TvxBaseFileHeaderAccessFactory* factory = file_->GetHeaderAccessFactory();
    if (factory && !factory->PassesBlockHeader(image, block, owner)) {
      release.Release();
      return nullptr;
    }
    return image;
  }
  // The header access of this block access, header loaded; the caller owns it.
  std::unique_ptr<TvxBaseFileHeaderAccess> baOpenHeader(TvxBaseTransaction* transaction, bool forWrite);
  // Is `block` a block of the file as `transaction` sees it? Block 0 never is.
  bool baIsValidBlock(uint32_t block, TvxBaseTransaction* transaction);
  // baIsValidBlock or 15409 "Block number is either < 0, or >= number of blocks in file [%s, block %d]".
  void baCheckValidBlock(uint32_t block, TvxBaseTransaction* transaction);
  // Sequence number stored in the header (offset 8).
  uint64_t baGetHeaderSequence(TvxBaseTransaction* transaction);
  // New pass phrase of an encrypted file; only the file's own access (12289 otherwise).
  void baChangePassword(TvxBaseTransaction* transaction, const std::string& phrase);
  const std::string& baGetFileName() const;
  uint8_t* baGetCachedBlockForWrite(uint32_t block, TvxBaseTransaction* transaction);

  TvxBaseFile* GetFile() const { return file_; }
  int32_t GetOwnerID() const { return owner_; }
  // 0 for the file itself; a sub-engine's child header block, found on first use.
  uint32_t GetHeaderBlock() const { return headerBlock_; }
  void SetHeaderBlock(uint32_t block) { headerBlock_ = block; }
  TvxBlockAccess* GetMainAccess() const { return main_; }
  const std::string& GetBaseName() const { return baseName_; }

 private:
  // `image` after the header format checked it (a failed check releases it).
  uint8_t* baChecked(uint8_t* image, uint32_t block, TvxReleaseHandle& release, int32_t owner);

  TvxBaseFile* file_;       // not owned
  uint32_t headerBlock_ = 0;
  int32_t owner_;
  TvxBlockAccess* main_;    // not owned
  std::string baseName_;
};
