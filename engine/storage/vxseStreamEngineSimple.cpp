// The stream engine "vx1xDefault" of the "stream" kind.
#include "vxseStreamEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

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
    : TvxBaseStreamEngine(descriptor, transaction, access) {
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

// T3: the whole map checked; answers false on any damage.
bool MapValid(const uint8_t* bytes, size_t size) {
  if (size < 4) return false;
  const uint32_t count = GetU32(bytes);
  size_t pos = 4;
  // Every entry takes at least a length byte and a block number.
  if (count > (size - pos) / 5) return false;
  const uint8_t* prev = nullptr;
  size_t prevLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 1) return false;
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

// Where `name` is (found) or would go in a valid map: the entry's start and
// end offsets and its first block.
struct TvxMapPlace {
  bool Found = false;
  size_t Start = 4, End = 4;
  uint32_t Block = 0;
};
TvxMapPlace MapFind(const std::vector<uint8_t>& map, const std::string& name) {
  TvxMapPlace p;
  if (map.empty()) return p;
  const uint32_t count = GetU32(map.data());
  size_t pos = 4;
  const auto* key = reinterpret_cast<const uint8_t*>(name.data());
  for (uint32_t i = 0; i < count; ++i) {
    const size_t length = map[pos];
    const int c = CompareName(map.data() + pos + 1, length, key, name.size());
    if (c >= 0) {
      p.Start = pos;
      p.End = pos + 1 + length + 4;
      p.Found = c == 0;
      p.Block = GetU32(map.data() + pos + 1 + length);
      return p;
    }
    pos += 1 + length + 4;
  }
  p.Start = p.End = pos;
  return p;
}

void MapSetCount(std::vector<uint8_t>& map, uint32_t count) { PutU32(map.data(), count); }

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
                                         const uint8_t* data, int64_t length) {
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

void TvxSimpleStreamEngine::seReadMap(TvxChainContext& c, TvxBytes& map) {
  map.clear();
  const uint32_t first = GetU32(c.Section(section_) + 4);
  if (first == 0) return;
  seReadChain(c, first, kTagMap, map);
  if (!MapValid(map.data(), map.size()))
    throw EvxseStreamEngineExcpetion::CreateCodeFmt(vxec::NotAStreamBlock,
                                                    "Name map of the stream engine is damaged [%s]",
                                                    access_->baGetFileName().c_str());
}

void TvxSimpleStreamEngine::seWriteMap(TvxChainContext& c, const TvxBytes& map) {
  uint32_t first = GetU32(c.Section(section_) + 4);
  if (!map.empty() && GetU32(map.data()) > 0) {
    seWriteChain(c, first, kTagMap, first == 0, map.data(), static_cast<int64_t>(map.size()));
    PutU32(c.Section(section_) + 4, first);
  } else if (first != 0) {
    seFreeChain(c, first, kTagMap);
    PutU32(c.Section(section_) + 4, 0);
  }
}

// ---- public operations ----------------------------------------------------------------------

void TvxSimpleStreamEngine::FreeChain(TvxBaseTransaction* transaction, uint32_t first) {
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
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  seWriteChain(c, first, tag, newChain, stream.GetMemory(), stream.GetSize());
}

int32_t TvxSimpleStreamEngine::GetStreamNames(TvxBaseTransaction* transaction, vxos::TStringList& names) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, false),
                    access_->baGetUsableSize() - vxstream::Data};
  names.Clear();
  TvxBytes map;
  seReadMap(c, map);
  if (!map.empty()) {
    auto list = NewNameMap();
    DecodeNameMap(map.data(), static_cast<int32_t>(map.size()), *list, access_->baGetFileName());
    for (int i = 0; i < list->Count(); ++i) names.Add(list->Get(i));
  }
  if (GetU32(c.Section(section_)) != 0) names.Add(kDictName);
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
  TvxBytes map;
  seReadMap(c, map);
  const TvxMapPlace place = MapFind(map, name);
  if (!place.Found) return vxec::ObjectNotFound;
  seFreeChain(c, place.Block, kTagUser);
  map.erase(map.begin() + static_cast<std::ptrdiff_t>(place.Start), map.begin() + static_cast<std::ptrdiff_t>(place.End));
  MapSetCount(map, GetU32(map.data()) - 1);
  seWriteMap(c, map);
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
    TvxBytes map;
    seReadMap(c, map);
    const TvxMapPlace place = MapFind(map, name);
    if (place.Found) first = place.Block;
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
  TvxBytes map;
  seReadMap(c, map);
  const TvxMapPlace place = MapFind(map, name);
  uint32_t first = place.Block;
  seWriteChain(c, first, kTagUser, !place.Found, stream.GetMemory(), stream.GetSize());
  // T5: a replaced stream keeps its first block, so the map only changes for a new name.
  if (!place.Found) {
    if (map.empty()) map.assign(4, 0);
    uint8_t entry[1 + 255 + 4];
    entry[0] = static_cast<uint8_t>(name.size());
    std::memcpy(entry + 1, name.data(), name.size());
    PutU32(entry + 1 + name.size(), first);
    map.insert(map.begin() + static_cast<std::ptrdiff_t>(place.Start), entry, entry + 1 + name.size() + 4);
    MapSetCount(map, GetU32(map.data()) + 1);
    seWriteMap(c, map);
  }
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
