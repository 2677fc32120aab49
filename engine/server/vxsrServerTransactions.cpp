// Transactions of the local server engine.
#include "vxsrServerTransactions.h"

#include <algorithm>
#include <atomic>

#include "vxsrServerEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerTable.h"
#include "vxsrTimeoutHandling.h"
#include "vxosFile.h"
#include "vxosSync.h"

const char* const vxLevelInUseText = "The current transaction level is in use. Can't commit or rollback";

std::function<int32_t(TvxServerTransContext*, TvxAbstractCursor*, bool)> TvxServerTransContext::vxCursorAccessHook;

namespace {

TvxBaseTransactionLevel* NewServerLevel(TvxBaseTransaction* transaction) {
  return new TvxServerTransactionLevel(transaction);
}

void Append(TvxLevelLinkList& list, TvxServerTransactionLevelTableLink* link) {
  link->LevelPrev = list.Last;
  link->LevelNext = nullptr;
  if (list.Last)
    list.Last->LevelNext = link;
  else
    list.First = link;
  list.Last = link;
}

void Remove(TvxLevelLinkList& list, TvxServerTransactionLevelTableLink* link) {
  if (link->LevelPrev)
    link->LevelPrev->LevelNext = link->LevelNext;
  else if (list.First == link)
    list.First = link->LevelNext;
  if (link->LevelNext)
    link->LevelNext->LevelPrev = link->LevelPrev;
  else if (list.Last == link)
    list.Last = link->LevelPrev;
  link->LevelPrev = link->LevelNext = nullptr;
}

}  // namespace

// ==== links ===================================================================================

TvxServerTransactionLevelTableLink::TvxServerTransactionLevelTableLink(TvxBaseTransactionLevel* level,
                                                                       TvxServerRootTable* table, bool exclusive,
                                                                       TvxServerTransactionLevelTableLink* convertedFrom,
                                                                       TvxLockFailureReason* reason)
    : reason_(reason),
      level_(level),
      transaction_(static_cast<TvxServerTransaction*>(level->GetTransaction())),  // T8
      table_(table),
      exclusive_(exclusive) {
  TvxPadlockGuard g(table_->GetLockQueueLock());
  TvxServerTransaction* t = GetTransaction();
  t->tsUseFolder(table_->GetFolder());  // the journal of a fail-safe transaction
  if (t->IsSnapshot() && table_->GetKind() != 3) {
    // Snapshot transactions read their own versions: no lock check.
    state_ = StateGranted;
    snapshot_ = true;
    ttlEnterLinkMap();
    ttlEnterLevel();
    ttlEnterTableList();
    return;
  }
  if (convertedFrom) {
    convertedFrom_ = convertedFrom;
    convertedFrom->convertedTo_ = this;
    state_ = StatePendingUpgrade;
    switch (table_->srtCheckTransactionLock(this)) {
      case 0:
        state_ = StateGranted;
        ttlCompleteConversion();
        break;
      case 1:
        ttlEnterTableList();  // the pending-upgrade slot
        break;
      default:
        state_ = StateFailed;
        break;
    }
    return;
  }
  switch (table_->srtCheckTransactionLock(this)) {
    case 0:
      state_ = StateGranted;
      break;
    case 1:
      state_ = StateWaiting;
      break;
    default:
      state_ = StateFailed;
      return;
  }
  ttlEnterLinkMap();  // T1
  ttlEnterLevel();
  ttlEnterTableList();  // T2
}

TvxServerTransactionLevelTableLink::~TvxServerTransactionLevelTableLink() {
  cursors_.clear();
  if (convertedFrom_) {
    convertedFrom_->convertedTo_ = nullptr;
    convertedFrom_ = nullptr;
  }
  if (convertedTo_) {
    convertedTo_->convertedFrom_ = nullptr;
    convertedTo_ = nullptr;
  }
  try {
    ttlLeaveLinkMap();
    ttlLeaveLevel();
    ttlLeaveTableList();
  } catch (...) {
  }
  event_.reset();
}

const std::string& TvxServerTransactionLevelTableLink::ttlKey() const { return table_->srtLinkKey(); }

int32_t TvxServerTransactionLevelTableLink::ttlWaitForGrant() {
  // The state and the event change under the table's lock-queue padlock
  // (ttlGrant runs under it on the granting thread): read them under it,
  // wait outside it. The event stays until the link goes, so a grant that
  // signals it never meets a freed event. R11: before every wait the link
  // records its blockers in the wait-for graph; a cycle ends the wait.
  const void* const session = transaction_->GetSession();
  bool recorded = false;
  std::vector<const void*> blockers;
  try {
    for (;;) {
      TvxEvent* event = nullptr;
      {
        TvxPadlockGuard g(table_->GetLockQueueLock());
        if (state_ != StateWaiting && state_ != StatePendingUpgrade) break;
        event = event_.get();
        if (session) {
          blockers.clear();
          table_->srtBlockersOf(this, blockers);
          if (TvxLockWaitGraph::lwgWait(session, table_, blockers)) return vxec::Deadlock;
          recorded = true;
        }
      }
      const uint32_t remaining = vxRemainingTime();
      if (!event || remaining <= TvxTableLockContainer::kMinWaitMs) break;
      const uint32_t slice = session ? std::min(remaining, TvxTableLockContainer::kRecheckMs) : remaining;
      if (event->WaitForResult(slice) != vxos::WaitObject0 && slice == remaining) break;
    }
  } catch (...) {
    // A failed wait counts as an expired one.
  }
  TvxPadlockGuard g(table_->GetLockQueueLock());
  if (recorded) TvxLockWaitGraph::lwgLeave(session);
  return state_ == StateGranted ? 0 : vxec::LockTimeout;
}

TvxEvent* TvxServerTransactionLevelTableLink::ttlEnsureEvent() {
  if (!event_) event_ = std::make_unique<TvxEvent>();
  return event_.get();
}

void TvxServerTransactionLevelTableLink::ttlEnterLinkMap() {
  if (inLinkMap_) return;
  auto& map = GetTransaction()->linkMap_;
  auto [it, added] = map.emplace(ttlKey(), this);
  if (!added && it->second != this)
    throw EvxServerEngineException::CreateCodeFmt(15521, "The transaction already links the table \"%s\"",
                                                  ttlKey().c_str());
  mapEntry_ = it;  // 284 of vxsrServerTable.h: the entry it leaves
  inLinkMap_ = true;
  GetTransaction()->linkStamp_ = TvxServerTransaction::tsNextLinkStamp();
}

void TvxServerTransactionLevelTableLink::ttlLeaveLinkMap() {
  if (!inLinkMap_) return;
  // T1: only the link's own entry names it (an entry of the same key
  // refuses every other link), so no other link erases it; the key is not
  // built again, and a table renamed since leaves no stale entry.
  if (mapEntry_->second == this) GetTransaction()->linkMap_.erase(mapEntry_);
  mapEntry_ = {};
  inLinkMap_ = false;
  GetTransaction()->linkStamp_ = TvxServerTransaction::tsNextLinkStamp();
}

void TvxServerTransactionLevelTableLink::ttlEnterLevel() {
  if (inLevelList_) return;
  Append(GetTransaction()->tsLinksOf(level_), this);
  inLevelList_ = true;
}

void TvxServerTransactionLevelTableLink::ttlLeaveLevel() {
  if (!inLevelList_) return;
  Remove(GetTransaction()->tsLinksOf(level_), this);
  inLevelList_ = false;
}

void TvxServerTransactionLevelTableLink::ttlEnterTableList() {
  if (inTableList_) return;
  TvxPadlockGuard g(table_->GetLockQueueLock());
  table_->srtListEnter(this);
  inTableList_ = true;
}

void TvxServerTransactionLevelTableLink::ttlLeaveTableList() {
  if (!inTableList_) return;
  TvxPadlockGuard g(table_->GetLockQueueLock());
  table_->srtListLeave(this);
  inTableList_ = false;
}

void TvxServerTransactionLevelTableLink::ttlMoveCursorsTo(TvxServerTransactionLevelTableLink* other) {
  for (TvxObject* c : cursors_) other->cursors_.push_back(c);
  cursors_.clear();
}

void TvxServerTransactionLevelTableLink::ttlCompleteConversion() {
  TvxServerTransactionLevelTableLink* old = convertedFrom_;
  if (old) {
    old->ttlLeaveLinkMap();  // T1: the old link gives way
    old->ttlLeaveTableList();
    if (old->level_ == level_) {
      old->ttlLeaveLevel();
      old->ttlMoveCursorsTo(this);
      delete old;  // forgets this link as its converter
    }
  }
  ttlEnterLinkMap();
  ttlEnterLevel();
  ttlEnterTableList();
}

void TvxServerTransactionLevelTableLink::ttlGrant() {
  VX_ASSERT_HELD(table_->GetLockQueueLock());
  const bool upgrade = state_ == StatePendingUpgrade;
  ttlLeaveTableList();
  state_ = StateGranted;
  if (upgrade)
    ttlCompleteConversion();
  else
    ttlEnterTableList();
  if (event_) event_->SignalEvent();
}

void TvxServerTransactionLevelTableLink::ttlFail() {
  ttlLeaveTableList();
  state_ = StateFailed;
  if (event_) event_->SignalEvent();
}

void TvxServerTransactionLevelTableLink::ttlAddCursor(TvxObject* cursor) {
  if (std::find(cursors_.begin(), cursors_.end(), cursor) == cursors_.end()) cursors_.push_back(cursor);
}

void TvxServerTransactionLevelTableLink::ttlRemoveCursor(TvxObject* cursor) {
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

// ==== transactions ============================================================================

TvxServerTransaction::TvxServerTransaction(TvxBufferManager* bm, TvxServerSession* session, bool snapshot,
                                           bool failSafe, bool flag)
    : TvxBaseTransaction(bm, snapshot, session), failSafe_(failSafe) {
  (void)flag;
}

TvxServerTransaction::~TvxServerTransaction() {
  // Links still held (a transaction freed without its levels ending).
  std::vector<TvxServerTransactionLevelTableLink*> left;
  for (auto& [key, link] : linkMap_) left.push_back(link);
  for (TvxServerTransactionLevelTableLink* l = outerLinks_.First; l; l = l->LevelNext)
    if (std::find(left.begin(), left.end(), l) == left.end()) left.push_back(l);
  for (TvxBaseTransactionLevel* level = current_; level && level->GetOuter(); level = level->GetOuter())
    for (TvxServerTransactionLevelTableLink* l = tsLinksOf(level).First; l; l = l->LevelNext)
      if (std::find(left.begin(), left.end(), l) == left.end()) left.push_back(l);
  for (TvxServerTransactionLevelTableLink* l : left) {
    try {
      TvxServerRootTable* table = l->GetTable();
      TvxPadlockGuard g(table->GetLockQueueLock());
      table->sbtReleaseTransactionLocks(this);  // no lock container keeps naming it
      l->ttlLeaveTableList();
      table->srtProcessWaiting();
    } catch (...) {
    }
    delete l;
  }
}

TvxBaseTransaction::TvxLevelClass TvxServerTransaction::LevelClass() const { return &NewServerLevel; }

TvxLevelLinkList& TvxServerTransaction::tsLinksOf(TvxBaseTransactionLevel* level) {
  if (!level || !level->GetOuter()) return outerLinks_;
  return static_cast<TvxServerTransactionLevel*>(level)->Links;
}

int32_t TvxServerTransaction::tsLevelLinkCount(TvxBaseTransactionLevel* level) {
  int32_t n = 0;
  for (TvxServerTransactionLevelTableLink* l = tsLinksOf(level).First; l; l = l->LevelNext) ++n;
  return n;
}

uint64_t TvxServerTransaction::tsNextLinkStamp() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

TvxServerTransactionLevelTableLink* TvxServerTransaction::tsFindLink(const std::string& key) const {
  auto it = linkMap_.find(key);
  return it == linkMap_.end() ? nullptr : it->second;
}

namespace {

// Can the folder's transaction manager give a journal?
bool KeepsJournals(const TvxServerFolder* folder) {
  return folder && !folder->GetInMemory() && !folder->GetReadOnly();
}

}  // namespace

void TvxServerTransaction::tsUseFolder(TvxServerFolder* folder) {
  // The journal's folder: the first one linked that keeps journals (a
  // temporary table in memory linked first does not leave the commit
  // without one).
  if (KeepsJournals(folder_) || (folder_ && !KeepsJournals(folder))) return;
  folder_ = folder;
  if (writesDisk_) tsArmJournal();  // else the first write to a disk file arms it
}

void TvxServerTransaction::btWritesDiskFile() {
  writesDisk_ = true;
  tsArmJournal();
}

bool TvxServerTransaction::tsIsFailSafe() const {
  // seoForceFailSafe: every transaction of the engine is journalled.
  if (failSafe_) return true;
  TvxServerEngine* engine = folder_ ? folder_->GetServerEngine() : nullptr;
  return engine && engine->HasOption(seoForceFailSafe);
}

void TvxServerTransaction::tsArmJournal() {
  // A fail-safe transaction carries its folder's journal from its first
  // write to a file on disk on, so that also a write-through commit the
  // buffer manager makes on its own is journalled.
  if (!journal_ && KeepsJournals(folder_) && tsIsFailSafe())
    SetJournal(folder_->GetTransactionMgr()->CreateJournal(sequence_));
}

namespace {

// T7: the storage layer undoes a failed journalled commit at once and
// deletes its journal (or, in the folder's reusable journal file, makes it
// useless); only when that undo failed does the journal stay, and the
// commit's files then name it (buffer manager invariant 6b).
bool JournalLeftForRecovery(const std::string& journalFile, const std::vector<TvxBaseFile*>& files) {
  if (journalFile.empty()) return false;
  for (TvxBaseFile* f : files) {
    TvxBufferManager* bm = f->GetBufferManager();
    if (!bm) continue;
    TvxPadlockGuard g(bm->GetPadlock());  // the file's recovery journal is kept under it (6b)
    if (!f->bfGetRecoveryJournal().empty()) return true;
  }
  vxos::TFileAttributes a;
  return vxos::FileSystem().GetAttributes(journalFile, a) == 0 && a.Exists;
}

// The files a commit of `t` writes.
std::vector<TvxBaseFile*> FilesOf(const TvxBaseTransaction* t) {
  std::vector<TvxBaseFile*> files;
  for (TvxBaseFile* f = t->GetFirstFile(); f; f = f->GetNextInWriter()) files.push_back(f);
  return files;
}

bool WritesDiskFiles(const TvxBaseTransaction* t) {
  for (TvxBaseFile* f = t->GetFirstFile(); f; f = f->GetNextInWriter())
    if (!f->IsInMemory()) return true;
  return false;
}

}  // namespace

void TvxServerTransaction::Commit() {
  TvxBaseTransactionLevel* level = current_;
  if (!level) return;
  if (btIsNested()) {
    // 1a. A level that only counted nested starts ends one of them.
    if (!level->tlLeaveNesting()) return;
    // 1b/1c (T3): the links leave the level, the buffer manager merges the
    // level into its parent (and frees it), the links join the parent.
    TvxBaseTransactionLevel* parent = level->GetOuter();
    std::vector<TvxServerTransactionLevelTableLink*> links;
    for (TvxServerTransactionLevelTableLink* l = tsLinksOf(level).First; l; l = l->LevelNext) links.push_back(l);
    for (TvxServerTransactionLevelTableLink* l : links) l->ttlLeaveLevel();
    try {
      bm_->bmCommit(this, nullptr, false);
    } catch (...) {
      for (TvxServerTransactionLevelTableLink* l : links) l->ttlEnterLevel();
      throw;
    }
    for (TvxServerTransactionLevelTableLink* l : links) {
      l->level_ = parent;
      l->ttlEnterLevel();
      TvxServerTransactionLevelTableLink* old = l->convertedFrom_;
      if (old && old->level_ == parent) {
        old->ttlLeaveLevel();
        old->ttlMoveCursorsTo(l);
        delete old;
      }
    }
    // 2. Work gathered in memory may go into the outer level now (P6 of
    // vxseFulltextTokenPostings).
    btNestedLevelCommitted();
    // 3. A write-through the buffer manager deferred while nested.
    if (writeThroughPending_ && !btIsNested()) {
      writeThroughPending_ = false;
      tsWriteThrough();
    }
    return;
  }
  if (!level->tlLeaveNesting()) return;
  // Changes gathered in memory (token postings, P4 of
  // vxseFulltextTokenPostings) go into the transaction before the commit
  // writes anything, so the commit carries all of them; a level that may
  // only roll back gets nothing more.
  if (btCheckState() == 0) btPrepareCommit();
  tsCommitOutermost();
  delete this;  // T6: the outermost level ended
}

void TvxServerTransaction::tsWriteThrough() {
  std::vector<TvxServerFolder*> folders;
  if (folder_) folders.push_back(folder_);
  for (TvxServerTransactionLevelTableLink* l = outerLinks_.First; l; l = l->LevelNext)
    if (std::find(folders.begin(), folders.end(), l->GetTable()->GetFolder()) == folders.end())
      folders.push_back(l->GetTable()->GetFolder());
  // C10 of vxsrTransactions: what the transaction's work holds for the
  // records written so far (token postings) goes into the transaction
  // first, so the early commit carries it (a failure leaves only the rollback).
  btPrepareCommit();
  tsArmJournal();
  const std::string journalFile = journal_ ? journal_->GetFileName() : std::string();
  const std::vector<TvxBaseFile*> files = FilesOf(this);
  try {
    bm_->bmCommit(this, nullptr, true);
  } catch (...) {
    if (JournalLeftForRecovery(journalFile, files))
      for (TvxServerFolder* f : folders) f->sfMarkRecoveryPending();  // T7
    MarkFailed();
    throw;
  }
  // The transaction goes on: its next commit is journalled again.
  tsArmJournal();
}

void TvxServerTransaction::tsReleaseAtCommit(TvxServerTransactionLevelTableLink* l) {
  TvxServerRootTable* table = l->GetTable();
  {
    TvxPadlockGuard g(table->GetLockQueueLock());
    // The transaction's work on the table ends here (its engines keep
    // no state of it); a table owned through an upgrade that was rolled
    // back: the lock container must not keep naming the freed transaction.
    table->sbtNotifyTransactionEnd(this);
    table->sbtReleaseTransactionLocks(this);
    l->ttlLeaveTableList();
    table->srtProcessWaiting();
  }
  delete l;
}

void TvxServerTransaction::tsCommitOutermost() {
  // 448: a commit with nothing to write and no table to commit only
  // releases its links.
  bool commitsTable = false;
  for (TvxServerTransactionLevelTableLink* l = outerLinks_.First; l && !commitsTable; l = l->LevelNext)
    commitsTable = l->GetExclusive() && l->GetState() == TvxServerTransactionLevelTableLink::StateGranted;
  if (!commitsTable && bm_->bmCommitUnwritten(this)) {
    for (TvxServerTransactionLevelTableLink *l = outerLinks_.First, *next; l; l = next) {
      next = l->LevelNext;
      tsReleaseAtCommit(l);
    }
    return;
  }
  // The folders this commit writes to: the journal's and those of its tables.
  std::vector<TvxServerFolder*> folders;
  if (folder_) folders.push_back(folder_);
  for (TvxServerTransactionLevelTableLink* l = outerLinks_.First; l; l = l->LevelNext)
    if (std::find(folders.begin(), folders.end(), l->GetTable()->GetFolder()) == folders.end())
      folders.push_back(l->GetTable()->GetFolder());
  const bool writes = WritesDiskFiles(this);
  // T7: a folder whose journal waits for recovery takes no further commit.
  if (writes)
    for (TvxServerFolder* f : folders)
      if (int32_t r = f->sfCheckCommit()) throw EvxServerEngineException::CreateCode(r);
  // A fail-safe commit is journalled (and so on disk when it returns).
  if (writes) tsArmJournal();
  if (!writes) SetJournal(nullptr);  // nothing to write: no journal file either
  const std::string journalFile = journal_ ? journal_->GetFileName() : std::string();
  const std::vector<TvxBaseFile*> files = FilesOf(this);

  // 2a/2b. The flush list; shared links go now, exclusive ones start the
  // table's commit (T4).
  TvxFlushList list;
  std::vector<TvxServerTransactionLevelTableLink*> exclusive;
  std::vector<TvxServerTransactionLevelTableLink*> all;
  for (TvxServerTransactionLevelTableLink* l = outerLinks_.First; l; l = l->LevelNext) all.push_back(l);
  // T9: the tables the commit writes stay open until their blocks are
  // written, although their links leave the lock queues before that.
  struct TInUse {
    std::vector<TvxServerRootTable*> Tables;
    ~TInUse() {
      for (TvxServerRootTable* t : Tables) t->srtRelease();
    }
  } inUse;
  inUse.Tables.reserve(all.size());
  for (TvxServerTransactionLevelTableLink* l : all)
    if (l->GetExclusive() && l->GetState() == TvxServerTransactionLevelTableLink::StateGranted) {
      l->GetTable()->srtUse();
      inUse.Tables.push_back(l->GetTable());
    }
  for (TvxServerTransactionLevelTableLink* l : all) {
    TvxServerRootTable* table = l->GetTable();
    if (l->GetExclusive() && l->GetState() == TvxServerTransactionLevelTableLink::StateGranted) {
      table->srtBeginCommit();
      exclusive.push_back(l);
    } else {
      tsReleaseAtCommit(l);
    }
  }
  // 2c. The buffer manager's commit: the journal first, then the versions.
  std::exception_ptr failure;
  try {
    bm_->bmCommit(this, &list, false);
  } catch (...) {
    failure = std::current_exception();
  }
  // 2d. Always: the tables' locks of the transaction go, waiters are granted.
  for (TvxServerTransactionLevelTableLink* l : exclusive) {
    TvxServerRootTable* table = l->GetTable();
    try {
      table->srtEndCommit(this);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    TvxPadlockGuard g(table->GetLockQueueLock());
    // The transaction's work on the table ends, committed or not: an engine
    // that keeps state of its writer drops it now, as a rollback has it do,
    // before the freed transaction's address can name another one.
    table->sbtNotifyTransactionEnd(this);
    l->ttlLeaveTableList();
    table->srtProcessWaiting();
  }
  // 2e. The blocks reach the files (at once when journalled).
  if (!failure) {
    try {
      list.flFlush(false);
    } catch (...) {
      failure = std::current_exception();
      // T7: when the storage layer could not undo the commit, its journal
      // stays for recovery and the folders refuse further commits until it
      // has run.
      if (JournalLeftForRecovery(journalFile, files))
        for (TvxServerFolder* f : folders) f->sfMarkRecoveryPending();
    }
  }
  // 2f. Always: the commit padlocks, then the links.
  for (TvxServerTransactionLevelTableLink* l : exclusive) {
    try {
      l->GetTable()->srtUnlockCommit();
    } catch (...) {
    }
    delete l;
  }
  if (failure) std::rethrow_exception(failure);
}

void TvxServerTransaction::tsReleaseDetached(std::vector<TvxServerTransactionLevelTableLink*>& links) {
  for (TvxServerTransactionLevelTableLink* l : links) {
    TvxServerTransactionLevelTableLink* old = l->convertedFrom_;
    TvxServerRootTable* table = l->GetTable();
    if (old) {
      // 1. An upgrade returns to its old link, which is granted again.
      l->ttlLeaveLinkMap();
      old->convertedTo_ = nullptr;
      l->convertedFrom_ = nullptr;
      old->ttlEnterLinkMap();
      {
        TvxPadlockGuard g(table->GetLockQueueLock());
        l->ttlLeaveTableList();
        old->ttlLeaveTableList();
        old->state_ = TvxServerTransactionLevelTableLink::StateGranted;
        old->ttlEnterTableList();
        table->srtProcessWaiting();
        l->ttlMoveCursorsTo(old);
      }
      delete l;
    } else {
      // 2. The transaction's work on the table ends (frees the link).
      tsReleaseAtCommit(l);
    }
  }
  links.clear();
}

std::vector<TvxServerTransactionLevelTableLink*> TvxServerTransaction::tsDetachLevelLinks(
    TvxBaseTransactionLevel* level) {
  std::vector<TvxServerTransactionLevelTableLink*> links;
  for (TvxServerTransactionLevelTableLink* l = tsLinksOf(level).First; l; l = l->LevelNext) links.push_back(l);
  for (TvxServerTransactionLevelTableLink* l : links) {
    l->ttlLeaveLevel();
    // The buffer manager frees a nested level with its versions: the link
    // names the enclosing level from now on.
    if (level->GetOuter()) l->level_ = level->GetOuter();
  }
  return links;
}

void TvxServerTransaction::Rollback() {
  TvxBaseTransactionLevel* level = current_;
  if (!level) return;
  // 1 (T5). A level that only counted nested starts: the enclosing level can
  // only be rolled back now.
  if (!level->tlLeaveNesting()) {
    btMarkCorrupt();
    return;
  }
  const bool outermost = !level->GetOuter();
  TvxBaseTransactionLevel* parent = level->GetOuter();
  std::vector<TvxServerTransactionLevelTableLink*> links = tsDetachLevelLinks(level);
  // 2. The level's block versions go (a nested level is freed with them).
  std::exception_ptr failure;
  try {
    bm_->bmRollback(this);
  } catch (...) {
    failure = std::current_exception();
  }
  // 3. Its links are released, then the tables of the outer levels are told.
  tsReleaseDetached(links);
  if (parent) tsNotifyLevelsEnd(parent);
  if (failure) std::rethrow_exception(failure);
  // 4. With no level left the transaction frees itself (T6).
  if (outermost) delete this;
}

void TvxServerTransaction::tsReleaseLevelLinks(TvxBaseTransactionLevel* level) {
  std::vector<TvxServerTransactionLevelTableLink*> links = tsDetachLevelLinks(level);
  if (level->GetOuter())
    for (TvxServerTransactionLevelTableLink* l : links) l->level_ = level;  // the level stays here
  tsReleaseDetached(links);
  tsNotifyLevelsEnd(level->GetOuter());
}

void TvxServerTransaction::tsNotifyLevelsEnd(TvxBaseTransactionLevel* level) {
  for (TvxBaseTransactionLevel* l = level; l; l = l->GetOuter())
    for (TvxServerTransactionLevelTableLink* k = tsLinksOf(l).First; k; k = k->LevelNext)
      k->GetTable()->sbtNotifyTransactionEnd(this);
}

void TvxServerTransaction::tsRollbackToLevel(TvxBaseTransactionLevel* level) {
  if (!level) return;
  int32_t depth = 0;  // nested levels from the current one down to `level`
  bool found = false;
  for (TvxBaseTransactionLevel* l = current_; l; l = l->GetOuter()) {
    if (l->GetOuter()) ++depth;
    if (l == level) {
      found = true;
      break;
    }
  }
  if (!found) return;
  const bool toOutermost = !level->GetOuter();
  level->tlMarkDeadlocked();
  // From the current level down to `level`: the versions go, then the links.
  for (;;) {
    TvxBaseTransactionLevel* l = current_;
    const bool last = l == level;
    std::vector<TvxServerTransactionLevelTableLink*> links = tsDetachLevelLinks(l);
    bm_->bmRollbackLevel(l);  // frees a nested level
    tsReleaseDetached(links);
    if (last) break;
  }
  // The levels stay for the client to roll back (10255 until then): the
  // buffer manager freed the nested ones, so they are opened again, empty.
  TvxBaseTransactionLevel* outermostNew = nullptr;
  for (int32_t i = 0; i < depth; ++i) {
    TvxBaseTransactionLevel* l = LevelClass()(this);
    if (!outermostNew) outermostNew = l;
  }
  if (toOutermost)
    level->tlMarkDeadlocked();
  else if (outermostNew)
    outermostNew->tlMarkDeadlocked();
}

// ==== owned transactions ======================================================================

TvxServerTransContextOwnedTransaction::TvxServerTransContextOwnedTransaction(TvxServerTransContext* context,
                                                                             bool snapshot, bool failSafe, bool flag)
    : TvxServerTransaction(context->GetServerEngine()->GetBufferManager(),
                           static_cast<TvxServerSession*>(context->GetSession()), snapshot, failSafe, flag),
      context_(context) {}

TvxServerTransContextOwnedTransaction::~TvxServerTransContextOwnedTransaction() {
  bool ended = false;
  {
    TvxPadlockGuard g(context_->contextLock_);  // T6
    if (context_->transaction_ == this) {
      context_->transaction_ = nullptr;
      ended = true;
    }
  }
  if (ended) context_->stcTransactionEnded();  // T10: its links are gone
}

// ==== contexts ================================================================================

TvxServerTransContext::TvxServerTransContext(TvxServerSession* session, uint32_t timeout)
    : TvxAbstractTransContext(session, timeout) {}

TvxServerTransContext::~TvxServerTransContext() = default;

TvxServerEngine* TvxServerTransContext::GetServerEngine() const {
  return dynamic_cast<TvxServerEngine*>(GetEngine());
}

void TvxServerTransContext::stcOnTransactionEnd(const void* key, std::function<void()> release) {
  {
    TvxPadlockGuard g(contextLock_);
    if (transaction_) {
      onEnd_.emplace_back(key, std::move(release));
      return;
    }
  }
  release();  // T10: no transaction to wait for
}

void TvxServerTransContext::stcForgetOnEnd(const void* key) {
  TvxPadlockGuard g(contextLock_);
  for (size_t i = 0; i < onEnd_.size(); ++i)
    if (onEnd_[i].first == key) {
      onEnd_.erase(onEnd_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void TvxServerTransContext::stcTransactionEnded() {
  std::vector<std::pair<const void*, std::function<void()>>> entries;
  {
    TvxPadlockGuard g(contextLock_);
    entries.swap(onEnd_);
  }
  for (auto& e : entries) {
    try {
      e.second();
    } catch (...) {
      vxConvertException(std::current_exception());  // a transaction's end never raises for them
    }
  }
}

int32_t TvxServerTransContext::stcLocked(const std::function<int32_t()>& core) {
  vxSetDeadline(GetTimeout(), false);
  lock_->Enter();  // 8455 / 9990 reach the caller
  int32_t r;
  try {
    r = core();
  } catch (...) {
    lock_->Leave();
    throw;
  }
  lock_->Leave();
  return r;
}

int32_t TvxServerTransContext::StartTransaction(bool failSafe, bool flag) {
  return stcLocked([&] { return stcStartTransaction(failSafe, flag, false, false); });
}

int32_t TvxServerTransContext::StartTransactionWith(bool failSafe, bool flag,
                                                    std::span<TvxAbstractCursor* const> cursors) {
  return stcLocked([&] { return stcStartTransactionWith(failSafe, flag, cursors, false, false); });
}

int32_t TvxServerTransContext::Commit() {
  return stcLocked([&] { return stcCommit(); });
}

int32_t TvxServerTransContext::Rollback() {
  return stcLocked([&] { return stcRollback(); });
}

int32_t TvxServerTransContext::TransactionCorrupt() {
  return stcLocked([&] { return stcTransactionCorrupt(); });
}

int32_t TvxServerTransContext::GetTransactionLevel(int32_t& level) {
  level = 0;
  return stcLocked([&]() -> int32_t {
    try {
      if (!transaction_) return vxec::NoUserTransaction;
      level = transaction_->GetCurrentLevel()->tlGetDepth();
      return 0;
    } catch (...) {
      return ConvertCurrentException();
    }
  });
}

void TvxServerTransContext::atcRollbackAll() {
  TvxAbstractTransContext::atcRollbackAll();
  TvxPadlockGuard g(contextLock_);
  while (transaction_) {
    TvxServerTransContextOwnedTransaction* t = transaction_;
    try {
      t->Rollback();  // each call ends one level; the last frees it
    } catch (...) {
      ConvertCurrentException();
      if (transaction_ == t) delete t;  // never loop on a failing rollback
    }
  }
}

void TvxServerTransContext::atcMarkFailed() {
  TvxPadlockGuard g(contextLock_);
  TvxAbstractTransContext::atcMarkFailed();
  if (transaction_) transaction_->MarkFailed();
}

int32_t TvxServerTransContext::stcStartTransaction(bool failSafe, bool flag, bool snapshot, bool close) {
  try {
    if (transaction_) {
      if (GetFailed()) transaction_->btMarkCorrupt();
      if (int32_t r = transaction_->btCheckState()) return r;
      // (The notifications' arguments are built only for someone to hear
      // them: a row's level starts here.)
      const bool notifies = esoMayHaveExtenders();
      if (notifies)
        if (int32_t r = esoNotifyExtenders(vxeaStartTransaction, true,
                                           {failSafe, flag, static_cast<TvxObject*>(transaction_)}))
          return r;
      transaction_->StartLevel();
      if (notifies)
        esoNotifyExtenders(vxeaStartTransaction, false, {failSafe, flag, static_cast<TvxObject*>(transaction_)});
    } else {
      if (GetFailed()) return vxec::TransactionCorrupt;
      if (int32_t r = esoNotifyExtenders(vxeaStartTransaction, true, {failSafe, flag})) return r;
      {
        TvxPadlockGuard g(contextLock_);  // T6
        if (GetFailed()) return vxec::TransactionCorrupt;
        TvxServerEngine* engine = GetServerEngine();
        if (!engine || !engine->GetBufferManager())
          throw EvxServerEngineException::CreateCodeMsg(vxec::CapabilityNotSupported,
                                                        "The server engine is not active");
        transaction_ = new TvxServerTransContextOwnedTransaction(this, snapshot, failSafe, flag);
      }
      esoNotifyExtenders(vxeaStartTransaction, false, {failSafe, flag, static_cast<TvxObject*>(transaction_)});
    }
    if (close && transaction_) transaction_->btCloseLevel();
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerTransContext::stcStartTransactionWith(bool failSafe, bool flag,
                                                       std::span<TvxAbstractCursor* const> cursors, bool snapshot,
                                                       bool close) {
  try {
    // 1. Every cursor must be a local cursor of this context.
    for (TvxAbstractCursor* c : cursors)
      if (!vxCursorAccessHook || !c || vxCursorAccessHook(this, c, false) != 0) return vxec::InvalidHandle;
    // 2. The start, without the after-notification.
    if (transaction_) {
      if (GetFailed()) transaction_->btMarkCorrupt();
      if (int32_t r = transaction_->btCheckState()) return r;
      if (int32_t r = esoNotifyExtenders(vxeaStartTransaction, true,
                                         {failSafe, flag, static_cast<TvxObject*>(transaction_)}))
        return r;
      transaction_->StartLevel();
    } else {
      if (GetFailed()) return vxec::TransactionCorrupt;
      if (int32_t r = esoNotifyExtenders(vxeaStartTransaction, true, {failSafe, flag})) return r;
      TvxPadlockGuard g(contextLock_);
      if (GetFailed()) return vxec::TransactionCorrupt;
      TvxServerEngine* engine = GetServerEngine();
      if (!engine || !engine->GetBufferManager())
        throw EvxServerEngineException::CreateCodeMsg(vxec::CapabilityNotSupported, "The server engine is not active");
      transaction_ = new TvxServerTransContextOwnedTransaction(this, snapshot, failSafe, flag);
    }
    // 3. Write access for each cursor, in order (the hook may raise, out of
    // memory for the cursor's link).
    int32_t r = 0;
    try {
      for (TvxAbstractCursor* c : cursors) {
        r = vxCursorAccessHook(this, c, true);
        if (r) break;
      }
    } catch (...) {
      r = ConvertCurrentException();
    }
    // 4. A failure rolls the new level back.
    if (r) {
      if (transaction_) transaction_->Rollback();
      return r;
    }
    esoNotifyExtenders(vxeaStartTransaction, false, {failSafe, flag, static_cast<TvxObject*>(transaction_)});
    if (close && transaction_) transaction_->btCloseLevel();
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerTransContext::stcCommit() {
  try {
    if (!transaction_) return vxec::NoUserTransaction;
    if (transaction_->btLevelInUse())
      throw EvxServerEngineException::CreateCodeMsg(vxec::IllegalReentry, vxLevelInUseText);
    if (GetFailed()) transaction_->btMarkCorrupt();
    if (int32_t r = transaction_->btCheckState()) return r;
    const bool notifies = esoMayHaveExtenders();
    if (notifies)
      if (int32_t r = esoNotifyExtenders(vxeaCommit, true)) return r;
    transaction_->Commit();  // may free the transaction (T6)
    if (notifies) esoNotifyExtenders(vxeaCommit, false);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerTransContext::stcRollback() {
  try {
    if (!transaction_) return vxec::NoUserTransaction;
    if (transaction_->btLevelInUse())
      throw EvxServerEngineException::CreateCodeMsg(vxec::IllegalReentry, vxLevelInUseText);
    esoNotifyExtenders(vxeaRollback, true);  // a veto does not stop a rollback
    transaction_->Rollback();  // the outermost level frees it, and T10 runs
    // T10: a nested level took its links with it, maybe the one a kept
    // entry relied on.
    if (transaction_) stcTransactionEnded();
    esoNotifyExtenders(vxeaRollback, false);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerTransContext::stcTransactionCorrupt() {
  try {
    if (!transaction_) return vxec::NoUserTransaction;
    transaction_->btMarkCorrupt();
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}
