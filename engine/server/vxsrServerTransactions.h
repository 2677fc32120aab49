// Transactions of the local server engine: transaction contexts, server
// transactions with their levels, and the transaction-level table links.
//
// A transaction context (TvxServerTransContext) owns at most one
// transaction at a time. A server transaction is the storage transaction
// (nested levels, block versions, commit and rollback through the buffer
// manager) plus one table link per root table it uses: whether the
// transaction holds the table shared or exclusive, whether the grant is
// pending, and which cursors use the table through it.
//
// Invariants (cited in the code):
//  T1. A transaction has at most one link per root table in its link map
//      (key: folder path + "/" + file name, without regard to case); an
//      upgrade's old link leaves the map when the new one enters it.
//  T2. A link is in exactly the table list of its state: waiting (0), the
//      pending-upgrade slot (1), granted (2; snapshot links in the further
//      list) and in none when failed (3). Table lists change only under the
//      table's lock-queue padlock.
//  T3. Committing a nested level writes nothing and moves its links to the
//      parent; an upgrade whose old link is on the parent replaces it there.
//  T4. An outermost commit holds the commit padlock of every exclusive
//      table from before the buffer manager's commit until the flush list
//      wrote the blocks; the tables' record and table locks of the
//      transaction are released after the buffer manager's commit even when
//      it failed; every link is freed when the commit ends, failed or not.
//  T5. Rolling back a level discards exactly that level's block versions
//      and releases exactly that level's links (an upgrade returns to its
//      old link); a level that only counted nested starts is marked corrupt
//      instead, so that the enclosing level can only be rolled back (15443).
//  T6. The context's transaction field is set only under the context padlock
//      and cleared by the owned transaction's destructor under it; the
//      transaction frees itself when its outermost level ends.
//  T7. A journalled commit whose table writes failed after its journal was
//      complete is undone by the storage layer before the failure is
//      reported (the journal is then gone). Only when that undo failed does
//      the journal stay for recovery; the folders the commit wrote then
//      refuse every further commit that writes to them (15443) until journal
//      recovery has run on them (see vxsrServerFolder.h), so the journal is
//      never replayed or undone over a later commit.
//  T8. Other sessions reach a link only through a table's lists, under its
//      lock-queue padlock, and read there only what never changes or
//      changes under that padlock: the transaction (fixed at creation),
//      exclusive, state, snapshot and the list neighbours. A link's level
//      is its own transaction's business: committing a nested level frees
//      it while its links still stand in the tables' granted lists.
//  T9. An outermost commit keeps every table it links in use (the root
//      table's in-use count) from before its first link leaves a table's
//      lists until the flush list wrote the blocks, so no pass over
//      inactive tables closes a table whose commit is still writing it.
//  T10. What a context keeps for the length of its transaction
//      (stcOnTransactionEnd) is let go once that transaction has ended -
//      committed, rolled back, or dropped with the context - or once the
//      context has rolled back one of its nested levels (whose links, T5,
//      may be what the entry relied on); on the thread that ended it,
//      after the links have left the tables. An entry taken back before
//      (stcForgetOnEnd) is never called.
//  448. An outermost commit of a transaction that holds no granted
//      exclusive link and has nothing to write (449 of vxsrTransactions.h:
//      no file joined, no changed version, no journal, no replication log)
//      takes no table's commit padlock or portal, no flush list and no
//      journal: the buffer manager counts the commit, and every link is
//      released as the full commit releases a shared one (the table is told
//      the transaction's work ended, its locks of the transaction go, its
//      waiters are granted; T2, T4) and freed. Nothing it would have
//      written is left out: what a transaction writes - records, index
//      pages, BLOBs, temporary tables in memory, what nested levels merged
//      into it and what its works write at the commit - joins its files
//      and versions, which the buffer manager checks; an exclusive link,
//      through which a table is written, takes the full commit.
//
// States of a link (T2):
//   create --compatible--> GRANTED (2)     create --conflict--> WAITING (0)
//   create as upgrade --compatible--> GRANTED, conversion completed
//   create as upgrade --conflict--> PENDING UPGRADE (1)
//   WAITING / PENDING UPGRADE --srtProcessWaiting--> GRANTED
//   any --srtCheckTransactionLock answers 2--> FAILED (3)
//   any --its level ends (commit or rollback)--> freed
//
// States of a level: those of the storage transaction (vxsrTransactions.h).
//
// Lock order: the session lock, then the context padlock; a table's commit
// padlock, then its commit portal, then the buffer manager's padlock; a
// table's lock-queue padlock is taken alone (it is re-entrant).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vxllSync.h"
#include "vxsdServerEngine.h"
#include "vxsrBufferManager.h"
#include "vxsrServerEngine.h"
#include "vxsrTransactions.h"

class TvxServerRootTable;
class TvxServerFolder;
class TvxServerSession;
class TvxServerTransaction;
class TvxServerTransactionLevel;
class TvxServerTransContext;
class TvxLockFailureReason;

// The text of 8455 when a level in use is committed or rolled back.
extern const char* const vxLevelInUseText;

// ---- table links ------------------------------------------------------------------------------
class TvxServerTransactionLevelTableLink;

// A transaction's links by key (T1).
using TvxServerLinkMap = std::map<std::string, TvxServerTransactionLevelTableLink*, TvxNameLess>;
// The links of one level, in order of entry.
struct TvxLevelLinkList {
  TvxServerTransactionLevelTableLink* First = nullptr;
  TvxServerTransactionLevelTableLink* Last = nullptr;
};

class TvxServerTransactionLevelTableLink : public TvxObject {
  VX_CLASS_INFO(TvxServerTransactionLevelTableLink, TvxObject)
 public:
  static constexpr uint8_t StateWaiting = 0;
  static constexpr uint8_t StatePendingUpgrade = 1;
  static constexpr uint8_t StateGranted = 2;
  static constexpr uint8_t StateFailed = 3;

  // With the table's lock-queue padlock held. See the link states above.
  TvxServerTransactionLevelTableLink(TvxBaseTransactionLevel* level, TvxServerRootTable* table, bool exclusive,
                                     TvxServerTransactionLevelTableLink* convertedFrom,
                                     TvxLockFailureReason* reason);
  // Cursors leave it, the conversion partners forget it, it leaves the link
  // map, the level list and the table's lists; the event is freed.
  ~TvxServerTransactionLevelTableLink() override;
  TvxServerTransactionLevelTableLink(const TvxServerTransactionLevelTableLink&) = delete;
  TvxServerTransactionLevelTableLink& operator=(const TvxServerTransactionLevelTableLink&) = delete;

  // 0 when granted, 10255 when waiting would close a cycle of waiting
  // sessions (R11 of vxsrServerTable.h; the link is not granted then),
  // else 10249; waits on the event only while more than 5 ms remain
  // before the calling thread's deadline (never without one).
  int32_t ttlWaitForGrant();
  // An event the link's grant signals (created by a waiting cursor).
  TvxEvent* ttlEnsureEvent();
  // Wakes the link's waiter, if any, to look again (under the table's
  // lock-queue padlock).
  void ttlSignal() {
    if (event_) event_->SignalEvent();
  }

  void ttlEnterLinkMap();
  void ttlLeaveLinkMap();
  void ttlEnterLevel();
  void ttlLeaveLevel();
  // Under the table's lock-queue padlock (taken again; it is re-entrant).
  void ttlEnterTableList();
  void ttlLeaveTableList();
  // The old link gives way to this one (see Algorithms of the link).
  void ttlCompleteConversion();
  // The table grants this link (its lock-queue padlock held): the state
  // becomes granted, the table lists follow and a waiter is woken.
  void ttlGrant();
  void ttlFail();

  // Cursors that use the table through this link (the table cursor joins
  // and leaves; until then tests stand in with any object).
  void ttlAddCursor(TvxObject* cursor);
  void ttlRemoveCursor(TvxObject* cursor);
  const std::vector<TvxObject*>& GetCursors() const { return cursors_; }

  TvxLockFailureReason* GetReason() const { return reason_; }
  // The reason, which the link then forgets (the table fills it once).
  TvxLockFailureReason* ttlTakeReason() {
    TvxLockFailureReason* r = reason_;
    reason_ = nullptr;
    return r;
  }
  TvxBaseTransactionLevel* GetLevel() const { return level_; }
  // T8: the transaction is kept apart from the level, so that other
  // sessions' lock checks never read a level.
  TvxServerTransaction* GetTransaction() const { return transaction_; }
  TvxServerRootTable* GetTable() const { return table_; }
  uint8_t GetState() const { return state_; }
  bool GetExclusive() const { return exclusive_; }
  bool GetSnapshot() const { return snapshot_; }
  TvxServerTransactionLevelTableLink* GetConvertedFrom() const { return convertedFrom_; }
  TvxServerTransactionLevelTableLink* GetConvertedTo() const { return convertedTo_; }
  bool GetInLinkMap() const { return inLinkMap_; }
  bool GetInLevelList() const { return inLevelList_; }
  bool GetInTableList() const { return inTableList_; }
  // The key of the link's table (T1; 284 of vxsrServerTable.h).
  const std::string& ttlKey() const;

  // Level-list neighbours (the level's list in order of entry).
  TvxServerTransactionLevelTableLink* LevelNext = nullptr;
  TvxServerTransactionLevelTableLink* LevelPrev = nullptr;
  // Table-list neighbours (kept by the table).
  TvxServerTransactionLevelTableLink* TableNext = nullptr;
  TvxServerTransactionLevelTableLink* TablePrev = nullptr;
  uint8_t TableListKind = 0;  // which table list holds it (the table's business)

 private:
  friend class TvxServerTransaction;
  friend class TvxServerRootTable;
  void ttlMoveCursorsTo(TvxServerTransactionLevelTableLink* other);

  TvxLockFailureReason* reason_;  // not owned
  bool inLinkMap_ = false;
  // The link's own entry of the map while inLinkMap_ (T1): leaving takes
  // out that entry, whatever the table's name has become since.
  TvxServerLinkMap::iterator mapEntry_{};
  bool inLevelList_ = false;
  // Read and changed only by the transaction's own thread (T8).
  TvxBaseTransactionLevel* level_;
  TvxServerTransaction* const transaction_;
  bool inTableList_ = false;
  TvxServerRootTable* table_;
  uint8_t state_ = StateWaiting;
  bool exclusive_;
  bool snapshot_ = false;
  TvxServerTransactionLevelTableLink* convertedFrom_ = nullptr;
  TvxServerTransactionLevelTableLink* convertedTo_ = nullptr;
  std::unique_ptr<TvxEvent> event_;
  std::vector<TvxObject*> cursors_;
};

// ---- levels and transactions --------------------------------------------------------------------
class TvxServerTransactionLevel : public TvxBaseTransactionLevel {
  VX_CLASS_INFO(TvxServerTransactionLevel, TvxBaseTransactionLevel)
 public:
  explicit TvxServerTransactionLevel(TvxBaseTransaction* transaction) : TvxBaseTransactionLevel(transaction) {}
  // Serves the next level only without links (a nested commit moved them
  // to the outer level before it).
  bool tlRecyclable() const override { return !Links.First && !Links.Last; }
  // The head and tail of the level's links.
  TvxLevelLinkList Links;
};

class TvxServerTransaction : public TvxBaseTransaction {
  VX_CLASS_INFO(TvxServerTransaction, TvxBaseTransaction)
 public:
  // The link map, then the storage transaction (snapshot id, first level,
  // next sequence number). The fail-safe flag asks for journalled commits
  // (see tsCommitOutermost); the last flag is not used.
  TvxServerTransaction(TvxBufferManager* bm, TvxServerSession* session, bool snapshot, bool failSafe, bool flag);
  ~TvxServerTransaction() override;

  TvxLevelClass LevelClass() const override;
  // Its outermost commit has the work written first.
  bool btPreparesWork() const override { return true; }
  // Ends the current level; the outermost one frees the transaction (the
  // caller must not touch it afterwards). Raises the failure of an
  // outermost commit, the transaction then stays (roll it back).
  void Commit() override;
  void Rollback() override;

  // Marks the current level down to `level` deadlocked, then discards
  // those levels' blocks and releases their links; the levels stay.
  void tsRollbackToLevel(TvxBaseTransactionLevel* level);
  // Releases the links of `level` (T5).
  void tsReleaseLevelLinks(TvxBaseTransactionLevel* level);
  // Tells every table linked on `level` and its outer levels that the
  // transaction's work on it ended.
  void tsNotifyLevelsEnd(TvxBaseTransactionLevel* level);

  // The link of a table in the link map, or nullptr.
  TvxServerTransactionLevelTableLink* tsFindLink(const std::string& key) const;
  // Changes with every entry that enters or leaves the link map; no two
  // transactions ever share a value, so a cursor that found its link in
  // this transaction at this value may use it again without a search.
  uint64_t tsLinkStamp() const { return linkStamp_; }
  int32_t tsLinkCount() const { return static_cast<int32_t>(linkMap_.size()); }
  // The links of `level`: a nested level keeps them itself; the outermost
  // level, which the storage transaction makes of the plain level class,
  // keeps them in the transaction.
  TvxLevelLinkList& tsLinksOf(TvxBaseTransactionLevel* level);
  int32_t tsLevelLinkCount(TvxBaseTransactionLevel* level);

  // The folder whose transaction manager gives the journal of a fail-safe
  // commit; the first folder set that keeps journals (on disk, writable) stays.
  // The journal itself is made when the transaction first writes a file on
  // disk (btWritesDiskFile), so a statement that only reads makes none.
  void tsUseFolder(TvxServerFolder* folder);
  // A file on disk joins the transaction's writes: a fail-safe transaction
  // takes its folder's journal now (buffer manager's padlock held).
  void btWritesDiskFile() override;
  TvxServerFolder* GetFolder() const { return folder_; }
  bool GetFailSafe() const { return failSafe_; }
  // Started fail-safe, or the engine forces it (seoForceFailSafe): journalled.
  bool tsIsFailSafe() const;
  // Commits the current level as done by the outermost level but without
  // ending it (the deferred write-through commit of step 3); public for
  // the buffer manager's early commits.
  void tsWriteThrough();

 private:
  friend class TvxServerTransactionLevelTableLink;
  void tsCommitOutermost();
  // A link that ends with the outermost commit without its table's commit
  // (shared, or not granted): the table is told, its locks of the
  // transaction go, waiters are granted; the link is freed.
  void tsReleaseAtCommit(TvxServerTransactionLevelTableLink* link);
  // Gives a fail-safe transaction its folder's journal when it has none.
  void tsArmJournal();
  // Takes the links out of the level's list (see Rollback).
  std::vector<TvxServerTransactionLevelTableLink*> tsDetachLevelLinks(TvxBaseTransactionLevel* level);
  // Releases links taken out of their level (T5) and frees them.
  void tsReleaseDetached(std::vector<TvxServerTransactionLevelTableLink*>& links);

  // A new link stamp (process-wide, never repeated).
  static uint64_t tsNextLinkStamp();

  TvxServerLinkMap linkMap_;
  uint64_t linkStamp_ = tsNextLinkStamp();
  TvxLevelLinkList outerLinks_;
  TvxServerFolder* folder_ = nullptr;
  bool failSafe_;
  // A file on disk joined the transaction's writes (set and read on its own thread).
  bool writesDisk_ = false;
};

class TvxServerTransContextOwnedTransaction : public TvxServerTransaction {
  VX_CLASS_INFO(TvxServerTransContextOwnedTransaction, TvxServerTransaction)
 public:
  TvxServerTransContextOwnedTransaction(TvxServerTransContext* context, bool snapshot, bool failSafe, bool flag);
  // Clears the context's field when it still names this transaction (T6).
  ~TvxServerTransContextOwnedTransaction() override;
  TvxServerTransContext* GetContext() const { return context_; }

 private:
  TvxServerTransContext* context_;
};

// ---- contexts ----------------------------------------------------------------------------------
class TvxServerTransContext : public TvxAbstractTransContext {
  VX_CLASS_INFO(TvxServerTransContext, TvxAbstractTransContext)
 public:
  TvxServerTransContext(TvxServerSession* session, uint32_t timeout);

  // Public operations: deadline, session lock (8455 / 9990 raised), core.
  int32_t StartTransaction(bool failSafe, bool flag) override;
  int32_t StartTransactionWith(bool failSafe, bool flag, std::span<TvxAbstractCursor* const> cursors) override;
  int32_t Commit() override;
  int32_t Rollback() override;
  int32_t TransactionCorrupt() override;
  int32_t GetTransactionLevel(int32_t& level) override;
  void atcRollbackAll() override;
  void atcMarkFailed() override;

  // Cores (no lock; exceptions converted).
  int32_t stcStartTransaction(bool failSafe, bool flag, bool snapshot, bool close);
  int32_t stcStartTransactionWith(bool failSafe, bool flag, std::span<TvxAbstractCursor* const> cursors,
                                  bool snapshot, bool close);
  int32_t stcCommit();
  int32_t stcRollback();
  int32_t stcTransactionCorrupt();

  // The owned transaction or nullptr (cursors read it directly).
  TvxServerTransContextOwnedTransaction* GetTransaction() const { return transaction_; }
  TvxPadlock& GetContextLock() { return contextLock_; }
  TvxServerEngine* GetServerEngine() const;

  // T10: `release` runs once the current transaction has ended or a
  // nested level of it was rolled back (at once without a transaction);
  // `key` names the entry for stcForgetOnEnd.
  void stcOnTransactionEnd(const void* key, std::function<void()> release);
  void stcForgetOnEnd(const void* key);

  // Checks each cursor of StartTransactionWith and asks it for write
  // access; the server's start-up installs it (vxsrServerStartup.cpp).
  static std::function<int32_t(TvxServerTransContext* context, TvxAbstractCursor* cursor, bool access)>
      vxCursorAccessHook;

 protected:
  ~TvxServerTransContext() override;

 private:
  friend class TvxServerTransContextOwnedTransaction;
  int32_t stcLocked(const std::function<int32_t()>& core);

  // T10: called by the owned transaction as it goes, and after a nested
  // level's rollback.
  void stcTransactionEnded();

  TvxPadlock contextLock_{true};
  TvxServerTransContextOwnedTransaction* transaction_ = nullptr;
  std::vector<std::pair<const void*, std::function<void()>>> onEnd_;  // T10
};
