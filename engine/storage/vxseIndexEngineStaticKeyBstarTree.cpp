// The index engine of the storage engine.
#include "vxseIndexEngineStaticKeyBstarTree.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <typeinfo>

#include "vxllScratch.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdKeyEngineRef.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"
#include "vxsrTimeoutHandling.h"

using vxsr::GetI32;
using vxsr::GetU16;
using vxsr::GetU32;
using vxsr::GetU64;
using vxsr::PutI32;
using vxsr::PutU16;
using vxsr::PutU32;
using vxsr::PutU64;

// ---- one operation ------------------------------------------------------------------------
struct TvxStaticKeyBstarTreeIndexEngine::TOp {
  TvxStaticKeyBstarTreeIndexEngine* E;
  TvxBaseTransaction* T;
  // The header access, taken on first use: for a change the engine's,
  // kept between changes, when the change borrows the engine's lists (an
  // insert into the leaf of the previous one, B8, reads no header).
  TvxBaseIndexHeaderAccess* H = nullptr;
  std::unique_ptr<TvxBaseIndexHeaderAccess> OwnH;
  bool Write;  // a change: every block stays pinned until the end
  // A change's pins: the first few in place (an insert holds a handful),
  // the rest in a list made when they do not fit. The handles in place are
  // made as they are taken: an operation clears none it does not use.
  static constexpr int InlinePins = 8;
  alignas(TvxReleaseHandle) unsigned char PinnedRoom[InlinePins * sizeof(TvxReleaseHandle)];
  int PinnedCount = 0;
  TvxReleaseHandle* Pinned(int i) { return std::launder(reinterpret_cast<TvxReleaseHandle*>(PinnedRoom) + i); }
  std::optional<TvxReleaseList> PinList;
  using TCached = TCachedNode;
  // The blocks a change got: the engine's list when no other change has
  // it, so that it keeps its room from one insert to the next.
  std::vector<TCached> Cache;
  bool Lent = false;
  // Reading operations keep only the latest few blocks pinned; a block
  // still held there is not fetched again within the operation (block 0 is
  // the file header, never a node, and marks an empty slot).
  TvxReleaseHandle Ring[4];
  uint32_t RingBlock[4] = {0, 0, 0, 0};
  uint8_t* RingImage[4] = {nullptr, nullptr, nullptr, nullptr};
  int RingAt = 0;
  // B13: a reading operation over the path a caller keeps (a walk, a key
  // search) keeps the header block and the internal nodes it reads there.
  bool KeepUpper = false;

  // Takes over a pinned image of `block` into the ring.
  void Keep(uint32_t block, uint8_t* image, TvxReleaseHandle& handle) {
    Ring[RingAt].Release();
    Ring[RingAt] = std::move(handle);
    RingBlock[RingAt] = block;
    RingImage[RingAt] = image;
    RingAt = (RingAt + 1) % 4;
  }

  TOp(TvxStaticKeyBstarTreeIndexEngine* e, TvxBaseTransaction* t, bool write) : E(e), T(t), Write(write) {
    if (write) {
      Lent = !e->changeNodesLent_.exchange(true, std::memory_order_acquire);
      if (Lent) Cache.swap(e->changeNodes_);
    }
  }
  // Keeps the pin of `image` (the caller's handle is cleared) until the end.
  void Hold(uint8_t* image, TvxReleaseHandle& release) {
    if (PinnedCount < InlinePins) {
      new (PinnedRoom + PinnedCount * sizeof(TvxReleaseHandle)) TvxReleaseHandle(std::move(release));
      ++PinnedCount;
      return;
    }
    if (!PinList) PinList.emplace();
    PinList->Add(image, release);
  }
  // A step inside the leaf it stands on reads no header. A reading
  // operation borrows the engine's kept reading access when no other one
  // holds it (it holds nothing between operations).
  bool ReadLent = false;
  TvxBaseIndexHeaderAccess* Header() {
    if (!H) {
      if (Write && Lent && E->changeHeader_) {
        E->changeHeader_->ReuseFor(T);
        H = E->changeHeader_.get();
        return H;
      }
      if (!Write && !E->readHeaderLent_.exchange(true, std::memory_order_acquire)) {
        ReadLent = true;
        try {
          if (E->readHeader_)
            E->readHeader_->ReuseFor(T);
          else
            E->readHeader_ = E->OpenIndexHeader(T, false, 0, 0, false);
        } catch (...) {
          ReadLent = false;
          E->readHeaderLent_.store(false, std::memory_order_release);
          throw;
        }
        H = E->readHeader_.get();
        return H;
      }
      OwnH = E->OpenIndexHeader(T, Write, 0, 0, Write);
      H = OwnH.get();
    }
    return H;
  }
  // Takes `block` at `image` into the ring without a pin of its own: the
  // path's kept leaf (K1) holds it for the whole operation.
  void Borrow(uint32_t block, const uint8_t* image) {
    Ring[RingAt].Release();
    RingBlock[RingAt] = block;
    RingImage[RingAt] = const_cast<uint8_t*>(image);
    RingAt = (RingAt + 1) % 4;
  }
  // The ring's entry of `block`, -1 when it holds none.
  int EntryOf(uint32_t block) const {
    for (int i = 0; i < 4; ++i)
      if (RingBlock[i] == block && RingImage[i]) return i;
    return -1;
  }
  ~TOp() {
    // (The ring's pins go with the ring's handles.) A probe's operation
    // holds nothing else: the rest stays out of its way.
    if (PinnedCount != 0 || PinList || Lent || ReadLent) [[unlikely]]
      Finish();
  }
  [[gnu::noinline, gnu::cold]] void Finish() noexcept {
    for (int i = 0; i < PinnedCount; ++i) Pinned(i)->~TvxReleaseHandle();
    PinnedCount = 0;
    if (PinList) PinList->ReleaseAll();
    if (Lent) {
      Cache.clear();
      E->changeNodes_.swap(Cache);
      if (H) H->ReuseFor(nullptr);  // holds nothing until the next change
      if (OwnH) E->changeHeader_ = std::move(OwnH);
      E->changeNodesLent_.store(false, std::memory_order_release);
    }
    if (ReadLent) {
      H->ReuseFor(nullptr);
      E->readHeaderLent_.store(false, std::memory_order_release);
    }
  }
  TOp(const TOp&) = delete;
  TOp& operator=(const TOp&) = delete;
};

namespace {

TvxStaticKeyBstarTreeIndexEngine::TNumberLoop NumberLoop(const TvxKeyOrderWords::TNumberWords& words);

uint64_t Seed() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ 0x9E3779B97F4A7C15ull;
}

// A key into a path: keys up to 16 bytes as two overlapping fixed-size
// copies (a step places the path on every entry it passes).
inline void CopyKey(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    std::memcpy(to, from, n);
  }
}

bool FilterRejects(TvxBaseFilterEngine* filter, const void* key) {
  return filter && filter->GetActive() && !filter->MatchRecord(key);
}

}  // namespace

// ---- path ---------------------------------------------------------------------------------
void TvxStaticKeyBstarTreeIndexPath::Assign(const TvxBaseIndexPath& source) {
  TvxBaseIndexPath::Assign(source);
  // A path of this engine is of this class (it makes its own paths): the
  // exact class is checked, not searched for.
  const auto* p = typeid(source) == typeid(TvxStaticKeyBstarTreeIndexPath)
                      ? static_cast<const TvxStaticKeyBstarTreeIndexPath*>(&source)
                      : dynamic_cast<const TvxStaticKeyBstarTreeIndexPath*>(&source);
  if (p) {
    Leaf = p->Leaf;
    Slot = p->Slot;
    Stamp = p->Stamp;
    LSN = p->LSN;
  }
}

void TvxStaticKeyBstarTreeIndexPath::Clear() {
  TvxBaseIndexPath::Clear();
  Leaf = 0;
  Slot = 0;
  Stamp = 0;
  LSN = 0;
}

// ---- engine -------------------------------------------------------------------------------
TvxStaticKeyBstarTreeIndexEngine::TvxStaticKeyBstarTreeIndexEngine(TvxIndexDescriptor* descriptor,
                                                                   TvxBaseIndicesEngine* indices,
                                                                   TvxBaseKeyEngine* keys)
    : TvxBaseIndexEngine(descriptor, indices, keys),
      random_(Seed()),
      words_(keyEngine_.get()),
      wordsDecide_(words_.Complete()) {
  if (const TvxBaseKeyEngine* k = keyEngine_.get()) refOrder_ = typeid(*k) == typeid(TvxRefKeyEngine);
  // (The number loop takes a word as the field's rank and value bits alone,
  // nothing cut: K2 keeps every bit of a field of complete words.)
  numberSearch_ = wordsDecide_ && !refOrder_ && words_.OneNumber(numberWords_) &&
                  numberWords_.Kept == numberWords_.Bytes * 8 + (numberWords_.NullBit >= 0 ? 1 : 0) &&
                  numberWords_.Shift == 64 - numberWords_.Kept;
  if (numberSearch_) numberLoop_ = NumberLoop(numberWords_);
  if ((comp_ = dynamic_cast<TvxCompKeyEngine*>(keyEngine_.get()))) compFields_ = comp_->GetKeyFieldCount();
  probeShape_ = TvxKeyProbe::Shape(comp_);  // P4 of the key probe: the key engine stays the engine's
  keyLen_ = keyEngine_->GetKeyLength();
  k_ = keyLen_ > 32 ? (keyLen_ + 3) & ~3 : keyLen_;
  withRef_ = duplicates_ && !refKey_;
  s_ = k_ + (withRef_ ? 8 : 0);
  e_ = s_ + 4;
  le_ = k_ + (refKey_ ? 0 : 8);
  const int32_t u = access_ ? access_->baGetUsableSize() : 4092;
  intCap_ = (u - 40 - 4) / e_;
  leafCap_ = (u - 40) / le_;
  if (intCap_ < 4 || leafCap_ < 3)
    throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeFmt(
        vxec::MaxKeySizeExceeded, "Maximum key size has been exceeded. Index: #%d %s", indexNumber_,
        indexName_.c_str());
}

TvxStaticKeyBstarTreeIndexEngine::~TvxStaticKeyBstarTreeIndexEngine() = default;

std::unique_ptr<TvxBaseIndexPath> TvxStaticKeyBstarTreeIndexEngine::ieNewPath() {
  return std::make_unique<TvxStaticKeyBstarTreeIndexPath>(this);
}

int32_t TvxStaticKeyBstarTreeIndexEngine::MinimumNodeSize(int32_t keyLength, bool withRef, bool refKey) {
  const int32_t k = keyLength > 32 ? (keyLength + 3) & ~3 : keyLength;
  const int32_t internal = 60 + 4 * k + (withRef ? 32 : 0);
  const int32_t leaf = 40 + 3 * (k + (refKey ? 0 : 8));
  return internal > leaf ? internal : leaf;
}

void TvxStaticKeyBstarTreeIndexEngine::CheckDescriptor(TvxIndexDescriptor* descriptor) {
  TvxBaseIndexEngine::CheckDescriptor(descriptor);
  TvxBaseKeyDescriptor* key = descriptor->GetKeyDescriptor();
  if (!key) return;
  const bool refKey = key->InheritsFrom(TvxRefKeyDescriptor::ClassInfo());
  const uint8_t mode = descriptor->GetDuplicatesMode();
  const bool withRef = !refKey && (mode == vxDupAllowed || (mode == vxDupNullsOnly && key->MayHoldNulls()));
  const int32_t need = MinimumNodeSize(key->KeyLength(), withRef, refKey);
  TvxFileDescriptor* file = descriptor->GetFileDescriptor();
  if (!file) {
    if (need <= 65536 - 8) return;
  } else {
    for (uint8_t code = file->GetBlockSize(); code <= 4; ++code) {
      if (code != file->GetBlockSize()) file->SetBlockSize(code);
      if (file->GetBlockSizeFromDictionary() >= need) return;
    }
  }
  throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeFmt(
      vxec::MaxKeySizeExceeded, "Maximum key size has been exceeded. Index: #%d %s", descriptor->GetNumber(),
      descriptor->GetName().c_str());
}

// ---- node access --------------------------------------------------------------------------
void TvxStaticKeyBstarTreeIndexEngine::btDamaged(uint32_t block, const char* what) const {
  throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeFmt(
      vxec::NotAnIndexBlock, "Block just read from file is not a valid index block [%s, block %d] (%s)",
      access_->baGetFileName().c_str(), static_cast<int32_t>(block), what);
}

// The functions every probe of a nested loop runs through (node access,
// searches, descent, seek, the probe itself) are marked hot: they are laid
// out together, apart from the rest of the unit, so that a probe's code
// stays in the instruction cache from one probe to the next.
[[gnu::hot]] void TvxStaticKeyBstarTreeIndexEngine::btCheckNode(const uint8_t* node, uint32_t block,
                                                                uint8_t kind) const {
  const uint8_t k = node[vxbt::Kind];
  if (k != vxbt::KindInternal && k != vxbt::KindLeaf) btDamaged(block, "bad node kind");
  if (kind && k != kind) btDamaged(block, "unexpected node kind");
  // The index number byte is a hint only: dropping an index renumbers the
  // following ones without rewriting their nodes.
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  if (k == vxbt::KindLeaf) {
    if (first + count > leafCap_) btDamaged(block, "entry count past capacity");
  } else if (first != 0 || count > intCap_) {
    btDamaged(block, "entry count past capacity");
  }
}

[[gnu::hot]] uint8_t* TvxStaticKeyBstarTreeIndexEngine::btNode(TOp& op, uint32_t block, bool forWrite, uint8_t kind) {
  const int32_t owner = static_cast<int32_t>(indices_->GetOwnerID());
  if (op.Write) {
    for (auto& c : op.Cache)
      if (c.Block == block && (c.Write || !forWrite)) return c.Image;
    TvxReleaseHandle r;
    uint8_t* image = vxReadIndexBlock(op.T, access_, owner, r, block, forWrite);
    op.Hold(image, r);
    btCheckNode(image, block, kind);
    for (auto& c : op.Cache)
      if (c.Block == block) {
        c.Image = image;
        c.Write = forWrite;
        return image;
      }
    op.Cache.push_back({block, image, forWrite});
    return image;
  }
  for (int i = 0; i < 4; ++i)
    if (op.RingBlock[i] == block && op.RingImage[i]) {
      btCheckNode(op.RingImage[i], block, kind);
      return op.RingImage[i];
    }
  const int at = op.RingAt;
  op.RingAt = (op.RingAt + 1) % 4;
  op.Ring[at].Release();
  op.RingBlock[at] = 0;
  op.RingImage[at] = nullptr;
  // I3 as vxReadIndexBlock checks it, on a hit the header format passes;
  // anything else takes that read, which answers or raises.
  uint8_t* image = access_->baTryReadHit(op.T, block, op.Ring[at], owner);
  if (!image || std::memcmp(image, "VXIH", 4) != 0 || GetU32(image + 4) != block) [[unlikely]] {
    op.Ring[at].Release();
    image = vxReadIndexBlock(op.T, access_, owner, op.Ring[at], block, false);
  }
  btCheckNode(image, block, kind);
  op.RingBlock[at] = block;
  op.RingImage[at] = image;
  return image;
}

// B7: the node is counted here, once.
uint8_t* TvxStaticKeyBstarTreeIndexEngine::btNewNode(TOp& op, uint8_t kind, uint32_t& block) {
  TvxReleaseHandle r;
  // Zero past the block header: a block new to the buffer manager comes so.
  uint8_t* image =
      op.Header()->FileHeader()->AllocateZeroedBlock(op.T, static_cast<int32_t>(indices_->GetOwnerID()), r);
  op.Hold(image, r);
  block = GetU32(image + 4);
  std::memcpy(image, "VXIH", 4);
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  const uint64_t stamp = (static_cast<uint64_t>(random_ % 65535) << 48) |
                         (static_cast<uint64_t>(op.T->GetSequence() & 0xFFFF) << 32);
  PutU64(image + vxbt::Stamp, stamp);
  PutI32(image + vxbt::Prev, -1);
  PutI32(image + vxbt::Next, -1);
  image[vxbt::Kind] = kind;
  image[vxbt::IndexNo] = static_cast<uint8_t>(indexNumber_);
  op.Cache.push_back({block, image, true});
  op.Header()->SetNodeCount(op.Header()->GetNodeCount() + 1);
  return image;
}

void TvxStaticKeyBstarTreeIndexEngine::btFreeNode(TOp& op, uint32_t block) {
  uint8_t* image = btNode(op, block, true, 0);
  op.Header()->FileHeader()->FreeBlock(op.T, image);
  for (size_t i = 0; i < op.Cache.size(); ++i)
    if (op.Cache[i].Block == block) {
      op.Cache.erase(op.Cache.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

void TvxStaticKeyBstarTreeIndexEngine::SetChild(uint8_t* node, int32_t i, uint32_t block) const {
  if (i == 0)
    PutU32(node + vxbt::Entries, block);
  else
    PutU32(node + 44 + (i - 1) * e_ + s_, block);
}

void TvxStaticKeyBstarTreeIndexEngine::PutKey(uint8_t* at, const void* key) const {
  std::memcpy(at, key, static_cast<size_t>(keyLen_));
  if (k_ > keyLen_) std::memset(at + keyLen_, 0, static_cast<size_t>(k_ - keyLen_));
}

// ---- comparisons --------------------------------------------------------------------------
int TvxStaticKeyBstarTreeIndexEngine::btCompare(const uint8_t* entryKey, int64_t entryRef, const TSearch& s) const {
  int c;
  if (refOrder_) {
    // B14: the reference key engine orders its keys as signed 64-bit numbers, whatever the mode asks.
    const int64_t a = vxll::Load<int64_t>(entryKey), b = vxll::Load<int64_t>(s.Key);
    c = a < b ? -1 : (a > b ? 1 : 0);
  } else if (s.Mode == cmpPartial &&
             !((wordsDecide_ || compFields_ > 0) && s.PartialLength == 0 && s.FieldCount >= compFields_)) {
    return keyEngine_->CompareKeys(entryKey, s.Key, s.FieldCount, s.PartialLength);
  } else if (wordsDecide_) {
    // B14: the words order the whole keys as the key engine does.
    if (!s.HasWord) {
      s.Word = btKeyWord(static_cast<const uint8_t*>(s.Key));
      s.HasWord = true;
    }
    const uint64_t w = btKeyWord(entryKey);
    c = w < s.Word ? -1 : (w > s.Word ? 1 : 0);
  } else {
    // The whole keys (a partial search over every field of a composite key
    // without a partial length is one), the search key's share worked out once.
    if (!s.HasProbe) {
      s.Probe.Prepare(probeShape_, keyEngine_.get(), s.Key);
      s.HasProbe = true;
    }
    c = s.Probe.Compare(entryKey);
  }
  if (c || s.Mode == cmpKey || s.Mode == cmpPartial) return c;
  if (s.Mode == cmpNullUnique && !keyEngine_->HasNullField(entryKey)) return 0;
  return entryRef < s.Ref ? -1 : (entryRef > s.Ref ? 1 : 0);
}

bool TvxStaticKeyBstarTreeIndexEngine::btEqual(const void* a, const void* b, const TSearch& s) const {
  return s.Mode == cmpPartial ? keyEngine_->CompareKeys(a, b, s.FieldCount, s.PartialLength) == 0
                              : keyEngine_->CompareKeys(a, b, 0, 0) == 0;
}

// B14 in the search loops: a search whose order the entries' order words
// decide (or, on the reference key engine, their signed 64-bit keys), the
// reference breaking ties where the mode asks for it, is ordered there
// without the key engine: each entry's share is worked out in the loop,
// against the search's taken once. Answers false for any other search
// (btCompare orders it).
// (Inlined: every level of a search asks it; nothing outside this unit calls it.)
[[gnu::always_inline]] inline bool TvxStaticKeyBstarTreeIndexEngine::btWordSearch(const TSearch& s,
                                                                                   uint64_t& word) const {
  if (s.Mode == cmpNullUnique) return false;
  if (refOrder_) {
    word = btRefWord(static_cast<const uint8_t*>(s.Key));
    return true;
  }
  if (!wordsDecide_ || (s.Mode == cmpPartial && !(s.PartialLength == 0 && s.FieldCount >= compFields_))) return false;
  if (!s.HasWord) {
    s.Word = btKeyWord(static_cast<const uint8_t*>(s.Key));
    s.HasWord = true;
  }
  word = s.Word;
  return true;
}

// B14 likewise for whole keys the words do not decide: a search the key
// engine would compare whole (cmpKey, cmpKeyRef, a partial search over
// every field without a partial length) is ordered in the search loops
// through the search key's probe, prepared once, as btCompare orders it.
// False for every other search (btCompare orders it).
[[gnu::always_inline]] inline bool TvxStaticKeyBstarTreeIndexEngine::btProbeSearch(const TSearch& s) const {
  if (refOrder_ || wordsDecide_ || s.Mode == cmpNullUnique) return false;
  if (s.Mode == cmpPartial && !(compFields_ > 0 && s.PartialLength == 0 && s.FieldCount >= compFields_)) return false;
  if (!s.HasProbe) {
    s.Probe.Prepare(probeShape_, keyEngine_.get(), s.Key);
    s.HasProbe = true;
  }
  return true;
}

namespace {
// The first of the places [lo, hi) whose key's word is not below `word`;
// each step halves the places left without a branch on the comparison
// (random probes would mispredict half of them). One number field makes
// the words only where they keep all its bits (K2 of the key's order
// words): the word is its rank bit (nullable) and its value with sign and
// direction applied, left-aligned, nothing cut or shifted after that.
template <int TBytes, bool TNullable, bool TFetch>
[[gnu::hot]] int32_t NumberBound(const TvxStaticKeyBstarTreeIndexEngine::TNumberLoop& loop, const uint8_t* at,
                                 int32_t stride, int32_t lo, int32_t hi, uint64_t word) {
  using TValue = std::conditional_t<TBytes == 1, uint8_t,
                                    std::conditional_t<TBytes == 2, uint16_t,
                                                       std::conditional_t<TBytes == 4, uint32_t, uint64_t>>>;
  const uint8_t* values = at + loop.Offset;
  const uint8_t* nulls = at + loop.NullByte;
  const uint8_t nullMask = loop.NullMask;
  const uint64_t flip = loop.Flip, nullRank = loop.NullRank, valueRank = loop.ValueRank;
  const auto below = [&](ptrdiff_t offset) {
    const uint64_t value = (uint64_t{vxll::Load<TValue>(values + offset)} ^ flip) << (64 - TBytes * 8);
    if constexpr (!TNullable) {
      return value < word;
    } else {
      const uint64_t w = (nulls[offset] & nullMask) != 0 ? nullRank : valueRank | value >> 1;
      return w < word;
    }
  };
  int32_t n = hi - lo;
  if (n <= 0) return lo;
  // The place sought lies in [lo, lo + n]. With TFetch (a leaf: a probe
  // seldom finds it in the processor's cache, while the few internal nodes
  // above the leaves are read by every descent) each step's read would wait
  // for the one before: the places the steps two ahead may read are
  // fetched while this one compares (the first step's next ones before
  // it), as long as they lie a cache line or more apart. Reads only, inside
  // [lo, hi); the places found are the same.
  const auto fetch = [&](int32_t place) { __builtin_prefetch(values + static_cast<ptrdiff_t>(place) * stride); };
  if (TFetch && n > 1) {
    const int32_t half = n >> 1, next = (n - half) >> 1;
    if (static_cast<ptrdiff_t>(next) * stride >= 64) {
      fetch(lo + next);
      fetch(lo + half + next);
    }
  }
  while (n > 1) {
    const int32_t half = n >> 1;
    const int32_t mid = lo + half;
    const int32_t next = (n - half) >> 1, after = (n - half - next) >> 1;
    if (TFetch && static_cast<ptrdiff_t>(after) * stride >= 64) {
      fetch(lo + after);
      fetch(lo + next + after);
      fetch(mid + after);
      fetch(mid + next + after);
    }
    lo = below(static_cast<ptrdiff_t>(mid) * stride) ? mid : lo;
    n -= half;
  }
  return lo + (below(static_cast<ptrdiff_t>(lo) * stride) ? 1 : 0);
}

// The loop of `words` (one number field whose words keep all its bits).
TvxStaticKeyBstarTreeIndexEngine::TNumberLoop NumberLoop(const TvxKeyOrderWords::TNumberWords& words) {
  TvxStaticKeyBstarTreeIndexEngine::TNumberLoop loop;
  const bool nullable = words.NullBit >= 0;
  loop.Offset = words.Offset;
  loop.Bytes = words.Bytes;
  loop.NullByte = nullable ? words.NullBit >> 3 : 0;
  loop.NullMask = static_cast<uint8_t>(nullable ? 1u << (words.NullBit & 7) : 0u);
  loop.ValueShift = nullable ? 1 : 0;
  loop.Flip = words.Flip;
  // NULLs first: a value ranks above them (no rank bit without NULLs).
  loop.NullRank = nullable && !words.NullsFirst ? uint64_t{1} << 63 : 0;
  loop.ValueRank = nullable && words.NullsFirst ? uint64_t{1} << 63 : 0;
  switch (words.Bytes) {
    case 1:
      loop.Bound = nullable ? NumberBound<1, true, false> : NumberBound<1, false, false>;
      loop.LeafBound = nullable ? NumberBound<1, true, true> : NumberBound<1, false, true>;
      break;
    case 2:
      loop.Bound = nullable ? NumberBound<2, true, false> : NumberBound<2, false, false>;
      loop.LeafBound = nullable ? NumberBound<2, true, true> : NumberBound<2, false, true>;
      break;
    case 4:
      loop.Bound = nullable ? NumberBound<4, true, false> : NumberBound<4, false, false>;
      loop.LeafBound = nullable ? NumberBound<4, true, true> : NumberBound<4, false, true>;
      break;
    default:
      loop.Bound = nullable ? NumberBound<8, true, false> : NumberBound<8, false, false>;
      loop.LeafBound = nullable ? NumberBound<8, true, true> : NumberBound<8, false, true>;
      break;
  }
  return loop;
}
}  // namespace

[[gnu::hot]] int32_t TvxStaticKeyBstarTreeIndexEngine::btNumberBound(const uint8_t* at, int32_t stride, int32_t lo,
                                                                     int32_t hi, uint64_t word, bool upper,
                                                                     bool leaf) const {
  // The first word above `word` is the first one not below the next word.
  if (upper) {
    if (word == ~uint64_t{0}) return hi;
    ++word;
  }
  return (leaf ? numberLoop_.LeafBound : numberLoop_.Bound)(numberLoop_, at, stride, lo, hi, word);
}

namespace {
// btNumberBound for the descent and the seek of a whole-key search (B14,
// one number field): the same place, asked of the loop straight away.
// (Inlined: a probe asks it at every level of its descent.)
[[gnu::always_inline]] inline int32_t NumberPlace(const TvxStaticKeyBstarTreeIndexEngine::TNumberLoop& loop,
                                                  bool leaf, const uint8_t* at, int32_t stride, int32_t lo,
                                                  int32_t hi, uint64_t word, bool upper) {
  if (upper) {
    if (word == ~uint64_t{0}) return hi;
    ++word;
  }
  return (leaf ? loop.LeafBound : loop.Bound)(loop, at, stride, lo, hi, word);
}
}  // namespace

// Lower bound over the window: the first entry not smaller than the search
// (with Upper the first greater one, and nothing is found).
[[gnu::hot]] bool TvxStaticKeyBstarTreeIndexEngine::btSearchLeaf(const uint8_t* node, const TSearch& s, int32_t& slot,
                                                                 bool tryEnd) const {
  const auto search = [&](auto order) {
    int32_t lo = GetU16(node + vxbt::First), hi = lo + GetU16(node + vxbt::Count);
    // Every entry smaller than the search (also with Upper): its place is the end.
    if (tryEnd && lo < hi && order(hi - 1) < 0) {
      slot = hi;
      return false;
    }
    // Whether the entry at hi equals the search: the loop ends with lo at
    // the last place it put hi, so the answer needs no compare of its own.
    bool found = false;
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      const int c = order(mid);
      if (c < 0 || (c == 0 && s.Upper)) {
        lo = mid + 1;
      } else {
        found = c == 0;
        hi = mid;
      }
    }
    slot = lo;
    return found;
  };
  uint64_t word;
  if (btWordSearch(s, word)) {
    const bool byRef = s.Mode == cmpKeyRef;
    if (numberSearch_ && !byRef) {
      // The same places as the search below finds, the words read in the loop.
      const int32_t first = GetU16(node + vxbt::First), end = first + GetU16(node + vxbt::Count);
      if (tryEnd && first < end) {
        // Ascending numbers (an insert's usual case) go after the last entry.
        const uint64_t last = btKeyWord(node + vxbt::Entries + (end - 1) * le_);
        if (last < word || (s.Upper && last == word)) {
          slot = end;
          return false;
        }
      }
      slot = btNumberBound(node + vxbt::Entries, le_, first, end, word, s.Upper, true);
      return !s.Upper && slot < end && btKeyWord(node + vxbt::Entries + slot * le_) == word;
    }
    return search([&](int32_t at) {
      const uint64_t w = btKeyWord(node + vxbt::Entries + at * le_);
      if (w != word) return w < word ? -1 : 1;
      if (!byRef) return 0;
      const int64_t ref = LeafRef(node, at);
      return ref < s.Ref ? -1 : (ref > s.Ref ? 1 : 0);
    });
  }
  if (btProbeSearch(s)) {
    const bool byRef = s.Mode == cmpKeyRef;
    if (!byRef && s.Probe.GetByteGroups() > 0) {
      // The same place as the search below finds, the probe's byte words
      // compared in its own loop (P3 of the key probe).
      const int32_t first = GetU16(node + vxbt::First), end = first + GetU16(node + vxbt::Count);
      if (tryEnd && first < end) {
        const int c = s.Probe.Compare(node + vxbt::Entries + (end - 1) * le_);
        if (c < 0 || (s.Upper && c == 0)) {
          slot = end;
          return false;
        }
      }
      slot = s.Probe.BytesBound(node + vxbt::Entries, le_, first, end, s.Upper);
      return !s.Upper && slot < end && s.Probe.Compare(node + vxbt::Entries + slot * le_) == 0;
    }
    return search([&](int32_t at) {
      const int c = s.Probe.Compare(node + vxbt::Entries + at * le_);
      if (c || !byRef) return c;
      const int64_t ref = LeafRef(node, at);
      return ref < s.Ref ? -1 : (ref > s.Ref ? 1 : 0);
    });
  }
  return search([&](int32_t at) { return btCompare(node + vxbt::Entries + at * le_, LeafRef(node, at), s); });
}

[[gnu::hot]] int32_t TvxStaticKeyBstarTreeIndexEngine::btSearchInternal(const uint8_t* node, const TSearch& s) const {
  const auto search = [&](auto order) {
    int32_t lo = 0, hi = GetU16(node + vxbt::Count);
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      const int c = order(node + 44 + mid * e_);
      if (c < 0 || (c == 0 && s.Upper))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  const auto sepRef = [&](const uint8_t* sep) { return withRef_ ? static_cast<int64_t>(GetU64(sep + k_)) : 0; };
  uint64_t word;
  if (btWordSearch(s, word)) {
    const bool byRef = s.Mode == cmpKeyRef;
    if (numberSearch_ && !byRef) return btNumberBound(node + 44, e_, 0, GetU16(node + vxbt::Count), word, s.Upper, false);
    return search([&](const uint8_t* sep) {
      const uint64_t w = btKeyWord(sep);
      if (w != word) return w < word ? -1 : 1;
      if (!byRef) return 0;
      const int64_t ref = sepRef(sep);
      return ref < s.Ref ? -1 : (ref > s.Ref ? 1 : 0);
    });
  }
  if (btProbeSearch(s)) {
    const bool byRef = s.Mode == cmpKeyRef;
    // (P3 of the key probe: the place the search below finds.)
    if (!byRef && s.Probe.GetByteGroups() > 0)
      return s.Probe.BytesBound(node + 44, e_, 0, GetU16(node + vxbt::Count), s.Upper);
    return search([&](const uint8_t* sep) {
      const int c = s.Probe.Compare(sep);
      if (c || !byRef) return c;
      const int64_t ref = sepRef(sep);
      return ref < s.Ref ? -1 : (ref > s.Ref ? 1 : 0);
    });
  }
  return search([&](const uint8_t* sep) { return btCompare(sep, sepRef(sep), s); });
}

// B6: at most 32 levels.
[[gnu::hot]] uint32_t TvxStaticKeyBstarTreeIndexEngine::btDescend(TOp& op, int32_t root, const TSearch& s,
                                                                  std::vector<TLevel>* levels,
                                                                  TvxStaticKeyBstarTreeIndexPath* keep,
                                                                  const uint8_t** leaf) {
  uint32_t block = static_cast<uint32_t>(root);
  // A whole-key search of a one-number key: each level's place straight
  // from the number loop, as btSearchInternal finds it (B14).
  uint64_t word = 0;
  const bool byNumber = numberSearch_ && s.Mode == cmpKey && btWordSearch(s, word);
  for (int depth = 0;; ++depth) {
    if (depth >= vxbt::MaxDepth) btDamaged(block, "tree deeper than 32 levels");
    const uint8_t* node = keep ? btUpperNode(op, keep, depth, block) : btNode(op, block, false, 0);
    if (node[vxbt::Kind] == vxbt::KindLeaf) {
      if (leaf) *leaf = node;
      return block;
    }
    const int32_t count = GetU16(node + vxbt::Count);
    if (count == 0) btDamaged(block, "internal node without separators");
    const int32_t slot =
        byNumber ? NumberPlace(numberLoop_, false, node + 44, e_, 0, count, word, s.Upper) : btSearchInternal(node, s);
    if (levels) levels->push_back({block, slot});
    block = Child(node, slot);
  }
}

[[gnu::hot]] const uint8_t* TvxStaticKeyBstarTreeIndexEngine::btUpperNode(TOp& op, TvxStaticKeyBstarTreeIndexPath* keep,
                                                                          int depth, uint32_t block) {
  using TPath = TvxStaticKeyBstarTreeIndexPath;
  const auto placeOf = [keep](uint32_t b) {
    for (int i = 1; i < TPath::UpperCount; ++i)
      if (keep->UpperBlocks[i] == b) return i;
    return -1;
  };
  // Where the last descent met a leaf the kept internal nodes are not
  // looked through (they are, below, when the node read is one).
  const bool leafLevel = depth > 0 && depth == keep->LeafDepth;
  int at = depth == 0 ? 0 : leafLevel ? -1 : placeOf(block);
  // B13: the kept node, checked when it was read and unchanged since (K1, 5a).
  if (at >= 0)
    if (const uint8_t* node = keep->Upper[at].Image(this, block)) return node;
  // B15: a leaf the path kept (a root that is a leaf too); B540: at the
  // leaves' depth not looked for while the descents miss them in a row.
  bool look = true;
  if (leafLevel && keep->LeafMisses >= TPath::KeptMissLimit) {
    if (++keep->LeafSkipped < TPath::KeptRetry) {
      look = false;
    } else {
      keep->LeafSkipped = 0;
      keep->LeafMisses = 0;  // a few descents look again
    }
  }
  if (look) {
    if (const uint8_t* leaf = btKeptLeaf(op, keep, block)) {
      keep->LeafDepth = depth;
      if (leafLevel) keep->LeafMisses = 0;
      return leaf;
    }
    if (leafLevel) ++keep->LeafMisses;
  }
  uint8_t* node = btNode(op, block, false, 0);
  if (node[vxbt::Kind] != vxbt::KindInternal) {
    keep->LeafDepth = depth;
    return node;
  }
  if (leafLevel) at = placeOf(block);
  const int i = op.EntryOf(block);
  if (i < 0 || !op.Ring[i]) return node;  // borrowed: not pinned by this operation
  if (at < 0) {
    at = keep->NextUpper;
    keep->NextUpper = at + 1 < TPath::UpperCount ? at + 1 : 1;
  }
  keep->Upper[at].Keep(this, block, node, op.Ring[i]);
  keep->UpperBlocks[at] = keep->Upper[at].Block();
  if (!op.Ring[i]) {
    // The kept block holds the pin now: the ring forgets the node, so that
    // nothing of this operation reads it after the place is given again.
    op.RingBlock[i] = 0;
    op.RingImage[i] = nullptr;
  }
  return node;
}

[[gnu::hot]] const uint8_t* TvxStaticKeyBstarTreeIndexEngine::btKeptLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* keep,
                                                                         uint32_t block) {
  if (const int ring = op.EntryOf(block); ring >= 0)
    return op.RingImage[ring][vxbt::Kind] == vxbt::KindLeaf ? op.RingImage[ring] : nullptr;
  const uint8_t* image = nullptr;
  for (int i = 0; !image && i < TvxStaticKeyBstarTreeIndexPath::LeafCount; ++i)
    if (keep->LeafBlocks[i] == block) image = keep->Leaves[i].Image(this, block);  // K1
  if (!image && keep->Kept.Block() == block) image = keep->Kept.Image(this, block);  // K1
  if (!image || image[vxbt::Kind] != vxbt::KindLeaf) return nullptr;
  op.Borrow(block, image);  // B15: the kept pin holds it for the operation
  return image;
}

void TvxStaticKeyBstarTreeIndexEngine::btNoteLeafBounds(TvxStaticKeyBstarTreeIndexPath* p, int at,
                                                        const uint8_t* node) const {
  // B16: the bounds of a leaf kept, for searches that its words decide:
  // above its first entry's word (any word on the leftmost leaf), not above
  // its last one's (with Upper below it; any word on the rightmost leaf).
  constexpr uint64_t kAll = ~uint64_t{0};
  p->BoundLow[at] = kAll;
  p->BoundHigh[at] = p->BoundHighUpper[at] = 0;
  if (p->KeptMisses >= TvxStaticKeyBstarTreeIndexPath::KeptMissLimit || !(wordsDecide_ || refOrder_) ||
      node[vxbt::Kind] != vxbt::KindLeaf)
    return;
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  if (count == 0 || first + count > leafCap_) return;
  const auto wordOf = [&](int32_t slot) { return btKeyWord(node + vxbt::Entries + slot * le_); };
  const uint64_t low = wordOf(first), high = wordOf(first + count - 1);
  const bool leftmost = GetI32(node + vxbt::Prev) == -1, rightmost = GetI32(node + vxbt::Next) == -1;
  if ((!leftmost && low == kAll) || (!rightmost && high == 0)) return;
  p->BoundLow[at] = leftmost ? 0 : low + 1;
  p->BoundHigh[at] = rightmost ? kAll : high;
  p->BoundHighUpper[at] = rightmost ? kAll : high - 1;
  p->BoundStamp[at] = GetU64(node + vxbt::Stamp);
}

void TvxStaticKeyBstarTreeIndexEngine::btKeepSearchLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p) {
  if (op.Write || (op.T && op.T->IsSnapshot()) || p->Leaf == 0) return;
  const int i = op.EntryOf(p->Leaf);
  if (i < 0) return;  // not read by this operation
  using TPath = TvxStaticKeyBstarTreeIndexPath;
  if (!op.Ring[i]) {
    // Borrowed from a kept leaf (B15): noted now if its bounds are not (B16).
    if (p->KeptMisses < TPath::KeptMissLimit)
      for (int at = 0; at < TPath::LeafCount; ++at)
        if (p->Leaves[at].Block() == p->Leaf) {
          if (p->BoundLow[at] > p->BoundHigh[at]) btNoteLeafBounds(p, at, op.RingImage[i]);
          break;
        }
    return;
  }
  const int at = p->NextLeaf;
  p->NextLeaf = (at + 1) % TPath::LeafCount;
  // The block the slot gives up is read no more by this operation.
  if (const uint32_t old = p->Leaves[at].Block())
    if (const int j = op.EntryOf(old); j >= 0 && !op.Ring[j]) {
      op.RingBlock[j] = 0;
      op.RingImage[j] = nullptr;
    }
  const uint8_t* node = op.RingImage[i];
  p->Leaves[at].Keep(this, p->Leaf, node, op.Ring[i]);
  p->LeafBlocks[at] = p->Leaves[at].Block();
  if (p->Leaves[at].Block() == p->Leaf) {
    btNoteLeafBounds(p, at, node);
  } else {
    p->BoundLow[at] = ~uint64_t{0};
    p->BoundHigh[at] = p->BoundHighUpper[at] = 0;
  }
  if (!op.Ring[i]) {
    // The kept block holds the pin now; the operation reads it no more.
    op.RingBlock[i] = 0;
    op.RingImage[i] = nullptr;
  }
}

[[gnu::hot]] uint32_t TvxStaticKeyBstarTreeIndexEngine::btKeptSearchLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p,
                                                                         const TSearch& s) {
  using TPath = TvxStaticKeyBstarTreeIndexPath;
  uint64_t word;
  if (s.Mode == cmpKeyRef) return 0;
  if (p->KeptMisses >= TPath::KeptMissLimit) {
    if (++p->KeptSkipped < TPath::KeptRetry) return 0;
    p->KeptSkipped = 0;
    p->KeptMisses = 0;  // a few searches note and look again
  }
  if (!btWordSearch(s, word)) return 0;
  const uint64_t* high = s.Upper ? p->BoundHighUpper : p->BoundHigh;
  for (int at = 0; at < TPath::LeafCount; ++at) {
    if (word < p->BoundLow[at] || word > high[at]) continue;
    const uint32_t block = p->Leaves[at].Block();
    const uint8_t* node = block ? p->Leaves[at].Image(this, block) : nullptr;  // K1
    if (!node || GetU64(node + vxbt::Stamp) != p->BoundStamp[at]) {
      // Changed since: the descent finds the leaf.
      p->BoundLow[at] = ~uint64_t{0};
      p->BoundHigh[at] = p->BoundHighUpper[at] = 0;
      continue;
    }
    op.Borrow(block, node);  // the kept pin holds it for the operation (B15)
    ++p->KeptStarts;
    p->KeptMisses = 0;
    return block;
  }
  ++p->KeptMisses;
  return 0;
}

[[gnu::hot]] int32_t TvxStaticKeyBstarTreeIndexEngine::btRoot(TOp& op, TvxStaticKeyBstarTreeIndexPath* keep) {
  int32_t root;
  if (keep && op.KeepUpper && !op.Write && !(op.T && op.T->IsSnapshot()) && indices_ &&
      indices_->ieKeptRoot(op.T, this, keep->Header, root))  // B13, X4
    return root;
  return op.Header()->GetRoot();
}

TvxStaticKeyBstarTreeIndexEngine::TSearch TvxStaticKeyBstarTreeIndexEngine::btFullSearch(const void* key,
                                                                                         int64_t refNr) const {
  return TSearch{key, refNr, withRef_ ? cmpKeyRef : cmpKey, 0, 0};
}

// ---- leaf windows -------------------------------------------------------------------------
void TvxStaticKeyBstarTreeIndexEngine::btLeafRecentre(uint8_t* node, int32_t newFirst) const {
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  std::memmove(node + vxbt::Entries + newFirst * le_, node + vxbt::Entries + first * le_,
               static_cast<size_t>(count * le_));
  PutU16(node + vxbt::First, static_cast<uint16_t>(newFirst));
}

bool TvxStaticKeyBstarTreeIndexEngine::btShiftToLeftSibling(TOp& op, const std::vector<TLevel>& levels,
                                                             uint32_t leafBlock) {
  if (levels.empty() || levels.back().Slot <= 0) return false;  // no left sibling under the same parent
  const TLevel parentLevel = levels.back();
  const uint8_t* parentPeek = btNode(op, parentLevel.Block, false, vxbt::KindInternal);
  if (parentLevel.Slot > GetU16(parentPeek + vxbt::Count) || Child(parentPeek, parentLevel.Slot) != leafBlock)
    return false;
  const uint32_t siblingBlock = Child(parentPeek, parentLevel.Slot - 1);
  const uint8_t* peek = btNode(op, siblingBlock, false, vxbt::KindLeaf);
  const int32_t sc = GetU16(peek + vxbt::Count);
  // B304: the sibling fills up, the rightmost leaf keeps what B4 asks with
  // the key that follows.
  const int32_t n = std::min(leafCap_ - sc, leafCap_ + 1 - (leafCap_ + 1) / 2);
  if (n <= 0 || n * 4 < leafCap_) return false;
  if (GetI32(peek + vxbt::Next) != static_cast<int32_t>(leafBlock)) return false;  // B3: the general split meets it
  uint8_t* sibling = btNode(op, siblingBlock, true, vxbt::KindLeaf);
  uint8_t* leaf = btNode(op, leafBlock, true, vxbt::KindLeaf);
  uint8_t* parent = btNode(op, parentLevel.Block, true, vxbt::KindInternal);
  if (GetI32(leaf + vxbt::Prev) != static_cast<int32_t>(siblingBlock)) return false;
  int32_t sf = GetU16(sibling + vxbt::First);
  if (sf + sc + n > leafCap_) {
    btLeafRecentre(sibling, leafCap_ - sc - n);
    sf = leafCap_ - sc - n;
  }
  const int32_t lf = GetU16(leaf + vxbt::First), lc = GetU16(leaf + vxbt::Count);
  std::memcpy(LeafKey(sibling, sf + sc), LeafKey(leaf, lf), static_cast<size_t>(n * le_));
  PutU16(sibling + vxbt::Count, static_cast<uint16_t>(sc + n));
  // The rightmost leaf's window at its start: the appends fill the rest.
  std::memmove(LeafKey(leaf, 0), LeafKey(leaf, lf + n), static_cast<size_t>((lc - n) * le_));
  PutU16(leaf + vxbt::First, 0);
  PutU16(leaf + vxbt::Count, static_cast<uint16_t>(lc - n));
  btLastEntryOf(sibling, Sep(parent, parentLevel.Slot - 1));  // B2
  return true;
}

// Opens a free slot at the insertion slot `slot` of a leaf with room; answers
// the slot to write (count already raised).
int32_t TvxStaticKeyBstarTreeIndexEngine::btLeafInsertAt(uint8_t* node, int32_t slot, TvxBlockPatch* patch,
                                                          bool windowKept) const {
  int32_t first = GetU16(node + vxbt::First);
  const int32_t count = GetU16(node + vxbt::Count);
  uint8_t* base = node + vxbt::Entries;
  int32_t target;
  const auto keep = [&](const uint8_t* at, int32_t length) {
    if (patch && length > 0) patch->Keep(at, static_cast<size_t>(length));
  };
  static_assert(vxbt::Count == vxbt::First + 2, "the window's two words lie side by side");
  if (!windowKept) keep(node + vxbt::First, 4);
  const auto recentre = [&]() {
    keep(base, leafCap_ * le_);
    const int32_t nf = (leafCap_ - count - 1) / 2;
    std::vector<uint8_t> tmp(base + first * le_, base + (first + count) * le_);
    const int32_t before = slot - first;
    std::memcpy(base + nf * le_, tmp.data(), static_cast<size_t>(before * le_));
    std::memcpy(base + (nf + before + 1) * le_, tmp.data() + before * le_,
                static_cast<size_t>((count - before) * le_));
    PutU16(node + vxbt::First, static_cast<uint16_t>(nf));
    return nf + before;
  };
  if (slot <= first + count / 2) {
    if (first > 0) {
      keep(base + (first - 1) * le_, (slot - first) * le_);
      std::memmove(base + (first - 1) * le_, base + first * le_, static_cast<size_t>((slot - first) * le_));
      PutU16(node + vxbt::First, static_cast<uint16_t>(first - 1));
      target = slot - 1;
    } else {
      target = recentre();
    }
  } else if (first + count >= leafCap_) {
    if (slot == first + count && first > 0 && GetI32(node + vxbt::Next) == -1) {
      // A key past the last of the rightmost leaf (keys that come in
      // ascending order): the window moves to the leaf's start, so that all
      // its room serves the appends that follow, not half of it.
      keep(base, (count + 1) * le_);
      std::memmove(base, base + first * le_, static_cast<size_t>(count * le_));
      PutU16(node + vxbt::First, 0);
      target = count;
    } else {
      target = recentre();
    }
  } else {
    if (slot < first + count) {  // (an append moves nothing)
      keep(base + (slot + 1) * le_, (first + count - slot) * le_);
      std::memmove(base + (slot + 1) * le_, base + slot * le_, static_cast<size_t>((first + count - slot) * le_));
    }
    target = slot;
  }
  keep(base + target * le_, le_);  // the entry the caller writes
  PutU16(node + vxbt::Count, static_cast<uint16_t>(count + 1));
  return target;
}

void TvxStaticKeyBstarTreeIndexEngine::btLeafRemoveAt(uint8_t* node, int32_t slot) const {
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  uint8_t* base = node + vxbt::Entries;
  if (slot < first + count - 1) {
    if (slot < first + count / 2) {
      std::memmove(base + (first + 1) * le_, base + first * le_, static_cast<size_t>((slot - first) * le_));
      PutU16(node + vxbt::First, static_cast<uint16_t>(first + 1));
    } else {
      std::memmove(base + slot * le_, base + (slot + 1) * le_, static_cast<size_t>((first + count - slot - 1) * le_));
    }
  }
  PutU16(node + vxbt::Count, static_cast<uint16_t>(count - 1));
  if (count == 1) PutU16(node + vxbt::First, 0);
}

// The separator of a leaf's last entry (S bytes).
void TvxStaticKeyBstarTreeIndexEngine::btLastEntryOf(uint8_t* leaf, uint8_t* sep) const {
  const int32_t last = GetU16(leaf + vxbt::First) + GetU16(leaf + vxbt::Count) - 1;
  std::memcpy(sep, LeafKey(leaf, last), static_cast<size_t>(k_));
  if (withRef_) PutU64(sep + k_, static_cast<uint64_t>(LeafRef(leaf, last)));
}

// The separator that covers the subtree at `depth` of the path (the nearest
// ancestor through which the path goes by a child that is not the last).
void TvxStaticKeyBstarTreeIndexEngine::btSetSeparatorAbove(TOp& op, const std::vector<TLevel>& levels, size_t depth,
                                                           const uint8_t* sep) {
  for (size_t i = depth; i-- > 0;) {
    const uint8_t* peek = btNode(op, levels[i].Block, false, vxbt::KindInternal);
    if (levels[i].Slot < GetU16(peek + vxbt::Count)) {
      uint8_t* node = btNode(op, levels[i].Block, true, vxbt::KindInternal);
      std::memcpy(Sep(node, levels[i].Slot), sep, static_cast<size_t>(s_));
      return;
    }
  }
}

// Does `block` (a leaf, -1 none) hold an entry equal to `key` without a null?
bool TvxStaticKeyBstarTreeIndexEngine::btNullDuplicateIn(TOp& op, int32_t block, const void* key) {
  if (block < 0) return false;
  const uint8_t* node = btNode(op, static_cast<uint32_t>(block), false, vxbt::KindLeaf);
  int32_t slot;
  return btSearchLeaf(node, TSearch{key, 0, cmpNullUnique, 0, 0}, slot);
}

// ---- leaf hint (B8) --------------------------------------------------------------------------
bool TvxStaticKeyBstarTreeIndexEngine::btHintedLeaf(TOp& op, const TSearch& s, uint32_t& leaf, const uint8_t*& image,
                                                    TvxBlockPatch& patch) {
  const uint32_t block = hintLeaf_.load(std::memory_order_relaxed);
  const uint64_t stamp = hintStamp_.load(std::memory_order_relaxed);
  if (block == 0) return false;
  TvxReleaseHandle r;
  const uint8_t* node;
  try {
    // Not vxReadIndexBlock: a block freed or reused since is no damage here.
    // A leaf the transaction writes already comes writable (one get serves
    // the check and the insert), from the writer's kept blocks where the
    // previous insert left it (17 of the buffer manager); any other is only read.
    node = access_->baGetKeptForPatch(op.T, block, r, 0, patch);
    if (!node) {
      if (!access_->baIsValidBlock(block, op.T)) return false;
      node = access_->baGetWrittenBlockForPatch(op.T, block, r, 0, patch);
    }
  } catch (EvxBaseException&) {
    return false;  // the descent meets whatever is wrong with the file
  }
  // B8: the same node, unchanged since the insert that left the hint ...
  if (std::memcmp(node, "VXIH", 4) != 0 || GetU32(node + 4) != block || GetU64(node + vxbt::Stamp) != stamp ||
      node[vxbt::Kind] != vxbt::KindLeaf)
    return false;
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  if (count == 0 || count >= leafCap_ || first + count > leafCap_) return false;
  // ... with the key inside its range (B1 orders the leaves).
  const int32_t last = first + count - 1;
  uint8_t* entries = const_cast<uint8_t*>(node);
  if (GetI32(node + vxbt::Prev) != -1 && btCompare(LeafKey(entries, first), LeafRef(node, first), s) >= 0)
    return false;
  if (GetI32(node + vxbt::Next) != -1 && btCompare(LeafKey(entries, last), LeafRef(node, last), s) <= 0)
    return false;
  op.Hold(const_cast<uint8_t*>(node), r);
  op.Cache.push_back({block, const_cast<uint8_t*>(node), false});
  leaf = block;
  image = node;
  return true;
}

void TvxStaticKeyBstarTreeIndexEngine::ieRootChanged() { hintLeaf_.store(0, std::memory_order_relaxed); }

void TvxStaticKeyBstarTreeIndexEngine::btSetHint(uint32_t leaf, const uint8_t* node) {
  hintLeaf_.store(0, std::memory_order_relaxed);
  hintStamp_.store(GetU64(node + vxbt::Stamp), std::memory_order_relaxed);
  hintLeaf_.store(leaf, std::memory_order_relaxed);
}

// ---- insert -------------------------------------------------------------------------------
// B170: the insert into the hinted leaf that a transaction's level patches
// through its kept block. Answers -1 when it does not serve the insert
// (nothing read for it stays, nothing changed), else whether the key went in.
int TvxStaticKeyBstarTreeIndexEngine::btInsertAtHint(TvxBaseTransaction* transaction, const void* key,
                                                     TvxBaseIndexPath* path, int64_t refNr) {
  const uint32_t block = hintLeaf_.load(std::memory_order_relaxed);
  const uint64_t stamp = hintStamp_.load(std::memory_order_relaxed);
  if (block == 0 || !transaction) return -1;
  TvxBlockPatch patch;
  TvxReleaseHandle r;
  uint8_t* leaf;
  try {
    leaf = access_->baGetKeptForPatch(transaction, block, r, 0, patch);
  } catch (EvxBaseException&) {
    return -1;  // the general insert meets whatever is wrong with the file
  }
  if (!leaf || !patch.IsWritable() || !patch.IsPatch()) return -1;
  // B8: the same leaf, unchanged since the insert that left the hint, with room ...
  if (std::memcmp(leaf, "VXIH", 4) != 0 || GetU32(leaf + 4) != block || GetU64(leaf + vxbt::Stamp) != stamp ||
      leaf[vxbt::Kind] != vxbt::KindLeaf)
    return -1;
  const int32_t first = GetU16(leaf + vxbt::First), count = GetU16(leaf + vxbt::Count);
  if (count == 0 || count >= leafCap_ || first + count > leafCap_) return -1;
  // ... and the key inside its range (B1 orders the leaves).
  const TSearch s = btFullSearch(key, refNr);
  const int32_t last = first + count - 1, end = first + count;
  // The order of the duplicate check: the key alone where entries are
  // unique by key, else (key, reference number).
  const bool byKeyOnly = refKey_ || !withRef_;
  int32_t slot;
  if (GetI32(leaf + vxbt::Next) == -1 && end < leafCap_ && btPastLast(leaf, last, key, refNr, byKeyOnly)) {
    // B480: past the last entry of the rightmost leaf, the window's end free.
    slot = end;
  } else {
    // B8: a key outside the hinted leaf is outside it for btHintedLeaf
    // too (the same image, the same tests): the general insert descends.
    if (GetI32(leaf + vxbt::Prev) != -1 && btCompare(LeafKey(leaf, first), LeafRef(leaf, first), s) >= 0) return -2;
    if (GetI32(leaf + vxbt::Next) != -1 && btCompare(LeafKey(leaf, last), LeafRef(leaf, last), s) <= 0) return -2;
    TSearch byKey{key, 0, cmpKey, 0, 0};
    byKey.HasWord = s.HasWord;  // the same key's word (B14), when the range test made it
    byKey.Word = s.Word;
    if (btSearchLeaf(leaf, byKeyOnly ? byKey : s, slot, true)) return 0;
  }
  // As the general insert into a leaf with room: the stamp and the window
  // kept in one range, the entries by btLeafInsertAt (buffer manager 14).
  patch.Keep(leaf + vxbt::Stamp, vxbt::Count + 2 - vxbt::Stamp);
  PutU64(leaf + vxbt::Stamp, GetU64(leaf + vxbt::Stamp) + 1);
  int32_t target;
  if (slot == end && end < leafCap_) {
    // B480: what btLeafInsertAt does for an append with the window's end
    // free (nothing moves): the new entry kept, the count raised.
    target = end;
    patch.Keep(LeafKey(leaf, target), static_cast<size_t>(le_));
    PutU16(leaf + vxbt::Count, static_cast<uint16_t>(count + 1));
  } else {
    target = btLeafInsertAt(leaf, slot, &patch, true);
  }
  PutKey(LeafKey(leaf, target), key);
  if (!refKey_) PutU64(LeafKey(leaf, target) + k_, static_cast<uint64_t>(refNr));
  // I5 of the index engine base: a nested insert counts its key in memory.
  if (!pendingKeys_.pkcAdd(transaction, 1)) {
    TOp op(this, transaction, true);
    op.Header()->SetKeyCount(op.Header()->GetKeyCount() + 1);
  }
  if (path && path->GetEngine() == this) btPlace(btPathOf(path), block, leaf, target, bpOnRecord);
  btSetHint(block, leaf);  // B8
  return 1;
}

// B480: does the key (with `refNr` unless `byKeyOnly`) order after the
// leaf's entry at `last`, in the order the insert's duplicate check uses?
bool TvxStaticKeyBstarTreeIndexEngine::btPastLast(const uint8_t* leaf, int32_t last, const void* key, int64_t refNr,
                                                  bool byKeyOnly) const {
  const uint8_t* lastKey = leaf + vxbt::Entries + last * le_;
  if (refOrder_ || wordsDecide_) {
    // B14: the words order the keys as btWordSearch has the leaf search
    // order them (the reference breaks ties of cmpKeyRef).
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const uint64_t word = refOrder_ ? btRefWord(k) : btKeyWord(k);
    const uint64_t w = btKeyWord(lastKey);
    return w < word || (w == word && !byKeyOnly && LeafRef(leaf, last) < refNr);
  }
  return btCompare(lastKey, LeafRef(leaf, last), TSearch{key, refNr, byKeyOnly ? cmpKey : cmpKeyRef, 0, 0}) < 0;
}

bool TvxStaticKeyBstarTreeIndexEngine::KeyInsert(TvxBaseTransaction* transaction, const void* key,
                                                 TvxBaseIndexPath* path, int64_t refNr) {
  ieSettle(transaction);
  // B8a: keys that keep missing the hinted leaf (an index whose keys come
  // in no order) try the hint only now and then.
  const uint32_t misses = hintMisses_.load(std::memory_order_relaxed);
  bool tryHint = !duplicatesOnlyNull_;
  if (tryHint && misses >= vxbt::HintMissLimit) {
    tryHint = misses % vxbt::HintRetryEvery == 0;
    if (!tryHint) hintMisses_.store(misses + 1, std::memory_order_relaxed);
  }
  if (tryHint) {
    const int hinted = btInsertAtHint(transaction, key, path, refNr);  // B170
    if (hinted >= 0) {
      hintMisses_.store(0, std::memory_order_relaxed);
      return hinted == 1;
    }
    if (hinted == -2) {
      tryHint = false;  // outside the hinted leaf: btHintedLeaf would refuse it too
      hintMisses_.store(misses + 1, std::memory_order_relaxed);
    }
  }
  TvxStaticKeyBstarTreeIndexPath* pth = path && path->GetEngine() == this ? btPathOf(path) : nullptr;
  TOp op(this, transaction, true);
  uint32_t leafBlock;
  int32_t target;
  const TSearch s = btFullSearch(key, refNr);
  // B8: a hinted leaf has room, so the insert below never splits it and
  // needs no path of internal nodes; it is a leaf of the tree, so the
  // index has a root (a root that changes forgets the hint): the header is
  // not read for it.
  TvxBlockPatch patch;
  const uint8_t* hintedImage = nullptr;
  const bool hinted = tryHint && btHintedLeaf(op, s, leafBlock, hintedImage, patch);
  if (hinted) hintMisses_.store(0, std::memory_order_relaxed);
  const int32_t root = hinted ? 0 : op.Header()->GetRoot();
  if (root == -1) {
    uint8_t* leaf = btNewNode(op, vxbt::KindLeaf, leafBlock);
    target = leafCap_ / 2;
    PutU16(leaf + vxbt::First, static_cast<uint16_t>(target));
    PutU16(leaf + vxbt::Count, 1);
    PutKey(LeafKey(leaf, target), key);
    if (!refKey_) PutU64(LeafKey(leaf, target) + k_, static_cast<uint64_t>(refNr));
    op.Header()->SetRoot(static_cast<int32_t>(leafBlock));
  } else {
    std::vector<TLevel> levels;
    if (!hinted) {
      leafBlock = btDescend(op, root, s, &levels);
      if (levels.size() >= vxbt::MaxDepth) btDamaged(leafBlock, "tree deeper than 32 levels");
    }
    // (The hinted leaf is the operation's first cached block: btNode would
    // answer its image.)
    const uint8_t* peek = hinted ? hintedImage : btNode(op, leafBlock, false, vxbt::KindLeaf);
    int32_t slot;
    if (duplicatesOnlyNull_) {
      const TSearch n{key, refNr, cmpNullUnique, 0, 0};
      int32_t ns;
      if (btSearchLeaf(peek, n, ns)) return false;
      if (!keyEngine_->HasNullField(key)) {
        const int32_t first = GetU16(peek + vxbt::First), count = GetU16(peek + vxbt::Count);
        const int32_t prev = GetI32(peek + vxbt::Prev), next = GetI32(peek + vxbt::Next);
        if (ns == first && btNullDuplicateIn(op, prev, key)) return false;
        if (ns == first + count && btNullDuplicateIn(op, next, key)) return false;
        peek = btNode(op, leafBlock, false, vxbt::KindLeaf);
      }
    }
    TSearch byKey{key, 0, cmpKey, 0, 0};
    byKey.HasWord = s.HasWord;  // the same key's word (B14), when the hint's test made it
    byKey.Word = s.Word;
    if (btSearchLeaf(peek, refKey_ || !withRef_ ? byKey : s, slot, true)) return false;
    uint8_t* leaf;
    bool windowKept = false;
    if (GetU16(peek + vxbt::Count) < leafCap_) {
      // The leaf has room: its few changed bytes are written as a patch
      // (buffer manager invariant 14), the level copies no block for them.
      if (hinted && patch.IsWritable()) {
        // The hinted leaf, got writable: counted as a fetch for writing
        // now, as vxReadIndexBlockForPatch counts it (B8).
        leaf = const_cast<uint8_t*>(peek);
        // The stamp and the window (First, Count) in one range, with the
        // links between them, which stay.
        static_assert(vxbt::Stamp < vxbt::First && vxbt::Count == vxbt::First + 2, "stamp, links, window");
        patch.Keep(leaf + vxbt::Stamp, vxbt::Count + 2 - vxbt::Stamp);
        windowKept = true;
        PutU64(leaf + vxbt::Stamp, GetU64(leaf + vxbt::Stamp) + 1);
      } else {
        TvxReleaseHandle r;
        leaf = vxReadIndexBlockForPatch(op.T, access_, static_cast<int32_t>(indices_->GetOwnerID()), r, leafBlock,
                                        patch);
        op.Hold(leaf, r);
      }
      btCheckNode(leaf, leafBlock, vxbt::KindLeaf);
      // Later writes of this operation fetch it again unless the level owns it.
      bool cached = false;
      for (auto& c : op.Cache)
        if (c.Block == leafBlock) {
          c.Image = leaf;
          c.Write = !patch.IsPatch();
          cached = true;
        }
      if (!cached) op.Cache.push_back({leafBlock, leaf, !patch.IsPatch()});
      target = btLeafInsertAt(leaf, slot, &patch, windowKept);
    } else if (GetI32(peek + vxbt::Next) == -1 &&
               slot == GetU16(peek + vxbt::First) + GetU16(peek + vxbt::Count) &&
               btShiftToLeftSibling(op, levels, leafBlock)) {
      // B304: the room made at the end of the rightmost leaf takes the key.
      leaf = btNode(op, leafBlock, true, vxbt::KindLeaf);
      target = btLeafInsertAt(leaf, GetU16(leaf + vxbt::Count));
      PutKey(LeafKey(leaf, target), key);
      if (!refKey_) PutU64(LeafKey(leaf, target) + k_, static_cast<uint64_t>(refNr));
      op.Header()->SetKeyCount(op.Header()->GetKeyCount() + 1);
      if (pth) btPlace(pth, leafBlock, leaf, target, bpOnRecord);
      btSetHint(leafBlock, leaf);  // B8
      return true;
    } else {
      leaf = btNode(op, leafBlock, true, vxbt::KindLeaf);
      // Split: the old leaf keeps slots 0 .. p - 1 (a full leaf starts at 0).
      const int32_t sp = leafCap_ / 2 + (slot > leafCap_ / 2 && (leafCap_ & 1) ? 1 : 0);
      uint32_t newBlock;
      uint8_t* fresh = btNewNode(op, vxbt::KindLeaf, newBlock);
      leaf = btNode(op, leafBlock, true, vxbt::KindLeaf);
      const int32_t oldNext = GetI32(leaf + vxbt::Next);
      // The new leaf's window in its middle, or at its start when the key
      // goes past the last of the rightmost leaf: ascending keys then fill
      // it without moving its window.
      const int32_t moved = leafCap_ - sp, nf = slot == leafCap_ && oldNext == -1 ? 0 : sp / 2;
      std::memcpy(LeafKey(fresh, nf), LeafKey(leaf, sp), static_cast<size_t>(moved * le_));
      PutU16(fresh + vxbt::First, static_cast<uint16_t>(nf));
      PutU16(fresh + vxbt::Count, static_cast<uint16_t>(moved));
      PutU16(leaf + vxbt::Count, static_cast<uint16_t>(sp));
      PutI32(fresh + vxbt::Next, oldNext);
      PutI32(fresh + vxbt::Prev, static_cast<int32_t>(leafBlock));
      PutI32(leaf + vxbt::Next, static_cast<int32_t>(newBlock));
      if (oldNext >= 0) {
        uint8_t* after = btNode(op, static_cast<uint32_t>(oldNext), true, vxbt::KindLeaf);
        PutI32(after + vxbt::Prev, static_cast<int32_t>(newBlock));
      }
      uint8_t* into;
      if (slot > sp || (slot == sp && sp >= moved)) {
        into = fresh;
        target = btLeafInsertAt(fresh, slot - sp + nf);
        leafBlock = newBlock;
      } else {
        into = leaf;
        target = btLeafInsertAt(leaf, slot);
      }
      PutKey(LeafKey(into, target), key);
      if (!refKey_) PutU64(LeafKey(into, target) + k_, static_cast<uint64_t>(refNr));
      // The separator is taken after the new entry is placed, so that an
      // entry that went to the end of the old leaf stays covered by it.
      std::vector<uint8_t> sep(static_cast<size_t>(s_));
      btLastEntryOf(leaf, sep.data());
      uint32_t right = newBlock;
      size_t level = levels.size();
      bool placed = false;
      while (level-- > 0) {
        uint8_t* node = btNode(op, levels[level].Block, true, vxbt::KindInternal);
        const int32_t at = levels[level].Slot, n = GetU16(node + vxbt::Count);
        if (n < intCap_) {
          std::memmove(Sep(node, at + 1), Sep(node, at), static_cast<size_t>((n - at) * e_));
          std::memcpy(Sep(node, at), sep.data(), static_cast<size_t>(s_));
          SetChild(node, at + 1, right);
          PutU16(node + vxbt::Count, static_cast<uint16_t>(n + 1));
          placed = true;
          break;
        }
        // Split the internal node through a scratch body one entry larger.
        std::vector<uint8_t> body(static_cast<size_t>(4 + (intCap_ + 1) * e_));
        std::memcpy(body.data(), node + vxbt::Entries, static_cast<size_t>(4 + n * e_));
        uint8_t* entries = body.data() + 4;
        std::memmove(entries + (at + 1) * e_, entries + at * e_, static_cast<size_t>((n - at) * e_));
        std::memcpy(entries + at * e_, sep.data(), static_cast<size_t>(s_));
        PutU32(entries + at * e_ + s_, right);
        const int32_t m = intCap_ / 2;
        uint32_t siblingBlock;
        uint8_t* sibling = btNewNode(op, vxbt::KindInternal, siblingBlock);
        node = btNode(op, levels[level].Block, true, vxbt::KindInternal);
        std::memcpy(node + vxbt::Entries, body.data(), static_cast<size_t>(4 + m * e_));
        PutU16(node + vxbt::Count, static_cast<uint16_t>(m));
        std::memcpy(sep.data(), entries + m * e_, static_cast<size_t>(s_));
        PutU32(sibling + vxbt::Entries, GetU32(entries + m * e_ + s_));
        const int32_t rest = intCap_ - m;
        std::memcpy(sibling + 44, entries + (m + 1) * e_, static_cast<size_t>(rest * e_));
        PutU16(sibling + vxbt::Count, static_cast<uint16_t>(rest));
        right = siblingBlock;
      }
      if (!placed) {
        uint32_t rootBlock;
        uint8_t* top = btNewNode(op, vxbt::KindInternal, rootBlock);
        SetChild(top, 0, static_cast<uint32_t>(op.Header()->GetRoot()));
        std::memcpy(Sep(top, 0), sep.data(), static_cast<size_t>(s_));
        SetChild(top, 1, right);
        PutU16(top + vxbt::Count, 1);
        op.Header()->SetRoot(static_cast<int32_t>(rootBlock));
      }
      op.Header()->SetKeyCount(op.Header()->GetKeyCount() + 1);
      const uint8_t* written = btNode(op, leafBlock, false, vxbt::KindLeaf);
      if (pth) btPlace(pth, leafBlock, written, target, bpOnRecord);
      btSetHint(leafBlock, written);  // B8
      return true;
    }
    PutKey(LeafKey(leaf, target), key);
    if (!refKey_) PutU64(LeafKey(leaf, target) + k_, static_cast<uint64_t>(refNr));
    // I5 of the index engine base: a nested insert counts its key in memory.
    if (!pendingKeys_.pkcAdd(op.T, 1)) op.Header()->SetKeyCount(op.Header()->GetKeyCount() + 1);
    if (pth) btPlace(pth, leafBlock, leaf, target, bpOnRecord);
    btSetHint(leafBlock, leaf);  // B8
    return true;
  }
  op.Header()->SetKeyCount(1);
  const uint8_t* written = btNode(op, leafBlock, false, vxbt::KindLeaf);
  if (pth) btPlace(pth, leafBlock, written, target, bpOnRecord);
  btSetHint(leafBlock, written);  // B8
  return true;
}

// ---- sorted load ----------------------------------------------------------------------------
bool TvxStaticKeyBstarTreeIndexEngine::ieLoadSorted(TvxBaseTransaction* transaction, size_t count,
                                                    const TvxSortedEntry& entry) {
  return btLoadSorted(transaction, count, [&](uint8_t* leaf, int32_t first, int32_t n, size_t next) {
    for (int32_t i = 0; i < n; ++i, ++next) {
      const uint8_t* key = nullptr;
      const int64_t ref = entry(next, key);
      PutKey(LeafKey(leaf, first + i), key);
      if (!refKey_) PutU64(LeafKey(leaf, first + i) + k_, static_cast<uint64_t>(ref));
    }
  });
}

bool TvxStaticKeyBstarTreeIndexEngine::ieLoadSortedRefs(TvxBaseTransaction* transaction, size_t count,
                                                        const uint8_t* keys) {
  // The leaf entries of the reference key engine are its eight-byte keys alone.
  if (!refKey_ || !refOrder_ || keyLen_ != 8 || k_ != 8 || le_ != 8) return false;
  return btLoadSorted(transaction, count, [&](uint8_t* leaf, int32_t first, int32_t n, size_t next) {
    std::memcpy(LeafKey(leaf, first), keys + next * 8, static_cast<size_t>(n) * 8);
  });
}

bool TvxStaticKeyBstarTreeIndexEngine::ieLoadSortedRuns(TvxBaseTransaction* transaction, size_t count,
                                                        const TvxSortedRun& run) {
  if (refKey_) return false;  // no reference number in the entries
  // A new node is zero past its header (btNewNode): the padding after each
  // key stays zero, as PutKey leaves it.
  return btLoadSorted(transaction, count, [&](uint8_t* leaf, int32_t first, int32_t n, size_t next) {
    run(next, static_cast<size_t>(n), LeafKey(leaf, first), static_cast<size_t>(le_), static_cast<size_t>(k_));
  });
}

bool TvxStaticKeyBstarTreeIndexEngine::btLoadSorted(TvxBaseTransaction* transaction, size_t count,
                                                    const TLeafFill& fill) {
  ieSettle(transaction);
  if (duplicatesOnlyNull_) return false;
  {
    TOp op(this, transaction, true);
    if (op.Header()->GetRoot() != -1) return false;  // B10: an empty index only
  }
  if (count == 0) return true;
  // Leaves, left to right, the entries spread evenly (B4).
  const size_t leaves = (count + static_cast<size_t>(leafCap_) - 1) / static_cast<size_t>(leafCap_);
  std::vector<TChild> level;
  level.reserve(leaves);
  size_t next = 0;
  for (size_t l = 0; l < leaves; ++l) {
    const auto n = static_cast<int32_t>(count / leaves + (l < count % leaves ? 1 : 0));
    btAppendLeaf(transaction, level, n, fill, next);
    next += static_cast<size_t>(n);
  }
  btPlaceUpper(transaction, std::move(level), count);
  return true;
}

// Each leaf in an operation of its own, so that only a few blocks stay pinned.
void TvxStaticKeyBstarTreeIndexEngine::btAppendLeaf(TvxBaseTransaction* transaction, std::vector<TChild>& level,
                                                    int32_t n, const TLeafFill& fill, size_t next) {
  TOp op(this, transaction, true);
  uint32_t block;
  uint8_t* leaf = btNewNode(op, vxbt::KindLeaf, block);
  const int32_t first = (leafCap_ - n) / 2;
  PutU16(leaf + vxbt::First, static_cast<uint16_t>(first));
  PutU16(leaf + vxbt::Count, static_cast<uint16_t>(n));
  fill(leaf, first, n, next);
  const int32_t previous = level.empty() ? -1 : static_cast<int32_t>(level.back().Block);
  PutI32(leaf + vxbt::Prev, previous);
  // Half the room of a vector a leaf: a large load keeps one entry per leaf.
  TChild c{block, std::make_unique<uint8_t[]>(static_cast<size_t>(s_))};
  btLastEntryOf(leaf, c.Sep.get());
  if (previous >= 0) {
    uint8_t* before = btNode(op, static_cast<uint32_t>(previous), true, vxbt::KindLeaf);
    PutI32(before + vxbt::Next, static_cast<int32_t>(block));
  }
  level.push_back(std::move(c));
}

void TvxStaticKeyBstarTreeIndexEngine::btPlaceUpper(TvxBaseTransaction* transaction, std::vector<TChild> level,
                                                    size_t count) {
  // Internal levels until one node is left (B3: all leaves at one depth).
  while (level.size() > 1) {
    const size_t fan = static_cast<size_t>(intCap_) + 1;
    const size_t nodes = (level.size() + fan - 1) / fan;
    std::vector<TChild> above;
    above.reserve(nodes);
    size_t at = 0;
    for (size_t p = 0; p < nodes; ++p) {
      const auto m = static_cast<int32_t>(level.size() / nodes + (p < level.size() % nodes ? 1 : 0));
      TOp op(this, transaction, true);
      uint32_t block;
      uint8_t* node = btNewNode(op, vxbt::KindInternal, block);
      SetChild(node, 0, level[at].Block);
      for (int32_t i = 1; i < m; ++i) {
        std::memcpy(Sep(node, i - 1), level[at + static_cast<size_t>(i) - 1].Sep.get(), static_cast<size_t>(s_));
        SetChild(node, i, level[at + static_cast<size_t>(i)].Block);
      }
      PutU16(node + vxbt::Count, static_cast<uint16_t>(m - 1));
      above.push_back({block, std::move(level[at + static_cast<size_t>(m) - 1].Sep)});
      at += static_cast<size_t>(m);
    }
    level = std::move(above);
  }
  TOp op(this, transaction, true);
  op.Header()->SetRoot(static_cast<int32_t>(level[0].Block));
  op.Header()->SetKeyCount(op.Header()->GetKeyCount() + static_cast<int32_t>(count));
}

// ---- streamed sorted load (B110) ---------------------------------------------------------
class TvxStaticKeyBstarTreeIndexEngine::TSortedStream final : public TvxSortedStream {
 public:
  explicit TSortedStream(TvxStaticKeyBstarTreeIndexEngine* engine, TvxBaseTransaction* transaction)
      : e_(engine),
        transaction_(transaction),
        entry_(static_cast<size_t>(engine->le_)),
        cap_(static_cast<size_t>(engine->leafCap_)),
        held_(2 * cap_ * entry_) {}
  ~TSortedStream() override {
    if (done_) return;
    try {
      ssTakeBack(transaction_, nullptr);
    } catch (...) {
      // A transaction that fails here is rolled back, the nodes with it.
    }
  }

  void ssAdd(TvxBaseTransaction* transaction, const void* key, int64_t refNr) override {
    // Every byte of the entry written: the key, its padding, the number.
    uint8_t* at = held_.data() + heldCount_ * entry_;
    e_->PutKey(at, key);
    if (!e_->refKey_) PutU64(at + e_->k_, static_cast<uint64_t>(refNr));
    ++count_;
    // Two leaves' worth held: the first is written full, the second kept
    // for the end (B110).
    if (++heldCount_ == 2 * cap_) Write(transaction, cap_);
  }

  bool ssFinish(TvxBaseTransaction* transaction) override {
    e_->ieSettle(transaction);
    {
      TOp op(e_, transaction, true);
      if (op.Header()->GetRoot() != -1) return false;  // B110: still empty
    }
    done_ = true;
    if (count_ == 0) return true;
    // One leaf, or two of about half each (B4).
    if (heldCount_ > cap_) Write(transaction, heldCount_ - heldCount_ / 2);
    Write(transaction, heldCount_);
    e_->btPlaceUpper(transaction, std::move(leaves_), count_);
    return true;
  }

  void ssTakeBack(TvxBaseTransaction* transaction, const TEntry& entry) override {
    done_ = true;
    const int32_t k = e_->k_;
    for (const TChild& c : leaves_) {
      TOp op(e_, transaction, true);
      if (entry) {
        uint8_t* leaf = e_->btNode(op, c.Block, false, vxbt::KindLeaf);
        const int32_t first = GetU16(leaf + vxbt::First), n = GetU16(leaf + vxbt::Count);
        for (int32_t i = first; i < first + n; ++i) entry(e_->LeafKey(leaf, i), e_->LeafRef(leaf, i));
      }
      e_->btFreeNode(op, c.Block);
    }
    if (entry)
      for (size_t at = 0; at < heldCount_ * entry_; at += entry_)
        entry(held_.data() + at, static_cast<int64_t>(GetU64(held_.data() + at + (e_->refKey_ ? 0 : k))));
    if (!leaves_.empty()) {
      TOp op(e_, transaction, true);
      op.Header()->SetNodeCount(op.Header()->GetNodeCount() - static_cast<int32_t>(leaves_.size()));  // B5
    }
    leaves_.clear();
    heldCount_ = 0;
    count_ = 0;
  }

 private:
  // The first `n` held entries as the next leaf of the chain.
  void Write(TvxBaseTransaction* transaction, size_t n) {
    e_->btAppendLeaf(transaction, leaves_, static_cast<int32_t>(n),
                     [&](uint8_t* leaf, int32_t first, int32_t, size_t) {
                       std::memcpy(e_->LeafKey(leaf, first), held_.data(), n * entry_);
                     },
                     0);
    heldCount_ -= n;
    std::memmove(held_.data(), held_.data() + n * entry_, heldCount_ * entry_);
  }

  TvxStaticKeyBstarTreeIndexEngine* e_;
  TvxBaseTransaction* transaction_;  // the one it was opened in (the end it goes without)
  const size_t entry_, cap_;
  std::vector<uint8_t> held_;   // room for two leaves' entries, as a leaf holds them
  size_t heldCount_ = 0;           // entries held, not yet in a leaf
  std::vector<TChild> leaves_;  // the leaves written, left to right
  size_t count_ = 0;            // entries taken
  bool done_ = false;
};

std::unique_ptr<TvxSortedStream> TvxStaticKeyBstarTreeIndexEngine::ieOpenSortedStream(
    TvxBaseTransaction* transaction) {
  ieSettle(transaction);
  if (duplicatesOnlyNull_) return nullptr;
  {
    TOp op(this, transaction, true);
    if (op.Header()->GetRoot() != -1) return nullptr;  // B110: an empty index only
  }
  return std::make_unique<TSortedStream>(this, transaction);
}

// ---- delete -------------------------------------------------------------------------------
void TvxStaticKeyBstarTreeIndexEngine::btRemoveInternalEntry(uint8_t* node, int32_t i) const {
  const int32_t n = GetU16(node + vxbt::Count);
  std::memmove(Sep(node, i), Sep(node, i + 1), static_cast<size_t>((n - i - 1) * e_));
  PutU16(node + vxbt::Count, static_cast<uint16_t>(n - 1));
}

bool TvxStaticKeyBstarTreeIndexEngine::KeyDelete(TvxBaseTransaction* transaction, const void* key,
                                                 TvxBaseIndexPath* path, int64_t refNr) {
  ieSettle(transaction);
  TvxStaticKeyBstarTreeIndexPath* pth = path && path->GetEngine() == this ? btPathOf(path) : nullptr;
  bool deleted = false;
  {
    TOp op(this, transaction, true);
    const int32_t root = op.Header()->GetRoot();
    if (root == -1) return false;
    std::vector<TLevel> levels;
    const TSearch s = btFullSearch(key, refNr);
    const uint32_t leafBlock = btDescend(op, root, s, &levels);
    if (levels.size() >= vxbt::MaxDepth) btDamaged(leafBlock, "tree deeper than 32 levels");
    int32_t slot;
    if (!btSearchLeaf(btNode(op, leafBlock, false, vxbt::KindLeaf), s, slot)) return false;
    // A unique index finds the key alone: the entry must also carry the number.
    if (!withRef_ && LeafRef(btNode(op, leafBlock, false, vxbt::KindLeaf), slot) != refNr) return false;
    uint8_t* leaf = btNode(op, leafBlock, true, vxbt::KindLeaf);
    const int32_t first = GetU16(leaf + vxbt::First), count = GetU16(leaf + vxbt::Count);
    const bool wasLast = slot == first + count - 1;
    btLeafRemoveAt(leaf, slot);
    op.Header()->SetKeyCount(op.Header()->GetKeyCount() - 1);
    deleted = true;
    if (levels.empty()) {
      if (count == 1) {
        btFreeNode(op, leafBlock);
        op.Header()->SetRoot(-1);
        op.Header()->SetNodeCount(0);
      }
    } else {
      if (wasLast) {
        std::vector<uint8_t> sep(static_cast<size_t>(s_));
        btLastEntryOf(leaf, sep.data());
        btSetSeparatorAbove(op, levels, levels.size(), sep.data());
      }
      btRebalance(op, levels, leafBlock, true);
    }
  }
  if (pth && deleted) {
    // The path stands on the crack where the entry was.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + keyLen_);
    TOp op(this, transaction, false);
    bool found = false;
    if (!btSeek(op, pth, btFullSearch(copy.data(), refNr), found)) {
      pth->SetToBegin();
    } else {
      keyEngine_->CopyKey(copy.data(), pth->GetKey());
      pth->SetKeyValid(true);
      pth->SetRefNr(refNr);
      pth->SetDeleted(true);
    }
  }
  return deleted;
}

// Underflow handling of node `block` whose path from the root is `levels`.
void TvxStaticKeyBstarTreeIndexEngine::btRebalance(TOp& op, std::vector<TLevel>& levels, uint32_t block, bool leaf) {
  while (!levels.empty()) {
    uint8_t* node = btNode(op, block, false, 0);
    const int32_t count = GetU16(node + vxbt::Count);
    const int32_t threshold = leaf ? (leafCap_ + 1) / 2 : intCap_ / 2;
    if (count >= threshold) return;
    const TLevel parentLevel = levels.back();
    uint8_t* parent = btNode(op, parentLevel.Block, true, vxbt::KindInternal);
    const int32_t pc = GetU16(parent + vxbt::Count);
    const bool useLeft = parentLevel.Slot > 0;
    const int32_t sibSlot = useLeft ? parentLevel.Slot - 1 : parentLevel.Slot + 1;
    if (sibSlot > pc) return;  // an only child: nothing to balance with
    const uint32_t sibBlock = Child(parent, sibSlot);
    uint8_t* sib = btNode(op, sibBlock, true, leaf ? vxbt::KindLeaf : vxbt::KindInternal);
    node = btNode(op, block, true, leaf ? vxbt::KindLeaf : vxbt::KindInternal);
    parent = btNode(op, parentLevel.Block, true, vxbt::KindInternal);
    const int32_t sc = GetU16(sib + vxbt::Count);
    // The left node of the pair and the parent entry between the two.
    const int32_t sepIndex = useLeft ? sibSlot : parentLevel.Slot;
    if (leaf) {
      if (sc > (leafCap_ + 1) / 2) {
        const int32_t n = (sc + count) / 2 - count;
        int32_t first = GetU16(node + vxbt::First);
        if (useLeft) {
          if (first < n) {
            btLeafRecentre(node, n);
            first = n;
          }
          const int32_t sf = GetU16(sib + vxbt::First);
          std::memcpy(LeafKey(node, first - n), LeafKey(sib, sf + sc - n), static_cast<size_t>(n * le_));
          PutU16(node + vxbt::First, static_cast<uint16_t>(first - n));
          PutU16(node + vxbt::Count, static_cast<uint16_t>(count + n));
          PutU16(sib + vxbt::Count, static_cast<uint16_t>(sc - n));
          btLastEntryOf(sib, Sep(parent, sepIndex));
        } else {
          if (leafCap_ - (first + count) < n) {
            btLeafRecentre(node, (leafCap_ - count - n) / 2);
            first = GetU16(node + vxbt::First);
          }
          const int32_t sf = GetU16(sib + vxbt::First);
          std::memcpy(LeafKey(node, first + count), LeafKey(sib, sf), static_cast<size_t>(n * le_));
          PutU16(node + vxbt::Count, static_cast<uint16_t>(count + n));
          PutU16(sib + vxbt::First, static_cast<uint16_t>(sf + n));
          PutU16(sib + vxbt::Count, static_cast<uint16_t>(sc - n));
          btLastEntryOf(node, Sep(parent, sepIndex));
        }
        return;
      }
      // Merge the right leaf of the pair into the left one.
      uint8_t* left = useLeft ? sib : node;
      uint8_t* right = useLeft ? node : sib;
      const uint32_t rightBlock = useLeft ? block : sibBlock;
      const uint32_t leftBlock = useLeft ? sibBlock : block;
      const int32_t lc = GetU16(left + vxbt::Count), rc = GetU16(right + vxbt::Count);
      int32_t lf = GetU16(left + vxbt::First);
      if (lf + lc + rc > leafCap_) {
        btLeafRecentre(left, (leafCap_ - lc - rc) / 2);
        lf = GetU16(left + vxbt::First);
      }
      std::memcpy(LeafKey(left, lf + lc), LeafKey(right, GetU16(right + vxbt::First)), static_cast<size_t>(rc * le_));
      PutU16(left + vxbt::Count, static_cast<uint16_t>(lc + rc));
      const int32_t next = GetI32(right + vxbt::Next);
      PutI32(left + vxbt::Next, next);
      if (next >= 0) PutI32(btNode(op, static_cast<uint32_t>(next), true, vxbt::KindLeaf) + vxbt::Prev,
                            static_cast<int32_t>(leftBlock));
      parent = btNode(op, parentLevel.Block, true, vxbt::KindInternal);
      btRemoveInternalEntry(parent, sepIndex);
      btFreeNode(op, rightBlock);
      op.Header()->SetNodeCount(op.Header()->GetNodeCount() - 1);
    } else {
      if (sc > intCap_ / 2) {
        if (useLeft) {
          // Rotate right: the sibling's last child and separator come over.
          std::memmove(node + 44 + e_, node + 44, static_cast<size_t>(count * e_));
          PutU32(node + 44 + s_, Child(node, 0));
          std::memcpy(Sep(node, 0), Sep(parent, sepIndex), static_cast<size_t>(s_));
          SetChild(node, 0, Child(sib, sc));
          std::memcpy(Sep(parent, sepIndex), Sep(sib, sc - 1), static_cast<size_t>(s_));
          PutU16(sib + vxbt::Count, static_cast<uint16_t>(sc - 1));
        } else {
          std::memcpy(Sep(node, count), Sep(parent, sepIndex), static_cast<size_t>(s_));
          SetChild(node, count + 1, Child(sib, 0));
          std::memcpy(Sep(parent, sepIndex), Sep(sib, 0), static_cast<size_t>(s_));
          SetChild(sib, 0, Child(sib, 1));
          std::memmove(Sep(sib, 0), Sep(sib, 1), static_cast<size_t>((sc - 1) * e_));
          PutU16(sib + vxbt::Count, static_cast<uint16_t>(sc - 1));
        }
        PutU16(node + vxbt::Count, static_cast<uint16_t>(count + 1));
        return;
      }
      uint8_t* left = useLeft ? sib : node;
      uint8_t* right = useLeft ? node : sib;
      const uint32_t rightBlock = useLeft ? block : sibBlock;
      const int32_t lc = GetU16(left + vxbt::Count), rc = GetU16(right + vxbt::Count);
      std::memcpy(Sep(left, lc), Sep(parent, sepIndex), static_cast<size_t>(s_));
      SetChild(left, lc + 1, Child(right, 0));
      std::memcpy(Sep(left, lc + 1), Sep(right, 0), static_cast<size_t>(rc * e_));
      PutU16(left + vxbt::Count, static_cast<uint16_t>(lc + 1 + rc));
      btRemoveInternalEntry(parent, sepIndex);
      btFreeNode(op, rightBlock);
      op.Header()->SetNodeCount(op.Header()->GetNodeCount() - 1);
    }
    // The parent lost an entry: the root may collapse, an inner node may underflow.
    block = parentLevel.Block;
    levels.pop_back();
    leaf = false;
    if (levels.empty()) {
      const uint8_t* top = btNode(op, block, false, vxbt::KindInternal);
      if (GetU16(top + vxbt::Count) == 0) {
        const uint32_t only = Child(top, 0);
        btFreeNode(op, block);
        op.Header()->SetRoot(static_cast<int32_t>(only));
        op.Header()->SetNodeCount(op.Header()->GetNodeCount() - 1);
        uint8_t* child = btNode(op, only, true, 0);
        if (child[vxbt::Kind] == vxbt::KindLeaf) {
          PutI32(child + vxbt::Prev, -1);
          PutI32(child + vxbt::Next, -1);
        }
      }
      return;
    }
  }
}

// ---- drop ---------------------------------------------------------------------------------
void TvxStaticKeyBstarTreeIndexEngine::btDropNode(TOp& op, uint32_t block, int32_t depth) {
  if (depth >= vxbt::MaxDepth) btDamaged(block, "tree deeper than 32 levels");
  std::vector<uint32_t> children;
  {
    const uint8_t* node = btNode(op, block, false, 0);
    if (node[vxbt::Kind] == vxbt::KindInternal)
      for (int32_t i = 0; i <= GetU16(node + vxbt::Count); ++i) children.push_back(Child(node, i));
  }
  for (uint32_t c : children) btDropNode(op, c, depth + 1);
  btFreeNode(op, block);
}

void TvxStaticKeyBstarTreeIndexEngine::DropIndex(TvxBaseTransaction* transaction) {
  ieSettle(transaction);
  TOp op(this, transaction, true);
  const int32_t root = op.Header()->GetRoot();
  if (root != -1) btDropNode(op, static_cast<uint32_t>(root), 0);
  op.Header()->SetRoot(-1);
  op.Header()->SetNodeCount(0);
}

int32_t TvxStaticKeyBstarTreeIndexEngine::GetKeyCount(TvxBaseTransaction* transaction) {
  ieSettle(transaction);
  TOp op(this, transaction, false);
  return op.Header()->GetKeyCount();
}

// ---- checker ------------------------------------------------------------------------------
struct TvxBstarTreeChecker {
  TvxStaticKeyBstarTreeIndexEngine* E;
  TvxStaticKeyBstarTreeIndexEngine::TOp* Op;
  std::string Error;
  int32_t Nodes = 0;
  int64_t Keys = 0;
  int32_t LeafDepth = -1;
  std::vector<uint32_t> Leaves;
  std::vector<uint8_t> Last;  // S bytes of the previous leaf entry
  bool HaveLast = false;

  bool Fail(const std::string& what, uint32_t block) {
    if (Error.empty()) Error = what + " [block " + std::to_string(block) + "]";
    return false;
  }
  // Strict order of two separators (key, then reference number).
  int Order(const uint8_t* a, const uint8_t* b) {
    const int c = E->keyEngine_->CompareKeys(a, b, 0, 0);
    if (c || !E->withRef_) return c;
    const int64_t ra = static_cast<int64_t>(GetU64(a + E->k_)), rb = static_cast<int64_t>(GetU64(b + E->k_));
    return ra < rb ? -1 : (ra > rb ? 1 : 0);
  }
  // Walks the subtree; `max` receives its largest entry (S bytes).
  bool Walk(uint32_t block, int32_t depth, bool isRoot, std::vector<uint8_t>& max) {
    if (depth > vxbt::MaxDepth) return Fail("tree too deep", block);
    ++Nodes;
    std::vector<uint8_t> node;
    {
      const uint8_t* image = E->btNode(*Op, block, false, 0);
      node.assign(image, image + E->access_->baGetUsableSize());
    }
    const uint8_t* n = node.data();
    const int32_t count = GetU16(n + vxbt::Count), first = GetU16(n + vxbt::First);
    if (n[vxbt::Kind] == vxbt::KindLeaf) {
      if (LeafDepth == -1) LeafDepth = depth;
      if (depth != LeafDepth) return Fail("leaves at different depths", block);
      if (count == 0) return Fail("empty leaf", block);
      if (!isRoot && count < (E->leafCap_ + 1) / 2) return Fail("leaf below its fill threshold", block);
      if ((GetU64(n + vxbt::Stamp) >> 48) == 0xFFFF) return Fail("stamp out of range", block);
      for (int32_t i = first; i < first + count; ++i) {
        std::vector<uint8_t> entry(static_cast<size_t>(E->s_));
        std::memcpy(entry.data(), n + vxbt::Entries + i * E->le_, static_cast<size_t>(E->k_));
        if (E->withRef_) PutU64(entry.data() + E->k_, static_cast<uint64_t>(E->LeafRef(n, i)));
        if (HaveLast && Order(Last.data(), entry.data()) >= 0) return Fail("leaf keys out of order", block);
        Last = entry;
        HaveLast = true;
        ++Keys;
      }
      max = Last;
      Leaves.push_back(block);
      return true;
    }
    if (first != 0) return Fail("internal node with a window", block);
    if (GetI32(n + vxbt::Prev) != -1 || GetI32(n + vxbt::Next) != -1) return Fail("internal node with links", block);
    if (count == 0) return Fail("internal node without separators", block);
    if (!isRoot && count < E->intCap_ / 2) return Fail("internal node below its fill threshold", block);
    for (int32_t i = 0; i <= count; ++i) {
      std::vector<uint8_t> childMax;
      if (!Walk(E->Child(n, i), depth + 1, false, childMax)) return false;
      if (i < count) {
        const uint8_t* sep = n + 44 + i * E->e_;
        if (std::memcmp(sep, childMax.data(), static_cast<size_t>(E->s_)) != 0 && Order(sep, childMax.data()) != 0)
          return Fail("separator " + std::to_string(i) + " is not the largest entry of its child", block);
      }
      if (i == count) max = childMax;
    }
    return true;
  }
};

std::string vxCheckBstarTree(TvxStaticKeyBstarTreeIndexEngine* engine, TvxBaseTransaction* transaction) {
  try {
    TvxStaticKeyBstarTreeIndexEngine::TOp op(engine, transaction, false);
    TvxBstarTreeChecker c{engine, &op, {}, 0, 0, -1, {}, {}, false};
    const int32_t root = op.Header()->GetRoot();
    if (root == -1) {
      if (op.Header()->GetNodeCount() != 0 || op.Header()->GetKeyCount() != 0) return "empty index with nodes or keys";
      return {};
    }
    std::vector<uint8_t> max;
    if (!c.Walk(static_cast<uint32_t>(root), 0, true, max)) return c.Error;
    if (c.Nodes != op.Header()->GetNodeCount())
      return "node count " + std::to_string(op.Header()->GetNodeCount()) + " but " + std::to_string(c.Nodes) + " nodes";
    if (c.Keys != op.Header()->GetKeyCount())
      return "key count " + std::to_string(op.Header()->GetKeyCount()) + " but " + std::to_string(c.Keys) + " entries";
    for (size_t i = 0; i < c.Leaves.size(); ++i) {
      const uint8_t* n = engine->btNode(op, c.Leaves[i], false, vxbt::KindLeaf);
      const int32_t prev = i ? static_cast<int32_t>(c.Leaves[i - 1]) : -1;
      const int32_t next = i + 1 < c.Leaves.size() ? static_cast<int32_t>(c.Leaves[i + 1]) : -1;
      if (GetI32(n + vxbt::Prev) != prev || GetI32(n + vxbt::Next) != next)
        return "leaf links broken at block " + std::to_string(c.Leaves[i]);
    }
    return {};
  } catch (const EvxBaseException& e) {
    return std::string("raised: ") + e.what();
  }
}

void vxseIndexEngineStaticKeyBstarTreeInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseIndexEngine>(
      TvxBaseIndexEngine::TClass::Of<TvxStaticKeyBstarTreeIndexEngine>(), vxDefaultEngineName);
}

void vxseIndexEngineStaticKeyBstarTreeFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseIndexEngine>(
      TvxBaseIndexEngine::TClass::Of<TvxStaticKeyBstarTreeIndexEngine>());
}

// ---- navigation ---------------------------------------------------------------------------
[[gnu::hot]] TvxStaticKeyBstarTreeIndexPath* TvxStaticKeyBstarTreeIndexEngine::btPathOf(TvxBaseIndexPath* path) const {
  // Every step of a walk comes here: a path our path class made for this
  // engine is known by its mark, without a type test.
  if (path && path->GetMadeBy() == this) return static_cast<TvxStaticKeyBstarTreeIndexPath*>(path);
  auto* p = dynamic_cast<TvxStaticKeyBstarTreeIndexPath*>(path);
  if (!p || p->GetEngine() != this)
    throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeMsg(12289, "Index path of another index");
  return p;
}

[[gnu::hot]] void TvxStaticKeyBstarTreeIndexEngine::btPlace(TvxStaticKeyBstarTreeIndexPath* p, uint32_t leaf,
                                                            const uint8_t* node, int32_t slot, uint8_t position) {
  p->Leaf = leaf;
  p->Slot = slot;
  p->Stamp = GetU64(node + vxbt::Stamp);
  p->LSN = GetU64(node + 8);
  p->SetRefNr(LeafRef(node, slot));
  CopyKey(p->GetKey(), node + vxbt::Entries + slot * le_, static_cast<size_t>(keyLen_));
  p->SetKeyValid(true);
  p->SetPosition(position);
  p->SetDeleted(false);
}

// Clears the path, then places it on the entry or the crack of the search;
// false for an empty index.
[[gnu::hot]] bool TvxStaticKeyBstarTreeIndexEngine::btSeek(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, const TSearch& s,
                                                           bool& found, const uint8_t** leafNode, bool slotOnly) {
  p->Clear();
  found = false;
  const bool keep = op.KeepUpper && !op.Write && !(op.T && op.T->IsSnapshot());  // B13
  const uint8_t* node = nullptr;
  uint32_t leaf = keep ? btKeptSearchLeaf(op, p, s) : 0;  // B16
  if (leaf == 0) {
    const int32_t root = btRoot(op, p);
    if (root == -1) return false;
    // The leaf as the descent read it (checked there, or kept checked: B15).
    leaf = btDescend(op, root, s, nullptr, keep ? p : nullptr, &node);
  } else {
    node = btNode(op, leaf, false, vxbt::KindLeaf);
  }
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  if (count == 0) btDamaged(leaf, "empty leaf");
  int32_t slot;
  uint64_t word = 0;
  if (numberSearch_ && s.Mode == cmpKey && btWordSearch(s, word)) {
    // The place and answer btSearchLeaf's number loop gives (B14).
    slot = NumberPlace(numberLoop_, true, node + vxbt::Entries, le_, first, first + count, word, s.Upper);
    found = !s.Upper && slot < first + count && btKeyWord(node + vxbt::Entries + slot * le_) == word;
  } else {
    found = btSearchLeaf(node, s, slot);
  }
  if (found && slotOnly) {
    p->Leaf = leaf;
    p->Slot = slot;
    p->SetPosition(bpOnRecord);
  } else if (found)
    btPlace(p, leaf, node, slot, bpOnRecord);
  else if (slot < first + count)
    btPlace(p, leaf, node, slot, bpGapBefore);
  else
    btPlace(p, leaf, node, first + count - 1, bpGapAfter);
  if (leafNode) *leafNode = node;
  return true;
}

bool TvxStaticKeyBstarTreeIndexEngine::btStepNext(TOp& op, TvxStaticKeyBstarTreeIndexPath* p,
                                                  TvxBaseFilterEngine* filter) {
  return btStep(op, p, filter, true);
}

bool TvxStaticKeyBstarTreeIndexEngine::btStepPrior(TOp& op, TvxStaticKeyBstarTreeIndexPath* p,
                                                   TvxBaseFilterEngine* filter) {
  return btStep(op, p, filter, false);
}

// One step in either direction (B6 on every leaf hop).
bool TvxStaticKeyBstarTreeIndexEngine::btStep(TOp& op, TvxStaticKeyBstarTreeIndexPath* p,
                                              TvxBaseFilterEngine* filter, bool forward) {
  for (;;) {
    const uint8_t pos = p->GetPosition();
    if (forward ? pos == bpEnd : pos == bpBeginning) return false;
    uint32_t leaf;
    int32_t slot;
    const uint8_t* node;
    if (pos == bpNone || pos == bpBeginning || pos == bpEnd) {
      const int32_t root = op.Header()->GetRoot();
      if (root == -1) {
        forward ? p->SetToEnd() : p->SetToBegin();
        return false;
      }
      leaf = static_cast<uint32_t>(root);
      for (int depth = 0;; ++depth) {
        if (depth >= vxbt::MaxDepth) btDamaged(leaf, "tree deeper than 32 levels");
        node = btNode(op, leaf, false, 0);
        if (node[vxbt::Kind] == vxbt::KindLeaf) break;
        leaf = Child(node, forward ? 0 : GetU16(node + vxbt::Count));
      }
      const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
      if (count == 0) btDamaged(leaf, "empty leaf");
      slot = forward ? first : first + count - 1;
    } else {
      leaf = p->Leaf;
      node = btNode(op, leaf, false, vxbt::KindLeaf);
      const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
      slot = p->Slot;
      const bool inside = slot >= first && slot < first + count;
      const bool take = inside && (forward ? pos == bpGapBefore : pos == bpGapAfter);
      if (!take) {
        slot += forward ? 1 : -1;
        if (slot < first || slot >= first + count) {
          const int32_t nb = GetI32(node + (forward ? vxbt::Next : vxbt::Prev));
          if (nb < 0) {
            forward ? p->SetToEnd() : p->SetToBegin();
            return false;
          }
          // The neighbour must link back and continue the order (B6).
          TvxScratch<uint8_t, 256> edge(static_cast<size_t>(s_));  // no allocation for keys up to 256 bytes
          const int32_t edgeSlot = forward ? first + count - 1 : first;
          std::memcpy(edge.Data(), LeafKey(const_cast<uint8_t*>(node), edgeSlot), static_cast<size_t>(k_));
          const int64_t edgeRef = LeafRef(node, edgeSlot);
          const uint8_t* next = btNode(op, static_cast<uint32_t>(nb), false, vxbt::KindLeaf);
          if (GetI32(next + (forward ? vxbt::Prev : vxbt::Next)) != static_cast<int32_t>(leaf))
            btDamaged(static_cast<uint32_t>(nb), "leaf link does not point back");
          const int32_t nf = GetU16(next + vxbt::First), nc = GetU16(next + vxbt::Count);
          if (nc == 0) btDamaged(static_cast<uint32_t>(nb), "empty leaf");
          slot = forward ? nf : nf + nc - 1;
          const TSearch order{edge.Data(), edgeRef, withRef_ ? cmpKeyRef : cmpKey, 0, 0};
          const int c = btCompare(next + vxbt::Entries + slot * le_, LeafRef(next, slot), order);
          if (forward ? c <= 0 : c >= 0) btDamaged(static_cast<uint32_t>(nb), "leaf chain out of order");
          leaf = static_cast<uint32_t>(nb);
          node = next;
        }
      }
    }
    btPlace(p, leaf, node, slot, bpOnRecord);
    if (!FilterRejects(filter, p->GetKey())) return true;
  }
}

// B9: the in-leaf case of btStep over the kept leaf, as btRefresh (which
// finds the same image, stamp and LSN and borrows the leaf) and btStep would
// take it, without the operation around them.
bool TvxStaticKeyBstarTreeIndexEngine::btStepKept(TvxBaseTransaction* transaction, TvxStaticKeyBstarTreeIndexPath* p,
                                                  bool forward) {
  const uint8_t pos = p->GetPosition();
  if ((pos != bpOnRecord && pos != bpGapBefore && pos != bpGapAfter) || !p->GetKeyValid()) return false;
  if (transaction && transaction->IsSnapshot()) return false;
  const uint8_t* node = p->Kept.Image(this, p->Leaf);  // K1
  if (!node || GetU64(node + vxbt::Stamp) != p->Stamp || GetU64(node + 8) != p->LSN) return false;
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  int32_t slot = p->Slot;
  const bool inside = slot >= first && slot < first + count;
  if (!(inside && (forward ? pos == bpGapBefore : pos == bpGapAfter))) slot += forward ? 1 : -1;
  if (slot < first || slot >= first + count) return false;  // a leaf hop
  btPlace(p, p->Leaf, node, slot, bpOnRecord);
  return true;
}

void TvxStaticKeyBstarTreeIndexEngine::RefreshPath(TvxBaseTransaction* transaction, TvxBaseIndexPath* path) {
  ieSettle(transaction);
  TOp op(this, transaction, false);
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  btRefresh(op, p);
  btKeepLeaf(op, p);
}

// The leaf a reading operation leaves the path on stays pinned for the
// path's next operation (K1: only a hit pin is kept; a snapshot keeps none).
[[gnu::hot]] void TvxStaticKeyBstarTreeIndexEngine::btKeepWalkLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p) {
  if (op.T && op.T->IsSnapshot()) return;
  const int i = op.EntryOf(p->Leaf);
  if (i >= 0 && op.Ring[i]) p->Kept.Keep(this, p->Leaf, op.RingImage[i], op.Ring[i]);
}

void TvxStaticKeyBstarTreeIndexEngine::btKeepLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p) {
  if (op.Write || !(p->IsOnRecord() || p->IsOnCrack())) return;
  if (op.T && op.T->IsSnapshot()) {
    p->Kept.Forget();
    return;
  }
  const int i = op.EntryOf(p->Leaf);
  if (i < 0 || !op.Ring[i]) return;  // not read by this operation, or borrowed from the kept leaf
  p->Kept.Keep(this, p->Leaf, op.RingImage[i], op.Ring[i]);
}

void TvxStaticKeyBstarTreeIndexEngine::btRefresh(TOp& op, TvxStaticKeyBstarTreeIndexPath* p) {
  const uint8_t pos = p->GetPosition();
  if (pos != bpGapBefore && pos != bpGapAfter && pos != bpOnRecord) return;
  IvxIndexRecordSource* records = indices_ ? indices_->GetRecordSource() : nullptr;
  if (!p->GetKeyValid() && records) {
    std::vector<uint8_t> record(static_cast<size_t>(records->GetIndexRecordLength()));
    if (records->ReadIndexRecord(op.T, p->GetRefNr(), record.data())) {
      const int32_t r = keyEngine_->BuildKey(record.data(), p->GetKey(), p->GetRefNr(), true);
      if (r == 0)
        p->SetKeyValid(true);
      else if (r != 1)
        throw EvxStaticKeyBstarTreeIndexEngineException::CreateCode(r);
    }
  }
  // K1: the kept leaf, confirmed as a hit would be, unchanged since the
  // path stood on it: the step reads it without asking the buffer manager.
  if (!op.Write && !(op.T && op.T->IsSnapshot()))
    if (const uint8_t* node = p->Kept.Image(this, p->Leaf))
      if (GetU64(node + vxbt::Stamp) == p->Stamp && GetU64(node + 8) == p->LSN) {
        op.Borrow(p->Leaf, node);
        return;
      }
  if (access_->baIsValidBlock(p->Leaf, op.T)) {
    TvxReleaseHandle h;
    const uint8_t* node = nullptr;
    try {
      node = access_->baGetBlock(op.T, p->Leaf, h, false, static_cast<int32_t>(indices_->GetOwnerID()));
    } catch (const EvxBaseException&) {
      node = nullptr;
    }
    if (node && std::memcmp(node, "VXIH", 4) == 0 && node[vxbt::Kind] == vxbt::KindLeaf) {
      const uint64_t stamp = GetU64(node + vxbt::Stamp), lsn = GetU64(node + 8);
      if (stamp == p->Stamp && lsn == p->LSN) {
        // The step that follows reads this leaf again: keep it pinned.
        if (!op.Write) op.Keep(p->Leaf, const_cast<uint8_t*>(node), h);
        h.Release();
        return;
      }
      const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
      if ((stamp >> 32) == (p->Stamp >> 32) && static_cast<uint32_t>(stamp) > static_cast<uint32_t>(p->Stamp) &&
          p->GetKeyValid() && count > 0 && first + count <= leafCap_) {
        int32_t slot;
        const bool found = btSearchLeaf(node, btFullSearch(p->GetKey(), p->GetRefNr()), slot);
        if (found || (first < slot && slot < first + count - 1)) {
          p->Slot = slot;
          p->Stamp = stamp;
          p->LSN = lsn;
          if (found) {
            p->SetRefNr(LeafRef(node, slot));
          } else {
            p->SetDeleted(true);
            if (pos == bpGapAfter) p->Slot = slot - 1;
            if (pos == bpOnRecord) p->SetPosition(bpGapBefore);
          }
          if (!op.Write) op.Keep(p->Leaf, const_cast<uint8_t*>(node), h);
          h.Release();
          return;
        }
      }
    }
    h.Release();
  }
  // Re-seek from the root.
  if (op.Header()->GetRoot() == -1) {
    p->SetToBegin();
    return;
  }
  if (!p->GetKeyValid()) {
    p->Clear();
    return;
  }
  const bool oldDeleted = p->IsDeleted();
  const int64_t ref = p->GetRefNr();
  std::vector<uint8_t> key(p->GetKey(), p->GetKey() + keyLen_);
  bool found;
  btSeek(op, p, btFullSearch(key.data(), ref), found);
  if (found) {
    p->SetPosition(pos);
  } else {
    if (pos == bpGapBefore && p->GetPosition() == bpGapAfter) {
      if (btStep(op, p, nullptr, true)) p->SetToCrackBefore();
    } else if (pos == bpGapAfter && p->GetPosition() == bpGapBefore) {
      if (btStep(op, p, nullptr, false)) p->SetToCrackAfter();
    }
  }
  if (p->IsOnCrack() || p->IsOnRecord()) {
    p->SetDeleted(found ? oldDeleted : true);
    p->SetRefNr(ref);
    std::memcpy(p->GetKey(), key.data(), key.size());
    p->SetKeyValid(true);
  }
}

bool TvxStaticKeyBstarTreeIndexEngine::GetNext(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                               TvxBaseFilterEngine* keyFilter) {
  ieSettle(transaction);
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  if (p->IsAtEnd()) return false;
  try {
    // B9; a key the filter rejects goes on with the full step from there.
    if (btStepKept(transaction, p, true) && !FilterRejects(keyFilter, p->GetKey())) return true;
    TOp op(this, transaction, false);
    if (p->GetPosition() == bpNone)
      p->SetToBegin();
    else
      btRefresh(op, p);
    if (btStep(op, p, keyFilter, true)) {
      btKeepLeaf(op, p);
      return true;
    }
    p->SetToEnd();
    return false;
  } catch (...) {
    p->SetToEnd();
    throw;
  }
}

bool TvxStaticKeyBstarTreeIndexEngine::GetPrior(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                                TvxBaseFilterEngine* keyFilter) {
  ieSettle(transaction);
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  if (p->IsAtBegin()) return false;
  try {
    // B9; a key the filter rejects goes on with the full step from there.
    if (btStepKept(transaction, p, false) && !FilterRejects(keyFilter, p->GetKey())) return true;
    TOp op(this, transaction, false);
    if (p->GetPosition() == bpNone)
      p->SetToEnd();
    else
      btRefresh(op, p);
    if (btStep(op, p, keyFilter, false)) {
      btKeepLeaf(op, p);
      return true;
    }
    p->SetToBegin();
    return false;
  } catch (...) {
    p->SetToBegin();
    throw;
  }
}

bool TvxStaticKeyBstarTreeIndexEngine::SetToKey(TvxBaseTransaction* transaction, const void* key,
                                                TvxBaseFilterEngine* keyFilter, uint8_t action, TvxBaseIndexPath* path,
                                                int64_t refNr, int32_t partialLength, int32_t fieldCount) {
  ieSettle(transaction);
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  try {
    TOp op(this, transaction, false);
    op.KeepUpper = true;  // B13
    const bool placed = btSetToKey(op, key, keyFilter, action, p, refNr, partialLength, fieldCount);
    btKeepSearchLeaf(op, p);  // B15
    return placed;
  } catch (...) {
    if (action == 1 || action == 2 || action == 3 || action == 7 || action == 8)
      p->SetToEnd();
    else
      p->SetToBegin();
    throw;
  }
}

bool TvxStaticKeyBstarTreeIndexEngine::btSetToKey(TOp& op, const void* key, TvxBaseFilterEngine* keyFilter,
                                                  uint8_t action, TvxStaticKeyBstarTreeIndexPath* p, int64_t refNr,
                                                  int32_t partialLength, int32_t fieldCount) {
  if (action > 10)
    throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeFmt(vxec::InvalidParameter,
                                                                   "Unknown search action %d", action);
  // The search key may be the path's own buffer: keep a copy.
  uint8_t small[128];
  std::vector<uint8_t> large;
  uint8_t* copy = small;
  if (keyLen_ > static_cast<int32_t>(sizeof small)) {
    large.resize(static_cast<size_t>(keyLen_));
    copy = large.data();
  }
  std::memcpy(copy, key, static_cast<size_t>(keyLen_));
  // A search over every field of a composite key, without a partial
  // length, is a whole-key search (on a unique index it stands on the only
  // equal key at once).
  if (partialLength == 0 && compFields_ > 0 && fieldCount >= compFields_ && (refNr == 0 || !withRef_)) fieldCount = 0;
  TSearch s{copy, refNr, cmpKey, fieldCount, partialLength};
  if (fieldCount || partialLength)
    s.Mode = cmpPartial;
  else if (refNr != 0 && withRef_)
    s.Mode = cmpKeyRef;
  // After the last of equal keys (forward): the first greater key, found
  // by one descent instead of stepping over the equal ones.
  s.Upper = action == 2 && !keyFilter && ((s.Mode == cmpKey && duplicates_) || s.Mode == cmpPartial);
  bool found;
  if (!btSeek(op, p, s, found)) {
    switch (action) {
      case 1: case 2: case 7: case 8: p->SetToEnd(); return true;
      case 4: case 5: case 9: case 10: p->SetToBegin(); return true;
      default: return false;
    }
  }
  const bool walk = (s.Mode == cmpKey && duplicates_) || s.Mode == cmpPartial;
  const auto equal = [&]() { return p->IsOnRecord() && btEqual(p->GetKey(), copy, s); };
  if (!found) {
    switch (action) {
      case 0: case 3: case 6: return false;
      case 1: case 2: case 7: case 8: btStep(op, p, keyFilter, true); return true;
      default: btStep(op, p, keyFilter, false); return true;
    }
  }
  switch (action) {
    case 0: case 1:
      if (walk) {
        while (btStep(op, p, nullptr, false) && equal()) {
        }
      } else {
        // Already on the only equal key: the step would stand on it again.
        if (!FilterRejects(keyFilter, p->GetKey())) return true;
        p->SetToCrackBefore();
      }
      btStep(op, p, keyFilter, true);
      return true;
    case 3: case 4:
      if (walk) {
        while (btStep(op, p, nullptr, true) && equal()) {
        }
      } else {
        if (!FilterRejects(keyFilter, p->GetKey())) return true;
        p->SetToCrackAfter();
      }
      btStep(op, p, keyFilter, false);
      return true;
    case 2:
      while (btStep(op, p, nullptr, true) && equal()) {
      }
      return true;
    case 5:
      while (btStep(op, p, nullptr, false) && equal()) {
      }
      return true;
    case 8: case 10:
      if (walk) {
        std::unique_ptr<TvxBaseIndexPath> keep = CreatePath();
        for (;;) {
          keep->Assign(*p);
          if (!btStep(op, p, nullptr, true) || !equal()) {
            p->Assign(*keep);
            break;
          }
        }
      }
      return true;
    default: return true;
  }
}

bool TvxStaticKeyBstarTreeIndexEngine::btSeekBound(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, const TvxIndexRange& r,
                                                   bool start) {
  const uint8_t action = start ? (r.Exclusive ? 2 : 1) : (r.Exclusive ? 5 : 4);
  return btSetToKey(op, r.Key, nullptr, action, p, 0, r.PartialLength, r.FieldCount);
}

[[gnu::hot]] bool TvxStaticKeyBstarTreeIndexEngine::btSeekKeptLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p,
                                                                   const TvxIndexRange& r, const uint8_t** leafNode) {
  using TPath = TvxStaticKeyBstarTreeIndexPath;
  const bool inOrder = p->InOrder;
  p->InOrder = false;  // until this walk starts in the kept leaf or the next one
  if (r.Exclusive || op.Write || (op.T && op.T->IsSnapshot())) return false;
  // Walks in no order (random probes) seldom start there: after a few
  // misses in a row only some of them look.
  if (!inOrder && p->WalkMisses >= TPath::KeptMissLimit) {
    if (++p->WalkSkipped < TPath::KeptRetry) return false;
    p->WalkSkipped = 0;
    p->WalkMisses = 0;
  }
  if (btSeekKeptLeafIn(op, p, r, inOrder, leafNode)) {
    p->WalkMisses = 0;
    return true;
  }
  if (p->WalkMisses < TPath::KeptMissLimit) ++p->WalkMisses;
  return false;
}

[[gnu::hot]] bool TvxStaticKeyBstarTreeIndexEngine::btSeekKeptLeafIn(TOp& op, TvxStaticKeyBstarTreeIndexPath* p,
                                                                     const TvxIndexRange& r, bool inOrder,
                                                                     const uint8_t** leafNode) {
  const uint32_t leaf = p->Kept.Block();
  if (leaf == 0) return false;
  const uint8_t* node = p->Kept.Image(this, leaf);  // K1
  if (!node || std::memcmp(node, "VXIH", 4) != 0 || GetU32(node + 4) != leaf || node[vxbt::Kind] != vxbt::KindLeaf)
    return false;
  const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
  if (count == 0 || first + count > leafCap_) return false;
  const TSearch s{r.Key, 0, r.FieldCount || r.PartialLength ? cmpPartial : cmpKey, r.FieldCount, r.PartialLength};
  // An entry below the bound: by the words where they order the search (B14).
  uint64_t word = 0;
  const bool byWord = btWordSearch(s, word);
  const auto below = [&](const uint8_t* leafNode, int32_t slot) {
    return byWord ? btKeyWord(leafNode + vxbt::Entries + slot * le_) < word
                  : btCompare(leafNode + vxbt::Entries + slot * le_, LeafRef(leafNode, slot), s) < 0;
  };
  // The leaf search; a whole-key search of a one-number key straight from
  // the number loop, at the place btSearchLeaf finds (B14).
  const bool byNumber = byWord && numberSearch_ && s.Mode == cmpKey;
  const auto search = [&](const uint8_t* leafNode, int32_t from, int32_t to, int32_t& slot) {
    if (byNumber)
      slot = NumberPlace(numberLoop_, true, leafNode + vxbt::Entries, le_, from, to, word, false);
    else
      btSearchLeaf(leafNode, s, slot);
  };
  // B12: the first entry not below the bound lies in this leaf.
  const int32_t last = first + count - 1;
  if (below(node, last)) {
    // B12: every entry of this leaf lies below the bound; it may lie in the
    // next leaf, read as the step to it reads it.
    const int32_t nb = GetI32(node + vxbt::Next);
    if (nb < 0 || !inOrder) return false;
    const uint8_t* next = btNode(op, static_cast<uint32_t>(nb), false, vxbt::KindLeaf);
    const int32_t nf = GetU16(next + vxbt::First), nc = GetU16(next + vxbt::Count);
    if (GetI32(next + vxbt::Prev) != static_cast<int32_t>(leaf) || nc == 0 || nf + nc > leafCap_ ||
        below(next, nf + nc - 1))
      return false;
    int32_t slot;
    search(next, nf, nf + nc, slot);
    p->Clear();
    btPlace(p, static_cast<uint32_t>(nb), next, slot, bpOnRecord);
    p->InOrder = true;
    if (leafNode) *leafNode = next;
    return true;
  }
  if (GetI32(node + vxbt::Prev) != -1 && !below(node, first)) return false;
  int32_t slot;
  search(node, first, first + count, slot);
  op.Borrow(leaf, node);
  p->Clear();
  btPlace(p, leaf, node, slot, bpOnRecord);
  p->InOrder = true;
  if (leafNode) *leafNode = node;
  return true;
}

bool TvxStaticKeyBstarTreeIndexEngine::btPassesRecord(TOp& op, TvxBaseFilterEngine* recordFilter, int64_t refNr,
                                                      std::vector<uint8_t>& record) {
  if (!recordFilter || !recordFilter->GetActive()) return true;
  IvxIndexRecordSource* records = indices_->GetRecordSource();
  record.resize(static_cast<size_t>(records->GetIndexRecordLength()));
  if (!records->ReadIndexRecord(op.T, refNr, record.data())) return false;
  return recordFilter->MatchRecord(record.data());
}

namespace {
// Order of two path entries (key, then reference number).
int EntryOrder(TvxBaseKeyEngine* keys, const TvxBaseIndexPath& a, const TvxBaseIndexPath& b) {
  const int c = keys->CompareKeys(a.GetKey(), b.GetKey(), 0, 0);
  if (c) return c;
  return a.GetRefNr() < b.GetRefNr() ? -1 : (a.GetRefNr() > b.GetRefNr() ? 1 : 0);
}
}  // namespace

void TvxStaticKeyBstarTreeIndexEngine::btIterate(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                                 TvxBaseFilterEngine* keyFilter, TvxBaseFilterEngine* recordFilter,
                                                 const TvxIndexRange& rangeEnd, const TvxIndexRange& rangeStart,
                                                 void* context, TvxIndexRecordCallback recordCallback,
                                                 TvxIndexKeyCallback keyCallback, void* recordBuffer, bool forward) {
  ieSettle(transaction);
  IvxIndexRecordSource* records = indices_ ? indices_->GetRecordSource() : nullptr;
  if (!records)
    throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeMsg(12289, "Iterate requires a RecordEngine");
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  TOp op(this, transaction, false);
  op.KeepUpper = true;  // B13
  // B12: the last leaf read stays with the path for its next walk.
  const auto keepLeaf = [&]() { btKeepWalkLeaf(op, p); };
  const auto finish = [&]() {
    keepLeaf();
    forward ? p->SetToEnd() : p->SetToBegin();
  };
  const TvxIndexRange& stopRange = forward ? rangeEnd : rangeStart;
  const TvxIndexRange& startRange = forward ? rangeStart : rangeEnd;
  const bool kept = startRange.Active && forward && btSeekKeptLeaf(op, p, startRange);
  if (!kept && btRoot(op, p) == -1) return finish();
  // The stop bound is tested on each entry's key (the range rule of
  // RecNoGet), so a range costs one descent, not a second one for its end.
  // A key filter may skip the last key in range: the test goes by order,
  // by the order words where they decide (B14), as the key engine would.
  const TSearch stop{stopRange.Key, 0, stopRange.FieldCount || stopRange.PartialLength ? cmpPartial : cmpKey,
                     stopRange.FieldCount, stopRange.PartialLength};
  // B14: where the words decide the stop's order (as btCompare would take
  // it), the stop's word is taken once and each entry's word in place.
  const bool stopByWord = stopRange.Active && !refOrder_ && wordsDecide_ &&
                          (stop.Mode != cmpPartial || (stop.PartialLength == 0 && stop.FieldCount >= compFields_));
  const uint64_t stopWord = stopByWord ? btKeyWord(static_cast<const uint8_t*>(stop.Key)) : 0;
  const auto beyond = [&]() {
    if (!stopRange.Active) return false;
    int c;
    if (stopByWord) {
      const uint64_t w = btKeyWord(p->GetKey());
      c = w < stopWord ? -1 : (w > stopWord ? 1 : 0);
    } else {
      c = btCompare(p->GetKey(), 0, stop);
    }
    return (forward ? c > 0 : c < 0) || (c == 0 && stopRange.Exclusive);
  };
  if (startRange.Active) {
    if (!kept && (!btSeekBound(op, p, startRange, forward) || !p->IsOnRecord())) return finish();
    if (beyond()) return finish();
    forward ? p->SetToCrackBefore() : p->SetToCrackAfter();
  } else {
    forward ? p->SetToBegin() : p->SetToEnd();
  }
  std::vector<uint8_t> own;
  // Consecutive entries often name records of one data block: it stays
  // kept for the walk and is given back when the walk ends.
  TvxRecordWalkCache walk;
  // B432: the next entry of the leaf the last step placed the path on,
  // taken as btStep takes it (the image the ring holds for the leaf, the
  // node checks of btNode), without the call chain around it. Answers 1 on
  // the next entry, 2 where the next entry lies past the leaf (a hop), 0
  // where the full step decides (another position, an image the checks
  // refuse: btStep raises for it).
  const auto stepInLeaf = [&]() -> int {
    if (p->GetPosition() != bpOnRecord) return 0;
    const int i = op.EntryOf(p->Leaf);
    if (i < 0) return 0;
    const uint8_t* node = op.RingImage[i];
    const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
    if (node[vxbt::Kind] != vxbt::KindLeaf || first + count > leafCap_) return 0;
    // B433: an image its own transaction wrote since the path was placed
    // (every fetch for writing counts in the stamp) is left as at a hop.
    if (GetU64(node + vxbt::Stamp) != p->Stamp || GetU64(node + 8) != p->LSN) return 2;
    const int32_t slot = p->Slot + (forward ? 1 : -1);
    if (slot < first || slot >= first + count) return 2;
    // As btPlace places it; the leaf, stamp, LSN and position stay.
    p->Slot = slot;
    p->SetRefNr(LeafRef(node, slot));
    CopyKey(p->GetKey(), node + vxbt::Entries + slot * le_, static_cast<size_t>(keyLen_));
    p->SetKeyValid(true);
    p->SetDeleted(false);
    return 1;
  };
  // B433: the callbacks run inside the walk, and meanwhile the leaf the walk
  // stands on may change (another transaction commits, the walk's own
  // transaction writes): the ring still holds the image the walk read, whose
  // links and edge no longer fit the leaves around it, or an image of the
  // walk's own transaction that its writes changed in place (its entries
  // moved). A hop, and a step in a leaf whose stamp or LSN moved, therefore
  // leaves from the leaf's current image: the ring lets go of every image
  // read before (the leaf's and the descent's nodes, which a search for the
  // path would otherwise read again) and the path is refreshed as a step of
  // its own would refresh it (same stamp and LSN: the same image; else found
  // again by its key and reference number), so the walk goes on after the
  // last entry it answered, neither answering an entry twice nor skipping
  // one that stayed.
  const auto hop = [&]() {
    for (int i = 0; i < 4; ++i) {
      op.Ring[i].Release();
      op.RingBlock[i] = 0;
      op.RingImage[i] = nullptr;
    }
    btRefresh(op, p);
    return btStep(op, p, nullptr, forward);
  };
  for (;;) {
    const uint32_t leaf = p->Leaf;
    bool on = false;
    for (;;) {
      const int taken = stepInLeaf();
      on = taken == 1 ? true : taken == 2 ? hop() : btStep(op, p, nullptr, forward);
      if (!on || !FilterRejects(keyFilter, p->GetKey())) break;
    }
    if (!on) return finish();
    if (p->Leaf != leaf) vxCheckTimeout();
    if (beyond()) return finish();
    const int32_t r = keyCallback ? keyCallback(context, p->GetKey(), p->GetRefNr()) : 0;
    if (r == 2) return keepLeaf();
    if (r != 1 && recordCallback) {
      void* buffer = recordBuffer;
      if (!buffer) {
        own.resize(static_cast<size_t>(records->GetIndexRecordLength()));
        buffer = own.data();
      }
      if (records->ReadIndexRecordKept(op.T, p->GetRefNr(), buffer, walk) &&
          (!recordFilter || !recordFilter->GetActive() || recordFilter->MatchRecord(buffer)) &&
          recordCallback(context, buffer, p->GetRefNr()) == 1)
        return keepLeaf();
    }
  }
}

bool TvxStaticKeyBstarTreeIndexEngine::ieWalkRuns(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                                  bool forward, const TvxIndexRunCallback& run) {
  ieSettle(transaction);
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  TOp op(this, transaction, false);
  op.KeepUpper = true;  // B13
  // B12: the last leaf read stays with the path for its next walk.
  const auto keepLeaf = [&]() { btKeepWalkLeaf(op, p); };
  forward ? p->SetToBegin() : p->SetToEnd();
  // The first step descends to the first (last) leaf; each later one hops
  // from the leaf's last entry in the walk's order to the next leaf.
  while (btStep(op, p, nullptr, forward)) {
    const uint32_t leaf = p->Leaf;
    const uint8_t* node = btNode(op, leaf, false, vxbt::KindLeaf);
    const int32_t first = GetU16(node + vxbt::First), count = GetU16(node + vxbt::Count);
    const int32_t slot = p->Slot;
    TvxIndexEntryRun entries;
    entries.First = node + vxbt::Entries + slot * le_;
    entries.Stride = forward ? le_ : -static_cast<ptrdiff_t>(le_);
    entries.Count = static_cast<size_t>(forward ? first + count - slot : slot - first + 1);
    entries.RefOffset = refKey_ ? -1 : k_;
    // Read-ahead: the next leaf's image is fetched (it stays in the ring for
    // the step to it) and brought towards the processor while this leaf's
    // entries are taken.
    const int32_t ahead = GetI32(node + (forward ? vxbt::Next : vxbt::Prev));
    if (ahead >= 0) {
      const uint8_t* image = btNode(op, static_cast<uint32_t>(ahead), false, vxbt::KindLeaf);
      const int32_t used = vxbt::Entries + (GetU16(image + vxbt::First) + GetU16(image + vxbt::Count)) * le_;
      for (int32_t at = 0; at < used && at < leafCap_ * le_ + vxbt::Entries; at += 64) __builtin_prefetch(image + at);
    }
    const size_t taken = run(entries);
    if (taken < entries.Count) {
      // On the last entry taken, or in the crack before the first one the
      // walk met and did not take: the next step reads it.
      if (taken > 0)
        btPlace(p, leaf, node, forward ? slot + static_cast<int32_t>(taken) - 1 : slot - static_cast<int32_t>(taken) + 1,
                bpOnRecord);
      else
        btPlace(p, leaf, node, slot, forward ? bpGapBefore : bpGapAfter);
      keepLeaf();
      return true;
    }
    btPlace(p, leaf, node, forward ? first + count - 1 : first, bpOnRecord);
    vxCheckTimeout();
  }
  keepLeaf();
  forward ? p->SetToEnd() : p->SetToBegin();
  return true;
}

[[gnu::hot]] bool TvxStaticKeyBstarTreeIndexEngine::ieProbeRuns(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                                                const void* key, int32_t fieldCount,
                                                                const TvxIndexRunCallback& run) {
  ieSettle(transaction);
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  TOp op(this, transaction, false);
  op.KeepUpper = true;  // B13
  // B12: the last leaf read stays with the path for the next probe.
  const auto keepLeaf = [&]() { btKeepWalkLeaf(op, p); };
  try {
    // A search over every field of a composite key is a whole-key search
    // (as btSetToKey takes it), whose order words may decide (B14).
    if (compFields_ > 0 && fieldCount >= compFields_) fieldCount = 0;
    const TSearch s{key, 0, fieldCount != 0 ? cmpPartial : cmpKey, fieldCount, 0};
    // The first entry not below the key: in the kept leaf or the next one
    // (B12), else where a descent finds it.
    const TvxIndexRange start{key, fieldCount, 0, false, true};
    // The leaf the path was placed in, as the seek read it (held for the
    // operation), while the path stays there.
    const uint8_t* seekNode = nullptr;
    if (!btSeekKeptLeaf(op, p, start, &seekNode)) {
      bool found = false;
      // Found, the path is placed in full after the run below.
      if (!btSeek(op, p, s, found, &seekNode, true)) {
        p->SetToEnd();
        return true;
      }
      // In the crack before an entry above the key: no entry equals it.
      if (p->GetPosition() == bpGapBefore) {
        keepLeaf();
        return true;
      }
      // Every entry of the leaf lies below the key: the next leaf's first
      // entry is the first one not below it.
      if (p->GetPosition() == bpGapAfter) {
        seekNode = nullptr;
        if (!btStep(op, p, nullptr, true)) {
          keepLeaf();
          return true;
        }
      }
    }
    uint64_t word = 0;
    const bool words = btWordSearch(s, word);
    for (;;) {
      const uint32_t leaf = p->Leaf;
      const uint8_t* node = seekNode != nullptr ? seekNode : btNode(op, leaf, false, vxbt::KindLeaf);
      seekNode = nullptr;
      const int32_t end = GetU16(node + vxbt::First) + GetU16(node + vxbt::Count);
      const int32_t slot = p->Slot;
      // The entries from the slot on are not below the key (B1): the equal
      // ones are the run up to the first greater entry.
      int32_t n = slot;
      if (words) {
        while (n < end && btKeyWord(node + vxbt::Entries + n * le_) == word) ++n;
      } else if (s.Mode == cmpKey && btProbeSearch(s) && s.Probe.GetComparesInline()) {
        // The whole keys through the search key's probe (B14), as btCompare
        // compares them, each in the loop.
        while (n < end && s.Probe.Compare(node + vxbt::Entries + n * le_) == 0) ++n;
      } else if (s.Mode == cmpKey && !refKey_) {
        // The whole keys: an entry whose stored key holds the bytes of one
        // found equal compares as that one does (the compare reads the key's
        // bytes alone), without the key engine.
        const uint8_t* equal = nullptr;
        for (; n < end; ++n) {
          const uint8_t* entry = node + vxbt::Entries + n * le_;
          if (equal != nullptr && std::memcmp(entry, equal, static_cast<size_t>(k_)) == 0) continue;
          if (btCompare(entry, LeafRef(node, n), s) != 0) break;
          equal = entry;
        }
      } else {
        while (n < end && btCompare(node + vxbt::Entries + n * le_, LeafRef(node, n), s) == 0) ++n;
      }
      const auto length = static_cast<size_t>(n - slot);
      if (length == 0) {
        btPlace(p, leaf, node, slot, p->GetPosition());
        keepLeaf();
        return true;
      }
      TvxIndexEntryRun entries;
      entries.First = node + vxbt::Entries + slot * le_;
      entries.Stride = le_;
      entries.Count = length;
      entries.RefOffset = refKey_ ? -1 : k_;
      const size_t taken = run(entries);
      if (taken < length || n < end) {
        // On the last entry taken (in the crack before the run when none was).
        btPlace(p, leaf, node, slot + (taken > 0 ? static_cast<int32_t>(taken) - 1 : 0),
                taken > 0 ? bpOnRecord : bpGapBefore);
        keepLeaf();
        return true;
      }
      // The equal entries reach the leaf's end: they may go on in the next
      // leaf, which the step reads (B6).
      btPlace(p, leaf, node, end - 1, bpOnRecord);
      if (!btStep(op, p, nullptr, true)) {
        keepLeaf();
        return true;
      }
      vxCheckTimeout();
    }
  } catch (...) {
    p->SetToEnd();
    throw;
  }
}

void TvxStaticKeyBstarTreeIndexEngine::IterateForward(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                                      TvxBaseFilterEngine* keyFilter, TvxBaseFilterEngine* recordFilter,
                                                      const TvxIndexRange& rangeEnd, const TvxIndexRange& rangeStart,
                                                      void* context, TvxIndexRecordCallback recordCallback,
                                                      TvxIndexKeyCallback keyCallback, void* recordBuffer) {
  btIterate(transaction, path, keyFilter, recordFilter, rangeEnd, rangeStart, context, recordCallback, keyCallback,
            recordBuffer, true);
}

void TvxStaticKeyBstarTreeIndexEngine::IterateBackward(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                                       TvxBaseFilterEngine* keyFilter,
                                                       TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                                                       const TvxIndexRange& rangeStart, void* context,
                                                       TvxIndexRecordCallback recordCallback,
                                                       TvxIndexKeyCallback keyCallback, void* recordBuffer) {
  btIterate(transaction, path, keyFilter, recordFilter, rangeEnd, rangeStart, context, recordCallback, keyCallback,
            recordBuffer, false);
}

int32_t TvxStaticKeyBstarTreeIndexEngine::RecNoGet(TvxBaseTransaction* transaction, TvxBaseIndexPath* path,
                                                   bool fromEnd, int32_t& number, TvxBaseFilterEngine* keyFilter,
                                                   TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                                                   const TvxIndexRange& rangeStart) {
  ieSettle(transaction);
  const bool recordFiltered = recordFilter && recordFilter->GetActive();
  if (recordFiltered && !(indices_ && indices_->GetRecordSource()))
    throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeMsg(
        12289, "RecNoGet requires a RecordEngine if a filter is active");
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  TOp op(this, transaction, false);
  btRefresh(op, p);
  if (int32_t r = p->CheckPosition()) return r;
  if (!p->GetKeyValid()) return vxec::NoCurrentRecord;
  if (rangeStart.Active) {
    const int c = keyEngine_->CompareKeys(p->GetKey(), rangeStart.Key, rangeStart.FieldCount, rangeStart.PartialLength);
    if (c < 0 || (c == 0 && rangeStart.Exclusive)) return vxec::AtBeginning;
  }
  if (rangeEnd.Active) {
    const int c = keyEngine_->CompareKeys(p->GetKey(), rangeEnd.Key, rangeEnd.FieldCount, rangeEnd.PartialLength);
    if (c > 0 || (c == 0 && rangeEnd.Exclusive)) return vxec::AtEnd;
  }
  const bool forward = !fromEnd;
  const TvxIndexRange& startRange = forward ? rangeStart : rangeEnd;
  std::unique_ptr<TvxBaseIndexPath> scratch = CreatePath();
  auto* w = static_cast<TvxStaticKeyBstarTreeIndexPath*>(scratch.get());
  if (startRange.Active) {
    if (!btSeekBound(op, w, startRange, forward) || !w->IsOnRecord()) return vxec::AtEnd;
    forward ? w->SetToCrackBefore() : w->SetToCrackAfter();
  } else {
    forward ? w->SetToBegin() : w->SetToEnd();
  }
  const bool filtered = recordFiltered || (keyFilter && keyFilter->GetActive());
  std::vector<uint8_t> record;
  // A current entry the filters refuse has no number (and the key filter
  // would step over it, so the walk would never meet it).
  if (FilterRejects(keyFilter, p->GetKey())) return vxec::NoCurrentRecord;
  int32_t count = 0;
  if (!btStep(op, w, filtered ? keyFilter : nullptr, forward)) return vxec::AtEnd;
  for (;;) {
    if (filtered) {
      const bool passes = btPassesRecord(op, recordFilter, w->GetRefNr(), record);
      if (w->Leaf == p->Leaf && w->Slot == p->Slot) {
        if (!passes) return vxec::NoCurrentRecord;
        ++count;
        break;
      }
      if (passes) ++count;
      const uint32_t leaf = w->Leaf;
      if (!btStep(op, w, keyFilter, forward)) return vxec::AtEnd;
      if (w->Leaf != leaf) vxCheckTimeout();
      continue;
    }
    if (w->Leaf == p->Leaf) {
      count += forward ? p->Slot - w->Slot + 1 : w->Slot - p->Slot + 1;
      break;
    }
    const uint8_t* node = btNode(op, w->Leaf, false, vxbt::KindLeaf);
    const int32_t first = GetU16(node + vxbt::First), n = GetU16(node + vxbt::Count);
    count += forward ? first + n - w->Slot : w->Slot - first + 1;
    // Hop to the neighbour's first entry (through the checked step).
    btPlace(w, w->Leaf, node, forward ? first + n - 1 : first, bpOnRecord);
    if (!btStep(op, w, nullptr, forward)) return vxec::AtEnd;
    vxCheckTimeout();
  }
  number = count;
  return 0;
}

int32_t TvxStaticKeyBstarTreeIndexEngine::RecNoSet(TvxBaseTransaction* transaction, int32_t number,
                                                   TvxBaseFilterEngine* keyFilter, TvxBaseFilterEngine* recordFilter,
                                                   const TvxIndexRange& rangeEnd, const TvxIndexRange& rangeStart,
                                                   TvxBaseIndexPath* path, bool fromEnd) {
  ieSettle(transaction);
  TvxStaticKeyBstarTreeIndexPath* p = btPathOf(path);
  const bool forward = !fromEnd;
  if (number <= 0) {
    forward ? p->SetToBegin() : p->SetToEnd();
    return forward ? vxec::AtBeginning : vxec::AtEnd;
  }
  const bool recordFiltered = recordFilter && recordFilter->GetActive();
  if (recordFiltered && !(indices_ && indices_->GetRecordSource()))
    throw EvxStaticKeyBstarTreeIndexEngineException::CreateCodeMsg(
        12289, "RecNoSet requires a RecordEngine if a filter is active");
  const int32_t pastCode = forward ? vxec::AtEnd : vxec::AtBeginning;
  try {
    TOp op(this, transaction, false);
    const auto past = [&]() {
      forward ? p->SetToEnd() : p->SetToBegin();
      return pastCode;
    };
    if (op.Header()->GetRoot() == -1) return past();
    const TvxIndexRange& stopRange = forward ? rangeEnd : rangeStart;
    const TvxIndexRange& startRange = forward ? rangeStart : rangeEnd;
    std::unique_ptr<TvxBaseIndexPath> stop;
    if (stopRange.Active) {
      stop = CreatePath();
      auto* sp = static_cast<TvxStaticKeyBstarTreeIndexPath*>(stop.get());
      if (!btSeekBound(op, sp, stopRange, !forward) || !sp->IsOnRecord()) return past();
    }
    if (startRange.Active) {
      if (!btSeekBound(op, p, startRange, forward) || !p->IsOnRecord()) return past();
      forward ? p->SetToCrackBefore() : p->SetToCrackAfter();
    } else {
      forward ? p->SetToBegin() : p->SetToEnd();
    }
    const bool filtered = recordFiltered || (keyFilter && keyFilter->GetActive());
    const auto beyond = [&]() {
      if (!stop) return false;
      const int c = EntryOrder(keyEngine_.get(), *p, *stop);
      return forward ? c > 0 : c < 0;
    };
    std::vector<uint8_t> record;
    int32_t remaining = number;
    if (!btStep(op, p, filtered ? keyFilter : nullptr, forward)) return past();
    for (;;) {
      if (beyond()) return past();
      if (filtered) {
        if (btPassesRecord(op, recordFilter, p->GetRefNr(), record) && --remaining == 0) return p->CheckPosition();
        const uint32_t leaf = p->Leaf;
        if (!btStep(op, p, keyFilter, forward)) return past();
        if (p->Leaf != leaf) vxCheckTimeout();
        continue;
      }
      const uint8_t* node = btNode(op, p->Leaf, false, vxbt::KindLeaf);
      const int32_t first = GetU16(node + vxbt::First), n = GetU16(node + vxbt::Count);
      const int32_t avail = forward ? first + n - p->Slot : p->Slot - first + 1;
      if (remaining <= avail) {
        btPlace(p, p->Leaf, node, p->Slot + (forward ? remaining - 1 : 1 - remaining), bpOnRecord);
        if (beyond()) return past();
        return p->CheckPosition();
      }
      remaining -= avail;
      btPlace(p, p->Leaf, node, forward ? first + n - 1 : first, bpOnRecord);
      if (beyond()) return past();
      if (!btStep(op, p, nullptr, forward)) return past();
      vxCheckTimeout();
    }
  } catch (...) {
    p->SetToBegin();
    throw;
  }
}

int32_t TvxStaticKeyBstarTreeIndexEngine::EstimateRangeCount(TvxBaseTransaction* transaction,
                                                             const TvxIndexRange& rangeStart, bool reversed,
                                                             int32_t& count, const TvxIndexRange& rangeEnd) {
  ieSettle(transaction);
  count = 0;
  const TvxIndexRange& lo = reversed ? rangeEnd : rangeStart;
  const TvxIndexRange& hi = reversed ? rangeStart : rangeEnd;
  TOp op(this, transaction, false);
  const int32_t root = op.Header()->GetRoot();
  if (root == -1) return 0;
  std::unique_ptr<TvxBaseIndexPath> pa = CreatePath(), pb = CreatePath();
  auto* a = static_cast<TvxStaticKeyBstarTreeIndexPath*>(pa.get());
  auto* b = static_cast<TvxStaticKeyBstarTreeIndexPath*>(pb.get());
  // Both paths stand on the outermost keys inside the range.
  if (lo.Active) {
    if (!btSeekBound(op, a, lo, true)) a->SetToEnd();
  } else {
    a->SetToBegin();
    btStep(op, a, nullptr, true);
  }
  if (hi.Active) {
    if (!btSeekBound(op, b, hi, false)) b->SetToBegin();
  } else {
    b->SetToEnd();
    btStep(op, b, nullptr, false);
  }
  if (!a->IsOnRecord() || !b->IsOnRecord()) return 0;
  const int32_t keys = op.Header()->GetKeyCount();
  if (a->Leaf == b->Leaf) {
    const int32_t c = b->Slot - a->Slot + 1;
    count = c > 0 ? (c < keys ? c : keys) : 0;
    return 0;
  }
  if (EntryOrder(keyEngine_.get(), *a, *b) > 0) return 0;
  struct TStep {
    uint32_t Block;
    int32_t First, Count, Slot;
  };
  const auto trail = [&](TvxStaticKeyBstarTreeIndexPath* path) {
    std::vector<TLevel> levels;
    btDescend(op, root, btFullSearch(path->GetKey(), path->GetRefNr()), &levels);
    std::vector<TStep> steps;
    for (const TLevel& l : levels) {
      const uint8_t* n = btNode(op, l.Block, false, vxbt::KindInternal);
      steps.push_back({l.Block, 0, GetU16(n + vxbt::Count), l.Slot});
    }
    const uint8_t* leaf = btNode(op, path->Leaf, false, vxbt::KindLeaf);
    steps.push_back({path->Leaf, GetU16(leaf + vxbt::First), GetU16(leaf + vxbt::Count), path->Slot});
    return steps;
  };
  const std::vector<TStep> sa = trail(a), sb = trail(b);
  if (sa.size() != sb.size()) return 0;
  const int32_t depth = static_cast<int32_t>(sa.size()) - 1;
  const double n = op.Header()->GetNodeCount(), c = keys, lc = leafCap_, ic = intCap_;
  const double fanout = depth > 0 ? sa[0].Count + 1 : 1;
  double fill;
  if (depth == 0) {
    fill = c / lc;
  } else if (depth == 1) {
    fill = c / ((n - 1) * lc);
  } else if (depth == 2) {
    fill = c / ((n - 1 - fanout) * lc);
  } else {
    // The fill iteration is bounded: it may not converge, or leave the
    // domain of the power, on odd trees.
    double cf = 0.5, next = 0.5, f = 0;
    bool converged = false;
    for (int round = 0; round < 64; ++round) {
      f = fanout + 1;
      double e = fanout + 1;
      for (int32_t i = 0; i < depth - 2; ++i) {
        f *= cf * (ic + 1);
        e += f;
      }
      next = std::pow((n - e) / fanout, 1.0 / (depth - 1)) / (ic + 1);
      if (!std::isfinite(next) || next <= 0) break;
      if (std::fabs(cf - next) < 0.0001) {
        converged = true;
        break;
      }
      cf = next;
    }
    fill = converged ? c / (lc * f * next * (ic + 1)) : 0;
  }
  if (!std::isfinite(fill) || fill <= 0) fill = n > 0 ? c / (n * lc) : 1;
  if (fill > 1) fill = 1;
  double inside = 1, outside = 0, w = 1;
  for (int32_t level = depth; level >= 0; --level) {
    const TStep& x = sa[static_cast<size_t>(level)];
    const TStep& y = sb[static_cast<size_t>(level)];
    const int32_t above = level == depth ? 0 : 1;
    if (x.Block != y.Block) {
      inside += w * (x.First + x.Count - x.Slot);
      inside += w * (y.Slot - y.First + above);
    } else if (y.Slot - x.Slot > 0) {
      inside += w * (y.Slot - x.Slot);
    }
    outside += w * (x.Slot - x.First + above);
    outside += w * (y.First + y.Count - y.Slot);
    w *= level == depth ? lc * fill : ic * fill;
  }
  double estimate = inside * c / (inside + outside);
  if (!std::isfinite(estimate) || estimate < 0) estimate = 0;
  if (estimate > c) estimate = c;
  count = static_cast<int32_t>(estimate);
  return 0;
}
