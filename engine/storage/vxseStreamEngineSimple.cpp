// The stream engine "vx1xDefault" of the "stream" kind.
#include "vxseStreamEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "vxllSync.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

using vxsr::GetU32;
using vxsr::PutU32;

namespace {

constexpr const char* kDictName = "DICT";
constexpr char kTagDict[4] = {'D', 'I', 'C', 'T'};
constexpr char kTagUser[4] = {'U', 'S', 'E', 'R'};
constexpr char kTagMap[4] = {'S', 'M', 'A', 'P'};

bool IsDictName(const std::string& name) { return vxos::TStringList::CompareText(name, kDictName) == 0; }

void* BlockObject(uint32_t block) { return reinterpret_cast<void*>(static_cast<uintptr_t>(block)); }
uint32_t ObjectBlock(void* object) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)); }

// Releases a held image when the scope ends.
struct TvxHeld {
  TvxReleaseHandle Handle;
  ~TvxHeld() { Handle.Release(); }
};

// T4: the total length is 32-bit.
void CheckStreamLength(int64_t length) {
  if (length < 0 || length > static_cast<int64_t>(UINT32_MAX))
    throw EvxseStreamEngineExcpetion::CreateCodeMsg(vxec::InvalidParameter,
                                                    "A stream of 4 GiB or more cannot be stored");
}

}  // namespace

// What one operation works with: its transaction and the header access it
// opened (pinned until the operation ends).
struct TvxSimpleStreamEngine::TvxChainContext {
  TvxBaseTransaction* Transaction;
  std::unique_ptr<TvxBaseFileHeaderAccess> Header;
  int32_t Capacity;  // stream bytes per block, U - 32

  uint8_t* Section(uint16_t offset) const { return Header->GetHeader() + offset; }
};

TvxSimpleStreamEngine::TvxSimpleStreamEngine(TvxBaseStreamDescriptor* descriptor, TvxBaseTransaction* transaction,
                                             TvxBlockAccess* access)
    : TvxBaseStreamEngine(descriptor, transaction, access), file_(access->GetFile()) {
  const std::string name = descriptor ? descriptor->GetSectionName() : std::string("Stream");
  const bool create = transaction != nullptr;
  std::unique_ptr<TvxBaseFileHeaderAccess> header = access_->baOpenHeader(transaction, create);
  section_ = static_cast<uint16_t>(header->FindOrAddSection(name, 8, false, create));
  if (create) std::memset(header->GetHeader() + section_, 0, 8);
}

void TvxSimpleStreamEngine::seDamaged(uint32_t block) const {
  throw EvxseStreamEngineExcpetion::CreateCodeFmt(
      vxec::NotAStreamBlock, "Block just read from file is not a valid stream block [%s, block %d]",
      access_->baGetFileName().c_str(), static_cast<int32_t>(block));
}

// T1: the block, checked; `first` 0 and `tag` null skip those two checks.
uint8_t* TvxSimpleStreamEngine::seGetBlock(TvxChainContext& c, uint32_t block, bool forWrite,
                                           TvxReleaseHandle& release, uint32_t first, const char* tag) {
  if (!access_->baIsValidBlock(block, c.Transaction))
    throw EvxseStreamEngineExcpetion::CreateCodeFmt(
        vxec::BlockOutOfRange, "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        access_->baGetFileName().c_str(), static_cast<int32_t>(block));
  uint8_t* image = access_->baGetBlock(c.Transaction, block, release, forWrite, static_cast<int32_t>(ownerID_));
  const bool valid = std::memcmp(image, "VXSH", 4) == 0 && GetU32(image + 4) == block &&
                     (!tag || std::memcmp(image + vxstream::Tag, tag, 4) == 0) &&
                     (first == 0 || GetU32(image + vxstream::First) == first);
  if (!valid) {
    release.Release();
    seDamaged(block);
  }
  return image;
}

uint8_t* TvxSimpleStreamEngine::seAllocate(TvxChainContext& c, uint8_t* previous, TvxReleaseHandle& release) {
  uint8_t* image = c.Header->AllocateBlock(c.Transaction, static_cast<int32_t>(ownerID_), release);
  std::memcpy(image, "VXSH", 4);
  vxsr::PutU64(image + 8, 0);
  PutU32(image + vxstream::Next, vxstream::LastBlock);
  std::memset(image + vxstream::Tag, 0, 12);
  std::memset(image + vxstream::Data, 0, static_cast<size_t>(c.Capacity));
  if (previous) PutU32(previous + vxstream::Next, GetU32(image + 4));
  return image;
}

namespace {

unsigned char Upper(unsigned char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<unsigned char>(ch - 32) : ch; }

// The order of the map: the string list's comparison without regard to case.
int CompareName(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  const size_t n = std::min(na, nb);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// T3: the whole map checked; answers false on any damage. `offsets`
// receives the start of every entry, in order.
bool MapIndex(const uint8_t* bytes, size_t size, std::vector<uint32_t>& offsets) {
  offsets.clear();
  if (size < 4) return false;
  const uint32_t count = GetU32(bytes);
  size_t pos = 4;
  // Every entry takes at least a length byte and a block number.
  if (count > (size - pos) / 5) return false;
  offsets.reserve(count);
  const uint8_t* prev = nullptr;
  size_t prevLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 1) return false;
    offsets.push_back(static_cast<uint32_t>(pos));
    const size_t length = bytes[pos++];
    if (size - pos < length + 4) return false;
    const uint8_t* name = bytes + pos;
    pos += length;
    const uint32_t block = GetU32(bytes + pos);
    pos += 4;
    if (block == 0 || block == vxstream::LastBlock) return false;
    if (prev && CompareName(prev, prevLength, name, length) >= 0) return false;  // order, duplicates
    prev = name;
    prevLength = length;
  }
  return pos == size;
}

bool MapValid(const uint8_t* bytes, size_t size) {
  std::vector<uint32_t> offsets;
  return MapIndex(bytes, size, offsets);
}

size_t EntrySize(const uint8_t* entry) { return 1 + static_cast<size_t>(entry[0]) + 4; }

}  // namespace

// T1, T2: the chain's blocks in order, every one checked, no block twice,
// never more than the file has; nothing is changed.
std::vector<uint32_t> TvxSimpleStreamEngine::seWalkChain(TvxChainContext& c, uint32_t first, const char* tag) {
  const uint32_t used = c.Header->GetUsedBlocks();
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> seen;
  for (uint32_t block = first; block != vxstream::LastBlock;) {
    if (!seen.insert(block).second || chain.size() >= used) seDamaged(block);
    TvxHeld held;
    const uint8_t* image = seGetBlock(c, block, false, held.Handle, first, tag);
    chain.push_back(block);
    block = GetU32(image + vxstream::Next);
  }
  return chain;
}

void TvxSimpleStreamEngine::seFreeChain(TvxChainContext& c, uint32_t first, const char* tag) {
  for (uint32_t block : seWalkChain(c, first, tag)) {
    TvxHeld held;
    uint8_t* image = seGetBlock(c, block, true, held.Handle, first, tag);
    c.Header->FreeBlock(c.Transaction, image);
  }
}

void TvxSimpleStreamEngine::seReadChain(TvxChainContext& c, uint32_t first, const char* tag, TvxBytes& out) {
  out.clear();
  const uint32_t used = c.Header->GetUsedBlocks();
  TvxHeld held;
  const uint8_t* image = seGetBlock(c, first, false, held.Handle, first, tag);
  uint32_t length = GetU32(image + vxstream::Length);
  // T2: no more bytes than the file's blocks could hold (nor than a memory stream can).
  const uint64_t room = static_cast<uint64_t>(used) * static_cast<uint64_t>(c.Capacity);
  if (length > room || length > static_cast<uint32_t>(INT32_MAX)) seDamaged(first);
  out.reserve(length);
  std::unordered_set<uint32_t> seen{first};
  while (length > 0) {
    const uint32_t n = std::min(static_cast<uint32_t>(c.Capacity), length);
    out.insert(out.end(), image + vxstream::Data, image + vxstream::Data + n);
    length -= n;
    if (length == 0) break;
    const uint32_t next = GetU32(image + vxstream::Next);
    held.Handle.Release();
    if (next == vxstream::LastBlock || seen.size() >= used || !seen.insert(next).second) seDamaged(next);
    image = seGetBlock(c, next, false, held.Handle, first, tag);
  }
}

// T5: a rewritten chain reuses its blocks in order.
void TvxSimpleStreamEngine::seWriteChain(TvxChainContext& c, uint32_t& first, const char* tag, bool newChain,
                                         const uint8_t* data, int64_t length, size_t from) {
  CheckStreamLength(length);
  const uint32_t total = static_cast<uint32_t>(length);
  const size_t needed = std::max<size_t>(1, (static_cast<size_t>(total) + static_cast<size_t>(c.Capacity) - 1) /
                                                static_cast<size_t>(c.Capacity));
  std::vector<uint32_t> chain;
  if (!newChain) {
    chain = seWalkChain(c, first, tag);
    while (chain.size() > needed) {
      TvxHeld held;
      uint8_t* image = seGetBlock(c, chain.back(), true, held.Handle, first, tag);
      c.Header->FreeBlock(c.Transaction, image);
      chain.pop_back();
    }
  }
  TvxHeld held;
  uint8_t* previous = nullptr;
  for (size_t i = 0; i < needed; ++i) {
    // T7: a block wholly before `from` that keeps its successor is as it
    // was (the first one always changes: the total length).
    if (i > 0 && i + 1 < std::min(needed, chain.size()) && (i + 1) * static_cast<size_t>(c.Capacity) <= from) {
      if (previous) PutU32(previous + vxstream::Next, chain[i]);
      held.Handle.Release();
      previous = nullptr;
      continue;
    }
    TvxReleaseHandle handle;
    uint8_t* image;
    if (i < chain.size()) {
      image = seGetBlock(c, chain[i], true, handle, first, tag);
      if (previous) PutU32(previous + vxstream::Next, chain[i]);
    } else {
      image = seAllocate(c, previous, handle);
      if (i == 0) first = GetU32(image + 4);
    }
    held.Handle.Release();
    held.Handle = std::move(handle);
    PutU32(image + vxstream::Next, vxstream::LastBlock);
    std::memcpy(image + vxstream::Tag, tag, 4);
    PutU32(image + vxstream::Length, i == 0 ? total : 0);
    PutU32(image + vxstream::First, first);
    const size_t from = i * static_cast<size_t>(c.Capacity);
    const size_t n = std::min(static_cast<size_t>(c.Capacity), static_cast<size_t>(total) - std::min<size_t>(from, total));
    if (n) std::memcpy(image + vxstream::Data, data + from, n);
    std::memset(image + vxstream::Data + n, 0, static_cast<size_t>(c.Capacity) - n);
    previous = image;
  }
}

std::unique_ptr<vxos::TStringList> TvxSimpleStreamEngine::NewNameMap() {
  auto map = std::make_unique<vxos::TStringList>();
  map->SetCaseSensitive(false);
  map->SetDuplicates(vxos::TDuplicates::dupError);
  map->SetSorted(true);
  return map;
}

void TvxSimpleStreamEngine::EncodeNameMap(const vxos::TStringList& map, TvxMemoryStream& out) {
  out.SetSize(0);
  uint8_t word[4];
  PutU32(word, static_cast<uint32_t>(map.Count()));
  out.WriteBuffer(word, 4);
  for (int i = 0; i < map.Count(); ++i) {
    const std::string& name = map.Get(i);
    const uint8_t length = static_cast<uint8_t>(name.size());
    out.WriteBuffer(&length, 1);
    if (length) out.WriteBuffer(name.data(), length);
    PutU32(word, ObjectBlock(map.GetObject(i)));
    out.WriteBuffer(word, 4);
  }
  out.SetPosition(0);
}

void TvxSimpleStreamEngine::DecodeNameMap(const uint8_t* bytes, int32_t size, vxos::TStringList& map,
                                          const std::string& fileName) {
  map.Clear();
  if (size < 0 || !MapValid(bytes, static_cast<size_t>(size)))
    throw EvxseStreamEngineExcpetion::CreateCodeFmt(vxec::NotAStreamBlock,
                                                    "Name map of the stream engine is damaged [%s]", fileName.c_str());
  const uint32_t count = GetU32(bytes);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t length = bytes[pos++];
    std::string name(reinterpret_cast<const char*>(bytes + pos), length);
    pos += length;
    map.AddObject(name, BlockObject(GetU32(bytes + pos)));
    pos += 4;
  }
}

// ---- the name map and its index (T7) ------------------------------------------------------

// The map as one transaction sees it: its bytes as stored (empty: the file
// has no map) and the offset of every entry in sorted order.
struct TvxSimpleStreamEngine::TvxNameMap {
  TvxBaseTransaction* Transaction = nullptr;
  uint64_t Sequence = 0;
  uint32_t Rollbacks = 0;
  // The map chain's first block as last read or written: its number (0:
  // none) and sequence stamp (bytes 8..15).
  uint32_t First = 0;
  uint64_t Stamp = 0;
  TvxBytes Bytes;
  std::vector<uint32_t> Offsets;

  uint32_t Count() const { return static_cast<uint32_t>(Offsets.size()); }
  const uint8_t* Entry(uint32_t i) const { return Bytes.data() + Offsets[i]; }
  uint32_t Block(uint32_t i) const { return GetU32(Entry(i) + 1 + Entry(i)[0]); }
  std::string Name(uint32_t i) const { return std::string(reinterpret_cast<const char*>(Entry(i) + 1), Entry(i)[0]); }

  // The first entry not below `name` (Count() when none); `found` when it
  // is `name` (without regard to case).
  uint32_t Find(const std::string& name, bool& found) const {
    const auto* key = reinterpret_cast<const uint8_t*>(name.data());
    uint32_t low = 0, high = Count();
    while (low < high) {
      const uint32_t mid = low + (high - low) / 2;
      if (CompareName(Entry(mid) + 1, Entry(mid)[0], key, name.size()) < 0)
        low = mid + 1;
      else
        high = mid;
    }
    found = low < Count() && CompareName(Entry(low) + 1, Entry(low)[0], key, name.size()) == 0;
    return low;
  }

  // T7: entry i is in order with its neighbours and the count is the index's.
  bool InOrderAt(uint32_t i) const {
    if (Offsets.empty()) return Bytes.empty();
    if (GetU32(Bytes.data()) != Count()) return false;
    const auto before = [&](uint32_t a, uint32_t b) {
      return CompareName(Entry(a) + 1, Entry(a)[0], Entry(b) + 1, Entry(b)[0]) < 0;
    };
    return (i == 0 || i >= Count() || before(i - 1, i)) && (i + 1 >= Count() || before(i, i + 1));
  }

  // Splices `name` with `block` in at sorted place `i`; answers the offset
  // of the first changed byte after the count.
  size_t Insert(uint32_t i, const std::string& name, uint32_t block) {
    if (Bytes.empty()) Bytes.assign(4, 0);
    uint8_t entry[1 + 255 + 4];
    entry[0] = static_cast<uint8_t>(name.size());
    std::memcpy(entry + 1, name.data(), name.size());
    PutU32(entry + 1 + name.size(), block);
    const size_t size = 1 + name.size() + 4;
    const size_t at = i < Count() ? Offsets[i] : Bytes.size();
    Bytes.insert(Bytes.begin() + static_cast<std::ptrdiff_t>(at), entry, entry + size);
    for (uint32_t k = i; k < Count(); ++k) Offsets[k] += static_cast<uint32_t>(size);
    Offsets.insert(Offsets.begin() + i, static_cast<uint32_t>(at));
    PutU32(Bytes.data(), Count());
    VX_ASSERT_INVARIANT(InOrderAt(i));
    return at;
  }

  // Splices entry i out; answers the offset of the first changed byte.
  size_t Remove(uint32_t i) {
    const size_t at = Offsets[i], size = EntrySize(Entry(i));
    Bytes.erase(Bytes.begin() + static_cast<std::ptrdiff_t>(at),
                Bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    Offsets.erase(Offsets.begin() + i);
    for (uint32_t k = i; k < Count(); ++k) Offsets[k] -= static_cast<uint32_t>(size);
    if (Offsets.empty())
      Bytes.clear();  // no entries: no map chain
    else
      PutU32(Bytes.data(), Count());
    VX_ASSERT_INVARIANT(InOrderAt(i > 0 ? i - 1 : 0));
    return at;
  }
};

namespace {
// Never destroyed: an engine may end after static destruction began.
TvxPadlock& KeptMapsLock() {
  static TvxPadlock* padlock = new TvxPadlock();
  return *padlock;
}
}  // namespace

TvxSimpleStreamEngine::TvxKeptMaps& TvxSimpleStreamEngine::seKeptMaps() {
  static TvxKeptMaps* maps = new TvxKeptMaps();  // never destroyed, as the padlock
  return *maps;
}

TvxSimpleStreamEngine::~TvxSimpleStreamEngine() { seDropMap(); }

void TvxSimpleStreamEngine::seDropMap() {
  std::unique_ptr<TvxNameMap> dropped;  // freed after the padlock
  TvxPadlockGuard guard(KeptMapsLock());
  const auto at = seKeptMaps().find(file_);
  if (at == seKeptMaps().end()) return;
  dropped = std::move(at->second);
  seKeptMaps().erase(at);
}

void TvxSimpleStreamEngine::seRecordFirstBlock(TvxChainContext& c, TvxNameMap& map) {
  map.First = GetU32(c.Section(section_) + 4);
  map.Stamp = 0;
  if (map.First == 0) return;
  TvxHeld held;
  const uint8_t* image = seGetBlock(c, map.First, false, held.Handle, map.First, kTagMap);
  map.Stamp = vxsr::GetU64(image + 8);
}

// T7: does the kept copy still show the map as `c`'s transaction sees it?
bool TvxSimpleStreamEngine::seMapHolds(TvxChainContext& c, const TvxNameMap& map, uint32_t first) {
  if (map.Transaction != c.Transaction || map.Sequence != c.Transaction->GetSequence() ||
      map.Rollbacks != c.Transaction->GetRollbackCount() || map.First != first)
    return false;
  if (first == 0) return map.Bytes.empty();
  TvxHeld held;
  const uint8_t* image = seGetBlock(c, first, false, held.Handle, first, kTagMap);
  const size_t length = GetU32(image + vxstream::Length);
  return vxsr::GetU64(image + 8) == map.Stamp && length == map.Bytes.size() &&
         std::memcmp(image + vxstream::Data, map.Bytes.data(),
                     std::min(length, static_cast<size_t>(c.Capacity))) == 0;
}

std::unique_ptr<TvxSimpleStreamEngine::TvxNameMap> TvxSimpleStreamEngine::seTakeMap(TvxChainContext& c) {
  std::unique_ptr<TvxNameMap> map;
  {
    TvxPadlockGuard guard(KeptMapsLock());
    const auto at = seKeptMaps().find(file_);
    if (at != seKeptMaps().end()) {
      map = std::move(at->second);
      seKeptMaps().erase(at);
    }
  }
  const uint32_t first = GetU32(c.Section(section_) + 4);
  if (map && c.Transaction && seMapHolds(c, *map, first)) return map;
  map = std::make_unique<TvxNameMap>();
  if (c.Transaction) {
    map->Transaction = c.Transaction;
    map->Sequence = c.Transaction->GetSequence();
    map->Rollbacks = c.Transaction->GetRollbackCount();
  }
  if (first != 0) {
    seReadChain(c, first, kTagMap, map->Bytes);
    // T3: outside bytes, checked whole before any use.
    if (!MapIndex(map->Bytes.data(), map->Bytes.size(), map->Offsets))
      throw EvxseStreamEngineExcpetion::CreateCodeFmt(vxec::NotAStreamBlock,
                                                      "Name map of the stream engine is damaged [%s]",
                                                      access_->baGetFileName().c_str());
  }
  seRecordFirstBlock(c, *map);
  return map;
}

void TvxSimpleStreamEngine::seKeepMap(TvxChainContext& c, std::unique_ptr<TvxNameMap> map) {
  if (!c.Transaction) return;
  std::unique_ptr<TvxNameMap> replaced;  // freed after the padlock
  TvxPadlockGuard guard(KeptMapsLock());
  std::unique_ptr<TvxNameMap>& kept = seKeptMaps()[file_];
  replaced = std::move(kept);
  kept = std::move(map);
}

// T5, T7: the chain is rewritten from the block holding byte `from` on.
void TvxSimpleStreamEngine::seWriteMap(TvxChainContext& c, TvxNameMap& map, size_t from) {
  uint32_t first = GetU32(c.Section(section_) + 4);
  if (!map.Bytes.empty()) {
    seWriteChain(c, first, kTagMap, first == 0, map.Bytes.data(), static_cast<int64_t>(map.Bytes.size()),
                 first == 0 ? 0 : from);
    PutU32(c.Section(section_) + 4, first);
  } else if (first != 0) {
    seFreeChain(c, first, kTagMap);
    PutU32(c.Section(section_) + 4, 0);
  }
  seRecordFirstBlock(c, map);
}

void TvxSimpleStreamEngine::CheckNameMap(TvxBaseTransaction* transaction) {
  std::unique_ptr<TvxNameMap> kept;
  {
    TvxPadlockGuard guard(KeptMapsLock());
    const auto at = seKeptMaps().find(file_);
    if (at == seKeptMaps().end() || at->second->Transaction != transaction) return;
    kept = std::make_unique<TvxNameMap>(*at->second);
  }
  const auto broken = [&](const char* what) {
    throw EvxseStreamEngineExcpetion::CreateCodeFmt(vxec::NotAStreamBlock, "Invariant T7 broken: %s [%s]", what,
                                                    access_->baGetFileName().c_str());
  };
  std::vector<uint32_t> offsets;
  if (!kept->Bytes.empty() && !MapIndex(kept->Bytes.data(), kept->Bytes.size(), offsets))
    broken("the kept name map is not valid");
  if (offsets != kept->Offsets) broken("the index does not name the map's entries");
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, false),
                    access_->baGetUsableSize() - vxstream::Data};
  const uint32_t first = GetU32(c.Section(section_) + 4);
  // A copy that no longer holds is read again by the next operation.
  if (!seMapHolds(c, *kept, first)) return;
  TvxBytes stored;
  if (first != 0) seReadChain(c, first, kTagMap, stored);
  if (stored != kept->Bytes) broken("the kept name map differs from the map chain");
}

// ---- public operations ----------------------------------------------------------------------

void TvxSimpleStreamEngine::FreeChain(TvxBaseTransaction* transaction, uint32_t first) {
  seDropMap();
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  seFreeChain(c, first, nullptr);
}

void TvxSimpleStreamEngine::ReadChain(TvxBaseTransaction* transaction, uint32_t first, TvxMemoryStream& stream) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, false),
                    access_->baGetUsableSize() - vxstream::Data};
  // The chain keeps the tag of its first block throughout.
  char tag[4];
  {
    TvxHeld held;
    const uint8_t* image = seGetBlock(c, first, false, held.Handle, first, nullptr);
    std::memcpy(tag, image + vxstream::Tag, 4);
  }
  TvxBytes bytes;
  seReadChain(c, first, tag, bytes);
  stream.SetSize(0);
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream.SetPosition(0);
}

void TvxSimpleStreamEngine::WriteChain(TvxBaseTransaction* transaction, uint32_t& first, const char tag[4],
                                       bool newChain, TvxCustomMemoryStream& stream) {
  CheckStreamLength(stream.GetSize());
  seDropMap();
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  seWriteChain(c, first, tag, newChain, stream.GetMemory(), stream.GetSize());
}

int32_t TvxSimpleStreamEngine::GetStreamNames(TvxBaseTransaction* transaction, vxos::TStringList& names) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, false),
                    access_->baGetUsableSize() - vxstream::Data};
  names.Clear();
  std::unique_ptr<TvxNameMap> map = seTakeMap(c);
  for (uint32_t i = 0; i < map->Count(); ++i) names.Add(map->Name(i));
  if (GetU32(c.Section(section_)) != 0) names.Add(kDictName);
  seKeepMap(c, std::move(map));
  return 0;
}

int32_t TvxSimpleStreamEngine::DeleteStream(TvxBaseTransaction* transaction, const std::string& name) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  if (IsDictName(name)) {
    const uint32_t first = GetU32(c.Section(section_));
    if (first == 0) return vxec::ObjectNotFound;
    seFreeChain(c, first, kTagDict);
    PutU32(c.Section(section_), 0);
    return 0;
  }
  std::unique_ptr<TvxNameMap> map = seTakeMap(c);
  bool found = false;
  const uint32_t i = map->Find(name, found);
  if (!found) {
    seKeepMap(c, std::move(map));
    return vxec::ObjectNotFound;
  }
  seFreeChain(c, map->Block(i), kTagUser);
  const size_t from = map->Remove(i);
  seWriteMap(c, *map, from);
  seKeepMap(c, std::move(map));
  return 0;
}

int32_t TvxSimpleStreamEngine::ReadStream(TvxBaseTransaction* transaction, const std::string& name,
                                          TvxMemoryStream& stream) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, false),
                    access_->baGetUsableSize() - vxstream::Data};
  uint32_t first = 0;
  const char* tag = kTagUser;
  if (IsDictName(name)) {
    first = GetU32(c.Section(section_));
    tag = kTagDict;
  } else {
    std::unique_ptr<TvxNameMap> map = seTakeMap(c);
    bool found = false;
    const uint32_t i = map->Find(name, found);
    if (found) first = map->Block(i);
    seKeepMap(c, std::move(map));
  }
  if (first == 0) return vxec::ObjectNotFound;
  TvxBytes bytes;
  seReadChain(c, first, tag, bytes);
  stream.SetSize(0);
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream.SetPosition(0);
  return 0;
}

int32_t TvxSimpleStreamEngine::WriteStream(TvxBaseTransaction* transaction, const std::string& name,
                                           TvxCustomMemoryStream& stream) {
  // T4: refused before anything changes.
  if (name.size() > 255)
    throw EvxseStreamEngineExcpetion::CreateCodeFmt(vxec::InvalidName, "Stream name is longer than 255 bytes: %s...",
                                                    name.substr(0, 32).c_str());
  CheckStreamLength(stream.GetSize());
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  if (IsDictName(name)) {
    uint32_t first = GetU32(c.Section(section_));
    seWriteChain(c, first, kTagDict, first == 0, stream.GetMemory(), stream.GetSize());
    PutU32(c.Section(section_), first);
    return 0;
  }
  std::unique_ptr<TvxNameMap> map = seTakeMap(c);
  bool found = false;
  const uint32_t i = map->Find(name, found);
  uint32_t first = found ? map->Block(i) : 0;
  seWriteChain(c, first, kTagUser, !found, stream.GetMemory(), stream.GetSize());
  // T5: a replaced stream keeps its first block, so the map only changes for a new name.
  if (!found) {
    const size_t from = map->Insert(i, name, first);
    seWriteMap(c, *map, from);
  }
  seKeepMap(c, std::move(map));
  return 0;
}

void vxseStreamEngineSimpleInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseStreamEngine>(
      TvxBaseStreamEngine::TClass::Of<TvxSimpleStreamEngine>(), vxDefaultEngineName);
}

void vxseStreamEngineSimpleFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseStreamEngine>(
      TvxBaseStreamEngine::TClass::Of<TvxSimpleStreamEngine>());
}
