// Folders of the local server engine and their transaction managers.
//
// A folder is the engine's one object for one database directory: every
// database any session opens on the directory links to it, and every table
// of the directory is opened once, as a root table registered here. It
// carries the directory's flags (in memory, read only), guards its
// databases and its root tables with two padlocks and offers the
// directory-level table operations: existence, dictionary, names, unique
// names, create, delete, empty, rename, and the freeing of unused tables.
//
// Paths: a folder on disk is keyed by the canonical form of its directory
// (symbolic links resolved) with a trailing '/'; a folder in memory by its
// text ("" or beginning with "#"). Table files are <folder><name>.<ext>.
//
// Invariants:
//  F1. The folder is in its engine's folder list from the end of its
//      construction to the start of its destruction; its live count is
//      raised once and lowered once.
//  F2. Table operations run under the table padlock (re-entrant), which is
//      taken after the engine's folder padlock and the folder's database
//      padlock, never before them.
//  F3. A rename moves the table's files one by one; when one fails, the
//      files already moved are moved back before the failure is answered,
//      so the table keeps either all old names or all new names.
//  F4. A delete never removes a file that another handle (any session or
//      process) has open: it takes the main file's exclusive share lock
//      first and answers 10031 when that is refused; and it never removes
//      a table whose password was not given (10015 is answered).
//  F5. "vxTrans.cfg" holds the last sequence number; the buffer manager's
//      sequence is raised above the stored number and, when any table file
//      changed after the file was written, above every table header (offset
//      8) of the directory, before the number is written back.
//  F6. A folder whose journalled commit failed after its journal was
//      complete refuses every further commit that writes to it (15443)
//      until journal recovery has run on it (T7 of vxsrServerTransactions.h).
//  F7. A delete, a rename (both names) and a failed creation drop the
//      parked files of the table names they touch (R10 of
//      vxsrServerTable.h) before any file is removed or moved, after every
//      table object that could park them again was freed.
//  F8. A table on disk appears under its name only complete: its files are
//      made under its creation name (the name + ".~new", which no table can
//      have, so nothing lists, finds or opens it), forced to disk, then
//      moved to the table's name - the other files first, the main file
//      (which makes the table listed) last, the folder synced after each
//      step. A process stopped inside a creation leaves files under the
//      creation name and other files without a main file, never a listed
//      table; the folder's first database removes the files under creation
//      names that nobody holds (sfRemoveCreationLeftovers).
//  F9. A rename of a table on disk survives a stop at any step: before the
//      first file moves, its rename log "<old name>.~ren" (a name no table
//      file has) is on disk with the folder entry synced, and the renaming
//      process holds it without sharing until the log is gone. The log
//      holds text lines: the new name, then the table's file extensions
//      (the main file's first), then an empty line; a log that does not
//      end with its empty line was cut before any file moved. The log is
//      deleted, and that made durable, only after every file moved (or
//      moved back, F3) and the folder was synced, before the rename is
//      answered. A log found later that nobody holds is a rename that
//      stopped midway: every file of the log's extensions that is under
//      the new name and not under the old one is moved back, then the log
//      goes (sfUndoInterruptedRenames, run by the folder's first database
//      and by a rename for both its names), so the table is whole under
//      its old name again.
//  F10. The spare dictionary, when there is one, is a server data
//      dictionary as its constructor left it: it is given back only by a
//      root table that took its parked dictionary (R12 of vxsrServerTable.h)
//      before anything began a change on its own (change count 0), and a
//      root table under construction takes it in place of a new one.
//  389. A parked root table (388 of vxsrServerTable.h) is in the folder's
//      parked list and in no other list of the folder; the list changes
//      only under the table padlock, holds at most one table of a name and
//      at most kParkedTableLimit tables (the oldest is freed first). A
//      parked table is taken out of the list before it is revived or freed.
//      The tables of a name are freed whenever that name's parked files are
//      dropped (F7: a delete, a rename, a creation, a restructure's swap),
//      and every parked table by sfCloseInactiveTables (the engine's
//      CloseInactiveTables), when the folder's last database goes and with
//      the folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vxosFile.h"
#include "vxosStringList.h"
#include "vxsdServerEngine.h"
#include "vxsrDataDictionary.h"
#include "vxsrServerEngine.h"
#include "vxsrTransactions.h"

class TvxServerRootTable;
class TvxServerDatabase;

class TvxServerTransactionMgr : public TvxFolderTransactionMgr {
  VX_CLASS_INFO(TvxServerTransactionMgr, TvxFolderTransactionMgr)
 public:
  // The storage manager loads "vxTrans.cfg" (raising the buffer manager's
  // sequence before it writes the number back); then, when a table file of
  // the directory changed after the sequence file was written, the table
  // headers are scanned and the sequence raised above them and saved (F5).
  explicit TvxServerTransactionMgr(TvxServerFolder* folder)
      : TvxServerTransactionMgr(folder, stmStaleBeforeLoad(folder)) {}
  TvxServerFolder* GetServerFolder() const { return folder_; }

  // 1 more than the largest header sequence of the directory's table
  // files (1 when none); 0 for a file that cannot be read.
  uint64_t stmScanFileSequences();
  uint64_t stmReadFileSequence(const std::string& fileName);
  // False when any table file is not older than "vxTrans.cfg".
  bool stmConfigIsCurrent();
  static bool stmConfigIsCurrent(const std::string& folder, const std::string& tableExtension);

 private:
  // The storage manager writes the file as it loads it, so the test of F5
  // runs before (its answer is handed to the constructor below).
  static bool stmStaleBeforeLoad(TvxServerFolder* folder);
  TvxServerTransactionMgr(TvxServerFolder* folder, bool stale);

  TvxServerFolder* folder_;
};

class TvxServerFolder : public TvxLockedOptionsExtendableServerObject {
  VX_CLASS_INFO(TvxServerFolder, TvxLockedOptionsExtendableServerObject)
 public:
  // Flags, transaction manager (which may make the folder read only),
  // padlocks, then the engine's folder list (F1). The caller holds the
  // engine's folder padlock.
  TvxServerFolder(TvxServerEngine* engine, const std::string& path);

  TvxBaseServerEngine* GetEngine() const override { return engine_; }
  void AfterConstruction() override;
  TvxServerEngine* GetServerEngine() const { return engine_; }
  const std::string& GetPath() const { return path_; }
  bool GetInMemory() const { return inMemory_; }
  bool GetReadOnly() const { return readOnly_; }
  bool GetJournalsRecovered() const { return journalsRecovered_; }
  TvxServerTransactionMgr* GetTransactionMgr() const { return transactionMgr_.get(); }
  TvxPadlock& GetDatabaseLock() { return databaseLock_; }
  TvxPadlock& GetTableLock() { return tableLock_; }

  void sfLockTables() { tableLock_.Lock(); }
  void sfUnlockTables() { tableLock_.Unlock(); }
  bool sfIsInactive(bool force, bool releaseCursors);
  int32_t sfCloseInactiveTables();

  // ---- databases (the database links itself, under the database padlock) ----
  void sfLinkDatabase(TvxServerDatabase* database);
  void sfUnlinkDatabase(TvxServerDatabase* database);
  // Oldest first.
  const std::vector<TvxServerDatabase*>& GetDatabases() const { return databases_; }

  // ---- root tables ----
  void sfRegisterTable(TvxServerRootTable* table);
  void sfUnregisterTable(TvxServerRootTable* table);
  TvxServerRootTable* sfFindTable(const std::string& fileName);
  int32_t sfTableCount();
  // F10: the dictionary a root table starts with (the spare one, else a new
  // one); and a dictionary a root table no longer needs, kept as the spare
  // when it is as constructed and there is none yet, freed otherwise. Safe
  // from any thread.
  std::unique_ptr<TvxServerDataDict> sfTakeSpareDictionary();
  void sfKeepSpareDictionary(std::unique_ptr<TvxServerDataDict> dictionary);
  // 389: a closable table nothing holds (the caller holds the table padlock
  // and tested srtCanClose) parked in place of being freed; false when it
  // may not be parked (the caller frees it). The parked table of `name`
  // (its extension aside) taken out of the list (nullptr when none, or when it may no longer be
  // revived: then it is freed); the caller revives it (srtRevive) or frees
  // it. Frees the parked tables of `base`, every one when `base` is empty.
  static constexpr size_t kParkedTableLimit = 16;
  bool sfParkTable(TvxServerRootTable* table);
  TvxServerRootTable* sfTakeParkedTable(const std::string& name);
  void sfDropParkedTables(const std::string& base);
  int32_t sfParkedTableCount();
  // The change stamp (R110) of the parked table of `name`, 0 when none:
  // stamps are never reused, so it tells one parked table from another.
  uint64_t sfParkedTableStamp(const std::string& name);

  // ---- table operations (codes; see the unit header) ----
  // `onDisk` and `attributes`, when given, get the main file as found on
  // disk (empty when the table was found open in the folder).
  int32_t sfTableExists(const std::string& name, std::string* onDisk = nullptr,
                        vxos::TFileAttributes* attributes = nullptr);
  // True when table `name` is not open here and its main file is parked
  // under its exact name with the descriptor a settled park kept (130 of
  // vxsrBufferManager.h): `onDisk` and `attributes` as that park found the
  // file, for srtSetFoundMainFile's keptOnly. Looks at nothing on disk.
  bool sfKeptMainFile(const std::string& name, std::string& onDisk, vxos::TFileAttributes& attributes);
  int32_t sfGetDataDictionary(const std::string& name, const std::vector<std::string>& passwords,
                              std::string* password, TvxDataDictionary* dictionary, uint8_t encryptionKind);
  int32_t sfGetTableNames(vxos::TStringList& strings);
  int32_t sfGetUniqueTableName(const std::string& base, std::string& name);
  int32_t sfCreateTable(bool overwrite, const std::string& name, TvxTableScope scope, TvxDataDictionary* dictionary,
                        uint8_t encryptionKind, const std::string& password);
  int32_t sfCreateRootTable(const std::string& name, const std::string& password, TvxServerRootTable*& table,
                            TvxTableScope scope, TvxDataDictionary* dictionary, uint8_t encryptionKind);
  int32_t sfDeleteTable(const std::string& name, const std::vector<std::string>& passwords, uint8_t encryptionKind);
  int32_t sfEmptyTable(const std::string& name, const std::vector<std::string>& passwords, uint8_t encryptionKind);
  int32_t sfRenameTable(const std::string& name, const std::string& newName,
                        const std::vector<std::string>& passwords, uint8_t encryptionKind);

  // ---- journals (F6) ----
  // Runs the default journal class's recovery on the directory once (the
  // first database that opens on the folder calls it; alias: the name
  // shown). Refused with 10031 while a root table is open. Clears the
  // refusal of F6.
  int32_t sfRecoverJournals(const std::string& alias);
  // A journalled commit that wrote to this folder failed after its journal
  // was complete.
  void sfMarkRecoveryPending();
  bool GetRecoveryPending() const;
  // 0, or 15443 with the reason while recovery is pending.
  int32_t sfCheckCommit();

  // The table's main file: path + name + "." + TableExtension.
  std::string sfMainFileName(const std::string& name) const;
  // The name without "." + TableExtension when it carries it.
  std::string sfStripExtension(const std::string& name) const;
  // Frees the files of table `base` (every extension) that the engine's
  // buffer manager keeps parked with their blocks (F7).
  void sfDropParkedFiles(const std::string& base);
  // F8: the name a table's files are made under, and whether a file's base
  // name is one. A task's work table lives under one until it takes the
  // place of its source: the folder's operations take it by that name, the
  // listings never show it.
  static std::string sfCreationName(const std::string& base);
  static bool sfIsCreationName(const std::string& base);
  // The name a creation name stands for.
  static std::string sfNameOfCreation(const std::string& creationName);
  // A table's name or a creation name.
  static bool sfIsTableName(const std::string& base);
  // A table of this base name may have files on disk (not a reserved,
  // global temporary or malformed name; not an in-memory folder).
  bool sfMayBeOnDisk(const std::string& base) const;
  // F8: removes the files under creation names (every one, or `only`)
  // whose main file nobody holds; run by sfRecoverJournals and before a
  // creation (a folder on disk, not read only).
  void sfRemoveCreationLeftovers(const std::string& only = std::string());
  // F9: moves back the files of every rename that stopped midway (every
  // rename log, or only the one of table `only`) whose log nobody holds,
  // and removes the log (a folder on disk, not read only).
  void sfUndoInterruptedRenames(const std::string& only = std::string());

 protected:
  // F1 in reverse; root tables freed; then the manager writes the sequence.
  ~TvxServerFolder() override;
  void BeforeDestruction() override;

 private:
  // Takes an open table out of the way; answers whether it was released
  // (freed). On release the dictionary, password and kind are copied out.
  bool sfReleaseTable(TvxServerRootTable* table, bool force, TvxDataDictionary* dictionary, std::string* password,
                      TvxTableScope* kind);
  bool sfHasTableExtension(const std::string& name) const;
  // F8: an ordinary table on disk made under its creation name, then moved
  // to `base`; the caller holds the table padlock.
  int32_t sfCreateStaged(const std::string& base, const std::string& password, TvxDataDictionary* dictionary,
                         uint8_t encryptionKind);

  TvxServerEngine* engine_;
  std::string path_;
  bool inMemory_;
  bool readOnly_;
  bool journalsRecovered_ = false;
  int32_t recoveryPending_ = 0;
  std::unique_ptr<TvxServerTransactionMgr> transactionMgr_;
  TvxPadlock databaseLock_{true};
  std::vector<TvxServerDatabase*> databases_;
  TvxPadlock tableLock_{true};
  std::map<std::string, TvxServerRootTable*, TvxNameLess> tables_;
  // The entry the last table to leave tables_ had (under tableLock_): the
  // next table to register takes it, so a table reopened for each
  // statement allocates no entry.
  std::map<std::string, TvxServerRootTable*, TvxNameLess>::node_type spareTableEntry_;
  bool counted_ = false;
  bool listed_ = false;
  std::atomic<TvxServerDataDict*> spareDictionary_{nullptr};  // F10: owned
  std::vector<TvxServerRootTable*> parkedTables_;  // 389: owned, oldest first
};
