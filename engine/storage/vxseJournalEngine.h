// Transaction journals and their recovery.
//
// A journal file (<folder>/<sequence number>.v$2, one per journalled
// commit) holds a 12-byte header - "VXJH", complete (0 while records are
// written, -1 once complete), kind (16 bits: 0 both images, 1 after-images,
// 2 before-images), check word (16 bits, J18: 0 in journals of the older
// format, which carry no checksums) - and then, per changed block, a
// 268-byte record - "VXJR", block number, block-size code, image kind (0xFF
// before, 0 after), two zero bytes, the table file's full name (length
// byte and up to 255 characters; in a checked journal up to 247, the
// record's last 8 bytes holding the CRC-32 of the image and of record bytes
// 0..263) - followed by the block's image exactly as stored in the table
// file (encrypted at the block's offset when the file is encrypted; block
// 0 always plain).
//
// Invariants of journals and recovery (check every change against them):
//  J1. A journal is complete on disk before any table block of its commit is
//      written, and its "complete" mark never reaches the disk ahead of the
//      records it covers. The journal file is written with ordinary writes
//      (never write-through) and forced to disk at fixed points only:
//      BeginCommit writes the header "incomplete"; WriteBlock appends the
//      records (gathered in memory and written a chunk at a time, in the
//      order appended, all of them before any sync or length change);
//      EndCommit (1) forces header and records to disk, (2) makes
//      the folder's entry of the file durable, (3) rewrites the header
//      "complete" and forces it to disk. A journal whose header says
//      incomplete - or never reached the disk: shorter than 12 bytes, or
//      zeros - never had a table write depend on it: recovery deletes it
//      without touching any table.
//  J2. Every block the commit writes to a table file is in the journal:
//      kind 1 with the image the commit writes, kind 2 with the image the
//      file held before, kind 0 with both - except that a block the commit
//      appends (at or past the table's committed used-block count, block 0
//      excepted) has no before-image record: undo cuts the table back
//      instead (J6); and one that the commit wrote to its table and forced
//      to disk before the journal's sync (written ahead, commit invariant
//      C3) has no after-image record either: redo finds it in the file.
//      A chain's groups never name such a block - it lies past the used
//      blocks of every commit before, and used-block counts only grow - so
//      no redo of an earlier group writes over it (J14, J16). Every
//      record is followed by exactly one image of its block size; block 0
//      of a table the commit makes, which had no content yet, is recorded
//      with a zero image, so that records never run together.
//  J3. Only after every table file of the commit was forced to disk is the
//      journal made useless to recovery (its header rewritten "incomplete"
//      and forced to disk), then deleted; only then is the commit reported
//      done. A deleted journal that a crash brings back is therefore
//      harmless.
//  J4. Applying a journal writes whole images at block number x block size
//      through write-through handles; applying it again gives the same
//      files, so an interrupted recovery is simply run again.
//  J5. Recovery of a folder runs before any transaction of the folder
//      exists. A journal is deleted only after it was applied completely or
//      found incomplete; a journal that fails to apply stays for the next
//      recovery, and the failure reaches the caller (with the hook: as a
//      silent abort after the hook was told), so the folder is not used
//      half recovered.
//  J6. Undo (kind 2) restores every block the commit wrote that the table
//      held before, block 0 included, and then cuts each table file whose
//      block 0 it restored to that header's used-block count - to nothing
//      when the header restored is zeros: the commit made the table -
//      (forced to disk before the journal is made useless), so the blocks
//      the commit appended are gone, also from scans that read a file to
//      its end;
//      redo (kind 1) rewrites every block the commit wrote, so the new state
//      is complete even where table writes were lost.
//  J7. A complete journal whose commit failed in the process is turned into
//      an undo journal before any table block is written back to its
//      before-image (PrepareUndo): a kind-1 journal first gets a
//      before-image record for every block appended and forced to disk,
//      then the header is rewritten "complete, kind 2" and forced to disk
//      (kinds 2 and 0 hold their before-images already: only the header).
//      Recovery of it undoes the failed commit, whatever the journal's
//      first kind was. Should those syncs fail, the disk holds the journal
//      as EndCommit left it: a crash then completes a kind-0/1 commit in
//      recovery instead of undoing it - all of it or nothing, never a mix,
//      but the commit reported failed may appear after a restart. (The
//      durability tests therefore make the undo fail at its table writes
//      and syncs, with the journal's own syncs working.) In a reusable file
//      that serves a buffer manager every journal is kind 1 (J13): a commit
//      whose undo cannot reach the disk at all is completed by recovery.
//  J8. Every outermost commit of a transaction carrying a journal is
//      journalled, also a write-through commit the buffer manager makes on
//      its own (memory short) while the transaction goes on: that commit's
//      write-back discards the journal (J3) and hands it back to the
//      transaction, whose next outermost commit begins it again under the
//      same file name (BeginCommit recreates the file).
//  J9. Recovery reads and checks a whole journal before it writes anything:
//      a record without "VXJR", with an unknown block-size code or image
//      kind or without a table name, or a block beyond what its table could
//      hold - at or past the table file's present block count plus the
//      journal's records naming that table (a commit only appends blocks it
//      records, and a file never shrinks under commits), or beyond the
//      largest file of the volume - refuses the journal as damaged (9992);
//      a record or image cut short refuses it with 9217. Nothing is written
//      then, and the journal stays (J5).
//  J10. A folder keeps one reusable journal file, <folder>/0.v$2 (no
//      transaction has number 0), that its journalled commits take in turn,
//      one commit at a time; a commit that finds it taken (or finds a file
//      of that name it did not make, or one left for recovery) writes a
//      journal file of its own as J1/J3 describe. The reusable file is
//      written over in place - never deleted, never made anew - so a commit
//      in it needs no folder sync (only the commit that first makes it) and
//      changes no directory entry. Its length is cut or grown to the new
//      journal before the journal is forced to disk. It is deleted when the
//      folder's transaction manager goes, unless a failed commit left it
//      for recovery (then no later commit takes it). Between commits it
//      holds nothing recovery would apply, unless a journal lingers in it
//      (J13).
//  J11. Sealed records: a commit in the reusable file seals every record -
//      bytes 10..11 hold 1 (0 in every other record), and the name field's
//      last 24 bytes hold the journal's number (64-bit: a new one for every
//      commit that takes the file), the record's index from 0, flags (bit 0:
//      the journal's last record), the CRC-32 of the image that follows and
//      the CRC-32 of record bytes 0..263 - so a table name may have at most
//      231 characters there (a longer one leaves its record unsealed, and
//      that journal is completed the J1 way). A sealed journal is complete
//      exactly when its records from the first on carry one number,
//      consecutive indexes and matching checksums up to one flagged last;
//      its header keeps saying "incomplete". EndCommit writes the flag into
//      the last record and forces the file to disk once: that sync is the
//      point from which table blocks may be written. A journal written over
//      an older one in the same file can never pass for complete before its
//      own sync: every record of the older one carries another number.
//  J12. A sealed journal is made useless (J3) by clearing bytes 10..11 of
//      its first record and forcing that to disk, after the tables are on
//      disk and before the commit is reported done; the next commit writes
//      its journal over it. A commit that fails before its tables were
//      touched makes its sealed journal useless the same way (best effort:
//      should even that fail, recovery finds a journal whose commit wrote
//      no table block - undo rewrites what the tables hold, redo completes
//      it - as J7 allows). Recovery makes a complete journal useless on
//      disk (header "incomplete", records unsealed, forced to disk) after
//      applying it and before deleting it, so a deletion lost by a crash
//      never brings it back over later commits.
//  J13. Lingering groups: a journal in the reusable file, complete by its
//      seals (J11) and written as kind 1 (after-images; in a reusable file
//      that serves a buffer manager kinds 1 and 2 both write kind 1, kind 0
//      never lingers since recovery may undo it), may stay complete on disk
//      after its commit as a group of the file's chain (J16): the table
//      files are written without being forced to disk (bfWriteQueued), the
//      commit is reported done, and the chain covers the files
//      (TvxJournalSlot::Lingering and each file's lingering slot, kept under
//      the buffer manager's padlock with the chain's end and length).
//      Recovery redoes the chain, whatever of the table writes reached the
//      disk. Only files of the reusable file's buffer manager, forced to
//      disk at least once since they were opened (bfIsOnDisk: recovery must
//      find them; a descriptor taken back from a park keeps that, J19) and
//      opened so that no other process writes them (share
//      mode not read-write) are covered; otherwise the commit forces its
//      files and makes the journal useless as J12 and J17 say - except
//      that a journal kept from lingering only by files not yet forced
//      lingers once the commit forced those (CanLingerOnceForced, J20;
//      Linger checks every file is on disk then, and one that finds a file
//      that is not forces every file of the commit before it makes the
//      journal useless, J3). The files
//      join the list and the reusable file is given back in one step under
//      the padlock: whoever finds the list non-empty under the padlock and
//      the file free finds the chain complete on disk.
//  J14. Checkpoint at the start of a commit: a commit that takes the
//      reusable file while a chain lingers there appends its group (J16),
//      unless the chain has reached its bound (MaxChainGroups groups, or
//      MaxChainBytes bytes from the file's start) or its journal may not
//      linger (kind 0). Then its BeginCommit checkpoints the chain: every
//      covered file is forced to disk first (the chain is then no longer
//      needed), then the new journal is written at the file's start over
//      it. The old chain may stay complete on disk until the new journal's
//      sync (EndCommit); from the checkpoint until that sync no table file
//      is written but with blocks the commit appends (written ahead, J2) -
//      the span runs under the buffer manager's padlock in
//      bmCommitLevel, and a commit that fails inside it gives the file up
//      there (AbandonCommit: first record unsealed and forced to disk, which
//      ends the old chain too). When the covered files cannot be forced to
//      disk, or the file cannot be made useless, the files wait for
//      recovery (6b) and the file is kept for it: the old chain is never
//      redone over a later change.
//  J15. Every other change to a covered file checkpoints the chain in full
//      first - covered files forced to disk, then the first record unsealed
//      and forced to disk (bmRetireLingering): before any other commit
//      writes a covered file (bmRetireForCommit at the start of every
//      outermost commit: without a journal, with a journal file of its own
//      or of another folder, write-through commits), before a covered file
//      is closed or freed (a closed file may be deleted, renamed, replaced,
//      restructured, packed or opened by another process; a table's close
//      that parks the file with its descriptor keeps it covered instead,
//      J19, until one of those comes), and when the
//      reusable file's slot goes with its folder. A commit or a close that
//      finds the reusable file held by another commit - which may be
//      appending its group to the chain - waits, the padlock released,
//      until that commit gives the file back (bmWaitForWriteBacks,
//      bmWaitForSlot; a write-through commit the buffer manager would make
//      on its own declines instead), so a chain is never ended under a
//      group being appended. Table files are written outside commits only
//      while closed, or by a failed commit's undo (bmUndoCommit), which ends
//      the chain first (J17). After a crash recovery redoes the chain before
//      any transaction exists (J5), then makes it useless and deletes it
//      (J12).
//  J16. The chain: the groups in the reusable file from its start, each a
//      sealed journal (J11) numbered above the one before it (every hold
//      of the file gets a larger number), each written right after the
//      previous one's flagged last record. A commit appends its group at
//      the chain's end (TvxJournalSlot::ChainEnd) without touching the
//      header or the groups before, and forces the journal file once: from
//      that sync on its table blocks may be written; the files the groups
//      before cover stay covered and are not forced. The file is only ever
//      grown while a chain may follow (never cut), so whatever lies past the
//      chain's last group was written earlier and carries smaller numbers.
//      Recovery (jeSealedEnd) reads the groups in order from the first,
//      each complete by its seals and numbered above the one before; the
//      first that is torn, fails a checksum or is not numbered above ends
//      the chain, and the groups read are redone in the file's order -
//      nothing after them. Without a complete first group there is no
//      chain: nothing is applied.
//  J17. A commit whose group follows others in the chain and that does not
//      join it - Discard (a file that may not be covered, or a write-back
//      that is to be forced), AbandonCommit (failed before its sync),
//      PrepareUndo (failed after it) - ends the chain: the files of the
//      groups before are forced to disk first (jeCheckpointChain), then the
//      first record is unsealed, or for an undo the header turned "complete,
//      kind 2", under which recovery applies the before-images only. When
//      those files cannot be forced the file stays for recovery, which redoes
//      the whole chain (this commit's group included: J7), and every covered
//      file waits for it (6b); an undo is then refused. So do the files it
//      covered when they were forced but the first record could not be
//      unsealed: the chain is still complete on disk, and a later commit of
//      those files would be overwritten by its redo.
//  J18. Checked journals: every journal written now is checked. Its header's
//      check word (bytes 10..11) is 0xC000 plus the low 14 bits of the
//      CRC-32 of header bytes 0..9 (so it is never 0 nor one bit away from
//      0), and every record whose table name fits (at most 247 characters)
//      carries the CRC-32 of its image at bytes 260..263 and the CRC-32 of
//      record bytes 0..263 at 264..267 - the places sealed records (J11)
//      keep them, so a sealed record is a checked one. A record whose name
//      does not fit makes its journal one of the older format: the header
//      written after it has check word 0. Recovery reads a header with check
//      word 0 as the older format (no checksums, as it always did); with any
//      other word the header must match its check and say complete (-1) or
//      incomplete (0), and in a journal complete by its header every record
//      must match both checksums (a first record unsealed by J12 matches as
//      sealed). Anything else refuses the journal as damaged (9992) before
//      anything is written: the journal stays, the failure reaches the
//      caller (J5), the tables stay as they are.
//  J19. Covered parked files: a covered file whose table closes is not
//      checkpointed when the buffer manager parks it with its descriptor
//      (bfParkHandle, buffer manager invariants P1 and 110): the chain goes
//      on covering it. Nothing but this engine writes it meanwhile - other
//      engines open the folder read only while this one holds its sequence
//      file, and none recovers the reusable file, which this folder holds
//      open exclusively - and this engine writes it only through its
//      commits (J15 as for an open file) after its reopen takes the same
//      file object back (bmUnparkFile), still covered. While covered, a
//      parked file (a) keeps its descriptor and stays parked under its
//      name: the cache's own housekeeping under the padlock - the sweep of
//      files with nothing but block 0 cached (P3), the limit of kept
//      descriptors (110), another park of its name (the newer file is not
//      parked then) - neither frees it nor closes its descriptor; (b) is
//      forced to disk through that descriptor when the chain is
//      checkpointed (bfForceToDisk: a sync through any descriptor of a file
//      forces the file's data); (c) is dropped (its table deleted, renamed
//      or replaced, P4; the buffer manager's end) only after the chain was
//      checkpointed in full, where that may wait for a commit holding the
//      reusable file (bmDropParkedFiles; a park refused after the
//      descriptor was kept checkpoints before it frees the file), and its
//      descriptor is closed (a reopen whose name leads to another file, or
//      a create, 111) only after the chain was checkpointed through it
//      (bfCloseParkedHandle) - so no chain is ever redone over a file it
//      does not describe, or one that is gone; (d) keeps being known on
//      disk when its reopen takes the descriptor back (the name leads to
//      the same file, 110, and the descriptor was never closed), so the
//      next commit on it appends its group with one sync.
//  J20. A commit kept from lingering only by files not yet forced since
//      they were opened forces exactly those (WritePendingBlocks) and
//      writes the others without forcing them (bfWriteQueued), as a
//      lingering group's files (J13); the group then joins the chain and
//      covers them all. Should it not join after all (Linger finds it may
//      not), every file of the commit is forced before the journal is made
//      useless (J3).
//
// Syncs of a journalled commit of n table files in the reusable journal
// file that may linger (J13): 1 of the journal when its group is appended
// to the chain (J16), or, when it checkpoints a chain at its bound (J14),
// 1 per file that chain covers besides - once every MaxChainGroups commits
// when commits follow each other. Tables closed between commits stay
// covered while parked (J19): closing them costs nothing, and so does
// opening them again. Ending a chain in full costs 1 per
// covered file and 1 of the journal. A commit on files not yet forced to
// disk since they were opened: 1 of the journal and 1 per such file, then
// it lingers (J20). Without lingering (kind 0, or files
// shared with other processes): 1 of the journal (J11), 1 per table file
// (C3c), 1 to make the journal useless (J12), and 1 per file of the chain
// it ends (J17): n + 2, nothing else, without a chain. A file whose new
// blocks are written ahead of the journal (J2, commit invariant C3) adds 1. In a journal file of its own: 2 of the
// journal and 1 of its folder (J1), 1 per table file (C3c), 1 to make the
// journal useless (J3): n + 4. A failed commit's undo adds 1 (2 for kind 1)
// for PrepareUndo, 1 per table file, and 1 for the discard.
//
// States of a journal file, with the operations between them:
//   In the reusable file (J10-J15): USELESS (or not made yet) --BeginCommit:
//   file taken--> INCOMPLETE --WriteBlock (sealed records)... EndCommit:
//   last record flagged, one sync--> COMPLETE (by its seals) --Discard:
//   first record unsealed, synced--> USELESS, file given back
//   COMPLETE --tables written, not forced (or forced, when they were not
//   on disk yet): Linger--> LINGERING (a chain of
//   one group or more), file given back --next BeginCommit below the bound:
//   its group appended, one sync, Linger--> LINGERING, one group longer
//   LINGERING --next BeginCommit at the bound: covered files forced-->
//   RETIRED (maybe still complete on disk) --new journal synced, or
//   AbandonCommit--> USELESS
//   LINGERING --a covered file parked with its descriptor, or taken back
//   through it (J19)--> LINGERING, the file still covered
//   LINGERING --other commit on a covered file, a covered file closed or
//   freed, a parked one dropped or its descriptor closed (J19), the slot
//   freed, an appended group that does not linger: files forced (a parked
//   one through its descriptor), first record unsealed, synced--> USELESS;
//   --forcing fails--> left for recovery, files wait (6b)
//   In a file of its own:
//   (none) --BeginCommit--> INCOMPLETE (not on disk yet) --WriteBlock...-->
//   INCOMPLETE --EndCommit: records synced, folder synced--> INCOMPLETE on
//   disk --header "complete" synced--> COMPLETE --Discard (after the tables
//   are on disk)--> INCOMPLETE, deleted --> (none); after a write-through
//   commit the engine goes back to its transaction for the next BeginCommit
//   COMPLETE --failed commit: PrepareUndo--> COMPLETE, kind 2 (undo) --tables
//   written back, Discard--> INCOMPLETE, deleted --> (none)
//   COMPLETE (kind 2 after PrepareUndo, or not turned) --undo in the process
//   failed (KeepFile)--> left for recovery
//   any on disk at a folder's first open --RecoverJournalFiles--> checked
//   whole (J9), then applied (complete) or dropped (incomplete), deleted;
//   kept when checking or applying failed
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxsrTransactions.h"

VX_DECLARE_EXCEPTION(Evx1xJournalEngineException, EvxBaseJournalEngineException);

constexpr int32_t vxJournalHeaderSize = 12;
constexpr int32_t vxJournalRecordSize = 268;
constexpr uint8_t vxJournalBeforeImage = 0xFF;
constexpr uint8_t vxJournalAfterImage = 0;
// Sealed records (J11): the marker at bytes 10..11 and where the seal lies.
constexpr uint16_t vxJournalSealedMark = 1;
constexpr int32_t vxJournalSealAt = 244;        // journal number (64-bit)
constexpr int32_t vxJournalSealMaxName = 231;   // longest table name of a sealed record
constexpr uint32_t vxJournalLastRecord = 1;     // flag bit: the journal's last record
// Checked journals (J18): the header's check word and every record's checksums.
constexpr uint16_t vxJournalCheckedMark = 0xC000;  // the two top bits of header bytes 10..11
constexpr int32_t vxJournalImageCrcAt = 260;       // CRC-32 of the image that follows
constexpr int32_t vxJournalRecordCrcAt = 264;      // CRC-32 of record bytes 0..263
constexpr int32_t vxJournalCheckedMaxName = 247;   // longest table name of a checked record
// Appended records wait in memory up to this many bytes before one write.
constexpr size_t vxJournalWriteChunk = 1 << 20;
// The most the records waiting in memory ever hold: a chunk less one byte,
// then one record with the largest image.
constexpr size_t vxJournalAppendCapacity = vxJournalWriteChunk + vxJournalRecordSize + vxMaxBlockSize;

// What journal recovery tells or asks the hook.
constexpr int32_t vxJournalAskRedo = 0;      // complete kind-0 journal: true redo, false undo
constexpr int32_t vxJournalIncomplete = 1;   // an incomplete journal is discarded
constexpr int32_t vxJournalApplyFailed = 2;  // applying failed (message: the reason)
constexpr int32_t vxJournalFileFailed = 3;   // processing the file failed (message: the reason)

// The journal-recovery hook: empty by default; the client layer's journal
// dialog installs it. (action, database name, folder path, message,
// journal file name) -> for action 0 true means redo, false undo.
using TvxJournalRecoveryHook = std::function<bool(int32_t action, const std::string& database,
                                                  const std::string& folder, const std::string& message,
                                                  const std::string& journalFile)>;
extern TvxJournalRecoveryHook vxJournalRecoveryHook;

// The journal of one commit (kind 0: before- and after-images).
class Tvx1xJournalEngine : public TvxBaseJournalEngine {
  VX_CLASS_INFO(Tvx1xJournalEngine, TvxBaseJournalEngine)
 public:
  explicit Tvx1xJournalEngine(const std::string& fileName);
  // Closes the file; deletes it when this journal created it, unless kept.
  ~Tvx1xJournalEngine() override;

  virtual int32_t GetJournalKind() const { return 0; }
  // Takes the folder's reusable journal file when it can (J10), else
  // creates its own file (exclusive, replacing none); writes the header
  // "incomplete" (not forced to disk yet, J1).
  void BeginCommit() override;
  void WriteBlock(TvxBaseTransaction* transaction, TvxReadOnlyBlock* block) override;
  // Kinds 0 and 1 (as BeginCommit chose the kind written).
  bool RecordsAfterImages() const override { return kind_ != 2; }
  // Sealed (J11): last record flagged, the file cut to the journal, one
  // sync. Otherwise J1: records forced to disk, the folder's entry made
  // durable, then the header "complete", forced to disk.
  void EndCommit() override;
  // Sealed: the first record unsealed, forced to disk, the reusable file
  // given back (J12). Otherwise header "incomplete" (forced to disk), the
  // reusable file given back or the own file closed and deleted (J3).
  void Discard() override;
  // J13: a sealed redo journal (kind 1) in the reusable file, every table
  // file of the buffer manager the reusable file serves and opened so that
  // no other process writes it.
  bool CanLinger() const override;
  // J13: as CanLinger, but files not yet forced to disk since they were
  // opened may be among them: the group lingers once the commit forced them.
  bool CanLingerOnceForced() const override;
  // J13/J16: the group joins the chain, its files are covered, the reusable
  // file given back.
  void Linger() override;
  // J14: the reusable file made useless (also over a journal this commit's
  // BeginCommit retired) and given back.
  void AbandonCommit() override;
  // The kind this journal writes: the engine's, except in a reusable file
  // that may keep a lingering journal, where kinds 1 and 2 write kind 1 (J13).
  int32_t GetWrittenKind() const { return kind_; }
  const std::string& GetActiveFileName() const override;
  // Where the complete journal in `journal` ends: after the flagged last
  // record of the chain's last complete group (J11, J16); 0 when its first
  // group is not sealed or not complete.
  static int64_t jeSealedEnd(TvxBaseFile* journal);
  // J7: before-images appended when the kind lacks them, header "complete,
  // kind 2", forced to disk.
  void PrepareUndo(const std::vector<TvxUndoImage>& images) override;
  // Applies the images of one direction (redo: after-images, else
  // before-images) from an opened journal, whose records start after its
  // 12-byte header; checks the whole journal first (J9: 9992, 9217).
  virtual void ApplyJournalFile(TvxBaseFile* journal, bool redo);
  // Writes the 12-byte header at offset 0 and forces it to disk (kind: the
  // engine's, or the one given).
  virtual void WriteJournalHeader(bool complete);
  void jeWriteHeader(bool complete, int32_t kind, bool sync = true);
  // J18: the kind of a header and whether it is checked; false when the
  // header is damaged (check word, or a checked header's complete word).
  static bool jeReadHeader(const uint8_t* header, int32_t& kind, bool& checked);
  // J18: the check word of header bytes 0..9.
  static uint16_t jeHeaderCheck(const uint8_t* header);
  // Forces the journal file to disk (flushed and reopened).
  void jeSync();
  // Makes the journal's folder entry durable; raises 9218.
  void jeSyncFolder();
  // Appends one record and `image` (plain; encrypted as the table stores it).
  void jeAppendImage(TvxBaseFile* table, uint32_t number, uint8_t imageKind, uint8_t blockSizeCode,
                     const uint8_t* image);
  // Appends one record and the block's image (before: as any reader sees
  // the block; after: as the transaction sees it).
  virtual void WriteJournalBlock(TvxReadOnlyBlock* block, TvxBaseTransaction* transaction, uint8_t imageKind,
                                 uint8_t blockSizeCode);
  // Recovers the journals left in `folder` with this engine's kind deciding
  // kind-0 journals: 10018 when the folder does not exist.
  void jeRecoverFolder(const std::string& database, const std::string& folder);
  // Rewrites the journal file `name` as useless (header "incomplete", first
  // record unsealed) and forces it to disk (J12).
  static void jeMakeFileUseless(const std::string& name);
  // Cuts the table file `name` to the used-block count of `header`, the
  // before-image of its block 0 - to nothing when that is zeros (a table
  // the commit made) - and forces the cut to disk (J6).
  static void jeCutToHeader(const std::string& name, uint8_t* header, int32_t blockSize);

  TvxBaseFile* GetJournalFile() const { return jf_ ? jf_ : file_.get(); }

 protected:
  // Does this journal's group follow lingering groups of a chain (J16)?
  bool jeAppended() const { return inSlot_ && groupAt_ > vxJournalHeaderSize; }
  // J17: the files of the chain's groups before this journal's forced to
  // disk (they no longer need the chain); nothing without such groups.
  void jeCheckpointChain();
  // Makes a sealed journal in the reusable file useless (J12) when asked,
  // then gives the file back (kept for recovery after KeepFile).
  void jeReleaseSlot(bool makeUseless);
  // Rewrites the last record written as the journal's flagged last one (J11).
  void jeSealLast();
  // The journal in the reusable file made useless on disk (J12).
  void jeMakeUseless();
  // Writes the appended records that still wait in memory (J1: before
  // every sync, length change and rewrite of the journal file).
  void jeWriteAppended();
  // Room in `appended_` for one more record and its image of `size` bytes
  // (vxJournalAppendCapacity in all).
  void jeRoomFor(int32_t size);
  // Where the next record goes in a journal file of its own.
  int64_t jeOwnEnd();

  std::unique_ptr<TvxBaseFile> file_;  // the journal's own file, owned
  bool created_ = false;               // BeginCommit created the own file
  // The reusable journal file while this journal holds it (J10), else null.
  TvxBaseFile* jf_ = nullptr;
  bool inSlot_ = false;     // holds the folder's reusable journal file
  bool headerComplete_ = false;  // the header last written says "complete"
  bool sealed_ = false;     // every record so far is sealed (J11)
  bool checked_ = true;     // every record so far carries its checksums (J18)
  uint64_t number_ = 0;     // the journal number in the seals
  uint32_t records_ = 0;    // records written since BeginCommit
  int64_t end_ = 0;         // where the next record goes (reusable file)
  int64_t groupAt_ = vxJournalHeaderSize;  // where this journal's group starts (J16)
  int64_t lastAt_ = 0;      // the last record written
  uint8_t last_[vxJournalRecordSize] = {};
  int32_t kind_ = 0;        // the kind written (GetWrittenKind)
  bool lingerOk_ = false;   // every table file so far may be covered (J13)
  bool unforced_ = false;   // a table file so far was not forced to disk since opened (J13)
  std::vector<TvxBaseFile*> tables_;  // the table files recorded since BeginCommit
  // The files of the journal that lingered in the reusable file and that
  // BeginCommit retired: until this journal is on disk (EndCommit) or the
  // file made useless, the old journal may still be complete on disk (J14).
  std::vector<TvxBaseFile*> retired_;
  // Records and images appended since the last write, written in one piece
  // from `appendedAt_` once they fill `vxJournalWriteChunk` bytes or before
  // the file is synced, cut or rewritten (jeWriteAppended). Until the sync
  // they count as written-but-not-durable, as any write before it (J1).
  std::vector<uint8_t> appended_;
  int64_t appendedAt_ = 0;
};

// After-images only: a complete journal is redone.
class Tvx1xCommitJournalEngine : public Tvx1xJournalEngine {
  VX_CLASS_INFO(Tvx1xCommitJournalEngine, Tvx1xJournalEngine)
 public:
  using Tvx1xJournalEngine::Tvx1xJournalEngine;
  int32_t GetJournalKind() const override { return 1; }
};

// Before-images only: a complete journal is undone (the default class).
class Tvx1xRollbackJournalEngine : public Tvx1xJournalEngine {
  VX_CLASS_INFO(Tvx1xRollbackJournalEngine, Tvx1xJournalEngine)
 public:
  using Tvx1xJournalEngine::Tvx1xJournalEngine;
  int32_t GetJournalKind() const override { return 2; }
};

// The class records of the three engines.
const TvxJournalEngineClass& vx1xJournalEngineClass();
const TvxJournalEngineClass& vx1xCommitJournalEngineClass();
const TvxJournalEngineClass& vx1xRollbackJournalEngineClass();
// The journal class registered under `name` (without regard to case), or null.
const TvxJournalEngineClass* vxFindJournalEngineClass(std::string_view name);

// Unit start-up: registers the three classes, sets the default journal
// class to the rollback journal when none is set; shut-down undoes both.
void vxseJournalEngineInit();
void vxseJournalEngineFini();
