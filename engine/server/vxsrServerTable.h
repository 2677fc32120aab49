// Server tables: the in-memory objects behind the tables of a folder.
//
// TvxServerBaseTable is a table or a nested child table: it holds the
// storage sub-engines built from its table descriptor (BLOB, record,
// auto-increment, indices), one block access per file of its root, its
// child tables (one per nested table descriptor, depth first) and the list
// of cursors open on it. TvxServerRootTable is the top table of a folder:
// it also owns the files, the server data dictionary (read from and written
// to the "DICT" stream of the stream engine of file 0), registers itself in
// its folder's table list and arbitrates transaction-level table locks.
//
// Table kinds: 0 ordinary disk table, 1 folder table without disk files, 2
// table private to a database family, 3 temporary unnamed table of one
// cursor. A table path is a root name followed by child names separated by
// ":"; "." stays, ".." goes to the parent (sbtResolvePath).
//
// Invariants:
//  R1. A root table is in its folder's list under its file name from its
//      construction to its destruction, but while it is parked (388); every
//      table (children included) is counted once in the engine's live table
//      count, a parked one not at all.
//  R2. The lock queue: a link is in at most one of the waiting list, the
//      pending-upgrade slot, the granted list and the further list (T2 of
//      vxsrServerTransactions.h); the lists change only under the
//      lock-queue padlock.
//  R3. Grant rule: a shared link is compatible with every granted link of
//      its own transaction and with granted shared links of others; an
//      exclusive link is compatible only with granted links of its own
//      transaction. Snapshot links take no part. Waiting links are granted
//      in order of arrival, an upgrade before them. A conflicting exclusive
//      request whose conflict lies in its own session answers 2 (it could
//      only wait for itself); every conflict fills the requester's lock
//      failure reason with the conflict's text and LockError properties.
//  R4. The commit padlock is held from srtBeginCommit to srtUnlockCommit,
//      the commit portal for writing from srtBeginCommit to srtEndCommit.
//  R5. A failed creation of an ordinary (kind 0) table leaves none of its
//      files on disk; a failed open leaves no file open.
//  R6. Child tables, engines and block accesses exist exactly while the
//      root's files are open; they are freed before the files close, but
//      for the root's own, which may ride with its parked main file (R40).
//  R7. A password change re-keys every file or none: when one file fails,
//      the files already re-keyed take the old password again (the caller's
//      level rollback restores their headers) and the password in use
//      stays the old one. A change whose level cannot be committed leaves
//      the old password in use too (srtRestorePassword).
//  R8. A table without disk files (kinds 1 to 3) has in-memory files in
//      the buffer manager, with every sub-engine an ordinary table has; its
//      blocks go to the temporary storage when memory runs short and are
//      gone with the table. Kinds 1 and 2 close only when forced (their
//      content lives nowhere else); kinds 0 and 3 close once nothing uses
//      them.
//  R9. Every file of an open table knows the dictionary's current
//      identifier as its highest block owner (srtStampDictionaryID), so a
//      block whose owner the dictionary never handed out is never written.
//  R10. The files of an ordinary table (kind 0) outlive its closing: they
//      are parked in the engine's buffer manager with their cached blocks
//      (P1-P4 of vxsrBufferManager.h; their handles are closed, so other
//      engines and processes open them as before). Opening the table again
//      takes them back, and their blocks serve only when the buffer manager
//      found the file on disk unchanged (srtReviveFile) and, for an
//      encrypted file, a pass phrase of the open fits. Every operation that
//      deletes, renames or creates table files drops the parked files of
//      that name first (TvxServerFolder::sfDropParkedFiles).
//  R11. A link that waits for its grant takes part in the process-wide
//      wait-for graph of sessions (L7 of vxsrTableLockContainer.h): its
//      blockers are the sessions of the granted links it conflicts with
//      and, while it waits in the queue, of the pending upgrade and the
//      links before it (srtBlockersOf). A wait that would close a cycle
//      answers 10255 at once; every departure from the table's lists
//      forgets the waits recorded on the queue and wakes its waiters, who
//      record them again.
//  R12. A closing ordinary table leaves its dictionary with its parked main
//      file (P5 of vxsrBufferManager.h) only while the dictionary is as it
//      was read from the file (no change began since) and the file shows no
//      other writer's commit since: nobody else could write it (opened for
//      writing, not shared), or the header's sequence number is the one it
//      had when the dictionary was taken. A reopen uses that dictionary in
//      place of reading "DICT" again only when the buffer manager kept the
//      main file's blocks (srtReviveFile: the file on disk unchanged, an
//      encrypted file opened with the pass phrase in use); otherwise it is
//      dropped with them.
//  R13. A temporary table made resettable (srtKeepPristine, right after its
//      creation committed) keeps the image of every used block of its files
//      and its dictionary as created. srtResetToPristine gives the table
//      that state again in one transaction of its own (files in memory,
//      which are never written to disk: outside any transaction, 140 of
//      vxsrBufferManager.h, the same state without a commit): those blocks take
//      their images back (a block that holds its image is left as it is),
//      every later block of a file is discarded (it
//      reads as zeros, as a block never written), the dictionary is the
//      created one again and the child tables, block accesses and
//      sub-engines are made anew from it (R6). So heap, indices, BLOB store,
//      auto-increment counter and "DICT" are as on creation. It runs only
//      while nothing else uses the table: no cursor, no transaction link, no
//      snapshot, no transaction writing one of its files. (R90: the
//      sub-engines may stay instead of being made anew.)
//  416. A resettable table whose change stamp (R110) is the one it had when
//      its state as created was last given (kept or reset), whose
//      dictionary shows no change since, and whose sub-engines may stay
//      (R90), is in that state: no cursor wrote it and no transaction
//      linked to it ended since (either gives a new stamp), and a block is
//      written only by one of those. srtResetToPristine then changes
//      nothing (a short result held in its cursor's memory, TC360 of
//      vxsrServerTableCursor.h, never reaches the table).
//  R14. A transaction that holds a granted exclusive link on a root table
//      (it has written the table, or is writing it) counts, in the share
//      test of a new cursor opened outside that transaction
//      (TvxServerDatabase::sdbOpenTableCursor), as a shared read-write
//      cursor open on the table and on each of its child tables, until the
//      transaction ends: an exclusive open, and a deny-write open, are
//      refused with 10253 as beside such a cursor. Its commit would change
//      the table under the new cursor, and an exclusive cursor reads
//      without the commit portal (TC1 of vxsrServerTableCursor.h).
//  R40. A closing ordinary table that leaves its dictionary with its parked
//      main file (R12) leaves the root's block accesses, stream engine and
//      sub-engines with it too, when it has no full-text engine and no
//      transaction keeps work with an engine (sbtEnginesKeepable; a table
//      closes only once no transaction links it, so no engine has a writer
//      either). They are what the dictionary and the cached blocks made,
//      and hold no pin. A reopen takes them in place of making new ones
//      only when every file of the table came back parked, is the file
//      object they were made for and kept its blocks (srtReviveFile), and
//      the table's name is the one the accesses carry; otherwise they are
//      freed before the new ones are made, and in every case with the
//      parked file (P5 of vxsrBufferManager.h). Child tables are made anew.
//  R90. A reset to the state as created (R13) keeps the table's block
//      accesses and sub-engines instead of making them anew when the
//      dictionary is the created one (no change since, so they are what it
//      makes), the table has no child table and no BLOB or auto-increment
//      field, its records are fixed-size (the static record engine), and no
//      engine keeps work of a transaction (R40's test). What
//      such engines hold between operations is made from the dictionary
//      (geometry, sections, key layout) or checked before use against the
//      blocks (kept images, K1 of the buffer manager), except what an index
//      engine remembers of its nodes: every index is told that its root
//      changed (the leaf hint goes, B8 of the B*-tree), since the reset
//      discards every node and the next insert may make a node of another
//      content in a block of the same number. They hold no pin (no cursor
//      is left, R13). The stream engine is made anew.
//  R110. A root table's change stamp (srtChangeStamp) takes a new value,
//      never held before by any table of the process, whenever what a
//      reader of the table may see can change: at each write access of a
//      cursor (before the write), again before each record or run of
//      records when one access writes many (a batch, a copy, a deletion
//      of many: a single change writes one record after its access), and
//      at each end of a transaction or
//      nested level linked to the table, committed or rolled back (after
//      its blocks took their new state). Other engines do not write a
//      table while it is open here (P2 of vxsrBufferManager.h). So a
//      reader that read the stamp before it looked at the table, and finds
//      the same stamp on the same table later, knows that no one changed
//      the table in between.
//  R111. A root table's commit portal (R4, TC1 of vxsrServerTableCursor.h)
//      is made at its first use and is then the one portal of the table
//      until the table is freed: every reader and writer goes through the
//      installed one (a thread that made one too late frees its own before
//      using it). A table no one entered has no portal to wait for at its
//      end.
//  470. A root table keeps the BLOB keepers of the results that link to its
//      BLOBs (K1-K5 of vxsrBlobKeeper.h): each is one use of the in-use
//      count, so the table neither closes nor parks while a keeper reads
//      it; every BLOB change through a cursor first lets the keepers copy
//      that BLOB (srtBeforeBlobChange, K3); a close that releases cursors
//      first has every keeper copy what it holds and let go (K4), and a
//      pass over inactive tables leaves a kept table open. A result table
//      (kind 3) holds, per linked table name, the keeper its links are
//      read through, from the first link until it is freed or reset.
//  388. A root table its last cursor closed may be parked by its folder in
//      place of being freed (TvxServerFolder::sfParkTable, 389 of
//      vxsrServerFolder.h), and only when nothing could tell the two apart:
//      an ordinary table (kind 0) with its files on disk, no pristine
//      images, no extender or option of its own, a folder that never had
//      an extender and an engine without monitors (no creation or
//      destruction notice is missed). srtPark does to everything outside
//      the object what the destructor does: the table leaves the folder's
//      list and the live table count (R1) and its files are parked (R10,
//      R12, R40). The object keeps nothing that came from its files: the
//      dictionary went with the main file or back to the folder (F10), and
//      engines, block accesses, child tables and cursors are gone. srtRevive
//      gives it what the constructor gives a new table of the name and
//      modes asked for (names, link key under the lock-queue padlock (284),
//      a new change stamp (R110), the spare dictionary, the folder's list,
//      the count), so srtOpenFiles then opens it as it opens a new one and
//      takes back only what the parked files confirm.
//  284. A root table's link key (srtLinkKey: folder path + "/" + file
//      name, the key of T1 of vxsrServerTransactions.h) changes only under
//      the lock-queue padlock and only while no transaction link stands in
//      any of the table's lists: a rename in memory of a table that a
//      transaction links is refused (10031), so a transaction never holds
//      the table under one name while a cursor looks for it under another,
//      nor finds a link of the renamed table under a name another table
//      takes later. A link leaves its transaction's link map under the key
//      it entered it with, whatever happened to the name since.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxosFile.h"
#include "vxllLockedFuncs.h"
#include "vxllObjects.h"
#include "vxllReadWritePortal.h"
#include "vxsdServerEngine.h"
#include "vxsrAutoIncEngineBase.h"
#include "vxsrFulltextEngineBase.h"
#include "vxsrBlobEngineBase.h"
#include "vxsrBlockAccess.h"
#include "vxsrBufferManager.h"
#include "vxsrDataDictionary.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrServerEngine.h"
#include "vxsrRecordEngineBase.h"
#include "vxsrStreamEngineBase.h"
#include "vxsrTableLockContainer.h"

class TvxServerFolder;
class TvxServerRootTable;
class TvxServerTransaction;
class TvxServerTransactionLevelTableLink;
class TvxServerBaseCursor;
class TvxBlobKeeper;

// The path of `path` as spelled on disk: itself when it exists, else the
// one entry of its folder whose name equals it without regard to case;
// empty when there is none. `attributes`, when given, gets what the file
// system told of the path answered.
std::string vxsrFindFileOnDisk(const std::string& path, vxos::TFileAttributes* attributes = nullptr);

// Why a cursor's last lock request failed: the lock container's reason
// (vxsrTableLockContainer.h), filled by the root table for transaction
// locks and by the table's lock container for record and table locks.
// The lines joined by CR LF.
std::string vxLockReasonText(const TvxLockFailureReason& reason);

class TvxServerBaseTable : public TvxLockedOptionsExtendableServerObject {
  VX_CLASS_INFO(TvxServerBaseTable, TvxLockedOptionsExtendableServerObject)
 public:
  // `owner` is the parent table (a child table) or the folder (a root table).
  TvxServerBaseTable(TvxExtendableServerObject* owner, TvxServerRootTable* root, TvxServerBaseTable* parent,
                     const std::string& name, TvxBaseTableDescriptor* descriptor);

  TvxBaseServerEngine* GetEngine() const override;
  // A child table enters the engine's live table count here (R1); a root
  // table counts itself in its constructor.
  void AfterConstruction() override;
  TvxServerRootTable* GetRoot() const { return root_; }
  TvxServerBaseTable* GetParent() const { return parent_; }
  const std::string& GetName() const { return name_; }
  // The parent's full name, ":" and the own name.
  virtual void sbtGetFullName(std::string& name) const;
  std::string sbtFullName() const {
    std::string n;
    sbtGetFullName(n);
    return n;
  }
  // 0 with the table the path names ("" this table, "." stays, ".." the
  // parent, else a child by name); 10024 with the reason as pending text.
  int32_t sbtResolvePath(const std::string& path, TvxServerBaseTable*& table);

  void sbtSetDescriptor(TvxBaseTableDescriptor* descriptor);
  void sbtCreateBlockAccesses();
  void sbtCreateEngines(TvxBaseTransaction* transaction);
  void sbtCreateChildTables(TvxBaseTransaction* transaction);
  void sbtFreeEngines();
  void sbtFreeBlockAccesses();
  void sbtFreeChildTables();
  // R40: the block accesses and sub-engines of a table, moved out whole so
  // that they outlive the table object (its parked main file keeps them)
  // and serve the next one. Freed engines first, then the accesses.
  struct TEngineSet {
    TEngineSet() = default;
    TEngineSet(const TEngineSet&) = delete;
    TEngineSet& operator=(const TEngineSet&) = delete;
    ~TEngineSet();
    std::vector<std::unique_ptr<TvxBlockAccess>> Accesses;
    std::unique_ptr<TvxBaseBlobEngine> Blob;
    std::unique_ptr<TvxBaseRecordEngine> Record;
    std::unique_ptr<TvxBaseAutoIncEngine> AutoInc;
    std::unique_ptr<TvxBaseIndicesEngine> Indices;
  };
  // R40: may the engines outlive the table object? Not with a full-text
  // engine, nor while a transaction keeps work with one of them (a pending
  // record or key count it owns, keys held back for an index).
  bool sbtEnginesKeepable() const;
  // Moves the block accesses and engines into `set` (the table keeps none).
  void sbtTakeEngines(TEngineSet& set);
  // Takes the block accesses and engines of `set` as its own; the table
  // has none before. The indices engine reads records through this table.
  void sbtAdoptEngines(TEngineSet& set);

  // A null RecRev becomes 0 (before an insert).
  void sbtInitRecRev(void* record);
  // 10259 when the stored and the new RecRev differ (null counts as 0);
  // else the new record's RecRev becomes the stored one plus 1.
  int32_t sbtCheckRecRev(const void* stored, void* record);
  // The transaction's work on this table and its children ended: their
  // BLOB and record engines are told, depth first.
  virtual void sbtNotifyTransactionEnd(TvxServerTransaction* transaction);
  // The transaction stops owning the locks of this table and its children.
  // Here: the lock container forgets the transaction as the table's owner,
  // in this table and every child table.
  virtual void sbtReleaseTransactionLocks(TvxServerTransaction* transaction);
  // Asks the holders of the cursors to release them (when `release`);
  // True when no cursor is left here and in every child table.
  bool sbtReleaseCursors(bool release, int32_t expected);
  // The sequence of the table's last change (header offset 8).
  uint64_t sbtGetChangeSequence(TvxBaseTransaction* transaction);

  // Cursor list (the cursors link and unlink themselves).
  void sbtLinkCursor(TvxServerBaseCursor* cursor);
  void sbtUnlinkCursor(TvxServerBaseCursor* cursor);
  std::vector<TvxServerBaseCursor*> sbtCursors();
  int32_t sbtCursorCount();
  // Asks the holders of the cursors kept between runs by `session`
  // (TvxServerTableCursor::tcSetKept) to let them go. On that session's
  // thread only: its statements are idle while it opens a table.
  void sbtReleaseKeptCursors(const TvxAbstractSession* session);
  TvxPadlock& GetPadlock() { return padlock_; }

  TvxBaseTableDescriptor* GetTableDescriptor() const { return descriptor_; }
  TvxFieldsDescriptor* GetFieldsDescriptor() const { return fields_; }
  int32_t GetRecordLength() const { return recordLength_; }
  bool GetHasBlobFields() const { return hasBlobFields_; }
  const std::vector<int>& GetBlobFields() const { return blobFields_; }
  int32_t GetAutoIncField() const { return autoIncField_; }
  int32_t GetRecRevField() const { return recRevField_; }
  TvxBaseRecordEngine* GetRecordEngine() const { return recordEngine_.get(); }
  TvxBaseBlobEngine* GetBlobEngine() const { return blobEngine_.get(); }
  TvxBaseAutoIncEngine* GetAutoIncEngine() const { return autoIncEngine_.get(); }
  TvxBaseIndicesEngine* GetIndicesEngine() const { return indicesEngine_.get(); }
  // The full-text table engine of the table's "Fulltext" descriptor (null
  // without one), made right after the indices engine.
  TvxBaseFulltextTableEngine* GetFulltextEngine() const { return fulltextEngine_.get(); }
  // The record and table locks of the cursors on this table.
  TvxTableLockContainer* GetLockContainer() const { return lockContainer_.get(); }
  // A new indices engine of the table (tcAddIndex without one, tcDropIndex
  // of the last index): the old one is freed, the new one reads records
  // through the table's record engine.
  void sbtSetIndicesEngine(TvxBaseIndicesEngine* engine);
  const TvxBlockAccessArray& GetBlockAccesses() const { return accessArray_; }
  int32_t GetChildCount() const { return static_cast<int32_t>(children_.size()); }
  TvxServerBaseTable* GetChild(int32_t i) const { return children_[static_cast<size_t>(i)]; }

 protected:
  ~TvxServerBaseTable() override;
  TvxServerRootTable* root_;
  TvxServerBaseTable* parent_;
  std::string name_;
  TvxBaseTableDescriptor* descriptor_;

 private:
  std::vector<TvxServerBaseTable*> children_;
  std::map<std::string, TvxServerBaseTable*, TvxNameLess> childrenByName_;
  TvxPadlock padlock_{true};
  std::vector<TvxServerBaseCursor*> cursors_;
  TvxFieldsDescriptor* fields_ = nullptr;
  int32_t recordLength_ = 0;
  bool hasBlobFields_ = false;
  std::vector<int> blobFields_;
  int32_t autoIncField_ = -1;
  int32_t recRevField_ = -1;
  std::vector<std::unique_ptr<TvxBlockAccess>> accesses_;
  TvxBlockAccessArray accessArray_;
  std::unique_ptr<TvxBaseBlobEngine> blobEngine_;
  std::unique_ptr<TvxBaseRecordEngine> recordEngine_;
  std::unique_ptr<TvxBaseAutoIncEngine> autoIncEngine_;
  std::unique_ptr<TvxBaseIndicesEngine> indicesEngine_;
  std::unique_ptr<TvxBaseFulltextTableEngine> fulltextEngine_;
  std::unique_ptr<TvxTableLockContainer> lockContainer_;
  // The records' reader of the indices engine (key rebuilding, filters).
  class TRecordSource final : public IvxIndexRecordSource {
   public:
    explicit TRecordSource(TvxServerBaseTable* table) : table_(table) {}
    int32_t GetIndexRecordLength() override;
    bool ReadIndexRecord(TvxBaseTransaction* transaction, int64_t refNr, void* buffer) override;
    bool ReadIndexRecordKept(TvxBaseTransaction* transaction, int64_t refNr, void* buffer,
                             TvxRecordWalkCache& walk) override;

   private:
    TvxServerBaseTable* table_;
  };
  TRecordSource recordSource_{this};
  bool counted_ = false;
};

class TvxServerRootTable : public TvxServerBaseTable {
  VX_CLASS_INFO(TvxServerRootTable, TvxServerBaseTable)
 public:
  // Registers under `name` in the folder (R1); an empty name makes the
  // unnamed-table name " UnnamedTable_<address>_<counter>". Open mode 0
  // read-only, 2 read-write; share mode 0 exclusive, 1 shared, 2 shared for
  // reading.
  TvxServerRootTable(TvxServerFolder* folder, const std::string& name, TvxServerOpenMode openMode,
                     TvxServerShareMode shareMode, TvxTableScope kind);

  TvxBaseServerEngine* GetEngine() const override;

  // Creates the table's files from `dictionary` in `transaction` (kind 0;
  // other kinds keep the dictionary only). flags bit 0: not an ordinary
  // table. Raises on failure, after closing (and for kind 0 deleting) the
  // files (R5).
  void srtCreateFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                      uint8_t fileFlags, uint8_t flags, TvxDataDictionary* dictionary, uint8_t encryptionKind);
  // Opens the files of an existing table, the name taken in the letter case
  // found on disk, and reads its dictionary from "DICT". Raises 10024 when
  // the main file is missing or cannot be opened, 10015 for a password
  // that does not fit.
  void srtOpenFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                    uint8_t encryptionKind, uint8_t fileFlags);
  // The caller found the main file on disk just now, as `onDisk` with
  // `attributes` (the folder's table padlock held since): the next
  // srtOpenFiles takes them instead of looking again. With `keptOnly` the
  // name was not looked up: the attributes are a settled park's, and the
  // main file opens only through its kept descriptor (130 of
  // vxsrBufferManager.h), else srtOpenFiles raises 10024.
  void srtSetFoundMainFile(const std::string& onDisk, const vxos::TFileAttributes& attributes,
                           bool keptOnly = false) {
    foundMain_ = onDisk;
    foundMainAttributes_ = attributes;
    foundMainKeptOnly_ = keptOnly;
  }
  // Deletes every file of the dictionary from disk; failures are ignored.
  void srtDeleteAllFiles();
  // 0, or 10015 when the table is encrypted and no password of the list fits.
  int32_t srtCheckPasswords(const std::vector<std::string>& passwords);
  // The password in use (empty for a table without encryption).
  std::string srtGetPassword() const { return password_; }
  // After a re-key whose level was rolled back (the headers hold `old`
  // again): the password in use and every file's encryption engine take
  // `old` again, in memory only (R7).
  void srtRestorePassword(const std::string& old);
  // Every file takes the dictionary's current identifier as its highest
  // block owner (R9).
  void srtStampDictionaryID();
  // Re-keys the header of every file of the table to `newPassword` in
  // `transaction` (R7). 12289 for a table whose files have no encryption
  // engine; the answer is a code, exceptions converted.
  int32_t srtSetPassword(TvxServerTransaction* transaction, const std::string& newPassword);
  // True when nobody but `expected` users holds the table, no transaction
  // links it, no snapshot lives, force is set or the kind is 0 or 3 (R8),
  // and the cursors could be released.
  bool srtCanClose(bool force, bool releaseCursors, int32_t expected);
  // 388: whether the folder may park this closable table; parking (the
  // caller holds the folder's table padlock and frees the table when
  // srtPark raises); and the state of a new table of `name` for an open
  // with these modes (srtOpenFiles follows).
  bool srtParkable();
  void srtPark();
  void srtRevive(const std::string& name, TvxServerOpenMode openMode, TvxServerShareMode shareMode);
  bool srtIsParked() const { return parked_; }
  void srtRegister();
  void srtUnregister();
  // R13: the files' used blocks and the dictionary kept as they are now
  // (a temporary table just created); srtResetToPristine brings them back
  // and answers true, or answers false and changes nothing while anything
  // uses the table or nothing was kept. The caller holds the table (its
  // in-use count) and makes no cursor on it meanwhile.
  void srtKeepPristine();
  bool srtResetToPristine();
  bool srtHasPristine() const { return !pristine_.empty(); }
  // The table renamed in memory (kinds above 0): file name, table name
  // and the dictionary's base name. False, and nothing changes, while a
  // transaction links the table (284).
  bool srtRenameInMemory(const std::string& newName);
  // The key of the table's links in a transaction's link map (284); read
  // under the lock-queue padlock, or by a transaction that links the table.
  const std::string& srtLinkKey() const { return linkKey_; }
  // The table name and the dictionary's base name become `name`; the file
  // name (the table's key in its folder) stays (private tables).
  void srtSetTableName(const std::string& name);

  // In-use count (locked increment and decrement).
  int32_t srtUse();
  int32_t srtRelease();
  int32_t srtGetInUse() const;
  // The counter the storage engine's snapshots raise and lower.
  int32_t* GetSnapshotCounter() { return &snapshotCount_; }
  int32_t srtGetSnapshotCount() const;

  // ---- lock queue (R2, R3) ----
  TvxPadlock& GetLockQueueLock() { return lockQueueLock_; }
  // 0 granted at once, 1 the link waits, 2 the request fails (a conflict
  // in the requester's own session). A conflict fills the link's reason.
  int32_t srtCheckTransactionLock(TvxServerTransactionLevelTableLink* link);
  // Fills the requester's lock failure reason (and detaches it from the link).
  void srtDescribeLockConflict(TvxServerTransactionLevelTableLink* link,
                               TvxServerTransactionLevelTableLink* conflicting);
  // Grants the pending upgrade, then waiting links in order, while the rule allows.
  void srtProcessWaiting();
  // The sessions that hold what keeps a waiting or upgrading link from its
  // grant (R11), appended to `sessions`.
  void srtBlockersOf(TvxServerTransactionLevelTableLink* link, std::vector<const void*>& sessions);
  // Table lists (called by the link under the lock-queue padlock).
  void srtListEnter(TvxServerTransactionLevelTableLink* link);
  void srtListLeave(TvxServerTransactionLevelTableLink* link);
  int32_t srtGrantedCount();
  int32_t srtWaitingCount();
  // R14: a transaction other than `own` (nullptr: any) holds a granted
  // exclusive link on the table.
  bool srtWrittenByOther(const TvxServerTransaction* own);
  // `transaction` holds a granted exclusive link on the table.
  bool srtWrittenBy(const TvxServerTransaction* transaction);
  TvxServerTransactionLevelTableLink* srtPendingUpgrade() const { return pendingUpgrade_; }

  // ---- commit (R4) ----
  void srtBeginCommit();
  // Releases the transaction's record and table locks, ends the portal write.
  void srtEndCommit(TvxServerTransaction* transaction);
  void srtUnlockCommit();
  // The portal is made at its first use (most tables open and close
  // without a commit of their own or a read outside a transaction); once
  // installed it stays the table's until the table goes (R111).
  TvxInternalReadWritePortal& GetCommitPortal() { return commitPortal_.Get(); }
  // For tests: whether the portal has been made.
  bool srtHasCommitPortal() const { return commitPortal_.Made(); }

  // ---- BLOB keepers (470; K1-K5 of vxsrBlobKeeper.h) ----
  // A keeper that reads this table's BLOBs: registered with one use of the
  // in-use count, and taken out with it (the folder's table padlock held).
  void srtAddKeeper(TvxBlobKeeper* keeper);
  void srtRemoveKeeper(TvxBlobKeeper* keeper);
  int32_t srtKeeperCount() const { return keeperCount_.load(std::memory_order_acquire); }
  // K3: BLOB `blob` of `table` (this table or a child) is about to change
  // (`ifEmpty`: to be freed, which deletes it only when it is empty).
  void srtBeforeBlobChange(TvxServerBaseTable* table, uint64_t blob, bool ifEmpty = false) {
    if (keeperCount_.load(std::memory_order_acquire) > 0) srtCopyKept(table, blob, ifEmpty);
  }
  // A result table's keeper of the links to the table `linkName` (nil
  // without one), and a keeper taken for its links: false when the table
  // holds another keeper of that name already.
  TvxIntfPtr<TvxBlobKeeper> srtLinkKeeper(const std::string& linkName);
  bool srtHoldLinkKeeper(TvxBlobKeeper* keeper);
  bool srtHasLinkKeepers() const { return linkKeeperCount_.load(std::memory_order_acquire) > 0; }

  // ---- change stamp (R110) ----
  uint64_t srtChangeStamp() const { return changeStamp_.load(std::memory_order_acquire); }
  void srtNoteChange();

  TvxServerFolder* GetFolder() const { return folder_; }
  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetTableName() const { return name_; }
  TvxTableScope GetKind() const { return kind_; }
  TvxServerOpenMode GetOpenMode() const { return openMode_; }
  TvxServerShareMode GetShareMode() const { return shareMode_; }
  uint8_t GetEncryptionKind() const { return encryptionKind_; }
  TvxServerDataDict* GetDictionary() const { return dictionary_.get(); }
  TvxBaseStreamEngine* GetStreamEngine() const { return streamEngine_.get(); }
  int32_t GetFileCount() const { return static_cast<int32_t>(files_.size()); }
  TvxBaseFile* GetFile(int32_t i) const { return files_[static_cast<size_t>(i)].get(); }
  // The full name of file i: folder path + base + "." + extension.
  std::string srtFilePath(int32_t i) const;

 protected:
  // Unregisters and closes the files.
  ~TvxServerRootTable() override;

 private:
  // With `keepDefinition` (the table's end), the dictionary may go with the
  // parked main file (R12).
  int32_t srtCloseFiles(bool keepDefinition = false);
  void srtCreateFile(int32_t i, TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                     uint8_t fileFlags);
  // A new file object for file i; with `parked`, the parked file of `path`
  // when there is one (*parked tells which), to be revived once opened.
  TvxBaseFile* srtNewFile(int32_t i, uint8_t fileFlags, const std::string& path = {}, bool* parked = nullptr);
  // After a parked file was opened again: its blocks stay only when the
  // file is unchanged and the pass phrases fit (R10); true when they stay.
  bool srtReviveFile(TvxBaseFile* file, const std::vector<std::string>& passwords);
  bool srtCompatible(TvxServerTransactionLevelTableLink* link);
  static std::string srtUnnamed(const void* self);
  // The file name and with it the link key (284; the lock-queue padlock held).
  void srtSetFileName(const std::string& name);
  // R6, R13: block accesses, stream engine, dictionary, sub-engines and
  // child tables of files that are open, as srtOpenFiles makes them.
  void srtReopenEngines();
  // R90: may the block accesses and sub-engines stay through a reset to
  // the state as created? Then srtResumeEngines takes them on.
  bool srtEnginesOutliveReset() const;
  void srtResumeEngines();
  // K3 of the keepers that read `table`.
  void srtCopyKept(TvxServerBaseTable* table, uint64_t blob, bool ifEmpty);
  // K4: every keeper copies what it holds and lets go; their uses go.
  void srtDetachKeepers();
  // The link keepers a result table gives up (freed or reset).
  void srtDropLinkKeepers();

  TvxServerFolder* folder_;
  uint8_t encryptionKind_ = 0;
  TvxTableScope kind_;
  std::string fileName_;
  std::string linkKey_;  // 284: folder path + "/" + file name
  TvxServerOpenMode openMode_;
  TvxServerShareMode shareMode_;
  bool registered_ = false;
  bool counted_root_ = false;
  bool parked_ = false;  // 388
  int32_t inUse_ = 0;
  int32_t snapshotCount_ = 0;
  std::unique_ptr<TvxServerDataDict> dictionary_;
  // R12: the dictionary's change count once opened (max: not to be kept)
  // and, for a file others may write, the header's sequence number then.
  uint64_t keepableChanges_ = UINT64_MAX;
  bool keepableShared_ = false;
  std::string foundMain_;  // srtSetFoundMainFile, for the next srtOpenFiles (empty: none)
  vxos::TFileAttributes foundMainAttributes_;
  bool foundMainKeptOnly_ = false;  // srtSetFoundMainFile's keptOnly
  uint64_t keepableSequence_ = 0;
  std::unique_ptr<TvxBaseStreamEngine> streamEngine_;
  std::vector<std::unique_ptr<TvxBaseFile>> files_;
  // R13: per file the images of its used blocks as created, in block
  // order; the dictionary's change count then (a later change is undone by
  // reading the restored "DICT" again).
  std::vector<std::vector<std::vector<uint8_t>>> pristine_;
  uint64_t pristineChanges_ = 0;
  // 416: the change stamp when that state was last given; 0 for none.
  uint64_t pristineStamp_ = 0;
  // srtResetToPristine's lists of files and their images, kept for their room.
  std::vector<TvxBaseFile*> pristineFiles_;
  std::vector<const std::vector<std::vector<uint8_t>>*> pristineImages_;
  std::string password_;
  // 470: the keepers that read this table, and those a result table's
  // links read through; both lists under keeperLock_.
  TvxPadlock keeperLock_;
  std::vector<TvxBlobKeeper*> keepers_;
  std::atomic<int32_t> keeperCount_{0};
  std::vector<TvxIntfPtr<TvxBlobKeeper>> linkKeepers_;
  std::atomic<int32_t> linkKeeperCount_{0};
  TvxPadlock lockQueueLock_;
  TvxServerTransactionLevelTableLink* firstWaiting_ = nullptr;
  TvxServerTransactionLevelTableLink* lastWaiting_ = nullptr;
  TvxServerTransactionLevelTableLink* firstGranted_ = nullptr;
  TvxServerTransactionLevelTableLink* lastGranted_ = nullptr;
  TvxServerTransactionLevelTableLink* firstFurther_ = nullptr;
  TvxServerTransactionLevelTableLink* lastFurther_ = nullptr;
  TvxServerTransactionLevelTableLink* pendingUpgrade_ = nullptr;
  TvxPadlock commitLock_{true};
  // R111: made once, by whichever thread comes first (the loser frees its
  // own); freed with the table, after its files (as a member was).
  struct TLazyPortal {
    TvxInternalReadWritePortal* Portal = nullptr;
    TLazyPortal() = default;
    TLazyPortal(const TLazyPortal&) = delete;
    TLazyPortal& operator=(const TLazyPortal&) = delete;
    ~TLazyPortal() { delete Portal; }
    bool Made() const { return vxLockedReadObject(&Portal) != nullptr; }
    TvxInternalReadWritePortal& Get();
  } commitPortal_;
  std::atomic<uint64_t> changeStamp_;
};
