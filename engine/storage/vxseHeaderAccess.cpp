// The table file header formats "VX!1" (read and used, never created) and "VX!2".
#include "vxseHeaderAccess.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vxllFormat.h"
#include "vxsrBytes.h"
#include "vxsrEncryptionEngineBase.h"

using namespace vxsr;

namespace {

[[noreturn]] void RaiseCorruptHeader() { throw EvxFileHeaderAccessException::CreateCode(vxec::CorruptHeader); }


bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

std::string_view RefuseNewV1(std::string_view newSignature) {
  if (!newSignature.empty())
    throw Evx1xFileHeaderAccessException::CreateCodeMsg(vxec::CapabilityNotSupported,
                                                        "Can't create new files with v1 header");
  return newSignature;
}

// Entries of 8 bytes (owner, block) sorted by owner: the index of `owner`, or -1.
int32_t FindEntry(const uint8_t* entries, int32_t count, int32_t owner) {
  int32_t lo = 0, hi = count - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int32_t o = GetI32(entries + 8 * mid);
    if (o == owner) return mid;
    if (o < owner)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// Inserts (owner, block) in order into `count` of `capacity` entries. When
// they were full, the last entry falls out into (outOwner, outBlock) and
// the answer is true.
bool InsertEntry(uint8_t* entries, int32_t& count, int32_t capacity, int32_t owner, uint32_t block, int32_t& outOwner,
                 uint32_t& outBlock) {
  int32_t at = 0;
  while (at < count && GetI32(entries + 8 * at) < owner) ++at;
  const bool full = count == capacity;
  if (full) {
    outOwner = GetI32(entries + 8 * (count - 1));
    outBlock = GetU32(entries + 8 * (count - 1) + 4);
    if (at == count) {  // the new entry itself falls out
      outOwner = owner;
      outBlock = block;
      return true;
    }
  }
  const int32_t last = full ? count - 1 : count;
  std::memmove(entries + 8 * (at + 1), entries + 8 * at, static_cast<size_t>(8 * (last - at)));
  PutI32(entries + 8 * at, owner);
  PutU32(entries + 8 * at + 4, block);
  if (!full) ++count;
  return full;
}

}  // namespace

// ==== factories =============================================================================

TvxCommonFileHeaderAccessFactory::TvxCommonFileHeaderAccessFactory(std::string_view newSignature, TvxBaseFile* file,
                                                                   uint8_t* h, int32_t trailerSize)
    : TvxBaseFileHeaderAccessFactory(newSignature, file, h) {
  if (!newSignature.empty()) {
    const int32_t size = file->GetBlockSize();
    std::memset(h, 0, static_cast<size_t>(size));
    std::memcpy(h, newSignature.data(), std::min<size_t>(newSignature.size(), 4));
    h[vxhdr::BlockSizeCode] = file->GetBlockSizeCode();
    const int32_t usable = size -
                           (file->GetEncryptionEngineName().empty()
                                ? 0
                                : vxGetBlockOverhead(file->GetEncryptionEngineName(), vxEncryptionUser,
                                                     file->GetBlockSizeCode())) -
                           trailerSize;
    PutI32(h + vxhdr::UsableSize, usable);
    file->SetUsableSize(usable);
    PutShortString(h + vxhdr::EncryptionName, file->GetEncryptionEngineName(), 31);
    PutShortString(h + vxhdr::StreamName, file->GetStreamEngineName(), 31);
    PutU32(h + vxhdr::UsedBlocks, 1);
    file->SetCommittedUsedBlocks(1);
    file->SetWriterUsedBlocks(1);
    PutU32(h + vxhdr::FreeCount, 0);
    PutI32(h + vxhdr::FreeFirst, -1);
    if (file->GetCreatorVersion() == 0) file->SetCreatorVersion(vxNewFileCreatorVersion);
    PutI32(h + vxhdr::CreatorVersion, file->GetCreatorVersion());
    return;
  }
  file->SetBlockSizeCode(h[vxhdr::BlockSizeCode]);
  const int32_t usable = GetI32(h + vxhdr::UsableSize);
  const uint32_t used = GetU32(h + vxhdr::UsedBlocks);
  if (usable < 512 || usable > file->GetBlockSize() - trailerSize || used == 0 || h[vxhdr::EncryptionName] > 31 ||
      h[vxhdr::StreamName] > 31)
    RaiseCorruptHeader();
  file->SetUsableSize(usable);
  file->SetCommittedUsedBlocks(used);
  file->SetEncryptionEngineName(GetShortString(h + vxhdr::EncryptionName));
  file->SetStreamEngineName(GetShortString(h + vxhdr::StreamName));
  file->SetCreatorVersion(GetI32(h + vxhdr::CreatorVersion));
}

uint32_t TvxCommonFileHeaderAccessFactory::GetUsedBlocks(const uint8_t* header) const {
  return GetU32(header + vxhdr::UsedBlocks);
}

Tvx1xFileHeaderAccessFactory::Tvx1xFileHeaderAccessFactory(std::string_view newSignature, TvxBaseFile* file,
                                                           uint8_t* header)
    : TvxCommonFileHeaderAccessFactory(RefuseNewV1(newSignature), file, header, GetTrailerSize()) {}

TvxBaseFileHeaderAccess* Tvx1xFileHeaderAccessFactory::HeaderAccessClass(TvxBaseTransaction* transaction,
                                                                         bool forWrite, TvxBlockAccess* access) {
  return new Tvx1xFileHeaderAccess(transaction, forWrite, access);
}

void Tvx1xFileHeaderAccessFactory::CheckUse(const TvxDataDictionary*, bool creating) {
  if (creating)
    throw Evx1xFileHeaderAccessException::CreateCodeMsg(vxec::CapabilityNotSupported,
                                                        "Can't create new files with v1 header");
}

TvxBaseFileHeaderAccessFactory* Tvx1xFileHeaderAccessFactory::Create(std::string_view sig, TvxBaseFile* file,
                                                                     uint8_t* header) {
  return new Tvx1xFileHeaderAccessFactory(sig, file, header);
}

Tvx2xFileHeaderAccessFactory::Tvx2xFileHeaderAccessFactory(std::string_view newSignature, TvxBaseFile* file,
                                                           uint8_t* h)
    : TvxCommonFileHeaderAccessFactory(newSignature, file, h, GetTrailerSize()) {
  ownerAtUsableSize_ = true;  // as CheckBlockHeader and GetBlockOwnerID below check and read
  const int32_t usable = file->GetUsableSize();
  if (!newSignature.empty()) {
    const int32_t k = vxGetKeyCheckSize(file->GetEncryptionEngineName(), file->GetEncryptionKind());
    if (k < 0 || k > usable - vxhdr::Directory - 2) RaiseCorruptHeader();
    PutU16(h + vxhdr::KeyCheckSize, static_cast<uint16_t>(k));
    PutU16(h + vxhdr::SectionEnd, static_cast<uint16_t>(usable - k - 1));
    h[vxhdr::Directory] = 0;
    return;
  }
  const int32_t k = GetU16(h + vxhdr::KeyCheckSize);
  const int32_t e = GetU16(h + vxhdr::SectionEnd);
  if (usable > 65536 || e <= vxhdr::Directory || e > usable - 1 - k) RaiseCorruptHeader();
}

TvxBaseFileHeaderAccess* Tvx2xFileHeaderAccessFactory::HeaderAccessClass(TvxBaseTransaction* transaction,
                                                                         bool forWrite, TvxBlockAccess* access) {
  return new Tvx2xFileHeaderAccess(transaction, forWrite, access);
}

void Tvx2xFileHeaderAccessFactory::CheckBlockHeader(const uint8_t* image, uint32_t block, int32_t owner) const {
  TvxBaseFileHeaderAccessFactory::CheckBlockHeader(image, block, owner);
  if (owner == 0) return;
  const int32_t found = GetBlockOwnerID(image);
  if (found != owner)
    throw Evx2xFileHeaderAccessException::CreateCodeFmt(
        vxec::CorruptBlock, "Expected BlockOwnerID %d but found %d in file \"%s\" for block %d", owner, found,
        file_->GetFileName().c_str(), static_cast<int32_t>(GetU32(image + 4)));
}

void Tvx2xFileHeaderAccessFactory::CheckBlockNumber(const uint8_t* image, uint32_t block) const {
  // Runs once for every block a write-back writes: the common case (the
  // stored number right, a data block's owner in range) reads three words
  // and makes no text; the messages are made only for a bad block.
  const bool numberRight = GetU32(image + 4) == block;
  const int32_t owner = block == 0 ? 0 : GetBlockOwnerID(image);
  if (numberRight && block != 0 && owner >= 0 && owner <= file_->GetHighestOwnerID() &&
      owner != vxOwnerChildHeaderOverflow && owner != vxOwnerFreeBlockMap)
    return;
  TvxBaseFileHeaderAccessFactory::CheckBlockNumber(image, block);
  const std::string signature(reinterpret_cast<const char*>(image), 4);
  const char* name = file_->GetFileName().c_str();
  if (block == 0) {
    if (signature != "VX!2")
      throw Evx2xFileHeaderAccessException::CreateCodeMsg(vxec::CorruptBlock, "Block 0 has not the correct signature");
    return;
  }
  if (owner == vxOwnerChildHeaderOverflow) {
    if (signature != "CHOF")
      throw Evx2xFileHeaderAccessException::CreateCodeFmt(
          vxec::CorruptBlock,
          "Block %d in file \"%s\" has the BlockOwnerID of a child header overflow block but has a signature of \"%s\"",
          static_cast<int32_t>(block), name, signature.c_str());
  } else if (owner == vxOwnerFreeBlockMap) {
    if (signature != "FBMH")
      throw Evx2xFileHeaderAccessException::CreateCodeFmt(
          vxec::CorruptBlock,
          "Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature of \"%s\"",
          static_cast<int32_t>(block), name, signature.c_str());
  } else if (owner < 0 || owner > file_->GetHighestOwnerID()) {
    throw Evx2xFileHeaderAccessException::CreateCodeFmt(
        vxec::CorruptBlock,
        "Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The header signature "
        "is \"%s\"",
        file_->GetHighestOwnerID(), owner, name, static_cast<int32_t>(block), signature.c_str());
  }
}

int32_t Tvx2xFileHeaderAccessFactory::GetBlockOwnerID(const uint8_t* image) const {
  return GetI32(image + file_->GetUsableSize());
}

uint8_t* Tvx2xFileHeaderAccessFactory::GetKeyCheckData(uint8_t* header) const {
  const int32_t k = GetU16(header + vxhdr::KeyCheckSize);
  if (k <= 0) return nullptr;
  return header + GetI32(header + vxhdr::UsableSize) - k - 1;
}

TvxBaseFileHeaderAccessFactory* Tvx2xFileHeaderAccessFactory::Create(std::string_view sig, TvxBaseFile* file,
                                                                     uint8_t* header) {
  return new Tvx2xFileHeaderAccessFactory(sig, file, header);
}

// ==== common header access ================================================================

uint32_t TvxCommonFileHeaderAccess::GetUsedBlocks() {
  if (main_) return main_->GetUsedBlocks();
  return GetU32(header_ + vxhdr::UsedBlocks);
}

uint8_t* TvxCommonFileHeaderAccess::chAppendBlock(TvxBaseTransaction* transaction, TvxReleaseHandle& release,
                                                  bool& zeroed) {
  const uint32_t used = GetU32(header_ + vxhdr::UsedBlocks);
  const uint32_t max = file_->GetMaxBlockCount();
  if ((max != 0 && used >= max) || used == UINT32_MAX) throw EvxFileHeaderAccessException::CreateCode(vxec::TableFull);
  uint8_t* image = file_->GetBufferManager()->bmGetNewBlock(file_, transaction, used, release, &zeroed);
  PutU32(image + 4, used);
  PutU32(header_ + vxhdr::UsedBlocks, used + 1);
  file_->SetWriterUsedBlocks(used + 1);
  return image;
}

// ==== "VX!1" ================================================================================

uint8_t* Tvx1xFileHeaderAccess::haAllocateBlock(TvxBaseTransaction* transaction, int32_t owner,
                                                TvxReleaseHandle& release, bool& zeroed) {
  TvxBaseFileHeaderAccess* allocator = haAllocator(transaction);
  if (allocator != this) return allocator->haAllocateBlock(transaction, owner, release, zeroed);
  zeroed = false;
  const int32_t head = GetI32(header_ + vxhdr::FreeFirst);
  if (head == -1) return chAppendBlock(transaction, release, zeroed);
  if (head <= 0 || static_cast<uint32_t>(head) >= GetU32(header_ + vxhdr::UsedBlocks)) RaiseCorruptHeader();
  uint8_t* image = blockAccess_->baGetBlock(transaction, static_cast<uint32_t>(head), release, true, 0);
  PutI32(header_ + vxhdr::FreeFirst, GetI32(image + 16));
  const uint32_t count = GetU32(header_ + vxhdr::FreeCount);
  if (count > 0) PutU32(header_ + vxhdr::FreeCount, count - 1);
  PutU32(image + 4, static_cast<uint32_t>(head));
  return image;
}

void Tvx1xFileHeaderAccess::FreeBlock(TvxBaseTransaction* transaction, uint8_t* image) {
  TvxBaseFileHeaderAccess* allocator = haAllocator(transaction);
  if (allocator != this) return allocator->FreeBlock(transaction, image);
  const uint32_t block = GetU32(image + 4);
  if (block == 0) throw EvxFileHeaderAccessException::CreateCode(vxec::CorruptBlock);
  std::memcpy(image, "DEAD", 4);
  PutI32(image + 16, GetI32(header_ + vxhdr::FreeFirst));
  PutI32(header_ + vxhdr::FreeFirst, static_cast<int32_t>(block));
  PutU32(header_ + vxhdr::FreeCount, GetU32(header_ + vxhdr::FreeCount) + 1);
}

int32_t Tvx1xFileHeaderAccess::FindOrAddSection(const std::string& name, int32_t, bool, bool forWrite) {
  if (forWrite && !forWrite_) haRaiseReadOnly();
  static const struct {
    const char* name;
    int32_t offset;
  } sections[] = {{"Encryption", 256}, {"Stream", 512},  {"AutoInc", 768},
                  {"Record", 1024},    {"Blob", 1280},   {"Indices", 1536}};
  for (const auto& s : sections)
    if (SameName(name, s.name)) return s.offset;
  throw Evx1xFileHeaderAccessException::CreateCodeMsg(vxec::CapabilityNotSupported,
                                                      "Custom HeaderSections are not supported in a v1 header");
}

// ==== "VX!2" ================================================================================

void Tvx2xFileHeaderAccess::LoadHeader(TvxBaseTransaction* transaction) {
  if (blockAccess_->GetOwnerID() != 0 && blockAccess_->GetMainAccess()) {
    if (!main_) main_ = blockAccess_->GetMainAccess()->baOpenHeader(transaction, false);
    if (blockAccess_->GetHeaderBlock() == 0) blockAccess_->SetHeaderBlock(haFindChildHeader(transaction));
  }
  TvxBaseFileHeaderAccess::LoadHeader(transaction);
}

uint32_t Tvx2xFileHeaderAccess::haFindChildHeader(TvxBaseTransaction* transaction) {
  const int32_t owner = blockAccess_->GetOwnerID();
  TvxBlockAccess* fileAccess = blockAccess_->GetMainAccess();
  int32_t section;
  if (transaction) {
    main_->MakeWritable(transaction);
    section = main_->FindOrAddSection("SubHeaders", vxhdr::SubHeadersSize, true, true);
  } else {
    try {
      section = main_->FindOrAddSection("SubHeaders", vxhdr::SubHeadersSize, true, false);
    } catch (EvxBaseException& e) {
      if (e.GetErrorCode() == vxec::ObjectNotFound) RaiseCorruptHeader();
      throw;
    }
  }
  const uint8_t* s = main_->GetHeader() + section;
  const int32_t count = s[vxhdr::SubHeadersCount];
  if (count > vxhdr::SubHeadersEntries) RaiseCorruptHeader();
  bool searched = false;
  if (count > 0 && owner <= GetI32(s + 8 * (count - 1))) {
    searched = true;
    const int32_t at = FindEntry(s, count, owner);
    if (at >= 0) return GetU32(s + 8 * at + 4);
  }
  if (!searched) {
    // Walk the overflow chain to the block whose range holds the owner.
    const int32_t usable = file_->GetUsableSize();
    uint32_t block = GetU32(s + vxhdr::SubHeadersOverflow);
    uint32_t steps = 0;
    while (block != 0) {
      if (++steps > file_->GetCommittedUsedBlocks() + file_->GetWriterUsedBlocks()) RaiseCorruptHeader();
      TvxReleaseHandle pin;
      const uint8_t* image = fileAccess->baGetBlock(transaction, block, pin, false, vxOwnerChildHeaderOverflow);
      const int32_t capacity = GetU16(image + 20);
      const int32_t n = GetU16(image + 22);
      if (n > capacity || capacity > (usable - 24) / 8) RaiseCorruptHeader();
      if (n > 0 && GetI32(image + 24 + 8 * (n - 1)) >= owner) {
        const int32_t at = FindEntry(image + 24, n, owner);
        if (at >= 0) return GetU32(image + 24 + 8 * at + 4);
        break;
      }
      block = GetU32(image + 16);
    }
  }
  if (!transaction) RaiseCorruptHeader();
  // Not found: a new child header for the owner.
  const int32_t usable = file_->GetUsableSize();
  uint32_t block;
  {
    TvxReleaseHandle pin;
    // Bytes 0 .. 15 are all written below.
    uint8_t* image = main_->AllocateZeroedBlock(transaction, owner, pin);
    block = GetU32(image + 4);
    std::memcpy(image, "VX!2", 4);
    PutU32(image + 4, block);
    PutU64(image + 8, transaction->GetSequence());
    PutU16(image + vxhdr::SectionEnd, static_cast<uint16_t>(usable - 1));
    PutI32(image + usable, owner);
  }
  haInsertChildHeader(transaction, section, owner, block);
  return block;
}

void Tvx2xFileHeaderAccess::haInsertChildHeader(TvxBaseTransaction* transaction, int32_t section, int32_t owner,
                                                uint32_t block) {
  TvxBlockAccess* fileAccess = blockAccess_->GetMainAccess();
  uint8_t* s = main_->GetHeader() + section;
  int32_t count = s[vxhdr::SubHeadersCount];
  int32_t carryOwner = owner;
  uint32_t carryBlock = block;
  if (count < vxhdr::SubHeadersEntries || owner < GetI32(s + 8 * (count - 1))) {
    const bool out = InsertEntry(s, count, vxhdr::SubHeadersEntries, owner, block, carryOwner, carryBlock);
    s[vxhdr::SubHeadersCount] = static_cast<uint8_t>(count);
    if (!out) return;
  }
  // The entry that fell out travels along the overflow chain.
  uint32_t last = 0;
  uint32_t current = GetU32(s + vxhdr::SubHeadersOverflow);
  uint32_t steps = 0;
  while (current != 0) {
    if (++steps > file_->GetWriterUsedBlocks()) RaiseCorruptHeader();
    TvxReleaseHandle pin;
    uint8_t* image = fileAccess->baGetBlock(transaction, current, pin, true, vxOwnerChildHeaderOverflow);
    const int32_t capacity = GetU16(image + 20);
    int32_t n = GetU16(image + 22);
    if (n < capacity || carryOwner < GetI32(image + 24 + 8 * (n - 1))) {
      const bool out = InsertEntry(image + 24, n, capacity, carryOwner, carryBlock, carryOwner, carryBlock);
      PutU16(image + 22, static_cast<uint16_t>(n));
      if (!out) return;
    }
    last = current;
    current = GetU32(image + 16);
  }
  // Left at the end of the chain: a new overflow block.
  const int32_t usable = file_->GetUsableSize();
  uint32_t fresh;
  {
    TvxReleaseHandle pin;
    uint8_t* image = main_->AllocateZeroedBlock(transaction, vxOwnerChildHeaderOverflow, pin);
    fresh = GetU32(image + 4);
    std::memcpy(image, "CHOF", 4);
    PutU32(image + 16, 0);
    PutU16(image + 20, static_cast<uint16_t>((usable - 24) / 8));
    PutU16(image + 22, 1);
    PutI32(image + 24, carryOwner);
    PutU32(image + 28, carryBlock);
  }
  if (last == 0) {
    PutU32(main_->GetHeader() + section + vxhdr::SubHeadersOverflow, fresh);
  } else {
    TvxReleaseHandle pin;
    uint8_t* previous = fileAccess->baGetBlock(transaction, last, pin, true, vxOwnerChildHeaderOverflow);
    PutU32(previous + 16, fresh);
  }
}

uint8_t* Tvx2xFileHeaderAccess::haAllocateBlock(TvxBaseTransaction* transaction, int32_t owner,
                                                TvxReleaseHandle& release, bool& zeroed) {
  TvxBaseFileHeaderAccess* allocator = haAllocator(transaction);
  if (allocator != this) return allocator->haAllocateBlock(transaction, owner, release, zeroed);
  zeroed = false;  // a map block or a freed block keeps its bytes
  uint8_t* h = header_;
  const int32_t usable = file_->GetUsableSize();
  const uint32_t used = GetU32(h + vxhdr::UsedBlocks);
  uint32_t held = GetU32(h + vxhdr::FreeCount);
  if (held > vxhdr::FreeSlotCount) RaiseCorruptHeader();
  if (held == 0) {
    // Refill the header array from the first free-block-map block.
    while (held < 15 && GetI32(h + vxhdr::FreeFirst) != -1) {
      const uint32_t mapBlock = GetU32(h + vxhdr::FreeFirst);
      if (mapBlock == 0 || mapBlock >= used) RaiseCorruptHeader();
      TvxReleaseHandle pin;
      uint8_t* map = blockAccess_->baGetBlock(transaction, mapBlock, pin, true, vxOwnerFreeBlockMap);
      uint32_t n = GetU32(map + 24);
      if (n > GetU32(map + 20) || GetU32(map + 20) > static_cast<uint32_t>((usable - 28) / 4)) RaiseCorruptHeader();
      const uint32_t take = std::min<uint32_t>(15 - held, n);
      for (uint32_t i = n - take; i < n; ++i)
        PutU32(h + vxhdr::FreeSlots + 4 * held++, GetU32(map + 28 + 4 * i));
      n -= take;
      PutU32(map + 24, n);
      PutU32(h + vxhdr::FreeCount, held);
      if (n == 0) {
        // The emptied map block is itself the new block.
        PutI32(h + vxhdr::FreeFirst, GetI32(map + 16));
        PutI32(map + usable, owner);
        PutU32(map + 4, mapBlock);
        release = std::move(pin);  // the caller's handle now pins the map block
        return map;
      }
    }
  }
  uint8_t* image;
  uint32_t block;
  if (held > 0) {
    block = GetU32(h + vxhdr::FreeSlots + 4 * (held - 1));
    if (block == 0 || block >= used) RaiseCorruptHeader();
    {
      // F1: a free slot names a freed block (owner 0); one still in use is
      // never handed out a second time.
      TvxReleaseHandle pin;
      const uint8_t* old = file_->GetBufferManager()->bmGetBlock(file_, transaction, false, block, pin);
      const int32_t inUse = GetI32(old + usable);
      if (inUse != 0)
        throw Evx2xFileHeaderAccessException::CreateCodeFmt(
            vxec::CorruptHeader,
            "The free block list of file \"%s\" names block %d, which is in use by owner %d",
            file_->GetFileName().c_str(), static_cast<int32_t>(block), inUse);
    }
    image = file_->GetBufferManager()->bmGetNewBlock(file_, transaction, block, release, &zeroed);
    PutU32(h + vxhdr::FreeCount, held - 1);
  } else {
    image = chAppendBlock(transaction, release, zeroed);
    block = GetU32(image + 4);
  }
  PutU32(image + 4, block);
  PutI32(image + usable, owner);
  return image;
}

void Tvx2xFileHeaderAccess::FreeBlock(TvxBaseTransaction* transaction, uint8_t* image) {
  TvxBaseFileHeaderAccess* allocator = haAllocator(transaction);
  if (allocator != this) return allocator->FreeBlock(transaction, image);
  uint8_t* h = header_;
  const int32_t usable = file_->GetUsableSize();
  const uint32_t block = GetU32(image + 4);
  if (block == 0) throw EvxFileHeaderAccessException::CreateCode(vxec::CorruptBlock);
  PutI32(image + usable, 0);
  uint32_t held = GetU32(h + vxhdr::FreeCount);
  if (held > vxhdr::FreeSlotCount) RaiseCorruptHeader();
  bool becameMap = false;
  if (held == vxhdr::FreeSlotCount) {
    bool filledPrevious = false;
    while (held > 5) {
      const int32_t first = GetI32(h + vxhdr::FreeFirst);
      TvxReleaseHandle pin;
      uint8_t* map;
      if (first == -1 || filledPrevious) {
        if (becameMap) break;
        // The block being freed becomes the new first map block.
        map = image;
        std::memset(map + 16, 0, static_cast<size_t>(usable - 16));
        std::memcpy(map, "FBMH", 4);
        PutI32(map + 16, first);
        PutU32(map + 20, static_cast<uint32_t>((usable - 28) / 4));
        PutU32(map + 24, 0);
        PutI32(map + usable, vxOwnerFreeBlockMap);
        PutI32(h + vxhdr::FreeFirst, static_cast<int32_t>(block));
        becameMap = true;
      } else {
        map = blockAccess_->baGetBlock(transaction, static_cast<uint32_t>(first), pin, true, vxOwnerFreeBlockMap);
        PutI32(map + usable, vxOwnerFreeBlockMap);
      }
      const uint32_t capacity = GetU32(map + 20);
      uint32_t n = GetU32(map + 24);
      if (n > capacity || capacity > static_cast<uint32_t>((usable - 28) / 4)) RaiseCorruptHeader();
      const uint32_t move = std::min(held - 5, capacity - n);
      for (uint32_t i = 0; i < move; ++i)
        PutU32(map + 28 + 4 * (n + i), GetU32(h + vxhdr::FreeSlots + 4 * (held - move + i)));
      n += move;
      held -= move;
      PutU32(map + 24, n);
      filledPrevious = n == capacity;
    }
  }
  if (!becameMap) {
    std::memcpy(image, "DEAD", 4);
    PutU32(h + vxhdr::FreeSlots + 4 * held, block);
    ++held;
  }
  PutU32(h + vxhdr::FreeCount, held);
  if (!becameMap) file_->GetBufferManager()->bmDiscardBlock(file_, block, transaction);
}

int32_t Tvx2xFileHeaderAccess::FindOrAddSection(const std::string& name, int32_t size, bool mayExist, bool forWrite) {
  if (forWrite && !forWrite_) haRaiseReadOnly();
  uint8_t* h = header_;
  const int32_t usable = file_->GetUsableSize();
  const int32_t end = GetU16(h + vxhdr::SectionEnd);
  if (end <= vxhdr::Directory || end > usable - 1) RaiseCorruptHeader();
  int32_t pos = vxhdr::Directory;
  int32_t lower = end;  // where the data of the last entry begin
  // The directory ends at a 0 length byte, or where the section data begin.
  while (pos < lower && h[pos] != 0) {
    const int32_t length = h[pos];
    if (pos + 3 + length > lower) RaiseCorruptHeader();
    const std::string_view entry(reinterpret_cast<const char*>(h + pos + 1), static_cast<size_t>(length));
    const int32_t offset = GetU16(h + pos + 1 + length);
    if (offset > lower || offset < pos + 3 + length) RaiseCorruptHeader();
    if (SameName(entry, name)) {
      if (forWrite && !mayExist) throw Evx2xFileHeaderAccessException::CreateCode(vxec::NameNotUnique);
      if (lower - offset != size) RaiseCorruptHeader();
      return offset;
    }
    lower = offset;
    pos += 3 + length;
  }
  if (!forWrite) throw Evx2xFileHeaderAccessException::CreateCode(vxec::ObjectNotFound);
  const int32_t length = static_cast<int32_t>(std::min<size_t>(name.size(), 255));
  // Entry, its terminating 0 and the data must fit between here and the last data.
  if (size < 0 || lower - pos < length + size + 4)
    throw Evx2xFileHeaderAccessException::CreateCodeMsg(vxec::OutOfMemory, "File header is full");
  const int32_t offset = lower - size;
  PutShortString(h + pos, name, 255);
  PutU16(h + pos + 1 + length, static_cast<uint16_t>(offset));
  h[pos + 3 + length] = 0;
  std::memset(h + offset, 0, static_cast<size_t>(size));
  return offset;
}

void Tvx2xFileHeaderAccess::SetEncryptionKey(const std::string& phrase) {
  if (!forWrite_) haRaiseReadOnly();
  uint8_t* keyCheck = blockAccess_->GetOwnerID() == 0 ? file_->GetHeaderAccessFactory()->GetKeyCheckData(header_) : nullptr;
  auto* engine = dynamic_cast<TvxBaseEncryptionEngine*>(file_->GetEncryption());
  if (!keyCheck || !engine) throw Evx2xFileHeaderAccessException::CreateCode(vxec::CapabilityNotSupported);
  engine->ChangeKey(keyCheck, phrase);
}

// ==== unit start-up ===========================================================================

void vxseHeaderAccessInit() {
  TvxHeaderAccessFactoryClass v1;
  v1.Create = &Tvx1xFileHeaderAccessFactory::Create;
  v1.CheckUse = &Tvx1xFileHeaderAccessFactory::CheckUse;
  v1.GetTrailerSize = &Tvx1xFileHeaderAccessFactory::GetTrailerSize;
  vxRegisterHeaderAccessFactory(v1, "VX!1");
  TvxHeaderAccessFactoryClass v2;
  v2.Create = &Tvx2xFileHeaderAccessFactory::Create;
  v2.CheckUse = &Tvx2xFileHeaderAccessFactory::CheckUse;
  v2.GetTrailerSize = &Tvx2xFileHeaderAccessFactory::GetTrailerSize;
  vxRegisterHeaderAccessFactory(v2, "VX!2");
}

void vxseHeaderAccessFini() {
  vxUnregisterHeaderAccessFactory(&Tvx1xFileHeaderAccessFactory::Create);
  vxUnregisterHeaderAccessFactory(&Tvx2xFileHeaderAccessFactory::Create);
}

// ==== free-block map check (F1-F3) ============================================================

void Tvx2xFileHeaderAccess::CheckFreeBlockMap(TvxBaseTransaction* transaction) {
  if (main_) return static_cast<Tvx2xFileHeaderAccess*>(main_.get())->CheckFreeBlockMap(transaction);
  const char* name = file_->GetFileName().c_str();
  auto broken = [name](const char* label, const std::string& what) {
    throw Evx2xFileHeaderAccessException::CreateCodeFmt(vxec::CorruptHeader,
                                                        "Free-block map invariant %s broken in file \"%s\": %s", label,
                                                        name, what.c_str());
  };
  const uint8_t* h = header_;
  const int32_t usable = file_->GetUsableSize();
  const uint32_t used = GetU32(h + vxhdr::UsedBlocks);
  TvxBufferManager* bm = file_->GetBufferManager();
  std::vector<uint32_t> named;
  auto name_block = [&](uint32_t block, const char* where) {
    if (block == 0 || block >= used) broken("F1", vxFormat("%s names block %u of %u", where, block, used));
    if (std::find(named.begin(), named.end(), block) != named.end())
      broken("F2", vxFormat("block %u is named twice", block));
    named.push_back(block);
  };
  const uint32_t held = GetU32(h + vxhdr::FreeCount);
  if (held > vxhdr::FreeSlotCount) broken("F3", vxFormat("%u numbers in the header", held));
  for (uint32_t i = 0; i < held; ++i) name_block(GetU32(h + vxhdr::FreeSlots + 4 * i), "a header slot");
  std::vector<uint32_t> maps;
  for (int32_t next = GetI32(h + vxhdr::FreeFirst); next != -1;) {
    const auto map = static_cast<uint32_t>(next);
    if (map == 0 || map >= used) broken("F3", vxFormat("the chain names block %d", next));
    if (std::find(maps.begin(), maps.end(), map) != maps.end()) broken("F3", "the chain visits a block twice");
    maps.push_back(map);
    TvxReleaseHandle pin;
    const uint8_t* image = bm->bmGetBlock(file_, transaction, false, map, pin);
    if (std::memcmp(image, "FBMH", 4) != 0 || GetI32(image + usable) != vxOwnerFreeBlockMap)
      broken("F3", vxFormat("block %u in the chain is no free-block map block", map));
    const uint32_t capacity = GetU32(image + 20), count = GetU32(image + 24);
    if (capacity != static_cast<uint32_t>((usable - 28) / 4) || count > capacity)
      broken("F3", vxFormat("map block %u holds %u of %u numbers", map, count, capacity));
    for (uint32_t i = 0; i < count; ++i) name_block(GetU32(image + 28 + 4 * i), "a map block");
    next = GetI32(image + 16);
  }
  for (uint32_t map : maps)
    if (std::find(named.begin(), named.end(), map) != named.end())
      broken("F2", vxFormat("map block %u is named as free", map));
  for (uint32_t block : named) {
    TvxReleaseHandle pin;
    const uint8_t* image = bm->bmGetBlock(file_, transaction, false, block, pin);
    if (const int32_t owner = GetI32(image + usable); owner != 0)
      broken("F1", vxFormat("free block %u is in use by owner %d", block, owner));
  }
}
