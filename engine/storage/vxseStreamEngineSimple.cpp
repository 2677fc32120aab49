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

// T2: the chain is walked (bounded, cycles refused) before anything is freed.
void TvxSimpleStreamEngine::seFreeChain(TvxChainContext& c, uint32_t first, const char* tag, bool keepFirst) {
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
  for (size_t i = keepFirst ? 1 : 0; i < chain.size(); ++i) {
    TvxHeld held;
    uint8_t* image = seGetBlock(c, chain[i], true, held.Handle, first, tag);
    c.Header->FreeBlock(c.Transaction, image);
  }
}

void TvxSimpleStreamEngine::seReadChain(TvxChainContext& c, uint32_t first, const char* tag,
                                        TvxMemoryStream& stream) {
  stream.SetSize(0);
  const uint32_t used = c.Header->GetUsedBlocks();
  TvxHeld held;
  const uint8_t* image = seGetBlock(c, first, false, held.Handle, first, tag);
  uint32_t length = GetU32(image + vxstream::Length);
  // T2: no more bytes than the file's blocks could hold (nor than a memory stream can).
  const uint64_t room = static_cast<uint64_t>(used) * static_cast<uint64_t>(c.Capacity);
  if (length > room || length > static_cast<uint32_t>(INT32_MAX)) seDamaged(first);
  stream.SetCapacity(static_cast<int32_t>(length));
  std::unordered_set<uint32_t> seen{first};
  while (length > 0) {
    const uint32_t n = std::min(static_cast<uint32_t>(c.Capacity), length);
    stream.WriteBuffer(image + vxstream::Data, static_cast<int32_t>(n));
    length -= n;
    if (length == 0) break;
    const uint32_t next = GetU32(image + vxstream::Next);
    held.Handle.Release();
    if (next == vxstream::LastBlock || seen.size() >= used || !seen.insert(next).second) seDamaged(next);
    image = seGetBlock(c, next, false, held.Handle, first, tag);
  }
  stream.SetPosition(0);
}

void TvxSimpleStreamEngine::seWriteChain(TvxChainContext& c, uint32_t& first, const char* tag, bool newChain,
                                         TvxCustomMemoryStream& stream) {
  const int32_t length = stream.GetSize();
  CheckStreamLength(length);
  const uint8_t* source = stream.GetMemory();
  TvxHeld held;
  uint8_t* image;
  if (newChain) {
    image = seAllocate(c, nullptr, held.Handle);
    first = GetU32(image + 4);
    PutU32(image + vxstream::First, first);
  } else {
    seFreeChain(c, first, tag, true);
    image = seGetBlock(c, first, true, held.Handle, first, tag);
    PutU32(image + vxstream::Next, vxstream::LastBlock);
  }
  std::memcpy(image + vxstream::Tag, tag, 4);
  PutU32(image + vxstream::Length, static_cast<uint32_t>(length));
  int32_t n = std::min(c.Capacity, length);
  if (n) std::memcpy(image + vxstream::Data, source, static_cast<size_t>(n));
  std::memset(image + vxstream::Data + n, 0, static_cast<size_t>(c.Capacity - n));
  int32_t done = n;
  while (done < length) {
    TvxReleaseHandle next;
    uint8_t* block = seAllocate(c, image, next);
    held.Handle.Release();
    held.Handle = next;
    image = block;
    PutU32(image + vxstream::First, first);
    std::memcpy(image + vxstream::Tag, tag, 4);
    n = std::min(c.Capacity, length - done);
    std::memcpy(image + vxstream::Data, source + done, static_cast<size_t>(n));
    done += n;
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
  const auto damaged = [&] {
    throw EvxseStreamEngineExcpetion::CreateCodeFmt(vxec::NotAStreamBlock,
                                                    "Name map of the stream engine is damaged [%s]", fileName.c_str());
  };
  map.Clear();
  if (size < 4) damaged();
  size_t pos = 0;
  const size_t end = static_cast<size_t>(size);
  const uint32_t count = GetU32(bytes);
  pos = 4;
  // Every entry takes at least a length byte and a block number.
  if (count > (end - pos) / 5) damaged();
  for (uint32_t i = 0; i < count; ++i) {
    if (end - pos < 1) damaged();
    const size_t length = bytes[pos++];
    if (end - pos < length + 4) damaged();
    std::string name(reinterpret_cast<const char*>(bytes + pos), length);
    pos += length;
    const uint32_t block = GetU32(bytes + pos);
    pos += 4;
    if (block == 0 || block == vxstream::LastBlock) damaged();
    try {
      map.AddObject(name, BlockObject(block));
    } catch (vxos::EStringListError&) {
      damaged();
    }
  }
  if (pos != end) damaged();
}

void TvxSimpleStreamEngine::seReadMap(TvxChainContext& c, vxos::TStringList& map) {
  map.Clear();
  const uint32_t first = GetU32(c.Section(section_) + 4);
  if (first == 0) return;
  TvxMemoryStream bytes;
  seReadChain(c, first, kTagMap, bytes);
  DecodeNameMap(bytes.GetMemory(), bytes.GetSize(), map, access_->baGetFileName());
}

void TvxSimpleStreamEngine::seWriteMap(TvxChainContext& c, const vxos::TStringList& map) {
  uint8_t* word = c.Section(section_) + 4;
  uint32_t first = GetU32(word);
  if (map.Count() > 0) {
    TvxMemoryStream bytes;
    EncodeNameMap(map, bytes);
    seWriteChain(c, first, kTagMap, first == 0, bytes);
    PutU32(c.Section(section_) + 4, first);
  } else if (first != 0) {
    seFreeChain(c, first, kTagMap, false);
    PutU32(c.Section(section_) + 4, 0);
  }
}

// ---- public operations ----------------------------------------------------------------------

void TvxSimpleStreamEngine::FreeChain(TvxBaseTransaction* transaction, uint32_t first) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  seFreeChain(c, first, nullptr, false);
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
  seReadChain(c, first, tag, stream);
}

void TvxSimpleStreamEngine::WriteChain(TvxBaseTransaction* transaction, uint32_t& first, const char tag[4],
                                       bool newChain, TvxCustomMemoryStream& stream) {
  CheckStreamLength(stream.GetSize());
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  seWriteChain(c, first, tag, newChain, stream);
}

int32_t TvxSimpleStreamEngine::GetStreamNames(TvxBaseTransaction* transaction, vxos::TStringList& names) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, false),
                    access_->baGetUsableSize() - vxstream::Data};
  names.Clear();
  auto map = NewNameMap();
  seReadMap(c, *map);
  for (int i = 0; i < map->Count(); ++i) names.Add(map->Get(i));
  if (GetU32(c.Section(section_)) != 0) names.Add(kDictName);
  return 0;
}

int32_t TvxSimpleStreamEngine::DeleteStream(TvxBaseTransaction* transaction, const std::string& name) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, true), access_->baGetUsableSize() - vxstream::Data};
  if (IsDictName(name)) {
    const uint32_t first = GetU32(c.Section(section_));
    if (first == 0) return vxec::ObjectNotFound;
    seFreeChain(c, first, kTagDict, false);
    PutU32(c.Section(section_), 0);
    return 0;
  }
  auto map = NewNameMap();
  seReadMap(c, *map);
  int index = 0;
  if (!map->Find(name, index)) return vxec::ObjectNotFound;
  seFreeChain(c, ObjectBlock(map->GetObject(index)), kTagUser, false);
  map->Delete(index);
  seWriteMap(c, *map);
  return 0;
}

int32_t TvxSimpleStreamEngine::ReadStream(TvxBaseTransaction* transaction, const std::string& name,
                                          TvxMemoryStream& stream) {
  TvxChainContext c{transaction, access_->baOpenHeader(transaction, false),
                    access_->baGetUsableSize() - vxstream::Data};
  if (IsDictName(name)) {
    const uint32_t first = GetU32(c.Section(section_));
    if (first == 0) return vxec::ObjectNotFound;
    seReadChain(c, first, kTagDict, stream);
    return 0;
  }
  auto map = NewNameMap();
  seReadMap(c, *map);
  int index = 0;
  if (!map->Find(name, index)) return vxec::ObjectNotFound;
  seReadChain(c, ObjectBlock(map->GetObject(index)), kTagUser, stream);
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
    seWriteChain(c, first, kTagDict, first == 0, stream);
    PutU32(c.Section(section_), first);
    return 0;
  }
  auto map = NewNameMap();
  seReadMap(c, *map);
  int index = 0;
  uint32_t first = 0;
  if (!map->Find(name, index)) {
    seWriteChain(c, first, kTagUser, true, stream);
    map->AddObject(name, BlockObject(first));
  } else {
    first = ObjectBlock(map->GetObject(index));
    seWriteChain(c, first, kTagUser, false, stream);
    map->PutObject(index, BlockObject(first));
  }
  seWriteMap(c, *map);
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
