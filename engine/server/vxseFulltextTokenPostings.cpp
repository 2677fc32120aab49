// Bit-array token postings of a transaction, kept in memory until its commit.
#include "vxseFulltextTokenPostings.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vxsdKeyEngineBase.h"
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

}  // namespace

// ---- the change set of one transaction -------------------------------------------------------------

class TvxBitArrayChangeSet final : public IvxTransactionWork {
 public:
  TvxBitArrayChangeSet(TvxBitArrayPostings* owner, TvxBaseTransaction* transaction);
  ~TvxBitArrayChangeSet() = default;
  TvxBaseTransaction* GetTransaction() const { return transaction_; }

  // One step of a posting on the array of (segment, token, field); answers
  // whether the array was created or emptied (P1, as the per-token path).
  bool Step(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex, uint32_t bit, bool add);

  void LevelCommitted(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void LevelRolledBack(TvxBaseTransaction* transaction, int32_t levelNo) override;
  void PrepareCommit(TvxBaseTransaction* transaction) override;
  void NestedLevelCommitted(TvxBaseTransaction* transaction) override;
  void TransactionGone(TvxBaseTransaction* transaction) override;

 private:
  struct TEntry {
    std::string Key;      // a primary key of the entry (the one it was first looked up with)
    TvxWideString Token;  // the spelling new keys are built from: that of the token that created the array
    uint16_t Segment = 0;
    uint16_t Field = 0;
    bool Stored = false;  // the key was stored when the entry was read
    uint64_t Blob = 0;    // its BLOB then
    bool Alive = false;   // the array exists now
    bool Fresh = false;   // ... and is not the stored BLOB (created in the transaction)
    bool Dirty = false;   // bytes changed since read
    uint32_t Low = UINT32_MAX, High = 0;  // bit bytes changed: [Low, High)
    std::vector<uint8_t> Bytes;           // while alive
  };
  enum class TKind : uint8_t { SetBit, ClearBit, Emptied, Created };
  struct TUndo {
    TEntry* Entry;
    TKind Kind;
    bool WasFresh;
    uint32_t Bit;
    size_t OldSize;
    std::vector<uint8_t> Saved;  // the bytes of an emptied array
    TvxWideString Token;         // the spelling before a creation
  };

  TEntry& cbEntry(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex);
  void cbLog(TEntry& e, TKind kind, uint32_t bit, std::vector<uint8_t> saved = {}, TvxWideString token = {});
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
  std::vector<TUndo> log_;
  // marks_[i]: the log's size when level i + 1 made its first change (P3).
  std::vector<size_t> marks_;
  size_t bytes_ = 0;  // array bytes read or grown since the last write (at least those held)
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
  auto it = entries_.find(built);
  if (it != entries_.end()) return *it->second;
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
    bytes_ += e->Bytes.size();
  }
  e->Key = raw;
  return *entries_.emplace(std::move(raw), std::move(e)).first->second;
}

void TvxBitArrayChangeSet::cbLog(TEntry& e, TKind kind, uint32_t bit, std::vector<uint8_t> saved,
                                 TvxWideString token) {
  const TvxBaseTransactionLevel* level = transaction_->GetCurrentLevel();
  const size_t levelNo = level && level->GetLevelNo() > 0 ? static_cast<size_t>(level->GetLevelNo()) : 0;
  if (levelNo == 0) return;  // P3: the outermost level's rollback drops everything
  if (marks_.size() > levelNo) marks_.resize(levelNo);
  while (marks_.size() < levelNo) marks_.push_back(log_.size());
  log_.push_back(TUndo{&e, kind, e.Fresh, bit, e.Bytes.size(), std::move(saved), std::move(token)});
}

void TvxBitArrayChangeSet::cbSetBit(TEntry& e, uint32_t bit) {
  // P2: the checks of SetBit of the simple handler, in its order.
  if (bit >= vxBitArraySegmentSize) RaiseArray(__LINE__);
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  const auto length = static_cast<uint32_t>(e.Bytes.size());
  if (length < vxBitArrayHeaderSize) RaiseArray(__LINE__);
  if (at < length && (e.Bytes[at] & mask)) RaiseArray(__LINE__);
  const uint32_t count = vxsr::GetU32(e.Bytes.data());
  if (count == UINT32_MAX) RaiseArray(__LINE__);
  cbLog(e, TKind::SetBit, bit);
  if (at >= length) {
    e.Bytes.resize(at + 1, 0);  // the zero bytes up to the bit's byte (P1)
    e.Low = std::min(e.Low, length);
    bytes_ += at + 1 - length;
  }
  e.Bytes[at] |= mask;
  vxsr::PutU32(e.Bytes.data(), count + 1);
  e.Low = std::min(e.Low, at);
  e.High = std::max(e.High, at + 1);
  e.Dirty = true;
}

bool TvxBitArrayChangeSet::cbClearBit(TEntry& e, uint32_t bit) {
  // P2: the checks of ClearBit of the simple handler, in its order.
  if (bit >= vxBitArraySegmentSize) RaiseArray(__LINE__);
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  if (at >= e.Bytes.size()) RaiseArray(__LINE__);
  const uint32_t count = vxsr::GetU32(e.Bytes.data());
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
  vxsr::PutU32(e.Bytes.data(), count - 1);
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
  // The count 1, the zero bytes before the bit's byte and that byte.
  e.Bytes.assign(vxBitArrayHeaderSize + bit / 8 + 1, 0);
  vxsr::PutU32(e.Bytes.data(), 1);
  e.Bytes.back() = static_cast<uint8_t>(1u << (bit % 8));
  e.Alive = true;
  e.Fresh = true;
  bytes_ += e.Bytes.size();
}

bool TvxBitArrayChangeSet::Step(uint16_t segment, const TvxWideString& token, uint16_t fieldIndex, uint32_t bit,
                                bool add) {
  TEntry& e = cbEntry(segment, token, fieldIndex);
  if (e.Alive && add) {
    cbSetBit(e, bit);
    return false;
  }
  if (e.Alive) return cbClearBit(e, bit) && owner_->directory_;
  if (!add) RaiseIndex("the token to remove has no key");  // T3: never stored
  cbCreate(e, bit, token);
  return owner_->directory_;
}

void TvxBitArrayChangeSet::cbUndo(TUndo& u) {
  TEntry& e = *u.Entry;
  const uint32_t at = vxBitArrayHeaderSize + u.Bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (u.Bit % 8));
  switch (u.Kind) {
    case TKind::SetBit:
      vxsr::PutU32(e.Bytes.data(), vxsr::GetU32(e.Bytes.data()) - 1);
      e.Bytes[at] = static_cast<uint8_t>(e.Bytes[at] & ~mask);
      e.Bytes.resize(u.OldSize);
      break;
    case TKind::ClearBit:
      vxsr::PutU32(e.Bytes.data(), vxsr::GetU32(e.Bytes.data()) + 1);
      e.Bytes[at] |= mask;
      break;
    case TKind::Emptied:
      e.Bytes = std::move(u.Saved);
      e.Alive = true;
      break;
    case TKind::Created:
      e.Bytes.clear();
      e.Alive = false;
      e.Token = std::move(u.Token);
      break;
  }
  e.Fresh = u.WasFresh;
  // Dirty, Low and High stay: rewriting bytes as they are stored is harmless.
}

void TvxBitArrayChangeSet::LevelCommitted(TvxBaseTransaction*, int32_t levelNo) {
  // P3: the level's changes now belong to its outer level.
  if (levelNo <= 0 || marks_.size() < static_cast<size_t>(levelNo)) return;
  marks_.resize(static_cast<size_t>(levelNo) - 1);
  if (marks_.empty()) log_.clear();  // the outermost level needs no undo
}

void TvxBitArrayChangeSet::LevelRolledBack(TvxBaseTransaction*, int32_t levelNo) {
  if (levelNo <= 0) {
    cbClear();  // P3: nothing of the transaction stays
    return;
  }
  if (marks_.size() < static_cast<size_t>(levelNo)) return;  // the level changed nothing
  const size_t mark = marks_[static_cast<size_t>(levelNo) - 1];
  while (log_.size() > mark) {
    cbUndo(log_.back());
    log_.pop_back();
  }
  marks_.resize(static_cast<size_t>(levelNo) - 1);
}

void TvxBitArrayChangeSet::cbClear() {
  entries_.clear();
  log_.clear();
  marks_.clear();
  bytes_ = 0;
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

void TvxBitArrayChangeSet::cbFlush() {
  if (entries_.empty()) return;
  // The set is forgotten whatever happens; a failure leaves the
  // transaction able only to roll back.
  auto entries = std::move(entries_);
  cbClear();
  // In key order: the index is filled front to back.
  for (auto& [key, e] : entries)
    if (e->Stored || e->Alive) cbWrite(*e, primary_, other_);
}

void TvxBitArrayChangeSet::PrepareCommit(TvxBaseTransaction*) { cbFlush(); }  // P4

void TvxBitArrayChangeSet::NestedLevelCommitted(TvxBaseTransaction*) {
  // P6: with the outermost level current every change belongs to it.
  const TvxBaseTransactionLevel* level = transaction_->GetCurrentLevel();
  if (bytes_ > vxBitArrayPostingsBudget && level && level->GetLevelNo() == 0 && marks_.empty()) cbFlush();
}

void TvxBitArrayChangeSet::TransactionGone(TvxBaseTransaction*) {
  owner_->bpForget(this);  // frees this set: nothing may follow
}

// ---- the postings of a token index ------------------------------------------------------------------

bool vxBitArrayPostingsEnabled = true;
size_t vxBitArrayPostingsBudget = size_t{64} << 20;

TvxBitArrayPostings::TvxBitArrayPostings(TvxBaseIndexEngine* forward, TvxBaseIndexEngine* reverse,
                                         TvxBaseBitArrayStorageHandlerTableEngine* handler, bool directory)
    : forward_(forward), reverse_(reverse), handler_(handler), directory_(directory) {}

TvxBitArrayPostings::~TvxBitArrayPostings() {
  if (!bm_) return;
  // P5: the buffer manager's padlock first, as a transaction's end takes it.
  TvxPadlockGuard outer(bm_->GetPadlock());
  TvxPadlockGuard g(padlock_);
  for (auto& [transaction, set] : sets_) transaction->btRemoveWork(set.get());
  sets_.clear();
}

TvxBitArrayChangeSet* TvxBitArrayPostings::bpSetFor(TvxBaseTransaction* transaction) {
  {
    TvxPadlockGuard g(padlock_);
    auto it = sets_.find(transaction);
    if (it != sets_.end()) return it->second.get();
  }
  // Only the transaction's own thread makes its set (P5).
  auto set = std::make_unique<TvxBitArrayChangeSet>(this, transaction);
  TvxBitArrayChangeSet* raw = set.get();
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

void TvxBitArrayPostings::bpForget(TvxBitArrayChangeSet* set) {
  TvxPadlockGuard g(padlock_);
  auto it = sets_.find(set->GetTransaction());
  if (it != sets_.end() && it->second.get() == set) sets_.erase(it);
}

size_t TvxBitArrayPostings::OpenSets() {
  TvxPadlockGuard g(padlock_);
  return sets_.size();
}

void TvxBitArrayPostings::Post(TvxBaseTransaction* transaction, const TvxWideString& token, uint16_t fieldIndex,
                               uint32_t location, bool add) {
  TvxBitArrayChangeSet* set = bpSetFor(transaction);
  uint16_t segment = vxLocationSegment(location);
  uint32_t bit = vxLocationBit(location);
  // As the per-token path: a created or emptied array sets or clears its
  // segment's bit in the directory.
  while (set->Step(segment, token, fieldIndex, bit, add) && segment != vxSegmentDirectory) {
    bit = segment;
    segment = vxSegmentDirectory;
  }
}
