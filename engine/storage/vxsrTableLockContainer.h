// Table lock container: the logical locks that server cursors take on one
// open table (shared table read locks, one exclusive table write lock,
// record locks by record reference number) and the transaction that has
// changed the table.
//
// A request that conflicts either fails at once or waits in a first-come
// queue on its own auto-reset event until the conflicting lock goes or the
// calling thread's deadline (vxsrTimeoutHandling) runs out. Conflicts are
// results, never exceptions; a failed request can describe its conflict in
// a TvxLockFailureReason, which the cursor turns into its error text (10245
// for table locks).
//
// Conflict rules, checked in this order:
//   read lock:   table owned by another transaction -> lrConflictTransaction;
//                any record lock (the requester's included) -> record lock
//                single/multiple; write lock of another cursor -> write lock;
//                else granted (existing entry: count + 1).
//   write lock:  other transaction -> transaction; write lock held: own ->
//                count + 1, other -> write lock; read locks other than the
//                requester's single one -> read lock single/multiple
//                (scanned from the last); record locks of other cursors
//                (from the last) -> record lock single/multiple; else granted.
//   record lock: write lock of another cursor -> write lock; any read lock
//                -> read lock single/multiple; the record held: own ->
//                existing, other -> record lock single; other transaction ->
//                transaction; else granted.
//
// Invariants:
//  L1. Every field below is read and changed only under the gate; waiting
//      happens outside it, on the request's own event.
//  L2. The read-lock array is sorted by cursor identity with at most one
//      entry per cursor; the record-lock array is sorted by reference
//      number (signed) with at most one entry per record. Counts are >= 1.
//  L3. A waiting request stays in the queue, in arrival order, from its
//      first conflict until its call returns; its call frees it.
//  L4. Every release that removes a lock completely (count reaching 0, a
//      record lock, the owning transaction) signals the first waiter; the
//      "all" releases signal once when they removed anything.
//  L5. A waiter that leaves the queue (granted or not) signals the request
//      that was behind it, and a woken waiter that is still blocked passes
//      the wake-up on to the request behind it; so a wake-up is never
//      swallowed by a waiter that cannot use it, and no grantable waiter
//      sleeps until its deadline while the lock is free.
//  L6. A request waits only when more than 5 ms remain before the thread's
//      deadline; no deadline, less time, an expired or failed wait make the
//      next round final, and a final round that finds the lock free still
//      grants it. Conflicts with the requester's own session never wait.
//  L7. Waits that close a cycle are refused at once. A queue of one table
//      cannot see that its waiter is itself waited for elsewhere (one
//      session upgrading its transaction lock while another waits for a
//      record lock the first holds: each waits for the other until its
//      time-out), so every wait of a session, here and in the server's
//      transaction-lock queues, is recorded in one process-wide wait-for
//      graph of sessions (TvxLockWaitGraph): before it sleeps, and again
//      after every wake-up, a waiter records the sessions that hold what
//      blocks it, under its queue's lock; when one of them waits, directly
//      or through others, for the waiter, the request fails at once as a
//      deadlock (the reason's deadlock flag is set) and records nothing.
//      A session runs one operation at a time, so an edge to it is a wait
//      for a thread that is itself blocked. Every change that removes a
//      lock forgets the recorded waits on that queue before the waiters are
//      woken (they record again when they look), so an edge never names a
//      lock already given up and no wait is taken for a deadlock that is
//      not one; a waiter looks again at least every kRecheckMs, so a cycle
//      whose edges changed while nobody woke is still found.
// L130. A content lock (a cursor's record lock on its own key, taken around
//      each of its changes) may stay in the record-lock array idle between
//      two changes: its state word, which the owning cursor keeps, says
//      Held, Wanted or Idle, and is changed only by compare-exchange. The
//      owner takes an idle lock back (Idle -> Held) and leaves it idle
//      (Held -> Idle) without the gate; every other change of the word and
//      of the entry happens under it. An idle lock is free: a request that
//      it is in the way of takes it away (Idle -> Free, the entry removed)
//      before the rules see it; a request that finds a held one in its
//      way marks it Wanted, and the owner then releases it at the end of
//      its change (L4) instead of leaving it idle. A change of the owning
//      transaction does both to every content lock, so the owner's next
//      change goes through the rules, which look at the owner. The
//      wait-for graph and the status answers count no idle lock.
// L320. While a transaction owns the table (the one that has changed it),
//      no cursor of another transaction is granted any lock here (every
//      rule refuses it before granting), and the owner's cursors belong to
//      one session, which runs one operation at a time. So a change by one
//      of the owner's cursors to a record that no cursor holds a lock on,
//      with no read lock and no other cursor's write lock standing (what
//      its own record lock would be granted over), may run without taking
//      that lock (tlcOwnerMayChange): nothing could take the record from
//      it while it runs, and a lock taken and let go within the change
//      would leave every array as it found it. The owner changes only at a
//      release under the gate or at the transaction's end, neither of
//      which can happen while one of the owner's changes runs.
//
// Waiting request states:
//   (none) --first waitable conflict--> queued --wait > 5 ms--> sleeping
//   sleeping --signalled--> queued (retry) | --expired/failed--> final round
//   queued/final round --grant or final conflict--> freed (call returns)
//   queued --its wait would close a cycle (L7)--> freed, deadlock flag set
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "vxllObjects.h"
#include "vxllSync.h"
#include "vxosStringList.h"
#include "vxsdConst.h"

class TvxAbstractCursor;
class TvxAbstractSession;
class TvxBaseTransaction;
class TvxTableLockContainer;

// What a failed request conflicted with: description lines with embedded
// exception properties, and whether the conflict is with the requesting
// session itself.
class TvxLockFailureReason : public vxos::TStringList {
 public:
  bool GetSameSession() const { return sameSession_; }
  void SetSameSession(bool value) { sameSession_ = value; }
  // The request was refused because its wait would have closed a cycle (L7).
  bool GetDeadlock() const { return deadlock_; }
  void SetDeadlock(bool value) { deadlock_ = value; }
  // Empties the lines and the flags.
  void Clear() {
    vxos::TStringList::Clear();
    sameSession_ = false;
    deadlock_ = false;
  }

 private:
  bool sameSession_ = false;
  bool deadlock_ = false;
};

// The process-wide wait-for graph of sessions waiting for locks (L7). A
// node is a session (its address); an edge goes from a waiting session to
// a session that holds what it waits for. Its padlock is taken inside the
// queues' locks and takes no other lock.
class TvxLockWaitGraph {
 public:
  // `waiter` waits on `queue` for the locks `blockers` hold (null entries
  // and the waiter itself are skipped); replaces what the waiter recorded
  // before. True, with nothing recorded, when a blocker waits directly or
  // through others for the waiter: the wait would never end.
  static bool lwgWait(const void* waiter, const void* queue, const std::vector<const void*>& blockers);
  // The waiter waits no more.
  static void lwgLeave(const void* waiter);
  // The locks of `queue` changed: the waits recorded on it are forgotten
  // until their waiters record them again.
  static void lwgQueueChanged(const void* queue);
  // Recorded waits (tests).
  static int32_t lwgWaiterCount();
};

// One waiting request. Creating it appends it to the container's queue,
// freeing it unlinks it; both under the container's gate.
class TvxWaitingLockRequest : public TvxObject {
  VX_CLASS_INFO(TvxWaitingLockRequest, TvxObject)
 public:
  TvxWaitingLockRequest(TvxTableLockContainer* container, TvxLockRequestType requestType);
  ~TvxWaitingLockRequest() override;
  TvxWaitingLockRequest(const TvxWaitingLockRequest&) = delete;
  TvxWaitingLockRequest& operator=(const TvxWaitingLockRequest&) = delete;

  TvxLockRequestType GetRequestType() const { return requestType_; }
  TvxWaitingLockRequest* GetPrevious() const { return previous_; }
  TvxWaitingLockRequest* GetNext() const { return next_; }
  TvxEvent& Event() { return event_; }

 private:
  friend class TvxTableLockContainer;
  TvxTableLockContainer* container_;
  TvxLockRequestType requestType_;
  TvxWaitingLockRequest* previous_ = nullptr;
  TvxWaitingLockRequest* next_ = nullptr;
  TvxEvent event_;
};

class TvxTableLockContainer : public TvxObject {
  VX_CLASS_INFO(TvxTableLockContainer, TvxObject)
 public:
  // Array growth step of the read-lock and record-lock arrays.
  static constexpr int32_t kGrowBy = 64;
  // A request waits only when more than this many ms remain.
  static constexpr uint32_t kMinWaitMs = 5;
  // A waiter looks at the wait-for graph again at least this often (L7).
  static constexpr uint32_t kRecheckMs = 50;

  TvxTableLockContainer();
  ~TvxTableLockContainer() override;
  TvxTableLockContainer(const TvxTableLockContainer&) = delete;
  TvxTableLockContainer& operator=(const TvxTableLockContainer&) = delete;

  // ---- acquires: `transaction` may be null; `reason` (may be null) is
  // filled for a conflict; `failAtOnce` never waits. Cursors are not owned
  // and must stay alive while they hold locks. ----
  TvxLockResult tlcReadLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                   TvxLockFailureReason* reason, bool failAtOnce);
  TvxLockResult tlcWriteLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                    TvxLockFailureReason* reason, bool failAtOnce);
  TvxLockResult tlcRecordLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                     TvxLockFailureReason* reason, bool failAtOnce, int64_t refNr);
  // The states of a content lock's word (L130).
  enum : uint8_t { kContentFree = 0, kContentHeld = 1, kContentWanted = 2, kContentIdle = 3 };
  // A content lock: the record lock of the cursor's own key `refNr`, whose
  // state the cursor keeps in `state` (Held once newly granted). The word
  // must outlive the lock (the cursor's tlcReleaseAll).
  TvxLockResult tlcContentLockAcquire(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                                      TvxLockFailureReason* reason, bool failAtOnce, int64_t refNr,
                                      std::atomic<uint8_t>& state);
  // The owner's end of a change under its content lock: the lock stays
  // idle, or is released when another request wants it (L130).
  void tlcContentLockIdle(TvxAbstractCursor* cursor, int64_t refNr, std::atomic<uint8_t>& state);
  // The owner's start of a change: takes its idle content lock back; false
  // when it is idle no more (then tlcContentLockAcquire).
  static bool tlcContentLockRetake(std::atomic<uint8_t>& state) {
    uint8_t idle = kContentIdle;
    return state.compare_exchange_strong(idle, kContentHeld, std::memory_order_acq_rel);
  }

  // ---- releases ----
  // One nesting level; false when the cursor held none.
  bool tlcReadLockRelease(TvxAbstractCursor* cursor);
  bool tlcWriteLockRelease(TvxAbstractCursor* cursor);
  // With a transaction the table becomes owned by it (unless another owns
  // it, or its current level is corrupt or deadlocked); then the record
  // lock goes when this cursor holds it. True when a lock was removed.
  bool tlcRecordLockRelease(TvxAbstractCursor* cursor, TvxBaseTransaction* transaction, int64_t refNr);
  // L320: true when `transaction` owns the table and a record lock of
  // `cursor` on `refNr` would be granted as a new one; a change of that
  // record by the cursor then needs no record lock. Takes nothing.
  bool tlcOwnerMayChange(TvxBaseTransaction* transaction, const TvxAbstractCursor* cursor, int64_t refNr);
  // The cursor's read and write locks, all levels.
  void tlcTableLocksReleaseAll(TvxAbstractCursor* cursor);
  // Every record lock of the cursor.
  void tlcRecordLocksReleaseAll(TvxAbstractCursor* cursor);
  // Read, write and record locks of the cursor (a cursor's destruction).
  void tlcReleaseAll(TvxAbstractCursor* cursor);
  // When the table is owned by `transaction`, it no longer is (commit and
  // rollback call it).
  void tlcTransactionEnded(TvxBaseTransaction* transaction);

  // ---- status: 0 none, 1 this cursor, 2 only others ----
  int32_t tlcReadLockStatus(TvxAbstractCursor* cursor);
  int32_t tlcWriteLockStatus(TvxAbstractCursor* cursor);
  int32_t tlcRecordLockStatus(TvxAbstractCursor* cursor, int64_t refNr);

  // ---- inspection (snapshots, for tests and monitors) ----
  TvxBaseTransaction* GetOwningTransaction();
  int32_t GetReadLockCapacity();
  int32_t GetWaitingCount();

 private:
  friend class TvxWaitingLockRequest;
  struct TReadLock {
    TvxAbstractCursor* Cursor;
    int32_t Count;
  };
  struct TRecordLock {
    TvxAbstractCursor* Cursor;
    int64_t RefNr;
    std::atomic<uint8_t>* Content = nullptr;  // a content lock's state word (L130)
  };

  TvxLockResult tlcAcquire(TvxLockRequestType type, TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                           TvxLockFailureReason* reason, bool failAtOnce, int64_t refNr,
                           std::atomic<uint8_t>* content = nullptr);
  // L130, under the gate: the idle content locks of cursors other than
  // `except` go; held ones are marked Wanted. Content entries sit at the
  // end of the record-lock array (their keys are the largest).
  void tlcTakeIdle(const TvxAbstractCursor* except);
  // Is the entry an idle content lock (L130)?
  static bool tlcIsIdle(const TRecordLock& e) {
    return e.Content && e.Content->load(std::memory_order_acquire) == kContentIdle;
  }
  // Removes entry i, a content lock's word back to Free.
  void tlcEraseRecordLock(size_t i);
  // The rules of one round; `conflict` is the conflicting cursor (null for
  // a transaction conflict). Grants change the arrays. Under the gate.
  TvxLockResult tlcApplyRules(TvxLockRequestType type, TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                              int64_t refNr, TvxAbstractCursor*& conflict, std::atomic<uint8_t>* content = nullptr);
  TvxLockResult tlcReadRules(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                             TvxAbstractCursor*& conflict);
  TvxLockResult tlcWriteRules(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                              TvxAbstractCursor*& conflict);
  TvxLockResult tlcRecordRules(TvxBaseTransaction* transaction, TvxAbstractCursor* cursor, int64_t refNr,
                               TvxAbstractCursor*& conflict, std::atomic<uint8_t>* content = nullptr);
  bool tlcOwnedByOther(TvxBaseTransaction* transaction) const;
  // The sessions of every lock that keeps the request from being granted
  // (L7). Under the gate.
  void tlcBlockers(TvxLockRequestType type, TvxBaseTransaction* transaction, TvxAbstractCursor* cursor,
                   int64_t refNr, std::vector<const void*>& sessions) const;
  // The session a conflict is with: the owning transaction's (when it is a
  // live session) for a transaction conflict, else the conflicting cursor's.
  TvxAbstractSession* tlcConflictSession(TvxLockResult result, TvxAbstractCursor* conflict) const;
  void tlcDescribeConflict(TvxLockRequestType type, TvxLockResult result, TvxAbstractCursor* cursor,
                           TvxAbstractCursor* conflict, TvxLockFailureReason& reason) const;
  // Position of the cursor's read-lock entry, or -(insertion point) - 1.
  int32_t tlcFindReadLock(TvxAbstractCursor* cursor) const;
  int32_t tlcFindRecordLock(int64_t refNr) const;
  bool tlcRemoveRecordLocksOf(TvxAbstractCursor* cursor);
  bool tlcRemoveTableLocksOf(TvxAbstractCursor* cursor);
  // Signals the first waiting request, if any (L4).
  void tlcSignalFirst();

  TvxPadlock gate_{true};
  TvxBaseTransaction* owningTransaction_ = nullptr;
  TvxWaitingLockRequest* waitingHead_ = nullptr;
  TvxWaitingLockRequest* waitingTail_ = nullptr;
  int32_t writeLockCount_ = 0;
  TvxAbstractCursor* writeLockCursor_ = nullptr;
  std::vector<TReadLock> readLocks_;      // capacity grows by kGrowBy
  std::vector<TRecordLock> recordLocks_;  // capacity grows by kGrowBy
};
