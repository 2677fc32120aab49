// Transactions of the storage engine: commit and rollback of nested levels,
// the flush list that writes a commit's blocks, the journal engine base and
// the transaction managers of a folder. (Part of the buffer manager unit:
// the level and transaction classes are declared in vxsrBufferManager.h.)
//
// Invariants of commit (check every change against them):
//  C1. A block has at most one writer, and a file at most one writing
//      transaction; changed versions exist only on levels of that writer.
//  C2. Committing a nested level writes nothing: its versions move into the
//      enclosing level (replacing a version the enclosing level already
//      has), and files that joined on it move to the enclosing level. The
//      level is then freed.
//  C3. An outermost commit writes in this order and no other: (a) when the
//      transaction carries a journal, first every block 0 that the commit
//      will stamp is stamped, then the journal is written completely (every
//      changed block of a file on disk) and forced to disk with its header
//      saying "complete" (records first, then the mark: journal invariant
//      J1); (b) only then does any table file receive a
//      block - except new blocks at or past the file's committed used-block
//      count, which no committed state or journal names and which may have
//      gone out early, during the transaction (buffer manager invariant
//      15; the commit writes only those changed since):
//      per file new blocks (beyond the end of the file), then
//      existing blocks from 3 on, then blocks 0 to 2, each group in block
//      order; (c) with a journal every file is forced to disk before the
//      journal is made useless (on disk) - and deleted, unless it lies in
//      its folder's reusable journal file (J10); without one the flush
//      thread forces the files later. In the reusable file the journal may
//      instead linger over the written files as a group of the file's
//      chain (journal invariants J13, J16) until the chain reaches its
//      bound, another commit writes those files, they are closed (a
//      table's close that parks a file with its descriptor keeps it
//      covered, J19) or the
//      folder ends, which checkpoints the chain, forcing the files to disk
//      first (J14, J15, J17). Nothing else is forced to disk: a journalled
//      commit of n files makes 1 sync in the reusable file when its group
//      is appended to the chain (plus 1 per covered file at the bound),
//      1 + m when m of its files were not yet on disk since they were
//      opened (it forces those, then lingers, J13, J20), n + 2 when it may
//      not linger (sealed records, J11), n + 4 in a journal file of its
//      own; plus 1 per file written ahead.
//      A write-through commit is journalled the same way and leaves the
//      transaction its journal for the next commit (J8).
//  C4. Every file a committed transaction wrote has its block 0 stamped
//      with a sequence number at least the transaction's (bytes 8..15) and
//      queued with its other blocks, also when only data blocks changed.
//  C0. An outermost commit starts only when no file it writes is being
//      written back by an earlier commit (buffer manager invariant 6a), so
//      the earlier commit has been completed or undone before this one
//      writes its journal; a file waiting for recovery refuses it (9218).
//  C5. A commit that fails before its blocks became committed (journal
//      errors, reading its before-images) leaves the transaction as it was:
//      nothing reached a table file, the caller may still roll back.
//      Without a journal, a failure while collecting the files releases
//      every queued block (the cache reads what the files hold), a failure
//      while writing them undoes the commit (C5c); the commit is not
//      reported as done.
//  C5a. A journalled commit keeps, from before its journal is written until
//      its write-back ended, the before-image of every block it commits
//      (pinned, in its flush list). Any failure after its blocks became
//      committed - collecting the files, writing or forcing them to disk,
//      discarding the journal - undoes the commit before the failure is
//      reported (bmUndoCommit): (1) under the padlock the committed
//      versions take the before-images again (a pinned reader keeps its
//      image), the blocks stay queued (never dropped and read from a file
//      still holding new images), and every transaction writing one of the
//      commit's files is marked failed (it may have built on the failed
//      commit); (2) the journal is made to say "undo" (its header kind 2,
//      before-images appended when it has none) and forced to disk, so a
//      crash from here on undoes the commit in recovery; (3) the
//      before-images are written to the table files, which are forced to
//      disk; (4) the journal is discarded. When (2)-(4) fail the journal
//      stays and the commit's files wait for recovery (invariant 6b): no
//      transaction reads or commits them until the folder is recovered, so
//      the journal is never applied over a later commit. A failed commit
//      is thus invisible in the process at once and after any restart.
//  C5c. A commit without a journal keeps the before-images of its blocks
//      the same way (block 0 of every file stamped first, so its
//      before-image is kept too) - except a write-through commit the buffer
//      manager makes when memory is short. A failure while writing its
//      files or forcing them to disk undoes it as C5a (1) and (3) say: in
//      memory at once, then the before-images written to the files and
//      forced to disk, so no file keeps half of it, in the process or after
//      a reopen, and the commit is reported failed (9218). When even that
//      fails, the files refuse every use in the process (6b, named by their
//      own name instead of a journal) until the database is opened again;
//      what reached them then stays (there is no journal to undo it with).
//      Without a journal a crash (process or machine) may still leave a
//      commit torn: only journalled commits are atomic against crashes.
//  C5b. A failure of the forced cache trim after a commit took effect
//      (temporary storage full) is swallowed: the commit is neither
//      reported as failed nor left queued and unwritten.
//  C6. A commit is reported as done only after (b) and (c) completed, or
//      after (b) wrote the files and its complete journal lingers over them
//      (J13).
//  C7. Snapshot transactions see across files either all or nothing of a
//      commit: before a commit that writes several files changes any
//      block, every file gets a file snapshot link for every snapshot
//      transaction that has seen any of those files.
//  C8. Rollback of a level drops exactly the versions made on that level;
//      a block left without versions loses its writer; a block that only
//      the rolled-back transaction had created is freed; files that joined
//      on the level leave the transaction. The writer's used-block count
//      always follows the newest header version it sees.
//  C9. Every commit, rollback and snapshot step runs under the buffer
//      manager's padlock; writing the files (TvxFlushList.flFlush) may run
//      outside it on the committing thread.
//  C10. A write-through commit never commits a transaction whose work
//      holds changes in memory (IvxTransactionWork::HoldsChanges, such as
//      the token keys and bit arrays of the records it wrote): it becomes
//      pending instead, and the transaction class has the work write itself
//      into the transaction (btPrepareCommit) before it makes a pending
//      write-through. So a write-through never makes records durable
//      without what the work holds for them; a later rollback, which keeps
//      what a write-through committed, cannot part them.
//  449. An outermost commit has something to write exactly when its
//      transaction has a file joined (firstFile_: every table, index, BLOB
//      and in-memory file it changed, also on nested levels merged into
//      the outermost one, C2, or by a write-through that left its files
//      joined), a changed version (firstWritten_) or a journal; its works
//      have written what they held before (btPrepareCommit). Without any of
//      them and without a replication log to tell, bmCommitUnwritten ends
//      the commit: it counts it and trims the cache as bmCommit would
//      (forced, when anything is due), and touches nothing else. With any
//      of them it changes nothing and the caller makes the full commit.
//
// States of a transaction level, with the operations between them:
//   (none) --TvxBaseTransaction constructor / StartLevel--> ACTIVE
//   ACTIVE --btCloseLevel--> CLOSED (further StartLevel calls only count)
//   ACTIVE/CLOSED --btMarkCorrupt / MarkFailed--> CORRUPT (commit: 15443)
//   ACTIVE/CLOSED --tlMarkDeadlocked--> DEADLOCKED (commit: 10255)
//   any --bmCommit (nested)--> merged into the outer level, freed
//   any --bmRollback / bmRollbackLevel (nested)--> dropped, freed
//   outermost --bmCommit / bmRollback--> transaction done (its owner frees it);
//            --bmCommitWriteThrough--> ACTIVE again, its files still joined
//   any --an earlier commit of one of its files failed and was undone--> FAILED
//        (commit: 15443; the transaction may only roll back)
//
// States of an outermost commit with a journal (C3, C5, C5a):
//   waiting (C0) --no write-back of its files runs--> JOURNALLING
//   JOURNALLING --before-images kept, journal complete on disk--> COMMITTED
//       --failure--> transaction as it was (rollback possible)
//   COMMITTED (cache holds the new images, queued) --write-back, sync,
//       journal discarded--> DONE (reported)
//   COMMITTED --any failure--> UNDONE in memory --journal says undo, tables
//       written back and synced, journal discarded--> FAILED (reported, no
//       trace)
//       --undo on disk fails--> FAILED (reported), files WAIT FOR RECOVERY
//       (6b) until the folder is recovered: the journal undoes the commit
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllLists.h"
#include "vxllRegistries.h"
#include "vxsrBufferManager.h"

VX_DECLARE_EXCEPTION(EvxBaseJournalEngineException, EvxServerException);

// Extension of journal files ("v$2").
extern std::string vxJournalFileExtension;
// Where the sealed mark of a journal's first record lies (bytes 10..11 of
// the record after the 12-byte header, J11/J12).
constexpr int64_t vxJournalFirstSealAt = 12 + 10;

// ---- reusable journal file of a folder --------------------------------------------------
// The journal file that the journalled commits of one folder take in turn
// (journal invariant J10): made by the first commit that takes it, kept open
// while the folder is, written over or appended to by every later commit;
// between commits it holds nothing recovery would apply, or a chain of the
// complete journals of the last commits lingering over their unsynced
// table files (J13-J17). Shared by
// the folder's transaction manager and the journals that use it; the last
// one frees it, which retires a lingering journal, closes the file and
// deletes it unless a failed commit left it for recovery.
class TvxJournalSlot {
 public:
  // bm: the buffer manager of the folder's table files; without one the
  // file never keeps a lingering journal (J13).
  explicit TvxJournalSlot(std::string fileName, TvxBufferManager* bm = nullptr)
      : fileName_(std::move(fileName)), bm_(bm) {}
  // A lingering journal is retired first (J15); should that fail the file
  // stays for recovery.
  ~TvxJournalSlot();
  TvxJournalSlot(const TvxJournalSlot&) = delete;
  TvxJournalSlot& operator=(const TvxJournalSlot&) = delete;

  // True when the caller now holds the file: no other journal holds it and
  // no failed commit left it for recovery. Each hold gets a new, larger
  // number.
  bool TryAcquire();
  // Gives the file back (the holder has made its journal useless, kept it,
  // or left its group in the chain) and wakes commits waiting for it (J15).
  void Release();
  // Does a journal hold the file now? Answered for another thread than the
  // holder's (a holder is never waited for by its own thread).
  bool IsHeldByOther() const;
  const std::string& GetFileName() const { return fileName_; }
  // The number of the current hold: sealed records carry it (J11).
  uint64_t GetHoldNumber() const { return hold_; }

  TvxBufferManager* GetBufferManager() const { return bm_; }

  // Touched only by the holder, or under the buffer manager's padlock while
  // nobody holds the file and a journal lingers in it (J13).
  std::unique_ptr<TvxBaseFile> File;  // null until first used
  bool Kept = false;  // left for recovery: never taken again, never deleted
  bool FolderSynced = false;  // its folder entry was made durable
  // The room of the holder's records waiting in memory (at most
  // vxJournalAppendCapacity bytes), lent to each holder in turn, so that
  // commits reuse the pages the ones before them touched. Always empty.
  std::vector<uint8_t> Buffer;
  // The table files of the lingering chain (J13-J17): the complete journals
  // in the file cover their commits, whose writes may not be on disk
  // yet. Empty when the file holds nothing recovery would apply. Under the
  // buffer manager's padlock; each file names this slot (TvxBaseFile's
  // lingering journal) while it is listed.
  std::vector<TvxBaseFile*> Lingering;
  // The chain of lingering groups (J13, J16): where the next group goes
  // (0 while no group lingers) and how many groups it holds. Under the
  // buffer manager's padlock, with Lingering.
  int64_t ChainEnd = 0;
  int32_t ChainGroups = 0;
  // The checkpoint bound (J16): a commit that finds the chain this long
  // (groups, or bytes from the file's start) checkpoints it and starts a
  // new chain at the file's start instead of appending.
  int32_t MaxChainGroups = 64;
  int64_t MaxChainBytes = int64_t{4} << 20;

 private:
  std::string fileName_;
  TvxBufferManager* bm_;  // not owned
  std::atomic<bool> busy_{false};
  std::atomic<uint32_t> holder_{0};  // thread id of the holder, 0 when free
  uint64_t hold_ = 0;  // changed only by the holder
};

// ---- journal engine base ---------------------------------------------------------------
// Records, before a commit writes any table file, the block images needed
// to complete or undo that commit. Freeing a journal deletes its file unless
// KeepFile was called.
class TvxBaseJournalEngine : public TvxPersistent {
  VX_CLASS_INFO(TvxBaseJournalEngine, TvxPersistent)
 public:
  explicit TvxBaseJournalEngine(const std::string& fileName);
  ~TvxBaseJournalEngine() override = default;
  TvxBaseJournalEngine(const TvxBaseJournalEngine&) = delete;
  TvxBaseJournalEngine& operator=(const TvxBaseJournalEngine&) = delete;

  // Creates the journal file and writes its header ("incomplete").
  virtual void BeginCommit() = 0;
  // Records `block` (changed by `transaction`) as the journal's kind asks.
  virtual void WriteBlock(TvxBaseTransaction* transaction, TvxReadOnlyBlock* block) = 0;
  // Marks the journal complete, on disk.
  virtual void EndCommit() = 0;
  // After BeginCommit: does the journal record the images the commit
  // writes (a journal that may redo it)? Then blocks the commit appends
  // and forces to disk ahead of it need no record (J2). Here: no.
  virtual bool RecordsAfterImages() const { return false; }
  // After EndCommit, when the commit failed (C5a step 2): the journal comes
  // to say "undo", holding the before-images `images` (plain, one per block
  // of the commit; added when it has none), forced to disk. Raises when it
  // cannot; the base class cannot (12289).
  struct TvxUndoImage {
    TvxBaseFile* File;
    uint32_t Block;
    const uint8_t* Image;
  };
  virtual void PrepareUndo(const std::vector<TvxUndoImage>& images);
  // The commit reached the table files: the journal is made useless to
  // recovery and its file deleted; raises when that fails. Nothing here.
  // A discarded journal may begin another commit (a write-through commit's
  // transaction keeps it, J8).
  virtual void Discard() {}
  // May the commit's table files be written without being forced to disk,
  // the journal lingering in its place (J13)? Asked after EndCommit.
  virtual bool CanLinger() const { return false; }
  // May it linger (Linger) once the commit forced its table files to disk
  // as without lingering (J13: a file some process opened but never forced
  // may be unknown to recovery until then)? Asked after EndCommit.
  virtual bool CanLingerOnceForced() const { return false; }
  // Instead of Discard, once the table files were written (not forced to
  // disk) after CanLinger answered true, or forced after
  // CanLingerOnceForced answered true: the journal stays complete on disk
  // and covers the files until a later step retires it (J13-J17). Here: Discard.
  virtual void Linger() { Discard(); }
  // A commit that failed before its blocks became committed (C5) gives up
  // the journal at once, under the buffer manager's padlock: nothing of it
  // stays that recovery would apply (J14). Never raises.
  virtual void AbandonCommit() {}
  // The file stays when the journal is freed (a commit whose writes failed).
  void KeepFile() { keepFile_ = true; }
  bool GetKeepFile() const { return keepFile_; }
  const std::string& GetFileName() const { return fileName_; }
  // The file the journal writes now: its folder's reusable journal file
  // while it holds that (J10), else its own.
  virtual const std::string& GetActiveFileName() const { return fileName_; }
  // The folder's reusable journal file, which BeginCommit takes when it can
  // (engines that do not reuse files ignore it).
  void SetSlot(std::shared_ptr<TvxJournalSlot> slot) { slot_ = std::move(slot); }
  TvxJournalSlot* GetSlot() const { return slot_.get(); }

 protected:
  std::string fileName_;
  bool keepFile_ = false;
  std::shared_ptr<TvxJournalSlot> slot_;
};

// The class of a journal engine: its class record, virtual constructor and
// the class-level recovery of a folder's leftover journals.
struct TvxJournalEngineClass {
  const TvxClassInfo* Class = nullptr;
  TvxBaseJournalEngine* (*Create)(const std::string& fileName) = nullptr;
  // Recovers the journals left in `folder` (database: the name shown).
  void (*RecoverJournalFiles)(const std::string& database, const std::string& folder) = nullptr;
};

// The process-wide default journal class (set by the journal unit's start-up
// when empty; the server's JournalEngineClass setting may replace it).
extern const TvxJournalEngineClass* vxDefaultJournalEngineClass;

// ---- flush list -----------------------------------------------------------------------
// The files of one committed transaction with their write queues, written
// by flFlush. Owns the transaction's journal from the commit on.
class TvxFlushList : public TvxObject {
  VX_CLASS_INFO(TvxFlushList, TvxObject)
 public:
  TvxFlushList();
  // A list that was filled but never flushed counts as a failed write-back
  // (a journalled commit is undone, C5a); frees the journal.
  ~TvxFlushList() override;
  TvxFlushList(const TvxFlushList&) = delete;
  TvxFlushList& operator=(const TvxFlushList&) = delete;

  // Under the buffer manager's padlock (bmCommit calls it): takes the
  // transaction's sequence number and collects its files on disk, each with
  // block 0 brought up to the transaction and its write queue prepared;
  // the files count as written back by this list from then on (6a).
  // Without writeThrough the files then leave the transaction. A failure
  // undoes a journalled commit (C5a), else releases every queued block of
  // the transaction's files, and passes on.
  void flAddTransaction(TvxBaseTransaction* transaction, bool writeThrough);
  // Writes every collected file's queue, forcing it to disk at once when
  // flushNow is set or the list holds a journal (otherwise the flush thread
  // does it); then discards the journal. A failure undoes a journalled
  // commit (C5a), else releases what was not written, and passes on. The
  // write-back of the files ends either way.
  void flFlush(bool flushNow);

  uint64_t GetSequence() const { return sequence_; }
  int32_t GetFileCount() const { return files_.Count(); }
  TvxBaseFile* GetFile(int32_t index) const { return static_cast<TvxBaseFile*>(files_.GetItem(index)); }
  TvxBaseJournalEngine* GetJournal() const { return journal_.get(); }
  IvxReplicationLog* GetReplicationLog() const { return replicationLog_; }
  // Before-images kept for the undo of a failed commit (C5a, C5c).
  int32_t GetUndoCount() const { return static_cast<int32_t>(undo_.size()); }

  // A committed block and its image before the commit (vxsrBufferManager.h).
  using TvxBeforeImage = ::TvxBeforeImage;

 private:
  // A failure: undo (journal) or release what was not written from file
  // `from` on; then the write-back ends. Never raises.
  void flFailed(int32_t from);
  // Drops the before-images (unpinning their blocks), after a write-back
  // that succeeded (`written`) gives back the images of the append written
  // ahead (328), ends the write-back of every collected file (6a). Padlock
  // taken.
  void flFinish(bool written = false);

  uint64_t sequence_ = 0;
  TvxList files_{32};
  std::vector<TvxBaseFile*> writingBack_;   // files whose write-back this list holds (6a)
  TvxBufferManager* bm_ = nullptr;          // of the transaction collected, not owned
  std::vector<TvxBeforeImage> undo_;        // C5a
  std::vector<TvxAheadRun> ahead_;          // 328: the commit's append written ahead
  TvxJournalPtr journal_;                      // owned
  IvxReplicationLog* replicationLog_ = nullptr;  // the buffer manager's, not owned
  // A write-through commit's transaction (it goes on and outlives the
  // flush): takes the journal back after a successful write-back (J8).
  TvxBaseTransaction* journalOwner_ = nullptr;

  friend class TvxBufferManager;
};

// ---- transaction managers -----------------------------------------------------------
// Base of the per-folder transaction managers.
class TvxBaseTransactionMgr : public TvxObject {
  VX_CLASS_INFO(TvxBaseTransactionMgr, TvxObject)
 public:
  explicit TvxBaseTransactionMgr(TvxBufferManager* bm) : bm_(bm) {}
  TvxBaseTransactionMgr(const TvxBaseTransactionMgr&) = delete;
  TvxBaseTransactionMgr& operator=(const TvxBaseTransactionMgr&) = delete;

  // A journal for the transaction with sequence number `sequence`, or null.
  virtual TvxBaseJournalEngine* CreateJournal(uint64_t sequence) = 0;

  TvxPadlock& GetPadlock() { return padlock_; }
  TvxBufferManager* GetBufferManager() const { return bm_; }
  // The folder's snapshot transactions (kept by the server).
  TvxBaseTransaction* GetFirstSnapshot() const { return firstSnapshot_; }
  TvxBaseTransaction* GetLastSnapshot() const { return lastSnapshot_; }
  void SetSnapshots(TvxBaseTransaction* first, TvxBaseTransaction* last) {
    firstSnapshot_ = first;
    lastSnapshot_ = last;
  }

 protected:
  TvxPadlock padlock_;
  TvxBufferManager* bm_;  // not owned
  TvxBaseTransaction* firstSnapshot_ = nullptr;
  TvxBaseTransaction* lastSnapshot_ = nullptr;
};

// The transaction manager of one folder on disk: keeps the folder's
// sequence file "vxTrans.cfg" (8 bytes: the last sequence number) open for
// its lifetime, raises the buffer manager's sequence number from it at
// creation and writes the current number back when freed; creates journals
// of the default journal class named <folder>/<number>.v$2, each offered the
// folder's reusable journal file <folder>/0.v$2 (no transaction has number 0).
class TvxFolderTransactionMgr : public TvxBaseTransactionMgr {
  VX_CLASS_INFO(TvxFolderTransactionMgr, TvxBaseTransactionMgr)
 public:
  // folder: the folder path (a path beginning with "#" or empty: in memory,
  // no sequence file, sequence at least 1). tableExtension: extension of
  // the table files whose headers are scanned when the stored number cannot
  // be trusted (empty: none). A folder whose sequence file can be neither
  // opened nor created becomes read only; an existing one that cannot even
  // be opened for reading raises.
  TvxFolderTransactionMgr(TvxBufferManager* bm, const std::string& folder, bool readOnly,
                          const std::string& tableExtension = "");
  // Writes the current sequence number (unless read only or in memory) and closes the file.
  ~TvxFolderTransactionMgr() override;

  // Null in memory, read only or without a default journal class.
  TvxBaseJournalEngine* CreateJournal(uint64_t sequence) override;
  // Writes the buffer manager's current sequence number into "vxTrans.cfg".
  void ftmSaveSequence();

  const std::string& GetFolder() const { return folder_; }
  bool GetInMemory() const { return inMemory_; }
  bool GetReadOnly() const { return readOnly_; }
  TvxBaseFile* GetSequenceFile() const { return sequenceFile_.get(); }

 private:
  void ftmLoad();
  // The stored number is trusted when the file holds exactly 8 bytes.
  bool ftmConfigIsCurrent();
  // 1 more than the largest header sequence number (offset 8) of the
  // folder's table files (1 when there is none).
  uint64_t ftmScanFileSequences();

  std::string folder_;  // ends with '/'
  std::string tableExtension_;
  // <folder>/0.v$2, reused by the folder's journals (J10); null in memory or read only.
  std::shared_ptr<TvxJournalSlot> slot_;
  bool inMemory_;
  bool readOnly_;
  std::unique_ptr<TvxBaseFile> sequenceFile_;
};
