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
//      saying "complete"; (b) only then does any table file receive a
//      block: per file new blocks (beyond the end of the file), then
//      existing blocks from 3 on, then blocks 0 to 2, each group in block
//      order; (c) with a journal every file is forced to disk before the
//      journal is made useless (marked incomplete, on disk) and deleted;
//      without one the flush thread forces the files later.
//  C4. Every file a committed transaction wrote has its block 0 stamped
//      with a sequence number at least the transaction's (bytes 8..15) and
//      queued with its other blocks, also when only data blocks changed.
//  C5. A commit that fails before its blocks became committed (journal
//      errors) leaves the transaction as it was: nothing reached a table
//      file, the caller may still roll back. A failure while collecting the
//      files releases every queued block (the cache reads what the files
//      hold) and passes on. A failure while writing the files leaves the
//      complete journal in the folder for recovery and releases what was
//      not written; the commit is not reported as done.
//  C6. A commit is reported as done only after (b) and (c) completed.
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
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxllLists.h"
#include "vxllRegistries.h"
#include "vxsrBufferManager.h"

VX_DECLARE_EXCEPTION(EvxBaseJournalEngineException, EvxServerException);

// Extension of journal files ("v$2").
extern std::string vxJournalFileExtension;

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
  // The commit reached the table files: the journal is made useless to
  // recovery and its file deleted; raises when that fails. Nothing here.
  virtual void Discard() {}
  // The file stays when the journal is freed (a commit whose writes failed).
  void KeepFile() { keepFile_ = true; }
  bool GetKeepFile() const { return keepFile_; }
  const std::string& GetFileName() const { return fileName_; }

 protected:
  std::string fileName_;
  bool keepFile_ = false;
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
  // Frees the journal (its file goes unless kept).
  ~TvxFlushList() override;
  TvxFlushList(const TvxFlushList&) = delete;
  TvxFlushList& operator=(const TvxFlushList&) = delete;

  // Under the buffer manager's padlock (bmCommit calls it): takes the
  // transaction's sequence number and collects its files on disk, each with
  // block 0 brought up to the transaction and its write queue prepared.
  // Without writeThrough the files then leave the transaction. A failure
  // releases every queued block of the transaction's files and passes on.
  void flAddTransaction(TvxBaseTransaction* transaction, bool writeThrough);
  // Writes every collected file's queue, forcing it to disk at once when
  // flushNow is set or the list holds a journal (otherwise the flush thread
  // does it); then discards the journal. A failure keeps the journal's file
  // for recovery, releases what was not written and passes on.
  void flFlush(bool flushNow);

  uint64_t GetSequence() const { return sequence_; }
  int32_t GetFileCount() const { return files_.Count(); }
  TvxBaseFile* GetFile(int32_t index) const { return static_cast<TvxBaseFile*>(files_.GetItem(index)); }
  TvxBaseJournalEngine* GetJournal() const { return journal_.get(); }
  IvxReplicationLog* GetReplicationLog() const { return replicationLog_; }

 private:
  uint64_t sequence_ = 0;
  TvxList files_{32};
  TvxJournalPtr journal_;                      // owned
  IvxReplicationLog* replicationLog_ = nullptr;  // the buffer manager's, not owned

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
// of the default journal class named <folder>/<number>.v$2.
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
  bool inMemory_;
  bool readOnly_;
  std::unique_ptr<TvxBaseFile> sequenceFile_;
};
