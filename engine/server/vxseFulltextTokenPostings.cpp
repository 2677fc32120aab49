// Bit-array token postings of a transaction, kept in memory until its commit.
#include "vxseFulltextTokenPostings.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vxllGrowth.h"
#include "vxllScratch.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdKeyEngineToken.h"
#include "vxseFulltextEngineTable.h"
#include "vxseFulltextTokenIndexCursor.h"
#include "vxsrBufferManager.h"
#include "vxsrBytes.h"

namespace {

constexpr int32_t kKeyViolation = 9729;

[[noreturn]] void RaiseArray(int line) {
  throw EvxSimpleBitArrayStorageHandlerTableEngineException::CreateCodeFmt(
      kKeyViolation, "Key violation: inconsistent bit array (check %d)", line);
}

[[noreturn]] void RaiseIndex(const char* what) {
  throw EvxBitArrayTokenIndexCursorEngineException::CreateCodeFmt(kKeyViolation, "Key violation: %s", what);
}

// A hash of a key's bytes, eight at a time (token keys are short, mostly
// zero padding): the bytes are only mixed, never read as a field.
struct TKeyBytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const {
    uint64_t h = k.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= k.size(); i += 8) h = Mix(h, vxsr::GetU64(reinterpret_cast<const uint8_t*>(k.data()) + i));
    uint64_t tail = 0;
    for (size_t j = i; j < k.size(); ++j) tail = tail << 8 | static_cast<uint8_t>(k[j]);
    return static_cast<size_t>(Mix(h, tail));
  }
  static uint64_t Mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
  }
};

// `n` bytes of a key copied without a call (short keys, copied once per
// entry of a load): up to 64 bytes as a head and a tail of the largest
// power of two not above `n` that overlap, longer ones eight at a time, the
// last eight overlapping the ones before.
inline void CopyKey(uint8_t* to, const uint8_t* from, size_t n) {
  if (n < 8) {
    std::memcpy(to, from, n);
  } else if (n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(to + i, from + i, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  }
}

// Room for one more item of `list`, made before a change that must not
// fail once begun: doubled when full, so that a list filled one item at a
// time is copied (and faults fresh pages in) only a few times, not once
// per item as room for exactly one more would.
template <class V>
void RoomForOne(V& list) {
  if (list.size() == list.capacity()) list.reserve(std::max<size_t>(16, 2 * list.capacity()));
}

// The first eight units of a token as two little-endian words, zeros past
// its end: with the token's size they are the whole of a short token.
struct TTokenHead {
  uint64_t Word[2];
  static TTokenHead Of(const TvxTokenProbe& probe) { return TTokenHead{{probe.Word[0], probe.Word[1]}}; }
  bool operator==(const TTokenHead& o) const { return Word[0] == o.Word[0] && Word[1] == o.Word[1]; }
};

// The hash of a token (its probe's) with its segment and field index.
uint64_t TokenHash(uint16_t segment, uint16_t field, const TvxTokenProbe& probe) {
  return TvxTokenProbe::Mix(probe.Hash, uint64_t{segment} << 16 | field | uint64_t{1} << 40);
}

// A key of an index engine's key length, freed with its engine.
class TKey {
 public:
  explicit TKey(TvxBaseKeyEngine* keys) : keys_(keys), key_(keys ? keys->AllocKey() : nullptr) {}
  ~TKey() {
    if (keys_) keys_->FreeKey(key_);
  }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  void* Get() const { return key_; }

 private:
  TvxBaseKeyEngine* keys_;
  void* key_;
};

// Past this many bytes a list's block is a whole huge-page-mapped block
// (TGrowable, TChunked): a block resized in place faults its new pages in
// one at a time, and on a virtual machine each such first fault costs far
// more than copying the few pages before it (a list of a small transaction
// stays below it and takes no such block).
constexpr size_t kWholeBlockFrom = size_t{128} << 10;
// The bytes of such a block: 4 MB less the allocator's trailer page, a
// whole region of the memory manager mapped for huge pages.
constexpr size_t kWholeBlockBytes = (size_t{4} << 20) - 4096;
// The bytes of half such a block: one huge page less the trailer page. The
// allocator writes a block's trailer into its last page when it makes the
// block, so a whole block faults in its second huge page at once; a list
// that may end within the first one takes half a block first and grows it
// into a whole one (in place, its pages moved, not copied) when it is full.
constexpr size_t kHalfBlockBytes = (size_t{2} << 20) - 4096;

// Room for `count` items of a large block: past kWholeBlockFrom its bytes
// with the allocator's trailer page fill whole huge pages, so that no part
// of it faults in a page at a time (a block of 4.5 MB would fault its last
// half megabyte so).
template <class T>
size_t WholeBlockCount(size_t count) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (count * sizeof(T) <= kWholeBlockFrom) return count;
  return ((count * sizeof(T) + 4096 + kHuge - 1) / kHuge * kHuge - 4096) / sizeof(T);
}

// Trivially copyable items in one block of the engine's allocator, at least
// doubled when it grows, so that the long lists of a big transaction copy
// themselves a few times only. Past kWholeBlockFrom a growth takes a new
// block of at least kHalfBlockBytes (whole huge pages with the trailer's)
// and copies into it rather than resizing in place.
template <class T>
class TGrowable {
 public:
  TGrowable() = default;
  ~TGrowable() { vxFreeMem(data_); }
  TGrowable(const TGrowable&) = delete;
  TGrowable& operator=(const TGrowable&) = delete;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& back() const { return data_[size_ - 1]; }
  // `count` items put before the item at `at` (at most size()).
  void Insert(size_t at, const T* items, size_t count) {
    Reserve(size_ + count);
    if (at < size_) std::memmove(data_ + at + count, data_ + at, (size_ - at) * sizeof(T));
    if (count) std::memcpy(data_ + at, items, count * sizeof(T));
    size_ += count;
  }
  void PushBack(const T& item) {
    Reserve(size_ + 1);
    data_[size_++] = item;
  }
  void PopBack() { --size_; }
  // The first `count` items go.
  void DropFront(size_t count) {
    std::memmove(data_, data_ + count, (size_ - count) * sizeof(T));
    size_ -= count;
  }
  void Truncate(size_t size) { size_ = std::min(size_, size); }
  void Swap(TGrowable& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Room for `size` items (at least twice the room before when it grows).
  void Reserve(size_t size) {
    if (size <= capacity_) return;
    size_t capacity = std::max({size, 2 * capacity_, size_t{256}});
    if (capacity * sizeof(T) <= kWholeBlockFrom) {
      data_ = static_cast<T*>(vxReallocMem(data_, capacity * sizeof(T)));
    } else {
      capacity = WholeBlockCount<T>(std::max(capacity, kHalfBlockBytes / sizeof(T)));
      T* grown = static_cast<T*>(vxGetMem(capacity * sizeof(T)));
      if (size_) std::memcpy(grown, data_, size_ * sizeof(T));
      vxFreeMem(data_);
      data_ = grown;
    }
    capacity_ = capacity;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// Trivially copyable items appended at the end: a first block that grows
// up to kWholeBlockFrom and then becomes a whole chunk, then chunks of 4 MB
// (less the allocator's trailer page) that never move. A long list touches
// each of its pages once, where a growing block copies what it holds into
// a bigger one whose pages fault in again; on a virtual machine those
// first touches are the cost. A chunk is a whole region of the memory
// manager: once freed, its pages serve the manager's next regions (the
// cache blocks of a commit) instead of fresh ones, so a list given back as
// soon as it is read lends its memory on. Each chunk starts as half a
// block (kHalfBlockBytes) and becomes a whole one when that is full, so
// that the last chunk of a list faults in no huge page it does not fill.
template <class T>
class TChunked {
 public:
  static constexpr size_t kPerChunk = kWholeBlockBytes / sizeof(T);
  static constexpr size_t kPerHalf = kHalfBlockBytes / sizeof(T);
  TChunked() = default;
  ~TChunked() {
    for (T* chunk : chunks_) vxFreeMem(chunk);
  }
  TChunked(const TChunked&) = delete;
  TChunked& operator=(const TChunked&) = delete;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return chunks_[i / kPerChunk][i % kPerChunk]; }
  const T& operator[](size_t i) const { return chunks_[i / kPerChunk][i % kPerChunk]; }
  const T& back() const { return (*this)[size_ - 1]; }
  // The items from `i` on that lie together in its chunk.
  size_t RunAt(size_t i) const { return kPerChunk - i % kPerChunk; }
  // Room for `size` items (pushes and inserts up to it cannot fail).
  void Reserve(size_t size) {
    while (capacity_ < size) Grow();
  }
  void ReserveOne() { Reserve(size_ + 1); }
  void PushBack(const T& item) {
    ReserveOne();
    PushBackReserved(item);
  }
  // After room for it was made (Reserve).
  void PushBackReserved(const T& item) {
    (*this)[size_] = item;
    ++size_;
  }
  void PopBack() { --size_; }
  void Truncate(size_t size) { size_ = std::min(size_, size); }
  // `count` items put before the item at `at` (at most size()).
  void Insert(size_t at, const T* items, size_t count) {
    Reserve(size_ + count);
    if (at == size_ && size_ % kPerChunk + count <= kPerChunk) {
      // At the end, within one chunk (the common case).
      if (count) std::memcpy(&(*this)[size_], items, count * sizeof(T));
      size_ += count;
      return;
    }
    for (size_t i = size_; i-- > at;) (*this)[i + count] = (*this)[i];
    for (size_t i = 0; i < count; ++i) (*this)[at + i] = items[i];
    size_ += count;
  }
  void Swap(TChunked& other) {
    chunks_.swap(other.chunks_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // The first `count` items go.
  void DropFront(size_t count) {
    for (size_t i = count; i < size_; ++i) (*this)[i - count] = (*this)[i];
    size_ -= count;
  }
  // `each` is shown every item in order.
  template <class F>
  void ForEach(F&& each) const {
    for (size_t c = 0, left = size_; left > 0; ++c) {
      const size_t n = std::min(left, kPerChunk);
      for (const T* it = chunks_[c]; it != chunks_[c] + n; ++it) each(*it);
      left -= n;
    }
  }

 private:
  void Grow() {
    vxReserveOneMore(chunks_);
    if (capacity_ < kPerHalf) {
      // The first block: at least doubled, up to kWholeBlockFrom; past that
      // half a chunk at once (its pages are touched only as it fills).
      size_t capacity = std::min(kPerHalf, std::max<size_t>(256, 2 * capacity_));
      if (capacity * sizeof(T) > kWholeBlockFrom) capacity = kPerHalf;
      T* first = chunks_.empty() ? nullptr : chunks_[0];
      T* grown;
      if (capacity == kPerHalf) {
        grown = static_cast<T*>(vxGetMem(capacity * sizeof(T)));
        if (size_) std::memcpy(grown, first, size_ * sizeof(T));
        vxFreeMem(first);
      } else {
        grown = static_cast<T*>(vxReallocMem(first, capacity * sizeof(T)));
      }
      if (chunks_.empty()) chunks_.push_back(grown);
      else chunks_[0] = grown;
      capacity_ = capacity;
      return;
    }
    if (capacity_ % kPerChunk != 0) {
      // The last chunk is half a block: it becomes a whole one.
      chunks_.back() = static_cast<T*>(vxReallocMem(chunks_.back(), kPerChunk * sizeof(T)));
      capacity_ += kPerChunk - kPerHalf;
      return;
    }
    chunks_.push_back(static_cast<T*>(vxGetMem(kPerHalf * sizeof(T))));
    capacity_ += kPerHalf;
  }

  std::vector<T*> chunks_;
  size_t size_ = 0, capacity_ = 0;
};

// Numbers kept in units of 16 bits (the lists of a change set hold one per
// token of a large transaction): the last unit of a number has its top bit
// clear and holds its low 15 bits; a larger number has one or two units
// before it, 10 and 14 bits each. (Units whose top bits are 11 are the
// lists' own marks.) So a number below 32,768 takes one unit.
constexpr uint16_t kUnitFinal = 0x8000;  // clear: the last unit of a number
constexpr uint16_t kUnitKind = 0xC000;
constexpr uint16_t kUnitHigh = 0x8000;
constexpr uint16_t kUnitMark = 0xC000;
constexpr uint32_t kUnitLowBits = 15, kUnitLowMask = (uint32_t{1} << kUnitLowBits) - 1;
constexpr uint32_t kUnitHighBits = 14, kUnitHighMask = (uint32_t{1} << kUnitHighBits) - 1;
constexpr size_t kMaxNumberUnits = 3;

// Writes the units of `n` at `out`; answers how many.
inline size_t PutNumberUnits(uint16_t* out, uint32_t n) {
  size_t k = 0;
  if (n > kUnitLowMask) {
    if (const uint32_t top = n >> (kUnitLowBits + kUnitHighBits)) out[k++] = static_cast<uint16_t>(kUnitHigh | top);
    out[k++] = static_cast<uint16_t>(kUnitHigh | ((n >> kUnitLowBits) & kUnitHighMask));
  }
  out[k++] = static_cast<uint16_t>(n & kUnitLowMask);
  return k;
}

// The bits waiting past their arrays' ends, in the order set: (entry,
// bit) pairs, the bits of one record all alike (its location), kept as
// the entries' numbers after a mark that names their bit whenever the bit
// changes. Units of 16 bits, each telling by its top bits what it is:
//   0xxxxxxx xxxxxxxx  the last unit of an entry's number (its low 15 bits),
//   10xxxxxx xxxxxxxx  a unit of a larger number before it (14 bits each,
//                      at most two: any 32-bit number),
//   11xxxxxx xxxxxxxx  half of a bit's mark, always two in a row (its 28
//                      bits, high half first).
// A record's tokens take about one unit each (entries are seldom 32,768 or
// more), half the room of whole words: these are pages touched once per
// token of a large transaction. Every item is found from either end.
class TPendingBits {
 public:
  struct TItem {
    uint32_t Id;
    uint32_t Bit;
  };
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Room for one more (a push up to it cannot fail): a mark and the
  // largest number.
  void ReserveOne() { units_.Reserve(units_.size() + 2 + kMaxNumberUnits); }
  // After ReserveOne (nothing fails).
  void PushBackReserved(uint32_t id, uint32_t bit) {
    if (bit != last_) {
      units_.PushBackReserved(static_cast<uint16_t>(kMark | (bit >> kMarkBits)));
      units_.PushBackReserved(static_cast<uint16_t>(kMark | (bit & kMarkMask)));
      last_ = bit;
    }
    if (id <= kUnitLowMask) {
      units_.PushBackReserved(static_cast<uint16_t>(id));
    } else {
      uint16_t units[kMaxNumberUnits];
      for (size_t i = 0, n = PutNumberUnits(units, id); i < n; ++i) units_.PushBackReserved(units[i]);
    }
    ++count_;
  }
  // The last item (not empty).
  TItem back() const {
    size_t at = units_.size() - 1;
    const size_t idEnd = at;
    while (at > 0 && (units_[at - 1] & kKind) == kHigh) --at;
    const uint32_t id = IdAt(at, idEnd);
    // The mark before it: past the items of the same bit.
    while ((units_[at] & kKind) != kMark) --at;
    return {id, MarkAt(at - 1)};
  }
  void PopBack() {
    units_.PopBack();
    while (units_.size() > 0 && (units_.back() & kKind) == kHigh) units_.PopBack();
    --count_;
    if (units_.size() > 0 && (units_.back() & kKind) == kMark) {
      units_.Truncate(units_.size() - 2);
      last_ = kNone;  // the next item names its bit again
    }
  }
  void Clear() {
    units_.Truncate(0);
    count_ = 0;
    last_ = kNone;
  }
  // The first `count` items go (the rest keep their order; nothing is allocated).
  void DropFront(size_t count) {
    if (count == 0) return;
    if (count >= count_) {
      Clear();
      return;
    }
    // `at` goes to the first unit of the first item kept.
    size_t at = 0, seen = 0;
    uint32_t bit = 0;
    for (;;) {
      if ((units_[at] & kKind) == kMark) {
        bit = MarkAt(at);
        at += 2;
        continue;
      }
      if (seen == count) break;
      while ((units_[at] & kFinal) != 0) ++at;  // a dropped item's high units
      ++at;
      ++seen;
    }
    // The two units before it name its bit (they were its mark, or held
    // dropped items or the end of a mark: the first item follows a mark).
    units_[at - 2] = static_cast<uint16_t>(kMark | (bit >> kMarkBits));
    units_[at - 1] = static_cast<uint16_t>(kMark | (bit & kMarkMask));
    units_.DropFront(at - 2);
    count_ -= count;
  }
  // `each` is shown every item in order.
  template <class F>
  void ForEach(F&& each) const {
    uint32_t bit = 0, high = 0;
    bool firstHalf = true;
    units_.ForEach([&](uint16_t u) {
      if ((u & kFinal) == 0) {
        each(TItem{high << kIdBits | u, bit});
        high = 0;
      } else if ((u & kKind) == kHigh) {
        high = high << kHighBits | (u & kHighMask);
      } else {
        bit = firstHalf ? uint32_t{u} & kMarkMask : bit << kMarkBits | (u & kMarkMask);
        firstHalf = !firstHalf;
      }
    });
  }
  void Swap(TPendingBits& other) {
    units_.Swap(other.units_);
    std::swap(count_, other.count_);
    std::swap(last_, other.last_);
  }

 private:
  static constexpr uint16_t kFinal = kUnitFinal;
  static constexpr uint16_t kKind = kUnitKind;
  static constexpr uint16_t kHigh = kUnitHigh;
  static constexpr uint16_t kMark = kUnitMark;
  static constexpr uint32_t kIdBits = kUnitLowBits;
  static constexpr uint32_t kHighBits = kUnitHighBits, kHighMask = kUnitHighMask;
  static constexpr uint32_t kMarkBits = 14, kMarkMask = (uint32_t{1} << kMarkBits) - 1;
  static_assert(vxBitArraySegmentSize <= (uint64_t{1} << (2 * kMarkBits)), "a bit's mark holds every bit");
  static constexpr uint32_t kNone = UINT32_MAX;  // no bit is this large
  // The number whose units are [from, to] (to its last unit).
  uint32_t IdAt(size_t from, size_t to) const {
    uint32_t high = 0;
    for (size_t i = from; i < to; ++i) high = high << kHighBits | (units_[i] & kHighMask);
    return high << kIdBits | units_[to];
  }
  // The bit of the mark whose first half is at `at`.
  uint32_t MarkAt(size_t at) const {
    return (units_[at] & kMarkMask) << kMarkBits | (units_[at + 1] & kMarkMask);
  }
  TChunked<uint16_t> units_;
  size_t count_ = 0;
  uint32_t last_ = kNone;
};

}  // namespace

// ---- the change sets of a keeper ----------------------------------------------------------------------

template <class TSet>
template <class TOwner>
TSet* TvxTransactionSets<TSet>::For(TvxBaseTransaction* transaction, bool make, TOwner* owner) {
  {
    TvxPadlockGuard g(padlock_);
    auto it = sets_.find(transaction);
    if (it != sets_.end()) return it->second.get();
  }
  if (!make) return nullptr;
  // Only the transaction's own thread makes its set (P5).
  auto set = std::make_unique<TSet>(owner, transaction);
  TSet* raw = set.get();
  {
    TvxPadlockGuard g(padlock_);
    bm_ = transaction->GetBufferManager();
    sets_.emplace(transaction, std::move(set));
  }
  try {
    transaction->btAddWork(raw);
  } catch (...) {
    TvxPadlockGuard g(padlock_);
    sets_.erase(transaction);
    throw;
  }
  return raw;
}

template <class TSet>
void TvxTransactionSets<TSet>::Forget(TSet* set) {
  TvxPadlockGuard g(padlock_);
  auto it = sets_.find(set->GetTransaction());
  if (it != sets_.end() && it->second.get() == set) sets_.erase(it);
}

template <class TSet>
size_t TvxTransactionSets<TSet>::Count() {
  TvxPadlockGuard g(padlock_);
  return sets_.size();
}

template <class TSet>
template <class F>
void TvxTransactionSets<TSet>::DropAll(F&& each) {
  if (!bm_) return;
  // P5: the buffer manager's padlock first, as a transaction's end takes it.
  TvxPadlockGuard outer(bm_->GetPadlock());
  TvxPadlockGuard g(padlock_);
  for (auto& [transaction, set] : sets_) {
    each(set.get());
    transaction->btRemoveWork(set.get());
  }
  sets_.clear();
}

// ---- the change set of one transaction -------------------------------------------------------------

class TvxBitArrayChangeSet final : public IvxTransactionWork {
 public:
  TvxBitArrayChangeSet(TvxBitArrayPostings* owner, TvxBaseTransaction* transaction);
  ~TvxBitArrayChangeSet() = default;
  TvxBaseTransaction* GetTransaction() const { return transaction_; }

  // One step of a posting on the array of (segment, token, field); answers
  // whether the array was created or emptied (P1, as the per-token path).
  // `probe`: the token's head and hash for this segment and field, when
  // the caller made them (cbProbe), else null.
  struct TProbe {
    TTokenHead Head;
    uint64_t Hash;
  };
  // A bit past every bit of its array (a new record's, the common case) is
  // set here in line; every other step goes through cbStepOn.
  bool Step(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex, uint32_t bit, bool add,
            const TProbe* probe = nullptr) {
    const uint32_t id =
        cbLookUp(segment, token, fieldIndex, probe ? *probe : cbProbe(segment, TvxTokenProbe::Of(token), fieldIndex));
    if (add && bit >= frontier_[id] && bit < vxBitArraySegmentSize) {
      cbPend(id, bit);
      return false;
    }
    return cbStepOn(id, token, bit, add);
  }
  // The probe of a token, and its slot of the table asked for from memory
  // ahead of its look-up (the tokens of a record are probed together, so
  // that their slots come in while the others are looked up).
  TProbe cbProbe(uint16_t segment, const TvxTokenProbe& token, uint16_t fieldIndex) const {
    TProbe probe;
    probe.Head = TTokenHead::Of(token);
    probe.Hash = TokenHash(segment, fieldIndex, token);
    if (!byToken_.empty()) __builtin_prefetch(&byToken_[probe.Hash & (byToken_.size() - 1)]);
    return probe;
  }
  // The name a probe's first slot points to asked for likewise.
  void cbPrefetchName(const TProbe& probe) const {
    if (byToken_.empty()) return;
    const TSlot& slot = byToken_[probe.Hash & (byToken_.size() - 1)];
    if (slot.Id != UINT32_MAX) __builtin_prefetch(&names_[slot.Name]);
  }
  // The level of the changes that follow (P3), looked up once for a record's tokens.
  void SetLevel() { levelNo_ = cbLevelNo(); }

  void LevelCommitted(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void LevelRolledBack(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void PrepareCommit(TvxBaseTransaction* transaction) override;
  void NestedLevelCommitted(TvxBaseTransaction* transaction) override;
  void TransactionGone(TvxBaseTransaction* transaction) override;
  bool HoldsChanges() const override { return holds_.load(std::memory_order_acquire); }  // P7

 private:
  struct TEntry {
    // What a bit's change reads and writes first, together at the start.
    std::vector<uint8_t> Bytes;           // while alive; without the tail's bits
    // Bits set beyond the bytes, rising: the array is the bytes, grown with
    // zero bytes to the last one's byte, with these bits set (cbSpill makes
    // it so). Setting the bits of new records, which come at rising
    // locations, appends here and grows nothing.
    std::vector<uint32_t> Tail;
    uint32_t Low = UINT32_MAX, High = 0;  // bit bytes changed: [Low, High)
    uint32_t Count = 0;                   // of set bits, while alive (its bytes 0..3 are written with it)
    bool Alive = false;                   // the array exists now
    bool Fresh = false;                   // ... and is not the stored BLOB (created in the transaction)
    bool Dirty = false;                   // bytes changed since read
    bool Stored = false;                  // the key was stored when the entry was read
    uint16_t Segment = 0;
    uint16_t Field = 0;
    uint32_t Id = 0;      // in byId_ and frontier_
    uint64_t Blob = 0;    // the stored BLOB when the entry was read
    std::string Key;      // a primary key of the entry (the one it was first looked up with)
    TvxWideString Token;  // the spelling new keys are built from: that of the token that created the array
  };
  // Pending: a bit set through pending_ and not yet taken into its entry
  // (OldSize holds the entry's frontier before, Saved its number); taken
  // in, the change becomes a SetBit like any other.
  enum class TKind : uint8_t { SetBit, ClearBit, Emptied, Created, Pending };
  // What an emptied array held, or the spelling before a creation.
  struct TSaved {
    std::vector<uint8_t> Bytes;
    TvxWideString Token;
  };
  struct TUndo {
    TEntry* Entry;
    uint32_t Bit;
    uint32_t OldSize;
    uint32_t Saved;  // in saved_ (Emptied, Created)
    TKind Kind;
    bool WasFresh;
  };

  size_t cbLevelNo() const;
  TEntry& cbEntry(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex);
  // The number of the entry of (segment, token, fieldIndex): found in the
  // table in line (a record's every token passes here), else made.
  uint32_t cbLookUp(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex, const TProbe& probe) {
    if (!byToken_.empty()) {
      const auto size = static_cast<uint32_t>(token.size());
      const size_t mask = byToken_.size() - 1;
      for (size_t at = probe.Hash & mask; byToken_[at].Id != UINT32_MAX; at = (at + 1) & mask) {
        const TSlot& slot = byToken_[at];
        if (slot.Hash != probe.Hash) continue;
        const TName& name = names_[slot.Name];
        if (name.Head == probe.Head && name.Size == size && name.Segment == segment && name.Field == fieldIndex &&
            (size <= 8 || longNames_[name.Long] == token))
          return slot.Id;
      }
    }
    return cbAdd(segment, token, fieldIndex, probe);
  }
  // cbLookUp of a triple the table does not hold: its entry found or made,
  // and a slot for it.
  uint32_t cbAdd(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex, const TProbe& probe);
  void cbLog(TEntry& e, TKind kind, uint32_t bit, std::vector<uint8_t> saved = {}, TvxWideString token = {});
  // The array's length: that of its bytes with the tail put in.
  static uint32_t cbSize(const TEntry& e) {
    return e.Tail.empty() ? static_cast<uint32_t>(e.Bytes.size()) : vxBitArrayHeaderSize + e.Tail.back() / 8 + 1;
  }
  // Puts the tail's bits into the bytes.
  static void cbSpill(TEntry& e);
  // The first bit from which on no bit of the array is set, so that setting
  // one needs no look at the entry; UINT32_MAX when every change must look
  // (no array, or one whose length or count fails the checks of P2).
  static uint32_t cbFrontier(const TEntry& e) {
    if (!e.Alive || e.Bytes.size() < vxBitArrayHeaderSize || e.Count > vxBitArraySegmentSize) return UINT32_MAX;
    return e.Tail.empty() ? static_cast<uint32_t>(e.Bytes.size() - vxBitArrayHeaderSize) * 8 : e.Tail.back() + 1;
  }
  // Takes every pending bit into its entry's tail, entry by entry.
  void cbTakePending();
  // Step on entry `id`: a bit past every bit of the array set as pending ...
  void cbPend(uint32_t id, uint32_t bit);
  // ... any other change made on the entry at once.
  bool cbStepOn(uint32_t id, const TvxWideString& token, uint32_t bit, bool add);
  void cbSetBit(TEntry& e, uint32_t bit);
  bool cbClearBit(TEntry& e, uint32_t bit);
  void cbCreate(TEntry& e, uint32_t bit, const TvxWideString& token);
  void cbUndo(TUndo& u);
  void cbWrite(TEntry& e, TvxTokenKeyIndex* primary, TvxTokenKeyIndex* other);
  void cbChangeKeys(TEntry& e, TvxTokenKeyIndex* primary, TvxTokenKeyIndex* other, bool remove, uint64_t blob);
  void cbClear();
  // Writes every entry into the transaction and forgets them (P4, P6).
  void cbFlush();

  TvxBitArrayPostings* owner_;
  TvxBaseTransaction* transaction_;
  std::unique_ptr<TvxTokenKeyIndex> forward_;
  std::unique_ptr<TvxTokenKeyIndex> reverse_;
  TvxTokenKeyIndex* primary_;  // the forward index, else the reverse one
  TvxTokenKeyIndex* other_;    // the reverse index beside a forward one
  TKey key_;
  // Keys the index takes for one (its key engine's order: with a locale,
  // tokens that differ in their units may be one key), in that order.
  struct TKeyLess {
    using is_transparent = void;  // found by a key in a buffer, without a copy
    TvxBaseKeyEngine* Keys;
    bool operator()(std::string_view a, std::string_view b) const {
      return Keys->CompareKeysFull(a.data(), b.data()) < 0;
    }
  };
  std::map<std::string, std::unique_ptr<TEntry>, TKeyLess> entries_;
  // The entries by the bytes of every key built for them (keys of equal
  // bytes are one key in any order): most look-ups end here.
  std::unordered_map<std::string, TEntry*, TKeyBytesHash, std::equal_to<>> byBytes_;
  // The entries by (segment, field, token units) as cbLookUp met them: the
  // same three always find the same entry while the set keeps it. An open
  // table (a power of two of slots, at most half of them used) of small
  // slots, so that it stays in the processor's cache; a slot's hash and
  // the name it points to (the token's first units, size, segment and
  // field, the whole token kept aside only when it is longer) decide.
  struct TSlot {
    uint64_t Hash = 0;
    uint32_t Name = 0;           // in names_
    uint32_t Id = UINT32_MAX;    // UINT32_MAX: free
  };
  struct TName {
    TTokenHead Head{{0, 0}};
    uint32_t Size = 0;
    uint16_t Segment = 0, Field = 0;
    uint32_t Long = 0;  // in longNames_ (tokens of more than eight units)
  };
  std::vector<TSlot> byToken_;
  std::vector<TName> names_;
  std::vector<TvxWideString> longNames_;
  // The entries by number, and the frontier of each (cbFrontier): small
  // and close together, so that most bits of new records are set reading
  // only the slot, the frontier and the end of pending_.
  std::vector<TEntry*> byId_;
  std::vector<uint32_t> frontier_;
  std::vector<uint32_t> pendingCount_;  // of each entry's bits in pending_
  // Bits set past their entry's frontier, in the order set. Those set on
  // a nested level are logged as Pending changes: the last of them belong,
  // in order, to the Pending changes of the log (a change that takes them
  // in turns every one into a SetBit).
  using TPending = TPendingBits::TItem;
  TPendingBits pending_;
  // Copies the pending bits into `bits` (room for all) grouped by entry:
  // those of entry i from start[i] to start[i + 1], in the order set
  // (nothing logged: no nested level is open).
  void cbGroupPending(std::vector<size_t>& start, TvxScratch<uint32_t>& bits);
  // Sets the `count` grouped pending bits of `e` in its bytes, as taking
  // them in and spilling its tail would.
  static void cbSetGrouped(TEntry& e, const uint32_t* bits, size_t count);
  size_t pendingLogFrom_ = 0;  // no Pending change lies before this one in the log
  size_t byTokenUsed_ = 0;
  std::vector<TUndo> log_;
  std::vector<TSaved> saved_;  // of the log's Emptied and Created changes
  size_t levelNo_ = 0;         // the level of the record change being posted
  // marks_[i]: the log's size when level i + 1 made its first change (P3).
  std::vector<size_t> marks_;
  size_t bytes_ = 0;  // array bytes read or grown since the last write (at least those held)
  std::atomic<bool> holds_{false};  // P7: entries held, or written without success yet
};

TvxBitArrayChangeSet::TvxBitArrayChangeSet(TvxBitArrayPostings* owner, TvxBaseTransaction* transaction)
    : owner_(owner),
      transaction_(transaction),
      forward_(owner->forward_ ? std::make_unique<TvxIndexEngineTokenKeyIndex>(owner->forward_) : nullptr),
      reverse_(owner->reverse_ ? std::make_unique<TvxIndexEngineTokenKeyIndex>(owner->reverse_) : nullptr),
      primary_(forward_ ? forward_.get() : reverse_.get()),
      other_(forward_ ? reverse_.get() : nullptr),
      key_(primary_->GetKeyEngine()),
      entries_(TKeyLess{primary_->GetKeyEngine()}) {}

TvxBitArrayChangeSet::TEntry& TvxBitArrayChangeSet::cbEntry(uint16_t segment, const TvxWideString& token,
                                                            uint16_t fieldIndex) {
  TvxBaseKeyEngine* keys = primary_->GetKeyEngine();
  keys->BuildTokenKey(segment, token, fieldIndex, key_.Get());
  const std::string_view built(static_cast<const char*>(key_.Get()), static_cast<size_t>(keys->GetKeyLength()));
  if (auto known = byBytes_.find(built); known != byBytes_.end()) return *known->second;
  auto it = entries_.find(built);
  if (it != entries_.end()) {
    byBytes_.emplace(built, it->second.get());
    return *it->second;
  }
  std::string raw(built);
  auto e = std::make_unique<TEntry>();
  e->Token = token;
  e->Segment = segment;
  e->Field = fieldIndex;
  int64_t blob = 0;
  if (primary_->Find(transaction_, key_.Get(), blob)) {
    e->Stored = e->Alive = true;
    e->Blob = static_cast<uint64_t>(blob);
    owner_->handler_->ReadBitArray(transaction_, e->Blob, e->Bytes);
    if (e->Bytes.size() >= vxBitArrayHeaderSize) e->Count = vxsr::GetU32(e->Bytes.data());
    bytes_ += e->Bytes.size();
  }
  e->Key = raw;
  e->Id = static_cast<uint32_t>(byId_.size());
  RoomForOne(byId_);
  RoomForOne(frontier_);
  RoomForOne(pendingCount_);
  holds_.store(true, std::memory_order_release);  // P7: before the entry can change
  TEntry* made = entries_.emplace(std::move(raw), std::move(e)).first->second.get();
  byBytes_.emplace(built, made);
  byId_.push_back(made);
  frontier_.push_back(cbFrontier(*made));
  pendingCount_.push_back(0);
  return *made;
}

uint32_t TvxBitArrayChangeSet::cbAdd(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex,
                                     const TProbe& probe) {
  const TTokenHead& head = probe.Head;
  const uint64_t hash = probe.Hash;
  const auto size = static_cast<uint32_t>(token.size());
  size_t mask = byToken_.size() - 1, at = 0;
  // The free slot the triple's probe sequence ends in.
  if (!byToken_.empty())
    for (at = hash & mask; byToken_[at].Id != UINT32_MAX;) at = (at + 1) & mask;
  TEntry& e = cbEntry(segment, token, fieldIndex);
  RoomForOne(names_);
  if (size > 8) RoomForOne(longNames_);
  if (2 * (byTokenUsed_ + 1) > byToken_.size()) {
    // Twice as many slots, the used ones placed anew.
    std::vector<TSlot> old(std::max<size_t>(64, 2 * byToken_.size()));
    old.swap(byToken_);
    mask = byToken_.size() - 1;
    for (const TSlot& slot : old) {
      if (slot.Id == UINT32_MAX) continue;
      size_t to = slot.Hash & mask;
      while (byToken_[to].Id != UINT32_MAX) to = (to + 1) & mask;
      byToken_[to] = slot;
    }
    for (at = hash & mask; byToken_[at].Id != UINT32_MAX;) at = (at + 1) & mask;
  }
  // Nothing fails from here on.
  TName name;
  name.Head = head;
  name.Size = size;
  name.Segment = segment;
  name.Field = fieldIndex;
  if (size > 8) {
    name.Long = static_cast<uint32_t>(longNames_.size());
    longNames_.push_back(token);
  }
  byToken_[at] = TSlot{hash, static_cast<uint32_t>(names_.size()), e.Id};
  names_.push_back(name);
  ++byTokenUsed_;
  return e.Id;
}

size_t TvxBitArrayChangeSet::cbLevelNo() const {
  const TvxBaseTransactionLevel* level = transaction_->GetCurrentLevel();
  return level && level->GetLevelNo() > 0 ? static_cast<size_t>(level->GetLevelNo()) : 0;
}

void TvxBitArrayChangeSet::cbLog(TEntry& e, TKind kind, uint32_t bit, std::vector<uint8_t> saved,
                                 TvxWideString token) {
  const size_t levelNo = levelNo_;
  if (levelNo == 0) return;  // P3: the outermost level's rollback drops everything
  if (marks_.size() > levelNo) marks_.resize(levelNo);
  while (marks_.size() < levelNo) marks_.push_back(log_.size());
  uint32_t at = 0;
  if (kind == TKind::Emptied || kind == TKind::Created) {
    at = static_cast<uint32_t>(saved_.size());
    saved_.push_back({std::move(saved), std::move(token)});
  }
  log_.push_back(TUndo{&e, bit, cbSize(e), at, kind, e.Fresh});
}

void TvxBitArrayChangeSet::cbSpill(TEntry& e) {
  if (e.Tail.empty()) return;
  e.Bytes.resize(cbSize(e), 0);
  for (const uint32_t bit : e.Tail) e.Bytes[vxBitArrayHeaderSize + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  e.Tail.clear();
}

void TvxBitArrayChangeSet::cbSetBit(TEntry& e, uint32_t bit) {
  // P2: the checks of SetBit of the simple handler, in its order.
  if (bit >= vxBitArraySegmentSize) RaiseArray(__LINE__);
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  const uint32_t length = cbSize(e);
  if (length < vxBitArrayHeaderSize) RaiseArray(__LINE__);
  const uint32_t count = e.Count;
  if (at >= e.Bytes.size() && (e.Tail.empty() || bit > e.Tail.back())) {
    // Beyond every bit set: the bit is not set, and goes to the tail (room
    // made first, so that nothing fails once the change is logged).
    if (count == UINT32_MAX) RaiseArray(__LINE__);
    if (e.Tail.size() == e.Tail.capacity()) e.Tail.reserve(std::max<size_t>(8, 2 * e.Tail.size()));
    cbLog(e, TKind::SetBit, bit);
    e.Tail.push_back(bit);
    bytes_ += sizeof(uint32_t);  // its place in the tail
    if (at >= length) {
      e.Low = std::min(e.Low, length);
      bytes_ += at + 1 - length;
    }
    e.Count = count + 1;
    e.Low = std::min(e.Low, at);
    e.High = std::max(e.High, at + 1);
    e.Dirty = true;
    return;
  }
  cbSpill(e);
  if (at < length && (e.Bytes[at] & mask)) RaiseArray(__LINE__);
  if (count == UINT32_MAX) RaiseArray(__LINE__);
  cbLog(e, TKind::SetBit, bit);
  if (at >= length) {
    e.Bytes.resize(at + 1, 0);  // the zero bytes up to the bit's byte (P1)
    e.Low = std::min(e.Low, length);
    bytes_ += at + 1 - length;
  }
  e.Bytes[at] |= mask;
  e.Count = count + 1;
  e.Low = std::min(e.Low, at);
  e.High = std::max(e.High, at + 1);
  e.Dirty = true;
}

bool TvxBitArrayChangeSet::cbClearBit(TEntry& e, uint32_t bit) {
  // P2: the checks of ClearBit of the simple handler, in its order.
  if (bit >= vxBitArraySegmentSize) RaiseArray(__LINE__);
  cbSpill(e);
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  if (at >= e.Bytes.size()) RaiseArray(__LINE__);
  const uint32_t count = e.Count;
  if (count == 0) RaiseArray(__LINE__);
  if (!(e.Bytes[at] & mask)) RaiseArray(__LINE__);
  if (count == 1) {
    // B1: the last bit goes with its array.
    cbLog(e, TKind::Emptied, bit, std::move(e.Bytes));
    e.Bytes.clear();
    e.Alive = false;
    e.Fresh = false;
    return true;
  }
  cbLog(e, TKind::ClearBit, bit);
  e.Count = count - 1;
  e.Bytes[at] = static_cast<uint8_t>(e.Bytes[at] & ~mask);
  e.Low = std::min(e.Low, at);
  e.High = std::max(e.High, at + 1);
  e.Dirty = true;
  return false;
}

void TvxBitArrayChangeSet::cbCreate(TEntry& e, uint32_t bit, const TvxWideString& token) {
  if (bit >= vxBitArraySegmentSize) RaiseArray(__LINE__);
  cbLog(e, TKind::Created, bit, {}, e.Token);
  // The new array's keys are built from this token, as the per-token path
  // builds them (with a locale another spelling may have made the old ones).
  e.Token = token;
  // The count 1, the zero bytes before the bit's byte and that byte (the
  // bit in the tail).
  e.Bytes.assign(vxBitArrayHeaderSize, 0);
  e.Tail.assign(1, bit);
  e.Count = 1;
  e.Alive = true;
  e.Fresh = true;
  bytes_ += cbSize(e);
}

inline void TvxBitArrayChangeSet::cbPend(uint32_t id, uint32_t bit) {
  // Past every bit the array has: not set, and nothing of P2 can refuse
  // it (the frontier says so); the entry takes it later (cbTakePending).
  pending_.ReserveOne();  // nothing fails once the change is logged
  if (levelNo_ > 0) {
    if (marks_.size() > levelNo_) marks_.resize(levelNo_);
    while (marks_.size() < levelNo_) marks_.push_back(log_.size());
    log_.push_back(TUndo{byId_[id], bit, frontier_[id], id, TKind::Pending, false});
  }
  pending_.PushBackReserved(id, bit);
  ++pendingCount_[id];
  frontier_[id] = bit + 1;
  // Two words (its own and at most one naming its bit), more than its
  // place in the tail and, in a tail taken in later, the array's growth:
  // what the set holds stays counted.
  bytes_ += 2 * sizeof(uint32_t);
}

bool TvxBitArrayChangeSet::cbStepOn(uint32_t id, const TvxWideString& token, uint32_t bit, bool add) {
  // Bits of this entry still pending are taken in first (those of others
  // wait: a change of one entry does not look at another).
  if (pendingCount_[id] > 0) cbTakePending();
  TEntry& e = *byId_[id];
  struct TRefresh {  // the frontier follows the entry, also when the change is refused
    TvxBitArrayChangeSet* Set;
    TEntry& E;
    ~TRefresh() { Set->frontier_[E.Id] = cbFrontier(E); }
  } refresh{this, e};
  if (e.Alive && add) {
    cbSetBit(e, bit);
    return false;
  }
  if (e.Alive) return cbClearBit(e, bit) && owner_->directory_;
  if (!add) RaiseIndex("the token to remove has no key");  // T3: never stored
  cbCreate(e, bit, token);
  return owner_->directory_;
}

void TvxBitArrayChangeSet::cbTakePending() {
  if (pending_.empty()) return;
  const size_t n = pending_.size();
  // The Pending changes of the log: those of the last pending bits.
  std::vector<size_t> logged;
  for (size_t i = std::min(pendingLogFrom_, log_.size()); i < log_.size(); ++i)
    if (log_[i].Kind == TKind::Pending) logged.push_back(i);
  const size_t unlogged = n - logged.size();
  auto logOf = [&](size_t k) -> TUndo* { return k >= unlogged ? &log_[logged[k - unlogged]] : nullptr; };
  // A pending bit goes to the end of its entry's tail, its change logged as
  // any set bit (P3).
  auto take = [this](const TPending& p, TUndo* u) {
    TEntry& e = *byId_[p.Id];
    const uint32_t length = cbSize(e);
    const uint32_t at = vxBitArrayHeaderSize + p.Bit / 8;
    e.Tail.push_back(p.Bit);
    --pendingCount_[p.Id];
    if (u) *u = TUndo{&e, p.Bit, length, 0, TKind::SetBit, e.Fresh};
    if (at >= length) e.Low = std::min(e.Low, length);
    ++e.Count;
    e.Low = std::min(e.Low, at);
    e.High = std::max(e.High, at + 1);
    e.Dirty = true;
  };
  const size_t byEntryFrom = vxBitArrayPendingByEntryFrom;
  if (n < byEntryFrom || (byEntryFrom > 0 && n * 4 < byId_.size())) {
    // A few: in the order set; should a tail fail to grow, those taken in
    // leave pending_ and the others stay.
    size_t k = 0;
    try {
      pending_.ForEach([&](const TPending& p) {
        take(p, logOf(k));
        ++k;
      });
    } catch (...) {
      pending_.DropFront(k);
      throw;
    }
    pending_.Clear();
    pendingLogFrom_ = log_.size();
    return;
  }
  // Many: entry by entry, each bit in the order set (rising in its entry),
  // every entry touched once; room first, so that nothing fails once bits
  // are taken in.
  const size_t entries = byId_.size();
  std::vector<uint32_t> start(entries + 1, 0);
  pending_.ForEach([&start](const TPending& p) { ++start[p.Id + 1]; });
  for (size_t i = 0; i < entries; ++i)
    if (const uint32_t count = start[i + 1]) {
      std::vector<uint32_t>& tail = byId_[i]->Tail;
      if (tail.capacity() < tail.size() + count) tail.reserve(std::max(tail.size() + count, 2 * tail.size()));
    }
  for (size_t i = 1; i <= entries; ++i) start[i] += start[i - 1];
  TvxScratch<uint32_t> bits(WholeBlockCount<uint32_t>(n));
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    pending_.ForEach([&](const TPending& p) { bits.Data()[next[p.Id]++] = p.Bit; });
  }
  if (!logged.empty()) {
    // The changes still logged become set bits, each with the length its
    // array had before it.
    std::vector<uint32_t> length(entries, 0);
    for (size_t i = 0; i < entries; ++i)
      if (start[i + 1] > start[i]) length[i] = cbSize(*byId_[i]);
    size_t k = 0;
    pending_.ForEach([&](const TPending& p) {
      if (TUndo* u = logOf(k)) *u = TUndo{byId_[p.Id], p.Bit, length[p.Id], 0, TKind::SetBit, byId_[p.Id]->Fresh};
      length[p.Id] = std::max(length[p.Id], vxBitArrayHeaderSize + p.Bit / 8 + 1);
      ++k;
    });
  }
  for (size_t i = 0; i < entries; ++i) {
    if (start[i + 1] == start[i]) continue;
    TEntry& e = *byId_[i];
    const uint32_t* first = bits.Data() + start[i];
    const uint32_t* last = bits.Data() + start[i + 1] - 1;
    const uint32_t length = cbSize(e);
    const uint32_t low = vxBitArrayHeaderSize + *first / 8;
    e.Tail.insert(e.Tail.end(), first, last + 1);
    if (low >= length) e.Low = std::min(e.Low, length);
    e.Count += static_cast<uint32_t>(last + 1 - first);
    e.Low = std::min(e.Low, low);
    e.High = std::max(e.High, vxBitArrayHeaderSize + *last / 8 + 1);
    e.Dirty = true;
    pendingCount_[i] = 0;
  }
  pending_.Clear();
  pendingLogFrom_ = log_.size();
}

void TvxBitArrayChangeSet::cbUndo(TUndo& u) {
  TEntry& e = *u.Entry;
  const uint32_t at = vxBitArrayHeaderSize + u.Bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (u.Bit % 8));
  if (u.Kind == TKind::SetBit && !e.Tail.empty() && e.Tail.back() == u.Bit && u.OldSize >= e.Bytes.size()) {
    // The last bit of the tail goes: the array is again as long as before.
    --e.Count;
    e.Tail.pop_back();
    e.Fresh = u.WasFresh;
    frontier_[e.Id] = cbFrontier(e);
    return;
  }
  // Any other change was made with the tail empty (put into the bytes
  // first), except a creation, whose undo drops the tail anyway.
  if (u.Kind != TKind::Created) cbSpill(e);
  switch (u.Kind) {
    case TKind::SetBit:
      --e.Count;
      e.Bytes[at] = static_cast<uint8_t>(e.Bytes[at] & ~mask);
      e.Bytes.resize(u.OldSize);
      break;
    case TKind::ClearBit:
      ++e.Count;
      e.Bytes[at] |= mask;
      break;
    case TKind::Emptied:
      e.Bytes = std::move(saved_[u.Saved].Bytes);
      e.Count = 1;  // only the last bit empties an array
      e.Alive = true;
      break;
    case TKind::Created:
      e.Bytes.clear();
      e.Tail.clear();
      e.Count = 0;
      e.Alive = false;
      e.Token = std::move(saved_[u.Saved].Token);
      break;
    case TKind::Pending:
      break;  // undone in LevelRolledBack
  }
  e.Fresh = u.WasFresh;
  frontier_[e.Id] = cbFrontier(e);
  // Dirty, Low and High stay: rewriting bytes as they are stored is harmless.
}

void TvxBitArrayChangeSet::LevelCommitted(TvxBaseTransaction*, int32_t levelNo) {
  // P3: the level's changes now belong to its outer level.
  if (levelNo <= 0 || marks_.size() < static_cast<size_t>(levelNo)) return;
  marks_.resize(static_cast<size_t>(levelNo) - 1);
  if (marks_.empty()) {
    log_.clear();  // the outermost level needs no undo
    pendingLogFrom_ = 0;
    saved_.clear();
  }
}

void TvxBitArrayChangeSet::LevelRolledBack(TvxBaseTransaction*, int32_t levelNo) {
  if (levelNo <= 0) {
    cbClear();  // P3: nothing of the transaction stays
    return;
  }
  if (marks_.size() < static_cast<size_t>(levelNo)) return;  // the level changed nothing
  const size_t mark = marks_[static_cast<size_t>(levelNo) - 1];
  while (log_.size() > mark) {
    TUndo& u = log_.back();
    if (u.Kind == TKind::Pending) {
      // Still pending: the last bit set (every later change is undone).
      VX_ASSERT_INVARIANT(!pending_.empty() && pending_.back().Id == u.Saved && pending_.back().Bit == u.Bit);
      pending_.PopBack();
      --pendingCount_[u.Saved];
      frontier_[u.Saved] = u.OldSize;
    } else {
      if (pendingCount_[u.Entry->Id] > 0) cbTakePending();
      cbUndo(u);
      if (u.Kind == TKind::Emptied || u.Kind == TKind::Created) saved_.resize(u.Saved);
    }
    log_.pop_back();
  }
  marks_.resize(static_cast<size_t>(levelNo) - 1);
  pendingLogFrom_ = std::min(pendingLogFrom_, log_.size());
}

void TvxBitArrayChangeSet::cbClear() {
  byToken_.clear();
  names_.clear();
  longNames_.clear();
  byTokenUsed_ = 0;
  byId_.clear();
  frontier_.clear();
  pendingCount_.clear();
  TPendingBits().Swap(pending_);
  byBytes_.clear();
  entries_.clear();
  log_.clear();
  pendingLogFrom_ = 0;
  saved_.clear();
  marks_.clear();
  bytes_ = 0;
  holds_.store(false, std::memory_order_release);
}

void TvxBitArrayChangeSet::cbChangeKeys(TEntry& e, TvxTokenKeyIndex* primary, TvxTokenKeyIndex* other, bool remove,
                                        uint64_t blob) {
  // T1: the forward key and its reverse key go and come together.
  const auto ref = static_cast<int64_t>(blob);
  if (remove) {
    if (!primary->Delete(transaction_, e.Key.data(), ref)) RaiseIndex("a token key of a bit array cannot be deleted");
  } else {
    primary->GetKeyEngine()->BuildTokenKey(e.Segment, e.Token, e.Field, key_.Get());
    if (!primary->Insert(transaction_, key_.Get(), ref)) RaiseIndex("a token key of a new bit array cannot be inserted");
  }
  if (!other) return;
  TKey key(other->GetKeyEngine());
  other->GetKeyEngine()->BuildTokenKey(e.Segment, e.Token, e.Field, key.Get());
  if (remove) {
    int64_t otherBlob = 0;
    if (!other->Find(transaction_, key.Get(), otherBlob)) RaiseIndex("the reverse token key is missing");
    if (!other->Delete(transaction_, key.Get(), otherBlob)) RaiseIndex("the reverse token key cannot be deleted");
  } else if (!other->Insert(transaction_, key.Get(), ref)) {
    RaiseIndex("the reverse token key of a new bit array cannot be inserted");
  }
}

void TvxBitArrayChangeSet::cbWrite(TEntry& e, TvxTokenKeyIndex* primary, TvxTokenKeyIndex* other) {
  TvxBaseBitArrayStorageHandlerTableEngine* handler = owner_->handler_;
  cbSpill(e);
  // The count goes into its bytes now (an array that was changed holds them).
  if (e.Alive && e.Bytes.size() >= vxBitArrayHeaderSize) vxsr::PutU32(e.Bytes.data(), e.Count);
  if (e.Stored && (!e.Alive || e.Fresh)) {
    // The stored array was emptied (and maybe created again): it goes with its keys.
    handler->DeleteBitArray(transaction_, e.Blob);
    cbChangeKeys(e, primary, other, true, e.Blob);
  }
  if (e.Alive && (e.Fresh || !e.Stored)) {
    const uint64_t blob = handler->CreateBitArrayFrom(transaction_, e.Bytes);
    cbChangeKeys(e, primary, other, false, blob);
    return;
  }
  if (!e.Alive || !e.Dirty) return;
  // In place: the count, then the bit bytes that changed (one write when
  // they lie close to the count). Bytes beyond the stored end lie in
  // [Low, High): the write extends the BLOB.
  const auto size = static_cast<uint32_t>(e.Bytes.size());
  const uint32_t low = std::max(e.Low, vxBitArrayHeaderSize);
  const uint32_t high = std::min(e.High, size);
  if (low >= high) {
    handler->WriteBitArray(transaction_, e.Blob, 0, vxBitArrayHeaderSize, e.Bytes.data());
  } else if (low <= 64) {
    handler->WriteBitArray(transaction_, e.Blob, 0, high, e.Bytes.data());
  } else {
    handler->WriteBitArray(transaction_, e.Blob, 0, vxBitArrayHeaderSize, e.Bytes.data());
    handler->WriteBitArray(transaction_, e.Blob, low, high - low, e.Bytes.data() + low);
  }
}

void TvxBitArrayChangeSet::cbGroupPending(std::vector<size_t>& start, TvxScratch<uint32_t>& bits) {
  // Bucket boundaries from the counts kept per entry, then the bits copied
  // into their entry's bucket in the order set (rising in each entry).
  const size_t entries = byId_.size();
  start.assign(entries + 1, 0);
  for (size_t i = 0; i < entries; ++i) start[i + 1] = start[i] + pendingCount_[i];
  VX_ASSERT_INVARIANT(start[entries] == pending_.size());
  std::vector<size_t> next(start.begin(), start.end() - 1);
  uint32_t* out = bits.Data();
  pending_.ForEach([&](const TPending& p) { out[next[p.Id]++] = p.Bit; });
}

void TvxBitArrayChangeSet::cbSetGrouped(TEntry& e, const uint32_t* bits, size_t count) {
  // As cbTakePending would take them in and cbSpill put them into the
  // bytes: the array grows with zero bytes up to the last bit's byte (none
  // of these bits is set: each lay past the entry's frontier when set, so
  // they rise and lie past every bit the entry has).
  cbSpill(e);
  const auto length = static_cast<uint32_t>(e.Bytes.size());
  const uint32_t lowAt = vxBitArrayHeaderSize + bits[0] / 8, highAt = vxBitArrayHeaderSize + bits[count - 1] / 8;
  if (highAt >= length) e.Bytes.resize(highAt + 1, 0);
  uint8_t* bytes = e.Bytes.data();
  for (size_t i = 0; i < count; ++i)
    bytes[vxBitArrayHeaderSize + bits[i] / 8] |= static_cast<uint8_t>(1u << (bits[i] % 8));
  if (lowAt >= length) e.Low = std::min(e.Low, length);
  e.Count += static_cast<uint32_t>(count);
  e.Low = std::min(e.Low, lowAt);
  e.High = std::max(e.High, highAt + 1);
  e.Dirty = true;
}

void TvxBitArrayChangeSet::cbFlush() {
  if (entries_.empty()) return;
  // With no nested level open nothing is logged (P3): the pending bits are
  // grouped by entry and each entry's go straight into its bytes as it is
  // written, never into tails. Else they are taken in first.
  const bool direct = log_.empty() && !pending_.empty();
  std::vector<size_t> start;
  TvxScratch<uint32_t> bits(direct ? WholeBlockCount<uint32_t>(pending_.size()) : 0);
  if (direct) cbGroupPending(start, bits);
  else cbTakePending();
  // The set is forgotten whatever happens; a failure leaves the
  // transaction able only to roll back.
  auto entries = std::move(entries_);
  cbClear();
  // P7: no write-through until every entry is written; after a failure the
  // transaction may only roll back, and none at all comes.
  holds_.store(true, std::memory_order_release);
  // In key order: the index is filled front to back.
  for (auto& [key, e] : entries) {
    if (direct && start[e->Id + 1] > start[e->Id])
      cbSetGrouped(*e, bits.Data() + start[e->Id], start[e->Id + 1] - start[e->Id]);
    if (e->Stored || e->Alive) cbWrite(*e, primary_, other_);
    std::vector<uint8_t>().swap(e->Bytes);  // the next array spilled takes this memory
  }
  holds_.store(false, std::memory_order_release);
}

void TvxBitArrayChangeSet::PrepareCommit(TvxBaseTransaction*) { cbFlush(); }  // P4

void TvxBitArrayChangeSet::NestedLevelCommitted(TvxBaseTransaction*) {
  // P6: with the outermost level current every change belongs to it.
  const TvxBaseTransactionLevel* level = transaction_->GetCurrentLevel();
  if (bytes_ > vxBitArrayPostingsBudget && level && level->GetLevelNo() == 0 && marks_.empty()) cbFlush();
}

void TvxBitArrayChangeSet::TransactionGone(TvxBaseTransaction*) {
  owner_->sets_.Forget(this);  // frees this set: nothing may follow
}

// ---- the postings of a token index ------------------------------------------------------------------

bool vxBitArrayPostingsEnabled = true;
size_t vxBitArrayPostingsBudget = size_t{64} << 20;
size_t vxBitArrayPendingByEntryFrom = 1024;

TvxBitArrayPostings::TvxBitArrayPostings(TvxBaseIndexEngine* forward, TvxBaseIndexEngine* reverse,
                                         TvxBaseBitArrayStorageHandlerTableEngine* handler, bool directory)
    : forward_(forward), reverse_(reverse), handler_(handler), directory_(directory) {}

TvxBitArrayPostings::~TvxBitArrayPostings() {
  sets_.DropAll([](TvxBitArrayChangeSet*) {});
}

size_t TvxBitArrayPostings::OpenSets() { return sets_.Count(); }

void TvxBitArrayPostings::Post(TvxBaseTransaction* transaction, const TvxWideString* tokens, size_t count,
                               uint16_t fieldIndex, uint32_t location, bool add, const TvxTokenProbe* probes) {
  if (count == 0) return;
  TvxBitArrayChangeSet* set = sets_.For(transaction, true, this);
  set->SetLevel();
  // The tokens' slots, then the names they point to, are asked for from
  // memory first (a step changes neither the table nor the names but when it
  // makes an entry: a probe's slot is looked up again from its hash).
  const uint16_t first = vxLocationSegment(location);
  TvxScratch<TvxBitArrayChangeSet::TProbe, 32> found(count);
  for (size_t i = 0; i < count; ++i)
    found.Data()[i] = set->cbProbe(first, probes ? probes[i] : TvxTokenProbe::Of(tokens[i]), fieldIndex);
  for (size_t i = 0; i < count; ++i) set->cbPrefetchName(found.Data()[i]);
  for (size_t i = 0; i < count; ++i) {
    uint16_t segment = first;
    uint32_t bit = vxLocationBit(location);
    // As the per-token path: a created or emptied array sets or clears its
    // segment's bit in the directory.
    const TvxBitArrayChangeSet::TProbe* probe = &found.Data()[i];
    while (set->Step(segment, tokens[i], fieldIndex, bit, add, probe) && segment != vxSegmentDirectory) {
      bit = segment;
      segment = vxSegmentDirectory;
      probe = nullptr;
    }
  }
}

// ---- main-index token keys ---------------------------------------------------------------------------

bool vxTokenKeyPostingsEnabled = true;
size_t vxTokenKeyPostingsBudget = size_t{64} << 20;

// The keys one transaction holds back for an index: each distinct key once,
// the entries as (reference number, key) pairs.
class TvxTokenKeyChangeSet final : public IvxTransactionWork {
 public:
  TvxTokenKeyChangeSet(TvxTokenKeyPostings* owner, TvxBaseTransaction* transaction)
      : owner_(owner), transaction_(transaction) {}
  ~TvxTokenKeyChangeSet() { csSetHeld(0); }
  TvxBaseTransaction* GetTransaction() const { return transaction_; }
  bool Holding() const { return held_ > 0; }
  // Keeps `count` entries (key, then reference number) on the current level (K3).
  void Keep(const uint8_t* entries, size_t count);
  // Keeps the keys of `count` tokens (TakesTokens) with `ref` likewise.
  void KeepTokens(const TvxWideString* tokens, size_t count, int64_t ref, const TvxTokenProbe* probes);
  // Writes every key held back on the current level (K2, K4, K5).
  void Write();

  void LevelCommitted(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void LevelRolledBack(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void PrepareCommit(TvxBaseTransaction*) override { Write(); }  // K5
  void NestedLevelCommitted(TvxBaseTransaction* transaction) override;
  void TransactionGone(TvxBaseTransaction*) override { owner_->sets_.Forget(this); }  // frees this set
  bool HoldsChanges() const override { return holds_.load(std::memory_order_acquire); }  // K7

 private:
  // An entry is the key's number (its bytes in keyBytes_) in units of 16
  // bits (PutNumberUnits: one unit below 32,768). A record's keys follow a
  // mark of its own, kRecordUnits units (kUnitMark with 14 bits each, the
  // high ones first) holding the number of their reference number
  // (refs_[n]), kept once for all of them; a level's keys (K3) and the keys
  // a bucket holds again (K4) are whole records.
  static constexpr size_t kRecordUnits = 3;
  static size_t csPutRecord(uint16_t* out, uint32_t n) {
    for (size_t k = 0; k < kRecordUnits; ++k)
      out[k] = static_cast<uint16_t>(kUnitMark | ((n >> (kUnitHighBits * (kRecordUnits - 1 - k))) & kUnitHighMask));
    return kRecordUnits;
  }
  // `each(record, n)` is shown every record's mark (true, its reference
  // number's number) and entry (false, its key's number) of `units` in order.
  template <class F>
  static void csForEach(const TChunked<uint16_t>& units, F&& each) {
    uint32_t high = 0, record = 0;
    size_t marked = 0;
    units.ForEach([&](uint16_t u) {
      if ((u & kUnitFinal) == 0) {
        each(false, high << kUnitLowBits | u);
        high = 0;
      } else if ((u & kUnitKind) == kUnitHigh) {
        high = high << kUnitHighBits | (u & kUnitHighMask);
      } else {
        record = record << kUnitHighBits | (u & kUnitHighMask);
        if (++marked == kRecordUnits) {
          each(true, record);
          record = 0;
          marked = 0;
        }
      }
    });
  }
  // The entries and records of `count` units (whole records) at `units`,
  // as many as they were when each took a word of its own: what the
  // budget of K5 counts.
  static size_t csWordsOf(const uint16_t* units, size_t count) {
    size_t entries = 0, marks = 0;
    for (size_t i = 0; i < count; ++i) {
      if ((units[i] & kUnitFinal) == 0) ++entries;
      else if ((units[i] & kUnitKind) == kUnitMark) ++marks;
    }
    return entries + marks / kRecordUnits;
  }
  using TBucket = std::vector<uint16_t>;
  // Keys of shallower levels written on `Level` (K4): Kept[i] those of level i.
  struct TWritten {
    size_t Level;
    std::vector<TBucket> Kept;
  };
  size_t csLevelNo() const;
  void csSetHeld(size_t entries);
  // Adds `count` units (whole records, `words` of them as csWordsOf
  // counts) to those kept on `level` (K3).
  void csAdd(size_t level, const uint16_t* units, size_t count, size_t words);
  // `all` in the index's order into the index, `all` given back as soon as
  // it is read (its chunks then serve the new nodes).
  using TKept = TChunked<uint16_t>;
  void csWriteSorted(TKept& all);

  TvxTokenKeyPostings* owner_;
  TvxBaseTransaction* transaction_;
  // K3: the keys kept, level after level: those of level i from starts_[i]
  // to the start of the next level (the end for the last). A nested level
  // ends by dropping its start (commit) or cutting the keys there
  // (rollback): the keys themselves are never moved for it.
  TKept kept_;
  std::vector<size_t> starts_;
  std::vector<TWritten> written_;
  size_t held_ = 0;  // entries and records in kept_ (csWordsOf)
  bool writing_ = false;  // K7: a write began and has not succeeded
  std::atomic<bool> holds_{false};  // K7: held_ > 0 or writing_
  // The distinct keys met (forgotten when nothing refers to them).
  // An open table of their numbers by the keys' hashes (a power of two of
  // slots, at most half used); the bytes of key n at keyBytes_[n * length].
  struct TSlot {
    uint64_t Hash;
    uint32_t Id;  // UINT32_MAX: free
  };
  std::vector<TSlot> ids_;
  std::vector<uint8_t> keyBytes_;
  size_t distinct_ = 0;
  // The reference numbers of the entries, each record's once (forgotten
  // with the keys' bytes).
  TGrowable<int64_t> refs_;
  // The number of `key` (`length` bytes, `hash` its TKeyBytesHash), made
  // when it is new.
  uint32_t csKeyId(const uint8_t* key, size_t length, uint64_t hash);
  // The keys' numbers by their tokens (TakesTokens), an open table like
  // ids_: a slot's hash, the token's first eight units and its size decide,
  // the units past those compared with its key's.
  struct TTokenSlot {
    uint64_t Hash;
    TTokenHead Head;
    uint32_t Size;
    uint32_t Id;  // UINT32_MAX: free
  };
  std::vector<TTokenSlot> byToken_;
  size_t byTokenUsed_ = 0;
  // The number of the key of `token` (`head` and `hash` its TTokenHead and
  // TokenHash), its key built and numbered by csKeyId when it is new.
  uint32_t csTokenId(const TvxWideString& token, const TTokenHead& head, uint64_t hash);
};

size_t TvxTokenKeyChangeSet::csLevelNo() const {
  const TvxBaseTransactionLevel* level = transaction_->GetCurrentLevel();
  return level && level->GetLevelNo() > 0 ? static_cast<size_t>(level->GetLevelNo()) : 0;
}

void TvxTokenKeyChangeSet::csSetHeld(size_t entries) {
  if ((held_ == 0) != (entries == 0)) owner_->holding_.fetch_add(entries ? 1 : -1, std::memory_order_relaxed);
  held_ = entries;
  holds_.store(held_ > 0 || writing_, std::memory_order_release);
  if (held_ == 0 && written_.empty()) {
    byToken_.clear();
    byTokenUsed_ = 0;
    ids_.clear();
    keyBytes_.clear();
    distinct_ = 0;
    refs_.Truncate(0);
  }
}

void TvxTokenKeyChangeSet::csAdd(size_t level, const uint16_t* units, size_t count, size_t words) {
  while (starts_.size() <= level) starts_.push_back(kept_.size());
  if (starts_.size() == level + 1) {
    kept_.Insert(kept_.size(), units, count);  // the deepest level: at the end
  } else {
    // A shallower level (keys held back again, K4): before the deeper ones.
    kept_.Insert(starts_[level + 1], units, count);
    for (size_t i = level + 1; i < starts_.size(); ++i) starts_[i] += count;
  }
  csSetHeld(held_ + words);
}

void TvxTokenKeyChangeSet::Keep(const uint8_t* entries, size_t count) {
  const size_t level = csLevelNo();
  const size_t stride = owner_->stride_, length = stride - 8;
  // Each entry after its record's mark (a record's keys carry one reference
  // number; a new one starts a record of its own).
  TvxScratch<uint16_t, 192> made((kRecordUnits + kMaxNumberUnits) * count);
  size_t units = 0, words = 0;
  // The keys' slots, then the bytes they point to, are asked for from
  // memory first, so that they come in together.
  TvxScratch<uint64_t, 32> hashes(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t hash =
        TKeyBytesHash{}(std::string_view(reinterpret_cast<const char*>(entries + i * stride), length));
    hashes.Data()[i] = hash;
    if (!ids_.empty()) __builtin_prefetch(&ids_[hash & (ids_.size() - 1)]);
  }
  if (!ids_.empty())
    for (size_t i = 0; i < count; ++i)
      if (const uint32_t id = ids_[hashes.Data()[i] & (ids_.size() - 1)].Id; id != UINT32_MAX)
        __builtin_prefetch(keyBytes_.data() + static_cast<size_t>(id) * length);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* at = entries + i * stride;
    const auto ref = static_cast<int64_t>(vxsr::GetU64(at + length));
    if (i == 0 || vxsr::GetU64(at - 8) != static_cast<uint64_t>(ref)) {
      if (refs_.empty() || refs_.back() != ref) refs_.PushBack(ref);
      units += csPutRecord(made.Data() + units, static_cast<uint32_t>(refs_.size() - 1));
      ++words;
    }
    units += PutNumberUnits(made.Data() + units, csKeyId(at, length, hashes.Data()[i]));
    ++words;
  }
  csAdd(level, made.Data(), units, words);
  // K5: on the outermost level every key belongs to it (a bulk fill, such
  // as a restructure's, makes no nested levels).
  if (held_ * stride > vxTokenKeyPostingsBudget && level == 0) Write();
}

void TvxTokenKeyChangeSet::KeepTokens(const TvxWideString* tokens, size_t count, int64_t ref,
                                      const TvxTokenProbe* probes) {
  const size_t level = csLevelNo();
  TvxScratch<uint16_t, 128> made(kRecordUnits + kMaxNumberUnits * count);
  // The tokens' slots are asked for from memory first, as in Keep.
  if (!byToken_.empty())
    for (size_t i = 0; i < count; ++i) __builtin_prefetch(&byToken_[probes[i].Hash & (byToken_.size() - 1)]);
  if (refs_.empty() || refs_.back() != ref) refs_.PushBack(ref);
  size_t units = csPutRecord(made.Data(), static_cast<uint32_t>(refs_.size() - 1));
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = csTokenId(tokens[i], TTokenHead::Of(probes[i]), probes[i].Hash);
    if (id <= kUnitLowMask) made.Data()[units++] = static_cast<uint16_t>(id);
    else units += PutNumberUnits(made.Data() + units, id);
  }
  csAdd(level, made.Data(), units, count + 1);
  // K5, as Keep.
  if (held_ * owner_->stride_ > vxTokenKeyPostingsBudget && level == 0) Write();
}

uint32_t TvxTokenKeyChangeSet::csTokenId(const TvxWideString& token, const TTokenHead& head, uint64_t hash) {
  const size_t length = owner_->stride_ - 8;
  const auto size = static_cast<uint32_t>(token.size());
  // Units past the eighth against those of a key (its count first, then its units).
  const auto sameRest = [&](uint32_t id) {
    const uint8_t* units = keyBytes_.data() + static_cast<size_t>(id) * length + 2;
    for (size_t k = 8; k < size; ++k)
      if (vxsr::GetU16(units + 2 * k) != static_cast<uint16_t>(token[k])) return false;
    return true;
  };
  size_t mask = byToken_.size() - 1, at = 0;
  if (!byToken_.empty()) {
    for (at = hash & mask; byToken_[at].Id != UINT32_MAX; at = (at + 1) & mask) {
      const TTokenSlot& slot = byToken_[at];
      if (slot.Hash == hash && slot.Head == head && slot.Size == size && (size <= 8 || sameRest(slot.Id)))
        return slot.Id;
    }
  }
  // New: its key built once, numbered as a key posted built would be.
  TKey key(owner_->index_->GetKeyEngine());
  auto* bytes = static_cast<uint8_t*>(key.Get());
  owner_->index_->GetKeyEngine()->BuildTokenKey(0, token, vxWholeRecordField, bytes);
  const uint32_t id =
      csKeyId(bytes, length, TKeyBytesHash{}(std::string_view(reinterpret_cast<const char*>(bytes), length)));
  if (2 * (byTokenUsed_ + 1) > byToken_.size()) {
    // Twice as many slots, the used ones placed anew.
    std::vector<TTokenSlot> old(std::max<size_t>(64, 2 * byToken_.size()), TTokenSlot{0, {{0, 0}}, 0, UINT32_MAX});
    old.swap(byToken_);
    mask = byToken_.size() - 1;
    for (const TTokenSlot& slot : old) {
      if (slot.Id == UINT32_MAX) continue;
      size_t to = slot.Hash & mask;
      while (byToken_[to].Id != UINT32_MAX) to = (to + 1) & mask;
      byToken_[to] = slot;
    }
    for (at = hash & mask; byToken_[at].Id != UINT32_MAX;) at = (at + 1) & mask;
  }
  byToken_[at] = TTokenSlot{hash, head, size, id};
  ++byTokenUsed_;
  return id;
}

uint32_t TvxTokenKeyChangeSet::csKeyId(const uint8_t* key, size_t length, uint64_t hash) {
  size_t mask = ids_.size() - 1, at = 0;
  if (!ids_.empty()) {
    for (at = hash & mask; ids_[at].Id != UINT32_MAX; at = (at + 1) & mask)
      if (ids_[at].Hash == hash && std::memcmp(keyBytes_.data() + ids_[at].Id * length, key, length) == 0)
        return ids_[at].Id;
  }
  if (2 * (distinct_ + 1) > ids_.size()) {
    // Twice as many slots, the used ones placed anew.
    std::vector<TSlot> old(std::max<size_t>(64, 2 * ids_.size()), TSlot{0, UINT32_MAX});
    old.swap(ids_);
    mask = ids_.size() - 1;
    for (const TSlot& slot : old) {
      if (slot.Id == UINT32_MAX) continue;
      size_t to = slot.Hash & mask;
      while (ids_[to].Id != UINT32_MAX) to = (to + 1) & mask;
      ids_[to] = slot;
    }
    for (at = hash & mask; ids_[at].Id != UINT32_MAX;) at = (at + 1) & mask;
  }
  const auto id = static_cast<uint32_t>(distinct_++);
  ids_[at] = TSlot{hash, id};
  keyBytes_.insert(keyBytes_.end(), key, key + length);
  return id;
}

void TvxTokenKeyChangeSet::LevelCommitted(TvxBaseTransaction*, int32_t levelNo) {
  if (levelNo <= 0) return;
  const auto level = static_cast<size_t>(levelNo);
  // K3: the level's keys (and those of deeper ones) belong to its outer level now.
  if (starts_.size() > level) starts_.resize(level);
  // K4: writes of the level are the outer level's; its own keys go with them.
  for (TWritten& w : written_)
    if (w.Level >= level) {
      w.Level = level - 1;
      if (w.Kept.size() > level - 1) w.Kept.resize(level - 1);
    }
  std::erase_if(written_, [](const TWritten& w) { return w.Kept.empty(); });
  csSetHeld(held_);
}

void TvxTokenKeyChangeSet::LevelRolledBack(TvxBaseTransaction*, int32_t levelNo) {
  if (levelNo <= 0) {
    TKept().Swap(kept_);  // K3: nothing of the transaction stays
    starts_.clear();
    written_.clear();
    writing_ = false;
    csSetHeld(0);
    return;
  }
  const auto level = static_cast<size_t>(levelNo);
  if (starts_.size() > level) {
    size_t dropped = 0;
    for (size_t from = starts_[level], end = kept_.size(); from < end;) {
      // (A chunk's units lie together: counted a chunk at a time.)
      const size_t n = std::min(end - from, kept_.RunAt(from));
      dropped += csWordsOf(&kept_[from], n);
      from += n;
    }
    csSetHeld(held_ - dropped);
    kept_.Truncate(starts_[level]);
    starts_.resize(level);
  }
  // K4: the writes are undone; the keys of shallower levels are held back again.
  for (TWritten& w : written_) {
    if (w.Level < level) continue;
    for (size_t i = 0; i < w.Kept.size() && i < level; ++i)
      if (!w.Kept[i].empty()) csAdd(i, w.Kept[i].data(), w.Kept[i].size(), csWordsOf(w.Kept[i].data(), w.Kept[i].size()));
    w.Kept.clear();
  }
  std::erase_if(written_, [](const TWritten& w) { return w.Kept.empty(); });
  csSetHeld(held_);
}

void TvxTokenKeyChangeSet::NestedLevelCommitted(TvxBaseTransaction*) {
  // K5: with the outermost level current every key belongs to it.
  if (held_ * owner_->stride_ > vxTokenKeyPostingsBudget && csLevelNo() == 0) Write();
}

void TvxTokenKeyChangeSet::Write() {
  if (held_ == 0) return;
  const size_t level = csLevelNo();
  TKept all;
  all.Swap(kept_);
  if (level > 0) {
    // K4: a rollback of this level holds those of shallower levels back again.
    std::vector<TBucket> shallower;
    for (size_t i = 0; i < level && i < starts_.size(); ++i) {
      const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : all.size();
      TBucket& bucket = shallower.emplace_back();
      bucket.reserve(end - starts_[i]);
      for (size_t k = starts_[i]; k < end; ++k) bucket.push_back(all[k]);
    }
    if (std::any_of(shallower.begin(), shallower.end(), [](const TBucket& b) { return !b.empty(); }))
      written_.push_back({level, std::move(shallower)});
  }
  starts_.clear();
  writing_ = true;  // K7: no write-through until every key is in
  try {
    csWriteSorted(all);
  } catch (...) {
    transaction_->btMarkCorrupt();  // K5: part of the keys may be written
    csSetHeld(0);                   // K7: still holding, until the rollback
    throw;
  }
  writing_ = false;
  csSetHeld(held_);
}

void TvxTokenKeyChangeSet::csWriteSorted(TKept& all) {
  TvxBaseIndexEngine* index = owner_->index_;
  TvxBaseKeyEngine* keys = index->GetKeyEngine();
  const size_t length = owner_->stride_ - 8;
  // The distinct keys in the key engine's order, keys it takes for one
  // sharing a rank; the entries follow by rank and, within one, by
  // reference number.
  const size_t distinct = distinct_;
  auto bytes = [&](uint32_t id) { return keyBytes_.data() + static_cast<size_t>(id) * length; };
  std::vector<uint32_t> byKey(distinct);
  for (size_t d = 0; d < distinct; ++d) byKey[d] = static_cast<uint32_t>(d);
  std::sort(byKey.begin(), byKey.end(),
            [&](uint32_t a, uint32_t b) { return keys->CompareKeys(bytes(a), bytes(b), 0, 0) < 0; });
  std::vector<uint32_t> rank(distinct);
  uint32_t ranks = 0;
  for (size_t k = 0; k < distinct; ++k) {
    if (k > 0 && keys->CompareKeys(bytes(byKey[k - 1]), bytes(byKey[k]), 0, 0) != 0) ++ranks;
    rank[byKey[k]] = ranks;
  }
  std::vector<uint32_t> start(static_cast<size_t>(ranks) + 2, 0);
  size_t count = 0;  // entries (the records' marks left out)
  csForEach(all, [&](bool record, uint32_t w) {
    if (record) return;
    ++start[rank[w] + 1];
    ++count;
  });
  for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  // The entries' reference numbers in that order (read once, in their
  // order): with one key a rank (always without a locale) an entry's key is
  // its rank's, else each entry's key is kept beside.
  const bool keyARank = distinct > 0 && static_cast<size_t>(ranks) + 1 == distinct;
  TvxScratch<uint32_t> sorted(WholeBlockCount<uint32_t>(count));
  TvxScratch<uint32_t> sortedKeys(keyARank ? 0 : WholeBlockCount<uint32_t>(count));
  uint32_t* out = sorted.Data();
  uint32_t* outKeys = sortedKeys.Data();
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    uint32_t ref = 0;
    if (keyARank) {
      csForEach(all, [&](bool record, uint32_t w) {
        if (record) ref = w;
        else out[next[rank[w]]++] = ref;
      });
    } else {
      csForEach(all, [&](bool record, uint32_t w) {
        if (record) {
          ref = w;
          return;
        }
        const uint32_t at = next[rank[w]]++;
        out[at] = ref;
        outKeys[at] = w;
      });
    }
  }
  TKept().Swap(all);  // its pages serve the nodes below
  bool clash = false;
  const int64_t* refs = refs_.begin();
  for (size_t r = 0; r + 1 < start.size(); ++r) {
    uint32_t* from = out + start[r];
    uint32_t* to = out + start[r + 1];
    const auto byRef = [refs](uint32_t a, uint32_t b) { return refs[a] < refs[b]; };
    if (!std::is_sorted(from, to, byRef)) {
      if (keyARank) {
        std::stable_sort(from, to, byRef);
      } else {
        // The keys move with their entries.
        struct TEntry {
          uint32_t Ref, Key;
        };
        std::vector<TEntry> rankEntries;
        rankEntries.reserve(static_cast<size_t>(to - from));
        for (uint32_t* it = from; it != to; ++it) rankEntries.push_back({*it, outKeys[it - out]});
        std::stable_sort(rankEntries.begin(), rankEntries.end(),
                         [refs](const TEntry& a, const TEntry& b) { return refs[a.Ref] < refs[b.Ref]; });
        for (size_t k = 0; k < rankEntries.size(); ++k) {
          from[k] = rankEntries[k].Ref;
          outKeys[from - out + static_cast<ptrdiff_t>(k)] = rankEntries[k].Key;
        }
      }
    }
    for (uint32_t* it = from; it + 1 < to && !clash; ++it) clash = refs[*it] == refs[*(it + 1)];
  }
  // Nothing is held back now: the index's own operations below settle
  // nothing (K2). The keys' bytes stay for the load (those of written
  // levels stay in the set anyway).
  std::vector<uint8_t> keyBytes;
  TGrowable<int64_t> refNumbers;
  if (written_.empty()) {
    keyBytes.swap(keyBytes_);
    refNumbers.Swap(refs_);
    refs = refNumbers.begin();
  }
  const uint8_t* arena = keyBytes.empty() ? keyBytes_.data() : keyBytes.data();
  csSetHeld(0);
  // The key of entry i, asked for with rising i: its rank's, found by
  // walking the ranks along.
  size_t rankAt = 0, rankEnd = 0;
  const uint8_t* rankKey = nullptr;
  auto keyOf = [&](size_t i) {
    if (!keyARank) return arena + static_cast<size_t>(outKeys[i]) * length;
    if (i >= rankEnd) {
      while (i >= start[rankAt + 1]) ++rankAt;
      rankEnd = start[rankAt + 1];
      rankKey = arena + static_cast<size_t>(byKey[rankAt]) * length;
    }
    return rankKey;
  };
  // K5: an empty index is built bottom-up, any other takes the keys in order.
  // The reference numbers of a key's entries lie far apart: each is asked
  // for from memory a little ahead of its entry.
  constexpr size_t kAhead = 16;
  // A leaf's entries are written into it in one run: the key and the
  // reference number of each straight into its place, a rank's key read
  // once for all of its entries there.
  const auto fillRun = [&](size_t next, size_t n, uint8_t* entries, size_t stride, size_t refAt) {
    const int64_t* numbers = refs;
    const uint32_t* order = out;
    const size_t keyLength = length, total = count, end = next + n;
    for (size_t i = next; i < end;) {
      const uint8_t* key = keyOf(i);
      const size_t until = keyARank ? std::min(end, rankEnd) : i + 1;
      for (; i < until; ++i, entries += stride) {
        if (i + kAhead < total) __builtin_prefetch(&numbers[order[i + kAhead]]);
        CopyKey(entries, key, keyLength);
        vxsr::PutU64(entries + refAt, static_cast<uint64_t>(numbers[order[i]]));
      }
    }
  };
  if (!clash && index->ieLoadSortedRuns(transaction_, count, fillRun)) return;
  rankAt = rankEnd = 0;
  if (!clash && index->ieLoadSorted(transaction_, count, [&](size_t i, const uint8_t*& key) {
        if (i + kAhead < count) __builtin_prefetch(&refs[out[i + kAhead]]);
        key = keyOf(i);
        return refs[out[i]];
      }))
    return;
  rankAt = rankEnd = 0;
  for (size_t i = 0; i < count; ++i)
    if (!index->KeyInsert(transaction_, keyOf(i), nullptr, refs[out[i]])) owner_->kpRefuse();
}

// ---- the keeper of an index ---------------------------------------------------------------------------------

namespace {
TvxPadlock& KeeperPadlock() {
  static TvxPadlock padlock;
  return padlock;
}
}  // namespace

TvxTokenKeyPostings* TvxTokenKeyPostings::For(TvxBaseIndexEngine* index) {
  if (!index) return nullptr;
  TvxPadlockGuard g(KeeperPadlock());  // cursors of a table may be made on several threads
  if (IvxDeferredIndexKeys* keeper = index->ieGetDeferredKeys()) return dynamic_cast<TvxTokenKeyPostings*>(keeper);
  // K1 rests on entries that carry reference numbers.
  if (!vxTokenKeyPostingsEnabled || !index->GetDuplicates() || index->GetDuplicatesOnlyNull() || index->GetRefKey())
    return nullptr;
  auto keeper = std::make_unique<TvxTokenKeyPostings>(index);
  TvxTokenKeyPostings* raw = keeper.get();
  index->ieSetDeferredKeys(std::move(keeper));
  return raw;
}

TvxTokenKeyPostings::TvxTokenKeyPostings(TvxBaseIndexEngine* index)
    : index_(index), stride_(static_cast<size_t>(index->GetKeyEngine()->GetKeyLength()) + 8) {
  // K1: keys of one record that the key engine takes for one, found next
  // to each other in its order. Without a locale they are the keys with the
  // same count and units: the same bytes before the location.
  const size_t length = stride_ - 8;
  const auto* tokens = dynamic_cast<TvxBaseTokenKeyEngine*>(index->GetKeyEngine());
  byBytes_ = tokens && tokens->GetSettings().Locale == 0;
  decisive_ = byBytes_ && tokens->GetSettings().IncludeLocation ? length - 4 : length;
  takesTokens_ = byBytes_ && !tokens->GetSettings().IncludeLocation &&
                 dynamic_cast<TvxMainIndexTokenKeyEngine*>(index->GetKeyEngine()) != nullptr &&
                 length == 2 + 2 * static_cast<size_t>(tokens->GetSettings().MaxTokenSize);
}

TvxTokenKeyPostings::~TvxTokenKeyPostings() {
  sets_.DropAll([](TvxTokenKeyChangeSet* set) {
    // Keys the transaction's records need are lost with the index: it may only roll back.
    if (set->Holding()) set->GetTransaction()->btMarkCorrupt();
  });
}

size_t TvxTokenKeyPostings::OpenSets() { return sets_.Count(); }

void TvxTokenKeyPostings::Post(TvxBaseTransaction* transaction, const uint8_t* entries, size_t count,
                               bool distinct) {
  if (count == 0) return;
  if (!distinct || !byBytes_) {
    TvxBaseKeyEngine* keys = index_->GetKeyEngine();
    const bool byBytes = byBytes_;
    const size_t decisive = decisive_;
    auto order = [&](const uint8_t* a, const uint8_t* b) {
      return byBytes ? std::memcmp(a, b, decisive) : keys->CompareKeys(a, b, 0, 0);
    };
    TvxScratch<const uint8_t*, 32> sorted(count);
    const uint8_t** first = sorted.Data();
    for (size_t i = 0; i < count; ++i) first[i] = entries + i * stride_;
    std::sort(first, first + count, [&](const uint8_t* a, const uint8_t* b) { return order(a, b) < 0; });
    for (size_t i = 1; i < count; ++i)
      if (order(first[i - 1], first[i]) == 0) kpRefuse();
  }
  sets_.For(transaction, true, this)->Keep(entries, count);
}

void TvxTokenKeyPostings::PostTokens(TvxBaseTransaction* transaction, const TvxWideString* tokens, size_t count,
                                     int64_t refNr, const TvxTokenProbe* probes) {
  if (count == 0) return;
  VX_ASSERT_INVARIANT(takesTokens_);
  // K1: distinct tokens, distinct keys.
  sets_.For(transaction, true, this)->KeepTokens(tokens, count, refNr, probes);
}

void TvxTokenKeyPostings::kpRefuse() {
  throw EvxMainIndexTokenIndexCursorEngineException::CreateCodeMsg(kKeyViolation,
                                                                   "Key violation: a token key cannot be inserted");
}

void TvxTokenKeyPostings::Settle(TvxBaseTransaction* transaction) {
  // K2: nothing to look up while no transaction holds keys back.
  if (holding_.load(std::memory_order_relaxed) == 0) return;
  if (TvxTokenKeyChangeSet* set = sets_.For(transaction, false, this))
    if (set->Holding()) set->Write();
}
