// Root tables of a folder, as far as folders and transactions need them.
//
// A root table is a table opened once per folder and shared by everything
// that uses it; it registers itself in its folder's root-table list. This
// unit holds what the folder's table operations and the transaction links
// use: the table's files (created from a dictionary or opened), its
// dictionary and password, its in-use count, and its lock queue (the
// per-state lists of transaction links, the grant rule and the commit
// padlock and portal). Records, indices, BLOBs, cursors, the data
// dictionary stream engine and the record and table lock container join it
// with the server table cursors.
//
// Until the stream sub-engine keeps the table's streams, the dictionary of
// a table with files lives in file 0 as a chain of blocks owned by
// vxOwnerDictionaryChain: the header section "DICT" (8 bytes: first block,
// byte length, little-endian) names the chain; each chain block holds the
// next block number at 16 (0 ends the chain) and dictionary bytes from 20
// to the usable size. Readers check the length (at most 16 MB), every block
// number against the file and the chain's length against the byte count.
//
// Invariants:
//  R1. A root table is in its folder's list under its file name from its
//      construction to its destruction, and counted once in the engine's
//      live table count.
//  R2. The lock queue: a link is in at most one of the waiting list, the
//      pending-upgrade slot, the granted list and the further list (T2 of
//      vxsrServerTransactions.h); the lists change only under the
//      lock-queue padlock.
//  R3. Grant rule: a shared link is compatible with every granted link of
//      its own transaction and with granted shared links of others; an
//      exclusive link is compatible only with granted links of its own
//      transaction. Snapshot links take no part. Waiting links are granted
//      in order of arrival, an upgrade before them.
//  R4. The commit padlock is held from srtBeginCommit to srtUnlockCommit,
//      the commit portal for writing from srtBeginCommit to srtEndCommit.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllReadWritePortal.h"
#include "vxsdServerEngine.h"
#include "vxsrBufferManager.h"

class TvxServerFolder;
class TvxServerTransaction;
class TvxServerTransactionLevelTableLink;

// Owner identifier of the dictionary chain blocks.
constexpr int32_t vxOwnerDictionaryChain = 0x7FFFFFFD;

// Why a cursor's last lock request failed (filled by the root table).
class TvxLockFailureReason : public TvxObject {
  VX_CLASS_INFO(TvxLockFailureReason, TvxObject)
 public:
  std::vector<std::string> Lines;
  bool SameSession = false;
};

class TvxServerRootTable : public TvxLockedOptionsExtendableServerObject {
  VX_CLASS_INFO(TvxServerRootTable, TvxLockedOptionsExtendableServerObject)
 public:
  // Registers under `name` in the folder (R1). Open mode 0 read-only, 2
  // read-write; share mode 0 exclusive, 1 shared, 2 shared for reading.
  TvxServerRootTable(TvxServerFolder* folder, const std::string& name, uint8_t openMode, uint8_t shareMode,
                     TvxTableScope kind);

  TvxBaseServerEngine* GetEngine() const override;

  // Creates the table's files from `dictionary` in `transaction` (kind 0;
  // other kinds keep the dictionary only). flags bit 0: not an ordinary
  // table; bit 1: a folder or database table.
  void srtCreateFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                      uint8_t fileFlags, uint8_t flags, TvxDataDictionary* dictionary, uint8_t encryptionKind);
  // Opens the files of an existing table and reads its dictionary (10024
  // when the main file is missing, 10015 for a password that does not fit).
  void srtOpenFiles(TvxServerTransaction* transaction, const std::vector<std::string>& passwords,
                    uint8_t encryptionKind, uint8_t fileFlags);
  // The password in use (empty for a table without encryption).
  std::string srtGetPassword() const { return password_; }
  // True when nobody but `expected` users holds the table and no
  // transaction links it.
  bool srtCanClose(bool force, bool releaseCursors, int32_t expected);
  void srtRegister();
  void srtUnregister();
  // The table renamed in memory (kinds above 0): file name, table name
  // and the dictionary's base name.
  void srtRenameInMemory(const std::string& newName);

  // In-use count (locked increment and decrement).
  int32_t srtUse();
  int32_t srtRelease();
  int32_t srtGetInUse() const;

  // ---- lock queue (R2, R3) ----
  TvxPadlock& GetLockQueueLock() { return lockQueueLock_; }
  // 0 granted at once, 1 the link waits, 2 the request fails.
  int32_t srtCheckTransactionLock(TvxServerTransactionLevelTableLink* link);
  // Grants the pending upgrade, then waiting links in order, while the rule allows.
  void srtProcessWaiting();
  // Table lists (called by the link under the lock-queue padlock).
  void srtListEnter(TvxServerTransactionLevelTableLink* link);
  void srtListLeave(TvxServerTransactionLevelTableLink* link);
  int32_t srtGrantedCount();
  int32_t srtWaitingCount();
  TvxServerTransactionLevelTableLink* srtPendingUpgrade() const { return pendingUpgrade_; }

  // ---- commit (R4) ----
  void srtBeginCommit();
  // Releases the transaction's record and table locks, ends the portal write.
  void srtEndCommit(TvxServerTransaction* transaction);
  void srtUnlockCommit();
  // The transaction's work on the table ended / its locks go. The lock
  // container of the table cursors fills these in; nothing here.
  virtual void sbtNotifyTransactionEnd(TvxServerTransaction* transaction) {}
  virtual void sbtReleaseTransactionLocks(TvxServerTransaction* transaction) {}

  TvxServerFolder* GetFolder() const { return folder_; }
  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetTableName() const { return tableName_; }
  TvxTableScope GetKind() const { return kind_; }
  uint8_t GetOpenMode() const { return openMode_; }
  uint8_t GetShareMode() const { return shareMode_; }
  TvxDataDictionary* GetDictionary() const { return dictionary_.get(); }
  int32_t GetFileCount() const { return static_cast<int32_t>(files_.size()); }
  TvxBaseFile* GetFile(int32_t i) const { return files_[static_cast<size_t>(i)].get(); }
  // The full name of file i: folder path + base + "." + extension.
  std::string srtFilePath(int32_t i) const;

 protected:
  // Unregisters and closes the files.
  ~TvxServerRootTable() override;

 private:
  void srtCloseFiles();
  void srtWriteDictionary(TvxServerTransaction* transaction);
  void srtReadDictionary();
  bool srtCompatible(TvxServerTransactionLevelTableLink* link);

  TvxServerFolder* folder_;
  std::string fileName_;
  std::string tableName_;
  uint8_t openMode_;
  uint8_t shareMode_;
  TvxTableScope kind_;
  bool registered_ = false;
  bool counted_ = false;
  int32_t inUse_ = 0;
  std::unique_ptr<TvxDataDictionary> dictionary_;
  std::vector<std::unique_ptr<TvxBaseFile>> files_;
  std::string password_;
  TvxPadlock lockQueueLock_;
  TvxServerTransactionLevelTableLink* firstWaiting_ = nullptr;
  TvxServerTransactionLevelTableLink* lastWaiting_ = nullptr;
  TvxServerTransactionLevelTableLink* firstGranted_ = nullptr;
  TvxServerTransactionLevelTableLink* lastGranted_ = nullptr;
  TvxServerTransactionLevelTableLink* firstFurther_ = nullptr;
  TvxServerTransactionLevelTableLink* lastFurther_ = nullptr;
  TvxServerTransactionLevelTableLink* pendingUpgrade_ = nullptr;
  TvxPadlock commitLock_;
  TvxInternalReadWritePortal commitPortal_;
};
