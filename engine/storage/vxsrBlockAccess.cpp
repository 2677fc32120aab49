// Block access of the sub-engines and the base of the header accesses.
#include "vxsrBlockAccess.h"

#include <cstring>

#include "vxsrBytes.h"

// ==== factory: header access creation ===================================================

TvxBaseFileHeaderAccess* TvxBaseFileHeaderAccessFactory::HeaderAccessClass(TvxBaseTransaction*, bool,
                                                                           TvxBlockAccess*) {
  throw EvxFileHeaderAccessException::CreateCode(vxec::CapabilityNotSupported);
}

TvxBaseFileHeaderAccess* TvxBaseFileHeaderAccessFactory::CreateHeaderAccess(TvxBaseTransaction* transaction,
                                                                            bool forWrite, TvxBlockAccess* access) {
  std::unique_ptr<TvxBaseFileHeaderAccess> result(HeaderAccessClass(transaction, forWrite, access));
  result->LoadHeader(transaction);
  return result.release();
}

// ==== TvxBaseFileHeaderAccess ============================================================

TvxBaseFileHeaderAccess::TvxBaseFileHeaderAccess(TvxBaseTransaction* transaction, bool forWrite,
                                                 TvxBlockAccess* access)
    : file_(access->GetFile()), forWrite_(forWrite), blockAccess_(access), transaction_(transaction) {}

TvxBaseFileHeaderAccess::~TvxBaseFileHeaderAccess() {
  release_.Release();
  header_ = nullptr;
  main_.reset();
}

void TvxBaseFileHeaderAccess::LoadHeader(TvxBaseTransaction* transaction) {
  release_.Release();
  header_ = nullptr;
  header_ = blockAccess_->baGetBlock(transaction, blockAccess_->GetHeaderBlock(), release_, forWrite_,
                                     blockAccess_->GetOwnerID());
}

uint8_t* TvxBaseFileHeaderAccess::AllocateZeroedBlock(TvxBaseTransaction* transaction, int32_t owner,
                                                      TvxReleaseHandle& release) {
  bool zeroed = false;
  uint8_t* image = haAllocateBlock(transaction, owner, release, zeroed);
  if (!zeroed) std::memset(image + 16, 0, static_cast<size_t>(file_->GetUsableSize() - 16));
  return image;
}

void TvxBaseFileHeaderAccess::SetEncryptionKey(const std::string&) {
  throw EvxFileHeaderAccessException::CreateCode(vxec::CapabilityNotSupported);
}

void TvxBaseFileHeaderAccess::MakeWritable(TvxBaseTransaction* transaction) {
  if (forWrite_) return;
  release_.Release();
  header_ = nullptr;
  forWrite_ = true;
  if (transaction) transaction_ = transaction;
  LoadHeader(transaction);
}

TvxBaseFileHeaderAccess* TvxBaseFileHeaderAccess::haAllocator(TvxBaseTransaction* transaction) {
  if (!forWrite_) haRaiseReadOnly();
  if (!main_) return this;
  main_->MakeWritable(transaction);
  return main_.get();
}

void TvxBaseFileHeaderAccess::haRaiseReadOnly() const {
  throw EvxFileHeaderAccessException::CreateCode(vxec::WriteFailure);
}

// ==== TvxBlockAccess ====================================================================

TvxBlockAccess::TvxBlockAccess(TvxBaseFile* file, int32_t owner, const std::string& baseName, TvxBlockAccess* main)
    : file_(file), owner_(owner), main_(main), baseName_(baseName) {}

int32_t TvxBlockAccess::baGetUsableSize() const { return file_->GetUsableSize(); }

uint8_t* TvxBlockAccess::baGetBlock(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                                    bool forWrite, int32_t owner) {
  return baChecked(file_->GetBufferManager()->bmGetBlock(file_, transaction, forWrite, block, release), block,
                   release, owner);
}

uint8_t* TvxBlockAccess::baGetBlockOnce(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                                        int32_t owner) {
  return baChecked(file_->GetBufferManager()->bmGetBlockOnce(file_, transaction, block, release), block, release,
                   owner);
}

uint8_t* TvxBlockAccess::baGetBlockScan(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                                        int32_t owner) {
  return baChecked(file_->GetBufferManager()->bmGetBlockScan(file_, transaction, block, release), block, release,
                   owner);
}

uint8_t* TvxBlockAccess::baGetBlockForPatch(TvxBaseTransaction* transaction, uint32_t block,
                                            TvxReleaseHandle& release, int32_t owner, TvxBlockPatch& patch) {
  return baChecked(file_->GetBufferManager()->bmGetBlockForPatch(file_, transaction, block, release, patch), block,
                   release, owner);
}

uint8_t* TvxBlockAccess::baGetWrittenBlockForPatch(TvxBaseTransaction* transaction, uint32_t block,
                                                   TvxReleaseHandle& release, int32_t owner, TvxBlockPatch& patch) {
  return baChecked(file_->GetBufferManager()->bmGetWrittenBlockForPatch(file_, transaction, block, release, patch),
                   block, release, owner);
}

uint8_t* TvxBlockAccess::baGetBlockHeld(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                                        int32_t owner, TvxHeldWrite& held) {
  uint8_t* image = file_->GetBufferManager()->bmGetBlockHeld(file_, transaction, block, release, held);
  try {
    return baChecked(image, block, release, owner);
  } catch (...) {
    held.Forget();
    throw;
  }
}

uint8_t* TvxBlockAccess::baHeldForWrite(TvxBaseTransaction* transaction, uint32_t block,
                                        const TvxHeldWrite& held) const {
  return file_->GetBufferManager()->bmHeldForWrite(file_, transaction, block, held);
}

uint8_t* TvxBlockAccess::baGetKeptForPatch(TvxBaseTransaction* transaction, uint32_t block, TvxReleaseHandle& release,
                                           int32_t owner, TvxBlockPatch& patch) {
  // A slot's transaction writes the file (17): the range check of baIsValidBlock is the writer's.
  if (block == 0 || block >= file_->GetWriterUsedBlocks()) return nullptr;
  uint8_t* image = file_->GetBufferManager()->bmGetKeptForPatch(file_, transaction, block, release, patch);
  return image ? baChecked(image, block, release, owner) : nullptr;
}

uint8_t* TvxBlockAccess::baChecked(uint8_t* image, uint32_t block, TvxReleaseHandle& release, int32_t owner) {
  TvxBaseFileHeaderAccessFactory* factory = file_->GetHeaderAccessFactory();
  if (!factory) return image;
  // Every row's get of its data block and leaves comes here: a block the
  // format passes goes without the virtual check; anything else goes to
  // the check, which raises.
  if (factory->PassesBlockHeader(image, block, owner)) return image;
  try {
    factory->CheckBlockHeader(image, block, owner);
  } catch (...) {
    release.Release();
    throw;
  }
  return image;
}

std::unique_ptr<TvxBaseFileHeaderAccess> TvxBlockAccess::baOpenHeader(TvxBaseTransaction* transaction, bool forWrite) {
  TvxBaseFileHeaderAccessFactory* factory = file_->GetHeaderAccessFactory();
  if (!factory) {
    // The header has not been read yet: reading block 0 creates the factory.
    TvxReleaseHandle release;
    file_->GetBufferManager()->bmGetBlock(file_, transaction, false, 0, release);
    release.Release();
    factory = file_->GetHeaderAccessFactory();
    if (!factory) throw EvxFileHeaderAccessException::CreateCode(vxec::CorruptHeader);
  }
  return std::unique_ptr<TvxBaseFileHeaderAccess>(factory->CreateHeaderAccess(transaction, forWrite, this));
}

bool TvxBlockAccess::baIsValidBlock(uint32_t block, TvxBaseTransaction* transaction) {
  if (block == 0) return false;
  if (transaction && file_->GetWriter() == transaction) return block < file_->GetWriterUsedBlocks();
  if (transaction && transaction->IsSnapshot()) {
    TvxPadlock& lock = file_->GetBufferManager()->GetPadlock();
    lock.Lock();
    TvxFileSnapShotLink* link = file_->GetSnapshotLink(transaction->GetSnapshotId());
    const uint32_t count = link ? link->GetUsedBlocks() : file_->GetCommittedUsedBlocks();
    lock.Unlock();
    return block < count;
  }
  return block < file_->GetCommittedUsedBlocks();
}

void TvxBlockAccess::baCheckValidBlock(uint32_t block, TvxBaseTransaction* transaction) {
  if (baIsValidBlock(block, transaction)) return;
  throw EvxFileHeaderAccessException::CreateCodeFmt(
      vxec::BlockOutOfRange, "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
      file_->GetFileName().c_str(), static_cast<int32_t>(block));
}

uint64_t TvxBlockAccess::baGetHeaderSequence(TvxBaseTransaction* transaction) {
  std::unique_ptr<TvxBaseFileHeaderAccess> header = baOpenHeader(transaction, false);
  return vxsr::GetU64(header->GetHeader() + 8);
}

void TvxBlockAccess::baChangePassword(TvxBaseTransaction* transaction, const std::string& phrase) {
  if (owner_ != 0 || main_ || !file_->GetEncryption())
    throw EvxFileHeaderAccessException::CreateCode(vxec::CapabilityNotSupported);
  std::unique_ptr<TvxBaseFileHeaderAccess> header = baOpenHeader(transaction, true);
  header->SetEncryptionKey(phrase);
}

const std::string& TvxBlockAccess::baGetFileName() const { return file_->GetFileName(); }

uint8_t* TvxBlockAccess::baGetCachedBlockForWrite(uint32_t block, TvxBaseTransaction* transaction) {
  return file_->GetBufferManager()->bmGetCachedBlockForWrite(file_, block, transaction);
}
