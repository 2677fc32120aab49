// The indices engine of the storage engine ("vx1xDefault" of the "indices" kind).
#include "vxseIndicesEngineSimple.h"

#include <cstring>

#include "vxsdKeyEngineBase.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

using vxsr::GetI32;
using vxsr::GetU16;
using vxsr::PutI32;
using vxsr::PutU16;
using vxsr::PutU32;

namespace {

[[noreturn]] void CorruptHeader() {
  throw EvxSimpleIndicesEngineException::CreateCodeMsg(vxec::CorruptIndexHeader, "Corrupt table/index header.");
}

struct THeld {
  TvxReleaseHandle Handle;
  ~THeld() { Handle.Release(); }
};

}  // namespace

TvxSimpleIndicesEngine::TvxSimpleIndicesEngine(TvxBaseIndicesDescriptor* descriptor, bool sectionMayExist,
                                               TvxBaseTransaction* transaction, TvxBaseRecordEngine* records,
                                               const TvxBlockAccessArray& accesses)
    : TvxBaseIndicesEngine(descriptor, sectionMayExist, transaction, records, accesses) {
  const std::string& name = SectionName();
  if (transaction) {
    for (TvxBlockAccess* access : accesses_) {
      auto header = access->baOpenHeader(transaction, true);
      const int32_t at = header->FindOrAddSection(name, 4, sectionMayExist, true);
      PutI32(header->GetHeader() + at, -1);
    }
    sectionOffsets_.assign(indexes_.size(), 0);
    for (int32_t i = 0; i < IndexCount(); ++i) AddIndexHeader(transaction, i);
    return;
  }
  // X1: an opened table's headers must match its indexes.
  for (int32_t i = 0; i < IndexCount(); ++i) {
    TvxBaseIndexEngine* e = Index(i);
    auto header = e->GetBlockAccess()->baOpenHeader(nullptr, false);
    int32_t at;
    try {
      at = header->FindOrAddSection(name, 4, true, false);
    } catch (const EvxBaseException&) {
      CorruptHeader();
    }
    sectionOffsets_.push_back(static_cast<uint16_t>(at));
    const int32_t block = GetI32(header->GetHeader() + at);
    headerBlocks_.push_back(-1);
    if (block == -1) CorruptHeader();
    THeld held;
    const uint8_t* image = vxReadIndexBlock(nullptr, e->GetBlockAccess(), static_cast<int32_t>(ownerID_), held.Handle,
                                            static_cast<uint32_t>(block), false);
    if (GetU16(image + vxih::KeyLengths + 2 * i) != static_cast<uint16_t>(e->GetKeyEngine()->GetKeyLength()))
      CorruptHeader();
  }
}

const std::string& TvxSimpleIndicesEngine::SectionName() const {
  static const std::string fallback = "Indices";
  return descriptor_ ? descriptor_->GetSectionName() : fallback;
}

TvxIndexHeaderAccessClass TvxSimpleIndicesEngine::HeaderAccessClass() const {
  return [](TvxBaseTransaction* t, int32_t partial, int32_t fields, bool markIndex, bool markFile,
            TvxBaseIndexEngine* e) -> TvxBaseIndexHeaderAccess* {
    return new TvxSimpleIndicesHeaderAccess(t, partial, fields, markIndex, markFile, e);
  };
}

void TvxSimpleIndicesEngine::AddIndexHeader(TvxBaseTransaction* transaction, int32_t indexNumber) {
  TvxBaseIndexEngine* e = Index(indexNumber);
  TvxBlockAccess* access = e->GetBlockAccess();
  auto header = access->baOpenHeader(transaction, true);
  const int32_t at = header->FindOrAddSection(SectionName(), 4, true, true);
  if (sectionOffsets_.size() <= static_cast<size_t>(indexNumber))
    sectionOffsets_.resize(static_cast<size_t>(indexNumber) + 1);
  sectionOffsets_[static_cast<size_t>(indexNumber)] = static_cast<uint16_t>(at);
  headerBlocks_.assign(sectionOffsets_.size(), -1);
  int32_t block = GetI32(header->GetHeader() + at);
  if (block == -1) {
    THeld held;
    uint8_t* image = header->AllocateBlock(transaction, static_cast<int32_t>(ownerID_), held.Handle);
    std::memcpy(image, "VXIH", 4);
    std::memset(image + 16, 0, static_cast<size_t>(vxih::End - 16));
    for (int32_t n = 0; n < vxih::Slots; ++n) PutI32(image + vxih::Roots + 4 * n, -1);
    block = GetI32(image + 4);
    PutI32(header->GetHeader() + at, block);
  }
  THeld held;
  uint8_t* image = vxReadIndexBlock(transaction, access, static_cast<int32_t>(ownerID_), held.Handle,
                                    static_cast<uint32_t>(block), true);
  PutU16(image + vxih::KeyLengths + 2 * indexNumber, static_cast<uint16_t>(e->GetKeyEngine()->GetKeyLength()));
  PutU32(image + vxih::KeyCounts + 4 * indexNumber, 0);
  PutI32(image + vxih::Roots + 4 * indexNumber, -1);
  PutU32(image + vxih::NodeCounts + 4 * indexNumber, 0);
}

void TvxSimpleIndicesEngine::RemoveIndexHeader(TvxBaseTransaction* transaction, int32_t indexNumber) {
  for (TvxBlockAccess* access : accesses_) {
    auto header = access->baOpenHeader(transaction, false);
    int32_t at;
    try {
      at = header->FindOrAddSection(SectionName(), 4, true, false);
    } catch (const EvxBaseException&) {
      continue;
    }
    const int32_t block = GetI32(header->GetHeader() + at);
    if (block == -1) continue;
    THeld held;
    uint8_t* image = vxReadIndexBlock(transaction, access, static_cast<int32_t>(ownerID_), held.Handle,
                                      static_cast<uint32_t>(block), true);
    // X2: every array moves down above the dropped slot.
    const struct {
      int32_t Offset, Size;
    } arrays[4] = {{vxih::KeyLengths, 2}, {vxih::KeyCounts, 4}, {vxih::Roots, 4}, {vxih::NodeCounts, 4}};
    for (const auto& a : arrays) {
      uint8_t* base = image + a.Offset;
      std::memmove(base + indexNumber * a.Size, base + (indexNumber + 1) * a.Size,
                   static_cast<size_t>((vxih::Slots - 1 - indexNumber) * a.Size));
      std::memset(base + (vxih::Slots - 1) * a.Size, 0, static_cast<size_t>(a.Size));
    }
    PutI32(image + vxih::Roots + 4 * (vxih::Slots - 1), -1);
  }
  if (static_cast<size_t>(indexNumber) < sectionOffsets_.size())
    sectionOffsets_.erase(sectionOffsets_.begin() + indexNumber);
  headerBlocks_.assign(sectionOffsets_.size(), -1);
}

void TvxSimpleIndicesEngine::ForgetIndexHeader(int32_t indexNumber) {
  if (static_cast<size_t>(indexNumber) < sectionOffsets_.size())
    sectionOffsets_.erase(sectionOffsets_.begin() + indexNumber);
  // A header block made for the index went with the rolled-back level.
  headerBlocks_.assign(sectionOffsets_.size(), -1);
}

// ---- header access ------------------------------------------------------------------------
TvxSimpleIndicesHeaderAccess::~TvxSimpleIndicesHeaderAccess() { release_.Release(); }

void TvxSimpleIndicesHeaderAccess::ReuseFor(TvxBaseTransaction* transaction) {
  release_.Release();
  block_ = nullptr;
  TvxBaseIndexHeaderAccess::ReuseFor(transaction);
}

uint8_t* TvxSimpleIndicesHeaderAccess::Slot(int32_t array, bool forWrite) {
  if (forWrite && !markIndexDirty_)
    throw EvxSimpleIndicesEngineException::CreateCodeMsg(12289, "Index header opened for reading");
  if (!block_) {
    auto* indices = static_cast<TvxSimpleIndicesEngine*>(engine_->GetIndicesEngine());
    const int32_t n = engine_->GetIndexNumber();
    // The block last seen is used when it is still an indices header block
    // for this transaction (X3: a rolled-back creation leaves none there).
    const int32_t known = indices->GetKnownHeaderBlock(n);
    if (known > 0 && engine_->GetBlockAccess()->baIsValidBlock(static_cast<uint32_t>(known), transaction_)) {
      try {
        uint8_t* image = ReadBlock(static_cast<uint32_t>(known));
        if (image[36] == 0)
          block_ = image;
        else
          release_.Release();
      } catch (const EvxBaseException&) {
        block_ = nullptr;
      }
    }
    if (!block_) {
      TvxBaseFileHeaderAccess* header = FileHeader();
      const int32_t block = GetI32(header->GetHeader() + indices->GetSectionOffset(n));
      if (block == -1) CorruptHeader();
      block_ = ReadBlock(static_cast<uint32_t>(block));
      indices->SetKnownHeaderBlock(n, block);
    }
  }
  const int32_t n = engine_->GetIndexNumber();
  const int32_t width = array == vxih::KeyLengths ? 2 : 4;
  uint8_t* at = block_ + array + width * n;
  if (forWrite) patch_.Keep(at, static_cast<size_t>(width));
  return at;
}

[[gnu::hot]] bool TvxSimpleIndicesEngine::ieKeptRoot(TvxBaseTransaction* transaction, TvxBaseIndexEngine* index,
                                                     TvxKeptBlock& kept, int32_t& root) {
  if (transaction && transaction->IsSnapshot()) return false;  // K1: hits only
  const int32_t n = index->GetIndexNumber();
  const int32_t known = GetKnownHeaderBlock(n);
  if (known <= 0) return false;
  const auto block = static_cast<uint32_t>(known);
  const uint8_t* image = kept.Image(index, block);
  TvxReleaseHandle held;
  if (!image) {
    // X4: the checks of the header access's read of the block last seen.
    TvxBlockAccess* access = index->GetBlockAccess();
    if (!access->baIsValidBlock(block, transaction)) return false;
    uint8_t* read;
    try {
      read = vxReadIndexBlock(transaction, access, static_cast<int32_t>(ownerID_), held, block, false);
    } catch (const EvxBaseException&) {
      return false;
    }
    if (read[36] != 0) return false;
    image = read;
    kept.Keep(index, block, read, held);  // a hit pin moves to `kept`; any other stays in `held`
  }
  root = GetI32(image + vxih::Roots + 4 * n);
  return true;
}

uint8_t* TvxSimpleIndicesHeaderAccess::ReadBlock(uint32_t block) {
  return markIndexDirty_ ? vxReadIndexBlockForPatch(transaction_, engine_->GetBlockAccess(), ownerID_, release_, block, patch_)
                         : vxReadIndexBlock(transaction_, engine_->GetBlockAccess(), ownerID_, release_, block, false);
}

int32_t TvxSimpleIndicesHeaderAccess::GetRoot() { return GetI32(Slot(vxih::Roots, false)); }
void TvxSimpleIndicesHeaderAccess::SetRoot(int32_t block) {
  PutI32(Slot(vxih::Roots, true), block);
  engine_->ieRootChanged();
}
int32_t TvxSimpleIndicesHeaderAccess::GetNodeCount() { return GetI32(Slot(vxih::NodeCounts, false)); }
void TvxSimpleIndicesHeaderAccess::SetNodeCount(int32_t count) { PutI32(Slot(vxih::NodeCounts, true), count); }
// I5 of the index engine base: the count is the header's plus what the
// transaction keeps pending (unsigned arithmetic: the header's part may
// pass below zero until the commit adds the pending keys).
int32_t TvxSimpleIndicesHeaderAccess::GetKeyCount() {
  const uint32_t stored = vxsr::GetU32(Slot(vxih::KeyCounts, false));
  return static_cast<int32_t>(stored + static_cast<uint32_t>(engine_->iePendingKeys().pkcOf(transaction_)));
}
void TvxSimpleIndicesHeaderAccess::SetKeyCount(int32_t count) {
  const uint32_t pending = static_cast<uint32_t>(engine_->iePendingKeys().pkcOf(transaction_));
  PutU32(Slot(vxih::KeyCounts, true), static_cast<uint32_t>(count) - pending);
}
uint64_t TvxSimpleIndicesHeaderAccess::GetHeaderLSN() {
  Slot(vxih::Roots, false);
  return vxsr::GetU64(block_ + 8);
}

void vxseIndicesEngineSimpleInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseIndicesEngine>(
      TvxBaseIndicesEngine::TClass::Of<TvxSimpleIndicesEngine>(), vxDefaultEngineName);
}

void vxseIndicesEngineSimpleFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseIndicesEngine>(
      TvxBaseIndicesEngine::TClass::Of<TvxSimpleIndicesEngine>());
}
