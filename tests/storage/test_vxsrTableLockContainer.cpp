#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "vxTestServerEngine.h"
#include "vxllExceptions.h"
#include "vxosSync.h"
#include "vxsrBufferManager.h"
#include "vxsrStartup.h"
#include "vxsrTableLockContainer.h"
#include "vxsrTimeoutHandling.h"

namespace {

// A transaction of a session (commit and rollback are not needed here).
class TSessionTxn : public TvxBaseTransaction {
 public:
  TSessionTxn(TvxBufferManager* bm, void* session) : TvxBaseTransaction(bm, false, session) {}
  void Commit() override {}
  void Rollback() override {}
};

const std::string kPropStart(vxPropertyStart);

std::string Prop(const char* name, const char* value) { return vxEncodeExceptionProperty(name, value); }

class LockContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxStorageStartup();
    vxSetDeadline(0, true);  // no deadline: conflicts come back at once
    s1_ = OpenSession("anna");
    s2_ = OpenSession("bert");
    s3_ = OpenSession("carl");
    own_ = OpenCursor(s1_);
    sameSession_ = OpenCursor(s1_);
    other_ = OpenCursor(s2_);
    third_ = OpenCursor(s3_);
    bm_ = std::make_unique<TvxBufferManager>("/tmp");
  }
  void TearDown() override {
    for (auto* s : {s1_, s2_, s3_}) s->Free();
    bm_.reset();
  }

  TvxAbstractSession* OpenSession(const std::string& user) {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine_.SessionOpen(s, user, "pw", "test", 0), 0);
    return s;
  }
  TvxAbstractCursor* OpenCursor(TvxAbstractSession* session) {
    TvxAbstractDatabase* d = nullptr;
    EXPECT_EQ(
        session->DatabaseOpen(d, "Name", "alias", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0),
        0);
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(d->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false), 0);
    return c;
  }

  TvxLockResult Acquire(TvxLockRequestType type, TvxAbstractCursor* cursor, int64_t refNr = 0,
                        TvxLockFailureReason* reason = nullptr, TvxBaseTransaction* txn = nullptr,
                        bool failAtOnce = true) {
    switch (type) {
      case lrtReadLock:
        return locks_.tlcReadLockAcquire(txn, cursor, reason, failAtOnce);
      case lrtWriteLock:
        return locks_.tlcWriteLockAcquire(txn, cursor, reason, failAtOnce);
      case lrtRecordLock:
        return locks_.tlcRecordLockAcquire(txn, cursor, reason, failAtOnce, refNr);
    }
    return lrConflictUnknown;
  }

  TvxTestServerEngine engine_;
  TvxAbstractSession *s1_ = nullptr, *s2_ = nullptr, *s3_ = nullptr;
  TvxAbstractCursor *own_ = nullptr, *sameSession_ = nullptr, *other_ = nullptr, *third_ = nullptr;
  std::unique_ptr<TvxBufferManager> bm_;
  TvxTableLockContainer locks_;
};

// ---- the table of lock cases ----------------------------------------------------------------------
enum THolder { hSelf, hSameSession, hOther };
enum THeld { heldRead, heldWrite, heldRecord5 };
struct TLockCase {
  TvxLockRequestType request;
  int64_t refNr;  // for record requests
  THeld held;
  THolder holder;
  TvxLockResult expected;
};

const TLockCase kLockCases[] = {
    // read requests
    {lrtReadLock, 0, heldRead, hSelf, lrGrantedExisting},
    {lrtReadLock, 0, heldRead, hSameSession, lrGrantedNew},
    {lrtReadLock, 0, heldRead, hOther, lrGrantedNew},
    {lrtReadLock, 0, heldWrite, hSelf, lrGrantedNew},
    {lrtReadLock, 0, heldWrite, hSameSession, lrConflictCursorWriteLock},
    {lrtReadLock, 0, heldWrite, hOther, lrConflictCursorWriteLock},
    {lrtReadLock, 0, heldRecord5, hSelf, lrConflictCursorRecordLockSingle},
    {lrtReadLock, 0, heldRecord5, hSameSession, lrConflictCursorRecordLockSingle},
    {lrtReadLock, 0, heldRecord5, hOther, lrConflictCursorRecordLockSingle},
    // write requests
    {lrtWriteLock, 0, heldRead, hSelf, lrGrantedNew},
    {lrtWriteLock, 0, heldRead, hSameSession, lrConflictCursorReadLockSingle},
    {lrtWriteLock, 0, heldRead, hOther, lrConflictCursorReadLockSingle},
    {lrtWriteLock, 0, heldWrite, hSelf, lrGrantedExisting},
    {lrtWriteLock, 0, heldWrite, hSameSession, lrConflictCursorWriteLock},
    {lrtWriteLock, 0, heldWrite, hOther, lrConflictCursorWriteLock},
    {lrtWriteLock, 0, heldRecord5, hSelf, lrGrantedNew},
    {lrtWriteLock, 0, heldRecord5, hSameSession, lrConflictCursorRecordLockSingle},
    {lrtWriteLock, 0, heldRecord5, hOther, lrConflictCursorRecordLockSingle},
    // record lock on the held record
    {lrtRecordLock, 5, heldRead, hSelf, lrConflictCursorReadLockSingle},
    {lrtRecordLock, 5, heldRead, hSameSession, lrConflictCursorReadLockSingle},
    {lrtRecordLock, 5, heldRead, hOther, lrConflictCursorReadLockSingle},
    {lrtRecordLock, 5, heldWrite, hSelf, lrGrantedNew},
    {lrtRecordLock, 5, heldWrite, hSameSession, lrConflictCursorWriteLock},
    {lrtRecordLock, 5, heldWrite, hOther, lrConflictCursorWriteLock},
    {lrtRecordLock, 5, heldRecord5, hSelf, lrGrantedExisting},
    {lrtRecordLock, 5, heldRecord5, hSameSession, lrConflictCursorRecordLockSingle},
    {lrtRecordLock, 5, heldRecord5, hOther, lrConflictCursorRecordLockSingle},
    // record lock on another record
    {lrtRecordLock, 7, heldRead, hOther, lrConflictCursorReadLockSingle},
    {lrtRecordLock, 7, heldWrite, hSelf, lrGrantedNew},
    {lrtRecordLock, 7, heldWrite, hOther, lrConflictCursorWriteLock},
    {lrtRecordLock, 7, heldRecord5, hSelf, lrGrantedNew},
    {lrtRecordLock, 7, heldRecord5, hOther, lrGrantedNew},
};

TEST_F(LockContainerTest, EachRequestAgainstEachHeldLock) {
  for (const TLockCase& c : kLockCases) {
    SCOPED_TRACE(testing::Message() << "request " << int(c.request) << " ref " << c.refNr << " held " << c.held
                                    << " holder " << c.holder);
    TvxAbstractCursor* holder = c.holder == hSelf ? own_ : c.holder == hSameSession ? sameSession_ : other_;
    const TvxLockRequestType heldType = c.held == heldRead ? lrtReadLock : c.held == heldWrite ? lrtWriteLock : lrtRecordLock;
    ASSERT_EQ(Acquire(heldType, holder, 5), lrGrantedNew);

    TvxLockFailureReason reason;
    EXPECT_EQ(Acquire(c.request, own_, c.refNr, &reason), c.expected);
    if (c.expected >= lrConflictUnknown) {
      ASSERT_GE(reason.Count(), 3);
      // Same session conflicts (own cursor included) are marked as such.
      EXPECT_EQ(reason.GetSameSession(), c.holder != hOther);
      if (c.holder != hOther) {
        EXPECT_EQ(reason.Get(2), Prop("LockError.SameSession", "1"));
      }
    } else {
      EXPECT_EQ(reason.Count(), 0);
    }
    locks_.tlcReleaseAll(own_);
    locks_.tlcReleaseAll(sameSession_);
    locks_.tlcReleaseAll(other_);
    EXPECT_EQ(locks_.tlcReadLockStatus(own_), 0);
    EXPECT_EQ(locks_.tlcWriteLockStatus(own_), 0);
    EXPECT_EQ(locks_.tlcRecordLockStatus(own_, 5), 0);
    EXPECT_EQ(locks_.tlcRecordLockStatus(own_, 7), 0);
  }
}

TEST_F(LockContainerTest, ReasonTextsAndProperties) {
  ASSERT_EQ(Acquire(lrtReadLock, other_), lrGrantedNew);
  TvxLockFailureReason reason;
  EXPECT_EQ(Acquire(lrtWriteLock, own_, 0, &reason), lrConflictCursorReadLockSingle);
  ASSERT_GE(reason.Count(), 4);
  EXPECT_EQ(reason.Get(0), "The requested content write lock could not be granted due to a read lock conflict." +
                               Prop("LockError.Type", "content") + Prop("LockError.Request", "lrtWriteLock") +
                               Prop("LockError.Result", "lrConflictCursorReadLockSingle"));
  EXPECT_EQ(reason.Get(1), "");
  EXPECT_EQ(reason.Get(2), "The conflict occured with the following session:");
  vxos::TStringList info;
  s2_->GetInfo(info);
  ASSERT_EQ(reason.Count(), 3 + info.Count());
  for (int i = 0; i < info.Count(); ++i) EXPECT_EQ(reason.Get(3 + i), info.Get(i));
  EXPECT_FALSE(reason.GetSameSession());

  // Two other readers: "multiple ... conflicts."
  ASSERT_EQ(Acquire(lrtReadLock, third_), lrGrantedNew);
  EXPECT_EQ(Acquire(lrtWriteLock, own_, 0, &reason), lrConflictCursorReadLockMultiple);
  EXPECT_EQ(reason.Get(0), "The requested content write lock could not be granted due to multiple read lock conflicts." +
                               Prop("LockError.Type", "content") + Prop("LockError.Request", "lrtWriteLock") +
                               Prop("LockError.Result", "lrConflictCursorReadLockMultiple"));
  EXPECT_EQ(Acquire(lrtRecordLock, own_, 3, &reason), lrConflictCursorReadLockMultiple);
  locks_.tlcReleaseAll(other_);
  locks_.tlcReleaseAll(third_);

  // Record locks of two others: multiple record lock conflicts for both table locks.
  ASSERT_EQ(Acquire(lrtRecordLock, other_, 1), lrGrantedNew);
  ASSERT_EQ(Acquire(lrtRecordLock, third_, 2), lrGrantedNew);
  EXPECT_EQ(Acquire(lrtWriteLock, own_, 0, &reason), lrConflictCursorRecordLockMultiple);
  EXPECT_EQ(Acquire(lrtReadLock, own_, 0, &reason), lrConflictCursorRecordLockMultiple);
  EXPECT_EQ(reason.Get(0).substr(0, reason.Get(0).find(kPropStart)),
            "The requested content read lock could not be granted due to multiple record lock conflicts.");
  // The own record lock does not count against the own write lock.
  locks_.tlcReleaseAll(third_);
  ASSERT_EQ(Acquire(lrtRecordLock, own_, 9), lrGrantedNew);
  EXPECT_EQ(Acquire(lrtWriteLock, own_, 0, &reason), lrConflictCursorRecordLockSingle);
}

TEST_F(LockContainerTest, TransactionOwnership) {
  TSessionTxn t2(bm_.get(), s2_), t3(bm_.get(), s3_), anonymous(bm_.get(), nullptr);
  // A cursor that changed a record releases its lock with its transaction.
  ASSERT_EQ(Acquire(lrtRecordLock, other_, 5, nullptr, &t2), lrGrantedNew);
  EXPECT_TRUE(locks_.tlcRecordLockRelease(other_, &t2, 5));
  EXPECT_EQ(locks_.GetOwningTransaction(), &t2);

  TvxLockFailureReason reason;
  EXPECT_EQ(Acquire(lrtReadLock, third_, 0, &reason, &t3), lrConflictTransaction);
  EXPECT_EQ(reason.Get(0), "The requested content read lock could not be granted due to a transaction conflict." +
                               Prop("LockError.Type", "content") + Prop("LockError.Request", "lrtReadLock") +
                               Prop("LockError.Result", "lrConflictTransaction"));
  EXPECT_EQ(reason.Get(2), "The conflict occured with the following session:");
  EXPECT_EQ(Acquire(lrtWriteLock, third_, 0, nullptr, &t3), lrConflictTransaction);
  EXPECT_EQ(Acquire(lrtRecordLock, third_, 8, nullptr, &t3), lrConflictTransaction);
  // The owning transaction itself goes on.
  EXPECT_EQ(Acquire(lrtRecordLock, other_, 8, nullptr, &t2), lrGrantedNew);
  // The owner's session in another transaction: a conflict marked as its own.
  EXPECT_EQ(Acquire(lrtReadLock, other_, 0, &reason, &t3), lrConflictTransaction);
  EXPECT_TRUE(reason.GetSameSession());
  EXPECT_EQ(reason.Get(2), Prop("LockError.SameSession", "1"));
  locks_.tlcReleaseAll(other_);

  // Another transaction's release does not take the table over.
  EXPECT_FALSE(locks_.tlcRecordLockRelease(third_, &t3, 99));
  EXPECT_EQ(locks_.GetOwningTransaction(), &t2);
  locks_.tlcTransactionEnded(&t3);
  EXPECT_EQ(locks_.GetOwningTransaction(), &t2);
  locks_.tlcTransactionEnded(&t2);
  EXPECT_EQ(locks_.GetOwningTransaction(), nullptr);
  EXPECT_EQ(Acquire(lrtReadLock, third_, 0, nullptr, &t3), lrGrantedNew);
  locks_.tlcReleaseAll(third_);

  // An owner without a session is an unknown session.
  EXPECT_FALSE(locks_.tlcRecordLockRelease(own_, &anonymous, 1));
  EXPECT_EQ(Acquire(lrtReadLock, third_, 0, &reason, &t3), lrConflictTransaction);
  EXPECT_EQ(reason.Get(2), "The conflict occured with an unknown session." + Prop("LockError.UnknownSession", "1"));
  locks_.tlcTransactionEnded(&anonymous);

  // A corrupt or deadlocked level does not take ownership.
  t2.btMarkCorrupt();
  locks_.tlcRecordLockRelease(other_, &t2, 1);
  EXPECT_EQ(locks_.GetOwningTransaction(), nullptr);
  t3.GetCurrentLevel()->tlMarkDeadlocked();
  locks_.tlcRecordLockRelease(third_, &t3, 1);
  EXPECT_EQ(locks_.GetOwningTransaction(), nullptr);
}

TEST_F(LockContainerTest, NestingAndStatus) {
  EXPECT_EQ(Acquire(lrtWriteLock, own_), lrGrantedNew);
  EXPECT_EQ(Acquire(lrtWriteLock, own_), lrGrantedExisting);
  EXPECT_EQ(locks_.tlcWriteLockStatus(own_), 1);
  EXPECT_EQ(locks_.tlcWriteLockStatus(other_), 2);
  EXPECT_TRUE(locks_.tlcWriteLockRelease(own_));
  EXPECT_EQ(Acquire(lrtWriteLock, other_), lrConflictCursorWriteLock);  // one level left
  EXPECT_FALSE(locks_.tlcWriteLockRelease(other_));
  EXPECT_TRUE(locks_.tlcWriteLockRelease(own_));
  EXPECT_FALSE(locks_.tlcWriteLockRelease(own_));
  EXPECT_EQ(locks_.tlcWriteLockStatus(own_), 0);

  // Same record twice: one entry.
  EXPECT_EQ(Acquire(lrtRecordLock, own_, -4), lrGrantedNew);
  EXPECT_EQ(Acquire(lrtRecordLock, own_, -4), lrGrantedExisting);
  EXPECT_EQ(locks_.tlcRecordLockStatus(other_, -4), 2);
  EXPECT_TRUE(locks_.tlcRecordLockRelease(own_, nullptr, -4));
  EXPECT_FALSE(locks_.tlcRecordLockRelease(own_, nullptr, -4));

  // Read locks nest per cursor; status 2 when only others hold one.
  EXPECT_EQ(Acquire(lrtReadLock, own_), lrGrantedNew);
  EXPECT_EQ(Acquire(lrtReadLock, own_), lrGrantedExisting);
  EXPECT_EQ(locks_.tlcReadLockStatus(other_), 2);
  EXPECT_TRUE(locks_.tlcReadLockRelease(own_));
  EXPECT_EQ(locks_.tlcReadLockStatus(own_), 1);
  locks_.tlcTableLocksReleaseAll(own_);
  EXPECT_EQ(locks_.tlcReadLockStatus(own_), 0);
  EXPECT_FALSE(locks_.tlcReadLockRelease(own_));

  // Many record locks in any order stay findable (sorted, signed).
  for (int64_t r : {9, -3, 200, 0, 7, -100, 55}) EXPECT_EQ(Acquire(lrtRecordLock, own_, r), lrGrantedNew);
  for (int64_t r : {9, -3, 200, 0, 7, -100, 55}) EXPECT_EQ(locks_.tlcRecordLockStatus(own_, r), 1);
  EXPECT_EQ(locks_.tlcRecordLockStatus(own_, 8), 0);
  locks_.tlcRecordLocksReleaseAll(own_);
  EXPECT_EQ(locks_.tlcRecordLockStatus(own_, 9), 0);
}

TEST_F(LockContainerTest, SixtyFifthReadLockGrowsTheArray) {
  TvxAbstractDatabase* d = nullptr;
  ASSERT_EQ(s3_->DatabaseOpen(d, "Name", "alias", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0),
            0);
  std::vector<TvxAbstractCursor*> cursors;
  for (int i = 0; i < 65; ++i) {
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(d->OpenTable(c, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false), 0);
    cursors.push_back(c);
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(Acquire(lrtReadLock, cursors[static_cast<size_t>(i)]), lrGrantedNew);
  EXPECT_EQ(locks_.GetReadLockCapacity(), 64);
  ASSERT_EQ(Acquire(lrtReadLock, cursors[64]), lrGrantedNew);
  EXPECT_EQ(locks_.GetReadLockCapacity(), 128);
  for (auto* c : cursors) EXPECT_EQ(locks_.tlcReadLockStatus(c), 1);
  for (auto* c : cursors) EXPECT_TRUE(locks_.tlcReadLockRelease(c));
}

// ---- waiting -------------------------------------------------------------------------------------------
template <class F>
void WaitUntil(F condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(LockContainerTest, WithoutDeadlineOrWithLittleTimeNoWait) {
  ASSERT_EQ(Acquire(lrtWriteLock, other_), lrGrantedNew);
  TvxLockResult r = lrGrantedNew;
  std::thread([&] {
    vxSetDeadline(0, true);
    r = Acquire(lrtReadLock, third_, 0, nullptr, nullptr, false);
  }).join();
  EXPECT_EQ(r, lrConflictCursorWriteLock);
  std::thread([&] {
    vxSetDeadline(13, true);  // 3 ms beyond the margin: never more than 5 ms to wait
    r = Acquire(lrtReadLock, third_, 0, nullptr, nullptr, false);
  }).join();
  EXPECT_EQ(r, lrConflictCursorWriteLock);
  EXPECT_EQ(locks_.GetWaitingCount(), 0);
}

TEST_F(LockContainerTest, WaiterGrantedWhenTheLockGoes) {
  ASSERT_EQ(Acquire(lrtWriteLock, other_), lrGrantedNew);
  ASSERT_EQ(Acquire(lrtWriteLock, other_), lrGrantedExisting);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    vxSetDeadline(60000, true);
    result = Acquire(lrtReadLock, third_, 0, nullptr, nullptr, false);
  });
  WaitUntil([&] { return locks_.GetWaitingCount() == 1; });
  EXPECT_TRUE(locks_.tlcWriteLockRelease(other_));  // one level left: still blocked
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(locks_.tlcWriteLockRelease(other_));
  waiter.join();
  EXPECT_EQ(result.load(), lrGrantedNew);
  EXPECT_EQ(locks_.tlcReadLockStatus(third_), 1);
  EXPECT_EQ(locks_.GetWaitingCount(), 0);
}

// A content lock left idle between two changes of its cursor (L130): free
// to every request it would be in the way of, taken back by its cursor
// only while nobody took it away.
TEST_F(LockContainerTest, AnIdleContentLockIsFreeToOthersAndTakenBackByItsCursor) {
  using C = TvxTableLockContainer;
  const int64_t key = (int64_t{2147483647} << 32) | 7;
  std::atomic<uint8_t> state{C::kContentFree};
  // One change of own_: the lock taken (back), then left idle.
  auto change = [&](TvxBaseTransaction* t = nullptr) {
    if (!C::tlcContentLockRetake(state)) {
      const TvxLockResult r = locks_.tlcContentLockAcquire(t, own_, nullptr, true, key, state);
      if (r != lrGrantedNew) return r;
    }
    EXPECT_EQ(state.load(), C::kContentHeld);
    locks_.tlcContentLockIdle(own_, key, state);
    return lrGrantedNew;
  };
  ASSERT_EQ(change(), lrGrantedNew);
  EXPECT_EQ(state.load(), C::kContentIdle);
  EXPECT_EQ(locks_.tlcRecordLockStatus(other_, key), 0) << "an idle lock is free";
  ASSERT_TRUE(C::tlcContentLockRetake(state));
  EXPECT_EQ(locks_.tlcRecordLockStatus(other_, key), 2);
  // Held: a request it is in the way of conflicts and wants it; the end of
  // the change then releases it.
  EXPECT_EQ(Acquire(lrtReadLock, other_), lrConflictCursorRecordLockSingle);
  EXPECT_EQ(state.load(), C::kContentWanted);
  locks_.tlcContentLockIdle(own_, key, state);
  EXPECT_EQ(state.load(), C::kContentFree);
  EXPECT_EQ(Acquire(lrtReadLock, other_), lrGrantedNew);
  EXPECT_EQ(change(), lrConflictCursorReadLockSingle) << "the next change meets the read lock through the rules";
  EXPECT_TRUE(locks_.tlcReadLockRelease(other_));

  // Idle: each request it is in the way of takes it away as if it had been
  // released; the cursor's next change then meets that request.
  struct TCase {
    TvxLockRequestType Request;
    TvxAbstractCursor* Cursor;
    TvxLockResult NextChange;
  } cases[] = {{lrtReadLock, other_, lrConflictCursorReadLockSingle},
               {lrtWriteLock, sameSession_, lrConflictCursorWriteLock},
               {lrtReadLock, own_, lrConflictCursorReadLockSingle}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.NextChange));
    ASSERT_EQ(change(), lrGrantedNew);
    EXPECT_EQ(Acquire(k.Request, k.Cursor), lrGrantedNew);
    EXPECT_EQ(state.load(), C::kContentFree);
    EXPECT_EQ(change(), k.NextChange);
    locks_.tlcTableLocksReleaseAll(k.Cursor);
  }
  // A record lock on another key leaves it idle.
  ASSERT_EQ(change(), lrGrantedNew);
  EXPECT_EQ(Acquire(lrtRecordLock, other_, 5), lrGrantedNew);
  EXPECT_EQ(state.load(), C::kContentIdle);
  EXPECT_TRUE(locks_.tlcRecordLockRelease(other_, nullptr, 5));
  // Another transaction taking the table over takes it away, idle or held
  // (released at the change's end): the next change meets that transaction.
  TSessionTxn t1(bm_.get(), s1_), t2(bm_.get(), s2_);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "idle");
    ASSERT_EQ(change(&t1), lrGrantedNew);
    if (held) {
      ASSERT_TRUE(C::tlcContentLockRetake(state));
    }
    ASSERT_EQ(Acquire(lrtRecordLock, other_, 5, nullptr, &t2), lrGrantedNew);
    EXPECT_TRUE(locks_.tlcRecordLockRelease(other_, &t2, 5));
    EXPECT_EQ(state.load(), held ? C::kContentWanted : C::kContentFree);
    if (held) locks_.tlcContentLockIdle(own_, key, state);
    EXPECT_EQ(state.load(), C::kContentFree);
    EXPECT_EQ(change(&t1), lrConflictTransaction);
    locks_.tlcTransactionEnded(&t2);
  }
  // The cursor's locks released all at once free the word.
  ASSERT_EQ(change(&t1), lrGrantedNew);
  locks_.tlcReleaseAll(own_);
  EXPECT_EQ(state.load(), C::kContentFree);
  EXPECT_EQ(Acquire(lrtWriteLock, other_), lrGrantedNew);
}

// A request that waits for a held content lock is woken by the end of the
// change (L4, L130), which releases the lock instead of leaving it idle.
TEST_F(LockContainerTest, AWaiterForAHeldContentLockIsWokenWhenTheChangeEnds) {
  using C = TvxTableLockContainer;
  const int64_t key = (int64_t{2147483647} << 32) | 9;
  std::atomic<uint8_t> state{C::kContentFree};
  ASSERT_EQ(locks_.tlcContentLockAcquire(nullptr, own_, nullptr, true, key, state), lrGrantedNew);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    vxSetDeadline(60000, true);
    result = Acquire(lrtWriteLock, third_, 0, nullptr, nullptr, false);
  });
  WaitUntil([&] { return locks_.GetWaitingCount() == 1; });
  EXPECT_EQ(state.load(), C::kContentWanted);
  locks_.tlcContentLockIdle(own_, key, state);
  waiter.join();
  EXPECT_EQ(result.load(), lrGrantedNew);
  EXPECT_EQ(state.load(), C::kContentFree);
  EXPECT_FALSE(C::tlcContentLockRetake(state));
  EXPECT_EQ(locks_.tlcContentLockAcquire(nullptr, own_, nullptr, true, key, state), lrConflictCursorWriteLock);
}

TEST_F(LockContainerTest, ExpiredWaitFailsWithTheReason) {
  ASSERT_EQ(Acquire(lrtRecordLock, other_, 1), lrGrantedNew);
  TvxLockFailureReason reason;
  TvxLockResult r = lrGrantedNew;
  std::thread([&] {
    vxSetDeadline(60, true);
    r = Acquire(lrtRecordLock, third_, 1, &reason, nullptr, false);
  }).join();
  EXPECT_EQ(r, lrConflictCursorRecordLockSingle);
  EXPECT_EQ(reason.Get(0).substr(0, reason.Get(0).find(kPropStart)),
            "The requested content record lock could not be granted due to a record lock conflict.");
  EXPECT_EQ(locks_.GetWaitingCount(), 0);
}

// A long time-out reads no clock when it is set; the wait fixes the deadline.
// It must still end the wait once the whole time-out has passed (and not
// much later), however long the operation ran before it first waited.
TEST_F(LockContainerTest, WaitWithALongTimeoutEndsAfterTheTimeout) {
  ASSERT_EQ(Acquire(lrtRecordLock, other_, 1), lrGrantedNew);
  TvxLockResult r = lrGrantedNew;
  double waited = 0;
  std::thread([&] {
    vxSetDeadline(vxLazyDeadlineFrom, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // work before the first wait
    const auto start = std::chrono::steady_clock::now();
    r = Acquire(lrtRecordLock, third_, 1, nullptr, nullptr, false);
    waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }).join();
  EXPECT_EQ(r, lrConflictCursorRecordLockSingle);
  EXPECT_GE(waited, vxLazyDeadlineFrom - vxDeadlineMargin);
  EXPECT_LT(waited, 10.0 * vxLazyDeadlineFrom);  // it ended: no wait without limit
  EXPECT_EQ(locks_.GetWaitingCount(), 0);
}

// A woken read-lock waiter that is still blocked passes the wake-up on: the
// record-lock waiter behind it is granted while the first one still waits.
TEST_F(LockContainerTest, StillBlockedWaiterPassesTheWakeUpOn) {
  ASSERT_EQ(Acquire(lrtRecordLock, other_, 1), lrGrantedNew);
  ASSERT_EQ(Acquire(lrtWriteLock, other_), lrGrantedNew);  // own record lock does not conflict
  std::atomic<int> readResult{-1}, recordResult{-1};
  std::atomic<bool> readerDoneWhenRecordGranted{true};
  std::thread reader([&] {
    vxSetDeadline(60000, true);
    readResult = Acquire(lrtReadLock, third_, 0, nullptr, nullptr, false);
  });
  WaitUntil([&] { return locks_.GetWaitingCount() == 1; });
  std::thread recorder([&] {
    vxSetDeadline(120000, true);
    recordResult = Acquire(lrtRecordLock, own_, 2, nullptr, nullptr, false);
    readerDoneWhenRecordGranted = readResult.load() != -1;
  });
  WaitUntil([&] { return locks_.GetWaitingCount() == 2; });
  // The write lock goes: the reader is woken first but still blocked by the
  // record lock on 1; the record-lock request on 2 can be granted.
  EXPECT_TRUE(locks_.tlcWriteLockRelease(other_));
  recorder.join();
  EXPECT_EQ(recordResult.load(), lrGrantedNew);
  EXPECT_FALSE(readerDoneWhenRecordGranted.load());
  locks_.tlcReleaseAll(own_);
  locks_.tlcReleaseAll(other_);
  reader.join();
  EXPECT_EQ(readResult.load(), lrGrantedNew);
}

// Threads contend for table and record locks with long deadlines (every
// grant must come before the deadline: no waiter sleeps past a grant) and
// with short ones (every failure carries its text). Exclusion is checked
// by counters kept while the locks are held.
TEST_F(LockContainerTest, ContentionWithDeadlines) {
  constexpr int kThreads = 8, kRounds = 150;
  std::vector<TvxAbstractCursor*> cursors;
  std::vector<TvxAbstractSession*> sessions;
  for (int i = 0; i < kThreads; ++i) {
    sessions.push_back(OpenSession("user" + std::to_string(i)));
    cursors.push_back(OpenCursor(sessions.back()));
  }
  std::atomic<int> readers{0}, writers{0};
  std::atomic<int> recordHolders[4] = {0, 0, 0, 0};
  std::atomic<int> violations{0}, lateGrants{0}, badTexts{0}, grants{0}, failures{0};
  auto worker = [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
    TvxAbstractCursor* cursor = cursors[static_cast<size_t>(t)];
    const bool patient = t % 2 == 0;
    for (int round = 0; round < kRounds; ++round) {
      vxSetDeadline(patient ? 30000 : 15 + rng() % 10, true);
      const auto type = static_cast<TvxLockRequestType>(rng() % 3);
      const int64_t ref = static_cast<int64_t>(rng() % 4);
      TvxLockFailureReason reason;
      const TvxLockResult r = Acquire(type, cursor, ref, &reason, nullptr, false);
      if (r >= lrConflictUnknown) {
        ++failures;
        const std::string expectedStart = std::string("The requested content ") + vxLockRequestTypeNames[type] +
                                          " could not be granted due to ";
        if (reason.Count() < 3 || reason.Get(0).rfind(expectedStart, 0) != 0 ||
            reason.Get(0).find("LockError.Result") == std::string::npos ||
            reason.Get(2) != "The conflict occured with the following session:")
          ++badTexts;
        continue;
      }
      ++grants;
      if (patient && vxRemainingTime() <= 1) ++lateGrants;
      switch (type) {
        case lrtReadLock:
          ++readers;
          if (writers.load() > 0) ++violations;
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
          --readers;
          locks_.tlcReadLockRelease(cursor);
          break;
        case lrtWriteLock:
          if (++writers > 1 || readers.load() > 0) ++violations;
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
          --writers;
          locks_.tlcWriteLockRelease(cursor);
          break;
        case lrtRecordLock:
          if (++recordHolders[ref] > 1 || readers.load() > 0 || writers.load() > 0) ++violations;
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
          --recordHolders[ref];
          locks_.tlcRecordLockRelease(cursor, nullptr, ref);
          break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(lateGrants.load(), 0);
  EXPECT_EQ(badTexts.load(), 0);
  EXPECT_GT(grants.load(), kThreads * kRounds / 2);
  EXPECT_EQ(locks_.GetWaitingCount(), 0);
  for (auto* c : cursors) {
    EXPECT_EQ(locks_.tlcReadLockStatus(c), 0);
    EXPECT_EQ(locks_.tlcWriteLockStatus(c), 0);
  }
  for (auto* s : sessions) s->Free();
}


// L7: two tables' containers and three sessions. The second session holds
// record 1 of table A and waits for record 1 of table B, which the holder
// of B then asks for table A's record: with the waits of one container
// alone neither would see it, yet the request closes a cycle and fails at
// once with the deadlock flag (nothing recorded), while a holder outside
// the cycle (a third session) waits as before and only times out. The
// first waiter is granted once the refused session lets go.
TEST_F(LockContainerTest, AWaitThatWouldCloseACycleFailsAtOnce) {
  struct Case {
    const char* Name;
    bool ClosesCycle;  // false: the request comes from a session outside the cycle
  };
  for (const Case c : {Case{"cycle", true}, Case{"chain", false}}) {
    SCOPED_TRACE(c.Name);
    TvxTableLockContainer a, b;
    ASSERT_EQ(a.tlcRecordLockAcquire(nullptr, other_, nullptr, true, 1), lrGrantedNew);
    ASSERT_EQ(b.tlcRecordLockAcquire(nullptr, third_, nullptr, true, 1), lrGrantedNew);
    std::atomic<int> waiting{-1};
    std::thread waiter([&] {
      vxSetDeadline(60000, true);
      waiting = b.tlcRecordLockAcquire(nullptr, other_, nullptr, false, 1);
    });
    WaitUntil([&] { return b.GetWaitingCount() == 1; });
    TvxLockFailureReason reason;
    TvxLockResult r = lrGrantedNew;
    TvxAbstractCursor* requester = c.ClosesCycle ? third_ : own_;
    std::thread([&] {
      vxSetDeadline(c.ClosesCycle ? 60000 : 80, true);
      r = a.tlcRecordLockAcquire(nullptr, requester, &reason, false, 1);
    }).join();
    EXPECT_EQ(r, lrConflictCursorRecordLockSingle);
    EXPECT_EQ(reason.GetDeadlock(), c.ClosesCycle);
    EXPECT_EQ(a.GetWaitingCount(), 0);
    EXPECT_EQ(waiting.load(), -1);  // still waiting for B's record
    b.tlcRecordLockRelease(third_, nullptr, 1);
    waiter.join();
    EXPECT_EQ(waiting.load(), lrGrantedNew);
    EXPECT_EQ(TvxLockWaitGraph::lwgWaiterCount(), 0);
    a.tlcReleaseAll(other_);
    b.tlcReleaseAll(other_);
  }
}

}  // namespace
