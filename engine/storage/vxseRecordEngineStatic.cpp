// The static record engine, registered in the "Record" kind as "vx1xDefault" and "Static".
#include "vxseRecordEngineStatic.h"

#include <algorithm>
#include <cstring>

#include "vxsdFilterEngineBase.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"
#include "vxsrTimeoutHandling.h"

using vxsr::GetU16;
using vxsr::GetU32;
using vxsr::PutU16;
using vxsr::PutU32;

namespace {

// Header section fields.
constexpr int kCount = 0, kFirst = 4, kLast = 8, kFree = 12, kFreeHead = 16, kSectionSize = 20;
// Data block fields.
constexpr int kNext = 16, kPrior = 20, kNextFree = 24, kFirstFree = 28, kUsed = 30, kBitmap = 32;

struct THeld {
  TvxReleaseHandle Handle;
  ~THeld() { Handle.Release(); }
};

bool Active(TvxBaseFilterEngine* filter) { return filter && filter->GetActive(); }
bool BitSet(const uint8_t* image, uint16_t slot) {
  return (image[kBitmap + (slot - 1) / 8] >> ((slot - 1) % 8)) & 1;
}
void SlotTick(uint32_t counter) {
  if (counter % 1000 == 2) vxCheckTimeout();
}

TvxDataDictionary* DictionaryOf(TvxDictionaryItem* item) {
  return item ? static_cast<TvxDataDictionary*>(item->GetAncestor(TvxDataDictionary::ClassInfo())) : nullptr;
}

// Fills the record variable and answers the address handed to the callback.
const uint8_t* Handout(const uint8_t* record, uint8_t** recordVar, bool copy, uint16_t length) {
  if (!recordVar) return record;
  if (copy) {
    std::memcpy(*recordVar, record, length);
    return *recordVar;
  }
  *recordVar = const_cast<uint8_t*>(record);
  return record;
}

}  // namespace

TvxStaticRecordEngine::TGeometry TvxStaticRecordEngine::Geometry(int32_t usable, uint16_t recordLength) {
  const uint32_t U = static_cast<uint32_t>(usable), R = recordLength;
  if (U <= 32) throw EvxStaticRecordEngineException::CreateCodeMsg(vxec::RecordTooLarge,
                                                                  "Maximum record size has been exceeded");
  const uint32_t P = ((U - 32) * 8) / (R * 8 + 1);
  // R3: no division by zero below.
  if (P == 0 || P > 0xFFFF)
    throw EvxStaticRecordEngineException::CreateCodeMsg(vxec::RecordTooLarge, "Maximum record size has been exceeded");
  const uint32_t B = (P + 7) / 8;
  uint32_t S = ((U - (B + 32)) / P) & 0xFFFF;
  for (int k = 0; k < 16; ++k) {
    const uint32_t cleared = S & ~(1u << k);
    if (cleared < R) break;
    S = cleared;
  }
  const uint32_t O = U - S * P;
  return TGeometry{static_cast<uint16_t>(P), static_cast<uint16_t>(B), static_cast<uint16_t>(S),
                   static_cast<uint16_t>(O)};
}

TvxStaticRecordEngine::TvxStaticRecordEngine(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction* transaction,
                                             const TvxBlockAccessArray& accesses)
    : TvxBaseRecordEngine(descriptor, transaction, accesses) {
  // R5
  if (recordLength_ < 2)
    throw EvxStaticRecordEngineException::CreateCodeFmt(vxec::InvalidParameter, "Invalid record length: %d",
                                                        static_cast<int>(recordLength_));
  // R3: also on an existing file.
  geo_ = Geometry(access_->baGetUsableSize(), recordLength_);
  if (TvxDataDictionary* d = DictionaryOf(descriptor)) version1_ = d->GetHeaderSignature() == "VX!1";
  if (version1_) ownerID_ = 0;
  const bool create = transaction != nullptr;
  auto header = access_->baOpenHeader(transaction, create);
  section_ = static_cast<uint16_t>(header->FindOrAddSection(descriptor->GetSectionName(), kSectionSize, false, create));
  if (create) std::memset(header->GetHeader() + section_, 0, kSectionSize);
}

void TvxStaticRecordEngine::CheckDescriptor(TvxBaseRecordDescriptor* descriptor) {
  auto* table = static_cast<TvxBaseTableDescriptor*>(descriptor->GetAncestor(TvxBaseTableDescriptor::ClassInfo()));
  TvxDataDictionary* dictionary = DictionaryOf(descriptor);
  if (!table || !dictionary) return;
  const int32_t R = table->GetFieldsDescriptor()->GetRecordLength();
  uint8_t found = 5;
  for (uint8_t code = 0; code <= 4; ++code)
    if (dictionary->BlockSizeFromCode(code) >= R + 33) {
      found = code;
      break;
    }
  if (found > 4)
    throw EvxStaticRecordEngineException::CreateCodeMsg(vxec::RecordTooLarge, "Maximum record size has been exceeded");
  TvxFilesDescriptor* files = dictionary->GetFilesDescriptor();
  const int32_t n = descriptor->GetFileNumber();
  if (files && n >= 0 && n < files->Count()) {
    TvxFileDescriptor* file = files->GetFile(n);
    if (file && file->GetBlockSize() < found) file->SetBlockSize(found);
  }
}

void TvxStaticRecordEngine::rsRaise(int32_t code, const char* text, unsigned long long value) const {
  throw EvxStaticRecordEngineException::CreateCodeFmt(code, text, access_->baGetFileName().c_str(), value);
}

void TvxStaticRecordEngine::rsDeleted(uint64_t ref) const {
  rsRaise(vxec::RecordDeleted, "Record has been deleted, cannot read/delete/update it [%s, ref %llu]", ref);
}

void TvxStaticRecordEngine::rsValidate(TvxBaseTransaction* t, uint64_t ref, uint32_t& block, uint16_t& slot) {
  block = static_cast<uint32_t>(ref >> 32);
  const uint32_t n = static_cast<uint32_t>(ref);
  if (block == 0 || !access_->baIsValidBlock(block, t))
    rsRaise(vxec::BlockOutOfRange, "Block number is either < 0, or >= number of blocks in file [%s, block %llu]", block);
  if (n == 0 || n > geo_.P)
    rsRaise(vxec::InvalidRecordRef, "Number is not a valid OrvaneDB record reference number [%s, ref %llu]", ref);
  slot = static_cast<uint16_t>(n);
}

uint8_t* TvxStaticRecordEngine::rsGetBlock(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release,
                                           bool forWrite, TvxBlockPatch* patch, bool scan, bool validated,
                                           TvxHeldWrite* held) {
  // A block the writer's kept blocks hold for a patch (17 of the buffer
  // manager) is one of the file's: the range check is the get's own.
  uint8_t* image = patch ? access_->baGetKeptForPatch(t, block, release, static_cast<int32_t>(ownerID_), *patch)
                         : nullptr;
  if (!image) {
    if (!validated && (block == 0 || !access_->baIsValidBlock(block, t)))
      rsRaise(vxec::BlockOutOfRange, "Block number is either < 0, or >= number of blocks in file [%s, block %llu]",
              block);
    image = patch                ? access_->baGetBlockForPatch(t, block, release, static_cast<int32_t>(ownerID_), *patch)
            : held && !forWrite ? access_->baGetBlockHeld(t, block, release, static_cast<int32_t>(ownerID_), *held)
            : scan && !forWrite ? access_->baGetBlockScan(t, block, release, static_cast<int32_t>(ownerID_))
                                : access_->baGetBlock(t, block, release, forWrite, static_cast<int32_t>(ownerID_));
  }
  // R4
  const uint16_t firstFree = GetU16(image + kFirstFree), used = GetU16(image + kUsed);
  if (std::memcmp(image, "VXDH", 4) != 0 || GetU32(image + 4) != block || firstFree > geo_.P || used > geo_.P ||
      (firstFree != 0 && BitSet(image, firstFree))) {
    release.Release();
    rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
  }
  return image;
}

uint16_t TvxStaticRecordEngine::rsGetChain(const uint8_t* slot) const { return GetU16(slot); }

void TvxStaticRecordEngine::rsPutChain(uint8_t* slot, uint16_t next) const {
  if (geo_.S >= 4)
    PutU32(slot, next);
  else
    PutU16(slot, next);  // R5
}

uint8_t* TvxStaticRecordEngine::rsNewBlock(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header,
                                           TvxReleaseHandle& release, uint32_t& block, uint8_t* lastImage,
                                           const uint8_t* records, size_t stride, uint16_t filled) {
  uint8_t* h = header.GetHeader() + section_;
  // R2; R9: the stored parts of the sum may each have wrapped, their sum has not.
  const uint32_t slots = GetU32(h + kCount) + GetU32(h + kFree);
  if (static_cast<uint64_t>(slots) + geo_.P > UINT32_MAX)
    throw EvxStaticRecordEngineException::CreateCodeMsg(vxec::TableFull, "Table is full.");
  const uint32_t last = GetU32(h + kLast);
  THeld prior;
  uint8_t* priorImage = last && lastImage ? lastImage : last ? rsGetBlock(t, last, prior.Handle, true) : nullptr;
  uint8_t* image = header.AllocateBlock(t, static_cast<int32_t>(ownerID_), release);
  block = GetU32(image + 4);
  std::memcpy(image, "VXDH", 4);
  PutU32(image + kNext, 0);
  PutU32(image + kPrior, last);
  PutU32(h + kLast, block);
  if (priorImage)
    PutU32(priorImage + kNext, block);
  else
    PutU32(h + kFirst, block);
  PutU32(image + kNextFree, 0);
  // R10: the first `filled` slots take the records, in slot order, as that
  // many single inserts into the fresh block would leave them; the free
  // chain runs through the slots after them.
  const uint16_t used = std::min(filled, geo_.P);
  std::memset(image + kBitmap, 0, geo_.B);
  if (used > 0) {
    if (stride == recordLength_ && geo_.S == recordLength_) {
      std::memcpy(rsSlot(image, 1), records, static_cast<size_t>(used) * recordLength_);
    } else {
      for (uint16_t k = 0; k < used; ++k)
        std::memcpy(rsSlot(image, static_cast<uint16_t>(k + 1)), records + k * stride, recordLength_);
    }
    std::memset(image + kBitmap, 0xFF, used / 8u);
    if (used % 8u) image[kBitmap + used / 8u] = static_cast<uint8_t>((1u << (used % 8u)) - 1u);
    // A slot narrower than the chain word keeps the word's high bytes,
    // which are zero: the record's own bytes end where they would.
    if (recordLength_ < 4 && geo_.S >= 4)
      for (uint16_t k = 1; k <= used; ++k) std::memset(rsSlot(image, k) + recordLength_, 0, 4u - recordLength_);
  }
  PutU16(image + kFirstFree, used < geo_.P ? static_cast<uint16_t>(used + 1) : 0);
  PutU16(image + kUsed, used);
  // The free chain through the slots after them, in one pass per chain
  // word width (R5): the words rsPutChain writes, slot by slot.
  if (used < geo_.P) {
    uint8_t* slot = rsSlot(image, static_cast<uint16_t>(used + 1));
    const size_t step = geo_.S;
    if (geo_.S >= 4) {
      for (uint32_t k = used + 1u; k < geo_.P; ++k, slot += step) PutU32(slot, k + 1u);
    } else {
      for (uint32_t k = used + 1u; k < geo_.P; ++k, slot += step) PutU16(slot, static_cast<uint16_t>(k + 1u));
    }
    rsPutChain(slot, 0);
  }
  PutU32(h + kFreeHead, used < geo_.P ? block : 0);
  PutU32(h + kFree, GetU32(h + kFree) + (geo_.P - used));
  PutU32(h + kCount, GetU32(h + kCount) + used);
  return image;
}

// ---- pending record counts (R9) ----------------------------------------------------------------
uint32_t TvxStaticRecordEngine::TPending::Hint(const TvxBaseTransaction* transaction) const {
  if (!HoldsChanges()) return 0;  // a hint is kept only with a count
  return pcOwnedBy(transaction) ? hint_ : 0;
}

void TvxStaticRecordEngine::TPending::SetHint(const TvxBaseTransaction* transaction, uint32_t block) {
  if (!HoldsChanges()) return;  // no count, no hint: nothing to set or forget
  if (pcOwnedBy(transaction)) hint_ = block;
}

void TvxStaticRecordEngine::TPending::pcWrite(TvxBaseTransaction* transaction, int64_t pending) {
  // R9: the header takes the sums before the commit writes anything.
  auto header = engine_->access_->baOpenHeader(transaction, true);
  uint8_t* h = header->GetHeader() + engine_->section_;
  PutU32(h + kCount, GetU32(h + kCount) + static_cast<uint32_t>(pending));
  PutU32(h + kFree, GetU32(h + kFree) - static_cast<uint32_t>(pending));
}

uint32_t TvxStaticRecordEngine::rsCount(const uint8_t* h, uint32_t pending) const {
  return GetU32(h + kCount) + pending;
}

uint32_t TvxStaticRecordEngine::rsFree(const uint8_t* h, uint32_t pending) const { return GetU32(h + kFree) - pending; }

void TvxStaticRecordEngine::rsKeepSlot(uint8_t* image, uint16_t n, TvxBlockPatch& patch) const {
  // First free slot and used count, and the slot's bitmap byte: one range
  // while the bytes between are few (they stay as they are; copying up to
  // 64 bytes costs less than a second range).
  static_assert(kFirstFree + 4 == kBitmap, "first free, used count, bitmap");
  const int byte = (n - 1) / 8;
  if (byte < 60) {
    patch.Keep(image + kFirstFree, static_cast<size_t>(4 + byte + 1));
  } else {
    patch.Keep(image + kFirstFree, 4);
    patch.Keep(image + kBitmap + byte, 1);
  }
  patch.Keep(rsSlot(image, n), recordLength_);
}

void TvxStaticRecordEngine::rsWriteSlot(uint8_t* image, uint16_t n, uint16_t next, const uint8_t* record) const {
  PutU16(image + kFirstFree, next);
  std::memcpy(rsSlot(image, n), record, recordLength_);
  uint8_t* bits = image + kBitmap + (n - 1) / 8;
  *bits = static_cast<uint8_t>(*bits | (1u << ((n - 1) % 8)));
  PutU16(image + kUsed, static_cast<uint16_t>(GetU16(image + kUsed) + 1));
}

void TvxStaticRecordEngine::RecordInsert(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record) {
  if (t && t->btIsNested() && (rsInsertHinted(t, ref, record) || rsInsertPatched(t, ref, record))) return;
  RecordInsertMany(t, 1, record, recordLength_, &ref);
}

bool TvxStaticRecordEngine::rsInsertHinted(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record) {
  const uint32_t block = pending_.Hint(t);
  if (block == 0) return false;
  TvxBlockPatch patch;
  THeld held;
  uint8_t* image = rsGetBlock(t, block, held.Handle, true, &patch);
  const uint16_t n = GetU16(image + kFirstFree);
  if (n == 0) return false;  // full: the header's chain decides (R1)
  const uint16_t next = rsGetChain(rsSlot(image, n));
  // R4: the chain's next entry must be a free slot of the block.
  if (next > geo_.P || (next != 0 && (next == n || BitSet(image, next))))
    rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
  // R9: the block's last free slot takes it out of the chain (the header's).
  if (next == 0) return false;
  // R8: every range is kept before it is written; the record is counted
  // before anything changes.
  rsKeepSlot(image, n, patch);
  if (!pending_.pcAdd(t, access_, 1)) return false;
  rsWriteSlot(image, n, next, record);
  ref = static_cast<uint64_t>(block) << 32 | n;
  return true;
}

bool TvxStaticRecordEngine::rsInsertPatched(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record) {
  // The block the header access loads: block 0 for the file's own access,
  // a nested table's child header once a header access has found it.
  const uint32_t headerBlock = access_->GetHeaderBlock();
  if (headerBlock == 0 && access_->GetMainAccess()) return false;
  TvxBlockPatch headerPatch, blockPatch;
  THeld header, held;
  uint8_t* h = access_->baGetBlockForPatch(t, headerBlock, header.Handle, access_->GetOwnerID(), headerPatch) + section_;
  const uint32_t block = GetU32(h + kFreeHead);
  if (block == 0) return false;  // a new block: RecordInsertMany
  const uint32_t pending = rsPending(t);
  // R2
  if (rsCount(h, pending) == UINT32_MAX)
    throw EvxStaticRecordEngineException::CreateCodeMsg(vxec::TableFull, "Table is full.");
  uint8_t* image = rsGetBlock(t, block, held.Handle, true, &blockPatch);
  const uint16_t n = GetU16(image + kFirstFree);
  if (n == 0)
    rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
  const uint16_t next = rsGetChain(rsSlot(image, n));
  // R4: the chain's next entry must be a free slot of the block.
  if (next > geo_.P || (next != 0 && (next == n || BitSet(image, next))) || rsFree(h, pending) == 0)
    rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
  // R8: every range is kept before it is written (the counts too, whether
  // they are written or, R9, counted in memory: the count comes last).
  static_assert(kFree + 4 == kFreeHead && kFirstFree + 2 == kUsed, "neighbouring fields are kept together");
  headerPatch.Keep(h + kCount, 4);
  headerPatch.Keep(h + kFree, next == 0 ? 8 : 4);
  if (next == 0) blockPatch.Keep(image + kNextFree, 4);
  rsKeepSlot(image, n, blockPatch);
  const bool counted = pending_.pcAdd(t, access_, 1);
  if (next == 0) {
    PutU32(h + kFreeHead, GetU32(image + kNextFree));
    PutU32(image + kNextFree, 0);
  }
  rsWriteSlot(image, n, next, record);
  if (!counted) {
    PutU32(h + kCount, GetU32(h + kCount) + 1);
    PutU32(h + kFree, GetU32(h + kFree) - 1);
  }
  // R9: the next insert goes to this block while it keeps a free slot.
  pending_.SetHint(t, counted && next != 0 ? block : 0);
  ref = static_cast<uint64_t>(block) << 32 | n;
  return true;
}

void TvxStaticRecordEngine::RecordInsertMany(TvxBaseTransaction* t, size_t count, const uint8_t* records,
                                             size_t stride, uint64_t* refs) {
  if (count == 0) return;
  auto header = access_->baOpenHeader(t, true);
  uint8_t* h = header->GetHeader() + section_;
  pending_.SetHint(t, 0);  // R9: the head of the chain may change
  const uint32_t pending = rsPending(t);
  THeld held;
  uint32_t block = 0;
  uint8_t* image = nullptr;
  for (size_t i = 0; i < count;) {
    // R2
    if (rsCount(h, pending) == UINT32_MAX)
      throw EvxStaticRecordEngineException::CreateCodeMsg(vxec::TableFull, "Table is full.");
    // The block pinned for the record before serves while it heads the
    // free list; otherwise the head (or a new block) is taken in its place.
    if (!image || block != GetU32(h + kFreeHead)) {
      const uint32_t head = GetU32(h + kFreeHead);
      if (head == 0) {
        // R10: a new block takes the next records at once; the block filled
        // before, still pinned for writing, is linked to it in place.
        const auto filled = static_cast<uint16_t>(std::min<size_t>(count - i, geo_.P));
        TvxReleaseHandle fresh;
        uint32_t freshBlock = 0;
        uint8_t* lastImage = image && block == GetU32(h + kLast) ? image : nullptr;
        image = rsNewBlock(t, *header, fresh, freshBlock, lastImage, records + i * stride, stride, filled);
        held.Handle = std::move(fresh);
        block = freshBlock;
        for (uint16_t k = 1; k <= filled; ++k) refs[i++] = static_cast<uint64_t>(block) << 32 | k;
        continue;
      }
      held.Handle.Release();
      image = nullptr;
      block = head;
      image = rsGetBlock(t, block, held.Handle, true);
      if (GetU16(image + kFirstFree) == 0)
        rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
    }
    const uint16_t n = GetU16(image + kFirstFree);
    uint8_t* slot = rsSlot(image, n);
    const uint16_t next = rsGetChain(slot);
    // R4: the chain's next entry must be a free slot of the block.
    if (next > geo_.P || (next != 0 && (next == n || BitSet(image, next))) || rsFree(h, pending) == 0)
      rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
    PutU16(image + kFirstFree, next);
    if (next == 0) {
      PutU32(h + kFreeHead, GetU32(image + kNextFree));
      PutU32(image + kNextFree, 0);
    }
    std::memcpy(slot, records + i * stride, recordLength_);
    image[kBitmap + (n - 1) / 8] = static_cast<uint8_t>(image[kBitmap + (n - 1) / 8] | (1u << ((n - 1) % 8)));
    PutU16(image + kUsed, static_cast<uint16_t>(GetU16(image + kUsed) + 1));
    PutU32(h + kCount, GetU32(h + kCount) + 1);
    PutU32(h + kFree, GetU32(h + kFree) - 1);
    refs[i++] = static_cast<uint64_t>(block) << 32 | n;
  }
}

void TvxStaticRecordEngine::RecordDelete(TvxBaseTransaction* t, uint64_t ref) {
  uint32_t block;
  uint16_t n;
  rsValidate(t, ref, block, n);
  auto header = access_->baOpenHeader(t, true);
  uint8_t* h = header->GetHeader() + section_;
  pending_.SetHint(t, 0);  // R9: the head of the chain may change
  THeld held;
  uint8_t* image = rsGetBlock(t, block, held.Handle, true);
  if (!BitSet(image, n)) rsDeleted(ref);
  if (rsCount(h, rsPending(t)) == 0 || GetU16(image + kUsed) == 0)
    rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
  const uint16_t firstFree = GetU16(image + kFirstFree);
  if (firstFree == 0) {
    PutU32(image + kNextFree, GetU32(h + kFreeHead));
    PutU32(h + kFreeHead, block);
  }
  rsPutChain(rsSlot(image, n), firstFree);
  PutU16(image + kFirstFree, n);
  PutU16(image + kUsed, static_cast<uint16_t>(GetU16(image + kUsed) - 1));
  image[kBitmap + (n - 1) / 8] = static_cast<uint8_t>(image[kBitmap + (n - 1) / 8] & ~(1u << ((n - 1) % 8)));
  PutU32(h + kFree, GetU32(h + kFree) + 1);
  PutU32(h + kCount, GetU32(h + kCount) - 1);
}

void TvxStaticRecordEngine::RecordGet(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref) {
  uint32_t block;
  uint16_t n;
  rsValidate(t, ref, block, n);
  THeld held;
  uint8_t* image = rsGetBlock(t, block, held.Handle, false, nullptr, false, true);
  if (!BitSet(image, n)) rsDeleted(ref);
  if (buffer) std::memcpy(buffer, rsSlot(image, n), recordLength_);
}

[[gnu::hot]] void TvxStaticRecordEngine::RecordGetKept(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref,
                                                       TvxRecordWalkCache& walk) {
  // R7: a record of the kept block, its slot in range, needs no block-range check.
  {
    const auto kept = static_cast<uint32_t>(ref >> 32), slot = static_cast<uint32_t>(ref);
    if (slot != 0 && slot <= geo_.P && !(t && t->IsSnapshot()))
      // The kept image was checked (R4) when it was read and has not changed since (W1).
      if (const uint8_t* image = walk.Image(this, kept)) {
        const auto k = static_cast<uint16_t>(slot);
        if (!BitSet(image, k)) rsDeleted(ref);
        if (buffer) std::memcpy(buffer, rsSlot(image, k), recordLength_);
        return;
      }
  }
  uint32_t block;
  uint16_t n;
  rsValidate(t, ref, block, n);
  // W1: a kept block only where the buffer manager would answer a hit.
  if (t && t->IsSnapshot()) {
    walk.Forget();
    RecordGet(t, buffer, ref);
    return;
  }
  THeld held;
  uint8_t* image = rsGetBlock(t, block, held.Handle, false, nullptr, false, true);
  if (!BitSet(image, n)) rsDeleted(ref);
  if (buffer) std::memcpy(buffer, rsSlot(image, n), recordLength_);
  walk.Keep(this, block, image, held.Handle);  // W1: a block read under the padlock is not kept
}

void TvxStaticRecordEngine::RecordModify(TvxBaseTransaction* t, const uint8_t* record, uint8_t* oldRecord,
                                         uint64_t ref) {
  uint32_t block;
  uint16_t n;
  rsValidate(t, ref, block, n);
  THeld held;
  uint8_t* image = rsGetBlock(t, block, held.Handle, true, nullptr, false, true);
  if (!BitSet(image, n)) rsDeleted(ref);
  uint8_t* slot = rsSlot(image, n);
  if (oldRecord) std::memcpy(oldRecord, slot, recordLength_);
  std::memmove(slot, record, recordLength_);
}

void TvxStaticRecordEngine::RecordGetHeld(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref, TvxHeldWrite& held) {
  uint32_t block;
  uint16_t n;
  rsValidate(t, ref, block, n);
  THeld h;
  uint8_t* image = rsGetBlock(t, block, h.Handle, false, nullptr, false, true, &held);  // R4 checked
  if (!BitSet(image, n)) {
    held.Forget();
    rsDeleted(ref);
  }
  if (buffer) std::memcpy(buffer, rsSlot(image, n), recordLength_);
  held.Take(h.Handle);  // R619: kept for the write that follows
}

void TvxStaticRecordEngine::RecordModifyHeld(TvxBaseTransaction* t, const uint8_t* record, uint64_t ref,
                                             TvxHeldWrite& held) {
  const auto block = static_cast<uint32_t>(ref >> 32), n = static_cast<uint32_t>(ref);
  // R619: the image the read checked, while the buffer manager says it serves.
  uint8_t* image = held.Holds() && n != 0 && n <= geo_.P ? access_->baHeldForWrite(t, block, held) : nullptr;
  if (!image) {
    RecordModify(t, record, nullptr, ref);
    return;
  }
  const auto slot = static_cast<uint16_t>(n);
  if (!BitSet(image, slot)) rsDeleted(ref);
  std::memmove(rsSlot(image, slot), record, recordLength_);
}

void TvxStaticRecordEngine::GetRecordCount(TvxBaseTransaction* t, uint32_t& count) {
  auto header = access_->baOpenHeader(t, false);
  count = rsCount(header->GetHeader() + section_, rsPending(t));  // R9
}

uint8_t TvxStaticRecordEngine::RecordProcess(TvxBaseTransaction* t, uint8_t** recordVar,
                                             TvxBaseFilterEngine* filter, intptr_t user,
                                             TvxRecordScanCallback callback, void* data, uint64_t ref) {
  uint32_t block;
  uint16_t n;
  rsValidate(t, ref, block, n);
  THeld held;
  uint8_t* image = rsGetBlock(t, block, held.Handle, false, nullptr, false, true);
  if (!BitSet(image, n)) rsDeleted(ref);
  uint8_t* record = rsSlot(image, n);
  if (!rePasses(filter, record)) return 0;
  if (recordVar) *recordVar = record;
  return callback(data, user, record, static_cast<uint32_t>(ref), static_cast<uint32_t>(ref >> 32));
}

// ---- walks ------------------------------------------------------------------

void TvxStaticRecordEngine::rsMove(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current,
                                   bool forward, TvxRecordWalkCache* walk) {
  ref = 0;
  // W1: a kept block only where the buffer manager would answer a hit.
  if (walk && t && t->IsSnapshot()) {
    walk->Forget();
    walk = nullptr;
  }
  uint32_t block;
  int32_t start;
  // The header is opened only when the walk needs it: for the first or
  // last block, and to bound a walk that leaves the current block (R6). A
  // step to the next record of the same block (a scan's usual step) reads
  // that block alone.
  std::unique_ptr<TvxBaseFileHeaderAccess> header;
  uint32_t limit = 0;
  auto openHeader = [&] {
    if (header) return;
    header = access_->baOpenHeader(t, false);
    limit = header->GetUsedBlocks();
  };
  if (current == 0) {
    openHeader();
    const uint8_t* h = header->GetHeader() + section_;
    block = GetU32(h + (forward ? kFirst : kLast));
    if (block == 0) return;
    start = forward ? 1 : geo_.P;
  } else {
    uint16_t n;
    rsValidate(t, current, block, n);
    start = forward ? n + 1 : n - 1;
  }
  uint32_t counter = 0;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > 0) openHeader();
    if (steps > 0 && steps > limit)
      rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
    THeld held;
    // The kept image was checked (R4) when it was read and has not changed since (W1).
    const uint8_t* image = walk ? walk->Image(this, block) : nullptr;
    if (!image) image = rsGetBlock(t, block, held.Handle, false);
    if (GetU16(image + kUsed) != 0) {
      for (int32_t n = start; forward ? n <= geo_.P : n >= 1; n += forward ? 1 : -1) {
        SlotTick(++counter);
        if (BitSet(image, static_cast<uint16_t>(n))) {
          if (buffer) std::memcpy(buffer, rsSlot(image, static_cast<uint16_t>(n)), recordLength_);
          ref = static_cast<uint64_t>(block) << 32 | static_cast<uint32_t>(n);
          if (walk && held.Handle) walk->Keep(this, block, image, held.Handle);  // W1: only a hit pin is kept
          return;
        }
      }
    }
    block = GetU32(image + (forward ? kNext : kPrior));
    if (block == 0) return;
    vxCheckTimeout();
    start = forward ? 1 : geo_.P;
  }
}

void TvxStaticRecordEngine::RecordGetNext(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) {
  rsMove(t, ref, buffer, current, true);
}

void TvxStaticRecordEngine::RecordGetPrior(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer,
                                           uint64_t current) {
  rsMove(t, ref, buffer, current, false);
}

void TvxStaticRecordEngine::RecordWalk(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current,
                                       bool forward, TvxRecordWalkCache& walk) {
  rsMove(t, ref, buffer, current, forward, &walk);
}

size_t TvxStaticRecordEngine::RecordWalkMany(TvxBaseTransaction* t, uint64_t& ref, uint64_t current, uint8_t* out,
                                             size_t stride, size_t max, TvxRecordWalkCache& walk) {
  ref = 0;
  size_t n = 0;
  while (n < max) {
    // A step as RecordWalk takes it (header, block checks, the kept block)...
    uint64_t found = 0;
    rsMove(t, found, out + n * stride, current, true, &walk);
    if (found == 0) break;
    ++n;
    ref = current = found;
    // ... then the rest of its block in place while the walk keeps it: the
    // image K1 confirms is the one the step checked (W1, R7).
    const auto block = static_cast<uint32_t>(found >> 32);
    const uint8_t* image = t && t->IsSnapshot() ? nullptr : walk.Image(this, block);
    if (!image) continue;
    for (uint32_t slot = static_cast<uint32_t>(found) + 1; slot <= geo_.P && n < max; ++slot) {
      if (!BitSet(image, static_cast<uint16_t>(slot))) continue;
      std::memcpy(out + n * stride, rsSlot(image, static_cast<uint16_t>(slot)), recordLength_);
      ++n;
      ref = current = static_cast<uint64_t>(block) << 32 | slot;
    }
  }
  return n;
}

void TvxStaticRecordEngine::rsScan(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
                                   TvxRecordScanCallback callback, void* data, uint8_t** recordVar, bool forward) {
  ref = 0;
  const bool copy = recordVar && *recordVar;
  auto header = access_->baOpenHeader(t, false);
  const uint32_t limit = header->GetUsedBlocks();
  uint32_t block = GetU32(header->GetHeader() + section_ + (forward ? kFirst : kLast));
  uint32_t counter = 0;
  for (uint32_t steps = 0; block != 0; ++steps) {
    if (steps > limit)
      rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
    THeld held;
    // Buffer manager 344: a pass over blocks an append gave back reads them once.
    uint8_t* image = rsGetBlock(t, block, held.Handle, false, nullptr, true);
    const uint16_t used = GetU16(image + kUsed);
    uint16_t seen = 0;
    for (int32_t n = forward ? 1 : geo_.P; seen < used && (forward ? n <= geo_.P : n >= 1); n += forward ? 1 : -1) {
      SlotTick(++counter);
      if (!BitSet(image, static_cast<uint16_t>(n))) continue;
      ++seen;
      ref = static_cast<uint64_t>(block) << 32 | static_cast<uint32_t>(n);
      const uint8_t* record = rsSlot(image, static_cast<uint16_t>(n));
      if (!rePasses(filter, record)) continue;
      const uint8_t* given = Handout(record, recordVar, copy, recordLength_);
      if (callback(data, user, given, static_cast<uint32_t>(n), block) == 1) return;
    }
    block = GetU32(image + (forward ? kNext : kPrior));
    vxCheckTimeout();
  }
  ref = 0;
}

void TvxStaticRecordEngine::ScanForward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter,
                                        intptr_t user, TvxRecordScanCallback callback, void* data,
                                        uint8_t** recordVar) {
  rsScan(t, ref, filter, user, callback, data, recordVar, true);
}

void TvxStaticRecordEngine::ScanBackward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter,
                                         intptr_t user, TvxRecordScanCallback callback, void* data,
                                         uint8_t** recordVar) {
  rsScan(t, ref, filter, user, callback, data, recordVar, false);
}

int32_t TvxStaticRecordEngine::RecNoGet(TvxBaseTransaction* t, TvxBaseFilterEngine* filter, bool fromEnd,
                                        uint32_t& position, uint64_t ref) {
  position = 0;
  const uint32_t refBlock = static_cast<uint32_t>(ref >> 32);
  const uint32_t refSlot = static_cast<uint32_t>(ref);
  const bool forward = !fromEnd, active = Active(filter);
  auto header = access_->baOpenHeader(t, false);
  const uint32_t limit = header->GetUsedBlocks();
  uint32_t block = GetU32(header->GetHeader() + section_ + (forward ? kFirst : kLast));
  uint32_t counter = 0;
  for (uint32_t steps = 0; block != 0; ++steps) {
    if (steps > limit)
      rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
    THeld held;
    uint8_t* image = rsGetBlock(t, block, held.Handle, false);
    const uint16_t used = GetU16(image + kUsed);
    if (block != refBlock && !active) {
      position += used;
    } else {
      uint16_t seen = 0;
      for (int32_t n = forward ? 1 : geo_.P; seen < used && (forward ? n <= geo_.P : n >= 1);
           n += forward ? 1 : -1) {
        SlotTick(++counter);
        if (!BitSet(image, static_cast<uint16_t>(n))) continue;
        ++seen;
        const bool target = block == refBlock && static_cast<uint32_t>(n) == refSlot;
        if (!active || filter->MatchRecord(rsSlot(image, static_cast<uint16_t>(n)))) {
          ++position;
          if (target) return 0;
        } else if (target) {
          return vxec::RecordNoCurrent;
        }
      }
      if (block == refBlock && forward) return vxec::RecordNoCurrent;
    }
    block = GetU32(image + (forward ? kNext : kPrior));
    vxCheckTimeout();
  }
  return vxec::RecordAtEnd;
}

int32_t TvxStaticRecordEngine::RecNoSet(TvxBaseTransaction* t, uint32_t position, bool fromEnd,
                                        TvxBaseFilterEngine* filter, uint64_t& ref) {
  ref = 0;
  if (position == 0) return vxec::RecordAtEnd;
  const bool forward = !fromEnd, active = Active(filter);
  auto header = access_->baOpenHeader(t, false);
  const uint32_t limit = header->GetUsedBlocks();
  uint32_t block = GetU32(header->GetHeader() + section_ + (forward ? kFirst : kLast));
  uint32_t remaining = position, counter = 0;
  for (uint32_t steps = 0; block != 0; ++steps) {
    if (steps > limit)
      rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
    THeld held;
    uint8_t* image = rsGetBlock(t, block, held.Handle, false);
    const uint16_t used = GetU16(image + kUsed);
    if (!active && used < remaining) {
      remaining -= used;
    } else {
      uint16_t seen = 0;
      for (int32_t n = forward ? 1 : geo_.P; seen < used && (forward ? n <= geo_.P : n >= 1);
           n += forward ? 1 : -1) {
        SlotTick(++counter);
        if (!BitSet(image, static_cast<uint16_t>(n))) continue;
        ++seen;
        if (active && !filter->MatchRecord(rsSlot(image, static_cast<uint16_t>(n)))) continue;
        if (remaining == 1) {
          ref = static_cast<uint64_t>(block) << 32 | static_cast<uint32_t>(n);
          return 0;
        }
        --remaining;
      }
    }
    block = GetU32(image + (forward ? kNext : kPrior));
    vxCheckTimeout();
  }
  return vxec::RecordAtEnd;
}

uint8_t TvxStaticRecordEngine::ScanBlock(const uint8_t* image, uint32_t block, intptr_t user,
                                         TvxRecordScanCallback callback, void* data, uint8_t** recordVar) {
  if (std::memcmp(image, "VXDH", 4) != 0 || GetU32(image + 4) != block) return 0;
  const uint16_t used = GetU16(image + kUsed);
  const bool copy = recordVar && *recordVar;
  uint8_t answer = 0;
  uint16_t seen = 0;
  for (uint16_t n = 1; seen < used && n <= geo_.P; ++n) {
    SlotTick(n);
    if (!BitSet(image, n)) continue;
    ++seen;
    const uint8_t* given = Handout(image + geo_.O + (n - 1u) * geo_.S, recordVar, copy, recordLength_);
    answer = callback(data, user, given, 0, 0);
    if (answer == 1) break;
  }
  return answer;
}

void TvxStaticRecordEngine::Iterate(TvxBaseTransaction* t, TvxRecordIterateCallback callback, void* data) {
  auto header = access_->baOpenHeader(t, true);
  const uint32_t limit = header->GetUsedBlocks();
  uint32_t block = GetU32(header->GetHeader() + section_ + kFirst);
  uint32_t counter = 0;
  for (uint32_t steps = 0; block != 0; ++steps) {
    if (steps > limit)
      rsRaise(vxec::InvalidDataBlock, "Block just read from file is not a valid data block [%s, block %llu]", block);
    THeld held;
    uint8_t* image = rsGetBlock(t, block, held.Handle, true);
    const uint16_t used = GetU16(image + kUsed);
    uint16_t seen = 0;
    for (uint16_t n = 1; seen < used && n <= geo_.P; ++n) {
      SlotTick(++counter);
      if (!BitSet(image, n)) continue;
      ++seen;
      if (const int32_t code = callback(data, rsSlot(image, n)))
        throw EvxStaticRecordEngineException::CreateCode(code);
    }
    block = GetU32(image + kNext);
    vxCheckTimeout();
  }
}

void vxseRecordEngineStaticInit() {
  const auto* cls = TvxBaseRecordEngine::TClass::Of<TvxStaticRecordEngine>();
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordEngine>(cls, vxDefaultEngineName);
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordEngine>(cls, "Static");
}

void vxseRecordEngineStaticFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseRecordEngine>(TvxBaseRecordEngine::TClass::Of<TvxStaticRecordEngine>());
}
