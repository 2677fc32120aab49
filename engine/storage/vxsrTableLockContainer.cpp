// Table lock container.
#include "vxsrTableLockContainer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vxllExceptions.h"
#include "vxllFormat.h"
#include "vxosSync.h"
#include "vxsdServerEngine.h"
#include "vxsrBufferManager.h"
#include "vxsrTimeoutHandling.h"

namespace {

const char* const kRequestTypeIdents[3] = {"lrtRecordLock", "lrtReadLock", "lrtWriteLock"};
const char* const kResultIdents[9] = {"lrGrantedNew",
                                      "lrGrantedExisting",
                                      "lrConflictUnknown",
                                      "lrConflictCursorWriteLock",
                                      "lrConflictCursorReadLockSingle",
                                      "lrConflictCursorReadLockMultiple",
                                      "lrConflictCursorRecordLockSingle",
                                      "lrConflictCursorRecordLockMultiple",
                                      "lrConflictTransaction"};

bool IsGrant(TvxLockResult r) { return r == lrGrantedNew || r == lrGrantedExisting; }

// RAII over the gate.
using TGate = TvxPadlockGuard;

// Keeps capacity growth to steps of kGrowBy entries.
template <class T>
void ReserveStep(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() + TvxTableLockContainer::kGrowBy);
}

}  // namespace

// ---- wait-for graph (L7) ----------------------------------------------------------------------
namespace {

struct TWait {
  const void* Queue = nullptr;
  std::vector<const void*> Blockers;
};

struct TWaitGraph {
  TvxPadlock Lock{true};
  std::unordered_map<const void*, TWait> Waits;  // by waiting session
};

TWaitGraph& WaitGraph() {
  static TWaitGraph* graph = new TWaitGraph;  // lives to the process's end
  return *graph;
}

}  // namespace

bool TvxLockWaitGraph::lwgWait(const void* waiter, const void* queue, const std::vector<const void*>& blockers) {
  if (!waiter) return false;
  TWaitGraph& g = WaitGraph();
  TvxPadlockGuard guard(g.Lock);
  // Depth first from the blockers along recorded waits: reaching the
  // waiter closes a cycle.
  std::vector<const void*> todo;
  std::unordered_set<const void*> seen;
  for (const void* b : blockers)
    if (b && b != waiter && seen.insert(b).second) todo.push_back(b);
  while (!todo.empty()) {
    const void* s = todo.back();
    todo.pop_back();
    auto it = g.Waits.find(s);
    if (it == g.Waits.end()) continue;
    for (const void* next : it->second.Blockers) {
      if (next == waiter) {
        g.Waits.erase(waiter);
        return true;
      }
      if (seen.insert(next).second) todo.push_back(next);
    }
  }
  TWait& w = g.Waits[waiter];
  w.Queue = queue;
  w.Blockers.clear();
  for (const void* b : blockers)
    if (b && b != waiter) w.Blockers.push_back(b);
  return false;
}

void TvxLockWaitGraph::lwgLeave(const void* waiter) {
  if (!waiter) return;
  TWaitGraph& g = WaitGraph();
  TvxPadlockGuard guard(g.Lock);
  g.Waits.erase(waiter);
}

void TvxLockWaitGraph::lwgQueueChanged(const void* queue) {
  TWaitGraph& g = WaitGraph();
  TvxPadlockGuard guard(g.Lock);
  for (auto& [waiter, wait] : g.Waits)
    if (wait.Queue == queue) wait.Blockers.clear();
}

int32_t TvxLockWaitGraph::lwgWaiterCount() {
  TWaitGraph& g = WaitGraph();
  TvxPadlockGuard guard(g.Lock);
  return static_cast<int32_t>(g.Waits.size());
}

// ---- waiting requests ----------------------------------------------------------------------
TvxWaitingLockRequest::TvxWaitingLockRequest(TvxTableLockContainer* container, TvxLockRequestType requestType)
    : container_(container), requestType_(requestType) {
  // L3: appended at the tail, under the caller's gate.
  previous_ = container->waitingTail_;
  if (previous_)
    previous_->next_ = this;
  else
    container->waitingHead_ = this;
  container->waitingTail_ = this;
}

TvxWaitingLockRequest::~TvxWaitingLockRequest() {
  if (previous_)
    previous_->next_ = next_;
  else
    container_->waitingHead_ = next_;
  if (next_)
    next_->previous_ = previous_;
  else
    container_->waitingTail_ = previous_;
}

// ---- container ---------------------------------------------------------------------------------
// The lists take their first kGrowBy entries at their first lock (ReserveStep):
// most tables open and close without ever taking one.
TvxTableLockContainer::TvxTableLockContainer() = default;

TvxTableLockContainer::~TvxTableLockContainer() = default;

TvxLockResult TvxTableLockContainer::tlcReadLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                                        TvxLockFailureReason* reason, bool failAtOnce) {
  return tlcAcquire(lrtReadLock, transaction, cursor, reason, failAtOnce, 0);
}

TvxLockResult TvxTableLockContainer::tlcWriteLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                                         TvxLockFailureReason* reason, bool failAtOnce) {
  return tlcAcquire(lrtWriteLock, transaction, cursor, reason, failAtOnce, 0);
}

TvxLockResult TvxTableLockContainer::tlcRecordLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                                          TvxLockFailureReason* reason, bool failAtOnce,
                                                          int64_t refNr) {
  return tlcAcquire(lrtRecordLock, transaction, cursor, reason, failAtOnce, refNr);
}

TvxLockResult TvxTableLockContainer::tlcContentLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                                           TvxLockFailureReason* reason, bool failAtOnce,
                                                           int64_t refNr, std::atomic<uint8_t>& state) {
  return tlcAcquire(lrtRecordLock, transaction, cursor, reason, failAtOnce, refNr, &state);
}

void TvxTableLockContainer::tlcContentLockIdle(TvxAbstractCursor* cursor, int64_t refNr,
                                               std::atomic<uint8_t>& state) {
  uint8_t held = kContentHeld;
  if (state.compare_exchange_strong(held, kContentIdle, std::memory_order_acq_rel)) return;  // L130
  // Wanted (or taken away meanwhile): released as a record lock is (L4).
  TGate g(gate_);
  const int32_t i = tlcFindRecordLock(refNr);
  if (i >= 0 && recordLocks_[static_cast<size_t>(i)].Cursor == cursor) tlcEraseRecordLock(static_cast<size_t>(i));
  state.store(kContentFree, std::memory_order_release);
  tlcSignalFirst();
}

void TvxTableLockContainer::tlcEraseRecordLock(size_t i) {
  if (std::atomic<uint8_t>* content = recordLocks_[i].Content) content->store(kContentFree, std::memory_order_release);
  recordLocks_.erase(recordLocks_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TvxTableLockContainer::tlcTakeIdle(const TvxAbstractCursor* except) {
  // L130: a cursor's own key is (2147483647 << 32) | its number, above
  // every record's reference: the content locks close the array.
  constexpr int64_t kCursorKeys = int64_t{2147483647} << 32;
  for (size_t i = recordLocks_.size(); i-- > 0;) {
    const TRecordLock& e = recordLocks_[i];
    if (e.RefNr < kCursorKeys) break;
    if (!e.Content || e.Cursor == except) continue;
    uint8_t s = e.Content->load(std::memory_order_acquire);
    for (;;) {
      if (s == kContentIdle) {
        if (!e.Content->compare_exchange_weak(s, kContentFree, std::memory_order_acq_rel)) continue;
        recordLocks_.erase(recordLocks_.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (s == kContentHeld) {
        if (!e.Content->compare_exchange_weak(s, kContentWanted, std::memory_order_acq_rel)) continue;
      }
      break;
    }
  }
}

TvxLockResult TvxTableLockContainer::tlcAcquire(TvxLockRequestType type, TvxBaseTransaction* transaction,
                                                TvxAbstractCursor* cursor, TvxLockFailureReason* reason,
                                                bool failAtOnce, int64_t refNr, std::atomic<uint8_t>* content) {
  // The usual request is granted at its first look (a shared writer's
  // content lock, a record lock nobody holds): one pass through the rules
  // under the gate, before anything a wait needs is set up. A refusal
  // changed nothing, and the loop below looks again.
  {
    TGate g(gate_);  // L1
    TvxAbstractCursor* conflict = nullptr;
    const TvxLockResult result = tlcApplyRules(type, transaction, cursor, refNr, conflict, content);
    if (IsGrant(result)) return result;
  }
  TvxWaitingLockRequest* request = nullptr;  // L3: ours while queued
  bool finalRound = false;
  bool woken = false;
  TvxAbstractSession* const mine = cursor ? cursor->GetSession() : nullptr;
  bool recorded = false;  // L7: a wait of ours stands in the graph
  std::vector<const void*> blockers;
  for (;;) {
    gate_.Lock();
    TvxLockResult result = lrConflictUnknown;
    try {
      TvxAbstractCursor* conflict = nullptr;
      result = tlcApplyRules(type, transaction, cursor, refNr, conflict, content);
      const bool granted = IsGrant(result);
      bool ownSession = false;
      if (!granted) {
        if (result == lrConflictTransaction) {
          ownSession = mine && owningTransaction_ && owningTransaction_->GetSession() == mine;
        } else {
          ownSession = conflict == cursor || (mine && conflict && conflict->GetSession() == mine);
        }
      }
      // L7: a wait that would close a cycle ends the request at once.
      bool deadlock = false;
      if (!granted && !finalRound && !failAtOnce && !ownSession && mine) {
        blockers.clear();
        tlcBlockers(type, transaction, cursor, refNr, blockers);
        deadlock = TvxLockWaitGraph::lwgWait(mine, this, blockers);
        recorded = !deadlock;
      }
      // L6: own-session conflicts and fail-at-once requests never wait.
      if (granted || finalRound || failAtOnce || ownSession || deadlock) {
        if (recorded) TvxLockWaitGraph::lwgLeave(mine);
        if (request) {
          // L5: whoever was behind us gets the next turn.
          TvxWaitingLockRequest* behind = request->next_;
          delete request;
          request = nullptr;
          if (behind) behind->event_.SignalEvent();
        }
        if (!granted && reason) {
          tlcDescribeConflict(type, result, cursor, conflict, *reason);
          reason->SetDeadlock(deadlock);
        }
        gate_.Unlock();
        return result;
      }
      if (!request) {
        request = new TvxWaitingLockRequest(this, type);
      } else if (woken && request->next_) {
        // L5: still blocked; the wake-up may have been meant for a request
        // behind this one, so it is passed on.
        request->next_->event_.SignalEvent();
      }
    } catch (...) {
      if (recorded) TvxLockWaitGraph::lwgLeave(mine);
      if (request) {
        TvxWaitingLockRequest* behind = request->next_;
        delete request;
        if (behind) behind->event_.SignalEvent();
      }
      gate_.Unlock();
      throw;
    }
    gate_.Unlock();
    // L6: wait only with more than 5 ms to go; L7: look at the graph again
    // at least every kRecheckMs (such a look is no wake-up to pass on).
    const uint32_t remaining = vxRemainingTime();
    woken = false;
    if (remaining > kMinWaitMs) {
      const uint32_t slice = recorded ? std::min(remaining, kRecheckMs) : remaining;
      const uint32_t r = request->event_.WaitForResult(slice);
      if (r == vxos::WaitObject0)
        woken = true;
      else if (slice == remaining)
        finalRound = true;
    } else {
      finalRound = true;
    }
  }
}

// ---- rules -------------------------------------------------------------------------------------------
bool TvxTableLockContainer::tlcOwnedByOther(TvxBaseTransaction* transaction) const {
  return owningTransaction_ && owningTransaction_ != transaction;
}

TvxLockResult TvxTableLockContainer::tlcApplyRules(TvxLockRequestType type, TvxBaseTransaction* transaction,
                                                   TvxAbstractCursor* cursor, int64_t refNr,
                                                   TvxAbstractCursor*& conflict, std::atomic<uint8_t>* content) {
  conflict = nullptr;
  switch (type) {
    case lrtReadLock:
      return tlcReadRules(transaction, cursor, conflict);
    case lrtWriteLock:
      return tlcWriteRules(transaction, cursor, conflict);
    case lrtRecordLock:
      return tlcRecordRules(transaction, cursor, refNr, conflict, content);
  }
  return lrConflictUnknown;
}

TvxLockResult TvxTableLockContainer::tlcReadRules(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                                  TvxAbstractCursor*& conflict) {
  if (tlcOwnedByOther(transaction)) return lrConflictTransaction;
  tlcTakeIdle(nullptr);  // L130: the requester's own idle lock too
  if (!recordLocks_.empty()) {
    conflict = recordLocks_.front().Cursor;
    return recordLocks_.size() == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple;
  }
  if (writeLockCount_ > 0 && writeLockCursor_ != cursor) {
    conflict = writeLockCursor_;
    return lrConflictCursorWriteLock;
  }
  const int32_t i = tlcFindReadLock(cursor);
  if (i >= 0) {
    ++readLocks_[static_cast<size_t>(i)].Count;
    return lrGrantedExisting;
  }
  ReserveStep(readLocks_);
  readLocks_.insert(readLocks_.begin() + (-i - 1), TReadLock{cursor, 1});  // L2
  return lrGrantedNew;
}

TvxLockResult TvxTableLockContainer::tlcWriteRules(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                                   TvxAbstractCursor*& conflict) {
  if (tlcOwnedByOther(transaction)) return lrConflictTransaction;
  if (writeLockCount_ > 0) {
    if (writeLockCursor_ == cursor) {
      ++writeLockCount_;
      return lrGrantedExisting;
    }
    conflict = writeLockCursor_;
    return lrConflictCursorWriteLock;
  }
  if (readLocks_.size() == 1 && readLocks_.front().Cursor != cursor) {
    conflict = readLocks_.front().Cursor;
    return lrConflictCursorReadLockSingle;
  }
  if (readLocks_.size() > 1) {
    TvxLockResult found = lrGrantedNew;
    for (size_t i = readLocks_.size(); i-- > 0;) {
      if (readLocks_[i].Cursor == cursor) continue;
      if (found == lrGrantedNew) {
        found = lrConflictCursorReadLockSingle;
        conflict = readLocks_[i].Cursor;
      } else {
        found = lrConflictCursorReadLockMultiple;
        break;
      }
    }
    if (found != lrGrantedNew) return found;
  }
  tlcTakeIdle(cursor);  // L130
  TvxLockResult found = lrGrantedNew;
  for (size_t i = recordLocks_.size(); i-- > 0;) {
    if (recordLocks_[i].Cursor == cursor) continue;
    if (found == lrGrantedNew) {
      found = lrConflictCursorRecordLockSingle;
      conflict = recordLocks_[i].Cursor;
    } else {
      found = lrConflictCursorRecordLockMultiple;
      break;
    }
  }
  if (found != lrGrantedNew) return found;
  writeLockCount_ = 1;
  writeLockCursor_ = cursor;
  return lrGrantedNew;
}

TvxLockResult TvxTableLockContainer::tlcRecordRules(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                                    int64_t refNr, TvxAbstractCursor*& conflict,
                                                    std::atomic<uint8_t>* content) {
  if (writeLockCount_ > 0 && writeLockCursor_ != cursor) {
    conflict = writeLockCursor_;
    return lrConflictCursorWriteLock;
  }
  if (!readLocks_.empty()) {
    conflict = readLocks_.front().Cursor;
    return readLocks_.size() == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple;
  }
  const int32_t i = tlcFindRecordLock(refNr);
  if (i >= 0) {
    TvxAbstractCursor* holder = recordLocks_[static_cast<size_t>(i)].Cursor;
    if (holder == cursor) return lrGrantedExisting;
    conflict = holder;
    return lrConflictCursorRecordLockSingle;
  }
  if (tlcOwnedByOther(transaction)) return lrConflictTransaction;
  ReserveStep(recordLocks_);
  recordLocks_.insert(recordLocks_.begin() + (-i - 1), TRecordLock{cursor, refNr, content});  // L2
  if (content) content->store(kContentHeld, std::memory_order_release);  // L130
  return lrGrantedNew;
}

void TvxTableLockContainer::tlcBlockers(TvxLockRequestType type, TvxBaseTransaction* transaction,
                                        TvxAbstractCursor* cursor, int64_t refNr,
                                        std::vector<const void*>& sessions) const {
  // L7: every holder the rules of the request would find in its way.
  auto add = [&](TvxAbstractCursor* c) {
    if (c && c != cursor) sessions.push_back(c->GetSession());
  };
  if (tlcOwnedByOther(transaction)) sessions.push_back(owningTransaction_->GetSession());
  if (writeLockCount_ > 0) add(writeLockCursor_);
  switch (type) {
    case lrtReadLock:
      for (const TRecordLock& e : recordLocks_)
        if (!tlcIsIdle(e)) add(e.Cursor);  // L130
      break;
    case lrtWriteLock:
      for (const TReadLock& e : readLocks_) add(e.Cursor);
      for (const TRecordLock& e : recordLocks_)
        if (!tlcIsIdle(e)) add(e.Cursor);  // L130
      break;
    case lrtRecordLock: {
      for (const TReadLock& e : readLocks_) add(e.Cursor);
      const int32_t i = tlcFindRecordLock(refNr);
      if (i >= 0) add(recordLocks_[static_cast<size_t>(i)].Cursor);
      break;
    }
  }
}

int32_t TvxTableLockContainer::tlcFindReadLock(TvxAbstractCursor* cursor) const {
  const auto key = reinterpret_cast<uintptr_t>(cursor);
  auto it = std::lower_bound(readLocks_.begin(), readLocks_.end(), key,
                             [](const TReadLock& e, uintptr_t k) { return reinterpret_cast<uintptr_t>(e.Cursor) < k; });
  const auto pos = static_cast<int32_t>(it - readLocks_.begin());
  if (it != readLocks_.end() && it->Cursor == cursor) return pos;
  return -pos - 1;
}

int32_t TvxTableLockContainer::tlcFindRecordLock(int64_t refNr) const {
  auto it = std::lower_bound(recordLocks_.begin(), recordLocks_.end(), refNr,
                             [](const TRecordLock& e, int64_t k) { return e.RefNr < k; });
  const auto pos = static_cast<int32_t>(it - recordLocks_.begin());
  if (it != recordLocks_.end() && it->RefNr == refNr) return pos;
  return -pos - 1;
}

// ---- releases ------------------------------------------------------------------------------------------
void TvxTableLockContainer::tlcSignalFirst() {
  if (!waitingHead_) return;
  TvxLockWaitGraph::lwgQueueChanged(this);  // L7: before the waiters look again
  waitingHead_->event_.SignalEvent();
}

bool TvxTableLockContainer::tlcReadLockRelease(TvxAbstractCursor* cursor) {
  TGate g(gate_);
  const int32_t i = tlcFindReadLock(cursor);
  if (i < 0) return false;
  if (--readLocks_[static_cast<size_t>(i)].Count == 0) {
    readLocks_.erase(readLocks_.begin() + i);
    tlcSignalFirst();  // L4
  }
  return true;
}

bool TvxTableLockContainer::tlcWriteLockRelease(TvxAbstractCursor* cursor) {
  TGate g(gate_);
  if (writeLockCount_ <= 0 || writeLockCursor_ != cursor) return false;
  if (--writeLockCount_ == 0) {
    writeLockCursor_ = nullptr;
    tlcSignalFirst();  // L4
  }
  return true;
}

bool TvxTableLockContainer::tlcRecordLockRelease(TvxAbstractCursor* cursor, TvxBaseTransaction* transaction,
                                                 int64_t refNr) {
  TGate g(gate_);
  if (transaction && !owningTransaction_) {
    TvxBaseTransactionLevel* level = transaction->GetCurrentLevel();
    const uint8_t bad = TvxBaseTransactionLevel::StateCorrupt | TvxBaseTransactionLevel::StateDeadlocked;
    if (!level || (level->GetState() & bad) == 0) {
      owningTransaction_ = transaction;
      tlcTakeIdle(nullptr);  // L130: their owners go through the rules again
    }
  }
  bool removed = false;
  const int32_t i = tlcFindRecordLock(refNr);
  if (i >= 0 && recordLocks_[static_cast<size_t>(i)].Cursor == cursor) {
    tlcEraseRecordLock(static_cast<size_t>(i));
    removed = true;
  }
  tlcSignalFirst();  // L4
  return removed;
}

bool TvxTableLockContainer::tlcOwnerMayChange(TvxBaseTransaction* transaction, const TvxAbstractCursor* cursor,
                                              int64_t refNr) {
  if (!transaction) return false;
  TGate g(gate_);  // L1
  // L320: the record rules' grant of a new lock, for the owner alone.
  return owningTransaction_ == transaction && !(writeLockCount_ > 0 && writeLockCursor_ != cursor) &&
         readLocks_.empty() && tlcFindRecordLock(refNr) < 0;
}

bool TvxTableLockContainer::tlcRemoveTableLocksOf(TvxAbstractCursor* cursor) {
  bool removed = false;
  const int32_t i = tlcFindReadLock(cursor);
  if (i >= 0) {
    readLocks_.erase(readLocks_.begin() + i);
    removed = true;
  }
  if (writeLockCount_ > 0 && writeLockCursor_ == cursor) {
    writeLockCount_ = 0;
    writeLockCursor_ = nullptr;
    removed = true;
  }
  return removed;
}

bool TvxTableLockContainer::tlcRemoveRecordLocksOf(TvxAbstractCursor* cursor) {
  const auto before = recordLocks_.size();
  recordLocks_.erase(std::remove_if(recordLocks_.begin(), recordLocks_.end(),
                                    [cursor](const TRecordLock& e) {
                                      if (e.Cursor != cursor) return false;
                                      if (e.Content) e.Content->store(kContentFree, std::memory_order_release);
                                      return true;
                                    }),
                     recordLocks_.end());
  return recordLocks_.size() != before;
}

void TvxTableLockContainer::tlcTableLocksReleaseAll(TvxAbstractCursor* cursor) {
  TGate g(gate_);
  if (tlcRemoveTableLocksOf(cursor)) tlcSignalFirst();
}

void TvxTableLockContainer::tlcRecordLocksReleaseAll(TvxAbstractCursor* cursor) {
  TGate g(gate_);
  if (tlcRemoveRecordLocksOf(cursor)) tlcSignalFirst();
}

void TvxTableLockContainer::tlcReleaseAll(TvxAbstractCursor* cursor) {
  TGate g(gate_);
  const bool a = tlcRemoveTableLocksOf(cursor);
  const bool b = tlcRemoveRecordLocksOf(cursor);
  if (a || b) tlcSignalFirst();
}

void TvxTableLockContainer::tlcTransactionEnded(TvxBaseTransaction* transaction) {
  TGate g(gate_);
  if (owningTransaction_ && owningTransaction_ == transaction) {
    owningTransaction_ = nullptr;
    tlcSignalFirst();
  }
}

// ---- status ----------------------------------------------------------------------------------------------
int32_t TvxTableLockContainer::tlcReadLockStatus(TvxAbstractCursor* cursor) {
  TGate g(gate_);
  if (readLocks_.empty()) return 0;
  return tlcFindReadLock(cursor) >= 0 ? 1 : 2;
}

int32_t TvxTableLockContainer::tlcWriteLockStatus(TvxAbstractCursor* cursor) {
  TGate g(gate_);
  if (writeLockCount_ <= 0) return 0;
  return writeLockCursor_ == cursor ? 1 : 2;
}

int32_t TvxTableLockContainer::tlcRecordLockStatus(TvxAbstractCursor* cursor, int64_t refNr) {
  TGate g(gate_);
  const int32_t i = tlcFindRecordLock(refNr);
  if (i < 0 || tlcIsIdle(recordLocks_[static_cast<size_t>(i)])) return 0;  // L130: an idle lock is free
  return recordLocks_[static_cast<size_t>(i)].Cursor == cursor ? 1 : 2;
}

TvxBaseTransaction* TvxTableLockContainer::GetOwningTransaction() {
  TGate g(gate_);
  return owningTransaction_;
}

int32_t TvxTableLockContainer::GetReadLockCapacity() {
  TGate g(gate_);
  return static_cast<int32_t>(readLocks_.capacity());
}

int32_t TvxTableLockContainer::GetWaitingCount() {
  TGate g(gate_);
  int32_t n = 0;
  for (auto* r = waitingHead_; r; r = r->next_) ++n;
  return n;
}

// ---- failure reason ---------------------------------------------------------------------------------------
TvxAbstractSession* TvxTableLockContainer::tlcConflictSession(TvxLockResult result,
                                                              TvxAbstractCursor* conflict) const {
  if (result == lrConflictTransaction) {
    TvxAbstractSession* session = nullptr;
    if (owningTransaction_ &&
        TvxAbstractSession::CheckSessionHandle(owningTransaction_->GetSession(), session) == 0)
      return session;
    return nullptr;
  }
  return conflict ? conflict->GetSession() : nullptr;
}

void TvxTableLockContainer::tlcDescribeConflict(TvxLockRequestType type, TvxLockResult result,
                                                TvxAbstractCursor* cursor, TvxAbstractCursor* conflict,
                                                TvxLockFailureReason& reason) const {
  if (IsGrant(result)) return;
  reason.Clear();
  const bool multiple = result == lrConflictCursorReadLockMultiple || result == lrConflictCursorRecordLockMultiple;
  const char* kind = vxLockConflictNames[vxLockResultConflict[result]];
  std::string line = vxFormat("The requested content %s could not be granted due to ", vxLockRequestTypeNames[type]) +
                     vxFormat(multiple ? "multiple %s conflicts." : "a %s conflict.", kind);
  line += vxEncodeExceptionProperty("LockError.Type", "content");
  line += vxEncodeExceptionProperty("LockError.Request", kRequestTypeIdents[type]);
  line += vxEncodeExceptionProperty("LockError.Result", kResultIdents[result]);
  reason.Add(line);
  reason.Add("");
  TvxAbstractSession* session = tlcConflictSession(result, conflict);
  TvxAbstractSession* mine = cursor ? cursor->GetSession() : nullptr;
  if (!session) {
    reason.Add("The conflict occured with an unknown session." +
               vxEncodeExceptionProperty("LockError.UnknownSession", "1"));
  } else if (session == mine) {
    reason.Add(vxEncodeExceptionProperty("LockError.SameSession", "1"));
    reason.SetSameSession(true);
  } else {
    reason.Add("The conflict occured with the following session:");
    vxos::TStringList info;
    try {
      session->GetInfo(info);
    } catch (...) {
      // A session that cannot describe itself leaves the header line alone.
    }
    for (int i = 0; i < info.Count(); ++i) reason.Add(info.Get(i));
  }
}
