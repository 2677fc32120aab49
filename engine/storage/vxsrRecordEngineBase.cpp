// Kind base of the record engines ("Record" kind).
#include "vxsrRecordEngineBase.h"

#include <algorithm>

#include "vxsdFilterEngineBase.h"
#include "vxsrBlockAccess.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseRecordEngine, "Record")

namespace {

TvxBlockAccess* AccessOf(TvxBaseRecordDescriptor* descriptor, const TvxBlockAccessArray& accesses) {
  const int32_t file = descriptor ? descriptor->GetFileNumber() : 0;
  if (file < 0 || static_cast<size_t>(file) >= accesses.size() || !accesses[static_cast<size_t>(file)])
    throw EvxBaseRecordEngineException::CreateCodeFmt(vxec::InvalidParameter, "Invalid file number: %d", file);
  return accesses[static_cast<size_t>(file)];
}

uint16_t RecordLengthOf(TvxBaseRecordDescriptor* descriptor) {
  if (!descriptor) return 0;
  auto* table = static_cast<TvxBaseTableDescriptor*>(descriptor->GetAncestor(TvxBaseTableDescriptor::ClassInfo()));
  if (!table) return 0;
  const int32_t length = table->GetFieldsDescriptor()->GetRecordLength();
  if (length < 0 || length > 0xFFFF)
    throw EvxBaseRecordEngineException::CreateCodeMsg(vxec::RecordTooLarge, "Maximum record size has been exceeded");
  return static_cast<uint16_t>(length);
}

}  // namespace

TvxBaseRecordEngine::TvxBaseRecordEngine(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction*,
                                         const TvxBlockAccessArray& accesses)
    : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
      access_(AccessOf(descriptor, accesses)),
      recordLength_(RecordLengthOf(descriptor)),
      buffer_(new uint8_t[recordLength_ ? recordLength_ : 1]()) {}

TvxBaseRecordEngine::~TvxBaseRecordEngine() = default;  // W2: TvxKeptBlockOwner gives the pins back

void TvxBaseRecordEngine::RecordWalk(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current,
                                     bool forward, TvxRecordWalkCache& walk) {
  walk.Forget();
  if (forward)
    RecordGetNext(t, ref, buffer, current);
  else
    RecordGetPrior(t, ref, buffer, current);
}

void TvxBaseRecordEngine::RecordInsertMany(TvxBaseTransaction* t, size_t count, const uint8_t* records,
                                           size_t stride, uint64_t* refs) {
  for (size_t i = 0; i < count; ++i) RecordInsert(t, refs[i], records + i * stride);
}

size_t TvxBaseRecordEngine::RecordWalkMany(TvxBaseTransaction* t, uint64_t& ref, uint64_t current, uint8_t* out,
                                           size_t stride, size_t max, TvxRecordWalkCache& walk) {
  ref = 0;
  size_t n = 0;
  for (; n < max; ++n) {
    uint64_t found = 0;
    RecordWalk(t, found, out + n * stride, current, true, walk);
    if (found == 0) break;
    ref = current = found;
  }
  return n;
}

void TvxBaseRecordEngine::RecordGetKept(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref,
                                        TvxRecordWalkCache& walk) {
  walk.Forget();
  RecordGet(t, buffer, ref);
}

void TvxBaseRecordEngine::RecordGetHeld(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref, TvxHeldWrite& held) {
  held.Forget();
  RecordGet(t, buffer, ref);
}

void TvxBaseRecordEngine::RecordModifyHeld(TvxBaseTransaction* t, const uint8_t* record, uint64_t ref,
                                           TvxHeldWrite&) {
  RecordModify(t, record, nullptr, ref);
}

bool TvxBaseRecordEngine::rePasses(TvxBaseFilterEngine* filter, const uint8_t* record) {
  return !filter || !filter->GetActive() || filter->MatchRecord(record);
}

void TvxBaseRecordEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  if (TvxBaseRecordDescriptor* d = table->GetRecordDescriptor())
    CheckEngineDescriptor<TvxBaseRecordEngine>(d, d->GetRecordEngine());
}

TvxBaseRecordEngine* TvxBaseRecordEngine::FromDictionary(TvxBaseTableDescriptor* table,
                                                         TvxBaseTransaction* transaction,
                                                         const TvxBlockAccessArray& accesses) {
  return FromDescriptor(table->GetRecordDescriptor(), transaction, accesses);
}

TvxBaseRecordEngine* TvxBaseRecordEngine::FromDescriptor(TvxBaseRecordDescriptor* descriptor,
                                                         TvxBaseTransaction* transaction,
                                                         const TvxBlockAccessArray& accesses) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseRecordEngine>(descriptor->GetRecordEngine())->Create(descriptor, transaction, accesses);
}

void vxsrRecordEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseRecordEngine::Kind()); }

void vxsrRecordEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseRecordEngine::Kind());
  TvxBaseRecordEngine::ClassRegistry().reset();
}

// ---- pending counts --------------------------------------------------------------------------
TvxPendingCount::~TvxPendingCount() {
  // An engine freed inside the transaction: its count goes with it.
  if (TvxBaseTransaction* owner = owner_.exchange(nullptr, std::memory_order_acq_rel)) owner->btRemoveWork(this);
}

void TvxPendingCount::pcClear() {
  levels_.clear();
  total_ = 0;
  held_.store(false, std::memory_order_release);
  pcForget();
  owner_.store(nullptr, std::memory_order_release);  // last: another transaction may claim it now
}

bool TvxPendingCount::pcAdd(TvxBaseTransaction* transaction, TvxBlockAccess* access, int32_t delta) {
  if (!transaction || !transaction->btIsNested()) return false;
  if (!access || access->GetFile()->bfNoRollbackCopy()) return false;
  const auto level = static_cast<size_t>(transaction->GetCurrentLevel()->GetLevelNo());
  // A count the transaction owns was claimed after the test below: a row's
  // count skips it.
  if (!pcOwnedBy(transaction)) {
    if (!transaction->btPreparesWork()) return false;
    TvxBaseTransaction* none = nullptr;
    if (!owner_.compare_exchange_strong(none, transaction, std::memory_order_acq_rel)) return false;
    // Claimed: the count starts from nothing for this transaction.
    levels_.clear();
    total_ = 0;
    try {
      levels_.resize(level + 1, 0);
      transaction->btAddWork(this);
    } catch (...) {
      pcClear();
      return false;
    }
  } else if (level >= levels_.size()) {
    levels_.resize(level + 1, 0);  // a failure leaves the count as it was
  }
  levels_[level] += delta;
  total_ += delta;
  pcSetHeld();
  return true;
}

int64_t TvxPendingCount::pcOf(const TvxBaseTransaction* transaction) const {
  // Nothing kept for any transaction (the owner set the flag itself when it
  // counted): the usual case reads the flag alone.
  if (!transaction || !held_.load(std::memory_order_acquire)) return 0;
  return pcOwnedBy(transaction) ? total_ : 0;
}

void TvxPendingCount::LevelCommitted(TvxBaseTransaction* transaction, int32_t levelNo) {
  if (!pcOwnedBy(transaction) || levelNo <= 0 || static_cast<size_t>(levelNo) >= levels_.size()) return;
  levels_[static_cast<size_t>(levelNo) - 1] += levels_[static_cast<size_t>(levelNo)];
  levels_[static_cast<size_t>(levelNo)] = 0;
}

void TvxPendingCount::LevelRolledBack(TvxBaseTransaction* transaction, int32_t levelNo) {
  if (!pcOwnedBy(transaction)) return;
  for (size_t i = static_cast<size_t>(std::max(levelNo, 0)); i < levels_.size(); ++i) {
    total_ -= levels_[i];
    levels_[i] = 0;
  }
  pcSetHeld();
  pcForget();
}

void TvxPendingCount::PrepareCommit(TvxBaseTransaction* transaction) {
  if (!pcOwnedBy(transaction)) return;
  const int64_t pending = total_;
  std::fill(levels_.begin(), levels_.end(), 0);
  total_ = 0;
  held_.store(false, std::memory_order_release);
  pcForget();
  if (pending != 0) pcWrite(transaction, pending);
}

void TvxPendingCount::TransactionGone(TvxBaseTransaction* transaction) {
  if (pcOwnedBy(transaction)) pcClear();
}
