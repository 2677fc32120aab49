// The segmented BLOB engine "vx1xDefault".
#include "vxseBlobEngineSegmented.h"

#include <algorithm>
#include <cstring>

#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

using vxsr::GetU32;
using vxsr::GetU64;
using vxsr::PutU32;
using vxsr::PutU64;

namespace {

constexpr uint16_t kRootMin = 13;  // roots of types 0, 1, 3 and 4
constexpr uint32_t kMaxItem = 0xFFFF;

int32_t SegmentOf(uint64_t ref) { return static_cast<int32_t>(static_cast<uint32_t>(ref)); }
uint32_t BlockOf(uint64_t ref) { return static_cast<uint32_t>(ref >> 32); }

TvxHeapBlobDescriptor* HeapBlobOf(TvxBaseBlobDescriptor* d, const char* text) {
  if (!d || !d->InheritsFrom(TvxHeapBlobDescriptor::ClassInfo()))
    throw EvxSegmentedBlobEngineException::CreateCodeMsg(10004, text);
  return static_cast<TvxHeapBlobDescriptor*>(d);
}

}  // namespace

// ---- header handler -------------------------------------------------------------

TvxSegmentedBlobHeapHeaderHandler::TvxSegmentedBlobHeapHeaderHandler(TvxSegmentedBlobEngine* owner)
    : owner_(owner) {}

uint32_t TvxSegmentedBlobHeapHeaderHandler::GetFirstMapBlock(TvxBaseFileHeaderAccess& header) {
  return GetU32(header.GetHeader() + owner_->section_);
}

void TvxSegmentedBlobHeapHeaderHandler::SetFirstMapBlock(TvxBaseFileHeaderAccess& header, uint32_t block) {
  PutU32(header.GetHeader() + owner_->section_, block);
}

// ---- engine ---------------------------------------------------------------------

TvxSegmentedBlobEngine::TvxSegmentedBlobEngine(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction* transaction,
                                               const TvxBlockAccessArray& accesses)
    : TvxBaseBlobEngine(descriptor, transaction, accesses) {
  TvxHeapBlobDescriptor* d = HeapBlobOf(descriptor, "TvxHeapBlobDescriptor is required");
  const bool create = transaction != nullptr;
  {
    auto header = access_->baOpenHeader(transaction, create);
    section_ = static_cast<uint16_t>(header->FindOrAddSection(descriptor->GetSectionName(), 4, false, create));
  }
  heap_.reset(TvxBaseHeapEngine::FromDescriptor(d->GetHeapDescriptor(), access_, CreateHeaderHandler()));
  if (!heap_) throw EvxSegmentedBlobEngineException::CreateCodeMsg(10004, "A HeapDescriptor is required");
  ownerID_ = heap_->GetOwnerID();
}

TvxSegmentedBlobEngine::~TvxSegmentedBlobEngine() = default;

void TvxSegmentedBlobEngine::CheckDescriptor(TvxBaseBlobDescriptor* descriptor) {
  TvxHeapBlobDescriptor* d = HeapBlobOf(descriptor, "Blob descriptor must be a TvxHeapBlobDescriptor is required");
  if (!d->GetHeapDescriptor())
    throw EvxSegmentedBlobEngineException::CreateCodeMsg(10004, "A HeapDescriptor is required");
  TvxBaseHeapEngine::CheckHeapDescriptor(d->GetHeapDescriptor());
}

void TvxSegmentedBlobEngine::TransactionEnded(TvxBaseTransaction* t) { heap_->TransactionEnded(t); }

void TvxSegmentedBlobEngine::sbCorrupt() const {
  throw EvxSegmentedBlobEngineException::CreateCodeMsg(vxec::BlobGeneral, "General BLOB error.");
}

void TvxSegmentedBlobEngine::sbReadOnly() const {
  throw EvxSegmentedBlobEngineException::CreateCodeMsg(vxec::BlobReadOnly, "Trying to modify read-only field.");
}

int32_t TvxSegmentedBlobEngine::sbMaxFree() const {
  return std::min<int32_t>(heap_->GetBlockHeap()->GetMaxFreeSpace(), static_cast<int32_t>(kMaxItem));
}

void TvxSegmentedBlobEngine::sbGet(TvxBaseTransaction* t, uint64_t ref, bool forWrite, TItem& item) {
  item.Handle.Release();
  item.Ref = ref;
  item.Data = heap_->HeapGet(t, forWrite, item.Handle, item.Image, item.Length, SegmentOf(ref), BlockOf(ref));
  if (item.Length < 1) sbCorrupt();
}

void TvxSegmentedBlobEngine::sbGetOnce(TvxBaseTransaction* t, uint64_t ref, TItem& item) {
  item.Handle.Release();
  item.Ref = ref;
  item.Data = heap_->HeapGetOnce(t, item.Handle, item.Image, item.Length, SegmentOf(ref), BlockOf(ref));
  if (item.Length < 1) sbCorrupt();
}

void TvxSegmentedBlobEngine::sbRefresh(TItem& item) {
  item.Data = heap_->GetBlockHeap()->GetSegment(item.Image, SegmentOf(item.Ref), item.Length);
}

uint8_t TvxSegmentedBlobEngine::sbRootType(const TItem& root) {
  // G3
  const uint8_t type = root.Data[0];
  switch (type) {
    case kEmpty:
    case kFileLink:
    case kData:
      if (root.Length < kRootMin) sbCorrupt();
      break;
    case kSmall:
      if (root.Length < kRootMin || root.Data[12] > 11) sbCorrupt();
      break;
    case kTableLink:
      if (root.Length < 9) sbCorrupt();
      break;
    case kIndex:
      sbEntries(root.Data, root.Length, 0, -1);
      break;
    default:
      sbCorrupt();
  }
  return type;
}

uint32_t TvxSegmentedBlobEngine::sbLength(const TItem& root) {
  switch (root.Data[0]) {
    case kSmall:
      return root.Data[12];
    case kData:
      return root.Length - 1u;
    case kIndex:
      return GetU32(root.Data + root.Length - 4);
    default:
      return 0;
  }
}

std::vector<TvxSegmentedBlobEngine::TEntry> TvxSegmentedBlobEngine::sbEntries(const uint8_t* data, uint16_t length,
                                                                              uint32_t start, int64_t end) {
  // G3
  if (length < 1 + kEntrySize || (length - 1) % kEntrySize != 0 || data[0] != kIndex) sbCorrupt();
  const size_t n = (length - 1u) / kEntrySize;
  std::vector<TEntry> entries(n);
  uint32_t prior = start;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = data + 1 + kEntrySize * i;
    entries[i] = {GetU64(e), GetU32(e + 8)};
    if (entries[i].Ref == 0 || entries[i].End <= prior || entries[i].End > vxMaxBlobLength) sbCorrupt();
    prior = entries[i].End;
  }
  if (end >= 0 && prior != static_cast<uint64_t>(end)) sbCorrupt();
  return entries;
}

void TvxSegmentedBlobEngine::sbPutEntries(uint8_t* at, const std::vector<TEntry>& entries, size_t first) {
  for (size_t i = first; i < entries.size(); ++i) {
    PutU64(at + kEntrySize * (i - first), entries[i].Ref);
    PutU32(at + kEntrySize * (i - first) + 8, entries[i].End);
  }
}

// ---- creation and links -----------------------------------------------------------

uint64_t TvxSegmentedBlobEngine::sbInsertRoot(TvxBaseTransaction* t, const std::vector<uint8_t>& item) {
  if (item.size() > static_cast<size_t>(sbMaxFree()))
    throw EvxSegmentedBlobEngineException::CreateCodeMsg(vxec::BlobTooLarge, "BLOB size exceeds maximum size.");
  const uint8_t* part = item.data();
  const uint16_t length = static_cast<uint16_t>(item.size());
  const uint64_t ref = heap_->HeapInsert(t, &part, 0, &length);
  if (ref == 0)
    throw EvxSegmentedBlobEngineException::CreateCodeMsg(vxec::BlobTooLarge, "BLOB size exceeds maximum size.");
  return ref;
}

void TvxSegmentedBlobEngine::BlobCreate(TvxBaseTransaction* t, uint64_t& number) {
  number = sbInsertRoot(t, std::vector<uint8_t>(kRootMin, 0));
}

void TvxSegmentedBlobEngine::BlobLinkCreate(TvxBaseTransaction* t, const std::string& fileName, uint64_t& number) {
  std::vector<uint8_t> item(1 + std::max<size_t>(fileName.size(), 12), 0);
  item[0] = kFileLink;
  std::memcpy(item.data() + 1, fileName.data(), fileName.size());
  number = sbInsertRoot(t, item);
}

void TvxSegmentedBlobEngine::BlobTableLinkCreate(TvxBaseTransaction* t, const std::string& tableName,
                                                 uint64_t& number, uint64_t linked) {
  std::vector<uint8_t> item(9 + tableName.size(), 0);
  item[0] = kTableLink;
  PutU64(item.data() + 1, linked);
  std::memcpy(item.data() + 9, tableName.data(), tableName.size());
  number = sbInsertRoot(t, item);
}

bool TvxSegmentedBlobEngine::BlobGetFileLink(TvxBaseTransaction* t, std::string& fileName, uint64_t number) {
  TItem root;
  sbGet(t, number, false, root);
  if (sbRootType(root) != kFileLink) return false;
  const char* name = reinterpret_cast<const char*>(root.Data + 1);
  fileName.assign(name, strnlen(name, root.Length - 1u));
  return true;
}

bool TvxSegmentedBlobEngine::BlobGetTableLink(TvxBaseTransaction* t, std::string& tableName, uint64_t& linked,
                                              uint64_t number) {
  TItem root;
  sbGet(t, number, false, root);
  if (sbRootType(root) != kTableLink) return false;
  linked = GetU64(root.Data + 1);
  tableName.assign(reinterpret_cast<const char*>(root.Data + 9), root.Length - 9u);
  return true;
}

// ---- length and reading -------------------------------------------------------------

int32_t TvxSegmentedBlobEngine::BlobGetLength(TvxBaseTransaction* t, int32_t& length, TvxBlobLinkLengthProc callback,
                                              void* data, uint64_t number) {
  length = 0;
  std::string name;
  uint64_t linked = 0;
  uint8_t type;
  {
    TItem root;
    sbGet(t, number, false, root);
    type = sbRootType(root);
    if (type == kFileLink) {
      const char* p = reinterpret_cast<const char*>(root.Data + 1);
      name.assign(p, strnlen(p, root.Length - 1u));
    } else if (type == kTableLink) {
      linked = GetU64(root.Data + 1);
      name.assign(reinterpret_cast<const char*>(root.Data + 9), root.Length - 9u);
    } else {
      length = static_cast<int32_t>(sbLength(root));
      return 0;
    }
  }
  if (type == kFileLink) {
    int64_t size = 0;
    const int32_t code = bbeExternalSize(name, size);
    length = static_cast<int32_t>(size);
    return code;
  }
  if (!callback) return vxec::CapabilityNotSupported;
  return callback(data, name, &length, static_cast<uint32_t>(linked), static_cast<uint32_t>(linked >> 32));
}

void TvxSegmentedBlobEngine::sbReadNode(TvxBaseTransaction* t, const std::vector<TEntry>& entries, uint32_t start,
                                        int64_t& pos, int64_t& rem, TvxStream& stream, int depth) {
  if (depth > kMaxDepth) sbCorrupt();  // G3
  // The first entry ending after pos (an end equal to pos belongs to the next entry).
  size_t i = static_cast<size_t>(
      std::upper_bound(entries.begin(), entries.end(), pos, [](int64_t p, const TEntry& e) { return p < e.End; }) -
      entries.begin());
  for (; i < entries.size() && rem > 0; ++i) {
    const uint32_t cs = i ? entries[i - 1].End : start;
    const uint32_t ce = entries[i].End;
    TItem child;
    sbGetOnce(t, entries[i].Ref, child);
    if (child.Data[0] == kData) {
      if (child.Length - 1u != ce - cs) sbCorrupt();
      const int64_t from = std::max<int64_t>(pos, cs);
      const int64_t k = std::min<int64_t>(rem, ce - from);
      stream.WriteBuffer(child.Data + 1 + (from - cs), static_cast<int32_t>(k));
      pos = from + k;
      rem -= k;
    } else {
      std::vector<TEntry> below = sbEntries(child.Data, child.Length, cs, ce);
      child.Handle.Release();
      sbReadNode(t, below, cs, pos, rem, stream, depth + 1);
    }
  }
}

int32_t TvxSegmentedBlobEngine::BlobRead(TvxBaseTransaction* t, int64_t offset, TvxStream& stream,
                                         TvxBlobLinkReadProc callback, void* data, int32_t count, uint64_t number) {
  if (offset < 0 || count < 0) bbeCheckedEnd(offset, count, number);
  std::string name;
  uint64_t linked = 0;
  uint8_t type;
  std::vector<TEntry> entries;
  {
    TItem root;
    sbGet(t, number, false, root);
    type = sbRootType(root);
    switch (type) {
      case kEmpty:
        return 0;
      case kFileLink: {
        const char* p = reinterpret_cast<const char*>(root.Data + 1);
        name.assign(p, strnlen(p, root.Length - 1u));
        break;
      }
      case kTableLink:
        linked = GetU64(root.Data + 1);
        name.assign(reinterpret_cast<const char*>(root.Data + 9), root.Length - 9u);
        break;
      case kSmall:
      case kData: {
        const int64_t L = sbLength(root);
        if (offset <= L && count > 0) {
          const int64_t k = std::min<int64_t>(L - offset, count);
          if (k > 0) stream.WriteBuffer(root.Data + 1 + offset, static_cast<int32_t>(k));
        }
        return 0;
      }
      default:
        entries = sbEntries(root.Data, root.Length, 0, -1);
        break;
    }
  }
  if (type == kFileLink) return bbeExternalRead(name, offset, count, stream);
  if (type == kTableLink) {
    if (!callback) return vxec::CapabilityNotSupported;
    if (offset > vxMaxBlobLength) return 0;
    return callback(data, name, static_cast<int32_t>(offset), &stream, count, static_cast<uint32_t>(linked),
                    static_cast<uint32_t>(linked >> 32));
  }
  int64_t pos = offset, rem = count;
  if (pos < entries.back().End) sbReadNode(t, entries, 0, pos, rem, stream, 1);
  return 0;
}

// ---- writing --------------------------------------------------------------------------

void TvxSegmentedBlobEngine::sbInsertData(TvxBaseTransaction* t, const uint8_t* a, uint32_t na, const uint8_t* b,
                                          uint32_t nb, uint32_t start, std::vector<TEntry>& out) {
  static const uint8_t type = kData;
  while (na + nb > 0) {
    const uint8_t* parts[] = {&type, a, b};
    const uint32_t lengths[] = {1, na, nb};
    int32_t size = 0;
    const uint64_t ref = heap_->HeapInsertPartial(t, parts, false, 1, 0, size, 2, 2, lengths);
    if (ref == 0 || size < 2) sbCorrupt();
    uint32_t taken = static_cast<uint32_t>(size - 1);
    start += taken;
    out.push_back({ref, start});
    const uint32_t fromA = std::min(taken, na);
    a += fromA;
    na -= fromA;
    taken -= fromA;
    b += taken;
    nb -= taken;
  }
}

std::vector<TvxSegmentedBlobEngine::TEntry> TvxSegmentedBlobEngine::sbPack(TvxBaseTransaction* t,
                                                                           const std::vector<TEntry>& entries) {
  static const uint8_t type = kIndex;
  std::vector<uint8_t> bytes(entries.size() * kEntrySize);
  sbPutEntries(bytes.data(), entries);
  std::vector<TEntry> out;
  size_t i = 0;
  while (i < entries.size()) {
    const uint8_t* parts[] = {&type, bytes.data() + kEntrySize * i};
    const uint32_t lengths[] = {1, static_cast<uint32_t>(kEntrySize * (entries.size() - i))};
    int32_t size = 0;
    const uint64_t ref = heap_->HeapInsertPartial(t, parts, true, kEntrySize, 1, size, 1 + kEntrySize, 1, lengths);
    if (ref == 0 || size < 1 + kEntrySize) sbCorrupt();
    const size_t taken = static_cast<size_t>(size - 1) / kEntrySize;
    i += taken;
    out.push_back({ref, entries[i - 1].End});
  }
  return out;
}

void TvxSegmentedBlobEngine::sbStoreRoot(TvxBaseTransaction* t, TItem& root, std::vector<TEntry> entries) {
  for (int level = 0;; ++level) {
    if (level > kMaxDepth) sbCorrupt();
    const size_t size = 1 + kEntrySize * entries.size();
    if (size <= kMaxItem) {
      sbRefresh(root);  // G5
      if (uint8_t* p = heap_->GetBlockHeap()->ResizeSegment(root.Image, static_cast<uint16_t>(size),
                                                            SegmentOf(root.Ref))) {
        p[0] = kIndex;
        sbPutEntries(p + 1, entries);
        sbRefresh(root);
        return;
      }
    }
    // G1: a single entry always fits (every root has at least 13 bytes).
    if (entries.size() <= 1) sbCorrupt();
    entries = sbPack(t, entries);
  }
}

std::vector<TvxSegmentedBlobEngine::TEntry> TvxSegmentedBlobEngine::sbWriteNode(
    TvxBaseTransaction* t, std::vector<TEntry>& entries, uint32_t start, uint32_t o, const uint8_t* data,
    uint32_t n, bool lastPath, int depth) {
  if (depth > kMaxDepth) sbCorrupt();  // G3
  std::vector<TEntry> extras;
  const uint64_t e = static_cast<uint64_t>(o) + n;
  size_t i = static_cast<size_t>(
      std::upper_bound(entries.begin(), entries.end(), o, [](uint32_t p, const TEntry& x) { return p < x.End; }) -
      entries.begin());
  if (i == entries.size()) {
    if (!lastPath || entries.empty()) sbCorrupt();
    i = entries.size() - 1;  // appending at the end: the last child grows
  }
  const int32_t maxFree = sbMaxFree();
  for (; i < entries.size(); ++i) {
    const uint32_t cs = i ? entries[i - 1].End : start;
    const uint32_t ce = entries[i].End;
    if (e <= cs) break;
    const bool last = lastPath && i + 1 == entries.size();
    TItem child;
    sbGet(t, entries[i].Ref, true, child);
    if (child.Data[0] == kData) {
      if (child.Length - 1u != ce - cs) sbCorrupt();
      // In place within the child's range.
      const uint32_t from = std::max(o, cs);
      const uint64_t to = std::min<uint64_t>(e, ce);
      if (to > from) std::memcpy(child.Data + 1 + (from - cs), data + (from - o), static_cast<size_t>(to - from));
      if (!last || e <= ce) continue;
      // The last child grows: a larger item first, then new data items.
      uint32_t end = ce;
      if (child.Length < maxFree) {
        const uint32_t keep = child.Length;
        const uint32_t lengths[] = {keep, static_cast<uint32_t>(e - ce)};
        const uint8_t* parts[] = {nullptr, data + (ce - o)};
        int32_t size = 0;
        const uint64_t ref = heap_->HeapReplacePartial(t, child.Image, false, 1, 0, size, static_cast<int32_t>(keep),
                                                       1, lengths, parts, SegmentOf(child.Ref));
        if (ref != 0 && size >= static_cast<int32_t>(keep)) {
          entries[i].Ref = ref;
          end = cs + static_cast<uint32_t>(size - 1);
          entries[i].End = end;
        }
      }
      child.Handle.Release();
      if (e > end) sbInsertData(t, data + (end - o), static_cast<uint32_t>(e - end), nullptr, 0, end, extras);
      continue;
    }
    std::vector<TEntry> below = sbEntries(child.Data, child.Length, cs, ce);
    child.Handle.Release();
    std::vector<TEntry> grown = sbWriteNode(t, below, cs, o, data, n, last, depth + 1);
    if (!last) continue;  // inner children keep their entries (data changed in place)
    // The last child's entries changed (references, the last end).
    sbGet(t, entries[i].Ref, true, child);
    if (child.Length != 1 + kEntrySize * below.size()) sbCorrupt();
    sbPutEntries(child.Data + 1, below);
    entries[i].End = below.back().End;
    if (grown.empty()) continue;
    size_t placed = 0;
    if (child.Length + kEntrySize <= maxFree) {
      std::vector<uint8_t> bytes(grown.size() * kEntrySize);
      sbPutEntries(bytes.data(), grown);
      const uint32_t keep = child.Length;
      const uint32_t lengths[] = {keep, static_cast<uint32_t>(bytes.size())};
      const uint8_t* parts[] = {nullptr, bytes.data()};
      int32_t size = 0;
      const uint64_t ref = heap_->HeapReplacePartial(t, child.Image, true, kEntrySize, 1, size,
                                                     static_cast<int32_t>(keep), 1, lengths, parts,
                                                     SegmentOf(child.Ref));
      if (ref != 0 && size >= static_cast<int32_t>(keep)) {
        placed = static_cast<size_t>(size - static_cast<int32_t>(keep)) / kEntrySize;
        entries[i].Ref = ref;
        if (placed) entries[i].End = grown[placed - 1].End;
      }
    }
    child.Handle.Release();
    if (placed < grown.size()) {
      std::vector<TEntry> rest(grown.begin() + static_cast<std::ptrdiff_t>(placed), grown.end());
      std::vector<TEntry> packed = sbPack(t, rest);
      extras.insert(extras.end(), packed.begin(), packed.end());
    }
  }
  return extras;
}

void TvxSegmentedBlobEngine::sbWriteSteps(TvxBaseTransaction* t, TItem& root, uint8_t type, uint32_t L, uint32_t o,
                                          const uint8_t* data, uint32_t n) {
  const uint32_t L2 = std::max(o + n, L);
  TvxBaseBlockHeapEngine* blocks = heap_->GetBlockHeap();
  const int32_t segment = SegmentOf(root.Ref);
  if (type != kIndex) {
    // Step 1: small.
    if (L2 <= 11) {
      if (type == kEmpty) std::memset(root.Data + 1, 0, 11);
      std::memcpy(root.Data + 1 + o, data, n);
      root.Data[12] = static_cast<uint8_t>(L2);
      root.Data[0] = kSmall;
      return;
    }
    // Step 2: one data root, when its block has room.
    if (L2 + 1 <= kMaxItem &&
        (L2 == L || static_cast<int64_t>(blocks->GetFreeSpace(root.Image)) + root.Length >= L2 + 1)) {
      uint8_t* p = root.Data;
      if (L2 + 1 > root.Length) p = blocks->ResizeSegment(root.Image, static_cast<uint16_t>(L2 + 1), segment);
      if (p) {
        std::memcpy(p + 1 + o, data, n);
        p[0] = kData;
        sbRefresh(root);
        return;
      }
      // G1: the room test passed but the resize found none: build a tree.
    }
    // Step 3: a tree of the old bytes before o and the new bytes.
    sbRefresh(root);
    std::vector<uint8_t> old(root.Data + 1, root.Data + 1 + o);
    std::vector<TEntry> entries;
    sbInsertData(t, old.data(), o, data, n, 0, entries);
    sbStoreRoot(t, root, std::move(entries));
    return;
  }
  // Step 4: the tree.
  sbRefresh(root);
  std::vector<TEntry> entries = sbEntries(root.Data, root.Length, 0, -1);
  std::vector<TEntry> extras = sbWriteNode(t, entries, 0, o, data, n, true, 1);
  if (extras.empty()) {
    sbRefresh(root);
    sbPutEntries(root.Data + 1, entries);
    return;
  }
  entries.insert(entries.end(), extras.begin(), extras.end());
  sbStoreRoot(t, root, std::move(entries));
}

void TvxSegmentedBlobEngine::BlobWrite(TvxBaseTransaction* t, int64_t offset, const void* data, int32_t count,
                                       uint64_t number) {
  const int64_t end = bbeCheckedEnd(offset, count, number);  // G2
  TItem root;
  sbGet(t, number, true, root);
  const uint8_t type = sbRootType(root);
  if (type == kFileLink || type == kTableLink) sbReadOnly();
  const uint32_t L = sbLength(root);
  if (offset > L)
    throw EvxSegmentedBlobEngineException::CreateCodeFmt(
        vxec::BlobOffsetInvalid, "Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        bbeFileName(), static_cast<int32_t>(number), static_cast<int32_t>(offset), static_cast<int32_t>(L));
  if (count == 0) return;
  (void)end;
  sbWriteSteps(t, root, type, L, static_cast<uint32_t>(offset), static_cast<const uint8_t*>(data),
               static_cast<uint32_t>(count));
}

// ---- truncation and deletion ----------------------------------------------------------

void TvxSegmentedBlobEngine::sbFreeTree(TvxBaseTransaction* t, uint64_t ref, int depth) {
  if (depth > kMaxDepth) sbCorrupt();
  std::vector<TEntry> below;
  {
    TItem item;
    sbGet(t, ref, true, item);
    if (item.Data[0] == kIndex) {
      if (item.Length < 1 + kEntrySize || (item.Length - 1) % kEntrySize != 0) sbCorrupt();
      for (size_t i = 0; i < (item.Length - 1u) / kEntrySize; ++i) below.push_back({GetU64(item.Data + 1 + 12 * i), 0});
    } else if (item.Data[0] != kData) {
      sbCorrupt();
    }
    heap_->GetBlockHeap()->FreeSegment(item.Image, SegmentOf(ref));
    item.Image = nullptr;
  }
  for (const TEntry& e : below) sbFreeTree(t, e.Ref, depth + 1);
}

void TvxSegmentedBlobEngine::sbTruncateNode(TvxBaseTransaction* t, std::vector<TEntry>& entries, uint32_t start,
                                            uint32_t length, int depth) {
  if (depth > kMaxDepth) sbCorrupt();
  while (!entries.empty() && length < entries.back().End) {
    const size_t i = entries.size() - 1;
    const uint32_t cs = i ? entries[i - 1].End : start;
    const uint32_t ce = entries[i].End;
    if (length <= cs) {
      sbFreeTree(t, entries[i].Ref, depth + 1);
      entries.pop_back();
      continue;
    }
    TItem child;
    sbGet(t, entries[i].Ref, true, child);
    if (child.Data[0] == kData) {
      if (child.Length - 1u != ce - cs) sbCorrupt();
      if (!heap_->GetBlockHeap()->ResizeSegment(child.Image, static_cast<uint16_t>(1 + length - cs),
                                                SegmentOf(child.Ref)))
        sbCorrupt();
    } else {
      std::vector<TEntry> below = sbEntries(child.Data, child.Length, cs, ce);
      child.Handle.Release();
      sbTruncateNode(t, below, cs, length, depth + 1);
      sbGet(t, entries[i].Ref, true, child);
      uint8_t* p = heap_->GetBlockHeap()->ResizeSegment(
          child.Image, static_cast<uint16_t>(1 + kEntrySize * below.size()), SegmentOf(child.Ref));
      if (!p) sbCorrupt();
      sbPutEntries(p + 1, below);
    }
    entries[i].End = length;
    break;
  }
}

void TvxSegmentedBlobEngine::sbTruncateTree(TvxBaseTransaction* t, TItem& root, uint32_t length) {
  TvxBaseBlockHeapEngine* blocks = heap_->GetBlockHeap();
  const int32_t segment = SegmentOf(root.Ref);
  std::vector<TEntry> entries = sbEntries(root.Data, root.Length, 0, -1);
  sbTruncateNode(t, entries, 0, length, 1);
  sbRefresh(root);
  if (entries.empty()) {
    uint8_t* p = blocks->ResizeSegment(root.Image, kRootMin, segment);
    if (!p) sbCorrupt();
    std::memset(p, 0, kRootMin);
    sbRefresh(root);
    return;
  }
  if (entries.size() == 1) {
    // The bytes back into the root when it can hold them.
    const uint32_t want = std::max<uint32_t>(length + 1, kRootMin);
    if (want <= static_cast<uint32_t>(sbMaxFree())) {
      TvxMemoryStream bytes;
      int64_t pos = 0, rem = length;
      sbReadNode(t, entries, 0, pos, rem, bytes, 1);
      if (rem != 0 || bytes.GetSize() != static_cast<int32_t>(length)) sbCorrupt();
      sbRefresh(root);
      if (uint8_t* p = blocks->ResizeSegment(root.Image, static_cast<uint16_t>(want), segment)) {
        std::memset(p, 0, want);
        std::memcpy(p + 1, bytes.GetMemory(), length);
        if (length > 11) {
          p[0] = kData;
        } else {
          p[0] = kSmall;
          p[12] = static_cast<uint8_t>(length);
        }
        sbRefresh(root);
        sbFreeTree(t, entries[0].Ref, 2);  // G4: the root no longer names it
        return;
      }
    }
    // Otherwise single index children are pulled up while the root can take them.
    for (int level = 0; entries.size() == 1 && level <= kMaxDepth; ++level) {
      TItem child;
      sbGet(t, entries[0].Ref, true, child);
      if (child.Data[0] != kIndex) break;
      std::vector<TEntry> below = sbEntries(child.Data, child.Length, 0, entries[0].End);
      const uint16_t size = child.Length;
      sbRefresh(root);
      uint8_t* p = blocks->ResizeSegment(root.Image, size, segment);
      if (!p) break;
      p[0] = kIndex;
      sbPutEntries(p + 1, below);
      sbRefresh(root);
      sbRefresh(child);
      blocks->FreeSegment(child.Image, SegmentOf(child.Ref));
      entries = std::move(below);
    }
  }
  sbRefresh(root);
  if (root.Length != 1 + kEntrySize * entries.size()) {
    uint8_t* p = blocks->ResizeSegment(root.Image, static_cast<uint16_t>(1 + kEntrySize * entries.size()), segment);
    if (!p) sbCorrupt();
    sbRefresh(root);
  }
  root.Data[0] = kIndex;
  sbPutEntries(root.Data + 1, entries);
}

void TvxSegmentedBlobEngine::BlobTruncate(TvxBaseTransaction* t, int64_t length, uint64_t number) {
  TItem root;
  sbGet(t, number, true, root);
  const uint8_t type = sbRootType(root);
  TvxBaseBlockHeapEngine* blocks = heap_->GetBlockHeap();
  const int32_t segment = SegmentOf(number);
  if (type == kFileLink || type == kTableLink) {
    if (length != 0) sbReadOnly();
    uint8_t* p = blocks->ResizeSegment(root.Image, kRootMin, segment);
    if (!p) sbCorrupt();
    std::memset(p, 0, kRootMin);
    return;
  }
  const uint32_t L = sbLength(root);
  if (length < 0 || length > L)
    throw EvxSegmentedBlobEngineException::CreateCodeFmt(
        vxec::BlobLengthInvalid, "Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        bbeFileName(), static_cast<int32_t>(number), static_cast<int32_t>(length), static_cast<int32_t>(L));
  if (length == L) return;
  const uint32_t t32 = static_cast<uint32_t>(length);
  if (type == kIndex) {
    sbTruncateTree(t, root, t32);
    return;
  }
  // Types 3 and 4 (type 0 has length 0).
  if (t32 > 11) {
    if (!blocks->ResizeSegment(root.Image, static_cast<uint16_t>(t32 + 1), segment)) sbCorrupt();
    return;
  }
  uint8_t* p = blocks->ResizeSegment(root.Image, kRootMin, segment);
  if (!p) sbCorrupt();
  std::memset(p + 1 + t32, 0, 11 - t32);
  p[12] = static_cast<uint8_t>(t32);
  p[0] = t32 ? kSmall : kEmpty;
}

void TvxSegmentedBlobEngine::BlobDelete(TvxBaseTransaction* t, uint64_t number) {
  std::vector<TEntry> below;
  {
    TItem root;
    sbGet(t, number, true, root);
    if (sbRootType(root) == kIndex) below = sbEntries(root.Data, root.Length, 0, -1);
    heap_->GetBlockHeap()->FreeSegment(root.Image, SegmentOf(number));
  }
  for (const TEntry& e : below) sbFreeTree(t, e.Ref, 2);
}

bool TvxSegmentedBlobEngine::BlobFree(TvxBaseTransaction* t, uint64_t number) {
  if (!t) return false;
  TItem root;
  sbGet(t, number, true, root);
  if (sbRootType(root) != kEmpty) return false;
  heap_->GetBlockHeap()->FreeSegment(root.Image, SegmentOf(number));
  return true;
}

void vxseBlobEngineSegmentedInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseBlobEngine>(TvxBaseBlobEngine::TClass::Of<TvxSegmentedBlobEngine>(),
                                                           vxDefaultEngineName);
}

void vxseBlobEngineSegmentedFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseBlobEngine>(TvxBaseBlobEngine::TClass::Of<TvxSegmentedBlobEngine>());
}
