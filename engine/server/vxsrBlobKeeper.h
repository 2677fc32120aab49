// A result's hold on the BLOBs of a stored table that its links name.
//
// A copied query result (a temporary table of the SQL engine) holds a BLOB
// of a stored table as a link: a BLOB of its own that names the stored
// table and the BLOB number there. The result is a snapshot: the link must
// read the bytes the stored BLOB had when the result was made, whatever
// other sessions or the result's own session do to the table later. A
// keeper makes that so. It serves the links of one result table (and of
// the results copied from it) to one stored table: it knows the BLOB
// numbers they name and reads those from the stored table, as committed,
// until something is about to change one; then it copies that BLOB's
// committed bytes first and serves the copy from then on. Links that no
// writer touches cost nothing more than a read through the link.
//
// Invariants:
//  K1. A keeper is registered with its table (the root table's keeper list,
//      and one use of its in-use count, so the table stays open) from its
//      making until it is freed or detached (K4). Registering and leaving
//      happen under the folder's table padlock, as closing and freeing a
//      table do, so the table a keeper names is alive while it names it.
//  K2. A number enters a keeper only while the stored table's committed
//      state is the one the number's BLOB is read from, and stays so until
//      the number is in: the caller has just read the number's BLOB (its
//      kind) through the source cursor, whose transaction holds a granted
//      shared link on the table under which that read ran and has not
//      written the table (TC470 of vxsrServerTableCursor.h), so no other
//      transaction can have committed a change of the table since, nor can
//      before the link goes (R3 of vxsrServerTable.h). So a link reads what
//      a copy of the BLOB's bytes taken at that moment holds. A keeper
//      takes numbers only while the table has not changed since it was
//      made: under the same transaction and link stamp, else with the same
//      change stamp (R110) as when it last took one; otherwise bkKeep
//      refuses and the caller copies the BLOB's bytes instead.
//  K3. Before a BLOB of the table changes - written, truncated, deleted, or
//      freed while it is empty (the one case a free deletes it) through a
//      cursor's BLOB site - every keeper that names its number copies its
//      committed bytes (srtBeforeBlobChange, called ahead of the engine's
//      call). No committed change of that BLOB can have
//      come before: it would have passed through the same step. A copy is
//      taken once and never changes.
//  K4. Before the table closes (srtCanClose releasing its cursors: a drop,
//      a rename, a restructure, an empty, a forced close) every keeper
//      copies all its numbers not copied yet and lets go of the table
//      (detached); from then on it serves its copies alone.
//  K5. A keeper's numbers, copies and table change only under its padlock;
//      a read of the table's committed state holds the padlock (so no copy
//      of K3 or K4 runs beside it) and the table's commit portal for
//      reading (TC1 of vxsrServerTableCursor.h), so it never sees a commit
//      half done.
//
// Lock order: the folder's table padlock, the root table's keeper padlock,
// a keeper's padlock, then the table's commit portal and the buffer
// manager's padlock.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vxllObjects.h"
#include "vxllStreams.h"
#include "vxllSync.h"

class TvxServerBaseTable;
class TvxServerFolder;
class TvxServerRootTable;
class TvxServerTableCursor;
class TvxServerTransaction;

class TvxBlobKeeper : public TvxInterfacedObject {
  VX_CLASS_INFO(TvxBlobKeeper, TvxInterfacedObject)
 public:
  // A keeper of the BLOBs `source` reads from its table, registered with
  // the table (K1); nil when what the cursor read last is not the table's
  // committed state as K2 asks (no transaction, a snapshot, a transaction
  // that wrote the table, a temporary table). `linkName` is the table's
  // name as the links store it.
  static TvxIntfPtr<TvxBlobKeeper> bkFor(TvxServerTableCursor* source, const std::string& linkName);
  // Leaves the table when still registered (K1).
  ~TvxBlobKeeper() override;
  TvxBlobKeeper(const TvxBlobKeeper&) = delete;
  TvxBlobKeeper& operator=(const TvxBlobKeeper&) = delete;

  // Takes `blob`, whose BLOB `source` read just now from the keeper's
  // table, into the keeper; false (nothing taken) when K2 does not hold
  // for that read or the number's BLOB changed since the keeper copied it.
  bool bkKeep(TvxServerTableCursor* source, uint64_t blob);
  // The length and the bytes of a kept BLOB as they were when it was taken
  // (an error code: 11896 for a number the keeper does not hold, else the
  // BLOB engine's). A read appends up to `count` bytes from `offset`.
  int32_t bkGetLength(uint64_t blob, int64_t& length);
  int32_t bkRead(uint64_t blob, int64_t offset, int32_t count, TvxStream& stream);

  // K3: `blob` of `table` is about to change (the root table calls it
  // under its keeper padlock); `ifEmpty`: a free, which deletes the BLOB
  // only when it is empty and else leaves it as it is.
  void bkBeforeChange(TvxServerBaseTable* table, uint64_t blob, bool ifEmpty);
  // K4: every number copied, the table let go (the root table calls it
  // under its keeper padlock, the folder's table padlock held, and takes
  // the keeper's use back itself).
  void bkDetach();

  const std::string& GetLinkName() const { return linkName_; }
  // For tests: how many numbers the keeper holds, and how many of them as copies.
  int32_t bkKeptCount();
  int32_t bkCopyCount();
  // The table the keeper reads (nil once detached).
  TvxServerRootTable* bkRoot();

 private:
  TvxBlobKeeper(TvxServerBaseTable* table, const std::string& linkName);
  // The committed bytes of `blob` (K5: padlock held).
  void bkCopy(uint64_t blob);
  // K2: whether the source's last read still sees the state the keeper
  // took its numbers from (padlock held).
  bool bkSameState(TvxServerTableCursor* source);

  TvxPadlock lock_;
  TvxServerBaseTable* table_;  // nil once detached (K4)
  TvxServerRootTable* root_;   // table_'s root, nil with it
  TvxServerFolder* folder_;    // the root's folder (K1), kept after detaching
  std::string linkName_;
  std::unordered_set<uint64_t> live_;                          // numbers read from the table
  std::unordered_map<uint64_t, std::vector<uint8_t>> copies_;  // K3, K4: taken copies
  // K2: the reader and its link stamp, and the table's change stamp, when
  // the keeper last took a number.
  TvxServerTransaction* readBy_ = nullptr;
  uint64_t readLinkStamp_ = 0;
  uint64_t changeStamp_ = 0;
};
