// The re-entrant read/write portal and its per-thread bookkeeping.
//
// Invariants of TvxInternalReadWritePortal:
// 1. The counter is 65535 minus the read shares held through it (11 gives
//    the other kind) minus 65535 for every writer that holds the portal or
//    is trying to take it. 65535 means free;
//    1..65534 means that many read shares and no writer; 0 or below means a
//    writer holds it or is between its subtraction and its undo.
// 2. A writer owns the portal exactly when its subtraction of 65535 found
//    the counter at 65535. While it owns it, writer thread id is its id and
//    no read share is taken by anyone else.
// 3. A thread holds at most one read share (on the counter or announced,
//    11), however often it re-enters:
//    its nesting count (in its thread-state record) counts the entries and
//    only the outermost BeginRead/EndRead take and give the share. The
//    writer's reads take no share at all.
// 4. Upgrading (BeginWrite while holding a read) gives the share back before
//    competing for the portal (either kind) and takes it again on the
//    counter once it owns it, so the counter is -1 while an upgraded writer
//    holds it. BeginWrite answers
//    false when another writer got in meanwhile (what was read before may
//    have changed).
// 5. The read event (manual reset) is reset while a writer wants or holds
//    the portal: new readers wait on it, threads that already hold a read
//    re-enter without waiting. The write event (auto reset) wakes one
//    waiting writer; it is set whenever the counter returns to 65535 or to a
//    multiple of 65535 at or below 0 (the last share left while writers
//    compete) and when a writer leaves. A stray signal costs one more loop,
//    never a wrong entry, because entry is decided by the counter alone.
// 6. A thread's reads and writes nest properly: a thread that upgraded ends
//    its write before its read.
// 7. A leaving thread may still signal an event after its counter change has
//    let the destructor's write entry through; the destructor therefore also
//    waits until no thread is inside EndRead or EndWrite before it closes the
//    events.
// 8 (with 5). A reader leaving the counter at a wake-up value signals the
//    write event only when writers waiting is above 0. Both sides are
//    sequentially consistent: a writer increments writers waiting before
//    its subtraction, a reader reads it after its increment, so a reader
//    that sees 0 left before any writer's subtraction, which then finds the
//    share already given back and needs no signal.
// 9. A thread keeps its record of a portal claimed from its first entry
//    until the thread ends or the portal goes (TvxThreadStates::Own): no
//    other thread ever claims it meanwhile, so the owner finds it again in
//    its own list of kept records (the latest one in a per-thread cache
//    named by the thread states' serial, never reused) and uses it without
//    an atomic instruction; the cache is emptied when the records go back. A thread that ends gives its kept records back only while
//    their thread states still exist (both sides under the registry of live
//    thread states), so records stay bounded by the threads alive.
// 11. Announced reads (only while the process barrier is available,
//    vxosProcessBarrier.h; never under ThreadSanitizer, which cannot see
//    it, so such builds run the counter protocol alone). An outermost
//    reader stores 1 in its record's Reading (relaxed), keeps the compiler
//    from moving that store past the next load, and reads writers waiting:
//    at 0 it holds an announced share and touched no shared line with a
//    locked instruction; otherwise it takes its store back and goes the
//    counter's way (5). A writer, once it owns the counter (2), runs the
//    process barrier and then waits until no record of the portal reads 1.
//    Its increment of writers waiting came before the barrier, so each
//    reader either stored its 1 before the barrier reached it (the writer
//    sees it and waits) or reads writers waiting after that (and backs
//    off): no reader is inside with the writer. A reader gives its announced
//    share back with a release store of 0 and, when writers wait, signals
//    the gone event (auto reset); a signal lost to the race of that load
//    with a writer's increment costs the writer one short wait, which it
//    bounds to a millisecond. Leaving marks (10) cover the gone event too.
// 10. A reader marks its record as leaving before the increment that gives
//    its share back and clears the mark after its last touch of the
//    portal's events; the destructor, once it owns the portal, waits until
//    no record is marked (and no EndWrite runs, the leaving count), so 7
//    holds without a shared counter on the read path.
// 12. A writer that finds, after a sequentially consistent fence that
//    follows its increment of writers waiting, no record claimed by any
//    other thread skips the process barrier of 11: a thread claims its
//    record (a locked instruction) and runs the same kind of fence before
//    its first announced read, so either the writer sees the claim and
//    runs the barrier, or that reader reads writers waiting after the
//    writer's increment and backs off. A portal only one thread uses (a
//    table a single session opens, commits and closes) costs its writers
//    no barrier.
//
// Windows events are vxos events (vxosSync.h); waits have no time-out, and
// callers bound the time they hold the portal.
#pragma once
#include <cstdint>

#include "vxllObjects.h"
#include "vxosSync.h"

// Per-thread record of a portal.
struct TvxThreadStateRecord {
  TvxThreadStateRecord* Next;  // following record of the bucket
  int32_t InUse;               // 0 free, -1 claimed
  int32_t Nesting;             // read entries of the owning thread
  uint32_t ThreadId;           // 0 = none
  int32_t Leaving;             // 1 while the owner is inside EndRead (10)
  int32_t Reading;             // 1 while the owner holds an announced share (11)
};

// The thread states and record of the calling thread's latest Own (9): the
// serial names the thread states, so a match is a record still claimed for
// this thread. Serial 0 matches nothing.
struct TvxOwnedRecordCache {
  uint64_t Serial;
  TvxThreadStateRecord* Record;
};
extern constinit thread_local TvxOwnedRecordCache vxOwnedRecordCache;

// 16 buckets of per-thread records. Records are created on first use by a
// thread, reused by later threads of the same bucket, and freed only with
// the owner.
class TvxThreadStates : public TvxObject {
  VX_CLASS_INFO(TvxThreadStates, TvxObject)
 public:
  static constexpr int BucketCount = 16;
  TvxThreadStates();
  ~TvxThreadStates() override;
  TvxThreadStates(const TvxThreadStates&) = delete;
  TvxThreadStates& operator=(const TvxThreadStates&) = delete;

  // The record of `threadId`, claiming a free one or creating one when the
  // thread has none. Only the thread itself may call this with its id.
  TvxThreadStateRecord* Acquire(uint32_t threadId);
  // Gives the record back (thread id 0, then mark 0).
  void Release(TvxThreadStateRecord* record) noexcept;
  // The calling thread's record, kept claimed for it until the thread ends
  // or these states go (9): found again in the thread's own list without
  // an atomic instruction, the last one used without a walk.
  TvxThreadStateRecord* Own() {
    const TvxOwnedRecordCache& last = vxOwnedRecordCache;
    return last.Serial == serial_ ? last.Record : tsOwnSlow();
  }
  // True while some record is marked as leaving (10).
  bool AnyLeaving() const noexcept;
  // The number of records that hold an announced read share (11).
  int32_t ReadingCount() const noexcept;
  // Number of records created so far (for inspection).
  int32_t RecordCount() const noexcept;
  // True when no thread but `threadId` holds a record claimed (12): every
  // record is free or that thread's own.
  bool OnlyClaimedBy(uint32_t threadId) const noexcept;

  static int Bucket(uint32_t threadId) noexcept { return static_cast<int>(((threadId & 0xFF) ^ ((threadId >> 8) & 0xFF)) & 15); }

 private:
  TvxThreadStateRecord* tsOwnSlow();

  TvxThreadStateRecord* buckets_[BucketCount];
  uint64_t serial_;  // unique in the process, never reused (9)
};

// Re-entrant many-readers/one-writer lock with upgrade from read to write.
class TvxInternalReadWritePortal : public TvxObject {
  VX_CLASS_INFO(TvxInternalReadWritePortal, TvxObject)
 public:
  TvxInternalReadWritePortal();
  // Enters for writing first (waits until every other reader and writer has
  // left), then closes the events and frees the thread states.
  ~TvxInternalReadWritePortal() override;
  TvxInternalReadWritePortal(const TvxInternalReadWritePortal&) = delete;
  TvxInternalReadWritePortal& operator=(const TvxInternalReadWritePortal&) = delete;

  // Enter/leave for reading; nest per thread; never block a thread that
  // already reads or writes.
  void BeginRead();
  void EndRead();
  // Enter/leave for writing; nest per thread; a reader may upgrade. Answers
  // true when no other writer held the portal between the call and entry.
  bool BeginWrite();
  void EndWrite();

  // Installs a new portal into `variable` when it is null (exactly one is
  // installed; a loser frees its own) and enters the installed portal for
  // reading, which it answers. The variable owns the portal.
  static TvxInternalReadWritePortal* CreateAndBeginRead(TvxInternalReadWritePortal*& variable);

  // For inspection in tests: read shares held (both kinds, 11), the raw
  // counter, the writer's thread id.
  int32_t ReadShares() const noexcept;
  // True when readers announce themselves instead of taking counter shares (11).
  bool AnnouncedReads() const noexcept { return announced_; }
  int32_t Counter() const noexcept { return __atomic_load_n(&counter_, __ATOMIC_ACQUIRE); }
  uint32_t WriterThreadId() const noexcept { return __atomic_load_n(&writerThreadId_, __ATOMIC_ACQUIRE); }
  int32_t WriteGeneration() const noexcept { return __atomic_load_n(&writeGeneration_, __ATOMIC_ACQUIRE); }
  // Write entries that ran the process barrier (11; 12 spares the others).
  int32_t BarrierCount() const noexcept { return __atomic_load_n(&barriers_, __ATOMIC_ACQUIRE); }
  // False while a writer holds the portal or waits for it (new readers are held back).
  bool ReadersAdmitted() const noexcept;

  static constexpr int32_t Free = 0xFFFF;

 private:
  bool IsWriter(uint32_t me) const noexcept { return WriterThreadId() == me; }
  // A reader's way in through the counter (1, 5).
  void irwpReadThroughCounter();
  // The owning writer's wait for announced readers to leave (11).
  void irwpWaitForAnnouncedReaders(uint32_t me);
  // BeginWrite past the re-entry test, with the thread's record (nullptr:
  // the thread has none, so it holds no read to upgrade).
  bool irwpEnterWrite(uint32_t me, TvxThreadStateRecord* rec);

  int32_t counter_ = Free;
  TvxThreadStates* states_;
  vxos::TEventHandle readEvent_;   // manual reset, signalled while no writer wants in
  vxos::TEventHandle writeEvent_;  // auto reset, wakes one waiting writer
  vxos::TEventHandle goneEvent_;   // auto reset, an announced reader left while writers wait (11)
  bool announced_;                 // readers announce themselves (11); fixed at construction
  uint32_t writerThreadId_ = 0;
  int32_t writerRecursion_ = 0;    // touched by the writer only
  int32_t writeGeneration_ = 0;
  int32_t leaving_ = 0;            // threads inside EndWrite (readers mark their record, 10)
  int32_t writersWaiting_ = 0;     // writers inside or waiting to enter; readers take the fast way only at 0
  int32_t barriers_ = 0;           // BarrierCount, raised by the owning writer
};
