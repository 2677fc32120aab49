// The heap engine "vx1xDefault".
#include "vxseHeapEngineCached.h"

#include <algorithm>
#include <cstring>

#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

using vxsr::GetU16;
using vxsr::GetU32;
using vxsr::PutU16;
using vxsr::PutU32;

namespace {

constexpr int kMapNext = 16, kMapCount = 20, kMapEntries = 22, kEntrySize = 6;

struct THeld {
  TvxReleaseHandle Handle;
  ~THeld() { Handle.Release(); }
};

uint32_t Pos(size_t map, size_t entry) { return static_cast<uint32_t>(map) << 16 | static_cast<uint32_t>(entry); }

// The segment of a pinned block image; without it the pin goes back and the
// image is forgotten before the error leaves.
uint8_t* SegmentOfPinned(TvxBaseBlockHeapEngine& heap, TvxReleaseHandle& release, uint8_t*& image, int32_t segment,
                         uint16_t& length) {
  try {
    return heap.GetSegment(image, segment, length);
  } catch (...) {
    release.Release();
    image = nullptr;
    throw;
  }
}

}  // namespace

TvxCachedHeapEngine::TvxCachedHeapEngine(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                                         std::unique_ptr<TvxHeapHeaderHandler>& handler)
    : TvxBaseHeapEngine(descriptor, access, handler),
      maxEntries_(static_cast<uint16_t>((access->baGetUsableSize() - kMapEntries) / kEntrySize)) {}

void TvxCachedHeapEngine::hpRaise(int32_t code, const char* text, uint32_t block) const {
  throw EvxCachedHeapEngineException::CreateCodeFmt(code, text, access_->baGetFileName().c_str(), block);
}

uint8_t* TvxCachedHeapEngine::hpGetBlock(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release,
                                         bool forWrite, const char* signature, bool once) {
  // M4
  if (block == 0 || !access_->baIsValidBlock(block, t))
    hpRaise(vxec::BlockOutOfRange, "Block number is either < 0, or >= number of blocks in file [%s, block %u]", block);
  const auto owner = static_cast<int32_t>(ownerID_);
  uint8_t* image = once && !forWrite ? access_->baGetBlockOnce(t, block, release, owner)
                                     : access_->baGetBlock(t, block, release, forWrite, owner);
  if (std::memcmp(image, signature, 4) != 0 || GetU32(image + 4) != block ||
      (signature[3] == 'M' && GetU16(image + kMapCount) > maxEntries_)) {
    release.Release();
    hpRaise(vxec::InvalidHeapBlock, "Block just read from file is not a valid heap block [%s, block %u]", block);
  }
  return image;
}

uint8_t* TvxCachedHeapEngine::GetDataBlock(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release,
                                           bool forWrite) {
  return hpGetBlock(t, block, release, forWrite, "VXHD");
}

void TvxCachedHeapEngine::hpDropMap() {
  map_.clear();
  byNumber_.clear();
  byFree_.clear();
  firstWithRoom_ = 0xFFFF;
  loaded_ = false;
}

void TvxCachedHeapEngine::hpFindFirstWithRoom() {
  firstWithRoom_ = 0xFFFF;
  for (size_t i = 0; i < map_.size(); ++i)
    if (map_[i].Entries.size() < maxEntries_) {
      firstWithRoom_ = static_cast<uint16_t>(i);
      return;
    }
}

void TvxCachedHeapEngine::hpLoadMap(TvxBaseTransaction* t) {
  if (loaded_) return;
  hpDropMap();
  auto header = access_->baOpenHeader(t, false);
  const uint32_t limit = header->GetUsedBlocks();
  uint32_t block = GetFirstMapBlock(*header);
  try {
    for (uint32_t steps = 0; block != 0; ++steps) {
      if (steps > limit || map_.size() >= 0xFFFF)
        hpRaise(vxec::InvalidHeapBlock, "Block just read from file is not a valid heap block [%s, block %u]", block);
      THeld held;
      const uint8_t* image = hpGetBlock(t, block, held.Handle, false, "VXHM");
      TvxHeapManagmentBlockInfos info{block, {}};
      const uint16_t count = GetU16(image + kMapCount);
      for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = image + kMapEntries + kEntrySize * i;
        const TvxHeapDataBlockInfos d{GetU32(e), GetU16(e + 4)};
        if (byNumber_.count(d.Block))
          hpRaise(vxec::InvalidHeapBlock, "Block just read from file is not a valid heap block [%s, block %u]", block);
        byNumber_[d.Block] = Pos(map_.size(), i);
        byFree_.insert({d.Free, d.Block});
        info.Entries.push_back(d);
      }
      map_.push_back(std::move(info));
      block = GetU32(image + kMapNext);
    }
  } catch (...) {
    hpDropMap();
    throw;
  }
  hpFindFirstWithRoom();
  loaded_ = true;
}

void TvxCachedHeapEngine::hpFollowRollbacks(TvxBaseTransaction* t) {
  // M5
  if (!t || t != writer_) return;
  const uint32_t n = t->GetRollbackCount();
  if (n == writerRollbacks_) return;
  hpDropMap();
  writerRollbacks_ = n;
}

void TvxCachedHeapEngine::hpSetWriter(TvxBaseTransaction* t) {
  if (t != writer_) {
    // M5: what the map holds may be another transaction's changes (rolled
    // back since, or not visible to t): it is read again as t sees it.
    if (writer_) hpDropMap();
    writer_ = t;
    if (t) writerRollbacks_ = t->GetRollbackCount();
    return;
  }
  hpFollowRollbacks(t);
}

const std::vector<TvxHeapManagmentBlockInfos>& TvxCachedHeapEngine::GetMap(TvxBaseTransaction* t) {
  hpFollowRollbacks(t);
  hpLoadMap(t);
  return map_;
}

void TvxCachedHeapEngine::TransactionEnded(TvxBaseTransaction* t) {
  // M2
  if (t != writer_) return;
  hpDropMap();
  writer_ = nullptr;
}

uint32_t TvxCachedHeapEngine::hpCandidate(uint16_t& free) const {
  if (byFree_.empty()) return 0;
  free = byFree_.rbegin()->first;
  return byFree_.rbegin()->second;
}

uint8_t* TvxCachedHeapEngine::hpNewDataBlock(TvxBaseTransaction* t, TvxReleaseHandle& release) {
  auto header = access_->baOpenHeader(t, true);
  uint8_t* image = header->AllocateBlock(t, static_cast<int32_t>(ownerID_), release);
  try {
    std::memcpy(image, "VXHD", 4);
    blockHeap_->InitBlock(image);
    DataBlockAdded(t, *header, GetU32(image + 4));
  } catch (...) {
    header->FreeBlock(t, image);
    release.Release();
    throw;
  }
  return image;
}

void TvxCachedHeapEngine::hpReleaseDataBlock(TvxBaseTransaction* t, uint8_t* image) {
  auto header = access_->baOpenHeader(t, true);
  DataBlockRemoved(t, *header, GetU32(image + 4));
  header->FreeBlock(t, image);
}

void TvxCachedHeapEngine::hpRemoveEntry(TvxBaseTransaction* t, uint32_t position) {
  const size_t mi = position >> 16, ei = position & 0xFFFF;
  TvxHeapManagmentBlockInfos& info = map_[mi];
  {
    THeld held;
    uint8_t* image = hpGetBlock(t, info.Block, held.Handle, true, "VXHM");
    const size_t last = info.Entries.size() - 1;
    byNumber_.erase(info.Entries[ei].Block);
    byFree_.erase({info.Entries[ei].Free, info.Entries[ei].Block});
    if (ei != last) {
      std::memcpy(image + kMapEntries + kEntrySize * ei, image + kMapEntries + kEntrySize * last, kEntrySize);
      info.Entries[ei] = info.Entries[last];
      byNumber_[info.Entries[ei].Block] = Pos(mi, ei);
    }
    std::memset(image + kMapEntries + kEntrySize * last, 0, kEntrySize);
    PutU16(image + kMapCount, static_cast<uint16_t>(last));
    info.Entries.pop_back();
  }
  if (!info.Entries.empty()) {
    if (firstWithRoom_ == 0xFFFF || firstWithRoom_ > mi) firstWithRoom_ = static_cast<uint16_t>(mi);
    return;
  }
  if (mi + 1 != map_.size()) {
    if (firstWithRoom_ == 0xFFFF || firstWithRoom_ > mi) firstWithRoom_ = static_cast<uint16_t>(mi);
    return;
  }
  // M1: trailing empty map blocks go.
  auto header = access_->baOpenHeader(t, true);
  while (!map_.empty() && map_.back().Entries.empty()) {
    THeld held;
    uint8_t* image = hpGetBlock(t, map_.back().Block, held.Handle, true, "VXHM");
    header->FreeBlock(t, image);
    map_.pop_back();
  }
  if (map_.empty()) {
    SetFirstMapBlock(*header, 0);
  } else {
    THeld held;
    uint8_t* image = hpGetBlock(t, map_.back().Block, held.Handle, true, "VXHM");
    PutU32(image + kMapNext, 0);
  }
  if (firstWithRoom_ != 0xFFFF && firstWithRoom_ >= map_.size()) hpFindFirstWithRoom();
}

void TvxCachedHeapEngine::hpAddEntry(TvxBaseTransaction* t, uint32_t block, uint16_t free) {
  if (firstWithRoom_ == 0xFFFF) {
    if (map_.size() >= 0xFFFF)
      throw EvxCachedHeapEngineException::CreateCodeMsg(vxec::TableFull, "Table is full.");
    auto header = access_->baOpenHeader(t, true);
    THeld prior;
    uint8_t* priorImage = map_.empty() ? nullptr : hpGetBlock(t, map_.back().Block, prior.Handle, true, "VXHM");
    THeld held;
    uint8_t* image = header->AllocateBlock(t, static_cast<int32_t>(ownerID_), held.Handle);
    const uint32_t number = GetU32(image + 4);
    try {
      std::memcpy(image, "VXHM", 4);
      PutU32(image + kMapNext, 0);
      PutU16(image + kMapCount, 0);
      if (priorImage)
        PutU32(priorImage + kMapNext, number);
      else
        SetFirstMapBlock(*header, number);
    } catch (...) {
      header->FreeBlock(t, image);
      held.Handle.Release();
      throw;
    }
    map_.push_back({number, {}});
    firstWithRoom_ = static_cast<uint16_t>(map_.size() - 1);
  }
  const size_t mi = firstWithRoom_;
  TvxHeapManagmentBlockInfos& info = map_[mi];
  {
    THeld held;
    uint8_t* image = hpGetBlock(t, info.Block, held.Handle, true, "VXHM");
    const size_t i = info.Entries.size();
    PutU32(image + kMapEntries + kEntrySize * i, block);
    PutU16(image + kMapEntries + kEntrySize * i + 4, free);
    PutU16(image + kMapCount, static_cast<uint16_t>(i + 1));
    info.Entries.push_back({block, free});
    byNumber_[block] = Pos(mi, i);
    byFree_.insert({free, block});
  }
  if (info.Entries.size() >= maxEntries_) hpFindFirstWithRoom();
}

void TvxCachedHeapEngine::BlockChanged(uint8_t* block, int32_t live, int32_t fragmented, int32_t free) {
  TvxBaseTransaction* t = writer_;
  const int32_t sum = std::max(0, fragmented + free);
  const uint16_t v = static_cast<uint16_t>(std::min(sum, 0xFFFF));
  const uint32_t number = GetU32(block + 4);
  hpLoadMap(t);
  const auto it = byNumber_.find(number);
  if (it != byNumber_.end()) {
    const uint32_t position = it->second;
    TvxHeapDataBlockInfos& entry = map_[position >> 16].Entries[position & 0xFFFF];
    if (entry.Free == v) return;
    if (live > 0 && v >= tracking_) {
      THeld held;
      uint8_t* image = hpGetBlock(t, map_[position >> 16].Block, held.Handle, true, "VXHM");
      PutU16(image + kMapEntries + kEntrySize * (position & 0xFFFF) + 4, v);
      byFree_.erase({entry.Free, number});
      entry.Free = v;
      byFree_.insert({v, number});
      return;
    }
    hpRemoveEntry(t, position);
    if (live == 0) hpReleaseDataBlock(t, block);
    return;
  }
  if (live == 0)
    hpReleaseDataBlock(t, block);
  else if (v >= tracking_)
    hpAddEntry(t, number, v);
}

uint8_t* TvxCachedHeapEngine::hpAllocate(TvxBaseTransaction* t, uint32_t candidate, uint32_t size,
                                         TvxReleaseHandle& release, uint32_t& block, int32_t& segment) {
  if (candidate) {
    uint8_t* image = GetDataBlock(t, candidate, release, true);
    if (uint8_t* data = blockHeap_->AllocSegment(image, static_cast<uint16_t>(size), segment)) {
      block = candidate;
      return data;
    }
    release.Release();  // M3: the map was optimistic; a new block takes the item
  }
  uint8_t* image = hpNewDataBlock(t, release);
  uint8_t* data = blockHeap_->AllocSegment(image, static_cast<uint16_t>(size), segment);
  if (!data) {
    release.Release();
    throw EvxCachedHeapEngineException::CreateCodeFmt(vxec::InvalidParameter, "Heap item too large: %u", size);
  }
  block = GetU32(image + 4);
  return data;
}

uint64_t TvxCachedHeapEngine::HeapInsert(TvxBaseTransaction* t, const uint8_t* const* parts, int32_t last,
                                         const uint16_t* lengths) {
  uint32_t total = 0;  // M3: 32-bit sum
  for (int32_t i = 0; i <= last; ++i) total += lengths[i];
  if (total == 0) return 0;
  hpSetWriter(t);
  hpLoadMap(t);
  const uint32_t maxFree = static_cast<uint32_t>(std::max(0, blockHeap_->GetMaxFreeSpace()));
  uint16_t g = 0;
  uint32_t candidate = hpCandidate(g);
  if (candidate && g < total) candidate = 0;
  if (!candidate && total > maxFree) return 0;
  THeld held;
  uint32_t block = 0;
  int32_t segment = 0;
  uint8_t* data = hpAllocate(t, candidate, total, held.Handle, block, segment);
  uint32_t at = 0;
  for (int32_t i = 0; i <= last; ++i) {
    if (parts[i]) std::memcpy(data + at, parts[i], lengths[i]);
    at += lengths[i];
  }
  return static_cast<uint64_t>(block) << 32 | static_cast<uint32_t>(segment);
}

namespace {

// The item size of `t` bytes: base + unit * ((t - base) div unit).
uint32_t ItemSize(uint64_t t, int32_t unit, int32_t base) {
  const uint64_t u = unit > 0 ? static_cast<uint64_t>(unit) : 1;
  const uint64_t b = base > 0 ? static_cast<uint64_t>(base) : 0;
  if (t <= b) return static_cast<uint32_t>(t);
  return static_cast<uint32_t>(b + u * ((t - b) / u));
}

// Copies the parts into `data` (size bytes); a null part takes the old
// item's bytes at the same offset as far as the old item reaches.
void FillParts(uint8_t* data, uint32_t size, int32_t last, const uint32_t* lengths, const uint8_t* const* parts,
               const std::vector<uint8_t>* old) {
  uint64_t at = 0;
  for (int32_t i = 0; i <= last && at < size; ++i) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(lengths[i], size - at));
    if (parts[i]) {
      std::memcpy(data + at, parts[i], n);
    } else if (old && at < old->size()) {
      const size_t k = std::min<size_t>(n, old->size() - static_cast<size_t>(at));
      std::memcpy(data + at, old->data() + at, k);
    }
    at += n;
  }
}

}  // namespace

uint64_t TvxCachedHeapEngine::HeapInsertPartial(TvxBaseTransaction* t, const uint8_t* const* parts, bool exact,
                                                int32_t unit, int32_t base, int32_t& size, int32_t minimum,
                                                int32_t last, const uint32_t* lengths) {
  size = 0;
  uint64_t sum = 0;  // M3: never wraps
  for (int32_t i = 0; i <= last; ++i) sum += lengths[i];
  const uint64_t m = static_cast<uint64_t>(std::max(0, minimum));
  uint64_t total = std::max(sum, m);
  if (total == 0) return 0;
  hpSetWriter(t);
  hpLoadMap(t);
  const uint64_t maxFree = static_cast<uint64_t>(std::max(0, blockHeap_->GetMaxFreeSpace()));
  uint16_t g = 0;
  uint32_t candidate = 0;
  if (!byFree_.empty() && maxFree >= total) {
    const uint32_t c = hpCandidate(g);
    if (g >= m && (g >= total || !exact)) {
      candidate = c;
      total = std::min<uint64_t>(total, g);
    }
  }
  if (!candidate) {
    if (maxFree < m || maxFree == 0) return 0;
    total = std::min(total, maxFree);
  }
  const uint32_t item = ItemSize(total, unit, base);
  if (item == 0) return 0;
  THeld held;
  uint32_t block = 0;
  int32_t segment = 0;
  uint8_t* data = hpAllocate(t, candidate, item, held.Handle, block, segment);
  FillParts(data, item, last, lengths, parts, nullptr);
  size = static_cast<int32_t>(item);
  return static_cast<uint64_t>(block) << 32 | static_cast<uint32_t>(segment);
}

uint64_t TvxCachedHeapEngine::HeapReplacePartial(TvxBaseTransaction* t, uint8_t* block, bool exact, int32_t unit,
                                                 int32_t base, int32_t& size, int32_t minimum, int32_t last,
                                                 const uint32_t* lengths, const uint8_t* const* parts,
                                                 int32_t segment) {
  size = 0;
  hpSetWriter(t);
  hpLoadMap(t);
  uint64_t sum = 0;
  for (int32_t i = 0; i <= last; ++i) sum += lengths[i];
  const uint64_t m = static_cast<uint64_t>(std::max(0, minimum));
  uint64_t total = std::max(sum, m);
  const uint64_t maxFree = static_cast<uint64_t>(std::max(0, blockHeap_->GetMaxFreeSpace()));
  const uint32_t oldBlock = GetU32(block + 4);
  uint16_t oldLength = 0;
  const uint8_t* oldData = blockHeap_->GetSegment(block, segment, oldLength);
  std::vector<uint8_t> old(oldData, oldData + oldLength);
  // In place first.
  const uint32_t inPlace = ItemSize(std::min(total, maxFree), unit, base);
  if (inPlace > 0) {
    if (uint8_t* data = blockHeap_->ResizeSegment(block, static_cast<uint16_t>(inPlace), segment)) {
      FillParts(data, inPlace, last, lengths, parts, &old);
      size = static_cast<int32_t>(inPlace);
      return static_cast<uint64_t>(oldBlock) << 32 | static_cast<uint32_t>(segment);
    }
  }
  uint16_t g = 0;
  uint32_t candidate = 0;
  if (!byFree_.empty() && maxFree >= total) {
    const uint32_t c = hpCandidate(g);
    if (g >= m && (g >= total || !exact)) {
      candidate = c;
      total = std::min<uint64_t>(total, g);
    }
  }
  if (!candidate) {
    if (maxFree < m || maxFree == 0) return 0;
    total = std::min(total, maxFree);
  }
  const uint32_t item = ItemSize(total, unit, base);
  if (item == 0) return 0;
  THeld held;
  uint32_t newBlock = 0;
  int32_t newSegment = 0;
  uint8_t* data = hpAllocate(t, candidate, item, held.Handle, newBlock, newSegment);
  FillParts(data, item, last, lengths, parts, &old);
  blockHeap_->FreeSegment(block, segment);
  size = static_cast<int32_t>(item);
  return static_cast<uint64_t>(newBlock) << 32 | static_cast<uint32_t>(newSegment);
}

uint8_t* TvxCachedHeapEngine::HeapGet(TvxBaseTransaction* t, bool forWrite, TvxReleaseHandle& release,
                                      uint8_t*& image, uint16_t& length, int32_t segment, uint32_t block) {
  if (forWrite)
    hpSetWriter(t);
  else
    hpFollowRollbacks(t);
  image = GetDataBlock(t, block, release, forWrite);
  return SegmentOfPinned(*blockHeap_, release, image, segment, length);
}

uint8_t* TvxCachedHeapEngine::HeapGetOnce(TvxBaseTransaction* t, TvxReleaseHandle& release, uint8_t*& image,
                                          uint16_t& length, int32_t segment, uint32_t block) {
  hpFollowRollbacks(t);
  image = hpGetBlock(t, block, release, false, DataBlockSignature(), true);
  return SegmentOfPinned(*blockHeap_, release, image, segment, length);
}

void vxseHeapEngineCachedInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseHeapEngine>(TvxBaseHeapEngine::TClass::Of<TvxCachedHeapEngine>(),
                                                           vxDefaultEngineName);
}

void vxseHeapEngineCachedFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseHeapEngine>(TvxBaseHeapEngine::TClass::Of<TvxCachedHeapEngine>());
}
