// Commit, rollback, the flush list, the journal base and the folder
// transaction manager. The numbered invariants are in vxsrTransactions.h.
#include "vxsrTransactions.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "vxosFile.h"
#include "vxosVirtualMemory.h"
#include "vxsrBytes.h"
#include "vxsrFileHandling.h"
#include "vxsrFileImplWin32.h"

std::string vxJournalFileExtension = "v$2";
const TvxJournalEngineClass* vxDefaultJournalEngineClass = nullptr;

namespace {

using TPadlockGuard = TvxPadlockGuard;

// A before-image list at least this large has its new room prefaulted
// (16 pages; a smaller one costs a few faults at most).
constexpr size_t kPrefaultBeforeBytes = size_t{64} << 10;

TvxBaseTransactionLevel* NewBaseLevel(TvxBaseTransaction* transaction) {
  return new TvxBaseTransactionLevel(transaction);
}

}  // namespace

// ==== reusable journal file of a folder (J10) ================================================

TvxJournalSlot::~TvxJournalSlot() {
  // J15: a lingering journal goes only after its files are on disk; should
  // that fail it stays for recovery (Kept).
  if (!Lingering.empty() && bm_) {
    try {
      TvxPadlockGuard g(bm_->GetPadlock());
      bm_->bmRetireLingering(this, true);
    } catch (...) {
      Kept = true;
    }
  }
  if (!File) return;
  try {
    if (File->IsOpen()) File->Close();
  } catch (EvxBaseException&) {
  }
  // The file holds nothing recovery would apply now (J11, J15), so its
  // deletion needs no sync; a file left for recovery stays.
  if (Kept) return;
  try {
    vxos::TFileAttributes a;
    if (vxos::FileSystem().GetAttributes(fileName_, a) == 0 && a.Exists) vxDeleteFile(fileName_);
  } catch (EvxBaseException&) {
    // Recovery drops it at the folder's next open.
  }
}

bool TvxJournalSlot::TryAcquire() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
  if (Kept) {
    busy_.store(false, std::memory_order_release);
    return false;
  }
  holder_.store(vxos::GetCurrentThreadId(), std::memory_order_relaxed);
  ++hold_;  // J16: every group of a chain carries a larger number than the one before
  return true;
}

void TvxJournalSlot::Release() {
  holder_.store(0, std::memory_order_relaxed);
  busy_.store(false, std::memory_order_release);
  // J15: commits on files the chain covers wait for the holder to leave.
  if (bm_) bm_->bmSlotReleased();
}

bool TvxJournalSlot::IsHeldByOther() const {
  return busy_.load(std::memory_order_acquire) &&
         holder_.load(std::memory_order_relaxed) != vxos::GetCurrentThreadId();
}

// ==== journal base ========================================================================

void TvxJournalDeleter::operator()(TvxBaseJournalEngine* journal) const { delete journal; }

TvxBaseJournalEngine::TvxBaseJournalEngine(const std::string& fileName) : fileName_(fileName) {}

void TvxBaseJournalEngine::PrepareUndo(const std::vector<TvxUndoImage>&) {
  throw EvxBaseJournalEngineException::CreateCode(vxec::CapabilityNotSupported);
}

// ==== levels and transactions ===============================================================

void TvxBaseTransactionLevel::tlMarkDeadlocked() {
  for (TvxBaseTransactionLevel* l = transaction_->current_; l; l = l->outer_) {
    l->state_ |= StateDeadlocked;
    if (l == this) break;
  }
}

bool TvxBaseTransactionLevel::tlLeaveNesting() {
  if (nesting_ > 0) {
    --nesting_;
    return false;
  }
  return true;
}

TvxBaseTransaction::TvxLevelClass TvxBaseTransaction::LevelClass() const { return &NewBaseLevel; }

TvxBaseTransactionLevel* TvxBaseTransaction::StartLevel() {
  if (current_ && (current_->state_ & TvxBaseTransactionLevel::StateClosed)) {
    ++current_->nesting_;
    return current_;
  }
  if (TvxBaseTransactionLevel* l = spareLevel_) {
    spareLevel_ = nullptr;
    l->tlEnter(this);
    return l;
  }
  return LevelClass()(this);
}

void TvxBaseTransaction::btRecycleLevel(TvxBaseTransactionLevel* level) {
  if (current_ == level) current_ = level->outer_;
  // Only a level of the class the next start would make, with nothing of
  // its own left (its versions and ranges went to the outer level).
  if (!spareLevel_ && level->outer_ && !level->firstChanged_ && level->tlRecyclable()) {
    level->outer_ = nullptr;
    spareLevel_ = level;
    return;
  }
  delete level;
}

int32_t TvxBaseTransaction::btCheckState() const {
  if (GetFailed()) return vxec::TransactionCorrupt;
  if (current_ && (current_->state_ & TvxBaseTransactionLevel::StateDeadlocked)) return vxec::Deadlock;
  if (current_ && (current_->state_ & TvxBaseTransactionLevel::StateCorrupt)) return vxec::TransactionCorrupt;
  return 0;
}

void TvxBaseTransaction::btMarkCorrupt() {
  if (current_) current_->state_ |= TvxBaseTransactionLevel::StateCorrupt;
}

void TvxBaseTransaction::btCloseLevel() {
  if (current_) current_->state_ |= TvxBaseTransactionLevel::StateClosed;
}

void TvxBaseTransaction::btLockLevel() {
  if (current_) ++current_->lockCount_;
}

void TvxBaseTransaction::btUnlockLevel() {
  if (current_ && current_->lockCount_ > 0) --current_->lockCount_;
}

void TvxBaseTransaction::btAddWork(IvxTransactionWork* work) {
  TvxPadlockGuard g(bm_->GetPadlock());
  if (std::find(work_.begin(), work_.end(), work) != work_.end()) return;
  if (work->TellsNestedCommits()) {
    nestedWorkers_.push_back(work);
    try {
      work_.push_back(work);
    } catch (...) {
      nestedWorkers_.pop_back();
      throw;
    }
    return;
  }
  work_.push_back(work);
}

void TvxBaseTransaction::btRemoveWork(IvxTransactionWork* work) {
  TvxPadlockGuard g(bm_->GetPadlock());
  work_.erase(std::remove(work_.begin(), work_.end(), work), work_.end());
  nestedWorkers_.erase(std::remove(nestedWorkers_.begin(), nestedWorkers_.end(), work), nestedWorkers_.end());
}

void TvxBaseTransaction::btPrepareCommit() {
  std::vector<IvxTransactionWork*> work;
  {
    TvxPadlockGuard g(bm_->GetPadlock());
    work = work_;
  }
  try {
    for (IvxTransactionWork* w : work) w->PrepareCommit(this);
  } catch (...) {
    btMarkCorrupt();  // part of the work may be written: only a rollback is sound
    throw;
  }
}

void TvxBaseTransaction::btNestedLevelCommitted() {
  // The works are told without the padlock, from the copy of the list the
  // nested commit made under it (a row's level commits often: no padlock
  // round trip of its own). Taken out first: a work that writes may commit
  // levels of its own, which make their own copies.
  if (nestedWork_.empty()) return;
  std::vector<IvxTransactionWork*> work;
  work.swap(nestedWork_);
  try {
    for (IvxTransactionWork* w : work) w->NestedLevelCommitted(this);
  } catch (...) {
    btMarkCorrupt();  // part of the work may be written: only a rollback is sound
  }
  work.clear();
  if (nestedWork_.capacity() < work.capacity()) nestedWork_.swap(work);  // its room serves the next copy
}

bool TvxBaseTransaction::btWorkHoldsChanges() const {
  VX_ASSERT_HELD(bm_->GetPadlock());  // work_ is kept under it
  return std::any_of(work_.begin(), work_.end(), [](const IvxTransactionWork* w) { return w->HoldsChanges(); });
}

void TvxBaseTransaction::btLevelEnded(int32_t levelNo, bool committed) {
  VX_ASSERT_HELD(bm_->GetPadlock());
  for (IvxTransactionWork* w : work_) {
    if (committed)
      w->LevelCommitted(this, levelNo);
    else
      w->LevelRolledBack(this, levelNo);
  }
}

bool TvxBaseTransaction::btLevelInUse() const {
  return current_ && current_->lockCount_ > 0 && current_->nesting_ == 0;
}

// ==== commit ===============================================================================

void TvxBufferManager::bmCommit(TvxBaseTransaction* t, TvxFlushList* list, bool writeThrough) {
  TPadlockGuard g(padlock_);
  if (t->current_ && (!t->current_->outer_ || writeThrough)) {
    bmWaitForWriteBacks(t);  // C0
    bmCheckFilesUsable(t);
  }
  // A nested level's commit only merges versions (it adds no image): the
  // trim runs only when a threshold is crossed.
  const bool nested = t->current_ && t->current_->outer_ && !writeThrough;
  bmCommitLevel(t, list, writeThrough);
  try {
    if (!nested || bmTrimDue()) bmTrimLocked(true, t);
  } catch (...) {
    // C5b: the commit has taken effect; what could not be evicted stays
    // in memory until a later trim.
  }
}

bool TvxBufferManager::bmCommitUnwritten(TvxBaseTransaction* t) {
  TPadlockGuard g(padlock_);
  // 449: no file, no version, no journal: nothing for the journal, the
  // flush list or the files; a replication log hears of every commit.
  if (!t->current_ || t->current_->outer_ || t->firstFile_ || t->firstWritten_ || t->journal_ || replicationLog_)
    return false;
  bmDropWriterKept(t);  // 17, as bmCommitLevel does
  bmCountCommit(false);
  try {
    if (bmTrimDue() || parkedSweepDue_) bmTrimLocked(true, t);
  } catch (...) {
    // C5b: what could not be evicted stays until a later trim.
  }
  return true;
}

void TvxBufferManager::bmWaitForWriteBacks(TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (;;) {
    // Read before the checks: a slot is given back without the padlock.
    const uint64_t seen = writeBackGeneration_.load(std::memory_order_acquire);
    bool busy = false;
    for (TvxBaseFile* f = t->firstFile_; f && !busy; f = f->nextInWriter_)
      // J15: a file that a chain of lingering groups covers waits while
      // another commit holds the chain's file (its group may follow).
      busy = f->bfWritingBack() || (f->lingering_ && f->lingering_->IsHeldByOther());
    if (!busy) return;
    padlock_.Unlock();
    {
      std::unique_lock<std::mutex> lk(writeBackMutex_);
      writeBackEnded_.wait(lk, [&] { return writeBackGeneration_.load(std::memory_order_acquire) != seen; });
    }
    padlock_.Lock();
  }
}

void TvxBufferManager::bmEndWriteBack(TvxBaseFile* file) {
  VX_ASSERT_HELD(padlock_);  // 1
  if (file->writingBack_ > 0) --file->writingBack_;
  writeBackGeneration_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lk(writeBackMutex_);
  writeBackEnded_.notify_all();
}

void TvxBufferManager::bmSlotReleased() {
  writeBackGeneration_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lk(writeBackMutex_);
  writeBackEnded_.notify_all();
}

bool TvxBufferManager::bmWaitForSlotFree(TvxJournalSlot* slot) {
  VX_ASSERT_HELD(padlock_);  // 1
  const uint64_t seen = writeBackGeneration_.load(std::memory_order_acquire);
  if (!slot->IsHeldByOther()) return false;
  padlock_.Unlock();
  {
    std::unique_lock<std::mutex> lk(writeBackMutex_);
    writeBackEnded_.wait(lk, [&] { return writeBackGeneration_.load(std::memory_order_acquire) != seen; });
  }
  padlock_.Lock();
  return true;
}

void TvxBufferManager::bmWaitForSlot(TvxBaseFile* file) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (;;) {
    const uint64_t seen = writeBackGeneration_.load(std::memory_order_acquire);
    TvxJournalSlot* slot = file->lingering_;
    if (!slot || !slot->IsHeldByOther()) return;
    padlock_.Unlock();
    {
      std::unique_lock<std::mutex> lk(writeBackMutex_);
      writeBackEnded_.wait(lk, [&] { return writeBackGeneration_.load(std::memory_order_acquire) != seen; });
    }
    padlock_.Lock();
  }
}

void TvxBufferManager::bmCheckFilesUsable(TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_) f->bfCheckUsable();
}

bool TvxBufferManager::bmHeaderBehind(TvxBaseFile* file, TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxReadOnlyBlock* b0 = file->block0_;
  if (!b0) return true;
  const uint64_t version = b0->writer_ ? b0->writer_->sequence_ : b0->version_;
  return version < t->sequence_;
}

void TvxBufferManager::bmStampHeader(TvxBaseFile* file, TvxBaseTransaction* t, bool commit, bool writeThrough) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxReadOnlyBlock* b0 = file->block0_;
  if (!b0) {
    // Only for its effect: block 0 is brought in with the transaction as
    // its writer; the image itself is not used here.
    TvxReleaseHandle release;
    bmGetBlock(file, t, true, 0, release);
    release.Release();
    b0 = file->block0_;
  } else if (bmHeaderBehind(file, t)) {
    bmMakeWriter(b0, t);
  } else {
    return;
  }
  if (commit && b0) bmCommitBlock(b0, writeThrough);
}

void TvxBufferManager::bmSnapshotConsistency(TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  if (snapshotCount_ <= 0 || !t->firstFile_ || !t->firstFile_->nextInWriter_) return;
  std::vector<uint8_t> all;
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_) {
    if (all.size() < f->snapshotIds_.size()) all.resize(f->snapshotIds_.size(), 0);
    for (size_t i = 0; i < f->snapshotIds_.size(); ++i) all[i] |= f->snapshotIds_[i];
  }
  while (!all.empty() && all.back() == 0) all.pop_back();
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_) {
    for (size_t id = 0; id < all.size() * 8; ++id) {
      if (!(all[id / 8] >> (id % 8) & 1)) continue;
      const bool has = id / 8 < f->snapshotIds_.size() && (f->snapshotIds_[id / 8] >> (id % 8) & 1);
      if (!has && id < snapshots_.size() && snapshots_[id]) new TvxFileSnapShotLink(f, snapshots_[id]);
    }
  }
}

void TvxBufferManager::bmCommitLevel(TvxBaseTransaction* t, TvxFlushList* list, bool writeThrough) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransactionLevel* level = t->current_;
  if (!level) return;
  if (level->outer_ && !writeThrough) {
    bmCommitNested(level);
    return;
  }
  bmDropWriterKept(t);  // 17: the commit takes the versions and their pins' blocks
  // J15: no commit writes a file that a lingering journal covers - except
  // the one whose journal takes that journal's file (its BeginCommit retires it).
  bmRetireForCommit(t, t->journal_ ? t->journal_->GetSlot() : nullptr);
  bmCountCommit(false);
  struct TCommitting {
    TvxBaseTransaction*& slot;
    TvxBaseTransaction* previous;
    ~TCommitting() { slot = previous; }
  } committing{committing_, committing_};
  committing_ = t;

  // 1. The journal first (C3a, J1), covering every block this commit will write (J2);
  //    before it, the before-images that undo the commit should it fail
  //    after its blocks became committed (C5a).
  //    Dropped with the padlock held, here or by the flush list.
  //    Without a journal the before-images are kept too (C5c), except by
  //    a write-through commit (memory is short then).
  std::vector<TvxFlushList::TvxBeforeImage> before;
  before.swap(spareBefore_);  // the room an earlier commit's list left (empty)
  std::vector<TvxAheadRun> aheadRuns;  // 328: given back once written back
  TvxBaseJournalEngine* journal = t->journal_.get();
  if (journal || !writeThrough) {
    // One entry per written block (and block 0 of each file, which the
    // stamps below may add): the list is made once at its size, not grown
    // through copies of itself, each one fresh memory.
    size_t files = 0;
    for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_) ++files;
    const size_t entries = static_cast<size_t>(std::max(t->writtenCount_, 0)) + files;
    if (entries > before.capacity()) {
      before.reserve(entries);
      // New room of a large commit is filled whole just below: its pages
      // come in with one call rather than one fault each.
      if (entries * sizeof(TvxFlushList::TvxBeforeImage) >= kPrefaultBeforeBytes)
        vxos::AsPrefault(before.data(), entries * sizeof(TvxFlushList::TvxBeforeImage));
    }
    // Block 0 of every file is stamped first, so that its before-image is kept too (C4).
    for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_)
      if (!f->IsInMemory()) bmStampHeader(f, t, false, writeThrough);
    for (TvxReadOnlyBlock* b = t->firstWritten_; b; b = b->nextWritten_) {
      if (b->file_->IsInMemory()) continue;
      if (!b->empty_ && !b->cache_) b->Load();
      TvxFlushList::TvxBeforeImage& i = before.emplace_back();
      bmPin(b);  // 1, 5: pins are taken under the padlock
      i.Pin.Block = b;
      if (!b->empty_) i.Image.reset(b->boCopyImage());
    }
  }
  if (journal) {
    try {
      journal->BeginCommit();
      // J15: when the journal did not take the reusable file after all,
      // the chain lingering there over this commit's files is retired in
      // full; when it did, its group follows that chain (J16).
      TvxJournalSlot* held = journal->GetSlot();
      if (held && journal->GetActiveFileName() != held->GetFileName()) held = nullptr;
      bmRetireForCommit(t, held);
      // C3, J2: a large append goes to its file and to disk ahead of a
      // journal of after-images, which then records none of its blocks.
      // No group of a chain names a block past the committed used blocks
      // (they only grow), so a chain the journal retired cannot overwrite them.
      const std::vector<TvxBaseFile*> ahead =
          journal->RecordsAfterImages() ? bmWriteAhead(t, aheadRuns) : std::vector<TvxBaseFile*>();
      for (TvxReadOnlyBlock* b = t->firstWritten_; b; b = b->nextWritten_) {
        if (b->file_->IsInMemory()) continue;
        if (b->newest_ && b->newest_->IsWrittenEarly() &&
            std::find(ahead.begin(), ahead.end(), b->file_) != ahead.end())
          continue;  // J2: on disk already
        journal->WriteBlock(t, b);
      }
      journal->EndCommit();
    } catch (...) {
      journal->AbandonCommit();  // C5, J14
      throw;
    }
  }
  // 2. Snapshot transactions keep all of the files or none (C7).
  bmSnapshotConsistency(t);
  // 3. The flush list.
  std::unique_ptr<TvxFlushList> own;
  if (!list) {
    own.reset(new TvxFlushList());
    list = own.get();
  }
  list->replicationLog_ = replicationLog_.get();
  // 4. The changed versions become the committed ones (C3b happens in flFlush).
  for (TvxReadOnlyBlock* b = t->firstWritten_; b;) {
    TvxReadOnlyBlock* next = b->nextWritten_;
    const bool emptied = b->newest_ && b->newest_->empty_;
    TvxBaseFile* file = b->file_;
    bmCommitBlock(b, writeThrough);
    if (emptied && file->IsInMemory() && !b->newest_) {
      // A freed block of an in-memory file: nothing to keep, it reads as zeros.
      b->empty_ = true;
      if (b->GetPinCount() == 0 && !b->firstSnapshot_ && !b->firstSnapshotLink_ && b->block_ != 0)
        bmFreeBlock(b);
    }
    b = next;
  }
  // 15: the commit took the early writes: the files keep them.
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_) bmForgetEarly(f);
  // 5. The list takes the journal and the before-images over, collects the
  //    files and writes them when it was made here.
  if (t->journal_) list->journal_ = std::move(t->journal_);
  if (list->undo_.empty()) {
    list->undo_.swap(before);  // taken whole, not copied into a second list
  } else {
    list->undo_.insert(list->undo_.end(), std::make_move_iterator(before.begin()),
                       std::make_move_iterator(before.end()));
  }
  bmKeepBeforeRoom(before);
  // 328: the commit has taken effect (C5b): without room for the runs the
  // images stay.
  if (vxHoldEarlyImagesInFile && !aheadRuns.empty()) {
    if (list->ahead_.empty()) {
      list->ahead_.swap(aheadRuns);
    } else {
      try {
        list->ahead_.insert(list->ahead_.end(), aheadRuns.begin(), aheadRuns.end());
      } catch (...) {
      }
    }
  }
  if (writeThrough) {
    t->writeThroughPending_ = false;
    // J8: the transaction goes on; its journal comes back after the write-back.
    list->journalOwner_ = t;
  }
  list->flAddTransaction(t, writeThrough);
  if (own) own->flFlush(false);
}

void TvxBufferManager::bmKeepBeforeRoom(std::vector<TvxBeforeImage>& list) noexcept {
  VX_ASSERT_HELD(padlock_);  // 1
  list.clear();  // C5a: the pins go under the padlock
  if (list.capacity() > spareBefore_.capacity() && list.capacity() <= vxKeptBeforeListBytes / sizeof(TvxBeforeImage))
    spareBefore_.swap(list);
}

void TvxBufferManager::bmMoveVersion(TvxModifiedBlock* m, TvxBaseTransactionLevel* level) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransactionLevel* from = m->level_;
  if (m->olderInLevel_)
    m->olderInLevel_->newerInLevel_ = m->newerInLevel_;
  else
    from->firstChanged_ = m->newerInLevel_;
  if (m->newerInLevel_)
    m->newerInLevel_->olderInLevel_ = m->olderInLevel_;
  else
    from->lastChanged_ = m->olderInLevel_;
  --from->changedCount_;
  m->newerInLevel_ = nullptr;
  m->olderInLevel_ = level->lastChanged_;
  if (level->lastChanged_)
    level->lastChanged_->newerInLevel_ = m;
  else
    level->firstChanged_ = m;
  level->lastChanged_ = m;
  ++level->changedCount_;
  m->level_ = level;
}

void TvxBufferManager::bmCommitNested(TvxBaseTransactionLevel* level) {
  VX_ASSERT_HELD(padlock_);  // 1
  bmCountCommit(true);
  TvxBaseTransactionLevel* outer = level->outer_;
  TvxBaseTransaction* t = level->transaction_;
  // The works btNestedLevelCommitted tells next, copied first: a failure
  // to copy leaves the level as it was.
  t->nestedWork_.assign(t->nestedWorkers_.begin(), t->nestedWorkers_.end());
  // 17: a version of a kept block that merges or moves ends its slot; the
  // slots of blocks the level only patched stay for the next level.
  bool keptChanged = false;
  for (TvxModifiedBlock* m = level->firstChanged_; m && !keptChanged; m = m->newerInLevel_)
    keptChanged = m->block_->writerKept_ != 0;
  bmDropWriterKept(t, !keptChanged);
  while (TvxModifiedBlock* m = level->firstChanged_) {
    TvxModifiedBlock* o = m->outer_;
    if (o && o->level_ == outer) {
      // The enclosing level's version takes this one's image; the image it
      // gives up waits for the next level's copy (13).
      TvxReadOnlyBlock* b = m->block_;
      bmGiveUpImage(b, o->boSwapCacheBlock(m->boTakeCacheBlock()));
      o->empty_ = m->empty_;
      o->early_ = 0;  // 15: another image
      if (b->newest_ == m) {
        b->robSetNewest(o);
      } else {
        TvxModifiedBlock* v = b->newest_;
        while (v && v->outer_ != m) v = v->outer_;
        if (v) v->outer_ = o;
      }
      delete m;
    } else {
      bmMoveVersion(m, outer);
    }
  }
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_)
    if (f->writerLevel_ == level) f->writerLevel_ = outer;
  bmPassKept(level);  // 14
  t->btLevelEnded(level->levelNo_, true);
  t->btRecycleLevel(level);
}

// ==== kept ranges of patches (invariant 14) ====================================================

namespace {

// Keeps the ranges from `from` on (their bytes from `bytesFrom` on) that
// `keep` accepts, in order, their bytes moved down behind each other.
template <class TKeep>
void KeepRanges(std::vector<TvxBaseTransaction::TKept>& kept, TvxKeptBytes& bytes, size_t from,
                size_t bytesFrom, TKeep keep) {
  size_t to = from, at = bytesFrom;
  for (size_t i = from; i < kept.size(); ++i) {
    TvxBaseTransaction::TKept k = kept[i];
    if (!keep(k)) continue;
    std::memmove(bytes.data() + at, bytes.data() + k.At, k.Length);
    k.At = at;
    at += k.Length;
    kept[to++] = k;
  }
  kept.resize(to);
  bytes.resize(at);
}

}  // namespace

void TvxBufferManager::bmPassKept(TvxBaseTransactionLevel* level) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransaction* t = level->transaction_;
  TvxBaseTransactionLevel* outer = level->outer_;
  // A checked enclosing level takes the image a deeper level found when it
  // holds no range of the version yet: the version was as it found it.
  auto& checks = t->keptChecks_;
  size_t to = level->keptChecksFrom_;
  for (size_t i = level->keptChecksFrom_; i < checks.size(); ++i) {
    TvxModifiedBlock* v = checks[i].Version;
    bool keep = outer->checkKept_ && v->level_ != outer && level->keptFrom_ - outer->keptFrom_ <= vxKeptCheckLimit;
    for (size_t j = outer->keptChecksFrom_; keep && j < level->keptChecksFrom_; ++j) keep = checks[j].Version != v;
    for (size_t j = outer->keptFrom_; keep && j < level->keptFrom_; ++j) keep = t->kept_[j].Version != v;
    if (keep) checks[to++] = std::move(checks[i]);
  }
  checks.resize(to);
  // The enclosing level owns some of the versions: their images are the
  // new ones now and their ranges go; the others' ranges become its own.
  // (A row's level inside a transaction patched only the transaction's
  // own versions: every range goes, with nothing to move.)
  const auto passes = [outer](const TvxBaseTransaction::TKept& k) { return k.Version->level_ != outer; };
  if (std::none_of(t->kept_.begin() + static_cast<std::ptrdiff_t>(level->keptFrom_), t->kept_.end(), passes)) {
    t->kept_.resize(level->keptFrom_);
    t->keptBytes_.resize(level->keptBytesFrom_);
    return;
  }
  KeepRanges(t->kept_, t->keptBytes_, level->keptFrom_, level->keptBytesFrom_, passes);
}

void TvxBufferManager::bmUndoKept(TvxBaseTransactionLevel* level) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransaction* t = level->transaction_;
  for (size_t i = t->kept_.size(); i-- > level->keptFrom_;) {
    const TvxBaseTransaction::TKept& k = t->kept_[i];
    std::memcpy(k.Version->boImage() + k.Offset, t->keptBytes_.data() + k.At, k.Length);
    k.Version->early_ = 0;  // 15
  }
  t->kept_.resize(level->keptFrom_);
  t->keptBytes_.resize(level->keptBytesFrom_);
#if VX_INVARIANTS_CHECKED
  for (size_t i = level->keptChecksFrom_; i < t->keptChecks_.size(); ++i) {
    const TvxBaseTransaction::TKeptCheck& c = t->keptChecks_[i];
    if (!c.Image.empty() && std::memcmp(c.Version->boImage(), c.Image.data(), c.Image.size()) != 0)
      vxInvariantBroken(__FILE__, __LINE__, "14: a patched block does not read as before its level after the rollback");
  }
#endif
  t->keptChecks_.resize(level->keptChecksFrom_);
}

void TvxBufferManager::bmForgetKept(TvxBaseFile* file) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransaction* t = file->writer_;
  if (!t) return;
  const auto other = [file](TvxModifiedBlock* v) { return v->block_->file_ != file; };
  // Every level's start moves down by the ranges that go below it.
  std::vector<size_t> keptLeft(t->kept_.size() + 1, 0), bytesLeft(t->kept_.size() + 1, 0);
  for (size_t i = 0; i < t->kept_.size(); ++i) {
    const bool stays = other(t->kept_[i].Version);
    keptLeft[i + 1] = keptLeft[i] + (stays ? 1 : 0);
    bytesLeft[i + 1] = bytesLeft[i] + (stays ? t->kept_[i].Length : 0);
  }
  std::vector<size_t> checksLeft(t->keptChecks_.size() + 1, 0);
  for (size_t i = 0; i < t->keptChecks_.size(); ++i)
    checksLeft[i + 1] = checksLeft[i] + (other(t->keptChecks_[i].Version) ? 1 : 0);
  for (TvxBaseTransactionLevel* l = t->current_; l; l = l->outer_) {
    l->keptBytesFrom_ = bytesLeft[l->keptFrom_];
    l->keptFrom_ = keptLeft[l->keptFrom_];
    l->keptChecksFrom_ = checksLeft[l->keptChecksFrom_];
  }
  KeepRanges(t->kept_, t->keptBytes_, 0, 0,
             [&](const TvxBaseTransaction::TKept& k) { return other(k.Version); });
  std::erase_if(t->keptChecks_, [&](const TvxBaseTransaction::TKeptCheck& c) { return !other(c.Version); });
}

// ==== rollback =============================================================================

void TvxBufferManager::bmDropVersion(TvxModifiedBlock* m) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxReadOnlyBlock* b = m->block_;
  if (b->newest_ == m) {
    bmRollbackBlock(b);
    return;
  }
  TvxModifiedBlock* v = b->newest_;
  while (v && v->outer_ != m) v = v->outer_;
  if (v) v->outer_ = m->outer_;
  delete m;
}

void TvxBufferManager::bmResetWriterUsedBlocks(TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_) {
    TvxReadOnlyBlock* b0 = f->block0_;
    TvxModifiedBlock* m = b0 && b0->writer_ == t ? b0->newest_ : nullptr;
    if (m && !m->empty_ && m->cache_ && f->headerFactory_)
      f->writerUsedBlocks_ = f->headerFactory_->GetUsedBlocks(m->boResident());
    else
      f->writerUsedBlocks_ = f->committedUsedBlocks_;
  }
}

void TvxBufferManager::bmRollbackOneLevel(TvxBaseTransactionLevel* level) {
  VX_ASSERT_HELD(padlock_);  // 1
  TvxBaseTransaction* t = level->transaction_;
  ++t->rollbackCount_;
  bmDropWriterKept(t);  // 17: before any version goes
  while (t->current_ && t->current_ != level) {  // deeper levels go first
    bmCountRollback(true);
    bmRollbackOneLevel(t->current_);
  }
  while (TvxModifiedBlock* m = level->firstChanged_) bmDropVersion(m);  // C8
  bmUndoKept(level);  // 14: the shallower versions it patched read as before
  for (TvxBaseFile* f = t->firstFile_; f;) {
    TvxBaseFile* next = f->nextInWriter_;
    if (f->writerLevel_ == level) bmFileLeave(f);
    f = next;
  }
  bmResetWriterUsedBlocks(t);
  t->btLevelEnded(level->levelNo_, false);
  delete level;
}

void TvxBufferManager::bmRollbackAll(TvxBaseTransaction* t) {
  VX_ASSERT_HELD(padlock_);  // 1
  ++t->rollbackCount_;
  bmDropWriterKept(t);  // 17: before any version goes
  t->journal_.reset();
  while (TvxReadOnlyBlock* b = t->firstWritten_) {
    while (b->newest_ && !bmRollbackBlock(b)) {
    }
    if (t->firstWritten_ == b && !b->newest_) bmUnlinkWritten(b);
  }
  while (t->firstFile_) bmFileLeave(t->firstFile_);
  // Levels inside the outermost one have nothing left (14: their kept
  // ranges named versions that are gone).
  while (t->current_ && t->current_->outer_) delete t->current_;
  t->kept_.clear();
  t->keptBytes_.clear();
  t->keptChecks_.clear();
  t->btLevelEnded(0, false);
  try {
    bmTrimCache(true);
  } catch (...) {
    // The rollback is done; what could not be evicted stays until a later trim.
  }
}

void TvxBufferManager::bmRollback(TvxBaseTransaction* t) {
  TPadlockGuard g(padlock_);
  TvxBaseTransactionLevel* level = t->current_;
  if (!level) return;
  if (level->outer_) {
    bmCountRollback(true);
    bmRollbackOneLevel(level);
  } else {
    bmCountRollback(false);
    bmRollbackAll(t);
  }
}

void TvxBufferManager::bmRollbackLevel(TvxBaseTransactionLevel* level) {
  TPadlockGuard g(padlock_);
  TvxBaseTransaction* t = level->transaction_;
  bool alive = false;
  for (TvxBaseTransactionLevel* l = t->current_; l; l = l->outer_) alive |= l == level;
  if (!alive) return;
  if (level->outer_) {
    bmCountRollback(true);
    bmRollbackOneLevel(level);
  } else {
    bmCountRollback(false);
    bmRollbackAll(t);
  }
}

const uint8_t* TvxBufferManager::bmPendingImage(TvxReadOnlyBlock* b, TvxReleaseHandle& release) {
  TPadlockGuard g(padlock_);
  const uint8_t* image;
  if (TvxModifiedBlock* m = b->newest_) {
    image = m->cache_ ? m->boImage() : ZeroBlock();
  } else if (b->empty_) {
    image = ZeroBlock();
  } else {
    if (!b->cache_) b->Load();
    image = b->boImage();
  }
  bmPin(b);
  release.Block = b;
  return image;
}

// ==== undo of a failed journalled commit (C5a) =================================================

void TvxBufferManager::bmUndoCommit(TvxFlushList* list) {
  std::vector<TvxBaseFile*> files;
  std::vector<TvxBaseJournalEngine::TvxUndoImage> images;
  // (1) In memory, at once: the committed versions take their before-images
  //     again and stay queued until the files hold them again.
  {
    TPadlockGuard g(padlock_);
    try {
      for (const TvxFlushList::TvxBeforeImage& u : list->undo_) {
        TvxReadOnlyBlock* b = u.Block();
        TvxBaseFile* f = b->file_;
        if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
        images.push_back({f, b->block_, u.Image ? u.Image->Image() : ZeroBlock()});
      }
    } catch (...) {
      images.clear();  // out of memory: the files wait for recovery below
    }
    for (const TvxFlushList::TvxBeforeImage& u : list->undo_) {
      TvxReadOnlyBlock* b = u.Block();
      TvxBaseFile* f = b->file_;
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
      TvxCacheBlock* image = nullptr;
      try {
        if (u.Image) image = new TvxCacheBlock(*u.Image);
      } catch (...) {
        image = nullptr;  // read again from the file (which then waits for recovery)
      }
      bmReplaceImage(b, image);
      b->empty_ = !u.Image;
      b->version_ = b->cache_ ? vxsr::GetU64(b->boResident() + 8) : 0;
      b->SetQueued(true);
      if (b->block_ == 0 && b->cache_ && f->headerFactory_)
        f->committedUsedBlocks_ = f->headerFactory_->GetUsedBlocks(b->boResident());
      if (b->writer_) b->writer_->MarkFailed();
    }
    for (TvxBaseFile* f : files) {
      f->bfForgetQueue();
      // Whoever writes the file now may have built on the failed commit.
      if (f->writer_) {
        f->writer_.load()->MarkFailed();
        f->writerUsedBlocks_ = f->committedUsedBlocks_;
      }
    }
  }
  // (2)-(4) On disk: the journal says undo, the tables hold the
  //     before-images again, the journal goes. Without a journal (C5c)
  //     only the tables.
  TvxBaseJournalEngine* journal = list->journal_.get();
  bool undone = false;
  try {
    if (images.size() != list->undo_.size()) throw EvxBufferManagerException::CreateCode(vxec::WriteFailure);
    if (journal) journal->PrepareUndo(images);
    for (const TvxBaseJournalEngine::TvxUndoImage& i : images) {
      const int32_t size = i.File->GetBlockSize();
      if (i.Block == 0)
        i.File->WriteAtExact(size, i.Image, 0);
      else
        i.File->WriteBlockAt(size, i.Image, vxBlockOffset(i.Block, i.File->GetBlockSizeCode()));
    }
    for (TvxBaseFile* f : files) f->WritePendingBlocks(true, nullptr);
    if (journal) journal->Discard();
    undone = true;
  } catch (...) {
    // 6b: the journal stays; recovery undoes the commit.
  }
  TPadlockGuard g(padlock_);
  if (!undone && journal) {
    journal->KeepFile();
    for (TvxBaseFile* f : files) f->bfSetRecoveryJournal(journal->GetActiveFileName());
  } else if (!undone) {
    // C5c: the files may hold part of the commit; nothing reads or commits
    // them in this process any more (6b).
    for (TvxBaseFile* f : files) f->bfSetRecoveryJournal(f->GetFileName());
  }
  for (const TvxFlushList::TvxBeforeImage& u : list->undo_) u.Block()->SetQueued(false);
}

// ==== write-through commit ===================================================================

bool TvxBufferManager::bmCommitWriteThrough(TvxBaseTransaction* t) {
  if (!t || t->GetFailed()) return false;
  // C10: nested, or with changes its work holds in memory, the transaction
  // class makes the write-through later (its work written first).
  // 17: nor with kept blocks, whose slots only the transaction's thread changes.
  if (t->btIsNested() || t->btWorkHoldsChanges() || t->writerKeptCount_ > 0 || !t->writerRetired_.empty()) {
    t->writeThroughPending_ = true;
    return false;
  }
  if (committing_) return false;  // never inside another commit
  // 6a: never while a file of the transaction is being written back, and
  // never for a file waiting for recovery (6b).
  // J15: nor while another commit holds the chain covering one of its files.
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_)
    if (f->bfWritingBack() || !f->recoveryJournal_.empty() || (f->lingering_ && f->lingering_->IsHeldByOther()))
      return false;
  try {
    bmCommitLevel(t, nullptr, true);
  } catch (...) {
    // What was committed stays; the transaction may only roll back now.
    t->MarkFailed();
    return false;
  }
  return true;
}

// ==== lingering chains of journals (J13-J17) ==============================================================

void TvxBufferManager::bmRetireLingering(TvxJournalSlot* slot, bool makeUseless) {
  VX_ASSERT_HELD(padlock_);  // J13: the lingering list is kept under the padlock
  if (slot->Lingering.empty()) return;
  try {
    // J15 (1): the covered files on disk - the journal is no longer needed ...
    for (TvxBaseFile* f : slot->Lingering) f->bfForceToDisk();  // J19: a parked one through its descriptor
    // ... (2) and then useless: its first record unsealed (J12), on disk.
    if (makeUseless) {
      if (!slot->File) throw EvxBufferManagerException::CreateCode(vxec::WriteFailure);
      const uint8_t zero[2] = {0, 0};
      slot->File->WriteAtExact(2, zero, vxJournalFirstSealAt);
      slot->File->WritePendingBlocks(true, nullptr);
    }
  } catch (...) {
    // 6b: the journal stays for recovery; nothing writes its files until then.
    for (TvxBaseFile* f : slot->Lingering) {
      f->bfSetRecoveryJournal(slot->GetFileName());
      f->lingering_ = nullptr;
    }
    slot->Lingering.clear();
    slot->ChainEnd = 0;
    slot->ChainGroups = 0;
    slot->Kept = true;
    throw;
  }
  for (TvxBaseFile* f : slot->Lingering) f->lingering_ = nullptr;
  slot->Lingering.clear();
  // J16: the chain is checkpointed; the next group starts a new one.
  slot->ChainEnd = 0;
  slot->ChainGroups = 0;
}

void TvxBufferManager::bmLinger(TvxJournalSlot* slot, const std::vector<TvxBaseFile*>& files, int64_t chainEnd) {
  TPadlockGuard g(padlock_);
  // J13/J16: the group joins the chain; its files join the covered ones.
  for (TvxBaseFile* f : files) {
    VX_ASSERT_INVARIANT(!f->lingering_ || f->lingering_ == slot);
    if (f->lingering_ == slot) continue;
    f->lingering_ = slot;
    slot->Lingering.push_back(f);
  }
  slot->ChainEnd = chainEnd;
  ++slot->ChainGroups;
}

void TvxBufferManager::bmKeepLingeringForRecovery(TvxJournalSlot* slot) {
  TPadlockGuard g(padlock_);
  // 6b: the chain stays for recovery, which redoes it; its files wait.
  for (TvxBaseFile* f : slot->Lingering) {
    f->bfSetRecoveryJournal(slot->GetFileName());  // H1: hits stop too
    f->lingering_ = nullptr;
  }
  slot->Lingering.clear();
  slot->ChainEnd = 0;
  slot->ChainGroups = 0;
}

void TvxBufferManager::bmRetireForCommit(TvxBaseTransaction* t, TvxJournalSlot* own) {
  VX_ASSERT_HELD(padlock_);  // 1
  for (TvxBaseFile* f = t->firstFile_; f; f = f->nextInWriter_) {
    TvxJournalSlot* slot = f->lingering_;
    if (!slot || slot == own) continue;
    bmRetireSlot(slot);
  }
}

void TvxBufferManager::bmRetireFile(TvxBaseFile* file) {
  const bool outermost = !padlock_.IsHeldByCurrentThread();
  TPadlockGuard g(padlock_);
  // J15: a commit that holds the chain's file appends a group and gives it
  // back; the chain is then retired. (Only without the padlock held
  // outside: it is released while waiting.)
  if (outermost) bmWaitForSlot(file);
  if (TvxJournalSlot* slot = file->lingering_) bmRetireSlot(slot);
}

void TvxBufferManager::bmRetireSlot(TvxJournalSlot* slot) {
  VX_ASSERT_HELD(padlock_);  // 1
  // J13: a lingering journal's file is not held by anybody (a holder
  // retired it at its BeginCommit, under this padlock); were it held, the
  // journal stays for recovery.
  if (!slot->TryAcquire()) {
    std::vector<TvxBaseFile*> files = slot->Lingering;
    for (TvxBaseFile* c : files) c->lingering_ = nullptr;
    slot->Lingering.clear();
    slot->ChainEnd = 0;
    slot->ChainGroups = 0;
    for (TvxBaseFile* c : files) c->bfSetRecoveryJournal(slot->GetFileName());
    throw EvxBufferManagerException::CreateCode(vxec::WriteFailure);
  }
  try {
    bmRetireLingering(slot, true);
  } catch (...) {
    slot->Release();
    throw;
  }
  slot->Release();
}

void TvxBufferManager::bmKeepForRecovery(const std::vector<TvxBaseFile*>& files, const std::string& journal) {
  TPadlockGuard g(padlock_);
  for (TvxBaseFile* f : files) f->bfSetRecoveryJournal(journal);
}

void TvxBaseFile::bfRetireLingering() noexcept {
  if (!bufferManager_) return;
  try {
    bufferManager_->bmRetireFile(this);
  } catch (...) {
    // The journal stays for recovery (6b, J15).
  }
}

// ==== flush list ===========================================================================

TvxFlushList::TvxFlushList() = default;

TvxFlushList::~TvxFlushList() {
  // Filled but never flushed: the commit's write-back failed as a whole.
  if (!writingBack_.empty() || !undo_.empty()) flFailed(0);
  journal_.reset();
}

void TvxFlushList::flAddTransaction(TvxBaseTransaction* t, bool writeThrough) {
  TvxBufferManager* bm = t->bm_;
  VX_ASSERT_HELD(bm->GetPadlock());  // bmCommit holds it (1)
  TPadlockGuard g(bm->GetPadlock());
  sequence_ = t->sequence_;
  bm_ = bm;
  try {
    for (TvxBaseFile* f = t->firstFile_; f; f = f->GetNextInWriter()) {
      if (f->IsInMemory()) continue;
      bm->bmStampHeader(f, t, true, writeThrough);  // C4
      f->PrepareQueuedBlocks();
      files_.Add(f);
    }
    writingBack_.reserve(static_cast<size_t>(files_.Count()));
  } catch (...) {
    if (!undo_.empty() && journal_) {
      // C5a: the blocks are committed and the journal complete: undo.
      files_.Clear();
      for (TvxBaseFile* f = t->firstFile_; f; f = f->GetNextInWriter()) {
        if (f->IsInMemory()) continue;
        writingBack_.push_back(f);
        ++f->writingBack_;
      }
      flFailed(0);
      throw;
    }
    for (TvxBaseFile* f = t->firstFile_; f; f = f->GetNextInWriter()) {
      try {
        f->ReleaseQueuedBlocks();
      } catch (...) {
        // The block is read from the file again on its next use.
      }
    }
    files_.Clear();
    flFinish();
    throw;
  }
  // 6a: the files are this list's to write back until flFlush ends.
  for (int32_t i = 0; i < files_.Count(); ++i) {
    writingBack_.push_back(GetFile(i));
    ++GetFile(i)->writingBack_;
  }
  if (!writeThrough)
    while (t->firstFile_) bm->bmFileLeave(t->firstFile_);
}

void TvxFlushList::flFlush(bool flushNow) {
  IvxReplicationLog* log = replicationLog_;
  const bool now = flushNow || journal_;
  // J13: the complete journal in the folder's reusable file may stay there
  // for the files, which are then written without being forced to disk.
  const bool linger = !flushNow && journal_ && journal_->CanLinger();
  // J13: one whose files were not all on disk yet lingers once those are
  // forced, saving the sync that would make it useless; the files on disk
  // already are only written, as when it lingers (J20).
  const bool lingerForced = !flushNow && journal_ && !linger && journal_->CanLingerOnceForced();
  int32_t i = 0;
  try {
    if (log) log->BeginTransaction(sequence_);
    for (; i < files_.Count(); ++i) {
      TvxBaseFile* f = GetFile(i);
      if (linger || (lingerForced && f->bfIsOnDisk()))
        f->bfWriteQueued(log);
      else
        f->WritePendingBlocks(now, log);
    }
    files_.Clear();
    if (log) {
      IvxReplicationLog* ended = log;
      log = nullptr;  // told once, also when it raises
      ended->EndTransaction();
    }
    // C3c, J3 / J13; only then is the commit done (C6).
    if (journal_) {
      if (linger || lingerForced)
        journal_->Linger();
      else
        journal_->Discard();
    }
  } catch (...) {
    if (log) {
      try {
        log->EndTransaction();
      } catch (...) {
      }
    }
    flFailed(i);
    throw;
  }
  // J8: a write-through commit's transaction keeps its (discarded, reusable)
  // journal, so that its next commit is journalled too.
  if (journalOwner_ && journal_ && !journalOwner_->journal_) journalOwner_->journal_ = std::move(journal_);
  journal_.reset();
  flFinish(true);
}

void TvxFlushList::flFailed(int32_t from) {
  if (bm_ && !undo_.empty()) {
    files_.Clear();
    bm_->bmUndoCommit(this);  // C5a, C5c
  } else {
    // C5 without a journal: what was not written returns to what the files hold.
    for (int32_t j = from; j < files_.Count(); ++j) {
      try {
        GetFile(j)->ReleaseQueuedBlocks();
      } catch (...) {
      }
    }
    files_.Clear();
    if (journal_) journal_->KeepFile();
  }
  journal_.reset();
  flFinish();
}

void TvxFlushList::flFinish(bool written) {
  if (!bm_) return;
  TPadlockGuard g(bm_->GetPadlock());
  bm_->bmKeepBeforeRoom(undo_);  // C5a ends: the pins go with the entries
  // 328: the append written ahead is on disk; its images go, while the
  // write-back still holds its files (6a).
  try {
    if (written)
      for (const TvxAheadRun& r : ahead_) bm_->bmDropReadOnce(r.File, r.First, r.Count);
  } catch (...) {
    // The images left stay cached; the write-back ends all the same.
  }
  ahead_.clear();
  for (TvxBaseFile* f : writingBack_) bm_->bmEndWriteBack(f);
  if (writingBack_.empty()) return;
  writingBack_.clear();
  if (bm_->committing_) return;  // the commit trims when it ends
  // The commit's images are written: they may go now (10a).
  try {
    bm_->bmTrimCache(true);
  } catch (...) {
    // What could not be evicted stays until a later trim.
  }
}

// ==== folder transaction manager ==============================================================

TvxFolderTransactionMgr::TvxFolderTransactionMgr(TvxBufferManager* bm, const std::string& folder, bool readOnly,
                                                 const std::string& tableExtension)
    : TvxBaseTransactionMgr(bm),
      folder_(folder),
      tableExtension_(tableExtension),
      inMemory_(folder.empty() || folder[0] == '#'),
      readOnly_(!inMemory_ && readOnly) {
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  ftmLoad();
  if (!inMemory_ && !readOnly_)
    slot_ = std::make_shared<TvxJournalSlot>(vxIncludePathName(folder_, "0." + vxJournalFileExtension), bm_);
}

TvxFolderTransactionMgr::~TvxFolderTransactionMgr() {
  if (!sequenceFile_) return;
  try {
    if (!readOnly_ && sequenceFile_->IsOpen()) ftmSaveSequence();
  } catch (EvxBaseException&) {
    // The next start finds the numbers again in the table files.
  }
  try {
    if (sequenceFile_->IsOpen()) sequenceFile_->Close();
  } catch (EvxBaseException&) {
  }
}

bool TvxFolderTransactionMgr::ftmConfigIsCurrent() {
  try {
    return sequenceFile_->IsOpen() && sequenceFile_->GetFileLength() == 8;
  } catch (EvxBaseException&) {
    return false;
  }
}

uint64_t TvxFolderTransactionMgr::ftmScanFileSequences() {
  if (inMemory_ || tableExtension_.empty()) return 1;
  std::vector<std::string> names;
  if (vxos::FileSystem().ListFolder(folder_, names) != 0) return 1;
  const std::string suffix = "." + tableExtension_;
  uint64_t highest = 0;
  for (const std::string& name : names) {
    if (name.size() <= suffix.size() ||
        strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) != 0)
      continue;
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(vxIncludePathName(folder_, name), false, nullptr));
    try {
      f->Open(TvxOpenMode::Read, TvxShareMode::ReadWrite, false, false);
      uint8_t buffer[8];
      f->ReadAtExact(8, buffer, 8);
      highest = std::max(highest, vxsr::GetU64(buffer));
      f->Close();
    } catch (EvxBaseException&) {
      // A file that cannot be read is skipped.
    }
  }
  return highest + 1;
}

void TvxFolderTransactionMgr::ftmLoad() {
  uint64_t value = 1;
  if (!inMemory_) {
    sequenceFile_.reset(vxCreateTableFile(vxIncludePathName(folder_, "vxTrans.cfg"), false, bm_));
    bool read = false;
    if (!readOnly_) {
      try {
        sequenceFile_->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
      } catch (EvxBaseException&) {
        sequenceFile_->Close();  // forgets the failed open
      }
      if (ftmConfigIsCurrent()) {
        try {
          uint8_t buffer[8];
          sequenceFile_->ReadAtExact(8, buffer, 0);
          value = vxsr::GetU64(buffer);
          read = true;
        } catch (EvxBaseException&) {
        }
      }
      if (!read) {
        try {
          if (sequenceFile_->IsOpen()) sequenceFile_->Close();
          sequenceFile_->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
        } catch (EvxBaseException&) {
          try {
            sequenceFile_->Close();
          } catch (EvxBaseException&) {
          }
        }
        value = ftmScanFileSequences();
      }
      if (!sequenceFile_->IsOpen()) readOnly_ = true;
    }
    if (readOnly_) {
      vxos::TFileAttributes a;
      if (vxos::FileSystem().GetAttributes(sequenceFile_->GetFileName(), a) == 0 && a.Exists) {
        sequenceFile_->Open(TvxOpenMode::Read, TvxShareMode::Read, false, false);  // a failure here fails the folder
        if (ftmConfigIsCurrent()) {
          try {
            uint8_t buffer[8];
            sequenceFile_->ReadAtExact(8, buffer, 0);
            value = vxsr::GetU64(buffer);
            read = true;
          } catch (EvxBaseException&) {
          }
        }
      }
      if (!read) value = ftmScanFileSequences();
    }
  }
  bm_->bmRaiseSequence(value);
  // The raised number goes to the file at once, so that a crash before the
  // folder is freed can never lower it.
  if (!inMemory_ && !readOnly_) {
    try {
      ftmSaveSequence();
    } catch (EvxBaseException&) {
      readOnly_ = true;
    }
  }
}

void TvxFolderTransactionMgr::ftmSaveSequence() {
  if (!sequenceFile_ || !sequenceFile_->IsOpen()) return;
  uint8_t buffer[8];
  vxsr::PutU64(buffer, bm_->bmGetSequence());
  sequenceFile_->WriteAtExact(8, buffer, 0);
}

TvxBaseJournalEngine* TvxFolderTransactionMgr::CreateJournal(uint64_t sequence) {
  if (inMemory_ || readOnly_ || !vxDefaultJournalEngineClass || !vxDefaultJournalEngineClass->Create) return nullptr;
  TvxBaseJournalEngine* journal = vxDefaultJournalEngineClass->Create(
      vxIncludePathName(folder_, std::to_string(sequence) + "." + vxJournalFileExtension));
  if (journal) journal->SetSlot(slot_);  // J10
  return journal;
}
